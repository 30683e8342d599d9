// The HCI download's vendor-command sequence, its answers and its end.
#include "download/hcidownload.h"

#include <cstring>

#include "btclientserver/bttransport.h"
#include "download/bootdownload.h"
#include "download/bootframes.h"
#include "win32support/assertsupport.h"
#include "win32support/bufferedfile.h"
#include "win32support/byteorder.h"
#include "win32support/messagecodes.h"
#include "win32support/usererrorsupport.h"

namespace {

// Composes the one-line message Load hands back: GetStatusText fills in the prefix and the status
// text, then the path follows. A null path adds nothing after the label, so the concatenation is
// never given a null pointer.
std::string Failure(const char* prefix, status_t status, const char* path) {
  std::string text;
  GetStatusText(prefix, status, text);
  return text + "  File: " + (path != nullptr ? path : "");
}

}  // namespace

// ---- the operation ----------------------------------------------------------------

HCIDownloadOperation_t::HCIDownloadOperation_t(const HCIDownloadParams_t& params)
    : AsynchMessage_t(eWMSG_hci_download), m_params(params) {}

// Frees whatever the operation still holds. After a successful StartHCIDownload the three pointers
// are null and these deletes do nothing; after a refused start or a failed Load they free the
// files that were read.
HCIDownloadOperation_t::~HCIDownloadOperation_t() {
  delete m_minidriver;
  delete m_firmware;
  delete m_failsafe_config;
}

// Reads the selected files before any command goes to the device, so an unreadable file ends the
// attempt with the controller untouched. On failure it returns at once, with message filled in;
// objects already created stay in the members for the destructor.
status_t HCIDownloadOperation_t::Load(std::string& message) {
  message.clear();
  if (m_params.GetDownloadMinidriver()) {
    m_minidriver = new HCDFile_t();
    const status_t status = m_minidriver->Read(m_params.GetMinidriverPath());
    if (!success(status)) {
      message = Failure("Reading the minidriver file failed.  Error: ", status, m_params.GetMinidriverPath());
      return status;
    }
  }
  if (m_params.GetDownloadFirmware()) {
    const char* path = m_params.GetFirmwarePath();
    BufferedFile_t file(4096, false, 3072, -1);
    status_t status = file.Open(path, eFM_read);
    if (!success(status)) {
      message = Failure("Opening the firmware file failed.  Error: ", status, path);
      return status;
    }
    m_firmware = new FirmwareImage_t();
    std::string reader;
    // The limit of 251 data bytes per record comes from the Write_RAM command: its one-byte
    // parameter length allows 255, and 4 of those carry the address.
    status = m_firmware->LoadHexFile(file, true, 251, &reader);
    const status_t closed = file.Close();
    // A failure to close counts only if the reading itself succeeded; otherwise the earlier status
    // is the one reported.
    if (success(status)) status = closed;
    if (!success(status)) {
      std::string text;
      // The hex reader supplies its own wording for faults in the content. When it left none, the
      // general text of the status takes its place.
      if (reader.empty()) GetStatusText("", status, reader);
      message = "Reading the firmware file failed.  Error: " + reader + "  File: " + path;
      return status;
    }
    // A chip erase takes the address of the first record: a hex file without
    // data records is refused as the hex reader words its faults.
    if (m_firmware->CountRecords() == 0) {
      message =
          std::string("Reading the firmware file failed.  Error: Invalid hex file: no data records  File: ") + path;
      return eSTAT_invalid_hex_file;
    }
  }
  if (m_params.GetDownloadFailsafeConfig()) {
    const char* path = m_params.GetFailsafeConfigPath();
    m_failsafe_config = new HCDFile_t();
    const status_t status = m_failsafe_config->Read(path);
    if (!success(status)) {
      message = Failure("Reading the config file failed.  Error: ", status, path);
      return status;
    }
    // Any mode other than plain writing reads the configuration back and compares it byte for byte
    // with the command's data. A compressed write holds no such plain data, so it is refused here
    // rather than in the middle of a download.
    if (m_params.GetWriteVerifyMode() != eDLWV_write) {
      for (int32 i = 0; i < m_failsafe_config->CountCommands(); ++i) {
        if (m_failsafe_config->Command(i)[0] == 0x71) {
          message = std::string(
                        "Config file contains Write_RAM_Compressed, which can't be verified.  That should "
                        "only be the case for RAM downloads, which don't need to be verified anyway.  "
                        "File: ") +
                    path;
          return eSTAT_compressed_write_not_verifiable;
        }
      }
    }
  }
  return eSTAT_ok;
}

