// The TCP relay transport against a relay played by the test: address and
// feature checks, the connection, the H4 stream in both directions, and the
// relay going away.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "assertcollector.h"
#include "btclientserver/bttransporttcp.h"
#include "transporttest.h"

using namespace transporttest;

namespace {

const TranProtocol_t kHCI(eBTTP_hci);

// The relay: listens on 127.0.0.1 and accepts one connection at a time.
class Relay {
 public:
  Relay() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // The port stays zero here, so bind takes a free one picked by the kernel, and getsockname
    // below reads back which it was. Parallel runs therefore don't fight over a fixed number.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listener, (sockaddr*)&address, sizeof(address));
    listen(m_listener, 4);
    socklen_t length = sizeof(address);
    getsockname(m_listener, (sockaddr*)&address, &length);
    m_port = ntohs(address.sin_port);
    // A non-blocking listener makes Accept return at once with -1 when nobody has called, which
    // the tests use to show that no connection was attempted.
    fcntl(m_listener, F_SETFL, O_NONBLOCK);
  }
  ~Relay() {
    Drop();
    if (m_listener >= 0) close(m_listener);
  }
  uint16 Port() const { return m_port; }
  // The accepted connection, or -1 when none is waiting.
  int Accept() {
    sockaddr_in peer = {};
    socklen_t length = sizeof(peer);
    const int fd = accept(m_listener, (sockaddr*)&peer, &length);
    if (fd >= 0) {
      // The old connection is closed only once a new one has been accepted, so a failed accept
      // leaves the current one in place. The class holds at most one connection.
      Drop();
      m_connection = fd;
      m_peer_port = ntohs(peer.sin_port);
    }
    return fd;
  }
  // Can be called again without harm: the descriptor is set to -1 after closing, so it is not
  // closed twice.
  void Drop() {
    if (m_connection >= 0) close(m_connection);
    m_connection = -1;
  }
  int Connection() const { return m_connection; }
  uint16 PeerPort() const { return m_peer_port; }
  // Port() keeps its number afterwards, so a test can still aim at a port where nothing listens.
  // The destructor skips the listener because of the -1.
  void StopListening() {
    close(m_listener);
    m_listener = -1;
  }

 private:
  int m_listener = -1;
  int m_connection = -1;
  uint16 m_port = 0;
  uint16 m_peer_port = 0;
};

class TCPTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LoadShippedHCIDefinitions()); }
  // Runs while the owner and the relay still exist, since members are destroyed only after
  // TearDown.
  void TearDown() override { Drop(); }

  BTTransportTCP_t* Open(const char* identifier = "net127.0.0.1") {
    m_transport = new BTTransportTCP_t(&m_owner, identifier);
    m_owner.Serve(m_transport);
    return m_transport;
  }
  // Must stand being called with no transport opened and also twice, because the log test drops
  // the transport itself before TearDown does.
  void Drop() { DropTransport(m_transport); }
  // Gives for example "RemotePort40000, LocalPort40001, LogVerbose". The separator is a comma and
  // exactly one space, as the parser refuses two.
  std::string Features(const char* extra = nullptr) {
    std::string text = "RemotePort" + std::to_string(m_relay.Port()) + ", LocalPort" + std::to_string(m_local_port);
    if (extra != nullptr) text += std::string(", ") + extra;
    return text;
  }
  // Sets HCI and takes the connection on the relay side.
  void Connect(const char* extra = nullptr) {
    if (m_transport == nullptr) Open();
    // A failing ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, Features(extra).c_str()));
    ASSERT_TRUE(m_transport->Connected());
    // No waiting is needed: once the transport is connected, the kernel has finished the handshake
    // and the connection sits in the listener's backlog.
    ASSERT_GE(m_relay.Accept(), 0);
  }

  Relay m_relay;
  // Initialised after m_relay because of the declaration order, so the relay's port is already
  // bound when this one is picked.
  uint16 m_local_port = FreePort();
  RecordingOwner m_owner;
  BTTransportTCP_t* m_transport = nullptr;
};

TEST_F(TCPTransportTest, OnlyADottedIPv4AddressOpens) {
  struct Case {
    const char* identifier;
    status_t status;
  } cases[] = {{"net127.0.0.1", 0},           {"net10.1.2.3", 0},          {"net", eSTAT_invalid_transport},
               {"net1.2.3", eSTAT_invalid_transport}, {"net256.1.1.1", eSTAT_invalid_transport},
               {"nethost", eSTAT_invalid_transport},  {"net1.2.3.4x", eSTAT_invalid_transport},
               {"net255.255.255.255x", eSTAT_invalid_transport}};
  for (const Case& c : cases) {
    RecordingOwner owner;
    BTTransportTCP_t transport(&owner, c.identifier);
    EXPECT_EQ(c.status, transport.OpenStatus()) << c.identifier;
    EXPECT_EQ(c.status == 0, owner.InfoSeen("Transport opened")) << c.identifier;
    EXPECT_FALSE(transport.Connected());
    if (c.status == 0) transport.RemoveRegisteredClient();
  }
}

