// The transport's L2CAP part: the enable count, the state's lifetime and the
// request checks; the work is the installed layer's.
#include "btclientserver/bttransportl2cap.h"

#include <cstring>

#include "btclientserver/btserver.h"
#include "btclientserver/bttransport.h"

namespace {
// Counts who wants L2CAP on a transport and keeps the layer's state object alive while it is
// needed. EnableL2CAP adjusts the count, creates the state through the installed layer on first
// use and deletes it when the count reaches zero. Connect and disconnect requests are checked here
// and passed to that state, as are connection and data events; without a state, requests are
// refused, events dropped and channels reported as down. A layer must be installed with
// SetL2CAPLayer before an enable can create a state.
BTL2CAPLayer_t* g_l2cap_layer = nullptr;

bool IsScriptClient(uint32 client_id) { return client_id >= cBCID_min_dynamic; }

bool ScriptClientEnabled(const char* identifier, uint32 client_id) {
  // The server is asked last, after the id range and the client's existence. Ids below
  // cBCID_min_dynamic give false, which is why a window's enables are each counted.
  return g_bt_server != nullptr && IsScriptClient(client_id) && g_bt_server->FindClient(client_id) != nullptr &&
         g_bt_server->HasClientEnabledL2CAP(identifier, client_id);
}

// The link a request names: 'bdad' wins over 'conh'. False when the request
// was completed with the parameter error.
bool ReadLink(BTTransport_t* transport, BTCommandContainer_t* request, bool* by_address, uint8* bd_addr,
              uint16* handle) {
  *by_address = request->HasBD_ADDR();
  // Only the output that by_address selects is filled in; the other keeps the caller's initial
  // value.
  if (*by_address) {
    if (!BD_ADDRStringToBytes(request->BD_ADDR(), bd_addr)) {
      transport->CompleteCommandWithParameterError(request, eSTAT_invalid_parameter, "BD_ADDR");
      return false;
    }
    return true;
  }
  *handle = request->ConnectionHandle();
  // A connection handle has 12 bits: 0x0FFF passes, 0x1000 is refused.
  if (*handle > 0x0FFF) {
    transport->CompleteCommandWithParameterError(request, eSTAT_invalid_parameter, "Connection_Handle");
    return false;
  }
  return true;
}

// An integer parameter that must be there; false when the request was
// completed with the parameter error.
bool ReadFlag(BTTransport_t* transport, BTCommandContainer_t* request, const char* name, bool* out) {
  uint32 value = 0;
  bool is_signed = false;
  const status_t status = request->FindIntParameterValue(name, value, is_signed);
  // The request is completed here, so a caller seeing false must return without completing it
  // again.
  if (!success(status)) {
    transport->CompleteCommandWithParameterError(request, status, name);
    return false;
  }
  *out = value != 0;
  return true;
}
}  // namespace

void SetL2CAPLayer(BTL2CAPLayer_t* layer) { g_l2cap_layer = layer; }
BTL2CAPLayer_t* L2CAPLayer() { return g_l2cap_layer; }

void ReportL2CAPServiceState(const char* identifier, uint16 handle, const uint8* bd_addr, const char* service,
                             uint8 state, status_t connect_failure) {
  if (g_bt_server == nullptr) return;
  static const uint8 cNoAddress[6] = {0};
  // The server calls below then get six zero bytes instead of a null pointer.
  if (bd_addr == nullptr) bd_addr = cNoAddress;
  g_bt_server->NotifyL2CAPChannelState(identifier, handle, bd_addr, service, state, connect_failure);
  // A channel still connecting goes to the Notify call alone; other states go to both. The failure
  // status is passed just to Notify.
  if (state != eL2SS_connecting) g_bt_server->BroadcastL2CAPChannelState(identifier, handle, bd_addr, service, state);
}

// The derived transport part is already destroyed when this runs, so the state's destructor must
// not call back into the transport.
BTTransportL2CAP_t::~BTTransportL2CAP_t() { DeleteState(); }

// The downcast is valid only while this object is the base part of a BTTransport_t; a standalone
// object would break it.
BTTransport_t* BTTransportL2CAP_t::Transport() { return static_cast<BTTransport_t*>(this); }

void BTTransportL2CAP_t::DeleteState() {
  delete m_l2cap;
  // Clearing the pointer makes repeated calls harmless and is what the other methods test for
  // L2CAP being off.
  m_l2cap = nullptr;
}

