/*
 * Holds one transport setting and converts it between its fields, a 32-bit word and a short text.
 * Pack and Unpack are inverses for values within range. WriteText and ParseText share the download
 * prefix and the "nfc" and "slip" endings, so a change to one needs the same change in the other.
 * ParseText fills a temporary and assigns it last, which leaves the object untouched when a text
 * is refused. Equality is a loose match, not an identity test.
 */
#include "btclientserver/tranprotocol.h"

#include <cstdio>
#include <cstring>

#include "win32support/assertsupport.h"

namespace {

constexpr uint32 cPackedRateMask = 0x00FFFFFF;
constexpr int cPackedProtocolShift = 24;
constexpr uint32 cPackedProtocolMask = 0x3F;
constexpr uint32 cPackedSlip = 0x40000000;
constexpr uint32 cPackedFlowControl = 0x80000000;

const char cDownloadPrefix[] = "Download@";
constexpr size_t cDownloadPrefixLength = sizeof(cDownloadPrefix) - 1;
// "Download@" + a seven-digit rate + "slip" is 20 characters and already too
// long for the parser; the writer's buffer holds 20 characters and the NUL.
constexpr size_t cMaxParsedLength = 19;

bool EndsWith(const char* text, size_t length, const char* suffix) {
  size_t suffix_length = std::strlen(suffix);
  return length >= suffix_length && std::memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

}  // namespace

TranProtocol_t::TranProtocol_t() : m_baud_rate(0), m_protocol(eBTTP_idle), m_flow_control(true), m_slip(false) {}

TranProtocol_t::TranProtocol_t(BTTransportProtocol_t protocol)
    : m_baud_rate(0), m_protocol(protocol), m_flow_control(true), m_slip(false) {}

TranProtocol_t::TranProtocol_t(BTTransportProtocol_t protocol, uint32 baud_rate, bool flow_control, bool slip)
    : m_baud_rate(baud_rate), m_protocol(protocol), m_flow_control(flow_control), m_slip(slip) {
  ASSERT_TEXT(baud_rate == 0 || (baud_rate >= cBTTS_min_baud_rate && baud_rate <= cBTTS_max_baud_rate),
              "baud_rate == 0 || (baud_rate >= cBTTS_min_baud_rate && baud_rate <= cBTTS_max_baud_rate)");
}

uint32 TranProtocol_t::Pack() const {
  ASSERT_TEXT(!(m_baud_rate & 0xFF000000), "!(m_baud_rate & 0xFF000000)");
  // The cast through int32 extends the sign, so a negative protocol trips this check as well.
  // eBTTP_changing is 127, which has bit 6 set and is caught here; the mask below would turn it
  // into 63.
  ASSERT_TEXT(!((uint32)(int32)m_protocol & 0xFFFFFFC0), "!(m_protocol & 0xFFFFFFC0)");
  // The largest rate, 8,000,000, is 0x7A1200 and fits the 24 bits. Download at 115200 (0x1C200)
  // with flow control on and SLIP off packs to 0x8201C200.
  uint32 packed = (m_baud_rate & cPackedRateMask) | (((uint32)m_protocol & cPackedProtocolMask) << cPackedProtocolShift);
  if (m_slip) packed |= cPackedSlip;
  if (m_flow_control) packed |= cPackedFlowControl;
  return packed;
}

void TranProtocol_t::Unpack(uint32 packed) {
  m_baud_rate = packed & cPackedRateMask;
  ASSERT_TEXT(m_baud_rate == 0 || (m_baud_rate >= cBTTS_min_baud_rate && m_baud_rate <= cBTTS_max_baud_rate),
              "m_baud_rate == 0 || (m_baud_rate >= cBTTS_min_baud_rate && m_baud_rate <= cBTTS_max_baud_rate)");
  // Six bits give 0 to 63, so the int8 cannot turn negative and eBTTP_changing cannot come out.
  // Values above eBTTP_download are stored unchecked.
  m_protocol = (int8)((packed >> cPackedProtocolShift) & cPackedProtocolMask);
  m_slip = (packed & cPackedSlip) != 0;
  m_flow_control = (packed & cPackedFlowControl) != 0;
}

void TranProtocol_t::WriteText(char* buffer) const {
  switch (m_protocol) {
    case eBTTP_hci:
      std::snprintf(buffer, cTextBufferSize, "HCI");
      return;
    case eBTTP_idle:
      std::snprintf(buffer, cTextBufferSize, "Idle");
      return;
    case eBTTP_download:
      ASSERT_TEXT(m_baud_rate == 0 || (m_baud_rate >= cBTTS_min_baud_rate && m_baud_rate <= cBTTS_max_baud_rate),
                  "m_baud_rate == 0 || (m_baud_rate >= cBTTS_min_baud_rate && m_baud_rate <= cBTTS_max_baud_rate)");
      if (m_baud_rate == 0) {
        std::snprintf(buffer, cTextBufferSize, "Download");
      } else {
        // A rate the setter let through may be longer than seven digits: the
        // text is then cut at the buffer's end.
        char text[32];
        // SLIP takes precedence over the flow control flag, which the text then leaves out;
        // ParseText sets flow control off whenever it reads "slip".
        std::snprintf(text, sizeof(text), "%s%u%s", cDownloadPrefix, m_baud_rate,
                      m_slip ? "slip" : (m_flow_control ? "" : "nfc"));
        // Rate 4294967295 with SLIP makes 23 characters, of which 20 are kept:
        // "Download@4294967295s".
        size_t length = strnlen(text, cTextBufferSize - 1);
        std::memcpy(buffer, text, length);
        buffer[length] = 0;
      }
      return;
    default:
      ASSERT_FAILED("Unhandled protocol type");
      // An empty text rather than whatever the buffer held.
      buffer[0] = 0;
      return;
  }
}

bool TranProtocol_t::ParseText(const char* text) {
  if (text == nullptr) return false;
  if (std::strncmp(text, cDownloadPrefix, cDownloadPrefixLength) == 0) {
    size_t length = std::strlen(text);
    if (length > cMaxParsedLength) return false;
    TranProtocol_t parsed(eBTTP_download);
    // Each ending is matched against the current length, not the NUL. In a text ending in
    // "slipnfc" both are therefore stripped, "nfc" first.
    if (EndsWith(text, length, "nfc")) {
      parsed.m_flow_control = false;
      length -= 3;
    } else {
      parsed.m_flow_control = true;
    }
    if (EndsWith(text, length, "slip")) {
      parsed.m_slip = true;
      parsed.m_flow_control = false;
      length -= 4;
    } else {
      parsed.m_slip = false;
    }
    if (length < cDownloadPrefixLength) return false;  // the suffixes overlapped the prefix
    char rate_text[cMaxParsedLength + 1];
    // At most 19 characters less the 9 of the prefix leaves 10 for the rate, well within
    // rate_text.
    size_t rate_length = length - cDownloadPrefixLength;
    std::memcpy(rate_text, text + cDownloadPrefixLength, rate_length);
    rate_text[rate_length] = 0;
    uint32 rate;
    if (!ConvertStringToUINT32(rate_text, rate)) return false;
    // Rate 0 is refused too: a download without a rate is spelled "Download", with no '@'.
    if (rate < cBTTS_min_baud_rate || rate > cBTTS_max_baud_rate) return false;
    parsed.m_baud_rate = rate;
    *this = parsed;
    return true;
  }
  BTTransportProtocol_t protocol;
  if (std::strcmp(text, "Download") == 0)
    protocol = eBTTP_download;
  else if (std::strcmp(text, "HCI") == 0)
    protocol = eBTTP_hci;
  else if (std::strcmp(text, "Idle") == 0)
    protocol = eBTTP_idle;
  else
    return false;
  *this = TranProtocol_t(protocol);
  return true;
}

bool TranProtocol_t::operator==(const TranProtocol_t& other) const {
  // This test must come before the protocols are compared, or a change in progress would look
  // unequal. The relation is not transitive: a download without a rate equals one at 9600 and one
  // at 115200, yet those two differ. It is thus unfit as a key for sorting or hashing.
  if (m_protocol == eBTTP_changing || other.m_protocol == eBTTP_changing) return true;
  if (m_protocol != other.m_protocol) return false;
  if (m_protocol == eBTTP_idle) return true;
  if (m_baud_rate == 0 || other.m_baud_rate == 0) return true;
  return m_baud_rate == other.m_baud_rate && m_flow_control == other.m_flow_control && m_slip == other.m_slip;
}
