// What the download window does with a collected preset: Execute and Cancel,
// the download protocol it takes on its transport, the status it shows, the
// manual read/write window, the auto-close record, the configuration release
// and the burn image; and the registration of the download windows.
#include <QWidget>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "btapp/appserverlink.h"
#include "btapp/apptitles.h"
#include "btapp/btapp.h"
#include "btclientserver/btlocalclient.h"
#include "btclientserver/bttransportusb.h"
#include "download/bootdownload.h"
#include "download/downloadoperation.h"
#include "download/hcidownload.h"
#include "download/ui/downloadrequest.h"
#include "download/ui/downloadwindow.h"
#include "download/ui/downloadwindowsupport.h"
#include "download/ui/hcidownloadwindow.h"
#include "download/ui/manualdownloadwindow.h"
#include "hcidefdb/ui/commandparametersdialog.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/messagecodes.h"
#include "win32support/ui/filedialogs.h"
#include "win32support/usererrorsupport.h"

namespace {

// The first part of the title that TransportProtocolChanged builds and compares for a serial
// transport.
constexpr const char* cTool = "Download";

bool IsDownload(const TranProtocol_t& protocol) { return protocol.Protocol() == eBTTP_download; }

// The download trace hook: the lines are formatted and dropped.
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The attribute on the declaration lets the compiler check the arguments against the format. The
// buffer holds 255 characters and the terminator, and vsnprintf cuts a longer line there.
void DebugTrace(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
}

}  // namespace

// ---- Status ----------------------------------------------------------------------------------

const char* DownloadWindow_t::StatusFormat(uint32 state) {
  // Several states share one text: 10, 24 and 25 all read as a completed download. ShowStatus
  // passes a single integer with the format, so a text added here may hold at most one %d; of
  // those in this switch only state 3 has one. States not listed go to the shared table.
  switch (state) {
    case 2:
      return "Post reset delay";
    case 3:
      return "Autobaud, %d attempts";
    case 4:
    case 5:
      return "Waiting for launch announcement";
    case 8:
      // The minidriver's second state reads as its first.
      return SharedDownloadStatusFormat(7);
    case 9:
      return "Manual control, standby";
    case 10:
    case 24:
    case 25:
      return "Download completed, resetting device";
    case 11:
    case 18:
      return "Enabling auto-erase XOR ADDR17 sectors";
    case 12:
    case 20:
      return "Selecting firmware media";
    case 14:
      return "Erasing firmware media";
    case 16:
    case 22:
      return "Selecting config media";
    case 17:
      return "Erasing config media";
    case 28:
      return "Error in device setup";
    default:
      return SharedDownloadStatusFormat(state);
  }
}

// m_state is taken over first, so even when the text is left alone the rest of the window works
// with the new state. m_previous_state moves only after a text was really shown.
void DownloadWindow_t::ShowStatus(const DownloadStatus_t& status) {
  m_state = status.state;
  // A shown state above 25 counts as a final result. If 28 was shown and 0 follows, the text of 28
  // stays, m_state becomes 0 and m_previous_state stays 28, so further idle reports change nothing
  // either. The state 1 shown by SendPendingDownload ends this.
  if (status.state == 0 && m_previous_state > 25) {
    // The final result stays visible until the next download.
    m_manual_window_pending = false;
    CloseManualWindow();
    return;
  }
  // State 3 puts the number of attempts in its text; for the other states the number is the
  // percentage.
  const int value = status.state == 3 ? (int)status.attempts : (int)status.percent;
  if (!ShowDownloadStatusText(*this, Control(eDLC_status), StatusFormat(status.state), value)) return;
  m_previous_state = status.state;
}

// ShowStatus has to run first because it sets m_state, which both UpdateControls and the standby
// test in OpenManualWindow depend on. The manual window opens only if OnManualReadWrite asked for
// it: a standby report without that request just updates the status and the controls.
void DownloadWindow_t::HandleDownloadStatus(uint32 state, status_t status, int32 attempts, uint8 percent) {
  ShowStatus(MakeDownloadStatus(state, status, attempts, percent));
  UpdateControls();
  if (state == eDLSTAT_manual_standby && m_manual_window_pending) OpenManualWindow();
}

