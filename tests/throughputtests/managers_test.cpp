// The transmit and receive tests against a recording host: credits, write
// sizes, pacing, bit errors, dropped bytes, the resynchronising search, the
// rate history and the records they report.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "throughputtests/throughputtestmanagers.h"
#include "win32support/systemtime.h"

namespace {

// Everything a test does to its host ends up here. It lives in the fixture, not in the host, so it
// can still be read after a test and the host it owns are destroyed.
struct Recorded {
  struct Write {
    std::vector<uint8> bytes;
    uint8 broadcast;
    bool proprietary;
  };
  std::vector<Write> writes;
  std::vector<std::vector<uint8>> tx_records, rx_records;
  // One entry for each report of either direction, in the order they came.
  std::vector<bool> dont_log;
  std::vector<std::string> info;
  // Counts how often a transmit test asked for a credit. None is given in return; the test body
  // calls EnqueueWrites itself.
  int ready_to_write = 0;
  bool deleted = false;
};

// Stands in for the transport so that a test can be driven call by call. It owns neither the log
// nor the timeouts, which must outlive it.
class RecordingHost : public ThroughputTestHost_t {
 public:
  explicit RecordingHost(Recorded* log, TimeoutManager_t* timeouts) : m_log(log), m_timeouts(timeouts) {}
  const char* Identifier() const override { return "com3@115200"; }
  TimeoutManager_t* Timeouts() override { return m_timeouts; }
  // The bytes are copied because the pointer is only good for the call. The answer is 0 each time,
  // so writes succeed here.
  status_t SendData(const uint8* bytes, int32 length, uint16, uint8 broadcast, bool proprietary) override {
    m_log->writes.push_back({std::vector<uint8>(bytes, bytes + length), broadcast, proprietary});
    return 0;
  }
  void ReadyToWrite(ThroughputTxTest_t*, uint64) override { m_log->ready_to_write++; }
  // The fixture deletes the test: the host only notes that it asked.
  void DeleteTest(ThroughputTxTest_t*) override { m_log->deleted = true; }
  // A real deletion here would free an object that the test body still holds in a unique_ptr and
  // asks for its counters.
  void DeleteTest(ThroughputRxTest_t*) override { m_log->deleted = true; }
  void Report(bool transmit, const uint8* record, int32 size, const ThroughputReportFields_t&, bool dont_log,
              uint32) override {
    (transmit ? m_log->tx_records : m_log->rx_records).emplace_back(record, record + size);
    m_log->dont_log.push_back(dont_log);
  }
  void LogInfo(const char* text) override { m_log->info.push_back(text); }

 private:
  Recorded* m_log;
  TimeoutManager_t* m_timeouts;
};

// 37 is odd, so the first term runs through all 256 values before it repeats, and the second moves
// each further block of 256 by 11: byte 0 is 5 and byte 256 is 16. Data read at a wrong offset
// therefore does not look like the right data.
std::vector<uint8> Pattern(size_t size) {
  std::vector<uint8> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = (uint8)(i * 37 + (i >> 8) * 11 + 5);
  return bytes;
}

class ManagersTest : public ::testing::Test {
 protected:
  // Each test owns a host of its own, but all hosts write to the fixture's one log.
  std::unique_ptr<ThroughputTestHost_t> Host() { return std::make_unique<RecordingHost>(&m_log, &m_timeouts); }
  std::unique_ptr<ThroughputTxTest_t> Tx(ThroughputTxTestParameters_t p) {
    return std::make_unique<ThroughputTxTest_t>(p, 1000, Host());
  }
  std::unique_ptr<ThroughputRxTest_t> Rx(ThroughputRxTestParameters_t p) {
    return std::make_unique<ThroughputRxTest_t>(p, 1000, Host());
  }
  // The count repeats the data: 10 bytes with a count of 3 make 30. No fixed write size or pacing
  // is set here; tests that need them change the result before they build from it.
  static ThroughputTxTestParameters_t TxParameters(const std::vector<uint8>& data, int32 count) {
    ThroughputTxTestParameters_t p;
    p.connection_handle = 0x00B;
    p.report_interval = 1000;
    p.SetData(data.data(), (int32)data.size());
    p.count = count;
    return p;
  }
  static ThroughputRxTestParameters_t RxParameters(const std::vector<uint8>& data, int32 count) {
    ThroughputRxTestParameters_t p;
    p.connection_handle = 0x00B;
    p.report_interval = 1000;
    p.SetData(data.data(), (int32)data.size());
    p.count = count;
    return p;
  }
  // An ACL packet of handle 0x00B with the payload.
  static std::vector<uint8> Packet(const uint8* payload, size_t size) {
    // The first two bytes, low byte first, are 0x200B: the handle 0x00B in the lower twelve bits
    // and flags above. The length follows, low byte first too, so 100 bytes of payload begin with
    // 0B 20 64 00.
    std::vector<uint8> packet = {0x0B, 0x20, (uint8)size, (uint8)(size >> 8)};
    packet.insert(packet.end(), payload, payload + size);
    return packet;
  }
  static void Receive(ThroughputRxTest_t& test, const std::vector<uint8>& payload) {
    const std::vector<uint8> packet = Packet(payload.data(), payload.size());
    test.HandleACLDataReceived(packet.data(), (int32)packet.size());
  }
  // Decodes the newest record, so at least one must have been reported; creating a receive test
  // already reports one.
  static ThroughputRxTestStatus_t LastRx(const Recorded& log) {
    ThroughputRxTestStatus_t record;
    record.Unflatten(log.rx_records.back().data());
    return record;
  }
  static ThroughputTxTestStatus_t LastTx(const Recorded& log) {
    ThroughputTxTestStatus_t record;
    record.Unflatten(log.tx_records.back().data());
    return record;
  }

