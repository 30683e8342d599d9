// The transport identifier parser: kinds, the strict serial reading, the
// rate text and suffix, the saturating number reader, and the identifier a
// serial port's settings build.
#include "btprotocol/transportidentifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Prefixes are case-sensitive and must start the string, so a leading space gives unknown. What
// follows the prefix is not examined, and "usb" or "com7" alone is enough. "none" is the exception
// and has to be the whole string.
TEST(TransportIdentifier, KindsByPrefix) {
  const struct {
    const char* identifier;
    TransportKind_t kind;
  } cases[] = {
      {"usb0", eTK_usb},      {"usb", eTK_usb},         {"sdio12", eTK_sdio},        {"net127.0.0.1", eTK_net},
      {"net", eTK_net},       {"com3@115200", eTK_com}, {"com7", eTK_com},           {"none", eTK_none},
      {"nonex", eTK_unknown}, {"non", eTK_unknown},     {"USB0", eTK_unknown},       {"Com3@115200", eTK_unknown},
      {"sdi1", eTK_unknown},  {"", eTK_unknown},        {" com3@9600", eTK_unknown}, {"tcp1", eTK_unknown},
  };
  for (const auto& c : cases) {
    // Every predicate is checked on every row, so it must be true for its own kind and false for
    // all others, including none and unknown.
    EXPECT_EQ(c.kind, TransportKindOf(c.identifier)) << c.identifier;
    EXPECT_EQ(c.kind == eTK_com, IsSerialIdentifier(c.identifier)) << c.identifier;
    EXPECT_EQ(c.kind == eTK_net, IsNetIdentifier(c.identifier)) << c.identifier;
    EXPECT_EQ(c.kind == eTK_usb, IsUSBIdentifier(c.identifier)) << c.identifier;
    EXPECT_EQ(c.kind == eTK_sdio, IsSDIOIdentifier(c.identifier)) << c.identifier;
  }
  EXPECT_EQ(eTK_unknown, TransportKindOf(nullptr));
  EXPECT_FALSE(IsSerialIdentifier(nullptr));
  // Each prefix must lead back to its own kind. A "1" is appended to mimic a real identifier,
  // except for none, which would become unknown.
  for (TransportKind_t kind : {eTK_usb, eTK_sdio, eTK_net, eTK_com, eTK_none})
    EXPECT_EQ(kind, TransportKindOf((std::string(TransportKindPrefix(kind)) + (kind == eTK_none ? "" : "1")).c_str()));
}

