// Firmware download traffic (contexts 0x0030 to 0x0039): the serial boot
// protocol's ASCII records and single-character answers, and the same steps
// as vendor HCI commands ('L' write, 'M' read, 'N' launch; opcode high byte
// 0xFC, optionally after the packet type 0x01) answered by Command Complete
// events (optionally after 0x04).
#include <cstdio>
#include <cstring>

#include "btclientserver/btpacketdecoder.h"
#include "btclientserver/btpacketwriter.h"
#include "win32support/byteorder.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"

namespace {
// Both direction markers are four characters wide, so titles that follow them line up whichever
// way the packet went.
const char c_request[] = "d>  ";
const char c_answer[] = "<d  ";

bool IsDigit(uint8 c) { return c >= '0' && c <= '9'; }

// What a context's packets of one kind are logged as.
struct DownloadKind_t {
  uint16 context;
  int32 token;
  const char* title;
};

// The row of the context; the last row (the manual transfer's) stands for
// every context the others do not name.
template <size_t N>
const DownloadKind_t& KindOf(const DownloadKind_t (&kinds)[N], uint16 context) {
  // The loop stops one row short because the last row is the fallback. In the serial write table
  // 0x1038 is therefore never compared, only returned when no earlier row matches, so a new
  // context has to go above the last row.
  for (size_t i = 0; i + 1 < N; i++)
    if (kinds[i].context == context) return kinds[i];
  return kinds[N - 1];
}

// A setup request or answer, named by its first byte.
struct FirstByteTitle_t {
  // Wider than a byte so that it compares directly with the -1 that stands for a missing byte,
  // which then matches no row, and so that 0xCE stays positive, as it would not in a signed char.
  int32 first;
  const char* title;
};

// Null for a first byte that names none.
template <size_t N>
const char* TitleOf(const FirstByteTitle_t (&titles)[N], int32 first) {
  for (const FirstByteTitle_t& row : titles)
    if (row.first == first) return row.title;
  return nullptr;
}
}  // namespace

void BTPacketDecoder_t::OutputHexValue(const char* name, uint32 value) {
  OutputNamedValue(name, value, true, false, nullptr, nullptr);
}

void BTPacketDecoder_t::OutputAddress(const char* name, uint32 address) {
  // The note depends on the range alone: 0xFF000000 and above is EEPROM, 0xFC000001 to 0xFEFFFFFF
  // is Flash, and anything lower, 0xFC000000 included, is shown without a note.
  const char* note = nullptr;
  if (address >= 0xFF000000u)
    note = "EEPROM";
  else if (address > 0xFC000000u)
    note = "Flash";
  OutputNamedValue(name, address, true, false, nullptr, note);
}

// Passes no format and zero lengths, so there is no header to check against the packet size. A
// false result is therefore treated as a program error and not as bad input.
void BTPacketDecoder_t::DecodeDownloadRawRows() {
  if (!CheckDataSizeDecodeRawBytes(nullptr, 0, 0, 0, 0, false))
    ASSERT_FAILED("CheckDataSizeDecodeRawBytes( NULL, 0, 0, 0, 0, false )");
}

// Bytes from the device that no case of the protocol expects are shown as a
// protocol violation (what the download code logs for unexpected bytes) with
// a line in the debug log, never an assertion box: they are outside input.
// Our own requests that reach here are a program error; their bytes are still
// logged the same way, so the record reads back and nothing after it is lost.
void BTPacketDecoder_t::DecodeUnexpectedDownloadData(const char* program_error) {
  if ((m_packet->DataContext() & cBDC_tx) != 0) ASSERT_FAILED(program_error);
  LogDebugMessage("%s (data context 0x%04X, %d bytes)\n", program_error, m_packet->DataContext(),
                  m_packet->Size());
  DecodeDownloadStart(eLFT_DLReadProtocolViolation, c_answer, "Download Protocol Violation");
  DecodeDownloadRawRows();
  // Comes after the raw rows, so the bytes are already in the record when the error line ends it.
  OutputError(eSTAT_value_out_of_bounds);
}

