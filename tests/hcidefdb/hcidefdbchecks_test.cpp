// What the construct callbacks build and the structural checks refuse: each
// refusal is one report with its text and status, and nothing of the file
// reaches the database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deftestsupport.h"

namespace {

using deftest::DefinitionTest;
using deftest::InSection;


// Cases in this section show that a command here needs both devs and doc. With doc alone the
// refusal names the supported devices, and with devs alone it names the command documentation. The
// pointer is constant-initialised, so it is ready whenever the test suites build their cases.
const char* const cVendor = "0: Vendor-specific Commands";
// A command in this section needs a doc but no devs: a lone doc is accepted, and an empty body is
// refused for its missing command documentation.
const char* const cConfig = "Config Data Entries";

// A vendor command with its devices and documentation, around the given items.
std::string VendorCommand(const std::string& items) {
  // The devs and doc entries come first, so the command itself is fully documented and a refusal
  // can only come from the items. They are also what makes the parameter documentation rules
  // apply: an undocumented "Mode"-like parameter is refused here, while in a plain InSection
  // command it is the documented one that is refused.
  return InSection("    devs \"*\" = 1\n    doc \"A documented command.\"\n" + items, cVendor, "0x3F");
}

// One row of the parameterised test. It has to stay an aggregate, because the suites fill it by
// position as text, status, error and leave the last member to its default.
struct Case_t {
  std::string text;
  status_t status;     // 0: accepted
  // Compared only when status is not 0, so accepted rows pass an empty string that is never looked
  // at.
  std::string error;   // the report's error text when refused
  // The name matters to the result: a file loaded as "HCIDef.txt" gets Status return parameters
  // added, as the last test of this file shows. This default keeps the rows clear of that rule.
  std::string file = "Test.txt";
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case_t.
// Without it a failing row would be printed as the raw bytes of the struct instead of the
// definition text.
void PrintTo(const Case_t& c, std::ostream* os) { *os << c.text; }

// Joins the loading fixture with the parameter source: DefinitionTest brings Load, the report
// helpers and m_db, and WithParamInterface brings GetParam. Keeping it apart from DefinitionTest
// lets the TEST_F tests use the same fixture without needing a row.
class CheckTest : public DefinitionTest, public ::testing::WithParamInterface<Case_t> {};

// The single body behind all the suites instantiated below. GoogleTest names the runs by position,
// so the third row of Numbers is Numbers/CheckTest.AcceptsOrReportsOnce/2, and a row inserted in
// the middle shifts the numbers of those after it. Adding a row is enough to add a test.
TEST_P(CheckTest, AcceptsOrReportsOnce) {
  const Case_t& c = GetParam();
  // The exact status is compared, not just success or failure, so a file refused for the wrong
  // reason fails here. EXPECT rather than ASSERT lets the checks below run as well, which shows
  // the text and the counts of the same failure.
  EXPECT_EQ(Load(c.text, c.file), c.status) << c.text << "\n" << Report();
  if (c.status == 0) {
    // Acceptance also means silence: a load that returned 0 but still put up a report would fail
    // here.
    EXPECT_TRUE(ParserBoxes().empty()) << c.text;
    // An accepted row must define at least one command or event, or this fails. It keeps a parser
    // that returns 0 without building anything from passing. The sum is used because some rows
    // hold only a command and others only an event.
    EXPECT_GT(m_db->CountCommands() + m_db->CountEvents(), 0);
  } else {
    // Exactly one report is wanted, so a mistake that is noticed by the parser and then reported
    // again by a later check fails, and so does a status returned without any report.
    EXPECT_EQ(ParserBoxes().size(), 1u) << c.text;
    // The whole text is compared, blanks included. The duplicate name messages end with a blank
    // after "Cmd", and the rows have to carry it too.
    EXPECT_EQ(ErrorText(), c.error) << c.text;
    // Both counts are checked after a refusal, since a row may define a command, an event or both.
    // A partly built item left in the database would show up here.
    EXPECT_EQ(m_db->CountCommands(), 0);
    EXPECT_EQ(m_db->CountEvents(), 0);
  }
  // Every problem of a file is a report, never an assertion.
  EXPECT_TRUE(deftest::Assertions().empty()) << c.text;
}

// ---- Documentation and supported devices of vendor and other commands --------

INSTANTIATE_TEST_SUITE_P(
    Documentation, CheckTest,
    ::testing::Values(
        Case_t{InSection("    doc \"x\"", cVendor), eSTAT_missing_documentation, "Missing supported devices documentation"},
        Case_t{InSection("    devs \"*\" = 1", cVendor), eSTAT_missing_documentation, "Missing command documentation"},
        Case_t{InSection("    devs \"*\" = 1 doc \"x\"", cVendor), 0, ""},
        Case_t{InSection("    doc \"x\"", cConfig), 0, ""},
        Case_t{InSection("", cConfig), eSTAT_missing_documentation, "Missing command documentation"},
        Case_t{InSection("    doc \"x\""), eSTAT_extra_documentation,
               "Documentation is not allowed for commands which are not Corvanta-specific"},
        Case_t{InSection("    devs \"JQN1\" = 1"), 0, ""},
        Case_t{InSection(""), 0, ""},
        // In a documented command: "Status" and array elements other than [0] need no doc.
        Case_t{VendorCommand("    PARAM \"Status\" uint8;"), 0, ""},
        Case_t{VendorCommand("    PARAM \"Data[1]\" uint8;\n    PARAM \"Data[12]\" uint8;"), 0, ""},
        Case_t{VendorCommand("    PARAM \"Data[0]\" uint8;"), eSTAT_missing_documentation, "Missing parameter documentation"},
        Case_t{VendorCommand("    PARAM \"ab]\" uint8;"), eSTAT_missing_documentation, "Missing parameter documentation"},
        Case_t{VendorCommand("    PARAM \"Mode\" uint8 doc \"The mode.\";\n    CC_PARAM \"Result\" uint8;"),
               eSTAT_missing_documentation, "Missing parameter documentation"},
        Case_t{VendorCommand("    CC_PARAM \"Status\" errorcode8;\n    CC_PARAM \"Result\" uint8 doc \"r\";"), 0, ""},
        Case_t{InSection("    PARAM \"Mode\" uint8 doc \"The mode.\";"), eSTAT_extra_documentation,
               "Parameter documentation is not allowed for commands which are not Corvanta-specific"},
        Case_t{InSection("    devs \"JQN4512B0\" = 1 ( \"first  \" \"  second\" )"), 0, ""},
        Case_t{InSection("    devs \"ZQ1\" = 1"), eSTAT_parse_error,
               "Invalid supported devices documentation, only \"*\" or names beginning with \"JQN\" are allowed."},
        Case_t{InSection("    devs \"jqn1\" = 1"), eSTAT_parse_error,
               "Invalid supported devices documentation, only \"*\" or names beginning with \"JQN\" are allowed."},
        Case_t{InSection("    devs \"*\" = 0"), 0, ""},
        Case_t{InSection("    devs \"JQN1\" = 0 ( \"why\" )"), eSTAT_parse_error,
               "Invalid supported devices documentation, supported comments are only allowed when the command is "
               "supported."},
        Case_t{"EVENT \"E\" 1 { devs \"JQN1\" = 0 ( \"why\" ) }", eSTAT_parse_error,
               "Invalid supported devices documentation, supported comments are only allowed when the event is "
               "supported."},
        Case_t{"EVENT \"E\" 1 { devs \"JQN1\" = 2 ( \"from\" \"rev B\" ), \"*\" = 0 }", 0, ""}));

// Adjacent strings in a device comment become one text. Here "first" has two trailing blanks and
// "second" two leading ones, and the four collapse into a single blank between the words.
TEST_F(DefinitionTest, DeviceCommentsJoinWithOneBlank) {
  ASSERT_EQ(Load(InSection("    devs \"JQN4512B0\" = 1 ( \"first  \" \"  second\" ), \"JQN9\" = 1")), 0);
  // The same variable is used for both lookups that ask for a comment. After the first it points
  // to "first second", so the null expected after the second proves that the lookup overwrites it
  // for a device that has no comment, rather than leaving the old pointer in place.
  const char* comment = nullptr;
  EXPECT_TRUE(m_db->CommandAt(0)->IsSupportedDevice("JQN4512B0", &comment));
  EXPECT_STREQ(comment, "first second");
  EXPECT_TRUE(m_db->CommandAt(0)->IsSupportedDevice("JQN9", &comment));
  EXPECT_EQ(comment, nullptr);  // the comment belonged to the device before
  // The list has neither this name nor a "*" entry to cover it, so the answer is false. The
  // comment argument may be left out when only the answer is wanted.
  EXPECT_FALSE(m_db->CommandAt(0)->IsSupportedDevice("JQN7"));
}

// ---- Opcodes, events and the special items ----------------------------------------

TEST_F(DefinitionTest, TheOpcodeIsTheCommandNumberWithTheSectionNumberAbove) {
  // The command number fills the low ten bits and the section number the six above them. Section
  // 0x3F contributes 0x3F * 0x400 = 0xFC00, so command 0x01 gives 0xFC01. Command 0x3FF gives
  // 0xFFFF, where both fields are at their largest, and section 0 with command 0 covers the
  // smallest.
  ASSERT_EQ(Load("SECTION \"S\" 0x3F { COMMAND \"C\" 0x01 { } COMMAND \"D\" 0x3FF { } }\n"
                 "SECTION \"T\" 0 { COMMAND \"Z\" 0 { } }"),
            0);
  // Three commands from two sections are counted together. A failed count stops the test before
  // the lookups below dereference what they find.
  ASSERT_EQ(m_db->CountCommands(), 3);
  EXPECT_EQ(m_db->FindCommandByName("C")->Opcode(), 0xFC01);
  EXPECT_EQ(m_db->FindCommandByName("D")->Opcode(), 0xFFFF);
  // Opcode 0 is an ordinary key for the lookup, not a sign of "no command". Wrapping the expected
  // name in std::string makes the comparison one of contents instead of pointers.
  EXPECT_EQ(m_db->FindCommand(0)->Name(), std::string("Z"));
  // Looking up by the combined opcode leads back to the command's own section, so the section name
  // is kept with the command as well as its number.
  EXPECT_STREQ(m_db->FindCommand(0xFC01)->SectionName(), "S");
}

// The limits follow from the widths of the opcode's fields: six bits hold up to 0x3F and ten bits
// up to 0x3FF, so 0x40 and 0x400 are the first values refused. Unchecked, section 0x40 would
// contribute 0x10000, which lies wholly above a 16-bit opcode. The row with 0xFFFFFFFF covers a
// value that a signed comparison would take for -1 and so let past an upper limit.
INSTANTIATE_TEST_SUITE_P(
    Numbers, CheckTest,
    ::testing::Values(
        // A number that does not fit its opcode field would send another opcode.
        Case_t{InSection("", "S", "0x40"), eSTAT_parse_error, "Section number above 0x3F"},
        Case_t{InSection("", "S", "0xFFFFFFFF"), eSTAT_parse_error, "Section number above 0x3F"},
        Case_t{"SECTION \"S\" 1 { COMMAND \"C\" 0x400 { } }", eSTAT_parse_error, "Command number above 0x3FF"},
        Case_t{"SECTION \"S\" 1 { COMMAND \"C\" 4294967296 { } }", 0, ""}));  // wraps to 0

// These items depend on what stands before them. RETURN_PARAMETERS needs a preceding
// "Command_Opcode", matched by exact case and by type, so both "command_opcode" and a uint16 are
// refused. running_counts needs an earlier list, and register and register_polled share one place
// per command. HID_REPORT becomes a parameter named "Data", which is why two of them clash as
// duplicates and why the present_if refusal names "Data" although the definition text does not
// contain that name.
INSTANTIATE_TEST_SUITE_P(
    SpecialItems, CheckTest,
    ::testing::Values(
        Case_t{"EVENT \"E\" 1 { RETURN_PARAMETERS; }", eSTAT_parse_error,
               "RETURN_PARAMETERS must follow a parameter \"Command_Opcode\" of type opcode16"},
        Case_t{"EVENT \"E\" 1 { PARAM \"Command_Opcode\" opcode16; RETURN_PARAMETERS; }", 0, ""},
        Case_t{"EVENT \"E\" 1 { PARAM \"command_opcode\" opcode16; RETURN_PARAMETERS; }", eSTAT_parse_error,
               "RETURN_PARAMETERS must follow a parameter \"Command_Opcode\" of type opcode16"},
        Case_t{"EVENT \"E\" 1 { PARAM \"Command_Opcode\" uint16; RETURN_PARAMETERS; }", eSTAT_parse_error,
               "RETURN_PARAMETERS must follow a parameter \"Command_Opcode\" of type opcode16"},
        Case_t{"EVENT \"E\" 1 { HCI_COMMAND_PACKET; LMP_MESSAGE; DIAG_HCI_COMMAND_OR_EVENT; }", 0, ""},
        Case_t{InSection("    register { EVENT \"A\", EVENT \"B\" } running_counts"), 0, ""},
        Case_t{InSection("    running_counts"), eSTAT_parse_error,
               "running_counts needs a register or register_polled list before it"},
        Case_t{InSection("    register { EVENT \"A\" }\n    register_polled { EVENT \"B\" }"), eSTAT_parse_error,
               "Only one register or register_polled list is allowed in a command"},
        Case_t{InSection("    HID_REPORT;\n    CODE_SEGMENTS;"), 0, ""},
        Case_t{InSection("    PARAM \"Report_ID\" uint8;\n    HID_REPORT present_if ( \"Report_ID\" != 0 );"), 0, ""},
        Case_t{InSection("    HID_REPORT present_if ( \"Report_ID\" != 0 );\n    PARAM \"Report_ID\" uint8;"),
               eSTAT_improperly_ordered_parameters, "Missing present_if dependent parameter in \"Data\""},
        Case_t{InSection("    HID_REPORT;\n    HID_REPORT;"), eSTAT_improperly_ordered_parameters,
               "Duplicate parameter name \"Data\" in structure \"Cmd\" "}));

// Where the suite above asks only whether such items are accepted, this looks at what they leave
// in the model: flags and an event list on the command, or an extra parameter with an aggregate
// type.
TEST_F(DefinitionTest, SpecialItemsAddTheirAggregateParameters) {
  // CODE_SEGMENTS and HID_REPORT can stand in one command because the parameters they add have
  // different names. "Report_ID" has to come before the HID_REPORT that tests it in present_if.
  ASSERT_EQ(Load("SECTION \"S\" 2 {\n"
                 "  COMMAND \"Start\" 1 { register_polled { EVENT \"Counters\", EVENT \"Errors\" } running_counts }\n"
                 "  COMMAND \"Report\" 2 { PARAM \"Report_ID\" uint8; HID_REPORT present_if ( \"Report_ID\" != 0 ); }\n"
                 "  COMMAND \"Entry\" 3 { CODE_SEGMENTS; HID_REPORT; }\n"
                 "}\n"
                 "EVENT \"Tunnel\" 0xFF { PARAM \"Kind\" uint8; DIAG_HCI_COMMAND_OR_EVENT; }"),
            0)
      << Report();
  const HCICommandInfo_t* start = m_db->FindCommandByName("Start");
  // Set by register_polled as opposed to register. The two keywords fill the same event list, and
  // this flag tells them apart.
  EXPECT_TRUE(start->DiagRegisterEventsPolled());
  EXPECT_TRUE(start->DiagRunningCounts());
  // Asserted, because the next line reads index 1. The events keep the order of the text, so index
  // 1 is "Errors".
  ASSERT_EQ(start->CountDiagRegisterEvents(), 2);
  EXPECT_STREQ(start->DiagRegisterEventAt(1), "Errors");
  // "Report_ID" takes index 0, so the parameter made from HID_REPORT is at index 1: generated
  // parameters take their place in the same list as written ones.
  const HCIParamInfo_t* data = m_db->FindCommandByName("Report")->ParamAt(1);
  EXPECT_STREQ(data->Name(), "Data");
  EXPECT_EQ(data->Type(), eHCIPT_aggregate_HID_REPORT);
  // The condition written after HID_REPORT is carried over to the generated parameter. The "Entry"
  // command below has the same item without a condition, and there PresentIf is null.
  EXPECT_NE(data->PresentIf(), nullptr);
  const HCICommandInfo_t* entry = m_db->FindCommandByName("Entry");
  // The generated name has a blank and a small s, unlike the keyword CODE_SEGMENTS, so a search by
  // name must use this spelling.
  EXPECT_STREQ(entry->ParamAt(0)->Name(), "Code segments");
  EXPECT_EQ(entry->ParamAt(0)->Type(), eHCIPT_aggregate_CODE_SEGMENTS);
  EXPECT_EQ(entry->ParamAt(1)->PresentIf(), nullptr);
  // Events are found by their code, here the largest one-byte value. Index 1 follows the ordinary
  // "Kind" parameter.
  EXPECT_EQ(m_db->FindEvent(0xFF)->ParamAt(1)->Type(), eHCIPT_aggregate_DIAG_HCI_COMMAND_OR_EVENT);
  // Unlike the two items above, this one adds a parameter without a name. Code that walks the
  // parameters and compares names has to allow for null here.
  EXPECT_EQ(m_db->FindEvent(0xFF)->ParamAt(1)->Name(), nullptr);
}

// ---- Enumerations and expressions --------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Enumerations, CheckTest,
    ::testing::Values(
        Case_t{InSection("    PARAM \"P\" bool8 enum { {0, \"Off\"} };"), eSTAT_exclusive_or_missing_construct, "Invalid parameter type for enum"},
        Case_t{InSection("    PARAM \"P\" int8 enum { {0, \"Off\"} };"), eSTAT_exclusive_or_missing_construct, "Invalid parameter type for enum"},
        Case_t{InSection("    PARAM \"P\" bdaddr bitmap { {1, \"A\"} };"), eSTAT_exclusive_or_missing_construct, "Invalid parameter type for enum"},
        Case_t{InSection("    CC_PARAM \"P\" bool in uint8 { 3 } enum { {0, \"Off\"} };"), eSTAT_exclusive_or_missing_construct,
               "Invalid parameter type for enum"},
        Case_t{InSection("    CC_PARAM \"P\" uint8 { 7 : 4 } bitmap { {1, \"A\"} };"), 0, ""},
        Case_t{"SECTION \"S\" 1 { DEFINE_ENUM \"E\" { {0, \"Off\"} } COMMAND \"C\" 1 { PARAM \"P\" bool8 enum \"E\"; } }",
               0, ""},
        // Used before its DEFINE_ENUM, or defined before an earlier command.
        Case_t{"SECTION \"S\" 1 { COMMAND \"C\" 1 { PARAM \"P\" uint8 enum \"E\"; }\n"
               "  DEFINE_ENUM \"E\" { {0, \"Off\"} } COMMAND \"D\" 2 { } }",
               eSTAT_parse_error, "Unknown enum \"E\""},
        Case_t{"SECTION \"S\" 1 { DEFINE_ENUM \"E\" { {0, \"Off\"} } COMMAND \"C\" 1 { }\n"
               "  COMMAND \"D\" 2 { PARAM \"P\" uint8 enum \"E\"; } }\nEVENT \"V\" 1 { PARAM \"Q\" uint8 enum \"E\"; }",
               0, ""},
        Case_t{"SECTION \"S\" 1 { DEFINE_ENUM \"E\" { {0, \"Off\"} } COMMAND \"C\" 1 { PARAM \"P\" uint8 enum \"e\"; } }",
               eSTAT_parse_error, "Unknown enum \"e\""},
        Case_t{InSection("    PARAM \"P\" uint8 enum { {0, \"A\"} } bitmap { {1, \"B\"} };"), eSTAT_parse_error,
               "Duplicate ENUM or BITMAP"},
        Case_t{InSection("    CC_PARAM \"P\" uint32 max = SDPDatabaseAttrDataOffset ( 1 , 65535 );"), 0, ""},
        Case_t{InSection("    CC_PARAM \"P\" uint32 max = SDPDatabaseAttrDataOffset ( 1 , 65536 );"), eSTAT_parse_error,
               "Invalid attribute ID"},
        Case_t{InSection("    CC_PARAM \"P\" uint32 max = SDPDatabaseAttrDataOffset ( 1 , 0xFFFFFFFF );"), eSTAT_parse_error,
               "Invalid attribute ID"}));

// An enumeration does more than list values: it also sets the parameter's default, so the order of
// its entries is significant and must survive loading.
TEST_F(DefinitionTest, EnumerationsKeepTheirValuesInOrder) {
  // The default of 9 is neither of the listed values, so it would be seen at once if it stayed. It
  // is written before the enum so that the enum is the later of the two to set the default. The
  // bitmap uses the lowest and highest bits of a uint16, 0x0001 and 0x8000.
  ASSERT_EQ(Load(InSection("    PARAM \"Mode\" uint8 default = 9 enum { {2, \"Two\"}, {0x10, \"Sixteen\"} };\n"
                           "    PARAM \"Flags\" uint16 bitmap { {0x0001, \"A\"}, {0x8000, \"B\"} };")),
            0);
  const HCIParamInfo_t* mode = m_db->CommandAt(0)->ParamAt(0);
  ASSERT_NE(mode->Enum(), nullptr);
  // A parameter holds its list either as an enum or as a bitmap, and the getter for the other kind
  // gives null. Code that reads the list must test which one is there.
  EXPECT_EQ(mode->Bitmap(), nullptr);
  EXPECT_EQ(mode->Enum()->CountItems(), 2);
  // Items are indexed in the order of the text and not by value: the entry with value 0x10 is at
  // index 1.
  EXPECT_EQ(mode->Enum()->ItemAt(1)->Value(), 0x10u);
  EXPECT_EQ(mode->DefaultValue(), 2u);  // the first value, over the earlier default
  const HCIParamInfo_t* flags = m_db->CommandAt(0)->ParamAt(1);
  // Asserted, as the next line dereferences it. The bitmap shares the item interface of the enum,
  // so names and values are read in the same way.
  ASSERT_NE(flags->Bitmap(), nullptr);
  EXPECT_STREQ(flags->Bitmap()->ItemAt(1)->Name(), "B");
}

// ---- Attributes and the model's setters ------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Attributes, CheckTest,
    ::testing::Values(
        Case_t{InSection("    PARAM \"P\" uint8 min = 1 min = 2;"), eSTAT_parse_error, "Duplicate minimum"},
        Case_t{InSection("    PARAM \"P\" uint8 max = 1 max = 2;"), eSTAT_parse_error, "Duplicate maximum"},
        Case_t{InSection("    PARAM \"P\" uint8 binary_message_only encode_value = 1 encode_value = 2;"), eSTAT_parse_error,
               "Duplicate encode_value"},
        Case_t{InSection("    PARAM \"P\" uint8 not_in_binary_message decode_value = 1 decode_value = 2;"),
               eSTAT_parse_error, "Duplicate decode_value"},
        Case_t{InSection("    PARAM \"P\" utf8 [4] valid_length = 1 valid_length = 2;"), eSTAT_parse_error,
               "Duplicate valid_length"},
        Case_t{InSection("    PARAM \"P\" uint8 present_if ( 1 = 1 ) present_if ( 1 = 1 );"), eSTAT_parse_error,
               "Duplicate present_if"},
        Case_t{InSection("    PARAM \"P\" uint8 enabled_if ( 1 = 1 ) enabled_if ( 1 = 1 );"), eSTAT_parse_error,
               "Duplicate enabled_if"},
        Case_t{InSection("    PARAM \"P\" uint8 present_if ( 1 = 1 ) enabled_if ( 1 = 1 );"), eSTAT_exclusive_or_missing_construct,
               "present_if and enabled_if are mutually exclusive"},
        Case_t{InSection("    PARAM \"P\" uint8 enabled_if ( 1 = 1 ) present_if ( 1 = 1 );"), eSTAT_exclusive_or_missing_construct,
               "present_if and enabled_if are mutually exclusive"},
        Case_t{InSection("    PARAM \"P\" uint8 note \"a\" note \"b\";"), eSTAT_parse_error, "Duplicate note"},
        Case_t{InSection("    PARAM \"P\" uint8 default = 256;"), eSTAT_value_out_of_bounds, "Default out of range"},
        Case_t{InSection("    PARAM \"P\" uint8 min = 3 default = 2;"), eSTAT_value_out_of_bounds, "Default out of range"},
        Case_t{InSection("    PARAM \"P\" int8 default = -129;"), eSTAT_value_out_of_bounds, "Default out of range"},
        Case_t{InSection("    PARAM \"P\" int8 default = -128;"), 0, ""},
        Case_t{InSection("    PARAM \"P\" uint8 valid_length = 1;"), eSTAT_parse_error,
               "valid_length is only allowed for text and byte array parameters"},
        // Message attributes come in pairs on command parameters.
        Case_t{InSection("    PARAM \"P\" uint8 binary_message_only;"), eSTAT_exclusive_or_missing_construct,
               "binary_message_only needs an encode_value"},
        Case_t{InSection("    PARAM \"P\" uint8 encode_value = 1;"), eSTAT_exclusive_or_missing_construct,
               "encode_value needs binary_message_only"},
        Case_t{InSection("    PARAM \"P\" uint8 not_in_binary_message;"), eSTAT_exclusive_or_missing_construct,
               "not_in_binary_message needs a decode_value"},
        Case_t{InSection("    PARAM \"P\" uint8 decode_value = 1;"), eSTAT_exclusive_or_missing_construct,
               "decode_value needs not_in_binary_message"},
        Case_t{InSection("    PARAM \"P\" uint8 binary_message_only encode_value = 1 not_in_binary_message "
                         "decode_value = 1;"),
               eSTAT_exclusive_or_missing_construct, "binary_message_only and not_in_binary_message are mutually exclusive"},
        Case_t{InSection("    CC_PARAM \"P\" uint8 binary_message_only decode_value = 1;"), 0, ""},
        Case_t{"EVENT \"E\" 1 { PARAM \"P\" uint8 not_in_binary_message binary_message_only; }", 0, ""}));

