// The throughput test requests 'ettt', 'etrt', 'attt' and 'atrt'. The tests
// themselves are installed by the program (SetThroughputTestHandlers): the
// handler finds the transport and, for a paced test, makes sure the
// transport's own BD_ADDR is known first, so that a transmit and a receive
// test on two controllers of this program can find each other.
#include "btclientserver/btcommandhandler.h"
#include "btclientserver/btserver.h"
#include "btclientserver/bttransport.h"
#include "hcidefdb/hcidefdb.h"

namespace {
HeldTestRequestHandler_t g_execute_tx = nullptr;
HeldTestRequestHandler_t g_execute_rx = nullptr;
HeldTestRequestHandler_t g_abort_tx = nullptr;
HeldTestRequestHandler_t g_abort_rx = nullptr;

void Run(HeldTestRequestHandler_t handler, BTTransport_t* transport, BTCommandContainer_t* request,
         bool abort_request) {
  if (handler != nullptr) {
    handler(transport, request);
    return;
  }
  transport->Owner()->CommandComplete(
      request, nullptr, abort_request ? eSTAT_no_throughput_test_running : eSTAT_unsupported_protocol_feature);
}
}  // namespace

void SetThroughputTestHandlers(HeldTestRequestHandler_t execute_tx, HeldTestRequestHandler_t execute_rx,
                               HeldTestRequestHandler_t abort_tx, HeldTestRequestHandler_t abort_rx) {
  g_execute_tx = execute_tx;
  g_execute_rx = execute_rx;
  g_abort_tx = abort_tx;
  g_abort_rx = abort_rx;
  // Held requests are started (or, when their transport goes, aborted) by
  // the same handlers.
  SetHeldTestHandlers(execute_tx, execute_rx, abort_tx, abort_rx);
}

void BTCommandHandler_t::HandleThroughputTestRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  BTTransport_t* transport = FindTransportForCommand(request, client, eBTTP_hci);
  if (transport == nullptr) return;
  const uint32 code = request->Command();
  if (code == 'attt' || code == 'atrt') {
    Run(code == 'attt' ? g_abort_tx : g_abort_rx, transport, request, true);
    return;
  }
  const bool transmit = code == 'ettt';
  HeldTestRequestHandler_t execute = transmit ? g_execute_tx : g_execute_rx;
  uint32 interval = 0;
  bool is_signed = false;
  const bool isochronous = success(request->FindIntParameterValue("Isochronous_Interval_ms", interval, is_signed)) &&
                           !is_signed && interval >= 1 && interval <= 1000;
  const char* identifier = transport->Identifier();
  if (!isochronous || g_local_bd_addr_registry.HasLocalBD_ADDR(identifier)) {
    Run(execute, transport, request, false);
    return;
  }
  ReadBDAStatus_t* pending = nullptr;
  if (g_read_bda_status_registry.FindStatus(identifier, &pending) && pending != nullptr) {
    // A second request of the same direction while the read is under way
    // (two script clients) starts at once rather than taking the first one's
    // place: nobody is left unanswered.
    const bool taken = transmit ? pending->HoldsTxCommand() : pending->HoldsRxCommand();
    if (pending->ReadDone() || taken) {
      Run(execute, transport, request, false);
      return;
    }
    if (transmit)
      pending->SetTxCommand(request);
    else
      pending->SetRxCommand(request);
    return;
  }
  const HCICommandInfo_t* read = g_hcidef_db.FindCommandByName("Read_BD_ADDR");
  if (read == nullptr) {
    Run(execute, transport, request, false);
    return;
  }
  BTProtocolContainer_t parameters;
  parameters.AddStringParameter("opcode", read->Name());
  Server()->SendHCICommand(identifier, parameters);
  ReadBDAStatus_t* status = g_read_bda_status_registry.AddStatus(identifier, transport);
  if (transmit)
    status->SetTxCommand(request);
  else
    status->SetRxCommand(request);
  status->StartResultTimer();
}

void BTServer_t::ReportThroughputTestStatus(const char* identifier, bool transmit, const uint8* record, int32 size,
                                            const ThroughputReportFields_t& fields, bool dont_log, uint32 client_id) {
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  if (!dont_log)
    BTLocalClient_t::LogPacket(identifier, record, size,
                               transmit ? cBDC_throughput_tx_results : cBDC_throughput_rx_results, nullptr, now);
  NotifyThroughputTestStatus(identifier, transmit, record, size);
  if (client_id < cBCID_min_dynamic) return;
  if (transmit)
    SendThroughputTxReport(client_id, identifier, fields, now);
  else
    SendThroughputRxReport(client_id, identifier, fields, now);
}
