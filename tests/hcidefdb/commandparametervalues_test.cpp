// The widget-free rules of the command parameters dialog: companion texts,
// text limits and labels, escapes, byte pairs and their messages, first
// values, baud rates, the bitmap layout, scrolling and the default
// preferences.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/ui/commandparametervalues.h"
#include "hcidefdb/ui/commandparametersservices.h"
#include "testenv.h"
#include "win32support/assertsupport.h"

namespace {

// One parameter for each shape the rules treat differently: plain integers, bit fields, bounds
// with a default, an enumeration, text, a byte array, an address, a handle and a rate. The tests
// look the parameters up by these names and their expected numbers come from this text, so a
// changed size, bound or name has to be changed in the cases too.
const char* const cDefinitions = R"(
SECTION "Values" 0x3F
{
    COMMAND "Numbers" 0x0001
    {
        PARAM "U8" uint8 note "0 means unlimited";
        PARAM "U16" uint16;
        PARAM "I8" int8;
        PARAM "I16" int16;
        PARAM "I32" int32;
        PARAM "U32" uint32;
        PARAM "Rest" uint8 { 7 : 3 };
        PARAM "Bits" uint8 { 2 : 0 };
        PARAM "Clamped" uint8 min = 1 max = 16 default = 4;
        PARAM "Low" int8 default = 5;
        PARAM "Mode" uint8 enum { {1, "One"}, {2, "Two"} } default = 2;
        PARAM "Name" utf8 [248];
        PARAM "Key" uint8 [16];
        PARAM "Address" bdaddr;
        PARAM "Handle" connhandle16;
        PARAM "Rate" baudrate32;
    }
}
)";

// Loads the text as a definition file of the program folder.
std::unique_ptr<HCIDefDB_t> LoadDefinitions(const std::string& text, const std::string& name = "Dialog.txt") {
  // The file has to exist before Load() runs. The database gets the bare name, because relative
  // names are read from the program folder.
  testenv::WriteFile(testenv::Dir() + "/program/" + name, text);
  auto db = std::make_unique<HCIDefDB_t>(name.c_str());
  // EXPECT instead of ASSERT: a fatal assertion returns without a value, which does not compile in
  // a function that returns the database.
  EXPECT_EQ(db->Load(), 0) << text;
  return db;
}

// Parses cDefinitions afresh for each test, so no test sees a database that another one used.
class ValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_db = LoadDefinitions(cDefinitions);
    m_command = m_db->FindCommandByName("Numbers");
    // A fatal failure in SetUp() keeps the test body from running, so Param() is not called with a
    // null m_command.
    ASSERT_NE(m_command, nullptr);
  }
  // The name must be a parameter of the command "Numbers". The reference comes from m_db's
  // definitions, so use it while the fixture lives.
  const HCIParamInfo_t& Param(const char* name) {
    const HCIParamInfo_t* param = m_command->FindParam(name);
    EXPECT_NE(param, nullptr) << name;
    return *param;
  }
  // Owns the definitions that m_command and the results of Param() refer to.
  std::unique_ptr<HCIDefDB_t> m_db;
  const HCICommandInfo_t* m_command = nullptr;
};

