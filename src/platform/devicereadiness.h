#pragma once
// The waitable behind a device I/O engine's trigger: signalled while its
// event is set, while the watched descriptor is ready for the watched
// direction, or once its deadline has passed. One epoll set holding an
// eventfd, the descriptor and a timerfd; level-triggered, so nothing is ever
// lost between waits.
#include <cstdint>

#include "platform/waitable.h"

class DeviceIOReadiness_t : public Waitable_t {
 public:
  DeviceIOReadiness_t();
  ~DeviceIOReadiness_t() override;
  // False when one of the descriptors could not be made (the last error
  // tells why); the waitable is then of no use.
  bool Created() const { return m_fd >= 0 && m_event_fd >= 0 && m_timer_fd >= 0; }

  // The event part (manual reset).
  bool Set();
  bool Reset();
  bool IsSet() const;

  // Watch fd for input (for_write false) or output room (true); replaces any
  // descriptor watched before. -1 stops watching.
  bool Watch(int fd, bool for_write);
  void StopWatching();
  int WatchedFd() const { return m_watched_fd; }

  // A deadline in microseconds from now (0 = no deadline).
  bool ArmDeadline(uint64_t delay_us);
  void CancelDeadline();
  bool DeadlineArmed() const { return m_deadline_armed; }
  bool DeadlinePassed() const;

  // Whether the watched descriptor is ready now (a zero-time poll).
  bool DescriptorReady() const;

 private:
  int m_event_fd;
  int m_timer_fd;
  int m_watched_fd;
  bool m_watch_write;
  bool m_deadline_armed;
  bool m_set;
};
