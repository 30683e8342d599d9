// The Intel HEX and .jhx readers (records, line-numbered errors, limits) and
// the writers' exact text.
#include <gtest/gtest.h>

#include <dirent.h>

#include "imagetestsupport.h"

using imagetest::Describe;
using imagetest::HexLine;
using imagetest::Records;

namespace {
// Runs hex text through the Intel HEX and .jhx readers and record lists through the writers,
// comparing exact results. Reader cases are tables of text: the records read come back through
// Describe as hexadecimal address, slash and decimal length, and failures must give both the
// status and the full message. Writer cases write to a file and compare its whole text, or feed it
// back to the reader. HexLine builds single records with a correct checksum and line end, so a
// case that needs a wrong one spells it out.
const std::string cEnd = ":00000001FF\r\n";
// The text is ":02001000AABB89" with CR LF: 02 + 10 + AA + BB ends in 0x77, and 0x77 + 0x89 gives
// zero in the low byte.
const std::string cData16 = HexLine(0, 0x0010, {0xAA, 0xBB});  // two bytes at 0x0010
}  // namespace

// A type 04 record gives the upper 16 bits and a type 02 record a paragraph, so 0x0001 and 0x1000
// both yield the base 0x10000 and put the data at 0x10010. The highest address case ends exactly
// at 4 GB, which is still allowed.
TEST(IntelHexReader, RecordsAndAddressForms) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  } cases[] = {
      {"plain", cData16 + cEnd, "10/2 "},
      {"linear base", ":020000040001F9\r\n" + cData16 + cEnd, "10010/2 "},
      {"segment base", ":020000021000EC\r\n" + cData16 + cEnd, "10010/2 "},
      {"start address changes nothing", HexLine(5, 0, {0, 0, 1, 0}) + cData16 + cEnd, "10/2 "},
      {"dollar signs, blanks and lower case", "$ \t" + cData16 + "$:0200200011aa23\n" + cEnd, "10/2 20/2 "},
      {"empty data record", HexLine(0, 0x40, {}) + cEnd, "40/0 "},
      {"nothing after the end record is read", cData16 + cEnd + "garbage", "10/2 "},
      {"highest address", ":02000004FFFFFC\r\n" + HexLine(0, 0xFFFE, {1, 2}) + cEnd, "FFFFFFFE/2 "},
  };
  for (const auto& c : cases) {
    Records records;
    // The old text must be gone after a successful read, so a caller may reuse its string.
    std::string error = "stale";
    EXPECT_EQ(imagetest::ReadIntelText(c.text, records, &error), eSTAT_ok) << c.name << ": " << error;
    EXPECT_EQ(error, "") << c.name;
    EXPECT_EQ(Describe(records.list), c.expected) << c.name;
  }
}

TEST(IntelHexReader, FailuresNameTheirLine) {
  const std::string bad_sum = ":0200100011AA00\r\n";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"checksum on line 1", bad_sum, "Invalid hex file: invalid checksum on line 1\n"},
      {"after CR LF", "\r\n" + bad_sum, "Invalid hex file: invalid checksum on line 2\n"},
      {"after a lone LF", "\n" + bad_sum, "Invalid hex file: invalid checksum on line 2\n"},
      {"after a lone CR", "\r" + bad_sum, "Invalid hex file: invalid checksum on line 2\n"},
      {"mixed line ends", cData16 + "\r\r\n\n" + bad_sum, "Invalid hex file: invalid checksum on line 5\n"},
      {"not a colon", "x" + cData16, "Invalid hex file: colon expected on line 1\n"},
      {"a control byte", cData16 + std::string("\x01", 1), "Invalid hex file: colon expected on line 2\n"},
      {"a byte above ASCII", std::string("\xC3\xA9") + cData16, "Invalid hex file: colon expected on line 1\n"},
      {"NUL inside a record", std::string(":02001000", 9) + std::string("\0", 1) + "1AA23\r\n",
       "Invalid hex file: invalid hex record on line 1\n"},
      {"short header", ":0200", "Invalid hex file: invalid hex record on line 1\n"},
      {"short data", ":0400100011AA", "Invalid hex file: invalid hex record on line 1\n"},
      {"non-hex digit", ":02001000G1AA23\r\n", "Invalid hex file: invalid hex record on line 1\n"},
      {"bad digit before a bad sum", ":0200100011AX00\r\n", "Invalid hex file: invalid hex record on line 1\n"},
      {"type 03", HexLine(3, 0, {0, 0, 0x10, 0}), "Invalid hex file: invalid hex record on line 1\n"},
      {"type 06", HexLine(6, 0, {}), "Invalid hex file: invalid hex record on line 1\n"},
      {"type 04 with an address", HexLine(4, 1, {0, 1}), "Invalid hex file: invalid hex record on line 1\n"},
      {"type 02 of 3 bytes", HexLine(2, 0, {0, 1, 2}), "Invalid hex file: invalid hex record on line 1\n"},
      {"type 05 of 2 bytes", HexLine(5, 0, {0, 1}), "Invalid hex file: invalid hex record on line 1\n"},
      {"address past 4 GB", ":02000004FFFFFC\r\n" + HexLine(0, 0xFFFF, {1, 2}),
       "Invalid hex file: invalid hex record on line 2\n"},
      {"end record missing", cData16 + cData16, "Invalid hex file: colon expected on line 3\n"},
      {"empty file", "", "Invalid hex file: colon expected on line 1\n"},
      {"over-long line", std::string(600, ' ') + cData16, "Invalid hex file: invalid hex record on line 1\n"},
      {"record after a long indent", std::string(510, ' ') + cData16,
       "Invalid hex file: invalid hex record on line 1\n"},
  };
  for (const auto& c : cases) {
    Records records;
    std::string error;
    EXPECT_EQ(imagetest::ReadIntelText(c.text, records, &error), eSTAT_invalid_hex_file) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
  }
}

