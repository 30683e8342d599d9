// The definition-file reader below the grammar: keyword table, tokens, line
// counting, error report formats, the scramble test and descrambling.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deftestsupport.h"
#include "hcidefdb/hcidefdbparser.h"
#include "platform/registry.h"
#include "win32support/bufferedfile.h"
#include "win32support/usererrorsupport.h"

namespace {

using deftest::DefinitionTest;

// One call of the token callback, kept for later comparison. The parser hands each token to
// Collect, which appends it to a vector that the test passed as context; Show then turns the
// vector into one string to compare.
struct Token_t {
  int32 token;
  int32 number;
  std::string text;
  uint32 line;
};

// The text is copied into the record, so it stays valid whatever the parser does with its buffer
// afterwards. Tokens without text arrive with a null pointer, from which a std::string must not be
// built, so they get an empty one.
void Collect(void* context, int32 token, const HCIDefTokenValue_t& value, uint32 line) {
  // The context is untyped, so callers have to pass the address of a std::vector<Token_t>; a
  // pointer to anything else would be misread here.
  std::vector<Token_t>* tokens = (std::vector<Token_t>*)context;
  tokens->push_back({token, value.number, value.text ? value.text : "", line});
}

// Tokens in a compact form: the number, and the value of numbers and strings.
std::string Show(const std::vector<Token_t>& tokens) {
  // For example, min = -5 gives 287 61 260(-5), where 61 is the character code of the equals sign.
  // Line numbers are left out, so tests that care about them compare the line fields themselves.
  std::string out;
  for (const Token_t& t : tokens) {
    if (!out.empty()) out += ' ';
    out += std::to_string(t.token);
    // The number is a signed 32-bit value, so a written 4294967295 shows as -1.
    if (t.token == eHCIDEF_TOKEN_INT_VALUE) out += "(" + std::to_string(t.number) + ")";
    if (t.token == eHCIDEF_TOKEN_QUOTED_STRING) out += "\"" + t.text + "\"";
  }
  return out;
}

// The fixture lexes text straight from memory, without the grammar. Tests that need a real file,
// such as those on scrambling, use their own parser with a file name.
class LexerTest : public DefinitionTest {
 protected:
  // Old tokens are dropped first so that one test can lex many texts, and a new parser is used
  // each time. The size is passed along, so a zero byte inside the text reaches the reader.
  status_t Lex(const std::string& text, const char* name = "Lex.txt") {
    m_tokens.clear();
    HCIDefDBParser_t parser;
    return parser.LexMemory(name, (const uint8*)text.data(), (uint32)text.size(), Collect, &m_tokens);
  }
  // The status is dropped, and a text that fails gives the tokens read before the error. Callers
  // that need a clean read also check that no box was shown.
  std::string Tokens(const std::string& text) {
    Lex(text);
    return Show(m_tokens);
  }
  std::vector<Token_t> m_tokens;
};


TEST(KeywordTable, HoldsTheLanguagesTokenNumbers) {
  const char* const first[] = {"SECTION",      "QUOTED_STRING", "INT_VALUE", "COMMAND",     "doc",
                               "devs",         "PARAM",         "CC_PARAM",  "EVENT",       "bool8",
                               "bool",         "utf8",          "uint8",     "uint16",      "uint24",
                               "uint32",       "int8",          "int16",     "int32",       "bdaddr",
                               "connhandle16", "errorcode8",    "opcode16",  "baudrate32"};
  const char* const second[] = {"little_endian",
                                "big_endian",
                                "omit_pad_bytes",
                                "in",
                                "min",
                                "max",
                                "default",
                                "encode_value",
                                "decode_value",
                                "valid_length",
                                "present_if",
                                "enabled_if",
                                "xor",
                                "and",
                                "or",
                                "if",
                                "then",
                                "else",
                                "note",
                                "enum",
                                "DEFINE_ENUM",
                                "bitmap",
                                "binary_message_only",
                                "not_in_binary_message",
                                "ByteArrayValidLength",
                                "StringLength",
                                "EncodeBaudRate",
                                "DecodeBaudRate",
                                "CurrentReportDescriptorHasIDs",
                                "SDPDatabaseAttrDataOffset",
                                "ReleaseParameter",
                                "RETURN_PARAMETERS",
                                "HCI_COMMAND_PACKET",
                                "lmpopcode8",
                                "lmpopcode16",
                                "LMP_MESSAGE",
                                "register",
                                "register_polled",
                                "running_counts",
                                "DIAG_HCI_COMMAND_OR_EVENT",
                                "HID_REPORT",
                                "CODE_SEGMENTS"};
  // This must be an ASSERT, since the loops below index the table up to entry 65.
  ASSERT_EQ(c_hcidef_token_count, 24 + 42);
  for (int i = 0; i < 24; i++) {
    EXPECT_EQ(c_hcidef_tokens[i].token, 258 + i) << first[i];
    EXPECT_STREQ(c_hcidef_tokens[i].text, first[i]);
    // Entries 1 and 2, QUOTED_STRING and INT_VALUE, are there to give reports a name for these
    // tokens. They are not words of the language, and writing them in a file is an error.
    EXPECT_EQ(c_hcidef_tokens[i].keyword, i != 1 && i != 2) << first[i];
  }
  for (int i = 0; i < 42; i++) {
    // The second group runs from 283 to 324. The number 282 between the groups belongs to no table
    // entry, so index and token number differ by 258 before the gap and by 259 after it.
    EXPECT_EQ(c_hcidef_tokens[24 + i].token, 283 + i) << second[i];
    EXPECT_STREQ(c_hcidef_tokens[24 + i].text, second[i]);
    EXPECT_TRUE(c_hcidef_tokens[24 + i].keyword);
  }
  // 282 is the gap between the groups and 325 is the token for !=, which has a number but no name;
  // reports therefore show it as #325.
  EXPECT_EQ(HCIDefDBParser_t::TokenName(282), nullptr);
  EXPECT_EQ(HCIDefDBParser_t::TokenName(325), nullptr);
  EXPECT_STREQ(HCIDefDBParser_t::TokenName(302), "enum");
}

TEST_F(LexerTest, EveryKeywordLexesToItsNumber) {
  for (int i = 0; i < c_hcidef_token_count; i++) {
    // The two entries that are names only would be reported as unrecognized, so they are passed
    // over.
    if (!c_hcidef_tokens[i].keyword) continue;
    EXPECT_EQ(Tokens(c_hcidef_tokens[i].text), std::to_string(c_hcidef_tokens[i].token)) << c_hcidef_tokens[i].text;
  }
}

TEST_F(LexerTest, TokenStreams) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  // After an equals sign the minus acts like a leading zero: alone it yields 0, and followed by
  // x10 it yields -16. Decimal numbers wrap at 32 bits, so 4294967296 becomes 0, and characters
  // such as a brace or a comma are tokens with their own character code.
  const Case cases[] = {
      {"min = -5", "287 61 260(-5)"},
      {"( \"x\" - 5 )", "40 259\"x\" 45 260(5) 41"},
      {"( \"x\" - -5 )", "40 259\"x\" 45 45 260(5) 41"},  // '-' begins a number only after '='
      {"= -;", "61 260(0) 59"},
      {"=-x10", "61 260(-16)"},
      {"0x1F 0x1f 31", "260(31) 260(31) 260(31)"},
      {"4294967296", "260(0)"},                 // 32-bit wrap
      {"0x123456789", "260(591751049)"},        // the last eight digits: 0x23456789
      {"4294967295", "260(-1)"},
      {"{ } ( ) [ ] , < > = + * / & | : ;", "123 125 40 41 91 93 44 60 62 61 43 42 47 38 124 58 59"},
      {"1,2", "260(1) 44 260(2)"},
      {"5-3", "260(5) 45 260(3)"},  // a number ends at '-'
      {"!= !=", "325 325"},
      {"\"a # b\" # a comment \"c\"\nPARAM", "259\"a # b\" 264"},
      {"\"a\\\\b\" \"say \\\"hi\\\"\"", "259\"a\\b\" 259\"say \"hi\"\""},
      {"\"tab\there\"", "259\"tab\there\""},
      // (with enough plain text around them that the file is not taken as scrambled)
      {"\"\x80\xff\"                          ", "259\"\x80\xff\""},
      {"PARAM FEATURES PARAM", "264"},  // a trailing FEATURES block is no definition
      {"PARAM 12", "264 260(12)"},      // no final line break
      {"PARAM", "264"},
      {"", ""},
      {"# only a comment", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
  // Tokens() hides the status, so this is the check that none of the texts above ended in an
  // error.
  EXPECT_TRUE(ParserBoxes().empty());

  // A zero byte in the middle ends the input there.
  const std::string with_zero("PARAM 7\0 PARAM", 14);
  // The string was built with its length of 14, because a plain literal would already stop at the
  // zero byte and never test it.
  EXPECT_EQ(Tokens(with_zero), "264 260(7)");
}

TEST_F(LexerTest, StringsUpTo511CharactersPass) {
  const std::string longest = "\"" + std::string(511, 'a') + "\"";
  // One character more is the "Unterminated string" case in LexErrorTest, so the two tests
  // together fix the limit.
  EXPECT_EQ(Lex(longest), 0);
  ASSERT_EQ(m_tokens.size(), 1u);
  EXPECT_EQ(m_tokens[0].text.size(), 511u);
  // Escapes are stored as one character each.
  const std::string escaped = "\"" + std::string(509, 'a') + "\\\\\"";
  // The file holds 509 letters and two backslashes between the quotes; the token holds 509 letters
  // and one backslash.
  EXPECT_EQ(Lex(escaped), 0);
  ASSERT_EQ(m_tokens.size(), 1u);
  EXPECT_EQ(m_tokens[0].text, std::string(509, 'a') + "\\");
}

TEST_F(LexerTest, WordsUpTo30CharactersAreLookedUp) {
  EXPECT_EQ(Lex(std::string(30, 'a')), eSTAT_parse_error);
  // This message shows that the word was looked up and not found. A word of 31 characters fails
  // earlier, with "Token length exceeds maximum".
  EXPECT_EQ(ErrorText(), "Unrecognized token");
}

// A text and the message expected for its first error; the rest of the report is checked
// separately.
struct LexError_t {
  std::string text;
  const char* error;
};

// Lets GoogleTest show the definition text for a failing case, as in the grammar tests.
void PrintTo(const LexError_t& c, std::ostream* os) { *os << c.text; }

class LexErrorTest : public LexerTest, public ::testing::WithParamInterface<LexError_t> {};

TEST_P(LexErrorTest, ReportsTheFirstErrorAfterTheLastToken) {
  const LexError_t& c = GetParam();
  EXPECT_EQ(Lex(c.text), eSTAT_parse_error) << c.text;
  EXPECT_EQ(ErrorText(), c.error) << c.text;
  // The words "after token" mark an error of the token reader, which names the last good token. A
  // syntax error names the token that did not fit and lacks the word "after".
  EXPECT_NE(Report().find(", after token"), std::string::npos) << Report();
  // The last error is also kept outside the parser object, which is already gone here, and must
  // equal the text shown in the box.
  EXPECT_EQ(HCIDefDBParser_t::LastError(), Report());
}

// Digits must be followed by something that can end a number: 5-3 is accepted, but 5x1, 5# and 5!=
// are errors. The \x80 case is padded with spaces because a text of mostly high bytes would be
// taken as scrambled. A capital X is refused here although ParseHexKey accepts it in keys.
INSTANTIATE_TEST_SUITE_P(
    Lexer, LexErrorTest,
    ::testing::Values(LexError_t{"0x;", "Naked 0x is not allowed"}, LexError_t{"0x", "Naked 0x is not allowed"},
                      LexError_t{"0X10", "Illegal character in numeric token"},
                      LexError_t{"0x1G", "Illegal character in numeric token (hex)"},
                      LexError_t{"00x1", "Illegal character in numeric token"},
                      LexError_t{"5x1", "Illegal character in numeric token"},
                      LexError_t{"5# comment", "Illegal character in numeric token"},
                      LexError_t{"5\"a\"", "Illegal character in numeric token"},
                      LexError_t{"5!=3", "Illegal character in numeric token"},
                      LexError_t{"\"" + std::string(512, 'a') + "\"", "Unterminated string"},
                      LexError_t{"\"abc", "Unterminated string"}, LexError_t{"\"ab\ncd\"", "Unterminated string"},
                      LexError_t{"\"ab\rcd\"", "Unterminated string"},
                      LexError_t{"\"\"", "Empty string not allowed"},
                      LexError_t{"\"a\\nb\"", "\\ and \" are the only valid escape sequences"},
                      LexError_t{std::string(31, 'a'), "Token length exceeds maximum"},
                      LexError_t{"Section", "Unrecognized token"}, LexError_t{"QUOTED_STRING", "Unrecognized token"},
                      LexError_t{"INT_VALUE", "Unrecognized token"}, LexError_t{"features", "Unrecognized token"},
                      LexError_t{"!x", "Illegal token"}, LexError_t{"!", "Illegal token"},
                      LexError_t{"@", "Illegal token"}, LexError_t{"_name", "Illegal token"},
                      LexError_t{"\x80                    ", "Illegal token"}, LexError_t{"'", "Illegal token"},
                      LexError_t{".5", "Illegal token"}));

TEST_F(LexerTest, ReportsNameTheLastTokenInOneOfThreeForms) {
  struct Case {
    const char* text;
    const char* report;
  };
  // Tokens with a name show that name, a single character is quoted and has no comma after it, and
  // the rest show their number after #. The number 0 stands for no token read so far. The line is
  // that of the error, not of the last token.
  const Case cases[] = {
      // Nothing read yet, a keyword, the string and number tokens, "!=", a single character.
      {"@", "PARSE ERROR, Lex.txt, line 1, after token #0, error=\"Illegal token\"\n"},
      {"PARAM\n\n  @", "PARSE ERROR, Lex.txt, line 3, after token PARAM, error=\"Illegal token\"\n"},
      {"\"s\" @", "PARSE ERROR, Lex.txt, line 1, after token QUOTED_STRING, error=\"Illegal token\"\n"},
      {"7 @", "PARSE ERROR, Lex.txt, line 1, after token INT_VALUE, error=\"Illegal token\"\n"},
      {"!= @", "PARSE ERROR, Lex.txt, line 1, after token #325, error=\"Illegal token\"\n"},
      {";\n@", "PARSE ERROR, Lex.txt, line 2, after token ';' error=\"Illegal token\"\n"},
  };
  for (const Case& c : cases) {
    // Boxes pile up over the loop, so they are cleared to let Report() describe the current case
    // alone.
    m_boxes.Clear();
    EXPECT_EQ(Lex(c.text), eSTAT_parse_error);
    EXPECT_EQ(Report(), c.report) << c.text;
  }
}

TEST_F(LexerTest, OnlyTheFirstErrorIsReported) {
  EXPECT_EQ(Lex("PARAM @ @ \"unterminated"), eSTAT_parse_error);
  EXPECT_EQ(ParserBoxes().size(), 1u);
  // Reading stops at the first @, so the callback sees PARAM and nothing after it.
  EXPECT_EQ(Show(m_tokens), "264");
}

TEST_F(LexerTest, ParserBoxesAreErrorBoxesWithOneOKButton) {
  Lex("@");
  std::vector<MessageBoxRequest_t> boxes = ParserBoxes();
  // An ASSERT, so that boxes[0] is not read from an empty vector when no box was shown.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].icon_kind, 3);
  EXPECT_EQ(boxes[0].buttons, 1u);
  EXPECT_EQ(boxes[0].owner, nullptr);
}

TEST_F(LexerTest, EachLineEndCountsOnce) {
  // CR LF, LF and CR end one line each; LF followed by CR ends two.
  Lex("PARAM\r\nPARAM\nPARAM\rPARAM\n\rPARAM # c\r\n# c\nPARAM \"s\"\n7");
  std::vector<uint32> lines;
  for (const Token_t& t : m_tokens) lines.push_back(t.line);
  EXPECT_EQ(lines, (std::vector<uint32>{1, 2, 3, 4, 6, 8, 8, 9}));
}

// A file counts as scrambled when at least one tenth of its tested bytes are neither printable nor
// white space. Getting this wrong would either garble plain files or leave scrambled ones
// unreadable.
TEST_F(LexerTest, TheScrambleTestCountsBytesThatAreNeitherPrintableNorWhiteSpace) {
  struct Case {
    std::string bytes;
    bool scrambled;
  };
  const std::string text90(90, 'a');
  // Worked out, ten odd bytes in 100 reach the limit and nine in 100 do not. In the 8192-byte case
  // the odd half lies beyond the tested part, while 1096 odd bytes among the first 4096 are about
  // 27 percent. Vertical tab and form feed count as white space.
  const Case cases[] = {
      {"", false},
      {"PARAM\t\r\n\v\f ~", false},
      {text90 + std::string(10, '\x01'), true},    // exactly one tenth
      {text90 + "a" + std::string(9, '\x80'), false},  // just below
      {std::string(4096, 'a') + std::string(4096, '\x01'), false},  // only the first 4096 bytes count
      {std::string(3000, 'a') + std::string(1096, '\xFF'), true},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so a case depends on WriteFile replacing the old
    // content.
    const std::string path = deftest::ProgramDir() + "/scramble-test.txt";
    testenv::WriteFile(path, c.bytes);
    EXPECT_EQ(HCIDefDBParser_t::IsScrambledFile(path.c_str()), c.scrambled) << c.bytes.size();
  }
  // An empty name, a null name and a missing file all answer false and are not treated as errors.
  EXPECT_FALSE(HCIDefDBParser_t::IsScrambledFile(""));
  EXPECT_FALSE(HCIDefDBParser_t::IsScrambledFile(nullptr));
  EXPECT_FALSE(HCIDefDBParser_t::IsScrambledFile((deftest::ProgramDir() + "/absent.txt").c_str()));
}

TEST(HexKey, ParsesSpaceSeparatedBytes) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8> bytes;
  };
  // A byte may be written with 0x, with x alone or with no prefix, in either case, and with a
  // single digit. White space separates the bytes; a comma does not. A text without any byte is no
  // key.
  const Case cases[] = {
      {"0x1F x1F X1f 1f 0X01 7", true, {0x1F, 0x1F, 0x1F, 0x1F, 0x01, 0x07}},
      {"  5a\tc3\n", true, {0x5A, 0xC3}},
      {"", false, {}},
      {"   ", false, {}},
      {"100", false, {}},    // above 255
      {"1x1", false, {}},    // an x after a digit other than 0
      {"00x1", false, {}},   // an x third
      {"G1", false, {}},
      {"0x1F,0x20", false, {}},
  };
  for (const Case& c : cases) {
    uint8 buffer[8] = {};
    int32 count = -1;
    EXPECT_EQ(HCIDefDBParser_t::ParseHexKey(c.text, buffer, 8, &count), c.ok) << c.text;
    // The buffer and the count are looked at only after success, so callers should not rely on
    // either when the result is false.
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8>(buffer, buffer + count), c.bytes) << c.text;
    }
  }
  uint8 small[2];
  int32 count = 0;
  // A key that does not fit is refused as a whole and not cut to the size of the buffer.
  EXPECT_FALSE(HCIDefDBParser_t::ParseHexKey("01 02 03", small, 2, &count));
  // The built-in key parses to 19 bytes, none of them zero.
  uint8 key[256];
  ASSERT_TRUE(HCIDefDBParser_t::ParseHexKey(GetScrambleKeyText().c_str(), key, 256, &count));
  EXPECT_EQ(count, 19);
  // The parsed key text and the ready-made key bytes are two ways to the same key and must agree,
  // or files scrambled with one could not be read with the other.
  EXPECT_EQ(std::string((const char*)key, (size_t)count), GetScrambleKeyBytes());
}

