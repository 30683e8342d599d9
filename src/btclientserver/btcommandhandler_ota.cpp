// The over-the-air firmware update on the server side: the script request
// 'otaf', the transport's L2CAP part entry points for it and for the
// windows' 'rota' and 'rofs', and the progress reports that go back to the
// windows and the script clients. The update itself runs in the L2CAP
// layer's state.
#include "btclientserver/btcommandhandler.h"
#include "btclientserver/btserver.h"
#include "btclientserver/bttransport.h"
#include "win32support/systemtime.h"

void BTCommandHandler_t::HandleOTAFWURequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  if (!(request->HasConnectionHandle() || request->HasBD_ADDR())) {
    RefuseRequest(request, "command->HasConnectionHandle() || command->HasBD_ADDR()", eSTAT_invalid_command);
    return;
  }
  BTTransport_t* transport = FindTransportForCommand(request, client, eBTTP_hci);
  if (transport == nullptr) return;
  transport->InitiateOTAFWU(request);
}

void BTTransportL2CAP_t::InitiateOTAFWU(BTCommandContainer_t* request) {
  BTTransport_t* transport = static_cast<BTTransport_t*>(this);
  if (m_l2cap == nullptr) {
    transport->Owner()->CommandComplete(request, nullptr, eSTAT_l2cap_not_enabled);
    return;
  }
  // A layer without the update profile cannot run one.
  if (!m_l2cap->InitiateOTAFWU(request))
    transport->Owner()->CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
}

void BTTransportL2CAP_t::StartOTAFWUFromWindow(const uint8* bd_addr, uint16 handle, AsynchMessage_t* material) {
  if (m_l2cap != nullptr) m_l2cap->StartOTAFWUFromWindow(bd_addr, handle, material);
}

void BTTransportL2CAP_t::ReportOTAFWUState(const uint8* bd_addr, uint16 handle) {
  if (m_l2cap != nullptr) m_l2cap->ReportOTAFWUState(bd_addr, handle);
}

void BTServer_t::ReportOTAFWUStatus(const char* identifier, uint16 handle, const uint8* bd_addr, bool completed,
                                    status_t status, uint8 percent, uint32 elapsed_ms, uint32 rate_100bps) {
  NotifyOTAFWUStatus(identifier, handle, bd_addr, completed, status, percent, elapsed_ms, rate_100bps);
  BroadcastOTAFWUStatus(identifier, handle, bd_addr, completed, status, percent, elapsed_ms, rate_100bps);
}
