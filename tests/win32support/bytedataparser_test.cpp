/*
 * Checks ParseByteData, which turns typed text with decimal, hexadecimal and quoted parts into an
 * array of bytes or refuses it with a message and a position. Most cases sit in two tables, one of
 * accepted and one of refused texts. The refused table is used twice: first for the message and
 * line handed to the caller, then for the selection made in an edit window. For the second use a
 * fixture installs a box presenter and a selector that record their calls, and takes both out
 * again after each test.
 */
#include "win32support/bytedataparser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/boxpresenter.h"

namespace {

// Makes line ends and tabs visible, so that the trace of a failed case stays on one line.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

struct ParseResult_t {
  bool ok = false;
  std::vector<uint8> bytes;
  int length = 0;
  // A line no parse reports, so an output that was never set is noticed.
  int line = -99;
  std::string error;
  bool null_result = false;
};

ParseResult_t Parse(const std::string& text, void* edit_window = nullptr) {
  ParseResult_t r;
  // No case expects this length, so a parser that leaves the output untouched is caught.
  r.length = 12345;
  uint8* bytes = ParseByteData(text.c_str(), r.length, edit_window, &r.line, &r.error);
  r.null_result = bytes == nullptr;
  // Success is read from the length, not the pointer, because a text without any bytes succeeds
  // with a null result.
  r.ok = r.length >= 0;
  if (bytes != nullptr && r.length > 0) r.bytes.assign(bytes, bytes + r.length);
  // The array belongs to the caller and has to be freed with delete[]; for a null result this does
  // nothing.
  delete[] bytes;
  return r;
}

// ---- Accepted texts ------------------------------------------------------

struct GoodCase_t {
  const char* text;
  std::vector<uint8> bytes;
};

// Numbers without tags are accepted once something rules out two-digit hexadecimal: a single
// digit, a third digit, a sign, a prefix or a comma. So "1 2 3" and "10, 20" pass, while "10 20
// 30" needs <dec>. Negative values are stored in two's complement, -128 as 0x80 and -1 as 0xFF.
const GoodCase_t cGoodCases[] = {
    {"<dec>10 20 30</dec>", {0x0A, 0x14, 0x1E}},
    {"<hex>\n00 7A FF\n</hex>", {0x00, 0x7A, 0xFF}},
    {"1 2 3", {1, 2, 3}},
    {"10, 20", {10, 20}},
    {"0x0, 0xFF, 0x7e", {0x00, 0xFF, 0x7E}},
    {"dc.b $05, $A1", {0x05, 0xA1}},
    {"DC.B $05\nDc.B $a1", {0x05, 0xA1}},
    {"-128", {0x80}},
    {"-1", {0xFF}},
    {"255", {0xFF}},
    {"0", {0x00}},
    {"007", {0x07}},
    {"1,2,,3", {1, 2, 3}},
    {"\"AB\" 5", {'A', 'B', 5}},
    {"5 \"\"", {5}},
    {"\"\\\\\\\"\\r\\n\\t\\0\\x4a\\xFF\" 1", {'\\', '"', '\r', '\n', '\t', 0x00, 0x4A, 0xFF, 1}},
    {"\"a b\tc\" 1", {'a', ' ', 'b', '\t', 'c', 1}},
    {"1 # 20 30\n2", {1, 2}},
    {"1 ; 20 30\r\n2", {1, 2}},
    {"1 // 20 30\n2", {1, 2}},
    {"1 /* 20\n 30 */ 2", {1, 2}},
    {"1 # comment at the end", {1}},
    // Blanks and tabs before the first byte of a line are free; trailing
    // blanks end at the line end or the closing tag.
    {"<hex>\n\t  00 7A   \n   FF \t\n</hex>", {0x00, 0x7A, 0xFF}},
    {"<hex>00 7a </hex>", {0x00, 0x7A}},
    {"<hex>\r\n01 02\r\n03\r\n</hex>", {1, 2, 3}},
    {"<hex>01 # note\n02 /* x */\n03</hex>", {1, 2, 3}},
    {"<hex>\"AB\"\n01</hex>", {'A', 'B', 1}},
    {"<dec>10</dec> <hex>20</hex> 0x30", {10, 0x20, 0x30}},
};

TEST(ByteDataParserTest, AcceptedTexts) {
  for (const GoodCase_t& c : cGoodCases) {
    SCOPED_TRACE(Printable(c.text));
    ParseResult_t r = Parse(c.text);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.length, (int)c.bytes.size());
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_FALSE(r.null_result);
  }
}