// Hexadecimal text gets a decimal companion and decimal text a hexadecimal one. A negative number
// shows the bit pattern in the width of its type, so -1 is 0xFF as int8 but 0xFFFFFFFF as int32.
// Hexadecimal input is read as a plain number, not as a pattern: 0x80 is 128, above the int8
// maximum 127, and therefore invalid. Digits are not padded: 7 becomes 0x7.
TEST(CommandParameterValues, CompanionShowsTheOtherNotationOrInvalid) {
  struct Case {
    int32 type;
    const char* text;
    const char* companion;
  } cases[] = {
      {eHCIPT_uint8, "0x1F", "31"},        {eHCIPT_uint8, "31", "0x1F"},     {eHCIPT_uint8, "abc", "<INVALID>"},
      {eHCIPT_uint8, "", "<INVALID>"},     {eHCIPT_int8, "-1", "0xFF"},      {eHCIPT_int8, "0x80", "<INVALID>"},
      {eHCIPT_int8, "-129", "<INVALID>"},  {eHCIPT_int8, "0x7F", "127"},     {eHCIPT_int16, "-2", "0xFFFE"},
      {eHCIPT_int16, "40000", "<INVALID>"}, {eHCIPT_int32, "-1", "0xFFFFFFFF"}, {eHCIPT_uint16, "0x10", "16"},
      {eHCIPT_uint32, "4294967295", "0xFFFFFFFF"}, {eHCIPT_uint8, "7", "0x7"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CompanionText(c.type, c.text), c.companion) << "type " << c.type << " text " << c.text;
}

// Values of all types travel as uint32, negative ones sign-extended. The hexadecimal text keeps
// just the bits of the type: -300 arrives as 0xFFFFFED4 and shows as 0xFED4 for int16.
TEST(CommandParameterValues, NumericValueShownInBothNotations) {
  struct Case {
    int32 type;
    uint32 value;
    const char* hex;
    const char* decimal;
  } cases[] = {
      {eHCIPT_int8, (uint32)-1, "0xFF", "-1"},
      {eHCIPT_int16, (uint32)-300, "0xFED4", "-300"},
      {eHCIPT_int32, (uint32)-1, "0xFFFFFFFF", "-1"},
      {eHCIPT_uint32, 0xFFFFFFFF, "0xFFFFFFFF", "4294967295"},
      {eHCIPT_uint8, 0, "0x0", "0"},
  };
  for (const Case& c : cases) {
    std::string hex, decimal;
    FormatNumericValue(c.type, c.value, hex, decimal);
    EXPECT_EQ(hex, c.hex);
    EXPECT_EQ(decimal, c.decimal);
  }
}

// The limit is the length of the longer notation at the extremes of the type. For int32 that is
// "-2147483648" with 11 characters, against 10 for "0xFFFFFFFF"; for uint16 it is "0xFFFF" with 6
// against 5 for "65535". "Bits" holds three bits, so its widest text is "0x7".
TEST_F(ValuesTest, NumericTextLimitFitsTheWidestNotation) {
  struct Case {
    const char* name;
    int32 limit;
  } cases[] = {{"I8", 4}, {"U16", 6}, {"U8", 4}, {"I16", 6}, {"I32", 11}, {"U32", 10}, {"Bits", 3}};
  for (const Case& c : cases) EXPECT_EQ(NumericTextLimit(Param(c.name)), c.limit) << c.name;
}

// "Name" takes one character per element. "Key" is typed as hex pairs with a blank between them:
// 16 * 3 - 1 = 47, as the last pair needs no blank.
TEST_F(ValuesTest, TextBoxLimitCountsCharactersOrThreePerByte) {
  EXPECT_EQ(TextBoxLimit(Param("Name")), 248);
  EXPECT_EQ(TextBoxLimit(Param("Key")), 47);
}

// The note of a definition follows the range after a semicolon. A signed range is written with "
// to ", an unsigned one with a dash.
TEST_F(ValuesTest, RangeLabelsAndControlKinds) {
  EXPECT_EQ(FormatRangeLabel(Param("U8"), 0, 255), "U8 (0-255; 0 means unlimited):");
  EXPECT_EQ(FormatRangeLabel(Param("I8"), (uint32)-128, 127), "I8 (-128 to 127):");
  // The type decides the control, and an enumeration turns a numeric edit into a combo box. "Name"
  // and "Key" share the text edit although one takes characters and the other hex pairs.
  struct Case {
    const char* name;
    ParamControlKind_t kind;
  } cases[] = {{"U8", ePCK_numeric_edit},    {"Mode", ePCK_enum_combo},           {"Name", ePCK_text_edit},
               {"Key", ePCK_text_edit},      {"Address", ePCK_bdaddr_combo},      {"Handle", ePCK_connhandle_combo},
               {"Rate", ePCK_baudrate_combo}};
  for (const Case& c : cases) EXPECT_EQ(ParamControlKind(Param(c.name)), c.kind) << c.name;
}

// A remembered value wins over the default but is first forced into the bounds; with found false
// the remembered number is ignored. The signed cases need a signed comparison: -200 is 0xFFFFFF38
// as uint32, which an unsigned comparison would put above 127 instead of below -128.
TEST_F(ValuesTest, FirstValueIsRememberedOrDefaultClampedAndInTheEnumeration) {
  struct Case {
    const char* name;
    bool found;
    uint32 remembered;
    uint32 first;
  } cases[] = {
      {"Clamped", false, 0, 4},
      {"Clamped", true, 0, 1},            // below the minimum 1
      {"Clamped", true, 200, 16},         // above the maximum 16
      {"Clamped", true, 7, 7},
      {"I8", true, (uint32)-200, (uint32)-128},  // compared signed
      {"I8", true, 200, 127},
      {"Low", false, 0, 5},
      {"Mode", true, 1, 1},
      {"Mode", true, 3, 2},                // not a value of the enumeration: the default
  };
  for (const Case& c : cases) {
    const HCIParamInfo_t& param = Param(c.name);
    EXPECT_EQ(ChooseFirstValue(param, c.found, c.remembered, param.Enum()), c.first) << c.name << " " << c.remembered;
  }
}

// Two escapes are accepted: a doubled backslash and \x with exactly two hex digits, so \x41BC is
// "A" followed by "BC". A zero byte, an unknown letter and an unfinished escape are refused. The
// literals here double each backslash once more for the compiler.
TEST(CommandParameterValues, TextEscapes) {
  struct Case {
    const char* text;
    bool ok;
    const char* out;
    // Index of the backslash that starts the refused escape, or -1 when the text is accepted: in
    // x\x00 it is 1.
    int32 bad_at;
  } cases[] = {
      {"a\\\\b", true, "a\\b", -1}, {"\\x41BC", true, "ABC", -1}, {"\\xff", true, "\xff", -1},
      {"x\\x00", false, "", 1},     {"\\n", false, "", 0},        {"ab\\", false, "", 2},
      {"\\x4", false, "", 0},       {"\\xG1", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string out;
    std::vector<int32> source;
    int32 bad_at = -1;
    EXPECT_EQ(ReplaceTextEscapes(c.text, out, source, bad_at), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.text;
    }
    EXPECT_EQ(bad_at, c.bad_at) << c.text;
  }
  // Each character remembers where it was entered: the selection of a text
  // that is too long starts there.
  std::string out;
  std::vector<int32> source;
  int32 bad_at;
  ASSERT_TRUE(ReplaceTextEscapes("\\x41\\\\cd", out, source, bad_at));
  // \x41 fills positions 0 to 3 and the doubled backslash 4 and 5, so "c" and "d" come from 6 and
  // 7.
  EXPECT_EQ(source, (std::vector<int32>{0, 4, 6, 7}));
}

// Pairs are separated by exactly one blank, except in an address, where they stand back to back.
// The scan stops at the first fault and reports how many good pairs came before it.
TEST(CommandParameterValues, BytePairs) {
  struct Case {
    const char* text;
    bool address;
    bool ok;
    int32 pairs;
    // The faulty stretch, with last one past its end. A wrong separator gives one character, a bad
    // pair two, cut off at the end of the text: the lone digit in "01 0" is 3 to 4. In "00 11"
    // read as an address the blank begins the bad pair, hence 2 to 4.
    int32 first, last;
  } cases[] = {
      {"01 02 A3", false, true, 3, 0, 0},
      {"", false, true, 0, 0, 0},
      {"01  02", false, false, 1, 3, 5},  // refused at the second blank
      {"0102", false, false, 1, 2, 3},    // a pair not followed by a blank
      {"0G 01", false, false, 0, 0, 2},   // the bad pair itself
      {"01 0", false, false, 1, 3, 4},
      {"001122334455", true, true, 6, 0, 0},
      {"00 11", true, false, 1, 2, 4},
      {"0011223344556", true, false, 6, 12, 13},
  };
  for (const Case& c : cases) {
    int32 pairs = -1, first = -1, last = -1;
    EXPECT_EQ(ScanBytePairs(c.text, c.address, pairs, first, last), c.ok) << c.text;
    EXPECT_EQ(pairs, c.pairs) << c.text;
    // The stretch has a meaning for refused texts, so accepted ones do not compare it.
    if (!c.ok) {
      EXPECT_EQ(first, c.first) << c.text;
      EXPECT_EQ(last, c.last) << c.text;
    }
  }
}

TEST(CommandParameterValues, ByteMessages) {
  EXPECT_EQ(NotEnoughBytesQuestion(10, 16),
            "Only 10 of required 16 bytes specified. Fill remaining 6 bytes with zeros?");
  // With one byte missing the question changes to the singular, "1 byte with zero".
  EXPECT_EQ(NotEnoughBytesQuestion(15, 16), "Only 15 of required 16 bytes specified. Fill remaining 1 byte with zero?");
  // Filling is offered when at least one pair is given, fewer than the minimum are, and the
  // minimum is above 10. An empty field or a short address is thus not offered zeros.
  EXPECT_TRUE(OffersZeroFill(10, 16));
  EXPECT_FALSE(OffersZeroFill(3, 6));  // minimum not above 10
  EXPECT_FALSE(OffersZeroFill(0, 16));
  EXPECT_FALSE(OffersZeroFill(16, 16));
  // Equal bounds are written as one number, different ones as "0 to 31".
  EXPECT_EQ(ByteLengthMessage("Key", 16, 16, false),
            "\"Key\" must be 16 bytes long, with\neach byte being separated by a space,\nand should not have a 0x "
            "prefix.");
  EXPECT_EQ(ByteLengthMessage("Data", 0, 31, false),
            "\"Data\" must be 0 to 31 bytes long, with\neach byte being separated by a space,\nand should not have a "
            "0x prefix.");
  EXPECT_EQ(ByteLengthMessage("BD_ADDR", 6, 6, true),
            "\"BD_ADDR\" must be 6 bytes long, with\neach byte being back-to-back without\na 0x prefix.");
  EXPECT_EQ(StringLengthMessage(0, 248), "String length is limited to 0\nto 248 characters in length.");
  EXPECT_EQ(OutOfRangeMessage(eHCIPT_uint8, 1, 16), "Numeric value out of range (1-16 allowed)");
  // Unlike the label of a signed parameter, this message joins the bounds with a dash even when
  // the minimum is negative.
  EXPECT_EQ(OutOfRangeMessage(eHCIPT_int8, (uint32)-128, 127), "Numeric value out of range (-128-127 allowed)");
  // The type decides how the bits compare. As int8, -5 lies between -128 and 127; as uint8, the
  // same bits are 4294967291 and exceed 255.
  EXPECT_TRUE(NumberInRange(eHCIPT_int8, (uint32)-5, (uint32)-128, 127));
  EXPECT_FALSE(NumberInRange(eHCIPT_uint8, (uint32)-5, 0, 255));
}

// The rate written after the @ of the chosen transport comes first. A serial transport without one
// gets 115200, whatever the used ones say. For another transport, or none, the used list is
// searched: "usb1" is passed over, and "com2@3000000nfc" gives 3000000, the digits ending at the
// letters. With no rate found the answer is 115200.
TEST(CommandParameterValues, BaudRateOfTheTransport) {
  struct Case {
    const char* transport;
    std::vector<std::string> used;
    uint32 rate;
  } cases[] = {
      {"com3@921600", {}, 921600},
      {"com3", {"com1@57600"}, 115200},  // a serial transport without a rate
      {"usb0", {"usb1", "com2@3000000nfc", "com1@9600"}, 3000000},
      {"usb0", {}, 115200},
      {nullptr, {"net1"}, 115200},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultBaudRate(c.transport, c.used), c.rate);
  // 24 MHz / 3000000 is a divider of 8, below the 16 that the register can hold, so half the rate
  // is encoded. 1500000 has divider 16 and stays as it is.
  EXPECT_EQ(BaudRateToEncode(3000000), 1500000u);
  EXPECT_EQ(BaudRateToEncode(1500000), 1500000u);
}

// The prefix is the part before the bracket, so the numbered elements of one parameter share it; a
// name without a bracket is its own prefix.
TEST(CommandParameterValues, NamePrefixes) {
  EXPECT_EQ(ParameterNamePrefix("BD_ADDR[1]"), "BD_ADDR");
  EXPECT_EQ(ParameterNamePrefix("BD_ADDR"), "BD_ADDR");
  EXPECT_TRUE(NameHasPrefix("BD_ADDR[1]", "BD_ADDR"));
  EXPECT_FALSE(NameHasPrefix("Link_Key[0]", "BD_ADDR"));
}

TEST(CommandParameterValues, BitmapBoxesInOneRowTwoColumnsOrOneColumn) {
  // Rectangle edges are inclusive: a box of width 50 runs from 0 to 49, and 0 to 12 makes it 13
  // pixels high, the row step used below.
  auto boxes = [](int n, int width) { return std::vector<Rect_t>((size_t)n, Rect_t{0, 0, width - 1, 12}); };
  // Four short names: one row, 20 pixels apart.
  std::vector<Rect_t> row = LayoutBitmapBoxes(boxes(4, 50), 30);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(row[(size_t)i].left, 10 + i * 70);
    EXPECT_EQ(row[(size_t)i].top, 30);
  }
  // Twenty names of 200 pixels: two columns.
  std::vector<Rect_t> two = LayoutBitmapBoxes(boxes(20, 200), 30);
  EXPECT_EQ(two[0].left, 10);
  EXPECT_EQ(two[1].left, 230);
  EXPECT_EQ(two[19].top, 30 + 9 * 13);
  // Twenty names of 300 pixels: one column.
  std::vector<Rect_t> column = LayoutBitmapBoxes(boxes(20, 300), 30);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(column[(size_t)i].left, 10);
    EXPECT_EQ(column[(size_t)i].top, 30 + i * 13);
  }
}

