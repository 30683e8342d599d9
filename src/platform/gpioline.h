#pragma once
// GPIO output lines, as the internal UART's reset, wake and shutdown lines
// are driven: open a line for output, write 0 or 1, close. A line is named
// "gpiochip<N>:<offset>" (the kernel's character device, through libgpiod)
// or "fake:<name>" (an in-process line of the fake backend that tests read
// back). Failures leave a Win32-style error as the last error.
#include <string>
#include <vector>

class GPIOLine_t;

// The line opened for output (starting low), or null.
GPIOLine_t* GPIOLineOpen(const char* name);
bool GPIOLineWrite(GPIOLine_t* line, int value);
void GPIOLineClose(GPIOLine_t* line);

// ---- the fake backend ------------------------------------------------------------
// Every value written to "fake:<name>" since the last reset, in order.
std::vector<int> GPIOFakeLineWrites(const std::string& name);
// Whether "fake:<name>" is open now.
bool GPIOFakeLineOpen(const std::string& name);
// Makes writes to the line fail (ERROR_GEN_FAILURE) from now on.
void GPIOFakeLineBreak(const std::string& name);
void GPIOFakeLinesReset();
