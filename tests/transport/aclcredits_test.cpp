// The ACL part of a transport on its own: write credits per handle, cutting
// and queueing, the buffer-size questions, Number Of Completed Packets, the
// LE buffers, closing and resets, the sharing of credits among throughput
// tests (small doubles on the real bases), and the connection registries as
// the transport feeds them from its events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btclientserver/writecredits.h"
#include "scriptedtransport.h"

using namespace transporttest;

namespace {

// A transport whose ACL writes and commands are recorded; each ACL write is
// done (written to the device) at once.
class ACLTransport : public ScriptedTransport {
 public:
  using ScriptedTransport::ScriptedTransport;
  void WriteHCICommandPacket(const uint8* packet, BTCommandContainer_t* request, bool pti8) override {
    commands.push_back(Bytes(packet, packet + 3 + packet[2]));
  }
  void WriteACLPacket(TransportWriteRequest_t* request) override {
    written.push_back(Bytes(request->Data(), request->Data() + request->Size()));
    HandleWriteCompleted(request, 0);
  }
  void HandleDisconnection(uint16 handle) override {}
  std::vector<Bytes> commands, written;
};

Bytes CommandComplete(uint16 opcode, Bytes parameters) {
  Bytes event = {0x0E, (uint8)(3 + parameters.size()), 0x01, (uint8)opcode, (uint8)(opcode >> 8)};
  event.insert(event.end(), parameters.begin(), parameters.end());
  return event;
}
Bytes ReadBufferSize(uint16 length, uint16 count) {
  return CommandComplete(0x1005, {0x00, (uint8)length, (uint8)(length >> 8), 64, (uint8)count, (uint8)(count >> 8), 8, 0});
}
Bytes LEReadBufferSize(uint16 length, uint8 count) {
  return CommandComplete(0x2002, {0x00, (uint8)length, (uint8)(length >> 8), count});
}
Bytes NOCP(std::vector<std::pair<uint16, uint16>> entries) {
  Bytes event = {0x13, (uint8)(1 + 4 * entries.size()), (uint8)entries.size()};
  for (auto [handle, count] : entries)
    event.insert(event.end(), {(uint8)handle, (uint8)(handle >> 8), (uint8)count, (uint8)(count >> 8)});
  return event;
}
Bytes ConnectionComplete(uint16 handle, Bytes remote, uint8 status = 0) {
  Bytes event = {0x03, 11, status, (uint8)handle, (uint8)(handle >> 8)};
  event.insert(event.end(), remote.begin(), remote.end());
  event.insert(event.end(), {0x01, 0x00});
  return event;
}
Bytes DisconnectionComplete(uint16 handle) { return {0x05, 4, 0x00, (uint8)handle, (uint8)(handle >> 8), 0x13}; }
Bytes ReadBDAddr(Bytes address) {
  Bytes parameters = {0x00};
  parameters.insert(parameters.end(), address.begin(), address.end());
  return CommandComplete(0x1009, parameters);
}

const Bytes kReadBufferSizeCommand = {0x05, 0x10, 0x00};
const Bytes kLEReadBufferSizeCommand = {0x02, 0x20, 0x00};

class ACLCredits : public ::testing::Test {
 protected:
  void SetUp() override { transport = std::make_unique<ACLTransport>(&owner, "com8@115200"); }
  void Event(const Bytes& event) { transport->HandleEvent(event.data(), TimeStamp_t()); }
  status_t Send(uint16 handle, size_t count, uint8 boundary = 0x20, bool proprietary = false) {
    Bytes data(count);
    for (size_t i = 0; i < count; i++) data[i] = (uint8)(i + 1);
    return transport->SendInternalACLData(data.data(), (int32)count, handle, boundary, 0, 1, "test", proprietary);
  }
  // 'sacl' from a script client (its completions are reported).
  status_t SendAsScript(uint16 handle, size_t count) {
    Bytes data(count);
    for (size_t i = 0; i < count; i++) data[i] = (uint8)(i + 1);
    BTCommandContainer_t request(1500);
    request.SetConnectionHandle(handle);
    request.SetData(data.data(), (int32)count);
    request.SetPacketBoundaryFlag(0x20);
    request.SetBroadcastFlag(0);
    transport->SendACLData(&request);
    return owner.CompletionOf(&request);
  }
  // Header bits and length of each written fragment.
  std::vector<std::pair<int, int>> Fragments() const {
    std::vector<std::pair<int, int>> result;
    for (const Bytes& w : transport->written) result.push_back({w[2] & 0xF0, w[3] | (w[4] << 8)});
    return result;
  }

