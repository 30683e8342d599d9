/*
 * Turns one transport packet into output: usually a start line chosen by data context, then the
 * raw bytes in hex, then named fields or an error. DecodePacket stores the packet and the two mode
 * flags in members, which the other steps read, so it has to run before them. For most kinds
 * CheckDataSizeDecodeRawBytes comes first; it both prints the bytes and proves that the header is
 * present, which the field decoders rely on. Protocol decoders report back through the
 * FieldDecoded methods, which funnel into OutputNamedValue. With rendering off the same output
 * calls are made, but the costly text is left empty or out.
 */
#include "btclientserver/btpacketdecoder.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "btclientserver/btdecodedevent.h"
#include "btclientserver/btpacketdecoderhooks.h"
#include "btclientserver/numbertext.h"
#include "btclientserver/btpacketwriter.h"
#include "win32support/byteorder.h"
#include "win32support/assertsupport.h"
#include "win32support/usererrorsupport.h"

namespace {

// A full row of 32 bytes takes 95 characters and the NUL. A short packet's header and payload
// share one line and must fit here too.
constexpr int32 cLineBufferSize = 128;
constexpr int32 cRowBytes = 32;
constexpr int32 cEscapeBufferSize = 16384;

// The header's fixed parts by data context.
struct ContextRow_t {
  // The full context, with the transmit flag included, so the two directions of one kind need
  // separate rows.
  uint16 context;
  const char* marker;
  const char* title;
  int32 token;
};

// Commands, events, raw bytes and download data have no row because DecodePacket handles them
// before the lookup. A context added here also needs a case in DecodePacket's second switch, or it
// falls into the default and is decoded as an error status.
const ContextRow_t c_context_rows[] = {
    {0x1003, "a>  ", "ACL Data (tx)", eLFT_Tx_ACLData},
    {0x0003, "<a  ", "ACL Data (rx)", eLFT_Rx_ACLData},
    {0x1004, "S>  ", "SCO Data (tx)", eLFT_Tx_SCOData},
    {0x0004, "<S  ", "SCO Data (rx)", eLFT_Rx_SCOData},
    {0x1005, "d>  ", "Diagnostics Command", eLFT_DiagCommand},
    {0x0007, "d#  ", "Diagnostics Running Counts", eLFT_DiagCounts},
    {0x1011, "s>  ", "SLIP Frame (tx)", eLFT_Tx_SlipFrame},
    {0x0011, "<s  ", "SLIP Frame (rx)", eLFT_Rx_SlipFrame},
    {0x0012, "<s  ", "SLIP Frame Out of Sequence (rx)", eLFT_Rx_SlipFrameOOS},
    {0x0013, "<!  ", "Invalid SLIP Frame (rx)", eLFT_Rx_SlipFrameBad},
    {0x1020, "L>  ", "L2CAP Data (tx)", eLFT_Tx_L2CAPData},
    {0x0020, "<L  ", "L2CAP Data (rx)", eLFT_Rx_L2CAPData},
    {0x0100, "--  ", "Throughput Test (tx) Results", eLFT_TPTestTxRes},
    {0x0101, "--  ", "Throughput Test (rx) Results", eLFT_TPTestRxRes},
    {0x0102, "--  ", "SCO Test (tx) Results", eLFT_SCOTestTxRes},
    {0x0103, "--  ", "SCO Test (rx) Results", eLFT_SCOTestRxRes},
    {0x0200, "--  ", "Info Log", eLFT_Info_Log},
    {0x0201, "R!  ", "Read Error", eLFT_ReadError},
    {0x0202, "W!  ", "Write Error", eLFT_WriteError},
};

const ContextRow_t* FindContextRow(uint16 context) {
  for (const ContextRow_t& row : c_context_rows)
    if (row.context == context) return &row;
  return nullptr;
}

// Appends text at *length within the capacity (always terminated); the
// length grows by the whole text, so a cut is seen afterwards.
void Append(char* buffer, int32 capacity, int32* length, const char* text) {
  const int32 text_length = (int32)strlen(text);
  // One byte is kept for the NUL. With capacity 8 and length 5, "abcd" stores "ab" and the NUL,
  // and the length becomes 9; later calls then store nothing but keep counting.
  if (*length < capacity - 1) {
    int32 room = capacity - 1 - *length;
    int32 copied = text_length < room ? text_length : room;
    memcpy(buffer + *length, text, (size_t)copied);
    buffer[*length + copied] = 0;
  }
  *length += text_length;
}

// Three-Wire UART escapes: C0 stands for a delimiter, DB DC for C0, DB DD for
// DB, DB DE for 11, DB DF for 13. Un-escapes at most max_out bytes from in[0 .. in_count-1]; stops at a
// delimiter or an invalid escape. *consumed is the input taken.
int32 UnescapeSLIP(const uint8* in, int32 in_count, uint8* out, int32 max_out, int32* consumed) {
  int32 produced = 0;
  int32 i = 0;
  // The output limit is tested before each input byte, so once max_out bytes are produced the next
  // byte is neither read nor counted as consumed. The SLIP header relies on this to find where the
  // payload begins.
  while (i < in_count && produced < max_out) {
    const uint8 byte = in[i];
    if (byte == 0xC0) break;
    if (byte == 0xDB) {
      // An escape cut off by the end of the input is left unconsumed, so callers can tell it from
      // a complete one by comparing consumed with the input length.
      if (i + 1 >= in_count) break;
      if (in[i + 1] == 0xDC) {
        out[produced++] = 0xC0;
      } else if (in[i + 1] == 0xDD) {
        out[produced++] = 0xDB;
      } else if (in[i + 1] == 0xDE) {
        out[produced++] = 0x11;  // the link layer escapes XON and XOFF too
      } else if (in[i + 1] == 0xDF) {
        out[produced++] = 0x13;
      } else {
        break;
      }
      i += 2;
      continue;
    }
    out[produced++] = byte;
    ++i;
  }
  *consumed = i;
  return produced;
}

}  // namespace

