// The HID report descriptor parser: separating the boot descriptor into its
// report ranges (what an import or a stored descriptor costs) and decoding a
// keyboard report into its named fields (what every logged HID report costs).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "hcidefdb/hcidefdb.h"
#include "hidprofile/reportdescriptor.h"
#include "hidprofile/reportparser.h"
#include "platform/appfolder.h"
#include "prefs/btprefs.h"
#include "win32support/debuglog.h"

namespace {

// The static initialiser runs once, on the first call, and its result is kept, failure included.
// Whichever benchmark runs first pays for the load, outside its timed loop, and the other reuses
// g_hiddef_db.
bool LoadHIDDefinitions() {
  static const bool loaded = [] {
    const char* base = getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/hid-bench-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return false;
    {
      // The block closes both streams so that the copy is complete before Load reads it.
      std::ifstream in(std::string(HARPWISE_SOURCE_DIR) + "/defs/HIDDef.txt", std::ios::binary);
      std::ofstream out(folder + "/HIDDef.txt", std::ios::binary);
      out << in.rdbuf();
    }
    const std::string log = folder + "/debug.txt";
    SetDebugLogFile(log.c_str(), true);
    PlatformSetProgramFolderOverride(folder.c_str());
    const bool ok = g_hiddef_db.Load() == 0;
    PlatformSetProgramFolderOverride(nullptr);
    SetDebugLogFile(nullptr, false);
    unlink((folder + "/HIDDef.txt").c_str());
    unlink(log.c_str());
    rmdir(folder.c_str());
    return ok;
  }();
  return loaded;
}

class FieldCounter_t : public ReportParser_t {
 public:
  // Folds each item's value and name into one sum, so it is not a plain count: a named item of
  // value 4 adds 5, an unnamed one adds 4. name must not be null.
  void ReportItemDecoded(const char* name, int32 value, bool, const char*) override {
    fields += (size_t)value + (name[0] != 0);
  }
  size_t fields = 0;
};

void BM_HIDSeparateBootDescriptor(benchmark::State& state) {
  if (!LoadHIDDefinitions()) {
    state.SkipWithError("HIDDef.txt did not load");
    return;
  }
  for (auto _ : state) {
    SeparatingReportParser_t parser(nullptr);
    benchmark::DoNotOptimize(parser.Separate(cBootReportDescriptor, sizeof(cBootReportDescriptor), nullptr));
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)sizeof(cBootReportDescriptor));
}
BENCHMARK(BM_HIDSeparateBootDescriptor);

void BM_HIDDecodeKeyboardReport(benchmark::State& state) {
  if (!LoadHIDDefinitions()) {
    state.SkipWithError("HIDDef.txt did not load");
    return;
  }
  status_t status = 0;
  ReportDescriptor_t* boot =
      new ReportDescriptor_t("boot", cBootReportDescriptor, sizeof(cBootReportDescriptor), &status);
  int32 size = 0, begin = 0, end = 0;
  // Looked up once, outside the loop, so that only decoding is timed; the size, begin and end
  // filled in here go to each Parse.
  const uint8* bytes = boot->FindReport(1, &size, &begin, &end);
  // In the HID boot keyboard layout this is left Shift, a reserved byte, then the keys A, B and C
  // in the first three of six slots.
  const uint8 report[8] = {0x02, 0x00, 0x04, 0x05, 0x06, 0x00, 0x00, 0x00};
  for (auto _ : state) {
    FieldCounter_t parser;
    benchmark::DoNotOptimize(parser.Parse(bytes, size, nullptr, report, 8, eHID_REPORT_TYPE_input, begin, end, 1));
    benchmark::DoNotOptimize(parser.fields);
  }
  state.SetItemsProcessed((int64_t)state.iterations());
  // The descriptor is reference counted, so it is released here and not deleted.
  boot->ReleaseReference();
}
BENCHMARK(BM_HIDDecodeKeyboardReport);

}  // namespace
