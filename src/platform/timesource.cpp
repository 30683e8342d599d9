/*
 * Reads the system clocks on demand and keeps no state: two counters scale one monotonic clock,
 * and the calendar fields come from the realtime clock.
 */
#include "platform/timesource.h"

#include <ctime>

uint64_t PlatformReadFineCounter() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

uint32_t PlatformReadTickMs() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The sum is formed in 64 bits and cut last, so 4294967 s and 296 ms, exactly 2^32 ms, gives 0.
  return (uint32_t)((uint64_t)now.tv_sec * 1000ull + (uint64_t)now.tv_nsec / 1000000ull);
}

void PlatformReadLocalTime(PlatformLocalTime_t& out) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm fields{};
  time_t seconds = now.tv_sec;
  // UTC fills the fields when the local conversion fails.
  if (::localtime_r(&seconds, &fields) == nullptr) ::gmtime_r(&seconds, &fields);
  out.year = (uint16_t)(fields.tm_year + 1900);
  out.month = (uint8_t)(fields.tm_mon + 1);
  out.day_of_week = (uint8_t)fields.tm_wday;
  out.day = (uint8_t)fields.tm_mday;
  out.hour = (uint8_t)fields.tm_hour;
  out.minute = (uint8_t)fields.tm_min;
  // A leap second (60) is folded into 59 so that the fields stay in range.
  out.second = (uint8_t)(fields.tm_sec > 59 ? 59 : fields.tm_sec);
  out.milliseconds = (uint16_t)(now.tv_nsec / 1000000);
}
