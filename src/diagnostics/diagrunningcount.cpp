#include "diagnostics/diagrunningcount.h"

void DiagRunningCount_t::Update(uint32 raw_value) {
  const uint32 last = last_raw_value;
  if (raw_value == last) return;
  if (raw_value > last) {
    value += raw_value - last;
  } else {
    const int32 width = last > 0xFFFF ? 32 : last > 0xFF ? 16 : 8;
    const uint64 low_mask = ((uint64)1 << width) - 1;
    value = ((value & ~low_mask) + ((uint64)1 << width)) | raw_value;
  }
  last_raw_value = raw_value;
}
