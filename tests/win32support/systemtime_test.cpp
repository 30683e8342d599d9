#include "win32support/systemtime.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "assertcollector.h"
#include "debugoutput.h"
#include "platform/diagnostics.h"
#include "platform/registry.h"

namespace {

const char* const cKey = "SOFTWARE\\KQ";
const char* const cMHzValue = "real~MHz";
const char* const cResolutionValue = "GetTickCount resolution us";

using testenv::AssertCollector;

// Milliseconds since 1970 of a date and time (taken as local time by the fake).
int64_t EpochMs(int year, int month, int day, int hour, int minute, int second, int ms) {
  tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return (int64_t)timegm(&fields) * 1000 + ms;
}

TimeStamp_t StampOf(int64_t epoch_ms, uint32 extra_us = 0) {
  time_t seconds = (time_t)(epoch_ms / 1000);
  tm fields{};
  gmtime_r(&seconds, &fields);
  TimeStamp_t stamp;
  stamp.year = (uint16)(fields.tm_year + 1900);
  stamp.month = (uint8)(fields.tm_mon + 1);
  stamp.day_of_week = (uint8)fields.tm_wday;
  stamp.day = (uint8)fields.tm_mday;
  stamp.hour = (uint8)fields.tm_hour;
  stamp.minute = (uint8)fields.tm_min;
  stamp.second = (uint8)fields.tm_sec;
  stamp.microseconds = (uint32)(epoch_ms % 1000) * 1000 + extra_us;
  return stamp;
}

std::string Describe(const TimeStamp_t& t) {
  char text[80];
  snprintf(text, sizeof text, "%04u-%02u-%02u (dow %u) %02u:%02u:%02u.%06u", t.year, t.month, t.day,
           t.day_of_week, t.hour, t.minute, t.second, t.microseconds);
  return text;
}

bool SameStamp(const TimeStamp_t& a, const TimeStamp_t& b) { return Describe(a) == Describe(b); }

bool StampBefore(const TimeStamp_t& a, const TimeStamp_t& b) {
  return std::make_tuple(a.year, a.month, a.day, a.hour, a.minute, a.second, a.microseconds) <
         std::make_tuple(b.year, b.month, b.day, b.hour, b.minute, b.second, b.microseconds);
}

// A clock's counters under the test's control. "now" is the true time in
// nanoseconds; the counters and the local time follow it.
class FakeTimeSource : public SystemTimeSource_t {
 public:
  uint64_t now_ns = 0;
  uint64_t cycles_per_us = 1000;  // the counter's true rate
  int64_t cycle_offset = 0;       // a jump of the counter (backwards: negative)
  uint64_t ns_per_cycle_read = 0; // time that passes with each counter read
  uint32_t tick_step_ms = 1;
  uint64_t tick_offset_ms = 0;
  bool increment_known = true;
  uint32_t increment_100ns = 10000;
  bool mhz_known = true;
  uint32_t known_mhz = 1000;
  int64_t local_base_ms = EpochMs(2024, 5, 10, 12, 0, 0, 0);  // local time at now 0
  int64_t local_offset_ms = 0;                                // steps of the local clock
  bool local_frozen = false;
  TimeStamp_t frozen_local{};
  bool wrong_day_of_week_at_midnight = false;
  int sleeps = 0;

  void AdvanceUs(uint64_t us) { now_ns += us * 1000; }
  void JumpCyclesUs(int64_t us) { cycle_offset += us * (int64_t)cycles_per_us; }
  uint64_t TickMs64() const {
    uint64_t ms = now_ns / 1000000;
    return tick_offset_ms + ms - ms % tick_step_ms;
  }
  uint64_t TickTimeUs() const { return TickMs64() * 1000; }
  int64_t LocalMs() const { return local_base_ms + (int64_t)(now_ns / 1000000) + local_offset_ms; }

