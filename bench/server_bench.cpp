// The server under load from one script client over loopback: 'vers' round
// trips, events delivered to a client collecting them with 'wevt', and the
// latency from an event's arrival on a transport to its reply.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

#include "benchserver.h"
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

class Client {
 public:
  explicit Client(uint16 port) : m_fd(benchserver::ConnectScript(port)) {}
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
    const uint8* body = nullptr;
    uint32 size = 0;
    if (!m_replies.Next(body, size)) std::abort();
    BTEventContainer_t reply;
    reply.Set(body, (int32)size);
    return reply.Status();
  }

 private:
  int m_fd;
  benchserver::ReplyReader m_replies{m_fd};
};

// One server for the whole run, in a private folder.
struct Bench {
  BTServer_t* server = nullptr;
  DiscardingWindows windows;
  Runner runner;
  uint16 port = 0;

  Bench() {
    const std::string base = benchserver::PrepareFolder("/tmp/harpwise-bench-XXXXXX");
    port = benchserver::FreeLoopbackPort();
    server = benchserver::NewServer(&windows, &runner, port);
    benchserver::Start(server);
    std::system(("rm -rf '" + base + "/registry'").c_str());
    // Steady state: the live list is full and its records are reused, as
    // in a program that has run for a while, instead of each of the first
    // few thousand events taking a new record.
    Inject(4000);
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
  client.Send(benchserver::FrameOf(open));
  if (client.Receive() != 0) std::abort();
}

void Close(Client& client) {
  BTCommandContainer_t close = Request('clos', 2);
  close.SetTransport(cTransport);
  client.Send(benchserver::FrameOf(close));
  client.Receive();
}

// Target: at least 40,000 round trips per second.
void BM_VersRoundTrip(benchmark::State& state) {
  state.SetLabel("target: at least 40,000/s");
  Bench& bench = TheBench();
  Client client(bench.port);
  const std::vector<uint8> frame = benchserver::FrameOf(Request('vers', 7));
  for (auto _ : state) {
    client.Send(frame);
    benchmark::DoNotOptimize(client.Receive());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VersRoundTrip)->UseRealTime();

// A yardstick for the figure above: the same client and request against a
// bare thread of the benchmark's own that sleeps until the socket is
// readable, receives and sends the frame back (one poll, one receive, one
// send per round trip), no server. What the machine's loopback and wake-ups
// allow a server that sleeps between requests; the server keeps looking for
// a while after each reply instead, and so can beat it.
void BM_LoopbackFloorRoundTrip(benchmark::State& state) {
  const uint16 port = benchserver::FreeLoopbackPort();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = benchserver::LoopbackAddress(port);
  if (::bind(listener, (sockaddr*)&address, sizeof address) != 0 || ::listen(listener, 1) != 0) std::abort();
  std::thread echo([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    uint8 buffer[4096];
    for (;;) {
      pollfd ready = {fd, POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0) break;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0 || ::send(fd, buffer, (size_t)got, MSG_NOSIGNAL) != got) break;
    }
    ::close(fd);
  });
  {
    Client client(port);
    const std::vector<uint8> frame = benchserver::FrameOf(Request('vers', 7));
    for (auto _ : state) {
      client.Send(frame);
      benchmark::DoNotOptimize(client.Receive());
    }
  }
  echo.join();
  ::close(listener);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackFloorRoundTrip)->UseRealTime();

// Target: at least 50,000 events per second. Events wait in the queue; the
// client collects them with 'wevt' requests sent in batches.
void BM_EventsToWaitingClient(benchmark::State& state) {
  state.SetLabel("target: at least 50,000/s");
  Bench& bench = TheBench();
  Client client(bench.port);
  Open(client);
  const int batch = 1000;
  BTCommandContainer_t wait = Request('wevt', 3);
  wait.SetTransport(cTransport);
  wait.SetTimeout(-1);
  const std::vector<uint8> one = benchserver::FrameOf(wait);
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
  state.SetLabel("target: median at most 100 us");
  Bench& bench = TheBench();
  Client client(bench.port);
  Open(client);
  BTCommandContainer_t wait = Request('wevt', 4);
  wait.SetTransport(cTransport);
  wait.SetTimeout(-1);
  const std::vector<uint8> frame = benchserver::FrameOf(wait);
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
