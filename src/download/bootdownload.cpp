// The serial boot download's step machine, its receipt of the boot code's
// answers and its end.
#include "download/bootdownload.h"

#include <cstring>

#include "btclientserver/bttransport.h"
#include "btclientserver/bttransportserial.h"
#include "btclientserver/bttransportusb.h"
#include "btprotocol/transportidentifier.h"
#include "prefs/devicepreset.h"
#include "win32support/assertsupport.h"
#include "win32support/usererrorsupport.h"

namespace {

bool IsDigit(uint8 c) { return c >= '0' && c <= '9'; }
bool IsUpper(uint8 c) { return c >= 'A' && c <= 'Z'; }

// Whether the bytes can begin a read-back answer: a serial one's mark, or a
// Command Complete of the read (bare or after the H4 indicator) as far as it
// has arrived.
bool MayBeReadBack(const uint8* bytes, int32 count) {
  // Reads the first byte unchecked, so count must be at least 1; DataReceived turns away empty
  // input.
  if (bytes[0] == '%' || bytes[0] == '<') return true;
  if (bytes[0] != 0x04 && bytes[0] != 0x0E) return false;
  const int32 skip = bytes[0] == 0x04 ? 1 : 0;
  if (skip == 1 && count >= 2 && bytes[1] != 0x0E) return false;
  const uint8 head[] = {0x01, 0x4D, 0xFC, 0x00};
  // Counts what has arrived after the event code and its length byte. Five bytes with the H4
  // indicator give 5 - 1 - 2 = 2, so two bytes of head are compared; with none there yet the
  // answer may still be a good one.
  const int32 have = count - skip - 2;
  return have <= 0 || std::memcmp(bytes + skip + 2, head, (size_t)(have < 4 ? have : 4)) == 0;
}

class SerialDownloadEngine_t : public BTDownloadEngine_t {
 public:
  BTDownloadMachine_t* CreateSerialMachine(BTTransport_t* transport) override {
    return new DownloadStateMachine_t(transport);
  }
};

}  // namespace

void InstallDownloadEngine() {
  // Static because SetDownloadEngine is given its address. A second call installs the same object
  // again.
  static SerialDownloadEngine_t engine;
  SetDownloadEngine(&engine);
}

DownloadStateMachine_t::DownloadStateMachine_t(BTTransport_t* owner) : m_owner(owner) {}

DownloadStateMachine_t::~DownloadStateMachine_t() {
  // Terminate sets an end state, or idle, before the owner is told to let go of the machine, so a
  // running phase must not be seen here.
  ASSERT_TEXT(m_state == eDLSTAT_idle || m_state >= eDLSTAT_completed,
              "m_state == eDLSTAT_idle || m_state >= eDLSTAT_completed");
  if (TimeoutActive()) Cancel();
  // Terminate itself reports nothing, so this is where the final state and the completion notice
  // go out. It must come before DeleteImages, because the percentage is worked out from the
  // phase's image.
  ReportStatus(true);
  DeleteImages();
  DeleteAllRecords(m_sent_records);
}

// Resets the pointers as well, since Start takes four null pointers as the sign that no download
// is loaded. Records already sent are held in m_sent_records and are not touched.
void DownloadStateMachine_t::DeleteImages() {
  delete m_update_parameters;
  delete m_minidriver;
  delete m_firmware_update;
  delete m_config_update;
  m_update_parameters = nullptr;
  m_minidriver = m_firmware_update = m_config_update = nullptr;
}

bool DownloadStateMachine_t::Com() const { return IsSerialIdentifier(m_owner->Identifier()); }
bool DownloadStateMachine_t::Usb() const { return IsUSBIdentifier(m_owner->Identifier()); }
// Gives 0 when no preset is loaded, so it may be called before the start and after manual standby.
uint32 DownloadStateMachine_t::Mode() const {
  return m_update_parameters != nullptr ? m_update_parameters->DLReadWriteMode() : 0;
}

// ---- start ------------------------------------------------------------------------

status_t DownloadStateMachine_t::Start(BTCommandContainer_t* command, DevicePreset_t* preset,
                                       FirmwareImage_t* minidriver, FirmwareImage_t* firmware, FirmwareImage_t* config,
                                       int32 image_launch_address) {
  // Start takes over the preset and the images whatever the result: a refusal deletes them, a
  // start keeps them in the members until DeleteImages. The caller must not use them afterwards.
  if (m_state == eDLSTAT_manual_standby) {
    m_state = eDLSTAT_idle;
    // Manual frames are never acknowledged by count; a new download starts
    // with none outstanding.
    m_unacknowledged_writes = 0;
  }
  // Refuses a second download while one is loaded. The running one is not disturbed, and only the
  // new arguments are deleted.
  if (!(m_state == eDLSTAT_idle && !(m_update_parameters || m_minidriver || m_firmware_update || m_config_update)) ||
      preset == nullptr) {
    ASSERT_TEXT(preset != nullptr,
                "m_state == eDLSTAT_idle && !( m_update_parameters || m_minidriver || "
                "m_firmware_update || m_config_update )");
    delete preset;
    delete minidriver;
    delete firmware;
    delete config;
    return eSTAT_download_running;
  }
  // A phase that takes the address of its first record needs one.
  if ((preset->DLMinidriver() && (minidriver == nullptr || minidriver->CountRecords() == 0)) ||
      (preset->DLFirmware() && (firmware == nullptr || firmware->CountRecords() == 0)) ||
      (preset->DLConfig() && (config == nullptr || config->CountRecords() == 0))) {
    delete preset;
    delete minidriver;
    delete firmware;
    delete config;
    return eSTAT_invalid_config_data_file;
  }
  // A media select the boot code has no frame for would leave the machine
  // waiting for an answer to nothing.
  if ((preset->DLFirmware() && !DLFirmwareMediaSelectable(preset->DLReadWriteMode(), preset->DLFirmwareTargeting())) ||
      (preset->DLConfig() && !DLConfigVerifyMediaSelectable(preset->DLReadWriteMode(), preset->DLConfigTargeting(),
                                                            preset->DLWriteVerifyMode()))) {
    delete preset;
    delete minidriver;
    delete firmware;
    delete config;
    return eSTAT_invalid_parameter;
  }
  // What the boot code sent before this download (the tail of an idle
  // announcement, the late answer to an aborted download's last frame)
  // answers nothing of it: the download starts from an empty buffer, and
  // those bytes go to the log as unexpected.
  if (m_owner->Protocol().Protocol() == eBTTP_download) {
    TimeStamp_t now;
    GetSystemTimeUs(&now);
    m_owner->FlushReceivedDownloadData(now);
  }
  m_update_parameters = preset;
  m_minidriver = minidriver;
  m_firmware_update = firmware;
  m_config_update = config;
  m_image_launch_address = (uint32)image_launch_address;
  m_status = 0;
  m_unacknowledged_writes = 0;
  // The first step may already end the machine (and delete it).
  status_t result = eSTAT_ok;
  // Terminate writes its status through this pointer, so a failure inside the first step still
  // reaches the caller when the machine no longer exists.
  m_start_status = &result;
  // A copy that stays usable after the machine is deleted. Asking the owner whether it still holds
  // this machine is how the other methods test for it too.
  BTTransport_t* owner = m_owner;
  Step(command);
  // The pointer leads to a local variable, so it must be dropped before returning; on a deleted
  // machine there is no member left to write.
  if (owner->DownloadStateMachine() == this) m_start_status = nullptr;
  return result;
}

// ---- step machine -----------------------------------------------------------------

void DownloadStateMachine_t::Arm(Wait_t wait, uint64 delay_us) {
  // The machine has one timer, so a new wait replaces the one before. That is also how an
  // announcement stops the autobaud repeats.
  if (TimeoutActive()) Cancel();
  m_wait = wait;
  m_deadline_us = GetSystemTimeUs() + delay_us;
  Schedule(m_owner->Owner()->TimeoutManager(), m_deadline_us);
}

