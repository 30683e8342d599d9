// The messages of the server thread, handed to the windows they concern.
#include <cstring>

#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "win32support/assertsupport.h"
#include "win32support/usererrorsupport.h"

namespace {

const char* TextItem(const AsynchMessage_t& message, uint32 name) {
  const char* text = message.GetSTRING(name, 0);
  return text != nullptr ? text : "";
}

TranProtocol_t ProtocolItem(const AsynchMessage_t& message) {
  TranProtocol_t protocol;
  protocol.Unpack(message.GetUINT32('prot', 0));
  return protocol;
}

}  // namespace

void BTApp_t::AsynchMessageReceived(AsynchMessage_t* message) {
  const AsynchMessage_t& m = *message;
  switch (m.MessageCode()) {
    case 'terr': {
      TranProtocol_t protocol = ProtocolItem(m);
      status_t status = m.GetINT32('stat', 0);
      TransportSharingRegistrar_t::ProtocolChanged(TextItem(m, 'tran'), protocol, status, false, true);
      return;
    }
    case 'prch': {
      TranProtocol_t protocol = ProtocolItem(m);
      bool held_low = m.GetBOOL('urxL', 0);
      status_t status = m.GetINT32('stat', 0);
      TransportSharingRegistrar_t::ProtocolChanged(TextItem(m, 'tran'), protocol, status, held_low, false);
      return;
    }
    case 'chch': {
      // The HCI control windows for the connection handle boxes of their
      // command parameters dialogs.
      static const ToolWindowKind_t kinds[] = {eTWK_throughput, eTWK_sco, eTWK_hid, eTWK_otafwu, eTWK_hci_control};
      NotifyWindows(m, TextItem(m, 'tran'), kinds, 5);
      return;
    }
    case 'bdch': {
      static const ToolWindowKind_t kinds[] = {eTWK_hid, eTWK_otafwu};
      NotifyWindows(m, nullptr, kinds, 2);
      return;
    }
    case 'rdch': {
      ToolWindowKind_t kind = eTWK_hid;
      NotifyWindows(m, nullptr, &kind, 1);
      return;
    }
    case 'cmdC': {
      int32 size = 0;
      const uint8* bytes = m.CountBYTEARRAY('data') > 0 ? m.GetBYTEARRAY('data', size, 0) : nullptr;
      status_t status = m.GetINT32('stat', 0);
      CommandComplete(m, bytes, size, status);
      return;
    }
    case 'ttts':
    case 'trts': {
      ToolWindowKind_t kind = eTWK_throughput;
      NotifyWindows(m, TextItem(m, 'tran'), &kind, 1);
      return;
    }
    case 'scts':
    case 'scrs': {
      ToolWindowKind_t kind = eTWK_sco;
      NotifyWindows(m, TextItem(m, 'tran'), &kind, 1);
      return;
    }
    case 'l2cs': {
      const char* service = TextItem(m, 'serv');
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
    case 'l2ap': {
      static const ToolWindowKind_t kinds[] = {eTWK_hid, eTWK_otafwu};
      NotifyWindows(m, TextItem(m, 'tran'), kinds, 2);
      return;
    }
    case 'hrpd': {
      ToolWindowKind_t kind = eTWK_hid;
      NotifyWindows(m, TextItem(m, 'tran'), &kind, 1);
      return;
    }
    case 'otas': {
      ToolWindowKind_t kind = eTWK_otafwu;
      NotifyWindows(m, TextItem(m, 'tran'), &kind, 1);
      return;
    }
    case 'dlst':
      DownloadStatus(m, TextItem(m, 'tran'));
      return;
    case 'atod': {
      int32 size = 0;
      const uint8* event = m.GetBYTEARRAY('evtD', size, 0);
      const char* transport = TextItem(m, 'tran');
      uint32 kind = m.GetUINT32('type', 0);
      List_t<BTToolWindow_t>& list = ToolWindows(eTWK_hci_control);
      for (int32 i = 0; i < list.CountItems(); ++i) {
        if (strcmp(list.ItemAt(i)->Transport(), transport) == 0) {
          static_cast<HCIControlWindowBase_t*>(list.ItemAt(i))->ShowAutoDialog(kind, event, event ? size : 0);
          return;
        }
      }
      return;
    }
    case 'slpN': {
      // The window of the transport that asked for "Transport Sleep" says
      // that there is nothing to send (the first one, as for 'atod').
      const char* transport = TextItem(m, 'tran');
      List_t<BTToolWindow_t>& list = ToolWindows(eTWK_hci_control);
      for (int32 i = 0; i < list.CountItems(); ++i) {
        if (strcmp(list.ItemAt(i)->Transport(), transport) == 0) {
          list.ItemAt(i)->HandleNotification(m);
          return;
        }
      }
      return;
    }
    case 'pktA':
      if (m_log_window != nullptr && GetLogWindowHooks().refill_live) GetLogWindowHooks().refill_live(m_log_window);
      return;
    case 'lfop':
      SetMenuItemText(eCMD_log_to_file, "&Close Log File");
      return;
    case 'lfcl':
      SetMenuItemText(eCMD_log_to_file, "Log to &File ...");
      return;
    case 'lfer': {
      uint32 operation = m.GetUINT32('oper', 0);
      status_t status = m.GetINT32('stat', 0);
      SetMenuItemText(eCMD_log_to_file, "Log to &File ...");
      const char* prefix = operation == 'open'   ? "An error occurred while opening the log file: "
                           : operation == 'writ' ? "An error occurred while writing to the log file: "
                                                 : "An error occurred while closing the log file: ";
      std::string text = StatusText(status, prefix);
      ShowMessageBox(nullptr, "Log File Error", text.c_str(), eMBI_error, eMBB_ok);
      return;
    }
    case 'udst':
    case 'sdst':
      ShowDriverStatistics(m.MessageCode() == 'udst', m);
      return;
    case 'scgr': {
      ToolWindowKind_t kind = eTWK_download;
      NotifyWindows(m, TextItem(m, 'dlwt'), &kind, 1);
      return;
    }
    case kMessageQuit: {
      WindowHandle_t frame = MainFrameWindowHandle();
      if (frame != nullptr) DestroyMainWindow();
      return;
    }
    case kMessageSpeechBandwidth:
      SetSpeechBandwidth(m.GetUINT32('valu', 0));
      return;
    case kMessageDownloadCompleted:
      AutoCloseDownloadWindow(TextItem(m, 'tran'));
      return;
    case kMessageCreateHCIControl: {
      const char* transport = TextItem(m, 'tran');
      List_t<BTToolWindow_t>& list = ToolWindows(eTWK_hci_control);
      for (int32 i = 0; i < list.CountItems(); ++i) {
        if (strcmp(list.ItemAt(i)->Transport(), transport) == 0) {
          HCIControlWindowBase_t* window = static_cast<HCIControlWindowBase_t*>(list.ItemAt(i));
          window->Activate();
          window->ClickOnTransportCheckBox();
          return;
        }
      }
      return;
    }
    default:
      ASSERT_FAILED("Unhandled asynchronous message in BTApp_t::AsynchMessageReceived");
      return;
  }
}
