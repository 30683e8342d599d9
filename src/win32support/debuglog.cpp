// TEMPORARY STUB - replaced by the real implementation.
#include "win32support/debuglog.h"
#include <cstdio>
void VLogDebugMessage(const char* f, va_list a) { vprintf(f, a); }
void LogDebugMessage(const char* f, ...) { va_list a; va_start(a, f); VLogDebugMessage(f, a); va_end(a); }
void LogDebugText(const char* t) { fputs(t, stdout); }
void SetDebugLogFile(const char*, bool) {}
void LogHexDump(const char* t, const void*, int n) { printf("%s (0x%X bytes)\n", t, n); }
void LogErrorStatus(status_t, const char*, int) {}
void TraceWindowMessage(const char*, uintptr_t, uint32, uintptr_t, intptr_t) {}
