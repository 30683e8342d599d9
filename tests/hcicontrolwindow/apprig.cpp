// The in-process program rig of the end-to-end tests.
#include "freeport.h"
#include "apprig.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QImage>
#include <QListWidget>
#include <QTimer>
#include <QWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "btapp/btapp.h"
#include "btapp/transportselectdialog.h"
#include "btlogwindow/ui/btlogwindow.h"
#include "hcicontrolwindow/hcicontrolwindow.h"
#include "testenv.h"
#include "win32support/ui/mdichildwindow.h"
#include "win32support/ui/modaldialog.h"
#include "win32support/ui/programentry.h"

#ifndef HARPWISE_DEFS_DIR
#error "HARPWISE_DEFS_DIR names the shipped definition files"
#endif

namespace apprig {

namespace {

// QApplication keeps a reference to argc and uses argv for its whole life, so all three have
// static storage. The name is a writable array because argv takes non-const strings.
int g_argc = 1;
char g_arg0[] = "harpwise";
char* g_argv[] = {g_arg0, nullptr};

// What the transport select dialog's hook is asked to do and what it saw.
struct DialogRequest_t {
  std::string port;
  std::string rate;
  bool ran = false;
  bool listed = false;
  std::string tooltip;
};
// The run hook is handed only the dialog, so its inputs (port, rate) and its findings (ran,
// listed, tooltip) travel through this global. OpenHCIControlWindow resets it before each use.
DialogRequest_t g_request;

// Looks the port up before answering, because AnswerSerialPort ends by clicking OK. findText
// matches the whole text with case, so "com5" does not find "com50". A port that is not listed
// leaves the tooltip empty.
void ChooseSerialPort(TransportSelectDialog_t& dialog) {
  g_request.ran = true;
  if (auto* ports = qobject_cast<QComboBox*>(GetDlgItem(dialog.WindowHandle(), kTSD_uart_port_combo))) {
    const int index = ports->findText(QString::fromStdString(g_request.port));
    g_request.listed = index >= 0;
    if (index >= 0) g_request.tooltip = ports->itemData(index, Qt::ToolTipRole).toString().toStdString();
  }
  AnswerSerialPort(dialog, g_request.port, g_request.rate);
}

// The port OpenToolWindow's dialog answers with.
std::string g_tool_port;
void ChooseToolPort(TransportSelectDialog_t& dialog) { AnswerSerialPort(dialog, g_tool_port); }

}  // namespace

QApplication* App() {
  // Built on the first call and handed out again on later ones. The platform variable has to be
  // set before the constructor runs, since that is where Qt picks its platform plugin; a value
  // already present is kept.
  static QApplication* s_app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(g_argc, g_argv);
  }();
  return s_app;
}

// The condition is tested before each round and once more after the last, so what the final
// round's events achieved still counts. With the default 4000 rounds the 2 ms sleeps alone add up
// to about 8 seconds.
bool WaitUntil(const std::function<bool()>& done, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ::usleep(2000);
  }
  return done();
}

// Handling one event can post others, such as a layout request followed by a repaint, hence
// several passes. No condition is tested here; use WaitUntil for a definite outcome.
void Settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Stops at the first definition file that is missing; those copied before it stay in the program
// folder.
bool InstallDefinitions() {
  std::string program = testenv::Dir() + "/program";
  for (const char* name : {"HCIDef.txt", "DiagDef.txt", "LMPDef.txt", "HIDDef.txt"}) {
    std::string from = std::string(HARPWISE_DEFS_DIR) + "/" + name;
    if (!testenv::FileExists(from)) return false;
    testenv::WriteFile(program + "/" + name, testenv::ReadFile(from));
  }
  return true;
}

uint16 FreePort() { return testenv::FreeLoopbackPort(); }

int RunProgram(const std::function<void()>& script, int show_command) {
  // The application object has to exist before the timer below is started, because timers need the
  // event dispatcher it sets up.
  App();
  uint16 port = FreePort();
  // The port goes in as part of the command line: port 40123 gives "USEPORT_40123".
  std::string line = "USEPORT_" + std::to_string(port);
  // A zero timer fires only once events are processed, so the script starts after HarpwiseEntry
  // has taken over. The script is captured by value, and the quit request follows it so that the
  // entry call can return.
  QTimer::singleShot(0, [script]() {
    script();
    g_app.QuitApplication();
  });
  return HarpwiseEntry(g_argc, g_argv, line.c_str(), show_command);
}

