// The serial boot download's frames: building every record frame of a 1 MiB
// firmware in each read/write mode (bytes of firmware per second), and the
// wire cost of each mode (frame bytes per firmware byte), which bounds what a
// line at 3,000,000 baud (10 bits per byte) can carry: line bytes/s divided
// by that cost.
//
// And the download itself: a 1 MiB firmware in "8051 raw bytes" through the
// server's 'dnld' over a pseudo-terminal at 3,000,000 baud to the simulated
// boot code, write-only and write-and-verify. A pseudo-terminal has no line
// rate, so each runs twice: with the boot code answering at once (what the
// engine and the loop round trip allow), and with the boot code answering
// only once a 3,000,000 baud line would have carried the frame and its
// answer. The figure is achieved firmware bytes/s against what the frame
// format allows at that rate (target: write-only at least 90 %).
//
// Beside it, the least any host can do on the same rig: a loop that writes
// each record's frame (built in advance) to the same simulated boot code,
// paced the same way, and sleeps until the acknowledgement before the next.
// What that loop reaches is the rig's own ceiling: the two pseudo-terminal
// hops and the simulator's wake-ups per record are no line time, and no host
// can go below them here.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "btclientserver/btremoteclient.h"
#include "btclientserver/btserver.h"
#include "btvirt.h"
#include "download/bootdownload.h"
#include "download/bootframes.h"
#include "download/hexfile.h"
#include "download/hexrecord.h"
#include "platform/appfolder.h"
#include "simvc.h"
#include "testenv.h"
#include "win32support/asynchmessagetrigger.h"

namespace testenv {
void SetDir(const std::string& dir);
}

