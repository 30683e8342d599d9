// The SCO test requests 'estt', 'esrt', 'astt' and 'asrt', and the road of
// an SCO test's status record to the log, the windows and its script.
#include "btclientserver/btcommandhandler.h"
#include "btclientserver/btremoteclientevents.h"
#include "btclientserver/btserver.h"
#include "btclientserver/bttransport.h"
#include "win32support/messagecodes.h"

namespace {
// Requests go down to the transport as two flags, and a test's status record comes back up through
// ReportSCOTestStatus, which logs it, notifies the windows and reports to the socket client. These
// two item codes label the transport name and the raw record in the message posted to the windows.
enum : uint32 {
  cItemTransport = 'tran',
  cItemStatusData = 'staD'
};
}  // namespace

void BTCommandHandler_t::HandleSCOTestRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  BTTransport_t* transport = FindTransportForCommand(request, client, eBTTP_hci);
  if (transport == nullptr) return;
  const uint32 code = request->Command();
  // The first flag marks an abort, the second the transmit direction: 'estt' passes false and
  // true, 'asrt' true and false.
  transport->HandleSCOTestCommand(request, code == 'astt' || code == 'asrt', code == 'estt' || code == 'astt');
}

void BTLocalClient_t::NotifySCOTestStatus(const char* transport, bool transmit, const uint8* record, int32 size) {
  // Direction travels only in the message code; the items are the same for both.
  AsynchMessage_t* message = new AsynchMessage_t(transmit ? eWMSG_sco_tx_status : eWMSG_sco_rx_status);
  message->SetSTRING(cItemTransport, transport, 0);
  message->SetBYTEARRAY(cItemStatusData, record, size, 0);
  Post(message);
}

void BTServer_t::ReportSCOTestStatus(const char* identifier, bool transmit, const uint8* record, int32 size,
                                     const SCOReportFields_t& fields, bool dont_log, uint32 client_id) {
  // Taken once, so that the log entry and the client's report carry the same time.
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  if (!dont_log)
    BTLocalClient_t::LogPacket(identifier, record, size, transmit ? cBDC_sco_tx_results : cBDC_sco_rx_results, nullptr,
                               now);
  NotifySCOTestStatus(identifier, transmit, record, size);
  // Ids below the dynamic range have no socket client to report to, so a test started by the
  // windows (id 0) ends with the notification above.
  if (client_id < cBCID_min_dynamic) return;
  if (transmit)
    SendSCOTxReport(client_id, identifier, fields, now);
  else
    SendSCORxReport(client_id, identifier, fields, now);
}
