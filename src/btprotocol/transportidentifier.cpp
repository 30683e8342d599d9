/*
 * Classifies transport identifiers by their leading text and converts serial ones to and from
 * port, baud rate and line settings. ParseSerialIdentifier reads the numbers with
 * ReadIdentifierDecimal and leaves the rest to SerialSuffixSettings; SerialIdentifier writes the
 * same form back.
 */
#include "btprotocol/transportidentifier.h"

#include <cstdio>
#include <cstring>

namespace {

bool BeginsWith(const char* text, const char* prefix, size_t length) { return strncmp(text, prefix, length) == 0; }

}  // namespace

TransportKind_t TransportKindOf(const char* identifier) {
  if (identifier == nullptr) return eTK_unknown;
  if (BeginsWith(identifier, "com", 3)) return eTK_com;
  if (BeginsWith(identifier, "net", 3)) return eTK_net;
  if (BeginsWith(identifier, "usb", 3)) return eTK_usb;
  if (BeginsWith(identifier, "sdio", 4)) return eTK_sdio;
  // Unlike the prefixes above, this must match in full: "none1" is unknown, while "network" counts
  // as net.
  if (strcmp(identifier, "none") == 0) return eTK_none;
  return eTK_unknown;
}

const char* TransportKindPrefix(TransportKind_t kind) {
  switch (kind) {
    case eTK_usb:
      return "usb";
    case eTK_sdio:
      return "sdio";
    case eTK_net:
      return "net";
    case eTK_com:
      return "com";
    case eTK_none:
      return "none";
    default:
      return "";
  }
}

const char* ReadIdentifierDecimal(const char* text, uint64 limit, uint64& value) {
  value = 0;
  while (*text >= '0' && *text <= '9') {
    // Digits beyond the limit are still consumed but no longer added, so the value stays above the
    // limit for the caller to detect. With a 32-bit limit the multiplication cannot overflow 64
    // bits.
    if (value <= limit) value = value * 10 + (uint64)(*text - '0');
    text++;
  }
  return text;
}

bool SerialSuffixSettings(const char* suffix, bool& flow_control, bool& slip) {
  if (*suffix == 0) {
    flow_control = true;
    slip = false;
  } else if (strcmp(suffix, "nfc") == 0) {
    flow_control = false;
    slip = false;
  } else if (strcmp(suffix, "slip") == 0) {
    flow_control = false;
    slip = true;
  } else {
    return false;
  }
  return true;
}

// "com3@115200nfc" gives port 3, rate 115200 and both flags false. On failure, out may already
// hold the port or rate.
bool ParseSerialIdentifier(const char* identifier, SerialIdentifier_t& out) {
  if (!IsSerialIdentifier(identifier)) return false;
  const char* p = identifier + 3;
  uint64 value = 0;
  const char* end = ReadIdentifierDecimal(p, 0xFFFFFFFFull, value);
  if (end == p || value >= 250) return false;
  out.port = (uint32)value;
  p = end;
  if (*p++ != '@') return false;
  p = ReadIdentifierDecimal(p, 0xFFFFFFFFull, value);
  if (value > 0xFFFFFFFFull) return false;
  out.baud_rate = (uint32)value;
  return SerialSuffixSettings(p, out.flow_control, out.slip);
}

const char* SerialRateText(const char* identifier) {
  if (!IsSerialIdentifier(identifier)) return nullptr;
  const char* at = strchr(identifier, '@');
  return at != nullptr ? at + 1 : nullptr;
}

std::string SerialIdentifier(uint32 port, uint32 baud_rate, bool flow_control, bool slip) {
  char buffer[40];
  // Slip takes precedence over flow control, so that combination reads back with flow control off.
  // The longest result, 28 characters and the NUL, fits the buffer.
  snprintf(buffer, sizeof buffer, "com%u@%u%s", port, baud_rate, slip ? "slip" : flow_control ? "" : "nfc");
  return buffer;
}
