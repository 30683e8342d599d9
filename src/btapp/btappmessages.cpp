// The messages of the server thread, handed to the windows they concern.
#include <cstring>

#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "win32support/assertsupport.h"
#include "win32support/messagecodes.h"
#include "win32support/usererrorsupport.h"

namespace {

// Messages are taken apart by their four-character item names and passed on by message code. Most
// codes become a NotifyWindows call with a transport and the window kinds concerned; others go to
// one HCI control window, the live log, the menu or the sharing registrar. Absent text items are
// read as empty strings, so the transport comparisons made with strcmp do not meet a null from a
// message. A message whose window has gone in the meantime is dropped.
const char* TextItem(const AsynchMessage_t& message, uint32 name) {
  const char* text = message.GetSTRING(name, 0);
  return text != nullptr ? text : "";
}

// A message without the item unpacks the value 0.
TranProtocol_t ProtocolItem(const AsynchMessage_t& message) {
  TranProtocol_t protocol;
  protocol.Unpack(message.GetUINT32('prot', 0));
  return protocol;
}

// The first HCI control window of the transport, or null.
HCIControlWindowBase_t* HCIControlWindowOf(BTApp_t& app, const char* transport) {
  List_t<BTToolWindow_t>& list = app.ToolWindows(eTWK_hci_control);
  for (int32 i = 0; i < list.CountItems(); ++i)
    if (strcmp(list.ItemAt(i)->Transport(), transport) == 0)
      return static_cast<HCIControlWindowBase_t*>(list.ItemAt(i));
  return nullptr;
}

// The log file's menu item goes back to opening one, and the box says what failed.
void ReportLogFileError(BTApp_t& app, const AsynchMessage_t& m) {
  uint32 operation = m.GetUINT32('oper', 0);
  status_t status = m.GetINT32('stat', 0);
  app.SetMenuItemText(eCMD_log_to_file, "Log to &File ...");
  const char* prefix = operation == 'open'   ? "An error occurred while opening the log file: "
                       : operation == 'writ' ? "An error occurred while writing to the log file: "
                                             : "An error occurred while closing the log file: ";
  std::string text = StatusText(status, prefix);
  ShowMessageBox(nullptr, "Log File Error", text.c_str(), eMBI_error, eMBB_ok);
}

}  // namespace

