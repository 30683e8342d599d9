// The text record of a logged packet, in the file form and the debug form,
// and the keyword table it is written with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "debugoutput.h"
#include "packetlogtest.h"

using namespace packetlogtest;

namespace {

// Logged packets are turned into text records, which the tests compare in the file form and the
// debug form. A record starts with transport and time padded to 48 columns, followed by a title
// comment or directly by a keyword. Raw bytes stand in braces, decoded values follow as comment
// lines, and notes and a separator end it. The Write helper builds a temporary packet and returns
// the collected text, which the writer clears before a new record, so one writer can serve many
// cases.
class PacketWriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoadShippedHCIDefinitions(); }
  StringWriter writer;

  // The defaults give the file form and the transport "usb0", whose header the Header helper
  // completes.
  std::string Write(uint16 context, const std::vector<uint8>& bytes, bool for_log_file = true,
                    const char* transport = "usb0") {
    Packet packet(context, bytes, transport);
    return writer.Write(packet.record, for_log_file);
  }
  // Pads with blanks to 48 characters: "usb0: 3/14/16 9:05:27.123" has 25 and gets 23 more. The
  // start must not be longer than 48, since the subtraction is unsigned and would wrap.
  static std::string Header(const std::string& start) { return start + std::string(48 - start.size(), ' '); }
};

TEST_F(PacketWriterTest, ResetCommandRecord) {
  // The sample time has 123456 microseconds, of which three digits are written. Month and hour
  // have no leading zero, minutes do, and the year has two digits.
  EXPECT_EQ(Header("usb0: 3/14/16 9:05:27.123") +
                "# HCI Command\r\n"
                "HCICommand\r\n"
                "{[03 0C 00]}\r\n"
                "# opcode = 0xC03 (3075, \"Reset\")\r\n" +
                Separator(),
            Write(0x1001, Hex("03 0C 00")));
}

TEST_F(PacketWriterTest, LongPacketsContinueInRowsStartingWithASpace) {
  std::vector<uint8> event = Hex("0E 2C 01 09 10 00");  // a Command Complete with 44 parameter bytes
  // 0x2C is 44, so with the two header bytes the event has 46 bytes and passes its size check.
  event.resize(46, 0x55);
  const std::string record = Write(0x0002, event);
  std::string rows = "{[0E 2C]:\r\n 01 09 10 00";
  // The four bytes already in the row and these 28 make 32. The remaining 12 of the 44 go into the
  // next row, and the closing brace follows the last byte directly.
  for (int i = 0; i < 28; i++) rows += " 55";
  rows += "\r\n 55 55 55 55 55 55 55 55 55 55 55 55}\r\n";
  EXPECT_NE(std::string::npos, record.find("HCIEvent\r\n" + rows)) << record;
}

TEST_F(PacketWriterTest, HeaderIsPaddedTo48ColumnsAndTheTitleStartsInColumn49) {
  // 26 characters of identifier make a 47-character header: one blank follows.
  const std::string name = "com12345678901234567890123";
  // The test depends on this exact length: 26 for the name, 2 for the colon and blank and 19 for
  // the time give 47.
  ASSERT_EQ(26u, name.size());
  const std::string record = Write(0x1001, Hex("03 0C 00"), true, name.c_str());
  EXPECT_EQ(name + ": 3/14/16 9:05:27.123 # HCI Command\r\n", record.substr(0, record.find('\n') + 1));
  // find counts from 0, so 48 is column 49. A longer name would push the title out of its column.
  EXPECT_EQ(48u, record.find("# HCI Command"));
}

