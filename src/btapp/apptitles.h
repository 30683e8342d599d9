#pragma once
// Texts the application shell builds: tool window titles, the titles of
// configuration documentation, and the readings of the start-up settings.
#include <string>

#include "win32support/supportdefs.h"

// "<tool>: <transport>", with " (<rate>)" (or "nfc"/"slip" forms) when a "com"
// transport in use runs at another rate or framing than its identifier says.
std::string BuildWindowTitle(const char* tool_name, const char* transport, bool in_use, uint32 baud_rate,
                             bool flow_control, bool slip);

// The documentation title of a configuration definition file (ROM form,
// current form with today's date, version form, else the leaf name).
struct CalendarDate_t {
  int year;   // e.g. 2026
  int month;  // 1-12
  int day;    // 1-31
};
std::string BuildConfigDocTitle(const char* path, const CalendarDate_t& today);
CalendarDate_t TodayLocalDate();
// The output file name proposed for a documentation title: title + ".html",
// every "/" replaced by "_".
std::string ProposedDocFileName(const std::string& title);

// "MaxLogFileSize": a "%lu" number above 0 and at most 4,000,000,000.
bool ParseMaxLogFileSize(const char* text, uint32& out);
// "ALLOWDECODEERR": a "%d" number above 0.
bool ParseAllowDecodeErrors(const char* text);
// "DISPLAYOPCODES": a decimal number above 0.
bool ParseDisplayOpcodes(const char* text);
