// HCD files: the meta block and its getters, the command walk, reading and
// patching 32-bit RAM values across Write_RAM commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/hcdfile.h"
#include "imagetestsupport.h"
#include "win32support/usererrorsupport.h"

namespace {

// Builds one Write_RAM command: opcode 0xFC4C low byte first, a length byte, the 32-bit address
// low byte first, then the data. The length counts the four address bytes too, so data may hold at
// most 251 bytes before that byte overflows. WriteRAM(0x1000, {1, 2, 3}) gives 4C FC 07 00 10 00
// 00 01 02 03, ten bytes.
std::string WriteRAM(uint32 addr, const std::vector<uint8>& data) {
  std::string c = {'\x4C', '\xFC', (char)(4 + data.size()), (char)addr, (char)(addr >> 8), (char)(addr >> 16),
                   (char)(addr >> 24)};
  for (uint8 b : data) c.push_back((char)b);
  return c;
}
// Byte strings here are built with an explicit length, because many commands contain zero bytes
// and a plain C string would end at the first one.
const std::string cLaunch = std::string("\x4E\xFC\x04\xFF\xFF\xFF\xFF", 7);
// Leaves the block open: a test appends its key=value; lines, the closing brace line and then the
// commands.
const std::string cMetaStart = "HCD meta info version=1\r\n{\r\n";

// Goes through a real file, since the reader takes a path. The status is returned unchecked so
// that the refusal tests can compare it; the parsed content is left in the caller's hcd.
status_t ReadHCD(const std::string& content, HCDFile_t& hcd) {
  return hcd.Read(imagetest::WriteText("test.hcd", content).c_str());
}

}  // namespace

// A file may begin directly with a command. The three commands take 10, 3 and 7 bytes, and each
// size includes the three bytes of opcode and length.
TEST(HCDFile, CommandsWithoutMeta) {
  HCDFile_t hcd;
  ASSERT_EQ(ReadHCD(WriteRAM(0x1000, {1, 2, 3}) + std::string("\x03\x0C\x00", 3) + cLaunch, hcd), eSTAT_ok);
  ASSERT_EQ(hcd.CountCommands(), 3);
  EXPECT_EQ(hcd.CommandSize(0), 10);
  EXPECT_EQ(hcd.Command(1)[0], 0x03);
  EXPECT_EQ(hcd.Command(1)[1], 0x0C);
  EXPECT_EQ(hcd.CommandSize(1), 3);
  EXPECT_EQ(hcd.Command(2)[0], 0x4E);
  EXPECT_EQ(hcd.MetaInfo().CountParams(), 0);
  HCDFile_t one;
  // The smallest file that reads: a single command whose length byte is zero.
  EXPECT_EQ(ReadHCD(std::string("\x01\x02\x00", 3), one), eSTAT_ok);
  EXPECT_EQ(one.CountCommands(), 1);
}

// Quotes decide how a value is stored, and the getters differ in strictness: the string getter
// returns null for an unquoted number, while the number getter also accepts quoted text that
// parses as one. The block mixes in a bare \n line end, a key with dots and brackets, and a
// semicolon inside quotes that must not end the value.
TEST(HCDFile, MetaValues) {
  HCDFile_t hcd;
  const std::string meta = cMetaStart +
                           "object=\"relocatable minidriver\";\r\n"
                           "entry_point=0x00210400;\r\n"
                           "num_reloc_deltas=2;\r\n"
                           "reloc_deltas[0]=0x210010;\n"
                           "a.b[1]_c=-5;\r\n"
                           "quoted_number=\"0x20\";\r\n"
                           "quote_inside=\"a;b\";\r\n"
                           "}\r\n";
  ASSERT_EQ(ReadHCD(meta + WriteRAM(0x210400, {0}) + cLaunch, hcd), eSTAT_ok);
  EXPECT_STREQ(hcd.GetMetaString("object"), "relocatable minidriver");
  EXPECT_STREQ(hcd.GetMetaString("quote_inside"), "a;b");
  EXPECT_EQ(hcd.GetMetaString("entry_point"), nullptr);
  EXPECT_EQ(hcd.GetMetaString("absent"), nullptr);
  uint32 value = 7;
  EXPECT_TRUE(hcd.GetMetaUINT32("entry_point", value));
  EXPECT_EQ(value, 0x00210400u);
  EXPECT_TRUE(hcd.GetMetaUINT32("num_reloc_deltas", value));
  EXPECT_EQ(value, 2u);
  EXPECT_TRUE(hcd.GetMetaUINT32("reloc_deltas[0]", value));
  EXPECT_EQ(value, 0x210010u);
  EXPECT_TRUE(hcd.GetMetaUINT32("quoted_number", value));
  EXPECT_EQ(value, 0x20u);
  EXPECT_FALSE(hcd.GetMetaUINT32("a.b[1]_c", value));  // signed
  EXPECT_FALSE(hcd.GetMetaUINT32("object", value));
  EXPECT_FALSE(hcd.GetMetaUINT32("absent", value));
  uint32 raw = 0;
  bool is_signed = false;
  // The negative value is still reachable through the parameter container, which returns the raw
  // 32 bits, 0xFFFFFFFB, with a sign flag; the cast turns them back into -5.
  ASSERT_EQ(hcd.MetaInfo().FindIntParameterValue("a.b[1]_c", raw, is_signed), eSTAT_ok);
  EXPECT_TRUE(is_signed);
  EXPECT_EQ((int32)raw, -5);
  // Only the commands after the closing brace count; the meta block adds none.
  EXPECT_EQ(hcd.CountCommands(), 2);
}

