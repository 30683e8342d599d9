// The throughput window's text rules.
#include "throughputtests/throughputwindowtexts.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Turns test settings and status records into the strings a window shows, and hex text back into
// bytes. The functions keep no state and may be called in any order. ParseHexPattern and
// HexPatternText are opposites, and HexToASCII and ASCIIToHex are built on them. PanelTotal packs
// either a byte total or a negative error code into one number, which TotalText takes apart again.
// The two status functions push their texts in a fixed order around the seven that TimingTexts
// adds, so callers can match them to labels by index.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string TimeText(const ThroughputTestTime_t& t, const char* suffix) {
  char text[48];
  snprintf(text, sizeof text, "%d:%02d:%02d.%03d%s", t.hour, t.minute, t.second, t.millisecond, suffix);
  return text;
}

// Signed decimal, then unsigned hex of the same bits: 255 gives "255 (0xFF)".
std::string Count64Text(uint64 count) {
  char text[64];
  snprintf(text, sizeof text, "%" PRId64 " (0x%" PRIX64 ")", (int64)count, count);
  return text;
}

// A missing value gets a placeholder and is not left out, so the later texts keep their index. The
// current speed has no test of its own and follows the average's.
void TimingTexts(const ThroughputTestStatus_t& r, const char* not_yet, std::vector<std::string>& out) {
  out.push_back(FormatElapsedTime(r.ElapsedTime_ms()));
  out.push_back(r.HasAverageThroughput() ? FormatSpeed(r.AverageThroughput()) : "Not yet measured");
  out.push_back(r.HasAverageThroughput() ? FormatSpeed(r.CurrentThroughput()) : "Not yet measured");
  out.push_back(r.HasMinMaxThroughput() ? FormatSpeed(r.MinThroughput()) : "Not yet measured");
  out.push_back(r.HasMinMaxThroughput() ? FormatSpeed(r.MaxThroughput()) : "Not yet measured");
  out.push_back(r.HasFirstByteTime() ? TimeText(r.FirstByteTime(), "") : not_yet);
  out.push_back(r.HasLastByteTime() ? TimeText(r.LastByteTime(), r.TestComplete() ? "" : " (not complete)") : not_yet);
}

}  // namespace

bool ParseHexPattern(const std::string& text, std::vector<uint8>* bytes) {
  if (bytes != nullptr) bytes->clear();
  size_t i = 0;
  while (i < text.size()) {
    // A lone digit at the end, as in "00 1", fails here before text[i + 1] is read.
    if (i + 1 >= text.size()) return false;
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    if (bytes != nullptr) bytes->push_back((uint8)(high * 16 + low));
    i += 2;
    // Ends right after a pair. With "00 " the blank is stepped over instead, i reaches 3 and the
    // loop condition ends the parse with success.
    if (i == text.size()) break;
    if (text[i] != ' ') return false;
    i++;
  }
  return true;
}

std::string HexPatternText(const uint8* bytes, size_t count) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < count; i++) {
    snprintf(pair, sizeof pair, "%02X", bytes[i]);
    if (i > 0) text += ' ';
    text += pair;
  }
  return text;
}

// "48 69 00 21" becomes "Hi": the zero byte cuts off the rest.
std::string HexToASCII(const std::string& text) {
  std::vector<uint8> bytes;
  if (!ParseHexPattern(text, &bytes)) return text;
  std::string out;
  for (uint8 byte : bytes) {
    if (byte == 0) break;
    out += (char)byte;
  }
  return out;
}

std::string ASCIIToHex(const std::string& text) { return HexPatternText((const uint8*)text.data(), text.size()); }

// The count is checked first, so its error wins when the length is unusable too. A length of 3 and
// a count of "1000" give 3000.
int64 PanelTotal(bool file_mode, int64 length, const std::string& count_text) {
  uint32 count = 0;
  if (!ConvertStringToUINT32(count_text.c_str(), count)) return cTotal_bad_count;
  if (length < 0) return file_mode ? cTotal_bad_file : cTotal_bad_pattern;
  return length * (int64)count;
}

std::string TotalText(int64 total) {
  if (total == cTotal_bad_count) return "Total bytes: Error (Bad count)";
  if (total == cTotal_bad_pattern) return "Total bytes: Error (Bad pattern)";
  if (total == cTotal_bad_file) return "Total bytes: Error (Bad file path)";
  return "Total bytes: " + FormatByteCount(total);
}

std::vector<std::string> TransmitStatusTexts(const ThroughputTxTestStatus_t& record) {
  std::vector<std::string> out;
  out.push_back(FormatByteCount((int64)record.BytesEnqueued()));
  out.push_back(FormatByteCount((int64)record.BytesSent()));
  TimingTexts(record, "Not yet sent", out);
  return out;
}

std::vector<std::string> ReceiveStatusTexts(const ThroughputRxTestStatus_t& record) {
  std::vector<std::string> out;
  out.push_back(FormatByteCount((int64)record.BytesReceived()));
  TimingTexts(record, "Not yet received", out);
  out.push_back(Count64Text(record.BitErrors()));
  out.push_back(Count64Text(record.DroppedBytes()));
  const uint32 delayed = record.DelayedPackets();
  char text[32];
  snprintf(text, sizeof text, "%u", delayed);
  out.push_back(delayed == 0xFFFFFFFF ? "N/A" : text);
  // Without a delayed packet there is nothing to average, so a count of 0 shows "0" but both
  // delays show "N/A".
  const bool delays = delayed != 0 && delayed != 0xFFFFFFFF;
  // The buffer can be reused because push_back has already made its own string from it.
  snprintf(text, sizeof text, "%u ms", record.AverageDelay());
  out.push_back(delays ? text : "N/A");
  snprintf(text, sizeof text, "%u ms", record.MaximumDelay());
  out.push_back(delays ? text : "N/A");
  return out;
}
