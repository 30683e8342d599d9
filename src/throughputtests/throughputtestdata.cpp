// The shared part of the throughput tests: parameters, the repeated test
// data, times, the rate history and the common part of a status record.
#include <algorithm>
#include <cstring>

#include "platform/oserror.h"
#include "throughputtests/testfilepool.h"
#include "throughputtests/throughputtestmanagers.h"
#include "win32support/assertsupport.h"
#include "win32support/systemtime.h"
#include "win32support/usererrorsupport.h"

// Holds the state that transmit and receive throughput tests share: the repeated source data,
// clock readings, recent rates and the status record built from them. The constructor settles the
// data source, and FillFromSource then serves any stretch of the endless stream made from it.
// SetStartTime must run before elapsed time has a meaning. FillCommon ties the rest together:
// filling a record also feeds the rate history and can mark the test as done.
const char* const c_transmit_test_mode_names[4] = {"Point to point", "Active broadcast", "Piconet broadcast",
                                                   "Proprietary"};

std::vector<ThroughputTxTest_t*> g_throughput_tx_tests;
std::vector<ThroughputRxTest_t*> g_throughput_rx_tests;

void ThroughputTestParameters_t::SetData(const uint8* bytes, int32 length) {
  if (bytes == nullptr || length <= 0) {
    m_data.clear();
    return;
  }
  m_data.assign(bytes, bytes + length);
}

// Arming again for the same instant leaves the pending timer alone; another instant cancels it
// first, so one object is scheduled at most once.
void CallbackTimeout_t::Arm(TimeoutManager_t* manager, uint64 when_us) {
  if (manager == nullptr) return;
  if (TimeoutActive()) {
    if (ExpirationTime() == when_us) return;
    Cancel();
  }
  Schedule(manager, when_us);
}

namespace {
ThroughputTestTime_t TimeOfDay(const TimeStamp_t& stamp) {
  ThroughputTestTime_t time;
  time.hour = stamp.hour;
  time.minute = stamp.minute;
  time.second = stamp.second;
  // The stamp counts microseconds within the second, so 123456 becomes 123 ms.
  time.millisecond = (uint16)(stamp.microseconds / 1000);
  return time;
}
}  // namespace

ThroughputTestData_t::ThroughputTestData_t(const ThroughputTestParameters_t& parameters, const void* key)
    : report_interval(parameters.report_interval > 0 ? parameters.report_interval : 1000),
      m_key(key),
      m_count(parameters.count > 0 ? parameters.count : 1),
      m_isochronous_interval(parameters.isochronous_interval) {
  if (parameters.file_mode) {
    const char* bytes = (const char*)parameters.Data();
    const int32 length = parameters.DataLength();
    // The path ends at its first zero byte, or at the full length when there is none.
    const void* nul = length > 0 ? memchr(bytes, 0, (size_t)length) : nullptr;
    const std::string path = length > 0 ? std::string(bytes, nul ? (const char*)nul - bytes : length) : std::string();
    const int32 size = g_test_file_pool.RegisterForSharedReadFile(key, path.c_str());
    if (size < 0) {
      m_init_status = size;
      return;
    }
    // The path is stored only after registration succeeded. A non-empty m_file_path therefore
    // means both that file mode is active and that the destructor has a registration to give back
    // under the same key.
    m_file_path = path;
    m_data_length = size;
  } else {
    m_pattern.assign(parameters.Data(), parameters.Data() + parameters.DataLength());
    m_data_length = (int32)m_pattern.size();
    if (m_data_length == 0) m_init_status = eSTAT_missing_parameter;
  }
}

ThroughputTestData_t::~ThroughputTestData_t() {
  if (!m_file_path.empty()) g_test_file_pool.UnregisterForSharedReadFile(m_key, m_file_path.c_str());
}

// Treats the data as an endless ring. With 10 bytes of data, offset 27 and size 8, it copies 3
// bytes from position 7 and then 5 from position 0. Empty data returns an end-of-file status,
// which also keeps the modulo from dividing by zero.
status_t ThroughputTestData_t::FillFromSource(uint8* destination, uint64 stream_offset, int32 size) {
  if (m_data_length <= 0) return ConvertCertainErrorToStatus(ERROR_HANDLE_EOF);
  int32 offset = (int32)(stream_offset % (uint64)m_data_length);
  while (size > 0) {
    const int32 piece = std::min(size, m_data_length - offset);
    if (m_file_path.empty()) {
      memcpy(destination, m_pattern.data() + offset, (size_t)piece);
    } else {
      const status_t status = g_test_file_pool.ReadSharedFile(m_key, m_file_path.c_str(), destination, offset, piece);
      if (!success(status)) return status;
    }
    destination += piece;
    size -= piece;
    offset = 0;
  }
  return 0;
}

void ThroughputTestData_t::SetStartTime(uint64 instant_us) {
  TimeStamp_t stamp;
  const uint64 now = GetSystemTimeUs(&stamp);
  // A zero clock reading is stored as 1, so the start time is nonzero once set.
  m_start_time = now != 0 ? now : 1;
  m_first_byte_time = TimeOfDay(stamp);
  m_next_isochronous_instant = instant_us;
}

void ThroughputTestData_t::SetLastByteTime() {
  TimeStamp_t stamp;
  GetSystemTimeUs(&stamp);
  m_last_byte_time = TimeOfDay(stamp);
}

void ThroughputTestData_t::MarkTestDone() {
  ASSERT_TEXT(!m_test_done, "!m_test_done");
  m_test_done = true;
  TimeStamp_t stamp;
  m_end_time = GetSystemTimeUs(&stamp);
  m_last_byte_time = TimeOfDay(stamp);
}