// ---- Bitfields ----------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Bitfields, CheckTest,
    ::testing::Values(
        Case_t{InSection("    PARAM \"A\" uint8 { 7 : 4 };\n    PARAM \"B\" uint8 { 3 : 0 };"), 0, ""},
        Case_t{InSection("    PARAM \"A\" uint8 { 7 : 4 };\n    PARAM \"B\" uint8 { 2 : 0 };"), eSTAT_improperly_ordered_parameters,
               "Improperly sequenced bitfield parameter"},
        Case_t{InSection("    PARAM \"A\" uint8 { 6 : 0 };"), eSTAT_improperly_ordered_parameters,
               "Improperly allocated bits in bitfield parameter"},
        Case_t{InSection("    PARAM \"A\" uint8 { 7 : 4 };"), eSTAT_improperly_ordered_parameters, "Incomplete bitfield parameters"},
        Case_t{InSection("    PARAM \"A\" uint8 { 7 : 4 };\n    PARAM \"B\" uint16;"), eSTAT_improperly_ordered_parameters,
               "Improperly sequenced bitfield parameter"},
        Case_t{InSection("    PARAM \"A\" uint16 { 15 : 8 };\n    PARAM \"B\" uint8 { 7 : 0 };"), 0, ""},
        Case_t{InSection("    PARAM \"A\" uint32 big_endian { 31 : 1 };\n    PARAM \"B\" bool in uint32 { 0 };"), 0,
               ""},
        Case_t{InSection("    PARAM \"A\" bool in uint8 { 7 };\n    PARAM \"B\" uint8 { 6 : 0 };"), 0, ""},
        Case_t{InSection("    PARAM \"A\" uint8 { 7 : 4 };\n"
                         "    PARAM \"X\" uint8 { 3 : 2 } not_in_binary_message decode_value = 1;\n"
                         "    PARAM \"B\" uint8 { 3 : 0 };"),
               0, ""},
        Case_t{InSection("    PARAM \"X\" uint8 { 3 : 2 } not_in_binary_message decode_value = 1;"), 0, ""},
        // Bit numbers outside the container, or the wrong way round, fit no parameter.
        Case_t{InSection("    PARAM \"A\" uint8 { 8 : 0 };"), eSTAT_improperly_ordered_parameters,
               "Improperly allocated bits in bitfield parameter"},
        Case_t{InSection("    PARAM \"A\" uint8 { 263 : 0 };"), eSTAT_improperly_ordered_parameters,
               "Improperly allocated bits in bitfield parameter"},
        Case_t{InSection("    PARAM \"A\" uint8 { 0 : 7 };"), eSTAT_improperly_ordered_parameters,
               "Improperly allocated bits in bitfield parameter"},
        Case_t{InSection("    CC_PARAM \"A\" uint16 { 16 : 0 };"), eSTAT_improperly_ordered_parameters,
               "Improperly allocated bits in bitfield parameter"},
        Case_t{"EVENT \"E\" 1 { PARAM \"A\" bool in uint32 { 32 }; }", eSTAT_improperly_ordered_parameters,
               "Improperly allocated bits in bitfield parameter"},
        Case_t{"EVENT \"E\" 1 { PARAM \"A\" uint8 { 7 : 4 }; }", 0, ""}));  // event params are not grouped

