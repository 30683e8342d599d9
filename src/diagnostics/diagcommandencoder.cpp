/*
 * Turns a container of named values into one diagnostics message. EncodeDiagCommand finds the
 * command in g_diagdef_db from "diag_command", writes its opcode and lets the encoder base add the
 * parameters behind it. An array of marks, one per container entry, records what has been used, so
 * that leftover entries can be refused. Errors go through ReportError to the deriving class.
 */
#include "diagnostics/diagcommandencoder.h"

#include <cstring>

#include "hcidefdb/hcidefdb.h"
#include "win32support/assertsupport.h"

namespace {
}  // namespace

// The argument list is valid only until va_end, so VReportError has to finish with it before it
// returns.
status_t DiagCommandEncoder_t::ReportError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const status_t status = VReportError(format, args);
  va_end(args);
  return status;
}

status_t DiagCommandEncoder_t::EncodeDiagCommand(const BTProtocolContainer_t& container, uint8* message,
                                                 int32* length) {
  *length = 0;
  // This failure is returned without a reported error line, and *length stays 0 as on the other
  // failures.
  if (!container.VerifyContent()) return eSTAT_invalid_command;
  uint8 used[BTProtocolContainer_t::cMaxParams];
  std::memset(used, 0, sizeof used);

  const int32 index = container.FindParameterIndex("diag_command");
  uint32 value = 0;
  bool has_int = false;
  bool is_signed = false;
  const char* text = index < 0 ? nullptr : container.FindParameterValue("diag_command", value, has_int, is_signed);
  if (index < 0 || (!has_int && text == nullptr)) {
    ReportError("Missing parameter \"diag_command\"");
    return eSTAT_missing_parameter;
  }
  // Marked here because the command name is no parameter of the command and would otherwise be
  // reported as extra below.
  used[index] = 1;
  const HCICommandInfo_t* command = nullptr;
  if (has_int) {
    // Opcodes are 16 bits; a wider number names no command rather than the
    // one its low bits happen to give.
    if (value <= 0xFFFF) command = g_diagdef_db.FindCommand((uint16)value);
    if (command == nullptr) {
      ReportError("Invalid parameter \"diag_command\" value 0x%X", value);
      return eSTAT_invalid_opcode;
    }
  } else {
    // A name is tried before a number, so a command whose name reads like a number would win.
    command = g_diagdef_db.FindCommandByName(text);
    // Scripts hand numbers over as text ("0xF4") as well.
    uint32 number = 0;
    if (command == nullptr && ConvertStringToUINT32(text, number) && number <= 0xFFFF)
      command = g_diagdef_db.FindCommand((uint16)number);
    if (command == nullptr) {
      ReportError("Invalid parameter \"diag_command\" string value \"%s\"", text);
      return eSTAT_invalid_opcode;
    }
  }

  message[0] = (uint8)command->Opcode();
  int32 count = 0;
  // One byte of the capacity is already taken by the opcode.
  const status_t status = AddParamsToCommandBuffer(command, container, message + 1, c_diag_message_size - 1, used,
                                                   &count, nullptr, nullptr);
  if (!success(status)) return status;
  // An entry without a mark matched nothing in the command's definition; refusing it keeps a
  // misspelt name from going unnoticed.
  for (int32 i = 0; i < container.CountParams(); i++) {
    if (used[i] == 0) {
      ReportError("Extra parameter \"%s\"", container.ParamName(i));
      return eSTAT_extra_parameter;
    }
  }
  // The capacity given above keeps the count in range.
  ASSERT_TEXT(count <= c_diag_message_size - 1, "param_len <= 62");
  *length = count + 1;
  return eSTAT_ok;
}
