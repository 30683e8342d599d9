// The built-in preset catalogue: its size, order, templates and tallies, and
// the list operations around it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "prefs/btprefs.h"
#include "prefs/presetcatalogue.h"

namespace {

// Builds the whole list in order. Entry numbers start at 1 and the vector at 0, so all[129] is
// entry 130; the tests below shift by one in the same way. Every entry is applied to a new preset,
// so nothing carries over from the one before.
std::vector<DevicePreset_t> Catalogue() {
  std::vector<DevicePreset_t> all(cPresetCatalogueCount);
  for (int32 i = 0; i < cPresetCatalogueCount; ++i) ApplyPresetCatalogueEntry(i + 1, all[(size_t)i]);
  return all;
}

std::string MemoryKind(const std::string& name) {
  // The first match wins, so a longer kind must stand before a shorter one that ends it: WLAN
  // Runtime RAM before Runtime RAM, EEPROM Serial Flash (4K pages) before Serial Flash (4K pages),
  // and the bare SST flash last. A new kind added in the wrong place would be taken for its
  // shorter relative.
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
    // Compares the end of the name and also requires a space in front of the kind. Without it, a
    // name ending in XEEPROM could pass for EEPROM.
    if (name.size() > k.size() && name.compare(name.size() - k.size(), k.size(), k) == 0 &&
        name[name.size() - k.size() - 1] == ' ')
      return k;
  }
  return "?";
}

// Merges the kinds into the groups that the tallies use. The order of the tests matters: WLAN
// Runtime RAM also contains Runtime RAM, XEEPROM and SST Flash + EEPROM contain EEPROM, and EEPROM
// Serial Flash must count as serial. Whatever is left falls into flash, including the question
// mark for an unrecognised name, which would then upset the flash counts.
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
    // Five digits, one per transport in the order of the tags, with 1 where the entry has a path
    // for it. 00010 is thus an entry with a UART path alone, and 11111 one with all five.
    for (uint32 tag : {'mUSB', 'mNET', 'mSDI', 'mUAR', 'mUPR'}) kinds += p.StoredMinidriverPath(tag) ? "1" : "0";
    minidrivers[kinds]++;
    crystals[std::to_string(p.DLConfigCrystalpll_sel())]++;
    // The frequency is tallied only for entries whose selection is 10. The two tables must agree
    // on this: 28 + 10 + 7 + 1 frequencies make up the 46 entries counted under 10.
    if (p.DLConfigCrystalpll_sel() == 10) custom[std::to_string(p.DLConfigCrystalFreqMHzX10000())]++;
    if (p.HasDLConfigDFUKey()) ++dfu_keys;
    EXPECT_EQ(0, p.CountBOOL('bulk')) << p.Name();
    EXPECT_EQ(nullptr, p.FirmwarePath()) << p.Name();
    EXPECT_EQ(nullptr, p.ConfigPath()) << p.Name();
    EXPECT_EQ(40, p.DLConfigOutputPowerAdjust());
    EXPECT_EQ(1, p.DLConfigEEPROMAccessSpeed());
  }
  // Two equal names would share one key, leaving the map smaller than the catalogue.
  EXPECT_EQ((size_t)cPresetCatalogueCount, names.size()) << "names are unique";
  // Each full tally adds up to the size of the catalogue, here 88 + 34 + 8 + 1 = 131. When an
  // entry is added or changes its kind, all the tallies it belongs to have to be adjusted
  // together.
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
  // Nine entries, numbers 121 to 129, just before the two general ones. They are the 8 + 1 entries
  // counted above under the two 8051 modes.
  for (size_t i = 120; i < 129; ++i) EXPECT_LE(all[i].DLReadWriteMode(), 2) << i;

  // The templates are the entries at their positions.
  struct Template {
    // Pointers to the member functions let one loop compare all four templates with the entries
    // they are made from.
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
    // Compares the complete text forms, so a difference in any value that FormatText writes is
    // caught without listing the fields.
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
  // Looks at the file name alone, after the last slash, so the folder in front of it may change.
  EXPECT_EQ("INVALID.hex", uart.substr(uart.rfind('/') + 1));
}

