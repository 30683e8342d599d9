// Static sections and fixed headers built from presets: the FW2 static
// section, the legacy ARM fixed header with and without the RF PLL, the DS/VS
// location forms, the 8051 header's crystal block, and static sections taken
// from burn images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/configimage.h"
#include "download/configmap.h"
#include "download/configparsestate.h"
#include "imagetestsupport.h"
#include "prefs/devicepreset.h"
#include "testenv.h"

namespace {

// The parse state of the tests' loads, one after the other, as an image set
// keeps one between its loads.
ConfigParseState_t g_state;

DevicePreset_t ARMPreset() {
  DevicePreset_t p;
  p.ApplyARMTemplate();
  p.SetDLReadWriteMode(3);     // ARM ASCII
  p.SetDLConfigTargeting(11);  // Flash absolute
  p.SetDLConfigSSLocation(0x00100000);
  p.SetConfigDSLocation(0x00102000);
  p.SetDLConfigVSLocation(0x00104000);
  p.SetDLConfigVSLength(0x1000);
  p.SetDLConfigCrystalpll_sel(0);  // 19.2 MHz
  p.SetCrystalErrorPPM(0);
  p.SetDLConfigOmitRF_PLL(false);
  p.SetDLConfigIncludeChargerConfig(false);
  const uint8 bd[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  p.SetDLConfigBD_ADDRBase(bd);
  return p;
}

std::vector<uint8> Flat(const HexRecordList_t& list) {
  std::vector<uint8> out;
  for (int32 i = 0; i < list.CountItems(); i++)
    out.insert(out.end(), list.ItemAt(i)->Data(), list.ItemAt(i)->Data() + list.ItemAt(i)->Length());
  return out;
}

std::vector<uint8> Slice(const std::vector<uint8>& b, size_t at, size_t n) {
  return std::vector<uint8>(b.begin() + at, b.begin() + at + n);
}

struct Built {
  imagetest::Records records;
  status_t status = 0;
  std::vector<uint8> bytes;
};

void Build(Built& out, const DevicePreset_t& preset, int32 format, int32 max = 255) {
  g_state.SetFormat(format, false, false);
  g_state.map.Clear();
  std::string text;
  out.status = BuildStaticSection(g_state, preset, max, &text, out.records.list, false);
  out.bytes = Flat(out.records.list);
  g_state.SetFormat(-1, false, false);
}

TEST(StaticSection, FW2WithA19_2MHzCrystal) {
  Built b;
  Build(b, ARMPreset(), 2);
  ASSERT_EQ(b.status, eSTAT_ok);
  ASSERT_EQ(b.bytes.size(), 66u);
  EXPECT_EQ(b.records[0].Addr(), 0x00100000u);
  EXPECT_EQ(std::string(b.bytes.begin(), b.bytes.begin() + 8), "ZOKTcfgS");
  EXPECT_EQ(Slice(b.bytes, 12, 4), (std::vector<uint8>{50, 0, 0, 0}));
  EXPECT_EQ(Slice(b.bytes, 16, 7), (std::vector<uint8>{0x01, 0x01, 0x04, 0x00, 0x4B, 0x00, 0x00}));
  EXPECT_EQ(Slice(b.bytes, 23, 9), (std::vector<uint8>{0x00, 0x03, 0x06, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  // DS location, 0, VS location, VS end, VS length, 0, 0.
  EXPECT_EQ(Slice(b.bytes, 35, 20), (std::vector<uint8>{0x00, 0x20, 0x10, 0,    0,    0, 0,    0,    0x00, 0x40,
                                                        0x10, 0,    0x00, 0x50, 0x10, 0, 0x00, 0x10, 0,    0}));
  EXPECT_EQ(Slice(b.bytes, 63, 3), (std::vector<uint8>{0xFE, 0, 0}));
  // Records of at most max_record bytes; a custom frequency outside 10..40 MHz is refused.
  Built small;
  Build(small, ARMPreset(), 2, 16);
  EXPECT_EQ(imagetest::Describe(small.records.list), "100000/16 100010/16 100020/16 100030/16 100040/2 ");
  DevicePreset_t custom = ARMPreset();
  custom.SetDLConfigCrystalpll_sel(10);
  custom.SetDLConfigCrystalFreqMHzX10000(90000);
  Built refused;
  Build(refused, custom, 2);
  EXPECT_EQ(refused.status, eSTAT_invalid_parameter);
}

TEST(StaticSection, LegacyHeaderItemPositions) {
  struct Case {
    const char* what;
    bool omit_rf;
    uint32 vs_length;
    size_t trim_at;
    size_t ds_value_length;
  } cases[] = {
      {"RF PLL kept", false, 0x1000, 106, 10},
      {"RF PLL omitted", true, 0x1000, 11, 10},
      {"VS length above 16 bits", false, 0x10000, 106, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DevicePreset_t p = ARMPreset();
    p.SetDLConfigOmitRF_PLL(c.omit_rf);
    p.SetDLConfigVSLength(c.vs_length);
    Built b;
    Build(b, p, 1);
    ASSERT_EQ(b.status, eSTAT_ok);
    // IF PLL of 19.2 MHz: 192 / 19.2 is 10 exactly.
    EXPECT_EQ(Slice(b.bytes, 0, 8),
              (std::vector<uint8>{0x01, (uint8)(c.omit_rf ? 8 : 6), 0x00, 0x6A, 0x00, 0x00, 0x62, 0x04}));
    uint8 sum = 0;
    for (size_t i = 3; i < (c.omit_rf ? 11u : 9u); i++) sum = (uint8)(sum + b.bytes[i]);
    EXPECT_EQ(sum, 0);
    if (c.omit_rf) {
      EXPECT_EQ(Slice(b.bytes, 8, 2), (std::vector<uint8>{0x00, 0x4B}));  // 19200 kHz
    }
    EXPECT_EQ(Slice(b.bytes, c.trim_at, 7), (std::vector<uint8>{0xFD, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    const size_t bd = c.trim_at + 7;
    EXPECT_EQ(Slice(b.bytes, bd, 3), (std::vector<uint8>{0x40, 0x06, 0x00}));
    const size_t ds = bd + 9;
    EXPECT_EQ(Slice(b.bytes, ds, 3), (std::vector<uint8>{0x02, (uint8)c.ds_value_length, 0x00}));
    ASSERT_EQ(b.bytes.size(), ds + 3 + c.ds_value_length);
    EXPECT_EQ(Slice(b.bytes, ds + 3, 8), (std::vector<uint8>{0x00, 0x20, 0x10, 0x00, 0x00, 0x40, 0x10, 0x00}));
    if (c.ds_value_length == 12)
      EXPECT_EQ(Slice(b.bytes, ds + 11, 4), (std::vector<uint8>{0x00, 0x00, 0x01, 0x00}));
    else
      EXPECT_EQ(Slice(b.bytes, ds + 11, 2), (std::vector<uint8>{0x00, 0x10}));
    // The map notes the value of DS/VS at its own address.
    bool noted = false;
    for (int32 i = 0; i < g_state.map.CountEntries(); i++) {
      const EncodedParam_t* e = g_state.map.EntryAt(i);
      if (std::string(e->name) == "DS/VS Location") {
        noted = true;
        EXPECT_EQ(ConfigMap_t::Address(*e), 0x00100000u + ds + 3);
        EXPECT_EQ(e->length, (int32)c.ds_value_length);
      }
    }
    EXPECT_TRUE(noted);
  }
}

TEST(StaticSection, DSVSLocationByModeAndTargeting) {
  // ARM RAM runtime: the block starts at 0 and the dynamic section follows it;
  // the "RAM runtime" targeting: base + the header's length.
  DevicePreset_t runtime = ARMPreset();
  runtime.SetDLReadWriteMode(5);
  runtime.SetDLConfigOmitRF_PLL(true);
  Built a;
  Build(a, runtime, 1);
  ASSERT_EQ(a.status, eSTAT_ok);
  EXPECT_EQ(a.records[0].Addr(), 0u);
  EXPECT_EQ(Slice(a.bytes, a.bytes.size() - 10, 4), (std::vector<uint8>{(uint8)a.bytes.size(), 0, 0, 0}));
  DevicePreset_t ram = ARMPreset();
  ram.SetDLConfigTargeting(12);
  ram.SetDLConfigOmitRF_PLL(true);
  ram.SetDLConfigVSLength(0x20000);  // the long form is not used for RAM runtime
  Built b;
  Build(b, ram, 1);
  ASSERT_EQ(b.status, eSTAT_ok);
  EXPECT_EQ(b.bytes[b.bytes.size() - 12], 10);
  const uint32 end = 0x00100000u + (uint32)b.bytes.size();
  EXPECT_EQ(Slice(b.bytes, b.bytes.size() - 10, 10),
            (std::vector<uint8>{(uint8)end, (uint8)(end >> 8), (uint8)(end >> 16), 0, 0, 0, 0, 0, 0, 0}));
  // EEPROM targeting with an offset: 0xFF000000 + 256 << (targeting - 1).
  DevicePreset_t eeprom = ARMPreset();
  eeprom.SetDLConfigTargeting(3);
  Built c;
  Build(c, eeprom, 2);
  EXPECT_EQ(c.records[0].Addr(), 0xFF000400u);
}

TEST(StaticSection, CrystalAndPLLValues) {
  // A crystal code without a frequency fails both PLL computations.
  DevicePreset_t none = ARMPreset();
  none.SetDLConfigCrystalpll_sel(5);
  uint8 out[94];
  EXPECT_EQ(ComputeIFPLL(none, out), eSTAT_value_out_of_bounds);
  EXPECT_EQ(ComputeRFPLL(none, out), eSTAT_value_out_of_bounds);
  // 26 MHz is above 21 MHz: the IF PLL halves it and sets 0x80.
  DevicePreset_t fast = ARMPreset();
  fast.SetDLConfigCrystalpll_sel(8);
  ASSERT_EQ(ComputeIFPLL(fast, out), eSTAT_ok);
  EXPECT_EQ(out[0] & 0x80, 0x80);
  EXPECT_EQ(out[0] & 0x1F, 14);  // 192 / 13
  ASSERT_EQ(ComputeRFPLL(fast, out), eSTAT_ok);
  EXPECT_EQ(out[3] & 1, 1);
  EXPECT_EQ(out[10], 38);  // nearest(3 x 13) - 1
  EXPECT_EQ(out[93], 0x0A);
  // The crystal error moves the frequency: 19.2 MHz + 100 ppm.
  DevicePreset_t off = ARMPreset();
  off.SetCrystalErrorPPM(100);
  EXPECT_NEAR(CrystalFrequencyMHz(off), 19.20192, 1e-9);
}

TEST(StaticSection, Header8051CrystalBlock) {
  DevicePreset_t p;
  p.Apply8051Template();
  struct Case {
    const char* what;
    int8 code;
    uint32 custom;
    int8 ppm;
    std::vector<uint8> expect;  // bytes 0..11 where given
  } cases[] = {
      // 26 MHz is halved to 13 MHz: byte 9 = (6.5e6 + 10 x 12582912) / 13e6 = 10,
      // d = (10 x 53280768 + 6.5e6) / 13e6 = 41.
      {"26 MHz preset halved", 8, 0, 10, {0, 0, 0, 0, 0, 0, 0, 0, 32, 10, 0, 41}},
      {"19.2 MHz preset, no error", 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"fixed 24 MHz", 16, 0, 0, {0xF0, 0x00, 0x00, 0x42, 0x06, 0x00, 0x0B, 0xB8, 0xFF, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p.SetDLConfigCrystalpll_sel(c.code);
    p.SetCrystalErrorPPM(c.ppm);
    uint8 block[13];
    ASSERT_EQ(Compute8051CrystalBlock(p, block), eSTAT_ok);
    EXPECT_EQ(std::vector<uint8>(block, block + 12), c.expect);
    uint8 sum = 0;
    for (uint8 v : block) sum = (uint8)(sum + v);
    EXPECT_EQ(sum, 0);
  }
  // A custom 26 MHz crystal (F = 260000) is halved for the custom block.
  p.SetDLConfigCrystalpll_sel(10);
  p.SetDLConfigCrystalFreqMHzX10000(260000);
  p.SetCrystalErrorPPM(0);
  uint8 block[13];
  ASSERT_EQ(Compute8051CrystalBlock(p, block), eSTAT_ok);
  EXPECT_EQ(block[3] & 0x40, 0x40);
  EXPECT_EQ(block[5] & 0x20, 0x20);
  EXPECT_EQ(block[8], 0x28);
  p.SetDLConfigCrystalFreqMHzX10000(99999);
  EXPECT_EQ(Compute8051CrystalBlock(p, block), eSTAT_invalid_parameter);

  // The whole header: 30 bytes at bank 2's 0x8000 (bank 6 for "Flash bank 5").
  p.SetDLConfigCrystalpll_sel(0);
  p.SetDLConfigSerialControlBaudRate(115200);
  p.SetConfigFSOffset(0x0123);
  p.SetDLConfigVSOffset(0x0456);
  for (uint8 targeting : {8, 9}) {
    p.SetDLConfigTargeting(targeting);
    ConfigImage_t image;
    image.AddRecord(new HexRecord_t(0x10123, 4, block));
    ASSERT_EQ(image.Add8051Header(p, 16), eSTAT_ok);
    const uint32 base = targeting == 9 ? 0x30000 : 0x10000;
    char layout[64];
    std::snprintf(layout, sizeof layout, "%X/16 %X/14 10123/4 ", base, base + 16);
    EXPECT_EQ(imagetest::Describe(image.RecordsList()), layout);
    const std::vector<uint8> h = Flat(image.RecordsList());
    EXPECT_EQ(h[24], 0x04);
    EXPECT_EQ(h[25], 0x56);
    EXPECT_EQ(h[27], 0x01);
    EXPECT_EQ(h[28], 0x23);
    uint8 sum = 0;
    for (int i = 13; i < 30; i++) sum = (uint8)(sum + h[i]);
    EXPECT_EQ(sum, 0);
  }
}

TEST(StaticSection, FromABurnImage) {
  // A legacy static section: IF PLL, trim, BD_ADDR, DS/VS (length byte 10),
  // ending with its record.
  std::vector<uint8> section = {0x01, 0x06, 0x00, 0x6A, 0x00, 0x00, 0x62, 0x04, 0x30, 0xFD, 0x04, 0x00, 0xFF, 0xFF,
                                0xFF, 0xFF, 0x40, 0x06, 0x00, 1,    2,    3,    4,    5,    6,    0x02, 0x0A, 0x00};
  for (int i = 0; i < 10; i++) section.push_back((uint8)i);
  struct Case {
    const char* what;
    std::string text;
    status_t status;
    const char* error;
  } cases[] = {
      {"section ends with its record", imagetest::HexLine(0, 0x1000, section), eSTAT_ok, ""},
      {"section one byte short of its record's end",
       imagetest::HexLine(0, 0x1000,
                          [&] {
                            auto longer = section;
                            longer.push_back(0xEE);
                            return longer;
                          }()),
       eSTAT_invalid_config_data_file, "Invalid static section."},
      {"no record at the location", imagetest::HexLine(0, 0x2000, section), eSTAT_address_out_of_range,
       "The specified static section location must match the selected burn image."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path =
        imagetest::WriteText("burn.hex", imagetest::HexLine(0, 0x3000, {9, 9, 9}) + c.text + ":00000001FF\r\n");
    BufferedFile_t file;
    ASSERT_EQ(file.Open(path.c_str(), eFM_read), 0);
    g_state.SetFormat(1, false, false);
    ConfigImage_t image;
    imagetest::Records s;
    std::string error, launch;
    EXPECT_EQ(image.LoadStaticSectionFromBurnImage(g_state, file, 0x1000, s.list, 32, &error, &launch), c.status);
    EXPECT_EQ(error, c.error);
    if (c.status == eSTAT_ok) {
      EXPECT_EQ(imagetest::Describe(s.list), "1000/38 ");
      EXPECT_EQ(imagetest::Describe(image.RecordsList()), "3000/3 ");
    }
  }
  // FW2 wants the signature; too small a record size is refused first.
  const std::string path = imagetest::WriteText("fw2.hex", imagetest::HexLine(0, 0x1000, section) + ":00000001FF\r\n");
  BufferedFile_t file;
  ASSERT_EQ(file.Open(path.c_str(), eFM_read), 0);
  g_state.SetFormat(2, false, false);
  ConfigImage_t image;
  imagetest::Records s;
  std::string error, launch;
  EXPECT_EQ(image.LoadStaticSectionFromBurnImage(g_state, file, 0x1000, s.list, 15, &error, &launch),
            eSTAT_invalid_parameter);
  EXPECT_EQ(error, "The specified maximum write size is too small, minimum is 16.");
  EXPECT_EQ(image.LoadStaticSectionFromBurnImage(g_state, file, 0x1000, s.list, 16, &error, &launch),
            eSTAT_invalid_config_data_file);
  EXPECT_EQ(error, "Invalid FW2 static section.");
  g_state.SetFormat(-1, false, false);
}

}  // namespace
