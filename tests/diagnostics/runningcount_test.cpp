// Running counts: hardware counters of 8, 16 and 32 bits added up into 64-bit
// totals across their wraps.
#include <gtest/gtest.h>

#include <vector>

#include "diagnostics/diagrunningcount.h"

namespace {

struct Case_t {
  const char* title;
  std::vector<uint32> readings;
  uint64 total;
};

TEST(DiagRunningCount, TotalsFollowTheReadingsAcrossWraps) {
  const std::vector<Case_t> cases = {
      {"rising", {10, 25, 25, 40}, 40},
      {"8-bit wrap", {250, 4}, 260},
      {"16-bit wrap", {0xFFF0, 0x0010}, 0x10010},
      {"32-bit wrap", {0xFFFFFF00u, 0x10}, 0x100000010ull},
      {"16-bit counter wraps twice", {0x8000, 0xFFFF, 0x0001, 0x9000, 0x0002}, 0x20002},
      {"8-bit counter wraps again after its total passed 8 bits", {250, 4, 200, 2}, 514},
      {"16-bit counter wraps four times past 64 KiB", {0xF000, 0x1000, 0xF000, 0x1000, 0xF000, 0x1000, 0xF000, 0x1000},
       0x41000},
  };
  for (const Case_t& test : cases) {
    SCOPED_TRACE(test.title);
    DiagRunningCount_t count{"ACL_Packets_Sent", 0};
    for (uint32 reading : test.readings) count.Update(reading);
    EXPECT_EQ(count.value, test.total);
    EXPECT_EQ(count.last_raw_value, test.readings.back());
  }
}

TEST(DiagRunningCount, ResetRestartsFromTheNextReading) {
  DiagRunningCount_t count{"Header_Errors", 0};
  count.Update(200);
  count.Update(3);
  ASSERT_EQ(count.value, 259u);
  count.Reset();
  EXPECT_EQ(count.value, 0u);
  EXPECT_EQ(count.last_raw_value, 0u);
  count.Update(7);
  EXPECT_EQ(count.value, 7u);
}

}  // namespace
