#pragma once
// printf-style formatting into a std::string, for messages and log records
// that are built from pieces.
#include <string>

// The formatted text, of any length; empty when the format cannot be rendered.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
