// The event server and its stall watcher.
#include "win32support/eventserver.h"

#include <signal.h>

#include <chrono>
#include <exception>
#include <string>

#include "platform/diagnostics.h"
#include "platform/oserror.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/systemtime.h"
#include "win32support/usererrorsupport.h"

namespace {

// "Nothing to restore": no priority level has this value.
const int32 cNoPriorityToRestore = INT32_MIN;

// A dispatch counts as stalled only while its thread keeps the processor this
// busy, so that a callback that merely blocks is left alone.
const uint32 cStallLoadMinPercent = 80;
const uint32 cStallLoadSampleMs = 100;

const char cStalledCaption[] = "Event Server Stalled";
const char cStalledText[] =
    "An event server object has stalled and may have rendered your system unresponsive.  Click abort to "
    "terminate the application, retry to debug it, or ignore to continue running";

const char cTooManyTriggersText[] =
    "The Windoes limit on the number of handles which a thread may service has been exceeded.  This was not "
    "anticipated, but can be addressed.  Please report the problem so that the application can be upgraded to "
    "suit your needs.";

std::atomic<bool> g_priority_refusal_logged{false};

// Priorities are best effort: a change this process may not make is noted
// once in the log and the thread runs on as it is. False only for a real
// failure (the last error tells).
bool SetCurrentThreadPriorityBestEffort(int32 priority) {
  switch (PlatformSetCurrentThreadPriority(priority)) {
    case ePPR_applied:
      return true;
    case ePPR_refused:
      if (!g_priority_refusal_logged.exchange(true))
        LogDebugMessage("Thread priorities cannot be changed by this process; threads keep their priority\n");
      return true;
    case ePPR_failed:
      break;
  }
  return false;
}

// The milliseconds clock as the server keeps it: 32 bits, never 0 (0 means
// "waiting").
uint32 NonZeroMs() {
  uint32 now = (uint32)GetSystemTimeMs();
  return now != 0 ? now : (uint32)-1;
}

StallWatcherClock_t g_real_stall_clock;

}  // namespace

uint32 StallWatcherClock_t::NowMs() { return (uint32)GetSystemTimeMs(); }

uint64 StallWatcherClock_t::NowUs() { return GetSystemTimeUs(); }

bool StallWatcherClock_t::ProcessorTime100ns(const PlatformThread_t& thread, uint64& out) {
  return thread.ProcessorTime100ns(out);
}

uint32 StallWatcherClock_t::WaitForExit(WaitableEvent_t* exit_event, uint32 ms) {
  return PlatformWaitForSingleObject(exit_event, ms);
}

void StallWatcherClock_t::SleepMs(uint32 ms) { PlatformSleepMs(ms); }

EventServer_t::EventServer_t()
    : EventTrigger_t("EventServer quit", true),
      m_event_handlers(8),
      m_thread_id(0),
      m_handlers_changed(true),
      m_quit_requested(false),
      m_acceptable_response_time_ms(0),
      m_callback_start_ms(0),
      m_stall_watcher_exit_event(nullptr),
      m_stall_clock(&g_real_stall_clock),
      m_start_priority(THREAD_PRIORITY_NORMAL),
      m_look_before_sleep_us(0) {
  m_event_handlers.AddItem(this);
}

EventServer_t::~EventServer_t() {
  ASSERT_TEXT(!m_thread_handle.IsValid(), "m_thread_handle == INVALID_HANDLE_VALUE");
  ASSERT_TEXT(!m_stall_watcher_thread_handle.IsValid(), "m_stall_watcher_thread_handle == INVALID_HANDLE_VALUE");
  // Threads left running would go on using this object once it is gone.
  if (m_thread_handle.IsValid() || m_stall_watcher_thread_handle.IsValid()) Stop(INFINITE);
  delete m_stall_watcher_exit_event;
}

void EventServer_t::Triggered() {}

void EventServer_t::AddEventTrigger(EventTrigger_t* trigger) {
  ASSERT(trigger);
  if (trigger == nullptr) return;
  if (m_event_handlers.CountItems() >= cMaxEventTriggers) {
    // One wait serves at most this many handles; the trigger is not served.
    ASSERT_FAILED(cTooManyTriggersText);
    return;
  }
  m_event_handlers.AddItem(trigger);
  m_handlers_changed = true;
}

void EventServer_t::RemoveEventTrigger(EventTrigger_t* trigger) {
  m_event_handlers.RemoveItem(trigger);
  m_handlers_changed = true;
}