bool BTPacketDecoder_t::ReadHexPair(int32 offset, uint8* value) {
  // A pair outside the packet fails silently, while one that is not hexadecimal also emits an
  // error line, so callers that need a message for short packets check the size themselves. With
  // 11 bytes, offset 9 is the last that passes (9 + 2 = 11).
  if (offset < 0 || offset + 2 > m_packet->Size()) return false;
  const char pair[2] = {(char)m_packet->Data()[offset], (char)m_packet->Data()[offset + 1]};
  if (!GetHexByte(pair, value)) {
    OutputError(eSTAT_invalid_parameter);
    return false;
  }
  return true;
}

// Reads the length field that follows the record's first character. An '@' record has four digits,
// of which the first two must be 00, so "@0010" gives 16; other records have two, so ":10" also
// gives 16. Either way the result is at most 255, and *length is written only on success.
bool BTPacketDecoder_t::DecodeRecordLength(int32* length) {
  const uint8* b = m_packet->Data();
  uint8 value = 0;
  if (m_packet->Size() < 1) return false;
  if (b[0] == '@') {
    if (!ReadHexPair(1, &value)) return false;
    if (value != 0) {
      OutputError(eSTAT_invalid_parameter);
      return false;
    }
    if (!ReadHexPair(3, &value)) return false;
  } else if (!ReadHexPair(1, &value)) {
    return false;
  }
  OutputHexValue("Length", value);
  *length = value;
  return true;
}

bool BTPacketDecoder_t::DecodeRecordAddress(int32 offset, bool with_type) {
  uint8 high = 0, low = 0;
  // Both pairs are read before anything is shown, so a cut address yields no half value. The high
  // byte comes first: "1A00" becomes 0x1A00.
  if (!ReadHexPair(offset, &high) || !ReadHexPair(offset + 2, &low)) return false;
  OutputHexValue("Address", ((uint32)high << 8) | low);
  if (with_type) {
    uint8 type = 0;
    // The address has already been output here, so a false return because of the type still leaves
    // the address in the record.
    if (!ReadHexPair(offset + 4, &type)) return false;
    OutputHexValue("Type", type);
  }
  return true;
}

bool BTPacketDecoder_t::DecodeAbsoluteOffset(int32 offset) {
  uint8 high = 0, low = 0;
  if (!ReadHexPair(offset, &high) || !ReadHexPair(offset + 2, &low)) return false;
  OutputHexValue("Absolute offset", ((uint32)high << 8) | low);
  return true;
}

bool BTPacketDecoder_t::DecodeUpperAddress(int32 offset) {
  uint8 high = 0, low = 0;
  if (!ReadHexPair(offset, &high) || !ReadHexPair(offset + 2, &low)) return false;
  // The four digits are the upper half of a 32-bit address: "FF00" becomes 0xFF000000, which
  // OutputAddress then marks as EEPROM. The shifts are done in uint32 because a set top bit would
  // overflow a signed int.
  OutputAddress("Address31:16", (((uint32)high << 8) | low) << 16);
  return true;
}

bool BTPacketDecoder_t::DecodeRecordData(int32 offset, bool binary, int32 count) {
  // A record without data counts as decoded and gets no Data field, so the caller still goes on to
  // the checksum.
  if (count <= 0) return true;
  // Keeps the count within the two local buffers. The lengths come from single bytes, so the
  // callers in this file do not exceed 255.
  if (count > 255) count = 255;
  // Bytes of the packet used per data byte: one when binary, two hexadecimal digits otherwise. The
  // size test below needs this to cover the whole field before any of it is read.
  const int32 width = binary ? 1 : 2;
  if (offset < 0 || offset + count * width > m_packet->Size()) return false;
  uint8 data[255];
  for (int32 i = 0; i < count; i++) {
    if (binary) {
      data[i] = m_packet->Data()[offset + i];
    } else if (!ReadHexPair(offset + 2 * i, &data[i])) {
      return false;
    }
  }
  char text[255 * 3 + 1];
  // Without rendering the text stays empty, but the output call is still made, which keeps the
  // sequence of calls the same in both modes.
  text[0] = 0;
  if (m_render) FormatHexBytes(text, data, count);
  OutputNamedValue("Data", 0, false, false, text, nullptr);
  return true;
}

