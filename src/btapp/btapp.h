#pragma once
// The application object: the one instance g_app starts the program (pending
// script-extension install, definition files, server, main window), owns the
// main window with its menu and shortcuts, keeps one list of tool windows per
// kind, shares open transports among them (its TransportSharingRegistrar_t
// base) and turns the server's messages into window updates.
//
// User-interface thread, except QuitApplication, SpeechBandwidthChanged and
// CreateHCIControlWindow, which any thread may call: they post to the
// user-interface thread and touch no window themselves.
#include <atomic>
#include <string>
#include <vector>

#include "btapp/btoolwindow.h"
#include "btapp/transportselectrules.h"
#include "btapp/transportsharing.h"
#include "prefs/btprefs.h"
#include "prefs/ui/commandparametersprefs.h"
#include "win32support/list.h"
#include "win32support/ui/mdiapplication.h"

class HCIDefDB_t;
class PairedTestWindow_t;

// Fixed values of the main window.
inline constexpr const char* kMainWindowTitle = "Corvanta Harpwise";
inline constexpr int kMainIconId = 110;
inline constexpr int kMainMenuId = 100;
inline constexpr int kMainAcceleratorsId = 101;
inline constexpr Rect_t kDefaultMainWindowRect = {10, 10, 1004, 738};
inline constexpr const char* kStartupMutexName = "HarpwiseStartup";
inline constexpr const char* kProgramKey = "Software\\Corvanta\\Harpwise";

// Menu commands of menu 100.
enum : uint16 {
  eCMD_log_to_file = 200,
  eCMD_open_log_file = 201,
  eCMD_save_log_file = 202,
  eCMD_release_config = 203,
  eCMD_burn_image = 204,
  eCMD_hci_docs = 206,
  eCMD_config_docs = 207,
  eCMD_exit = 208,
  eCMD_dbfw_decoder = 209,
  eCMD_copy = 210,
  eCMD_find = 211,
  eCMD_find_next = 212,
  eCMD_find_previous = 213,
  eCMD_log_window = 220,
  eCMD_log_details = 221,
  eCMD_clear_log = 222,
  eCMD_ignore_inquiry = 223,
  eCMD_hci_control = 230,
  eCMD_diagnostics = 231,
  eCMD_throughput = 232,
  eCMD_sco = 233,
  eCMD_hid = 234,
  eCMD_otafwu = 235,
  eCMD_sdp = 236,
  eCMD_hci_download = 237,
  eCMD_download = 238,
  eCMD_usb_hid = 239,
  eCMD_close_all = 240,
  eCMD_about = 250,
  eCMD_log_debug_output = 251,
  eCMD_usb_stats = 252,
  eCMD_sdio_stats = 253,
  eCMD_speech_8k = 254,
  eCMD_speech_16k = 255,
  eCMD_proprietary = 256,
  eCMD_sleep = 257,
  eCMD_download_autoclose = 258,
};

// The process-wide SCO speech bandwidth (8000 at start) and the download
// autoclose flag (off at start); atomic: a script's request sets the first on
// the server thread.
extern std::atomic<uint32> SCO_SPEECH_BANDWIDTH_HZ;
extern std::atomic<bool> g_download_autoclose;
// The download window to close when a serial download on g_sDLWindowTran
// completes (null: none). User-interface thread only: the server thread posts
// the completion (BTApp_t::DownloadCompleted) and never touches these.
extern WindowHandle_t g_hDLWindowToClose;
extern std::string g_sDLWindowTran;

// Start-up sets the packet log file's size limit (g_max_log_file_size, from
// "MaxLogFileSize") and the decoder's g_allow_decode_errors ("ALLOWDECODEERR").