// Ownership moves in one step: up to the successful install, each refusal leaves the files with
// the operation, and after it they belong to the machine. The operation's pointers are cleared
// before Start, because both destructors would otherwise delete the same objects.
bool StartHCIDownload(BTTransport_t* transport, HCIDownloadOperation_t* operation) {
  ASSERT_TEXT(transport->Protocol() == TranProtocol_t(eBTTP_hci), "TranProtocol_t(eBTTP_hci)");
  if (transport->Protocol() != TranProtocol_t(eBTTP_hci) || transport->HasHCIDownload() ||
      (transport->DownloadStateMachine() != nullptr && transport->DownloadStateMachine()->IsBusy()))
    return false;  // the operation's destructor frees the files
  HCIDownloadStateMachine_t* machine = new HCIDownloadStateMachine_t(transport);
  if (!transport->InstallHCIDownload(machine)) {
    delete machine;
    return false;
  }
  HCDFile_t* minidriver = operation->m_minidriver;
  FirmwareImage_t* firmware = operation->m_firmware;
  HCDFile_t* config = operation->m_failsafe_config;
  operation->m_minidriver = nullptr;
  operation->m_firmware = nullptr;
  operation->m_failsafe_config = nullptr;
  // Start can run through to the end of the download, for example when no step applies but a
  // reboot is asked for after a known status, so the machine is not touched again here.
  machine->Start(operation->m_params, minidriver, firmware, config);
  return true;
}

// ---- the machine ------------------------------------------------------------------

HCIDownloadStateMachine_t::HCIDownloadStateMachine_t(BTTransport_t* owner) : m_owner(owner) {}

// The state must be idle or an end state by now, which Terminate arranges. A pending timeout is
// cancelled first, since it would otherwise call into a destroyed object. The forced report then
// carries the final state and status, with percent 255 because no data phase is current.
HCIDownloadStateMachine_t::~HCIDownloadStateMachine_t() {
  ASSERT_TEXT(m_state == eDLSTAT_idle || m_state >= eDLSTAT_completed,
              "m_state == eDLSTAT_idle || m_state >= eDLSTAT_completed");
  if (TimeoutActive()) Cancel();
  ReportStatus(true);
  DeleteFiles();
}

// Clears the pointers as well as deleting, because it runs both on entering standby and again from
// the destructor. The null pointers also let Start accept new files later.
void HCIDownloadStateMachine_t::DeleteFiles() {
  delete m_minidriver;
  delete m_firmware;
  delete m_failsafe_config;
  m_minidriver = nullptr;
  m_firmware = nullptr;
  m_failsafe_config = nullptr;
}

// Requests that arrive during the download are completed at once with a failure status instead of
// being queued, which keeps other commands from mixing with the one the machine is waiting on.
void HCIDownloadStateMachine_t::HandleRequest(BTCommandContainer_t* request) {
  m_owner->Owner()->CommandComplete(request, nullptr, eSTAT_download_running);
}

// Takes ownership of the files in every case. If the machine is not idle or still holds files, the
// new ones are deleted here, as the caller has already given them up.
void HCIDownloadStateMachine_t::Start(const HCIDownloadParams_t& params, HCDFile_t* minidriver,
                                      FirmwareImage_t* firmware, HCDFile_t* failsafe_config) {
  if (!(m_state == eDLSTAT_idle && !(m_minidriver || m_firmware || m_failsafe_config))) {
    ASSERT_FAILED("m_state == eDLSTAT_idle && !( m_minidriver || m_firmware || m_failsafe_config )");
    delete minidriver;
    delete firmware;
    delete failsafe_config;
    return;
  }
  m_params = params;
  m_minidriver = minidriver;
  m_firmware = firmware;
  m_failsafe_config = failsafe_config;
  Step();
}

// Builds a command packet as opcode, low byte first, then a length byte and the parameters. Opcode
// 0xFC4E, for instance, begins 4E FC. The buffer holds 2 + 1 + 255 bytes, so count must lie
// between 0 and 255.
void HCIDownloadStateMachine_t::Send(uint16 opcode, const uint8* params, int32 count) {
  uint8 packet[258];
  packet[0] = (uint8)opcode;
  packet[1] = (uint8)(opcode >> 8);
  packet[2] = (uint8)count;
  if (count > 0) std::memcpy(packet + 3, params, (size_t)count);
  SendRaw(packet, count + 3);
}

