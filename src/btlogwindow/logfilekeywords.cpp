/*
 * Translates between keyword text and token ids through the table shared with the log writer,
 * searching it by text in one direction and indexing it by id in the other.
 */
#include "btlogwindow/logfilekeywords.h"

#include <cstring>

#include "btclientserver/btpacketwriter.h"

int32 FindLogFileKeyword(const char* text) {
  for (int32 i = 0; i < cLogFileFilledTokens; i++)
    if (c_tokens[i].is_keyword && std::strcmp(c_tokens[i].text, text) == 0) return c_tokens[i].token_id;
  return 0;
}

const char* LogFileTokenName(int32 token) {
  switch (token) {
    // The reader's own token classes beyond the shared table.
    case cLogFileNoteLineToken:
      return "NOTE_LINE";
    case cLogFileRawBytesToken:
      return "RAW_BYTES_LINE";
    default:
      break;
  }
  const int32 index = token - cLogFileFirstToken;
  // The id comparison makes a table entry out of place yield null, not a wrong name.
  if (index < 0 || index >= cLogFileFilledTokens || c_tokens[index].token_id != token) return nullptr;
  return c_tokens[index].text;
}
