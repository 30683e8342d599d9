// The transport protocol setting: its text form both ways (the 'prot' item
// of requests), the packed form of in-process messages, and the comparison
// windows use to ask whether a transport is in the state they need.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "assertcollector.h"
#include "btclientserver/tranprotocol.h"

namespace {

using testenv::AssertCollector;

// The buffer is filled with 'x' first, so the returned string is right only if WriteText puts in
// its own terminator. A zeroed buffer would hide a missing one.
std::string Text(const TranProtocol_t& value) {
  char buffer[TranProtocol_t::cTextBufferSize];
  std::memset(buffer, 'x', sizeof(buffer));
  value.WriteText(buffer);
  return buffer;
}

// Text and written differ where several spellings give one value: 0x1C200 is 115200, so that row
// is written back in decimal.
struct ParsedCase {
  const char* text;
  BTTransportProtocol_t protocol;
  uint32 rate;
  bool flow_control;
  bool slip;
  const char* written;  // the text the value writes back
};

const ParsedCase cParsed[] = {
    {"Download@115200", eBTTP_download, 115200, true, false, "Download@115200"},
    {"Download@115200nfc", eBTTP_download, 115200, false, false, "Download@115200nfc"},
    {"Download@115200slip", eBTTP_download, 115200, false, true, "Download@115200slip"},
    {"Download@921600slip", eBTTP_download, 921600, false, true, "Download@921600slip"},
    {"Download@0x1C200", eBTTP_download, 115200, true, false, "Download@115200"},
    {"Download@75", eBTTP_download, 75, true, false, "Download@75"},
    {"Download@8000000", eBTTP_download, 8000000, true, false, "Download@8000000"},
    {"Download@8000000nfc", eBTTP_download, 8000000, false, false, "Download@8000000nfc"},
    // Both suffixes are taken from the end: "nfc" first, then "slip"; SLIP wins
    // when the value is written.
    {"Download@960slipnfc", eBTTP_download, 960, false, true, "Download@960slip"},
    {"Download", eBTTP_download, 0, true, false, "Download"},
    {"HCI", eBTTP_hci, 0, true, false, "HCI"},
    {"Idle", eBTTP_idle, 0, true, false, "Idle"},
};

// Each row is parsed over a value that already holds a rate, SLIP on and flow control off.
// "Download" therefore passes only if ParseText resets the rate to 0, flow control to on and SLIP
// to off, instead of setting just what the text mentions.
TEST(TranProtocolText, ParsesAndWritesBack) {
  for (const ParsedCase& c : cParsed) {
    SCOPED_TRACE(c.text);
    TranProtocol_t value(eBTTP_hci, 3000000, false, true);
    ASSERT_TRUE(value.ParseText(c.text));
    EXPECT_EQ(c.protocol, value.Protocol());
    EXPECT_EQ(c.rate, value.BaudRate());
    EXPECT_EQ(c.flow_control, value.FlowControl());
    EXPECT_EQ(c.slip, value.Slip());
    EXPECT_EQ(c.written, Text(value));
  }
}

// The parser accepts at most 19 characters, the length of "Download@8000000nfc", while WriteText
// can produce 20. A seven-digit rate with "slip" can thus be written but not read back. Rates must
// lie in 75 to 8000000, and an explicit 0 is refused although a bare "Download" gives rate 0.
TEST(TranProtocolText, RefusedTextsLeaveTheValueUnchanged) {
  const char* const refused[] = {
      "Download@1000000slip",  // 20 characters: too long even though the rate is valid
      "Download@3000000slip",
      "Download@74",
      "Download@8000001",
      "Download@0",
      "Download@",
      "Download@nfc",
      "Download@slip",
      "Download@115200xyz",
      "Download@-9600",
      "Download@ 9600",
      "Download@9600 ",
      "Download@0x",
      "Download@99999999999",
      "download",
      "hci",
      "HCI ",
      " HCI",
      "Idle\n",
      "Downloadx",
      "",
  };
  AssertCollector asserts;
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    // No field but the protocol could pass by accident: rate, flow control and SLIP all differ
    // from the constructor defaults, so a parser that cleared them before failing would be
    // noticed.
    TranProtocol_t value(eBTTP_hci, 3000000, false, true);
    EXPECT_FALSE(value.ParseText(text));
    EXPECT_EQ(eBTTP_hci, value.Protocol());
    EXPECT_EQ(3000000u, value.BaudRate());
    EXPECT_FALSE(value.FlowControl());
    EXPECT_TRUE(value.Slip());
  }
  TranProtocol_t value(eBTTP_idle);
  EXPECT_FALSE(value.ParseText(nullptr));
  // Bad text, null included, is reported by the return value alone. It is ordinary input here, not
  // a programming error, so no assertion may be raised.
  EXPECT_EQ(0u, asserts.count());
}

