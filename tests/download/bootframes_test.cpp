// The serial boot download's vocabulary and its frames byte for byte: option
// tables and lookups, percent and texts, every frame kind in every read/write
// mode, the manual frames, and the judging of read-back answers. ARM ASCII
// frames are also read back by srec_cat as an independent Intel HEX reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "download/bootframes.h"
#include "download/downloadvocabulary.h"
#include "download/hexrecord.h"
#include "hextext.h"

namespace {

std::string Text(const DLFrame_t& frame) { return std::string(frame.begin(), frame.end()); }
std::string Hex(const DLFrame_t& frame) { return testenv::HexText(frame); }

// The length is narrowed to uint8, so 255 bytes is the most a record can take here; 256 would wrap
// to a length of 0.
HexRecord_t Record(uint32 addr, std::vector<uint8> data) { return HexRecord_t(addr, (uint8)data.size(), data.data()); }

TEST(DownloadVocabulary, LookupsAreExactAndFirstMatch) {
  // 77 is none of the codes expected below, so a lookup that writes its output by mistake shows
  // up.
  uint8 code = 77;
  EXPECT_TRUE(DLReadWriteModeFromName("Cortex M3 HCI", code));
  EXPECT_EQ(6, code);
  EXPECT_TRUE(DLWriteVerifyModeFromName("Write", code));
  EXPECT_EQ(1, code);
  // Set back to the marker, because the successful lookups above have overwritten it.
  code = 77;
  EXPECT_FALSE(DLWriteVerifyModeFromName("write", code));
  EXPECT_FALSE(DLWriteVerifyModeFromName("", code));
  EXPECT_FALSE(DLWriteVerifyModeFromName(nullptr, code));
  EXPECT_EQ(77, code) << "a failed lookup leaves the code alone";
  EXPECT_TRUE(DLConfigTargetingFromName("EEPROM @16384", code));
  EXPECT_EQ(7, code);
  EXPECT_TRUE(DLManualMediaFromName("Flash common alternate", code));
  EXPECT_EQ(1, code);

  int32 crystal = -1;
  EXPECT_TRUE(DLCrystalPllSelFromName("Wildcard", crystal));
  EXPECT_EQ(10, crystal);
  EXPECT_TRUE(DLCrystalPllSelFromName("JQN2093 24 MHz fixed", crystal));
  EXPECT_EQ(16, crystal);
  crystal = -1;
  // "24 MHz" occurs inside a valid name but is not one itself, so a substring match would wrongly
  // succeed here.
  EXPECT_FALSE(DLCrystalPllSelFromName("24 MHz", crystal));
  EXPECT_EQ(-1, crystal);

  int32 speed = -1;
  // The codes run against the speeds: 100 kHz is 1 and 400 kHz is 0. The 200 in between is refused
  // rather than rounded to a neighbour.
  EXPECT_TRUE(DLEEPROMAccessSpeedFromKHz(100, speed));
  EXPECT_EQ(1, speed);
  EXPECT_TRUE(DLEEPROMAccessSpeedFromKHz(400, speed));
  EXPECT_EQ(0, speed);
  EXPECT_FALSE(DLEEPROMAccessSpeedFromKHz(200, speed));

  // 5 lies between the two HCI modes and is not one, so a plain range check from 4 to 6 would
  // fail.
  EXPECT_TRUE(IsHCIReadWriteMode(4));
  EXPECT_TRUE(IsHCIReadWriteMode(6));
  EXPECT_FALSE(IsHCIReadWriteMode(5));
}

TEST(DownloadVocabulary, PercentAndTexts) {
  // A total of zero yields 255 instead of a division by zero. The renderer prints that value as it
  // stands, hence the 255% text below.
  EXPECT_EQ(255, DLPercent(0, 0));
  EXPECT_EQ(33, DLPercent(1, 3));
  EXPECT_EQ(100, DLPercent(7, 7));
  EXPECT_EQ("Firmware download 255% complete", DLRenderProgress(DLProgressFormat(eDLSTAT_firmware_download), 255));
  EXPECT_EQ("Error verifying config at 40%", DLRenderProgress(DLProgressFormat(eDLSTAT_error_config_verify), 40));
  EXPECT_EQ(nullptr, DLProgressFormat(eDLSTAT_launch));
  // The first flag changes the text for status 9 but leaves the error text of 28 alone. The second
  // decides whether 27 has a text at all.
  EXPECT_STREQ("Download on manual standby", DLStatusText(9, false, false));
  EXPECT_STREQ("Download completed, standing by", DLStatusText(9, true, false));
  EXPECT_EQ(nullptr, DLStatusText(27, false, false)) << "stray bytes only: no text";
  EXPECT_STREQ("Cancelled by client or user", DLStatusText(27, false, true));
  EXPECT_STREQ("Error in device setup", DLStatusText(28, true, false));

  // Take refuses only a repeat of the text taken last: the same words are accepted again once
  // another text has come between. The long text in the middle also checks that nothing of it
  // lingers in the comparison.
  DownloadTextLog_t log;
  EXPECT_TRUE(log.Take("Download completed"));
  EXPECT_FALSE(log.Take("Download completed"));
  EXPECT_TRUE(log.Take("Firmware download 10% complete and a much longer text than before"));
  EXPECT_TRUE(log.Take("Download completed"));
}

TEST(BootFrames, FixedFramesAndMediaSelects) {
  // An empty text means that the selector has no frame, as for config media 11 and 12. The address
  // frames end in the two's complement of the byte sum: 02 + 00 + 00 + 04 + 00 + 01 = 07 gives F9.
  // Manual selectors reach the addressed media from 3 on, so manual 3 and config 0 both carry
  // 0000.
  struct Case {
    DLFrame_t frame;
    const char* text;
  } cases[] = {
      {DLAutobaudFrame(0), "U"},
      {DLAutobaudFrame(3), "A"},
      {DLFirmwareMediaSelectFrame(0), "F"},
      {DLFirmwareMediaSelectFrame(1), "C"},
      {DLFirmwareMediaSelectFrame(2), "O"},
      {DLFirmwareMediaSelectFrame(3), ""},
      {DLConfigMediaSelectFrame(8, 0), "F"},
      {DLConfigMediaSelectFrame(9, 0), "F"},
      {DLConfigMediaSelectFrame(10, 0), "O"},
      {DLConfigMediaSelectFrame(0, 1), "L0000"},
      {DLConfigMediaSelectFrame(1, 0), "M0100"},
      {DLConfigMediaSelectFrame(4, 2), "H0800"},
      {DLConfigMediaSelectFrame(7, 3), "H4000"},
      {DLConfigMediaSelectFrame(11, 0), ""},
      {DLConfigMediaSelectFrame(12, 0), ""},
      {DLExtendedLinearAddressFrame(0x0001), ":020000040001F9"},
      {DLExtendedLinearAddressFrame(0xFFFF), ":02000004FFFFFC"},
      {DLManualMediaSelectFrame(0), "F"},
      {DLManualMediaSelectFrame(2), "O"},
      {DLManualMediaSelectFrame(3), "L0000"},
      {DLManualMediaSelectFrame(10), "L4000"},
      {DLManualMediaSelectFrame(11), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, Text(c.frame));
}

TEST(BootFrames, RecordsInEveryMode) {
  // The byte sum is 04 + 00 + 10 + 12 + 34 + 56 + 78 = 0x128, whose low byte 28 gives the checksum
  // D8 in the text frames and in mode 1.
  const HexRecord_t low = Record(0x0010, {0x12, 0x34, 0x56, 0x78});
  // Mode 0 puts the bank where Intel HEX has the record type, so 0x18000 goes out as address 8000
  // with 03 after it, and the bank counts in the checksum.
  const HexRecord_t banked = Record(0x18000, {0xAA, 0x55});  // bank 3, 0x8000
  // Mode 2 sends 0x9000 as 1000, after a four-digit length, and has no type field.
  const HexRecord_t ram = Record(0x9000, {0x01});
  struct Case {
    uint32 mode;
    const HexRecord_t* record;
    // For the HCI modes this decides whether the packet starts with the type byte 01. The length
    // byte 08 that follows the opcode covers four address bytes, low byte first, and four data
    // bytes.
    bool com;
    const char* text;  // ASCII frames
    const char* hex;   // binary frames
  } cases[] = {
      {0, &low, true, ":0400100012345678D8", nullptr},
      {0, &banked, true, ":02800003AA557C", nullptr},
      {2, &ram, true, "@0001100001EE", nullptr},
      {3, &low, true, ":0400100012345678D8", nullptr},
      {5, &low, true, "@0004001012345678D8", nullptr},
      {1, &low, true, nullptr, "3E 30 34 30 30 31 30 30 30 12 34 56 78 44 38"},
      {4, &low, true, nullptr, "01 4C FC 08 10 00 00 00 12 34 56 78"},
      {6, &low, false, nullptr, "4C FC 08 10 00 00 00 12 34 56 78"},
  };
  // Exactly one of text and hex is set in each row, and that picks the comparison. Mode 1 needs
  // hex because its data bytes travel raw between an ASCII header and an ASCII checksum.
  for (const Case& c : cases) {
    const DLFrame_t frame = DLRecordFrame(c.mode, *c.record, c.com);
    if (c.text != nullptr)
      EXPECT_EQ(c.text, Text(frame)) << "mode " << c.mode;
    else
      EXPECT_EQ(c.hex, Hex(frame)) << "mode " << c.mode;
  }
  // A full 8051 ASCII record: 1 + 2 x (1 + 2 + 1 + 255 + 1) characters.
  std::vector<uint8> full(255, 0xA5);
  EXPECT_EQ(521u, DLRecordFrame(0, Record(0x100, full), true).size());
}

TEST(BootFrames, ReadRequestsAndHCIFrames) {
  // Only the address and the length of 16 reach the requests. The ASCII forms send bank 03 and
  // 8000, with checksum 6D from 10 + 80 + 03 = 93. The HCI forms send the whole address, low byte
  // first, then the count.
  const HexRecord_t record = Record(0x18000, std::vector<uint8>(16, 0));
  EXPECT_EQ("%108000036D", Text(DLReadRequestFrame(0, record, true)));
  EXPECT_EQ("<108000036D", Text(DLReadRequestFrame(1, record, true)));
  EXPECT_EQ("01 4D FC 05 00 80 01 00 10", Hex(DLReadRequestFrame(4, record, true)));
  EXPECT_EQ("4D FC 05 00 80 01 00 10", Hex(DLReadRequestFrame(6, record, false)));
  // Mode 3 has no read request, which is reported as an empty frame.
  EXPECT_TRUE(DLReadRequestFrame(3, record, true).empty());
  EXPECT_EQ("01 4E FC 04 78 56 34 12", Hex(DLLaunchRAMFrame(0x12345678, true)));
  EXPECT_EQ("4E FC 04 00 00 00 00", Hex(DLLaunchRAMFrame(0, false)));
  EXPECT_EQ("01 CE FF 04 00 00 00 FF", Hex(DLARMChipEraseFrame(cDLEraseSelectorEEPROM, true)));
}

TEST(BootFrames, ManualFrames) {
  const uint8 data[] = {0x01, 0x02, 0x03};
  // Checksums cover the values, not their ASCII digits: the first read sums 10 + 12 + 34 + 00 =
  // 56, giving AA. The sector erase has no length field, so its sum is 80 + 00 + 02 = 82, giving
  // 7E.
  struct Case {
    DLFrame_t frame;
    const char* hex;
  } cases[] = {
      // Bank 0 stays 00, bank 1 becomes 02, bank 254 FF.
      {DLManualReadFrame(0, 0x1234, 16), "3C 31 30 31 32 33 34 30 30 41 41"},
      {DLManualReadFrame(1, 0x8000, 0), "3C 30 30 38 30 30 30 30 32 37 45"},
      {DLManualReadFrame(254, 0xFFFF, 255), "3C 46 46 46 46 46 46 46 46 30 34"},
      {DLManualWriteFrame(0, 0x0100, data, 3), "3E 30 33 30 31 30 30 30 30 01 02 03 46 36"},
      {DLManualSectorEraseFrame(1, 0x8000), "53 38 30 30 30 30 32 37 45"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hex, Hex(c.frame));
  // A read frame has a fixed size whatever its arguments: 1 lead character, 2 for length, 4 for
  // address, 2 for bank and 2 for checksum.
  EXPECT_EQ(11u, DLManualReadFrame(3, 0, 0).size());
}

TEST(BootFrames, ReadBackAnswers) {
  const HexRecord_t record = Record(0x100, {0x11, 0x22});
  // sum: 02 + 11 + 22 = 0x35, checksum 0xCB.
  struct Case {
    const char* text;  // ASCII answers
    const char* hex;   // binary answers
    DLReadBack_t::Result_t result;
    status_t status;
    // The full size of the expected answer, known even while bytes are still missing. A 0 here
    // means that the length is not compared.
    int32 length;
  } cases[] = {
      {"%021122CB", nullptr, DLReadBack_t::eGood, 0, 9},
      {"%021122CC", nullptr, DLReadBack_t::eError, eSTAT_download_checksum_failure, 9},
      {"%021123CA", nullptr, DLReadBack_t::eError, eSTAT_download_verify_mismatch, 9},
      {"%031122CB", nullptr, DLReadBack_t::eError, eSTAT_download_protocol_violation, 0},
      {"%02112", nullptr, DLReadBack_t::eWait, 0, 9},
      {"%0211G2CB", nullptr, DLReadBack_t::eError, eSTAT_download_protocol_violation, 9},
      {"%02112X", nullptr, DLReadBack_t::eError, eSTAT_download_protocol_violation, 9},
      {"%0", nullptr, DLReadBack_t::eWait, 0, 0},
      {nullptr, "3C 30 32 11 22 43 42", DLReadBack_t::eGood, 0, 7},
      {nullptr, "3C 30 32 11 22 43 43", DLReadBack_t::eError, eSTAT_download_checksum_failure, 7},
      {nullptr, "04 0E 06 01 4D FC 00 11 22", DLReadBack_t::eGood, 0, 9},
      {nullptr, "0E 06 01 4D FC 00 11 22", DLReadBack_t::eGood, 0, 8},
      {nullptr, "0E 06 01 4D FC 00 11 23", DLReadBack_t::eError, eSTAT_download_verify_mismatch, 8},
      {nullptr, "04 0E 07 01 4D FC 00 11 22 33", DLReadBack_t::eError, eSTAT_download_protocol_violation, 0},
      {nullptr, "04 0E 06 01 4D FC 00 11", DLReadBack_t::eWait, 0, 9},
  };
  for (const Case& c : cases) {
    std::vector<uint8> bytes =
        c.text != nullptr ? std::vector<uint8>(c.text, c.text + std::strlen(c.text)) : testenv::HexBytes(c.hex);
    // The record supplies the expected length and data. With 23 CA the checksum is right but the
    // data differs, so it is a mismatch, not a checksum failure. A bad digit is rejected at once,
    // even when the answer is still incomplete.
    const DLReadBack_t judged = DLJudgeReadBack(bytes.data(), (int32)bytes.size(), record);
    const std::string name = c.text != nullptr ? c.text : c.hex;
    EXPECT_EQ(c.result, judged.result) << name;
    EXPECT_EQ(c.status, judged.status) << name;
    if (c.length != 0) {
      EXPECT_EQ(c.length, judged.length) << name;
    }
  }
}

// The ARM ASCII stream of an image crossing 64 KB boundaries, read back by an
// independent Intel HEX reader, gives the image's bytes.
TEST(BootFrames, ARMAsciiStreamReadsBackWithSrecCat) {
  if (std::system("command -v srec_cat >/dev/null 2>&1") != 0) GTEST_SKIP() << "srec_cat is not installed";
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char folder[] = "/tmp/bootframes.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  const std::string hex = std::string(folder) + "/stream.hex";
  const std::string bin = std::string(folder) + "/stream.bin";
  std::vector<uint8> image;
  std::ofstream out(hex);
  // No 16-bit upper half can equal this value, so the first record is always preceded by an
  // address frame.
  uint32 upper = 0xFFFFFFFF;
  const uint32 base = 0x0000FF00;
  // The image runs from 0xFF00 to 0x101FF and crosses 0x10000 at offset 0x100. That is a multiple
  // of 0x40, so no record straddles the boundary.
  for (uint32 offset = 0; offset < 0x300; offset += 0x40) {
    std::vector<uint8> data(0x40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8)((offset + i) * 7 + 3);
    image.insert(image.end(), data.begin(), data.end());
    const HexRecord_t record = Record(base + offset, data);
    // A record carries only 16 address bits, so the upper half must be sent before the first
    // record that needs it, and again whenever it changes.
    if ((record.Addr() >> 16) != upper) {
      upper = record.Addr() >> 16;
      out << Text(DLExtendedLinearAddressFrame((uint16)upper)) << "\n";
    }
    out << Text(DLRecordFrame(3, record, true)) << "\n";
  }
  // The Intel HEX end-of-file record, written by hand because the frame functions used here do not
  // produce it.
  out << ":00000001FF\n";
  // Closing flushes the stream; srec_cat could otherwise read a truncated file.
  out.close();
  // The negative offset moves the image down to address 0, so the binary file starts with the
  // first image byte and compares directly.
  const std::string command =
      "srec_cat " + hex + " -intel -offset -" + std::to_string(base) + " -o " + bin + " -binary 2>&1";
  ASSERT_EQ(0, std::system(command.c_str()));
  std::ifstream in(bin, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(image, read);
  std::system(("rm -rf " + std::string(folder)).c_str());
}

}  // namespace
