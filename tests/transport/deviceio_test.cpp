// The device I/O engine against a scripted device: what it asks the device
// for, what it cuts, logs and reports, and how queued writes end.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "assertcollector.h"
#include "btclientserver/btdeviceiohandler.h"
#include "scriptedtransport.h"

using namespace transporttest;

namespace {

// ScriptedTransport answers the engine from its reads and writes queues, one step per request to
// the device, and records the sizes asked for. Once a queue is empty the next request stays
// pending, which is why many tests end with a read under way.
class DeviceIOTest : public ::testing::Test {
 protected:
  // Also called from inside a test to get a fresh transport for each table row. It clears the info
  // lines that setting the protocol may have left, but not the owner's other records, so such a
  // test has to clear those itself.
  void SetUp() override {
    m_transport.reset(new ScriptedTransport(&m_owner, "com9@115200"));
    ASSERT_EQ(0, m_transport->SetProtocol(TranProtocol_t(eBTTP_hci, 115200, true, false), nullptr, nullptr));
    m_owner.infos.clear();
  }
  // Fills the request with 0, 1, 2 and so on and queues it without writing anything. The returned
  // pointer may still be used to change the bytes until AttemptWrite() runs.
  TransportWriteRequest_t* Queue(int32 size, uint16 context, BTCommandContainer_t* request = nullptr) {
    TransportWriteRequest_t* write = m_transport->AllocateWriteRequest(size, context, request);
    for (int32 i = 0; i < size; i++) write->Data()[i] = (uint8)i;
    m_transport->QueueWrite(write);
    return write;
  }
  bool InfoStartsWith(const std::string& prefix) const {
    for (const std::string& line : m_owner.infos)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // Declared before the transport so that it is destroyed after it: the transport keeps a pointer
  // to its owner.
  RecordingOwner m_owner;
  std::unique_ptr<ScriptedTransport> m_transport;
};

// ---- writing --------------------------------------------------------------------------

TEST_F(DeviceIOTest, APartlyCompletedWriteGoesOnAtOnceAndIsLoggedOnce) {
  BTCommandContainer_t request;
  Queue(300, cBDC_raw_bytes | cBDC_tx, &request);
  EXPECT_TRUE(m_transport->WriteTrigger()->IsSoftTriggered()) << "a queue that became non-empty is served next pass";
  m_transport->writes = {ScriptedTransport::Wrote(100), ScriptedTransport::Wrote(200)};
  m_transport->AttemptWrite();
  // The second request to the device is for the 300 - 100 = 200 bytes left. The remainder belongs
  // to the same write, so it is neither prepared again nor logged as a piece.
  EXPECT_EQ((std::vector<int32>{300, 200}), m_transport->write_asks);
  EXPECT_EQ(1, m_transport->prepared);
  EXPECT_EQ(1u, m_owner.logged.size());
  EXPECT_EQ(300u, m_owner.logged[0].bytes.size());
  EXPECT_EQ(0, m_owner.CompletionOf(&request));
  EXPECT_EQ(0, m_transport->CountPendingWrites());
}

// Requests the device writes together (a link layer's window of frames) go
// out in one call and otherwise end as one at a time would: each prepared
// before it goes, logged once, completed in order; what a call left over of
// a request goes on alone; a call that took nothing leaves the head to go
// alone, which then waits as usual.
TEST_F(DeviceIOTest, QueuedFramesGoOutTogetherAndEndAsOneAtATimeWould) {
  const uint16 frame = cBDC_slip_frame | cBDC_tx;
  const uint16 other = cBDC_raw_bytes | cBDC_tx;
  using S = ScriptedTransport;
  // gathered lists the sizes in each joint call and single the sizes asked for one request at a
  // time. prepared can exceed the queue length, because a request that a joint call did not touch
  // is prepared again before its next try.
  struct Case {
    const char* what;
    std::vector<uint16> queue;  // 10-byte requests of these contexts
    std::deque<S::Step> writes;
    std::vector<std::vector<int32>> gathered;
    std::vector<int32> single;
    int32 prepared;
    size_t logged;
    size_t completed;  // the first ones in queue order, each with status 0
  };
  // In the second row 15 of 30 bytes finish the first request and half of the second. Its last 5
  // bytes go alone without a new preparation, then the third is prepared again: 3 + 1 = 4. In the
  // third row the joint calls prepare 3 and 2 and the last single write 1, which makes 6. In the
  // fourth row the head is logged though it has not completed, so a log entry does not mean that a
  // write has ended.
  const Case cases[] = {
      {"all taken", {frame, frame, frame}, {S::Wrote(30)}, {{10, 10, 10}}, {}, 3, 3, 3},
      {"the call ends inside the second",
       {frame, frame, frame},
       {S::Wrote(15), S::Wrote(5), S::Wrote(10)},
       {{10, 10, 10}},
       {5, 10},
       4,
       3,
       3},
      {"the call ends at a boundary",
       {frame, frame, frame},
       {S::Wrote(10), S::Wrote(10), S::Wrote(10)},
       {{10, 10, 10}, {10, 10}},
       {10},
       6,
       3,
       3},
      {"nothing taken: the head waits alone", {frame, frame}, {S::Fails(cPending)}, {{10, 10}}, {10}, 3, 1, 0},
      {"only requests of the context go together",
       {frame, frame, other, frame},
       {S::Wrote(20), S::Wrote(10), S::Wrote(10)},
       {{10, 10}},
       {10, 10},
       4,
       4,
       4},
      {"a lone frame goes as before", {other, frame}, {S::Wrote(10), S::Wrote(10)}, {}, {10, 10}, 2, 2, 2},
  };
  // Kept to the end: a completion is found by the request's address.
  std::vector<std::unique_ptr<BTCommandContainer_t>> requests;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The owner outlives the transport that SetUp() replaces, so what the previous row recorded
    // would otherwise be counted again.
    m_owner.completions.clear();
    m_owner.logged.clear();
    m_transport->gathered_context = frame;
    // Requests of earlier rows stay in the vector, so this row's requests start at this index.
    const size_t first = requests.size();
    for (uint16 context : c.queue) {
      requests.emplace_back(new BTCommandContainer_t());
      Queue(10, context, requests.back().get());
    }
    m_transport->writes = c.writes;
    m_transport->AttemptWrite();
    EXPECT_EQ(c.gathered, m_transport->gathered_asks);
    EXPECT_EQ(c.single, m_transport->write_asks);
    EXPECT_EQ(c.prepared, m_transport->prepared);
    // CompletionOf gives 1 for a request that has not completed yet.
    for (size_t i = 0; i < c.queue.size(); i++)
      EXPECT_EQ(i < c.completed ? 0 : 1, m_owner.CompletionOf(requests[first + i].get())) << "request " << i;
    EXPECT_EQ((int32)(c.queue.size() - c.completed), m_transport->CountPendingWrites());
    ASSERT_EQ(c.logged, m_owner.logged.size());
    for (const auto& logged : m_owner.logged) EXPECT_EQ(10u, logged.bytes.size());
  }
}

TEST_F(DeviceIOTest, APendingWriteFinishesWhenTheDeviceSaysSo) {
  BTCommandContainer_t request;
  Queue(10, cBDC_raw_bytes | cBDC_tx, &request);
  // Both "no error" and "incomplete" mean the write is still under way.
  m_transport->writes = {ScriptedTransport::Fails(eSTAT_unknown_error)};
  m_transport->AttemptWrite();
  EXPECT_TRUE(m_transport->WaitingForWrite());
  m_transport->writes = {ScriptedTransport::Fails((status_t)0xC00003E4)};
  m_transport->AttemptWrite();
  EXPECT_TRUE(m_transport->WaitingForWrite());
  EXPECT_EQ(1, m_owner.CompletionOf(&request));
  // While a write is pending, the next AttemptWrite() takes up that same write instead of starting
  // a new one. Completion is reported once the device gives a byte count, and the log still holds
  // a single entry after three attempts.
  m_transport->writes = {ScriptedTransport::Wrote(10)};
  m_transport->AttemptWrite();
  EXPECT_FALSE(m_transport->WaitingForWrite());
  EXPECT_EQ(0, m_owner.CompletionOf(&request));
  EXPECT_EQ(1u, m_owner.logged.size());
}

TEST_F(DeviceIOTest, AFailedWriteIsReportedAndTheNextOneIsWritten) {
  BTCommandContainer_t first, second;
  Queue(4, cBDC_raw_bytes | cBDC_tx, &first);
  Queue(4, cBDC_raw_bytes | cBDC_tx, &second);
  const status_t failure = (status_t)0xC000001F;
  // Both steps are used up by one AttemptWrite() call: after the failure the engine goes straight
  // on to the second request.
  m_transport->writes = {ScriptedTransport::Fails(failure), ScriptedTransport::Wrote(4)};
  m_transport->AttemptWrite();
  EXPECT_EQ(failure, m_owner.CompletionOf(&first));
  EXPECT_EQ((std::vector<status_t>{failure}), m_owner.write_errors);
  EXPECT_EQ(0, m_owner.CompletionOf(&second));
}

TEST_F(DeviceIOTest, AWriteThatTakesNothingOrTooMuchFails) {
  struct Case {
    int32 taken;
    // Neither count can be the result of a 4-byte write that went well. Taking 0 bytes makes no
    // progress, so asking again for the rest might never end, and 5 is more than was offered. Each
    // ends the request with a status of its own.
    status_t status;
  } cases[] = {{0, (status_t)0xC0000026}, {5, (status_t)0xC000045D}};
  // Two separate objects, because a completion is looked up by the request's address.
  BTCommandContainer_t requests[2];
  for (int i = 0; i < 2; i++) {
    testenv::AssertCollector asserts;
    Queue(4, cBDC_raw_bytes | cBDC_tx, &requests[i]);
    m_transport->writes = {ScriptedTransport::Wrote(cases[i].taken)};
    m_transport->AttemptWrite();
    EXPECT_EQ(cases[i].status, m_owner.CompletionOf(&requests[i])) << cases[i].taken;
  }
}

TEST_F(DeviceIOTest, PacketsAreLoggedWithoutTheirTypeByteAndSCOBuffersOneByOne) {
  TransportWriteRequest_t* h4 = Queue(4, 0x3001);
  // Overwrites the type byte in front of the packet with 1, an HCI command. The log entry leaves
  // it out and carries the command context instead, so 1, 2, 3 remain of the four bytes.
  h4->Data()[0] = 1;
  TransportWriteRequest_t* sco = Queue(9, cBDC_sco_data | cBDC_tx);
  // Two SCO packets back to back, each with a two-byte handle, a length byte and its data: 3 + 2 =
  // 5 bytes and 3 + 1 = 4 bytes. They go to the device as one write of 9 bytes but are logged as
  // two packets.
  const uint8 two_sco[] = {0x01, 0x00, 2, 0xA, 0xB, 0x01, 0x00, 1, 0xC};
  memcpy(sco->Data(), two_sco, 9);
  m_transport->writes = {ScriptedTransport::Wrote(4), ScriptedTransport::Wrote(9)};
  m_transport->AttemptWrite();
  ASSERT_EQ(3u, m_owner.logged.size());
  EXPECT_EQ(B({1, 2, 3}), m_owner.logged[0].bytes);
  EXPECT_EQ(cBDC_hci_command | cBDC_tx, m_owner.logged[0].context);
  EXPECT_EQ(B({0x01, 0x00, 2, 0xA, 0xB}), m_owner.logged[1].bytes);
  EXPECT_EQ(B({0x01, 0x00, 1, 0xC}), m_owner.logged[2].bytes);
}

TEST_F(DeviceIOTest, AResetDuringAWriteLetsThatWriteFinishAndFailsTheOthers) {
  BTCommandContainer_t head, second, third;
  Queue(4, cBDC_raw_bytes | cBDC_tx, &head);
  Queue(4, cBDC_raw_bytes | cBDC_tx, &second);
  Queue(4, cBDC_raw_bytes | cBDC_tx, &third);
  m_transport->writes = {ScriptedTransport::Fails(cPending)};
  m_transport->AttemptWrite();
  ASSERT_TRUE(m_transport->WaitingForWrite());
  // With the head still at the device, the reset does not end the queued requests yet. They fail
  // in the AttemptWrite() that finishes the head, without being offered to the device, and the
  // head keeps its own good result.
  m_transport->HandleDeviceReset();
  EXPECT_EQ(1, m_owner.CompletionOf(&second)) << "nothing ends before the write in progress";
  m_transport->writes = {ScriptedTransport::Wrote(4)};
  m_transport->AttemptWrite();
  EXPECT_EQ(0, m_owner.CompletionOf(&head));
  EXPECT_EQ(eSTAT_device_was_reset, m_owner.CompletionOf(&second));
  EXPECT_EQ(eSTAT_device_was_reset, m_owner.CompletionOf(&third));
  // Failing queued requests because of a reset is reported through their completions and not as a
  // write error of the transport.
  EXPECT_TRUE(m_owner.write_errors.empty());
}

TEST_F(DeviceIOTest, AResetBetweenWritesFailsEveryQueuedWrite) {
  BTCommandContainer_t first, second;
  Queue(4, cBDC_raw_bytes | cBDC_tx, &first);
  Queue(4, cBDC_raw_bytes | cBDC_tx, &second);
  // No write has been started, so there is nothing to wait for and the queue is emptied within
  // this call.
  m_transport->HandleDeviceReset();
  EXPECT_EQ(eSTAT_device_was_reset, m_owner.CompletionOf(&first));
  EXPECT_EQ(eSTAT_device_was_reset, m_owner.CompletionOf(&second));
  EXPECT_EQ(0, m_transport->CountPendingWrites());
}

// head holds the bytes of the first queued write and context its kind. keep is handed to
// Restart(), and head_status is how that first write must end.
struct FlushCase {
  const char* name;
  uint16 context;
  Bytes head;
  bool keep;
  status_t head_status;
};

class FlushPendingWrites : public DeviceIOTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FlushPendingWrites, OnlyAWriteThatEndsTheProtocolMayCompleteWell) {
  const FlushCase& c = GetParam();
  BTCommandContainer_t head, other;
  TransportWriteRequest_t* write = m_transport->AllocateWriteRequest((int32)c.head.size(), c.context, &head);
  memcpy(write->Data(), c.head.data(), c.head.size());
  m_transport->QueueWrite(write);
  Queue(4, cBDC_raw_bytes | cBDC_tx, &other);
  // Restarting empties the queue. The plain write behind the head is aborted in every row,
  // whatever becomes of the head.
  m_transport->Restart(c.keep);
  EXPECT_EQ(c.head_status, m_owner.CompletionOf(&head));
  EXPECT_EQ(eSTAT_aborted_transport_shutdown, m_owner.CompletionOf(&other));
  EXPECT_EQ(0, m_transport->CountPendingWrites());
}


