// The script extension's request rates, measured by a Perl script that loads
// the module from the build tree and lets it start the program on a private
// port (kessa_bench.pl). Reported as counters: Kessa's 'vers' round trips, the
// same from a plain socket client, and HCI command + event pairs through the
// serial transport against the controller emulator.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void BM_KessaRequestRates(benchmark::State& state) {
  std::string command = std::string("PERL5LIB=") + KESSA_BENCH_PERL5LIB + ":" + KESSA_BENCH_FIXTURE + " perl " +
                        KESSA_BENCH_SCRIPT + " " + KESSA_BENCH_PROGRAM + " 2 2>&1";
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("cannot run perl");
      return;
    }
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      char name[64];
      double value = 0;
      if (std::sscanf(line, "%63s %lf", name, &value) == 2) {
        state.counters[name] = value;
      } else {
        std::fputs(line, stderr);
      }
    }
    if (pclose(pipe) != 0) state.SkipWithError("kessa_bench.pl failed");
  }
}
BENCHMARK(BM_KessaRequestRates)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