// The single way out for commands. It notes the opcode that the answer must echo, marks the
// command as unanswered and restarts the answer limit. This bookkeeping precedes the write, so an
// answer is judged against the new command and not against the previous one.
void HCIDownloadStateMachine_t::SendRaw(const uint8* command, int32 size) {
  m_last_opcode = ReadUINT16LittleEndian(command);
  m_answered = false;
  if (TimeoutActive()) Cancel();
  Schedule(m_owner->Owner()->TimeoutManager(), GetSystemTimeUs() + cDLAnswerTimeoutUs);
  m_owner->WriteHCICommandPacket(command, nullptr, false);
}

// Tells whether the configuration is meant for RAM that is not kept. A missing "media" entry
// returns false too, so callers must check status before using the result; status is left alone
// when the entry exists, and they must therefore set it to a success value first.
bool HCIDownloadStateMachine_t::MediaIsRuntimeRAM(status_t& status) const {
  const char* media = m_failsafe_config->GetMetaString("media");
  if (media == nullptr) {
    status = eSTAT_unrecognized_hcd_meta;
    return false;
  }
  return std::strcmp(media, "runtime_ram") == 0;
}

// Moves to the next phase that has work. Each case label names the phase just finished, and a
// phase that does not apply falls through to the one after it. With only a configuration, no erase
// and write mode, the answer to the query leads from eDLSTAT_query_status straight down to
// eDLSTAT_config_download. The state is set before the first command of a phase is sent, because
// answers and timeouts are dispatched on it.
void HCIDownloadStateMachine_t::Step() {
  BTTransport_t* owner = m_owner;
  auto acted = [&]() {
    // The send helpers call Step again when they have nothing to send, and that inner call may end
    // the download and take this machine off the transport. The comparison uses a local copy of
    // the owner, so no member is read before the machine is known to be still installed.
    if (owner->HCIDownloadStateMachine() != this) return;
    ASSERT_TEXT(success(m_status), "success(m_status)");
    ReportStatus(true);
  };
  status_t status = eSTAT_ok;
  switch (m_state) {
    case eDLSTAT_idle:
      if (!m_device_status_known) {
        uint8 params[20];
        std::memset(params, 0xFF, 16);
        params[16] = 0xED;
        params[17] = 0xFF;
        params[18] = 0x01;
        params[19] = 0x00;
        m_state = eDLSTAT_query_status;
        Send(cDLOp_status_query, params, 20);
        return acted();
      }
      [[fallthrough]];
    case eDLSTAT_query_status:
      if (m_minidriver != nullptr) {
        m_state = eDLSTAT_minidriver_download;
        m_commands_sent = 0;
        m_last_command_index = -1;
        SendNextCommand(m_minidriver);
        return acted();
      }
      [[fallthrough]];
    case eDLSTAT_minidriver_download:
      if (m_params.GetChipEraseBeforeDownload() && (m_firmware != nullptr || m_failsafe_config != nullptr)) {
        bool erase = true;
        // Firmware settles the question by itself. With a configuration alone, its "media" entry
        // decides, and one destined for runtime RAM skips the erase phase.
        if (m_firmware == nullptr) {
          const bool runtime = MediaIsRuntimeRAM(status);
          if (!success(status)) return TerminateNow(status);
          erase = !runtime;
        }
        if (erase) {
          m_state = eDLSTAT_chip_erase;
          ChipErase();
          return acted();
        }
      }
      [[fallthrough]];
    case eDLSTAT_chip_erase:
      // Writing is left out in verify mode, and the read-back further down is left out in write
      // mode; any other mode does both. Firmware and configuration are both written before either
      // is read back.
      if (m_firmware != nullptr && WriteMode()) {
        m_state = eDLSTAT_firmware_download;
        m_commands_sent = 0;
        m_firmware_index = 0;
        SendNextFirmwareRecord();
        return acted();
      }
      [[fallthrough]];
    case eDLSTAT_firmware_download:
      if (m_failsafe_config != nullptr && WriteMode()) {
        m_state = eDLSTAT_config_download;
        m_commands_sent = 0;
        m_last_command_index = -1;
        SendNextCommand(m_failsafe_config);
        return acted();
      }
      [[fallthrough]];
    case eDLSTAT_config_download:
      if (m_firmware != nullptr && VerifyMode()) {
        m_state = eDLSTAT_firmware_verify;
        m_commands_sent = 0;
        m_firmware_index = 0;
        VerifyNextFirmwareRecord();
        return acted();
      }
      [[fallthrough]];
    case eDLSTAT_firmware_verify:
      if (m_failsafe_config != nullptr && VerifyMode()) {
        const bool runtime = MediaIsRuntimeRAM(status);
        if (!success(status)) return TerminateNow(status);
        // A runtime RAM configuration is not read back, and the sequence goes on to its ending.
        if (!runtime) {
          m_state = eDLSTAT_config_verify;
          m_commands_sent = 0;
          m_last_command_index = -1;
          VerifyNextConfigCommand();
          return acted();
        }
      }
      [[fallthrough]];
    case eDLSTAT_config_verify:
      if (m_params.GetRebootAfterDownload()) {
        LaunchRAM();
        // The launch's answer is not awaited.
        if (TimeoutActive()) Cancel();
        // The state must be completed before the successful ending: Terminate turns a success
        // status from a running phase into a failure.
        m_state = eDLSTAT_completed;
        return TerminateNow(eSTAT_ok);
      }
      // Standby waits for nothing from the device, so a timeout left running would end it as an
      // unanswered command. The files are no longer needed and are released; the machine stays
      // installed and stops counting as busy.
      if (TimeoutActive()) Cancel();
      m_state = eDLSTAT_manual_standby;
      DeleteFiles();
      return acted();
    default:
      ASSERT_FAILED("invalid state");
      return;
  }
}

