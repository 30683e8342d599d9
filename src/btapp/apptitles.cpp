// Titles and start-up setting readings of the application shell.
#include "btapp/apptitles.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "btprotocol/transportidentifier.h"
#include "win32support/assertsupport.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a number the way "%lu" / "%d" do (white space, optional sign, digits);
// false when nothing was read. The value saturates instead of wrapping.
bool ScanNumber(const char* text, bool allow_negative, int64& out) {
  if (text == nullptr) return false;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) text++;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    text++;
  }
  if (!IsDigit(*text)) return false;
  int64 value = 0;
  // Digits stop being added once the value reaches 2^40, so it stays below 11 trillion and cannot
  // overflow, yet is still far above the limit ParseMaxLogFileSize accepts. Text after the digits
  // is ignored: "12abc" reads as 12.
  for (; IsDigit(*text); ++text)
    if (value < (int64)1 << 40) value = value * 10 + (*text - '0');
  // Checked after the digits, so even "-0" is refused when negatives are not allowed; out stays
  // untouched on failure.
  if (negative && !allow_negative) return false;
  out = negative ? -value : value;
  return true;
}

}  // namespace

std::string BuildWindowTitle(const char* tool_name, const char* transport, bool in_use, uint32 baud_rate,
                             bool flow_control, bool slip) {
  std::string title = tool_name ? tool_name : "";
  title += ": ";
  title += transport ? transport : "";
  if (!IsSerialIdentifier(transport) || !in_use || baud_rate == 0) return title;
  char suffix[40];
  // The closing bracket is left off so that suffix + 2, past the space and the bracket, can be
  // compared with the identifier's own rate text. Slip takes precedence over flow control.
  snprintf(suffix, sizeof suffix, slip ? " (%uslip" : flow_control ? " (%u" : " (%unfc", baud_rate);
  const char* rate_text = SerialRateText(transport);
  if (rate_text != nullptr) {
    ASSERT_TEXT((*rate_text >= '0') && (*rate_text <= '9'),
                "( (*transport_match) >= '0' ) && ( (*transport_match) <= '9' )");
    // With rate text "115200", a port at 115200 with flow control keeps the plain title, while one
    // without it gets " (115200nfc)".
    if (strcmp(rate_text, suffix + 2) == 0) return title;
  }
  title += suffix;
  title += ")";
  return title;
}

std::string BuildConfigDocTitle(const char* path, const CalendarDate_t& today) {
  std::string full = path ? path : "";
  // The leaf: after the last separator that is followed by a character.
  size_t leaf_start = 0;
  // Stopping one short of the end keeps a trailing separator from giving an empty leaf: "/docs/b/"
  // yields "b/".
  for (size_t i = 0; i + 1 < full.size(); ++i)
    if (full[i] == '/' || full[i] == '\\') leaf_start = i + 1;
  std::string leaf = full.substr(leaf_start);
  const char* prefix = "ConfigDef20";
  size_t prefix_length = strlen(prefix);
  if (leaf.compare(0, prefix_length, prefix) != 0 || leaf.size() < prefix_length + 2 ||
      !IsDigit(leaf[prefix_length]) || !IsDigit(leaf[prefix_length + 1]))
    return leaf;
  std::string r = leaf.substr(prefix_length);
  char buffer[256];
  // ROM form.
  if (r.size() >= 4 && r[2] >= 'A' && r[2] <= 'X' && r[3] >= '0' && r[3] <= '4' && r.substr(4) == ".txt") {
    // "ConfigDef2035B1.txt" leaves r as "35B1.txt" and gives "JQN2035B1 ROM Config Data Format".
    snprintf(buffer, sizeof buffer, "JQN20%c%c%c%c ROM Config Data Format", r[0], r[1], r[2], r[3]);
    return buffer;
  }
  // Current form.
  const char* current = "_current.txt";
  size_t current_length = strlen(current);
  // 14 is two digits plus the 12 characters of the ending; the test also keeps the subtraction
  // from wrapping below zero.
  if (r.size() >= 14 && r.compare(r.size() - current_length, current_length, current) == 0) {
    snprintf(buffer, sizeof buffer, " Config Data Format %d/%d/%02d", today.month, today.day, today.year % 100);
    return "JQN20" + r.substr(0, r.size() - current_length) + buffer;
  }
  // Version form.
  std::string v = r;
  if (v.size() > 9 && v.compare(v.size() - 4, 4, ".txt") == 0) v.erase(v.size() - 4);
  size_t end = v.size();
  size_t minor_start = end;
  while (minor_start > 0 && IsDigit(v[minor_start - 1])) minor_start--;
  // The shortest version form is "35_1_2", where the minor number starts at index 5 and the major
  // at 3. Parsing runs from the end: "35B1_2_15" splits into chip "35B1", major 2 and minor 15,
  // giving "JQN2035B1 Version 2.15 Config Data Format".
  if (minor_start == end || minor_start < 5) return leaf;
  if (v[minor_start - 1] != '_') return leaf;
  size_t major_end = minor_start - 1;
  size_t major_start = major_end;
  while (major_start > 0 && IsDigit(v[major_start - 1])) major_start--;
  if (major_start == major_end || major_start < 3) return leaf;
  if (v[major_start - 1] != '_') return leaf;
  std::string chip = v.substr(0, major_start - 1);
  return "JQN20" + chip + " Version " + v.substr(major_start, major_end - major_start) + "." +
         v.substr(minor_start) + " Config Data Format";
}

CalendarDate_t TodayLocalDate() {
  time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  // The C library counts years from 1900 and months from 0.
  return CalendarDate_t{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// The current form's title ends in a date such as 3/7/26, whose slashes would otherwise be taken
// as folders.
std::string ProposedDocFileName(const std::string& title) {
  std::string name = title + ".html";
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

bool ParseMaxLogFileSize(const char* text, uint32& out) {
  int64 value = 0;
  // "%lu" also takes a minus sign and wraps; a negative text never gives a
  // size in the accepted range, so it is refused here.
  if (!ScanNumber(text, false, value)) return false;
  // The upper limit is below 2^32, so the cast to uint32 loses nothing.
  if (value <= 0 || value > 4000000000LL) return false;
  out = (uint32)value;
  return true;
}

// Null or unreadable text counts as off, as do "0" and "-3".
bool ParseAllowDecodeErrors(const char* text) {
  int64 value = 0;
  return ScanNumber(text, true, value) && value > 0;
}

bool ParseDisplayOpcodes(const char* text) {
  int64 value = 0;
  return ScanNumber(text, true, value) && value > 0;
}