// Every record arms the answer wait and every answer ends it: moving the
// timer each time would cost four timer calls a record, which at line rate
// is a good part of the gap between an acknowledgement and the next record.
void DownloadStateMachine_t::ArmHeld(Wait_t wait, uint64 delay_us) {
  const uint64 deadline = GetSystemTimeUs() + delay_us;
  // Both kinds expire alike, so a read-back's wait for its first byte may
  // hand its timer on to the wait for the rest.
  const bool held = m_wait == eWait_answer || m_wait == eWait_response || m_wait == eWait_held;
  // The running timer is kept only if it fires no later than the new deadline. Say it is due at 5
  // s and the deadline moves to 6 s: it fires at 5 s, TimeoutExpired sees it is early and
  // schedules the rest. A timer due after the deadline would report the time-out late, so it is
  // armed anew.
  if (TimeoutActive() && held && ExpirationTime() <= deadline) {
    m_wait = wait;
    m_deadline_us = deadline;
    return;
  }
  Arm(wait, delay_us);
}

// Marks an answered wait as held but leaves its timer running: ArmHeld can take it over, and if it
// fires first, TimeoutExpired ignores it. Pauses, steps and repeats are cancelled instead, as
// their expiry would act.
void DownloadStateMachine_t::ReleaseWait() {
  if (TimeoutActive() && (m_wait == eWait_answer || m_wait == eWait_response || m_wait == eWait_held))
    m_wait = eWait_held;
  else if (TimeoutActive())
    Cancel();
  if (!TimeoutActive()) m_wait = eWait_none;
}

uint64 DownloadStateMachine_t::AnswerTimeoutUs() const {
  const uint32 ms = m_update_parameters != nullptr ? m_update_parameters->DLAnswerTimeout_ms() : 0;
  // A preset value of 0 selects the default; 250 ms becomes 250000 us.
  return ms != 0 ? (uint64)ms * 1000 : cDLAnswerTimeoutUs;
}

// False means the step must return at once. When the time is over, TimeoutExpired records the
// point as served and runs Step again, which comes back to the same call and now gets true. Points
// are compared by size, so their values must rise along the path of the step.
bool DownloadStateMachine_t::Pause(uint32 ms, uint8 point) {
  // A step that has waited at a later point of its path passed this one
  // already; only a point further down waits anew.
  if (m_pause_served >= point) return true;
  Arm(eWait_pause, (uint64)ms * 1000);
  m_pause_point = point;
  return false;
}

// Adds one to the count of unwritten frames, which WriteCompleted takes off again. A frame sent
// past this method would upset that count.
void DownloadStateMachine_t::Transmit(const DLFrame_t& frame, uint16 data_context, BTCommandContainer_t* command) {
  // Counted first: a write may complete inside the call.
  m_frames_unwritten++;
  m_owner->WriteDownloadData(frame.data(), (int32)frame.size(), data_context, command);
}

status_t DownloadStateMachine_t::SetDownloadProtocol(bool autobaud) {
  ASSERT_TEXT(Com(), "strncmp( m_owner->Identifier(), \"com\", 3 ) == 0");
  BTTransportSerial_t* serial = dynamic_cast<BTTransportSerial_t*>(m_owner);
  const TranProtocol_t current = m_owner->Protocol();
  // Keeps the current baud rate. For autobaud, flow control and slip stay off; afterwards the
  // port's primary settings are put in.
  TranProtocol_t wanted(eBTTP_download, current.BaudRate(), false, false);
  if (autobaud) {
    ASSERT(m_update_parameters->DLAutobaud());
  } else if (serial != nullptr) {
    wanted.SetFlowControl(serial->PrimaryFlowControl());
    wanted.SetSlip(serial->PrimarySlip());
  }
  // Flow control and slip are compared beside ==, so a change in one of them alone still reaches
  // the port.
  if (wanted == current && wanted.FlowControl() == current.FlowControl() && wanted.Slip() == current.Slip())
    return eSTAT_ok;
  return m_owner->SetProtocolForDownload(wanted);
}

// Moves the download on to its next wanted phase. m_state names the work that has just finished;
// its case falls through the later ones until a part sends something, waits or ends the download.
// After the answer to a firmware media select, for example, the step looks at the erase and, if
// none is needed, starts the firmware records. A phase the preset does not ask for is passed over
// in the same way, so the order of the cases is the order of the download.
void DownloadStateMachine_t::Step(BTCommandContainer_t* command) {
  ASSERT(m_update_parameters);
  if (m_update_parameters == nullptr) return;
  if (TimeoutActive()) Cancel();
  m_wait = eWait_none;
  // No 16-bit upper address can equal this, so the first ARM ASCII record of a phase is preceded
  // by its extended address again.
  m_upper_address = 0xFFFFFFFF;
  // Another phase has another image and byte count, so ReportStatus must add up its total anew.
  m_total_known = false;
  DevicePreset_t& p = *m_update_parameters;
  const bool com = Com();
  const uint32 mode = Mode();
  const bool arm = IsARMReadWriteMode(mode);
  // The phase whose last frame an end frame sent by this step follows.
  const uint32 entered = m_state;
  // Once the pause before the phases is over, the step goes on from there:
  // walking down again from a setup state would set the port or strobe DTR
  // a second time.
  uint32 entry = m_state;
  // Relies on the setup states having smaller values than eDLSTAT_minidriver_download; a state
  // added to the setup must keep to that.
  if (m_pause_served >= cPauseBeforePhases && m_state < eDLSTAT_minidriver_download) entry = eDLSTAT_minidriver_launch;
  const uint8 target = p.DLConfigTargeting();
  // The two flags do not exclude each other: write only and verify only each clear one of them,
  // and another mode does both passes.
  const bool writing = p.DLWriteVerifyMode() != eDLWV_verify;
  const bool verifying = p.DLWriteVerifyMode() != eDLWV_write;

  // A step may end the machine (and so delete it) inside a send.
  BTTransport_t* owner = m_owner;
  // Asks the saved owner first, since after a send that ended the download not even m_status may
  // be read.
  auto acted = [&]() {
    if (owner->DownloadStateMachine() != this) return;
    ASSERT_TEXT(success(m_status), "success(m_status)");
    ReportStatus(true);
  };
  // A part that did not go on ends the step.
  auto ended = [&](StepEnd_t end) {
    // eStep_over returns without a report: the part has ended the machine, or waits in a pause or
    // delay and has already done the reporting it needs.
    if (end == eStep_go_on) return false;
    if (end == eStep_acted) acted();
    return true;
  };

  switch (entry) {
    case eDLSTAT_idle:
      if (ended(PrepareLine())) return;
      [[fallthrough]];
    case eDLSTAT_post_reset_delay:
      if (ended(SendAutobaud())) return;
      [[fallthrough]];
    case eDLSTAT_autobaud:
      // No answer is counted against the autobaud frame, and the count must be 0 or SendNextRecord
      // would hold back the first record.
      m_unacknowledged_writes = 0;
      // With repeated autobaud the announcement has already arrived when the step gets here,
      // because it is what ended the repeats. Waiting for it again would run into the time-out.
      if (com && !(p.DLAutobaud() && p.DLAutobaudRepeat()) && p.DLWaitForLaunchAnnounce()) {
        m_state = eDLSTAT_wait_launch_announcement;
        ArmAnswerTimeout();
        return acted();
      }
      [[fallthrough]];
    case eDLSTAT_wait_launch_announcement:
      if (com && p.DLAutobaud()) {
        // The next step runs from the server's queue, not inside this one.
        m_state = eDLSTAT_set_download_protocol;
        Arm(eWait_step, 0);
        return acted();
      }
      [[fallthrough]];
    case eDLSTAT_set_download_protocol:
      if (ended(SetProtocolAndSendMinidriver())) return;
      [[fallthrough]];
    case eDLSTAT_minidriver_download:
      if (ended(LaunchMinidriver())) return;
      [[fallthrough]];
    case eDLSTAT_minidriver_launch:
      // The boot code (or the minidriver it just launched) wants a moment
      // before the first phase's frame, however the step got here.
      if (m_pause_served < cPauseBeforePhases) m_owner->Owner()->NotifyPacketsAvailable();
      // Leaves the state unchanged while it waits, which is why entry has to be chosen by
      // m_pause_served on the way back.
      if (!Pause(100, cPauseBeforePhases)) return;
      // ARM modes have no media select; they fall through and name the medium in the erase frame.
      if (p.DLFirmware() && writing && !arm) {
        m_state = eDLSTAT_firmware_media_select;
        FirmwareMediaSelect(command);
        return acted();
      }
      [[fallthrough]];
    case eDLSTAT_firmware_media_select:
      if (ended(EraseForFirmware())) return;
      [[fallthrough]];
    case eDLSTAT_firmware_auto_erase:
    case eDLSTAT_firmware_erase:
      if (p.DLFirmware() && writing && m_firmware_update != nullptr &&
          ended(StartImage(eDLSTAT_firmware_download, m_firmware_update, cDLC_firmware, false)))
        return;
      [[fallthrough]];
    case eDLSTAT_firmware_download:
      // The state tells a firmware phase that has just finished from a fall-through past it. The
      // sent records go back into the image so that the verify pass can use them.
      if (m_state == eDLSTAT_firmware_download) MoveSentRecordsBack(m_firmware_update);
      if (p.DLConfig() && writing && target != eDLCT_ram_runtime && !arm) {
        m_state = eDLSTAT_config_media_select;
        ConfigMediaSelect(command);
        return acted();
      }
      [[fallthrough]];
    case eDLSTAT_config_media_select:
      if (ended(EraseForConfig())) return;
      [[fallthrough]];
    case eDLSTAT_config_erase:
    case eDLSTAT_config_auto_erase:
      if (p.DLConfig() && writing && m_config_update != nullptr &&
          ended(StartImage(eDLSTAT_config_download, m_config_update, cDLC_config, false)))
        return;
      [[fallthrough]];
    case eDLSTAT_config_download:
      if (m_state == eDLSTAT_config_download) MoveSentRecordsBack(m_config_update);
      // Verifying starts after both images are written. The firmware medium is selected again,
      // since the config phase may have selected another in between.
      if (p.DLFirmware() && verifying && !arm) {
        m_state = eDLSTAT_firmware_verify_media_select;
        FirmwareMediaSelect(command);
        return acted();
      }
      [[fallthrough]];
    case eDLSTAT_firmware_verify_media_select:
      if (p.DLFirmware() && verifying && m_firmware_update != nullptr &&
          ended(StartImage(eDLSTAT_firmware_verify, m_firmware_update, cDLC_firmware, true)))
        return;
      [[fallthrough]];
    case eDLSTAT_firmware_verify:
      if (p.DLConfig() && verifying && !arm) {
        m_state = eDLSTAT_config_verify_media_select;
        ConfigMediaSelect(command);
        return acted();
      }
      [[fallthrough]];
    case eDLSTAT_config_verify_media_select:
      if (p.DLConfig() && verifying && m_config_update != nullptr &&
          ended(StartImage(eDLSTAT_config_verify, m_config_update, cDLC_config, true)))
        return;
      [[fallthrough]];
    case eDLSTAT_config_verify:
      ended(EndDownload(entered));
      return;
    case eDLSTAT_reset:
      // Reached when the write of the "Z" frame is complete, as that frame is not answered.
      if (!Pause(50, cPauseAfterReset)) return;
      m_state = eDLSTAT_launch;
      [[fallthrough]];
    case eDLSTAT_launch: {
      // Must be set before TerminateNow, which accepts eSTAT_ok with a preset loaded only in this
      // state and would otherwise turn it into an abort.
      m_state = eDLSTAT_completed;
      const bool com_transport = com;
      TerminateNow(eSTAT_ok);
      // Uses the local copies, because TerminateNow may have deleted the machine.
      if (!com_transport) owner->ShutDownProtocol();
      return;
    }
    default:
      ASSERT_FAILED("invalid state");
      return;
  }
}

