// The emulator fixture itself: an HCI Reset answered over each way of
// reaching a controller, a new controller per connection, and nothing left
// running once the fixture is gone.
#include "btvirt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/oserror.h"
#include "platform/serialport.h"

namespace {

// The lengths are given because the packets contain zero bytes, at which a plain C string would
// end.
const std::string c_reset("\x01\x03\x0c\x00", 4);
const std::string c_reset_complete("\x04\x0e\x04\x01\x03\x0c\x00", 7);
const std::string c_read_bd_addr("\x01\x09\x10\x00", 4);

// A byte stream to one controller, whichever way it is reached.
class Link {
 public:
  virtual ~Link() = default;
  virtual int Fd() = 0;
  virtual bool Send(const std::string& packet) = 0;  // one write: the emulator wants whole packets
  virtual ssize_t Receive(char* buffer, size_t size) = 0;

  // Up to want bytes, waiting (bounded) for them to arrive.
  std::string ReceiveBytes(size_t want) {
    // Returns fewer bytes than wanted when a wait of five seconds brings nothing or the stream
    // ends. The limit applies to each wait, not to the whole call. A negative result from Receive
    // means no data yet and leads to another poll, while zero means the end.
    std::string got;
    while (got.size() < want) {
      pollfd p = {Fd(), POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      char buffer[64];
      // Asks for no more than is still missing, so bytes of a following packet stay in the stream
      // for the next call.
      const ssize_t n = Receive(buffer, want - got.size() < sizeof buffer ? want - got.size() : sizeof buffer);
      if (n == 0) break;
      if (n > 0) got.append(buffer, (size_t)n);
    }
    return got;
  }
};

// Takes over the descriptor and closes it when destroyed, so the caller must not close it too.
class SocketLink : public Link {
 public:
  explicit SocketLink(int fd) : m_fd(fd) {}
  ~SocketLink() override {
    if (m_fd >= 0) close(m_fd);
  }
  int Fd() override { return m_fd; }
  bool Send(const std::string& packet) override {
    // A partial send counts as failure, because the packet has to go out whole. MSG_NOSIGNAL turns
    // a closed far end into an error return instead of a SIGPIPE that would end the test program.
    return send(m_fd, packet.data(), packet.size(), MSG_NOSIGNAL) == (ssize_t)packet.size();
  }
  ssize_t Receive(char* buffer, size_t size) override { return recv(m_fd, buffer, size, 0); }

 private:
  int m_fd;
};

class SerialLink : public Link {
 public:
  explicit SerialLink(uint32_t com) { m_open = m_port.Open(com); }
  bool Opened() const { return m_open; }
  int Fd() override { return m_port.Fd(); }
  bool Send(const std::string& packet) override {
    uint32_t done = 0;
    return m_port.Write(packet.data(), (uint32_t)packet.size(), &done) && done == packet.size();
  }
  ssize_t Receive(char* buffer, size_t size) override {
    uint32_t done = 0;
    if (m_port.Read(buffer, (uint32_t)size, &done)) return (ssize_t)done;
    // Translates the port's result into what ReceiveBytes expects: a pending read becomes -1, so
    // it polls again, and another error becomes 0, which ends the loop as a closed stream would.
    return PlatformGetLastError() == ERROR_IO_PENDING ? -1 : 0;
  }

 private:
  SerialPort_t m_port;
  bool m_open = false;
};

int ConnectTcp(uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of programs started later by this process, which could
  // otherwise hold the connection open after the test closes it.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

enum Way { eUnixSocket, ePtyBridge, eTcpBridge };

// Sets up the chosen route and returns a connected link, or null if a step fails. The bridge
// belongs to the rig and the link to the caller.
std::unique_ptr<Link> Reach(testenv::BtVirt& rig, Way way, uint16_t* tcp_port = nullptr) {
  switch (way) {
    case eUnixSocket: {
      const int fd = rig.ConnectH4();
      return fd < 0 ? nullptr : std::make_unique<SocketLink>(fd);
    }
    case ePtyBridge: {
      // The bridge must exist before the port is opened, and both use number 7 so that the port
      // finds the bridge's pseudo-terminal.
      if (rig.BridgeToPty(7).empty()) return nullptr;
      auto link = std::make_unique<SerialLink>(7);
      return link->Opened() ? std::move(link) : nullptr;
    }
    case eTcpBridge: {
      const uint16_t port = rig.BridgeToTcp();
      // Handed out even if the connection then fails; 0 means that there is no bridge.
      if (tcp_port != nullptr) *tcp_port = port;
      const int fd = port == 0 ? -1 : ConnectTcp(port);
      return fd < 0 ? nullptr : std::make_unique<SocketLink>(fd);
    }
  }
  return nullptr;
}

class BtVirtRigOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on a started
    // rig.
    if (!rig.Start(&why)) GTEST_SKIP() << why;
  }
  testenv::BtVirt rig;
};

class BtVirtRig : public BtVirtRigOnce, public ::testing::WithParamInterface<Way> {};

TEST_P(BtVirtRig, ResetIsAnsweredWithCommandComplete) {
  // The link is declared in the test body, so it is closed before the fixture's rig is destroyed.
  std::unique_ptr<Link> link = Reach(rig, GetParam());
  ASSERT_TRUE(link) << rig.Log();
  ASSERT_TRUE(link->Send(c_reset));
  EXPECT_EQ(c_reset_complete, link->ReceiveBytes(c_reset_complete.size())) << rig.Log();
}

INSTANTIATE_TEST_SUITE_P(Ways, BtVirtRig, ::testing::Values(eUnixSocket, ePtyBridge, eTcpBridge),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           return std::string(info.param == eUnixSocket ? "UnixSocket"
                                              : info.param == ePtyBridge ? "PtyBridge"
                                                                         : "TcpBridge");
                         });

