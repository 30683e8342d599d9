// The 'burn' request: a burn image generated on the server thread from the
// request's named parameters. The generator lives with the download images
// and is installed by the program (SetBurnRequestHandler), so that the server
// library does not depend on them. A failure's text becomes an Info line of
// the transport name "none", and the request completes with the status.
#include <string>

#include "btclientserver/btcommandhandler.h"
#include "btclientserver/btserver.h"

namespace {
BurnRequestHandler_t g_burn_request_handler = nullptr;
}  // namespace

void SetBurnRequestHandler(BurnRequestHandler_t handler) { g_burn_request_handler = handler; }

void BTCommandHandler_t::HandleFileJobRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  if (g_burn_request_handler == nullptr) {
    CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
    return;
  }
  std::string error_text;
  const status_t status = g_burn_request_handler(*request, error_text);
  if (!success(status) && !error_text.empty()) Server()->LogInfo("none", error_text.c_str());
  CommandComplete(request, nullptr, status);
}
