// Events a script collects with 'wevt': decoded HCI events, ACL data with its
// flags, the per-transport switches, the order of the queue and its limits,
// and the registrations a departed client leaves behind.
#include "servertestsupport.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "assertcollector.h"
#include "platform/serialport.h"
#include "win32support/messagecodes.h"

using namespace servertest;

namespace {

// No test here sets up a peer for these two transports; their traffic is injected.
const char* cA = "net127.0.0.1";
const char* cB = "net127.0.0.2";

// Injected packets enter the hub on the server's own thread, are queued for the clients that have
// the transport open, and leave through 'wevt'. RunOnServer returns after its lambda has run, so a
// Wait with timeout 0 right after an injection already finds the event.
class EventsTest : public ServerFixture {
 protected:
  // Hands an event (code, length, parameters) to the hub, as a transport does.
  void InjectEvent(const char* transport, std::vector<uint8> event) {
    // The bytes start at the event code, without a packet type in front. The hub gets a pointer
    // and no size, so the second byte must match what follows: {0x7A, 0x01, 0x00} has one
    // parameter byte.
    RunOnServer([&] {
      TimeStamp_t now;
      GetSystemTimeUs(&now);
      m_server->HCIEventReceived(transport, event.data(), now);
    });
  }
  // The packet starts at the connection handle. No size is passed here either: the third and
  // fourth byte, low byte first, must give the number of data bytes after them.
  void InjectACL(const char* transport, std::vector<uint8> packet) {
    RunOnServer([&] { m_server->ACLDataReceived(transport, packet.data()); });
  }
  // A timeout of 0 asks for what is queued already, and -1 waits without limit. Other negative
  // values do not: -7 ends in eSTAT_timeout_elapsed.
  BTEventContainer_t Wait(ScriptClient& client, const char* transport, int32 timeout_ms, uint32 token = 50) {
    BTCommandContainer_t request = Request('wevt', token);
    request.SetTransport(transport);
    request.SetTimeout(timeout_ms);
    return Call(client, request);
  }
  // The code picks the kind of event: 'eacl' switches ACL data and 'encp' the completed-packets
  // events, for this client and the named transport.
  BTEventContainer_t Switch(ScriptClient& client, uint32 code, const char* transport, bool on) {
    BTCommandContainer_t request = Request(code, 60);
    request.SetTransport(transport);
    request.SetEnableFlag(on);
    return Call(client, request);
  }
  static std::string Str(const BTEventContainer_t& event, const char* name) {
    const char* text = event.FindStringParameterValue(name);
    return text ? text : "<none>";
  }
  // A parameter that is missing leaves the start value in place, so 0xDEADBEEF stands for "not
  // there" and a real 0 can be told from it.
  static uint32 Int(const BTEventContainer_t& event, const char* name) {
    uint32 value = 0xDEADBEEF;
    bool is_signed = false;
    event.FindIntParameterValue(name, value, is_signed);
    return value;
  }
  // Clients are indexed in the order they connected. The index is used unchecked, so the client
  // must be known to the server, as it is once it has had a reply.
  int32 QueuedEvents(int32 client_index = 0) {
    int32 count = -1;
    RunOnServer([&] { count = m_server->ClientAt(client_index)->CountQueuedEvents(); });
    return count;
  }
};

// Command Complete (0x0E) with 4 parameter bytes: one command packet allowed, opcode 0x0C03 with
// its low byte first, status 0.
const std::vector<uint8> cResetComplete = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};

}  // namespace

TEST_F(EventsTest, DecodedEventCarriesItsFieldsTransportAndTimestamp) {
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, cA).Status());
  InjectEvent(cA, cResetComplete);
  BTEventContainer_t event = Wait(*client, cA, 0);
  EXPECT_EQ((uint32)'wevt', event.Command());
  EXPECT_EQ(0, event.Status());
  EXPECT_EQ("Command Complete", Str(event, "event"));
  // The parameter "event" holds both a text and a number: Str reads the name, Int the event code.
  EXPECT_EQ(0x0Eu, Int(event, "event"));
  EXPECT_EQ(1u, Int(event, "Num_HCI_Command_Packets"));
  EXPECT_EQ(0x0C03u, Int(event, "Command_Opcode"));
  EXPECT_EQ(cA, Str(event, "transport"));
  EXPECT_NE("<none>", Str(event, "timestamp"));
  // "transport" and "timestamp" come last.
  const int32 n = event.CountParams();
  ASSERT_GE(n, 2);
  EXPECT_STREQ("transport", event.ParamName(n - 2));
  EXPECT_STREQ("timestamp", event.ParamName(n - 1));
}