// Shows the checksum as it was sent, without computing one from the record. If its two digits lie
// outside the packet, no field appears.
bool BTPacketDecoder_t::DecodeRecordChecksum(int32 offset) {
  uint8 value = 0;
  if (!ReadHexPair(offset, &value)) return false;
  OutputHexValue("Checksum", value);
  return true;
}

// The packet as the download decoders test it: a byte beyond the end reads
// as -1, so that a short packet matches no marker.
struct BTPacketDecoder_t::DownloadBytes_t {
  uint16 context;
  const uint8* bytes;
  int32 size;
  int32 b0;
  int32 b1;
};

// The kinds are tried in this order: a context holds several of them (serial
// records and HCI commands share the write contexts), told apart by the first
// bytes.
void BTPacketDecoder_t::DecodeDownloadData() {
  const int32 n = m_packet->Size();
  const uint8* b = m_packet->Data();
  // The sizes are tested before the bytes are read, so an empty packet gives -1 for both b0 and
  // b1.
  const DownloadBytes_t p = {m_packet->DataContext(), b, n, n > 0 ? b[0] : -1, n > 1 ? b[1] : -1};
  // Each decoder produces output only after it has claimed the packet, and true ends the chain, so
  // one packet starts one record. DecodeHCIDownloadCommand has to precede DecodeSerialWriteRecord:
  // the latter claims contexts 0x1032, 0x1033 and 0x1037 whatever the first byte is, and would
  // take their 'L' and 'N' commands.
  if (DecodeLaunchAnnouncement(p) || DecodeAutobaud(p) || DecodeHCIDownloadCommand(p) || DecodeSerialWriteRecord(p) ||
      DecodeWriteAck(p) || DecodeSetupRequest(p) || DecodeSetupAck(p) || DecodeSerialReadRequest(p) ||
      DecodeSerialReadResponse(p) || DecodeHCIReadResponse(p) || DecodeProtocolViolation(p))
    return;
  // Reached by a context that no decoder claims, such as 0x0030, and by a shared context with an
  // unknown first byte, such as 0x0035 starting with 'x'.
  DecodeUnexpectedDownloadData("Unhandled data context in BTPacketDecoder_t::DecodeDownloadData");
}

bool BTPacketDecoder_t::DecodeLaunchAnnouncement(const DownloadBytes_t& p) {
  if (p.context != 0x0031) return false;
  const uint8* b = p.bytes;
  const int32 n = p.size;
  DecodeDownloadStart(eLFT_DLReadLaunchAnnouncement, c_answer, "Launch Announcement");
  DecodeDownloadRawRows();
  // Two digits are read as a decimal number, so "20" gives 20. The size is tested first, which
  // keeps the indexing inside the packet.
  if (n == 2 && IsDigit(b[0]) && IsDigit(b[1])) {
    OutputHexValue("Announcement", (uint32)((b[0] - '0') * 10 + (b[1] - '0')));
  } else if (n == 4 && b[0] >= 'A' && b[0] <= 'Z' && IsDigit(b[1]) && IsDigit(b[2]) && IsDigit(b[3])) {
    // The four-character form puts a letter and a digit before the number: "B012" gives revision
    // "B0" and announcement 12.
    char revision[3] = {(char)b[0], (char)b[1], 0};
    OutputNamedValue("Chip revision", 0, false, false, revision, nullptr);
    OutputHexValue("Announcement", (uint32)((b[2] - '0') * 10 + (b[3] - '0')));
  } else {
    // A valid size with wrong characters is a value error; any other size is a length error.
    OutputError(n == 2 || n == 4 ? eSTAT_value_out_of_bounds : eSTAT_data_length_mismatch);
  }
  return true;
}

bool BTPacketDecoder_t::DecodeAutobaud(const DownloadBytes_t& p) {
  if (p.context != 0x1030) return false;
  DecodeDownloadStart(eLFT_DLWriteAutobaud, c_request, "Autobaud");
  DecodeDownloadRawRows();
  // Only the size is checked; the value of the byte is left to the raw rows.
  if (p.size != 1) OutputError(eSTAT_data_length_mismatch);
  return true;
}

