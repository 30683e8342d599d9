#include "hcidefdb/codec/hcicommandencoder.h"

#include <cstring>

#include "hcidefdb/hcidefdb.h"
#include "win32support/assertsupport.h"

namespace {
}  // namespace

status_t HCICommandEncoder_t::ReportError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  status_t status = VReportError(format, args);
  va_end(args);
  return status;
}

status_t HCICommandEncoder_t::EncodeCommand(const BTProtocolContainer_t& container, uint8* packet) {
  if (!container.VerifyContent()) return eSTAT_invalid_command;
  // A checked content holds at most cMaxParams parameters.
  uint8 used[BTProtocolContainer_t::cMaxParams];
  std::memset(used, 0, (size_t)container.CountParams());

  const int32 opcode_index = container.FindParameterIndex("opcode");
  if (opcode_index < 0) {
    ReportError("Missing parameter \"opcode\"");
    return eSTAT_missing_parameter;
  }
  used[opcode_index] = 1;
  uint32 value = 0;
  bool has_int = false;
  bool is_signed = false;
  const char* text = container.FindParameterValue("opcode", value, has_int, is_signed);
  const HCICommandInfo_t* command = nullptr;
  if (has_int) {
    // An opcode is 16 bits; a wider number is refused rather than cut to a
    // command that the caller did not ask for.
    if (value <= 0xFFFF) command = g_hcidef_db.FindCommand((uint16)value);
    if (command == nullptr) {
      ReportError("Invalid parameter \"opcode\" value 0x%X", value);
      return eSTAT_invalid_opcode;
    }
  } else if (text != nullptr) {
    command = g_hcidef_db.FindCommandByName(text);
    // Scripts and the command line hand numbers over as text ("0x0C03").
    uint32 number = 0;
    if (command == nullptr && ConvertStringToUINT32(text, number) && number <= 0xFFFF)
      command = g_hcidef_db.FindCommand((uint16)number);
    if (command == nullptr) {
      ReportError("Invalid parameter \"opcode\" string value \"%s\"", text);
      return eSTAT_invalid_opcode;
    }
  } else {
    ReportError("Missing parameter \"opcode\"");
    return eSTAT_missing_parameter;
  }

  packet[0] = (uint8)command->Opcode();
  packet[1] = (uint8)(command->Opcode() >> 8);
  int32 count = 0;
  status_t status = AddParamsToCommandBuffer(command, container, packet + 3, 255, used, &count, nullptr, nullptr);
  if (!success(status)) return status;

  for (int32 i = 0; i < container.CountParams(); i++) {
    if (used[i] == 0) {
      ReportError("Extra parameter \"%s\"", container.ParamName(i));
      return eSTAT_extra_parameter;
    }
  }
  // The capacity given above keeps the count in range.
  ASSERT_TEXT(count <= 255, "param_len <= 255");
  packet[2] = (uint8)count;
  return eSTAT_ok;
}