TEST_F(EventsTest, UnknownEventCodeKeepsOnlyTransportAndTimestamp) {
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, cA).Status());
  InjectEvent(cA, {0x7A, 0x01, 0x00});
  BTEventContainer_t event = Wait(*client, cA, 0);
  EXPECT_EQ(eSTAT_unknown_event_code, event.Status());
  // The event is still delivered, so the script learns that something came, but not even "event"
  // is set: the two parameters are the transport and the timestamp.
  EXPECT_EQ(2, event.CountParams());
  EXPECT_EQ(cA, Str(event, "transport"));
}

// "any" is accepted from a client that has opened nothing and simply runs into the timeout,
// whereas a transport named in the request must be one the client has open.
TEST_F(EventsTest, TimeoutWithNothingQueued) {
  auto client = Connect();
  struct Case {
    int32 timeout_ms;
  } cases[] = {{0}, {-7}, {30}};
  for (const Case& c : cases) {
    BTEventContainer_t event = Wait(*client, "any", c.timeout_ms);
    EXPECT_EQ(eSTAT_timeout_elapsed, event.Status()) << c.timeout_ms;
    EXPECT_EQ("timeout", Str(event, "event")) << c.timeout_ms;
    // Not an event of a transport.
    EXPECT_EQ("<none>", Str(event, "transport")) << c.timeout_ms;
    EXPECT_EQ("<none>", Str(event, "timestamp")) << c.timeout_ms;
  }
  // A transport the client did not open.
  EXPECT_EQ(eSTAT_invalid_transport, Wait(*client, cA, 0).Status());
}

TEST_F(EventsTest, WaitWithoutLimitIsAnsweredByTheNextEvent) {
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, cA).Status());
  BTCommandContainer_t request = Request('wevt', 8);
  request.SetTransport("any");
  request.SetTimeout(-1);
  // Sent without Call, which would block for a reply that cannot come before the event is injected
  // further down.
  ASSERT_TRUE(client->Send(request));
  // The wait is running: only then does the event arrive.
  ASSERT_TRUE(testenv::WaitFor([&] {
    bool waiting = false;
    RunOnServer([&] { waiting = m_server->ClientAt(0)->RequestRunning(); });
    return waiting;
  }));
  InjectEvent(cA, cResetComplete);
  BTEventContainer_t event;
  ASSERT_TRUE(client->Receive(event));
  EXPECT_EQ(8u, event.Token());
  EXPECT_EQ("Command Complete", Str(event, "event"));
  // The event went to the waiting request and left nothing in the queue that a later 'wevt' would
  // get a second time.
  EXPECT_EQ(0, QueuedEvents());
}

TEST_F(EventsTest, QueueOrderPerTransportAndAny) {
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, cA).Status());
  ASSERT_EQ(0, Open(*client, cB, 2).Status());
  // A1, B1, A2: told apart by their opcodes (Set_Event_Mask, Reset,
  // Write_Scan_Enable).
  InjectEvent(cA, {0x0E, 0x04, 0x01, 0x01, 0x0C, 0x00});
  InjectEvent(cB, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
  InjectEvent(cA, {0x0E, 0x04, 0x01, 0x1A, 0x0C, 0x00});
  // The queue is A1, B1, A2. Waiting for B takes B1 from behind A1 and leaves the others in order,
  // so "any" then yields A1 (0x0C01) and A2 (0x0C1A).
  struct Case {
    const char* wait_for;
    const char* transport;
    uint32 opcode;
  } cases[] = {{cB, cB, 0x0C03}, {"any", cA, 0x0C01}, {"any", cA, 0x0C1A}};
  for (const Case& c : cases) {
    BTEventContainer_t event = Wait(*client, c.wait_for, 0);
    EXPECT_EQ(c.transport, Str(event, "transport"));
    EXPECT_EQ(c.opcode, Int(event, "Command_Opcode"));
  }
  EXPECT_EQ(eSTAT_timeout_elapsed, Wait(*client, "any", 0).Status());
}