DownloadStateMachine_t::StepEnd_t DownloadStateMachine_t::PrepareLine() {
  DevicePreset_t& p = *m_update_parameters;
  if (Usb()) {
    // Process-wide: the USB transport reads it when it writes download
    // data (HCI-form records then go to the bulk pipe too).
    BTUSBIOHandler_t::SetDownloadUsesBulkPipe(p.DLUsbBulkPipe());
    return eStep_go_on;
  }
  if (!Com()) return eStep_go_on;
  // The port must be in the download protocol before the autobaud frame is sent on it.
  if (p.DLAutobaud()) {
    const status_t status = SetDownloadProtocol(true);
    if (!success(status)) {
      TerminateNow(status);
      return eStep_over;
    }
  }
  if (p.DLDTRReset()) {
    m_owner->LogInfo("Device reset with DTR strobe");
    BTTransportSerial_t* serial = dynamic_cast<BTTransportSerial_t*>(m_owner);
    // A transport with a serial name that is not a BTTransportSerial_t cannot strobe DTR and fails
    // here.
    const status_t status =
        serial != nullptr ? serial->ResetDeviceWithDTRStrobe(nullptr) : (status_t)eSTAT_invalid_parameter;
    if (!success(status)) {
      TerminateNow(status);
      return eStep_over;
    }
    if (p.DLPostResetDelay_ms() != 0) {
      // With this state the next step starts at SendAutobaud, so the device is not reset a second
      // time. The report is made here because eStep_over makes none.
      m_state = eDLSTAT_post_reset_delay;
      ReportStatus(true);
      Arm(eWait_step, (uint64)p.DLPostResetDelay_ms() * 1000);
      return eStep_over;
    }
  }
  return eStep_go_on;
}

DownloadStateMachine_t::StepEnd_t DownloadStateMachine_t::SendAutobaud() {
  DevicePreset_t& p = *m_update_parameters;
  if (!Com() || !p.DLAutobaud()) return eStep_go_on;
  m_state = eDLSTAT_autobaud;
  Transmit(DLAutobaudFrame(Mode()), cDLC_tx | cDLC_autobaud);
  // Stands for the write in progress: WriteCompleted takes it off, and a repeat is sent only once
  // it is 0.
  m_unacknowledged_writes = 1;
  m_attempts = 1;
  if (p.DLAutobaudRepeat()) {
    // A repeat needs a delay: with 0 the timer would fire again at once, over and over.
    if (p.DLAutobaudRepeatDelay_ms() == 0) {
      TerminateNow(eSTAT_invalid_parameter);
      return eStep_over;
    }
    Arm(eWait_autobaud, (uint64)p.DLAutobaudRepeatDelay_ms() * 1000);
    return eStep_acted;
  }
  if (!p.DLWaitForLaunchAnnounce()) {
    // With no announcement to wait for, the boot code gets 100 ms before the step goes on from the
    // autobaud state.
    Arm(eWait_step, 100000);
    return eStep_acted;
  }
  return eStep_go_on;
}

DownloadStateMachine_t::StepEnd_t DownloadStateMachine_t::SetProtocolAndSendMinidriver() {
  DevicePreset_t& p = *m_update_parameters;
  BTTransport_t* owner = m_owner;
  if (Com() && p.DLAutobaud()) {
    const status_t status = SetDownloadProtocol(false);
    // Bytes kept across the port's change are judged in this state; they
    // may have ended the machine.
    if (owner->DownloadStateMachine() != this) return eStep_over;
    if (!success(status)) {
      TerminateNow(status);
      return eStep_over;
    }
  }
  if (!p.DLMinidriver() || m_minidriver == nullptr) return eStep_go_on;
  // Read before StartImage, because sending takes the records out of the image and deletes them.
  m_launch_address = m_minidriver->CountRecords() > 0 ? m_minidriver->Record(0)->Addr() : 0;
  return StartImage(eDLSTAT_minidriver_download, m_minidriver, cDLC_minidriver, false);
}

DownloadStateMachine_t::StepEnd_t DownloadStateMachine_t::LaunchMinidriver() {
  if (!m_update_parameters->DLMinidriver()) return eStep_go_on;
  const bool com = Com();
  m_state = eDLSTAT_minidriver_launch;
  // HCI modes launch by address, and cDLC_h4 marks the frame on a serial port. The other modes
  // send the Intel HEX end-of-file record, which carries no launch address.
  if (IsHCIReadWriteMode(Mode()))
    Transmit(DLLaunchRAMFrame(m_launch_address, com), (uint16)(cDLC_tx | cDLC_minidriver_launch | (com ? cDLC_h4 : 0)));
  else
    Transmit(DLTextFrame(":00000001FF"), cDLC_tx | cDLC_minidriver_launch);
  ArmAnswerTimeout();
  return eStep_acted;
}

