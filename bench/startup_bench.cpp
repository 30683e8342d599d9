// Start-up of the program to a ready server: the built program is started
// offscreen with an empty registry root and the shipped definition files next
// to it; the time runs until its server port takes a connection.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "programprocess.h"

static void BM_StartupToReadyServer(benchmark::State& state) {
  char folder[] = "/tmp/harpwise-startup-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  for (auto _ : state) {
    int port = programtest::FreePort();
    programtest::ProgramProcess program;
    auto start = std::chrono::steady_clock::now();
    if (!program.Start(HARPWISE_STARTUP_BENCH_PROGRAM, std::string(folder) + "/registry", port, false)) {
      state.SkipWithError("the program did not start");
      break;
    }
    int fd = programtest::ConnectWhenListening(port, 100000, &program);
    auto ready = std::chrono::steady_clock::now();
    if (fd < 0) {
      state.SkipWithError("the server never listened");
      break;
    }
    ::close(fd);
    state.SetIterationTime(std::chrono::duration<double>(ready - start).count());
    program.Stop();
  }
  std::string remove = std::string("rm -rf '") + folder + "'";
  if (std::system(remove.c_str()) != 0) {
    // A left-over temporary folder is harmless.
  }
}
BENCHMARK(BM_StartupToReadyServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