TEST(HCDFile, InvalidFiles) {
  // Eight bytes with a length byte of 5. Cutting the last byte leaves four parameters where five
  // are announced, and a stray one or two bytes after it are too few for another opcode and
  // length.
  const std::string command = WriteRAM(0x10, {1});
  // Only an unknown version has a status of its own; the other contents share
  // eSTAT_invalid_hcd_file. Version 10 begins with the accepted digit 1, so it catches a
  // comparison by prefix. In the 259-character line, a=" takes 3, the x run 254 and "; 2; the line
  // end is not counted.
  struct Case {
    const char* name;
    std::string content;
    status_t status;
  } cases[] = {
      {"empty", "", eSTAT_invalid_hcd_file},
      {"two bytes", "\x01\x02", eSTAT_invalid_hcd_file},
      {"truncated command", command.substr(0, command.size() - 1), eSTAT_invalid_hcd_file},
      {"one stray byte after a command", command + "x", eSTAT_invalid_hcd_file},
      {"two stray bytes after a command", command + "xy", eSTAT_invalid_hcd_file},
      {"version 2", "HCD meta info version=2\r\n{\r\n}\r\n" + command, eSTAT_unrecognized_hcd_meta},
      {"version 10", "HCD meta info version=10\r\n{\r\n}\r\n" + command, eSTAT_unrecognized_hcd_meta},
      {"bad header line", "HCD info version=1\r\n{\r\n}\r\n" + command, eSTAT_invalid_hcd_file},
      {"no brace", "HCD meta info version=1\r\nx\r\n}\r\n" + command, eSTAT_invalid_hcd_file},
      {"no command after the block", cMetaStart + "}\r\n", eSTAT_invalid_hcd_file},
      {"block never closed", cMetaStart + "a=1;\r\n", eSTAT_invalid_hcd_file},
      {"text without its semicolon", cMetaStart + "a=\"x\"\r\n}\r\n" + command, eSTAT_invalid_hcd_file},
      {"key begins with a digit", cMetaStart + "1a=1;\r\n}\r\n" + command, eSTAT_invalid_hcd_file},
      {"blank before the equals sign", cMetaStart + "a =1;\r\n}\r\n" + command, eSTAT_invalid_hcd_file},
      {"something after the semicolon", cMetaStart + "a=1; \r\n}\r\n" + command, eSTAT_invalid_hcd_file},
      {"not a number", cMetaStart + "a=12z;\r\n}\r\n" + command, eSTAT_invalid_hcd_file},
      {"number above 32 bits", cMetaStart + "a=0x100000000;\r\n}\r\n" + command, eSTAT_invalid_hcd_file},
      {"meta line of 259 characters", cMetaStart + "a=\"" + std::string(254, 'x') + "\";\r\n}\r\n" + command,
       eSTAT_invalid_hcd_file},
      {"header line too long", "HCD meta info version=1" + std::string(240, ' ') + "\r\n{\r\n}\r\n" + command,
       eSTAT_invalid_hcd_file},
  };
  for (const auto& c : cases) {
    HCDFile_t hcd;
    EXPECT_EQ(ReadHCD(c.content, hcd), c.status) << c.name;
  }
  // The longest meta line that is allowed: 258 characters.
  HCDFile_t longest;
  EXPECT_EQ(ReadHCD(cMetaStart + "a=\"" + std::string(253, 'x') + "\";\r\n}\r\n" + command, longest), eSTAT_ok);
  HCDFile_t missing;
  // Just failure is required here, not a particular status.
  EXPECT_FALSE(success(missing.Read(imagetest::PathFor("no-such.hcd").c_str())));
}

