// The server under load from one script client over loopback: 'vers' round
// trips, events delivered to a client collecting them with 'wevt', and the
// latency from an event's arrival on a transport to its reply.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "btclientserver/btremoteclient.h"
#include "btclientserver/btserver.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/appfolder.h"
#include "platform/boxpresenter.h"

namespace {

const char* cTransport = "net127.0.0.1";
const uint8 cResetComplete[] = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};

class DiscardingWindows : public AsynchMessageTrigger_t {
 public:
  DiscardingWindows() : AsynchMessageTrigger_t("bench windows") {}
  void PostAsynchMessage(AsynchMessage_t* message) override { delete message; }
  void AsynchMessageReceived(AsynchMessage_t*) override {}
};

// Runs jobs on the server thread; a job answering false runs again on the
// next pass.
class Runner : public EventTrigger_t {
 public:
  Runner() : EventTrigger_t("bench runner", true) {}
  void Triggered() override {
    std::deque<std::function<bool()>> jobs;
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
    // Signalled, not soft-triggered: the other triggers (the client's socket)
    // are served before the job runs again.
    if (again) PlatformSetEvent(TriggerEvent());
  }
  void Post(std::function<bool()> job) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_jobs.push_back(std::move(job));
    }
    PlatformSetEvent(TriggerEvent());
  }
  void Run(std::function<void()> job) {
    std::atomic<bool> done{false};
    Post([&] {
      job();
      done = true;
      return true;
    });
    while (!done) std::this_thread::yield();
  }

 private:
  std::mutex m_lock;
  std::deque<std::function<bool()>> m_jobs;
};

struct Frame {
  static std::vector<uint8> Of(const BTProtocolContainer_t& c) {
    const uint32 n = (uint32)c.DataSize();
    std::vector<uint8> out = {(uint8)n, (uint8)(n >> 8), (uint8)(n >> 16), (uint8)(n >> 24)};
    out.insert(out.end(), c.Data(), c.Data() + n);
    return out;
  }
};

class Client {
 public:
  explicit Client(uint16 port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(m_fd, (sockaddr*)&address, sizeof address) != 0) std::abort();
  }
  ~Client() { ::close(m_fd); }
  void Send(const std::vector<uint8>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, 0);
      if (n <= 0) std::abort();
      at += (size_t)n;
    }
  }
  // Reads one reply; its status.
  status_t Receive() {
    uint8 header[4];
    Read(header, 4);
    const uint32 size = header[0] | (header[1] << 8) | (header[2] << 16) | ((uint32)header[3] << 24);
    m_body.resize(size);
    Read(m_body.data(), size);
    BTEventContainer_t reply;
    reply.Set(m_body.data(), (int32)size);
    return reply.Status();
  }

 private:
  void Read(uint8* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(m_fd, p, n, 0);
      if (got <= 0) std::abort();
      p += got;
      n -= (size_t)got;
    }
  }
  int m_fd;
  std::vector<uint8> m_body;
};

// One server for the whole run, in a private folder.
struct Bench {
  BTServer_t* server = nullptr;
  DiscardingWindows windows;
  Runner runner;
  uint16 port = 0;

  Bench() {
    char folder[] = "/tmp/harpwise-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    const std::string base = folder;
    ::setenv("HARPWISE_REGISTRY_DIR", (base + "/registry").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    const std::string program = base + "/program";
    ::mkdir(program.c_str(), 0700);
    PlatformSetProgramFolderOverride(program.c_str());
    std::string defs = __FILE__;
    defs = defs.substr(0, defs.rfind('/')) + "/../defs/HCIDef.txt";
    std::ifstream in(defs, std::ios::binary);
    std::ofstream out(program + "/HCIDef.txt", std::ios::binary);
    out << in.rdbuf();
    out.close();
    ScriptedBoxPresenter_t boxes;
    SetBoxPresenter(&boxes);
    if (g_hcidef_db.Load() != 0) std::abort();
    SetBoxPresenter(nullptr);

    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, (sockaddr*)&address, sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, (sockaddr*)&address, &length);
    ::close(probe);
    port = ntohs(address.sin_port);

    server = new BTServer_t();
    server->SetClient(&windows);
    server->SetAdditionalServerPort(port);
    server->AddEventTrigger(&runner);
    bool fatal = false;
    if (server->Start(fatal) != 0) std::abort();
    std::system(("rm -rf '" + base + "/registry'").c_str());
  }
  void Inject(int count) {
    runner.Run([&] {
      TimeStamp_t now;
      GetSystemTimeUs(&now);
      for (int i = 0; i < count; i++) server->HCIEventReceived(cTransport, cResetComplete, now);
    });
  }
};

