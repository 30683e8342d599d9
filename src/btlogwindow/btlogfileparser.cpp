/*
 * Reads a text log of transport packets into a LogFileEntryCache_t. Parse opens the file and runs
 * logfile_parse, which pulls tokens through logfile_lex and the singleton; the record actions
 * gather one record in the m_pending fields, and PacketComplete passes it to the cache. Characters
 * come from a file buffer or from m_replay, a stack of those given back. An error in m_error makes
 * NextToken report the end of input. A full read can also fill an index of block starts, from
 * which a later read of the unchanged file loads just one window.
 */
#include "btlogwindow/btlogfileparser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "btprotocol/transportidentifier.h"
#include "btprotocol/bttransportpacket.h"
#include "btlogwindow/btlogfileparser.tab.hpp"
#include "btlogwindow/logfileentrycache.h"
#include "btlogwindow/logfilekeywords.h"
#include "platform/oserror.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

namespace {

constexpr int32 kMaxStringLength = 16383;
// ReadIdentifier stores at most this many characters and a NUL in m_token_text, which the
// constructor sizes from this constant.
constexpr int32 cMaxIdentifierLength = 26;

LogFileReportDescriptorHooks_t g_descriptor_hooks = {};

bool IsDelimiter(int c) {
  // NUL counts as a delimiter so that a number or byte can end at the end of the file. '#' and '"'
  // do not: "12#" is an illegal number, not 12 and a comment.
  switch (c) {
    case 0:
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case ':':
    case '/':
    case '.':
    case '{':
    case '}':
    case '[':
    case ']':
    case '\'':
      return true;
    default:
      return false;
  }
}

bool IsIdentifierChar(int c) {
  // '.' belongs to identifiers although it also delimits numbers, so a dotted word stays one token
  // while "12.345" gives three.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '@';
}

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A transport identifier of a kind the server creates: "usb", "net", "com",
// "sdio" and the prefix-less "none".
bool IsTransportIdentifier(const char* text) { return TransportKindOf(text) != eTK_unknown; }

// The bytes a bracketed header announces for the whole packet (the header
// included), so that the pending buffer is sized once.
uint32 AnnouncedSize(uint16 data_context, const uint8* header, int32 count) {
  // The top four bits of the context are ignored. The result is a hint for sizing: for 0x001 a
  // third byte of 0x0A gives 10 + 3 = 13. A header too short to hold its length field gives 0, and
  // AppendByte grows the buffer if more bytes come than announced.
  switch (data_context & 0x0FFF) {
    case 0x001:
    case 0x004:
      return count >= 3 ? header[2] + 3u : 0;
    case 0x002:
      return count >= 2 ? header[1] + 2u : 0;
    case 0x003:
      return count >= 4 ? ReadUINT16LittleEndian(header + 2) + 4u : 0;
    case 0x020:
      return count >= 8 ? ReadUINT16LittleEndian(header + 4) + 8u : 0;
    default:
      return (uint32)count;
  }
}

}  // namespace

void SetLogFileReportDescriptorHooks(const LogFileReportDescriptorHooks_t* hooks) {
  // The hooks are copied, so the caller's structure need not outlive the call. Null clears them,
  // after which FindReportDescriptor can find just the descriptors already held.
  g_descriptor_hooks = hooks ? *hooks : LogFileReportDescriptorHooks_t{};
}

BTLogFileParser_t* BTLogFileParser_t::ms_singleton = nullptr;

// One descriptor this parse holds a reference of, with the name and bytes it
// was matched by.
struct BTLogFileParser_t::HeldDescriptor_t {
  ReportDescriptor_t* descriptor;
  char* name;
  uint8* data;
  uint32 size;
};

BTLogFileParser_t::BTLogFileParser_t()
    : m_unclaimed_strings(16), m_unclaimed_byte_arrays(4), m_report_descriptors(4) {
  ASSERT(ms_singleton == nullptr);
  // logfile_lex and logfile_error have no parser argument and reach the object through this
  // pointer. One parser may therefore exist at a time; a second one would not receive the
  // callbacks.
  if (ms_singleton == nullptr) ms_singleton = this;
  m_error_text[0] = 0;
  m_token_text = new char[cMaxIdentifierLength + 2];
}

BTLogFileParser_t::~BTLogFileParser_t() {
  if (m_file >= 0) ::close(m_file);
  FreeUnclaimed();
  ASSERT(m_report_descriptors.CountItems() == 0);
  ReleaseReportDescriptors();
  delete[] m_pending_transport;
  delete[] m_pending_data;
  delete[] m_pending_report_descriptor_name;
  delete[] m_pending_report_descriptor;
  delete[] m_token_text;
  if (ms_singleton == this) ms_singleton = nullptr;
}

int32 LogFileRecordIndex_t::BlockOfLine(int32 line) const {
  if (m_blocks.empty() || line < 0) return -1;
  // The last block that starts at or before the line.
  size_t low = 0;
  size_t high = m_blocks.size();
  while (high - low > 1) {
    const size_t middle = low + (high - low) / 2;
    if (m_blocks[middle].lines_before <= line)
      low = middle;
    else
      high = middle;
  }
  return (int32)low;
}

void LogFileRecordIndex_t::Invalidate() {
  m_valid = false;
  m_blocks.clear();
  m_total_packets = 0;
  m_total_lines = 0;
  // No file has size -1, so the stored identity cannot match even if the flag were overlooked.
  m_size = -1;
}

static_assert(LogFileRecordIndex_t::c_block_packets == LogFileEntryCache_t::c_max_cache_packets / 2,
              "a block is where a cache window may start");

namespace {

int64 ModifiedNs(const struct stat& info) {
  return (int64)info.st_mtim.tv_sec * 1000000000 + (int64)info.st_mtim.tv_nsec;
}

}  // namespace

