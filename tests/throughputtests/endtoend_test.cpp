// Throughput tests between two controllers of the emulator, each on a com
// transport behind a pseudo-terminal bridge: a receive test on one and a
// transmit test on the other, started by script clients, run for a fixed
// byte count plainly and paced; wrong data, a lost link, a reset and a
// second test on the same handle end or refuse them as they should.
#include <unistd.h>

#include <string>
#include <vector>

#include "aclpairrig.h"
#include "testenv.h"
#include "throughputtests/throughputtestrequests.h"
#include "win32support/usererrorsupport.h"

using namespace servertest;

namespace {

// The defaults describe a test still running with nothing measured. Status alone starts at 0, so a
// report that never came would look successful by it; FinalReport therefore records a failure of
// its own when its attempts run out.
struct Report {
  status_t status = 0;
  int32 in_progress = 1;
  uint64 enqueued = 0, sent = 0, received = 0, bit_errors = 0, dropped = 0;
  // All ones is what a receive report carries when delay was not measured, which keeps it apart
  // from a measured 0.
  uint32 delayed = 0xFFFFFFFF;
  bool seen = false;
};

class ThroughputEndToEnd : public ACLPairFixture {
 protected:
  // The tests are installed before the base fixture sets itself up. Link comes last because it
  // needs both clients, and it fills in the handle by which each side knows the connection.
  void SetUp() override {
    InstallThroughputTests();
    ACLPairFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before any client is connected.
    if (IsSkipped() || HasFatalFailure()) return;
    m_a = Connect();
    m_b = Connect();
    Link(*m_a, *m_b, m_handle_a, m_handle_b);
  }
  // Reports split a 64-bit counter into two 32-bit fields. The high half is widened before the
  // shift so that its bits land above the low half: High 1 and Low 5 give 4294967301.
  static uint64 Count64(const BTEventContainer_t& event, const std::string& name) {
    return ((uint64)Int(event, (name + "_High").c_str()) << 32) | Int(event, (name + "_Low").c_str());
  }
  // The report that ends the test (Test_In_Progress not 1) on the transport.
  Report FinalReport(ScriptClient& client, const char* transport, const char* name) {
    Report report;
    // Each pass waits for one event. Periodic reports and events of other names use up passes too,
    // so the limit of 400 bounds the whole wait, not just the number of reports.
    for (int i = 0; i < 400; i++) {
      BTCommandContainer_t request = Request('wevt', 40);
      request.SetTransport(transport);
      request.SetTimeout(2000);
      BTEventContainer_t event = Call(client, request);
      if (Str(event, "event") != name) continue;
      report.seen = true;
      report.status = event.Status();
      report.in_progress = (int32)Int(event, "Test_In_Progress");
      report.enqueued = Count64(event, "Bytes_Enqueued");
      report.sent = Count64(event, "Bytes_Sent");
      report.received = Count64(event, "Bytes_Received");
      report.bit_errors = Count64(event, "Bit_Errors");
      report.dropped = Count64(event, "Dropped_Bytes");
      report.delayed = Int(event, "Delayed_Packets");
      // The fields are copied before this check, so the values returned are those of the closing
      // report. If none comes, the caller gets the last periodic one.
      if (report.in_progress != 1) return report;
    }
    // This failure is not fatal: the caller goes on and compares whatever the report holds.
    ADD_FAILURE() << "no final " << name << " on " << transport;
    return report;
  }
  // Count is the number of times the data is repeated, not a number of bytes: 100 bytes with a
  // count of 60 make a test of 6000. With the mode "File" the data is the path of a file instead
  // of the pattern.
  BTCommandContainer_t TestRequest(uint32 code, const char* transport, uint32 handle, const std::vector<uint8>& data,
                                   uint32 count, std::initializer_list<std::pair<const char*, uint32>> more = {},
                                   const char* data_mode = "Pattern") {
    BTCommandContainer_t request = Request(code, 41);
    request.SetTransport(transport);
    request.AddIntParameter("Connection_Handle", handle, false);
    request.AddIntParameter("Report_Interval", 200, false);
    request.AddStringParameter("Data_Mode", data_mode);
    request.AddIntParameter("Count", count, false);
    // The extra parameters follow the common ones; they carry the write size, block size and
    // pacing that only some tests set.
    for (const auto& [name, value] : more) request.AddIntParameter(name, value, false);
    request.SetData(data.data(), (int32)data.size());
    return request;
  }
  status_t Start(ScriptClient& client, const BTCommandContainer_t& request) { return Call(client, request).Status(); }

