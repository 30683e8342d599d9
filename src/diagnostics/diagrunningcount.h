#pragma once
// Running counts: a hardware counter of 8, 16 or 32 bits read again and
// again, added up into a 64-bit total that keeps counting when the counter
// wraps. The totals travel as DiagRunningCount_t records (name and total) of
// the server's script events; the registrations keep the last readings beside
// them.
#include "win32support/supportdefs.h"

// The total after a fresh reading raw of a counter whose last reading was
// last. A reading below the last one means the counter wrapped; its width is
// judged from the last reading (above 0xFFFF 32 bits, above 0xFF 16 bits,
// else 8 bits).
uint64 DiagRunningCountUpdate(uint64 total, uint32 last, uint32 raw);
