// The status records' byte form and the byte count texts.
#include <gtest/gtest.h>

#include <vector>

#include "throughputtests/throughputteststatus.h"

namespace {

// The buffer starts as 0xAA so that a byte Flatten leaves unwritten fails the loop. Flatten
// returns the position just past the record, which callers can use to append.
TEST(ThroughputStatus, FreshReceiveRecordIsZeroExceptTheUnmeasuredDelayCount) {
  ThroughputRxTestStatus_t record;
  std::vector<uint8> bytes(c_tpt_rx_status_flatten_buffer_size, 0xAA);
  EXPECT_EQ(bytes.data() + 78, record.Flatten(bytes.data()));
  // Bytes 66 to 69 are the one four-byte field whose fresh value is all ones, so an unmeasured
  // count can be told from a measured 0.
  for (int i = 0; i < 78; i++) EXPECT_EQ(i >= 66 && i <= 69 ? 0xFF : 0x00, bytes[i]) << "offset " << i;
}

// Each byte of the two counts has its own value, so a swapped order or a shifted offset shows. The
// counts fill bytes 42 to 49 and 50 to 57, which ends the record at 58.
TEST(ThroughputStatus, TransmitCountsAreBigEndianAtTheirOffsets) {
  ThroughputTxTestStatus_t record;
  record.SetBytesEnqueued(0x0102030405060708ULL);
  record.SetBytesSent(0x1112131415161718ULL);
  record.SetConnectionHandle(0x0ABC);
  record.SetStatus(eSTAT_connection_lost);
  record.SetElapsedTime_ms(0x01020304);
  uint8 bytes[c_tpt_tx_status_flatten_buffer_size] = {};
  EXPECT_EQ(bytes + 58, record.Flatten(bytes));
  EXPECT_EQ(0x01, bytes[42]);
  EXPECT_EQ(0x08, bytes[49]);
  EXPECT_EQ(0x11, bytes[50]);
  EXPECT_EQ(0x18, bytes[57]);
  // The status takes bytes 0 to 3 with its high byte first. The handle follows at 5 and the
  // elapsed time at 7; byte 4 between them is a flag.
  EXPECT_EQ((std::vector<uint8>{0xE0, 0x01, 0x00, 0x09}), std::vector<uint8>(bytes, bytes + 4));
  EXPECT_EQ((std::vector<uint8>{0x0A, 0xBC}), std::vector<uint8>(bytes + 5, bytes + 7));
  EXPECT_EQ((std::vector<uint8>{1, 2, 3, 4}), std::vector<uint8>(bytes + 7, bytes + 11));
}

// The numbers differ from field to field, so two fields exchanged by both Flatten and Unflatten
// would still be noticed.
TEST(ThroughputStatus, EveryFieldSurvivesTheRoundTrip) {
  ThroughputRxTestStatus_t record;
  record.SetStatus(eSTAT_device_was_reset);
  record.SetTestInProgress(true);
  record.SetConnectionHandle(0x00C);
  record.SetElapsedTime_ms(3723004);
  // Speeds go in as bytes per millisecond and are read back in hundredths of a kilobit per second:
  // 1.0 is 8 bits per millisecond, or 8 kbit/s, stored as 800.
  record.SetAverageSpeed(1.0);
  record.SetCurrentSpeed(2.0);
  record.SetMinSpeed(0.5);
  record.SetMaxSpeed(3.0);
  record.SetFirstByteTime({23, 59, 58, 999});
  record.SetTestComplete(true);
  record.SetLastByteTime({1, 2, 3, 4});
  // This count needs more than 32 bits; cut to 32 it would read back as 0.
  record.SetBytesReceived(1ULL << 40);
  record.SetBitErrors(17);
  record.SetDroppedBytes(99);
  record.SetDelayedPackets(5);
  record.SetAverageDelay(12);
  record.SetMaximumDelay(40);
  uint8 bytes[78];
  record.Flatten(bytes);
  ThroughputRxTestStatus_t back;
  EXPECT_EQ(bytes + 78, back.Unflatten(bytes));
  EXPECT_EQ(eSTAT_device_was_reset, back.Status());
  EXPECT_TRUE(back.TestInProgress());
  EXPECT_EQ(0x00C, back.ConnectionHandle());
  EXPECT_EQ(3723004u, back.ElapsedTime_ms());
  EXPECT_TRUE(back.HasAverageThroughput());
  EXPECT_EQ(800u, back.AverageThroughput());
  EXPECT_EQ(1600u, back.CurrentThroughput());
  EXPECT_TRUE(back.HasMinMaxThroughput());
  EXPECT_EQ(400u, back.MinThroughput());
  EXPECT_EQ(2400u, back.MaxThroughput());
  EXPECT_TRUE(back.HasFirstByteTime());
  EXPECT_EQ(999, back.FirstByteTime().millisecond);
  EXPECT_EQ(23, back.FirstByteTime().hour);
  EXPECT_TRUE(back.HasLastByteTime());
  EXPECT_TRUE(back.TestComplete());
  EXPECT_EQ(4, back.LastByteTime().millisecond);
  EXPECT_EQ(1ULL << 40, back.BytesReceived());
  EXPECT_EQ(17u, back.BitErrors());
  EXPECT_EQ(99u, back.DroppedBytes());
  EXPECT_EQ(5u, back.DelayedPackets());
  EXPECT_EQ(12u, back.AverageDelay());
  EXPECT_EQ(40u, back.MaximumDelay());
}

TEST(ThroughputStatus, NonZeroFlagBytesReadAsOneAndWriteBackAsOne) {
  // All other bytes stay zero, so the Has... answers can come only from the flag bytes and not
  // from the values they cover.
  uint8 bytes[58] = {};
  for (int offset : {4, 11, 20, 29, 35, 36}) bytes[offset] = 0x80;
  ThroughputTxTestStatus_t record;
  record.Unflatten(bytes);
  EXPECT_TRUE(record.TestInProgress());
  EXPECT_TRUE(record.HasAverageThroughput());
  EXPECT_TRUE(record.HasMinMaxThroughput());
  EXPECT_TRUE(record.HasFirstByteTime());
  EXPECT_TRUE(record.HasLastByteTime());
  EXPECT_TRUE(record.TestComplete());
  uint8 again[58] = {};
  record.Flatten(again);
  for (int offset : {4, 11, 20, 29, 35, 36}) EXPECT_EQ(1, again[offset]) << "offset " << offset;
}

TEST(ThroughputStatus, SettersMarkTheirBlockValid) {
  ThroughputTxTestStatus_t record;
  EXPECT_FALSE(record.HasLastByteTime());
  // Even false marks the block valid: whether the test is complete and whether that is known are
  // separate flags.
  record.SetTestComplete(false);
  EXPECT_TRUE(record.HasLastByteTime());
  EXPECT_FALSE(record.HasMinMaxThroughput());
  record.SetMaxSpeed(1.0);
  EXPECT_TRUE(record.HasMinMaxThroughput());
  EXPECT_FALSE(record.HasAverageThroughput());
}

TEST(ThroughputStatus, RatesAreStoredInHundredthsOfAKilobit) {
  struct Case {
    double bytes_per_ms;
    uint32 stored;
  } cases[] = {{1.0, 800}, {0.0006, 0}, {0.0, 0}, {15.43125, 12345}, {-3.0, 0}, {1e12, 0xFFFFFFFF}};
  for (const Case& c : cases)
    EXPECT_EQ(c.stored, ThroughputTestStatus_t::ConvertRate(c.bytes_per_ms)) << c.bytes_per_ms;
}

// The scaled size appears from 2048 on, with units of 1024: 3000 / 1024 is 2.93. The unit is
// chosen before rounding, so 0x7FFFFFFF reads 2048.00 MB while one more byte reads 2.00 GB. A
// count of -1 shows 32 bits of hex and no size.
TEST(ThroughputStatus, ByteCountTexts) {
  struct Case {
    int64 count;
    const char* text;
  } cases[] = {
      {0, "0 (0x0)"},
      {2000, "2000 (0x7D0)"},
      {2047, "2047 (0x7FF)"},
      {2048, "2048 (0x800; 2.00 KB)"},
      {3000, "3000 (0xBB8; 2.93 KB)"},
      {0x200000, "2097152 (0x200000; 2.00 MB)"},
      {0x7FFFFFFF, "2147483647 (0x7FFFFFFF; 2048.00 MB)"},
      {0x80000000LL, "2147483648 (0x80000000; 2.00 GB)"},
      {0xFFFFFFFFLL, "4294967295 (0xFFFFFFFF; 4.00 GB)"},
      {0x100000000LL, "4294967296 (0x100000000; 4.00 GB)"},
      {-1, "-1 (0xFFFFFFFF)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, FormatByteCount(c.count)) << c.count;
}

TEST(ThroughputStatus, ElapsedAndSpeedTexts) {
  EXPECT_EQ("1:02:03.004", FormatElapsedTime(3723004));
  EXPECT_EQ("0:00:00.000", FormatElapsedTime(0));
  // 12345 hundredths are 123.45 kbit, and an eighth of that is 15.43. A KByte is 1000 bytes here,
  // unlike the 1024 of FormatByteCount.
  EXPECT_EQ("123.45 KBit/sec (15.43 KByte/sec)", FormatSpeed(12345));
  EXPECT_EQ("8.00 KBit/sec (1.00 KByte/sec)", FormatSpeed(800));
}

}  // namespace