  // m_a is used with the transport cA and m_b with cB. Each handle is valid only on its own side,
  // so a request must pair client, transport and handle of the same letter.
  std::unique_ptr<ScriptClient> m_a, m_b;
  uint32 m_handle_a = 0, m_handle_b = 0;
};

// The same size and seed give the same bytes, so sender and receiver can each be handed an equal
// pattern.
std::vector<uint8> Pattern(size_t size, uint32 seed) {
  std::vector<uint8> bytes(size);
  for (auto& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    // The byte comes from bits 16 to 23, because the lowest bits of such a generator repeat after
    // very few steps; the lowest one merely alternates.
    byte = (uint8)(seed >> 16);
  }
  return bytes;
}

TEST_F(ThroughputEndToEnd, AFixedByteCountArrivesWholePlainlyAndPaced) {
  const std::vector<uint8> data = Pattern(100, 7);
  struct Case {
    const char* name;
    std::initializer_list<std::pair<const char*, uint32>> tx, rx;
  } cases[] = {
      {"plain", {}, {}},
      {"fixed writes", {{"Write_Size", 500}}, {}},
      {"paced",
       {{"Write_Size", 500}, {"Isochronous_Interval_ms", 10}},
       {{"Isochronous_Interval_ms", 10}, {"Block_Size", 500}, {"Isochronous_Delay_Tolerance_ms", 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The receive test starts first, so that it is already counting when the transmit test's first
    // bytes arrive.
    ASSERT_EQ(0, Start(*m_b, TestRequest('etrt', cB, m_handle_b, data, 60, c.rx)));
    ASSERT_EQ(0, Start(*m_a, TestRequest('ettt', cA, m_handle_a, data, 60, c.tx)));
    const Report tx = FinalReport(*m_a, cA, "throughput_tx_report");
    const Report rx = FinalReport(*m_b, cB, "throughput_rx_report");
    EXPECT_EQ(0, tx.status);
    EXPECT_EQ(0, rx.status);
    EXPECT_EQ(0, tx.in_progress);
    // 100 bytes times 60 are 6000. With a write size of 500 that is exactly 12 writes, so no short
    // write is left at the end.
    EXPECT_EQ(6000u, tx.enqueued);
    EXPECT_EQ(6000u, tx.sent);
    EXPECT_EQ(6000u, rx.received);
    EXPECT_EQ(0u, rx.bit_errors);
    EXPECT_EQ(0u, rx.dropped);
    if (std::string(c.name) == "paced") {
      // Only the fact that delay was measured is checked; how many packets were late depends on
      // the machine's timing.
      EXPECT_NE(0xFFFFFFFFu, rx.delayed) << "a paced receive test measures delay";
    } else {
      EXPECT_EQ(0xFFFFFFFFu, rx.delayed);
    }
  }
}

TEST_F(ThroughputEndToEnd, OtherDataIsCountedAsBitErrorsAndAShiftedStreamIsFoundAgain) {
  // Every byte differs in one bit of eight: 12.5 %, and no shift of a
  // constant pattern does better than the first.
  ASSERT_EQ(0, Start(*m_b, TestRequest('etrt', cB, m_handle_b, std::vector<uint8>(50, 0x0E), 40)));
  ASSERT_EQ(0, Start(*m_a, TestRequest('ettt', cA, m_handle_a, std::vector<uint8>(50, 0x0F), 40)));
  Report rx = FinalReport(*m_b, cB, "throughput_rx_report");
  EXPECT_EQ(0, rx.status);
  EXPECT_EQ(2000u, rx.received);
  // 0x0E and 0x0F differ in the lowest bit alone, so each of the 50 times 40 bytes adds one error
  // and the count equals the byte count.
  EXPECT_EQ(2000u, rx.bit_errors);
  EXPECT_EQ(0u, rx.dropped);
  // Waits for the first transmit test to end, so that its handle is free for the next one and its
  // final report is not taken for that of the second test.
  FinalReport(*m_a, cA, "throughput_tx_report");

  // The receiver expects the pattern 10 bytes on: the search finds the
  // sender's data 90 bytes further in its stream, and from then on the two
  // agree.
  const std::vector<uint8> data = Pattern(100, 99);
  // The receiver's stream begins with data[10], so data[0], the first byte sent, stands at
  // position 90 of it.
  std::vector<uint8> rotated(data.begin() + 10, data.end());
  rotated.insert(rotated.end(), data.begin(), data.begin() + 10);
  ASSERT_EQ(0, Start(*m_b, TestRequest('etrt', cB, m_handle_b, rotated, 30)));
  ASSERT_EQ(0, Start(*m_a, TestRequest('ettt', cA, m_handle_a, data, 30)));
  rx = FinalReport(*m_b, cB, "throughput_rx_report");
  EXPECT_EQ(0, rx.status);
  EXPECT_EQ(90u, rx.dropped);
  EXPECT_EQ(0u, rx.bit_errors);
  // Dropped bytes count towards the receiver's total of 3000, so it is finished after 2910 bytes
  // have arrived, while the sender still sends its full 3000.
  EXPECT_EQ(3000u - 90u, rx.received);
  const Report tx = FinalReport(*m_a, cA, "throughput_tx_report");
  EXPECT_EQ(3000u, tx.sent);
}

TEST_F(ThroughputEndToEnd, ALostLinkEndsBothTests) {
  const std::vector<uint8> data = Pattern(100, 3);
  // A million repeats of 100 bytes cannot finish before the link is cut, so the status can only
  // come from the loss.
  ASSERT_EQ(0, Start(*m_b, TestRequest('etrt', cB, m_handle_b, data, 1000000)));
  ASSERT_EQ(0, Start(*m_a, TestRequest('ettt', cA, m_handle_a, data, 1000000)));
  // Only one side disconnects; the test on the other side has to end through the loss of the link.
  ASSERT_EQ(0, Command(*m_a, cA, "Disconnect", {{"Connection_Handle", m_handle_a}, {"Reason", 0x13}}).Status());
  const Report tx = FinalReport(*m_a, cA, "throughput_tx_report");
  const Report rx = FinalReport(*m_b, cB, "throughput_rx_report");
  EXPECT_EQ(eSTAT_connection_lost, tx.status);
  EXPECT_EQ(eSTAT_connection_lost, rx.status);
}

TEST_F(ThroughputEndToEnd, AResetEndsTheTestsOfItsController) {
  const std::vector<uint8> data = Pattern(100, 4);
  ASSERT_EQ(0, Start(*m_a, TestRequest('etrt', cA, m_handle_a, data, 1000000)));
  // Sending and receiving are separate tests, so both can run on one handle at the same time.
  ASSERT_EQ(0, Start(*m_a, TestRequest('ettt', cA, m_handle_a, data, 1000000)));
  ASSERT_EQ(0, Command(*m_a, cA, "Reset").Status());
  BTCommandContainer_t request = Request('wevt', 40);
  const Report tx = FinalReport(*m_a, cA, "throughput_tx_report");
  EXPECT_EQ(eSTAT_device_was_reset, tx.status);
}

// A data file that cannot be used refuses the test with the system error's
// status, and the refusal has a text.
TEST_F(ThroughputEndToEnd, ADataFileThatCannotBeUsedRefusesTheTestWithTheSystemErrorsStatus) {
  const std::string empty = testenv::Dir() + "/empty.bin";
  testenv::WriteFile(empty, "");
  // The statuses are written as uint32 because their top bit is set; they are cast to status_t
  // where they are compared.
  struct Case {
    const char* name;
    std::string path;
    uint32 status;
  } cases[] = {
      {"missing", testenv::Dir() + "/missing.bin", 0xC0000002},
      {"empty", empty, 0xC00003EE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The casts give both codes one type for the list. Each direction opens the file for itself,
    // so each must refuse it.
    for (uint32 code : {(uint32)'ettt', (uint32)'etrt'}) {
      // The path travels as the request's data, its length given by the size and without a closing
      // zero.
      const std::vector<uint8> path(c.path.begin(), c.path.end());
      EXPECT_EQ((status_t)c.status, Start(*m_a, TestRequest(code, cA, m_handle_a, path, 10, {}, "File")));
    }
    std::string text;
    GetStatusText(nullptr, (status_t)c.status, text);
    // A status without a text of its own would yield the generic wording, so its absence shows
    // that this one is known.
    EXPECT_EQ(std::string::npos, text.find("Unknown error")) << text;
  }
}

TEST_F(ThroughputEndToEnd, ASecondTestOnAHandleIsRefusedAndAbortsAnswer) {
  const std::vector<uint8> data = Pattern(100, 5);
  ASSERT_EQ(0, Start(*m_a, TestRequest('ettt', cA, m_handle_a, data, 1000000)));
  // The refusal leaves the running test alone: the abort further down still finds it and answers
  // 0.
  EXPECT_EQ(eSTAT_throughput_test_running, Start(*m_a, TestRequest('ettt', cA, m_handle_a, data, 10)));
  // A fixed write size of 0 is out of bounds.
  EXPECT_EQ(eSTAT_value_out_of_bounds, Start(*m_b, TestRequest('ettt', cB, m_handle_b, data, 10, {{"Write_Size", 0}})));
  // A paced test needs a fixed write size.
  EXPECT_EQ(eSTAT_missing_parameter,
            Start(*m_b, TestRequest('ettt', cB, m_handle_b, data, 10, {{"Isochronous_Interval_ms", 10}})));
  BTCommandContainer_t abort = Request('attt', 42);
  abort.SetTransport(cA);
  abort.AddIntParameter("Connection_Handle", m_handle_a, false);
  EXPECT_EQ(0, Call(*m_a, abort).Status());
  // The same request sent again finds nothing to end, so the test is already gone when the first
  // abort is answered.
  EXPECT_EQ(eSTAT_no_throughput_test_running, Call(*m_a, abort).Status());
  BTCommandContainer_t bad = Request('atrt', 43);
  bad.SetTransport(cA);
  // 0x1000 needs a thirteenth bit and a connection handle has twelve, so the parameter itself is
  // refused before it matters whether a test runs.
  bad.AddIntParameter("Connection_Handle", 0x1000, false);
  EXPECT_EQ(eSTAT_invalid_parameter, Call(*m_a, bad).Status());
}

TEST_F(ThroughputEndToEnd, AClientThatGoesAwayTakesItsTestsWithItAndTheTransportStaysOpen) {
  // A second client holds the transport, so closing the first one's
  // registration leaves it open; the test the first one started must still
  // end, or its handle stays busy with nobody to report to.
  std::unique_ptr<ScriptClient> other = Connect();
  ASSERT_EQ(0, Open(*other, cA).Status());
  const std::vector<uint8> data = Pattern(100, 6);
  ASSERT_EQ(0, Start(*m_a, TestRequest('ettt', cA, m_handle_a, data, 1000000)));
  // Proves that the first test is running, and that a handle is busy for all clients of the
  // transport, not only for the one that started the test.
  ASSERT_EQ(eSTAT_throughput_test_running, Start(*other, TestRequest('ettt', cA, m_handle_a, data, 10)));
  m_a.reset();
  status_t status = eSTAT_throughput_test_running;
  // The server notices the closed client in its own time, so the start is retried every 10 ms for
  // about two seconds. A status other than "running" ends the loop at once, and an unexpected one
  // then fails the check below.
  for (int i = 0; i < 200 && status == eSTAT_throughput_test_running; i++) {
    if (i > 0) usleep(10 * 1000);
    status = Start(*other, TestRequest('ettt', cA, m_handle_a, data, 10));
  }
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, FinalReport(*other, cA, "throughput_tx_report").status);
}

}  // namespace

namespace {

// Counts the Read_BD_ADDR commands written on a transport.
class ReadAddressCounter : public BTPacketSubscriber_t {
 public:
  // Only complete opcodes on the one named transport are counted. The flag 0x2000 means that a
  // byte precedes the opcode: 01 09 10 00 is read from offset 1 and needs at least three bytes, 09
  // 10 00 from offset 0.
  void PacketReceived(uint32, uint32, const char* transport_name, uint16 data_context, const uint8* bytes, int32 count,
                      std::string&) override {
    const int32 offset = (data_context & 0x2000) ? 1 : 0;
    // The length is tested before the bytes are read, so a packet cut short is ignored.
    if ((data_context & 0x0FFF) != 0x001 || count < offset + 2) return;
    if (bytes[offset] == 0x09 && bytes[offset + 1] == 0x10 && std::string(transport_name) == "com8@115200") reads++;
  }
  // Atomic, so that the test body can load it while the server is still delivering packets.
  std::atomic<int> reads{0};
};

class PacedStartTest : public ACLPairFixture {
 protected:
  void SetUp() override {
    InstallThroughputTests();
    ACLPairFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_counter = new ReadAddressCounter;
    // Subscribed before a test opens its transport, so an address read made during opening would
    // be counted too. The fixture keeps the pointer only to read the count and does not delete it.
    m_server->AddPacketSubscriber(m_counter);
  }
  // Both directions use the same interval and pattern, and a block of 10 bytes is the whole
  // pattern once. The size is named differently for each direction, and only the receive test
  // takes a delay tolerance.
  BTCommandContainer_t Paced(uint32 code) {
    const std::vector<uint8> data(10, 0x55);
    BTCommandContainer_t request = Request(code, 50);
    request.SetTransport(cA);
    request.AddIntParameter("Connection_Handle", 0x001, false);
    request.AddIntParameter("Report_Interval", 1000, false);
    request.AddIntParameter("Isochronous_Interval_ms", 500, false);
    request.AddIntParameter(code == 'ettt' ? "Write_Size" : "Block_Size", 10, false);
    if (code == 'etrt') request.AddIntParameter("Isochronous_Delay_Tolerance_ms", 10, false);
    request.AddStringParameter("Data_Mode", "Pattern");
    request.SetData(data.data(), (int32)data.size());
    return request;
  }
  ReadAddressCounter* m_counter = nullptr;
};

TEST_F(PacedStartTest, APacedTestWaitsForTheAddressAndOneReadServesBothDirections) {
  auto a = Connect();
  OpenHCI(*a, cA);
  // Neither request can start before the transport's own address is known:
  // both wait for the one Read_BD_ADDR, then start.
  BTCommandContainer_t tx = Paced('ettt');
  BTCommandContainer_t rx = Paced('etrt');
  // Both requests are sent before either answer is read. With Call the first would be answered,
  // and the address known, before the second was even made.
  ASSERT_TRUE(a->Send(tx));
  ASSERT_TRUE(a->Send(rx));
  BTEventContainer_t first, second;
  ASSERT_TRUE(a->Receive(first));
  ASSERT_TRUE(a->Receive(second));
  EXPECT_EQ(0, first.Status());
  EXPECT_EQ(0, second.Status());
  EXPECT_EQ(1, m_counter->reads.load());
  bool known = false;
  // The registry belongs to the server, so it is asked there rather than from the test's own
  // thread.
  RunOnServer([&] { known = g_local_bd_addr_registry.HasLocalBD_ADDR(cA); });
  EXPECT_TRUE(known);
  // With the address known, another paced test starts without a read.
  BTCommandContainer_t abort = Request('attt', 51);
  abort.SetTransport(cA);
  abort.AddIntParameter("Connection_Handle", 0x001, false);
  // The running transmit test must go first, or the next start would be refused because the handle
  // is busy.
  EXPECT_EQ(0, Call(*a, abort).Status());
  EXPECT_EQ(0, Call(*a, Paced('ettt')).Status());
  EXPECT_EQ(1, m_counter->reads.load());
}

TEST_F(PacedStartTest, APlainTestStartsAtOnceWithoutAnAddressRead) {
  auto a = Connect();
  OpenHCI(*a, cA);
  // Both intervals are refused, while the 500 that Paced sets is accepted. The bounds are checked
  // before the address is needed, so neither request causes a read.
  for (uint32 interval : {0u, 1001u}) {
    BTCommandContainer_t tx = Paced('ettt');
    tx.SetIntParameterValue("Isochronous_Interval_ms", interval, false);
    EXPECT_EQ(eSTAT_value_out_of_bounds, Call(*a, tx).Status()) << interval;
  }
  EXPECT_EQ(0, m_counter->reads.load());
}

}  // namespace