// The values of the catalogue, tallied per memory kind group (or over all
// entries), against the counts the catalogue is made to: each row of the
// table is one key's tally over one group.
TEST(CatalogueTest, ValueTalliesPerMemoryKind) {
  std::vector<DevicePreset_t> all = Catalogue();
  // Which BD_ADDR bytes an entry draws: those that change between runs of
  // fixed seeds (three runs, so that one chance equality does not hide one).
  std::vector<int> drawn(all.size(), 0);
  for (size_t i = 0; i < all.size(); ++i) {
    uint8 seen[3][6];
    for (unsigned seed = 0; seed < 3; ++seed) {
      // Seeding right before each application makes the draws repeatable. A byte that the entry
      // sets to a fixed value is the same in all three runs, while a drawn one differs in at least
      // one of them. The check assumes that the draws come from rand.
      srand(seed + 1);
      DevicePreset_t p;
      ApplyPresetCatalogueEntry((int32)i + 1, p);
      memcpy(seen[seed], p.DLConfigBD_ADDRBase(), 6);
    }
    // Collects the changing bytes as a bit mask, with bit b for byte b. If bytes 0 and 1 change,
    // the mask is 1 + 2 = 0x03; all six give 0x3F.
    for (int b = 0; b < 6; ++b)
      if (seen[0][b] != seen[1][b] || seen[0][b] != seen[2][b]) drawn[i] |= 1 << b;
  }
  typedef std::map<std::string, int> Tally;
  typedef std::function<std::string(const DevicePreset_t&)> Key;
  // Turns numbers and truth values alike into text, a bool as 1 or 0, so that every row can use
  // the same kind of tally.
  auto n = [](auto v) { return std::to_string(v); };
  // One tally: which entries take part, how to name the value of an entry, and how often each name
  // must occur. The group filter and the two mode filters apply together, and with both flags
  // false the mode does not matter. A row with no key counts the drawn address bytes, which are
  // kept by position and cannot be read from the preset.
  struct Row {
    const char* what;
    std::set<std::string> groups;  // empty: every entry
    bool only_8051, only_arm;
    Key key;
    Tally expected;
  } rows[] = {
      {"DLMaxWriteSize",
       {},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLMaxWriteSize()); },
       {{"251", 58}, {"200", 39}, {"64", 12}, {"249", 10}, {"48", 3}, {"255", 8}, {"16", 1}}},
      {"DLConfigRemoteDeviceCount",
       {},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLConfigRemoteDeviceCount()); },
       {{"2", 118}, {"1", 7}, {"0", 6}}},
      {"DLAutobaudRepeatDelay_ms",
       {},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLAutobaudRepeatDelay_ms()); },
       {{"200", 130}, {"100", 1}}},
      {"DLFirmwareTargeting",
       {},
       false,
       false,
       [&](const DevicePreset_t& p) { return std::string(FirmwareTargetingName(p.DLFirmwareTargeting())); },
       {{"Standard", 130}, {"EEPROM", 1}}},
      {"DLConfigFixedHeader",
       {},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLConfigFixedHeader()); },
       {{"1", 128}, {"0", 3}}},
      {"DLConfigIncludeChargerConfig",
       {},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLConfigIncludeChargerConfig()); },
       {{"0", 128}, {"1", 3}}},
      {"BD_ADDR bytes drawn", {}, false, false, nullptr, {{"0-1", 120}, {"0-2", 6}, {"all", 2}, {"none", 3}}},
      // The 8051 entries and the others.
      {"8051 ConfigFSOffset",
       {},
       true,
       false,
       [&](const DevicePreset_t& p) { return n(p.ConfigFSOffset()); },
       {{"8192", 4}, {"128", 2}, {"192", 2}, {"30", 1}}},
      {"8051 DLConfigSerialControlBaudRate",
       {},
       true,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLConfigSerialControlBaudRate()); },
       {{"38400", 7}, {"115200", 2}}},
      {"8051 DLAutobaud",
       {},
       true,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLAutobaud()); },
       {{"1", 4}, {"0", 5}}},
      {"8051 locations and VS length",
       {},
       true,
       false,
       [&](const DevicePreset_t& p) {
         // Joining the three locations with OR needs one number for all of them: it is zero only
         // if every one is zero.
         return n(p.ConfigDSLocation() | p.DLConfigSSLocation() | p.DLConfigVSLocation()) + " " +
                n(p.DLConfigVSLength());
       },
       {{"0 68", 3}, {"0 38", 6}}},
      {"other ConfigFSOffset, DLAutobaud, DLConfigSerialControlBaudRate",
       {},
       false,
       true,
       [&](const DevicePreset_t& p) {
         // Joins three values into one key, so the row also proves that they occur together. One
         // key with 122 entries means that all the entries outside the nine 8051 ones, 131 - 9,
         // agree.
         return n(p.ConfigFSOffset()) + " " + n(p.DLAutobaud()) + " " + n(p.DLConfigSerialControlBaudRate());
       },
       {{"0 0 115200", 122}}},
      // RAM.
      {"RAM downloads",
       {"ram"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLMinidriver()) + n(p.DLFirmware()) + n(p.DLConfig()); },
       {{"001", 51}}},
      {"WLAN downloads",
       {"wlan"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLMinidriver()) + n(p.DLFirmware()) + n(p.DLConfig()); },
       {{"110", 6}}},
      {"RAM modes",
       {"ram", "wlan"},
       false,
       false,
       [&](const DevicePreset_t& p) {
         // All 51 RAM and 6 WLAN entries must give this single key, hence 57. The last part adds
         // up the three VS values, which are expected to be 0 throughout.
         return std::string(ConfigTargetingName(p.DLConfigTargeting())) + "/" +
                WriteVerifyModeName(p.DLWriteVerifyMode()) + "/" + SectorEraseModeName(p.DLSectorEraseMode()) + "/" +
                n(p.DLConfigVSOffset() + p.DLConfigVSLocation() + p.DLConfigVSLength());
       },
       {{"RAM runtime/Write/Written sectors only/0", 57}}},
      {"RAM ConfigDSLocation",
       {"ram", "wlan"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.ConfigDSLocation()); },
       {{"132", 53}, {"38", 4}}},
      {"RAM DLMaxWriteSize",
       {"ram", "wlan"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLMaxWriteSize()); },
       {{"251", 35}, {"200", 22}}},
      // Parallel flash.
      {"flash DLFirmware",
       {"flash"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLFirmware()); },
       {{"1", 29}}},
      {"flash DLMinidriver",
       {"flash"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLMinidriver()); },
       {{"1", 28}, {"0", 1}}},
      {"flash DLConfig",
       {"flash"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLConfig()); },
       {{"1", 21}, {"0", 8}}},
      {"flash DLConfigTargeting",
       {"flash"},
       false,
       false,
       [&](const DevicePreset_t& p) { return std::string(ConfigTargetingName(p.DLConfigTargeting())); },
       {{"Flash absolute", 25}, {"Flash bank 1", 3}, {"Flash bank 5", 1}}},
      {"flash Chip erase",
       {"flash"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLSectorEraseMode() == 0); },
       {{"1", 22}, {"0", 7}}},
      {"flash Write and verify",
       {"flash"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLWriteVerifyMode() == 0); },
       {{"1", 26}, {"0", 3}}},
      {"flash DLConfigVSOffset",
       {"flash"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLConfigVSOffset()); },
       {{"4096", 29}}},
      {"flash DLConfigVSLength 4096",
       {"flash"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLConfigVSLength() == 4096); },
       {{"1", 22}, {"0", 7}}},
      // EEPROM.
      {"EEPROM DLFirmware",
       {"eeprom"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLFirmware()); },
       {{"0", 18}}},
      {"EEPROM DLConfigTargeting",
       {"eeprom"},
       false,
       false,
       [&](const DevicePreset_t& p) { return std::string(ConfigTargetingName(p.DLConfigTargeting())); },
       {{"EEPROM", 17}, {"EEPROM @1024", 1}}},
      {"EEPROM DLConfigOmitRF_PLL",
       {"eeprom"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLConfigOmitRF_PLL()); },
       {{"1", 12}, {"0", 6}}},
      // Serial flash.
      {"serial flash DLConfigTargeting",
       {"serial"},
       false,
       false,
       [&](const DevicePreset_t& p) { return std::string(ConfigTargetingName(p.DLConfigTargeting())); },
       {{"EEPROM", 14}, {"Flash absolute", 1}}},
      {"serial flash DLMaxWriteSize 249 and 48",
       {"serial"},
       false,
       false,
       [&](const DevicePreset_t& p) {
         // Folds the remaining sizes into 0 so that the row still covers all 15 serial flash
         // entries: 10 + 3 + 2.
         return n(p.DLMaxWriteSize() == 249 ? 249 : p.DLMaxWriteSize() == 48 ? 48 : 0);
       },
       {{"249", 10}, {"48", 3}, {"0", 2}}},
      {"serial flash Chip erase",
       {"serial"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLSectorEraseMode() == 0); },
       {{"1", 13}, {"0", 2}}},
      {"serial flash DLConfigOmitRF_PLL",
       {"serial"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLConfigOmitRF_PLL()); },
       {{"1", 15}}},
      // XEEPROM, XRAM and EPM.
      {"XEEPROM and XRAM",
       {"x"},
       false,
       false,
       [&](const DevicePreset_t& p) {
         // The path may be absent, and a std::string must not be built from a null pointer, so an
         // empty text is used instead. The tally then shows the missing file as a mismatch.
         const std::string uart = p.StoredMinidriverPath('mUAR') ? p.StoredMinidriverPath('mUAR') : "";
         // The key starts with the firmware and config switches, so 10 means that firmware is
         // downloaded and config is not.
         return n(p.DLFirmware()) + n(p.DLConfig()) + " " + ConfigTargetingName(p.DLConfigTargeting()) + " " +
                uart.substr(uart.rfind('/') + 1);
       },
       {{"10 Flash absolute uart_XEEPROM.hex", 2}, {"10 Flash absolute uart_XRAM.hex", 2}}},
      {"EPM",
       {"epm"},
       false,
       false,
       [&](const DevicePreset_t& p) { return n(p.DLFirmware()) + n(p.DLConfig()); },
       {{"10", 4}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Tally got;
    for (size_t i = 0; i < all.size(); ++i) {
      const DevicePreset_t& p = all[i];
      // The same limit that the first test applies to entries 121 to 129: modes up to 2 are the
      // 8051 ones, and higher ones count as ARM.
      const bool is_8051 = p.DLReadWriteMode() <= 2;
      if (!row.groups.empty() && !row.groups.count(Group(MemoryKind(p.Name())))) continue;
      if ((row.only_8051 && !is_8051) || (row.only_arm && is_8051)) continue;
      if (row.key) {
        got[row.key(p)]++;
      } else {
        // Patterns with a name of their own get it. Any other one is shown as its number, so a
        // failing tally reveals which bytes changed.
        got[drawn[i] == 0x03   ? "0-1"
            : drawn[i] == 0x07 ? "0-2"
            : drawn[i] == 0x3F ? "all"
            : drawn[i]         ? n(drawn[i])
                               : "none"]++;
      }
    }
    // Compares whole maps, so an unexpected value fails the row just as a wrong count does. For a
    // row without a filter the counts must add up to 131.
    EXPECT_EQ(row.expected, got);
  }
  EXPECT_EQ(0x3F, drawn[129]) << "the general entries draw all six bytes";
  EXPECT_EQ(0x3F, drawn[130]);
}

