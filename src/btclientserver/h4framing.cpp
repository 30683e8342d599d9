/*
 * Works out the total length of the packet at the front from its type byte and length field, and
 * returns that length as long as fewer bytes are buffered. Once the packet is whole, the pad byte
 * is checked and the cut filled in.
 */
#include "btclientserver/h4framing.h"
#include "win32support/byteorder.h"

namespace {
// Under byte flow a 7-byte total becomes 8; an even total is unchanged.
inline int32 WithPad(const H4Options_t& options, int32 length) {
  return (options.byte_flow && (length & 1)) ? length + 1 : length;
}
}  // namespace

status_t H4CutPacket(const uint8* bytes, int32 count, const H4Options_t& options, H4Cut_t& cut) {
  const bool byte_flow = options.byte_flow;
  cut = H4Cut_t();
  if (byte_flow && count < 4) return 4;
  if (count < 3) return 3;
  const uint8 type = bytes[0];
  cut.type = type;
  int32 length;
  int32 packet_length;
  switch (type) {
    case cH4_event:
    case cH4_vendor:
      if (type == cH4_vendor && !options.byte_flow && !options.test_mode) return eSTAT_unsupported_packet_type;
      // bytes[2] counts the data after a two-byte header: a value of 4 gives a packet of 6, a
      // total of 7, and 8 with the pad.
      packet_length = bytes[2] + 2;
      length = WithPad(options, packet_length + 1);
      break;
    case cH4_acl:
      // The header alone takes 5 bytes, and under byte flow even a packet without data is padded
      // to 6.
      if (count < 5) return byte_flow ? 6 : 5;
      packet_length = ReadUINT16LittleEndian(bytes + 3) + 4;
      if (packet_length + 1 > cH4_max_acl_length) return eSTAT_value_out_of_bounds;
      length = WithPad(options, packet_length + 1);
      break;
    case cH4_sco:
      if (count < 4) return 4;
      packet_length = bytes[3] + 3;
      length = WithPad(options, packet_length + 1);
      break;
    case cH4_diag:
      if (count < 4) return 4;
      // A packet whose first byte is 2 is 3 bytes long; without byte flow the
      // line still carries it in a 64-byte frame, which is awaited whole.
      if (!(byte_flow && bytes[1] == 2) && count < cH4_diag_length) return cH4_diag_length;
      cut.length = bytes[1] == 2 ? 4 : cH4_diag_length;
      cut.packet_length = bytes[1] == 2 ? 3 : cH4_diag_length - 1;
      return 0;
    default:
      return eSTAT_unsupported_packet_type;
  }
  if (count < length) return length;
  // The lengths differ only when WithPad added a byte, so this looks at the pad and not at data.
  if (length > packet_length + 1 && bytes[length - 1] != 0) return eSTAT_nonzero_pad_byte;
  cut.length = length;
  cut.packet_length = packet_length;
  return 0;
}
