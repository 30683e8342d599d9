#include "win32support/stringformat.h"

#include <cstdarg>
#include <cstdio>

std::string Format(const char* format, ...) {
  // Most texts fit the stack buffer and are rendered once; a longer one is
  // rendered again at its measured length.
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int needed = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (needed < 0) return std::string();
  if ((size_t)needed < sizeof buffer) return std::string(buffer, (size_t)needed);
  std::string text((size_t)needed + 1, '\0');
  va_start(args, format);
  vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  text.resize((size_t)needed);
  return text;
}
