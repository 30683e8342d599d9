// The command handler as a script sees it: every code is answered (the
// families not built yet with their "not available" status), malformed and
// unknown requests are refused without an assertion box, transports are
// looked up and registered per client.
#include "servertestsupport.h"

#include "assertcollector.h"
#include "download/serverconfigrelease.h"
#include "platform/appfolder.h"
#include "platform/boxpresenter.h"
#include "platform/oserror.h"
#include "win32support/assertsupport.h"
#include "win32support/messagecodes.h"
#include "win32support/usererrorsupport.h"

using namespace servertest;

namespace {

// Fixture for the tests that talk to the handler through script connections or as the program's
// windows. Its one addition to ServerFixture is the configuration release, which has to be
// installed before any request is sent, since the code table expects 'rcfg' to get as far as its
// own missing-item check.
class CommandHandlerTest : public ServerFixture {
 protected:
  // The program installs the configuration release ('rcfg') into the server.
  void SetUp() override {
    // This comes ahead of the base SetUp, so the release is already in place when the fixture does
    // its own setting up.
    InstallServerConfigRelease();
    ServerFixture::SetUp();
  }
};

// Turns a request code back into its four letters for failure messages. The first letter of a
// literal sits in the highest byte, so the shifts run 24, 16, 8, 0: 'vers' is 0x76657273 and
// yields 0x76 'v', 0x65 'e', 0x72 'r', 0x73 's'.
std::string CodeText(uint32 code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) text += (char)((code >> shift) & 0xFF);
  return text;
}

}  // namespace

// Sends the same bare request once for each code in the table. Codes whose required items are
// checked first answer eSTAT_invalid_command, those that get as far as the lookup answer
// eSTAT_invalid_transport. 'vers' succeeds because it needs no open transport, and 'burn' is
// refused as unsupported whatever it carries. Reordering the checks in a handler therefore changes
// the status expected here.
TEST_F(CommandHandlerTest, EveryCodeIsAnsweredForATransportThatIsNotOpen) {
  // Each request names a transport that is not open and carries no other
  // item: the status shows which check refused it.
  struct Case {
    uint32 code;
    status_t status;
  } cases[] = {
      {'clos', eSTAT_invalid_transport},
      {'setP', eSTAT_invalid_command},
      {'urxL', eSTAT_invalid_command},
      {'dtrH', eSTAT_invalid_command},
      {'dtrW', eSTAT_invalid_command},
      {'dtrR', eSTAT_invalid_transport},
      {'trEr', eSTAT_invalid_transport},
      {'drts', eSTAT_invalid_command},
      {'rcts', eSTAT_invalid_transport},
      {'trts', eSTAT_invalid_command},
      {'rawm', eSTAT_invalid_command},
      {'raws', eSTAT_invalid_transport},
      {'oabs', eSTAT_invalid_command},
      {'hcmd', eSTAT_invalid_transport},
      {'hcm8', eSTAT_invalid_transport},
      {'sacl', eSTAT_invalid_command},
      {'dcmd', eSTAT_invalid_transport},
      {'edev', eSTAT_invalid_command},
      {'sdpi', eSTAT_invalid_transport},
      {'wevt', eSTAT_invalid_command},
      {'eacl', eSTAT_invalid_command},
      {'encp', eSTAT_invalid_command},
      {'vers', 0},
      {'spbw', eSTAT_invalid_command},
      {'prie', eSTAT_invalid_command},
      {'rcus', eSTAT_invalid_command},
      {'usbx', eSTAT_invalid_command},
      {'ettt', eSTAT_invalid_transport},
      {'attt', eSTAT_invalid_transport},
      {'etrt', eSTAT_invalid_transport},
      {'atrt', eSTAT_invalid_transport},
      {'estt', eSTAT_invalid_transport},
      {'astt', eSTAT_invalid_transport},
      {'esrt', eSTAT_invalid_transport},
      {'asrt', eSTAT_invalid_transport},
      {'l2en', eSTAT_invalid_command},
      {'l2cn', eSTAT_invalid_command},
      {'l2ds', eSTAT_invalid_command},
      {'shid', eSTAT_invalid_command},
      {'shrd', eSTAT_invalid_command},
      {'otaf', eSTAT_invalid_command},
      {'dnld', eSTAT_invalid_transport},
      {'abtd', eSTAT_invalid_transport},
      {'rcfg', eSTAT_missing_parameter},
      {'burn', eSTAT_unsupported_protocol_feature},
      {'mdms', eSTAT_invalid_transport},
      {'mdrd', eSTAT_invalid_transport},
      {'mdwr', eSTAT_invalid_transport},
      {'mdce', eSTAT_invalid_transport},
      {'mdse', eSTAT_invalid_transport},
      {'mdrs', eSTAT_invalid_transport},
  };
  // Has to exist before the first request goes out, because the loop at the end of the test
  // searches the assertion texts gathered while the cases ran.
  testenv::AssertCollector asserts;
  auto client = Connect();
  // Each case gets its own token, 100 for 'clos', 101 for 'setP' and so on, so a late or doubled
  // reply to one code cannot pass for the reply to the next.
  uint32 token = 100;
  for (const Case& c : cases) {
    BTCommandContainer_t request = Request(c.code, token);
    request.SetTransport("net127.0.0.9");
    BTEventContainer_t reply = Call(*client, request);
    EXPECT_EQ(c.code, reply.Command()) << CodeText(c.code);
    EXPECT_EQ(token, reply.Token()) << CodeText(c.code);
    EXPECT_EQ(c.status, reply.Status()) << CodeText(c.code);
    token++;
  }
  // Together with 'open' and the four log requests these are all the codes.
  EXPECT_EQ(56, BTCommandHandler_t::CountCodes());
  // The two counts belong together: 51 rows, plus 'open', plus four log codes make 56. A code
  // added to the handler breaks the first check until it gets a row here and both numbers are
  // raised.
  EXPECT_EQ(51u, (uint32)(sizeof cases / sizeof cases[0]));
  // Missing items were recorded as checks, never as assertions of the
  // handler's own state.
  for (const std::string& text : asserts.texts()) EXPECT_EQ(0u, text.find("command->")) << text;
}

