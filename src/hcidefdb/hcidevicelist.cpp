/*
 * Stores and queries device support entries as packed byte blocks. AddDeviceEntry writes the
 * layout that IsDeviceSupported reads back, so the two must change together.
 */
#include "hcidefdb/hcidevicelist.h"

#include <cstring>

#include "win32support/assertsupport.h"

namespace {

enum : char { eDEV_not_supported = 0, eDEV_supported = 1, eDEV_supported_with_comment = 2 };

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

bool BeginsWithNoCase(const char* text, const char* pattern) {
  for (; *pattern != 0; ++pattern, ++text) {
    if (*text == 0 || LowerAscii(*text) != LowerAscii(*pattern)) return false;
  }
  return true;
}

}  // namespace

void AddDeviceEntry(HCIDeviceList_t*& devices, const char* name, bool supported, const char* comment) {
  if (devices == nullptr) devices = new HCIDeviceList_t(8);
  if (name == nullptr) name = "";
  // A comment given with an unsupported entry is dropped. With one, name "AB" and comment "x" take
  // 1 + 3 + 2 = 6 bytes.
  const char kind = !supported ? eDEV_not_supported : (comment != nullptr ? eDEV_supported_with_comment : eDEV_supported);
  const size_t name_size = strlen(name) + 1;
  const size_t comment_size = kind == eDEV_supported_with_comment ? strlen(comment) + 1 : 0;
  char* entry = new char[1 + name_size + comment_size];
  entry[0] = kind;
  memcpy(entry + 1, name, name_size);
  if (comment_size > 0) memcpy(entry + 1 + name_size, comment, comment_size);
  devices->AddItem(entry);
}

bool IsDeviceSupported(const HCIDeviceList_t* devices, const char* device, const char** comment) {
  if (devices == nullptr) return true;
  ASSERT(devices->CountItems() > 0);
  if (comment != nullptr) *comment = nullptr;
  if (device == nullptr) device = "";
  bool supported = false;
  for (int32 index = 0; index < devices->CountItems(); ++index) {
    const char* entry = devices->ItemAt(index);
    const char* pattern = entry + 1;
    // BeginsWithNoCase succeeds at the end of the pattern, so an empty pattern matches every
    // device. There is no early exit, because a later match must override an earlier one.
    if (strcmp(pattern, "*") != 0 && !BeginsWithNoCase(device, pattern)) continue;
    supported = entry[0] != eDEV_not_supported;
    // The result points into the entry itself, so it lives only as long as the list keeps that
    // entry. A later match without a comment clears it again.
    if (supported && comment != nullptr)
      *comment = entry[0] == eDEV_supported_with_comment ? pattern + strlen(pattern) + 1 : nullptr;
  }
  return supported;
}