status_t EventServer_t::Start(int32 priority, uint32 stack_size) {
  ASSERT_TEXT(!m_thread_handle.IsValid(), "m_thread_handle == INVALID_HANDLE_VALUE");
  if (m_thread_handle.IsValid()) return ConvertCertainErrorToStatus(ERROR_BUSY);
  m_start_priority = priority;
  if (!m_thread_handle.Start(ServerThreadEntry, this, stack_size)) return ConvertLastErrorToStatus();
  m_thread_id = m_thread_handle.ThreadId();
  return eSTAT_ok;
}

void EventServer_t::ServerThreadEntry(void* context) {
  EventServer_t* server = static_cast<EventServer_t*>(context);
  InstallCrashHandlersForThread();
  if (!SetCurrentThreadPriorityBestEffort(server->m_start_priority))
    ASSERT_FAILED(StatusText(ConvertLastErrorToStatus(), "SetThreadPriority failed: ").c_str());
  // No exception leaves the thread: one that escapes the loop is reported as
  // the crash it is, and the thread ends.
  try {
    server->ServeEvents();
  } catch (const std::exception& error) {
    ReportUnhandledException(0xE06D7363, error.what(), 0);
  } catch (...) {
    ReportUnhandledException(0xE06D7363, nullptr, 0);
  }
}

bool EventServer_t::QuitNow() { return m_quit_requested.load() && ReadyToQuit(); }

void EventServer_t::LookBeforeNextSleep(uint32 us) {
  if (us > m_look_before_sleep_us) m_look_before_sleep_us = us;
}

uint32 EventServer_t::LookBeforeSleeping(uint32 count, Waitable_t* const* handles) {
  const uint32 us = m_look_before_sleep_us;
  m_look_before_sleep_us = 0;
  if (us == 0) return WAIT_TIMEOUT;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  for (;;) {
    const uint32 result = PlatformWaitForMultipleObjects(count, handles, 0);
    if (result != WAIT_TIMEOUT || std::chrono::steady_clock::now() >= until) return result;
  }
}