// A failed read does not empty the list: the record before the "?" is still there, so callers must
// go by the status and not by the count. The error pointer may be null.
TEST(IntelHexReader, RecordsBeforeAFailureStay) {
  Records records;
  EXPECT_EQ(imagetest::ReadIntelText(cData16 + "?", records, nullptr), eSTAT_invalid_hex_file);
  EXPECT_EQ(Describe(records.list), "10/2 ");
}

// The type field of a .jhx record is its bank. Bank 0 takes the 16-bit address as it is; another
// bank starts at bank * 0x8000 and its window at 0x8000, so bank 7 with 0x8000 gives 0x38000 and
// bank 0xFF with 0xFFFF gives 0x7FFFFF.
TEST(JHXReader, BanksAndDirectLoad) {
  Records records;
  Records direct;
  std::string error = "stale";
  // A direct load line is address, length and data, all hexadecimal in either case, joined by
  // minus signs. The full stop closes the section, and no end record is needed after it.
  const std::string text = HexLine(2, 0x8000, {1}) + HexLine(0, 0x1234, {2}) + HexLine(7, 0x8000, {3}) +
                           HexLine(0xFF, 0xFFFF, {4}) + "DIRECT_LOAD\r\n00201000-04-01020304\r\n" +
                           "ffffff00-02-a0B0\r\n.\r\n";
  ASSERT_EQ(imagetest::ReadJHXText(text, records, &direct.list, &error), eSTAT_ok) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(Describe(records.list), "10000/1 1234/1 38000/1 7FFFFF/1 ");
  EXPECT_EQ(Describe(direct.list), "201000/4 FFFFFF00/2 ");
  EXPECT_EQ(direct[0].Data()[3], 4);
  EXPECT_EQ(direct[1].Data()[1], 0xB0);
}

// A line of blanks between records is skipped, and the list for direct loads and the error text
// may both be null when the text has no such section. The end record has 01 where other records
// have their bank.
TEST(JHXReader, ColonAlreadyReadAndEndRecord) {
  Records records;
  ASSERT_EQ(imagetest::ReadJHXText(HexLine(0, 0x10, {5}) + "  \t\n" + cEnd, records, nullptr, nullptr, true),
            eSTAT_ok);
  EXPECT_EQ(Describe(records.list), "10/1 ");
}

// Failures in the record part name their line, but those from the DIRECT_LOAD line onwards return
// the status with an empty text. The stale text set before each call shows that it is cleared and
// not just left alone. Unlike the Intel reader, this one rejects a dollar sign before the colon.
TEST(JHXReader, Failures) {
  const std::string record = HexLine(0, 0x10, {5});
  struct Case {
    const char* name;
    std::string text;
    bool with_direct_list;
    const char* message;
  } cases[] = {
      {"a dollar sign is no blank", "$" + record + cEnd, true, "Invalid hex file: colon expected on line 1\n"},
      {"checksum on line 3", record + "\r\n" + ":0100100005FF\r\n", true,
       "Invalid hex file: invalid checksum on line 3\n"},
      {"end record missing", record, true, "Invalid hex file: colon expected on line 2\n"},
      {"direct load without a list", record + "DIRECT_LOAD\r\n.\r\n", false, ""},
      {"misspelt section", record + "DIRECT_LAOD\r\n.\r\n", true, ""},
      {"section without its full stop", record + "DIRECT_LOAD\r\n00201000-04-01020304\r\n", true, ""},
      {"header without its minus", record + "DIRECT_LOAD\r\n00201000+04-01020304\r\n.\r\n", true, ""},
      {"short data", record + "DIRECT_LOAD\r\n00201000-04-010203\r\n.\r\n", true, ""},
      {"non-hex data", record + "DIRECT_LOAD\r\n00201000-02-01zz\r\n.\r\n", true, ""},
      {"a blank in the section", record + "DIRECT_LOAD\r\n 00201000-01-01\r\n.\r\n", true, ""},
      {"direct load past 4 GB", record + "DIRECT_LOAD\r\nffffffff-02-0102\r\n.\r\n", true, ""},
  };
  for (const auto& c : cases) {
    Records records;
    Records direct;
    std::string error = "stale";
    EXPECT_EQ(imagetest::ReadJHXText(c.text, records, c.with_direct_list ? &direct.list : nullptr, &error),
              eSTAT_invalid_hex_file)
        << c.name;
    EXPECT_EQ(error, c.message) << c.name;
  }
}

