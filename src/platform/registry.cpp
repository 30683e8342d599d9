// The file-backed key/value store (see registry.h for the layout and the file
// format).
//
// This code runs during static initialisation (the clock reads its calibration
// from a static constructor), so it keeps no namespace-scope objects that need
// construction: every state it needs is computed per call.
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/oserror.h"

namespace {

// Maps each key path to a folder below a scope root and keeps that key's values in one small text
// file, read whole and written whole on each call. Public functions split and check the path, walk
// the folders one component at a time ignoring case, then parse the values file into a list of
// entries. Writers hold the key folder's lock from before the load until after the store; readers
// take no lock and rely on the file being replaced by rename. Nothing is cached between calls, so
// the file system is the only shared state. Failures set the last error and return the matching
// status.
const char cValuesFile[] = ".hwreg.values";
const char cLockFile[] = ".hwreg.lock";
const char cTempPattern[] = ".hwreg.tmp.XXXXXX";
const char cDeletePattern[] = ".hwreg.del.XXXXXX";
const char cReservedPrefix[] = ".hwreg.";
const char cHeaderLine[] = "HWREG 1";

// ---- statuses --------------------------------------------------------------
// The platform layer builds its statuses itself: 0xC0000000 | Win32 error.
status_t StatusOfError(uint32_t error) { return (status_t)(0xC0000000u | (error & 0x0FFFFFFFu)); }

// Sets the last error and builds the status from the same code, so the two agree whichever one a
// caller looks at.
status_t Fail(uint32_t error) {
  PlatformSetLastError(error);
  return StatusOfError(error);
}

// The errors named here get fixed codes because callers depend on them: MakeKeyFolder, for one,
// creates a folder only on exactly ERROR_FILE_NOT_FOUND. A read-only file system counts as denied
// access, and everything else goes through the platform's own errno mapping.
status_t FailErrno(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM:
    case EROFS:
      return Fail(ERROR_ACCESS_DENIED);
    case ENOENT:
      return Fail(ERROR_FILE_NOT_FOUND);
    default:
      return StatusOfError(PlatformSetLastErrorFromErrno(error_number));
  }
}

const status_t cOk = 0;

// ---- names -----------------------------------------------------------------
char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// Registry names compare without regard to case; only ASCII letters fold, other
// bytes (UTF-8 sequences included) must match exactly.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// Orders names for RegEnumSubkeys by folded bytes, and a name that is a prefix of another comes
// first, so "ab" sorts before "ABC". The bytes are compared as unsigned, which puts UTF-8
// sequences after ASCII instead of before it.
bool LessNoCase(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = (unsigned char)FoldCase(a[i]), y = (unsigned char)FoldCase(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Only the name is folded, so cReservedPrefix must stay in lower case for ".HWREG.x" to be
// recognised as reserved.
bool IsReservedName(const char* name) {
  size_t n = sizeof(cReservedPrefix) - 1;
  if (strlen(name) < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (FoldCase(name[i]) != cReservedPrefix[i]) return false;
  }
  return true;
}

// Splits "A\B\C" into its components. The empty path (or null) is the scope's
// root. Components that could leave the root or name the store's own files are
// refused.
status_t SplitKeyPath(const char* key, std::vector<std::string>& parts) {
  parts.clear();
  if (key == nullptr || *key == 0) return cOk;
  const char* start = key;
  for (;;) {
    const char* end = strchr(start, '\\');
    std::string part(start, end ? (size_t)(end - start) : strlen(start));
    // An empty component also arises from a leading, doubled or trailing backslash: "A\B\" splits
    // into "A", "B" and "" and is refused. The parts are cleared on refusal, so a caller never
    // gets half a path.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        IsReservedName(part.c_str())) {
      parts.clear();
      return Fail(ERROR_INVALID_NAME);
    }
    parts.push_back(part);
    if (!end) break;
    start = end + 1;
  }
  return cOk;
}

// ---- scope roots -----------------------------------------------------------
std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  // pw_dir points into the local buffer, so it has to be copied into the returned string before
  // this function ends. With neither HOME nor a passwd entry the result is empty, which
  // RegScopeRoot passes on as "no root".
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return std::string();
}

