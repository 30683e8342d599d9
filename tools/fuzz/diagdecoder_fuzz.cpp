// libFuzzer target for the diagnostics decoder: arbitrary bytes decoded as a
// diagnostics event, a diagnostics command or a running-counts record against
// the shipped definition files (HCIDef.txt and LMPDef.txt for the tunnelled
// packets). The input is copied into a buffer of exactly its size, so any read
// past the given length is caught; no input may crash, leak or raise an
// assertion.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/diagdecoder.h"
#include "hcidefdb/hcidefdb.h"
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

void AbortOnAssertion(const char* expression, const char* file, int line) {
  fprintf(stderr, "unexpected assertion %s at %s:%d\n", expression, file, line);
  abort();
}

class NullDecoder_t : public DiagDecoder_t {
 public:
  void DiagFieldDecoded(const char* name, uint32 value, bool has_value, const char* text,
                        const char* extra) override {
    // Touch the texts so that a bad pointer or a missing terminator shows.
    if (name != nullptr) m_sum += strlen(name);
    if (text != nullptr) m_sum += strlen(text);
    if (extra != nullptr) m_sum += strlen(extra);
    m_sum += value + (InLMPMessage() ? 1 : 0);
  }
  void RunningCountDecoded(const char* name, uint64 value, const char* extra) override {
    m_sum += strlen(name) + (size_t)value + (extra != nullptr ? strlen(extra) : 0);
  }
  size_t m_sum = 0;
};

const char* const c_files[] = {"HCIDef.txt", "LMPDef.txt", "DiagDef.txt"};
std::string g_scratch;
void RemoveScratch() {
  if (g_scratch.empty()) return;
  for (const char* name : c_files) unlink((g_scratch + "/" + name).c_str());
  unlink((g_scratch + "/debug.txt").c_str());
  rmdir(g_scratch.c_str());
}

void CopyShipped(const char* name) {
  // The shipped files sit in defs/ of the tree this target was built from.
  std::string here = __FILE__;
  const std::string source = here.substr(0, here.rfind("/tools/fuzz/")) + "/defs/" + name;
  FILE* in = fopen(source.c_str(), "rb");
  FILE* out = fopen((g_scratch + "/" + name).c_str(), "wb");
  if (in == nullptr || out == nullptr) abort();
  char buffer[8192];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, count, out);
  fclose(in);
  fclose(out);
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  SetBoxPresenter(&g_quiet_boxes);
  SetAssertObserver(AbortOnAssertion);
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/diagdecoder-fuzz-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) abort();
  g_scratch = templ;
  atexit(RemoveScratch);
  PlatformSetProgramFolderOverride(g_scratch.c_str());
  SetDebugLogFile((g_scratch + "/debug.txt").c_str(), true);
  for (const char* name : c_files) CopyShipped(name);
  if (!success(g_hcidef_db.Load()) || !success(g_lmpdef_db.Load()) || !success(g_diagdef_db.Load())) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size == 0 || size > 1024) return 0;
  // The first byte picks what the rest is.
  const uint8_t mode = data[0] % 3;
  std::vector<uint8_t> message(data + 1, data + size);
  message.shrink_to_fit();
  const int32 length = (int32)message.size();
  if (length == 0) return 0;
  NullDecoder_t decoder;
  switch (mode) {
    case 0:
      // Events are read as at most 63 bytes, shorter ones as if zeros followed.
      decoder.DecodeDiagEvent(message.data(), length < c_diag_message_size ? length : c_diag_message_size);
      break;
    case 1:
      decoder.DecodeDiagCommand(message.data(), length);
      break;
    default:
      decoder.DecodeDiagRunningCounts(message.data(), length);
      break;
  }
  return 0;
}
