#pragma once
// The reading both hex readers share: the line count between records and one
// record after its colon. Private to the readers.
#include <cstdio>
#include <string>

#include "download/hexfile.h"

class HexLineReader_t {
 public:
  enum Next_t { eNext_char, eNext_eof, eNext_too_long, eNext_error };

  HexLineReader_t(BufferedFile_t& file, int32 first_line, std::string* error_text)
      : m_file(file), m_line(first_line), m_error_text(error_text) {}

  // The next character that is not a line end nor one of the extra blanks
  // (" \t", plus "$" when dollar_is_blank), counting lines; a run of blanks that
  // makes the line longer than a record line can be fails as an invalid record.
  Next_t NextNonBlank(bool dollar_is_blank, char& c);
  // The status of the read that gave eNext_error.
  status_t ReadStatus() const { return m_read_status; }
  // The record after its colon: bytes[0] length, [1..2] address, [3] type,
  // then the data and the checksum. 0, or eSTAT_invalid_hex_file with the
  // message set, or the read status.
  status_t ReadRecord(uint8* bytes);
  // Reads exactly n characters: n, fewer at the end of the file, or a status.
  int32 ReadChars(char* out, int32 n) { return m_file.Read(out, n); }

  // Fails with the message (format with one %d for the line).
  status_t Fail(const char* format);
  // Fails without a message.
  status_t FailQuietly() { return eSTAT_invalid_hex_file; }
  int32 Line() const { return m_line; }

  static constexpr const char* cColonExpected = "Invalid hex file: colon expected on line %d\n";
  static constexpr const char* cInvalidRecord = "Invalid hex file: invalid hex record on line %d\n";
  static constexpr const char* cInvalidChecksum = "Invalid hex file: invalid checksum on line %d\n";

 private:
  BufferedFile_t& m_file;
  int32 m_line;
  int32 m_column = 0;
  bool m_prev_cr = false;
  status_t m_read_status = 0;
  std::string* m_error_text;
};

// Decodes n pairs of digits into bytes; false at the first non-digit.
bool DecodeHexPairs(const char* text, int32 pairs, uint8* bytes);