void BTTransportL2CAP_t::EnableL2CAP(BTCommandContainer_t* request) {
  BTTransport_t* transport = Transport();
  const char* identifier = transport->Identifier();
  const bool enable = request->EnableFlag();
  const uint32 client_id = request->ClientID();
  bool accept = false;
  bool master = false;
  // The options are read before the count changes, so a bad request leaves nothing to undo. The ||
  // stops at the first failure, so the request is completed once.
  if (enable && (!ReadFlag(transport, request, "Accept_Connections", &accept) ||
                 !ReadFlag(transport, request, "Switch_to_Master_Incoming", &master)))
    return;

  status_t status = eSTAT_ok;
  bool counted = false;
  if (enable) {
    // A script client that is already enabled only updates the options. Two enables from it add 1
    // to the count, while two from a window add 2.
    if (!ScriptClientEnabled(identifier, client_id)) {
      m_l2cap_enable_count++;
      counted = true;
    }
  } else if (IsScriptClient(client_id) && !ScriptClientEnabled(identifier, client_id)) {
    // A script client cannot take back an enable it does not have, so the count held for others
    // stays as it is.
    status = eSTAT_l2cap_not_enabled;
  } else if (m_l2cap_enable_count > 0) {
    // A window's disable with nothing counted does nothing.
    m_l2cap_enable_count--;
  }
  // Reached after a disable that took the last count; with other users left, the state and its
  // channels stay.
  if (m_l2cap != nullptr && m_l2cap_enable_count == 0) {
    transport->LogInfo("L2CAP services disabled");
    DeleteState();
  }

  if (enable && success(status)) {
    bool changed = false;
    if (m_l2cap == nullptr) {
      // A running throughput test blocks only the creation of a state; options of an existing one
      // can still change.
      if (transport->AnyThroughputTestsActive()) {
        status = eSTAT_throughput_test_running;
      } else if (g_l2cap_layer == nullptr) {
        status = eSTAT_unsupported_protocol_feature;
      } else {
        m_l2cap = g_l2cap_layer->CreateState(transport);
        transport->LogInfo("L2CAP services enabled");
        changed = true;
      }
    }
    if (success(status)) {
      // The comparison must come before SetServiceOptions overwrites the old values. A new state
      // always counts as changed; repeating the same options sends no notification.
      changed = changed || m_l2cap->AcceptConnections() != accept || m_l2cap->SwitchToMaster() != master;
      m_l2cap->SetServiceOptions(accept, master);
      // The last byte follows accept, 0x03 or 0x00. The command goes out on each successful
      // enable, even when the options are unchanged.
      const uint8 scan[4] = {0x1A, 0x0C, 0x01, (uint8)(accept ? 0x03 : 0x00)};
      transport->InspectHCICommand(scan, request);
      transport->WriteHCICommandPacket(scan, request, false);
      // The client is registered only after success, so a failed enable does not make it look
      // enabled to the server.
      if (IsScriptClient(client_id) && g_bt_server != nullptr) g_bt_server->EnableL2CAPDirect(identifier, client_id);
      if (changed && g_bt_server != nullptr) g_bt_server->NotifyL2CAPServiceOptions(identifier, accept, master);
    }
  }
  // The qualified name calls the BTRemoteClientServer_t version directly, bypassing any override.
  if (!enable && success(status) && IsScriptClient(client_id) && g_bt_server != nullptr)
    g_bt_server->BTRemoteClientServer_t::DisableL2CAPDirect(identifier, client_id);
  // The failed script client was not registered, so its later disable would be refused and could
  // not lower the count; the increment is therefore taken back here.
  if (enable && !success(status) && counted && IsScriptClient(client_id)) m_l2cap_enable_count--;
  transport->Owner()->CommandComplete(request, nullptr, status);
}

// Drops one enable without a request to complete. The zero check keeps a surplus release from
// pushing the count below zero.
void BTTransportL2CAP_t::ReleaseL2CAPEnable() {
  if (m_l2cap_enable_count > 0) m_l2cap_enable_count--;
  if (m_l2cap_enable_count == 0 && m_l2cap != nullptr) {
    Transport()->LogInfo("L2CAP services disabled");
    DeleteState();
  }
}

// The count survives, so the next successful enable builds a fresh state, even for a client that
// is already counted.
void BTTransportL2CAP_t::ResetL2CAP() { DeleteState(); }

bool BTTransportL2CAP_t::AcceptingConnections() const { return m_l2cap != nullptr && m_l2cap->AcceptConnections(); }

