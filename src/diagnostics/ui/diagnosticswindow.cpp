/*
 * Shows one column of controls per transport, built from the diagnostics command database, and
 * turns clicks into requests to the server. The command list and the control list run in parallel:
 * entry i of one belongs to entry i of the other, and the control's id is kDGW_first_command plus
 * i. Clicks ask for changes, while the protocol state comes back through TransportProtocolChanged,
 * which alone sets m_hci_active and so enables the command controls. Failed event requests come
 * back through HandleNotification, which unchecks the box again. The event boxes themselves are
 * the record of what is switched on, so they must be read before they are cleared.
 */
#include "diagnostics/ui/diagnosticswindow.h"

#include <QKeyEvent>
#include <QWidget>

#include <algorithm>
#include <cstring>

#include "btapp/appserverlink.h"
#include "btapp/apptitles.h"
#include "btapp/btapp.h"
#include "btprotocol/transportidentifier.h"
#include "btclientserver/btdbfwpacketdecoder.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/ui/commandparametersdialog.h"
#include "win32support/assertsupport.h"
#include "win32support/messagecodes.h"
#include "win32support/ui/filedialogs.h"

namespace {

// Used both when the window registers and when the box is clicked, so both ask for the same HCI
// settings.
TranProtocol_t HCIProtocol(bool active) {
  return active ? TranProtocol_t(eBTTP_hci, 0, true, false) : TranProtocol_t(eBTTP_idle);
}

BTToolWindow_t* CreateWindow(const char* transport, const char* features) {
  return new DiagnosticsWindow_t(transport, features);
}

// Vertical gaps: the first command control sits this far below the
// "HCI protocol active" box, each further one this far below the previous.
constexpr int32 cFirstGap = 17;
constexpr int32 cGap = 9;
constexpr int32 cMaxWidth = 300;

}  // namespace

namespace {
// The trace decoder's question for its database: the open-file dialog for
// text files, starting at the database loaded last.
bool ChooseTraceDatabase(const char* title, const char* initial_path, std::string& chosen) {
  std::string folder;
  std::string file;
  const std::string path = initial_path != nullptr ? initial_path : "";
  // "/logs/trace.txt" splits into folder "/logs" and file "trace.txt"; a path without a slash is
  // taken whole as the file name.
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    folder = path.substr(0, slash);
    file = path.substr(slash + 1);
  } else {
    file = path;
  }
  return ShowCommonFileDialog(true, nullptr, "txt", folder.empty() ? nullptr : folder.c_str(),
                              file.empty() ? nullptr : file.c_str(), "TraceDB Files (*.txt)|*.txt||", chosen);
}
}  // namespace

void RegisterDiagnosticsWindows() {
  BTApp_t::SetToolWindowFactory(eTWK_diagnostics, CreateWindow);
  BTDBFWPacketDecoder_t::SetFileChooser(ChooseTraceDatabase);
}

bool DiagnosticsWindow_t::RegistersEvents(const HCICommandInfo_t* command) {
  return command->CountDiagRegisterEvents() > 0;
}

MDIChildWindow_t::CreateInfo_t DiagnosticsWindow_t::MakeInfo(const char* transport) {
  // The returned info holds a bare pointer into this string, so it must outlive the call. The next
  // call overwrites it, which makes an info valid only until then.
  static std::string s_title;
  s_title = BuildWindowTitle("Diagnostics", transport, false, 0, true, false);
  CreateInfo_t info;
  info.title = s_title.c_str();
  info.window_class_name = "Diagnostics Control Window";
  info.frame = g_app.Prefs().GetDiagnosticsWindowRect(transport);
  info.icon_id = kMainIconId;
  return info;
}

// The controls must exist before TransportProtocolChanged runs, since that method checks, enables
// and focuses them.
DiagnosticsWindow_t::DiagnosticsWindow_t(const char* transport, const char* features)
    : BTToolWindow_t(eTWK_diagnostics, MakeInfo(transport), transport, features) {
  // Commands that register events first, then the others, each in opcode
  // order (the database keeps them in opcode order).
  for (int32 i = 0; i < g_diagdef_db.CountCommands(); i++)
    if (RegistersEvents(g_diagdef_db.CommandAt(i))) m_commands.push_back(g_diagdef_db.CommandAt(i));
  for (int32 i = 0; i < g_diagdef_db.CountCommands(); i++)
    if (!RegistersEvents(g_diagdef_db.CommandAt(i))) m_commands.push_back(g_diagdef_db.CommandAt(i));
  ASSERT_TEXT(!m_commands.empty(), "Diagnostics definition must include commands");
  BuildControls();
  g_app.TransportSharingRegistrar_t::RegisterWindow(Transport(), HCIProtocol(true), Features());
  // Puts the controls into their idle look: the command controls are disabled and the event boxes
  // cleared until HCI is reported.
  TransportProtocolChanged(TranProtocol_t(eBTTP_idle), false);
  FocusControl(m_active_check, false);
}