void DownloadWindow_t::HandleNotification(const AsynchMessage_t& message) {
  switch (message.MessageCode()) {
    case eWMSG_download_status:
      HandleDownloadStatus(message.GetUINT8('dlst', 0), (status_t)message.GetINT32('stat', 0),
                           message.GetINT32('atts', 0), message.GetUINT8('perc', 0));
      return;
    case eWMSG_save_config_release:
      SaveConfigRelease();
      return;
    default:
      return;
  }
}

// ---- Execute and Cancel ------------------------------------------------------------------------

void DownloadWindow_t::OnExecute() {
  // One button both starts and cancels, and its caption decides which. A change to the caption
  // text must be made here too, or a click meant to cancel would go on to start a download.
  // Cancelling only posts a request; the state changes when the server reports it.
  if (Text(eDLC_execute) == "Cancel") {
    PostDownloadCancel(Transport());
    UpdateControls();
    return;
  }
  if (!Control(eDLC_execute)->isEnabled()) {
    ASSERT_FAILED("IsWindowEnabled( (HWND)m_controls[eDLC_execute] )");
    return;
  }
  DevicePreset_t preset;
  // The stored preset fills the object before the controls are read, because the collection takes
  // only the values the settings use. Whatever it skips keeps its stored value instead of a
  // default.
  g_app.Prefs().GetDownloadWindowPreset(Transport(), preset);
  if (!CollectDeviceConfig(preset, {.report = true, .files_required = true})) return;
  // This erase mode covers the VS area as well as what is written, so it needs the location and
  // length even when nothing else in the settings does. They are read straight from the edits, and
  // a text that does not convert stops the download before any file is loaded.
  if (preset.DLSectorEraseMode() == eDLSE_written_plus_vs) {
    uint32 value = 0;
    if (!ConvertStringToUINT32(Text(eDLC_vs_edit).c_str(), value)) {
      ShowMessageBox("Invalid Parameter", "Problem retrieving VS location", eMBI_error, eMBB_ok);
      return;
    }
    preset.SetDLConfigVSLocation(value);
    if (!ConvertStringToUINT32(Text(eDLC_vs_length_edit).c_str(), value)) {
      ShowMessageBox("Invalid Parameter", "Problem retrieving VS length", eMBI_error, eMBB_ok);
      return;
    }
    preset.SetDLConfigVSLength(value);
  }
  // The record is made before Execute, since the completion arrives from the server thread and
  // must find it in place. OnManualReadWrite makes no such record for its own download.
  PrepareForDLWindowAutoClose(WindowHandle(), Transport());
  Execute(preset);
  UpdateControls();
}

// Builds and loads the operation, then either sends it at once or leaves it in m_pending_download
// until the transport reports a suitable protocol. It returns nothing: a caller learns the outcome
// from m_pending_download and m_state. Only one operation can wait at a time, and a second call
// changes nothing.
void DownloadWindow_t::Execute(const DevicePreset_t& preset) {
  ASSERT_TEXT(m_pending_download == nullptr, "!m_pending_download");
  if (m_pending_download != nullptr) return;
  auto* operation = new DownloadOperation_t(preset);
  operation->SetUserInteractive(true);
  std::string error_text;
  // The images are loaded before the transport is touched, so a bad file ends in a message box and
  // leaves the current protocol as it was.
  status_t status = operation->Load(operation->Preset().DLARMMode(), false, Transport(), &error_text);
  if (success(status)) {
    // The boot download needs a record in every phase it runs: say so here
    // rather than let the server drop the download.
    const DevicePreset_t& p = operation->Preset();
    auto empty = [](FirmwareImage_t* image) { return image == nullptr || image->CountRecords() == 0; };
    // Only the parts the preset turns on are checked. With DLMinidriver on and DLFirmware and
    // DLConfig off, a null or empty minidriver image fails while the two other images may be null.
    // The manual standby download depends on that.
    if ((p.DLMinidriver() && empty(operation->Minidriver())) || (p.DLFirmware() && empty(operation->Firmware())) ||
        (p.DLConfig() && empty(operation->Config()))) {
      status = eSTAT_invalid_config_data_file;
      error_text = "A download image holds no records";
    }
  }
  if (!success(status)) {
    // Nothing has taken the operation over yet, so it is deleted here. The manual request is
    // dropped with it, or a later standby report would open a window for a download that never
    // started.
    delete operation;
    m_pending_download = nullptr;
    m_manual_window_pending = false;
    if (error_text.empty()) error_text = StatusText(status, "Error: ");
    ShowMessageBox("Download Failed", error_text.c_str(), eMBI_error, eMBB_ok);
    return;
  }
  // The operation is stored before any protocol is requested, because TransportProtocolChanged
  // looks for it here and sends it once the protocol fits.
  m_pending_download = operation;
  TranProtocol_t needed;
  GetNeededProtocol(needed);
  // The setting belongs to the handler class and not to one transport, so it is renewed for each
  // download from the box as it stands now. The destructor turns it off again.
  BTUSBIOHandler_t::SetDownloadUsesBulkPipe(GetButtonCheck(Control(eDLC_usb_bulk)));
  // Autobaud speaks plain bytes: a SLIP line is asked for without its framing
  // (here as when the protocol change comes, or the two would ask in turn).
  const bool plain = Com() && preset.DLAutobaud() && needed.Slip();
  // A registered window whose last reported protocol already matches sends at once, as no protocol
  // change can be expected to trigger it. If the rate, framing or flow control differs, or the
  // protocol is not the download one, it asks for the change and the operation waits.
  if (m_registered) {
    if (plain) {
      needed.SetSlip(false);
      needed.SetFlowControl(false);
    }
    if (m_protocol != needed || !IsDownload(m_protocol))
      g_app.TransportSharingRegistrar_t::SetWindowProtocol(Transport(), needed);
    else
      SendPendingDownload();
    return;
  }
  // The flag is set before the call, so a protocol change reported from inside RegisterWindow
  // finds the window registered and does not register it a second time.
  m_registered = true;
  g_app.TransportSharingRegistrar_t::RegisterWindow(Transport(), needed, Features());
  if (plain) {
    needed.SetSlip(false);
    needed.SetFlowControl(false);
    g_app.TransportSharingRegistrar_t::SetWindowProtocol(Transport(), needed);
  }
}

