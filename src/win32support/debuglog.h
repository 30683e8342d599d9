#pragma once
// The developer's trace: to the debugger output and standard output, and to a
// debug log file while one is set (only to it when set as exclusive).
#include <cstdarg>
#include <cstdint>

#include "win32support/supportdefs.h"

void LogDebugMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void VLogDebugMessage(const char* format, va_list args);
// Writes the text as it is (no format rendering).
void LogDebugText(const char* text);
void SetDebugLogFile(const char* path, bool exclusive);
void LogHexDump(const char* title, const void* data, int count);
void LogErrorStatus(status_t status, const char* file, int line);
void TraceWindowMessage(const char* text, uintptr_t window, uint32 message, uintptr_t wparam, intptr_t lparam);
