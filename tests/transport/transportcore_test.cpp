// The transport core: registration and the close timer, protocol changes and
// their announcements, what commands and events change, and where finished
// writes go.
#include <gtest/gtest.h>

#include <memory>

#include "assertcollector.h"
#include "scriptedtransport.h"

using namespace transporttest;

namespace {

// Built from the protocol alone, so rate and flow control keep their defaults; the tests that care
// about line settings construct their own value.
const TranProtocol_t kHCI(eBTTP_hci);

// gtest builds a new fixture for each test, so the lists in m_owner start empty and indices such
// as protocol_changes[1] count from the test's own first call. Nothing runs in the background:
// timers and triggers advance when a test pumps the owner.
class TransportCoreTest : public ::testing::Test {
 protected:
  // Hands back a raw pointer that the caller must place. Tests that delete the transport
  // themselves wrap it in a unique_ptr; tests that let the close timer run to its end keep the raw
  // pointer, because the transport is gone by then and a second delete would follow.
  ScriptedTransport* Make(const char* identifier = "com9@115200") {
    ScriptedTransport* transport = new ScriptedTransport(&m_owner, identifier);
    m_owner.Serve(transport);
    return transport;
  }
  // Compares addresses without dereferencing them, so it may still be asked about a transport that
  // no longer exists.
  bool Removed(BTTransport_t* transport) const {
    for (BTTransport_t* t : m_owner.removed)
      if (t == transport) return true;
    return false;
  }
  // As a fixture member it outlives the locals of the test body, so a transport held in a
  // unique_ptr is destroyed while its owner, pool and timeout manager still exist.
  RecordingOwner m_owner;
};

// ---- registration and closing -------------------------------------------------------

TEST_F(TransportCoreTest, ReopeningWithinTheCloseDelayKeepsTheTransportAndItsProtocol) {
  std::unique_ptr<ScriptedTransport> transport(Make());
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  BTCommandContainer_t close;
  // A new transport already counts one client, so a single removal brings the count to zero and
  // returns true. ScheduleClose expects that count.
  ASSERT_TRUE(transport->RemoveRegisteredClient());
  transport->ScheduleClose(&close);
  EXPECT_TRUE(transport->CloseScheduled());
  // CompletionOf returns 1 when no completion is recorded, so 1 here means still pending and not a
  // status.
  EXPECT_EQ(1, m_owner.CompletionOf(&close)) << "the close waits for the transport to close";
  // Registering again calls off the pending close and completes the waiting request with success,
  // without any pumping.
  transport->AddRegisteredClient();
  EXPECT_EQ(0, m_owner.CompletionOf(&close));
  EXPECT_FALSE(transport->CloseScheduled());
  EXPECT_EQ(eBTTP_hci, transport->Protocol().Protocol());
  // The condition never holds, so this pumps for the full 30 ms and its false result is ignored. A
  // close timer left running and due in that time would fire here and show up in the two checks
  // below.
  m_owner.PumpUntil([] { return false; }, 30);
  EXPECT_FALSE(Removed(transport.get()));
  EXPECT_FALSE(transport->device_closed);
}

TEST_F(TransportCoreTest, TheLastCloseEndsTheTransportAfterTheDelay) {
  ScriptedTransport* transport = Make();
  transport->AddRegisteredClient();
  // Two clients are registered at this point, the initial one and the one just added; the return
  // value turns true when the second of them leaves.
  EXPECT_FALSE(transport->RemoveRegisteredClient()) << "another client still has it open";
  ASSERT_TRUE(transport->RemoveRegisteredClient());
  BTCommandContainer_t close;
  transport->ScheduleClose(&close);
  ASSERT_TRUE(m_owner.PumpUntil([&] { return Removed(transport); }));
  // transport is gone now
  EXPECT_TRUE(m_owner.InfoSeen("Transport closed"));
  EXPECT_EQ(0, m_owner.CompletionOf(&close));
  // A timeout left in the owner's manager would refer to a transport that no longer exists.
  EXPECT_EQ(0, m_owner.timeouts.CountTimeouts());
}

TEST_F(TransportCoreTest, ShutDownClosesWithoutARequestAndASecondScheduleChangesNothing) {
  ScriptedTransport* transport = Make();
  ASSERT_TRUE(transport->RemoveRegisteredClient());
  // With a null request the close has nobody to answer, yet the timer must still run and end the
  // transport.
  transport->ScheduleClose(nullptr);
  const uint64 expiry = transport->ExpirationTime();
  transport->ScheduleClose(nullptr);
  // An unchanged expiry shows that the second call does not push the close further back.
  EXPECT_EQ(expiry, transport->ExpirationTime());
  ASSERT_TRUE(m_owner.PumpUntil([&] { return Removed(transport); }));
  EXPECT_EQ(1u, m_owner.removed.size());
}

// No client is removed first, so the initial registration still counts when the close is
// scheduled.
TEST_F(TransportCoreTest, SchedulingACloseWhileClientsRemainIsReported) {
  testenv::AssertCollector asserts;
  std::unique_ptr<ScriptedTransport> transport(Make());
  transport->ScheduleClose(nullptr);
  EXPECT_TRUE(asserts.contains("m_registered_clients == 0"));
  transport->Cancel();
}

// ---- protocol -----------------------------------------------------------------------

TEST_F(TransportCoreTest, AnnouncementsNameTheProtocolAndForSerialLinesTheRate) {
  // The third constructor argument is flow control and the fourth selects slip. On a serial
  // identifier the text gains the rate, then "slip" if that is set, or "nfc" if both flags are
  // false: 115200, false, true gives "@ 115200 slip". The usb and net identifiers get no rate, and
  // idle is announced as a closed transport.
  struct Case {
    const char* identifier;
    TranProtocol_t protocol;
    const char* text;
  } cases[] = {
      {"usb0", TranProtocol_t(eBTTP_hci), "Protocol set to HCI"},
      {"net10.0.0.1", TranProtocol_t(eBTTP_hci), "Protocol set to HCI"},
      {"com3@115200", TranProtocol_t(eBTTP_hci, 115200, true, false), "Protocol set to HCI @ 115200"},
      {"com3@115200", TranProtocol_t(eBTTP_hci, 115200, false, true), "Protocol set to HCI @ 115200 slip"},
      {"com3@115200", TranProtocol_t(eBTTP_hci, 115200, false, false), "Protocol set to HCI @ 115200 nfc"},
      {"usb0", TranProtocol_t(eBTTP_download), "Protocol set to download"},
      {"com3@115200", TranProtocol_t(eBTTP_download, 3000000, true, false), "Protocol set to download @ 3000000"},
      {"com3@115200", TranProtocol_t(eBTTP_download, 115200, false, false), "Protocol set to download @ 115200 nfc"},
      {"usb0", TranProtocol_t(eBTTP_idle), "Transport closed"},
  };
  for (const Case& c : cases) {
    // A fresh owner per case keeps the counts below at one. It is declared before the transport so
    // that it is destroyed after it.
    RecordingOwner owner;
    ScriptedTransport transport(&owner, c.identifier);
    ASSERT_EQ(0, transport.SetProtocol(c.protocol, nullptr, nullptr));
    ASSERT_FALSE(owner.infos.empty());
    EXPECT_EQ(c.text, owner.infos.back()) << c.identifier;
    ASSERT_EQ(1u, owner.protocol_changes.size());
    EXPECT_EQ(0, owner.protocol_changes[0].status);
    EXPECT_EQ(c.protocol.Protocol(), owner.protocol_changes[0].protocol.Protocol());
  }
}

TEST_F(TransportCoreTest, WhileTheProtocolChangesItReadsAsChangingWithThePreviousRate) {
  std::unique_ptr<ScriptedTransport> transport(Make());
  ASSERT_EQ(0, transport->SetProtocol(TranProtocol_t(eBTTP_hci, 921600, false, false), nullptr, nullptr));
  ASSERT_EQ(0, transport->SetProtocol(TranProtocol_t(eBTTP_download), nullptr, nullptr));
  ASSERT_EQ(2u, transport->protocol_during_change.size());
  // Index 1 is the second change, from HCI to download. The download value names no rate, so
  // 921600 and the missing flow control can only come from the protocol being left.
  const TranProtocol_t changing = transport->protocol_during_change[1];
  EXPECT_EQ(eBTTP_changing, changing.Protocol());
  EXPECT_EQ(921600u, changing.BaudRate());
  EXPECT_FALSE(changing.FlowControl());
  // The transport is handed the real former protocol, not the interim changing value.
  EXPECT_EQ(eBTTP_hci, transport->previous_protocols[1].Protocol());
}

TEST_F(TransportCoreTest, AFailedChangeLeavesIdleAndIsStillAnnouncedToTheWindows) {
  std::unique_ptr<ScriptedTransport> transport(Make("usb0"));
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  // Set after the first change has succeeded, so just the second one fails.
  transport->fail_protocol_with = eSTAT_unsupported_protocol_feature;
  // Drops the line from the successful HCI change so that the emptiness check covers the failed
  // one. protocol_changes is not cleared, which is why the failure is found at index 1.
  m_owner.infos.clear();
  EXPECT_EQ(eSTAT_unsupported_protocol_feature, transport->SetProtocol(TranProtocol_t(eBTTP_download), nullptr, nullptr));
  // The transport does not fall back to HCI, the protocol it had before the attempt.
  EXPECT_EQ(eBTTP_idle, transport->Protocol().Protocol());
  EXPECT_TRUE(m_owner.infos.empty()) << "nothing is announced as set";
  ASSERT_EQ(2u, m_owner.protocol_changes.size());
  EXPECT_EQ(eSTAT_unsupported_protocol_feature, m_owner.protocol_changes[1].status);
  EXPECT_EQ(eBTTP_idle, m_owner.protocol_changes[1].protocol.Protocol());
}

TEST_F(TransportCoreTest, EnteringHCIForgetsTheConnectionGroupsOnlyWhenComingFromElsewhere) {
  std::unique_ptr<ScriptedTransport> transport(Make("usb0"));
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  // The second call goes from HCI to HCI and leaves the count at 1; passing through idle below
  // makes the next entry count again.
  EXPECT_EQ(1, m_owner.cleared_connections);
  ASSERT_EQ(0, transport->SetProtocol(TranProtocol_t(eBTTP_idle), nullptr, nullptr));
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  EXPECT_EQ(2, m_owner.cleared_connections);
}

TEST_F(TransportCoreTest, LeavingTheProtocolFailsWhatIsQueued) {
  std::unique_ptr<ScriptedTransport> transport(Make("usb0"));
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  BTCommandContainer_t request;
  // The opcode is sent low byte first, so 03 0C is 0x0C03, followed by a parameter length of zero.
  const Bytes reset = B({0x03, 0x0C, 0});
  transport->WriteHCICommandPacket(reset.data(), &request, false);
  // No pump runs between the write and this call, so the request is still outstanding when the
  // protocol is left, and it must be completed with the abort status instead of being lost.
  ASSERT_EQ(0, transport->ShutDownProtocol());
  EXPECT_EQ(eSTAT_aborted_transport_shutdown, m_owner.CompletionOf(&request));
  EXPECT_FALSE(transport->Closing());
}

// ---- events ---------------------------------------------------------------------------

TEST_F(TransportCoreTest, EveryEventGoesToTheServerFirst) {
  std::unique_ptr<ScriptedTransport> transport(Make());
  // Byte 1 of an event is its parameter length, and the recorder copies that many bytes plus two.
  // The 64-handle event would need 1 + 64 * 4 = 257 parameter bytes but carries 5; the next one
  // names one handle, which takes 5, but carries 6. Handling must go by the real length, not by
  // the handle count.
  const Bytes events[] = {
      B({0x0E, 4, 1, 3, 0x0C, 0}),
      // Number Of Completed Packets with 64 handles, and one whose length does not match.
      B({0x13, 5, 64, 1, 0, 1, 0}),
      B({0x13, 6, 1, 1, 0, 1, 0, 0}),
      B({0x0E, 10, 2, 0x09, 0x10, 0, 1, 2, 3, 4, 5, 6}),
  };
  for (const Bytes& e : events) EXPECT_TRUE(transport->HandleEvent(e.data(), TimeStamp_t()));
  ASSERT_EQ(4u, m_owner.events.size());
  // Comparing whole byte strings shows that the inconsistent events are passed on unaltered too.
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(events[i], m_owner.events[i]);
}

TEST_F(TransportCoreTest, AResetCompleteFailsTheQueuedWrites) {
  std::unique_ptr<ScriptedTransport> transport(Make());
  ASSERT_EQ(0, transport->SetProtocol(TranProtocol_t(eBTTP_hci, 115200, true, false), nullptr, nullptr));
  BTCommandContainer_t request;
  const Bytes command = B({0x01, 0x10, 0});
  transport->WriteHCICommandPacket(command.data(), &request, false);
  // A failed reset changes nothing; a successful one ends the writes.
  transport->HandleEvent(B({0x0E, 4, 1, 3, 0x0C, 0x01}).data(), TimeStamp_t());
  // The 1 means no completion yet; it is unrelated to the status byte 0x01 in the event above.
  EXPECT_EQ(1, m_owner.CompletionOf(&request));
  transport->HandleEvent(B({0x0E, 4, 1, 3, 0x0C, 0x00}).data(), TimeStamp_t());
  EXPECT_EQ(eSTAT_device_was_reset, m_owner.CompletionOf(&request));
}

TEST_F(TransportCoreTest, TheVendorBaudRateCompleteStopsCuttingOnlyOnSerialTransports) {
  // Bytes 0x18 0xFC form opcode 0xFC18. Success on a serial line makes HandleEvent return false,
  // so that cutting of further packets stops, and posts one protocol change to the owner. A
  // failure status, or a transport that is not serial, returns true and posts nothing.
  struct Case {
    const char* identifier;
    uint8 status;
    bool result;
    size_t posted;
  } cases[] = {{"com9@115200", 0, false, 1}, {"com9@115200", 0x12, true, 0}, {"usb0", 0, true, 0}};
  for (const Case& c : cases) {
    RecordingOwner owner;
    ScriptedTransport transport(&owner, c.identifier);
    EXPECT_EQ(c.result, transport.HandleEvent(B({0x0E, 4, 1, 0x18, 0xFC, c.status}).data(), TimeStamp_t()))
        << c.identifier << " " << (int)c.status;
    EXPECT_EQ(c.posted, owner.posted_protocols.size());
  }
}

TEST_F(TransportCoreTest, TheVendorCommandThatLeavesHCIShutsTheProtocolDown) {
  std::unique_ptr<ScriptedTransport> transport(Make("usb0"));
  ASSERT_EQ(0, transport->SetProtocol(kHCI, nullptr, nullptr));
  // Opcode 0xFC2E with status 0 takes the transport to idle within this call, yet the result stays
  // true because there is no rate switch to wait for.
  EXPECT_TRUE(transport->HandleEvent(B({0x0E, 4, 1, 0x2E, 0xFC, 0}).data(), TimeStamp_t()));
  EXPECT_EQ(eBTTP_idle, transport->Protocol().Protocol());
  // The closing flag was set while it happened.
  ASSERT_EQ(2u, transport->previous_protocols.size());
  EXPECT_FALSE(transport->Closing());
}

// ---- finished writes ------------------------------------------------------------------

TEST_F(TransportCoreTest, ACLCompletionGoesOnlyToSocketClientsThatAskedForIt) {
  std::unique_ptr<ScriptedTransport> transport(Make());
  struct Case {
    // Client 1000 stands for a socket client. Ids 0 and 2 get no report even though they ask for
    // one, and 1000 gets none when it does not ask.
    uint32 client;
    bool report;
    bool expected;
  } cases[] = {{1000, true, true}, {0, true, false}, {2, true, false}, {1000, false, false}};
  for (const Case& c : cases) {
    m_owner.acl_completes.clear();
    TransportWriteRequest_t* write = transport->AllocateWriteRequest(6, 0x3003, nullptr);
    // A leading packet type 2, then the handle field 0x2134 low byte first, a data length of 1 and
    // one data byte. The upper four bits of the field are flags, so the reported handle is 0x0134.
    const uint8 packet[] = {2, 0x34, 0x21, 1, 0, 9};
    memcpy(write->Data(), packet, 6);
    write->SetClientID(c.client);
    write->SetReportCompletion(c.report);
    // A failing status is used so that the check below can tell that it is passed through to the
    // client and not replaced by success.
    transport->HandleWriteCompleted(write, eSTAT_connection_lost);
    ASSERT_EQ(c.expected ? 1u : 0u, m_owner.acl_completes.size()) << c.client;
    if (c.expected) {
      EXPECT_EQ(0x0134, m_owner.acl_completes[0].first);
      EXPECT_EQ(eSTAT_connection_lost, m_owner.acl_completes[0].second);
    }
  }
  // Four writes were allocated but one is free, because each was returned before the next was
  // taken.
  EXPECT_EQ(1, m_owner.pool.CountFree(0)) << "every finished write returns to the pool, and is taken again";
}

TEST_F(TransportCoreTest, ARequestCompletesWhenItsLastWriteIsDoneOrAtOnceOnFailure) {
  std::unique_ptr<ScriptedTransport> transport(Make());
  BTCommandContainer_t success_request, failure_request;
  // Both writes are tied to the same request, so it has two outstanding when the first finishes.
  TransportWriteRequest_t* a = transport->AllocateWriteRequest(2, 0x1005, &success_request);
  TransportWriteRequest_t* b = transport->AllocateWriteRequest(2, 0x1005, &success_request);
  transport->HandleWriteCompleted(a, 0);
  // Still pending: the owner detaches the finished write and holds back a success while another
  // write remains.
  EXPECT_EQ(1, m_owner.CompletionOf(&success_request));
  transport->HandleWriteCompleted(b, 0);
  EXPECT_EQ(0, m_owner.CompletionOf(&success_request));

  TransportWriteRequest_t* c = transport->AllocateWriteRequest(2, 0x1005, &failure_request);
  TransportWriteRequest_t* d = transport->AllocateWriteRequest(2, 0x1005, &failure_request);
  transport->HandleWriteCompleted(c, eSTAT_device_was_reset);
  EXPECT_EQ(eSTAT_device_was_reset, m_owner.CompletionOf(&failure_request));
  // The request has already completed with the failure, so this late success must neither add a
  // completion nor overwrite the status.
  transport->HandleWriteCompleted(d, 0);
  // Two completions are recorded in total, one per request; taking away the one for
  // success_request leaves 1.
  EXPECT_EQ(1u, m_owner.completions.size() - 1) << "a request completes once";
}

// ---- information lines ----------------------------------------------------------------

TEST_F(TransportCoreTest, ParameterErrorsNameTheParameter) {
  std::unique_ptr<ScriptedTransport> transport(Make());
  // An invalid connection handle shares the wording of an invalid parameter, while a status
  // without wording of its own falls back to the general form with the error text and code.
  struct Case {
    status_t status;
    const char* line;
  } cases[] = {
      {eSTAT_missing_parameter, "Missing parameter \"Handle\""},
      {eSTAT_invalid_parameter, "Invalid parameter \"Handle\""},
      {eSTAT_invalid_connection_handle, "Invalid parameter \"Handle\""},
      {eSTAT_value_out_of_bounds, "Parameter \"Handle\" error: Parameter value out of bounds (E0010078)"},
  };
  // Keeps all requests alive until the end. The owner finds completions by address and returns the
  // first match, so a freed request whose address was reused would yield the status of an earlier
  // case.
  std::vector<std::unique_ptr<BTCommandContainer_t>> requests;
  for (const Case& c : cases) {
    requests.emplace_back(new BTCommandContainer_t());
    transport->CompleteCommandWithParameterError(requests.back().get(), c.status, "Handle");
    EXPECT_EQ(c.line, m_owner.infos.back());
    EXPECT_EQ(c.status, m_owner.CompletionOf(requests.back().get()));
  }
}

TEST_F(TransportCoreTest, ErrorsReachTheServer) {
  std::unique_ptr<ScriptedTransport> transport(Make());
  transport->HandleReadError(eSTAT_unsupported_packet_type);
  transport->HandleWriteError((status_t)0xC000001F, TimeStamp_t());
  // Comparing whole lists shows that each error arrived once, in its own list and with its status
  // unchanged.
  EXPECT_EQ((std::vector<status_t>{eSTAT_unsupported_packet_type}), m_owner.read_errors);
  EXPECT_EQ((std::vector<status_t>{(status_t)0xC000001F}), m_owner.write_errors);
}

TEST_F(TransportCoreTest, RawBytesAreRefusedWhereThereIsNoRawByteMode) {
  std::unique_ptr<ScriptedTransport> transport(Make("usb0"));
  BTCommandContainer_t request;
  request.AddStringParameter("RawBytes", "01 02");
  // The request must be completed with an error; if it were merely ignored, CompletionOf would
  // return 1 and the client would wait for an answer.
  transport->SendRawBytes(&request);
  EXPECT_EQ(eSTAT_unsupported_packet_type, m_owner.CompletionOf(&request));
}

}  // namespace
