#pragma once
// The counters the microsecond clock reads: a fine monotonic counter with a
// known rate (standing in for the processor's cycle counter), a 32-bit
// millisecond tick counter, and the local date and time.
//
// Both counters come from CLOCK_MONOTONIC, so they never step when the user
// changes the date, and a reading of one always agrees with the other.
#include <cstdint>

// CLOCK_MONOTONIC in nanoseconds.
uint64_t PlatformReadFineCounter();
// Counts of the fine counter per microsecond (its "MHz").
inline constexpr uint32_t cPlatformFineCounterMHz = 1000;

// Milliseconds of CLOCK_MONOTONIC, truncated to 32 bits: it wraps to 0 after
// 2^32 ms (about 49.7 days of uptime), as the system's tick count does.
uint32_t PlatformReadTickMs();
// The tick counter steps by one millisecond: its increment in 100 ns units.
inline constexpr uint32_t cPlatformTickIncrement100ns = 10000;

// The local date and time, to the millisecond.
struct PlatformLocalTime_t {
  uint16_t year;
  uint8_t month;        // 1-12
  uint8_t day_of_week;  // 0 = Sunday
  uint8_t day;          // 1-31
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint16_t milliseconds;
};
void PlatformReadLocalTime(PlatformLocalTime_t& out);