TEST_F(EventsTest, AclDataFieldsAndFlags) {
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, cA).Status());
  // The first two bytes, low byte first, make 0x2001: the lower 12 bits are handle 1, the next two
  // bits boundary flag 2, the top two broadcast flag 0. Then come length 3 and three data bytes.
  InjectACL(cA, {0x01, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC});
  BTEventContainer_t event = Wait(*client, cA, 0);
  EXPECT_EQ(0, event.Status());
  EXPECT_EQ("acl", Str(event, "event"));
  EXPECT_EQ(1u, Int(event, "Connection_Handle"));
  EXPECT_EQ(2u, Int(event, "Packet_Boundary_Flag"));
  EXPECT_EQ("First packet", Str(event, "Packet_Boundary_Flag"));
  EXPECT_EQ(0u, Int(event, "Broadcast_Flag"));
  EXPECT_EQ("Point-to-point", Str(event, "Broadcast_Flag"));
  EXPECT_EQ(3u, Int(event, "Data_Total_Length"));
  int32 size = 0;
  const uint8* data = event.GetBYTEARRAY(BTProtocolContainer_t::cItem_data, size, 0);
  ASSERT_EQ(3, size);
  EXPECT_EQ(0xAA, data[0]);
  EXPECT_EQ(0xCC, data[2]);

  // Boundary flag 0: only the status, unless proprietary mode is on.
  InjectACL(cA, {0x01, 0x00, 0x01, 0x00, 0x55});
  event = Wait(*client, cA, 0);
  EXPECT_EQ(eSTAT_invalid_boundary_flag, event.Status());
  EXPECT_EQ("acl", Str(event, "event"));
  EXPECT_EQ(0xDEADBEEFu, Int(event, "Connection_Handle"));
  BTCommandContainer_t proprietary = Request('prie', 3);
  proprietary.SetEnableFlag(true);
  ASSERT_EQ(0, Call(*client, proprietary).Status());
  // The same bytes as before are now decoded in full, and boundary flag 0 gets the same text as
  // flag 2.
  InjectACL(cA, {0x01, 0x00, 0x01, 0x00, 0x55});
  event = Wait(*client, cA, 0);
  EXPECT_EQ(0, event.Status());
  EXPECT_EQ(0u, Int(event, "Packet_Boundary_Flag"));
  EXPECT_EQ("First packet", Str(event, "Packet_Boundary_Flag"));
}

TEST_F(EventsTest, SwitchingOffPurgesQueuedEventsButKeepsFailures) {
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, cA).Status());
  ASSERT_EQ(0, Open(*client, cB, 2).Status());
  const std::vector<uint8> good = {0x01, 0x20, 0x01, 0x00, 0x11};
  // Boundary flag 0 makes this a failure event with a status and no data. Such an event must
  // outlast the purge, or the script would never learn of the error.
  const std::vector<uint8> bad_flags = {0x01, 0x00, 0x01, 0x00, 0x11};
  const std::vector<uint8> completed = {0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00};
  InjectACL(cA, good);
  InjectACL(cA, bad_flags);
  InjectACL(cB, good);
  InjectEvent(cA, completed);
  // The count runs 4, 3, 2: 'eacl' off for A removes its good packet, 'encp' off removes its
  // completed-packets event. A's failure and B's data are left, and are collected below in that
  // order.
  EXPECT_EQ(4, QueuedEvents());
  EXPECT_EQ(0, Switch(*client, 'eacl', cA, false).Status());
  // The good "acl" of A went; its failure and B's data stay.
  EXPECT_EQ(3, QueuedEvents());
  EXPECT_EQ(0, Switch(*client, 'encp', cA, false).Status());
  EXPECT_EQ(2, QueuedEvents());
  // Switched off, nothing new of that kind is queued.
  InjectACL(cA, good);
  InjectEvent(cA, completed);
  EXPECT_EQ(2, QueuedEvents());
  BTEventContainer_t event = Wait(*client, cA, 0);
  EXPECT_EQ(eSTAT_invalid_boundary_flag, event.Status());
  event = Wait(*client, "any", 0);
  EXPECT_EQ(cB, Str(event, "transport"));
  // Switching a transport the client did not open.
  EXPECT_EQ(eSTAT_invalid_transport, Switch(*client, 'eacl', "net127.0.0.7", true).Status());
}

