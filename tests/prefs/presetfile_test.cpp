// Preset files: the text block written and read back, the reader's bases,
// ranges and errors, the binary form of older versions (built by Perl's pack,
// not by our container code) and the whole-file checks and writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "prefs/devicepreset.h"
#include "prefs/presetcatalogue.h"
#include "prefs/presetfile.h"
#include "testenv.h"
#include "win32support/usererrorsupport.h"

namespace {

// What the blank preset writes: every line of the block, CR LF, TAB, " = ".
const char cBlankText[] =
    "DevicePreset \"\"\r\n"
    "{\r\n"
    "\tConfigFSOffset = 192\r\n"
    "\tDLReadWriteMode = \"8051 raw bytes\"\r\n"
    "\tDLWriteVerifyMode = \"Write and verify\"\r\n"
    "\tDLMaxWriteSize = 255\r\n"
    "\tDLSectorEraseMode = \"Written sectors only\"\r\n"
    "\tDLDTRReset = 0\r\n"
    "\tDLPostResetDelay_ms = 100\r\n"
    "\tDLAutobaud = 1\r\n"
    "\tDLAutobaudRepeat = 1\r\n"
    "\tDLAutobaudRepeatDelay_ms = 200\r\n"
    "\tDLWaitForLaunchAnnounce = 0\r\n"
    "\tDLConfigReprogramIF_PLL = 0\r\n"
    "\tDLUsbBulkPipe = 0\r\n"
    "\tDLMinidriver = 1\r\n"
    "\tDLMinidriverPathUSB = \"[MINIDRIVERS]/20350/usb.hex\"\r\n"
    "\tDLMinidriverPathNET = \"[MINIDRIVERS]/20350/usb.hex\"\r\n"
    "\tDLMinidriverPathSDIO = \"[MINIDRIVERS]/20350/INVALID.hex\"\r\n"
    "\tDLMinidriverPathUPRX = \"[MINIDRIVERS]/20350/uprx.hex\"\r\n"
    "\tDLMinidriverPathUART = \"[MINIDRIVERS]/20350/uart.hex\"\r\n"
    "\tDLFirmware = 0\r\n"
    "\tDLFirmwareTargeting = \"Standard\"\r\n"
    "\tDLConfig = 1\r\n"
    "\tDLConfigTargeting = \"EEPROM\"\r\n"
    "\tDLConfigFixedHeader = 1\r\n"
    "\tDLConfigFixedHeaderFromBurnImage = 0\r\n"
    "\tDLConfigOmitRF_PLL = 0\r\n"
    "\tDLConfigIncludeChargerConfig = 0\r\n"
    "\tDLConfigDFUKey = 4294967295\r\n"
    "\tDLConfigCrystalpll_sel = \"15.36 MHz preset\"\r\n"
    "\tDLConfigOutputPowerAdjust = 40\r\n"
    "\tDLConfigImpedanceMatchTuning = 31\r\n"
    "\tDLConfigSerialControlBaudRate = 115200\r\n"
    "\tDLConfigEEPROMAccessSpeed = 100\r\n"
    "\tDLConfigVSOffset = 64\r\n"
    "\tConfigDSLocation = 0\r\n"
    "\tDLConfigSSLocation = 0\r\n"
    "\tDLConfigVSLocation = 0\r\n"
    "\tDLConfigVSLength = 68\r\n"
    "\tDLConfigRemoteDeviceCount = 2\r\n"
    "\tDLConfigBD_ADDRBase = \"20350000****\"\r\n"
    "\tDLConfigFixedBD_ADDRFlag = \"Can change\"\r\n"
    "\tOTAFWUAckAllRecords = 0\r\n"
    "\tOTAFWUUpdateFirmware = 1\r\n"
    "\tOTAFWUUpdateConfig = 1\r\n"
    "}\r\n"
    "\r\n";

// Starts from an empty string, so the result is exactly what FormatText produces for one preset,
// ready for byte-by-byte comparison.
std::string Text(const DevicePreset_t& p) {
  std::string text;
  p.FormatText(text);
  return text;
}

// Drops the lines with a minidriver path and keeps the others with their line ends, so the rest
// can still be compared exactly. The "DLMinidriver = 1" row stays, since it lacks the "Path" part.
std::string WithoutMinidrivers(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The end moves past the line feed so that it belongs to the line. A last line without one
    // runs to the end of the text, which also ends the loop.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    if (line.find("DLMinidriverPath") == std::string::npos) out += line;
    start = end;
  }
  return out;
}

