// The program file, its folder and the per-user state folder. Usable from static
// constructors and from the assertion handler: no namespace-scope objects that
// need construction.
#include "platform/appfolder.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/oserror.h"

namespace {

pthread_mutex_t g_override_lock = PTHREAD_MUTEX_INITIALIZER;
// Null means no override, which differs from an override set to the empty string.
std::string* g_override = nullptr;  // never freed: read until the process ends

// Copies the text while the lock is held, so the caller keeps its own string even if another
// thread changes or removes the override right afterwards.
bool OverrideFolder(std::string& out) {
  pthread_mutex_lock(&g_override_lock);
  bool set = g_override != nullptr;
  if (set) out = *g_override;
  pthread_mutex_unlock(&g_override_lock);
  return set;
}

std::string HomeFolder() {
  const char* home = getenv("HOME");
  // An empty HOME counts as unset and falls through to the user database.
  if (home && *home) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  // A lookup that finds no entry still returns 0, so found is tested too. pw_dir points into the
  // local buffer, and the returned std::string copies it before the buffer goes away.
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return std::string();
}

// mkdir -p with the given mode for the folders it creates.
bool MakeFolders(const std::string& path, mode_t mode) {
  struct stat st;
  // An existing path is settled here and keeps its mode; this is also where the recursion over the
  // parents ends.
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  // Parents come first, since mkdir makes one level only. With just /home/u present,
  // /home/u/.local/state makes .local and then state. The slash > 0 test keeps the recursion from
  // reaching an empty path in front of the root.
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash), mode)) return false;
  if (mkdir(path.c_str(), mode) == 0) {
    // mkdir filters the mode through the umask; chmod sets exactly the mode asked for.
    chmod(path.c_str(), mode);
    return true;
  }
  // Another thread or process may have made the folder between the stat and the mkdir, which
  // counts as success.
  if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  PlatformSetLastErrorFromErrno(errno);
  return false;
}

}  // namespace

bool PlatformGetProgramPath(std::string& out) {
  std::string folder;
  // The override wins over the environment variable. An empty override skips the variable as well
  // and leads to the real path from /proc.
  if (!OverrideFolder(folder)) {
    const char* env = getenv("HARPWISE_PROGRAM_DIR");
    if (env && *env) folder = env;
  }
  if (!folder.empty()) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The root is handled apart to avoid a double slash: "/opt/x//" gives "/opt/x/harpwise", "/"
    // gives "/harpwise".
    out = folder == "/" ? "/harpwise" : folder + "/harpwise";
    return true;
  }
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t got = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (got < 0) {
      PlatformSetLastErrorFromErrno(errno);
      return false;
    }
    // readlink cuts a long path silently and adds no terminator, so a result that fills the buffer
    // may be incomplete. Only a shorter one is accepted; otherwise the buffer doubles from 256 up
    // to 65536 bytes.
    if ((size_t)got < buffer.size()) {
      buffer.resize((size_t)got);
      out = buffer;
      return true;
    }
    if (buffer.size() >= 65536) {
      PlatformSetLastErrorFromErrno(ENAMETOOLONG);
      return false;
    }
    buffer.resize(buffer.size() * 2);
  }
}

void PlatformSetProgramFolderOverride(const char* folder) {
  pthread_mutex_lock(&g_override_lock);
  if (folder) {
    if (g_override) {
      *g_override = folder;
    } else {
      g_override = new std::string(folder);
    }
  } else if (g_override) {
    // Readers copy the text under the same lock, so it can go now.
    delete g_override;
    g_override = nullptr;
  }
  pthread_mutex_unlock(&g_override_lock);
}

std::string PlatformUserStateFolder() {
  std::string base;
  const char* state = getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') {
    base = state;  // relative values are to be ignored
  } else {
    std::string home = HomeFolder();
    if (home.empty()) return std::string();
    base = home + "/.local/state";
  }
  std::string folder = base + "/harpwise";
  // The result is not checked: the path is returned even when the folder could not be made.
  MakeFolders(folder, 0700);
  return folder;
}

bool PlatformFolderWritable(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Creating a file in a folder needs search permission as well as write permission. AT_EACCESS
  // tests with the effective user, the one that file creation uses.
  return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::string PlatformWritableProgramFolder() {
  std::string path;
  if (PlatformGetProgramPath(path)) {
    size_t slash = path.find_last_of('/');
    // A path without a slash lies in the current folder, and "/harpwise" must give "/" rather than
    // an empty string.
    std::string folder = slash == std::string::npos ? std::string(".")
                         : slash == 0               ? std::string("/")
                                                    : path.substr(0, slash);
    if (PlatformFolderWritable(folder)) return folder;
  }
  return PlatformUserStateFolder();
}
