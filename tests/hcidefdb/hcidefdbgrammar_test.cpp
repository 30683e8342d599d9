// The definition-file grammar: what it accepts, what it builds, and how it
// reports what it does not accept.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "deftestsupport.h"

namespace {

using deftest::DefinitionTest;
using deftest::InSection;


// The tests load definition text with Load, then look either at what m_db built or at what Report
// and ParserBoxes say about the failure. Several tests call Load repeatedly in a loop and expect
// m_db to describe the latest text alone.
class GrammarTest : public DefinitionTest {
 protected:
  // The first command's first return parameter of a file of one cc param.
  const HCIParamInfo_t* CCParamOf(const std::string& cc_param) {
    // The tests run left to right, so CommandAt(0) is reached after a load that succeeded with
    // exactly one command. A null result covers a rejected text as well as a missing parameter,
    // which is why callers print Report() when they get one.
    if (Load(InSection(cc_param)) != 0 || m_db->CountCommands() != 1 || m_db->CommandAt(0)->CountCCParams() < 1)
      return nullptr;
    return m_db->CommandAt(0)->CCParamAt(0);
  }
};

// A printed form of an expression tree: operation(operands), names in quotes.
std::string Tree(const HCICondition_t* condition);
// As an example, ( "a" + 2 ) prints as 2(0"a",1#2): operation 2 with a left operand of operation 0
// named a and a right operand of operation 1 holding the constant 2.
std::string Tree(const HCIExpression_t* e) {
  // An absent child prints as a dash, so the output still shows which side is empty.
  if (e == nullptr) return "-";
  std::string out = std::to_string(e->Operation());
  if (e->ParameterName() != nullptr) out += "\"" + std::string(e->ParameterName()) + "\"";
  // Constants print as unsigned 32-bit numbers; a written -3 therefore shows as 4294967293.
  if (e->IsConstant()) out += "#" + std::to_string(e->ConstantValue());
  // This operation carries two numbers in place of operands: ( 7 , 0x0100 ) prints as 13#7#256.
  // The expected text relies on IsConstant() being false here, or the first number would appear
  // twice.
  if (e->Operation() == eEXPOPT_sdp_database_attr_data_offset)
    out += "#" + std::to_string(e->ConstantValue()) + "#" + std::to_string(e->SecondaryConstant());
  // Leaves get no parentheses. The condition goes first and only when there is one, so a binary
  // operation lists two entries and an if lists three: condition, then, else.
  if (e->Left() || e->Right() || e->Condition()) {
    out += "(";
    if (e->Condition()) out += Tree(e->Condition()) + ",";
    out += Tree(e->Left()) + "," + Tree(e->Right()) + ")";
  }
  return out;
}
// The letter c keeps condition numbers apart from expression numbers: 3 is a subtraction, c3 is an
// "and".
std::string Tree(const HCICondition_t* c) {
  if (c == nullptr) return "-";
  std::string out = "c" + std::to_string(c->Operation());
  // Comparisons hold expressions and the and/or operations hold conditions. The test
  // CurrentReportDescriptorHasIDs ( ) has neither and prints as a bare c5.
  if (c->m_left_expression || c->m_right_expression)
    out += "(" + Tree(c->m_left_expression) + "," + Tree(c->m_right_expression) + ")";
  if (c->m_left_condition || c->m_right_condition)
    out += "(" + Tree(c->m_left_condition) + "," + Tree(c->m_right_condition) + ")";
  return out;
}

TEST_F(GrammarTest, EmptyFilesAndFilesOfCommentsAreValid) {
  // The third text mixes line ends and stops inside a comment without a final line break. In the
  // last one, reading ends at FEATURES, so the brace that is never closed does no harm.
  for (const char* text : {"", "# only a comment\n", "\n\n  # one\r\n# two", "FEATURES whatever { follows"}) {
    EXPECT_EQ(Load(text), 0) << text;
    EXPECT_EQ(m_db->CountCommands(), 0);
    EXPECT_EQ(m_db->CountEvents(), 0);
  }
  EXPECT_TRUE(ParserBoxes().empty());
}

TEST_F(GrammarTest, TheSampleFileLoadsWhole) {
  const std::string text = testenv::ReadFile(deftest::DataDir() + "/hcidef_sample.txt");
  ASSERT_EQ(Load(text), 0) << Report();
  // These counts and the names below mirror hcidef_sample.txt, so an edit of that file needs a
  // matching edit here.
  EXPECT_EQ(m_db->CountCommands(), 16);
  EXPECT_EQ(m_db->CountEvents(), 6);
  EXPECT_TRUE(deftest::Assertions().empty());

  const HCICommandInfo_t* vendor = m_db->FindCommand(0xFC01);
  ASSERT_NE(vendor, nullptr);
  EXPECT_STREQ(vendor->Name(), "Vendor_Write_Config_Block");
  EXPECT_STREQ(vendor->Doc(),
               "Writes one block of the controller's configuration store. The block is written at once; a reset "
               "makes it take effect.");
  const char* comment = nullptr;
  // The second argument receives the remark stored with the device; the call for JQN3000 further
  // down shows that it can be left out.
  EXPECT_TRUE(vendor->IsSupportedDevice("JQN4512B0", &comment));
  EXPECT_STREQ(comment, "Needs firmware 2.1 or later");
  EXPECT_FALSE(vendor->IsSupportedDevice("JQN3000"));
  const HCIParamInfo_t* length = vendor->FindParam("Data_Length");
  ASSERT_NE(length, nullptr);
  EXPECT_TRUE(length->BinaryMessageOnly());
  // Operation 9 is ByteArrayValidLength, so the length is encoded from the valid length of the
  // Data parameter.
  EXPECT_EQ(Tree(length->EncodeValue()), "9\"Data\"");

  const HCICommandInfo_t* filter = m_db->FindCommandByName("Set_Event_Filter");
  ASSERT_NE(filter, nullptr);
  // Read from the inside out: Filter_Type = 1 (c0) and Filter_Condition_Type > 0 (c1), joined by
  // the "and" c3.
  EXPECT_EQ(Tree(filter->ParamAt(2)->PresentIf()), "c3(c0(0\"Filter_Type\",1#1),c1(0\"Filter_Condition_Type\",1#0))");
  const HCIParamInfo_t* scan = m_db->FindCommandByName("Write_Scan_Enable")->ParamAt(0);
  ASSERT_NE(scan->Enum(), nullptr);
  EXPECT_EQ(scan->Enum()->CountItems(), 4);
  EXPECT_EQ(scan->Enum(), m_db->FindCommandByName("Read_Scan_Enable")->CCParamAt(1)->Enum());  // one shared list

  const HCIEventInfo_t* status = m_db->FindEvent(0x0F);
  ASSERT_NE(status, nullptr);
  EXPECT_STREQ(status->Name(), "Command Status");
  ASSERT_NE(status->ParamAt(3)->Enum(), nullptr);
  EXPECT_STREQ(status->ParamAt(3)->Enum()->ItemAt(1)->Name(), "Done");
  const HCIEventInfo_t* complete = m_db->FindEventByName("Command Complete");
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(complete->ParamAt(2)->Type(), eHCIPT_aggregate_RETURN_PARAMETERS);
}

TEST_F(GrammarTest, AnEventHeadMayCarryASecondNumberThatIsNotUsed) {
  ASSERT_EQ(Load("EVENT \"E\" 127 / 3 { }"), 0);
  ASSERT_EQ(m_db->CountEvents(), 1);
  // The two numbers differ, so taking the one after the slash by mistake would show up as 3.
  EXPECT_EQ(m_db->EventAt(0)->Code(), 127);
}

// One text that must fail, with the complete report expected for it, final line break included.
struct Rejected_t {
  std::string text;
  std::string report;
};

// GoogleTest finds this overload through the namespace of the argument and prints the definition
// text for a failing case; without it the parameter would be shown as raw bytes.
void PrintTo(const Rejected_t& c, std::ostream* os) { *os << c.text; }

class SyntaxErrorTest : public GrammarTest, public ::testing::WithParamInterface<Rejected_t> {};

TEST_P(SyntaxErrorTest, IsReportedAtTheTokenThatDoesNotFit) {
  const Rejected_t& c = GetParam();
  EXPECT_EQ(Load(c.text), eSTAT_parse_error) << c.text;
  EXPECT_EQ(Report(), c.report) << c.text;
  EXPECT_EQ(m_db->CountCommands(), 0);
  EXPECT_EQ(m_db->CountEvents(), 0);
}

// The file name has to match the one that Load gives to its text. SyntaxError(2, "SECTION") ends
// in: token SECTION, error="syntax error".
std::string SyntaxError(int line, const std::string& token) {
  // A one-character token is put in single quotes and followed by a space alone, while names and
  // forms such as #0 stand unquoted with a comma after them.
  const bool single = token.size() == 1;
  return "PARSE ERROR, Test.txt, line " + std::to_string(line) + ", token " + (single ? "'" + token + "'" : token) +
         (single ? " " : ", ") + "error=\"syntax error\"\n";
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, SyntaxErrorTest,
    ::testing::Values(
        // A section holds at least one command.
        Rejected_t{"SECTION \"S\" 1\n{\n}", SyntaxError(3, "}")},
        // Shared enumerations stand only before a command or an event.
        Rejected_t{"DEFINE_ENUM \"E\" { {0, \"a\"} }", SyntaxError(1, "#0")},
        Rejected_t{"SECTION \"S\" 1 { COMMAND \"C\" 1 { } DEFINE_ENUM \"E\" { {0, \"a\"} } }", SyntaxError(1, "}")},
        // All sections come before all events.
        Rejected_t{"EVENT \"E\" 1 { }\nSECTION \"S\" 1 { COMMAND \"C\" 1 { } }", SyntaxError(2, "SECTION")},
        Rejected_t{InSection("    register { EVENT \"X\" } running_counts ;"), SyntaxError(5, ";")},
        Rejected_t{InSection("    CC_PARAM \"A\" uint8 default = 1;"), SyntaxError(5, "default")},
        Rejected_t{InSection("    CC_PARAM \"A\" uint8 encode_value = 1;"), SyntaxError(5, "encode_value")},
        Rejected_t{InSection("    CC_PARAM \"A\" uint8;\n    PARAM \"B\" uint8;"), SyntaxError(6, "PARAM")},
        Rejected_t{"EVENT \"E\" 1 { PARAM \"A\" uint8 doc \"x\"; }", SyntaxError(1, "doc")},
        Rejected_t{InSection("    CC_PARAM \"A\" uint8 min = ( \"a\" - \"b\" - \"c\" );"), SyntaxError(5, "-")},
        Rejected_t{InSection("    CC_PARAM \"A\" uint8 max = if ( ( 1 = 1 ) and ( 2 = 2 ) or ( 3 = 3 ) ) then 1 else 2;"),
                   SyntaxError(5, "or")},
        Rejected_t{InSection("    CC_PARAM \"A\" uint8 max = if ( 1 = 1 ) then 1;"), SyntaxError(5, ";")},
        Rejected_t{InSection("    CC_PARAM \"A\" uint8 min = ( 1 = 1 );"), SyntaxError(5, "=")},
        Rejected_t{InSection("    CC_PARAM \"A\" uint8 { 7 : 4 : 1 };"), SyntaxError(5, ":")},
        Rejected_t{InSection("    CC_PARAM \"A\" bool in uint8 { 7 : 4 };"), SyntaxError(5, ":")},
        Rejected_t{InSection("    CC_PARAM \"A\" bool uint8 { 7 };"), SyntaxError(5, "uint8")},
        Rejected_t{InSection("    CC_PARAM \"A\" int8 [4];"), SyntaxError(5, "[")},
        Rejected_t{InSection("    PARAM \"A\" uint8 enum { };"), SyntaxError(5, "}")},
        Rejected_t{"SECTION \"S\" 1 { COMMAND \"C\" 1 {", SyntaxError(1, "#0")},
        Rejected_t{"SECTION \"S\" 1 { COMMAND \"C\" 1 { } } }", SyntaxError(1, "}")},
        Rejected_t{"SECTION \"S\" 1 { COMMAND \"C\" 1 { } } 5", SyntaxError(1, "INT_VALUE")},
        Rejected_t{"\"S\"", SyntaxError(1, "QUOTED_STRING")}));

TEST_F(GrammarTest, EachWrittenTypeGivesItsTypeCode) {
  struct Case {
    const char* text;
    HCIParamType_t type;
    uint32 extra;  // length, or high bit | low bit << 8
  };
  // The shift binds tighter than the or, so 7 | 4 << 8 is 7 + 1024 = 1031. A single bit such as {
  // 5 } is expected as both the high and the low end of its range.
  const Case cases[] = {
      {"bool8", eHCIPT_bool8, 0},
      {"uint8", eHCIPT_uint8, 0},
      {"uint16", eHCIPT_uint16, 0},
      {"uint16 big_endian", eHCIPT_uint16_big_endian, 0},
      {"uint24", eHCIPT_uint24, 0},
      {"uint32", eHCIPT_uint32, 0},
      {"uint32 big_endian", eHCIPT_uint32_big_endian, 0},
      {"int8", eHCIPT_int8, 0},
      {"int16", eHCIPT_int16, 0},
      {"int32", eHCIPT_int32, 0},
      {"bdaddr", eHCIPT_bdaddr, 0},
      {"connhandle16", eHCIPT_connhandle16, 0},
      {"errorcode8", eHCIPT_errorcode8, 0},
      {"opcode16", eHCIPT_opcode16, 0},
      {"lmpopcode8", eHCIPT_lmpopcode8, 0},
      {"lmpopcode16", eHCIPT_lmpopcode16, 0},
      {"baudrate32", eHCIPT_baudrate32, 0},
      {"uint8 { 7 : 4 }", eHCIPT_bitfield_in_uint8, 7 | 4 << 8},
      {"uint8 { 5 }", eHCIPT_bitfield_in_uint8, 5 | 5 << 8},
      {"bool in uint8 { 3 }", eHCIPT_boolbit_in_uint8, 3 | 3 << 8},
      {"uint16 { 15 : 0 }", eHCIPT_bitfield_in_uint16, 15},
      {"bool in uint16 { 9 }", eHCIPT_boolbit_in_uint16, 9 | 9 << 8},
      {"uint32 { 31 : 8 }", eHCIPT_bitfield_in_uint32, 31 | 8 << 8},
      {"bool in uint32 { 30 }", eHCIPT_boolbit_in_uint32, 30 | 30 << 8},
      {"uint16 big_endian { 12 : 3 }", eHCIPT_bitfield_in_uint16_big_endian, 12 | 3 << 8},
      {"bool in uint16 big_endian { 0 }", eHCIPT_boolbit_in_uint16_big_endian, 0},
      {"uint32 big_endian { 0x1F : 0x10 }", eHCIPT_bitfield_in_uint32_big_endian, 31 | 16 << 8},
      {"bool in uint32 big_endian { 31 }", eHCIPT_boolbit_in_uint32_big_endian, 31 | 31 << 8},
      {"utf8 [248]", eHCIPT_utf8_array, 248},
      {"uint8 [16]", eHCIPT_uint8_array, 16},
      {"uint8 [6] little_endian", eHCIPT_uint8_array_little_endian, 6},
      {"uint8 [240] omit_pad_bytes", eHCIPT_uint8_array_omit_pad_bytes, 240},
      {"utf8 [32] omit_pad_bytes", eHCIPT_utf8_array_omit_pad_bytes, 32},
  };
  for (const Case& c : cases) {
    // Every case is loaded as a file of its own, so a rejected type cannot disturb the others.
    const HCIParamInfo_t* param = CCParamOf(std::string("    CC_PARAM \"P\" ") + c.text + ";");
    ASSERT_NE(param, nullptr) << c.text << ": " << Report();
    EXPECT_EQ(param->Type(), c.type) << c.text;
    // Array lengths use extra as a whole number while bit ranges split it into two bytes. For
    // types that are neither, extra is not compared.
    if (IsBitfieldType(c.type)) {
      EXPECT_EQ(param->BitfieldMSB(), c.extra & 0xFF) << c.text;
      EXPECT_EQ(param->BitfieldLSB(), c.extra >> 8) << c.text;
    } else if (IsArrayType(c.type)) {
      EXPECT_EQ(param->ArrayLength(), c.extra) << c.text;
    }
  }
}

TEST_F(GrammarTest, ExpressionsBuildTheirTrees) {
  struct Case {
    const char* text;
    const char* tree;
  };
  // Chains group to the right: "a" + "b" + "c" becomes a + (b + c), and a chain of "and"
  // conditions nests the same way. In the last case the inner else ends at 2, so the entire inner
  // if is the left side of the comparison with 1.
  const Case cases[] = {
      {"\"Other\"", "0\"Other\""},
      {"0x10", "1#16"},
      {"-3", "1#4294967293"},
      {"( \"a\" + 2 )", "2(0\"a\",1#2)"},
      {"( \"a\" + \"b\" + \"c\" )", "2(0\"a\",2(0\"b\",0\"c\"))"},
      {"( 5 - 7 )", "3(1#5,1#7)"},
      {"( 5 * ( 1 + 2 ) )", "4(1#5,2(1#1,1#2))"},
      {"( 8 / 2 )", "5(1#8,1#2)"},
      {"( 12 & 10 )", "6(1#12,1#10)"},
      {"( 12 | 3 )", "7(1#12,1#3)"},
      {"( 12 xor 10 )", "8(1#12,1#10)"},
      {"ByteArrayValidLength ( \"Data\" )", "9\"Data\""},
      {"StringLength ( \"Name\" )", "10\"Name\""},
      {"EncodeBaudRate ( \"Rate\" )", "11\"Rate\""},
      {"DecodeBaudRate ( \"Register\" )", "12\"Register\""},
      {"SDPDatabaseAttrDataOffset ( 7 , 0x0100 )", "13#7#256"},
      {"ReleaseParameter ( \"Gain\" )", "14\"Gain\""},
      {"if ( \"a\" = 1 ) then 2 else ( 3 + 4 )", "15(c0(0\"a\",1#1),1#2,2(1#3,1#4))"},
      {"if CurrentReportDescriptorHasIDs ( ) then 1 else 0", "15(c5,1#1,1#0)"},
      {"if ( ( 1 = 1 ) and ( 2 > 1 ) and ( 3 < 4 ) ) then 1 else 0",
       "15(c3(c0(1#1,1#1),c3(c1(1#2,1#1),c2(1#3,1#4))),1#1,1#0)"},
      {"if ( ( 1 != 1 ) or ( ( 2 + 1 ) = 3 ) ) then 1 else 0", "15(c4(c6(1#1,1#1),c0(2(1#2,1#1),1#3)),1#1,1#0)"},
      {"if ( if ( 1 = 1 ) then 1 else 2 = 1 ) then 7 else 8", "15(c0(15(c0(1#1,1#1),1#1,1#2),1#1),1#7,1#8)"},
  };
  for (const Case& c : cases) {
    const HCIParamInfo_t* param = CCParamOf(std::string("    CC_PARAM \"P\" uint32 max = ") + c.text + ";");
    ASSERT_NE(param, nullptr) << c.text << ": " << Report();
    EXPECT_EQ(Tree(param->Max()), c.tree) << c.text;
  }
  // Building these trees must not raise an assertion either, which a correct tree alone would not
  // reveal.
  EXPECT_TRUE(deftest::Assertions().empty());
}

TEST_F(GrammarTest, NestingBeyondTheParserStackIsMemoryExhausted) {
  std::string deep;
  // Each level leaves its parenthesis, its 1 and its plus waiting until the matching closing
  // parenthesis is read, so 6000 levels need about 18000 stack entries and the 1000 levels below
  // about 3000.
  for (int i = 0; i < 6000; i++) deep += "( 1 + ";
  deep += "1";
  for (int i = 0; i < 6000; i++) deep += " )";
  EXPECT_EQ(Load(InSection("    CC_PARAM \"P\" uint32 max = " + deep + ";")), eSTAT_parse_error);
  EXPECT_EQ(ErrorText(), "memory exhausted");

  // Nesting that the stack holds (it grows from 200 entries) is fine.
  std::string nested;
  for (int i = 0; i < 1000; i++) nested += "( 1 + ";
  nested += "1";
  for (int i = 0; i < 1000; i++) nested += " )";
  // The box of the failed load would otherwise remain and be mixed into the Report() printed if
  // the second load fails.
  m_boxes.Clear();
  EXPECT_EQ(Load(InSection("    CC_PARAM \"P\" uint32 max = " + nested + ";")), 0) << Report();
}

TEST_F(GrammarTest, AFileWithTwoErrorsShowsOneBox) {
  // The @ is an error of the token reader and the } on the next line would be one of the grammar;
  // the earlier one must win.
  EXPECT_EQ(Load(InSection("    PARAM \"A\" uint8 @;\n    PARAM \"B\" uint8 }")), eSTAT_parse_error);
  EXPECT_EQ(ParserBoxes().size(), 1u);
  EXPECT_EQ(ErrorText(), "Illegal token");
}

TEST_F(GrammarTest, TheDefinitionTestModeWritesTheReportToTheLastAssertFile) {
  const std::string path = deftest::ProgramDir() + "/LASTASSERT.TXT";
  // An open file in this global is what redirects the report from a message box to the file, so it
  // has to be set before Load.
  g_last_assert_file = fopen(path.c_str(), "w");
  ASSERT_NE(g_last_assert_file, nullptr);
  EXPECT_EQ(Load("SECTION \"S\" 1\n{\n}"), eSTAT_parse_error);
  EXPECT_EQ(g_last_assert_file, nullptr);  // written and closed by the assertion
  EXPECT_TRUE(ParserBoxes().empty());
  EXPECT_TRUE(Asserted("0"));
  // The file ends its line with CR LF where the text of a box has LF alone.
  EXPECT_EQ(testenv::ReadFile(path), "PARSE ERROR, Test.txt, line 3, token '}' error=\"syntax error\"\r\n");
}

TEST_F(GrammarTest, ReportsNameTheFileAsGiven) {
  testenv::MakeSubdir("program/defs");
  // PARAM is a valid keyword that cannot begin a file, so the error proves that the file was found
  // and read.
  testenv::WriteFile(deftest::ProgramDir() + "/defs/Bad.txt", "PARAM");
  HCIDefDB_t db("defs\\Bad.txt");  // a stored relative name with a backslash
  EXPECT_EQ(db.Load(), eSTAT_parse_error);
  // The report repeats the name with its backslash, although the file was created under a path
  // with forward slashes.
  EXPECT_EQ(Report(), "PARSE ERROR, defs\\Bad.txt, line 1, token PARAM, error=\"syntax error\"\n");
}

}  // namespace
