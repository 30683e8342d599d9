// Requests that open, configure and close a transport, send HCI commands,
// ACL data, raw bytes and diagnostics commands through it, and manage a
// socket client's view of it.
#include <cstring>

#include "btclientserver/btcommandhandler.h"
#include "btclientserver/btremoteclient.h"
#include "btclientserver/btserver.h"
#include "btclientserver/bttransport.h"
#include "btclientserver/bttransporttcp.h"
#include "hcidefdb/hcidefdb.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"

// The handlers check that a request carries the fields they need, find the transport or socket
// client it concerns, and then pass it on or complete it with a status. Missing fields go to
// RefuseRequest with the text of the failed condition, while bad values and unknown transports are
// completed with a specific status. A null client means the request did not come from a socket
// client, so the registration checks are skipped for it. Opening registers a client under a
// transport's identifier, and the close, protocol and wait requests later test that registration.
void BTCommandHandler_t::HandleOpenTransportRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  if (!request->HasTransport()) {
    RefuseRequest(request, "command->HasTransport()", eSTAT_invalid_command);
    return;
  }
  // Taken together, the two assertions say that a client pointer is present exactly when the
  // request's id is cBCID_min_dynamic or higher. Lower ids, such as cBCID_local, come with no
  // client.
  ASSERT_TEXT(client || request->ClientID() < cBCID_min_dynamic, "client || command->ClientID() < cBCID_min_dynamic");
  ASSERT_TEXT(request->ClientID() >= cBCID_min_dynamic || !client,
              "command->ClientID() >= cBCID_min_dynamic || !client");
  const char* identifier = request->Transport();
  // Starts as the requested name but may be replaced below by the identifier of the transport the
  // server actually joined. Registration, the second lookup and the notification all use this
  // name, so they agree even when it differs from the one in the request.
  std::string registered = identifier;
  status_t status;
  BTTransport_t* transport = Server()->FindTransport(identifier);
  if (transport != nullptr) {
    // A transport whose device is gone takes no new client: the open fails
    // with the reason instead of joining a transport that cannot serve it.
    status = transport->JoinStatus();
    if (success(status)) {
      // Counted only after JoinStatus has succeeded, so a refused open leaves the transport's
      // count of registered clients unchanged.
      transport->AddRegisteredClient();
      if (transport->IsSerialTransport()) transport->RestoreConfirmedBaudRate();
    }
  } else {
    BTTransport_t* joined = nullptr;
    status = Server()->OpenTransport(request, &joined);
    if (joined != nullptr) registered = joined->Identifier();
  }
  // A failed open must leave no registration behind, because HandleCloseTransportRequest and
  // HandleSetProtocolRequest accept a socket client's request on the strength of it.
  if (client != nullptr && success(status)) client->RegisterForTransport(registered.c_str());
  if (request->ClientID() == cBCID_local) {
    // The transport is looked up again by its final name, since the branch that opens a new one
    // never sets the local transport pointer. If the open failed or nothing is found, the
    // notification carries a default TranProtocol_t along with the status.
    BTTransport_t* now_open = success(status) ? Server()->FindTransport(registered.c_str()) : nullptr;
    Server()->NotifyTransportState(registered.c_str(), now_open != nullptr ? now_open->Protocol() : TranProtocol_t(),
                                   status);
  }
  CommandComplete(request, nullptr, status);
}

void BTCommandHandler_t::HandleCloseTransportRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  if (!request->HasTransport()) {
    RefuseRequest(request, "command->HasTransport()", eSTAT_invalid_command);
    return;
  }
  // A socket client may close only a transport it has registered for. Requests without a client
  // skip this test and go straight to HandleCloseTransport.
  if (client != nullptr && !client->RegisteredForTransport(request->Transport())) {
    CommandComplete(request, nullptr, eSTAT_invalid_transport);
    return;
  }
  // The request is handed over with the identifier, so nothing here completes it on this path.
  HandleCloseTransport(request->Transport(), request, false);
}

