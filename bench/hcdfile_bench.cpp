// HCD files: reading a file of N small Write_RAM commands (8 data bytes each,
// 15 bytes a command) into memory, for N from 25,000 to 1,600,000. The time
// per command must not grow with N: items_per_second (commands read a second)
// stays flat across the sizes, and the complexity fit reports N, not N^2.
// bytes_per_command is the heap a read file holds per command (15 of them
// are the command's own bytes).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/hcdfile.h"

namespace {

// A file of count Write_RAM commands at consecutive addresses.
std::string WriteHCD(int64_t count) {
  char path[] = "/tmp/hcdbench.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::string();
  std::vector<uint8_t> bytes;
  bytes.reserve((size_t)count * 15);
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t address = 0x00200000u + (uint32_t)i * 8;
    const uint8_t head[] = {
        0x4C, 0xFC, 12, (uint8_t)address, (uint8_t)(address >> 8), (uint8_t)(address >> 16), (uint8_t)(address >> 24)};
    bytes.insert(bytes.end(), head, head + sizeof head);
    for (int b = 0; b < 8; ++b) bytes.push_back((uint8_t)(i + b));
  }
  const bool written = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
  close(fd);
  if (!written) {
    unlink(path);
    return std::string();
  }
  return path;
}

void BM_HCDRead(benchmark::State& state) {
  const int64_t count = state.range(0);
  const std::string path = WriteHCD(count);
  if (path.empty()) {
    state.SkipWithError("cannot write the HCD file");
    return;
  }
  for (auto _ : state) {
    HCDFile_t file;
    if (file.Read(path.c_str()) != 0 || file.CountCommands() != count) {
      state.SkipWithError("the HCD file did not read back");
      break;
    }
    benchmark::DoNotOptimize(file.Command((int32)count - 1));
  }
  {
    const size_t before = mallinfo2().uordblks;
    HCDFile_t file;
    if (file.Read(path.c_str()) == 0)
      state.counters["bytes_per_command"] = (double)(mallinfo2().uordblks - before) / (double)count;
  }
  unlink(path.c_str());
  state.SetComplexityN(count);
  state.SetItemsProcessed((int64_t)state.iterations() * count);
}

BENCHMARK(BM_HCDRead)
    ->RangeMultiplier(4)
    ->Range(25000, 1600000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oAuto);

}  // namespace
