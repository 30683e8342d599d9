// The receive test's checking cost: received payloads compared with the data
// expected at their place in the stream, from a pattern and from a recorded
// data file through the shared file pool, and the bit count of payloads that
// differ. And the rate of a test pair between two controllers of the
// emulator through the program's server (needs root, btvirt and socat; skips
// otherwise), beside the raw ACL path of aclcredits_bench.cpp.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "btclientserver/btserver.h"
#include "btvirt.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/appfolder.h"
#include "win32support/asynchmessagetrigger.h"
#include "throughputtests/throughputtestmanagers.h"
#include "throughputtests/throughputtestrequests.h"

namespace {

// Two measurements share this code. The first feeds a generated stream straight into a receive
// test whose host swallows reports and writes, so mostly the comparison is timed. The second
// builds a server, two bridged controllers and two socket clients, links the controllers, then
// runs a transmit test on one against a receive test on the other. There each request is a
// blocking call, and events are fetched one at a time by name, so the set-up depends on waiting in
// the order events arrive. Payloads come from one repeatable generator.
class QuietHost : public ThroughputTestHost_t {
 public:
  const char* Identifier() const override { return "com1@115200"; }
  TimeoutManager_t* Timeouts() override { return &m_timeouts; }
  status_t SendData(const uint8*, int32, uint16, uint8, bool) override { return 0; }
  void ReadyToWrite(ThroughputTxTest_t*, uint64) override {}
  void DeleteTest(ThroughputTxTest_t*) override {}
  void DeleteTest(ThroughputRxTest_t*) override {}
  void Report(bool, const uint8*, int32, const ThroughputReportFields_t&, bool, uint32) override {}
  void LogInfo(const char*) override {}

 private:
  TimeoutManager_t m_timeouts;
};

// A linear congruential generator with a fixed seed, so each call with the same size gives the
// same bytes and runs stay comparable. The unsigned multiply wraps at 32 bits by design; bits 16
// to 23 are taken because the lowest bits of such a generator repeat after short cycles.
std::vector<uint8> Recorded(size_t size) {
  std::vector<uint8> bytes(size);
  uint32 seed = 77;
  for (auto& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = (uint8)(seed >> 16);
  }
  return bytes;
}

// Feeds the stream in ACL packets of 1021 bytes.
void Feed(benchmark::State& state, ThroughputRxTestParameters_t parameters, const std::vector<uint8>& stream) {
  // 1021 does not divide the 4096-byte pattern, so comparisons must cross its wrap: the fifth
  // packet starts at 4084, takes 12 bytes to the pattern's end and 1009 from its start. Of a
  // 4194304-byte stream 4108 whole packets are fed; the last 36 bytes are left out and not
  // counted.
  constexpr size_t cPacket = 1021;
  std::vector<uint8> packet(4 + cPacket);
  uint64 bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The stream restarts at offset 0 in each iteration, so the test must be new as well, or its
    // expected position would be wrong. Building and destroying it stay outside the timed part.
    auto test = std::make_unique<ThroughputRxTest_t>(parameters, 1000, std::make_unique<QuietHost>());
    state.ResumeTiming();
    for (size_t offset = 0; offset + cPacket <= stream.size(); offset += cPacket) {
      // The ACL header is little-endian: 0x0B, 0x20 is 0x200B, whose low 12 bits are handle 0x00B,
      // the connection_handle both callers set, and whose upper bits mark the first fragment of a
      // packet. The length 1021 is 0x03FD, sent as 0xFD, 0x03.
      packet[0] = 0x0B;
      packet[1] = 0x20;
      packet[2] = (uint8)(cPacket & 0xFF);
      packet[3] = (uint8)(cPacket >> 8);
      std::copy(stream.begin() + (long)offset, stream.begin() + (long)(offset + cPacket), packet.begin() + 4);
      test->HandleACLDataReceived(packet.data(), (int32)packet.size());
      bytes += cPacket;
    }
    state.PauseTiming();
    test.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed((int64_t)bytes);
}

void BM_RxCheckPattern(benchmark::State& state) {
  const std::vector<uint8> pattern = Recorded(4096);
  std::vector<uint8> stream;
  for (int i = 0; i < 1024; i++) stream.insert(stream.end(), pattern.begin(), pattern.end());
  ThroughputRxTestParameters_t parameters;
  parameters.connection_handle = 0x00B;
  parameters.SetData(pattern.data(), (int32)pattern.size());
  // 1024 repeats of the 4096-byte pattern make 4194304 bytes, the length of the stream built
  // above.
  parameters.count = 1024;
  Feed(state, parameters, stream);
}
BENCHMARK(BM_RxCheckPattern)->Unit(benchmark::kMillisecond);

void BM_RxCheckRecordedFile(benchmark::State& state) {
  const std::vector<uint8> stream = Recorded(4 << 20);
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/harpwise-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, stream.data(), stream.size()) != (ssize_t)stream.size()) {
    state.SkipWithError("no data file");
    return;
  }
  close(fd);
  ThroughputRxTestParameters_t parameters;
  parameters.connection_handle = 0x00B;
  parameters.file_mode = true;
  // In file mode the data is the file's name, not its contents; sizeof passes the terminating zero
  // too.
  parameters.SetData((const uint8*)path, (int32)sizeof path);
  Feed(state, parameters, stream);
  // Removed only after Feed returns, since each iteration builds a new test from this path.
  unlink(path);
}
BENCHMARK(BM_RxCheckRecordedFile)->Unit(benchmark::kMillisecond);

