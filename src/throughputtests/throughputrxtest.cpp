// The receive test: compares each received payload with the data expected
// at that place of the stream, counts the differing bits, searches for the
// data again when a payload differs in 5 % of its bits or more (bytes were
// lost), and for paced data counts the blocks that came later than the
// tolerance allows, less what the sender and our own timers were late.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "btclientserver/bttransportfeatures.h"
#include "throughputtests/throughputtestmanagers.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"
#include "win32support/debuglog.h"
#include "win32support/systemtime.h"

namespace {
// Follows one incoming stream by position, the sum of bytes received and bytes judged lost, and
// measures each payload against the source data at that position. HandleACLDataReceived updates
// the counters, ReportStatus turns them into a record for the host, and the delay check timer
// measures how late our own timers run so that this is not blamed on the link. Times are in
// microseconds, while reported delays are in milliseconds. DeleteTest is the last use of the
// object on a path that ends the test, and the destructor sends the final report.
constexpr uint64 cQuietAfterUs = 4000000;
constexpr int32 cMaxResyncShift = 1695;

// Whole percent of the bits, truncated.
bool AtLeastFivePercent(uint64 errors, int32 size) { return (int64)(errors * 100) / ((int64)size * 8) >= 5; }
}  // namespace

ThroughputRxTest_t::ThroughputRxTest_t(const ThroughputRxTestParameters_t& parameters, uint32 client_id,
                                       std::unique_ptr<ThroughputTestHost_t> host)
    : ThroughputRxTestManager_t(parameters.connection_handle, client_id, parameters.isochronous),
      m_host(std::move(host)),
      m_data(parameters, this),
      m_report_timer([this](uint64 now) { ReportTimerExpired(now); }),
      m_delay_check_timer([this](uint64 now) { DelayCheckTimerExpired(now); }),
      m_delay_tolerance((uint64)parameters.delay_tolerance * 1000),
      m_block_size(parameters.block_size),
      m_last_progress_time(GetSystemTimeUs()) {
  m_init_status = m_data.InitStatus();
  // Paced data is timed block by block, and a block of 0 bytes would never use up the received
  // bytes in the loop that counts blocks.
  if (parameters.isochronous && m_block_size == 0 && success(m_init_status)) m_init_status = eSTAT_value_out_of_bounds;
  // A tolerance of 100 ms is checked about every 33 ms; one of 30 ms would give 10 ms and is
  // raised to 20 ms.
  m_delay_check_period = std::max<uint64>(m_delay_tolerance / 3, 20000);
  m_next_delay_check = m_last_progress_time + m_delay_check_period;
  if (IsIsochronous() && success(m_init_status)) m_delay_check_timer.Arm(m_host->Timeouts(), m_next_delay_check);
  g_throughput_rx_tests.push_back(this);
  // The first report also arms the report timer, so it comes after the rest of the setup. A test
  // that failed to initialise sends no report, neither here nor from the destructor.
  if (success(m_init_status)) ReportStatus(false, true);
}

ThroughputRxTest_t::~ThroughputRxTest_t() {
  if (success(m_init_status)) ReportStatus(true, true);
  g_throughput_rx_tests.erase(std::remove(g_throughput_rx_tests.begin(), g_throughput_rx_tests.end(), this),
                              g_throughput_rx_tests.end());
}

// A nonzero m_test_clock replaces the system clock for received data and the delay check.
// ReportStatus reads the system clock directly.
uint64 ThroughputRxTest_t::Now() const { return m_test_clock != 0 ? m_test_clock : GetSystemTimeUs(); }

void ThroughputRxTest_t::SetStatus(status_t status) {
  // The first failure is kept; later ones do not replace it.
  if (success(m_status)) m_status = status;
}

void ThroughputRxTest_t::EndTest(status_t status) {
  SetStatus(status);
  m_host->DeleteTest(this);
}

void ThroughputRxTest_t::ConnectionLost(status_t status) { SetStatus(status); }

void ThroughputRxTest_t::SetReportInterval(uint32 interval) {
  // The interval is in milliseconds, and 0 or a value too large for an int32 becomes 1. The report
  // that follows arms the timer with the new interval.
  m_data.report_interval = interval > 0 && interval <= 0x7FFFFFFF ? (int32)interval : 1;
  ReportStatus(false, false);
}