// The head completes with 0 only when keep is set and its bytes are a closing message. That is
// command 0xFC2E with no parameters, low opcode byte first and behind type byte 1 in context
// 0x3001, or, in the download reset context, the hex end record or a Z record. The other rows each
// break one condition: no keep, a parameter byte, type byte 8, or the right text in the firmware
// context.
INSTANTIATE_TEST_SUITE_P(
    Heads, FlushPendingWrites,
    ::testing::Values(FlushCase{"fc2e_h4_kept", 0x3001, B({1, 0x2E, 0xFC, 0}), true, 0},
                      FlushCase{"fc2e_plain_kept", 0x1001, B({0x2E, 0xFC, 0}), true, 0},
                      FlushCase{"fc2e_without_keep", 0x3001, B({1, 0x2E, 0xFC, 0}), false, eSTAT_aborted_transport_shutdown},
                      FlushCase{"fc2e_with_parameters", 0x3001, B({1, 0x2E, 0xFC, 1, 0}), true, eSTAT_aborted_transport_shutdown},
                      FlushCase{"fc2e_wrong_type_byte", 0x3001, B({8, 0x2E, 0xFC, 0}), true, eSTAT_aborted_transport_shutdown},
                      FlushCase{"hex_end_record", cBDC_download_reset | cBDC_tx,
                                Bytes({':', '0', '0', '0', '0', '0', '0', '0', '1', 'F', 'F'}), true, 0},
                      FlushCase{"z_record", cBDC_download_reset | cBDC_tx, Bytes({'Z', '1'}), true, 0},
                      FlushCase{"other_download_record", cBDC_download_firmware | cBDC_tx, Bytes({'Z', '1'}), true,
                                eSTAT_aborted_transport_shutdown}),
    [](const ::testing::TestParamInfo<FlushCase>& info) { return info.param.name; });

