// Cost of reading the clock and of an uncontended lock and unlock.
#include <benchmark/benchmark.h>

#include "win32support/mutex.h"
#include "win32support/systemtime.h"

// Times single calls in a loop; DoNotOptimize uses the returned time, so the call cannot be
// dropped.
static void BM_GetSystemTimeUs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GetSystemTimeUs());
}
BENCHMARK(BM_GetSystemTimeUs);

static void BM_GetSystemTimeUsWithLocalTime(benchmark::State& state) {
  TimeStamp_t local;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetSystemTimeUs(&local));
    // Makes the compiler treat the stored local time as read.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GetSystemTimeUsWithLocalTime);

// The mutex belongs to this one thread, so Lock never has to wait.
static void BM_MutexUncontended(benchmark::State& state) {
  Mutex_t mutex;
  for (auto _ : state) {
    mutex.Lock();
    mutex.Unlock();
  }
}
BENCHMARK(BM_MutexUncontended);


