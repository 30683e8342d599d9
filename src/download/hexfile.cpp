/*
 * Converts between hex text and binary records, and holds the parts that the file formats share.
 * For reading, NextNonBlank finds the start of a record and ReadRecord then decodes and checks the
 * rest of it; both advance the same line and column counters, which serve the error text and the
 * length limit. For writing, WriteHexImageFile picks the format's writer and puts the result in
 * place by renaming a finished temporary file.
 */
#include "download/hexfile.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "download/corvantahexparser.h"
#include "download/hexlinereader.h"
#include "download/intelhexparser.h"
#include "win32support/usererrorsupport.h"

namespace {
const char cUpperHex[] = "0123456789ABCDEF";

// Built at compile time. Characters that are not hex digits map to 0xFF, whose high bits cannot
// occur in a digit's value.
struct HexDigitTable_t {
  uint8 values[256];
  constexpr HexDigitTable_t() : values() {
    for (int i = 0; i < 256; i++) values[i] = 0xFF;
    for (int i = 0; i < 10; i++) values['0' + i] = (uint8)i;
    for (int i = 0; i < 6; i++) {
      values['A' + i] = (uint8)(10 + i);
      values['a' + i] = (uint8)(10 + i);
    }
  }
};
constexpr HexDigitTable_t cHexDigits;
}  // namespace

bool DecodeHexPairs(const char* text, int32 pairs, uint8* bytes) {
  for (int32 i = 0; i < pairs; i++) {
    const uint8 high = cHexDigits.values[(uint8)text[2 * i]];
    const uint8 low = cHexDigits.values[(uint8)text[2 * i + 1]];
    // One test covers both digits. On failure, the pairs before the bad one are already in bytes.
    if ((high | low) & 0xF0) return false;
    bytes[i] = (uint8)((high << 4) | low);
  }
  return true;
}

// False means the list is full and the record was not added.
bool HexRecordListSink_t::Add(uint32 addr, uint8 length, const uint8* data) {
  if (m_list.CountItems() >= cMaxHexRecords) return false;
  m_list.AddItem(new HexRecord_t(addr, length, data));
  return true;
}

// ---- Reading -----------------------------------------------------------------

status_t HexLineReader_t::Fail(const char* format) {
  if (m_error_text != nullptr) {
    char message[96];
    std::snprintf(message, sizeof message, format, m_line);
    *m_error_text = message;
  }
  return eSTAT_invalid_hex_file;
}

HexLineReader_t::Next_t HexLineReader_t::NextNonBlank(bool dollar_is_blank, char& c) {
  for (;;) {
    const int32 n = m_file.Read(&c, 1);
    if (n < 0) {
      m_read_status = n;
      return eNext_error;
    }
    if (n == 0) return eNext_eof;
    if (c == '\r') {
      m_line++;
      m_prev_cr = true;
      m_column = 0;
      continue;
    }
    if (c == '\n') {
      // CR LF counts as one line, while a lone CR or LF counts as one each. The flag is a member,
      // so this holds even when the pair is split between calls.
      if (!m_prev_cr) m_line++;
      m_prev_cr = false;
      m_column = 0;
      continue;
    }
    m_prev_cr = false;
    if (c == ' ' || c == '\t' || (dollar_is_blank && c == '$')) {
      if (++m_column > cMaxHexLineLength) return eNext_too_long;
      continue;
    }
    m_column++;
    return eNext_char;
  }
}

// Expects the start mark to be consumed already. The first 8 digits give length, address and type;
// the length then tells how much more to read.
status_t HexLineReader_t::ReadRecord(uint8* bytes) {
  char text[2 * (4 + HexRecord_t::cMaxLength + 1)];
  int32 n = m_file.Read(text, 8);
  if (n < 0) return n;
  if (n < 8 || !DecodeHexPairs(text, 4, bytes)) return Fail(cInvalidRecord);
  // The extra pair is the checksum: a length of 0x10 means 17 more pairs, or 34 characters.
  const int32 pairs = bytes[0] + 1;
  n = m_file.Read(text + 8, 2 * pairs);
  if (n < 0) return n;
  if (n < 2 * pairs || !DecodeHexPairs(text + 8, pairs, bytes + 4)) return Fail(cInvalidRecord);
  m_column += 8 + 2 * pairs;
  if (m_column > cMaxHexLineLength) return Fail(cInvalidRecord);
  uint8 sum = 0;
  // The checksum byte brings the sum of the whole record to zero modulo 256.
  for (int32 i = 0; i < 4 + pairs; i++) sum = (uint8)(sum + bytes[i]);
  if (sum != 0) return Fail(cInvalidChecksum);
  return eSTAT_ok;
}

// ---- Writing -----------------------------------------------------------------

int32 FormatHexRecordLine(char* line, uint8 type, uint16 addr16, const uint8* data, uint8 length) {
  char* out = line;
  uint8 sum = (uint8)(length + (addr16 >> 8) + (addr16 & 0xFF) + type);
  auto put = [&out](uint8 byte) {
    out[0] = cUpperHex[byte >> 4];
    out[1] = cUpperHex[byte & 0x0F];
    out += 2;
  };
  *out++ = ':';
  put(length);
  put((uint8)(addr16 >> 8));
  put((uint8)addr16);
  put(type);
  for (int32 i = 0; i < length; i++) {
    put(data[i]);
    sum = (uint8)(sum + data[i]);
  }
  // For length 0, address 0 and type 1 the sum is 1 and the checksum FF, giving :00000001FF.
  put((uint8)(0x100 - sum));
  *out++ = '\r';
  *out++ = '\n';
  return (int32)(out - line);
}

// An existing target keeps its content until the new file is completely written and closed; on
// failure the temporary file is removed.
status_t WriteHexImageFile(const char* path, const HexRecordList_t& records, HexFileFormat_t format) {
  if (path == nullptr || *path == 0) return ConvertErrnoValueToStatus(EINVAL);
  // A name of our own next to the target, so the rename stays in one file system.
  static std::atomic<uint32> counter{0};
  char suffix[48];
  // Process id and counter keep simultaneous writers apart, between processes and within one.
  std::snprintf(suffix, sizeof suffix, ".%d-%u.tmp", (int)getpid(), counter.fetch_add(1));
  const std::string temporary = std::string(path) + suffix;
  status_t status;
  {
    BufferedFile_t file(65536);
    status = file.Open(temporary.c_str(), eFM_write);
    if (!success(status)) return status;
    status = format == eHFF_intel_hex ? WriteIntelHexRecords(file, records) : WriteJHXRecords(file, records);
    const status_t closed = file.Close();
    if (success(status)) status = closed;
  }
  if (success(status) && std::rename(temporary.c_str(), path) != 0) status = ConvertErrnoToStatus();
  if (!success(status)) unlink(temporary.c_str());
  return status;
}