// ---- reading --------------------------------------------------------------------------

TEST_F(DeviceIOTest, ReadsAskForExactlyTheMissingBytes) {
  m_transport->reads = {ScriptedTransport::Read(B({4})), ScriptedTransport::Read(B({0x0E, 4})),
                        ScriptedTransport::Read(B({1, 3, 0x0C, 0}))};
  EXPECT_EQ(0, m_transport->AttemptRead());
  // The engine first asks for 3 bytes, enough to learn the packet's length. It gets 1 and asks for
  // the missing 2, then reads length 4 and asks for 4, and after the complete event it starts over
  // with 3. The first-byte flag is true where nothing is buffered, at the first and last request.
  EXPECT_EQ((std::vector<int32>{3, 2, 4, 3}), m_transport->read_asks);
  EXPECT_EQ((std::vector<bool>{true, false, false, true}), m_transport->first_byte_flags);
  ASSERT_EQ(1u, m_owner.events.size());
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), m_owner.events[0]);
  EXPECT_TRUE(m_transport->WaitingForRead());
}

TEST_F(DeviceIOTest, TheBufferGrowsToTheLargestPacketRounded) {
  // A header announcing 200 parameters, so the packet takes 203 bytes. The length is known after
  // the first read, so the buffer has to grow while it already holds three bytes.
  Bytes event = B({4, 0x0E, 200});
  event.resize(203, 0);
  m_transport->reads = {ScriptedTransport::Read(Bytes(event.begin(), event.begin() + 3)),
                        ScriptedTransport::Read(Bytes(event.begin() + 3, event.end()))};
  m_transport->AttemptRead();
  EXPECT_EQ(1u, m_owner.events.size());
  EXPECT_EQ(224, m_transport->ReadBufferCapacity());  // (203 + 32) rounded down to 16
}

