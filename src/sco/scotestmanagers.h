#pragma once
// The SCO audio tests of one link: the transmit test plays a WAV file over
// the link at the link's rate (its own write timer and write completions on
// serial and SDIO transports, the transport's burst timer on USB); the
// receive test saves what arrives as a WAV file and compares it with a
// reference. Both report status records on a timer of their own and are
// owned by their link, which deletes them when they end. Event thread only.
#include <memory>
#include <string>

#include "btclientserver/bttransportsco.h"
#include "sco/scoaudioreader.h"
#include "sco/scocomparator.h"
#include "sco/scosamples.h"
#include "win32support/supportdefs.h"
#include "win32support/timeoutmanager.h"

class BufferedFile_t;
class SharedWAVFile_t;

// The settings a test request (or the SCO window) carries into a test.
struct SCOTestParameters_t {
  int32 ConnectionHandle = -1;
  std::string AudioFile;  // empty: none
  int32 FileCount = 1;
  int32 ReportInterval = 2000;  // ms
  void SetAudioFile(const char* path) { AudioFile = path != nullptr ? path : ""; }
  bool HasAudioFile() const { return !AudioFile.empty(); }
};

struct SCOTxTestParameters_t : SCOTestParameters_t {
  uint8 WriteSizeSamples = 32;
  uint8 InitiationWriteCount = 1;
  bool SendOnFirstRx = false;
};

struct SCORxTestParameters_t : SCOTestParameters_t {
  std::string SaveAudioFile;             // empty: none
  int32 TransmitterSampleCoding = 0;     // row of c_sample_codings
  int32 TransmitterInputDataFormat = 1;  // row of c_sign_system
  uint8 TransmitterInputPCMBitPos = 0;
  void SetSaveAudioFile(const char* path) { SaveAudioFile = path != nullptr ? path : ""; }
};

// What both tests share: the link, the owning client, the status (the first
// failure stays), the audio file with its passes, the report interval and
// the start time.
class SCOTxRxTestManager_t {
 public:
  SCOTxRxTestManager_t(SCOState_t* owner, uint32 client_id, const SCOTestParameters_t& parameters);
  ~SCOTxRxTestManager_t();
  SCOTxRxTestManager_t(const SCOTxRxTestManager_t&) = delete;
  SCOTxRxTestManager_t& operator=(const SCOTxRxTestManager_t&) = delete;

  SCOState_t* Owner() const { return m_owner; }
  status_t CommonStatus() const { return m_status; }
  // A failure replaces the status only while it is not a failure.
  void SetStatus(status_t status);
  uint32 ReportIntervalMs() const { return m_report_interval; }
  void SetReportIntervalMs(uint32 ms) { m_report_interval = ms; }
  bool HasFile() const { return m_file != nullptr; }
  int32 FilePassesLeft() const { return m_reader ? m_reader->PassesLeft() : 0; }

  void SetStartTimeNow();
  void SetStartTime(uint32 ms);
  bool Started() const { return m_start_time_ms != 0; }
  uint32 ElapsedMs() const;

  // The next samples of the file in the destination's form (see
  // SCOAudioReader_t); requires a file.
  int32 ReadAudioData(uint8* destination, int32 wanted, uint32 air_rate, sample_coding_t coding, sign_system_t sign,
                      int32 bit_position);

  // The transport's identifier, for logging and reports.
  const char* Identifier() const;
  TimeoutManager_t* Timeouts() const;
  void LogText(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  SCOState_t* m_owner;
  status_t m_status = 0;
  SharedWAVFile_t* m_file = nullptr;
  std::unique_ptr<SCOAudioReader_t> m_reader;
  uint32 m_report_interval;
  uint32 m_start_time_ms = 0;
};

// A timer that makes its test report.
template <class Test>
class SCOTestReportTimer_t : public Timeout_t {
 public:
  explicit SCOTestReportTimer_t(Test* test) : m_test(test) {}
  void TimeoutExpired(uint64) override { m_test->ReportStatus(false); }

