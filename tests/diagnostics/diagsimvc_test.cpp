// The diagnostics channel end to end: a script client of the server drives
// the simulated vendor controller on a com port with 'edev', 'sdpi' and
// 'dcmd', and receives "diag" and "diag_running_count" events with the named
// fields of DiagDef.txt; the packet log shows tunnelled HCI and LMP traffic
// with their directions and names.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../server/servertestsupport.h"
#include "btvirt.h"
#include "btclientserver/btdbfwpacketdecoder.h"
#include "diagtestsupport.h"
#include "simvc.h"

using namespace servertest;

namespace {

// The request helpers return the status of the server's reply alone; what the device does
// afterwards is seen in the simulator's journal and in the events that WaitForEvent fetches.
class DiagSimVC : public ServerFixture {
 protected:
  void SetUp() override {
    diagtest::LoadDatabases();
    // A failed ASSERT inside LoadDatabases returns from that function alone, so SetUp has to stop
    // here by itself.
    if (HasFatalFailure()) return;
    ServerFixture::SetUp();
    m_sim = std::make_unique<testenv::SimVC>(m_rig);
    std::string why;
    if (!m_sim->Start(8, &why)) GTEST_SKIP() << why;
    m_client = Connect();
    ASSERT_EQ(0, Open(*m_client, kTransport).Status());
    BTCommandContainer_t request = Request('setP', 2);
    request.SetTransport(kTransport);
    request.SetProtocol("HCI");
    ASSERT_EQ(0, Call(*m_client, request).Status());
  }
  void TearDown() override {
    // The client goes before the server it is connected to, and the simulator last, so that the
    // far end of the port still exists while the server shuts down.
    m_client.reset();
    ServerFixture::TearDown();
    m_sim.reset();
  }

  status_t EnableEvents(const char* command, bool on) {
    BTCommandContainer_t request = Request('edev', 3);
    request.SetTransport(kTransport);
    request.SetText(command);
    request.SetEnableFlag(on);
    return Call(*m_client, request).Status();
  }
  status_t PollInterval(int32 milliseconds) {
    BTCommandContainer_t request = Request('sdpi', 4);
    request.SetTransport(kTransport);
    request.SetTimeout(milliseconds);
    return Call(*m_client, request).Status();
  }
  status_t DiagCommand(const char* command, std::initializer_list<std::pair<const char*, uint32>> ints = {}) {
    BTCommandContainer_t request = Request('dcmd', 5);
    request.SetTransport(kTransport);
    request.AddStringParameter("diag_command", command);
    for (const auto& [name, value] : ints) request.AddIntParameter(name, value, false);
    return Call(*m_client, request).Status();
  }
  // The next event of that name (others passed over), waited for at most
  // 15 s; an empty event when none came.
  BTEventContainer_t WaitForEvent(const std::string& name, const char* field_text = nullptr,
                                  const char* field = "diag_event") {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < give_up) {
      BTCommandContainer_t request = Request('wevt', 6);
      request.SetTransport(kTransport);
      request.SetTimeout(500);
      BTEventContainer_t event = Call(*m_client, request);
      const char* text = event.FindStringParameterValue("event");
      // A reply without an event name and an event of another name both lead to a new request.
      // Events passed over are not kept, so a test has to wait for events in the order they
      // arrive.
      if (text == nullptr || name != text) continue;
      if (field_text != nullptr) {
        const char* value = event.FindStringParameterValue(field);
        if (value == nullptr || std::string(value) != field_text) continue;
      }
      return event;
    }
    BTEventContainer_t none;
    none.SetStatus(eSTAT_timeout_elapsed);
    return none;
  }
  static uint32 Int(const BTEventContainer_t& event, const char* name) {
    // The tests read this start value as a missing field, so a field that really holds 0xFFFFFFFF
    // looks missing too.
    uint32 value = 0xFFFFFFFF;
    bool is_signed = false;
    event.FindIntParameterValue(name, value, is_signed);
    return value;
  }
  static uint64 Count(const BTEventContainer_t& event, const std::string& name) {
    // The 64-bit total comes as two 32-bit fields: with _HIGH at 1 and the plain field at 0x10 the
    // result is 0x100000010. The cast stands before the shift because shifting a 32-bit value by
    // 32 is undefined.
    return ((uint64)Int(event, (name + "_HIGH").c_str()) << 32) | Int(event, name.c_str());
  }

  static constexpr const char* kTransport = "com8@115200";
  testenv::BtVirt m_rig;
  std::unique_ptr<testenv::SimVC> m_sim;
  std::unique_ptr<ScriptClient> m_client;
};

