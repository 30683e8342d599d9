#pragma once
// An event source of an event server: a named waitable handle and the
// operation the server calls on its own thread when the handle is signalled
// (or when the trigger asked to be served once more without a signal).
#include "platform/waitable.h"
#include "win32support/supportdefs.h"

class EventTrigger_t {
 public:
  // Creates an unnamed event, not signalled, owned by the trigger.
  EventTrigger_t(const char* name, bool auto_reset);
  // Serves an existing handle (an event, a timer, a socket or device
  // descriptor); closes it when destroyed only when owns_handle.
  EventTrigger_t(const char* name, Waitable_t* handle, bool owns_handle);
  ~EventTrigger_t();
  EventTrigger_t(const EventTrigger_t&) = delete;
  EventTrigger_t& operator=(const EventTrigger_t&) = delete;

  // Runs on the server thread. An auto-reset event has been reset by the wait
  // that reported it; a manual-reset handle must be reset here.
  virtual void Triggered() = 0;
  // Only mutexes can be abandoned, and none of our handles is one.
  virtual void Abandoned();

  // The handle; posters signal an event with PlatformSetEvent.
  Waitable_t* TriggerEvent() const { return m_trigger_event; }
  // Asks the server thread to serve the trigger once more on its next pass;
  // used on the server thread only.
  void SetSoftTrigger() { m_soft_triggered = true; }
  bool IsSoftTriggered() const { return m_soft_triggered; }
  void ClearSoftTrigger() { m_soft_triggered = false; }
  const char* Name() const { return m_name; }

 protected:
  char* m_name;
  Waitable_t* m_trigger_event;
  bool m_owns_trigger_event;
  bool m_soft_triggered;
};

// A trigger that calls a plain function with its user data.
class FunctionEventTrigger_t : public EventTrigger_t {
 public:
  typedef void (*Function_t)(void* user_data);

  // A manual-reset event unless auto_reset.
  FunctionEventTrigger_t(const char* name, Function_t function, void* user_data, bool auto_reset);

  void Triggered() override;

 protected:
  Function_t m_function;
  void* m_user_data;
};
