// The byte-data text parser: one pass over the text, stopping at the first
// error. Every look ahead stops at the first character that does not match,
// and the terminator matches nothing, so the text is never read past its end.
#include "win32support/bytedataparser.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "win32support/supportdefs.h"

namespace {

// ParseByteData turns typed text into an array of bytes by building a ByteDataScanner_t on its
// stack and calling Scan once. Scan looks at the current character, picks one handler for it and
// then steps forward by one, so a handler must leave m_pos on the last character it consumed. The
// handlers share the output buffer, the hex and dec modes, the spacing state of hex lines and the
// suspicion that the number base is unclear. Fail records the first error with its place, which
// ends the loop, and ParseByteData reports it through its outputs, a message box and the
// registered selector.
const char cAmbiguousError[] =
    "Data could be intended as hex, so <dec> </dec>\nor <hex> </hex> is required to verify the intended numerical "
    "system.";
const char cIllegalCharacter[] = "Illegal character.";
const char cInvalidCharacter[] = "Invalid character.";
const char cNestedHex[] = "Nested <hex> not allowed.";
const char cUnmatchedHex[] = "Ummatched </hex>.";
const char cNestedDec[] = "Nested <dec> not allowed.";
const char cUnmatchedDec[] = "Ummatched </dec>.";
const char cUnterminatedComment[] = "Unterminated C style comment.";
const char cUnterminatedString[] = "Unterminated string.";
const char cBadHexEscape[] = "Invalid \\xNN escape sequence (NN must be a\nhexadecimal byte).";
const char cBadEscape[] =
    "Invalid escape sequence.  Only \\\\, \\\", \\r, \\n,\n\\t, \\0, or \\xNN where NN is a hexadecimal byte are "
    "acceptable.";
const char cExcessWhitespace[] = "Excess whitespace after last hexadecimal byte,\nnew line required.";
const char cWhitespaceExpected[] = "Whitespace expected.";
const char cInvalidHexByteInBlock[] = "Invalid hexadecimal byte";
const char cInvalidNumber[] = "Invalid number.";
const char cInvalidHexByte[] = "Invalid hexadecimal byte.";
const char cRangeError[] = "All values must be in the -128 to 255 range\n(0x00 to 0xFF).";

const char cBoxCaption[] = "Invalid Data";
const char cBoxPrefix[] = "The data is not valid: ";
const char cHelpText[] =
    "\n\nAcceptable byte forms are:\n"
    "    0, 1, 9, 10\t(decimal)\n"
    "    0x0, 0xFF, 0x7e\t(hexadecimal)\n"
    "    dc.b $05, $A1\t(assembly style)\n"
    "    \"Some text\"\t(text to be inserted, one byte per character)\n"
    "    Commas, spaces, or both may be used for separation\n"
    "\n"
    "    Unprefixed hexadecimal (must be flanked by <hex> and </hex>, and\n"
    "    there must be exactly two digits per byte):\n"
    "        <hex>\n"
    "            00 7A FF\n"
    "        </hex>\n"
    "\n"
    "    Decimal, but possibly intended as unprefixed hexadecimal (as a\n"
    "    protection against forgetting to use <hex> and </hex>):\n"
    "        <dec>\n"
    "            10 20 30\n"
    "        </dec>\n"
    "\n"
    "\n"
    "Comments are acceptable in the data:\n"
    "    #\tComment to end of line, script style\n"
    "    //\tComment to end of line, C++ style\n"
    "    ;\tComment to end of line, assembly style\n"
    "    dc.b\t(Assembly-style, not a comment but ignored)\n"
    "    /* Comment */\t(C style)\n";

// Atomic, so that the window layer may set the selector while another thread is parsing.
std::atomic<ByteDataErrorSelector_t> g_error_selector{nullptr};

inline bool IsHexDigit(char c) { return GetHexNibble(c, nullptr); }
inline bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

class ByteDataScanner_t {
 public:
  explicit ByteDataScanner_t(const char* text) : m_text(text) {}

  // True when the text parsed; the bytes are then in Bytes()/Length().
  bool Scan();

  const uint8* Bytes() const { return m_out; }
  size_t Length() const { return m_length; }
  int Line() const { return m_line; }
  const char* Error() const { return m_error; }
  size_t ErrorPosition() const { return m_error_position; }
  int ErrorWidth() const { return m_error_width; }

 private:
  // The first error wins. Fail does not leave the calling handler, so a handler must return
  // straight after it or go on without harm.
  void Fail(const char* error, size_t position, int width = 1) {
    if (m_error != nullptr) return;
    m_error = error;
    m_error_position = position;
    m_error_width = width;
  }
  void Store(uint8 byte);
  void ResetLineState() {
    m_line_start = true;
    m_blank_seen = false;
    m_excess_blank = false;
  }
  // The number of characters of literal that match at position.
  size_t MatchLength(size_t position, const char* literal, bool ignore_case) const;