// Hands the operation to the server. The member is cleared before posting because the request now
// carries the operation, and neither TransportProtocolChanged nor the destructor may delete it
// after that. State 1 is shown at once, without waiting for the server's first report, and
// OnManualReadWrite tests for it.
void DownloadWindow_t::SendPendingDownload() {
  ASSERT_TEXT(m_pending_download != nullptr, "m_pending_download");
  if (m_pending_download == nullptr) return;
  DownloadOperation_t* operation = m_pending_download;
  m_pending_download = nullptr;
  AppLink().PostDownloadMessage(Transport(), new DownloadRequest_t(eWMSG_serial_download, operation));
  m_state = 1;
  ShowStatus(DownloadStatus_t{1, eSTAT_ok, 0, 255});
  UpdateControls();
}

// The result is true in every case, and the callers here ignore it.
bool DownloadWindow_t::GetNeededProtocol(TranProtocol_t& protocol) {
  protocol = NeededDownloadProtocol(eBTTP_download, Transport());
  return true;
}

// ---- The transport's protocol --------------------------------------------------------------------

void DownloadWindow_t::TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) {
  const bool download = IsDownload(protocol);
  SetButtonCheck(Control(eDLC_protocol_active), download);
  if (Com()) {
    ASSERT_TEXT(!download || protocol.BaudRate() != 0, "actual_baud_rate != 0");
    const std::string title =
        BuildWindowTitle(cTool, Transport(), download, protocol.BaudRate(), protocol.FlowControl(), protocol.Slip());
    // The title is set only when it differs, since protocol changes can repeat the same settings.
    std::string current;
    GetTitle(current);
    if (title != current) SetTitle(title.c_str());
  }
  if (!download) {
    if (m_registered) {
      // Cleared before the call for the same reason as in Execute: a change reported from inside
      // it must not unregister the window again.
      m_registered = false;
      g_app.TransportSharingRegistrar_t::UnregisterWindow(Transport());
    }
    ShowStatus(DownloadStatus_t{0, eSTAT_ok, 0, 255});
    delete m_pending_download;
    m_pending_download = nullptr;
    // ShowStatus drops the manual request and closes the window only when it keeps a final result
    // on display. These two lines do it for the other path, and are harmless when it is already
    // done.
    m_manual_window_pending = false;
    CloseManualWindow();
  } else {
    // The transport can enter the download protocol without this window having asked. It then
    // joins with the protocol as reported, not with the one it would have chosen.
    if (!m_registered) {
      m_registered = true;
      g_app.TransportSharingRegistrar_t::RegisterWindow(Transport(), protocol, Features());
    }
    if (m_pending_download == nullptr) {
      // With nothing to send, the server is asked for its status, so that the window shows a
      // download that is already under way.
      AppLink().RequestDownloadStatus(Transport());
    } else {
      TranProtocol_t needed;
      GetNeededProtocol(needed);
      if (m_pending_download->Preset().DLAutobaud() && needed.Slip()) {
        needed.SetSlip(false);
        needed.SetFlowControl(false);
      }
      // The protocol is what was asked for, or the serial machine's own line
      // settings at the same rate.
      if (protocol == needed) {
        // Set ahead of the common assignment below, so that the UpdateControls call inside
        // SendPendingDownload already runs with the new protocol in place.
        m_protocol = protocol;
        SendPendingDownload();
      } else {
        // The operation stays pending while the other settings are requested, and the next
        // protocol change makes the same comparison again.
        g_app.TransportSharingRegistrar_t::SetWindowProtocol(Transport(), needed);
      }
    }
  }
  m_protocol = protocol;
  UpdateControls();
}

