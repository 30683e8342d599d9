// The timer trigger.
#include "win32support/eventtimertrigger.h"

#include <string>

#include "platform/oserror.h"
#include "win32support/assertsupport.h"
#include "win32support/systemtime.h"
#include "win32support/usererrorsupport.h"

namespace {

// Relative due times are negative, in 100 ns units.
const int64 cLongestDelay = INT64_MIN;
// Absolute: far in the future.
const int64 cFarFuture = 0x7000000000000000LL;
const int64 cShortestDelay = -100;  // 10 us

// A failure that only means the timer is gone or was never armed is of no
// interest; any other is reported with its text.
void ReportTimerFailure(const char* prefix) {
  const uint32 error = PlatformGetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_INVALID_HANDLE) return;
  ASSERT_FAILED(StatusText(ConvertLastErrorToStatus(), prefix).c_str());
}

}  // namespace

EventTimerTrigger_t::EventTimerTrigger_t(const char* name)
    : EventTrigger_t(name, new WaitableTimer_t(), true), m_scheduled(false), m_target_us(0) {
  ASSERT_TEXT(TriggerEvent() != nullptr && TriggerEvent()->IsValid(), "TriggerEvent() != NULL");
}

void EventTimerTrigger_t::Schedule(uint64 target_us, uint64 now_us) {
  if (m_scheduled && m_target_us == target_us) return;
  // Setting the due time replaces the one armed and clears a signal the
  // timer may hold already, so an armed timer needs no cancel first (which
  // would cost a look at the timer and a call of its own on every move).
  m_target_us = target_us;
  m_scheduled = true;
  int64 wait_time = (int64)(now_us - target_us) * 10;
  ASSERT_TEXT(wait_time <= 0, "wait_time <= 0");
  if (wait_time >= 0) {
    // Due now: 10 us from now, and counted as due when it fires.
    wait_time = cShortestDelay;
    m_target_us = now_us - 1;
  }
  if (!Timer()->SetDueTime(wait_time))
    ASSERT_FAILED("SetWaitableTimer( TriggerEvent(), &win32_time, 0, NULL, NULL, TRUE )");
}

void EventTimerTrigger_t::Cancel() {
  if (!m_scheduled) return;
  m_scheduled = false;
  if (!Timer()->Cancel()) ReportTimerFailure("CancelWaitableTimer failed: ");
  // Cancelling leaves a timer that is already due signalled; arming it for the
  // longest delay clears that.
  if (!Timer()->SetDueTime(cLongestDelay)) ReportTimerFailure("SetWaitableTimer failed: ");
}

void EventTimerTrigger_t::Triggered() {
  if (!m_scheduled) {
    // Signalled but not wanted: take the signal away.
    Timer()->Cancel();
    Timer()->SetDueTime(cFarFuture);
    return;
  }
  uint64 now_us = GetSystemTimeUs();
  if (now_us >= m_target_us - 1) {
    TimerExpired();
  } else {
    // Fired before the clock got there: the target is unchanged, so the timer
    // stays signalled and the server serves it again on its next cycle.
    Schedule(m_target_us, now_us);
  }
}