DownloadStateMachine_t::StepEnd_t DownloadStateMachine_t::StartImage(uint32 state, FirmwareImage_t* image,
                                                                     uint16 context, bool verify) {
  // Set before the first record goes out: the choice between keeping and deleting a record, the
  // progress report and the judging of the answer all depend on it.
  m_state = state;
  m_bytes_done = 0;
  if (verify) {
    ASSERT(m_unacknowledged_writes == 0);
    VerifyNextRecord(image, context);
  } else {
    SendNextRecord(image, context);
  }
  return eStep_acted;
}

// Sends the erase that precedes the firmware records, or returns eStep_go_on when none is due. The
// state it sets decides which answer is accepted: 'A' for the auto erase, 'E' or an HCI event for
// the chip erase.
DownloadStateMachine_t::StepEnd_t DownloadStateMachine_t::EraseForFirmware() {
  DevicePreset_t& p = *m_update_parameters;
  const uint8 erase = p.DLSectorEraseMode();
  // These erase modes have no frame of their own here, so the step goes straight on to the
  // records.
  if (!p.DLFirmware() || p.DLWriteVerifyMode() == eDLWV_verify || erase == eDLSE_written ||
      erase == eDLSE_written_plus_vs)
    return eStep_go_on;
  if (IsARMReadWriteMode(Mode())) {
    if (erase == eDLSE_chip) {
      // eStep_over leaves the step; once the 200 ms are over it runs again, passes this call and
      // sends the erase.
      if (!Pause(200, cPauseBeforeFirmwareErase)) return eStep_over;
      m_state = eDLSTAT_firmware_erase;
      Transmit(DLARMChipEraseFrame(
                   p.DLFirmwareTargeting() == eDLFT_eeprom ? cDLEraseSelectorEEPROM : cDLEraseSelectorFlash, Com()),
               cDLC_tx | cDLC_setup);
      ArmAnswerTimeout();
      return eStep_acted;
    }
    ASSERT_FAILED("Unhandled firmware sector erase mode");
  } else if (erase == eDLSE_chip) {
    m_state = eDLSTAT_firmware_erase;
    Transmit(DLTextFrame("E"), cDLC_tx | cDLC_setup);
    ArmAnswerTimeout();
    return eStep_acted;
  } else if (erase == eDLSE_auto_xor_a17) {
    m_state = eDLSTAT_firmware_auto_erase;
    Transmit(DLTextFrame("A"), cDLC_tx | cDLC_setup);
    ArmAnswerTimeout();
    return eStep_acted;
  }
  return eStep_go_on;
}

DownloadStateMachine_t::StepEnd_t DownloadStateMachine_t::EraseForConfig() {
  DevicePreset_t& p = *m_update_parameters;
  const uint8 erase = p.DLSectorEraseMode();
  const uint8 target = p.DLConfigTargeting();
  const bool writing = p.DLWriteVerifyMode() != eDLWV_verify;
  const bool arm = IsARMReadWriteMode(Mode());
  const bool eeprom = IsEEPROMConfigTarget(target);
  const bool flash = IsFlashConfigTarget(target);
  // EEPROM is erased for the config itself. Flash is erased here only when no firmware belongs to
  // the download, because a chip erase at this point would also wipe firmware just written there.
  if (p.DLConfig() && erase == eDLSE_chip && writing && (eeprom || (flash && !p.DLFirmware()))) {
    if (arm) {
      if (!Pause(200, cPauseBeforeConfigErase)) return eStep_over;
      m_state = eDLSTAT_config_erase;
      Transmit(DLARMChipEraseFrame(eeprom ? cDLEraseSelectorEEPROM : cDLEraseSelectorFlash, Com()),
               cDLC_tx | cDLC_setup);
    } else {
      m_state = eDLSTAT_config_erase;
      Transmit(DLTextFrame("E"), cDLC_tx | cDLC_setup);
    }
    ArmAnswerTimeout();
    return eStep_acted;
  }
  // The same rule as for the chip erase: if firmware is part of the download, EraseForFirmware has
  // already sent the "A".
  if (p.DLConfig() && erase == eDLSE_auto_xor_a17 && writing && flash && !p.DLFirmware()) {
    ASSERT_TEXT(!arm, "!m_update_parameters->DLARMMode()");
    m_state = eDLSTAT_config_auto_erase;
    Transmit(DLTextFrame("A"), cDLC_tx | cDLC_setup);
    ArmAnswerTimeout();
    return eStep_acted;
  }
  return eStep_go_on;
}

DownloadStateMachine_t::StepEnd_t DownloadStateMachine_t::EndDownload(uint32 entered) {
  DevicePreset_t& p = *m_update_parameters;
  const uint32 mode = Mode();
  const bool com = Com();
  if (p.DLManualStandby()) {
    m_state = eDLSTAT_manual_standby;
    // The machine lives on without a preset, so the reference p must not be used after this. Start
    // accepts a new download from this state.
    DeleteImages();
    return eStep_acted;
  }
  // A download of the minidriver alone ends here without an end frame. The state is set first so
  // that Terminate accepts eSTAT_ok.
  if (!p.DLFirmware() && !p.DLConfig()) {
    m_state = eDLSTAT_completed;
    TerminateNow(eSTAT_ok);
    return eStep_over;
  }
  // Kept for ReceiveLaunchAnswer: a wrong answer that arrives before the end frame is written is
  // charged to this phase.
  m_end_after_state = entered;
  if (IsRAMRuntimeReadWriteMode(mode)) {
    // Nothing is awaited after this frame; WriteCompleted sees its cDLC_end context in the reset
    // state and runs the next step.
    Transmit(DLTextFrame("Z"), cDLC_tx | cDLC_end);
    m_state = eDLSTAT_reset;
  } else if (IsHCIReadWriteMode(mode)) {
    // The start address given to Start is used only for a config aimed at RAM; the other downloads
    // launch with address 0.
    const uint32 address = p.DLConfig() && p.DLConfigTargeting() == eDLCT_ram_runtime ? m_image_launch_address : 0;
    Transmit(DLLaunchRAMFrame(address, com), (uint16)(cDLC_tx | cDLC_end | (com ? cDLC_h4 : 0)));
    m_state = eDLSTAT_launch;
    ArmAnswerTimeout();
  } else {
    Transmit(DLTextFrame(":00000001FF"), cDLC_tx | cDLC_end);
    m_state = eDLSTAT_launch;
    ArmAnswerTimeout();
  }
  return eStep_acted;
}

void DownloadStateMachine_t::MoveSentRecordsBack(FirmwareImage_t* image) {
  // The records moved back are already in m_bytes_done, so the total is added up anew at the next
  // report.
  m_total_known = false;
  // Taken from the front and added at the end, so the records keep the order in which they were
  // sent.
  while (m_sent_records.CountItems() > 0) {
    HexRecord_t* record = m_sent_records.RemoveItemAt(0);
    if (image != nullptr)
      image->AddRecord(record);
    else
      delete record;
  }
}

// ---- frames -----------------------------------------------------------------------

void DownloadStateMachine_t::FirmwareMediaSelect(BTCommandContainer_t* command) {
  ASSERT_TEXT(!m_update_parameters->DLARMMode(), "!m_update_parameters->DLARMMode()");
  // The same frame serves the write and the verify pass; ReceiveSetupAnswer builds it again to
  // know which byte to expect back.
  const DLFrame_t frame = DLFirmwareMediaSelectFrame(m_update_parameters->DLFirmwareTargeting());
  if (frame.empty()) {
    ASSERT_FAILED("Unhandled firmware targeting mode in FirmwareMediaSelect");
    // Refused at the start; should it happen, the wait still ends.
    ArmAnswerTimeout();
    return;
  }
  Transmit(frame, cDLC_tx | cDLC_setup);
  ArmAnswerTimeout();
}

