// The application object: start-up, shut-down and the main window's resources.
#include "btapp/btapp.h"

#include <QIcon>
#include <QPixmap>

#include <cstdio>
#include <cstring>

#include "btapp/appicon.h"
#include "btapp/appserverlink.h"
#include "hidprofile/reportdescriptorslist.h"
#include "btapp/apptitles.h"
#include "btapp/kessainstall.h"
#include "btapp/quitsignals.h"
#include "btclientserver/btlogwriterfile.h"
#include "hcidefdb/codec/hcidefdecoderbase.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/boxpresenter.h"
#include "platform/namedlock.h"
#include "platform/registry.h"
#include "platform/threads.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/messagecodes.h"
#include "win32support/ui/programentry.h"
#include "win32support/ui/uiresources.h"
#include "win32support/usererrorsupport.h"

std::atomic<uint32> SCO_SPEECH_BANDWIDTH_HZ{8000};
std::atomic<bool> g_download_autoclose{false};

BTApp_t g_app;

namespace {

LogWindowHooks_t g_log_window_hooks;
ToolWindowFactory_t g_factories[eTWK_count] = {};


void RegisterMainResources() {
  static const MenuResourceItem_t menu[] = {
      {0, "&File", 0, 0, true},
      {1, "Log to &File ...", eCMD_log_to_file, 0, false},
      {1, nullptr, 0, 0, false},
      {1, "&Open Log File ...", eCMD_open_log_file, 0, false},
      {1, "&Save Log File ...", eCMD_save_log_file, MFS_GRAYED, false},
      {1, "&DBFW Decoder (Turn On)...", eCMD_dbfw_decoder, 0, false},
      {1, nullptr, 0, 0, false},
      {1, "Release Config Data...", eCMD_release_config, MFS_GRAYED, false},
      {1, "Generate Burn Image...", eCMD_burn_image, MFS_GRAYED, false},
      {1, nullptr, 0, 0, false},
      {1, "Generate HCI Docs...", eCMD_hci_docs, 0, false},
      {1, "Generate Config Docs...", eCMD_config_docs, 0, false},
      {1, nullptr, 0, 0, false},
      {1, "E&xit", eCMD_exit, 0, false},
      {0, "&Edit", 0, 0, true},
      {1, "&Copy\tCtrl+C", eCMD_copy, 0, false},
      {1, "&Find\tCtrl+F", eCMD_find, MFS_GRAYED, false},
      {1, "Find Next\tF3", eCMD_find_next, MFS_GRAYED, false},
      {1, "Find Previous\tShift+F3", eCMD_find_previous, MFS_GRAYED, false},
      {0, "&View", 0, 0, true},
      {1, "Log Window\tCtrl+0", eCMD_log_window, 0, false},
      {1, "Log Window Details\tAlt+D", eCMD_log_details, MFS_GRAYED, false},
      {1, "Clear Log Window\tAlt+C", eCMD_clear_log, MFS_GRAYED, false},
      {1, "Ignore Current Inquiry Results", eCMD_ignore_inquiry, MFS_GRAYED, false},
      {0, "&Transport", 0, 0, true},
      {1, "HCI Control ...\tCtrl+1", eCMD_hci_control, 0, false},
      {1, "Diagnostics ...\tCtrl+2", eCMD_diagnostics, 0, false},
      {1, nullptr, 0, 0, false},
      {1, "Throughput Tests...\tCtrl+3", eCMD_throughput, 0, false},
      {1, "SCO Test...\tCtrl+4", eCMD_sco, 0, false},
      {1, "Set Speech Bandwidth to 16KHz", eCMD_speech_16k, 0, false},
      {1, "Set Speech Bandwidth to 8KHz", eCMD_speech_8k, MFS_GRAYED, false},
      {1, "Proprietary Mode (checked=ON)", eCMD_proprietary, 0, false},
      {1, "Download Autoclose Mode (checked=ON)", eCMD_download_autoclose, 0, false},
      {1, "Transport Sleep", eCMD_sleep, MFS_GRAYED, false},
      {1, nullptr, 0, 0, false},
      {1, "Bluetooth HID...\tCtrl+5", eCMD_hid, 0, false},
      {1, "Over-the-air Firmware Update...\tCtrl+6", eCMD_otafwu, 0, false},
      {1, "SDP ...\tCtrl+7", eCMD_sdp, MFS_GRAYED, false},
      {1, nullptr, 0, 0, false},
      {1, "HCI Download...\tCtrl+8", eCMD_hci_download, 0, false},
      {1, "Download Firmware/Config...\tCtrl+9", eCMD_download, 0, false},
      {1, nullptr, 0, 0, false},
      {1, "USB HID...", eCMD_usb_hid, MFS_GRAYED, false},
      {0, "&Window", 0, 0, true},
      {1, "Close Al&l", eCMD_close_all, 0, false},
      {0, "&Help", 0, 0, true},
      {1, "&About ...", eCMD_about, 0, false},
      {1, nullptr, 0, 0, false},
      {1, "Log to Debug Output", eCMD_log_debug_output, 0, false},
      {1, "USB Driver Statistics...", eCMD_usb_stats, 0, false},
      {1, "SDIO Driver Statistics...", eCMD_sdio_stats, 0, false},
  };
  // Ctrl+digit, Alt+D and Alt+C are the keyboard filter's (PreTranslateMessage);
  // the table holds the rest.
  static const AcceleratorResourceItem_t accelerators[] = {
      {"Alt+?", eCMD_about},      {"Alt+/", eCMD_about},           {"Ctrl+F", eCMD_find},
      {"F3", eCMD_find_next},     {"Shift+F3", eCMD_find_previous},
  };
  RegisterMenuResource(kMainMenuId, menu, (int)(sizeof menu / sizeof menu[0]));
  RegisterAcceleratorResource(kMainAcceleratorsId, accelerators, (int)(sizeof accelerators / sizeof accelerators[0]));
  RegisterProgramIcons();
}

// Reads the default value of a machine-wide key under the program's key into
// a buffer of the given size; false when absent, unreadable or too long.
bool ReadProgramSetting(const char* name, size_t buffer_size, std::string& out) {
  std::string key = std::string(kProgramKey) + "\\" + name;
  if (!success(RegGetString(eREG_machine, key.c_str(), "", out))) return false;
  return out.size() < buffer_size;
}

}  // namespace

