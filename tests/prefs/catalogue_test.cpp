// The built-in preset catalogue: its size, order, templates and tallies, and
// the list operations around it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "prefs/btprefs.h"
#include "prefs/presetcatalogue.h"

namespace {

std::vector<DevicePreset_t> Catalogue() {
  std::vector<DevicePreset_t> all(cPresetCatalogueCount);
  for (int32 i = 0; i < cPresetCatalogueCount; ++i) ApplyPresetCatalogueEntry(i + 1, all[(size_t)i]);
  return all;
}

std::string MemoryKind(const std::string& name) {
  const char* kinds[] = {"WLAN Runtime RAM", "WLAN RAM", "SDIO Runtime RAM", "Runtime RAM (older firmware)",
                         "Runtime RAM", "XRAM (32-bit RAM substituting SST flash)", "XEEPROM", "XRAM",
                         "EPM I2C", "EPM UART", "EPM", "SST Flash + EEPROM", "FPGA prep",
                         "EEPROM Serial Flash (4K pages)", "Serial Flash (4K pages)", "EFlash (4K Pages)",
                         "Serial Flash", "FPGA EEPROM (64 byte pages)", "EEPROM (64 byte pages)", "EEPROM",
                         "non-DFU SST flash", "DFU SST flash, stage 1", "DFU SST flash, stage 2", "DFU SST flash",
                         "stacked flash", "SST i2c flash", "SST flash I2C", "SST flash UART", "FPGA SST flash",
                         "Eon flash second source", "SST flash"};
  if (name.rfind("General (FW-supported) ", 0) == 0) return "general";
  for (const char* kind : kinds) {
    const std::string k = kind;
    if (name.size() > k.size() && name.compare(name.size() - k.size(), k.size(), k) == 0 &&
        name[name.size() - k.size() - 1] == ' ')
      return k;
  }
  return "?";
}

std::string Group(const std::string& kind) {
  if (kind.find("WLAN") == 0) return "wlan";
  if (kind.find("Runtime RAM") != std::string::npos) return "ram";
  if (kind == "XEEPROM" || kind.find("XRAM") == 0) return "x";
  if (kind.find("EPM") == 0) return "epm";
  if (kind == "SST Flash + EEPROM" || kind == "FPGA prep" || kind == "general") return kind;
  if (kind.find("Serial Flash") != std::string::npos || kind.find("EFlash") == 0) return "serial";
  if (kind.find("EEPROM") != std::string::npos) return "eeprom";
  return "flash";
}

TEST(CatalogueTest, EntriesTalliesAndTemplates) {
  std::vector<DevicePreset_t> all = Catalogue();
  std::map<std::string, int> modes, groups, minidrivers, crystals, custom;
  std::map<std::string, int> names;
  int dfu_keys = 0;
  for (DevicePreset_t& p : all) {
    ASSERT_NE(nullptr, p.Name());
    names[p.Name()]++;
    modes[ReadWriteModeName(p.DLReadWriteMode())]++;
    groups[Group(MemoryKind(p.Name()))]++;
    std::string kinds;
    for (uint32 tag : {'mUSB', 'mNET', 'mSDI', 'mUAR', 'mUPR'}) kinds += p.StoredMinidriverPath(tag) ? "1" : "0";
    minidrivers[kinds]++;
    crystals[std::to_string(p.DLConfigCrystalpll_sel())]++;
    if (p.DLConfigCrystalpll_sel() == 10) custom[std::to_string(p.DLConfigCrystalFreqMHzX10000())]++;
    if (p.HasDLConfigDFUKey()) ++dfu_keys;
    EXPECT_EQ(0, p.CountBOOL('bulk')) << p.Name();
    EXPECT_EQ(nullptr, p.FirmwarePath()) << p.Name();
    EXPECT_EQ(nullptr, p.ConfigPath()) << p.Name();
    EXPECT_EQ(40, p.DLConfigOutputPowerAdjust());
    EXPECT_EQ(1, p.DLConfigEEPROMAccessSpeed());
  }
  EXPECT_EQ((size_t)cPresetCatalogueCount, names.size()) << "names are unique";
  EXPECT_EQ((std::map<std::string, int>{{"Cortex M3 HCI", 88}, {"ARM HCI", 34}, {"8051 raw bytes", 8}, {"8051 ASCII", 1}}), modes);
  EXPECT_EQ((std::map<std::string, int>{{"ram", 51}, {"wlan", 6}, {"flash", 29}, {"eeprom", 18}, {"serial", 15},
                                        {"x", 4}, {"epm", 4}, {"SST Flash + EEPROM", 1}, {"FPGA prep", 1}, {"general", 2}}),
            groups);
  // USB, TCP relay, SDIO, UART, UART with NFC.
  EXPECT_EQ((std::map<std::string, int>{{"11111", 52}, {"00010", 29}, {"10010", 18}, {"00011", 15}, {"00000", 17}}),
            minidrivers);
  EXPECT_EQ((std::map<std::string, int>{{"8", 74}, {"10", 46}, {"15", 7}, {"16", 2}, {"9", 2}}), crystals);
  EXPECT_EQ((std::map<std::string, int>{{"374000", 28}, {"240000", 10}, {"400000", 7}, {"200000", 1}}), custom);
  EXPECT_EQ(1, dfu_keys);
  EXPECT_EQ("General (FW-supported) EEPROM", std::string(all[129].Name()));
  EXPECT_EQ("General (FW-supported) Serial Flash", std::string(all[130].Name()));
  for (size_t i = 120; i < 129; ++i) EXPECT_LE(all[i].DLReadWriteMode(), 2) << i;

  // The templates are the entries at their positions.
  struct Template {
    void (DevicePreset_t::*apply)();
    int32 entry;
  } templates[] = {{&DevicePreset_t::ApplyARMTemplate, cARMTemplateEntry},
                   {&DevicePreset_t::Apply8051Template, k8051TemplateEntry},
                   {&DevicePreset_t::ApplyBlankTemplate, cBlankTemplateEntry},
                   {&DevicePreset_t::ApplyOTATemplate, cOTATemplateEntry}};
  for (const Template& t : templates) {
    DevicePreset_t p;
    (p.*t.apply)();
    std::string a, b;
    p.FormatText(a);
    all[(size_t)t.entry - 1].FormatText(b);
    EXPECT_EQ(b, a) << t.entry;
  }
  DevicePreset_t arm;
  arm.ApplyARMTemplate();
  EXPECT_EQ(4, arm.DLReadWriteMode());
  EXPECT_EQ(0xFC038000u, arm.ConfigDSLocation());
  EXPECT_EQ(0xFC03E000u, arm.DLConfigSSLocation());
  EXPECT_EQ(0xFC03C000u, arm.DLConfigVSLocation());
  EXPECT_EQ(8, arm.DLConfigCrystalpll_sel());
  DevicePreset_t ota;
  ota.ApplyOTATemplate();
  EXPECT_EQ(38400u, ota.DLConfigSerialControlBaudRate());
  EXPECT_EQ(1, ota.DLSectorEraseMode());
  EXPECT_EQ(38u, ota.DLConfigVSLength());
  EXPECT_EQ(1, ota.DLConfigRemoteDeviceCount());
  EXPECT_NE(nullptr, ota.StoredMinidriverPath('mUAR'));
  std::string uart = ota.StoredMinidriverPath('mUAR');
  EXPECT_EQ("INVALID.hex", uart.substr(uart.rfind('/') + 1));
}

class PresetListTest : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteKey(eREG_user, "Software\\Corvanta\\Harpwise"); }
};