TEST_F(DiagSimVC, CounterReportsArriveWithTheirNamedFieldsWhileEnabled) {
  ASSERT_EQ(0, EnableEvents("Enable_Counter_Reports", true));
  EXPECT_TRUE(m_sim->WaitForJournal("diag-switch 0x13 on")) << m_sim->Journal();
  BTEventContainer_t first = WaitForEvent("diag", "Counter Report");
  ASSERT_EQ(0, first.Status()) << m_sim->Journal();
  EXPECT_EQ(9u, Int(first, "diag_event"));
  const uint32 slots = Int(first, "Slot_Counter");
  BTEventContainer_t second = WaitForEvent("diag", "Counter Report");
  ASSERT_EQ(0, second.Status());
  // The counter moves 37 per report: after 240 comes 277 & 0xFF = 21. This holds for two
  // consecutive reports, so no other wait may stand between these two.
  EXPECT_EQ((slots + 37) & 0xFF, Int(second, "Slot_Counter")) << "the 8-bit counter counts on and wraps";
  EXPECT_NE(0xFFFFFFFFu, Int(second, "Clock_Counter"));
  // A second enable of the same client changes nothing; the disable switches
  // the reports off.
  ASSERT_EQ(0, EnableEvents("Enable_Counter_Reports", true));
  ASSERT_EQ(0, EnableEvents("Enable_Counter_Reports", false));
  EXPECT_TRUE(m_sim->WaitForJournal("diag-switch 0x13 off")) << m_sim->Journal();
  // Counted after the "off" has arrived, so a second "on" caused by the repeated enable would
  // already stand in the journal. One disable is enough to undo both enables.
  EXPECT_EQ(1u, testenv::CountOf(m_sim->Journal(), "diag-switch 0x13 on"));
  EXPECT_EQ(eSTAT_invalid_command, EnableEvents("Write_Register", true)) << "registers no events";
}

TEST_F(DiagSimVC, RunningCountsArePolledAndKeepCountingPastTheirWrap) {
  EXPECT_EQ(eSTAT_value_out_of_bounds, PollInterval(19));
  ASSERT_EQ(0, PollInterval(20));
  ASSERT_EQ(0, PollInterval(50));
  ASSERT_EQ(0, EnableEvents("Read_Running_Counts", true));
  // The 16-bit ACL_Packets_Sent counter moves 9000 per poll and wraps at the
  // 8th; the totals go on as 64-bit values.
  uint64 last = 0;
  bool past_wrap = false;
  for (int report = 0; report < 12 && !past_wrap; report++) {
    BTEventContainer_t counts = WaitForEvent("diag_running_count");
    ASSERT_EQ(0, counts.Status()) << m_sim->Journal();
    ASSERT_STREQ("Read_Running_Counts", counts.FindStringParameterValue("diag_command"));
    const uint64 sent = Count(counts, "ACL_Packets_Sent");
    // A lost wrap shows here: at the 8th poll the 16-bit counter reads 72000 - 65536 = 6464, no
    // multiple of 9000, while the right total, 65536 + 6464 = 72000, is one.
    EXPECT_EQ(0u, sent % 9000) << sent;
    EXPECT_GT(sent, last);
    last = sent;
    past_wrap = sent > 0xFFFF;
  }
  EXPECT_TRUE(past_wrap) << "ACL_Packets_Sent stayed at " << last;

  // After the reset the totals start again from the first fresh answer.
  ASSERT_EQ(0, DiagCommand("Reset_Running_Counts"));
  EXPECT_TRUE(m_sim->WaitForJournal("diag-reset running counts")) << m_sim->Journal();
  bool restarted = false;
  // Reports from before the reset may still be waiting to be fetched, so a few may pass until a
  // total falls below the last one seen.
  for (int report = 0; report < 5 && !restarted; report++) {
    BTEventContainer_t counts = WaitForEvent("diag_running_count");
    ASSERT_EQ(0, counts.Status());
    restarted = Count(counts, "ACL_Packets_Sent") < last;
  }
  EXPECT_TRUE(restarted);
  ASSERT_EQ(0, EnableEvents("Read_Running_Counts", false));
}

TEST_F(DiagSimVC, CommandsAreEncodedFromTheirNamedParameters) {
  ASSERT_EQ(0, DiagCommand("Read_Register", {{"Address", 0x00201000}}));
  BTEventContainer_t value = WaitForEvent("diag", "Register Value");
  ASSERT_EQ(0, value.Status()) << m_sim->Journal();
  EXPECT_EQ(0x00201000u, Int(value, "Address"));
  ASSERT_EQ(0, DiagCommand("Write_Register", {{"Address", 0x10}, {"Value", 0xCAFE}}));
  ASSERT_EQ(0, DiagCommand("Read_Register", {{"Address", 0x10}}));
  EXPECT_EQ(0xCAFEu, Int(WaitForEvent("diag", "Register Value"), "Value"));
  // Address goes out as four bytes and Value behind it, both least significant byte first: 0x10
  // becomes 10 00 00 00 and 0xCAFE becomes fe ca.
  EXPECT_TRUE(m_sim->WaitForJournal("diag-command h4 04 10 00 00 00 fe ca")) << m_sim->Journal();
  EXPECT_EQ(eSTAT_invalid_opcode, DiagCommand("Self_Destruct"));
  EXPECT_EQ(eSTAT_extra_parameter, DiagCommand("Reset_Running_Counts", {{"Now", 1}}));
}

