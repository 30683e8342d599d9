/*
 * Exercises a timeout manager and its underlying timer trigger against a real event server thread,
 * using short real delays. A test body passes lambdas through ServerCall_t, so arming, moving and
 * cancelling happen on the server thread while the test thread blocks. Expiries then arrive on
 * that same thread and are recorded in a mutex-guarded log, which the test thread polls with
 * WaitFor before comparing names, times and run numbers. Misuse shows up as assertion texts
 * gathered by an AssertCollector, which most tests expect to stay empty.
 */
#include "win32support/timeoutmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assertcollector.h"
#include "platform/diagnostics.h"
#include "platform/waitable.h"
#include "waitfor.h"
#include "win32support/eventserver.h"
#include "win32support/systemtime.h"

namespace {

using std::chrono::milliseconds;
using testenv::WaitFor;

// Runs a function on the server thread and waits for it to finish: the
// manager and its timeouts belong to that thread.
class ServerCall_t final : public EventTrigger_t {
 public:
  ServerCall_t() : EventTrigger_t("Server call", true) {}
  // Blocks until Triggered has run the function, which is why callers can pass lambdas that
  // capture their locals by reference. It must not be called from the server thread: that thread
  // would wait for itself. There is one slot for a pending function, so calls have to come one at
  // a time.
  void Run(std::function<void()> function) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_function = std::move(function);
    m_done = false;
    // The event is set with m_lock held, so Triggered cannot take the function until the wait
    // below releases the lock, and its notification cannot be missed.
    PlatformSetEvent(TriggerEvent());
    m_finished.wait(hold, [this] { return m_done; });
  }
  void Triggered() override {
    std::function<void()> function;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      // The function is taken out under the lock but run without it. Clearing the slot matters
      // because a moved-from std::function has an unspecified state, and the test for a pending
      // function below relies on it being empty.
      function = std::move(m_function);
      m_function = nullptr;
    }
    if (function) function();
    std::lock_guard<std::mutex> hold(m_lock);
    m_done = true;
    m_finished.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_finished;
  std::function<void()> m_function;
  bool m_done = true;
};

// Counts the manager's runs, to tell which expiries one run handled.
class CountingManager_t final : public TimeoutManager_t {
 public:
  void TimerExpired() override {
    // Counted before the base class fires anything, so each timeout fired in this pass records the
    // same number, starting at 1.
    m_runs++;
    TimeoutManager_t::TimerExpired();
  }
  int m_runs = 0;  // server thread only
};

// One expiry as seen from inside the callback. expiration_us is the time the test asked for, not
// one read back from the timeout.
struct Firing_t {
  std::string name;
  uint64 now_us;
  uint64 expiration_us;
  int manager_run;
  uint32 thread_id;
};

// Written on the server thread and read on the test thread. Readers get a copy, so they can
// iterate without holding the lock while more firings arrive.
class Log_t {
 public:
  void Add(const Firing_t& firing) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_firings.push_back(firing);
  }
  std::vector<Firing_t> Firings() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_firings;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const Firing_t& firing : Firings()) names.push_back(firing.name);
    return names;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_firings.size();
  }

 private:
  std::mutex m_lock;
  std::vector<Firing_t> m_firings;
};

// Logs its own firing. It keeps the requested time in m_armed_for because the timeout is no longer
// active inside its callback, and asking an idle one for its expiry is reported as misuse.
class TestTimeout_t : public Timeout_t {
 public:
  TestTimeout_t(const char* name, Log_t& log, CountingManager_t& manager) : m_name(name), m_log(log), m_manager_ref(manager) {}
  void TimeoutExpired(uint64 now_us) override {
    m_log.Add({m_name, now_us, m_armed_for, m_manager_ref.m_runs, PlatformCurrentThreadId()});
    // Runs after logging, since the hook may arm this timeout again and overwrite m_armed_for.
    if (m_then) m_then(*this, now_us);
  }
  void Arm(uint64 expiration_us) {
    // Stored even if Schedule then refuses, so after a rejected second Arm this differs from the
    // time the timeout really holds.
    m_armed_for = expiration_us;
    Schedule(&m_manager_ref, expiration_us);
  }
  void Move(uint64 expiration_us) {
    m_armed_for = expiration_us;
    Reschedule(expiration_us);
  }

  std::function<void(TestTimeout_t&, uint64)> m_then;

 private:
  std::string m_name;
  Log_t& m_log;
  CountingManager_t& m_manager_ref;
  uint64 m_armed_for = 0;
};

class TimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_server.AddEventTrigger(&m_manager);
    m_server.AddEventTrigger(&m_call);
    // A fatal failure here leaves SetUp before the first Run, which would otherwise wait forever
    // for a server that is not running.
    ASSERT_TRUE(success(m_server.Start(THREAD_PRIORITY_NORMAL, 0)));
    m_call.Run([this] { m_server_thread = PlatformCurrentThreadId(); });
  }
  // Runs after the test body's locals are gone, with the server still going until now. A timeout
  // local to a test therefore has to be idle when the body ends.
  void TearDown() override { m_server.Stop(INFINITE); }

  // Every firing came at or after its expiry, on the server thread.
  void ExpectFiredInTime() {
    for (const Firing_t& firing : m_log.Firings()) {
      EXPECT_GE(firing.now_us, firing.expiration_us) << firing.name;
      EXPECT_EQ(m_server_thread, firing.thread_id) << firing.name;
    }
  }
  bool TimerSignalled() { return PlatformWaitForSingleObject(m_manager.TriggerEvent(), 0) == WAIT_OBJECT_0; }

  testenv::AssertCollector m_asserts;  // first: it outlives the server thread
  EventServer_t m_server;
  CountingManager_t m_manager;
  ServerCall_t m_call;
  Log_t m_log;
  uint32 m_server_thread = 0;
};

