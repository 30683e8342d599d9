// The reply to a running 'wevt' leaves as soon as an event answers it, still
// inside the event's delivery on the server thread, and replies keep their
// order with the events that were queued behind it.
#include <poll.h>

#include "servertestsupport.h"

using namespace servertest;

namespace {

const char* cA = "net127.0.0.1";

class WaitReplyTest : public ServerFixture {
 protected:
  void SendWait(ScriptClient& client, uint32 token) {
    BTCommandContainer_t request = Request('wevt', token);
    request.SetTransport(cA);
    request.SetTimeout(-1);
    ASSERT_TRUE(client.Send(request));
  }
  bool WaitRunning() {
    return testenv::WaitFor([&] {
      bool waiting = false;
      RunOnServer([&] { waiting = m_server->ClientAt(0)->RequestRunning(); });
      return waiting;
    });
  }
  // Hands the events to the hub in one turn of the server thread; whether
  // the script's socket had a reply to read before that turn ended.
  bool InjectAndLook(ScriptClient& client, const std::vector<std::vector<uint8>>& events) {
    bool readable = false;
    RunOnServer([&] {
      TimeStamp_t now;
      GetSystemTimeUs(&now);
      for (const auto& event : events) m_server->HCIEventReceived(cA, event.data(), now);
      pollfd p{client.Fd(), POLLIN, 0};
      // Loopback delivery is done when the send returns; a little slack all
      // the same for a loaded machine.
      readable = ::poll(&p, 1, 200) == 1;
    });
    return readable;
  }
  static uint32 Int(const BTEventContainer_t& event, const char* name) {
    uint32 value = 0xDEADBEEF;
    bool is_signed = false;
    event.FindIntParameterValue(name, value, is_signed);
    return value;
  }
};

// Command Completes of Reset told apart by their Num_HCI_Command_Packets.
std::vector<uint8> ResetComplete(uint8 packets) { return {0x0E, 0x04, packets, 0x03, 0x0C, 0x00}; }

TEST_F(WaitReplyTest, TheAnsweredWaitsReplyLeavesWithinTheEventsDelivery) {
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, cA).Status());
  SendWait(*client, 31);
  ASSERT_TRUE(WaitRunning());
  EXPECT_TRUE(InjectAndLook(*client, {ResetComplete(1)})) << "the reply waited for a later turn";
  BTEventContainer_t event;
  ASSERT_TRUE(client->Receive(event));
  EXPECT_EQ(31u, event.Token());
  EXPECT_EQ(0, event.Status());
  EXPECT_EQ(1u, Int(event, "Num_HCI_Command_Packets"));
  // The connection goes on serving requests.
  BTCommandContainer_t version = Request('vers', 32);
  EXPECT_EQ(32u, Call(*client, version).Token());
}

TEST_F(WaitReplyTest, PipelinedWaitsGetTheEventsInOrder) {
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, cA).Status());
  for (uint32 token = 41; token <= 43; token++) SendWait(*client, token);
  ASSERT_TRUE(WaitRunning());
  // The first event answers the running wait at once; the rest queue and
  // answer the waits behind it; the fourth waits for a fourth request.
  EXPECT_TRUE(InjectAndLook(*client, {ResetComplete(1), ResetComplete(2), ResetComplete(3), ResetComplete(4)}));
  for (uint32 i = 0; i < 3; i++) {
    BTEventContainer_t event;
    ASSERT_TRUE(client->Receive(event));
    EXPECT_EQ(41u + i, event.Token());
    EXPECT_EQ(1u + i, Int(event, "Num_HCI_Command_Packets"));
  }
  int32 queued = -1;
  RunOnServer([&] { queued = m_server->ClientAt(0)->CountQueuedEvents(); });
  EXPECT_EQ(1, queued);
  SendWait(*client, 44);
  BTEventContainer_t event;
  ASSERT_TRUE(client->Receive(event));
  EXPECT_EQ(44u, event.Token());
  EXPECT_EQ(4u, Int(event, "Num_HCI_Command_Packets"));
}

}  // namespace
