// Every record the packet log writer produces reads back: the same transport,
// time, data context, bytes and notes, for every data context and for the
// packets that do not fit their context's shape.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "btclientserver/btpacketwriter.h"
#include "logtestsupport.h"

using logtest::Bytes;

namespace {

class StringWriter_t : public BTPacketWriter_t {
 public:
  void Print(const char* format, ...) override {
    char buffer[65536];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length >= (int)sizeof buffer) {
      std::vector<char> big(length + 1);
      va_start(args, format);
      std::vsnprintf(big.data(), big.size(), format, args);
      va_end(args);
      m_text.append(big.data(), length);
    } else if (length > 0) {
      m_text.append(buffer, length);
    }
  }
  std::string m_text;
};

TimeStamp_t Time(int i) {
  TimeStamp_t time{};
  time.year = 16;
  time.month = 1 + i % 12;
  time.day = 1 + i % 28;
  time.hour = i % 24;
  time.minute = i % 60;
  time.second = (i * 7) % 60;
  time.microseconds = (uint32)((i * 37) % 1000) * 1000;
  return time;
}

struct Case_t {
  uint16 context;
  std::vector<uint8> bytes;
  std::vector<std::string> notes;
};

std::vector<uint8> Filled(int count, uint8 seed) {
  std::vector<uint8> bytes(count);
  for (int i = 0; i < count; i++) bytes[i] = (uint8)(seed + i * 13);
  return bytes;
}

// Packets of every context in shapes that fit and shapes that do not.
const int cSizes[] = {0, 1, 3, 11, 31, 32, 40, 300};

// Download-protocol records of every context, with bytes that are and are not
// protocol records.
std::vector<Case_t> DownloadCases() {
  std::vector<Case_t> cases;
  const uint16 contexts[] = {0x1030, 0x0031, 0x1032, 0x0032, 0x1033, 0x0033, 0x1034, 0x0034, 0x1035,
                             0x0035, 0x1036, 0x0036, 0x1037, 0x0037, 0x1038, 0x0038, 0x0039};
  for (uint16 context : contexts)
    for (int size : cSizes) cases.push_back({context, Filled(size, (uint8)(context + size)), {}});
  const std::string hex = ":0300300002337A1E";
  cases.push_back({0x1035, std::vector<uint8>(hex.begin(), hex.end()), {}});
  cases.push_back({0x1037, {':', '0', '0', '0', '0', '0', '0', '0', '1', 'F', 'F'}, {}});
  return cases;
}

std::vector<Case_t> AllCases() {
  std::vector<Case_t> cases;
  const uint16 braced[] = {0x1001, 0x0002, 0x1003, 0x0003, 0x1004, 0x0004, 0x1005, 0x0006, 0x0007, 0x1011,
                           0x0011, 0x0012, 0x0013, 0x1020, 0x0020, 0x0100, 0x0101, 0x0102, 0x0103};
  for (uint16 context : braced)
    for (int size : cSizes) cases.push_back({context, Filled(size, (uint8)(context + size)), {}});
  // Well-formed headers of the kinds the reader sizes its buffer from.
  cases.push_back({0x1001, {0x03, 0x0C, 0x00}, {}});
  cases.push_back({0x1001, {0x01, 0x10, 0x02, 0xAA, 0xBB}, {"   DBFW: note one", "note two"}});
  cases.push_back({0x0002, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, {}});
  std::vector<uint8> acl = {0x01, 0x20, 40, 0x00};
  for (int i = 0; i < 40; i++) acl.push_back((uint8)i);
  cases.push_back({0x0003, acl, {}});
  std::vector<uint8> l2cap = {0x01, 0x00, 0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0x01, 0x00, 0x00};
  cases.push_back({0x0020, l2cap, {}});
  // Information texts: quotes and backslashes, line ends, one of 20000
  // characters, and empty ones.
  auto text = [](const std::string& s) {
    std::vector<uint8> bytes(s.begin(), s.end());
    bytes.push_back(0);
    return bytes;
  };
  cases.push_back({0x0200, text("say \"hi\" \\ now"), {}});
  cases.push_back({0x0200, text("two\r\nlines"), {}});
  cases.push_back({0x0200, text(std::string(20000, 'x')), {}});
  cases.push_back({0x0200, {}, {}});
  cases.push_back({0x0200, {0}, {}});
  cases.push_back({0x0201, {0x86, 0x00, 0x01, 0xE0}, {}});
  cases.push_back({0x0202, {0x01, 0x02, 0x03, 0x04}, {"after an error"}});
  cases.push_back({0x0201, {0x86, 0x00}, {}});
  // Raw bytes of up to 128 (all written).
  cases.push_back({0x003A, Filled(0, 1), {}});
  cases.push_back({0x003A, Filled(5, 1), {}});
  cases.push_back({0x003A, Filled(128, 1), {}});
  return cases;
}

// What the reader can give back of a packet: the writer keeps no bytes of an
// information packet without even its text's NUL (an empty text is "").
std::vector<uint8> Expected(const Case_t& c) {
  if (c.context == 0x0200 && c.bytes.empty()) return {};
  // Nor of a status that is not 4 bytes long.
  if ((c.context == 0x0201 || c.context == 0x0202) && c.bytes.size() != 4) return {};
  return c.bytes;
}

