// The transport select dialog's rules: proposal, successor, serial settings,
// feature rewrites and the check of an entry.
#include <gtest/gtest.h>

#include "btapp/transportselectrules.h"

namespace {

// Checks the rules behind the transport select dialog as plain function calls on literal strings,
// with no dialog or device involved. The tests follow an identifier's life: counting it up,
// proposing one from the used list, reading serial settings back out of it, and building it from
// what the user typed. The suffixes tie these together, as "nfc" and "slip" are written by the
// entry check and read by the settings search. Here the number before the "@" counts up with its
// carry, so com9@115200 gives com10@115200, and the rate and suffix stay as they are.
TEST(TransportSuccessor, RaisesTheNumberBeforeTheRate) {
  struct Case {
    const char* id;
    const char* next;
  } cases[] = {
      {"usb0", "usb1"},           {"com9@115200", "com10@115200"}, {"net10.0.0.9", "net10.0.0.10"},
      {"sdio99", "sdio100"},      {"com19@921600nfc", "com20@921600nfc"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(SuccessorTransportIdentifier(c.id, out)) << c.id;
    EXPECT_EQ(out, c.next) << c.id;
  }
  std::string out;
  EXPECT_FALSE(SuccessorTransportIdentifier("usb", out));
  EXPECT_FALSE(SuccessorTransportIdentifier("x9", out));  // nothing known stands in front of the number
}

// The callback says whether an identifier is taken. The list is searched in its order, and only
// when every entry is taken does the first one, and no other, get counted up.
TEST(TransportProposal, FirstFreeElseSuccessorOfTheFirst) {
  std::vector<std::string> used = {"usb0", "com1@115200", "com2@115200", "sdio0"};
  // Starts as true so that the check after the first call proves the flag is written even when no
  // successor was needed.
  bool successor = true;
  EXPECT_EQ(ProposeTransport(used, [](const std::string&) { return false; }, &successor), "usb0");
  EXPECT_FALSE(successor);
  // With usb0 taken the next list entry wins, not usb1: a free known transport goes before a new
  // number.
  EXPECT_EQ(ProposeTransport(used, [](const std::string& id) { return id == "usb0"; }, &successor), "com1@115200");
  EXPECT_EQ(ProposeTransport(used, [](const std::string&) { return true; }, &successor), "usb1");
  EXPECT_TRUE(successor);
  std::vector<std::string> serial = {"com9@115200"};
  EXPECT_EQ(ProposeTransport(serial, [](const std::string&) { return true; }, &successor), "com10@115200");
}

TEST(TransportFeatures, SLIPWordAndSUNegRewrite) {
  std::string text = "USB, SLIP NokSUNeg";
  EXPECT_TRUE(TakeSLIPWord(text));
  // The word goes together with one separator, so the comma before it and the single space after
  // it remain.
  EXPECT_EQ(text, "USB, NokSUNeg");
  // The double space shows that a text without the word is left untouched, not tidied up.
  std::string plain = "USB  NokSUNeg";
  EXPECT_FALSE(TakeSLIPWord(plain));
  EXPECT_EQ(plain, "USB  NokSUNeg");
  // False turns SUNeg into DeferSUNeg and true turns it back. A text already in the wanted form,
  // or with neither word, comes back unchanged, so repeated calls do no harm.
  EXPECT_EQ(AdjustSUNegFeatures("NokSUNeg", false), "NokDeferSUNeg");
  EXPECT_EQ(AdjustSUNegFeatures("NokSUNeg", true), "NokSUNeg");
  EXPECT_EQ(AdjustSUNegFeatures("NokDeferSUNeg", true), "NokSUNeg");
  EXPECT_EQ(AdjustSUNegFeatures("NokDeferSUNeg", false), "NokDeferSUNeg");
  EXPECT_EQ(AdjustSUNegFeatures("Nok", false), "Nok");
}

TEST(TransportSerialSettings, ReadFromTheFirstUsedIdentifierOfThePort) {
  // com3 is listed twice with different settings: the first entry must win, giving 921600 with
  // SLIP and not 115200 without.
  std::vector<std::string> used = {"com3@921600slip", "com4@115200nfc", "com5@3000000", "com3@115200"};
  SerialSettings_t s;
  // The port is matched without regard to case, as the list holds it in lower case.
  ASSERT_TRUE(FindSerialSettings(used, "COM3", 0, s));
  EXPECT_EQ(s.baud_rate, 921600u);
  EXPECT_TRUE(s.slip);
  EXPECT_FALSE(s.flow_control);
  // s still holds slip as true from the search before, so the call has to clear it and not just
  // leave it alone.
  ASSERT_TRUE(FindSerialSettings(used, "com3", eTWK_download, s));
  EXPECT_FALSE(s.slip);  // the download window has no SLIP form
  ASSERT_TRUE(FindSerialSettings(used, "com4", 0, s));
  EXPECT_FALSE(s.flow_control);
  ASSERT_TRUE(FindSerialSettings(used, "com5", 0, s));
  EXPECT_EQ(s.baud_rate, 3000000u);
  // Flow control is the form without a suffix: com5@3000000 has it on, while "nfc" and "slip" both
  // mean off.
  EXPECT_TRUE(s.flow_control);
  EXPECT_FALSE(FindSerialSettings(used, "com30", 0, s));  // "com3" is not "com30"
  EXPECT_TRUE(IsSerialPortEditText("Com12"));
  EXPECT_FALSE(IsSerialPortEditText("com12x"));
  EXPECT_FALSE(IsSerialPortEditText("com12345"));
}

TEST(TransportEntry, BuildsIdentifiersAndRefusesBadEntries) {
  // The rows sit on both sides of the limits: 75 baud passes and 74 does not, usb250 passes and
  // usb251 does not. The very long numbers guard against overflow: 4294967297 is 2^32 + 1 and
  // would pass as usb1 if cut to 32 bits, and the twenty-digit rate does not fit 64 bits either.
  struct Case {
    TransportChoice_t choice;
    const char* text;
    const char* baud;
    bool flow;
    bool slip;
    TransportEntryError_t error;
    const char* identifier;
  } cases[] = {
      {eTC_uart, "COM7", "921600", false, false, eTEE_none, "com7@921600nfc"},
      {eTC_uart, "com7", "921600", true, false, eTEE_none, "com7@921600"},
      {eTC_uart, "com7", "921600", false, true, eTEE_none, "com7@921600slip"},
      {eTC_uart, "com7", "921600", true, true, eTEE_slip_with_flow_control, ""},
      {eTC_uart, "com0", "115200", true, false, eTEE_com_port, ""},
      {eTC_uart, "com251", "115200", true, false, eTEE_com_port, ""},
      {eTC_uart, "com7", "74", true, false, eTEE_baud_rate, ""},
      {eTC_uart, "com7", "8000001", true, false, eTEE_baud_rate, ""},
      {eTC_uart, "com7", "75", true, false, eTEE_none, "com7@75"},
      {eTC_uart, "com7", "99999999999999999999", true, false, eTEE_baud_rate, ""},
      {eTC_usb, "usb", "", false, false, eTEE_none, "usb0"},
      {eTC_usb, "usb250", "", false, false, eTEE_none, "usb250"},
      {eTC_usb, "usb251", "", false, false, eTEE_usb_device, ""},
      {eTC_usb, "usb4294967297", "", false, false, eTEE_usb_device, ""},
      {eTC_usb, "usbx", "", false, false, eTEE_usb_device, ""},
      {eTC_sdio, "SDIO3", "", false, false, eTEE_none, "sdio3"},
      {eTC_sdio, "sdio251", "", false, false, eTEE_sdio_device, ""},
      {eTC_net, "10.0.0.1", "", false, false, eTEE_none, "net10.0.0.1"},
      {eTC_net, "192.168.1", "", false, false, eTEE_net_address, ""},
      {eTC_net, "1.2.3.256", "", false, false, eTEE_net_address, ""},
      {eTC_net, "1..2.3", "", false, false, eTEE_net_address, ""},
      {eTC_net, "1.2.3.4.", "", false, false, eTEE_net_address, ""},
      // Leading zeros pass the address check but do not fit the identifier.
      {eTC_net, "0000010.000000.0000000.00001", "", false, false, eTEE_net_address, ""},
  };
  for (const Case& c : cases) {
    // A new entry and result for each row, so no row can pass on what an earlier one left behind.
    TransportEntry_t entry;
    entry.choice = c.choice;
    entry.text = c.text;
    entry.baud_text = c.baud;
    entry.flow_control = c.flow;
    entry.slip = c.slip;
    TransportEntryResult_t result;
    EXPECT_EQ(CheckTransportEntry(entry, result), c.error) << c.text << " " << c.baud;
    // The identifier is compared for accepted entries only; the empty strings in the refused rows
    // are placeholders and nothing checks them.
    if (c.error == eTEE_none) {
      EXPECT_EQ(result.identifier, c.identifier) << c.text;
      EXPECT_LE(result.identifier.size(), cMaxTransportIdentifierLength);
    }
  }
}

TEST(TransportEntry, NetSLIPJoinsTheFeaturesAndUSBCarriesNone) {
  TransportEntry_t entry;
  entry.choice = eTC_net;
  entry.text = "10.0.0.2";
  entry.slip = true;
  entry.features = "USB";
  TransportEntryResult_t result;
  ASSERT_EQ(CheckTransportEntry(entry, result), eTEE_none);
  EXPECT_EQ(result.features, "USB, SLIP");
  // With no other feature the word stands alone, without a leading comma.
  entry.features.clear();
  ASSERT_EQ(CheckTransportEntry(entry, result), eTEE_none);
  EXPECT_EQ(result.features, "SLIP");
  // slip is still true from the net case, so the empty result shows that USB drops both the SLIP
  // choice and the typed "Nok".
  entry.choice = eTC_usb;
  entry.text = "usb1";
  entry.features = "Nok";
  ASSERT_EQ(CheckTransportEntry(entry, result), eTEE_none);
  EXPECT_EQ(result.features, "");
  const char* title = nullptr;
  const char* text = nullptr;
  TransportEntryErrorText(eTEE_net_address, &title, &text);
  EXPECT_STREQ(title, "Invalid NET Address");
  EXPECT_STREQ(TransportSelectTitle(2), "Select Througput Tests Transport");
  // An index without a title gives null, so a caller has to check before using the text.
  EXPECT_EQ(TransportSelectTitle(8), nullptr);
}

}  // namespace
