// The HCI control window's rules: section shortcuts, the list search, which
// events open a reply dialog, and the inquiry result lines.
#include <gtest/gtest.h>

#include <vector>

#include "hcicontrolwindow/hcicontrolrules.h"

namespace {

// The shortcut is the digit directly before the colon, so "12: Testing" answers to 2 and not to 1.
// A name without a colon yields 0 even if it holds a digit, and 0 means that the section has no
// key.
TEST(CommandSections, ShortcutIsTheLastDigitBeforeTheColon) {
  EXPECT_EQ(SectionShortcut("0: Vendor-specific Commands"), '0');
  EXPECT_EQ(SectionShortcut("12: Testing"), '2');
  EXPECT_EQ(SectionShortcut("Link Control"), 0);
  EXPECT_EQ(SectionShortcut("Info 3 without colon"), 0);
  // The title takes its key from the shortcut field and doesn't parse the name again: with
  // shortcut 0 the same name gets no key suffix.
  CommandSection_t section;
  section.name = "0: Vendor-specific Commands";
  section.shortcut = '0';
  EXPECT_EQ(SectionTitle(section), "0: Vendor-specific Commands (0 key)");
  section.shortcut = 0;
  EXPECT_EQ(SectionTitle(section), "0: Vendor-specific Commands");
  // The list text pads the name with four spaces before the hexadecimal opcode. The reverse
  // function must cut both off, and must return a bare name such as "Reset" unchanged, because
  // lists can be shown without opcodes.
  EXPECT_EQ(CommandListText("Read_BD_ADDR", 0x1009, true), "Read_BD_ADDR    [1009]");
  EXPECT_EQ(CommandNameFromListText("Read_BD_ADDR    [1009]"), "Read_BD_ADDR");
  EXPECT_EQ(CommandNameFromListText("Reset"), "Reset");
}

// The match ignores case and underscores, and the item with the earliest hit wins, not the first
// item with a hit. "SET" occurs in "Reset" at position 2 but in "Set_Event_Filter" at position 0,
// so item 3 is the answer. The start index decides only between equal positions.
TEST(CommandSearch, UnderscoresSkippedEarliestPositionWins) {
  std::vector<std::string> items = {"Reset", "Read_Local_Name", "Read_BD_ADDR", "Set_Event_Filter"};
  EXPECT_EQ(FindSearchMatch(items, 0, "READBD"), 2);
  EXPECT_EQ(FindSearchMatch(items, 0, "RE"), 0);
  EXPECT_EQ(FindSearchMatch(items, 1, "RE"), 1);  // the first visited wins a tie
  EXPECT_EQ(FindSearchMatch(items, 0, "SET"), 3);
  EXPECT_EQ(FindSearchMatch(items, 0, "EVENTF"), 3);
  EXPECT_EQ(FindSearchMatch(items, 0, "ZZ"), -1);
  EXPECT_EQ(FindSearchMatch({}, 0, "R"), -1);
}

// The expected lengths count the two header bytes: a PIN code request is 2 + 6 address bytes = 8,
// and a user confirmation adds a 4-byte number, giving 12. In a connection request byte 11 follows
// the address and the 3-byte class and holds the link type, where 2 is the highest value accepted
// here.
TEST(ReplyEvents, OnlyWellFormedEventsAreAccepted) {
  std::vector<uint8> event(12, 0);
  struct Case {
    uint32 kind;
    int32 length;
    uint8 byte11;
    bool accepted;
  } cases[] = {
      {kAutoPINCode, 8, 0, true},          {kAutoPINCode, 9, 0, false},
      {kAutoUserConfirmation, 12, 0, true}, {kAutoUserConfirmation, 8, 0, false},
      {kAutoConnectionRequest, 12, 2, true}, {kAutoConnectionRequest, 12, 3, false},
      {kAutoConnectionRequest, 11, 1, false}, {'XXXX', 8, 0, false},
  };
  for (const Case& c : cases) {
    event[11] = c.byte11;
    EXPECT_EQ(AcceptAutoDialogEvent(c.kind, event.data(), c.length), c.accepted) << std::hex << c.kind << " " << c.length;
  }
  // Two responses of 14 bytes follow the 3 bytes of code, length and count, so 31 bytes are needed
  // and 30 are refused. The length byte stays 0 here, so acceptance rests on the length passed in.
  std::vector<uint8> inquiry(3 + 28, 0);
  inquiry[0] = 0x02;
  inquiry[2] = 2;
  EXPECT_TRUE(AcceptAutoDialogEvent(kAutoInquiryResult, inquiry.data(), 31));
  EXPECT_FALSE(AcceptAutoDialogEvent(kAutoInquiryResult, inquiry.data(), 30));
  // An extended result has a fixed size: 2 header bytes plus 255 parameter bytes.
  std::vector<uint8> extended(257, 0);
  extended[0] = 0x2F;
  extended[2] = 1;
  EXPECT_TRUE(AcceptAutoDialogEvent(kAutoInquiryResult, extended.data(), 257));
}

TEST(InquiryResponses, ArrayedParametersReadParameterByParameter) {
  // Two responses of an Inquiry Result: BD_ADDR[2], PSRM[2], reserved 2 x [2], COD[2], clock offset[2].
  std::vector<uint8> event = {0x02, 29, 2};
  // Addresses and classes arrive least significant byte first, so the first address reads
  // 060504030201 and the class bytes 0C 02 5A read 0x5A020C.
  const uint8 addresses[12] = {1, 2, 3, 4, 5, 6, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
  event.insert(event.end(), addresses, addresses + 12);
  event.insert(event.end(), 6, 0);                                // PSRM and reserved
  const uint8 cods[6] = {0x0C, 0x02, 0x5A, 0x04, 0x01, 0x20};
  event.insert(event.end(), cods, cods + 6);
  event.insert(event.end(), 4, 0);                                // clock offsets
  std::vector<InquiryResponse_t> responses = ParseInquiryResponses(event.data(), (int32)event.size());
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(BDAddrText(responses[0].bd_addr), "060504030201");
  EXPECT_EQ(InquiryLine(responses[0], 1), "060504030201\t(COD=0x5A020C, 1 responses)");
  EXPECT_EQ(InquiryLine(responses[1], 3), "161514131211\t(COD=0x200104, 3 responses)");
  // One missing byte discards the whole event; the complete first response isn't returned alone.
  EXPECT_TRUE(ParseInquiryResponses(event.data(), (int32)event.size() - 1).empty());

  // One Extended Inquiry Result: class of device at offset 8 of its response.
  std::vector<uint8> extended(257, 0);
  extended[0] = 0x2F;
  extended[2] = 1;
  // The offset 8 skips the address (6), the repetition mode (1) and one reserved byte.
  extended[3 + 8] = 0x04;
  extended[3 + 10] = 0x24;
  responses = ParseInquiryResponses(extended.data(), 257);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].cod[0], 0x04);
  EXPECT_EQ(responses[0].cod[2], 0x24);
}