  uint64 ReadCycles() override {
    now_ns += ns_per_cycle_read;
    return (uint64)((int64_t)(now_ns * cycles_per_us / 1000) + cycle_offset);
  }
  uint32 ReadTickMs() override { return (uint32)TickMs64(); }
  void ReadLocalTime(TimeStamp_t& out) override {
    if (local_frozen) {
      out = frozen_local;
      return;
    }
    out = StampOf(LocalMs());
    if (wrong_day_of_week_at_midnight && out.hour == 0) out.day_of_week = (uint8)((out.day_of_week + 1) % 7);
  }
  bool TimeIncrement100ns(uint32& out) override {
    out = increment_100ns;
    return increment_known;
  }
  bool ReadKnownMHz(uint32& out) override {
    out = known_mhz;
    return mhz_known;
  }
  void SleepMs(uint32 milliseconds) override {
    ++sleeps;
    now_ns += (uint64_t)milliseconds * 1000000;
  }
};

uint32 RegistryDWORD(const char* value, uint32 missing = 0) {
  uint32 out = 0;
  return success(RegGetDWORD(eREG_machine, cKey, value, out)) ? out : missing;
}

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteKey(eREG_machine, cKey);
  }
  void TearDown() override { RegDeleteKey(eREG_machine, cKey); }
  AssertCollector asserts;
  testenv::DebugOutputCapture debugger;
  FakeTimeSource source;
};

// ---- Start-up and calibration -------------------------------------------------

TEST_F(ClockTest, KnownRatesStartWithoutMeasuringOrWriting) {
  {
    SystemTime_t clock(source);
    EXPECT_EQ(clock.MHz(), 1000u);
    EXPECT_EQ(clock.TickResolutionUs(), 1000u);
    EXPECT_EQ(clock.GetSystemTimeUs(), 0u);
  }
  EXPECT_FALSE(RegKeyExists(eREG_machine, cKey));
  EXPECT_TRUE(asserts.texts().empty());
}

TEST_F(ClockTest, CalibrationSourcesInOrder) {
  struct Case_t {
    const char* name;
    uint32 registry_mhz;         // 0: absent
    bool os_mhz_known;
    bool increment_known;
    uint32 increment_100ns;
    uint32 registry_resolution;  // 0: absent
    uint32 expect_mhz;
    uint32 expect_resolution;
  };
  const Case_t cases[] = {
      {"own value before the OS rate", 1234, true, true, 10000, 0, 1234, 1000},
      {"OS rate", 0, true, true, 10000, 0, 1000, 1000},
      {"increment rounded to us", 0, true, true, 156250, 0, 1000, 15625},
      {"increment before stored resolution", 0, true, true, 10000, 15625, 1000, 1000},
      {"stored resolution without increment", 0, true, false, 0, 15625, 1000, 15625},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteKey(eREG_machine, cKey);
    if (c.registry_mhz) {
      ASSERT_TRUE(success(RegSetDWORD(eREG_machine, cKey, cMHzValue, c.registry_mhz)));
    }
    if (c.registry_resolution) {
      ASSERT_TRUE(success(RegSetDWORD(eREG_machine, cKey, cResolutionValue, c.registry_resolution)));
    }
    source.mhz_known = c.os_mhz_known;
    source.increment_known = c.increment_known;
    source.increment_100ns = c.increment_100ns;
    SystemTime_t clock(source);
    EXPECT_EQ(clock.MHz(), c.expect_mhz);
    EXPECT_EQ(clock.RegistryMHz(), c.expect_mhz);
    EXPECT_EQ(clock.TickResolutionUs(), c.expect_resolution);
    EXPECT_EQ(RegistryDWORD(cMHzValue), c.registry_mhz);
    EXPECT_EQ(RegistryDWORD(cResolutionValue), c.registry_resolution);
  }
  EXPECT_TRUE(asserts.texts().empty());
}

