// Diagnostics events decoded per second: a mix of the messages a controller
// streams while its counters and LMP trace are switched on (counter reports,
// link statistics, running counts, tunnelled LMP PDUs), each into its named
// fields. Target: at least 1,000,000 events per second on one core.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/diagdecoder.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/appfolder.h"
#include "platform/boxpresenter.h"
#include "win32support/debuglog.h"

namespace {

class QuietBoxPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override { return NoUserDefaultAnswer(request.buttons); }
};

// The shipped diagnostics and LMP files, loaded once per process from a
// scratch program folder that is removed again. (The HCI database belongs to
// the codec benchmarks of this program.)
bool LoadDefinitions() {
  static const bool loaded = [] {
    const char* base = getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/diag-bench-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return false;
    const std::string defs = std::string(HARPWISE_SOURCE_DIR) + "/defs/";
    for (const char* name : {"DiagDef.txt", "LMPDef.txt"}) {
      std::ifstream in(defs + name, std::ios::binary);
      std::ofstream out(folder + "/" + name, std::ios::binary);
      out << in.rdbuf();
    }
    const std::string log = folder + "/debug.txt";
    QuietBoxPresenter_t boxes;
    SetBoxPresenter(&boxes);
    SetDebugLogFile(log.c_str(), true);
    PlatformSetProgramFolderOverride(folder.c_str());
    const bool ok = g_diagdef_db.Load() == 0 && g_lmpdef_db.Load() == 0 && g_diagdef_db.FindEvent(0x09) != nullptr;
    PlatformSetProgramFolderOverride(nullptr);
    SetDebugLogFile(nullptr, false);
    SetBoxPresenter(nullptr);
    for (const char* name : {"DiagDef.txt", "LMPDef.txt"}) unlink((folder + "/" + name).c_str());
    unlink(log.c_str());
    rmdir(folder.c_str());
    return ok;
  }();
  return loaded;
}

// Keeps the fields as a caller would: name, value and text of each.
class FieldDecoder_t : public DiagDecoder_t {
 public:
  struct Field_t {
    const char* name;
    uint32 value;
    const char* text;
  };
  void DiagFieldDecoded(const char* name, uint32 value, bool, const char* text, const char*) override {
    if (count < cMaxFields) fields[count++] = {name, value, text};
  }
  static constexpr int cMaxFields = 32;
  Field_t fields[cMaxFields];
  int count = 0;
};

std::vector<uint8> Message(std::initializer_list<uint8> head) {
  std::vector<uint8> message(head);
  message.resize(c_diag_message_size, 0);
  return message;
}

void BM_DiagnosticsEventsDecoded(benchmark::State& state) {
  if (!LoadDefinitions()) {
    state.SkipWithError("the definitions do not load");
    return;
  }
  const std::vector<std::vector<uint8>> messages = {
      Message({0x09, 250, 0xF0, 0xFF, 0x01, 0x02, 0x03, 0x04}),                        // counter report
      Message({0x07, 0x01, 0x00, 0xC4, 0x80, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}),  // link statistics
      Message({0xF4, 0x10, 0x00, 0x20, 0x00, 0x30, 0, 0, 0, 0x40, 0, 0, 0}),            // running counts
      Message({0x00, 0x01, 0x00, (3 << 1) | 1, 0x0B}),                                 // LMP_accepted sent
  };
  FieldDecoder_t decoder;
  for (const std::vector<uint8>& message : messages) {
    decoder.count = 0;
    if (decoder.DecodeDiagEvent(message.data()) != 0 || decoder.count < 3) {
      state.SkipWithError("a message does not decode to its fields");
      return;
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    decoder.count = 0;
    status_t status = decoder.DecodeDiagEvent(messages[next].data());
    next = (next + 1) & 3;
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(decoder.fields);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events_per_second"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  state.SetLabel("target: at least 1,000,000 events/s");
}
BENCHMARK(BM_DiagnosticsEventsDecoded);

}  // namespace
