// The frame header of the script connection: the length, least significant
// byte first, read back the same; and the script side's look for a reply
// before it sleeps.
#include "btclientserver/clientframe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct FrameCase_t {
  uint32 length;
  uint8 bytes[4];
};

const FrameCase_t cCases[] = {
    {0, {0x00, 0x00, 0x00, 0x00}},
    {1, {0x01, 0x00, 0x00, 0x00}},
    {0x1234, {0x34, 0x12, 0x00, 0x00}},
    {16u * 1024u * 1024u, {0x00, 0x00, 0x00, 0x01}},
    {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
    {0x80000001u, {0x01, 0x00, 0x00, 0x80}},
};

TEST(ClientFrame, HeaderIsLittleEndianLengthBothWays) {
  for (const FrameCase_t& c : cCases) {
    uint8 header[cClientFrameHeaderSize] = {0xAA, 0xAA, 0xAA, 0xAA};
    EncodeClientFrameHeader(c.length, header);
    for (uint32 i = 0; i < cClientFrameHeaderSize; i++) EXPECT_EQ(header[i], c.bytes[i]) << c.length << " byte " << i;
    EXPECT_EQ(DecodeClientFrameHeader(c.bytes), c.length);
  }
}

// What the socket's far end does, and whether the look should then find the
// socket readable. A look that ignored arrivals would run its whole time (a
// minute here, far beyond the bound on its length); one that ignored its time
// would not come back when nothing arrives. The bounds only tell an arrival
// from a time-out, so a loaded machine cannot reach them.
enum class Peer_t {
  eSentBefore,
  eSendsDuringLook,
  eClosedBefore,
  eSilent
};

struct LookCase_t {
  const char* name;
  Peer_t peer;
  uint32 look_us;
  bool readable;
  double min_ms;  // the look lasts at least this long
  double max_ms;  // and less than this
};

constexpr uint32 cMinuteUs = 60u * 1000 * 1000;

const LookCase_t cLookCases[] = {
    {"reply already there", Peer_t::eSentBefore, cMinuteUs, true, 0, 30000},
    {"reply during the look", Peer_t::eSendsDuringLook, cMinuteUs, true, 0, 30000},
    {"far end closed", Peer_t::eClosedBefore, cMinuteUs, true, 0, 30000},
    {"nothing comes", Peer_t::eSilent, 30000, false, 30, 10000},
};

TEST(ClientFrame, LookForReadableEndsOnArrivalOrEndOrTime) {
  for (const LookCase_t& c : cLookCases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
    const uint8 reply[cClientFrameHeaderSize] = {};
    std::thread sender;
    std::atomic<bool> sent{false};
    if (c.peer == Peer_t::eSentBefore) {
      ASSERT_EQ((ssize_t)sizeof reply, ::send(ends[1], reply, sizeof reply, 0));
    }
    if (c.peer == Peer_t::eClosedBefore) ::close(ends[1]);
    if (c.peer == Peer_t::eSendsDuringLook) {
      // Most likely while the look waits; before it on a loaded machine,
      // which the look must take as well.
      sender = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sent = true;
        ::send(ends[1], reply, sizeof reply, 0);
      });
    }
    const auto start = std::chrono::steady_clock::now();
    const bool readable = LookForReadable(ends[0], c.look_us);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Readable before the sender had sent would be a look that came back
    // on nothing.
    if (c.peer == Peer_t::eSendsDuringLook) {
      EXPECT_TRUE(sent.load());
    }
    if (sender.joinable()) sender.join();
    EXPECT_EQ(c.readable, readable);
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LT(ms, c.max_ms);
    if (c.readable) {
      // What the receive then reads: the reply, or the end.
      uint8 got[cClientFrameHeaderSize];
      const ssize_t n = ::recv(ends[0], got, sizeof got, MSG_DONTWAIT);
      EXPECT_EQ(c.peer == Peer_t::eClosedBefore ? 0 : (ssize_t)sizeof reply, n);
    }
    ::close(ends[0]);
    if (c.peer != Peer_t::eClosedBefore) ::close(ends[1]);
  }
}

}  // namespace
