#pragma once
// Transport identifiers, read in one place for the server, the windows, the
// preferences and the log reader:
//   "usb<n>", "sdio<n>"         a USB or SDIO device index
//   "net<IPv4 address>"         a controller behind a TCP relay
//   "com<n>@<rate>[nfc|slip]"   a serial port at a baud rate, with CTS flow
//                               control unless "nfc" (none) or "slip"
//                               (Three-Wire framing, software flow control)
//   "none"                      lines that belong to no transport
// The kind is the prefix exactly as written (identifiers are lower case); what
// follows the prefix is read by the rules of the kind. Qt-free.
#include <string>

#include "win32support/supportdefs.h"

enum TransportKind_t : int {
  eTK_unknown = 0,
  eTK_usb,
  eTK_sdio,
  eTK_net,
  eTK_com,
  eTK_none
};

// The kind the identifier's prefix names; "none" only as the whole text. Null
// and any other text are eTK_unknown.
TransportKind_t TransportKindOf(const char* identifier);
inline bool IsUSBIdentifier(const char* identifier) { return TransportKindOf(identifier) == eTK_usb; }
inline bool IsSDIOIdentifier(const char* identifier) { return TransportKindOf(identifier) == eTK_sdio; }
inline bool IsNetIdentifier(const char* identifier) { return TransportKindOf(identifier) == eTK_net; }
inline bool IsSerialIdentifier(const char* identifier) { return TransportKindOf(identifier) == eTK_com; }
// The kind's prefix ("usb", "sdio", "net", "com"; "none" for eTK_none, "" for
// eTK_unknown).
const char* TransportKindPrefix(TransportKind_t kind);

// Reads the decimal digits at text into value (none read: 0) and points behind
// them. Once the value passes limit it stops growing, so a long run of digits
// reads as "above limit" and never wraps into a number that would be accepted.
const char* ReadIdentifierDecimal(const char* text, uint64 limit, uint64& value);

// What a serial identifier says.
struct SerialIdentifier_t {
  uint32 port = 0;
  uint32 baud_rate = 0;
  bool flow_control = true;
  bool slip = false;
};
// The reading a serial transport is opened by: "com", at least one digit (a
// port below 250), "@", the rate's digits (32 bits), then nothing, "nfc" or
// "slip". False for anything else; out is then unspecified.
bool ParseSerialIdentifier(const char* identifier, SerialIdentifier_t& out);
// The settings a suffix after the rate names: "" CTS flow control, "nfc" none,
// "slip" Three-Wire framing without CTS. False (nothing set) for another text.
bool SerialSuffixSettings(const char* suffix, bool& flow_control, bool& slip);
// The text behind the "@" of a "com" identifier (rate and suffix), or null for
// another kind or a serial identifier without "@".
const char* SerialRateText(const char* identifier);
// The identifier of a serial port at a rate: "com<port>@<rate>" and "slip"
// when slip (which excludes flow control), "nfc" without flow control.
std::string SerialIdentifier(uint32 port, uint32 baud_rate, bool flow_control, bool slip);
