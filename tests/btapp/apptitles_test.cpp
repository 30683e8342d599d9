// Window titles, documentation titles and the start-up setting readings.
#include <gtest/gtest.h>

#include "btapp/apptitles.h"

namespace {

// The suffix is the rate plus a mode mark, and it is compared as a whole: the last two flags give
// no mark for true/false, "nfc" for false/false and "slip" for false/true.
TEST(WindowTitle, RateSuffixOnlyWhenItDiffersFromTheIdentifier) {
  EXPECT_EQ(BuildWindowTitle("HCI Control", "com3@115200", true, 921600, true, false), "HCI Control: com3@115200 (921600)");
  EXPECT_EQ(BuildWindowTitle("HCI Control", "com3@115200nfc", true, 115200, false, false), "HCI Control: com3@115200nfc");
  // The rates are equal here, but "115200nfc" is not the identifier's "115200", so the suffix
  // still appears.
  EXPECT_EQ(BuildWindowTitle("HCI Control", "com3@115200", true, 115200, false, false),
            "HCI Control: com3@115200 (115200nfc)");
  EXPECT_EQ(BuildWindowTitle("HCI Control", "com3@115200", true, 115200, false, true), "HCI Control: com3@115200 (115200slip)");
  // With the third argument false even a differing rate, 921600 against 115200, is left out.
  EXPECT_EQ(BuildWindowTitle("HCI Control", "com3@115200", false, 921600, true, false), "HCI Control: com3@115200");
  // An identifier without an "@" part gets no suffix.
  EXPECT_EQ(BuildWindowTitle("HCI Control", "usb0", true, 921600, true, false), "HCI Control: usb0");
}

TEST(ConfigDocTitle, Forms) {
  // A fixed date keeps the "_current" row's expected 12/14/26 repeatable.
  CalendarDate_t date = {2026, 12, 14};
  struct Case {
    const char* path;
    const char* title;
  } cases[] = {
      {"/defs/ConfigDef2099B2.txt", "JQN2099B2 ROM Config Data Format"},
      {"ConfigDef2099Z9.txt", "ConfigDef2099Z9.txt"},
      {"a\\b\\ConfigDef2099_3_12.txt", "JQN2099 Version 3.12 Config Data Format"},
      {"ConfigDef2046A1_current.txt", "JQN2046A1 Config Data Format 12/14/26"},
      {"Other.txt", "Other.txt"},
      {"ConfigDef20x.txt", "ConfigDef20x.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildConfigDocTitle(c.path, date), c.title) << c.path;
  // Slashes cannot stand in a file name, so the date's become underscores.
  EXPECT_EQ(ProposedDocFileName("JQN2046A1 Config Data Format 12/14/26"), "JQN2046A1 Config Data Format 12_14_26.html");
}

TEST(StartupSettings, LogFileSizeAndDecodeErrors) {
  // 4000000001 still fits in 32 bits, so its refusal pins the limit itself; the twenty-digit row
  // exceeds even 64 bits and must not wrap into range.
  struct Case {
    const char* text;
    bool accepted;
    uint32 value;
  } sizes[] = {{"0", false, 0},          {"4000000001", false, 0}, {"letters", false, 0},
               {"4000000000", true, 4000000000u}, {" 1234", true, 1234}, {"-5", false, 0},
               {"99999999999999999999", false, 0}};
  for (const Case& c : sizes) {
    uint32 value = 0;
    EXPECT_EQ(ParseMaxLogFileSize(c.text, value), c.accepted) << c.text;
    // A refused text leaves the output unchecked, so the zeros in those rows are only fillers.
    if (c.accepted) {
      EXPECT_EQ(value, c.value);
    }
  }
  EXPECT_FALSE(ParseAllowDecodeErrors("0"));
  // Being nonzero is not enough: -1 reads as false.
  EXPECT_FALSE(ParseAllowDecodeErrors("-1"));
  EXPECT_TRUE(ParseAllowDecodeErrors("1"));
  EXPECT_FALSE(ParseAllowDecodeErrors(nullptr));
}

}  // namespace
