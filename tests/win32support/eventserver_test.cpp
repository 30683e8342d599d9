#include "win32support/eventserver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "assertcollector.h"
#include "debugoutput.h"
#include "platform/boxpresenter.h"
#include "platform/diagnostics.h"
#include "platform/oserror.h"
#include "platform/threads.h"
#include "platform/waitable.h"
#include "waitfor.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testenv::WaitFor;

// ---- A server and triggers that record what happens ----------------------------------

class Recorder_t {
 public:
  void Note(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_order.push_back(name);
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_order;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_order.size();
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_order;
};

class RecordingTrigger_t final : public EventTrigger_t {
 public:
  typedef std::function<void(RecordingTrigger_t&)> Action_t;
  RecordingTrigger_t(const char* name, Recorder_t& recorder, bool auto_reset, Action_t action = Action_t())
      : EventTrigger_t(name, auto_reset), m_recorder(recorder), m_action(std::move(action)) {}
  void Triggered() override {
    m_calls++;
    m_thread_id = PlatformCurrentThreadId();
    m_recorder.Note(Name());
    if (m_action) m_action(*this);
  }
  void Signal() { ASSERT_TRUE(PlatformSetEvent(TriggerEvent())); }

  std::atomic<int> m_calls{0};
  std::atomic<uint32_t> m_thread_id{0};

 private:
  Recorder_t& m_recorder;
  Action_t m_action;
};

class TestServer_t : public EventServer_t {
 public:
  bool ReadyToQuit() override {
    if (m_watched != nullptr) m_asked_at.store(m_watched->load());
    return m_ready.load();
  }
  void ServiceWhileStopping() override { m_stopping_calls++; }
  int32 CountTriggers() const { return m_event_handlers.CountItems(); }
  uint32 ThreadId() const { return m_thread_id; }
  bool Running() const { return m_thread_handle.IsValid(); }