TEST_F(DeviceIOTest, EndOfInputWithAPartialPacketIsAReadError) {
  // The empty read stands for the end of input. The two bytes before it are the start of an event
  // that can no longer be completed, so they are dumped to the info lines.
  m_transport->reads = {ScriptedTransport::Read(B({4, 0x0E})), ScriptedTransport::Read({})};
  EXPECT_EQ((status_t)0xC0000026, m_transport->AttemptRead());
  EXPECT_EQ((std::vector<status_t>{(status_t)0xC0000026}), m_owner.read_errors);
  EXPECT_TRUE(m_owner.InfoSeen("Rx before timeout: 04 0E"));
  EXPECT_FALSE(m_transport->WaitingForRead());
}

TEST_F(DeviceIOTest, AReadFailureIsReportedWithWhatWasBuffered) {
  const status_t failure = (status_t)0xC000048F;
  m_transport->reads = {ScriptedTransport::Read(B({4, 0x0E})), ScriptedTransport::Fails(failure)};
  EXPECT_EQ(failure, m_transport->AttemptRead());
  EXPECT_EQ((std::vector<status_t>{failure}), m_owner.read_errors);
  // The same two bytes as at the end of input, but the dump line says "error" here and "timeout"
  // there.
  EXPECT_TRUE(m_owner.InfoSeen("Rx before error: 04 0E"));
}