bool BTPacketDecoder_t::DecodeHCIDownloadCommand(const DownloadBytes_t& p) {
  const uint16 c = p.context;
  const uint8* b = p.bytes;
  const int32 n = p.size;
  auto is_lmn = [](int32 v) { return v == 'L' || v == 'M' || v == 'N'; };
  if (!((c == 0x1032 || c == 0x1033 || c == 0x1035 || c == 0x1036 || c == 0x1037) &&
        (is_lmn(p.b0) || (p.b0 == 0x01 && is_lmn(p.b1)))))
    return false;
  // k is 1 when the packet type 0x01 leads, and the later offsets build on it: opcode at k,
  // parameter length at k + 2, address from k + 3 and data from k + 7.
  const int32 k = p.b0 == 0x01 ? 1 : 0;
  const int32 o = b[k];
  struct Row_t {
    uint16 context;
    char opcode;
    const char* title;
    int32 token;
    int32 header;
  };
  static const Row_t c_rows[] = {
      {0x1032, 'L', "Minidriver Record", eLFT_DLWriteMinidriverRecord, 7},
      {0x1035, 'L', "Firmware Record", eLFT_DLWriteFirmwareRecord, 7},
      {0x1036, 'L', "Config Record", eLFT_DLWriteConfigRecord, 7},
      {0x1033, 'N', "Minidriver Launch Request", eLFT_DLWriteMinidriverLaunch, 3},
      {0x1037, 'N', "Reset Request", eLFT_DLWriteResetRequest, 3},
      {0x1035, 'M', "Firmware Read Request", eLFT_DLWriteFirmwareReadRequest, 3},
      {0x1036, 'M', "Config Read Request", eLFT_DLWriteConfigReadRequest, 3},
  };
  const Row_t* row = nullptr;
  for (const Row_t& candidate : c_rows)
    if (candidate.context == c && candidate.opcode == o) row = &candidate;
  // The context and the opcode have to fit together: 'M' in context 0x1032, for instance, has no
  // row. The packet is then reported as unexpected, and true keeps the later decoders from
  // starting a second record for it.
  if (row == nullptr) {
    DecodeUnexpectedDownloadData("Unhandled HCI download decoding context");
    return true;
  }
  DecodeDownloadStart(row->token, c_request, row->title);
  // Rows give 3 or 7 and k adds at most 1, so the switch needs formats for 3, 4, 7 and 8 bytes. A
  // row with another header length needs its own case, or it ends in the assertion.
  const int32 header = row->header + k;
  const char* format = nullptr;
  switch (header) {
    case 3:
      format = "[%02X %02X %02X]";
      break;
    case 4:
      format = "[%02X %02X %02X %02X]";
      break;
    case 7:
      format = "[%02X %02X %02X %02X %02X %02X %02X]";
      break;
    case 8:
      format = "[%02X %02X %02X %02X %02X %02X %02X %02X]";
      break;
    default:
      ASSERT_FAILED("Unhandled header length in HCI download decoding");
      DecodeDownloadRawRows();
      return true;
  }
  if (!CheckDataSizeDecodeRawBytes(format, 0, header, 0, 0, false)) return true;
  // A missing length byte becomes -1, which the size check further down turns into a length error.
  const int32 length = n > k + 2 ? b[k + 2] : -1;
  // The parameter length includes the four address bytes, so a length byte of 0x14 (20) means 16
  // data bytes.
  if (o == 'L' && length >= 4) OutputHexValue("Data length", (uint32)(length - 4));
  // Address and requested length are shown as soon as their bytes are present, before the size
  // check, so a packet of the wrong size still reveals where it was aimed.
  if (n >= k + 7) OutputAddress("Address", ReadUINT32LittleEndian(b + k + 3));
  if (o == 'M' && n >= k + 8) OutputHexValue("Requested length", b[k + 7]);
  // Two opcode bytes and the length byte precede the parameters. With a length of 20 the packet
  // must have 23 bytes, or 24 with the packet type.
  if (length < 0 || n - k != length + 3) {
    OutputError(eSTAT_data_length_mismatch);
    return true;
  }
  if (o == 'L' && length >= 4) DecodeRecordData(k + 7, true, length - 4);
  return true;
}