// The key comes from GetScrambleKeyBytes and therefore follows a key setting made earlier in the
// same test.
std::string Scramble(const std::string& plain) {
  const std::string key = GetScrambleKeyBytes();
  std::string out = plain;
  // The key repeats over the text: with 19 bytes, position 19 uses key byte 0 again. As this is an
  // exclusive or, applying it twice gives the plain text back.
  for (size_t p = 0; p < out.size(); ++p) out[p] = (char)(out[p] ^ key[p % key.size()]);
  return out;
}

TEST_F(LexerTest, AScrambledFileReadsLikeItsPlainTwinWithAnyBlockSize) {
  const std::string plain = testenv::ReadFile(deftest::DataDir() + "/hcidef_sample.txt");
  ASSERT_GT(plain.size(), 3000u);
  const std::string scrambled = Scramble(plain);
  ASSERT_TRUE(HCIDefDBParser_t::IsScrambledBytes((const uint8*)scrambled.data(), 4096));
  testenv::WriteFile(deftest::ProgramDir() + "/plain.txt", plain);
  testenv::WriteFile(deftest::ProgramDir() + "/scrambled.txt", scrambled);

  std::vector<Token_t> reference;
  {
    HCIDefDBParser_t parser;
    ASSERT_EQ(parser.Lex("plain.txt", Collect, &reference), 0);
  }
  // Guards the comparisons below against passing on two empty or nearly empty token lists.
  ASSERT_GT(reference.size(), 500u);
  // The built-in key has 19 bytes, so the sizes 18, 19 and 20 lie around its length. With 20, the
  // second block starts at key byte 1, which works only if the key position follows the file
  // position and does not restart with each block. Sizes 1 and 2 split words and line ends between
  // reads.
  for (uint16 block : {1, 2, 7, 18, 19, 20, 100, 1023, 1024}) {
    std::vector<Token_t> tokens;
    HCIDefDBParser_t parser;
    parser.SetReadBlockSizeForTest(block);
    ASSERT_EQ(parser.Lex("scrambled.txt", Collect, &tokens), 0) << block;
    ASSERT_EQ(Show(tokens), Show(reference)) << block;
    // Show leaves out the line numbers, so they are compared here; a CR LF split between two
    // blocks must still count as one line end.
    for (size_t i = 0; i < tokens.size(); i++) ASSERT_EQ(tokens[i].line, reference[i].line) << block;
  }
  // The parse sees the same definitions.
  HCIDefDB_t plain_db("plain.txt");
  HCIDefDB_t scrambled_db("scrambled.txt");
  ASSERT_EQ(plain_db.Load(), 0);
  ASSERT_EQ(scrambled_db.Load(), 0);
  // The counts are compared through the database too, because the loop above has covered the token
  // reader alone.
  EXPECT_EQ(scrambled_db.CountCommands(), plain_db.CountCommands());
  EXPECT_EQ(scrambled_db.CountEvents(), plain_db.CountEvents());
}