TEST_F(PresetListTest, TheCatalogueIsAddedOnceAndRemovalsStay) {
  int refreshes = 0;
  {
    BTPrefs_t p;
    p.Load();
    p.SetPresetMenuRefresh([&](void*, const char*) { ++refreshes; });
    EXPECT_EQ(131, p.CountDeviceConfigPresets());
    EXPECT_EQ(131, refreshes);
    std::string name;
    ASSERT_TRUE(p.GetDeviceConfigPresetName(130, name));
    EXPECT_EQ("General (FW-supported) Serial Flash", name);
    ASSERT_TRUE(p.GetDeviceConfigPresetName(0, name));
    p.RemoveDeviceConfigPreset(name.c_str());
    EXPECT_FALSE(p.DeviceConfigPresetExists(name.c_str()));
    ASSERT_TRUE(p.Save());
  }
  BTPrefs_t p;
  p.Load();
  EXPECT_EQ(130, p.CountDeviceConfigPresets());
  p.Save();
  p.Load();
  EXPECT_EQ(130, p.CountDeviceConfigPresets()) << "save and reload never adds the catalogue twice";
}

TEST_F(PresetListTest, NamesCompareWithoutCaseAndAddsReplace) {
  BTPrefs_t p;
  p.Load();
  DevicePreset_t mine;
  mine.ApplyARMTemplate();
  mine.SetName("My Board");
  mine.SetCrystalErrorPPM(7);
  p.AddDeviceConfigPreset(mine, 0);
  EXPECT_EQ(132, p.CountDeviceConfigPresets());
  DevicePreset_t again = mine;
  again.SetName("MY BOARD");
  again.SetDLMaxWriteSize(16);
  p.AddDeviceConfigPreset(again, 5);
  EXPECT_EQ(132, p.CountDeviceConfigPresets());
  std::string name;
  p.GetDeviceConfigPresetName(5, name);
  EXPECT_EQ("MY BOARD", name);
  DevicePreset_t found;
  ASSERT_TRUE(p.GetDeviceConfigPreset("my board", found));
  EXPECT_EQ(16, found.DLMaxWriteSize());
  EXPECT_EQ(0, found.CrystalErrorPPM());
  EXPECT_EQ(1, found.CountINT8('fppm'));
  EXPECT_FALSE(p.GetDeviceConfigPreset("nobody", found));
  EXPECT_EQ(nullptr, found.Name()) << "the blank preset";
  EXPECT_EQ(192, found.ConfigFSOffset());
}

TEST_F(PresetListTest, WindowsRememberAPresetPerTransport) {
  BTPrefs_t p;
  DevicePreset_t got;
  p.GetDownloadWindowPreset("usb0", got);
  DevicePreset_t arm;
  arm.ApplyARMTemplate();
  EXPECT_STREQ(arm.Name(), got.Name());
  p.GetOTAFWUPreset("usb0", got);
  DevicePreset_t ota;
  ota.ApplyOTATemplate();
  EXPECT_STREQ(ota.Name(), got.Name());
  DevicePreset_t chosen;
  ApplyPresetCatalogueEntry(50, chosen);
  p.SetDownloadWindowPreset("usb0", chosen);
  p.SetDownloadWindowPreset("USB0", arm);
  p.GetDownloadWindowPreset("usb0", got);
  EXPECT_STREQ(chosen.Name(), got.Name());
  p.GetDownloadWindowPreset("sdio0", got);
  EXPECT_STREQ(arm.Name(), got.Name());
}

}  // namespace
