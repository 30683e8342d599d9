#pragma once
// A trigger on a waitable timer: Schedule arms it for a target time of the
// microsecond clock, and the event server calls TimerExpired on its own
// thread once that time is reached. The timer is manual-reset: once due it
// stays signalled until it is armed again or cancelled, so a timer that fires
// before the clock has reached the target is simply served again.
#include "platform/waitable.h"
#include "win32support/eventtrigger.h"
#include "win32support/supportdefs.h"

class EventTimerTrigger_t : public EventTrigger_t {
 public:
  explicit EventTimerTrigger_t(const char* name);

  void Triggered() override;
  virtual void TimerExpired() = 0;

  // Arms the timer for target_us, given the clock's now_us (callers lower now
  // to the target when the target has passed: it is then due 10 us later, on
  // the server thread, never inside this call). Arming the target already
  // armed changes nothing.
  void Schedule(uint64 target_us, uint64 now_us);
  // Disarms the timer and clears a signal it may already have.
  void Cancel();

  bool IsScheduled() const { return m_scheduled; }
  uint64 TargetTime() const { return m_target_us; }

 protected:
  WaitableTimer_t* Timer() const { return static_cast<WaitableTimer_t*>(TriggerEvent()); }

  bool m_scheduled;
  uint64 m_target_us;
};
