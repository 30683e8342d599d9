// Device presets: the clamping getters, the blank preset, minidriver paths and
// their folder, the preset-file path token and the crystal frequency text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/appfolder.h"
#include "prefs/devicepreset.h"
#include "win32support/supportdefs.h"

namespace {

// A failed lookup is recorded as a non-fatal failure and the folder is returned as it stands, so
// the test goes on and its path comparisons fail too. Expected paths are built from this because
// they depend on where the test program sits.
std::string ProgramFolder() {
  std::string folder;
  EXPECT_TRUE(success(GetApplicationFolder(folder)));
  return folder;
}

TEST(DevicePresetTest, EnumerationGettersClampAndAbsentOnesHaveTheirRules) {
  struct Case {
    uint32 item;
    uint8 stored;
    // A pointer to member lets one loop run getters of different names, as they share one
    // signature.
    uint8 (DevicePreset_t::*get)() const;
    uint8 want;
  } cases[] = {
      {'drwm', 9, &DevicePreset_t::DLReadWriteMode, 4},       {'drwm', 6, &DevicePreset_t::DLReadWriteMode, 6},
      {'dsem', 7, &DevicePreset_t::DLSectorEraseMode, 2},     {'dsem', 3, &DevicePreset_t::DLSectorEraseMode, 3},
      {'dwvm', 3, &DevicePreset_t::DLWriteVerifyMode, 0},     {'fwta', 4, &DevicePreset_t::DLFirmwareTargeting, 0},
      {'cdta', 13, &DevicePreset_t::DLConfigTargeting, 0},    {'cdta', 12, &DevicePreset_t::DLConfigTargeting, 12},
      {'ceas', 4, &DevicePreset_t::DLConfigEEPROMAccessSpeed, 3}, {'fbaf', 3, &DevicePreset_t::DLConfigFixedBD_ADDRFlag, 0},
  };
  for (const Case& c : cases) {
    DevicePreset_t p;
    // The value goes in by item code through the general setter, so that numbers outside the range
    // reach the getter.
    p.SetUINT8(c.item, c.stored, 0);
    // The fallback is not the nearest bound: 'drwm' holds 9 and reads 4, though 6 is still
    // accepted, and 'cdta' 13 reads 0 while 12 reads 12. The cast to int makes the message show a
    // number, since a uint8 would print as a character.
    EXPECT_EQ(c.want, (p.*c.get)()) << std::hex << c.item << " " << std::dec << (int)c.stored;
  }
  DevicePreset_t empty;
  // An absent item has a default of its own, which can differ from the one for a bad value: the
  // read-write mode is 1 when absent but 4 when 9 is stored.
  EXPECT_EQ(1, empty.DLReadWriteMode());
  EXPECT_EQ(2, empty.DLSectorEraseMode());
  EXPECT_FALSE(empty.DLUsbBulkPipe());
  EXPECT_EQ(0xFFFFFFFFu, empty.DLConfigDFUKey());
  EXPECT_EQ(nullptr, empty.Name());
  EXPECT_EQ(nullptr, empty.FirmwarePath());

  DevicePreset_t p;
  for (uint8 mode = 0; mode < 7; ++mode) {
    p.SetDLReadWriteMode(mode);
    EXPECT_EQ(mode >= 3, p.DLARMMode());
  }
  // Targets 0 to 7 are EEPROM and 8 to 11 flash; 12 is a valid target that is neither, so the two
  // queries are not opposites.
  for (uint8 target = 0; target < 13; ++target) {
    p.SetDLConfigTargeting(target);
    EXPECT_EQ(target >= 8 && target <= 11, p.IsConfigTargetingFlash());
    EXPECT_EQ(target <= 7, p.IsConfigTargetingEEPROM());
  }
}

TEST(DevicePresetTest, TwoBlankPresetsDifferOnlyInTheRandomAddressBytes) {
  DevicePreset_t a, b;
  a.Reset();
  // Draw until the random bytes differ (the same two bytes twice is possible).
  for (int i = 0; i < 8; ++i) {
    b.Reset();
    // Leaving at the first difference keeps the later inequality check from failing by chance.
    // Eight equal draws would end the loop anyway and let that check report it.
    if (memcmp(a.DLConfigBD_ADDRBase(), b.DLConfigBD_ADDRBase(), 2) != 0) break;
  }
  EXPECT_EQ(nullptr, a.Name());
  EXPECT_EQ(0, memcmp(a.DLConfigBD_ADDRBase() + 2, b.DLConfigBD_ADDRBase() + 2, 4));
  EXPECT_NE(0, memcmp(a.DLConfigBD_ADDRBase(), b.DLConfigBD_ADDRBase(), 2));
  // With the address copied over, nothing random is left, so the whole data blocks can be
  // compared. The sizes are asserted first because memcmp would run past the end of a shorter
  // block.
  b.SetDLConfigBD_ADDRBase(a.DLConfigBD_ADDRBase());
  ASSERT_EQ(a.DataSize(), b.DataSize());
  EXPECT_EQ(0, memcmp(a.Data(), b.Data(), (size_t)a.DataSize()));
  // The blank preset's items: all but the four optional ones.
  EXPECT_EQ(192, a.ConfigFSOffset());
  EXPECT_EQ(255, a.DLMaxWriteSize());
  EXPECT_EQ(2, a.DLSectorEraseMode());
  // Counting shows that an item is absent; the getter could not, as it answers with a default in
  // that case.
  EXPECT_EQ(0, a.CountBOOL('bulk'));
  EXPECT_EQ(0, a.CountUINT32('kdfu'));
  EXPECT_EQ(0, a.CountINT8('fppm'));
  EXPECT_EQ(0, a.CountBOOL('dlms'));
  EXPECT_EQ(15, a.DLConfigCrystalpll_sel());
  // The unit is a ten-thousandth of a megahertz, so 153600 is 15.36 MHz.
  EXPECT_EQ(153600u, a.DLConfigCrystalFreqMHzX10000());
}

TEST(DevicePresetTest, MinidriverPathsFollowTheTransportKindAndTheToken) {
  const std::string folder = ProgramFolder() + "/Minidrivers";
  std::string got;
  DevicePreset_t::GetMinidriverFolder(got);
  EXPECT_EQ(folder, got);

  struct Case {
    const char* transport;
    uint32 tag;
  } tags[] = {{"usb0", 'mUSB'}, {"net127.0.0.1", 'mNET'}, {"com1@57600nfc", 'mUPR'}, {"com1@57600", 'mUAR'},
              {"sdio0", 'mSDI'}};
  // The serial names differ only in their ending: "com1@57600nfc" gives 'mUPR' and "com1@57600"
  // gives 'mUAR', so the start of the name does not decide it.
  for (const Case& c : tags) EXPECT_EQ(c.tag, DevicePreset_t::MinidriverPathTag(c.transport)) << c.transport;

  DevicePreset_t p;
  // A path under the minidriver folder is stored with the token in place of the folder, and the
  // getter puts the current folder back. The item '*USB' keeps the full path beside it.
  p.SetDLMinidriverPath("usb0", (folder + "/chip/usb.hex").c_str());
  EXPECT_STREQ("[MINIDRIVERS]/chip/usb.hex", p.StoredMinidriverPath('mUSB'));
  EXPECT_EQ(folder + "/chip/usb.hex", p.DLMinidriverPath("usb0"));
  EXPECT_EQ(folder + "/chip/usb.hex", p.DLMinidriverPath("net127.0.0.1")) << "TCP relays take the USB path";
  EXPECT_STREQ((folder + "/chip/usb.hex").c_str(), p.GetSTRING('*USB', 0));
  p.SetDLMinidriverPath("com1@57600nfc", "/elsewhere/uprx.hex");
  // A path that already carries the token is stored unchanged and expanded on reading like the
  // others.
  p.SetDLMinidriverPath("com1@57600", "[MINIDRIVERS]/c/uart.hex");
  EXPECT_STREQ("/elsewhere/uprx.hex", p.DLMinidriverPath("com1@57600nfc"));
  EXPECT_EQ(folder + "/c/uart.hex", p.DLMinidriverPath("com1@57600"));
  EXPECT_EQ(nullptr, p.DLMinidriverPath("sdio0"));
}

TEST(DevicePresetTest, AProgramInABTAppDebugFolderUsesTheReleaseMinidrivers) {
  EXPECT_EQ("/opt/src/Minidriver/rel", DevicePreset_t::MinidriverFolderFor("/opt/src/BTApp/Debug"));
  EXPECT_EQ("/opt/src/Minidriver/rel", DevicePreset_t::MinidriverFolderFor("/opt/src/btapp/debug"));
  EXPECT_EQ("/opt/harpwise/bin/Minidrivers", DevicePreset_t::MinidriverFolderFor("/opt/harpwise/bin"));
  // The match needs no slash before "BTApp", but the whole name must be there: "TApp/Debug", one
  // letter short, just gets the usual subfolder.
  EXPECT_EQ("Minidriver/rel", DevicePreset_t::MinidriverFolderFor("BTApp/Debug"));
  EXPECT_EQ("TApp/Debug/Minidrivers", DevicePreset_t::MinidriverFolderFor("TApp/Debug"));
}

TEST(DevicePresetTest, PresetFilePathsBecomeRelativeOnlyUnderTheFolder) {
  DevicePreset_t p;
  p.SetConfigPath("/work/presets/cfg/a.cgs");
  p.SetFirmwarePath("/work/presetsX/fw.hex");
  p.MakePathsRelativeToPresetFile("/work/presets");
  EXPECT_STREQ("[HWP_FOLDER]/cfg/a.cgs", p.ConfigPath());
  EXPECT_STREQ("/work/presetsX/fw.hex", p.FirmwarePath()) << "a folder that is only a prefix of the name";
  // Expanding takes any folder, so a preset written in one place finds its files again relative to
  // another. The absolute firmware path has no token and stays.
  p.ExpandPresetFilePaths("/home/other");
  EXPECT_STREQ("/home/other/cfg/a.cgs", p.ConfigPath());
  EXPECT_STREQ("/work/presetsX/fw.hex", p.FirmwarePath());
  p.SetConfigPath("/work/presets/a.cgs");
  p.MakePathsRelativeToPresetFile("/work/presets");
  EXPECT_STREQ("[HWP_FOLDER]/a.cgs", p.ConfigPath());
  // Minidriver paths are left alone.
  p.SetDLMinidriverPath("usb0", "/work/presets/usb.hex");
  p.MakePathsRelativeToPresetFile("/work/presets");
  EXPECT_STREQ("/work/presets/usb.hex", p.StoredMinidriverPath('mUSB'));
  // Null leaves the preset without a path, whereas an empty string is stored and read back as an
  // empty string.
  p.SetFirmwarePath(nullptr);
  EXPECT_EQ(nullptr, p.FirmwarePath());
  p.SetFirmwarePath("");
  ASSERT_NE(nullptr, p.FirmwarePath());
  EXPECT_STREQ("", p.FirmwarePath());
}

TEST(DevicePresetTest, PathsReadFromAFileUseSlashesAndRefuseDrives) {
  struct Case {
    const char* in;
    bool ok;
    // Compared only when the path is accepted. An absolute path keeps its backslash, since that is
    // an ordinary character in a POSIX file name; a drive letter is refused with either kind of
    // slash.
    const char* out;
  } cases[] = {
      {"[HWP_FOLDER]\\cfg\\a.cgs", true, "[HWP_FOLDER]/cfg/a.cgs"},
      {"[MINIDRIVERS]\\chip\\usb.hex", true, "[MINIDRIVERS]/chip/usb.hex"},
      {"fw\\a.hex", true, "fw/a.hex"},
      {"/abs/with\\backslash", true, "/abs/with\\backslash"},
      {"C:\\fw\\a.hex", false, ""},
      {"d:/fw/a.hex", false, ""},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    std::string path = c.in;
    EXPECT_EQ(c.ok, NormalizePresetFilePath(path)) << c.in;
    if (c.ok) {
      EXPECT_EQ(c.out, path) << c.in;
    }
  }
}

TEST(DevicePresetTest, CrystalFrequencyTexts) {
  struct Case {
    const char* text;
    status_t status;
    uint32 value;
  } cases[] = {
      {"24 MHz", 0, 240000},          {"19.2 MHz", 0, 192000},      {"26.0000 MHz", 0, 260000},
      {"12 MHz", 0, 120000},          {"7.68 MHz", 0, 76800},       {"40 MHz", 0, 400000},
      {"7.5 MHz", eSTAT_value_out_of_bounds, 0}, {"41 MHz", eSTAT_value_out_of_bounds, 0},
      {"19.20001 MHz", eSTAT_value_out_of_bounds, 0}, {"19,2 MHz", eSTAT_invalid_parameter, 0},
      {"19.2.1 MHz", eSTAT_invalid_parameter, 0}, {"19.2MHz", eSTAT_invalid_parameter, 0},
      {"MHz", eSTAT_invalid_parameter, 0}, {"99999999999999999999 MHz", eSTAT_value_out_of_bounds, 0},
  };
  for (const Case& c : cases) {
    DevicePreset_t p;
    // The 1 is a marker: a refused text must leave the stored frequency as it was. Five decimals,
    // as in 19.20001, are finer than the unit and refused instead of rounded.
    p.SetDLConfigCrystalFreqMHzX10000(1);
    EXPECT_EQ(c.status, SetCrystalFrequencyFromText(c.text, p)) << c.text;
    EXPECT_EQ(c.status == 0 ? c.value : 1u, p.DLConfigCrystalFreqMHzX10000()) << c.text;
  }
}

TEST(DevicePresetTest, OldPresetsGetTheValuesTheirVersionLacked) {
  DevicePreset_t p;
  p.Reset();
  // These values differ from what the upgrade writes, so the checks show that stored values are
  // overwritten, not merely filled in where absent.
  p.SetDLConfigRemoteDeviceCount(3);
  p.SetConfigDSLocation(9);
  p.SetDLConfigOutputPowerAdjust(1);
  p.UpgradeOldPreset();
  EXPECT_EQ(0u, p.ConfigDSLocation());
  EXPECT_EQ(0u, p.DLConfigSSLocation());
  EXPECT_EQ(153600u, p.DLConfigCrystalFreqMHzX10000());
  EXPECT_EQ(40, p.DLConfigOutputPowerAdjust());
  EXPECT_EQ(31, p.DLConfigImpedanceMatchTuning());
  // The length follows from the device count set above: 3 devices of 26 bytes plus 16 make 94.
  EXPECT_EQ(3u * 26 + 16, p.DLConfigVSLength());
}

}  // namespace
