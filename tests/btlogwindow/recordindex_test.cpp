// A file window's later reads of a log start at the window and stop after it,
// from where a whole read found the records to start: they give the cache
// exactly what a whole read gives, and a file that changed since is read whole
// again.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "btclientserver/btpacketwriter.h"
#include "logtestsupport.h"

namespace {

// Collects in memory what the base class prints for a log entry, so that a log can be built as a
// string.
class StringWriter_t : public BTPacketWriter_t {
 public:
  void Print(const char* format, ...) override {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have, or a negative number on failure. A
    // longer text is therefore cut to the 4095 characters that are in the buffer, and a failure
    // adds nothing.
    if (length > 0) m_text.append(buffer, (size_t)length < sizeof buffer ? (size_t)length : sizeof buffer - 1);
  }
  std::string m_text;
};

// A log of count records of several kinds and line counts: commands, Command
// Complete events, ACL data, information texts with notes, a status value;
// record i carries i in its bytes or text. It starts with a comment block.
std::string MixedLog(int count) {
  StringWriter_t writer;
  // The comment block keeps the first record away from offset 0, so a read that took the file's
  // start for the first record's would show.
  writer.m_text = "# a saved log\r\n# of mixed records\r\n\r\n";
  BTTransportPacket_t packet;
  for (int i = 0; i < count; i++) {
    TimeStamp_t time{};
    time.year = 16;
    time.month = 3;
    time.day = 14;
    // The time is i counted in seconds: record 9099 is at 2:31:39.
    time.hour = (uint8)(i / 3600 % 24);
    time.minute = (uint8)(i / 60 % 60);
    time.second = (uint8)(i % 60);
    time.microseconds = (uint32)(i % 1000) * 1000;
    // Both bytes are needed to tell the records apart, as i goes past 255: 9099 is 0x238B, so low
    // is 0x8B and high is 0x23.
    const uint8 low = (uint8)i;
    const uint8 high = (uint8)(i >> 8);
    // Changes every record while the kind repeats every five, so each kind occurs with both names.
    // The longer name costs an extra display line.
    const char* transport = i % 2 == 0 ? "usb0" : "com12@921600";
    switch (i % 5) {
      case 0: {
        const uint8 command[] = {0x03, 0x0C, 0x02, low, high};
        packet.Set(transport, time, command, sizeof command, 0x1001, nullptr, nullptr);
        break;
      }
      case 1: {
        // The length 6 covers one packet count, two opcode bytes, the status and the two bytes of
        // i. The status runs through 0, 1 and 2, so there are successes and failures.
        const uint8 complete[] = {0x0E, 0x06, 0x01, 0x09, 0x10, (uint8)(i % 3), low, high};
        packet.Set(transport, time, complete, sizeof complete, 0x0002, nullptr, nullptr);
        break;
      }
      case 2: {
        // The third byte is the data length and has to match the loop below: record 2 has 10
        // bytes. It is at most 45 here, so the high length byte can stay 0.
        std::vector<uint8> acl = {0x01, 0x20, (uint8)(8 + i % 40), 0x00};
        for (int b = 0; b < 8 + i % 40; b++) acl.push_back((uint8)(i + b));
        packet.Set(transport, time, acl.data(), (int32)acl.size(), 0x0003, nullptr, nullptr);
        break;
      }
      case 3: {
        const std::string text = "record " + std::to_string(i);
        packet.Set(transport, time, (const uint8*)text.c_str(), (int32)text.size() + 1, 0x0200, nullptr, nullptr);
        // Between no notes and three, so records of this kind differ in their line counts.
        for (int n = 0; n < i % 4; n++) packet.AddNote(("note " + std::to_string(n) + " of " + text).c_str());
        break;
      }
      default: {
        // A parse error's status.
        const uint8 status[] = {0x03, 0x00, 0x01, 0xE0};
        packet.Set(transport, time, status, sizeof status, 0x0201, nullptr, nullptr);
        break;
      }
    }
    // The records go through the real log writer, so the text has the form that a saved log has.
    writer.WriteLogEntry(&packet, true);
  }
  return writer.m_text;
}

struct Read_t {
  status_t status = 0;
  // The records this one read went through, whether or not they ended up in the cache.
  uint64 records_read = 0;
  std::unique_ptr<LogFileEntryCache_t> cache;
};

// A null index takes the Parse without one, which reads the whole file and serves as the
// reference.
Read_t ReadAt(const std::string& path, int32 first, LogFileRecordIndex_t* index) {
  Read_t read;
  read.cache = std::make_unique<LogFileEntryCache_t>(false);
  read.cache->SetFirstPacketIndex(first);
  // The counter runs on from one parser to the next, so only the difference belongs to this read.
  const uint64 before = BTLogFileParser_t::RecordsReadForTest();
  BTLogFileParser_t parser;
  read.status = index != nullptr ? parser.Parse(path.c_str(), read.cache.get(), index)
                                 : parser.Parse(path.c_str(), read.cache.get());
  read.records_read = BTLogFileParser_t::RecordsReadForTest() - before;
  return read;
}

// The two caches hold the same counts and the same packets, line for line.
void ExpectSameCache(LogFileEntryCache_t& expected, LogFileEntryCache_t& actual) {
  // The counts and the window have to agree first, because the loop below uses the expected
  // cache's range on both caches. A failed ASSERT leaves only this function and not the test that
  // called it.
  ASSERT_EQ(expected.PacketCount(), actual.PacketCount());
  ASSERT_EQ(expected.FirstPacketIndex(), actual.FirstPacketIndex());
  ASSERT_EQ(expected.CachedPacketCount(), actual.CachedPacketCount());
  EXPECT_EQ(expected.PreContentPacketLineCount(), actual.PreContentPacketLineCount());
  EXPECT_EQ(expected.ContentPacketsLineCount(), actual.ContentPacketsLineCount());
  EXPECT_EQ(expected.PostContentPacketLineCount(), actual.PostContentPacketLineCount());
  const int32 first = expected.FirstPacketIndex();
  // The index counts from the start of the file, so the loop begins at the window and not at 0.
  for (int32 index = first; index < first + expected.CachedPacketCount(); index++) {
    BTTransportPacket_t* a = expected.PacketAt(index);
    BTTransportPacket_t* b = actual.PacketAt(index);
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(logtest::Bytes(a), logtest::Bytes(b)) << "packet " << index;
    ASSERT_EQ(a->DataContext(), b->DataContext()) << "packet " << index;
    ASSERT_STREQ(a->TransportName(), b->TransportName()) << "packet " << index;
    ASSERT_EQ(a->CountNotes(), b->CountNotes()) << "packet " << index;
    const int32 lines = expected.ContentPacketLineCount(index);
    ASSERT_EQ(lines, actual.ContentPacketLineCount(index)) << "packet " << index;
    for (int32 line = 0; line < lines; line++) {
      // Fetched again for each line, so a difference is reported with its packet and line.
      const std::string text = expected.LineText(index, line);
      ASSERT_EQ(text, actual.LineText(index, line)) << "packet " << index << " line " << line;
    }
  }
}

// The 9100 records make five blocks: four of 2000 and one of 1100.
TEST(RecordIndex, AWindowedReadGivesWhatAWholeReadGivesAndReadsOnlyTheWindow) {
  logtest::LoadShippedHCIDefinitions();
  const int32 count = 9100;
  const std::string path = logtest::WriteLog("mixed.txt", MixedLog(count));
  LogFileRecordIndex_t index;
  // The first read learns the index.
  Read_t learnt = ReadAt(path, 0, &index);
  ASSERT_EQ(0, learnt.status);
  // The window holds only 4000 packets, but the first read has to go through the whole file to
  // learn where each block starts and how many lines it has.
  EXPECT_EQ((uint64)count, learnt.records_read);
  ASSERT_TRUE(index.IsValid());
  EXPECT_EQ(count, index.TotalPackets());
  EXPECT_EQ(learnt.cache->ExpandedLineCount(), index.TotalLines());
  EXPECT_EQ(5, index.CountBlocks());
  // Goes forward to the last block, whose window is not full, and then back to the start.
  for (const int32 first : {2000, 4000, 6000, 8000, 0}) {
    SCOPED_TRACE("window at " + std::to_string(first));
    Read_t whole = ReadAt(path, first, nullptr);
    ASSERT_EQ(0, whole.status);
    Read_t windowed = ReadAt(path, first, &index);
    ASSERT_EQ(0, windowed.status);
    // At 2000 and 4000 this is a full window of 4000 records. At 6000 only 3100 are left, and at
    // 8000 only 1100.
    EXPECT_EQ((uint64)std::min(count - first, (int32)LogFileEntryCache_t::c_max_cache_packets), windowed.records_read);
    EXPECT_TRUE(index.IsValid());
    ExpectSameCache(*whole.cache, *windowed.cache);
  }
  // The display line a block starts at belongs to that block.
  LogFileEntryCache_t& cache = *learnt.cache;
  // Counts display lines from the top of the log. The first read has its window at 0, so its cache
  // holds the packets of blocks 0 and 1 to count with.
  int32 line = 0;
  for (int32 packet = 0; packet < 4000; packet++) {
    const int32 lines = cache.ContentPacketLineCount(packet);
    ASSERT_EQ(packet / 2000, index.BlockOfLine(line)) << "packet " << packet;
    // The last line of a packet is checked as well as its first, so a packet at the end of a block
    // may not spill into the next one.
    ASSERT_EQ(packet / 2000, index.BlockOfLine(line + lines - 1)) << "packet " << packet;
    line += lines;
  }
  EXPECT_EQ(4, index.BlockOfLine(index.TotalLines() - 1));
}

// Writes the same path three times with different contents, while the index is carried along from
// read to read.
TEST(RecordIndex, AFileChangedSinceTheIndexWasLearntIsReadWholeAndADamagedOneKeepsNoIndex) {
  logtest::LoadShippedHCIDefinitions();
  const std::string path = logtest::WriteLog("changing.txt", MixedLog(9100));
  LogFileRecordIndex_t index;
  ASSERT_EQ(0, ReadAt(path, 0, &index).status);
  ASSERT_TRUE(index.IsValid());

  // Shorter now: the window at 4000 holds the last 1000 packets.
  logtest::WriteLog("changing.txt", MixedLog(5000));
  Read_t changed = ReadAt(path, 4000, &index);
  ASSERT_EQ(0, changed.status);
  // With an index that still fitted, only the last 1000 records would be read. All 5000 show that
  // the old index was dropped.
  EXPECT_EQ(5000u, changed.records_read);
  EXPECT_EQ(5000, changed.cache->PacketCount());
  EXPECT_EQ(1000, changed.cache->CachedPacketCount());
  EXPECT_EQ(0, changed.cache->PostContentPacketLineCount());
  ASSERT_TRUE(index.IsValid());
  EXPECT_EQ(5000, index.TotalPackets());
  // And the index learnt again serves the next read.
  Read_t again = ReadAt(path, 2000, &index);
  ASSERT_EQ(0, again.status);
  // From 2000 to the end of the 5000 records.
  EXPECT_EQ(3000u, again.records_read);
  ExpectSameCache(*ReadAt(path, 2000, nullptr).cache, *again.cache);

  // A damaged tail: the read fails, keeps the packets before the damage and
  // no index, so the next read is a whole one again.
  logtest::WriteLog("changing.txt", MixedLog(5000) + "usb0: 3/14/16 9:05:27.123 HCICommand { 03 0C");
  Read_t damaged = ReadAt(path, 2000, &index);
  // The added record breaks off inside its braces. The index learnt before the change does not
  // hide this, because the file is read whole again.
  EXPECT_EQ(eSTAT_parse_error, damaged.status);
  EXPECT_EQ(5000, damaged.cache->PacketCount());
  EXPECT_FALSE(index.IsValid());
  Read_t after = ReadAt(path, 2000, &index);
  EXPECT_EQ(eSTAT_parse_error, after.status);
  // The damaged record counts as read too, so the number is 5001. It also shows that this read did
  // not start at the window.
  EXPECT_EQ(5001u, after.records_read);
  EXPECT_FALSE(index.IsValid());
}

// Descriptors counted by reference: the fake builds distinct handles and
// counts the references the packets and the reader hold.
struct CountedDescriptors_t {
  static inline int created = 0;
  // Has to come back to 0 once the cache and the parser are gone.
  static inline int references = 0;
  static ReportDescriptor_t* Create(const char*, const uint8*, uint32, status_t* status) {
    *status = 0;
    created++;
    // A new descriptor starts with one reference, which belongs to whoever asked for it.
    references++;
    return reinterpret_cast<ReportDescriptor_t*>(intptr_t(0x1000 * created));
  }
  static void Add(ReportDescriptor_t*) { references++; }
  static void Release(ReportDescriptor_t*) { references--; }
};

// All 6000 records carry the same descriptor, so one is built and the packets share it. The count
// of references then tells how many packets still hold it.
TEST(RecordIndex, MovingTheWindowKeepsDescriptorReferencesForTheCachedPacketsOnly) {
  CountedDescriptors_t::created = 0;
  CountedDescriptors_t::references = 0;
  LogFileReportDescriptorHooks_t hooks{nullptr, &CountedDescriptors_t::Create};
  SetLogFileReportDescriptorHooks(&hooks);
  SetReportDescriptorReferenceHooks(&CountedDescriptors_t::Add, &CountedDescriptors_t::Release);
  std::string text;
  for (int i = 0; i < 6000; i++)
    text +=
        "usb0: 3/14/16 9:05:27.123 Rx-L2CAPData {01 00 / 11 00: [01 00 40 00]: A1}\r\n"
        "HIDReportDescriptor \"kbd\" {05 01}\r\n";
  const std::string path = logtest::WriteLog("descriptors.txt", text);
  {
    LogFileRecordIndex_t index;
    LogFileEntryCache_t cache(false);
    cache.SetFirstPacketIndex(0);
    // Made with new so that it can be deleted before the counts are taken, which leaves only what
    // the cached packets hold. It also makes room for the next parser.
    BTLogFileParser_t* parser = new BTLogFileParser_t;
    ASSERT_EQ(0, parser->Parse(path.c_str(), &cache, &index));
    delete parser;
    EXPECT_EQ(1, CountedDescriptors_t::created);
    // One for each packet in the window; the 2000 packets after it keep none.
    EXPECT_EQ(4000, CountedDescriptors_t::references);
    for (const int32 first : {2000, 0, 2000}) {
      cache.SetFirstPacketIndex(first);
      // Moving the window lets go of the packets it held, even before the next read fills it.
      EXPECT_EQ(0, CountedDescriptors_t::references);
      const uint64 before = BTLogFileParser_t::RecordsReadForTest();
      BTLogFileParser_t windowed;
      ASSERT_EQ(0, windowed.Parse(path.c_str(), &cache, &index));
      // Both windows are full, so each read goes through 4000 of the 6000 records.
      EXPECT_EQ(4000u, BTLogFileParser_t::RecordsReadForTest() - before);
      EXPECT_EQ(4000, cache.CachedPacketCount());
      // The parser is still alive here, so the count also shows that it keeps no reference of its
      // own after the read.
      EXPECT_EQ(4000, CountedDescriptors_t::references);
      // The last packet of the window has its descriptor too.
      EXPECT_NE(nullptr, cache.PacketAt(first + 3999)->ReportDescriptor());
    }
  }
  // The cache ended with the block above and gave back its references.
  EXPECT_EQ(0, CountedDescriptors_t::references);
  // Taken back only now, because the cache needs the release hook when it is destroyed.
  SetReportDescriptorReferenceHooks(nullptr, nullptr);
  SetLogFileReportDescriptorHooks(nullptr);
}

}  // namespace
