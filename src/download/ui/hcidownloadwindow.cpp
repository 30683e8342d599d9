// The HCI download window: its controls, the enabling rules, the collection
// of the parameters with their boxes, the protocol it takes on its transport,
// the hand-over of the prepared download and the status texts.
#include "download/ui/hcidownloadwindow.h"

#include <QLineEdit>
#include <QWidget>
#include <cstdio>

#include "btapp/appserverlink.h"
#include "btapp/apptitles.h"
#include "btapp/btapp.h"
#include "btprotocol/transportidentifier.h"
#include "download/hcidownload.h"
#include "download/ui/downloadwindowsupport.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/messagecodes.h"
#include "win32support/ui/filedialogs.h"

namespace {

// Lets the user choose a minidriver, firmware and configuration file and sends them as one
// download over a transport running HCI. Execute collects the controls into parameters, loads them
// into an operation and keeps it in m_pending_download until the transport has the needed
// protocol. TransportProtocolChanged or Execute itself then passes it to the registered sender.
// Status notifications come back through ShowStatus into m_shown_state, from which UpdateControls
// derives whether the button offers Execute or Cancel. A sender must be set before the first
// download, or the operation is dropped.
constexpr const char* cTool = "HCI Download";
constexpr int32 cRow = 26;
constexpr int32 cLeft = 8;

// The function-local static is built on first use, so a sender can be set at any point of program
// start. It begins empty, which SendPendingDownload tests for.
std::function<void(const char*, HCIDownloadOperation_t*)>& Sender() {
  static std::function<void(const char*, HCIDownloadOperation_t*)> s_sender;
  return s_sender;
}

BTToolWindow_t* CreateWindow(const char* transport, const char* features) {
  return new HCIDownloadWindow_t(transport, features);
}

bool IsHCI(const TranProtocol_t& protocol) { return protocol.Protocol() == eBTTP_hci; }

// Files the remembered Locate folders under a name of their own: "com3" becomes "#!#!hdl#!#!com3".
// A changed prefix would no longer find folders stored earlier. The download parameters are read
// under the plain transport name instead.
std::string WindowKey(const char* transport) { return std::string("#!#!hdl#!#!") + transport; }

}  // namespace

void RegisterHCIDownloadWindows() { BTApp_t::SetToolWindowFactory(eTWK_hci_download, CreateWindow); }

void HCIDownloadWindow_t::SetDownloadSender(std::function<void(const char*, HCIDownloadOperation_t*)> sender) {
  Sender() = std::move(sender);
}

// The window's own states are tried first, the shared ones after. A state unknown to both gives
// null, which ShowDownloadStatusText answers with an assertion.
const char* HCIDownloadWindow_t::StatusFormat(uint32 state) {
  switch (state) {
    case 6:
      return "Querying device status";
    case 9:
      return "Idle standby";
    case 13:
      return "Erasing media";
    case 28:
      return "Error in initial setup";
    default:
      return SharedDownloadStatusFormat(state);
  }
}

MDIChildWindow_t::CreateInfo_t HCIDownloadWindow_t::MakeInfo(const char* transport) {
  // Static so that the characters behind info.title outlive this function; the next call
  // overwrites them.
  static std::string s_title;
  s_title = BuildWindowTitle(cTool, transport, false, 0, true, false);
  CreateInfo_t info;
  info.title = s_title.c_str();
  info.window_class_name = "HCI Download Window";
  info.frame = g_app.Prefs().GetDownloadWindowRect(transport);
  info.icon_id = kMainIconId;
  return info;
}

HCIDownloadWindow_t::HCIDownloadWindow_t(const char* transport, const char* features)
    : BTToolWindow_t(eTWK_hci_download, MakeInfo(transport), transport, features) {
  CreateControls();
  for (uint8 wvm = 0; wvm < 3; wvm++) {
    // The list position doubles as the mode code: ShowParameters selects by mode and
    // CollectParameters reads the selection back as the mode. The table must therefore stay sorted
    // by code without gaps.
    ASSERT_TEXT(c_dl_write_verify_modes[wvm].code == wvm, "c_dl_write_verify_modes[wvm].index == wvm");
    ListBoxAddString(Control(eHDLC_write_verify_list), c_dl_write_verify_modes[wvm].name, -1);
  }
  HCIDownloadParams_t params;
  g_app.Prefs().GetHCIDownloadParams(Transport(), params);
  ShowParameters(params);
  // Filling the controls can set off change handlers; UpdateControls returns early until this flag
  // is cleared, so it first runs on a complete window.
  m_building = false;
  UpdateControls();
  ShowStatus(DownloadStatus_t{});
}