void SetLogWindowHooks(const LogWindowHooks_t& hooks) { g_log_window_hooks = hooks; }
const LogWindowHooks_t& GetLogWindowHooks() { return g_log_window_hooks; }

void BTApp_t::SetToolWindowFactory(int kind, ToolWindowFactory_t factory) {
  if (kind >= 0 && kind < eTWK_count) g_factories[kind] = factory;
}
ToolWindowFactory_t BTApp_t::ToolWindowFactoryFor(int kind) {
  return HasToolWindowFactory(kind) ? g_factories[kind] : nullptr;
}
bool BTApp_t::HasToolWindowFactory(int kind) { return kind >= 0 && kind < eTWK_count && g_factories[kind] != nullptr; }

BTApp_t::BTApp_t() : MDIApplication_t(), TransportSharingRegistrar_t(m_tool_windows) {}

BTApp_t::~BTApp_t() { ASSERT_TEXT(!m_log_window, "!m_log_window"); }

List_t<BTToolWindow_t>& BTApp_t::ToolWindows(int kind) {
  ASSERT(kind >= 0 && kind < eTWK_count);
  if (kind < 0 || kind >= eTWK_count) kind = 0;
  return m_tool_windows[kind];
}

bool BTApp_t::InitDefinitionDB(HCIDefDB_t& database) {
  const char* file_name = nullptr;
  status_t status = database.Load(&file_name);
  if (success(status)) return true;
  char prefix[512];
  snprintf(prefix, sizeof prefix,
           "Failed to parse %s, which must be located in the same folder as the Harpwise application (Harpwise.exe).  "
           "Error: ",
           file_name ? file_name : "");
  std::string text = StatusText(status, prefix);
  if (status == eSTAT_parse_error)
    text += "  The location and nature of the parser error can be obtained by launching DbgView, then launching the "
            "Harpwise application.";
  ShowMessageBox(nullptr, "Definition File Parse Error", text.c_str(), eMBI_error, eMBB_ok);
  return false;
}

status_t BTApp_t::FinalizeInstall() { return FinalizeKessaInstall(); }

void BTApp_t::ReadLogSettings() {
  LoadMaxLogFileSizeSetting();
  std::string text;
  g_allow_decode_errors = false;
  if (ReadProgramSetting("ALLOWDECODEERR", 8, text) && ParseAllowDecodeErrors(text.c_str()))
    g_allow_decode_errors = true;
}

