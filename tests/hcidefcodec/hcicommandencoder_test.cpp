// The command encoder: packet layout, every type group, the value texts, the
// reports and statuses of bad requests, and the capacity checks.
#include <deque>
#include <string>
#include <vector>

#include "codectestsupport.h"

using namespace codectest;

namespace {

// One request parameter as plain data. The text pointer decides the kind: null means the integer
// in number, while a non-null pointer, even to an empty string, means a text. Both pointers are
// borrowed, so their characters must still exist when Request() reads them.
struct Value_t {
  const char* name;
  const char* text;  // a text value, or null for the integer
  // A negative value is held as its uint32 bit pattern, (uint32)-6 for instance, and is_signed
  // tells the container how to read it.
  uint32 number;
  bool is_signed;
};

// The opcode goes in as a string parameter even when it is a number, so "0x0C03" and "Reset" take
// the same path here. A test that needs an integer opcode has to fill its own container.
BTProtocolContainer_t Request(const char* opcode, const std::vector<Value_t>& values) {
  BTProtocolContainer_t container;
  container.AddStringParameter("opcode", opcode);
  for (const Value_t& value : values) {
    // The check is on the pointer and not on the length, so Text("Tail", "") still adds a string
    // parameter, one without characters.
    if (value.text != nullptr)
      container.AddStringParameter(value.name, value.text);
    else
      container.AddIntParameter(value.name, value.number, value.is_signed);
  }
  return container;
}

// The null text is what makes Request() add an integer.
Value_t Int(const char* name, uint32 value, bool is_signed = false) { return {name, nullptr, value, is_signed}; }
// Request() does not read the 0 and the false once text is set.
Value_t Text(const char* name, const char* text) { return {name, text, 0, false}; }

// n bytes as hex pairs.
const char* Pairs(int n) {
  // The case tables keep the returned pointers until their tests run, long after this call.
  // push_back on a deque leaves the existing strings in place, whereas a growing vector would move
  // them and could leave earlier pointers dangling.
  static std::deque<std::string>* texts = new std::deque<std::string>();  // stable addresses
  std::string text;
  // The blank goes in front of a pair, except the first, so n pairs take 3n - 1 characters: 599
  // for Pairs(200). For n = 0 the text is empty.
  for (int i = 0; i < n; i++) text += i ? " 5A" : "5A";
  texts->push_back(text);
  return texts->back().c_str();
}

// A request that must encode, with the exact packet it must give. The field what serves only to
// name the case in a failure message.
struct EncodeCase_t {
  const char* what;
  const char* opcode;
  std::vector<Value_t> values;
  // Uppercase hex pairs with single blanks, compared as a string. The first two bytes are the
  // opcode, low byte first, and the third counts the parameter bytes: "03 0C 00" is opcode 0x0C03
  // with none.
  const char* packet;
};

// WithParamInterface adds GetParam() to the CodecTest fixture, which the TEST_F tests below use as
// it is, so both kinds of test share one set of helpers.
class EncodeTest : public CodecTest, public ::testing::WithParamInterface<EncodeCase_t> {};

TEST_P(EncodeTest, ProducesPacket) {
  const EncodeCase_t& c = GetParam();
  // The last report is streamed so that an unexpected refusal shows its reason beside the
  // differing packets.
  EXPECT_EQ(c.packet, Encode(Request(c.opcode, c.values))) << c.what << ": " << LastReport();
  EXPECT_TRUE(Assertions().empty());
}

// Gives the same fourteen values as texts or as integers. Both forms are expected to encode to
// cAllNumbersPacket, so a value changed here must change in both lists and in the packet.
std::vector<Value_t> AllNumbers(bool as_text) {
  if (as_text)
    return {Text("B", "1"),         Text("U8", "0xAB"),        Text("U16", "0x1234"),   Text("U16B", "0x1234"),
            Text("U24", "0x123456"), Text("U32", "0x12345678"), Text("U32B", "0x12345678"),
            Text("I8", "-1"),        Text("I16", "-2"),         Text("I32", "-3"),       Text("H", "0x0FFF"),
            Text("E", "0x12"),       Text("O", "0x0C03"),       Text("R", "115200")};
  // The signed values need the true flag: I8 is passed as 0xFFFFFFFF, which means -1 only when
  // read as signed.
  return {Int("B", 1),           Int("U8", 0xAB),          Int("U16", 0x1234),    Int("U16B", 0x1234),
          Int("U24", 0x123456),  Int("U32", 0x12345678),   Int("U32B", 0x12345678), Int("I8", (uint32)-1, true),
          Int("I16", (uint32)-2, true), Int("I32", (uint32)-3, true), Int("H", 0x0FFF), Int("E", 0x12),
          Int("O", 0x0C03),      Int("R", 115200)};
}

// The length byte 0x21 is 33, the sum of the field sizes 1+1+2+2+3+4+4+1+2+4+2+1+2+4. U16 and U16B
// hold the same 0x1234 but are laid out as 34 12 and 12 34, which shows the two byte orders. R is
// 115200, or 0x0001C200, hence 00 C2 01 00.
const char* const cAllNumbersPacket =
    "10 0C 21 01 AB 34 12 12 34 56 34 12 78 56 34 12 12 34 56 78 FF FE FF FD FF FF FF FF 0F 12 03 0C 00 C2 01 00";

// In "Bits", Hi and Lo share the byte A5, and Flag 1 sits above the 15 bits of Value 0x1234,
// giving 0x9234, sent as 34 92. In "Texts", Name fills 8 bytes with NULs while Tail takes its
// characters and one NUL, so "abc" and "" make 9 bytes. In "Conditional", an Extra that is not
// present takes no bytes, but a disabled Opt still takes two zero bytes: Kind 0 and Last 9 give 00
// 00 00 09.
INSTANTIATE_TEST_SUITE_P(
    Groups, EncodeTest,
    ::testing::Values(
        EncodeCase_t{"opcode as number text", "0x0C03", {}, "03 0C 00"},
        EncodeCase_t{"opcode as name", "Reset", {}, "03 0C 00"},
        EncodeCase_t{"numbers", "Numbers", AllNumbers(false), cAllNumbersPacket},
        EncodeCase_t{"numbers as texts", "Numbers", AllNumbers(true), cAllNumbersPacket},
        EncodeCase_t{"bd_addr", "Address", {Text("BD_ADDR", "001122334455")}, "11 0C 06 55 44 33 22 11 00"},
        EncodeCase_t{"bitfields",
                     "Bits",
                     {Int("Hi", 0xA), Int("Lo", 0x5), Int("Flag", 1), Int("Value", 0x1234), Int("BHi", 0xBEEF),
                      Int("BLo", 0x0102)},
                     "12 0C 07 A5 34 92 BE EF 01 02"},
        EncodeCase_t{"text padded, text at maximum without NUL",
                     "Texts",
                     {Text("Name", "abc"), Text("Tail", "")},
                     "13 0C 09 61 62 63 00 00 00 00 00 00"},
        EncodeCase_t{"text of exactly the maximum",
                     "Texts",
                     {Text("Name", "abcdefgh"), Text("Tail", "xy")},
                     "13 0C 0B 61 62 63 64 65 66 67 68 78 79 00"},
        EncodeCase_t{"arrays",
                     "Arrays",
                     {Text("Fixed", "01 02 03 04"), Text("Reversed", "0A 0B 0C"), Text("Free", "AA BB")},
                     "14 0C 0A 01 02 03 04 0C 0B 0A 02 AA BB"},
        EncodeCase_t{"empty omit-pad array",
                     "Arrays",
                     {Text("Fixed", "01 02 03 04"), Text("Reversed", "0A 0B 0C"), Text("Free", "")},
                     "14 0C 08 01 02 03 04 0C 0B 0A 00"},
        EncodeCase_t{"enum and bitmap names", "Names", {Text("Mode", "Auto"), Text("Mask", "A | C")}, "15 0C 02 02 05"},
        EncodeCase_t{"bitmap bar without blanks", "Names", {Text("Mode", "On"), Text("Mask", "A|B")}, "15 0C 02 01 03"},
        EncodeCase_t{"bitmap names and a number are ORed",
                     "Names",
                     {Int("Mode", 0), Text("Mask", "A | 0x04")},
                     "15 0C 02 00 05"},
        EncodeCase_t{"bitmap number of defined bits", "Names", {Text("Mode", "2"), Text("Mask", "6")}, "15 0C 02 02 06"},
        EncodeCase_t{"present_if false takes no bytes",
                     "Conditional",
                     {Int("Kind", 0), Int("Last", 9)},
                     "16 0C 04 00 00 00 09"},
        EncodeCase_t{"present_if true", "Conditional", {Int("Kind", 1), Int("Extra", 7), Int("Last", 9)},
                     "16 0C 05 01 07 00 00 09"},
        EncodeCase_t{"enabled_if true", "Conditional", {Int("Kind", 2), Int("Opt", 0x0102), Int("Last", 9)},
                     "16 0C 04 02 02 01 09"},
        EncodeCase_t{"signed text", "Bounded", {Text("Small", "-5")}, "19 0C 01 FB"}));

// A request that must be refused, with the status and, where the wording matters, the exact
// report.
struct FailCase_t {
  const char* what;
  const char* opcode;  // null: no opcode parameter at all
  std::vector<Value_t> values;
  status_t status;
  // Null leaves the report unchecked; it does not demand that none was made.
  const char* report;  // null: no report expected
};

class EncodeFailTest : public CodecTest, public ::testing::WithParamInterface<FailCase_t> {};

TEST_P(EncodeFailTest, RefusesRequest) {
  const FailCase_t& c = GetParam();
  BTProtocolContainer_t container;
  // With a null opcode the container stays empty, since Request() would always add an opcode
  // parameter.
  if (c.opcode != nullptr) container = Request(c.opcode, c.values);
  // A refused request must yield an empty packet text, not the part encoded before the fault.
  EXPECT_EQ("", Encode(container)) << c.what;
  // Encode() leaves its status in m_status, so this has to follow the call above.
  EXPECT_EQ((status_t)c.status, m_status) << c.what;
  if (c.report != nullptr) {
    EXPECT_EQ(c.report, LastReport()) << c.what;
  }
  // A bad request is the caller's error and must be reported without tripping an assertion. The
  // inner check keeps Assertions()[0] from being read when the list is empty.
  EXPECT_TRUE(Assertions().empty()) << c.what << ": " << (Assertions().empty() ? "" : Assertions()[0]);
}

// Starts from the valid integer list and swaps one entry, so the other thirteen parameters cannot
// be the cause of a refusal. A name that is not in the list changes nothing.
std::vector<Value_t> NumbersWith(const char* name, Value_t replacement) {
  std::vector<Value_t> values = AllNumbers(false);
  // The entry is replaced in place, which keeps the order. The names are compared through
  // std::string because == on two char pointers would compare addresses.
  for (Value_t& value : values)
    if (std::string(value.name) == name) value = replacement;
  return values;
}

// The limits are probed just outside: 256 for a uint8, -6 where the minimum is -5, 0x1000 for a
// handle, 0x10 for the four bits of Hi. Mask "8" fails because the names A, B and C cover only
// bits 1, 2 and 4. With Kind 0, Opt is disabled, so supplying it counts as an extra parameter. The
// "Big" case asks for 200 + 100 = 300 bytes, more than the 255 that the one length byte can
// express.
INSTANTIATE_TEST_SUITE_P(
    Requests, EncodeFailTest,
    ::testing::Values(
        FailCase_t{"no opcode", nullptr, {}, eSTAT_missing_parameter, "Missing parameter \"opcode\""},
        FailCase_t{"unknown opcode name", "Nope", {}, eSTAT_invalid_opcode, "Invalid parameter \"opcode\" string value \"Nope\""},
        FailCase_t{"extra parameter", "Reset", {Int("Foo", 1)}, eSTAT_extra_parameter, "Extra parameter \"Foo\""},
        FailCase_t{"missing parameter", "Address", {}, eSTAT_missing_parameter, "Missing parameter \"BD_ADDR\""},
        FailCase_t{"uint8 out of bounds",
                   "Numbers",
                   NumbersWith("U8", Int("U8", 256)),
                   eSTAT_value_out_of_bounds,
                   "Numeric parameter out of bounds \"U8\" value 256, min 0, max 255"},
        FailCase_t{"signed bounds", "Bounded", {Int("Small", (uint32)-6, true)}, eSTAT_value_out_of_bounds,
                   "Numeric parameter out of bounds \"Small\" value -6, min -5, max 5"},
        FailCase_t{"connection handle above 0x0FFF", "Numbers", NumbersWith("H", Int("H", 0x1000)), eSTAT_value_out_of_bounds,
                   nullptr},
        FailCase_t{"errorcode too wide", "Numbers", NumbersWith("E", Int("E", 0x100)), eSTAT_value_out_of_bounds, nullptr},
        FailCase_t{"opcode16 too wide", "Numbers", NumbersWith("O", Int("O", 0x10000)), eSTAT_value_out_of_bounds, nullptr},
        FailCase_t{"bad number text", "Numbers", NumbersWith("U8", Text("U8", "12x")), eSTAT_invalid_parameter,
                   "Unable to convert string parameter to numeric value \"U8\" string value \"12x\""},
        FailCase_t{"short bd_addr", "Address", {Text("BD_ADDR", "00112233445")}, eSTAT_invalid_parameter,
                   "Invalid parameter \"BD_ADDR\", must be 12 hex digits in a string"},
        FailCase_t{"long bd_addr", "Address", {Text("BD_ADDR", "0011223344556")}, eSTAT_invalid_parameter, nullptr},
        FailCase_t{"integer bd_addr", "Address", {Int("BD_ADDR", 5)}, eSTAT_invalid_parameter, nullptr},
        FailCase_t{"text too long", "Texts", {Text("Name", "abcdefghi"), Text("Tail", "")}, eSTAT_invalid_parameter,
                   "Invalid parameter \"Name\": string is too long, max length is 8 characters"},
        FailCase_t{"integer for text", "Texts", {Int("Name", 1), Text("Tail", "")}, eSTAT_invalid_parameter,
                   "Invalid parameter \"Name\", string expected"},
        FailCase_t{"array too short",
                   "Arrays",
                   {Text("Fixed", "01"), Text("Reversed", "0A 0B 0C"), Text("Free", "")},
                   eSTAT_invalid_parameter,
                   "Invalid parameter \"Fixed\": array is too short, length must be 4 bytes"},
        FailCase_t{"array malformed",
                   "Arrays",
                   {Text("Fixed", "01 02 03 0G"), Text("Reversed", "0A 0B 0C"), Text("Free", "")},
                   eSTAT_invalid_parameter,
                   "Invalid parameter \"Fixed\": malformed data string"},
        FailCase_t{"array two blanks",
                   "Arrays",
                   {Text("Fixed", "01 02 03  4"), Text("Reversed", "0A 0B 0C"), Text("Free", "")},
                   eSTAT_invalid_parameter,
                   nullptr},
        FailCase_t{"enum value without name", "Names", {Text("Mode", "7"), Text("Mask", "A")}, eSTAT_value_out_of_bounds, nullptr},
        FailCase_t{"bitmap undefined bit", "Names", {Text("Mode", "On"), Text("Mask", "8")}, eSTAT_value_out_of_bounds, nullptr},
        FailCase_t{"unknown name", "Names", {Text("Mode", "Sideways"), Text("Mask", "A")}, eSTAT_invalid_parameter, nullptr},
        FailCase_t{"bitfield too wide", "Bits",
                   {Int("Hi", 0x10), Int("Lo", 0), Int("Flag", 0), Int("Value", 0), Int("BHi", 0), Int("BLo", 0)},
                   eSTAT_value_out_of_bounds, nullptr},
        FailCase_t{"disabled parameter given", "Conditional", {Int("Kind", 0), Int("Opt", 1), Int("Last", 9)},
                   eSTAT_extra_parameter, "Extra parameter \"Opt\""},
        FailCase_t{"parameters beyond 255 bytes", "Big",
                   {Text("Data", Pairs(200)), Text("More", Pairs(100))}, eSTAT_max_parameter_length, nullptr}));

TEST_F(CodecTest, OpcodeNumberAbove16BitsIsRefused) {
  BTProtocolContainer_t container;
  // The low 16 bits of 0x10C03 are 0x0C03, the opcode of Reset. Cutting the number down before
  // checking it would quietly encode a different command.
  container.AddIntParameter("opcode", 0x10C03, false);
  EXPECT_EQ("", Encode(container));
  EXPECT_EQ(eSTAT_invalid_opcode, m_status);
  EXPECT_EQ("Invalid parameter \"opcode\" value 0x10C03", LastReport());
}

TEST_F(CodecTest, EnumNameOf100CharactersIsRefused) {
  // The string is a named local because the Value_t entries below keep only its c_str() pointer.
  const std::string long_name(100, 'x');
  EXPECT_EQ("", Encode(Request("Names", {Text("Mode", long_name.c_str()), Text("Mask", "A")})));
  EXPECT_EQ(eSTAT_enum_name_too_long, m_status);
  // Mode is valid this time, so the refusal must come from Mask: bitmap names need the length
  // check as well as enum names.
  EXPECT_EQ("", Encode(Request("Names", {Text("Mode", "On"), Text("Mask", long_name.c_str())})));
  EXPECT_EQ(eSTAT_enum_name_too_long, m_status);
}

// The byte arrays of "Big" are padded to 200 and 100 bytes: the second one is
// refused before a byte of it lands beyond the 255 bytes of the packet.
TEST_F(CodecTest, CapacityIsCheckedBeforeWriting) {
  // The 64 spare bytes hold a known pattern, so a write past the packet size shows up as a changed
  // byte instead of damaging other memory.
  std::vector<uint8> guard(HCICommandEncoder_t::cMaxPacketSize + 64, 0xEE);
  BTProtocolContainer_t container = Request("Big", {Text("Data", Pairs(200)), Text("More", Pairs(100))});
  EXPECT_EQ(eSTAT_max_parameter_length, m_encoder.EncodeCommand(container, guard.data()));
  // ASSERT stops at the first overwritten byte, which is the one that tells where the overrun
  // began.
  for (size_t i = HCICommandEncoder_t::cMaxPacketSize; i < guard.size(); i++) ASSERT_EQ(0xEE, guard[i]) << i;

  // The base refuses at the capacity it is given, whatever the type.
  ListEncoder_t encoder;
  uint8 used[8] = {};
  uint8 out[4];
  int32 count = 0;
  // Address needs six parameter bytes and out has four, so the refusal comes from the capacity
  // passed in and not from the 255-byte limit.
  const HCICommandInfo_t* numbers = g_hcidef_db.FindCommandByName("Address");
  BTProtocolContainer_t address = Request("Address", {Text("BD_ADDR", "001122334455")});
  EXPECT_EQ(eSTAT_max_parameter_length,
            encoder.AddParamsToCommandBuffer(numbers, address, out, sizeof out, used, &count, nullptr, nullptr));
  // The count must stay at 0, showing that a refused parameter is not counted as written.
  EXPECT_EQ(0, count);
}

TEST_F(CodecTest, MapRecordsEachEncodedParameter) {
  ListEncoder_t encoder;
  BTProtocolContainer_t container = Request("Conditional", {Int("Kind", 0), Int("Last", 9)});
  const HCICommandInfo_t* command = g_hcidef_db.FindCommandByName("Conditional");
  uint8 used[8] = {};
  uint8 out[16];
  int32 count = 0;
  // The encoder fills this with objects that the test then owns and deletes.
  EncodedParam_t* map[4] = {};
  int32 map_count = 0;
  ASSERT_EQ(0, encoder.AddParamsToCommandBuffer(command, container, out, sizeof out, used, &count, map, &map_count));
  // Kind, Opt and Last are recorded. A parameter that is not present gets no entry, while a
  // disabled one does, because it still takes room in the packet.
  ASSERT_EQ(3, map_count);  // "Extra" is not present
  EXPECT_STREQ("Kind", map[0]->name);
  EXPECT_EQ(0, map[0]->offset);
  EXPECT_STREQ("Opt", map[1]->name);
  EXPECT_EQ(1, map[1]->offset);
  EXPECT_EQ(2, map[1]->length);
  // The null marks the two bytes at offset 1 as filler without a value; code that walks the map
  // must check bytes before reading through it.
  EXPECT_EQ(nullptr, map[1]->bytes);  // disabled
  EXPECT_STREQ("Last", map[2]->name);
  // ASSERT and not EXPECT, since the next line reads through the pointer.
  ASSERT_NE(nullptr, map[2]->bytes);
  EXPECT_EQ(9, map[2]->bytes[0]);
  for (int32 i = 0; i < map_count; i++) delete map[i];
}

}  // namespace