HCIDownloadWindow_t::~HCIDownloadWindow_t() {
  SavePreferences();
  if (m_registered) g_app.TransportSharingRegistrar_t::UnregisterWindow(Transport());
  // Still set only when an operation was prepared but never handed to the sender; until then the
  // window owns it.
  delete m_pending_download;
}

void HCIDownloadWindow_t::CreateControls() {
  WindowHandle_t client = WindowHandle();
  m_controls.assign(eHDLC_count, nullptr);
  auto make = [&](int position, const char* kind, const char* text, uint32 style, int32 x, int32 y, int32 width,
                  int32 height = cRow - 4) {
    m_controls[(size_t)position] =
        CreateControlWindow(kind, text, WS_VISIBLE | style, 0, x, y, width, height, client, 1000 + position);
  };
  const uint32 check = WS_TABSTOP | BS_AUTOCHECKBOX;
  const uint32 edit = WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
  int32 y = 8;
  // Not an auto check box: the mark shows the transport's protocol, and OnButtonClicked ends in
  // UpdateControls, which sets it again from m_protocol.
  make(eHDLC_hci_active, "BUTTON", "HCI protocol active", WS_TABSTOP | BS_CHECKBOX, cLeft, y, 170);
  make(eHDLC_status_label, "STATIC", "Status:", 0, cLeft + 190, y + 3, 50);
  make(eHDLC_status, "STATIC", "", 0, cLeft + 245, y + 3, 330);
  y += cRow + 4;
  make(eHDLC_write_verify_list, "LISTBOX", "", WS_TABSTOP | WS_BORDER | LBS_NOTIFY, cLeft, y, 170, 60);
  make(eHDLC_chip_erase, "BUTTON", "Chip erase before download", check, cLeft + 190, y, 220);
  make(eHDLC_reboot, "BUTTON", "Reboot after download", check, cLeft + 190, y + cRow, 220);
  make(eHDLC_execute, "BUTTON", "Execute", WS_TABSTOP | BS_PUSHBUTTON, cLeft + 480, y, 95);
  y += 66;
  const struct {
    int check;
    const char* label;
  } files[3] = {{eHDLC_minidriver_check, "Download minidriver"},
                {eHDLC_firmware_check, "Download firmware"},
                {eHDLC_config_check, "Download failsafe or singular configuration record"}};
  for (const auto& file : files) {
    make(file.check, "BUTTON", file.label, check, cLeft, y, 400);
    y += cRow - 2;
    // The edit and the Locate button must directly follow their check box in the control
    // enumeration. UpdateControls and CollectParameters reach them by the same +1 and +2.
    make(file.check + 1, "EDIT", "", edit, cLeft + 16, y, 470);
    make(file.check + 2, "BUTTON", "Locate", WS_TABSTOP | BS_PUSHBUTTON, cLeft + 495, y - 1, 80);
    y += cRow + 2;
  }
  make(eHDLC_static_group, "BUTTON", " Customize static section fields ", BS_GROUPBOX, cLeft, y, 575, 52);
  make(eHDLC_bd_addr_label, "STATIC", "BD_ADDR:", 0, cLeft + 12, y + 23, 70);
  make(eHDLC_bd_addr_edit, "EDIT", "", edit, cLeft + 90, y + 20, 120);
  // Twelve hex digits make the six address bytes, the form ShowParameters writes without
  // separators.
  if (auto* line = qobject_cast<QLineEdit*>(Control(eHDLC_bd_addr_edit))) line->setMaxLength(12);
  // Puts the group box beneath its siblings so that it cannot cover the address label and edit.
  Control(eHDLC_static_group)->lower();
  y += 60;
  // Catches a position added to the enumeration without a make call here.
  for (int i = 0; i < eHDLC_count; i++) ASSERT_TEXT(m_controls[(size_t)i] != nullptr, "control created");
  // By now y is the content height: 8 + 30 + 66, three file blocks of 52 and 60 for the group give
  // 320.
  FixFrameToContent(600, y);
}