void BTTransportL2CAP_t::ConnectL2CAP(BTCommandContainer_t* request) {
  BTTransport_t* transport = Transport();
  if (m_l2cap == nullptr) {
    transport->Owner()->CommandComplete(request, nullptr, eSTAT_l2cap_not_enabled);
    return;
  }
  bool by_address = false;
  uint8 bd_addr[6] = {0};
  uint16 handle = 0;
  // ReadLink has completed the request on failure, so returning is all that is left.
  if (!ReadLink(transport, request, &by_address, bd_addr, &handle)) return;
  const char* service = request->Text();
  // A request without the enable flag does not allow the role switch.
  const bool allow_role_switch = request->HasEnableFlag() && request->EnableFlag();
  bool already_open = false;
  const status_t status = by_address
                              ? m_l2cap->ConnectService(bd_addr, allow_role_switch, service, &already_open)
                              : m_l2cap->ConnectServiceByHandle(handle, allow_role_switch, service, &already_open);
  // An open channel is reported again, before the request completes, so the requester learns its
  // state although nothing new is connected.
  if (already_open) {
    if (by_address)
      m_l2cap->ReportServiceStateByBD_ADDR(bd_addr, service);
    else
      m_l2cap->ReportServiceStateByHandle(handle, service);
  }
  transport->Owner()->CommandComplete(request, nullptr, status);
}

void BTTransportL2CAP_t::DisconnectL2CAP(BTCommandContainer_t* request) {
  BTTransport_t* transport = Transport();
  if (m_l2cap == nullptr) {
    transport->Owner()->CommandComplete(request, nullptr, eSTAT_l2cap_not_enabled);
    return;
  }
  bool by_address = false;
  uint8 bd_addr[6] = {0};
  uint16 handle = 0;
  if (!ReadLink(transport, request, &by_address, bd_addr, &handle)) return;
  // The state receives the same kind of link the request named; no translation between address and
  // handle happens here.
  const status_t status = by_address ? m_l2cap->DisconnectServiceByBD_ADDR(bd_addr, request->Text())
                                     : m_l2cap->DisconnectServiceByHandle(handle, request->Text());
  transport->Owner()->CommandComplete(request, nullptr, status);
}

void BTTransportL2CAP_t::ReportL2CAPChannelStateByHandle(const char* service, uint16 handle) {
  if (m_l2cap != nullptr) {
    m_l2cap->ReportServiceStateByHandle(handle, service);
    return;
  }
  // Without a state no channel can be up, so the answer is given directly, with a zero address
  // because only the handle is known.
  ReportL2CAPServiceState(Transport()->Identifier(), handle, nullptr, service, eL2SS_down);
}

void BTTransportL2CAP_t::ReportL2CAPChannelStateByAddress(const char* service, const uint8* bd_addr) {
  if (m_l2cap != nullptr) {
    m_l2cap->ReportServiceStateByBD_ADDR(bd_addr, service);
    return;
  }
  // 0xFFFF lies above the 0x0FFF limit for handles and so cannot be mistaken for a real
  // connection.
  ReportL2CAPServiceState(Transport()->Identifier(), 0xFFFF, bd_addr, service, eL2SS_down);
}

void BTTransportL2CAP_t::HandleReset() {
  // The state and its options object live on here, unlike in ResetL2CAP, which deletes them.
  if (m_l2cap != nullptr) m_l2cap->HandleReset();
}
void BTTransportL2CAP_t::HandleConnectionRequest(const uint8* event) {
  // With L2CAP off the event is dropped without an answer from this class; the same null test
  // guards the handlers below.
  if (m_l2cap != nullptr) m_l2cap->HandleConnectionRequest(event);
}
void BTTransportL2CAP_t::HandleConnectionComplete(uint16 handle, const uint8* bd_addr, bool success) {
  if (m_l2cap != nullptr) m_l2cap->HandleConnectionComplete(handle, bd_addr, success);
}
void BTTransportL2CAP_t::HandleACLDisconnected(uint16 handle, bool notify) {
  if (m_l2cap != nullptr) m_l2cap->HandleACLDisconnected(handle, notify);
}
void BTTransportL2CAP_t::HandleACLDataReceived(const uint8* packet) {
  if (m_l2cap != nullptr) m_l2cap->HandleACLDataReceived(packet);
}
void BTTransportL2CAP_t::ACLCreditsAvailable(int32 credits) {
  if (m_l2cap != nullptr) m_l2cap->ACLCreditsAvailable(credits);
}