  void ProbeAmbiguity();
  void LineEnd(char c);
  void Tag();
  void LineComment();
  void BlockComment();
  void QuotedText();
  void HexByte();
  void Number();

  const char* m_text;
  size_t m_pos = 0;

  // The first bytes are produced here; only longer results go to the heap.
  uint8 m_local[16384];
  // Points into the object itself until Store moves the bytes to the heap, so a scanner must not
  // be moved or copied.
  uint8* m_out = m_local;
  size_t m_capacity = sizeof(m_local);
  std::unique_ptr<uint8[]> m_heap;
  size_t m_length = 0;

  int m_line = 0;
  bool m_in_hex = false;
  bool m_in_dec = false;
  // This flag and the next two hold the spacing rules of <hex> lines. Scan updates them
  // everywhere, but only HexByte turns them into errors.
  bool m_line_start = true;
  bool m_blank_seen = false;
  bool m_excess_blank = false;
  // Starts true and, once cleared, is never set again, because Scan probes only while it is true.
  // One unmistakable number therefore settles the base for the whole text.
  bool m_ambiguous = true;
  bool m_prev_cr = false;

  const char* m_error = nullptr;
  size_t m_error_position = 0;
  int m_error_width = 1;
};

void ByteDataScanner_t::Store(uint8 byte) {
  if (m_length == m_capacity) {
    // Grows by half: 16384 bytes become 24576, then 36864.
    size_t capacity = m_capacity + m_capacity / 2;
    std::unique_ptr<uint8[]> grown(new uint8[capacity]);
    memcpy(grown.get(), m_out, m_length);
    // The copy must come before this move, since m_out may point into the old heap block, which
    // the assignment frees.
    m_heap = std::move(grown);
    m_out = m_heap.get();
    m_capacity = capacity;
  }
  m_out[m_length++] = byte;
}

size_t ByteDataScanner_t::MatchLength(size_t position, const char* literal, bool ignore_case) const {
  size_t k = 0;
  while (literal[k] != 0) {
    char c = m_text[position + k];
    if (ignore_case ? LowerAscii(c) != LowerAscii(literal[k]) : c != literal[k]) break;
    ++k;
  }
  return k;
}

// Data such as "10 20 30" reads as decimal and as unprefixed hexadecimal
// alike. As long as every number seen is a run of exactly two hexadecimal
// digits the data stays suspect; anything else settles it.
void ByteDataScanner_t::ProbeAmbiguity() {
  // Counts the run of hexadecimal digits around m_pos in both directions and stops at 3, as longer
  // runs are all alike: "5" gives 1 and "100" gives 3, both settled, while "10" gives 2. Looking
  // back matters for "1a": Number takes the 1, and the probe at the a still sees a run of two, so
  // the user gets the ambiguity error instead of "Illegal character."
  int count = 1;
  for (size_t j = m_pos; j > 0 && count < 3 && IsHexDigit(m_text[j - 1]); --j) ++count;
  for (size_t j = m_pos + 1; count < 3 && IsHexDigit(m_text[j]); ++j) ++count;
  m_ambiguous = count == 2;
}

// A carriage return, or a line feed that does not follow one, ends a line.
void ByteDataScanner_t::LineEnd(char c) {
  ResetLineState();
  if (c == '\r' || !m_prev_cr) ++m_line;
}

void ByteDataScanner_t::Tag() {
  size_t p = m_pos + 1;
  bool closing = m_text[p] == '/';
  if (closing) ++p;
  const char* name = m_text[p] == 'h' ? "hex>" : m_text[p] == 'd' ? "dec>" : nullptr;
  if (name == nullptr) {
    Fail(cInvalidCharacter, p);
    return;
  }
  size_t matched = MatchLength(p, name, false);
  if (name[matched] != 0) {
    // Points at the first character that differs, the y in "<hey>".
    Fail(cInvalidCharacter, p + matched);
    return;
  }
  if (name[0] == 'h') {
    if (!closing) {
      if (m_in_hex) return Fail(cNestedHex, m_pos);
      m_in_hex = true;
      // Opening one block silently ends the other, so a later </dec> counts as unmatched.
      m_in_dec = false;
      m_ambiguous = false;
    } else {
      if (!m_in_hex) return Fail(cUnmatchedHex, m_pos);
      m_in_hex = false;
    }
    // The dec branch needs no reset, because the spacing flags matter only inside <hex>, and its
    // opening tag clears them here.
    ResetLineState();
  } else {
    if (!closing) {
      if (m_in_dec) return Fail(cNestedDec, m_pos);
      m_in_dec = true;
      m_in_hex = false;
      m_ambiguous = false;
    } else {
      if (!m_in_dec) return Fail(cUnmatchedDec, m_pos);
      m_in_dec = false;
    }
  }
  m_pos = p + matched - 1;  // the closing '>'
}

// "#", ";" and "//" run to the line end, which the comment consumes.
void ByteDataScanner_t::LineComment() {
  while (m_text[m_pos] != 0 && m_text[m_pos] != '\r' && m_text[m_pos] != '\n') ++m_pos;
  // Scan steps over the line end without calling LineEnd, so the line is counted here.
  ++m_line;
  ResetLineState();
}

void ByteDataScanner_t::BlockComment() {
  size_t start = m_pos;
  int start_line = m_line;
  bool prev_cr = false;
  for (size_t p = m_pos + 2;; ++p) {
    char c = m_text[p];
    if (c == 0) {
      // Point at the comment that was left open, not at the end of the text.
      m_line = start_line;
      return Fail(cUnterminatedComment, start);
    }
    if (c == '*' && m_text[p + 1] == '/') {
      m_pos = p + 1;
      break;
    }
    if (c == '\r' || (c == '\n' && !prev_cr)) ++m_line;
    prev_cr = c == '\r';
  }
  ResetLineState();
}

void ByteDataScanner_t::QuotedText() {
  // A bad escape is only remembered while the search for the closing quote goes on, so that a
  // missing quote is reported in preference to it. Nothing more is stored after the bad escape.
  const char* escape_error = nullptr;
  size_t escape_position = 0;
  size_t p = m_pos + 1;
  for (;;) {
    char c = m_text[p];
    if (c == 0 || c == '\r' || c == '\n') return Fail(cUnterminatedString, p);
    if (c == '"') break;
    if (c != '\\') {
      if (escape_error == nullptr) Store((uint8)c);
      ++p;
      continue;
    }
    char e = m_text[p + 1];
    if (e == 0 || e == '\r' || e == '\n') {
      // The text is unterminated; the next round reports that.
      ++p;
      continue;
    }
    uint8 byte = 0;
    // Covers the backslash and the letter. After a bad \x the characters behind it are read again
    // as ordinary text, so a quote there still closes the string.
    size_t used = 2;
    const char* error = nullptr;
    switch (e) {
      case '\\': byte = '\\'; break;
      case '"': byte = '"'; break;
      case 'r': byte = '\r'; break;
      case 'n': byte = '\n'; break;
      case 't': byte = '\t'; break;
      case '0': byte = 0; break;
      case 'x':
        if (GetHexByte(m_text + p + 2, &byte))
          used = 4;
        else
          error = cBadHexEscape;
        break;
      default:
        error = cBadEscape;
        break;
    }
    if (error != nullptr && escape_error == nullptr) {
      escape_error = error;
      escape_position = p;
    }
    if (escape_error == nullptr) Store(byte);
    p += used;
  }
  m_pos = p;  // the closing quote
  if (escape_error != nullptr) return Fail(escape_error, escape_position);
  ResetLineState();
}

// Inside <hex>: lines of two-digit bytes separated by exactly one blank.
void ByteDataScanner_t::HexByte() {
  // Reported only when another byte follows, so blanks at the end of a line do no harm: "00  7A"
  // fails at the 7, but "00  " before a line end passes.
  if (m_excess_blank) return Fail(cExcessWhitespace, m_pos);
  if (!m_line_start && !m_blank_seen) return Fail(cWhitespaceExpected, m_pos);
  uint8 byte;
  if (!GetHexByte(m_text + m_pos, &byte)) return Fail(cInvalidHexByteInBlock, m_pos, 2);
  Store(byte);
  m_line_start = false;
  m_blank_seen = false;
  ++m_pos;  // the second digit
}

// Reads one number and stores one byte. No separator is required after it: "1-2" gives 1 and then
// -2. A leading zero does not mean octal, so "010" is 10.
void ByteDataScanner_t::Number() {
  bool negative = false;
  bool hex = false;
  if (m_text[m_pos] == '-') {
    m_ambiguous = false;
    negative = true;
    if (!IsDecimalDigit(m_text[m_pos + 1])) return Fail(cInvalidNumber, m_pos, 2);
    ++m_pos;
  }
  if (m_text[m_pos] == '$' || (m_text[m_pos] == '0' && m_text[m_pos + 1] == 'x')) {
    m_ambiguous = false;
    hex = true;
    m_pos += m_text[m_pos] == '$' ? 1 : 2;
    // Steps back one so that the selection starts on the $ or the x.
    if (!IsHexDigit(m_text[m_pos])) return Fail(cInvalidHexByte, m_pos - 1, 2);
  }
  auto is_digit = [hex](char c) { return hex ? IsHexDigit(c) : IsDecimalDigit(c); };
  uint16 value = 0;
  for (;;) {
    uint8 digit = 0;
    GetHexNibble(m_text[m_pos], &digit);
    value = (uint16)(value * (hex ? 16 : 10) + digit);
    // Checked after every digit, so value is at most 255 before the next one and 255 * 16 + 15 =
    // 4095 cannot overflow 16 bits. "256" fails on its 6, "-129" on its 9.
    if (value > 255 || (negative && value > 128)) return Fail(cRangeError, m_pos, 2);
    if (!is_digit(m_text[m_pos + 1])) break;
    ++m_pos;  // the number ends on its last digit
  }
  // Negative values are stored in two's complement: -1 becomes 0xFF and -128 becomes 0x80.
  Store(negative ? (uint8)(0 - value) : (uint8)value);
}

bool ByteDataScanner_t::Scan() {
  while (m_text[m_pos] != 0 && m_error == nullptr) {
    char c = m_text[m_pos];
    if (m_ambiguous && IsHexDigit(c)) ProbeAmbiguity();

    if (c == '\t') {
      if (!m_line_start) m_excess_blank = true;
    } else if (c == '\r' || c == '\n') {
      LineEnd(c);
    } else if (c == ' ') {
      if (m_blank_seen && !m_line_start) m_excess_blank = true;
      m_blank_seen = true;
    } else if (c == '<') {
      Tag();
    } else if (c == '#' || c == ';' || (c == '/' && m_text[m_pos + 1] == '/')) {
      LineComment();
    } else if (c == '/' && m_text[m_pos + 1] == '*') {
      BlockComment();
    } else if (c == '"') {
      // Blanks, tags, comments and quoted text are tested before the hex mode and so work inside
      // <hex> too; a comma is tested after it and is an error there.
      QuotedText();
    } else if (m_in_hex) {
      HexByte();
    } else if (c == ',') {
      // A comma marks a decimal list: "10, 20" is accepted where "10 20" is refused.
      m_ambiguous = false;
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      // Outside <hex> a letter from a to f can only begin "dc.b", in either case. Three characters
      // are skipped here and the fourth at the end of the loop.
      if (MatchLength(m_pos, "dc.b", true) == 4)
        m_pos += 3;
      else
        Fail(m_ambiguous ? cAmbiguousError : cIllegalCharacter, m_pos);
    } else if (IsDecimalDigit(c) || c == '$' || c == '-') {
      Number();
    } else {
      Fail(cIllegalCharacter, m_pos);
    }

    // The character the action ended on: a comment ended by a carriage
    // return must not count the line feed that follows as a second line.
    m_prev_cr = m_text[m_pos] == '\r';
    // A line comment can end on the terminator, and stepping over that would read beyond the text.
    if (m_error == nullptr && m_text[m_pos] != 0) ++m_pos;
  }
  // Empty text ends up here as well, since nothing has cleared the flag.
  if (m_error == nullptr && m_ambiguous) Fail(cAmbiguousError, m_pos);
  return m_error == nullptr;
}

}  // namespace

