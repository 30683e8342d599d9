#pragma once
// The control socket of the peer host's update target
// (tests/peers/otafwutarget.py): one JSON request line, one answer line, and
// what the tests read out of an answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>

#include "win32support/supportdefs.h"

namespace updatetarget {

// One request line to the control socket; the answer line ("" when the
// target does not answer).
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

// The target's memory from its "otafwu_state" answer, "type:offset" to byte.
inline std::map<std::string, int> PeerMemory(const std::string& answer) {
  std::map<std::string, int> memory;
  const size_t at = answer.find("\"memory\": {");
  if (at == std::string::npos) return memory;
  const std::string body = answer.substr(at, answer.find('}', at) - at);
  std::regex entry("\"(\\d+:\\d+)\": (\\d+)");
  for (std::sregex_iterator i(body.begin(), body.end(), entry), end; i != end; ++i)
    memory[(*i)[1].str()] = std::stoi((*i)[2].str());
  return memory;
}

}  // namespace updatetarget