// The writer puts out a type 04 record before the first data, even for an upper half of 0, and
// again when the upper half changes. 0x10000 and 0x10020 therefore share one, while the four bytes
// at 0x2FFFE are split into two at FFFE and two at 0000 under the base 0x0003.
TEST(HexWriters, IntelTextIsExact) {
  Records records;
  records.Add(0x0010, {0xAA, 0xBB});
  records.Add(0x10000, {0x01});
  records.Add(0x10020, {0x02});
  records.Add(0x2FFFE, {0x03, 0x04, 0x05, 0x06});  // crosses 64 KB: two data records
  const std::string path = imagetest::PathFor("out.hex");
  ASSERT_EQ(WriteHexImageFile(path.c_str(), records.list, eHFF_intel_hex), eSTAT_ok);
  EXPECT_EQ(testenv::ReadFile(path),
            ":020000040000FA\r\n"
            ":02001000AABB89\r\n"
            ":020000040001F9\r\n"
            ":01000000" "01FE\r\n"
            ":01002000" "02DD\r\n"
            ":020000040002F8\r\n"
            ":02FFFE000304FA\r\n"
            ":020000040003F7\r\n"
            ":020000000506F3\r\n"
            ":00000001FF\r\n");
}

TEST(HexWriters, JHXTextIsExactAndReadsBack) {
  Records records;
  records.Add(0x1234, {0x01, 0x02});
  records.Add(0x10000, {0x03});
  records.Add(0x38005, {0x04});
  const std::string path = imagetest::PathFor("out.jhx");
  ASSERT_EQ(WriteHexImageFile(path.c_str(), records.list, eHFF_jhx), eSTAT_ok);
  const std::string text = testenv::ReadFile(path);
  // 0x38005 / 0x8000 is bank 7 with remainder 5, written as address 0x8005.
  EXPECT_EQ(text, HexLine(0, 0x1234, {1, 2}) + HexLine(2, 0x8000, {3}) + HexLine(7, 0x8005, {4}) + cEnd);
  Records back;
  ASSERT_EQ(imagetest::ReadJHXText(text, back, nullptr, nullptr), eSTAT_ok);
  // The byte maps compare address by address, so the way the data is cut into records does not
  // matter here.
  EXPECT_EQ(imagetest::ByteMap(back.list), imagetest::ByteMap(records.list));
}

// The address is written as eight lower-case digits but the data in upper case. An empty record
// keeps its line, with length 00 and nothing after the second minus.
TEST(HexWriters, DirectLoadSectionText) {
  Records records;
  records.Add(0x00201000, {0x01, 0xAB});
  records.Add(0xDEADBEEF, {});
  const std::string path = imagetest::PathFor("direct.txt");
  {
    BufferedFile_t file;
    ASSERT_EQ(file.Open(path.c_str(), eFM_write), eSTAT_ok);
    ASSERT_EQ(WriteDirectLoadSection(file, records.list), eSTAT_ok);
    ASSERT_EQ(file.Close(), eSTAT_ok);
  }
  EXPECT_EQ(testenv::ReadFile(path), "DIRECT_LOAD\r\n00201000-02-01AB\r\ndeadbeef-00-\r\n.\r\n");
}

TEST(HexWriters, AFailedWriteLeavesTheTargetAlone) {
  Records records;
  records.Add(0x100, {1});
  // 0x800000 / 0x8000 is 256, one more than the bank byte can hold.
  records.Add(0x800000, {2});  // no bank for it
  const std::string dir = testenv::MakeSubdir("atomic");
  const std::string path = dir + "/image.jhx";
  testenv::WriteFile(path, "previous image");
  EXPECT_EQ(WriteHexImageFile(path.c_str(), records.list, eHFF_jhx), eSTAT_address_out_of_range);
  EXPECT_EQ(testenv::ReadFile(path), "previous image");
  // No temporary file stays behind.
  int entries = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') entries++;
    closedir(d);
  }
  EXPECT_EQ(entries, 1);
  // A folder that does not exist: the open fails, nothing is created.
  EXPECT_FALSE(success(WriteHexImageFile((dir + "/none/image.hex").c_str(), records.list, eHFF_intel_hex)));
  // The same list as Intel HEX is fine and replaces the target.
  EXPECT_EQ(WriteHexImageFile(path.c_str(), records.list, eHFF_intel_hex), eSTAT_ok);
  // Fifteen characters are the first record without its line end, enough to tell the new image
  // from the old text.
  EXPECT_EQ(testenv::ReadFile(path).substr(0, 15), ":020000040000FA");
}