  std::atomic<bool> m_ready{true};
  std::atomic<int> m_stopping_calls{0};
  // A count the test watches: what it was when the loop last asked
  // ReadyToQuit (the loop asks on its own thread, after a dispatch).
  std::atomic<int>* m_watched = nullptr;
  std::atomic<int> m_asked_at{-1};
};

// Records what the code under test reports: assertions and debugger output.
class EventServerTest : public ::testing::Test {
 protected:
  testenv::AssertCollector m_asserts;
  testenv::DebugOutputCapture m_debug_output;
};

// ---- Waitable handles -------------------------------------------------------------------

TEST(WaitableTest, AutoResetEventIsConsumedByTheWaitThatReportsItAndSetsCollapse) {
  WaitableEvent_t event(false, false);
  ASSERT_TRUE(event.IsValid());
  Waitable_t* handle = &event;
  EXPECT_EQ(WAIT_TIMEOUT, PlatformWaitForSingleObject(handle, 0));
  EXPECT_TRUE(event.Set());
  EXPECT_TRUE(event.Set());
  EXPECT_EQ(WAIT_OBJECT_0, PlatformWaitForSingleObject(handle, 0));
  EXPECT_EQ(WAIT_TIMEOUT, PlatformWaitForSingleObject(handle, 0));
  // Reset takes a pending signal away.
  EXPECT_TRUE(event.Set());
  EXPECT_TRUE(event.Reset());
  EXPECT_EQ(WAIT_TIMEOUT, PlatformWaitForSingleObject(handle, 0));
}

TEST(WaitableTest, ManualResetEventStaysSignalledUntilReset) {
  WaitableEvent_t event(true, true);
  Waitable_t* handle = &event;
  EXPECT_EQ(WAIT_OBJECT_0, PlatformWaitForSingleObject(handle, 0));
  EXPECT_EQ(WAIT_OBJECT_0, PlatformWaitForSingleObject(handle, 0));
  EXPECT_TRUE(event.Reset());
  EXPECT_TRUE(event.Reset());
  EXPECT_EQ(WAIT_TIMEOUT, PlatformWaitForSingleObject(handle, 0));
  EXPECT_TRUE(PlatformSetEvent(handle));
  EXPECT_EQ(WAIT_OBJECT_0, PlatformWaitForSingleObject(handle, 10));
}

TEST(WaitableTest, WaitReportsTheLowestSignalledIndexAndConsumesOnlyThat) {
  WaitableEvent_t first(false, false), second(false, true), third(false, true);
  Waitable_t* handles[] = {&first, &second, &third};
  EXPECT_EQ(WAIT_OBJECT_0 + 1, PlatformWaitForMultipleObjects(3, handles, INFINITE));
  EXPECT_EQ(WAIT_OBJECT_0 + 2, PlatformWaitForMultipleObjects(3, handles, 0));
  EXPECT_EQ(WAIT_TIMEOUT, PlatformWaitForMultipleObjects(3, handles, 0));
}

TEST(WaitableTest, OneSetOfAnAutoResetEventWakesExactlyOneOfTwoWaiters) {
  WaitableEvent_t event(false, false);
  std::atomic<int> woken{0}, timed_out{0};
  auto waiter = [&] {
    uint32_t result = PlatformWaitForSingleObject(&event, 1500);
    (result == WAIT_OBJECT_0 ? woken : timed_out)++;
  };
  std::thread a(waiter), b(waiter);
  std::this_thread::sleep_for(milliseconds(100));
  event.Set();
  a.join();
  b.join();
  EXPECT_EQ(1, woken.load());
  EXPECT_EQ(1, timed_out.load());
}

TEST(WaitableTest, TimerStaysSignalledOnceDueUntilArmedAgain) {
  WaitableTimer_t timer;
  ASSERT_TRUE(timer.IsValid());
  Waitable_t* handle = &timer;
  EXPECT_EQ(WAIT_TIMEOUT, PlatformWaitForSingleObject(handle, 0));
  ASSERT_TRUE(timer.SetDueTime(-10000));  // 1 ms from now
  EXPECT_EQ(WAIT_OBJECT_0, PlatformWaitForSingleObject(handle, 10000));
  EXPECT_EQ(WAIT_OBJECT_0, PlatformWaitForSingleObject(handle, 0));
  // Cancelling a due timer leaves it signalled; arming it again clears that.
  EXPECT_TRUE(timer.Cancel());
  EXPECT_EQ(WAIT_OBJECT_0, PlatformWaitForSingleObject(handle, 0));
  EXPECT_TRUE(timer.SetDueTime(INT64_MIN));
  EXPECT_EQ(WAIT_TIMEOUT, PlatformWaitForSingleObject(handle, 0));
  // A cancelled timer that was not due never fires.
  EXPECT_TRUE(timer.SetDueTime(-200000));  // 20 ms
  EXPECT_TRUE(timer.Cancel());
  EXPECT_EQ(WAIT_TIMEOUT, PlatformWaitForSingleObject(handle, 100));
  // Absolute times: far in the future does not fire, a past one at once.
  EXPECT_TRUE(timer.SetDueTime(0x7000000000000000LL));
  EXPECT_EQ(WAIT_TIMEOUT, PlatformWaitForSingleObject(handle, 20));
  EXPECT_TRUE(timer.SetDueTime(1));
  EXPECT_EQ(WAIT_OBJECT_0, PlatformWaitForSingleObject(handle, 10000));
}

TEST(WaitableTest, DescriptorIsSignalledWhileReadable) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  WaitableDescriptor_t reader(fds[0], true);
  Waitable_t* handle = &reader;
  EXPECT_EQ(WAIT_TIMEOUT, PlatformWaitForSingleObject(handle, 0));
  ASSERT_EQ(1, write(fds[1], "x", 1));
  EXPECT_EQ(WAIT_OBJECT_0, PlatformWaitForSingleObject(handle, 0));
  EXPECT_EQ(WAIT_OBJECT_0, PlatformWaitForSingleObject(handle, 0));
  // A hung-up writer counts as signalled too (the reader sees the end).
  char byte;
  ASSERT_EQ(1, read(fds[0], &byte, 1));
  EXPECT_EQ(WAIT_TIMEOUT, PlatformWaitForSingleObject(handle, 0));
  close(fds[1]);
  EXPECT_EQ(WAIT_OBJECT_0, PlatformWaitForSingleObject(handle, 0));
  // Setting is for events only.
  EXPECT_FALSE(PlatformSetEvent(handle));
  EXPECT_EQ(ERROR_INVALID_HANDLE, PlatformGetLastError());
}

