#pragma once
// The ACL throughput tests that run in the server: a transmit test sends a
// stream of test data (a pattern or a file, repeated Count times) over one
// ACL link as the write credits allow or paced at a fixed interval; a
// receive test checks a stream against the data it expects, counting bit
// errors, skipping lost bytes by searching for the best alignment and, for
// paced data, counting blocks that arrive late. Both report their progress as
// status records at the report interval and when they end.
//
// The ACL part of the transport owns the running tests (throughputtestbase.h);
// what a test needs of its transport and the server goes through
// ThroughputTestHost_t, so that the checks can also run against a recording
// host. Everything runs on the server's event thread.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "btclientserver/btremoteclientevents.h"
#include "btclientserver/throughputtestbase.h"
#include "throughputtests/throughputteststatus.h"
#include "win32support/supportdefs.h"
#include "win32support/timeoutmanager.h"

// ---- parameters ---------------------------------------------------------------------

class ThroughputTestParameters_t {
 public:
  uint16 connection_handle = 0xFFFF;
  int32 report_interval = 1000;  // ms
  bool isochronous = false;
  uint16 isochronous_interval = 10;  // ms, 1-1000
  uint16 block_size = 1021;          // transmit: the fixed write size; receive: one paced block
  bool file_mode = false;
  bool pattern_is_text = false;
  int32 count = 1;

  // The pattern bytes, or the path with its terminating zero in file mode.
  void SetData(const uint8* bytes, int32 length);
  const uint8* Data() const { return m_data.data(); }
  int32 DataLength() const { return (int32)m_data.size(); }
  void SetPatternIsText(bool on) { pattern_is_text = on; }

 private:
  std::vector<uint8> m_data;
};

class ThroughputTxTestParameters_t : public ThroughputTestParameters_t {
 public:
  uint8 transmit_mode = 0;  // 0 point to point, 1 active broadcast, 2 piconet broadcast, 3 proprietary
  bool send_on_first_rx = false;
  bool fixed_write_size = false;
  bool le = false;
};

class ThroughputRxTestParameters_t : public ThroughputTestParameters_t {
 public:
  uint16 delay_tolerance = 10;  // ms
};

// The names of the transmit modes, by index.
extern const char* const c_transmit_test_mode_names[4];

// ---- what a test needs of its transport and the server -----------------------------

class BTTransport_t;
class ThroughputTxTest_t;
class ThroughputRxTest_t;

class ThroughputTestHost_t {
 public:
  virtual ~ThroughputTestHost_t() = default;
  virtual const char* Identifier() const = 0;
  virtual TimeoutManager_t* Timeouts() = 0;
  // One write of test data (cut into ACL packets by the transport).
  virtual status_t SendData(const uint8* bytes, int32 length, uint16 handle, uint8 broadcast_bits,
                            bool proprietary) = 0;
  // A paced test's interval elapsed and it holds no credit.
  virtual void ReadyToWrite(ThroughputTxTest_t* test, uint64 now_us) = 0;
  // The test ended: the host removes and deletes it. Nothing of the test is
  // touched after this call.
  virtual void DeleteTest(ThroughputTxTest_t* test) = 0;
  virtual void DeleteTest(ThroughputRxTest_t* test) = 0;
  // A status record: flattened bytes, the fields for script clients, and
  // whether it stays out of the packet log.
  virtual void Report(bool transmit, const uint8* record, int32 size, const ThroughputReportFields_t& fields,
                      bool dont_log, uint32 client_id) = 0;
  virtual void LogInfo(const char* text) = 0;
};

// A host over a real transport and the server of the process.
std::unique_ptr<ThroughputTestHost_t> NewTransportTestHost(BTTransport_t* transport);

// ---- the shared part of both tests ---------------------------------------------------

// A timer whose expiry calls a function.
class CallbackTimeout_t : public Timeout_t {
 public:
  explicit CallbackTimeout_t(std::function<void(uint64)> callback) : m_callback(std::move(callback)) {}
  void TimeoutExpired(uint64 now_us) override { m_callback(now_us); }
  // Arms the timer for the instant (re-arming when it is armed for another).
  void Arm(TimeoutManager_t* manager, uint64 when_us);

 private:
  std::function<void(uint64)> m_callback;
};

class ThroughputTestData_t {
 public:
  ThroughputTestData_t(const ThroughputTestParameters_t& parameters, const void* key);
  ~ThroughputTestData_t();
  ThroughputTestData_t(const ThroughputTestData_t&) = delete;
  ThroughputTestData_t& operator=(const ThroughputTestData_t&) = delete;

