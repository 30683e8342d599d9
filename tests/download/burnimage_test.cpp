// Burn images: the content rules and their texts, placement by targeting
// (checked by address with srec_cat), the extension rules and listings, the
// .hcd writer against hex2hcd, the script request's parameters and the
// "GENBURN" lock between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "btprotocol/btprotocolcontainer.h"
#include "download/burnimagegenerator.h"
#include "download/configimage.h"
#include "imagetestsupport.h"
#include "platform/namedlock.h"
#include "prefs/devicepreset.h"
#include "testenv.h"

namespace {

using imagetest::HexLine;
using imagetest::PathFor;

// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test body,
// where a missing program ends the test as skipped instead of failed.
#define REQUIRE_TOOL(name) \
  if (!imagetest::HaveTool(name)) GTEST_SKIP() << name " is not installed (setup/install-deps.sh)"

// Steps of 7 repeat only after 256 bytes, because 7 and 256 share no factor, so data that lands a
// few bytes off does not compare equal. Bytes(3, 0x31) gives 31 38 3F.
std::vector<uint8> Bytes(size_t n, uint8 first = 0) {
  std::vector<uint8> out(n);
  for (size_t i = 0; i < n; i++) out[i] = (uint8)(first + i * 7);
  return out;
}

// Writes one extended linear address record with the upper 16 bits of base, then the data, then
// the end record. The upper half is written once and the offsets are cut to 16 bits, so base plus
// the data must stay within one 64 KB block.
std::string IntelHex(uint32 base, const std::vector<uint8>& data) {
  std::string out = HexLine(4, 0, {(uint8)(base >> 24), (uint8)(base >> 16)});
  // Records hold 16 bytes and std::min shortens the last one: 40 bytes give records of 16, 16 and
  // 8.
  for (size_t at = 0; at < data.size(); at += 16)
    out += HexLine(0, (uint16)(base + at),
                   std::vector<uint8>(data.begin() + at, data.begin() + std::min(at + 16, data.size())));
  return out + ":00000001FF\r\n";
}

// Gives each test a known starting point with firmware, configuration, minidriver and fixed header
// all off. The setters run after the template, so their values hold whatever the template chose,
// and a test switches on just the parts it is about.
DevicePreset_t Preset(bool arm) {
  DevicePreset_t p;
  if (arm)
    p.ApplyARMTemplate();
  else
    p.Apply8051Template();
  p.SetDLReadWriteMode(arm ? 3 : 0);
  p.SetDLMinidriver(false);
  p.SetDLFirmware(false);
  p.SetDLFirmwareTargeting(0);
  p.SetDLConfig(false);
  p.SetDLConfigFixedHeader(false);
  p.SetDLConfigFixedHeaderFromBurnImage(false);
  p.SetDLConfigReprogramIF_PLL(false);
  p.SetDLSectorEraseMode(2);
  // This is also the record size of the burn image; the .hcd test varies it.
  p.SetDLMaxWriteSize(32);
  p.SetDLConfigCrystalpll_sel(0);
  p.SetCrystalErrorPPM(0);
  p.SetDLConfigOmitRF_PLL(false);
  p.SetDLConfigIncludeChargerConfig(false);
  return p;
}

struct Burnt {
  status_t status;
  std::string error;
};

// A new generator for each call keeps one burn's path and state out of the next. The error text is
// returned beside the status so that tests can compare both.
Burnt Burn(const DevicePreset_t& preset, const std::string& path) {
  BurnImageGenerator_t generator;
  generator.SetSavePath(path.c_str());
  Burnt b;
  b.status = generator.GenerateBurnImage(preset, &b.error);
  return b;
}

// The definition is copied into the test folder because a quoted DEFINITION is looked up beside
// its source. Six names of 60 characters make over 360 bytes of configuration, enough to fill a
// record of 251 bytes, which the script request test relies on.
std::string ARMSource() {
  testenv::WriteFile(PathFor("demoarm_aa.hdf"),
                     testenv::ReadFile(std::string(HARPWISE_CONFIGDEFS_DIR) + "/demoarm_aa.hdf"));
  std::string text = "DEFINITION \"demoarm_aa.hdf\"\n# burn image test configuration\n";
  for (int i = 0; i < 6; i++)
    text += "ENTRY \"Local Name\" = \"n" + std::to_string(i) + "\" { \"Name\" = \"" + std::string(60, (char)('a' + i)) +
            "\" }\n";
  return imagetest::WriteText("burn.cgs", text);
}

// An 8051 release file: configuration bytes from banked 0x801E, after the
// header's place.
std::string Release8051(const std::vector<uint8>& config) {
  // The first argument of HexLine, the record type, carries the bank here. Address 0x801E in bank
  // 2 is linear 0x1001E, that is 2 * 0x8000 + 0x1E.
  std::string text;
  for (size_t at = 0; at < config.size(); at += 16)
    text += HexLine(2, (uint16)(0x801E + at),
                    std::vector<uint8>(config.begin() + at, config.begin() + std::min(at + 16, config.size())));
  return imagetest::WriteText("cfg8051.cgr", text + ":00000001FF\r\n");
}

// Both input files exist and are well formed, so a refusal comes from the combination of contents.
// Some cases break two rules and thereby fix which text wins: RAM runtime with neither firmware
// nor configuration must report the missing configuration, not that nothing was selected.
TEST(BurnImage, ContentRules) {
  const std::string fw = imagetest::WriteText("fw.hex", IntelHex(0x0, Bytes(64)));
  const std::string cfg = ARMSource();
  struct Case {
    const char* what;
    bool firmware;
    bool config;
    uint8 mode;
    uint8 targeting;
    bool fixed_header;
    const char* text;
  } cases[] = {
      {"nothing", false, false, 3, 11, false, "Nothing selected to include in the burn image."},
      {"flash firmware with EEPROM configuration", true, true, 3, 0, false,
       "A burn image may not be created containing both flash firmware and non-flash configuration data."},
      {"RAM runtime with firmware", true, false, 5, 12, true, "Runtime RAM burn images may not include firmware."},
      {"RAM runtime without configuration", false, false, 2, 12, true,
       "Runtime RAM burn images must include configuration data."},
      {"RAM runtime targeting without a fixed header", false, true, 4, 12, false,
       "Runtime RAM burn images must include a fixed header."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Modes above 2 take the ARM template, the others the 8051 one. The mode is then set again
    // because Preset yields only 3 or 0.
    DevicePreset_t p = Preset(c.mode > 2);
    p.SetDLReadWriteMode(c.mode);
    p.SetDLFirmware(c.firmware);
    p.SetFirmwarePath(fw.c_str());
    p.SetDLConfig(c.config);
    p.SetConfigPath(cfg.c_str());
    p.SetDLConfigTargeting(c.targeting);
    p.SetDLConfigFixedHeader(c.fixed_header);
    const std::string out = PathFor("never.hex");
    const Burnt b = Burn(p, out);
    EXPECT_EQ(b.status, eSTAT_invalid_parameter);
    EXPECT_EQ(b.error, c.text);
    // The rules have to be checked before the output is created, so a refused burn leaves no file
    // behind.
    EXPECT_FALSE(testenv::FileExists(out));
  }
}

TEST(BurnImage, ExtensionsAndListings) {
  const std::string fw = imagetest::WriteText("fw0.hex", IntelHex(0x0, Bytes(40)));
  DevicePreset_t arm_fw = Preset(true);
  arm_fw.SetDLFirmware(true);
  arm_fw.SetFirmwarePath(fw.c_str());
  // Firmware alone for ARM: only ".hex".
  Burnt refused = Burn(arm_fw, PathFor("fw.jhx"));
  EXPECT_EQ(refused.status, eSTAT_invalid_parameter);
  EXPECT_EQ(refused.error, "Invalid target burn image file extension.");
  EXPECT_EQ(Burn(arm_fw, PathFor("x.hcd")).error, "Invalid target burn image file extension.");
  // A name that merely ends in the letters "hex" has no extension, so the dot is part of the
  // match.
  EXPECT_EQ(Burn(arm_fw, PathFor("hex")).error, "Invalid target burn image file extension.");
  // The extension is matched without regard to case, and the listing still replaces it: fw.HEX
  // gives fw.MAP.
  ASSERT_EQ(Burn(arm_fw, PathFor("fw.HEX")).status, eSTAT_ok);
  EXPECT_TRUE(testenv::FileExists(PathFor("fw.MAP")));
  // The first record at 0 comes after the extended linear address 0.
  EXPECT_EQ(testenv::ReadFile(PathFor("fw.HEX")).substr(0, 17), ":020000040000FA\r\n");

  // An 8051 configuration as .jhx: the listing is cfg.jhx.MAP.
  DevicePreset_t cfg8051 = Preset(false);
  cfg8051.SetDLConfig(true);
  cfg8051.SetConfigPath(Release8051(Bytes(40)).c_str());
  cfg8051.SetDLConfigTargeting(8);
  // Matches the place of the release file's first byte, 0x801E in bank 2, which is offset 0x1E
  // from 0x10000.
  cfg8051.SetConfigFSOffset(0x1E);
  ASSERT_EQ(Burn(cfg8051, PathFor("cfg.jhx")).status, eSTAT_ok);
  EXPECT_TRUE(testenv::FileExists(PathFor("cfg.jhx.MAP")));
  // A .hex extension is replaced, while others are kept and .MAP is appended. Images of one name
  // saved as .hex and .hcd therefore get separate listings.
  EXPECT_EQ(BurnImageGenerator_t::MapPathFor("a/b.hex"), "a/b.MAP");
  EXPECT_EQ(BurnImageGenerator_t::MapPathFor("b.hcd"), "b.hcd.MAP");

  // A listing that cannot be written is reported.
  testenv::MakeSubdir("blocked.MAP");
  // The listing for blocked.hex would be blocked.MAP, which is now a folder, so opening it for
  // writing fails although the image itself can be saved.
  const Burnt blocked = Burn(arm_fw, PathFor("blocked.hex"));
  EXPECT_NE(blocked.status, eSTAT_ok);
  // rfind with position 0 tests for a prefix; the rest of the text depends on the system's error.
  EXPECT_EQ(blocked.error.rfind("Saving the map file failed.  Error: ", 0), 0u) << blocked.error;

  // Cancelling the save is no failure and writes nothing.
  struct Cancelling : BurnImageGenerator_t {
    // No save path is set on this generator, so it has to ask for one. The value -1 stands until
    // GetSavePath is called.
    int32 asked_kind = -1;
    bool GetSavePath(int32 kind, std::string&) override {
      asked_kind = kind;
      return false;
    }
  } cancelling;
  std::string error;
  EXPECT_EQ(cancelling.GenerateBurnImage(arm_fw, &error), eSTAT_ok);
  // The status is the same as for a finished burn, so the recorded kind is what shows that the
  // question was reached and that the contents were classed as ARM firmware alone.
  EXPECT_EQ(cancelling.asked_kind, eBIK_arm_firmware);
}

// Sixteen bytes from 0x7FF0 end exactly at 0x7FFF, the last address of the common bank, and move
// up by 0x20000 to 0x27FF0. Starting at 0x8000 they lie outside it and are refused. With ADDR17=1
// bit 17 is added, so 0x8000 becomes 0x28000; standard targeting leaves the address alone.
TEST(BurnImage, FirmwareTargeting) {
  struct Case {
    const char* what;
    uint32 address;
    uint8 targeting;
    status_t status;
    // Null for the refused case, which must leave the loop body before the crop string is built
    // from it.
    const char* crop;  // where the bytes land
  } cases[] = {
      {"alternate common bank from 0x7FF0", 0x7FF0, 1, eSTAT_ok, "0x27FF0 0x28000"},
      {"alternate common bank from 0x8000", 0x8000, 1, eSTAT_invalid_parameter, nullptr},
      {"ADDR17=1", 0x8000, 2, eSTAT_ok, "0x28000 0x28010"},
      {"standard", 0x8000, 0, eSTAT_ok, "0x8000 0x8010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8> data = Bytes(16, 0x31);
    DevicePreset_t p = Preset(false);
    p.SetDLFirmware(true);
    p.SetDLFirmwareTargeting(c.targeting);
    p.SetFirmwarePath(
        imagetest::WriteText("fw8051.jhx", HexLine(0, (uint16)c.address, data) + ":00000001FF\r\n").c_str());
    const std::string out = PathFor("fw8051.hex");
    const Burnt b = Burn(p, out);
    ASSERT_EQ(b.status, c.status) << b.error;
    if (c.status != eSTAT_ok) {
      EXPECT_EQ(b.error,
                "A firmware image targeting the alternate common bank may not contain records which are not in "
                "common bank.");
      continue;
    }
    REQUIRE_TOOL("srec_cat");
    const std::string bin = PathFor("crop.bin");
    // The offset is the crop's start, cut off at the space: "0x27FF0 0x28000" gives -offset
    // -0x27FF0. Without it the binary file would begin with filler for all addresses below the
    // range.
    ASSERT_EQ(imagetest::Run("srec_cat " + out + " -intel -crop " + c.crop + " -offset -" +
                             std::string(c.crop).substr(0, std::string(c.crop).find(' ')) + " -o " + bin + " -binary"),
              0);
    EXPECT_EQ(testenv::ReadFile(bin), std::string(data.begin(), data.end()));
  }
}

TEST(BurnImage, EEPROMConfigurationPlacedByAddress) {
  REQUIRE_TOOL("srec_cat");
  // 8051 "EEPROM @1024" at file-system offset 0x20: the configuration lies at
  // 0x10020 and is written at 0x0420; the fixed header at 0x0400.
  const std::vector<uint8> config = Bytes(48, 0x51);
  DevicePreset_t p = Preset(false);
  p.SetDLConfig(true);
  p.SetConfigPath(Release8051(config).c_str());
  p.SetDLConfigTargeting(3);
  // 1024 is 0x400, so offset 0x20 puts the 48 bytes at 0x420 to 0x44F. The release file itself
  // starts at offset 0x1E, so the comparison below also shows that the configuration is moved to
  // the requested offset.
  p.SetConfigFSOffset(0x20);
  p.SetDLConfigFixedHeader(true);
  p.SetDLConfigSerialControlBaudRate(115200);
  const std::string out = PathFor("eeprom.hex");
  const Burnt b = Burn(p, out);
  ASSERT_EQ(b.status, eSTAT_ok) << b.error;
  const std::string bin = PathFor("eeprom.bin");
  ASSERT_EQ(imagetest::Run("srec_cat " + out + " -intel -crop 0x420 0x450 -offset -0x420 -o " + bin + " -binary"), 0);
  EXPECT_EQ(testenv::ReadFile(bin), std::string(config.begin(), config.end()));
  ASSERT_EQ(imagetest::Run("srec_cat " + out + " -intel -crop 0x400 0x41E -offset -0x400 -o " + bin + " -binary"), 0);
  const std::string header = testenv::ReadFile(bin);
  ASSERT_EQ(header.size(), 30u);
  // The 17 bytes from 13 to 29 include their own checksum and must add up to 0 modulo 256; the
  // uint8 sum wraps by itself. The first 13 bytes are not part of this sum.
  uint8 sum = 0;
  for (size_t i = 13; i < 30; i++) sum = (uint8)(sum + (uint8)header[i]);
  EXPECT_EQ(sum, 0);
  EXPECT_EQ((uint8)header[27], 0x00);  // the file-system offset, big-endian
  EXPECT_EQ((uint8)header[28], 0x20);
  // Nothing else: the image holds exactly those two ranges.
  ASSERT_EQ(
      imagetest::Run("srec_cat " + out + " -intel -exclude 0x400 0x41E -exclude 0x420 0x450 -o " + bin + " -binary"),
      0);
  EXPECT_EQ(testenv::ReadFile(bin), "");
}

TEST(BurnImage, ARMEEPROMOffsetAddedOnce) {
  REQUIRE_TOOL("srec_cat");
  // "EEPROM @1024": the fixed header is built at 0xFF000400 and the dynamic
  // section lies at 'dslc' - 0x1000000; the burn image keeps the part's
  // address bits, so the header is written at 0x0400 (not 0x0800) and the
  // configuration at 0x0500.
  DevicePreset_t p = Preset(true);
  p.SetDLConfig(true);
  p.SetConfigPath(ARMSource().c_str());
  p.SetDLConfigTargeting(3);
  p.SetDLConfigFixedHeader(true);
  p.SetDLConfigOmitRF_PLL(true);
  // Its low bits give 0x0500 in the image. The volatile parts below are set well away at
  // 0xFF001000, so they do not disturb the ranges checked here.
  p.SetConfigDSLocation(0xFF000500);
  p.SetDLConfigVSLocation(0xFF001000);
  p.SetDLConfigVSLength(0x100);
  const std::string out = PathFor("armeeprom.hex");
  const Burnt b = Burn(p, out);
  ASSERT_EQ(b.status, eSTAT_ok) << b.error;
  const std::string bin = PathFor("armeeprom.bin");
  ASSERT_EQ(imagetest::Run("srec_cat " + out + " -intel -crop 0x400 0x403 -offset -0x400 -o " + bin + " -binary"), 0);
  // The length is given because the expected bytes end in a NUL, at which a plain C string would
  // stop.
  EXPECT_EQ(testenv::ReadFile(bin), std::string("\x01\x08\x00", 3));
  ASSERT_EQ(imagetest::Run("srec_cat " + out + " -intel -crop 0x500 0x501 -offset -0x500 -o " + bin + " -binary"), 0);
  EXPECT_EQ(testenv::ReadFile(bin).size(), 1u);
  // A 0x400 added twice would put the header here. The check needs the configuration, which starts
  // at 0x500, to stay within 0x300 bytes; a longer one would reach 0x800 and fail it too.
  ASSERT_EQ(imagetest::Run("srec_cat " + out + " -intel -crop 0x800 0x900 -o " + bin + " -binary"), 0);
  EXPECT_EQ(testenv::ReadFile(bin), "");
}

TEST(BurnImage, RAMRuntimeHCDEqualsHex2hcd) {
  REQUIRE_TOOL("hex2hcd");
  const std::string cfg = ARMSource();
  for (uint8 size : {32, 64, 251}) {
    SCOPED_TRACE(size);
    DevicePreset_t p = Preset(true);
    p.SetDLReadWriteMode(5);  // ARM RAM runtime
    p.SetDLConfig(true);
    p.SetConfigPath(cfg.c_str());
    p.SetDLConfigTargeting(12);
    p.SetDLConfigFixedHeader(true);
    p.SetDLConfigSSLocation(0);
    p.SetDLMaxWriteSize(size);
    const std::string hex = PathFor("rt.hex");
    const std::string hcd = PathFor("rt.hcd");
    // The same preset is burnt twice, first as the .hex that hex2hcd converts and then directly as
    // .hcd. Both share content and record size, so the two .hcd files must agree byte for byte.
    ASSERT_EQ(Burn(p, hex).status, eSTAT_ok);
    const Burnt b = Burn(p, hcd);
    ASSERT_EQ(b.status, eSTAT_ok) << b.error;
    EXPECT_TRUE(testenv::FileExists(hcd + ".MAP"));
    const std::string theirs = PathFor("theirs.hcd");
    ASSERT_EQ(imagetest::Run("hex2hcd " + hex + " -o " + theirs + " >/dev/null"), 0);
    EXPECT_EQ(imagetest::Run("cmp " + hcd + " " + theirs), 0);
  }
  // More than 251 bytes per record cannot be a Write_RAM.
  DevicePreset_t big = Preset(true);
  big.SetDLReadWriteMode(5);
  big.SetDLConfig(true);
  big.SetConfigPath(cfg.c_str());
  big.SetDLConfigTargeting(12);
  big.SetDLConfigFixedHeader(true);
  // A command's length field is one byte and also counts the 4 address bytes: 251 + 4 = 255 just
  // fits, 252 + 4 = 256 does not.
  big.SetDLMaxWriteSize(252);
  EXPECT_EQ(Burn(big, PathFor("big.hcd")).error, "Invalid record size for target burn image file extension.");
}

// The largest Write_RAM data length in an .hcd file.
int32 LargestWriteRAM(const std::string& path) {
  // Walks the file command by command: two opcode bytes, a length byte, then that many parameter
  // bytes. A length byte of 0xFF means 255 - 4 = 251 data bytes. The casts to uint8 matter because
  // char may be signed, which would turn 0xFF into -1 and break the step. The result is -1 if
  // there is no Write_RAM.
  const std::string bytes = testenv::ReadFile(path);
  int32 largest = -1;
  for (size_t at = 0; at + 3 <= bytes.size(); at += 3 + (uint8)bytes[at + 2])
    if ((uint8)bytes[at] == 0x4C) largest = std::max(largest, (int32)(uint8)bytes[at + 2] - 4);
  return largest;
}

TEST(BurnImage, ScriptRequestParameters) {
  const std::string cfg = ARMSource();
  // Builds a complete, valid RAM runtime request in a fresh container on every call, so a test can
  // add a parameter without affecting other requests.
  auto request = [&](const std::string& image) {
    BTCommandContainer_t r;
    r.AddStringParameter("Burn_Image", image.c_str());
    r.AddStringParameter("Architecture", "ARM");
    r.AddStringParameter("Config_Image", cfg.c_str());
    r.AddStringParameter("Config_Location", "RAM runtime");
    r.AddIntParameter("Include_Fixed_Header", 1, false);
    r.AddStringParameter("Crystal_Frequency", "19.2 MHz");
    r.AddStringParameter("BD_ADDR", "112233445566");
    r.AddIntParameter("SS_Location", 0x00200000, false);
    return r;
  };
  // One generator serves all the requests below, so a path, record size or error left from one
  // request must not show up in the next.
  BurnImageGenerator_t generator;
  std::string error;
  // The default record size follows the name: 251 for .hcd.
  ASSERT_EQ(generator.GenerateBurnImageFromCommand(request(PathFor("out.hcd")), &error), eSTAT_ok) << error;
  EXPECT_EQ(LargestWriteRAM(PathFor("out.hcd")), 251);
  BTCommandContainer_t sized = request(PathFor("sized.hcd"));
  sized.AddIntParameter("Max_Record_Size", 64, false);
  ASSERT_EQ(generator.GenerateBurnImageFromCommand(sized, &error), eSTAT_ok) << error;
  // The explicit size overrides the default taken from the extension; Max_Record_Size is the
  // accepted name, while Max_Write_Size is refused below.
  EXPECT_EQ(LargestWriteRAM(PathFor("sized.hcd")), 64);

  // Cases refused for their parameters use a bare file name, since they never get as far as
  // writing. The minidriver case also lacks an architecture and still has to report the extra
  // parameter.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> strings;
    status_t status;
    const char* text;
  } cases[] = {
      {"no image", {{"Architecture", "ARM"}}, eSTAT_missing_parameter, "Missing parameter \"Burn_Image\""},
      {"another architecture",
       {{"Burn_Image", "x.hex"}, {"Architecture", "Z80"}},
       eSTAT_invalid_parameter,
       "Invalid parameter \"Architecture\""},
      {"download-only parameter",
       {{"Burn_Image", "x.hex"}, {"Architecture", "ARM"}, {"Max_Write_Size", "64"}},
       eSTAT_extra_parameter,
       "Extra parameter \"Max_Write_Size\""},
      {"minidriver",
       {{"Burn_Image", "x.hex"}, {"Minidriver", "m.hex"}},
       eSTAT_extra_parameter,
       "Extra parameter \"Minidriver\""},
      {"nothing to burn",
       {{"Burn_Image", PathFor("x.hex")}, {"Architecture", "8051"}},
       eSTAT_invalid_parameter,
       "Nothing selected to include in the burn image."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BTCommandContainer_t r;
    for (const auto& [name, value] : c.strings) r.AddStringParameter(name.c_str(), value.c_str());
    EXPECT_EQ(generator.GenerateBurnImageFromCommand(r, &error), c.status);
    EXPECT_EQ(error, c.text);
  }
  // A parameter that is present with the wrong type counts as invalid, not as missing.
  BTCommandContainer_t numeric;
  numeric.AddIntParameter("Burn_Image", 5, false);
  EXPECT_EQ(generator.GenerateBurnImageFromCommand(numeric, &error), eSTAT_invalid_parameter);
  EXPECT_EQ(error, "Invalid parameter \"Burn_Image\"");
}

TEST(BurnImage, GenerationWaitsForTheBurnLock) {
  const std::string fw = imagetest::WriteText("lockfw.hex", IntelHex(0x100, Bytes(64)));
  DevicePreset_t p = Preset(true);
  p.SetDLFirmware(true);
  p.SetFirmwarePath(fw.c_str());
  NamedLock_t held;
  bool existed = false;
  ASSERT_EQ(held.Create("GENBURN", false, &existed), eSTAT_ok);
  // The lock must be owned before the threads start; otherwise they could finish their burns
  // before the check below.
  ASSERT_EQ(held.Wait(NamedLock_t::cINFINITE), eNLW_acquired);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  // The threads share the preset by reference, which works because Burn takes it as const. The
  // index is captured by value, since the loop changes it while the threads run.
  for (int i = 0; i < 2; i++)
    threads.emplace_back([&, i] {
      const Burnt b = Burn(p, PathFor("locked" + std::to_string(i) + ".hex"));
      EXPECT_EQ(b.status, eSTAT_ok) << b.error;
      done++;
    });
  // While the lock is held elsewhere nothing is written.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(done.load(), 0);
  EXPECT_FALSE(testenv::FileExists(PathFor("locked0.hex")));
  // The release has to come before the joins, because the threads are waiting for this lock and
  // would never end.
  ASSERT_EQ(held.Release(), eSTAT_ok);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done.load(), 2);
  // Both burns used the same preset, so a difference between the files would mean that the two
  // generations had disturbed each other.
  EXPECT_EQ(testenv::ReadFile(PathFor("locked0.hex")), testenv::ReadFile(PathFor("locked1.hex")));
}

}  // namespace
