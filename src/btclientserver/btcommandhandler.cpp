// The command handler's frame: validation, dispatch over the request codes,
// the shared transport lookup and the completion rule.
#include "btclientserver/btcommandhandler.h"

#include <cstring>
#include <string>

#include "btclientserver/btremoteclient.h"
#include "btclientserver/btserver.h"
#include "btclientserver/bttransport.h"
#include "btprotocol/btwriterequest.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

namespace {

// While this is null, HandleLogRequest answers the log requests as unsupported.
LogRequestHandler_t g_log_request_handler = nullptr;

struct DispatchEntry_t {
  uint32 code;
  BTCommandHandler_t::Handler_t handler;
};

}  // namespace

void SetLogRequestHandler(LogRequestHandler_t handler) { g_log_request_handler = handler; }
LogRequestHandler_t GetLogRequestHandler() { return g_log_request_handler; }

// A table rather than a switch: the codes and their handlers read side by side.
class BTCommandHandlerTable_t : public BTCommandHandler_t {
 public:
  static const DispatchEntry_t c_entries[];
  static const int32 c_count;
};

// A request code is served only if it has a row here. FindHandler takes the first match, so a
// second row for the same code would never be reached. Where several codes share one handler, the
// handler has to look at Command() again to tell them apart.
const DispatchEntry_t BTCommandHandlerTable_t::c_entries[] = {
    {'open', &BTCommandHandlerTable_t::HandleOpenTransportRequest},
    {'clos', &BTCommandHandlerTable_t::HandleCloseTransportRequest},
    {'setP', &BTCommandHandlerTable_t::HandleSetProtocolRequest},
    {'urxL', &BTCommandHandlerTable_t::HandleLineControlRequest},
    {'dtrH', &BTCommandHandlerTable_t::HandleLineControlRequest},
    {'dtrW', &BTCommandHandlerTable_t::HandleLineControlRequest},
    {'dtrR', &BTCommandHandlerTable_t::HandleLineControlRequest},
    {'trEr', &BTCommandHandlerTable_t::HandleLineControlRequest},
    {'drts', &BTCommandHandlerTable_t::HandleLineControlRequest},
    {'rcts', &BTCommandHandlerTable_t::HandleLineControlRequest},
    {'trts', &BTCommandHandlerTable_t::HandleLineControlRequest},
    {'rawm', &BTCommandHandlerTable_t::HandleRawModeRequest},
    {'raws', &BTCommandHandlerTable_t::HandleRawSendRequest},
    {'oabs', &BTCommandHandlerTable_t::HandleLineControlRequest},
    {'hcmd', &BTCommandHandlerTable_t::HandleHCICommandRequest},
    {'hcm8', &BTCommandHandlerTable_t::HandleHCICommandPTI8Request},
    {'sacl', &BTCommandHandlerTable_t::HandleSendACLRequest},
    {'dcmd', &BTCommandHandlerTable_t::HandleDiagCommandRequest},
    {'edev', &BTCommandHandlerTable_t::HandleEnableDiagEventRequest},
    {'sdpi', &BTCommandHandlerTable_t::HandleSetDiagPollIntervalRequest},
    {'wevt', &BTCommandHandlerTable_t::HandleWaitForEventRequest},
    {'eacl', &BTCommandHandlerTable_t::HandleEnableACLRequest},
    {'encp', &BTCommandHandlerTable_t::HandleEnableNumCompletedPacketsRequest},
    {'vers', &BTCommandHandlerTable_t::HandleVersionRequest},
    {'spbw', &BTCommandHandlerTable_t::HandleSpeechBandwidthRequest},
    {'prie', &BTCommandHandlerTable_t::HandleServerOptionRequest},
    {'rcus', &BTCommandHandlerTable_t::HandleServerOptionRequest},
    {'usbx', &BTCommandHandlerTable_t::HandleServerOptionRequest},
    {'logs', &BTCommandHandlerTable_t::HandleLogRequest},
    {'oplf', &BTCommandHandlerTable_t::HandleLogRequest},
    {'cllf', &BTCommandHandlerTable_t::HandleLogRequest},
    {'filt', &BTCommandHandlerTable_t::HandleLogRequest},
    {'ettt', &BTCommandHandlerTable_t::HandleThroughputTestRequest},
    {'attt', &BTCommandHandlerTable_t::HandleThroughputTestRequest},
    {'etrt', &BTCommandHandlerTable_t::HandleThroughputTestRequest},
    {'atrt', &BTCommandHandlerTable_t::HandleThroughputTestRequest},
    {'estt', &BTCommandHandlerTable_t::HandleSCOTestRequest},
    {'astt', &BTCommandHandlerTable_t::HandleSCOTestRequest},
    {'esrt', &BTCommandHandlerTable_t::HandleSCOTestRequest},
    {'asrt', &BTCommandHandlerTable_t::HandleSCOTestRequest},
    {'l2en', &BTCommandHandlerTable_t::HandleL2CAPRequest},
    {'l2cn', &BTCommandHandlerTable_t::HandleL2CAPRequest},
    {'l2ds', &BTCommandHandlerTable_t::HandleL2CAPRequest},
    {'shid', &BTCommandHandlerTable_t::HandleL2CAPRequest},
    {'shrd', &BTCommandHandlerTable_t::HandleL2CAPRequest},
    {'otaf', &BTCommandHandlerTable_t::HandleOTAFWURequest},
    {'dnld', &BTCommandHandlerTable_t::HandleDownloadRequest},
    {'abtd', &BTCommandHandlerTable_t::HandleDownloadRequest},
    {'rcfg', &BTCommandHandlerTable_t::HandleReleaseConfigRequest},
    {'burn', &BTCommandHandlerTable_t::HandleFileJobRequest},
    {'mdms', &BTCommandHandlerTable_t::HandleDownloadRequest},
    {'mdrd', &BTCommandHandlerTable_t::HandleDownloadRequest},
    {'mdwr', &BTCommandHandlerTable_t::HandleDownloadRequest},
    {'mdce', &BTCommandHandlerTable_t::HandleDownloadRequest},
    {'mdse', &BTCommandHandlerTable_t::HandleDownloadRequest},
    {'mdrs', &BTCommandHandlerTable_t::HandleDownloadRequest},
};
// Defined after the table, where the array's size is known, so a new row is counted without
// further change.
const int32 BTCommandHandlerTable_t::c_count =
    (int32)(sizeof BTCommandHandlerTable_t::c_entries / sizeof BTCommandHandlerTable_t::c_entries[0]);