BTPacketDecoder_t::BTPacketDecoder_t()
    : m_packet(nullptr), m_render(true), m_for_log_file(false), m_active_report_descriptor(nullptr) {}

BTPacketDecoder_t::~BTPacketDecoder_t() = default;

// ---- Field routing -----------------------------------------------------------

void BTPacketDecoder_t::HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed,
                                        const char* text, const char* note) {
  // This callback gives a count instead of a flag; a count of 0 means the field has no number and
  // only its text or note is shown. The signed flag selects plain decimal output over hex with
  // decimal.
  OutputNamedValue(name, value, count > 0, is_signed, text, note);
}

void BTPacketDecoder_t::DiagFieldDecoded(const char* name, uint32 value, bool has_value, const char* text,
                                         const char* extra) {
  OutputNamedValue(name, value, has_value, false, text, extra);
}

void BTPacketDecoder_t::L2CAPFieldDecoded(const char* name, uint32 value, bool has_value, const char* text,
                                          const char* extra) {
  OutputNamedValue(name, value, has_value, false, text, extra);
}

void BTPacketDecoder_t::HIDFieldDecoded(const char* name, uint32 value, bool has_value, bool decimal,
                                        const char* text, const char* extra) {
  // The HID decoder's opening "event" field only names the kind of packet, which the start line
  // has already told, so it is checked and dropped.
  if (name != nullptr && strcmp(name, "event") == 0) {
    ASSERT_TEXT(text != nullptr && strcmp(text, "hid") == 0, "string_value && strcmp( string_value, \"hid\" ) == 0");
    return;
  }
  OutputNamedValue(name, value, has_value, decimal, text, extra);
}

void BTPacketDecoder_t::OTAFWUFieldDecoded(const char* name, uint32 value, bool has_value, const char* text) {
  OutputNamedValue(name, value, has_value, false, text, nullptr);
}

// ---- Text helpers --------------------------------------------------------------

int32 BTPacketDecoder_t::FormatNamedValue(char* buffer, int32 capacity, const char* name, uint32 value,
                                          bool has_value, bool decimal, const char* text,
                                          const char* extra) const {
  // The returned length is that of the whole text, as with snprintf; a result of capacity or more
  // means the buffer holds a cut version.
  int32 length = 0;
  if (capacity > 0) buffer[0] = 0;
  // Fields inside an LMP message are indented by four spaces to set them apart from the fields of
  // the diagnostics event around them. The null test allows formatting before any packet has been
  // decoded.
  if (m_packet != nullptr && m_packet->DataContext() == cBDC_diag_event && PacketDecoderInLMPMessage(this))
    Append(buffer, capacity, &length, "    ");
  Append(buffer, capacity, &length, name != nullptr ? name : "");
  Append(buffer, capacity, &length, " = ");
  // Tells whether a parenthesis is still open, so later parts know whether to start with a comma
  // or open one. Value 5 with text Tag gives 0x5 (5, "Tag"), decimal -3 gives -3 ("Tag"), and text
  // without a value stands alone as "Tag".
  bool open = false;
  char number[48];
  if (has_value) {
    // Written as "%d", or "0x%X (%u", without the cost of a format.
    int32 n = 0;
    if (decimal) {
      const int32 signed_value = (int32)value;
      if (signed_value < 0) number[n++] = '-';
      // Negating in unsigned arithmetic also works for the smallest int32, whose magnitude
      // 2147483648 does not fit a signed value.
      n += WriteDecimal(number + n, signed_value < 0 ? 0u - value : value);
    } else {
      number[n++] = '0';
      number[n++] = 'x';
      n += WriteHex(number + n, value);
      number[n++] = ' ';
      number[n++] = '(';
      n += WriteDecimal(number + n, value);
      open = true;
    }
    number[n] = 0;
    Append(buffer, capacity, &length, number);
  }
  if (text != nullptr) {
    if (has_value) Append(buffer, capacity, &length, open ? ", " : " (");
    if (has_value) open = true;
    Append(buffer, capacity, &length, "\"");
    Append(buffer, capacity, &length, text);
    Append(buffer, capacity, &length, "\"");
  }
  if (extra != nullptr) {
    Append(buffer, capacity, &length, open ? ", " : " (");
    open = true;
    Append(buffer, capacity, &length, extra);
  }
  if (open) Append(buffer, capacity, &length, ")");
  return length;
}