void HCIDownloadStateMachine_t::ChipErase() {
  // Without firmware there is no first record to give an address, so nothing is sent. The state is
  // already eDLSTAT_chip_erase, so Step goes on to the phases that follow it.
  if (m_firmware == nullptr) return Step();
  uint8 params[4];
  WriteUINT32LittleEndian(params, m_firmware->Record(0)->Addr());
  Send(cDLOp_chip_erase, params, 4);
}

// Sends one command of the minidriver or the configuration per call and hands over to Step after
// the last one. m_last_command_index names the command in flight and starts at -1, so the first
// call sends command 0.
void HCIDownloadStateMachine_t::SendNextCommand(HCDFile_t* file) {
  const int32 next = m_last_command_index + 1;
  if (next < file->CountCommands()) {
    const uint8* command = file->Command(next);
    // A configuration's Launch_RAM would start the device before the read-back, so writing ends at
    // the first one and LaunchRAM deals with the launch at the end. The minidriver's own launch is
    // sent, since it has to run.
    if (m_state == eDLSTAT_config_download && command[0] == 0x4E) return Step();
    m_last_command_index = next;
    SendRaw(command, file->CommandSize(next));
    // The report comes before the count goes up, so it covers the commands before this one: while
    // the first of four is in flight, the progress is 0 of 4.
    ReportStatus(false);
    m_commands_sent++;
    return;
  }
  Step();
}

// Wraps one firmware record in a Write_RAM command: four address bytes, low byte first, then the
// data. The index moves on before the answer arrives, so the record in flight is the one at
// m_firmware_index - 1.
void HCIDownloadStateMachine_t::SendNextFirmwareRecord() {
  if (m_firmware_index < m_firmware->CountRecords()) {
    const HexRecord_t* record = m_firmware->Record(m_firmware_index++);
    ASSERT_TEXT(record->Length() <= 251, "next_record->Length() <= 251");
    uint8 params[255];
    WriteUINT32LittleEndian(params, record->Addr());
    const int32 length = record->Length() <= 251 ? record->Length() : 251;
    std::memcpy(params + 4, record->Data(), (size_t)length);
    Send(cDLOp_write_ram, params, 4 + length);
    ReportStatus(false);
    m_commands_sent++;
    return;
  }
  Step();
}

// Asks for the same address and length that the record was written with. The comparison happens
// when the answer arrives, against the record at m_firmware_index - 1.
void HCIDownloadStateMachine_t::VerifyNextFirmwareRecord() {
  ASSERT(m_state == eDLSTAT_firmware_verify);
  if (m_firmware_index < m_firmware->CountRecords()) {
    const HexRecord_t* record = m_firmware->Record(m_firmware_index++);
    uint8 params[5];
    WriteUINT32LittleEndian(params, record->Addr());
    params[4] = record->Length();
    Send(cDLOp_read_ram, params, 5);
    ReportStatus(false);
    m_commands_sent++;
    return;
  }
  Step();
}

