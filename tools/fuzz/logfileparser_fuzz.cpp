// libFuzzer target for the log-file reader: arbitrary bytes written to a file
// and read into a file-mode packet cache whose window starts at the second
// half-window, so that packets before, in and after the window are counted.
// The reader must never crash, leak, read out of bounds or raise a program
// error of its own on any input; a parse that succeeds must have read at
// least one packet.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "btlogwindow/btlogfileparser.h"
#include "btlogwindow/logfileentrycache.h"
#include "platform/appfolder.h"
#include "platform/boxpresenter.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"

namespace {

class QuietBoxPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override { return NoUserDefaultAnswer(request.buttons); }
};
QuietBoxPresenter_t g_quiet_boxes;

// The reader's own checks must never fire on outside input. The packet
// decoder behind the cache has a target of its own.
void AbortOnReaderAssertion(const char* expression, const char* file, int line) {
  if (file != nullptr && std::strstr(file, "btlogwindow") == nullptr) return;
  fprintf(stderr, "unexpected assertion %s at %s:%d\n", expression, file, line);
  abort();
}

std::string g_scratch;
std::string g_log_path;
void RemoveScratch() {
  if (g_scratch.empty()) return;
  unlink(g_log_path.c_str());
  unlink((g_scratch + "/debug.txt").c_str());
  rmdir(g_scratch.c_str());
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  SetBoxPresenter(&g_quiet_boxes);
  SetAssertObserver(AbortOnReaderAssertion);
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/logfileparser-fuzz-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) abort();
  g_scratch = templ;
  g_log_path = g_scratch + "/log.txt";
  atexit(RemoveScratch);
  PlatformSetProgramFolderOverride(g_scratch.c_str());
  SetDebugLogFile((g_scratch + "/debug.txt").c_str(), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size > 65536) return 0;
  FILE* file = fopen(g_log_path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size != 0) fwrite(data, 1, size, file);
  fclose(file);
  LogFileEntryCache_t cache(false);
  cache.SetFirstPacketIndex(LogFileEntryCache_t::c_max_cache_packets / 2);
  BTLogFileParser_t parser;
  const status_t status = parser.Parse(g_log_path.c_str(), &cache);
  if (success(status) && cache.PacketCount() == 0) abort();
  // Every cached packet renders all of its lines.
  size_t sum = 0;
  for (int32 index = cache.FirstPacketIndex(); index < cache.FirstPacketIndex() + cache.CachedPacketCount(); index++)
    for (int32 line = 0; line < cache.ContentPacketLineCount(index); line++) sum += strlen(cache.LineText(index, line));
  return sum == (size_t)-1 ? 1 : 0;
}