TEST_F(EventsTest, EventsGoOnlyToClientsThatOpenedTheTransport) {
  auto owner = Connect();
  auto other = Connect();
  ASSERT_EQ(0, Open(*owner, cA).Status());
  // The other client opens B so that its wait for "any" has a transport to watch and still gets
  // nothing of A's event.
  ASSERT_EQ(0, Open(*other, cB).Status());
  InjectEvent(cA, cResetComplete);
  EXPECT_EQ(1, QueuedEvents(0));
  EXPECT_EQ(0, QueuedEvents(1));
  EXPECT_EQ(eSTAT_timeout_elapsed, Wait(*other, "any", 0).Status());
}

TEST_F(EventsTest, TooManyWaitingEventsRefuseOneRequestPerPass) {
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, cA).Status());
  // One event more than the mark, since refusal starts above it. They are injected in a single
  // lambda, so the server handles no request halfway through.
  RunOnServer([&] {
    TimeStamp_t now;
    GetSystemTimeUs(&now);
    for (int i = 0; i < BTRemoteClient_t::cRefuseRequestsAbove + 1; i++)
      m_server->HCIEventReceived(cA, cResetComplete.data(), now);
  });
  // 'vers' and 'wevt' in one segment: the first is refused, the second runs
  // in the same pass and gets the oldest event.
  std::vector<uint8> bytes = ScriptClient::Frame(Request('vers', 1));
  BTCommandContainer_t wait = Request('wevt', 2);
  wait.SetTransport("any");
  wait.SetTimeout(0);
  std::vector<uint8> more = ScriptClient::Frame(wait);
  bytes.insert(bytes.end(), more.begin(), more.end());
  // Both frames go out in one call so that they reach the server together; sent apart, they could
  // fall into different passes. The tokens 1 and 2 then tell which request was refused.
  ASSERT_TRUE(client->SendRaw(bytes.data(), bytes.size()));
  BTEventContainer_t reply;
  ASSERT_TRUE(client->Receive(reply));
  EXPECT_EQ(1u, reply.Token());
  EXPECT_EQ(eSTAT_client_not_keeping_up, reply.Status());
  ASSERT_TRUE(client->Receive(reply));
  EXPECT_EQ(2u, reply.Token());
  EXPECT_EQ(0, reply.Status());
  EXPECT_EQ("Command Complete", Str(reply, "event"));
}

// Both clients have A open, so each event is queued twice, once for each of them, and both queues
// pass the mark of disconnection. Neither can collect in between, because one lambda injects the
// events.
TEST_F(EventsTest, ClientThatDoesNotKeepUpIsDisconnected) {
  auto client = Connect();
  auto other = Connect();
  ASSERT_EQ(0, Open(*client, cA).Status());
  ASSERT_EQ(0, Open(*other, cA).Status());
  RunOnServer([&] {
    TimeStamp_t now;
    GetSystemTimeUs(&now);
    for (int i = 0; i < BTRemoteClient_t::cDisconnectAbove + 1; i++)
      m_server->HCIEventReceived(cA, cResetComplete.data(), now);
  });
  EXPECT_TRUE(client->WaitForClose());
  EXPECT_TRUE(other->WaitForClose());
  // The closed connection can be seen before the server has removed the client, so the counts are
  // polled instead of read once.
  ASSERT_TRUE(testenv::WaitFor([&] { return CountClients() == 0; }));
  // Their registrations went with them: the transport closes.
  ASSERT_TRUE(testenv::WaitFor([&] {
    int32 count = -1;
    RunOnServer([&] { count = m_server->CountTransports(); });
    return count == 0;
  }));
}

