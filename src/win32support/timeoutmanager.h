#pragma once
// One-shot timeouts on the event server's thread. Every Timeout_t is armed on
// a TimeoutManager_t, which keeps the armed ones sorted by their absolute
// expiry (microseconds of the system clock; equal times in arming order) and
// drives one timer trigger for the earliest. Expiry always runs on the thread
// that serves the manager, in order of expiry; a manager and its timeouts are
// used on that thread only, without a lock.
#include "win32support/eventtimertrigger.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

class TimeoutManager_t;

class Timeout_t : public LinkedListNode_t<Timeout_t> {
 public:
  Timeout_t();
  // An armed timeout takes itself out of its manager.
  virtual ~Timeout_t();
  Timeout_t(const Timeout_t&) = delete;
  Timeout_t& operator=(const Timeout_t&) = delete;

  // Called once the expiry has passed, after the timeout was taken out of its
  // manager, so it may arm itself again.
  virtual void TimeoutExpired(uint64 now_us) = 0;

  // Arms an idle timeout for an absolute expiry (a time already past is due
  // at once: it fires on the server thread's next pass).
  void Schedule(TimeoutManager_t* manager, uint64 expiration_us);
  // Disarms an armed timeout.
  void Cancel();
  // Moves an armed timeout to another expiry: as Cancel and Schedule, but
  // the manager's timer is armed once, for the new head, instead of being
  // cancelled and armed again.
  void Reschedule(uint64 expiration_us);
  bool TimeoutActive() const { return m_manager != nullptr; }
  uint64 ExpirationTime() const;
  // For the manager when it drops the timeout.
  void ClearManager();

 protected:
  TimeoutManager_t* m_manager;
  uint64 m_expiration_us;

  friend class TimeoutManager_t;
};

class TimeoutManager_t : public EventTimerTrigger_t {
 public:
  TimeoutManager_t();
  // Timeouts still armed become idle (the manager does not own them).
  ~TimeoutManager_t();

  void AddTimeout(Timeout_t* timeout);
  void RemoveTimeout(Timeout_t* timeout);
  void MoveTimeout(Timeout_t* timeout, uint64 expiration_us);
  void TimerExpired() override;

  int32 CountTimeouts() const { return m_timeouts.CountItems(); }

 protected:
  // The timer for the head, or no timer when the list is empty.
  void ScheduleHead(uint64 now_us);

  LinkedList_t<Timeout_t> m_timeouts;
};
