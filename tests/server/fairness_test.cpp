// A relay that sends events as fast as the server takes them must not hold the
// event thread: one pass of the transport's read loop takes a bounded amount,
// so a script that collects the events with pipelined 'wevt' requests gets
// every one of them and is never dropped for falling behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "servertestsupport.h"

namespace {

using servertest::Request;
using servertest::ScriptClient;
using servertest::ServerFixture;

const char* cTransport = "net127.0.0.1";

// Listens on 127.0.0.1; its thread accepts one connection and writes the
// events to it with blocking sends, never waiting for anything else.
class FloodingRelay {
 public:
  FloodingRelay(int events, uint8 parameter_length) : m_events(events), m_length(parameter_length) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, (sockaddr*)&address, sizeof address);
    ::listen(m_listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, (sockaddr*)&address, &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Flood(); });
  }
  ~FloodingRelay() {
    ::shutdown(m_listener, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listener);
    if (m_connection >= 0) ::close(m_connection);
  }
  uint16 Port() const { return m_port; }
  int Sent() const { return m_sent.load(); }

 private:
  void Flood() {
    m_connection = ::accept(m_listener, nullptr, nullptr);
    if (m_connection < 0) return;
    // Vendor events, H4 framed, each with its number in its first bytes.
    std::vector<uint8> stream;
    for (int i = 0; i < m_events; ++i) {
      stream.push_back(0x04);
      stream.push_back(0xFF);
      stream.push_back(m_length);
      for (int k = 0; k < m_length; ++k) stream.push_back(k < 4 ? (uint8)(i >> (8 * k)) : (uint8)k);
    }
    const size_t per_event = 3 + (size_t)m_length;
    size_t at = 0;
    while (at < stream.size()) {
      const ssize_t n = ::send(m_connection, stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += (size_t)n;
      m_sent = (int)(at / per_event);
    }
  }

  int m_events;
  uint8 m_length;
  int m_listener = -1;
  int m_connection = -1;
  uint16 m_port = 0;
  std::atomic<int> m_sent{0};
  std::thread m_thread;
};

class FairnessTest : public ServerFixture {};

TEST_F(FairnessTest, PipelinedWaitsReceiveEveryEventOfAnUnthrottledRelay) {
  // More events than a client may fall behind by, big enough that a pass of
  // 64 KiB holds a few hundred of them.
  constexpr int cEvents = 30000;
  constexpr int cOutstanding = 512;
  FloodingRelay relay(cEvents, 250);
  std::unique_ptr<ScriptClient> client = Connect();
  ASSERT_EQ(0, Open(*client, cTransport).Status());
  BTCommandContainer_t protocol = Request('setP', 2);
  protocol.SetTransport(cTransport);
  protocol.SetProtocol("HCI");
  protocol.SetFeatures(("RemotePort" + std::to_string(relay.Port()) + "LocalPort0").c_str());
  ASSERT_EQ(0, Call(*client, protocol).Status());

  auto wait_request = [&](uint32 token) {
    BTCommandContainer_t request = Request('wevt', token);
    request.SetTransport(cTransport);
    request.SetTimeout(20000);
    return ScriptClient::Frame(request);
  };
  uint32 next_token = 100;
  int outstanding = 0;
  auto send_waits = [&](int count) {
    std::vector<uint8> frames;
    for (int i = 0; i < count; ++i) {
      const std::vector<uint8> frame = wait_request(next_token++);
      frames.insert(frames.end(), frame.begin(), frame.end());
    }
    outstanding += count;
    return client->SendRaw(frames.data(), frames.size());
  };
  ASSERT_TRUE(send_waits(cOutstanding));
  int received = 0;
  uint32 expected_token = 100;
  while (received < cEvents) {
    BTEventContainer_t reply;
    ASSERT_TRUE(client->Receive(reply)) << "the connection ended after " << received << " events";
    ASSERT_EQ(expected_token++, reply.Token());
    --outstanding;
    ASSERT_NE(eSTAT_client_not_keeping_up, reply.Status()) << "refused for falling behind after " << received << " events";
    ASSERT_NE(eSTAT_timeout_elapsed, reply.Status()) << "no event came after " << received << " of " << relay.Sent();
    ++received;
    // Keep the pipe full: the waits go out in batches as the replies come.
    if (outstanding < cOutstanding / 2 && received + outstanding < cEvents) {
      ASSERT_TRUE(send_waits(std::min(cOutstanding - outstanding, cEvents - received - outstanding)));
    }
  }
  EXPECT_EQ(cEvents, received);
  EXPECT_EQ(1, CountClients());
}

TEST_F(FairnessTest, AScriptWaitingOneEventAtATimeHoldsTheRelayInsteadOfBeingDropped) {
  // The whole stream fits in the socket buffers at once, more events than a
  // client may have waiting: the server could read them all in a few passes.
  // A script that asks for one event at a time is far slower; while it keeps
  // asking, the relay waits in its socket and nothing is refused.
  constexpr int cEvents = 12000;
  FloodingRelay relay(cEvents, 8);
  std::unique_ptr<ScriptClient> client = Connect();
  ASSERT_EQ(0, Open(*client, cTransport).Status());
  BTCommandContainer_t protocol = Request('setP', 2);
  protocol.SetTransport(cTransport);
  protocol.SetProtocol("HCI");
  protocol.SetFeatures(("RemotePort" + std::to_string(relay.Port()) + "LocalPort0").c_str());
  ASSERT_EQ(0, Call(*client, protocol).Status());
  for (int i = 0; i < cEvents; ++i) {
    BTCommandContainer_t wait = Request('wevt', (uint32)(100 + i));
    wait.SetTransport(cTransport);
    wait.SetTimeout(20000);
    const BTEventContainer_t reply = Call(*client, wait);
    ASSERT_EQ((uint32)(100 + i), reply.Token());
    ASSERT_NE(eSTAT_client_not_keeping_up, reply.Status()) << "refused after " << i << " events";
    ASSERT_NE(eSTAT_timeout_elapsed, reply.Status()) << "no event came after " << i << " of " << relay.Sent();
  }
  EXPECT_EQ(1, CountClients());
}

}  // namespace
