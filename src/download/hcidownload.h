#pragma once
// The HCI download: a minidriver, firmware and a failsafe configuration
// written into a controller that already runs HCI, by vendor commands, one at
// a time, each after the previous one's Command Complete: the status query,
// the minidriver's commands (moved to the device's safe RAM region when it
// was linked elsewhere), a chip erase, the firmware as Write_RAM commands, the
// configuration's commands, a read-back of everything written, and Launch_RAM
// (or it stands by without rebooting). Every wait for an answer has a limit
// (cDLAnswerTimeoutUs) that ends the download as a protocol violation.
#include <string>

#include "btclientserver/bttransportfeatures.h"
#include "download/downloadvocabulary.h"
#include "download/hcdfile.h"
#include "download/hexrecord.h"
#include "prefs/hcidownloadparams.h"
#include "win32support/asynchmessagetrigger.h"
#include "win32support/timeoutmanager.h"

class BTTransport_t;

// What the HCI download window hands to the server thread ('rhdl').
class HCIDownloadOperation_t : public AsynchMessage_t {
 public:
  explicit HCIDownloadOperation_t(const HCIDownloadParams_t& params);
  ~HCIDownloadOperation_t();
  HCIDownloadOperation_t(const HCIDownloadOperation_t&) = delete;
  HCIDownloadOperation_t& operator=(const HCIDownloadOperation_t&) = delete;

  // Reads the download files the options select; message: the whole failure
  // text.
  status_t Load(std::string& message);

  HCIDownloadParams_t m_params;
  HCDFile_t* m_minidriver = nullptr;
  FirmwareImage_t* m_firmware = nullptr;
  HCDFile_t* m_failsafe_config = nullptr;
};

class HCIDownloadStateMachine_t : public BTDownloadMachine_t, public Timeout_t {
 public:
  explicit HCIDownloadStateMachine_t(BTTransport_t* owner);
  ~HCIDownloadStateMachine_t() override;

  bool IsBusy() const override { return m_state != eDLSTAT_idle && m_state != eDLSTAT_manual_standby; }
  uint32 State() const override { return m_state; }
  void DataReceived(const uint8*, int32 count, int32& consumed) override { consumed = 0; }
  void WriteCompleted(TransportWriteRequest_t*, status_t) override {}
  void CommandCompleteReceived(const uint8* event, const TimeStamp_t& timestamp) override;
  void Terminate(status_t status, const TimeStamp_t& timestamp) override;
  void ReportStatus(bool force) override;
  void HandleRequest(BTCommandContainer_t* request) override;
  void TimeoutExpired(uint64 now_us) override;

  // Takes the files (any may be null) and runs the first step.
  void Start(const HCIDownloadParams_t& params, HCDFile_t* minidriver, FirmwareImage_t* firmware,
             HCDFile_t* failsafe_config);

  status_t Status() const { return m_status; }

 private:
  bool WriteMode() const { return m_params.GetWriteVerifyMode() != eDLWV_verify; }
  bool VerifyMode() const { return m_params.GetWriteVerifyMode() != eDLWV_write; }
  void Step();
  void Send(uint16 opcode, const uint8* params, int32 count);
  void SendRaw(const uint8* command, int32 size);
  void ChipErase();
  void SendNextCommand(HCDFile_t* file);
  void SendNextFirmwareRecord();
  void VerifyNextFirmwareRecord();
  void VerifyNextConfigCommand();
  void LaunchRAM();
  // The command's answer was taken; the next one follows from the queue.
  void GoOnAfterAnswer();
  status_t CheckFiles();
  status_t RelocateMinidriver();
  void TerminateNow(status_t status);
  bool MediaIsRuntimeRAM(status_t& status) const;
  void DeleteFiles();

  BTTransport_t* m_owner;
  uint32 m_state = eDLSTAT_idle;
  status_t m_status = 0;
  int32 m_commands_sent = 0;
  int32 m_last_percent = 255;
  HCIDownloadParams_t m_params;
  HCDFile_t* m_minidriver = nullptr;
  FirmwareImage_t* m_firmware = nullptr;
  HCDFile_t* m_failsafe_config = nullptr;
  int32 m_firmware_index = 0;
  bool m_device_status_known = false;
  uint32 m_device_config_hash = 0;
  uint32 m_safe_ram_start = 0;
  uint32 m_safe_ram_length = 0;
  uint16 m_last_opcode = 0;
  bool m_answered = false;  // the last command's answer is in, the next not yet sent
  int32 m_last_command_index = -1;
  DownloadTextLog_t m_text_log;
};

// 'rhdl': starts an HCI download on the transport (HCI protocol). The
// operation's files are taken over; while another download runs they are
// deleted and nothing starts (false).
bool StartHCIDownload(BTTransport_t* transport, HCIDownloadOperation_t* operation);
