// The main menu, the keyboard shortcuts and the tool-window lists.
#include <QApplication>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include <cstring>

#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "btapp/transportselectdialog.h"
#include "win32support/assertsupport.h"
#include "win32support/messagecodes.h"
#include "win32support/ui/aboutbox.h"

namespace {

// Menu commands, shortcuts and dropped files arrive as frame events and end in the methods that
// open, activate or alter windows. HandleFrameMessage passes command codes to OnCommand, while
// PreTranslateMessage sees key presses first and calls the same methods directly. Tool windows are
// kept in one list per kind: OpenToolWindowOnTransport adds to a list, and ToolWindowDestroyed
// must be called to take the window out again. Both keep the sleep item and the menus of paired
// test windows in step with the lists. The checked state and text of menu items are updated by the
// method that changes the setting behind them.
constexpr const char* cAboutText =
    "Harpwise\r\n\r\nA workbench that drives Bluetooth controller chips through HCI: interactive commands, "
    "packet logs, diagnostics and tests.";

// Gives -1 for a null pointer as well as for a window that is not a tool window, so callers can
// compare the result with a kind and then use static_cast without a further null test.
int KindOfWindow(MDIChildWindow_t* window) {
  BTToolWindow_t* tool = dynamic_cast<BTToolWindow_t*>(window);
  return tool != nullptr ? (int)tool->Kind() : -1;
}

}  // namespace

bool BTApp_t::HandleFrameMessage(WindowHandle_t window, QEvent* event) {
  if (WindowMessage_t* message = AsWindowMessage(event)) {
    if (message->Message() == WM_COMMAND) {
      // While a semi-modal dialog is open, the command bypasses OnCommand and goes to the base
      // class.
      if (TopSemiModalDialog() != nullptr) return MDIApplication_t::HandleFrameMessage(window, event);
      if (OnCommand(LowWord(message->WParam()))) return true;
    }
    return MDIApplication_t::HandleFrameMessage(window, event);
  }
  switch (event->type()) {
    case QEvent::Drop: {
      QDropEvent* drop = static_cast<QDropEvent*>(event);
      const QMimeData* data = drop->mimeData();
      if (data != nullptr && data->hasUrls()) {
        for (const QUrl& url : data->urls()) {
          if (!url.isLocalFile()) continue;
          QByteArray path = url.toLocalFile().toUtf8();
          // Paths of 512 bytes or more in UTF-8 are skipped without a message; the other files of
          // the same drop are still opened.
          if (path.size() < 512) OnOpenLogFile(path.constData());
        }
        drop->acceptProposedAction();
      }
      return true;
    }
    case QEvent::WindowStateChange: {
      QWindowStateChangeEvent* change = static_cast<QWindowStateChangeEvent*>(event);
      QWidget* frame = window;
      // True just for the step out of the minimised state: the old state had the flag and the
      // frame no longer does.
      bool restored = (change->oldState() & Qt::WindowMinimized) && frame != nullptr && !frame->isMinimized();
      if (restored && StartedMinimized()) {
        // A started-minimised run that the user restores behaves as a normal run from now on.
        m_started_minimized = false;
        // A minimised start could not show the frame maximised, so the stored preference is
        // applied at the first restore. The base class does not see this event.
        if (m_prefs.MainWindowMaximized()) {
          frame->showMaximized();
          return true;
        }
      }
      return MDIApplication_t::HandleFrameMessage(window, event);
    }
    default:
      return MDIApplication_t::HandleFrameMessage(window, event);
  }
}

