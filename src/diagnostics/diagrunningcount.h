#pragma once
// One running count: a hardware counter of 8, 16 or 32 bits read again and
// again, added up into a 64-bit total that keeps counting when the counter
// wraps.
#include "win32support/supportdefs.h"

class DiagRunningCount_t {
 public:
  explicit DiagRunningCount_t(const char* name);
  ~DiagRunningCount_t();
  DiagRunningCount_t(const DiagRunningCount_t&) = delete;
  DiagRunningCount_t& operator=(const DiagRunningCount_t&) = delete;

  const char* Name() const { return m_name; }
  uint64 Total() const { return m_running_count; }
  uint32 LastRawValue() const { return m_last_raw_value; }

  // A fresh reading of the counter. A reading below the last one means the
  // counter wrapped; its width is judged from the last reading.
  void Update(uint32 raw_value);
  void Reset() {
    m_running_count = 0;
    m_last_raw_value = 0;
  }

 private:
  char* m_name;
  uint64 m_running_count;
  uint32 m_last_raw_value;
};
