#pragma once
// The named fields of a "diag" event for script clients: "event" = "diag",
// "diag_event" with the code and the event's name, then the event's
// parameters as DiagDef.txt names them.
#include "btprotocol/btprotocolcontainer.h"
#include "win32support/supportdefs.h"

// Decodes the diagnostics message (length bytes, read as 63) into event; the
// decoder's status.
status_t DecodeDiagScriptEvent(const uint8* packet, int32 length, BTProtocolContainer_t* event);
