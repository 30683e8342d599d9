// The local client's L2CAP messages: service states and options to the
// windows, and a window's question for the state of its service.
#include "btclientserver/btlocalclient.h"
#include "btclientserver/btserver.h"
#include "win32support/messagecodes.h"

// Builds the messages that tell the windows about L2CAP service states and options, and answers a
// window's question about one service. The question goes to the named transport by address or by
// handle; if that transport is not open, the service is reported as down from here.
void BTLocalClient_t::NotifyL2CAPChannelState(const char* transport, uint16 handle, const uint8* bd_addr,
                                              const char* service, uint8 state, status_t connect_failure) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_l2cap_service_state);
  message->SetSTRING('tran', transport, 0);
  message->SetUINT16('conH', handle, 0);
  message->SetBYTEARRAY('bdad', bd_addr, 6, 0);
  message->SetSTRING('serv', service, 0);
  message->SetUINT8('svst', state, 0);
  // Only negative values count as failures, so the default 0 leaves 'stat' out and its presence
  // alone marks a failed connect.
  if (connect_failure < 0) message->SetINT32('stat', connect_failure, 0);
  Post(message);
}

void BTLocalClient_t::NotifyL2CAPServiceOptions(const char* transport, bool accept, bool switch_to_master) {
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_l2cap_accept_state);
  message->SetSTRING('tran', transport, 0);
  message->SetBOOL('acpt', accept, 0);
  message->SetBOOL('mstr', switch_to_master, 0);
  Post(message);
}

void BTLocalClient_t::ReportL2CAPState(AsynchMessage_t* message) {
  // Without both names there is nothing to look up, and the question ends unanswered.
  if (message->CountSTRING('tran') == 0 || message->CountSTRING('serv') == 0) return;
  const char* identifier = message->GetSTRING('tran', 0);
  const char* service = message->GetSTRING('serv', 0);
  BTTransport_t* transport = Server()->FindTransport(identifier);
  int32 size = 0;
  const uint8* bd_addr = message->CountBYTEARRAY('bdad') > 0 ? message->GetBYTEARRAY('bdad', size, 0) : nullptr;
  // The address is tried first. One of the wrong length, say 5 bytes, falls through to 'conH';
  // with no handle either, no answer is sent.
  if (bd_addr != nullptr && size == 6) {
    if (transport != nullptr)
      transport->ReportL2CAPChannelStateByAddress(service, bd_addr);
    else
      ReportL2CAPServiceState(identifier, 0xFFFF, bd_addr, service, eL2SS_down);
  } else if (message->CountUINT16('conH') > 0) {
    // With the transport closed, the handle is echoed with a null address, since no link can
    // supply one.
    const uint16 handle = message->GetUINT16('conH', 0);
    if (transport != nullptr)
      transport->ReportL2CAPChannelStateByHandle(service, handle);
    else
      ReportL2CAPServiceState(identifier, handle, nullptr, service, eL2SS_down);
  }
}
