#pragma once
// The SCO test requests 'estt' and 'esrt' on a link: their parameters with
// the defaults and bounds, and the tests they make. The aborts and the link
// lookup are the transport's SCO part's.
#include "btclientserver/bttransportsco.h"  // SetScoSpeechBandwidthSource for the program
#include "win32support/supportdefs.h"

class BTCommandContainer_t;
class SCOState_t;
struct SCOTxTestParameters_t;
struct SCORxTestParameters_t;

// 0, or the refusal with the parameter at fault (null when the refusal
// names none).
status_t ReadSCOTxTestParameters(SCOState_t* link, const BTCommandContainer_t* request,
                                 SCOTxTestParameters_t& parameters, const char** bad_name);
status_t ReadSCORxTestParameters(SCOState_t* link, const BTCommandContainer_t* request,
                                 SCORxTestParameters_t& parameters, const char** bad_name);

// Makes the transports run the SCO tests (the packet log's view of their
// records is InstallSCOTestDecoders). The program calls it once at start-up.
void InstallSCOTests();
