// The local client's download messages: a window's prepared download ('rqdl'
// serial boot download, 'rhdl' HCI download) carried to the transport on the
// event thread, and a window's question for the current download status.
//
// The machines that take a window's images live in the download library above
// this one; it installs the starter that hands them over. Without one the
// message goes with its images and nothing starts.
#include "btclientserver/bttransport.h"
#include "btclientserver/btlocalclient.h"
#include "btclientserver/btserver.h"
#include "win32support/debuglog.h"
#include "win32support/messagecodes.h"

namespace {

WindowDownloadStarter_t g_window_download_starter = nullptr;

}  // namespace

void SetWindowDownloadStarter(WindowDownloadStarter_t starter) { g_window_download_starter = starter; }

void BTLocalClient_t::PostDownloadMessage(const char* transport, AsynchMessage_t* message) {
  if (message == nullptr) return;
  message->SetSTRING('tran', transport != nullptr ? transport : "", 0);
  PostAsynchMessage(message);
}

void BTLocalClient_t::RequestDownloadStatus(const char* transport) {
  PostDownloadMessage(transport, new AsynchMessage_t(eWMSG_download_status_request));
}

void BTLocalClient_t::HandleDownloadMessage(AsynchMessage_t* message, const char* identifier) {
  BTTransport_t* transport = identifier != nullptr ? Server()->FindTransport(identifier) : nullptr;
  switch (message->MessageCode()) {
    case eWMSG_serial_download:
    case eWMSG_hci_download:
      if (transport == nullptr) {
        // The transport closed after the window sent its download: the images
        // go with the message.
        LogDebugMessage("A window download for %s found no open transport; dropped\n", identifier ? identifier : "");
        return;
      }
      if (g_window_download_starter == nullptr) {
        LogDebugMessage("No download engine takes the window download of %s; dropped\n", identifier);
        return;
      }
      g_window_download_starter(transport, message);
      return;
    case eWMSG_download_status_request:
      if (transport != nullptr && transport->DownloadStateMachine() != nullptr)
        transport->DownloadStateMachine()->ReportStatus(true);
      return;
    default:
      // 'dlns': the serial machine moves on through its own timeouts and
      // posts nothing to itself.
      return;
  }
}
