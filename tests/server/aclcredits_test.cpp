// ACL data through write credits between two controllers of the emulator,
// each behind a pseudo-terminal bridge on a com transport: the emulator's
// 192-byte buffers and single credit cut and pace what a script sends, the
// other script receives the fragments, and a link that goes away fails what
// is still queued. The emulator's quirks are in btvirt.h.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aclpairrig.h"

using namespace servertest;

namespace {

// Every ACL packet written and every Number Of Completed Packets event, in
// the order the pipeline stored them.
class TrafficRecorder : public BTPacketSubscriber_t {
 public:
  struct Packet {
    std::string transport;
    uint16 context;
    std::vector<uint8> bytes;
  };
  void PacketReceived(uint32, uint32, const char* transport_name, uint16 data_context, const uint8* bytes, int32 count,
                      std::string&) override {
    const uint16 kind = data_context & 0x0FFF;
    const bool acl = kind == 0x003;
    const bool nocp = kind == 0x002 && count >= 1 && bytes[0] == 0x13;
    if (!acl && !nocp) return;
    std::lock_guard<std::mutex> hold(m_lock);
    m_packets.push_back({transport_name, data_context, std::vector<uint8>(bytes, bytes + count)});
  }
  std::vector<Packet> Packets() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_packets;
  }

 private:
  std::mutex m_lock;
  std::vector<Packet> m_packets;
};

class ACLCreditsTest : public ACLPairFixture {
 protected:
  void SetUp() override {
    ACLPairFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_recorder = new TrafficRecorder;
    m_server->AddPacketSubscriber(m_recorder);
  }

  TrafficRecorder* m_recorder = nullptr;
};

std::vector<uint8> Pattern(size_t count) {
  std::vector<uint8> data(count);
  for (size_t i = 0; i < count; i++) data[i] = (uint8)(i * 7 + 3);
  return data;
}

TEST_F(ACLCreditsTest, FiveHundredBytesGoOutAs192_192_116PacedByTheSingleCredit) {
  auto a = ServerFixture::Connect();
  auto b = ServerFixture::Connect();
  uint32 handle_a = 0, handle_b = 0;
  Link(*a, *b, handle_a, handle_b);
  if (HasFatalFailure()) return;

  const std::vector<uint8> data = Pattern(500);
  ASSERT_EQ(0, SendACL(*a, cA, handle_a, data).Status());

  // The peer's script gets three fragments that join back to the data.
  std::vector<uint8> joined;
  std::vector<uint32> boundaries;
  for (int i = 0; i < 3; i++) {
    BTEventContainer_t event = WaitForEvent(*b, cB, "acl");
    ASSERT_EQ(0, event.Status()) << "fragment " << i;
    EXPECT_EQ(handle_b, Int(event, "Connection_Handle"));
    boundaries.push_back(Int(event, "Packet_Boundary_Flag"));
    int32 size = 0;
    const uint8* bytes = event.GetBYTEARRAY(BTProtocolContainer_t::cItem_data, size, 0);
    ASSERT_NE(nullptr, bytes);
    joined.insert(joined.end(), bytes, bytes + size);
  }
  EXPECT_EQ(data, joined);
  EXPECT_EQ((std::vector<uint32>{2, 1, 1}), boundaries);

  // One completion for the sender, with status 0.
  BTEventContainer_t done = WaitForEvent(*a, cA, "send_acl_complete");
  EXPECT_EQ(0, done.Status());
  EXPECT_EQ("send_acl_complete", Str(done, "event"));
  EXPECT_EQ(handle_a, Int(done, "Connection_Handle"));
  BTCommandContainer_t more = Request('wevt', 23);
  more.SetTransport(cA);
  more.SetTimeout(300);
  for (int i = 0; i < 10; i++) {
    BTEventContainer_t event = Call(*a, more);
    if (event.Status() != 0) break;
    EXPECT_NE("send_acl_complete", Str(event, "event")) << "a second completion";
  }

  // On A's wire: the Read_Buffer_Size answer gave one credit, so every
  // fragment waits for the Number Of Completed Packets of the one before.
  ASSERT_TRUE(testenv::WaitFor([&] {
    int nocp = 0;
    for (const auto& p : m_recorder->Packets())
      if (p.transport == cA && p.bytes[0] == 0x13) nocp++;
    return nocp >= 3;
  }));
  std::vector<std::string> order;
  std::vector<std::pair<uint8, int32>> fragments;
  for (const auto& p : m_recorder->Packets()) {
    if (p.transport != cA) continue;
    if ((p.context & 0x1000) != 0) {
      const int32 offset = (p.context & 0x2000) ? 1 : 0;
      ASSERT_GE((int32)p.bytes.size(), offset + 4);
      const int32 length = p.bytes[offset + 2] | (p.bytes[offset + 3] << 8);
      EXPECT_EQ(length + offset + 4, (int32)p.bytes.size());
      EXPECT_EQ(handle_a, (uint32)((p.bytes[offset] | (p.bytes[offset + 1] << 8)) & 0x0FFF));
      fragments.push_back({(uint8)(p.bytes[offset + 1] & 0xF0), length});
      order.push_back("acl");
    } else if (p.bytes[0] == 0x13) {
      order.push_back("nocp");
    }
  }
  EXPECT_EQ((std::vector<std::pair<uint8, int32>>{{0x20, 192}, {0x10, 192}, {0x10, 116}}), fragments);
  EXPECT_EQ((std::vector<std::string>{"acl", "nocp", "acl", "nocp", "acl", "nocp"}), order);
}

}  // namespace
