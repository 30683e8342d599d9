#pragma once
// What the two hex-file formats share: the reader's record sink, the limits
// every reader enforces, the record-line formatting and the writing of a
// whole image file.
//
// Limits: a record line holds at most 521 characters (a colon and 260 byte
// pairs); a line of blanks or '$' characters longer than that, a record whose
// bytes would reach past address 0xFFFFFFFF and more than cMaxHexRecords
// records are refused as invalid hex records of their line.
#include <string>

#include "download/hexrecord.h"
#include "win32support/bufferedfile.h"
#include "win32support/supportdefs.h"

constexpr int32 cMaxHexLineLength = 1 + 2 * (4 + HexRecord_t::cMaxLength + 1);
constexpr int32 cMaxHexRecords = 0x7FFFFF00;

// Where a reader puts the data records it reads, in file order; false refuses
// the record (the reader then fails on its line).
class HexRecordSink_t {
 public:
  virtual ~HexRecordSink_t() = default;
  virtual bool Add(uint32 addr, uint8 length, const uint8* data) = 0;
};

// Appends a new record per data record to a list.
class HexRecordListSink_t : public HexRecordSink_t {
 public:
  explicit HexRecordListSink_t(HexRecordList_t& list) : m_list(list) {}
  bool Add(uint32 addr, uint8 length, const uint8* data) override;

 private:
  HexRecordList_t& m_list;
};

// One record line: ':', LL, the 16-bit address, the type, the data, the
// checksum, CR LF, in upper case. line must hold 2 * length + 14 characters;
// the result is the number written (no terminating zero).
int32 FormatHexRecordLine(char* line, uint8 type, uint16 addr16, const uint8* data, uint8 length);

enum HexFileFormat_t { eHFF_intel_hex = 0, eHFF_jhx = 1 };

// Writes the records as a whole Intel HEX or .jhx file (data records and the
// end record). The file is written under a temporary name in the target's
// folder and renamed over the target only when everything was written, so a
// failed write never leaves a partial image under the target's name.
status_t WriteHexImageFile(const char* path, const HexRecordList_t& records, HexFileFormat_t format);
