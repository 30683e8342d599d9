// The script side of the server's built-in L2CAP layer: enabling it on a
// transport and connecting or disconnecting a service channel.
#include "kessa/btclient.h"

// Turning the layer on and off shares the code 'l2en', with the enable flag giving the direction;
// the two settings for incoming connections go along only here, each as 1 or 0.
status_t BTClient_t::EnableL2CAP(const char* transport, bool accept_incoming, bool switch_to_master_incoming) {
  BTCommandContainer_t request;
  request.SetEnableFlag(true);
  request.AddIntParameter("Accept_Connections", accept_incoming ? 1 : 0, false);
  request.AddIntParameter("Switch_to_Master_Incoming", switch_to_master_incoming ? 1 : 0, false);
  return Request(transport, 'l2en', request);
}

status_t BTClient_t::DisableL2CAP(const char* transport) {
  BTCommandContainer_t request;
  request.SetEnableFlag(false);
  return Request(transport, 'l2en', request);
}

status_t BTClient_t::ConnectL2CAP(const char* transport, bool allow_role_switch, const char* bd_addr, uint16 handle,
                                  const char* service) {
  BTCommandContainer_t request;
  // Under 'l2cn' the enable flag carries the role-switch permission, not an on/off state.
  request.SetEnableFlag(allow_role_switch);
  request.SetText(service);
  // A non-null address wins and the handle is then left out of the request; with null, the handle
  // goes as given, with no range check here.
  if (bd_addr != nullptr)
    request.SetBD_ADDR(bd_addr);
  else
    request.SetConnectionHandle(handle);
  return Request(transport, 'l2cn', request);
}

// Names the channel by service and picks the link as ConnectL2CAP does, but leaves the enable flag
// unset.
status_t BTClient_t::DisconnectL2CAP(const char* transport, const char* bd_addr, uint16 handle, const char* service) {
  BTCommandContainer_t request;
  request.SetText(service);
  if (bd_addr != nullptr)
    request.SetBD_ADDR(bd_addr);
  else
    request.SetConnectionHandle(handle);
  return Request(transport, 'l2ds', request);
}