// The buffer needs 3 * count bytes: two digits for each byte, a space between them and the NUL. A
// count of 0 still writes the NUL, so one byte is the minimum.
void BTPacketDecoder_t::FormatHexBytes(char* buffer, const uint8* bytes, int32 count) {
  char* p = buffer;
  for (int32 i = 0; i < count; i++) {
    if (i > 0) *p++ = ' ';
    FormatHexByte(p, bytes[i]);
    p += 2;
  }
  *p = 0;
}

// The format must consume exactly header_length bytes, and buffer must have cLineBufferSize bytes.
void BTPacketDecoder_t::GenerateHeaderFormat(const char* format, const uint8* b, char* buffer, int32 header_length) {
  const size_t size = cLineBufferSize;
  // The usual formats are bytes as "%02X" between plain characters: written
  // here directly, byte by byte in order; any other format goes to snprintf.
  {
    int32 used = 0, out = 0;
    bool plain = true;
    for (const char* p = format; *p != 0 && plain; p++) {
      if (*p != '%') {
        if (out < (int32)size - 1)
          buffer[out++] = *p;
        else
          plain = false;
      } else if (p[1] == '0' && p[2] == '2' && p[3] == 'X' && used < header_length && out < (int32)size - 2) {
        FormatHexByte(buffer + out, b[used++]);
        out += 2;
        p += 3;
      } else {
        plain = false;
      }
    }
    // If the format names fewer bytes than the header has, the text written so far is dropped and
    // snprintf starts again from the front of the buffer.
    if (plain && used == header_length) {
      buffer[out] = 0;
      return;
    }
  }
  // Only the header lengths listed are supported on this path, since each needs its own argument
  // list; another length asserts and yields an empty line.
  switch (header_length) {
    case 1: snprintf(buffer, size, format, b[0]); break;
    case 2: snprintf(buffer, size, format, b[0], b[1]); break;
    case 3: snprintf(buffer, size, format, b[0], b[1], b[2]); break;
    case 4: snprintf(buffer, size, format, b[0], b[1], b[2], b[3]); break;
    case 6: snprintf(buffer, size, format, b[0], b[1], b[2], b[3], b[4], b[5]); break;
    case 7: snprintf(buffer, size, format, b[0], b[1], b[2], b[3], b[4], b[5], b[6]); break;
    case 8: snprintf(buffer, size, format, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]); break;
    case 9: snprintf(buffer, size, format, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8]); break;
    case 11:
      snprintf(buffer, size, format, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10]);
      break;
    default:
      ASSERT_FAILED("Unsupported header length in BTPacketDecoder_t::GenerateHeaderFormat");
      buffer[0] = 0;
      break;
  }
}

// ---- Raw bytes -------------------------------------------------------------------

void BTPacketDecoder_t::OutputRawRows(const uint8* bytes, int32 count) {
  char line[cLineBufferSize];
  line[0] = 0;
  for (int32 offset = 0; offset < count; offset += cRowBytes) {
    const int32 row = count - offset < cRowBytes ? count - offset : cRowBytes;
    // Without rendering the line stays empty, but OutputLine is still called once per row with the
    // same last-row flag. Forty bytes give a row of 32 and a final row of 8.
    if (m_render) FormatHexBytes(line, bytes + offset, row);
    OutputLine(line, offset + row >= count);
  }
}

