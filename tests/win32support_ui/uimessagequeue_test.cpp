// The user-interface message queue's rules: one wake-up per burst of posts,
// delivery in posting order (also of posts made during the drain), and the
// 50 ms fallback.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "win32support/ui/uimessagequeue.h"

namespace {

AsynchMessage_t* Message(uint32 code) { return new AsynchMessage_t(code); }

TEST(UIMessageQueueTest, OnlyThePostIntoAnEmptyQueueAsksForAWake) {
  UIMessageQueue_t queue;
  int wakes = 0;
  // A server thread posts one message, then ten more before the drain.
  std::thread poster([&] {
    for (uint32 i = 0; i < 11; ++i)
      if (queue.Post(Message(i), 1000 + i)) wakes++;
  });
  poster.join();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(queue.CountUnlocked(), 11);

  std::vector<uint32> delivered;
  EXPECT_EQ(queue.Drain([&](AsynchMessage_t* m) { delivered.push_back(m->MessageCode()); }), 11);
  std::vector<uint32> expected;
  for (uint32 i = 0; i < 11; ++i) expected.push_back(i);
  EXPECT_EQ(delivered, expected);
  EXPECT_EQ(queue.CountUnlocked(), 0);

  // Empty again: the next post wakes again.
  EXPECT_TRUE(queue.Post(Message(99), 5000));
  EXPECT_FALSE(queue.Post(Message(100), 5001));
}

TEST(UIMessageQueueTest, PostsMadeByAReceiverAreDeliveredInTheSameDrain) {
  UIMessageQueue_t queue;
  queue.Post(Message(1), 10);
  std::vector<uint32> delivered;
  bool woke = false;
  queue.Drain([&](AsynchMessage_t* m) {
    delivered.push_back(m->MessageCode());
    // The queue is empty while the first message is delivered, so this post
    // asks for a wake-up; the running drain still delivers it.
    if (m->MessageCode() == 1) woke = queue.Post(Message(2), 20);
  });
  EXPECT_TRUE(woke);
  EXPECT_EQ(delivered, (std::vector<uint32>{1, 2}));
}

TEST(UIMessageQueueTest, ATakeClearsThePostTimeAndTheFallbackWaits50Ms) {
  UIMessageQueue_t queue;
  queue.Post(Message(1), 1000000);
  queue.Post(Message(2), 1000000);
  EXPECT_EQ(queue.LastPostTimeUs(), 1000000);
  struct Case {
    int64 now;
    bool due;
  } cases[] = {{1000000, false}, {1050000, false}, {1050001, true}};
  for (const Case& c : cases)
    EXPECT_EQ(UIMessageQueue_t::FallbackDrainDue(queue.CountUnlocked(), c.now, queue.LastPostTimeUs()), c.due)
        << c.now;
  delete queue.Take();
  // After a take any frame event drains what is left at once.
  EXPECT_EQ(queue.LastPostTimeUs(), 0);
  EXPECT_TRUE(UIMessageQueue_t::FallbackDrainDue(queue.CountUnlocked(), 1000001, queue.LastPostTimeUs()));
  delete queue.Take();
  EXPECT_FALSE(UIMessageQueue_t::FallbackDrainDue(queue.CountUnlocked(), 9000000, 0));  // nothing queued
  EXPECT_EQ(queue.Take(), nullptr);
}

}  // namespace