void DownloadWindow_t::OnDownloadProtocolActive() {
  // The box only takes a click while it is checked: it is off now.
  const bool enable = GetButtonCheck(Control(eDLC_protocol_active));
  if (enable) {
    ASSERT_FAILED("!enable");
    SetButtonCheck(Control(eDLC_protocol_active), false);
  }
  if (IsDownload(m_protocol) && m_registered)
    g_app.TransportSharingRegistrar_t::SetWindowProtocol(Transport(), TranProtocol_t(eBTTP_idle));
  // The flag is tested again, not assumed: if the idle protocol is reported from within the call
  // above, TransportProtocolChanged has already unregistered the window.
  if (m_registered) {
    m_registered = false;
    g_app.TransportSharingRegistrar_t::UnregisterWindow(Transport());
  }
  m_protocol = TranProtocol_t(eBTTP_idle);
  ShowStatus(DownloadStatus_t{0, eSTAT_ok, 0, 255});
  UpdateControls();
}

// ---- Manual read/write ------------------------------------------------------------------------------

void DownloadWindow_t::OnManualReadWrite() {
  // As with Execute, the caption tells which role the button has. The abort is posted to the
  // server first, then the window is closed and the request for one withdrawn, so that a standby
  // report still on its way does not open it again.
  if (Text(eDLC_manual_button) == "Cancel") {
    BTCommandContainer_t request;
    request.SetCommand('abtd');
    request.SetTransport(Transport());
    AppLink().PostRequest(request);
    CloseManualWindow();
    m_manual_window_pending = false;
    UpdateControls();
    return;
  }
  // The device already waits in standby, so the window can open without another download.
  if (m_state == eDLSTAT_manual_standby) {
    m_manual_window_pending = true;
    OpenManualWindow();
    UpdateControls();
    return;
  }
  // A download that stops in manual standby needs only the minidriver.
  const bool firmware = GetButtonCheck(Control(eDLC_firmware_check));
  const bool config = GetButtonCheck(Control(eDLC_config_check));
  // The boxes are cleared just for the collection: with files_required it would otherwise insist
  // on firmware and configuration files that this download does not use. Both are put back before
  // the result is looked at, so the user's choice survives a failed collection too.
  SetButtonCheck(Control(eDLC_firmware_check), false);
  SetButtonCheck(Control(eDLC_config_check), false);
  DevicePreset_t preset;
  g_app.Prefs().GetDownloadWindowPreset(Transport(), preset);
  const bool collected = CollectDeviceConfig(preset, {.report = true, .files_required = true});
  if (firmware) SetButtonCheck(Control(eDLC_firmware_check), true);
  if (config) SetButtonCheck(Control(eDLC_config_check), true);
  if (!collected) {
    UpdateControls();
    return;
  }
  preset.SetDLFirmware(false);
  preset.SetDLConfig(false);
  preset.SetDLManualStandby(true);
  Execute(preset);
  // Execute gives no result, so success is read from its traces: the operation still waits for its
  // protocol, or it was sent and the state is 1. The flag then makes HandleDownloadStatus open the
  // window when standby is reported.
  if (m_pending_download != nullptr || m_state == 1) m_manual_window_pending = true;
  UpdateControls();
}