void BM_CountBitErrorsOfDifferingData(benchmark::State& state) {
  const std::vector<uint8> a = Recorded(1 << 20);
  std::vector<uint8> b = a;
  // Flips one bit in every third byte, so 349526 of the 1048576 bytes differ by a single bit each
  // and equal and unequal bytes are mixed throughout.
  for (size_t i = 0; i < b.size(); i += 3) b[i] ^= 0x10;
  for (auto _ : state) benchmark::DoNotOptimize(CountBitErrors(a.data(), b.data(), (int32)a.size()));
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)a.size());
}
BENCHMARK(BM_CountBitErrorsOfDifferingData);

}  // namespace

// ---- Throughput between two emulator controllers through the program's server ----

namespace testenv {
void SetDir(const std::string& dir);
}

namespace {

// A script client of the server: frames of a u32 little-endian length and
// the container's bytes.
class FrameClient {
 public:
  ~FrameClient() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Connect(uint16 port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return connect(m_fd, (sockaddr*)&address, sizeof address) == 0;
  }
  // Sends one request and blocks for one reply frame. A timeout, a closed connection or an empty
  // body gives back a default-constructed container, so callers find out by looking at its
  // contents.
  BTEventContainer_t Call(BTCommandContainer_t& request) {
    const uint32 size = (uint32)request.DataSize();
    std::string frame((const char*)&size, 4);
    frame.append((const char*)request.Data(), size);
    send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    BTEventContainer_t reply;
    uint8 header[4];
    if (!Read(header, 4)) return reply;
    // The length is put together low byte first: E8 03 00 00 is 1000. The top byte is widened to
    // unsigned before the shift, so a value of 0x80 or more does not run into the sign bit of an
    // int.
    std::vector<uint8> body(header[0] | (header[1] << 8) | (header[2] << 16) | ((uint32)header[3] << 24));
    if (!body.empty() && Read(body.data(), body.size())) reply.Set(body.data(), (int32)body.size());
    return reply;
  }

 private:
  // recv may return only part of a frame, so this loops until count bytes are in. The 20-second
  // limit applies to each wait, not to the whole read; a recv of 0 means the peer closed.
  bool Read(uint8* bytes, size_t count) {
    while (count > 0) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return false;
      const ssize_t got = recv(m_fd, bytes, count, 0);
      if (got <= 0) return false;
      bytes += got;
      count -= (size_t)got;
    }
    return true;
  }
  int m_fd = -1;
};

BTCommandContainer_t Request(uint32 code, const char* transport) {
  BTCommandContainer_t request(0);
  request.SetCommand(code);
  // The same token serves for all requests, because Call takes the next frame as the answer
  // without comparing tokens.
  request.SetToken(1);
  request.SetTransport(transport);
  return request;
}

std::string Text(const BTEventContainer_t& event, const char* name) {
  // A missing parameter becomes an empty string, as a std::string must not be built from a null
  // pointer.
  const char* text = event.FindStringParameterValue(name);
  return text != nullptr ? text : "";
}

uint32 Int(const BTEventContainer_t& event, const char* name) {
  // Starts as all ones so that a parameter the lookup does not fill in cannot pass for a handle or
  // for a Test_In_Progress of 1.
  uint32 value = 0xFFFFFFFF;
  bool is_signed = false;
  event.FindIntParameterValue(name, value, is_signed);
  return value;
}