int32 EventServer_t::ServeEvents() {
  Waitable_t* handles[cMaxEventTriggers];
  bool served[cMaxEventTriggers] = {};
  int32 num_triggers = 0;
  uint8 busy_count = 0;
  uint32 busy_start_ms = 0;
  int32 restore_priority = cNoPriorityToRestore;

  for (;;) {
    // 1. The handles, in list order, after every change of the list.
    if (m_handlers_changed) {
      num_triggers = m_event_handlers.CountItems();
      if (num_triggers > cMaxEventTriggers) num_triggers = cMaxEventTriggers;
      for (int32 i = 0; i < num_triggers; i++) {
        handles[i] = m_event_handlers.ItemAt(i)->TriggerEvent();
        served[i] = false;
      }
      m_handlers_changed = false;
    }

    // 2. The run of triggers not yet served in this cycle; a new cycle waits
    // on all of them.
    int32 wait_base = 0;
    while (wait_base < num_triggers && served[wait_base]) wait_base++;
    int32 num_handles;
    if (wait_base == num_triggers) {
      for (int32 i = 0; i < num_triggers; i++) served[i] = false;
      wait_base = 0;
      num_handles = num_triggers;
    } else {
      num_handles = 0;
      while (wait_base + num_handles < num_triggers && !served[wait_base + num_handles]) num_handles++;
    }
    const bool wait_all = num_handles == num_triggers;

    // 3. About to wait.
    m_callback_start_ms.store(0);

    // 4. Poll; sleep only when a whole cycle finds nothing.
    bool time_read = false;
    uint32 now_ms = 0;
    uint32 wait_result;
    if (wait_all) {
      wait_result = PlatformWaitForMultipleObjects((uint32)num_handles, handles, 0);
      if (wait_result == WAIT_TIMEOUT) {
        busy_count = 0;
        if (restore_priority != cNoPriorityToRestore) {
          if (SetCurrentThreadPriorityBestEffort(restore_priority)) {
            LogDebugMessage("Restored priority to event server\n");
            restore_priority = cNoPriorityToRestore;
          } else {
            ASSERT_FAILED(StatusText(ConvertLastErrorToStatus(), "SetThreadPriority failed: ").c_str());
          }
        }
        wait_result = LookBeforeSleeping((uint32)num_handles, handles);
        if (wait_result == WAIT_TIMEOUT)
          wait_result = PlatformWaitForMultipleObjects((uint32)num_handles, handles, INFINITE);
      } else {
        busy_count++;  // 8 bits: 255 wraps to 0
        if ((busy_count == 1 || busy_count > 10) && restore_priority == cNoPriorityToRestore) {
          now_ms = NonZeroMs();
          time_read = true;
          if (busy_count == 1) {
            busy_start_ms = now_ms;
          } else {
            int32 elapsed = (int32)(now_ms - busy_start_ms);
            if (elapsed > 0x70000000) busy_start_ms = now_ms - 100;
            if (elapsed > 2000) {
              restore_priority = PlatformGetCurrentThreadPriority();
              LogDebugMessage("Yielding priority from overloaded event server\n");
              if (!SetCurrentThreadPriorityBestEffort(THREAD_PRIORITY_LOWEST))
                ASSERT_FAILED(StatusText(ConvertLastErrorToStatus(), "SetThreadPriority failed: ").c_str());
            }
          }
        }
      }
    } else {
      wait_result = PlatformWaitForMultipleObjects((uint32)num_handles, handles + wait_base, 0);
    }

    // 5. The dispatch begins (for the watcher).
    if (m_acceptable_response_time_ms.load() != 0) {
      const bool real_clock = m_stall_clock.load() == &g_real_stall_clock;
      m_callback_start_ms.store(time_read && real_clock ? now_ms : StallClockNonZeroMs());
    }

    // 6. Serve.
    if (wait_result < WAIT_OBJECT_0 + (uint32)num_handles) {
      int32 index = wait_base + (int32)(wait_result - WAIT_OBJECT_0);
      m_event_handlers.ItemAt(index)->Triggered();
      served[index] = true;
    } else if (wait_result >= WAIT_ABANDONED_0 && wait_result < WAIT_ABANDONED_0 + (uint32)num_handles) {
      ASSERT_TEXT(wait_result > WAIT_ABANDONED_0 || wait_base != 0, "wait_result > WAIT_ABANDONED_0 || wait_base != 0");
      m_event_handlers.ItemAt(wait_base + (int32)(wait_result - WAIT_ABANDONED_0))->Abandoned();
    } else if (wait_result == WAIT_TIMEOUT) {
      // Nothing of this run was ready; the next pass looks at the rest.
      for (int32 i = 0; i < num_handles; i++) served[wait_base + i] = true;
    } else {
      const uint32 error = PlatformGetLastError();
      std::string text;
      GetStatusText("Wait failure in EventServer_t: ", ConvertCertainErrorToStatus(error), text);
      LogDebugMessage("%s\n", text.c_str());
      if (error == ERROR_INVALID_HANDLE) {
        for (int32 i = 0; i < m_event_handlers.CountItems(); i++)
          LogDebugMessage("EventHandler_t %d: %s\n", (int)i, m_event_handlers.ItemAt(i)->Name());
      }
      ASSERT_FAILED("Unrecognized wait result in EventServer");
    }

    // 7. Quit once asked to and ready.
    if (QuitNow()) break;

    // 8. Soft triggers, from the first again after each one served.
    bool quit = false;
    for (int32 i = 0; i < m_event_handlers.CountItems();) {
      EventTrigger_t* trigger = m_event_handlers.ItemAt(i);
      if (trigger->IsSoftTriggered()) {
        trigger->ClearSoftTrigger();
        trigger->Triggered();
        if (QuitNow()) {
          quit = true;
          break;
        }
        i = 0;
      } else {
        i++;
      }
    }
    if (quit) break;
  }
  return 0;
}

void EventServer_t::Stop(uint32 timeout_ms) {
  const bool had_thread = m_thread_handle.IsValid();
  if (had_thread) {
    m_quit_requested.store(true);
    if (!PlatformSetEvent(TriggerEvent())) ASSERT_FAILED("SetEvent( (HANDLE)TriggerEvent() )");
    for (;;) {
      // The watcher watches the stopping thread as well.
      uint32 expected = 0;
      m_callback_start_ms.compare_exchange_strong(expected, StallClockNonZeroMs());
      ServiceWhileStopping();
      uint32 wait_result = m_thread_handle.WaitEnded(timeout_ms);
      if (wait_result == WAIT_OBJECT_0) break;
      if (wait_result != WAIT_TIMEOUT) {
        ASSERT(wait_result == WAIT_TIMEOUT);
        break;
      }
    }
  }
  // The watcher reads the server thread's processor time through its handle,
  // so that handle is closed only after the watcher has ended.
  if (m_stall_watcher_thread_handle.IsValid()) {
    if (m_stall_watcher_exit_event == nullptr || !m_stall_watcher_exit_event->Set())
      ASSERT_FAILED("SetEvent( m_stall_watcher_exit_event )");
    m_stall_watcher_thread_handle.WaitEnded(INFINITE);
    m_stall_watcher_thread_handle.Close();
    delete m_stall_watcher_exit_event;
    m_stall_watcher_exit_event = nullptr;
    m_acceptable_response_time_ms.store(0);
    m_stall_clock.store(&g_real_stall_clock);
  }
  if (had_thread) {
    m_thread_handle.Close();
    m_thread_id = 0;
  }
}

uint32 EventServer_t::StallClockNonZeroMs() {
  uint32 now = m_stall_clock.load()->NowMs();
  return now != 0 ? now : (uint32)-1;
}

