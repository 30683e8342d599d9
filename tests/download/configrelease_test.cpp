// The configuration map with its .MAP listing, and the release of a source
// into a .cgr file, read back with the .jhx reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "btprotocol/btprotocolcontainer.h"
#include "download/configdataentry.h"
#include "download/configfileparser.h"
#include "download/configmap.h"
#include "download/corvantahexparser.h"
#include "download/hexfile.h"
#include "download/releaseconfigstatemachine.h"
#include "hcidefdb/hcicommandinfo.h"
#include "imagetestsupport.h"
#include "testenv.h"
#include "win32support/bufferedfile.h"

namespace {

// ---- The configuration map --------------------------------------------------------------

std::string PrintfLine(const char* name, uint32 address, const char* value, int size, const char* bytes) {
  // The listing line rebuilt by printf(1).
  char command[1024];
  std::snprintf(command, sizeof command,
                "printf '%%-70.70s   0x%%08X                  %%-30.30s    %%6d (0x%%04X)    %%s\\n' '%s' %u '%s' %d %d '%s'",
                name, address, value, size, size, bytes);
  FILE* p = popen(command, "r");
  std::string out;
  char buffer[512];
  while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
  if (p) pclose(p);
  return out;
}

TEST(ConfigMap, EntriesByAddressAndTheListingLines) {
  ConfigMap_t map;
  const uint8 bytes[18] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                           0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11};
  map.AddEntry("first", 0x10020, 2, false, "old", bytes);
  map.AddEntry("second", 0x10020, 2, false, "0x0100", bytes + 1);  // replaces the first
  map.AddEntry(std::string(80, 'N').c_str(), 0x1001E, 18, false, "a value longer than thirty characters", bytes);
  map.AddEntry("empty", 0x10030, 0, false, nullptr, nullptr);
  ASSERT_EQ(map.CountEntries(), 3);
  const std::string path = imagetest::PathFor("out.MAP");
  map.WriteMapFile(path.c_str());
  const std::string expected =
      std::string("  NAME                                                                   ADDRESS                         "
                  "VALUE                              BYTESIZE         BYTES STORED\n") +
      PrintfLine(std::string(80, 'N').c_str(), 0x1001E, "a value longer than thirty characters", 18,
                 "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ...") +
      PrintfLine("second", 0x10020, "0x0100", 2, "01 02 ") + PrintfLine("empty", 0x10030, "", 0, "");
  EXPECT_EQ(testenv::ReadFile(path), expected);
  // The header's words stand in their columns.
  EXPECT_EQ(expected.find("NAME"), 2u);
  EXPECT_EQ(expected.find("ADDRESS"), 73u);
  EXPECT_EQ(expected.find("BYTES STORED"), 157u);
}

TEST(ConfigMap, ShiftMovesOnlyTheRangeAndNotFixedEntries) {
  ConfigMap_t map;
  map.AddEntry("a", 0x100FF, 1, false, nullptr, nullptr);
  map.AddEntry("b", 0x10100, 1, false, nullptr, nullptr);
  map.AddEntry("fixed", 0x10000, 1, true, nullptr, nullptr);
  map.ShiftAddresses(0x10000, 0x100FF, 0x20);
  map.Sort();
  ASSERT_EQ(map.CountEntries(), 3);
  EXPECT_STREQ(map.EntryAt(0)->name, "fixed");
  EXPECT_EQ(ConfigMap_t::Address(*map.EntryAt(0)), 0x10000u);
  EXPECT_EQ(ConfigMap_t::Address(*map.EntryAt(1)), 0x10100u);
  EXPECT_EQ(ConfigMap_t::Address(*map.EntryAt(2)), 0x1011Fu);
  // After a shift an entry at the new address is replaced, not doubled.
  map.AddEntry("a2", 0x1011F, 1, false, nullptr, nullptr);
  EXPECT_EQ(map.CountEntries(), 3);
  EXPECT_EQ(map.EntryAt(7), nullptr);
}

TEST(ConfigMap, FullMapDropsNewAddresses) {
  ConfigMap_t map;
  for (int i = 0; i < ConfigMap_t::cMaxEntries + 5; i++) map.AddEntry("x", (uint32)i, 1, false, nullptr, nullptr);
  EXPECT_EQ(map.CountEntries(), ConfigMap_t::cMaxEntries);
  map.AddEntry("replaced", 5, 1, false, nullptr, nullptr);
  EXPECT_EQ(map.CountEntries(), ConfigMap_t::cMaxEntries);
}

