/*
 * Decodes diagnostics messages by looking up their first byte in g_diagdef_db and letting the
 * decoder base walk the parameter descriptions. Fields go out one at a time through
 * DiagFieldDecoded, so a receiver may already hold some when an error is returned. For a tunnelled
 * packet the base calls back into DecodeDiagAggregate, which picks the HCI or LMP reader; these
 * look up their own databases and run the base again on the inner bytes. Both pass *remaining, the
 * bytes left in the enclosing message, in and out.
 */
#include "diagnostics/diagdecoder.h"

#include <cstring>

#include "win32support/byteorder.h"
#include "hcidefdb/hcidefdb.h"
#include "win32support/assertsupport.h"

namespace {

// What the decoder base reports when a description asks for more bytes than
// the tunnelled packet holds: the controller cut the copy it sent out.
bool RanShort(status_t status) { return status == eSTAT_missing_parameter || status == eSTAT_data_length_mismatch; }

}  // namespace

bool DiagDecoder_t::IsCountedParam(const HCIParamInfo_t* param) {
  return param->Name() != nullptr && std::strncmp(param->Name(), "RESERVED", 8) != 0;
}

// Not pure virtual, so a class that never decodes running counts need not override it.
void DiagDecoder_t::RunningCountDecoded(const char* name, uint64 value, const char* extra) {
  ASSERT_FAILED("Child class needs to implement this method if it calls DecodeDiagRunningCounts");
}

const List_t<HCIEnumValue_t>* DiagDecoder_t::LMPOpcodeNames() { return g_lmpdef_db.OpcodeEnum(); }

status_t DiagDecoder_t::DecodeDiagEvent(const uint8* message, int32 length) {
  if (length <= 0) return eSTAT_data_length_mismatch;
  const HCIEventInfo_t* event = g_diagdef_db.FindEvent(message[0]);
  if (event == nullptr) return eSTAT_unknown_event_code;
  // Has to outlive the decoding below, since message may point into it.
  uint8 padded[c_diag_message_size];
  if (length < c_diag_message_size) {
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, message, (size_t)length);
    message = padded;
  }
  DiagFieldDecoded("event", 0, false, "diag", nullptr);
  DiagFieldDecoded("diag_event", event->Code(), true, event->Name(), nullptr);
  // The full 62 parameter bytes are offered whatever the length was, and what the description does
  // not use is ignored. Bytes beyond the 63rd are not looked at.
  int32 remaining = c_diag_message_size - 1;
  m_in_lmp_message = false;
  const status_t status = DecodeEventParams(event, message + 1, &remaining);
  m_in_lmp_message = false;
  return success(status) ? eSTAT_ok : status;
}

status_t DiagDecoder_t::DecodeDiagCommand(const uint8* message, int32 length) {
  if (length <= 0) return eSTAT_data_length_mismatch;
  const HCICommandInfo_t* command = g_diagdef_db.FindCommand(message[0]);
  if (command == nullptr) return eSTAT_invalid_opcode;
  DiagFieldDecoded("diag_command", command->Opcode(), true, command->Name(), nullptr);
  // Unlike an event, a command is not padded: its parameters have to use up the given length
  // exactly.
  int32 remaining = length - 1;
  const status_t status = DecodeCommandParams(command, message + 1, &remaining);
  if (!success(status)) return status;
  if (remaining > 0) return eSTAT_extra_parameter;
  return eSTAT_ok;
}

// An empty record is accepted and reports nothing. A command with two counted parameters needs 1 +
// 2 * 8 = 17 bytes; bytes behind the last count are ignored.
status_t DiagDecoder_t::DecodeDiagRunningCounts(const uint8* record, int32 length) {
  if (length <= 0) return eSTAT_ok;
  const HCICommandInfo_t* command = g_diagdef_db.FindCommand(record[0]);
  if (command == nullptr) return eSTAT_invalid_opcode;
  DiagFieldDecoded("diag_command", command->Opcode(), true, command->Name(), nullptr);
  int32 offset = 1;
  for (int32 e = 0; e < command->CountDiagRegisterEvents(); e++) {
    const HCIEventInfo_t* event = g_diagdef_db.FindEventByName(command->DiagRegisterEventAt(e));
    if (event == nullptr) return eSTAT_unknown_event_code;
    for (int32 p = 0; p < event->CountParams(); p++) {
      const HCIParamInfo_t* param = event->ParamAt(p);
      // Reserved fields are not counted, so they take no room in the record;
      // nor do the nameless tunnelled packets, which are no counters.
      if (!IsCountedParam(param)) continue;
      // Counts before this point have already been delivered when a short record fails.
      if (length - offset < 8) return eSTAT_data_length_mismatch;
      RunningCountDecoded(param->Name(), LoadUINT64BigEndian(record + offset), param->Note());
      offset += 8;
    }
  }
  return eSTAT_ok;
}

