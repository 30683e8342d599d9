// The script side of the over-the-air firmware update: 'otaf' with the
// update's parameter hash, its image members made absolute, for a device by
// BD_ADDR or by connection handle.
#include "kessa/btclient.h"

namespace {
// The file members of an update request, made absolute in this order.
constexpr const char* c_otafwu_file_members[] = {"Firmware_Image", "Config_Image"};
}  // namespace

status_t BTClient_t::InitiateOTAFWU(const char* transport, const char* bd_addr, uint16 handle,
                                    const BTProtocolContainer_t& parameters) {
  BTCommandContainer_t request(parameters);
  const status_t status = MakeFileMembersAbsolute(request, c_otafwu_file_members);
  if (!success(status)) return status;
  if (bd_addr != nullptr)
    request.SetBD_ADDR(bd_addr);
  else
    request.SetConnectionHandle(handle);
  return Request(transport, 'otaf', request);
}