// Both ports default to 2914. Words are separated by a comma, a comma and a space, or one space,
// and are case-sensitive. A port takes one to five digits up to 65535: "00042" gives 42, while
// "123456" and "65536" are refused.
TEST_F(TCPTransportTest, FeatureWords) {
  struct Case {
    const char* features;
    status_t status;
    uint16 local, remote;
    bool log, verbose, graceful;
  } cases[] = {
      {"RemotePort5000, Log", 0, 2914, 5000, true, false, false},
      {"LocalPort1", 0, 1, 2914, false, false, false},
      {"LocalPort65535,RemotePort00042", 0, 65535, 42, false, false, false},
      {"LogVerbose", 0, 2914, 2914, true, true, false},
      {"GracefulShutdown Log", 0, 2914, 2914, true, false, true},
      {"LocalPort123456", eSTAT_unsupported_protocol_feature, 2914, 2914, false, false, false},
      {"LocalPort65536", eSTAT_unsupported_protocol_feature, 2914, 2914, false, false, false},
      {"LocalPort", eSTAT_unsupported_protocol_feature, 2914, 2914, false, false, false},
      {"localport5", eSTAT_unsupported_protocol_feature, 2914, 2914, false, false, false},
      {"Log, Bogus", eSTAT_unsupported_protocol_feature, 2914, 2914, true, false, false},
      {"RemotePort7,  Log", eSTAT_unsupported_protocol_feature, 2914, 7, false, false, false},
  };
  // Words take effect from left to right and stay in force when a later one is refused: "Log,
  // Bogus" fails with logging on, and "RemotePort7,  Log" fails at the second space with the
  // remote port at 7 and logging still off. LogVerbose switches on plain logging too.
  for (const Case& c : cases) {
    RecordingOwner owner;
    BTTransportTCP_t transport(&owner, "net127.0.0.1");
    EXPECT_EQ(c.status, transport.ParseFeatures(c.features)) << c.features;
    EXPECT_EQ(c.local, transport.LocalPort()) << c.features;
    EXPECT_EQ(c.remote, transport.RemotePort()) << c.features;
    EXPECT_EQ(c.log, transport.LogEnabled()) << c.features;
    EXPECT_EQ(c.verbose, transport.LogVerbose()) << c.features;
    EXPECT_EQ(c.graceful, transport.GracefulShutdown()) << c.features;
    transport.RemoveRegisteredClient();
  }
}

TEST_F(TCPTransportTest, ABadFeatureMakesNoConnection) {
  Open();
  EXPECT_EQ(eSTAT_unsupported_protocol_feature, m_transport->SetProtocol(kHCI, nullptr, "LocalPort123456"));
  EXPECT_FALSE(m_transport->Connected());
  // Together with the status this shows that the features are checked before any connecting: the
  // listener was up and nobody called.
  EXPECT_LT(m_relay.Accept(), 0);
  EXPECT_EQ(eBTTP_idle, m_transport->Protocol().Protocol());
}

TEST_F(TCPTransportTest, ResetExchangeFromTheGivenLocalPort) {
  Connect();
  EXPECT_EQ(m_local_port, m_relay.PeerPort());
  EXPECT_TRUE(m_owner.InfoSeen("Protocol set to HCI"));
  std::unique_ptr<BTCommandContainer_t> request(CommandRequest("Reset"));
  m_transport->SendHCICommand(request.get(), false);
  // CompletionOf gives 1 while a request is pending and its final status afterwards, so pumping
  // stops on success and on failure alike.
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.CompletionOf(request.get()) != 1; }));
  EXPECT_EQ(0, m_owner.CompletionOf(request.get()));
  // H4 puts the packet type first: 1 for a command, then opcode 0x0C03 with its low byte first,
  // then a parameter length of 0.
  EXPECT_EQ(B({1, 3, 0x0C, 0}), ReadBytes(m_relay.Connection(), 4));
  ASSERT_TRUE(WriteAll(m_relay.Connection(), B({4, 0x0E, 4, 1, 3, 0x0C, 0})));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.events.size() == 1; }));
  // The type byte 4 is gone: the owner receives the event from its event code on.
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), m_owner.events[0]);
}

TEST_F(TCPTransportTest, TwoEventsAndHalfAThirdDeliverTwoAndKeepTheRest) {
  Connect();
  // Sixteen bytes: two whole events of seven bytes each, then the type and event code of a third.
  ASSERT_TRUE(WriteAll(m_relay.Connection(), B({4, 0x0E, 4, 1, 3, 0x0C, 0, 4, 0x0F, 4, 0, 1, 5, 4, 4, 0x0E})));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.events.size() == 2; }));
  m_owner.PumpIdle();
  EXPECT_EQ(2u, m_owner.events.size());
  // These five bytes make sense only behind the 4 and 0x0E kept from the first write. Had those
  // been lost, the leading 4 would be taken for a packet type.
  ASSERT_TRUE(WriteAll(m_relay.Connection(), B({4, 1, 9, 0x10, 0})));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.events.size() == 3; }));
  EXPECT_EQ(B({0x0E, 4, 1, 9, 0x10, 0}), m_owner.events[2]);
  EXPECT_TRUE(m_owner.read_errors.empty());
}