// Finds the next configuration command that can be read back and requests its bytes. The loop
// passes over commands that write no plain data, and leaves m_last_command_index on the command
// whose data the answer must match.
void HCIDownloadStateMachine_t::VerifyNextConfigCommand() {
  ASSERT(m_state == eDLSTAT_config_verify);
  while (m_last_command_index + 1 < m_failsafe_config->CountCommands()) {
    const uint8* command = m_failsafe_config->Command(m_last_command_index + 1);
    // Writing stopped at the first Launch_RAM: nothing after it reached the
    // device, so the read-back stops there too.
    if (command[0] == 0x4E) break;
    ++m_last_command_index;
    if (command[0] != 0x4C || command[2] < 4) {
      // Skipped commands still count as done, because the percentage is taken over the file's full
      // command count.
      m_commands_sent++;
      continue;
    }
    uint8 params[5];
    std::memcpy(params, command + 3, 4);
    // The parameter length of a write covers the 4 address bytes as well as the data: a length of
    // 20 means 16 bytes to read back.
    params[4] = (uint8)(command[2] - 4);
    Send(cDLOp_read_ram, params, 5);
    ReportStatus(false);
    m_commands_sent++;
    return;
  }
  Step();
}

// Uses the configuration's own launch command when it is the last one in the file, and otherwise
// sends Launch_RAM with four zero bytes. It needs the configuration still loaded, so it must run
// before DeleteFiles.
void HCIDownloadStateMachine_t::LaunchRAM() {
  const int32 count = m_failsafe_config != nullptr ? m_failsafe_config->CountCommands() : 0;
  if (count > 0 && m_failsafe_config->Command(count - 1)[0] == 0x4E) {
    SendRaw(m_failsafe_config->Command(count - 1), m_failsafe_config->CommandSize(count - 1));
    return;
  }
  const uint8 zero[4] = {0, 0, 0, 0};
  Send(cDLOp_launch_ram, zero, 4);
}

// Runs once the device's status is known, as both the relocation and the format check depend on
// it, and before the first download command. The minidriver is changed in place here, so what is
// sent afterwards is already moved.
status_t HCIDownloadStateMachine_t::CheckFiles() {
  if (m_minidriver != nullptr) {
    const char* object = m_minidriver->GetMetaString("object");
    if (object == nullptr || std::strcmp(object, "relocatable minidriver") != 0) return eSTAT_unrecognized_hcd_meta;
    const status_t status = RelocateMinidriver();
    if (!success(status)) return status;
  }
  if (m_failsafe_config != nullptr) {
    const char* object = m_failsafe_config->GetMetaString("object");
    const char* format = m_failsafe_config->GetMetaString("object_format");
    uint32 hash = 0;
    if (object == nullptr || std::strcmp(object, "config data") != 0 || format == nullptr ||
        std::strcmp(format, "SS+DS") != 0 || !m_failsafe_config->GetMetaUINT32("config_format_hash", hash))
      return eSTAT_unrecognized_hcd_meta;
    // The format hashes are compared only when both sides give a nonzero one and no firmware is
    // part of this download; otherwise the configuration is accepted without the comparison.
    if (hash != 0 && m_device_config_hash != 0 && hash != m_device_config_hash && m_firmware == nullptr)
      return eSTAT_config_format_mismatch;
  }
  return eSTAT_ok;
}

