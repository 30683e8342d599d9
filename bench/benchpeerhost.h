#pragma once
// What the benchmarks against a peer host of tests/peers share: the peer's
// control socket (one line of JSON each way), and the start of the emulator
// in a folder of the benchmark's own, with a pseudo-terminal bridge for our
// com transport and the peer script on another controller.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "btvirt.h"
#include "peercontrol.h"
#include "platform/appfolder.h"
#include "btprotocol/btprotocolcontainer.h"

namespace testenv {
void SetDir(const std::string& dir);
}

namespace benchpeer {

using peercontrol::AskPeer;
using peercontrol::JsonNumber;

// Starts the emulator in a new folder "/tmp/<name>-bench-XXXXXX" (its
// registry and program folder unless the environment names a registry), a
// pseudo-terminal bridge for com and the peer script of tests/peers; gives
// the peer's control socket and address, quietened. False with why.
inline bool StartPeerHost(const char* name, uint8 com, const char* script, std::unique_ptr<testenv::BtVirt>& rig,
                          std::string& control, uint8* peer, std::string& why) {
  std::string templ = std::string("/tmp/") + name + "-bench-XXXXXX";
  const std::string folder = mkdtemp(templ.data()) != nullptr ? templ : std::string("/tmp");
  testenv::SetDir(folder);
  if (getenv("HARPWISE_REGISTRY_DIR") == nullptr) {
    setenv("HARPWISE_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
    PlatformSetProgramFolderOverride(folder.c_str());
  }
  rig.reset(new testenv::BtVirt());
  if (!rig->Start(&why)) return false;
  if (rig->BridgeToPty(com).empty()) {
    why = "no pseudo-terminal bridge";
    return false;
  }
  control = rig->Folder() + "/peer.sock";
  const std::string path = std::string(HARPWISE_PEERS_DIR) + "/" + script;
  if (rig->StartHelper({"/usr/bin/python3", path, "--btvirt", rig->ServerSocketPath(), "--control", control}) < 0) {
    why = "the peer host does not start";
    return false;
  }
  std::string info;
  for (int i = 0; i < 100 && JsonNumber(info, "acl_size") == 0; i++) {
    usleep(50000);
    info = AskPeer(control, "{\"op\": \"info\"}");
  }
  const size_t at = info.find("\"bd_addr\": \"");
  if (at == std::string::npos) {
    why = "the peer host does not answer";
    return false;
  }
  if (!BD_ADDRStringToBytes(info.substr(at + 12, 12).c_str(), peer)) {
    why = "no peer address";
    return false;
  }
  AskPeer(control, "{\"op\": \"quiet\"}");
  return true;
}

}  // namespace benchpeer
