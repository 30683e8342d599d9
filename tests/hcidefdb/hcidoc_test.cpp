// The HTML documentation page: its exact pieces, what is listed where for a
// chip, escaping of every inserted text, failures, and the chip-name check.
#include <gtest/gtest.h>

#include <string>

#include "deftestsupport.h"
#include "hcidefdb/hcidocgenerator.h"
#include "testenv.h"

namespace {

using deftest::DefinitionTest;

// Sections interleave by opcode (Alpha, Gamma, Alpha, vendor); names, comments
// and documentation carry characters that HTML must not see raw. (Only vendor
// commands may be documented, and each of their parameters except "Status"
// and array elements must be.)
const char* const cDefinitions = R"DEF(
SECTION "Alpha <b>&\"x\"" 0x01
{
    COMMAND "Plain" 0x0001
    {
        PARAM "X" uint8;
    }
    COMMAND "Plain_Unsupported" 0x0003
    {
        devs "JQN2091" = 0
        PARAM "X" uint8;
    }
}

SECTION "Gamma" 0x01
{
    COMMAND "Gamma_One" 0x0002
    {
        PARAM "G" uint8;
    }
}

SECTION "0: Vendor-specific Commands" 0x3F
{
    COMMAND "Doc_No_Params" 0x0001
    {
        devs "*" = 1
        doc "Takes nothing."
    }
    COMMAND "Doc_Unsupported" 0x0005
    {
        devs "JQN2091" = 0, "JQN4" = 1
        doc "Only on the other chip."
    }
    COMMAND "Doc_All_Undocumented" 0x0006
    {
        devs "JQN" = 1
        doc "Parameters without words."
        PARAM "Status" uint8;
        PARAM "Data[1]" uint8;
    }
    COMMAND "Evil<i>&\"Cmd\"" 0x0012
    {
        devs "JQN20" = 1 ( "Needs <patch> & \"more\"" )
        doc "Uses <script>alert(1)</script> & \"quotes\"."
        PARAM "Mode" uint8 doc "Mode." enum { {0, "Off<"}, {1, "On&"}, {2, "Auto\""} };
        PARAM "Flags" uint8 doc "Flags." bitmap { {1, "F1"}, {2, "F2"}, {128, "F8"} };
        PARAM "Zero" uint8 doc "Zero." enum { {0, "Nothing"} };
        PARAM "Maybe" uint8 doc "Conditional." present_if ( "Mode" != 0 );
        PARAM "Abstract" uint32 doc "Abstract." not_in_binary_message decode_value = 4;
        PARAM "Field_High" uint16 { 15 : 12 } doc "High.";
        PARAM "Field" uint16 { 11 : 4 } doc "Field.";
        PARAM "Field_Low" uint16 { 3 : 0 } doc "Low.";
        PARAM "Bit_High" uint32 { 31 : 6 } doc "High.";
        PARAM "Bit" bool in uint32 { 5 } doc "Bit.";
        PARAM "Bit_Low" uint32 { 4 : 0 } doc "Low.";
        PARAM "Label Unicode-16" uint8 [16] doc "Wide.";
        PARAM "Blob" uint8 [1] doc "One.";
        PARAM "Tail" uint8 [20] omit_pad_bytes doc "Tail.";
        CC_PARAM "Status" errorcode8;
        CC_PARAM "Count[1]" uint8;
    }
}

EVENT "Seen" 0x05
{
    PARAM "Status" errorcode8;
}

EVENT "Not<Seen>" 0x2F
{
    devs "JQN2091" = 0, "JQN4" = 1 ( "Only & later" )
    PARAM "Status" errorcode8;
}

EVENT "Commented" 0x30
{
    devs "JQN" = 1 ( "Say \"hi\"" )
    PARAM "Status" errorcode8;
}
)DEF";

class HCIDocTest : public DefinitionTest {
 protected:
  // Loads the text as the HCI database and writes its page.
  std::string Page(const std::string& definitions, bool hci = true, const char* chip = "JQN2091",
                   const char* title = "JQN2091 Commands and Events") {
    EXPECT_EQ(0, Load(definitions, "HCIDef.txt"));
    const std::string path = testenv::Dir() + "/page.html";
    HCIDocGenerator_t generator;
    EXPECT_EQ(0, generator.Generate(*m_db, hci, chip, title, path.c_str()));
    return testenv::ReadFile(path);
  }