// Moves the minidriver to the device's safe RAM by patching the loaded file: first the words
// listed as holding addresses, then the target address of each command. A missing entry or an
// unexpected command makes it return an error, which ends the download before any of the
// minidriver is sent.
status_t HCIDownloadStateMachine_t::RelocateMinidriver() {
  uint32 start = 0, end = 0;
  if (!m_minidriver->GetMetaUINT32("unrelocated_start", start) || !m_minidriver->GetMetaUINT32("unrelocated_end", end))
    return eSTAT_minidriver_unrecognized;
  // The sum is formed in 64 bits because a region reaching the top of the address space would wrap
  // to zero in 32.
  const uint64 region_end = (uint64)m_safe_ram_start + m_safe_ram_length;
  // The end address counts as part of the image. For a region at 0x1000 of length 0x1000, an end
  // of 0x1FFF stays in place, while 0x2000 calls for a move.
  if (start >= m_safe_ram_start && end < region_end) return eSTAT_ok;
  // Unsigned wraparound makes one addition serve both directions: moving from 0x220000 to 0x210000
  // gives 0xFFFF0000, and 0x220100 plus that is 0x210100.
  const uint32 delta = m_safe_ram_start - start;
  uint32 count = 0;
  if (!m_minidriver->GetMetaUINT32("num_reloc_deltas", count)) return eSTAT_minidriver_unrecognized;
  for (uint32 i = 0; i < count; ++i) {
    char key[40];
    std::snprintf(key, sizeof(key), "reloc_deltas[%u]", i);
    uint32 address = 0;
    if (!m_minidriver->GetMetaUINT32(key, address)) return eSTAT_minidriver_unrecognized;
    uint32 value = 0;
    if (!m_minidriver->ReadRAMUINT32(address, value)) return eSTAT_hcd_compressed_inappropriately;
    if (!m_minidriver->WriteRAMUINT32(address, value + delta)) {
      ASSERT_FAILED("Internal error");
      return eSTAT_hcd_compressed_inappropriately;
    }
  }
  uint32 entry = 0;
  const int32 commands = m_minidriver->CountCommands();
  if (!m_minidriver->GetMetaUINT32("entry_point", entry) || commands == 0) return eSTAT_minidriver_unrecognized;
  const uint8* last = m_minidriver->Command(commands - 1);
  // The file must finish with a Launch_RAM to its stated entry point. The check belongs before the
  // loop below, which moves the launch address with the others, while entry keeps its unmoved
  // value.
  if (!(last[0] == 0x4E && last[1] == 0xFC && last[2] == 4 && ReadUINT32LittleEndian(last + 3) == entry))
    return eSTAT_minidriver_unrecognized;
  for (int32 i = 0; i < commands; ++i) {
    uint8* command = const_cast<uint8*>(m_minidriver->Command(i));
    const bool known = command[1] == 0xFC && (command[0] == 0x4C || command[0] == 0x71 || command[0] == 0x4E);
    // Each command must begin its parameters with a 4-byte address; anything shorter or of another
    // kind has no address that could be moved.
    if (!known || command[2] < 4) return eSTAT_minidriver_unrecognized;
    const uint32 address = ReadUINT32LittleEndian(command + 3);
    if (address < start || address > end) return eSTAT_minidriver_unrecognized;
    WriteUINT32LittleEndian(command + 3, address + delta);
  }
  return eSTAT_ok;
}

