// The driver statistics records as the windows show them, and the transport
// the statistics commands ask for.
#include <gtest/gtest.h>

#include <vector>

#include "btclientserver/bttransportusbstats.h"

namespace {

// Feeds made-up statistics records to DriverStatisticsText and checks the text line by line, then
// checks which transport and caption the statistics commands pick. The records hold little-endian
// 32-bit words that count up from 1000, so the number in a line tells which word it came from:
// word 43 is 1043. Lines cuts the text up, so that a test can address one counter by its line
// index.
std::vector<uint8> Record(int32 size) {
  std::vector<uint8> record((size_t)size);
  for (int32 i = 0; i < size / 4; i++) {
    const uint32 value = 1000u + (uint32)i;
    for (int b = 0; b < 4; b++) record[(size_t)(i * 4 + b)] = (uint8)(value >> (8 * b));
  }
  return record;
}

// The rest after the last newline is kept even when it is empty. A text that ends in a newline
// therefore gives one line more and would fail the counts below.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(DriverStatistics, EveryCounterOfTheUSBRecordIsOneLineInOrder) {
  const std::vector<uint8> record = Record(cUSBStatsRecordSize);
  const std::vector<std::string> lines = Lines(DriverStatisticsText(true, record.data(), cUSBStatsRecordSize));
  // Four counters take two lines each.
  ASSERT_EQ(61u + 4u, lines.size());
  EXPECT_EQ("Number of read IRPs submitted to the USB software stack = 1000", lines[0]);
  EXPECT_EQ("Voice frames discarded due to no headers in the body of data", lines[30]);
  EXPECT_EQ("    (data is in sync, i.e. the whole chunk starts from the right header) = 1030", lines[31]);
  // Word 43 holds 1043, which is 0x413, and this counter is printed in hexadecimal. The 4 added to
  // the index stands for the second lines of the two-line counters, which come before this one.
  EXPECT_EQ("Last error reported by IRP = 0x00000413", lines[43 + 4]);
  EXPECT_EQ("Number of diag writes not submitted due to too long data = 1060", lines.back());
}

TEST(DriverStatistics, TheSDIORecordHasFourteenCounters) {
  const std::vector<uint8> record = Record(cSDIOStatsRecordSize);
  const std::vector<std::string> lines = Lines(DriverStatisticsText(false, record.data(), cSDIOStatsRecordSize));
  ASSERT_EQ(14u, lines.size());
  EXPECT_EQ("Number of Reads submitted to the SDIO software stack = 1000", lines[0]);
  EXPECT_EQ("Last error reported = 1013", lines[13]);
}

TEST(DriverStatistics, AShortRecordShowsOnlyTheCountersItHolds) {
  // Bytes beyond the record would be read by a formatter that trusts the
  // kind's size; this one stops at the last whole counter.
  std::vector<uint8> record = Record(cSDIOStatsRecordSize);
  // Ten bytes are two whole counters, 1000 and 1001, and half of a third, which must not be shown.
  record.resize(10);
  const std::vector<std::string> lines = Lines(DriverStatisticsText(false, record.data(), 10));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("Number of good Read completions from the SDIO software stack = 1001", lines[1]);
  EXPECT_EQ("", DriverStatisticsText(true, nullptr, 244));
}

// A name in the title counts when it belongs to the bus asked for; otherwise number 0 of that bus
// is taken. So "usb1" in the title still gives "sdio0" for SDIO.
TEST(DriverStatistics, TheTransportComesFromTheFocusedWindowsTitle) {
  const struct {
    bool usb;
    const char* title;
    const char* transport;
  } cases[] = {
      {true, nullptr, "usb0"},
      {false, nullptr, "sdio0"},
      {true, "HCI Control: usb12", "usb12"},
      {true, "HCI Control: usb3", "usb3"},
      {true, "Throughput Tests: com3@115200", "usb0"},
      {true, "USB HID on usb7", "usb7"},
      {false, "Diagnostics: sdio45", "sdio45"},
      {false, "HCI Control: usb1", "sdio0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.transport, DriverStatisticsTransport(c.usb, c.title)) << (c.title ? c.title : "(none)");
  EXPECT_EQ("TevrinUSB Stats For usb12", DriverStatisticsCaption(true, "usb12"));
  EXPECT_EQ("TevrinSDIO Stats For sdio0", DriverStatisticsCaption(false, "sdio0"));
}

}  // namespace
