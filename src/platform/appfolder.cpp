// TEMPORARY STUB - replaced by the real implementation.
#include "platform/appfolder.h"
#include <unistd.h>
#include <climits>
#include <cstdlib>
static std::string g_override;
bool PlatformGetProgramPath(std::string& out) {
  const char* env = getenv("HARPWISE_PROGRAM_DIR");
  if (!g_override.empty()) { out = g_override + "/harpwise"; return true; }
  if (env && *env) { out = std::string(env) + "/harpwise"; return true; }
  char buf[PATH_MAX]; ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return false; buf[n] = 0; out = buf; return true;
}
void PlatformSetProgramFolderOverride(const char* f) { g_override = f ? f : ""; }
std::string PlatformUserStateFolder() { return "/tmp"; }
bool PlatformFolderWritable(const std::string& f) { return access(f.c_str(), W_OK) == 0; }
std::string PlatformWritableProgramFolder() { std::string p; PlatformGetProgramPath(p); return p.substr(0, p.rfind('/')); }