// Judges an answer by the current phase. Events with another opcode are ignored and leave the time
// limit running. In the data phases, a second answer to the same command or a nonzero status ends
// the download.
void HCIDownloadStateMachine_t::CommandCompleteReceived(const uint8* event, const TimeStamp_t& timestamp) {
  // 0E, length, packets, opcode low, opcode high, status, return parameters.
  if (event[0] != 0x0E || event[1] < 4 || event[2] != 1) return;
  const uint16 opcode = ReadUINT16LittleEndian(event + 3);
  const uint8 status = event[5];
  const int32 length = event[1];
  auto fail = [&](status_t code) { Terminate(code, timestamp); };
  switch (m_state) {
    case eDLSTAT_query_status: {
      // An unusable answer to the query is passed over rather than treated as a failure, so the
      // time limit decides. A length of 26 means the event ends at byte 27, which is exactly the
      // last byte of the field read from offset 24.
      if (opcode != cDLOp_status_query || length != 26 || status != 0 || event[6] != 0) return;
      if (TimeoutActive()) Cancel();
      m_device_config_hash = ReadUINT32LittleEndian(event + 16);
      m_safe_ram_start = ReadUINT32LittleEndian(event + 20);
      m_safe_ram_length = ReadUINT32LittleEndian(event + 24);
      m_device_status_known = true;
      const status_t checked = CheckFiles();
      if (!success(checked)) return fail(checked);
      // Goes on directly instead of through GoOnAfterAnswer, so m_answered stays false throughout
      // the query phase.
      return Step();
    }
    case eDLSTAT_minidriver_download:
    case eDLSTAT_config_download:
      if (opcode != m_last_opcode) return;
      if (m_answered) return fail(eSTAT_download_protocol_violation);
      if (status != 0) return fail(eSTAT_download_protocol_violation);
      return GoOnAfterAnswer();
    case eDLSTAT_chip_erase:
      if (opcode != cDLOp_chip_erase) return;
      if (m_answered) return fail(eSTAT_download_protocol_violation);
      if (status != 0) return fail(eSTAT_download_protocol_violation);
      return GoOnAfterAnswer();
    case eDLSTAT_firmware_download:
      if (opcode != cDLOp_write_ram) return;
      if (m_answered) return fail(eSTAT_download_protocol_violation);
      if (status != 0) return fail(eSTAT_download_protocol_violation);
      return GoOnAfterAnswer();
    case eDLSTAT_firmware_verify: {
      if (opcode != cDLOp_read_ram) return;
      if (m_answered) return fail(eSTAT_download_protocol_violation);
      if (status != 0) return fail(eSTAT_download_protocol_violation);
      ASSERT(m_commands_sent >= 1 && m_firmware_index >= 1);
      const HexRecord_t* record = m_firmware->Record(m_firmware_index - 1);
      // The event's length counts the packet count, the opcode and the status, 4 bytes, ahead of
      // the data: a 16-byte record must be answered with length 20. An answer without data is a
      // violation as well.
      if (length <= 4 || length != record->Length() + 4) return fail(eSTAT_download_protocol_violation);
      if (std::memcmp(event + 6, record->Data(), record->Length()) != 0) return fail(eSTAT_download_verify_mismatch);
      return GoOnAfterAnswer();
    }
    case eDLSTAT_config_verify: {
      if (opcode != cDLOp_read_ram) return;
      if (m_answered) return fail(eSTAT_download_protocol_violation);
      if (status != 0) return fail(eSTAT_download_protocol_violation);
      const uint8* command = m_failsafe_config->Command(m_last_command_index);
      // The two lengths can be compared directly, since each is 4 plus the data: the command has 4
      // address bytes where the event has its 4 leading bytes. The data starts at offset 7 in the
      // command and offset 6 in the event.
      if (length < 5 || length != command[2]) return fail(eSTAT_download_protocol_violation);
      if (std::memcmp(event + 6, command + 7, (size_t)(length - 4)) != 0) return fail(eSTAT_download_verify_mismatch);
      return GoOnAfterAnswer();
    }
    default:
      return;
  }
}

// The next command goes from the server's queue, once what was read with
// the answer has been judged: a second Command Complete for the same command
// in that read then finds none outstanding, where sending at once would have
// taken it for the next command's answer and let two be in flight.
void HCIDownloadStateMachine_t::GoOnAfterAnswer() {
  m_answered = true;
  if (TimeoutActive()) Cancel();
  Schedule(m_owner->Owner()->TimeoutManager(), GetSystemTimeUs());
}

// One timer serves two purposes, told apart by m_answered: unset, the answer limit has run out;
// set, GoOnAfterAnswer scheduled this call to send the next command of the phase.
void HCIDownloadStateMachine_t::TimeoutExpired(uint64 now_us) {
  if (!m_answered) {
    // The device did not answer in time.
    return TerminateNow(eSTAT_download_protocol_violation);
  }
  switch (m_state) {
    case eDLSTAT_minidriver_download:
      return SendNextCommand(m_minidriver);
    case eDLSTAT_config_download:
      return SendNextCommand(m_failsafe_config);
    // The erase is a single command, so the sequence moves straight on to the next phase.
    case eDLSTAT_chip_erase:
      return Step();
    case eDLSTAT_firmware_download:
      return SendNextFirmwareRecord();
    case eDLSTAT_firmware_verify:
      return VerifyNextFirmwareRecord();
    case eDLSTAT_config_verify:
      return VerifyNextConfigCommand();
    default:
      ASSERT_FAILED("invalid state");
      return;
  }
}

void HCIDownloadStateMachine_t::TerminateNow(status_t status) {
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  Terminate(status, now);
}