TEST_F(LexerTest, ATextFileWithAFewHighBytesIsReadAsItIs) {
  const std::string text = "# a definition file with one name of two high bytes\nPARAM \"caf\xc3\xa9\" PARAM";
  testenv::WriteFile(deftest::ProgramDir() + "/high.txt", text);
  std::vector<Token_t> tokens;
  HCIDefDBParser_t parser;
  // Two high bytes among 71 are far below one tenth, so the file is not descrambled and the bytes
  // reach the string token unchanged.
  ASSERT_EQ(parser.Lex("high.txt", Collect, &tokens), 0);
  EXPECT_EQ(Show(tokens), "264 259\"caf\xc3\xa9\" 264");
}

TEST_F(LexerTest, AScrambleKeySettingThatIsNoKeyFallsBackToTheBuiltInKey) {
  // The key is a machine-wide setting; a text that is no key is not used.
  RegValue_t value;
  value.type = eREGT_sz;
  const std::string bad = "not a key";
  // The bytes are stored without a terminating zero, so the reader of the setting has to go by the
  // length of the data.
  value.data.assign(bad.begin(), bad.end());
  ASSERT_EQ(RegSetValue(eREG_machine, "Software\\Corvanta\\Harpwise\\SCRAMBLEKEY", "", value), 0);
  // The scrambling happens after the setting is written, so GetScrambleKeyBytes has to ignore the
  // bad text as well. The load below succeeds only if both sides settle on the same key.
  const std::string scrambled = Scramble("SECTION \"S\" 1 { COMMAND \"C\" 2 { } }");
  testenv::WriteFile(deftest::ProgramDir() + "/keyed.txt", scrambled);
  HCIDefDB_t db("keyed.txt");
  EXPECT_EQ(db.Load(), 0);
  EXPECT_EQ(db.CountCommands(), 1);
}