TEST(ByteDataParserTest, NoBytesIsSuccessWithNullResult) {
  for (const char* text : {"<dec></dec>", "<hex>\n</hex>", "<dec>\"\"</dec>"}) {
    SCOPED_TRACE(text);
    int length = 99;
    uint8* bytes = ParseByteData(text, length, nullptr, nullptr, nullptr);
    // Zero bytes is told apart from a refusal by the length alone, 0 here and -1 there; the
    // pointer is null in both cases.
    EXPECT_EQ(length, 0);
    EXPECT_EQ(bytes, nullptr);
    delete[] bytes;
  }
}

// ---- Refused texts -------------------------------------------------------

const char cAmbiguous[] =
    "Data could be intended as hex, so <dec> </dec> or <hex> </hex> is required to verify the intended numerical "
    "system.";
const char cRange[] = "All values must be in the -128 to 255 range (0x00 to 0xFF).";
const char cEscape[] =
    "Invalid escape sequence.  Only \\\\, \\\", \\r, \\n, \\t, \\0, or \\xNN where NN is a hexadecimal byte are "
    "acceptable.";
const char cHexEscape[] = "Invalid \\xNN escape sequence (NN must be a hexadecimal byte).";
const char cExcess[] = "Excess whitespace after last hexadecimal byte, new line required.";

struct BadCase_t {
  const char* text;
  const char* error;  // as given to the caller: line feeds are blanks
  // Counted from zero. CR LF is one line end, and so is a lone CR or LF.
  int line;
  int start;  // the selection the edit window gets
  // Never reaches past the end of the text, and is 0 if the error lies at the end itself.
  int count;
};

// The position is where parsing stopped: "256" fails at its third digit, offset 2. An unterminated
// comment is reported where it opens, though, with that line. A selection of two characters
// shrinks at the end of the text, so "<hex>0</hex>" selects 2 and "<hex>0" only 1. If a text has
// several errors, the first one counts, as with "\q\x".
const BadCase_t cBadCases[] = {
    // Ambiguity.
    {"10 20 30", cAmbiguous, 0, 8, 0},
    {"", cAmbiguous, 0, 0, 0},
    {"\"only text\"", cAmbiguous, 0, 11, 0},
    {"ab", cAmbiguous, 0, 0, 1},
    {"10 ab", cAmbiguous, 0, 3, 1},
    {"10\n20 # two-digit numbers only", cAmbiguous, 2, 30, 0},
    // Letters once the base is settled.
    {"abc", "Illegal character.", 0, 0, 1},
    {"1 a", "Illegal character.", 0, 2, 1},
    {"1 @", "Illegal character.", 0, 2, 1},
    {"0X1F", "Illegal character.", 0, 1, 1},
    {"1 /", "Illegal character.", 0, 2, 1},
    {"1 dc.", "Illegal character.", 0, 2, 1},
    // Numbers.
    {"-129", cRange, 0, 3, 1},
    {"256", cRange, 0, 2, 1},
    {"0x100", cRange, 0, 4, 1},
    {"1000 1", cRange, 0, 3, 2},
    {"-x", "Invalid number.", 0, 0, 2},
    {"1 -", "Invalid number.", 0, 2, 1},
    {"$g", "Invalid hexadecimal byte.", 0, 0, 2},
    {"0xg", "Invalid hexadecimal byte.", 0, 1, 2},
    {"1 $", "Invalid hexadecimal byte.", 0, 2, 1},
    // Hex blocks.
    {"<hex>00  7A</hex>", cExcess, 0, 9, 1},
    {"<hex>00\t7A</hex>", cExcess, 0, 8, 1},
    {"<hex>007A</hex>", "Whitespace expected.", 0, 7, 1},
    {"<hex>00,7A</hex>", "Whitespace expected.", 0, 7, 1},
    {"<hex>0</hex>", "Invalid hexadecimal byte", 0, 5, 2},
    {"<hex>0", "Invalid hexadecimal byte", 0, 5, 1},
    {"<hex>0x12</hex>", "Invalid hexadecimal byte", 0, 5, 2},
    {"<hex>\n00 zz\n</hex>", "Invalid hexadecimal byte", 1, 9, 2},
    // Tags.
    {"<hex><hex>", "Nested <hex> not allowed.", 0, 5, 1},
    {"<dec><dec>", "Nested <dec> not allowed.", 0, 5, 1},
    {"1 </hex>", "Ummatched </hex>.", 0, 2, 1},
    {"1 </dec>", "Ummatched </dec>.", 0, 2, 1},
    {"<hx>", "Invalid character.", 0, 2, 1},
    {"</dex>", "Invalid character.", 0, 4, 1},
    {"<HEX>", "Invalid character.", 0, 1, 1},
    {"1 <", "Invalid character.", 0, 3, 0},
    {"1 <de", "Invalid character.", 0, 5, 0},
    // Quoted text.
    {"\"a\\qb\" 1", cEscape, 0, 2, 1},
    {"\"a\\x4\" 1", cHexEscape, 0, 2, 1},
    {"\"a\\x\" 1", cHexEscape, 0, 2, 1},
    {"\"\\q\\x\" 1", cEscape, 0, 1, 1},
    {"\"abc\n\" 1", "Unterminated string.", 0, 4, 1},
    {"\"abc\r\n\" 1", "Unterminated string.", 0, 4, 1},
    {"\"abc", "Unterminated string.", 0, 4, 0},
    {"\"a\\q", "Unterminated string.", 0, 4, 0},
    {"\"a\\", "Unterminated string.", 0, 3, 0},
    {"\"a\\\nb\"", "Unterminated string.", 0, 3, 1},
    // Line counting.
    {"1\n2\nx", "Illegal character.", 2, 4, 1},
    {"1\r\n2\r\nx", "Illegal character.", 2, 6, 1},
    {"1\r2\rx", "Illegal character.", 2, 4, 1},
    {"1\n\n\nx", "Illegal character.", 3, 4, 1},
    {"1 # c\r\n2 ; c\n3 // c\r\nx", "Illegal character.", 3, 21, 1},
    {"1 /* a\r\n b\n c */ x", "Illegal character.", 2, 17, 1},
    {"1\n/* a\n b\n", "Unterminated C style comment.", 1, 2, 1},
    {"/*/ 1", "Unterminated C style comment.", 0, 0, 1},
};