// No stored values and no known rates: 16 ms ticks and a 2400 MHz counter,
// time passing 1 us per counter read, starting on a tick. The sample is taken
// 1 us after tick 0; ten equal steps after the first end the measuring at tick
// 176, so elapsed = 2400 * 175999 cycles, and nine tenths of that over 176 ms
// is 2159.98... cycles per us: 2159.
TEST_F(ClockTest, FirstStartMeasuresAndStoresNineTenthsOfTheRate) {
  source.mhz_known = false;
  source.increment_known = false;
  source.tick_step_ms = 16;
  source.cycles_per_us = 2400;
  source.ns_per_cycle_read = 1000;
  {
    SystemTime_t clock(source);
    EXPECT_EQ(clock.MHz(), 2159u);
    EXPECT_EQ(clock.TickResolutionUs(), 16000u);
    EXPECT_EQ(RegistryDWORD(cMHzValue), 2159u);
    EXPECT_EQ(RegistryDWORD(cResolutionValue), 16000u);
  }
  EXPECT_TRUE(asserts.texts().empty());

  // The next start finds them and measures nothing.
  source.ns_per_cycle_read = 0;
  SystemTime_t again(source);
  EXPECT_EQ(again.MHz(), 2159u);
  EXPECT_EQ(again.TickResolutionUs(), 16000u);
}

TEST_F(ClockTest, MeasuredStepThatContradictsTheKnownResolutionIsReported) {
  source.mhz_known = false;      // forces the measuring
  source.increment_100ns = 10000; // says 1 ms, the counter steps by 16 ms
  source.tick_step_ms = 16;
  source.ns_per_cycle_read = 1000;
  SystemTime_t clock(source);
  EXPECT_EQ(clock.TickResolutionUs(), 1000u);
  ASSERT_EQ(asserts.count(), 1u);
  EXPECT_EQ(asserts.texts()[0], "abs(discrepancy_ms) <= 1");
  EXPECT_EQ(RegistryDWORD(cResolutionValue), 0u);  // a known value is not stored
}

// ---- Monotonic time -------------------------------------------------------------

TEST_F(ClockTest, NeverDecreasingAndNeverBehindTheTick) {
  struct Case_t {
    const char* name;
    uint64_t true_rate;
    uint32 assumed_rate;
    bool expect_no_assertions;
  };
  const Case_t cases[] = {
      {"exact rate", 1000, 1000, true},
      {"assumed rate low (runs ahead)", 1000, 900, true},
      {"assumed rate high (runs slow)", 1000, 1100, true},
      {"fast counter", 2400, 2400, true},
      {"runaway: assumed a tenth of the rate", 1000, 100, true},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    asserts.clear();
    RegDeleteKey(eREG_machine, cKey);
    FakeTimeSource fake;
    fake.cycles_per_us = c.true_rate;
    fake.known_mhz = c.assumed_rate;
    SystemTime_t clock(fake);
    std::mt19937 random(7);
    uint64 previous = 0;
    TimeStamp_t previous_local{};
    for (int i = 0; i < 4000; ++i) {
      const uint32 kind = random() % 100;
      if (kind < 80) {
        fake.AdvanceUs(random() % 3000);
      } else if (kind < 90) {
        fake.AdvanceUs(50000 + random() % 650000);
      } else if (kind < 95) {
        fake.JumpCyclesUs(-(int64_t)(random() % 500));  // another processor's counter
      } else {
        fake.AdvanceUs(random() % 20);
      }
      const uint64_t tick_before = fake.TickTimeUs();
      TimeStamp_t local;
      const bool want_local = i % 3 == 0;
      const uint64 now = clock.GetSystemTimeUs(want_local ? &local : nullptr);
      ASSERT_GE(now, previous) << "read " << i;
      ASSERT_GE(now, tick_before) << "read " << i;
      if (want_local && c.expect_no_assertions) {
        ASSERT_FALSE(StampBefore(local, previous_local)) << Describe(local) << " after " << Describe(previous_local);
        previous_local = local;
      }
      previous = now;
    }
    if (c.expect_no_assertions) {
      EXPECT_TRUE(asserts.texts().empty()) << asserts.texts().front();
    }
  }
}