TEST(ConfigMap, TokenTextLookups) {
  ConfigTokenTexts_t texts;
  for (const char* t : {"ENTRY", "Foo"}) texts.Add(t, strlen(t));
  texts.Add("=", 1);
  char value[8];
  EXPECT_FALSE(texts.FindEntryValue("Foo", value, 7));  // three tokens: nothing, all searched
  texts.Add("3", 1);
  EXPECT_FALSE(texts.FindEntryValue("Foo", value, 7));  // the start was searched already

  texts.Clear();
  for (const char* t : {"ENTRY", "Foo", "=", "3"}) texts.Add(t, strlen(t));
  EXPECT_TRUE(texts.FindEntryValue("Foo", value, 7));
  EXPECT_STREQ(value, "3");
  EXPECT_FALSE(texts.FindEntryValue("Foo", value, 7));

  texts.Clear();
  for (const char* t : {"ENTRY", "Foo", "{", "\"x\"", "=", "1", "{", "}", "Bar", "=", "long value", "}", "ENTRY", "Foo",
                        "{"})
    texts.Add(t, strlen(t));
  int32 first = 0;
  int32 last = 0;
  texts.FindEntryBlock("Foo", &first, &last);  // the open block at the end is skipped
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, 11);
  EXPECT_TRUE(texts.FindAssignmentInBlock("Bar", first, last, value, 4));
  EXPECT_STREQ(value, "long");
  EXPECT_FALSE(texts.FindAssignmentInBlock("Foo", first, last, value, 4));
}

// ---- Release -------------------------------------------------------------------------------

class Owner_t : public ReleaseConfigController_t {
 public:
  bool UserInteractive() override { return false; }
  void ReleaseFailed(status_t status, const char* message) override {
    m_status = status;
    m_message = message;
    m_calls++;
  }
  void ReleaseCancelled() override { m_calls++, m_cancelled = true; }
  void ReleaseComplete() override { m_calls++, m_status = 0; }
  const char* ReleaseTransport() override { return "none"; }
  void* ReleaseWindow() override { return nullptr; }
  void SelectReleaseSavePath() override {}
  status_t m_status = 1;
  std::string m_message;
  int m_calls = 0;
  bool m_cancelled = false;
};

struct Released {
  Owner_t owner;
  std::string file;
};

void Release(Released& out, const std::string& source_text, const char* arch, const std::string& source_name,
             std::vector<std::pair<const char*, uint32>> params = {}, bool with_release_image = true) {
  SetConfigDefsFolder(HARPWISE_CONFIGDEFS_DIR);
  const std::string source = imagetest::WriteText(source_name, source_text);
  const std::string release = imagetest::PathFor("out.cgr");
  std::remove(release.c_str());
  BTProtocolContainer_t parameters;
  parameters.AddStringParameter("Source_Image", source.c_str());
  if (arch) parameters.AddStringParameter("Architecture", arch);
  if (with_release_image) parameters.AddStringParameter("Release_Image", release.c_str());
  for (auto& p : params) parameters.AddIntParameter(p.first, p.second, false);
  ReleaseConfigStateMachine_t run(&out.owner);
  run.Start(parameters);
  EXPECT_EQ(out.owner.m_calls, 1);
  if (testenv::FileExists(release)) out.file = testenv::ReadFile(release);
}

const char* const k8051Source =
    "DEFINITION <demo8051_current.txt>\n"
    "XDATA_GAP_MAP\n{\n  0200H 0100H *** GAP ***\n  0x1000 0x0800 *** GAP ***\n}\n"
    "ENTRY \"UART Config\" = \"uart0\" { \"Baud\" = 115200 \"Flow\" = \"RTS/CTS\" \"Features\" = \"Sniff\" | \"Hold\" }\n"
    "ENTRY \"Local Name\" { \"Name\" = \"A configuration release of the demonstration controller\" }\n"
    "ENTRY \"Code Patch\" = \"p1\" { \"Patch in address\" = RELOCATABLE(0x1000)\n"
    "  CODE { :0410000012100022A8 INTERNAL_ADDR_REF(0x1001 = 0x1000) } }\n";

