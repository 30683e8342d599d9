// The log-file reader: the record language, its token limits, the first-error
// report, and what stays read when a record fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "assertcollector.h"
#include "btclientserver/btlogwriterfile.h"
#include "btprotocol/bttransportpacket.h"
#include "logtestsupport.h"
#include "platform/oserror.h"
#include "win32support/usererrorsupport.h"

using logtest::Bytes;
using logtest::ParseText;

namespace {

// Ends in blanks and not in a line end, so the body of a record starts on the header's own line.
const char cHeader[] = "usb0: 3/14/16 9:05:27.123                       ";

// Puts the body behind the fixed header and ends it with CR LF, so a body need not bring its own
// last line end.
std::string Record(const std::string& body) { return std::string(cHeader) + body + "\r\n"; }

struct Accepted_t {
  const char* name;
  std::string text;
  uint16 data_context;
  // The expected bytes in the form logtest::Bytes gives them: two upper-case digits each, with one
  // blank between. Empty means a packet without bytes.
  const char* bytes;
};

class ParserAccepts : public ::testing::TestWithParam<Accepted_t> {};

// The checks that stop the test come first: a failed parse or an absent packet would leave nothing
// to compare.
TEST_P(ParserAccepts, OneRecordWithItsContextAndBytes) {
  const Accepted_t& c = GetParam();
  logtest::ParseResult_t result = ParseText(c.text);
  ASSERT_EQ(0, result.status) << result.error_text;
  ASSERT_EQ(1, result.cache->PacketCount());
  BTTransportPacket_t* packet = result.cache->PacketAt(0);
  ASSERT_NE(nullptr, packet);
  EXPECT_EQ(c.data_context, packet->DataContext());
  EXPECT_EQ(c.bytes, Bytes(packet));
}

// Brackets, colons and slashes only shape the text and leave no bytes behind. A number becomes
// four bytes, low byte first: 0xE0010086 gives 86 00 01 E0, and decimal 258, which is 0x102, gives
// 02 01 00 00. An information text gains a NUL at its end. The date is not checked against the
// calendar, so 2/31 passes, and minute and second may be 60. Hex digits may be in either case.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParserAccepts,
    ::testing::Values(
        Accepted_t{"HciCommandHeaderOnly", Record("# HCI Command\r\nHCICommand\r\n{[03 0C 00]}"), 0x1001,
                   "03 0C 00"},
        Accepted_t{"HciCommandWithParameters", Record("HCICommand\r\n{[1a 0C 01]: 03}"), 0x1001, "1A 0C 01 03"},
        Accepted_t{"HciEventRowsOverLines",
                   Record("HCIEvent {[0E 04]:\r\n 01 03 0C\r\n 00}\r\n# Status = 0x0 (0)"), 0x0002,
                   "0E 04 01 03 0C 00"},
        Accepted_t{"AclRx", Record("Rx-ACLData {[01 20 02 00]: AA BB}"), 0x0003, "01 20 02 00 AA BB"},
        Accepted_t{"ScoTx", Record("Tx-SCOData {[01 00 01]: 55}"), 0x1004, "01 00 01 55"},
        Accepted_t{"DiagCounts", Record("DiagCounts {[07]: 00 01}"), 0x0007, "07 00 01"},
        Accepted_t{"SlipFrame", Record("Rx-SlipFrame {C0 00 00 00 FF C0}"), 0x0011, "C0 00 00 00 FF C0"},
        Accepted_t{"L2capPseudoHeader", Record("Rx-L2CAPData {01 00 / 11 00: [02 00 40 00]: A1 01}"), 0x0020,
                   "01 00 11 00 02 00 40 00 A1 01"},
        Accepted_t{"AutobaudOneByte", Record("DLWriteAutobaud {55}"), 0x1030, "55"},
        Accepted_t{"FirmwareRecordShapeS", Record("DLWriteFirmwareRecord {[3A 31]: 30 30}"), 0x1035,
                   "3A 31 30 30"},
        Accepted_t{"ResetRequestShapeB", Record("DLWriteResetRequest {5A}"), 0x1037, "5A"},
        Accepted_t{"InfoWithEscapes", Record("Info-Log \"say \\\"hi\\\" \\\\ now\""), 0x0200,
                   "73 61 79 20 22 68 69 22 20 5C 20 6E 6F 77 00"},
        Accepted_t{"ReadErrorStatus", Record("ReadError 0xE0010086\r\n# Error = 0xE0010086"), 0x0201,
                   "86 00 01 E0"},
        Accepted_t{"WriteErrorDecimal", Record("WriteError 258"), 0x0202, "02 01 00 00"},
        Accepted_t{"NoTrailingNewline", std::string(cHeader) + "HCICommand {[03 0C 00]}", 0x1001, "03 0C 00"},
        Accepted_t{"CommentInsideBracesHidesBrace", Record("HCICommand {[03 0C 00] # }\r\n}"), 0x1001, "03 0C 00"},
        Accepted_t{"LoneLineEnds", "usb0: 3/14/16 9:05:27.123\rHCICommand\n{[03 0c 00]}\r", 0x1001, "03 0C 00"},
        Accepted_t{"LastDayLastSecond", "com1@115200: 2/31/16 23:60:60.999 HCICommand {[03 0C 00]}", 0x1001,
                   "03 0C 00"},
        // Forms the writer uses for packets that do not fit their shape.
        Accepted_t{"SizeMismatchAsPlainBytes",
                   Record("# HCI Command\r\nHCICommand\r\n{# ERROR=Data length mismatch (E0010086)\r\n03 0C 05}"),
                   0x1001, "03 0C 05"},
        Accepted_t{"EmptyBracesNoBytes", Record("Tx-SlipFrame\r\n{# ERROR=x\r\n}"), 0x1011, ""},
        Accepted_t{"InfoWithoutText", Record("Info-Log # ERROR=Data length mismatch (E0010086)"), 0x0200, ""},
        Accepted_t{"InfoTextOverLines", Record("Info-Log \"two\r\nlines\""), 0x0200,
                   "74 77 6F 0D 0A 6C 69 6E 65 73 00"},
        Accepted_t{"DownloadEndingInHeader", Record("DLReadFirmwareReadResponse {[3A 30]}"), 0x0035, "3A 30"},
        Accepted_t{"LaunchPlainWithParameters", Record("DLWriteMinidriverLaunch {01 02: 03}"), 0x1033,
                   "01 02 03"},
        Accepted_t{"AutobaudSeveralBytes", Record("DLWriteAutobaud {55 55}"), 0x1030, "55 55"},
        Accepted_t{"RawBytesLine",
                   std::string(cHeader) + "Sending 3 raw bytes to the device: 01 0A FF }\r\n#---\r\n\r\n", 0x003A,
                   "01 0A FF"}),
    [](const ::testing::TestParamInfo<Accepted_t>& info) { return std::string(info.param.name); });