  // Members of the fixture outlive the tests created in a test body, so the final record a test
  // sends while it is destroyed still has somewhere to go.
  Recorded m_log;
  TimeoutManager_t m_timeouts;
};

// ---- transmit ----------------------------------------------------------------

TEST_F(ManagersTest, AFixedWriteLargerThanAPacketTakesCreditsInAdvance) {
  const std::vector<uint8> data = Pattern(4000);
  ThroughputTxTestParameters_t p = TxParameters(data, 3);
  p.fixed_write_size = true;
  p.block_size = 4000;
  auto test = Tx(p);
  ASSERT_EQ(0, test->InitStatus());
  EXPECT_TRUE(test->EnqueueWrites(1021, 4, GetSystemTimeUs()));
  ASSERT_EQ(1u, m_log.writes.size());
  EXPECT_EQ(data, m_log.writes[0].bytes);
  // Three full packets carry 3063 of the 4000 bytes, which leaves 937 for the fourth.
  EXPECT_EQ((std::vector<uint16>{1021, 1021, 1021, 937}), test->PacketSizes());
  // One call brings one credit, but the block goes out whole and needs four, so three are owed.
  EXPECT_EQ(3, test->CreditsOwed());
  // The next three credits only pay back what was taken.
  for (int i = 0; i < 3; i++) test->EnqueueWrites(1021, 4, GetSystemTimeUs());
  EXPECT_EQ(1u, m_log.writes.size());
  EXPECT_EQ(0, test->CreditsOwed());
  test->EnqueueWrites(1021, 4, GetSystemTimeUs());
  EXPECT_EQ(2u, m_log.writes.size());
  EXPECT_EQ(8000u, test->BytesEnqueued());
}

TEST_F(ManagersTest, WithoutAFixedSizeEveryWriteIsOnePacketAndTheDataRepeats) {
  const std::vector<uint8> data = Pattern(10);
  auto test = Tx(TxParameters(data, 3));
  for (int i = 0; i < 5; i++) test->EnqueueWrites(4, 1, GetSystemTimeUs());
  // 30 bytes in writes of 4, the last 2; the stream wraps over the data.
  std::vector<uint8> joined;
  for (const auto& write : m_log.writes) {
    EXPECT_LE(write.bytes.size(), 4u);
    joined.insert(joined.end(), write.bytes.begin(), write.bytes.end());
  }
  EXPECT_EQ(5u, m_log.writes.size());
  std::vector<uint8> expected;
  for (int i = 0; i < 3; i++) expected.insert(expected.end(), data.begin(), data.end());
  // After five writes of 4 the stream stands at 20. The third write covers bytes 8 to 11, so it
  // joins the last two bytes of the data to the first two.
  EXPECT_EQ(std::vector<uint8>(expected.begin(), expected.begin() + 20), joined);
  for (int i = 0; i < 3; i++) test->EnqueueWrites(4, 1, GetSystemTimeUs());
  EXPECT_EQ(30u, test->BytesEnqueued());
  EXPECT_EQ(8u, m_log.writes.size());
  EXPECT_EQ(2u, m_log.writes.back().bytes.size());
}

TEST_F(ManagersTest, TheModeGivesTheBroadcastBitsAndTheProprietaryFlag) {
  const std::vector<uint8> data = Pattern(8);
  struct Case {
    uint8 mode, bits;
    bool proprietary;
  } cases[] = {{0, 0, false}, {1, 0x40, false}, {2, 0x80, false}, {3, 0, true}};
  for (const Case& c : cases) {
    // A fresh log for each mode, so that one write is expected each time and writes[0] belongs to
    // this case.
    m_log = Recorded();
    ThroughputTxTestParameters_t p = TxParameters(data, 1);
    p.transmit_mode = c.mode;
    auto test = Tx(p);
    test->EnqueueWrites(100, 1, GetSystemTimeUs());
    ASSERT_EQ(1u, m_log.writes.size());
    // The bits stand where the second byte of an ACL header keeps its broadcast flag. Mode 3 sets
    // none of them and is told apart by the proprietary flag alone.
    EXPECT_EQ(c.bits, m_log.writes[0].broadcast) << (int)c.mode;
    EXPECT_EQ(c.proprietary, m_log.writes[0].proprietary) << (int)c.mode;
  }
}

TEST_F(ManagersTest, CompletedWritesEndTheTestWithACompleteFinalRecord) {
  const std::vector<uint8> data = Pattern(300);
  auto test = Tx(TxParameters(data, 1));
  test->EnqueueWrites(192, 1, GetSystemTimeUs());
  test->HandleWriteCompleted(1, GetSystemTimeUs());
  test->EnqueueWrites(192, 1, GetSystemTimeUs());
  // 300 bytes in packets of 192 are writes of 192 and 108. Only the first has completed here, so
  // the test must not end yet.
  EXPECT_FALSE(m_log.deleted);
  // More completions than writes count only what was written.
  test->HandleWriteCompleted(5, GetSystemTimeUs());
  EXPECT_TRUE(m_log.deleted);
  // Read while the test still exists; the four surplus completions have added nothing.
  EXPECT_EQ(300u, test->BytesSent());
  // The final record is sent on destruction, so the test has to go before the last record is
  // looked at.
  test.reset();
  const ThroughputTxTestStatus_t final = LastTx(m_log);
  EXPECT_EQ(0, final.Status());
  EXPECT_FALSE(final.TestInProgress());
  EXPECT_TRUE(final.TestComplete());
  EXPECT_EQ(300u, final.BytesSent());
  EXPECT_EQ(300u, final.BytesEnqueued());
  EXPECT_FALSE(m_log.dont_log.back());
}

TEST_F(ManagersTest, AnAbortedTestReportsCancelledAndALostLinkItsStatus) {
  const std::vector<uint8> data = Pattern(300);
  {
    auto test = Tx(TxParameters(data, 1));
    // Only 192 of 300 bytes are written and none completed, so the end of the scope destroys an
    // unfinished test, which reports itself as cancelled.
    test->EnqueueWrites(192, 1, GetSystemTimeUs());
  }
  EXPECT_EQ(eSTAT_cancelled, LastTx(m_log).Status());
  {
    auto test = Tx(TxParameters(data, 1));
    test->EnqueueWrites(192, 1, GetSystemTimeUs());
    test->ConnectionLost(eSTAT_connection_lost);
    test->ConnectionLost(eSTAT_device_was_reset);  // the first failure stays
  }
  EXPECT_EQ(eSTAT_connection_lost, LastTx(m_log).Status());
}

TEST_F(ManagersTest, SendOnFirstReceiveWritesNothingUntilDataArrived) {
  const std::vector<uint8> data = Pattern(50);
  ThroughputTxTestParameters_t p = TxParameters(data, 1);
  p.send_on_first_rx = true;
  auto test = Tx(p);
  // False tells the caller that the credit was not taken; the same call returns true once the wait
  // is over.
  EXPECT_FALSE(test->EnqueueWrites(100, 1, GetSystemTimeUs()));
  EXPECT_TRUE(m_log.writes.empty());
  test->SetWaitForFirstRx(false);
  EXPECT_TRUE(test->EnqueueWrites(100, 1, GetSystemTimeUs()));
  EXPECT_EQ(1u, m_log.writes.size());
}

TEST_F(ManagersTest, APacedTestWritesAtOnceThenWaitsForItsInterval) {
  const std::vector<uint8> data = Pattern(100);
  ThroughputTxTestParameters_t p = TxParameters(data, 10);
  p.isochronous = true;
  p.isochronous_interval = 20;
  // Pacing goes with a fixed write size: one block of this size is due at each interval.
  p.fixed_write_size = true;
  p.block_size = 100;
  auto test = Tx(p);
  // One start time is used for all calls, so the steps of 20000 microseconds below are exact
  // however slowly the test runs.
  const uint64 start = GetSystemTimeUs();
  EXPECT_TRUE(test->EnqueueWrites(200, 4, start));
  EXPECT_EQ(1u, m_log.writes.size());
  // Holding a credit (given for the next instant), further credits are
  // ignored.
  EXPECT_TRUE(test->EnqueueWrites(200, 4, start));
  EXPECT_EQ(1u, test->CreditsHeld());
  // At most one credit is kept for the next instant. Taking more would let several blocks go out
  // together and spoil the pacing.
  EXPECT_FALSE(test->EnqueueWrites(200, 4, start));
  EXPECT_EQ(1u, m_log.writes.size());
  // One interval later the held credit writes the next block.
  test->IsochronousIntervalElapsed(start + 20000);
  // The held credit is used up by this write, which is why the next interval has to ask for one.
  EXPECT_EQ(2u, m_log.writes.size());
  // Without a credit the test asks its transport.
  test->IsochronousIntervalElapsed(start + 40000);
  EXPECT_EQ(1, m_log.ready_to_write);
}

TEST_F(ManagersTest, SendTimeFIFOHoldsAtMost1024UnclaimedEntries) {
  SendTimeFIFO_t fifo;
  // The value is ten times the key, so a Pop that hit the wrong entry would show.
  for (uint32 i = 0; i < 1024; i++) ASSERT_TRUE(fifo.Push(i, (int32)i * 10));
  EXPECT_FALSE(fifo.Push(5000, 1));
  int64 value = 0;
  // A key that is not there returns false and removes nothing, as the count after it shows.
  EXPECT_FALSE(fifo.Pop(5000, value));
  EXPECT_EQ(1024, fifo.Count());
  // Entries are found by key and need not leave in order: 7 goes while 0 to 6 stay. That frees the
  // one place the next Push needs.
  EXPECT_TRUE(fifo.Pop(7, value));
  EXPECT_EQ(70, value);
  EXPECT_EQ(1023, fifo.Count());
  EXPECT_TRUE(fifo.Push(100000, -3));
  EXPECT_TRUE(fifo.Pop(100000, value));
  // Negative values are kept as they are, so failure shows only in the return value, not in the
  // number.
  EXPECT_EQ(-3, value);
  EXPECT_FALSE(fifo.Pop(100000, value));
}

// ---- the shared part ---------------------------------------------------------

TEST_F(ManagersTest, TheHistoryCoversAboutFourSecondsOfReportPeriods) {
  const std::vector<uint8> data = Pattern(10);
  // The length is 4000 divided by the interval, held between 1 and 20: 100 would give 40 and is
  // cut to 20, 500 gives 8, and 5000 would give 0 and is raised to 1.
  struct Case {
    int32 interval, length;
  } cases[] = {{100, 20}, {200, 20}, {500, 8}, {1000, 4}, {5000, 1}, {3000, 1}};
  for (const Case& c : cases) {
    ThroughputTxTestParameters_t p = TxParameters(data, 1);
    p.report_interval = c.interval;
    ThroughputTestData_t shared(p, this);
    EXPECT_EQ(c.length, shared.HistoryLength()) << c.interval;
  }
}

TEST_F(ManagersTest, TheHistoryFillsAfterItsLengthOfSamplesAndEmptiesWhenTheIntervalGrows) {
  const std::vector<uint8> data = Pattern(10);
  ThroughputTxTestParameters_t p = TxParameters(data, 1);
  p.report_interval = 1000;
  ThroughputTestData_t shared(p, this);
  shared.AddThroughputSample(1000, 1000);  // the first only records
  EXPECT_EQ(0, shared.ValidRates());
  // A sample is a running byte total and a time in milliseconds. A rate needs two of them, so four
  // more samples give four rates, each 1000 bytes in 1000 ms, or 1.0.
  for (uint32 i = 2; i <= 5; i++) shared.AddThroughputSample(1000 * i, 1000 * i);
  EXPECT_TRUE(shared.HistoryFull());
  EXPECT_DOUBLE_EQ(1.0, shared.HistoryMean());
  // Two samples in one millisecond: that one is skipped, nothing divides by 0.
  shared.AddThroughputSample(9000, 5000);
  EXPECT_TRUE(shared.HistoryFull());
  EXPECT_DOUBLE_EQ(1.0, shared.HistoryMean());
  shared.report_interval = 100;
  // A shorter interval lengthens the history from 4 to 20. The rates already held stay, but they
  // no longer fill it.
  shared.AddThroughputSample(6000, 6000);
  EXPECT_FALSE(shared.HistoryFull()) << "20 periods are needed now";
  shared.report_interval = 1000;
  shared.AddThroughputSample(7000, 7000);
  EXPECT_EQ(0, shared.ValidRates()) << "more rates than the shorter history: it restarts";
}

TEST_F(ManagersTest, DataRepeatsAcrossTheEndOfThePattern) {
  const std::vector<uint8> data = Pattern(10);
  ThroughputTestData_t shared(TxParameters(data, 3), this);
  EXPECT_EQ(30, shared.TotalBytes());
  uint8 out[10];
  // Offset 25 is byte 5 of the third repeat. The ten bytes run past the total of 30, and the data
  // simply starts again, so keeping within the total is up to the caller.
  ASSERT_EQ(0, shared.FillFromSource(out, 25, 10));
  std::vector<uint8> expected(data.begin() + 5, data.end());
  expected.insert(expected.end(), data.begin(), data.begin() + 5);
  EXPECT_EQ(expected, std::vector<uint8>(out, out + 10));
}

// ---- receive -----------------------------------------------------------------

TEST_F(ManagersTest, AnIdenticalPayloadCountsItsSizeAndReportsOnlyTheFirstTime) {
  const std::vector<uint8> data = Pattern(1000);
  auto test = Rx(RxParameters(data, 2));
  // Creating the test has already reported once, so later counts are taken relative to this one.
  const size_t reports = m_log.rx_records.size();
  Receive(*test, std::vector<uint8>(data.begin(), data.begin() + 100));
  EXPECT_EQ(reports + 1, m_log.rx_records.size()) << "the first packet reports";
  Receive(*test, std::vector<uint8>(data.begin() + 100, data.begin() + 200));
  EXPECT_EQ(reports + 1, m_log.rx_records.size());
  EXPECT_EQ(200u, test->BytesReceived());
  EXPECT_EQ(0u, test->BitErrors());
  EXPECT_EQ(0u, test->DroppedBytes());
  // Text is logged only for errors and losses, so matching payloads leave nothing here.
  EXPECT_TRUE(m_log.info.empty());
}

// Flips n bits of a copy, spread over distinct bytes where possible.
std::vector<uint8> WithBitErrors(std::vector<uint8> bytes, int n) {
  // The remainder picks the byte and the quotient the bit: for 100 bytes, flips 0 to 99 take bit 0
  // of each byte and flip 100 takes bit 1 of byte 0. No bit is flipped twice up to eight times the
  // size, and the input must not be empty.
  for (int i = 0; i < n; i++) bytes[(size_t)(i % (int)bytes.size())] ^= (uint8)(1u << (i / (int)bytes.size()));
  return bytes;
}

TEST_F(ManagersTest, FivePercentOfBitsStartTheSearchAndFewerAreCounted) {
  // Random-looking data far on: no shift matches better than the errors.
  std::vector<uint8> data(4000);
  uint32 seed = 12345;
  for (auto& byte : data) {
    seed = seed * 1103515245 + 12345;
    byte = (uint8)(seed >> 16);
  }
  // 100 bytes are 800 bits, so 40 flips are exactly 5 % and start the search, while 39 do not.
  // Both cases end alike, because a search that finds no better place leaves the errors counted
  // where they were.
  struct Case {
    int flipped;
    uint64 bit_errors;
    uint64 dropped;
  } cases[] = {{39, 39, 0}, {40, 40, 0}};
  for (const Case& c : cases) {
    m_log = Recorded();
    auto test = Rx(RxParameters(data, 1));
    Receive(*test, WithBitErrors(std::vector<uint8>(data.begin(), data.begin() + 100), c.flipped));
    EXPECT_EQ(c.bit_errors, test->BitErrors()) << c.flipped;
    EXPECT_EQ(c.dropped, test->DroppedBytes()) << c.flipped;
    ASSERT_EQ(1u, m_log.info.size());
    EXPECT_EQ("Throughput Rx Test detected " + std::to_string(c.flipped) + " bit errors", m_log.info[0]);
  }
}

TEST_F(ManagersTest, TheSearchFindsLostBytesAndCountsThemDropped) {
  const std::vector<uint8> data = Pattern(5000);
  auto test = Rx(RxParameters(data, 1));
  Receive(*test, std::vector<uint8>(data.begin(), data.begin() + 200));
  // 10 bytes never arrived: the next payload starts 10 bytes further on.
  Receive(*test, std::vector<uint8>(data.begin() + 210, data.begin() + 410));
  EXPECT_EQ(10u, test->DroppedBytes());
  EXPECT_EQ(0u, test->BitErrors());
  // Dropped bytes are counted apart: 400 arrived, although the stream now stands at 410.
  EXPECT_EQ(400u, test->BytesReceived());
  ASSERT_EQ(1u, m_log.info.size());
  EXPECT_EQ("Throughput Rx Test detected 10 dropped bytes", m_log.info[0]);
  // The stream goes on in step.
  Receive(*test, std::vector<uint8>(data.begin() + 410, data.begin() + 600));
  EXPECT_EQ(10u, test->DroppedBytes());
  // Lost bytes and a flipped bit in one payload.
  std::vector<uint8> both(data.begin() + 700, data.begin() + 900);
  // The stream stood at 600, so 100 bytes are missing. The flipped bit means that no place matches
  // perfectly, and the search has to accept the best one.
  both[50] ^= 0x01;
  Receive(*test, both);
  EXPECT_EQ(110u, test->DroppedBytes());
  EXPECT_EQ(1u, test->BitErrors());
  // The text gives the figures of this payload alone, while the counters and the record hold the
  // totals, here 110 dropped.
  EXPECT_EQ("Throughput Rx Test detected 1 bit errors and 100 dropped bytes", m_log.info.back());
  EXPECT_EQ(1u, LastRx(m_log).BitErrors());
  EXPECT_EQ(110u, LastRx(m_log).DroppedBytes());
}

TEST_F(ManagersTest, NearTheEndTheSearchCoversOnlyWhatIsLeftAndTheTestCompletes) {
  const std::vector<uint8> data = Pattern(1000);
  auto test = Rx(RxParameters(data, 1));
  Receive(*test, std::vector<uint8>(data.begin(), data.begin() + 800));
  // 30 bytes lost; 100 are left to search in.
  Receive(*test, std::vector<uint8>(data.begin() + 830, data.begin() + 930));
  EXPECT_EQ(30u, test->DroppedBytes());
  EXPECT_FALSE(m_log.deleted);
  // The rest, with surplus beyond the end that is ignored.
  std::vector<uint8> tail(data.begin() + 930, data.end());
  // 70 bytes are left of the test, so the last 30 are zeros beyond its end. Compared with the
  // pattern, they would add bit errors.
  tail.resize(100, 0x00);
  Receive(*test, tail);
  EXPECT_EQ(0u, test->BitErrors());
  // 970 bytes arrived and 30 were dropped. The test ends on their sum; waiting for 1000 received
  // bytes, it would never finish after a loss.
  EXPECT_EQ(1000u, test->BytesReceived() + test->DroppedBytes());
  EXPECT_TRUE(m_log.deleted);
  EXPECT_TRUE(test->Data().TestDone());
}

TEST_F(ManagersTest, OnlyAPacedReceiveTestMeasuresDelay) {
  const std::vector<uint8> data = Pattern(400);
  {
    auto test = Rx(RxParameters(data, 1));
    Receive(*test, std::vector<uint8>(data.begin(), data.begin() + 100));
    EXPECT_EQ(0xFFFFFFFFu, LastRx(m_log).DelayedPackets());
  }
  ThroughputRxTestParameters_t p = RxParameters(data, 1);
  p.isochronous = true;
  p.isochronous_interval = 10;
  p.block_size = 100;
  // The tolerance decides only whether a block counts as late. The delay itself is measured from
  // the time the block was due.
  p.delay_tolerance = 10;
  auto test = Rx(p);
  const uint64 start = GetSystemTimeUs();
  // The clock is set by hand before each step, so the delays do not depend on how fast the test
  // runs.
  test->SetClockForTest(start);
  Receive(*test, std::vector<uint8>(data.begin(), data.begin() + 100));
  test->SetClockForTest(start + 10000);
  Receive(*test, std::vector<uint8>(data.begin() + 100, data.begin() + 200));
  // The server's timers run on time.
  for (uint64 t : {start + 20000, start + 40000}) {
    test->SetClockForTest(t);
    test->DelayCheckTimerExpired(t);
  }
  // At +40 ms the third block is overdue but has not arrived. A late block is counted on arrival,
  // so the number is still 0.
  EXPECT_EQ(0u, test->DelayedPackets());
  test->ReportStatus(false, false);
  EXPECT_EQ(0u, LastRx(m_log).DelayedPackets());
  EXPECT_EQ(0u, LastRx(m_log).AverageDelay());
  // The third block is due at +20 ms, allowed until +30 ms: at +45 ms it is
  // 25 ms late.
  test->SetClockForTest(start + 45000);
  Receive(*test, std::vector<uint8>(data.begin() + 200, data.begin() + 300));
  EXPECT_EQ(1u, test->DelayedPackets());
  // 45 minus 20 is 25. Counted from the end of the tolerance it would be 15.
  EXPECT_EQ(25u, test->TotalDelayMs());
  // Asks for a record now, so that the newest one includes the late block. With a single late
  // block, average and maximum are equal.
  test->ReportStatus(false, false);
  EXPECT_EQ(1u, LastRx(m_log).DelayedPackets());
  EXPECT_EQ(25u, LastRx(m_log).AverageDelay());
  EXPECT_EQ(25u, LastRx(m_log).MaximumDelay());
}

TEST_F(ManagersTest, APayloadLongerThanThePacketCountsOnlyWhatArrived) {
  const std::vector<uint8> data = Pattern(100);
  auto test = Rx(RxParameters(data, 1));
  std::vector<uint8> packet = Packet(data.data(), 10);
  // Only the header's length changes; the packet still holds 10 bytes of payload, and reading as
  // many as it claims would run past its end.
  packet[2] = 0xFF;  // claims 255 bytes
  test->HandleACLDataReceived(packet.data(), (int32)packet.size());
  EXPECT_EQ(10u, test->BytesReceived());
  // A packet of four header bytes and no payload is accepted and changes no counter.
  std::vector<uint8> empty = Packet(data.data(), 0);
  test->HandleACLDataReceived(empty.data(), (int32)empty.size());
  EXPECT_EQ(10u, test->BytesReceived());
}

TEST_F(ManagersTest, AFirstRecordIsLoggedAndQuietReportsStayOutOfTheLog) {
  const std::vector<uint8> data = Pattern(100);
  auto test = Rx(RxParameters(data, 1));
  // The one entry comes from creating the test, before any packet or call.
  ASSERT_EQ(1u, m_log.dont_log.size());
  EXPECT_FALSE(m_log.dont_log[0]) << "the first report is logged";
  test->ReportStatus(false, false);
  EXPECT_TRUE(m_log.dont_log.back()) << "nothing received yet";
}

}  // namespace
