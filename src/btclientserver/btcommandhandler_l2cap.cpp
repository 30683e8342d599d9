// The L2CAP requests: 'l2en' (any protocol to disable), 'l2cn', 'l2ds'; the
// profile requests on the L2CAP state ('shid', 'shrd', 'otaf') find it not
// enabled until the profiles bring their handlers.
#include "btclientserver/btcommandhandler.h"
#include "btclientserver/btserver.h"

// Item checks come first, then the transport lookup, then one step per code, and each path that
// returns early has already completed the request: RefuseRequest does so for a missing item,
// FindTransportForCommand for a transport it cannot give. Past the lookup, the transport or
// HandleHIDRequest takes the request over, so nothing here may complete it a second time.
void BTCommandHandler_t::HandleL2CAPRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  const uint32 code = request->Command();
  const bool enable_request = code == 'l2en';
  if (enable_request && !request->HasEnableFlag()) {
    RefuseRequest(request, "command->HasEnableFlag()", eSTAT_invalid_command);
    return;
  }
  if (code == 'l2cn' &&
      !(request->HasText() && request->HasEnableFlag() && (request->HasConnectionHandle() || request->HasBD_ADDR()))) {
    RefuseRequest(request,
                  "command->HasText() && command->HasEnableFlag() && ( command->HasConnectionHandle() || "
                  "command->HasBD_ADDR() )",
                  eSTAT_invalid_command);
    return;
  }
  // A connection handle or a BD_ADDR is enough to name the link, but the text is required with
  // either: 'l2ds' with only a handle is refused.
  if ((code == 'l2ds' || code == 'shrd') &&
      !(request->HasText() && (request->HasConnectionHandle() || request->HasBD_ADDR()))) {
    RefuseRequest(request, "command->HasText() && ( command->HasConnectionHandle() || command->HasBD_ADDR() )",
                  eSTAT_invalid_command);
    return;
  }
  if ((code == 'shid' || code == 'otaf') && !(request->HasConnectionHandle() || request->HasBD_ADDR())) {
    RefuseRequest(request, "command->HasConnectionHandle() || command->HasBD_ADDR()", eSTAT_invalid_command);
    return;
  }
  // Disabling must work whatever protocol the transport is in, while the rest needs HCI. 'l2en'
  // with its flag false looks up with eBTTP_changing; 'l2en' with it true, or 'l2ds', looks up
  // with eBTTP_hci.
  const bool enable = enable_request && request->EnableFlag();
  BTTransport_t* transport =
      FindTransportForCommand(request, client, enable_request && !enable ? eBTTP_changing : eBTTP_hci);
  if (transport == nullptr) return;
  switch (code) {
    case 'l2en':
      transport->EnableL2CAP(request);
      return;
    case 'l2cn':
      transport->ConnectL2CAP(request);
      return;
    case 'l2ds':
      transport->DisconnectL2CAP(request);
      return;
    case 'shid':
    case 'shrd':
      HandleHIDRequest(request, client, transport);
      return;
    // A code without a step of its own still gets an answer, which depends on whether L2CAP is
    // engaged on the transport.
    default:
      CommandComplete(request, nullptr,
                      transport->L2CAPEngaged() ? eSTAT_unsupported_protocol_feature : eSTAT_l2cap_not_enabled);
      return;
  }
}
