#pragma once
// Threads with a stack size of their own, a waitable "ended" state and their
// processor time; thread priorities, best effort.
//
// Priorities map to nice values of the thread, relative to the nice value of
// the process's main thread:
//   lowest +10, below normal +5, normal 0, above normal -5, highest -10,
//   time critical -20 (clamped to the range -20 .. 19).
// A process without the right to raise priorities cannot undo a lowering
// either, so such a process makes no priority change at all: every change is
// then answered "refused" and the thread keeps the priority it started with.
// Whether the process has that right is found out once, on a short-lived
// probe thread, through the same call that makes the changes.
#include <cstdint>
#include <memory>

class Waitable_t;

enum : int32_t {
  THREAD_PRIORITY_LOWEST = -2,
  THREAD_PRIORITY_BELOW_NORMAL = -1,
  THREAD_PRIORITY_NORMAL = 0,
  THREAD_PRIORITY_ABOVE_NORMAL = 1,
  THREAD_PRIORITY_HIGHEST = 2,
  THREAD_PRIORITY_TIME_CRITICAL = 15,
};

enum PlatformPriorityResult_t {
  ePPR_applied,  // the thread runs at the priority now
  ePPR_refused,  // not permitted for this process; the thread keeps its priority
  ePPR_failed,   // the change failed for another reason (last error set)
};

// Changes the calling thread's priority.
PlatformPriorityResult_t PlatformSetCurrentThreadPriority(int32_t priority);
// The priority last asked for on the calling thread (applied or refused);
// THREAD_PRIORITY_NORMAL before the first change.
int32_t PlatformGetCurrentThreadPriority();
// The nice value that stands for a priority.
int PlatformThreadPriorityToNice(int32_t priority);

// The call that sets a thread's nice value (setpriority's shape: which, who,
// value; -1 with errno on failure). Tests put one in place that refuses raises
// as an unprivileged process does; null restores the real call. The probe
// runs again after every change of the call.
typedef int (*PlatformSetPriorityCall_t)(int which, unsigned who, int nice_value);
void PlatformSetPriorityCall(PlatformSetPriorityCall_t call);

class PlatformThread_t {
 public:
  typedef void (*Body_t)(void* context);

  PlatformThread_t();
  // Closes the handle: a thread that still runs goes on, detached.
  ~PlatformThread_t();
  PlatformThread_t(const PlatformThread_t&) = delete;
  PlatformThread_t& operator=(const PlatformThread_t&) = delete;

  // Starts body(context) on a new thread with the given stack size (0 = the
  // default). False, with the last error set, when no thread could be made.
  bool Start(Body_t body, void* context, uint32_t stack_size);
  // A thread was started and its handle is not closed yet.
  bool IsValid() const { return m_state != nullptr; }

  // WAIT_OBJECT_0 once the thread's body has returned, WAIT_TIMEOUT after
  // timeout_ms (INFINITE = no limit), WAIT_FAILED without a thread.
  uint32_t WaitEnded(uint32_t timeout_ms) const;
  // Becomes signalled (and stays so) when the body has returned.
  Waitable_t* EndedHandle() const;
  // Releases the handle: joins a thread that has ended, detaches one that runs.
  void Close();

  // The kernel's thread id; 0 without a thread.
  uint32_t ThreadId() const;
  // Kernel and user time the thread has used, in 100 ns units. False (last
  // error set) without a thread or once it has ended.
  bool ProcessorTime100ns(uint64_t& out) const;

  struct State_t;

 private:
  std::shared_ptr<State_t> m_state;
};