// Ends the download once: it records the status, turns the running phase into its matching end
// state and tells the transport. Callers must return without using the machine afterwards, since
// HCIDownloadFinished may take it off the transport.
void HCIDownloadStateMachine_t::Terminate(status_t status, const TimeStamp_t& timestamp) {
  ASSERT_TEXT(success(m_status), "success(m_status)");
  m_status = status;
  if (TimeoutActive()) Cancel();
  if (success(m_status) && m_state != eDLSTAT_completed) {
    // Ending a standby or an idle machine carries no failure of its own.
    if (m_state != eDLSTAT_manual_standby && m_state != eDLSTAT_idle) {
      ASSERT_FAILED("Failed but HCIDownloadStateMachine_t::Terminate was called with eSTAT_ok");
      // Success is not accepted from a phase still at work, so the status becomes a failure and
      // the end state below is chosen by that phase.
      m_status = eSTAT_aborted_transport_shutdown;
    }
  }
  uint32 next = eDLSTAT_error_device_setup;
  // Cancelling takes precedence over the phase, so it ends in the same state wherever it happens.
  if (m_status == eSTAT_cancelled) {
    next = eDLSTAT_cancelled;
  } else {
    switch (m_state) {
      case eDLSTAT_idle:
      case eDLSTAT_query_status:
        next = eDLSTAT_error_device_setup;
        break;
      case eDLSTAT_minidriver_download:
        next = eDLSTAT_error_minidriver;
        break;
      case eDLSTAT_chip_erase:
        next = eDLSTAT_error_media_select;
        break;
      case eDLSTAT_firmware_download:
      case eDLSTAT_config_download:
      case eDLSTAT_firmware_verify:
      case eDLSTAT_config_verify:
        next = DLDataPhaseErrorState(m_state);
        break;
      case eDLSTAT_manual_standby:
        // Standby returns to idle, one of the states the destructor accepts.
        next = eDLSTAT_idle;
        break;
      case eDLSTAT_completed:
        next = eDLSTAT_completed;
        break;
      default:
        next = eDLSTAT_error_device_setup;
        break;
    }
  }
  m_state = next;
  if (!success(m_status)) {
    std::string text;
    GetStatusText("Download failed: ", m_status, text);
    m_owner->LogInfo(text.c_str());
  }
  m_owner->HCIDownloadFinished();
}

// Passes progress to the server and the log. Without force it stays quiet until the percentage
// changes, so a file of thousands of records does not produce a report for each one; phase changes
// and the ending use force.
void HCIDownloadStateMachine_t::ReportStatus(bool force) {
  switch (m_state) {
    case eDLSTAT_idle:
    case eDLSTAT_query_status:
    case eDLSTAT_minidriver_download:
    case eDLSTAT_manual_standby:
    case eDLSTAT_chip_erase:
    case eDLSTAT_firmware_download:
    case eDLSTAT_config_download:
    case eDLSTAT_firmware_verify:
    case eDLSTAT_config_verify:
      break;
    default:
      if (m_state < eDLSTAT_completed || m_state == eDLSTAT_unused_33 || m_state >= cDLStateCount) {
        ASSERT_FAILED("Unhandled state in providing info log status reports");
        return;
      }
      break;
  }
  int32 total = 0;
  switch (m_state) {
    case eDLSTAT_minidriver_download:
      total = m_minidriver != nullptr ? m_minidriver->CountCommands() : 0;
      break;
    case eDLSTAT_firmware_download:
    case eDLSTAT_firmware_verify:
      total = m_firmware != nullptr ? m_firmware->CountRecords() : 0;
      break;
    case eDLSTAT_config_download:
    case eDLSTAT_config_verify:
      total = m_failsafe_config != nullptr ? m_failsafe_config->CountCommands() : 0;
      break;
    default:
      break;
  }
  const int32 done = m_commands_sent;
  // 255 stands for no percentage and is used in phases without a count. It also keeps an empty
  // total out of the division.
  const uint8 percent = total > 0 ? DLPercent((uint64)done, (uint64)total) : 255;
  if (percent == m_last_percent && !force) return;
  m_last_percent = percent;
  m_owner->Owner()->ReportDownloadStatus(m_owner->Identifier(), (uint8)m_state, m_status, 0, percent);
  const char* text = nullptr;
  std::string rendered;
  if (const char* format = DLProgressFormat(m_state)) {
    rendered = DLRenderProgress(format, percent);
    text = rendered.c_str();
  } else {
    text = DLStatusText(m_state, true, true);
  }
  // Take decides whether this text is to be logged, so a report to the server does not always
  // bring a log line.
  if (text != nullptr && m_text_log.Take(text)) m_owner->LogInfo(text);
}