void HCIDownloadWindow_t::ShowParameters(const HCIDownloadParams_t& p) {
  ListBoxSelectItem(Control(eHDLC_write_verify_list), p.GetWriteVerifyMode());
  SetButtonCheck(Control(eHDLC_minidriver_check), p.GetDownloadMinidriver());
  SetButtonCheck(Control(eHDLC_firmware_check), p.GetDownloadFirmware());
  SetButtonCheck(Control(eHDLC_config_check), p.GetDownloadFailsafeConfig());
  SetButtonCheck(Control(eHDLC_chip_erase), p.GetChipEraseBeforeDownload());
  SetButtonCheck(Control(eHDLC_reboot), p.GetRebootAfterDownload());
  SetControlText(Control(eHDLC_minidriver_edit), p.GetMinidriverPath());
  SetControlText(Control(eHDLC_firmware_edit), p.GetFirmwarePath());
  SetControlText(Control(eHDLC_config_edit), p.GetFailsafeConfigPath());
  if (const uint8* a = p.GetBD_ADDR()) {
    char text[16];
    // The bytes are held lowest first, so they are printed from a[5] down: 66 55 44 33 22 11 in
    // memory shows as "112233445566". Without an address the edit is left as it is.
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    SetControlText(Control(eHDLC_bd_addr_edit), text);
  }
}

std::string HCIDownloadWindow_t::Text(int position) {
  std::string text;
  GetControlText(Control(position), text);
  return text;
}

void HCIDownloadWindow_t::UpdateControls() {
  if (m_building) return;
  SetButtonCheck(Control(eHDLC_hci_active), IsHCI(m_protocol));
  // A prepared operation counts as running even before it is sent. Otherwise states 1 to 25 do: 15
  // shows Cancel, while 0 and the results from 26 up show Execute.
  const bool running = m_pending_download != nullptr || (m_shown_state >= 1 && m_shown_state <= 25);
  const char* label = running ? "Cancel" : "Execute";
  if (Text(eHDLC_execute) != label) SetControlText(Control(eHDLC_execute), label);
  HCIDownloadParams_t params;
  CollectParameters(params, false, true);
  for (int check : {eHDLC_minidriver_check, eHDLC_firmware_check, eHDLC_config_check}) {
    const bool on = GetButtonCheck(Control(check));
    Control(check + 1)->setEnabled(on);
    Control(check + 2)->setEnabled(on);
  }
  const bool config = GetButtonCheck(Control(eHDLC_config_check));
  Control(eHDLC_bd_addr_label)->setEnabled(config);
  Control(eHDLC_bd_addr_edit)->setEnabled(config);
}

// Returns true for an empty edit. The message box and the focus change are optional because
// UpdateControls collects too, and must not interrupt the user.
bool HCIDownloadWindow_t::MissingPath(int edit, const char* text, const char* title, bool show_messages) {
  if (!Text(edit).empty()) return false;
  if (show_messages) {
    ShowMessageBox(title, text, eMBI_error, eMBB_ok);
    FocusControl(Control(edit), true);
  }
  return true;
}

// With collect_all false, the first checked box without a path ends the collection, and the path
// of an unchecked box stays as the caller had it in p. With collect_all true every path is read
// and the result only reports whether one was missing.
bool HCIDownloadWindow_t::CollectParameters(HCIDownloadParams_t& p, bool show_messages, bool collect_all) {
  bool valid = true;
  int mode = ListBoxGetCurSel(Control(eHDLC_write_verify_list));
  // No selection falls back to mode 0.
  p.SetWriteVerifyMode(mode == LB_ERR ? 0 : (uint8)mode);
  p.SetChipEraseBeforeDownload(GetButtonCheck(Control(eHDLC_chip_erase)));
  p.SetRebootAfterDownload(GetButtonCheck(Control(eHDLC_reboot)));
  const struct {
    int check;
    const char* text;
    const char* title;
  } files[3] = {{eHDLC_minidriver_check, "No minidriver has been selected.", "Minidriver"},
                {eHDLC_firmware_check, "No firmware has been selected.", "Firmware"},
                {eHDLC_config_check, "No failsafe config has been selected.", "Failsafe Config"}};
  for (int i = 0; i < 3; i++) {
    const bool on = GetButtonCheck(Control(files[i].check));
    if (i == 0) p.SetDownloadMinidriver(on);
    if (i == 1) p.SetDownloadFirmware(on);
    if (i == 2) p.SetDownloadFailsafeConfig(on);
    if (!on && !collect_all) continue;
    const int edit = files[i].check + 1;
    // With collect all an unchecked box's empty path is no failure.
    if (on && MissingPath(edit, files[i].text, files[i].title, show_messages)) {
      valid = false;
      if (!collect_all) return false;
    }
    const std::string path = Text(edit);
    if (i == 0) p.SetMinidriverPath(path.c_str());
    if (i == 1) p.SetFirmwarePath(path.c_str());
    if (i == 2) p.SetFailsafeConfigPath(path.c_str());
  }
  return valid;
}