TEST(WaitableTest, BadArgumentsFailTheWait) {
  WaitableEvent_t event(true, true);
  WaitableDescriptor_t closed(1 << 20, false);  // no such descriptor
  Waitable_t* with_closed[] = {&event, &closed};
  Waitable_t* with_null[] = {&event, nullptr};
  struct Case_t {
    uint32_t count;
    Waitable_t* const* handles;
    uint32_t error;
  } cases[] = {
      {0, with_closed, ERROR_INVALID_PARAMETER},
      {MAXIMUM_WAIT_OBJECTS + 1, with_closed, ERROR_INVALID_PARAMETER},
      {2, with_null, ERROR_INVALID_HANDLE},
      {2, with_closed, ERROR_INVALID_HANDLE},
  };
  for (const Case_t& test : cases) {
    EXPECT_EQ(WAIT_FAILED, PlatformWaitForMultipleObjects(test.count, test.handles, 0)) << test.count;
    EXPECT_EQ(test.error, PlatformGetLastError()) << test.count;
  }
}

// ---- Rotating service ---------------------------------------------------------------------

TEST_F(EventServerTest, TwoContinuouslySignalledTriggersAreServedAlternately) {
  Recorder_t recorder;
  RecordingTrigger_t a("A", recorder, false), b("B", recorder, false);
  TestServer_t server;
  server.AddEventTrigger(&a);
  server.AddEventTrigger(&b);
  a.Signal();
  b.Signal();  // manual-reset and never reset: both stay signalled
  ASSERT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() >= 200; }));
  server.Stop(INFINITE);
  std::vector<std::string> order = recorder.Order();
  ASSERT_GE(order.size(), 200u);
  for (size_t i = 0; i < order.size(); i++) ASSERT_EQ(i % 2 == 0 ? "A" : "B", order[i]) << "at " << i;
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(EventServerTest, TriggerThatFiresAgainWaitsForTheRestOfTheCycle) {
  Recorder_t recorder;
  RecordingTrigger_t a("A", recorder, true, [](RecordingTrigger_t& self) {
    if (self.m_calls == 1) self.Signal();
  });
  RecordingTrigger_t b("B", recorder, true), c("C", recorder, true);
  TestServer_t server;
  server.AddEventTrigger(&a);
  server.AddEventTrigger(&b);
  server.AddEventTrigger(&c);
  a.Signal();
  b.Signal();
  c.Signal();
  ASSERT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() >= 4; }));
  std::this_thread::sleep_for(milliseconds(50));  // room for a wrong extra call
  server.Stop(INFINITE);
  EXPECT_EQ((std::vector<std::string>{"A", "B", "C", "A"}), recorder.Order());
}

TEST_F(EventServerTest, SoftTriggeredTriggersAreServedAgainFromTheFirst) {
  Recorder_t recorder;
  RecordingTrigger_t b("B", recorder, true);
  RecordingTrigger_t a("A", recorder, true, [&b](RecordingTrigger_t& self) {
    if (self.m_calls == 1) {
      b.SetSoftTrigger();  // later in the list, asked first
      self.SetSoftTrigger();
    }
  });
  TestServer_t server;
  server.AddEventTrigger(&a);
  server.AddEventTrigger(&b);
  ASSERT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
  a.Signal();
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() >= 3; }));
  std::this_thread::sleep_for(milliseconds(50));
  server.Stop(INFINITE);
  EXPECT_EQ((std::vector<std::string>{"A", "A", "B"}), recorder.Order());
  EXPECT_FALSE(a.IsSoftTriggered());
  EXPECT_FALSE(b.IsSoftTriggered());
  EXPECT_EQ(server.ThreadId(), 0u);
  EXPECT_NE(a.m_thread_id.load(), PlatformCurrentThreadId());
}