  status_t InitStatus() const { return m_init_status; }
  int64 TotalBytes() const { return (int64)m_data_length * m_count; }
  int32 DataLength() const { return m_data_length; }
  // Size bytes of the repeated data from the stream offset on.
  status_t FillFromSource(uint8* destination, uint64 stream_offset, int32 size);

  // Times (clock microseconds) and times of day.
  void SetStartTime(uint64 instant_us);
  void SetLastByteTime();
  void MarkTestDone();
  bool TestDone() const { return m_test_done; }
  uint32 ElapsedMs(bool test_is_done);
  uint64 NextIsochronousInstant() const { return m_next_isochronous_instant; }
  void AdvanceIsochronousInstant() { m_next_isochronous_instant += (uint64)m_isochronous_interval * 1000; }

  // The rate history of the recent report periods.
  void AddThroughputSample(uint64 bytes, uint32 elapsed_ms);
  int32 HistoryLength() const;
  bool HistoryFull() const { return m_valid_rates == HistoryLength(); }
  double HistoryMean() const;
  int32 ValidRates() const { return m_valid_rates; }

  // The common part of a record. counted: bytes sent or received; started:
  // any byte moved; complete: all handled; status: the test's.
  void FillCommon(ThroughputTestStatus_t& record, status_t status, uint16 handle, uint64 counted, bool started,
                  bool complete, bool final, double& min_speed, double& max_speed);

  int32 report_interval;

 private:
  status_t m_init_status = 0;
  const void* m_key;
  std::string m_file_path;
  std::vector<uint8> m_pattern;
  int32 m_data_length = 0;
  int32 m_count = 1;
  uint16 m_isochronous_interval;
  uint64 m_next_isochronous_instant = 0;
  uint64 m_previous_bytes = 0;
  uint32 m_previous_elapsed = 0;
  double m_rates[20] = {};
  int32 m_valid_rates = 0;
  uint64 m_start_time = 0;
  ThroughputTestTime_t m_first_byte_time;
  bool m_test_done = false;
  uint64 m_end_time = 0;
  ThroughputTestTime_t m_last_byte_time;
};

// The 32-bit write numbers and send delays (µs) of a paced transmit test,
// for the receive test of the same link on another controller of this
// program. At most 1024 unclaimed entries.
class SendTimeFIFO_t {
 public:
  bool Push(uint32 key, int32 value);
  bool Pop(uint32 key, int64& value);
  int32 Count() const { return (int32)m_entries.size(); }

 private:
  std::deque<std::pair<uint32, int32>> m_entries;
};

// ---- transmit ----------------------------------------------------------------------

class ThroughputTxTest_t : public ThroughputTxTestManager_t {
 public:
  ThroughputTxTest_t(const ThroughputTxTestParameters_t& parameters, uint32 client_id,
                     std::unique_ptr<ThroughputTestHost_t> host);
  ~ThroughputTxTest_t() override;

  bool EnqueueWrites(uint16 packet_length, uint16 max_credits, uint64 now_us) override;
  void HandleWriteCompleted(uint16 completed, uint64 now_us) override;
  uint16 WritesInFlight() const override { return (uint16)m_packet_sizes.size(); }
  uint64 LastDataTime() const override { return m_data.NextIsochronousInstant(); }
  void ConnectionLost(status_t status) override;
  void ReportStatus() override { ReportStatus(false); }
  void SetReportInterval(uint32 interval) override;

  void IsochronousIntervalElapsed(uint64 now_us);
  void EndTest(status_t status);
  void ReportStatus(bool final);
  const char* Identifier() const { return m_host->Identifier(); }
  SendTimeFIFO_t& SendTimes() { return m_send_times; }

  uint64 BytesEnqueued() const { return m_bytes_enqueued; }
  uint64 BytesSent() const { return m_bytes_sent; }
  uint16 CreditsHeld() const { return m_acl_write_credits; }
  uint16 CreditsOwed() const { return m_excess_write_credits_used; }
  std::vector<uint16> PacketSizes() const { return {m_packet_sizes.begin(), m_packet_sizes.end()}; }
  status_t TestStatus() const { return m_status; }
  ThroughputTestData_t& Data() { return m_data; }

 private:
  void SetStatus(status_t status);
  void ReportTimerExpired(uint64 now_us);

