// The status records in the packet log: their named values with the texts
// the log shows, the size check, and a log file that reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../btlogwindow/logtestsupport.h"
#include "../packetlog/packetlogtest.h"
#include "throughputtests/throughputtestdecoder.h"
#include "throughputtests/throughputteststatus.h"

using packetlogtest::Packet;
using packetlogtest::RecordingDecoder;

namespace {

// A receive record whose values the tests below know by their log text. The elapsed time is
// 3600000 + 120000 + 3000 + 4 ms, shown as 1:02:03.004. The average speed is 15.43125 in
// KByte/sec, and eight times that is the 123.45 KBit/sec of the log. Only the delayed packet count
// varies, because the delay lines depend on it.
std::vector<uint8> RxRecord(uint32 delayed) {
  ThroughputRxTestStatus_t record;
  record.SetConnectionHandle(0x00B);
  record.SetTestInProgress(true);
  record.SetElapsedTime_ms(3723004);
  record.SetAverageSpeed(12345 / 800.0);
  record.SetCurrentSpeed(1.0);
  record.SetFirstByteTime({9, 5, 27, 4});
  // Puts "(not complete)" behind the last byte time in the log.
  record.SetTestComplete(false);
  record.SetLastByteTime({9, 6, 0, 120});
  record.SetBytesReceived(3000);
  record.SetBitErrors(17);
  record.SetDroppedBytes(10);
  record.SetDelayedPackets(delayed);
  record.SetAverageDelay(12);
  record.SetMaximumDelay(40);
  // Flatten writes into the caller's buffer, so it must already have the record's full size: 78
  // bytes for a receive record, 58 for a transmit record.
  std::vector<uint8> bytes(78);
  record.Flatten(bytes.data());
  return bytes;
}

// Each test decodes flattened records with a recording decoder, which returns the decoder's calls
// as text lines. The definitions and the throughput decoders are set up before each test.
class ThroughputDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    packetlogtest::LoadShippedHCIDefinitions();
    InstallThroughputTestDecoders();
  }
  static bool Has(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  static bool HasPrefix(const std::vector<std::string>& calls, const std::string& prefix) {
    // Searching backwards from position 0 can match only at the start, so the test is for a prefix
    // and the rest of the line may vary.
    for (const std::string& call : calls)
      if (call.rfind(prefix, 0) == 0) return true;
    return false;
  }
  RecordingDecoder m_decoder;
};

TEST_F(ThroughputDecoderTest, AReceiveRecordShowsItsValuesInTheLogsTexts) {
  Packet packet(0x0101, RxRecord(3));
  const std::vector<std::string> calls = m_decoder.Decode(packet.record);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("start 275 [--  ] Throughput Test (rx) Results", calls[0]);
  // Joined into one text so that a failed check prints every call. Values with a text of their own
  // are looked up here with their quotes, plain numbers by prefix in the separate calls.
  const std::string all = [&] {
    std::string text;
    for (const std::string& call : calls) text += call + "\n";
    return text;
  }();
  EXPECT_NE(std::string::npos, all.find("Average throughput = \"123.45 KBit/sec (15.43 KByte/sec)\"")) << all;
  EXPECT_NE(std::string::npos, all.find("Current throughput = \"8.00 KBit/sec (1.00 KByte/sec)\"")) << all;
  EXPECT_NE(std::string::npos, all.find("Elapsed time = \"1:02:03.004\"")) << all;
  EXPECT_NE(std::string::npos, all.find("First byte time = \"9:05:27.004\"")) << all;
  EXPECT_NE(std::string::npos, all.find("Last byte time = \"9:06:00.120 (not complete)\"")) << all;
  // Sizes are scaled by 1024: 3000 / 1024 gives 2.93 KB.
  EXPECT_NE(std::string::npos, all.find("Received = \"3000 (0xBB8; 2.93 KB)\"")) << all;
  EXPECT_NE(std::string::npos, all.find("Bit errors = \"17 (0x11)\"")) << all;
  EXPECT_NE(std::string::npos, all.find("Dropped bytes = \"10 (0xA)\"")) << all;
  EXPECT_NE(std::string::npos, all.find("Test in progress = \"true\"")) << all;
  EXPECT_TRUE(HasPrefix(calls, "value Connection_Handle = 0xB")) << all;
  EXPECT_TRUE(HasPrefix(calls, "value Delayed packets = 0x3")) << all;
  EXPECT_TRUE(HasPrefix(calls, "value Average delay = 0xC")) << all;
  EXPECT_TRUE(HasPrefix(calls, "value Maximum delay = 0x28")) << all;
  // RxRecord sets neither a status nor the extremes, so their lines must be left out rather than
  // shown as zero.
  EXPECT_FALSE(HasPrefix(calls, "value Status")) << "no status line for status 0";
  EXPECT_FALSE(HasPrefix(calls, "value Min")) << "the extremes are not valid";
}

