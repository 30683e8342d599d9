#pragma once
// The packet log's block filter: byte patterns that keep matching packets out
// of the log, and texts that keep matching information lines out of it.
//
// A description is either "LITERAL " (any case) followed by a text, or up to
// eight white-space separated byte values: hexadecimal numbers (an optional
// 0x, 0X, x or X before them) or "*" for any byte. Scripts add them with the
// 'filt' request; every newly opened packet log starts with an empty filter.
#include "win32support/supportdefs.h"

class BTLogFilter {
 public:
  enum : int32 { cMaxPatterns = 32, cMaxPatternLength = 8, cMaxTexts = 32, cMaxTextLength = 64 };

  BTLogFilter();
  virtual ~BTLogFilter();
  BTLogFilter(const BTLogFilter&) = delete;
  BTLogFilter& operator=(const BTLogFilter&) = delete;

  // True when the description added a text or a byte pattern. A description
  // that does not read as a whole, or one more than the filter holds, adds
  // nothing.
  bool AddFilter(const char* description);
  // False when any byte pattern matches the first bytes of the packet (a
  // packet shorter than a pattern is compared on its own length).
  bool Passes(const uint8* bytes, int32 count) const;
  // False when the text (its first 255 characters, compared in upper case)
  // contains any of the stored texts.
  bool TextPasses(const char* text) const;

  int32 CountPatterns() const { return m_pattern_count; }
  int32 CountTexts() const { return m_text_count; }

 private:
  struct Pattern_t {
    int16 length;     // 1..8
    int16 values[8];  // 0..255 a byte, -1 any byte
  };

  bool AddText(const char* text);
  bool AddPattern(const char* description);

  int32 m_pattern_count;
  Pattern_t m_patterns[cMaxPatterns];
  int32 m_text_count;
  char* m_texts[cMaxTexts];
};