TEST_F(DiagSimVC, TunnelledLMPAndHCIDecodeWithDirectionAndNames) {
  ASSERT_EQ(0, EnableEvents("Enable_LMP_Trace", true));
  BTEventContainer_t sent = WaitForEvent("diag", "LMP Sent");
  ASSERT_EQ(0, sent.Status()) << m_sim->Journal();
  EXPECT_STREQ("LMP_features_req_ext", sent.FindStringParameterValue("Opcode"));
  BTEventContainer_t received = WaitForEvent("diag", "LMP Received");
  EXPECT_STREQ("LMP_accepted", received.FindStringParameterValue("Opcode"));
  EXPECT_STREQ("LMP_au_rand", received.FindStringParameterValue("Opcode_Accepted"));
  ASSERT_EQ(0, EnableEvents("Enable_LMP_Trace", false));

  ASSERT_EQ(0, EnableEvents("Enable_HCI_Trace", true));
  BTCommandContainer_t reset = Request('hcmd', 7);
  reset.SetTransport(kTransport);
  reset.AddStringParameter("opcode", "Reset");
  ASSERT_EQ(0, Call(*m_client, reset).Status());
  // Both directions arrive as the same kind of diag event, so the wait compares Direction instead
  // of diag_event. The command is awaited first because its Command Complete follows it, and a
  // wait drops what it passes over.
  BTEventContainer_t command = WaitForEvent("diag", "HCI command", "Direction");
  ASSERT_EQ(0, command.Status()) << m_sim->Journal();
  EXPECT_STREQ("Reset", command.FindStringParameterValue("diag_hci_command"));
  BTEventContainer_t event = WaitForEvent("diag", "HCI event", "Direction");
  ASSERT_EQ(0, event.Status()) << m_sim->Journal();
  EXPECT_STREQ("Command Complete", event.FindStringParameterValue("diag_hci_event"));
  ASSERT_EQ(0, EnableEvents("Enable_HCI_Trace", false));
}

TEST_F(DiagSimVC, TracePointsOfDebugFirmwareBecomeNotesInTheLog) {
  const std::string database = testenv::Dir() + "/tracedb.txt";
  // The enum numbers the source files, FID_MAIN 1 and FID_LINK 2, with their paths in the
  // comments; the lines below it give the file, line number and format string of two trace points.
  testenv::WriteFile(database,
                     "enum {\n  FID_START = 0,\n  FID_MAIN, // src/main.c\n"
                     "  FID_LINK, // src/bt/very_long_directory_name/link_manager.c\n};\n"
                     "./src/main.c:3: TRACE_INFO(TVF_D, \"boot value %d\")\n"
                     "./src/bt/very_long_directory_name/link_manager.c:120: TRACE_DEBUG(TVF_WW, \"%s state %u/%u\")\n");
  auto* decoder = dynamic_cast<BTDBFWPacketDecoder_t*>(m_server->FindExtraDecoder("dbfw"));
  ASSERT_NE(decoder, nullptr);
  ASSERT_TRUE(decoder->LoadTraceDatabase(database.c_str()));
  const std::string log = testenv::Dir() + "/packets.txt";
  status_t opened = -1;
  RunOnServer([&] { opened = m_server->OpenLogFileInServerThread(log.c_str()); });
  ASSERT_EQ(0, opened);
  // Each trace point is a file id, a line and an argument. 0x00070009 carries two 16-bit values,
  // shown as 7/9; file id 5 is not in the enum and has to give the error line.
  EXPECT_EQ("ok", m_sim->Control("event trace_points 1:3:42 2:120:0x00070009 5:1:1"));
  // The script hears of the event on the same pass of the server's thread
  // that logs it; a job run there afterwards finds it logged.
  BTCommandContainer_t wait = Request('wevt', 8);
  wait.SetTransport(kTransport);
  wait.SetTimeout(5000);
  EXPECT_NE(nullptr, Call(*m_client, wait).FindStringParameterValue("transport")) << m_sim->Journal();
  // Closed before the file is read, so that the text is complete, and on the server's thread,
  // behind the pass that logged the event.
  RunOnServer([&] { m_server->CloseLogFile(); });
  const std::string text = testenv::ReadFile(log);
  // The leading ./ is dropped, slashes become backslashes and a short location is padded to 30
  // characters.
  EXPECT_NE(text.find("       DBFW: src\\main.c:3                   boot value 42\r\n"), std::string::npos) << text;
  const std::string label = "src\\bt\\very_long_directory_name\\link_manager.c:120";
  // This location has 50 characters, so its last 30 are shown: ectory_name\link_manager.c:120. The
  // %s is printed as it stands.
  EXPECT_NE(text.find("       DBFW: " + label.substr(label.size() - 30) + " %s state 7/9\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("       DBFW ERROR: Invalid file id (4-byte location 00040280 --> fileid=5 line#=1)  Wrong trace DB?"),
            std::string::npos)
      << text;
}

}  // namespace