// Skips pre bytes, then expects a header of the given length with the payload length at
// length_position, counted from the header's start. Width 0 means that the header carries no
// length, and header 0 means that all bytes are plain data and format is not used. Returns false
// after reporting an error, and callers must then not read the fields.
bool BTPacketDecoder_t::CheckDataSizeDecodeRawBytes(const char* format, int32 pre, int32 header,
                                                    int32 length_position, int32 length_width,
                                                    bool little_endian) {
  const uint8* bytes = m_packet->Data();
  const int32 size = m_packet->Size();
  // A packet whose size does not fit its header is still written whole in
  // the log-file form, as plain rows after its error line: the log keeps
  // every byte that crossed the transport.
  auto size_error = [&]() {
    OutputError(eSTAT_data_length_mismatch);
    if (m_for_log_file && size > 0) OutputRawRows(bytes, size);
    return false;
  };
  if (size < pre) return size_error();
  const uint8* data = bytes + pre;
  const int32 remaining = size - pre;

  if (header != 0) {
    if (remaining < header) return size_error();
    int32 payload = 0;
    if (length_width == 0) {
      payload = 0;
    } else if (length_width == 1) {
      payload = data[length_position];
    } else if (length_width == 2) {
      payload = little_endian ? ReadUINT16LittleEndian(data + length_position)
                              : ReadUINT16BigEndian(data + length_position);
    } else {
      ASSERT_FAILED("Unsupported post header length in CheckDataSizeDecodeRawBytes");
    }
    // Only a shortage is an error; bytes beyond the declared payload pass and are printed with the
    // rest. A 5-byte command whose length byte says 13 needs 3 + 13 = 16 bytes and is rejected.
    if (remaining < header + payload) return size_error();
  }

  char line[cLineBufferSize];
  line[0] = 0;
  if (m_render && header != 0) GenerateHeaderFormat(format, data, line, header);

  if (header != 0 && remaining == header) {
    OutputLine(line, true);
  } else if (header != 0 && remaining <= 31) {
    if (m_render) {
      const size_t used = strlen(line);
      // The three bytes are the colon, the space and the NUL; the hex text then starts over that
      // NUL.
      memcpy(line + used, ": ", 3);
      FormatHexBytes(line + used + 2, data + header, remaining - header);
    }
    OutputLine(line, true);
  } else {
    if (header != 0) {
      if (m_render) strcat(line, ":");
      OutputLine(line, false);
    }
    OutputRawRows(data + header, remaining - header);
  }
  return true;
}

// ---- The packet ------------------------------------------------------------------

void BTPacketDecoder_t::DecodePacket(const BTTransportPacket_t* packet, bool render, bool for_log_file) {
  // The packet is borrowed, not copied. The pointer stays set after the return and
  // FormatNamedValue reads through it, so the packet has to live as long as the decoder is used
  // for it.
  m_packet = packet;
  m_render = render;
  m_for_log_file = for_log_file;
  const uint16 context = packet->DataContext();
  const uint8* bytes = packet->Data();
  const int32 size = packet->Size();
  // The context without its direction, for the kinds that are treated alike whether or not the
  // transmit flag is set.
  const uint16 either = (uint16)(context & ~cBDC_tx);

  // Raw bytes are only ever sent; the write logs them with the transmitted
  // flag, a log file read back gives them without it.
  if (either == cBDC_raw_bytes) {
    DecodeRawBytes();
    return;
  }
  if (either == cBDC_hci_command) {
    OutputPacketStart(eLFT_HCICommand, "c>  ", "HCI Command");
    // Two opcode bytes and one length byte; the length at position 2 counts the parameters only.
    // DecodeCommand still gets the packet from its first byte.
    if (CheckDataSizeDecodeRawBytes("[%02X %02X %02X]", 0, 3, 2, 1, false)) {
      const status_t status = DecodeCommand(bytes, size);
      if (!success(status)) OutputError(status);
    }
    return;
  }
  if (context == cBDC_hci_event) {
    // Code 0x0E is Command Complete, which gets its own marker so that replies to commands stand
    // out from other events.
    if (size > 0 && bytes[0] == 0x0E)
      OutputPacketStart(eLFT_HCIEvent, "<c  ", "HCI Command Complete Event");
    else
      OutputPacketStart(eLFT_HCIEvent, "<e  ", "HCI Event");
    if (CheckDataSizeDecodeRawBytes("[%02X %02X]", 0, 2, 1, 1, false)) {
      // An event that was already decoded and holds these same bytes is replayed into this
      // decoder; otherwise the bytes are parsed here.
      const status_t status = m_decoded_event != nullptr && m_decoded_event->Holds(bytes, size)
                                  ? m_decoded_event->ReplayTo(*this)
                                  : DecodeEvent(bytes, size);
      if (!success(status)) OutputError(status);
    }
    return;
  }
  if (context == cBDC_diag_event) {
    // The first byte gives the direction of an LMP message, 0 for outgoing and 1 for incoming. The
    // size is tested first because an empty packet also gets a start line before its error.
    if (size > 0 && bytes[0] == 0)
      OutputPacketStart(eLFT_DiagEvent, "l>  ", "LMP Outgoing Diagnostics Event (read)");
    else if (size > 0 && bytes[0] == 1)
      OutputPacketStart(eLFT_DiagEvent, "<l  ", "LMP Incoming Diagnostics Event");
    else
      OutputPacketStart(eLFT_DiagEvent, "<d  ", "Diagnostics Event");
    if (!CheckDataSizeDecodeRawBytes("[%02X]", 0, 1, 0, 0, false)) return;
    // Just two shapes are accepted: 63 bytes with any first byte, or 3 bytes starting with 2. The
    // raw bytes are already printed by then, so a rejected packet can still be read.
    if (!(size == 63 || (size == 3 && bytes[0] == 2))) {
      OutputError(eSTAT_data_length_mismatch);
      return;
    }
    const status_t status = PacketDecodeDiagEvent(this, bytes, size);
    if (!success(status)) OutputError(status);
    return;
  }
  // This is a range test, so a new download context has to be numbered between these two to be
  // decoded here.
  if (either >= cBDC_download_autobaud && either <= cBDC_download_protocol_violation) {
    DecodeDownloadData();
    return;
  }

  const ContextRow_t* row = FindContextRow(context);
  // No start line has been written yet at this point, so an unknown context asserts and produces
  // no output.
  if (row == nullptr) {
    ASSERT_FAILED("Unhandled data context in BTPacketDecoder_t::DecodePacket");
    return;
  }
  OutputPacketStart(row->token, row->marker, row->title);
  switch (context) {
    case 0x1003:
    case 0x0003:
      if (CheckDataSizeDecodeRawBytes("[%02X %02X %02X %02X]", 0, 4, 2, 2, true)) DecodeACLHeader();
      break;
    case 0x1004:
    case 0x0004:
      if (CheckDataSizeDecodeRawBytes("[%02X %02X %02X]", 0, 3, 2, 1, false)) DecodeSCOHeader();
      break;
    case 0x1005:
      if (CheckDataSizeDecodeRawBytes("[%02X]", 0, 1, 0, 0, false)) {
        const status_t status = PacketDecodeDiagCommand(this, bytes, size);
        if (!success(status)) OutputError(status);
      }
      break;
    case 0x0007: {
      // The raw bytes of running counts are printed only in the log-file form; otherwise the
      // fields follow the start line directly.
      if (for_log_file && !CheckDataSizeDecodeRawBytes("[%02X]", 0, 1, 0, 0, false)) break;
      const status_t status = PacketDecodeDiagRunningCounts(this, bytes, size);
      if (!success(status)) OutputError(status);
      break;
    }
    case 0x1011:
    case 0x0011:
    case 0x0012:
    case 0x0013:
      DecodeSLIPFrame();
      break;
    case 0x1020:
    case 0x0020:
      DecodeL2CAP(for_log_file);
      break;
    case 0x0100:
    case 0x0101:
    case 0x0102:
    case 0x0103:
      DecodeTestResults(for_log_file);
      break;
    case 0x0200:
      DecodeInfoText(for_log_file);
      break;
    default:  // 0x0201, 0x0202
      DecodeErrorStatus();
      break;
  }
}

