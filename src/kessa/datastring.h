#pragma once
// Data strings: the text form in which scripts write byte sequences. Bytes are
// pairs of hexadecimal digits separated by single blanks (one blank after the
// last is allowed); after any number of bytes "TEXT: " makes every remaining
// character one more byte. The empty text holds no bytes.
#include <string>
#include <vector>

#include "win32support/supportdefs.h"

// Appends the bytes of the text; false (out unchanged) when it is no data string.
bool ParseDataString(const char* text, size_t length, std::vector<uint8>& out);
// Upper-case pairs separated by single blanks.
std::string FormatDataString(const uint8* bytes, size_t count);
