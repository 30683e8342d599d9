// The parameter memory's cost: learning per packet of a recorded mixed
// stream (a session: set-up, inquiry, a connection, ACL data both ways with
// its completed-packets events, link-quality polls, the disconnection), and
// the packet pipeline's records per second into an open log file with
// learning off and on. Target: learning costs at most 15% of the pipeline's
// records per second (compare the two pipeline rates).
//
// The packets decode with the shipped HCIDef.txt when this benchmark is the
// first to load the process-wide HCI database (--benchmark_filter=ParamMem);
// the label says which definitions were in use.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "btclientserver/btlocalclient.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/appfolder.h"
#include "platform/boxpresenter.h"
#include "prefs/parameterprefs.h"

namespace {

class QuietBoxes_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override { return NoUserDefaultAnswer(request.buttons); }
};

std::string Scratch() {
  static const std::string folder = [] {
    const char* base = getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/parammem-bench-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) return std::string();
    return path;
  }();
  return folder;
}

bool ShippedDefinitions() {
  static const bool shipped = [] {
    if (g_hcidef_db.CountCommands() > 0) return g_hcidef_db.FindCommandByName("Read_BD_ADDR") != nullptr;
    std::ifstream in(std::string(HARPWISE_SOURCE_DIR) + "/defs/HCIDef.txt", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::ofstream(Scratch() + "/HCIDef.txt", std::ios::binary) << text.str();
    QuietBoxes_t boxes;
    SetBoxPresenter(&boxes);
    PlatformSetProgramFolderOverride(Scratch().c_str());
    const bool ok = g_hcidef_db.Load() == 0;
    PlatformSetProgramFolderOverride(nullptr);
    SetBoxPresenter(nullptr);
    return ok;
  }();
  return shipped;
}

struct Record_t {
  uint16 context;
  std::vector<uint8> bytes;
};

std::vector<uint8> Acl(uint16 handle, uint8 flags, int length, uint8 fill) {
  std::vector<uint8> p = {(uint8)handle, (uint8)((handle >> 8) | flags), (uint8)length, (uint8)(length >> 8)};
  p.resize(4 + (size_t)length, fill);
  return p;
}

// One session as a link records it.
const std::vector<Record_t>& Session() {
  static const std::vector<Record_t> session = [] {
    std::vector<Record_t> s;
    const std::vector<uint8> peer = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    auto cat = [](std::vector<uint8> a, const std::vector<uint8>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    s.push_back({0x1001, {0x03, 0x0C, 0x00}});
    s.push_back({0x0002, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}});
    s.push_back({0x1001, {0x09, 0x10, 0x00}});
    s.push_back({0x0002, {0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}});
    s.push_back({0x1001, {0x01, 0x04, 0x05, 0x33, 0x8B, 0x9E, 0x04, 0x00}});
    s.push_back({0x0002, {0x0F, 0x04, 0x00, 0x01, 0x01, 0x04}});
    s.push_back({0x0002, cat({0x02, 0x0F, 0x01}, cat(peer, {0x01, 0x02, 0x00, 0x04, 0x02, 0x5A, 0x10, 0x00}))});
    s.push_back({0x0002, {0x01, 0x01, 0x00}});
    s.push_back({0x1001, cat({0x05, 0x04, 0x0D}, cat(peer, {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01}))});
    s.push_back({0x0002, {0x0F, 0x04, 0x00, 0x01, 0x05, 0x04}});
    s.push_back({0x0002, cat({0x03, 0x0B, 0x00, 0x2A, 0x00}, cat(peer, {0x01, 0x00}))});
    // The data phase: ACL both ways, completed packets, an RSSI poll now and then.
    for (int round = 0; round < 40; round++) {
      s.push_back({0x1003, Acl(0x002A, 0x20, 27, 0x5A)});
      s.push_back({0x0003, Acl(0x002A, 0x20, 183, 0xA5)});
      s.push_back({0x1003, Acl(0x002A, 0x10, 60, 0x33)});
      s.push_back({0x0002, {0x13, 0x05, 0x01, 0x2A, 0x00, 0x02, 0x00}});
      s.push_back({0x0003, Acl(0x002A, 0x20, 12, 0x44)});
      if (round % 8 == 0) {
        s.push_back({0x1001, {0x05, 0x14, 0x02, 0x2A, 0x00}});
        s.push_back({0x0002, {0x0E, 0x07, 0x01, 0x05, 0x14, 0x00, 0x2A, 0x00, 0xF6}});
      }
    }
    s.push_back({0x1001, {0x06, 0x04, 0x03, 0x2A, 0x00, 0x13}});
    s.push_back({0x0002, {0x0F, 0x04, 0x00, 0x01, 0x06, 0x04}});
    s.push_back({0x0002, {0x05, 0x04, 0x00, 0x2A, 0x00, 0x16}});
    return s;
  }();
  return session;
}

class SinkWindows_t : public AsynchMessageTrigger_t {
 public:
  SinkWindows_t() : AsynchMessageTrigger_t("bench windows") {}
  void PostAsynchMessage(AsynchMessage_t* message) override { delete message; }
  void AsynchMessageReceived(AsynchMessage_t*) override {}
};

// Learning alone: every record the pipeline would offer, with the lock the
// pipeline takes around it.
void BM_ParamMemLearningPerPacket(benchmark::State& state) {
  const bool shipped = ShippedDefinitions();
  SinkWindows_t windows;
  InstallParameterPrefs();
  BTLocalClient_t client;
  SetParameterMemoryFactory(nullptr);
  client.SetClient(&windows);
  const std::vector<Record_t>& session = Session();
  size_t next = 0;
  for (auto _ : state) {
    const Record_t& r = session[next];
    next = next + 1 == session.size() ? 0 : next + 1;
    BTParameterMemorySlot_t* memory = client.LockParameterPrefs();
    const uint16 kind = r.context & 0x3FF;
    if (r.context == 0x1001)
      memory->LearnFromCommand("usb0", r.bytes.data(), (int32)r.bytes.size());
    else if (r.context == 0x0002 && r.bytes[0] != 0x13)
      memory->LearnFromEvent("usb0", r.bytes.data(), (int32)r.bytes.size());
    else if (kind == 3)
      memory->LearnFromACLHandle("usb0", (uint16)(((r.bytes[1] & 0x0F) << 8) | r.bytes[0]));
    client.UnlockParameterPrefs();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(shipped ? "shipped HCIDef.txt" : "other definitions loaded first");
}
BENCHMARK(BM_ParamMemLearningPerPacket);

// The whole pipeline into an open log file; arg 1: with the memory learning.
void BM_ParamMemPipelineRecords(benchmark::State& state) {
  const bool shipped = ShippedDefinitions();
  const bool learning = state.range(0) != 0;
  SinkWindows_t windows;
  if (learning) InstallParameterPrefs();
  BTLocalClient_t pipeline;
  SetParameterMemoryFactory(nullptr);
  pipeline.SetClient(&windows);
  pipeline.SetLiveLogWindow(false, 4000);
  const std::string path = Scratch() + (learning ? "/on.txt" : "/off.txt");
  if (!success(pipeline.OpenLogFileInServerThread(path.c_str()))) {
    state.SkipWithError("the log file did not open");
    return;
  }
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  const std::vector<Record_t>& session = Session();
  size_t next = 0;
  for (auto _ : state) {
    const Record_t& r = session[next];
    next = next + 1 == session.size() ? 0 : next + 1;
    pipeline.LogPacket("usb0", r.bytes.data(), (int32)r.bytes.size(), r.context, nullptr, now);
  }
  pipeline.CloseLogFile();
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(learning ? "learning on, " : "learning off, ") +
                 (shipped ? "shipped HCIDef.txt" : "other definitions loaded first"));
}
BENCHMARK(BM_ParamMemPipelineRecords)->Arg(0)->Arg(1);

// The two pipelines side by side, a session at a time each in turn, so that
// both see the same load of the machine: the share is how much longer the
// pipeline takes with learning, in percent of its time without.
void BM_ParamMemPipelineLearningShare(benchmark::State& state) {
  const bool shipped = ShippedDefinitions();
  SinkWindows_t windows;
  BTLocalClient_t off;
  InstallParameterPrefs();
  BTLocalClient_t on;
  SetParameterMemoryFactory(nullptr);
  BTLocalClient_t* pipelines[2] = {&off, &on};
  for (int i = 0; i < 2; i++) {
    pipelines[i]->SetClient(&windows);
    pipelines[i]->SetLiveLogWindow(false, 4000);
    const std::string path = Scratch() + (i ? "/share-on.txt" : "/share-off.txt");
    if (!success(pipelines[i]->OpenLogFileInServerThread(path.c_str()))) {
      state.SkipWithError("the log file did not open");
      return;
    }
  }
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  const std::vector<Record_t>& session = Session();
  double seconds[2] = {0, 0};
  for (auto _ : state) {
    for (int i = 0; i < 2; i++) {
      const auto start = std::chrono::steady_clock::now();
      for (const Record_t& r : session)
        pipelines[i]->LogPacket("usb0", r.bytes.data(), (int32)r.bytes.size(), r.context, nullptr, now);
      seconds[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  for (int i = 0; i < 2; i++) {
    pipelines[i]->CloseLogFile();
    unlink((Scratch() + (i ? "/share-on.txt" : "/share-off.txt")).c_str());
  }
  const double records = (double)state.iterations() * (double)session.size();
  state.counters["records_per_second_off"] = seconds[0] > 0 ? records / seconds[0] : 0;
  state.counters["records_per_second_on"] = seconds[1] > 0 ? records / seconds[1] : 0;
  state.counters["learning_share_percent"] = seconds[0] > 0 ? (seconds[1] - seconds[0]) / seconds[0] * 100.0 : 0;
  state.SetLabel(shipped ? "shipped HCIDef.txt" : "other definitions loaded first");
}
BENCHMARK(BM_ParamMemPipelineLearningShare);

}  // namespace
