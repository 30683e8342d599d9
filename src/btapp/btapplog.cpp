// The application's side of the log windows and the packet log file.
#include <string>

#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "win32support/ui/filedialogs.h"
#include "win32support/usererrorsupport.h"

namespace {
// Keeps the log windows, the log menu commands and the packet log outputs in step. The windows
// come from the hooks; m_log_windows orders them with the most recently activated first, and
// m_log_window marks the live one among them. Opening, activating or closing a window changes that
// list and then calls UpdateLogMenuItems, which derives the menu states from it. The packet log
// file and the debug output are switched through AppLink, independently of the windows.
constexpr const char* cLogFileFilter = "Text Files (*.txt)|*.txt|All Files (*.*)|*.*||";
}

bool BTApp_t::IsLogWindow(MDIChildWindow_t* window) const {
  return window != nullptr && m_log_windows.IndexOfItem(window) >= 0;
}

void BTApp_t::OnLogWindow() {
  if (m_log_window != nullptr) {
    m_log_window->Activate();
    return;
  }
  const LogWindowHooks_t& hooks = GetLogWindowHooks();
  if (hooks.create_live == nullptr) return;
  MDIChildWindow_t* window = hooks.create_live();
  if (window == nullptr) return;
  m_log_window = window;
  // Removing before prepending keeps the window listed once, even if an activation has already
  // entered it.
  m_log_windows.RemoveItemIfPresent(window);
  m_log_windows.PrependItem(window);
  AppLink().SetLiveLogWindow(true, 4000);
  UpdateLogMenuItems();
}

void BTApp_t::LogWindowActivated(MDIChildWindow_t* window, bool activated) {
  if (activated) {
    // Moves the window to the front: with the live window L and a file window F, activating F
    // gives F, L and greys save and clear; activating L gives L, F and enables them again.
    m_log_windows.RemoveItemIfPresent(window);
    m_log_windows.PrependItem(window);
  }
  UpdateLogMenuItems();
}

void BTApp_t::LogWindowClosed(MDIChildWindow_t* window) {
  if (window == m_log_window) {
    // Cleared so that the next OnLogWindow creates a new window and a late LiveLogTimerExpired
    // does not use the closed one.
    m_log_window = nullptr;
    AppLink().SetLiveLogWindow(false, 4000);
  }
  m_log_windows.RemoveItemIfPresent(window);
  UpdateLogMenuItems();
}

void BTApp_t::LiveLogTimerExpired() {
  if (m_log_window != nullptr && GetLogWindowHooks().resume_live) GetLogWindowHooks().resume_live(m_log_window);
}

void BTApp_t::UpdateLogMenuItems() {
  if (MainFrameWindowHandle() == nullptr || IsQuitting()) return;
  const LogWindowHooks_t& hooks = GetLogWindowHooks();
  // Save and clear need the live window at the front of the list; being open behind a file log is
  // not enough.
  bool live_first = m_log_window != nullptr && m_log_windows.FirstItem() == m_log_window;
  EnableMenuItem(eCMD_save_log_file, live_first);
  EnableMenuItem(eCMD_clear_log, live_first);
  bool any = m_log_windows.CountItems() != 0;
  EnableMenuItem(eCMD_log_details, any);
  // The tick shows the front window's own state, or the stored preference when no log window is
  // open.
  if (any && hooks.details)
    CheckMenuItem(eCMD_log_details, hooks.details(m_log_windows.FirstItem()));
  else
    CheckMenuItem(eCMD_log_details, m_prefs.GetLogWindowDetails());
  // Find follows the focus, not the list: with a tool window focused, details stays enabled while
  // the find commands are greyed.
  bool focused_log = IsLogWindow(FocusedWindow());
  EnableMenuItem(eCMD_find, focused_log);
  EnableMenuItem(eCMD_find_next, focused_log);
  EnableMenuItem(eCMD_find_previous, focused_log);
}

void BTApp_t::OnLogWindowDetails() {
  if (m_log_windows.CountItems() == 0 || GetLogWindowHooks().toggle_details == nullptr) return;
  bool details = GetLogWindowHooks().toggle_details(m_log_windows.FirstItem());
  CheckMenuItem(eCMD_log_details, details);
  // The new state is also stored, as UpdateLogMenuItems falls back on it once the last log window
  // is gone.
  m_prefs.SetLogWindowDetails(details);
}

void BTApp_t::OnOpenLogFile(const char* path) {
  const LogWindowHooks_t& hooks = GetLogWindowHooks();
  if (hooks.create_file == nullptr) return;
  std::string chosen;
  if (path == nullptr) {
    if (!ShowFileDialog(true, MainFrameWindowHandle(), "txt", m_prefs.GetLogFileFolder(), nullptr, cLogFileFilter,
                        chosen))
      return;
  } else {
    chosen = path;
  }
  m_prefs.SetLogFilePath(chosen.c_str(), false);
  status_t status = 0;
  MDIChildWindow_t* window = hooks.create_file(chosen.c_str(), &status);
  if (window != nullptr) {
    m_log_windows.RemoveItemIfPresent(window);
    m_log_windows.PrependItem(window);
  }
  // The hook can return a window together with a failed status, so the window is listed first and
  // then taken out and closed here.
  if (!success(status)) {
    std::string prefix = "Failed to parse log file \"" + chosen + "\": ";
    std::string text = StatusText(status, prefix.c_str());
    ShowMessageBox(nullptr, "Definition File Parse Error", text.c_str(), eMBI_error, eMBB_ok);
    if (window != nullptr) {
      m_log_windows.RemoveItemIfPresent(window);
      window->Close();
    }
  }
  UpdateLogMenuItems();
}

void BTApp_t::OnLogToFile() {
  // The link's state decides the direction, so one command both opens and closes the file; a null
  // path closes it.
  if (AppLink().IsLogFileOpen()) {
    AppLink().OpenLogFile(nullptr);
    SetMenuItemText(eCMD_log_to_file, "Log to &File ...");
    return;
  }
  std::string chosen;
  if (!ShowFileDialog(false, MainFrameWindowHandle(), "txt", m_prefs.GetLogFileFolder(), m_prefs.GetLogFileName(),
                      cLogFileFilter, chosen))
    return;
  m_prefs.SetLogFilePath(chosen.c_str(), true);
  AppLink().OpenLogFile(chosen.c_str());
  SetMenuItemText(eCMD_log_to_file, "&Close Log File");
}

void BTApp_t::OnLogToDebugOutput() {
  bool on = !m_prefs.GetLogToDebugOutput();
  m_prefs.SetLogToDebugOutput(on);
  CheckMenuItem(eCMD_log_debug_output, on);
  AppLink().EnableDebugPacketPrinter(on);
}
