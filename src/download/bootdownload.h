#pragma once
// The serial boot download: a minidriver, firmware and configuration written
// into a controller through its boot code, on a transport whose protocol is
// download. On a serial port it can reset the device with a DTR strobe, send
// autobaud characters and wait for the boot code's launch announcement; then
// the phases run in a fixed order (minidriver, firmware media select and
// erase, firmware, configuration media select and erase, configuration,
// read-back of both, and the end: launch, end record or reset, or manual
// standby). One frame is in flight at a time; an acknowledgement, a write
// completion or the machine's timeout moves it on. Everything runs on the
// server's event thread.
//
// The waits of the boot protocol (after an announcement, after the
// minidriver's launch, before the first phase, before an ARM erase, after the
// RAM reset) are timeouts
// on the server's timeout manager, never sleeps. Every wait for an answer of
// the device has a limit (cDLAnswerTimeoutUs, or the preset's own answer
// time-out) that ends the download as a protocol violation.
#include <string>

#include "btclientserver/bttransportfeatures.h"
#include "download/bootframes.h"
#include "download/downloadvocabulary.h"
#include "download/hexrecord.h"
#include "win32support/timeoutmanager.h"

class BTTransport_t;
class BTCommandContainer_t;
class DevicePreset_t;

constexpr uint64 cDLAnswerTimeoutUs = 10000000;
constexpr uint64 cDLReadBackTimeoutUs = 1000000;

class DownloadStateMachine_t : public BTDownloadMachine_t, public Timeout_t {
 public:
  explicit DownloadStateMachine_t(BTTransport_t* owner);
  ~DownloadStateMachine_t() override;

  // ---- BTDownloadMachine_t
  bool IsBusy() const override { return m_state != eDLSTAT_idle && m_state != eDLSTAT_manual_standby; }
  uint32 State() const override { return m_state; }
  void DataReceived(const uint8* bytes, int32 count, int32& consumed) override;
  int32 BytesWanted() const override { return m_bytes_wanted; }
  void WriteCompleted(TransportWriteRequest_t* request, status_t status) override;
  void CommandCompleteReceived(const uint8* event, const TimeStamp_t& timestamp) override {}
  void Terminate(status_t status, const TimeStamp_t& timestamp) override;
  void ReportStatus(bool force) override;
  void HandleRequest(BTCommandContainer_t* request) override;

  // Takes the preset and images (any may be null but the preset) and runs the
  // first step; the objects are deleted when the machine cannot start.
  status_t Start(BTCommandContainer_t* command, DevicePreset_t* preset, FirmwareImage_t* minidriver,
                 FirmwareImage_t* firmware, FirmwareImage_t* config, int32 image_launch_address);
  // 'dnld': a preset from the named parameters, its images, then Start; the
  // request completes with the first step's status.
  void StartFromCommand(BTCommandContainer_t* command);
  void TimeoutExpired(uint64 now_us) override;

  // The remote download parameters into a preset (blank values first).
  static status_t ExtractRemoteDownloadParameters(const BTCommandContainer_t* request, DevicePreset_t& preset,
                                                  const char* transport, std::string& message,
                                                  BTTransport_t* log_to = nullptr);

  // ---- manual operations (a device in manual standby)
  void ManualDownloadMediaSelect(BTCommandContainer_t* command);
  void ManualDownloadRead(BTCommandContainer_t* command);
  void ManualDownloadWrite(BTCommandContainer_t* command);
  void ManualDownloadChipErase(BTCommandContainer_t* command);
  void ManualDownloadSectorErase(BTCommandContainer_t* command);
  void ManualDownloadReset(BTCommandContainer_t* command);

  // For tests and the windows.
  int32 Attempts() const { return m_attempts; }
  int32 UnacknowledgedWrites() const { return m_unacknowledged_writes; }
  status_t Status() const { return m_status; }

