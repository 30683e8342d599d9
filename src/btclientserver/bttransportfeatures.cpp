// The feature parts as far as the transport core needs them now. The parts
// that bring diagnostics registrations, the L2CAP layer, SCO links and the
// download state machines replace these bodies. ACL data is in
// bttransportacl.cpp, the registries in btconnectionregistry.cpp.
#include "btclientserver/bttransportfeatures.h"

#include <cstring>

#include "btclientserver/btpacketbroadcaster.h"
#include "btclientserver/bttransport.h"
#include "win32support/assertsupport.h"

namespace {
// The local client's multicast slot gets the feed (off unless its key
// exists). Set before main, so every local client, made at run time, has it.
[[maybe_unused]] const bool g_multicast_registered = (SetPacketBroadcastFactory(CreatePacketBroadcaster), true);
}  // namespace

void AddReportDescriptorReference(ReportDescriptor_t* descriptor) {}
void ReleaseReportDescriptorReference(ReportDescriptor_t* descriptor) {}

// ---- SCO --------------------------------------------------------------------------

BTTransport_t* BTTransportSCO_t::Transport() { return static_cast<BTTransport_t*>(this); }

void BTTransportSCO_t::HandleSCODataReceived(const uint8* packet, int32 length) {
  BTTransport_t* transport = Transport();
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  transport->Owner()->SCODataReceived(transport->Identifier(), packet, now);
}

// ---- Download ---------------------------------------------------------------------

BTTransport_t* BTTransportDownload_t::Transport() { return static_cast<BTTransport_t*>(this); }

void BTTransportDownload_t::WriteDownloadData(const uint8* bytes, int32 count, uint16 data_context) {
  if (count < 0 || (count > 0 && bytes == nullptr)) return;
  TransportWriteRequest_t* request =
      Transport()->AllocateWriteRequest(count, (uint16)(data_context | cBDC_tx), nullptr);
  if (count > 0) memcpy(request->Data(), bytes, (size_t)count);
  WriteDownloadRequest(request);
}

status_t BTTransportDownload_t::ReceiveDownloadData(const uint8* bytes, int32 count, int32& bytes_used) {
  BTTransport_t* transport = Transport();
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  bytes_used = count > 0 ? count : 0;
  if (bytes_used > 0)
    transport->Owner()->LogPacket(transport->Identifier(), bytes, count, cBDC_download_protocol_violation, nullptr,
                                  now);
  return eSTAT_ok;
}