  RecordingOwner owner;
  std::unique_ptr<ACLTransport> transport;
};

TEST(WriteCreditsTest, CountsPerHandleAndReturnsNoMoreThanInFlight) {
  WriteCredits_t credits;
  credits.SetMaxCredits(4);
  credits.ConsumeCredit(1);
  credits.ConsumeCredit(1);
  credits.ConsumeCredit(2);
  EXPECT_EQ(1, credits.ACLCreditsAvailable());
  EXPECT_EQ(2, credits.InFlight(1));
  uint16 returned = 0;
  EXPECT_TRUE(credits.ReturnCredits(1, 5, returned));  // more than in flight
  EXPECT_EQ(2, returned);
  EXPECT_FALSE(credits.ReturnCredits(7, 1, returned));  // never written on
  EXPECT_EQ(0, returned);
  // The count changes while one write is in flight: it keeps its credit.
  credits.SetMaxCredits(10);
  EXPECT_EQ(9, credits.ACLCreditsAvailable());
  credits.ConnectionClosed(2);
  EXPECT_EQ(10, credits.ACLCreditsAvailable());
  EXPECT_EQ(0, credits.CountEntries());
  // The table grows past its first block.
  for (uint16 h = 0; h < 9; h++) credits.ConsumeCredit(h);
  EXPECT_EQ(9, credits.CountEntries());
  EXPECT_EQ(9, credits.TotalInFlight());
  credits.Reset();
  EXPECT_EQ(0, credits.MaxCredits());
  EXPECT_EQ(0, credits.CountEntries());
}

TEST_F(ACLCredits, DataBeforeTheSizeWaitsWholeThenGoesOutCut) {
  ASSERT_EQ(0, SendAsScript(0x001, 1000));
  EXPECT_EQ(std::vector<Bytes>{kReadBufferSizeCommand}, transport->commands);
  EXPECT_TRUE(transport->written.empty());
  EXPECT_EQ(1, transport->CountPendingFragments());
  Event(ReadBufferSize(339, 10));
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0x20, 339}, {0x10, 339}, {0x10, 322}}), Fragments());
  EXPECT_EQ(7, transport->BRCredits().ACLCreditsAvailable());
  EXPECT_EQ(0, transport->CountPendingFragments());
  // Only the last fragment reports completion.
  ASSERT_EQ(1u, owner.acl_completes.size());
  EXPECT_EQ(0, owner.acl_completes[0].second);
  // The bytes join back in order, behind the H4 type byte and the header.
  Bytes joined;
  for (const Bytes& w : transport->written) {
    EXPECT_EQ(2, w[0]);
    joined.insert(joined.end(), w.begin() + 5, w.end());
  }
  ASSERT_EQ(1000u, joined.size());
  for (size_t i = 0; i < joined.size(); i++) ASSERT_EQ((uint8)(i + 1), joined[i]) << i;
}

TEST_F(ACLCredits, FragmentsWaitForCreditsThatCompletedPacketsReturn) {
  Event(ReadBufferSize(100, 2));
  ASSERT_EQ(0, Send(0x005, 450, 0x20, true));  // proprietary: first boundary 0x30
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0x30, 100}, {0x10, 100}}), Fragments());
  EXPECT_EQ(3, transport->CountPendingFragments());
  Event(NOCP({{0x005, 1}}));
  EXPECT_EQ(3u, transport->written.size());
  // Five completions with two in flight: two return, and the excess is a
  // read error.
  Event(NOCP({{0x005, 5}}));
  EXPECT_EQ(std::vector<status_t>{eSTAT_more_credits_than_writes}, owner.read_errors);
  EXPECT_EQ(5u, transport->written.size());
  EXPECT_EQ((std::pair<int, int>{0x10, 50}), Fragments().back());
  EXPECT_TRUE(owner.InfoSeen("Write credits = 0x1 (Number of Completed Packets event)"));
}

TEST_F(ACLCredits, LEHandlesUseTheirOwnBuffersOrShareTheBREDROnes) {
  struct Case {
    uint16 le_length;
    std::vector<Bytes> commands;
    int fragment;
  } cases[] = {{27, {kLEReadBufferSizeCommand}, 27},
               {0, {kLEReadBufferSizeCommand, kReadBufferSizeCommand}, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.le_length);
    SetUp();
    ASSERT_EQ(0, Send(0x040, 60));
    Event(LEReadBufferSize(c.le_length, 4));
    if (c.le_length == 0) Event(ReadBufferSize(200, 3));
    EXPECT_EQ(c.commands, transport->commands);
    ASSERT_FALSE(transport->written.empty());
    EXPECT_EQ(std::min(60, c.fragment), Fragments()[0].second);
    EXPECT_EQ(c.le_length != 0, transport->LEACLBufferSize() != 0);
    EXPECT_TRUE(transport->LEBufferSizeKnown());
  }
  EXPECT_EQ(2, transport->BRCredits().ACLCreditsAvailable());  // shared: BR/EDR credit used
}

