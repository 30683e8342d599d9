#pragma once
// The requests that act on the server's packet log rather than on a
// transport: 'logs' writes a line of text into the log, 'oplf' opens (or
// replaces) the packet log file, 'cllf' closes it and 'filt' adds a block
// filter. They run on the server's event thread and complete the request
// themselves.
#include "btclientserver/btcommandhandler.h"

// Serves 'logs', 'oplf', 'cllf' and 'filt' (the command handler's log request
// handler). 'filt' with a description the filter cannot use answers
// eSTAT_invalid_parameter ("Invalid parameter"), so a script learns that nothing was added.
void HandlePacketLogRequest(BTCommandHandler_t& handler, BTCommandContainer_t* request, BTRemoteClient_t* client);

// Makes HandlePacketLogRequest the command handler's log request handler.
void InstallPacketLogRequests();
