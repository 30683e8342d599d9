/*
 * Adds up a wrapping counter. The wrap branch needs total's low bits to equal last.
 */
#include "diagnostics/diagrunningcount.h"

uint64 DiagRunningCountUpdate(uint64 total, uint32 last, uint32 raw) {
  if (raw == last) return total;
  if (raw > last) return total + (raw - last);
  const int32 width = last > 0xFFFF ? 32 : last > 0xFF ? 16 : 8;
  const uint64 low_mask = ((uint64)1 << width) - 1;
  // Total 0x1F0, last 0xF0 and raw 0x05 give width 8 and 0x205.
  return ((total & ~low_mask) + ((uint64)1 << width)) | raw;
}