void BTPacketDecoder_t::DecodeRawBytes() {
  const uint8* bytes = m_packet->Data();
  const int32 size = m_packet->Size();
  // "Sending n raw bytes to the device: " and at most 128 bytes of 3 characters.
  char line[64 + 128 * 3 + 16];
  line[0] = 0;
  if (m_render) {
    int32 length = snprintf(line, sizeof line, "Sending %0d raw bytes to the device: ", size);
    // Appends bytes from index from up to, but not including, to, and advances the shared length
    // so that calls can be chained.
    auto add = [&](int32 from, int32 to) {
      for (int32 i = from; i < to; i++) length += snprintf(line + length, sizeof line - (size_t)length, "%02X ", bytes[i]);
    };
    // A long block shows its first and last 64 bytes. That is never more than 128 bytes, which is
    // what the line buffer is sized for.
    if (size > 128) {
      add(0, 64);
      length += snprintf(line + length, sizeof line - (size_t)length, " ....... ");
      add(size - 64, size);
    } else {
      add(0, size);
    }
  }
  OutputLine(line, true);
}

void BTPacketDecoder_t::DecodeACLHeader() {
  const uint8* bytes = m_packet->Data();
  const uint16 context = m_packet->DataContext();
  const bool transmitted = (context & cBDC_tx) != 0;
  // The handle is the low 12 bits of the first word; the flags share its upper byte. Bytes 0B 20
  // give handle 0x00B, boundary 2 and broadcast 0.
  OutputNamedValue("Connection_Handle", ReadUINT16LittleEndian(bytes) & 0x0FFF, true, false, nullptr, nullptr);

  const uint32 boundary = (bytes[1] >> 4) & 3;
  const char* boundary_text = nullptr;
  switch (boundary) {
    case 1: boundary_text = "Continuing fragment"; break;
    case 2:
    case 3: boundary_text = transmitted ? "Flushable first packet" : "First packet"; break;
    default:
      // Boundary 0 is valid only for sent data. On received data it ends the decoding, so the
      // broadcast flag and the length are not shown.
      if (!transmitted) {
        OutputError(eSTAT_unrecognized_enum_name);
        return;
      }
      boundary_text = "Nonflushable first packet";
      break;
  }
  OutputNamedValue("Packet_Boundary_Flag", boundary, true, false, boundary_text, nullptr);

  const uint32 broadcast = (bytes[1] >> 6) & 3;
  const char* broadcast_text = nullptr;
  if (broadcast == 0) {
    broadcast_text = "Point-to-point";
  } else if (broadcast == 3) {
    OutputError(eSTAT_unrecognized_enum_name);
    return;
  } else if (context == 0x1003) {
    // The same flag value means different things by direction: sent packets name the kind of
    // broadcast, received ones the park state.
    broadcast_text = broadcast == 1 ? "Active broadcast" : "Piconet broadcast";
  } else {
    broadcast_text = broadcast == 1 ? "Slave not in park" : "Slave in park";
  }
  OutputNamedValue("Broadcast_Flag", broadcast, true, false, broadcast_text, nullptr);
  OutputNamedValue("Length", ReadUINT16LittleEndian(bytes + 2), true, false, nullptr, nullptr);
}