TEST_F(DeviceIOTest, ABreakConditionOnlyRestartsTheRead) {
  m_transport->reads = {ScriptedTransport::Fails(eSTAT_comm_break),
                        ScriptedTransport::Read(B({4, 0x10, 0}))};
  // The break uses up the first step and the event the second, both within this one call, and the
  // caller sees plain success.
  EXPECT_EQ(0, m_transport->AttemptRead());
  EXPECT_EQ(1u, m_owner.events.size());
  EXPECT_TRUE(m_owner.read_errors.empty());
}

TEST_F(DeviceIOTest, AskedToReadAgainTheEngineStartsAnotherRead) {
  m_transport->reads = {ScriptedTransport::Fails(eSTAT_read_again), ScriptedTransport::Read(B({4, 0x10, 0}))};
  EXPECT_EQ(0, m_transport->AttemptRead());
  EXPECT_EQ(1u, m_owner.events.size());
  // One request is answered with "again", one brings the whole three-byte event, and the third is
  // the read for the next packet, which stays pending.
  EXPECT_EQ(3u, m_transport->read_asks.size());
}

TEST_F(DeviceIOTest, StopCuttingWithBytesLeftDumpsThemAndSaysTheLengthIsWrong) {
  m_transport->reads = {ScriptedTransport::Read(B({0xEF, 0, 0})), ScriptedTransport::Read(B({1, 2, 3, 4, 5}))};
  EXPECT_EQ(eSTAT_data_length_mismatch, m_transport->AttemptRead());
  // The three bytes that opened the stream are not in the dump. Just the five that were still left
  // when cutting stopped are listed, and they are dropped from the buffer.
  EXPECT_TRUE(m_owner.InfoSeen("Rejected bytes: 01 02 03 04 05"));
  EXPECT_TRUE(m_owner.read_errors.empty()) << "stopping is not a read error";
  EXPECT_EQ(0, m_transport->BytesBuffered());
}

