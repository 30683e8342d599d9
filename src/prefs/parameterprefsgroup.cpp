/*
 * Keeps a sorted list of entries and reaches them by binary search. FindEntry is the common path
 * of the getters, setters and removal: it checks the name, folds array elements onto their root
 * and, when asked, inserts a missing entry at the place Search reports. Changing names or order
 * behind its back would break the search.
 */
#include "prefs/parameterprefsgroup.h"

#include <strings.h>

#include <cstring>

#include "win32support/debuglog.h"

namespace {

char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = strlen(text);
  char* copy = new char[length + 1];
  memcpy(copy, text, length + 1);
  return copy;
}

// Array elements whose root is one of these share the root's entry.
bool IsFoldedRoot(const char* root) {
  return strcasecmp(root, "BD_ADDR") == 0 || strcasecmp(root, "Connection_Handle") == 0 ||
         strcasecmp(root, "LINK_KEY") == 0;
}

}  // namespace

ParameterPrefsGroup_t::ParameterPrefsGroup_t() : m_key_handle(-1), m_key_text(nullptr), m_entries(8) {}

ParameterPrefsGroup_t::ParameterPrefsGroup_t(int32 handle) : m_key_handle(handle), m_key_text(nullptr), m_entries(8) {}

ParameterPrefsGroup_t::ParameterPrefsGroup_t(const char* key_text)
    : m_key_handle(-1), m_key_text(CopyText(key_text)), m_entries(8) {}

ParameterPrefsGroup_t::~ParameterPrefsGroup_t() {
  RemoveAllParameters();
  delete[] m_key_text;
}

bool ParameterPrefsGroup_t::HasKeyText(const char* text) const {
  return m_key_text != nullptr && text != nullptr && strcmp(m_key_text, text) == 0;
}

int32 ParameterPrefsGroup_t::Search(const char* name) const {
  int32 low = 0, high = m_entries.CountItems() - 1;
  while (low <= high) {
    const int32 middle = (low + high) / 2;
    const int diff = m_entries.ItemAt(middle)->Compare(name);
    if (diff == 0) return middle;
    if (diff < 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  // Adding 1 keeps "insert at 0" apart from "found at 0". Searching B in A, C ends with low = 1
  // and returns -2, which FindEntry turns back into position 1.
  return -(low + 1);
}

ParameterPrefsEntry_t* ParameterPrefsGroup_t::FindEntry(const char* name, bool create) {
  if (name == nullptr) return nullptr;
  const size_t length = strlen(name);
  // This bound also protects the copy into root below, since a root is shorter than its name.
  if (length >= (size_t)cMaxNameLength) {
    LogDebugMessage("Parameter memory: a parameter name of %u characters is too long; not remembered\n",
                    (unsigned)length);
    return nullptr;
  }
  char root[cMaxNameLength];
  const char* key = name;
  if (length > 0 && name[length - 1] == ']') {
    // The last bracket is used, so only the final index is cut off: "BD_ADDR[1]" is split at
    // position 7.
    const char* open = strrchr(name, '[');
    if (open != nullptr) {
      const size_t root_length = (size_t)(open - name);
      memcpy(root, name, root_length);
      root[root_length] = 0;
      if (IsFoldedRoot(root)) key = root;
    }
  }
  int32 index = Search(key);
  if (index >= 0) return m_entries.ItemAt(index);
  if (!create) return nullptr;
  const int32 insert_at = -(index + 1);
  m_entries.InsertItem(new ParameterPrefsEntry_t(key), insert_at);
  return m_entries.ItemAt(insert_at);
}

const char* ParameterPrefsGroup_t::GetStringValue(const char* name) {
  ParameterPrefsEntry_t* entry = FindEntry(name, false);
  return entry != nullptr ? entry->StringValue() : nullptr;
}

bool ParameterPrefsGroup_t::FindIntegerParameter(const char* name, uint32& value) {
  ParameterPrefsEntry_t* entry = FindEntry(name, false);
  // A text entry counts as not found, and value is left untouched.
  if (entry == nullptr || entry->IsString()) return false;
  value = entry->IntValue();
  return true;
}

void ParameterPrefsGroup_t::SetIntValue(const char* name, uint32 value) {
  // A refused name yields no entry, and the value is dropped without an error to the caller.
  if (ParameterPrefsEntry_t* entry = FindEntry(name, true)) entry->SetIntValue(value);
}

void ParameterPrefsGroup_t::SetStringValue(const char* name, const char* text) {
  if (ParameterPrefsEntry_t* entry = FindEntry(name, true)) entry->SetStringValue(text);
}

void ParameterPrefsGroup_t::RemoveParameter(const char* name) {
  ParameterPrefsEntry_t* entry = FindEntry(name, false);
  if (entry == nullptr) return;
  // Taken out of the list before deletion, so that the list keeps no pointer to freed memory.
  m_entries.RemoveItem(entry);
  delete entry;
}

void ParameterPrefsGroup_t::RemoveAllParameters() {
  while (m_entries.CountItems() > 0) delete m_entries.RemoveLastItem();
}