// The processor time the calling thread has used, in ms.
double ThreadCpuMs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// A look before sleeping is for one sleep: it ends when something arrives or
// its time is up, and the thread then sleeps as before. A look that went on
// (or started again) would keep a processor busy for nothing.
TEST_F(EventServerTest, LookBeforeSleepEndsOnArrivalOrTimeAndIsForOneSleep) {
  struct Case {
    const char* name;
    uint32 look_ms;
    int other_after_ms;  // -1: nothing arrives
  };
  const Case cases[] = {
      {"something arrives while looking", 2000, 20},
      {"nothing arrives", 30, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer_t server;
    Recorder_t recorder;
    std::vector<double> cpu_at_call;  // written on the server thread only
    RecordingTrigger_t asker("Asker", recorder, true, [&](RecordingTrigger_t& self) {
      cpu_at_call.push_back(ThreadCpuMs());
      if (self.m_calls == 1) server.LookBeforeNextSleep(c.look_ms * 1000);
    });
    RecordingTrigger_t other("Other", recorder, true);
    server.AddEventTrigger(&asker);
    server.AddEventTrigger(&other);
    ASSERT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
    asker.Signal();
    ASSERT_TRUE(WaitFor([&] { return asker.m_calls == 1; }));
    if (c.other_after_ms >= 0) {
      std::this_thread::sleep_for(milliseconds(c.other_after_ms));
      other.Signal();
      ASSERT_TRUE(WaitFor([&] { return other.m_calls == 1; }));
    }
    // Idle well past the look.
    std::this_thread::sleep_for(milliseconds(400));
    asker.Signal();
    ASSERT_TRUE(WaitFor([&] { return asker.m_calls == 2; }));
    server.Stop(INFINITE);
    ASSERT_EQ(2u, cpu_at_call.size());
    // Busy for the look (or until the arrival), not for the idling after it.
    EXPECT_LT(cpu_at_call[1] - cpu_at_call[0], 200.0);
    const std::vector<std::string> expected = c.other_after_ms >= 0
                                                  ? std::vector<std::string>{"Asker", "Other", "Asker"}
                                                  : std::vector<std::string>{"Asker", "Asker"};
    EXPECT_EQ(expected, recorder.Order());
  }
}

// Stop reaches a server that is looking: the quit handle is among those it
// looks at.
TEST_F(EventServerTest, StopEndsALongLookAtOnce) {
  TestServer_t server;
  Recorder_t recorder;
  RecordingTrigger_t asker("Asker", recorder, true,
                           [&](RecordingTrigger_t&) { server.LookBeforeNextSleep(60u * 1000 * 1000); });
  server.AddEventTrigger(&asker);
  ASSERT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
  asker.Signal();
  ASSERT_TRUE(WaitFor([&] { return asker.m_calls == 1; }));
  const auto asked = steady_clock::now();
  server.Stop(INFINITE);
  EXPECT_LT(steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_FALSE(server.Running());
}

TEST_F(EventServerTest, StopWaitsUntilReadyToQuitAgrees) {
  Recorder_t recorder;
  RecordingTrigger_t t("T", recorder, true);
  TestServer_t server;
  server.AddEventTrigger(&t);
  server.m_ready = false;
  server.m_watched = &t.m_calls;
  ASSERT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.Stop(20);
    stopped = true;
  });
  // Stop keeps waiting, serving the stopping thread in between...
  ASSERT_TRUE(WaitFor([&] { return server.m_stopping_calls >= 3; }));
  // ...while the server goes on serving.
  t.Signal();
  ASSERT_TRUE(WaitFor([&] { return t.m_calls == 1; }));
  // The loop has asked again after that dispatch (and heard no): only then
  // may the answer change, or that same ask would already end the loop.
  ASSERT_TRUE(WaitFor([&] { return server.m_asked_at == 1; }));
  EXPECT_FALSE(stopped.load());
  server.m_ready = true;
  t.Signal();  // the loop asks again after this dispatch
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(2, t.m_calls.load());
  EXPECT_FALSE(server.Running());
}