TEST(ByteDataParserTest, RefusedTexts) {
  for (const BadCase_t& c : cBadCases) {
    SCOPED_TRACE(Printable(c.text));
    ParseResult_t r = Parse(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.length, -1);
    EXPECT_TRUE(r.null_result);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.line, c.line);
  }
}

TEST(ByteDataParserTest, OutputsAreOptional) {
  int length = 0;
  EXPECT_EQ(ParseByteData("256", length, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(length, -1);
  // A null text is refused like an invalid one, and the three trailing parameters may be left out
  // altogether.
  EXPECT_EQ(ParseByteData(nullptr, length), nullptr);
  EXPECT_EQ(length, -1);
}

// ---- Results beyond the first buffer ---------------------------------------

TEST(ByteDataParserTest, LongQuotedTextIsStoredWhole) {
  // The sizes lie around 16384, one past 24576 and far beyond both, so the result array has to
  // grow in the middle of one quoted text.
  for (size_t size : {16383u, 16384u, 16385u, 24577u, 100000u}) {
    SCOPED_TRACE(size);
    std::string payload;
    for (size_t i = 0; i < size; ++i) payload += (char)('a' + i % 26);
    // Quoted text alone does not settle the number base and would be refused; the single digit
    // settles it, and also shows that parsing goes on correctly after the long text.
    ParseResult_t r = Parse("\"" + payload + "\" 7");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.length, (int)size + 1);
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end() - 1), payload);
    EXPECT_EQ(r.bytes.back(), 7);
  }
}

TEST(ByteDataParserTest, LongHexBlockGrowsAcrossSeveralSteps) {
  std::string text = "<hex>\n";
  std::vector<uint8> expected;
  for (int i = 0; i < 60000; ++i) {
    char pair[3] = {0, 0, 0};
    // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating, so a
    // lost or doubled stretch shows up in the comparison.
    FormatHexByte(pair, (uint8)(i * 7));
    text += pair;
    // Exactly one separator follows each byte, because a second blank before another byte is
    // refused in a hex block. Every 16th byte ends a line.
    text += (i % 16 == 15) ? "\n" : " ";
    expected.push_back((uint8)(i * 7));
  }
  text += "\n</hex>";
  ParseResult_t r = Parse(text);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.bytes, expected);
}

// ---- The error report in an edit window -------------------------------------

const char cHelp[] =
    "\n\nAcceptable byte forms are:\n    0, 1, 9, 10\t(decimal)\n    0x0, 0xFF, 0x7e\t(hexadecimal)\n    dc.b $05, "
    "$A1\t(assembly style)\n    \"Some text\"\t(text to be inserted, one byte per character)\n    Commas, spaces, "
    "or both may be used for separation\n\n    Unprefixed hexadecimal (must be flanked by <hex> and </hex>, "
    "and\n    there must be exactly two digits per byte):\n        <hex>\n            00 7A FF\n        "
    "</hex>\n\n    Decimal, but possibly intended as unprefixed hexadecimal (as a\n    protection against "
    "forgetting to use <hex> and </hex>):\n        <dec>\n            10 20 30\n        </dec>\n\n\nComments are "
    "acceptable in the data:\n    #\tComment to end of line, script style\n    //\tComment to end of line, C++ "
    "style\n    ;\tComment to end of line, assembly style\n    dc.b\t(Assembly-style, not a comment but "
    "ignored)\n    /* Comment */\t(C style)\n";