void DownloadWindow_t::OpenManualWindow() {
  ASSERT_TEXT(m_state == eDLSTAT_manual_standby && m_manual_window_pending && m_manual_window == nullptr,
              "(m_state == eDLSTAT_manual_standby) && m_manual_window_pending && !m_manual_window");
  if (m_manual_window != nullptr) return;
  // Cleared before the window is created, so one request opens one window and repeated standby
  // reports open no other.
  m_manual_window_pending = false;
  // The list's row is passed on as the initial choice, with row 0 standing in when nothing is
  // selected.
  const int row = ControlCalls::ComboGetCurSel(Control(eDLC_read_write_list));
  m_manual_window = new ManualDownloadWindow_t(
      this, Transport(), [this]() { ManualWindowClosed(); }, row == CB_ERR ? 0 : (uint32)row);
}

// The manual window's close callback. While the application quits or this window is being
// destroyed, the controls are left alone, as they may be on their way out.
void DownloadWindow_t::ManualWindowClosed() {
  m_manual_window = nullptr;
  if (!g_app.IsQuitting() && !m_destroying) UpdateControls();
}

void DownloadWindow_t::CloseManualWindow() {
  if (m_manual_window == nullptr) return;
  // Close may run ManualWindowClosed, which clears the member, so the call goes through a local
  // copy. The member is cleared again afterwards in case the callback has not run.
  ManualDownloadWindow_t* window = m_manual_window;
  window->Close();
  m_manual_window = nullptr;
}

// ---- Auto-close ----------------------------------------------------------------------------------

void PrepareForDLWindowAutoClose(WindowHandle_t window, const char* transport) {
  DebugTrace("in PrepareForDLWindowAutoClose   hWin=%08X   tran=%s", (unsigned)(uintptr_t)window, transport);
  // With the option off an earlier record is left untouched, not erased.
  if (!g_download_autoclose.load()) return;
  g_hDLWindowToClose = window;
  g_sDLWindowTran = transport != nullptr ? transport : "";
  DebugTrace("in PrepareForDLWindowAutoClose  g_hDLWindowToClose=%08X   g_sDLWindowTran=%s",
             (unsigned)(uintptr_t)g_hDLWindowToClose, g_sDLWindowTran.c_str());
}

void DownloadCompletedOnServerThread(const char* transport) { g_app.DownloadCompleted(transport); }

// ---- Configuration release ------------------------------------------------------------------------

void DownloadWindow_t::OnReleaseConfigData() {
  ASSERT_TEXT(m_release_config_state_machine == nullptr, "m_release_config_state_machine == NULL");
  if (m_release_config_state_machine != nullptr) return;
  BTCommandContainer_t parameters;
  // The path is the text of the edit as it stands; the release does not go through
  // CollectDeviceConfig and its checks.
  parameters.AddStringParameter("Source_Image", Text(eDLC_config_edit).c_str());
  parameters.AddStringParameter("Architecture", IsARMMode() ? "ARM" : "8051");
  // The member is set and the menu item disabled before Start, because the run reports back
  // through this window. If it ended inside Start, EndRelease would need the member and its own
  // menu setting must come last.
  m_release_config_state_machine = new ReleaseConfigStateMachine_t(this);
  g_app.EnableReleaseConfigMenuItem(false);
  m_release_config_state_machine->Start(parameters);
}

// The common end of a release, whatever its outcome. The machine is deleted before the callback
// returns to it. The member is cleared first, so that nothing called during the deletion finds a
// run that is half gone.
void DownloadWindow_t::EndRelease() {
  ASSERT_TEXT(m_release_config_state_machine != nullptr, "m_release_config_state_machine");
  ReleaseConfigStateMachine_t* run = m_release_config_state_machine;
  m_release_config_state_machine = nullptr;
  delete run;
  // The menu item is shared by the application's windows, so it comes back only if this window is
  // the one at position 0; otherwise OnActivate enables it later.
  g_app.EnableReleaseConfigMenuItem(g_app.WindowAt(0) == this);
}

void DownloadWindow_t::ReleaseFailed(status_t status, const char* message) {
  EndRelease();
  ShowMessageBox("Configuration Release Failed", message != nullptr ? message : "", eMBI_error, eMBB_ok);
}

void DownloadWindow_t::ReleaseCancelled() { EndRelease(); }
void DownloadWindow_t::ReleaseComplete() { EndRelease(); }