// Every hex line has a correct checksum and at most 16 data bytes.
void CheckHexLines(const std::string& file, int* lines) {
  *lines = 0;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t end = file.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    const std::string line = file.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty() || line[0] != ':') continue;
    std::vector<uint8> raw;
    for (size_t i = 1; i + 1 < line.size(); i += 2) raw.push_back((uint8)std::stoul(line.substr(i, 2), nullptr, 16));
    ASSERT_GE(raw.size(), 5u);
    EXPECT_LE(raw[0], 16);
    EXPECT_EQ(raw.size(), raw[0] + 5u) << line;
    unsigned sum = 0;
    for (uint8 b : raw) sum += b;
    EXPECT_EQ(sum & 0xFF, 0u) << line;
    (*lines)++;
  }
}

TEST(ConfigRelease, An8051ReleaseWithGapsAndNotesReadsBackIntoTheSameRecords) {
  Released r;
  Release(r, k8051Source, "8051", "rel8051.cgs");
  ASSERT_EQ(r.owner.m_status, 0) << r.owner.m_message;
  int lines = 0;
  CheckHexLines(r.file, &lines);
  const size_t end = r.file.find(":00000001FF\r\n\r\n# XDATA gaps:\r\n#    0204H-02FFH, length=00FCH\r\n"
                                 "#    1000H-17FFH, length=0800H\r\n\r\n\r\n# RELOCATED CODE PATCH \"p1\"\r\n"
                                 "#     \"Patch in address\" -> 0x0200\r\n");
  EXPECT_NE(end, std::string::npos) << r.file;

  // The same records as a parse of the source gives.
  BufferedFile_t source;
  ASSERT_EQ(source.Open(imagetest::PathFor("rel8051.cgs").c_str(), eFM_read), 0);
  imagetest::Records parsed;
  ConfigParseState_t state;
  ConfigFileParser_t parser(state);
  ASSERT_EQ(parser.ParseConfigFile(&source, &parsed.list, nullptr, false, nullptr, 16, 0, nullptr, nullptr), 0);
  imagetest::Records read;
  std::string error;
  ASSERT_EQ(imagetest::ReadJHXText(r.file, read, nullptr, &error), 0) << error;
  EXPECT_EQ(lines, parsed.Count() + 1);
  EXPECT_EQ(imagetest::Describe(read.list), imagetest::Describe(parsed.list));
  EXPECT_EQ(imagetest::ByteMap(read.list), imagetest::ByteMap(parsed.list));

  // The independent converter turns the same records, written as Intel HEX,
  // into the same record lines.
  const std::string hex = imagetest::PathFor("parsed.hex");
  const std::string jhx = imagetest::PathFor("parsed.jhx");
  ASSERT_EQ(WriteHexImageFile(hex.c_str(), parsed.list, eHFF_intel_hex), 0);
  ASSERT_EQ(imagetest::Run(std::string("python3 ") + HARPWISE_DOWNLOAD_TEST_DATA + "/hex2jhx.py " + hex + " " + jhx), 0);
  const std::string converted = testenv::ReadFile(jhx);
  EXPECT_EQ(r.file.substr(0, converted.size()), converted);
}

TEST(ConfigRelease, AnArmReleaseKeepsDirectLoadRecordsReadableBeforeGapsAndNotes) {
  const std::string text =
      "DEFINITION <demoarm_current.txt>\n"
      "XDATA_GAP_MAP { 0x1000 0x0100 *** GAP *** }\n"
      "ENTRY \"Code Patch\" = \"p2\" { \"Patch in address\" = RELOCATABLE(0x3000) CODE { :0430000012300022 } }\n"
      "DIRECT_LOAD { \"Address\" = 0x00201000 \"Data\" = COMMENTED_BYTES { <hex> 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 </hex> } END_COMMENTED_BYTES }\n"
      "DIRECT_LOAD { \"Address\" = 0x00200000 \"Data\" = \"AA BB\" }\n";
  // (the hex record above lacks its checksum byte: the language counts it)
  Released bad;
  Release(bad, text, "ARM", "relarm.cgs");
  EXPECT_EQ(bad.owner.m_status, eSTAT_parse_error);
  EXPECT_NE(bad.owner.m_message.find("Invalid hex record"), std::string::npos);

  std::string fixed = text;
  fixed.replace(fixed.find(":0430000012300022"), 17, ":043000001230002268");
  Released r;
  Release(r, fixed, "ARM", "relarm.cgs");
  ASSERT_EQ(r.owner.m_status, 0) << r.owner.m_message;
  int lines = 0;
  CheckHexLines(r.file, &lines);
  EXPECT_NE(r.file.find("DIRECT_LOAD\r\n00200000-02-AABB\r\n00201000-10-000102030405060708090A0B0C0D0E0F\r\n"
                        "00201010-04-10111213\r\n.\r\n\r\n# XDATA gaps:\r\n#    1004H-10FFH, length=00FCH\r\n"
                        "\r\n\r\n# RELOCATED CODE PATCH \"p2\"\r\n"),
            std::string::npos)
      << r.file;
  EXPECT_EQ(r.file.find(":00000001FF"), std::string::npos);
  imagetest::Records read;
  imagetest::Records direct;
  std::string error;
  ASSERT_EQ(imagetest::ReadJHXText(r.file, read, &direct.list, &error), 0) << error;
  EXPECT_EQ(imagetest::Describe(direct.list), "200000/2 201000/16 201010/4 ");
  EXPECT_EQ(read.Count(), lines);
}