// Adds the lateness collected so far to that of a check which is due but has not run. With 5 ms
// collected and a check due at 100 ms, the answer at 130 ms is 35 ms.
uint64 ThroughputRxTest_t::RxSchedulingDelay(uint64 time) const {
  return m_scheduling_delay + (time > m_next_delay_check ? time - m_next_delay_check : 0);
}

void ThroughputRxTest_t::DelayCheckTimerExpired(uint64) {
  const uint64 now = Now();
  if (now > m_next_delay_check) m_scheduling_delay += now - m_next_delay_check;
  // The next check is planned from the present time, not from the missed one, so the same lateness
  // is not added twice.
  m_next_delay_check = now + m_delay_check_period;
  m_delay_check_timer.Arm(m_host->Timeouts(), m_next_delay_check);
}

void ThroughputRxTest_t::HandleACLDataReceived(const uint8* packet, int32 length) {
  const uint64 now = Now();
  if (packet == nullptr || length < 4) return;
  // The low 12 bits are the connection handle; the upper 4 bits of the field are flags.
  const uint16 handle = (uint16)(ReadUINT16LittleEndian(packet) & 0x0FFF);
  if (handle != ConnectionHandle()) return;
  int32 size = ReadUINT16LittleEndian(packet + 2);
  // Controller bytes: a length beyond what arrived counts only what arrived.
  size = std::min(size, length - 4);
  if (size <= 0) return;
  const uint8* payload = packet + 4;
  const int64 total = m_data.TotalBytes();
  bool report = m_bytes_received + m_dropped_bytes == 0;
  m_last_progress_time = now;
  m_quiet_log_timeout = cQuietAfterUs;
  const uint64 position = m_bytes_received + m_dropped_bytes;
  if ((int64)position >= total) return;
  // Bytes beyond the end of the stream are ignored: at position 990 of 1000, a payload of 27 bytes
  // counts as 10.
  if ((int64)(position + (uint64)size) > total) size = (int32)(total - (int64)position);
  if (m_bytes_received == 0 && m_dropped_bytes == 0) {
    m_data.SetStartTime(now);
    m_block_bytes_left = m_block_size;
  }
  // Room for the widest search is made at once, so the second fill below needs no resize.
  if ((int32)m_expected.size() < size + cMaxResyncShift) m_expected.resize((size_t)(size + cMaxResyncShift));
  status_t status = m_data.FillFromSource(m_expected.data(), position, size);
  if (!success(status)) {
    EndTest(status);
    return;
  }
  uint64 errors =
      memcmp(payload, m_expected.data(), (size_t)size) == 0 ? 0 : CountBitErrors(payload, m_expected.data(), size);
  uint64 dropped = 0;
  // In 100 bytes, 40 wrong bits of 800 are 5 percent and start the search, while 39 truncate to 4
  // percent and count as plain bit errors.
  if (AtLeastFivePercent(errors, size)) {
    // The search window ends with the stream: with 10000 bytes in total, a payload of 600 at
    // position 9000 can shift by fewer than 400.
    const int32 search = (int32)std::min<int64>(cMaxResyncShift, total - (int64)position - size);
    if (search > 0) {
      status = m_data.FillFromSource(m_expected.data(), position, size + search);
      if (!success(status)) {
        EndTest(status);
        return;
      }
      // Each shift assumes that j bytes were lost before this payload; after a loss of 50 bytes
      // the data matches at j = 50. The search stops at the first shift below 5 percent. If there
      // is none, the shift with the fewest errors is taken, and the smallest one among equals.
      for (int32 j = 0; j < search; j++) {
        const uint64 e = CountBitErrors(payload, m_expected.data() + j, size);
        if (e < errors) {
          errors = e;
          dropped = (uint64)j;
        }
        if (!AtLeastFivePercent(errors, size)) break;
      }
    }
  }
  m_bytes_received += (uint64)size;
  m_bit_errors += errors;
  m_dropped_bytes += dropped;
  if (errors != 0 || dropped != 0) {
    char text[128];
    if (errors != 0 && dropped != 0)
      snprintf(text, sizeof text, "Throughput Rx Test detected %d bit errors and %d dropped bytes", (int)errors,
               (int)dropped);
    else if (errors != 0)
      snprintf(text, sizeof text, "Throughput Rx Test detected %d bit errors", (int)errors);
    else
      snprintf(text, sizeof text, "Throughput Rx Test detected %d dropped bytes", (int)dropped);
    m_host->LogInfo(text);
    report = true;
  }
  if (IsIsochronous() && m_block_size > 0) {
    // Lost bytes count as consumed, so that block numbers and instants stay in step with the
    // sender.
    uint64 consumed = (uint64)size + dropped;
    while (consumed > 0) {
      // One payload can finish several blocks. With blocks of 100 and 40 bytes left, 150 bytes
      // finish two blocks and leave 90 to go in the third.
      if (consumed < m_block_bytes_left) {
        m_block_bytes_left = (uint16)(m_block_bytes_left - consumed);
        break;
      }
      consumed -= m_block_bytes_left;
      m_block_count++;
      m_block_bytes_left = m_block_size;
      const uint64 instant = m_data.NextIsochronousInstant();
      const uint64 deadline = instant + m_delay_tolerance;
      int64 tx_delay = 0;
      // If the sending test of this link runs in the same process, its record tells how late the
      // block was sent. Without a matching peer or entry the sender's delay counts as 0.
      if (g_acl_connection_registry.IsConnected(Identifier(), ConnectionHandle())) {
        for (ThroughputTxTest_t* peer : g_throughput_tx_tests) {
          if (!g_acl_connection_registry.AreConnectedToEachOther(Identifier(), ConnectionHandle(), peer->Identifier(),
                                                                 peer->ConnectionHandle()))
            continue;
          if (!peer->SendTimes().Pop((uint32)m_block_count, tx_delay)) tx_delay = 0;
          break;
        }
      }
      const uint64 allowance = RxSchedulingDelay(now);
      // With the instant at 1000 ms, a tolerance of 100, an allowance of 20 and a sender delay of
      // 10, arrival at 1150 ms is 20 ms too late.
      const int64 late_by = (int64)now - (int64)(deadline + allowance) - tx_delay;
      if (now > deadline && late_by > 0) {
        // The count stops at 0xFFFFFFFE because ReportStatus uses 0xFFFFFFFF for tests that are
        // not paced.
        if (m_delayed_packets < 0xFFFFFFFE) m_delayed_packets++;
        report = true;
        // The recorded delay is rounded and runs from the instant, not from the deadline, so the
        // tolerance is part of it: 120 ms in the case above. A delay that rounds to 0 is recorded
        // as 1.
        int64 late_ms = ((int64)now + 500 - (int64)instant - (int64)allowance - tx_delay) / 1000;
        if (late_ms < 1) late_ms = 1;
        // The sum saturates rather than wrapping.
        const int64 sum = (int64)m_total_delay_ms + late_ms;
        m_total_delay_ms = (uint32)std::min<int64>(sum, 0xFFFFFFFFLL);
        if ((uint64)late_ms > m_maximum_delay) m_maximum_delay = (uint32)std::min<int64>(late_ms, 0xFFFFFFFFLL);
        LogDebugMessage(
            "'%s' %u : Delayed Packet '%u' - Now: '%u', NextIsochronousInstant(): '%u', tolerance: '%u', delay: "
            "'%u', (TX delay = '%u', RX scheduling delay = '%u')\n",
            Identifier(), (unsigned)m_block_count, (unsigned)m_delayed_packets, (unsigned)(now / 1000),
            (unsigned)(instant / 1000), (unsigned)(m_delay_tolerance / 1000), (unsigned)late_ms,
            (unsigned)(tx_delay / 1000), (unsigned)(allowance / 1000));
        const uint64 clock = Now();
        // The allowance carried to later blocks is cut to the time by which we are still behind
        // this instant.
        m_scheduling_delay = std::min<uint64>(m_scheduling_delay, clock > instant ? clock - instant : 0);
      } else if (now > deadline) {
        LogDebugMessage(
            "'%s' %u : Ignoring Delayed Packet - Now: '%u', NextIsochronousInstant(): '%u', tolerance: '%u', "
            "delay: '%u', (TX delay = '%u', RX scheduling delay = '%u')\n",
            Identifier(), (unsigned)m_block_count, (unsigned)(now / 1000), (unsigned)(instant / 1000),
            (unsigned)(m_delay_tolerance / 1000), (unsigned)((now - instant) / 1000), (unsigned)(tx_delay / 1000),
            (unsigned)(RxSchedulingDelay(Now()) / 1000));
        const uint64 clock = Now();
        m_scheduling_delay = std::min<uint64>(m_scheduling_delay, clock > instant ? clock - instant : 0);
      } else {
        const uint64 clock = Now();
        // A block on time shows that we have caught up, so the old allowance is dropped and just
        // the time spent in this call so far remains.
        m_scheduling_delay = clock > now ? clock - now : 0;
      }
      m_data.AdvanceIsochronousInstant();
    }
  }
  if ((int64)(m_bytes_received + m_dropped_bytes) >= total) {
    m_data.MarkTestDone();
    m_host->DeleteTest(this);
    return;
  }
  m_data.SetLastByteTime();
  // The first payload, an error, a loss or a late block is reported at once; other progress waits
  // for the timer.
  if (report) ReportStatus(false, false);
}

