#pragma once
// Bytes as hex text and back, the way the tests write packets: upper-case
// pairs with one space between ("01 03 0C 00").
#include <cstddef>
#include <string>
#include <vector>

#include "win32support/supportdefs.h"

namespace testenv {
std::string HexText(const uint8* bytes, size_t count);
inline std::string HexText(const std::vector<uint8>& bytes) { return HexText(bytes.data(), bytes.size()); }
// Pairs separated by white space ("03 0C 00", "3 c 0") as bytes.
std::vector<uint8> HexBytes(const std::string& text);
}  // namespace testenv
