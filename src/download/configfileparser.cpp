// The configuration-data parser: the lexer (with INCLUDE handling), the
// actions of the grammar, the XDATA gap bookkeeping, the completion step and
// the SDP database check. The grammar itself is configfileparser.y.
#include "download/configfileparser.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "btclientserver/btprotocolcontainer.h"
#include "download/configdataentry.h"
#include "download/configmap.h"
#include "download/releaseconfigstatemachine.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/hcidefdbparser.h"
#include "win32support/assertsupport.h"
#include "win32support/bytedataparser.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

// The generated grammar (configfileparser.y).
int ConfigDataRunGrammar();

const ConfigTokenRow_t c_config_tokens[24] = {
    {eCFGTOK_DEFINITION, true, "DEFINITION"},
    {eCFGTOK_INCLUDE, true, "INCLUDE"},
    {eCFGTOK_fs_in_patch_ram, true, "fs_in_patch_ram"},
    {eCFGTOK_ANGLE_BRACKETED_STRING, false, "ANGLE_BRACKETED_STRING"},
    {eCFGTOK_QUOTED_STRING, false, "QUOTED_STRING"},
    {eCFGTOK_UNICODE, true, "UNICODE"},
    {eCFGTOK_INT_VALUE, false, "INT_VALUE"},
    {eCFGTOK_XDATA_GAP_MAP, true, "XDATA_GAP_MAP"},
    {eCFGTOK_GAP, true, "GAP"},
    {eCFGTOK_ENTRY, true, "ENTRY"},
    {eCFGTOK_DIRECT_LOAD, true, "DIRECT_LOAD"},
    {eCFGTOK_RELOCATABLE, true, "RELOCATABLE"},
    {eCFGTOK_CODE, true, "CODE"},
    {eCFGTOK_ENTRY_POINT, true, "ENTRY_POINT"},
    {eCFGTOK_HEX_RECORD, false, "HEX_RECORD"},
    {eCFGTOK_INTERNAL_ADDR_REF, true, "INTERNAL_ADDR_REF"},
    {eCFGTOK_XDATA_USED_BY_PATCH, true, "XDATA_USED_BY_PATCH"},
    {eCFGTOK_XDATA, true, "XDATA"},
    {eCFGTOK_UNIT, true, "UNIT"},
    {eCFGTOK_ABSOLUTE, true, "ABSOLUTE"},
    {eCFGTOK_COMMENTED_BYTES, true, "COMMENTED_BYTES"},
    {eCFGTOK_APP_META_DATA, true, "APP_META_DATA"},
    {eCFGTOK_APP_META_DATA_SECTION, true, "APP_META_DATA_SECTION"},
    {eCFGTOK_LAUNCH_VECTOR, true, "LAUNCH_VECTOR"},
};

ConfigSourceFormat_t g_config_source_format = {false, false, false};
static std::string g_config_defs_folder;

void SetConfigDefsFolder(const char* folder) { g_config_defs_folder = folder ? folder : ""; }
int64 g_config_launch_vector = -1;
ConfigFileParser_t* ConfigFileParser_t::ms_current_parse = nullptr;