 private:
  Test* m_test;
};

class SCOTxTestManager_t : public Timeout_t, public SCOTxTestBase_t, public SCOTxRxTestManager_t {
 public:
  SCOTxTestManager_t(SCOState_t* owner, uint32 client_id, const SCOTxTestParameters_t& parameters);
  ~SCOTxTestManager_t() override;

  status_t Status() const override { return CommonStatus(); }
  void ReportStatus(bool final_report) override;
  void SetReportInterval(uint32 milliseconds) override;
  void Fail(status_t status) override;
  void WriteCompleted(status_t status) override;
  void FirstDataReceived() override;
  bool NextUSBPacket(uint64 lateness_us) override;
  // The write timer under UART timing.
  void TimeoutExpired(uint64 now_us) override;

  // The samples read from the file into one packet written to the link
  // (1 to 255), or 0 when the file is used up or the test failed.
  int32 SendPacket();

  bool USBTiming() const { return m_usb_timing; }
  uint8 WriteSizeSamples() const { return m_uart_write_size_samples; }
  double WriteIntervalUs() const { return m_write_interval_us; }
  uint64 SamplesSent() const { return m_samples_sent; }
  uint64 DelayedWritesBlocks() const { return m_delayed_blocks; }
  uint64 DelayedWritesSamples() const { return m_delayed_samples; }

 private:
  void StartSending();
  bool Idle() const;
  void Ended();

  bool m_constructed = false;
  bool m_waiting_for_first_rx = false;
  bool m_usb_timing = false;
  uint8 m_uart_write_size_samples = 0;
  uint8 m_untimed_writes_left = 0;
  double m_write_interval_us = 0.0;
  double m_uart_next_write_instant_delta_us = 0.0;
  uint64 m_uart_write_instant_base_us = 0;
  uint8 m_uart_pending_write_samples = 0;
  bool m_long_initiation = false;
  bool m_on_usb_timer = false;
  float m_sample_carry = 0.0f;
  uint64 m_last_write_time_us = 0;
  uint64 m_report_log_period_us = 4000000;
  SCOTestReportTimer_t<SCOTxTestManager_t> m_report_timer{this};
  uint64 m_delayed_blocks = 0;
  uint64 m_delayed_samples = 0;
  uint64 m_samples_sent = 0;
  uint8 m_initiation_write_count = 0;
};

class SCORxTestManager_t : public Timeout_t,
                           public SCORxTestBase_t,
                           public SCOTxRxTestManager_t,
                           public SCOComparatorHost_t {
 public:
  SCORxTestManager_t(SCOState_t* owner, uint32 client_id, const SCORxTestParameters_t& parameters);
  ~SCORxTestManager_t() override;

  status_t Status() const override { return CommonStatus(); }
  void ReportStatus(bool final_report) override;
  void SetReportInterval(uint32 milliseconds) override;
  void Fail(status_t status) override;
  void DataReceived(const uint8* data, int32 length, uint64 arrival_us, const TimeStamp_t& time) override;
  // The report timer.
  void TimeoutExpired(uint64 now_us) override { ReportStatus(false); }

  uint64 SamplesReceived() const { return m_samples_received; }
  const SCOTestRxComparator_t* Comparator() const { return m_comparator.get(); }

  // ---- the comparator's host
  int32 ReadReference(uint8* destination, int32 wanted) override;
  void LogInfo(const std::string& line) override;
  void ReceiverLocked() override {}
  uint32 NowMs() override;

 private:
  status_t OpenSaveFile(const char* path);
  status_t WriteSamples(const uint8* data, int32 length);
  status_t FinishSaveFile();

  bool m_constructed = false;
  std::unique_ptr<BufferedFile_t> m_save_file;
  std::string m_save_path;
  uint64 m_samples_received = 0;
  uint64 m_last_receive_time_us = 0;
  uint64 m_report_log_period_us = 4000000;
  std::unique_ptr<SCOTestRxComparator_t> m_comparator;
  sample_coding_t m_tx_coding;
  sign_system_t m_tx_format;
  uint8 m_tx_bit_position;
};

// The link's record when it has no test of that direction.
void ReportIdleSCOLink(SCOState_t* link, bool transmit);
