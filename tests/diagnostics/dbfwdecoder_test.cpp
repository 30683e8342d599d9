// The debug-firmware trace decoder: the trace database a test writes, the
// notes that trace records in vendor events get, the safe rendering of the
// database's format strings, and loads while packets are being decoded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "btprotocol/bttransportpacket.h"
#include "btclientserver/btdbfwpacketdecoder.h"
#include "diagnostics/dbfwtracedb.h"
#include "platform/boxpresenter.h"
#include "platform/registry.h"
#include "testenv.h"

namespace {

// A trace database as the firmware build writes it: an enumeration of the
// source files, then one line per trace point.
const char* const c_database =
    "// Trace database of firmware 1.2.3\n"
    "enum {\n"
    "    FID_START = 0,\n"
    "    FID_MAIN,    // src/main.c\n"
    "    FID_LINK,    // src/bt/lm/link_manager.c  \n"
    "    FID_SKIPPED = 0x10,\n"
    "    FID_RADIO,   // src/bt/very_long_directory_name/module.c\n"
    "};\n"
    "./src/main.c:3: TRACE_INFO(TVF_D, \"boot value %d\")\n"
    "./src/bt/lm/link_manager.c:120: TRACE_DEBUG(TVF_BBW, \"role %u state %02X handle 0x%04x\")\n"
    "./src/bt/lm/link_manager.c:121: TRACE_WARNING(TVF_WW, \"%s at %n and %d/%d %x\")\n"
    "./SRC/BT/LM/LINK_MANAGER.C:122: TRACE_CRITICAL(TVF_BBBB, \"%c%c [%-4d|%5x] 100%%\")\n"
    "./src/bt/very_long_directory_name/module.c:1234: TRACE_MISSED(\"missed %lu\")\n"
    "./src/main.c:0: TRACE_INFO(TVF_D, \"line zero is no trace point %d\")\n"
    "./src/undeclared.c:5: TRACE_INFO(TVF_D, \"of no file %d\")\n"
    "./src/main.c:7: printf(\"no trace word %d\")\n";

// The location word of a file id and a line.
uint32 Location(uint32 file_id, uint32 line) { return (file_id << 7) | (line << 18) | 0x15; }

// A vendor event with trace records (header F7 xx 92 01).
std::vector<uint8> TraceEvent(const std::vector<std::pair<uint32, uint32>>& records, int count = -1) {
  // The length byte starts as a placeholder and is filled in last. A negative count means the real
  // number of records. Passing another number lets a test announce more records than it sends.
  std::vector<uint8> event = {0xFF, 0x00, 0xF7, 0x00, 0x92, 0x01,
                              (uint8)(count < 0 ? records.size() : count), 0x00};
  // A record is eight bytes: the location word, then the value word, both low byte first.
  // Location(1, 3) is 0x000C0095 and goes out as 95 00 0C 00.
  for (const auto& record : records)
    for (uint32 word : {record.first, record.second})
      for (int shift = 0; shift < 32; shift += 8) event.push_back((uint8)(word >> shift));
  // The length leaves out the event code and the length byte itself, so one record gives 16 - 2 =
  // 14 (0x0E). It is one byte wide and holds at most 31 records.
  event[1] = (uint8)(event.size() - 2);
  return event;
}

// Gives the tests a scripted box presenter, so that boxes can be counted and read, and the lock
// that decoders are built with. The presenter and the file chooser are set outside the fixture
// object, so TearDown must take both back before the members go away.
class DBFW : public ::testing::Test {
 protected:
  void SetUp() override { SetBoxPresenter(&m_boxes); }
  void TearDown() override {
    BTDBFWPacketDecoder_t::SetFileChooser(nullptr);
    SetBoxPresenter(nullptr);
  }

  std::string Write(const std::string& text, const std::string& name = "tracedb.txt") {
    const std::string path = testenv::Dir() + "/" + name;
    testenv::WriteFile(path, text);
    return path;
  }

