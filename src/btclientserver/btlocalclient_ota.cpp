// The local client's part of the over-the-air update: progress to the
// windows ('otas') and the update windows' messages ('rota', 'rofs').
#include "btclientserver/btlocalclient.h"
#include "btclientserver/btserver.h"
#include "win32support/messagecodes.h"

void BTLocalClient_t::NotifyOTAFWUStatus(const char* transport, uint16 handle, const uint8* bd_addr, bool completed,
                                         status_t status, uint8 percent, uint32 elapsed_ms, uint32 rate_100bps) {
  static const uint8 cNoAddress[6] = {0};
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_otafwu_status);
  message->SetSTRING('tran', transport, 0);
  message->SetUINT16('conH', handle, 0);
  message->SetBYTEARRAY('bdad', bd_addr != nullptr ? bd_addr : cNoAddress, 6, 0);
  message->SetBOOL('comp', completed, 0);
  message->SetINT32('stat', status, 0);
  message->SetUINT8('perc', percent, 0);
  message->SetUINT32('tmms', elapsed_ms, 0);
  message->SetUINT32('r100', rate_100bps, 0);
  Post(message);
}

void BTLocalClient_t::HandleOTAFWUMessage(AsynchMessage_t* message) {
  if (message->CountSTRING('tran') == 0) return;
  BTTransport_t* transport = Server()->FindTransport(message->GetSTRING('tran', 0));
  // Not open: nothing happens; a start's material goes with the message.
  if (transport == nullptr) return;
  // The link is the handle when the message names one, else the address.
  const uint8* bd_addr = nullptr;
  uint16 handle = 0xFFFF;
  if (message->CountUINT16('conH') > 0) {
    handle = message->GetUINT16('conH', 0);
  } else {
    int32 size = 0;
    bd_addr = message->CountBYTEARRAY('bdad') > 0 ? message->GetBYTEARRAY('bdad', size, 0) : nullptr;
    if (bd_addr == nullptr || size != 6) return;
  }
  if (message->MessageCode() == eWMSG_otafwu_start)
    transport->StartOTAFWUFromWindow(bd_addr, handle, message);
  else
    transport->ReportOTAFWUState(bd_addr, handle);
}
