#pragma once
// Waitable handles and the one wait over them, standing in for events,
// waitable timers, sockets signalled by readiness and WaitForMultipleObjects.
//
// Every handle is a descriptor whose readability means "signalled":
// - WaitableEvent_t: an eventfd. Manual-reset events stay signalled until
//   Reset; an auto-reset event is consumed by the wait that reports it (one
//   waiter wins, any number of Sets before that wait count as one).
// - WaitableTimer_t: a timerfd, manual-reset: once due it stays signalled until
//   it is armed again. Cancel stops a timer that is not yet due and, like the
//   system it stands for, leaves the signalled state as it is.
// - WaitableDescriptor_t: any descriptor (socket, device); signalled while it
//   is readable, hung up or in error.
//
// A thread that cannot sit in PlatformWaitForMultipleObjects (a GUI event
// loop) watches Fd() for readability instead; what it then does with an
// auto-reset event is its own business.
#include <atomic>
#include <cstdint>

// Results of the wait, as the system's code knows them.
enum : uint32_t {
  WAIT_OBJECT_0 = 0,
  WAIT_ABANDONED_0 = 0x80,  // never reported: none of our handles can be abandoned
  WAIT_TIMEOUT = 258,
  WAIT_FAILED = 0xFFFFFFFF,
};
enum : uint32_t { INFINITE = 0xFFFFFFFF };
enum : uint32_t { MAXIMUM_WAIT_OBJECTS = 64 };

class Waitable_t {
 public:
  enum Kind_t { eWK_event, eWK_timer, eWK_descriptor };

  virtual ~Waitable_t();
  Waitable_t(const Waitable_t&) = delete;
  Waitable_t& operator=(const Waitable_t&) = delete;

  Kind_t Kind() const { return m_kind; }
  // False when the descriptor could not be created (the last error tells why).
  bool IsValid() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }

 protected:
  Waitable_t(Kind_t kind, int fd, bool owns_fd);
  // Called by the wait that saw the descriptor readable, before it reports the
  // handle: false when the signal is gone (another waiter took it).
  virtual bool Acquire() { return true; }

  Kind_t m_kind;
  int m_fd;
  bool m_owns_fd;

  friend uint32_t PlatformWaitForMultipleObjects(uint32_t, Waitable_t* const*, uint32_t);
};

class WaitableEvent_t : public Waitable_t {
 public:
  WaitableEvent_t(bool manual_reset, bool initially_set);

  bool Set();
  bool Reset();
  bool IsManualReset() const { return m_manual_reset; }

 protected:
  bool Acquire() override;

 private:
  // Takes one count off the descriptor (it never holds more than the Sets
  // that changed the state, at most two for a moment).
  bool ReadOne();

  bool m_manual_reset;
  // 1 while signalled. Set writes to the descriptor only when it changes the
  // state, so a flood of Sets on a signalled event costs no system call.
  std::atomic<int> m_state;
};

class WaitableTimer_t : public Waitable_t {
 public:
  WaitableTimer_t();  // not signalled, not armed

  // Arms the timer once and makes it not signalled. due_100ns < 0: relative,
  // that many 100 ns units from now (INT64_MIN is simply the longest delay);
  // >= 0: absolute, in 100 ns units of the wall clock since 1601-01-01 (a time
  // in the past is due at once).
  bool SetDueTime(int64_t due_100ns);
  // Stops a timer that is not due yet; a due timer stays signalled.
  bool Cancel();
};

// Any readable descriptor; closed on destruction when owned.
class WaitableDescriptor_t : public Waitable_t {
 public:
  WaitableDescriptor_t(int fd, bool owns_fd);
};

// Sets or resets the event behind a handle; false (ERROR_INVALID_HANDLE) when
// the handle is not an event.
bool PlatformSetEvent(Waitable_t* handle);
bool PlatformResetEvent(Waitable_t* handle);

// Waits until one of the handles is signalled and returns WAIT_OBJECT_0 + the
// lowest signalled index (an auto-reset event reported is consumed; the others
// are not touched), WAIT_TIMEOUT after timeout_ms (0 = just look, INFINITE =
// no limit), or WAIT_FAILED with the last error set: ERROR_INVALID_PARAMETER
// for 0 or more than MAXIMUM_WAIT_OBJECTS handles, ERROR_INVALID_HANDLE for a
// null, unusable or closed handle.
uint32_t PlatformWaitForMultipleObjects(uint32_t count, Waitable_t* const* handles, uint32_t timeout_ms);
inline uint32_t PlatformWaitForSingleObject(Waitable_t* handle, uint32_t timeout_ms) {
  return PlatformWaitForMultipleObjects(1, &handle, timeout_ms);
}