TEST_F(ACLCredits, DisconnectionAndResetFailWhatIsQueued) {
  Event(ReadBufferSize(10, 1));
  ASSERT_EQ(0, SendAsScript(0x001, 30));
  ASSERT_EQ(0, SendAsScript(0x002, 30));
  EXPECT_EQ(5, transport->CountPendingFragments());
  Event(DisconnectionComplete(0x001));
  // Handle 1's queued fragments failed (its last reported the loss), its
  // credit came back, and handle 2 went on.
  ASSERT_EQ(1u, owner.acl_completes.size());
  EXPECT_EQ((std::pair<uint16, status_t>{0x001, eSTAT_connection_lost}), owner.acl_completes[0]);
  EXPECT_EQ(2u, transport->written.size());
  EXPECT_EQ(0x02, transport->written[1][1]);
  EXPECT_EQ(2, transport->CountPendingFragments());
  // The reset fails the rest with "Device was reset" and forgets the size.
  Event(CommandComplete(0x0C03, {0x00}));
  ASSERT_EQ(2u, owner.acl_completes.size());
  EXPECT_EQ((std::pair<uint16, status_t>{0x002, eSTAT_device_was_reset}), owner.acl_completes[1]);
  EXPECT_EQ(0, transport->CountPendingFragments());
  EXPECT_EQ(0, transport->ACLBufferSize());
  EXPECT_EQ(0, transport->BRCredits().MaxCredits());
  // A late completion of what was in flight before the reset gives nothing.
  Event(ReadBufferSize(10, 1));
  Event(NOCP({{0x002, 1}}));
  EXPECT_EQ(1, transport->BRCredits().ACLCreditsAvailable());
  // Closing fails queued data with eSTAT_aborted_transport_shutdown.
  ASSERT_EQ(0, SendAsScript(0x003, 30));
  transport->ResetOnClose();
  EXPECT_EQ((std::pair<uint16, status_t>{0x003, eSTAT_aborted_transport_shutdown}), owner.acl_completes.back());
}

TEST_F(ACLCredits, BadRequestsAreRefused) {
  Event(ReadBufferSize(0, 5));  // a zero length cannot carry data: stays unknown
  EXPECT_EQ(0, transport->ACLBufferSize());
  EXPECT_EQ(eSTAT_invalid_connection_handle, Send(0x1000, 10));
  auto relay = std::make_unique<ACLTransport>(&owner, "net127.0.0.1");
  Bytes data(4);
  EXPECT_EQ(eSTAT_unsupported_protocol_feature, relay->SendInternalACLData(data.data(), 4, 1, 0x20, 0, 1, "x", false));
}

// ---- credit sharing among throughput tests --------------------------------------

class FakeTxTest : public ThroughputTxTestManager_t {
 public:
  FakeTxTest(ACLTransport* transport, const char* name, uint16 handle, bool isochronous, std::vector<std::string>* log)
      : ThroughputTxTestManager_t(handle, 1, isochronous), m_transport(transport), m_name(name), m_log(log) {}
  bool EnqueueWrites(uint16 buffer_size, uint16 max_credits, uint64 now_us) override {
    const uint16 free = m_transport->CreditsFor(ConnectionHandle()).ACLCreditsAvailable();
    if (free == 0 || writes_left == 0) return false;
    Bytes data(buffer_size);
    m_transport->SendInternalACLData(data.data(), buffer_size, ConnectionHandle(), 0x20, 0, 1,
                                     "ACL data enqueued by throughput test", false);
    in_flight++;
    writes_left--;
    last_data_us = now_us;
    m_log->push_back(m_name);
    return true;
  }
  void HandleWriteCompleted(uint16 returned, uint64) override { in_flight -= returned; }
  uint16 WritesInFlight() const override { return in_flight; }
  uint64 LastDataTime() const override { return last_data_us; }
  void ConnectionLost(status_t status) override { m_log->push_back(m_name + std::string(" lost ") + std::to_string(status & 0xFF)); }
  void ReportStatus() override {}
  void SetReportInterval(uint32) override {}

  uint16 in_flight = 0;
  int writes_left = 1000;
  uint64 last_data_us = 0;