TEST_F(EventServerTest, SixtyFifthTriggerIsRefusedWithTheLimitText) {
  Recorder_t recorder;
  std::vector<std::unique_ptr<RecordingTrigger_t>> triggers;
  TestServer_t server;
  for (int i = 0; i < 64; i++) {
    std::string name = "T" + std::to_string(i);
    triggers.emplace_back(new RecordingTrigger_t(name.c_str(), recorder, true));
  }
  for (int i = 0; i < 63; i++) server.AddEventTrigger(triggers[i].get());
  EXPECT_TRUE(m_asserts.texts().empty());
  EXPECT_EQ(64, server.CountTriggers());
  server.AddEventTrigger(triggers[63].get());
  EXPECT_EQ((std::vector<std::string>{
                "The Windoes limit on the number of handles which a thread may service has been exceeded.  This was "
                "not anticipated, but can be addressed.  Please report the problem so that the application can be "
                "upgraded to suit your needs."}),
            m_asserts.texts());
  EXPECT_EQ(64, server.CountTriggers());

  // The 64 served ones still work, the last included; the refused one is not served.
  ASSERT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
  triggers[63]->Signal();
  triggers[62]->Signal();
  ASSERT_TRUE(WaitFor([&] { return triggers[62]->m_calls == 1; }));
  std::this_thread::sleep_for(milliseconds(50));
  server.Stop(INFINITE);
  EXPECT_EQ(0, triggers[63]->m_calls.load());
}

TEST_F(EventServerTest, RemovedTriggerIsNoLongerServed) {
  Recorder_t recorder;
  TestServer_t server;
  RecordingTrigger_t victim("Victim", recorder, true);
  RecordingTrigger_t remover("Remover", recorder, true,
                             [&](RecordingTrigger_t&) { server.RemoveEventTrigger(&victim); });
  server.AddEventTrigger(&remover);
  server.AddEventTrigger(&victim);
  ASSERT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
  remover.Signal();
  ASSERT_TRUE(WaitFor([&] { return remover.m_calls == 1; }));
  victim.Signal();
  std::this_thread::sleep_for(milliseconds(50));
  server.Stop(INFINITE);
  EXPECT_EQ(0, victim.m_calls.load());
  EXPECT_EQ(2, server.CountTriggers());
}

// ---- Failures on the server thread ------------------------------------------------------------

TEST_F(EventServerTest, ExceptionEscapingTheLoopIsReportedAndEndsTheThread) {
  Recorder_t recorder;
  RecordingTrigger_t thrower("Thrower", recorder, true,
                             [](RecordingTrigger_t&) { throw std::runtime_error("trigger exploded"); });
  TestServer_t server;
  server.AddEventTrigger(&thrower);
  ASSERT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
  thrower.Signal();
  ASSERT_TRUE(WaitFor([&] { return !m_asserts.texts().empty(); }));
  server.Stop(INFINITE);  // the thread has ended already
  EXPECT_EQ(std::vector<std::string>{"trigger exploded"}, m_asserts.texts());
}

TEST_F(EventServerTest, WaitFailureLogsEveryTriggerAndReports) {
  Recorder_t recorder;
  RecordingTrigger_t good("Good", recorder, true);
  WaitableDescriptor_t closed(1 << 20, false);  // no such descriptor
  class Broken_t : public EventTrigger_t {
   public:
    explicit Broken_t(Waitable_t* handle) : EventTrigger_t("Broken", handle, false) {}
    void Triggered() override {}
  } broken(&closed);
  TestServer_t server;
  server.AddEventTrigger(&good);
  server.AddEventTrigger(&broken);
  ASSERT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
  ASSERT_TRUE(WaitFor([&] { return !m_asserts.texts().empty(); }));
  server.Stop(INFINITE);  // the loop goes on after each report and sees the quit request
  EXPECT_EQ("Unrecognized wait result in EventServer", m_asserts.texts().front());
  EXPECT_GE(m_debug_output.count("Wait failure in EventServer_t: "), 1u);
  EXPECT_GE(m_debug_output.count("EventHandler_t 0: EventServer quit\r\n"), 1u);
  EXPECT_GE(m_debug_output.count("EventHandler_t 1: Good\r\n"), 1u);
  EXPECT_GE(m_debug_output.count("EventHandler_t 2: Broken\r\n"), 1u);
}

// ---- Priorities -----------------------------------------------------------------------------------

const char cPriorityRefusedLine[] = "Thread priorities cannot be changed by this process; threads keep their priority\r\n";