// The year keeps its two digits, so 09 is read as 9, and the milliseconds 007 become 7000
// microseconds. The second record shows that the word none is taken as a transport name.
TEST(ParserRecords, HeaderFieldsBecomeTheTimestampAndTransport) {
  logtest::ParseResult_t result = ParseText(
      "net192.168.1.20: 12/7/09 18:04:59.007 HCICommand {[03 0C 00]}\r\n"
      "none: 1/1/99 0:00:00.000 HCIEvent {[0E 00]}\r\n");
  ASSERT_EQ(0, result.status) << result.error_text;
  ASSERT_EQ(2, result.cache->PacketCount());
  BTTransportPacket_t* first = result.cache->PacketAt(0);
  EXPECT_STREQ("net192.168.1.20", first->TransportName());
  const TimeStamp_t& time = first->TimeStamp();
  EXPECT_EQ(9, time.year);
  EXPECT_EQ(12, time.month);
  EXPECT_EQ(7, time.day);
  EXPECT_EQ(18, time.hour);
  EXPECT_EQ(4, time.minute);
  EXPECT_EQ(59, time.second);
  EXPECT_EQ(7000u, time.microseconds);
  EXPECT_STREQ("none", result.cache->PacketAt(1)->TransportName());
}

// A line after the data that does not begin with # is a note, up to the separator. The opcode
// comment is therefore not counted, and the first record has two notes.
TEST(ParserRecords, NotesBetweenDataAndSeparatorComeBackAsNotes) {
  const std::string text = Record("HCICommand {[03 0C 00]}\r\n# opcode = 0xC03") +
                           "   DBFW: trace one\r\nsecond note: with {braces} and \"quotes\"\r\n"
                           "#----------------------------------------------------------------------------\r\n\r\n" +
                           Record("HCIEvent {[0E 00]}");
  logtest::ParseResult_t result = ParseText(text);
  ASSERT_EQ(0, result.status) << result.error_text;
  ASSERT_EQ(2, result.cache->PacketCount());
  BTTransportPacket_t* first = result.cache->PacketAt(0);
  ASSERT_EQ(2, first->CountNotes());
  // Notes are taken as whole lines: leading blanks stay, and the braces, colon and quotes in the
  // second one are not read as tokens.
  EXPECT_STREQ("   DBFW: trace one", first->NoteAt(0));
  EXPECT_STREQ("second note: with {braces} and \"quotes\"", first->NoteAt(1));
  // The separator ends the notes, so none of them runs over into the next record.
  EXPECT_EQ(0, result.cache->PacketAt(1)->CountNotes());
}

