#include "hcidefdb/baudrate.h"

namespace {

constexpr uint32 cUARTClock = 24000000;

// True when the rate encodes, and to exactly this value.
bool EncodesTo(uint32 rate, uint16 value) {
  uint16 encoded = 0;
  return EncodeBaudRate(rate, &encoded) && encoded == value;
}

}  // namespace

bool EncodeBaudRate(uint32 baud_rate, uint16* register_value) {
  if (baud_rate < 75 || baud_rate > 8000000) return false;
  const uint32 divider = cUARTClock / baud_rate;
  const uint32 remainder = divider % 16;
  const int32 high_byte = 256 - (int32)(divider / 16);
  // The two low nibbles add up to the remainder.
  const uint32 value = ((uint32)high_byte << 8) | ((remainder / 2) << 4) | (remainder / 2 + remainder % 2);
  *register_value = (uint16)value;
  return high_byte >= 0 && high_byte <= 255;
}

uint32 DecodeBaudRate(uint16 register_value) {
  // The rates the controller documents for the common values.
  switch (register_value) {
    case 0xF300:
      return 115200;
    case 0xFA44:
      return 230400;
    case 0xFD22:
      return 460800;
    case 0xFF55:
      return 921600;
    default:
      break;
  }

  const uint32 high_byte = register_value >> 8;
  const uint32 upper_nibble = (register_value >> 4) & 0xF;
  const uint32 lower_nibble = register_value & 0xF;
  const uint32 divider = 16 * (256 - high_byte) + 2 * upper_nibble + (upper_nibble != lower_nibble ? 1 : 0);
  uint32 low = cUARTClock / divider;
  uint32 high = low + divider;

  // Halve the range towards the highest rate that still encodes to the value.
  // Where the middle does not encode at all, other points of the range stand in;
  // every step narrows the range, so the search ends.
  for (;;) {
    uint32 mid = low + (high - low) / 2;
    if (mid == low) break;
    uint16 encoded = 0;
    if (!EncodeBaudRate(mid, &encoded)) {
      mid = low + (high - low) / 4 * 3;
      if (!EncodeBaudRate(mid, &encoded)) {
        mid = low + (high - low) / 4;
        while (mid < high && !EncodeBaudRate(mid, &encoded)) ++mid;
        if (mid >= high) break;
      }
    }
    if (mid <= low || mid >= high) break;
    if (encoded == register_value)
      low = mid;
    else
      high = mid;
  }

  // Walk up over the rates that still encode to the value (inside the range
  // only: above it every rate has a smaller divider).
  uint32 result = low;
  for (uint32 rate = low + 1; rate <= high; ++rate) {
    uint16 encoded = 0;
    if (!EncodeBaudRate(rate, &encoded)) continue;
    if (encoded != register_value) break;
    result = rate;
  }

  // The roundest rate with the same register value.
  for (uint32 step = 10; step < result; step *= 10) {
    const uint32 rounded = result - result % step;
    if (!EncodesTo(rounded, register_value)) break;
    result = rounded;
  }
  return result;
}
