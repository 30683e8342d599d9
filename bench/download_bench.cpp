// The serial boot download's frames: building every record frame of a 1 MiB
// firmware in each read/write mode (bytes of firmware per second), and the
// wire cost of each mode (frame bytes per firmware byte), which bounds what a
// line at 3,000,000 baud (10 bits per byte) can carry: line bytes/s divided
// by that cost. A pseudo-terminal has no line rate, so the line figure is
// computed, not measured.
#include <benchmark/benchmark.h>

#include <vector>

#include "download/bootframes.h"
#include "download/hexrecord.h"

namespace {

void BM_DownloadRecordFrames(benchmark::State& state) {
  const uint32 mode = (uint32)state.range(0);
  const bool hci = mode == 4 || mode == 6;
  const int32 record_length = hci ? 251 : 255;
  const uint32 total = 1u << 20;
  std::vector<HexRecord_t> records;
  std::vector<uint8> data((size_t)record_length);
  for (uint32 address = 0; address < total; address += (uint32)record_length) {
    for (int32 i = 0; i < record_length; ++i) data[(size_t)i] = (uint8)(address + (uint32)i);
    const uint32 n = total - address < (uint32)record_length ? total - address : (uint32)record_length;
    records.emplace_back(address + (mode <= 2 ? 0x8000u : 0u), (uint8)n, data.data());
  }
  uint64 frame_bytes = 0;
  for (auto _ : state) {
    frame_bytes = 0;
    for (const HexRecord_t& record : records) {
      const DLFrame_t frame = DLRecordFrame(mode, record, true);
      frame_bytes += frame.size() + 1;  // and its one-byte acknowledgement
      benchmark::DoNotOptimize(frame.data());
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * total);
  const double cost = (double)frame_bytes / total;
  state.counters["wire_bytes_per_byte"] = cost;
  state.counters["max_bytes_per_s_at_3M"] = 300000.0 / cost;
}
BENCHMARK(BM_DownloadRecordFrames)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

}  // namespace