void BTPacketDecoder_t::DecodeSCOHeader() {
  const uint8* bytes = m_packet->Data();
  const uint16 word = ReadUINT16LittleEndian(bytes);
  OutputNamedValue("Connection_Handle", word & 0x0FFF, true, false, nullptr, nullptr);
  static const char* const c_status_texts[] = {"Correctly received data", "Possibly invalid data", "No data received",
                                               "Data partially lost"};
  // All four upper bits are taken although only two carry a status, so a value of 4 or more
  // reveals reserved bits that are set. Word 0x1006 gives handle 0x006 and status 1.
  const uint32 status = word >> 12;
  OutputNamedValue("Packet_Status", status, true, false,
                   status < 4 ? c_status_texts[status] : "Invalid - nonzero reserved bits", nullptr);
  OutputNamedValue("Length", bytes[2], true, false, nullptr, nullptr);
}

void BTPacketDecoder_t::DecodeSLIPFrame() {
  const uint8* bytes = m_packet->Data();
  const int32 size = m_packet->Size();
  // With no header to check, this call just prints the frame as rows. It comes first so that a
  // malformed frame is visible before the message saying what is wrong with it.
  if (!CheckDataSizeDecodeRawBytes(nullptr, 0, 0, 0, 0, false)) {
    ASSERT_FAILED("CheckDataSizeDecodeRawBytes( NULL, 0, 0, 0, 0, false )");
    return;
  }
  if (size < 1 || bytes[0] != 0xC0 || bytes[size - 1] != 0xC0) {
    OutputNamedValue("Delimiters", 0, false, false, "Invalid", nullptr);
    return;
  }
  // Two delimiters and four header bytes are the least a frame can have. This also catches a lone
  // C0, which passes the test above as both its first and last byte.
  if (size < 6) {
    OutputNamedValue("Length", 0, false, false, "Invalid", nullptr);
    return;
  }
  // The frame's bytes between its delimiters.
  const uint8* inner = bytes + 1;
  const int32 inner_count = size - 2;
  uint8 header[4];
  int32 consumed = 0;
  // The header is un-escaped before use, because any of its bytes may be sent as two. Consumed is
  // then more than 4 and still tells where the payload begins.
  if (UnescapeSLIP(inner, inner_count, header, 4, &consumed) != 4) {
    OutputNamedValue("Header", 0, false, false, "Invalid", nullptr);
    return;
  }
  // The checksum is the one's complement of the 8-bit sum of the first three bytes: header 00 2F
  // 00 sums to 2F, so the fourth byte must be D0.
  const uint8 checksum = (uint8)~(uint8)(header[0] + header[1] + header[2]);
  if (checksum != header[3]) {
    OutputNamedValue("Header_Checksum", header[3], true, false, "Invalid", nullptr);
    return;
  }
  OutputNamedValue("SeqNo_Valid", 0, false, false, (header[0] & 0x80) ? "true" : "false", nullptr);
  OutputNamedValue("CRC_Included", 0, false, false, (header[0] & 0x40) ? "true" : "false", nullptr);
  OutputNamedValue("AckNo", (header[0] >> 3) & 7, true, false, nullptr, nullptr);
  OutputNamedValue("SeqNo", header[0] & 7, true, false, nullptr, nullptr);
  const uint32 type = header[1] & 0x0F;
  const char* type_text = "Invalid";
  switch (type) {
    case 0: type_text = "ACK"; break;
    case 1: type_text = "HCI Command"; break;
    case 2: type_text = "ACL"; break;
    case 3: type_text = "SCO"; break;
    case 4: type_text = "HCI Event"; break;
    case 14: type_text = "Vendor-specific (diagnostics or download)"; break;
    case 15: type_text = "Negotiation"; break;
    default: break;
  }
  OutputNamedValue("Type", type, true, false, type_text, nullptr);
  // The length has 12 bits, the low four in the upper half of byte 1 and the other eight in byte
  // 2. Header 00 2F 00 therefore means type 15 and length 2.
  const uint32 length = ((uint32)header[2] << 4) | (header[1] >> 4);
  OutputNamedValue("Length", length, true, false, nullptr, nullptr);
  OutputNamedValue("Header_Checksum", checksum, true, false, nullptr, nullptr);

  const int32 end = size - 1;  // index of the closing delimiter
  if (type == 15) {
    // Consumed counts from the byte after the opening delimiter, hence the 1. In C0 00 2F 00 D0 01
    // 7E C0 it is 4, so the message starts at index 5 and is recognised as SYNC.
    const int32 message = consumed + 1;  // the frame byte after the header
    // A byte at or past the closing delimiter reads as -1, which matches no message. The message
    // bytes are compared as sent because none of the known values needs an escape.
    const int32 m0 = message < end ? bytes[message] : -1;
    const int32 m1 = message + 1 < end ? bytes[message + 1] : -1;
    const char* name = "Invalid";
    // The length is part of the match: CONFIG and CONFIG_DEV start with the same two bytes, and
    // only the form of length 3 carries a configuration byte.
    if (length == 2 && m0 == 0x01 && m1 == 0x7E) name = "SYNC";
    else if (length == 2 && m0 == 0x02 && m1 == 0x7D) name = "SYNC_RESPONSE";
    else if (length == 3 && m0 == 0x03 && m1 == 0xFC) name = "CONFIG";
    else if (length == 2 && m0 == 0x03 && m1 == 0xFC) name = "CONFIG_DEV";
    else if (length == 3 && m0 == 0x04 && m1 == 0x7B) name = "CONFIG_RESPONSE";
    else if (length == 2 && m0 == 0x04 && m1 == 0x7B) name = "CONFIG_RESPONSE_DEV";
    else if (length == 2 && m0 == 0x05 && m1 == 0xFA) name = "WAKEUP";
    else if (length == 2 && m0 == 0x06 && m1 == 0xF9) name = "WOKEN";
    else if (length == 2 && m0 == 0x07 && m1 == 0x78) name = "SLEEP";
    OutputNamedValue("Negotiation_Message", 0, false, false, name, nullptr);
    if (strcmp(name, "CONFIG") == 0 || strcmp(name, "CONFIG_RESPONSE") == 0) {
      uint8 config = 0;
      int32 taken = 0;
      const int32 from = message + 2;
      // The configuration byte can itself be escaped: 0x11, CRC on with window 1, travels as DB
      // DE. The bound leaves out the closing delimiter.
      const int32 got = from < end ? UnescapeSLIP(bytes + from, end - from, &config, 1, &taken) : 0;
      // The top three bits must be zero. A valid 0x14 reads as CRC on, XON/XOFF off and window
      // size 4.
      if (got == 0 || (config & 0xE0) != 0) {
        OutputNamedValue("Config", 0, false, false, "Bad slip payload data", nullptr);
      } else {
        OutputNamedValue("CRC_Enable", 0, false, false, (config & 0x10) ? "true" : "false", nullptr);
        OutputNamedValue("XON_XOFF_Enable", 0, false, false, (config & 0x08) ? "true" : "false", nullptr);
        OutputNamedValue("Sliding_Window_Size", config & 7, true, false, nullptr, nullptr);
      }
    }
  }
  if (header[0] & 0x40) {
    // The two CRC bytes occupy two to four frame bytes, depending on escapes, so the tail is tried
    // from the longest form down. With DB DC 12 at the end, trying two bytes first would take DC
    // 12 for a plain CRC; three bytes give the right C0 12.
    for (int32 k = 4; k >= 2; k--) {
      const int32 from = end - k;
      if (from < 1) continue;
      uint8 crc[3];
      int32 taken = 0;
      // Room for a third byte lets a span that is too long show itself by producing three. The
      // whole span must also be consumed, which rules out one that stops at a broken escape.
      if (UnescapeSLIP(bytes + from, k, crc, 3, &taken) == 2 && taken == k) {
        OutputNamedValue("CRC", ReadUINT16BigEndian(crc), true, false, nullptr, nullptr);
        break;
      }
    }
  }
}

