// A script that sends requests and never reads the replies: the server stops
// reading its socket once a bounded amount of replies waits, so the script's
// own sends stall and the server's memory stays bounded; once the script reads,
// every request it sent is answered, in order.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "servertestsupport.h"

#if defined(HARPWISE_ASAN)
// The sanitizer runtime's own entry (its header does not ship with the
// compiler here).
extern "C" void __sanitizer_purge_allocator();
#endif

namespace {

using servertest::Request;
using servertest::ScriptClient;
using servertest::ServerFixture;

// The resident size of this process (the server runs in it). Under the
// address sanitizer freed memory waits in its quarantine, which would count
// every reply sent and freed as growth; it is emptied first.
uint64 ResidentBytes() {
#if defined(HARPWISE_ASAN)
  __sanitizer_purge_allocator();
#endif
  FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long total = 0, resident = 0;
  const int read = std::fscanf(file, "%lu %lu", &total, &resident);
  std::fclose(file);
  return read == 2 ? (uint64)resident * (uint64)::sysconf(_SC_PAGESIZE) : 0;
}

class BackPressureTest : public ServerFixture {};

TEST_F(BackPressureTest, NeverReadingClientStallsAndIsAnsweredInOrderOnceItReads) {
  std::unique_ptr<ScriptClient> client = Connect();
  const int fd = client->Fd();
  // A batch of 'vers' requests with tokens 0..999.
  constexpr uint32 cBatch = 1000;
  std::vector<uint8> batch;
  size_t frame_size = 0;
  for (uint32 token = 0; token < cBatch; ++token) {
    const std::vector<uint8> frame = ScriptClient::Frame(Request('vers', token));
    frame_size = frame.size();
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(0, ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK));

  const uint64 resident_before = ResidentBytes();
  // Without a bound the server reads all of this and keeps several times as
  // much in replies; with it the sends stall after a few MiB.
  constexpr uint64 cGiveUpAfter = 256ull * 1024 * 1024;
  uint64 sent = 0;
  for (;;) {
    if (sent >= cGiveUpAfter) break;
    const size_t at = (size_t)(sent % batch.size());
    const ssize_t n = ::send(fd, batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      sent += (uint64)n;
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "send failed: " << errno;
    // Stalled: room that does not come within a second is taken as the
    // server having stopped reading.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 0) break;
  }
  const uint64 resident_after = ResidentBytes();
  const uint64 grown = resident_after > resident_before ? resident_after - resident_before : 0;
  RecordProperty("sent_bytes", std::to_string(sent));
  RecordProperty("resident_growth_bytes", std::to_string(grown));
  std::printf("sent %llu bytes of requests before the sends stalled; resident size grew by %llu bytes\n",
              (unsigned long long)sent, (unsigned long long)grown);
  EXPECT_LT(sent, cGiveUpAfter) << "the server went on reading a client that never reads";
  EXPECT_LT(grown, 64ull * 1024 * 1024) << "resident size grew by " << grown << " bytes for " << sent
                                        << " bytes of requests";

  // Now the client reads: every whole request it sent is answered, in order.
  ASSERT_EQ(0, ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK));
  const uint64 whole = sent / frame_size;
  for (uint64 i = 0; i < whole; ++i) {
    BTEventContainer_t reply;
    ASSERT_TRUE(client->Receive(reply)) << "reply " << i << " of " << whole << " did not come";
    ASSERT_EQ((uint32)(i % cBatch), reply.Token()) << "reply " << i;
    ASSERT_EQ(0, reply.Status()) << "reply " << i;
  }
  if (sent % frame_size != 0) {
    // The frame cut in the middle waits for its rest, then is answered too.
    const size_t at = (size_t)(sent % batch.size());
    const size_t rest = frame_size - (size_t)(sent % frame_size);
    ASSERT_TRUE(client->SendRaw(batch.data() + at, rest));
    BTEventContainer_t reply;
    ASSERT_TRUE(client->Receive(reply)) << "the last request was not answered";
    EXPECT_EQ((uint32)(whole % cBatch), reply.Token());
  }
  EXPECT_TRUE(client->NothingArrives(200));
  client->Close();
  EXPECT_TRUE(testenv::WaitFor([&] { return CountClients() == 0; }));
}

}  // namespace
