// The image set of a preset: what Load loads and with which record sizes,
// format detection by comments, content and .hcd packets, the character
// checks with their texts, scrambled sources, the non-standard character
// question (asked only when a window loads), the .hcd reader and launch
// addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/configimage.h"
#include "download/configparsestate.h"
#include "download/downloadoperation.h"
#include "imagetestsupport.h"
#include "platform/boxpresenter.h"
#include "platform/oserror.h"
#include "prefs/devicepreset.h"
#include "testenv.h"
#include "win32support/bufferedfile.h"
#include "win32support/usererrorsupport.h"

namespace {

DevicePreset_t Nothing(bool arm) {
  DevicePreset_t p;
  if (arm)
    p.ApplyARMTemplate();
  else
    p.Apply8051Template();
  p.SetDLReadWriteMode(arm ? 3 : 0);
  p.SetDLMinidriver(false);
  p.SetDLFirmware(false);
  p.SetDLConfig(false);
  p.SetOTAFWUUpdateFirmware(false);
  p.SetOTAFWUUpdateConfig(false);
  p.SetDLConfigFixedHeader(false);
  p.SetDLConfigFixedHeaderFromBurnImage(false);
  p.SetDLSectorEraseMode(2);
  p.SetDLMaxWriteSize(64);
  return p;
}

std::string IntelHex(uint32 base, size_t n) {
  std::string out = imagetest::HexLine(4, 0, {(uint8)(base >> 24), (uint8)(base >> 16)});
  for (size_t at = 0; at < n; at += 16) {
    std::vector<uint8> data;
    for (size_t i = at; i < at + 16 && i < n; i++) data.push_back((uint8)i);
    out += imagetest::HexLine(0, (uint16)(base + at), data);
  }
  return out + ":00000001FF\r\n";
}

std::string HCDPacket(uint8 opcode_low, const std::vector<uint8>& parameters) {
  std::string out = {(char)opcode_low, (char)0xFC, (char)parameters.size()};
  out.append(parameters.begin(), parameters.end());
  return out;
}
std::vector<uint8> LE32(uint32 v) { return {(uint8)v, (uint8)(v >> 8), (uint8)(v >> 16), (uint8)(v >> 24)}; }
std::string WriteRAM(uint32 address, const std::vector<uint8>& data) {
  std::vector<uint8> p = LE32(address);
  p.insert(p.end(), data.begin(), data.end());
  return HCDPacket(0x4C, p);
}
std::string LaunchRAM(uint32 address) { return HCDPacket(0x4E, LE32(address)); }

void CopyDefinition(const char* name) {
  testenv::WriteFile(imagetest::PathFor(name), testenv::ReadFile(std::string(HARPWISE_CONFIGDEFS_DIR) + "/" + name));
}

// A plain ARM source of more than 80 bytes and three lines.
std::string ARMSource(const std::string& extra_line = "") {
  CopyDefinition("demoarm_aa.hdf");
  return "DEFINITION \"demoarm_aa.hdf\"\n# an ARM configuration for the image tests\n" + extra_line +
         "ENTRY \"Local Name\" { \"Name\" = \"image set\" }\n";
}

TEST(DownloadOperation, NothingSelectedLoadsNothing) {
  DownloadOperation_t op(Nothing(true));
  std::string error;
  EXPECT_EQ(op.Load(true, false, "com1@115200", &error), eSTAT_ok);
  EXPECT_EQ(op.Minidriver(), nullptr);
  EXPECT_EQ(op.Firmware(), nullptr);
  EXPECT_EQ(op.Config(), nullptr);
  EXPECT_EQ(op.LaunchAddress(), -1);
}

TEST(DownloadOperation, RecordSizesByArchitectureAndOverTheAir) {
  const std::string fw = imagetest::WriteText("fw.hex", IntelHex(0x1000, 600));
  const std::string md = imagetest::WriteText("md.hex", IntelHex(0x2000, 300));
  struct Case {
    const char* what;
    bool ota;
    uint8 dmws;
    int32 minidriver_record;  // 0: none loaded
    int32 firmware_record;
  } cases[] = {
      {"ARM download", false, 255, 251, 255},
      {"ARM download, small records", false, 32, 32, 32},
      {"over the air: 128-byte firmware records, no minidriver", true, 255, 0, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DevicePreset_t p = Nothing(true);
    p.SetDLMinidriver(true);
    p.SetDLMinidriverPath("com1@115200", md.c_str());
    p.SetDLFirmware(!c.ota);
    p.SetOTAFWUUpdateFirmware(c.ota);
    p.SetFirmwarePath(fw.c_str());
    p.SetDLMaxWriteSize(c.dmws);
    DownloadOperation_t op(p);
    std::string error;
    ASSERT_EQ(op.Load(true, c.ota, "com1@115200", &error), eSTAT_ok) << error;
    if (c.minidriver_record == 0) {
      EXPECT_EQ(op.Minidriver(), nullptr);
    } else {
      ASSERT_NE(op.Minidriver(), nullptr);
      EXPECT_EQ(op.Minidriver()->Record(0)->Length(), c.minidriver_record);
    }
    ASSERT_NE(op.Firmware(), nullptr);
    EXPECT_EQ(op.Firmware()->Record(0)->Length(), c.firmware_record);
    std::unique_ptr<FirmwareImage_t> taken(op.TakeFirmware());
    EXPECT_EQ(op.Firmware(), nullptr);
    EXPECT_NE(taken, nullptr);
  }
}

TEST(DownloadOperation, FailureTexts) {
  const std::string bad = imagetest::WriteText("bad.hex",
                                               ":020000040000FA\r\n:02000000"
                                               "\x80"
                                               "0000\r\n");
  const std::string empty = imagetest::WriteText("empty.hex", ":00000001FF\r\n");
  const std::string cut = imagetest::WriteText("cut.hex", ":020000040000FA\r\n");
  const std::string txt = imagetest::WriteText("cfg.txt", ARMSource());
  const std::string hexcfg = imagetest::WriteText("cfg.hex", IntelHex(0, 16));
  struct Case {
    const char* what;
    std::string firmware;
    std::string config;
    uint8 dmws;
    status_t status;
    std::string text;
  } cases[] = {
      {"8-bit character in the firmware", bad, "", 64, eSTAT_parse_error,
       "Invalid ASCII 8-bit character code 0x80 detected in file " + bad +
           " at byte offset 26(0x1A), line number 2. Corrupted file?"},
      {"missing firmware file", imagetest::PathFor("nope.hex"), "", 64, eSTAT_parse_error,
       "Failed to open file " + imagetest::PathFor("nope.hex")},
      {"firmware file cut short", cut, "", 64, eSTAT_invalid_hex_file, "Opening the firmware file failed.  Error: "},
      {"firmware without records", empty, "", 64, eSTAT_invalid_config_data_file,
       "Opening the firmware file failed.  Error: Invalid configuration data file (E00100C0)  File: " + empty},
      {"configuration of unknown kind", "", txt, 64, eSTAT_parse_error,
       "Failed to determine config format version loading file " + txt},
      {"configuration as Intel HEX", "", hexcfg, 64, eSTAT_parse_error,
       "Failed to determine config format version loading file " + hexcfg},
      {"missing release file", "", imagetest::PathFor("nope.cgr"), 64,
       ConvertCertainErrorToStatus(ERROR_FILE_NOT_FOUND), "Opening the config data file failed.  Error: "},
      {"maximum write size 0", empty, "", 0, eSTAT_invalid_parameter, "Invalid Max write size."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DevicePreset_t p = Nothing(true);
    p.SetDLMaxWriteSize(c.dmws);
    if (!c.firmware.empty()) {
      p.SetDLFirmware(true);
      p.SetFirmwarePath(c.firmware.c_str());
    }
    if (!c.config.empty()) {
      p.SetDLConfig(true);
      p.SetConfigPath(c.config.c_str());
    }
    DownloadOperation_t op(p);
    std::string error;
    EXPECT_EQ(op.Load(true, false, "usb", &error), c.status);
    EXPECT_EQ(error.substr(0, c.text.size()), c.text);
  }
}

TEST(DownloadOperation, CGSCharacterScan) {
  // 80 bytes of plain text count as scrambled; 81 with three lines as text.
  const std::string eighty(26, 'a');
  std::string text80 = eighty + "\n" + eighty + "\n" + eighty + "\n";
  ASSERT_EQ(text80.size(), 81u);
  text80.pop_back();
  text80.back() = '\n';
  ASSERT_EQ(text80.size(), 80u);
  std::string error, list;
  EXPECT_FALSE(DownloadOperation_t::ScanCGSCharacters(imagetest::WriteText("80.cgs", text80).c_str(), &error, &list));
  EXPECT_TRUE(
      DownloadOperation_t::ScanCGSCharacters(imagetest::WriteText("81.cgs", text80 + "\n").c_str(), &error, &list));
  EXPECT_EQ(error, "");
  // One 0xE9 on line 12 (CR LF ends a line once).
  std::string lines;
  for (int i = 1; i < 12; i++) lines += "# line\r\n";
  lines += "# caf\xE9 on line twelve\r\n";
  EXPECT_TRUE(DownloadOperation_t::ScanCGSCharacters(imagetest::WriteText("e9.cgs", lines).c_str(), &error, &list));
  EXPECT_EQ(list, "\nLine 12:    char \xE9 (code 0xE9)\n");
  EXPECT_FALSE(DownloadOperation_t::ScanCGSCharacters("", &error, &list));
  EXPECT_EQ(error, "Invalid file name!");
}

TEST(DownloadOperation, NonStandardCharactersAskOnlyAWindow) {
  const std::string path = imagetest::WriteText("odd.cgs", ARMSource("# caf\xE9\n"));
  DevicePreset_t p = Nothing(true);
  p.SetDLConfig(true);
  p.SetConfigPath(path.c_str());
  p.SetDLConfigTargeting(11);
  p.SetConfigDSLocation(0x00200000);
  ScriptedBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  // A script's load refuses without a box.
  {
    DownloadOperation_t op(p);
    std::string error;
    EXPECT_EQ(op.Load(true, false, "none", &error), eSTAT_parse_error);
    EXPECT_NE(error.find("\nLine 3:    char \xE9 (code 0xE9)\n"), std::string::npos) << error;
    EXPECT_TRUE(boxes.Shown().empty());
  }
  // A window asks: No refuses, Yes goes on.
  for (uint32 answer : {(uint32)eMBA_no, (uint32)eMBA_yes}) {
    boxes.Clear();
    boxes.QueueAnswer(answer);
    DownloadOperation_t op(p);
    op.SetUserInteractive(true);
    std::string error;
    const status_t status = op.Load(true, false, "none", &error);
    ASSERT_EQ(boxes.Shown().size(), 1u);
    EXPECT_EQ(boxes.Shown()[0].caption, "Non-standard ASCII codes encountered");
    EXPECT_EQ(boxes.Shown()[0].icon_kind, eMBI_warning);
    EXPECT_NE(boxes.Shown()[0].text.find(" Continue processing?"), std::string::npos);
    if (answer == eMBA_no)
      EXPECT_EQ(status, eSTAT_parse_error);
    else
      EXPECT_EQ(status, eSTAT_ok) << error;
  }
  SetBoxPresenter(nullptr);
}

TEST(DownloadOperation, ScrambledSourceLoadsThroughTheKey) {
  const std::string plain = ARMSource();
  const std::string key = GetScrambleKeyBytes();
  ASSERT_FALSE(key.empty());
  std::string scrambled = plain;
  uint32 offset = 0;
  DescrambleBytes((uint8*)scrambled.data(), (uint32)scrambled.size(), (const uint8*)key.data(), (uint32)key.size(),
                  offset);
  std::vector<std::vector<uint8>> results;
  for (const std::string* text : {&plain, (const std::string*)&scrambled}) {
    const std::string path = imagetest::WriteText(text == &plain ? "plain.cgs" : "scrambled.cgs", *text);
    DevicePreset_t p = Nothing(true);
    p.SetDLConfig(true);
    p.SetConfigPath(path.c_str());
    p.SetDLConfigTargeting(11);
    p.SetConfigDSLocation(0x00200000);
    DownloadOperation_t op(p);
    std::string error;
    ASSERT_EQ(op.Load(true, false, "none", &error), eSTAT_ok) << error;
    EXPECT_EQ(op.Config()->Record(0)->Addr(), 0x00200000u);
    std::vector<uint8> bytes;
    for (int32 i = 0; i < op.Config()->CountRecords(); i++)
      bytes.insert(bytes.end(), op.Config()->Record(i)->Data(),
                   op.Config()->Record(i)->Data() + op.Config()->Record(i)->Length());
    results.push_back(bytes);
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST(DownloadOperation, FormatDetection) {
  ConfigParseState_t state;
  struct Case {
    const char* what;
    std::string name;
    std::string content;
    int32 version;
  } cases[] = {
      {"release file with a dynamic-section header", "fw2.cgr",
       imagetest::HexLine(2, 0x801E, {'Z', 'O', 'K', 'T', 'c', 'f', 'g', 'D', 0, 0}) + ":00000001FF\r\n", 2},
      {"release file without", "legacy.cgr", imagetest::HexLine(2, 0x801E, {1, 2, 3}) + ":00000001FF\r\n", 1},
      {"release file below the header region", "low.cgr", imagetest::HexLine(2, 0x8000, {1, 2, 3}) + ":00000001FF\r\n",
       -1},
      {"signature after a zero byte does not count", "hidden.cgr",
       imagetest::HexLine(2, 0x801E, {0, 'Z', 'O', 'K', 'T', 'c', 'f', 'g', 'S'}) + ":00000001FF\r\n", 1},
      {".hcd with a static section", "ss.hcd",
       WriteRAM(0x1000, {'Z', 'O', 'K', 'T', 'c', 'f', 'g', 'S', 1}) + LaunchRAM(0xFFFFFFFF), 2},
      {".hcd without", "plain.hcd", WriteRAM(0x1000, {1, 2, 3}) + LaunchRAM(0xFFFFFFFF), 1},
      {".hcd with another command", "other.hcd", HCDPacket(0x01, {0}) + LaunchRAM(0xFFFFFFFF), -1},
      {".hcd Write_RAM without data", "short.hcd", WriteRAM(0x1000, {}) + LaunchRAM(0xFFFFFFFF), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = imagetest::WriteText(c.name, c.content);
    state.SetFormat(-1, false, false);
    if (c.name.size() > 4 && c.name.substr(c.name.size() - 4) == ".hcd")
      DownloadOperation_t::DetectConfigFormatFromHCD(state, path.c_str());
    else
      DownloadOperation_t::DetectConfigFormatFromContent(state, path.c_str());
    EXPECT_EQ(state.format_version, c.version);
  }
  // Sources by their header comment, with the CRC flags after "FW2".
  const std::string fw2 = imagetest::WriteText("c.cgs", "# do not edit manually fw2 includedscrc32\nDEFINITION x\n");
  BufferedFile_t file;
  ASSERT_EQ(file.Open(fw2.c_str(), eFM_read), 0);
  DownloadOperation_t::DetectConfigFormatFromComments(state, file);
  EXPECT_EQ(state.format_version, 2);
  EXPECT_TRUE(state.include_ds_crc32);
  EXPECT_FALSE(state.include_ss_crc32);
  file.Close();
  ASSERT_EQ(file.Open(imagetest::WriteText("d.cgs", "DEFINITION x\n").c_str(), eFM_read), 0);
  DownloadOperation_t::DetectConfigFormatFromComments(state, file);
  EXPECT_EQ(state.format_version, 1);
}

TEST(DownloadOperation, HCDRecordsAndLaunch) {
  struct Case {
    const char* what;
    std::string content;
    status_t status;
  } cases[] = {
      {"no launch", WriteRAM(0x10, {1, 2}) + LaunchRAM(0xFFFFFFFF), eSTAT_ok},
      {"reprogram", WriteRAM(0x10, {1, 2}) + LaunchRAM(0xFFFFFFFE), eSTAT_ok},
      {"an address", WriteRAM(0x10, {1, 2}) + LaunchRAM(0x00200400), (status_t)0x00200400},
      {"a high address", WriteRAM(0x10, {1, 2}) + LaunchRAM(0x80000000), eSTAT_invalid_config_data_file},
      {"bytes after the launch", WriteRAM(0x10, {1, 2}) + LaunchRAM(0xFFFFFFFF) + "x", eSTAT_invalid_config_data_file},
      {"no launch at all", WriteRAM(0x10, {1, 2}), eSTAT_invalid_config_data_file},
      {"cut in the data", WriteRAM(0x10, {1, 2}).substr(0, 8), eSTAT_invalid_config_data_file},
      {"not a vendor command", HCDPacket(0x4C, {0, 0, 0, 0}).replace(1, 1, "\x0C"), eSTAT_invalid_config_data_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = imagetest::WriteText("r.hcd", c.content);
    BufferedFile_t file;
    ASSERT_EQ(file.Open(path.c_str(), eFM_read), 0);
    imagetest::Records records;
    uint32 launch = 0;
    EXPECT_EQ(DownloadOperation_t::ReadHCDRecords(file, records.list, &launch), c.status);
    if (success(c.status)) {
      EXPECT_EQ(imagetest::Describe(records.list), "10/2 ");
    }
  }
}

TEST(DownloadOperation, FixedHeaderFromAnHCDBurnImageGivesItsLaunchAddress) {
  std::vector<uint8> section = {0x01, 0x06, 0x00, 0x6A, 0x00, 0x00, 0x62, 0x04, 0x30, 0x02, 0x0A, 0x00};
  for (int i = 0; i < 10; i++) section.push_back(0);
  const std::string path =
      imagetest::WriteText("burn.hcd", WriteRAM(0x0, section) + WriteRAM(0x16, {0xAA, 0xBB}) + LaunchRAM(0x00200400));
  DevicePreset_t p = Nothing(true);
  p.SetDLReadWriteMode(4);  // ARM HCI
  p.SetDLConfig(true);
  p.SetConfigPath(path.c_str());
  p.SetDLConfigTargeting(12);
  p.SetDLConfigFixedHeader(true);
  p.SetDLConfigFixedHeaderFromBurnImage(true);
  p.SetDLConfigSSLocation(0);
  DownloadOperation_t op(p);
  std::string error;
  ASSERT_EQ(op.Load(true, false, "usb", &error), eSTAT_ok) << error;
  EXPECT_EQ(op.LaunchAddress(), 0x00200400);
  EXPECT_EQ(imagetest::Describe(op.Config()->RecordsList()), "0/22 16/2 ");
}

TEST(DownloadOperation, ARMSourceWithFixedHeader) {
  // Legacy fixed header at the static-section location, the configuration at
  // the dynamic-section location, and fills over the VS for "Written sectors
  // plus VS".
  const std::string path = imagetest::WriteText("arm.cgs", ARMSource());
  DevicePreset_t p = Nothing(true);
  p.SetDLConfig(true);
  p.SetConfigPath(path.c_str());
  p.SetDLConfigTargeting(11);
  p.SetDLConfigFixedHeader(true);
  p.SetDLConfigSSLocation(0x00100000);
  p.SetConfigDSLocation(0x00102000);
  p.SetDLConfigVSLocation(0x00104000);
  p.SetDLConfigVSLength(100);
  p.SetDLConfigCrystalpll_sel(0);
  p.SetDLConfigOmitRF_PLL(true);
  p.SetDLSectorEraseMode(3);
  DownloadOperation_t op(p);
  std::string error;
  ASSERT_EQ(op.Load(true, false, "usb", &error), eSTAT_ok) << error;
  const HexRecordList_t& r = op.Config()->RecordsList();
  EXPECT_EQ(r.FirstItem()->Addr(), 0x00100000u);
  bool at_ds = false;
  for (int32 i = 0; i < r.CountItems(); i++) at_ds = at_ds || r.ItemAt(i)->Addr() == 0x00102000u;
  EXPECT_TRUE(at_ds);
  EXPECT_EQ(r.LastItem()->End(), 0x00104000u + 100);
  EXPECT_EQ(r.LastItem()->Data()[0], 0xFF);
}

}  // namespace
