/*
 * Converts between Intel HEX text and data records at absolute addresses. Reading takes one record
 * at a time, combines its 16-bit address with the base set by the latest extended address record,
 * and passes the data to a sink that may refuse it. Reading into a list runs the same loop with a
 * sink that appends. Writing remembers the upper address half it last wrote and puts out a new
 * address record when that half changes. Both directions stop at the first failure and return its
 * status.
 */
#include "download/intelhexparser.h"
#include <algorithm>

#include "download/hexlinereader.h"

status_t ReadIntelHexFile(BufferedFile_t& file, HexRecordList_t& records, std::string* error_text) {
  HexRecordListSink_t sink(records);
  return ReadIntelHexRecords(file, sink, error_text);
}

status_t ReadIntelHexRecords(BufferedFile_t& file, HexRecordSink_t& sink, std::string* error_text) {
  if (error_text != nullptr) error_text->clear();
  HexLineReader_t reader(file, 1, error_text);
  uint32 base = 0;
  uint8 bytes[4 + HexRecord_t::cMaxLength + 1];
  for (;;) {
    char c = 0;
    switch (reader.NextNonBlank(true, c)) {
      case HexLineReader_t::eNext_error:
        return reader.ReadStatus();
      case HexLineReader_t::eNext_eof:
        // The end record is missing: the file was cut short.
        return reader.Fail(HexLineReader_t::cColonExpected);
      case HexLineReader_t::eNext_too_long:
        return reader.Fail(HexLineReader_t::cInvalidRecord);
      case HexLineReader_t::eNext_char:
        break;
    }
    if (c != ':') return reader.Fail(HexLineReader_t::cColonExpected);
    status_t status = reader.ReadRecord(bytes);
    if (!success(status)) return status;
    const uint8 length = bytes[0];
    const uint16 address = (uint16)((bytes[1] << 8) | bytes[2]);
    const uint8* data = bytes + 4;
    switch (bytes[3]) {
      case 0x00: {
        const uint64 start = (uint64)base + address;
        // The sum is 64 bits wide so that it cannot wrap: start 0xFFFFFFF0 with 16 bytes ends at
        // exactly 0x100000000 and passes, 17 bytes fail.
        if (start + length > 0x100000000ull) return reader.Fail(HexLineReader_t::cInvalidRecord);
        if (!sink.Add((uint32)start, length, data)) return reader.Fail(HexLineReader_t::cInvalidRecord);
        break;
      }
      case 0x01:
        return eSTAT_ok;
      case 0x02:
        if (address != 0 || length != 2) return reader.Fail(HexLineReader_t::cInvalidRecord);
        // The new base replaces the old one. Data bytes 12 34 give 0x12340 here, but 0x12340000 in
        // a type 04 record.
        base = (uint32)((data[0] << 8) | data[1]) << 4;
        break;
      case 0x04:
        if (address != 0 || length != 2) return reader.Fail(HexLineReader_t::cInvalidRecord);
        base = (uint32)((data[0] << 8) | data[1]) << 16;
        break;
      case 0x05:
        // The start address: it names where execution starts and changes nothing here.
        if (address != 0 || length != 4) return reader.Fail(HexLineReader_t::cInvalidRecord);
        break;
      default:
        return reader.Fail(HexLineReader_t::cInvalidRecord);
    }
  }
}

status_t WriteIntelHexRecords(BufferedFile_t& file, const HexRecordList_t& records) {
  char line[2 * HexRecord_t::cMaxLength + 16];
  bool have_upper = false;
  uint32 upper = 0;
  for (int32 i = 0; i < records.CountItems(); i++) {
    const HexRecord_t* record = records.ItemAt(i);
    uint32 addr = record->Addr();
    int32 offset = 0;
    do {
      // have_upper forces an address record before the first data even when the upper half is 0,
      // which is also the starting value of upper.
      if (!have_upper || (addr >> 16) != upper) {
        upper = addr >> 16;
        have_upper = true;
        const uint8 value[2] = {(uint8)(upper >> 8), (uint8)upper};
        const int32 n = FormatHexRecordLine(line, 0x04, 0, value, 2);
        status_t status = file.Write(line, n);
        if (!success(status)) return status;
      }
      // No data record crosses a 64 KB boundary.
      const int32 room = (int32)(0x10000 - (addr & 0xFFFF));
      // 32 bytes at 0x1FFF0 have room for 16, so the loop writes 16 at 0xFFF0, an address record
      // for 2, then 16 at 0x0000.
      const int32 chunk = std::min<int32>(record->Length() - offset, room);
      const int32 n = FormatHexRecordLine(line, 0x00, (uint16)addr, record->Data() + offset, (uint8)chunk);
      status_t status = file.Write(line, n);
      if (!success(status)) return status;
      offset += chunk;
      addr += (uint32)chunk;
    } while (offset < record->Length());
  }
  return file.Write(":00000001FF\r\n", 13);
}
