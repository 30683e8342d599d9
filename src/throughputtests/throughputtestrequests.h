#pragma once
// The throughput test requests on a transport in HCI protocol. Each handler
// completes the request: 0 once the test has started (or stopped), else the
// failure, with the parameter-error line naming the parameter at fault.
#include "btprotocol/btprotocolcontainer.h"
#include "win32support/supportdefs.h"

class BTTransport_t;
class ThroughputTestParameters_t;

void ExecuteThroughputTxTest(BTTransport_t* transport, BTCommandContainer_t* request);
void ExecuteThroughputRxTest(BTTransport_t* transport, BTCommandContainer_t* request);
void AbortThroughputTxTest(BTTransport_t* transport, BTCommandContainer_t* request);
void AbortThroughputRxTest(BTTransport_t* transport, BTCommandContainer_t* request);

// The parameters every test reads; the name of the one at fault (status
// set), or null.
const char* ReadThroughputTestParameters(const BTCommandContainer_t* request, ThroughputTestParameters_t& parameters,
                                         status_t& status);

// Makes the server run the throughput tests and the packet decoder show
// their status records. The program calls it once at start-up (tests too).
void InstallThroughputTests();