  // Decodes the bytes as one packet and returns the notes it got. The packet is new for each call,
  // so notes of earlier calls do not mix in. Decode runs under the same lock that the decoder was
  // constructed with. The notes are copied into strings because the packet ends with this method.
  std::vector<std::string> Notes(BTDBFWPacketDecoder_t& decoder, const std::vector<uint8>& bytes) {
    BTTransportPacket_t packet;
    TimeStamp_t now{};
    packet.Set("com7@115200", now, bytes.data(), (int32)bytes.size(), 0x0002, nullptr, nullptr);
    m_lock.Lock();
    decoder.Decode(&packet);
    m_lock.Unlock();
    std::vector<std::string> notes;
    for (int32 i = 0; i < packet.CountNotes(); i++) notes.push_back(packet.NoteAt(i));
    return notes;
  }

  ScriptedBoxPresenter_t m_boxes;
  Mutex_t m_lock;
};

TEST_F(DBFW, TheDatabaseDeclaresFilesByEnumerationAndTracePointsByLine) {
  DBFWTraceDB_t db;
  // The length leaves out the terminating null, so the parser sees the text as it would see a
  // file. The cast is there because fmemopen takes a plain void pointer; mode "r" does not write
  // through it.
  FILE* file = fmemopen((void*)c_database, std::strlen(c_database), "r");
  ASSERT_TRUE(db.Load(file));
  fclose(file);
  // Three of the five FID_ lines name a path in a comment. The other two, FID_START and
  // FID_SKIPPED, move the counter without declaring a file.
  ASSERT_EQ(db.CountFiles(), 3);
  // FID_START = 0 sets the counter; FID_SKIPPED = 0x10 sets it again.
  ASSERT_TRUE(db.FindFileById(1));
  // Names are kept with backslashes. The trace lines write the same path with a leading "./",
  // which has to be dropped for the two to match.
  EXPECT_STREQ(db.FindFileById(1)->Name(), "src\\main.c");
  // The blanks after this path in the enumeration are not part of the name.
  EXPECT_STREQ(db.FindFileById(2)->Name(), "src\\bt\\lm\\link_manager.c");
  // FID_SKIPPED takes 0x10 itself, so the next entry gets 0x11.
  EXPECT_STREQ(db.FindFileById(0x11)->Name(), "src\\bt\\very_long_directory_name\\module.c");
  EXPECT_FALSE(db.FindFileById(0));
  EXPECT_EQ(db.FindFileByName("SRC\\MAIN.C"), db.FindFileById(1));

  const DBFWTraceFile_t* link = db.FindFileById(2);
  ASSERT_TRUE(link->Line(120));
  EXPECT_STREQ(link->Line(120)->format, "role %u state %02X handle 0x%04x");
  // The TVF_ word of the line says how the 32-bit value is split: BBW is two bytes followed by a
  // 16-bit word.
  EXPECT_EQ(link->Line(120)->format_type, eTVF_BBW);
  // The path matches without regard to case.
  ASSERT_TRUE(link->Line(122));
  EXPECT_EQ(link->Line(122)->format_type, eTVF_BBBB);
  // This trace line has no TVF_ word, which still makes a trace point, with the type eTVF_none.
  EXPECT_EQ(db.FindFileById(0x11)->Line(1234)->format_type, eTVF_none);
  // Line 0, a file that no FID_ line declares and a line without a trace word
  // are ignored.
  EXPECT_FALSE(db.FindFileById(1)->Line(0));
  EXPECT_FALSE(db.FindFileById(1)->Line(7));
  EXPECT_FALSE(db.FindFileByName("src\\undeclared.c"));
}

TEST_F(DBFW, TraceRecordsBecomeNotes) {
  BTDBFWPacketDecoder_t decoder(&m_lock);
  ASSERT_TRUE(decoder.Reset(0));
  ASSERT_TRUE(decoder.LoadTraceDatabase(Write(c_database).c_str()));
  EXPECT_TRUE(decoder.Enabled());
  EXPECT_TRUE(m_boxes.Shown().empty());
  EXPECT_STREQ(decoder.Name(), "DBFW");

  // The values are taken apart from the high end. 0x01A50203 as BBW gives 1, A5 and 0203;
  // 0x00070009 as WW gives 7 and 9, so the %x after them finds no value and stays as text. In
  // 0x41424344 the bytes print as A, B, 67 and hex 44.
  const std::vector<std::string> notes =
      Notes(decoder, TraceEvent({{Location(1, 3), 42},
                                 {Location(2, 120), 0x01A50203},
                                 {Location(2, 121), 0x00070009},
                                 {Location(2, 122), 0x41424344},
                                 {Location(0x11, 1234), 5},
                                 {Location(1, 0), 0xFFFFFFFE},
                                 {Location(9, 3), 1},
                                 {Location(1, 99), 1}}));
  const std::vector<std::string> expected = {
      "       DBFW: src\\main.c:3                   boot value 42",
      "       DBFW: src\\bt\\lm\\link_manager.c:120   role 1 state A5 handle 0x0203",
      "       DBFW: src\\bt\\lm\\link_manager.c:121   %s at %n and 7/9 %x",
      "       DBFW: src\\bt\\lm\\link_manager.c:122   AB [67  |   44] 100%",
      "       DBFW: g_directory_name\\module.c:1234 missed %lu",
      "       DBFW: src\\main.c                     1/2 slot btclk  0xFFFFFFFE=-2",
      "       DBFW ERROR: Invalid file id (4-byte location 000C0495 --> fileid=9 line#=3)  Wrong trace DB?",
      "       DBFW ERROR: Invalid line number (4-byte location 018C0095 --> fileid=1 line#=99)  Wrong trace DB?",
  };
  EXPECT_EQ(notes, expected);
}

TEST_F(DBFW, OnlyTraceHeadersAndCompleteRecordsCount) {
  BTDBFWPacketDecoder_t decoder(&m_lock);
  decoder.Reset(0);
  ASSERT_TRUE(decoder.LoadTraceDatabase(Write(c_database).c_str()));
  // Location 0x000C0080: file id 1, line 3.
  const std::vector<uint8> one = {0xFF, 0x0E, 0xF7, 0x00, 0x92, 0x01, 0x01, 0x00,
                                  0x80, 0x00, 0x0C, 0x00, 0x07, 0x00, 0x00, 0x00};
  // The low seven bits of this location are zero, while Location() sets them to 0x15. Both find
  // the trace point, so those bits play no part in the lookup.
  EXPECT_EQ(Notes(decoder, one), std::vector<std::string>{"       DBFW: src\\main.c:3                   boot value 7"});
  std::vector<uint8> other = one;
  // Changing the last header byte from 01 to 02 leaves a vendor event of the right length that is
  // no trace event.
  other[5] = 0x02;
  EXPECT_TRUE(Notes(decoder, other).empty());
  // The second header: 1B 01, records from byte 4.
  const std::vector<uint8> second = {0xFF, 0x0C, 0x1B, 0x01, 0x01, 0x00, 0x80, 0x00, 0x0C, 0x00, 0x08, 0, 0, 0};
  // In this shorter form the count follows the two header bytes directly, and the records start at
  // index 6 of the event instead of 8.
  EXPECT_EQ(Notes(decoder, second).size(), 1u);
  // A count larger than the records present: only the complete ones.
  std::vector<uint8> cut = TraceEvent({{Location(1, 3), 1}, {Location(1, 3), 2}}, 5);
  // Two records make 24 bytes. Without the last three, 13 bytes follow the 8-byte front: one whole
  // record and five bytes of the next. The count still says 5 and the length byte 22, so neither
  // can be relied on for the end of the data.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(Notes(decoder, cut).size(), 1u);
  // Not vendor events, or too short.
  EXPECT_TRUE(Notes(decoder, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00, 0, 0, 0, 0}).empty());
  // The header is right, but one byte of the location is all that follows.
  EXPECT_TRUE(Notes(decoder, {0xFF, 0x06, 0xF7, 0x00, 0x92, 0x01, 0x01, 0x00, 0x80}).empty());
}