 private:
  enum Wait_t {
    eWait_none,
    eWait_step,
    eWait_pause,
    eWait_autobaud,
    eWait_answer,
    eWait_response,
    eWait_record_ack,
    // The timer of an answer or read-back wait that has been answered: it
    // stays armed so that the next frame's wait costs no timer calls, and
    // its expiry does nothing.
    eWait_held
  };

  bool Com() const;
  bool Usb() const;
  uint32 Mode() const;
  void Step(BTCommandContainer_t* command);
  // How a part of a step ends: the step goes on with the next state's part,
  // the part acted (its status is reported while the machine runs), or the
  // step is over (terminated, paused or already reported).
  enum StepEnd_t {
    eStep_go_on,
    eStep_acted,
    eStep_over
  };
  // The line before the phases: the USB bulk pipe, the serial autobaud
  // protocol and the DTR strobe with its delay.
  StepEnd_t PrepareLine();
  StepEnd_t SendAutobaud();
  // The serial line's download protocol after autobaud, then the minidriver.
  StepEnd_t SetProtocolAndSendMinidriver();
  StepEnd_t LaunchMinidriver();
  // The first record of the image's write or verify in the state.
  StepEnd_t StartImage(uint32 state, FirmwareImage_t* image, uint16 context, bool verify);
  // The erase before the firmware's or the configuration's records.
  StepEnd_t EraseForFirmware();
  StepEnd_t EraseForConfig();
  // After the last phase: standby, the end frame, or the end.
  StepEnd_t EndDownload(uint32 entered);
  status_t SetDownloadProtocol(bool autobaud);
  void Transmit(const DLFrame_t& frame, uint16 data_context, BTCommandContainer_t* command = nullptr);
  // The pauses of a step, in the order its path meets them.
  enum : uint8 {
    cPauseBeforePhases = 1,
    cPauseBeforeFirmwareErase = 2,
    cPauseBeforeConfigErase = 3,
    cPauseAfterReset = 4
  };
  // A pause before the rest of a step: true once it (or a pause further down
  // the same step) has been served; the step then runs again from its state.
  bool Pause(uint32 ms, uint8 point);
  void Arm(Wait_t wait, uint64 delay_us);
  // On a serial line a write completes before the boot code can have read
  // the frame's last byte: an answer read while a frame is still unwritten
  // answers an earlier one. Other transports may report a write's end after
  // its answer, so there every frame counts as written.
  bool FrameWritten() const { return !Com() || m_frames_unwritten == 0; }
  // An answer or read-back wait: the armed timer is kept when it expires no
  // later than the new deadline, which its expiry then arms anew.
  void ArmHeld(Wait_t wait, uint64 delay_us);
  // The answer or read-back wait is over; its timer is held for the next.
  void ReleaseWait();
  void ArmAnswerTimeout() { ArmHeld(eWait_answer, AnswerTimeoutUs()); }
  uint64 AnswerTimeoutUs() const;
  void FirmwareMediaSelect(BTCommandContainer_t* command);
  void ConfigMediaSelect(BTCommandContainer_t* command);
  void SendNextRecord(FirmwareImage_t* image, uint16 context);
  void SendRecord(HexRecord_t* record, uint16 context);
  void VerifyNextRecord(FirmwareImage_t* image, uint16 context);
  void VerifyRecord(HexRecord_t* record, uint16 context);
  void RecordAcknowledged();
  void MoveSentRecordsBack(FirmwareImage_t* image);
  // The receipt rules of one state; consumed as DataReceived. Bytes no rule
  // of the state expects violate the protocol.
  void Receive(const uint8* bytes, int32 count, int32& consumed, const TimeStamp_t& now);
  // The rules of the states that wait for an answer: true when the bytes are
  // the answer (taken, the machine moved on) or may still become it (more
  // bytes awaited), false when they are not.
  bool ReceiveRecordAnswer(const uint8* bytes, int32 count, int32& consumed, const TimeStamp_t& now);
  bool ReceiveLaunchAnswer(const uint8* bytes, int32 count, int32& consumed, const TimeStamp_t& now);
  // An auto erase's or a media select's one-byte answer.
  bool ReceiveSetupAnswer(const uint8* bytes, int32& consumed, const TimeStamp_t& now);
  bool ReceiveEraseAnswer(const uint8* bytes, int32 count, int32& consumed, const TimeStamp_t& now);
  // Logs and consumes an awaited answer of the length; its wait is over.
  void TakeAnswer(const uint8* bytes, int32 length, uint16 context, int32& consumed, const TimeStamp_t& now);
  void ReceiveAnnouncement(const uint8* bytes, int32 count, int32& consumed, const TimeStamp_t& now);
  void HandleReadResponse(const uint8* bytes, int32 count, int32& consumed, const TimeStamp_t& now);
  void HandleManualResponse(const uint8* bytes, int32 count, int32& consumed, const TimeStamp_t& now);
  void HandleManualReadResponse(const uint8* bytes, int32 count, int32& consumed, const TimeStamp_t& now);
  void LogReceived(const uint8* bytes, int32 count, uint16 context, const TimeStamp_t& now);
  void Violation(const uint8* bytes, int32 count, int32& consumed, const TimeStamp_t& now);
  void TerminateNow(status_t status);
  // Manual operations: standby check, then the frame; false when refused.
  bool EnterManualOperation(BTCommandContainer_t* command);
  status_t ReadManualNumber(BTCommandContainer_t* command, const char* name, uint32 limit, uint32& value);
  void LogStatusText(const char* text);
  void LogProgressText(const char* format, int32 percent);
  FirmwareImage_t* PhaseImage() const;
  void DeleteImages();