// ---- References between parameters ---------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    References, CheckTest,
    ::testing::Values(
        Case_t{InSection("    PARAM \"L\" uint8 not_in_binary_message decode_value = \"D\";\n    PARAM \"D\" uint8;"),
               eSTAT_improperly_ordered_parameters, "Missing decode_value dependent parameter in \"L\""},
        Case_t{InSection("    PARAM \"D\" uint8;\n    PARAM \"L\" uint8 not_in_binary_message decode_value = \"D\";"), 0,
               ""},
        Case_t{InSection("    PARAM \"L\" uint8 binary_message_only encode_value = StringLength ( \"N\" );\n"
                         "    PARAM \"N\" utf8 [8] omit_pad_bytes;"),
               0, ""},
        Case_t{InSection("    PARAM \"L\" uint8 binary_message_only encode_value = ( \"M\" + 1 );"), eSTAT_improperly_ordered_parameters,
               "Missing encode_value dependent parameter in \"L\""},
        Case_t{InSection("    PARAM \"N\" utf8 [8] valid_length = \"L\";\n    PARAM \"L\" uint8;"), 0, ""},
        Case_t{InSection("    CC_PARAM \"N\" utf8 [8] valid_length = \"L\";\n    CC_PARAM \"L\" uint8;"),
               eSTAT_improperly_ordered_parameters, "Missing or invalid valid_length dependent parameter in \"N\""},
        Case_t{InSection("    CC_PARAM \"N\" utf8 [8] valid_length = StringLength ( \"N\" );"), 0, ""},
        Case_t{"EVENT \"E\" 1 { PARAM \"N\" utf8 [8] valid_length = \"L\"; PARAM \"L\" uint8; }", eSTAT_improperly_ordered_parameters,
               "Missing or invalid valid_length dependent parameter in \"N\""},
        Case_t{InSection("    PARAM \"M\" uint8 min = \"M\";"), eSTAT_improperly_ordered_parameters,
               "Missing min dependent parameter in \"M\""},
        Case_t{InSection("    PARAM \"A\" uint8;\n    PARAM \"M\" uint8 max = ( \"A\" * 2 );"), 0, ""},
        Case_t{InSection("    PARAM \"M\" uint8 max = if ( \"Z\" = 1 ) then 1 else 2;"), eSTAT_improperly_ordered_parameters,
               "Missing max dependent parameter in \"M\""},
        Case_t{"EVENT \"E\" 1 { PARAM \"M\" uint8 min = \"Z\"; }", eSTAT_improperly_ordered_parameters,
               "Missing min dependent parameter in \"M\""},
        Case_t{InSection("    PARAM \"D\" utf8 [8] valid_length = ByteArrayValidLength ( \"D\" );"), eSTAT_improperly_ordered_parameters,
               "Missing or invalid valid_length dependent parameter in \"D\""},
        Case_t{InSection("    PARAM \"D\" uint8 [8] omit_pad_bytes valid_length = ByteArrayValidLength ( \"D\" );"), 0,
               ""},
        Case_t{InSection("    PARAM \"D\" uint8 [8] valid_length = StringLength ( \"D\" );"), eSTAT_improperly_ordered_parameters,
               "Missing or invalid valid_length dependent parameter in \"D\""},
        Case_t{InSection("    PARAM \"P\" uint8 present_if ( \"S\" = 0 );\n    CC_PARAM \"S\" uint8;"), eSTAT_improperly_ordered_parameters,
               "Missing present_if dependent parameter in \"P\""},
        Case_t{InSection("    PARAM \"P\" uint8 enabled_if ( ( 1 = 1 ) and ( \"Q\" = 0 ) );"), eSTAT_improperly_ordered_parameters,
               "Missing enabled_if dependent parameter in \"P\""},
        Case_t{InSection("    CC_PARAM \"S\" uint8;\n    CC_PARAM \"P\" uint8 present_if ( \"S\" = 0 );"), 0, ""},
        Case_t{InSection("    PARAM \"Handle\" connhandle16;\n    PARAM \"handle\" uint8;"), eSTAT_improperly_ordered_parameters,
               "Duplicate parameter name \"handle\" in structure \"Cmd\" "},
        Case_t{InSection("    CC_PARAM \"Handle\" connhandle16;\n    CC_PARAM \"handle\" uint8;"), 0, ""},
        Case_t{"EVENT \"E\" 1 { PARAM \"Handle\" connhandle16; PARAM \"Handle\" uint8; }", 0, ""}));