TEST_F(DBFW, ADatabaseWithoutFilesIsRefusedWithParsingProblem) {
  BTDBFWPacketDecoder_t decoder(&m_lock);
  decoder.Reset(0);
  // A good database is loaded first, so that the checks below show a failed load switching off a
  // decoder that was working.
  ASSERT_TRUE(decoder.LoadTraceDatabase(Write(c_database).c_str()));
  // FID_ lines without "//" declare no files.
  const std::string bad = Write("enum {\n  FID_MAIN = 1,\n  FID_LINK = 2,\n};\n./src/main.c:3: TRACE_INFO(\"x\")\n",
                                "nofiles.txt");
  EXPECT_FALSE(decoder.LoadTraceDatabase(bad.c_str()));
  EXPECT_FALSE(decoder.Enabled());
  ASSERT_EQ(m_boxes.Shown().size(), 1u);
  EXPECT_EQ(m_boxes.Shown()[0].caption, "Parsing Problem");
  EXPECT_EQ(m_boxes.Shown()[0].text, "Failed to parse trace db file. Invalid format?");
  EXPECT_EQ(m_boxes.Shown()[0].icon_kind, eMBI_error);
  EXPECT_TRUE(Notes(decoder, TraceEvent({{Location(1, 3), 1}})).empty()) << "a failed load leaves it disabled";
  // A file that cannot be read fails the same way.
  EXPECT_FALSE(decoder.LoadTraceDatabase((testenv::Dir() + "/missing.txt").c_str()));
  // The count includes the box of the first failure, so the missing file has added exactly one.
  EXPECT_EQ(m_boxes.Shown().size(), 2u);
}