// The six address bytes of a controller, asked over a new connection.
std::string AddressOf(Link& link) {
  if (!link.Send(c_read_bd_addr)) return std::string();
  // The reply is 13 bytes long: packet type, event code and length take three, and the length 0x0A
  // announces ten more. Those are four bytes of command result header and the six address bytes,
  // which start at offset 7. An empty string stands for any failure.
  const std::string reply = link.ReceiveBytes(13);
  if (reply.size() != 13 || reply.compare(0, 7, std::string("\x04\x0e\x0a\x01\x09\x10\x00", 7)) != 0) {
    return std::string();
  }
  return reply.substr(7);
}

TEST_F(BtVirtRigOnce, EveryConnectionIsANewController) {
  uint16_t port = 0;
  std::unique_ptr<Link> first = Reach(rig, eTcpBridge, &port);
  ASSERT_TRUE(first) << rig.Log();
  // Connects to the port of the existing bridge, so two controllers are compared behind one
  // bridge. The third is reached over the Unix socket. All three links stay open while the
  // addresses are read.
  const int second_fd = ConnectTcp(port);
  ASSERT_GE(second_fd, 0);
  SocketLink second(second_fd);
  std::unique_ptr<Link> third = Reach(rig, eUnixSocket);
  ASSERT_TRUE(third);
  const std::string a = AddressOf(*first), b = AddressOf(second), c = AddressOf(*third);
  ASSERT_EQ(6u, a.size());
  ASSERT_EQ(6u, b.size());
  ASSERT_EQ(6u, c.size());
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
}

TEST_F(BtVirtRigOnce, StoppingABridgeEndsItsConnection) {
  uint16_t port = 0;
  std::unique_ptr<Link> link = Reach(rig, eTcpBridge, &port);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->Send(c_reset));
  // Reading the full reply leaves the stream empty, so the later read of one byte can only meet
  // the end of the stream or new data.
  ASSERT_EQ(c_reset_complete, link->ReceiveBytes(c_reset_complete.size()));
  ASSERT_TRUE(rig.StopTcpBridge(port));
  // The port no longer has a bridge, so stopping it a second time reports false.
  EXPECT_FALSE(rig.StopTcpBridge(port));
  // The far end is gone: the stream ends.
  EXPECT_EQ("", link->ReceiveBytes(1));
  EXPECT_LT(ConnectTcp(port), 0);
  // Listening again on the same port gives a working bridge.
  EXPECT_EQ(port, rig.BridgeToTcp(port));
  const int fd = ConnectTcp(port);
  ASSERT_GE(fd, 0);
  SocketLink again(fd);
  ASSERT_TRUE(again.Send(c_reset));
  EXPECT_EQ(c_reset_complete, again.ReceiveBytes(c_reset_complete.size()));
}

TEST_F(BtVirtRigOnce, APortClosedAndOpenedAgainFindsThePtyBridge) {
  ASSERT_FALSE(rig.BridgeToPty(7).empty());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The link goes out of scope at the end of each round and is opened anew in the next, while
    // the bridge stays the same.
    SerialLink link(7);
    ASSERT_TRUE(link.Opened()) << PlatformGetLastError();
    ASSERT_TRUE(link.Send(c_reset));
    EXPECT_EQ(c_reset_complete, link.ReceiveBytes(c_reset_complete.size())) << rig.Log();
  }
}

TEST(BtVirtRigStop, NothingIsLeftRunningAfterTheFixture) {
  std::string socket_path;
  uint16_t port = 0;
  std::string pty;
  {
    // The inner scope destroys the rig before the checks below. The socket path, port and
    // pseudo-terminal name are copied out because the rig is gone by then.
    testenv::BtVirt rig;
    std::string why;
    if (!rig.Start(&why)) GTEST_SKIP() << why;
    socket_path = rig.ServerSocketPath();
    port = rig.BridgeToTcp();
    ASSERT_NE(0, port);
    pty = rig.BridgeToPty();
    ASSERT_FALSE(pty.empty());
    const int fd = ConnectTcp(port);  // a forked bridge child is running too
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // Nothing listens any more, and the pseudo-terminal has no far side.
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path and its terminating zero must fit into sun_path, hence strictly less, and the copy of
  // size plus one.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_NE(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  close(fd);
  EXPECT_LT(ConnectTcp(port), 0);
  SerialPort_t port_on_pty;
  EXPECT_FALSE(port_on_pty.OpenPath(pty));
}

}  // namespace