TEST_F(DeviceIOTest, StopCuttingWithNothingLeftIsNoFailure) {
  m_transport->reads = {ScriptedTransport::Read(B({0xEE, 0, 0}))};
  EXPECT_EQ(0, m_transport->AttemptRead());
  EXPECT_FALSE(m_transport->WaitingForRead()) << "no further read starts";
}

TEST_F(DeviceIOTest, AFramingErrorIsReportedOnceAndTheBytesDumped) {
  m_transport->reads = {ScriptedTransport::Read(B({0x09, 1, 2}))};
  EXPECT_EQ(eSTAT_unsupported_packet_type, m_transport->AttemptRead());
  EXPECT_EQ(1u, m_owner.read_errors.size());
  // Unlike a logged packet, the dump includes the type byte, since no packet was recognised.
  EXPECT_TRUE(m_owner.InfoSeen("Rejected bytes: 09 01 02"));
}

// flag becomes the owner's recover setting, and identifier decides whether the transport counts as
// a serial line. Skipping an unsupported packet needs both.
struct RecoverCase {
  const char* name;
  const char* identifier;
  bool flag;
  Bytes stream;
  bool recovered;
};

// Not based on DeviceIOTest, because the identifier differs from case to case and the transport is
// given it on construction.
class RecoverFromUnsupported : public ::testing::TestWithParam<RecoverCase> {};

