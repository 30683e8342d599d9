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

// Exact IPv4 addresses to match, as the table writes them (the address's
// bytes in memory order, as one hexadecimal number); empty matches any
// loopback address.
struct Match_t {
  uint16_t local_port;
  uint16_t remote_port;
  char local_address[16];
  char remote_address[16];
};

// Every matching row's owner must be the same user; returns whether one was
// found, false as well when two owners differ (*ambiguous is then set).
bool SearchTable(const char* table_path, const Match_t& match, uint32_t& uid, bool* ambiguous) {
  FILE* file = std::fopen(table_path, "r");
  if (file == nullptr) return false;
  char line[512];
  bool found = false;
  bool header = true;
  while (std::fgets(line, sizeof line, file) != nullptr) {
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
    if (local != match.local_port || remote != match.remote_port) continue;
    if (state == eTCP_time_wait || state == eTCP_close || state == eTCP_listen) continue;
    if (match.local_address[0] != 0) {
      if (strcasecmp(local_address, match.local_address) != 0 ||
          strcasecmp(remote_address, match.remote_address) != 0)
        continue;
    } else if (!IsLoopback(local_address) || !IsLoopback(remote_address)) {
      continue;
    }
    if (found && uid != (uint32_t)owner) *ambiguous = true;
    uid = (uint32_t)owner;
    found = true;
  }
  std::fclose(file);
  return found && !*ambiguous;
}

bool Search(const Match_t& match, bool with_ipv6, uint32_t& uid) {
  bool ambiguous = false;
  uint32_t first = 0;
  const bool in_v4 = SearchTable("/proc/net/tcp", match, first, &ambiguous);
  if (ambiguous) return false;
  uint32_t second = 0;
  const bool in_v6 = with_ipv6 && SearchTable("/proc/net/tcp6", match, second, &ambiguous);
  if (ambiguous || (in_v4 && in_v6 && first != second)) return false;
  if (!in_v4 && !in_v6) return false;
  uid = in_v4 ? first : second;
  return true;
}

}  // namespace

bool PlatformFindTcpSocketOwner(uint16_t local_port, uint16_t remote_port, uint32_t& uid) {
  Match_t match = {local_port, remote_port, {}, {}};
  return Search(match, true, uid);
}

bool PlatformFindTcpSocketOwner(const TcpEndpoint_t& local, const TcpEndpoint_t& remote, uint32_t& uid) {
  if (local.address == 0 || remote.address == 0) return false;
  Match_t match = {local.port, remote.port, {}, {}};
  std::snprintf(match.local_address, sizeof match.local_address, "%08X", local.address);
  std::snprintf(match.remote_address, sizeof match.remote_address, "%08X", remote.address);
  return Search(match, false, uid);
}