void BTPacketDecoder_t::DecodeL2CAP(bool for_log_file) {
  // Both forms check the same length field at packet offset 4. The log form prints the four bytes
  // before it as part of the header; the other form skips them.
  const bool ok = for_log_file
                      ? CheckDataSizeDecodeRawBytes("%02X %02X / %02X %02X: [%02X %02X %02X %02X]", 0, 8, 4, 2, true)
                      : CheckDataSizeDecodeRawBytes("[%02X %02X %02X %02X]", 4, 4, 0, 2, true);
  if (!ok) return;
  // Either form has checked all eight pseudo-header bytes to be present.
  const uint8* bytes = m_packet->Data();
  const int32 size = m_packet->Size();
  const uint16 handle = ReadUINT16LittleEndian(bytes);
  const uint16 psm = ReadUINT16LittleEndian(bytes + 2);
  const uint16 length = ReadUINT16LittleEndian(bytes + 4);
  const uint16 channel = ReadUINT16LittleEndian(bytes + 6);
  // Channel 1 is the signalling channel, so its PSM is not shown and does not influence how the
  // payload is decoded.
  if (channel == 1) {
    OutputNamedValue("CID", 1, true, false, "Signalling", nullptr);
  } else {
    OutputNamedValue("CID", channel, true, false, nullptr, "CID on receiver of data");
    OutputNamedValue("PSM", psm, true, false, PacketDecoderPSMName(psm), nullptr);
  }
  OutputNamedValue("Connection_Handle", handle & 0x0FFF, true, false, nullptr, nullptr);
  OutputNamedValue("L2CAP_Payload_Length", length, true, false, nullptr, nullptr);

  const uint8* payload = bytes + 8;
  const int32 payload_size = size - 8;
  status_t status = eSTAT_ok;
  if (channel == 1) {
    status = PacketDecodeL2CAPSignalling(this, payload, payload_size);
  } else if (psm == 0x0011 || psm == 0x0013) {
    // The descriptor is set only for the duration of the HID call and cleared right after, so no
    // later packet is decoded with this connection's descriptor.
    m_active_report_descriptor = m_packet->ReportDescriptor();
    status = PacketDecodeHIDTransaction(this, payload, payload_size);
    m_active_report_descriptor = nullptr;
  } else if (psm == 0xF20F || psm == 0xF30D) {
    status = PacketDecodeOTAFWU(this, payload, payload_size);
  } else if (psm != 0x0001) {
    // SDP's payload stays as the raw bytes shown above.
    status = eSTAT_unrecognized_enum_name;
  }
  if (!success(status)) OutputError(status);
}

