#pragma once
// The reader of saved text packet logs: a hand-written lexer in front of a
// generated LALR(1) grammar (btlogfileparser.y). The grammar's actions are
// free functions that reach the one live parser through ms_singleton and build
// the pending packet record part by record part; each complete record goes to
// a LogFileEntryCache_t in file order.
//
// The first error stops the parse. Its text goes to the debug log only
// ("LOG FILE PARSE ERROR, line ..."); the caller shows the status. The packets
// read before the record that failed stay in the cache, so a log with a
// damaged tail is still readable up to the damage.
//
// User-interface thread only; one parser exists at a time.
#include <cstdio>
#include <string>
#include <vector>

#include "win32support/list.h"
#include "win32support/supportdefs.h"
#include "win32support/systemtime.h"

class LogFileEntryCache_t;
class ReportDescriptor_t;

// How the reader finds and builds the HID report descriptors that L2CAP
// records carry; the HID profile installs them. Without them a record with a
// descriptor block fails with "Missing report descriptor".
struct LogFileReportDescriptorHooks_t {
  // A descriptor of the local client's list with exactly this name and these
  // bytes, with a reference taken for the caller; or null. Takes the local
  // client's descriptor lock itself.
  ReportDescriptor_t* (*find_shared)(const char* name, const uint8* data, uint32 size);
  // A new descriptor built from the name and bytes, holding one reference
  // for the caller; the status tells whether it is usable.
  ReportDescriptor_t* (*create)(const char* name, const uint8* data, uint32 size, status_t* status);
};
// Installs the hooks (copied); null removes them.
void SetLogFileReportDescriptorHooks(const LogFileReportDescriptorHooks_t* hooks);

// The value the lexer hands to the grammar with a token, and the value of the
// grammar's own constructs. Plain data: the parser stack may move it.
struct LogFileTokenValue_t {
  uint32 number;  // INT_VALUE, NAKED_BYTE_VALUE, a keyword's token id, a data context
  char* text;     // QUOTED_STRING, TRANSPORT_IDENTIFIER (in m_unclaimed_strings)
};

// Where the records of one log file start, learnt while the whole file is
// read: the position and line of every c_block_packets-th record and the
// display lines of the records before it, with the file's totals. A later
// read of the same, unchanged file for a cache window that starts at a block
// seeks to the window's first record and stops after the window, instead of
// reading the file from the top. A few words per block: 500 blocks for a
// million records.
struct LogFileRecordIndex_t {
  // Half a cache window: the windows start at multiples of it.
  static constexpr int32 c_block_packets = 2000;
  struct Block_t {
    int64 offset;        // of the block's first record header
    uint32 line;         // the line it starts on
    int32 lines_before;  // display lines of the records before it
  };

  // Whether it describes a file read whole without a failure.
  bool IsValid() const { return m_valid; }
  int32 TotalPackets() const { return m_total_packets; }
  int32 TotalLines() const { return m_total_lines; }
  int32 CountBlocks() const { return (int32)m_blocks.size(); }
  const Block_t& BlockAt(int32 block) const { return m_blocks[(size_t)block]; }
  // The block whose records hold the display line (the last block for a
  // line past the end; -1 without blocks or for a negative line).
  int32 BlockOfLine(int32 line) const;
  void Invalidate();

 private:
  friend class BTLogFileParser_t;
  bool m_valid = false;
  std::vector<Block_t> m_blocks;
  int32 m_total_packets = 0;
  int32 m_total_lines = 0;
  // The file as it was when it was read; any change means reading it whole
  // again.
  uint64 m_device = 0;
  uint64 m_inode = 0;
  int64 m_size = -1;
  int64 m_modified_ns = 0;
};

class BTLogFileParser_t {
 public:
  BTLogFileParser_t();
  ~BTLogFileParser_t();
  BTLogFileParser_t(const BTLogFileParser_t&) = delete;
  BTLogFileParser_t& operator=(const BTLogFileParser_t&) = delete;

  // Reads the whole file into the cache (which the caller has emptied and
  // given its first packet index). Returns the first failure, else success.
  status_t Parse(const char* path, LogFileEntryCache_t* cache);
  // The same, with the file's record index: a valid index of the unchanged
  // file lets the read start at the cache's window and stop after it (the
  // counts of the packets outside come from the index); otherwise the whole
  // file is read and the index learnt again (valid only when the read
  // succeeded).
  status_t Parse(const char* path, LogFileEntryCache_t* cache, LogFileRecordIndex_t* index);

  // The line and token text of the first error reported (empty when none);
  // the same text went to the debug log.
  const char* ErrorText() const { return m_error_text; }

  // Tests only: how often the pending record's byte buffer has grown.
  uint32 PendingDataGrowthsForTest() const { return m_pending_data_growths; }
  // Tests only: the records whose headers the parsers of this process have
  // read, all reads together.
  static uint64 RecordsReadForTest() { return ms_records_read; }

