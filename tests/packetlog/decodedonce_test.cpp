// An HCI event decoded once for the log and the script clients writes the
// same record as the log's own decode; the texts the writer now builds
// without printf are the texts printf made.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "btclientserver/btdecodedevent.h"
#include "packetlogtest.h"

using namespace packetlogtest;

namespace {

// Checks that one shared decode of an HCI event gives every consumer what a decode of its own
// would give, and that hand-built number, time and byte texts equal what snprintf makes. The
// shared object is started with the event's bytes, replayed to a field recorder and then handed to
// a log writer, whose record is compared with that of a writer decoding alone. A packet with other
// bytes must bypass the shared decode. The fixture loads the HCI definitions once, before the
// first of its tests; the tests of plain formatting run without them.
class DecodedOnceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoadShippedHCIDefinitions(); }
};

// Records the field calls a decode hands over, as text.
class FieldRecorder : public HCIDecoder_t {
 public:
  std::vector<std::string> fields;
  void HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                       const char* note) override {
    // Null pointers become "(null)" because building a std::string from null is undefined, and
    // because a null text must stay distinguishable from an empty one when two recordings are
    // compared.
    fields.push_back(std::string(name ? name : "(null)") + "|" + std::to_string(value) + "|" + std::to_string(count) +
                     "|" + (is_signed ? "s" : "u") + "|" + (text ? text : "(null)") + "|" + (note ? note : "(null)"));
  }
};

TEST_F(DecodedOnceTest, TheSharedDecodeGivesTheRecordAndFieldsOfAnOwnDecode) {
  const std::vector<std::string> events = {
      "0E 0A 01 09 10 00 11 22 33 44 55 66",                 // Command Complete of Read_BD_ADDR
      "0F 04 00 01 01 04",                                   // Command Status
      "02 0F 01 02 00 9A 78 56 34 01 00 00 0C 02 5A 12 30",  // Inquiry Result
      "13 05 01 03 00 01 00",                                // Number Of Completed Packets
      "0E 04 01 03 0C 00",                                   // Command Complete of Reset
      "0E 04 01 FF FF 00",                                   // Command Complete of an unknown command
      "13 03 02 03 00",                                      // parameters shorter than the description
      "0F 06 00 01 01 04 AA BB",                             // bytes beyond the description
      "FE 01 00",                                            // no such event
  };
  // The malformed entries matter as much as the good ones. "13 03 02 03 00" announces two handles
  // but ends after the first, and "0F 06 00 01 01 04 AA BB" carries two bytes more than Command
  // Status uses. The shared path must end with the same text and status as the direct one for
  // these too.
  for (const std::string& hex : events) {
    SCOPED_TRACE(hex);
    const std::vector<uint8> bytes = Hex(hex);
    Packet packet(0x0002, bytes);

    StringWriter own;
    const std::string expected = own.Write(packet.record);
    FieldRecorder direct;
    // The status is kept for comparison and not required to be success, since the list holds a
    // truncated event and an unknown one.
    const status_t direct_status = direct.DecodeEvent(bytes.data(), (int32)bytes.size());

    // The hub hands the event's own bytes; the log's packet holds a copy.
    DecodedHCIEvent_t decoded;
    decoded.Start(bytes.data(), (int32)bytes.size());
    FieldRecorder client;
    // The replay runs before the shared writer, so the count of 1 checked at the end shows that
    // writing the record did not make the shared object decode a second time.
    EXPECT_EQ(direct_status, decoded.ReplayTo(client));
    EXPECT_EQ(direct.fields, client.fields);
    StringWriter shared;
    shared.UseDecodedEvent(&decoded);
    EXPECT_EQ(expected, shared.Write(packet.record));
    EXPECT_EQ(1, decoded.DecodeCount()) << "decoded once for both";
  }
}

