#pragma once
// The event server: one thread that waits on up to 64 triggers at once and
// calls the Triggered of whichever is signalled, serving them in fair cycles
// so that a busy source cannot starve the others. A thread that stays busy
// for more than two seconds lowers its own priority until it is idle again;
// an optional stall watcher offers to end or debug the program when one
// callback has been running at full processor load for too long.
//
// Triggers are added and removed only on the server thread or before Start.
// Every Triggered runs on the server thread, one at a time; other threads only
// signal handles, call Stop, or (the watcher) read the dispatch start time.
#include <atomic>

#include "platform/threads.h"
#include "platform/waitable.h"
#include "win32support/eventtrigger.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

// What the stall watcher reads of time and of the server thread, and how it
// waits. The default is the real clocks; a test hands in its own so that the
// watcher's looks and the thread's load follow the test, not the machine.
class StallWatcherClock_t {
 public:
  virtual ~StallWatcherClock_t() = default;
  virtual uint32 NowMs();
  virtual uint64 NowUs();
  // The thread's processor time so far, in 100 ns units; false when unknown.
  virtual bool ProcessorTime100ns(const PlatformThread_t& thread, uint64& out);
  // Waits for the exit event for up to ms: WAIT_OBJECT_0 or WAIT_TIMEOUT.
  virtual uint32 WaitForExit(WaitableEvent_t* exit_event, uint32 ms);
  virtual void SleepMs(uint32 ms);
};

class EventServer_t : public EventTrigger_t {
 public:
  // The most triggers one server serves, its own quit trigger included.
  enum : int32 { cMaxEventTriggers = MAXIMUM_WAIT_OBJECTS };

  EventServer_t();
  // The quit trigger: nothing to do, the loop looks at the quit request itself.
  void Triggered() override;

  // Starts the server thread at the given priority (THREAD_PRIORITY_...) with
  // the given stack size (0 = the default). The priority is best effort: a
  // change the process may not make is logged once and the thread runs on.
  virtual status_t Start(int32 priority, uint32 stack_size);
  virtual ~EventServer_t();
  // Ends the server thread (asking ReadyToQuit until it agrees), waiting for
  // it in steps of timeout_ms (INFINITE: one wait), then ends the watcher.
  virtual void Stop(uint32 timeout_ms);
  // The event loop, on the server thread; 0 when it ends.
  virtual int32 ServeEvents();
  // Called on the stopping thread between the waits for the server thread.
  virtual void ServiceWhileStopping() {}
  // Asked on the server thread once a stop was requested; the loop ends when
  // it answers true.
  virtual bool ReadyToQuit() { return true; }

  // A 65th trigger is reported and not added: callers that add triggers for
  // outside parties (connections) look at the count first.
  void AddEventTrigger(EventTrigger_t* trigger);
  int32 CountEventTriggers() const { return m_event_handlers.CountItems(); }
  // Whether that many more triggers would still be served.
  bool RoomForEventTriggers(int32 count) const { return count <= cMaxEventTriggers - CountEventTriggers(); }
  void RemoveEventTrigger(EventTrigger_t* trigger);

  // After Start, once: watch for callbacks that run longer than the
  // acceptable response time (ms) at full processor load.
  // The clock is the real one unless a test hands in its own; it must
  // outlive the server.
  void EnableStallWatcher(uint32 acceptable_response_time_ms, StallWatcherClock_t* clock = nullptr);

  // On the server thread, from a Triggered: the next time the loop would
  // sleep, it keeps looking at its handles for up to this long first. For a
  // trigger that expects another signal very soon (a script that has its
  // answer asks again at once), this spares the wake-up from a sleep, which
  // on a busy or virtual machine costs more than the answer itself. Asks
  // for one sleep only; the longest ask of a pass holds.
  void LookBeforeNextSleep(uint32 us);

 protected:
  List_t<EventTrigger_t> m_event_handlers;
  PlatformThread_t m_thread_handle;
  uint32 m_thread_id;
  bool m_handlers_changed;
  std::atomic<bool> m_quit_requested;
  // Stall limit in ms; 0 = no stall watcher.
  std::atomic<uint32> m_acceptable_response_time_ms;
  // Low 32 bits of the milliseconds clock when the current dispatch began; 0
  // while the thread waits.
  std::atomic<uint32> m_callback_start_ms;
  PlatformThread_t m_stall_watcher_thread_handle;
  WaitableEvent_t* m_stall_watcher_exit_event;
  // Set before the limit above, so that a thread that sees a limit sees it.
  std::atomic<StallWatcherClock_t*> m_stall_clock;

 private:
  bool QuitNow();
  // The dispatch start stamp in the watcher's clock: never 0.
  uint32 StallClockNonZeroMs();
  // The zero-time waits asked for by LookBeforeNextSleep: a ready handle's
  // result, or WAIT_TIMEOUT when the time passed with nothing ready.
  uint32 LookBeforeSleeping(uint32 count, Waitable_t* const* handles);
  void StallWatcher();
  static void ServerThreadEntry(void* context);
  static void StallWatcherThreadEntry(void* context);

  int32 m_start_priority;
  // Server thread only: what LookBeforeNextSleep asked for (0: nothing).
  uint32 m_look_before_sleep_us;
};
