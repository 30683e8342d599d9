// Threads on pthreads; priorities as nice values of single threads.
#include "platform/threads.h"

#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/oserror.h"
#include "platform/waitable.h"

namespace {

// Gives setpriority the plain integer signature of PlatformSetPriorityCall_t, so that it can be
// stored in the same pointer as a replacement.
int RealSetPriority(int which, unsigned who, int nice_value) {
  return setpriority((__priority_which_t)which, (id_t)who, nice_value);
}

std::atomic<PlatformSetPriorityCall_t> g_set_priority{RealSetPriority};
// -1 not known yet, 0 no, 1 yes: may this process undo a lowering?
std::atomic<int> g_may_change{-1};
// Held for the whole probe, so threads that ask at the same time wait for one answer instead of
// each probing.
std::mutex g_probe_lock;

// The priority asked for, not the nice value in force; the two differ after a refusal.
thread_local int32_t t_priority = THREAD_PRIORITY_NORMAL;

// Linux keeps a nice value for each thread, and PRIO_PROCESS with a kernel thread id reaches just
// that one.
unsigned CurrentTid() { return (unsigned)syscall(SYS_gettid); }

int ReadNice(unsigned tid) {
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure apart. A
  // failed reading counts as 0.
  errno = 0;
  int value = getpriority(PRIO_PROCESS, (id_t)tid);
  if (value == -1 && errno != 0) return 0;
  return value;
}

// The nice value of the main thread, which normal priority stands for.
int BaseNice() {
  // The main thread's kernel id equals the process id. The value is read once, on first use, so
  // later changes to the main thread do not shift the base.
  static const int base = ReadNice((unsigned)getpid());
  return base;
}

// On a thread of its own (whatever it is left at does not matter): lower the
// nice value by one and raise it back.
bool ProbeMayChange() {
  bool may = false;
  std::thread probe([&may] {
    PlatformSetPriorityCall_t call = g_set_priority.load();
    unsigned tid = CurrentTid();
    int nice_value = ReadNice(tid);
    if (nice_value < 19) {
      // Raising back is the step that needs the right: from 0 the probe goes to 1, then to 0
      // again. At 19 there is no room to lower, so it tries 18 directly.
      may = call(PRIO_PROCESS, tid, nice_value + 1) == 0 && call(PRIO_PROCESS, tid, nice_value) == 0;
    } else {
      may = call(PRIO_PROCESS, tid, nice_value - 1) == 0;
    }
  });
  // The lambda writes to a local through a reference, so the thread must finish before this
  // function returns.
  probe.join();
  return may;
}

bool MayChangePriorities() {
  int known = g_may_change.load();
  if (known >= 0) return known == 1;
  std::lock_guard<std::mutex> hold(g_probe_lock);
  // Another thread may have stored the answer while this one waited for the lock.
  known = g_may_change.load();
  if (known < 0) {
    bool may = false;
    try {
      may = ProbeMayChange();
    } catch (...) {
      may = false;  // no thread for the probe: make no changes
    }
    known = may ? 1 : 0;
    g_may_change.store(known);
  }
  return known == 1;
}

}  // namespace

int PlatformThreadPriorityToNice(int32_t priority) {
  int offset;
  switch (priority) {
    case THREAD_PRIORITY_LOWEST: offset = 10; break;
    case THREAD_PRIORITY_BELOW_NORMAL: offset = 5; break;
    case THREAD_PRIORITY_ABOVE_NORMAL: offset = -5; break;
    case THREAD_PRIORITY_HIGHEST: offset = -10; break;
    case THREAD_PRIORITY_TIME_CRITICAL: offset = -20; break;
    default: offset = 0; break;
  }
  // With a base of 5, lowest gives 15 and time critical -15; with a base of 12, lowest gives 22
  // and is cut to 19.
  int nice_value = BaseNice() + offset;
  if (nice_value < -20) nice_value = -20;
  if (nice_value > 19) nice_value = 19;
  return nice_value;
}

PlatformPriorityResult_t PlatformSetCurrentThreadPriority(int32_t priority) {
  switch (priority) {
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      break;
    default:
      PlatformSetLastError(ERROR_INVALID_PARAMETER);
      return ePPR_failed;
  }
  // Stored before the permission check, so a refused request is still what
  // PlatformGetCurrentThreadPriority returns. An unknown value has already returned above and
  // leaves it unchanged.
  t_priority = priority;
  if (!MayChangePriorities()) return ePPR_refused;
  PlatformSetPriorityCall_t call = g_set_priority.load();
  if (call(PRIO_PROCESS, CurrentTid(), PlatformThreadPriorityToNice(priority)) == 0) return ePPR_applied;
  if (errno == EACCES || errno == EPERM) return ePPR_refused;
  PlatformSetLastErrorFromErrno(errno);
  return ePPR_failed;
}

int32_t PlatformGetCurrentThreadPriority() { return t_priority; }

void PlatformSetPriorityCall(PlatformSetPriorityCall_t call) {
  g_set_priority.store(call != nullptr ? call : RealSetPriority);
  // Forgets the cached answer after the new call is in place, so the next priority change probes
  // through that call.
  g_may_change.store(-1);
}

// ---- PlatformThread_t -----------------------------------------------------------

