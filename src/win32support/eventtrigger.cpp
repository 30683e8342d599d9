// Event triggers.
#include "win32support/eventtrigger.h"

#include "win32support/assertsupport.h"

EventTrigger_t::EventTrigger_t(const char* name, bool auto_reset)
    : m_name(DuplicateString(name != nullptr ? name : "")),
      m_trigger_event(nullptr),
      m_owns_trigger_event(true),
      m_soft_triggered(false) {
  WaitableEvent_t* event = new WaitableEvent_t(!auto_reset, false);
  // An event that could not be made is kept all the same: waiting on it fails
  // and the server reports that, instead of following a null handle.
  ASSERT_TEXT(event->IsValid(), "m_trigger_event");
  m_trigger_event = event;
}

EventTrigger_t::EventTrigger_t(const char* name, Waitable_t* handle, bool owns_handle)
    : m_name(DuplicateString(name != nullptr ? name : "")),
      m_trigger_event(handle),
      m_owns_trigger_event(owns_handle),
      m_soft_triggered(false) {
  ASSERT(handle);
}

EventTrigger_t::~EventTrigger_t() {
  delete[] m_name;
  if (m_owns_trigger_event) delete m_trigger_event;
}

void EventTrigger_t::Abandoned() {
  ASSERT_FAILED("Subclass needs to implement abandoned event trigger if it can occur");
}

FunctionEventTrigger_t::FunctionEventTrigger_t(const char* name, Function_t function, void* user_data,
                                               bool auto_reset)
    : EventTrigger_t(name, auto_reset), m_function(function), m_user_data(user_data) {}

void FunctionEventTrigger_t::Triggered() {
  if (m_function != nullptr) m_function(m_user_data);
}
