/*
 * Carries out client requests on the packet log, chosen by their four-character command.
 * InstallPacketLogRequests registers the handler with the command handler, which passes it the
 * requests. Each path checks what its command needs, acts on the server's local client and answers
 * once, through CommandComplete or RefuseRequest.
 */
#include "btclientserver/btlogrequests.h"

#include <cstring>

#include "btclientserver/btblockfilter.h"
#include "btclientserver/btserver.h"

namespace {


// Patterns and texts are added up because a new filter may count as either; no filter at all
// counts as 0.
int32 CountFilterEntries(const BTLocalClient_t& log) {
  const BTLogFilter* filter = log.BlockFilter();
  return filter != nullptr ? filter->CountPatterns() + filter->CountTexts() : 0;
}

}  // namespace

void HandlePacketLogRequest(BTCommandHandler_t& handler, BTCommandContainer_t* request, BTRemoteClient_t* client) {
  // The command handler is one of the server's bases; so is the local client
  // that owns the log.
  BTServer_t* server = static_cast<BTServer_t*>(&handler);
  // The cast above is unchecked, so the handler passed in must really be part of a BTServer_t.
  BTLocalClient_t& log = *server;
  switch (request->Command()) {
    case 'logs': {
      if (!request->HasTransport() || !request->HasText()) {
        handler.RefuseRequest(request, "command->HasTransport() && command->HasText()", eSTAT_invalid_command);
        return;
      }
      const char* text = request->Text();
      // The text is to be one log line, so a carriage return or line feed anywhere in it is
      // refused with its own status.
      if (strpbrk(text, "\r\n") != nullptr) {
        handler.CommandComplete(request, nullptr, eSTAT_line_break_in_log_string);
        return;
      }
      log.LogInfo(request->Transport(), text);
      handler.CommandComplete(request, nullptr, eSTAT_ok);
      return;
    }
    case 'oplf': {
      if (!request->HasText()) {
        handler.RefuseRequest(request, "command->HasText()", eSTAT_invalid_command);
        return;
      }
      // The opener is set before the open is tried, whatever status that then returns.
      log.SetLogFileOpener(request->ClientID());
      handler.CommandComplete(request, nullptr, log.OpenLogFileInServerThread(request->Text()));
      return;
    }
    case 'cllf':
      handler.CommandComplete(request, nullptr, log.CloseLogFile());
      return;
    case 'filt': {
      if (!request->HasText()) {
        handler.RefuseRequest(request, "command->HasText()", eSTAT_invalid_command);
        return;
      }
      // The filter is used and replaced on this thread only.
      const int32 before = CountFilterEntries(log);
      log.AddLogBlockFilter(request->Text());
      // Success is read from the count: going from 2 to 3 answers eSTAT_ok, staying at 2 means the
      // description added nothing.
      handler.CommandComplete(request, nullptr, CountFilterEntries(log) > before ? eSTAT_ok : eSTAT_invalid_parameter);
      return;
    }
    default:
      handler.RefuseRequest(request, "Need to implement a new client request in the Harpwise server",
                            eSTAT_invalid_command);
      return;
  }
}

void InstallPacketLogRequests() { SetLogRequestHandler(HandlePacketLogRequest); }
