// The download requests of the command handler: 'dnld' starts a serial boot
// download from named parameters, 'abtd' ends whatever download runs on the
// transport, and the six manual requests drive a device held in manual
// standby. The machines themselves are the download engine's; the transport's
// download part routes to them.
#include "btclientserver/btcommandhandler.h"
#include "btclientserver/bttransport.h"

void BTCommandHandler_t::HandleDownloadRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  const bool abort = request->Command() == 'abtd';
  BTTransport_t* transport = FindTransportForCommand(request, client, abort ? eBTTP_changing : eBTTP_download);
  if (transport == nullptr) return;
  if (abort) {
    transport->AbortDownload(request);
    return;
  }
  transport->HandleDownloadRequest(request);
}
