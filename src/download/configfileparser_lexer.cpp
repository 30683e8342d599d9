// The configuration-data parser's lexer, with INCLUDE handling.
#include "download/configfileparser.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "btprotocol/btprotocolcontainer.h"
#include "download/configdataentry.h"
#include "download/configmap.h"
#include "download/releaseconfigstatemachine.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/hcidefdbparser.h"
#include "win32support/assertsupport.h"
#include "win32support/bytedataparser.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"
#include "download/configfileparser_shared.h"

using namespace configfileparser;

namespace {

// The limit applies to the text as stored: plain strings count characters, unicode strings count
// the hex digits and blanks they are turned into.
constexpr int32 cMaxQuotedLength = 995;  // a string of 995 characters is too long
constexpr int32 cMaxAngleLength = 512;   // with 512 stored, one more is too many
// Equals 2 * 255 + 11, the length of a hex record with the largest data count, so the longest
// valid record still fits.
constexpr int32 cMaxWordLength = 521;
constexpr int32 cMaxIncludeDepth = 32;
// Checked after a relative include name has been joined to its folder.
constexpr int32 cMaxPathLength = 259;

bool IsDigit(int32 c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(int32 c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have tested c with IsHexDigit: whatever is not a decimal digit or a lower-case
// letter is computed as an upper-case one.
int32 HexValue(int32 c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsSpace(int32 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Writes a blank before each byte except the first, so n bytes take 3n - 1 characters, as in "0A
// FF".
void AppendHexByte(std::string& out, uint8 byte) {
  static const char digits[] = "0123456789ABCDEF";
  if (!out.empty()) out += ' ';
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

}  // namespace

// ---- The lexer ---------------------------------------------------------------------------

int32 ConfigFileParser_t::NextToken(ConfigTokenValue_t* value) {
  // Cleared first, because punctuation and plain keywords set none of these fields and would
  // otherwise carry the values of an earlier token.
  value->text = nullptr;
  value->number = 0;
  value->is_signed = false;
  for (;;) {
    // End and error are kept in the root parser, so a failure inside a nested include stops the
    // whole chain of parsers at once.
    if (m_root->m_ended || !success(m_root->m_error)) return 0;
    if (m_include_file != nullptr) {
      // The nested parser runs this same loop, so the request travels down to the innermost open
      // file. A zero without an end or error in the root means that this file is used up.
      const int32 token = m_include_file->NextToken(value);
      if (token != 0 || m_root->m_ended || !success(m_root->m_error)) return token;
      // The included file ended: back to this one, after the name.
      delete m_include_file;
      // The nested parser goes before the buffered file, since its m_file points into that file
      // without owning it.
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

// Skips blanks and # comments, then picks a reader by the first character. Zero stands for both
// the end of the file and an error; callers tell them apart by the root's m_ended and m_error.
// m_prev_token is the context that LexQuotedString needs, so it is updated only once a token is
// complete.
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
  // Taken before the token is read, because COMMENTED_BYTES can run over several lines and the
  // token belongs to the line where it starts.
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
      // Punctuation has no code of its own: the character's value is the token.
      const char text = (char)c;
      m_state.token_texts.Add(&text, 1);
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
      // An underscore may continue a word but not start one; a colon starts a hex record and a
      // minus sign a number.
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

// The token before the string decides how it is read. After DEFINITION a backslash is an ordinary
// character; after UNICODE each character becomes a 16-bit unit written as hex, low byte first, so
// "A" gives "41 00".
int32 ConfigFileParser_t::LexQuotedString(ConfigTokenValue_t* value) {
  const bool raw = m_prev_token == eCFGTOK_DEFINITION;
  const bool unicode = m_prev_token == eCFGTOK_UNICODE;
  std::string text;
  text.reserve(64);
  auto add_unit = [&](uint32 unit) -> bool {
    // Each code unit adds "LL HH" (and a separating blank).
    const size_t grow = text.empty() ? 5 : 6;
    // n units take 6n - 1 characters, so 165 units (989) pass and the next, which would make 995,
    // is refused.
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
    // Tested before the closing quote, so a text that already holds 995 characters fails even if
    // the string ends here.
    if (!unicode && (int32)text.size() >= cMaxQuotedLength) {
      LexError("Maximum string length exceeded");
      return 0;
    }
    if (c == '"') break;
    // In raw mode a backslash does not protect a quote: the next quote ends the string.
    if (c == '\\' && !raw) {
      c = ReadChar();
      if (c < 0) {
        LexError("Unterminated string");
        return 0;
      }
      if (c == 'x') {
        // The digit count is fixed, so what follows is ordinary text again: \x414 in a plain
        // string is "A" and "4". In a unicode string \x20AC is stored as "AC 20".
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
        // A zero character would cut the text short for code that measures it with strlen, as
        // HandleInclude does.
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
      // An escaped backslash or quote falls through and is stored below like any other character.
      if (c != '\\' && c != '"') {
        LexError("Illegal escape sequence in quoted string");
        return 0;
      }
    }
    if (unicode) {
      // The cast keeps bytes above 0x7F positive, so 0xE9 becomes "E9 00". No multi-byte encoding
      // is decoded.
      if (!add_unit((uint8)c)) return 0;
    } else {
      text += (char)c;
    }
  }
  value->text = NewStringToken(text.data(), text.size());
  return eCFGTOK_QUOTED_STRING;
}

// There are no escapes here: a backslash is stored as it is and the first > ends the string.
int32 ConfigFileParser_t::LexAngleString(ConfigTokenValue_t* value) {
  std::string text;
  for (;;) {
    const int32 c = ReadChar();
    if (c < 0 || c == '\r' || c == '\n') {
      LexError("Unterminated string");
      return 0;
    }
    // The test comes before the one for the bracket, so 511 characters is the longest text that
    // can still be closed.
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

// Collects the longest run of letters, digits and underscores, then classifies it: number, listing
// address, hex record, keyword. The order matters, as the first form that fits is taken.
int32 ConfigFileParser_t::LexWord(int32 first, ConfigTokenValue_t* value) {
  char word[cMaxWordLength + 1];
  int32 length = 0;
  word[length++] = (char)first;
  for (;;) {
    const int32 c = ReadChar();
    if (c < 0) break;
    if (!(IsLetter(c) || IsDigit(c) || c == '_')) {
      // The delimiter may be a token itself, such as the brace in "5}", so it is given back for
      // the next call.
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
    // One character that is not a digit makes it no number, which leaves "1234H" to the
    // listing-address test.
    for (int32 i = 1; i < length; i++)
      if (!IsDigit((uint8)word[i])) number = false;
  }
  if (number) {
    uint32 u = 0;
    int32 s = 0;
    // Unsigned is tried first; is_signed is set only when that conversion refuses the text and the
    // signed one accepts it.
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
    m_state.token_texts.Add(word, (size_t)length);
    return eCFGTOK_INT_VALUE;
  }
  // A listing address: four hexadecimal digits and an upper-case H.
  if (length == 5 && word[4] == 'H' && IsHexDigit((uint8)word[0]) && IsHexDigit((uint8)word[1]) &&
      IsHexDigit((uint8)word[2]) && IsHexDigit((uint8)word[3])) {
    // For example, "12ABH" gives 0x12AB.
    uint32 v = 0;
    for (int32 i = 0; i < 4; i++) v = (v << 4) | (uint32)HexValue((uint8)word[i]);
    value->number = v;
    value->is_signed = false;
    m_state.token_texts.Add(word, (size_t)length);
    return eCFGTOK_INT_VALUE;
  }
  // A hex record: ":LLAAAATT<data>CC" of exactly 2 * LL + 11 characters.
  if (word[0] == ':') {
    // The length is tested first, since the two count digits are read from the buffer. Only the
    // form is checked here; the checksum digits are not compared with the data.
    bool ok = length >= 11 && IsHexDigit((uint8)word[1]) && IsHexDigit((uint8)word[2]);
    if (ok) {
      const int32 ll = HexValue((uint8)word[1]) * 16 + HexValue((uint8)word[2]);
      // With LL = 10 hexadecimal, 16 data bytes, the record must have 43 characters.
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
    // The comparison is exact and case-sensitive. Rows that are not keywords are passed over, so
    // their names are not accepted as words in a source.
    if (!row.keyword || strcmp(row.name, word) != 0) continue;
    if (row.token != eCFGTOK_INCLUDE && row.token != eCFGTOK_COMMENTED_BYTES)
      m_state.token_texts.Add(word, (size_t)length);
    // The rest of a UNIT line is dropped unread. The line end is pushed back and then skipped as a
    // blank by the next LexToken.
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

// Gathers everything from the brace to the end word, has ParseByteData read it, and returns the
// bytes as blank-separated hex text.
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
  // ParseByteData reports lines relative to the block, so the line of the brace is kept to turn
  // them into lines of the file.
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
    // The tail is compared after each character, so the first occurrence of the end word closes
    // the block, wherever it stands.
    if (text.size() >= cEndLength && text.compare(text.size() - cEndLength, cEndLength, cEnd) == 0) break;
  }
  // Steps back over the end word and the blanks before it; the character then reached must be the
  // closing brace, which is dropped too.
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
  // A negative length means failure. The array is freed on this path as well as after the
  // conversion below.
  if (length < 0) {
    delete[] bytes;
    // Errors are reported on m_token_line, so it is set to the faulty line for this one report and
    // then restored.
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

// Reads the name, resolves it to a path, refuses cycles and too deep nesting, then opens the file
// and returns its first token. To the caller the INCLUDE statement is invisible.
int32 ConfigFileParser_t::HandleInclude(ConfigTokenValue_t* value) {
  // The name is read through LexToken, which would come back here on a second INCLUDE; the flag
  // turns that into an error.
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
  // Claim hands over the string, and the unique_ptr frees it on each return below.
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
    // Relative names start from the folder of the including file: "sub\a.cgs" in "cfg/main.cgs"
    // becomes "cfg/sub/a.cgs".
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
    // realpath resolves links and dots, so two spellings of one file compare equal. For a file
    // that does not exist it gives null, and the Open below reports the error.
    char* candidate = realpath(path.c_str(), nullptr);
    bool cycle = false;
    if (candidate != nullptr) {
      // The chain runs from the root to this parser, which has no nested parser yet.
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
  // Shares the state and the root, so token texts, errors and the end mark are common to all
  // levels.
  ConfigFileParser_t* nested = new ConfigFileParser_t(m_state, m_release_owner);
  nested->m_root = m_root;
  nested->m_file = file.get();
  nested->m_include_depth = m_include_depth + 1;
  // Both members are set only after a successful open; NextToken deletes them together when the
  // included file ends.
  m_include_buffered_file = file.release();
  m_include_file = nested;
  // Going through NextToken also covers an empty include: it is closed at once and reading goes on
  // in this file.
  return NextToken(value);
}
