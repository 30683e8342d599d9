#include "diagnostics/diagrunningcount.h"

DiagRunningCount_t::DiagRunningCount_t(const char* name)
    : m_name(DuplicateString(name != nullptr ? name : "")), m_running_count(0), m_last_raw_value(0) {}

DiagRunningCount_t::~DiagRunningCount_t() { delete[] m_name; }

void DiagRunningCount_t::Update(uint32 raw_value) {
  const uint32 last = m_last_raw_value;
  if (raw_value == last) return;
  if (raw_value > last) {
    m_running_count += raw_value - last;
  } else {
    const int32 width = last > 0xFFFF ? 32 : last > 0xFF ? 16 : 8;
    const uint64 low_mask = ((uint64)1 << width) - 1;
    m_running_count = ((m_running_count & ~low_mask) + ((uint64)1 << width)) | raw_value;
  }
  m_last_raw_value = raw_value;
}
