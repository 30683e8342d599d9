#pragma once
// Debugger check, call stacks and the debugger output channel.
#include <cstdint>
#include <string>

// True when a tracer is attached (TracerPid in /proc/self/status is not 0).
bool PlatformIsDebuggerAttached();

// Return addresses of the calling thread's stack, innermost first, after
// skipping `skip` frames of the caller's own.
int PlatformCaptureStack(uintptr_t* addresses, int max_count, int skip);
// Describes a code address: symbol (demangled), displacement, and source file
// and line when known. False when no symbol is found.
bool PlatformDescribeAddress(uintptr_t address, std::string& symbol, uintptr_t& displacement,
                             std::string& file, int& line);

// Text to an attached debugger (the debugger output). No debugger listens on
// Linux, so the text goes to the sink set here, if any; tests set one.
typedef void (*DebugOutputSink_t)(const char* text);
void PlatformOutputDebugString(const char* text);
void PlatformSetDebugOutputSink(DebugOutputSink_t sink);

void PlatformSleepMs(uint32_t milliseconds);
uint32_t PlatformCurrentThreadId();

// The four 16-bit parts of the program's version (major, minor, build, revision).
void PlatformFileVersion(uint16_t parts[4]);
