// The block filter: which descriptions it takes, which packets its byte
// patterns keep out and which information lines its texts keep out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btclientserver/btblockfilter.h"
#include "packetlogtest.h"

using packetlogtest::Hex;

namespace {

struct PatternCase {
  const char* description;
  bool added;
  // Packets the pattern must block, and packets it must let pass.
  std::vector<const char*> blocked;
  std::vector<const char*> passed;
};

TEST(BlockFilter, DescriptionsAndWhatTheirPatternsBlock) {
  const std::vector<PatternCase> cases = {
      {"0E * * 03 0C", true, {"0E 04 01 03 0C 00"}, {"0E 04 01 05 0C 00", "0F 04 01 03 0C 00"}},
      {"0x04 x0E 0E", true, {"04 0E 0E 77"}, {"04 0E 0F", "04 00 0E"}},
      {"00 01", true, {"00 01 FF"}, {"01 00"}},
      {"01 00", true, {"01 00"}, {"00 01"}},
      {"0X0e 000004", true, {"0E 04"}, {"0E 05"}},
      // Digits at a token's start count; what follows them is ignored.
      {"0Eq 4z", true, {"0E 04"}, {"0E 05"}},
      // Shorter packets are compared on their own length; no bytes match all.
      {"0E 04 01", true, {"0E 04", "", "0E 04 01 99"}, {"0E 05"}},
      // Ten tokens: the first eight make the pattern, the rest is not read.
      {"01 02 03 04 05 06 07 08 09 ZZ", true, {"01 02 03 04 05 06 07 08 00"}, {"01 02 03 04 05 06 07 09"}},
      {"04 1FF", false, {}, {"04 FF"}},
      {"04 ZZ", false, {}, {"04"}},
      {"0x", false, {}, {""}},
      {"", false, {}, {""}},
      {"   \t ", false, {}, {""}},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.description);
    BTLogFilter filter;
    EXPECT_EQ(c.added, filter.AddFilter(c.description));
    EXPECT_EQ(c.added ? 1 : 0, filter.CountPatterns());
    for (const char* packet : c.blocked) {
      const std::vector<uint8> bytes = Hex(packet);
      EXPECT_FALSE(filter.Passes(bytes.data(), (int32)bytes.size())) << packet;
    }
    for (const char* packet : c.passed) {
      const std::vector<uint8> bytes = Hex(packet);
      EXPECT_TRUE(filter.Passes(bytes.data(), (int32)bytes.size())) << packet;
    }
  }
}

TEST(BlockFilter, LiteralTextsBlockInformationLinesInAnyCase) {
  BTLogFilter filter;
  EXPECT_TRUE(filter.AddFilter("LITERAL timeout"));
  EXPECT_TRUE(filter.AddFilter("literal TIMEOUT"));
  EXPECT_EQ(2, filter.CountTexts());
  EXPECT_FALSE(filter.TextPasses("Command Timeout on usb0"));
  EXPECT_FALSE(filter.TextPasses("TIMEOUT"));
  EXPECT_TRUE(filter.TextPasses("Time out"));
  // Only the first 255 characters of a line are searched.
  EXPECT_TRUE(filter.TextPasses((std::string(255, 'x') + "timeout").c_str()));
  EXPECT_FALSE(filter.TextPasses((std::string(248, 'x') + "timeout").c_str()));
  // Texts never block packets by their bytes.
  const std::vector<uint8> bytes = packetlogtest::Ascii("timeout");
  EXPECT_TRUE(filter.Passes(bytes.data(), (int32)bytes.size()));
}

TEST(BlockFilter, LiteralTextIsCutTo64CharactersAndMayBeEmpty) {
  BTLogFilter cut;
  EXPECT_TRUE(cut.AddFilter(("LITERAL " + std::string(64, 'a') + "TAIL").c_str()));
  EXPECT_FALSE(cut.TextPasses(std::string(64, 'A').c_str()));
  EXPECT_TRUE(cut.TextPasses(std::string(63, 'A').c_str()));

  BTLogFilter empty;
  EXPECT_TRUE(empty.AddFilter("LITERAL "));
  EXPECT_FALSE(empty.TextPasses("anything at all"));
  EXPECT_FALSE(empty.TextPasses(""));
  // "LITERAL" without its blank is no text: it is read as a byte pattern and fails.
  BTLogFilter no_blank;
  EXPECT_FALSE(no_blank.AddFilter("LITERAL"));
  EXPECT_EQ(0, no_blank.CountTexts());
}

TEST(BlockFilter, PatternsNeverAffectTextsAndLimitsHold) {
  BTLogFilter filter;
  for (int i = 0; i < BTLogFilter::cMaxPatterns; i++) EXPECT_TRUE(filter.AddFilter("41"));
  EXPECT_FALSE(filter.AddFilter("42"));
  EXPECT_EQ(BTLogFilter::cMaxPatterns, filter.CountPatterns());
  const std::vector<uint8> b = Hex("42");
  EXPECT_TRUE(filter.Passes(b.data(), 1)) << "the 33rd pattern was added";
  EXPECT_TRUE(filter.TextPasses("A"));

  for (int i = 0; i < BTLogFilter::cMaxTexts; i++) EXPECT_TRUE(filter.AddFilter("LITERAL x"));
  EXPECT_FALSE(filter.AddFilter("LITERAL y"));
  EXPECT_TRUE(filter.TextPasses("y"));
  EXPECT_FALSE(filter.AddFilter(nullptr));
}

}  // namespace