TEST_F(EventServerTest, OverloadYieldsPriorityOnceAndRestoresItOnceWhenIdle) {
  Recorder_t recorder;
  std::atomic<bool> keep_busy{true};
  std::atomic<int> nice_while_yielding{-100};
  const std::string yielding = "Yielding priority from overloaded event server\r\n";
  const std::string restored = "Restored priority to event server\r\n";
  // Each call works for 25 ms and signals itself again: the server never
  // finds a cycle with nothing to do.
  // When the work began and when the yield was first seen: a slow machine
  // only makes the span longer, never shorter.
  std::atomic<int64_t> first_call_ms{0}, yield_seen_ms{0};
  auto now_ms = [] {
    return (int64_t)std::chrono::duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  };
  RecordingTrigger_t worker("Worker", recorder, true, [&](RecordingTrigger_t& self) {
    if (first_call_ms == 0) first_call_ms = now_ms();
    std::this_thread::sleep_for(milliseconds(25));
    if (m_debug_output.count(yielding) == 1 && yield_seen_ms == 0) yield_seen_ms = now_ms();
    if (m_debug_output.count(yielding) == 1 && nice_while_yielding == -100) {
      errno = 0;
      nice_while_yielding = getpriority(PRIO_PROCESS, PlatformCurrentThreadId());
    }
    if (keep_busy) self.Signal();
  });
  TestServer_t server;
  server.AddEventTrigger(&worker);
  ASSERT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
  worker.Signal();
  ASSERT_TRUE(WaitFor([&] { return m_debug_output.count(yielding) >= 1; }));
  EXPECT_EQ(0u, m_debug_output.count(restored));
  const int calls_at_yield = worker.m_calls;
  ASSERT_TRUE(WaitFor([&] { return yield_seen_ms != 0; }));
  EXPECT_GE(yield_seen_ms - first_call_ms, 2000);  // not before two seconds of work
  // More busy cycles: no second yield.
  ASSERT_TRUE(WaitFor([&] { return worker.m_calls >= calls_at_yield + 20; }));
  keep_busy = false;
  ASSERT_TRUE(WaitFor([&] { return m_debug_output.count(restored) >= 1; }));
  std::this_thread::sleep_for(milliseconds(50));
  const int calls_at_restore = worker.m_calls;
  worker.Signal();  // one more dispatch after the restore
  ASSERT_TRUE(WaitFor([&] { return worker.m_calls == calls_at_restore + 1; }));
  std::this_thread::sleep_for(milliseconds(50));
  server.Stop(INFINITE);
  EXPECT_EQ(1u, m_debug_output.count(yielding));
  EXPECT_EQ(1u, m_debug_output.count(restored));
  EXPECT_LT(m_debug_output.text().find(yielding), m_debug_output.text().find(restored));
  // A process that may not change priorities runs on at its own.
  if (m_debug_output.count(cPriorityRefusedLine) == 0) {
    EXPECT_EQ(PlatformThreadPriorityToNice(THREAD_PRIORITY_LOWEST), nice_while_yielding.load());
  }
  EXPECT_TRUE(m_asserts.texts().empty());
}

// An unprivileged process may lower a thread's nice value but never raise it again.
int RefuseRaises(int which, unsigned who, int nice_value) {
  errno = 0;
  int current = getpriority((__priority_which_t)which, (id_t)who);
  if (nice_value < current) {
    errno = EACCES;
    return -1;
  }
  return setpriority((__priority_which_t)which, (id_t)who, nice_value);
}

