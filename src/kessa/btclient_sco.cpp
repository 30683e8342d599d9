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
  const status_t status = MakeFileMembersAbsolute(request, c_sco_file_members);
  if (!success(status)) return status;
  return Request(transport, code, request);
}

status_t BTClient_t::AbortSCOTest(const char* transport, uint32 code, uint16 handle) {
  BTCommandContainer_t request;
  request.AddIntParameter("Connection_Handle", handle, false);
  return Request(transport, code, request);
}