// The first call with true ends the test and freezes the end time, so later calls return the same
// duration. Once the test is done, passing false trips the assertion.
uint32 ThroughputTestData_t::ElapsedMs(bool test_is_done) {
  if (m_test_done && !test_is_done) ASSERT_FAILED("test_is_done");
  if (test_is_done && !m_test_done) MarkTestDone();
  const uint64 end = m_test_done ? m_end_time : GetSystemTimeUs();
  return (uint32)(((int64)end - (int64)m_start_time) / 1000);
}

// Covers about four seconds of reports within the 20 slots of m_rates: an interval of 1000 ms
// gives 4, 100 ms is capped at 20, and 5000 ms still gives 1.
int32 ThroughputTestData_t::HistoryLength() const {
  const int32 interval = report_interval > 0 ? report_interval : 1;
  return std::clamp<int32>(4000 / interval, 1, 20);
}

// The first nonzero byte count only sets the baseline. After that, going from 50000 bytes at 500
// ms to 150000 at 1500 ms stores 100, in thousands of bytes per second, with the newest rate in
// front.
void ThroughputTestData_t::AddThroughputSample(uint64 bytes, uint32 elapsed_ms) {
  if (m_previous_bytes != 0) {
    // Two samples in the same millisecond have no period to divide by: that
    // sample is skipped and the next one measures the longer period.
    if (elapsed_ms == m_previous_elapsed) return;
    const double rate =
        ((double)(bytes - m_previous_bytes) / 1000.0) / ((double)(elapsed_ms - m_previous_elapsed) / 1000.0);
    memmove(m_rates + 1, m_rates, sizeof m_rates - sizeof m_rates[0]);
    m_rates[0] = rate;
    const int32 length = HistoryLength();
    // The length follows report_interval, which can change between samples. If it drops from 4 to
    // 2 while 4 rates are valid, the count restarts at 0 and the history is full again two samples
    // later.
    if (m_valid_rates < length)
      m_valid_rates++;
    else if (m_valid_rates > length)
      m_valid_rates = 0;
  }
  m_previous_bytes = bytes;
  m_previous_elapsed = elapsed_ms;
}

double ThroughputTestData_t::HistoryMean() const {
  const int32 length = HistoryLength();
  double sum = 0;
  for (int32 i = 0; i < length; i++) sum += m_rates[i];
  return sum / length;
}

void ThroughputTestData_t::FillCommon(ThroughputTestStatus_t& record, status_t status, uint16 handle, uint64 counted,
                                      bool started, bool complete, bool final, double& min_speed, double& max_speed) {
  // A final record of an unfinished test reports cancellation, unless an earlier error is already
  // there to be kept.
  if (final && !complete && success(status)) status = eSTAT_cancelled;
  record.SetStatus(status);
  record.SetTestInProgress(!(complete || final));
  record.SetConnectionHandle(handle);
  const uint32 elapsed = started ? ElapsedMs(complete) : 0;
  record.SetElapsedTime_ms(elapsed);
  if (counted != 0 && elapsed != 0) {
    const double rate = ((double)counted / 1000.0) / ((double)elapsed / 1000.0);
    record.SetAverageSpeed(rate);
    AddThroughputSample(counted, elapsed);
    // Until the history is full, the overall average stands in as current speed and the minimum
    // and maximum stay untouched, so early readings don't distort the extremes.
    if (HistoryFull()) {
      const double mean = HistoryMean();
      record.SetCurrentSpeed(mean);
      if (mean < min_speed) min_speed = mean;
      if (mean > max_speed) max_speed = mean;
      record.SetMinSpeed(min_speed);
      record.SetMaxSpeed(max_speed);
    } else {
      record.SetCurrentSpeed(rate);
    }
  }
  if (started) record.SetFirstByteTime(m_first_byte_time);
  if (counted != 0) {
    record.SetTestComplete(complete);
    record.SetLastByteTime(m_last_byte_time);
  }
}

bool SendTimeFIFO_t::Push(uint32 key, int32 value) {
  if (m_entries.size() >= 1024) return false;
  m_entries.emplace_back(key, value);
  return true;
}

// Searches from the oldest entry, so a duplicate key yields its earliest value. Skipped entries
// stay queued, and value is unchanged when nothing matches.
bool SendTimeFIFO_t::Pop(uint32 key, int64& value) {
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->first != key) continue;
    value = it->second;
    m_entries.erase(it);
    return true;
  }
  return false;
}

namespace {
struct BitCountTable_t {
  uint8 bits[256];
  BitCountTable_t() {
    for (int32 i = 0; i < 256; i++) bits[i] = (uint8)__builtin_popcount((unsigned)i);
  }
};
const BitCountTable_t c_bit_counts;
}  // namespace

uint64 CountBitErrors(const uint8* received, const uint8* expected, int32 size) {
  uint64 errors = 0;
  int32 i = 0;
  // Equal stretches are passed over a word at a time; only differing bytes
  // are looked up.
  while (i < size) {
    if (i + 8 <= size) {
      uint64 a, b;
      memcpy(&a, received + i, 8);
      memcpy(&b, expected + i, 8);
      if (a == b) {
        i += 8;
        continue;
      }
    }
    const int32 end = std::min(size, i + 8);
    // XOR leaves a one for each differing bit: 0x0F against 0x0D gives 0x02, one error. This loop
    // also handles a tail shorter than eight bytes, where a word load would run past the end.
    for (; i < end; i++) errors += c_bit_counts.bits[received[i] ^ expected[i]];
  }
  return errors;
}
