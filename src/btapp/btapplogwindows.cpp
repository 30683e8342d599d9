// The log windows joined to the application: the application opens them
// through its LogWindowHooks_t, the windows read their settings from the
// preferences, report their activation and end to the application, and the
// live window takes its packets from the server's local client.
#include <string>

#include "btapp/appserverlink.h"
#include "btapp/btapp.h"

#include "btlogwindow/ui/btlogwindow.h"

namespace {

// Two tables of lambdas tie the log windows to the application without either side calling the
// other by name. One table goes to the windows and forwards their requests to g_app, its
// preferences and AppLink(); the other goes to the application and forwards its requests to a
// window. The application holds its windows as MDIChildWindow_t, so the second table casts them
// back, unchecked. That cast holds because create_live and create_file in the same table make
// BTLogWindow_t objects, and callers must pass no other kind of window.
BTLogWindow_t* AsLogWindow(MDIChildWindow_t* window) { return static_cast<BTLogWindow_t*>(window); }

// The table is built on the first call and then lives until the program ends, so the pointer
// handed out by InstallLogWindows stays valid.
const BTLogWindowHooks_t& WindowHooks() {
  static BTLogWindowHooks_t hooks = [] {
    BTLogWindowHooks_t made;
    made.get_window_rect = [](Rect_t* rect) {
      *rect = g_app.Prefs().GetLogWindowRect();
      return true;
    };
    made.set_window_rect = [](const Rect_t& rect) { g_app.Prefs().SetLogWindowRect(rect); };
    made.get_details = []() { return g_app.Prefs().GetLogWindowDetails(); };
    made.set_details = [](bool details) { g_app.Prefs().SetLogWindowDetails(details); };
    // With no stored text the result is false and the caller's string is left untouched.
    made.get_find_text = [](std::string* text) {
      const char* stored = g_app.Prefs().GetLogFindText();
      if (stored == nullptr) return false;
      *text = stored;
      return true;
    };
    made.set_find_text = [](const char* text) { g_app.Prefs().SetLogFindText(text); };
    // Without a folder there is no path and the result is false. A missing name still succeeds:
    // folder "/logs" gives "/logs/", and with the name "a.log" it gives "/logs/a.log".
    made.get_log_file_path = [](std::string* path) {
      const char* folder = g_app.Prefs().GetLogFileFolder();
      if (folder == nullptr) return false;
      const char* name = g_app.Prefs().GetLogFileName();
      *path = std::string(folder) + "/" + (name != nullptr ? name : "");
      return true;
    };
    made.set_log_file_path = [](const char* path) { g_app.Prefs().SetLogFilePath(path, true); };
    made.window_activated = [](BTLogWindow_t* window, bool activated) { g_app.LogWindowActivated(window, activated); };
    made.window_closed = [](BTLogWindow_t* window) { g_app.LogWindowClosed(window); };
    made.exchange_packet_list = [](LinkedList_t<BTTransportPacket_t>* consumed) {
      return AppLink().ExchangePacketList(consumed);
    };
    made.set_live_log_window = [](bool wants_packets, uint32 packet_limit) {
      AppLink().SetLiveLogWindow(wants_packets, (int32)packet_limit);
    };
    made.live_log_timer_expired = []() { g_app.LiveLogTimerExpired(); };
    return made;
  }();
  return hooks;
}

const LogWindowHooks_t& AppHooks() {
  static LogWindowHooks_t hooks = [] {
    LogWindowHooks_t made;
    made.create_live = []() -> MDIChildWindow_t* { return new BTLogWindow_t(); };
    // The window is returned even when parsing failed, so the caller has to look at the status to
    // learn whether the file was read.
    made.create_file = [](const char* path, status_t* status) -> MDIChildWindow_t* {
      BTLogWindow_t* window = new BTLogWindow_t(path);
      if (status != nullptr) *status = window->ParseStatus();
      return window;
    };
    made.refill_live = [](MDIChildWindow_t* window) { AsLogWindow(window)->RefillLiveLog(); };
    made.resume_live = [](MDIChildWindow_t* window) {
      // The pause timer may fire once more after the window has resumed.
      if (AsLogWindow(window)->IsPaused()) AsLogWindow(window)->ResumeLiveLog();
    };
    made.toggle_details = [](MDIChildWindow_t* window) {
      AsLogWindow(window)->ToggleDetails();
      return AsLogWindow(window)->Details();
    };
    made.details = [](MDIChildWindow_t* window) { return AsLogWindow(window)->Details(); };
    made.clear = [](MDIChildWindow_t* window) { AsLogWindow(window)->Clear(); };
    made.save_log_file = [](MDIChildWindow_t* window) { AsLogWindow(window)->SaveLogFile(); };
    // The number is the command's distance from eCMD_find: 0 opens the dialog, 1 calls
    // FindNext(false) and 2 calls FindNext(true).
    made.find = [](MDIChildWindow_t* window, int what) {
      if (what == 0)
        AsLogWindow(window)->ShowFindDialog();
      else
        AsLogWindow(window)->FindNext(what == 2);
    };
    // The window stores its own settings when it goes; the preferences hold
    // them from then on.
    made.save_preferences = [](MDIChildWindow_t* window) {
      g_app.Prefs().SetLogWindowRect(window->GetFrame());
      g_app.Prefs().SetLogWindowDetails(AsLogWindow(window)->Details());
    };
    return made;
  }();
  return hooks;
}

}  // namespace

// This has to run before a log window is opened, since the application creates them through the
// second table.
void InstallLogWindows() {
  SetBTLogWindowHooks(&WindowHooks());
  SetLogWindowHooks(AppHooks());
}