  BTTransport_t* m_owner;
  uint32 m_state = eDLSTAT_idle;
  status_t m_status = 0;
  DevicePreset_t* m_update_parameters = nullptr;
  FirmwareImage_t* m_minidriver = nullptr;
  FirmwareImage_t* m_firmware_update = nullptr;
  FirmwareImage_t* m_config_update = nullptr;
  uint32 m_bytes_done = 0;
  HexRecordList_t m_sent_records;
  int8 m_unacknowledged_writes = 0;
  // Frames handed to the transport whose write has not completed.
  int32 m_frames_unwritten = 0;
  // The phase the end frame followed.
  uint32 m_end_after_state = eDLSTAT_idle;
  int32 m_last_percent = -1;  // none posted yet: the first report always goes
  int32 m_attempts = 0;
  uint32 m_upper_address = 0xFFFFFFFF;
  uint32 m_launch_address = 0;
  uint32 m_image_launch_address = 0xFFFFFFFF;
  bool m_response_timeout = false;
  uint64 m_deadline_us = 0;  // the end of the answer or read-back wait under way
  int32 m_bytes_wanted = 0;  // the length of the read-back answer being received
  // The bytes of the phase last reported, done and to go (see ReportStatus).
  bool m_total_known = false;
  uint32 m_total_state = 0;
  const FirmwareImage_t* m_total_image = nullptr;
  uint64 m_total = 0;
  bool m_flush_received = true;
  uint8 m_pause_served = 0;  // the point whose pause is over, while its step runs
  uint8 m_pause_point = 0;   // the point of the pending pause
  Wait_t m_wait = eWait_none;
  status_t* m_start_status = nullptr;  // Start's result while its first step runs
  DownloadTextLog_t m_text_log;
};

// The engine the transports make their serial machines with; the program
// (and a test) installs it once at start.
void InstallDownloadEngine();

// Called on the server thread when a serial download completes, for a window
// that closes itself afterwards. The hook must post to its own thread, never
// wait for it.
void SetDownloadCompletedHook(void (*hook)(const char* transport));
void NotifyDownloadCompleted(const char* transport);