// Places the controls from top to bottom. y is the top of the next control and right the furthest
// edge so far; the window's size is worked out from both at the end.
void DiagnosticsWindow_t::BuildControls() {
  WindowHandle_t client = WindowHandle();
  // Grows a control to Qt's size hint where the computed frame is too small, and does not shrink
  // it below that frame. Positions are therefore taken from the control's real size afterwards.
  auto fit = [](WindowHandle_t handle, int32 width, int32 height) {
    QSize hint = handle->sizeHint();
    handle->resize(std::max(width, hint.width()), std::max(height, hint.height()));
  };
  const char* active_label = "HCI protocol active";
  Rect_t check = CheckBoxFrame(active_label);
  const int32 x = 4;
  int32 y = 6;
  m_active_check = CreateControlWindow("BUTTON", active_label, WS_VISIBLE | WS_TABSTOP | BS_CHECKBOX, 0, x, y,
                                       check.Width(), check.Height(), client, kDGW_active_check);
  fit(m_active_check, check.Width(), check.Height());
  y += m_active_check->height() + cFirstGap;

  // Every push button is as wide as the widest one.
  int32 button_width = 0;
  // Measured before the placing loop, because the first button already needs the width of the
  // widest.
  for (const HCICommandInfo_t* command : m_commands)
    if (!RegistersEvents(command)) button_width = std::max(button_width, ButtonFrame(command->Name(), false, false).Width());
  int32 right = x + m_active_check->width();
  for (size_t i = 0; i < m_commands.size(); i++) {
    const HCICommandInfo_t* command = m_commands[i];
    WindowHandle_t control;
    if (RegistersEvents(command)) {
      Rect_t frame = CheckBoxFrame(command->Name());
      // OnButtonClicked gets the index back by subtracting kDGW_first_command: the third command
      // has id 202 and index 2.
      control = CreateControlWindow("BUTTON", command->Name(), WS_VISIBLE | WS_TABSTOP | BS_CHECKBOX, 0, x, y,
                                    frame.Width(), frame.Height(), client, kDGW_first_command + (int)i);
      fit(control, frame.Width(), frame.Height());
    } else {
      Rect_t frame = ButtonFrame(command->Name(), false, false);
      control = CreateControlWindow("BUTTON", command->Name(), WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, x, y,
                                    button_width, frame.Height(), client, kDGW_first_command + (int)i);
      fit(control, button_width, frame.Height());
    }
    control->setEnabled(false);
    m_controls.push_back(control);
    right = std::max(right, x + (int32)control->width());
    y += control->height() + cGap;
  }
  // The window fits the column exactly.
  const int32 height = CaptionHeight() + y + FrameWidth();
  Rect_t frame = GetFrame();
  frame.bottom = frame.top + height;
  SetFrame(frame);
  // Minimum and maximum height are equal, so the user can change the width alone. The 4 on the
  // right matches the left margin x.
  SetMinimumSize(FrameWidth() * 2 + right + 4, height);
  SetMaximumSize(cMaxWidth, height);
}

DiagnosticsWindow_t::~DiagnosticsWindow_t() {
  if (m_command_parameters_dialog != nullptr) {
    CommandParametersDialog_t* dialog = m_command_parameters_dialog;
    // Cleared before Close, so that a call back into CommandParametersDialogClosed finds nothing
    // left to clear.
    m_command_parameters_dialog = nullptr;
    dialog->Close();
  }
  // Must come while the boxes still exist and hold their checks, as they tell which events to
  // switch off.
  DisableCheckedEvents();
  g_app.TransportSharingRegistrar_t::UnregisterWindow(Transport());
  SaveState();
}

void DiagnosticsWindow_t::SaveState() { g_app.Prefs().SetDiagnosticsWindowRect(Transport(), GetFrame()); }

// Returns the first match, or -1 for an unknown or null name.
int DiagnosticsWindow_t::IndexOfCommand(const char* name) const {
  for (size_t i = 0; i < m_commands.size(); i++)
    if (name != nullptr && std::strcmp(m_commands[i]->Name(), name) == 0) return (int)i;
  return -1;
}

void DiagnosticsWindow_t::PostEnable(const HCICommandInfo_t* command, bool on) {
  AppLink().EnableDiagEvent(Transport(), command->Name(), on);
}

// Leaves the boxes as they are, so a second call posts the same requests again;
// TransportProtocolChanged clears them.
void DiagnosticsWindow_t::DisableCheckedEvents() {
  for (size_t i = 0; i < m_commands.size(); i++)
    if (RegistersEvents(m_commands[i]) && GetButtonCheck(m_controls[i])) PostEnable(m_commands[i], false);
}