void HCIDownloadWindow_t::ShowStatus(const DownloadStatus_t& status) {
  // After state 27, for example, an idle report keeps the cancelled text but sets m_shown_state to
  // 0.
  if (status.state == 0 && m_shown_state > 25) {
    // The final result stays visible.
    m_previous_state = m_shown_state;
    m_shown_state = 0;
    return;
  }
  // A state without a text changes neither the line nor the remembered states.
  if (!ShowDownloadStatusText(*this, Control(eHDLC_status), StatusFormat(status.state), (int)status.percent)) return;
  m_previous_state = m_shown_state;
  m_shown_state = status.state;
}

void HCIDownloadWindow_t::HandleDownloadStatus(uint32 state, status_t status, int32 attempts, uint8 percent) {
  ShowStatus(MakeDownloadStatus(state, status, attempts, percent));
  // Must follow ShowStatus, since the button label depends on the m_shown_state it sets.
  UpdateControls();
}

void HCIDownloadWindow_t::HandleNotification(const AsynchMessage_t& message) {
  if (message.MessageCode() != eWMSG_download_status) return;
  HandleDownloadStatus(message.GetUINT8('dlst', 0), (status_t)message.GetINT32('stat', 0), message.GetINT32('atts', 0),
                       message.GetUINT8('perc', 0));
}

TranProtocol_t HCIDownloadWindow_t::NeededProtocol() const { return NeededDownloadProtocol(eBTTP_hci, Transport()); }

// Loads the files before the transport is touched, so a failure leaves no pending operation and
// requests no protocol change. The message from Load goes to the user.
bool HCIDownloadWindow_t::PrepareDownload(const HCIDownloadParams_t& params) {
  auto* operation = new HCIDownloadOperation_t(params);
  std::string message;
  if (!success(operation->Load(message))) {
    delete operation;
    ShowMessageBox("Download Preparation Failed", message.c_str(), eMBI_error, eMBB_ok);
    return false;
  }
  m_pending_download = operation;
  return true;
}

void HCIDownloadWindow_t::Execute(const HCIDownloadParams_t& params) {
  ASSERT_TEXT(m_pending_download == nullptr, "!m_pending_download");
  if (m_pending_download != nullptr || !PrepareDownload(params)) return;
  if (!m_registered) {
    // Set before the call, so that a TransportProtocolChanged arriving during it does not register
    // a second time.
    m_registered = true;
    g_app.TransportSharingRegistrar_t::RegisterWindow(Transport(), NeededProtocol(), Features());
  } else if (m_protocol != NeededProtocol()) {
    // Here, as after registering, the operation stays pending; TransportProtocolChanged sends it
    // once the protocol matches. Only a transport already on the needed protocol is sent to at
    // once.
    g_app.TransportSharingRegistrar_t::SetWindowProtocol(Transport(), NeededProtocol());
  } else {
    SendPendingDownload();
  }
}

void HCIDownloadWindow_t::SendPendingDownload() {
  ASSERT_TEXT(m_pending_download != nullptr, "m_pending_download");
  HCIDownloadOperation_t* operation = m_pending_download;
  // Cleared before the hand-over, so neither the destructor nor a protocol change can delete an
  // operation the sender has received.
  m_pending_download = nullptr;
  if (operation == nullptr) return;
  if (!Sender()) {
    LogDebugMessage("HCI download: no server to take the download of %s\n", Transport());
    delete operation;
    return;
  }
  Sender()(Transport(), operation);
  // With the pending pointer gone, state 1 keeps the button on Cancel until the first status
  // report arrives.
  m_shown_state = 1;
  UpdateControls();
}