Bench& TheBench() {
  static Bench* bench = new Bench();
  return *bench;
}

BTCommandContainer_t Request(uint32 code, uint32 token) {
  BTCommandContainer_t request(0);
  request.SetCommand(code);
  request.SetToken(token);
  return request;
}

void Open(Client& client) {
  BTCommandContainer_t open = Request('open', 1);
  open.SetTransport(cTransport);
  client.Send(Frame::Of(open));
  if (client.Receive() != 0) std::abort();
}

void Close(Client& client) {
  BTCommandContainer_t close = Request('clos', 2);
  close.SetTransport(cTransport);
  client.Send(Frame::Of(close));
  client.Receive();
}

// Target: at least 20,000 round trips per second.
void BM_VersRoundTrip(benchmark::State& state) {
  Bench& bench = TheBench();
  Client client(bench.port);
  const std::vector<uint8> frame = Frame::Of(Request('vers', 7));
  for (auto _ : state) {
    client.Send(frame);
    benchmark::DoNotOptimize(client.Receive());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VersRoundTrip)->UseRealTime();

// Target: at least 50,000 events per second. Events wait in the queue; the
// client collects them with 'wevt' requests sent in batches.
void BM_EventsToWaitingClient(benchmark::State& state) {
  Bench& bench = TheBench();
  Client client(bench.port);
  Open(client);
  const int batch = 1000;
  BTCommandContainer_t wait = Request('wevt', 3);
  wait.SetTransport(cTransport);
  wait.SetTimeout(-1);
  const std::vector<uint8> one = Frame::Of(wait);
  std::vector<uint8> requests;
  for (int i = 0; i < batch; i++) requests.insert(requests.end(), one.begin(), one.end());
  for (auto _ : state) {
    bench.Inject(batch);
    client.Send(requests);
    for (int i = 0; i < batch; i++) benchmark::DoNotOptimize(client.Receive());
  }
  state.SetItemsProcessed(state.iterations() * batch);
  Close(client);
}
BENCHMARK(BM_EventsToWaitingClient)->UseRealTime();

// Target: median at most 100 us from the event reaching the server's hub to
// the client holding the reply of its waiting 'wevt'.
void BM_EventLatency(benchmark::State& state) {
  Bench& bench = TheBench();
  Client client(bench.port);
  Open(client);
  BTCommandContainer_t wait = Request('wevt', 4);
  wait.SetTransport(cTransport);
  wait.SetTimeout(-1);
  const std::vector<uint8> frame = Frame::Of(wait);
  std::vector<double> latencies;
  for (auto _ : state) {
    std::atomic<int64_t> sent_ns{0};
    client.Send(frame);
    // The event arrives once the wait is running.
    bench.runner.Post([&] {
      const int32 clients = bench.server->CountClients();
      BTRemoteClient_t* waiting = clients ? bench.server->ClientAt(clients - 1) : nullptr;
      if (waiting == nullptr || !waiting->RequestRunning()) return false;
      TimeStamp_t now;
      GetSystemTimeUs(&now);
      sent_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
      bench.server->HCIEventReceived(cTransport, cResetComplete, now);
      return true;
    });
    client.Receive();
    const int64_t got_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const double us = (got_ns - sent_ns.load()) / 1000.0;
    latencies.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) state.counters["median_us"] = latencies[latencies.size() / 2];
  Close(client);
}
BENCHMARK(BM_EventLatency)->UseManualTime()->Iterations(2000);

}  // namespace