TEST(TranProtocolText, WriterRules) {
  // SLIP wins over flow control; no suffix for flow control; "nfc" otherwise.
  EXPECT_EQ("Download@921600slip", Text(TranProtocol_t(eBTTP_download, 921600, true, true)));
  EXPECT_EQ("Download@921600", Text(TranProtocol_t(eBTTP_download, 921600, true, false)));
  // The "nfc" suffix appears only when both flags are off, because SLIP is tested first.
  EXPECT_EQ("Download@921600nfc", Text(TranProtocol_t(eBTTP_download, 921600, false, false)));
  // HCI and idle never show a rate or flags.
  EXPECT_EQ("HCI", Text(TranProtocol_t(eBTTP_hci, 115200, false, true)));
  EXPECT_EQ("Idle", Text(TranProtocol_t(eBTTP_idle, 115200, false, false)));
  // The longest text fills the buffer exactly.
  EXPECT_EQ("Download@8000000slip", Text(TranProtocol_t(eBTTP_download, 8000000, false, true)));
}

// The full text would be "Download@4294967295slip", 23 characters plus the terminator. The buffer
// holds 20 plus the terminator, so the writer has to cut the suffix down to its first letter.
TEST(TranProtocolText, WriterStaysInsideItsBufferWhateverTheFieldsHold) {
  AssertCollector asserts;
  TranProtocol_t value(eBTTP_download, 115200, true, true);
  // The constructor asserts on a rate outside the range, so the setter is the way to get one into
  // the object without an assertion before the write.
  value.SetBaudRate(4294967295u);  // the setter checks nothing
  // The four extra bytes catch an overrun: the one just past the official size must still be '#'
  // after the call.
  char buffer[TranProtocol_t::cTextBufferSize + 4];
  std::memset(buffer, '#', sizeof(buffer));
  value.WriteText(buffer);
  EXPECT_EQ(std::string("Download@4294967295s"), buffer);
  EXPECT_EQ('#', buffer[TranProtocol_t::cTextBufferSize]);
  // The count is looked up by the text of the asserted condition, so rewording that condition in
  // the class means changing the string here too. The assertion does not stop the writer, which
  // still produced the text checked above.
  EXPECT_EQ(1u, asserts.count(
                    "m_baud_rate == 0 || (m_baud_rate >= cBTTS_min_baud_rate && m_baud_rate <= cBTTS_max_baud_rate)"));

  // A protocol the writer does not know writes the empty text.
  asserts.clear();
  EXPECT_EQ("", Text(TranProtocol_t(eBTTP_changing)));
  EXPECT_EQ(1u, asserts.count("Unhandled protocol type"));
}

TEST(TranProtocolPacked, Layout) {
  // Rate in bits 0-23, protocol in 24-29, SLIP bit 30, flow control bit 31.
  EXPECT_EQ(0x81000000u, TranProtocol_t(eBTTP_hci).Pack());
  EXPECT_EQ(0x80000000u, TranProtocol_t(eBTTP_idle).Pack());
  // The rate 921600 is 0xE1000, so the whole word is 0x420E1000: SLIP bit, protocol 2, then the
  // rate.
  EXPECT_EQ(0x02000000u | 921600u | 0x40000000u, TranProtocol_t(eBTTP_download, 921600, false, true).Pack());
  EXPECT_EQ(0x02000000u | 8000000u | 0x80000000u, TranProtocol_t(eBTTP_download, 8000000, true, false).Pack());

  // Unpack is checked against a literal word, so a mistake made the same way in Pack and Unpack
  // cannot cancel out. The start value differs from the expected one in all four fields.
  TranProtocol_t unpacked(eBTTP_idle);
  unpacked.Unpack(0x40000000u | (2u << 24) | 921600u);
  EXPECT_EQ(eBTTP_download, unpacked.Protocol());
  EXPECT_EQ(921600u, unpacked.BaudRate());
  EXPECT_TRUE(unpacked.Slip());
  EXPECT_FALSE(unpacked.FlowControl());
}

TEST(TranProtocolPacked, RoundTripsEveryField) {
  // The packed form keeps SLIP and flow control as separate bits, so both may be on at once and
  // survive, unlike in the text form. The rates include 0 and both ends of the valid range.
  const TranProtocol_t values[] = {
      TranProtocol_t(eBTTP_idle, 0, false, false),       TranProtocol_t(eBTTP_hci, 0, true, false),
      TranProtocol_t(eBTTP_hci, 3000000, false, true),   TranProtocol_t(eBTTP_download, 75, true, true),
      TranProtocol_t(eBTTP_download, 8000000, false, false),
  };
  for (const TranProtocol_t& value : values) {
    TranProtocol_t copy(eBTTP_idle);
    copy.Unpack(value.Pack());
    EXPECT_EQ(value.Protocol(), copy.Protocol());
    EXPECT_EQ(value.BaudRate(), copy.BaudRate());
    EXPECT_EQ(value.FlowControl(), copy.FlowControl());
    EXPECT_EQ(value.Slip(), copy.Slip());
  }
}

