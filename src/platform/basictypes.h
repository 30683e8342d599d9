#pragma once
// The integer types and the status codes of the whole system. They stand at
// the bottom of the tree so that the operating-system layer and everything
// above it speak of sizes and failures the same way.
#include <cstdint>

typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;
typedef int8_t int8;
typedef int16_t int16;
typedef int32_t int32;
typedef int64_t int64;

// Every operation that can fail returns a status: zero or positive is success.
// The failure codes of the system itself are named in statuscodes.def, which
// also gives each its message (win32support/usererrortable.cpp).
typedef int32 status_t;

enum : status_t {
  eSTAT_ok = 0,
#define STATUS_CODE(name, code, message) name = (status_t)(code),
#define STATUS_NAME(name, code) name = (status_t)(code),
#include "platform/statuscodes.def"
};

inline constexpr bool success(status_t status) { return status >= 0; }
