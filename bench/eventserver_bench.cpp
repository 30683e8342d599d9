// The event server's wake-up latency and the message queue's throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/waitable.h"
#include "win32support/asynchmessagetrigger.h"
#include "win32support/eventserver.h"

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<int64_t> g_callback_ns{0};

void NoteCallbackTime(void*) { g_callback_ns.store(SteadyNs(), std::memory_order_release); }

// Another thread signals a trigger of an idle server; the callback notes the
// clock. The iteration time is that delay; "median_us" is its median.
void BM_TriggerToCallbackLatency(benchmark::State& state) {
  EventServer_t server;
  FunctionEventTrigger_t trigger("Latency", NoteCallbackTime, nullptr, true);
  server.AddEventTrigger(&trigger);
  if (!success(server.Start(THREAD_PRIORITY_NORMAL, 0))) {
    state.SkipWithError("the server did not start");
    return;
  }
  std::vector<double> latencies_us;
  for (auto _ : state) {
    // Long enough for the server to find nothing and sleep in its wait.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    g_callback_ns.store(0);
    const int64_t signalled = SteadyNs();
    PlatformSetEvent(trigger.TriggerEvent());
    int64_t called;
    while ((called = g_callback_ns.load(std::memory_order_acquire)) == 0) {
    }
    const double seconds = (double)(called - signalled) / 1e9;
    state.SetIterationTime(seconds);
    latencies_us.push_back(seconds * 1e6);
  }
  server.Stop(INFINITE);
  if (!latencies_us.empty()) {
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
  }
}
BENCHMARK(BM_TriggerToCallbackLatency)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

class CountingReceiver_t final : public AsynchMessageTrigger_t {
 public:
  CountingReceiver_t() : AsynchMessageTrigger_t("Throughput") {}
  void AsynchMessageReceived(AsynchMessage_t* message) override {
    benchmark::DoNotOptimize(message->MessageCode());
    m_received.fetch_add(1, std::memory_order_release);
  }
  std::atomic<int64_t> m_received{0};
};

// One thread posts a batch of messages to a trigger served by the server
// thread; an iteration ends when the last one has been received.
void BM_MessageQueueThroughput(benchmark::State& state) {
  const int64_t batch = state.range(0);
  CountingReceiver_t receiver;
  EventServer_t server;
  server.AddEventTrigger(&receiver);
  if (!success(server.Start(THREAD_PRIORITY_NORMAL, 0))) {
    state.SkipWithError("the server did not start");
    return;
  }
  int64_t expected = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; i++) receiver.PostAsynchMessage(new AsynchMessage_t('tput'));
    expected += batch;
    while (receiver.m_received.load(std::memory_order_acquire) < expected) {
    }
  }
  server.Stop(INFINITE);
  state.SetItemsProcessed(expected);
  state.counters["messages_per_s"] = benchmark::Counter((double)expected, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MessageQueueThroughput)->Arg(1000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