mode_t FolderMode(RegScope_t scope) { return scope == eREG_user ? 0700 : 0755; }
mode_t FileMode(RegScope_t scope) { return scope == eREG_user ? 0600 : 0644; }

// Uses lstat, so a symbolic link to a folder does not count as a folder. Keys below the root are
// therefore real directories only, while the root itself is checked with stat and may be a link.
bool IsFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; folders it creates get the scope's mode exactly (whatever the umask).
status_t MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return cOk;
    return FailErrno(ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  // The recursion creates the parents first. It stops at a path such as "/a", where the slash is
  // at position 0, and at a relative name without a slash, since neither has a parent left to
  // create.
  if (slash != std::string::npos && slash > 0) {
    status_t status = MakeFolders(path.substr(0, slash), mode);
    if (!success(status)) return status;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    // errno is saved because the stat below may overwrite it. EEXIST with a folder in place means
    // another process created it in the meantime, which is just as good as creating it here.
    int error_number = errno;
    if (error_number == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return cOk;
    return FailErrno(error_number);
  }
  // mkdir applies the umask: a mode of 0755 under umask 077 yields 0700, which would shut other
  // users out of the machine scope. The explicit chmod restores the intended mode.
  chmod(path.c_str(), mode);
  return cOk;
}

// ---- locks -----------------------------------------------------------------
// flock on the lock file of a key folder; released when destroyed.
class FolderLock_t {
 public:
  FolderLock_t() = default;
  ~FolderLock_t() {
    if (m_fd >= 0) close(m_fd);  // closing releases the lock
  }
  // A copy would hold the same descriptor and close it a second time, by when the number may
  // belong to another file.
  FolderLock_t(const FolderLock_t&) = delete;
  FolderLock_t& operator=(const FolderLock_t&) = delete;

  // Waits without a time limit until the lock is free. Call it once per object, as m_fd holds a
  // single descriptor. If flock fails, the descriptor stays in m_fd and the destructor closes it.
  status_t Lock(const std::string& folder, mode_t mode) {
    // The lock sits on a file of its own because StoreValues replaces the values file by rename. A
    // lock on the values file would stay with the old inode, and the next writer would lock the
    // new one without waiting.
    std::string path = folder + "/" + cLockFile;
    m_fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (m_fd < 0) return FailErrno(errno);
    fchmod(m_fd, mode);  // whatever the umask; fails harmlessly on a file of another owner
    while (flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) return FailErrno(errno);
    }
    return cOk;
  }

 private:
  int m_fd = -1;
};

// ---- key folders -----------------------------------------------------------
// Finds the sub-folder of `folder` named `part` without regard to case. An exact
// match wins; otherwise the first case-insensitive match. Reserved names (the
// store's own files) never match.
status_t FindChild(const std::string& folder, const std::string& part, std::string& found) {
  // The direct probe settles the usual case without scanning the directory, and makes the exact
  // spelling win when folders such as "Foo" and "foo" both exist.
  if (IsFolder(folder + "/" + part)) {
    found = part;
    return cOk;
  }
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    int error_number = errno;
    if (error_number == ENOENT || error_number == ENOTDIR) return Fail(ERROR_FILE_NOT_FOUND);
    return FailErrno(error_number);
  }
  // The result starts as "not found", so running off the end of the directory reports a missing
  // key. Callers count on this status to tell an absent folder from a real failure.
  status_t status = Fail(ERROR_FILE_NOT_FOUND);
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || IsReservedName(name)) continue;
    std::string candidate(name);
    if (!SameName(candidate, part)) continue;
    // Some file systems leave d_type as DT_UNKNOWN, and then an lstat decides. Symbolic links and
    // plain files are passed over, and the scan goes on in case a folder with a matching name
    // follows.
    bool folder_entry = entry->d_type == DT_DIR ||
                        (entry->d_type == DT_UNKNOWN && IsFolder(folder + "/" + candidate));
    if (!folder_entry) continue;
    found = candidate;
    status = cOk;
    break;
  }
  closedir(dir);
  return status;
}