void BTApp_t::AsynchMessageReceived(AsynchMessage_t* message) {
  const AsynchMessage_t& m = *message;
  switch (m.MessageCode()) {
    // This and the next code share one registrar call. The last argument tells them apart, and
    // just a protocol change carries the flag for the held line.
    case eWMSG_transport_state: {
      TranProtocol_t protocol = ProtocolItem(m);
      status_t status = m.GetINT32('stat', 0);
      TransportSharingRegistrar_t::ProtocolChanged(TextItem(m, 'tran'), protocol, status, false, true);
      return;
    }
    case eWMSG_protocol_changed: {
      TranProtocol_t protocol = ProtocolItem(m);
      bool held_low = m.GetBOOL('urxL', 0);
      status_t status = m.GetINT32('stat', 0);
      TransportSharingRegistrar_t::ProtocolChanged(TextItem(m, 'tran'), protocol, status, held_low, false);
      return;
    }
    case eWMSG_connections_changed: {
      // The HCI control windows for the connection handle boxes of their
      // command parameters dialogs.
      static const ToolWindowKind_t kinds[] = {eTWK_throughput, eTWK_sco, eTWK_hid, eTWK_otafwu, eTWK_hci_control};
      // The last argument is the number of entries in the array and has to follow it when a kind
      // is added.
      NotifyWindows(m, TextItem(m, 'tran'), kinds, 5);
      return;
    }
    case eWMSG_bd_addrs_changed: {
      static const ToolWindowKind_t kinds[] = {eTWK_hid, eTWK_otafwu};
      // Unlike most of the messages here, this one is passed on without a transport, as are the
      // changed report descriptors.
      NotifyWindows(m, nullptr, kinds, 2);
      return;
    }
    case eWMSG_report_descriptors_changed: {
      ToolWindowKind_t kind = eTWK_hid;
      NotifyWindows(m, nullptr, &kind, 1);
      return;
    }
    case eWMSG_command_complete: {
      int32 size = 0;
      // The array is fetched only if the message has one. Otherwise the command completes with a
      // null pointer and size 0, which still delivers the status.
      const uint8* bytes = m.CountBYTEARRAY('data') > 0 ? m.GetBYTEARRAY('data', size, 0) : nullptr;
      status_t status = m.GetINT32('stat', 0);
      CommandComplete(m, bytes, size, status);
      return;
    }
    case eWMSG_throughput_tx_status:
    case eWMSG_throughput_rx_status: {
      ToolWindowKind_t kind = eTWK_throughput;
      NotifyWindows(m, TextItem(m, 'tran'), &kind, 1);
      return;
    }
    case eWMSG_sco_tx_status:
    case eWMSG_sco_rx_status: {
      ToolWindowKind_t kind = eTWK_sco;
      NotifyWindows(m, TextItem(m, 'tran'), &kind, 1);
      return;
    }
    case eWMSG_l2cap_service_state: {
      const char* service = TextItem(m, 'serv');
      // SDP has no window to tell, so it leaves quietly here; further down it would run into the
      // assertion for unknown services.
      if (strcmp(service, "SDP") == 0) return;
      ToolWindowKind_t kind;
      if (strcmp(service, "HID") == 0) {
        kind = eTWK_hid;
      } else if (strcmp(service, "OTAFWU") == 0) {
        kind = eTWK_otafwu;
      } else {
        ASSERT_FAILED("Unhandled PSM in TransportSharingRegistrar_t::HandleL2CAPChannelStateUpdate");
        return;
      }
      NotifyWindows(m, TextItem(m, 'tran'), &kind, 1);
      return;
    }
    case eWMSG_l2cap_accept_state: {
      static const ToolWindowKind_t kinds[] = {eTWK_hid, eTWK_otafwu};
      NotifyWindows(m, TextItem(m, 'tran'), kinds, 2);
      return;
    }
    case eWMSG_active_hid_report_descriptor: {
      ToolWindowKind_t kind = eTWK_hid;
      NotifyWindows(m, TextItem(m, 'tran'), &kind, 1);
      return;
    }
    case eWMSG_otafwu_status: {
      ToolWindowKind_t kind = eTWK_otafwu;
      NotifyWindows(m, TextItem(m, 'tran'), &kind, 1);
      return;
    }
    case eWMSG_download_status:
      DownloadStatus(m, TextItem(m, 'tran'));
      return;
    case eWMSG_event_offer: {
      int32 size = 0;
      const uint8* event = m.GetBYTEARRAY('evtD', size, 0);
      HCIControlWindowBase_t* window = HCIControlWindowOf(*this, TextItem(m, 'tran'));
      // The size is forced to 0 when there are no event bytes, so pointer and length agree.
      if (window != nullptr) window->ShowAutoDialog(m.GetUINT32('type', 0), event, event ? size : 0);
      return;
    }
    case eWMSG_no_sleep_request: {
      // The window of the transport that asked for "Transport Sleep" says
      // that there is nothing to send (the first one, as for 'atod').
      HCIControlWindowBase_t* window = HCIControlWindowOf(*this, TextItem(m, 'tran'));
      if (window != nullptr) window->HandleNotification(m);
      return;
    }
    case eWMSG_packets_available:
      // The message may arrive after the live window was closed, or before the hooks are
      // installed, so both are tested.
      if (m_log_window != nullptr && GetLogWindowHooks().refill_live) GetLogWindowHooks().refill_live(m_log_window);
      return;
    case eWMSG_log_file_opened:
      SetMenuItemText(eCMD_log_to_file, "&Close Log File");
      return;
    case eWMSG_log_file_closed:
      SetMenuItemText(eCMD_log_to_file, "Log to &File ...");
      return;
    case eWMSG_log_file_error:
      ReportLogFileError(*this, m);
      return;
    case eWMSG_usb_device_state:
    case eWMSG_sdio_device_state:
      // One method serves both drivers; the first argument is true for USB and false for SDIO.
      ShowDriverStatistics(m.MessageCode() == eWMSG_usb_device_state, m);
      return;
    case eWMSG_save_config_release: {
      ToolWindowKind_t kind = eTWK_download;
      // The transport is under 'dlwt' in this message, not under 'tran' as in the others.
      NotifyWindows(m, TextItem(m, 'dlwt'), &kind, 1);
      return;
    }
    case eWMSG_quit: {
      WindowHandle_t frame = MainFrameWindowHandle();
      // The main window may be gone already, in which case there is nothing left to destroy.
      if (frame != nullptr) DestroyMainWindow();
      return;
    }
    case eWMSG_speech_bandwidth:
      // Completes SpeechBandwidthChanged: the value is stored again and the menu items follow it.
      SetSpeechBandwidth(m.GetUINT32('valu', 0));
      return;
    case eWMSG_download_completed:
      AutoCloseDownloadWindow(TextItem(m, 'tran'));
      return;
    case eWMSG_create_hci_control: {
      HCIControlWindowBase_t* window = HCIControlWindowOf(*this, TextItem(m, 'tran'));
      // No window is opened here; the message has an effect only if the transport already has one.
      if (window == nullptr) return;
      window->Activate();
      window->ClickOnTransportCheckBox();
      return;
    }
    default:
      ASSERT_FAILED("Unhandled asynchronous message in BTApp_t::AsynchMessageReceived");
      return;
  }
}