TEST_F(DBFW, ConfigureAsksForTheFileAndRemembersTheLastOne) {
  static std::string s_offered;
  static std::string s_answer;
  // The two strings are static so that the lambda can use them without capturing anything. An
  // empty answer plays the user cancelling the dialog.
  BTDBFWPacketDecoder_t::SetFileChooser([](const char* title, const char* initial, std::string& chosen) {
    EXPECT_STREQ(title, "Please choose a TraceDB file");
    s_offered = initial;
    chosen = s_answer;
    return !s_answer.empty();
  });
  BTDBFWPacketDecoder_t decoder(&m_lock);
  decoder.Reset(0);
  s_answer = Write(c_database);
  ASSERT_TRUE(decoder.Configure(0));
  // No path has been stored at this point, so the dialog is offered an empty one. The test depends
  // on the registry value being unset when it starts.
  EXPECT_EQ(s_offered, "");
  std::string stored;
  ASSERT_EQ(RegGetString(eREG_machine, "Software\\Corvanta\\Harpwise\\DBFW", "TRACEDBFILE", stored), 0);
  EXPECT_EQ(stored, s_answer);
  // The next time the dialog starts at that file; cancelling disables.
  const std::string first = s_answer;
  s_answer.clear();
  // A database is still loaded from the first call, yet cancelling switches the decoder off. It is
  // not treated as an error, so no box appears.
  EXPECT_FALSE(decoder.Configure(0));
  EXPECT_EQ(s_offered, first);
  EXPECT_FALSE(decoder.Enabled());
  EXPECT_TRUE(m_boxes.Shown().empty());
}

