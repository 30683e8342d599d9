// The script side of HID on the server's built-in L2CAP layer: a HID
// transaction ('shid') from the transaction's named parameters, and the
// active report descriptor of a link ('shrd'), by BD_ADDR or by handle.
#include "kessa/btclient.h"

status_t BTClient_t::SendHIDCommand(const char* transport, const char* bd_addr, uint16 handle,
                                    const BTProtocolContainer_t& parameters) {
  BTCommandContainer_t request(parameters);
  if (bd_addr != nullptr)
    request.SetBD_ADDR(bd_addr);
  else
    request.SetConnectionHandle(handle);
  return Request(transport, 'shid', request);
}

status_t BTClient_t::SetActiveHIDReportDescriptor(const char* transport, const char* bd_addr, uint16 handle,
                                                  const char* name) {
  BTCommandContainer_t request;
  request.SetText(name != nullptr ? name : "");
  if (bd_addr != nullptr)
    request.SetBD_ADDR(bd_addr);
  else
    request.SetConnectionHandle(handle);
  return Request(transport, 'shrd', request);
}
