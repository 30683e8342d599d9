// TEMPORARY STUB - replaced by the real implementation.
#include "win32support/assertsupport.h"
#include <unistd.h>
bool g_assert_quit = false;
bool g_ignore_assert_boxes = false;
FILE* g_last_assert_file = nullptr;
static AssertObserver_t g_observer = nullptr;
void SetAssertObserver(AssertObserver_t o) { g_observer = o; }
void AssertFailed(const char* e, const char* f, int l, bool only) { if (only) return; if (g_observer) g_observer(e, f, l); fprintf(stderr, "assertion failure %s:%d: %s\n", f, l, e); if (g_assert_quit) TerminateApplication(); }
void AppendAssertReason(const char*) {}
int ReportUnhandledException(uint32, const char*, uintptr_t) { return 0; }
void DescribeCodeAddress(uintptr_t, std::string& out) { out = "UNKNOWN"; }
bool IsDebuggerRunning() { return false; }
void TerminateApplication() { _exit(254); }
void RegisterTerminateFlush(TerminateFlush_t, void*) {}
void UnregisterTerminateFlush(TerminateFlush_t, void*) {}
void WriteTextWithCRLF(FILE* f, const char* t) { fputs(t, f); }
uintptr_t GetReturnAddress() { return (uintptr_t)__builtin_return_address(0); }
void InstallCrashHandlers() {}
void InstallCrashHandlersForThread() {}
