#pragma once
// The parameters the memory keeps under one key: a connection handle, a
// device address text, or nothing (the transport group). Entries are kept
// sorted by name (byte order) and unique; the group owns them.
//
// Array elements of the three address-like names share one entry
// ("BD_ADDR[1]" is "BD_ADDR", likewise "Connection_Handle[n]" and
// "LINK_KEY[n]", roots compared without regard to case); every other array
// element keeps its full name ("Page_Scan_Mode[2]").
#include "prefs/parameterprefsentry.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

class ParameterPrefsGroup_t {
 public:
  // Names this long or longer are refused (the root-name buffer).
  enum : int32 {
    cMaxNameLength = 256
  };

  // The transport group.
  ParameterPrefsGroup_t();
  // A connection group; only the low 16 bits of the handle are compared.
  explicit ParameterPrefsGroup_t(int32 handle);
  // A device group (BD_ADDR text as the decoders write it).
  explicit ParameterPrefsGroup_t(const char* key_text);
  ~ParameterPrefsGroup_t();
  ParameterPrefsGroup_t(const ParameterPrefsGroup_t&) = delete;
  ParameterPrefsGroup_t& operator=(const ParameterPrefsGroup_t&) = delete;

  int32 KeyHandle() const { return m_key_handle; }
  const char* KeyText() const { return m_key_text; }
  bool HasHandle(uint16 handle) const { return m_key_handle != -1 && (uint16)m_key_handle == handle; }
  bool HasKeyText(const char* text) const;

  // Null when absent and not to be created, or when the name is refused.
  ParameterPrefsEntry_t* FindEntry(const char* name, bool create);
  bool HasParameter(const char* name) { return FindEntry(name, false) != nullptr; }
  // Null also for an integer-valued entry.
  const char* GetStringValue(const char* name);
  // False when absent or string-valued.
  bool FindIntegerParameter(const char* name, uint32& value);
  void SetIntValue(const char* name, uint32 value);
  void SetStringValue(const char* name, const char* text);
  void RemoveParameter(const char* name);
  void RemoveAllParameters();

  int32 CountEntries() const { return m_entries.CountItems(); }
  const ParameterPrefsEntry_t* EntryAt(int32 index) const { return m_entries.ItemAt(index); }

 private:
  // The index of the name, or -(insertion point + 1).
  int32 Search(const char* name) const;

  int32 m_key_handle;
  char* m_key_text;
  List_t<ParameterPrefsEntry_t> m_entries;
};
