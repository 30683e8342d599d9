// TEMPORARY STUB - replaced by the real implementation.
#include "win32support/systemtime.h"
#include <ctime>
uint64 GetSystemTimeUs(TimeStamp_t* lt) {
  timespec ts; clock_gettime(CLOCK_MONOTONIC, &ts);
  if (lt) { timespec r; clock_gettime(CLOCK_REALTIME, &r); tm t; localtime_r(&r.tv_sec, &t);
    lt->year = t.tm_year + 1900; lt->month = t.tm_mon + 1; lt->day_of_week = t.tm_wday; lt->day = t.tm_mday; lt->hour = t.tm_hour; lt->minute = t.tm_min; lt->second = t.tm_sec; lt->microseconds = r.tv_nsec / 1000; }
  return (uint64)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}
uint64 GetSystemTimeMs(TimeStamp_t* lt) { return GetSystemTimeUs(lt) / 1000; }