namespace {

void BM_DownloadRecordFrames(benchmark::State& state) {
  const uint32 mode = (uint32)state.range(0);
  const bool hci = mode == 4 || mode == 6;
  const int32 record_length = hci ? 251 : 255;
  const uint32 total = 1u << 20;
  std::vector<HexRecord_t> records;
  std::vector<uint8> data((size_t)record_length);
  for (uint32 address = 0; address < total; address += (uint32)record_length) {
    for (int32 i = 0; i < record_length; ++i) data[(size_t)i] = (uint8)(address + (uint32)i);
    const uint32 n = total - address < (uint32)record_length ? total - address : (uint32)record_length;
    records.emplace_back(address + (mode <= 2 ? 0x8000u : 0u), (uint8)n, data.data());
  }
  uint64 frame_bytes = 0;
  for (auto _ : state) {
    frame_bytes = 0;
    for (const HexRecord_t& record : records) {
      const DLFrame_t frame = DLRecordFrame(mode, record, true);
      frame_bytes += frame.size() + 1;  // and its one-byte acknowledgement
      benchmark::DoNotOptimize(frame.data());
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * total);
  const double cost = (double)frame_bytes / total;
  state.counters["wire_bytes_per_byte"] = cost;
  state.counters["max_bytes_per_s_at_3M"] = 300000.0 / cost;
}
BENCHMARK(BM_DownloadRecordFrames)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// ---- the download over a pseudo-terminal --------------------------------------------

constexpr uint32 cFirmwareBytes = 1u << 20;
constexpr uint32 cLineRate = 3000000;
constexpr const char* cPort = "com9@3000000";

// The firmware: 1 MiB of 255-byte records from address 0, each handed over.
template <typename Take>
void ForEachFirmwareRecord(Take take) {
  std::vector<uint8> data(255);
  for (uint32 address = 0; address < cFirmwareBytes; address += 255) {
    const uint32 n = cFirmwareBytes - address < 255 ? cFirmwareBytes - address : 255;
    for (uint32 i = 0; i < n; ++i) data[i] = (uint8)((address + i) * 7 + 3);
    take(HexRecord_t(address, (uint8)n, data.data()));
  }
}

class Windows : public AsynchMessageTrigger_t {
 public:
  Windows() : AsynchMessageTrigger_t("download bench windows") {}
  void PostAsynchMessage(AsynchMessage_t* message) override { delete message; }
  void AsynchMessageReceived(AsynchMessage_t*) override {}
};

class Script {
 public:
  explicit Script(uint16 port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    m_ok = ::connect(m_fd, (sockaddr*)&address, sizeof address) == 0;
  }
  ~Script() { ::close(m_fd); }
  bool Ok() const { return m_ok; }
  bool Call(const BTCommandContainer_t& request, BTEventContainer_t& reply) {
    const uint32 n = (uint32)request.DataSize();
    std::vector<uint8> out = {(uint8)n, (uint8)(n >> 8), (uint8)(n >> 16), (uint8)(n >> 24)};
    out.insert(out.end(), request.Data(), request.Data() + n);
    for (size_t at = 0; at < out.size();) {
      const ssize_t sent = ::send(m_fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      at += (size_t)sent;
    }
    uint8 header[4];
    if (!Read(header, 4)) return false;
    const uint32 size = header[0] | (header[1] << 8) | (header[2] << 16) | ((uint32)header[3] << 24);
    std::vector<uint8> body(size);
    if (!Read(body.data(), size)) return false;
    return size == 0 ? (reply.Clear(), true) : reply.Set(body.data(), (int32)size);
  }

 private:
  bool Read(uint8* p, size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(m_fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= (size_t)got;
    }
    return true;
  }
  int m_fd = -1;
  bool m_ok = false;
};

BTCommandContainer_t Request(uint32 code, uint32 token) {
  BTCommandContainer_t request(0);
  request.SetCommand(code);
  request.SetToken(token);
  request.SetTransport(cPort);
  return request;
}

// A server, the simulated boot code on a pseudo-terminal at the line rate,
// and a script client with the port open in download protocol.
struct DownloadRig {
  std::string folder, firmware, why;
  std::unique_ptr<testenv::BtVirt> rig;
  std::unique_ptr<testenv::SimVC> sim;
  std::unique_ptr<BTServer_t> server;
  std::unique_ptr<Script> script;
  Windows windows;

  bool Start() {
    char templ[] = "/tmp/download-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return Fail("no folder");
    folder = templ;
    testenv::SetDir(folder);
    ::setenv("HARPWISE_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    PlatformSetProgramFolderOverride(folder.c_str());
    InstallDownloadEngine();
    HexRecordList_t records;
    ForEachFirmwareRecord([&](const HexRecord_t& record) { records.AddItem(new HexRecord_t(record)); });
    firmware = folder + "/firmware.jhx";
    const status_t written = WriteHexImageFile(firmware.c_str(), records, eHFF_jhx);
    DeleteAllRecords(records);
    if (written != 0) return Fail("cannot write the firmware");

    rig = std::make_unique<testenv::BtVirt>();
    sim = std::make_unique<testenv::SimVC>(*rig);
    if (!sim->Start(9, &why, {"--boot-code", "8051", "--baud", std::to_string(cLineRate), "--no-packet-journal"}))
      return false;
    server = std::make_unique<BTServer_t>();
    server->SetClient(&windows);
    const uint16 port = FreePort();
    server->SetAdditionalServerPort(port);
    bool fatal = false;
    if (server->Start(fatal) != 0) return Fail("the server does not start");
    script = std::make_unique<Script>(port);
    if (!script->Ok()) return Fail("no script connection");
    BTEventContainer_t reply;
    BTCommandContainer_t open = Request('open', 1);
    if (!script->Call(open, reply) || reply.Status() != 0) return Fail("open failed");
    BTCommandContainer_t protocol = Request('setP', 2);
    protocol.SetProtocol("Download");
    if (!script->Call(protocol, reply) || reply.Status() != 0) return Fail("setP failed");
    return true;
  }
  void Stop() {
    script.reset();
    if (server) server->Quit();
    server.reset();
    sim.reset();
    rig.reset();
    if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
  }
  bool Fail(const char* text) {
    why = text;
    return false;
  }
  static uint16 FreePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, (sockaddr*)&address, sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, (sockaddr*)&address, &length);
    ::close(probe);
    return ntohs(address.sin_port);
  }
  // One download to its end: true when it completed.
  bool Download(bool verify) {
    BTCommandContainer_t request = Request('dnld', 3);
    request.AddStringParameter("Read_Write_Mode", "8051 raw bytes");
    request.AddStringParameter("Write_Verify_Mode", verify ? "Write and verify" : "Write");
    request.AddStringParameter("Firmware_Image", firmware.c_str());
    BTEventContainer_t reply;
    if (!script->Call(request, reply) || reply.Status() != 0) return Fail("dnld refused");
    for (;;) {
      BTCommandContainer_t wait = Request('wevt', 4);
      wait.SetTimeout(60000);
      if (!script->Call(wait, reply)) return Fail("no reply");
      if (reply.Status() != 0) return Fail("the download failed");
      const char* name = reply.FindStringParameterValue("event");
      const char* state = reply.FindStringParameterValue("State");
      if (name != nullptr && std::string(name) == "download_status" && state != nullptr &&
          std::string(state) == "Completed")
        return true;
    }
  }
};

// Line bytes of the whole download in "8051 raw bytes": each record is
// '>' LL AAAA BB data CC and a one-byte acknowledgement; verifying adds
// '<' LL AAAA BB CC and its answer '<' LL data CC.
double LineBytes(bool verify) {
  double bytes = 0;
  for (uint32 address = 0; address < cFirmwareBytes; address += 255) {
    const uint32 n = cFirmwareBytes - address < 255 ? cFirmwareBytes - address : 255;
    bytes += n + 11 + 1;
    if (verify) bytes += 11 + n + 5;
  }
  return bytes;
}

// The figures of downloads that took seconds in all: firmware bytes/s against
// what the frame format allows at the line rate.
void ReportDownloadRate(benchmark::State& state, double seconds, bool verify) {
  if (seconds <= 0) return;
  const double achieved = (double)cFirmwareBytes * (double)state.iterations() / seconds;
  const double allowed = (double)cFirmwareBytes * (cLineRate / 10.0) / LineBytes(verify);
  state.SetBytesProcessed((int64_t)cFirmwareBytes * state.iterations());
  state.counters["firmware_bytes_per_s"] = achieved;
  state.counters["format_allows_at_3M"] = allowed;
  state.counters["of_line_rate"] = achieved / allowed;
}

void BM_SerialDownloadOverPty(benchmark::State& state) {
  const bool verify = state.range(0) != 0;
  const bool paced = state.range(1) != 0;
  state.SetLabel(verify ? "target: at least 80% of the frame format's rate"
                        : "target: at least 90% of the frame format's rate");
  DownloadRig rig;
  if (!rig.Start()) {
    state.SkipWithError(rig.why.c_str());
    rig.Stop();
    return;
  }
  if (paced && rig.sim->Control("event boot_pace " + std::to_string(cLineRate)).rfind("ok", 0) != 0) {
    state.SkipWithError("the boot code takes no line rate");
    rig.Stop();
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!rig.Download(verify)) {
      state.SkipWithError(rig.why.c_str());
      break;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += took;
    state.SetIterationTime(took);
  }
  rig.Stop();
  ReportDownloadRate(state, seconds, verify);
}
BENCHMARK(BM_SerialDownloadOverPty)
    ->ArgNames({"verify", "paced"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The least host: the simulated boot code alone on its terminal, driven by a
// loop of write and wait. Waiting for a byte, bounded; -1 when none comes.
int ReadOneByte(int fd) {
  for (;;) {
    uint8 byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno != EAGAIN && errno != EINTR) return -1;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 10000) <= 0) return -1;
  }
}

bool WriteAll(int fd, const uint8* bytes, size_t count) {
  while (count > 0) {
    const ssize_t put = ::write(fd, bytes, count);
    if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd wait{fd, POLLOUT, 0};
      if (::poll(&wait, 1, 10000) <= 0) return false;
      continue;
    }
    if (put <= 0) return false;
    bytes += put;
    count -= (size_t)put;
  }
  return true;
}