// Sends three kinds of bad request over one connection: an item that appears twice, a missing code
// and a code nobody handles. The valid request at the end uses the same connection, so a refusal
// that dropped the client or lost its place in the stream would show there.
TEST_F(CommandHandlerTest, MalformedAndUnknownRequestsAreRefusedAndTheNextOneRuns) {
  testenv::AssertCollector asserts;
  auto client = Connect();
  BTCommandContainer_t two_tokens = Request('vers', 1);
  // Request has already stored token 1, so this makes a second token item in the same container.
  two_tokens.AddUINT32(BTProtocolContainer_t::cItem_token, 2, -1);
  // Built by hand because Request puts in a code, and this case must have none.
  BTCommandContainer_t no_code(0);
  no_code.SetToken(3);
  BTCommandContainer_t unknown = Request('xxxx', 4);
  struct Case {
    const BTCommandContainer_t* request;
    // Whether the reply can carry the code back. An unknown code is still echoed, but a request
    // without one leaves nothing to echo.
    bool has_code;
  } cases[] = {{&two_tokens, true}, {&no_code, false}, {&unknown, true}};
  for (const Case& c : cases) {
    BTEventContainer_t reply = Call(*client, *c.request);
    EXPECT_EQ(eSTAT_invalid_command, reply.Status());
    EXPECT_EQ(c.has_code ? 1 : 0, reply.HasCommand());
  }
  EXPECT_TRUE(asserts.contains("Need to implement a new client request in the Harpwise server"));
  BTEventContainer_t reply = Call(*client, Request('vers', 5));
  EXPECT_EQ(0, reply.Status());
  EXPECT_EQ(5u, reply.Token());
}

// Takes the log handler away and expects all four log codes to be answered all the same. The
// handler is set through a free function, not on the fixture's server, so the installed one is
// kept and put back for the tests that follow.
TEST_F(CommandHandlerTest, LogRequestsWithoutThePacketLogHandlerAreNotAvailable) {
  LogRequestHandler_t installed = GetLogRequestHandler();
  SetLogRequestHandler(nullptr);
  auto client = Connect();
  uint32 token = 1;
  for (uint32 code : {'logs', 'oplf', 'cllf', 'filt'}) {
    BTCommandContainer_t request = Request(code, token++);
    request.SetTransport("none");
    // With a transport name and a text present, the refusal comes from the absent handler and not
    // from an absent item.
    request.SetText("x");
    EXPECT_EQ(eSTAT_unsupported_protocol_feature, Call(*client, request).Status()) << CodeText(code);
  }
  SetLogRequestHandler(installed);
}

