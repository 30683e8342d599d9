// The microsecond clock.
//
// Fine resolution comes from the "cycle" counter divided by its rate in MHz;
// the coarse millisecond tick counter keeps it honest. The cycle-based time is
// re-anchored to the tick time whenever it falls behind or 100 ms have passed
// since the last reading, and when it runs ahead it is pulled back and the MHz
// estimate is raised step by step (a measured rate starts at nine tenths, so
// the estimate only ever has to rise). The calibration is kept machine-wide in
// the registry so that later runs start without measuring.
#include "win32support/systemtime.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/diagnostics.h"
#include "platform/registry.h"
#include "platform/timesource.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"

namespace {

const char* const cCalibrationKey = "SOFTWARE\\KQ";
const char* const cMHzValue = "real~MHz";
const char* const cResolutionValue = "GetTickCount resolution us";

// A reading at least this long after the previous result returns the tick time.
constexpr uint64 cReAnchorAfterUs = 100000;
// Cycle-based time that ran this far ahead since the last result is not
// corrected gradually: the clock waits for the next tick and re-anchors there.
constexpr int64 cWaitForTickAfterUs = 500000;
// A local time this much earlier than the last one is a real change of the clock.
constexpr int64 cLocalTimeStepUs = 3000000;
// Near a month end the carried date is checked against a fresh local time of the
// same hour; a clock changed at that moment must not make a reader wait long.
constexpr int cMonthEndPolls = 2000;

// The clock whose mutex the calling thread holds, if any: anything the clock
// calls while holding it (an assertion report, a log line) that reads the same
// clock again gets an answer without locking.
thread_local SystemTime_t* t_active_clock = nullptr;

class ActiveClock_t {
 public:
  explicit ActiveClock_t(SystemTime_t* clock) : m_previous(t_active_clock) { t_active_clock = clock; }
  ~ActiveClock_t() { t_active_clock = m_previous; }