TEST(ConfigRelease, AReleaseWithoutGapsEndsWithTheEndRecordAndOneEmptyLine) {
  Released r;
  Release(r, "DEFINITION <demo8051_current.txt>\nENTRY \"Patch Call\" { \"Target\" = 5 }\n", "8051", "plain.CGS");
  ASSERT_EQ(r.owner.m_status, 0) << r.owner.m_message;
  EXPECT_EQ(r.file, imagetest::HexLine(2, 0x801E, {0x24, 0x00, 0x05, 0x05, 0x00}) +
                        imagetest::HexLine(2, 0x8023, {0x7F, 0x00, 0x03}) + ":00000001FF\r\n\r\n");
}

TEST(ConfigRelease, ParametersAndTheirMessages) {
  struct Case {
    const char* name;
    const char* arch;
    const char* source_name;
    bool release_image;
    std::vector<std::pair<const char*, uint32>> params;
    status_t status;
    const char* message;
  } cases[] = {
      {"not a source", "8051", "x.cgr", true, {}, eSTAT_invalid_config_data_file,
       "Only Config Data Source (.cgs) files can be used for release."},
      {"lower-case arm", "arm", "x.cgs", true, {}, eSTAT_invalid_parameter, "Invalid parameter \"Architecture\""},
      {"no architecture", nullptr, "x.cgs", true, {}, eSTAT_missing_parameter, "Missing parameter \"Architecture\""},
      {"no release image", "8051", "x.cgs", false, {}, eSTAT_missing_parameter,
       "Missing parameter \"Release_Image\""},
      {"release parameter missing", "8051", "x.cgs", true, {}, eSTAT_missing_parameter,
       "Missing parameter \"Serial\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Released r;
    Release(r, "DEFINITION <demo8051_current.txt>\nENTRY \"Serial Number\" { }\n", c.arch, c.source_name, c.params,
            c.release_image);
    EXPECT_EQ(r.owner.m_status, c.status);
    EXPECT_EQ(r.owner.m_message, c.message);
    EXPECT_TRUE(r.file.empty());
  }
  Released given;
  Release(given, "DEFINITION <demo8051_current.txt>\nENTRY \"Serial Number\" { }\n", "8051", "x.cgs",
          {{"Serial", 0x123456}});
  ASSERT_EQ(given.owner.m_status, 0) << given.owner.m_message;
  EXPECT_EQ(given.file.substr(0, given.file.find("\r\n") + 2),
            imagetest::HexLine(2, 0x801E, {0x28, 0x00, 0x07, 0x56, 0x34, 0x12, 0x00}));
  Released out_of_bounds;
  Release(out_of_bounds, "DEFINITION <demo8051_current.txt>\nENTRY \"Serial Number\" { }\n", "8051", "x.cgs",
          {{"Serial", 0x1000000}});
  EXPECT_EQ(out_of_bounds.owner.m_status, eSTAT_invalid_parameter);
  EXPECT_EQ(out_of_bounds.owner.m_message, "Invalid parameter \"Serial\"");
}

TEST(ConfigRelease, AParseErrorIsTheMessageAndNothingIsWritten) {
  Released r;
  Release(r, "DEFINITION <demo8051_current.txt>\nENTRY \"Nothing\" { }\n", "8051", "bad.cgs");
  EXPECT_EQ(r.owner.m_status, eSTAT_unrecognized_enum_name);
  EXPECT_EQ(r.owner.m_message.rfind("PARSE ERROR, ", 0), 0u);
  EXPECT_TRUE(r.file.empty());
  EXPECT_FALSE(testenv::FileExists(imagetest::PathFor("out.cgr.partial")));
  Released missing;
  Release(missing, "", "8051", "missing.cgs");
  std::remove(imagetest::PathFor("missing.cgs").c_str());
}

TEST(ConfigRelease, AnFw2ReleaseFillsTheDynamicSectionHeader) {
  testenv::WriteFile(imagetest::PathFor("demofw2.hdf"),
                     testenv::ReadFile(std::string(HARPWISE_CONFIGDEFS_DIR) + "/demofw2.hdf"));
  Released r;
  Release(r,
          "# DO NOT EDIT MANUALLY FW2 IncludeDSCRC32\nDEFINITION \"demofw2.hdf\"\n"
          "ENTRY \"UART Config\" { \"Baud\" = 115200 \"Flow\" = \"None\" }\n",
          "ARM", "fw2.cgs");
  ASSERT_EQ(r.owner.m_status, 0) << r.owner.m_message;
  imagetest::Records read;
  std::string error;
  ASSERT_EQ(imagetest::ReadJHXText(r.file, read, nullptr, &error), 0) << error;
  std::vector<uint8> all;
  for (int32 i = 0; i < read.Count(); i++) all.insert(all.end(), read[i].Data(), read[i].Data() + read[i].Length());
  ASSERT_EQ(all.size(), 16u + 8 + 3);
  EXPECT_EQ(std::string(all.begin(), all.begin() + 8), "ZOKTcfgD");
  const uint32 length = all[12] | (all[13] << 8) | (all[14] << 16) | ((uint32)all[15] << 24);
  EXPECT_EQ(length, 11u);
  const uint32 crc = all[8] | (all[9] << 8) | (all[10] << 16) | ((uint32)all[11] << 24);
  EXPECT_EQ(crc, ConfigCRC32Update(0xFFFFFFFF, all.data() + 16, 11) ^ 0xFFFFFFFF);
}

TEST(ConfigRelease, ScrambledSourcesNeedTheKey) {
  SetConfigDefsFolder(HARPWISE_CONFIGDEFS_DIR);
  const std::string plain = "DEFINITION <demo8051_current.txt>\nENTRY \"Patch Call\" { \"Target\" = 5 }\n";
  const std::string key = GetScrambleKeyBytes();
  std::string scrambled = plain;
  for (size_t i = 0; i < scrambled.size(); i++) scrambled[i] = (char)(scrambled[i] ^ key[i % key.size()]);
  const std::string source = imagetest::WriteText("scr.cgs", scrambled);
  BTProtocolContainer_t parameters;
  parameters.AddStringParameter("Source_Image", source.c_str());
  parameters.AddStringParameter("Architecture", "8051");
  parameters.AddStringParameter("Release_Image", imagetest::PathFor("scr.cgr").c_str());
  Owner_t owner;
  ReleaseConfigStateMachine_t run(&owner);
  run.Start(parameters);
  ASSERT_EQ(owner.m_status, 0) << owner.m_message;
  EXPECT_EQ(testenv::ReadFile(imagetest::PathFor("scr.cgr")).substr(0, 20),
            imagetest::HexLine(2, 0x801E, {0x24, 0x00, 0x05, 0x05, 0x00}).substr(0, 20));
}

// ---- The interactive run, with the window layer's dialogs stood in for --------------------

struct Interactive_t : public Owner_t {
  bool UserInteractive() override { return true; }
  void SelectReleaseSavePath() override { m_ready = true; }
  bool m_ready = false;
};

struct DialogRecord_t {
  int opened = 0;
  std::string names;
  uint32 min = 0;
  uint32 max = 0;
  std::string title;
  int32 number = 0;
  std::string proposed;
  std::string answer;  // empty: the save dialog is cancelled
} g_dialogs;

void* OpenDialog(ReleaseConfigStateMachine_t*, const char*, const HCICommandInfo_t* description, void*,
                 const char* title, int32 number) {
  g_dialogs.opened++;
  for (int32 i = 0; i < description->CountParams(); i++) {
    g_dialogs.names += std::string(description->ParamAt(i)->Name()) + ";";
    g_dialogs.min = description->ParamAt(i)->Min()->ConstantValue();
    g_dialogs.max = description->ParamAt(i)->Max()->ConstantValue();
  }
  g_dialogs.title = title;
  g_dialogs.number = number;
  return &g_dialogs;
}
void CloseDialog(void*) {}
bool SaveDialog(void*, const char* extension, const char* proposed, const char* filter, std::string* path) {
  g_dialogs.proposed = proposed;
  if (g_dialogs.answer.empty()) return false;
  *path = g_dialogs.answer;
  return std::string(extension) == "cgr" && std::string(filter) == "Config Data Release (*.cgr)|*.cgr||";
}

TEST(ConfigRelease, AnInteractiveRunAsksForItsParametersAndThePath) {
  SetConfigDefsFolder(HARPWISE_CONFIGDEFS_DIR);
  SetReleaseDialogHooks({OpenDialog, CloseDialog, SaveDialog});
  g_dialogs = DialogRecord_t();
  const std::string source = imagetest::WriteText(
      "inter.cgs", "DEFINITION <demo8051_current.txt>\nENTRY \"Serial Number\" { }\nENTRY \"Patch Call\" { \"Target\" = 1 }\n");
  BTProtocolContainer_t parameters;
  parameters.AddStringParameter("Source_Image", source.c_str());
  parameters.AddStringParameter("Architecture", "8051");
  Interactive_t owner;
  ReleaseConfigStateMachine_t run(&owner);
  run.Start(parameters);
  EXPECT_EQ(owner.m_calls, 0) << owner.m_message;
  ASSERT_EQ(g_dialogs.opened, 1);
  EXPECT_EQ(g_dialogs.names, "Serial;");
  EXPECT_EQ(g_dialogs.min, 1u);
  EXPECT_EQ(g_dialogs.max, 0xFFFFFFu);
  EXPECT_EQ(g_dialogs.title, "Release Parameter Dialog");
  EXPECT_EQ(g_dialogs.number, 120);
  // The user confirms, the dialog closes, the second pass runs.
  BTProtocolContainer_t values;
  values.AddIntParameter("Serial", 0x42, false);
  run.SetReleaseParameters(values);
  run.Parse();
  ASSERT_TRUE(owner.m_ready) << owner.m_message;
  // A cancelled save dialog is a cancellation, not a failure.
  run.Save();
  EXPECT_TRUE(owner.m_cancelled);
  EXPECT_EQ(g_dialogs.proposed, imagetest::PathFor("inter.cgr"));
  g_dialogs.answer = imagetest::PathFor("chosen.cgr");
  owner.m_calls = 0;
  run.Save();
  EXPECT_EQ(owner.m_status, 0) << owner.m_message;
  EXPECT_EQ(testenv::ReadFile(g_dialogs.answer).substr(0, 24),
            imagetest::HexLine(2, 0x801E, {0x28, 0x00, 0x07, 0x42, 0x00, 0x00, 0x00}).substr(0, 24));
  // Saved by Save, without notes: no empty line after the end record.
  const std::string file = testenv::ReadFile(g_dialogs.answer);
  EXPECT_EQ(file.substr(file.size() - 13), ":00000001FF\r\n");
  SetReleaseDialogHooks({nullptr, nullptr, nullptr});
}

TEST(ConfigRelease, AnInteractiveRunCancelledInItsDialogIsCancelled) {
  SetConfigDefsFolder(HARPWISE_CONFIGDEFS_DIR);
  SetReleaseDialogHooks({OpenDialog, CloseDialog, SaveDialog});
  g_dialogs = DialogRecord_t();
  const std::string source =
      imagetest::WriteText("inter2.cgs", "DEFINITION <demo8051_current.txt>\nENTRY \"Serial Number\" { }\n");
  BTProtocolContainer_t parameters;
  parameters.AddStringParameter("Source_Image", source.c_str());
  parameters.AddStringParameter("Architecture", "8051");
  Interactive_t owner;
  ReleaseConfigStateMachine_t run(&owner);
  run.Start(parameters);
  run.Parse();  // closed without values
  EXPECT_TRUE(owner.m_cancelled);
  EXPECT_EQ(owner.m_calls, 1);
  SetReleaseDialogHooks({nullptr, nullptr, nullptr});
}

}  // namespace