  // ---- Reached from the grammar ---------------------------------------------
  int32 NextToken(LogFileTokenValue_t* value);
  void ReportParseError(const char* message, bool after);
  void PacketInit(char* transport, uint32 month, uint32 day, uint32 year, uint32 hour, uint32 minute,
                  uint32 second, uint32 milliseconds);
  // Starts a record body: the keyword's data context.
  void BodyStart(uint16 data_context);
  // The bracketed header bytes of a record (at most 8).
  void HeaderBytes(const uint8* bytes, int32 count);
  void AppendByte(uint32 byte);
  void ReportDescriptorStart(char* name);
  void ReportDescriptorComplete();
  void InfoText(char* text);
  // A record of no bytes in the writer's forms (empty braces, an information
  // record without text).
  void EmptyBody();
  void L2CAPHeaderComplete();
  void RawBytesLine(char* text);
  void NoteLine(char* text);
  void ErrorValue(uint32 value);
  void PacketComplete();
  void ParseLogFileComplete();
  // Takes a lexer string off the unclaimed list and frees it.
  void FreeString(char* text);

  static BTLogFileParser_t* ms_singleton;

 private:
  // One run of the grammar over the open file from start (the file's start
  // when null), stopping before the record numbered stop_at (-1: the end).
  status_t ReadOpenFile(const LogFileRecordIndex_t::Block_t* start, int32 first_record, int32 stop_at);
  void ResetReadState();
  int RawChar();
  // The next character; 0 at the end. Plain characters of the read buffer
  // take the short way.
  int NextChar() {
    if (m_replay.empty() && m_buffer_position < m_buffer_count) {
      const int c = m_buffer[m_buffer_position];
      if (c > '\r') {
        m_buffer_position++;
        m_line_before = m_line;
        m_previous_was_cr_before = m_previous_was_cr;
        m_previous_was_cr = false;
        return c;
      }
    }
    return SlowNextChar();
  }
  int SlowNextChar();
  // Gives back the character NextChar returned last.
  void PushBack(int c);
  int32 ReadTrailerLine(LogFileTokenValue_t* value);
  int32 ReadRawBytesLine(LogFileTokenValue_t* value);
  int32 ReadQuotedString(LogFileTokenValue_t* value, bool information_text);
  int32 ReadNumber(int first, LogFileTokenValue_t* value);
  int32 ReadNakedByte(int first, LogFileTokenValue_t* value);
  int32 ReadIdentifier(int first, LogFileTokenValue_t* value);
  int32 LexError(const char* message);
  bool RequirePending();
  void SetError(status_t status) {
    if (success(m_error)) m_error = status;
  }
  void GrowPendingData(uint32 needed);
  ReportDescriptor_t* FindReportDescriptor();
  void ReleaseReportDescriptors();
  void FreeUnclaimed();

  LogFileEntryCache_t* m_cache = nullptr;
  int m_file = -1;
  status_t m_error = 0;

  static inline uint64 ms_records_read = 0;
  // While the whole file is read with an index: the index being learnt.
  LogFileRecordIndex_t* m_learning_index = nullptr;
  // The record headers begun so far (counted from the read's first record),
  // and the one before which a windowed read stops (-1: none).
  int32 m_records_begun = 0;
  int32 m_stop_before_record = -1;
  bool m_stopped = false;
  // Where the last transport identifier (a record header's first token)
  // began.
  int64 m_record_offset = 0;
  uint32 m_record_line = 0;

  uint8 m_buffer[1024];
  // The file position of m_buffer[0].
  int64 m_buffer_file_offset = 0;
  uint16 m_buffer_count = 0;
  uint16 m_buffer_position = 0;
  // Characters given back, the next one last.
  std::string m_replay;
  bool m_at_end = false;
  bool m_previous_was_cr = false;
  // The line state before the last NextChar, for PushBack.
  uint32 m_line_before = 1;
  bool m_previous_was_cr_before = false;
  bool m_at_line_start = false;
  // After a record's data and before its separator: lines that are neither
  // data nor comments are the packet's notes.
  bool m_in_trailer = false;

  uint32 m_line = 1;
  uint32 m_token_line = 0;
  int32 m_last_token = 0;
  bool m_in_braces = false;
  bool m_complete = false;

  char* m_pending_transport = nullptr;
  uint8 m_pending_transport_capacity = 0;
  TimeStamp_t m_pending_timestamp = {};
  uint8* m_pending_data = nullptr;
  uint32 m_pending_data_capacity = 0;
  uint32 m_pending_data_growths = 0;
  uint32 m_pending_data_size = 0;
  uint16 m_pending_data_context = 0;
  char* m_pending_report_descriptor_name = nullptr;
  uint16 m_pending_report_descriptor_name_capacity = 0;
  uint8* m_pending_report_descriptor = nullptr;
  uint32 m_pending_report_descriptor_capacity = 0;
  uint32 m_pending_report_descriptor_size = 0;
  bool m_pending_empty_ok = false;
  std::vector<std::string> m_pending_notes;

  List_t<char> m_unclaimed_strings;
  List_t<uint8> m_unclaimed_byte_arrays;
  bool m_collecting_report_descriptor = false;
  struct HeldDescriptor_t;
  List_t<HeldDescriptor_t> m_report_descriptors;

  char m_error_text[256];
  // The text buffer of the string and identifier tokens (a quoted string holds
  // at most 16383 characters).
  char* m_token_text;
  std::string m_string_text;
};

// The grammar's entry point (generated).
int logfile_parse();
