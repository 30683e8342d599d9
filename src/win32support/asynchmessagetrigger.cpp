// Cross-thread message queues.
#include "win32support/asynchmessagetrigger.h"

#include "platform/diagnostics.h"
#include "platform/waitable.h"
#include "win32support/assertsupport.h"

AsynchMessageTrigger_t::AsynchMessageTrigger_t(const char* name) : EventTrigger_t(name, true) {}

AsynchMessageTrigger_t::~AsynchMessageTrigger_t() {
  MutexLock_t hold(m_queue_mutex);
  while (m_queue.CountItems() != 0) {
    AsynchMessage_t* message = m_queue.RemoveHead();
    if (message == nullptr) break;  // broken bookkeeping, already reported
    delete message;
  }
}

void AsynchMessageTrigger_t::EnqueueMessage(AsynchMessage_t* message) {
  MutexLock_t hold(m_queue_mutex);
  m_queue.AddTail(message);
}

AsynchMessage_t* AsynchMessageTrigger_t::DequeueMessage() {
  MutexLock_t hold(m_queue_mutex);
  if (m_queue.CountItems() == 0) return nullptr;
  return m_queue.RemoveHead();
}

void AsynchMessageTrigger_t::PostAsynchMessage(AsynchMessage_t* message) {
  ASSERT(message);
  if (message == nullptr) return;
  EnqueueMessage(message);
  if (!PlatformSetEvent(TriggerEvent())) ASSERT_FAILED("SetEvent( (HANDLE)TriggerEvent() )");
}

void AsynchMessageTrigger_t::Triggered() {
  // The lock is held only to take a message, never while one is received, so
  // a receiver may post again (to this queue too: handled in this drain).
  while (AsynchMessage_t* message = DequeueMessage()) {
    AsynchMessageReceived(message);
    delete message;
  }
}

void AsynchMessageTrigger_t::WaitUntilQueueEmpty() {
  for (;;) {
    {
      MutexLock_t hold(m_queue_mutex);
      if (m_queue.CountItems() == 0) return;
    }
    PlatformSleepMs(5);
  }
}