// No descriptor hooks are set here, so nothing can build the descriptor. The record is well
// formed, and the failure has a status of its own instead of the parse error. This relies on the
// tests below taking their hooks back.
TEST(ParserRecords, ReportDescriptorWithoutTheHidProfileIsMissing) {
  logtest::ParseResult_t result =
      ParseText(Record("Rx-L2CAPData {01 00 / 11 00: [01 00 40 00]: A1}\r\nHIDReportDescriptor \"kbd\"\r\n{05 01}"));
  EXPECT_EQ(eSTAT_missing_report_descriptor, result.status);
  EXPECT_NE(std::string::npos, result.error_text.find("Missing report descriptor")) << result.error_text;
}

// ---- Descriptors built through the hooks ----------------------------------------

struct FakeDescriptors_t {
  // The hooks are plain function pointers without a context argument, so their counts have to be
  // static. They outlive a test, and each test that reads a count sets it to 0 first.
  static inline int created = 0;
  static inline int shared_lookups = 0;
  // What Create reports as its status. A test that changes it must set it back to 0.
  static inline status_t create_status = 0;
  // Counts before it makes the handle, so the first is 0x1000 and the second 0x2000. The handle is
  // non-null even when the status is a failure, so a reader that looked only at the pointer would
  // miss the failure.
  static ReportDescriptor_t* Create(const char* name, const uint8* data, uint32 size, status_t* status) {
    created++;
    *status = create_status;
    // Distinct non-null handles; the packets never look inside them.
    return reinterpret_cast<ReportDescriptor_t*>(intptr_t(0x1000 * created));
  }
  // Null says that no shared descriptor exists, which leads the reader on to Create.
  static ReportDescriptor_t* FindShared(const char*, const uint8*, uint32) {
    shared_lookups++;
    return nullptr;
  }
};

// The three records have the same name, and the first two also the same bytes 05 01. The third has
// 05 02, so the name alone is not enough to share a descriptor.
TEST(ParserRecords, EqualDescriptorsShareOneAndDifferentBytesBuildAnother) {
  FakeDescriptors_t::created = 0;
  FakeDescriptors_t::shared_lookups = 0;
  LogFileReportDescriptorHooks_t hooks{&FakeDescriptors_t::FindShared, &FakeDescriptors_t::Create};
  SetLogFileReportDescriptorHooks(&hooks);
  // The three records carry the same L2CAP data, so only the descriptors can tell them apart.
  const std::string l2cap = "Rx-L2CAPData {01 00 / 11 00: [01 00 40 00]: A1}\r\n";
  logtest::ParseResult_t result =
      ParseText(Record(l2cap + "HIDReportDescriptor \"k\\\"b\\\\d\"\r\n{05 01}") +
                Record(l2cap + "HIDReportDescriptor \"k\\\"b\\\\d\"\r\n{05 01}") +
                Record(l2cap + "HIDReportDescriptor \"k\\\"b\\\\d\"\r\n{05 02}"));
  // The hooks are taken back before the first ASSERT, which could leave the test early and leave
  // the fakes in place for later tests.
  SetLogFileReportDescriptorHooks(nullptr);
  ASSERT_EQ(0, result.status) << result.error_text;
  ASSERT_EQ(3, result.cache->PacketCount());
  // The first and third records build one each. The second is served from what this read already
  // has, without a call to either hook, so the lookups are 2 as well.
  EXPECT_EQ(2, FakeDescriptors_t::created);
  EXPECT_EQ(2, FakeDescriptors_t::shared_lookups);
  EXPECT_EQ(result.cache->PacketAt(0)->ReportDescriptor(), result.cache->PacketAt(1)->ReportDescriptor());
  EXPECT_NE(result.cache->PacketAt(0)->ReportDescriptor(), result.cache->PacketAt(2)->ReportDescriptor());
  // The descriptor hangs on the packet and adds nothing to its data: only the 9 bytes of the L2CAP
  // record are there.
  EXPECT_EQ("01 00 11 00 01 00 40 00 A1", Bytes(result.cache->PacketAt(2)));
}

