// Script clients and the parameter memory, against two emulated controllers
// on the server: one finds the other by inquiry and connects; the script's
// "Connection Complete" names the peer, its "acl" events carry no address,
// and L2CAP channel events name the peer only when the memory knows it.
#include <cstring>
#include <string>

#include "../server/servertestsupport.h"
#include "btvirt.h"
#include "prefs/parameterprefs.h"

using namespace servertest;

namespace {

const char* const cNear = "com7@115200";
const char* const cFar = "com8@115200";

std::string Str(const BTEventContainer_t& event, const char* name) {
  const char* text = event.FindStringParameterValue(name);
  return text ? text : "<none>";
}
uint32 Int(const BTEventContainer_t& event, const char* name) {
  uint32 value = 0xDEADBEEF;
  bool is_signed = false;
  event.FindIntParameterValue(name, value, is_signed);
  return value;
}

class ScriptEventsTest : public ServerFixture {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ASSERT_NE("", m_rig.BridgeToPty(7)) << m_rig.Log();
    ASSERT_NE("", m_rig.BridgeToPty(8)) << m_rig.Log();
    // The server's local client owns a memory, as in the program.
    InstallParameterPrefs();
    ServerFixture::SetUp();
    SetParameterMemoryFactory(nullptr);
  }

  BTEventContainer_t Command(ScriptClient& client, const char* transport, const char* opcode,
                             std::initializer_list<std::pair<const char*, uint32>> ints,
                             const char* bd_addr = nullptr) {
    BTCommandContainer_t request = Request('hcmd', 21);
    request.SetTransport(transport);
    request.AddStringParameter("opcode", opcode);
    if (bd_addr != nullptr) request.AddStringParameter("BD_ADDR", bd_addr);
    for (const auto& [name, value] : ints) request.AddIntParameter(name, value, false);
    return Call(client, request);
  }
  // The next event of the transport with that name (others are passed over).
  BTEventContainer_t WaitFor(ScriptClient& client, const char* transport, const char* name, int rounds = 40) {
    for (int i = 0; i < rounds; i++) {
      BTCommandContainer_t request = Request('wevt', 22);
      request.SetTransport(transport);
      request.SetTimeout(500);
      BTEventContainer_t event = Call(client, request);
      if (Str(event, "event") == name) return event;
    }
    return BTEventContainer_t();
  }
  // Sends a command and waits for its Command Complete or Command Status.
  bool Completes(ScriptClient& client, const char* transport, const char* opcode,
                 std::initializer_list<std::pair<const char*, uint32>> ints = {}, const char* bd_addr = nullptr) {
    if (Command(client, transport, opcode, ints, bd_addr).Status() != 0) return false;
    for (int i = 0; i < 40; i++) {
      BTCommandContainer_t request = Request('wevt', 22);
      request.SetTransport(transport);
      request.SetTimeout(500);
      BTEventContainer_t event = Call(client, request);
      const std::string name = Str(event, "event");
      if (name == "Command Complete" || name == "Command Status") return true;
    }
    return false;
  }
  bool Known(const char* address) {
    bool known = false;
    RunOnServer([&] {
      BTParameterMemorySlot_t* memory = m_server->LockParameterPrefs();
      known = memory != nullptr && memory->IsCollectedBDAddr(address);
      m_server->UnlockParameterPrefs();
    });
    return known;
  }

  testenv::BtVirt m_rig;
};

