#pragma once
// The driver statistics records as the windows show them: the 244-byte USB
// record (61 counters) and the 56-byte SDIO record (14 counters), 32-bit
// little-endian, one line of text per counter; and which transport the
// statistics command asks for, given the focused window's title.
#include <string>

#include "win32support/supportdefs.h"

enum : int32 {
  cUSBStatsRecordSize = 244,
  cSDIOStatsRecordSize = 56
};

// The lines of the record joined by line breaks. A record shorter than its
// kind's size shows only the counters it holds; nothing is read past it.
std::string DriverStatisticsText(bool usb, const uint8* record, int32 size);
// "usb0" ("sdio0"), or the identifier in the title: "usb" ("sdio") in any
// letter case followed by one or two digits.
std::string DriverStatisticsTransport(bool usb, const char* focused_title);
// "TevrinUSB Stats For %s" / "TevrinSDIO Stats For %s".
std::string DriverStatisticsCaption(bool usb, const char* transport);