void BTCommandHandler_t::HandleSetProtocolRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  if (!request->HasTransport() || !request->HasProtocol()) {
    RefuseRequest(request, "command->HasTransport() && command->HasProtocol()", eSTAT_invalid_command);
    return;
  }
  BTTransport_t* transport = Server()->FindTransport(request->Transport());
  // An unknown transport and one the client has not registered for get the same status, so the
  // reply does not tell the two cases apart.
  if (transport == nullptr || (client != nullptr && !client->RegisteredForTransport(request->Transport()))) {
    CommandComplete(request, nullptr, eSTAT_invalid_transport);
    return;
  }
  TranProtocol_t protocol;
  // The null test must come first, because ParseText is given the pointer directly. The text is
  // parsed in full before SetProtocol runs, so unreadable text leaves the transport untouched.
  if (request->Protocol() == nullptr || !protocol.ParseText(request->Protocol())) {
    LogDebugMessage("Set protocol: \"%s\" is no protocol\n", request->Protocol() ? request->Protocol() : "");
    CommandComplete(request, nullptr, eSTAT_invalid_command);
    return;
  }
  // Features are optional: null is passed when the request has none. SetProtocol reports its
  // result as a status, which is sent back in the completion below.
  const status_t status = transport->SetProtocol(protocol, request, request->HasFeatures() ? request->Features() : nullptr);
  CommandComplete(request, nullptr, status);
}

void BTCommandHandler_t::HandleWaitForEventRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  // This check has to precede any use of client, which is dereferenced further down without a null
  // test of its own. The two enable handlers and the version handler rely on the same order.
  if (!CheckSocketClient(request, client)) return;
  if (!request->HasTransport() || !request->HasTimeout()) {
    RefuseRequest(request, "command->HasTransport() && command->HasTimeout()", eSTAT_invalid_command);
    return;
  }
  const char* identifier = request->Transport();
  // The identifier "any" names no single transport, so it is exempt from the registration test.
  // Other names must be ones this client has registered for.
  if (strcmp(identifier, "any") != 0 && !client->RegisteredForTransport(identifier)) {
    CommandComplete(request, nullptr, eSTAT_invalid_transport);
    return;
  }
  client->WaitForEvent(request);
}

void BTCommandHandler_t::HandleEnableACLRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  if (!CheckSocketClient(request, client)) return;
  if (!request->HasTransport() || !request->HasEnableFlag()) {
    RefuseRequest(request, "command->HasTransport() && command->HasEnableFlag()", eSTAT_invalid_command);
    return;
  }
  client->EnableACLReceipt(request);
}

void BTCommandHandler_t::HandleEnableNumCompletedPacketsRequest(BTCommandContainer_t* request,
                                                                BTRemoteClient_t* client) {
  if (!CheckSocketClient(request, client)) return;
  if (!request->HasTransport() || !request->HasEnableFlag()) {
    RefuseRequest(request, "command->HasTransport() && command->HasEnableFlag()", eSTAT_invalid_command);
    return;
  }
  client->EnableNumCompletedPackets(request);
}

void BTCommandHandler_t::HandleVersionRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  if (!CheckSocketClient(request, client)) return;
  client->SendVersion(request);
}

void BTCommandHandler_t::HandleHCICommandRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  // When FindTransportForCommand returns null the handler simply ends, without completing the
  // request itself. The other handlers that use this lookup treat null the same way.
  BTTransport_t* transport = FindTransportForCommand(request, client, eBTTP_hci);
  if (transport != nullptr) transport->SendHCICommand(request, false);
}

void BTCommandHandler_t::HandleHCICommandPTI8Request(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  BTTransport_t* transport = FindTransportForCommand(request, client, eBTTP_hci);
  // Takes the same path as HandleHCICommandRequest; only the second argument of SendHCICommand
  // differs.
  if (transport != nullptr) transport->SendHCICommand(request, true);
}