BTCommandHandler_t::BTCommandHandler_t() : m_release_status(0) {}
BTCommandHandler_t::~BTCommandHandler_t() {}

// Valid only because the object is in fact a BTServer_t. It must not be used from this class's
// constructor or destructor, when the server part does not exist.
BTServer_t* BTCommandHandler_t::Server() { return static_cast<BTServer_t*>(this); }

BTCommandHandler_t::Handler_t BTCommandHandler_t::FindHandler(uint32 code) {
  for (int32 i = 0; i < BTCommandHandlerTable_t::c_count; i++)
    if (BTCommandHandlerTable_t::c_entries[i].code == code) return BTCommandHandlerTable_t::c_entries[i].handler;
  return nullptr;
}

int32 BTCommandHandler_t::CountCodes() { return BTCommandHandlerTable_t::c_count; }

// Reports the check and also completes the request, so the caller has to return at once and must
// not complete it a second time.
void BTCommandHandler_t::RefuseRequest(BTCommandContainer_t* request, const char* check, status_t status) {
  REPORT_FAILED_CHECK(check);
  CommandComplete(request, nullptr, status);
}

void BTCommandHandler_t::ProcessCommand(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  // Both calls are compared with 1 and not just with zero, so a request with two codes or two
  // tokens is refused like one with none.
  if (request->HasCommand() != 1 || request->HasToken() != 1) {
    LogDebugMessage("A request without exactly one code and one token was refused\n");
    CommandComplete(request, nullptr, eSTAT_invalid_command);
    return;
  }
  // Looked up before the transport is touched, so an unknown code is refused without its transport
  // name being rewritten.
  Handler_t handler = FindHandler(request->Command());
  if (handler == nullptr) {
    RefuseRequest(request, "Need to implement a new client request in the Harpwise server", eSTAT_invalid_command);
    return;
  }
  // A transport named under another spelling of an open one is that one:
  // the request (an open that joins it, and every later use or close under
  // the same spelling) is served under the open transport's identifier, so
  // that registrations, events and closes all meet.
  if (request->HasTransport() && request->Transport() != nullptr &&
      Server()->FindTransport(request->Transport()) == nullptr) {
    if (BTTransport_t* open = Server()->FindTransportSpelledOtherwise(request->Transport())) {
      const std::string spelled = request->Transport();
      // Only the open is logged; later requests under the same spelling are renamed silently and
      // do not fill the log.
      if (request->HasCommand() == 1 && request->Command() == 'open') {
        const std::string text = "Joined open transport " + std::string(open->Identifier()) + " as " + spelled;
        Server()->LogInfo(open->Identifier(), text.c_str());
        LogDebugMessage("%s\n", text.c_str());
      }
      // Must happen before the handler runs, because FindTransportForCommand looks up both the
      // transport and the client's registration by the name in the request.
      request->SetTransport(open->Identifier());
    }
  }
  (this->*handler)(request, client);
}