TEST_F(TCPTransportTest, APacketThatIsNoEventIsAFramingError) {
  Connect();
  // Type 2 is ACL data, well formed with a length of 0, yet this transport accepts only events
  // from the relay.
  ASSERT_TRUE(WriteAll(m_relay.Connection(), B({2, 1, 0x20, 0, 0})));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.read_errors.empty(); }));
  EXPECT_EQ(eSTAT_unsupported_packet_type, m_owner.read_errors[0]);
}

TEST_F(TCPTransportTest, TheRelayClosingEndsTheConnectionAndHCIAgainReconnects) {
  Connect();
  m_relay.Drop();
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.read_errors.empty(); }));
  EXPECT_EQ((status_t)(0xC0000000 | 10101), m_owner.read_errors[0]);  // WSAEDISCON
  EXPECT_FALSE(m_transport->Connected());
  // With null features the ports of the earlier set stay in use. The relay's port was picked at
  // run time, so the Accept below succeeds only if it was remembered.
  ASSERT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_TRUE(m_transport->Connected());
  ASSERT_GE(m_relay.Accept(), 0);
  ASSERT_TRUE(WriteAll(m_relay.Connection(), B({4, 0x0E, 4, 1, 3, 0x0C, 0})));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.events.size() == 1; }));
}

TEST_F(TCPTransportTest, ARelayThatDoesNotListenFailsTheProtocolSetAndALaterSetTriesAgain) {
  Open();
  const uint16 port = m_relay.Port();
  m_relay.StopListening();
  const std::string features = "RemotePort" + std::to_string(port) + ", LocalPort" + std::to_string(m_local_port);
  // 10061 is the Winsock code for a refused connection, carried in a status with the two top bits
  // set.
  EXPECT_EQ((status_t)(0xC0000000 | 10061), m_transport->SetProtocol(kHCI, nullptr, features.c_str()));
  EXPECT_FALSE(m_transport->Connected());
  EXPECT_EQ(eBTTP_idle, m_transport->Protocol().Protocol());
  Relay relay;
  const std::string again = "RemotePort" + std::to_string(relay.Port());
  EXPECT_EQ(0, m_transport->SetProtocol(kHCI, nullptr, again.c_str()));
  EXPECT_GE(relay.Accept(), 0);
}

TEST_F(TCPTransportTest, IdleClosesTheConnection) {
  Connect();
  ASSERT_EQ(0, m_transport->SetProtocol(TranProtocol_t(eBTTP_idle), nullptr, nullptr));
  EXPECT_FALSE(m_transport->Connected());
  EXPECT_EQ(B({}), ReadBytes(m_relay.Connection(), 1, 1000)) << "the relay sees the end of the stream";
}

TEST_F(TCPTransportTest, OnlyHCICommandsGoOut) {
  Connect();
  std::unique_ptr<BTCommandContainer_t> pti8(CommandRequest("Reset"));
  // The same Reset goes out in other tests with false as the second argument. With true it is
  // refused, and its completion is there without any pumping.
  m_transport->SendHCICommand(pti8.get(), true);
  EXPECT_EQ(eSTAT_unsupported_protocol_feature, m_owner.CompletionOf(pti8.get()));
  testenv::AssertCollector asserts;
  std::unique_ptr<BTCommandContainer_t> acl(new BTCommandContainer_t(1000));
  const uint8 data[] = {1};
  acl->SetData(data, 1);
  acl->SetConnectionHandle(1);
  m_transport->SendACLData(acl.get());
  EXPECT_EQ(eSTAT_unsupported_protocol_feature, m_owner.CompletionOf(acl.get()));
  EXPECT_EQ(0u, asserts.count()) << "refused before it reaches the write slot";
  m_owner.PumpIdle();
  // Pumping first gives a wrongly queued write the chance to reach the relay, so the empty read
  // means something.
  EXPECT_TRUE(ReadBytes(m_relay.Connection(), 1, 50).empty());
}

TEST_F(TCPTransportTest, TheLogFeatureWritesTCPLogInTheProgramFolder) {
  Connect("LogVerbose");
  std::unique_ptr<BTCommandContainer_t> request(CommandRequest("Reset"));
  m_transport->SendHCICommand(request.get(), false);
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.CompletionOf(request.get()) != 1; }));
  // The transport goes first, so that it has finished with the log before the file is read.
  Drop();
  const std::string log = testenv::ReadFile(testenv::Dir() + "/program/TCPLog.txt");
  EXPECT_NE(std::string::npos, log.find("TCP Sent:")) << log;
}

}  // namespace