// Runs before each pass over the file, since Parse may read twice: a failed window leaves an
// error, a line number and replayed characters that would spoil the full read. Report descriptors
// already held are kept for the second pass.
void BTLogFileParser_t::ResetReadState() {
  m_error = 0;
  m_error_text[0] = 0;
  m_buffer_count = 0;
  m_buffer_position = 0;
  m_buffer_file_offset = 0;
  m_at_end = false;
  m_previous_was_cr = false;
  m_previous_was_cr_before = false;
  m_replay.clear();
  m_at_line_start = false;
  m_in_trailer = false;
  m_line = 1;
  m_line_before = 1;
  m_token_line = 0;
  m_last_token = 0;
  m_in_braces = false;
  m_complete = false;
  m_collecting_report_descriptor = false;
  m_records_begun = 0;
  m_stop_before_record = -1;
  m_stopped = false;
  m_record_offset = 0;
  m_record_line = 0;
  if (m_pending_transport) m_pending_transport[0] = 0;
  FreeUnclaimed();
}

status_t BTLogFileParser_t::ReadOpenFile(const LogFileRecordIndex_t::Block_t* start, int32 first_record,
                                         int32 stop_at) {
  const int64 offset = start != nullptr ? start->offset : 0;
  if (::lseek(m_file, (off_t)offset, SEEK_SET) != (off_t)offset) {
    PlatformSetLastErrorFromErrno(errno);
    SetError(ConvertLastErrorToStatus());
    return m_error;
  }
  m_buffer_file_offset = offset;
  // Starting at the block's own line and record number keeps error messages and the stop test in
  // terms of the whole file, not of the window.
  if (start != nullptr) m_line = start->line;
  m_records_begun = first_record;
  m_stop_before_record = stop_at;
  const int result = logfile_parse();
  // A parse that failed without recording an error must not pass for success; an error already
  // recorded is more exact and is kept.
  if (result != 0 && success(m_error)) m_error = eSTAT_parse_error;
  return m_error;
}

status_t BTLogFileParser_t::Parse(const char* path, LogFileEntryCache_t* cache) { return Parse(path, cache, nullptr); }

status_t BTLogFileParser_t::Parse(const char* path, LogFileEntryCache_t* cache, LogFileRecordIndex_t* index) {
  m_cache = cache;
  ResetReadState();

  // The file type can be checked only after opening, and opening a FIFO for reading would wait for
  // a writer; O_NONBLOCK prevents that wait. O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  m_file = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (m_file < 0) {
    PlatformSetLastErrorFromErrno(errno);
    m_error = ConvertLastErrorToStatus();
  } else {
    // Only a regular file is a log: reading a pipe or a device could block
    // the user-interface thread for good.
    struct stat info;
    if (::fstat(m_file, &info) != 0) {
      PlatformSetLastErrorFromErrno(errno);
      m_error = ConvertLastErrorToStatus();
    } else if (!S_ISREG(info.st_mode)) {
      m_error = eSTAT_not_regular_file;
    } else {
      constexpr int32 cBlock = LogFileRecordIndex_t::c_block_packets;
      const int32 first = cache->FirstPacketIndex();
      bool done = false;
      // The index is used only if device, inode, size and modification time still match, and the
      // cache is empty, not live and starts on a block boundary. In other cases the offsets could
      // point into the middle of a record or the counts could be off.
      if (index != nullptr && index->m_valid && index->m_device == (uint64)info.st_dev &&
          index->m_inode == (uint64)info.st_ino && index->m_size == (int64)info.st_size &&
          index->m_modified_ns == ModifiedNs(info) && !cache->IsLive() && first % cBlock == 0 &&
          first < index->m_total_packets && first / cBlock < index->CountBlocks() && cache->PacketCount() == 0) {
        // The window only: from its first record to the one after its last.
        const LogFileRecordIndex_t::Block_t& block = index->m_blocks[(size_t)(first / cBlock)];
        const int32 end = first + LogFileEntryCache_t::c_max_cache_packets;
        // If a window held 1000 packets, one that starts at 1000 of 2600 would stop at 2000. One
        // that starts at 2000 would end past the total and gets -1, which no record number equals,
        // so it reads to the end of the file.
        const int32 stop_at = end < index->m_total_packets ? end : -1;
        // The packets before the window are counted without being read, so packet and line numbers
        // in the cache remain those of the whole log.
        cache->AddSkippedPackets(first, block.lines_before);
        ReadOpenFile(&block, first, stop_at);
        if (success(m_error) && m_complete && m_unclaimed_strings.CountItems() == 0 &&
            cache->PacketCount() == (stop_at < 0 ? index->m_total_packets : stop_at)) {
          // The tail is added as skipped in the same way. Its line count is whatever is missing
          // from the total, so the comparison that follows tells whether the cache arrived at the
          // indexed size.
          cache->AddSkippedPackets(index->m_total_packets - cache->PacketCount(),
                                   index->m_total_lines - cache->ExpandedLineCount());
          done = cache->ExpandedLineCount() == index->m_total_lines;
        }
        if (!done) {
          // Not the file the index was learnt from after all: read it whole.
          cache->SetFirstPacketIndex(first);
          // Also clears the error of the window attempt, without which NextToken would end the
          // full read at once.
          ResetReadState();
        }
      }
      if (!done) {
        if (index != nullptr) {
          // The old blocks must go before learning starts: PacketInit appends a block only when
          // the number of blocks matches the record number.
          index->Invalidate();
          m_learning_index = index;
        }
        ReadOpenFile(nullptr, 0, -1);
        m_learning_index = nullptr;
        // An index is kept only from a read that reached the end without an error or leftovers,
        // because a block table that stops at damage would give wrong totals.
        if (index != nullptr && success(m_error) && m_complete && m_unclaimed_strings.CountItems() == 0 &&
            m_unclaimed_byte_arrays.CountItems() == 0) {
          index->m_valid = true;
          index->m_total_packets = cache->PacketCount();
          index->m_total_lines = cache->ExpandedLineCount();
          // The identity was taken before the read. If the file grew in the meantime, the next
          // open sees another size and does not use this index.
          index->m_device = (uint64)info.st_dev;
          index->m_inode = (uint64)info.st_ino;
          index->m_size = (int64)info.st_size;
          index->m_modified_ns = ModifiedNs(info);
        } else if (index != nullptr) {
          index->Invalidate();
        }
      }
    }
    ::close(m_file);
    m_file = -1;
  }

  // m_complete is set by ParseLogFileComplete alone; a run that ended without it and without an
  // error still counts as failed.
  if (success(m_error) && !m_complete) {
    ASSERT(m_complete);
    m_error = eSTAT_parse_error;
  }
  if (success(m_error) && (m_unclaimed_strings.CountItems() != 0 || m_unclaimed_byte_arrays.CountItems() != 0)) {
    ASSERT(m_unclaimed_strings.CountItems() == 0);
    ASSERT(m_unclaimed_byte_arrays.CountItems() == 0);
    m_error = eSTAT_parse_error;
  }
  // Strings of a record that failed half-way are not anybody's.
  FreeUnclaimed();
  if (m_pending_transport) m_pending_transport[0] = 0;
  // The packets read before a failing record stay in the cache: a log whose
  // tail is damaged stays readable up to the damage.
  ReleaseReportDescriptors();
  m_cache = nullptr;
  return m_error;
}