TEST(TranProtocolPacked, ValuesThatDoNotFitAreAssertions) {
  AssertCollector asserts;
  // Six bits hold protocols 0 to 63. The value of eBTTP_changing has bits above those, so this
  // passing state cannot be packed without an assertion.
  TranProtocol_t(eBTTP_changing).Pack();
  EXPECT_EQ(1u, asserts.count("!(m_protocol & 0xFFFFFFC0)"));

  TranProtocol_t big(eBTTP_download);
  // 0x01000000 is the smallest rate that needs a 25th bit. Pack checks only that the rate fits its
  // field, not that it lies in the valid range.
  big.SetBaudRate(0x01000000);
  big.Pack();
  EXPECT_EQ(1u, asserts.count("!(m_baud_rate & 0xFF000000)"));

  TranProtocol_t unpacked(eBTTP_idle);
  // A rate of 74 fits the 24 bits but is one below the minimum, so Unpack applies the range check
  // that Pack leaves out.
  unpacked.Unpack((1u << 24) | 74u);
  EXPECT_EQ(1u, asserts.count(
                    "m_baud_rate == 0 || (m_baud_rate >= cBTTS_min_baud_rate && m_baud_rate <= cBTTS_max_baud_rate)"));

  TranProtocol_t constructed(eBTTP_download, 8000001, true, false);
  EXPECT_EQ(1u, asserts.count("baud_rate == 0 || (baud_rate >= cBTTS_min_baud_rate && baud_rate <= cBTTS_max_baud_rate)"));
  // The total proves that each of the four steps raised its one expected assertion and nothing
  // else.
  EXPECT_EQ(4u, asserts.count());
}

// Equality here means "compatible" and is not transitive: idle and HCI both match changing but not
// each other, and 115200 and 921600 both match a download without a rate. Don't use it for
// sorting, lookup or removing duplicates. Rate and flags count only when the protocols agree, are
// not idle and both sides have a rate.
TEST(TranProtocolCompare, Table) {
  const TranProtocol_t changing(eBTTP_changing);
  const TranProtocol_t idle(eBTTP_idle);
  const TranProtocol_t idle_odd(eBTTP_idle, 9600, false, true);
  const TranProtocol_t hci(eBTTP_hci);
  const TranProtocol_t hci_3m(eBTTP_hci, 3000000, true, false);
  const TranProtocol_t hci_3m_nfc(eBTTP_hci, 3000000, false, false);
  const TranProtocol_t download(eBTTP_download);
  const TranProtocol_t dl_115k(eBTTP_download, 115200, true, false);
  const TranProtocol_t dl_115k_nfc(eBTTP_download, 115200, false, false);
  const TranProtocol_t dl_115k_slip(eBTTP_download, 115200, false, true);
  const TranProtocol_t dl_921k(eBTTP_download, 921600, true, false);

  struct Case {
    // The rows hold references, so the operands have to be named objects that outlive the table.
    const TranProtocol_t& a;
    const TranProtocol_t& b;
    bool equal;
    const char* what;
  } cases[] = {
      {changing, idle, true, "changing matches idle"},
      {hci_3m, changing, true, "changing matches HCI (either side)"},
      {changing, dl_115k_slip, true, "changing matches download"},
      {idle, hci, false, "protocols differ"},
      {hci, download, false, "protocols differ"},
      {idle, idle_odd, true, "idle ignores rate and flags"},
      {hci, hci_3m_nfc, true, "no rate matches any rate and flags"},
      {download, dl_115k_slip, true, "no rate matches any rate and flags"},
      {dl_921k, download, true, "no rate on the right side"},
      {dl_115k, dl_115k, true, "same setting"},
      {dl_115k, dl_115k_nfc, false, "flow control differs"},
      {dl_115k_nfc, dl_115k_slip, false, "SLIP differs"},
      {dl_115k, dl_921k, false, "rates differ"},
      {hci_3m, hci_3m_nfc, false, "HCI with rates compares the flags too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.equal, c.a == c.b);
    // Both operators run on every row, so a change to one that is not mirrored in the other fails
    // here.
    EXPECT_EQ(!c.equal, c.a != c.b);
  }
}

TEST(TranProtocolValue, ConstructorsAndSetters) {
  // With only a protocol given, the rate is 0, which the comparison treats as "any rate".
  TranProtocol_t plain(eBTTP_download);
  EXPECT_EQ(0u, plain.BaudRate());
  EXPECT_TRUE(plain.FlowControl());
  EXPECT_FALSE(plain.Slip());

  TranProtocol_t value(eBTTP_download, 115200, true, false);
  value.SetSlip(true);
  value.SetFlowControl(false);
  value.SetBaudRate(3000000);
  EXPECT_EQ("Download@3000000slip", Text(value));
  TranProtocol_t copy = value;
  EXPECT_EQ(3000000u, copy.BaudRate());
  EXPECT_TRUE(copy.Slip());
  EXPECT_FALSE(copy.FlowControl());
}

}  // namespace