TEST_F(LexerTest, OneKeyRuleForBufferedFilesAndDefinitionFiles) {
  // "x1F" (an x first) is a key byte for every scrambled file: a key setting
  // written that way is used, not replaced by the built-in key, and a
  // buffered file opened with it reads the same bytes as the definition reader.
  const char* const key_text = "x1F 0x2A X3b c4 0X5D";
  const std::string key_bytes = "\x1F\x2A\x3B\xC4\x5D";
  uint8 parsed[8];
  int32 count = 0;
  // The same text goes through the parser's ParseHexKey and through ParseScrambleKey, and both
  // must give the five bytes in key_bytes.
  ASSERT_TRUE(HCIDefDBParser_t::ParseHexKey(key_text, parsed, 8, &count));
  EXPECT_EQ(std::string((const char*)parsed, (size_t)count), key_bytes);
  ASSERT_TRUE(ParseScrambleKey(key_text, parsed, 8, &count));
  EXPECT_EQ(std::string((const char*)parsed, (size_t)count), key_bytes);

  ASSERT_EQ(RegSetString(eREG_machine, "Software\\Corvanta\\Harpwise\\SCRAMBLEKEY", "", key_text), 0);
  EXPECT_EQ(GetScrambleKeyText(), key_text);
  // Checks that the setting is taken up as written; a fallback to the built-in key would already
  // show here.
  EXPECT_EQ(GetScrambleKeyBytes(), key_bytes);

  const std::string plain = "SECTION \"S\" 1 { COMMAND \"C\" 2 { PARAM \"P\" uint8; } }\n";
  std::string scrambled = plain;
  // The literal key bytes are used instead of Scramble, so the file does not depend on the
  // functions under test. The first byte, S, is 0x53 and becomes 0x53 ^ 0x1F = 0x4C.
  for (size_t p = 0; p < scrambled.size(); ++p) scrambled[p] = (char)(scrambled[p] ^ key_bytes[p % key_bytes.size()]);
  // With a key of small values the result could still look like plain text; then the definition
  // reader would not descramble it and the test would prove nothing.
  ASSERT_TRUE(HCIDefDBParser_t::IsScrambledBytes((const uint8*)scrambled.data(), (uint32)scrambled.size()));
  const std::string path = deftest::ProgramDir() + "/x1f.txt";
  testenv::WriteFile(path, scrambled);

  BufferedFile_t file(7);
  ASSERT_EQ(file.Open(path.c_str(), eFM_read, key_text), eSTAT_ok);
  // The buffer has eight bytes to spare, so a result equal to the plain size shows that Read stops
  // at the end of the file.
  std::string read(plain.size() + 8, '\0');
  ASSERT_EQ(file.Read(read.data(), (int32)read.size()), (int32)plain.size());
  // Drops the unused zero bytes at the end, which would make the comparison fail.
  read.resize(plain.size());
  EXPECT_EQ(read, plain);
  EXPECT_EQ(file.Close(), eSTAT_ok);

  // No key is passed here, unlike in the Open call above; the definition reader has to take it
  // from the setting.
  HCIDefDB_t db("x1f.txt");
  EXPECT_EQ(db.Load(), 0) << HCIDefDBParser_t::LastError();
  EXPECT_EQ(db.CountCommands(), 1);
}

}  // namespace
