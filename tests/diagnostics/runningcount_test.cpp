// Running counts: hardware counters of 8, 16 and 32 bits added up into 64-bit
// totals across their wraps.
#include <gtest/gtest.h>

#include <vector>

#include "diagnostics/diagrunningcount.h"

namespace {

// Readings of one hardware counter in the order they are taken, and the total expected after the
// last; the first is counted from zero.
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
    uint64 total = 0;
    uint32 last = 0;
    for (uint32 reading : test.readings) {
      // The counter's width is not passed in. A reading below the last one means a wrap: 250
      // followed by 4 gives 256 + 4 = 260. The update needs the last reading besides the total,
      // which may have outgrown the counter.
      total = DiagRunningCountUpdate(total, last, reading);
      last = reading;
    }
    EXPECT_EQ(total, test.total);
  }
}

}  // namespace
