#pragma once
// Turns the byte data a user types into an edit box (report descriptors,
// vendor payloads, configuration bytes) into bytes.
//
// Accepted forms: decimal (0, 10, -1), prefixed hexadecimal (0x7e, $A1),
// assembly style ("dc.b" is ignored), quoted text with C escapes, unprefixed
// two-digit hexadecimal inside <hex> ... </hex>, and comments (#, ;, //,
// /* */). Data whose number base is ambiguous ("10 20 30") is refused unless
// it stands inside <dec> ... </dec>.
#include <string>

#include "win32support/supportdefs.h"

// Parses the NUL-terminated text.
// Success: length is the byte count and the result a new array of exactly that
// many bytes (freed with delete[]), or null when there are none.
// Failure: length is -1 and the result null; *line (when given) is the number
// of line ends before the error (0 for the first line) and *error (when given)
// the error text with its line feeds turned into blanks. With an edit window,
// the error is explained in a box and its characters are selected through the
// error selector.
uint8* ParseByteData(const char* text, int& length, void* edit_window = nullptr, int* line = nullptr,
                     std::string* error = nullptr);

// Selects count characters from start in the edit window and shows them; set
// by the window layer. Without one, a failed parse shows only its box.
typedef void (*ByteDataErrorSelector_t)(void* edit_window, int start, int count);
void SetByteDataErrorSelector(ByteDataErrorSelector_t selector);