 private:
  ACLTransport* m_transport;
  std::string m_name;
  std::vector<std::string>* m_log;
};

TEST_F(ACLCredits, TestsWithFewerWritesInFlightAreServedFirstThenMoveBehind) {
  std::vector<std::string> log;
  Event(ReadBufferSize(50, 4));
  auto* a = new FakeTxTest(transport.get(), "A", 1, false, &log);
  auto* b = new FakeTxTest(transport.get(), "B", 2, false, &log);
  a->in_flight = 1;  // B has fewer in flight: it goes first
  transport->AddTxTest(a, 0);
  transport->AddTxTest(b, 0);  // each writes once as it starts
  transport->ShareCreditsAmongTests(0);
  EXPECT_EQ((std::vector<std::string>{"A", "B", "B", "A"}), log);
  log.clear();
  // Credits come back on A's handle: sharing serves the one with fewer in flight.
  b->in_flight = 5;
  Event(NOCP({{1, 1}}));
  EXPECT_EQ(std::vector<std::string>{"A"}, log);
  EXPECT_TRUE(transport->AnyThroughputTestsActive());
}

TEST_F(ACLCredits, AnIsochronousTestKeepsItsReserve) {
  std::vector<std::string> log;
  Event(ReadBufferSize(50, 8));
  auto* iso = new FakeTxTest(transport.get(), "I", 1, true, &log);
  iso->writes_left = 0;  // nothing to write now
  auto* bulk = new FakeTxTest(transport.get(), "N", 2, false, &log);
  transport->AddTxTest(iso, 0);
  transport->AddTxTest(bulk, 0);  // its own start writes once
  log.clear();
  transport->ShareCreditsAmongTests(0);
  // min(2 per isochronous test, 8 / 2) = 2 credits stay free for it.
  EXPECT_EQ(2, transport->BRCredits().ACLCreditsAvailable());
  iso->writes_left = 5;
  transport->TxTestReadyToWrite(iso, 10);
  EXPECT_EQ("I", log.back());
  EXPECT_EQ(iso, transport->TxTestAt(0));
}

TEST_F(ACLCredits, AbortsFollowOwnershipAndEndsComeWithTheLinkOrTheReset) {
  std::vector<std::string> log;
  Event(ReadBufferSize(50, 2));
  auto* a = new FakeTxTest(transport.get(), "A", 1, false, &log);
  a->writes_left = 0;
  transport->AddTxTest(a, 0);
  EXPECT_EQ(eSTAT_throughput_test_other_client, transport->AbortTxTest(0xFFFF, 1500));
  EXPECT_EQ(eSTAT_no_throughput_test_running, transport->AbortTxTest(7, 0));
  EXPECT_EQ(0, transport->AbortTxTest(0xFFFF, 0));  // the windows abort any
  EXPECT_FALSE(transport->AnyThroughputTestsActive());
  auto* b = new FakeTxTest(transport.get(), "B", 1, false, &log);
  auto* c = new FakeTxTest(transport.get(), "C", 2, false, &log);
  b->writes_left = c->writes_left = 0;
  transport->AddTxTest(b, 0);
  transport->AddTxTest(c, 0);
  Event(DisconnectionComplete(1));
  Event(CommandComplete(0x0C03, {0x00}));
  EXPECT_EQ((std::vector<std::string>{"B lost 9", "C lost 6"}), log);
  EXPECT_FALSE(transport->AnyThroughputTestsActive());
}

// ---- registries -----------------------------------------------------------------

const Bytes kAddressA = {0x01, 0x00, 0x00, 0x00, 0x5A, 0x00};
const Bytes kAddressB = {0x02, 0x00, 0x00, 0x00, 0x5A, 0x00};

