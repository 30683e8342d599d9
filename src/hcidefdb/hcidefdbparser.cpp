// The definition-file reader: path, the file (a buffered file, which
// descrambles it with the key and rule of every scrambled file), the character
// reader, the lexer and its keyword table, the error reports and the order of
// the steps of a parse. The callbacks and the structural checks are in
// hcidefdbcallbacks.cpp, the grammar in hcidefdbparser.y.
#include "hcidefdb/hcidefdbparser.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "hcidefdb/hcidefdb.h"
#include "hcidefdbparser.tab.hpp"
#include "platform/oserror.h"
#include "win32support/assertsupport.h"
#include "win32support/bufferedfile.h"
#include "win32support/debuglog.h"
#include "win32support/mutex.h"
#include "win32support/stringformat.h"
#include "win32support/usererrorsupport.h"

// ---- The keyword table -------------------------------------------------------

const HCIDefTokenRow_t c_hcidef_tokens[] = {
    {TOK_SECTION, true, "SECTION"},
    {TOK_QUOTED_STRING, false, "QUOTED_STRING"},
    {TOK_INT_VALUE, false, "INT_VALUE"},
    {TOK_COMMAND, true, "COMMAND"},
    {TOK_DOC, true, "doc"},
    {TOK_DEVS, true, "devs"},
    {TOK_PARAM, true, "PARAM"},
    {TOK_CC_PARAM, true, "CC_PARAM"},
    {TOK_EVENT, true, "EVENT"},
    {TOK_BOOL8, true, "bool8"},
    {TOK_BOOL, true, "bool"},
    {TOK_UTF8, true, "utf8"},
    {TOK_UINT8, true, "uint8"},
    {TOK_UINT16, true, "uint16"},
    {TOK_UINT24, true, "uint24"},
    {TOK_UINT32, true, "uint32"},
    {TOK_INT8, true, "int8"},
    {TOK_INT16, true, "int16"},
    {TOK_INT32, true, "int32"},
    {TOK_BDADDR, true, "bdaddr"},
    {TOK_CONNHANDLE16, true, "connhandle16"},
    {TOK_ERRORCODE8, true, "errorcode8"},
    {TOK_OPCODE16, true, "opcode16"},
    {TOK_BAUDRATE32, true, "baudrate32"},
    {TOK_LITTLE_ENDIAN, true, "little_endian"},
    {TOK_BIG_ENDIAN, true, "big_endian"},
    {TOK_OMIT_PAD_BYTES, true, "omit_pad_bytes"},
    {TOK_IN, true, "in"},
    {TOK_MIN, true, "min"},
    {TOK_MAX, true, "max"},
    {TOK_DEFAULT, true, "default"},
    {TOK_ENCODE_VALUE, true, "encode_value"},
    {TOK_DECODE_VALUE, true, "decode_value"},
    {TOK_VALID_LENGTH, true, "valid_length"},
    {TOK_PRESENT_IF, true, "present_if"},
    {TOK_ENABLED_IF, true, "enabled_if"},
    {TOK_XOR, true, "xor"},
    {TOK_AND, true, "and"},
    {TOK_OR, true, "or"},
    {TOK_IF, true, "if"},
    {TOK_THEN, true, "then"},
    {TOK_ELSE, true, "else"},
    {TOK_NOTE, true, "note"},
    {TOK_ENUM, true, "enum"},
    {TOK_DEFINE_ENUM, true, "DEFINE_ENUM"},
    {TOK_BITMAP, true, "bitmap"},
    {TOK_BINARY_MESSAGE_ONLY, true, "binary_message_only"},
    {TOK_NOT_IN_BINARY_MESSAGE, true, "not_in_binary_message"},
    {TOK_BYTE_ARRAY_VALID_LENGTH, true, "ByteArrayValidLength"},
    {TOK_STRING_LENGTH, true, "StringLength"},
    {TOK_ENCODE_BAUD_RATE, true, "EncodeBaudRate"},
    {TOK_DECODE_BAUD_RATE, true, "DecodeBaudRate"},
    {TOK_CURRENT_REPORT_DESCRIPTOR_HAS_IDS, true, "CurrentReportDescriptorHasIDs"},
    {TOK_SDP_DATABASE_ATTR_DATA_OFFSET, true, "SDPDatabaseAttrDataOffset"},
    {TOK_RELEASE_PARAMETER, true, "ReleaseParameter"},
    {TOK_RETURN_PARAMETERS, true, "RETURN_PARAMETERS"},
    {TOK_HCI_COMMAND_PACKET, true, "HCI_COMMAND_PACKET"},
    {TOK_LMPOPCODE8, true, "lmpopcode8"},
    {TOK_LMPOPCODE16, true, "lmpopcode16"},
    {TOK_LMP_MESSAGE, true, "LMP_MESSAGE"},
    {TOK_REGISTER, true, "register"},
    {TOK_REGISTER_POLLED, true, "register_polled"},
    {TOK_RUNNING_COUNTS, true, "running_counts"},
    {TOK_DIAG_HCI_COMMAND_OR_EVENT, true, "DIAG_HCI_COMMAND_OR_EVENT"},
    {TOK_HID_REPORT, true, "HID_REPORT"},
    {TOK_CODE_SEGMENTS, true, "CODE_SEGMENTS"},
};
const int32 c_hcidef_token_count = (int32)(sizeof c_hcidef_tokens / sizeof c_hcidef_tokens[0]);