// Leaves the lookup hook null, so the reader goes straight to Create. The failure status from
// there comes out of Parse unchanged, and the record it belongs to is not added to the cache.
TEST(ParserRecords, DescriptorThatFailsToBuildKeepsItsStatus) {
  FakeDescriptors_t::created = 0;
  FakeDescriptors_t::create_status = eSTAT_unsupported_protocol_feature;
  LogFileReportDescriptorHooks_t hooks{nullptr, &FakeDescriptors_t::Create};
  SetLogFileReportDescriptorHooks(&hooks);
  logtest::ParseResult_t result =
      ParseText(Record("Rx-L2CAPData {01 00 / 11 00: [01 00 40 00]: A1}\r\nHIDReportDescriptor \"kbd\" {05 01}"));
  SetLogFileReportDescriptorHooks(nullptr);
  // Set back before the checks, because the value is static and the next user of the fake expects
  // success.
  FakeDescriptors_t::create_status = 0;
  EXPECT_EQ(eSTAT_unsupported_protocol_feature, result.status);
  EXPECT_EQ(0, result.cache->PacketCount());
}

// ---- Logs without records -------------------------------------------------------

// The writer makes files without a record (a log opened and closed with
// nothing logged, a kill just after a roll-over): they read as empty logs.
TEST(ParserEmptyLog, AFileWithoutRecordsIsAnEmptyLog) {
  // Each text holds only comments, blanks and line ends, or nothing at all.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"only comments", "# nothing\r\n# here\r\n"},
      {"comment without line end", "# nothing"},
      {"only blanks and line ends", "\r\n \t\n\r\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so an assertion is reported under the case that raised it.
    testenv::AssertCollector asserts;
    logtest::ParseResult_t result = ParseText(c.text);
    EXPECT_EQ(0, result.status) << result.error_text;
    EXPECT_EQ("", result.error_text);
    EXPECT_EQ(0, result.cache->PacketCount());
    EXPECT_EQ(0, result.cache->ExpandedLineCount());
    EXPECT_TRUE(asserts.texts().empty());
  }
  // What is not a record still fails, also after nothing but comments.
  logtest::ParseResult_t result = ParseText("# nothing\r\nusb0: 1/1/16 1:00:00.000\r\n");
  EXPECT_EQ(eSTAT_parse_error, result.status);
  EXPECT_NE(std::string::npos, result.error_text.find("line 2, token #0, error=\"syntax error\"")) << result.error_text;
}