void SetByteDataErrorSelector(ByteDataErrorSelector_t selector) { g_error_selector.store(selector); }

uint8* ParseByteData(const char* text, int& length, void* edit_window, int* line, std::string* error) {
  if (text == nullptr) text = "";
  ByteDataScanner_t scanner(text);
  if (scanner.Scan()) {
    length = (int)scanner.Length();
    if (scanner.Length() == 0) return nullptr;
    // The scanner's buffer dies with this call, so the caller gets its own copy of the exact size.
    uint8* bytes = new uint8[scanner.Length()];
    memcpy(bytes, scanner.Bytes(), scanner.Length());
    return bytes;
  }

  length = -1;
  if (line != nullptr) *line = scanner.Line();
  if (error != nullptr) {
    *error = scanner.Error();
    for (char& c : *error)
      if (c == '\n') c = ' ';
  }
  if (edit_window != nullptr) {
    std::string box_text = std::string(cBoxPrefix) + scanner.Error() + cHelpText;
    ShowMessageBox(nullptr, cBoxCaption, box_text.c_str(), eMBI_error, eMBB_ok);
    size_t text_length = strlen(text);
    size_t start = scanner.ErrorPosition();
    size_t count = (size_t)scanner.ErrorWidth();
    if (start > text_length) start = text_length;
    // An error width of 2 can reach past the text: for a lone "$" the count is cut from 2 to 1. An
    // ambiguity found at the end of the text gives a count of 0.
    if (count > text_length - start) count = text_length - start;
    // Loaded once, so the null test and the call use the same pointer even if the selector is
    // changed in between.
    ByteDataErrorSelector_t selector = g_error_selector.load();
    if (selector != nullptr) selector(edit_window, (int)start, (int)count);
  }
  return nullptr;
}