// ---- The Status return parameter of HCIDef.txt ------------------------------------

TEST_F(DefinitionTest, HCIDefCommandsWithoutReturnParametersGetAStatus) {
  // Two commands differ only in whether they have a CC_PARAM of their own, and the same text is
  // loaded under three names. Any difference between the loads can therefore come only from the
  // file name.
  const std::string text = InSection("    PARAM \"A\" uint8;") +
                           "SECTION \"More\" 2 { COMMAND \"WithResult\" 1 { CC_PARAM \"Result\" uint8; } }";
  ASSERT_EQ(Load(text, "HCIDef.txt"), 0);
  const HCICommandInfo_t* plain = m_db->FindCommandByName("Cmd");
  // The text gives this command a PARAM but no CC_PARAM, so the one counted here was added by the
  // load. Ordinary parameters do not stop the addition; only return parameters are considered.
  ASSERT_EQ(plain->CountCCParams(), 1);
  EXPECT_STREQ(plain->CCParamAt(0)->Name(), "Status");
  // The added parameter has a one-byte error code type, the same errorcode8 that a definition
  // would write out for a "Status".
  EXPECT_EQ(plain->CCParamAt(0)->Type(), eHCIPT_errorcode8);
  const HCICommandInfo_t* with_result = m_db->FindCommandByName("WithResult");
  ASSERT_EQ(with_result->CountCCParams(), 1);  // its own cc params stay as they are
  EXPECT_STREQ(with_result->CCParamAt(0)->Name(), "Result");

  // The same text under another name must load without the addition. A Status carried over from
  // the previous load would show below as a count of 1, and the command is looked up anew because
  // the earlier pointer came from that load.
  ASSERT_EQ(Load(text, "Other.txt"), 0);
  EXPECT_EQ(m_db->FindCommandByName("Cmd")->CountCCParams(), 0);
  // The name is compared as given: a database of another name reads its own file.
  ASSERT_EQ(Load(text, "hcidef.txt"), 0);
  // A count of 0 shows that the comparison is case-sensitive: "hcidef.txt" is treated like
  // "Other.txt", not like "HCIDef.txt".
  EXPECT_EQ(m_db->FindCommandByName("Cmd")->CountCCParams(), 0);
}

}  // namespace
