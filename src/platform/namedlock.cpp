/*
 * Implements named locks shared between processes with flock on three files per name, which stay
 * on disk, so a lock's existence is judged by who holds flocks and not by which files are present.
 * Create and Open share one path: pick the folder, encode the name, take the guard, probe and
 * share the handles file, then open the owner file. Wait and Release work on the owner file alone
 * and count nested ownership in the object. Failures become NTSTATUS-like values built from
 * Win32-style errors. A handle must be open before Wait, and Close ends ownership before it gives
 * up the handle.
 */
#include "platform/namedlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/oserror.h"

namespace {

constexpr uint32_t cERROR_NOT_OWNER = 288;
// Longest stem we accept: the folder's file names must stay well below NAME_MAX.
constexpr size_t cMaxStemLength = 200;

// Sets the top bits to 0xC and keeps the low 28 bits of the error: 288 (0x120) gives 0xC0000120.
// Errors carried as ePLATFORM_ERRNO_BASE + errno fit in those 28 bits too.
status_t StatusOf(uint32_t error) { return (status_t)(0xC0000000u | (error & 0x0FFFFFFFu)); }

status_t StatusOfErrno(int error_number) { return StatusOf(PlatformSetLastErrorFromErrno(error_number)); }

// Opens a file of the lock folder without following links.
int OpenLockFile(const std::string& path, bool create) {
  // Without O_CLOEXEC a program started by exec would inherit the descriptor, and with it the
  // flock, keeping the lock alive after this process had ended.
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Retries when a signal interrupts the call, so a blocking wait continues through signals. On any
// other failure errno is left for the caller, which tells EWOULDBLOCK (held elsewhere) from a real
// error.
int Flock(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Holds the guard lock of one name for its lifetime.
class Guard {
 public:
  // Blocks until the guard is free. With create false a missing guard file leaves the object not
  // held, so callers must check Held().
  Guard(const std::string& stem, bool create) {
    m_fd = OpenLockFile(stem + ".guard", create);
    if (m_fd >= 0 && Flock(m_fd, LOCK_EX) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~Guard() {
    if (m_fd >= 0) ::close(m_fd);  // closing drops the flock
  }
  bool Held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// lstat does not follow a symbolic link, so a link to a folder is refused as well. Any group or
// other permission bit disqualifies the folder: 0750 & 077 is 050, not 0.
bool UsableFolder(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool MakeFolder(const std::string& path) {
  // An existing folder is accepted here only to be checked next, since it may belong to another
  // user or have a wider mode.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return UsableFolder(path);
}

}  // namespace

// The folders tried, in order.
static std::vector<std::string> LockFolderCandidates() {
  std::vector<std::string> folders;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') folders.push_back(std::string(runtime) + "/harpwise");
  folders.push_back("/tmp/harpwise-" + std::to_string((unsigned long)::geteuid()));
  return folders;
}

std::string NamedLock_t::LockFolder() {
  // The first usable folder wins and the choice is made anew on each call. Processes share a lock
  // only when they arrive at the same folder.
  for (const std::string& folder : LockFolderCandidates())
    if (MakeFolder(folder)) return folder;
  return std::string();
}

std::string NamedLock_t::LockFolderProblem() {
  if (!LockFolder().empty()) return std::string();
  std::string text = "no lock folder of this user's own can be used:";
  for (const std::string& folder : LockFolderCandidates()) {
    struct stat st;
    std::string why;
    if (::lstat(folder.c_str(), &st) != 0) {
      why = std::string("it cannot be made (") + std::strerror(errno) + ")";
    } else if (!S_ISDIR(st.st_mode)) {
      why = "it is not a folder";
    } else if (st.st_uid != ::geteuid()) {
      why = "it belongs to user " + std::to_string((unsigned long)st.st_uid);
    } else {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
      why = std::string("others may use it (mode ") + mode + ")";
    }
    text += " " + folder + ": " + why + ";";
  }
  // Turns the last ';' into a full stop. The text cannot be empty, because the /tmp candidate is
  // in the list whatever the environment says.
  text.back() = '.';
  return text;
}

std::string NamedLock_t::EncodeName(const char* name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned so that c >> 4 stays within 0 to 15 for values above 127. "a/b"
  // becomes "a%2Fb"; '%' itself is escaped, so two different names never share a stem.
  for (const unsigned char* p = (const unsigned char*)name; *p; p++) {
    unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += (char)c;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

NamedLock_t::~NamedLock_t() { Close(); }

bool NamedLock_t::Exists(const char* name) {
  if (name == nullptr || *name == 0) return false;
  std::string folder = LockFolder();
  std::string stem_name = EncodeName(name);
  // The limit applies to the encoded name, where an escaped byte counts three: 67 such bytes make
  // 201 and are refused.
  if (folder.empty() || stem_name.size() > cMaxStemLength) return false;
  std::string stem = folder + "/" + stem_name;
  Guard guard(stem, false);
  if (!guard.Held()) return false;  // no guard file: the lock was never made
  int fd = OpenLockFile(stem + ".handles", false);
  if (fd < 0) return false;
  bool exists = false;
  // Every open handle holds a shared lock, so an exclusive attempt fails with EWOULDBLOCK exactly
  // while one is held. If it succeeds nobody has the lock open, and closing the descriptor drops
  // the probe.
  if (Flock(fd, LOCK_EX | LOCK_NB) != 0) {
    exists = (errno == EWOULDBLOCK);
  }
  ::close(fd);
  return exists;
}

status_t NamedLock_t::Open(const char* name) { return OpenFiles(name, false, nullptr, false); }

status_t NamedLock_t::Create(const char* name, bool initially_owned, bool* already_existed) {
  return OpenFiles(name, true, already_existed, initially_owned);
}

status_t NamedLock_t::OpenFiles(const char* name, bool create, bool* already_existed, bool take_ownership) {
  if (already_existed != nullptr) *already_existed = false;
  // The former handle is given up even if the new open then fails.
  if (IsOpen()) Close();
  if (name == nullptr || *name == 0) return StatusOf(ERROR_INVALID_NAME);
  std::string folder = LockFolder();
  if (folder.empty()) return StatusOf(ERROR_ACCESS_DENIED);
  std::string stem_name = EncodeName(name);
  if (stem_name.size() > cMaxStemLength) return StatusOf(ERROR_FILENAME_EXCED_RANGE);
  std::string stem = folder + "/" + stem_name;

  // Held until the function returns, so the probe, the conversion to a shared lock and the first
  // taking of ownership appear as one step to other openers.
  Guard guard(stem, true);
  if (!guard.Held()) return StatusOfErrno(errno);

  int handles = OpenLockFile(stem + ".handles", true);
  if (handles < 0) return StatusOfErrno(errno);
  bool existed;
  if (Flock(handles, LOCK_EX | LOCK_NB) == 0) {
    existed = false;
  } else if (errno == EWOULDBLOCK) {
    existed = true;
  } else {
    status_t status = StatusOfErrno(errno);
    ::close(handles);
    return status;
  }
  if (!existed && !create) {
    ::close(handles);
    return StatusOf(ERROR_FILE_NOT_FOUND);
  }
  // Every holder keeps a shared lock; the guard keeps the conversion from
  // being seen half done.
  if (Flock(handles, LOCK_SH) != 0) {
    status_t status = StatusOfErrno(errno);
    ::close(handles);
    return status;
  }
  int owner = OpenLockFile(stem + ".owner", true);
  if (owner < 0) {
    status_t status = StatusOfErrno(errno);
    ::close(handles);
    return status;
  }
  // Members are set only once both descriptors are open, so an earlier return leaves the object
  // closed.
  m_name = name;
  m_handles_fd = handles;
  m_owner_fd = owner;
  m_owner_count = 0;
  if (create && take_ownership && !existed) {
    bool abandoned = false;
    if (TryTakeOwner(&abandoned)) m_owner_count = 1;
  }
  if (already_existed != nullptr) *already_existed = existed;
  return 0;
}

bool NamedLock_t::TryTakeOwner(bool* abandoned) {
  *abandoned = false;
  // Succeeds at once if this descriptor already holds the lock. On failure errno must reach the
  // caller unchanged, as Wait reads it.
  if (Flock(m_owner_fd, LOCK_EX | LOCK_NB) != 0) return false;
  // A release empties the file; a process id left in it belongs to an owner
  // that ended while holding the lock.
  char previous[32] = {0};
  ssize_t n = ::pread(m_owner_fd, previous, sizeof previous - 1, 0);
  if (n > 0 && std::atoi(previous) != 0) *abandoned = true;
  char mine[32];
  int length = std::snprintf(mine, sizeof mine, "%ld\n", (long)::getpid());
  // Emptied first so that a shorter id leaves no old digits behind: "678\n" written over "12345\n"
  // would read "678\n5\n".
  if (::ftruncate(m_owner_fd, 0) == 0) {
    if (::pwrite(m_owner_fd, mine, (size_t)length, 0) != length) {
      // The owner record is advisory (only the abandoned report reads it).
    }
  }
  return true;
}

NamedLockWait_t NamedLock_t::Wait(uint32_t timeout_ms) {
  if (!IsOpen()) return eNLW_failed;
  // Nested waits only count: after two successful waits the first Release leaves the lock owned
  // and the second frees it.
  if (m_owner_count > 0) {
    m_owner_count++;
    return eNLW_acquired;
  }
  bool abandoned = false;
  if (timeout_ms == cINFINITE) {
    if (Flock(m_owner_fd, LOCK_EX) != 0) return eNLW_failed;
    // Already held: this records the owner and tells an abandoned lock.
    if (!TryTakeOwner(&abandoned)) return eNLW_failed;
    m_owner_count = 1;
    return abandoned ? eNLW_abandoned : eNLW_acquired;
  }
  // flock has no time limit, so a limited wait polls. The steady clock keeps the deadline
  // unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (TryTakeOwner(&abandoned)) {
      m_owner_count = 1;
      return abandoned ? eNLW_abandoned : eNLW_acquired;
    }
    if (errno != EWOULDBLOCK) return eNLW_failed;
    auto now = std::chrono::steady_clock::now();
    // Checked after an attempt, so a timeout of 0 still tries once.
    if (now >= deadline) return eNLW_timeout;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(pause, left));
    // The pause doubles from 200 microseconds while below 5 ms, so it settles at 6.4 ms; the sleep
    // above is cut to the time left.
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

status_t NamedLock_t::Release() {
  if (m_owner_count <= 0) return StatusOf(cERROR_NOT_OWNER);
  if (--m_owner_count == 0) {
    // The record is emptied while the lock is still held; after unlocking, this could erase the id
    // of the next owner.
    if (::ftruncate(m_owner_fd, 0) != 0) {
      // An owner record left behind only makes the next owner report "abandoned".
    }
    Flock(m_owner_fd, LOCK_UN);
  }
  return 0;
}

void NamedLock_t::Close() {
  if (m_owner_count > 0) {
    // Collapses nested ownership so that a single Release frees the lock, whatever the count was.
    m_owner_count = 1;
    Release();
  }
  if (m_owner_fd >= 0) ::close(m_owner_fd);
  if (m_handles_fd >= 0) ::close(m_handles_fd);
  // Resetting to -1 makes a second Close, such as the destructor's, do nothing and not close a
  // descriptor number that has been reused.
  m_owner_fd = -1;
  m_handles_fd = -1;
  m_name.clear();
}