// The file the log writer leaves when it is opened and closed again with
// nothing logged, read with the record index as the log window reads it.
TEST(ParserEmptyLog, TheWritersFileWithNothingLoggedReadsAsEmpty) {
  const std::string path = testenv::Dir() + "/nothing.txt";
  {
    // The writer lives in a block of its own, so it is closed and gone before the file is read.
    BTLogWriterFile_t writer;
    ASSERT_EQ(0, writer.Open(path.c_str()));
    ASSERT_EQ(0, writer.Close());
  }
  struct stat info;
  // Only proves that the writer left a file behind. Without it, a missing file would show up as a
  // failed parse.
  ASSERT_EQ(0, ::stat(path.c_str(), &info));
  LogFileEntryCache_t cache(false);
  // Lives outside the loop: the first round fills it and the second reads with it.
  LogFileRecordIndex_t index;
  for (int read = 0; read < 2; read++) {
    SCOPED_TRACE(read == 0 ? "first read" : "read again with the index");
    // The cache is used for both rounds, so it is emptied and its window set before each read.
    cache.Clear(nullptr);
    cache.SetFirstPacketIndex(0);
    // Made inside the loop, so it is gone before the next round makes another; only one parser may
    // exist at a time.
    BTLogFileParser_t parser;
    EXPECT_EQ(0, parser.Parse(path.c_str(), &cache, &index)) << parser.ErrorText();
    EXPECT_EQ(0, cache.PacketCount());
    // An index of an empty log is valid with 0 lines, which is different from having no index.
    EXPECT_TRUE(index.IsValid());
    EXPECT_EQ(0, index.TotalLines());
  }
}

// ---- Rejected input -------------------------------------------------------------

struct Rejected_t {
  // Also becomes the test's name, so it has to be letters and digits without blanks.
  const char* name;
  std::string text;
  // Compared exactly, while the error text only has to occur within what the parser reports.
  status_t status;
  // The debug log text; empty: the failure is silent.
  const char* error_text;
};

class ParserRejects : public ::testing::TestWithParam<Rejected_t> {};

TEST_P(ParserRejects, WithTheFirstErrorOnly) {
  const Rejected_t& c = GetParam();
  logtest::ParseResult_t result = ParseText(c.text);
  EXPECT_EQ(c.status, result.status);
  // An empty expected text is a check of its own: the parse fails and must report nothing.
  if (*c.error_text == 0) {
    EXPECT_EQ("", result.error_text);
  } else {
    EXPECT_NE(std::string::npos, result.error_text.find(c.error_text)) << result.error_text;
    EXPECT_EQ('\n', result.error_text.back());
  }
}

// The longest descriptor name that is accepted. One more character makes the 16384 that the table
// below expects to fail.
const std::string kMaxName(16383, 'n');