void BTCommandHandler_t::HandleSendACLRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  if (!request->HasConnectionHandle() || !request->HasData() || !request->HasPacketBoundaryFlag() ||
      !request->HasBroadcastFlag()) {
    RefuseRequest(request,
                  "command->HasConnectionHandle() && command->HasData() && command->HasPacketBoundaryFlag() && "
                  "command->HasBroadcastFlag()",
                  eSTAT_invalid_command);
    return;
  }
  // An HCI connection handle has 12 bits, so the top four must be clear: 0x0FFF passes and 0x1000
  // is refused. In the ACL header those four bits hold the boundary and broadcast flags, which
  // arrive here as separate fields.
  if ((request->ConnectionHandle() & 0xF000) != 0) {
    CommandComplete(request, nullptr, eSTAT_invalid_connection_handle);
    return;
  }
  BTTransport_t* transport = FindTransportForCommand(request, client, eBTTP_hci);
  if (transport == nullptr) return;
  const uint8 boundary = request->PacketBoundaryFlag();
  const uint8 broadcast = request->BroadcastFlag();
  // The flag is expected already in its place in the header's high byte, bits 4 and 5, and not as
  // a number from 0 to 3. 0x00, 0x10, 0x20 and 0x30 pass; 0x02 is refused.
  if ((boundary & ~0x30) != 0) {
    transport->CompleteCommandWithParameterError(request, eSTAT_invalid_parameter, "packet_boundary_flag");
    return;
  }
  // The broadcast flag occupies bits 6 and 7, so 0x00, 0x40 and 0x80 pass. 0xC0 fits the mask and
  // therefore needs its own test to be refused.
  if ((broadcast & ~0xC0) != 0 || broadcast == 0xC0) {
    transport->CompleteCommandWithParameterError(request, eSTAT_invalid_parameter, "broadcast_flag");
    return;
  }
  // Tested last, so a request with bad flags gets the parameter error even on a transport that
  // carries only HCI.
  if (BTTransportTCP_t::CarriesOnlyHCI(transport->Identifier())) {
    CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
    return;
  }
  transport->SendACLData(request);
}

void BTCommandHandler_t::HandleRawModeRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  if (!request->HasEnableFlag()) {
    RefuseRequest(request, "command->HasEnableFlag()", eSTAT_invalid_command);
    return;
  }
  // Raw mode and raw sends ask for the transport with eBTTP_changing, where the HCI and
  // diagnostics handlers pass eBTTP_hci.
  BTTransport_t* transport = FindTransportForCommand(request, client, eBTTP_changing);
  if (transport == nullptr) return;
  CommandComplete(request, nullptr, transport->EnableRawByteMode(request->EnableFlag()));
}

void BTCommandHandler_t::HandleRawSendRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  BTTransport_t* transport = FindTransportForCommand(request, client, eBTTP_changing);
  if (transport != nullptr) transport->SendRawBytes(request);
}

void BTCommandHandler_t::HandleDiagCommandRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  BTTransport_t* transport = FindTransportForCommand(request, client, eBTTP_hci);
  if (transport != nullptr) transport->SendDiagCommand(request);
}

void BTCommandHandler_t::HandleEnableDiagEventRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  if (!request->HasText() || !request->HasEnableFlag()) {
    RefuseRequest(request, "command->HasText() && command->HasEnableFlag()", eSTAT_invalid_command);
    return;
  }
  BTTransport_t* transport = FindTransportForCommand(request, client, eBTTP_hci);
  if (transport == nullptr) return;
  const HCICommandInfo_t* command = g_diagdef_db.FindCommandByName(request->Text());
  // A command can exist in the diagnostics definitions and still register no events. Both cases
  // are refused before the client's record is changed, so that record holds only commands that
  // passed this test.
  if (command == nullptr || command->CountDiagRegisterEvents() == 0) {
    LogDebugMessage("\"%s\" is no diagnostics command that registers events\n", request->Text());
    CommandComplete(request, nullptr, eSTAT_invalid_command);
    return;
  }
  const bool enable = request->EnableFlag();
  // A script's own record decides whether the transport is touched: a
  // second enable (or a disable of what it never enabled) changes nothing.
  bool changed = true;
  // Requests without a client have no such record, so changed stays true and each of them reaches
  // the transport.
  if (client != nullptr)
    changed = enable ? client->RegisterDiagEvent(transport->Identifier(), command)
                     : client->UnregisterDiagEvent(transport->Identifier(), command);
  if (changed) {
    if (enable)
      transport->EnableDiagEvent(request, command);
    else
      transport->DisableDiagEvent(request, command);
  }
  // A repeated enable or disable is also answered with eSTAT_ok, although the transport was not
  // called.
  CommandComplete(request, nullptr, eSTAT_ok);
}

void BTCommandHandler_t::HandleSetDiagPollIntervalRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  BTTransport_t* transport = FindTransportForCommand(request, client, eBTTP_hci);
  if (transport != nullptr) transport->SetDiagPollInterval(request);
}