// ---- Characters -------------------------------------------------------------

int BTLogFileParser_t::RawChar() {
  if (m_at_end) return 0;
  if (m_buffer_position >= m_buffer_count) {
    // m_buffer_file_offset is the file position of m_buffer[0]. It has to advance by the old count
    // before that is cleared, since NextToken derives the offsets of records from it.
    m_buffer_file_offset += m_buffer_count;
    m_buffer_count = 0;
    m_buffer_position = 0;
    ssize_t got;
    // A signal may interrupt the read before any byte arrives; that is neither an error nor the
    // end, so the read is repeated.
    do {
      got = ::read(m_file, m_buffer, sizeof m_buffer);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      PlatformSetLastErrorFromErrno(errno);
      SetError(ConvertLastErrorToStatus());
      m_at_end = true;
      return 0;
    }
    if (got == 0) {
      m_at_end = true;
      return 0;
    }
    // The count is kept in a uint16, which limits how large m_buffer may be made.
    m_buffer_count = (uint16)got;
    m_buffer_position = 0;
  }
  const int c = m_buffer[m_buffer_position++];
  if (c == 0) {
    // A NUL inside the file would otherwise read as its end and drop the
    // rest without a word.
    m_at_end = true;
    ReportParseError("NUL byte in log file", true);
  }
  return c;
}

int BTLogFileParser_t::SlowNextChar() {
  // One step of history is saved, so PushBack can undo exactly the latest read. Giving back more
  // needs the line and CR state saved by hand, as ReadTrailerLine does.
  m_line_before = m_line;
  m_previous_was_cr_before = m_previous_was_cr;
  int c;
  if (!m_replay.empty()) {
    // The cast keeps bytes from 0x80 up positive, as they would be when read from the file.
    c = (uint8)m_replay.back();
    m_replay.pop_back();
  } else {
    c = RawChar();
  }
  // CR LF, LF alone and CR alone each end one line.
  if (c == '\r') {
    m_line++;
  } else if (c == '\n' && !m_previous_was_cr) {
    m_line++;
  }
  m_previous_was_cr = (c == '\r');
  return c;
}

void BTLogFileParser_t::PushBack(int c) {
  // The end of the file is read again as the end (RawChar stays at it).
  if (c != 0) m_replay.push_back((char)c);
  m_line = m_line_before;
  m_previous_was_cr = m_previous_was_cr_before;
}

// ---- Tokens -----------------------------------------------------------------

int32 BTLogFileParser_t::LexError(const char* message) {
  ReportParseError(message, true);
  return 0;
}

// Whether the line starts with a transport identifier and ':' (a record
// header) or with the report descriptor keyword: such a line is data, every
// other one after a record's data is a note.
static bool IsDataLine(const std::string& line) {
  // "usb0:" at the start is data, while "Remark: text" is a note because its word is no transport
  // identifier. Leading blanks are part of the line, so an indented header fails the first test
  // and is taken as a note.
  size_t end = 0;
  while (end < line.size() && IsIdentifierChar((uint8)line[end])) end++;
  if (end == 0 || !((line[0] >= 'A' && line[0] <= 'Z') || (line[0] >= 'a' && line[0] <= 'z'))) return false;
  const std::string word = line.substr(0, end);
  if (word == "HIDReportDescriptor") return true;
  return end < line.size() && line[end] == ':' && IsTransportIdentifier(word.c_str());
}

