/*
 * Joins three sources of readiness into one epoll descriptor that a waiter can wait on. The
 * constructor puts an eventfd and a timerfd into the set for good, while Watch and StopWatching
 * exchange the one outside descriptor. Set and ArmDeadline make their descriptors readable, now or
 * later, and they stay so until Reset, CancelDeadline or a new ArmDeadline drains them. The query
 * methods tell which source is ready without consuming anything. The state flags are plain members
 * without a lock.
 */
#include "platform/devicereadiness.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/oserror.h"

DeviceIOReadiness_t::DeviceIOReadiness_t()
    : Waitable_t(eWK_descriptor, epoll_create1(EPOLL_CLOEXEC), true),
      m_event_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_timer_fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      m_watched_fd(-1),
      m_watch_write(false),
      m_deadline_armed(false),
      m_set(false) {
  if (!Created()) {
    PlatformSetLastErrorFromErrno(errno);
    return;
  }
  epoll_event ev = {};
  // Without EPOLLET the entries are level-triggered: a source that is still readable wakes the
  // next wait again.
  ev.events = EPOLLIN;
  ev.data.fd = m_event_fd;
  epoll_ctl(m_fd, EPOLL_CTL_ADD, m_event_fd, &ev);
  ev.data.fd = m_timer_fd;
  epoll_ctl(m_fd, EPOLL_CTL_ADD, m_timer_fd, &ev);
}

DeviceIOReadiness_t::~DeviceIOReadiness_t() {
  if (m_event_fd >= 0) close(m_event_fd);
  if (m_timer_fd >= 0) close(m_timer_fd);
}

bool DeviceIOReadiness_t::Set() {
  // The eventfd stays readable until it is read, so a second Set needs no further write.
  if (m_set) return true;
  const uint64_t one = 1;
  if (write(m_event_fd, &one, sizeof(one)) != (ssize_t)sizeof(one)) {
    PlatformSetLastErrorFromErrno(errno);
    return false;
  }
  m_set = true;
  return true;
}

bool DeviceIOReadiness_t::Reset() {
  // Only the engine's thread sets the event, so a clear one needs no call.
  if (!m_set) return true;
  uint64_t value;
  // The descriptor is non-blocking, so the loop ends with a failed read once the counter is empty.
  while (read(m_event_fd, &value, sizeof(value)) == (ssize_t)sizeof(value)) {}
  m_set = false;
  return true;
}

bool DeviceIOReadiness_t::IsSet() const { return m_set; }

bool DeviceIOReadiness_t::Watch(int fd, bool for_write) {
  if (fd < 0) {
    StopWatching();
    return true;
  }
  if (fd == m_watched_fd && for_write == m_watch_write) return true;
  // Only a different descriptor is removed first; a mere change of direction goes through the MOD
  // below.
  if (m_watched_fd >= 0 && m_watched_fd != fd) StopWatching();
  epoll_event ev = {};
  ev.events = for_write ? EPOLLOUT : EPOLLIN;
  ev.data.fd = fd;
  // A descriptor closed and reopened under the same number left the set by
  // itself; either operation may be the one that applies.
  if (epoll_ctl(m_fd, EPOLL_CTL_MOD, fd, &ev) != 0) {
    if (epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      PlatformSetLastErrorFromErrno(errno);
      // Nothing counts as watched after a failure, so the next Watch does not take the shortcut
      // above.
      m_watched_fd = -1;
      return false;
    }
  }
  m_watched_fd = fd;
  m_watch_write = for_write;
  return true;
}

void DeviceIOReadiness_t::StopWatching() {
  if (m_watched_fd < 0) return;
  // The result is ignored, because a descriptor that was already closed may have left the set.
  epoll_ctl(m_fd, EPOLL_CTL_DEL, m_watched_fd, nullptr);
  m_watched_fd = -1;
}

bool DeviceIOReadiness_t::ArmDeadline(uint64_t delay_us) {
  if (delay_us == 0) {
    CancelDeadline();
    return true;
  }
  itimerspec deadline = {};
  // Splits the delay into seconds and nanoseconds: 2500000 us gives 2 s and 500000000 ns.
  // it_interval stays zero, so the timer fires once.
  deadline.it_value.tv_sec = (time_t)(delay_us / 1000000);
  deadline.it_value.tv_nsec = (long)((delay_us % 1000000) * 1000);
  uint64_t value;
  while (read(m_timer_fd, &value, sizeof(value)) == (ssize_t)sizeof(value)) {}
  if (timerfd_settime(m_timer_fd, 0, &deadline, nullptr) != 0) {
    PlatformSetLastErrorFromErrno(errno);
    return false;
  }
  m_deadline_armed = true;
  return true;
}

void DeviceIOReadiness_t::CancelDeadline() {
  itimerspec deadline = {};
  // A zero it_value disarms the timer. Draining comes afterwards, so an expiry just before the
  // disarming leaves nothing readable.
  timerfd_settime(m_timer_fd, 0, &deadline, nullptr);
  uint64_t value;
  while (read(m_timer_fd, &value, sizeof(value)) == (ssize_t)sizeof(value)) {}
  m_deadline_armed = false;
}

bool DeviceIOReadiness_t::DeadlinePassed() const {
  // A disarmed timer also reports zero time left, so the flag is what tells "passed" from "none
  // set".
  if (!m_deadline_armed) return false;
  itimerspec deadline = {};
  if (timerfd_gettime(m_timer_fd, &deadline) != 0) return false;
  return deadline.it_value.tv_sec == 0 && deadline.it_value.tv_nsec == 0;
}

bool DeviceIOReadiness_t::DescriptorReady() const {
  if (m_watched_fd < 0) return false;
  pollfd p = {m_watched_fd, (short)(m_watch_write ? POLLOUT : POLLIN), 0};
  // Errors and hang-ups count as ready too: poll reports them unasked, and the next read or write
  // then shows the cause.
  return poll(&p, 1, 0) > 0 && p.revents != 0;
}
