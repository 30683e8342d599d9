#pragma once
// One L2CAP signalling command (the payload of a packet on CID 0x0001) as
// named fields with value texts and notes, and the PSM name lookups shared by
// the L2CAP state, this decoder and the packet decoder.
#include "win32support/supportdefs.h"

class L2CAPSignalDecoder_t {
 public:
  virtual ~L2CAPSignalDecoder_t() = default;
  // Every field goes through here; has_value is false only for "Data".
  virtual void L2CAPFieldDecoded(const char* name, uint32 value, bool has_value, const char* text,
                                 const char* note) = 0;

  // 0, or the status of the first problem found (the fields up to it are
  // emitted).
  status_t DecodeSignallingPacket(const uint8* bytes, int32 size);
};

// The display text of a PSM ("Unknown" for other odd values, "Illegal" for
// even ones).
const char* L2CAPPSMName(uint16 psm);
// The service of a PSM or of a one-byte service code; "ERROR" for others.
const char* L2CAPServiceNameForPSM(uint16 psm_or_code);
// The PSM a service name selects, 0 when unknown.
uint16 L2CAPPSMForServiceName(const char* name);