// At the start of a line after a record's data: a note line, or -1 when the
// line was blank (consumed) or is data or a comment (given back to the lexer).
int32 BTLogFileParser_t::ReadTrailerLine(LogFileTokenValue_t* value) {
  // A whole line is read ahead before its kind is known, further than PushBack can undo, so both
  // values are saved here.
  const uint32 line_before = m_line;
  const bool cr_before = m_previous_was_cr;
  std::string& line = m_string_text;
  line.clear();
  int c = NextChar();
  while (c == ' ' || c == '\t') {
    line.push_back((char)c);
    c = NextChar();
  }
  if (c == 0 || c == '\r' || c == '\n') {
    // A blank line, consumed with its line end; the next line starts.
    m_at_line_start = c != 0;
    return -1;
  }
  if (c == '#') {
    // A comment line, consumed; the record's separator ends the notes.
    const int second = NextChar();
    const int third = second == '-' ? NextChar() : second;
    if (second == '-' && third == '-') m_in_trailer = false;
    c = third;
    while (c != 0 && c != '\r' && c != '\n') c = NextChar();
    m_at_line_start = c != 0;
    return -1;
  }
  while (c != 0 && c != '\r' && c != '\n') {
    line.push_back((char)c);
    c = NextChar();
  }
  if (!success(m_error)) return 0;
  if (!IsDataLine(line)) {
    // Giving the line end back lets NextToken meet it next and set m_at_line_start, so the
    // following line is examined as a possible note too.
    PushBack(c);
    m_token_line = m_line;
    value->text = DuplicateString(line.c_str());
    m_unclaimed_strings.AddItem(value->text);
    return cLogFileNoteLineToken;
  }
  // Data: the line goes back to be read as it stands.
  m_in_trailer = false;
  if (c != 0) m_replay.push_back((char)c);
  // m_replay is a stack: the line end went in first, so the characters go in from last to first
  // and come out in reading order.
  for (size_t i = line.size(); i > 0; i--) m_replay.push_back(line[i - 1]);
  m_line = line_before;
  m_previous_was_cr = cr_before;
  return -1;
}

int32 BTLogFileParser_t::NextToken(LogFileTokenValue_t* value) {
  value->number = 0;
  value->text = nullptr;
  int32 token = 0;
  // After an error or a finished window each call returns the end of input, which lets the grammar
  // stop without special cases.
  if (!success(m_error) || m_stopped) {
    m_last_token = 0;
    return 0;
  }
  int c;
  for (;;) {
    // Notes are free text and would fail as tokens, so this test comes before a character is
    // taken. A result of -1 means that the line was consumed or given back, and the loop looks
    // again.
    if (m_in_trailer && m_at_line_start) {
      m_at_line_start = false;
      const int32 note = ReadTrailerLine(value);
      if (note >= 0) {
        m_last_token = note;
        return note;
      }
      continue;
    }
    c = NextChar();
    if (c == '\r' || c == '\n') {
      m_at_line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t') continue;
    if (c == '#') {
      do {
        c = NextChar();
      } while (c != 0 && c != '\r' && c != '\n');
      if (c == 0) break;
      m_at_line_start = true;
      continue;
    }
    break;
  }
  m_at_line_start = false;
  if (c == 0) {
    m_last_token = 0;
    return 0;
  }
  m_token_line = m_line;
  // The token before decides how this one is read: a string after TOK_INFO_LOG is information
  // text, and a number after an error keyword ends its record and allows notes.
  const int32 previous = m_last_token;
  switch (c) {
    case ':':
    case '/':
    case '.':
    case '[':
    case ']':
    case '\'':
      token = c;
      break;
    case '{':
      // Inside braces the default case reads pairs of hex digits: "10" means 16 there and 10
      // outside.
      m_in_braces = true;
      m_in_trailer = false;
      token = c;
      break;
    case '}':
      m_in_braces = false;
      // Notes may follow the data of a record.
      m_in_trailer = true;
      token = c;
      break;
    default:
      if (m_in_braces) {
        token = ReadNakedByte(c, value);
      } else if (c == '"') {
        token = ReadQuotedString(value, previous == TOK_INFO_LOG);
        if (previous == TOK_INFO_LOG) m_in_trailer = true;
      } else if (c >= '0' && c <= '9') {
        token = ReadNumber(c, value);
        if (previous == TOK_READ_ERROR || previous == TOK_WRITE_ERROR) m_in_trailer = true;
      } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        // The file position of c: what was read less what was given back.
        const int64 offset = m_buffer_file_offset + m_buffer_position - (int64)m_replay.size() - 1;
        token = ReadIdentifier(c, value);
        if (token == TOK_TRANSPORT_IDENTIFIER) {
          // The stop falls on the header's first token, before PacketInit sees it, so the window's
          // last record can end normally and no half record begins.
          if (m_records_begun == m_stop_before_record) {
            // A windowed read is complete before the next record's header:
            // the rest of the file is not read.
            FreeString(value->text);
            value->text = nullptr;
            m_stopped = true;
            m_last_token = 0;
            return 0;
          }
          m_record_offset = offset;
          m_record_line = m_token_line;
        }
        // An information or error record without its value ends at its
        // keyword.
        m_in_trailer = token == TOK_INFO_LOG || token == TOK_READ_ERROR || token == TOK_WRITE_ERROR ||
                       token == cLogFileRawBytesToken;
      } else {
        token = LexError("Illegal token");
      }
      break;
  }
  // A token read while an error was raised is dropped, so the grammar does not act on a partial
  // value.
  if (!success(m_error)) token = 0;
  m_last_token = token;
  return token;
}

