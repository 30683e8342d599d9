#pragma once
// What the parts of the configuration-data parser share: the spelling of
// the paths that sources name.
#include <cstring>
#include <string>

#include "win32support/supportdefs.h"

namespace configfileparser {

inline bool IsLetter(int32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline std::string Folder(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? std::string(path, (size_t)(slash - path + 1)) : std::string();
}

// Stored names may use '\' as separator; they are read as '/'.
inline std::string Slashes(const char* name) {
  std::string out(name);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

inline bool IsDriveQualified(const char* name) { return IsLetter((uint8)name[0]) && name[1] == ':'; }

}  // namespace configfileparser
