#pragma once
// Messages between threads. Any thread posts an AsynchMessage_t (a tagged data
// container with a four-character code) to an AsynchMessageTrigger_t; the
// thread that serves the trigger drains the queue and hands each message to
// AsynchMessageReceived, then deletes it.
//
// A message is made with new, filled, posted and never touched again by its
// poster; from then on the queue owns it.
#include "win32support/datacontainer.h"
#include "win32support/eventtrigger.h"
#include "win32support/list.h"
#include "win32support/mutex.h"
#include "win32support/supportdefs.h"

class AsynchMessage_t : public DataContainer_t, public LinkedListNode_t<AsynchMessage_t> {
 public:
  // The code is set later.
  AsynchMessage_t() : m_message_code(0) {}
  explicit AsynchMessage_t(uint32 message_code) : m_message_code(message_code) {}

  uint32 MessageCode() const { return m_message_code; }

  uint32 m_message_code;
};

class AsynchMessageTrigger_t : public EventTrigger_t {
 public:
  // An auto-reset trigger: one signal may stand for many posts, and a signal
  // may find the queue already empty.
  explicit AsynchMessageTrigger_t(const char* name);
  // Messages still queued are deleted without being received.
  ~AsynchMessageTrigger_t();

  // Drains the queue, messages posted meanwhile included.
  void Triggered() override;
  // Any thread: queues the message and signals the trigger.
  virtual void PostAsynchMessage(AsynchMessage_t* message);
  // On the serving thread; the message is deleted when this returns.
  virtual void AsynchMessageReceived(AsynchMessage_t* message) = 0;

  void EnqueueMessage(AsynchMessage_t* message);
  // The oldest message, or null when the queue is empty.
  AsynchMessage_t* DequeueMessage();
  // From a thread other than the serving one: returns once the queue is
  // empty, looking every 5 ms.
  void WaitUntilQueueEmpty();

 protected:
  Mutex_t m_queue_mutex;
  // Oldest first; owns the messages in it. Messages are list nodes
  // themselves, so posting and taking cost the same however long the queue.
  OwningLinkedList_t<AsynchMessage_t> m_queue;
};
