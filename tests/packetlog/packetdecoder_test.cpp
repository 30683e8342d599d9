// The packet decoder's output calls per data context: start, raw-byte lines,
// named values and errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assertcollector.h"
#include "packetlogtest.h"

using namespace packetlogtest;

namespace {

// Packets written as hex or ASCII text go through a decoder subclass that records its output calls
// as strings, and the tests compare those strings with expected lists. The Decode helper builds a
// temporary record, renders it and returns a copy of the calls, so results stay valid when the
// record is gone. Index 0 is the start call and index 1 usually the raw bytes; named values and
// errors follow. The raw-bytes contexts have no start call, and information texts and read errors
// have no raw line. The recorder clears its list at the start of a decode, so one decoder serves
// many packets within a test.
class PacketDecoderTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The definitions stay loaded for the whole
  // process, so the writer tests can make the same call without loading them twice.
  static void SetUpTestSuite() { LoadShippedHCIDefinitions(); }
  RecordingDecoder decoder;

  // Rendering is on here. The last argument picks the form: false, the default, is the window form
  // and true the log-file form, which differ in their raw lines and in quoting.
  std::vector<std::string> Decode(uint16 context, const std::string& hex, bool for_log_file = false) {
    Packet packet(context, Hex(hex));
    return decoder.Decode(packet.record, true, for_log_file);
  }
};

using Calls = std::vector<std::string>;

// Puts one blank between the pairs and none at the end, like a raw-byte row: Repeat("41", 3) is
// "41 41 41". A count of 0 gives an empty text.
std::string Repeat(const char* pair, int count) {
  std::string text;
  for (int i = 0; i < count; i++) text += std::string(i ? " " : "") + pair;
  return text;
}

TEST_F(PacketDecoderTest, RawByteLinesFollowTheHeaderAndTheSize) {
  // Header only; header and a few bytes; 32 bytes and more in rows.
  EXPECT_EQ("last [03 0C 00]", Decode(0x1001, "03 0C 00").at(1));
  // The brackets hold the command's three header bytes, opcode and length. The colon appears only
  // when bytes follow them.
  EXPECT_EQ("last [1A 0C 01]: 03", Decode(0x1001, "1A 0C 01 03").at(1));

  const std::string params = Repeat("41", 40);
  // 0x28 is 40, so the length byte agrees with the parameters and the size check passes. The 40
  // bytes make a row of 32 and a row of 8, and the header gets a line of its own.
  const Calls long_command = Decode(0x1001, "13 0C 28 " + params);
  // An ASSERT, because the next lines index up to 3 and must not run on a shorter list. The count
  // is a minimum since named values come after the rows.
  ASSERT_GE(long_command.size(), 4u);
  EXPECT_EQ("line [13 0C 28]:", long_command[1]);
  EXPECT_EQ("line " + Repeat("41", 32), long_command[2]);
  EXPECT_EQ("last " + Repeat("41", 8), long_command[3]);
}

TEST_F(PacketDecoderTest, ResetCommandAndItsCompleteEvent) {
  // The opcode is stored low byte first: 03 0C is 0x0C03, which is 3075.
  EXPECT_EQ((Calls{"start 259 [c>  ] HCI Command", "last [03 0C 00]", "value opcode = 0xC03 (3075, \"Reset\")"}),
            Decode(0x1001, "03 0C 00"));
  // An event header is two bytes, code and length, so the parameter bytes start after 0E 04.
  // Command Complete shares token 260 with other events but has its own marker and title.
  const Calls complete = Decode(0x0002, "0E 04 01 03 0C 00");
  ASSERT_GE(complete.size(), 3u);
  EXPECT_EQ("start 260 [<c  ] HCI Command Complete Event", complete[0]);
  EXPECT_EQ("last [0E 04]: 01 03 0C 00", complete[1]);
  EXPECT_EQ("start 260 [<e  ] HCI Event", Decode(0x0002, "05 04 00 01 00 16").at(0));
}

