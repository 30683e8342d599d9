#pragma once
// H4 framing: one packet-type byte followed by the HCI packet. Cutting looks
// at the bytes buffered so far and says either how many bytes the packet at
// the front needs in total, or where it ends; it never reads past the bytes
// it is given. Shared by the serial transport and the TCP relay.
#include "win32support/supportdefs.h"

enum : uint8 {
  cH4_command = 1,
  cH4_acl = 2,
  cH4_sco = 3,
  cH4_event = 4,
  cH4_diag = 7,    // 63-byte diagnostics packets (3 bytes on a byte-flow line when the first is 2)
  cH4_vendor = 8,  // with "NokByteFlow" or "NokTestMode" only; laid out as an event / a command
};

enum : int32 {
  // The longest ACL packet accepted (type byte, header and data).
  cH4_max_acl_length = 5000,
  cH4_diag_length = 64,  // type byte and 63 bytes
};

struct H4Options_t {
  // "NokByteFlow": every packet of odd total length (type byte included)
  // carries one zero pad byte, in both directions.
  bool byte_flow = false;
  // "NokTestMode": type-8 packets allowed, without pad bytes.
  bool test_mode = false;
};

struct H4Cut_t {
  uint8 type = 0;
  // Bytes the packet takes in the stream: type byte, packet and pad byte.
  int32 length = 0;
  // The packet without type byte and pad: at bytes + 1.
  int32 packet_length = 0;
};

// Looks at count buffered bytes of an HCI stream. Positive: that many bytes
// are needed in total before the packet can be cut (always more than count).
// 0: the packet at the front is complete, described by cut. Negative:
// eSTAT_unsupported_packet_type (unsupported type byte), eSTAT_nonzero_pad_byte (non-zero pad byte) or
// eSTAT_value_out_of_bounds (an ACL packet longer than 5000 bytes; found from its header,
// before any data is awaited).
status_t H4CutPacket(const uint8* bytes, int32 count, const H4Options_t& options, H4Cut_t& cut);

// Whether a packet of this type and total length (type byte included) is
// padded on a byte-flow line.
inline bool H4NeedsPad(const H4Options_t& options, uint8 type, int32 total_length) {
  return options.byte_flow && type != cH4_diag && (total_length & 1) != 0;
}
