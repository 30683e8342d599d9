/*
 * Tests the helpers of supportdefs.h, from number conversion, hex and bit work to folder lookup
 * and message boxes. The conversions run tables through one shared checker, which looks at the
 * returned verdict and at the number left behind. The message box tests put a presenter of their
 * own in place, give it answers and read back the requests it received. Presenter, owner and drain
 * flag are global, so the fixture resets them after each test. Assertions raised on the way are
 * collected and compared by their text.
 */
#include "win32support/supportdefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "platform/boxpresenter.h"
#include "testenv.h"

namespace {

// ---- Text to number ------------------------------------------------------

template <typename T>
struct ConversionCase_t {
  const char* text;
  bool ok;
  T out;  // also checked after a refusal: the digits before the failing one
};

// In "4294967296" the first nine digits give 429496729; the final 6 would pass the 32-bit limit,
// so it is refused and the nine-digit value stays. Only a lower-case x starts a hexadecimal
// number, leading zeros do not mean octal, and blanks are refused on either side.
const ConversionCase_t<uint32> cUint32Cases[] = {
    {"0", true, 0},
    {"4294967295", true, 4294967295u},
    {"4294967296", false, 429496729u},
    {"42949672950", false, 4294967295u},
    {"0x", false, 0},  // decimal: the x is refused
    {"0xFFFFFFFF", true, 0xFFFFFFFFu},
    {"0xffffffff", true, 0xFFFFFFFFu},
    {"0x100000000", false, 0x10000000u},
    {"0x0000000000001", true, 1},
    {"12ab", false, 12},
    {"0x1g", false, 1},
    {"0X1F", false, 0},
    {"007", true, 7},
    {"-1", false, 0},
    {" 1", false, 0},
    {"1 ", false, 1},
};

// Decimal values are held to the signed range, while hexadecimal ones may fill all 32 bits, so
// 0xFFFFFFFF is -1. A refused value still comes out negated and wrapped: -2147483649 becomes
// 4294967296 - 2147483649 = 2147483647. The sign may stand before the 0x prefix.
const ConversionCase_t<int32> cInt32Cases[] = {
    {"-2147483648", true, std::numeric_limits<int32>::min()},
    {"2147483647", true, 2147483647},
    {"2147483648", false, std::numeric_limits<int32>::min()},
    {"-2147483649", false, 2147483647},  // always the negated value
    {"0xFFFFFFFF", true, -1},
    {"0x80000000", true, std::numeric_limits<int32>::min()},
    {"0x", false, 0},
    {"-", false, 0},
    {"-0", true, 0},
    {"-12ab", false, -12},
    {"--1", false, 0},
    {"-0x10", true, -16},
};

// The limit can be crossed in two ways. For 18446744073709551616 the prefix times ten, ...610,
// still fits and adding the 6 overflows; for 18446744073709551620 the multiplication by ten
// already does.
const ConversionCase_t<uint64> cUint64Cases[] = {
    {"18446744073709551615", true, 18446744073709551615ull},
    {"18446744073709551616", false, 1844674407370955161ull},
    {"18446744073709551529", true, 18446744073709551529ull},
    {"18446744073709551530", true, 18446744073709551530ull},
    {"18446744073709551610", true, 18446744073709551610ull},
    {"18446744073709551620", false, 1844674407370955162ull},
    {"99999999999999999999", false, 9999999999999999999ull},
    {"0xFFFFFFFFFFFFFFFF", true, 0xFFFFFFFFFFFFFFFFull},
    {"0x10000000000000000", false, 0x1000000000000000ull},
    {"0x", false, 0},
    {"12ab", false, 12},
};

// For -18446744073709551615 the digits fit into 64 unsigned bits, so all are consumed. The value
// is refused as out of range, and its negation wraps to 1.
const ConversionCase_t<int64> cInt64Cases[] = {
    {"-9223372036854775808", true, std::numeric_limits<int64>::min()},
    {"9223372036854775807", true, std::numeric_limits<int64>::max()},
    {"9223372036854775808", false, std::numeric_limits<int64>::min()},
    {"-9223372036854775809", false, std::numeric_limits<int64>::max()},
    {"-18446744073709551615", false, 1},
    {"0xFFFFFFFFFFFFFFFF", true, -1},
    {"0x8000000000000000", true, std::numeric_limits<int64>::min()},
    {"-", false, 0},
    {"-12ab", false, -12},
};

// Taking the table by reference lets the compiler deduce its length, so a new row needs no change
// here.
template <typename T, size_t N>
void CheckConversions(bool (*convert)(const char*, T&), const ConversionCase_t<T> (&cases)[N]) {
  for (const ConversionCase_t<T>& c : cases) {
    SCOPED_TRACE(c.text);
    // 0x5A is 90, which no table expects, so a conversion that leaves out unwritten fails the
    // comparison.
    T out = (T)0x5A;
    EXPECT_EQ(convert(c.text, out), c.ok);
    EXPECT_EQ(out, c.out);
  }
  // Empty and null texts must be refused; what they leave in out is not checked.
  T out = (T)0x5A;
  EXPECT_FALSE(convert("", out));
  EXPECT_FALSE(convert(nullptr, out));
}

TEST(ConversionTest, Uint32) { CheckConversions(ConvertStringToUINT32, cUint32Cases); }
TEST(ConversionTest, Int32) { CheckConversions(ConvertStringToINT32, cInt32Cases); }
TEST(ConversionTest, Uint64) { CheckConversions(ConvertStringToUINT64, cUint64Cases); }
TEST(ConversionTest, Int64) { CheckConversions(ConvertStringToINT64, cInt64Cases); }

// ---- Hexadecimal and bit helpers -------------------------------------------

TEST(HexHelpersTest, NibblesOfEveryCharacter) {
  // Running through all 256 values includes the characters that are negative where char is signed.
  for (int i = 0; i < 256; ++i) {
    char c = (char)i;
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    // 0xEE cannot be a nibble, so finding it again after a refusal proves that nothing was
    // written.
    uint8 value = 0xEE;
    EXPECT_EQ(GetHexNibble(c, &value), expected >= 0) << i;
    // A null output is allowed and turns the call into a mere test of the character.
    EXPECT_EQ(GetHexNibble(c, nullptr), expected >= 0) << i;
    EXPECT_EQ((int)value, expected >= 0 ? expected : 0xEE) << i;
  }
}

TEST(HexHelpersTest, BytesAndFormatting) {
  uint8 value = 0;
  EXPECT_TRUE(GetHexByte("7e", &value));
  EXPECT_EQ(value, 0x7E);
  EXPECT_TRUE(GetHexByte("F0", nullptr));
  EXPECT_FALSE(GetHexByte("7g", &value));
  EXPECT_FALSE(GetHexByte("g7", &value));
  // A text that ends after one character is not read past its terminator.
  std::vector<char> one(1, 0);
  // The vector holds nothing but a terminator on the heap, so reading a second character would
  // leave the block, where a sanitizer can catch it.
  EXPECT_FALSE(GetHexByte(one.data(), &value));

  for (int i = 0; i < 256; ++i) {
    char buffer[3] = {'?', '?', '!'};
    char expected[3];
    snprintf(expected, sizeof expected, "%02X", i);
    FormatHexByte(buffer, (uint8)i);
    EXPECT_EQ(std::string(buffer, 2), std::string(expected, 2));
    EXPECT_EQ(buffer[2], '!');  // no terminator
    // The buffer has no terminator, which is enough because the parser needs just its two
    // characters.
    ASSERT_TRUE(GetHexByte(buffer, &value));
    EXPECT_EQ(value, i);
  }
}

TEST(HexHelpersTest, BigEndianUint64) {
  // Storing at offset 1 leaves a zero byte before and after the eight written ones, which shows
  // any write outside them.
  uint8 buffer[10] = {0};
  StoreUINT64BigEndian(0x0102030405060708ull, buffer + 1);
  const uint8 expected[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0};
  EXPECT_EQ(memcmp(buffer, expected, sizeof buffer), 0);
  EXPECT_EQ(LoadUINT64BigEndian(buffer + 1), 0x0102030405060708ull);
  // These bytes put the top bit to use, so a sign extension while assembling the value would show.
  const uint8 high[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(LoadUINT64BigEndian(high), 0xFEDCBA9876543210ull);
}

// A slow reference to compare with: bit n moves to position width - 1 - n, so for uint8 bit 0 goes
// to bit 7 and 0x01 becomes 0x80. T must be unsigned.
template <typename T>
T ReverseSlowly(T value) {
  T out = 0;
  for (size_t bit = 0; bit < sizeof(T) * 8; ++bit)
    if (value & ((T)1 << bit)) out |= (T)1 << (sizeof(T) * 8 - 1 - bit);
  return out;
}

TEST(HexHelpersTest, ReverseBits) {
  EXPECT_EQ(ReverseBits8(0x01), 0x80);
  EXPECT_EQ(ReverseBits16(0x0001), 0x8000);
  // The lowest byte 0x78 is 01111000, reversed 00011110 or 0x1E, and becomes the highest byte.
  EXPECT_EQ(ReverseBits32(0x12345678u), 0x1E6A2C48u);
  EXPECT_EQ(ReverseBits64(1), 0x8000000000000000ull);
  const uint64 samples[] = {0, 1, 0x8000000000000001ull, 0x0123456789ABCDEFull, 0xF0F0F0F00F0F0F0Full,
                            0xFFFFFFFFFFFFFFFEull};
  for (uint64 v : samples) {
    EXPECT_EQ(ReverseBits8((uint8)v), ReverseSlowly<uint8>((uint8)v));
    EXPECT_EQ(ReverseBits16((uint16)v), ReverseSlowly<uint16>((uint16)v));
    EXPECT_EQ(ReverseBits32((uint32)v), ReverseSlowly<uint32>((uint32)v));
    EXPECT_EQ(ReverseBits64(v), ReverseSlowly<uint64>(v));
  }
}

// ---- Texts ---------------------------------------------------------------

class AssertionsObserved : public ::testing::Test {
 protected:
  // Lives as long as the fixture, so it also covers SetUp and TearDown.
  testenv::AssertCollector m_asserts;
};

TEST(TextTest, FindSubstringNoCase) {
  const char* text = "eventlog.txt";
  EXPECT_EQ(FindSubstringNoCase(text, "LOG"), text + 5);
  EXPECT_EQ(FindSubstringNoCase(text, "EventLog.TXT"), text);
  EXPECT_EQ(FindSubstringNoCase(text, "txt"), text + 9);
  // The match begins at "txt", but the text ends before the fourth character.
  EXPECT_EQ(FindSubstringNoCase(text, "txtx"), nullptr);
  EXPECT_EQ(FindSubstringNoCase(text, "logs"), nullptr);
  const char* repeated = "aaAB";
  // The attempt at position 0 fails on its third character. The search must then resume at
  // position 1, not behind the characters already compared.
  EXPECT_EQ(FindSubstringNoCase(repeated, "aab"), repeated + 1);
  EXPECT_EQ(FindSubstringNoCase("", "x"), nullptr);
  // Unlike strstr, an empty pattern in an empty text is not a match.
  EXPECT_EQ(FindSubstringNoCase("", ""), nullptr);
}

using DuplicateStringTest = AssertionsObserved;

TEST_F(DuplicateStringTest, CopiesAndRefusesNull) {
  const char* text = "copy me";
  char* copy = DuplicateString(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, text);
  EXPECT_STREQ(copy, text);
  // The copy belongs to the caller and comes from new[], hence delete[].
  delete[] copy;
  EXPECT_TRUE(m_asserts.texts().empty());

  // Null gives null back but also raises one assertion, recorded with the text "string".
  EXPECT_EQ(DuplicateString(nullptr), nullptr);
  EXPECT_EQ(m_asserts.texts(), std::vector<std::string>{"string"});
}

// ---- Folders -------------------------------------------------------------

TEST(FolderTest, FindExistingFolder) {
  const std::string base = testenv::MakeSubdir("x");
  testenv::WriteFile(base + "/file.txt", "not a folder");
  const status_t not_found = (status_t)0xC0000003;
  // The lookup climbs to the nearest existing folder: base/missing/deeper loses two parts and
  // gives base. A file does not count as a folder, so its parent is returned. One trailing slash
  // is dropped, a doubled one is refused, and so are relative paths, drive letters and a path that
  // would leave only the root.
  struct {
    std::string path;
    status_t status;
    std::string out;
  } cases[] = {
      {base + "/missing/deeper/", eSTAT_ok, base},
      {base + "/missing/deeper", eSTAT_ok, base},
      {base, eSTAT_ok, base},
      {base + "/", eSTAT_ok, base},
      {base + "/file.txt", eSTAT_ok, base},
      {base + "/file.txt/below", eSTAT_ok, base},
      {base + "//", not_found, ""},
      {base + "//missing", not_found, ""},
      {"missing", not_found, ""},
      {"", not_found, ""},
      {"/missing-harpwise-folder", not_found, ""},
      {"C:/Temp", not_found, ""},
      {"c:", not_found, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = "untouched";
    EXPECT_EQ(FindExistingFolder(c.path.c_str(), out), c.status);
    // The output is compared only on success; its content after a failure is left open.
    if (c.status == eSTAT_ok) {
      EXPECT_EQ(out, c.out);
    }
  }
  std::string out;
  EXPECT_EQ(FindExistingFolder(nullptr, out), not_found);
}

TEST(FolderTest, ProgramPathAndFolder) {
  std::string path, folder;
  ASSERT_EQ(GetApplicationPath(path), eSTAT_ok);
  ASSERT_EQ(GetApplicationFolder(folder), eSTAT_ok);
  EXPECT_EQ(folder, testenv::Dir() + "/program");
  // The folder comes without a trailing slash, and the path must be that folder, one slash and a
  // plain file name.
  EXPECT_EQ(path.compare(0, folder.size() + 1, folder + "/"), 0) << path;
  EXPECT_EQ(path.find('/', folder.size() + 1), std::string::npos) << path;
}

// ---- Message boxes -------------------------------------------------------

class MessageBoxTest : public AssertionsObserved {
 protected:
  void SetUp() override { SetBoxPresenter(&m_boxes); }
  void TearDown() override {
    // The presenter is a member of the fixture and must be unregistered before it is destroyed.
    // The other two globals may point at locals of a test body that has already ended.
    SetBoxPresenter(nullptr);
    g_message_box_owner = nullptr;
    g_message_drain_flag = nullptr;
  }
  // The boxes shown with this caption.
  std::vector<MessageBoxRequest_t> Boxes(const char* caption) {
    // Filtering by caption keeps the expected counts independent of boxes shown under other
    // captions.
    std::vector<MessageBoxRequest_t> boxes;
    for (const MessageBoxRequest_t& box : m_boxes.Shown())
      if (box.caption == caption) boxes.push_back(box);
    return boxes;
  }
  ScriptedBoxPresenter_t m_boxes;
};

TEST_F(MessageBoxTest, OwnerRules) {
  // Only the addresses matter, as two owners that can be told apart.
  int main_window = 0, own_window = 0;
  g_message_box_owner = &main_window;
  // A null owner falls back to the global one and a given owner wins, but the two assertion
  // captions get no owner at all, even when one is passed.
  struct {
    void* owner;
    const char* caption;
    void* expected;
  } cases[] = {
      {nullptr, "Title", &main_window},
      {&own_window, "Title", &own_window},
      {&own_window, "Assert failed", nullptr},
      {nullptr, "Assert failed", nullptr},
      {&own_window, "Ignore Asserts", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    m_boxes.Clear();
    EXPECT_EQ(ShowMessageBox(c.owner, c.caption, "text", eMBI_information, eMBB_ok), eMBA_ok);
    std::vector<MessageBoxRequest_t> boxes = Boxes(c.caption);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, c.expected);
    EXPECT_EQ(boxes[0].text, "text");
    EXPECT_EQ(boxes[0].icon_kind, eMBI_information);
  }
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(MessageBoxTest, PressedButtonIsTheAnswer) {
  struct {
    uint32 buttons;
    uint32 pressed;
  } cases[] = {
      {eMBB_abort_retry_ignore, eMBA_abort}, {eMBB_abort_retry_ignore, eMBA_retry},
      {eMBB_abort_retry_ignore, eMBA_ignore}, {eMBB_yes_no_cancel, eMBA_cancel},
      {eMBB_yes_no, eMBA_yes},               {eMBB_ok_cancel, eMBA_ok},
  };
  for (const auto& c : cases) {
    // The answer must be queued first, because the presenter is asked during the call.
    m_boxes.QueueAnswer(c.pressed);
    EXPECT_EQ(ShowMessageBox(nullptr, "Title", "text", eMBI_question, c.buttons), c.pressed);
  }
  for (const MessageBoxRequest_t& box : Boxes("Title")) EXPECT_NE(box.buttons, 0u);
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(MessageBoxTest, UnknownAnswerIsNeverAbort) {
  // The bad answers are of three kinds: no button, a button outside the shown set, and two buttons
  // at once. An expected value of 0 means that only the general rules below are checked.
  struct {
    uint32 buttons;
    uint32 answer;
    uint32 expected;
  } cases[] = {
      {eMBB_abort_retry_ignore, 0, eMBA_ignore},
      {eMBB_abort_retry_ignore, eMBA_yes, eMBA_ignore},
      {eMBB_abort_retry_ignore, eMBA_abort | eMBA_retry, eMBA_ignore},
      {eMBB_yes_no, 0, eMBA_no},
      {eMBB_yes_no_cancel, 0x1000, 0},  // the presenter's default for this set
      {eMBB_ok_cancel, eMBA_ignore, eMBA_cancel},
      {eMBB_ok, 0, eMBA_ok},
  };
  for (const auto& c : cases) {
    m_boxes.QueueAnswer(c.answer);
    testing::internal::CaptureStdout();
    uint32 answer = ShowMessageBox(nullptr, "Title", "text", eMBI_warning, c.buttons);
    // Capturing ends before the checks, since failure messages written to stdout would otherwise
    // vanish into the log.
    std::string log = testing::internal::GetCapturedStdout();
    SCOPED_TRACE(testing::Message() << c.buttons << " " << c.answer);
    // The box must return just what the sanitizer makes of the raw answer.
    EXPECT_EQ(answer, SanitizeBoxAnswer(c.buttons, c.answer));
    if (c.expected != 0) {
      EXPECT_EQ(answer, c.expected);
    }
    EXPECT_NE(answer, eMBA_abort);
    // The answer must be one of the offered buttons and a single bit: answer & (answer - 1) clears
    // the lowest set bit and leaves zero only if there was no other.
    EXPECT_TRUE((answer & c.buttons) != 0 && (answer & (answer - 1)) == 0);
    EXPECT_NE(log.find("Invalid button response"), std::string::npos) << log;
  }
}

TEST_F(MessageBoxTest, InvalidButtonsAssertAndShowOkAlone) {
  for (uint32 buttons : {0u, 7u, 16u, 99u}) {
    SCOPED_TRACE(buttons);
    // Both records are cleared in each round, because exactly one assertion and one box are
    // expected per value.
    m_asserts.clear();
    m_boxes.Clear();
    EXPECT_EQ(ShowMessageBox(nullptr, "Title", "text", eMBI_error, buttons), eMBA_ok);
    EXPECT_EQ(m_asserts.texts(), std::vector<std::string>{"Invalid button response combination"});
    std::vector<MessageBoxRequest_t> boxes = Boxes("Title");
    ASSERT_EQ(boxes.size(), 1u);
    // Only the button set is replaced; the icon reaches the presenter unchanged.
    EXPECT_EQ(boxes[0].buttons, eMBB_ok);
    EXPECT_EQ(boxes[0].icon_kind, eMBI_error);
  }
}

TEST_F(MessageBoxTest, InvalidIconAssertsAndShowsNoIcon) {
  for (int icon : {-1, 4, 100}) {
    SCOPED_TRACE(icon);
    m_asserts.clear();
    m_boxes.Clear();
    // No answer is queued, so the result for a yes/no box is no.
    EXPECT_EQ(ShowMessageBox(nullptr, "Title", "text", icon, eMBB_yes_no), eMBA_no);
    EXPECT_EQ(m_asserts.texts(), std::vector<std::string>{"Invalid message box type"});
    std::vector<MessageBoxRequest_t> boxes = Boxes("Title");
    ASSERT_EQ(boxes.size(), 1u);
    // A bad icon is passed on as -1, meaning none. Passing -1 in directly still raises the
    // assertion.
    EXPECT_EQ(boxes[0].icon_kind, -1);
    EXPECT_EQ(boxes[0].buttons, eMBB_yes_no);
  }
}

// The presenter sees the drain flag as the box's loop would: already cleared.
bool* g_flag_seen_by_presenter = nullptr;
// Starts as true, so false afterwards proves that the presenter ran and saw the flag cleared.
bool g_flag_value_at_present = true;
class FlagReadingPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override {
    // The caption check keeps boxes under other captions from reading through the pointer, which
    // is null until the test sets it.
    if (request.caption == "Title") g_flag_value_at_present = *g_flag_seen_by_presenter;
    return eMBA_ok;
  }
};

TEST_F(MessageBoxTest, DrainFlagIsClearedBeforeTheBoxShows) {
  FlagReadingPresenter_t presenter;
  // Replaces the fixture's scripted presenter for the rest of this test.
  SetBoxPresenter(&presenter);
  bool draining = true;
  g_message_drain_flag = &draining;
  // Both pointers lead to the same bool: one is for the code under test to clear, the other for
  // the presenter to read while the box is up.
  g_flag_seen_by_presenter = &draining;
  EXPECT_EQ(ShowMessageBox(nullptr, "Title", "text", eMBI_information, eMBB_ok), eMBA_ok);
  EXPECT_FALSE(draining);
  EXPECT_FALSE(g_flag_value_at_present);
  // Without an application the pointer is null, and nothing is touched.
  g_message_drain_flag = nullptr;
  // This call must still show its box and return ok. The presenter can go on reading, because its
  // own pointer remains set.
  EXPECT_EQ(ShowMessageBox(nullptr, "Title", "text", eMBI_information, eMBB_ok), eMBA_ok);
}

}  // namespace
