// Light mutex: an atomic availability count, and a semaphore that only
// contending threads block on.
//
// m_avail_count is 1 when free; Lock decrements it and owns the mutex when the
// result is 0, otherwise waits on the semaphore. Unlock increments it and, when
// the result shows waiters (below 1), releases the semaphore once, which hands
// the mutex to exactly one waiter. A waiter keeps its decrement while it waits,
// so the count stays exact whatever the waits do.
#include "win32support/mutex.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/diagnostics.h"
#include "win32support/assertsupport.h"

namespace {
// A holder that keeps the mutex this long is reported as a likely deadlock.
constexpr uint32 cDeadlockReportMs = 5000;

// The calling thread's kernel id, asked from the kernel once per thread, so
// that uncontended Lock and Unlock make no system call.
thread_local uint32 t_thread_id = 0;

void ForgetThreadIdInChild() { t_thread_id = 0; }  // a forked child's thread has a new id

uint32 CurrentThreadId() {
  if (t_thread_id == 0) {
    static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);
    (void)registered;
    t_thread_id = PlatformCurrentThreadId();
  }
  return t_thread_id;
}

// Waits on the semaphore until it is released or the deadline passes.
// True when it was released.
bool WaitUntil(sem_t* sem, const timespec& deadline) {
  for (;;) {
    if (::sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno == EINTR) continue;
    return false;  // ETIMEDOUT (or a broken semaphore: reported like a time-out)
  }
}
}  // namespace

Mutex_t::Mutex_t() : m_avail_count(1), m_sem_ok(false), m_locked_by_thread(0) {
  ASSERT_TEXT((reinterpret_cast<uintptr_t>(&m_avail_count) & 3) == 0,
              "( ( (uint32)&m_avail_count ) & 3 ) == 0");
  // Process-private, initial count 0; the protocol never posts it above 1.
  m_sem_ok = ::sem_init(&m_blocking_wait_sem, 0, 0) == 0;
  ASSERT_TEXT(m_sem_ok, "m_blocking_wait_sem_handle");
}

Mutex_t::~Mutex_t() {
  if (m_sem_ok) {
    int result = ::sem_destroy(&m_blocking_wait_sem);
    ASSERT_TEXT(result == 0, "CloseHandle( (HANDLE)m_blocking_wait_sem_handle )");
  }
}

void Mutex_t::Lock() {
  uint32 current_thread = CurrentThreadId();
  // Not recursive: a second Lock on the owning thread would wait for itself.
  ASSERT_TEXT(m_locked_by_thread.load(std::memory_order_relaxed) != current_thread,
              "m_locked_by_thread != current_thread");

  if (m_avail_count.fetch_sub(1, std::memory_order_acquire) - 1 != 0) WaitForRelease();

  // Written only once the mutex is really held.
  m_locked_by_thread.store(current_thread, std::memory_order_relaxed);
}

void Mutex_t::WaitForRelease() {
  // Without a debugger a wait this long means a deadlock or a runaway holder:
  // report it, then keep waiting. Going on without the mutex would break the
  // data it guards, so the waiter only ever leaves as the owner.
  for (;;) {
    bool released;
    if (IsDebuggerRunning()) {
      while (::sem_wait(&m_blocking_wait_sem) != 0 && errno == EINTR) {
      }
      released = true;
    } else {
      timespec deadline;
      ::clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += cDeadlockReportMs / 1000;
      deadline.tv_nsec += (long)(cDeadlockReportMs % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
      released = WaitUntil(&m_blocking_wait_sem, deadline);
    }
    if (released) {
      // The releasing Unlock raised the count (release) before posting: reading
      // the count with acquire orders the previous owner's writes before ours
      // in the language's own terms, not only through the semaphore.
      (void)m_avail_count.load(std::memory_order_acquire);
      return;
    }
    ASSERT_FAILED("WaitForSingleObject( (HANDLE)m_blocking_wait_sem_handle, timeout ) == WAIT_OBJECT_0");
  }
}

void Mutex_t::Unlock() {
  uint32 current_thread = CurrentThreadId();
  if (m_locked_by_thread.load(std::memory_order_relaxed) != current_thread) {
    ASSERT_TEXT(false, "m_locked_by_thread == GetCurrentThreadId()");
    // Releasing a mutex that nobody holds would raise the count above 1 and let
    // two threads in at once from then on; that part of the misuse is refused.
    if (m_avail_count.load() >= 1) return;
  }

  // Cleared before the count rises, so the owner never names a thread that
  // does not hold the mutex.
  m_locked_by_thread.store(0, std::memory_order_relaxed);
  if (m_avail_count.fetch_add(1, std::memory_order_release) + 1 < 1) {
    int result = ::sem_post(&m_blocking_wait_sem);
    ASSERT_TEXT(result == 0, "ReleaseSemaphore( (HANDLE)m_blocking_wait_sem_handle, 1, NULL )");
  }
}