// Returns what ParseText returns: the number of bytes consumed when a block was read, 0 when the
// text holds only white space, otherwise an error status. The tests take a value above 0 as
// success.
int32 Parse(DevicePreset_t& p, const std::string& text, std::string* message = nullptr) {
  std::vector<char> bytes(text.begin(), text.end());  // exactly the text: no terminator to read
  return p.ParseText(bytes.data(), (int32)bytes.size(), false, message);
}

// Wraps ready-made rows in a block. The rows must bring their own TAB and CR LF, and the name goes
// in as it is, so a double quote in it would end it early.
std::string Block(const std::string& name, const std::string& lines) {
  return "DevicePreset \"" + name + "\"\r\n{\r\n" + lines + "}\r\n\r\n";
}

TEST(PresetTextTest, TheBlankPresetWritesTheFullBlockAndReadsBackEqual) {
  DevicePreset_t blank;
  blank.Reset();
  const std::string text = Text(blank);
  EXPECT_EQ(cBlankText, text);
  // 46 of the writer's 49 rows (no firmware path, configuration path or custom
  // frequency): 48 line ends, the first and last rows holding two each.
  EXPECT_EQ(48u, testenv::CountOf(text, "\r\n"));
  DevicePreset_t read;
  // The four bytes left over are the CR LF after the brace and the CR LF of the empty line. They
  // stay for the caller to skip.
  EXPECT_EQ((int32)text.size() - 4, Parse(read, text)) << "consumed through the closing brace";
  EXPECT_EQ(text, Text(read));
  // An empty name reads back as an empty string, not as null.
  EXPECT_STREQ("", read.Name());
}