// The amount is the old position minus the new one, so moving down is negative. A line is 20 and a
// page 100, cut off at 0 and at the range: a page down from 450 of 500 moves by 50. Releasing the
// thumb at 400 from 100 gives -300.
TEST(CommandParameterValues, ScrollingStopsAtBothEnds) {
  struct Case {
    uint16 code;
    int32 position, thumb, range;
    // False for codes that cause no movement. Dragging the thumb is one of them; the move comes
    // with SB_THUMBPOSITION.
    bool acts;
    int32 amount;
  } cases[] = {
      {SB_LINEDOWN, 0, 0, 500, true, -20},   {SB_LINEUP, 10, 0, 500, true, 10},
      {SB_LINEUP, 0, 0, 500, true, 0},       {SB_PAGEDOWN, 450, 0, 500, true, -50},
      {SB_PAGEUP, 300, 0, 500, true, 100},   {SB_THUMBPOSITION, 100, 400, 500, true, -300},
      {SB_THUMBTRACK, 100, 400, 500, false, 0}, {SB_ENDSCROLL, 0, 0, 500, false, 0},
  };
  for (const Case& c : cases) {
    int32 amount = 0;
    EXPECT_EQ(ScrollAmount(c.code, c.position, c.thumb, c.range, amount), c.acts) << c.code;
    // When nothing is to be done, the amount is not part of the result.
    if (c.acts) {
      EXPECT_EQ(amount, c.amount) << c.code << " at " << c.position;
    }
  }
}

