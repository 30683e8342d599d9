// The manual download operations of a device held in manual standby (media
// select, read, write, chip and sector erase, reset), the answers of its boot
// code in standby, and the routing of the client requests to the machine.
#include <cstring>

#include "btclientserver/bttransport.h"
#include "download/bootdownload.h"
#include "win32support/assertsupport.h"

namespace {

int HexValue(uint8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Returns -1 unless both characters are hex digits of either case; "a7" gives 167. Both characters
// are read, so the caller must make sure they exist.
int HexPair(const uint8* p) {
  const int high = HexValue(p[0]);
  const int low = HexValue(p[1]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

void (*g_download_completed_hook)(const char*) = nullptr;

}  // namespace

void SetDownloadCompletedHook(void (*hook)(const char* transport)) { g_download_completed_hook = hook; }
void NotifyDownloadCompleted(const char* transport) {
  if (g_download_completed_hook != nullptr) g_download_completed_hook(transport);
}

// Each manual handler completes its request itself on an error and otherwise hands it to Transmit
// along with the frame, so only unknown commands are completed here.
void DownloadStateMachine_t::HandleRequest(BTCommandContainer_t* request) {
  switch (request->Command()) {
    case 'dnld':
      return StartFromCommand(request);
    case 'mdms':
      return ManualDownloadMediaSelect(request);
    case 'mdrd':
      return ManualDownloadRead(request);
    case 'mdwr':
      return ManualDownloadWrite(request);
    case 'mdce':
      return ManualDownloadChipErase(request);
    case 'mdse':
      return ManualDownloadSectorErase(request);
    case 'mdrs':
      return ManualDownloadReset(request);
    default:
      m_owner->Owner()->CommandComplete(request, nullptr, eSTAT_invalid_command);
      return;
  }
}

// The gate each manual handler passes first. Idle and completed move to standby and report it;
// standby lets the request through. In other states, including a reset still waiting for its
// answer, the request is completed here with an error, so on false the caller must return without
// completing it again.
bool DownloadStateMachine_t::EnterManualOperation(BTCommandContainer_t* command) {
  if (m_state == eDLSTAT_idle || m_state == eDLSTAT_completed) {
    m_state = eDLSTAT_manual_standby;
    ReportStatus(true);
  }
  if (m_state != eDLSTAT_manual_standby) {
    m_owner->Owner()->CommandComplete(command, nullptr, eSTAT_download_running);
    return false;
  }
  return true;
}

// The limit is inclusive, and a value flagged as signed is refused whatever its size. value may
// already be set when an error is returned, so use it only on success.
status_t DownloadStateMachine_t::ReadManualNumber(BTCommandContainer_t* command, const char* name, uint32 limit,
                                                  uint32& value) {
  bool is_signed = false;
  const status_t status = command->FindIntParameterValue(name, value, is_signed);
  if (!success(status)) return status;
  if (is_signed || value > limit) return eSTAT_value_out_of_bounds;
  return eSTAT_ok;
}

void DownloadStateMachine_t::ManualDownloadMediaSelect(BTCommandContainer_t* command) {
  if (!EnterManualOperation(command)) return;
  uint32 value = 0;
  bool has_int = false;
  bool is_signed = false;
  int32 index = -1;
  // A negative index means the parameter is absent; an index without a name means it is present
  // but not given as a name. The two cases get different statuses.
  const char* name = command->FindParameter("Media", index, value, has_int, is_signed);
  status_t status = eSTAT_ok;
  uint8 media = 0;
  if (index < 0)
    status = eSTAT_missing_parameter;
  else if (name == nullptr)
    status = eSTAT_invalid_parameter;
  else if (!DLManualMediaFromName(name, media))
    status = eSTAT_unrecognized_enum_name;
  if (!success(status)) return m_owner->Owner()->CommandComplete(command, nullptr, status);
  // Counted only after the parameters have passed, so a refused request leaves the counter
  // unchanged.
  m_unacknowledged_writes++;
  Transmit(DLManualMediaSelectFrame(media), cDLC_tx | cDLC_setup, command);
}

void DownloadStateMachine_t::ManualDownloadRead(BTCommandContainer_t* command) {
  if (!EnterManualOperation(command)) return;
  uint32 bank = 0, address = 0, length = 0;
  status_t status = ReadManualNumber(command, "Bank", 254, bank);
  // Later parameters are skipped after a failure, so the client gets the status of the first bad
  // one.
  if (success(status)) status = ReadManualNumber(command, "Address", 0xFFFF, address);
  if (success(status)) status = ReadManualNumber(command, "Length", 255, length);
  if (!success(status)) return m_owner->Owner()->CommandComplete(command, nullptr, status);
  m_unacknowledged_writes++;
  Transmit(DLManualReadFrame(bank, address, length), cDLC_tx | cDLC_manual, command);
}

void DownloadStateMachine_t::ManualDownloadWrite(BTCommandContainer_t* command) {
  if (!EnterManualOperation(command)) return;
  uint32 bank = 0, address = 0;
  status_t status = ReadManualNumber(command, "Bank", 254, bank);
  if (success(status)) status = ReadManualNumber(command, "Address", 0xFFFF, address);
  uint8 data[255];
  int32 count = 0;
  if (success(status)) {
    const char* text = command->FindStringParameterValue("Data");
    if (text == nullptr) {
      status = eSTAT_missing_parameter;
    } else {
      // Pairs of hex digits with single spaces between them, nothing else.
      const size_t length = std::strlen(text);
      // n pairs with single spaces take 3n - 1 characters. "01 02 03" has 8, which gives 3 pairs.
      // A text of 7 characters gives 2 pairs, but 3 * 2 - 1 is 5, so it is refused below.
      const size_t pairs = (length + 1) / 3;
      // This limit must hold before the loop runs, because data has room for just 255 bytes.
      if (pairs > 255) {
        status = eSTAT_max_parameter_length;
      } else if (length == 0 || length != 3 * pairs - 1) {
        status = eSTAT_invalid_parameter;
      } else {
        for (size_t i = 0; i < pairs && success(status); ++i) {
          const uint8* p = (const uint8*)text + 3 * i;
          const int value = HexPair(p);
          // The last pair is followed by the end of the text, not a space, so the separator is
          // tested only for the pairs before it.
          if (value < 0 || (i + 1 < pairs && p[2] != ' '))
            status = eSTAT_invalid_parameter;
          else
            data[count++] = (uint8)value;
        }
      }
    }
  }
  if (!success(status)) return m_owner->Owner()->CommandComplete(command, nullptr, status);
  m_unacknowledged_writes++;
  Transmit(DLManualWriteFrame(bank, address, data, count), cDLC_tx | cDLC_manual, command);
}

void DownloadStateMachine_t::ManualDownloadChipErase(BTCommandContainer_t* command) {
  if (!EnterManualOperation(command)) return;
  Transmit(DLTextFrame("E"), cDLC_tx | cDLC_setup, command);
}

void DownloadStateMachine_t::ManualDownloadSectorErase(BTCommandContainer_t* command) {
  if (!EnterManualOperation(command)) return;
  uint32 bank = 0, address = 0;
  status_t status = ReadManualNumber(command, "Bank", 254, bank);
  if (success(status)) status = ReadManualNumber(command, "Address", 0xFFFF, address);
  if (!success(status)) return m_owner->Owner()->CommandComplete(command, nullptr, status);
  m_unacknowledged_writes++;
  Transmit(DLManualSectorEraseFrame(bank, address), cDLC_tx | cDLC_setup, command);
}

void DownloadStateMachine_t::ManualDownloadReset(BTCommandContainer_t* command) {
  if (!EnterManualOperation(command)) return;
  // Set before the frame goes out, so that the '.' answering it is taken as the end of the reset
  // and not as an ordinary standby event. From here on EnterManualOperation refuses new requests.
  m_state = eDLSTAT_manual_reset;
  Transmit(DLTextFrame(":00000001FF"), cDLC_tx | cDLC_end, command);
  // Other requests wait for this answer: a device that never gives it ends
  // the standby at the answer time-out.
  ArmAnswerTimeout();
  ReportStatus(true);
}

// Handles the answer at the front of the buffer and sets consumed to the number of bytes used.
// bytes[0] is read at once, so count must be at least 1. An unexpected byte discards the whole
// buffer, because nothing tells where the next answer would start.
void DownloadStateMachine_t::HandleManualResponse(const uint8* bytes, int32 count, int32& consumed,
                                                  const TimeStamp_t& now) {
  BTTransportOwner_t* server = m_owner->Owner();
  const char* identifier = m_owner->Identifier();
  if (m_state == eDLSTAT_manual_reset) {
    if (bytes[0] == '.') {
      server->DownloadReset(identifier, now);
      LogReceived(bytes, 1, cDLC_end, now);
      consumed = 1;
      // The shutdown goes through this local copy, so no member of this object is read after
      // TerminateNow.
      BTTransport_t* owner = m_owner;
      m_state = eDLSTAT_completed;
      TerminateNow(eSTAT_ok);
      owner->ShutDownProtocol();
      return;
    }
    server->DownloadProtocolViolation(identifier, now);
    LogReceived(bytes, count, cDLC_violation, now);
    consumed = count;
    return;
  }
  switch (bytes[0]) {
    case '<':
      return HandleManualReadResponse(bytes, count, consumed, now);
    case '.':
      server->ManualDownloadEvent(identifier, '.', now);
      LogReceived(bytes, 1, cDLC_manual, now);
      consumed = 1;
      return;
    case 'E':
    case 'S':
    case 'F':
    case 'C':
    case 'O':
    case 'L':
    case 'M':
    case 'H':
      server->ManualDownloadEvent(identifier, (char)bytes[0], now);
      LogReceived(bytes, 1, cDLC_setup, now);
      consumed = 1;
      return;
    // Logged and consumed, but unlike the letters above not passed on to the server as an event.
    case 'e':
      LogReceived(bytes, 1, cDLC_setup, now);
      consumed = 1;
      return;
    default:
      server->DownloadProtocolViolation(identifier, now);
      LogReceived(bytes, count, cDLC_violation, now);
      consumed = count;
      return;
  }
}

// The answer is '<', two hex digits for the length, that many raw bytes and two checksum digits.
// While it is incomplete the method returns without setting consumed, so the caller must offer the
// same bytes again once more have arrived.
void DownloadStateMachine_t::HandleManualReadResponse(const uint8* bytes, int32 count, int32& consumed,
                                                      const TimeStamp_t& now) {
  BTTransportOwner_t* server = m_owner->Owner();
  const char* identifier = m_owner->Identifier();
  if (count < 3) return;
  const int ll = HexPair(bytes + 1);
  // Without a readable length the end of the answer is unknown, so everything received is dropped.
  if (ll < 0) {
    server->DownloadProtocolViolation(identifier, now);
    LogReceived(bytes, count, cDLC_violation, now);
    consumed = count;
    return;
  }
  // The 5 covers '<', the two length digits and the two checksum digits: 2 data bytes make an
  // answer of 7.
  const int32 length = ll + 5;
  if (count < length) return;
  const int checksum = HexPair(bytes + 3 + ll);
  uint8 sum = (uint8)ll;
  for (int i = 0; i < ll; ++i) sum = (uint8)(sum + bytes[3 + i]);
  // Length, data and checksum must add up to 0 in eight bits. Length 2 with data 0x10 0x20 sums to
  // 0x32, so the digits must be CE. Digits that are not hex give -1 and count as a violation.
  if (checksum >= 0 && (uint8)(sum + checksum) == 0) {
    server->DownloadRead(identifier, bytes + 3, ll, now);
    LogReceived(bytes, length, cDLC_manual, now);
  } else {
    server->DownloadProtocolViolation(identifier, now);
    LogReceived(bytes, length, cDLC_violation, now);
  }
  // Even with a bad checksum only this answer is consumed, so the bytes behind it remain for the
  // next call.
  consumed = length;
}
