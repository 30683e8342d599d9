// TEMPORARY STUB - replaced by the real implementation.
#include "platform/diagnostics.h"
#include <sys/syscall.h>
#include <unistd.h>
#include <thread>
#include <chrono>
bool PlatformIsDebuggerAttached() { return false; }
int PlatformCaptureStack(uintptr_t*, int, int) { return 0; }
bool PlatformDescribeAddress(uintptr_t, std::string&, uintptr_t&, std::string&, int&) { return false; }
static DebugOutputSink_t g_sink = nullptr;
void PlatformOutputDebugString(const char* t) { if (g_sink) g_sink(t); }
void PlatformSetDebugOutputSink(DebugOutputSink_t s) { g_sink = s; }
void PlatformSleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
uint32_t PlatformCurrentThreadId() { return (uint32_t)syscall(SYS_gettid); }
void PlatformFileVersion(uint16_t p[4]) { p[0] = HARPWISE_VERSION_MAJOR; p[1] = HARPWISE_VERSION_MINOR; p[2] = HARPWISE_VERSION_BUILD; p[3] = HARPWISE_VERSION_REVISION; }
