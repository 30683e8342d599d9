/*
 * Decides what stays out of the packet log by comparing packets with stored byte patterns and
 * information lines with stored texts. AddFilter sends each description to one of two fixed-size
 * tables, and a false result means that nothing was stored. Passes and TextPasses each read one
 * table and block at the first match. Texts are upper-cased when stored and again when compared,
 * so the case of ASCII letters does not matter. The filter owns its text copies until it is
 * destroyed.
 */
#include "btclientserver/btblockfilter.h"

#include <cstring>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One token of a byte pattern (begin..end, not terminated): "*" is -1, else a
// hexadecimal byte; -2 when the token is no byte.
int TokenValue(const char* begin, const char* end) {
  if (end - begin == 1 && *begin == '*') return -1;
  const char* p = begin;
  // 0x1F, x1F and 1F all give 31, while a bare 0x has no digits and gives -2.
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
  } else if (p < end && (*p == 'x' || *p == 'X')) {
    p += 1;
  }
  // The digits at the token's start count; what follows them is ignored.
  int value = 0;
  int digits = 0;
  for (; p < end && HexValue(*p) >= 0; ++p, ++digits) {
    value = value * 16 + HexValue(*p);
    // Checked after every digit, so a long token cannot overflow the int. 0FF passes as 255; 100
    // reaches 256 and is refused.
    if (value > 0xFF) return -2;  // stays above 0xFF whatever follows
  }
  return digits > 0 ? value : -2;
}

}  // namespace

BTLogFilter::BTLogFilter() : m_pattern_count(0), m_patterns{}, m_text_count(0), m_texts{} {}

BTLogFilter::~BTLogFilter() {
  for (int32 i = 0; i < m_text_count; i++) delete[] m_texts[i];
}

bool BTLogFilter::AddFilter(const char* description) {
  if (description == nullptr) return false;
  static const char cLiteral[] = "LITERAL ";
  bool literal = true;
  for (int i = 0; i < 8; i++) {
    if (ToUpper(description[i]) != cLiteral[i]) {  // the terminator never matches
      literal = false;
      break;
    }
  }
  if (literal) return AddText(description + 8);
  return AddPattern(description);
}

bool BTLogFilter::AddText(const char* text) {
  if (m_text_count >= cMaxTexts) return false;
  size_t length = strlen(text);
  // A longer text is cut, not refused, and then matches on its first 64 characters.
  if (length > (size_t)cMaxTextLength) length = cMaxTextLength;
  char* copy = new char[length + 1];
  for (size_t i = 0; i < length; i++) copy[i] = ToUpper(text[i]);
  copy[length] = 0;
  m_texts[m_text_count++] = copy;
  return true;
}

bool BTLogFilter::AddPattern(const char* description) {
  // Built locally and copied into the table at the end, so a bad token leaves the stored patterns
  // untouched.
  Pattern_t pattern{};
  int16 count = 0;
  const char* p = description;
  while (count < cMaxPatternLength) {
    while (*p != 0 && IsBlank(*p)) ++p;
    if (*p == 0) break;
    const char* begin = p;
    while (*p != 0 && !IsBlank(*p)) ++p;
    const int value = TokenValue(begin, p);
    if (value == -2) return false;
    pattern.values[count++] = (int16)value;
  }
  if (count == 0) return false;
  if (m_pattern_count >= cMaxPatterns) return false;
  pattern.length = count;
  m_patterns[m_pattern_count++] = pattern;
  return true;
}

bool BTLogFilter::Passes(const uint8* bytes, int32 count) const {
  for (int32 i = 0; i < m_pattern_count; i++) {
    const Pattern_t& pattern = m_patterns[i];
    // The pattern 04 0E * also blocks the two-byte packet 04 0E, as only two values are compared.
    // An empty packet compares nothing, so any stored pattern blocks it.
    const int32 compared = pattern.length < count ? pattern.length : count;
    bool match = true;
    for (int32 j = 0; j < compared; j++) {
      if (pattern.values[j] != -1 && pattern.values[j] != bytes[j]) {
        match = false;
        break;
      }
    }
    if (match) return false;
  }
  return true;
}

bool BTLogFilter::TextPasses(const char* text) const {
  if (m_text_count == 0) return true;
  char upper[256];
  size_t length = 0;
  if (text != nullptr) {
    // Stops at 255 to leave room for the terminator; a null text is searched as an empty string.
    for (; length < 255 && text[length] != 0; length++) upper[length] = ToUpper(text[length]);
  }
  upper[length] = 0;
  for (int32 i = 0; i < m_text_count; i++) {
    if (strstr(upper, m_texts[i]) != nullptr) return false;
  }
  return true;
}