int BTApp_t::Run(const char* command_line, int32 word_count, char** words, int show_command) {
  // From here on SIGTERM, SIGINT and SIGHUP take the program's own way out.
  InstallQuitSignals([]() { g_app.QuitApplication(); });
  NamedLock_t startup;
  bool existed = false;
  const status_t lock_status = startup.Create(kStartupMutexName, false, &existed);
  if (!success(lock_status)) {
    // Without a lock folder of our own no instance can be told from another:
    // refuse to run, and say why (there is no window yet to say it in).
    std::string why = NamedLock_t::LockFolderProblem();
    if (why.empty()) why = StatusText(lock_status, "the start-up lock cannot be made: ");
    fprintf(stderr, "harpwise: cannot start: %s\n", why.c_str());
    return 1;
  }
  if (!existed && FinalizeInstall() < 0) return 0;  // the box was shown; the handle closes on return
  NamedLockWait_t waited = startup.Wait(NamedLock_t::cINFINITE);
  if (waited != eNLW_acquired && waited != eNLW_abandoned) return 0;

  if (!InitDefinitionDB(g_hcidef_db)) return 0;
  if (g_last_assert_file != nullptr) {
    // "TESTHCIDEF": the HCI definitions loaded; nothing else runs.
    fclose(g_last_assert_file);
    g_last_assert_file = nullptr;
    TerminateApplication();
  }
  if (!InitDefinitionDB(g_diagdef_db) || !InitDefinitionDB(g_lmpdef_db) || !InitDefinitionDB(g_hiddef_db)) return 0;

  InstallLogWindows();
  AppLink().SetClient(this);
  AppLink().SetLiveLogWindow(false, 4000);
  AppLink().SetPacketNotifyDelay(100);
  m_started_minimized = show_command == SW_MINIMIZE;
  m_prefs.Load();
  // A preset import saves the program's whole state, as closing the main window does.
  m_prefs.SetSavePreferences([this]() { SavePreferences(); });

  // The settings the server uses are read before it serves the first
  // script: a script that opens the packet log as soon as the port answers
  // gets the configured size limit, as does the log named for the start.
  ReadLogSettings();
  AppLink().Configure(StartedMinimized(), g_server_port, []() { g_app.QuitApplication(); });
  bool reported = false;
  status_t status = AppLink().Start(reported);
  if (!success(status)) {
    if (!reported) {
      std::string text = StatusText(status, "Failed to launch Harpwise server function.  Error: ");
      ShowMessageBox(nullptr, "Server Error", text.c_str(), eMBI_error, eMBB_ok);
    }
    // The program did not start: its exit status says so.
    return 1;
  }
  // An exit() from elsewhere (Qt's, when the display goes away) takes the
  // same way out as the quit signals, without the display: no boxes.
  InstallShutDownOnForeignExit([]() {
    LogDebugMessage(
        "The program is ending from outside its own shut-down (the display went away?); "
        "closing the packet log and the transports\n");
    g_ignore_assert_boxes = true;
    SetBoxPresenter(nullptr);
    // The windows stay (no display to close them on), so their transports
    // are given back for them.
    g_app.ShutDownServerLink();
  });
  // The server thread inherits the priority of the thread that starts it, so
  // the user-interface thread is lowered after the start: the server keeps
  // its lead over the windows as the raised process would give it.
  if (PlatformSetCurrentThreadPriority(THREAD_PRIORITY_LOWEST) == ePPR_failed)
    ASSERT_FAILED("SetThreadPriority( GetCurrentThread(), THREAD_PRIORITY_LOWEST )");

  // The HID report descriptors live in the local client, which exists now.
  if (ReportDescriptorsList_t* descriptors = AppLink().LockReportDescriptors()) {
    if (descriptors->CountDescriptors() == 0) m_prefs.LoadReportDescriptors(*descriptors);
  }
  AppLink().UnlockReportDescriptors();

  int main_show = show_command;
  if (!StartedMinimized() && m_prefs.MainWindowMaximized()) main_show = SW_MAXIMIZE;
  CreateMainWindowAndMenus(main_show);
  if (!StartedMinimized() && m_prefs.GetLogWindowOpen()) OnLogWindow();

  std::string auto_log;
  if (ReadProgramSetting("AUTOLOGPATH", 512, auto_log) && !auto_log.empty()) AppLink().OpenLogFile(auto_log.c_str());

  startup.Release();
  startup.Close();

  int result = MDIApplication_t::Run(command_line, word_count, words, show_command);
  MarkOrderlyShutDown();
  ShutDownServerLink();
  return ExitStatusAfterQuitSignal(result);
}