// The save is not done inside the machine's call. A message tagged with the transport is posted,
// and HandleNotification later calls SaveConfigRelease, which hands control back to the machine.
// The run can end in between, hence the null test there.
void DownloadWindow_t::SelectReleaseSavePath() {
  ASSERT_TEXT(m_release_config_state_machine != nullptr, "m_release_config_state_machine");
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_save_config_release);
  message->AddSTRING('dlwt', Transport(), 0, -1);
  g_app.PostAsynchMessage(message);
}

void DownloadWindow_t::SaveConfigRelease() {
  ASSERT_TEXT(m_release_config_state_machine != nullptr, "m_release_config_state_machine");
  if (m_release_config_state_machine != nullptr) m_release_config_state_machine->Save();
}

// Only passes the parameters on; the parse waits until the dialog has closed.
void DownloadWindow_t::ReleaseParametersAccepted(const BTProtocolContainer_t& parameters) {
  ASSERT_TEXT(m_release_config_state_machine != nullptr, "m_release_config_state_machine");
  if (m_release_config_state_machine != nullptr) m_release_config_state_machine->SetReleaseParameters(parameters);
}

// Closing is what moves the run forward, with or without accepted parameters. During destruction
// the member is already null, so the callback must leave before the assertion.
void DownloadWindow_t::ReleaseParametersDialogClosed() {
  if (m_destroying) return;
  ASSERT_TEXT(m_release_config_state_machine != nullptr, "m_release_config_state_machine");
  if (m_release_config_state_machine != nullptr) m_release_config_state_machine->Parse();
}

// ---- Burn image ----------------------------------------------------------------------------------

void DownloadWindow_t::OnGenerateBurnImage() {
  DevicePreset_t preset;
  g_app.Prefs().GetDownloadWindowPreset(Transport(), preset);
  if (!CollectDeviceConfig(preset, {.report = true, .files_required = true, .for_burn_image = true})) return;
  std::string error_text;
  const status_t status = GenerateBurnImage(preset, &error_text);
  // Any status that is not negative ends without a box, so only real failures are reported.
  if (status >= 0) return;
  if (error_text.empty()) error_text = StatusText(status, "Error: ");
  ShowMessageBox("Generate Burn Image Failed", error_text.c_str(), eMBI_error, eMBB_ok);
}

bool DownloadWindow_t::GetSavePath(int32 kind, std::string& path) {
  const char* filter = nullptr;
  // The kind chooses the file types on offer: 2 gives only hex, 3 adds the HCI download format, 5
  // adds the second hex format, and 8 or -1 has no filter and is refused.
  if (kind >= 0 && kind <= 2)
    filter = "Intel Hex File (*.hex)|*.hex||";
  else if (kind == 3)
    filter = "Intel Hex File (*.hex)|*.hex|HCI Download File (*.hcd)|*.hcd||";
  else if (kind >= 4 && kind <= 7)
    filter = "Intel Hex File (*.hex)|*.hex|Corvanta Hex File (*.jhx)|*.jhx||";
  if (filter == nullptr) {
    ASSERT_FAILED("Unhandled burn image type");
    return false;
  }
  std::string initial;
  GetInitialPath(eDLWPT_burn_image, initial);
  std::string chosen;
  // Leaving the dialog without a choice returns false and touches neither the caller's path nor
  // the remembered folder.
  if (!ShowFileDialog(false, WindowHandle(), "hex", initial.c_str(), nullptr, filter, chosen)) return false;
  SetPath(chosen.c_str(), eDLWPT_burn_image);
  path = chosen;
  return true;
}

// ---- Menu commands and activation ------------------------------------------------------------------

bool DownloadWindow_t::OnToolCommand(uint16 command) {
  if (command == eCMD_release_config) {
    // A command given while a release runs starts nothing, but still counts as handled.
    if (m_release_config_state_machine == nullptr) OnReleaseConfigData();
    return true;
  }
  if (command == eCMD_burn_image) {
    OnGenerateBurnImage();
    return true;
  }
  return false;
}

void DownloadWindow_t::OnActivate(bool activate) {
  BTToolWindow_t::OnActivate(activate);
  // The release item also depends on whether a run is in progress; the burn image is generated
  // within one call and follows activation alone.
  g_app.EnableReleaseConfigMenuItem(activate && m_release_config_state_machine == nullptr);
  g_app.EnableBurnImageMenuItem(activate);
}