bool BTPacketDecoder_t::DecodeSerialWriteRecord(const DownloadBytes_t& p) {
  const uint16 c = p.context;
  const int32 n = p.size;
  const int32 b0 = p.b0;
  // Contexts 0x1032, 0x1033 and 0x1037 are accepted with any first byte, because the HCI commands
  // sharing them were taken out before. The others are accepted only with a record character,
  // which leaves '<' and '%' to DecodeSerialReadRequest.
  if (!(c == 0x1032 || c == 0x1033 || ((c == 0x1035 || c == 0x1036) && (b0 == ':' || b0 == '>' || b0 == '@')) ||
        c == 0x1037 || (c == 0x1038 && b0 == '>')))
    return false;
  static const DownloadKind_t c_kinds[] = {
      {0x1032, eLFT_DLWriteMinidriverRecord, "Minidriver Record"},
      {0x1033, eLFT_DLWriteMinidriverLaunch, "Minidriver Launch Request"},
      {0x1035, eLFT_DLWriteFirmwareRecord, "Firmware Record"},
      {0x1036, eLFT_DLWriteConfigRecord, "Config Record"},
      {0x1037, eLFT_DLWriteResetRequest, "Reset Request"},
      {0x1038, eLFT_DLWriteManualWriteRequest, "Manual Write"},
  };
  const DownloadKind_t& kind = KindOf(c_kinds, c);
  DecodeDownloadStart(kind.token, c_request, kind.title);
  // A reset can also be the single character 'Z', which has none of the record fields decoded
  // below.
  if (c == 0x1037 && b0 == 'Z') {
    CheckDataSizeDecodeRawBytes("%02X", 0, 1, 0, 0, false);
    if (n != 1) OutputError(eSTAT_data_length_mismatch);
    return true;
  }
  // Launch and reset requests are printed as one row of 11 bytes, the size of a record without
  // data. The other records get a bracketed header of 9 bytes, the part before the data.
  const bool plain = c == 0x1033 || c == 0x1037;
  const bool ok =
      plain ? CheckDataSizeDecodeRawBytes("%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", 0, 11, 0, 0, false)
            : CheckDataSizeDecodeRawBytes("[%02X %02X %02X %02X %02X %02X %02X %02X %02X]", 0, 9, 0, 0, false);
  if (!ok) return true;
  int32 length = 0;
  // From the start call on, every exit returns true, even after a failure: false would let a later
  // decoder open another record for the same packet.
  if (!DecodeRecordLength(&length)) return true;
  int32 expected = 0;
  if (b0 == '>') {
    // The 11 fixed bytes are nine up to the data and two checksum digits. For a length of 16,
    // binary data after '>' makes 27 bytes, and hexadecimal data after ':' or '@' makes 43.
    expected = length + 11;
  } else if (b0 == ':' || b0 == '@') {
    expected = 2 * length + 11;
  } else {
    ASSERT_FAILED("Unhandled write request type in BTPacketDecoder_t::DecodeDownloadData");
    return true;
  }
  if (n != expected) {
    OutputError(eSTAT_data_length_mismatch);
    return true;
  }
  // The two layouts meet at offset 9. After '@' the longer length field moves the address to 5 and
  // there is no type; otherwise the address is at 3 and the type at 7. That is why the data offset
  // below is the same for both.
  const bool address_ok = b0 == '@' ? DecodeRecordAddress(5, false) : DecodeRecordAddress(3, true);
  if (address_ok && DecodeRecordData(9, b0 == '>', length)) DecodeRecordChecksum(n - 2);
  return true;
}

