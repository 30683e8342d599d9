// The throughput test status records and their big-endian byte form.
#include "throughputtests/throughputteststatus.h"

#include <cinttypes>
#include <cstdio>

#include "win32support/assertsupport.h"

namespace {

// Turns throughput status records into a fixed byte layout and back, and formats their stored
// numbers as text. Each Put or Get helper handles one value and returns the advanced pointer, so
// the order of calls in Flatten and Unflatten is the layout itself. The transmit and receive
// records run the common part first and append their own counters. No call is told the buffer
// length, so the caller must supply room for, or bytes of, a whole record. The setters raise
// validity flags that travel with the values, and Reset clears them.
uint8* Put8(uint8* p, uint8 v) {
  *p = v;
  return p + 1;
}
uint8* Put16(uint8* p, uint16 v) {
  p[0] = (uint8)(v >> 8);
  p[1] = (uint8)v;
  return p + 2;
}
uint8* Put32(uint8* p, uint32 v) {
  // The shift falls from 24 to 0, so the high byte goes first: 0x01020304 is stored as 01 02 03
  // 04.
  for (int i = 0; i < 4; i++) p[i] = (uint8)(v >> (24 - 8 * i));
  return p + 4;
}
uint8* Put64(uint8* p, uint64 v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8)(v >> (56 - 8 * i));
  return p + 8;
}
const uint8* Get8(const uint8* p, uint8& v) {
  v = *p;
  return p + 1;
}
const uint8* GetFlag(const uint8* p, bool& v) {
  v = *p != 0;
  return p + 1;
}
const uint8* Get16(const uint8* p, uint16& v) {
  v = (uint16)((p[0] << 8) | p[1]);
  return p + 2;
}
const uint8* Get32(const uint8* p, uint32& v) {
  // The bytes are widened to unsigned before shifting, because a first byte of 0x80 or more
  // shifted by 24 would overflow a signed int.
  v = ((uint32)p[0] << 24) | ((uint32)p[1] << 16) | ((uint32)p[2] << 8) | p[3];
  return p + 4;
}
const uint8* Get64(const uint8* p, uint64& v) {
  v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return p + 8;
}
// Takes five bytes: one each for hour, minute and second, and two for the milliseconds.
uint8* PutTime(uint8* p, const ThroughputTestTime_t& t) {
  p = Put8(p, t.hour);
  p = Put8(p, t.minute);
  p = Put8(p, t.second);
  return Put16(p, t.millisecond);
}
const uint8* GetTime(const uint8* p, ThroughputTestTime_t& t) {
  p = Get8(p, t.hour);
  p = Get8(p, t.minute);
  p = Get8(p, t.second);
  return Get16(p, t.millisecond);
}

}  // namespace

// Not virtual: the derived records hide it and call it from their own Reset. The members have no
// initializers, so a new member must be added here or it starts undefined.
void ThroughputTestStatus_t::Reset() {
  m_status = 0;
  m_test_in_progress = false;
  m_connection_handle = 0;
  m_elapsed_time_ms = 0;
  m_speeds_valid = false;
  m_average_speed = 0;
  m_current_speed = 0;
  m_min_max_valid = false;
  m_min_speed = 0;
  m_max_speed = 0;
  m_first_byte_time_valid = false;
  m_first_byte_time = {};
  m_last_byte_time_valid = false;
  m_test_complete = false;
  m_last_byte_time = {};
}

uint32 ThroughputTestStatus_t::ConvertRate(double bytes_per_ms) {
  // One byte per millisecond is 8 kilobits per second, or 800 hundredths. For example, 12.5 gives
  // 10000.5, is cut to 10000 and prints as 100.00 KBit/sec.
  const double stored = bytes_per_ms * 800.0 + 0.5;
  // Written as a negation so that NaN, which fails every ordered comparison, also gives 0 along
  // with negative rates.
  if (!(stored > 0.0)) return 0;
  // Saturates, because converting a double beyond the range of uint32 is undefined.
  if (stored >= 4294967295.0) return 0xFFFFFFFF;
  return (uint32)stored;
}

