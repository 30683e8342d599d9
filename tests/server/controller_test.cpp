// The server driving an emulated controller over a serial line: a script
// opens it, sets HCI, sends commands by name and collects decoded events;
// serial identifiers that name an open port with other settings are refused.
// The independent script clients (Python and Perl) run the same way.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "btvirt.h"
#include "servertestsupport.h"

using namespace servertest;

namespace {


// Each test bridges a port number to an emulated controller first, then drives it through script
// clients. The request helpers use fixed tokens, since Call returns the reply before the next
// request goes out.
class ControllerTest : public ServerFixture {
 protected:
  // The rig comes first: without it the skip returns before the server fixture is set up.
  // googletest still calls TearDown after a skipped SetUp, so the inherited one has to cope with
  // that.
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    ServerFixture::SetUp();
  }
  // A port bridged to a new emulated controller.
  void Bridge(uint32 com_number) { ASSERT_NE("", m_rig.BridgeToPty(com_number)) << m_rig.Log(); }
  BTEventContainer_t SetProtocol(ScriptClient& client, const char* transport, const char* protocol) {
    BTCommandContainer_t request = Request('setP', 20);
    request.SetTransport(transport);
    request.SetProtocol(protocol);
    return Call(client, request);
  }
  // The reply to 'hcmd' only tells how the writing went. What the controller answers is queued as
  // an event and has to be collected with Wait.
  BTEventContainer_t Command(ScriptClient& client, const char* transport, const char* opcode) {
    BTCommandContainer_t request = Request('hcmd', 21);
    request.SetTransport(transport);
    request.AddStringParameter("opcode", opcode);
    return Call(client, request);
  }
  BTEventContainer_t Wait(ScriptClient& client, const char* transport, int32 timeout_ms) {
    BTCommandContainer_t request = Request('wevt', 22);
    request.SetTransport(transport);
    request.SetTimeout(timeout_ms);
    return Call(client, request);
  }
  BTEventContainer_t Close(ScriptClient& client, const char* transport) {
    BTCommandContainer_t request = Request('clos', 23);
    request.SetTransport(transport);
    return Call(client, request);
  }
  // Gives 0 when no such transport is open; -1 can only mean that the lambda did not run.
  int32 Registrations(const char* transport) {
    int32 count = -1;
    RunOnServer([&] {
      BTTransport_t* open = m_server->FindTransport(transport);
      count = open ? open->CountRegisteredClients() : 0;
    });
    return count;
  }
  // Runs a script client against the server; its output on failure.
  void RunScript(const std::string& interpreter, const std::string& script, const char* transport) {
    // The skip, like the ASSERT below, returns from this helper and not from the test, so a test
    // calls RunScript as its last step.
    if (std::system(("command -v " + interpreter + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << interpreter << " is not installed";
    const std::string folder = std::string(HARPWISE_SOURCE_DIR) + "/tests/server";
    // popen reads standard output alone, so 2>&1 is needed to get the interpreter's error messages
    // into the failure text.
    const std::string command = interpreter + " " + folder + "/" + script + " " +
                                std::to_string(m_port) + " " + transport + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // The output is read to its end before pclose waits for the script; the other way round, a
    // script with much to print could block on a full pipe.
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << output;
    EXPECT_EQ(std::string::npos, output.find("FAIL")) << output;
  }

  // Destroyed after TearDown has run, so the emulated controllers are still there while the server
  // fixture shuts down.
  testenv::BtVirt m_rig;
};

std::string Str(const BTEventContainer_t& event, const char* name) {
  const char* text = event.FindStringParameterValue(name);
  return text ? text : "<none>";
}

}  // namespace

TEST_F(ControllerTest, ScriptOpensSetsHCISendsResetAndCollectsTheEvent) {
  Bridge(7);
  const char* cTransport = "com7@115200";
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, cTransport).Status());
  ASSERT_EQ(0, SetProtocol(*client, cTransport, "HCI").Status());
  BTEventContainer_t written = Command(*client, cTransport, "Reset");
  EXPECT_EQ((uint32)'hcmd', written.Command());
  EXPECT_EQ(0, written.Status());
  BTEventContainer_t event = Wait(*client, cTransport, 5000);
  EXPECT_EQ(0, event.Status());
  EXPECT_EQ("Command Complete", Str(event, "event"));
  uint32 opcode = 0;
  bool is_signed = false;
  EXPECT_EQ(0, event.FindIntParameterValue("Command_Opcode", opcode, is_signed));
  // Reset is command 3 of group 3: (3 << 10) | 3 = 0x0C03.
  EXPECT_EQ(0x0C03u, opcode);
  EXPECT_EQ(cTransport, Str(event, "transport"));
  EXPECT_NE("<none>", Str(event, "timestamp"));
  // The one event has been collected, and a timeout of 0 asks without waiting for another.
  EXPECT_EQ(eSTAT_timeout_elapsed, Wait(*client, "any", 0).Status());
  EXPECT_EQ(0, Close(*client, cTransport).Status());
  int32 count = -1;
  RunOnServer([&] { count = m_server->CountTransports(); });
  EXPECT_EQ(0, count);
}

