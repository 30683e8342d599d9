#pragma once
// What the fuzz targets share: boxes answered at once and silently, an abort
// on any assertion outside input must never raise, and a scratch folder of the
// run's own that holds the debug log and the files a target reads, and goes
// when the run ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/appfolder.h"
#include "platform/boxpresenter.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"

namespace fuzz {

class QuietBoxPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override { return NoUserDefaultAnswer(request.buttons); }
};

inline void AbortOnAssertion(const char* expression, const char* file, int line) {
  fprintf(stderr, "unexpected assertion %s at %s:%d\n", expression, file, line);
  abort();
}

// A target's own check of what it was given back: a failure is a finding.
inline void Check(bool condition) {
  if (!condition) abort();
}

// From now on every box answers silently and every assertion goes to observer.
inline void QuietRun(AssertObserver_t observer = AbortOnAssertion) {
  static QuietBoxPresenter_t boxes;
  SetBoxPresenter(&boxes);
  SetAssertObserver(observer);
}

// A new folder "<target>-fuzz-XXXXXX" in the temporary folder, or an empty
// name when none can be made.
inline std::string MakeScratchFolder(const char* target) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + target + "-fuzz-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return std::string();
  return templ;
}

// The program folder and the debug log move into folder, which is removed
// with all it holds when the run ends.
inline void UseScratchFolder(const std::string& folder) {
  static std::string s_folder;
  s_folder = folder;
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(s_folder, ignored);
  });
  PlatformSetProgramFolderOverride(folder.c_str());
  SetDebugLogFile((folder + "/debug.txt").c_str(), true);
}

// A scratch folder in use (see above); the run aborts when none can be made.
inline std::string StartScratchFolder(const char* target) {
  const std::string folder = MakeScratchFolder(target);
  if (folder.empty()) abort();
  UseScratchFolder(folder);
  return folder;
}

// A file at path that holds exactly the given bytes.
inline void WriteWholeFile(const std::string& path, const void* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size != 0) fwrite(data, 1, size, file);
  fclose(file);
}

// The shipped definition file name, from defs/ of the tree this target was
// built from, copied into folder.
inline void CopyShippedDefinition(const char* name, const std::string& folder) {
  const std::string source = std::string(HARPWISE_SOURCE_DIR) + "/defs/" + name;
  FILE* in = fopen(source.c_str(), "rb");
  FILE* out = fopen((folder + "/" + name).c_str(), "wb");
  if (in == nullptr || out == nullptr) abort();
  char buffer[8192];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, count, out);
  fclose(in);
  fclose(out);
}

}  // namespace fuzz
