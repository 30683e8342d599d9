#pragma once
// Two controllers of the emulator, each behind a pseudo-terminal bridge on a
// com transport ("com8@115200" and "com9@115200"), served by a server of the
// test process: script clients open both in HCI, and Link() connects A to B
// over ACL. The emulator's quirks are in btvirt.h; a test skips when the
// emulator cannot run here.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "../server/servertestsupport.h"
#include "btclientserver/bttransport.h"
#include "btvirt.h"

namespace servertest {

class ACLPairFixture : public ServerFixture {
 protected:
  static constexpr const char* cA = "com8@115200";
  static constexpr const char* cB = "com9@115200";

  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ASSERT_NE("", m_rig.BridgeToPty(8)) << m_rig.Log();
    ASSERT_NE("", m_rig.BridgeToPty(9)) << m_rig.Log();
    ServerFixture::SetUp();
  }
  // The next event of that name on the transport (others are passed over);
  // a failed wait or event ends the wait early (except for "acl" and
  // "send_acl_complete"); an empty event when none came.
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
  // Both controllers in HCI, their addresses read, A pages B and B accepts.
  // The two handles.
  void Link(ScriptClient& a, ScriptClient& b, uint32& handle_a, uint32& handle_b) {
    OpenHCI(a, cA);
    OpenHCI(b, cB);
    ASSERT_EQ(0u, Int(Complete(b, cB, "Write_Scan_Enable", {{"Scan_Enable", 3}}), "Status"));
    ASSERT_NE("<none>", Str(Complete(a, cA, "Read_BD_ADDR"), "BD_ADDR"));
    const std::string address_b = Str(Complete(b, cB, "Read_BD_ADDR"), "BD_ADDR");
    ASSERT_NE("<none>", address_b);
    ASSERT_EQ(0, Command(a, cA, "Create_Connection",
                         {{"Packet_Type", 0xCC18},
                          {"Page_Scan_Repetition_Mode", 1},
                          {"Page_Scan_Mode", 0},
                          {"Clock_Offset_Valid", 0},
                          {"Clock_Offset", 0},
                          {"Allow_Role_Switch", 0}},
                         {{"BD_ADDR", address_b}})
                     .Status());
    BTEventContainer_t request = WaitForEvent(b, cB, "Connection Request");
    ASSERT_EQ(0, request.Status()) << m_rig.Log();
    ASSERT_EQ(
        0, Command(b, cB, "Accept_Connection_Request", {{"Role", 1}}, {{"BD_ADDR", Str(request, "BD_ADDR")}}).Status());
    BTEventContainer_t complete_a = WaitForEvent(a, cA, "Connection Complete");
    BTEventContainer_t complete_b = WaitForEvent(b, cB, "Connection Complete");
    ASSERT_EQ(0u, Int(complete_a, "Status"));
    ASSERT_EQ(0u, Int(complete_b, "Status"));
    handle_a = Int(complete_a, "Connection_Handle");
    handle_b = Int(complete_b, "Connection_Handle");
    ASSERT_LT(handle_a, 0x1000u);
    ASSERT_LT(handle_b, 0x1000u);
  }
  BTEventContainer_t SendACL(ScriptClient& client, const char* transport, uint32 handle, const std::vector<uint8>& data,
                             uint8 boundary = 0x20) {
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
};

}  // namespace servertest