TEST(ConnectionRegistries, TwoTransportsConnectedToEachOtherInEitherOrder) {
  RecordingOwner owner;
  for (bool address_first : {true, false}) {
    SCOPED_TRACE(address_first);
    auto a = std::make_unique<ACLTransport>(&owner, "com20@115200");
    auto b = std::make_unique<ACLTransport>(&owner, "com21@115200");
    auto event = [](ACLTransport& t, const Bytes& e) { t.HandleEvent(e.data(), TimeStamp_t()); };
    if (address_first) {
      event(*a, ReadBDAddr(kAddressA));
      event(*b, ReadBDAddr(kAddressB));
    }
    event(*a, ConnectionComplete(0x0B, kAddressB));
    event(*b, ConnectionComplete(0x0C, kAddressA));
    event(*b, ConnectionComplete(0x0C, kAddressA));  // a repeat adds no record
    EXPECT_EQ(address_first, g_acl_connection_registry.IsConnected("com20@115200", 0x0B));
    if (!address_first) {
      EXPECT_FALSE(g_acl_connection_registry.AreConnectedToEachOther("com20@115200", 0x0B, "com21@115200", 0x0C));
      event(*a, ReadBDAddr(kAddressA));
      event(*b, ReadBDAddr(kAddressB));
    }
    EXPECT_EQ(2, g_acl_connection_registry.CountItems());
    EXPECT_TRUE(g_acl_connection_registry.AreConnectedToEachOther("com20@115200", 0x0B, "com21@115200", 0x0C));
    EXPECT_TRUE(g_acl_connection_registry.AreConnectedToEachOther("com21@115200", 0x0C, "com20@115200", 0x0B));
    EXPECT_FALSE(g_acl_connection_registry.AreConnectedToEachOther("com20@115200", 0x0B, "com20@115200", 0x0B));
    EXPECT_FALSE(g_acl_connection_registry.AreConnectedToEachOther("com20@115200", 0x0B, "com21@115200", 0x0D));
    // The link goes: its record goes.
    event(*a, DisconnectionComplete(0x0B));
    EXPECT_FALSE(g_acl_connection_registry.AreConnectedToEachOther("com20@115200", 0x0B, "com21@115200", 0x0C));
    // A reset forgets everything of b.
    event(*b, CommandComplete(0x0C03, {0x00}));
    EXPECT_EQ(0, g_acl_connection_registry.CountItems());
    EXPECT_FALSE(g_local_bd_addr_registry.HasLocalBD_ADDR("com21@115200"));
    // A new transport of the same name starts with nothing of the old one.
    a.reset();
    a = std::make_unique<ACLTransport>(&owner, "com20@115200");
    EXPECT_FALSE(g_local_bd_addr_registry.HasLocalBD_ADDR("com20@115200"));
    a.reset();
    b.reset();
  }
}

TEST(ConnectionRegistries, APendingReadReleasesHeldTestsOnTheAnswerOrAfterTwoSeconds) {
  static std::vector<std::string> started;
  started.clear();
  SetHeldTestHandlers([](BTTransport_t*, BTCommandContainer_t*) { started.push_back("tx"); },
                      [](BTTransport_t*, BTCommandContainer_t*) { started.push_back("rx"); },
                      [](BTTransport_t*, BTCommandContainer_t*) { started.push_back("abort tx"); },
                      [](BTTransport_t*, BTCommandContainer_t*) { started.push_back("abort rx"); });
  RecordingOwner owner;
  auto t = std::make_unique<ACLTransport>(&owner, "com22@115200");
  BTCommandContainer_t tx, rx;

  // No answer: the held start goes 2 s later.
  ReadBDAStatus_t* status = g_read_bda_status_registry.AddStatus("com22@115200", t.get());
  status->SetTxCommand(&tx);
  status->SetRxCommand(&rx);
  status->StartResultTimer();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(owner.PumpUntil([&] { return !started.empty(); }, 5000));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  EXPECT_GE(waited.count(), 1900);
  EXPECT_EQ((std::vector<std::string>{"rx", "tx"}), started);
  EXPECT_TRUE(status->ReadDone());
  // An answer later starts nothing twice.
  t->HandleEvent(ReadBDAddr(kAddressA).data(), TimeStamp_t());
  EXPECT_EQ(2u, started.size());

  // The answer comes: started at once; a reset before it aborts instead.
  t->HandleEvent(CommandComplete(0x0C03, {0x00}).data(), TimeStamp_t());
  started.clear();
  status = g_read_bda_status_registry.AddStatus("com22@115200", t.get());
  status->SetTxCommand(&tx);
  status->StartResultTimer();
  t->HandleEvent(ReadBDAddr(kAddressA).data(), TimeStamp_t());
  EXPECT_EQ(std::vector<std::string>{"tx"}, started);
  started.clear();
  t->HandleEvent(CommandComplete(0x0C03, {0x00}).data(), TimeStamp_t());
  status = g_read_bda_status_registry.AddStatus("com22@115200", t.get());
  status->SetTxCommand(&tx);
  status->SetRxCommand(&rx);
  status->StartResultTimer();
  t->HandleEvent(CommandComplete(0x0C03, {0x00}).data(), TimeStamp_t());
  EXPECT_EQ((std::vector<std::string>{"abort tx", "abort rx"}), started);
  EXPECT_EQ(0, g_read_bda_status_registry.CountItems());
  SetHeldTestHandlers(nullptr, nullptr, nullptr, nullptr);
}

}  // namespace