TEST(CommandParameterValues, DefaultPreferredBaudRates) {
  DefaultCommandParametersPrefs_t prefs;
  // Fatal, because the exact list below is built on these 11 rates plus the two new ones.
  ASSERT_EQ(prefs.CountBaudRates(), 11);
  EXPECT_EQ(prefs.GetBaudRate(0), 115200u);
  prefs.AddBaudRate(1000000);
  prefs.AddBaudRate(9600);
  prefs.AddBaudRate(115200);  // listed already
  std::vector<uint32> rates;
  for (int32 i = 0; i < prefs.CountBaudRates(); ++i) rates.push_back(prefs.GetBaudRate(i));
  // The first four rates keep their places at the front and the others follow in descending order.
  // 1000000 therefore goes between 1500000 and 921600 and not ahead of 115200, while 9600 ends up
  // last.
  EXPECT_EQ(rates, (std::vector<uint32>{115200, 57600, 38400, 19200, 4000000, 3000000, 2000000, 1500000, 1000000,
                                        921600, 460800, 230400, 9600}));
  prefs.SetParameterShownInHex("X", true);
  EXPECT_TRUE(prefs.IsParameterShownInHex("X"));
  prefs.SetParameterShownInHex("X", false);
  EXPECT_FALSE(prefs.IsParameterShownInHex("X"));
}