// The log windows (live and file) come from the log-window library through
// these hooks; without them the log commands stay greyed.
struct LogWindowHooks_t {
  // The live log window; null when it cannot be made.
  MDIChildWindow_t* (*create_live)() = nullptr;
  // A file log window over a saved log; status receives the reader's status.
  MDIChildWindow_t* (*create_file)(const char* path, status_t* status) = nullptr;
  void (*refill_live)(MDIChildWindow_t* window) = nullptr;
  void (*resume_live)(MDIChildWindow_t* window) = nullptr;
  // Switches the window's details and answers the new state.
  bool (*toggle_details)(MDIChildWindow_t* window) = nullptr;
  bool (*details)(MDIChildWindow_t* window) = nullptr;
  void (*clear)(MDIChildWindow_t* window) = nullptr;
  void (*save_log_file)(MDIChildWindow_t* window) = nullptr;
  // 0 the find dialog, 1 find next, 2 find previous.
  void (*find)(MDIChildWindow_t* window, int what) = nullptr;
  void (*save_preferences)(MDIChildWindow_t* window) = nullptr;
};
void SetLogWindowHooks(const LogWindowHooks_t& hooks);
const LogWindowHooks_t& GetLogWindowHooks();
// Joins the log-window library (when it is part of the program) to the
// application: its windows behind the hooks above, their settings in the
// preferences, the live window's packets from the local client. Run calls it.
void InstallLogWindows();

class BTApp_t : public MDIApplication_t, public TransportSharingRegistrar_t {
 public:
  BTApp_t();
  ~BTApp_t() override;

  // ---- Start-up and shut-down -------------------------------------------------------
  int Run(const char* command_line, int32 word_count, char** words, int show_command) override;
  // Loads one definition database; shows the failure box and answers false.
  bool InitDefinitionDB(HCIDefDB_t& database);
  // Completes a pending installation of the script extension (negative on failure).
  status_t FinalizeInstall();
  void OnFrameDestroy() override;
  void SavePreferences();
  // Any thread: the main window goes (the idle quit of a started-minimised run).
  void QuitApplication();
  // The end of every shut-down, however it started (the main window closed,
  // a quit signal, the display gone): the windows' transport registrations
  // are given back first, then the server stops and closes the transports.
  void ShutDownServerLink();
  BTPrefs_t& Prefs() { return m_prefs; }
  bool StartedMinimized() const { return m_started_minimized.load(); }
  // The steps after the server runs: main window, menu states, log window, settings.
  void CreateMainWindowAndMenus(int show_command);
  // Reads "MaxLogFileSize" and "ALLOWDECODEERR".
  static void ReadLogSettings();

  // ---- Menu, keyboard, tool windows ---------------------------------------------------
  bool HandleFrameMessage(WindowHandle_t window, QEvent* event) override;
  bool PreTranslateMessage(MDIChildWindow_t* child, WindowHandle_t window, QEvent* event) override;
  void ShowAbout() override;
  // A menu command (the frame's WM_COMMAND); true when consumed.
  bool OnCommand(uint16 command);
  // Runs the transport select dialog for the kind and opens or activates the window.
  void OpenToolWindow(int kind);
  // Opens or activates a window of the kind without the dialog when possible.
  BTToolWindow_t* OpenToolWindowOnTransport(int kind, const char* transport, const char* features);
  void OpenToolWindowForActiveWindow(int kind);
  bool IsWindowOpen(const char* transport, int kind);
  List_t<BTToolWindow_t>& ToolWindows(int kind);
  static void SetToolWindowFactory(int kind, ToolWindowFactory_t factory);
  static bool HasToolWindowFactory(int kind);
  static ToolWindowFactory_t ToolWindowFactoryFor(int kind);
  // A tool window's destructor reports here; the window leaves its list.
  void ToolWindowDestroyed(BTToolWindow_t* window);
  // Any thread: activates the transport's HCI control window and clicks its check box.
  void CreateHCIControlWindow(const char* transport);
  void UpdateIgnoreInquiryResultsMenuItem(bool checked, bool enabled);
  // Any thread (the download machine on the server thread): a serial download
  // on the transport completed. Posted; on the user-interface thread the
  // recorded download window of that transport closes and the transport's HCI
  // control window is activated afterwards.
  void DownloadCompleted(const char* transport);
  void AutoCloseDownloadWindow(const char* transport);
  // Commands 203 and 204, which the download windows switch.
  void EnableReleaseConfigMenuItem(bool enable);
  void EnableBurnImageMenuItem(bool enable);
  void SetSpeechBandwidth(uint32 hz);
  // Any thread (a script's request on the server thread).
  void SpeechBandwidthChanged(uint32 hz);
  void OnToggleProprietaryMode();
  void OnToggleDownloadAutoclose();
  void ToggleLiveLogWindow();
  // The inquiry results window answering command 223; set by that window.
  void SetIgnoreInquiryHandler(bool (*toggle)(MDIChildWindow_t* window), bool (*is_results_window)(MDIChildWindow_t*));