// In the window form a failed size check normally leaves just the start call and the error, with
// no raw line and no values. The 62-byte diagnostics event differs: its bytes come out first, one
// in brackets, then 32 and 29, and the error follows them.
TEST_F(PacketDecoderTest, SizeErrorsStopTheDecoding) {
  struct Case {
    uint16 context;
    const char* hex;
    Calls expected;
  };
  // The failing sizes are of two kinds. Either a length field promises too much, as 0E 08 does
  // with 3 bytes where 8 are announced, or a fixed part is incomplete, as with 03 0C, which lacks
  // the length byte, or 86 00 01, three bytes of a four-byte status.
  const std::vector<Case> cases = {
      // The length byte announces more than there is.
      {0x0002, "0E 08 01 03 0C", {"start 260 [<c  ] HCI Command Complete Event", "error E0010086"}},
      {0x1001, "03 0C", {"start 259 [c>  ] HCI Command", "error E0010086"}},
      {0x0003, "01 20 05 00 01 02", {"start 262 [<a  ] ACL Data (rx)", "error E0010086"}},
      {0x0201, "86 00 01", {"start 302 [R!  ] Read Error", "error E0010086"}},
      // An information packet without even its text's NUL.
      {0x0200, "", {"start 301 [--  ] Info Log", "error E0010086"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(c.expected, Decode(c.context, c.hex));
  }
  // A diagnostics event of 62 bytes: its bytes, then the length error.
  EXPECT_EQ((Calls{"start 266 [<d  ] Diagnostics Event", "line [02]:", "line " + Repeat("02", 32),
                   "last " + Repeat("02", 29),
                   "error E0010086"}),
            Decode(0x0006, Repeat("02", 62)));
  // An event with bytes beyond its length decodes.
  const Calls extra = Decode(0x0002, "0E 04 01 03 0C 00 77 77");
  // The size check refuses too few bytes, not too many: the length says 4 and 6 follow. The two
  // surplus bytes still appear in the raw line.
  EXPECT_EQ("last [0E 04]: 01 03 0C 00 77 77", extra.at(1));
}

TEST_F(PacketDecoderTest, LogFileFormKeepsTheBytesOfAPacketThatFailsItsSizeCheck) {
  // Here the bytes come after the error and without brackets, as the header was not accepted. The
  // window form of the same packet ends at the error.
  EXPECT_EQ((Calls{"start 260 [<c  ] HCI Command Complete Event", "error E0010086", "last 0E 08 01 03 0C"}),
            Decode(0x0002, "0E 08 01 03 0C", true));
}

TEST_F(PacketDecoderTest, AclHeaderFields) {
  struct Case {
    uint16 context;
    const char* hex;
    Calls values;
  };
  // The first two bytes form a 16-bit value, low byte first: the handle in the low 12 bits, the
  // boundary flag in the next two and the broadcast flag in the top two. So 01 90 is 0x9001,
  // giving handle 1, boundary 1 and broadcast 2. Direction changes the meaning: boundary 2 is
  // "First packet" when received and "Flushable first packet" when sent, and boundary 0 is
  // accepted only when sent.
  const std::vector<Case> cases = {
      {0x0003, "01 20 02 00 AA BB",
       {"value Connection_Handle = 0x1 (1)", "value Packet_Boundary_Flag = 0x2 (2, \"First packet\")",
        "value Broadcast_Flag = 0x0 (0, \"Point-to-point\")", "value Length = 0x2 (2)"}},
      {0x1003, "FF 2F 00 00",
       {"value Connection_Handle = 0xFFF (4095)", "value Packet_Boundary_Flag = 0x2 (2, \"Flushable first packet\")",
        "value Broadcast_Flag = 0x0 (0, \"Point-to-point\")", "value Length = 0x0 (0)"}},
      {0x1003, "01 40 00 00",
       {"value Connection_Handle = 0x1 (1)",
        "value Packet_Boundary_Flag = 0x0 (0, \"Nonflushable first packet\")",
        "value Broadcast_Flag = 0x1 (1, \"Active broadcast\")", "value Length = 0x0 (0)"}},
      {0x0003, "01 90 00 00",
       {"value Connection_Handle = 0x1 (1)", "value Packet_Boundary_Flag = 0x1 (1, \"Continuing fragment\")",
        "value Broadcast_Flag = 0x2 (2, \"Slave in park\")", "value Length = 0x0 (0)"}},
      // A received first packet with boundary flag 0, and broadcast 3: errors.
      {0x0003, "01 00 00 00", {"value Connection_Handle = 0x1 (1)", "error E0010080"}},
      {0x0003, "01 E0 00 00",
       {"value Connection_Handle = 0x1 (1)", "value Packet_Boundary_Flag = 0x2 (2, \"First packet\")",
        "error E0010080"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Calls calls = Decode(c.context, c.hex);
    // The error cases have a raw line too, because their size is right and it is a field's value
    // that is refused. The fields decoded before the bad one remain in the list.
    calls.erase(calls.begin(), calls.begin() + 2);  // start and raw line
    EXPECT_EQ(c.values, calls);
  }
}

TEST_F(PacketDecoderTest, ScoHeaderFields) {
  // 05 30 is 0x3005, low byte first: handle 5 and status 3. Unlike ACL, the length is a single
  // byte, so the header in brackets has three bytes.
  Calls calls = Decode(0x0004, "05 30 02 11 22");
  EXPECT_EQ((Calls{"start 264 [<S  ] SCO Data (rx)", "last [05 30 02]: 11 22", "value Connection_Handle = 0x5 (5)",
                   "value Packet_Status = 0x3 (3, \"Data partially lost\")", "value Length = 0x2 (2)"}),
            calls);
  // The status is taken from all four bits above the handle. 0x7 has a reserved bit set and is
  // named as invalid, but it is still a value and not an error call. Index 3 follows the start,
  // raw and handle calls.
  EXPECT_EQ("value Packet_Status = 0x7 (7, \"Invalid - nonzero reserved bits\")", Decode(0x1004, "05 70 00").at(3));
}

TEST_F(PacketDecoderTest, RawByteModeShowsAtMost128Bytes) {
  std::string hex200;
  // Byte i has the value i, from 00 to C7, so a wrong cut would show up as wrong numbers in the
  // output.
  for (int i = 0; i < 200; i++) hex200 += (i ? " " : "") + std::string(1, "0123456789ABCDEF"[i / 16 % 16]) +
                                          std::string(1, "0123456789ABCDEF"[i % 16]);
  const Calls calls = Decode(0x003A, hex200);
  ASSERT_EQ(1u, calls.size()) << "no start call for raw bytes";
  std::string expected = "last Sending 200 raw bytes to the device: ";
  // A byte takes three characters in the hex text, two digits and a blank, hence i * 3. Of 200
  // bytes the first 64 and the last 64 are shown, the latter starting at 200 - 64 = 136, with dots
  // for the 72 between.
  for (int i = 0; i < 64; i++) expected += hex200.substr(i * 3, 2) + " ";
  expected += " ....... ";
  for (int i = 136; i < 200; i++) expected += hex200.substr(i * 3, 2) + " ";
  EXPECT_EQ(expected, calls[0]);

  // 128 is the largest size shown whole, without dots.
  const Calls exactly128 = Decode(0x003A, Repeat("5A", 128));
  // The expected text is built by hand because this line has a blank after its last byte, which
  // Repeat leaves out.
  EXPECT_EQ(std::string("last Sending 128 raw bytes to the device: ") + [] {
              std::string s;
              for (int i = 0; i < 128; i++) s += "5A ";
              return s;
            }(),
            exactly128[0]);

  // What a raw-bytes write logs carries the transmitted flag (0x103A): it is
  // the same line, not an unknown context.
  EXPECT_EQ((Calls{"last Sending 3 raw bytes to the device: 01 0A FF "}), Decode(0x103A, "01 0A FF"));
}

TEST_F(PacketDecoderTest, SlipFrames) {
  struct Case {
    const char* hex;
    Calls values;
  };
  // Escapes are undone before the header is read. The four header bytes must add up to 0xFF in
  // their low byte: C0 + 2F + 00 + 10 is 0xFF, while a checksum of FE after three zeros is
  // invalid. In 2F the low digit is the type, 15, and the high digit is part of the length, 2. The
  // CRC is read high byte first, AB CD as 0xABCD. In the CONFIG byte 14, the low three bits give
  // window size 4 and bit 4 enables the CRC.
  const std::vector<Case> cases = {
      {"C0 00 00 00 FF C0",
       {"value SeqNo_Valid = \"false\"", "value CRC_Included = \"false\"", "value AckNo = 0x0 (0)",
        "value SeqNo = 0x0 (0)", "value Type = 0x0 (0, \"ACK\")", "value Length = 0x0 (0)",
        "value Header_Checksum = 0xFF (255)"}},
      {"00 00 00 00 FF C0", {"value Delimiters = \"Invalid\""}},
      {"C0 00 00 C0", {"value Length = \"Invalid\""}},
      {"C0 00 00 00 FE C0", {"value Header_Checksum = 0xFE (254, \"Invalid\")"}},
      // A header byte that is an escaped C0 (DB DC), then a SYNC message.
      {"C0 DB DC 2F 00 10 01 7E AB CD C0",
       {"value SeqNo_Valid = \"true\"", "value CRC_Included = \"true\"", "value AckNo = 0x0 (0)",
        "value SeqNo = 0x0 (0)", "value Type = 0xF (15, \"Negotiation\")", "value Length = 0x2 (2)",
        "value Header_Checksum = 0x10 (16)", "value Negotiation_Message = \"SYNC\"",
        "value CRC = 0xABCD (43981)"}},
      // The checksum C0 itself is escaped; a CONFIG message with its byte.
      {"C0 00 3F 00 DB DC 03 FC 14 C0",
       {"value SeqNo_Valid = \"false\"", "value CRC_Included = \"false\"", "value AckNo = 0x0 (0)",
        "value SeqNo = 0x0 (0)", "value Type = 0xF (15, \"Negotiation\")", "value Length = 0x3 (3)",
        "value Header_Checksum = 0xC0 (192)", "value Negotiation_Message = \"CONFIG\"",
        "value CRC_Enable = \"true\"", "value XON_XOFF_Enable = \"false\"", "value Sliding_Window_Size = 0x4 (4)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // A malformed frame is reported as a named value with the text "Invalid" and not through an
    // error call, and the decoding ends there.
    Calls calls = Decode(0x0011, c.hex);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ("start 269 [<s  ] SLIP Frame (rx)", calls[0]);
    // The raw line shows the frame as it was received, delimiters and escape pairs included, with
    // no header in brackets.
    EXPECT_EQ("last " + std::string(c.hex), calls[1]);
    calls.erase(calls.begin(), calls.begin() + 2);
    EXPECT_EQ(c.values, calls);
  }
}

TEST_F(PacketDecoderTest, L2capPseudoHeaderInBothForms) {
  // Handle 0x0040, PSM 0x0019, payload length 3, CID 0x0041, payload.
  const char* hex = "40 00 19 00 03 00 41 00 01 02 03";
  // The file form puts the handle and the PSM before the bracketed L2CAP header, so all the
  // packet's bytes are kept. The window form leaves them out of the raw line and gives them as
  // values.
  const Calls file_form = Decode(0x0020, hex, true);
  EXPECT_EQ("last 40 00 / 19 00: [03 00 41 00]: 01 02 03", file_form.at(1));
  const Calls window_form = Decode(0x0020, hex, false);
  // The values do not follow the byte order: CID comes first, then PSM, handle and length. The
  // error ends the list after the complete pseudo-header.
  EXPECT_EQ((Calls{"start 273 [<L  ] L2CAP Data (rx)", "last [03 00 41 00]: 01 02 03",
                   "value CID = 0x41 (65, CID on receiver of data)", "value PSM = 0x19 (25)",
                   "value Connection_Handle = 0x40 (64)", "value L2CAP_Payload_Length = 0x3 (3)", "error E0010080"}),
            window_form);

  // SDP: the pseudo-header is decoded and the payload stays as its bytes, with
  // no assertion and no error line.
  testenv::AssertCollector asserts;
  // Checking back() also shows that no call, and so no error, follows the payload length.
  const Calls sdp = Decode(0x1020, "40 00 01 00 01 00 41 00 06");
  EXPECT_FALSE(asserts.contains("Need to implement SDP decoding"));
  EXPECT_EQ("value L2CAP_Payload_Length = 0x1 (1)", sdp.back());
}

TEST_F(PacketDecoderTest, InformationTextsAndErrorStatuses) {
  // The NUL is appended to a std::string because Ascii copies by the string's size, so a NUL added
  // this way becomes a byte of the packet.
  Packet info(0x0200, Ascii(std::string("say \"hi\" \\ there") + '\0'));
  // The file form puts a backslash before quotes and backslashes; the window form below passes the
  // text unchanged. The value is at index 1 because an information text has no raw line.
  EXPECT_EQ("value Info_Log = \"say \\\"hi\\\" \\\\ there\"", decoder.Decode(info.record, true, true).at(1));
  EXPECT_EQ("value Info_Log = \"say \"hi\" \\ there\"", decoder.Decode(info.record, true, false).at(1));
  // A text read from elsewhere without its NUL ends at the packet's end.
  Packet unterminated(0x0200, Ascii("abc"));
  // The literal's own NUL is lost in the conversion to std::string, so this packet really is just
  // three bytes.
  EXPECT_EQ("value Info_Log = \"abc\"", decoder.Decode(unterminated.record).at(1));

  // The four bytes are a status stored low byte first, giving 0xE0010086. It is the packet's
  // content and so arrives as a named value; an error call would mean that the decoding failed.
  const Calls read_error = Decode(0x0201, "86 00 01 E0");
  EXPECT_EQ((Calls{"start 302 [R!  ] Read Error",
                   "value Error = 0xE0010086 (3758162054, \"Data length mismatch (E0010086)\")"}),
            read_error);
}

TEST_F(PacketDecoderTest, DiagnosticsEventsByFirstByteAndSize) {
  // With 63 bytes, a first byte of 00 selects the outgoing LMP title and 01 the incoming one. The
  // first byte counts towards the size, hence 62 zeros after the 01.
  EXPECT_EQ("start 266 [l>  ] LMP Outgoing Diagnostics Event (read)", Decode(0x0006, Repeat("00", 63)).at(0));
  EXPECT_EQ("start 266 [<l  ] LMP Incoming Diagnostics Event", Decode(0x0006, "01 " + Repeat("00", 62)).at(0));
  const Calls short_form = Decode(0x0006, "02 05 06");
  EXPECT_EQ((Calls{"start 266 [<d  ] Diagnostics Event", "last [02]: 05 06", "error E0010082"}), short_form)
      << "a 3-byte event starting 02 reaches the diagnostics decoder (no diagnostics definitions here)";
}

TEST_F(PacketDecoderTest, RunningCountsAndTestResultsHaveRawBytesOnlyInTheLogFileForm) {
  // The window form goes straight from the start call to the error. In the file form the raw line
  // takes index 1.
  EXPECT_EQ((Calls{"start 267 [d#  ] Diagnostics Running Counts", "error E0010076"}), Decode(0x0007, "0C 00 00"));
  EXPECT_EQ("last [0C]: 00 00", Decode(0x0007, "0C 00 00", true).at(1));

  // One byte short of the 58 that the writer tests use for this context. In the file form the
  // bytes, 32 and 25 without a bracketed header, come before the error, unlike a failed event,
  // where they come after it.
  const std::string record57 = Repeat("00", 57);
  EXPECT_EQ((Calls{"start 274 [--  ] Throughput Test (tx) Results", "error E0010086"}), Decode(0x0100, record57));
  const Calls file_form = Decode(0x0100, record57, true);
  EXPECT_EQ("line " + Repeat("00", 32), file_form.at(1));
  EXPECT_EQ("last " + Repeat("00", 25), file_form.at(2));
  EXPECT_EQ("error E0010086", file_form.at(3));
}

TEST_F(PacketDecoderTest, WithoutRenderingTheSameCallsAreMade) {
  struct Case {
    uint16 context;
    std::string hex;
  };
  // Failing packets are included on purpose: 0E 08 01 is too short, and the SLIP header C0 2F 00
  // 11 adds up to 0x100, so its checksum is wrong. The error paths must also make the same calls
  // without rendering.
  const std::vector<Case> cases = {
      {0x1001, "03 0C 00"},
      {0x1001, "13 0C 28 " + Repeat("41", 40)},
      {0x0002, "0E 0A 01 09 10 00 11 22 33 44 55 66"},
      {0x0002, "0E 08 01"},
      {0x0003, "01 20 02 00 AA BB"},
      {0x0004, "05 30 02 11 22"},
      {0x0011, "C0 DB DC 2F 00 11 01 7E C0"},
      {0x0020, "40 00 19 00 03 00 41 00 01 02 03"},
      {0x0200, "41 42 00"},
      {0x0201, "86 00 01 E0"},
      {0x003A, Repeat("01", 200)},
      {0x1035, "3A 30 34 30 30 31 30 30 30 31 32 33 34 35 36 37 38 44 38"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Packet packet(c.context, Hex(c.hex));
    decoder.Decode(packet.record, true, false);
    // Kinds returns its own list, which has to be taken now because the next decode clears the
    // recorded calls. Just the kinds are compared, so the texts may differ when rendering is off.
    const std::vector<std::string> rendered = decoder.Kinds();
    decoder.Decode(packet.record, false, false);
    EXPECT_EQ(rendered, decoder.Kinds());
  }
}

TEST_F(PacketDecoderTest, NamedValueTexts) {
  struct Case {
    const char* name;
    // Passed as unsigned, but printed as signed when decimal is set: (uint32)-5 appears as -5.
    uint32 value;
    // When false, the number is left out and value is ignored.
    bool has_value;
    bool decimal;
    const char* text;
    const char* extra;
    const char* expected;
  };
  // The text is put in quotes and the extra is not. In the hex form both join the decimal number
  // in its parentheses; in the decimal form they open parentheses of their own, as in -5 ("low",
  // dBm). Without a number the text takes its place, and if there is no text either, the place
  // stays empty, which leaves two blanks after the equals sign of "Note".
  const std::vector<Case> cases = {
      {"Length", 27, true, false, nullptr, nullptr, "Length = 0x1B (27)"},
      {"Broadcast_Flag", 0, true, false, "Point-to-point", nullptr, "Broadcast_Flag = 0x0 (0, \"Point-to-point\")"},
      {"CID", 65, true, false, nullptr, "CID on receiver of data", "CID = 0x41 (65, CID on receiver of data)"},
      {"SeqNo_Valid", 0, false, false, "true", nullptr, "SeqNo_Valid = \"true\""},
      {"RSSI", (uint32)-5, true, true, nullptr, nullptr, "RSSI = -5"},
      {"Level", (uint32)-5, true, true, "low", "dBm", "Level = -5 (\"low\", dBm)"},
      {"Note", 0, false, false, nullptr, "only extra", "Note =  (only extra)"},
      {"Both", 0, false, false, "t", "x", "Both = \"t\" (x)"},
  };
  for (const Case& c : cases) {
    char buffer[256];
    decoder.FormatNamedValue(buffer, sizeof buffer, c.name, c.value, c.has_value, c.decimal, c.text, c.extra);
    EXPECT_EQ(std::string(c.expected), buffer);
  }
  // A text longer than the buffer is cut, terminated, and its whole length told.
  char small[8];
  // The result counts the full text without its NUL: "Length = 0x1B (27)" has 18 characters. The
  // 8-byte buffer gets seven of them and the NUL, so a result not below the buffer size means the
  // text was cut.
  EXPECT_EQ(18, decoder.FormatNamedValue(small, sizeof small, "Length", 27, true, false, nullptr, nullptr));
  EXPECT_EQ(std::string("Length "), small);
}

TEST_F(PacketDecoderTest, DownloadRecords) {
  struct Case {
    uint16 context;
    // Bytes and not hex text, because some of these records are ASCII and others binary.
    std::vector<uint8> bytes;
    Calls expected;
  };
  // A firmware record is ASCII: a colon, two digits of length, four of address, two of type, the
  // data and two of checksum. Length 4 needs 1 + 8 + 8 + 2 = 19 characters, so the record with a
  // digit missing fails after its length. In minidriver and config records the length byte also
  // counts the four address bytes: 08 means 4 data bytes and 04 none, which leaves out the Data
  // value. Addresses are stored low byte first. Announcement digits are decimal, so in "B123" the
  // revision is B1 and the number 23, or 0x17.
  const std::vector<Case> cases = {
      {0x1035,
       Ascii(":0400100012345678D8"),
       {"start 286 [d>  ] Firmware Record", "last [3A 30 34 30 30 31 30 30 30]: 31 32 33 34 35 36 37 38 44 38",
        "value Length = 0x4 (4)", "value Address = 0x10 (16)", "value Type = 0x0 (0)",
        "value Data = \"12 34 56 78\"", "value Checksum = 0xD8 (216)"}},
      {0x1035,
       Ascii(":040010001234567D8"),
       {"start 286 [d>  ] Firmware Record", "last [3A 30 34 30 30 31 30 30 30]: 31 32 33 34 35 36 37 44 38",
        "value Length = 0x4 (4)", "error E0010086"}},
      {0x0035, Ascii("."), {"start 287 [<d  ] Firmware Record Ack", "last 2E"}},
      {0x1032,
       Hex("4C FC 08 00 00 21 00 01 02 03 04"),
       {"start 280 [d>  ] Minidriver Record", "last [4C FC 08 00 00 21 00]: 01 02 03 04",
        "value Data length = 0x4 (4)", "value Address = 0x210000 (2162688)", "value Data = \"01 02 03 04\""}},
      {0x1032,
       Hex("4C FC 08 10 00 00 FF 01 02 03 04"),
       {"start 280 [d>  ] Minidriver Record", "last [4C FC 08 10 00 00 FF]: 01 02 03 04",
        "value Data length = 0x4 (4)", "value Address = 0xFF000010 (4278190096, EEPROM)",
        "value Data = \"01 02 03 04\""}},
      {0x1036,
       Hex("4C FC 04 01 00 00 FC"),
       {"start 290 [d>  ] Config Record", "last [4C FC 04 01 00 00 FC]", "value Data length = 0x0 (0)",
        "value Address = 0xFC000001 (4227858433, Flash)"}},
      {0x1036,
       Hex("4C FC 04 00 00 00 FC"),
       {"start 290 [d>  ] Config Record", "last [4C FC 04 00 00 00 FC]", "value Data length = 0x0 (0)",
        "value Address = 0xFC000000 (4227858432)"}},
      {0x0031, Ascii("07"), {"start 279 [<d  ] Launch Announcement", "last 30 37", "value Announcement = 0x7 (7)"}},
      {0x0031,
       Ascii("B123"),
       {"start 279 [<d  ] Launch Announcement", "last 42 31 32 33", "value Chip revision = \"B1\"",
        "value Announcement = 0x17 (23)"}},
      {0x0031, Ascii("0x"), {"start 279 [<d  ] Launch Announcement", "last 30 78", "error E0010078"}},
      {0x1030, Hex("55"), {"start 278 [d>  ] Autobaud", "last 55"}},
      {0x1037, Ascii("Z"), {"start 294 [d>  ] Reset Request", "last 5A"}},
      {0x0039, Hex("01 02"), {"start 296 [<d  ] Download Protocol Violation", "last 01 02"}},
      // Received bytes no step expects are shown as a protocol violation, not asserted.
      {0x0035,
       Ascii("x"),
       {"start 296 [<d  ] Download Protocol Violation", "last 78", "error E0010078"}},
  };
  for (const Case& c : cases) {
    // The context labels the case, in hex as in the table.
    SCOPED_TRACE(testing::Message() << std::hex << c.context);
    // Made anew for each case and before the decode, so the count below belongs to this packet
    // alone.
    testenv::AssertCollector asserts;
    Packet packet(c.context, c.bytes);
    EXPECT_EQ(c.expected, decoder.Decode(packet.record));
    EXPECT_EQ(0u, asserts.count());
  }
}

}  // namespace