void HCIDownloadWindow_t::TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) {
  const bool hci = IsHCI(protocol);
  SetButtonCheck(Control(eHDLC_hci_active), hci);
  // Only serial titles are rebuilt here, with the rate, flow control and SLIP setting now in
  // force.
  if (IsSerialIdentifier(Transport())) {
    std::string title =
        BuildWindowTitle(cTool, Transport(), hci, protocol.BaudRate(), protocol.FlowControl(), protocol.Slip());
    std::string current;
    GetTitle(current);
    if (title != current) SetTitle(title.c_str());
  }
  if (hci) {
    // HCI can become active without this window having asked for it; the window then joins with
    // the protocol already running.
    if (!m_registered) {
      m_registered = true;
      g_app.TransportSharingRegistrar_t::RegisterWindow(Transport(), protocol, Features());
    }
    // Set before sending, because SendPendingDownload calls UpdateControls, which reads it.
    m_protocol = protocol;
    if (m_pending_download != nullptr) {
      // HCI alone is not enough; rate and framing must match as well. If "com3@115200" comes up at
      // another rate, the needed protocol is requested and the operation waits for the next
      // change.
      if (protocol == NeededProtocol())
        SendPendingDownload();
      else
        g_app.TransportSharingRegistrar_t::SetWindowProtocol(Transport(), NeededProtocol());
    }
  } else {
    // Leaving HCI gives up the registration and drops an unsent operation, so the next Execute
    // loads the files and registers anew.
    if (m_registered) {
      m_registered = false;
      g_app.TransportSharingRegistrar_t::UnregisterWindow(Transport());
    }
    ShowStatus(DownloadStatus_t{});
    delete m_pending_download;
    m_pending_download = nullptr;
  }
  m_protocol = protocol;
  UpdateControls();
}

void HCIDownloadWindow_t::Locate(int edit, int purpose) {
  const std::string key = WindowKey(Transport());
  FileDialogRequest_t request;
  request.owner = WindowHandle();
  request.default_extension = purpose == eDLWPT_firmware ? "hex" : "hcd";
  request.filters = ParseFileDialogFilter(purpose == eDLWPT_firmware ? "Hex Files (*.hex)|*.hex||"
                                                                     : "HCI Download Files (*.hcd)|*.hcd||");
  request.initial_folder = LocateStartFolder(Text(edit), key, purpose);
  std::string chosen;
  // A cancelled dialog keeps both the edit's path and the remembered folder.
  if (!SafeFileDialog_t(request).Run(chosen)) return;
  SetControlText(Control(edit), chosen.c_str());
  RememberLocateFolder(chosen.c_str(), key, purpose);
}

bool HCIDownloadWindow_t::OnButtonClicked(WindowHandle_t control, int id) {
  if (control == Control(eHDLC_minidriver_locate)) Locate(eHDLC_minidriver_edit, eDLWPT_minidriver);
  if (control == Control(eHDLC_firmware_locate)) Locate(eHDLC_firmware_edit, eDLWPT_firmware);
  if (control == Control(eHDLC_config_locate)) Locate(eHDLC_config_edit, eDLWPT_config);
  if (control == Control(eHDLC_execute)) {
    // The label serves as the state here, so its wording must match what UpdateControls writes.
    // Cancelling only posts a request; the label follows later status reports.
    if (Text(eHDLC_execute) == "Cancel") {
      PostDownloadCancel(Transport());
    } else if (Control(eHDLC_execute)->isEnabled()) {
      HCIDownloadParams_t params;
      // Starts from the stored parameters, so values that CollectParameters skips, such as the
      // path of an unchecked box, keep their stored content.
      g_app.Prefs().GetHCIDownloadParams(Transport(), params);
      if (CollectParameters(params, true, false)) Execute(params);
    }
  }
  // Also covers the check boxes, whose clicks enable or disable their edits and Locate buttons.
  UpdateControls();
  return true;
}

bool HCIDownloadWindow_t::OnEditChanged(WindowHandle_t control, int id) {
  if (control == Control(eHDLC_config_edit)) UpdateControls();
  return true;
}