bool BTPacketDecoder_t::DecodeWriteAck(const DownloadBytes_t& p) {
  const uint16 c = p.context;
  const uint8* b = p.bytes;
  const int32 n = p.size;
  const int32 b0 = p.b0;
  // Contexts 0x0035 and 0x0036 also carry read responses, so the first bytes must show a write
  // answer: '.', or an event whose opcode low byte is 'L'. That byte is at index 4 after the
  // packet type 0x04 and at index 3 without it; the size tests come before those reads.
  const bool ack =
      c == 0x0032 || c == 0x0033 ||
      ((c == 0x0035 || c == 0x0036) &&
       (b0 == '.' || (b0 == 0x04 && n > 5 && b[4] == 'L') || (b0 == 0x0E && n > 4 && b[3] == 'L'))) ||
      (c == 0x0036 && b0 == '@') || c == 0x0037 || (c == 0x0038 && b0 == '.');
  if (!ack) return false;
  static const DownloadKind_t c_kinds[] = {
      {0x0032, eLFT_DLReadMinidriverRecordAck, "Minidriver Record Ack"},
      {0x0033, eLFT_DLReadMinidriverLaunchAck, "Minidriver Launch Ack"},
      {0x0035, eLFT_DLReadFirmwareRecordAck, "Firmware Record Ack"},
      {0x0036, eLFT_DLReadConfigRecordAck, "Config Record Ack"},
      {0x0037, eLFT_DLReadResetRequestResponse, "Reset Ack"},
      {0x0038, eLFT_DLReadManualWriteAck, "Manual Write Ack"},
  };
  const DownloadKind_t& kind = KindOf(c_kinds, c);
  DecodeDownloadStart(kind.token, c_answer, kind.title);
  DecodeDownloadRawRows();
  // Each form of answer has its own exact size: 7 bytes for an event with its packet type, 6
  // without it, 3 for "@01" and 1 for '.'. An empty packet has b0 = -1 and ends in the length
  // error.
  if (b0 == 0x04) {
    if (n != 7) OutputError(eSTAT_data_length_mismatch);
  } else if (b0 == 0x0E) {
    if (n != 6) OutputError(eSTAT_data_length_mismatch);
  } else if (b0 == '@') {
    if (n != 3)
      OutputError(eSTAT_data_length_mismatch);
    else if (b[1] != '0' || b[2] != '1')
      OutputError(eSTAT_value_out_of_bounds);
  } else if (n != 1) {
    OutputError(eSTAT_data_length_mismatch);
  } else if (b0 != '.') {
    OutputError(eSTAT_value_out_of_bounds);
  }
  return true;
}

bool BTPacketDecoder_t::DecodeSetupRequest(const DownloadBytes_t& p) {
  if (p.context != 0x1034) return false;
  const int32 n = p.size;
  const int32 skip = p.b0 == 0x01 ? 1 : 0;
  const uint8* d = p.bytes + skip;
  // -1 when nothing follows the optional packet type, so no title matches and the packet is
  // reported as unexpected.
  const int32 d0 = n > skip ? d[0] : -1;
  // 'L' and 'M' select an EEPROM speed here and are not the HCI write and read opcodes;
  // DecodeHCIDownloadCommand does not take context 0x1034, so they do arrive at this table.
  static const FirstByteTitle_t c_titles[] = {
      {'E', "Chip Erase Request"},
      {0xCE, "Chip Erase Request"},
      {'A', "Enable Auto-erase XOR ADDR17 Request"},
      {'F', "Flash Select Request"},
      {'C', "Flash Common Alternate Bank Select Request"},
      {'O', "Flash ADDR17=1 Select Request"},
      {'L', "100 KHz EEPROM Select Request"},
      {'M', "400 KHz EEPROM Select Request"},
      {'H', "800 KHz EEPROM Select Request"},
      {'S', "Sector Erase Request"},
      {':', "Extended Linear Address Record"},
  };
  const char* title = TitleOf(c_titles, d0);
  if (title == nullptr) {
    DecodeUnexpectedDownloadData("Unhandled context in download setup decoding");
    return true;
  }
  DecodeDownloadStart(eLFT_DLWriteSetup, c_request, title);
  DecodeDownloadRawRows();
  if (d0 == 'S') {
    // The nine characters are 'S', four address digits, two type digits and two checksum digits.
    if (n == 9) {
      if (DecodeRecordAddress(skip + 1, true)) DecodeRecordChecksum(skip + 7);
    } else {
      OutputError(eSTAT_data_length_mismatch);
      // With a wrong size the checksum is still tried at its usual place; ReadHexPair's bounds
      // check drops it when the packet ends earlier.
      DecodeRecordChecksum(skip + 7);
    }
  } else if (d0 == 'L' || d0 == 'M' || d0 == 'H') {
    if (n != 5) OutputError(eSTAT_data_length_mismatch);
    // Runs even after a length error, so the offset is shown whenever its four digits are there.
    DecodeAbsoluteOffset(skip + 1);
  } else if (d0 == ':') {
    // In ":020000040800F2" the digits at 9 to 12 are the upper address, here 0x08000000, and those
    // at 13 and 14 the checksum, 15 characters in all.
    if (n == 15) {
      if (DecodeUpperAddress(skip + 9)) DecodeRecordChecksum(skip + 13);
    } else {
      OutputError(eSTAT_data_length_mismatch);
      DecodeRecordChecksum(skip + 13);
    }
  } else if (d0 == 0xCE) {
    // The command is two opcode bytes, a length byte and a four-byte little-endian address, hence
    // 7 bytes after the optional packet type.
    if (n - skip != 7) OutputError(eSTAT_data_length_mismatch);
    if (n - skip >= 7) OutputAddress("Address", ReadUINT32LittleEndian(d + 3));
  } else if (n != 1) {
    OutputError(eSTAT_data_length_mismatch);
  }
  return true;
}