// The folder of an existing key; the status of ERROR_FILE_NOT_FOUND when the key
// (or the scope root) does not exist.
status_t FindKeyFolder(RegScope_t scope, const char* key, std::string& folder) {
  std::vector<std::string> parts;
  status_t status = SplitKeyPath(key, parts);
  if (!success(status)) return status;
  folder = RegScopeRoot(scope);
  if (folder.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  struct stat st;  // the root itself may be a symbolic link
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_FILE_NOT_FOUND);
  for (const std::string& part : parts) {
    std::string name;
    status = FindChild(folder, part, name);
    if (!success(status)) return status;
    folder += "/" + name;
  }
  return cOk;
}

// The folder of a key, created (with its parents) when absent. A new folder
// takes the spelling given; an existing one is found without regard to case.
status_t MakeKeyFolder(RegScope_t scope, const char* key, std::string& folder) {
  std::vector<std::string> parts;
  status_t status = SplitKeyPath(key, parts);
  if (!success(status)) return status;
  folder = RegScopeRoot(scope);
  mode_t mode = FolderMode(scope);
  status = MakeFolders(folder, mode);
  if (!success(status)) return status;
  for (const std::string& part : parts) {
    std::string name;
    status = FindChild(folder, part, name);
    if (!success(status)) {
      // Only "not found" leads on to creation. Any other failure, such as a parent that may not be
      // read, is returned, since the folder might exist under another spelling.
      if ((uint32_t)status != (uint32_t)StatusOfError(ERROR_FILE_NOT_FOUND)) return status;
      // Two processes creating "Foo" and "FOO" at once must end up with one
      // folder: look again and create under the parent's lock.
      FolderLock_t lock;
      // The lock belongs to the parent folder and is held for this one component, as the object
      // goes out of scope before the next loop pass. Components that already exist are found
      // without taking a lock.
      status = lock.Lock(folder, FileMode(scope));
      if (!success(status)) return status;
      status = FindChild(folder, part, name);
      if (!success(status)) {
        name = part;
        std::string path = folder + "/" + name;
        if (mkdir(path.c_str(), mode) != 0) {
          int error_number = errno;
          // EEXIST is accepted only when a real folder is there. A plain file or a symbolic link
          // with the key's name makes the creation fail.
          if (error_number != EEXIST || !IsFolder(path)) return FailErrno(error_number);
        } else {
          chmod(path.c_str(), mode);
        }
      }
    }
    folder += "/" + name;
  }
  return cOk;
}

// Removes a folder tree without following symbolic links.
void RemoveTreeAt(int parent_fd, const char* name) {
  // Opening relative to parent_fd with O_NOFOLLOW keeps the walk inside the tree: a symbolic link
  // is not opened as a directory. When the open fails, the rmdir at the end is still tried, which
  // is enough for an empty folder.
  int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = fdopendir(fd);
    if (dir) {
      while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        // Each entry is first removed as a file, which for a symbolic link deletes the link and
        // not its target. Linux answers EISDIR for a directory where POSIX names EPERM, so either
        // one leads to the recursion.
        if (unlinkat(fd, entry->d_name, 0) != 0 && (errno == EISDIR || errno == EPERM)) {
          RemoveTreeAt(fd, entry->d_name);
        }
      }
      closedir(dir);  // closes fd
    } else {
      close(fd);
    }
  }
  // Succeeds only once the folder is empty. Errors are not reported, so a tree that cannot be
  // removed completely stays behind in part.
  unlinkat(parent_fd, name, AT_REMOVEDIR);
}

// ---- the values file -------------------------------------------------------
struct Entry_t {
  std::string name;
  RegValue_t value;
};

const char kHexDigits[] = "0123456789abcdef";

