/*
 * Reads and writes hex record lines whose type byte selects a bank, and the direct-load text
 * section that may close such a file. ReadJHXRecords passes each record to a sink until it meets
 * the end record or a 'D', which hands the same reader to ReadDirectLoadSection. Reading stops at
 * the first failure, and records delivered before it stay with the caller. On the writing side,
 * WriteJHXRecords closes with the end record, while WriteDirectLoadSection writes the other kind
 * of ending.
 */
#include "download/corvantahexparser.h"

#include <cstdio>
#include <cstring>

#include "download/hexlinereader.h"

status_t ReadJHXFile(BufferedFile_t& file, HexRecordList_t& records, HexRecordList_t* direct_load_records,
                     bool colon_already_read, int32 first_line, std::string* error_text) {
  HexRecordListSink_t sink(records);
  return ReadJHXRecords(file, sink, direct_load_records, colon_already_read, first_line, error_text);
}

namespace {

// The direct-load section after its 'D'. Every failure leaves the message empty.
status_t ReadDirectLoadSection(HexLineReader_t& reader, HexRecordList_t* direct_load_records) {
  char text[2 * HexRecord_t::cMaxLength];
  int32 n = reader.ReadChars(text, 10);
  if (n < 0) return n;
  // The caller has consumed the 'D', so the match starts at the second letter. A missing list
  // fails here, before any record is read.
  if (n < 10 || std::memcmp(text, "IRECT_LOAD", 10) != 0 || direct_load_records == nullptr)
    return reader.FailQuietly();
  for (;;) {
    char c = 0;
    n = reader.ReadChars(&c, 1);
    if (n < 0) return n;
    if (n == 0) return reader.FailQuietly();
    if (c == '\r' || c == '\n') continue;
    // The dot closes the section and ends the read; nothing after it is looked at.
    if (c == '.') return eSTAT_ok;
    char header[12];
    header[0] = c;
    n = reader.ReadChars(header + 1, 11);
    if (n < 0) return n;
    uint8 address_bytes[4];
    uint8 length = 0;
    // In "00201000-04-" the address fills positions 0 to 7, the dashes sit at 8 and 11, and the
    // length at 9 and 10. The count is tested first so that characters that were not read are not
    // examined.
    if (n < 11 || header[8] != '-' || header[11] != '-' || !DecodeHexPairs(header, 4, address_bytes) ||
        !DecodeHexPairs(header + 9, 1, &length))
      return reader.FailQuietly();
    const uint32 address = ((uint32)address_bytes[0] << 24) | ((uint32)address_bytes[1] << 16) |
                           ((uint32)address_bytes[2] << 8) | address_bytes[3];
    // The sum is taken in 64 bits so it cannot wrap. A record may end exactly at 2^32: 0xFFFFFFFC
    // with length 4 passes, with length 5 it fails.
    if ((uint64)address + length > 0x100000000ull) return reader.FailQuietly();
    if (direct_load_records->CountItems() >= cMaxHexRecords) return reader.FailQuietly();
    n = reader.ReadChars(text, 2 * length);
    if (n < 0) return n;
    uint8 data[HexRecord_t::cMaxLength];
    if (n < 2 * length || !DecodeHexPairs(text, length, data)) return reader.FailQuietly();
    direct_load_records->AddItem(new HexRecord_t(address, length, data));
  }
}

}  // namespace

status_t ReadJHXRecords(BufferedFile_t& file, HexRecordSink_t& sink, HexRecordList_t* direct_load_records,
                        bool colon_already_read, int32 first_line, std::string* error_text) {
  if (error_text != nullptr) error_text->clear();
  HexLineReader_t reader(file, first_line, error_text);
  // Room for the length, two address bytes and the type, then the data and the checksum byte.
  uint8 bytes[4 + HexRecord_t::cMaxLength + 1];
  bool colon_read = colon_already_read;
  for (;;) {
    if (!colon_read) {
      char c = 0;
      switch (reader.NextNonBlank(false, c)) {
        case HexLineReader_t::eNext_error:
          return reader.ReadStatus();
        case HexLineReader_t::eNext_eof:
          // Neither an end record nor a direct-load section: the file was cut short.
          return reader.Fail(HexLineReader_t::cColonExpected);
        case HexLineReader_t::eNext_too_long:
          return reader.Fail(HexLineReader_t::cInvalidRecord);
        case HexLineReader_t::eNext_char:
          break;
      }
      if (c == 'D') return ReadDirectLoadSection(reader, direct_load_records);
      if (c != ':') return reader.Fail(HexLineReader_t::cColonExpected);
    }
    // A colon consumed by the caller counts for the first record only; each later one must be
    // found by the scan above.
    colon_read = false;
    status_t status = reader.ReadRecord(bytes);
    if (!success(status)) return status;
    const uint8 type = bytes[3];
    // The end record is recognised before the type is taken as a bank, so bank 1 cannot occur in a
    // record line. The rest of the file is not read.
    if (type == 0x01) return eSTAT_ok;
    // Any other type is the record's bank; no banked address reaches 2^32.
    const uint16 address = (uint16)((bytes[1] << 8) | bytes[2]);
    if (!sink.Add(HexRecord_t::BankedAddress(type, address), bytes[0], bytes + 4))
      return reader.Fail(HexLineReader_t::cInvalidRecord);
  }
}

status_t WriteJHXRecordLine(BufferedFile_t& file, const HexRecord_t& record) {
  if (!record.HasJHXForm()) return eSTAT_address_out_of_range;
  char line[2 * HexRecord_t::cMaxLength + 16];
  const int32 n = FormatHexRecordLine(line, record.JHXBank(), record.JHXAddr(), record.Data(), record.Length());
  return file.Write(line, n);
}

status_t WriteJHXEndRecord(BufferedFile_t& file) { return file.Write(":00000001FF\r\n", 13); }

// A record without a bank stops the loop with its error; the lines before it are already written
// and no end record follows.
status_t WriteJHXRecords(BufferedFile_t& file, const HexRecordList_t& records) {
  for (int32 i = 0; i < records.CountItems(); i++) {
    status_t status = WriteJHXRecordLine(file, *records.ItemAt(i));
    if (!success(status)) return status;
  }
  return WriteJHXEndRecord(file);
}

status_t WriteDirectLoadSection(BufferedFile_t& file, const HexRecordList_t& records) {
  static const char cUpperHex[] = "0123456789ABCDEF";
  status_t status = file.Write("DIRECT_LOAD\r\n", 13);
  if (!success(status)) return status;
  for (int32 i = 0; i < records.CountItems(); i++) {
    const HexRecord_t* record = records.ItemAt(i);
    // Twelve characters of prefix, two digits per data byte, and three spare for CR, LF and the
    // terminator that snprintf needs when there is no data.
    char line[12 + 2 * HexRecord_t::cMaxLength + 3];
    std::snprintf(line, sizeof line, "%08x-%02x-", record->Addr(), record->Length());
    // The digits start on top of snprintf's terminator. Four bytes at 0x201000 give
    // "00201000-04-01020304", and the length written comes from the pointer, not from a
    // terminator.
    char* out = line + 12;
    for (int32 j = 0; j < record->Length(); j++) {
      *out++ = cUpperHex[record->Data()[j] >> 4];
      *out++ = cUpperHex[record->Data()[j] & 0x0F];
    }
    *out++ = '\r';
    *out++ = '\n';
    status = file.Write(line, (int32)(out - line));
    if (!success(status)) return status;
  }
  return file.Write(".\r\n", 3);
}