TEST_F(EventServerTest, RefusedPrioritiesAreLoggedOnceAndNeverFailStart) {
  PlatformSetPriorityCall(RefuseRaises);
  Recorder_t recorder;
  std::atomic<int> nice_seen{-100};
  RecordingTrigger_t t("T", recorder, true, [&](RecordingTrigger_t&) {
    errno = 0;
    nice_seen = getpriority(PRIO_PROCESS, PlatformCurrentThreadId());
  });
  const int base_nice = PlatformThreadPriorityToNice(THREAD_PRIORITY_NORMAL);
  for (int32 priority : {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL}) {
    TestServer_t server;
    server.AddEventTrigger(&t);
    ASSERT_TRUE(success(server.Start(priority, 0))) << priority;
    server.EnableStallWatcher(5000);  // its thread asks for above normal
    t.Signal();
    ASSERT_TRUE(WaitFor([&] { return nice_seen != -100; }));
    server.Stop(INFINITE);
    // The process cannot raise priorities, so it makes no change at all.
    EXPECT_EQ(base_nice, nice_seen.load()) << priority;
    nice_seen = -100;
  }
  // A lowering that could not be undone is not made either.
  std::thread lower([&] {
    EXPECT_EQ(ePPR_refused, PlatformSetCurrentThreadPriority(THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(THREAD_PRIORITY_LOWEST, PlatformGetCurrentThreadPriority());
    errno = 0;
    EXPECT_EQ(base_nice, getpriority(PRIO_PROCESS, PlatformCurrentThreadId()));
  });
  lower.join();
  PlatformSetPriorityCall(nullptr);
  EXPECT_EQ(1u, m_debug_output.count(cPriorityRefusedLine));
  EXPECT_TRUE(m_asserts.texts().empty());
}

// ---- Stall watcher ---------------------------------------------------------------------------------

class NotingPresenter_t : public ScriptedBoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override {
    m_presented = true;
    return ScriptedBoxPresenter_t::Present(request);
  }
  std::atomic<bool> m_presented{false};
};

// A clock the test drives: each look of the watcher waits for the test's
// go-ahead, and time moves only when the watcher waits or sleeps, so the ages
// and loads it sees are exactly the test's, however busy the machine is.
class DrivenStallClock_t : public StallWatcherClock_t {
 public:
  uint32 NowMs() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return (uint32)(m_now_us / 1000);
  }
  uint64 NowUs() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now_us;
  }
  bool ProcessorTime100ns(const PlatformThread_t&, uint64& out) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_cpu_us * 10;
    return true;
  }
  uint32 WaitForExit(WaitableEvent_t* exit_event, uint32 ms) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_waits++;
    for (;;) {
      if (m_looks_allowed > 0) {
        m_looks_allowed--;
        AdvanceLocked(ms);
        return WAIT_TIMEOUT;
      }
      lock.unlock();
      if (PlatformWaitForSingleObject(exit_event, 5) == WAIT_OBJECT_0) return WAIT_OBJECT_0;
      lock.lock();
    }
  }
  void SleepMs(uint32 ms) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    AdvanceLocked(ms);
  }

  // The server thread's share of one processor from now on.
  void SetLoadPercent(uint32 percent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_load_percent = percent;
  }
  int Waits() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waits;
  }
  // Lets the watcher make one look; true once it waits for the next.
  bool Look() {
    int target;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_looks_allowed++;
      target = m_waits + 1;
    }
    return WaitFor([&] { return Waits() >= target; });
  }

 private:
  void AdvanceLocked(uint32 ms) {
    m_now_us += (uint64)ms * 1000;
    m_cpu_us += (uint64)ms * 1000 * m_load_percent / 100;
  }

  std::mutex m_mutex;
  uint64 m_now_us = 1000000;  // the milliseconds clock is never 0 here
  uint64 m_cpu_us = 0;
  uint32 m_load_percent = 0;
  int m_waits = 0;
  int m_looks_allowed = 0;
};

class StallWatcherTest : public EventServerTest {
 protected:
  void SetUp() override {
    EventServerTest::SetUp();
    m_presenter.QueueAnswer(eMBA_ignore);
    SetBoxPresenter(&m_presenter);
  }
  void TearDown() override {
    SetBoxPresenter(nullptr);
    EventServerTest::TearDown();
  }

  // Holds one dispatch open on a server watched through the driven clock
  // (limit 5000 ms, a look every 2500 ms) at the given load, lets the watcher
  // make the given number of looks, and answers how many boxes were up after
  // each look.
  std::vector<size_t> BoxesAtEachLook(uint32 load_percent, int looks) {
    DrivenStallClock_t clock;
    clock.SetLoadPercent(load_percent);
    std::mutex mutex;
    std::condition_variable changed;
    bool in_dispatch = false, release = false;
    Recorder_t recorder;
    RecordingTrigger_t t("Long", recorder, true, [&](RecordingTrigger_t&) {
      std::unique_lock<std::mutex> lock(mutex);
      in_dispatch = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    });
    TestServer_t server;
    server.AddEventTrigger(&t);
    EXPECT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
    server.EnableStallWatcher(5000, &clock);
    EXPECT_TRUE(WaitFor([&] { return clock.Waits() >= 1; }));
    t.Signal();
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return in_dispatch; }));
    }
    std::vector<size_t> boxes;
    for (int i = 0; i < looks; i++) {
      EXPECT_TRUE(clock.Look()) << "look " << i;
      boxes.push_back(m_presenter.Shown().size());
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(WaitFor([&] { return t.m_calls == 1; }));
    server.Stop(INFINITE);
    return boxes;
  }

  NotingPresenter_t m_presenter;
};

