#pragma once
// The queue of messages that other threads post to the user-interface thread,
// with the rules that decide when the user-interface thread is woken and when
// it drains. Qt-free, so the rules are tested without a QApplication.
//
// - A post appends under the mutex and stamps the post time; only a post into
//   an empty queue asks for a wake-up, so a burst of posts costs one wake.
// - A drain takes one message at a time under the mutex, clears the post time,
//   and delivers the message outside the mutex (a receiver may post again);
//   messages posted meanwhile are delivered in the same drain.
// - A wake that arrives while a drain runs is posted again, so that it drains
//   whatever is left once the running drain is done.
// - The fallback: after any other frame event, drain when messages remain and
//   the last post lies more than 50 ms back (a post time of 0, as after a
//   take, is always far enough back).
#include <atomic>

#include "win32support/asynchmessagetrigger.h"
#include "win32support/list.h"
#include "win32support/mutex.h"
#include "win32support/supportdefs.h"

inline constexpr int64 cFallbackDrainDelayUs = 50000;

class UIMessageQueue_t {
 public:
  UIMessageQueue_t() = default;
  // Deletes every message still queued.
  ~UIMessageQueue_t() = default;
  UIMessageQueue_t(const UIMessageQueue_t&) = delete;
  UIMessageQueue_t& operator=(const UIMessageQueue_t&) = delete;

  // Any thread: appends the message (the queue owns it from now on) and
  // stamps now_us as the last post time. True when the queue was empty, so
  // the caller must post the wake-up.
  bool Post(AsynchMessage_t* message, int64 now_us);
  // The oldest message, or null; sets the last post time to 0.
  AsynchMessage_t* Take();
  // Read without the lock; only zero or non-zero matters.
  int32 CountUnlocked() const { return m_count.load(std::memory_order_acquire); }
  int64 LastPostTimeUs();

  // What a wake-up does: true when it must be posted again because a drain
  // is running (draining is the application's flag).
  static bool WakeMustBeReposted(bool draining) { return draining; }
  // Whether a frame event drains by the fallback rule.
  static bool FallbackDrainDue(int32 queued, int64 now_us, int64 last_post_us) {
    return queued != 0 && now_us - last_post_us > cFallbackDrainDelayUs;
  }

  // Delivers queued messages one at a time, oldest first, to receive (which
  // must not keep them: each is deleted when it returns), until the queue is
  // empty. Returns the number delivered.
  template <class Receive>
  int32 Drain(Receive receive) {
    int32 delivered = 0;
    while (CountUnlocked() != 0) {
      AsynchMessage_t* message = Take();
      if (message == nullptr) break;
      receive(message);
      delete message;
      delivered++;
    }
    return delivered;
  }

 private:
  Mutex_t m_mutex;
  OwningLinkedList_t<AsynchMessage_t> m_queue;
  int64 m_last_post_us = 0;
  // The count mirrored for the reads without the lock.
  std::atomic<int32> m_count{0};
};