void BM_SerialDownloadLeastHost(benchmark::State& state) {
  state.SetLabel("the rig's ceiling for any host: write-only, paced");
  char templ[] = "/tmp/download-least-XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    state.SkipWithError("no folder");
    return;
  }
  const std::string folder = templ;
  testenv::SetDir(folder);
  std::vector<DLFrame_t> frames;
  ForEachFirmwareRecord(
      [&](const HexRecord_t& record) { frames.push_back(DLRecordFrame(eDLRW_8051_raw, record, true)); });
  std::string why;
  double seconds = 0;
  {
    testenv::BtVirt rig;
    testenv::SimVC sim(rig);
    int fd = -1;
    const bool started =
        sim.Start(9, &why, {"--boot-code", "8051", "--baud", std::to_string(cLineRate), "--no-packet-journal"});
    if (!started) {
      if (why.empty()) why = "the simulated boot code does not start";
    } else if (sim.Control("event boot_pace " + std::to_string(cLineRate)).rfind("ok", 0) != 0) {
      why = "the boot code takes no line rate";
    } else if ((fd = ::open(sim.PtyPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) < 0) {
      why = "the terminal does not open";
    } else {
      termios line{};
      ::tcgetattr(fd, &line);
      ::cfmakeraw(&line);
      ::cfsetspeed(&line, B3000000);
      ::tcsetattr(fd, TCSANOW, &line);
      const uint8 flash = 'F';
      if (!WriteAll(fd, &flash, 1) || ReadOneByte(fd) != 'F') why = "the boot code does not select the flash";
    }
    for (auto _ : state) {
      if (!why.empty()) break;
      const auto start = std::chrono::steady_clock::now();
      for (const DLFrame_t& frame : frames) {
        if (!WriteAll(fd, frame.data(), frame.size()) || ReadOneByte(fd) < 0) {
          why = "a record was not acknowledged";
          break;
        }
      }
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      seconds += took;
      state.SetIterationTime(took);
    }
    if (fd >= 0) ::close(fd);
  }
  std::system(("rm -rf '" + folder + "'").c_str());
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  ReportDownloadRate(state, seconds, false);
}
BENCHMARK(BM_SerialDownloadLeastHost)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