// The numbers are the file language's own: the rows run from 258 in table
// order, with no row for 282, and "!=" is 325.
static_assert(TOK_SECTION == 258 && (int)TOK_QUOTED_STRING == (int)eHCIDEF_TOKEN_QUOTED_STRING &&
              (int)TOK_INT_VALUE == (int)eHCIDEF_TOKEN_INT_VALUE && TOK_BAUDRATE32 == 281);
static_assert(TOK_LITTLE_ENDIAN == 283 && TOK_MIN == 287 && TOK_ENUM == 302 && TOK_DEFINE_ENUM == 303 &&
              TOK_BITMAP == 304 && TOK_CODE_SEGMENTS == 324 && (int)TOK_NOT_EQUAL == (int)eHCIDEF_TOKEN_NOT_EQUAL);
// The numbers 258 to 324 are 67 values; without the skipped 282 they leave 66 rows. A row added or
// removed without its number stops the build here.
static_assert(sizeof c_hcidef_tokens / sizeof c_hcidef_tokens[0] == 66);

// This is how the free functions hcidef_lex and hcidef_error find their parser. Run sets and
// clears it while it holds g_parse_lock.
HCIDefDBParser_t* HCIDefDBParser_t::ms_current_parse = nullptr;

namespace {

constexpr int32 cMaxStringLength = 512;  // collected characters, the terminator not counted
constexpr int32 cMaxWordLength = 31;

// Only one definition file is parsed at a time in the process.
Mutex_t g_parse_lock;
// The parser whose parse runs on this thread (the model's setters report to it).
thread_local HCIDefDBParser_t* t_running_parse = nullptr;

// The last error has a lock of its own, so LastError can be called while another thread is in a
// long parse and need not wait for g_parse_lock.
std::mutex g_last_error_lock;
std::string g_last_error;

void SetLastError(const std::string& text) {
  std::lock_guard<std::mutex> hold(g_last_error_lock);
  g_last_error = text;
}

// Plain ASCII ranges, independent of the locale. A byte above 0x7F is neither letter nor digit, so
// outside strings and comments NextToken rejects it.
bool IsLetter(uint8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(uint8 c) { return c >= '0' && c <= '9'; }

// These characters serve as their own token numbers, which stay below 258 and so cannot clash with
// the table. '-' and '!' are left out because NextToken must look at their surroundings first.
bool IsSingleCharacterToken(uint8 c) {
  switch (c) {
    case '{':
    case '}':
    case '(':
    case ')':
    case '[':
    case ']':
    case ',':
    case '<':
    case '>':
    case '=':
    case '+':
    case '*':
    case '/':
    case '&':
    case '|':
    case ':':
    case ';':
      return true;
    default:
      return false;
  }
}

// The zero stands for the end of input. With '-' in the set, "12-3" splits into 12, '-' and 3,
// while "12ab" or "12#" is an error because neither 'a' nor '#' ends a number.
bool IsNumberDelimiter(uint8 c) {
  return c == 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-' || IsSingleCharacterToken(c);
}

// The keywords sorted by text, for the lookup of words (each text is unique,
// so the first match in table order is the only one).
struct KeywordIndex_t {
  // Sized for the whole table, but just the first count entries are filled: 64 of the 66, since
  // two rows are not keywords.
  const HCIDefTokenRow_t* rows[sizeof c_hcidef_tokens / sizeof c_hcidef_tokens[0]];
  int32 count;

  KeywordIndex_t() : rows(), count(0) {
    // Rows with keyword false name token classes for the reports. Leaving them out keeps the bare
    // word INT_VALUE in a file from being read as that token.
    for (const HCIDefTokenRow_t& row : c_hcidef_tokens)
      if (row.keyword) rows[count++] = &row;
    // Find searches with strcmp, so the sort has to use the same order. It is case-sensitive:
    // "COMMAND" is a keyword and "command" is not.
    std::sort(rows, rows + count,
              [](const HCIDefTokenRow_t* a, const HCIDefTokenRow_t* b) { return strcmp(a->text, b->text) < 0; });
  }

  // Binary search over the sorted rows. A result of 0 means no match, which is unambiguous because
  // the table's token numbers start at 258.
  int32 Find(const char* word) const {
    int32 low = 0;
    int32 high = count - 1;
    while (low <= high) {
      const int32 mid = (low + high) / 2;
      const int diff = strcmp(rows[mid]->text, word);
      if (diff == 0) return rows[mid]->token;
      if (diff < 0)
        low = mid + 1;
      else
        high = mid - 1;
    }
    return 0;
  }
};

// The index is built at the first lookup; C++ guarantees that a local static is initialised once
// even if several threads arrive together.
const KeywordIndex_t& Keywords() {
  static const KeywordIndex_t index;
  return index;
}

}  // namespace

// ---- The functions the generated parser calls ---------------------------------

int hcidef_lex(HCIDefTokenValue_t* value) {
  HCIDefDBParser_t* parser = HCIDefDBParser_t::ms_current_parse;
  ASSERT(parser);
  if (parser == nullptr) return 0;
  const int32 token = parser->NextToken(value);
  // Stored after NextToken has returned, so while a token is being read m_last_token still names
  // the one before it. The rule for '-' and the "after" form of the error reports depend on this
  // order.
  parser->m_last_token = token;
  return token;
}

void hcidef_error(const char* message) {
  HCIDefDBParser_t* parser = HCIDefDBParser_t::ms_current_parse;
  ASSERT(parser);
  if (parser == nullptr) return;
  if (message == nullptr) message = "";
  if (strcmp(message, "parse error") == 0) message = "Illegal construct";
  // The offending token was already stored by hcidef_lex, so the report names it directly and not
  // as the token "after" which something went wrong.
  parser->ReportParseError(message, false, eSTAT_parse_error);
}

// ---- Construction and the steps of a parse ------------------------------------

HCIDefDBParser_t::HCIDefDBParser_t()
    : m_file_name(nullptr),
      m_file(nullptr),
      m_memory(nullptr),
      m_memory_length(0),
      m_memory_position(0),
      m_from_memory(false),
      m_error(eSTAT_ok),
      m_buffer(),
      m_buffer_length(0),
      m_buffer_position(0),
      m_block_size(sizeof m_buffer),
      m_line(1),
      m_token_line(0),
      m_last_token(0),
      m_previous_char(0),
      m_scramble_key(nullptr),
      m_scramble_key_length(0),
      m_key_position(0),
      m_unclaimed_strings(8),
      m_section_name(nullptr),
      m_section_number(0),
      m_pending_command(nullptr),
      m_pending_event(nullptr),
      m_pending_param(nullptr),
      m_pending_cc_param(nullptr),
      m_pending_ev_param(nullptr),
      m_pending_enum(nullptr),
      m_pending_bitmap(nullptr),
      m_pending_shared_enum(nullptr),
      m_pending_register_event_names(nullptr),
      m_completed_expressions(8),
      m_completed_conditions(8),
      m_pending_supported_devs_comment(nullptr),
      m_next_bitfield_bit(-1),
      m_complete(false),
      m_completed_commands(8),
      m_completed_events(8),
      m_shared_enums(8) {}

// A parse that stops halfway can leave half-built objects in the pending members, which this
// parser still owns. Those that were never started or were passed on must be null here, since
// deleting null does nothing.
HCIDefDBParser_t::~HCIDefDBParser_t() {
  ASSERT_TEXT(m_file == nullptr, "m_file == NULL");
  CloseInput();
  delete[] m_section_name;
  delete m_pending_command;
  delete m_pending_event;
  delete m_pending_param;
  delete m_pending_cc_param;
  delete m_pending_ev_param;
  delete m_pending_enum;
  delete m_pending_bitmap;
  delete m_pending_shared_enum;
  delete m_pending_register_event_names;
  delete[] m_pending_supported_devs_comment;
  delete[] m_scramble_key;
}

status_t HCIDefDBParser_t::Parse(HCIDefDB_t* database, const char* file_name) {
  return Run(eMODE_parse, database, file_name, nullptr, 0, false, nullptr, nullptr);
}

// Memory input is marked by its own flag and not by a non-null data pointer, so null data is read
// as an empty definition instead of sending Run to open file_name.
status_t HCIDefDBParser_t::ParseMemory(HCIDefDB_t* database, const char* file_name, const uint8* data,
                                       uint32 length) {
  return Run(eMODE_parse, database, file_name, data, length, true, nullptr, nullptr);
}

// Runs the lexer without the grammar. No database is involved, so the completion checks and the
// hand-over are skipped.
status_t HCIDefDBParser_t::Lex(const char* file_name, TokenSink_t sink, void* context) {
  return Run(eMODE_lex, nullptr, file_name, nullptr, 0, false, sink, context);
}

status_t HCIDefDBParser_t::LexMemory(const char* file_name, const uint8* data, uint32 length, TokenSink_t sink,
                                     void* context) {
  return Run(eMODE_lex, nullptr, file_name, data, length, true, sink, context);
}

// Returns a copy made under the lock. The text lasts until the next parse starts, which clears it,
// or reports an error of its own.
std::string HCIDefDBParser_t::LastError() {
  std::lock_guard<std::mutex> hold(g_last_error_lock);
  return g_last_error;
}

// A tiny block, down to one byte, forces a refill in the middle of tokens and of the scramble key.
// The results must not depend on the block size.
void HCIDefDBParser_t::SetReadBlockSizeForTest(uint16 size) {
  ASSERT(size >= 1 && size <= sizeof m_buffer);
  if (size >= 1 && size <= sizeof m_buffer) m_block_size = size;
}

// The common path of the four entry points: refuse nesting, take the lock, prepare the input, run
// the grammar or the bare lexer, close the input, check completion, then report and hand over
// outside the lock. Both kinds of input go through the same GetChar, so they differ only in
// Prepare and in the refill.
status_t HCIDefDBParser_t::Run(Mode_t mode, HCIDefDB_t* database, const char* file_name, const uint8* data,
                               uint32 length, bool from_memory, TokenSink_t sink, void* context) {
  // A parse started from inside a parse on the same thread would wait for
  // itself; it fails instead.
  if (t_running_parse != nullptr) {
    ASSERT_FAILED("!ms_current_parse");
    return eSTAT_parse_error;
  }
  if (file_name == nullptr) file_name = "";
  if (mode == eMODE_parse) ASSERT(database);

  std::string report;
  {
    MutexLock_t hold(g_parse_lock);
    t_running_parse = this;
    SetLastError(std::string());

    bool go_on = true;
    // When go_on comes back false the returned status must be used, not m_error: a key failure
    // returns eSTAT_unknown_error and leaves m_error as it was.
    const status_t early = Prepare(file_name, data, length, from_memory, &go_on);
    if (!go_on) {
      CloseInput();
      t_running_parse = nullptr;
      return early;
    }

    ASSERT(!ms_current_parse);
    ms_current_parse = this;
    // A file that could not be opened gets this far with m_error set. Parsing is skipped, but the
    // clean-up below still runs.
    if (success(m_error)) {
      if (mode == eMODE_parse) {
        const int result = hcidef_parse();
        // A failing result normally comes with a recorded error. If it does not, a status is set
        // here so that the end of Run cannot take the parse for a success and hand its results
        // over.
        if (result != 0 && success(m_error)) {
          ASSERT(!(success(m_error)));
          m_error = eSTAT_parse_error;
        }
      } else {
        for (;;) {
          HCIDefTokenValue_t value;
          const int32 token = NextToken(&value);
          // This loop stands in for hcidef_lex and must record the last token as that does, or
          // "=-5" would be split into '=', '-' and 5.
          m_last_token = token;
          if (token == 0) break;
          // The text is given up right after the sink returns, so a sink that wants to keep it
          // must copy it.
          if (sink != nullptr) sink(context, token, value, m_token_line);
          if (value.text != nullptr) ClaimAndFree(value.text);
        }
      }
    }
    ms_current_parse = nullptr;
    CloseInput();
    // The checks run while t_running_parse is still set, so errors found by the model can reach
    // this parser through ReportErrorInCurrentParse. The report is copied after them so that it
    // includes what they found.
    if (mode == eMODE_parse) RunCompletionChecks();
    report = m_pending_report;
    t_running_parse = nullptr;
  }

  // The box (or the definition-test log) comes after the lock, so that a
  // user reading it holds up no other parse.
  if (!report.empty()) {
    // With an assertion file set, the report becomes the reason of a failed assertion instead of a
    // message box that would wait for a user.
    if (g_last_assert_file != nullptr) {
      AppendAssertReason(report.c_str());
      AssertFailed("0", __FILE__, __LINE__, false);
    } else {
      ShowMessageBox(nullptr, "HCIDef Parser Error", report.c_str(), eMBI_error, eMBB_ok);
    }
  }

  // Completed definitions go to the database only if the whole parse, completion checks included,
  // succeeded. After a failure they stay in this parser's lists. The parse lock is already
  // released here, so it does not guard the database.
  if (mode == eMODE_parse && success(m_error) && database != nullptr) HandOver(database);
  return m_error;
}

status_t HCIDefDBParser_t::Prepare(const char* file_name, const uint8* data, uint32 length, bool from_memory,
                                   bool* go_on) {
  std::string path;
  if (!from_memory) {
    // The order of the tests matters for short names: for an empty name the first character is the
    // terminator, and the second is then not read.
    const bool drive_letter = IsLetter((uint8)file_name[0]) && file_name[1] == ':';
    const bool unc = file_name[0] == '\\' && file_name[1] == '\\';
    if (drive_letter || unc) {
      // Windows forms of an absolute name are no names here.
      m_error = ConvertCertainErrorToStatus(ERROR_PATH_NOT_FOUND);
      *go_on = false;
      return m_error;
    }
    if (file_name[0] == '/') {
      path = file_name;
    } else {
      // A relative name is taken from the application folder, not from the current directory.
      // Backslashes become slashes, so "defs\hci.txt" turns into "<folder>/defs/hci.txt".
      std::string folder;
      const status_t status = GetApplicationFolder(folder);
      if (!success(status)) {
        m_error = status;
        *go_on = false;
        return m_error;
      }
      std::string relative = file_name;
      std::replace(relative.begin(), relative.end(), '\\', '/');
      path = folder + "/" + relative;
    }
  }

  // A file is opened once: the scramble test looks at its start through the
  // same open that then reads it, for a second open costs as much as a small
  // file's parse. A file that cannot be opened counts as plain, and its open
  // fails the parse below.
  bool scrambled = false;
  status_t open_status = eSTAT_ok;
  if (from_memory) {
    scrambled = IsScrambledBytes(data, std::min<uint32>(length, cScrambleTestBytes));
  } else {
    // The file's buffer holds at least cScrambleTestBytes, even when a test has set the block size
    // to 1; otherwise Peek could not offer enough bytes for the scramble test.
    m_file = new BufferedFile_t(std::max<int32>(m_block_size, (int32)cScrambleTestBytes));
    open_status = m_file->Open(path.c_str(), eFM_read);
    if (success(open_status)) {
      const uint8* head = nullptr;
      // Peek leaves the read position alone, so the first GetChar still starts at the beginning of
      // the file. An empty file or a failed peek counts as plain.
      const int32 got = m_file->Peek(&head);
      scrambled = got > 0 && IsScrambledBytes(head, std::min<uint32>((uint32)got, cScrambleTestBytes));
    } else {
      // With m_file back at null, CloseInput does not close a file that never opened.
      delete m_file;
      m_file = nullptr;
    }
  }
  if (scrambled) {
    uint8 key[cMaxScrambleKeyBytes];
    int32 count = 0;
    const std::string key_text = GetScrambleKeyText();
    bool key_ok = ParseHexKey(key_text.c_str(), key, cMaxScrambleKeyBytes, &count);
    if (key_ok) {
      m_scramble_key = new uint8[(size_t)count + 1];
      memcpy(m_scramble_key, key, (size_t)count);
      m_scramble_key[count] = 0;
      // The usable key ends at its first zero byte, and the terminator added above makes sure that
      // strlen stops. A key of the four bytes 41 42 00 43 in hex has length 2.
      m_scramble_key_length = (uint32)strlen((const char*)m_scramble_key);
      // A key that begins with a zero byte would descramble nothing.
      key_ok = m_scramble_key_length != 0;
    }
    if (!key_ok) {
      CloseInput();
      *go_on = false;
      return eSTAT_unknown_error;
    }
  }

  // Only the pointer is kept. The caller's string must stay valid as long as this parser may still
  // report an error.
  m_file_name = file_name;
  LogDebugMessage("Attempting to parse HCI Definition file %s\n", from_memory ? file_name : path.c_str());

  if (from_memory) {
    m_from_memory = true;
    // The data is not copied either, so it must stay in place until CloseInput drops the pointer.
    // Null data gets length 0 whatever length was passed.
    m_memory = data;
    m_memory_length = data != nullptr ? length : 0;
    m_memory_position = 0;
  } else if (!success(open_status)) {
    m_error = open_status;
  }
  *go_on = true;
  return eSTAT_ok;
}

// May be called repeatedly: Prepare, Run and the destructor all do so, and the null pointer makes
// a second call harmless. The memory block belongs to the caller and is merely forgotten.
void HCIDefDBParser_t::CloseInput() {
  if (m_file != nullptr) {
    m_file->Close();
    delete m_file;
    m_file = nullptr;
  }
  m_memory = nullptr;
  m_memory_length = 0;
  m_memory_position = 0;
}

void HCIDefDBParser_t::HandOver(HCIDefDB_t* database) {
  while (m_completed_commands.CountItems() > 0) database->AddCommand(m_completed_commands.RemoveFirstItem());
  while (m_completed_events.CountItems() > 0) database->AddEvent(m_completed_events.RemoveFirstItem());
  while (m_shared_enums.CountItems() > 0) database->AddSharedEnum(m_shared_enums.RemoveFirstItem());
}

// ---- Scramble test and key ------------------------------------------------------

// The rule and the key are those of every scrambled file (bufferedfile.h).

bool HCIDefDBParser_t::IsScrambledBytes(const uint8* data, uint32 length) { return ::IsScrambledBytes(data, length); }

// The leading :: selects the free function. Without it the member would call itself without end.
bool HCIDefDBParser_t::IsScrambledFile(const char* path) { return ::IsScrambledFile(path); }

bool HCIDefDBParser_t::ParseHexKey(const char* text, uint8* buffer, int32 capacity, int32* count) {
  return ParseScrambleKey(text, buffer, capacity, count);
}

// Works in place on the block just read and moves m_key_position on. Each block has to pass
// through here exactly once and in input order, or the key falls out of step for all that follows.
void HCIDefDBParser_t::DescrambleBlock() {
  if (m_scramble_key == nullptr || m_scramble_key_length == 0) return;
  DescrambleBytes(m_buffer, m_buffer_length, m_scramble_key, m_scramble_key_length, m_key_position);
}

// ---- Characters -----------------------------------------------------------------

uint8 HCIDefDBParser_t::GetChar() {
  // Refills the buffer when it is used up and returns the next byte. The result 0 stands for the
  // end of input, for a failed read and for a zero byte in the data alike; NextToken ends the
  // token stream on each of them.
  if (m_buffer_position == m_buffer_length) {
    m_buffer_position = 0;
    m_buffer_length = 0;
    uint32 got = 0;
    if (m_from_memory) {
      if (m_memory != nullptr && m_memory_position < m_memory_length) {
        got = std::min<uint32>(m_block_size, m_memory_length - m_memory_position);
        memcpy(m_buffer, m_memory + m_memory_position, got);
        m_memory_position += got;
      }
    } else if (m_file != nullptr) {
      const int32 n = m_file->Read(m_buffer, m_block_size);
      if (n < 0) {
        // A negative count is a status. It is kept unless an earlier error exists, and the empty
        // buffer then looks like the end of input, so the parse winds down and Run returns the
        // status.
        if (success(m_error)) m_error = n;
      } else {
        got = (uint32)n;
      }
    }
    m_buffer_length = (uint16)got;
    // Blocks of a file and of memory are descrambled alike, each with the key
    // position where the one before ended.
    if (m_buffer_length > 0 && m_scramble_key != nullptr) DescrambleBlock();
  }
  if (m_buffer_length == 0) return 0;
  return m_buffer[m_buffer_position++];
}

// Takes back the last GetChar and no more. That character is still in the buffer, because a refill
// happens before a read and not after it, so the step never crosses a block.
void HCIDefDBParser_t::PushBackChar() {
  // At the end of input the position stays at 0, so the next read again ends it.
  if (m_buffer_position > 0) --m_buffer_position;
}

// ---- The lexer --------------------------------------------------------------------

int32 HCIDefDBParser_t::NextToken(HCIDefTokenValue_t* value) {
  // Cleared first, so tokens without a value carry a null text; the loop in Run relies on that to
  // decide whether there is a string to free.
  value->text = nullptr;
  value->number = 0;
  value->extra = 0;
  // Once an error is recorded, the grammar sees nothing but the end of input, which stops the
  // parse soon after the first error.
  if (!success(m_error)) return 0;

  bool in_comment = false;
  for (;;) {
    const uint8 c = GetChar();
    if (c == 0) return 0;

    const uint8 previous = m_previous_char;
    m_previous_char = c;
    // A "\r\n" pair counts as one line, and a lone '\r' or '\n' as one each. ReadNumber and
    // ReadWord do not count lines: they push a line end back, and it is counted here once.
    // Counting comes before the comment test so that lines ending in a comment count too.
    if (c == '\r' || (c == '\n' && previous != '\r')) ++m_line;

    if (in_comment) {
      if (c == '\r' || c == '\n') in_comment = false;
      continue;
    }
    if (c == '#') {
      in_comment = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;

    // Set before the rest of the token is read, so a report gives the line on which the token
    // begins.
    m_token_line = m_line;
    // Only directly after '=' does a minus sign begin a number: "min=-5" gives '=' and -5, while
    // "7-5" gives 7, '-' and 5.
    if (c == '-' && m_last_token != '=') return '-';
    if (IsSingleCharacterToken(c)) return c;
    if (c == '!') {
      if (GetChar() == '=') return eHCIDEF_TOKEN_NOT_EQUAL;
      ReportParseError("Illegal token", true, eSTAT_parse_error);
      return 0;
    }
    if (c == '"') return ReadString(value);
    if (IsDigit(c) || c == '-') return ReadNumber(c, value);
    if (IsLetter(c)) return ReadWord(c);
    ReportParseError("Illegal token", true, eSTAT_parse_error);
    return 0;
  }
}

int32 HCIDefDBParser_t::ReadString(HCIDefTokenValue_t* value) {
  char collected[cMaxStringLength];
  int32 length = 0;
  for (;;) {
    uint8 c = GetChar();
    // A string has to close on the line where it opened. The length test also keeps the writes
    // below inside collected.
    if (length >= cMaxStringLength || c == 0 || c == '\r' || c == '\n') {
      ReportParseError("Unterminated string", true, eSTAT_parse_error);
      return 0;
    }
    if (c == '\\') {
      // The escaped character is taken here and the loop continues, so an escaped quote is stored
      // as '"' and does not reach the test that ends the string.
      c = GetChar();
      if (length >= cMaxStringLength || c == 0 || c == '\r' || c == '\n') {
        ReportParseError("Unterminated string", true, eSTAT_parse_error);
        return 0;
      }
      if (c != '\\' && c != '"') {
        ReportParseError("\\ and \" are the only valid escape sequences", true, eSTAT_parse_error);
        return 0;
      }
      collected[length++] = (char)c;
      continue;
    }
    if (c == '"') {
      if (length == 0) {
        ReportParseError("Empty string not allowed", true, eSTAT_parse_error);
        return 0;
      }
      char* text = new char[(size_t)length + 1];
      memcpy(text, collected, (size_t)length);
      text[length] = 0;
      // The list owns the text until someone claims it, so a string the grammar drops after an
      // error still has an owner.
      m_unclaimed_strings.AddItem(text);
      value->text = text;
      return eHCIDEF_TOKEN_QUOTED_STRING;
    }
    collected[length++] = (char)c;
  }
}

int32 HCIDefDBParser_t::ReadNumber(uint8 first, HCIDefTokenValue_t* value) {
  const bool negative = first == '-';
  uint32 number = negative ? 0 : (uint32)(first - '0');
  bool hex = false;
  bool hex_digits = false;
  uint8 c = GetChar();
  // Only a lower-case x after a leading zero switches to hex. For "0x12" the number then goes from
  // 0 to 1 to 1 * 16 + 2 = 18.
  if (c == 'x' && number == 0) {
    hex = true;
    c = GetChar();
  }
  for (;; c = GetChar()) {
    if (IsNumberDelimiter(c)) {
      // The delimiter is a token or white space in its own right: in "5," the comma must come back
      // as the next token.
      PushBackChar();
      break;
    }
    if (hex) {
      uint8 nibble = 0;
      if (!GetHexNibble((char)c, &nibble)) {
        ReportParseError("Illegal character in numeric token (hex)", true, eSTAT_parse_error);
        return 0;
      }
      // The sum is kept in 32 unsigned bits and wraps without a report. 0xFFFFFFFF is accepted and
      // appears as -1 in value->number.
      number = number * 16 + nibble;
      hex_digits = true;
    } else {
      if (!IsDigit(c)) {
        ReportParseError("Illegal character in numeric token", true, eSTAT_parse_error);
        return 0;
      }
      number = number * 10 + (uint32)(c - '0');
    }
  }
  if (hex && !hex_digits) {
    ReportParseError("Naked 0x is not allowed", true, eSTAT_parse_error);
    return 0;
  }
  // Negating the unsigned value avoids signed overflow for the lowest number: -2147483648 is
  // collected as 2147483648, which stays the same bits when negated.
  if (negative) number = 0u - number;
  value->number = (int32)number;
  return eHCIDEF_TOKEN_INT_VALUE;
}

int32 HCIDefDBParser_t::ReadWord(uint8 first) {
  char word[cMaxWordLength + 1];
  int32 length = 0;
  word[length++] = (char)first;
  for (;;) {
    // Tested before the next character is read, so 30 characters is the longest word that gets
    // through. A new keyword must fit; the longest at present, CurrentReportDescriptorHasIDs, has
    // 29.
    if (length >= cMaxWordLength) {
      ReportParseError("Token length exceeds maximum", true, eSTAT_parse_error);
      return 0;
    }
    const uint8 c = GetChar();
    if (IsLetter(c) || IsDigit(c) || c == '_') {
      word[length++] = (char)c;
      continue;
    }
    PushBackChar();
    break;
  }
  word[length] = 0;
  // A trailing block that begins with FEATURES is no definition.
  if (strcmp(word, "FEATURES") == 0) return 0;
  const int32 token = Keywords().Find(word);
  if (token != 0) return token;
  ReportParseError("Unrecognized token", true, eSTAT_parse_error);
  return 0;
}

// ---- Reports ----------------------------------------------------------------------

const char* HCIDefDBParser_t::TokenName(int32 token) {
  // Looks at all rows, whether keyword or not, so strings and numbers get a name too. Null comes
  // back for single characters, for 0 and for "!=", which has no row.
  const char* name = nullptr;
  for (const HCIDefTokenRow_t& row : c_hcidef_tokens)
    if (row.token == token) name = row.text;
  return name;
}

void HCIDefDBParser_t::ReportParseError(const char* message, bool after, status_t status) {
  // The first error wins. Later ones are often just its consequences and would overwrite the
  // useful message.
  if (!success(m_error)) return;
  if (message == nullptr) message = "";
  const char* file = m_file_name != nullptr ? m_file_name : "";
  const char* after_text = after ? " after" : "";
  const int line = (int)m_token_line;
  const char* name = TokenName(m_last_token);
  std::string text;
  // Three forms: a table name; the number for codes outside printable ASCII, such as #0 at the end
  // of input or #325 for "!="; and otherwise the character itself, such as '{' for 123.
  if (name != nullptr)
    text = Format("PARSE ERROR, %s, line %d,%s token %s, error=\"%s\"\n", file, line, after_text, name, message);
  else if (m_last_token < 33 || m_last_token > 126)
    text = Format("PARSE ERROR, %s, line %d,%s token #%d, error=\"%s\"\n", file, line, after_text, m_last_token,
                  message);
  else
    text = Format("PARSE ERROR, %s, line %d,%s token '%c' error=\"%s\"\n", file, line, after_text,
                  (char)m_last_token, message);
  // Setting the status also stops the lexer, since NextToken returns 0 from now on. The text is
  // only stored below, because Run shows it after the lock is released.
  m_error = status;
  LogDebugText(text.c_str());
  SetLastError(text);
  m_pending_report = text;
}

void HCIDefDBParser_t::ReportErrorInCurrentParse(const char* message, status_t status) {
  // The thread's own pointer is used instead of ms_current_parse, which is already null again
  // while the completion checks run.
  HCIDefDBParser_t* parser = t_running_parse;
  if (parser == nullptr) {
    // Outside a parse (a test of the model) there is no file to blame.
    LogDebugMessage("Definition error outside a parse: %s\n", message ? message : "");
    return;
  }
  parser->ReportParseError(message, false, status);
}

// For a broken rule in the parser's own state. It fails the parse but stores no report text, so on
// its own it leads to no message from Run beyond the assertion.
void HCIDefDBParser_t::StateFailed(const char* rule, const char* file, int line) {
  AssertFailed(rule, file, line, false);
  if (success(m_error)) m_error = eSTAT_parse_error;
}
