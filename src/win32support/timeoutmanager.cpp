// Timeouts and their manager.
#include "win32support/timeoutmanager.h"

#include "win32support/assertsupport.h"
#include "win32support/systemtime.h"

// ---- Timeout_t ------------------------------------------------------------------

Timeout_t::Timeout_t() : m_manager(nullptr), m_expiration_us(0) {}

// Removing itself here keeps the manager's list from holding a pointer to a destroyed timeout.
Timeout_t::~Timeout_t() {
  if (m_manager != nullptr) m_manager->RemoveTimeout(this);
}

void Timeout_t::Schedule(TimeoutManager_t* manager, uint64 expiration_us) {
  ASSERT_TEXT(manager && !m_manager, "manager && !m_manager");
  // Linking an armed timeout a second time would break the list.
  if (manager == nullptr || m_manager != nullptr) return;
  // Both fields are set before AddTimeout, which reads the expiry to find the place in the list.
  m_manager = manager;
  m_expiration_us = expiration_us;
  manager->AddTimeout(this);
}

// RemoveTimeout also clears m_manager through ClearManager, so the timeout is idle on return and
// can be scheduled again.
void Timeout_t::Cancel() {
  ASSERT_TEXT(m_manager, "m_manager");
  if (m_manager == nullptr) return;
  m_manager->RemoveTimeout(this);
}

void Timeout_t::Reschedule(uint64 expiration_us) {
  ASSERT_TEXT(m_manager, "m_manager");
  if (m_manager == nullptr) return;
  m_manager->MoveTimeout(this, expiration_us);
}

uint64 Timeout_t::ExpirationTime() const {
  ASSERT_TEXT(m_manager, "m_manager");
  return m_expiration_us;
}

// Resets only the back pointer. The manager takes the timeout out of its list first, as a cleared
// timeout can no longer remove itself.
void Timeout_t::ClearManager() {
  ASSERT_TEXT(m_manager, "m_manager");
  m_manager = nullptr;
}

// ---- TimeoutManager_t -----------------------------------------------------------

TimeoutManager_t::TimeoutManager_t() : EventTimerTrigger_t("Timeout manager") {}

TimeoutManager_t::~TimeoutManager_t() {
  // Their later destruction would otherwise reach back into this object.
  while (m_timeouts.CountItems() != 0) {
    // The timeouts are dropped without a call to TimeoutExpired.
    Timeout_t* timeout = m_timeouts.RemoveHead();
    if (timeout == nullptr) break;
    timeout->ClearManager();
  }
}

void TimeoutManager_t::AddTimeout(Timeout_t* timeout) {
  // After every timeout with an equal or earlier expiry.
  int32 index = 0;
  for (Timeout_t* at = m_timeouts.Head(); at != nullptr; at = at->Next()) {
    if (at->m_expiration_us > timeout->m_expiration_us) break;
    index++;
  }
  // With expiries 100, 200, 200 and 300 in the list, a new 200 gets index 3. The timer is touched
  // only for index 0, because otherwise the earliest expiry is unchanged.
  m_timeouts.InsertItem(timeout, index);
  if (index == 0) ScheduleHead(GetSystemTimeUs());
}

void TimeoutManager_t::RemoveTimeout(Timeout_t* timeout) {
  m_timeouts.RemoveItem(timeout);
  timeout->ClearManager();
  if (m_timeouts.CountItems() != 0)
    ScheduleHead(GetSystemTimeUs());
  else
    Cancel();
}

void TimeoutManager_t::MoveTimeout(Timeout_t* timeout, uint64 expiration_us) {
  // Taken out before the search, so that the timeout is not counted in its own new index.
  m_timeouts.RemoveItem(timeout);
  timeout->m_expiration_us = expiration_us;
  int32 index = 0;
  for (Timeout_t* at = m_timeouts.Head(); at != nullptr; at = at->Next()) {
    if (at->m_expiration_us > expiration_us) break;
    index++;
  }
  m_timeouts.InsertItem(timeout, index);
  ScheduleHead(GetSystemTimeUs());
}

// The list must not be empty, since the head is read unchecked; callers insert first or test the
// count.
void TimeoutManager_t::ScheduleHead(uint64 now_us) {
  const uint64 expiration_us = m_timeouts.Head()->m_expiration_us;
  // A head that is already due fires 10 us from now.
  if (now_us > expiration_us) now_us = expiration_us;
  // For an expiry of 500 and a clock of 800 this passes 500 twice, so the time given is never
  // later than the expiry.
  Schedule(expiration_us, now_us);
}

void TimeoutManager_t::TimerExpired() {
  uint64 now_us;
  for (;;) {
    now_us = GetSystemTimeUs();
    Timeout_t* head = m_timeouts.Head();
    if (head == nullptr || head->m_expiration_us > now_us) break;
    // Unlinking and clearing come before the callback, and head is not touched after it. The list
    // and the clock are read afresh on each pass, so changes made by a callback are seen.
    m_timeouts.RemoveHead();
    head->ClearManager();
    head->TimeoutExpired(now_us);
  }
  // The loop ended with a head later than now_us, so the clamp of ScheduleHead is not needed here.
  if (m_timeouts.CountItems() != 0)
    Schedule(m_timeouts.Head()->m_expiration_us, now_us);
  else
    Cancel();
}