TEST_F(ScriptEventsTest, ConnectionCompleteNamesThePeerAclEventsCarryNoAddressL2CAPOnlyKnownOnes) {
  auto client = Connect();
  for (const char* transport : {cNear, cFar}) {
    ASSERT_EQ(0, Open(*client, transport).Status());
    BTCommandContainer_t protocol = Request('setP', 20);
    protocol.SetTransport(transport);
    protocol.SetProtocol("HCI");
    ASSERT_EQ(0, Call(*client, protocol).Status());
    ASSERT_TRUE(Completes(*client, transport, "Reset"));
  }
  // The far controller's address, and page and inquiry scan on (the
  // emulator's inquiry finds only such controllers).
  ASSERT_EQ(0, Command(*client, cFar, "Read_BD_ADDR", {}).Status());
  BTEventContainer_t read = WaitFor(*client, cFar, "Command Complete");
  const std::string far_address = Str(read, "BD_ADDR");
  ASSERT_EQ(far_address.size(), 12u) << far_address;
  ASSERT_TRUE(Completes(*client, cFar, "Write_Scan_Enable", {{"Scan_Enable", 3}}));

  // Inquiry on the near controller finds it.
  ASSERT_EQ(
      0, Command(*client, cNear, "Inquiry", {{"LAP", 0x9E8B33}, {"Inquiry_Length", 2}, {"Num_Responses", 0}}).Status());
  BTEventContainer_t found = WaitFor(*client, cNear, "Inquiry Result");
  EXPECT_EQ(Str(found, "BD_ADDR[0]"), far_address) << m_rig.Log();
  EXPECT_TRUE(Known(far_address.c_str())) << "the found device is known";

  // The near controller connects; the far side's script accepts.
  ASSERT_EQ(0, Command(*client, cNear, "Create_Connection",
                       {{"Packet_Type", 0xCC18},
                        {"Page_Scan_Repetition_Mode", 1},
                        {"Page_Scan_Mode", 0},
                        {"Clock_Offset_Valid", 0},
                        {"Clock_Offset", 0},
                        {"Allow_Role_Switch", 1}},
                       far_address.c_str())
                   .Status());
  BTEventContainer_t request = WaitFor(*client, cFar, "Connection Request");
  const std::string near_address = Str(request, "BD_ADDR");
  ASSERT_EQ(near_address.size(), 12u) << m_rig.Log();
  ASSERT_EQ(0, Command(*client, cFar, "Accept_Connection_Request", {{"Role", 1}}, near_address.c_str()).Status());
  BTEventContainer_t complete = WaitFor(*client, cNear, "Connection Complete");
  ASSERT_EQ(Int(complete, "Status"), 0u) << m_rig.Log();
  EXPECT_EQ(Str(complete, "BD_ADDR"), far_address);
  const uint32 handle = Int(complete, "Connection_Handle");
  BTEventContainer_t far_complete = WaitFor(*client, cFar, "Connection Complete");
  EXPECT_EQ(Str(far_complete, "BD_ADDR"), near_address);
  const uint32 far_handle = Int(far_complete, "Connection_Handle");

  // The memory of the near transport follows the connection.
  bool live = false;
  std::string peer;
  RunOnServer([&] {
    ParameterPrefs_t* memory = dynamic_cast<ParameterPrefs_t*>(m_server->LockParameterPrefs());
    if (memory != nullptr) {
      live = memory->IsConnectionHandleKnown(cNear, (uint16)handle, 1);
      const char* text = memory->GetConnectionStringParameter(cNear, (uint16)handle, "BD_ADDR");
      peer = text ? text : "";
    }
    m_server->UnlockParameterPrefs();
  });
  EXPECT_TRUE(live);
  EXPECT_EQ(peer, far_address);

  // ACL data from the near side reaches the far side's script as "acl",
  // without an address.
  BTCommandContainer_t on = Request('eacl', 30);
  on.SetTransport(cFar);
  on.SetEnableFlag(true);
  ASSERT_EQ(0, Call(*client, on).Status());
  BTCommandContainer_t data = Request('sacl', 31);
  data.SetTransport(cNear);
  data.SetConnectionHandle((uint16)handle);
  data.SetPacketBoundaryFlag(0x20);  // first packet, in its place in the header
  data.SetBroadcastFlag(0);
  const uint8 bytes[] = {0x01, 0x00, 0x40, 0x00, 0xAA};
  data.SetData(bytes, sizeof bytes);
  ASSERT_EQ(0, Call(*client, data).Status());
  BTEventContainer_t acl = WaitFor(*client, cFar, "acl");
  EXPECT_EQ(Int(acl, "Connection_Handle"), far_handle) << m_rig.Log();
  EXPECT_EQ(acl.FindParameterIndex("BD_ADDR"), -1);

  // L2CAP channel events name a peer the memory knows, and no other.
  RunOnServer([&] { m_server->EnableL2CAPDirect(cNear, m_server->ClientAt(0)->ClientID()); });
  uint8 far_bytes[6], stranger[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(BD_ADDRStringToBytes(far_address.c_str(), far_bytes));
  RunOnServer([&] {
    m_server->BroadcastL2CAPChannelState(cNear, (uint16)handle, far_bytes, "Test", 2);
    m_server->BroadcastL2CAPChannelState(cNear, (uint16)handle, stranger, "Test", 0);
  });
  BTEventContainer_t up = WaitFor(*client, cNear, "l2cap_channel_up");
  EXPECT_EQ(Str(up, "BD_ADDR"), far_address);
  BTEventContainer_t down = WaitFor(*client, cNear, "l2cap_channel_down");
  EXPECT_EQ(Int(down, "Connection_Handle"), handle);
  EXPECT_EQ(down.FindParameterIndex("BD_ADDR"), -1) << "an address the memory never saw is left out";

  // Switching the near transport to HCI from another protocol forgets its
  // connections; the devices stay known.
  for (const char* protocol : {"Idle", "HCI"}) {
    BTCommandContainer_t change = Request('setP', 40);
    change.SetTransport(cNear);
    change.SetProtocol(protocol);
    ASSERT_EQ(0, Call(*client, change).Status()) << protocol;
  }
  auto connections = [&] {
    uint16 count = 99;
    RunOnServer([&] {
      ParameterPrefs_t* memory = dynamic_cast<ParameterPrefs_t*>(m_server->LockParameterPrefs());
      if (memory != nullptr) delete[] memory->ListConnectionHandles(cNear, 0, count);
      m_server->UnlockParameterPrefs();
    });
    return count;
  };
  EXPECT_TRUE(testenv::WaitFor([&] { return connections() == 0; }, 5000));
  EXPECT_TRUE(Known(far_address.c_str()));
}

}  // namespace