int32 BTLogFileParser_t::ReadQuotedString(LogFileTokenValue_t* value, bool information_text) {
  // An information text is read back as the writer wrote it: it may hold
  // line ends and be of any length. Other strings are one line of at most
  // 16383 characters.
  std::string& text = m_string_text;
  // m_string_text is a member shared with the trailer and raw byte readers, which saves an
  // allocation per string; its content lasts only until the next of them runs.
  text.clear();
  for (;;) {
    int c = NextChar();
    if (c == 0) return LexError("Unterminated string");
    if ((c == '\r' || c == '\n') && !information_text) return LexError("Unterminated string");
    if (c == '"') break;
    if (c == '\\') {
      c = NextChar();
      // A backslash may precede only a quote or another backslash, and the pair is stored as the
      // second character alone. The length limit thus counts characters after unescaping.
      if (c != '"' && c != '\\') {
        if (c == 0 || ((c == '\r' || c == '\n') && !information_text)) return LexError("Unterminated string");
        return LexError("Illegal escape sequence in quoted string");
      }
    }
    text.push_back((char)c);
    if (!information_text && (int32)text.size() > kMaxStringLength)
      return LexError("Maximum string length exceeded");
  }
  // An information text may be empty (the writer writes it as ""); other strings may not.
  if (text.empty() && !information_text) return LexError("Empty string not allowed");
  value->text = DuplicateString(text.c_str());
  // Each string handed to the grammar is listed here until FreeString takes it. If the parse fails
  // before an action runs, FreeUnclaimed deletes what is still listed.
  m_unclaimed_strings.AddItem(value->text);
  return TOK_QUOTED_STRING;
}

int32 BTLogFileParser_t::ReadNumber(int first, LogFileTokenValue_t* value) {
  uint64 number = 0;
  int c = NextChar();
  if (first == '0' && c == 'x') {
    int digits = 0;
    for (;;) {
      c = NextChar();
      if (IsDelimiter(c)) break;
      const int nibble = HexValue(c);
      if (nibble < 0) return LexError("Illegal character in numeric token (hex)");
      // The range is tested after each digit, so number stays below 2^36 and cannot overflow its
      // 64 bits however long the token is. "0x1F" gives 31.
      number = number * 16 + (uint32)nibble;
      if (number > 0xFFFFFFFFull) return LexError("Numeric value exceeds 32 bits");
      digits++;
    }
    if (digits == 0) return LexError("Naked 0x is not allowed");
  } else {
    // A leading zero has no octal meaning: "007" is 7.
    number = (uint32)(first - '0');
    for (;; c = NextChar()) {
      if (IsDelimiter(c)) break;
      if (c < '0' || c > '9') return LexError("Illegal character in numeric token");
      number = number * 10 + (uint32)(c - '0');
      if (number > 0xFFFFFFFFull) return LexError("Numeric value exceeds 32 bits");
    }
  }
  // The delimiter may be a token itself, such as the ':' in a time, so it must be read again.
  PushBack(c);
  value->number = (uint32)number;
  return TOK_INT_VALUE;
}

int32 BTLogFileParser_t::ReadNakedByte(int first, LogFileTokenValue_t* value) {
  const int high = HexValue(first);
  const int second = NextChar();
  const int low = HexValue(second);
  // A byte is exactly two hex digits: "3F" gives 63, while "3" followed by a blank fails here
  // because the blank has no hex value.
  if (high < 0 || low < 0) return LexError("Illegal character in numeric token (hex)");
  const int next = NextChar();
  if (!IsDelimiter(next)) return LexError("Unterminated naked byte value");
  PushBack(next);
  value->number = (uint32)(high * 16 + low);
  return TOK_NAKED_BYTE_VALUE;
}

int32 BTLogFileParser_t::ReadIdentifier(int first, LogFileTokenValue_t* value) {
  int32 length = 0;
  int c = first;
  while (IsIdentifierChar(c)) {
    if (length >= cMaxIdentifierLength) return LexError("Token length exceeds maximum");
    m_token_text[length++] = (char)c;
    c = NextChar();
  }
  PushBack(c);
  m_token_text[length] = 0;
  // Keywords are tried first, then "Sending", whose line is free text that the other token rules
  // would reject. What remains must be a transport identifier.
  const int32 keyword = FindLogFileKeyword(m_token_text);
  if (keyword != 0) {
    value->number = (uint32)keyword;
    return keyword;
  }
  if (std::strcmp(m_token_text, "Sending") == 0) return ReadRawBytesLine(value);
  if (!IsTransportIdentifier(m_token_text)) return LexError("Unrecognized token");
  value->text = DuplicateString(m_token_text);
  m_unclaimed_strings.AddItem(value->text);
  return TOK_TRANSPORT_IDENTIFIER;
}

// The one line of a raw-byte mode record, from "Sending" to its closing '}'.
int32 BTLogFileParser_t::ReadRawBytesLine(LogFileTokenValue_t* value) {
  std::string& line = m_string_text;
  // The word has been consumed already, so it is put back at the front; RawBytesLine checks the
  // line from its first character.
  line = m_token_text;
  int c;
  for (;;) {
    c = NextChar();
    if (c == 0 || c == '\r' || c == '\n') break;
    line.push_back((char)c);
  }
  PushBack(c);
  if (!success(m_error)) return 0;
  value->text = DuplicateString(line.c_str());
  m_unclaimed_strings.AddItem(value->text);
  return cLogFileRawBytesToken;
}

// ---- Errors -----------------------------------------------------------------

void BTLogFileParser_t::ReportParseError(const char* message, bool after) {
  // The first error is kept, since later ones tend to be its consequences. With after set, the
  // fault lies in the text following m_last_token, which the lexer has not updated yet; otherwise
  // that token itself is the one refused.
  if (!success(m_error)) return;
  const char* where = after ? " after" : "";
  const char* token_text = LogFileTokenName(m_last_token);
  if (token_text != nullptr) {
    std::snprintf(m_error_text, sizeof m_error_text, "LOG FILE PARSE ERROR, line %d,%s token %s, error=\"%s\"\n",
                  (int)m_token_line, where, token_text, message);
  } else if (m_last_token >= 33 && m_last_token <= 126) {
    std::snprintf(m_error_text, sizeof m_error_text, "LOG FILE PARSE ERROR, line %d,%s token '%c' error=\"%s\"\n",
                  (int)m_token_line, where, (char)m_last_token, message);
  } else {
    std::snprintf(m_error_text, sizeof m_error_text, "LOG FILE PARSE ERROR, line %d,%s token #%d, error=\"%s\"\n",
                  (int)m_token_line, where, (int)m_last_token, message);
  }
  LogDebugMessage("%s", m_error_text);
  m_error = eSTAT_parse_error;
}