// ---- The checks on OK -----------------------------------------------------------------

const char* const cKeyLength =
    "\"Key\" must be 16 bytes long, with\neach byte being separated by a space,\nand should not have a 0x prefix.";
// The checks must produce exactly this wording. The parameter name is part of it, so a case that
// expects it has to pass "BD_ADDR".
const char* const cAddressLength =
    "\"BD_ADDR\" must be 6 bytes long, with\neach byte being back-to-back without\na 0x prefix.";

// The verdict as one line: "ok" or the message and the selection.
std::string Verdict(const ValueCheck_t& check) {
  if (check.Accepted()) return "ok";
  // As the cases below show, 0,-1 goes with a fault of the whole entry, n,-1 marks from n to the
  // end, and -1,0 goes with an entry that is too short and has no surplus to mark.
  return check.message + " @" + std::to_string(check.select_first) + "," + std::to_string(check.select_last);
}

// This step decides whether the text is a number at all; the bounds are left to
// CheckNumericValue().
TEST(CommandParameterChecks, NumericTextIsReadByTheTypesConversion) {
  struct Case {
    int32 type;
    const char* text;
    const char* verdict;
    uint32 value;
  } cases[] = {
      {eHCIPT_uint8, "", "Invalid numeric value @0,-1", 0},
      {eHCIPT_uint8, "abc", "Invalid numeric value @0,-1", 0},
      {eHCIPT_uint8, "0x1F", "ok", 31},
      {eHCIPT_uint16, "300", "ok", 300},
      {eHCIPT_int8, "-5", "ok", (uint32)-5},
      // Outside int8 but a number: the range check names the bounds.
      {eHCIPT_int8, "-129", "ok", (uint32)-129},
      {eHCIPT_int32, "x", "Invalid numeric value @0,-1", 0},
  };
  for (const Case& c : cases) {
    uint32 value = 0;
    const ValueCheck_t check = CheckNumericText(c.type, c.text, value);
    EXPECT_EQ(Verdict(check), c.verdict) << c.text;
    if (check.Accepted()) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  EXPECT_TRUE(WrittenInHex("0x10"));
  EXPECT_FALSE(WrittenInHex("16"));
  // A leading zero alone does not count as hexadecimal; it takes the 0x.
  EXPECT_FALSE(WrittenInHex("0"));
}

// The range is checked before the register. 100 needs a divider of 240000 and cannot be encoded,
// and 16000004 is still too fast at half the rate, 8000002.
TEST(CommandParameterChecks, NumbersInAndOutOfRangeAndBaudRates) {
  struct Case {
    int32 type;
    uint32 value, min, max;
    // Lets a rate pass that the register cannot hold. It does not lift the range: 100 still fails
    // against a minimum of 9600.
    bool plain_rate_allowed;
    const char* verdict;
  } cases[] = {
      {eHCIPT_uint8, 1, 1, 16, false, "ok"},
      {eHCIPT_uint8, 16, 1, 16, false, "ok"},
      {eHCIPT_uint8, 0, 1, 16, false, "Numeric value out of range (1-16 allowed) @0,-1"},
      {eHCIPT_uint8, 17, 1, 16, false, "Numeric value out of range (1-16 allowed) @0,-1"},
      {eHCIPT_int8, (uint32)-128, (uint32)-128, 127, false, "ok"},
      {eHCIPT_int8, (uint32)-129, (uint32)-128, 127, false, "Numeric value out of range (-128-127 allowed) @0,-1"},
      {eHCIPT_int8, 128, (uint32)-128, 127, false, "Numeric value out of range (-128-127 allowed) @0,-1"},
      {eHCIPT_uint32, 100, 0, 0xFFFFFFFF, false, "ok"},  // only baud rates are asked of the register
      {eHCIPT_baudrate32, 115200, 0, 0xFFFFFFFF, false, "ok"},
      {eHCIPT_baudrate32, 3000000, 0, 0xFFFFFFFF, false, "ok"},  // sent at half the rate
      {eHCIPT_baudrate32, 100, 0, 0xFFFFFFFF, false,
       "Unable to encode that baud rate.  Use a more standardized rate. @0,-1"},
      {eHCIPT_baudrate32, 16000004, 0, 0xFFFFFFFF, false,
       "Unable to encode that baud rate.  Use a more standardized rate. @0,-1"},
      {eHCIPT_baudrate32, 100, 0, 0xFFFFFFFF, true, "ok"},
      {eHCIPT_baudrate32, 100, 9600, 4000000, true, "Numeric value out of range (9600-4000000 allowed) @0,-1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Verdict(CheckNumericValue(c.type, c.value, c.min, c.max, c.plain_rate_allowed)), c.verdict)
        << c.type << " " << c.value;
}

// The length is counted after the escapes are replaced, but the selection refers to the text as
// entered. \x41bcdef is six characters; the fifth, "e", was typed at position 7. A refused escape
// is marked by two characters, the backslash and the one after it.
TEST(CommandParameterChecks, TextsAreUnescapedAndTheirLengthChecked) {
  const std::string bad_escape = std::string(cBadEscapeMessage);
  struct Case {
    const char* text;
    uint32 min, max;
    std::string verdict;
    const char* value;
  } cases[] = {
      {"abc", 0, 248, "ok", "abc"},
      {"\\x41\\x42", 0, 248, "ok", "AB"},
      {"", 0, 248, "ok", ""},
      {"a\\n", 0, 248, bad_escape + " @1,3", ""},
      {"\\x00", 0, 248, bad_escape + " @0,2", ""},
      {"ab", 3, 5, "String length is limited to 3\nto 5 characters in length. @-1,0", ""},
      // Too long: selected from the entered character that begins the fifth.
      {"\\x41bcdef", 0, 4, "String length is limited to 0\nto 4 characters in length. @7,-1", ""},
  };
  for (const Case& c : cases) {
    std::string value;
    const ValueCheck_t check = CheckTextValue(c.text, c.min, c.max, value);
    EXPECT_EQ(Verdict(check), c.verdict) << c.text;
    if (check.Accepted()) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// The form of the pairs and their number are separate checks: three good pairs pass the first one
// although the key needs 16.
TEST(CommandParameterChecks, HexPairsAndTheirCount) {
  struct PairCase {
    const char* name;
    const char* text;
    bool address;
    std::string verdict;
    // Also reported for a refused text: the good pairs before the fault.
    int32 pairs;
  } pair_cases[] = {
      {"Key", "01 02 A3", false, "ok", 3},
      {"Key", "01  02", false, std::string(cKeyLength) + " @3,5", 1},
      {"Key", "0G 01", false, std::string(cKeyLength) + " @0,2", 0},
      {"Key", "0x01", false, std::string(cKeyLength) + " @0,2", 0},  // no 0x prefix
      {"BD_ADDR", "001122334455", true, "ok", 6},
      {"BD_ADDR", "0011223344GG", true, std::string(cAddressLength) + " @10,12", 5},
  };
  for (const PairCase& c : pair_cases) {
    int32 pairs = -1;
    const uint32 length = c.address ? 6 : 16;
    EXPECT_EQ(Verdict(CheckBytePairs(c.name, c.text, c.address, length, length, pairs)), c.verdict) << c.text;
    EXPECT_EQ(pairs, c.pairs) << c.text;
  }

  // A surplus is marked from the end of the last allowed pair: 16 * 3 - 1 = 47 with blanks, 6 * 2
  // = 12 for an address.
  struct CountCase {
    const char* name;
    int32 pairs;
    uint32 min, max;
    bool address;
    std::string verdict;
  } count_cases[] = {
      {"Key", 16, 16, 16, false, "ok"},
      {"Key", 10, 16, 16, false, std::string(cKeyLength) + " @-1,0"},
      {"Key", 17, 16, 16, false, std::string(cKeyLength) + " @47,-1"},
      {"BD_ADDR", 7, 6, 6, true, std::string(cAddressLength) + " @12,-1"},
      {"Data", 0, 0, 31, false, "ok"},
  };
  for (const CountCase& c : count_cases)
    EXPECT_EQ(Verdict(CheckByteCount(c.name, c.pairs, c.min, c.max, c.address)), c.verdict) << c.pairs;

  // Each missing byte adds a blank and "00", in an address just "00". When the count is already
  // reached the text comes back unchanged.
  EXPECT_EQ(ZeroFilled("01 02", 2, 4, false), "01 02 00 00");
  EXPECT_EQ(ZeroFilled("0011", 2, 6, true), "001100000000");
  EXPECT_EQ(ZeroFilled("01 02", 2, 2, false), "01 02");
}

}  // namespace