void DownloadStateMachine_t::ConfigMediaSelect(BTCommandContainer_t* command) {
  const DLFrame_t frame = DLConfigMediaSelectFrame(m_update_parameters->DLConfigTargeting(),
                                                   m_update_parameters->DLConfigEEPROMAccessSpeed());
  if (frame.empty()) {
    ASSERT_FAILED("Unhandled config targeting mode in ConfigMediaSelect");
    ArmAnswerTimeout();
    return;
  }
  Transmit(frame, cDLC_tx | cDLC_setup);
  ArmAnswerTimeout();
}

void DownloadStateMachine_t::SendNextRecord(FirmwareImage_t* image, uint16 context) {
  // One frame is in flight at a time: as long as an answer is outstanding, the call sends nothing.
  if (m_unacknowledged_writes == 0 && image != nullptr && image->CountRecords() > 0) {
    uint32 mode = Mode();
    // A minidriver goes out in ARM ASCII form even when the images after it use the RAM runtime
    // mode. SendRecord makes the same change, and the two must agree.
    if (mode == eDLRW_arm_ram_runtime && context == cDLC_minidriver) mode = eDLRW_arm_ascii;
    const uint32 upper = image->Record(0)->Addr() >> 16;
    // A record at 0x00210400 has upper half 0x0021. If that differs from the last one sent, the
    // address frame goes alone; its acknowledgement calls this method again, the halves now match
    // and the record itself follows.
    if (mode == eDLRW_arm_ascii && upper != m_upper_address) {
      Transmit(DLExtendedLinearAddressFrame((uint16)upper), cDLC_tx | cDLC_setup);
      m_upper_address = upper;
      m_unacknowledged_writes++;
      ArmAnswerTimeout();
    } else {
      SendRecord(image->TakeFirstRecord(), context);
    }
  }
  // After a send the count is no longer 0, so the phase ends here only when the image is empty and
  // the last record has been answered.
  if ((image == nullptr || image->CountRecords() == 0) && m_unacknowledged_writes == 0) Step(nullptr);
}

void DownloadStateMachine_t::SendRecord(HexRecord_t* record, uint16 context) {
  uint32 mode = Mode();
  if (mode == eDLRW_arm_ram_runtime && context == cDLC_minidriver) mode = eDLRW_arm_ascii;
  // Outside the ARM modes a minidriver goes out as 8051 ASCII whatever the preset's mode is.
  if (context == cDLC_minidriver && !IsARMReadWriteMode(mode)) mode = eDLRW_8051_ascii;
  const DLFrame_t frame = DLRecordFrame(mode, *record, Com());
  ASSERT_TEXT(m_unacknowledged_writes == 0, "m_unacknowledged_writes == 0");
  // Counted before Transmit, because the write may complete inside the call and WriteCompleted
  // reads this count.
  m_unacknowledged_writes++;
  Transmit(frame, (uint16)(cDLC_tx | context | (IsHCIReadWriteMode(mode) && Com() ? cDLC_h4 : 0)));
  ArmAnswerTimeout();
  m_bytes_done += record->Length();
  // Takes the record over from the image. A minidriver is not read back, nor is anything in a
  // write-only download, so these records are deleted; the others are kept for the verify pass.
  if (m_state == eDLSTAT_minidriver_download || m_update_parameters->DLWriteVerifyMode() == eDLWV_write)
    delete record;
  else
    m_sent_records.AddItem(record);
  ReportStatus(false);
}

void DownloadStateMachine_t::VerifyNextRecord(FirmwareImage_t* image, uint16 context) {
  // Asks with an empty record whether this mode has a read request at all. If not, the image is
  // used up here and the code below steps on to the next phase.
  if (image != nullptr && DLReadRequestFrame(Mode(), HexRecord_t(0u, 0, nullptr), false).empty()) {
    // No read-back exists in this mode: the verify pass is skipped.
    while (image->CountRecords() > 0) {
      HexRecord_t* record = image->TakeFirstRecord();
      m_bytes_done += record->Length();
      delete record;
    }
  }
  if (m_unacknowledged_writes == 0 && image != nullptr && image->CountRecords() > 0) {
    VerifyRecord(image->TakeFirstRecord(), context);
    return;
  }
  if ((image == nullptr || image->CountRecords() == 0) && m_unacknowledged_writes == 0) Step(nullptr);
}

void DownloadStateMachine_t::VerifyRecord(HexRecord_t* record, uint16 context) {
  const uint32 mode = Mode();
  const DLFrame_t frame = DLReadRequestFrame(mode, *record, Com());
  ASSERT_TEXT(m_unacknowledged_writes == 0, "m_unacknowledged_writes == 0");
  m_unacknowledged_writes++;
  // HandleReadResponse compares the answer with the first record of this list. The list must be
  // empty when a verify phase begins, which MoveSentRecordsBack sees to after each write phase.
  m_sent_records.AddItem(record);
  Transmit(frame, (uint16)(cDLC_tx | context | (IsHCIReadWriteMode(mode) && Com() ? cDLC_h4 : 0)));
  // The boot code may take its time to start the answer (a slow medium):
  // the answer time-out governs that wait; the read-back window starts with
  // the answer's first bytes (HandleReadResponse).
  ArmAnswerTimeout();
}

// Called for an answer from the boot code and, on USB, when the short timer after a completed
// write expires. An address frame is counted like a record, so its acknowledgement also comes here
// and lets the waiting record go.
void DownloadStateMachine_t::RecordAcknowledged() {
  ASSERT(m_unacknowledged_writes > 0);
  if (m_unacknowledged_writes > 0) m_unacknowledged_writes--;
  switch (m_state) {
    case eDLSTAT_minidriver_download:
      SendNextRecord(m_minidriver, cDLC_minidriver);
      break;
    case eDLSTAT_firmware_download:
      SendNextRecord(m_firmware_update, cDLC_firmware);
      break;
    case eDLSTAT_config_download:
      SendNextRecord(m_config_update, cDLC_config);
      break;
    default:
      ASSERT_FAILED("Unhandled state in DownloadStateMachine_t::RecordAcknowledged");
      break;
  }
}

// ---- receipt ----------------------------------------------------------------------

void DownloadStateMachine_t::LogReceived(const uint8* bytes, int32 count, uint16 context, const TimeStamp_t& now) {
  m_owner->Owner()->LogPacket(m_owner->Identifier(), bytes, count, context, nullptr, now);
}

void DownloadStateMachine_t::Violation(const uint8* bytes, int32 count, int32& consumed, const TimeStamp_t& now) {
  LogReceived(bytes, count, cDLC_violation, now);
  // Takes the whole input, so that none of it is offered again. Set before TerminateNow, which may
  // delete the machine.
  consumed = count;
  TerminateNow(eSTAT_download_protocol_violation);
}

void DownloadStateMachine_t::DataReceived(const uint8* bytes, int32 count, int32& consumed) {
  // Left at 0, it tells the caller that the answer is not complete and the same bytes are to be
  // offered again with more behind them.
  consumed = 0;
  m_bytes_wanted = 0;
  if (count <= 0) return;
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  BTTransport_t* owner = m_owner;
  // Keeps Terminate from flushing the receive buffer while its bytes are being judged here.
  m_flush_received = false;
  Receive(bytes, count, consumed, now);
  // The machine may have ended (and been deleted) meanwhile.
  if (owner->DownloadStateMachine() == this) m_flush_received = true;
}

void DownloadStateMachine_t::TakeAnswer(const uint8* bytes, int32 length, uint16 context, int32& consumed,
                                        const TimeStamp_t& now) {
  // Ends the answer wait before the next step arms its own. A caller must be done with this method
  // before it steps on, since the step may delete the machine.
  if (m_wait == eWait_answer && TimeoutActive()) ReleaseWait();
  LogReceived(bytes, length, context, now);
  consumed = length;
}

