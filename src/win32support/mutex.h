#pragma once
// The system's one lock: light, non-recursive, with a built-in deadlock report.
// Uncontended Lock and Unlock are one atomic operation each; only contention
// touches the semaphore. Construction needs nothing but the C library, so a
// mutex that is a static object can be locked by other static constructors
// once its own constructor has run.
#include <semaphore.h>

#include <atomic>

#include "win32support/supportdefs.h"

class Mutex_t {
 public:
  Mutex_t();
  ~Mutex_t();
  Mutex_t(const Mutex_t&) = delete;
  Mutex_t& operator=(const Mutex_t&) = delete;

  void Lock();
  void Unlock();

  // Diagnostics for tests: 1 when free, 0 when held, one less per waiter.
  int32 AvailCount() const { return m_avail_count.load(); }

 private:
  void WaitForRelease();

  alignas(4) std::atomic<int32> m_avail_count;
  sem_t m_blocking_wait_sem;
  bool m_sem_ok;
  std::atomic<uint32> m_locked_by_thread;
};

// Locks for the lifetime of the object.
class MutexLock_t {
 public:
  explicit MutexLock_t(Mutex_t& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~MutexLock_t() { m_mutex.Unlock(); }
  MutexLock_t(const MutexLock_t&) = delete;
  MutexLock_t& operator=(const MutexLock_t&) = delete;

 private:
  Mutex_t& m_mutex;
};
