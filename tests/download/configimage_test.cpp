// Configuration images: the 8051 and ARM loaders on release files (bank
// placement, the header region, the file-system offset and its bank limit),
// FW2 dynamic-section headers and direct-load items, the legacy direct-load
// stream, the static-section merge and fills. CRC-32 values are checked
// against Python's zlib.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "download/configimage.h"
#include "download/configmap.h"
#include "download/configparsestate.h"
#include "imagetestsupport.h"
#include "testenv.h"

namespace {

// The parse state of the tests' loads, one after the other, as an image set
// keeps one between its loads.
ConfigParseState_t g_state;

// Values count up from first and wrap at 256, so Bytes(500, 0x40) reaches 0xFF at index 191 and
// goes on with 0x00 at index 192.
std::vector<uint8> Bytes(size_t n, uint8 first = 0) {
  std::vector<uint8> out(n);
  for (size_t i = 0; i < n; i++) out[i] = (uint8)(first + i);
  return out;
}

// A .jhx line per chunk of at most 16 bytes, from a banked address.
std::string JHXLines(uint8 bank, uint16 addr, const std::vector<uint8>& data, size_t chunk = 16) {
  // Only the 16-bit address advances, while the bank stays the same for each line, so the data
  // must end before the address wraps past 0xFFFF.
  std::string out;
  for (size_t at = 0; at < data.size(); at += chunk) {
    const size_t n = std::min(chunk, data.size() - at);
    out += imagetest::HexLine(bank, (uint16)(addr + at), std::vector<uint8>(data.begin() + at, data.begin() + at + n));
  }
  return out;
}

// Writes one text line per chunk: the target address in eight hex digits, the length in two, then
// the data bytes. A chunk must stay at or below 255 bytes to keep the length field at two digits.
// The closing "." line ends the text, so callers append no cEnd after it.
std::string DirectLoadSection(uint32 address, const std::vector<uint8>& data, size_t chunk) {
  std::string out = "DIRECT_LOAD\r\n";
  char head[32];
  for (size_t at = 0; at < data.size(); at += chunk) {
    const size_t n = std::min(chunk, data.size() - at);
    std::snprintf(head, sizeof head, "%08x-%02x-", (unsigned)(address + at), (unsigned)n);
    out += head;
    for (size_t i = 0; i < n; i++) {
      std::snprintf(head, sizeof head, "%02X", data[at + i]);
      out += head;
    }
    out += "\r\n";
  }
  return out + ".\r\n";
}

// The Intel HEX end-of-file record: length 0, address 0, type 01, checksum FF.
const char* const cEnd = ":00000001FF\r\n";

struct Loaded {
  ConfigImage_t image;
  std::string error;
  status_t status = 0;
  // Joins the record data in list order and ignores addresses, so a gap between records does not
  // show here. Tests that care about placement check First(), End() or the described layout as
  // well.
  std::vector<uint8> Flat() const {
    std::vector<uint8> out;
    for (int32 i = 0; i < image.CountRecords(); i++)
      out.insert(out.end(), image.Record(i)->Data(), image.Record(i)->Data() + image.Record(i)->Length());
    return out;
  }
  // Needs at least one record, so the tests ask for it only after a load that succeeded.
  uint32 First() const { return image.Record(0)->Addr(); }
};

// The result goes through a reference because ASSERT_EQ needs a function returning void. A failed
// assertion leaves only this helper, and the calling test goes on with an unfilled Loaded.
void Load8051(Loaded& out, const std::string& text, uint16 fs_offset, bool alternate, int32 max = 16) {
  const std::string path = imagetest::WriteText("cfg8051.cgr", text);
  BufferedFile_t file;
  ASSERT_EQ(file.Open(path.c_str(), eFM_read), 0);
  // Entries of an earlier load would otherwise stay in the shared map. Only the map is cleared: a
  // format chosen with SetFormat stays in force for the load.
  g_state.map.Clear();
  out.status = out.image.Load8051Config(g_state, file, fs_offset, max, alternate, &out.error);
}

void LoadARM(Loaded& out, const std::string& text, uint32 ds, bool keep_separate = false, int32 max = 255) {
  const std::string path = imagetest::WriteText("cfgarm.cgr", text);
  BufferedFile_t file;
  ASSERT_EQ(file.Open(path.c_str(), eFM_read), 0);
  g_state.map.Clear();
  // Starts at 0 so that the -1 expected below can only have been written by the loader.
  int64 vector = 0;
  out.status = out.image.LoadARMConfig(g_state, file, ds, max, &out.error, keep_separate, &vector);
  EXPECT_EQ(vector, -1);
}

uint32 LE32(const std::vector<uint8>& b, size_t at) {
  // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would
  // overflow a signed int. The caller makes sure that at + 3 is inside the vector.
  return (uint32)b[at] | ((uint32)b[at + 1] << 8) | ((uint32)b[at + 2] << 16) | ((uint32)b[at + 3] << 24);
}

// The CRC-32 of the bytes by Python's zlib.
uint32 ZlibCRC32(const std::vector<uint8>& bytes) {
  const std::string path = imagetest::PathFor("crc.bin");
  testenv::WriteFile(path, std::string(bytes.begin(), bytes.end()));
  const std::string out = imagetest::PathFor("crc.txt");
  const std::string command = imagetest::Python3() +
                              " -c \"import zlib,sys; print(zlib.crc32(open(sys.argv[1],'rb').read()))\" " + path +
                              " > " + out;
  EXPECT_EQ(imagetest::Run(command), 0);
  // Python prints the unsigned value in decimal, which is what stoul reads by default. If the
  // command left no number in the file, stoul throws and the test fails there.
  return (uint32)std::stoul(testenv::ReadFile(out));
}

TEST(ConfigImage8051, HeaderRegionOfAReleaseFile) {
  struct Case {
    const char* what;
    size_t header_bytes;
    status_t status;
  } cases[] = {
      {"30 header bytes (banked 0x8000..0x801D) are dropped", 30, eSTAT_ok},
      {"31 header bytes are more than the header", 31, eSTAT_invalid_config_data_file},
      {"no header at all", 0, eSTAT_ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A chunk of 31 puts the whole header into one record, so the 31-byte case has a single record
    // crossing the limit at 0x801E.
    std::string text = c.header_bytes ? JHXLines(2, 0x8000, Bytes(c.header_bytes, 0xA0), 31) : "";
    // The configuration starts at 0x801E even when there is no header, and at 0x801F behind the
    // 31-byte one, so the two never overlap.
    text += JHXLines(2, (uint16)(0x8000 + (c.header_bytes > 30 ? c.header_bytes : 30)), Bytes(40)) + cEnd;
    Loaded l;
    Load8051(l, text, 0x100, false);
    EXPECT_EQ(l.status, c.status);
    if (c.status == eSTAT_ok) {
      EXPECT_EQ(l.First(), 0x10100u);  // bank 2's window start + the file-system offset
      EXPECT_EQ(l.Flat(), Bytes(40));
    }
  }
  // With the header dropped nothing remains to load, and this counts as an invalid file, not as an
  // empty image.
  Loaded only_header;
  Load8051(only_header, JHXLines(2, 0x8000, Bytes(30)) + cEnd, 0x100, false);
  EXPECT_EQ(only_header.status, eSTAT_invalid_config_data_file);
}

// A bank's window starts at bank * 0x8000: bank 2 at 0x10000 and bank 6 at 0x30000. The expected
// address is that start plus fs_offset, as in 0x30000 + 0x200 = 0x30200. The source address 0x801E
// does not enter into it.
TEST(ConfigImage8051, BankPlacement) {
  struct Case {
    const char* what;
    uint8 bank;
    bool alternate;
    uint16 fs_offset;
    status_t status;
    uint32 first;
  } cases[] = {
      {"bank 2 stays in bank 2", 2, false, 0x40, eSTAT_ok, 0x10040},
      {"bank 2 with the alternate bank moves to bank 6", 2, true, 0x40, eSTAT_ok, 0x30040},
      {"bank 6 without the alternate bank moves down to bank 2", 6, false, 0x1E, eSTAT_ok, 0x1001E},
      {"bank 6 with the alternate bank stays", 6, true, 0x200, eSTAT_ok, 0x30200},
      {"bank 3 is no configuration bank", 3, false, 0x40, eSTAT_invalid_config_data_file, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l;
    Load8051(l, JHXLines(c.bank, 0x801E, Bytes(64)) + cEnd, c.fs_offset, c.alternate);
    EXPECT_EQ(l.status, c.status);
    if (c.status == eSTAT_ok) {
      EXPECT_EQ(l.First(), c.first);
      // End() is one past the last byte, so 64 bytes without a gap end at first + 64 however they
      // were split into records.
      EXPECT_EQ(l.image.Record(l.image.CountRecords() - 1)->End(), (uint64)c.first + 64);
    }
  }
  // The first record is valid on its own; one later record in a wrong bank is enough to refuse the
  // file.
  Loaded mixed;
  Load8051(mixed, JHXLines(2, 0x801E, Bytes(16)) + JHXLines(3, 0x8000, Bytes(16)) + cEnd, 0x40, false);
  EXPECT_EQ(mixed.status, eSTAT_invalid_config_data_file);
}

TEST(ConfigImage8051, FileSystemOffsetBeyondTheBankNamesThePosition) {
  Loaded l;
  // Sixteen records of 16 bytes fill 0x7F00 to 0x7FFF of the window. The seventeenth comes from
  // 0x801E + 0x100 = 0x811E and would land at offset 0x8000, just past the bank, which the message
  // gives as banked address 0x8000 + 0x8000 = 0x10000.
  Load8051(l, JHXLines(2, 0x801E, Bytes(0x200)) + cEnd, 0x7F00, false, 16);
  EXPECT_EQ(l.status, eSTAT_address_out_of_range);
  EXPECT_EQ(l.error,
            "The hex record at address 0x811E and length 0x10 exceeds the upper limit of file system size in a "
            "single bank, as it would need to be positioned at 0x10000.");
}

TEST(ConfigImageARM, ReleaseFileBelowTheHeaderRegionIsRefused) {
  Loaded l;
  // The first record covers 0x8010 to 0x801F and so straddles the end of the header region at
  // 0x801E. The load is refused instead of trimming the record.
  LoadARM(l, JHXLines(2, 0x8010, Bytes(32)) + cEnd, 0x00200000);
  EXPECT_EQ(l.status, eSTAT_invalid_config_data_file);
}

// An FW2 release file: the dynamic-section header (CRC field, total field)
// and some items after it.
std::vector<uint8> FW2Section(uint32 crc_field, size_t items) {
  // Layout: signature at 0, CRC at 8, total at 12, items from 16, the numbers little-endian. The
  // total is written as zero, so a correct one in a loaded image must come from the loader.
  std::vector<uint8> b = {'Z', 'O', 'K', 'T', 'c', 'f', 'g', 'D'};
  for (int i = 0; i < 4; i++) b.push_back((uint8)(crc_field >> (8 * i)));
  for (int i = 0; i < 4; i++) b.push_back(0);
  const std::vector<uint8> tail = Bytes(items, 1);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(ConfigImageARM, DirectLoadItemsFW2AndLegacy) {
  const std::vector<uint8> data = Bytes(500, 0x40);
  // FW2: contiguous direct-load data of 500 bytes becomes items of 240, 240
  // and 20 bytes: 03 01, the varint of chunk + 4 (F4 01 twice, then 18), the
  // target, the chunk: 248, 248 and 27 bytes.
  {
    g_state.SetFormat(2, true, false);
    Loaded l;
    // The source lines hold 250 bytes each, so the second item, bytes 240 to 479, takes data from
    // both lines. This shows that items follow the contiguous data and not the line breaks.
    LoadARM(l, JHXLines(2, 0x801E, FW2Section(0, 10)) + DirectLoadSection(0x00201000, data, 250), 0x00300000);
    ASSERT_EQ(l.status, eSTAT_ok) << l.error;
    EXPECT_FALSE(l.image.HasDirectLoadRecords());
    EXPECT_EQ(l.First(), 0x00300000u);
    const std::vector<uint8> flat = l.Flat();
    ASSERT_EQ(flat.size(), 16u + 248 + 248 + 27 + 10);
    // The new items sit directly behind the 16-byte header, ahead of the file's own ten bytes. An
    // item is 2 + 2 + 4 + 240 = 248 bytes, the last 2 + 1 + 4 + 20 = 27.
    const size_t items[3] = {16, 16 + 248, 16 + 496};
    // 244 is 0xF4: its low seven bits with the continuation bit give F4, the remaining bit gives
    // 01. 24 fits in one byte, so the last entry's second value is a filler that is not compared.
    const uint8 length_bytes[3][2] = {{0xF4, 0x01}, {0xF4, 0x01}, {0x18, 0}};
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(flat[items[i]], 0x03);
      EXPECT_EQ(flat[items[i] + 1], 0x01);
      EXPECT_EQ(flat[items[i] + 2], length_bytes[i][0]);
      if (i < 2) {
        EXPECT_EQ(flat[items[i] + 3], length_bytes[i][1]);
      }
      // The target follows the varint, so it moves from offset 4 to offset 3 in the last item,
      // whose length takes a single byte.
      EXPECT_EQ(LE32(flat, items[i] + (i < 2 ? 4 : 3)), 0x00201000u + 240 * i);
    }
    // The header carries the content's length and (asked for) its CRC-32.
    const std::vector<uint8> content(flat.begin() + 16, flat.end());
    EXPECT_EQ(LE32(flat, 12), content.size());
    EXPECT_EQ(LE32(flat, 8), ZlibCRC32(content));
    // The map names each item at its place in the image.
    std::vector<int32> sizes;
    for (int32 i = 0; i < g_state.map.CountEntries(); i++) {
      const EncodedParam_t* e = g_state.map.EntryAt(i);
      // rfind with position 0 can match only at the start of the name, which makes it a prefix
      // test.
      if (std::string(e->name).rfind("DIRECT_LOAD ", 0) == 0) sizes.push_back(e->length);
    }
    EXPECT_EQ(sizes, (std::vector<int32>{248, 248, 27}));
  }
  // Legacy: the data is re-blocked to 247, 247 and 6 bytes, each item 0A, the
  // 16-bit length (chunk + 4), the target, the chunk, in front of the
  // configuration.
  {
    g_state.SetFormat(1, false, false);
    Loaded l;
    LoadARM(l, JHXLines(2, 0x801E, Bytes(20, 0x90)) + DirectLoadSection(0x00201000, data, 250), 0x00300000);
    ASSERT_EQ(l.status, eSTAT_ok) << l.error;
    const std::vector<uint8> flat = l.Flat();
    // An item is 1 + 2 + 4 bytes ahead of its chunk: 247 + 7 = 254 twice, then 6 + 7 = 13, then
    // the 20 configuration bytes.
    ASSERT_EQ(flat.size(), (size_t)(254 + 254 + 13 + 20));
    const size_t items[3] = {0, 254, 508};
    const uint32 chunks[3] = {247, 247, 6};
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(flat[items[i]], 0x0A);
      EXPECT_EQ(flat[items[i] + 1] | (flat[items[i] + 2] << 8), (int)chunks[i] + 4);
      EXPECT_EQ(LE32(flat, items[i] + 3), 0x00201000u + 247 * i);
    }
    EXPECT_EQ(std::vector<uint8>(flat.end() - 20, flat.end()), Bytes(20, 0x90));
  }
  // g_state is shared by the tests, so a format left set here would carry over into later loads.
  g_state.SetFormat(-1, false, false);
}

TEST(ConfigImageARM, ReleaseFileTotalRecomputedCRCKept) {
  g_state.SetFormat(2, false, false);
  Loaded l;
  // The CRC field holds an arbitrary value that does not match the items. It must come through
  // unchanged because this format setting, unlike the one in the FW2 direct-load test, does not
  // ask for a new CRC, while the zero total is still filled in.
  LoadARM(l, JHXLines(2, 0x801E, FW2Section(0xAABBCCDD, 40)) + cEnd, 0x00200000);
  ASSERT_EQ(l.status, eSTAT_ok) << l.error;
  const std::vector<uint8> flat = l.Flat();
  EXPECT_EQ(LE32(flat, 8), 0xAABBCCDDu);
  EXPECT_EQ(LE32(flat, 12), 40u);
  // The total counts the 40 item bytes without the 16 header bytes.
  EXPECT_EQ(g_state.ds_total_length, 40u);
  // With the direct-load data kept apart (RAM runtime), nothing is integrated.
  Loaded kept;
  // Lines of 200 and 100 bytes are re-blocked to the maximum of 64: four full records and one of
  // 300 - 256 = 44 at 0x201100. The image itself keeps just 16 + 8 = 24 bytes.
  LoadARM(kept, JHXLines(2, 0x801E, FW2Section(0, 8)) + DirectLoadSection(0x00201000, Bytes(300), 200), 0x00200000,
          true, 64);
  ASSERT_EQ(kept.status, eSTAT_ok) << kept.error;
  EXPECT_EQ(kept.Flat().size(), 24u);
  ASSERT_TRUE(kept.image.HasDirectLoadRecords());
  EXPECT_EQ(imagetest::Describe(kept.image.DirectLoadRecords()), "201000/64 201040/64 201080/64 2010C0/64 201100/44 ");
  // FW2 integration needs the header.
  Loaded headerless;
  LoadARM(headerless, JHXLines(2, 0x801E, Bytes(20)) + DirectLoadSection(0x00201000, Bytes(8), 8), 0x00200000);
  EXPECT_EQ(headerless.status, eSTAT_invalid_parameter);
  g_state.SetFormat(-1, false, false);
}

// The configuration occupies 0x2000 to 0x200F. Touching is allowed on both sides, since 0x1FE0 +
// 0x20 is exactly 0x2000 and 0x2010 is the first free address behind it. A null layout marks a
// refused merge, after which the record list is not checked.
TEST(ConfigImage, MergeStaticSectionAndFills) {
  struct Case {
    const char* what;
    uint32 static_at;
    uint32 static_length;
    status_t status;
    const char* layout;
  } cases[] = {
      {"section in front", 0x1000, 0x20, eSTAT_ok, "1000/32 2000/16 "},
      {"section ending at the configuration", 0x1FE0, 0x20, eSTAT_ok, "1FE0/32 2000/16 "},
      {"section in front overlapping", 0x1FF0, 0x20, eSTAT_address_out_of_range, nullptr},
      {"section behind", 0x2010, 0x10, eSTAT_ok, "2000/16 2010/16 "},
      {"section behind overlapping", 0x2008, 0x10, eSTAT_address_out_of_range, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigImage_t image;
    image.AddRecord(new HexRecord_t(0x2000, 16, Bytes(16).data()));
    imagetest::Records section;
    section.Add(c.static_at, Bytes(c.static_length));
    EXPECT_EQ(image.MergeStaticSection(section.list), c.status);
    if (c.layout != nullptr) {
      EXPECT_EQ(imagetest::Describe(image.RecordsList()), c.layout);
    }
  }
  ConfigImage_t fills;
  fills.AddFillRecords(0x5000, 40, 0xFF, 16);
  EXPECT_EQ(imagetest::Describe(fills.RecordsList()), "5000/16 5010/16 5020/8 ");
  // Index 7 is the last byte of the short third record, 40 - 32 = 8 bytes, so the fill value
  // reaches its end.
  EXPECT_EQ(fills.Record(2)->Data()[7], 0xFF);
  // Relocating a list without records is reported as an error, not as a success with nothing to
  // do.
  HexRecordList_t empty(8);
  EXPECT_EQ(RelocateRecords(g_state.map, empty, 0x100, false, nullptr), eSTAT_unknown_error);
}

TEST(ConfigImage, VarintAndSignature) {
  // Five bytes hold the longest encoding of a 32-bit value at seven bits per byte. 0x7F is the
  // largest value that fits in one byte, and 0x80 the first to need two.
  uint8 out[5];
  EXPECT_EQ(EncodeConfigVarint(0x7F, out), 1);
  EXPECT_EQ(out[0], 0x7F);
  EXPECT_EQ(EncodeConfigVarint(0x80, out), 2);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 0x01);
  const uint8 hidden[] = {'x', 0, 'Z', 'O', 'K', 'T', 'c', 'f', 'g', 'D'};
  EXPECT_EQ(FindConfigSignature(hidden, sizeof hidden, cDSSignature), -1);  // after a zero byte
  // The same eight bytes are found once the search starts at them, so the -1 above comes from what
  // precedes the signature.
  EXPECT_EQ(FindConfigSignature(hidden + 2, 8, cDSSignature), 0);
}

}  // namespace