// The boundary is 100 ms past the last result (not past the last tick).
// The counter runs far ahead twice: the first time the result is pulled back
// only part of the way, the second time the clock waits for the next tick,
// whose time now lies behind the last result. That inconsistency is reported,
// and the result stays at the last one instead of going back.
TEST_F(ClockTest, TickTimeBehindTheLastResultIsReportedAndNeverReturned) {
  SystemTime_t clock(source);
  source.AdvanceUs(1200);
  source.JumpCyclesUs(400000);
  const uint64 first = clock.GetSystemTimeUs();
  ASSERT_GT(first, source.TickTimeUs() + 50000);
  source.AdvanceUs(1000);
  source.JumpCyclesUs(600000);
  const uint64 second = clock.GetSystemTimeUs();
  EXPECT_GT(source.sleeps, 0);  // waited for the next tick
  EXPECT_EQ(second, first);
  ASSERT_EQ(asserts.count(), 1u);
  EXPECT_EQ(asserts.texts()[0], "gtc_us >= m_prev_system_time_us");

  uint64 previous = second;
  for (int i = 0; i < 200; ++i) {
    source.AdvanceUs(700);
    const uint64 now = clock.GetSystemTimeUs();
    ASSERT_GE(now, previous);
    previous = now;
  }
  source.AdvanceUs(150000);
  EXPECT_EQ(clock.GetSystemTimeUs(), source.TickTimeUs());
  EXPECT_EQ(asserts.count(), 1u);
}

TEST_F(ClockTest, ReadAtLeast100msAfterTheLastResultReturnsTheTickTime) {
  SystemTime_t clock(source);
  const uint64_t advances_us[] = {99000, 99999, 100000, 100699, 100700, 100701, 250000, 10000000};
  for (uint64_t advance : advances_us) {
    SCOPED_TRACE(advance);
    source.now_ns = (source.now_ns / 1000000 + 150) * 1000000;  // 150 ms on, at a tick
    clock.GetSystemTimeUs();
    // A result 300 us into a tick.
    source.AdvanceUs(300);
    const uint64 inside = clock.GetSystemTimeUs();
    ASSERT_EQ(inside % 1000, 300u);
    source.AdvanceUs(advance);
    const uint64 now = clock.GetSystemTimeUs();
    if (source.TickTimeUs() >= inside + 100000) {
      EXPECT_EQ(now, source.TickTimeUs());
    } else {
      EXPECT_EQ(now, inside + advance);  // the fine counter's microseconds
    }
  }
  EXPECT_TRUE(asserts.texts().empty());
}

TEST_F(ClockTest, TickCounterWrapContinuesThe64BitTime) {
  source.tick_offset_ms = 0xFFFFFFFFull - 20;
  SystemTime_t clock(source);
  uint64 previous = clock.GetSystemTimeUs();
  for (int i = 0; i < 30; ++i) {
    source.AdvanceUs(3000 + 17);
    uint64 now = clock.GetSystemTimeUs();
    EXPECT_GE(now, previous);
    EXPECT_GE(now, source.TickTimeUs());
    EXPECT_LT(now, source.TickTimeUs() + 1000);  // exact rate: within the tick
    previous = now;
  }
  ASSERT_GT(source.TickMs64(), 0xFFFFFFFFull);  // the 32-bit counter wrapped
  source.AdvanceUs(150000);
  EXPECT_EQ(clock.GetSystemTimeUs(), source.TickTimeUs());
  EXPECT_TRUE(asserts.texts().empty());
}

TEST_F(ClockTest, BackwardsCounterHoldsTheTimeOneMicrosecondAhead) {
  SystemTime_t clock(source);
  source.AdvanceUs(200);
  EXPECT_EQ(clock.GetSystemTimeUs(), 200u);

  source.JumpCyclesUs(-300);
  EXPECT_EQ(clock.GetSystemTimeUs(), 201u);
  EXPECT_EQ(clock.RollbackUs(), 301);
  EXPECT_TRUE(clock.SlopeCorrectionDisabled());

  source.JumpCyclesUs(-300);
  EXPECT_EQ(clock.GetSystemTimeUs(), 202u);
  EXPECT_EQ(clock.RollbackUs(), 602);
  EXPECT_EQ(debugger.count("Slope correction disabled"), 1u);

  // The next re-anchoring drops the rollback.
  source.AdvanceUs(150000);
  EXPECT_EQ(clock.GetSystemTimeUs(), source.TickTimeUs());
  EXPECT_EQ(clock.RollbackUs(), 0);
  EXPECT_TRUE(asserts.texts().empty());
}