TEST(HCDFile, TooManyMetaValuesAreRefused) {
  std::string meta = cMetaStart;
  // The loop runs to the limit inclusive, which makes one value too many, each under its own key.
  // A valid command follows the block because a file without one gets the same status, and the
  // test would then pass for the wrong reason.
  for (int i = 0; i <= HCDFile_t::cMaxMetaValues; i++) meta += "k" + std::to_string(i) + "=1;\r\n";
  HCDFile_t hcd;
  EXPECT_EQ(ReadHCD(meta + "}\r\n" + WriteRAM(0, {1}), hcd), eSTAT_invalid_hcd_file);
}

TEST(HCDFile, RAMValuesAcrossCommands) {
  // 0x2000..0x2003 holds 11 22 33 44; the value at 0x2002 spans into the
  // next Write_RAM command (after a command of another kind).
  const std::string content = WriteRAM(0x2000, {0x11, 0x22, 0x33, 0x44}) + std::string("\x03\x0C\x00", 3) +
                              WriteRAM(0x2004, {0x55, 0x66, 0x77}) +
                              std::string("\x71\xFC\x08\x00\x30\x00\x00\x01\x02\x03\x04", 11) + cLaunch;
  HCDFile_t hcd;
  ASSERT_EQ(ReadHCD(content, hcd), eSTAT_ok);
  uint32 value = 1;
  // Values are read low byte first, so 11 22 33 44 becomes 0x44332211.
  EXPECT_TRUE(hcd.ReadRAMUINT32(0x2000, value));
  EXPECT_EQ(value, 0x44332211u);
  EXPECT_TRUE(hcd.ReadRAMUINT32(0x2002, value));
  EXPECT_EQ(value, 0x66554433u);
  EXPECT_FALSE(hcd.ReadRAMUINT32(0x2005, value));  // only 0x2005, 0x2006 are there
  EXPECT_FALSE(hcd.ReadRAMUINT32(0x3000, value));  // inside Write_RAM_Compressed: not found
  // Four bytes from here would run past the top of the 32-bit address space; the lookup must not
  // wrap round to address 0.
  EXPECT_FALSE(hcd.ReadRAMUINT32(0xFFFFFFFE, value));

  EXPECT_TRUE(hcd.WriteRAMUINT32(0x2002, 0xA1B2C3D4));
  EXPECT_TRUE(hcd.ReadRAMUINT32(0x2002, value));
  EXPECT_EQ(value, 0xA1B2C3D4u);
  // Data starts at offset 7 of a command, after three header and four address bytes. The patch is
  // stored as D4 C3 B2 A1: the first two bytes end command 0, the other two begin command 2, and
  // the unrelated command between them keeps index 1.
  EXPECT_EQ(hcd.Command(0)[7 + 2], 0xD4);
  EXPECT_EQ(hcd.Command(0)[7 + 3], 0xC3);
  EXPECT_EQ(hcd.Command(2)[7 + 0], 0xB2);
  EXPECT_EQ(hcd.Command(2)[7 + 1], 0xA1);
  // The two bytes before the patch, 11 22, must have survived it.
  EXPECT_TRUE(hcd.ReadRAMUINT32(0x2000, value));
  EXPECT_EQ(value, 0xC3D42211u);
  EXPECT_FALSE(hcd.WriteRAMUINT32(0x3000, 0));
}

TEST(HCDFile, ShortWriteRAMCommandsHoldNothing) {
  // A Write_RAM with fewer than 4 parameter bytes has no address: skipped.
  const std::string content = std::string("\x4C\xFC\x02\x00\x20", 5) + WriteRAM(0x2000, {1, 2, 3, 4});
  HCDFile_t hcd;
  // The walk still has to step over the short command by its own length, 3 + 2 bytes, to find the
  // complete one behind it.
  ASSERT_EQ(ReadHCD(content, hcd), eSTAT_ok);
  uint32 value = 0;
  EXPECT_TRUE(hcd.ReadRAMUINT32(0x2000, value));
  EXPECT_EQ(value, 0x04030201u);
}

