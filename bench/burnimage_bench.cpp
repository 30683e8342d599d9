// The images of a download: DownloadOperation_t::Load of a preset's three
// images (a 1 MiB firmware and a small minidriver as Intel HEX, a 64 KiB
// configuration-data source with the fixed header), and a burn image of a
// RAM-runtime configuration (the same source) written as .hcd with its
// listing. Each iteration is one whole load or one whole burn.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "download/burnimagegenerator.h"
#include "download/downloadoperation.h"
#include "prefs/devicepreset.h"

namespace {

// Builds the input files once in a new temporary folder, then times two kinds of work on them:
// loading a preset's images, and burning the configuration source into an output file. The
// constructor writes everything and the destructor removes the folder; Files() holds the one
// instance that both benchmarks share. Each benchmark starts from BasePreset and adds its own
// settings before its loop, so neither file creation nor preset setup is timed.
struct BurnBenchFiles {
  std::string dir;
  std::string firmware, minidriver, source;
  BurnBenchFiles() {
    char folder[] = "/tmp/harpwise-burnbench-XXXXXX";
    // An early return leaves dir empty, and the destructor tests for that before it removes
    // anything.
    if (mkdtemp(folder) == nullptr) return;
    dir = folder;
    firmware = dir + "/fw.hex";
    minidriver = dir + "/md.hex";
    source = dir + "/cfg.cgs";
    WriteHex(firmware, 0x00100000, 1u << 20);
    WriteHex(minidriver, 0x00080000, 4096);
    // The source names its definition without a folder, so a copy goes into the same folder.
    const std::string definition = std::string(HARPWISE_CONFIGDEFS_DIR) + "/demoarm_aa.hdf";
    std::string copy = "cp " + definition + " " + dir + "/demoarm_aa.hdf";
    if (std::system(copy.c_str()) != 0) return;
    FILE* f = std::fopen(source.c_str(), "w");
    std::fputs("DEFINITION \"demoarm_aa.hdf\"\n# the configuration of the burn image benchmark\n", f);
    // 80 roughly counts the two header lines, which take 76 bytes. The size is tested before each
    // entry, so the last one carries the file slightly past 64 KiB.
    long written = 80;
    for (int i = 0; written < 65536; i++) {
      written += std::fprintf(f, "ENTRY \"Local Name\" = \"n%d\" { \"Name\" = \"%s\" }\n", i,
                              "a configuration item of some sixty characters each time");
    }
    std::fclose(f);
  }
  // The instance is static, so this runs at normal process exit and also takes away the burn's
  // output.
  ~BurnBenchFiles() {
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }
  // Writes size bytes from base as Intel HEX in records of 32 data bytes. Size has to be a
  // multiple of 32, since the last record is always written whole.
  static void WriteHex(const std::string& path, uint32 base, uint32 size) {
    FILE* f = std::fopen(path.c_str(), "w");
    // No 16-bit upper half equals this value, so the first pass always writes an extended address
    // record.
    uint32 upper = 0xFFFFFFFF;
    for (uint32 at = 0; at < size; at += 32) {
      const uint32 address = base + at;
      // A data record holds only the low 16 address bits, so each new 64 KiB block needs its upper
      // half announced first: 16 times for the 1 MiB firmware, once for the minidriver.
      if ((address >> 16) != upper) {
        upper = address >> 16;
        // The checksum makes all bytes of the record add up to 0 modulo 256. For upper 0x0010 the
        // sum is 0x16 and the checksum 0xEA, giving :020000040010EA.
        const unsigned sum = (0x02 + 0x04 + (upper >> 8) + (upper & 0xFF)) & 0xFF;
        std::fprintf(f, ":02000004%04X%02X\r\n", upper, (0x100 - sum) & 0xFF);
      }
      // The record type is 00 and adds nothing to the sum.
      unsigned sum = 32 + ((address >> 8) & 0xFF) + (address & 0xFF);
      std::fprintf(f, ":20%04X00", address & 0xFFFF);
      for (int i = 0; i < 32; i++) {
        const unsigned b = (at + i * 13) & 0xFF;
        sum += b;
        std::fprintf(f, "%02X", b);
      }
      // The outer mask turns 0x100 into 00 when the low byte of the sum is already 0.
      std::fprintf(f, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    }
    std::fputs(":00000001FF\r\n", f);
    std::fclose(f);
  }
};

// Built on the first call, so a run that selects neither benchmark writes no files.
BurnBenchFiles& Files() {
  static BurnBenchFiles files;
  return files;
}

DevicePreset_t BasePreset() {
  DevicePreset_t p;
  // The template goes first so that the settings after it have the last word.
  p.ApplyARMTemplate();
  p.SetDLReadWriteMode(3);
  p.SetDLMaxWriteSize(251);
  p.SetDLSectorEraseMode(2);
  p.SetDLConfigCrystalpll_sel(0);
  p.SetDLConfigOmitRF_PLL(false);
  p.SetDLConfigIncludeChargerConfig(false);
  p.SetDLConfigFixedHeaderFromBurnImage(false);
  p.SetDLConfigReprogramIF_PLL(false);
  return p;
}

void BM_LoadPresetImages(benchmark::State& state) {
  BurnBenchFiles& files = Files();
  DevicePreset_t p = BasePreset();
  p.SetDLMinidriver(true);
  // The path is stored under the same name that Load is given in the loop.
  p.SetDLMinidriverPath("usb", files.minidriver.c_str());
  p.SetDLFirmware(true);
  p.SetFirmwarePath(files.firmware.c_str());
  p.SetDLConfig(true);
  p.SetConfigPath(files.source.c_str());
  p.SetDLConfigTargeting(11);
  p.SetDLConfigFixedHeader(true);
  // The firmware fills 0x00100000 to 0x001FFFFF, so this is the first address after it.
  p.SetDLConfigSSLocation(0x00200000);
  p.SetConfigDSLocation(0x00201000);
  p.SetDLConfigVSLocation(0x00240000);
  p.SetDLConfigVSLength(0x1000);
  for (auto _ : state) {
    // A new operation each time, so no image loaded earlier is reused from the object; its
    // destruction is timed too.
    DownloadOperation_t op(p);
    std::string error;
    if (op.Load(true, false, "usb", &error) != 0) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(op.Config());
  }
  state.SetLabel("1 MiB firmware + minidriver + 64 KiB source");
}
BENCHMARK(BM_LoadPresetImages)->Unit(benchmark::kMillisecond);

void BM_BurnRAMRuntimeHCD(benchmark::State& state) {
  BurnBenchFiles& files = Files();
  DevicePreset_t p = BasePreset();
  // Replaces the mode 3 that BasePreset set. With minidriver and firmware off, the configuration
  // is the only image left.
  p.SetDLReadWriteMode(5);
  p.SetDLMinidriver(false);
  p.SetDLFirmware(false);
  p.SetDLConfig(true);
  p.SetConfigPath(files.source.c_str());
  p.SetDLConfigTargeting(12);
  p.SetDLConfigFixedHeader(true);
  p.SetDLConfigSSLocation(0);
  const std::string out = files.dir + "/out.hcd";
  for (auto _ : state) {
    BurnImageGenerator_t generator;
    // Every iteration writes to the same path, so the folder does not grow with the iteration
    // count.
    generator.SetSavePath(out.c_str());
    std::string error;
    if (generator.GenerateBurnImage(p, &error) != 0) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetLabel("64 KiB source to .hcd with its .MAP");
}
BENCHMARK(BM_BurnRAMRuntimeHCD)->Unit(benchmark::kMillisecond);

}  // namespace
