#pragma once
// The small support utilities every part uses, over the basic types and status
// codes of platform/basictypes.h.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/basictypes.h"

// Four-character codes: the first character is the most significant byte
// ('open' == 0x6F70656E). Multi-character literals have exactly this value.
inline constexpr uint32 MakeFourCC(char a, char b, char c, char d) {
  return ((uint32)(uint8)a << 24) | ((uint32)(uint8)b << 16) | ((uint32)(uint8)c << 8) | (uint32)(uint8)d;
}

// A pair of signed coordinates; points add componentwise.
//
// Coordinate arithmetic of Point_t and Rect_t wraps around like the 32-bit
// values it stands for, so a rectangle read from a stored blob can never make it
// undefined.
inline constexpr int32 WrappingAdd32(int32 a, int32 b) { return (int32)((uint32)a + (uint32)b); }
inline constexpr int32 WrappingSub32(int32 a, int32 b) { return (int32)((uint32)a - (uint32)b); }

struct Point_t {
  int32 x;
  int32 y;

  constexpr bool operator==(const Point_t& other) const = default;
  constexpr Point_t& operator+=(const Point_t& other) {
    x = WrappingAdd32(x, other.x);
    y = WrappingAdd32(y, other.y);
    return *this;
  }
};
inline constexpr Point_t operator+(Point_t a, const Point_t& b) { return a += b; }

// A rectangle of signed coordinates; right and bottom are inclusive, so a
// rectangle with left == right is one pixel wide. Kept as four int32 in this
// order with nothing else: containers store it as those 16 bytes.
struct Rect_t {
  int32 left;
  int32 top;
  int32 right;
  int32 bottom;

  constexpr bool operator==(const Rect_t& other) const = default;

  constexpr int32 Width() const { return WrappingAdd32(WrappingSub32(right, left), 1); }
  constexpr int32 Height() const { return WrappingAdd32(WrappingSub32(bottom, top), 1); }
  constexpr Point_t TopLeft() const { return Point_t{left, top}; }

  // Moves the rectangle so that its top-left corner lies at the point; the size stays.
  constexpr void MoveTo(const Point_t& top_left) {
    right = WrappingAdd32(top_left.x, WrappingSub32(right, left));
    bottom = WrappingAdd32(top_left.y, WrappingSub32(bottom, top));
    left = top_left.x;
    top = top_left.y;
  }

  // Offsets every edge by the point.
  constexpr Rect_t& operator+=(const Point_t& offset) {
    left = WrappingAdd32(left, offset.x);
    right = WrappingAdd32(right, offset.x);
    top = WrappingAdd32(top, offset.y);
    bottom = WrappingAdd32(bottom, offset.y);
    return *this;
  }

  // Becomes the smallest rectangle that contains both.
  constexpr Rect_t& operator|=(const Rect_t& other) {
    if (other.left < left) left = other.left;
    if (other.top < top) top = other.top;
    if (other.right > right) right = other.right;
    if (other.bottom > bottom) bottom = other.bottom;
    return *this;
  }
};
inline constexpr Rect_t operator+(Rect_t rect, const Point_t& offset) { return rect += offset; }
inline constexpr Rect_t operator|(Rect_t a, const Rect_t& b) { return a |= b; }

// ---- Message boxes -------------------------------------------------------
// The answer of a box is one bit per button; a set of buttons is the sum of its bits.
enum : uint32 {
  eMBA_ok = 1,
  eMBA_cancel = 2,
  eMBA_abort = 4,
  eMBA_retry = 8,
  eMBA_ignore = 16,
  eMBA_yes = 32,
  eMBA_no = 64,
};
enum : uint32 {
  eMBB_ok = eMBA_ok,                                      // 1
  eMBB_ok_cancel = eMBA_ok | eMBA_cancel,                 // 3
  eMBB_abort_retry_ignore = eMBA_abort | eMBA_retry | eMBA_ignore,  // 28
  eMBB_yes_no = eMBA_yes | eMBA_no,                       // 96
  eMBB_yes_no_cancel = eMBA_yes | eMBA_no | eMBA_cancel,  // 98
};
enum : int {
  eMBI_question = 0,
  eMBI_information = 1,
  eMBI_warning = 2,
  eMBI_error = 3,
};

// Owner window of boxes shown without one (the main frame once it exists), and
// the application's "draining asynchronous messages" flag that a box clears.
extern void* g_message_box_owner;
extern bool* g_message_drain_flag;

// Shows a box through the box presenter and returns the answer bit.
uint32 ShowMessageBox(void* owner, const char* caption, const char* text, int icon_kind, uint32 buttons);

// ---- Program path and folders --------------------------------------------
status_t GetApplicationPath(std::string& out);
status_t GetApplicationFolder(std::string& out);
status_t FindExistingFolder(const char* path, std::string& out);

// ---- Texts ---------------------------------------------------------------
const char* FindSubstringNoCase(const char* text, const char* pattern);
char* DuplicateString(const char* text);  // freed with delete[]

// ---- Conversions ---------------------------------------------------------
bool ConvertStringToUINT32(const char* text, uint32& out);
bool ConvertStringToINT32(const char* text, int32& out);
bool ConvertStringToUINT64(const char* text, uint64& out);
bool ConvertStringToINT64(const char* text, int64& out);

bool GetHexNibble(char c, uint8* out);
bool GetHexByte(const char* two_chars, uint8* out);
void FormatHexByte(char* two_char_buffer, uint8 value);

void StoreUINT64BigEndian(uint64 value, uint8* buffer);
uint64 LoadUINT64BigEndian(const uint8* buffer);

uint8 ReverseBits8(uint8 value);
uint16 ReverseBits16(uint16 value);
uint32 ReverseBits32(uint32 value);
uint64 ReverseBits64(uint64 value);