class PresetListTest : public ::testing::Test {
 protected:
  // Starts each test with no saved preferences. Otherwise a preset saved or removed by one test
  // would change the counts of the next.
  void SetUp() override { RegDeleteKey(eREG_user, "Software\\Corvanta\\Harpwise"); }
};

TEST_F(PresetListTest, TheCatalogueIsAddedOnceAndRemovalsStay) {
  int refreshes = 0;
  {
    BTPrefs_t p;
    p.Load();
    // Installed before the first look at the list. By the time the count has been read, the
    // callback has run as often as there are presets.
    p.SetPresetMenuRefresh([&](void*, const char*) { ++refreshes; });
    EXPECT_EQ(131, p.CountDeviceConfigPresets());
    EXPECT_EQ(131, refreshes);
    std::string name;
    // List positions start at 0, so 130 is the last of the 131 presets and has the name of the
    // last catalogue entry.
    ASSERT_TRUE(p.GetDeviceConfigPresetName(130, name));
    EXPECT_EQ("General (FW-supported) Serial Flash", name);
    ASSERT_TRUE(p.GetDeviceConfigPresetName(0, name));
    p.RemoveDeviceConfigPreset(name.c_str());
    EXPECT_FALSE(p.DeviceConfigPresetExists(name.c_str()));
    ASSERT_TRUE(p.Save());
  }
  // A second object reads what the first one saved. 130 means that the removal was remembered;
  // filling up the list again whenever an entry is missing would give 131.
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
  // Differs from the first name only in case, so adding it replaces that preset: the count stays
  // at 132, and the preset now stands at the new position 5 with the new spelling.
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
  // again was copied from mine after the error was set to 7, yet the preset taken from the list
  // reads 0. The item itself is still stored once, as the next check shows, so it is the value and
  // not the item that is gone.
  EXPECT_EQ(0, found.CrystalErrorPPM());
  EXPECT_EQ(1, found.CountINT8('fppm'));
  // A failed lookup overwrites found with the blank preset. The values of my board from the lookup
  // before must not survive in it.
  EXPECT_FALSE(p.GetDeviceConfigPreset("nobody", found));
  EXPECT_EQ(nullptr, found.Name()) << "the blank preset";
  EXPECT_EQ(192, found.ConfigFSOffset());
}

TEST_F(PresetListTest, WindowsRememberAPresetPerTransport) {
  BTPrefs_t p;
  DevicePreset_t got;
  // Nothing has been chosen for this transport yet, so the download window falls back to the ARM
  // template, and the OTA window below to the OTA template.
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
  // Transport names, unlike preset names, are told apart by case. This second call must not
  // replace the choice made for usb0, which is read back below.
  p.SetDownloadWindowPreset("USB0", arm);
  p.GetDownloadWindowPreset("usb0", got);
  EXPECT_STREQ(chosen.Name(), got.Name());
  // A transport for which nothing was set still gets the default, so a choice made for one does
  // not spread to the others.
  p.GetDownloadWindowPreset("sdio0", got);
  EXPECT_STREQ(arm.Name(), got.Name());
}

}  // namespace