TEST(DBFWFormat, OnlyIntegerConversionsWithTheirValuesAreFilledIn) {
  struct Case_t {
    const char* format;
    uint8 type;
    uint32 value;
    const char* text;
  };
  // A conversion that is not filled in is copied as it stands and uses up no value, which is why
  // "%n%d" gives "%n5". The type sets how many values there are: one for D and none, two for WW,
  // three for BBW, four for BBBB. Once they are used up, even valid conversions stay as text. An
  // unprintable character such as 0x0A becomes a dot.
  const Case_t cases[] = {
      {"%d", eTVF_D, 0xFFFFFFFF, "-1"},
      {"%i|%u|%x|%X|%o", eTVF_none, 10, "10|%u|%x|%X|%o"},
      {"%08X", eTVF_D, 0xBEEF, "0000BEEF"},
      {"[%-6u][%+d][% d][%#x][%#o]", eTVF_D, 8, "[8     ][%+d][% d][%#x][%#o]"},
      {"%u %u %u %u", eTVF_BBBB, 0x01020304, "1 2 3 4"},
      {"%u %u %u %u %u", eTVF_BBBB, 0x01020304, "1 2 3 4 %u"},
      {"%x-%x-%x", eTVF_BBW, 0xAABBCCDD, "aa-bb-ccdd"},
      {"%u/%u", eTVF_WW, 0x00020003, "2/3"},
      {"%s", eTVF_D, 0x41, "%s"},
      {"%n%d", eTVF_D, 5, "%n5"},
      {"%p %f %.3d %ld %hhx %*d", eTVF_D, 5, "%p %f %.3d %ld %hhx %*d"},
      {"%c%c", eTVF_WW, 0x0041000A, "A."},
      {"%1000d", eTVF_D, 1, "%1000d"},
      {"100%% of %d", eTVF_D, 3, "100% of 3"},
      {"trailing %", eTVF_D, 3, "trailing %"},
      {"%", eTVF_D, 3, "%"},
  };
  for (const Case_t& test : cases) {
    SCOPED_TRACE(test.format);
    char buffer[512];
    DBFWFormatTraceValue(test.format, test.type, test.value, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, test.text);
  }
  // A wide value is cut to the room given.
  char small[8];
  // The digit would stand in column 200. Eight bytes of room leave seven blanks and the
  // terminating null.
  DBFWFormatTraceValue("%200d", eTVF_D, 1, small, sizeof small);
  EXPECT_STREQ(small, "       ");
}

TEST_F(DBFW, FilesDeclaredAfterTheFirstTracePointAreFoundToo) {
  DBFWTraceDB_t db;
  // The ids run on across the trace line in between: z.c is 0, a.c is 1 and m.c is 2. The names
  // are not declared in alphabetical order, so lookups by id and by name must both cope with files
  // added late.
  const char* text =
      "FID_ZED, // z.c\n"
      "./z.c:1: TRACE_INFO(TVF_D, \"z %d\")\n"
      "FID_ALPHA, // a.c\n"
      "FID_MIDDLE, // m.c\n"
      "./a.c:2: TRACE_INFO(TVF_D, \"a %d\")\n"
      "./m.c:3: TRACE_INFO(TVF_D, \"m %d\")\n";
  FILE* file = fmemopen((void*)text, std::strlen(text), "r");
  ASSERT_TRUE(db.Load(file));
  fclose(file);
  ASSERT_EQ(db.CountFiles(), 3);
  for (int id = 0; id < 3; id++) ASSERT_TRUE(db.FindFileById(id)) << id;
  EXPECT_TRUE(db.FindFileByName("a.c")->Line(2));
  EXPECT_TRUE(db.FindFileByName("m.c")->Line(3));
  EXPECT_EQ(db.FindFileById(2), db.FindFileByName("m.c"));
}