TEST(PresetTextTest, EveryCatalogueEntryAndAChangedPresetRoundTrip) {
  // Entries are numbered from 1, so the count itself is the last valid number.
  for (int32 entry = 1; entry <= cPresetCatalogueCount; ++entry) {
    DevicePreset_t p;
    ApplyPresetCatalogueEntry(entry, p);
    DevicePreset_t q;
    const std::string text = Text(p);
    ASSERT_GT(Parse(q, text), 0) << entry;
    // A minidriver kind the entry lacks reads back as the template's.
    EXPECT_EQ(WithoutMinidrivers(text), WithoutMinidrivers(Text(q))) << entry;
    // The tags are checked one by one because the texts were compared without their rows. A kind
    // that the entry does not store is passed over, as the reader fills it from the template.
    for (uint32 tag : {'mUSB', 'mNET', 'mSDI', 'mUPR', 'mUAR'}) {
      if (p.StoredMinidriverPath(tag) != nullptr) {
        EXPECT_STREQ(p.StoredMinidriverPath(tag), q.StoredMinidriverPath(tag)) << entry;
      }
    }
  }
  DevicePreset_t p;
  p.ApplyARMTemplate();
  p.SetName("Mine");
  // Selection 10 goes with a frequency given as a number, here 240000 for 24 MHz. The writer then
  // puts out the frequency row in place of the selection row, as the two checks on the text show.
  p.SetDLConfigCrystalpll_sel(10);
  p.SetDLConfigCrystalFreqMHzX10000(240000);
  p.SetFirmwarePath("/fw/a.hex");
  // The bracketed folder is kept as written: the text compared after reading still has to contain
  // it.
  p.SetConfigPath("[HWP_FOLDER]/c.cgs");
  p.SetDLUsbBulkPipe(true);
  p.SetDLConfigDFUKey(0x12345678);
  p.SetDLConfigEEPROMAccessSpeed(3);
  p.SetDLReadWriteMode(6);
  // An address of all FF is an edge case of the notation: it has to be written as twelve digits,
  // without the asterisks that the blank preset's address ends in.
  const uint8 all_ff[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  p.SetDLConfigBD_ADDRBase(all_ff);
  // This value and the next have no row in the text. They are set so that their absence after
  // reading can be checked, and the texts still match without them.
  p.SetCrystalErrorPPM(5);
  p.SetDLManualStandby(true);
  const std::string text = Text(p);
  EXPECT_NE(std::string::npos, text.find("\tDLConfigCrystalFreqMHzX10000 = 240000\r\n"));
  EXPECT_EQ(std::string::npos, text.find("DLConfigCrystalpll_sel"));
  EXPECT_NE(std::string::npos, text.find("\"FFFFFFFFFFFF\""));
  DevicePreset_t q;
  // An ASSERT, as comparing a preset that was only partly read would say nothing useful.
  ASSERT_GT(Parse(q, text), 0);
  EXPECT_EQ(text, Text(q));
  EXPECT_EQ(0, memcmp(all_ff, q.DLConfigBD_ADDRBase(), 6));
  EXPECT_EQ(0, q.CountINT8('fppm'));
  EXPECT_EQ(0, q.CountBOOL('dlms'));
}

// The reader picks its starting values by the read and write mode: "8051 raw bytes" starts from
// the 8051 template, "ARM HCI" from the ARM one, and a block without a mode from the ARM one as
// well.
TEST(PresetTextTest, BlocksStartFromTheTemplateOfTheirFamily) {
  // One object receives every parse in the loop, so values left over from the block before would
  // show up in the comparison.
  DevicePreset_t arm, i8051, read;
  arm.ApplyARMTemplate();
  i8051.Apply8051Template();
  struct Case {
    const char* lines;
    const DevicePreset_t* base;
  } cases[] = {{"\tDLReadWriteMode = \"8051 raw bytes\"\r\n", &i8051}, {"\tDLReadWriteMode = \"ARM HCI\"\r\n", &arm},
               {"", &arm}};
  for (const Case& c : cases) {
    ASSERT_GT(Parse(read, Block("N", c.lines)), 0) << c.lines;
    // The expected preset is a copy of the template with just the name changed, since a block must
    // alter no more than its rows say.
    DevicePreset_t want = *c.base;
    want.SetName("N");
    EXPECT_EQ(Text(want), Text(read)) << c.lines;
    EXPECT_EQ(nullptr, read.FirmwarePath());
    // A count of 0 shows that the item is absent, which differs from being stored with its default
    // value.
    EXPECT_EQ(0, read.CountBOOL('bulk'));
    EXPECT_EQ(0, read.CountUINT32('kdfu'));
  }
}

// A bad value in a well-formed row is no error: the parse succeeds and the template's value stays.
// So a write size of 300 leaves 251, while 255 is still taken.
TEST(PresetTextTest, ValuesOutOfRangeAndUnknownNamesKeepTheTemplate) {
  struct Case {
    const char* line;
    // A plain function pointer is enough, since the lambdas capture nothing. Each one turns the
    // field it looks at into text, so that numbers, pairs and paths share one column.
    std::string (*check)(const DevicePreset_t&);
    const char* want;
  } cases[] = {
      {"\tDLMaxWriteSize = 300\r\n", [](const DevicePreset_t& p) { return std::to_string(p.DLMaxWriteSize()); }, "251"},
      {"\tDLMaxWriteSize = 255\r\n", [](const DevicePreset_t& p) { return std::to_string(p.DLMaxWriteSize()); }, "255"},
      {"\tDLConfigRemoteDeviceCount = 9\r\n", [](const DevicePreset_t& p) { return std::to_string(p.DLConfigRemoteDeviceCount()); }, "2"},
      {"\tDLConfigOutputPowerAdjust = 65\r\n", [](const DevicePreset_t& p) { return std::to_string(p.DLConfigOutputPowerAdjust()); }, "40"},
      {"\tDLConfigVSLength = 65536\r\n", [](const DevicePreset_t& p) { return std::to_string(p.DLConfigVSLength()); }, "4096"},
      {"\tDLConfigEEPROMAccessSpeed = 1000\r\n", [](const DevicePreset_t& p) { return std::to_string(p.DLConfigEEPROMAccessSpeed()); }, "3"},
      {"\tDLConfigEEPROMAccessSpeed = 200\r\n", [](const DevicePreset_t& p) { return std::to_string(p.DLConfigEEPROMAccessSpeed()); }, "1"},
      {"\tDLSectorEraseMode = \"Erase everything\"\r\n", [](const DevicePreset_t& p) { return std::to_string(p.DLSectorEraseMode()); }, "0"},
      {"\tDLDTRReset = 7\r\n", [](const DevicePreset_t& p) { return std::to_string(p.DLDTRReset()); }, "1"},
      {"\tDLConfigCrystalFreqMHzX10000 = 240000\r\n",
       [](const DevicePreset_t& p) { return std::to_string(p.DLConfigCrystalpll_sel()) + "/" + std::to_string(p.DLConfigCrystalFreqMHzX10000()); }, "10/240000"},
      {"\tDLConfigBD_ADDRBase = \"a1b2c3d4e5f6\"\r\n", [](const DevicePreset_t& p) {
         // Room for twelve hexadecimal digits and the closing zero.
         char t[13];
         const uint8* b = p.DLConfigBD_ADDRBase();
         // The bytes are held in reverse of the written order: the first two digits, A1, are in
         // b[5] and the last two, F6, in b[0]. Lower-case digits are accepted.
         snprintf(t, sizeof t, "%02X%02X%02X%02X%02X%02X", b[5], b[4], b[3], b[2], b[1], b[0]);
         return std::string(t); }, "A1B2C3D4E5F6"},
      {"\tSomethingNew = 5\r\n\tOther = \"x\"\r\n", [](const DevicePreset_t& p) { return std::to_string(p.DLMaxWriteSize()); }, "251"},
      {"\tConfigPath = \"[HWP_FOLDER]\\cfg\\b.cgs\"\r\n", [](const DevicePreset_t& p) { return std::string(p.ConfigPath()); }, "[HWP_FOLDER]/cfg/b.cgs"},
  };
  for (const Case& c : cases) {
    // A new preset for each row, so that a value from an earlier case cannot pass for the
    // template's.
    DevicePreset_t p;
    ASSERT_GT(Parse(p, Block("R", c.line)), 0) << c.line;
    EXPECT_EQ(c.want, c.check(p)) << c.line;
  }
}

// Two statuses split the defects. If the text does not open with exactly DevicePreset, one space
// and a double quote, it is another type of file; anything wrong after that is a parse error.
TEST(PresetTextTest, DefectsAreRefusedWithTheirStatusAndMessage) {
  struct Case {
    std::string text;
    // White space alone gives 0, which is neither a block nor an error. That lets a caller reading
    // block after block recognise the end.
    int32 status;
    // Filled only where there is something to tell the user: an unknown crystal frequency or a
    // path with a drive letter. Other defects leave it empty.
    const char* message;
  } cases[] = {
      {"Preset \"x\"\r\n{\r\n}\r\n", eSTAT_incorrect_file_type, ""},
      {"DevicePreset  \"x\"\r\n{\r\n}\r\n", eSTAT_incorrect_file_type, ""},
      {"DevicePreset \"x", eSTAT_parse_error, ""},
      {"DevicePreset \"", eSTAT_parse_error, ""},
      {"DevicePreset\r\n", eSTAT_incorrect_file_type, ""},
      {"DevicePreset \"x\r\n\"\r\n{\r\n}\r\n", eSTAT_parse_error, ""},
      {"DevicePreset \"x\" [\r\n}\r\n", eSTAT_parse_error, ""},
      {"DevicePreset \"x\"\r\n{\r\n\tDLDTRReset = 1", eSTAT_parse_error, ""},
      {"DevicePreset \"x\"\r\n{\r\n\tDLDTRReset = 1x\r\n}\r\n", eSTAT_parse_error, ""},
      {"DevicePreset \"x\"\r\n{\r\n\tDLDTRReset = \r\n}\r\n", eSTAT_parse_error, ""},
      {"DevicePreset \"x\"\r\n{\r\n\tDLDTRReset = 4294967296\r\n}\r\n", eSTAT_parse_error, ""},
      {"DevicePreset \"x\"\r\n{\r\n\tDLDTRReset : 1\r\n}\r\n", eSTAT_parse_error, ""},
      {"DevicePreset \"x\"\r\n{\r\n\tFirmwarePath = \"a\r\n\"\r\n}\r\n", eSTAT_parse_error, ""},
      {"DevicePreset \"x\"\r\n{\r\n\tDLConfigBD_ADDRBase = \"12G45678****\"\r\n}\r\n", eSTAT_parse_error, ""},
      {"DevicePreset \"x\"\r\n{\r\n\tDLConfigBD_ADDRBase = \"123456\"\r\n}\r\n", eSTAT_parse_error, ""},
      {"DevicePreset \"x\"\r\n{\r\n\tDLConfigBD_ADDRBase = \"1234567801\"\r\n}\r\n", eSTAT_parse_error, ""},
      {"DevicePreset \"x\"\r\n{\r\n\t" + std::string(100, 'K') + " = 1\r\n}\r\n", eSTAT_parse_error, ""},
      {"DevicePreset \"x\"\r\n{\r\n\tDLConfigCrystalpll_sel = \"27 MHz preset\"\r\n}\r\n", eSTAT_parse_error,
       "Invalid DLConfigCrystalpll_sel frequency in the HWP file: 27 MHz preset"},
      {"DevicePreset \"x\"\r\n{\r\n\tDLReadWriteMode = \"8051 ASCII\"\r\n\tDLConfigCrystalpll_sel = \"x\"\r\n}\r\n",
       eSTAT_parse_error, "Invalid DLConfigCrystalpll_sel frequency in the HWP file: x"},
      {"DevicePreset \"x\"\r\n{\r\n\tFirmwarePath = \"C:\\fw\\a.hex\"\r\n}\r\n", eSTAT_parse_error,
       "A path in the HWP file names a drive: C:\\fw\\a.hex"},
      // A name with a double quote ends at it and the block then fails.
      {"DevicePreset \"a\"b\"\r\n{\r\n}\r\n", eSTAT_parse_error, ""},
      {"DevicePreset \"x\"\r\n{\r\n", eSTAT_parse_error, ""},
      {"  \r\n\t ", 0, ""},
  };
  for (const Case& c : cases) {
    DevicePreset_t p;
    // Begins with a leftover text, so that a parser that did not clear the message would fail the
    // cases that expect an empty one.
    std::string message = "stale";
    // The number rows show the limit: 4294967296 is one more than 32 bits can hold and is refused,
    // whereas the 4294967295 in the blank preset's text is valid.
    EXPECT_EQ(c.status, Parse(p, c.text, &message)) << c.text;
    EXPECT_EQ(c.message, message) << c.text;
  }
}

TEST(PresetFileTest, TrailingLineEndsAreFineButOtherTrailingTextIsNot) {
  // The second block has no rows at all, which is allowed; its values are then those of the
  // template.
  const std::string two = Block("A", "\tDLDTRReset = 1\r\n") + Block("B", "");
  PresetFileContents_t contents;
  EXPECT_EQ(0, ParsePresetFileBytes(two.data(), (int32)two.size(), contents, nullptr));
  ASSERT_EQ(2u, contents.presets.size());
  EXPECT_STREQ("A", contents.presets[0].Name());
  EXPECT_TRUE(contents.presets[0].DLDTRReset());
  EXPECT_STREQ("B", contents.presets[1].Name());
  EXPECT_FALSE(contents.binary);
  const std::string trailing = two + "\r\n\r\n";
  EXPECT_EQ(0, ParsePresetFileBytes(trailing.data(), (int32)trailing.size(), contents, nullptr));
  const std::string junk = two + "junk";
  EXPECT_EQ(eSTAT_incorrect_file_type, ParsePresetFileBytes(junk.data(), (int32)junk.size(), contents, nullptr));
  // The object still held two presets from the call before. A failure empties it, so a caller
  // never sees the blocks read ahead of the junk.
  EXPECT_TRUE(contents.presets.empty());
  // ParseText accepts blank text with 0, but a whole file has to contain at least one preset, so
  // here the same kind of text is refused.
  const std::string blank = "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n";
  EXPECT_EQ(eSTAT_incorrect_file_type, ParsePresetFileBytes(blank.data(), (int32)blank.size(), contents, nullptr));
  std::vector<std::string> shown;
  const std::string bad = Block("C", "\tDLConfigCrystalpll_sel = \"none\"\r\n");
  // The message reaches the caller through the callback. The calls above pass null instead, so the
  // callback is optional.
  EXPECT_EQ(eSTAT_parse_error, ParsePresetFileBytes(bad.data(), (int32)bad.size(), contents,
                                                    [&](const std::string& m) { shown.push_back(m); }));
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("Invalid DLConfigCrystalpll_sel frequency in the HWP file: none", shown[0]);
}

// A binary preset file as older versions wrote it, packed by Perl: a 'vers'
// _UI8 item, then 'dcps' DTCN with two presets.
std::string PackedBinaryFile(int version) {
  // The version is part of the file name, so files of different versions can exist side by side in
  // one test.
  const std::string path = testenv::Dir() + "/binary" + std::to_string(version) + ".hwp";
  const std::string script = testenv::Dir() + "/pack.pl";
  testenv::WriteFile(script,
                     "use strict;\n"
                     "sub item { my ($n, $t, $es, @e) = @_;\n"
                     "  my $d = $es ? join('', @e) : join('', map { pack('V', length($_)) . $_ } @e);\n"
                     "  return scalar(reverse($n)) . scalar(reverse($t)) . pack('VVV', scalar(@e), length($d), $es) . $d; }\n"
                     "my ($version, $out) = @ARGV;\n"
                     "my @presets = map { item('name', '_STR', 0, \"$_\\0\") . item('drdc', '_UI8', 1, chr(3))"
                     " . item('dslc', 'UI32', 4, pack('V', 0x1234)) . item('cvsl', 'UI32', 4, pack('V', 7))"
                     " . item('bdad', 'BY[]', 0, \"\\x11\\x22\\x33\\x44\\x55\\x66\") } ('Old one', 'Old two');\n"
                     "open(my $f, '>:raw', $out) or die; print $f item('vers', '_UI8', 1, chr($version)) . item('dcps', 'DTCN', 0, @presets); close($f);\n");
  const std::string command = std::string(HARPWISE_PERL) + " " + script + " " + std::to_string(version) + " " + path;
  // An EXPECT, since ASSERT cannot be used in a function that returns a value. If Perl fails, the
  // failure is recorded and the path is returned all the same.
  EXPECT_EQ(0, std::system(command.c_str()));
  return path;
}

TEST(PresetFileTest, BinaryFilesOfOlderVersionsAreUpgradedAndUnknownOnesRefused) {
  PresetFileContents_t contents;
  EXPECT_EQ(0, ReadPresetFile(PackedBinaryFile(8).c_str(), contents, nullptr));
  ASSERT_EQ(2u, contents.presets.size());
  EXPECT_TRUE(contents.binary);
  EXPECT_TRUE(contents.upgrade);
  // A copy, so the preparation does not change the presets held in contents.
  DevicePreset_t p = contents.presets[1];
  PrepareImportedPreset(p, contents, "/x");
  EXPECT_STREQ("Old two", p.Name());
  EXPECT_EQ(0u, p.ConfigDSLocation());
  // The stored length of 7 is replaced by one worked out from the device count of 3 that the
  // script packed: 3 * 26 + 16 = 94.
  EXPECT_EQ(3u * 26 + 16, p.DLConfigVSLength());
  // The script packs no crystal frequency; 153600 stands for 15.36 MHz, in units of a
  // ten-thousandth of a megahertz.
  EXPECT_EQ(153600u, p.DLConfigCrystalFreqMHzX10000());
  // Only bytes 2 to 5 are compared with the packed address. The two bytes in front of them are not
  // checked.
  EXPECT_EQ(0, memcmp(p.DLConfigBD_ADDRBase() + 2, "\x33\x44\x55\x66", 4));

  // Version 11 is refused although it lies between the accepted 8 and 151, so a test for a lowest
  // version alone would not do.
  EXPECT_EQ(eSTAT_incorrect_file_version, ReadPresetFile(PackedBinaryFile(11).c_str(), contents, nullptr));
  EXPECT_EQ(eSTAT_incorrect_file_version, ReadPresetFile(PackedBinaryFile(4).c_str(), contents, nullptr));

  EXPECT_EQ(0, ReadPresetFile(PackedBinaryFile(151).c_str(), contents, nullptr));
  EXPECT_FALSE(contents.upgrade);
  p = contents.presets[0];
  PrepareImportedPreset(p, contents, "/x");
  // In a file of the current version the same items are taken as stored: 0x1234 and 7, where the
  // upgrade gave 0 and 94.
  EXPECT_EQ(0x1234u, p.ConfigDSLocation());
  EXPECT_EQ(7u, p.DLConfigVSLength());
}

TEST(PresetFileTest, ABinaryFileWhoseItemsRunPastItsEndIsNoPresetFile) {
  std::string bytes = testenv::ReadFile(PackedBinaryFile(151));
  PresetFileContents_t contents;
  // Three places to stop: one byte before the end, 9 bytes into the header of the second item, and
  // right after the first item, whose 20 + 1 = 21 bytes hold the version but no preset.
  for (size_t cut : {bytes.size() - 1, (size_t)30, (size_t)21}) {
    const std::string part = bytes.substr(0, cut);
    EXPECT_EQ(eSTAT_incorrect_file_type, ParsePresetFileBytes(part.data(), (int32)part.size(), contents, nullptr))
        << cut;
  }
  // The nested preset's own header claims more than its element holds.
  std::string nested = bytes;
  // The steps are 21 for the version item, 20 for the list header, 4 for the element length and 12
  // to the data length in the nested header. It now claims 127 bytes, so the item would end at 20
  // + 127 = 147 in an element of 131. That is still inside the file, so only a check against the
  // element finds it.
  nested[21 + 20 + 4 + 12] = '\x7F';
  EXPECT_EQ(eSTAT_incorrect_file_type, ParsePresetFileBytes(nested.data(), (int32)nested.size(), contents, nullptr));
}

TEST(PresetFileTest, TheFileIsCheckedBeforeItIsRead) {
  PresetFileContents_t contents;
  const std::string small = testenv::Dir() + "/small.hwp";
  // Twenty bytes are too few for a preset file.
  testenv::WriteFile(small, std::string(20, 'x'));
  EXPECT_EQ(eSTAT_incorrect_file_type, ReadPresetFile(small.c_str(), contents, nullptr));
  const std::string large = testenv::Dir() + "/large.hwp";
  // The other end of the size check: 1,000,001 bytes are refused as the wrong type of file.
  testenv::WriteFile(large, std::string(1000001, '\n'));
  EXPECT_EQ(eSTAT_incorrect_file_type, ReadPresetFile(large.c_str(), contents, nullptr));
  // A folder gets a status of its own, even though its name ends like a preset file's.
  EXPECT_EQ(eSTAT_not_regular_file, ReadPresetFile(testenv::MakeSubdir("folder.hwp").c_str(), contents, nullptr));
  // A failure of the operating system is passed on as its errno value turned into a status, so the
  // caller can tell a missing file from a bad one.
  EXPECT_EQ(ConvertErrnoValueToStatus(ENOENT),
            ReadPresetFile((testenv::Dir() + "/missing.hwp").c_str(), contents, nullptr));
}

TEST(PresetFileTest, WritingReplacesTheFileThroughATemporaryOne) {
  DataContainer_t list;
  DevicePreset_t p;
  p.ApplyARMTemplate();
  p.SetName("One");
  // Each Save with index -1 appends to the list, so one preset object can be renamed and saved
  // again to give a second entry.
  p.Save(list, 'dcps', -1, false);
  p.SetName("Two");
  p.Save(list, 'dcps', -1, false);
  const std::string path = testenv::Dir() + "/out.hwp";
  // Gives the write something to replace; none of the old content may be left.
  testenv::WriteFile(path, "old");
  ASSERT_EQ(0, WritePresetFile(path.c_str(), list));
  EXPECT_FALSE(testenv::FileExists(path + ".tmp"));
  const std::string text = testenv::ReadFile(path);
  // Position 0 means that the file starts with the first preset, with nothing in front of it.
  EXPECT_EQ(0u, text.find("DevicePreset \"One\"\r\n"));
  PresetFileContents_t contents;
  ASSERT_EQ(0, ReadPresetFile(path.c_str(), contents, nullptr));
  ASSERT_EQ(2u, contents.presets.size());
  EXPECT_STREQ("Two", contents.presets[1].Name());

  // A preset that could not be read back is refused, and the old file stays.
  p.SetName("Say \"hi\"");
  // The bad preset joins the two good ones in the list. The whole write is refused because of it,
  // and no shortened file is written.
  p.Save(list, 'dcps', -1, false);
  EXPECT_EQ(eSTAT_invalid_parameter, WritePresetFile(path.c_str(), list));
  EXPECT_EQ(text, testenv::ReadFile(path));
  std::string status_text;
  GetStatusText("", eSTAT_invalid_parameter, status_text);
  EXPECT_NE(std::string::npos, status_text.find("double quote")) << status_text;
  // The refusal's sentence explains only the refusal: a later, unrelated
  // failure's text ends with its own code.
  EXPECT_EQ(eSTAT_invalid_parameter, WritePresetFile(path.c_str(), list));
  GetStatusText("", eSTAT_errno_ENOENT, status_text);
  EXPECT_EQ(std::string::npos, status_text.find("double quote")) << status_text;
  EXPECT_EQ(')', status_text.back()) << status_text;

  // A folder that does not exist: a failure and nothing left behind.
  const std::string nowhere = testenv::Dir() + "/no/such/out.hwp";
  // The list is empty too, so the status can only be tested for being negative, not for one
  // particular cause.
  EXPECT_LT(WritePresetFile(nowhere.c_str(), DataContainer_t()), 0);
  EXPECT_FALSE(testenv::FileExists(nowhere + ".tmp"));
}

// The README's example preset reads as an import reads it, and its paths
// name the example files beside it.
TEST(PresetFileTest, TheShippedExampleReadsAndNamesItsFiles) {
  // The folder comes from a macro set by the build, so the test does not depend on the directory
  // it is started in.
  const std::string folder = std::string(HARPWISE_SOURCE_DIR) + "/examples";
  PresetFileContents_t contents;
  std::vector<std::string> messages;
  ASSERT_EQ(0, ReadPresetFile((folder + "/board.hwp").c_str(), contents,
                              [&](const std::string& message) { messages.push_back(message); }))
      << (messages.empty() ? std::string() : messages[0]);
  EXPECT_TRUE(messages.empty());
  ASSERT_EQ(1u, contents.presets.size());
  // A reference, unlike the copies in the binary test: the preparation changes the preset inside
  // contents.
  DevicePreset_t& preset = contents.presets[0];
  // The folder of the preset file is passed in, and the paths checked below are the example files'
  // names joined to it.
  PrepareImportedPreset(preset, contents, folder.c_str());
  EXPECT_STREQ("Example board", preset.Name());
  EXPECT_TRUE(preset.DLFirmware());
  EXPECT_EQ(folder + "/firmware.hex", preset.FirmwarePath());
  EXPECT_EQ(folder + "/board.cgs", preset.ConfigPath());
  // Comparing the text of a path does not show that the file is there, so its existence is checked
  // separately.
  EXPECT_TRUE(testenv::FileExists(preset.FirmwarePath()));
  EXPECT_TRUE(testenv::FileExists(preset.ConfigPath()));
}

}  // namespace
