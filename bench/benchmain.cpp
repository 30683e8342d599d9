// The benchmark program's entry: the results table alone on standard output.
// Whatever else writes to standard output while the benchmarks run (the
// core's trace: each definition file parsed, transport notes, ...) goes to a
// log file, named on standard error at the start. A run left out on purpose
// (its skip message begins "skipped") shows as skipped, not as an error.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

namespace {

class Reporter_t : public benchmark::ConsoleReporter {
 public:
  explicit Reporter_t(OutputOptions options) : ConsoleReporter(options) {}

 protected:
  void PrintRunData(const Run& run) override {
    if (run.error_occurred && run.error_message.rfind("skipped", 0) == 0) {
      std::string name = run.benchmark_name();
      if (name.size() < name_field_width_) name.resize(name_field_width_, ' ');
      GetOutputStream() << name << " " << run.error_message << "\n";
      return;
    }
    ConsoleReporter::PrintRunData(run);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Another output format asked for keeps the library's own reporter.
  bool console = true;
  for (int i = 1; i < argc; i++) {
    const std::string argument = argv[i];
    if (argument.rfind("--benchmark_format=", 0) == 0 && argument != "--benchmark_format=console") console = false;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!console) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }

  const char* base = std::getenv("TMPDIR");
  const std::string log = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/harpwise_bench-" +
                          std::to_string(::getpid()) + ".log";
  std::fflush(stdout);
  const int table_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (table_fd < 0 || log_fd < 0 || ::dup2(log_fd, 1) < 0) {
    std::perror("harpwise_bench: the trace log");
    return 1;
  }
  ::close(log_fd);
  std::fprintf(stderr, "harpwise_bench: what else the benchmarks print goes to %s\n", log.c_str());

  __gnu_cxx::stdio_filebuf<char> table_buffer(table_fd, std::ios::out);
  std::ostream table(&table_buffer);
  const bool colour =
      ::isatty(table_fd) == 1 && std::getenv("TERM") != nullptr && std::string(std::getenv("TERM")) != "dumb";
  Reporter_t reporter(colour ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&table);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  table.flush();
  return 0;
}