void DownloadStateMachine_t::Receive(const uint8* bytes, int32 count, int32& consumed, const TimeStamp_t& now) {
  // The rules return true both when they took an answer and when they need more bytes; false means
  // the bytes fit nothing that was asked for, and the download ends.
  bool expected = false;
  switch (m_state) {
    case eDLSTAT_idle:
    case eDLSTAT_post_reset_delay:
    case eDLSTAT_autobaud:
    case eDLSTAT_wait_launch_announcement:
      if (Com()) {
        ReceiveAnnouncement(bytes, count, consumed, now);
        expected = true;
      }
      break;
    case eDLSTAT_minidriver_download:
    case eDLSTAT_firmware_download:
    case eDLSTAT_config_download:
      expected = ReceiveRecordAnswer(bytes, count, consumed, now);
      break;
    case eDLSTAT_minidriver_launch:
    case eDLSTAT_launch:
      expected = ReceiveLaunchAnswer(bytes, count, consumed, now);
      break;
    case eDLSTAT_firmware_auto_erase:
    case eDLSTAT_config_auto_erase:
    case eDLSTAT_firmware_media_select:
    case eDLSTAT_firmware_verify_media_select:
    case eDLSTAT_config_media_select:
    case eDLSTAT_config_verify_media_select:
      expected = ReceiveSetupAnswer(bytes, consumed, now);
      break;
    case eDLSTAT_firmware_erase:
    case eDLSTAT_config_erase:
      expected = ReceiveEraseAnswer(bytes, count, consumed, now);
      break;
    case eDLSTAT_firmware_verify:
    case eDLSTAT_config_verify:
      if (MayBeReadBack(bytes, count)) {
        HandleReadResponse(bytes, count, consumed, now);
        expected = true;
      }
      break;
    case eDLSTAT_manual_standby:
    case eDLSTAT_manual_reset:
      HandleManualResponse(bytes, count, consumed, now);
      expected = true;
      break;
    // Nothing has been asked in this state, so whatever arrives is a violation.
    case eDLSTAT_set_download_protocol:
      break;
    default:
      ASSERT_FAILED("Unhandled download state for data receipt");
      break;
  }
  // A rule that took the bytes may have ended the machine: nothing of it is
  // read after the switch.
  if (!expected) Violation(bytes, count, consumed, now);
}

bool DownloadStateMachine_t::ReceiveRecordAnswer(const uint8* bytes, int32 count, int32& consumed,
                                                 const TimeStamp_t& now) {
  const uint32 state = m_state;
  const uint16 context = state == eDLSTAT_minidriver_download ? cDLC_minidriver
                         : state == eDLSTAT_firmware_download ? cDLC_firmware
                                                              : cDLC_config;
  // Stays 0 for an answer that is not recognized. "." is one byte, "@01" three, and a Command
  // Complete six, or seven with the H4 indicator.
  int32 length = 0;
  if (bytes[0] == '.') {
    length = 1;
  } else if (state == eDLSTAT_config_download && bytes[0] == '@') {
    // Waits for all three bytes before judging: "@0" may still become "@01".
    if (count < 3) return true;
    if (bytes[1] == '0' && bytes[2] == '1') length = 3;
  } else if (bytes[0] == 0x04 || bytes[0] == 0x0E) {
    const bool h4 = bytes[0] == 0x04;
    // Event code, length, packet count, two opcode bytes and status make six; the H4 indicator
    // adds one.
    if (count < (h4 ? 7 : 6)) return true;
    if (DLIsCommandCompleteAnswer(bytes, count, cDLOp_write_ram, h4)) length = h4 ? 7 : 6;
  }
  // One frame is in flight at a time: an acknowledgement with none
  // outstanding (a boot code that answered a record twice) would let two
  // go, and the end leave before the last record was answered.
  if (length == 0 || m_unacknowledged_writes <= 0 || !FrameWritten()) return false;
  // The answer is logged and consumed first, because RecordAcknowledged may send the next record,
  // start another phase or end the download.
  TakeAnswer(bytes, length, context, consumed, now);
  RecordAcknowledged();
  return true;
}

bool DownloadStateMachine_t::ReceiveLaunchAnswer(const uint8* bytes, int32 count, int32& consumed,
                                                 const TimeStamp_t& now) {
  const uint32 state = m_state;
  const uint16 context = state == eDLSTAT_launch ? cDLC_end : cDLC_minidriver_launch;
  bool good = false;
  int32 length = 1;
  if (bytes[0] == '.') {
    good = true;
  } else if (bytes[0] == 0x04 || bytes[0] == 0x0E) {
    const bool h4 = bytes[0] == 0x04;
    length = h4 ? 7 : 6;
    // Too short to judge, so it waits for the rest with nothing consumed.
    if (count < length) return true;
    good = DLIsCommandCompleteAnswer(bytes, count, cDLOp_launch_ram, h4);
  }
  if (!good || !FrameWritten()) {
    // Before the end frame has gone out, what arrives answers the phase
    // before it (its last record a second time, say): the download
    // fails there, it is not yet complete.
    if (state == eDLSTAT_launch && !FrameWritten()) m_state = m_end_after_state;
    // The caller now reports a violation. With the state set back, Terminate gives the error of
    // that phase; in the launch state it would count the download as completed.
    return false;
  }
  TakeAnswer(bytes, length, context, consumed, now);
  if (state == eDLSTAT_minidriver_launch) {
    // The minidriver wants a moment before it listens; the step adds
    // the pause before the phases.
    m_owner->Owner()->NotifyPacketsAvailable();
    // Makes Step serve the pause before the phases again. With this delay at least 200 ms pass
    // between the answer and the first frame of the next phase.
    m_pause_served = 0;
    Arm(eWait_step, 100000);
    return true;
  }
  Step(nullptr);
  return true;
}

bool DownloadStateMachine_t::ReceiveSetupAnswer(const uint8* bytes, int32& consumed, const TimeStamp_t& now) {
  bool answered = false;
  switch (m_state) {
    case eDLSTAT_firmware_auto_erase:
    case eDLSTAT_config_auto_erase:
      answered = bytes[0] == 'A';
      break;
    case eDLSTAT_firmware_media_select:
    case eDLSTAT_firmware_verify_media_select: {
      const DLFrame_t expected = DLFirmwareMediaSelectFrame(m_update_parameters->DLFirmwareTargeting());
      // The answer is the first byte of the select frame sent back, so the frame is rebuilt from
      // the same preset values. An empty frame matches nothing.
      answered = !expected.empty() && bytes[0] == expected[0];
      break;
    }
    case eDLSTAT_config_media_select:
    case eDLSTAT_config_verify_media_select: {
      const DLFrame_t expected = DLConfigMediaSelectFrame(m_update_parameters->DLConfigTargeting(),
                                                          m_update_parameters->DLConfigEEPROMAccessSpeed());
      answered = !expected.empty() && bytes[0] == expected[0];
      break;
    }
    default:
      break;
  }
  if (!answered) return false;
  // One byte is the whole answer; what follows it stays in the buffer for the next state.
  TakeAnswer(bytes, 1, cDLC_setup, consumed, now);
  Step(nullptr);
  return true;
}

bool DownloadStateMachine_t::ReceiveEraseAnswer(const uint8* bytes, int32 count, int32& consumed,
                                                const TimeStamp_t& now) {
  if (bytes[0] == 'E') {
    TakeAnswer(bytes, 1, cDLC_setup, consumed, now);
    Step(nullptr);
    return true;
  }
  // A sign of progress, not the end: the state stays and the answer time starts over, so an erase
  // may last longer than one time-out.
  if (bytes[0] == 'e') {
    LogReceived(bytes, 1, cDLC_setup, now);
    consumed = 1;
    ArmAnswerTimeout();  // the erase goes on
    return true;
  }
  if (bytes[0] != 0x04 && bytes[0] != 0x0E && bytes[0] != 0xFF) return false;
  const int32 skip = bytes[0] == 0x04 ? 1 : 0;
  // An H4 indicator alone does not yet tell which event follows.
  if (count < skip + 1) return true;
  if (bytes[skip] == 0xFF) {
    if (count < skip + 3) return true;
    // The same sign of progress as an event: FF 01 CE takes three bytes, or four with the H4
    // indicator.
    if (bytes[skip + 1] == 0x01 && bytes[skip + 2] == 0xCE) {
      LogReceived(bytes, skip + 3, cDLC_setup, now);
      consumed = skip + 3;
      ArmAnswerTimeout();  // the erase goes on
      return true;
    }
  } else if (bytes[skip] == 0x0E) {
    if (count < skip + 6) return true;
    // Only the Command Complete of the chip erase ends the wait; another event falls through to
    // the violation.
    if (DLIsCommandCompleteAnswer(bytes, count, cDLOp_chip_erase, skip == 1)) {
      TakeAnswer(bytes, skip + 6, cDLC_setup, consumed, now);
      Step(nullptr);
      return true;
    }
  }
  return false;
}

