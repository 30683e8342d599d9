#pragma once
// Helpers of the log reader tests: writing a log file, parsing it into a
// file-mode cache, and loading the shipped HCI definitions so that packets
// decode by name.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "btlogwindow/btlogfileparser.h"
#include "btlogwindow/logfileentrycache.h"
#include "hcidefdb/hcidefdb.h"
#include "shippeddefinitions.h"
#include "hextext.h"
#include "testenv.h"

namespace logtest {

inline std::string WriteLog(const std::string& name, const std::string& text) {
  const std::string path = testenv::Dir() + "/" + name;
  testenv::WriteFile(path, text);
  return path;
}

struct ParseResult_t {
  status_t status = 0;
  std::string error_text;
  std::unique_ptr<LogFileEntryCache_t> cache;
};

// Parses the text (as a file) into a new file-mode cache with the window at
// first_index.
inline ParseResult_t ParseText(const std::string& text, int32 first_index = 0) {
  ParseResult_t result;
  result.cache = std::make_unique<LogFileEntryCache_t>(false);
  result.cache->SetFirstPacketIndex(first_index);
  const std::string path = WriteLog("parse.txt", text);
  BTLogFileParser_t parser;
  result.status = parser.Parse(path.c_str(), result.cache.get());
  result.error_text = parser.ErrorText();
  return result;
}

inline std::string Bytes(const BTTransportPacket_t* packet) {
  return testenv::HexText(packet->Data(), (size_t)packet->Size());
}

// The lines of text around the line an error text names, for a failure
// message.
inline std::string LinesAround(const std::string& text, const std::string& error_text) {
  const size_t at = error_text.find("line ");
  if (at == std::string::npos) return "";
  const int line = std::atoi(error_text.c_str() + at + 5);
  std::string out;
  int number = 1;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (number >= line - 12 && number <= line + 2)
      out += std::to_string(number) + ": " + text.substr(start, std::min<size_t>(end - start, 160)) + "\n";
    start = end + 1;
    number++;
  }
  return out;
}

// The shipped HCI definitions, loaded once per process (tests/support).
using testenv::LoadShippedHCIDefinitions;

}  // namespace logtest
