/*
 * Posts counted messages to a trigger whose queue is drained by an event server, and checks the
 * order of arrival, who deletes a message and how often the trigger runs. The receiver copies what
 * it needs from each message under its own lock, and the test thread polls these copies. Messages
 * may be posted before serving starts, but final counts are exact only once the server has
 * stopped.
 */
#include "win32support/asynchmessagetrigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/waitable.h"
#include "waitfor.h"
#include "win32support/assertsupport.h"
#include "win32support/eventserver.h"

namespace {

using std::chrono::milliseconds;
using testenv::WaitFor;

std::atomic<int> g_messages_alive{0};

// A message that says who posted it and in what order, and counts itself.
class TestMessage_t : public AsynchMessage_t {
 public:
  // The numeric value of a multi-character constant is up to the compiler, so the tests compare
  // the code only with the same constant.
  TestMessage_t(int poster, int sequence) : AsynchMessage_t('tst_'), m_poster(poster), m_sequence(sequence) {
    g_messages_alive++;
  }
  // Messages are deleted through a pointer to the base class, and the live count is right only
  // because the destructor is virtual.
  ~TestMessage_t() override { g_messages_alive--; }
  int m_poster;
  int m_sequence;
};

// A copy of the message's values, since the message itself is deleted after it was received.
struct Received_t {
  uint32 code;
  int poster;
  int sequence;
  int drain;
};

class Receiver_t final : public AsynchMessageTrigger_t {
 public:
  Receiver_t() : AsynchMessageTrigger_t("Test receiver") {}
  void Triggered() override {
    // Raised before the base class drains the queue, so all messages taken in one pass carry the
    // same number.
    m_drains++;
    AsynchMessageTrigger_t::Triggered();
  }
  void AsynchMessageReceived(AsynchMessage_t* message) override {
    TestMessage_t* test = static_cast<TestMessage_t*>(message);
    {
      // Held only for the push, so neither the post nor the sleep below runs with this lock taken.
      std::lock_guard<std::mutex> hold(m_lock);
      m_received.push_back({message->MessageCode(), test->m_poster, test->m_sequence, m_drains.load()});
    }
    // Only sequence 0 causes a follow-up, and that carries sequence 1, so the chain ends after one
    // step.
    if (m_post_from_receiver && test->m_sequence == 0) PostAsynchMessage(new TestMessage_t(test->m_poster, 1));
    if (m_slow) std::this_thread::sleep_for(milliseconds(1));
  }
  std::vector<Received_t> Received() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_received;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_received.size();
  }
  int32 Queued() {
    MutexLock_t hold(m_queue_mutex);
    return m_queue.CountItems();
  }

  std::atomic<int> m_drains{0};
  // This flag and the next are plain bools, so they have to be set before the server starts to run
  // the receiver.
  bool m_post_from_receiver = false;
  bool m_slow = false;

 private:
  std::mutex m_lock;
  std::vector<Received_t> m_received;
};

class AsynchMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_messages_alive = 0;
    g_ignore_assert_boxes = true;
  }
  void StartServing() {
    m_server.AddEventTrigger(&m_receiver);
    ASSERT_TRUE(success(m_server.Start(THREAD_PRIORITY_NORMAL, 0)));
  }
  // Also runs when a test has already stopped the server or never started it.
  void TearDown() override { m_server.Stop(INFINITE); }

  // The server stops (TearDown) before the receiver goes.
  EventServer_t m_server;
  // Members are destroyed in reverse order, so the receiver goes before the server, which must no
  // longer be serving it by then.
  Receiver_t m_receiver;
};

