/*
 * Turns bytes into spaced hex pairs and such text back into bytes.
 */
#include "hextext.h"

#include <cstdio>
#include <sstream>

namespace testenv {

std::string HexText(const uint8* bytes, size_t count) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < count; i++) {
    std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

std::vector<uint8> HexBytes(const std::string& text) {
  std::vector<uint8> bytes;
  std::istringstream in(text);
  // Only the low eight bits are kept, so "1FF" gives FF; std::stoul throws on a word that starts
  // with no hex digit.
  for (std::string pair; in >> pair;) bytes.push_back((uint8)std::stoul(pair, nullptr, 16));
  return bytes;
}

}  // namespace testenv