// ---- Rate corrections -------------------------------------------------------------

// Each case starts on tick 0 with the rate exact, lets time pass and makes the
// counter jump ahead, so that the cycle-based time runs ahead of the tick time.
TEST_F(ClockTest, RateRisesByTheRules) {
  struct Case_t {
    const char* name;
    uint64_t advance_us;  // 1200: a new tick; 200: the same tick
    int64_t jump_us;
    uint32 expect_mhz;
  };
  const Case_t cases[] = {
      {"1 resolution ahead at a new tick: +1", 1200, 1500, 1001},
      {"3 resolutions ahead at a new tick: +1", 1200, 3500, 1001},
      {"5 resolutions ahead at a new tick: +1 %", 1200, 5500, 1010},
      {"5 resolutions ahead within a tick: anchor moved", 200, 5500, 1000},
      {"7 resolutions ahead within a tick: +1 %", 200, 7500, 1010},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    debugger.clear();
    RegDeleteKey(eREG_machine, cKey);  // the clock of the case before stored its rate at exit
    FakeTimeSource fake;
    SystemTime_t clock(fake);
    fake.AdvanceUs(c.advance_us);
    fake.JumpCyclesUs(c.jump_us);
    uint64 now = clock.GetSystemTimeUs();
    EXPECT_EQ(clock.MHz(), c.expect_mhz);
    EXPECT_GE(now, fake.TickTimeUs());
    EXPECT_LT(now, c.advance_us + c.jump_us);  // pulled back towards the tick time
    if (c.expect_mhz != 1000) {
      EXPECT_NE(debugger.text().find("MHz increased to " + std::to_string(c.expect_mhz)), std::string::npos);
    } else {
      EXPECT_EQ(debugger.text().find("MHz increased"), std::string::npos);
    }
    EXPECT_EQ(RegistryDWORD(cMHzValue), 0u);  // below 4 %: not stored
    fake.AdvanceUs(150000);
    EXPECT_EQ(clock.GetSystemTimeUs(), fake.TickTimeUs());
  }
  EXPECT_TRUE(asserts.texts().empty());
}

TEST_F(ClockTest, NoRateRiseOnceSlopeCorrectionIsDisabled) {
  SystemTime_t clock(source);
  source.AdvanceUs(200);
  clock.GetSystemTimeUs();
  source.JumpCyclesUs(-300);
  clock.GetSystemTimeUs();
  ASSERT_TRUE(clock.SlopeCorrectionDisabled());

  source.AdvanceUs(1000);
  source.JumpCyclesUs(5500);
  uint64 now = clock.GetSystemTimeUs();
  EXPECT_EQ(clock.MHz(), 1000u);
  EXPECT_EQ(clock.RollbackUs(), 0);  // caught up with the rollback
  EXPECT_GE(now, source.TickTimeUs());
  EXPECT_TRUE(asserts.texts().empty());
}

TEST_F(ClockTest, RegistryRewrittenAfterFourPercentAndAtExit) {
  {
    SystemTime_t clock(source);
    const uint32 expect_mhz[] = {1010, 1020, 1030, 1040};
    const uint32 expect_stored[] = {0, 0, 0, 1040};
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      source.AdvanceUs(1200);
      source.JumpCyclesUs(5500);
      clock.GetSystemTimeUs();
      EXPECT_EQ(clock.MHz(), expect_mhz[round]);
      EXPECT_EQ(RegistryDWORD(cMHzValue), expect_stored[round]);
    }
    // One more rise, below 4 % over the stored 1040: kept until exit.
    source.AdvanceUs(1200);
    source.JumpCyclesUs(5500);
    clock.GetSystemTimeUs();
    EXPECT_EQ(clock.MHz(), 1050u);
    EXPECT_EQ(RegistryDWORD(cMHzValue), 1040u);
  }
  EXPECT_EQ(RegistryDWORD(cMHzValue), 1050u);
  EXPECT_TRUE(asserts.texts().empty());
}

// ---- Local time -----------------------------------------------------------------