// The average and current speeds share one validity flag. Setting either marks both as valid, and
// the one not set still reads 0 after a Reset.
void ThroughputTestStatus_t::SetAverageSpeed(double bytes_per_ms) {
  m_average_speed = ConvertRate(bytes_per_ms);
  m_speeds_valid = true;
}
void ThroughputTestStatus_t::SetCurrentSpeed(double bytes_per_ms) {
  m_current_speed = ConvertRate(bytes_per_ms);
  m_speeds_valid = true;
}
void ThroughputTestStatus_t::SetMinSpeed(double bytes_per_ms) {
  m_min_speed = ConvertRate(bytes_per_ms);
  m_min_max_valid = true;
}
void ThroughputTestStatus_t::SetMaxSpeed(double bytes_per_ms) {
  m_max_speed = ConvertRate(bytes_per_ms);
  m_min_max_valid = true;
}
void ThroughputTestStatus_t::SetFirstByteTime(const ThroughputTestTime_t& time) {
  m_first_byte_time = time;
  m_first_byte_time_valid = true;
}
// The flag raised here covers the completion mark as well as the last byte time, so it is also set
// when the test is not complete.
void ThroughputTestStatus_t::SetTestComplete(bool complete) {
  m_test_complete = complete;
  m_last_byte_time_valid = true;
}
void ThroughputTestStatus_t::SetLastByteTime(const ThroughputTestTime_t& time) {
  m_last_byte_time = time;
  m_last_byte_time_valid = true;
}

// Writes fields whose validity flag is 0 as well, which keeps offsets fixed. The order must match
// Unflatten exactly. Being non-virtual, a call through the base type writes just the common 42
// bytes.
uint8* ThroughputTestStatus_t::Flatten(uint8* p) const {
  p = Put32(p, (uint32)m_status);
  p = Put8(p, m_test_in_progress ? 1 : 0);
  p = Put16(p, m_connection_handle);
  p = Put32(p, m_elapsed_time_ms);
  p = Put8(p, m_speeds_valid ? 1 : 0);
  p = Put32(p, m_average_speed);
  p = Put32(p, m_current_speed);
  p = Put8(p, m_min_max_valid ? 1 : 0);
  p = Put32(p, m_min_speed);
  p = Put32(p, m_max_speed);
  p = Put8(p, m_first_byte_time_valid ? 1 : 0);
  p = PutTime(p, m_first_byte_time);
  p = Put8(p, m_last_byte_time_valid ? 1 : 0);
  p = Put8(p, m_test_complete ? 1 : 0);
  return PutTime(p, m_last_byte_time);
}

const uint8* ThroughputTestStatus_t::Unflatten(const uint8* p) {
  // Read through an unsigned temporary, since Get32 needs a uint32 reference and the status has a
  // type of its own.
  uint32 status = 0;
  p = Get32(p, status);
  m_status = (status_t)status;
  p = GetFlag(p, m_test_in_progress);
  p = Get16(p, m_connection_handle);
  p = Get32(p, m_elapsed_time_ms);
  p = GetFlag(p, m_speeds_valid);
  p = Get32(p, m_average_speed);
  p = Get32(p, m_current_speed);
  p = GetFlag(p, m_min_max_valid);
  p = Get32(p, m_min_speed);
  p = Get32(p, m_max_speed);
  p = GetFlag(p, m_first_byte_time_valid);
  p = GetTime(p, m_first_byte_time);
  p = GetFlag(p, m_last_byte_time_valid);
  p = GetFlag(p, m_test_complete);
  return GetTime(p, m_last_byte_time);
}

void ThroughputTxTestStatus_t::Reset() {
  ThroughputTestStatus_t::Reset();
  m_bytes_enqueued = 0;
  m_bytes_sent = 0;
}

uint8* ThroughputTxTestStatus_t::Flatten(uint8* buffer) const {
  uint8* p = ThroughputTestStatus_t::Flatten(buffer);
  p = Put64(p, m_bytes_enqueued);
  p = Put64(p, m_bytes_sent);
  // Two 64-bit counters follow the common part: 42 + 16 = 58. The check runs after the writes, so
  // it reveals a changed layout but does not protect a short buffer.
  ASSERT_TEXT(p - buffer == c_tpt_tx_status_flatten_buffer_size,
              "buffer - old_buffer == c_tpt_tx_status_flatten_buffer_size");
  return p;
}