void BTApp_t::ShutDownServerLink() {
  // Closed windows have given theirs back already; any still registered (the
  // windows outlive a lost display) are released here, in the server's queue
  // before its quit, so that it closes transports no client holds.
  ReleaseAllRegistrations();
  AppLink().Quit();
  AppLink().SetClient(nullptr);
}

void BTApp_t::CreateMainWindowAndMenus(int show_command) {
  RegisterMainResources();
  MainWindowInfo_t info;
  info.title = kMainWindowTitle;
  info.frame = m_prefs.MainWindowRect(kDefaultMainWindowRect);
  info.icon_id = kMainIconId;
  info.menu_id = kMainMenuId;
  info.accelerator_id = kMainAcceleratorsId;
  info.show_command = show_command;
  CreateMainWindow(info);

  CheckMenuItem(eCMD_log_details, m_prefs.GetLogWindowDetails());
  bool debug_output = m_prefs.GetLogToDebugOutput();
  AppLink().EnableDebugPacketPrinter(debug_output);
  CheckMenuItem(eCMD_log_debug_output, debug_output);
  SetSpeechBandwidth(SCO_SPEECH_BANDWIDTH_HZ.load());
  bool proprietary = AppLink().ProprietaryMode();
  CheckMenuItem(eCMD_proprietary, proprietary);
  SetMenuItemText(eCMD_proprietary,
                  proprietary ? "Proprietary Mode (click to turn OFF)" : "Proprietary Mode (click to turn ON)");
  bool autoclose = g_download_autoclose.load();
  CheckMenuItem(eCMD_download_autoclose, autoclose);
  SetMenuItemText(eCMD_download_autoclose,
                  autoclose ? "Download Autoclose (click to disable)" : "Download Autoclose (click to enable)");
  // Tool windows whose library is not part of this program cannot be opened.
  static const uint16 kToolCommands[eTWK_count] = {eCMD_hci_control, eCMD_diagnostics, eCMD_throughput, eCMD_sco,
                                                   eCMD_hid,         eCMD_otafwu,      eCMD_hci_download, eCMD_download};
  for (int kind = 0; kind < eTWK_count; ++kind)
    if (!HasToolWindowFactory(kind)) EnableMenuItem(kToolCommands[kind], false);
  bool have_log_windows = g_log_window_hooks.create_live != nullptr;
  EnableMenuItem(eCMD_log_window, have_log_windows);
  EnableMenuItem(eCMD_open_log_file, g_log_window_hooks.create_file != nullptr);
  UpdateLogMenuItems();
}

void BTApp_t::OnFrameDestroy() {
  if (!StartedMinimized()) SavePreferences();
}

void BTApp_t::SavePreferences() {
  if (MainFrameWindowHandle() != nullptr) {
    m_prefs.SetMainWindowRect(GetMainWindowRect());
    m_prefs.SetMainWindowMaximized(IsMainWindowMaximized());
  }
  if (m_log_window != nullptr) {
    if (g_log_window_hooks.save_preferences) g_log_window_hooks.save_preferences(m_log_window);
    m_prefs.SetLogWindowOpen(true);
  } else {
    if (m_log_windows.CountItems() != 0 && g_log_window_hooks.save_preferences)
      g_log_window_hooks.save_preferences(m_log_windows.FirstItem());
    m_prefs.SetLogWindowOpen(false);
  }
  for (int kind = 0; kind < eTWK_count; ++kind)
    for (int32 i = 0; i < m_tool_windows[kind].CountItems(); ++i) m_tool_windows[kind].ItemAt(i)->SaveState();
  if (ReportDescriptorsList_t* descriptors = AppLink().LockReportDescriptors()) {
    if (descriptors->CountDescriptors() > 0) m_prefs.SaveReportDescriptors(*descriptors);
  }
  AppLink().UnlockReportDescriptors();
  if (!m_prefs.Save()) LogDebugMessage("BTApp_t::SavePreferences: the preferences could not be written\n");
}

void BTApp_t::QuitApplication() {
  // Posted to the application's own queue: the frame belongs to the
  // user-interface thread, which destroys it when the message arrives.
  PostToSelf(eWMSG_quit, nullptr, 0);
}

void BTApp_t::PostToSelf(uint32 code, const char* text, uint32 value) {
  AsynchMessage_t* message = new AsynchMessage_t(code);
  if (text != nullptr) message->AddSTRING('tran', text, 0, -1);
  message->AddUINT32('valu', value, -1);
  PostAsynchMessage(message);
}
