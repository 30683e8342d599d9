// The configuration-data language, parser and entry encoder: tables of small
// sources with the records or the error report they must give, against the
// shipped definitions of defs/ConfigDefs and small definitions of the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "download/configdataentry.h"
#include "download/configfileparser.h"
#include "download/configmap.h"
#include "imagetestsupport.h"
#include "testenv.h"
#include "win32support/bufferedfile.h"

namespace {

struct Parsed {
  status_t status = 0;
  std::string error;
  std::string notes;
  imagetest::Records records;
  imagetest::Records direct;
  std::vector<XDATAGap_t> gaps;

  std::string Hex(int32 i) const {
    std::string out;
    char pair[4];
    for (int32 k = 0; k < records[i].Length(); k++) {
      std::snprintf(pair, sizeof pair, k ? " %02X" : "%02X", records[i].Data()[k]);
      out += pair;
    }
    return out;
  }
  // All configuration bytes in record order.
  std::vector<uint8> Bytes() const {
    std::vector<uint8> out;
    for (int32 i = 0; i < records.Count(); i++)
      out.insert(out.end(), records[i].Data(), records[i].Data() + records[i].Length());
    return out;
  }
};

void UseShippedDefinitions() { SetConfigDefsFolder(HARPWISE_CONFIGDEFS_DIR); }

// The parse state of the tests' parses, one after the other, as an image set
// keeps one between its loads.
ConfigParseState_t g_state;

// Parses the text as the file name in the test folder. An FW2 test is made
// first, as the loaders do.
void ParseText(Parsed& out, const std::string& text, bool arm = false, uint8 max = 16,
               const std::string& name = "src.cgs") {
  UseShippedDefinitions();
  const std::string path = imagetest::WriteText(name, text);
  g_state.source = TestConfigSourceFW2Text(text.data(), text.size());
  BufferedFile_t file;
  ASSERT_EQ(file.Open(path.c_str(), eFM_read), 0);
  XDATAGapList_t gaps(8);
  g_state.map.Clear();
  ConfigFileParser_t parser(g_state);
  out.status = parser.ParseConfigFile(&file, &out.records.list, arm ? &out.direct.list : nullptr, arm, &gaps, max, 0,
                                      &out.error, &out.notes);
  file.Close();
  while (gaps.CountItems() > 0) {
    XDATAGap_t* g = gaps.RemoveFirstItem();
    out.gaps.push_back(*g);
    delete g;
  }
}

const char* const k8051 = "DEFINITION <demo8051_current.txt>\n";
const char* const cARM = "DEFINITION <demoarm_current.txt>\n";
const char* const cFW2 = "# DO NOT EDIT MANUALLY: FW2 IncludeDSCRC32\nDEFINITION \"demofw2.hdf\"\n";

std::string Fw2Source(const std::string& body) {
  // The FW2 definition is found beside the source.
  testenv::WriteFile(imagetest::PathFor("demofw2.hdf"),
                     testenv::ReadFile(std::string(HARPWISE_CONFIGDEFS_DIR) + "/demofw2.hdf"));
  return std::string(cFW2) + body;
}

std::string Report(const std::string& file, int line, const char* after, const std::string& token,
                   const char* message) {
  // A punctuation token has no comma before "error".
  const char* comma = token[0] == '\'' ? "" : ",";
  return "PARSE ERROR, " + imagetest::PathFor(file) + " line " + std::to_string(line) + "," + after + " token " +
         token + comma + " error=\"" + message + "\"\n";
}

std::string HexPairs(size_t count, uint8 first = 0) {
  std::string out;
  char pair[4];
  for (size_t i = 0; i < count; i++) {
    std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", (uint8)(first + i));
    out += pair;
  }
  return out;
}

// A Blob entry of n data bytes (COMMENTED_BYTES has no length limit).
std::string Blob(size_t n, const char* instance = nullptr) {
  std::string s = "ENTRY \"Blob\"";
  if (instance) s += std::string(" = \"") + instance + "\"";
  return s + " { \"Bytes\" = COMMENTED_BYTES { <hex> " + HexPairs(n) + " </hex> } END_COMMENTED_BYTES }\n";
}

// ---- Error reports -------------------------------------------------------------

struct ErrorCase {
  const char* name;
  std::string body;  // after the DEFINITION line
  status_t status;
  int line;
  const char* after;
  const char* token;
  const char* message;
};

TEST(ConfigLanguage, ErrorReportsNameFileLineTokenAndMessage) {
  const std::vector<ErrorCase> cases = {
      {"word 12AB", "12AB\n", eSTAT_parse_error, 1, " after", "ANGLE_BRACKETED_STRING", "Unrecognized token"},
      {"lower-case listing address", "XDATA_GAP_MAP { 0200h", eSTAT_parse_error, 2, " after", "'{'",
       "Unrecognized token"},
      {"bad integer", "XDATA_GAP_MAP {\n 0x1G", eSTAT_parse_error, 2, " after", "'{'", "Invalid integer value"},
      {"hex record length", "ENTRY \"Code Patch\" {\n CODE {\n :0410000012100022\n", eSTAT_parse_error, 3, " after",
       "'{'", "Invalid hex record"},
      {"NUL escape", "ENTRY \"Local Name\" { \"Name\" = \"a\\x00\" }", eSTAT_parse_error, 2, " after", "'='",
       "Illegal escape sequence in quoted string"},
      {"unknown escape", "ENTRY \"Local Name\" { \"Name\" = \"a\\n\" }", eSTAT_parse_error, 2, " after", "'='",
       "Illegal escape sequence in quoted string"},
      {"unicode zero", "ENTRY \"Blob\" { \"Bytes\" = UNICODE \"\\x0000\" }", eSTAT_parse_error, 2, " after", "UNICODE",
       "Illegal escape sequence in unicode string"},
      {"unterminated", "ENTRY \"Local\n", eSTAT_parse_error, 2, " after", "ENTRY", "Unterminated string"},
      {"illegal character", "ENTRY @", eSTAT_parse_error, 2, " after", "ENTRY", "Illegal token"},
      {"end inside CODE", "ENTRY \"Boot Code\" {\n CODE {\n :0410000012100022A8\n", eSTAT_parse_error, 4, "", "#0",
       "syntax error"},
      {"second INCLUDE", "INCLUDE INCLUDE \"x\"", eSTAT_parse_error, 2, " after", "INCLUDE", "Illegal construct"},
      {"second INCLUDE on the next line", "INCLUDE\nINCLUDE \"x\"", eSTAT_parse_error, 3, " after", "INCLUDE",
       "Illegal construct"},
      {"INCLUDE of no string", "INCLUDE 5", eSTAT_parse_error, 2, " after", "INT_VALUE", "Illegal construct"},
      {"missing include", "INCLUDE \"nothere.inc\"", (status_t)0xC0000002, 2, " after", "QUOTED_STRING",
       "Error opening include file"},
      {"unknown item", "ENTRY \"No Such Item\"\n{ }", eSTAT_unrecognized_enum_name, 3, "", "'{'",
       "Entry name is not present in the specified definition"},
      {"second DEFINITION", "DEFINITION <x>", eSTAT_parse_error, 2, "", "DEFINITION", "syntax error"},
      {"gap past XDATA", "XDATA_GAP_MAP { 0x7B00 0x101 *** GAP *** }", eSTAT_parse_error, 2, "", "'*'",
       "Invalid XDATA gap"},
      {"fs out of range", "fs_in_patch_ram(29)", eSTAT_parse_error, 2, "", "')'", "FS in patch RAM out of range"},
      {"angle string too long", "", eSTAT_parse_error, 1, " after", "DEFINITION", "Maximum string length exceeded"},
      {"word too long", std::string(522, 'A'), eSTAT_parse_error, 1, " after", "ANGLE_BRACKETED_STRING",
       "Token length exceeds maximum"},
      {"extra parameter", "ENTRY \"Patch Call\" { \"Target\" = 1 \"Target\" = 2 }", eSTAT_extra_parameter, 2, "", "'}'",
       "Extra parameter \"Target\""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = std::string(k8051) + c.body;
    if (std::string(c.name) == "angle string too long") text = "DEFINITION <" + std::string(513, 'a') + ">\n";
    Parsed p;
    ParseText(p, text);
    EXPECT_EQ(p.status, c.status);
    const char* token = c.token;
    EXPECT_EQ(p.error, Report("src.cgs", c.line, c.after, token, c.message));
  }
}

TEST(ConfigLanguage, ContentErrorsCarryTheStatusText) {
  struct Case {
    const char* name;
    std::string body;
    status_t status;
  } cases[] = {
      {"or shares a bit", "ENTRY \"UART Config\" { \"Baud\" = 1 \"Flow\" = \"None\" \"Features\" = \"Sniff\" | \"Low power\" }",
       eSTAT_invalid_parameter},
      {"enum member unknown", "ENTRY \"UART Config\" { \"Flow\" = \"XON\" }", eSTAT_unrecognized_enum_name},
      {"no such parameter", "ENTRY \"UART Config\" { \"Parity\" = 1 }", eSTAT_extra_parameter},
      {"bank 3 below 0x8000", "ENTRY \"Boot Code\" { \"Load address\" = 0 CODE { :0110000300EC } }",
       eSTAT_address_out_of_range},
      {"record type 1", "ENTRY \"Boot Code\" { \"Load address\" = 0 CODE { :0110000100EE } }", eSTAT_address_out_of_range},
      {"RELOCATABLE after CODE",
       "XDATA_GAP_MAP { 0x1000 0x100 *** GAP *** }\n"
       "ENTRY \"Code Patch\" { CODE { :0110000000EF } \"Patch in address\" = RELOCATABLE(0x1000) }",
       eSTAT_cfg_relocatable_after_code},
      {"RELOCATABLE twice",
       "ENTRY \"Code Patch\" { \"Patch in address\" = RELOCATABLE(0x1000) \"Patch in address\" = RELOCATABLE(0x1000) }",
       eSTAT_cfg_relocatable_twice},
      {"RELOCATABLE boot code", "ENTRY \"Boot Code\" { \"Load address\" = RELOCATABLE(0x1000) }", eSTAT_parse_error},
      {"code outside every gap", "ENTRY \"Code Patch\" { \"Patch in address\" = 1 CODE { :0110000000EF } }",
       eSTAT_cfg_xdata_collision},
      {"internal ref without RELOCATABLE",
       "XDATA_GAP_MAP { 0x1000 0x100 *** GAP *** }\n"
       "ENTRY \"Code Patch\" { \"Patch in address\" = 1 CODE { :0210000010009E INTERNAL_ADDR_REF(0x1000 = 0x1000) } }",
       eSTAT_cfg_internal_ref_not_relocatable},
      {"internal ref mismatch",
       "ENTRY \"Code Patch\" { \"Patch in address\" = RELOCATABLE(0x1000) CODE { :0210000010009E "
       "INTERNAL_ADDR_REF(0x1000 = 0x1001) } }",
       eSTAT_cfg_internal_ref_mismatch},
      {"CODE on an item without code", "ENTRY \"Patch Call\" { CODE { :0110000000EF } }", eSTAT_extra_parameter},
      {"UNIT outside every gap",
       "XDATA_GAP_MAP { 0x1000 0x100 *** GAP *** }\nENTRY \"Patch Call\" { \"Target\" = 1 XDATA_USED_BY_PATCH { XDATA 0x2000 0x10 UNIT\n } }",
       eSTAT_cfg_xdata_collision},
      {"no room to relocate",
       "XDATA_GAP_MAP { 0x100 0x2 *** GAP *** }\n"
       "ENTRY \"Code Patch\" { \"Patch in address\" = RELOCATABLE(0x1000) CODE { :0410000012100022A8 } }",
       eSTAT_cfg_xdata_full},
      {"unknown entry point", "ENTRY \"Patch Call\" { \"Target\" = ENTRY_POINT(\"Nowhere\") }",
       eSTAT_missing_parameter},
      {"DIRECT_LOAD on 8051", "DIRECT_LOAD { \"Address\" = 0x1000 \"Data\" = \"01\" }", eSTAT_parse_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    ParseText(p, std::string(k8051) + c.body);
    EXPECT_EQ(p.status, c.status) << p.error;
    if (c.status != eSTAT_parse_error && c.status != eSTAT_extra_parameter) {
      char code[16];
      std::snprintf(code, sizeof code, "(%08X)", (uint32)c.status);
      EXPECT_NE(p.error.find("Invalid config data content: "), std::string::npos) << p.error;
      EXPECT_NE(p.error.find(code), std::string::npos) << p.error;
    }
  }
}

// ---- Values of tokens -----------------------------------------------------------------

TEST(ConfigLanguage, TokenValuesReachTheEncodedBytes) {
  struct Case {
    const char* name;
    std::string entry;
    std::string bytes;  // the entry's record
  } cases[] = {
      {"negative decimal", "ENTRY \"Device Class\" { \"Class\" = 0200H \"Offset\" = -5 }", "27 00 07 00 02 00 FB"},
      {"escapes", "ENTRY \"Local Name\" { \"Name\" = \"\\\\\\\"\\x41\" }", "20 00 07 5C 22 41 00"},
      {"unicode", "ENTRY \"Blob\" { \"Bytes\" = UNICODE \"ab\" }", "2B 00 07 61 00 62 00"},
      {"unicode escapes", "ENTRY \"Blob\" { \"Bytes\" = UNICODE \"\\x0041\\x1234\\\"\" }", "2B 00 09 41 00 34 12 22 00"},
      {"commented bytes", "ENTRY \"Blob\" { \"Bytes\" = COMMENTED_BYTES { 0x01 0xA0 # note\n 0xFF } END_COMMENTED_BYTES }",
       "2B 00 06 01 A0 FF"},
      {"enum and bitmap", "ENTRY \"UART Config\" { \"Baud\" = 0x1C200 \"Flow\" = \"RTS/CTS\" \"Features\" = \"Sniff\" | \"Park\" | \"Hold\" }",
       "26 00 0A 00 C2 01 00 01 07 00"},
      {"a UNIT line takes any text", "ENTRY \"Patch Call\" { \"Target\" = 7 XDATA_USED_BY_PATCH { XDATA 0x10 2 ABSOLUTE\n XDATA 0x20 2 ABSOLUTE } }",
       "24 00 05 07 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    ParseText(p, std::string(k8051) + c.entry);
    ASSERT_EQ(p.status, 0) << p.error;
    ASSERT_EQ(p.records.Count(), 2);
    EXPECT_EQ(p.Hex(0), c.bytes);
  }
}

TEST(ConfigLanguage, UnitSkipsTheRestOfItsLine) {
  Parsed p;
  ParseText(p, std::string(k8051) +
                   "XDATA_GAP_MAP { 0x1000 0x100 *** GAP *** }\n"
                   "ENTRY \"Patch Call\" { \"Target\" = 1 XDATA_USED_BY_PATCH {\n XDATA 0x1000 0x10 UNIT } { ENTRY @ !\n"
                   " XDATA 0x1010 0x10 UNIT\n } }");
  ASSERT_EQ(p.status, 0) << p.error;
  ASSERT_EQ(p.gaps.size(), 1u);
  EXPECT_EQ(p.gaps[0].first, 0x1020);
}

TEST(ConfigLanguage, LongStringsStopAtTheirLimits) {
  Parsed ok;
  ParseText(ok, std::string(k8051) + "ENTRY \"Blob\" { \"Bytes\" = UNICODE \"" + std::string(165, 'a') + "\" }");
  EXPECT_EQ(ok.status, 0) << ok.error;  // 165 units: 989 characters of text
  Parsed too_long;
  ParseText(too_long, std::string(k8051) + "ENTRY \"Blob\" { \"Bytes\" = UNICODE \"" + std::string(166, 'a') + "\" }");
  EXPECT_NE(too_long.error.find("Maximum string length exceeded"), std::string::npos);
  Parsed quoted_ok;
  ParseText(quoted_ok, std::string(k8051) + "ENTRY \"Patch Call\" = \"" + std::string(994, 'q') + "\" { \"Target\" = 1 }");
  EXPECT_EQ(quoted_ok.status, 0) << quoted_ok.error;
  Parsed quoted_long;
  ParseText(quoted_long, std::string(k8051) + "ENTRY \"Patch Call\" = \"" + std::string(995, 'q') + "\" { \"Target\" = 1 }");
  EXPECT_NE(quoted_long.error.find("Maximum string length exceeded"), std::string::npos);
}

// ---- INCLUDE ------------------------------------------------------------------------------

TEST(ConfigLanguage, IncludesAreReadFromTheIncludingFilesFolder) {
  const std::string sub = testenv::MakeSubdir("inc");
  testenv::WriteFile(sub + "/part.inc", "ENTRY \"Patch Call\"\n{ INCLUDE \"deeper/value.inc\" }\n");
  testenv::MakeSubdir("inc/deeper");
  testenv::WriteFile(sub + "/deeper/value.inc", "\"Target\" = 0x1234\n");
  Parsed p;
  ParseText(p, std::string(k8051) + "INCLUDE \"inc\\\\part.inc\"\n" + Blob(1));
  ASSERT_EQ(p.status, 0) << p.error;
  ASSERT_EQ(p.records.Count(), 3);
  EXPECT_EQ(p.Hex(0), "24 00 05 34 12");
  EXPECT_EQ(p.Hex(1), "2B 00 04 00");

  // An error inside an included file names that file and its line.
  testenv::WriteFile(sub + "/bad.inc", "\n\nENTRY \"Patch Call\" { \"Target\" = 0x1G }\n");
  Parsed bad;
  ParseText(bad, std::string(k8051) + "INCLUDE \"inc/bad.inc\"\n");
  EXPECT_EQ(bad.error, "PARSE ERROR, " + sub + "/bad.inc line 3, after token '=' error=\"Invalid integer value\"\n");
}

// A quoted DEFINITION is read from the source's folder, as an INCLUDE is,
// also when the source is named relative to the current folder.
TEST(ConfigLanguage, AQuotedDefinitionIsReadFromTheSourcesFolder) {
  UseShippedDefinitions();
  // Away from the program's folder, where a relative name would also be found.
  const std::string work = testenv::MakeSubdir("work");
  const std::string sub = testenv::MakeSubdir("work/rel");
  const std::string definition = testenv::ReadFile(std::string(HARPWISE_CONFIGDEFS_DIR) + "/demo8051_aa.hdf");
  testenv::WriteFile(sub + "/my8051.hdf", definition);
  testenv::MakeSubdir("work/rel/defs");
  testenv::WriteFile(sub + "/defs/other.hdf", definition);
  testenv::WriteFile(sub + "/value.inc", "\"Target\" = 0x1234\n");
  const std::string body = "ENTRY \"Patch Call\" { INCLUDE \"value.inc\" }\n";
  testenv::WriteFile(sub + "/rel.cgs", "DEFINITION \"my8051.hdf\"\n" + body);
  testenv::WriteFile(sub + "/sub.cgs", "DEFINITION \"defs/other.hdf\"\n" + body);
  struct Case {
    const char* name;
    std::string cwd, source;
  } cases[] = {
      {"absolute source", testenv::Dir(), sub + "/rel.cgs"},
      {"source in the current folder", sub, "rel.cgs"},
      {"source in a folder below the current one", work, "rel/rel.cgs"},
      {"definition in a folder below the source's", sub, "sub.cgs"},
      {"both below the current folder", work, "rel/sub.cgs"},
  };
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chdir(c.cwd.c_str()), 0);
    g_state.source = TestConfigSourceFW2Text("", 0);
    BufferedFile_t file;
    status_t status = file.Open(c.source.c_str(), eFM_read);
    std::string error;
    imagetest::Records records;
    if (status == 0) {
      XDATAGapList_t gaps(8);
      ConfigFileParser_t parser(g_state);
      status = parser.ParseConfigFile(&file, &records.list, nullptr, false, &gaps, 16, 0, &error, nullptr);
      file.Close();
      while (gaps.CountItems() > 0) delete gaps.RemoveFirstItem();
    }
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(status, 0) << error;
    EXPECT_EQ(records.Count(), 2);  // the entry and the end record
  }
}

TEST(ConfigLanguage, IncludeCyclesAndDepthAreIllegalConstructs) {
  const std::string sub = testenv::MakeSubdir("cycle");
  testenv::WriteFile(sub + "/self.inc", "INCLUDE \"self.inc\"\n");
  Parsed self;
  ParseText(self, std::string(k8051) + "INCLUDE \"cycle/self.inc\"\n");
  EXPECT_EQ(self.error,
            "PARSE ERROR, " + sub + "/self.inc line 1, after token QUOTED_STRING, error=\"Illegal construct\"\n");
  // A chain deeper than 32 files.
  for (int i = 0; i < 40; i++)
    testenv::WriteFile(sub + "/d" + std::to_string(i) + ".inc", "INCLUDE \"d" + std::to_string(i + 1) + ".inc\"\n");
  testenv::WriteFile(sub + "/d40.inc", "");
  Parsed deep;
  ParseText(deep, std::string(k8051) + "INCLUDE \"cycle/d0.inc\"\n");
  EXPECT_EQ(deep.status, eSTAT_parse_error);
  EXPECT_NE(deep.error.find("Illegal construct"), std::string::npos);
  EXPECT_NE(deep.error.find("/d31.inc"), std::string::npos) << deep.error;
}

// ---- Records ----------------------------------------------------------------------------------

TEST(ConfigEncoding, ADefinitionAloneGivesTheEndRecord) {
  Parsed a;
  ParseText(a, k8051);
  ASSERT_EQ(a.status, 0) << a.error;
  ASSERT_EQ(a.records.Count(), 1);
  EXPECT_EQ(a.records[0].Addr(), 0x1001Eu);
  EXPECT_EQ(a.records[0].JHXBank(), 2);
  EXPECT_EQ(a.records[0].JHXAddr(), 0x801E);
  EXPECT_EQ(a.Hex(0), "7F 00 03");
  Parsed b;
  ParseText(b, cARM, true);
  ASSERT_EQ(b.status, 0) << b.error;
  EXPECT_EQ(b.Hex(0), "FE 00 00");
}

TEST(ConfigEncoding, BothOrdinaryLengthFormsAndThePlacementOfChunks) {
  Parsed a;
  ParseText(a, std::string(k8051) + Blob(5));
  ASSERT_EQ(a.status, 0) << a.error;
  EXPECT_EQ(a.Hex(0), "2B 00 08 00 01 02 03 04");
  Parsed b;
  ParseText(b, std::string(cARM) + Blob(5), true);
  ASSERT_EQ(b.status, 0) << b.error;
  EXPECT_EQ(b.Hex(0), "2B 05 00 00 01 02 03 04");

  Parsed c;  // 40 bytes in records of 16
  ParseText(c, std::string(k8051) + Blob(37));
  ASSERT_EQ(c.status, 0) << c.error;
  ASSERT_EQ(c.records.Count(), 4);
  EXPECT_EQ(imagetest::Describe(c.records.list), "1001E/16 1002E/16 1003E/8 10046/3 ");
}

TEST(ConfigEncoding, RecordsAreCutAtThe32KBoundary) {
  Parsed p;
  ParseText(p, std::string(k8051) + Blob(0x7FE2) + Blob(20), false, 255);
  ASSERT_EQ(p.status, 0) << p.error;
  bool ends_at_boundary = false;
  bool starts_at_boundary = false;
  for (int32 i = 0; i < p.records.Count(); i++) {
    const uint32 end = p.records[i].Addr() + p.records[i].Length();
    if (end == 0x18000) ends_at_boundary = true;
    if (p.records[i].Addr() == 0x18000) starts_at_boundary = true;
    EXPECT_EQ(p.records[i].Addr() >> 15, (end - 1) >> 15) << std::hex << p.records[i].Addr();
  }
  EXPECT_TRUE(ends_at_boundary);
  EXPECT_TRUE(starts_at_boundary);
}

TEST(ConfigEncoding, AnOrdinaryEntryLongerThanItsLengthFieldFails) {
  for (bool arm : {false, true}) {
    SCOPED_TRACE(arm ? "ARM" : "8051");
    Parsed at_limit;
    ParseText(at_limit, std::string(arm ? cARM : k8051) + Blob(arm ? 65535 : 65532), arm, 255);
    EXPECT_EQ(at_limit.status, 0) << at_limit.error;
    Parsed over;
    ParseText(over, std::string(arm ? cARM : k8051) + Blob(arm ? 65536 : 65533), arm, 255);
    EXPECT_EQ(over.status, eSTAT_cfg_content_too_long);
  }
}

TEST(ConfigEncoding, Fw2LayoutHeaderLengthsAndCrcSegments) {
  Parsed p;
  ParseText(p, Fw2Source("ENTRY \"FW2_CRC_START\" { \"CRC\" = 0 }\n"
                         "ENTRY \"UART Config\" { \"Baud\" = 115200 \"Flow\" = \"None\" }\n"
                         "ENTRY \"FW2_CRC_END\" { }\n" +
                         std::string("ENTRY \"Blob\" { \"Bytes\" = COMMENTED_BYTES { <hex> ") + HexPairs(200) +
                         " </hex> } END_COMMENTED_BYTES }\n"),
            true);
  ASSERT_EQ(p.status, 0) << p.error;
  const std::vector<uint8> all = p.Bytes();
  ASSERT_GE(all.size(), 16u + 7 + 8 + 3 + 203 + 3);
  EXPECT_EQ(std::string(all.begin(), all.begin() + 8), "ZOKTcfgD");
  // The start marker: 0E 01, length 4, then the CRC of everything up to and
  // including the end marker.
  const uint8* start = all.data() + 16;
  EXPECT_EQ(start[0], 0x0E);
  EXPECT_EQ(start[1], 0x01);
  EXPECT_EQ(start[2], 0x04);
  const uint8 uart[] = {0x26, 0x01, 0x05, 0x00, 0xC2, 0x01, 0x00, 0x00, 0x0F, 0x01, 0x00};
  EXPECT_EQ(0, memcmp(start + 7, uart, sizeof uart));
  // The oracle: Python's zlib.
  std::string hex;
  for (uint8 b : uart) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  FILE* py = popen(("python3 -c \"import zlib;print(zlib.crc32(bytes.fromhex('" + hex + "')))\"").c_str(), "r");
  ASSERT_NE(py, nullptr);
  unsigned long expected = 0;
  ASSERT_EQ(fscanf(py, "%lu", &expected), 1);
  pclose(py);
  const uint32 crc = start[3] | (start[4] << 8) | (start[5] << 16) | ((uint32)start[6] << 24);
  EXPECT_EQ(crc, (uint32)expected);
  // 200 data bytes: the length is C8 01.
  const uint8* blob = start + 7 + sizeof uart;
  EXPECT_EQ(blob[0], 0x2B);
  EXPECT_EQ(blob[1], 0x01);
  EXPECT_EQ(blob[2], 0xC8);
  EXPECT_EQ(blob[3], 0x01);
  // The running checksum covers the whole dynamic section after the header,
  // the ARM end record included.
  EXPECT_EQ(g_state.encoding.ds_byte_count, (uint32)all.size() - 16);
  EXPECT_EQ(g_state.encoding.DSCRC32(), ConfigCRC32Update(0xFFFFFFFF, all.data() + 16, all.size() - 16) ^ 0xFFFFFFFF);
}

TEST(ConfigEncoding, Fw2ChecksumCoversAnEntryEncodedAgainAfterRelocation) {
  Parsed p;
  ParseText(p, Fw2Source("XDATA_GAP_MAP { 0x0400 0x100 *** GAP *** }\n"
                         "ENTRY \"UART Config\" { \"Baud\" = 9600 \"Flow\" = \"None\" }\n"
                         "ENTRY \"Code Patch\" { \"Patch in address\" = RELOCATABLE(0x1000) CODE { :0410000012100022A8 } }\n"),
            true);
  ASSERT_EQ(p.status, 0) << p.error;
  const std::vector<uint8> all = p.Bytes();
  // The relocated patch address (0x0400) is what the records hold and what the checksum covers.
  const uint8 patch[] = {0x21, 0x01, 0x0B, 0x00, 0x04};
  EXPECT_NE(std::search(all.begin(), all.end(), patch, patch + sizeof patch), all.end());
  EXPECT_EQ(g_state.encoding.ds_byte_count, (uint32)all.size() - 16);
  EXPECT_EQ(g_state.encoding.DSCRC32(), ConfigCRC32Update(0xFFFFFFFF, all.data() + 16, all.size() - 16) ^ 0xFFFFFFFF);
}

TEST(ConfigEncoding, Fw2MarkersOutOfOrderFailAndLeaveNothingForTheNextParse) {
  Parsed nested;
  ParseText(nested, Fw2Source("ENTRY \"FW2_CRC_START\" { \"CRC\" = 0 }\nENTRY \"FW2_CRC_START\" { \"CRC\" = 0 }\n"), true);
  EXPECT_EQ(nested.status, eSTAT_extra_parameter);
  EXPECT_NE(nested.error.find("Nested FW2_CRC_START marker encountered"), std::string::npos) << nested.error;
  Parsed lone_end;
  ParseText(lone_end, Fw2Source("ENTRY \"FW2_CRC_END\" { }\n"), true);
  EXPECT_NE(lone_end.error.find("FW2_CRC_END marker without a corresponding FW2_CRC_START marker"), std::string::npos)
      << lone_end.error;
  // A parse that failed inside a segment leaves no segment open.
  Parsed open;
  ParseText(open, Fw2Source("ENTRY \"FW2_CRC_START\" { \"CRC\" = 0 }\nENTRY \"Nothing\" { }\n"), true);
  EXPECT_EQ(open.status, eSTAT_unrecognized_enum_name);
  Parsed next;
  ParseText(next, Fw2Source("ENTRY \"FW2_CRC_START\" { \"CRC\" = 0 }\nENTRY \"FW2_CRC_END\" { }\n"), true);
  EXPECT_EQ(next.status, 0) << next.error;
}

TEST(ConfigEncoding, DirectLoadRecordsAndTheDSByteLength) {
  Parsed p;
  ParseText(p, std::string(cARM) + "DIRECT_LOAD = \"SpecialItemDSByteLength\" { \"Address\" = 0x200000 \"Data\" = \"00 00 00 00\" }\n" +
                   Blob(20) + "DIRECT_LOAD { \"Address\" = 0x201000 \"Data\" = COMMENTED_BYTES { <hex> " + HexPairs(20) +
                   " </hex> } END_COMMENTED_BYTES }\n",
            true);
  ASSERT_EQ(p.status, 0) << p.error;
  ASSERT_EQ(p.direct.Count(), 3);
  EXPECT_EQ(imagetest::Describe(p.direct.list), "200000/4 201000/16 201010/4 ");
  // A direct load is no configuration record; the DS length item is one only
  // when it is an ENTRY of the direct-load item.
  Parsed q;
  ParseText(q, std::string(cARM) + "ENTRY \"Data\" = \"SpecialItemDSByteLength\" { \"Address\" = 0 \"Data\" = \"00 00 00 00\" }\n" +
                   Blob(20),
            true);
  ASSERT_EQ(q.status, 0) << q.error;
  // The Blob (3 + 20 bytes) and the end record (3) follow it.
  EXPECT_EQ(q.Hex(0), "0A 08 00 00 00 00 00 1A 00 00 00");
}

TEST(ConfigEncoding, RelocationIntoAGapWithNotesAndEntryPoints) {
  Parsed r;
  ParseText(r, std::string(k8051) +
                   "XDATA_GAP_MAP\n{\n  0200H 0100H *** GAP ***\n  0x1000 0x0800 *** GAP ***\n}\n"
                   "ENTRY \"Code\" = \"helper\" { \"Helper entry\" = RELOCATABLE(0x3000)\n"
                   "  CODE { :043000001230002268 INTERNAL_ADDR_REF(0x3001 = 0x3000) } }\n"
                   "ENTRY \"Patch Call\" { \"Target\" = ENTRY_POINT(\"Helper entry\") }\n"
                   "ENTRY \"Code Patch\" { \"Patch in address\" = RELOCATABLE(0x1000) CODE { :0210000010009E } }\n");
  ASSERT_EQ(r.status, 0) << r.error;
  ASSERT_EQ(r.records.Count(), 4);
  // Code moved to 0x0200 with its internal reference; Code Patch to 0x0204.
  EXPECT_EQ(r.Hex(0), "22 00 0C 00 02 00 00 04 12 02 00 22");
  EXPECT_EQ(r.Hex(1), "24 00 05 00 02");
  EXPECT_EQ(r.Hex(2), "21 00 0C 04 02 00 02 04 00 02 10 00");
  EXPECT_EQ(r.notes,
            "\r\n# RELOCATED CODE \"helper\"\r\n#     \"Helper entry\" -> 0x0200\r\n"
            "\r\n# RELOCATED CODE PATCH \"<<<UNNAMED>>>\"\r\n#     \"Patch in address\" -> 0x0204\r\n");
  ASSERT_EQ(r.gaps.size(), 2u);
  EXPECT_EQ(r.gaps[0].first, 0x0206);
  EXPECT_EQ(r.gaps[0].last, 0x02FF);
  EXPECT_EQ(r.gaps[1].first, 0x1000);
}

TEST(ConfigEncoding, GapClaimsSplitGapsInOrder) {
  Parsed p;
  ParseText(p, std::string(k8051) +
                   "XDATA_GAP_MAP { 0x0F00 0x1100 *** GAP *** 0x7B00 0x100 *** GAP *** }\n"
                   "ENTRY \"Patch Call\" { \"Target\" = 1 XDATA_USED_BY_PATCH { XDATA 0x1000 0x100 UNIT\n } }\n"
                   "ENTRY \"Boot Code\" { \"Load address\" = 0 XDATA_USED_BY_PATCH { XDATA 0x5000 0x100 UNIT\n } }\n"
                   "ENTRY \"Patch Call\" { \"Target\" = 2 XDATA_USED_BY_PATCH { XDATA 0x6000 0x10 ABSOLUTE XDATA 0x7BF0 0x10 ABSOLUTE } }\n");
  ASSERT_EQ(p.status, 0) << p.error;
  ASSERT_EQ(p.gaps.size(), 3u);
  EXPECT_EQ(p.gaps[0].first, 0x0F00);
  EXPECT_EQ(p.gaps[0].last, 0x0FFF);
  EXPECT_EQ(p.gaps[1].first, 0x1100);
  EXPECT_EQ(p.gaps[1].last, 0x1FFF);
  EXPECT_EQ(p.gaps[2].first, 0x7B00);
  EXPECT_EQ(p.gaps[2].last, 0x7BEF);
}

// ---- The SDP database -----------------------------------------------------------------------

TEST(ConfigSDP, TheDatabaseIsCheckedAndAnsweredOnce) {
  const char* const good = "01 7D 02 D7 00 00 03 09 00 01 D7 01 00 05 35 03 19 11 01";
  Parsed p;
  ParseText(p, std::string(k8051) + "ENTRY \"SDP Database\" { \"Database\" = \"" + good + "\" }\n" +
                   "ENTRY \"SDP Name Offset\" { }\n");
  ASSERT_EQ(p.status, 0) << p.error;
  // The attribute 0x0100's data starts at byte 14 of the database.
  EXPECT_EQ(p.Hex(2), "2A 00 05 0E 00");

  Parsed twice;
  ParseText(twice, std::string(k8051) + "ENTRY \"SDP Database\" { \"Database\" = \"" + good + "\" }\n" +
                       "ENTRY \"SDP Database\" { \"Database\" = \"" + good + "\" }\n");
  EXPECT_EQ(twice.status, eSTAT_extra_parameter);
  EXPECT_NE(twice.error.find("Duplicate SDP database"), std::string::npos);

  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"01 7D 02 D7 00 01 01 00 D7 00 00 01 00", "Record 0, attribute index 1 ID out of sequence"},
      {"01 7C 00", "Record 0 header invalid, expected 0x7D byte"},
      {"02 7D 00", "Record 1 header truncated"},
      {"01 7D 01 D7 00", "Record 0, attribute index 0 header truncated"},
      {"01 7D 01 D7 00 01 05 0A", "Record 0, attribute index 0 truncated"},
      {"01 7D 01 D7 00 01 02 0A 00", "Record 0, attribute index 0 invalid value or length mismatch"},
      {"01 7D 00 00", "Extra bytes after the last record"},
      {"01 7D 0G", "Invalid hex byte at index 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string reason;
    EXPECT_FALSE(ConfigFileParser_t::ValidateSDPDatabase(c.text, &reason));
    EXPECT_EQ(reason, c.reason);
  }
  std::string reason;
  EXPECT_TRUE(ConfigFileParser_t::ValidateSDPDatabase(good, &reason)) << reason;
  Parsed corrupt;
  ParseText(corrupt, std::string(k8051) + "ENTRY \"SDP Database\" { \"Database\" = \"01 7C 00\" }\n");
  EXPECT_EQ(corrupt.status, eSTAT_invalid_parameter);
  EXPECT_NE(corrupt.error.find("Corrupt SDP database: Record 0 header invalid"), std::string::npos);
}

// ---- Parses on two threads ------------------------------------------------------------------

TEST(ConfigParser, ParsesOnTwoThreadsWithStatesOfTheirOwn) {
  UseShippedDefinitions();
  const std::string text = std::string(k8051) + Blob(3000) + Blob(100);
  const std::string a = imagetest::WriteText("a.cgs", text);
  const std::string b = imagetest::WriteText("b.cgs", text);
  status_t results[2] = {-1, -1};
  int32 counts[2] = {0, 0};
  auto run = [&](int i, const std::string& path) {
    ConfigParseState_t state;
    state.source = TestConfigSourceFW2Text(text.data(), text.size());
    for (int k = 0; k < 5; k++) {
      BufferedFile_t file;
      if (!success(file.Open(path.c_str(), eFM_read))) return;
      imagetest::Records records;
      ConfigFileParser_t parser(state);
      results[i] = parser.ParseConfigFile(&file, &records.list, nullptr, false, nullptr, 16, 0, nullptr, nullptr);
      counts[i] = records.Count();
      file.Close();
    }
  };
  std::thread t1(run, 0, a);
  std::thread t2(run, 1, b);
  t1.join();
  t2.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_EQ(counts[0], (3003 + 15) / 16 + (103 + 15) / 16 + 1);
}

}  // namespace