void DownloadStateMachine_t::ReceiveAnnouncement(const uint8* bytes, int32 count, int32& consumed,
                                                 const TimeStamp_t& now) {
  int32 length = 0;
  // Takes two forms of announcement: a capital letter with three digits, as in "A123", or two
  // digits. Bytes that fit neither are logged as a violation and dropped, but do not end the
  // download, as line noise is possible while a device resets.
  if (IsUpper(bytes[0])) {
    // Checks the digits that have arrived, so a wrong byte is thrown out at once instead of
    // waiting for four.
    for (int32 i = 1; i < count && i < 4; ++i) {
      if (!IsDigit(bytes[i])) {
        LogReceived(bytes, i + 1, cDLC_violation, now);
        consumed = i + 1;
        return;
      }
    }
    if (count < 4) return;
    length = 4;
  } else if (IsDigit(bytes[0])) {
    if (count < 2) return;
    if (!IsDigit(bytes[1])) {
      LogReceived(bytes, 2, cDLC_violation, now);
      consumed = 2;
      return;
    }
    length = 2;
  } else {
    LogReceived(bytes, 1, cDLC_violation, now);
    consumed = 1;
    return;
  }
  LogReceived(bytes, length, cDLC_announcement, now);
  consumed = length;
  m_owner->Owner()->NotifyPacketsAvailable();
  // Without a download loaded, the announcement is logged and nothing is armed.
  if (m_state != eDLSTAT_idle || m_update_parameters != nullptr) {
    // The boot code wants a moment before it listens.
    m_pause_served = 0;
    // Replaces a running autobaud repeat or answer wait, so the announcement ends both.
    Arm(eWait_step, 100000);
  }
}

void DownloadStateMachine_t::HandleReadResponse(const uint8* bytes, int32 count, int32& consumed,
                                                const TimeStamp_t& now) {
  const uint16 context = m_state == eDLSTAT_firmware_verify ? cDLC_firmware : cDLC_config;
  // No read is outstanding, so there is nothing this answer could belong to.
  if (m_sent_records.CountItems() == 0) return Violation(bytes, count, consumed, now);
  HexRecord_t* record = m_sent_records.ItemAt(0);
  const DLReadBack_t judged = DLJudgeReadBack(bytes, count, *record);
  if (judged.result == DLReadBack_t::eWait) {
    m_bytes_wanted = judged.length;
    // An answer may come a byte a read: the time-out moves with the bytes
    // (the held timer makes that free of timer calls).
    m_response_timeout = true;
    ArmHeld(eWait_response, cDLReadBackTimeoutUs);
    return;
  }
  // The status comes from the comparison and tells what was wrong with the read-back. All the
  // bytes are consumed, and nothing of the machine may be used after TerminateNow.
  if (judged.result == DLReadBack_t::eError) {
    LogReceived(bytes, count, context, now);
    consumed = count;
    return TerminateNow(judged.status);
  }
  ReleaseWait();
  // The record's length is needed here, so it is counted before the record is deleted.
  m_bytes_done += record->Length();
  // Removing the record from the list does not free it, hence the delete that follows.
  m_sent_records.RemoveItemAt(0);
  delete record;
  LogReceived(bytes, judged.length, context, now);
  consumed = judged.length;
  if (m_unacknowledged_writes > 0) m_unacknowledged_writes--;
  BTTransport_t* owner = m_owner;
  VerifyNextRecord(context == cDLC_firmware ? m_firmware_update : m_config_update, context);
  // The call above may have ended the download or moved on to another phase, so both the owner and
  // the state are asked before reporting.
  if (owner->DownloadStateMachine() == this && m_state < eDLSTAT_completed) ReportStatus(false);
}

// ---- write completion and timeout -------------------------------------------------

void DownloadStateMachine_t::WriteCompleted(TransportWriteRequest_t* request, status_t status) {
  const uint16 context = request->DataContext();
  ASSERT((context & 0x0FFF) != 0x0011);
  if (m_frames_unwritten > 0) m_frames_unwritten--;
  // A failed write ends the download at once; no answer to the frame is waited for.
  if (!success(status)) return TerminateNow(status);
  // Strips the flags in the top four bits, such as cDLC_tx, and leaves the kind of frame.
  const uint16 kind = (uint16)(context & 0x0FFF);
  if (m_state == eDLSTAT_autobaud && kind == cDLC_autobaud) {
    // Lets TimeoutExpired send the next repeat. The answer is still to come, so the state does not
    // change.
    if (m_unacknowledged_writes > 0) m_unacknowledged_writes--;
    return;
  }
  if (m_owner->IsUSBTransport() && (m_state == eDLSTAT_minidriver_download || m_state == eDLSTAT_minidriver_launch) &&
      !IsHCIReadWriteMode(Mode())) {
    // A USB boot code does not answer: the completed write stands for it.
    if (m_unacknowledged_writes == 0) {
      // Records and address frames are counted when sent but the launch frame is not, so a count
      // of 0 here means the launch has been written.
      ASSERT(kind == cDLC_minidriver_launch);
      m_pause_served = 0;
      Step(nullptr);
    } else {
      ASSERT(kind == cDLC_minidriver || kind == cDLC_setup);
      // Gives the device 3 ms for the record before RecordAcknowledged sends the next one.
      Arm(eWait_record_ack, 3000);
    }
    return;
  }
  if (m_state == eDLSTAT_reset && kind == cDLC_end) Step(nullptr);
}

void DownloadStateMachine_t::TimeoutExpired(uint64 now_us) {
  const Wait_t wait = m_wait;
  // Cleared before anything is handled, so that a wait armed below is not wiped out afterwards.
  m_wait = eWait_none;
  if (wait == eWait_held) return;  // the wait was answered
  if ((wait == eWait_answer || wait == eWait_response) && now_us < m_deadline_us) {
    // The wait was moved on while its timer stayed where it was.
    m_wait = wait;
    Schedule(m_owner->Owner()->TimeoutManager(), m_deadline_us);
    return;
  }
  if (m_state == eDLSTAT_autobaud && wait == eWait_autobaud && m_update_parameters != nullptr &&
      m_update_parameters->DLAutobaudRepeat()) {
    // If the last autobaud frame is still being written, none is added and only the timer starts
    // again, so frames do not pile up.
    if (m_unacknowledged_writes == 0) {
      Transmit(DLAutobaudFrame(Mode()), cDLC_tx | cDLC_autobaud);
      m_unacknowledged_writes++;
      m_attempts++;
      ReportStatus(true);
    }
    Arm(eWait_autobaud, (uint64)m_update_parameters->DLAutobaudRepeatDelay_ms() * 1000);
    return;
  }
  switch (wait) {
    case eWait_pause: {
      BTTransport_t* owner = m_owner;
      // Must be set before Step, which otherwise would stop at the same pause again.
      m_pause_served = m_pause_point;
      Step(nullptr);
      // A pause not taken by the step is not carried to the next one.
      if (owner->DownloadStateMachine() == this) m_pause_served = 0;
      return;
    }
    case eWait_step:
      Step(nullptr);
      return;
    // Armed by WriteCompleted for USB: the end of the delay takes the place of an acknowledgement.
    case eWait_record_ack:
      RecordAcknowledged();
      return;
    case eWait_response:
    case eWait_answer: {
      TimeStamp_t now;
      GetSystemTimeUs(&now);
      // Bytes that did arrive are handed on before the download ends, so the log shows what came
      // instead of the answer.
      if (m_flush_received) m_owner->FlushReceivedDownloadData(now);
      Terminate(eSTAT_download_protocol_violation, now);
    }
      return;
    default:
      ASSERT_FAILED("DownloadStateMachine_t::TimeoutExpired, unhandled state");
      return;
  }
}

