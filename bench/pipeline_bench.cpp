// End to end through the server: a recorded stream of events arrives on the
// TCP relay transport from a relay of the benchmark's own, is decoded, logged
// to the text packet log and flushed (the log closed). Two modes: nobody
// collecting the events, and one script client draining every event with
// pipelined 'wevt'. Each run prints packets/s, the peak resident memory of
// the process and the count check (records in the log against packets sent).
// The same packets are written to a btsnoop file and, when installed,
// `btmon -r` and `tshark -r -V` decode it, so that the rates compare on the
// same traffic (ratio = our rate / theirs).
//
// The 1,000,000 packet runs are made only with HARPWISE_PIPELINE_1M=1 set.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchserver.h"
#include "btclientserver/btlocalclient.h"
#include "btclientserver/btserver.h"
#include "btclientserver/tranprotocol.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/appfolder.h"
#include "platform/boxpresenter.h"
#include "win32support/messagecodes.h"

namespace {

const char* cPipeTransport = "net127.0.0.1";

// The windows' side of the server: only the log's opening and closing matter.
class PipeWindows : public AsynchMessageTrigger_t {
 public:
  PipeWindows() : AsynchMessageTrigger_t("pipeline bench windows") {}
  void PostAsynchMessage(AsynchMessage_t* message) override {
    if (message->MessageCode() == eWMSG_log_file_opened) opened++;
    if (message->MessageCode() == eWMSG_log_file_closed) closed++;
    delete message;
  }
  void AsynchMessageReceived(AsynchMessage_t*) override {}
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
};

// Runs jobs on the server thread; a job answering false runs again on the
// next pass.
class PipeRunner : public EventTrigger_t {
 public:
  PipeRunner() : EventTrigger_t("pipeline bench runner", true) {}
  void Triggered() override {
    std::vector<std::function<bool()>> jobs;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      jobs.swap(m_jobs);
    }
    bool again = false;
    for (auto& job : jobs) {
      if (job()) continue;
      std::lock_guard<std::mutex> hold(m_lock);
      m_jobs.push_back(job);
      again = true;
    }
    // Signalled, not soft-triggered: the transport's reads are served before
    // the job runs again.
    if (again) PlatformSetEvent(TriggerEvent());
  }
  // Returns once the job answered true.
  void RunUntil(std::function<bool()> job) {
    std::atomic<bool> done{false};
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_jobs.push_back([&, job] {
        if (!job()) return false;
        done = true;
        return true;
      });
    }
    PlatformSetEvent(TriggerEvent());
    // Sleeps, not yields: a spinning waiter takes a core from the server.
    while (!done) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }

 private:
  std::mutex m_lock;
  std::vector<std::function<bool()>> m_jobs;
};

int Listen(uint16& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, (sockaddr*)&address, sizeof address) != 0) std::abort();
  socklen_t length = sizeof address;
  ::getsockname(fd, (sockaddr*)&address, &length);
  port = ntohs(address.sin_port);
  if (::listen(fd, 4) != 0) std::abort();
  return fd;
}

// False when the peer went away (the server drops a script that falls too
// far behind; the run reports it instead of ending the process).
bool SendAll(int fd, const uint8* p, size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    n -= (size_t)sent;
  }
  return true;
}

using benchserver::FrameOf;

BTCommandContainer_t Request(uint32 code, uint32 token) {
  BTCommandContainer_t request(0);
  request.SetCommand(code);
  request.SetToken(token);
  request.SetTransport(cPipeTransport);
  return request;
}

class ScriptConnection {
 public:
  explicit ScriptConnection(uint16 port) : m_fd(benchserver::ConnectScript(port)) {}
  ~ScriptConnection() { ::close(m_fd); }
  void Send(const std::vector<uint8>& bytes) {
    if (!SendAll(m_fd, bytes.data(), bytes.size())) m_lost = true;
  }
  bool Lost() const { return m_lost; }
  status_t Receive() {
    const uint8* body = nullptr;
    uint32 size = 0;
    if (m_lost || !m_replies.Next(body, size)) {
      m_lost = true;
      return eSTAT_client_not_keeping_up;
    }
    BTEventContainer_t reply;
    reply.Set(body, (int32)size);
    return reply.Status();
  }
  status_t Call(const BTCommandContainer_t& request) {
    Send(FrameOf(request));
    return Receive();
  }