struct PlatformThread_t::State_t {
  Body_t body = nullptr;
  void* context = nullptr;
  WaitableEvent_t ended{true, false};
  // 0 until the new thread has stored its id; Start waits for that change.
  std::atomic<uint32_t> tid{0};
  pthread_t thread{};
  clockid_t clock{};
  bool clock_ok = false;
};

namespace {

void* ThreadEntry(void* argument) {
  // The thread takes over the heap-allocated pointer from Start. Its own copy keeps the state
  // alive until the body has returned and the event is set, even if the handle was closed
  // meanwhile.
  auto* held = static_cast<std::shared_ptr<PlatformThread_t::State_t>*>(argument);
  std::shared_ptr<PlatformThread_t::State_t> state = *held;
  delete held;
  state->tid.store(CurrentTid());
  state->tid.notify_all();
  state->body(state->context);
  state->ended.Set();
  return nullptr;
}

}  // namespace

PlatformThread_t::PlatformThread_t() {}

PlatformThread_t::~PlatformThread_t() { Close(); }

bool PlatformThread_t::Start(Body_t body, void* context, uint32_t stack_size) {
  // A handle carries one thread at a time; Close must come before another Start, even when the
  // body has already returned.
  if (m_state != nullptr || body == nullptr) {
    PlatformSetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::shared_ptr<State_t> state;
  try {
    state = std::make_shared<State_t>();
  } catch (...) {
    PlatformSetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  if (!state->ended.IsValid()) return false;  // last error set by the event
  state->body = body;
  state->context = context;

  pthread_attr_t attributes;
  int error_number = pthread_attr_init(&attributes);
  if (error_number != 0) {
    PlatformSetLastErrorFromErrno(error_number);
    return false;
  }
  if (stack_size != 0) {
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    // The size is raised to the system minimum, then rounded up to whole pages: with 4096-byte
    // pages, 20000 becomes 5 pages, or 20480.
    size_t size = stack_size < PTHREAD_STACK_MIN ? (size_t)PTHREAD_STACK_MIN : (size_t)stack_size;
    size = (size + (size_t)page - 1) / (size_t)page * (size_t)page;
    error_number = pthread_attr_setstacksize(&attributes, size);
    if (error_number != 0) {
      pthread_attr_destroy(&attributes);
      PlatformSetLastErrorFromErrno(error_number);
      return false;
    }
  }
  // pthread_create passes a single raw pointer, so the shared pointer travels in a heap copy.
  // ThreadEntry deletes it; if no thread was created, the failure branch below does.
  auto* held = new std::shared_ptr<State_t>(state);
  error_number = pthread_create(&state->thread, &attributes, ThreadEntry, held);
  pthread_attr_destroy(&attributes);
  if (error_number != 0) {
    delete held;
    PlatformSetLastErrorFromErrno(error_number);
    return false;
  }
  // The processor clock is asked for while the thread surely exists; it names
  // the thread by its kernel id, so reading it later never touches a
  // thread object that may be gone.
  state->clock_ok = pthread_getcpuclockid(state->thread, &state->clock) == 0;
  // Returns at once if the id is already stored. After a successful Start, ThreadId therefore
  // never gives 0 while the handle is open.
  state->tid.wait(0);
  // Assigned only after everything has succeeded, so a failed Start leaves the handle empty and
  // can be tried again.
  m_state = state;
  return true;
}

uint32_t PlatformThread_t::WaitEnded(uint32_t timeout_ms) const {
  if (m_state == nullptr) {
    PlatformSetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return PlatformWaitForSingleObject(&m_state->ended, timeout_ms);
}

// The pointer leads into the shared state and does not keep it alive, so it must not be used once
// the handle is closed.
Waitable_t* PlatformThread_t::EndedHandle() const { return m_state != nullptr ? &m_state->ended : nullptr; }

void PlatformThread_t::Close() {
  if (m_state == nullptr) return;
  // A zero timeout only polls. Joining is chosen when the body is done, so Close does not wait for
  // a running body; a detached thread frees its own resources when it ends.
  if (PlatformWaitForSingleObject(&m_state->ended, 0) == WAIT_OBJECT_0)
    pthread_join(m_state->thread, nullptr);
  else
    pthread_detach(m_state->thread);
  m_state.reset();
}

uint32_t PlatformThread_t::ThreadId() const { return m_state != nullptr ? m_state->tid.load() : 0; }

bool PlatformThread_t::ProcessorTime100ns(uint64_t& out) const {
  if (m_state == nullptr || !m_state->clock_ok) {
    PlatformSetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Once the thread is gone its kernel id may already name another thread.
  if (PlatformWaitForSingleObject(&m_state->ended, 0) == WAIT_OBJECT_0) {
    PlatformSetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  struct timespec used;
  if (clock_gettime(m_state->clock, &used) != 0) {
    PlatformSetLastErrorFromErrno(errno);
    return false;
  }
  // Seconds count 10,000,000 units each and nanoseconds are divided by 100, dropping the rest: 2 s
  // and 345,678 ns give 20,003,456.
  out = (uint64_t)used.tv_sec * 10000000ULL + (uint64_t)used.tv_nsec / 100;
  return true;
}