const uint8* ThroughputTxTestStatus_t::Unflatten(const uint8* bytes) {
  const uint8* p = ThroughputTestStatus_t::Unflatten(bytes);
  p = Get64(p, m_bytes_enqueued);
  p = Get64(p, m_bytes_sent);
  ASSERT_TEXT(p - bytes == c_tpt_tx_status_flatten_buffer_size,
              "buffer - old_buffer == c_tpt_tx_status_flatten_buffer_size");
  return p;
}

void ThroughputRxTestStatus_t::Reset() {
  ThroughputTestStatus_t::Reset();
  m_bytes_received = 0;
  m_bit_errors = 0;
  m_dropped_bytes = 0;
  // Zero would read as a measurement without delayed packets, so the unmeasured state needs a
  // value of its own.
  m_delayed_packets = 0xFFFFFFFF;
  m_average_delay = 0;
  m_maximum_delay = 0;
}

uint8* ThroughputRxTestStatus_t::Flatten(uint8* buffer) const {
  uint8* p = ThroughputTestStatus_t::Flatten(buffer);
  p = Put64(p, m_bytes_received);
  p = Put64(p, m_bit_errors);
  p = Put64(p, m_dropped_bytes);
  p = Put32(p, m_delayed_packets);
  p = Put32(p, m_average_delay);
  p = Put32(p, m_maximum_delay);
  // Three 64-bit and three 32-bit counters follow the common part: 42 + 24 + 12 = 78.
  ASSERT_TEXT(p - buffer == c_tpt_rx_status_flatten_buffer_size,
              "buffer - old_buffer == c_tpt_rx_status_flatten_buffer_size");
  return p;
}

const uint8* ThroughputRxTestStatus_t::Unflatten(const uint8* bytes) {
  const uint8* p = ThroughputTestStatus_t::Unflatten(bytes);
  p = Get64(p, m_bytes_received);
  p = Get64(p, m_bit_errors);
  p = Get64(p, m_dropped_bytes);
  p = Get32(p, m_delayed_packets);
  p = Get32(p, m_average_delay);
  p = Get32(p, m_maximum_delay);
  ASSERT_TEXT(p - bytes == c_tpt_rx_status_flatten_buffer_size,
              "buffer - old_buffer == c_tpt_rx_status_flatten_buffer_size");
  return p;
}

std::string FormatByteCount(int64 count) {
  char text[80];
  const uint32 low = (uint32)(uint64)count;
  // Each unit starts at two of itself, so 2047 still prints without KB and 3000 gives "3000
  // (0xBB8; 2.93 KB)". From 0x80000000 the format changes to unsigned, as the signed one would
  // print a negative number, and above 32 bits to the 64-bit forms.
  if (count < 2048)
    snprintf(text, sizeof text, "%d (0x%X)", (int32)low, low);
  else if (count < 0x200000)
    snprintf(text, sizeof text, "%d (0x%X; %.2f KB)", (int32)low, low, (double)count / 1024.0);
  else if (count < 0x80000000LL)
    snprintf(text, sizeof text, "%d (0x%X; %.2f MB)", (int32)low, low, (double)count / 1048576.0);
  else if (count <= 0xFFFFFFFFLL)
    snprintf(text, sizeof text, "%u (0x%X; %.2f GB)", low, low, (double)count / 1073741824.0);
  else
    snprintf(text, sizeof text, "%" PRId64 " (0x%" PRIX64 "; %.2f GB)", count, (uint64)count,
             (double)count / 1073741824.0);
  return text;
}

std::string FormatElapsedTime(uint32 ms) {
  char text[40];
  // Hours are not wrapped into days. For example, 3723004 ms prints as 1:02:03.004.
  snprintf(text, sizeof text, "%u:%02u:%02u.%03u", ms / 3600000u, (ms / 60000u) % 60u, (ms / 1000u) % 60u, ms % 1000u);
  return text;
}

std::string FormatSpeed(uint32 v) {
  char text[64];
  // Dividing by 8 turns hundredths of a kilobit into hundredths of a kilobyte, rounding down:
  // 12345 prints as 123.45 KBit/sec (15.43 KByte/sec).
  snprintf(text, sizeof text, "%u.%02u KBit/sec (%u.%02u KByte/sec)", v / 100u, v % 100u, (v / 8u) / 100u,
           (v / 8u) % 100u);
  return text;
}