// Tabs and line feeds inside a name or text become two-character escapes, so raw ones in the file
// serve only as separators and ParseValues can split before unescaping. The byte 0x1B, for
// example, is written as \x1b. Bytes from 0x80 up pass through unchanged.
void AppendEscaped(std::string& out, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    uint8_t c = data[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 15];
        } else {
          out += (char)c;
        }
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The inverse of AppendEscaped, though it also accepts upper-case hex digits and unescaped control
// bytes. A lone backslash at the end, an unknown escape or a cut-off \x fails, and out may then
// hold the bytes decoded so far.
bool Unescape(const char* p, const char* end, std::vector<uint8_t>& out) {
  out.clear();
  while (p < end) {
    char c = *p++;
    if (c != '\\') {
      out.push_back((uint8_t)c);
      continue;
    }
    if (p >= end) return false;
    char e = *p++;
    switch (e) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'x': {
        if (end - p < 2) return false;
        int hi = HexValue(p[0]), lo = HexValue(p[1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back((uint8_t)(hi * 16 + lo));
        p += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool ParseHexBytes(const char* p, const char* end, std::vector<uint8_t>& out) {
  out.clear();
  if ((end - p) % 2 != 0) return false;
  for (; p < end; p += 2) {
    int hi = HexValue(p[0]), lo = HexValue(p[1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back((uint8_t)(hi * 16 + lo));
  }
  return true;
}

// Decimal or 0x-prefixed hexadecimal, no sign, no blanks, within `max`.
bool ParseNumber(const char* p, const char* end, uint64_t max, uint64_t& out) {
  if (p >= end) return false;
  uint64_t value = 0;
  // The prefix counts only when at least one digit follows. A bare "0x" takes the decimal branch
  // and fails there on the "x".
  if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    for (; p < end; ++p) {
      int digit = HexValue(*p);
      // Tested before multiplying so the value cannot wrap. With a max of 0xFFFFFFFF the limit is
      // 0x0FFFFFFF: one more digit takes that to at most 0xFFFFFFFF, while 0x10000000 can take no
      // further digit.
      if (digit < 0 || value > (max >> 4)) return false;
      value = value * 16 + (uint64_t)digit;
    }
  } else {
    for (; p < end; ++p) {
      if (*p < '0' || *p > '9') return false;
      uint64_t digit = (uint64_t)(*p - '0');
      // The same guard in decimal, exact to the last digit. For a max of 4294967295, the value
      // 429496729 may be followed by 5, as (max - 5) / 10 is 429496729, but not by 6, where the
      // quotient drops to 429496728. It needs a max of at least 9, or the subtraction would wrap.
      if (value > (max - digit) / 10) return false;
      value = value * 10 + digit;
    }
  }
  // The hexadecimal guard is exact only when max ends in an F digit. For a max of 100 it would let
  // 0x6F (111) through, and this check catches that.
  if (value > max) return false;
  out = value;
  return true;
}

const char* TypeWord(RegType_t type) {
  switch (type) {
    case eREGT_none: return "none";
    case eREGT_sz: return "sz";
    case eREGT_binary: return "binary";
    case eREGT_dword: return "dword";
    case eREGT_qword: return "qword";
  }
  return nullptr;
}

bool TypeFromWord(const std::string& word, RegType_t& type) {
  static const RegType_t cTypes[] = {eREGT_none, eREGT_sz, eREGT_binary, eREGT_dword, eREGT_qword};
  for (RegType_t candidate : cTypes) {
    if (word == TypeWord(candidate)) {
      type = candidate;
      return true;
    }
  }
  return false;
}

// Starts from the last byte, which is the most significant: 78 56 34 12 gives 0x12345678. This
// does not depend on the machine's byte order. Empty data gives 0, and more than 8 bytes would
// push the top ones out.
uint64_t LoadLE(const std::vector<uint8_t>& data) {
  uint64_t value = 0;
  for (size_t i = data.size(); i-- > 0;) value = (value << 8) | data[i];
  return value;
}

void StoreLE(uint64_t value, size_t size, std::vector<uint8_t>& data) {
  data.resize(size);
  for (size_t i = 0; i < size; ++i) data[i] = (uint8_t)(value >> (8 * i));
}

// The gate in front of FormatValues: RegSetValue refuses whatever fails here, so a type without a
// word (where TypeWord returns null) or a dword that is not 4 bytes long never gets written.
// GetTyped applies it again when reading.
bool ValidValue(const RegValue_t& value) {
  switch (value.type) {
    case eREGT_none:
    case eREGT_sz:
    case eREGT_binary:
      return true;
    case eREGT_dword:
      return value.data.size() == 4;
    case eREGT_qword:
      return value.data.size() == 8;
  }
  return false;
}

// Builds the complete file text. A dword named "Volume" with the value 80 becomes "Volume", tab,
// "dword", tab, "0x00000050". Entries keep the order of the vector, which is what preserves
// creation order across rewrites.
std::string FormatValues(const std::vector<Entry_t>& entries) {
  std::string text = cHeaderLine;
  text += '\n';
  for (const Entry_t& entry : entries) {
    AppendEscaped(text, (const uint8_t*)entry.name.data(), entry.name.size());
    text += '\t';
    text += TypeWord(entry.value.type);
    text += '\t';
    const std::vector<uint8_t>& data = entry.value.data;
    char number[24];
    switch (entry.value.type) {
      case eREGT_sz:
        AppendEscaped(text, data.data(), data.size());
        break;
      case eREGT_dword:
        snprintf(number, sizeof number, "0x%08X", (unsigned)LoadLE(data));
        text += number;
        break;
      case eREGT_qword:
        snprintf(number, sizeof number, "0x%016llX", (unsigned long long)LoadLE(data));
        text += number;
        break;
      default:
        for (uint8_t byte : data) {
          text += kHexDigits[byte >> 4];
          text += kHexDigits[byte & 15];
        }
    }
    text += '\n';
  }
  return text;
}

// All or nothing: one bad line rejects the whole file, because a writer that skipped it would drop
// that value at its next store. A zero-length file counts as having no values, but any other text
// must begin with the exact header line.
bool ParseValues(const std::string& text, std::vector<Entry_t>& entries) {
  entries.clear();
  if (text.empty()) return true;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // A last line without a line feed is accepted. pos then becomes one past the size and the loop
    // ends.
    if (eol == std::string::npos) eol = text.size();
    const char* line = text.data() + pos;
    const char* end = text.data() + eol;
    pos = eol + 1;
    if (first) {
      first = false;
      if (std::string(line, end) != cHeaderLine) return false;
      continue;
    }
    if (line == end) continue;  // blank line
    const char* tab1 = (const char*)memchr(line, '\t', (size_t)(end - line));
    if (!tab1) return false;
    // Only the first two tabs separate fields. A further raw tab belongs to the data, where sz
    // text keeps it and the number and hex parsers refuse it.
    const char* tab2 = (const char*)memchr(tab1 + 1, '\t', (size_t)(end - tab1 - 1));
    if (!tab2) return false;
    Entry_t entry;
    std::vector<uint8_t> name;
    if (!Unescape(line, tab1, name)) return false;
    entry.name.assign(name.begin(), name.end());
    if (!TypeFromWord(std::string(tab1 + 1, tab2), entry.value.type)) return false;
    const char* data = tab2 + 1;
    uint64_t number = 0;
    switch (entry.value.type) {
      case eREGT_sz:
        if (!Unescape(data, end, entry.value.data)) return false;
        break;
      case eREGT_dword:
        if (!ParseNumber(data, end, 0xFFFFFFFFull, number)) return false;
        StoreLE(number, 4, entry.value.data);
        break;
      case eREGT_qword:
        if (!ParseNumber(data, end, ~0ull, number)) return false;
        StoreLE(number, 8, entry.value.data);
        break;
      default:
        if (!ParseHexBytes(data, end, entry.value.data)) return false;
    }
    for (const Entry_t& existing : entries) {
      // Two names differing only in case are an error, since FindEntry would reach just the first
      // and the other could be neither read nor deleted.
      if (SameName(existing.name, entry.name)) return false;
    }
    entries.push_back(std::move(entry));
  }
  return !first;
}

// Reads a key's values; no file means no values. A file that is not in our
// format gives the status of ERROR_INVALID_DATA (and is left alone).
status_t LoadValues(const std::string& folder, std::vector<Entry_t>& entries) {
  entries.clear();
  std::string path = folder + "/" + cValuesFile;
  // No lock is needed to read: the descriptor refers to either the old file or the new one, and
  // both are complete, because StoreValues renames a finished file into place. O_NOFOLLOW makes
  // the open fail if the values file is a symbolic link.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return cOk;
    return FailErrno(errno);
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error_number = errno;
      close(fd);
      return FailErrno(error_number);
    }
    if (got == 0) break;
    text.append(buffer, (size_t)got);
  }
  close(fd);
  if (!ParseValues(text, entries)) {
    entries.clear();
    return Fail(ERROR_INVALID_DATA);
  }
  return cOk;
}

// Replaces the values file atomically: a temporary file in the same folder,
// written and synced, then renamed over the old one.
status_t StoreValues(const std::string& folder, const std::vector<Entry_t>& entries, mode_t mode) {
  std::string text = FormatValues(entries);
  std::string temp = folder + "/" + cTempPattern;
  // mkostemp writes the chosen name into temp, which the rename and unlink below use. The file
  // must be in the same folder because rename works only within one file system. It is created
  // with mode 0600, hence the fchmod for the machine scope.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return FailErrno(errno);
  int error_number = 0;
  if (fchmod(fd, mode) != 0) error_number = errno;
  size_t done = 0;
  while (error_number == 0 && done < text.size()) {
    // write may take only part of the text, so the loop continues from done. An interrupted call
    // is repeated, and any other error ends the loop through its condition.
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno != EINTR) error_number = errno;
      continue;
    }
    done += (size_t)put;
  }
  // The data has to reach the disk before the rename. Otherwise a crash could leave the new name
  // pointing to an empty or partial file with the old contents already gone.
  if (error_number == 0 && fsync(fd) != 0) error_number = errno;
  if (close(fd) != 0 && error_number == 0) error_number = errno;
  std::string path = folder + "/" + cValuesFile;
  if (error_number == 0 && rename(temp.c_str(), path.c_str()) != 0) error_number = errno;
  if (error_number != 0) {
    unlink(temp.c_str());
    return FailErrno(error_number);
  }
  return cOk;
}

const char* ValueName(const char* value_name) { return value_name ? value_name : ""; }

// Returns an iterator into the caller's own vector, so the match can be changed, moved from or
// erased in place, or end() when the name is absent.
std::vector<Entry_t>::iterator FindEntry(std::vector<Entry_t>& entries, const std::string& name) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const Entry_t& entry) { return SameName(entry.name, name); });
}

