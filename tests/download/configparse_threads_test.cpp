// A download window's image set and the server's burn image at the same time:
// one thread, standing in for the window thread, loads the image set of an
// FW2 source (static section with its CRC, a checked segment, direct-load
// data), while a second, standing in for the server thread, generates the
// burn image of a legacy source, round after round. Each result must equal
// what the same work gives alone. The full build runs this test once more with
// the configuration parser and the image loaders compiled under
// ThreadSanitizer (test_configparse_tsan); any report it makes fails it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "download/burnimagegenerator.h"
#include "download/configfileparser.h"
#include "download/downloadoperation.h"
#include "imagetestsupport.h"
#include "prefs/devicepreset.h"
#include "testenv.h"

namespace {

using imagetest::PathFor;

constexpr int cRounds = 12;

DevicePreset_t ARMPreset(const std::string& source) {
  DevicePreset_t p;
  p.ApplyARMTemplate();
  p.SetDLReadWriteMode(3);
  p.SetDLMinidriver(false);
  p.SetDLFirmware(false);
  p.SetDLSectorEraseMode(2);
  p.SetDLMaxWriteSize(64);
  p.SetDLConfigCrystalpll_sel(0);
  p.SetCrystalErrorPPM(0);
  p.SetDLConfigOmitRF_PLL(false);
  p.SetDLConfigIncludeChargerConfig(false);
  p.SetDLConfigFixedHeaderFromBurnImage(false);
  p.SetDLConfigReprogramIF_PLL(false);
  p.SetDLConfig(true);
  p.SetConfigPath(source.c_str());
  p.SetDLConfigTargeting(11);
  p.SetDLConfigFixedHeader(true);
  p.SetDLConfigSSLocation(0x00200000);
  p.SetConfigDSLocation(0x00201000);
  p.SetDLConfigVSLocation(0x00240000);
  p.SetDLConfigVSLength(0x1000);
  return p;
}

void CopyDefinition(const char* name) {
  testenv::WriteFile(PathFor(name), testenv::ReadFile(std::string(HARPWISE_CONFIGDEFS_DIR) + "/" + name));
}

std::string HexPairs(size_t count, uint8 first) {
  std::string out;
  char pair[4];
  for (size_t i = 0; i < count; i++) {
    std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", (uint8)(first + i * 3));
    out += pair;
  }
  return out;
}

// Long enough that the two threads' parses overlap.
std::string FW2Source() {
  CopyDefinition("demofw2.hdf");
  std::string text = "# DO NOT EDIT MANUALLY: FW2 IncludeDSCRC32 IncludeSSCRC32\nDEFINITION \"demofw2.hdf\"\n";
  text += "ENTRY \"FW2_CRC_START\" { \"CRC\" = 0 }\n";
  for (int i = 0; i < 40; i++)
    text += "ENTRY \"UART Config\" = \"u" + std::to_string(i) + "\" { \"Baud\" = " + std::to_string(9600 + i) +
            " \"Flow\" = \"None\" }\n";
  text += "ENTRY \"FW2_CRC_END\" { }\n";
  // Short lines: a source read as plain text has at least one line end in
  // every hundred bytes.
  for (int i = 0; i < 20; i++)
    text += "ENTRY \"Blob\" { \"Bytes\" = COMMENTED_BYTES { <hex> " + HexPairs(16, (uint8)i) +
            " </hex> } END_COMMENTED_BYTES }\n";
  text += "DIRECT_LOAD { \"Address\" = 0x00280000 \"Data\" = \"" + HexPairs(20, 7) + "\" }\n";
  return imagetest::WriteText("window.cgs", text);
}

std::string LegacySource() {
  CopyDefinition("demoarm_aa.hdf");
  std::string text = "DEFINITION \"demoarm_aa.hdf\"\n# the server's burn image\n";
  for (int i = 0; i < 60; i++)
    text += "ENTRY \"Local Name\" = \"n" + std::to_string(i) + "\" { \"Name\" = \"" +
            std::string(40 + i % 20, (char)('a' + i % 26)) + "\" }\n";
  return imagetest::WriteText("server.cgs", text);
}

// What a load gives: every configuration record and the listing of its map.
std::string LoadResult(const DevicePreset_t& preset) {
  DownloadOperation_t operation(preset);
  std::string error;
  const status_t status = operation.Load(true, false, "none", &error);
  if (!success(status)) return "load failed: " + error;
  std::string out = imagetest::Describe(operation.Config()->RecordsList());
  for (int32 i = 0; i < operation.Config()->CountRecords(); i++) {
    const HexRecord_t* r = operation.Config()->Record(i);
    out.append((const char*)r->Data(), r->Length());
  }
  return out + operation.ParseState().map.MapText();
}

// What a burn gives: the image file and its listing.
std::string BurnResult(const DevicePreset_t& preset, const std::string& path) {
  BurnImageGenerator_t generator;
  generator.SetSavePath(path.c_str());
  std::string error;
  const status_t status = generator.GenerateBurnImage(preset, &error);
  if (!success(status)) return "burn failed: " + error;
  return testenv::ReadFile(path) + testenv::ReadFile(BurnImageGenerator_t::MapPathFor(path));
}

TEST(ConfigParseThreads, AnImageSetLoadsWhileABurnImageIsGenerated) {
  const DevicePreset_t window = ARMPreset(FW2Source());
  const DevicePreset_t server = ARMPreset(LegacySource());
  const std::string image = PathFor("server.hex");
  // Each alone first.
  const std::string loaded = LoadResult(window);
  const std::string burnt = BurnResult(server, image);
  ASSERT_EQ(loaded.find("load failed"), std::string::npos) << loaded;
  ASSERT_EQ(burnt.find("burn failed"), std::string::npos) << burnt;
  // The FW2 load notes its sections, the legacy one its fixed header.
  ASSERT_NE(loaded.find("SS SIGNATURE"), std::string::npos);
  ASSERT_NE(loaded.find("DS SIGNATURE"), std::string::npos);
  ASSERT_EQ(burnt.find("SS SIGNATURE"), std::string::npos);

  // Both threads start their rounds together and go on until both are done.
  std::atomic<int> ready{0};
  auto start = [&] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
  };
  std::vector<std::string> load_results;
  std::vector<std::string> burn_results;
  std::thread window_thread([&] {
    start();
    for (int i = 0; i < cRounds; i++) load_results.push_back(LoadResult(window));
  });
  std::thread server_thread([&] {
    start();
    for (int i = 0; i < cRounds; i++) burn_results.push_back(BurnResult(server, image));
  });
  window_thread.join();
  server_thread.join();
  ASSERT_EQ(load_results.size(), (size_t)cRounds);
  ASSERT_EQ(burn_results.size(), (size_t)cRounds);
  for (int i = 0; i < cRounds; i++) {
    SCOPED_TRACE("round " + std::to_string(i));
    // Compared whole; the texts hold record bytes, so only their sizes are shown.
    EXPECT_TRUE(load_results[(size_t)i] == loaded) << load_results[(size_t)i].size() << " != " << loaded.size();
    EXPECT_TRUE(burn_results[(size_t)i] == burnt) << burn_results[(size_t)i].size() << " != " << burnt.size();
  }
}

}  // namespace
