// The driver statistics records as text.
#include "btclientserver/bttransportusbstats.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Entry i is the printf format for the counter at byte offset 4 * i, so the order of the lines is
// the layout of the record: "Last error reported by IRP" is entry 43 and reads bytes 172 to 175. A
// line moved or inserted here relabels the counters after it. Each entry needs exactly one
// conversion for an unsigned int, since it is passed to snprintf as the format. A few entries
// contain a line break of their own, so the text can have more lines than there are counters.
const char* const cUSBLines[] = {
    "Number of read IRPs submitted to the USB software stack = %u",
    "Number of read IRP completions from the USB software stack = %u",
    "Number of read IRP completions in error = %u",
    "Read frames discarded due to no buffers = %u",
    "Read bytes received = %u",
    "Read buffers filled = %u",
    "Number of event IRPs submitted to the USB software stack = %u",
    "Number of event IRP completions from the USB software stack = %u",
    "Number of event IRP completions in error = %u",
    "Event frames discarded due to no buffers = %u",
    "Event bytes received = %u",
    "Event buffers filled = %u",
    "Number of write IRPs submitted = %u",
    "Number of write IRPs completed = %u",
    "Number of write IRPs completed in error = %u",
    "Number of write time-outs = %u",
    "Number of writes not submitted due to no room on the tx queue = %u",
    "Number of writes not submitted due to too long data = %u",
    "Number of command IRPs submitted = %u",
    "Number of command IRPs completed = %u",
    "Number of command IRPs completed in error = %u",
    "Number of command time-outs = %u",
    "Number of commands not submitted due to no room on the tx queue = %u",
    "Number of commands not submitted due to too long data = %u",
    "Number of configuration request time-outs = %u",
    "Number of voice IRPs submitted to the USB software stack = %u",
    "Number of voice IRP completions from the USB software stack = %u",
    "Number of voice IRP completions in error = %u",
    "Voice frames discarded due to no buffers = %u",
    "Voice frames discarded due to no headers in data = %u",
    "Voice frames discarded due to no headers in the body of data\n"
    "    (data is in sync, i.e. the whole chunk starts from the right header) = %u",
    "Voice frames discarded due to no headers in the body of data\n"
    "    (data is not in sync, i.e. the whole chunk does not start from the right header) = %u",
    "Voice frames discarded due to no headers in the tail of data\n"
    "    being saved after every aligned has been forwarded (data was in sync) = %u",
    "Voice frames discarded due to no headers in the tail of data\n"
    "    being saved after every aligned has been forwarded (data was not in sync) = %u",
    "Voice rx completions running in parallel = %u",
    "Voice bytes received = %u",
    "Voice buffers filled = %u",
    "Number of voice tx IRPs submitted = %u",
    "Number of voice tx IRPs completed = %u",
    "Number of voice tx IRPs completed in error = %u",
    "Number of voice tx time-outs = %u",
    "Number of voice tx not submitted due to no room on the tx queue = %u",
    "Number of voice tx not submitted due to too long data = %u",
    "Last error reported by IRP = 0x%08x",
    "Last error reported by URB = 0x%08x",
    "Idle timeouts triggered = %u",
    "Idle callbacks called by the USBHUB = %u",
    "Idle IRP completions = %u",
    "Idle IRP cancellations = %u",
    "Number of read diag IRPs submitted to the USB software stack = %u",
    "Number of read diag IRP completions from the USB software stack = %u",
    "Number of read diag IRP completions in error = %u",
    "Read diag frames discarded due to no buffers = %u",
    "Diag bytes received = %u",
    "Read diag buffers filled = %u",
    "Number of write diag IRPs submitted = %u",
    "Number of write diag IRPs completed = %u",
    "Number of write diag IRPs completed in error = %u",
    "Number of write diag time-outs = %u",
    "Number of diag writes not submitted due to no room on the tx queue = %u",
    "Number of diag writes not submitted due to too long data = %u",
};