TEST_F(CommandHandlerTest, InstalledLogRequestHandlerServesTheLogCodes) {
  LogRequestHandler_t installed = GetLogRequestHandler();
  // Static, so that the lambda below can reach it without a capture, and atomic because the
  // handler may run on another thread than the test's.
  static std::atomic<uint32> seen{0};
  SetLogRequestHandler([](BTCommandHandler_t& handler, BTCommandContainer_t* request, BTRemoteClient_t* client) {
    seen = request->Command();
    handler.CommandComplete(request, nullptr, eSTAT_line_break_in_log_string);
  });
  auto client = Connect();
  BTCommandContainer_t request = Request('logs', 1);
  request.SetTransport("none");
  request.SetText("a\rb");
  EXPECT_EQ(eSTAT_line_break_in_log_string, Call(*client, request).Status());
  EXPECT_EQ((uint32)'logs', seen.load());
  SetLogRequestHandler(installed);
}

// Follows one transport through two clients. The same two requests are sent again at different
// stages, and their answers change with who is registered: 'abtd' from the second client is
// refused before its own open and accepted after it.
TEST_F(CommandHandlerTest, OpenAndCloseCountRegistrationsPerClient) {
  auto first = Connect();
  auto second = Connect();
  const char* cTransport = "net127.0.0.1";
  // A transport opened only by the other client is not this client's.
  EXPECT_EQ(0, Open(*first, cTransport).Status());
  BTCommandContainer_t abort = Request('abtd', 2);
  abort.SetTransport(cTransport);
  EXPECT_EQ(eSTAT_invalid_transport, Call(*second, abort).Status());
  // This one request is sent four times: refused for the second client before its open, accepted
  // for the first, accepted for the second as the last holder, then refused for the second because
  // its registration is gone.
  BTCommandContainer_t close = Request('clos', 3);
  close.SetTransport(cTransport);
  EXPECT_EQ(eSTAT_invalid_transport, Call(*second, close).Status());

  EXPECT_EQ(0, Open(*second, cTransport).Status());
  int32 count = 0;
  // FindTransport is used without a null check because both opens have just been answered with 0.
  // The count is copied into a local inside the server call and checked outside it.
  RunOnServer([&] { count = m_server->FindTransport(cTransport)->CountRegisteredClients(); });
  EXPECT_EQ(2, count);
  // Any protocol serves 'abtd'; an HCI command needs HCI.
  EXPECT_EQ(0, Call(*second, abort).Status());
  BTCommandContainer_t command = Request('hcmd', 4);
  command.SetTransport(cTransport);
  command.AddStringParameter("opcode", "Reset");
  // A wrong-protocol status, not eSTAT_invalid_transport, shows that the lookup succeeded: the
  // transport is open for this client but was never given HCI.
  EXPECT_EQ(eSTAT_wrong_protocol, Call(*second, command).Status());
  // The relay has no raw-byte mode.
  BTCommandContainer_t raw = Request('rawm', 5);
  raw.SetTransport(cTransport);
  // The flag completes the request. Without it 'rawm' would be refused as eSTAT_invalid_command,
  // as in the code table, before the transport was asked.
  raw.SetEnableFlag(true);
  EXPECT_EQ(eSTAT_unsupported_packet_type, Call(*second, raw).Status());

  // The first close answers at once and the transport stays; the last one
  // answers once it has closed.
  EXPECT_EQ(0, Call(*first, close).Status());
  bool open = false;
  RunOnServer([&] { open = m_server->FindTransport(cTransport) != nullptr; });
  EXPECT_TRUE(open);
  EXPECT_EQ(0, Call(*second, close).Status());
  RunOnServer([&] { open = m_server->FindTransport(cTransport) != nullptr; });
  EXPECT_FALSE(open);
  // Closing again: the client no longer holds it.
  EXPECT_EQ(eSTAT_invalid_transport, Call(*second, close).Status());
}