TEST_P(RecoverFromUnsupported, SkipsThreeByteUnsupportedPacketsOnSerialLinesOnly) {
  const RecoverCase& c = GetParam();
  RecordingOwner owner;
  owner.recover = c.flag;
  ScriptedTransport transport(&owner, c.identifier);
  ASSERT_EQ(0, transport.SetProtocol(TranProtocol_t(eBTTP_hci, 115200, true, false), nullptr, nullptr));
  // The unsupported packet arrives as 3 bytes (or more), then an event.
  transport.reads = {ScriptedTransport::Read(c.stream), ScriptedTransport::Read(B({4, 0x10, 0}))};
  transport.AttemptRead();
  EXPECT_EQ(c.recovered, owner.InfoSeen("Ignoring Unsupported Packet"));
  EXPECT_EQ(c.recovered, owner.read_errors.empty());
  // After recovery the engine keeps reading, so the event in the second step is delivered. Without
  // it the first three bytes end reading, and that event is never fetched.
  EXPECT_EQ(c.recovered ? 1u : 0u, owner.events.size());
  if (!c.recovered) {
    ASSERT_EQ(1u, owner.read_errors.size());
    EXPECT_EQ(eSTAT_unsupported_packet_type, owner.read_errors[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecoverFromUnsupported,
                         ::testing::Values(RecoverCase{"three_bytes", "com9@115200", true, B({9, 1, 2}), true},
                                           RecoverCase{"flag_off", "com9@115200", false, B({9, 1, 2}), false},
                                           RecoverCase{"not_serial", "usb0", true, B({9, 1, 2}), false}),
                         [](const ::testing::TestParamInfo<RecoverCase>& info) { return info.param.name; });

TEST_F(DeviceIOTest, RawByteModeLogsReadsThatWerePending) {
  m_transport->EnableRawByteMode(true);
  // The first attempt leaves the read pending, so the bytes arrive through the later attempt that
  // finishes it. That is the path whose logging is checked here.
  m_transport->reads = {ScriptedTransport::Fails(cPending)};
  m_transport->AttemptRead();
  ASSERT_TRUE(m_transport->WaitingForRead());
  m_transport->reads = {ScriptedTransport::Read(B({4, 0x10, 0}))};
  m_transport->AttemptRead();
  EXPECT_TRUE(m_owner.InfoSeen("Read 3 bytes from transport: "));
  EXPECT_TRUE(m_owner.InfoSeen("      04 10 00 "));
}

TEST_F(DeviceIOTest, ACutThatClosesTheProtocolEndsReading) {
  // Command Complete of the vendor command that leaves HCI.
  m_transport->reads = {ScriptedTransport::Read(B({4, 0x0E, 4})), ScriptedTransport::Read(B({1, 0x2E, 0xFC, 0}))};
  // The event is cut as usual, but handling it sets the protocol to idle. The engine has to notice
  // this after the cut, because there is then no protocol to read a next packet for. It returns a
  // failure and starts no further read.
  EXPECT_EQ((status_t)0xC000045D, m_transport->AttemptRead());
  EXPECT_EQ(eBTTP_idle, m_transport->Protocol().Protocol());
  EXPECT_TRUE(m_owner.InfoSeen("Transport closed"));
  EXPECT_FALSE(m_transport->WaitingForRead());
}

TEST_F(DeviceIOTest, FlushReadBytesToLogLogsThemAsOnePacket) {
  m_transport->reads = {ScriptedTransport::Read(B({4, 0x0E}))};
  m_transport->AttemptRead();
  ASSERT_EQ(2, m_transport->BytesBuffered());
  m_transport->FlushReadBytesToLog(cBDC_download_protocol_violation, TimeStamp_t());
  EXPECT_EQ(0, m_transport->BytesBuffered());
  ASSERT_EQ(1u, m_owner.logged.size());
  // The bytes are an unfinished event, so they are logged exactly as buffered, type byte included,
  // under the context the caller passed.
  EXPECT_EQ(B({4, 0x0E}), m_owner.logged[0].bytes);
  EXPECT_EQ(cBDC_download_protocol_violation, m_owner.logged[0].context);
}

// The download machine logs and drops what is buffered when it ends, often
// while the read of a packet's rest is under way: what that read brings
// later starts the buffer, and the next packet is cut from it.
TEST_F(DeviceIOTest, BytesFlushedWhileAReadIsUnderWayLeaveItsBytesWhole) {
  m_transport->reads = {ScriptedTransport::Read(B({4, 0x0E, 2}))};
  m_transport->AttemptRead();
  ASSERT_TRUE(m_transport->WaitingForRead());
  m_transport->FlushReadBytesToLog(cBDC_download_protocol_violation, TimeStamp_t());
  EXPECT_EQ(0, m_transport->BytesBuffered());
  // The pending read was started behind three buffered bytes that are gone by now. Its two bytes
  // must land at the start of the buffer. Left at offset 3, they would not be cut as the header of
  // the event that the last byte completes.
  m_transport->reads = {ScriptedTransport::Read(B({4, 0x10})), ScriptedTransport::Read(B({0}))};
  m_transport->AttemptRead();
  EXPECT_EQ((std::vector<Bytes>{B({0x10, 0})}), m_owner.events);
  EXPECT_TRUE(m_owner.read_errors.empty());
}

TEST_F(DeviceIOTest, DumpLinesHoldThirtyTwoBytes) {
  Bytes event = B({4, 0x0E, 60});
  // The header announces 3 + 60 = 63 bytes but the stream holds 40, so the packet is still
  // incomplete when the third step fails and all 40 bytes are dumped.
  event.resize(40, 0xAB);
  m_transport->reads = {ScriptedTransport::Read(Bytes(event.begin(), event.begin() + 3)),
                        ScriptedTransport::Read(Bytes(event.begin() + 3, event.end())),
                        ScriptedTransport::Fails((status_t)0xC000048F)};
  m_transport->AttemptRead();
  size_t lines = 0;
  for (const std::string& line : m_owner.infos)
    if (line.rfind("Rx before error:", 0) == 0) {
      lines++;
      // Each dumped byte takes three characters, a blank and two digits. The 40 bytes split into
      // 32 and 8, which gives the two lines expected below.
      EXPECT_LE(line.size(), strlen("Rx before error:") + 32 * 3);
    }
  EXPECT_EQ(2u, lines);
}

}  // namespace
