#pragma once
// The trace database of debug firmware: the source files of the firmware with
// their ids and, per file and line, the format string of the trace point
// there. Debug firmware reports trace points inside vendor HCI events as a
// location word (file id, line) and a value; the database turns each into one
// readable line.
//
// A database is read once and then only read; a new load builds a new one
// (see BTDBFWPacketDecoder_t), so decoding never sees a table being filled.
#include <cstdio>

#include "win32support/supportdefs.h"

// Format types of a trace line: how the 32-bit value is split into arguments.
enum : uint8 {
  eTVF_none = 0,
  eTVF_BBBB = 1,  // four bytes, most significant first
  eTVF_BBW = 2,   // two bytes, then the low 16 bits
  eTVF_WW = 3,    // the high and the low 16 bits
  eTVF_D = 4,     // the whole value
};

struct DBFWTraceLine_t {
  char* format = nullptr;  // owned
  uint8 format_type = eTVF_none;
};

class DBFWTraceFile_t {
 public:
  static constexpr int32 cMaxLines = 0x4000;
  DBFWTraceFile_t() = default;
  ~DBFWTraceFile_t();
  DBFWTraceFile_t(const DBFWTraceFile_t&) = delete;
  DBFWTraceFile_t& operator=(const DBFWTraceFile_t&) = delete;

  // Copies the name, turning '/' into '\'.
  void Set(const char* name, size_t length, int32 id);
  // Takes the format (new[]); replaces an earlier line of that number.
  void SetLine(int32 line, char* format, uint8 format_type);

  const char* Name() const { return m_name; }
  int32 Id() const { return m_id; }
  // Null when the file has no trace line of that number.
  const DBFWTraceLine_t* Line(int32 line) const;

 private:
  char* m_name = nullptr;
  int32 m_id = -1;
  DBFWTraceLine_t** m_lines = nullptr;  // cMaxLines entries once used
};

class DBFWTraceDB_t {
 public:
  static constexpr int32 cMaxFiles = 2048;
  // Notes are cut to this many characters.
  static constexpr int32 cMaxNoteLength = 511;

  DBFWTraceDB_t();
  ~DBFWTraceDB_t();
  DBFWTraceDB_t(const DBFWTraceDB_t&) = delete;
  DBFWTraceDB_t& operator=(const DBFWTraceDB_t&) = delete;

  // Reads a database from the start of the file; true when it declared at
  // least one source file. Lines longer than 499 characters are read in
  // pieces.
  bool Load(FILE* file);

  int32 CountFiles() const { return m_file_count; }
  const DBFWTraceFile_t* FindFileById(int32 id) const;
  const DBFWTraceFile_t* FindFileByName(const char* name) const;

  // Calls note(text, context) once per complete trace record of a trace
  // packet (a vendor event with one of the two trace headers); nothing for
  // any other packet. Returns the number of notes.
  typedef void (*NoteSink_t)(const char* text, void* context);
  int32 DecodeTracePacket(const uint8* bytes, int32 size, NoteSink_t note, void* context) const;
  // The note of one record (location, value) into buffer (cMaxNoteLength + 1).
  void FormatRecord(uint32 location, uint32 value, char* buffer) const;

  // Where a trace packet's record count sits, or -1 when it is none.
  static int32 TraceRecordsStart(const uint8* bytes, int32 size);

 private:
  void ParseLine(char* line, int32* id_counter, bool* sorted);
  void AddFile(const char* name, size_t length, int32 id, bool sorted);
  void SortIndexes();

  DBFWTraceFile_t* m_files;
  int32 m_file_count;
  int32 m_files_by_name[cMaxFiles];
  int32 m_files_by_id[cMaxFiles];
};

// Renders a trace point's value through the format string of its line. Only
// the integer conversions d i u x X o c with flags and a width are filled in,
// and no more of them than the format type supplies values; anything else
// (%s, %n, %p, precisions, length modifiers, conversions beyond the values)
// is copied as it stands, and "%%" gives '%'. A character conversion of a
// value that is not printable gives '.'. The text is cut to capacity - 1.
void DBFWFormatTraceValue(const char* format, uint8 format_type, uint32 value, char* buffer, int32 capacity);