// Separates names that are refused as such from names that are accepted but cannot be opened. Case
// matters: "USB0" is no transport name, while "usb0" gets as far as the open and returns its
// file-not-found error.
TEST_F(CommandHandlerTest, IdentifiersThatNameNoTransportAreRefused) {
  auto client = Connect();
  struct Case {
    const char* identifier;
    status_t status;
  } cases[] = {
      {"com3", eSTAT_invalid_transport},
      {"comX@115200", eSTAT_invalid_transport},
      {"com3@115200xyz", eSTAT_invalid_transport},
      {"com250@115200", eSTAT_invalid_transport},
      {"USB0", eSTAT_invalid_transport},
      {"bogus", eSTAT_invalid_transport},
      // No driver device of that name: the open's own error.
      {"usb0", ConvertCertainErrorToStatus(ERROR_FILE_NOT_FOUND)},
      {"sdio1", ConvertCertainErrorToStatus(ERROR_FILE_NOT_FOUND)},
      {"net999.1.1.1", eSTAT_invalid_transport},
  };
  uint32 token = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, Open(*client, c.identifier, token++).Status()) << c.identifier;
    // A failed open leaves no registration behind.
    BTCommandContainer_t close = Request('clos', token++);
    close.SetTransport(c.identifier);
    EXPECT_EQ(eSTAT_invalid_transport, Call(*client, close).Status()) << c.identifier;
  }
}