void BTCommandHandler_t::CommandComplete(BTCommandContainer_t* request, TransportWriteRequest_t* write_request,
                                         status_t status) {
  // Lets callers that have no request to answer, such as a close made for the program itself, use
  // the same path.
  if (request == nullptr) return;
  // The membership test lets a write that does not belong to this request, or was detached before,
  // pass without effect.
  if (write_request != nullptr && request->HasWriteRequest(write_request)) request->DissociateWriteRequest(write_request);
  // Success has to wait for the last write, while a failure completes the request at once. With
  // two writes, the first success leaves one outstanding and returns here; the second leaves none
  // and sends the completion. If the first one fails, the client hears of it while the other is
  // still outstanding.
  if (success(status) && request->CountWriteRequests() > 0) return;
  const uint32 client_id = request->ClientID();
  // The client id picks the way back: the local client is notified through the server, and ids
  // from cBCID_min_dynamic upwards are answered through the remote client server.
  if (client_id == cBCID_local)
    Server()->NotifyCommandComplete(request, status);
  else if (client_id >= cBCID_min_dynamic)
    Server()->BTRemoteClientServer_t::CommandComplete(request, status);
  // Other ids: the internal sender owns its request.
}

int32 BTCommandHandler_t::CountOutstandingWriteRequests(BTCommandContainer_t* request) const {
  return request != nullptr ? request->CountWriteRequests() : 0;
}

// A null result means the request has already been completed with an error, so handlers simply
// return. Otherwise the request is still open and the handler must see to its completion.
BTTransport_t* BTCommandHandler_t::FindTransportForCommand(BTCommandContainer_t* request, BTRemoteClient_t* client,
                                                           BTTransportProtocol_t required) {
  if (!request->HasTransport()) {
    RefuseRequest(request, "command->HasTransport()", eSTAT_invalid_command);
    return nullptr;
  }
  BTTransport_t* transport = Server()->FindTransport(request->Transport());
  // A client that has not registered for the transport gets the same status as for a transport
  // that does not exist. A null client skips the registration check.
  if (transport == nullptr || (client != nullptr && !client->RegisteredForTransport(request->Transport()))) {
    CommandComplete(request, nullptr, eSTAT_invalid_transport);
    return nullptr;
  }
  // Passing eBTTP_changing as the required protocol means that any protocol will do; every other
  // value must equal the transport's current one.
  if (required != eBTTP_changing && transport->Protocol() != TranProtocol_t(required)) {
    CommandComplete(request, nullptr, eSTAT_wrong_protocol);
    return nullptr;
  }
  return transport;
}

