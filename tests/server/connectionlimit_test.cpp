// More script connections at once than the event thread can serve: each is
// either answered or closed by the server at once, none is left hanging; every
// client that goes is removed with its descriptor, and a freed slot takes a
// new client.
#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "servertestsupport.h"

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

}  // namespace