 private:
  SystemTime_t* m_previous;
};

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
int64 DaysFromCivil(int64 year, int64 month, int64 day) {
  year -= month <= 2;
  const int64 era = (year >= 0 ? year : year - 399) / 400;
  const int64 year_of_era = year - era * 400;
  const int64 day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(int64 days, int64& year, int64& month, int64& day) {
  days += 719468;
  const int64 era = (days >= 0 ? days : days - 146096) / 146097;
  const int64 day_of_era = days - era * 146097;
  const int64 year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64 day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64 mp = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = year_of_era + era * 400 + (month <= 2);
}

int64 ClampMonth(int64 month) { return month < 1 ? 1 : (month > 12 ? 12 : month); }

// Calendar-exact difference a - b in microseconds.
int64 LocalTimeDifferenceUs(const TimeStamp_t& a, const TimeStamp_t& b) {
  // The difference is computed in 64 bits, so only the lower end of the range
  // of dates matters.
  ASSERT_TEXT(a.year >= 1900 && b.year >= 1900, "tma.tm_year >= 0 && tmb.tm_year >= 0");
  auto seconds = [](const TimeStamp_t& t) {
    return DaysFromCivil(t.year, ClampMonth(t.month), t.day) * 86400 + (int64)t.hour * 3600 +
           (int64)t.minute * 60 + (int64)t.second;
  };
  return (seconds(a) - seconds(b)) * 1000000 + ((int64)a.microseconds - (int64)b.microseconds);
}

// Ordered by year, month, day, hour, minute, second, microseconds.
bool IsEarlier(const TimeStamp_t& a, const TimeStamp_t& b) {
  if (a.year != b.year) return a.year < b.year;
  if (a.month != b.month) return a.month < b.month;
  if (a.day != b.day) return a.day < b.day;
  if (a.hour != b.hour) return a.hour < b.hour;
  if (a.minute != b.minute) return a.minute < b.minute;
  if (a.second != b.second) return a.second < b.second;
  return a.microseconds < b.microseconds;
}

// The platform's counters.
class PlatformTimeSource_t : public SystemTimeSource_t {
 public:
  constexpr PlatformTimeSource_t() = default;
  uint64 ReadCycles() override { return PlatformReadFineCounter(); }
  uint32 ReadTickMs() override { return PlatformReadTickMs(); }
  void ReadLocalTime(TimeStamp_t& out) override {
    PlatformLocalTime_t now;
    PlatformReadLocalTime(now);
    out.year = now.year;
    out.month = now.month;
    out.day_of_week = now.day_of_week;
    out.day = now.day;
    out.hour = now.hour;
    out.minute = now.minute;
    out.second = now.second;
    // Millisecond precision: the clock adds the part below the tick itself.
    out.microseconds = (uint32)now.milliseconds * 1000;
  }
  bool TimeIncrement100ns(uint32& out) override {
    out = cPlatformTickIncrement100ns;
    return true;
  }
  // The fine counter's rate is known exactly, so the process clock never measures.
  bool ReadKnownMHz(uint32& out) override {
    out = cPlatformFineCounterMHz;
    return true;
  }
  void SleepMs(uint32 milliseconds) override { PlatformSleepMs(milliseconds); }
};

PlatformTimeSource_t g_platform_time_source;

}  // namespace

// ---- Construction and calibration ------------------------------------------

SystemTime_t::SystemTime_t(SystemTimeSource_t& source) : SystemTime_t(source, false) {}

SystemTime_t::SystemTime_t(SystemTimeSource_t& source, bool is_process_clock)
    : m_source(source), m_is_process_clock(is_process_clock) {
  // Nothing else runs on this clock yet; the marker keeps reports from the
  // registry or the assertions during start-up from reading it.
  ActiveClock_t active(this);
  Start();
}

SystemTime_t::~SystemTime_t() { StoreCalibration(); }

SystemTime_t& SystemTime_t::Process() {
  // Built on first use, at the latest by the static object below; never
  // destroyed, so that readers during process exit still get a time.
  static SystemTime_t* clock = new SystemTime_t(g_platform_time_source, true);
  return *clock;
}

void SystemTime_t::Start() {
  m_init_check = 'init';

  uint32 mhz = 0;
  bool need_mhz = false;
  if (!success(RegGetDWORD(eREG_machine, cCalibrationKey, cMHzValue, mhz)) || mhz == 0) {
    if (!m_source.ReadKnownMHz(mhz) || mhz == 0) need_mhz = true;
  }

  uint32 resolution_us = 0;
  bool need_resolution = false;
  uint32 increment_100ns = 0;
  if (m_source.TimeIncrement100ns(increment_100ns) && (increment_100ns + 5) / 10 != 0) {
    resolution_us = (increment_100ns + 5) / 10;
  } else if (!success(RegGetDWORD(eREG_machine, cCalibrationKey, cResolutionValue, resolution_us)) ||
             resolution_us == 0) {
    need_resolution = true;
  }

  if (need_mhz || need_resolution) {
    Sample_t start;
    TakeSample(start, false);
    // Count tick changes until ten in a row show the same step.
    uint32 previous_tick = start.tick;
    uint32 step = 0;
    int same_steps = 0;
    uint32 tick;
    uint64 cycles;
    do {
      cycles = m_source.ReadCycles();
      tick = m_source.ReadTickMs();
      if (tick != previous_tick) {
        uint32 this_step = tick - previous_tick;
        if (this_step == step) {
          ++same_steps;
        } else {
          step = this_step;
        }
        previous_tick = tick;
      }
    } while (same_steps < 10);

    // A key that cannot be created leaves the values unstored, silently.
    bool can_store = success(RegCreateKey(eREG_machine, cCalibrationKey));
    if (need_mhz) {
      uint64 elapsed = cycles - start.cycles;
      uint64 elapsed_ms = (uint32)(tick - start.tick);
      // Nine tenths: the clock starts slow, and the correction only ever raises the rate.
      mhz = (uint32)(((elapsed - elapsed / 10) / elapsed_ms) / 1000);
      if (mhz == 0) mhz = 1;  // a counter slower than 1 MHz still gives a usable clock
      if (can_store) {
        status_t status = RegSetDWORD(eREG_machine, cCalibrationKey, cMHzValue, mhz);
        ASSERT(success(status));
      }
    }
    if (need_resolution) {
      resolution_us = step * 1000;
      if (can_store) {
        status_t status = RegSetDWORD(eREG_machine, cCalibrationKey, cResolutionValue, resolution_us);
        ASSERT(success(status));
      }
    } else {
      int64 discrepancy_ms = (int64)((resolution_us + 500) / 1000) - (int64)step;
      ASSERT_TEXT(std::abs(discrepancy_ms) <= 1, "abs(discrepancy_ms) <= 1");
    }
  }

  m_mhz = mhz;
  m_registry_mhz = mhz;
  gtc_resolution_us = resolution_us;

  Sample_t anchor;
  TakeSample(anchor, false);
  m_prev_gtc = anchor.tick;
  m_gtc_wraps = 0;
  m_anchor_gtc_us = (uint64)anchor.tick * 1000;
  m_anchor_tsc = anchor.cycles;
  m_prev_tsc_us = m_anchor_gtc_us;
  m_prev_system_time_us = m_anchor_gtc_us;
  m_prev_local_time_gtc_us = m_anchor_gtc_us;
  m_tsc_rollback_us = 0;
  m_slope_correction_disabled = false;
  m_prev_local_time = TimeStamp_t{};
}

void SystemTime_t::StoreCalibration() {
  MutexLock_t lock(m_mutex);
  ActiveClock_t active(this);
  if (m_mhz == m_registry_mhz) return;
  // Creates the key; a key that cannot be written is skipped silently.
  if (success(RegSetDWORD(eREG_machine, cCalibrationKey, cMHzValue, m_mhz))) m_registry_mhz = m_mhz;
}

// ---- Reading ---------------------------------------------------------------

// The tick, then the cycles (and local time) and the tick again until the two
// ticks agree: the cycle count then lies within that tick.
void SystemTime_t::TakeSample(Sample_t& sample, bool want_local) {
  uint32 before = m_source.ReadTickMs();
  for (;;) {
    sample.cycles = m_source.ReadCycles();
    if (want_local) m_source.ReadLocalTime(sample.local);
    uint32 after = m_source.ReadTickMs();
    if (after == before) break;
    before = after;
  }
  sample.tick = before;
}

bool SystemTime_t::NoteTick(uint32 tick) {
  if (tick < m_prev_gtc) ++m_gtc_wraps;
  bool new_tick = tick != m_prev_gtc;
  m_prev_gtc = tick;
  return new_tick;
}

uint64 SystemTime_t::TickTimeUs() const {
  return (((uint64)m_gtc_wraps << 32) + m_prev_gtc) * 1000;
}

// Re-anchors at tick time gtc_us and returns the result of the reading. A tick
// time behind the last result (possible after the cycle-based time ran far
// ahead) is reported, and the anchor then stays at the last result so that
// no reading goes back.
uint64 SystemTime_t::ReAnchor(uint64 gtc_us, uint64 cycles) {
  ASSERT(gtc_us >= m_prev_system_time_us);
  uint64 at = std::max(gtc_us, m_prev_system_time_us);
  m_tsc_rollback_us = 0;
  m_anchor_gtc_us = at;
  m_anchor_tsc = cycles;
  m_prev_tsc_us = at;
  m_prev_system_time_us = at;
  return at;
}

int64 SystemTime_t::SlopeCorrection(int64 tsc_us, uint64 cycles, int64 excess_us, int64 step_us, bool new_tick) {
  const int64 resolution = gtc_resolution_us;
  int64 excess_tsc_in_gtc_increments = excess_us > resolution * 100 ? 100 : excess_us / resolution;
  ASSERT(excess_tsc_in_gtc_increments >= 1);
  if (excess_tsc_in_gtc_increments < 1) excess_tsc_in_gtc_increments = 1;
  const int64 n = excess_tsc_in_gtc_increments;

  int64 correction = n <= 2 ? step_us / 10 : step_us - step_us / (n - 1);
  int64 cap = excess_us > 100000000 ? 80000000 : excess_us * 4 / 5;
  correction = std::min(correction, cap);
  tsc_us -= correction;

  if ((!new_tick && n <= 6) || m_slope_correction_disabled) {
    // Within a tick, or once the rate can no longer be trusted: shift the
    // anchor instead of changing the rate.
    m_anchor_tsc += (uint64)correction * m_mhz;
  } else {
    ASSERT(!m_tsc_rollback_us);
    uint32 new_mhz = n <= 4 ? m_mhz + 1 : m_mhz + std::max<uint32>(1, m_mhz / 100);
    LogDebugMessage("MHz increased to %u\n", new_mhz);
    if (new_mhz - m_registry_mhz >= m_registry_mhz / 25) {
      if (success(RegSetDWORD(eREG_machine, cCalibrationKey, cMHzValue, new_mhz))) m_registry_mhz = new_mhz;
    }
    m_mhz = new_mhz;
    // The new rate maps this reading's cycle count to the corrected time.
    m_anchor_tsc = cycles - (uint64)(tsc_us - (int64)m_anchor_gtc_us) * new_mhz;
  }
  return tsc_us;
}

uint64 SystemTime_t::GetSystemTimeUs(TimeStamp_t* local_time) {
  if (t_active_clock == this) return ReentrantRead(local_time);
  ASSERT(m_init_check == 'init');

  MutexLock_t lock(m_mutex);
  ActiveClock_t active(this);

  Sample_t sample;
  TakeSample(sample, local_time != nullptr);
  bool new_tick = NoteTick(sample.tick);
  uint64 gtc_us = TickTimeUs();
  const int64 G = (int64)gtc_us;

  uint64 result;
  uint64 local_gtc_us = gtc_us;
  uint64 sub_tick_us = 0;   // added to the local time in the cycle-based path
  TimeStamp_t local = sample.local;

  if (gtc_us >= m_prev_system_time_us + cReAnchorAfterUs) {
    result = ReAnchor(gtc_us, sample.cycles);
  } else {
    int64 tsc_us = (int64)(sample.cycles - m_anchor_tsc) / (int64)m_mhz + (int64)m_anchor_gtc_us +
                   m_tsc_rollback_us;
    bool rolled_back = false;
    if (tsc_us < (int64)m_prev_tsc_us) {
      // The cycle counter went backwards (another processor's counter, say):
      // hold the time 1 us past the last result and remember the difference.
      int64 difference = (int64)m_prev_tsc_us + 1 - tsc_us;
      m_tsc_rollback_us += difference;
      tsc_us = (int64)m_prev_tsc_us + 1;
      if (!m_slope_correction_disabled) LogDebugMessage("Slope correction disabled\n");
      m_slope_correction_disabled = true;
      rolled_back = true;
    }

    if (tsc_us < G) {
      result = ReAnchor(gtc_us, sample.cycles);
    } else {
      int64 excess_us = tsc_us - G;
      if (!rolled_back && m_tsc_rollback_us != 0 && excess_us >= m_tsc_rollback_us &&
          tsc_us - m_tsc_rollback_us > (int64)m_prev_tsc_us &&
          tsc_us - m_tsc_rollback_us > (int64)m_prev_system_time_us) {
        // The time has caught up with the rollback: drop it.
        tsc_us -= m_tsc_rollback_us;
        excess_us -= m_tsc_rollback_us;
        m_tsc_rollback_us = 0;
        ASSERT_TEXT(tsc_us >= (int64)m_prev_tsc_us, "tsc_us >= m_prev_tsc_us");
      }

      bool waited = false;
      if (excess_us > (int64)gtc_resolution_us) {
        int64 step_us = tsc_us - (int64)m_prev_tsc_us;
        if (step_us > cWaitForTickAfterUs) {
          // Far ahead after a long pause: re-anchor at the next tick.
          uint32 sleep_ms = std::max<uint32>(1, gtc_resolution_us / 5000);
          while (m_source.ReadTickMs() == sample.tick) m_source.SleepMs(sleep_ms);
          Sample_t next;
          TakeSample(next, local_time != nullptr);
          NoteTick(next.tick);
          local_gtc_us = TickTimeUs();
          local = next.local;
          result = ReAnchor(local_gtc_us, next.cycles);
          waited = true;
        } else {
          tsc_us = SlopeCorrection(tsc_us, sample.cycles, excess_us, step_us, new_tick);
        }
      }

      if (!waited) {
        ASSERT_TEXT(tsc_us >= (int64)m_prev_system_time_us, "tsc_us >= m_prev_system_time_us");
        if (tsc_us < (int64)m_prev_system_time_us) tsc_us = (int64)m_prev_system_time_us;
        m_prev_tsc_us = (uint64)tsc_us;
        m_prev_system_time_us = (uint64)tsc_us;
        result = (uint64)tsc_us;
        sub_tick_us = tsc_us > G ? (uint64)(tsc_us - G) : 0;
      }
    }
  }

  if (local_time != nullptr) {
    if (sub_tick_us != 0) CarryLocalTime(local, sub_tick_us);
    ApplyMonotonicLocalRule(local, local_gtc_us);
    *local_time = local;
  }
  return result;
}

uint64 SystemTime_t::ReentrantRead(TimeStamp_t* local_time) {
  // Only ever called on the thread that holds the clock's mutex.
  if (local_time != nullptr) m_source.ReadLocalTime(*local_time);
  return m_prev_system_time_us;
}

// ---- Local time --------------------------------------------------------------

void SystemTime_t::CarryLocalTime(TimeStamp_t& local, uint64 add_us) {
  uint64 microseconds = (uint64)local.microseconds + add_us;
  uint64 seconds = local.second + microseconds / 1000000;
  local.microseconds = (uint32)(microseconds % 1000000);
  uint64 minutes = local.minute + seconds / 60;
  local.second = (uint8)(seconds % 60);
  uint64 hours = local.hour + minutes / 60;
  local.minute = (uint8)(minutes % 60);
  uint64 days = hours / 24;
  local.hour = (uint8)(hours % 24);
  if (days == 0) return;

  local.day_of_week = (uint8)((local.day_of_week + days) % 7);
  uint64 day = local.day + days;
  if (day < 29) {
    local.day = (uint8)day;
    return;
  }

  // A month end may have passed: take the date from the local time once its
  // hour has reached the carried hour.
  for (int poll = 0; poll < cMonthEndPolls; ++poll) {
    TimeStamp_t fresh;
    m_source.ReadLocalTime(fresh);
    if (fresh.hour == local.hour) {
      ASSERT(fresh.day_of_week == local.day_of_week);
      local.year = fresh.year;
      local.month = fresh.month;
      local.day = fresh.day;
      return;
    }
    m_source.SleepMs(1);
  }
  // The local clock did not get there (changed meanwhile): count the days on
  // the calendar instead.
  int64 year, month, day_of_month;
  CivilFromDays(DaysFromCivil(local.year, ClampMonth(local.month), 1) + (int64)day - 1, year, month,
                day_of_month);
  local.year = (uint16)year;
  local.month = (uint8)month;
  local.day = (uint8)day_of_month;
}

// A local time slightly earlier than the last one handed out (the clock was
// adjusted by a little) is held at the last one and creeps forward at 7/8 of
// real time until the clock catches up; a step back of 3 s or more is a real
// change of the clock and is taken as it is.
void SystemTime_t::ApplyMonotonicLocalRule(TimeStamp_t& local, uint64 gtc_us) {
  if (IsEarlier(local, m_prev_local_time) &&
      LocalTimeDifferenceUs(m_prev_local_time, local) < cLocalTimeStepUs) {
    uint32 elapsed = (uint32)(gtc_us - m_prev_local_time_gtc_us);
    local = m_prev_local_time;
    CarryLocalTime(local, elapsed - elapsed / 8);
  }
  m_prev_local_time = local;
  m_prev_local_time_gtc_us = gtc_us;
}

// ---- The process-wide clock --------------------------------------------------

namespace {
// Builds the process clock during static initialisation and stores a changed
// rate at exit.
struct ProcessClockStarter_t {
  ProcessClockStarter_t() { SystemTime_t::Process(); }
  ~ProcessClockStarter_t() { SystemTime_t::Process().StoreCalibration(); }
} g_process_clock_starter;
}  // namespace

uint64 GetSystemTimeUs(TimeStamp_t* local_time) {
  SystemTime_t* active = t_active_clock;
  if (active != nullptr && active->IsProcessClock()) return active->ReentrantRead(local_time);
  return SystemTime_t::Process().GetSystemTimeUs(local_time);
}

uint64 GetSystemTimeMs(TimeStamp_t* local_time) { return GetSystemTimeUs(local_time) / 1000; }