// Ports end at 249, and the '@' is required. The rate only has to fit 32 bits: "com5@nfc" reads as
// rate 0 and 4294967295 is accepted, so a caller needing a usable baud rate must check the range
// itself. Port 4294967299 is 2^32 + 3 and would pass as port 3 if the number wrapped.
TEST(TransportIdentifier, StrictSerialReading) {
  const struct {
    const char* identifier;
    bool valid;
    uint32 port, rate;
    bool flow, slip;
  } cases[] = {
      {"com1@115200", true, 1, 115200, true, false},
      {"com0@75", true, 0, 75, true, false},
      {"com249@8000000nfc", true, 249, 8000000, false, false},
      {"com12@3000000slip", true, 12, 3000000, false, true},
      {"com007@9600", true, 7, 9600, true, false},
      {"com5@nfc", true, 5, 0, false, false},
      {"com5@4294967295", true, 5, 4294967295u, true, false},
      {"com5@4294967296", false, 0, 0, false, false},
      {"com250@9600", false, 0, 0, false, false},
      {"com4294967299@9600", false, 0, 0, false, false},
      {"com@9600", false, 0, 0, false, false},
      {"com5", false, 0, 0, false, false},
      {"com5#9600", false, 0, 0, false, false},
      {"com5@9600NFC", false, 0, 0, false, false},
      {"com5@9600nfcx", false, 0, 0, false, false},
      {"com5@9600 slip", false, 0, 0, false, false},
      {"usb5@9600", false, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SerialIdentifier_t serial;
    // A mismatch ends the test, because the fields below mean nothing unless the parse succeeded.
    ASSERT_EQ(c.valid, ParseSerialIdentifier(c.identifier, serial)) << c.identifier;
    // Nothing is checked about the output after a refusal, so callers should not rely on its
    // contents then.
    if (!c.valid) continue;
    EXPECT_EQ(c.port, serial.port) << c.identifier;
    EXPECT_EQ(c.rate, serial.baud_rate) << c.identifier;
    EXPECT_EQ(c.flow, serial.flow_control) << c.identifier;
    EXPECT_EQ(c.slip, serial.slip) << c.identifier;
  }
  SerialIdentifier_t serial;
  EXPECT_FALSE(ParseSerialIdentifier(nullptr, serial));
}

TEST(TransportIdentifier, RateTextSuffixesAndBuiltIdentifiers) {
  EXPECT_STREQ("115200nfc", SerialRateText("com3@115200nfc"));
  // An empty string means the '@' is there with nothing after it. Null means there is no '@' or
  // the identifier is not a serial one.
  EXPECT_STREQ("", SerialRateText("com3@"));
  EXPECT_EQ(nullptr, SerialRateText("com3"));
  EXPECT_EQ(nullptr, SerialRateText("net1.2.3.4@5"));
  EXPECT_EQ(nullptr, SerialRateText(nullptr));

  const struct {
    const char* suffix;
    bool known, flow, slip;
  } suffixes[] = {{"", true, true, false},    {"nfc", true, false, false}, {"slip", true, false, true},
                  {"NFC", false, true, true}, {"sli", false, true, true},  {"nfcslip", false, true, true}};
  for (const auto& s : suffixes) {
    // No known suffix yields both flags on, so finding both still true shows that neither was
    // touched. The suffix must match as a whole: "nfcslip" is unknown.
    bool flow = true, slip = true;  // unchanged by an unknown suffix
    EXPECT_EQ(s.known, SerialSuffixSettings(s.suffix, flow, slip)) << s.suffix;
    EXPECT_EQ(s.flow, flow) << s.suffix;
    EXPECT_EQ(s.slip, slip) << s.suffix;
  }

  EXPECT_EQ("com3@115200", SerialIdentifier(3, 115200, true, false));
  EXPECT_EQ("com3@115200nfc", SerialIdentifier(3, 115200, false, false));
  // The builder does not apply the reader's port limit: 250 is built here, yet the strict reading
  // refuses "com250".
  EXPECT_EQ("com250@8000000slip", SerialIdentifier(250, 8000000, false, true));
  // What is built reads back as what it was built from.
  for (bool flow : {true, false}) {
    for (bool slip : {false, true}) {
      // No suffix expresses flow control together with SLIP, so that pair could not be read back
      // as it was given.
      if (flow && slip) continue;
      SerialIdentifier_t back;
      ASSERT_TRUE(ParseSerialIdentifier(SerialIdentifier(42, 921600, flow, slip).c_str(), back));
      EXPECT_EQ(42u, back.port);
      EXPECT_EQ(921600u, back.baud_rate);
      EXPECT_EQ(flow, back.flow_control);
      EXPECT_EQ(slip, back.slip);
    }
  }
}

// A digit is added only while the value is still within the limit. With limit 1000, the twenty
// nines grow through 9, 99 and 999 to 9999, then stay there while the remaining digits are
// skipped. A caller detects a number that is too large by comparing the value with the limit.
TEST(TransportIdentifier, NumbersStopGrowingPastTheLimit) {
  const struct {
    const char* text;
    uint64 limit;
    uint64 value;
    size_t used;
  } cases[] = {
      {"", 100, 0, 0},
      {"x12", 100, 0, 0},
      {"250@", 1000, 250, 3},
      {"1000", 1000, 1000, 4},
      {"1001", 1000, 1001, 4},
      {"10000", 1000, 10000, 5},
      {"99999999999999999999", 1000, 9999, 20},  // held just past the limit, never wrapped
      {"4294967296", 0xFFFFFFFFull, 4294967296ull, 10},
      {"00012nfc", 100, 12, 5},
  };
  for (const auto& c : cases) {
    // The start value 77 shows that the output is set to 0 even when the text has no digits.
    uint64 value = 77;
    const char* end = ReadIdentifierDecimal(c.text, c.limit, value);
    EXPECT_EQ(c.value, value) << c.text;
    // The returned pointer is at the first character that is not a digit, even after the value
    // stopped growing. An unmoved pointer tells "no number" apart from a real zero.
    EXPECT_EQ(c.used, (size_t)(end - c.text)) << c.text;
  }
}
