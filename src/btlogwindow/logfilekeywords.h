#pragma once
// The reader's view of the log keyword table it shares with the writer:
// entry i holds token 258 + i; the record keywords are 259 to 304.
#include "win32support/supportdefs.h"

// Token classes of the reader that the shared table has no text for: a note
// line after a record's data, and the line of a raw-byte mode record.
enum : int32 { cLogFileNoteLineToken = 308, cLogFileRawBytesToken = 309 };

// The token id of a record keyword (case-sensitive), or 0.
int32 FindLogFileKeyword(const char* text);
// The text of a token id (the table's 50 and the reader's own two), or null.
const char* LogFileTokenName(int32 token);
