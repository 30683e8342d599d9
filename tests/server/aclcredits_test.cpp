// ACL data through write credits between two controllers of the emulator,
// each behind a pseudo-terminal bridge on a com transport: the emulator's
// 192-byte buffers and single credit cut and pace what a script sends, the
// other script receives the fragments, and a link that goes away fails what
// is still queued. The emulator's quirks are in btvirt.h.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "btclientserver/bttransport.h"
#include "btvirt.h"
#include "servertestsupport.h"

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
  void PacketReceived(uint32, uint32, const char* transport_name, uint16 data_context, const uint8* bytes,
                      int32 count, std::string&) override {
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

constexpr const char* cA = "com8@115200";
constexpr const char* cB = "com9@115200";

class ACLCreditsTest : public ServerFixture {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ASSERT_NE("", m_rig.BridgeToPty(8)) << m_rig.Log();
    ASSERT_NE("", m_rig.BridgeToPty(9)) << m_rig.Log();
    ServerFixture::SetUp();
    m_recorder = new TrafficRecorder;
    m_server->AddPacketSubscriber(m_recorder);
  }
  void OpenHCI(ScriptClient& client, const char* transport) {
    ASSERT_EQ(0, Open(client, transport).Status());
    BTCommandContainer_t request = Request('setP', 20);
    request.SetTransport(transport);
    request.SetProtocol("HCI");
    ASSERT_EQ(0, Call(client, request).Status());
  }
  BTEventContainer_t Command(ScriptClient& client, const char* transport, const char* opcode,
                             std::initializer_list<std::pair<const char*, uint32>> ints = {},
                             std::initializer_list<std::pair<const char*, std::string>> texts = {}) {
    BTCommandContainer_t request = Request('hcmd', 21);
    request.SetTransport(transport);
    request.AddStringParameter("opcode", opcode);
    for (const auto& [name, value] : ints) request.AddIntParameter(name, value, false);
    for (const auto& [name, value] : texts) request.AddStringParameter(name, value.c_str());
    return Call(client, request);
  }
  BTEventContainer_t WaitForEvent(ScriptClient& client, const char* transport, const std::string& name) {
    for (int i = 0; i < 60; ++i) {
      BTCommandContainer_t request = Request('wevt', 22);
      request.SetTransport(transport);
      request.SetTimeout(5000);
      BTEventContainer_t event = Call(client, request);
      if (event.Status() != 0 && name != "acl" && name != "send_acl_complete") return event;
      const char* text = event.FindStringParameterValue("event");
      if (text != nullptr && name == text) return event;
      if (text == nullptr && event.Status() != 0) return event;
    }
    return BTEventContainer_t();
  }
  static uint32 Int(const BTEventContainer_t& event, const char* name) {
    uint32 value = 0xFFFFFFFF;
    bool is_signed = false;
    event.FindIntParameterValue(name, value, is_signed);
    return value;
  }
  static std::string Str(const BTEventContainer_t& event, const char* name) {
    const char* text = event.FindStringParameterValue(name);
    return text ? text : "<none>";
  }
  BTEventContainer_t Complete(ScriptClient& client, const char* transport, const char* opcode,
                              std::initializer_list<std::pair<const char*, uint32>> ints = {},
                              std::initializer_list<std::pair<const char*, std::string>> texts = {}) {
    EXPECT_EQ(0, Command(client, transport, opcode, ints, texts).Status()) << opcode;
    return WaitForEvent(client, transport, "Command Complete");
  }
  // Both controllers reset, their addresses read, A pages B and B accepts.
  // The two handles.
  void Link(ScriptClient& a, ScriptClient& b, uint32& handle_a, uint32& handle_b) {
    OpenHCI(a, cA);
    OpenHCI(b, cB);
    ASSERT_EQ(0u, Int(Complete(b, cB, "Write_Scan_Enable", {{"Scan_Enable", 3}}), "Status"));
    ASSERT_NE("<none>", Str(Complete(a, cA, "Read_BD_ADDR"), "BD_ADDR"));
    const std::string address_b = Str(Complete(b, cB, "Read_BD_ADDR"), "BD_ADDR");
    ASSERT_NE("<none>", address_b);
    ASSERT_EQ(0, Command(a, cA, "Create_Connection",
                         {{"Packet_Type", 0xCC18}, {"Page_Scan_Repetition_Mode", 1}, {"Page_Scan_Mode", 0},
                          {"Clock_Offset_Valid", 0}, {"Clock_Offset", 0}, {"Allow_Role_Switch", 0}},
                         {{"BD_ADDR", address_b}})
                     .Status());
    BTEventContainer_t request = WaitForEvent(b, cB, "Connection Request");
    ASSERT_EQ(0, request.Status()) << m_rig.Log();
    ASSERT_EQ(0, Command(b, cB, "Accept_Connection_Request", {{"Role", 1}}, {{"BD_ADDR", Str(request, "BD_ADDR")}})
                     .Status());
    BTEventContainer_t complete_a = WaitForEvent(a, cA, "Connection Complete");
    BTEventContainer_t complete_b = WaitForEvent(b, cB, "Connection Complete");
    ASSERT_EQ(0u, Int(complete_a, "Status"));
    ASSERT_EQ(0u, Int(complete_b, "Status"));
    handle_a = Int(complete_a, "Connection_Handle");
    handle_b = Int(complete_b, "Connection_Handle");
    ASSERT_LT(handle_a, 0x1000u);
    ASSERT_LT(handle_b, 0x1000u);
  }
  BTEventContainer_t SendACL(ScriptClient& client, const char* transport, uint32 handle,
                             const std::vector<uint8>& data, uint8 boundary = 0x20) {
    BTCommandContainer_t acl = Request('sacl', 30);
    acl.SetTransport(transport);
    acl.SetConnectionHandle((uint16)handle);
    acl.SetData(data.data(), (int32)data.size());
    acl.SetPacketBoundaryFlag(boundary);
    acl.SetBroadcastFlag(0);
    return Call(client, acl);
  }
  BTTransport_t* Find(const char* identifier) {
    BTTransport_t* found = nullptr;
    RunOnServer([&] { found = m_server->FindTransport(identifier); });
    return found;
  }

  testenv::BtVirt m_rig;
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