TEST_F(ClockTest, LocalTimeCarriesTheMicrosecondsBelowTheTick) {
  SystemTime_t clock(source);
  source.AdvanceUs(150000);
  TimeStamp_t local;
  clock.GetSystemTimeUs(&local);
  EXPECT_TRUE(SameStamp(local, StampOf(source.LocalMs()))) << Describe(local);
  source.AdvanceUs(2345);
  clock.GetSystemTimeUs(&local);
  // The fake's local time has millisecond precision; 345 us come from the counter.
  EXPECT_TRUE(SameStamp(local, StampOf(source.LocalMs(), 345))) << Describe(local);
}

// The local clock steps back by d between two readings 100 ms apart.
TEST_F(ClockTest, SmallStepBackIsHeldLargeOneIsTaken) {
  struct Case_t {
    int64_t back_ms;
    bool held;
  };
  const Case_t cases[] = {{800, true}, {2999, true}, {3000, false}, {3600000, false}};
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.back_ms);
    RegDeleteKey(eREG_machine, cKey);
    FakeTimeSource fake;
    SystemTime_t clock(fake);
    fake.AdvanceUs(100000);
    TimeStamp_t first;
    clock.GetSystemTimeUs(&first);
    fake.local_offset_ms -= c.back_ms + 100;
    fake.AdvanceUs(100000);
    TimeStamp_t second;
    clock.GetSystemTimeUs(&second);
    if (c.held) {
      // 7/8 of the 100 ms that passed.
      EXPECT_TRUE(SameStamp(second, StampOf(fake.local_base_ms + 100, 87500))) << Describe(second);
    } else {
      EXPECT_TRUE(SameStamp(second, StampOf(fake.LocalMs()))) << Describe(second);
    }
  }
}

TEST_F(ClockTest, StepBackOfOneSecondCreepsAtSevenEighthsUntilCaughtUp) {
  SystemTime_t clock(source);
  source.AdvanceUs(100000);
  TimeStamp_t held;
  clock.GetSystemTimeUs(&held);
  const int64_t start_ms = source.LocalMs();
  source.local_offset_ms = -1000;
  int reads = 0;
  for (;;) {
    ++reads;
    source.AdvanceUs(100000);
    TimeStamp_t local;
    clock.GetSystemTimeUs(&local);
    // Held after k reads: start + 87.5 ms * k. The local clock is taken again
    // as soon as it is no longer earlier than the time handed out last.
    const int64_t last_held_us = (int64_t)(reads - 1) * 87500;
    if (source.LocalMs() * 1000 >= start_ms * 1000 + last_held_us) {
      EXPECT_TRUE(SameStamp(local, StampOf(source.LocalMs()))) << Describe(local);
      break;
    }
    const int64_t held_us = (int64_t)reads * 87500;
    ASSERT_TRUE(SameStamp(local, StampOf(start_ms + held_us / 1000, (uint32)(held_us % 1000))))
        << "read " << reads << ": " << Describe(local);
    ASSERT_LT(reads, 200);
  }
  // 100 k - 1000 >= 87.5 (k - 1) first for k = 73.
  EXPECT_EQ(reads, 73);
  // From then on the local clock again.
  source.AdvanceUs(100000);
  TimeStamp_t local;
  clock.GetSystemTimeUs(&local);
  EXPECT_TRUE(SameStamp(local, StampOf(source.LocalMs()))) << Describe(local);
}