TEST_F(DBFW, LongLinesAreReadInPiecesAndNotesStayBounded) {
  // The text before the conversion has 400 characters and the number is 300 wide, so the full note
  // would be over 700 characters long.
  std::string text = "FID_A, // a.c\n./a.c:9: TRACE_INFO(TVF_D, \"" + std::string(400, 'x') + " %300d\")\n";
  text += "./a.c:10: TRACE_INFO(TVF_D, \"" + std::string(2000, 'y') + "\")\n";
  BTDBFWPacketDecoder_t decoder(&m_lock);
  decoder.Reset(0);
  ASSERT_TRUE(decoder.LoadTraceDatabase(Write(text).c_str()));
  const std::vector<std::string> notes = Notes(decoder, TraceEvent({{Location(0, 9), 3}, {Location(0, 10), 3}}));
  ASSERT_EQ(notes.size(), 2u);
  // The note stops at 511 characters, with its front intact as the next check shows.
  EXPECT_EQ(notes[0].size(), 511u);
  EXPECT_EQ(notes[0].substr(0, 20), "       DBFW: a.c:9  ");
  // The 2000-character line was read in pieces; its first piece has no
  // closing quote, so line 10 has no trace point.
  EXPECT_NE(notes[1].find("Invalid line number"), std::string::npos);
}

// Packets keep being decoded on one thread (the server's, holding the
// pipeline's lock) while another loads databases again and again: every note
// comes from one complete database, and nothing is freed while in use.
TEST_F(DBFW, LoadsDuringTrafficSwapWholeDatabases) {
  BTDBFWPacketDecoder_t decoder(&m_lock);
  decoder.Reset(0);
  std::string one = "FID_A, // a.c\n./a.c:1: TRACE_INFO(TVF_D, \"first %d\")\n";
  std::string two = "FID_A, // a.c\n./a.c:1: TRACE_INFO(TVF_D, \"second %d\")\n";
  for (int i = 2; i < 400; i++) {
    one += "./a.c:" + std::to_string(i) + ": TRACE_INFO(TVF_D, \"first %d\")\n";
    two += "./a.c:" + std::to_string(i) + ": TRACE_INFO(TVF_D, \"second %d\")\n";
  }
  const std::string paths[2] = {Write(one, "one.txt"), Write(two, "two.txt")};
  ASSERT_TRUE(decoder.LoadTraceDatabase(paths[0].c_str()));
  // The event asks for the first and the last trace point. Notes from two databases, or from one
  // still being filled, would show up as a difference between the two.
  const std::vector<uint8> event = TraceEvent({{Location(0, 1), 1}, {Location(0, 399), 2}});

  std::atomic<bool> stop{false};
  std::atomic<int> decoded{0};
  std::atomic<int> mixed{0};
  // The thread counts its findings in atomics and leaves the judging to the main thread after the
  // join.
  std::thread traffic([&] {
    BTTransportPacket_t packet;
    TimeStamp_t now{};
    while (!stop.load()) {
      packet.Set("com7@115200", now, event.data(), (int32)event.size(), 0x0002, nullptr, nullptr);
      m_lock.Lock();
      decoder.Decode(&packet);
      m_lock.Unlock();
      // A packet without exactly two notes is passed over and not counted as decoded.
      if (packet.CountNotes() == 2) {
        const bool first = std::strstr(packet.NoteAt(0), "first") != nullptr;
        if (first != (std::strstr(packet.NoteAt(1), "first") != nullptr)) mixed++;
        decoded++;
      }
    }
  });
  // The loads take the paths in turn, so the last one (59) leaves the second database in place.
  // The lock is not held here: the decoder has it from its constructor.
  for (int load = 0; load < 60; load++) ASSERT_TRUE(decoder.LoadTraceDatabase(paths[load % 2].c_str()));
  // Let the traffic see the last database too.
  for (int wait = 0; wait < 2000 && decoded.load() == 0; wait++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  // The join comes before the counters are read and before the event, decoder and atomics that the
  // thread uses by reference go out of scope.
  traffic.join();
  EXPECT_GT(decoded.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_TRUE(m_boxes.Shown().empty());
}

}  // namespace