void EventServer_t::EnableStallWatcher(uint32 acceptable_response_time_ms, StallWatcherClock_t* clock) {
  ASSERT(acceptable_response_time_ms > 0);
  ASSERT(m_thread_handle.IsValid());
  ASSERT(!m_stall_watcher_thread_handle.IsValid());
  if (acceptable_response_time_ms == 0 || !m_thread_handle.IsValid() || m_stall_watcher_thread_handle.IsValid())
    return;
  m_stall_watcher_exit_event = new WaitableEvent_t(false, false);
  if (!m_stall_watcher_exit_event->IsValid()) {
    ASSERT_FAILED(StatusText(ConvertLastErrorToStatus(), "CreateEvent failed: ").c_str());
    delete m_stall_watcher_exit_event;
    m_stall_watcher_exit_event = nullptr;
    return;
  }
  m_stall_clock.store(clock != nullptr ? clock : &g_real_stall_clock);
  m_acceptable_response_time_ms.store(acceptable_response_time_ms);
  if (!m_stall_watcher_thread_handle.Start(StallWatcherThreadEntry, this, 0)) {
    ASSERT_FAILED(StatusText(ConvertLastErrorToStatus(), "CreateThread failed: ").c_str());
    m_acceptable_response_time_ms.store(0);
    delete m_stall_watcher_exit_event;
    m_stall_watcher_exit_event = nullptr;
  }
}

void EventServer_t::StallWatcherThreadEntry(void* context) {
  EventServer_t* server = static_cast<EventServer_t*>(context);
  InstallCrashHandlersForThread();
  if (!SetCurrentThreadPriorityBestEffort(THREAD_PRIORITY_ABOVE_NORMAL))
    ASSERT_FAILED(StatusText(ConvertLastErrorToStatus(), "SetThreadPriority failed: ").c_str());
  try {
    server->StallWatcher();
  } catch (const std::exception& error) {
    ReportUnhandledException(0xE06D7363, error.what(), 0);
  } catch (...) {
    ReportUnhandledException(0xE06D7363, nullptr, 0);
  }
}

// The server thread is never stopped while the box is up (stopping a thread
// that holds a lock would hang the box itself): the box comes up beside the
// running server, and nothing here takes a lock the server may hold.
void EventServer_t::StallWatcher() {
  const uint32 limit_ms = m_acceptable_response_time_ms.load();
  StallWatcherClock_t& clock = *m_stall_clock.load();
  // The server thread's share of one processor over about 100 ms, in percent;
  // false when its processor time cannot be read.
  auto sample_load = [this, &clock](uint64& cpu, uint64& wall_us, uint32& load) -> bool {
    clock.SleepMs(cStallLoadSampleMs);
    uint64 cpu_now = 0;
    if (!clock.ProcessorTime100ns(m_thread_handle, cpu_now)) return false;
    uint64 wall_now = clock.NowUs();
    uint64 used_us = (cpu_now - cpu) / 10;
    uint64 span_us = wall_now > wall_us ? wall_now - wall_us : 1;
    load = (uint32)(used_us * 100 / span_us);
    cpu = cpu_now;
    wall_us = wall_now;
    return true;
  };

  for (;;) {
    uint32 wait_result = clock.WaitForExit(m_stall_watcher_exit_event, limit_ms / 2);
    if (wait_result == WAIT_OBJECT_0) break;
    if (wait_result != WAIT_TIMEOUT) {
      ASSERT_FAILED("EventServer hang timer: WaitForSingleObject returned an unexpected value");
      clock.SleepMs(limit_ms / 2);
      continue;
    }
    const uint32 start = m_callback_start_ms.load();
    if (start == 0 || (int32)(clock.NowMs() - start) <= (int32)limit_ms) continue;

    uint64 cpu = 0;
    bool read = clock.ProcessorTime100ns(m_thread_handle, cpu);
    uint64 wall_us = clock.NowUs();
    uint32 load = 0;
    read = read && sample_load(cpu, wall_us, load);
    if (read && load >= cStallLoadMinPercent && m_callback_start_ms.load() == start) {
      read = sample_load(cpu, wall_us, load);
      if (read && load >= cStallLoadMinPercent && m_callback_start_ms.load() == start) {
        uint32 answer = ShowMessageBox(nullptr, cStalledCaption, cStalledText, eMBI_error, eMBB_abort_retry_ignore);
        if (answer == eMBA_abort) TerminateApplication();
        if (answer == eMBA_retry && IsDebuggerRunning()) raise(SIGTRAP);
      }
    }
    if (!read && !m_quit_requested.load()) ASSERT_FAILED("GetThreadTimes failed");
  }
}