// 16 ms ticks: 12 ms past tick 48 the counter adds 12 ms to a local time of
// 23:59:59.990 and so carries it past midnight. The date then comes from the
// local clock once it shows the carried hour.
TEST_F(ClockTest, CarryPastMidnightAtMonthEndTakesTheNextDate) {
  struct Case_t {
    int year, month, day;
    int next_year, next_month, next_day;
  };
  const Case_t cases[] = {
      {2024, 1, 31, 2024, 2, 1},  {2023, 12, 31, 2024, 1, 1}, {2024, 2, 28, 2024, 2, 29},
      {2023, 2, 28, 2023, 3, 1},  {2024, 4, 30, 2024, 5, 1},  {2024, 3, 27, 2024, 3, 28},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.year * 10000 + c.month * 100 + c.day);
    RegDeleteKey(eREG_machine, cKey);
    FakeTimeSource fake;
    fake.tick_step_ms = 16;
    fake.increment_100ns = 160000;
    fake.local_base_ms = EpochMs(c.year, c.month, c.day, 23, 59, 59, 990) - 60;
    SystemTime_t clock(fake);
    fake.AdvanceUs(60000);
    TimeStamp_t local;
    clock.GetSystemTimeUs(&local);
    TimeStamp_t expected = StampOf(EpochMs(c.next_year, c.next_month, c.next_day, 0, 0, 0, 0), 2000);
    EXPECT_TRUE(SameStamp(local, expected)) << Describe(local);
  }
  EXPECT_TRUE(asserts.texts().empty());
}

TEST_F(ClockTest, MonthEndWaitIsBoundedWhenTheLocalClockNeverGetsThere) {
  source.tick_step_ms = 16;
  source.increment_100ns = 160000;
  source.local_frozen = true;
  source.frozen_local = StampOf(EpochMs(2024, 1, 31, 23, 59, 59, 990));
  SystemTime_t clock(source);
  source.AdvanceUs(60000);
  TimeStamp_t local;
  clock.GetSystemTimeUs(&local);
  EXPECT_LE(source.sleeps, 2000);
  EXPECT_TRUE(SameStamp(local, StampOf(EpochMs(2024, 2, 1, 0, 0, 0, 0), 2000))) << Describe(local);
}

// An assertion raised inside a read (here: the fresh local time disagrees on
// the day of week) may read the same clock again; that must not deadlock.
TEST_F(ClockTest, ReadFromInsideTheClockDoesNotDeadlock) {
  source.tick_step_ms = 16;
  source.increment_100ns = 160000;
  source.local_base_ms = EpochMs(2024, 1, 31, 23, 59, 59, 990) - 60;
  source.wrong_day_of_week_at_midnight = true;
  SystemTime_t clock(source);
  std::vector<uint64> reentrant_results;
  source.AdvanceUs(60000);
  TimeStamp_t local;
  uint64 now = 0;
  {
    AssertCollector reading(
        [&](const char*, const char*, int) { reentrant_results.push_back(clock.GetSystemTimeUs()); });
    now = clock.GetSystemTimeUs(&local);
  }
  ASSERT_EQ(reentrant_results.size(), 1u);
  EXPECT_LE(reentrant_results[0], now);
  ASSERT_EQ(asserts.count(), 1u);
  EXPECT_EQ(asserts.texts()[0], "fresh.day_of_week == local.day_of_week");
}

// ---- The process clock ----------------------------------------------------------

TEST(ProcessClock, MonotonicOnEveryThread) {
  std::vector<std::thread> threads;
  std::atomic<bool> went_back{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      uint64 previous = GetSystemTimeUs();
      for (int i = 0; i < 20000; ++i) {
        uint64 now = GetSystemTimeUs();
        if (now < previous) went_back = true;
        previous = now;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(went_back.load());
}

TEST(ProcessClock, PausedReaderGetsTheTickTimeAndAPlausibleLocalTime) {
  GetSystemTimeUs();
  PlatformSleepMs(150);
  TimeStamp_t local;
  uint64 now = GetSystemTimeUs(&local);
  EXPECT_EQ(now % 1000, 0u);  // re-anchored on the millisecond tick
  EXPECT_GE(local.year, 2020);
  EXPECT_TRUE(local.month >= 1 && local.month <= 12);
  EXPECT_TRUE(local.day >= 1 && local.day <= 31);
  EXPECT_LT(local.day_of_week, 7);
  EXPECT_LT(local.hour, 24);
  EXPECT_LT(local.minute, 60);
  EXPECT_LT(local.second, 60);
  EXPECT_LT(local.microseconds, 1000000u);
  EXPECT_EQ(local.microseconds % 1000, 0u);  // the re-anchored path adds nothing below the millisecond
  uint64 ms = GetSystemTimeMs();
  EXPECT_GE(ms, now / 1000);
}

}  // namespace