// The commands are kept as the file holds them: every command's bytes, in
// order and back to back, are the file's bytes after the meta block, and a
// patch changes only its own bytes.
TEST(HCDFile, CommandsAreTheFilesBytesInOrder) {
  std::string commands;
  for (int i = 0; i < 300; i++) {
    // Sizes run from 0 to 39 bytes, so some commands carry an address and no data. The addresses
    // lie 64 apart, so no two ranges overlap and each lookup below has one possible source.
    std::vector<uint8> data((size_t)(i % 40));
    for (size_t b = 0; b < data.size(); b++) data[b] = (uint8)(i * 7 + b);
    commands += WriteRAM(0x10000 + 64 * (uint32)i, data);
    if (i % 3 == 0) commands += std::string("\x03\x0C\x00", 3);
    if (i % 50 == 0)
      commands += std::string(1, '\x01') + std::string(1, '\x10') + std::string(1, '\xFF') +
                  std::string(255, (char)i);  // the longest command
  }
  commands += cLaunch;
  HCDFile_t hcd;
  ASSERT_EQ(ReadHCD(cMetaStart + "object=\"config data\";\r\n}\r\n" + commands, hcd), eSTAT_ok);
  std::string joined;
  for (int32 i = 0; i < hcd.CountCommands(); i++) {
    // Checked before the append, so that a wrong size is reported at its command and not as one
    // large mismatch of the joined bytes.
    ASSERT_EQ(hcd.CommandSize(i), 3 + hcd.Command(i)[2]) << i;
    joined.append((const char*)hcd.Command(i), (size_t)hcd.CommandSize(i));
  }
  EXPECT_EQ(joined, commands);
  EXPECT_EQ(hcd.CountCommands(), 300 + 100 + 6 + 1);
  // Command 5 of the loop holds five data bytes, so the patched value fits inside it. The next one
  // starts with 6 * 7 = 42 and must still read 42, 43, 44, 45.
  ASSERT_TRUE(hcd.WriteRAMUINT32(0x10000 + 64 * 5, 0xDDCCBBAA));
  uint32 value = 0;
  EXPECT_TRUE(hcd.ReadRAMUINT32(0x10000 + 64 * 5, value));
  EXPECT_EQ(value, 0xDDCCBBAAu);
  EXPECT_TRUE(hcd.ReadRAMUINT32(0x10000 + 64 * 6, value));
  EXPECT_EQ(value, (uint32)(42 | 43 << 8 | 44 << 16 | 45 << 24));
}

// A file above the limit is refused before it is read: the refusal names
// the limit and the file's size (which only a look before reading knows),
// and nothing of it is held.
TEST(HCDFile, AFileAboveTheLimitIsRefusedBeforeItIsRead) {
  const struct {
    const char* what;
    uint64 bytes;
  } cases[] = {
      {"a byte above the limit", HCDFile_t::cMaxFileBytes + 1},
      {"a gigabyte", 1ull << 30},
      {"a terabyte", 1ull << 40},
  };
  // The sizes go past 32 bits with the terabyte case, so a size held in a 32-bit integer would be
  // caught.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A sparse file: its size costs no disk, and its zero bytes would read as
    // commands of three bytes each.
    const std::string path = imagetest::PathFor("huge.hcd");
    ASSERT_EQ(0, std::system(("truncate -s " + std::to_string(c.bytes) + " " + path).c_str()));
    HCDFile_t hcd;
    const status_t status = hcd.Read(path.c_str());
    EXPECT_EQ(status, eSTAT_errno_EFBIG);
    EXPECT_EQ(StatusText(status),
              "File too large (E0000026) An HCD file is read up to 64 MiB (67108864 bytes); "
              "this one holds " +
                  std::to_string(c.bytes) + " bytes.");
    EXPECT_EQ(hcd.CountCommands(), 0);
    std::remove(path.c_str());
  }
  // At the limit itself the file reads (zero bytes: commands of three bytes).
  const std::string at_limit = imagetest::PathFor("limit.hcd");
  // One byte less than the constant, because 67108864 leaves a remainder of 1 when divided by 3,
  // and a stray last byte would make the file invalid. 67108863 bytes are exactly 22369621
  // commands of three bytes.
  ASSERT_EQ(0, std::system(("truncate -s " + std::to_string(HCDFile_t::cMaxFileBytes - 1) + " " + at_limit).c_str()));
  HCDFile_t limit;
  EXPECT_EQ(limit.Read(at_limit.c_str()), eSTAT_ok);
  EXPECT_EQ(limit.CountCommands(), (int32)((HCDFile_t::cMaxFileBytes - 1) / 3));
  std::remove(at_limit.c_str());
}