void DiagnosticsWindow_t::TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) {
  m_hci_active = protocol.Protocol() == eBTTP_hci;
  SetButtonCheck(m_active_check, m_hci_active);
  if (IsSerialIdentifier(Transport())) {
    std::string title = BuildWindowTitle("Diagnostics", Transport(), m_hci_active,
                                         m_hci_active ? protocol.BaudRate() : 0, protocol.FlowControl(), protocol.Slip());
    std::string current;
    GetTitle(current);
    // Set only when the text differs, so repeated reports of the same protocol leave the title
    // alone.
    if (current != title) SetTitle(title.c_str());
  }
  for (size_t i = 0; i < m_controls.size(); i++) {
    m_controls[i]->setEnabled(m_hci_active);
    // Clears the box without posting anything. Whoever wants the events switched off must call
    // DisableCheckedEvents before this point.
    if (!m_hci_active && RegistersEvents(m_commands[i])) SetButtonCheck(m_controls[i], false);
  }
  // A disabled control cannot take the focus, so outside HCI it goes to the protocol box.
  FocusControl(m_hci_active && !m_controls.empty() ? m_controls[0] : m_active_check, false);
}

void DiagnosticsWindow_t::EnableDiagEventComplete(const char* command_name, status_t status) {
  if (success(status)) return;
  const int index = IndexOfCommand(command_name);
  if (index < 0) return;
  ASSERT_TEXT(RegistersEvents(m_commands[(size_t)index]), "command_info->CountDiagRegisterEvents()");
  if (!RegistersEvents(m_commands[(size_t)index])) return;
  // An unchecked box means the failed request was one to switch off, or was already handled.
  // Stopping here keeps a failing switch-off from posting another one without end.
  if (GetButtonCheck(m_controls[(size_t)index])) {
    PostEnable(m_commands[(size_t)index], false);
    SetButtonCheck(m_controls[(size_t)index], false);
  }
}

void DiagnosticsWindow_t::HandleNotification(const AsynchMessage_t& message) {
  if (message.MessageCode() == eWMSG_transport_left_hci) {
    DisableCheckedEvents();
    return;
  }
  // A failed request of the transport: the completion carries the request.
  if (message.MessageCode() != eWMSG_command_complete || message.CountBYTEARRAY('data') == 0) return;
  const status_t status = message.GetINT32('stat', 0);
  if (success(status)) return;
  int32 size = 0;
  const uint8* bytes = message.GetBYTEARRAY('data', size, 0);
  BTCommandContainer_t request;
  if (bytes == nullptr || !request.Set(bytes, size)) return;
  // Other failed requests are ignored; the text of an 'edev' request is looked up as the command's
  // name.
  if (request.Command() != 'edev' || !request.HasText()) return;
  EnableDiagEventComplete(request.Text(), status);
}

void DiagnosticsWindow_t::CommandParametersDialogClosed(CommandParametersDialog_t* dialog) {
  // The comparison keeps a dialog that was already replaced from clearing the pointer to its
  // successor.
  if (m_command_parameters_dialog == dialog) m_command_parameters_dialog = nullptr;
}

void DiagnosticsWindow_t::SendDiagCommand(const char* transport, const BTProtocolContainer_t& parameters) {
  AppLink().SendDiagCommand(transport, parameters);
}

bool DiagnosticsWindow_t::PreTranslateMessage(WindowHandle_t window, QEvent* event) {
  // The base class gets the event first, and what it handles does not reach the navigation keys.
  if (BTToolWindow_t::PreTranslateMessage(window, event)) return true;
  if (event->type() != QEvent::KeyPress) return false;
  // Tab and the arrow keys move among the controls.
  return HandleNavigationKey(event);
}

bool DiagnosticsWindow_t::OnButtonClicked(WindowHandle_t control, int id) {
  if (id == kDGW_active_check) {
    // Asks for the opposite of the last reported state, not of what the box shows.
    const bool wanted = !m_hci_active;
    // The box shows the protocol the server reports, not the click.
    SetButtonCheck(m_active_check, m_hci_active);
    g_app.SetWindowProtocol(Transport(), HCIProtocol(wanted));
    return true;
  }
  const int index = id - kDGW_first_command;
  // False leaves ids outside the command range to the caller.
  if (index < 0 || index >= (int)m_commands.size()) return false;
  if (!m_hci_active) return true;
  const HCICommandInfo_t* command = m_commands[(size_t)index];
  if (RegistersEvents(command)) {
    // A BS_CHECKBOX control does not toggle itself, so the new state is worked out and set here.
    // It shows before the server has answered; EnableDiagEventComplete takes it back on failure.
    const bool on = !GetButtonCheck(m_controls[(size_t)index]);
    SetButtonCheck(m_controls[(size_t)index], on);
    PostEnable(command, on);
    return true;
  }
  if (command->CountParams() > 0) {
    // At most one parameters dialog is open per window: a new one replaces the old.
    if (m_command_parameters_dialog != nullptr) {
      CommandParametersDialog_t* old = m_command_parameters_dialog;
      m_command_parameters_dialog = nullptr;
      old->Close();
    }
    m_command_parameters_dialog =
        new CommandParametersDialog_t(Transport(), command, 'dcmd', this, "Diagnostics Command Dialog", kMainIconId, this);
    return true;
  }
  // Without parameters there is nothing to ask, so the name alone is sent, the same way the
  // dialog's commands go through SendDiagCommand.
  BTProtocolContainer_t parameters;
  parameters.AddStringParameter("diag_command", command->Name());
  AppLink().SendDiagCommand(Transport(), parameters);
  return true;
}