 private:
  int m_fd;
  bool m_lost = false;
  benchserver::ReplyReader m_replies{m_fd};
};

// One server for every run, in a private folder.
struct PipeServer {
  BTServer_t* server = nullptr;
  PipeWindows windows;
  PipeRunner runner;
  uint16 port = 0;
  std::string folder;

  // The windows' requests go through the server's own client side.
  BTLocalClient_t* local() { return server; }

  PipeServer() {
    folder = benchserver::PrepareFolder("/tmp/harpwise-pipebench-XXXXXX");
    port = benchserver::FreeLoopbackPort();
    server = benchserver::NewServer(&windows, &runner, port);
    // As the application sets it up at start-up: with no live log window
    // open the live list keeps the latest 4000 packets, not every one.
    server->SetLiveLogWindow(false, 4000);
    server->SetPacketNotifyDelay(100);
    benchserver::Start(server);
  }
};

PipeServer& ThePipeServer() {
  static PipeServer* server = new PipeServer();
  return *server;
}

// The recorded mix, one of each in turn: Command Complete of Read_BD_ADDR,
// Command Status of Inquiry, an Inquiry Result, Number Of Completed Packets.
// Addresses and handles vary so that no two neighbours are the same bytes.
std::vector<uint8> RecordedPacket(int i) {
  const uint8 low = (uint8)i, high = (uint8)(i >> 8);
  switch (i % 4) {
    case 0:
      return {0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, low, high, 0x33, 0x44, 0x55, 0x66};
    case 1:
      return {0x0F, 0x04, 0x00, 0x01, 0x01, 0x04};
    case 2:
      return {0x02, 0x0F, 0x01, low,  high, 0x9A, 0x78, 0x56,
              0x34, 0x01, 0x00, 0x00, 0x0C, 0x02, 0x5A, (uint8)(0x10 + (i & 0x0F)),
              0x30};
    default:
      return {0x13, 0x05, 0x01, (uint8)(i & 0x0F), 0x00, 0x01, 0x00};
  }
}

std::vector<std::vector<uint8>> RecordedStream(int count) {
  std::vector<std::vector<uint8>> packets;
  packets.reserve((size_t)count);
  for (int i = 0; i < count; i++) packets.push_back(RecordedPacket(i));
  return packets;
}

// What crosses the relay: H4 framing, 0x04 before each event, made packet by
// packet so that the benchmark holds no list of a million small vectors (its
// own memory counts in the process's resident figure).
std::vector<uint8> RelayBytes(int count) {
  std::vector<uint8> bytes;
  bytes.reserve((size_t)count * 14);
  for (int i = 0; i < count; i++) {
    const std::vector<uint8> p = RecordedPacket(i);
    bytes.push_back(0x04);
    bytes.insert(bytes.end(), p.begin(), p.end());
  }
  return bytes;
}

// The relay: takes the server's connection and plays the stream at it as
// fast as the socket takes it.
class FakeRelay {
 public:
  FakeRelay() { m_listener = Listen(m_port); }
  ~FakeRelay() {
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
    ::close(m_listener);
  }
  uint16 Port() const { return m_port; }
  // The server's transport connects when its protocol is set.
  void Accept() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    m_fd = ::accept(m_listener, (sockaddr*)&peer, &length);
    if (m_fd < 0) std::abort();
    // A relay passes each packet on as the controller gives it: no
    // coalescing delay, which would hold a paced chunk until the server's
    // acknowledgement of the previous one.
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_peer_port = ntohs(peer.sin_port);
  }
  uint16 PeerPort() const { return m_peer_port; }
  void Play(const std::vector<uint8>* bytes, bool, std::atomic<bool>* sent) {
    m_thread = std::thread([this, bytes, sent] {
      SendAll(m_fd, bytes->data(), bytes->size());
      *sent = true;
    });
  }
  void Wait() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  int m_listener = -1;
  int m_fd = -1;
  uint16 m_port = 0;
  uint16 m_peer_port = 0;
  std::thread m_thread;
};