// A device is recognised by its address alone. The last lookup gives a known address a new class,
// 0x000900, and still gets the old line's index 1 with the flag set, although sorting by class
// would put it at the end.
TEST(InquiryLines, SortedByClassThenAddressAndCountsReadBack) {
  std::vector<std::string> lines = {"AAAAAAAAAAAA\t(COD=0x000100, 1 responses)",
                                    "BBBBBBBBBBBB\t(COD=0x000300, 2 responses)"};
  bool same = false;
  EXPECT_EQ(InquiryLinePlace(lines, "CCCCCCCCCCCC\t(COD=0x000200, ", &same), 1);
  EXPECT_FALSE(same);
  EXPECT_EQ(InquiryLinePlace(lines, "000000000000\t(COD=0x000300, ", &same), 1);
  EXPECT_EQ(InquiryLinePlace(lines, "CCCCCCCCCCCC\t(COD=0x000300, ", &same), 2);
  EXPECT_EQ(InquiryLinePlace(lines, "BBBBBBBBBBBB\t(COD=0x000900, ", &same), 1);
  EXPECT_TRUE(same);
  EXPECT_EQ(InquiryLineCount(lines[1]), 2);
  // The rebuilt event holds one response, 3 + 14 = 17 bytes. It has no room for the line's count
  // of 4, so the comparison uses the prefix, which stops before the count.
  uint8 event[17];
  ASSERT_TRUE(InquiryLineToEvent("060504030201\t(COD=0x5A020C, 4 responses)", event));
  std::vector<InquiryResponse_t> back = ParseInquiryResponses(event, 17);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(InquiryLinePrefix(back[0]), "060504030201\t(COD=0x5A020C, ");
  // A digit that isn't hexadecimal makes the conversion fail.
  EXPECT_FALSE(InquiryLineToEvent("06050403020Z\t(COD=0x5A020C, 1 responses)", event));
}

}  // namespace
