// The SCO reference comparator on a 10-minute 16 kHz recording with faults
// injected every 100000 samples (a lost run, an inserted run, a corrupted
// sample): samples per second through lock search and comparison. On CVSD
// air every received sample also differs from the reference by up to 2000,
// as an estimate does, so that a quarter of the pairs lie beyond the match
// limit and check the lock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sco/scocomparator.h"
#include "win32support/byteorder.h"

namespace {

constexpr size_t c_samples = 16000 * 600;

std::vector<int16> Noise(size_t n, uint32 seed) {
  std::vector<int16> v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    int32 s = (int32)((seed >> 8) % 40001) - 20000;
    if (s > -3000 && s < 3000) s = s < 0 ? s - 6000 : s + 6000;
    v[i] = (int16)s;
  }
  return v;
}

class BenchHost : public SCOComparatorHost_t {
 public:
  explicit BenchHost(const std::vector<int16>* reference) : m_reference(reference) {}
  int32 ReadReference(uint8* destination, int32 wanted) override {
    int32 n = 0;
    for (; n < wanted && m_position < m_reference->size(); n++, m_position++)
      WriteUINT16LittleEndian(destination + 2 * n, (uint16)(*m_reference)[m_position]);
    return n;
  }
  void LogInfo(const std::string&) override {}
  void ReceiverLocked() override {}
  uint32 NowMs() override { return 0; }

 private:
  const std::vector<int16>* m_reference;
  size_t m_position = 0;
};

void BM_SCOComparator10MinutesWithFaults(benchmark::State& state) {
  const air_coding_t air = (air_coding_t)state.range(0);
  const std::vector<int16> ref = Noise(c_samples + 1000, 7);
  uint32 estimate_seed = 31;
  std::vector<uint8> payload;
  payload.reserve(c_samples * 2 + 4096);
  const std::vector<int16> junk = Noise(40, 99);
  for (size_t i = 0; i < c_samples; i++) {
    if (i % 100000 == 50000) i += 30;  // a lost run
    if (i % 100000 == 80000)
      for (int16 v : junk) payload.push_back((uint8)v), payload.push_back((uint8)((uint16)v >> 8));
    int16 v = ref[i];
    if (i % 100000 == 20000) v = (int16)(v > 0 ? v - 9000 : v + 9000);
    if (air == eAC_cvsd) {
      estimate_seed = estimate_seed * 1103515245u + 12345u;
      v = (int16)std::clamp<int32>(v + (int32)((estimate_seed >> 8) % 4001) - 2000, -32768, 32767);
    }
    payload.push_back((uint8)v);
    payload.push_back((uint8)((uint16)v >> 8));
  }
  const int32 total = (int32)(payload.size() / 2);
  SCOComparatorSettings_t settings;
  settings.air_coding = air;
  uint64 errors = 0, dropped = 0, inserted = 0;
  for (auto _ : state) {
    BenchHost host(&ref);
    SCOTestRxComparator_t cmp(&host, settings);
    cmp.LoadMoreReference(true);
    SCOPacketTime_t time{};
    for (int32 i = 0; i + 60 <= total; i += 60) cmp.AddReceivedSamples(&payload[(size_t)i * 2], 60, time);
    cmp.Finish();
    errors = cmp.SampleErrors();
    dropped = cmp.DroppedSamples();
    inserted = cmp.InsertedSamples();
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["sample_errors"] = (double)errors;
  state.counters["dropped"] = (double)dropped;
  state.counters["inserted"] = (double)inserted;
}
BENCHMARK(BM_SCOComparator10MinutesWithFaults)
    ->ArgName("air")
    ->Arg(eAC_transparent)
    ->Arg(eAC_cvsd)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
