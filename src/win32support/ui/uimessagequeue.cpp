// The user-interface thread's message queue.
#include "win32support/ui/uimessagequeue.h"

// Passes messages between threads, with Post and Take changing the list, its mirrored count and
// the last post time together under one mutex.
bool UIMessageQueue_t::Post(AsynchMessage_t* message, int64 now_us) {
  ASSERT(message != nullptr);
  if (message == nullptr) return false;
  int32 count;
  {
    MutexLock_t hold(m_mutex);
    m_queue.AddTail(message);
    count = m_queue.CountItems();
    m_count.store(count, std::memory_order_release);
    m_last_post_us = now_us;
  }
  // count was taken under the lock, so when several threads post into an empty queue, one alone
  // gets true.
  return count == 1;
}

AsynchMessage_t* UIMessageQueue_t::Take() {
  MutexLock_t hold(m_mutex);
  if (m_queue.CountItems() == 0) return nullptr;
  AsynchMessage_t* message = m_queue.RemoveHead();
  m_last_post_us = 0;
  m_count.store(m_queue.CountItems(), std::memory_order_release);
  return message;
}

int64 UIMessageQueue_t::LastPostTimeUs() {
  MutexLock_t hold(m_mutex);
  return m_last_post_us;
}