// Download bytes that no step of the protocol has are logged as a protocol
// violation (0x0039) with all their bytes; with violations allowed, a record
// may read back as one.
void WriteAndReadBack(const std::vector<Case_t>& cases, bool violations_allowed = false) {
  logtest::LoadShippedHCIDefinitions();
  testenv::AssertCollector asserts;
  StringWriter_t writer;
  std::vector<BTTransportPacket_t*> packets;
  for (size_t i = 0; i < cases.size(); i++) {
    BTTransportPacket_t* packet = new BTTransportPacket_t;
    const char* transport = i % 3 == 0 ? "usb0" : (i % 3 == 1 ? "com12@921600" : "net192.168.0.7");
    packet->Set(transport, Time((int)i), cases[i].bytes.data(), (int32)cases[i].bytes.size(), cases[i].context,
                nullptr, nullptr);
    for (const std::string& note : cases[i].notes) packet->AddNote(note.c_str());
    writer.WriteLogEntry(packet, true);
    packets.push_back(packet);
  }
  logtest::ParseResult_t result = logtest::ParseText(writer.m_text);
  std::string assert_texts;
  for (const std::string& text : asserts.texts()) assert_texts += text + "\n";
  ASSERT_EQ(0, result.status) << result.error_text << logtest::LinesAround(writer.m_text, result.error_text)
                              << assert_texts;
  ASSERT_EQ((int32)cases.size(), result.cache->PacketCount());
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE("case " + std::to_string(i) + " context " + std::to_string(cases[i].context) + " size " +
                 std::to_string(cases[i].bytes.size()));
    BTTransportPacket_t* read = result.cache->PacketAt((int32)i);
    ASSERT_NE(nullptr, read);
    const std::vector<uint8> expected = Expected(cases[i]);
    if (!violations_allowed || read->DataContext() != 0x0039) {
      EXPECT_EQ(cases[i].context, read->DataContext());
    }
    ASSERT_EQ((int32)expected.size(), read->Size());
    EXPECT_TRUE(expected.empty() || std::memcmp(expected.data(), read->Data(), expected.size()) == 0)
        << Bytes(read);
    EXPECT_STREQ(packets[i]->TransportName(), read->TransportName());
    const TimeStamp_t& a = packets[i]->TimeStamp();
    const TimeStamp_t& b = read->TimeStamp();
    EXPECT_EQ(a.month, b.month);
    EXPECT_EQ(a.day, b.day);
    EXPECT_EQ(a.year % 100, b.year);
    EXPECT_EQ(a.hour, b.hour);
    EXPECT_EQ(a.minute, b.minute);
    EXPECT_EQ(a.second, b.second);
    EXPECT_EQ(a.microseconds, b.microseconds);
    ASSERT_EQ((int32)cases[i].notes.size(), read->CountNotes());
    for (size_t n = 0; n < cases[i].notes.size(); n++) EXPECT_STREQ(cases[i].notes[n].c_str(), read->NoteAt((int32)n));
  }
  for (BTTransportPacket_t* packet : packets) delete packet;
}

TEST(RoundTrip, EveryWrittenRecordReadsBackTheSame) { WriteAndReadBack(AllCases()); }

TEST(RoundTrip, DownloadRecordsReadBackTheSame) { WriteAndReadBack(DownloadCases(), true); }

TEST(RoundTrip, ShortenedRawBytesKeepTheBytesTheyShow) {
  StringWriter_t writer;
  BTTransportPacket_t packet;
  const std::vector<uint8> bytes = Filled(200, 3);
  packet.Set("usb1", Time(1), bytes.data(), 200, 0x003A, nullptr, nullptr);
  writer.WriteLogEntry(&packet, true);
  logtest::ParseResult_t result = logtest::ParseText(writer.m_text);
  ASSERT_EQ(0, result.status) << result.error_text << writer.m_text;
  BTTransportPacket_t* read = result.cache->PacketAt(0);
  ASSERT_EQ(128, read->Size());
  EXPECT_EQ(0, std::memcmp(bytes.data(), read->Data(), 64));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 136, read->Data() + 64, 64));
}

// One record of a single long byte list: the reader's buffer grows by a
// part of what it holds, so the record is read in time proportional to its
// size (a fixed step made a 66 MB record take hours), and its bytes are kept.
TEST(RoundTrip, OneHugeByteListReadsBackWithFewGrowths) {
  logtest::LoadShippedHCIDefinitions();
  testenv::AssertCollector asserts;
  StringWriter_t writer;
  BTTransportPacket_t packet;
  const std::vector<uint8> bytes = Filled(1 << 20, 5);
  packet.Set("usb0", Time(2), bytes.data(), (int32)bytes.size(), 0x0039, nullptr, nullptr);
  writer.WriteLogEntry(&packet, true);
  const std::string path = logtest::WriteLog("huge.txt", writer.m_text);
  LogFileEntryCache_t cache(false);
  cache.SetFirstPacketIndex(0);
  BTLogFileParser_t parser;
  ASSERT_EQ(0, parser.Parse(path.c_str(), &cache)) << parser.ErrorText();
  ASSERT_EQ(1, cache.PacketCount());
  const BTTransportPacket_t* read = cache.PacketAt(0);
  ASSERT_EQ((int32)bytes.size(), read->Size());
  EXPECT_EQ(0, std::memcmp(bytes.data(), read->Data(), bytes.size()));
  // Geometric growth to 1 MiB takes a few dozen steps; a fixed step of 129 took 8,000.
  EXPECT_LT(parser.PendingDataGrowthsForTest(), 40u);
}

}  // namespace
