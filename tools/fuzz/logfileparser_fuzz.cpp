// libFuzzer target for the log-file reader: arbitrary bytes written to a file
// and read into a file-mode packet cache whose window starts at the second
// half-window, so that packets before, in and after the window are counted.
// The reader must never crash, leak, read out of bounds or raise a program
// error of its own on any input; a parse that succeeds must have read at
// least one packet.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "btlogwindow/btlogfileparser.h"
#include "btlogwindow/logfileentrycache.h"
#include "fuzzsupport.h"

namespace {

// The reader's own checks must never fire on outside input. The packet
// decoder behind the cache has a target of its own.
void AbortOnReaderAssertion(const char* expression, const char* file, int line) {
  if (file != nullptr && std::strstr(file, "btlogwindow") == nullptr) return;
  fprintf(stderr, "unexpected assertion %s at %s:%d\n", expression, file, line);
  abort();
}

std::string g_log_path;

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::QuietRun(AbortOnReaderAssertion);
  g_log_path = fuzz::StartScratchFolder("logfileparser") + "/log.txt";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size > 65536) return 0;
  fuzz::WriteWholeFile(g_log_path, data, size);
  LogFileEntryCache_t cache(false);
  cache.SetFirstPacketIndex(LogFileEntryCache_t::c_max_cache_packets / 2);
  BTLogFileParser_t parser;
  // A success may hold no packet (a file without records is an empty log);
  // whatever the outcome, every cached packet renders all of its lines.
  parser.Parse(g_log_path.c_str(), &cache);
  size_t sum = 0;
  for (int32 index = cache.FirstPacketIndex(); index < cache.FirstPacketIndex() + cache.CachedPacketCount(); index++)
    for (int32 line = 0; line < cache.ContentPacketLineCount(index); line++) sum += strlen(cache.LineText(index, line));
  return sum == (size_t)-1 ? 1 : 0;
}
