#pragma once
// What the tests ask of the peer host's update target
// (tests/peers/otafwutarget.py) through its control socket, and its memory
// read out of an answer.
#include <map>
#include <regex>
#include <string>

#include "peercontrol.h"
#include "win32support/supportdefs.h"

namespace updatetarget {

using peercontrol::AskPeer;
using peercontrol::JsonNumber;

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