// Where a text says "token", it names the token that did not fit the record; "after token" names
// the last good one before the trouble. Minute 4294967295 still fits 32 bits, so it is a time out
// of range and fails silently, while 4294967296 fails as a number and is reported. The case with a
// NUL passes its length of 52, because a string made from the literal alone would end at the NUL;
// 52 keeps the NUL and the blank after it.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParserRejects,
    ::testing::Values(
        Rejected_t{"HourOutOfRangeIsSilent", "usb0: 2/30/16 25:00:00.000 HCICommand {[03 0C 00]}", eSTAT_parse_error,
                   ""},
        Rejected_t{"MinuteThatWouldWrapIsRefused", "usb0: 2/3/16 1:4294967295:00.000 HCICommand {[03 0C 00]}",
                   eSTAT_parse_error, ""},
        Rejected_t{"NumberOverflowing32Bits", "usb0: 4294967296/1/16 1:00:00.000 HCICommand {[03 0C 00]}",
                   eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 1, after token ':' error=\"Numeric value exceeds 32 bits\""},
        Rejected_t{"NakedHexPrefix", "usb0: 0x /1/16", eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 1, after token ':' error=\"Naked 0x is not allowed\""},
        Rejected_t{"UpperCaseX", "usb0: 0X1/1/16", eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 1, after token ':' error=\"Illegal character in numeric token\""},
        Rejected_t{"SingleDigitInBraces", "usb0: 1/1/16 1:00:00.000 HCICommand\r\n{[3 0C 00]}", eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 2, after token '[' error=\"Illegal character in numeric token (hex)\""},
        Rejected_t{"ThreeHexDigits", "usb0: 1/1/16 1:00:00.000 HCICommand {[030 0C 00]}", eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 1, after token '[' error=\"Unterminated naked byte value\""},
        Rejected_t{"ColonWithoutParameters", "usb0: 1/1/16 1:00:00.000 HCICommand {[03 0C 00]:}", eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 1, token '}' error=\"syntax error\""},
        Rejected_t{"WrongHeaderLength", "usb0: 1/1/16 1:00:00.000 HCIEvent {[0E 01 00]}", eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 1, token NAKED_BYTE_VALUE, error=\"syntax error\""},
        Rejected_t{"Apostrophe", "usb0: 1/1/16 1:00:00.000 'HCICommand", eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 1, token ''' error=\"syntax error\""},
        Rejected_t{"UnknownWord", "usb0: 1/1/16 1:00:00.000 HCICommands {[03 0C 00]}", eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 1, after token INT_VALUE, error=\"Unrecognized token\""},
        Rejected_t{"IllegalCharacter", "usb0: 1/1/16 1:00:00.000 $", eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 1, after token INT_VALUE, error=\"Illegal token\""},
        Rejected_t{"Identifier27Characters", "usbAAAAAAAAAAAAAAAAAAAAAAAA: 1/1/16", eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 1, after token #0, error=\"Token length exceeds maximum\""},
        Rejected_t{"BackslashN", "usb0: 1/1/16 1:00:00.000 Info-Log \"a\\nb\"", eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 1, after token Info-Log, error=\"Illegal escape sequence in quoted "
                   "string\""},
        // Only an information text may be empty (the writer writes an empty one as "").
        Rejected_t{"EmptyString",
                   "usb0: 1/1/16 1:00:00.000 Rx-L2CAPData {01 00 / 11 00: [01 00 40 00]}\r\nHIDReportDescriptor "
                   "\"\" {05}",
                   eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 2, after token HIDReportDescriptor, error=\"Empty string not allowed\""},
        Rejected_t{"UnterminatedInfo", "usb0: 1/1/16 1:00:00.000 Info-Log \"abc", eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 1, after token Info-Log, error=\"Unterminated string\""},
        Rejected_t{"DescriptorNameOverOneLine",
                   "usb0: 1/1/16 1:00:00.000 Rx-L2CAPData {01 00 / 11 00: [01 00 40 00]}\r\nHIDReportDescriptor "
                   "\"a\r\nb\" {05}",
                   eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 2, after token HIDReportDescriptor, error=\"Unterminated string\""},
        Rejected_t{"DescriptorName16384",
                   "usb0: 1/1/16 1:00:00.000 Rx-L2CAPData {01 00 / 11 00: [01 00 40 00]}\r\nHIDReportDescriptor \"" +
                       kMaxName + "n\" {05}",
                   eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 2, after token HIDReportDescriptor, error=\"Maximum string length "
                   "exceeded\""},
        Rejected_t{"DescriptorOutsideL2cap",
                   "usb0: 1/1/16 1:00:00.000 HCICommand {[03 0C 00]}\r\nHIDReportDescriptor \"k\" {05}",
                   eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 2, token HIDReportDescriptor, error=\"syntax error\""},
        Rejected_t{"L2capHandleOfThreeBytes", "usb0: 1/1/16 1:00:00.000 Rx-L2CAPData {01 00 02 / 11 00: [01 00 40 00]}",
                   eSTAT_parse_error, "error=\"syntax error\""},
        Rejected_t{"NulByteInTheMiddle", std::string("usb0: 1/1/16 1:00:00.000 HCICommand {[03 0C 00]}\r\n\0 x", 52),
                   eSTAT_parse_error, "LOG FILE PARSE ERROR, line 1, after token '}' error=\"NUL byte in log file\""},
        Rejected_t{"RawBytesCountDisagrees", "usb0: 1/1/16 1:00:00.000 Sending 4 raw bytes to the device: 01 02 }",
                   eSTAT_parse_error, "after token RAW_BYTES_LINE, error=\"Malformed raw bytes record\""},
        Rejected_t{"HeaderWithoutBody", "usb0: 1/1/16 1:00:00.000\r\n", eSTAT_parse_error,
                   "LOG FILE PARSE ERROR, line 1, token #0, error=\"syntax error\""}),
    [](const ::testing::TestParamInfo<Rejected_t>& info) { return std::string(info.param.name); });

// The accepted side of the limits in the table above: a transport name of 3 + 23 = 26 characters
// passes where 27 fail.
TEST(ParserLimits, LongestIdentifierAndStringAreAccepted) {
  const std::string transport = "usb" + std::string(23, 'A');
  logtest::ParseResult_t result = ParseText(transport + ": 1/1/16 1:00:00.000 Info-Log \"" + kMaxName + "\"");
  ASSERT_EQ(0, result.status) << result.error_text;
  // The 16383 characters and the NUL at the end.
  EXPECT_EQ(16384, result.cache->PacketAt(0)->Size());
  EXPECT_STREQ(transport.c_str(), result.cache->PacketAt(0)->TransportName());
  // An information text is read back however long the writer made it.
  result = ParseText("usb0: 1/1/16 1:00:00.000 Info-Log \"" + std::string(40000, 'i') + "\"");
  ASSERT_EQ(0, result.status) << result.error_text;
  // The limit on descriptor names does not hold for information texts: 40000 characters and the
  // NUL arrive whole.
  EXPECT_EQ(40001, result.cache->PacketAt(0)->Size());
}

// An empty text still gives one byte, the NUL. That sets it apart from an Info-Log record without
// any quoted text, which gives a packet of size 0.
TEST(ParserRecords, EmptyInformationTextIsItsNulAlone) {
  logtest::ParseResult_t result = ParseText("usb0: 1/1/16 1:00:00.000 Info-Log \"\"\r\n");
  ASSERT_EQ(0, result.status) << result.error_text;
  ASSERT_EQ(1, result.cache->PacketCount());
  EXPECT_EQ(0x0200, result.cache->PacketAt(0)->DataContext());
  ASSERT_EQ(1, result.cache->PacketAt(0)->Size());
  EXPECT_EQ(0, result.cache->PacketAt(0)->Data()[0]);
}

// The third record has two header bytes where a command needs three. The two before it stay in the
// cache, and the good one after it is not read, because the parser stops at the first error.
TEST(ParserFailure, RecordsBeforeTheBadOneStayRead) {
  const std::string good = "usb0: 1/1/16 1:00:00.000 HCICommand {[03 0C 00]}\r\n";
  logtest::ParseResult_t result = ParseText(good + good + "usb0: 1/1/16 1:00:00.000 HCICommand {[03 0C]}\r\n" + good);
  EXPECT_EQ(eSTAT_parse_error, result.status);
  EXPECT_EQ(2, result.cache->PacketCount());
  EXPECT_NE(std::string::npos, result.error_text.find("line 3")) << result.error_text;
}

TEST(ParserFailure, MissingFileAndFolderAreRefusedWithTheirStatus) {
  LogFileEntryCache_t cache(false);
  BTLogFileParser_t parser;
  // Sets the last error to what a missing file gives, so the expected status is converted from it
  // and not written out here.
  PlatformSetLastErrorFromErrno(ENOENT);
  EXPECT_EQ(ConvertLastErrorToStatus(), parser.Parse((testenv::Dir() + "/absent.txt").c_str(), &cache));
  // The same parser is used again after its failure. A folder is refused with a status of its own,
  // and neither attempt puts a packet into the cache.
  EXPECT_EQ(eSTAT_not_regular_file, parser.Parse(testenv::Dir().c_str(), &cache));
  EXPECT_EQ(0, cache.PacketCount());
}

// The second parser raises one assertion when it is made while the first is alive.
TEST(ParserFailure, ASecondParserAtOnceIsAProgramError) {
  testenv::AssertCollector asserts;
  BTLogFileParser_t first;
  { BTLogFileParser_t second; }
  EXPECT_EQ(1u, asserts.count());
  // The second one is already destroyed here, and neither its making nor its end has displaced the
  // first.
  EXPECT_EQ(&first, BTLogFileParser_t::ms_singleton);
}

TEST(ParserFailure, LineNumbersCountEachKindOfLineEndOnce) {
  // CR LF, LF and CR each end one line: the bad token is on line 4.
  logtest::ParseResult_t result = ParseText("# a\r\n# b\n# c\rusb0: $");
  // Compares the whole text, so it also shows that one error makes exactly one line with its line
  // end.
  EXPECT_EQ("LOG FILE PARSE ERROR, line 4, after token ':' error=\"Illegal token\"\n", result.error_text);
}

}  // namespace