TEST_F(ControllerTest, SecondIdentifierOfAnOpenPortNeverChangesIt) {
  Bridge(3);
  Bridge(4);
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, "com3@115200").Status());
  ASSERT_EQ(0, Open(*client, "com4@115200nfc", 2).Status());
  // The status depends on how the port was opened as well as on the new suffix: "slip" gives a
  // flow mismatch on com3, opened without a suffix, but a slip mismatch on com4, opened with
  // "nfc".
  struct Case {
    const char* identifier;
    status_t status;
  } cases[] = {
      {"com3@115200nfc", eSTAT_com_open_flow_mismatch},  {"com3@921600", eSTAT_com_open_rate_mismatch},
      {"com3@115200slip", eSTAT_com_open_flow_mismatch}, {"com4@115200slip", eSTAT_com_open_slip_mismatch},
      {"com4@115200", eSTAT_com_open_flow_mismatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, Open(*client, c.identifier, 3).Status()) << c.identifier;
    EXPECT_EQ(1, Registrations("com3@115200")) << c.identifier;
    EXPECT_EQ(1, Registrations("com4@115200nfc")) << c.identifier;
  }
  // The same settings spelled differently join the open transport.
  EXPECT_EQ(0, Open(*client, "com03@115200", 4).Status());
  // Registrations count opens, not clients: this one client now holds two on com3, while three
  // successful opens have made just two transports.
  EXPECT_EQ(2, Registrations("com3@115200"));
  int32 count = -1;
  RunOnServer([&] { count = m_server->CountTransports(); });
  EXPECT_EQ(2, count);
  // The joined registration is the open transport's.
  EXPECT_EQ(0, Close(*client, "com3@115200").Status());
  EXPECT_EQ(1, Registrations("com3@115200"));
}

// A second client that joins under its own spelling uses and closes the port
// under that spelling, and its registration goes with its close.
TEST_F(ControllerTest, ClientThatJoinedUnderItsOwnSpellingUsesAndClosesItSo) {
  Bridge(7);
  auto first = Connect();
  auto second = Connect();
  ASSERT_EQ(0, Open(*first, "com7@115200").Status());
  ASSERT_EQ(0, SetProtocol(*first, "com7@115200", "HCI").Status());
  const char* cOwn = "com07@115200";
  ASSERT_EQ(0, Open(*second, cOwn, 2).Status());
  EXPECT_EQ(2, Registrations("com7@115200"));
  // The second client never set a protocol. It can send by name because the first client's HCI
  // setting belongs to the shared transport.
  EXPECT_EQ(0, Command(*second, cOwn, "Reset").Status());
  BTEventContainer_t event = Wait(*second, cOwn, 5000);
  EXPECT_EQ(0, event.Status());
  EXPECT_EQ("Command Complete", Str(event, "event"));
  EXPECT_EQ(0, Close(*second, cOwn).Status());
  EXPECT_EQ(1, Registrations("com7@115200"));
  // Nothing of the second client keeps the port open once the first closes it.
  EXPECT_EQ(0, Close(*first, "com7@115200").Status());
  int32 count = -1;
  RunOnServer([&] { count = m_server->CountTransports(); });
  EXPECT_EQ(0, count);
  // With its registration gone, the second client's spelling no longer leads to a transport.
  EXPECT_EQ(eSTAT_invalid_transport, Close(*second, cOwn).Status());
}

TEST_F(ControllerTest, PythonScriptClient) {
  Bridge(7);
  RunScript("python3", "scriptclient.py", "com7@115200");
}

TEST_F(ControllerTest, PerlScriptClient) {
  Bridge(7);
  RunScript("perl", "scriptclient.pl", "com7@115200");
}
