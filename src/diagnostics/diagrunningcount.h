#pragma once
// One running count of a diagnostics command: a hardware counter of 8, 16 or
// 32 bits read again and again, added up into a 64-bit total that keeps
// counting when the counter wraps. The same record goes with each
// running-counts report to the log and the script clients.
#include "win32support/supportdefs.h"

struct DiagRunningCount_t {
  // Not owned: the parameter's name in the diagnostics definition database,
  // which lives as long as the program.
  const char* name;
  // The 64-bit total.
  uint64 value;
  // The counter's last reading.
  uint32 last_raw_value = 0;

  // A fresh reading of the counter. A reading below the last one means the
  // counter wrapped; its width is judged from the last reading (above 0xFFFF
  // 32 bits, above 0xFF 16 bits, else 8 bits).
  void Update(uint32 raw_value);
  void Reset() {
    value = 0;
    last_raw_value = 0;
  }
};
