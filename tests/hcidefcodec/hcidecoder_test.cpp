// The HCI decoder: fields in packet order for every type group, the Command
// Complete rules, embedded command packets, and packets that are short, long
// or carry values without names.
#include <string>
#include <vector>

#include "codectestsupport.h"
#include "win32support/usererrorsupport.h"

using namespace codectest;

namespace {

// name=number'text' per field, joined by "; " (number signed for signed fields).
std::string Render(const std::vector<Field_t>& fields) {
  // Flattens the fields into one line so that a case can state names, order, numbers and texts in
  // a single string. A number is printed only when count is 1, so addresses and byte arrays show
  // just their text.
  std::string text;
  for (const Field_t& field : fields) {
    if (!text.empty()) text += "; ";
    text += field.name + "=";
    // The cast makes a signed field print as negative: the bits 0xFFFFFFFE come out as -2 and not
    // as 4294967294.
    if (field.count == 1) text += field.is_signed ? std::to_string((int32)field.value) : std::to_string(field.value);
    // It is has_text that decides, not the length, so an empty text still shows its quotes:
    // Mask=0'' differs from a field without text, such as Delta=0.
    if (field.has_text) text += "'" + field.text + "'";
  }
  return text;
}

// One packet with the status and the fields it must deliver. A failing case lists fields too:
// those handed over before the decode stopped.
struct DecodeCase_t {
  const char* what;
  bool event;  // else a command packet
  const char* packet;
  status_t status;
  // In the form that Render() produces. Empty means that nothing was delivered, not even the event
  // or opcode field.
  const char* fields;
};

class DecodeTest : public CodecTest, public ::testing::WithParamInterface<DecodeCase_t> {};

TEST_P(DecodeTest, DeliversFields) {
  const DecodeCase_t& c = GetParam();
  // The two packet kinds have different headers: an event has a one-byte code and a length, a
  // command a two-byte opcode and a length.
  const status_t status = c.event ? DecodeEvent(c.packet) : DecodeCommand(c.packet);
  EXPECT_EQ((status_t)c.status, status) << c.what;
  // Checked after failures as well, because fields that were decoded before the fault are expected
  // to stay delivered.
  EXPECT_EQ(c.fields, Render(m_decoder.fields)) << c.what;
  EXPECT_TRUE(Assertions().empty()) << c.what;
}

// A header that claims more than was received delivers nothing, but a header that is merely too
// short fails midway: "03 05" leaves two bytes for the six of BD_ADDR, so Status and
// Connection_Handle still appear. A failed Status ends a Command Complete without error, even with
// 99 99 left over. An embedded command whose own length is 2 runs out inside Opt and is accepted
// as truncated, while one that claims 9 bytes with 2 at hand is an error. In "Derived", Count=5 is
// delivered although the packet holds only the byte of Kind.
INSTANTIATE_TEST_SUITE_P(
    Packets, DecodeTest,
    ::testing::Values(
        DecodeCase_t{"unknown event code", true, "55 00", eSTAT_unknown_event_code, ""},
        DecodeCase_t{"connection complete", true, "03 0A 00 34 02 55 44 33 22 11 00 01", 0,
                     "event=3'Connection Complete'; Status=0'Success'; Connection_Handle=564; "
                     "BD_ADDR='001122334455'; Link_Type=1'ACL'"},
        DecodeCase_t{"header claims more than received", true, "03 0A 00 34 02 55", eSTAT_data_length_mismatch, ""},
        DecodeCase_t{"one byte more than the parameters", true, "03 0B 00 34 02 55 44 33 22 11 00 01 FF",
                     eSTAT_extra_parameter,
                     "event=3'Connection Complete'; Status=0'Success'; Connection_Handle=564; "
                     "BD_ADDR='001122334455'; Link_Type=1'ACL'"},
        DecodeCase_t{"parameters cut short by the header", true, "03 05 00 34 02 55 44 33 22 11 00 01", eSTAT_data_length_mismatch,
                     "event=3'Connection Complete'; Status=0'Success'; Connection_Handle=564"},
        DecodeCase_t{"connection handle above 0x0FFF", true, "03 0A 00 00 10 55 44 33 22 11 00 01", eSTAT_value_out_of_bounds,
                     "event=3'Connection Complete'; Status=0'Success'"},
        DecodeCase_t{"bitmap and signed", true, "08 04 05 01 FE FF", 0,
                     "event=8'Mask Event'; Mask=5'A | C'; Mode=1'On'; Delta=-2"},
        DecodeCase_t{"bitmap without names", true, "08 04 00 00 00 00", 0,
                     "event=8'Mask Event'; Mask=0''; Mode=0'Off'; Delta=0"},
        DecodeCase_t{"texts: NUL padding and line feed", true, "07 0B 61 62 63 00 00 00 00 00 68 69 0A", 0,
                     "event=7'Name Event'; Remote_Name='abc'; Comment='hi'"},
        DecodeCase_t{"bitfields and arrays", true, "09 0C 34 92 BE EF 01 02 0A 0B 0C 01 02 03", 0,
                     "event=9'Bits Event'; Flag=1; Value=4660; BHi=48879; BLo=258; Data='0C 0B 0A'; "
                     "Rest='01 02 03'"},
        DecodeCase_t{"bitfields cut short", true, "09 01 34", eSTAT_data_length_mismatch, "event=9'Bits Event'"},
        DecodeCase_t{"command complete", true, "0E 06 01 17 0C 00 34 12", 0,
                     "event=14'Command Complete'; Num_HCI_Command_Packets=1; Command_Opcode=3095'Read_Thing'; "
                     "Status=0'Success'; Thing=4660"},
        DecodeCase_t{"command complete with failed status stops after it", true, "0E 06 01 17 0C 0C 99 99", 0,
                     "event=14'Command Complete'; Num_HCI_Command_Packets=1; Command_Opcode=3095'Read_Thing'; "
                     "Status=12'Command Disallowed'"},
        DecodeCase_t{"command complete for NOP", true, "0E 03 01 00 00", 0,
                     "event=14'Command Complete'; Num_HCI_Command_Packets=1; Command_Opcode=0'NOP'"},
        DecodeCase_t{"command complete return parameters cut short", true, "0E 05 01 17 0C 00 34", eSTAT_data_length_mismatch,
                     "event=14'Command Complete'; Num_HCI_Command_Packets=1; Command_Opcode=3095'Read_Thing'; "
                     "Status=0'Success'"},
        DecodeCase_t{"command complete without its opcode", true, "0E 02 01 17", eSTAT_data_length_mismatch,
                     "event=14'Command Complete'; Num_HCI_Command_Packets=1"},
        DecodeCase_t{"embedded command", true, "0A 08 07 16 0C 04 00 00 00 09", 0,
                     "event=10'Logged Command'; Tag=7; opcode=3094'Conditional'; Kind=0; Last=9"},
        DecodeCase_t{"embedded command truncated", true, "0A 06 07 16 0C 02 00 00", 0,
                     "event=10'Logged Command'; Tag=7; opcode=3094'Conditional'; Kind=0; "
                     "<<<TRUNCATED>>>='The HCI command packet was legitimately truncated'"},
        DecodeCase_t{"embedded command longer than the event", true, "0A 06 07 16 0C 09 00 00", eSTAT_data_length_mismatch,
                     "event=10'Logged Command'; Tag=7"},
        DecodeCase_t{"embedded unknown command", true, "0A 04 07 FF 0F 00", eSTAT_invalid_opcode,
                     "event=10'Logged Command'; Tag=7"},
        DecodeCase_t{"command without parameters", false, "03 0C 00", 0, "opcode=3075'Reset'"},
        DecodeCase_t{"command with a byte too many", false, "03 0C 01 00", eSTAT_extra_parameter, "opcode=3075'Reset'"},
        DecodeCase_t{"command header claims more", false, "03 0C 05 00", eSTAT_data_length_mismatch, ""},
        DecodeCase_t{"command too short for a header", false, "03 0C", eSTAT_data_length_mismatch, ""},
        DecodeCase_t{"unknown command", false, "FF 0F 00", eSTAT_invalid_opcode, ""},
        DecodeCase_t{"value computed from an earlier field", false, "1A 0C 01 04", 0,
                     "opcode=3098'Derived'; Kind=4; Count=5"},
        DecodeCase_t{"present_if and enabled_if", false, "16 0C 05 01 07 00 00 09", 0,
                     "opcode=3094'Conditional'; Kind=1; Extra=7; Last=9"},
        DecodeCase_t{"numbers", false,
                     "10 0C 21 01 AB 34 12 12 34 56 34 12 78 56 34 12 12 34 56 78 FF FE FF FD FF FF FF FF 0F 12 03 0C "
                     "00 C2 01 00",
                     0,
                     "opcode=3088'Numbers'; B=1; U8=171; U16=4660; U16B=4660; U24=1193046; U32=305419896; "
                     "U32B=305419896; I8=-1; I16=-2; I32=-3; H=4095; E=18'Invalid HCI Command Parameters'; "
                     "O=3075'Reset'; R=115200"}));

TEST_F(CodecTest, EnumValueWithoutNameSetsDetail) {
  // Mask 01 decodes to A, then Mode 07 has no name and stops the decode before Delta. A bitmap is
  // more lenient: a Mask of 0 in the table above is delivered with an empty text.
  EXPECT_EQ(eSTAT_unrecognized_enum_name, DecodeEvent("08 04 01 07 00 00"));
  EXPECT_EQ("event=8'Mask Event'; Mask=1'A'", Render(m_decoder.fields));
  // The detail gives the value in decimal and as eight hex digits.
  EXPECT_STREQ(" UNKNOWN VALUE 7 (00000007)", g_status_detail);
}

// Opcodes and error codes are named from the database's lists: the first
// name of a value, and the decode stops at a value that has none.
TEST_F(CodecTest, OpcodesAndErrorCodesWithoutANameStopTheDecode) {
  // The values cover both ways a lookup can miss: inside the range of named values, such as 3076
  // just after Reset at 3075, and beyond its end, such as 0xFFFF.
  const struct {
    const char* what;
    const char* packet;
    const char* fields;
    const char* detail;
  } cases[] = {
      {"opcode between two defined ones", "0E 03 01 04 0C", "event=14'Command Complete'; Num_HCI_Command_Packets=1",
       " UNKNOWN VALUE 3076 (00000C04)"},
      {"opcode above every defined one", "0E 03 01 FF FF", "event=14'Command Complete'; Num_HCI_Command_Packets=1",
       " UNKNOWN VALUE 65535 (0000FFFF)"},
      {"error code above every named one", "03 0A FF 34 02 55 44 33 22 11 00 01", "event=3'Connection Complete'",
       " UNKNOWN VALUE 255 (000000FF)"},
      {"error code in a gap of the names", "03 0A 3F 34 02 55 44 33 22 11 00 01", "event=3'Connection Complete'",
       " UNKNOWN VALUE 63 (0000003F)"},
  };
  for (const auto& c : cases) {
    // The unnamed value must not appear as a field, so the expected fields end just before it.
    EXPECT_EQ(eSTAT_unrecognized_enum_name, DecodeEvent(c.packet)) << c.what;
    EXPECT_EQ(c.fields, Render(m_decoder.fields)) << c.what;
    // The detail is a global that the next decode may overwrite, so it is compared within the same
    // pass.
    EXPECT_STREQ(c.detail, g_status_detail) << c.what;
  }
}

TEST_F(CodecTest, AllowedDecodeErrorsShowRawBytesAndAcceptLeftovers) {
  // With this flag the event that failed above with one byte too many, FF at the end, now returns
  // 0.
  g_allow_decode_errors = true;
  EXPECT_EQ(0, DecodeEvent("03 0B 00 34 02 55 44 33 22 11 00 01 FF"));
  const Field_t* raw = m_decoder.Find("__raw_bytes");
  // Stops the test here when the field is absent, as the lines below read through the pointer.
  ASSERT_NE(nullptr, raw);
  // The text covers the whole packet, header and leftover byte included, with a blank before every
  // pair and so also at the start.
  EXPECT_EQ(" 03 0B 00 34 02 55 44 33 22 11 00 01 FF", raw->text);
  // A count of 0 marks the field as text without a number.
  EXPECT_EQ(0, raw->count);
  // Leftovers after a command's parameters stay an error.
  EXPECT_EQ(eSTAT_extra_parameter, DecodeCommand("03 0C 01 00"));
}

// Every prefix of valid packets, each in a buffer of exactly that size (ASan
// catches any read past it), fails cleanly or decodes.
TEST_F(CodecTest, NeverReadsPastTheGivenLength) {
  // The packets are chosen to reach different decode paths: plain fields, Command Complete, padded
  // texts, bitfields with arrays, and an embedded command.
  const std::vector<std::string> packets = {"03 0A 00 34 02 55 44 33 22 11 00 01", "0E 06 01 17 0C 00 34 12",
                                            "07 0B 61 62 63 00 00 00 00 00 68 69 0A",
                                            "09 0C 34 92 BE EF 01 02 0A 0B 0C 01 02 03",
                                            "0A 08 07 16 0C 04 00 00 00 09"};
  for (const std::string& hex : packets) {
    const std::vector<uint8> full = Bytes(hex);
    // Runs from the empty buffer up to and including the full size, so the uncut packet serves as
    // the check that it does decode.
    for (size_t size = 0; size <= full.size(); size++) {
      // A fresh vector per size puts the end of the allocation right behind the last byte; passing
      // a shorter length on the full buffer would hide an overread.
      std::vector<uint8> cut(full.begin(), full.begin() + (long)size);
      // The header keeps its claim; the bytes stop early.
      RecordingDecoder_t decoder;
      // The empty cut is passed as a null pointer with length 0, so that combination has to be
      // refused without a read.
      const status_t status = decoder.DecodeEvent(cut.empty() ? nullptr : cut.data(), (int32)size);
      // A cut packet has fewer bytes than its header claims, which must be noticed whatever field
      // the cut falls in.
      if (size < full.size()) EXPECT_EQ(eSTAT_data_length_mismatch, status) << hex << " cut at " << size;
      else EXPECT_EQ(0, status) << hex;
      // And with a header that is honest about the shorter length.
      if (size >= 2) {
        // Byte 1 of an event is its parameter length, so the guard above needs two bytes. A
        // Connection Complete cut to 5 bytes now claims 3, and the header check passes, which
        // leaves the field decoding to find the end.
        cut[1] = (uint8)(size - 2);
        // The same decoder is used a second time, so the fields of the first decode are dropped.
        decoder.fields.clear();
        const status_t honest = decoder.DecodeEvent(cut.data(), (int32)size);
        // The proper status depends on where the cut falls, so the test rules out just the
        // catch-all error.
        EXPECT_NE(eSTAT_unknown_error, honest);
      }
    }
  }
  EXPECT_TRUE(Assertions().empty());
}

// The decoder takes what it checks on every field from each parameter's
// definition: bounds worked out from earlier fields, constant bounds, and
// bitmap names longer than its first text room (decoded one after another
// with one decoder, so that each text is built afresh).
TEST_F(CodecTest, BoundsAndBitmapNamesComeFromEachDefinition) {
  // The rules get their own small definition file, written to the program directory and loaded by
  // its bare name, so the cases do not depend on the shared database.
  testenv::WriteFile(deftest::ProgramDir() + "/RuleDef.txt", R"(SECTION "Rules" 0x01
{
  COMMAND "Limited" 0x0001
  {
    PARAM "Limit" uint8;
    PARAM "Value" uint8 min = ( "Limit" - 2 ) max = "Limit";
  }
  COMMAND "Constant" 0x0002
  {
    PARAM "Small" int8 min = -5 max = 5;
    PARAM "Word" uint16 min = 0x0006 max = 0x0C80;
  }
  COMMAND "Flags" 0x0003
  {
    PARAM "Mask" uint8 bitmap { {0x01, "Inquiry_Scan_Enabled_Flag"}, {0x02, "Page_Scan_Enabled_Flag"},
                                {0x04, "Periodic_Inquiry_Flag"}, {0x08, "Extended_Inquiry_Response_Flag"} };
  }
}
)");
  HCIDefDB_t db("RuleDef.txt");
  // The lookups below make sense only with a loaded database, hence ASSERT.
  ASSERT_EQ(0, db.Load());
  // Limit 5 allows Value 3 to 5, so 02 and 06 fail after Limit has been delivered; the later FF FF
  // passes only if the bounds are worked out anew from 255. For Word, 80 0C is 0x0C80, the
  // maximum, and 81 0C is one above it. Mask 0F joins four names into 107 characters, and the
  // shorter 0A after it would show any text left behind. Bits without a name stay in the number
  // and are left out of the text, so F0 gives 240''.
  const struct {
    const char* command;
    const char* params;
    status_t status;
    const char* fields;
  } cases[] = {
      {"Limited", "05 05", 0, "Limit=5; Value=5"},
      {"Limited", "05 03", 0, "Limit=5; Value=3"},
      {"Limited", "05 06", eSTAT_value_out_of_bounds, "Limit=5"},
      {"Limited", "05 02", eSTAT_value_out_of_bounds, "Limit=5"},
      {"Limited", "FF FF", 0, "Limit=255; Value=255"},
      {"Constant", "05 06 00", 0, "Small=5; Word=6"},
      {"Constant", "FB 80 0C", 0, "Small=-5; Word=3200"},
      {"Constant", "06 06 00", eSTAT_value_out_of_bounds, ""},
      {"Constant", "FA 06 00", eSTAT_value_out_of_bounds, ""},
      {"Constant", "00 05 00", eSTAT_value_out_of_bounds, "Small=0"},
      {"Constant", "00 81 0C", eSTAT_value_out_of_bounds, "Small=0"},
      {"Flags", "0F", 0,
       "Mask=15'Inquiry_Scan_Enabled_Flag | Page_Scan_Enabled_Flag | Periodic_Inquiry_Flag | "
       "Extended_Inquiry_Response_Flag'"},
      {"Flags", "0A", 0, "Mask=10'Page_Scan_Enabled_Flag | Extended_Inquiry_Response_Flag'"},
      {"Flags", "FF", 0,
       "Mask=255'Inquiry_Scan_Enabled_Flag | Page_Scan_Enabled_Flag | Periodic_Inquiry_Flag | "
       "Extended_Inquiry_Response_Flag'"},
      {"Flags", "04", 0, "Mask=4'Periodic_Inquiry_Flag'"},
      {"Flags", "F0", 0, "Mask=240''"},
  };
  for (const auto& c : cases) {
    // The command belongs to the local db, which has to stay alive while it is used.
    const HCICommandInfo_t* command = db.FindCommandByName(c.command);
    ASSERT_NE(nullptr, command) << c.command;
    const std::vector<uint8> bytes = Bytes(c.params);
    // Goes in as the number of parameter bytes and comes back as the number not yet consumed.
    int32 remaining = (int32)bytes.size();
    // The fixture's decoder is called directly here and collects fields across calls, so it is
    // emptied before each case.
    m_decoder.fields.clear();
    // This entry point takes parameters without a header, which is why the expected strings start
    // at the first parameter and have no opcode field.
    EXPECT_EQ(c.status, m_decoder.DecodeCommandParams(command, bytes.data(), &remaining))
        << c.command << " " << c.params;
    EXPECT_EQ(c.fields, Render(m_decoder.fields)) << c.command << " " << c.params;
    // A successful decode must have used up the bytes; after a failure the remainder is left
    // unchecked.
    if (c.status == 0) {
      EXPECT_EQ(0, remaining) << c.command << " " << c.params;
    }
  }
  EXPECT_TRUE(Assertions().empty());
}

}  // namespace
