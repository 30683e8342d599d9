// The script side of the SCO audio tests: 'estt' / 'esrt' with the test's
// parameter hash, its audio file members made absolute, and 'astt' / 'asrt'
// for a connection handle.
#include "kessa/btclient.h"

namespace {
// The file members of an SCO test request, made absolute in this order.
constexpr const char* c_sco_file_members[] = {"Audio_File", "Compare_Audio_File", "Save_Audio_File"};
}  // namespace

status_t BTClient_t::ExecuteSCOTest(const char* transport, uint32 code, const BTProtocolContainer_t& parameters) {
  BTCommandContainer_t request(parameters);
  for (const char* member : c_sco_file_members) {
    const char* path = request.FindStringParameterValue(member);
    if (path == nullptr) continue;
    std::string absolute;
    const status_t status = MakeAbsolutePath(path, absolute);
    if (!success(status)) return status;
    request.SetStringParameterValue(member, absolute.c_str());
  }
  return Request(transport, code, request);
}

status_t BTClient_t::AbortSCOTest(const char* transport, uint32 code, uint16 handle) {
  BTCommandContainer_t request;
  request.AddIntParameter("Connection_Handle", handle, false);
  return Request(transport, code, request);
}