TEST_F(PacketWriterTest, TransportIdentifierIsWrittenSoThatItReadsBack) {
  struct Case {
    const char* name;
    bool for_log_file;
    const char* header_start;
  };
  // In the file form blanks and colons inside the name become hyphens and an empty name becomes
  // "none", so that the colon after the name marks its end. The debug form keeps the name as it
  // is. With a 19-character time and the colon and blank, a header of 47 characters leaves 26 for
  // the name.
  const std::vector<Case> cases = {
      {"com3@115200slip", true, "com3@115200slip: "},
      {"net192.168.1.20", true, "net192.168.1.20: "},
      {"my script:1", true, "my-script-1: "},
      {"", true, "none: "},
      {"my script:1", false, "my script:1: "},
      // A name from a script that would push the header past 47 characters is cut.
      {"usbXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", true, "usbXXXXXXXXXXXXXXXXXXXXXXX: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::AssertCollector asserts;
    const std::string record = Write(0x0200, Ascii(std::string("x") + '\0'), c.for_log_file, c.name);
    EXPECT_EQ(0u, record.find(c.header_start));
    // An information record has no title line, so its keyword stands right after the padded
    // header. Finding it at 48 shows that the padding is right whatever became of the name.
    EXPECT_EQ("Info-Log ", record.substr(48, 9));
    EXPECT_EQ(0u, asserts.count());
  }
}

TEST_F(PacketWriterTest, InformationTextIsQuotedAndEscapedInTheFileForm) {
  const std::vector<uint8> text = Ascii(std::string("a \"quoted\" \\ path") + '\0');
  // In the file form a backslash precedes inner quotes and backslashes, so the closing quote can
  // be told from those in the text. The debug form below writes the text unchanged.
  EXPECT_EQ(Header("usb0: 3/14/16 9:05:27.123") + "Info-Log \"a \\\"quoted\\\" \\\\ path\"\r\n" + Separator(),
            Write(0x0200, text, true));
  EXPECT_EQ(Header("usb0: 3/14/16 9:05:27.123") + "Info-Log \"a \"quoted\" \\ path\"\r\n" + Separator(),
            Write(0x0200, text, false));
  // An empty text is a string like any other, in both forms.
  EXPECT_EQ(Header("none: 3/14/16 9:05:27.123") + "Info-Log \"\"\r\n" + Separator(),
            Write(0x0200, Hex("00"), true, "none"));
  EXPECT_EQ(Header("none: 3/14/16 9:05:27.123") + "Info-Log \"\"\r\n" + Separator(),
            Write(0x0200, Hex("00"), false, "none"));
  // A packet without even the text's NUL: the keyword, then the error line and no string.
  EXPECT_EQ(Header("none: 3/14/16 9:05:27.123") + "Info-Log # ERROR=Data length mismatch (E0010086)\r\n" +
                Separator(),
            Write(0x0200, {}, true, "none"));
}

TEST_F(PacketWriterTest, ReadErrorRecord) {
  // The status bytes are low byte first. The keyword line carries the bare number, and the comment
  // line below adds the decimal value and the message.
  EXPECT_EQ(Header("usb0: 3/14/16 9:05:27.123") +
                "ReadError 0xE0010086\r\n"
                "# Error = 0xE0010086 (3758162054, \"Data length mismatch (E0010086)\")\r\n" +
                Separator(),
            Write(0x0201, Hex("86 00 01 E0")));
  // The same bytes under context 0x0202 change the keyword alone. Comparing with position 0 checks
  // just the beginning of the record.
  EXPECT_EQ(0u, Write(0x0202, Hex("86 00 01 E0")).find(Header("usb0: 3/14/16 9:05:27.123") + "WriteError 0xE0010086\r\n"));
}

TEST_F(PacketWriterTest, RunningCountsAndTestResultsLeaveOutTheirBytesInTheDebugForm) {
  struct Case {
    uint16 context;
    std::vector<uint8> bytes;
    const char* start;
  };
  // The throughput (tx) record has 58 bytes because the decoder refuses 57. The start texts end
  // after the keyword line, where the opening brace follows in the file form.
  const std::vector<Case> cases = {
      {0x0007, Hex("0C 00 00 00 00 00 00 00 01"), "# Diagnostics Running Counts\r\nDiagCounts\r\n"},
      {0x0100, std::vector<uint8>(58, 0), "# Throughput Test (tx) Results\r\nTPTestTxRes\r\n"},
      {0x0101, std::vector<uint8>(78, 0), "# Throughput Test (rx) Results\r\nTPTestRxRes\r\n"},
      {0x0102, std::vector<uint8>(39, 0), "# SCO Test (tx) Results\r\nSCOTestTxRes\r\n"},
      {0x0103, std::vector<uint8>(67, 0), "# SCO Test (rx) Results\r\nSCOTestRxRes\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // Cuts off the padded header, so that position 0 is the title comment.
    const std::string debug = Write(c.context, c.bytes, false).substr(48);
    EXPECT_EQ(0u, debug.find(c.start));
    // No brace may appear anywhere in the debug form, not just after the keyword.
    EXPECT_EQ(std::string::npos, debug.find('{'));
    const std::string file = Write(c.context, c.bytes, true).substr(48);
    EXPECT_EQ(0u, file.find(std::string(c.start) + "{"));
    EXPECT_NE(std::string::npos, file.find("}\r\n"));
  }
}

TEST_F(PacketWriterTest, NotesStandBetweenTheLastCommentAndTheSeparator) {
  Packet packet(0x1001, Hex("03 0C 00"));
  // The leading blanks must come through unchanged. Notes are written in the order they were
  // added, without a comment sign, and the writer adds the line end.
  packet.record.AddNote("  DBFW: first");
  packet.record.AddNote("second note");
  const std::string record = writer.Write(packet.record);
  EXPECT_NE(std::string::npos,
            record.find("# opcode = 0xC03 (3075, \"Reset\")\r\n  DBFW: first\r\nsecond note\r\n" + Separator()));
}

TEST_F(PacketWriterTest, EveryRecordClosesItsBraceAndKeepsItsBytes) {
  struct Case {
    uint16 context;
    std::vector<uint8> bytes;
    const char* body;  // from the keyword on, up to the separator
  };
  // After a failed size check the error comment follows the opening brace on the same line, and
  // the bytes start a new line without brackets or a leading blank. With no bytes the closing
  // brace stands alone on that line. The empty SLIP frame gets the decoder's "Invalid" value where
  // the others have an error line.
  const std::vector<Case> cases = {
      // The size check fails: the error line, then every byte of the packet.
      {0x0002, Hex("0E 08 01 03 0C"), "HCIEvent\r\n{# ERROR=Data length mismatch (E0010086)\r\n0E 08 01 03 0C}\r\n"},
      {0x1001, Hex("03"), "HCICommand\r\n{# ERROR=Data length mismatch (E0010086)\r\n03}\r\n"},
      // No bytes at all: the brace is closed by itself.
      {0x1001, {}, "HCICommand\r\n{# ERROR=Data length mismatch (E0010086)\r\n}\r\n"},
      {0x0011, {}, "Rx-SlipFrame\r\n{# Delimiters = \"Invalid\"\r\n}\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string record = Write(c.context, c.bytes);
    // The title occupies the rest of the first line from position 48, so the first line end after
    // it, plus its two characters, is where the keyword starts.
    const size_t keyword = record.find("\r\n", 48) + 2;
    EXPECT_EQ(std::string(c.body) + Separator(), record.substr(keyword));
  }
}

TEST_F(PacketWriterTest, L2capRecordCarriesTheFullPseudoHeaderInTheFileForm) {
  const std::string record = Write(0x1020, Hex("40 00 19 00 03 00 41 00 01 02 03"));
  // The slash separates the handle from the PSM, and the brackets hold the L2CAP length and CID.
  // The window form would begin at the brackets.
  EXPECT_NE(std::string::npos, record.find("Tx-L2CAPData\r\n{40 00 / 19 00: [03 00 41 00]: 01 02 03}\r\n"));
}

TEST_F(PacketWriterTest, DebugPrinterWritesTheRecordToTheDebugLog) {
  // The capture has to exist before the printer runs, or the record would not be in its text.
  testenv::DebugOutputCapture capture;
  DebugPacketPrinter_t printer;
  Packet packet(0x1001, Hex("03 0C 00"));
  printer.PrintPacket(&packet.record);
  // For a command this short the debug log gets the same text as the file form.
  EXPECT_EQ(Header("usb0: 3/14/16 9:05:27.123") + "# HCI Command\r\nHCICommand\r\n{[03 0C 00]}\r\n" +
                "# opcode = 0xC03 (3075, \"Reset\")\r\n" + Separator(),
            capture.text());
}

TEST(LogFileTokens, TableHoldsEachTokenAtItsIndex) {
  // A token's id is its index plus the first token's id, so an entry added or moved without its id
  // fails here.
  for (int32 i = 0; i < cLogFileFilledTokens; i++) {
    EXPECT_EQ(cLogFileFirstToken + i, c_tokens[i].token_id);
    // An ASSERT, because the next check streams the text and must not be reached with a null
    // pointer.
    ASSERT_NE(nullptr, c_tokens[i].text);
    // Entries 1 to 46 are the keywords. Index 0 and the filled entries after 46 are tokens of
    // other kinds, so a new keyword changes this range.
    EXPECT_EQ(i >= 1 && i <= 46, c_tokens[i].is_keyword != 0) << c_tokens[i].text;
  }
  // The unused tail of the table must be zero, with neither an id nor a text.
  for (int32 i = cLogFileFilledTokens; i < cLogFileTokenEntries; i++) {
    EXPECT_EQ(0, c_tokens[i].token_id);
    EXPECT_EQ(nullptr, c_tokens[i].text);
  }
  EXPECT_STREQ("HCICommand", LogFileTokenText(eLFT_HCICommand));
  EXPECT_STREQ("DLReadManualWriteAck", LogFileTokenText(eLFT_DLReadManualWriteAck));
  EXPECT_STREQ("HIDReportDescriptor", LogFileTokenText(eLFT_HIDReportDescriptor));

  // Set up after the valid lookups, so it counts just the two below.
  testenv::AssertCollector asserts;
  // A token without a fixed text, or an unknown id such as 0, yields an empty string and not a
  // null pointer, and raises one assertion per call, hence the count of 2.
  EXPECT_STREQ("", LogFileTokenText(eLFT_QUOTED_STRING));
  EXPECT_STREQ("", LogFileTokenText(0));
  EXPECT_EQ(2u, asserts.count());
}

}  // namespace