// Same scheme for the 14 SDIO counters, entry 13 reading bytes 52 to 55. The last error is printed
// in decimal here, while the USB table prints its two error codes in hexadecimal.
const char* const cSDIOLines[] = {
    "Number of Reads submitted to the SDIO software stack = %u",
    "Number of good Read completions from the SDIO software stack = %u",
    "Number of Reads completed in error = %u",
    "Read/event/diag frames discarded due to no buffers = %u",
    "Bytes received = %u",
    "Read buffers filled = %u",
    "Event buffers filled = %u",
    "Diag buffers filled = %u",
    "Number of Writes submitted = %u",
    "Number of Writes completed = %u",
    "Number of Writes completed in error = %u",
    "Number of Writes not submitted due to no room on the tx queue = %u",
    "Number of Writes not submitted due to too long data = %u",
    "Last error reported = %u",
};

// 61 lines * 4 bytes = 244. DriverStatisticsText takes its loop limit from the record size and not
// from the table, so a table with fewer lines would be read past its end.
static_assert(sizeof(cUSBLines) / sizeof(cUSBLines[0]) * 4 == cUSBStatsRecordSize, "one line per USB counter");
// 14 lines * 4 bytes = 56.
static_assert(sizeof(cSDIOLines) / sizeof(cSDIOLines[0]) * 4 == cSDIOStatsRecordSize, "one line per SDIO counter");

}  // namespace

std::string DriverStatisticsText(bool usb, const uint8* record, int32 size) {
  const char* const* lines = usb ? cUSBLines : cSDIOLines;
  const int32 count = (usb ? cUSBStatsRecordSize : cSDIOStatsRecordSize) / 4;
  std::string text;
  // A missing record or a negative size gives an empty text, the same result as a record shorter
  // than one counter.
  if (record == nullptr || size < 0) return text;
  // The second condition drops a counter that is cut off: with size 10, counters 0 and 1 are shown
  // (8 bytes) and the loop stops before counter 2, which would need 12. Bytes beyond the last
  // known counter are ignored.
  for (int32 i = 0; i < count && (i + 1) * 4 <= size; i++) {
    const uint8* p = record + i * 4;
    // Put together byte by byte, so neither the alignment of the record nor the byte order of the
    // host matters; bytes 2C 01 00 00 give 300. The casts keep the shift by 24 out of the sign bit
    // of int.
    const uint32 value = (uint32)p[0] | ((uint32)p[1] << 8) | ((uint32)p[2] << 16) | ((uint32)p[3] << 24);
    // The longest line, with its inner line break and a ten-digit value, stays below 170
    // characters. snprintf would cut a longer one instead of overrunning the buffer.
    char line[200];
    snprintf(line, sizeof(line), lines[i], (unsigned)value);
    // The break goes in front of later lines, so the text does not end with one.
    if (!text.empty()) text += "\n";
    text += line;
  }
  return text;
}

std::string DriverStatisticsTransport(bool usb, const char* focused_title) {
  const char* word = usb ? "usb" : "sdio";
  const size_t length = strlen(word);
  // The answer when there is no title, or when the title holds no usable identifier.
  std::string chosen = std::string(word) + "0";
  if (focused_title == nullptr) return chosen;
  for (const char* p = focused_title; *p != '\0'; p++) {
    // The comparison ends at the terminator of the title, so a tail shorter than the word is not
    // read past.
    if (strncasecmp(p, word, length) != 0) continue;
    // Only a word followed by a digit names a transport; the rest of the
    // title does not.
    if (!isdigit((unsigned char)p[length])) continue;
    // Copied from the title, so the letter case found there is kept: "Log USB3" gives "USB3".
    chosen.assign(p, length + 1);
    // p[length] was a digit, so the character after it is at worst the terminator. A third digit
    // is left out: "usb123" gives "usb12". The first match from the left wins.
    if (isdigit((unsigned char)p[length + 1])) chosen += p[length + 1];
    return chosen;
  }
  return chosen;
}

std::string DriverStatisticsCaption(bool usb, const char* transport) {
  // A null transport leaves the caption ending after "For ".
  return std::string(usb ? "TevrinUSB Stats For " : "TevrinSDIO Stats For ") + (transport != nullptr ? transport : "");
}
