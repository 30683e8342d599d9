#pragma once
// The control socket of a peer host script of tests/peers: one JSON request
// line, one answer line, and the numbers read out of an answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "win32support/supportdefs.h"

namespace peercontrol {

// One request line to the control socket; the answer line ("" when the
// peer does not answer).
inline std::string AskPeer(const std::string& socket_path, const std::string& request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  std::string answer;
  if (connect(fd, (sockaddr*)&address, sizeof address) == 0) {
    const std::string line = request + "\n";
    if (write(fd, line.data(), line.size()) == (ssize_t)line.size()) {
      char buffer[65536];
      ssize_t n;
      while (answer.find('\n') == std::string::npos && (n = read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, (size_t)n);
    }
  }
  close(fd);
  return answer;
}

// A number field of an answer; 0 when it has none.
inline uint64 JsonNumber(const std::string& text, const char* name) {
  const std::string key = std::string("\"") + name + "\": ";
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace peercontrol