// ---- Lifetime --------------------------------------------------------------------------------------

DownloadWindow_t::~DownloadWindow_t() {
  // Set first, because closing the manual window and the parameters dialog calls back into this
  // object, and those callbacks test it.
  m_destroying = true;
  if (m_manual_window != nullptr) {
    ManualDownloadWindow_t* window = m_manual_window;
    m_manual_window = nullptr;
    window->Close();
  }
  if (m_release_config_state_machine != nullptr) {
    ReleaseConfigStateMachine_t* run = m_release_config_state_machine;
    m_release_config_state_machine = nullptr;
    // An open parameters dialog ends the run when it goes; else it goes now.
    run->CloseParametersDialog();
  }
  // Done in the destructor's body, while the controls the settings are read from still exist.
  SavePreferences();
  if (m_registered) g_app.TransportSharingRegistrar_t::UnregisterWindow(Transport());
  delete m_pending_download;
  m_pending_download = nullptr;
  // The auto-close record must not outlive the window it names; a record for another window is
  // kept.
  if (g_hDLWindowToClose == WindowHandle()) g_hDLWindowToClose = nullptr;
  BTUSBIOHandler_t::SetDownloadUsesBulkPipe(false);
  g_app.EnableReleaseConfigMenuItem(false);
  g_app.EnableBurnImageMenuItem(false);
}

// ---- Registration -----------------------------------------------------------------------------------

namespace {

BTToolWindow_t* CreateDownloadWindow(const char* transport, const char* features) {
  return new DownloadWindow_t(transport, features);
}

void* OpenReleaseParametersDialog(ReleaseConfigStateMachine_t* run, const char* transport,
                                  const HCICommandInfo_t* description, void* owner_window, const char* title,
                                  int32 number) {
  // The owner travels as a void pointer that ReleaseWindow made from an MDIChildWindow_t pointer.
  // It must be cast back to exactly that type, because the download window has several bases and
  // their addresses differ.
  auto* owner = static_cast<MDIChildWindow_t*>(owner_window);
  return new CommandParametersDialog_t(transport, description, cBTCMD_release_parameters, owner, title, kMainIconId,
                                       nullptr);
}

void CloseReleaseParametersDialog(void* dialog) { static_cast<CommandParametersDialog_t*>(dialog)->Close(); }

bool ReleaseSaveDialog(void* owner_window, const char* default_extension, const char* proposed_path, const char* filter,
                       std::string* path) {
  auto* owner = static_cast<MDIChildWindow_t*>(owner_window);
  std::string chosen;
  // The result is written only after a choice, so the caller's path is unchanged on false. A null
  // owner is accepted and gives a dialog without a parent.
  if (!ShowFileDialog(false, owner != nullptr ? owner->WindowHandle() : nullptr, default_extension, nullptr,
                      proposed_path, filter, chosen))
    return false;
  *path = chosen;
  return true;
}

}  // namespace

// Has to run before the first download window is opened, since the application creates such
// windows through the factory set here and the release reaches its dialogs through the hooks.
void RegisterDownloadWindows() {
  BTApp_t::SetToolWindowFactory(eTWK_download, CreateDownloadWindow);
  RegisterHCIDownloadWindows();
  HCIDownloadWindow_t::SetDownloadSender([](const char* transport, HCIDownloadOperation_t* operation) {
    AppLink().PostDownloadMessage(transport, operation);
  });
  SetWindowDownloadStarter(StartWindowDownload);
  SetDownloadCompletedHook(DownloadCompletedOnServerThread);
  SetReleaseDialogHooks({OpenReleaseParametersDialog, CloseReleaseParametersDialog, ReleaseSaveDialog});
  g_app.Prefs().SetPresetMenuRefresh([](void* window, const char* name) {
    List_t<BTToolWindow_t>& windows = g_app.ToolWindows(eTWK_download);
    for (int32 i = 0; i < windows.CountItems(); ++i) {
      auto* download = static_cast<DownloadWindow_t*>(windows.ItemAt(i));
      // Every open download window refills its list, but only the one that caused the change gets
      // the name selected; the others receive null and keep their text. The cast before the
      // comparison gives the same base address that the void pointer holds.
      download->UpdatePresetList(window == static_cast<MDIChildWindow_t*>(download) ? name : nullptr);
    }
  });
}