TEST_F(TimeoutTest, TimeoutsFireInOrderOfExpiryWithEqualTimesInArmingOrder) {
  TestTimeout_t t30("30", m_log, m_manager), t10("10", m_log, m_manager), t20("20", m_log, m_manager);
  TestTimeout_t same1("same1", m_log, m_manager), same2("same2", m_log, m_manager), same3("same3", m_log, m_manager);
  // All six are armed within one call. The server thread is busy with it, so none can fire before
  // the count and target are checked.
  m_call.Run([&] {
    uint64 now = GetSystemTimeUs();
    t30.Arm(now + 30000);
    t10.Arm(now + 10000);
    same1.Arm(now + 15000);
    t20.Arm(now + 20000);
    same2.Arm(now + 15000);
    same3.Arm(now + 15000);
    EXPECT_EQ(6, m_manager.CountTimeouts());
    EXPECT_TRUE(m_manager.IsScheduled());
    EXPECT_EQ(now + 10000, m_manager.TargetTime());
  });
  ASSERT_TRUE(WaitFor([&] { return m_log.Count() == 6; }));
  EXPECT_EQ((std::vector<std::string>{"10", "same1", "same2", "same3", "20", "30"}), m_log.Names());
  ExpectFiredInTime();
  // The sixth log entry appears while the manager's run may still be in progress. A call on the
  // same thread comes after that run, so it sees the final state.
  m_call.Run([&] {
    EXPECT_FALSE(t10.TimeoutActive());
    EXPECT_FALSE(m_manager.IsScheduled());
  });
  EXPECT_FALSE(TimerSignalled());
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(TimeoutTest, PastExpiryFiresOnTheServerThreadAndNotInsideSchedule) {
  TestTimeout_t past("past", m_log, m_manager);
  m_call.Run([&] {
    uint64 now = GetSystemTimeUs();
    past.Arm(now - 5000);
    EXPECT_EQ(0u, m_log.Count());  // not inside Schedule
    EXPECT_TRUE(past.TimeoutActive());
    // The past time is kept as given, not moved up to the present.
    EXPECT_EQ(now - 5000, past.ExpirationTime());
  });
  ASSERT_TRUE(WaitFor([&] { return m_log.Count() == 1; }));
  ExpectFiredInTime();
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(TimeoutTest, CancellingTheHeadRearmsForTheNextAndTheLastLeavesNoSignal) {
  TestTimeout_t first("first", m_log, m_manager), second("second", m_log, m_manager);
  uint64 second_at = 0;
  m_call.Run([&] {
    uint64 now = GetSystemTimeUs();
    first.Arm(now + 10000);
    second_at = now + 30000;
    second.Arm(second_at);
    first.Cancel();
    EXPECT_FALSE(first.TimeoutActive());
    EXPECT_EQ(second_at, m_manager.TargetTime());
  });
  ASSERT_TRUE(WaitFor([&] { return m_log.Count() == 1; }));
  EXPECT_EQ(std::vector<std::string>{"second"}, m_log.Names());

  // A timer that is already due when the last timeout goes: its signal goes too.
  m_call.Run([&] {
    first.Arm(GetSystemTimeUs() - 1000);  // due 10 us from now
    // Sleeping on the server thread lets the timer come due without being served, so the signal is
    // still there for Cancel to clear.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(TimerSignalled());
    first.Cancel();
    EXPECT_FALSE(TimerSignalled());
    EXPECT_FALSE(m_manager.IsScheduled());
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(TimerSignalled());
  EXPECT_EQ(1u, m_log.Count());
  EXPECT_TRUE(m_asserts.texts().empty());
}

// A moved timeout takes its new place in the order, the manager's timer
// follows the new head, and nothing fires at a place it left.
TEST_F(TimeoutTest, MovedTimeoutsFireAtTheirNewTimesInOrder) {
  TestTimeout_t a("a", m_log, m_manager), b("b", m_log, m_manager), c("c", m_log, m_manager);
  m_call.Run([&] {
    uint64 now = GetSystemTimeUs();
    a.Arm(now + 10000);
    b.Arm(now + 20000);
    c.Arm(now + 30000);
    // In milliseconds, the order goes from a10 b20 c30 to b20 c30 a40, then c15 b20 a40, and
    // finally c15 b25 a40.
    a.Move(now + 40000);  // the head goes last
    EXPECT_EQ(now + 20000, m_manager.TargetTime());
    c.Move(now + 15000);  // the last comes first
    EXPECT_EQ(now + 15000, m_manager.TargetTime());
    b.Move(now + 25000);  // a middle one stays in the middle
    EXPECT_EQ(3, m_manager.CountTimeouts());
    EXPECT_EQ(now + 25000, b.ExpirationTime());
  });
  ASSERT_TRUE(WaitFor([&] { return m_log.Count() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), m_log.Names());
  ExpectFiredInTime();
  m_call.Run([&] { EXPECT_FALSE(m_manager.IsScheduled()); });
  EXPECT_FALSE(TimerSignalled());
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(TimeoutTest, DestroyedArmedTimeoutNeverFires) {
  std::atomic<int> fired{0};
  struct Doomed_t : public Timeout_t {
    explicit Doomed_t(std::atomic<int>& count) : m_count(count) {}
    void TimeoutExpired(uint64) override { m_count++; }
    std::atomic<int>& m_count;
  };
  // Expires after both doomed timeouts would have, so once it has fired their times have certainly
  // passed.
  TestTimeout_t sentinel("sentinel", m_log, m_manager);
  m_call.Run([&] {
    uint64 now = GetSystemTimeUs();
    Doomed_t* head = new Doomed_t(fired);
    Doomed_t* inner = new Doomed_t(fired);
    head->Schedule(&m_manager, now + 5000);
    inner->Schedule(&m_manager, now + 10000);
    sentinel.Arm(now + 30000);
    // Deleting the inner one first removes an entry from between two others; deleting the head
    // then leaves the sentinel alone.
    delete inner;
    delete head;
    EXPECT_EQ(1, m_manager.CountTimeouts());
  });
  ASSERT_TRUE(WaitFor([&] { return m_log.Count() == 1; }));
  EXPECT_EQ(0, fired.load());
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(TimeoutTest, TimeoutRearmedFromItsOwnCallbackFiresAgain) {
  TestTimeout_t repeating("tick", m_log, m_manager);
  int rearms = 0;  // server thread only
  repeating.m_then = [&](TestTimeout_t& self, uint64 now_us) {
    EXPECT_FALSE(self.TimeoutActive());
    // Callbacks one to three arm again and the fourth does not, giving four firings. Arming is
    // accepted here because the timeout is already inactive.
    if (++rearms <= 3) self.Arm(now_us + 5000);
  };
  m_call.Run([&] { repeating.Arm(GetSystemTimeUs() + 5000); });
  ASSERT_TRUE(WaitFor([&] { return m_log.Count() == 4; }));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(4u, m_log.Count());
  ExpectFiredInTime();
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(TimeoutTest, AllDueTimeoutsFireInOneRunIncludingOnesArmedPastByACallback) {
  TestTimeout_t a("a", m_log, m_manager), b("b", m_log, m_manager), late("late", m_log, m_manager);
  // The run starts about 10 ms after arming, so now_us - 1 is past but still later than the 2 ms
  // expiry of b, which puts late behind b.
  a.m_then = [&](TestTimeout_t&, uint64 now_us) { late.Arm(now_us - 1); };
  m_call.Run([&] {
    uint64 now = GetSystemTimeUs();
    a.Arm(now + 2000);
    b.Arm(now + 2000);
    // Both are due by the time the manager first runs.
    std::this_thread::sleep_for(milliseconds(10));
  });
  ASSERT_TRUE(WaitFor([&] { return m_log.Count() == 3; }));
  std::vector<Firing_t> firings = m_log.Firings();
  // "late" was armed for a time already past, yet after b's expiry.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "late"}), m_log.Names());
  EXPECT_EQ(firings[0].manager_run, firings[1].manager_run);
  EXPECT_EQ(firings[0].manager_run, firings[2].manager_run);
  ExpectFiredInTime();
}

TEST_F(TimeoutTest, MisuseIsReportedAndLeavesTheListIntact) {
  TestTimeout_t t("t", m_log, m_manager);
  m_call.Run([&] {
    uint64 now = GetSystemTimeUs();
    t.Arm(now + 5000);
    t.Arm(now + 1000);  // already armed
    EXPECT_EQ(1, m_manager.CountTimeouts());
    EXPECT_EQ(now + 5000, t.ExpirationTime());
  });
  ASSERT_TRUE(WaitFor([&] { return m_log.Count() == 1; }));
  std::this_thread::sleep_for(milliseconds(20));
  m_call.Run([&] {
    t.Cancel();  // idle
    t.Schedule(nullptr, 0);
    t.ExpirationTime();
  });
  EXPECT_EQ(1u, m_log.Count());
  // In order: the second Arm, Cancel while idle, Schedule without a manager, and ExpirationTime
  // while idle.
  EXPECT_EQ((std::vector<std::string>{"manager && !m_manager", "m_manager", "manager && !m_manager", "m_manager"}),
            m_asserts.texts());
}

// ---- The timer trigger on its own ------------------------------------------------------------

class CountingTimer_t final : public EventTimerTrigger_t {
 public:
  CountingTimer_t() : EventTimerTrigger_t("Counting timer") {}
  void TimerExpired() override {
    m_expired++;
    m_now_at_expiry = GetSystemTimeUs();
    Cancel();
  }
  std::atomic<int> m_expired{0};
  std::atomic<uint64> m_now_at_expiry{0};
};

TEST(EventTimerTriggerTest, FiresOnceAtTheTargetAndUnwantedSignalsAreCleared) {
  testenv::AssertCollector asserts;
  CountingTimer_t timer;
  ServerCall_t call;
  EventServer_t server;  // goes first, before its triggers
  server.AddEventTrigger(&timer);
  server.AddEventTrigger(&call);
  // Signalled while nothing is scheduled: served, cleared, nothing expires.
  ASSERT_TRUE(static_cast<WaitableTimer_t*>(timer.TriggerEvent())->SetDueTime(-10));
  ASSERT_EQ(WAIT_OBJECT_0, PlatformWaitForSingleObject(timer.TriggerEvent(), 10000));
  ASSERT_TRUE(success(server.Start(THREAD_PRIORITY_NORMAL, 0)));
  // WAIT_TIMEOUT from a zero wait means the server has cleared the signal.
  ASSERT_TRUE(WaitFor([&] { return PlatformWaitForSingleObject(timer.TriggerEvent(), 0) == WAIT_TIMEOUT; }));
  EXPECT_EQ(0, timer.m_expired.load());

  uint64 target = 0;
  call.Run([&] {
    uint64 now = GetSystemTimeUs();
    target = now + 20000;
    timer.Schedule(target, now);
    timer.Schedule(target, GetSystemTimeUs());  // the same target: unchanged
    EXPECT_EQ(target, timer.TargetTime());
  });
  ASSERT_TRUE(WaitFor([&] { return timer.m_expired == 1; }));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(1, timer.m_expired.load());
  // Allows a clock reading one microsecond early: target - 1 passes, target - 2 fails.
  EXPECT_GE(timer.m_now_at_expiry.load() + 1, target);
  EXPECT_EQ(WAIT_TIMEOUT, PlatformWaitForSingleObject(timer.TriggerEvent(), 0));

  // A target that is not in the future is a caller's error: reported, and it
  // still fires on the server thread.
  call.Run([&] {
    uint64 now = GetSystemTimeUs();
    timer.Schedule(now - 100, now);
    EXPECT_EQ(1, timer.m_expired.load());
  });
  ASSERT_TRUE(WaitFor([&] { return timer.m_expired == 2; }));
  server.Stop(INFINITE);
  // The single entry comes from the wait of -100 above, so the repeated Schedule with the same
  // target reported nothing.
  EXPECT_EQ(std::vector<std::string>{"wait_time <= 0"}, asserts.texts());
}

}  // namespace
