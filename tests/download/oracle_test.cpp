// The image files against independent tools that read and write the same
// formats: srec_cat (random images, flat binaries, reading what we write),
// objcopy (a start-segment record), hex2hcd (HCD files from Intel HEX) and a
// small Python converter from Intel HEX to .jhx written from the format's
// mapping (tests/download/data/hex2jhx.py).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <random>

#include "download/hcdfile.h"
#include "imagetestsupport.h"

using imagetest::ByteMap;
using imagetest::PathFor;


namespace {

std::string Hex(uint32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// The loaded image as a flat buffer from base, gaps zero (as srec_cat fills them).
std::string Flatten(const FirmwareImage_t& image, uint32 base, uint64 end) {
  std::string bytes((size_t)(end - base), '\0');
  for (int32 i = 0; i < image.CountRecords(); i++) {
    const HexRecord_t* r = image.Record(i);
    bytes.replace((size_t)(r->Addr() - base), r->Length(), (const char*)r->Data(), r->Length());
  }
  return bytes;
}

struct Range {
  uint32 start;
  uint32 size;
};

#define REQUIRE_TOOL(name) \
  if (!imagetest::HaveTool(name)) GTEST_SKIP() << name " is not installed (setup/install-deps.sh)"

// Checks images first .. first + count - 1 of one fixed random series.
void CheckRandomImages(int first, int count) {
  REQUIRE_TOOL("srec_cat");
  REQUIRE_TOOL("srec_cmp");
  REQUIRE_TOOL("python3");
  std::mt19937 random(0x26 + (uint32)first);
  const uint32 sizes[] = {1, 2, 15, 16, 17, 255, 256, 1000, 4096, 65535, 65536, 100000, 500000, 1048576};
  const int32 lengths[] = {16, 32, 64, 128, 200, 251, 255};
  int banked = 0;
  for (int n = first; n < first + count; n++) {
    // Sizes from 1 byte to 1 MiB (the fixed ones, then spread evenly over the
    // orders of magnitude); many images straddle a 64 KB boundary, every other
    // one lies below 0x800000 so that it has a .jhx form too.
    const uint32 size = n < (int)std::size(sizes)
                            ? sizes[n]
                            : (uint32)std::min(1048576.0, std::exp2(20.0 * (double)(random() % 1000) / 999.0));
    const bool low = n % 2 == 0;
    uint32 start;
    if (n % 3 == 0) {
      const uint32 boundary = (1 + (uint32)(random() % (low ? 0x70 : 0xF000))) << 16;
      start = boundary - std::min<uint32>(boundary, 1 + (uint32)(random() % std::max<uint32>(size, 2)));
    } else {
      start = (uint32)(random() % (low ? 0x700000 : 0xFFE00000));
    }
    std::vector<Range> ranges = {{start, size}};
    if (n % 4 == 1) ranges.push_back({start + size + 1 + (uint32)(random() % 300), 1 + (uint32)(random() % 5000)});
    const uint64 end = (uint64)ranges.back().start + ranges.back().size;
    ASSERT_LE(end, 0x100000000ull);
    const int block = n % 5 == 0 ? 255 : (n % 5 == 1 ? 16 : 32);
    const std::string name = "rand" + std::to_string(n);
    const std::string hex = PathFor(name + ".hex");
    std::string generate = "srec_cat";
    for (const Range& r : ranges) generate += " -generate " + Hex(r.start) + " " + Hex(r.start + r.size) + " -random";
    ASSERT_EQ(imagetest::Run(generate + " -o " + hex + " -intel -obs " + std::to_string(block)), 0) << generate;

    // Load and flatten: byte-identical to srec_cat's binary.
    // Small records for small images only: each record holds 255 bytes of room.
    const int32 L = size < 20000 ? 1 + (int32)(random() % 255) : lengths[random() % std::size(lengths)];
    FirmwareImage_t image;
    std::string error;
    ASSERT_EQ(imagetest::LoadPath(hex, true, L, image, &error), eSTAT_ok) << name << ": " << error;
    ASSERT_GT(image.CountRecords(), 0);
    EXPECT_EQ(image.Record(0)->Addr(), start) << name;
    const std::string bin = PathFor(name + ".bin");
    ASSERT_EQ(imagetest::Run("srec_cat " + hex + " -intel -offset -" + Hex(start) + " -o " + bin + " -binary"), 0);
    ASSERT_TRUE(Flatten(image, start, end) == testenv::ReadFile(bin)) << name << " differs from srec_cat";

    // What we write, srec_cat reads with the same content.
    const std::string ours = PathFor(name + ".ours.hex");
    ASSERT_EQ(WriteHexImageFile(ours.c_str(), image.RecordsList(), eHFF_intel_hex), eSTAT_ok);
    ASSERT_EQ(imagetest::Run("srec_cmp " + hex + " -intel " + ours + " -intel >/dev/null 2>&1"), 0) << name;

    // .jhx from an independent converter reads as the Intel HEX source does.
    if (end <= HexRecord_t::cBankedAddressLimit) {
      banked++;
      const std::string jhx = PathFor(name + ".jhx");
      ASSERT_EQ(imagetest::Run(imagetest::Python3() + " " + HARPWISE_DOWNLOAD_TEST_DATA + "/hex2jhx.py " + hex + " " + jhx), 0);
      FirmwareImage_t from_jhx;
      ASSERT_EQ(imagetest::LoadPath(jhx, false, L, from_jhx, &error), eSTAT_ok) << name << ": " << error;
      ASSERT_TRUE(Flatten(from_jhx, start, end) == Flatten(image, start, end)) << name;
      // And our own .jhx of the image reads back to the same bytes.
      const std::string ours_jhx = PathFor(name + ".ours.jhx");
      ASSERT_EQ(WriteHexImageFile(ours_jhx.c_str(), image.RecordsList(), eHFF_jhx), eSTAT_ok);
      FirmwareImage_t back;
      ASSERT_EQ(imagetest::LoadPath(ours_jhx, false, 255, back, &error), eSTAT_ok) << error;
      ASSERT_TRUE(Flatten(back, start, end) == Flatten(image, start, end)) << name;
    }
    for (const char* suffix : {".hex", ".bin", ".ours.hex", ".jhx", ".ours.jhx"}) unlink(PathFor(name + suffix).c_str());
  }
  EXPECT_GE(banked, count / 2);
}

}  // namespace

// 56 images in four parts, so that CTest runs them side by side.
TEST(Oracle, SrecCatRandomImagesPart1) { CheckRandomImages(0, 14); }
TEST(Oracle, SrecCatRandomImagesPart2) { CheckRandomImages(14, 14); }
TEST(Oracle, SrecCatRandomImagesPart3) { CheckRandomImages(28, 14); }
TEST(Oracle, SrecCatRandomImagesPart4) { CheckRandomImages(42, 14); }

TEST(Oracle, ObjcopyStartRecords) {
  REQUIRE_TOOL("objcopy");
  const std::string bin = imagetest::WriteText("eight.bin", "abcdefgh");
  // A start segment address (type 03) is not a record this reader takes.
  const std::string segment = PathFor("segment.hex");
  ASSERT_EQ(imagetest::Run("objcopy -I binary -O ihex --set-start 0x1000 " + bin + " " + segment), 0);
  ASSERT_NE(testenv::ReadFile(segment).find(":04000003"), std::string::npos);
  FirmwareImage_t refused;
  std::string error;
  EXPECT_EQ(imagetest::LoadPath(segment, true, 16, refused, &error), eSTAT_invalid_hex_file);
  EXPECT_EQ(error, "Invalid hex file: invalid hex record on line 2\n");
  // A start linear address (type 05) is accepted and changes nothing.
  const std::string linear = PathFor("linear.hex");
  ASSERT_EQ(imagetest::Run("objcopy -I binary -O ihex --change-addresses 0x20000 --set-start 0x12345678 " + bin + " " + linear),
            0);
  ASSERT_NE(testenv::ReadFile(linear).find(":04000005"), std::string::npos);
  FirmwareImage_t image;
  ASSERT_EQ(imagetest::LoadPath(linear, true, 16, image, &error), eSTAT_ok) << error;
  ASSERT_EQ(image.CountRecords(), 1);
  EXPECT_EQ(image.Record(0)->Addr(), 0x20000u);
  EXPECT_EQ(std::string((const char*)image.Record(0)->Data(), 8), "abcdefgh");
  // objcopy reads what we write back into the same binary.
  const std::string ours = PathFor("ours.hex");
  ASSERT_EQ(WriteHexImageFile(ours.c_str(), image.RecordsList(), eHFF_intel_hex), eSTAT_ok);
  const std::string round = PathFor("round.bin");
  ASSERT_EQ(imagetest::Run("objcopy -I ihex -O binary " + ours + " " + round), 0);
  EXPECT_EQ(testenv::ReadFile(round), "abcdefgh");
}

TEST(Oracle, Hex2hcdOutputReadsAsHCD) {
  REQUIRE_TOOL("hex2hcd");
  REQUIRE_TOOL("srec_cat");
  std::mt19937 random(0x2626);
  for (int n = 0; n < 6; n++) {
    const uint32 start = 0x200000 + (uint32)(random() % 0x20000);
    const uint32 size = 1 + (uint32)(random() % 6000);
    const std::string hex = PathFor("fw" + std::to_string(n) + ".hex");
    const std::string hcd_path = PathFor("fw" + std::to_string(n) + ".hcd");
    ASSERT_EQ(imagetest::Run("srec_cat -generate " + Hex(start) + " " + Hex(start + size) + " -random -o " + hex +
                  " -intel -obs " + std::to_string(16 + 16 * (n % 4))),
              0);
    ASSERT_EQ(imagetest::Run("hex2hcd " + hex + " -o " + hcd_path + " >/dev/null"), 0);
    imagetest::Records data_records;
    {
      BufferedFile_t file;
      ASSERT_EQ(file.Open(hex.c_str(), eFM_read), eSTAT_ok);
      ASSERT_EQ(ReadIntelHexFile(file, data_records.list, nullptr), eSTAT_ok);
    }
    HCDFile_t hcd;
    ASSERT_EQ(hcd.Read(hcd_path.c_str()), eSTAT_ok);
    ASSERT_EQ(hcd.CountCommands(), data_records.Count() + 1);
    const uint8* last = hcd.Command(hcd.CountCommands() - 1);
    EXPECT_EQ(last[0] | (last[1] << 8), HCDFile_t::cLaunchRAM);
    const auto bytes = ByteMap(data_records.list);
    for (int probe = 0; probe < 50; probe++) {
      const uint32 addr = start + (uint32)(random() % size);
      uint32 value = 0;
      const bool inside = (uint64)addr + 4 <= (uint64)start + size;
      ASSERT_EQ(hcd.ReadRAMUINT32(addr, value), inside) << std::hex << addr;
      if (!inside) continue;
      const uint32 expected = bytes.at(addr) | (bytes.at(addr + 1) << 8) | (bytes.at(addr + 2) << 16) |
                              ((uint32)bytes.at(addr + 3) << 24);
      ASSERT_EQ(value, expected) << std::hex << addr;
      ASSERT_TRUE(hcd.WriteRAMUINT32(addr, ~expected));
      ASSERT_TRUE(hcd.ReadRAMUINT32(addr, value));
      ASSERT_EQ(value, ~expected);
      ASSERT_TRUE(hcd.WriteRAMUINT32(addr, expected));
    }
  }
}
