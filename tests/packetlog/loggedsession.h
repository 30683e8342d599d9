#pragma once
// A session a script drives through the server against the controller
// emulator with a packet log open: the log opens, a TCP relay to a new
// emulated controller is set to HCI, Reset and Read_BD_ADDR are sent and
// their events awaited, and the log closes. Fatal failures and skips come
// through GoogleTest: call it inside ASSERT_NO_FATAL_FAILURE and return when
// the test IsSkipped(). The fixtures also install the log requests.
#include <string>

#include "../server/servertestsupport.h"
#include "btclientserver/btlogrequests.h"
#include "btvirt.h"

namespace servertest {

class LoggedSessionFixture : public ServerFixture {
 protected:
  void SetUp() override {
    InstallPacketLogRequests();
    ServerFixture::SetUp();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    SetLogRequestHandler(nullptr);
  }

  void RunLoggedResetAndReadBDAddr(ScriptClient& client, testenv::BtVirt& rig, uint16 bridge,
                                   const std::string& log, uint32& token) {
    const std::string transport = "net127.0.0.1";
    BTCommandContainer_t open = Request('oplf', ++token);
    open.SetText(log.c_str());
    ASSERT_EQ(0, Call(client, open).Status());

    ASSERT_EQ(0, Open(client, transport.c_str(), ++token).Status());
    BTCommandContainer_t protocol = Request('setP', ++token);
    protocol.SetTransport(transport.c_str());
    protocol.SetProtocol("HCI");
    protocol.SetFeatures(("RemotePort" + std::to_string(bridge) + "LocalPort0").c_str());
    const status_t protocol_status = Call(client, protocol).Status();
    if (protocol_status == eSTAT_unsupported_protocol_feature) GTEST_SKIP() << "the relay takes no such features here";
    ASSERT_EQ(0, protocol_status) << rig.Log();

    for (const char* opcode : {"Reset", "Read_BD_ADDR"}) {
      BTCommandContainer_t command = Request('hcmd', ++token);
      command.SetTransport(transport.c_str());
      command.AddStringParameter("opcode", opcode);
      ASSERT_EQ(0, Call(client, command).Status()) << opcode;
      // The server hands an event to the script clients before the log, on
      // one thread: once the script has it, the log has it too.
      BTCommandContainer_t wait = Request('wevt', ++token);
      wait.SetTransport(transport.c_str());
      wait.SetTimeout(10000);
      ASSERT_EQ(0, Call(client, wait).Status()) << opcode << rig.Log();
    }
    BTCommandContainer_t close = Request('cllf', ++token);
    ASSERT_EQ(0, Call(client, close).Status());
  }
};

}  // namespace servertest