// Fetches up to 200 events and discards those with another name, so a caller that waits in the
// wrong order loses the event it needs later. If none matches, the empty container makes Text and
// Int return their defaults.
BTEventContainer_t WaitFor(FrameClient& client, const char* transport, const std::string& name) {
  for (int i = 0; i < 200; i++) {
    BTCommandContainer_t request = Request('wevt', transport);
    request.SetTimeout(2000);
    BTEventContainer_t event = client.Call(request);
    if (Text(event, "event") == name) return event;
  }
  return BTEventContainer_t();
}

// The result is the server's reply to the request, not the controller's answer; that comes later
// as an event, to be fetched with WaitFor.
BTEventContainer_t Command(FrameClient& client, const char* transport, const char* opcode,
                           std::initializer_list<std::pair<const char*, uint32>> ints, const char* address = nullptr) {
  BTCommandContainer_t request = Request('hcmd', transport);
  request.AddStringParameter("opcode", opcode);
  for (const auto& [name, value] : ints) request.AddIntParameter(name, value, false);
  if (address != nullptr) request.AddStringParameter("BD_ADDR", address);
  return client.Call(request);
}

// The windows' side of the server: what it posts is dropped.
class NoWindows_t : public AsynchMessageTrigger_t {
 public:
  NoWindows_t() : AsynchMessageTrigger_t("bench windows") {}
  void AsynchMessageReceived(AsynchMessage_t*) override {}
};

