#pragma once
// The server's 'rcfg' request: a configuration release run to its end on the
// server thread. The program installs it into the server's command handler
// (SetReleaseConfigRequestHandler), so that the server library does not
// depend on the configuration library.
#include "win32support/supportdefs.h"

class BTCommandContainer_t;
class BTServer_t;

// Runs the release the request describes and answers with its status.
status_t RunServerConfigRelease(BTServer_t* server, BTCommandContainer_t& request);
void InstallServerConfigRelease();
