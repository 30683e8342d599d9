#pragma once
// .jhx files: Intel HEX record lines whose type byte is the 32 KB bank of the
// record (0, or 2 and up; 01 stays the end record) and whose address is the
// 16-bit banked address (HexRecord_t::JHXBank, JHXAddr). Configuration release
// files use the same lines and may end with a direct-load section instead of
// the end record:
//
//   DIRECT_LOAD
//   00201000-04-01020304      8 hex digits of address, length, data; no checksum
//   .
//
// Reading: blanks, tabs and line ends may stand between records ('$' may not).
// A file must end with the end record or a closed direct-load section. Record
// failures are eSTAT_invalid_hex_file with the same messages as the Intel
// reader; a failure inside the direct-load section, or a section where the
// caller gave no list for it, leaves the message empty.
#include <string>

#include "download/hexfile.h"

// Appends the records to records and the direct-load records to
// direct_load_records (null: a direct-load section is an error).
// colon_already_read: the caller consumed the first record's ':'. first_line:
// the number of the first line for messages (1).
status_t ReadJHXFile(BufferedFile_t& file, HexRecordList_t& records, HexRecordList_t* direct_load_records,
                     bool colon_already_read, int32 first_line, std::string* error_text);
status_t ReadJHXRecords(BufferedFile_t& file, HexRecordSink_t& sink, HexRecordList_t* direct_load_records,
                        bool colon_already_read, int32 first_line, std::string* error_text);

// One record line; eSTAT_address_out_of_range (nothing written) for a record at
// 0x800000 or above, which has no bank.
status_t WriteJHXRecordLine(BufferedFile_t& file, const HexRecord_t& record);
// ":00000001FF" CR LF.
status_t WriteJHXEndRecord(BufferedFile_t& file);
// Every record line, then the end record.
status_t WriteJHXRecords(BufferedFile_t& file, const HexRecordList_t& records);
// "DIRECT_LOAD", one line per record ("%08x-%02x-" and the data in upper
// case), ".", each line ending CR LF.
status_t WriteDirectLoadSection(BufferedFile_t& file, const HexRecordList_t& records);
