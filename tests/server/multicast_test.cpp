// The multicast feed of stored packets, received by an independent Python
// listener. Each test runs in a private network namespace of its own (loopback
// up, a multicast route on it), so no datagram leaves the test; needs root,
// as CI runs.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "btclientserver/btpacketbroadcaster.h"
#include "platform/registry.h"
#include "servertestsupport.h"

using namespace servertest;

namespace {

const char* kListener = R"PY(
import socket, struct, sys
out = open(sys.argv[1], "w")
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 9876))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("239.254.1.2") + socket.inet_aton("0.0.0.0"))
out.write("ready\n"); out.flush()
while True:
    data, sender = s.recvfrom(4096)
    out.write(data.hex() + "\n"); out.flush()
)PY";

class MulticastTest : public ServerFixture {
 protected:
  // The server starts in SetUpWith, inside the test's own network namespace.
  void SetUp() override {}
  // GTEST_SKIP and the fatal assertions return from this function only, so the calling test has to
  // check IsSkipped and HasFatalFailure before it goes on.
  void SetUpWith(bool key) {
    if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
    // Moves just the calling thread. The listener forked below and the threads started later
    // inherit the namespace, so this has to come before both.
    ASSERT_EQ(0, unshare(CLONE_NEWNET)) << strerror(errno);
    ASSERT_EQ(0, system("ip link set lo up && ip route add 224.0.0.0/4 dev lo")) << "iproute2 (ip) is needed";
    if (key)
      ASSERT_EQ(0, RegCreateKey(eREG_machine, BTPacketBroadcaster_t::cKey));
    else
      RegDeleteKey(eREG_machine, BTPacketBroadcaster_t::cKey);
    m_out = testenv::Dir() + "/datagrams.txt";
    const std::string script = testenv::Dir() + "/listener.py";
    testenv::WriteFile(script, kListener);
    m_listener = fork();
    if (m_listener == 0) {
      execlp("python3", "python3", script.c_str(), m_out.c_str(), (char*)nullptr);
      // Reached only if exec fails. _exit ends the child without running the exit handlers it
      // copied from the test process.
      _exit(127);
    }
    // The ready line is written after the join. UDP keeps nothing for a later member, so the
    // server starts only once this line is there.
    ASSERT_TRUE(testenv::WaitFor([&] { return Lines().size() >= 1; })) << "the listener did not start";
    ServerFixture::SetUp();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    // A skipped test leaves m_listener at -1, and kill with -1 would signal every process the
    // caller may signal. The waitpid reaps the child.
    if (m_listener > 0) {
      kill(m_listener, SIGTERM);
      waitpid(m_listener, nullptr, 0);
    }
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::ifstream in(m_out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // The datagrams so far (after the listener's ready line).
  std::vector<std::vector<uint8>> Datagrams() {
    std::vector<std::vector<uint8>> result;
    std::vector<std::string> lines = Lines();
    for (size_t i = 1; i < lines.size(); i++) {
      std::vector<uint8> bytes;
      // Two hex digits make one byte, so "0e04" gives 0x0E and 0x04. An odd digit at the end is
      // ignored.
      for (size_t j = 0; j + 1 < lines[i].size(); j += 2) bytes.push_back((uint8)std::stoi(lines[i].substr(j, 2), nullptr, 16));
      result.push_back(bytes);
    }
    return result;
  }
  // Returns once LogPacket has run on the server thread. The datagram reaches the file later, so
  // tests must wait for it.
  void Log(const std::vector<uint8>& bytes, uint16 context, const TimeStamp_t& time) {
    RunOnServer([&] { m_server->LogPacket("com8@115200", bytes.data(), (int32)bytes.size(), context, nullptr, time); });
  }
  // Reads one little-endian 32-bit word of the 24-byte header: 0 is all ones, 1 the running
  // number, 2 the packed time, 3 the microseconds, 4 the context, 5 the payload length. The caller
  // must make sure that d is long enough.
  static uint32 Field(const std::vector<uint8>& d, int index) {
    const size_t at = (size_t)index * 4;
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | ((uint32)d[at + 3] << 24);
  }

  pid_t m_listener = -1;
  std::string m_out;
};

TEST_F(MulticastTest, EveryStoredPacketIsOneDatagramWithKeysZeroed) {
  SetUpWith(true);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(0, m_server->AddLogBlockFilter("05 04"));
  TimeStamp_t time;
  GetSystemTimeUs(&time);
  // The fixed time marks this test's packets: day 17, 03:04:05 packs into 0x11030405, which picks
  // them out from others the server may send.
  time.day = 17;
  time.hour = 3;
  time.minute = 4;
  time.second = 5;
  time.microseconds = 123456;
  const std::vector<uint8> reset = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
  const std::vector<uint8> blocked = {0x05, 0x04, 0x00, 0x01, 0x00, 0x13};
  std::vector<uint8> big(600);
  for (size_t i = 0; i < big.size(); i++) big[i] = (uint8)i;
  // A Link Key Notification event: 0x17 is 23 bytes, made of 6 for the address, 16 for the key and
  // 1 for the key type.
  std::vector<uint8> link_key = {0x18, 0x17, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  for (int i = 0; i < 16; i++) link_key.push_back((uint8)(0xC0 + i));
  link_key.push_back(0x04);
  Log(reset, 0x0002, time);
  Log(blocked, 0x0002, time);
  Log(big, 0x1003, time);
  Log(link_key, 0x0002, time);
  ASSERT_TRUE(testenv::WaitFor([&] {
    for (const auto& d : Datagrams())
      if (d.size() > 24 && d[24] == 0x18) return true;
    return false;
  })) << Lines().size();

  // Numbers from 1 without gaps: the blocked packet used none.
  const auto datagrams = Datagrams();
  for (size_t i = 0; i < datagrams.size(); i++) {
    ASSERT_GE(datagrams[i].size(), 24u);
    EXPECT_EQ(0xFFFFFFFFu, Field(datagrams[i], 0));
    EXPECT_EQ(i + 1, Field(datagrams[i], 1));
    EXPECT_EQ(datagrams[i].size() - 24, Field(datagrams[i], 5));
    EXPECT_FALSE(datagrams[i][24] == 0x05 && datagrams[i][25] == 0x04) << "a blocked packet was sent";
  }
  std::vector<const std::vector<uint8>*> ours;
  for (const auto& d : datagrams)
    if (Field(d, 2) == ((17u << 24) | (3u << 16) | (4u << 8) | 5u)) ours.push_back(&d);
  ASSERT_EQ(3u, ours.size());
  EXPECT_EQ(123456u, Field(*ours[0], 3));
  EXPECT_EQ(2u, Field(*ours[0], 4));
  EXPECT_EQ(reset, std::vector<uint8>(ours[0]->begin() + 24, ours[0]->end()));
  // The payload is cut at 512 bytes, so 600 bytes become 24 + 512 = 536, and the length word gives
  // the cut size.
  EXPECT_EQ(536u, ours[1]->size());
  EXPECT_EQ(512u, Field(*ours[1], 5));
  EXPECT_EQ(0x1003u, Field(*ours[1], 4));
  EXPECT_EQ(std::vector<uint8>(big.begin(), big.begin() + 512), std::vector<uint8>(ours[1]->begin() + 24, ours[1]->end()));
  // The key lies at offsets 8 to 23; the address before it and the type after it must survive.
  std::vector<uint8> zeroed = link_key;
  for (int i = 0; i < 16; i++) zeroed[8 + i] = 0;
  EXPECT_EQ(zeroed, std::vector<uint8>(ours[2]->begin() + 24, ours[2]->end()));
}

TEST_F(MulticastTest, WithoutTheKeyNothingIsSent) {
  SetUpWith(false);
  if (IsSkipped() || HasFatalFailure()) return;
  TimeStamp_t time;
  GetSystemTimeUs(&time);
  for (int i = 0; i < 5; i++) Log({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, 0x0002, time);
  // Absence cannot be waited for, so any datagram gets 300 ms to show up.
  usleep(300000);
  EXPECT_TRUE(Datagrams().empty());
}

TEST(MulticastSecrets, KeysOfPairingCommandsAreZeroedInTheDatagram) {
  struct Case {
    const char* what;
    uint16 context;
    std::vector<uint8> packet;
    // Offset of the 16 key bytes. The first case has an extra byte before its opcode, giving 1 + 3
    // + 6 = 10; the second has a PIN length byte after the address, giving 3 + 6 + 1 = 10; the
    // third has a two-byte handle, giving 3 + 2 = 5.
    size_t key_at;
  } cases[] = {
      {"Link_Key_Request_Reply", 0x3001, {0x01, 0x0B, 0x04, 22, 1, 2, 3, 4, 5, 6}, 10},
      {"PIN_Code_Request_Reply", 0x1001, {0x0D, 0x04, 23, 1, 2, 3, 4, 5, 6, 4}, 10},
      {"LE Long_Term_Key_Request_Reply", 0x1001, {0x1A, 0x20, 18, 0x40, 0x00}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8> packet = c.packet;
    for (int i = 0; i < 16; i++) packet.push_back(0xEE);
    std::vector<uint8> out(24 + 512);
    const int32 n = BTPacketBroadcaster_t::BuildDatagram(7, 0, 0, c.context, packet.data(), (int32)packet.size(), out.data());
    ASSERT_EQ(24 + (int32)packet.size(), n);
    std::vector<uint8> expected = packet;
    for (size_t i = c.key_at; i < c.key_at + 16; i++) expected[i] = 0;
    EXPECT_EQ(expected, std::vector<uint8>(out.begin() + 24, out.begin() + n));
    EXPECT_EQ(0xEE, packet[c.key_at]) << "the logged packet itself keeps the key";
  }
}

}  // namespace