// Records of events in a text packet log, read in pieces so that a log of a
// million records is never held whole.
int64_t CountEventRecords(const std::string& path) {
  const std::string mark = "\r\nHCIEvent\r\n";
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  std::string carry;
  int64_t count = 0;
  while (in) {
    in.read(buffer.data(), (std::streamsize)buffer.size());
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    std::string text = carry + std::string(buffer.data(), (size_t)got);
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + mark.size())) count++;
    carry = text.size() > mark.size() ? text.substr(text.size() - (mark.size() - 1)) : text;
  }
  return count;
}

double PeakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atof(line.c_str() + 6) / 1024.0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// Packets/s of our runs by mode and count, for the anchors' ratios.
std::map<std::pair<int, int>, double>& OurRates() {
  static std::map<std::pair<int, int>, double> rates;
  return rates;
}

enum Mode {
  cNobodyWaiting = 0,
  cScriptDraining = 1
};

// The server's end of the relay connection: the socket in this process whose
// local port is the relay's peer port.
int ServerSocketOf(uint16 peer_port) {
  for (int fd = 3; fd < 4096; fd++) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, (sockaddr*)&address, &length) != 0 || address.sin_family != AF_INET) continue;
    if (ntohs(address.sin_port) == peer_port) return fd;
  }
  return -1;
}