// Sets the choices first and clicks OK last, so the dialog is accepted with all of them in place.
// A control that is not found is skipped.
void AnswerSerialPort(TransportSelectDialog_t& dialog, const std::string& port, const std::string& rate) {
  WindowHandle_t handle = dialog.WindowHandle();
  if (auto* radio = qobject_cast<QAbstractButton*>(GetDlgItem(handle, kTSD_uart_radio))) radio->click();
  if (auto* ports = qobject_cast<QComboBox*>(GetDlgItem(handle, kTSD_uart_port_combo))) {
    const int index = ports->findText(QString::fromStdString(port));
    // A listed port is selected by its index; one that is not listed is typed in as text, which
    // takes effect only if the combo box is editable. The rate below is handled the same way.
    if (index >= 0)
      ports->setCurrentIndex(index);
    else
      ports->setEditText(QString::fromStdString(port));
  }
  if (auto* rates = qobject_cast<QComboBox*>(GetDlgItem(handle, kTSD_uart_baud_combo))) {
    const int index = rates->findText(QString::fromStdString(rate));
    if (index >= 0)
      rates->setCurrentIndex(index);
    else
      rates->setEditText(QString::fromStdString(rate));
  }
  // The pseudo-terminal of the bridge has no modem lines.
  if (auto* flow = qobject_cast<QAbstractButton*>(GetDlgItem(handle, kTSD_flow_control_check)))
    if (flow->isChecked()) flow->click();
  if (auto* ok = qobject_cast<QAbstractButton*>(GetDlgItem(handle, IDOK))) ok->click();
}

BTToolWindow_t* OpenToolWindow(int kind, uint16 command, const std::string& port) {
  g_tool_port = port;
  // The hook is set only around OnCommand, so the dialog must run and be answered inside that
  // call. Clearing it afterwards keeps later dialogs from being answered with this port.
  TransportSelectDialog_t::SetRunHook(ChooseToolPort);
  List_t<BTToolWindow_t>& windows = g_app.ToolWindows(kind);
  const int32 before = windows.CountItems();
  g_app.OnCommand(command);
  TransportSelectDialog_t::SetRunHook(nullptr);
  // Success is judged by the list having grown by exactly one; the new window is then taken from
  // the end of the list.
  if (windows.CountItems() != before + 1) return nullptr;
  return windows.ItemAt(windows.CountItems() - 1);
}

HCIControlWindow_t* OpenHCIControlWindow(int port, uint32 baud_rate, bool* listed, std::string* tooltip) {
  // Starts from a fresh request so that ran, listed and tooltip cannot carry over from an earlier
  // call. Port 5 at 115200 becomes "com5" and "115200".
  g_request = DialogRequest_t();
  g_request.port = "com" + std::to_string(port);
  g_request.rate = std::to_string(baud_rate);
  TransportSelectDialog_t::SetRunHook(ChooseSerialPort);
  List_t<BTToolWindow_t>& windows = g_app.ToolWindows(eTWK_hci_control);
  int32 before = windows.CountItems();
  g_app.OnCommand(eCMD_hci_control);
  TransportSelectDialog_t::SetRunHook(nullptr);
  // Both results are written before the window count is checked, so a caller can read them even
  // when null is returned. If the dialog never ran, listed is false.
  if (listed != nullptr) *listed = g_request.ran && g_request.listed;
  if (tooltip != nullptr) *tooltip = g_request.tooltip;
  if (windows.CountItems() != before + 1) return nullptr;
  return static_cast<HCIControlWindow_t*>(windows.ItemAt(windows.CountItems() - 1));
}

bool ActivateHCI(HCIControlWindow_t* window) {
  auto* box = qobject_cast<QAbstractButton*>(window->Control(kHCW_active_check));
  if (box == nullptr) return false;
  // A click toggles the box, so this is meant for a window whose box is still off. The wait
  // processes events, which lets the program carry on with the activation in this same thread.
  box->click();
  return WaitUntil([window]() { return window->HCIActive(); });
}

