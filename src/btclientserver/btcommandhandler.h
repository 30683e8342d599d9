#pragma once
// Executes every request of the client protocol on the server's event thread:
// checks it, finds the transport it names, runs the handler of its
// four-character code and reports the request's completion to its sender
// (the windows for client id 0, the socket client for 1000 and up, nobody for
// the internal senders).
//
// Requests come from outside: a malformed request, a missing item or an
// unknown code never raises an assertion box. The check's text goes to the
// debug log and the assertion log, and the request completes with its status.
#include <string>

#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/tranprotocol.h"
#include "win32support/supportdefs.h"

class BTRemoteClient_t;
class BTServer_t;
class BTTransport_t;
class TransportWriteRequest_t;

class BTCommandHandler_t;

// The log requests 'logs', 'oplf', 'cllf' and 'filt' are served by the packet
// log's own handler, installed by the program (and by tests) before requests
// arrive; without one they complete with eSTAT_unsupported_protocol_feature. The
// handler completes the request itself (BTCommandHandler_t::CommandComplete).
typedef void (*LogRequestHandler_t)(BTCommandHandler_t& handler, BTCommandContainer_t* request,
                                    BTRemoteClient_t* client);
void SetLogRequestHandler(LogRequestHandler_t handler);
LogRequestHandler_t GetLogRequestHandler();

// The configuration release 'rcfg' is run by the configuration library,
// installed by the program (InstallServerConfigRelease); the request completes
// with the run's status. Without one it completes with
// eSTAT_unsupported_protocol_feature (btcommandhandler_release.cpp).
typedef status_t (*ReleaseConfigRequestHandler_t)(BTServer_t* server, BTCommandContainer_t& request);
void SetReleaseConfigRequestHandler(ReleaseConfigRequestHandler_t handler);

// The throughput tests are installed by the program: the handlers start a
// test from an 'ettt' or 'etrt' request and stop one for 'attt' or 'atrt',
// completing the request themselves. Without them a start request completes
// with eSTAT_unsupported_protocol_feature and an abort with
// eSTAT_no_throughput_test_running.
typedef void (*ThroughputTestRequestHandler_t)(BTTransport_t* transport, BTCommandContainer_t* request);
void SetThroughputTestHandlers(ThroughputTestRequestHandler_t execute_tx, ThroughputTestRequestHandler_t execute_rx,
                               ThroughputTestRequestHandler_t abort_tx, ThroughputTestRequestHandler_t abort_rx);

// The burn-image request 'burn' is served by the burn-image generator,
// installed by the program (InstallBurnImageRequests); it writes the image and
// gives the failure text, which the server logs. Without one the request
// completes with eSTAT_unsupported_protocol_feature (btcommandhandler_burn.cpp).
typedef status_t (*BurnRequestHandler_t)(const BTCommandContainer_t& request, std::string& error_text);
void SetBurnRequestHandler(BurnRequestHandler_t handler);

class BTCommandHandler_t {
 public:
  BTCommandHandler_t();
  virtual ~BTCommandHandler_t();
  BTCommandHandler_t(const BTCommandHandler_t&) = delete;
  BTCommandHandler_t& operator=(const BTCommandHandler_t&) = delete;

  // Entry of every request; client is the sending socket client, or null for
  // the windows. The outcome arrives through CommandComplete (or the socket
  // client's own replies), before this returns or later.
  void ProcessCommand(BTCommandContainer_t* request, BTRemoteClient_t* client);
  // Progress or end of a request (either may be null).
  void CommandComplete(BTCommandContainer_t* request, TransportWriteRequest_t* write_request, status_t status);
  // The open transport the request names, in the protocol required (127:
  // any), or null after the request was completed with the error.
  BTTransport_t* FindTransportForCommand(BTCommandContainer_t* request, BTRemoteClient_t* client,
                                         BTTransportProtocol_t required);
  // Drops one registration (quitting: none, the count must be 0) and closes
  // the transport when none is left.
  void HandleCloseTransport(const char* identifier, BTCommandContainer_t* request, bool quitting);
  int32 CountOutstandingWriteRequests(BTCommandContainer_t* request) const;

  // A check on a request from outside failed: the text goes to the debug log
  // and the assertion log (never a box), and the request completes with the
  // status.
  void RefuseRequest(BTCommandContainer_t* request, const char* check, status_t status);

  status_t ReleaseStatus() const { return m_release_status; }

  // The handler of a code, or null when the code is unknown.
  typedef void (BTCommandHandler_t::*Handler_t)(BTCommandContainer_t* request, BTRemoteClient_t* client);
  static Handler_t FindHandler(uint32 code);
  // How many codes the dispatch table holds.
  static int32 CountCodes();

 protected:
  BTServer_t* Server();

  // ---- transport, HCI and diagnostics requests
  void HandleOpenTransportRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleCloseTransportRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleSetProtocolRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleWaitForEventRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleEnableACLRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleEnableNumCompletedPacketsRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleVersionRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleHCICommandRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleHCICommandPTI8Request(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleSendACLRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleRawModeRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleRawSendRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleDiagCommandRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleEnableDiagEventRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleSetDiagPollIntervalRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  // ---- server options
  void HandleSpeechBandwidthRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleServerOptionRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  // ---- log requests (the packet log's handler)
  void HandleLogRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  // ---- families whose features come later: the transport lookup the family
  // needs, then eSTAT_unsupported_protocol_feature (or the family's "nothing
  // running" status for aborts).
  void HandleLineControlRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleTestRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  // 'ettt', 'etrt', 'attt', 'atrt' (btcommandhandler_throughput.cpp).
  void HandleThroughputTestRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  // 'estt', 'esrt', 'astt', 'asrt' (btcommandhandler_sco.cpp).
  void HandleSCOTestRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleL2CAPRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  // 'otaf' (btcommandhandler_ota.cpp).
  void HandleOTAFWURequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  // 'shid' and 'shrd' on a found transport (btcommandhandler_hid.cpp).
  void HandleHIDRequest(BTCommandContainer_t* request, BTRemoteClient_t* client, BTTransport_t* transport);
  void HandleDownloadRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  void HandleFileJobRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);
  // 'rcfg': a configuration release run to its end (btcommandhandler_release.cpp).
  void HandleReleaseConfigRequest(BTCommandContainer_t* request, BTRemoteClient_t* client);

 private:
  // Socket-only codes from the windows are a programming error.
  bool CheckSocketClient(BTCommandContainer_t* request, BTRemoteClient_t* client);

  status_t m_release_status;
};
