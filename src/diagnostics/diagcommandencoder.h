#pragma once
// A request's named values ("diag_command" and one value per parameter) into
// one diagnostics message: the opcode byte, then at most 62 parameter bytes.
// The transport's diagnostics part derives from it and reports the errors as
// lines of its transport.
#include <cstdarg>

#include "diagnostics/diagdecoder.h"
#include "hcidefdb/codec/hcidefencoderbase.h"

class DiagCommandEncoder_t : public HCIDefEncoderBase_t {
 public:
  // Formats nothing itself: hands the format and its arguments on.
  status_t ReportError(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  virtual status_t VReportError(const char* format, va_list args) = 0;

  // message holds c_diag_message_size bytes; length gets the message's length.
  status_t EncodeDiagCommand(const BTProtocolContainer_t& container, uint8* message, int32* length);
};
