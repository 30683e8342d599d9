// The 'rcfg' request: a configuration release, run by the configuration
// library's handler that the program installs (SetReleaseConfigRequestHandler),
// so that the server library does not depend on it.
#include "btclientserver/btcommandhandler.h"

namespace {
ReleaseConfigRequestHandler_t g_release_config_request_handler = nullptr;
}  // namespace

void SetReleaseConfigRequestHandler(ReleaseConfigRequestHandler_t handler) {
  g_release_config_request_handler = handler;
}

void BTCommandHandler_t::HandleReleaseConfigRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  m_release_status = g_release_config_request_handler != nullptr ? g_release_config_request_handler(Server(), *request)
                                                                 : eSTAT_unsupported_protocol_feature;
  CommandComplete(request, nullptr, m_release_status);
}
