// Firmware image files: load + re-block + write of a 16 MiB Intel HEX image
// (32-byte records in, 255-byte records out), against srec_cat doing the same
// conversion on the same file in the same run.
//
// Counters: bytes_per_second counts image bytes (16 MiB per iteration);
// heap_x_image is the heap the loaded image holds divided by the image size;
// srec_cat_maxrss_MiB is the converter's peak resident size; x_srec_cat is
// our rate over srec_cat's (when both ran in this run).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/hexrecord.h"
#include "download/intelhexparser.h"

extern char** environ;

namespace {

// 16 << 20 is 16,777,216, or 0x1000000, the end address given to srec_cat in Files; the two must
// stay equal or the rates and the heap ratio come out wrong.
constexpr uint32 cImageSize = 16u << 20;

struct ImageBenchFiles {
  std::string dir;
  std::string input;
  std::string ours;
  std::string theirs;
  bool ok = false;
  // Runs at program exit for the static object in Files. An empty dir means that no folder was
  // made; unlink on an output that was never written merely fails.
  ~ImageBenchFiles() {
    if (dir.empty()) return;
    unlink(input.c_str());
    unlink(ours.c_str());
    unlink(theirs.c_str());
    rmdir(dir.c_str());
  }
};

// Runs a program with arguments; its exit status, and its peak RSS in KiB.
int Spawn(const std::vector<std::string>& args, long* maxrss_kib = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, so the peak is not mixed with that of earlier runs.
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  if (maxrss_kib != nullptr) *maxrss_kib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const ImageBenchFiles& Files() {
  static ImageBenchFiles files;
  static bool made = false;
  if (!made) {
    // Set before the attempt so that a failure is not retried: ok stays false and both benchmarks
    // skip.
    made = true;
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/image-bench-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return files;
    files.dir = templ;
    files.input = templ + "/in.hex";
    files.ours = templ + "/ours.hex";
    files.theirs = templ + "/theirs.hex";
    files.ok = Spawn({"srec_cat", "-generate", "0", "0x1000000", "-random", "-o", files.input, "-intel", "-obs",
                      "32"}) == 0;
  }
  return files;
}

// Bytes per second, set by BM_SrecCatIntelReblockWrite and read by BM_ImageLoadReblockWrite.
// Benchmarks run in the order registered, so the srec_cat one must stay first; 0 means it did not
// run or failed, and the comparison is left out.
double g_srec_cat_rate = 0;

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  // glibc counts blocks served by mmap in hblkhd and not in uordblks, so large allocations would
  // be missed without the sum.
  return info.uordblks + info.hblkhd;
}

void BM_SrecCatIntelReblockWrite(benchmark::State& state) {
  const ImageBenchFiles& files = Files();
  if (!files.ok) {
    state.SkipWithError("srec_cat is not installed (setup/install-deps.sh)");
    return;
  }
  long maxrss = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int rc =
        Spawn({"srec_cat", files.input, "-intel", "-o", files.theirs, "-intel", "-obs", "255"}, &maxrss);
    const auto stop = std::chrono::steady_clock::now();
    if (rc != 0) {
      state.SkipWithError("srec_cat failed");
      return;
    }
    const double elapsed = std::chrono::duration<double>(stop - start).count();
    seconds += elapsed;
    // The work is done in a child process, so the elapsed time is reported by hand; it includes
    // starting the program and waiting for its end.
    state.SetIterationTime(elapsed);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * cImageSize);
  state.counters["srec_cat_maxrss_MiB"] = (double)maxrss / 1024.0;
  if (seconds > 0) g_srec_cat_rate = (double)state.iterations() * cImageSize / seconds;
}
BENCHMARK(BM_SrecCatIntelReblockWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImageLoadReblockWrite(benchmark::State& state) {
  const ImageBenchFiles& files = Files();
  if (!files.ok) {
    state.SkipWithError("srec_cat is not installed: no input image");
    return;
  }
  double heap_ratio = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Read before image and in are constructed, so the difference covers whatever they still hold
    // after in.Close().
    const size_t heap_before = HeapInUse();
    FirmwareImage_t image;
    BufferedFile_t in(1 << 20);
    if (!success(in.Open(files.input.c_str(), eFM_read))) {
      state.SkipWithError("cannot open the input");
      return;
    }
    std::string error;
    if (!success(image.LoadHexFile(in, true, 255, &error))) {
      state.SkipWithError(error.c_str());
      return;
    }
    in.Close();
    // Measured before re-blocking, so it describes the image as loaded. A ratio of 1.5 would mean
    // 24 MiB held for the 16 MiB image; the last iteration's value is reported.
    heap_ratio = (double)(HeapInUse() - heap_before) / cImageSize;
    ReBlockRecords(image.RecordsList(), 255);
    if (!success(WriteHexImageFile(files.ours.c_str(), image.RecordsList(), eHFF_intel_hex))) {
      state.SkipWithError("write failed");
      return;
    }
    // Wall time, as for srec_cat, so the two rates compare; it stops before image is destroyed. At
    // 400 MiB/s against 100 MiB/s, x_srec_cat is 4.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * cImageSize);
  state.counters["heap_x_image"] = heap_ratio;
  if (g_srec_cat_rate > 0 && seconds > 0)
    state.counters["x_srec_cat"] = ((double)state.iterations() * cImageSize / seconds) / g_srec_cat_rate;
}
BENCHMARK(BM_ImageLoadReblockWrite)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
