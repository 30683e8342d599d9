// Numbers written as text without a format string, for the packet log's hot
// paths: the same characters printf would write, without its parsing.
#pragma once

#include "win32support/supportdefs.h"

// printf's "%0*u": at least min_digits digits, zeros in front; the count
// written (no terminator).
inline int32 WriteDecimal(char* out, uint32 value, int32 min_digits = 1) {
  char digits[10];
  int32 n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  int32 length = 0;
  for (int32 pad = n; pad < min_digits; pad++) out[length++] = '0';
  while (n > 0) out[length++] = digits[--n];
  return length;
}

// printf's "%X": upper-case hexadecimal digits without leading zeros.
inline int32 WriteHex(char* out, uint32 value) {
  static const char c_digits[] = "0123456789ABCDEF";
  char digits[8];
  int32 n = 0;
  do {
    digits[n++] = c_digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  int32 length = 0;
  while (n > 0) out[length++] = digits[--n];
  return length;
}