void WaitFor(const std::atomic<int>& counter, int value) {
  while (counter.load() < value) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Nobody collects the events: the program's own side opens the transport and
// the log, as the windows do. The stream has passed through once the relay
// sent it all and the server's socket holds nothing unread, checked on the
// server thread between its passes; the log's close is the flush.
double RunNobodyWaiting(PipeServer& pipe, const std::vector<uint8>& bytes, const std::string& log) {
  FakeRelay relay;
  const int opened = pipe.windows.opened.load(), closed = pipe.windows.closed.load();
  pipe.local()->OpenLogFile(log.c_str());
  pipe.local()->OpenTransport(cPipeTransport);
  pipe.local()->SetProtocol(cPipeTransport, TranProtocol_t(eBTTP_hci),
                            ("RemotePort" + std::to_string(relay.Port()) + "LocalPort0").c_str());
  relay.Accept();
  WaitFor(pipe.windows.opened, opened + 1);
  const int server_fd = ServerSocketOf(relay.PeerPort());
  if (server_fd < 0) std::abort();
  std::atomic<bool> sent{false};
  const auto start = std::chrono::steady_clock::now();
  relay.Play(&bytes, false, &sent);
  pipe.runner.RunUntil([&] {
    if (!sent) return false;
    int unread = 0;
    if (::ioctl(server_fd, FIONREAD, &unread) != 0) return true;
    return unread == 0;
  });
  pipe.local()->OpenLogFile(nullptr);
  WaitFor(pipe.windows.closed, closed + 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  relay.Wait();
  pipe.local()->CloseTransport(cPipeTransport);
  return seconds;
}

// One script client waiting for every event with pipelined waits. The relay
// plays the stream as fast as the socket takes it, as with nobody waiting:
// while the script is far behind, the server holds the relay's reads and the
// stream waits in the socket, so no wait is refused and the script is never
// dropped (both would show in the counts). The client's close of the log is
// the flush.
double RunScriptDraining(PipeServer& pipe, const std::vector<uint8>& bytes, int to_deliver, const std::string& log,
                         int& received, int& failed) {
  FakeRelay relay;
  ScriptConnection client(pipe.port);
  uint32 token = 0;
  BTCommandContainer_t open_log = Request('oplf', ++token);
  open_log.SetText(log.c_str());
  if (client.Call(open_log) != 0) return -1;
  if (client.Call(Request('open', ++token)) != 0) return -1;
  BTCommandContainer_t protocol = Request('setP', ++token);
  protocol.SetProtocol("HCI");
  protocol.SetFeatures(("RemotePort" + std::to_string(relay.Port()) + "LocalPort0").c_str());
  std::thread accept([&] { relay.Accept(); });
  const status_t protocol_status = client.Call(protocol);
  accept.join();
  if (protocol_status != 0) return -1;

  BTCommandContainer_t wait = Request('wevt', ++token);
  wait.SetTimeout(-1);
  const std::vector<uint8> one = FrameOf(wait);
  // Waits go in windows of 1000, at most two windows ahead of the events had:
  // waits the server has not read yet leave the events to its queue.
  const int window = 1000;
  std::vector<uint8> waits;
  for (int i = 0; i < window; i++) waits.insert(waits.end(), one.begin(), one.end());
  received = failed = 0;
  std::atomic<int> had{0};
  std::thread sender([&] {
    for (int sent = 0; sent < to_deliver && !client.Lost();) {
      while (sent - had.load() >= 2 * window && !client.Lost())
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      const int n = std::min(window, to_deliver - sent);
      client.Send(n == window ? waits : std::vector<uint8>(waits.begin(), waits.begin() + (long)(one.size() * n)));
      sent += n;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> all_sent{false};
  relay.Play(&bytes, false, &all_sent);
  while (received < to_deliver && !client.Lost()) {
    if (client.Receive() != 0) failed++;
    received++;
    had = received;
  }
  sender.join();
  if (client.Lost()) {
    had = to_deliver;
    relay.Wait();
    return -2;
  }
  relay.Wait();
  // The log is written behind the script's events: the close waits until the
  // server's socket holds nothing unread, as with nobody waiting.
  const int server_fd = ServerSocketOf(relay.PeerPort());
  pipe.runner.RunUntil([&] {
    int unread = 0;
    return server_fd < 0 || ::ioctl(server_fd, FIONREAD, &unread) != 0 || unread == 0;
  });
  if (client.Call(Request('cllf', ++token)) != 0) return -1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  relay.Wait();
  client.Call(Request('clos', ++token));
  return seconds;
}

// A million packets take minutes (the anchors far longer): those runs are
// made only on request, with HARPWISE_PIPELINE_1M=1 in the environment.
bool SkippedAsLong(benchmark::State& state) {
  if (state.range(0) < 1000000 || std::getenv("HARPWISE_PIPELINE_1M") != nullptr) return false;
  state.SkipWithError("skipped (long): set HARPWISE_PIPELINE_1M=1 to run");
  return true;
}

void RunPipeline(benchmark::State& state, Mode mode) {
  if (SkippedAsLong(state)) return;
  const int count = (int)state.range(0);
  PipeServer& pipe = ThePipeServer();
  const std::vector<uint8> bytes = RelayBytes(count);
  // Every event reaches the script: Number Of Completed Packets are
  // forwarded to a client until it switches them off ('encp').
  const int to_deliver = count;

  int64_t logged = 0;
  double seconds = 0;
  int received = 0, failed = 0;
  const std::string log = pipe.folder + "/pipeline-" + std::to_string(mode) + "-" + std::to_string(count) + ".txt";
  // One pass of the stream in this mode; its seconds (see the runs).
  auto run = [&](const std::vector<uint8>& stream, int events, int& got, int& refused) {
    ::unlink(log.c_str());
    return mode == cNobodyWaiting ? RunNobodyWaiting(pipe, stream, log)
                                  : RunScriptDraining(pipe, stream, events, log, got, refused);
  };
  // The first pass of each mode is run once untimed, as by a program that
  // has been running for a while: its live list is full and reuses its
  // records, the log's buffers and the heap have their pages. Its figure is
  // kept as the first pass's, where the start cost shows.
  static bool warmed[2] = {false, false};
  if (!warmed[mode]) {
    warmed[mode] = true;
    int first_received = 0, first_failed = 0;
    const double first_seconds = run(RelayBytes(10000), 10000, first_received, first_failed);
    ::unlink(log.c_str());
    if (first_seconds > 0) state.counters["first_pass_10k_per_s"] = 10000 / first_seconds;
  }
  for (auto _ : state) {
    seconds = run(bytes, to_deliver, received, failed);
    if (seconds == -2) {
      state.SkipWithError(
          ("the server dropped the script after " + std::to_string(received) + " events (not keeping up)").c_str());
      return;
    }
    if (seconds <= 0) {
      state.SkipWithError("the relay transport or the log did not open");
      return;
    }
    state.SetIterationTime(seconds);
    logged = CountEventRecords(log);
    ::unlink(log.c_str());
  }
  const double rate = count / seconds;
  OurRates()[{mode, count}] = rate;
  state.counters["packets_per_s"] = rate;
  state.counters["peak_rss_MiB"] = PeakResidentMiB();
  state.counters["rss_MiB"] = ResidentMiB();
  state.counters["logged"] = (double)logged;
  state.counters["lost"] = (double)(count - logged);
  bool ok = logged == count;
  if (mode == cScriptDraining) {
    state.counters["delivered"] = received;
    state.counters["delivered_per_s"] = received / seconds;
    state.counters["failed"] = failed;
    ok = ok && received == to_deliver && failed == 0;
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetLabel(std::string(ok ? "count ok" : "COUNT MISMATCH") +
                 (mode == cScriptDraining ? "; target: at least 120,000 events/s delivered"
                                          : "; target: at least 250,000 events/s, memory flat"));
}

// Target: at least 250,000 events/s with memory flat from 10k to 1M packets.
void BM_PipelineRelayToFlushedLog(benchmark::State& state) { RunPipeline(state, cNobodyWaiting); }
BENCHMARK(BM_PipelineRelayToFlushedLog)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Target: at least 120,000 events/s delivered to the client and logged.
void BM_PipelineScriptDrainingWevt(benchmark::State& state) { RunPipeline(state, cScriptDraining); }
BENCHMARK(BM_PipelineScriptDrainingWevt)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// btsnoop, version 1, H4 framing (datalink 1002); times in microseconds
// since year 0.
std::string WriteBtsnoop(const std::vector<std::vector<uint8>>& packets, const std::string& path) {
  std::vector<uint8> out = {'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA};
  auto be32 = [&](uint32 v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back((uint8)(v >> s));
  };
  uint64_t time = 0x00DCDDB30F2F8000ULL + 1000000ULL * 1700000000ULL;
  for (const auto& p : packets) {
    const uint32 length = (uint32)p.size() + 1;
    be32(length);
    be32(length);
    be32(3);  // received, command/event
    be32(0);
    for (int s = 56; s >= 0; s -= 8) out.push_back((uint8)(time >> s));
    time += 10;
    out.push_back(0x04);
    out.insert(out.end(), p.begin(), p.end());
  }
  std::ofstream(path, std::ios::binary).write((const char*)out.data(), (std::streamsize)out.size());
  return path;
}

bool Installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs the program with its output to /dev/null; seconds and the child's
// peak resident MiB, or a negative time when it failed.
double RunTool(const std::vector<std::string>& argv, double& peak_mib) {
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The child's own high-water mark, read while it runs: its rusage would
  // count this process's pages it had between fork and exec.
  int status = 0;
  peak_mib = 0;
  const std::string status_path = "/proc/" + std::to_string(child) + "/status";
  while (waitpid(child, &status, WNOHANG) == 0) {
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line))
      if (line.compare(0, 6, "VmHWM:") == 0) peak_mib = std::max(peak_mib, std::atof(line.c_str() + 6) / 1024.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The anchors on the same packets; ratio = our nobody-waiting rate over the
// tool's (above 1: we are faster), from our run of the same count.
void AnchorRun(benchmark::State& state, const char* name, std::vector<std::string> argv) {
  if (SkippedAsLong(state)) return;
  const int count = (int)state.range(0);
  if (!Installed(argv[0].c_str())) {
    state.SkipWithError((std::string(name) + " is not installed").c_str());
    return;
  }
  const std::string path = ThePipeServer().folder + "/anchor-" + std::to_string(count) + ".btsnoop";
  WriteBtsnoop(RecordedStream(count), path);
  argv.push_back(path);
  double seconds = 0, peak = 0;
  for (auto _ : state) {
    seconds = RunTool(argv, peak);
    if (seconds < 0) {
      state.SkipWithError((std::string(name) + " failed on the file").c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  ::unlink(path.c_str());
  if (seconds <= 0) return;
  const double rate = count / seconds;
  state.counters["packets_per_s"] = rate;
  state.counters["peak_rss_MiB"] = peak;
  auto ours = OurRates().find({cNobodyWaiting, count});
  if (ours != OurRates().end()) state.counters["ratio_ours_nobody"] = ours->second / rate;
  ours = OurRates().find({cScriptDraining, count});
  if (ours != OurRates().end()) state.counters["ratio_ours_wevt"] = ours->second / rate;
}

void BM_PipelineAnchorBtmon(benchmark::State& state) { AnchorRun(state, "btmon", {"btmon", "-r"}); }
BENCHMARK(BM_PipelineAnchorBtmon)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_PipelineAnchorTshark(benchmark::State& state) { AnchorRun(state, "tshark", {"tshark", "-V", "-r"}); }
BENCHMARK(BM_PipelineAnchorTshark)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
