#pragma once
// Process-wide monotonic time in microseconds and the local date and time.
#include "win32support/mutex.h"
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

// What the clock reads. The process-wide clock reads the platform's counters;
// tests give a clock a source of their own to drive wraps, steps and rates.
class SystemTimeSource_t {
 public:
  virtual ~SystemTimeSource_t() = default;
  // The fine counter ("cycles"): monotonic, ReadKnownMHz() counts per microsecond.
  virtual uint64 ReadCycles() = 0;
  // The 32-bit millisecond tick counter.
  virtual uint32 ReadTickMs() = 0;
  // The local date and time.
  virtual void ReadLocalTime(TimeStamp_t& out) = 0;
  // The tick counter's increment in 100 ns units; false when not known.
  virtual bool TimeIncrement100ns(uint32& out) = 0;
  // The rate of the fine counter in counts per microsecond, as the operating
  // system knows it; false when not known (the clock then measures it).
  virtual bool ReadKnownMHz(uint32& out) = 0;
  virtual void SleepMs(uint32 milliseconds) = 0;
};

// The clock. One process-wide instance (behind GetSystemTimeUs) is built during
// static initialisation on the platform's counters; its calibration ("real~MHz"
// and "GetTickCount resolution us" under the machine key "SOFTWARE\KQ") is kept
// in the registry so that later runs start without measuring.
class SystemTime_t {
 public:
  explicit SystemTime_t(SystemTimeSource_t& source);
  // Stores a changed rate (as at process exit).
  ~SystemTime_t();
  SystemTime_t(const SystemTime_t&) = delete;
  SystemTime_t& operator=(const SystemTime_t&) = delete;

  // Microseconds, never smaller than any value returned before; fills the local
  // date and time when asked.
  uint64 GetSystemTimeUs(TimeStamp_t* local_time = nullptr);
  uint64 GetSystemTimeMs(TimeStamp_t* local_time = nullptr) { return GetSystemTimeUs(local_time) / 1000; }

  // Stores "real~MHz" when the rate in use differs from the stored one.
  void StoreCalibration();

  // Diagnostics for tests.
  uint32 MHz() const { return m_mhz; }
  uint32 RegistryMHz() const { return m_registry_mhz; }
  uint32 TickResolutionUs() const { return gtc_resolution_us; }
  bool SlopeCorrectionDisabled() const { return m_slope_correction_disabled; }
  int64 RollbackUs() const { return m_tsc_rollback_us; }

  // Used by the process-wide clock's entry when it is re-entered from inside
  // itself (an assertion report or a log line of the clock reads the clock).
  uint64 ReentrantRead(TimeStamp_t* local_time);
  bool IsProcessClock() const { return m_is_process_clock; }

  // Builds the process-wide clock (once).
  static SystemTime_t& Process();

 private:
  struct Sample_t {
    uint32 tick;
    uint64 cycles;
    TimeStamp_t local = {};
  };
  SystemTime_t(SystemTimeSource_t& source, bool is_process_clock);
  void Start();
  void TakeSample(Sample_t& sample, bool want_local);
  bool NoteTick(uint32 tick);
  uint64 TickTimeUs() const;
  uint64 ReAnchor(uint64 gtc_us, uint64 cycles);
  int64 SlopeCorrection(int64 tsc_us, uint64 cycles, int64 excess_us, int64 step_us, bool new_tick);
  void CarryLocalTime(TimeStamp_t& local, uint64 add_us);
  void ApplyMonotonicLocalRule(TimeStamp_t& local, uint64 gtc_us);

  SystemTimeSource_t& m_source;
  bool m_is_process_clock;
  Mutex_t m_mutex;
  uint32 m_init_check = 0;
  uint32 m_prev_gtc = 0;
  uint32 m_gtc_wraps = 0;
  uint64 m_anchor_gtc_us = 0;
  uint64 m_anchor_tsc = 0;
  uint64 m_prev_tsc_us = 0;
  uint32 m_mhz = 1;
  uint32 m_registry_mhz = 1;
  uint32 gtc_resolution_us = 1000;
  bool m_slope_correction_disabled = false;
  int64 m_tsc_rollback_us = 0;
  uint64 m_prev_system_time_us = 0;
  TimeStamp_t m_prev_local_time = {};
  uint64 m_prev_local_time_gtc_us = 0;
};
