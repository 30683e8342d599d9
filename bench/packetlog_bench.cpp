// Throughput of the packet log: records per second through the logging
// pipeline into an open log file (target: at least 200,000 records/s), the
// file writer alone, and, for comparison, tshark decoding the same traffic
// from a pcap made of the log by the tests' converter (the ratio of the two
// rates is what to compare).
//
// The records decode with the shipped HCIDef.txt when this benchmark is the
// first to load the process-wide HCI database (--benchmark_filter=PacketLog);
// the label says which definitions were in use.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "btclientserver/btlocalclient.h"
#include "btclientserver/btlogwriterfile.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/appfolder.h"
#include "platform/boxpresenter.h"
#include "win32support/debuglog.h"

namespace {

class QuietBoxPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override { return NoUserDefaultAnswer(request.buttons); }
};

std::string SourceDir() { return std::string(HARPWISE_SOURCE_DIR) + "/bench"; }

std::string ScratchFolder() {
  static const std::string folder = [] {
    const char* base = getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/packetlog-bench-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) return std::string();
    return path;
  }();
  return folder;
}

// True when the shipped definitions are the ones in the HCI database.
bool LoadShippedDefinitions() {
  static const bool shipped = [] {
    if (g_hcidef_db.CountCommands() > 0) return g_hcidef_db.FindCommandByName("Read_BD_ADDR") != nullptr;
    const std::string folder = ScratchFolder();
    std::ifstream in(SourceDir() + "/../defs/HCIDef.txt", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::ofstream(folder + "/HCIDef.txt", std::ios::binary) << text.str();
    QuietBoxPresenter_t boxes;
    SetBoxPresenter(&boxes);
    PlatformSetProgramFolderOverride(folder.c_str());
    const bool ok = g_hcidef_db.Load() == 0;
    PlatformSetProgramFolderOverride(nullptr);
    SetBoxPresenter(nullptr);
    return ok;
  }();
  return shipped;
}

struct Traffic_t {
  uint16 context;
  std::vector<uint8> bytes;
};

// A mix as a link carries it: commands and their completions, ACL data of a
// few sizes, completed-packets events.
const std::vector<Traffic_t>& Traffic() {
  static const std::vector<Traffic_t> traffic = [] {
    std::vector<Traffic_t> t;
    t.push_back({0x1001, {0x03, 0x0C, 0x00}});
    t.push_back({0x0002, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}});
    t.push_back({0x1001, {0x09, 0x10, 0x00}});
    t.push_back({0x0002, {0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}});
    std::vector<uint8> acl = {0x01, 0x20, 27, 0x00};
    acl.resize(4 + 27, 0x5A);
    t.push_back({0x1003, acl});
    t.push_back({0x0002, {0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00}});
    acl = {0x01, 0x20, 183, 0x00};
    acl.resize(4 + 183, 0xA5);
    t.push_back({0x0003, acl});
    t.push_back({0x0002, {0x0F, 0x04, 0x00, 0x01, 0x05, 0x04}});
    return t;
  }();
  return traffic;
}

class SinkClient_t : public AsynchMessageTrigger_t {
 public:
  SinkClient_t() : AsynchMessageTrigger_t("bench windows") {}
  void AsynchMessageReceived(AsynchMessage_t*) override {}
};

void BM_PacketLogRecordsThroughPipeline(benchmark::State& state) {
  const bool shipped = LoadShippedDefinitions();
  SinkClient_t windows;
  BTLocalClient_t pipeline;
  pipeline.SetClient(&windows);
  pipeline.SetLiveLogWindow(false, 4000);
  const std::string path = ScratchFolder() + "/pipeline.txt";
  if (!success(pipeline.OpenLogFileInServerThread(path.c_str()))) {
    state.SkipWithError("the log file did not open");
    return;
  }
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  const std::vector<Traffic_t>& traffic = Traffic();
  size_t next = 0;
  for (auto _ : state) {
    const Traffic_t& packet = traffic[next];
    next = next + 1 == traffic.size() ? 0 : next + 1;
    pipeline.LogPacket("usb0", packet.bytes.data(), (int32)packet.bytes.size(), packet.context, nullptr, now);
  }
  pipeline.CloseLogFile();
  struct stat info {};
  stat(path.c_str(), &info);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_record"] = (double)info.st_size / (double)state.iterations();
  state.SetLabel(shipped ? "shipped HCIDef.txt" : "other definitions loaded first");
  unlink(path.c_str());
}
BENCHMARK(BM_PacketLogRecordsThroughPipeline);

void BM_PacketLogFileWriterOnly(benchmark::State& state) {
  const bool shipped = LoadShippedDefinitions();
  const std::string path = ScratchFolder() + "/writer.txt";
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  std::vector<BTTransportPacket_t*> packets;
  for (const Traffic_t& t : Traffic()) {
    packets.push_back(new BTTransportPacket_t);
    packets.back()->Set("usb0", now, t.bytes.data(), (int32)t.bytes.size(), t.context, nullptr, nullptr);
  }
  BTLogWriterFile_t writer;
  if (!success(writer.Open(path.c_str()))) {
    state.SkipWithError("the log file did not open");
    return;
  }
  size_t next = 0;
  for (auto _ : state) {
    writer.WritePacket(packets[next]);
    next = next + 1 == packets.size() ? 0 : next + 1;
  }
  writer.Close();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(shipped ? "shipped HCIDef.txt" : "other definitions loaded first");
  for (BTTransportPacket_t* packet : packets) delete packet;
  unlink(path.c_str());
}
BENCHMARK(BM_PacketLogFileWriterOnly);

// tshark reading the same traffic: a log of the mix is converted to a pcap
// and tshark prints the HCI fields of every packet.
void BM_PacketLogTsharkSameTraffic(benchmark::State& state) {
  const std::string folder = ScratchFolder();
  const std::string log = folder + "/tshark.txt";
  const std::string pcap = folder + "/tshark.pcap";
  const int64_t count = 20000;
  {
    LoadShippedDefinitions();
    BTLogWriterFile_t writer;
    if (!success(writer.Open(log.c_str()))) {
      state.SkipWithError("the log file did not open");
      return;
    }
    TimeStamp_t now;
    GetSystemTimeUs(&now);
    BTTransportPacket_t packet;
    for (int64_t i = 0; i < count; i++) {
      const Traffic_t& t = Traffic()[(size_t)i % Traffic().size()];
      packet.Set("usb0", now, t.bytes.data(), (int32)t.bytes.size(), t.context, nullptr, nullptr);
      writer.WritePacket(&packet);
    }
    writer.Close();
  }
  const std::string convert =
      "python3 '" + SourceDir() + "/../tests/packetlog/log2pcap.py' '" + log + "' '" + pcap + "' > /dev/null 2>&1";
  if (access("/usr/bin/tshark", X_OK) != 0 || std::system(convert.c_str()) != 0) {
    state.SkipWithError("tshark or python3 is missing");
    return;
  }
  const std::string home = folder + "/home";
  const std::string command = "mkdir -p '" + home + "' && HOME='" + home + "' XDG_CONFIG_HOME='" + home +
                              "' tshark -n -r '" + pcap +
                              "' -T fields -e bthci_cmd.opcode -e bthci_evt.code -e bthci_acl.chandle"
                              " > /dev/null 2>&1";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("tshark failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * count);
  unlink(log.c_str());
  unlink(pcap.c_str());
}
BENCHMARK(BM_PacketLogTsharkSameTraffic)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
