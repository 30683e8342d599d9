#include "platform/peeruser.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// TCP states as the socket table writes them.
enum : unsigned { eTCP_time_wait = 0x06, eTCP_close = 0x07, eTCP_listen = 0x0A };

bool IsLoopback(const char* address) {
  size_t length = std::strlen(address);
  if (length == 8) {
    // IPv4 in the kernel's byte order: 127.x.x.x has 7F in its lowest byte.
    return std::strncmp(address + 6, "7F", 2) == 0 || std::strncmp(address + 6, "7f", 2) == 0;
  }
  if (length == 32) {
    if (std::strcmp(address, "00000000000000000000000001000000") == 0) return true;  // ::1
    // ::ffff:127.x.x.x
    return strncasecmp(address, "0000000000000000FFFF0000", 24) == 0 &&
           (std::strncmp(address + 30, "7F", 2) == 0 || std::strncmp(address + 30, "7f", 2) == 0);
  }
  return false;
}

bool SearchTable(const char* table_path, uint16_t local_port, uint16_t remote_port, uint32_t& uid) {
  FILE* file = std::fopen(table_path, "r");
  if (file == nullptr) return false;
  char line[512];
  bool found = false;
  bool header = true;
  while (!found && std::fgets(line, sizeof line, file) != nullptr) {
    if (header) {  // the column titles
      header = false;
      continue;
    }
    char local_address[40] = {};
    char remote_address[40] = {};
    unsigned local = 0, remote = 0, state = 0;
    unsigned long owner = 0;
    // sl: local:port remote:port st tx:rx tr:when retrnsmt uid ...
    int fields = std::sscanf(line, " %*d: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %lu",
                             local_address, &local, remote_address, &remote, &state, &owner);
    if (fields != 6) continue;
    if (local != local_port || remote != remote_port) continue;
    if (state == eTCP_time_wait || state == eTCP_close || state == eTCP_listen) continue;
    if (!IsLoopback(local_address) || !IsLoopback(remote_address)) continue;
    uid = (uint32_t)owner;
    found = true;
  }
  std::fclose(file);
  return found;
}

}  // namespace

bool PlatformFindTcpSocketOwner(uint16_t local_port, uint16_t remote_port, uint32_t& uid) {
  return SearchTable("/proc/net/tcp", local_port, remote_port, uid) ||
         SearchTable("/proc/net/tcp6", local_port, remote_port, uid);
}