void ThroughputRxTest_t::ReportStatus(bool final, bool force_logging) {
  ThroughputRxTestStatus_t record;
  const uint64 handled = m_bytes_received + m_dropped_bytes;
  const bool complete = (int64)handled >= m_data.TotalBytes();
  m_data.FillCommon(record, m_status, ConnectionHandle(), m_bytes_received, handled != 0, complete, final, m_min_speed,
                    m_max_speed);
  record.SetBytesReceived(m_bytes_received);
  record.SetBitErrors(m_bit_errors);
  record.SetDroppedBytes(m_dropped_bytes);
  if (!IsIsochronous()) {
    record.SetDelayedPackets(0xFFFFFFFF);
  } else {
    record.SetDelayedPackets(m_delayed_packets);
    if (m_delayed_packets != 0) {
      // The average is rounded to the nearest millisecond: 10 ms over 4 packets gives (10 + 2) / 4
      // = 3. The 64-bit sum cannot wrap when the total is saturated.
      record.SetAverageDelay(
          std::max<uint32>(1, (uint32)(((uint64)m_total_delay_ms + m_delayed_packets / 2) / m_delayed_packets)));
      record.SetMaximumDelay(m_maximum_delay);
    }
  }
  const uint64 now = GetSystemTimeUs();
  bool dont_log = false;
  if (!final && !force_logging) {
    const uint64 quiet = now > m_last_progress_time ? now - m_last_progress_time : 0;
    if (quiet > cQuietAfterUs || handled == 0) {
      dont_log = true;
      // While nothing arrives, a report is logged when the silence passes the limit, which then
      // doubles, so after 4 s the next ones follow past 8 s and 16 s. A new payload sets the limit
      // back to 4 s.
      if (quiet > m_quiet_log_timeout) {
        dont_log = false;
        m_quiet_log_timeout *= 2;
      }
    }
  }
  uint8 bytes[c_tpt_rx_status_flatten_buffer_size];
  record.Flatten(bytes);
  // The host receives the record even when it is not to be logged.
  m_host->Report(false, bytes, (int32)sizeof bytes, ThroughputReportFieldsOf(record), dont_log, ClientID());
  if (final) {
    if (m_report_timer.TimeoutActive()) m_report_timer.Cancel();
    return;
  }
  m_report_timer.Arm(m_host->Timeouts(), now + (uint64)m_data.report_interval * 1000);
}

void ThroughputRxTest_t::ReportTimerExpired(uint64 now) {
  ReportStatus(false, false);
  // ReportStatus has normally armed the timer already, and this check avoids arming it a second
  // time.
  if (!m_report_timer.TimeoutActive())
    m_report_timer.Arm(m_host->Timeouts(), now + (uint64)m_data.report_interval * 1000);
}