// For requests that only a client with a dynamic id may make. As with FindTransportForCommand,
// false means the request has been completed already and the handler just returns.
bool BTCommandHandler_t::CheckSocketClient(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  if (client != nullptr && request->ClientID() >= cBCID_min_dynamic) return true;
  ASSERT_TEXT(request->ClientID() != cBCID_local, "command->ClientID() != cBCID_local");
  CommandComplete(request, nullptr, eSTAT_invalid_command);
  return false;
}

void BTCommandHandler_t::HandleCloseTransport(const char* identifier, BTCommandContainer_t* request, bool quitting) {
  BTTransport_t* transport = Server()->FindTransport(identifier);
  // This also serves the quitting case, where a null request makes the completion do nothing.
  if (transport == nullptr) {
    CommandComplete(request, nullptr, eSTAT_invalid_transport);
    return;
  }
  if (quitting) {
    ASSERT_TEXT(transport->CountRegisteredClients() == 0, "transport->CountRegisteredClients() == 0");
    // Whatever registration was left behind must not keep the program alive.
    while (transport->CountRegisteredClients() > 0 && !transport->RemoveRegisteredClient()) {
    }
    // No request travels with this close, so none is answered on its account.
    transport->ScheduleClose(nullptr);
    return;
  }
  // A close gives back one registration. While others remain, the request succeeds at once and the
  // transport stays open. With three registrations the first two closes are answered here, and the
  // third goes on to ScheduleClose. A transport without any registration is also answered with
  // success and not closed from here.
  if (transport->CountRegisteredClients() <= 0 || !transport->RemoveRegisteredClient()) {
    CommandComplete(request, nullptr, eSTAT_ok);
    return;
  }
  // The request is not completed here but handed over with the close, so its answer can wait until
  // the close is done.
  transport->ScheduleClose(request);
}

// ---- Server options ------------------------------------------------------------
void BTCommandHandler_t::HandleServerOptionRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  // The flag is checked before any option is touched, so a request without one changes nothing.
  if (!request->HasEnableFlag()) {
    RefuseRequest(request, "command->HasEnableFlag()", eSTAT_invalid_command);
    return;
  }
  const bool on = request->EnableFlag();
  // These options belong to the whole server, so no transport is looked up. The table routes just
  // these three codes here, which is why there is no default case.
  switch (request->Command()) {
    case 'prie':
      Server()->SetProprietaryMode(on);
      break;
    case 'rcus':
      Server()->SetRecoverFromUnsupported(on);
      break;
    case 'usbx':
      Server()->SetUSBExclusiveAccess(on);
      break;
  }
  CommandComplete(request, nullptr, eSTAT_ok);
}

void BTCommandHandler_t::HandleLogRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  if (g_log_request_handler != nullptr) {
    // The installed handler takes over the request entirely, including its completion, as nothing
    // is completed after it returns.
    g_log_request_handler(*this, request, client);
    return;
  }
  CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
}

// ---- Families whose features come with later parts -----------------------------------
void BTCommandHandler_t::HandleTestRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  // The transport must exist, be registered by the client and be at HCI; otherwise the request has
  // already been answered and null comes back.
  BTTransport_t* transport = FindTransportForCommand(request, client, eBTTP_hci);
  if (transport == nullptr) return;
  // No test is started in this function, so a request to stop one is told that none is running,
  // with a status of its own for throughput and for SCO. Any other code is answered as
  // unsupported. Each path completes the request exactly once.
  switch (request->Command()) {
    case 'attt':
    case 'atrt':
      CommandComplete(request, nullptr, eSTAT_no_throughput_test_running);  // "No throughput test is running"
      return;
    case 'astt':
    case 'asrt':
      CommandComplete(request, nullptr, eSTAT_no_sco_test_running);  // "No SCO test is running"
      return;
    default:
      CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
      return;
  }
}

// HandleL2CAPRequest is in btcommandhandler_l2cap.cpp.