bool BTLogFileParser_t::RequirePending() {
  // A non-empty transport name is the mark of an open record: PacketInit sets it and
  // PacketComplete empties it.
  if (m_pending_transport != nullptr && m_pending_transport[0] != 0) return true;
  SetError(eSTAT_parse_error);
  return false;
}

// ---- Record actions -----------------------------------------------------------

void BTLogFileParser_t::FreeString(char* text) {
  if (text == nullptr) return;
  // Only a string still on the list is deleted, so a pointer that was released before is not
  // deleted twice.
  if (m_unclaimed_strings.RemoveItemIfPresent(text) != nullptr) delete[] text;
}

void BTLogFileParser_t::FreeUnclaimed() {
  while (m_unclaimed_strings.CountItems() != 0) delete[] m_unclaimed_strings.RemoveLastItem();
  while (m_unclaimed_byte_arrays.CountItems() != 0) delete[] m_unclaimed_byte_arrays.RemoveLastItem();
}

// Opens a record from its header. A header that arrives while another record is open is refused,
// and the transport string is released on both paths.
void BTLogFileParser_t::PacketInit(char* transport, uint32 month, uint32 day, uint32 year, uint32 hour,
                                   uint32 minute, uint32 second, uint32 milliseconds) {
  const bool pending = m_pending_transport != nullptr && m_pending_transport[0] != 0;
  // Unsigned ranges: a number the header cannot mean (a negative one read as
  // a huge value, too) is refused instead of being cut into a wrong time.
  if (pending || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 60 || second > 60 ||
      milliseconds > 999) {
    FreeString(transport);
    SetError(eSTAT_parse_error);
    return;
  }
  const size_t length = std::strlen(transport);
  if (length + 1 > m_pending_transport_capacity) {
    delete[] m_pending_transport;
    // Identifiers from the lexer have at most 26 characters, so the length with its NUL fits the
    // uint8.
    m_pending_transport_capacity = (uint8)(length + 1);
    m_pending_transport = new char[m_pending_transport_capacity];
  }
  std::memcpy(m_pending_transport, transport, length + 1);
  m_pending_timestamp = TimeStamp_t{};
  // The year is stored without its century: 2019 becomes 19.
  m_pending_timestamp.year = (uint16)(year % 100);
  m_pending_timestamp.month = (uint8)month;
  m_pending_timestamp.day = (uint8)day;
  m_pending_timestamp.hour = (uint8)hour;
  m_pending_timestamp.minute = (uint8)minute;
  m_pending_timestamp.second = (uint8)second;
  m_pending_timestamp.microseconds = milliseconds * 1000;
  m_pending_data_size = 0;
  m_pending_report_descriptor_size = 0;
  m_collecting_report_descriptor = false;
  m_pending_empty_ok = false;
  m_pending_notes.clear();
  FreeString(transport);
  // Each record whose number is a multiple of the block size starts a block. The second condition
  // keeps the table without gaps, so that entry i describes record i times the block size, which
  // is how Parse looks it up.
  if (m_learning_index != nullptr && m_records_begun % LogFileRecordIndex_t::c_block_packets == 0 &&
      m_learning_index->CountBlocks() == m_records_begun / LogFileRecordIndex_t::c_block_packets) {
    // The records before this one are complete: the grammar ends a record
    // before it takes the next header.
    m_learning_index->m_blocks.push_back({m_record_offset, m_record_line, m_cache->ExpandedLineCount()});
  }
  m_records_begun++;
  ms_records_read++;
}

void BTLogFileParser_t::BodyStart(uint16 data_context) {
  if (!RequirePending()) return;
  m_pending_data_context = data_context;
}

// The next capacity of a buffer that must hold at least needed bytes: half as
// much again as now (at least 128 more), never past what a uint32 counts.
static uint32 GeometricCapacity(uint32 capacity, uint32 needed) {
  // The sum is made in 64 bits so that it cannot wrap. From 0 the capacity goes to 128, then to
  // 320 (128 + 64 + 128); a larger need is taken as it is.
  const uint64 grown = (uint64)capacity + capacity / 2 + 128;
  const uint64 wanted = grown > needed ? grown : needed;
  return wanted > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32)wanted;
}

void BTLogFileParser_t::GrowPendingData(uint32 needed) {
  // The buffer does not shrink and is reused from record to record. Growing keeps the bytes
  // counted by m_pending_data_size, so callers must have that count right beforehand.
  if (needed <= m_pending_data_capacity) return;
  uint8* grown = new uint8[needed];
  if (m_pending_data_size != 0) std::memcpy(grown, m_pending_data, m_pending_data_size);
  delete[] m_pending_data;
  m_pending_data = grown;
  m_pending_data_capacity = needed;
  ++m_pending_data_growths;
}

void BTLogFileParser_t::HeaderBytes(const uint8* bytes, int32 count) {
  if (!RequirePending()) return;
  // The 64 spare bytes also make room for a header too short to announce a size, for which
  // AnnouncedSize returns 0 and which has fewer than 8 bytes.
  GrowPendingData(AnnouncedSize(m_pending_data_context, bytes, count) + 64);
  std::memcpy(m_pending_data, bytes, (size_t)count);
  m_pending_data_size = (uint32)count;
}

