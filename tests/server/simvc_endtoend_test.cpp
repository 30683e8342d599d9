// The server against the simulated vendor controller on a com port, with the
// emulator behind it: standard HCI answers through both, two simulated
// controllers connect and carry ACL, the baud-rate command moves both ends
// of the line, and an inquiry brings the results the emulator alone lacks.
// Each test has its own emulator and simulators.
#include <memory>
#include <string>
#include <vector>

#include "btvirt.h"
#include "servertestsupport.h"
#include "simvc.h"

using namespace servertest;

namespace {

class SimVCEndToEnd : public ServerFixture {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ServerFixture::SetUp();
  }
  // The simulators outlive the server, so that no open port loses its line
  // while the server still reads it.
  void TearDown() override {
    ServerFixture::TearDown();
    m_sims.clear();
  }
  // A simulator on COM<n> in front of a new emulator controller.
  testenv::SimVC& StartSim(uint32 com_number) {
    m_sims.push_back(std::make_unique<testenv::SimVC>(m_rig));
    std::string why;
    EXPECT_TRUE(m_sims.back()->Start(com_number, &why)) << why;
    return *m_sims.back();
  }
  // The next event of that name on the transport (others before it are
  // passed over), or an event whose status tells the wait's failure.
  BTEventContainer_t WaitForEvent(ScriptClient& client, const char* transport, const std::string& name) {
    for (int i = 0; i < 50; ++i) {
      BTCommandContainer_t request = Request('wevt', 22);
      request.SetTransport(transport);
      request.SetTimeout(5000);
      BTEventContainer_t event = Call(client, request);
      if (event.Status() != 0) return event;
      const char* text = event.FindStringParameterValue("event");
      if (text != nullptr && name == text) return event;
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
  // The Command Complete of a command, sent by name.
  BTEventContainer_t Complete(ScriptClient& client, const char* transport, const char* opcode,
                              std::initializer_list<std::pair<const char*, uint32>> ints = {},
                              std::initializer_list<std::pair<const char*, std::string>> texts = {}) {
    EXPECT_EQ(0, Command(client, transport, opcode, ints, texts).Status()) << opcode;
    return WaitForEvent(client, transport, "Command Complete");
  }

  testenv::BtVirt m_rig;
  std::vector<std::unique_ptr<testenv::SimVC>> m_sims;
};

TEST_F(SimVCEndToEnd, ResetAndAddressAnswerThroughSimulatorAndEmulator) {
  testenv::SimVC& sim = StartSim(8);
  ASSERT_TRUE(sim.Running());
  const char* cTransport = "com8@115200";
  auto client = Connect();
  OpenHCI(*client, cTransport);
  BTEventContainer_t reset = Complete(*client, cTransport, "Reset");
  EXPECT_EQ(0x0C03u, Int(reset, "Command_Opcode"));
  EXPECT_EQ(0u, Int(reset, "Status"));
  BTEventContainer_t address = Complete(*client, cTransport, "Read_BD_ADDR");
  EXPECT_EQ(0x1009u, Int(address, "Command_Opcode"));
  EXPECT_NE("<none>", Str(address, "BD_ADDR"));
  // Both went through the simulator to the emulator and back.
  EXPECT_TRUE(sim.WaitForJournal("rx 115200 cmd 01 03 0c 00")) << sim.Journal();
  EXPECT_TRUE(sim.WaitForJournal("up 115200 cmd 01 03 0c 00")) << sim.Journal();
  EXPECT_TRUE(sim.WaitForJournal("down 115200 event 04 0e 04 01 03 0c 00")) << sim.Journal();
  EXPECT_TRUE(sim.WaitForJournal("up 115200 cmd 01 09 10 00")) << sim.Journal();
  EXPECT_TRUE(sim.WaitForJournal("tx 115200 event 04 0e 0a 01 09 10 00")) << sim.Journal();
}

TEST_F(SimVCEndToEnd, TwoSimulatedControllersConnectAndCarryACL) {
  testenv::SimVC& sim_a = StartSim(8);
  testenv::SimVC& sim_b = StartSim(9);
  ASSERT_TRUE(sim_a.Running() && sim_b.Running());
  const char* cA = "com8@115200";
  const char* cB = "com9@115200";
  auto client = Connect();
  OpenHCI(*client, cA);
  OpenHCI(*client, cB);
  ASSERT_EQ(0u, Int(Complete(*client, cB, "Write_Scan_Enable", {{"Scan_Enable", 3}}), "Status"));
  const std::string address_b = Str(Complete(*client, cB, "Read_BD_ADDR"), "BD_ADDR");
  ASSERT_NE("<none>", address_b);
  ASSERT_EQ(0, Command(*client, cA, "Create_Connection",
                       {{"Packet_Type", 0xCC18}, {"Page_Scan_Repetition_Mode", 1}, {"Page_Scan_Mode", 0},
                        {"Clock_Offset_Valid", 0}, {"Clock_Offset", 0}, {"Allow_Role_Switch", 0}},
                       {{"BD_ADDR", address_b}})
                   .Status());
  BTEventContainer_t request = WaitForEvent(*client, cB, "Connection Request");
  ASSERT_EQ(0, request.Status()) << sim_b.Journal();
  ASSERT_EQ(0, Command(*client, cB, "Accept_Connection_Request", {{"Role", 1}},
                       {{"BD_ADDR", Str(request, "BD_ADDR")}})
                   .Status());
  BTEventContainer_t complete_a = WaitForEvent(*client, cA, "Connection Complete");
  BTEventContainer_t complete_b = WaitForEvent(*client, cB, "Connection Complete");
  ASSERT_EQ(0u, Int(complete_a, "Status")) << sim_a.Journal();
  ASSERT_EQ(0u, Int(complete_b, "Status")) << sim_b.Journal();
  const uint32 handle_a = Int(complete_a, "Connection_Handle");
  ASSERT_LT(handle_a, 0x1000u);

  BTCommandContainer_t acl = Request('sacl', 30);
  acl.SetTransport(cA);
  acl.SetConnectionHandle((uint16)handle_a);
  const uint8 data[] = {0x04, 0x00, 0x41, 0x00, 0xC1, 0xA5, 0x5A, 0x3C};
  acl.SetData(data, sizeof data);
  acl.SetPacketBoundaryFlag(0x20);
  acl.SetBroadcastFlag(0);
  ASSERT_EQ(0, Call(*client, acl).Status());
  // Written on one, it came out of the emulator into the other simulator
  // and went on to its host.
  EXPECT_TRUE(sim_a.WaitForJournal("up 115200 acl")) << sim_a.Journal();
  EXPECT_TRUE(sim_b.WaitForJournal("tx 115200 acl")) << sim_b.Journal();
  const std::string journal_b = sim_b.Journal();
  EXPECT_NE(std::string::npos, journal_b.find("08 00 04 00 41 00 c1 a5 5a 3c")) << journal_b;
}

TEST_F(SimVCEndToEnd, BaudRateCommandMovesBothEndsOfTheLine) {
  testenv::SimVC& sim = StartSim(8);
  ASSERT_TRUE(sim.Running());
  const char* cTransport = "com8@115200";
  auto client = Connect();
  OpenHCI(*client, cTransport);
  BTEventContainer_t shift = Complete(*client, cTransport, "Update_UART_Baud_Rate", {{"Baud_Rate", 921600}, {"Use_Encoded_Form", 1}});
  EXPECT_EQ(0xFC18u, Int(shift, "Command_Opcode"));
  EXPECT_EQ(0u, Int(shift, "Status"));
  // Answered at the old rate; then the program's port follows.
  EXPECT_TRUE(sim.WaitForJournal("rx 115200 cmd 01 18 fc 02 55 ff")) << sim.Journal();
  EXPECT_TRUE(sim.WaitForJournal("tx 115200 event 04 0e 04 01 18 fc 00")) << sim.Journal();
  ASSERT_TRUE(sim.WaitForJournal("note 921600 host-rate 921600")) << sim.Journal();
  BTEventContainer_t reset = Complete(*client, cTransport, "Reset");
  EXPECT_EQ(0x0C03u, Int(reset, "Command_Opcode"));
  EXPECT_TRUE(sim.WaitForJournal("rx 921600 cmd 01 03 0c 00")) << sim.Journal();
  EXPECT_TRUE(sim.WaitForJournal("tx 921600 event 04 0e 04 01 03 0c 00")) << sim.Journal();
  EXPECT_EQ(std::string::npos, sim.Journal().find("garbled")) << sim.Journal();
}

TEST_F(SimVCEndToEnd, InquiryBringsExtendedAndMultipleResults) {
  testenv::SimVC& sim = StartSim(8);
  ASSERT_TRUE(sim.Running());
  const char* cTransport = "com8@115200";
  auto client = Connect();
  OpenHCI(*client, cTransport);
  ASSERT_EQ(0, Command(*client, cTransport, "Inquiry",
                       {{"LAP", 0x9E8B33}, {"Inquiry_Length", 2}, {"Num_Responses", 0}})
                   .Status());
  BTEventContainer_t extended = WaitForEvent(*client, cTransport, "Extended Inquiry Result");
  ASSERT_EQ(0, extended.Status()) << sim.Journal();
  EXPECT_EQ("005A11000010", Str(extended, "BD_ADDR")) << sim.Journal();
  BTEventContainer_t results = WaitForEvent(*client, cTransport, "Inquiry Result");
  ASSERT_EQ(0, results.Status()) << sim.Journal();
  EXPECT_EQ(3u, Int(results, "Num_Responses"));
  EXPECT_EQ(0, WaitForEvent(*client, cTransport, "Inquiry Complete").Status()) << sim.Journal();
}

TEST_F(SimVCEndToEnd, PairingRequestEventsReachTheScript) {
  testenv::SimVC& sim = StartSim(8);
  ASSERT_TRUE(sim.Running());
  const char* cTransport = "com8@115200";
  auto client = Connect();
  OpenHCI(*client, cTransport);
  ASSERT_EQ("ok", sim.Control("event io_capability_request 00:11:22:33:44:55"));
  BTEventContainer_t event = WaitForEvent(*client, cTransport, "IO Capability Request");
  ASSERT_EQ(0, event.Status()) << sim.Journal();
  EXPECT_EQ("001122334455", Str(event, "BD_ADDR"));
}

}  // namespace
