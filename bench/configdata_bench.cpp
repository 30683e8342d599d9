// Configuration data: parse, encode and release of a generated source of
// about 1 MB (a mix of the item kinds a real source holds: settings with
// enumerations and bitmaps, names, byte blocks, a relocated code patch), into
// a .cgr file in a temporary folder. Target: at least 20 MB/s of source text.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "btprotocol/btprotocolcontainer.h"
#include "download/configfileparser.h"
#include "download/releaseconfigstatemachine.h"
#include "platform/boxpresenter.h"
#include "win32support/debuglog.h"

namespace {

// Times whole configuration releases over one synthetic source text. The source is generated and
// written to a scratch folder once, before timing starts, and its path, the architecture and the
// output path go into one parameter container that every iteration reuses. Each iteration starts a
// new state machine, which reports its outcome through callbacks on a small owner object; the loop
// reads that outcome as soon as the start call returns. Message boxes are answered without a user,
// so no iteration waits for input.
class QuietBoxPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override { return NoUserDefaultAnswer(request.buttons); }
};

class BenchOwner_t : public ReleaseConfigController_t {
 public:
  bool UserInteractive() override { return false; }
  void ReleaseFailed(status_t status, const char* message) override {
    m_status = status;
    m_message = message;
  }
  void ReleaseCancelled() override { m_status = -1; }
  void ReleaseComplete() override { m_status = 0; }
  const char* ReleaseTransport() override { return "none"; }
  void* ReleaseWindow() override { return nullptr; }
  void SelectReleaseSavePath() override {}
  // Starts as a failure, so a run that reports no outcome before Start returns is not counted as a
  // success.
  status_t m_status = -1;
  std::string m_message;
};

std::string GeneratedSource(size_t target) {
  // The patch record is consistent: 04+10+00+00+12+10+00+22 sums to 0x58, whose two's complement
  // is the checksum A8. Its data starts at 0x1000, so the reference at 0x1001 covers the bytes 10
  // 00, the address 0x1000 itself.
  std::string s = "# generated for the configuration-data benchmark\nDEFINITION <demo8051_current.txt>\n"
                  "XDATA_GAP_MAP\n{\n  0200H 0100H *** GAP ***\n  0x1000 0x0800 *** GAP ***\n}\n"
                  "ENTRY \"Code Patch\" = \"patch\"\n{\n  \"Patch in address\" = RELOCATABLE(0x1000)\n  CODE\n  {\n"
                  "    :0410000012100022A8\n    INTERNAL_ADDR_REF(0x1001 = 0x1000)\n  }\n}\n";
  char line[512];
  // Size is tested before an entry is appended, so the text can pass the target by part of one
  // entry; a target of 0 yields just the fixed opening.
  for (int i = 0; s.size() < target; i++) {
    switch (i % 4) {
      case 0:
        snprintf(line, sizeof line,
                 "ENTRY \"UART Config\" = \"uart%d\"\n{\n  \"Baud\" = %d\n  \"Flow\" = \"RTS/CTS\"\n"
                 "  \"Features\" = \"Sniff\" | \"Hold\"\n}\n",
                 i, 115200 + i);
        break;
      case 1:
        snprintf(line, sizeof line, "ENTRY \"Local Name\" { \"Name\" = \"Device number %d of the bench\" }\n", i);
        break;
      case 2:
        snprintf(line, sizeof line,
                 "ENTRY \"Blob\" = \"block%d\" { \"Bytes\" = COMMENTED_BYTES { <hex> 00 11 22 33 44 55 66 77 88 99 AA BB "
                 "CC DD EE FF 01 23 45 67 89 AB CD EF </hex> # a block of bytes\n } END_COMMENTED_BYTES }\n",
                 i);
        break;
      default:
        // Only i = 3, 7, 11 and so on get here; i = 103 gives class 0x000067 and offset -3.
        snprintf(line, sizeof line, "ENTRY \"Device Class\" { \"Class\" = 0x%06X \"Offset\" = -%d }\n", i & 0xFFFFFF,
                 i % 100);
        break;
    }
    s += line;
  }
  return s;
}

void BM_ConfigParseEncodeRelease(benchmark::State& state) {
  // Static because its address stays registered after this function returns.
  static QuietBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  // A writable array, since mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/configdata-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  SetDebugLogFile((std::string(folder) + "/debug.txt").c_str(), true);
  SetConfigDefsFolder(HARPWISE_CONFIGDEFS_DIR);
  const std::string source = std::string(folder) + "/bench.cgs";
  const std::string release = std::string(folder) + "/bench.cgr";
  const std::string text = GeneratedSource((size_t)state.range(0));
  FILE* f = fopen(source.c_str(), "wb");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  BTProtocolContainer_t parameters;
  parameters.AddStringParameter("Source_Image", source.c_str());
  parameters.AddStringParameter("Architecture", "8051");
  parameters.AddStringParameter("Release_Image", release.c_str());
  for (auto _ : state) {
    // A new owner per iteration keeps an earlier success from hiding a later failure.
    BenchOwner_t owner;
    ReleaseConfigStateMachine_t run(&owner);
    run.Start(parameters);
    if (owner.m_status != 0) {
      state.SkipWithError(owner.m_message.c_str());
      break;
    }
  }
  // Uses the real text length, which may exceed the requested size.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
  std::string command = std::string("rm -rf '") + folder + "'";
  if (system(command.c_str()) != 0) {
    // Best effort.
  }
}
BENCHMARK(BM_ConfigParseEncodeRelease)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