TEST_F(AsynchMessageTest, MessagesFromTwoThreadsArriveOnceEachInTheirOrder) {
  const int cPerThread = 10000;
  Receiver_t& receiver = m_receiver;
  StartServing();
  auto poster = [&](int who) {
    for (int i = 0; i < cPerThread; i++) receiver.PostAsynchMessage(new TestMessage_t(who, i));
  };
  std::thread first(poster, 0), second(poster, 1);
  first.join();
  second.join();
  ASSERT_TRUE(WaitFor([&] { return receiver.Count() == 2 * cPerThread; }));
  int next[2] = {0, 0};
  for (const Received_t& message : receiver.Received()) {
    ASSERT_EQ((uint32)'tst_', message.code);
    // Order is promised per poster only: messages 0, 1, 2 of one thread may have any number of the
    // other's between them.
    ASSERT_EQ(next[message.poster], message.sequence) << "poster " << message.poster;
    next[message.poster]++;
  }
  EXPECT_EQ(cPerThread, next[0]);
  EXPECT_EQ(cPerThread, next[1]);
  // The receiver counts a message before it is deleted, so the last one may still be alive until
  // the server has stopped.
  m_server.Stop(INFINITE);
  EXPECT_EQ(0, g_messages_alive.load());  // every one deleted after it was received
}

TEST_F(AsynchMessageTest, MessagePostedWhileDrainingIsHandledInTheSameDrain) {
  Receiver_t& receiver = m_receiver;
  receiver.m_post_from_receiver = true;
  StartServing();
  receiver.PostAsynchMessage(new TestMessage_t(7, 0));
  ASSERT_TRUE(WaitFor([&] { return receiver.Count() == 2; }));
  std::vector<Received_t> received = receiver.Received();
  EXPECT_EQ(0, received[0].sequence);
  EXPECT_EQ(1, received[1].sequence);
  EXPECT_EQ(received[0].drain, received[1].drain);
  // The post from inside the drain signalled again; that signal finds the
  // queue empty and does nothing.
  ASSERT_TRUE(WaitFor([&] { return receiver.m_drains == 2; }));
  // Leaves time for an unwanted third message to show up before the count is checked.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(2u, receiver.Count());
  EXPECT_TRUE(PlatformSetEvent(receiver.TriggerEvent()));
  ASSERT_TRUE(WaitFor([&] { return receiver.m_drains == 3; }));
  EXPECT_EQ(2u, receiver.Count());
}

TEST_F(AsynchMessageTest, DestroyingTheTriggerDeletesQueuedMessagesUnseen) {
  {
    Receiver_t receiver;  // served by nobody
    for (int i = 0; i < 3; i++) receiver.PostAsynchMessage(new TestMessage_t(0, i));
    EXPECT_EQ(3, g_messages_alive.load());
    EXPECT_EQ(3, receiver.Queued());
    // Taking a message by hand passes ownership to the caller, hence the delete. The live count
    // goes from 3 to 2, and the receiver's destructor brings it to 0.
    AsynchMessage_t* oldest = receiver.DequeueMessage();
    ASSERT_NE(nullptr, oldest);
    EXPECT_EQ(0, static_cast<TestMessage_t*>(oldest)->m_sequence);
    delete oldest;
    EXPECT_EQ(2, g_messages_alive.load());
  }
  EXPECT_EQ(0, g_messages_alive.load());
}

TEST_F(AsynchMessageTest, WaitUntilQueueEmptyReturnsOnceEverythingWasTaken) {
  const int cCount = 50;
  Receiver_t& receiver = m_receiver;
  receiver.m_slow = true;
  // All 50 are queued before serving starts, and each takes at least a millisecond, so the wait
  // below really has something to wait for.
  for (int i = 0; i < cCount; i++) receiver.PostAsynchMessage(new TestMessage_t(0, i));
  StartServing();
  receiver.WaitUntilQueueEmpty();
  EXPECT_EQ(0, receiver.Queued());
  EXPECT_GE(receiver.Count(), (size_t)cCount - 1);  // the last one may still be with the receiver
  m_server.Stop(INFINITE);
  EXPECT_EQ((size_t)cCount, receiver.Count());
}

}  // namespace
