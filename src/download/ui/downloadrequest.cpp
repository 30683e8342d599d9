// The window downloads on the server's event thread.
#include "download/ui/downloadrequest.h"

#include "btclientserver/bttransport.h"
#include "download/bootdownload.h"
#include "download/downloadoperation.h"
#include "download/hcidownload.h"
#include "prefs/devicepreset.h"
#include "win32support/debuglog.h"
#include "win32support/messagecodes.h"

// Moves a window's download to the transport on the event thread. The constructor takes the
// preset, the images and the launch address out of the loaded operation and deletes it, so the
// request becomes their owner. StartWindowDownload tells the kind of message by its type, and the
// serial path passes the owned pointers on to the transport's state machine. Whatever is not
// passed on is freed with the request.
DownloadRequest_t::DownloadRequest_t(uint32 code, DownloadOperation_t* operation) : AsynchMessage_t(code) {
  if (operation == nullptr) return;
  m_image_launch_address = operation->LaunchAddress();
  m_preset = operation->TakeDevicePreset();
  m_minidriver = operation->TakeMinidriver();
  m_firmware = operation->TakeFirmware();
  m_config = operation->TakeConfig();
  delete operation;
}

DownloadRequest_t::~DownloadRequest_t() {
  // Pointers passed on to the machine were nulled before, and deleting null does nothing, so this
  // frees just what was not handed over.
  delete m_preset;
  delete m_minidriver;
  delete m_firmware;
  delete m_config;
}

namespace {

void StartSerialDownload(BTTransport_t* transport, DownloadRequest_t* request) {
  // The window sends only once the transport runs the download protocol, but
  // a script may have changed it since: then nothing starts.
  if (transport->Protocol() != TranProtocol_t(eBTTP_download)) {
    LogDebugMessage("%s: a window download arrived while the transport is not at download; dropped\n",
                    transport->Identifier());
    return;
  }
  // The machine is looked up here without creating one, so a dropped request leaves the transport
  // as it was.
  BTDownloadMachine_t* existing = transport->DownloadStateMachine();
  if ((existing != nullptr && existing->IsBusy()) || transport->HasHCIDownload()) {
    LogDebugMessage("%s: a download is already running; the window download is dropped\n", transport->Identifier());
    return;
  }
  auto* machine = dynamic_cast<DownloadStateMachine_t*>(transport->EnsureDownloadStateMachine());
  if (machine == nullptr) return;
  DevicePreset_t* preset = request->m_preset;
  FirmwareImage_t* minidriver = request->m_minidriver;
  FirmwareImage_t* firmware = request->m_firmware;
  FirmwareImage_t* config = request->m_config;
  // Cleared before Start, because the destructor would otherwise delete a preset and images that
  // the machine has been given.
  request->m_preset = nullptr;
  request->m_minidriver = request->m_firmware = request->m_config = nullptr;
  const status_t status =
      machine->Start(nullptr, preset, minidriver, firmware, config, request->m_image_launch_address);
  // A download that could not start leaves the window waiting for a status:
  // the machine, idle again, tells its state.
  if (!success(status) && transport->DownloadStateMachine() != nullptr)
    transport->DownloadStateMachine()->ReportStatus(true);
}

}  // namespace

void StartWindowDownload(BTTransport_t* transport, AsynchMessage_t* message) {
  if (transport == nullptr || message == nullptr) return;
  if (auto* request = dynamic_cast<DownloadRequest_t*>(message)) {
    // A request with another message code is ignored, and its images stay with it.
    if (message->MessageCode() == eWMSG_serial_download) StartSerialDownload(transport, request);
    return;
  }
  if (auto* operation = dynamic_cast<HCIDownloadOperation_t*>(message)) {
    if (transport->Protocol() != TranProtocol_t(eBTTP_hci)) {
      LogDebugMessage("%s: an HCI download arrived while the transport is not at HCI; dropped\n",
                      transport->Identifier());
      return;
    }
    StartHCIDownload(transport, operation);
  }
}
