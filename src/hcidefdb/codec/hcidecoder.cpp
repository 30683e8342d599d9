/*
 * Decodes one HCI packet by checking its header, finding its description in g_hcidef_db and having
 * the base class decode the parameters. Results go out through HCIFieldDecoded as they are found,
 * header first, so a receiver may already hold fields when an error status comes back.
 * m_decoding_command_complete is set before the parameters on both paths, so no value from an
 * earlier packet remains.
 */
#include "hcidefdb/codec/hcidecoder.h"

#include <cstring>

#include "win32support/byteorder.h"
#include "hcidefdb/hcidefdb.h"

namespace {
constexpr int32 cMaxRawBytes = 260;
}  // namespace

status_t HCIDecoder_t::DecodeEvent(const uint8* packet, int32 length) {
  if (length < 2) return eSTAT_data_length_mismatch;
  const HCIEventInfo_t* event = g_hcidef_db.FindEvent(packet[0]);
  if (event == nullptr) return eSTAT_unknown_event_code;
  int32 remaining = packet[1];
  // With 11 bytes received, a claimed length of 10 fails, as only 9 follow the header.
  if (remaining > length - 2) return eSTAT_data_length_mismatch;

  HCIFieldDecoded("event", event->Code(), 1, false, event->Name(), nullptr);
  m_decoding_command_complete = packet[0] == 0x0E;
  if (g_allow_decode_errors) {
    // " XX" per byte, then " ... " when the packet is longer than shown.
    char dump[3 * cMaxRawBytes + sizeof(" ... ")];
    char* out = dump;
    const int32 total = remaining + 2;
    for (int32 i = 0; i < total && i < cMaxRawBytes; i++) {
      *out++ = ' ';
      FormatHexByte(out, packet[i]);
      out += 2;
    }
    if (total > cMaxRawBytes) {
      std::memcpy(out, " ... ", sizeof(" ... ") - 1);
      out += sizeof(" ... ") - 1;
    }
    *out = 0;
    HCIFieldDecoded("__raw_bytes", 0, 0, false, dump, nullptr);
  }
  status_t status = DecodeEventParams(event, packet + 2, &remaining);
  // Counts as decoded, and returns before the check for leftover bytes.
  if (status == eSTAT_command_complete_failed) return eSTAT_ok;
  if (!success(status)) return status;
  if (remaining > 0 && !g_allow_decode_errors) return eSTAT_extra_parameter;
  return eSTAT_ok;
}

status_t HCIDecoder_t::DecodeCommand(const uint8* packet, int32 length) {
  if (length < 3) return eSTAT_data_length_mismatch;
  const uint16 opcode = ReadUINT16LittleEndian(packet);
  const HCICommandInfo_t* command = g_hcidef_db.FindCommand(opcode);
  if (command == nullptr) return eSTAT_invalid_opcode;
  int32 remaining = packet[2];
  if (remaining > length - 3) return eSTAT_data_length_mismatch;
  HCIFieldDecoded("opcode", opcode, 1, false, command->Name(), nullptr);
  m_decoding_command_complete = false;
  status_t status = DecodeCommandParams(command, packet + 3, &remaining);
  if (!success(status)) return status;
  // Leftover bytes are refused here even when g_allow_decode_errors is set, unlike in DecodeEvent.
  if (remaining > 0) return eSTAT_extra_parameter;
  return eSTAT_ok;
}