// The program's server with two controllers on com transports, A linked to
// B, and a script client on each.
class ServerPair_t {
 public:
  ~ServerPair_t() {
    // The script connections are closed before the server is told to quit.
    m_a.reset();
    m_b.reset();
    if (m_server) m_server->Quit();
  }
  bool Start(std::string& why) {
    char templ[] = "/tmp/throughput-bench-XXXXXX";
    const std::string folder = mkdtemp(templ) != nullptr ? std::string(templ) : std::string("/tmp");
    // The folder settings come first, so that the definitions, the rig and the server started
    // below already see the temporary folder.
    testenv::SetDir(folder);
    setenv("HARPWISE_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    PlatformSetProgramFolderOverride(folder.c_str());
    std::filesystem::copy_file(std::string(HARPWISE_BENCH_DEFS_DIR) + "/HCIDef.txt", folder + "/HCIDef.txt",
                               std::filesystem::copy_options::overwrite_existing);
    // The definition database is global to the process, so it is loaded only while it is still
    // empty.
    if (g_hcidef_db.CountCommands() == 0 && !success(g_hcidef_db.Load())) {
      why = "no HCI definitions";
      return false;
    }
    if (!m_rig.Start(&why)) return false;
    // The numbers 5 and 6 correspond to com5 and com6 in cA and cB.
    if (m_rig.BridgeToPty(5).empty() || m_rig.BridgeToPty(6).empty()) {
      why = "no bridge: " + m_rig.Log();
      return false;
    }
    InstallThroughputTests();
    m_server = std::make_unique<BTServer_t>();
    m_server->SetClient(&m_windows);
    // Derived from the process id to make clashes between simultaneous runs less likely, and kept
    // within 20000 to 39999 so it fits 16 bits: id 45123 gives 25123.
    m_port = (uint16)(20000 + getpid() % 20000);
    m_server->SetAdditionalServerPort(m_port);
    bool fatal = false;
    if (!success(m_server->Start(fatal))) {
      why = "the server did not start";
      return false;
    }
    m_a = std::make_unique<FrameClient>();
    m_b = std::make_unique<FrameClient>();
    if (!m_a->Connect(m_port) || !m_b->Connect(m_port)) {
      why = "no script connection";
      return false;
    }
    for (auto [client, transport] : {std::pair{m_a.get(), cA}, std::pair{m_b.get(), cB}}) {
      BTCommandContainer_t open = Request('open', transport);
      BTCommandContainer_t hci = Request('setP', transport);
      hci.SetProtocol("HCI");
      if (client->Call(open).Status() != 0 || client->Call(hci).Status() != 0) {
        why = "the transports did not open";
        return false;
      }
    }
    // Value 3 turns on both inquiry and page scan; without page scan B would not answer A's
    // connection attempt.
    Command(*m_b, cB, "Write_Scan_Enable", {{"Scan_Enable", 3}});
    // This completion has to be taken off first, or the later wait for B's address would match it
    // and find no BD_ADDR.
    WaitFor(*m_b, cB, "Command Complete");
    Command(*m_a, cA, "Read_BD_ADDR", {});
    WaitFor(*m_a, cA, "Command Complete");
    Command(*m_b, cB, "Read_BD_ADDR", {});
    const std::string address_b = Text(WaitFor(*m_b, cB, "Command Complete"), "BD_ADDR");
    // Packet type 0xCC18 allows DM1, DH1, DM3, DH3, DM5 and DH5. The address is the one B reported
    // just above.
    Command(*m_a, cA, "Create_Connection",
            {{"Packet_Type", 0xCC18},
             {"Page_Scan_Repetition_Mode", 1},
             {"Page_Scan_Mode", 0},
             {"Clock_Offset_Valid", 0},
             {"Clock_Offset", 0},
             {"Allow_Role_Switch", 0}},
            address_b.c_str());
    const std::string address_a = Text(WaitFor(*m_b, cB, "Connection Request"), "BD_ADDR");
    // Role 1 keeps B as the peripheral, in line with A's refusal of a role switch.
    Command(*m_b, cB, "Accept_Connection_Request", {{"Role", 1}}, address_a.c_str());
    handle_a = Int(WaitFor(*m_a, cA, "Connection Complete"), "Connection_Handle");
    handle_b = Int(WaitFor(*m_b, cB, "Connection Complete"), "Connection_Handle");
    // Connection handles have 12 bits, so this also catches the 0xFFFFFFFF that Int gives when no
    // Connection Complete was found.
    if (handle_a >= 0x1000 || handle_b >= 0x1000) {
      why = "no link";
      return false;
    }
    return true;
  }
  // One receive and one transmit test of the bytes; the bytes received.
  uint64 RunPair(const std::vector<uint8>& pattern, uint32 count) {
    BTCommandContainer_t rx = Request('etrt', cB);
    BTCommandContainer_t tx = Request('ettt', cA);
    for (auto [request, handle] : {std::pair{&rx, handle_b}, std::pair{&tx, handle_a}}) {
      request->AddIntParameter("Connection_Handle", handle, false);
      request->AddIntParameter("Report_Interval", 1000, false);
      request->AddStringParameter("Data_Mode", "Pattern");
      request->AddIntParameter("Count", count, false);
      request->SetData(pattern.data(), (int32)pattern.size());
    }
    // The receive test is started first, so that no payload arrives before B is counting.
    if (m_b->Call(rx).Status() != 0 || m_a->Call(tx).Status() != 0) return 0;
    for (int i = 0; i < 400; i++) {
      BTEventContainer_t report = WaitFor(*m_b, cB, "throughput_rx_report");
      // Reports with Test_In_Progress at 1 are interim and skipped. If no report came, both halves
      // read as all ones, and the caller's check of the total rejects the result.
      if (Int(report, "Test_In_Progress") != 1)
        return ((uint64)Int(report, "Bytes_Received_High") << 32) | Int(report, "Bytes_Received_Low");
    }
    return 0;
  }

  uint32 handle_a = 0xFFFF, handle_b = 0xFFFF;

 private:
  static constexpr const char* cA = "com5@115200";
  static constexpr const char* cB = "com6@115200";
  testenv::BtVirt m_rig;
  // Declared before m_server, so it is destroyed after it: the server is given a pointer to this
  // object.
  NoWindows_t m_windows;
  std::unique_ptr<BTServer_t> m_server;
  std::unique_ptr<FrameClient> m_a, m_b;
  uint16 m_port = 0;
};

// Wall-clock bytes per second that a receive test on B checks from a transmit
// test on A, both started by script clients of the server. The emulator's
// 192-byte buffers and single credit pace the link.
void BM_ThroughputPairThroughTheServer(benchmark::State& state) {
  // Set up once, outside the timed loop; the iterations reuse the same link and connections.
  ServerPair_t pair;
  std::string why;
  if (!pair.Start(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::vector<uint8> pattern = Recorded(1000);
  uint64 bytes = 0;
  for (auto _ : state) {
    const uint64 received = pair.RunPair(pattern, 64);
    // 64 repeats of the 1000-byte pattern; any other total, including the 0 of a refused request,
    // ends the benchmark instead of giving a rate for a partial transfer.
    if (received != 64000) {
      state.SkipWithError("the pair did not complete");
      return;
    }
    bytes += received;
  }
  state.SetBytesProcessed((int64_t)bytes);
}
BENCHMARK(BM_ThroughputPairThroughTheServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
