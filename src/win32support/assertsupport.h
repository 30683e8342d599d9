#pragma once
// Assertions: a failed one is logged to "AssertLog.txt" with the call stack and
// shown in a box (abort, retry, ignore), or ends the program under ASSERTQUIT.
#include <cstdint>
#include <cstdio>
#include <string>

#include "win32support/supportdefs.h"

// An assertion raised on a thread that is already inside AssertFailed (or on
// the thread showing its box) is dropped. Retry breaks into the debugger
// (SIGTRAP) only while one is attached; without one it goes on like Ignore.
void AssertFailed(const char* expression, const char* file, int line, bool only_under_debugger);

#define ASSERT(condition)                                     \
  do {                                                        \
    if (!(condition)) AssertFailed(#condition, __FILE__, __LINE__, false); \
  } while (0)
// Acts only while a debugger runs.
#define ASSERT_UNDER_DEBUGGER(condition)                      \
  do {                                                        \
    if (!(condition)) AssertFailed(#condition, __FILE__, __LINE__, true); \
  } while (0)
// A failed check reported with a text of its own.
#define ASSERT_TEXT(condition, text)                          \
  do {                                                        \
    if (!(condition)) AssertFailed((text), __FILE__, __LINE__, false); \
  } while (0)
#define ASSERT_FAILED(text) AssertFailed((text), __FILE__, __LINE__, false)

// A failed check on outside input (a script's request, bytes from a peer):
// recorded in the assertion log and the debug log like an assertion, but
// never a box and never the end of the program.
void ReportFailedCheck(const char* expression, const char* file, int line);
#define REPORT_FAILED_CHECK(text) ReportFailedCheck((text), __FILE__, __LINE__)

void AppendAssertReason(const char* text);

// Reports a crash as an assertion. code is the Windows exception code the crash
// stands for (0xC0000005 access violation, 0xE06D7363 a thrown exception, ...);
// description is the thrown exception's text for 0xE06D7363; fault_address is
// the faulting instruction when known. Returns 0.
int ReportUnhandledException(uint32 code, const char* description, uintptr_t fault_address);

void DescribeCodeAddress(uintptr_t address, std::string& out);
bool IsDebuggerRunning();

// Writes to the assertion log how often each recent assertion fired since its
// last record without one (a repeat within a few seconds is only counted).
// Runs by itself when the process exits normally.
void WriteUnwrittenAssertRepeats();

// Ends the process at once with exit code 254 (-2), after flushing the
// registered log files; no destructors run.
[[noreturn]] void TerminateApplication();
typedef void (*TerminateFlush_t)(void* context);
void RegisterTerminateFlush(TerminateFlush_t flush, void* context);
void UnregisterTerminateFlush(TerminateFlush_t flush, void* context);

void WriteTextWithCRLF(FILE* file, const char* text);
uintptr_t GetReturnAddress();

// Signal handlers on an alternate stack, and the terminate and new handlers,
// all reporting through ReportUnhandledException. Call once per process, and
// once per thread for the alternate stack (InstallCrashHandlersForThread).
// After a fault is reported the default action is restored and the signal
// raised again, so the process still dies of it; a stack overflow and an
// uncaught exception end it with TerminateApplication. A thread without its
// own alternate stack cannot report a stack overflow.
void InstallCrashHandlers();
void InstallCrashHandlersForThread();

extern bool g_assert_quit;
extern bool g_ignore_assert_boxes;
extern FILE* g_last_assert_file;

// Test hook: called first for every assertion that is not dropped.
typedef void (*AssertObserver_t)(const char* expression, const char* file, int line);
void SetAssertObserver(AssertObserver_t observer);
