#pragma once
// The developer's trace: to the debugger output and standard output, and to a
// debug log file while one is set (only to it when set as exclusive).
#include <cstdarg>
#include <cstdint>

#include "win32support/supportdefs.h"

// Renders one piece of text (at most 16,383 characters after every lone line
// feed became a carriage return and line feed) and writes it.
void LogDebugMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void VLogDebugMessage(const char* format, va_list args);
// Writes the text as it is (no format rendering).
void LogDebugText(const char* text);
// Routes the log into a file as well (or only, when exclusive); null stops it.
// Setting the name of the file already set keeps it open with its content.
void SetDebugLogFile(const char* path, bool exclusive);
// A title line "title (0xN bytes)" and 16 bytes per line: hex columns, then the
// bytes as characters.
void LogHexDump(const char* title, const void* data, int count);
// For a failure: "Error file=<file>, line=<line>: <status text>".
void LogErrorStatus(status_t status, const char* file, int line);
// One trace line of a window message: the time, the text, the message's
// numbers, the focus window and the message's name.
void TraceWindowMessage(const char* text, uintptr_t window, uint32 message, uintptr_t wparam, intptr_t lparam);
// The window layer tells the trace which window has the keyboard focus; until
// it does, the focus shows as 0.
typedef uintptr_t (*FocusWindowQuery_t)();
void SetTraceFocusWindowQuery(FocusWindowQuery_t query);