// All records here carry an average delay of 12 and a maximum of 40, so the count alone decides.
// 0xFFFFFFFF means not measured and hides the count and the average, 0 shows the count without
// delays, and the 3 of the test above shows all three lines.
TEST_F(ThroughputDecoderTest, DelayLinesFollowTheDelayedPacketCount) {
  const std::vector<std::string> unmeasured = m_decoder.Decode(Packet(0x0101, RxRecord(0xFFFFFFFF)).record);
  EXPECT_FALSE(HasPrefix(unmeasured, "value Delayed packets"));
  EXPECT_FALSE(HasPrefix(unmeasured, "value Average delay"));
  const std::vector<std::string> none = m_decoder.Decode(Packet(0x0101, RxRecord(0)).record);
  EXPECT_TRUE(HasPrefix(none, "value Delayed packets = 0x0"));
  EXPECT_FALSE(HasPrefix(none, "value Average delay"));
  EXPECT_FALSE(HasPrefix(none, "value Maximum delay"));
}

TEST_F(ThroughputDecoderTest, ATransmitRecordWithAFailureNamesItsStatus) {
  ThroughputTxTestStatus_t record;
  record.SetStatus(eSTAT_connection_lost);
  // One more than 32 bits can hold, so a count cut to 32 bits on its way to the log would show as
  // 0 instead of 4.00 GB.
  record.SetBytesEnqueued(0x100000000LL);
  record.SetBytesSent(2048);
  std::vector<uint8> bytes(58);
  record.Flatten(bytes.data());
  const std::vector<std::string> calls = m_decoder.Decode(Packet(0x0100, bytes).record);
  std::string all;
  for (const std::string& call : calls) all += call + "\n";
  EXPECT_NE(std::string::npos, all.find("Status")) << all;
  EXPECT_NE(std::string::npos, all.find("Connection lost")) << all;
  EXPECT_NE(std::string::npos, all.find("Enqueued = \"4294967296 (0x100000000; 4.00 GB)\"")) << all;
  EXPECT_NE(std::string::npos, all.find("Sent = \"2048 (0x800; 2.00 KB)\"")) << all;
  // The record never had these two values set, so this checks what a fresh record shows.
  EXPECT_NE(std::string::npos, all.find("Test in progress = \"false\"")) << all;
  EXPECT_NE(std::string::npos, all.find("Elapsed time = \"0:00:00.000\"")) << all;
}

TEST_F(ThroughputDecoderTest, ARecordOfAnotherSizeIsAMismatch) {
  for (uint16 context : {(uint16)0x0100, (uint16)0x0101}) {
    // Each context gets the size that is right for the other one: 78 bytes as a transmit record,
    // 58 as a receive record.
    const std::vector<uint8> wrong(context == 0x0100 ? 78 : 58, 0);
    const std::vector<std::string> calls = m_decoder.Decode(Packet(context, wrong).record);
    // Exactly two calls, the second being the error, means that no value was decoded from the
    // wrong bytes. The assertion also guards the index below.
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("error E0010086", calls[1]);
  }
}

// Writes two receive records and one transmit record as log text, parses that text and compares
// context, size and bytes with the originals, so what the log shows beside the data must not
// disturb the reading.
TEST_F(ThroughputDecoderTest, ALogOfRecordsReadsBack) {
  packetlogtest::StringWriter writer;
  std::string text;
  std::vector<std::vector<uint8>> records = {RxRecord(3), RxRecord(0xFFFFFFFF)};
  ThroughputTxTestStatus_t tx;
  tx.SetBytesSent(5000);
  records.push_back(std::vector<uint8>(58));
  // Flattened straight into the vector's last element, which was added with its 58 bytes just
  // before.
  tx.Flatten(records.back().data());
  for (size_t i = 0; i < records.size(); i++) {
    // The size tells the two kinds apart, so no separate list of contexts is needed; the check
    // after parsing uses the same rule.
    Packet packet(records[i].size() == 58 ? 0x0100 : 0x0101, records[i], "com8@115200");
    text += writer.Write(packet.record);
  }
  EXPECT_NE(std::string::npos, text.find("123.45 KBit/sec (15.43 KByte/sec)")) << text;
  logtest::ParseResult_t result = logtest::ParseText(text);
  ASSERT_EQ(0, result.status) << result.error_text;
  ASSERT_EQ(3, result.cache->PacketCount());
  for (int32 i = 0; i < 3; i++) {
    BTTransportPacket_t* read = result.cache->PacketAt(i);
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(records[(size_t)i].size() == 58 ? 0x0100 : 0x0101, read->DataContext());
    // Sizes are compared first and end the test on a difference, before the bytes are read through
    // the packet's pointer.
    ASSERT_EQ((int32)records[(size_t)i].size(), read->Size());
    EXPECT_EQ(records[(size_t)i], std::vector<uint8>(read->Data(), read->Data() + read->Size()));
  }
}

}  // namespace
