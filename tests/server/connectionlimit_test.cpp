// More script connections at once than the event thread can serve: each is
// either answered or closed by the server at once, none is left hanging; every
// client that goes is removed with its descriptor, and a freed slot takes a
// new client. More transports than it can serve: the one that does not fit is
// refused, the others are served, and a freed place takes it. A USB scan that
// finds no place for its device-change trigger goes without it until one is free.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "assertcollector.h"
#include "debugoutput.h"
#include "platform/usbdriver_notify.h"
#include "servertestsupport.h"
#include "win32support/eventtrigger.h"

namespace {

using servertest::Request;
using servertest::ScriptClient;
using servertest::ServerFixture;

int CountOpenDescriptors() {
  int count = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  while (dirent* entry = ::readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(folder);
  return count;
}

class ConnectionLimitTest : public ServerFixture {};

TEST_F(ConnectionLimitTest, HundredClientsAtOnceAreAllAnsweredOrClosed) {
  constexpr int cClients = 100;
  const int descriptors_before = CountOpenDescriptors();
  std::vector<std::unique_ptr<ScriptClient>> clients;
  for (int i = 0; i < cClients; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back()->Send(Request('vers', (uint32)i))) << "client " << i;
  }
  int answered = 0, closed = 0;
  // One time limit for all of them: a client left hanging costs it once.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < cClients; ++i) {
    BTEventContainer_t reply;
    const int left_ms = (int)std::max<int64_t>(
        100, std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()).count());
    if (clients[i]->Receive(reply, left_ms)) {
      EXPECT_EQ((uint32)i, reply.Token());
      EXPECT_EQ(0, reply.Status());
      ++answered;
    } else if (clients[i]->WaitForClose(100)) {
      ++closed;
    } else {
      ADD_FAILURE() << "client " << i << " was neither answered nor closed";
    }
  }
  RecordProperty("answered", answered);
  RecordProperty("closed", closed);
  EXPECT_EQ(cClients, answered + closed);
  EXPECT_GE(answered, 32) << "the server serves fewer clients than it has room for";
  EXPECT_GT(closed, 0);
  EXPECT_EQ(answered, CountClients());

  // Every client that goes is removed: its descriptors go with it.
  for (auto& client : clients) client->Close();
  EXPECT_TRUE(testenv::WaitFor([&] { return CountClients() == 0; }));
  EXPECT_TRUE(testenv::WaitFor([&] { return CountOpenDescriptors() <= descriptors_before; }))
      << CountOpenDescriptors() << " descriptors open, " << descriptors_before << " before";

  // A freed slot serves a new client.
  std::unique_ptr<ScriptClient> late = Connect();
  BTEventContainer_t reply = Call(*late, Request('vers', 7));
  EXPECT_EQ(7u, reply.Token());
}

class TransportLimitTest : public ServerFixture {
 protected:
  static std::string RelayIdentifier(int n) { return "net127.0.0." + std::to_string(n); }
  BTEventContainer_t Close(ScriptClient& client, const std::string& identifier) {
    BTCommandContainer_t request = Request('clos', 3);
    request.SetTransport(identifier.c_str());
    return Call(client, request);
  }
};

// Relay transports take two of the event thread's 64 places each. Opened one
// after the other, they are accepted while their places are free; the next is
// refused with a failure instead of being accepted and never served, and
// nothing asserts. The last one accepted carries a relay's event; closing the
// refused one is refused as for any transport not opened; a transport closed
// makes room for it.
TEST_F(TransportLimitTest, ATransportWhoseTriggersDoNotFitIsRefusedAndTheOthersAreServed) {
  testenv::AssertCollector asserts;
  std::unique_ptr<ScriptClient> client = Connect();
  int32 free_places = 0;
  RunOnServer([&] { free_places = EventServer_t::cMaxEventTriggers - m_server->CountEventTriggers(); });
  const int fitting = free_places / 2;
  ASSERT_GT(fitting, 1);
  ASSERT_LT(fitting, 250);
  for (int n = 1; n <= fitting; ++n) ASSERT_EQ(0, Open(*client, RelayIdentifier(n).c_str()).Status()) << n;
  const std::string refused = RelayIdentifier(fitting + 1);
  EXPECT_EQ(eSTAT_insufficient_resources, Open(*client, refused.c_str()).Status());

  // The last transport that fitted is served: an event its relay sends
  // reaches the script.
  const std::string last = RelayIdentifier(fitting);
  const int relay = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(relay, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(1, inet_pton(AF_INET, last.c_str() + 3, &address.sin_addr));
  ASSERT_EQ(0, ::bind(relay, (sockaddr*)&address, sizeof address));
  ASSERT_EQ(0, ::listen(relay, 1));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::getsockname(relay, (sockaddr*)&address, &length));
  BTCommandContainer_t protocol = Request('setP', 2);
  protocol.SetTransport(last.c_str());
  protocol.SetProtocol("HCI");
  protocol.SetFeatures(("RemotePort" + std::to_string(ntohs(address.sin_port)) + "LocalPort0").c_str());
  ASSERT_EQ(0, Call(*client, protocol).Status());
  const int connection = ::accept(relay, nullptr, nullptr);
  ASSERT_GE(connection, 0);
  const uint8 event[] = {0x04, 0x0E, 4, 1, 0x03, 0x0C, 0};  // a Reset's Command Complete
  ASSERT_EQ((ssize_t)sizeof event, ::send(connection, event, sizeof event, MSG_NOSIGNAL));
  BTCommandContainer_t wait = Request('wevt', 4);
  wait.SetTransport(last.c_str());
  wait.SetTimeout(20000);
  EXPECT_EQ(0, Call(*client, wait).Status());

  EXPECT_EQ(eSTAT_invalid_transport, Close(*client, refused).Status());
  EXPECT_EQ(0, Close(*client, last).Status());
  ::close(connection);
  ::close(relay);
  EXPECT_EQ(0, Open(*client, refused.c_str()).Status());
  EXPECT_EQ(0, Close(*client, refused).Status());
  for (int n = 1; n < fitting; ++n) EXPECT_EQ(0, Close(*client, RelayIdentifier(n)).Status()) << n;
  EXPECT_EQ(0u, asserts.count()) << (asserts.count() > 0 ? asserts.texts()[0] : std::string());
}

