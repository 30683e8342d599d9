// The transmit test: writes the test data against the credits the transport
// hands out, or one block per interval when paced, and counts what it
// enqueued and what the controller reported written.
#include <algorithm>

#include "btclientserver/bttransportfeatures.h"
#include "throughputtests/throughputtestmanagers.h"
#include "win32support/assertsupport.h"
#include "win32support/systemtime.h"

namespace {

// Runs a transmit test from its first report to its last. EnqueueWrites takes one credit per call
// and turns credits into writes, while HandleWriteCompleted matches completed packets to their
// sizes and ends the test once the total is reached. For paced tests a timer brings control back
// when the next block is due. A second timer drives ReportStatus, which flattens a record and
// passes it to the host along with the same values as plain fields. Ending a test goes through the
// host's DeleteTest, after which the test must not be touched.
ThroughputReportFields_t CommonFields(const ThroughputTestStatus_t& r) {
  ThroughputReportFields_t f;
  f.status = r.Status();
  f.test_in_progress = r.TestInProgress();
  f.connection_handle = r.ConnectionHandle();
  f.elapsed_time_ms = r.ElapsedTime_ms();
  f.has_average = r.HasAverageThroughput();
  f.average_throughput = r.AverageThroughput();
  f.current_throughput = r.CurrentThroughput();
  f.has_min_max = r.HasMinMaxThroughput();
  f.min_throughput = r.MinThroughput();
  f.max_throughput = r.MaxThroughput();
  f.has_first_byte_time = r.HasFirstByteTime();
  // Filled by position, so the order hour, minute, second, millisecond has to match the target
  // type.
  f.first_byte_time = {r.FirstByteTime().hour, r.FirstByteTime().minute, r.FirstByteTime().second,
                       r.FirstByteTime().millisecond};
  f.has_last_byte_time = r.HasLastByteTime();
  f.last_byte_time = {r.LastByteTime().hour, r.LastByteTime().minute, r.LastByteTime().second,
                      r.LastByteTime().millisecond};
  return f;
}

// Four seconds without progress, in microseconds like the other times here.
constexpr uint64 cQuietAfterUs = 4000000;

}  // namespace

// The receive fields keep their defaults here, as the transmit fields do in the overload for
// receive records.
ThroughputReportFields_t ThroughputReportFieldsOf(const ThroughputTxTestStatus_t& record) {
  ThroughputReportFields_t fields = CommonFields(record);
  fields.bytes_enqueued = record.BytesEnqueued();
  fields.bytes_sent = record.BytesSent();
  return fields;
}

ThroughputReportFields_t ThroughputReportFieldsOf(const ThroughputRxTestStatus_t& record) {
  ThroughputReportFields_t fields = CommonFields(record);
  fields.bytes_received = record.BytesReceived();
  fields.bit_errors = record.BitErrors();
  fields.dropped_bytes = record.DroppedBytes();
  fields.delayed_packets = record.DelayedPackets();
  fields.average_delay = record.AverageDelay();
  fields.maximum_delay = record.MaximumDelay();
  return fields;
}

// The timer callbacks capture this, so the object must stay at one address for its whole life.
ThroughputTxTest_t::ThroughputTxTest_t(const ThroughputTxTestParameters_t& parameters, uint32 client_id,
                                       std::unique_ptr<ThroughputTestHost_t> host)
    : ThroughputTxTestManager_t(parameters.connection_handle, client_id, parameters.isochronous),
      m_host(std::move(host)),
      m_data(parameters, this),
      m_report_timer([this](uint64 now) { ReportTimerExpired(now); }),
      m_isochronous_timer([this](uint64 now) { IsochronousIntervalElapsed(now); }),
      m_broadcast_flags(parameters.transmit_mode == 1   ? 0x40
                        : parameters.transmit_mode == 2 ? 0x80
                                                        : 0),
      m_proprietary(parameters.transmit_mode == 3),
      m_fixed_write_size(parameters.fixed_write_size),
      m_block_size(parameters.block_size),
      m_last_progress_time(GetSystemTimeUs()) {
  m_init_status = m_data.InitStatus();
  SetWaitForFirstRx(parameters.send_on_first_rx);
  if (parameters.isochronous && !(m_fixed_write_size && m_block_size > 0)) {
    ASSERT_FAILED("m_fixed_write_size && BlockSize() > 0");
    // An earlier failure from the data setup is kept in preference to this one.
    if (success(m_init_status)) m_init_status = eSTAT_missing_parameter;
  }
  // Joins the list even when setup failed; the destructor removes it in either case.
  g_throughput_tx_tests.push_back(this);
  // Comes last because it reads the finished members and arms the report timer.
  if (success(m_init_status)) ReportStatus(false);
}

ThroughputTxTest_t::~ThroughputTxTest_t() {
  // Mirrors the constructor: a test that failed its setup sent no first report and sends no final
  // one.
  if (success(m_init_status)) ReportStatus(true);
  g_throughput_tx_tests.erase(std::remove(g_throughput_tx_tests.begin(), g_throughput_tx_tests.end(), this),
                              g_throughput_tx_tests.end());
}

