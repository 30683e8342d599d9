#pragma once
// The texts and text rules of the throughput test window that need no
// window: hex patterns, the panel totals and the shown status values.
#include <string>
#include <vector>

#include "throughputtests/throughputteststatus.h"
#include "win32support/supportdefs.h"

// Two hex digits per byte, each pair followed by the end of the text or by
// exactly one blank ("00 01 02", one trailing blank accepted); the empty text
// is a pattern of 0 bytes. False for anything else.
bool ParseHexPattern(const std::string& text, std::vector<uint8>* bytes);
// "%02X" of each byte, one blank between bytes.
std::string HexPatternText(const uint8* bytes, size_t count);
// A hex text that parses becomes the text of its bytes (a zero byte ends it);
// one that does not stays as it is.
std::string HexToASCII(const std::string& text);
std::string ASCIIToHex(const std::string& text);

// Totals: -1 bad count, -2 bad pattern, -3 bad file path.
enum : int64 {
  cTotal_bad_count = -1,
  cTotal_bad_pattern = -2,
  cTotal_bad_file = -3
};
// length: the pattern length or the file size (-1 unusable); count_text the
// count edit's text.
int64 PanelTotal(bool file_mode, int64 length, const std::string& count_text);
std::string TotalText(int64 total);

// The value texts of a record, in the order of the window's result labels:
// transmit "Enqueued:", "Sent:", "Elapsed time:", "Avg. throughput:",
// "Cur. throughput:", "Min:", "Max:", "First byte time:", "Last byte time:";
// receive "Received:", the same seven timing values, "Bit errors:",
// "Dropped bytes:", "Delayed packets:", "Average delay", "Maximum delay:".
std::vector<std::string> TransmitStatusTexts(const ThroughputTxTestStatus_t& record);
std::vector<std::string> ReceiveStatusTexts(const ThroughputRxTestStatus_t& record);