bool BTApp_t::PreTranslateMessage(MDIChildWindow_t* child, WindowHandle_t window, QEvent* event) {
  if (WindowMessage_t* message = AsWindowMessage(event)) {
    // Copy is turned into a Ctrl+C key press for the widget that has the focus, so each widget
    // copies in its own way. Qt's event queue takes ownership of the posted event. The command
    // counts as handled even if nothing has the focus.
    if (message->Message() == WM_COMMAND && LowWord(message->WParam()) == eCMD_copy &&
        window == MainFrameWindowHandle()) {
      QWidget* focus = QApplication::focusWidget();
      if (focus != nullptr)
        QCoreApplication::postEvent(focus, new QKeyEvent(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, "c"));
      return true;
    }
    return false;
  }
  if (event->type() != QEvent::KeyPress) return false;
  QKeyEvent* key = static_cast<QKeyEvent*>(event);
  Qt::KeyboardModifiers modifiers = key->modifiers();
  int k = key->key();
  // Ctrl with a digit of the main key row; digits from the keypad and other modifier combinations
  // are left to the focused widget.
  if (k >= Qt::Key_0 && k <= Qt::Key_9 && !(modifiers & Qt::KeypadModifier)) {
    if (TopSemiModalDialog() != nullptr) return false;
    if (modifiers & (Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    if (!(modifiers & Qt::ControlModifier)) return false;
    int digit = k - Qt::Key_0;
    // Zero toggles the live log. Digits 1 to 6 map to kinds 0 to 5, and 8 and 9 to kinds 6 and 7,
    // so 8 gives 8 - 2 = 6. Ctrl+7 opens nothing but is still consumed.
    if (digit == 0)
      ToggleLiveLogWindow();
    else if (digit <= 6)
      OpenToolWindowForActiveWindow(digit - 1);
    else if (digit >= 8)
      OpenToolWindowForActiveWindow(digit - 2);
    return true;
  }
  if (k == Qt::Key_D || k == Qt::Key_C) {
    // Alt must be the sole one of these modifiers. Ctrl+C is therefore declined here and stays
    // available as the copy key.
    if (modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier)) return false;
    if (!(modifiers & Qt::AltModifier)) return false;
    if (k == Qt::Key_D)
      OnLogWindowDetails();
    else if (m_log_window != nullptr && GetLogWindowHooks().clear)
      GetLogWindowHooks().clear(m_log_window);
    return true;
  }
  return false;
}

// Returns true for each code it knows, even when the condition for acting is not met, so that the
// base class does not handle it too. False means that the code is unknown here.
bool BTApp_t::OnCommand(uint16 command) {
  const LogWindowHooks_t& hooks = GetLogWindowHooks();
  MDIChildWindow_t* focused = FocusedWindow();
  switch (command) {
    case eCMD_log_to_file:
      OnLogToFile();
      return true;
    case eCMD_open_log_file:
      OnOpenLogFile(nullptr);
      return true;
    case eCMD_save_log_file:
      if (m_log_window != nullptr && hooks.save_log_file) hooks.save_log_file(m_log_window);
      return true;
    case eCMD_dbfw_decoder:
      // A checked item only unchecks; otherwise the trace decoder asks for its
      // database, and only a loaded one checks the item.
      if (IsMenuItemChecked(eCMD_dbfw_decoder)) {
        CheckMenuItem(eCMD_dbfw_decoder, false);
        SetMenuItemText(eCMD_dbfw_decoder, "&DBFW Decoder (Turn On)...");
      } else if (AppLink().ConfigureTraceDecoder()) {
        SetMenuItemText(eCMD_dbfw_decoder, "&DBFW Decoder (Turn Off)");
        CheckMenuItem(eCMD_dbfw_decoder, true);
      }
      return true;
    case eCMD_release_config:
    case eCMD_burn_image:
      // The focused download window's own commands; nothing for other windows.
      if (KindOfWindow(focused) == eTWK_download) static_cast<BTToolWindow_t*>(focused)->OnToolCommand(command);
      return true;
    case eCMD_hci_docs:
      OnGenerateDocs(true);
      return true;
    case eCMD_config_docs:
      OnGenerateDocs(false);
      return true;
    case eCMD_find:
    case eCMD_find_next:
    case eCMD_find_previous:
      // The difference is the hook's 0, 1 or 2, so the codes for find, next and previous must stay
      // consecutive and in this order.
      if (focused != nullptr && IsLogWindow(focused) && hooks.find) hooks.find(focused, command - eCMD_find);
      return true;
    case eCMD_log_window:
      OnLogWindow();
      return true;
    case eCMD_log_details:
      OnLogWindowDetails();
      return true;
    case eCMD_clear_log:
      if (m_log_window != nullptr && hooks.clear) hooks.clear(m_log_window);
      return true;
    case eCMD_ignore_inquiry:
      // Both handlers must be set. The toggle handler returns the new state, which becomes the
      // check mark.
      if (focused != nullptr && m_is_results_window != nullptr && m_is_results_window(focused) && m_toggle_ignore)
        CheckMenuItem(eCMD_ignore_inquiry, m_toggle_ignore(focused));
      return true;
    case eCMD_hci_control:
    case eCMD_diagnostics:
    case eCMD_throughput:
    case eCMD_sco:
    case eCMD_hid:
    case eCMD_otafwu:
      // The distance from eCMD_hci_control is used as the kind, so these six codes must run in the
      // same order as the first six tool window kinds. The two download kinds are therefore given
      // by name below.
      OpenToolWindow(command - eCMD_hci_control);
      return true;
    case eCMD_hci_download:
      OpenToolWindow(eTWK_hci_download);
      return true;
    case eCMD_download:
      OpenToolWindow(eTWK_download);
      return true;
    case eCMD_sdp:
    case eCMD_usb_hid:
      return true;
    case eCMD_speech_16k:
      SetSpeechBandwidth(16000);
      return true;
    case eCMD_speech_8k:
      SetSpeechBandwidth(8000);
      return true;
    case eCMD_proprietary:
      OnToggleProprietaryMode();
      return true;
    case eCMD_download_autoclose:
      OnToggleDownloadAutoclose();
      return true;
    case eCMD_sleep: {
      // Sleep goes to the front-most window, and does nothing unless that is an HCI control
      // window.
      MDIChildWindow_t* front = WindowAt(0);
      if (KindOfWindow(front) == eTWK_hci_control) static_cast<HCIControlWindowBase_t*>(front)->SendSleepRequest();
      return true;
    }
    case eCMD_close_all:
      CloseAllWindows();
      return true;
    case eCMD_log_debug_output:
      OnLogToDebugOutput();
      return true;
    case eCMD_usb_stats:
    case eCMD_sdio_stats:
      OnDriverStatistics(command == eCMD_usb_stats);
      return true;
    default:
      return false;
  }
}

void BTApp_t::ShowAbout() {
  AboutBox_t box(cAboutText);
  box.Run();
}

// ---- Tool windows -----------------------------------------------------------------

bool BTApp_t::IsWindowOpen(const char* transport, int kind) {
  if (kind < 0 || kind >= eTWK_count) {
    ASSERT_FAILED("Need to implement BTApp_t::IsWindowOpen for new context");
    return false;
  }
  List_t<BTToolWindow_t>& list = m_tool_windows[kind];
  for (int32 i = 0; i < list.CountItems(); ++i)
    if (transport != nullptr && strcmp(list.ItemAt(i)->Transport(), transport) == 0) return true;
  return false;
}

// Keeps one window per kind and transport: if there is one already it is activated and returned,
// and the features passed in are ignored. Null is returned when the kind has no factory or the
// factory yields no window, and the list then stays as it was.
BTToolWindow_t* BTApp_t::OpenToolWindowOnTransport(int kind, const char* transport, const char* features) {
  List_t<BTToolWindow_t>& list = ToolWindows(kind);
  for (int32 i = 0; i < list.CountItems(); ++i) {
    if (strcmp(list.ItemAt(i)->Transport(), transport) == 0) {
      list.ItemAt(i)->Activate();
      return list.ItemAt(i);
    }
  }
  if (!HasToolWindowFactory(kind)) return nullptr;
  // Empty features are passed on as null, so a factory sees one form of "no features".
  if (features != nullptr && *features == 0) features = nullptr;
  BTToolWindow_t* window = ToolWindowFactoryFor(kind)(transport, features);
  if (window == nullptr) return nullptr;
  list.AddItem(window);
  if (kind == eTWK_hci_control) EnableMenuItem(eCMD_sleep, true);
  // This comes after the window joined the list, because the menus are rebuilt from the list.
  if (kind == eTWK_throughput || kind == eTWK_sco) TestWindowsChanged(kind);
  return window;
}

// Asks for the transport first; cancelling the dialog opens nothing.
void BTApp_t::OpenToolWindow(int kind) {
  if (!HasToolWindowFactory(kind)) return;
  TransportSelectDialog_t dialog;
  std::string features;
  const char* chosen = dialog.Run(kind, features);
  if (chosen == nullptr) return;
  std::string transport = chosen;
  OpenToolWindowOnTransport(kind, transport.c_str(), features.empty() ? nullptr : features.c_str());
}

// Finds or opens a window of the kind that fits the front-most window. From a tool window of
// another kind it looks for the same transport; from one of the same kind it moves on to another
// of that kind; otherwise it takes any existing one. Where nothing fits, it opens one on the front
// window's transport, or asks for a transport if there is none to take over.
void BTApp_t::OpenToolWindowForActiveWindow(int kind) {
  if (kind < 0 || kind >= eTWK_count) {
    ASSERT_FAILED("Unhandled transport window type");
    return;
  }
  if (CountWindows() == 0) {
    OpenToolWindow(kind);
    return;
  }
  MDIChildWindow_t* front = WindowAt(0);
  int front_kind = KindOfWindow(front);
  bool have_source = false;
  std::string source_transport;
  std::string source_features;
  // An HCI download window does not lend its transport; it is treated like a window without one.
  if (front_kind >= 0 && front_kind != kind && front_kind != eTWK_hci_download) {
    BTToolWindow_t* tool = static_cast<BTToolWindow_t*>(front);
    have_source = true;
    source_transport = tool->Transport();
    source_features = tool->Features() ? tool->Features() : "";
  }
  MDIChildWindow_t* target = nullptr;
  for (int32 i = 0; i < CountWindows(); ++i) {
    MDIChildWindow_t* window = WindowAt(i);
    if (KindOfWindow(window) != kind) continue;
    BTToolWindow_t* tool = static_cast<BTToolWindow_t*>(window);
    if (front_kind == kind) {
      // Taking the back-most window makes repeated calls go round. With A, B, C from front to
      // back, C is activated, giving C, A, B, and the next call activates B.
      if (window != front) target = window;  // the back-most one wins
    } else if (have_source) {
      if (source_transport == tool->Transport()) target = window;
    } else if (target == nullptr) {
      target = window;  // the front-most one
    }
  }
  if (target != nullptr) {
    target->Activate();
    return;
  }
  if (have_source) {
    bool download = kind == eTWK_hci_download || kind == eTWK_download;
    std::string features = AdjustSUNegFeatures(source_features, download);
    std::string transport = source_transport;
    // A download window is opened on the name without a trailing "slip": "COM3slip" has 8
    // characters, the last 4 match, and "COM3" remains. The search above used the full name, so a
    // download window already on "COM3" is found by OpenToolWindowOnTransport instead.
    if (kind == eTWK_download && transport.size() >= 4 && transport.compare(transport.size() - 4, 4, "slip") == 0)
      transport.erase(transport.size() - 4);
    OpenToolWindowOnTransport(kind, transport.c_str(), features.empty() ? nullptr : features.c_str());
    return;
  }
  OpenToolWindow(kind);
}

// The window must still be able to answer Kind(). It leaves the list before the menus are rebuilt,
// otherwise the other test windows would still offer it as a partner.
void BTApp_t::ToolWindowDestroyed(BTToolWindow_t* window) {
  int kind = window->Kind();
  if (kind < 0 || kind >= eTWK_count) return;
  m_tool_windows[kind].RemoveItemIfPresent(window);
  if (kind == eTWK_throughput || kind == eTWK_sco) TestWindowsChanged(kind);
  // The sleep item stays enabled while another HCI control window remains. The menu is left alone
  // during quitting.
  if (kind == eTWK_hci_control && !IsQuitting()) EnableMenuItem(eCMD_sleep, m_tool_windows[kind].CountItems() != 0);
}

// Only posts a message. Its handler activates the transport's HCI control window and clicks its
// transport check box, and does nothing if there is no such window.
void BTApp_t::CreateHCIControlWindow(const char* transport) {
  PostToSelf(eWMSG_create_hci_control, transport ? transport : "", 0);
}

void BTApp_t::UpdateIgnoreInquiryResultsMenuItem(bool checked, bool enabled) {
  if (MainFrameWindowHandle() == nullptr || IsQuitting()) return;
  CheckMenuItem(eCMD_ignore_inquiry, checked);
  EnableMenuItem(eCMD_ignore_inquiry, enabled);
}

void BTApp_t::SetIgnoreInquiryHandler(bool (*toggle)(MDIChildWindow_t*), bool (*is_results_window)(MDIChildWindow_t*)) {
  m_toggle_ignore = toggle;
  m_is_results_window = is_results_window;
}

// The value is stored even before the main window exists; just the menu update is skipped then.
// The item of the current rate is disabled: at 16000 the 16k item is off and the 8k item is on.
void BTApp_t::SetSpeechBandwidth(uint32 hz) {
  SCO_SPEECH_BANDWIDTH_HZ = hz;
  if (MainFrameWindowHandle() == nullptr) return;
  EnableMenuItem(eCMD_speech_16k, hz == 8000);
  EnableMenuItem(eCMD_speech_8k, hz == 16000);
}

// Stores the rate at once and leaves the menu to the posted message, which ends in
// SetSpeechBandwidth.
void BTApp_t::SpeechBandwidthChanged(uint32 hz) {
  SCO_SPEECH_BANDWIDTH_HZ = hz;
  PostToSelf(eWMSG_speech_bandwidth, nullptr, hz);
}

// The mode is kept by the server link, so it is read there and inverted rather than taken from the
// check mark.
void BTApp_t::OnToggleProprietaryMode() {
  bool on = !AppLink().ProprietaryMode();
  AppLink().SetProprietaryMode(on);
  CheckMenuItem(eCMD_proprietary, on);
  SetMenuItemText(eCMD_proprietary, on ? "Proprietary Mode (click to turn OFF)" : "Proprietary Mode (click to turn ON)");
}

void BTApp_t::OnToggleDownloadAutoclose() {
  bool on = !g_download_autoclose.load();
  g_download_autoclose = on;
  CheckMenuItem(eCMD_download_autoclose, on);
  SetMenuItemText(eCMD_download_autoclose,
                  on ? "Download Autoclose (click to disable)" : "Download Autoclose (click to enable)");
}

// If the live log is in front, it is sent behind the other windows instead of being closed;
// otherwise OnLogWindow deals with it.
void BTApp_t::ToggleLiveLogWindow() {
  if (m_log_window != nullptr && WindowAt(0) == m_log_window) {
    std::vector<MDIChildWindow_t*> others;
    for (int32 i = 0; i < CountWindows(); ++i)
      if (!IsLogWindow(WindowAt(i))) others.push_back(WindowAt(i));
    // Activating from back to front keeps the order of the others. With Log, A, B the calls are B
    // and then A, which leaves A, B, Log.
    for (auto it = others.rbegin(); it != others.rend(); ++it) (*it)->Activate();
    return;
  }
  OnLogWindow();
}