// The first failure sticks, so a later one that follows from it cannot hide the cause.
void ThroughputTxTest_t::SetStatus(status_t status) {
  if (success(m_status)) m_status = status;
}

// The status is stored before the deletion so that the final report from the destructor carries
// it. Callers return at once, since the object may be gone.
void ThroughputTxTest_t::EndTest(status_t status) {
  SetStatus(status);
  m_host->DeleteTest(this);
}

// Records the cause without ending the test here.
void ThroughputTxTest_t::ConnectionLost(status_t status) { SetStatus(status); }

void ThroughputTxTest_t::SetReportInterval(uint32 interval) {
  // Zero and values beyond the int32 range become 1 ms. The report that follows restarts the timer
  // with the new interval.
  m_data.report_interval = interval > 0 && interval <= 0x7FFFFFFF ? (int32)interval : 1;
  ReportStatus(false);
}

// Each call stands for one new credit. The result tells whether the sending loop was entered, not
// whether data went out: paying off owed credits or waiting for the next instant also gives true.
bool ThroughputTxTest_t::EnqueueWrites(uint16 packet_length, uint16 max_credits, uint64 now) {
  const bool length_changed = packet_length != m_acl_packet_length;
  m_acl_packet_length = packet_length;
  m_max_credits = max_credits;
  if (WaitingForFirstRx()) {
    ASSERT_TEXT(m_acl_write_credits == 0, "m_acl_write_credits == 0");
    if (length_changed) ReportStatus(false);
    return false;
  }
  // A paced test holds at most one unused credit while it waits for its instant, and declines
  // further ones.
  if (packet_length == 0 || (m_acl_write_credits > 0 && IsIsochronous())) return false;
  m_acl_write_credits++;
  const uint64 total = (uint64)m_data.TotalBytes();
  // The buffer stays non-empty after the first pass, so the start time is set once even if that
  // pass sent nothing.
  if (m_bytes_enqueued == 0 && m_write_buffer.empty()) {
    m_data.SetStartTime(now);
    m_stream_offset = 0;
    m_write_buffer.resize(m_fixed_write_size && m_block_size >= packet_length ? m_block_size : packet_length);
  }
  m_last_progress_time = now;
  m_quiet_log_timeout = cQuietAfterUs;
  bool entered = false;
  while (m_acl_write_credits > 0 && m_bytes_enqueued < total) {
    entered = true;
    // An earlier block took more packets than there were credits; each credit arriving now pays
    // off one of them before new data may go.
    if (m_excess_write_credits_used > 0) {
      m_excess_write_credits_used--;
      m_acl_write_credits--;
      continue;
    }
    const uint64 remaining = total - m_stream_offset;
    int32 size;
    uint16 needed = 1;
    if (m_fixed_write_size) {
      size = (int32)std::min<uint64>(remaining, m_block_size);
      if (size > packet_length) needed = (uint16)((size + packet_length - 1) / packet_length);
    } else {
      size = (int32)std::min<uint64>(remaining, packet_length);
    }
    if ((int32)m_write_buffer.size() < size) m_write_buffer.resize((size_t)size);
    if (IsIsochronous()) {
      // Too early: the credit is kept, and IsochronousIntervalElapsed resumes with it when the
      // timer fires.
      if (now < m_data.NextIsochronousInstant()) {
        m_isochronous_timer.Arm(m_host->Timeouts(), m_data.NextIsochronousInstant());
        break;
      }
      if (m_isochronous_timer.TimeoutActive()) m_isochronous_timer.Cancel();
    }
    const status_t read = m_data.FillFromSource(m_write_buffer.data(), m_stream_offset, size);
    if (!success(read)) {
      EndTest(read);
      return false;
    }
    m_stream_offset += (uint64)size;
    m_write_count++;
    // When the receiving end is a test in this program too, the lateness of this block is stored
    // under its write number. This has to precede AdvanceIsochronousInstant, which moves the
    // instant it is measured against.
    if (IsIsochronous() && g_acl_connection_registry.IsConnected(Identifier(), ConnectionHandle())) {
      for (ThroughputRxTest_t* peer : g_throughput_rx_tests) {
        if (!g_acl_connection_registry.AreConnectedToEachOther(Identifier(), ConnectionHandle(), peer->Identifier(),
                                                               peer->ConnectionHandle()))
          continue;
        const int64 delay = (int64)now - (int64)m_data.NextIsochronousInstant();
        m_send_times.Push((uint32)m_write_count, (int32)std::clamp<int64>(delay, INT32_MIN, INT32_MAX));
        break;
      }
    }
    const status_t sent =
        m_host->SendData(m_write_buffer.data(), size, ConnectionHandle(), m_broadcast_flags, m_proprietary);
    if (!success(sent)) {
      EndTest(sent);
      return false;
    }
    m_bytes_enqueued += (uint64)size;
    if (IsIsochronous()) {
      m_data.AdvanceIsochronousInstant();
      // If the next instant has already passed, no timer is needed: the next credit sends at once
      // and catches up.
      if (now < m_data.NextIsochronousInstant())
        m_isochronous_timer.Arm(m_host->Timeouts(), m_data.NextIsochronousInstant());
    }
    // Completions are counted in packets, so the size of each is queued. A block of 1000 bytes
    // with packets of 251 queues 251, 251, 251 and 247.
    for (int32 left = size; left > 0; left -= packet_length)
      m_packet_sizes.push_back((uint16)std::min<int32>(left, packet_length));
    // That block needs 4 credits. With 1 at hand, 3 are owed: the next three calls pay them off
    // and the one after sends the next block.
    if (m_acl_write_credits < needed) {
      m_excess_write_credits_used = (uint16)(needed - m_acl_write_credits);
      m_acl_write_credits = 0;
    } else {
      m_acl_write_credits = (uint16)(m_acl_write_credits - needed);
    }
  }
  if (length_changed) ReportStatus(false);
  return entered;
}