void BTLogFileParser_t::AppendByte(uint32 byte) {
  if (!RequirePending()) return;
  // The same grammar action delivers descriptor bytes and packet bytes; this flag, set between
  // ReportDescriptorStart and ReportDescriptorComplete, decides where they go.
  if (m_collecting_report_descriptor) {
    if (m_pending_report_descriptor_size >= m_pending_report_descriptor_capacity) {
      const uint32 capacity =
          GeometricCapacity(m_pending_report_descriptor_capacity, m_pending_report_descriptor_size + 1);
      uint8* grown = new uint8[capacity];
      if (m_pending_report_descriptor_size != 0)
        std::memcpy(grown, m_pending_report_descriptor, m_pending_report_descriptor_size);
      delete[] m_pending_report_descriptor;
      m_pending_report_descriptor = grown;
      m_pending_report_descriptor_capacity = capacity;
    }
    m_pending_report_descriptor[m_pending_report_descriptor_size++] = (uint8)byte;
    return;
  }
  // Grown geometrically, so that a record of one huge byte list is read in
  // time proportional to its size.
  if (m_pending_data_size >= m_pending_data_capacity)
    GrowPendingData(GeometricCapacity(m_pending_data_capacity, m_pending_data_size + 1));
  m_pending_data[m_pending_data_size++] = (uint8)byte;
}

void BTLogFileParser_t::ReportDescriptorStart(char* name) {
  // A record carries at most one descriptor: a second start finds the size of the first and is
  // refused. PacketInit resets that size.
  if (!RequirePending() || m_pending_report_descriptor_size != 0) {
    SetError(eSTAT_parse_error);
    FreeString(name);
    return;
  }
  const size_t length = std::strlen(name);
  if (length + 1 > m_pending_report_descriptor_name_capacity) {
    delete[] m_pending_report_descriptor_name;
    m_pending_report_descriptor_name_capacity = (uint16)(length + 16);
    m_pending_report_descriptor_name = new char[m_pending_report_descriptor_name_capacity];
  }
  std::memcpy(m_pending_report_descriptor_name, name, length + 1);
  m_collecting_report_descriptor = true;
  FreeString(name);
}

void BTLogFileParser_t::ReportDescriptorComplete() {
  if (!m_collecting_report_descriptor || m_pending_report_descriptor_size == 0) {
    SetError(eSTAT_parse_error);
    return;
  }
  m_collecting_report_descriptor = false;
}

void BTLogFileParser_t::InfoText(char* text) {
  if (!RequirePending()) {
    FreeString(text);
    return;
  }
  const size_t length = std::strlen(text);
  // The terminating NUL is part of the packet data. An empty text thus has size 1 and is not
  // refused by PacketComplete as a record without data.
  GrowPendingData((uint32)length + 1);
  std::memcpy(m_pending_data, text, length + 1);
  m_pending_data_size = (uint32)length + 1;
  FreeString(text);
}

void BTLogFileParser_t::EmptyBody() {
  if (!RequirePending()) return;
  m_pending_data_size = 0;
  // A size of 0 otherwise means that the data is missing; this flag tells PacketComplete that the
  // record is meant to be empty.
  m_pending_empty_ok = true;
}

void BTLogFileParser_t::L2CAPHeaderComplete() {
  if (!RequirePending()) return;
  // Handle and PSM before the '/', length and channel id after it.
  if (m_pending_data_size != 8) {
    ReportParseError("syntax error", false);
    return;
  }
  const uint32 announced = AnnouncedSize(m_pending_data_context, m_pending_data, 8);
  // Until now the bytes came in one at a time without a known total. The header is complete here,
  // so the buffer can be sized once for the payload to come.
  GrowPendingData(announced + 64);
}

// "Sending <n> raw bytes to the device: XX XX ... }", where a line of more
// than 128 bytes holds the first 64, " ....... " and the last 64.
void BTLogFileParser_t::RawBytesLine(char* text) {
  if (!RequirePending()) {
    FreeString(text);
    return;
  }
  static const char cPrefix[] = "Sending ";
  static const char cMiddle[] = " raw bytes to the device: ";
  bool ok = std::strncmp(text, cPrefix, sizeof cPrefix - 1) == 0;
  // A text without the prefix may be shorter than it, so p is dereferenced only while ok holds.
  const char* p = text + sizeof cPrefix - 1;
  uint64 count = 0;
  int digits = 0;
  // Ten digits cannot overflow the 64-bit count; the 32-bit limit is tested afterwards.
  while (ok && *p >= '0' && *p <= '9' && digits < 10) {
    count = count * 10 + (uint32)(*p++ - '0');
    digits++;
  }
  ok = ok && digits > 0 && count <= 0xFFFFFFFFull && std::strncmp(p, cMiddle, sizeof cMiddle - 1) == 0;
  if (ok) p += sizeof cMiddle - 1;
  m_pending_data_context = cBDC_raw_bytes;
  m_pending_data_size = 0;
  // These two decide the final check. Without dots the line must show exactly the announced number
  // of bytes; with dots it must show fewer, such as 128 of 200. A line lacking its '}' fails in
  // both cases.
  bool shortened = false;
  bool closed = false;
  while (ok && *p != 0) {
    if (*p == ' ') {
      p++;
    } else if (*p == '}') {
      p++;
      closed = true;
      while (*p == ' ' || *p == '\t') p++;
      ok = *p == 0;
    } else if (std::strncmp(p, ".......", 7) == 0 && !shortened) {
      shortened = true;
      p += 7;
    } else {
      const int high = HexValue((uint8)p[0]);
      // The second character is read only if the first is a hex digit, and p[2] only if both are,
      // so a line that breaks off is not read past its NUL.
      const int low = high < 0 ? -1 : HexValue((uint8)p[1]);
      ok = low >= 0 && (p[2] == ' ' || p[2] == '}');
      if (!ok) break;
      AppendByte((uint32)(high * 16 + low));
      p += 2;
    }
  }
  // A shortened line keeps only the bytes it shows.
  ok = ok && closed && (shortened ? count > m_pending_data_size : count == m_pending_data_size);
  // p points into this text, so it can be released only after the last character has been
  // examined.
  FreeString(text);
  if (!ok) {
    ReportParseError("Malformed raw bytes record", true);
    return;
  }
  // "Sending 0 raw bytes" leaves no data, which is valid for this kind of record.
  m_pending_empty_ok = true;
}