namespace {

constexpr int32 cMaxQuotedLength = 995;   // a string of 995 characters is too long
constexpr int32 cMaxAngleLength = 512;    // with 512 stored, one more is too many
constexpr int32 cMaxWordLength = 521;
constexpr int32 cMaxIncludeDepth = 32;
constexpr int32 cMaxPathLength = 259;
constexpr int32 cXDATALast = 0x7BFF;

// One parse at a time in the whole process (a plain lock: a parse of a large
// source may take long and is never a deadlock).
std::mutex g_parse_lock;

bool IsLetter(int32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(int32 c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(int32 c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int32 HexValue(int32 c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsSpace(int32 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* TokenRowName(int32 token) {
  for (const ConfigTokenRow_t& row : c_config_tokens)
    if (row.token == token) return row.name;
  return nullptr;
}

// A signed reading of a token's integer (negative only when read as such).
int64 SignedValue(const ConfigTokenValue_t& v) { return v.is_signed ? (int64)(int32)v.number : (int64)v.number; }

void AppendHexByte(std::string& out, uint8 byte) {
  static const char digits[] = "0123456789ABCDEF";
  if (!out.empty()) out += ' ';
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

std::string Folder(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? std::string(path, (size_t)(slash - path + 1)) : std::string();
}

// Stored names may use '\' as separator; they are read as '/'.
std::string Slashes(const char* name) {
  std::string out(name);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool IsDriveQualified(const char* name) { return IsLetter((uint8)name[0]) && name[1] == ':'; }

}  // namespace

// ---- FW2 test ------------------------------------------------------------------

void TestConfigSourceFW2Text(const char* text, size_t length) {
  g_config_source_format = {false, false, false};
  size_t pos = 0;
  for (int line = 0; line < 10 && pos < length; line++) {
    std::string upper;
    while (pos < length && text[pos] != '\n' && text[pos] != '\r' && upper.size() < 256) {
      char c = text[pos++];
      upper += (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
    }
    while (pos < length && text[pos] != '\n' && text[pos] != '\r') pos++;  // the rest of a long line
    if (pos < length && text[pos] == '\r') pos++;
    if (pos < length && text[pos] == '\n') pos++;
    const size_t hash = upper.find('#');
    if (hash == std::string::npos) continue;
    const size_t marker = upper.find("DO NOT EDIT MANUALLY", hash);
    if (marker == std::string::npos) continue;
    const size_t fw2 = upper.find("FW2", marker);
    if (fw2 == std::string::npos) continue;
    g_config_source_format.fw2 = true;
    g_config_source_format.include_ds_crc32 = upper.find("INCLUDEDSCRC32", fw2) != std::string::npos;
    g_config_source_format.include_ss_crc32 = upper.find("INCLUDESSCRC32", fw2) != std::string::npos;
    return;
  }
}

void TestConfigSourceFW2(BufferedFile_t& file) {
  std::string text;
  char line[260];
  for (int i = 0; i < 10; i++) {
    const int32 n = file.ReadLine(line, sizeof line);
    if (n < 0) {
      // A line longer than the buffer is cut; the test only looks at the start.
      break;
    }
    text.append(line, (size_t)n);
    text += '\n';
  }
  TestConfigSourceFW2Text(text.data(), text.size());
}

// ---- Construction ----------------------------------------------------------------

ConfigFileParser_t::ConfigFileParser_t(ReleaseConfigStateMachine_t* release_owner)
    : m_root(this),
      m_xdata_gaps(8),
      m_relocation_list(8),
      m_reference_list(8),
      m_entry_points(new BTCommandContainer_t()),
      m_release_owner(release_owner),
      m_unclaimed_strings(8) {}

ConfigFileParser_t::~ConfigFileParser_t() {
  if (m_include_file != nullptr) {
    delete m_include_file;
    m_include_file = nullptr;
  }
  if (m_include_buffered_file != nullptr) {
    m_include_buffered_file->Close();
    delete m_include_buffered_file;
  }
  delete m_entry;
  delete m_sdp_database;
  delete m_hci_def_db;
  delete m_entry_points;
  while (m_xdata_gaps.CountItems() > 0) delete m_xdata_gaps.RemoveLastItem();
}

void ConfigFileParser_t::AppMetaDataInt(const char*, const char*, char* key, uint32, bool) { delete[] key; }

void ConfigFileParser_t::AppMetaDataString(const char*, const char*, char* key, char* text) {
  delete[] key;
  delete[] text;
}

// ---- The parse -----------------------------------------------------------------

status_t ConfigFileParser_t::ParseConfigFile(BufferedFile_t* file, HexRecordList_t* records,
                                             HexRecordList_t* direct_load, bool arm, XDATAGapList_t* gaps,
                                             uint8 max_record_size, char first_char, std::string* error_text,
                                             std::string* notes) {
  ASSERT(m_records_list == nullptr && m_hci_def_db == nullptr && m_xdata_gaps.CountItems() == 0 &&
         m_entry == nullptr && m_sdp_database == nullptr);
  m_file = file;
  m_records_list = records;
  m_direct_load_list = direct_load;
  m_arm = arm;
  m_max_record_size = max_record_size == 0 ? 16 : max_record_size;
  m_error_text = error_text;
  m_notes = notes;
  if (notes != nullptr) notes->clear();
  if (first_char != 0) {
    m_read_buffer[0] = (uint8)first_char;
    m_read_count = 1;
    m_read_position = 0;
  }

  {
    std::lock_guard<std::mutex> hold(g_parse_lock);
    ms_current_parse = this;
    g_config_launch_vector = -1;
    ConfigTokenTexts::Clear();
    ResetConfigEncodingState();
    const int result = ConfigDataRunGrammar();
    if (result != 0 && success(m_error)) SetStatus(eSTAT_parse_error);
    ms_current_parse = nullptr;
  }

  if (success(m_error) && (!m_complete || m_unclaimed_strings.CountItems() > 0)) m_error = eSTAT_parse_error;
  delete m_entry;
  m_entry = nullptr;
  if (m_include_file != nullptr) {
    delete m_include_file;
    m_include_file = nullptr;
  }
  if (m_include_buffered_file != nullptr) {
    m_include_buffered_file->Close();
    delete m_include_buffered_file;
    m_include_buffered_file = nullptr;
  }
  delete m_sdp_database;
  m_sdp_database = nullptr;
  delete m_hci_def_db;
  m_hci_def_db = nullptr;
  while (m_relocation_list.CountItems() > 0) delete m_relocation_list.RemoveLastItem();
  while (m_reference_list.CountItems() > 0) delete m_reference_list.RemoveLastItem();
  while (m_unclaimed_strings.CountItems() > 0) delete[] m_unclaimed_strings.RemoveLastItem();
  if (gaps != nullptr) {
    while (m_xdata_gaps.CountItems() > 0) gaps->AddItem(m_xdata_gaps.RemoveFirstItem());
  }
  return m_error;
}

void ConfigFileParser_t::SetStatus(status_t status) {
  if (success(m_root->m_error)) m_root->m_error = success(status) ? eSTAT_parse_error : status;
}

// ---- Reports ----------------------------------------------------------------------

ConfigFileParser_t* ConfigFileParser_t::Innermost() {
  ConfigFileParser_t* p = m_root;
  while (p->m_include_file != nullptr) p = p->m_include_file;
  return p;
}

void ConfigFileParser_t::ReportParseError(const char* message, bool after, status_t status) {
  ConfigFileParser_t* root = m_root;
  root->SetStatus(success(status) ? eSTAT_parse_error : status);
  ConfigFileParser_t* inner = root->Innermost();
  const char* file_name = inner->m_file && inner->m_file->Name() ? inner->m_file->Name() : "";
  const int32 token = inner->m_prev_token < 0 ? 0 : inner->m_prev_token;
  const char* after_text = after ? " after" : "";
  std::string line;
  char buffer[2048];
  if (const char* name = TokenRowName(token)) {
    snprintf(buffer, sizeof buffer, "PARSE ERROR, %s line %d,%s token %s, error=\"%s\"\n", file_name,
             inner->m_token_line, after_text, name, message);
  } else if (token < 33 || token > 126) {
    snprintf(buffer, sizeof buffer, "PARSE ERROR, %s line %d,%s token #%d, error=\"%s\"\n", file_name,
             inner->m_token_line, after_text, token, message);
  } else {
    snprintf(buffer, sizeof buffer, "PARSE ERROR, %s line %d,%s token '%c' error=\"%s\"\n", file_name,
             inner->m_token_line, after_text, (char)token, message);
  }
  line = buffer;
  if (!root->m_hdf_error.empty()) line += " (HDF ERROR: " + root->m_hdf_error + ")\n";
  LogDebugMessage("%s", line.c_str());
  if (!root->m_reported) {
    root->m_reported = true;
    if (root->m_error_text != nullptr) *root->m_error_text = line;
  }
  root->m_ended = true;
}

void ConfigFileParser_t::ReportParseStatus(const char* message, status_t status) {
  ReportParseError(message, false, status);
}

void ConfigFileParser_t::ReportContentError(status_t status) {
  std::string text;
  GetStatusText("Invalid config data content: ", status, text);
  ReportParseError(text.c_str(), false, status);
}

void ConfigFileParser_t::GrammarError(const char* message) {
  if (strcmp(message, "parse error") == 0) message = "Illegal construct";
  ReportParseError(message, false, eSTAT_parse_error);
}

// ---- Reading -------------------------------------------------------------------------

int32 ConfigFileParser_t::ReadChar() {
  if (m_pushed_back) {
    m_pushed_back = false;
    return m_last_char;
  }
  if (m_input_ended) {
    m_last_char = -1;
    return -1;
  }
  if (m_read_position >= m_read_count) {
    const int32 n = m_file->Read(m_read_buffer, (int32)sizeof m_read_buffer);
    if (n < 0) {
      m_root->SetStatus(n);
      m_root->m_ended = true;
    }
    if (n <= 0) {
      m_input_ended = true;
      m_last_char = -1;
      return -1;
    }
    m_read_count = n;
    m_read_position = 0;
  }
  const int32 c = m_read_buffer[m_read_position++];
  if (c == 0) {
    m_input_ended = true;
    m_last_char = -1;
    return -1;
  }
  CountLine(c);
  m_last_char = c;
  return c;
}

void ConfigFileParser_t::CountLine(int32 c) {
  if (c == '\r' || (c == '\n' && m_prev_char != '\r')) m_line++;
  m_prev_char = c;
}

void ConfigFileParser_t::PushBackChar() {
  if (m_last_char >= 0) m_pushed_back = true;
}

char* ConfigFileParser_t::NewStringToken(const char* text, size_t length) {
  char* copy = new char[length + 1];
  memcpy(copy, text, length);
  copy[length] = 0;
  m_root->m_unclaimed_strings.AddItem(copy);
  ConfigTokenTexts::Add(copy, length);
  return copy;
}

char* ConfigFileParser_t::Claim(char* text) {
  if (text == nullptr) return nullptr;
  OwningList_t<char>& list = m_root->m_unclaimed_strings;
  for (int32 i = list.CountItems() - 1; i >= 0; i--) {
    if (list.ItemAt(i) == text) {
      list.RemoveItemAt(i);
      return text;
    }
  }
  return nullptr;  // not a live token of this parse
}

// ---- The lexer ---------------------------------------------------------------------------

int32 ConfigFileParser_t::NextToken(ConfigTokenValue_t* value) {
  value->text = nullptr;
  value->number = 0;
  value->is_signed = false;
  for (;;) {
    if (m_root->m_ended || !success(m_root->m_error)) return 0;
    if (m_include_file != nullptr) {
      const int32 token = m_include_file->NextToken(value);
      if (token != 0 || m_root->m_ended || !success(m_root->m_error)) return token;
      // The included file ended: back to this one, after the name.
      delete m_include_file;
      m_include_file = nullptr;
      const status_t status = m_include_buffered_file->Close();
      delete m_include_buffered_file;
      m_include_buffered_file = nullptr;
      if (!success(status)) {
        ReportParseError("Error closing include file", false, status);
        return 0;
      }
      continue;
    }
    return LexToken(value);
  }
}

int32 ConfigFileParser_t::LexToken(ConfigTokenValue_t* value) {
  int32 c;
  for (;;) {
    c = ReadChar();
    if (c < 0) {
      m_prev_token = 0;
      return 0;
    }
    if (IsSpace(c)) continue;
    if (c == '#') {
      do c = ReadChar();
      while (c >= 0 && c != '\r' && c != '\n');
      if (c < 0) {
        m_prev_token = 0;
        return 0;
      }
      continue;
    }
    break;
  }
  const int32 start_line = m_line;
  int32 token;
  switch (c) {
    case '{':
    case '}':
    case '(':
    case ')':
    case '=':
    case '*':
    case '|': {
      const char text = (char)c;
      ConfigTokenTexts::Add(&text, 1);
      token = c;
      break;
    }
    case '"':
      token = LexQuotedString(value);
      break;
    case '<':
      token = LexAngleString(value);
      break;
    default:
      if (c == ':' || c == '-' || IsDigit(c) || IsLetter(c)) {
        token = LexWord(c, value);
        if (token == eCFGTOK_INCLUDE) {
          // The grammar never sees it, but an error while its name is read
          // is reported after it, on its line.
          m_prev_token = token;
          m_token_line = start_line;
          return HandleInclude(value);
        }
      } else {
        LexError("Illegal token");
        return 0;
      }
      break;
  }
  if (token == 0 || m_root->m_ended) return 0;
  m_prev_token = token;
  m_token_line = start_line;
  return token;
}

int32 ConfigFileParser_t::LexQuotedString(ConfigTokenValue_t* value) {
  const bool raw = m_prev_token == eCFGTOK_DEFINITION;
  const bool unicode = m_prev_token == eCFGTOK_UNICODE;
  std::string text;
  text.reserve(64);
  auto add_unit = [&](uint32 unit) -> bool {
    // Each code unit adds "LL HH" (and a separating blank).
    const size_t grow = text.empty() ? 5 : 6;
    if (text.size() + grow >= (size_t)cMaxQuotedLength) {
      LexError("Maximum string length exceeded");
      return false;
    }
    AppendHexByte(text, (uint8)(unit & 0xFF));
    AppendHexByte(text, (uint8)(unit >> 8));
    return true;
  };
  for (;;) {
    int32 c = ReadChar();
    if (c < 0 || c == '\r' || c == '\n') {
      LexError("Unterminated string");
      return 0;
    }
    if (!unicode && (int32)text.size() >= cMaxQuotedLength) {
      LexError("Maximum string length exceeded");
      return 0;
    }
    if (c == '"') break;
    if (c == '\\' && !raw) {
      c = ReadChar();
      if (c < 0) {
        LexError("Unterminated string");
        return 0;
      }
      if (c == 'x') {
        const int32 digits = unicode ? 4 : 2;
        uint32 unit = 0;
        for (int32 i = 0; i < digits; i++) {
          const int32 d = ReadChar();
          if (d < 0) {
            LexError("Unterminated string");
            return 0;
          }
          if (!IsHexDigit(d)) {
            LexError("Illegal escape sequence in quoted string");
            return 0;
          }
          unit = (unit << 4) | (uint32)HexValue(d);
        }
        if (unit == 0) {
          LexError(unicode ? "Illegal escape sequence in unicode string" : "Illegal escape sequence in quoted string");
          return 0;
        }
        if (unicode) {
          if (!add_unit(unit)) return 0;
        } else {
          text += (char)unit;
        }
        continue;
      }
      if (c != '\\' && c != '"') {
        LexError("Illegal escape sequence in quoted string");
        return 0;
      }
    }
    if (unicode) {
      if (!add_unit((uint8)c)) return 0;
    } else {
      text += (char)c;
    }
  }
  value->text = NewStringToken(text.data(), text.size());
  return eCFGTOK_QUOTED_STRING;
}

int32 ConfigFileParser_t::LexAngleString(ConfigTokenValue_t* value) {
  std::string text;
  for (;;) {
    const int32 c = ReadChar();
    if (c < 0 || c == '\r' || c == '\n') {
      LexError("Unterminated string");
      return 0;
    }
    if ((int32)text.size() >= cMaxAngleLength) {
      LexError("Maximum string length exceeded");
      return 0;
    }
    if (c == '>') break;
    text += (char)c;
  }
  value->text = NewStringToken(text.data(), text.size());
  return eCFGTOK_ANGLE_BRACKETED_STRING;
}

int32 ConfigFileParser_t::LexWord(int32 first, ConfigTokenValue_t* value) {
  char word[cMaxWordLength + 1];
  int32 length = 0;
  word[length++] = (char)first;
  for (;;) {
    const int32 c = ReadChar();
    if (c < 0) break;
    if (!(IsLetter(c) || IsDigit(c) || c == '_')) {
      PushBackChar();
      break;
    }
    if (length >= cMaxWordLength) {
      LexError("Token length exceeds maximum");
      return 0;
    }
    word[length++] = (char)c;
  }
  word[length] = 0;

  // A number: "-" or a digit followed by digits only, or "0x...".
  bool number = word[0] == '0' && word[1] == 'x';
  if (!number && (word[0] == '-' || IsDigit((uint8)word[0]))) {
    number = true;
    for (int32 i = 1; i < length; i++)
      if (!IsDigit((uint8)word[i])) number = false;
  }
  if (number) {
    uint32 u = 0;
    int32 s = 0;
    if (ConvertStringToUINT32(word, u)) {
      value->number = u;
      value->is_signed = false;
    } else if (ConvertStringToINT32(word, s)) {
      value->number = (uint32)s;
      value->is_signed = true;
    } else {
      LexError("Invalid integer value");
      return 0;
    }
    ConfigTokenTexts::Add(word, (size_t)length);
    return eCFGTOK_INT_VALUE;
  }
  // A listing address: four hexadecimal digits and an upper-case H.
  if (length == 5 && word[4] == 'H' && IsHexDigit((uint8)word[0]) && IsHexDigit((uint8)word[1]) &&
      IsHexDigit((uint8)word[2]) && IsHexDigit((uint8)word[3])) {
    uint32 v = 0;
    for (int32 i = 0; i < 4; i++) v = (v << 4) | (uint32)HexValue((uint8)word[i]);
    value->number = v;
    value->is_signed = false;
    ConfigTokenTexts::Add(word, (size_t)length);
    return eCFGTOK_INT_VALUE;
  }
  // A hex record: ":LLAAAATT<data>CC" of exactly 2 * LL + 11 characters.
  if (word[0] == ':') {
    bool ok = length >= 11 && IsHexDigit((uint8)word[1]) && IsHexDigit((uint8)word[2]);
    if (ok) {
      const int32 ll = HexValue((uint8)word[1]) * 16 + HexValue((uint8)word[2]);
      ok = length == 2 * ll + 11;
      for (int32 i = 1; ok && i < length; i++) ok = IsHexDigit((uint8)word[i]);
    }
    if (!ok) {
      LexError("Invalid hex record");
      return 0;
    }
    value->text = NewStringToken(word, (size_t)length);
    return eCFGTOK_HEX_RECORD;
  }
  for (const ConfigTokenRow_t& row : c_config_tokens) {
    if (!row.keyword || strcmp(row.name, word) != 0) continue;
    if (row.token != eCFGTOK_INCLUDE && row.token != eCFGTOK_COMMENTED_BYTES)
      ConfigTokenTexts::Add(word, (size_t)length);
    if (row.token == eCFGTOK_UNIT) {
      int32 c;
      do c = ReadChar();
      while (c >= 0 && c != '\r' && c != '\n');
      if (c >= 0) PushBackChar();
    } else if (row.token == eCFGTOK_COMMENTED_BYTES) {
      return LexCommentedBytes(value);
    }
    return row.token;
  }
  LexError("Unrecognized token");
  return 0;
}

int32 ConfigFileParser_t::LexCommentedBytes(ConfigTokenValue_t* value) {
  int32 c;
  do c = ReadChar();
  while (c == ' ' || c == '\t' || c == '\r' || c == '\n');
  if (c < 0) {
    LexError("Unterminated COMMENTED_BYTES");
    return 0;
  }
  if (c != '{') {
    LexError("Invalid COMMENTED_BYTES");
    return 0;
  }
  const int32 brace_line = m_line;
  static const char cEnd[] = "END_COMMENTED_BYTES";
  constexpr size_t cEndLength = sizeof cEnd - 1;
  std::string text;
  for (;;) {
    c = ReadChar();
    if (c < 0) {
      LexError("Unterminated COMMENTED_BYTES");
      return 0;
    }
    text += (char)c;
    if (text.size() >= cEndLength && text.compare(text.size() - cEndLength, cEndLength, cEnd) == 0) break;
  }
  size_t end = text.size() - cEndLength;
  while (end > 0 && IsSpace((uint8)text[end - 1])) end--;
  if (end == 0 || text[end - 1] != '}') {
    LexError("Invalid COMMENTED_BYTES");
    return 0;
  }
  text.resize(end - 1);
  int length = 0;
  int line_offset = 0;
  std::string reason;
  uint8* bytes = ParseByteData(text.c_str(), length, nullptr, &line_offset, &reason);
  if (length < 0) {
    delete[] bytes;
    const int32 saved = m_token_line;
    m_token_line = brace_line + line_offset;
    const std::string message =
        reason.empty() ? std::string("Invalid COMMENTED_BYTES") : "Invalid COMMENTED_BYTES: " + reason;
    LexError(message.c_str());
    m_token_line = saved;
    return 0;
  }
  std::string hex;
  hex.reserve((size_t)length * 3);
  for (int i = 0; i < length; i++) AppendHexByte(hex, bytes[i]);
  delete[] bytes;
  value->text = NewStringToken(hex.data(), hex.size());
  return eCFGTOK_COMMENTED_BYTES;
}

int32 ConfigFileParser_t::HandleInclude(ConfigTokenValue_t* value) {
  if (m_reading_include_name) {
    m_root->SetStatus(eSTAT_parse_error);
    LexError("Illegal construct");
    return 0;
  }
  m_reading_include_name = true;
  ConfigTokenValue_t name_value{nullptr, 0, false};
  const int32 token = LexToken(&name_value);
  m_reading_include_name = false;
  if (m_root->m_ended || !success(m_root->m_error)) return 0;
  if (token != eCFGTOK_QUOTED_STRING) {
    LexError("Illegal construct");
    return 0;
  }
  std::unique_ptr<char[]> name(Claim(name_value.text));
  // The include's name is no token of the grammar.
  const size_t name_length = strlen(name.get());
  if (name_length == 0 || name_length >= 260) {
    LexError("Bad include file name");
    return 0;
  }
  std::string path;
  if (name[0] == '\\' || name[0] == '/') {
    path = Slashes(name.get());
  } else if (IsDriveQualified(name.get())) {
    LexError("Bad file path");
    return 0;
  } else {
    path = Folder(m_file->Name() ? m_file->Name() : "") + Slashes(name.get());
    if ((int32)path.size() > cMaxPathLength) {
      LexError("Bad file path");
      return 0;
    }
  }
  // No cycles: a file open in the chain of includes may not be included again.
  if (m_include_depth + 1 > cMaxIncludeDepth) {
    LexError("Illegal construct");
    return 0;
  }
  {
    char* candidate = realpath(path.c_str(), nullptr);
    bool cycle = false;
    if (candidate != nullptr) {
      for (ConfigFileParser_t* p = m_root; p != nullptr; p = p->m_include_file) {
        if (p->m_file == nullptr || p->m_file->Name() == nullptr) continue;
        char* open_path = realpath(p->m_file->Name(), nullptr);
        if (open_path != nullptr && strcmp(open_path, candidate) == 0) cycle = true;
        free(open_path);
      }
      free(candidate);
    }
    if (cycle) {
      LexError("Illegal construct");
      return 0;
    }
  }
  std::unique_ptr<BufferedFile_t> file(new BufferedFile_t(4096, false, 3072));
  const status_t status = file->Open(path.c_str(), eFM_read);
  if (!success(status)) {
    ReportParseError("Error opening include file", true, status);
    return 0;
  }
  ConfigFileParser_t* nested = new ConfigFileParser_t(m_release_owner);
  nested->m_root = m_root;
  nested->m_file = file.get();
  nested->m_include_depth = m_include_depth + 1;
  m_include_buffered_file = file.release();
  m_include_file = nested;
  return NextToken(value);
}

// ---- Actions -------------------------------------------------------------------------------

namespace {
// A string token taken over by an action and freed when the action ends.
struct Taken_t {
  std::unique_ptr<char[]> text;
  const char* get() const { return text.get(); }
  char* release() { return text.release(); }
};
}  // namespace

std::string ConfigFileParser_t::DefinitionPath(const char* name, bool angle_form) {
  if (angle_form && !FW2()) {
    std::string folder;
    GetApplicationFolder(folder);
    std::string file(name);
    if (file.size() > 12 && file.compare(file.size() - 12, 12, "_current.txt") == 0) {
      file = file.substr(0, file.size() - 12) + "_aa.hdf";
    } else if (file.size() > 4 && file.compare(file.size() - 4, 4, ".txt") == 0) {
      file = file.substr(0, file.size() - 4) + ".hdf";
    }
    if (!g_config_defs_folder.empty()) return g_config_defs_folder + "/" + Slashes(file.c_str());
    return folder + "/ConfigDefs/" + Slashes(file.c_str());
  }
  if (name[0] == '/' || (name[0] == '\\' && name[1] == '\\')) return Slashes(name);
  const char* outer = m_root->m_file && m_root->m_file->Name() ? m_root->m_file->Name() : "";
  std::string path = Folder(outer) + Slashes(name);
  // A relative source names its folder from the current one, as an INCLUDE's
  // open takes it; the definition loader would read a relative name from the
  // program's folder instead.
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  return path;
}

void ConfigFileParser_t::SetDefinition(char* name_in, bool angle_form) {
  Taken_t name{std::unique_ptr<char[]>(Claim(name_in))};
  if (Failed() || name.get() == nullptr) return;
  if (IsDriveQualified(name.get())) {
    ReportParseStatus("Parsing definition file failed: Bad file path", eSTAT_parse_error);
    return;
  }
  const std::string path = DefinitionPath(name.get(), angle_form);
  m_hci_def_db = new HCIDefDB_t(path.c_str());
  const status_t status = m_hci_def_db->Load();
  if (!success(status)) {
    m_hdf_error = HCIDefDBParser_t::LastError();
    while (!m_hdf_error.empty() && (m_hdf_error.back() == '\n' || m_hdf_error.back() == '\r'))
      m_hdf_error.pop_back();
    std::string text;
    GetStatusText("Parsing definition file failed: ", status, text);
    ReportParseStatus(text.c_str(), status);
    return;
  }
  if (m_hci_def_db->CountCommands() == 0) {
    ReportParseStatus("Empty config data definition", eSTAT_cfg_invalid_definition);
  }
}

void ConfigFileParser_t::SetFSInPatchRAM(const ConfigTokenValue_t& value) {
  if (Failed()) return;
  const int64 v = SignedValue(value);
  if (v < 30 || v > 32765) ReportParseStatus("FS in patch RAM out of range", eSTAT_parse_error);
  m_fs_in_patch_ram = (uint16)value.number;
}

void ConfigFileParser_t::XDATAGapMapInit() {
  if (Failed()) return;
  if (m_xdata_gaps.CountItems() != 0) SetStatus(eSTAT_parse_error);
}

void ConfigFileParser_t::XDATAGapMapComplete() {
  if (Failed()) return;
  if (m_xdata_gaps.CountItems() == 0) SetStatus(eSTAT_parse_error);
}

void ConfigFileParser_t::AddXDATAGap(const ConfigTokenValue_t& first_v, const ConfigTokenValue_t& length_v) {
  if (Failed()) return;
  const int64 first = SignedValue(first_v);
  const int64 length = SignedValue(length_v);
  const int64 last = first + length - 1;
  if (first < 0 || first > cXDATALast || length < 0 || last > cXDATALast) {
    ReportParseStatus("Invalid XDATA gap", eSTAT_parse_error);
    return;
  }
  if (length == 0) return;  // an empty gap holds nothing
  m_xdata_gaps.AddItem(new XDATAGap_t{(uint16)first, (uint16)last});
}

bool ConfigFileParser_t::ClaimXDATARange(uint16 first, uint16 last) {
  XDATAGapList_t& gaps = m_root->m_xdata_gaps;
  for (int32 i = 0; i < gaps.CountItems(); i++) {
    XDATAGap_t* g = gaps.ItemAt(i);
    if (first == g->first && last == g->last) {
      delete gaps.RemoveItemAt(i);
      return true;
    }
    if (first == g->first && last < g->last) {
      g->first = (uint16)(last + 1);
      return true;
    }
    if (first > g->first && last < g->last) {
      gaps.InsertItem(new XDATAGap_t{g->first, (uint16)(first - 1)}, i);
      g->first = (uint16)(last + 1);
      return true;
    }
    if (first > g->first && last == g->last) {
      g->last = (uint16)(first - 1);
      return true;
    }
  }
  return false;
}

void ConfigFileParser_t::EntryInit(char* instance_in, char* item_in) {
  Taken_t instance{std::unique_ptr<char[]>(Claim(instance_in))};
  Taken_t item{std::unique_ptr<char[]>(Claim(item_in))};
  if (Failed()) return;
  const HCICommandInfo_t* definition = m_hci_def_db ? m_hci_def_db->FindCommandByName(item.get()) : nullptr;
  if (definition == nullptr) {
    ReportParseStatus("Entry name is not present in the specified definition", eSTAT_unrecognized_enum_name);
    return;
  }
  delete m_entry;
  m_entry = new ConfigDataEntry_t(instance.release(), definition);
}

void ConfigFileParser_t::DirectLoadEntryInit(char* instance_in) {
  Taken_t instance{std::unique_ptr<char[]>(Claim(instance_in))};
  if (Failed()) return;
  const HCICommandInfo_t* definition = m_hci_def_db ? m_hci_def_db->FindCommandByName("Data") : nullptr;
  if (definition == nullptr) {
    ReportParseStatus("Entry \"DATA\" is not present in the specified definition", eSTAT_unrecognized_enum_name);
    return;
  }
  delete m_entry;
  m_entry = new ConfigDataEntry_t(instance.release(), definition);
}

ConfigDataEntry_t* ConfigFileParser_t::NeedEntry() {
  if (Failed()) return nullptr;
  if (m_entry == nullptr) SetStatus(eSTAT_parse_error);
  return m_entry;
}

void ConfigFileParser_t::EntryComplete() {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  m_entry = nullptr;
  const status_t status = entry->Encode(m_records_list, m_max_record_size, m_arm);
  if (!success(status)) {
    delete entry;
    ReportContentError(status);
    return;
  }
  if (entry->HasRelocatableCode()) {
    m_relocation_list.AddItem(entry);
  } else if (entry->HasEntryPointReferences()) {
    m_reference_list.AddItem(entry);
  } else if (strcmp(entry->ItemName(), "SDP Database") == 0) {
    if (m_sdp_database != nullptr) {
      delete entry;
      ReportParseStatus("Duplicate SDP database", eSTAT_extra_parameter);
      return;
    }
    std::string reason;
    if (!ValidateSDPDatabase(entry->FindStringParameterValue("Database"), &reason)) {
      delete entry;
      ReportParseStatus(("Corrupt SDP database: " + reason).c_str(), eSTAT_invalid_parameter);
      return;
    }
    m_sdp_database = entry;
  } else {
    delete entry;
  }
}

void ConfigFileParser_t::DirectLoadEntryComplete() {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  m_entry = nullptr;
  std::unique_ptr<ConfigDataEntry_t> owned(entry);
  if (!m_arm || m_direct_load_list == nullptr) {
    SetStatus(eSTAT_parse_error);
    return;
  }
  const status_t status = entry->EncodeDirectLoad(m_direct_load_list, m_max_record_size);
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::LaunchVector(const ConfigTokenValue_t& value) {
  if (Failed()) return;
  g_config_launch_vector = (int64)value.number;
}

void ConfigFileParser_t::AddIntParameter(char* name_in, const ConfigTokenValue_t& value) {
  Taken_t name{std::unique_ptr<char[]>(Claim(name_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->AddIntParameter(name.get(), value.number, value.is_signed);
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::AddStringParameter(char* name_in, char* text_in) {
  Taken_t name{std::unique_ptr<char[]>(Claim(name_in))};
  Taken_t text{std::unique_ptr<char[]>(Claim(text_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->AddStringParameter(name.get(), text.get() ? text.get() : "");
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::StringParameterWithOrListInit(char* name_in, char* first_in) {
  Taken_t name{std::unique_ptr<char[]>(Claim(name_in))};
  Taken_t first{std::unique_ptr<char[]>(Claim(first_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->StringParameterWithOrListInit(name.get(), first.get() ? first.get() : "");
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::AddStringParameterOr(char* member_in) {
  Taken_t member{std::unique_ptr<char[]>(Claim(member_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->AddStringParameterOr(member.get() ? member.get() : "");
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::StringParameterWithOrListComplete() {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->StringParameterWithOrListComplete();
  if (!success(status)) ReportParseStatus("Parse error", status);
}

void ConfigFileParser_t::AddRelocatableEntryPoint(char* name_in, const ConfigTokenValue_t& address) {
  Taken_t name{std::unique_ptr<char[]>(Claim(name_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  if (strncmp(entry->ItemName(), "Code", 4) != 0) {
    SetStatus(eSTAT_parse_error);
    return;
  }
  const uint32 value = address.is_signed ? 0xFFFFFFFFu : address.number;  // a negative address is out of range
  const status_t status = entry->AddRelocatableEntryPoint(name.get(), value);
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::AddIntParameterRelocatableEntryPointReference(char* name_in, char* entry_point_in) {
  Taken_t name{std::unique_ptr<char[]>(Claim(name_in))};
  Taken_t entry_point{std::unique_ptr<char[]>(Claim(entry_point_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  entry->AddEntryPointReference(name.get(), entry_point.get() ? entry_point.get() : "");
}

void ConfigFileParser_t::CodeSectionInit() {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->CodeSectionInit();
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::AddHexRecord(char* text_in) {
  Taken_t text{std::unique_ptr<char[]>(Claim(text_in))};
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->AddHexRecord(text.get() ? text.get() : "", this);
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::AddInternalAddressRef(const ConfigTokenValue_t& address, const ConfigTokenValue_t& value) {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->AddInternalAddressRef(address.number, value.number);
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::CodeSectionComplete() {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  const status_t status = entry->CodeSectionComplete();
  if (!success(status)) ReportContentError(status);
}

void ConfigFileParser_t::XDATAUsedByPatchSectionInit() {
  ConfigDataEntry_t* entry = NeedEntry();
  if (entry == nullptr) return;
  m_patch_xdata_check = strncmp(entry->ItemName(), "Boot ", 5) != 0;
}

void ConfigFileParser_t::XDATAUsedByPatchSectionComplete() {}

void ConfigFileParser_t::AddXDATAUsedByPatch(const ConfigTokenValue_t& first_v, const ConfigTokenValue_t& length_v,
                                             bool absolute) {
  if (Failed() || !m_patch_xdata_check) return;
  const int64 first = SignedValue(first_v);
  const int64 length = SignedValue(length_v);
  const int64 last = first + length - 1;
  bool claimed = false;
  if (first >= 0 && length > 0 && last <= 0xFFFF) claimed = ClaimXDATARange((uint16)first, (uint16)last);
  if (!claimed && !absolute) ReportContentError(eSTAT_cfg_xdata_collision);
}

void ConfigFileParser_t::AppMetaDataIntAction(char* key_in, const ConfigTokenValue_t& value) {
  char* key = Claim(key_in);
  if (Failed()) {
    delete[] key;
    return;
  }
  AppMetaDataInt(m_entry ? m_entry->ItemName() : nullptr, m_entry ? m_entry->InstanceName() : nullptr, key,
                 value.number, value.is_signed);
}

void ConfigFileParser_t::AppMetaDataStringAction(char* key_in, char* text_in) {
  char* key = Claim(key_in);
  char* text = Claim(text_in);
  if (Failed()) {
    delete[] key;
    delete[] text;
    return;
  }
  AppMetaDataString(m_entry ? m_entry->ItemName() : nullptr, m_entry ? m_entry->InstanceName() : nullptr, key,
                    text);
}

void ConfigFileParser_t::AppendRelocationNote(const std::string& note) {
  if (m_root->m_notes != nullptr) *m_root->m_notes += note;
}

void ConfigFileParser_t::RecordEntryPoint(const char* name, uint16 value) {
  if (!m_entry_points->SetIntParameterValue(name, value, false)) m_entry_points->AddIntParameter(name, value, false);
}

// Sets every entry-point reference of the entry and encodes it again in place.
status_t ConfigFileParser_t::ResolveEntryPoints(ConfigDataEntry_t* entry) {
  const List_t<EntryPointRef_t>& refs = entry->EntryPointReferences();
  for (int32 i = 0; i < refs.CountItems(); i++) {
    const EntryPointRef_t* ref = refs.ItemAt(i);
    uint32 value = 0;
    bool is_signed = false;
    if (!success(m_entry_points->FindIntParameterValue(ref->entry_point_name, value, is_signed)))
      return eSTAT_missing_parameter;
    entry->SetIntParameterValue(ref->parameter_name, value, false);
  }
  return entry->Encode(m_records_list, m_max_record_size, m_arm);
}

void ConfigFileParser_t::ParseConfigFileComplete() {
  if (Failed()) return;
  if (m_entry != nullptr) {
    SetStatus(eSTAT_parse_error);
    return;
  }
  // Relocation of code patches, in the order their entries were read.
  while (m_relocation_list.CountItems() > 0) {
    std::unique_ptr<ConfigDataEntry_t> entry(m_relocation_list.RemoveFirstItem());
    if (!entry->Relocate(this)) {
      ReportContentError(eSTAT_cfg_xdata_full);
    } else {
      const status_t status = entry->Encode(m_records_list, m_max_record_size, m_arm);
      if (!success(status)) {
        ReportContentError(status);
        return;
      }
    }
    if (entry->HasEntryPointReferences()) m_reference_list.AddItem(entry.release());
  }
  if (Failed()) return;
  // Entry points: every reference gets the relocated value.
  while (m_reference_list.CountItems() > 0) {
    std::unique_ptr<ConfigDataEntry_t> entry(m_reference_list.RemoveFirstItem());
    const status_t status = ResolveEntryPoints(entry.get());
    if (!success(status)) {
      ReportContentError(status);
      return;
    }
  }
  // The end record.
  static const uint8 c8051End[3] = {0x7F, 0x00, 0x03};
  static const uint8 cARMEnd[3] = {0xFE, 0x00, 0x00};
  const uint8* end_bytes = m_arm ? cARMEnd : c8051End;
  uint32 address = cFirstConfigRecordAddress;
  if (m_records_list->CountItems() > 0) {
    const HexRecord_t* last = m_records_list->LastItem();
    address = last->Addr() + last->Length();
  }
  m_records_list->AddItem(new HexRecord_t(address, 3, end_bytes));
  if (m_arm && FW2()) {
    g_config_encoding.ds_running_checksum = ConfigCRC32Update(g_config_encoding.ds_running_checksum, end_bytes, 3);
    g_config_encoding.ds_byte_count += 3;
  }
  if (FW2()) RecomputeFW2Checksum(m_records_list, m_arm);
  PatchDSByteLength(m_records_list, FW2());
  m_complete = true;
}

// ---- Hooks ------------------------------------------------------------------------------------

uint32 ConfigFileParser_t::ReleaseParameter(const char* name, uint32 minimum, uint32 maximum) {
  if (m_root->m_release_owner == nullptr) return 0;
  return m_root->m_release_owner->ReleaseParameterValue(name, minimum, maximum);
}

namespace {

// Bytes from the hexadecimal text of a byte parameter ("01 A0 FF").
bool HexTextBytes(const char* text, std::vector<uint8>& out, int32* bad_index) {
  out.clear();
  const size_t length = strlen(text);
  const size_t count = (length + 1) / 3;
  for (size_t i = 0; i < count; i++) {
    const char* p = text + 3 * i;
    uint8 byte = 0;
    if (!GetHexByte(p, &byte)) {
      if (bad_index) *bad_index = (int32)i;
      return false;
    }
    out.push_back(byte);
  }
  return true;
}

// The total size of the data element at p (0 when it cannot be read in n bytes).
uint32 ElementSize(const uint8* p, uint32 n) {
  if (n < 1) return 0;
  if (p[0] == 0) return 1;
  const uint32 index = p[0] & 7;
  switch (index) {
    case 0: return 2;
    case 1: return 3;
    case 2: return 5;
    case 3: return 9;
    case 4: return 17;
    case 5: return n >= 2 ? (uint32)p[1] + 2 : 0;
    case 6: return n >= 3 ? (((uint32)p[1] << 8) | p[2]) + 3 : 0;
    default:
      return n >= 5 ? (((uint32)p[1] << 24) | ((uint32)p[2] << 16) | ((uint32)p[3] << 8) | p[4]) + 5 : 0;
  }
}

bool ValidElement(const uint8* p, uint32 length, int depth = 0) {
  if (depth > 64) return false;
  const uint32 size = ElementSize(p, length);
  if (size == 0 || size != length) return false;
  const uint32 type = p[0] >> 3;
  if (type == 6 || type == 7) {
    const uint32 index = p[0] & 7;
    if (index != 5 && index != 6) return false;
    uint32 pos = index == 5 ? 2 : 3;
    while (pos < length) {
      const uint32 member = ElementSize(p + pos, length - pos);
      if (member == 0 || member > length - pos || !ValidElement(p + pos, member, depth + 1)) return false;
      pos += member;
    }
  }
  return true;
}

bool ContainsUUID(const uint8* p, uint32 length, uint32 uuid, int depth = 0) {
  if (depth > 64 || length < 1) return false;
  const uint32 type = p[0] >> 3;
  const uint32 index = p[0] & 7;
  if (type == 3) {
    if (index == 1 && length >= 3) return (((uint32)p[1] << 8) | p[2]) == uuid;
    if (index == 2 && length >= 5)
      return (((uint32)p[1] << 24) | ((uint32)p[2] << 16) | ((uint32)p[3] << 8) | p[4]) == uuid;
    return false;
  }
  if ((type == 6 || type == 7) && (index == 5 || index == 6)) {
    uint32 header = index == 5 ? 2 : 3;
    if (length < header) return false;
    const uint32 content = index == 5 ? p[1] : (((uint32)p[1] << 8) | p[2]);
    const uint32 end = std::min<uint32>(length, header + content);
    uint32 pos = header;
    while (pos < end) {
      const uint32 member = ElementSize(p + pos, end - pos);
      if (member == 0 || member > end - pos) return false;
      if (ContainsUUID(p + pos, member, uuid, depth + 1)) return true;
      pos += member;
    }
  }
  return false;
}

}  // namespace

bool ConfigFileParser_t::SDPDBAttrDataOffset(uint32 uuid, uint16 attribute_id, uint32* offset) {
  ConfigDataEntry_t* db = m_root->m_sdp_database;
  if (db == nullptr) return false;
  const char* text = db->FindStringParameterValue("Database");
  if (text == nullptr) return false;
  std::vector<uint8> bytes;
  if (!HexTextBytes(text, bytes, nullptr) || bytes.size() < 2 || bytes[1] != 0x7D) return false;
  const uint32 n = (uint32)bytes.size();
  uint32 pos = 1;
  bool id_found = false;
  bool uuid_found = false;
  uint32 result = 0;
  while (pos < n) {
    if (bytes[pos] == 0x7D) {
      pos += 2;
      id_found = uuid_found = false;
      continue;
    }
    if (bytes[pos] != 0xD7 || pos + 4 > n) return false;
    const uint16 id = (uint16)((bytes[pos + 1] << 8) | bytes[pos + 2]);
    uint32 data_at = pos + 4;
    uint32 value_length = bytes[pos + 3];
    if (bytes[pos + 3] == 0xFF) {
      if (pos + 6 > n) return false;
      value_length = ((uint32)bytes[pos + 4] << 8) | bytes[pos + 5];
      data_at = pos + 6;
    }
    if (data_at + value_length > n) return false;
    if (id == attribute_id) {
      result = data_at;
      id_found = true;
    }
    if (ContainsUUID(bytes.data() + data_at, value_length, uuid)) uuid_found = true;
    if (id_found && uuid_found) {
      *offset = result;
      return true;
    }
    pos = data_at + value_length;
  }
  return false;
}

bool ConfigFileParser_t::ValidateSDPDatabase(const char* text, std::string* reason) {
  char buffer[160];
  if (text == nullptr) {
    *reason = "Missing \"Database\" parameter";
    return false;
  }
  std::vector<uint8> bytes;
  int32 bad = 0;
  if (!HexTextBytes(text, bytes, &bad)) {
    snprintf(buffer, sizeof buffer, "Invalid hex byte at index %d", bad);
    *reason = buffer;
    return false;
  }
  if (bytes.empty()) {
    *reason = "\"Database\" parameter is empty";
    return false;
  }
  const uint32 n = (uint32)bytes.size();
  const uint32 records = bytes[0];
  uint32 pos = 1;
  for (uint32 j = 0; j < records; j++) {
    if (n - pos < 2) {
      snprintf(buffer, sizeof buffer, "Record %d header truncated", (int)j);
      *reason = buffer;
      return false;
    }
    if (bytes[pos] != 0x7D) {
      snprintf(buffer, sizeof buffer, "Record %d header invalid, expected 0x7D byte", (int)j);
      *reason = buffer;
      return false;
    }
    const uint32 attributes = bytes[pos + 1];
    pos += 2;
    int32 previous_id = -1;
    for (uint32 k = 0; k < attributes; k++) {
      const uint32 left = n - pos;
      if (left < 4 || (bytes[pos + 3] == 0xFF && left < 6)) {
        snprintf(buffer, sizeof buffer, "Record %d, attribute index %d header truncated", (int)j, (int)k);
        *reason = buffer;
        return false;
      }
      if (bytes[pos] != 0xD7) {
        snprintf(buffer, sizeof buffer, "Record %d, attribute index %d header invalid, expected 0xD7 byte", (int)j,
                 (int)k);
        *reason = buffer;
        return false;
      }
      const int32 id = (bytes[pos + 1] << 8) | bytes[pos + 2];
      if (id < previous_id) {
        snprintf(buffer, sizeof buffer, "Record %d, attribute index %d ID out of sequence", (int)j, (int)k);
        *reason = buffer;
        return false;
      }
      previous_id = id;
      uint32 header = 4;
      uint32 length = bytes[pos + 3];
      if (length == 0xFF) {
        header = 6;
        length = ((uint32)bytes[pos + 4] << 8) | bytes[pos + 5];
      }
      if (length > n - pos - header) {
        snprintf(buffer, sizeof buffer, "Record %d, attribute index %d truncated", (int)j, (int)k);
        *reason = buffer;
        return false;
      }
      if (!ValidElement(bytes.data() + pos + header, length)) {
        snprintf(buffer, sizeof buffer, "Record %d, attribute index %d invalid value or length mismatch", (int)j,
                 (int)k);
        *reason = buffer;
        return false;
      }
      pos += header + length;
    }
  }
  if (pos < n) {
    *reason = "Extra bytes after the last record";
    return false;
  }
  return true;
}