// The match depends on length and content. Against the six current bytes, one case has another
// event code, one differs only in its last byte (12 for 00) and one stops after five bytes; each
// must produce the record of a writer without a shared decode.
TEST_F(DecodedOnceTest, APacketOfOtherBytesIsDecodedOnItsOwn) {
  const std::vector<uint8> current = Hex("0E 04 01 03 0C 00");
  DecodedHCIEvent_t decoded;
  decoded.Start(current.data(), (int32)current.size());
  struct Case {
    const char* what;
    std::vector<uint8> bytes;
  };
  const std::vector<Case> cases = {
      {"another event", Hex("0F 04 00 01 01 04")},
      {"same start, other status", Hex("0E 04 01 03 0C 12")},
      {"a prefix of it", Hex("0E 04 01 03 0C")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packet packet(0x0002, c.bytes);
    StringWriter own, shared;
    shared.UseDecodedEvent(&decoded);
    EXPECT_EQ(own.Write(packet.record), shared.Write(packet.record));
  }
  // Start alone decodes nothing, and neither do packets that fail to match, so the count is still
  // zero here.
  EXPECT_EQ(0, decoded.DecodeCount());
  // Once forgotten, not even the same bytes are taken from it.
  decoded.Forget();
  EXPECT_FALSE(decoded.Holds(current.data(), (int32)current.size()));
}

TEST(PacketTextsWithoutPrintf, NumbersAreThoseOfTheFormats) {
  RecordingDecoder decoder;
  // The values sit around the digit and sign boundaries. 0xFFFFFFFB, for example, must read "N =
  // 0xFFFFFFFB (4294967291)" in the unsigned form and "N = -5" in the signed one.
  const std::vector<uint32> values = {0, 1, 9, 10, 255, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFB, 0xFFFFFFFF, 4105};
  for (uint32 value : values) {
    SCOPED_TRACE(value);
    char buffer[128], expected[128];
    decoder.FormatNamedValue(buffer, sizeof buffer, "N", value, true, false, nullptr, nullptr);
    snprintf(expected, sizeof expected, "N = 0x%X (%u)", value, value);
    EXPECT_STREQ(expected, buffer);
    decoder.FormatNamedValue(buffer, sizeof buffer, "N", value, true, true, nullptr, nullptr);
    snprintf(expected, sizeof expected, "N = %d", (int32)value);
    EXPECT_STREQ(expected, buffer);
  }
}

TEST(PacketTextsWithoutPrintf, HeaderTimesAreThoseOfTheFormat) {
  struct Case {
    uint16 year;
    uint8 month, day, hour, minute, second;
    uint32 microseconds;
  };
  // The year is cut to two digits, so 2107 gives "07". Three digits is only the least width of the
  // fraction: 9000 microseconds give "009", 1000000 give "1000" and 4294967295 give "4294967".
  const std::vector<Case> cases = {
      {2016, 3, 14, 9, 5, 27, 123456}, {2000, 1, 1, 0, 0, 0, 0},        {2099, 12, 31, 23, 59, 59, 999999},
      {2107, 10, 9, 10, 10, 10, 9000}, {1970, 7, 4, 12, 1, 2, 1000000}, {2024, 2, 29, 1, 2, 3, 4294967295u},
  };
  for (const Case& c : cases) {
    TimeStamp_t t{};
    t.year = c.year;
    t.month = c.month;
    t.day = c.day;
    t.hour = c.hour;
    t.minute = c.minute;
    t.second = c.second;
    t.microseconds = c.microseconds;
    char time_text[96];
    snprintf(time_text, sizeof time_text, "com1: %d/%d/%02d %d:%02d:%02d.%03d", t.month, t.day, t.year % 100, t.hour,
             t.minute, t.second, (int)(t.microseconds / 1000));
    std::string expected = time_text;
    if (expected.size() > 47) expected.resize(47);
    // A header has a fixed width of 48 characters. Limiting the text to 47 first leaves at least
    // one blank at its end, and the 49th byte of the buffer takes the terminator.
    expected.resize(48, ' ');
    char header[49];
    BTPacketWriter_t::FormatRecordHeader(header, "com1", t, true);
    EXPECT_EQ(expected, header);
  }
}

TEST(PacketTextsWithoutPrintf, RawByteHeadersAreThoseOfTheFormats) {
  const uint8 bytes[11] = {0x00, 0x0F, 0x10, 0x9A, 0xFF, 0x01, 0xA0, 0x5C, 0xC0, 0x7E, 0x33};
  struct Case {
    const char* format;
    int32 length;
  };
  const std::vector<Case> cases = {
      {"[%02X]", 1},
      {"[%02X %02X]", 2},
      {"[%02X %02X %02X]", 3},
      {"%02X %02X / %02X %02X: [%02X %02X %02X %02X]", 8},
      {"%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", 11},
      {"[%02x %2X]", 2},  // not the usual form: printf's own
      {"[%02X %%]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // The two buffers start out different, so a call that writes nothing cannot pass by matching
    // an untouched expectation.
    char ours[128] = "x", expected[128] = "";
    BTPacketDecoder_t::GenerateHeaderFormat(c.format, bytes, ours, c.length);
    // snprintf needs each byte as its own argument, while the tested function takes an array and a
    // count, so each length in the table needs a case here. For "[%02x %2X]" the bytes 00 and 0F
    // give "[00  F]", padded with a blank and not a zero.
    switch (c.length) {
      case 1:
        snprintf(expected, sizeof expected, c.format, bytes[0]);
        break;
      case 2:
        snprintf(expected, sizeof expected, c.format, bytes[0], bytes[1]);
        break;
      case 3:
        snprintf(expected, sizeof expected, c.format, bytes[0], bytes[1], bytes[2]);
        break;
      case 8:
        snprintf(expected, sizeof expected, c.format, bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5],
                 bytes[6], bytes[7]);
        break;
      case 11:
        snprintf(expected, sizeof expected, c.format, bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5],
                 bytes[6], bytes[7], bytes[8], bytes[9], bytes[10]);
        break;
    }
    EXPECT_STREQ(expected, ours);
  }
}

}  // namespace