void BTLogFileParser_t::NoteLine(char* text) {
  if (!RequirePending()) {
    FreeString(text);
    return;
  }
  // Notes beyond the limit are dropped without an error, so a long comment does not make the log
  // unreadable.
  if (m_pending_notes.size() < (size_t)BTTransportPacket_t::cMaxNotes) m_pending_notes.emplace_back(text);
  FreeString(text);
}

void BTLogFileParser_t::ErrorValue(uint32 value) {
  if (!RequirePending()) return;
  GrowPendingData(4);
  // The value is stored with its low byte first on any host: 0x0102 becomes 02 01 00 00.
  m_pending_data[0] = (uint8)value;
  m_pending_data[1] = (uint8)(value >> 8);
  m_pending_data[2] = (uint8)(value >> 16);
  m_pending_data[3] = (uint8)(value >> 24);
  m_pending_data_size = 4;
}

// Looks among the descriptors this parse already holds, then asks the hooks for a shared one, then
// for a new one. A match needs the same name, size and bytes. The reference obtained from a hook
// belongs to the list and is given up in ReleaseReportDescriptors.
ReportDescriptor_t* BTLogFileParser_t::FindReportDescriptor() {
  const char* name = m_pending_report_descriptor_name;
  const uint32 size = m_pending_report_descriptor_size;
  const uint8* data = m_pending_report_descriptor;
  for (int32 i = 0; i < m_report_descriptors.CountItems(); i++) {
    HeldDescriptor_t* held = m_report_descriptors.ItemAt(i);
    if (std::strcmp(held->name, name) == 0 && held->size == size && std::memcmp(held->data, data, size) == 0)
      return held->descriptor;
  }
  ReportDescriptor_t* descriptor = nullptr;
  if (g_descriptor_hooks.find_shared != nullptr) descriptor = g_descriptor_hooks.find_shared(name, data, size);
  if (descriptor == nullptr && g_descriptor_hooks.create != nullptr) {
    status_t status = 0;
    descriptor = g_descriptor_hooks.create(name, data, size, &status);
    if (!success(status)) {
      // A failed create may still have returned an object; its reference is given up here because
      // it does not enter the list.
      if (descriptor != nullptr) ReleaseReportDescriptorReference(descriptor);
      SetError(status);
      return nullptr;
    }
  }
  if (descriptor == nullptr) return nullptr;
  HeldDescriptor_t* held = new HeldDescriptor_t;
  held->descriptor = descriptor;
  // Name and bytes are copied since the pending buffers are overwritten by the next record that
  // has a descriptor.
  held->name = DuplicateString(name);
  held->data = new uint8[size];
  std::memcpy(held->data, data, size);
  held->size = size;
  m_report_descriptors.AddItem(held);
  return descriptor;
}

void BTLogFileParser_t::ReleaseReportDescriptors() {
  while (m_report_descriptors.CountItems() != 0) {
    HeldDescriptor_t* held = m_report_descriptors.RemoveLastItem();
    ReleaseReportDescriptorReference(held->descriptor);
    delete[] held->name;
    delete[] held->data;
    delete held;
  }
}

void BTLogFileParser_t::PacketComplete() {
  if (!RequirePending()) return;
  // Refuses a record without data unless its action allowed that, and one whose descriptor was
  // begun but not finished.
  if ((m_pending_data_size == 0 && !m_pending_empty_ok) || m_collecting_report_descriptor) {
    SetError(eSTAT_parse_error);
    return;
  }
  ReportDescriptor_t* descriptor = nullptr;
  if (m_pending_report_descriptor_size != 0) {
    descriptor = FindReportDescriptor();
    if (descriptor == nullptr) {
      // With no error recorded, no hook supplied a descriptor. ReportParseError writes the message
      // and sets the general status, which is then replaced by the specific one; the order
      // matters.
      if (success(m_error)) {
        ReportParseError("Missing report descriptor", true);
        m_error = eSTAT_missing_report_descriptor;
      }
      return;
    }
  }
  BTTransportPacket_t* packet = m_cache->AllocatePacket();
  packet->Set(m_pending_transport, m_pending_timestamp, m_pending_data, (int32)m_pending_data_size,
              m_pending_data_context, descriptor, nullptr);
  for (const std::string& note : m_pending_notes) packet->AddNote(note.c_str());
  m_cache->AddPacket(packet, nullptr);
  // Closes the record. Without this, PacketInit would refuse the next header as a second one.
  m_pending_transport[0] = 0;
}

void BTLogFileParser_t::ParseLogFileComplete() { m_complete = true; }

// ---- The grammar's callbacks ------------------------------------------------------

int logfile_lex(LogFileTokenValue_t* value) {
  BTLogFileParser_t* parser = BTLogFileParser_t::ms_singleton;
  // Without a parser the grammar sees an empty input instead of a null dereference.
  if (parser == nullptr) return 0;
  return parser->NextToken(value);
}

void logfile_error(const char* message) {
  BTLogFileParser_t* parser = BTLogFileParser_t::ms_singleton;
  if (parser == nullptr) return;
  // The generator's "memory exhausted" is its stack limit.
  if (std::strcmp(message, "memory exhausted") == 0) message = "parser stack overflow";
  // The grammar complains about the token it was just given, hence false: the message names that
  // token and not the text after it.
  parser->ReportParseError(message, false);
}