struct Selection_t {
  void* window;
  int start;
  int count;
};
// Global because the selector gets only the window and the range, with no way to reach the
// fixture. Tests empty it before each parse whose calls they count.
std::vector<Selection_t> g_selections;
void RecordSelection(void* window, int start, int count) { g_selections.push_back({window, start, count}); }

class ByteDataErrorReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBoxPresenter(&m_boxes);
    SetByteDataErrorSelector(RecordSelection);
    g_selections.clear();
  }
  void TearDown() override {
    // The presenter is a member of the fixture, so the global pointer to it must be cleared before
    // the fixture is destroyed.
    SetBoxPresenter(nullptr);
    SetByteDataErrorSelector(nullptr);
    // One test points this at a local variable that no longer exists when TearDown runs.
    g_message_box_owner = nullptr;
  }
  std::vector<MessageBoxRequest_t> DataBoxes() {
    std::vector<MessageBoxRequest_t> boxes;
    // Only boxes with this caption are error reports of the parser; others are left out of the
    // count.
    for (const MessageBoxRequest_t& box : m_boxes.Shown())
      if (box.caption == "Invalid Data") boxes.push_back(box);
    return boxes;
  }
  ScriptedBoxPresenter_t m_boxes;
  // Only its address is used: it is passed as the edit window, and the selector must get the same
  // pointer back.
  int m_window = 0;
};

TEST_F(ByteDataErrorReportTest, BoxExplainsTheErrorWithItsLineFeeds) {
  int owner = 0;
  g_message_box_owner = &owner;
  int length = 0;
  // Passing an edit window is what brings up the box; the line and error outputs stay optional.
  EXPECT_EQ(ParseByteData("10 20 30", length, &m_window, nullptr, nullptr), nullptr);
  std::vector<MessageBoxRequest_t> boxes = DataBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, &owner);
  EXPECT_EQ(boxes[0].icon_kind, 3);
  EXPECT_EQ(boxes[0].buttons, 1u);
  // The box keeps the line feed after "</dec>", where the error string handed to a caller has a
  // blank.
  EXPECT_EQ(boxes[0].text,
            std::string("The data is not valid: Data could be intended as hex, so <dec> </dec>\nor <hex> </hex> is "
                        "required to verify the intended numerical system.") +
                cHelp);
}

TEST_F(ByteDataErrorReportTest, SelectionCoversTheErrorButNotPastTheEnd) {
  struct {
    const char* text;
    int start;
    int count;
  } cases[] = {
      {"<hex>0</hex>", 5, 2},
      {"1 abc", 2, 1},
      {"256", 2, 1},
      {"10 20 30", 8, 0},
      {"\"x\\q\" 1", 2, 1},
      {"1\n/* open", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Printable(c.text));
    g_selections.clear();
    ParseResult_t r = Parse(c.text, &m_window);
    EXPECT_FALSE(r.ok);
    // A refused text makes exactly one selection, for its first error.
    ASSERT_EQ(g_selections.size(), 1u);
    EXPECT_EQ(g_selections[0].window, &m_window);
    EXPECT_EQ(g_selections[0].start, c.start);
    EXPECT_EQ(g_selections[0].count, c.count);
  }
  // And the table of refused texts selects what it says.
  for (const BadCase_t& c : cBadCases) {
    SCOPED_TRACE(Printable(c.text));
    g_selections.clear();
    // The result is not needed here, as RefusedTexts already checks it; what counts is the
    // recorded selection.
    Parse(c.text, &m_window);
    ASSERT_EQ(g_selections.size(), 1u);
    EXPECT_EQ(g_selections[0].start, c.start);
    EXPECT_EQ(g_selections[0].count, c.count);
  }
}

TEST_F(ByteDataErrorReportTest, NoEditWindowNoBoxAndNoSelection) {
  // A refused text without a window and an accepted text with one must both stay silent: the
  // report needs an error and a window.
  Parse("10 20 30");
  Parse("1 2 3", &m_window);
  EXPECT_TRUE(DataBoxes().empty());
  EXPECT_TRUE(g_selections.empty());
}

TEST_F(ByteDataErrorReportTest, BoxWithoutASelector) {
  // The selector is optional. Without one the box still appears and only the selection is left
  // out.
  SetByteDataErrorSelector(nullptr);
  ParseResult_t r = Parse("256", &m_window);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(DataBoxes().size(), 1u);
  EXPECT_TRUE(g_selections.empty());
}

}  // namespace