// Reads a value and checks its type; a value of another type gives the status
// of ERROR_INVALID_DATA.
status_t GetTyped(RegScope_t scope, const char* key, const char* value_name, RegType_t type, RegValue_t& out) {
  status_t status = RegGetValue(scope, key, value_name, out);
  if (!success(status)) return status;
  if (out.type != type || !ValidValue(out)) return Fail(ERROR_INVALID_DATA);
  return cOk;
}

}  // namespace

// The environment is read at every call, and a variable set to an empty string counts as unset. An
// empty result means that no home folder is known; FindKeyFolder and MakeFolders turn it into
// ERROR_PATH_NOT_FOUND.
std::string RegScopeRoot(RegScope_t scope) {
  const char* dir = getenv("HARPWISE_REGISTRY_DIR");
  if (dir && *dir) return std::string(dir) + (scope == eREG_user ? "/user" : "/machine");
  if (scope != eREG_user) return "/var/lib/harpwise/registry";
  std::string home = HomeFolder();
  if (home.empty()) return std::string();
  return home + "/.config/harpwise/registry";
}

// Every failure counts as "no", including an invalid path or a folder that may not be read. An
// empty key asks whether the scope's root exists.
bool RegKeyExists(RegScope_t scope, const char* key) {
  std::string folder;
  return success(FindKeyFolder(scope, key, folder));
}

