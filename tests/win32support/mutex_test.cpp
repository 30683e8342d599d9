#include "win32support/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "assertcollector.h"
#include "platform/diagnostics.h"
#include "win32support/assertsupport.h"

namespace {

// Waits (without a time limit of its own: the test's time-out ends a hang) until
// the condition holds.
template <typename Condition>
void WaitFor(Condition condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

const char* const cRecursive = "m_locked_by_thread != current_thread";
const char* const cForeignUnlock = "m_locked_by_thread == GetCurrentThreadId()";
const char* const cTimeout =
    "WaitForSingleObject( (HANDLE)m_blocking_wait_sem_handle, timeout ) == WAIT_OBJECT_0";

class MutexTest : public ::testing::Test {
 protected:
  testenv::AssertCollector asserts;
};

TEST_F(MutexTest, UncontendedLockAndUnlockMoveTheCountOnly) {
  Mutex_t mutex;
  EXPECT_EQ(mutex.AvailCount(), 1);
  for (int i = 0; i < 3; ++i) {
    mutex.Lock();
    EXPECT_EQ(mutex.AvailCount(), 0);
    mutex.Unlock();
    EXPECT_EQ(mutex.AvailCount(), 1);
  }
  {
    MutexLock_t hold(mutex);
    EXPECT_EQ(mutex.AvailCount(), 0);
  }
  EXPECT_EQ(mutex.AvailCount(), 1);
  EXPECT_EQ(asserts.count(), 0u);
}

TEST_F(MutexTest, SecondThreadBlocksUntilTheHolderUnlocks) {
  Mutex_t mutex;
  std::atomic<bool> second_owns{false};
  mutex.Lock();
  std::thread second([&] {
    mutex.Lock();
    second_owns = true;
    mutex.Unlock();
  });
  // The second thread has lowered the count and sleeps on the semaphore.
  WaitFor([&] { return mutex.AvailCount() == -1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second_owns.load());
  mutex.Unlock();
  second.join();
  EXPECT_TRUE(second_owns.load());
  EXPECT_EQ(mutex.AvailCount(), 1);
  EXPECT_EQ(asserts.count(), 0u);
}

TEST_F(MutexTest, ManyThreadsNeverOverlap) {
  Mutex_t mutex;
  constexpr int cThreads = 8;
  constexpr int cRounds = 20000;
  int64_t counter = 0;  // plain: only the mutex protects it
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < cRounds; ++i) {
        MutexLock_t hold(mutex);
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, (int64_t)cThreads * cRounds);
  EXPECT_EQ(mutex.AvailCount(), 1);
  EXPECT_EQ(asserts.count(), 0u);
}

// Locking twice on one thread is reported before the thread waits for itself;
// an unlock from another thread is reported too, and here it is what frees
// the stuck thread.
TEST_F(MutexTest, RecursiveLockAndForeignUnlockAreReported) {
  Mutex_t mutex;
  std::atomic<bool> relocked{false};
  std::thread owner([&] {
    mutex.Lock();
    mutex.Lock();  // reported, then waits
    relocked = true;
    mutex.Unlock();
  });
  WaitFor([&] { return asserts.count(cRecursive) == 1 && mutex.AvailCount() == -1; });
  EXPECT_FALSE(relocked.load());

  mutex.Unlock();  // not the owner
  owner.join();
  EXPECT_EQ(asserts.count(cForeignUnlock), 1u);
  EXPECT_TRUE(relocked.load());
  EXPECT_EQ(mutex.AvailCount(), 1);
}

TEST_F(MutexTest, UnlockOfAFreeMutexIsReportedAndLeavesItWorking) {
  Mutex_t mutex;
  mutex.Unlock();
  EXPECT_EQ(asserts.count(cForeignUnlock), 1u);
  EXPECT_EQ(mutex.AvailCount(), 1);

  // Still exclusive: a second thread waits while this one holds it.
  mutex.Lock();
  std::thread second([&] {
    mutex.Lock();
    mutex.Unlock();
  });
  WaitFor([&] { return mutex.AvailCount() == -1; });
  mutex.Unlock();
  second.join();
  EXPECT_EQ(mutex.AvailCount(), 1);
}

// Takes more than 5 seconds: the only test that waits for the deadlock report.
TEST_F(MutexTest, WaiterReportsAHolderOfMoreThanFiveSecondsAndStillWaits) {
  if (IsDebuggerRunning()) GTEST_SKIP() << "waits without limit under a debugger";
  Mutex_t mutex;
  std::atomic<bool> waiter_owns{false};
  mutex.Lock();
  std::thread waiter([&] {
    mutex.Lock();
    waiter_owns = true;
    mutex.Unlock();
  });
  WaitFor([&] { return asserts.count(cTimeout) >= 1; });
  // After the report the waiter has not gone on without the mutex.
  EXPECT_FALSE(waiter_owns.load());
  EXPECT_EQ(mutex.AvailCount(), -1);
  mutex.Unlock();
  waiter.join();
  EXPECT_TRUE(waiter_owns.load());
  EXPECT_EQ(mutex.AvailCount(), 1);
}

}  // namespace