// Needs no server, since the parser is a static function. Flow control is on by default; "nfc"
// turns it off, and "slip" turns it off and sets slip. Ports up to 249 pass and 250 does not. An
// empty rate is valid and gives 0, an empty port is not. 99999999999 is refused because it does
// not fit in 32 bits.
TEST(SerialIdentifierTest, ParsesPortRateAndSuffix) {
  struct Case {
    const char* identifier;
    bool valid;
    uint32 port, rate;
    bool flow, slip;
  } cases[] = {
      {"com3@115200", true, 3, 115200, true, false},  {"com3@115200nfc", true, 3, 115200, false, false},
      {"com3@115200slip", true, 3, 115200, false, true}, {"com03@921600", true, 3, 921600, true, false},
      {"com249@9600", true, 249, 9600, true, false},  {"com3@", true, 3, 0, true, false},
      {"com3", false, 0, 0, false, false},            {"comX@115200", false, 0, 0, false, false},
      {"com3@115200xyz", false, 0, 0, false, false},  {"com250@115200", false, 0, 0, false, false},
      {"com@115200", false, 0, 0, false, false},      {"com3@99999999999", false, 0, 0, false, false},
      {"com99999999999@1", false, 0, 0, false, false}, {"Com3@115200", false, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a value left over from an earlier identifier cannot satisfy a check.
    // After a refusal the outputs are not looked at.
    uint32 port = 0, rate = 0;
    bool flow = false, slip = false;
    ASSERT_EQ(c.valid, BTServer_t::ParseSerialIdentifier(c.identifier, port, rate, flow, slip)) << c.identifier;
    if (!c.valid) continue;
    EXPECT_EQ(c.port, port) << c.identifier;
    EXPECT_EQ(c.rate, rate) << c.identifier;
    EXPECT_EQ(c.flow, flow) << c.identifier;
    EXPECT_EQ(c.slip, slip) << c.identifier;
  }
}

TEST_F(CommandHandlerTest, ServerOptionsAndSpeechBandwidth) {
  static std::atomic<uint32> hertz{0};
  m_server->SetSpeechBandwidthHandler([](uint32 value) { hertz = value; });
  auto client = Connect();
  struct Case {
    const char* text;
    // The value the handler should receive; 0 stands for a text that must be refused without
    // reaching it.
    uint32 hertz;
  } bandwidths[] = {{"12000", 0}, {"abc", 0}, {"16000", 16000}, {"8000", 8000}};
  uint32 token = 1;
  for (const Case& c : bandwidths) {
    // Cleared in every round, so a value delivered for an earlier text is not taken for this one:
    // 8000 must arrive anew after 16000.
    hertz = 0;
    BTCommandContainer_t request = Request('spbw', token++);
    request.SetText(c.text);
    // A bandwidth that is not applied is refused, not reported as done.
    EXPECT_EQ(c.hertz != 0 ? 0 : eSTAT_value_out_of_bounds, Call(*client, request).Status()) << c.text;
    EXPECT_EQ(c.hertz, hertz.load()) << c.text;
  }
  for (uint32 code : {'prie', 'rcus', 'usbx'}) {
    BTCommandContainer_t request = Request(code, token++);
    // The enable flag is the item these three codes lack in the code table, where they are
    // refused; with it they succeed.
    request.SetEnableFlag(true);
    EXPECT_EQ(0, Call(*client, request).Status());
  }
  bool proprietary = false, recover = false, exclusive = false;
  RunOnServer([&] {
    proprietary = m_server->ProprietaryMode();
    recover = m_server->RecoverFromUnsupported();
    exclusive = m_server->USBExclusiveAccess();
  });
  EXPECT_TRUE(proprietary && recover && exclusive);
}

// Requests from the program's windows have no socket to answer on, so their results come back as
// posted messages. A failed open produces two: the transport's state and the completion of the
// request.
TEST_F(CommandHandlerTest, WindowRequestsAnswerThroughMessages) {
  testenv::AssertCollector asserts;
  // The cast selects OpenTransport of the BTLocalClient_t interface, the one the windows use.
  static_cast<BTLocalClient_t&>(*m_server).OpenTransport("bogus");
  std::unique_ptr<AsynchMessage_t> state = m_windows.WaitFor(eWMSG_transport_state);
  ASSERT_TRUE(state);
  EXPECT_EQ(eSTAT_invalid_transport, state->GetINT32('stat', 0));
  // A default TranProtocol_t, packed, is what the message carries when the transport has no
  // protocol.
  EXPECT_EQ(TranProtocol_t().Pack(), state->GetUINT32('prot', 0));
  EXPECT_STREQ("bogus", state->GetSTRING('tran', 0));
  std::unique_ptr<AsynchMessage_t> done = m_windows.WaitFor(eWMSG_command_complete);
  ASSERT_TRUE(done);
  EXPECT_EQ(eSTAT_invalid_transport, done->GetINT32('stat', 0));
  // The completion carries the whole request as bytes. Parsing them back tells which request was
  // completed, which matters once several are outstanding.
  BTCommandContainer_t echoed;
  int32 size = 0;
  const uint8* bytes = done->GetBYTEARRAY('data', size, 0);
  ASSERT_TRUE(echoed.Set(bytes, size));
  EXPECT_EQ((uint32)'open', echoed.Command());

  // A socket-only request from the windows is a programming error, reported
  // and answered.
  BTCommandContainer_t version(cBCID_local);
  version.SetCommand('vers');
  m_server->PostRequest(version);
  done = m_windows.WaitFor(eWMSG_command_complete);
  ASSERT_TRUE(done);
  EXPECT_EQ(eSTAT_invalid_command, done->GetINT32('stat', 0));
  EXPECT_TRUE(asserts.contains("command->ClientID() != cBCID_local"));
  // Starts at a value no count can have, so the 0 below must come from the server. It shows that
  // the failed open and the refused 'vers' both left the list of pending requests.
  int32 pending = -1;
  RunOnServer([&] { pending = m_server->CountPendingWindowRequests(); });
  EXPECT_EQ(0, pending);
}

TEST_F(CommandHandlerTest, WindowOpenOfATransportReportsItsProtocol) {
  static_cast<BTLocalClient_t&>(*m_server).OpenTransport("net127.0.0.3");
  std::unique_ptr<AsynchMessage_t> state = m_windows.WaitFor(eWMSG_transport_state);
  ASSERT_TRUE(state);
  EXPECT_EQ(0, state->GetINT32('stat', 0));
  EXPECT_EQ(TranProtocol_t().Pack(), state->GetUINT32('prot', 0));
  m_server->CloseTransport("net127.0.0.3");
  // The open's completion is still waiting at this point. It has to be taken first, or it would be
  // mistaken for the close's and the transport count read too early.
  std::unique_ptr<AsynchMessage_t> done = m_windows.WaitFor(eWMSG_command_complete);
  ASSERT_TRUE(done);  // the open's
  done = m_windows.WaitFor(eWMSG_command_complete);
  ASSERT_TRUE(done);  // the close's, once the transport has closed
  EXPECT_EQ(0, done->GetINT32('stat', 0));
  int32 count = -1;
  RunOnServer([&] { count = m_server->CountTransports(); });
  EXPECT_EQ(0, count);
}

// Lets boxes through to a scripted presenter and then expects it to have shown none, while the
// failed check still appears in the assertion log.
TEST_F(CommandHandlerTest, RefusedRequestIsRecordedWithoutABox) {
  ScriptedBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  const bool boxes_were_ignored = g_ignore_assert_boxes;
  g_ignore_assert_boxes = false;
  g_assert_quit = true;  // a real assertion would now end the process
  auto client = Connect();
  BTCommandContainer_t request = Request('setP', 1);
  request.SetTransport("net127.0.0.1");
  EXPECT_EQ(eSTAT_invalid_command, Call(*client, request).Status());
  // An answer to a second request shows that the refusal did not end the process, although
  // g_assert_quit is set.
  EXPECT_EQ(0, Call(*client, Request('vers', 2)).Status());
  g_assert_quit = false;
  g_ignore_assert_boxes = boxes_were_ignored;
  // The presenter lives on this test's stack, so it must be taken out before the function returns.
  SetBoxPresenter(nullptr);
  EXPECT_TRUE(boxes.Shown().empty());
  const std::string log = testenv::ReadFile(PlatformWritableProgramFolder() + "/AssertLog.txt");
  EXPECT_NE(std::string::npos, log.find("command->HasTransport() && command->HasProtocol()")) << log;
}

// Repeats one refused request 5,000 times and checks that the log does not grow with it. Each
// batch of 500 is answered and read before the next goes out, so unread replies do not pile up.
TEST_F(CommandHandlerTest, ThousandsOfRefusedRequestsKeepTheAssertionLogSmall) {
  auto client = Connect();
  // 5,000 'open' requests without 'tran', 500 in each send.
  const int cRequests = 5000, cEachSend = 500;
  for (int sent = 0; sent < cRequests; sent += cEachSend) {
    std::vector<uint8> bytes;
    for (int i = sent; i < sent + cEachSend; i++) {
      std::vector<uint8> frame = ScriptClient::Frame(Request('open', 100 + i));
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(client->SendRaw(bytes.data(), bytes.size()));
    for (int i = sent; i < sent + cEachSend; i++) {
      BTEventContainer_t reply;
      ASSERT_TRUE(client->Receive(reply)) << "reply " << i;
      ASSERT_EQ(eSTAT_invalid_command, reply.Status()) << i;
    }
  }
  const std::string log = testenv::ReadFile(PlatformWritableProgramFolder() + "/AssertLog.txt");
  // Over 5,000 requests, 1 MiB leaves about 209 bytes for each, so longer records written for
  // every request would exceed it.
  EXPECT_LT(log.size(), 1024u * 1024u);
  // Written a few times at most, the rest counted; the assertion is still named.
  const size_t records = testenv::CountOf(log, "Expression: command->HasTransport()\r\n");
  // The counted text ends right after HasTransport(), so records of the longer check that also
  // names HasProtocol() are not included.
  EXPECT_GE(records, 1u);
  EXPECT_LT(records, 100u) << log.size() << " bytes";
}

TEST_F(CommandHandlerTest, OpenDuringTheCloseDelayKeepsTheTransport) {
  BTLocalClient_t& windows = *m_server;
  const char* cTransport = "net127.0.0.5";
  windows.OpenTransport(cTransport);
  // Takes the first open's completion out of the way, so that the two collected below belong to
  // the close and the second open.
  ASSERT_TRUE(m_windows.WaitFor(eWMSG_command_complete));
  // Both requests are drained in one pass, inside the 2 ms close delay.
  RunOnServer([&] {
    windows.CloseTransport(cTransport);
    windows.OpenTransport(cTransport);
  });
  // Code and status are kept in order of arrival, because the order is part of the check: the
  // close must be answered before the open that cut it short.
  std::vector<std::pair<uint32, status_t>> completions;
  for (int i = 0; i < 2; i++) {
    std::unique_ptr<AsynchMessage_t> done = m_windows.WaitFor(eWMSG_command_complete);
    ASSERT_TRUE(done);
    BTCommandContainer_t request;
    int32 size = 0;
    const uint8* bytes = done->GetBYTEARRAY('data', size, 0);
    ASSERT_TRUE(request.Set(bytes, size));
    completions.push_back({request.Command(), done->GetINT32('stat', 0)});
  }
  // The waiting close is answered when the open arrives.
  EXPECT_EQ((std::vector<std::pair<uint32, status_t>>{{'clos', 0}, {'open', 0}}), completions);
  int32 registrations = -1;
  RunOnServer([&] {
    BTTransport_t* transport = m_server->FindTransport(cTransport);
    // A missing transport also gives -1, so the check for 1 covers both that the transport
    // survived and that the close and the open left exactly one registration.
    registrations = transport ? transport->CountRegisteredClients() : -1;
  });
  EXPECT_EQ(1, registrations);
  windows.CloseTransport(cTransport);
  // Waits for the final close to be answered, so the transport is not still closing when the
  // fixture is torn down.
  ASSERT_TRUE(m_windows.WaitFor(eWMSG_command_complete));
}