bool BTPacketDecoder_t::DecodeSetupAck(const DownloadBytes_t& p) {
  if (p.context != 0x0034) return false;
  const int32 n = p.size;
  const int32 skip = p.b0 == 0x04 ? 1 : 0;
  const uint8* d = p.bytes + skip;
  const int32 m = n - skip;
  const int32 d0 = m > 0 ? d[0] : -1;
  // The size is compared first, so d[3] and d[5] are read only when they exist. With a status byte
  // other than 0 this is false, and as 0x0E has no row in the titles, the answer is reported as
  // unexpected.
  const bool success_event = m == 6 && d0 == 0x0E && d[3] == 0xCE && d[5] == 0;
  const bool progress_event = m == 3 && d0 == 0xFF && d[2] == 0xCE;
  static const FirstByteTitle_t c_titles[] = {
      {'E', "Chip Erase Success Ack"},
      {'e', "Chip Erase Progress Report"},
      {'A', "Enable Auto-erase XOR ADDR17 Ack"},
      {'F', "Flash Select Ack"},
      {'C', "Flash Common Alternate Bank Select Ack"},
      {'O', "Flash ADDR17=1 Select Ack"},
      {'L', "100 KHz EEPROM Select Ack"},
      {'M', "400 KHz EEPROM Select Ack"},
      {'H', "800 KHz EEPROM Select Ack"},
      {'S', "Sector Erase Success Ack"},
  };
  // The event forms of the chip erase's answers begin with the event code.
  const char* title = success_event    ? "Chip Erase Success Ack"
                      : progress_event ? "Chip Erase Progress Report"
                                       : TitleOf(c_titles, d0);
  if (title == nullptr) {
    DecodeUnexpectedDownloadData("Unhandled context in download setup ack decoding");
    return true;
  }
  DecodeDownloadStart(eLFT_DLReadSetupAck, c_answer, title);
  DecodeDownloadRawRows();
  const bool event_form = (m == 6 && d0 == 0x0E && d[3] == 0xCE) || progress_event;
  // A single character and the recognised event forms are the complete answers; anything else that
  // got a title has extra bytes.
  if (n != 1 && !event_form) OutputError(eSTAT_data_length_mismatch);
  return true;
}

bool BTPacketDecoder_t::DecodeSerialReadRequest(const DownloadBytes_t& p) {
  const uint16 c = p.context;
  const int32 b0 = p.b0;
  if (!(((c == 0x1035 || c == 0x1036) && (b0 == '<' || b0 == '%')) || (c == 0x1038 && b0 == '<'))) return false;
  if (c == 0x1035)
    DecodeDownloadStart(eLFT_DLWriteFirmwareReadRequest, c_request, "Firmware Read Request");
  else if (c == 0x1036)
    DecodeDownloadStart(eLFT_DLWriteConfigReadRequest, c_request, "Config Read Request");
  else
    DecodeDownloadStart(eLFT_DLWriteManualReadRequest, c_request, "Manual Read Request");
  DecodeDownloadRawRows();
  // A read request has a fixed size because it carries no data: one character, then two digits of
  // length, four of address, two of type and two of checksum. The length is the number of bytes
  // asked for.
  if (p.size != 11) {
    OutputError(eSTAT_data_length_mismatch);
    return true;
  }
  int32 length = 0;
  if (DecodeRecordLength(&length) && DecodeRecordAddress(3, true)) DecodeRecordChecksum(9);
  return true;
}