TEST_F(StallWatcherTest, CallbackSpinningAtFullLoadBringsUpTheStalledBox) {
  // Looks at 2500 and 5000 ms find the dispatch within the limit; at 7500 ms
  // it is past it and both load samples read a full processor.
  EXPECT_EQ((std::vector<size_t>{0, 0, 1}), BoxesAtEachLook(100, 3));
  std::vector<MessageBoxRequest_t> shown = m_presenter.Shown();
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("Event Server Stalled", shown[0].caption);
  EXPECT_EQ(
      "An event server object has stalled and may have rendered your system unresponsive.  Click abort to "
      "terminate the application, retry to debug it, or ignore to continue running",
      shown[0].text);
  EXPECT_EQ(eMBI_error, shown[0].icon_kind);
  EXPECT_EQ(eMBB_abort_retry_ignore, shown[0].buttons);
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(StallWatcherTest, LongDispatchBelowTheLoadThresholdBringsUpNoBox) {
  // A callback that blocks, and one that works at well under a full
  // processor, are waiting for something: no box however long they last.
  for (uint32 load : {0u, 50u, 79u}) EXPECT_EQ(std::vector<size_t>(6, 0), BoxesAtEachLook(load, 6)) << load << "%";
  EXPECT_TRUE(m_presenter.Shown().empty());
  EXPECT_TRUE(m_asserts.texts().empty());
}

// The same limit on the real clocks: a callback that sleeps past it never
// looks stalled, whatever else the machine is doing.
TEST_F(StallWatcherTest, CallbackThatBlocksDoesNotBringUpTheBox) {
  Recorder_t recorder;
  RecordingTrigger_t t("Long", recorder, true,
                       [](RecordingTrigger_t&) { std::this_thread::sleep_for(milliseconds(8000)); });
  TestServer_t server;
  server.AddEventTrigger(&t);
  ASSERT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
  server.EnableStallWatcher(5000);
  t.Signal();
  ASSERT_TRUE(WaitFor([&] { return t.m_calls == 1; }));
  server.Stop(INFINITE);
  EXPECT_TRUE(m_presenter.Shown().empty());
  EXPECT_TRUE(m_asserts.texts().empty());
}

// What the real clock reads of a thread is the thread's own processor time,
// which a busy machine slows but never inflates or loses.
TEST(StallWatcherClockTest, RealClockReadsTheThreadsOwnProcessorTime) {
  std::atomic<bool> spun{false}, done{false};
  PlatformThread_t thread;
  struct Context_t {
    std::atomic<bool>* spun;
    std::atomic<bool>* done;
  } context{&spun, &done};
  ASSERT_TRUE(thread.Start(
      [](void* p) {
        Context_t* c = static_cast<Context_t*>(p);
        struct timespec used = {0, 0};
        volatile uint64_t spin = 0;
        while (used.tv_sec == 0 && used.tv_nsec < 200 * 1000 * 1000) {
          spin = spin + 1;
          clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        }
        c->spun->store(true);
        while (!c->done->load()) std::this_thread::sleep_for(milliseconds(1));
      },
      &context, 0));
  ASSERT_TRUE(WaitFor([&] { return spun.load(); }, 120000));
  StallWatcherClock_t clock;
  uint64 used = 0;
  EXPECT_TRUE(clock.ProcessorTime100ns(thread, used));
  EXPECT_GE(used, 200u * 10000u);  // 200 ms in 100 ns units
  done = true;
  thread.WaitEnded(INFINITE);
  thread.Close();
}

}  // namespace