TEST_F(EventsTest, DepartedClientReleasesItsRegistrations) {
  auto leaving = Connect();
  auto staying = Connect();
  ASSERT_EQ(0, Open(*leaving, cA).Status());
  ASSERT_EQ(0, Open(*leaving, cB, 2).Status());
  ASSERT_EQ(0, Open(*staying, cB, 3).Status());
  // Leaves while a 'wevt' without limit runs.
  BTCommandContainer_t wait = Request('wevt', 4);
  wait.SetTransport("any");
  wait.SetTimeout(-1);
  ASSERT_TRUE(leaving->Send(wait));
  leaving->Close();
  // A had no other user and closes, while B stays open for the second client: two transports
  // become one.
  ASSERT_TRUE(testenv::WaitFor([&] {
    int32 count = -1;
    RunOnServer([&] { count = m_server->CountTransports(); });
    return count == 1;
  }));
  int32 registrations = -1;
  RunOnServer([&] {
    // A missing transport gives -1 here, so that a wrongly closed B is not mistaken for one
    // without registrations.
    BTTransport_t* transport = m_server->FindTransport(cB);
    registrations = transport ? transport->CountRegisteredClients() : -1;
  });
  EXPECT_EQ(1, registrations);
}

TEST_F(EventsTest, ClientIdsAreNotReusedWhileTheirOwnerIsConnected) {
  auto first = Connect();
  auto second = Connect();
  // Both clients must be accepted before the first one leaves. Otherwise the server could see the
  // departure before the second arrival, and the ids expected below would shift.
  ASSERT_TRUE(testenv::WaitFor([&] { return CountClients() == 2; }));
  first->Close();
  ASSERT_TRUE(testenv::WaitFor([&] { return CountClients() == 1; }));
  auto third = Connect();
  ASSERT_TRUE(testenv::WaitFor([&] { return CountClients() == 2; }));
  std::vector<uint32> ids;
  RunOnServer([&] {
    for (int32 i = 0; i < m_server->CountClients(); i++) ids.push_back(m_server->ClientAt(i)->ClientID());
  });
  // The second client keeps 1001 and the third gets 1002. An id taken from the number of connected
  // clients would be 1001 again and clash with its owner.
  EXPECT_EQ((std::vector<uint32>{1001, 1002}), ids);
}

TEST_F(EventsTest, EventOfAWindowOnlyTransportIsOfferedToTheWindows) {
  // The cast picks the windows' side of the server, so the transport is open without any script
  // registered on it. The outcome arrives as a message, which has to be awaited before anything is
  // injected.
  static_cast<BTLocalClient_t&>(*m_server).OpenTransport(cA);
  ASSERT_TRUE(m_windows.WaitFor(eWMSG_command_complete));
  const std::vector<uint8> pin_request = {0x16, 0x06, 1, 2, 3, 4, 5, 6};
  InjectEvent(cA, pin_request);
  std::unique_ptr<AsynchMessage_t> offer = m_windows.WaitFor(eWMSG_event_offer);
  ASSERT_TRUE(offer);
  EXPECT_EQ((uint32)'PINR', offer->GetUINT32('type', 0));
  int32 size = 0;
  const uint8* bytes = offer->GetBYTEARRAY('evtD', size, 0);
  // The windows are offered the whole event, code and length bytes included, and not just its
  // parameters.
  EXPECT_EQ(pin_request, std::vector<uint8>(bytes, bytes + size));
  // A disconnection is never offered; once a script has the transport open,
  // nothing is.
  InjectEvent(cA, {0x05, 0x04, 0x00, 0x01, 0x00, 0x13});
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, cA).Status());
  InjectEvent(cA, pin_request);
  // The script gets this PIN request because it was registered in time; the two earlier events
  // came before its open and were not queued for it. The reply also shows that the event has been
  // handled before the messages are checked.
  EXPECT_EQ(0, Wait(*client, cA, 0).Status());
  // WaitFor took the first offer out of the messages, so an offer code found here would come from
  // the disconnection or from the second PIN request.
  for (uint32 code : m_windows.Codes()) EXPECT_NE((uint32)eWMSG_event_offer, code);
  static_cast<BTLocalClient_t&>(*m_server).CloseTransport(cA);
  ASSERT_TRUE(m_windows.WaitFor(eWMSG_command_complete));
}