bool BTPacketDecoder_t::DecodeSerialReadResponse(const DownloadBytes_t& p) {
  const uint16 c = p.context;
  const int32 n = p.size;
  const int32 b0 = p.b0;
  if (!(((c == 0x0035 || c == 0x0036) && (b0 == '<' || b0 == '%')) || (c == 0x0038 && b0 == '<'))) return false;
  if (c == 0x0035)
    DecodeDownloadStart(eLFT_DLReadFirmwareReadResponse, c_answer, "Firmware Read Response");
  else if (c == 0x0036)
    DecodeDownloadStart(eLFT_DLReadConfigReadResponse, c_answer, "Config Read Response");
  else
    DecodeDownloadStart(eLFT_DLReadManualReadResponse, c_answer, "Manual Read Response");
  if (!CheckDataSizeDecodeRawBytes("[%02X %02X %02X]", 0, 3, 0, 0, false)) return true;
  int32 length = 0;
  if (!DecodeRecordLength(&length)) return true;
  // The first character gives the data format: '<' means binary and '%' hexadecimal digits. The
  // other 5 bytes are that character, two length digits and two checksum digits, so a length of 16
  // makes 21 or 37 bytes.
  const int32 expected = b0 == '<' ? length + 5 : 2 * length + 5;
  if (n != expected) {
    OutputError(eSTAT_data_length_mismatch);
    return true;
  }
  if (DecodeRecordData(3, b0 == '<', length)) DecodeRecordChecksum(n - 2);
  return true;
}

bool BTPacketDecoder_t::DecodeHCIReadResponse(const DownloadBytes_t& p) {
  const uint16 c = p.context;
  const uint8* b = p.bytes;
  const int32 n = p.size;
  const int32 b0 = p.b0;
  // The opcode low byte 'M' separates these events from the write answers with 'L', which
  // DecodeWriteAck has already claimed in the same contexts.
  if (!((c == 0x0035 || c == 0x0036) && ((b0 == 0x04 && n > 5 && b[4] == 'M') || (b0 == 0x0E && n > 4 && b[3] == 'M'))))
    return false;
  if (c == 0x0035)
    DecodeDownloadStart(eLFT_DLReadFirmwareReadResponse, c_answer, "Firmware Read Response");
  else
    DecodeDownloadStart(eLFT_DLReadConfigReadResponse, c_answer, "Config Read Response");
  const bool typed = b0 == 0x04;
  const bool ok = typed ? CheckDataSizeDecodeRawBytes("[%02X %02X %02X %02X %02X %02X %02X]", 0, 7, 0, 0, false)
                        : CheckDataSizeDecodeRawBytes("[%02X %02X %02X %02X %02X %02X]", 0, 6, 0, 0, false);
  if (!ok) return true;
  // The event's parameter length, which covers four bytes ahead of the data: packet count, two
  // opcode bytes and status. For 04 0E 14 01 4D FC 00 it is 20, so the packet must have 23 bytes,
  // 16 of them data. At exactly 4 there is no data and no Data field is shown.
  const int32 e = typed ? b[2] : b[1];
  const int32 header = typed ? 7 : 6;
  if (n != (typed ? e + 3 : e + 2) || e < 4) {
    OutputError(eSTAT_data_length_mismatch);
    return true;
  }
  DecodeRecordData(header, true, n - header);
  return true;
}

bool BTPacketDecoder_t::DecodeProtocolViolation(const DownloadBytes_t& p) {
  // The context itself already marks these bytes as a violation, so they are listed without the
  // error line that DecodeUnexpectedDownloadData adds.
  if (p.context != 0x0039) return false;
  DecodeDownloadStart(eLFT_DLReadProtocolViolation, c_answer, "Download Protocol Violation");
  DecodeDownloadRawRows();
  return true;
}