BTLogWindow_t* LiveLogWindow() { return static_cast<BTLogWindow_t*>(g_app.LiveLogWindow()); }

std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  BTLogWindow_t* window = LiveLogWindow();
  if (window == nullptr) return lines;
  int count = window->View().GetItemCount();
  for (int i = 0; i < count; ++i) {
    const char* text = window->ItemText(i);
    // A null text is stored as an empty line, so positions in the result stay equal to item
    // indexes in the window.
    lines.push_back(text != nullptr ? text : "");
  }
  return lines;
}

// The parts may occur in any order and may overlap, but all must be in the same line, with
// matching case. An empty list of parts is met by any line. The log is read afresh on each call,
// so this can serve as a WaitUntil condition.
bool LogHasLine(const std::vector<std::string>& parts) {
  for (const std::string& line : LogLines()) {
    bool all = true;
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

bool SaveScreenshot(const char* name) {
#ifdef HARPWISE_SCREENSHOT_DIR
  QWidget* frame = g_app.MainFrameWindowHandle();
  if (frame == nullptr) return false;
  Settle();
  QDir().mkpath(HARPWISE_SCREENSHOT_DIR);
  QImage picture = frame->grab().toImage();
  // QImage picks the file format from the suffix of the name, so the name needs one, such as
  // ".png".
  return !picture.isNull() && picture.save(QString(HARPWISE_SCREENSHOT_DIR) + "/" + name);
#else
  return false;
#endif
}

bool SaveWindowScreenshot(QWidget* window, const char* name) {
#ifdef HARPWISE_SCREENSHOT_DIR
  if (window == nullptr) return false;
  Settle();
  QWidget* shown = window;
  // Climbs from the window itself to the nearest MDI subwindow, so that the frame and title bar
  // are in the picture. If there is none, the window alone is grabbed.
  for (QWidget* up = window; up != nullptr; up = up->parentWidget())
    if (qobject_cast<QMdiSubWindow*>(up) != nullptr) {
      shown = up;
      break;
    }
  QDir().mkpath(HARPWISE_SCREENSHOT_DIR);
  QImage picture = shown->grab().toImage();
  return !picture.isNull() && picture.save(QString(HARPWISE_SCREENSHOT_DIR) + "/" + name);
#else
  (void)window;
  (void)name;
  return false;
#endif
}

namespace {

std::string Describe(QWidget* widget) {
  QString text;
  if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
  if (auto* combo = qobject_cast<QComboBox*>(widget)) text = combo->currentText();
  return std::string(widget->metaObject()->className()) + " \"" + text.toStdString() + "\"";
}

// Where the control draws: a label only its text (left and vertically
// centred as the window's labels are), everything else its whole box.
QRect DrawnRect(QWidget* widget) {
  auto* label = qobject_cast<QLabel*>(widget);
  if (label == nullptr) return widget->geometry();
  const QFontMetrics metrics = label->fontMetrics();
  const QRect box = widget->geometry();
  const int width = std::min(box.width(), metrics.horizontalAdvance(label->text()));
  const int height = std::min(box.height(), metrics.height());
  // Centres the text height in the box: a box at y 10 with height 20 and a text height of 14 gives
  // y 13. The result is in the parent's coordinates, like geometry().
  return QRect(box.x(), box.y() + (box.height() - height) / 2, width, height);
}

bool Checked(QWidget* widget) {
  if (qobject_cast<QGroupBox*>(widget) != nullptr) return false;
  // Word-wrapped labels are left out because the measurements here assume one line of text; empty
  // labels show nothing that could be cut.
  if (auto* label = qobject_cast<QLabel*>(widget)) return !label->text().isEmpty() && !label->wordWrap();
  return qobject_cast<QAbstractButton*>(widget) != nullptr || qobject_cast<QComboBox*>(widget) != nullptr;
}

}  // namespace

std::vector<std::string> LayoutFaults(QWidget* window) {
  std::vector<std::string> faults;
  Settle();
  const QList<QWidget*> all = window->findChildren<QWidget*>();
  std::vector<QWidget*> controls;
  for (QWidget* widget : all) {
    // isVisibleTo asks whether the widget would show if the window did, so the check also works
    // while the window itself is hidden.
    if (!widget->isVisibleTo(window) || !Checked(widget)) continue;
    // The parts of composite widgets (a combo box's own button, a dialog's
    // button box) are theirs.
    if (qobject_cast<QComboBox*>(widget->parentWidget()) != nullptr) continue;
    controls.push_back(widget);
    QSize hint = widget->sizeHint();
    // A push button's hint holds the style's minimum width; what matters is
    // that its text fits.
    if (auto* push = qobject_cast<QPushButton*>(widget))
      hint.setWidth(std::min(hint.width(), push->fontMetrics().horizontalAdvance(push->text()) + 8));
    // A combo box's hint is that of its longest item; what the reader sees
    // is the current text in the field beside the arrow.
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
      QStyleOptionComboBox option;
      option.initFrom(combo);
      // initFrom fills in only the general style fields, so editable has to be set by hand; the
      // style may place the edit field differently for it.
      option.editable = combo->isEditable();
      option.rect = combo->rect();
      const QRect field =
          combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
      const int text = combo->fontMetrics().horizontalAdvance(combo->currentText());
      // With a hint of 120, a combo width of 90 and a text of 60, a field of 70 holds 60 + 2, so
      // the hint drops to 90 and the width passes. A field of 55 does not, so 120 stays and the
      // box is reported as clipped.
      hint.setWidth(field.width() >= text + 2 ? std::min(hint.width(), combo->width()) : hint.width());
    }
    // A check box or radio button shows its text and mark whole when it is
    // as high as the taller of them with a pixel to spare above and below
    // (its hint holds the style's focus frame as well).
    if (auto* mark = qobject_cast<QAbstractButton*>(widget);
        mark != nullptr && qobject_cast<QPushButton*>(widget) == nullptr) {
      const bool radio = qobject_cast<QRadioButton*>(widget) != nullptr;
      const int indicator = widget->style()->pixelMetric(
          radio ? QStyle::PM_ExclusiveIndicatorHeight : QStyle::PM_IndicatorHeight, nullptr, widget);
      // One 2 is the spare pixel above and below; the other offsets the 2 that the height test
      // below subtracts. With a mark of 13 and a text height of 16 the hint becomes at most 20, so
      // a height of 18 passes and 17 does not.
      hint.setHeight(std::min(hint.height(), std::max(indicator, mark->fontMetrics().height()) + 2 + 2));
    }
    // A box a pixel or two lower than its hint still shows its text whole
    // (the hint holds the style's frame margins).
    if (widget->width() < hint.width() || widget->height() < hint.height() - 2)
      faults.push_back("clipped: " + Describe(widget) + " " + std::to_string(widget->width()) + "x" +
                       std::to_string(widget->height()) + " < " + std::to_string(hint.width()) + "x" +
                       std::to_string(hint.height()));
  }
  // Each pair is compared once. Only controls of the same parent are compared, because their
  // rectangles share one coordinate system; edges that merely touch do not count as an overlap.
  for (size_t i = 0; i < controls.size(); i++)
    for (size_t j = i + 1; j < controls.size(); j++)
      if (controls[i]->parentWidget() == controls[j]->parentWidget() &&
          DrawnRect(controls[i]).intersects(DrawnRect(controls[j])))
        faults.push_back("crowded: " + Describe(controls[i]) + " / " + Describe(controls[j]));
  return faults;
}

std::vector<std::string> LayoutFaults(MDIChildWindow_t* window) {
  // The interior goes first, and its Settle call lets pending layout work finish before the frame
  // is measured.
  std::vector<std::string> faults = LayoutFaults(window->WindowHandle());
  std::string title;
  window->GetTitle(title);
  if (window->GetFrame().Width() < window->FrameWidthForTitle())
    faults.push_back("title cut: \"" + title + "\" " + std::to_string(window->GetFrame().Width()) + " < " +
                     std::to_string(window->FrameWidthForTitle()));
  return faults;
}

// ---- The far side's host -------------------------------------------------------------

RawHost::~RawHost() {
  // The host owns the descriptor it was given, so the caller must not close it too.
  if (m_fd >= 0) ::close(m_fd);
}

bool RawHost::SendCommand(uint16 opcode, const std::vector<uint8>& parameters) {
  // Packet type, opcode with the low byte first, then the parameter count. Opcode 0x0C03 without
  // parameters goes out as 01 03 0C 00. The count is a single byte, so at most 255 parameters fit.
  std::vector<uint8> packet = {0x01, (uint8)(opcode & 0xFF), (uint8)(opcode >> 8), (uint8)parameters.size()};
  packet.insert(packet.end(), parameters.begin(), parameters.end());
  // One packet per write: the emulator takes whole packets only.
  return ::write(m_fd, packet.data(), packet.size()) == (ssize_t)packet.size();
}

// Bytes left over from one read stay in m_buffer for the next call, so packets may arrive split or
// several at once. wait_ms limits each poll, not the whole call.
bool RawHost::ReadEvent(std::vector<uint8>& event, int wait_ms) {
  for (;;) {
    // Skip whatever is not an event (ACL or SCO data of the far side).
    while (!m_buffer.empty()) {
      uint8 type = m_buffer[0];
      // The bytes needed before the length field can be read: 3 for an event, 5 for ACL, 4 for
      // SCO. Any other type byte counts as a packet of one and is dropped, so reading goes on at
      // the next byte.
      size_t need = type == 0x04 ? 3 : type == 0x02 ? 5 : type == 0x03 ? 4 : 1;
      if (m_buffer.size() < need) break;
      // For the event 04 0E 04 01 03 0C 00 the total is 3 + 4 = 7. ACL has a two-byte length, low
      // byte first: 1B 00 gives 5 + 27 = 32.
      size_t total = type == 0x04   ? 3 + (size_t)m_buffer[2]
                     : type == 0x02 ? 5 + ((size_t)m_buffer[3] | ((size_t)m_buffer[4] << 8))
                     : type == 0x03 ? 4 + (size_t)m_buffer[3]
                                    : 1;
      if (m_buffer.size() < total) break;
      if (type == 0x04) {
        // Drops only the type byte, so event[0] is the code, event[1] the length, and the
        // parameters start at index 2.
        event.assign(m_buffer.begin() + 1, m_buffer.begin() + (long)total);
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + (long)total);
        return true;
      }
      m_buffer.erase(m_buffer.begin(), m_buffer.begin() + (long)total);
    }
    pollfd entry = {m_fd, POLLIN, 0};
    // Zero means the wait ran out and a negative value an error; both return false, and a partial
    // packet stays buffered.
    if (::poll(&entry, 1, wait_ms) <= 0) return false;
    uint8 chunk[1024];
    ssize_t got = ::read(m_fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    m_buffer.insert(m_buffer.end(), chunk, chunk + got);
  }
}

// Events with another code are consumed and lost, so wait for events in the order they are
// expected.
bool RawHost::WaitForEvent(uint8 code, std::vector<uint8>* out, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    std::vector<uint8> event;
    if (ReadEvent(event, 5)) {
      if (event.size() >= 2 && event[0] == code) {
        if (out != nullptr) out->assign(event.begin() + 2, event.end());
        return true;
      }
      // Goes straight to the next read, so queued events are drained without a pause; each one
      // still uses up a round.
      continue;
    }
    // The program under test runs in this thread: let it work meanwhile.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
  }
  return false;
}

bool RawHost::WaitForCommandComplete(uint16 opcode, std::vector<uint8>* out, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    std::vector<uint8> parameters;
    if (!WaitForEvent(0x0E, &parameters, rounds)) return false;
    // Byte 0 is the command packet count and bytes 1 and 2 the opcode, low byte first. Parameters
    // 01 03 0C 00 match opcode 0x0C03, and out receives the remaining 00. Completions of other
    // commands are discarded, as are all other events met on the way.
    if (parameters.size() >= 3 && (parameters[1] | (parameters[2] << 8)) == opcode) {
      if (out != nullptr) out->assign(parameters.begin() + 3, parameters.end());
      return true;
    }
  }
  return false;
}

}  // namespace apprig
