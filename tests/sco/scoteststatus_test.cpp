// The SCO test status records: their one flattened form, and their named
// values in the packet log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../btlogwindow/logtestsupport.h"
#include "../packetlog/packetlogtest.h"
#include "sco/scoteststatus.h"

using packetlogtest::Packet;
using packetlogtest::RecordingDecoder;

namespace {

// Turns text such as "0006 01" into bytes 00 06 01. Spaces may stand only between whole bytes,
// since each byte is taken as two adjacent characters. A single digit left at the end is dropped,
// because the loop needs two characters to go on.
std::vector<uint8> Hex(const std::string& text) {
  std::vector<uint8> bytes;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    bytes.push_back((uint8)std::stoi(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return bytes;
}

// One line per decoder call. The newline keeps a searched text from matching across two calls, and
// the whole string doubles as the failure message.
std::string Joined(const std::vector<std::string>& calls) {
  std::string all;
  for (const std::string& call : calls) all += call + "\n";
  return all;
}

TEST(SCOTestStatus, ATransmitRecordFlattensToItsBigEndianBytes) {
  SCOTxTestStatus_t r;
  r.SetConnectionHandle(0x0006);
  r.SetBandwidth(8000);
  r.SetTestInProgress(true);
  r.SetElapsedTime_ms(1500);
  r.SetSamplesSent(12000);
  // The 0xAA fill makes a byte that Flatten leaves unwritten show up in the comparison, above all
  // in the fields expected to be zero.
  std::vector<uint8> bytes(c_scot_tx_status_flatten_buffer_size, 0xAA);
  r.Flatten(bytes.data());
  // In order: status (4 bytes), handle (2), bandwidth (4), in-progress flag (1), elapsed time (4),
  // then three 8-byte counters, 39 bytes in all. 8000 is 0x1F40, 1500 is 0x5DC and 12000 is
  // 0x2EE0.
  EXPECT_EQ(bytes, Hex("00000000 0006 00001F40 01 000005DC 0000000000002EE0 0000000000000000 0000000000000000"));
  SCOTxTestStatus_t back;
  // A stale value that Unflatten has to overwrite with the record's zero, so reading into a used
  // object leaves nothing of its old contents.
  back.SetDelayedWritesBlocks(5);
  back.Unflatten(bytes.data());
  EXPECT_EQ(back.ConnectionHandle(), 0x0006);
  EXPECT_EQ(back.Bandwidth(), 8000u);
  EXPECT_TRUE(back.TestInProgress());
  EXPECT_EQ(back.ElapsedTime_ms(), 1500u);
  EXPECT_EQ(back.SamplesSent(), 12000u);
  EXPECT_EQ(back.DelayedWritesBlocks(), 0u);
}

TEST(SCOTestStatus, AFreshRecordHasNoHandleAndAnUnknownBandwidth) {
  SCORxTestStatus_t r;
  std::vector<uint8> bytes(c_scot_rx_status_flatten_buffer_size, 0xAA);
  r.Flatten(bytes.data());
  std::vector<uint8> expected(c_scot_rx_status_flatten_buffer_size, 0);
  // All ones mark the unset handle (bytes 4 and 5) and the unset bandwidth (bytes 6 to 9). Every
  // other field of a fresh record flattens to zero.
  expected[4] = expected[5] = 0xFF;
  for (int i = 6; i < 10; i++) expected[i] = 0xFF;
  EXPECT_EQ(bytes, expected);
}

TEST(SCOTestStatus, AReceiveRecordRoundTripsAndReadsAnyFlagByteAsTrue) {
  SCORxTestStatus_t r;
  r.SetStatus(eSTAT_cancelled);
  r.SetConnectionHandle(0x0123);
  r.SetBandwidth(16000);
  r.SetSamplesReceived(0x0102030405060708ULL);
  r.SetSampleErrors(1);
  r.SetDroppedSamples(2);
  r.SetDroppedBlocks(3);
  r.SetInsertedSamples(4);
  r.SetInsertedBlocks(5);
  r.SetAverageErrorPercentX100(10000);
  std::vector<uint8> bytes(c_scot_rx_status_flatten_buffer_size);
  r.Flatten(bytes.data());
  EXPECT_EQ(std::vector<uint8>(bytes.begin(), bytes.begin() + 4), Hex("E0010069"));
  // The samples received start at byte 15, after status, handle, bandwidth, in-progress flag and
  // elapsed time (4 + 2 + 4 + 1 + 4). Eight different byte values expose a swapped or shortened
  // counter.
  EXPECT_EQ(std::vector<uint8>(bytes.begin() + 15, bytes.begin() + 23), Hex("0102030405060708"));
  // The average error is the record's last field, two bytes after the five 8-byte counters at 25
  // to 64. 10000, meaning 100.00%, is 0x2710.
  EXPECT_EQ(bytes[65], 0x27);
  EXPECT_EQ(bytes[66], 0x10);
  // Neither flag was set on the source record, so the true values read below come from these
  // patched bytes alone.
  bytes[23] = 0x02;
  bytes[24] = 0x02;
  SCORxTestStatus_t back;
  back.Unflatten(bytes.data());
  EXPECT_EQ(back.Status(), eSTAT_cancelled);
  EXPECT_TRUE(back.ErrorCountsValid());
  EXPECT_TRUE(back.ErrorsEstimated());
  EXPECT_EQ(back.SamplesReceived(), 0x0102030405060708ULL);
  EXPECT_EQ(back.SampleErrors(), 1u);
  EXPECT_EQ(back.DroppedSamples(), 2u);
  EXPECT_EQ(back.DroppedBlocks(), 3u);
  EXPECT_EQ(back.InsertedSamples(), 4u);
  EXPECT_EQ(back.InsertedBlocks(), 5u);
  EXPECT_EQ(back.AverageErrorPercentX100(), 10000);
  // Flattening again normalises the flags: the 2 that was read as true is written back as 1.
  std::vector<uint8> again(c_scot_rx_status_flatten_buffer_size);
  back.Flatten(again.data());
  EXPECT_EQ(again[23], 0x01);
  EXPECT_EQ(again[24], 0x01);
}

// Google Test builds a new fixture for each test, so m_decoder starts without calls from an
// earlier one, and SetUp registers the decoders before the test body runs.
class SCODecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    packetlogtest::LoadShippedHCIDefinitions();
    InstallSCOTestDecoders();
  }
  RecordingDecoder m_decoder;
};

TEST_F(SCODecoderTest, ATransmitRecordShowsItsValues) {
  SCOTxTestStatus_t r;
  r.SetConnectionHandle(0x0006);
  r.SetTestInProgress(true);
  // 1 h (3600000) + 2 min (120000) + 3 s (3000) + 4 ms, so each part of the expected 1:02:03.004
  // has its own digit and a mixed-up unit shows.
  r.SetElapsedTime_ms(3723004);
  r.SetSamplesSent(12000);
  r.SetDelayedWritesSamples(240);
  r.SetDelayedWritesBlocks(4);
  std::vector<uint8> bytes(c_scot_tx_status_flatten_buffer_size);
  r.Flatten(bytes.data());
  const std::vector<std::string> calls = m_decoder.Decode(Packet(0x0102, bytes).record);
  const std::string all = Joined(calls);
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(std::string::npos, calls[0].find("SCO Test (tx) Results")) << all;
  EXPECT_NE(std::string::npos, all.find("value Connection handle = 0x6")) << all;
  EXPECT_NE(std::string::npos, all.find("Test in progress = \"true\"")) << all;
  EXPECT_NE(std::string::npos, all.find("Samples sent = \"12000 (0x2EE0) samples\"")) << all;
  EXPECT_NE(std::string::npos, all.find("Elapsed time = \"1:02:03.004\"")) << all;
  EXPECT_NE(std::string::npos, all.find("Delayed writes = \"240 (0xF0) samples, 4 (0x4) blocks\"")) << all;
  // The status was left at its initial zero, and a zero status gets no line in the log.
  EXPECT_EQ(std::string::npos, all.find("Status")) << all;
}

TEST_F(SCODecoderTest, AReceiveRecordShowsErrorsOnlyWhenValidAndTheAverageOnlyWhenEstimated) {
  struct Case {
    bool valid, estimated;
  };
  // Estimated without valid is not among the combinations, so nothing here fixes what the decoder
  // shows for it.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "valid " << c.valid << " estimated " << c.estimated);
    SCORxTestStatus_t r;
    r.SetStatus(eSTAT_sco_reference_nondescript);
    r.SetSamplesReceived(800);
    r.SetErrorCountsValid(c.valid);
    r.SetErrorsEstimated(c.estimated);
    r.SetSampleErrors(3);
    r.SetDroppedSamples(10);
    r.SetDroppedBlocks(1);
    r.SetInsertedSamples(26);
    r.SetInsertedBlocks(2);
    r.SetAverageErrorPercentX100(1234);
    std::vector<uint8> bytes(c_scot_rx_status_flatten_buffer_size);
    r.Flatten(bytes.data());
    const std::string all = Joined(m_decoder.Decode(Packet(0x0103, bytes).record));
    EXPECT_NE(std::string::npos, all.find("SCO reference data is too nondescript")) << all;
    EXPECT_NE(std::string::npos, all.find("Samples received = \"800 (0x320) samples\"")) << all;
    // Comparing the flag with the search result checks both directions: the text must appear when
    // the flag is set and must be absent when it is not, although the counts are in the record
    // either way.
    EXPECT_EQ(c.valid, all.find("Sample errors = \"3 (0x3) samples\"") != std::string::npos) << all;
    EXPECT_EQ(c.valid, all.find("Dropouts = \"10 (0xA) samples, 1 (0x1) blocks\"") != std::string::npos) << all;
    EXPECT_EQ(c.valid, all.find("Insertions = \"26 (0x1A) samples, 2 (0x2) blocks\"") != std::string::npos) << all;
    EXPECT_EQ(c.estimated, all.find("estimated") != std::string::npos) << all;
    EXPECT_EQ(c.estimated, all.find("Average error = \"12.34%\"") != std::string::npos) << all;
  }
}

TEST_F(SCODecoderTest, ARecordOfAnotherSizeIsAMismatch) {
  for (uint16 context : {(uint16)0x0102, (uint16)0x0103}) {
    // Each context gets the length of the other record, 67 bytes for transmit and 39 for receive,
    // so a decoder that ignored its context would accept it.
    const std::vector<uint8> wrong(context == 0x0102 ? 67 : 39, 0);
    const std::vector<std::string> calls = m_decoder.Decode(Packet(context, wrong).record);
    // Exactly two calls: the error comes second and no field values follow it.
    ASSERT_EQ(2u, calls.size()) << Joined(calls);
    EXPECT_EQ("error E0010086", calls[1]);
  }
}

}  // namespace
