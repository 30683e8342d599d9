#pragma once
// Names the fields of one over-the-air firmware update packet for the packet
// log. The packet decoder derives from it and formats each field.
#include "win32support/supportdefs.h"

class OTAFWUDecoder_t {
 public:
  virtual ~OTAFWUDecoder_t() = default;

  // Reports the packet's fields in order through OTAFWUFieldDecoded; fields
  // reported before an error stay reported. 0, eSTAT_missing_parameter,
  // eSTAT_extra_parameter, eSTAT_value_out_of_bounds or
  // eSTAT_l2cap_unknown_signal (a command code the protocol does not have).
  status_t DecodeOTAFWUPacket(const uint8* data, int32 length);

  // The command's name, or null for a code the protocol does not have.
  static const char* CommandName(uint8 code);

 protected:
  // text may be null.
  virtual void OTAFWUFieldDecoded(const char* name, uint32 value, bool has_value, const char* text) = 0;
};