namespace {

// The order of the named parameters of an event, "transport" and
// "timestamp" left out.
std::vector<std::string> FieldNames(const BTEventContainer_t& event) {
  std::vector<std::string> names;
  for (int32 i = 0; i < event.CountParams(); i++) {
    std::string name = event.ParamName(i);
    if (name != "transport" && name != "timestamp") names.push_back(name);
  }
  return names;
}

}  // namespace

// All reports are made in one lambda and collected afterwards in the same order. A call that
// should produce nothing is thus caught by the next Wait, which would get the wrong event.
TEST_F(EventsTest, ReportEventsCarryTheirFieldsInOrder) {
  testenv::AssertCollector asserts;
  auto client = Connect();
  ASSERT_EQ(0, Open(*client, cA).Status());
  HCICommandInfo_t counts_command(DuplicateString("Read_Counts"), 0xB9, "diag");
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  RunOnServer([&] {
    BTRemoteClient_t* c = m_server->ClientAt(0);
    // Only the average and the first byte's time are marked as present. The minimum, the maximum
    // and the last byte's time stay unset, to show how a report carries values it does not have.
    ThroughputReportFields_t rx;
    rx.test_in_progress = false;
    rx.status = eSTAT_cancelled;  // ended by the windows, not by this client
    rx.connection_handle = 0x0B;
    rx.has_average = true;
    rx.average_throughput = 12345;
    rx.current_throughput = 100;
    rx.has_first_byte_time = true;
    rx.first_byte_time = {9, 5, 2, 17};
    rx.bytes_received = 0x100000002ull;
    c->SendThroughputRxReport(cA, rx, now);
    // Counts reach only a record that enabled the command.
    const DiagRunningCount_t counts[] = {{"Tx_Packets", 0x100000005ull}};
    // Not registered yet, so this call queues nothing; the same call after RegisterDiagEvent gives
    // the single event collected below.
    c->SendDiagRunningCounts(cA, &counts_command, counts, 1, now);
    c->RegisterDiagEvent(cA, &counts_command);
    c->SendDiagRunningCounts(cA, &counts_command, counts, 1, now);
    c->UnregisterDiagEvent(cA, &counts_command);
    // L2CAP states reach only records with direct L2CAP; state 1 never.
    c->SendL2CAPChannelState(cA, 0x40, nullptr, "HID Control", 2, now);
    c->EnableL2CAPDirect(cA);
    c->SendL2CAPChannelState(cA, 0x40, (const uint8*)"\x01\x02\x03\x04\x05\x06", "HID Control", 1, now);
    // Of the three channel states only this one is reported: the first came before direct L2CAP
    // was enabled, and the second was state 1.
    c->SendL2CAPChannelState(cA, 0x40, (const uint8*)"\x01\x02\x03\x04\x05\x06", "HID Control", 2, now);
    c->DisableL2CAPDirect(cA);
    c->SendDownloadStatus(cA, 3, 0, 2, 255, now);
    c->SendDownloadStatus(cA, 15, eSTAT_download_protocol_violation, 0, 40, now);
    // The HCI download's status query (6) has no event and is no error; a
    // state no machine enters is.
    c->SendDownloadStatus(cA, 6, 0, 0, 0, now);
    c->SendDownloadStatus(cA, 33, 0, 0, 0, now);
  });
  // Only state 33 raises this. The collector has to exist before the lambda runs in order to catch
  // it.
  EXPECT_TRUE(asserts.contains("Unhandled download state in ReportDownloadStatus"));

  BTEventContainer_t event = Wait(*client, cA, 0);
  EXPECT_EQ("throughput_rx_report", Str(event, "event"));
  EXPECT_EQ(eSTAT_cancelled, event.Status());
  EXPECT_EQ(0u, Int(event, "Test_In_Progress"));
  // Speeds come in hundredths: 12345 is 123 as a whole number and "123.45" as text, padded with
  // spaces to eight characters.
  EXPECT_EQ(123u, Int(event, "Average_Speed_KBit_Per_Second"));
  EXPECT_EQ("  123.45", Str(event, "Average_Speed_KBit_Per_SecondText"));
  // An unset speed is -1, read here as unsigned, and its text is "-1"; an unset time is an empty
  // text. The fields themselves stay in the event, as the full list below demands.
  EXPECT_EQ(0xFFFFFFFFu, Int(event, "Min_Speed_KBit_Per_Second"));
  EXPECT_EQ("-1", Str(event, "Max_Speed_KBit_Per_SecondText"));
  // The time {9, 5, 2, 17} is written with an unpadded hour, two digits each for minutes and
  // seconds, and three for milliseconds.
  EXPECT_EQ("9:05:02.017", Str(event, "First_Byte_Time"));
  EXPECT_EQ("", Str(event, "Last_Byte_Time"));
  // 64-bit counts are split into two 32-bit parameters: 0x100000002 gives high 1 and low 2. The
  // running counts do the same, with the high half under the name plus "_HIGH".
  EXPECT_EQ(1u, Int(event, "Bytes_Received_High"));
  EXPECT_EQ(2u, Int(event, "Bytes_Received_Low"));
  const std::vector<std::string> rx_fields = {
      "event", "Test_In_Progress", "Connection_Handle", "Elapsed_Time_ms", "Average_Speed_KBit_Per_Second",
      "Current_Speed_KBit_Per_Second", "Average_Speed_KBit_Per_SecondText", "Current_Speed_KBit_Per_SecondText",
      "Min_Speed_KBit_Per_Second", "Max_Speed_KBit_Per_Second", "Min_Speed_KBit_Per_SecondText",
      "Max_Speed_KBit_Per_SecondText", "First_Byte_Time", "Last_Byte_Time", "Bytes_Received_High",
      "Bytes_Received_Low", "Bit_Errors_High", "Bit_Errors_Low", "Dropped_Bytes_High", "Dropped_Bytes_Low"};
  EXPECT_EQ(rx_fields, FieldNames(event));

  event = Wait(*client, cA, 0);
  EXPECT_EQ("diag_running_count", Str(event, "event"));
  EXPECT_EQ("Read_Counts", Str(event, "diag_command"));
  EXPECT_EQ(5u, Int(event, "Tx_Packets"));
  EXPECT_EQ(1u, Int(event, "Tx_Packets_HIGH"));

  event = Wait(*client, cA, 0);
  EXPECT_EQ("l2cap_channel_up", Str(event, "event"));
  // An address the parameter memory has not seen is left out.
  EXPECT_EQ((std::vector<std::string>{"event", "Service", "Connection_Handle"}), FieldNames(event));
  EXPECT_EQ(0x40u, Int(event, "Connection_Handle"));

  event = Wait(*client, cA, 0);
  EXPECT_EQ((std::vector<std::string>{"event", "Attempts", "State"}), FieldNames(event));
  EXPECT_EQ(2u, Int(event, "Attempts"));
  EXPECT_EQ("Autobaud", Str(event, "State"));
  event = Wait(*client, cA, 0);
  EXPECT_EQ(eSTAT_download_protocol_violation, event.Status());
  // A failed download reports its status and the event name, without attempts or state.
  EXPECT_EQ((std::vector<std::string>{"event"}), FieldNames(event));
  EXPECT_EQ(eSTAT_timeout_elapsed, Wait(*client, cA, 0).Status());
}