// ---- end --------------------------------------------------------------------------

void DownloadStateMachine_t::TerminateNow(status_t status) {
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  Terminate(status, now);
}

// The one way to end a download. It turns the phase reached into an end state and then tells the
// owner, which may delete the machine, so callers must touch no member afterwards.
void DownloadStateMachine_t::Terminate(status_t status, const TimeStamp_t& timestamp) {
  ASSERT_TEXT(success(m_status), "success(m_status)");
  m_status = status;
  // Start is still running when this is set, and returns this value to its caller.
  if (m_start_status != nullptr) *m_start_status = status;
  if (TimeoutActive()) Cancel();
  m_wait = eWait_none;
  if (m_flush_received && m_owner->Protocol().Protocol() == eBTTP_download)
    m_owner->FlushReceivedDownloadData(timestamp);
  // Success is accepted only from a completed download or from a machine at rest with no preset.
  // Anywhere else it would hide a download broken off halfway, so it becomes an abort.
  if (success(m_status) &&
      !(m_state == eDLSTAT_completed ||
        ((m_state == eDLSTAT_idle || m_state == eDLSTAT_manual_standby) && !m_update_parameters))) {
    ASSERT_FAILED("Failed but DownloadStateMachine_t::Terminate was called with eSTAT_ok");
    m_status = eSTAT_aborted_transport_shutdown;
  }
  uint32 next = eDLSTAT_error_device_setup;
  // A cancel keeps its own end state whatever phase it interrupts; other failures are sorted by
  // the phase below.
  if (m_status == eSTAT_cancelled) {
    next = eDLSTAT_cancelled;
  } else {
    switch (m_state) {
      case eDLSTAT_idle:
      case eDLSTAT_post_reset_delay:
      case eDLSTAT_autobaud:
      case eDLSTAT_wait_launch_announcement:
      case eDLSTAT_set_download_protocol:
        next = eDLSTAT_error_device_setup;
        break;
      case eDLSTAT_minidriver_download:
      case eDLSTAT_minidriver_launch:
        next = eDLSTAT_error_minidriver;
        break;
      case eDLSTAT_manual_standby:
      case eDLSTAT_manual_reset:
        // A machine in manual use has no download to fail, so it returns to idle and can be
        // started again.
        next = eDLSTAT_idle;
        break;
      case eDLSTAT_firmware_auto_erase:
      case eDLSTAT_firmware_media_select:
      case eDLSTAT_firmware_erase:
      case eDLSTAT_config_media_select:
      case eDLSTAT_config_erase:
      case eDLSTAT_config_auto_erase:
      case eDLSTAT_firmware_verify_media_select:
      case eDLSTAT_config_verify_media_select:
        next = eDLSTAT_error_media_select;
        break;
      case eDLSTAT_firmware_download:
      case eDLSTAT_config_download:
      case eDLSTAT_firmware_verify:
      case eDLSTAT_config_verify:
        next = DLDataPhaseErrorState(m_state);
        break;
      case eDLSTAT_launch:
      case eDLSTAT_reset:
        // Once the launch, end record or reset has gone out, the download
        // counts as completed whatever follows.
        next = eDLSTAT_completed;
        // A time-out while waiting for the answer to the end frame therefore ends as a success,
        // and Start reports it as one too.
        m_status = eSTAT_ok;
        if (m_start_status != nullptr) *m_start_status = eSTAT_ok;
        break;
      case eDLSTAT_completed:
        next = eDLSTAT_completed;
        break;
      default:
        ASSERT_FAILED("Unhandled download state for error condition");
        next = eDLSTAT_error_device_setup;
        break;
    }
  }
  // Set before DownloadFinished, because the destructor checks this state and reports it.
  m_state = next;
  if (m_update_parameters != nullptr && !success(m_status)) {
    std::string text;
    GetStatusText("Download failed: ", m_status, text);
    m_owner->LogInfo(text.c_str());
  }
  // Last on purpose: the machine may no longer exist when this returns.
  m_owner->DownloadFinished();
}

// ---- status -----------------------------------------------------------------------

FirmwareImage_t* DownloadStateMachine_t::PhaseImage() const {
  // The error states are listed with their phases, so the final report of a failed download can
  // still show how far it got. Null means a state without records, which is reported without a
  // percentage.
  switch (m_state) {
    case eDLSTAT_minidriver_download:
    case eDLSTAT_minidriver_launch:
    case eDLSTAT_error_minidriver:
      return m_minidriver;
    case eDLSTAT_firmware_download:
    case eDLSTAT_error_firmware_download:
    case eDLSTAT_firmware_verify:
    case eDLSTAT_error_firmware_verify:
      return m_firmware_update;
    case eDLSTAT_config_download:
    case eDLSTAT_error_config_download:
    case eDLSTAT_config_verify:
    case eDLSTAT_error_config_verify:
      return m_config_update;
    default:
      return nullptr;
  }
}

void DownloadStateMachine_t::ReportStatus(bool force) {
  // States this machine has no report for, and values beyond the last one, are turned away before
  // they are used to look up a text.
  if (m_state == eDLSTAT_unused_1 || m_state == eDLSTAT_query_status || m_state == eDLSTAT_chip_erase ||
      m_state == eDLSTAT_unused_33 || m_state >= cDLStateCount) {
    ASSERT_FAILED("Unhandled state in providing info log status reports");
    return;
  }
  DownloadStatus_t record;
  record.state = m_state;
  record.status = m_status;
  record.attempts = m_attempts;
  uint64 total = 0;
  bool has_total = false;
  if (FirmwareImage_t* image = PhaseImage()) {
    has_total = true;
    // Within a phase the bytes only move from the records still to go (and
    // those awaiting their read-back) to the bytes done, so the sum stays
    // what it was when the phase was first reported: a walk of the records
    // left on every record sent would make a download quadratic.
    if (!(m_total_known && m_total_state == m_state && m_total_image == image)) {
      // With 256 bytes done and 768 left in the image the total is 1024, and it stays 1024 for the
      // rest of the phase.
      total = m_bytes_done;
      for (int32 i = 0; i < image->CountRecords(); ++i) total += image->Record(i)->Length();
      // While verifying, the record whose read-back is awaited is neither in the image nor among
      // the bytes done, so it is added. While writing, the sent records are already in
      // m_bytes_done and would count twice.
      const bool verify = m_state == eDLSTAT_firmware_verify || m_state == eDLSTAT_error_firmware_verify ||
                          m_state == eDLSTAT_config_verify || m_state == eDLSTAT_error_config_verify;
      if (verify)
        for (int32 i = 0; i < m_sent_records.CountItems(); ++i) total += m_sent_records.ItemAt(i)->Length();
      m_total_known = true;
      m_total_state = m_state;
      m_total_image = image;
      m_total = total;
    }
    total = m_total;
  }
  // 255 stands for "no percentage" in states without an image.
  record.percent = has_total ? DLPercent(m_bytes_done, total) : 255;
  // Records are reported unforced, so a line goes out only when the percentage moves. Changes of
  // state are forced, since two states may share the same value.
  if (record.percent == m_last_percent && !force) return;
  m_last_percent = record.percent;
  m_owner->Owner()->ReportDownloadStatus(m_owner->Identifier(), (uint8)record.state, record.status, record.attempts,
                                         record.percent);
  // States that carry records have a progress format; the others have a fixed text or none.
  if (const char* format = DLProgressFormat(m_state)) {
    LogProgressText(format, record.percent);
  } else if (const char* text = DLStatusText(m_state, false, m_update_parameters != nullptr)) {
    LogStatusText(text);
  }
  // Sent after the report and its text, so listeners hear of the completion last.
  if (m_state == eDLSTAT_completed) NotifyDownloadCompleted(m_owner->Identifier());
}

void DownloadStateMachine_t::LogProgressText(const char* format, int32 percent) {
  LogStatusText(DLRenderProgress(format, percent).c_str());
}

void DownloadStateMachine_t::LogStatusText(const char* text) {
  if (m_text_log.Take(text)) m_owner->LogInfo(text);
}