void ThroughputTxTest_t::IsochronousIntervalElapsed(uint64 now) {
  if (m_acl_write_credits > 0) {
    // EnqueueWrites adds a credit itself and refuses a paced test that still holds one, so the
    // kept credit is taken back first.
    m_acl_write_credits--;
    EnqueueWrites(m_acl_packet_length, m_max_credits, now);
  } else {
    m_host->ReadyToWrite(this, now);
  }
}

void ThroughputTxTest_t::HandleWriteCompleted(uint16 completed, uint64 now) {
  // Completions beyond the test's own queued packets are ignored.
  const size_t k = std::min<size_t>(completed, m_packet_sizes.size());
  if (k == 0 || m_bytes_enqueued == 0) return;
  m_data.SetLastByteTime();
  const uint64 before = m_bytes_sent;
  for (size_t i = 0; i < k; i++) {
    m_bytes_sent += m_packet_sizes.front();
    m_packet_sizes.pop_front();
  }
  if (m_bytes_sent > m_bytes_enqueued) {
    ASSERT_FAILED("m_bytes_sent <= m_bytes_enqueued");
    m_bytes_sent = m_bytes_enqueued;
  }
  if (m_bytes_sent == before) return;
  m_last_progress_time = now;
  m_quiet_log_timeout = cQuietAfterUs;
  if (m_bytes_sent == (uint64)m_data.TotalBytes()) {
    // The deletion stays the last step, because no member may be used after it.
    m_data.MarkTestDone();
    m_host->DeleteTest(this);
  }
}

void ThroughputTxTest_t::ReportStatus(bool final) {
  ThroughputTxTestStatus_t record;
  const bool complete = m_bytes_sent == (uint64)m_data.TotalBytes();
  m_data.FillCommon(record, m_status, ConnectionHandle(), m_bytes_sent, m_bytes_enqueued != 0, complete, final,
                    m_min_speed, m_max_speed);
  record.SetBytesEnqueued(m_bytes_enqueued);
  record.SetBytesSent(m_bytes_sent);
  const uint64 now = GetSystemTimeUs();
  bool dont_log = false;
  // Guards the unsigned subtraction, which would wrap to a huge value if progress were stamped
  // later than now.
  const uint64 quiet = now > m_last_progress_time ? now - m_last_progress_time : 0;
  if (m_bytes_enqueued != 0 && quiet > cQuietAfterUs && !final) {
    dont_log = true;
    // The log is thinned while nothing moves: with short intervals, a report is logged as the
    // silence passes 4, 8, 16 seconds and so on. The others still reach the host, marked as not to
    // be logged, and new progress resets the limit.
    if (quiet > m_quiet_log_timeout) {
      dont_log = false;
      m_quiet_log_timeout *= 2;
    }
  }
  uint8 bytes[c_tpt_tx_status_flatten_buffer_size];
  record.Flatten(bytes);
  m_host->Report(true, bytes, (int32)sizeof bytes, ThroughputReportFieldsOf(record), dont_log, ClientID());
  // The object is being destroyed, so the timer must not be armed again with a callback into it.
  if (final) {
    if (m_report_timer.TimeoutActive()) m_report_timer.Cancel();
    return;
  }
  // Milliseconds become microseconds in 64 bits, as a long interval times 1000 would overflow 32.
  // Any report outside the schedule also restarts the interval.
  m_report_timer.Arm(m_host->Timeouts(), now + (uint64)m_data.report_interval * 1000);
}

void ThroughputTxTest_t::ReportTimerExpired(uint64 now) {
  ReportStatus(false);
  // ReportStatus normally has armed the timer already; this keeps the reports going if it is not
  // active.
  if (!m_report_timer.TimeoutActive())
    m_report_timer.Arm(m_host->Timeouts(), now + (uint64)m_data.report_interval * 1000);
}
