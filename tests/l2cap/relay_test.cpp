// L2CAP on the TCP relay transport, against a relay played by the test on a
// loopback socket: the relay carries HCI commands and events only, so a
// channel, which needs ACL data, is refused at once and nothing more goes
// to the relay.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "../transport/transporttest.h"
#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/bttransporttcp.h"
#include "l2cap/transportl2capstate.h"

using namespace transporttest;

namespace {

// Listens on 127.0.0.1; Accept takes the transport's connection.
class LoopbackRelay {
 public:
  LoopbackRelay() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listener, (sockaddr*)&address, sizeof(address));
    listen(m_listener, 1);
    socklen_t length = sizeof(address);
    getsockname(m_listener, (sockaddr*)&address, &length);
    m_port = ntohs(address.sin_port);
  }
  ~LoopbackRelay() {
    if (m_connection >= 0) close(m_connection);
    close(m_listener);
  }
  uint16 Port() const { return m_port; }
  int Accept() { return m_connection = accept(m_listener, nullptr, nullptr); }
  int Connection() const { return m_connection; }

 private:
  int m_listener = -1;
  int m_connection = -1;
  uint16 m_port = 0;
};

class L2CAPOverRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(LoadShippedHCIDefinitions()); }
  void SetUp() override {
    RegisterL2CAPLayer();
    m_transport = new BTTransportTCP_t(&m_owner, "net127.0.0.1");
    m_owner.Serve(m_transport);
    const std::string features =
        "RemotePort" + std::to_string(m_relay.Port()) + ", LocalPort" + std::to_string(FreePort());
    ASSERT_EQ(0, m_transport->SetProtocol(TranProtocol_t(eBTTP_hci), nullptr, features.c_str()));
    ASSERT_GE(m_relay.Accept(), 0);
    // Enabling L2CAP only sets the scan mode: an HCI command, which the
    // relay carries.
    BTCommandContainer_t enable;
    enable.SetEnableFlag(true);
    enable.AddIntParameter("Accept_Connections", 0, false);
    enable.AddIntParameter("Switch_to_Master_Incoming", 0, false);
    m_transport->EnableL2CAP(&enable);
    ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.CompletionOf(&enable) != 1; }));
    ASSERT_EQ(0, m_owner.CompletionOf(&enable));
    ASSERT_NE(nullptr, m_transport->L2CAPState());
    EXPECT_EQ(B({0x01, 0x1A, 0x0C, 0x01, 0x00}), ReadBytes(m_relay.Connection(), 5));
  }
  void TearDown() override { DropTransport(m_transport); }

  LoopbackRelay m_relay;
  RecordingOwner m_owner;
  BTTransportTCP_t* m_transport = nullptr;
};

TEST_F(L2CAPOverRelay, AChannelIsRefusedAtOnceAndNothingGoesOut) {
  struct Case {
    const char* name;
    const char* bd_addr;  // else by connection handle
    const char* service;
  } cases[] = {
      {"by address", "005A11000001", "SDP"},
      {"by handle", nullptr, "HID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BTCommandContainer_t connect;
    connect.SetText(c.service);
    connect.SetEnableFlag(true);
    if (c.bd_addr != nullptr)
      connect.SetBD_ADDR(c.bd_addr);
    else
      connect.SetConnectionHandle(0x0001);
    // Completions are found by the request's address, which a request of
    // an earlier case (or of the set-up) may have had.
    m_owner.completions.clear();
    m_transport->ConnectL2CAP(&connect);
    // Answered in the call itself, before any event turn.
    EXPECT_EQ(eSTAT_unsupported_protocol_feature, m_owner.CompletionOf(&connect));
    m_owner.PumpIdle();
    // A loopback write is in the relay's socket when the call returns.
    uint8 byte = 0;
    EXPECT_EQ(-1, recv(m_relay.Connection(), &byte, 1, MSG_DONTWAIT)) << "no link is asked for on the relay";
  }
}

}  // namespace
