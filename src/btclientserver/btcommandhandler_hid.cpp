// The HID requests on a transport's L2CAP part: 'shid' (a HID transaction)
// and 'shrd' (the active report descriptor of a link).
#include "btclientserver/btcommandhandler.h"
#include "btclientserver/btserver.h"
#include "btclientserver/bttransport.h"

void BTCommandHandler_t::HandleHIDRequest(BTCommandContainer_t* request, BTRemoteClient_t* client,
                                          BTTransport_t* transport) {
  if (request->Command() == 'shid') {
    transport->SendHIDCommand(request);
    return;
  }
  // A window does not change the descriptor of a link that a script client
  // drives: it is told the link's descriptor instead, and the request ends
  // without a completion (the windows wait for none).
  if (request->ClientID() == cBCID_local && g_bt_server != nullptr &&
      g_bt_server->AnyClientEnabledL2CAP(transport->Identifier())) {
    uint8 bd_addr[6];
    if (request->HasBD_ADDR()) {
      if (BD_ADDRStringToBytes(request->BD_ADDR(), bd_addr)) transport->ReportActiveReportDescriptor(bd_addr, 0xFFFF);
    } else if (request->ConnectionHandle() <= 0x0FFF) {
      transport->ReportActiveReportDescriptor(nullptr, request->ConnectionHandle());
    }
    g_bt_server->DropWindowRequest(request);
    return;
  }
  transport->SetActiveReportDescriptor(request);
}

// ---- the transport's part -----------------------------------------------------------------------
void BTL2CAPState_t::SendHIDCommand(BTCommandContainer_t* request) {
  if (g_bt_server != nullptr) g_bt_server->CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
}

void BTL2CAPState_t::SetActiveReportDescriptor(BTCommandContainer_t* request) {
  if (g_bt_server != nullptr) g_bt_server->CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
}

void BTTransportL2CAP_t::SendHIDCommand(BTCommandContainer_t* request) {
  if (m_l2cap == nullptr) {
    Transport()->Owner()->CommandComplete(request, nullptr, eSTAT_l2cap_not_enabled);
    return;
  }
  m_l2cap->SendHIDCommand(request);
}

void BTTransportL2CAP_t::SetActiveReportDescriptor(BTCommandContainer_t* request) {
  if (m_l2cap == nullptr) {
    Transport()->Owner()->CommandComplete(request, nullptr, eSTAT_l2cap_not_enabled);
    return;
  }
  m_l2cap->SetActiveReportDescriptor(request);
}

void BTTransportL2CAP_t::ReportActiveReportDescriptor(const uint8* bd_addr, uint16 handle) {
  if (m_l2cap != nullptr) m_l2cap->ReportActiveReportDescriptor(bd_addr, handle);
}