  // ---- Paired test windows (btapppairing.cpp) -----------------------------------------
  PairedTestWindow_t* FindThroughputWindow(const char* transport);
  PairedTestWindow_t* FindSCOWindow(const char* transport);
  void CollectThroughputWindows(std::vector<PairedTestWindow_t*>& windows);
  void CollectSCOWindows(std::vector<PairedTestWindow_t*>& windows);
  // The transport select dialog, then the window of the chosen transport
  // (activated or new); null when the user cancelled.
  PairedTestWindow_t* OpenThroughputWindowFromWindow();
  PairedTestWindow_t* OpenSCOWindowFromWindow();
  // Pairs tx's transmit panel with rx's receive panel (either may be null to
  // clear); chosen_by is the transport text of the window where the user chose.
  void SynchronizeThroughputWindows(const char* tx, const char* rx, const char* chosen_by);
  void SynchronizeSCOWindows(const char* tx, const char* rx, const char* chosen_by);
  // Every window of the kind rebuilds its partner lists (after a window of
  // the kind was created or destroyed).
  void TestWindowsChanged(int kind);

  // ---- Messages of the server thread ------------------------------------------------------
  void AsynchMessageReceived(AsynchMessage_t* message) override;

  // ---- Log windows -----------------------------------------------------------------------
  void OnLogWindow();
  void LogWindowActivated(MDIChildWindow_t* window, bool activated);
  void LogWindowClosed(MDIChildWindow_t* window);
  void LiveLogTimerExpired();
  void UpdateLogMenuItems();
  void OnLogWindowDetails();
  void OnOpenLogFile(const char* path);
  void OnLogToFile();
  void OnLogToDebugOutput();
  MDIChildWindow_t* LiveLogWindow() const { return m_log_window; }
  bool IsLogWindow(MDIChildWindow_t* window) const;

  // ---- Documentation ----------------------------------------------------------------------
  void OnGenerateDocs(bool is_hci);

  // ---- Driver statistics (btappdriverstats.cpp) -------------------------------------------
  // Commands 252 (USB) and 253 (SDIO): asks for the focused window's transport.
  void OnDriverStatistics(bool usb);
  // 'udst' / 'sdst': the box; OK clears the counters.
  void ShowDriverStatistics(bool usb, const AsynchMessage_t& message);

 private:
  void PostToSelf(uint32 code, const char* text, uint32 value);
  PairedTestWindow_t* FindTestWindow(int kind, const char* transport);
  void CollectTestWindows(int kind, std::vector<PairedTestWindow_t*>& windows);
  PairedTestWindow_t* OpenTestWindowFromWindow(int kind);
  void SynchronizeTestWindows(int kind, const char* tx, const char* rx, const char* chosen_by);

  List_t<BTToolWindow_t> m_tool_windows[eTWK_count] = {
      List_t<BTToolWindow_t>(8), List_t<BTToolWindow_t>(8), List_t<BTToolWindow_t>(8),
      List_t<BTToolWindow_t>(8), List_t<BTToolWindow_t>(8), List_t<BTToolWindow_t>(8),
      List_t<BTToolWindow_t>(8), List_t<BTToolWindow_t>(8)};
  BTPrefs_t m_prefs;
  // The command parameters dialog reads and writes the same preferences.
  BTPrefsCommandParameters_t m_command_parameters_prefs{m_prefs};
  std::atomic<bool> m_started_minimized{false};
  MDIChildWindow_t* m_log_window = nullptr;
  List_t<MDIChildWindow_t> m_log_windows{8};
  bool m_last_log_command_open = false;
  bool (*m_toggle_ignore)(MDIChildWindow_t*) = nullptr;
  bool (*m_is_results_window)(MDIChildWindow_t*) = nullptr;
};

extern BTApp_t g_app;
