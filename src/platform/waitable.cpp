// Waitable handles on eventfd and timerfd, and the wait over them on one poll.
#include "platform/waitable.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/oserror.h"

namespace {

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t cFileTimeUnixEpoch = 116444736000000000LL;

int64_t NowFileTime() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return cFileTimeUnixEpoch + (int64_t)now.tv_sec * 10000000LL + now.tv_nsec / 100;
}

int64_t MonotonicNowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

bool Fail(int error_number) {
  PlatformSetLastErrorFromErrno(error_number);
  return false;
}

}  // namespace

// ---- Waitable_t ---------------------------------------------------------------

Waitable_t::Waitable_t(Kind_t kind, int fd, bool owns_fd) : m_kind(kind), m_fd(fd), m_owns_fd(owns_fd) {}

Waitable_t::~Waitable_t() {
  if (m_owns_fd && m_fd >= 0) close(m_fd);
}

// ---- WaitableEvent_t ------------------------------------------------------------
// The descriptor counts in semaphore mode: every Set that signals the event
// adds one, every taking of the signal (Reset, or the wait of an auto-reset
// event) reads one. The state word decides who writes and who reads, so the
// count stays 0 or 1 at rest and a reader that won the state waits at most
// for the write of the Set that is just changing it.

WaitableEvent_t::WaitableEvent_t(bool manual_reset, bool initially_set)
    : Waitable_t(eWK_event, eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_SEMAPHORE), true),
      m_manual_reset(manual_reset),
      m_state(initially_set ? 1 : 0) {
  if (m_fd < 0) PlatformSetLastErrorFromErrno(errno);
}

bool WaitableEvent_t::Set() {
  if (m_fd < 0) return Fail(EBADF);
  if (m_state.exchange(1) != 0) return true;  // already signalled
  uint64_t one = 1;
  for (;;) {
    if (write(m_fd, &one, sizeof one) == (ssize_t)sizeof one) return true;
    if (errno != EINTR) break;
  }
  int error_number = errno;
  m_state.store(0);
  return Fail(error_number);
}

bool WaitableEvent_t::Reset() {
  if (m_fd < 0) return Fail(EBADF);
  if (m_state.exchange(0) == 0) return true;  // not signalled
  return ReadOne();
}

bool WaitableEvent_t::Acquire() {
  if (m_manual_reset) return m_state.load() != 0;
  if (m_state.exchange(0) == 0) return false;  // taken by another waiter or reset
  return ReadOne();
}

bool WaitableEvent_t::ReadOne() {
  uint64_t value = 0;
  for (;;) {
    if (read(m_fd, &value, sizeof value) == (ssize_t)sizeof value) return true;
    if (errno != EINTR) return Fail(errno);
  }
}

// ---- WaitableTimer_t ------------------------------------------------------------

WaitableTimer_t::WaitableTimer_t()
    : Waitable_t(eWK_timer, timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), true) {
  if (m_fd < 0) PlatformSetLastErrorFromErrno(errno);
}

bool WaitableTimer_t::SetDueTime(int64_t due_100ns) {
  if (m_fd < 0) return Fail(EBADF);
  // The delay in 100 ns units, as an unsigned magnitude (INT64_MIN has no
  // positive counterpart).
  uint64_t delay;
  if (due_100ns < 0) {
    delay = (uint64_t)0 - (uint64_t)due_100ns;
  } else {
    int64_t now = NowFileTime();
    delay = due_100ns > now ? (uint64_t)(due_100ns - now) : 0;
  }
  struct itimerspec setting = {};
  setting.it_value.tv_sec = (time_t)(delay / 10000000ULL);
  setting.it_value.tv_nsec = (long)(delay % 10000000ULL) * 100;
  // An all-zero value would disarm the timer; "due now" is one nanosecond.
  if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) setting.it_value.tv_nsec = 1;
  // Setting a timerfd clears the expirations it holds: the timer is no longer
  // signalled until it is due again.
  if (timerfd_settime(m_fd, 0, &setting, nullptr) != 0) return Fail(errno);
  return true;
}

bool WaitableTimer_t::Cancel() {
  if (m_fd < 0) return Fail(EBADF);
  struct pollfd poller = {m_fd, POLLIN, 0};
  int ready = poll(&poller, 1, 0);
  if (ready < 0) return Fail(errno);
  if (ready > 0) return true;  // already due: nothing to stop, the signal stays
  struct itimerspec disarm = {};
  if (timerfd_settime(m_fd, 0, &disarm, nullptr) != 0) return Fail(errno);
  return true;
}

// ---- WaitableDescriptor_t --------------------------------------------------------

WaitableDescriptor_t::WaitableDescriptor_t(int fd, bool owns_fd) : Waitable_t(eWK_descriptor, fd, owns_fd) {}

// ---- Free functions ----------------------------------------------------------------

bool PlatformSetEvent(Waitable_t* handle) {
  if (handle == nullptr || handle->Kind() != Waitable_t::eWK_event) {
    PlatformSetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return static_cast<WaitableEvent_t*>(handle)->Set();
}

bool PlatformResetEvent(Waitable_t* handle) {
  if (handle == nullptr || handle->Kind() != Waitable_t::eWK_event) {
    PlatformSetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return static_cast<WaitableEvent_t*>(handle)->Reset();
}

uint32_t PlatformWaitForMultipleObjects(uint32_t count, Waitable_t* const* handles, uint32_t timeout_ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    PlatformSetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  struct pollfd pollers[MAXIMUM_WAIT_OBJECTS];
  for (uint32_t i = 0; i < count; i++) {
    if (handles[i] == nullptr || handles[i]->Fd() < 0) {
      PlatformSetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    pollers[i].fd = handles[i]->Fd();
    pollers[i].events = POLLIN;
    pollers[i].revents = 0;
  }

  const int64_t deadline = timeout_ms == INFINITE ? 0 : MonotonicNowMs() + timeout_ms;
  int poll_timeout = timeout_ms == INFINITE ? -1 : (int)(timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : timeout_ms);
  for (;;) {
    int ready = poll(pollers, count, poll_timeout);
    if (ready < 0 && errno != EINTR) {
      PlatformSetLastErrorFromErrno(errno);
      return WAIT_FAILED;
    }
    if (ready > 0) {
      for (uint32_t i = 0; i < count; i++) {
        if (pollers[i].revents & POLLNVAL) {
          PlatformSetLastError(ERROR_INVALID_HANDLE);
          return WAIT_FAILED;
        }
      }
      for (uint32_t i = 0; i < count; i++) {
        if ((pollers[i].revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) && handles[i]->Acquire())
          return WAIT_OBJECT_0 + i;
      }
    }
    // Nothing (left) to report: another waiter took the signal, a signal
    // arrived, or the time is up.
    if (timeout_ms != INFINITE) {
      int64_t left = deadline - MonotonicNowMs();
      if (timeout_ms == 0 || left <= 0) return WAIT_TIMEOUT;
      poll_timeout = (int)(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
    }
    for (uint32_t i = 0; i < count; i++) pollers[i].revents = 0;
  }
}