// The letters M, C and O share one event name. An unknown letter and 0 give null, so a caller has
// to check the result before using it as text.
TEST(ManualDownloadEventTest, OperationNamesTheEvent) {
  struct Case {
    char operation;
    const char* name;
  } cases[] = {{'.', "download_write"},        {'E', "download_chip_erase"},   {'S', "download_sector_erase"},
               {'M', "download_media_select"}, {'C', "download_media_select"}, {'O', "download_media_select"},
               {'X', nullptr},                 {0, nullptr}};
  for (const Case& c : cases) {
    const char* name = BTRemoteClientServer_t::ManualDownloadEventName(c.operation);
    if (c.name == nullptr)
      EXPECT_EQ(nullptr, name) << c.operation;
    else
      EXPECT_STREQ(c.name, name) << c.operation;
  }
}

namespace {

// A controller on the far end of a pseudo-terminal that sends more ACL
// packets in one burst than a client may have waiting before its requests
// are refused, and an independent script that collects them one 'wevt' at a
// time: the request that collects is never the one refused, so the script
// gets every packet and the queue drains.
class ScriptDrainTest : public ServerFixture {
 protected:
  // The server goes first, so that its port does not lose the far end while it is still being
  // served. The descriptor is -1 when the test was skipped before opening the terminal.
  void TearDown() override {
    ServerFixture::TearDown();
    if (m_master >= 0) ::close(m_master);
  }
  int m_master = -1;
};

TEST_F(ScriptDrainTest, AScriptWaitingOneEventAtATimeDrainsAQueueAboveTheRefusalMark) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  m_master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(m_master, 0);
  // The far end can be opened only after grantpt and unlockpt, so both come before its path is
  // mapped to port 5 and the script opens it.
  ASSERT_EQ(0, grantpt(m_master));
  ASSERT_EQ(0, unlockpt(m_master));
  ASSERT_TRUE(SetSerialPortMapping(5, ptsname(m_master)));
  const char* cLine = "com5@115200nfc";
  // Between the mark of refusal and the mark of disconnection.
  constexpr int cPackets = BTRemoteClient_t::cRefuseRequestsAbove + 1000;
  // At or past the mark of disconnection the server could drop the script, and the test would no
  // longer be about refused requests.
  static_assert(cPackets < BTRemoteClient_t::cDisconnectAbove);

