// The log window's packet cache: the live window of the newest packets, the
// file window with its line counts around it, and the display lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assertcollector.h"
#include "logtestsupport.h"

namespace {

// Builds a packet with new and leaves it to the caller, which hands it to a cache. The default
// time gives the "05:27.123" that the heading tests expect: minute 5, second 27, and 123 ms stored
// as 123000 microseconds.
BTTransportPacket_t* Packet(const char* transport, uint16 context, std::vector<uint8> bytes, int minute = 5,
                            int second = 27, int ms = 123) {
  TimeStamp_t time{};
  time.year = 16;
  time.month = 3;
  time.day = 14;
  time.hour = 9;
  time.minute = (uint8)minute;
  time.second = (uint8)second;
  time.microseconds = (uint32)ms * 1000;
  BTTransportPacket_t* packet = new BTTransportPacket_t;
  packet->Set(transport, time, bytes.data(), (int32)bytes.size(), context, nullptr, nullptr);
  return packet;
}

std::vector<std::string> Lines(LogFileEntryCache_t& cache, int32 index) {
  std::vector<std::string> lines;
  const int32 count = cache.ContentPacketLineCount(index);
  for (int32 line = 0; line < count; line++) lines.push_back(cache.LineText(index, line));
  return lines;
}

TEST(CacheLive, TheNewPacketPastTheLimitGivesBackTheOldest) {
  LogFileEntryCache_t cache(true);
  BTTransportPacket_t* first = nullptr;
  for (int32 i = 0; i < LogFileEntryCache_t::c_max_cache_packets; i++) {
    // Starts as a non-null value, so the check below proves that AddPacket itself writes null
    // while there is still room.
    BTTransportPacket_t* freed = reinterpret_cast<BTTransportPacket_t*>(1);
    BTTransportPacket_t* packet = Packet("usb0", 0x0200, {'a', 0});
    if (i == 0) first = packet;
    cache.AddPacket(packet, &freed);
    ASSERT_EQ(nullptr, freed);
  }
  // Each of these packets takes two lines, its heading and the empty line at its end.
  const int32 lines = cache.ContentPacketsLineCount();
  EXPECT_EQ(4000 * 2, lines);
  // A packet of more lines replaces the oldest: the count changes by the
  // difference.
  BTTransportPacket_t* freed = nullptr;
  // The heading has no room for the baud rate, so this packet gets an extra line with the full
  // transport name: 8000 - 2 + 3 gives 8001 lines.
  BTTransportPacket_t* bigger = Packet("com3@115200", 0x0200, {'b', 0});
  cache.AddPacket(bigger, &freed);
  EXPECT_EQ(first, freed);
  EXPECT_EQ(4000, cache.PacketCount());
  EXPECT_EQ(lines - 2 + bigger->LineCount(), cache.ContentPacketsLineCount());
  // With the oldest gone the others move down by one, so the newest is at 3999 again.
  EXPECT_EQ(bigger, cache.PacketAt(3999));
  // A packet handed back through freed belongs to the caller.
  delete freed;
}

// With the window at 2000, the 10000 packets of two lines split into 2000 before, 4000 inside and
// 4000 after it: 4000 + 8000 + 8000 = 20000 lines.
TEST(CacheFile, PacketsBeforeAndAfterTheWindowKeepOnlyTheirLineCounts) {
  std::string text;
  for (int i = 0; i < 10000; i++) text += "usb0: 1/1/16 1:00:00.000 Info-Log \"x\"\r\n";
  logtest::ParseResult_t result = logtest::ParseText(text, 2000);
  ASSERT_EQ(0, result.status) << result.error_text;
  LogFileEntryCache_t& cache = *result.cache;
  EXPECT_EQ(10000, cache.PacketCount());
  EXPECT_EQ(4000, cache.CachedPacketCount());
  EXPECT_EQ(2000 * 2, cache.PreContentPacketLineCount());
  EXPECT_EQ(4000 * 2, cache.ContentPacketsLineCount());
  EXPECT_EQ(4000 * 2, cache.PostContentPacketLineCount());
  EXPECT_EQ(20000, cache.ExpandedLineCount());
  // Packet indices count from the start of the file. The window holds 2000 to 5999, and an index
  // on either side gives null.
  EXPECT_EQ(nullptr, cache.PacketAt(1999));
  EXPECT_NE(nullptr, cache.PacketAt(2000));
  EXPECT_NE(nullptr, cache.PacketAt(5999));
  EXPECT_EQ(nullptr, cache.PacketAt(6000));
}

// The window moves in steps of 2000. An index of 3000 raises one assertion and is brought down to
// 2000.
TEST(CacheFile, AnIndexOffTheHalfWindowIsAProgramError) {
  testenv::AssertCollector asserts;
  LogFileEntryCache_t cache(false);
  cache.SetFirstPacketIndex(3000);
  EXPECT_EQ(1u, asserts.count());
  EXPECT_EQ(2000, cache.FirstPacketIndex());
}

struct Heading_t {
  const char* name;
  const char* transport;
  uint16 context;
  std::vector<uint8> bytes;
  // The whole first line, trailing blanks included.
  const char* heading;
};

class CacheHeading : public ::testing::TestWithParam<Heading_t> {};

// The definitions are loaded before the packet is added, because the command case needs them to
// turn the bytes 03 0C into the name Reset.
TEST_P(CacheHeading, ShowsTimeTransportMarkerAndKey) {
  logtest::LoadShippedHCIDefinitions();
  const Heading_t& c = GetParam();
  LogFileEntryCache_t cache(true);
  BTTransportPacket_t* freed = nullptr;
  cache.AddPacket(Packet(c.transport, c.context, c.bytes), &freed);
  const std::vector<std::string> lines = Lines(cache, 0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(c.heading, lines[0]);
  EXPECT_EQ("", lines.back());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CacheHeading,
    ::testing::Values(
        Heading_t{"UsbCutToFive", "usb123", 0x0200, {'h', 'i', 0}, "05:27.123  usb12 --  hi"},
        Heading_t{"ComUpToTheBaudRate", "com12@921600", 0x0200, {'h', 'i', 0}, "05:27.123  com12  --  hi"},
        Heading_t{"NetShowsItsLastCharacter", "net10.0.0.7", 0x0200, {'h', 'i', 0}, "05:27.123  net*7 --  hi"},
        Heading_t{"SdioPadded", "sdio1", 0x0200, {'h', 'i', 0}, "05:27.123  sdio1 --  hi"},
        Heading_t{"RawBytesPrefixOnly", "usb0", 0x003A, {1, 2, 3}, "05:27.123  usb0  "},
        Heading_t{"HciCommandByName", "usb0", 0x1001, {0x03, 0x0C, 0x00}, "05:27.123  usb0  c>  Reset"}),
    [](const ::testing::TestParamInfo<Heading_t>& info) { return std::string(info.param.name); });

// The event is 0E with 4 parameter bytes: one packet, opcode 0x0C03 sent low byte first, and the
// status 0C. As the status is not 0, the heading shows it after the command's name.
TEST(CacheLines, CommandCompleteWithAFailureShowsItsStatus) {
  logtest::LoadShippedHCIDefinitions();
  LogFileEntryCache_t cache(true);
  BTTransportPacket_t* freed = nullptr;
  cache.AddPacket(Packet("usb0", 0x0002, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x0C}), &freed);
  const std::vector<std::string> lines = Lines(cache, 0);
  ASSERT_GE(lines.size(), 4u);
  // A find result of 0 means the line starts with this text; what follows Status= is not pinned
  // down.
  EXPECT_EQ(0u, lines[0].find("05:27.123  usb0  <c  Reset    Status=")) << lines[0];
  EXPECT_EQ(std::string(17, ' ') + "HCI Command Complete Event", lines[1]);
  EXPECT_EQ("    [0E 04]: 01 03 0C 0C", lines[2]);
  EXPECT_EQ(cache.PacketAt(0)->LineCount(), (int32)lines.size());
}

// The five lines are the heading, the full transport name, the two notes in the order they were
// added, and the empty end line. The blanks in front of the first note are kept.
TEST(CacheLines, NotesFollowTheDetailLinesAndEveryPacketEndsEmpty) {
  LogFileEntryCache_t cache(true);
  BTTransportPacket_t* packet = Packet("com1@115200", 0x0200, {'t', 0});
  packet->AddNote("   DBFW: one");
  packet->AddNote("two");
  BTTransportPacket_t* freed = nullptr;
  cache.AddPacket(packet, &freed);
  const std::vector<std::string> lines = Lines(cache, 0);
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ(std::string(11, ' ') + "com1@115200", lines[1]);
  EXPECT_EQ("   DBFW: one", lines[2]);
  EXPECT_EQ("two", lines[3]);
  EXPECT_EQ("", lines[4]);
}

// Runs 26 contexts with 5 sizes each, 130 packets. Many of the sizes do not fit the shape of their
// context, and the count has to hold for those too.
TEST(CacheLines, CountingAndGeneratingAgreeForEveryContext) {
  logtest::LoadShippedHCIDefinitions();
  testenv::AssertCollector asserts;
  const uint16 contexts[] = {0x1001, 0x0002, 0x1003, 0x0003, 0x1004, 0x0004, 0x1005, 0x0006, 0x0007,
                             0x1011, 0x0011, 0x0012, 0x0013, 0x1020, 0x0020, 0x0100, 0x0101, 0x0102,
                             0x0103, 0x1030, 0x0035, 0x1037, 0x0200, 0x0201, 0x0202, 0x003A};
  for (uint16 context : contexts) {
    for (int size : {0, 2, 4, 12, 40}) {
      std::vector<uint8> bytes(size);
      // The bytes differ by position and context: for 0x1001 they begin 01, 20, 3F.
      for (int i = 0; i < size; i++) bytes[i] = (uint8)(i * 31 + context);
      LogFileEntryCache_t cache(true);
      BTTransportPacket_t* freed = nullptr;
      cache.AddPacket(Packet("usb0", context, bytes), &freed);
      const int32 counted = cache.PacketAt(0)->LineCount();
      EXPECT_GE(counted, 2);
      // Generating the text sets the count again: it must not change.
      cache.LineText(0, 0);
      EXPECT_EQ(counted, cache.PacketAt(0)->LineCount()) << "context " << context << " size " << size;
    }
  }
}

}  // namespace