status_t RegCreateKey(RegScope_t scope, const char* key) {
  std::string folder;
  return MakeKeyFolder(scope, key, folder);
}

status_t RegDeleteKey(RegScope_t scope, const char* key) {
  std::vector<std::string> parts;
  status_t status = SplitKeyPath(key, parts);
  if (!success(status)) return status;
  if (parts.empty()) return Fail(ERROR_INVALID_NAME);  // the root itself is no key to delete
  std::string folder;
  status = FindKeyFolder(scope, key, folder);
  if (!success(status)) return status;
  // Move the key out of sight in one step, then remove the tree at leisure: a
  // reader never sees half a key.
  std::string parent = folder.substr(0, folder.find_last_of('/'));
  // The graveyard is made beside the key so that the rename stays within one folder. Its reserved
  // prefix hides it from FindChild and RegEnumSubkeys, so even remains of an interrupted removal
  // never show up as a key.
  std::string graveyard = parent + "/" + cDeletePattern;
  if (!mkdtemp(graveyard.data())) return FailErrno(errno);
  // rename may replace an empty directory, so the key's folder takes the place of the one just
  // made. From here on the key is gone for lookups, and the function succeeds however far the
  // removal of the tree gets.
  if (rename(folder.c_str(), graveyard.c_str()) != 0) {
    int error_number = errno;
    rmdir(graveyard.c_str());
    return FailErrno(error_number);
  }
  RemoveTreeAt(AT_FDCWD, graveyard.c_str());
  return cOk;
}

