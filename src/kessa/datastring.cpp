/*
 * Turns script text into bytes and bytes back into text. ParseDataString collects the bytes in a
 * local vector and appends them to the caller's only after the whole text has been accepted, so an
 * error halfway leaves the caller's vector as it was. What FormatDataString writes,
 * ParseDataString reads back as the same bytes.
 */
#include "kessa/datastring.h"

#include <cstring>

namespace {

bool HexValue(char c, uint8& value) {
  if (c >= '0' && c <= '9') {
    value = (uint8)(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    value = (uint8)(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    value = (uint8)(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool ParseDataString(const char* text, size_t length, std::vector<uint8>& out) {
  static const char c_text_marker[] = "TEXT: ";
  constexpr size_t cMarkerLength = sizeof c_text_marker - 1;
  std::vector<uint8> bytes;
  size_t position = 0;
  while (position < length) {
    // Tested only where a byte would start: "41 TEXT: B" gives 0x41 and 0x42.
    if (length - position >= cMarkerLength && std::memcmp(text + position, c_text_marker, cMarkerLength) == 0) {
      bytes.insert(bytes.end(), (const uint8*)text + position + cMarkerLength, (const uint8*)text + length);
      position = length;
      break;
    }
    uint8 high = 0;
    uint8 low = 0;
    if (length - position < 2 || !HexValue(text[position], high) || !HexValue(text[position + 1], low)) return false;
    bytes.push_back((uint8)(high << 4 | low));
    position += 2;
    if (position == length) break;
    if (text[position] != ' ') return false;
    position++;
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
  return true;
}

std::string FormatDataString(const uint8* bytes, size_t count) {
  static const char c_digits[] = "0123456789ABCDEF";
  std::string text;
  if (count == 0) return text;
  // Three bytes take 8 characters. With a count of 0 the size would wrap, hence the early return.
  text.reserve(count * 3 - 1);
  for (size_t index = 0; index < count; index++) {
    if (index > 0) text += ' ';
    text += c_digits[bytes[index] >> 4];
    text += c_digits[bytes[index] & 15];
  }
  return text;
}
