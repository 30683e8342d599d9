#pragma once
// Process-wide monotonic time in microseconds and the local date and time.
#include "win32support/supportdefs.h"

#pragma pack(push, 1)
struct TimeStamp_t {
  uint16 year;
  uint8 month;         // 1-12
  uint8 day_of_week;   // 0 = Sunday
  uint8 day;           // day of month
  uint8 hour;
  uint8 minute;
  uint8 second;
  uint32 microseconds; // 0-999999
};
#pragma pack(pop)
static_assert(sizeof(TimeStamp_t) == 12, "TimeStamp_t is a 12-byte stored record");

uint64 GetSystemTimeUs(TimeStamp_t* local_time = nullptr);
uint64 GetSystemTimeMs(TimeStamp_t* local_time = nullptr);