void BTPacketDecoder_t::DecodeInfoText(bool for_log_file) {
  const uint8* bytes = m_packet->Data();
  const int32 size = m_packet->Size();
  // An empty text is its NUL alone and is written as "" like any other.
  if (size < 1) {
    OutputError(eSTAT_data_length_mismatch);
    return;
  }
  // Without rendering the field is reported by name alone, which avoids scanning and copying the
  // text.
  if (!m_render) {
    OutputNamedValue("Info_Log", 0, false, false, nullptr, nullptr);
    return;
  }
  // The text ends at its NUL, or at the packet's end when a packet read from
  // elsewhere lacks one.
  const void* nul = memchr(bytes, 0, (size_t)size);
  const int32 text_length = nul != nullptr ? (int32)((const uint8*)nul - bytes) : size;
  const char* text = (const char*)bytes;
  // Declared outside the block below because text may point into it until the final output call.
  std::string heap;
  char local[cEscapeBufferSize];
  // Text that has its NUL and needs no escaping is used in place; a copy is made only to add
  // escapes or the missing NUL.
  if (for_log_file || nul == nullptr) {
    int32 escaped_length = text_length;
    if (for_log_file) {
      // The count is taken first to choose a buffer that is large enough. The log form puts a
      // backslash before quotes and backslashes, so a quote in the text is not taken for the
      // closing one: a"b grows from 3 to 4 characters.
      for (int32 i = 0; i < text_length; i++)
        if (bytes[i] == '"' || bytes[i] == '\\') ++escaped_length;
    }
    char* out = local;
    // A length equal to the buffer size already goes to the heap, since the NUL needs one more
    // byte.
    if (escaped_length >= cEscapeBufferSize) {
      heap.resize((size_t)escaped_length + 1);
      out = heap.data();
    }
    int32 j = 0;
    for (int32 i = 0; i < text_length; i++) {
      if (for_log_file && (bytes[i] == '"' || bytes[i] == '\\')) out[j++] = '\\';
      out[j++] = (char)bytes[i];
    }
    out[j] = 0;
    text = out;
  }
  OutputNamedValue("Info_Log", 0, false, false, text, nullptr);
}

void BTPacketDecoder_t::DecodeErrorStatus() {
  if (m_packet->Size() != 4) {
    OutputError(eSTAT_data_length_mismatch);
    return;
  }
  const status_t status = (status_t)ReadUINT32LittleEndian(m_packet->Data());
  // Without rendering the number is still reported, but the lookup of its message is skipped.
  if (!m_render) {
    OutputNamedValue("Error", (uint32)status, true, false, nullptr, nullptr);
    return;
  }
  std::string text;
  GetStatusText(nullptr, status, text);
  OutputNamedValue("Error", (uint32)status, true, false, text.c_str(), nullptr);
}

void BTPacketDecoder_t::DecodeTestResults(bool for_log_file) {
  const uint8* bytes = m_packet->Data();
  const int32 size = m_packet->Size();
  const uint16 context = m_packet->DataContext();
  // The log-file form prints the raw rows before the size test below, so results of an unexpected
  // size are still on record.
  if (for_log_file && !CheckDataSizeDecodeRawBytes(nullptr, 0, 0, 0, 0, false)) return;
  int32 expected = 0;
  switch (context) {
    case cBDC_throughput_tx_results: expected = 58; break;
    case cBDC_throughput_rx_results: expected = 78; break;
    case cBDC_sco_tx_results: expected = 39; break;
    // DecodePacket passes only the four result contexts, so the default stands for the SCO receive
    // results.
    default: expected = 67; break;
  }
  // Each result kind has one fixed size. It must match exactly before the bytes are handed to the
  // shared decoder.
  if (size != expected) {
    OutputError(eSTAT_data_length_mismatch);
    return;
  }
  const status_t status = PacketDecodeTestResults(this, context, bytes, size, m_render);
  if (!success(status)) OutputError(status);
}
