#pragma once
// Intel HEX files.
//
// Reading: blanks, tabs, line ends and '$' may stand between records; record
// types 00 (data), 01 (end of file), 02 (extended segment address), 04
// (extended linear address) and 05 (start linear address) are understood.
// The end record is required: a file that ends before it was cut short. A
// failure is eSTAT_invalid_hex_file with a message that names its line
// ("Invalid hex file: ... on line %d\n"); CR LF, a lone CR and a lone LF each
// end one line. Records read before a failure stay in the list.
//
// Writing: an extended linear address record before the first data record and
// wherever the upper 16 address bits change, the data records, and the end
// record ":00000001FF", each line ending CR LF. A record that crosses a 64 KB
// boundary is written as two data records, so that no reader has to guess how
// its low 16-bit address wraps.
#include <string>

#include "download/hexfile.h"

// Appends the file's data records to records. error_text may be null.
status_t ReadIntelHexFile(BufferedFile_t& file, HexRecordList_t& records, std::string* error_text);
// The same into any sink.
status_t ReadIntelHexRecords(BufferedFile_t& file, HexRecordSink_t& sink, std::string* error_text);

// Writes the records (any order) and the end record to an open file.
status_t WriteIntelHexRecords(BufferedFile_t& file, const HexRecordList_t& records);