  const std::string output = testenv::Dir() + "/drain-script.txt";
  const std::string command = "python3 " + std::string(HARPWISE_SOURCE_DIR) + "/tests/server/scriptclient.py " +
                              std::to_string(m_port) + " " + cLine + " --drain " + std::to_string(cPackets) + " > " +
                              output + " 2>&1";
  // The pipe leads to the script's standard input, for the "go" below; its output therefore goes
  // to a file that is read after it has ended.
  FILE* script = popen(command.c_str(), "w");
  ASSERT_NE(nullptr, script);
  // The script has opened the line and set HCI.
  const bool ready = testenv::WaitFor([&] {
    bool set = false;
    RunOnServer([&] {
      BTTransport_t* transport = m_server->FindTransport(cLine);
      set = transport != nullptr && transport->Protocol().Protocol() == eBTTP_hci && m_server->CountClients() == 1;
    });
    return set;
  });
  if (ready) {
    std::vector<uint8> burst;
    for (int i = 0; i < cPackets; ++i) {
      // Packet type 2 is ACL data, followed by handle 1 with boundary flag 2 and length 4. The
      // data starts with the packet's number, low byte first, so that 300 gives 0x2C, 0x01 and the
      // packets can be told apart.
      const uint8 packet[] = {2, 0x01, 0x20, 4, 0, (uint8)i, (uint8)(i >> 8), 0xA5, 0x5A};
      burst.insert(burst.end(), packet, packet + sizeof packet);
    }
    size_t done = 0;
    // A terminal may take only part of a write, so the rest is sent from where it stopped. An
    // error ends the loop and shows in the comparison of sizes after it.
    while (done < burst.size()) {
      const ssize_t n = ::write(m_master, burst.data() + done, burst.size() - done);
      if (n <= 0) break;
      done += (size_t)n;
    }
    EXPECT_EQ(burst.size(), done);
    // All of them wait before the script asks for the first.
    EXPECT_TRUE(testenv::WaitFor([&] {
      int32 queued = -1;
      // If the server has dropped the script there is no client 0 to ask, and -1 lets the wait
      // fail instead.
      RunOnServer([&] { queued = m_server->CountClients() == 1 ? m_server->ClientAt(0)->CountQueuedEvents() : -1; });
      return queued == cPackets;
    }));
  }
  // Sent even when the line never became ready, so that the script is not left waiting for it and
  // pclose can return. The check of ready comes after that, when the script's output can be shown.
  std::fputs("go\n", script);
  std::fflush(script);
  const int status = pclose(script);
  std::ifstream file(output);
  std::stringstream text;
  text << file.rdbuf();
  ASSERT_TRUE(ready) << text.str();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << text.str();
  EXPECT_EQ(std::string::npos, text.str().find("FAIL")) << text.str();
  // An exit status of 0 does not prove that the draining took place; this line of the script does.
  EXPECT_NE(std::string::npos, text.str().find("ok   every ACL packet collected")) << text.str();
}

}  // namespace