  // The page between the heading of the named command's definition and the next one.
  static std::string Definition(const std::string& page, const std::string& anchor) {
    const size_t start = page.find("<a id=\"CMDDEF " + anchor + "\"");
    if (start == std::string::npos) return std::string();
    size_t end = page.find("<div class=\"box\">", start);
    if (end == std::string::npos) end = page.find("<h1><a id=\"Supported Events\"", start);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
};

using testenv::CountOf;

TEST_F(HCIDocTest, TheSampleFileHasOneTitleAndTheHeadingTwice) {
  const std::string page = Page(testenv::ReadFile(deftest::DataDir() + "/hcidef_sample.txt"));
  EXPECT_EQ(1u, CountOf(page, "<title>JQN2091 Commands and Events</title>"));
  EXPECT_EQ(0u, page.find("<html>\n<head>\n<title>JQN2091 Commands and Events</title>\n</head>\n<body>\n"
                          "<style type=\"text/css\">\nh1  {   font-family: sans-serif;\n"));
  EXPECT_EQ(1u, CountOf(page, "div.box { border: solid; border-width: 4; width: 100% }\n</style>\n"
                              "<h1 align=center>JQN2091 Commands and Events</h1>\n<p align=center>"));
  const std::string tail = "</table>\n</body>\n</html>\n";
  ASSERT_GE(page.size(), tail.size());
  EXPECT_EQ(tail, page.substr(page.size() - tail.size()));
  // A documented command supported only on another chip is listed nowhere.
  EXPECT_EQ(std::string::npos, page.find("Vendor_Write_Config_Block"));
}

TEST_F(HCIDocTest, ContentsListSectionRunsAndDocumentedSupportedCommands) {
  const std::string page = Page(cDefinitions);
  const std::string ind = "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;";
  const std::string alpha = "<tr align=\"left\"><td>" + ind +
                            "<a href=\"#SECTION Alpha ~3Cb~3E~26~22x~22\">Section Alpha &lt;b&gt;&amp;&quot;x&quot;"
                            "</a></td><td></td></tr>\n";
  const std::string contents =
      "<h1>Contents</h1>\n<table border=\"0\" width=\"100%\">\n"
      "<tr align=\"left\"><td><a href=\"#Supported Commands\">1. Supported Commands</a></td><td></td></tr>\n" + alpha +
      "<tr align=\"left\"><td>" + ind + "<a href=\"#SECTION Gamma\">Section Gamma</a></td><td></td></tr>\n" + alpha +
      "<tr align=\"left\"><td>" + ind + "<a href=\"#SECTION 0: Vendor-specific Commands\">Section 0: Vendor-specific "
      "Commands</a></td><td></td></tr>\n"
      "<tr align=\"left\"><td><a href=\"#Command Definitions\">2. Corvanta-Specific Command Definitions</a></td>"
      "<td></td></tr>\n"
      "<tr align=\"left\"><td>" + ind + "<a href=\"#CMDDEF Doc_No_Params\">Doc_No_Params</a></td><td>0xFC01</td></tr>\n"
      "<tr align=\"left\"><td>" + ind + "<a href=\"#CMDDEF Doc_All_Undocumented\">Doc_All_Undocumented</a></td>"
      "<td>0xFC06</td></tr>\n"
      "<tr align=\"left\"><td>" + ind + "<a href=\"#CMDDEF Evil~3Ci~3E~26~22Cmd~22\">Evil&lt;i&gt;&amp;&quot;Cmd"
      "&quot;</a></td><td>0xFC12</td></tr>\n"
      "<tr align=\"left\"><td><a href=\"#Supported Events\">3. Supported Events</a></td><td></td></tr>\n"
      "</table>\n\n\n";
  EXPECT_NE(std::string::npos, page.find(contents)) << page.substr(0, 4000);
}

TEST_F(HCIDocTest, SectionTablesLinkTheDocumentedAndMarkTheUnsupported) {
  const std::string page = Page(cDefinitions);
  const std::string open =
      "<tr align=\"left\"><td><table border=\"1\">\n<tr align=\"left\"><th>Command Name</th><th>&nbsp;OCF&nbsp;"
      "</th><th>Supported</th><th>Comments</th></tr>";
  const std::string close = "</table></td><td></td></tr>\n";
  auto heading = [](const std::string& anchor, const std::string& text, const char* ogf) {
    return "<tr><td>&nbsp;</td><td></td></tr><tr align=\"left\"><td><h2>\n<a id=\"SECTION " + anchor +
           "\" name=\"SECTION " + anchor + "\">Section " + text + "</a></h2></td><td>OGF&nbsp;" + ogf + "</td>\n";
  };
  const std::string alpha = heading("Alpha ~3Cb~3E~26~22x~22", "Alpha &lt;b&gt;&amp;&quot;x&quot;", "0x01");
  const std::string expected =
      "<h1><a id=\"Supported Commands\" name=\"Supported Commands\">1. Supported Commands</a></h1>\n"
      "<table border=\"0\" width=\"100%\">\n" + alpha + open +
      "<tr align=\"left\"><td>Plain&nbsp;&nbsp;</td><td>&nbsp;0x001&nbsp;</td><td>Yes</td><td>&nbsp;</td></tr>\n" +
      close + heading("Gamma", "Gamma", "0x01") + open +
      "<tr align=\"left\"><td>Gamma_One&nbsp;&nbsp;</td><td>&nbsp;0x002&nbsp;</td><td>Yes</td><td>&nbsp;</td></tr>\n" +
      close + alpha + open +
      "<tr align=\"left\"><td>Plain_Unsupported&nbsp;&nbsp;</td><td>&nbsp;0x003&nbsp;</td><td>No</td><td>&nbsp;</td>"
      "</tr>\n" + close +
      heading("0: Vendor-specific Commands", "0: Vendor-specific Commands", "0x3F") + open +
      "<tr align=\"left\"><td><a href=\"#CMDDEF Doc_No_Params\">Doc_No_Params</a>&nbsp;&nbsp;</td><td>&nbsp;0x001"
      "&nbsp;</td><td>Yes</td><td>&nbsp;</td></tr>\n"
      "<tr align=\"left\"><td><a href=\"#CMDDEF Doc_All_Undocumented\">Doc_All_Undocumented</a>&nbsp;&nbsp;</td>"
      "<td>&nbsp;0x006&nbsp;</td><td>Yes</td><td>&nbsp;</td></tr>\n"
      "<tr align=\"left\"><td><a href=\"#CMDDEF Evil~3Ci~3E~26~22Cmd~22\">Evil&lt;i&gt;&amp;&quot;Cmd&quot;</a>"
      "&nbsp;&nbsp;</td><td>&nbsp;0x012&nbsp;</td><td>Yes</td><td>Needs &lt;patch&gt; &amp; &quot;more&quot;"
      "&nbsp;</td></tr>\n" + close + "</table>\n"
      "<h1><a id=\"Command Definitions\" name=\"Command Definitions\">2. Corvanta-Specific Command Definitions</a>"
      "<br><br></h1>\n";
  EXPECT_NE(std::string::npos, page.find(expected));
  // Documented but not on this chip: listed nowhere.
  EXPECT_EQ(std::string::npos, page.find("Doc_Unsupported"));
}

TEST_F(HCIDocTest, ACommandWithoutParametersShowsNoneAndUndocumentedParametersAreLeftOut) {
  const std::string page = Page(cDefinitions);
  const std::string heading = "<p style=\"font-family: sans-serif; margin-bottom: 1em;\"><b><i><u>";
  // Every command of the file answers with a Status, documented without words.
  const std::string status =
      "<table border=\"0\" width=\"100%\" bgcolor=\"#C0C0C0\"><tr><td style=\"font-weight: bold; font-size: 110%;\">"
      "\nStatus\n</td><td align=right>Size: 1 byte</td></tr></table>\n<p>&nbsp;&nbsp;&nbsp;&nbsp;Type: uint8 (error "
      "code per Bluetooth Core Specification)\n</p>\n<p><p><br></p>";
  EXPECT_EQ("<a id=\"CMDDEF Doc_No_Params\"             name=\"CMDDEF Doc_No_Params\">Doc_No_Params</a></h2></td>"
            "<td align=right>OCF&nbsp;0x001</td></tr></table></div>\n"
            "<p style=\"font-family: sans-serif;\"><b><i><u>\nDescription:\n</u></i></b></p>"
            "<p style=\"margin-top: 0em;\">Takes nothing.</p><p><br><br></p>\n\n" +
                heading + "Command Parameters:</u></i></b></p>\n<p>None</p><p><br><br></p>" + heading +
                "Return Parameters:</u></i></b></p>\n" + status +
                "<p><br><br></p><p><br><br><br></p>",
            Definition(page, "Doc_No_Params"));
  const std::string undocumented = Definition(page, "Doc_All_Undocumented");
  EXPECT_NE(std::string::npos, undocumented.find("Command Parameters:</u></i></b></p>\n<p><br><br></p>" + heading +
                                                 "Return Parameters:</u></i></b></p>\n" + status));
  EXPECT_EQ(1u, CountOf(undocumented, "bgcolor=\"#C0C0C0\""));
}

TEST_F(HCIDocTest, ParameterDefinitionsGiveColourSizeAndType) {
  const std::string page = Page(cDefinitions);
  const std::string evil = Definition(page, "Evil~3Ci~3E~26~22Cmd~22");
  ASSERT_FALSE(evil.empty());
  auto block = [](const char* colour, const char* name, const char* size, const char* type) {
    return std::string("<table border=\"0\" width=\"100%\" bgcolor=\"#") + colour +
           "\"><tr><td style=\"font-weight: bold; font-size: 110%;\">\n" + name +
           "\n</td><td align=right>Size: " + size + "</td></tr></table>\n<p>&nbsp;&nbsp;&nbsp;&nbsp;Type: " + type +
           "\n</p>\n<p>";
  };
  struct Case {
    const char* colour;
    const char* name;
    const char* size;
    const char* type;
    const char* after;
  };
  const Case cases[] = {
      {"A0A0FF", "Maybe", "1 byte (if present)", "uint8", "Conditional.</p><p><br></p>"},
      {"FFA0A0", "Abstract", "0 bytes (abstract)", "uint32 (little endian)", "Abstract.</p><p><br></p>"},
      {"C0C0C0", "Field", "8 bits {11:4} in little endian uint16", "unsigned integer", "Field.</p><p><br></p>"},
      {"C0C0C0", "Bit", "1 bit {5} in uint32", "boolean", "Bit.</p><p><br></p>"},
      {"C0C0C0", "Label Unicode-16", "16 bytes", "uint16 array of little endian unicode characters", "Wide."},
      {"C0C0C0", "Blob", "1 byte", "uint8 array", "One."},
      {"C0C0C0", "Tail", "up to 20 bytes", "uint8 array", "Tail."},
      // The undocumented Status return parameter is documented all the same.
      {"C0C0C0", "Status", "1 byte", "uint8 (error code per Bluetooth Core Specification)", "<p><br></p><p><br><br>"},
  };
  for (const Case& c : cases)
    EXPECT_NE(std::string::npos, evil.find(block(c.colour, c.name, c.size, c.type) + c.after)) << c.name;
  // The undocumented second return parameter is not.
  EXPECT_EQ(std::string::npos, evil.find("Count[1]"));
}

TEST_F(HCIDocTest, ValueTablesUseTheWidthOfAllTheirBits) {
  const std::string page = Page(cDefinitions);
  const std::string head =
      "<br><table border=\"1\"><tr align=\"left\"><th>&nbsp;Value&nbsp;</th><th>&nbsp;Description&nbsp;&nbsp;</th>"
      "</tr>";
  auto row = [](const char* value, const char* name) {
    return std::string("<tr align=\"left\"><td>&nbsp;") + value + "&nbsp;</td><td>&nbsp;" + name +
           "&nbsp;&nbsp;</td></tr>";
  };
  EXPECT_NE(std::string::npos,
            page.find("Mode.</p><p>Values (may not be combined bitwise):" + head + row("0x0", "Off&lt;") +
                      row("0x1", "On&amp;") + row("0x2", "Auto&quot;") + "</table></p>\n<p><br></p>"));
  EXPECT_NE(std::string::npos, page.find("Flags.</p><p>Values (may be combined bitwise):" + head + row("0x01", "F1") +
                                         row("0x02", "F2") + row("0x80", "F8") + "</table></p>\n<p><br></p>"));
  EXPECT_NE(std::string::npos, page.find("Zero.</p><p>Values (may not be combined bitwise):" + head +
                                         row("0x0", "Nothing") + "</table></p>\n"));
}

TEST_F(HCIDocTest, EventsAreAllListedWithTheirSupportAndComment) {
  const std::string page = Page(cDefinitions);
  EXPECT_NE(std::string::npos,
            page.find("<h1><a id=\"Supported Events\" name=\"Supported Events\">3. Supported Events</a></h1>\n"
                      "<table border=\"1\">\n<tr align=\"left\"><th>Event Name</th><th>&nbsp;Event Code&nbsp;</th>"
                      "<th>Supported</th><th>Comments</th></tr>"
                      "<tr align=\"left\"><td>Seen&nbsp;&nbsp;</td><td>&nbsp;0x05&nbsp;</td><td>Yes</td><td>&nbsp;"
                      "</td></tr>\n"
                      "<tr align=\"left\"><td>Not&lt;Seen&gt;&nbsp;&nbsp;</td><td>&nbsp;0x2F&nbsp;</td><td>No</td>"
                      "<td>&nbsp;</td></tr>\n"
                      "<tr align=\"left\"><td>Commented&nbsp;&nbsp;</td><td>&nbsp;0x30&nbsp;</td><td>Yes</td>"
                      "<td>Say &quot;hi&quot;&nbsp;</td></tr>\n</table>\n</body>\n</html>\n"));
}

TEST_F(HCIDocTest, NoInsertedTextReachesThePageRaw) {
  const std::string page = Page(cDefinitions, true, "JQN2091", "JQN2091<x> & \"y\" Commands and Events");
  EXPECT_EQ(1u, CountOf(page, "<title>JQN2091&lt;x&gt; &amp; &quot;y&quot; Commands and Events</title>"));
  EXPECT_EQ(1u, CountOf(page, "Uses &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;quotes&quot;."));
  for (const char* raw : {"<b>&", "<i>&", "<x>", "<script>", "<patch>", "Off<", "On&<", "Auto\"", "<Seen>",
                          "\"x\"", "\"Cmd\"", "\"hi\"", "& \""})
    EXPECT_EQ(std::string::npos, page.find(raw)) << raw;
  // Every link leads to an id of the page.
  for (size_t at = page.find("href=\"#"); at != std::string::npos; at = page.find("href=\"#", at + 1)) {
    const size_t start = at + 7;
    const std::string target = page.substr(start, page.find('"', start) - start);
    EXPECT_NE(std::string::npos, page.find("id=\"" + target + "\"")) << target;
  }
  // Every id and link target is made only of safe characters.
  for (const char* attribute : {"id=\"", "name=\"", "href=\"#"}) {
    for (size_t at = page.find(attribute); at != std::string::npos; at = page.find(attribute, at + 1)) {
      const size_t start = at + std::strlen(attribute);
      const std::string value = page.substr(start, page.find('"', start) - start);
      EXPECT_EQ(std::string::npos, value.find_first_not_of(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 _-.:~"))
          << value;
    }
  }
}

TEST_F(HCIDocTest, LongTextsAreWrittenWhole) {
  // A comment longer than any one formatted piece of the buffered file, given
  // as 100 strings that the reader joins with blanks.
  const std::string piece(200, 'c');
  std::string strings, comment;
  for (int i = 0; i < 100; i++) {
    strings += " \"" + piece + "\"";
    comment += (i ? " " : "") + piece;
  }
  const std::string page = Page("SECTION \"0: Vendor-specific Commands\" 0x3F\n{\n  COMMAND \"Long\" 0x0001\n  {\n"
                                "    devs \"*\" = 1 (" + strings + " \"<\" )\n    doc \"Long.\"\n  }\n}\n");
  EXPECT_NE(std::string::npos, page.find("<td>Yes</td><td>" + comment + " &lt;&nbsp;</td></tr>\n"));
  EXPECT_TRUE(deftest::Assertions().empty());
}

TEST_F(HCIDocTest, ConfigurationDocumentationHasNoHCIParts) {
  const std::string page = Page(cDefinitions, false, nullptr, "Config Items");
  for (const char* absent : {"1. Supported", "2. Corvanta", "3. Supported", "Supported Commands", "Supported Events",
                             "Return Parameters:", "Command Parameters:", "OGF&nbsp;", "OCF&nbsp;"})
    EXPECT_EQ(std::string::npos, page.find(absent)) << absent;
  EXPECT_NE(std::string::npos,
            page.find("<tr align=\"left\"><td><a href=\"#CMDDEF Doc_No_Params\">Doc_No_Params</a></td><td>0xFC01</td>"
                      "</tr>\n<tr align=\"left\"><td><a href=\"#CMDDEF Doc_Unsupported\">"));
  EXPECT_NE(std::string::npos, page.find("</table>\n\n\n<h1>Configuration Item Definitions<br><br></h1>\n"));
  EXPECT_NE(std::string::npos, page.find("Doc_No_Params</a></h2></td><td align=right>Type&nbsp;code&nbsp;0x01</td>"));
  EXPECT_NE(std::string::npos,
            page.find("<u>Parameters:</u></i></b></p>\n<p>None</p><p><br><br></p><p><br><br><br></p>"));
  EXPECT_EQ(std::string::npos, page.find("<tr align=\"left\"><td>Plain"));
}

TEST_F(HCIDocTest, AFileThatCannotBeCreatedIsReportedAndNothingWritten) {
  ASSERT_EQ(0, Load(cDefinitions, "HCIDef.txt"));
  const std::string path = testenv::Dir() + "/missing/page.html";
  HCIDocGenerator_t generator;
  EXPECT_LT(generator.Generate(*m_db, true, "JQN2091", "T", path.c_str()), 0);
  EXPECT_FALSE(testenv::FileExists(path));
}

TEST_F(HCIDocTest, AFailedWriteEndsTheGeneration) {
  ASSERT_EQ(0, Load(cDefinitions, "HCIDef.txt"));
  // Every write to this device fails (no space); the page is larger than the buffer.
  {
    HCIDocGenerator_t generator;
    EXPECT_LT(generator.Generate(*m_db, true, "JQN2091", "T", "/dev/full"), 0);
  }
  // The failed write is the last one, and the destructor closes the file quietly.
  EXPECT_TRUE(deftest::Assertions().empty()) << deftest::Assertions().front();
}

TEST(HCIDocChipName, AcceptedAndRefusedNames) {
  const char* const invalid =
      "An invalid chip name has been entered.  Examples would be JQN2091, JQN2087B or JQN4512B0.";
  const char* const empty = "No chip name has been entered.  Examples would be JQN2091, JQN2087B or JQN4512B0.";
  struct Case {
    const char* name;
    const char* refusal;
  } const cases[] = {
      {"JQN2091", nullptr}, {"JQN2087B", nullptr}, {"JQN4512B0", nullptr}, {"JQN4", nullptr},
      {"JQN20", nullptr},   {"jqn2091", invalid},  {"JQN2", invalid},      {"JQN3000", invalid},
      {"XJQN2091", invalid}, {" JQN2091", invalid}, {"Jqn4512", invalid},  {"", empty},
      {nullptr, empty},
  };
  for (const Case& c : cases) {
    const char* refusal = HCIDocChipNameRefusal(c.name);
    if (c.refusal == nullptr)
      EXPECT_EQ(nullptr, refusal) << c.name;
    else
      EXPECT_STREQ(c.refusal, refusal) << (c.name ? c.name : "(null)");
  }
}

}  // namespace