  std::unique_ptr<ThroughputTestHost_t> m_host;
  ThroughputTestData_t m_data;
  CallbackTimeout_t m_report_timer;
  CallbackTimeout_t m_isochronous_timer;
  SendTimeFIFO_t m_send_times;
  status_t m_status = 0;
  uint8 m_broadcast_flags;
  bool m_proprietary;
  uint16 m_acl_packet_length = 0;
  uint16 m_acl_write_credits = 0;
  uint16 m_max_credits = 0;
  std::deque<uint16> m_packet_sizes;
  bool m_fixed_write_size;
  uint16 m_block_size;
  uint16 m_excess_write_credits_used = 0;
  uint64 m_bytes_enqueued = 0;
  uint64 m_bytes_sent = 0;
  double m_min_speed = 1000000.0;
  double m_max_speed = 0.0;
  uint64 m_last_progress_time;
  uint64 m_quiet_log_timeout = 4000000;
  uint64 m_stream_offset = 0;
  std::vector<uint8> m_write_buffer;
  uint64 m_write_count = 0;
};

// ---- receive -----------------------------------------------------------------------

class ThroughputRxTest_t : public ThroughputRxTestManager_t {
 public:
  ThroughputRxTest_t(const ThroughputRxTestParameters_t& parameters, uint32 client_id,
                     std::unique_ptr<ThroughputTestHost_t> host);
  ~ThroughputRxTest_t() override;

  void HandleACLDataReceived(const uint8* packet, int32 length) override;
  void ConnectionLost(status_t status) override;
  void ReportStatus() override { ReportStatus(false, false); }
  void SetReportInterval(uint32 interval) override;

  void EndTest(status_t status);
  void ReportStatus(bool final, bool force_logging);
  uint64 RxSchedulingDelay(uint64 time_us) const;
  // The delay-check timer: how late the server's own timers run.
  void DelayCheckTimerExpired(uint64 now_us);
  const char* Identifier() const { return m_host->Identifier(); }

  uint64 BytesReceived() const { return m_bytes_received; }
  uint64 BitErrors() const { return m_bit_errors; }
  uint64 DroppedBytes() const { return m_dropped_bytes; }
  uint32 DelayedPackets() const { return m_delayed_packets; }
  uint32 TotalDelayMs() const { return m_total_delay_ms; }
  status_t TestStatus() const { return m_status; }
  ThroughputTestData_t& Data() { return m_data; }
  // For tests: the clock reading the next packet is taken at (0: the clock).
  void SetClockForTest(uint64 now_us) { m_test_clock = now_us; }

 private:
  void SetStatus(status_t status);
  void ReportTimerExpired(uint64 now_us);
  uint64 Now() const;

  std::unique_ptr<ThroughputTestHost_t> m_host;
  ThroughputTestData_t m_data;
  CallbackTimeout_t m_report_timer;
  CallbackTimeout_t m_delay_check_timer;
  status_t m_status = 0;
  uint64 m_delay_tolerance;
  uint16 m_block_size;
  uint64 m_bytes_received = 0;
  uint64 m_bit_errors = 0;
  uint64 m_dropped_bytes = 0;
  uint32 m_delayed_packets = 0;
  uint32 m_total_delay_ms = 0;
  uint32 m_maximum_delay = 0;
  double m_min_speed = 1000000.0;
  double m_max_speed = 0.0;
  uint16 m_block_bytes_left = 0;
  uint64 m_last_progress_time;
  uint64 m_quiet_log_timeout = 4000000;
  std::vector<uint8> m_expected;
  uint64 m_scheduling_delay = 0;
  uint64 m_delay_check_period;
  uint64 m_next_delay_check;
  uint64 m_block_count = 0;
  uint64 m_test_clock = 0;
};

// The live tests of the process, in order of creation (to find the local
// peer of a test).
extern std::vector<ThroughputTxTest_t*> g_throughput_tx_tests;
extern std::vector<ThroughputRxTest_t*> g_throughput_rx_tests;

// The number of bits that differ between two byte ranges (a table lookup per
// differing byte).
uint64 CountBitErrors(const uint8* received, const uint8* expected, int32 size);

// The fields of a record as the script clients receive them.
ThroughputReportFields_t ThroughputReportFieldsOf(const ThroughputTxTestStatus_t& record);
ThroughputReportFields_t ThroughputReportFieldsOf(const ThroughputRxTestStatus_t& record);
