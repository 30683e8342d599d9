#pragma once
// Turns a request ("opcode" and one named value per parameter) into the bytes
// of an HCI command packet: opcode (little-endian), parameter length, parameters.
#include <cstdarg>

#include "hcidefdb/codec/hcidefencoderbase.h"

class HCICommandEncoder_t : public HCIDefEncoderBase_t {
 public:
  // Room for the header and the longest parameter block.
  static constexpr int32 cMaxPacketSize = 3 + 255;

  status_t ReportError(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  virtual status_t VReportError(const char* format, va_list args) = 0;

  // packet holds at least cMaxPacketSize bytes.
  status_t EncodeCommand(const BTProtocolContainer_t& container, uint8* packet);
};