// Loading happens after locking, so the list written back includes what other writers have just
// stored. Deleting the last value leaves a file with only the header, and the key continues to
// exist.
status_t RegDeleteValue(RegScope_t scope, const char* key, const char* value_name) {
  std::string folder;
  status_t status = FindKeyFolder(scope, key, folder);
  if (!success(status)) return status;
  FolderLock_t lock;
  status = lock.Lock(folder, FileMode(scope));
  if (!success(status)) return status;
  std::vector<Entry_t> entries;
  status = LoadValues(folder, entries);
  if (!success(status)) return status;
  auto found = FindEntry(entries, ValueName(value_name));
  if (found == entries.end()) return Fail(ERROR_FILE_NOT_FOUND);
  entries.erase(found);
  return StoreValues(folder, entries, FileMode(scope));
}

status_t RegEnumSubkeys(RegScope_t scope, const char* key, std::vector<std::string>& names) {
  names.clear();
  std::string folder;
  status_t status = FindKeyFolder(scope, key, folder);
  if (!success(status)) return status;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return FailErrno(errno);
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || IsReservedName(name)) continue;
    bool folder_entry = entry->d_type == DT_DIR ||
                        (entry->d_type == DT_UNKNOWN && IsFolder(folder + "/" + name));
    if (folder_entry) names.push_back(name);
  }
  closedir(dir);
  // readdir returns entries in no particular order, so sorting gives callers a stable list.
  std::sort(names.begin(), names.end(), LessNoCase);
  return cOk;
}

// Names come in file order, which is creation order, and are not sorted. The default value, if
// set, appears as an empty string.
status_t RegEnumValues(RegScope_t scope, const char* key, std::vector<std::string>& names) {
  names.clear();
  std::string folder;
  status_t status = FindKeyFolder(scope, key, folder);
  if (!success(status)) return status;
  std::vector<Entry_t> entries;
  status = LoadValues(folder, entries);
  if (!success(status)) return status;
  for (const Entry_t& entry : entries) names.push_back(entry.name);
  return cOk;
}

