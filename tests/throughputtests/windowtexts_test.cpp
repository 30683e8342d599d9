// The throughput window's text rules: hex patterns, their conversions, the
// totals and the shown status values.
#include <gtest/gtest.h>

#include "throughputtests/throughputwindowtexts.h"

namespace {

// The refused texts mark out the form a pattern must have: two hex digits for each byte, exactly
// one blank between bytes and at most one blank at the end. Letter case is free, and an empty text
// parses to no bytes at all.
TEST(ThroughputWindowTexts, HexPatterns) {
  struct Case {
    const char* text;
    bool parses;
    std::vector<uint8> bytes;
  } cases[] = {
      {"00 01 02 ", true, {0, 1, 2}},
      {"00 01 02", true, {0, 1, 2}},
      {"", true, {}},
      {"ab Cd", true, {0xAB, 0xCD}},
      {"0001", false, {}},
      {"00  01", false, {}},
      {"0x01", false, {}},
      {"0", false, {}},
      {"AB CDEF", false, {}},
      {"00 01  ", false, {}},
      {"G0", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8> bytes;
    EXPECT_EQ(c.parses, ParseHexPattern(c.text, &bytes)) << c.text;
    // The bytes are compared for accepted texts alone, so what a refused text leaves in the output
    // is not pinned down here.
    if (c.parses) {
      EXPECT_EQ(c.bytes, bytes) << c.text;
    }
  }
}

TEST(ThroughputWindowTexts, ASCIIAndHexConvertBothWays) {
  EXPECT_EQ("AB", HexToASCII("41 42"));
  EXPECT_EQ("41 42", ASCIIToHex("AB"));
  // Where char is signed this character is negative, so a conversion without a cast to unsigned
  // would print extra leading F digits.
  EXPECT_EQ("E9", ASCIIToHex("\xE9"));
  EXPECT_EQ("A", HexToASCII("41 00 42")) << "a zero byte ends the text";
  EXPECT_EQ("41 4", HexToASCII("41 4")) << "a text that does not parse stays";
  EXPECT_EQ("", ASCIIToHex(""));
}

TEST(ThroughputWindowTexts, Totals) {
  // PanelTotal multiplies the length by the count text: 3 * 10 = 30, with no scaled size shown. A
  // length of -1 stands for a pattern or file that cannot be used, and the first argument picks
  // which of the two the error names.
  EXPECT_EQ("Total bytes: 30 (0x1E)", TotalText(PanelTotal(false, 3, "10")));
  EXPECT_EQ("Total bytes: 3000 (0xBB8; 2.93 KB)", TotalText(PanelTotal(false, 3, "1000")));
  EXPECT_EQ("Total bytes: Error (Bad pattern)", TotalText(PanelTotal(false, -1, "1")));
  EXPECT_EQ("Total bytes: Error (Bad count)", TotalText(PanelTotal(false, 3, "x")));
  EXPECT_EQ("Total bytes: Error (Bad file path)", TotalText(PanelTotal(true, -1, "2")));
  // 2 * 4294967295 does not fit in 32 bits, so the product has to be formed in a wider type. The
  // count may also be given in hex.
  EXPECT_EQ("Total bytes: 8589934590 (0x1FFFFFFFE; 8.00 GB)", TotalText(PanelTotal(true, 2, "0xFFFFFFFF")));
}

TEST(ThroughputWindowTexts, StatusValues) {
  ThroughputRxTestStatus_t rx;
  // 3723004 ms is 3600000 + 2 * 60000 + 3 * 1000 + 4, hence 1:02:03.004 below.
  rx.SetElapsedTime_ms(3723004);
  rx.SetAverageSpeed(1.0);
  rx.SetCurrentSpeed(1.0);
  std::vector<std::string> texts = ReceiveStatusTexts(rx);
  ASSERT_EQ(13u, texts.size());
  EXPECT_EQ("0 (0x0)", texts[0]);
  EXPECT_EQ("1:02:03.004", texts[1]);
  EXPECT_EQ("8.00 KBit/sec (1.00 KByte/sec)", texts[2]);
  EXPECT_EQ("Not yet measured", texts[4]);
  EXPECT_EQ("Not yet received", texts[6]);
  EXPECT_EQ("Not yet received", texts[7]);
  // Entries 10 to 12 are the delay group. The count leaves N/A as soon as it is set, even to 0,
  // while average and maximum still show N/A at a count of 0.
  EXPECT_EQ((std::vector<std::string>{"N/A", "N/A", "N/A"}), std::vector<std::string>(texts.begin() + 10, texts.end()));
  rx.SetDelayedPackets(0);
  texts = ReceiveStatusTexts(rx);
  EXPECT_EQ((std::vector<std::string>{"0", "N/A", "N/A"}), std::vector<std::string>(texts.begin() + 10, texts.end()));
  rx.SetDelayedPackets(2);
  rx.SetAverageDelay(7);
  rx.SetMaximumDelay(9);
  texts = ReceiveStatusTexts(rx);
  EXPECT_EQ((std::vector<std::string>{"2", "7 ms", "9 ms"}), std::vector<std::string>(texts.begin() + 10, texts.end()));

  ThroughputTxTestStatus_t tx;
  tx.SetFirstByteTime({1, 2, 3, 4});
  tx.SetTestComplete(false);
  tx.SetLastByteTime({1, 2, 5, 6});
  texts = TransmitStatusTexts(tx);
  ASSERT_EQ(9u, texts.size());
  EXPECT_EQ("Not yet measured", texts[3]);
  EXPECT_EQ("1:02:03.004", texts[7]);
  EXPECT_EQ("1:02:05.006 (not complete)", texts[8]);
  tx.SetTestComplete(true);
  EXPECT_EQ("1:02:05.006", TransmitStatusTexts(tx)[8]);
}

}  // namespace