// Byte 0 tells the direction: 0 is followed by a command (two opcode bytes, a length), 1 by an
// event (code, length). A packet that is too short for its header or not in the database is no
// error: nothing is reported and *remaining stays as it was.
status_t DiagDecoder_t::DecodeTunnelledHCI(int32* remaining, const uint8* data) {
  const int32 available = *remaining;
  if (available <= 0) return eSTAT_ok;
  const uint8 direction = data[0];
  if (direction == 0) {
    if (available - 1 < 3) return eSTAT_ok;
    const uint16 opcode = ReadUINT16LittleEndian(data + 1);
    const HCICommandInfo_t* command = g_hcidef_db.FindCommand(opcode);
    if (command == nullptr) return eSTAT_ok;
    DiagFieldDecoded("Direction", 0, true, "HCI command", nullptr);
    DiagFieldDecoded("diag_hci_command", opcode, true, command->Name(), nullptr);
    // The length byte tells what the controller had; the message may hold less.
    int32 params = data[3];
    // With 62 bytes available and a length byte of 100, only 58 parameter bytes are decoded.
    if (params > available - 4) params = available - 4;
    int32 left = params;
    const status_t status = DecodeCommandParams(command, data + 4, &left);
    // Running short here means that the copy was cut, so it is reported as a field and the outer
    // message goes on decoding.
    if (RanShort(status)) {
      DiagFieldDecoded("<<<TRUNCATED>>>", 0, false, "The HCI command packet was legitimately truncated", nullptr);
    } else if (!success(status)) {
      return status;
    }
    *remaining = available - 4 - (params - (left < 0 ? 0 : left));
    return eSTAT_ok;
  }
  if (direction == 1) {
    if (available - 1 < 2) return eSTAT_ok;
    const HCIEventInfo_t* event = g_hcidef_db.FindEvent(data[1]);
    if (event == nullptr) return eSTAT_ok;
    DiagFieldDecoded("Direction", 1, true, "HCI event", nullptr);
    DiagFieldDecoded("diag_hci_event", event->Code(), true, event->Name(), nullptr);
    // The event header is one byte shorter than the command header, so at most available - 3 bytes
    // are parameters.
    int32 params = data[2];
    if (params > available - 3) params = available - 3;
    int32 left = params;
    const status_t status = DecodeEventParams(event, data + 3, &left);
    if (RanShort(status)) {
      DiagFieldDecoded("<<<TRUNCATED>>>", 0, false, "The HCI event packet was legitimately truncated", nullptr);
    } else if (!success(status)) {
      return status;
    }
    *remaining = available - 3 - (params - (left < 0 ? 0 : left));
    return eSTAT_ok;
  }
  return eSTAT_ok;
}

// The low bit of the first byte is the transaction id and the rest the opcode. There is no length
// byte, so the PDU is offered all the bytes that are left.
status_t DiagDecoder_t::DecodeLMPMessage(int32* remaining, const uint8* data) {
  const int32 available = *remaining;
  if (available <= 0) return eSTAT_ok;
  const uint8 first = data[0];
  uint16 code = (uint16)(first >> 1);
  int32 header = 1;
  if (first >= 248) {
    // An escape opcode: the extended opcode follows.
    if (available < 2) return eSTAT_ok;
    // The escape opcode becomes the high byte of the code: 0xFE followed by 0x01 gives 0x7F01.
    code = (uint16)((code << 8) | data[1]);
    header = 2;
  }
  const HCIEventInfo_t* pdu = g_lmpdef_db.FindEvent(code);
  if (pdu == nullptr) return eSTAT_ok;
  DiagFieldDecoded("Transaction_ID", first & 1, true, nullptr, nullptr);
  DiagFieldDecoded("Opcode", code, true, pdu->Name(), nullptr);
  int32 left = available - header;
  m_in_lmp_message = true;
  const status_t status = DecodeEventParams(pdu, data + header, &left);
  // Cleared before the status is looked at, so that no return below leaves InLMPMessage() true.
  m_in_lmp_message = false;
  if (RanShort(status)) {
    DiagFieldDecoded("<<<TRUNCATED>>>", 0, false, "The LMP message packet was legitimately truncated", nullptr);
    *remaining = 0;
    // A cut PDU has used up the message, so nothing is left for later parameters.
    return eSTAT_ok;
  }
  if (!success(status)) return status;
  *remaining = left < 0 ? 0 : left;
  return eSTAT_ok;
}

// ---- The decoder base's hooks into this decoder --------------------------------

status_t DiagDecoder_t::DecodeDiagAggregate(const HCIParamInfo_t& param, int32* remaining, const uint8* data) {
  // Any aggregate type other than the LMP one is read as a tunnelled HCI packet.
  if (param.Type() == eHCIPT_aggregate_LMP_MESSAGE) return DecodeLMPMessage(remaining, data);
  return DecodeTunnelledHCI(remaining, data);
}

const List_t<HCIEnumValue_t>* DiagDecoder_t::DiagLMPOpcodeNames() { return LMPOpcodeNames(); }