// out is written only on success. The value can be moved out because entries is a private copy
// that ends with this call.
status_t RegGetValue(RegScope_t scope, const char* key, const char* value_name, RegValue_t& out) {
  std::string folder;
  status_t status = FindKeyFolder(scope, key, folder);
  if (!success(status)) return status;
  std::vector<Entry_t> entries;
  status = LoadValues(folder, entries);
  if (!success(status)) return status;
  auto found = FindEntry(entries, ValueName(value_name));
  if (found == entries.end()) return Fail(ERROR_FILE_NOT_FOUND);
  out = std::move(found->value);
  return cOk;
}

status_t RegSetValue(RegScope_t scope, const char* key, const char* value_name, const RegValue_t& value) {
  // Checked before MakeKeyFolder, so a refused value does not leave a new, empty key behind.
  if (!ValidValue(value)) return Fail(ERROR_INVALID_PARAMETER);
  std::string folder;
  status_t status = MakeKeyFolder(scope, key, folder);
  if (!success(status)) return status;
  // Read-modify-write under the key's lock, so that concurrent writers of other
  // values in the same key keep each other's changes.
  FolderLock_t lock;
  status = lock.Lock(folder, FileMode(scope));
  if (!success(status)) return status;
  std::vector<Entry_t> entries;
  status = LoadValues(folder, entries);
  // Returning here is what protects a file in an unknown format: without it the store below would
  // replace the contents with just the new value.
  if (!success(status)) return status;
  std::string name = ValueName(value_name);
  auto found = FindEntry(entries, name);
  if (found != entries.end()) {
    // Setting "Volume" and then "VOLUME" leaves one entry, still called "Volume", with the second
    // value and type.
    found->value = value;  // the value keeps the spelling it was created with
  } else {
    entries.push_back(Entry_t{name, value});
  }
  return StoreValues(folder, entries, FileMode(scope));
}

// Leaves out untouched on failure, so a caller can fill in a default beforehand. A qword or a text
// that looks like a number is not converted but gives ERROR_INVALID_DATA.
status_t RegGetDWORD(RegScope_t scope, const char* key, const char* value_name, uint32& out) {
  RegValue_t value;
  status_t status = GetTyped(scope, key, value_name, eREGT_dword, value);
  if (success(status)) out = (uint32)LoadLE(value.data);
  return status;
}

status_t RegSetDWORD(RegScope_t scope, const char* key, const char* value_name, uint32 value) {
  RegValue_t stored;
  stored.type = eREGT_dword;
  StoreLE(value, 4, stored.data);
  return RegSetValue(scope, key, value_name, stored);
}

status_t RegGetString(RegScope_t scope, const char* key, const char* value_name, std::string& out) {
  RegValue_t value;
  status_t status = GetTyped(scope, key, value_name, eREGT_sz, value);
  if (success(status)) out.assign(value.data.begin(), value.data.end());
  return status;
}

// A null value is stored as an empty string and does not delete the entry. The text ends at its
// first zero byte, and the terminator is not stored.
status_t RegSetString(RegScope_t scope, const char* key, const char* value_name, const char* value) {
  RegValue_t stored;
  stored.type = eREGT_sz;
  if (value) stored.data.assign(value, value + strlen(value));
  return RegSetValue(scope, key, value_name, stored);
}

status_t RegGetBinary(RegScope_t scope, const char* key, const char* value_name, std::vector<uint8_t>& out) {
  RegValue_t value;
  status_t status = GetTyped(scope, key, value_name, eREGT_binary, value);
  if (success(status)) out = std::move(value.data);
  return status;
}

status_t RegSetBinary(RegScope_t scope, const char* key, const char* value_name, const void* data, size_t size) {
  // Null data is fine with a size of 0 and stores an empty binary value. The size check further
  // down also avoids pointer arithmetic on null.
  if (data == nullptr && size != 0) return Fail(ERROR_INVALID_PARAMETER);
  RegValue_t stored;
  stored.type = eREGT_binary;
  if (size) stored.data.assign((const uint8_t*)data, (const uint8_t*)data + size);
  return RegSetValue(scope, key, value_name, stored);
}