// A place of the event thread that nothing ever signals.
class IdleTrigger : public EventTrigger_t {
 public:
  IdleTrigger() : EventTrigger_t("Idle", false) {}
  void Triggered() override {}
};

// Every place of the event thread taken by the user's transports: a request
// for a USB scan cannot add the device-change trigger. It is skipped with a
// log line instead of an assertion, and taken up by the first request after a
// place has come free.
TEST_F(TransportLimitTest, AUSBScanWithEveryPlaceTakenSkipsTheChangeNoticesUntilAPlaceIsFree) {
  USBDeviceNotifier_t probe;
  if (!probe.Open()) GTEST_SKIP() << "no uevent socket here: the server watches no device changes";
  testenv::AssertCollector asserts;
  std::unique_ptr<ScriptClient> client = Connect();
  int32 free_places = 0;
  RunOnServer([&] { free_places = EventServer_t::cMaxEventTriggers - m_server->CountEventTriggers(); });
  const int fitting = free_places / 2;
  ASSERT_GT(fitting, 1);
  ASSERT_LT(fitting, 250);
  for (int n = 1; n <= fitting; ++n) ASSERT_EQ(0, Open(*client, RelayIdentifier(n).c_str()).Status()) << n;
  // An odd place left over.
  std::vector<std::unique_ptr<IdleTrigger>> idle;
  RunOnServer([&] {
    while (m_server->RoomForEventTriggers(1)) {
      idle.push_back(std::make_unique<IdleTrigger>());
      m_server->AddEventTrigger(idle.back().get());
    }
  });

  testenv::DebugOutputCapture log;
  int32 in_use = 0;
  RunOnServer([&] {
    m_server->RequestUSBExploration();
    in_use = m_server->CountEventTriggers();
  });
  EXPECT_EQ(EventServer_t::cMaxEventTriggers, in_use);
  EXPECT_EQ(0u, asserts.count()) << (asserts.count() > 0 ? asserts.texts()[0] : std::string());
  EXPECT_EQ(1u, log.count("USB device-change notices are not watched for now")) << log.text();
  // The server goes on serving: a transport closed frees its places.
  EXPECT_EQ(0, Close(*client, RelayIdentifier(fitting)).Status());
  RunOnServer([&] {
    m_server->RequestUSBExploration();
    in_use = m_server->CountEventTriggers();
  });
  EXPECT_EQ(EventServer_t::cMaxEventTriggers - 1, in_use) << "the change trigger takes one of the two places";
  RunOnServer([&] {
    m_server->RequestUSBExploration();
    in_use = m_server->CountEventTriggers();
  });
  EXPECT_EQ(EventServer_t::cMaxEventTriggers - 1, in_use) << "and only once";
  EXPECT_EQ(1u, log.count("USB device-change notices are not watched for now")) << log.text();

  RunOnServer([&] {
    for (auto& trigger : idle) m_server->RemoveEventTrigger(trigger.get());
  });
  for (int n = 1; n < fitting; ++n) EXPECT_EQ(0, Close(*client, RelayIdentifier(n)).Status()) << n;
  EXPECT_EQ(0u, asserts.count()) << (asserts.count() > 0 ? asserts.texts()[0] : std::string());
}

}  // namespace
