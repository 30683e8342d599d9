// Megabytes per second that the log-file reader reads back from a saved
// packet log into a file window's cache (which counts every packet's display
// lines as the window does). The log is written by the packet log writer:
// a mix of HCI commands, Command Complete events and ACL data. Target: at
// least 50 MB/s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchlogwriter.h"
#include "btclientserver/btpacketwriter.h"
#include "btlogwindow/btlogfileparser.h"
#include "btlogwindow/logfileentrycache.h"
#include "platform/boxpresenter.h"

namespace {

class QuietBoxPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override { return NoUserDefaultAnswer(request.buttons); }
};

// A log of about 20 MB in the program's record format; its path.
const std::string& BenchLog(size_t* bytes) {
  static std::string path;
  static size_t size = 0;
  if (path.empty()) {
    const char* base = getenv("TMPDIR");
    path = std::string(base && *base ? base : "/tmp") + "/logreader-bench-" + std::to_string(getpid()) + ".txt";
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) abort();
    BenchFileWriter_t writer(file);
    BTTransportPacket_t packet;
    TimeStamp_t time{};
    time.year = 2016;
    time.month = 3;
    time.day = 14;
    std::vector<uint8> acl(4 + 200);
    acl[0] = 0x01;
    acl[1] = 0x20;
    acl[2] = 200;
    for (size_t i = 4; i < acl.size(); i++) acl[i] = (uint8)i;
    const uint8 command[] = {0x09, 0x10, 0x00};
    const uint8 complete[] = {0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    for (int i = 0; ftell(file) < 20 * 1000 * 1000; i++) {
      time.second = (uint8)(i % 60);
      time.microseconds = (uint32)(i % 1000) * 1000;
      switch (i % 3) {
        case 0:
          packet.Set("usb0", time, command, sizeof command, 0x1001, nullptr, nullptr);
          break;
        case 1:
          packet.Set("usb0", time, complete, sizeof complete, 0x0002, nullptr, nullptr);
          break;
        default:
          packet.Set("usb0", time, acl.data(), (int32)acl.size(), 0x0003, nullptr, nullptr);
          break;
      }
      writer.WriteLogEntry(&packet, true);
    }
    size = (size_t)ftell(file);
    fclose(file);
    atexit([] { unlink(path.c_str()); });
  }
  *bytes = size;
  return path;
}

void BM_LogReaderIntoFileCache(benchmark::State& state) {
  QuietBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  size_t bytes = 0;
  const std::string& path = BenchLog(&bytes);
  int32 packets = 0;
  for (auto _ : state) {
    LogFileEntryCache_t cache(false);
    cache.SetFirstPacketIndex(0);
    BTLogFileParser_t parser;
    if (parser.Parse(path.c_str(), &cache) != 0) state.SkipWithError("parse failed");
    packets = cache.PacketCount();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
  state.counters["packets"] = packets;
  SetBoxPresenter(nullptr);
}
BENCHMARK(BM_LogReaderIntoFileCache)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
