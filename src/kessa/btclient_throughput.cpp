// The script side of the ACL throughput tests: 'ettt' / 'etrt' with the test
// data, and 'attt' / 'atrt' for a connection handle.
#include <cstring>

#include "kessa/btclient.h"

status_t BTClient_t::ExecuteThroughputTest(const char* transport, uint32 code, BTCommandContainer_t& request,
                                           std::vector<uint8> data) {
  // In file mode the data is a path, sent absolute (relative to the
  // script's working directory) with its terminating zero.
  const char* mode = request.FindStringParameterValue("Data_Mode");
  if (mode != nullptr && strcmp(mode, "File") == 0) {
    const void* nul = data.empty() ? nullptr : memchr(data.data(), 0, data.size());
    const std::string path((const char*)data.data(), nul ? (size_t)((const uint8*)nul - data.data()) : data.size());
    std::string absolute;
    const status_t status = MakeAbsolutePath(path.c_str(), absolute);
    if (!success(status)) return status;
    data.assign(absolute.begin(), absolute.end());
    data.push_back(0);
  }
  request.SetData(data.data(), (int32)data.size());
  return Request(transport, code, request);
}

status_t BTClient_t::AbortThroughputTest(const char* transport, uint32 code, uint16 handle) {
  BTCommandContainer_t request;
  request.AddIntParameter("Connection_Handle", handle, false);
  return Request(transport, code, request);
}
