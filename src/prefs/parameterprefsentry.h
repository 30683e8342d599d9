#pragma once
// One remembered parameter of the parameter memory: a name and either a text
// or a 32-bit integer. An entry that holds a text is string-valued, any other
// one integer-valued.
//
// "Packet_Type" is special: commands name SCO packet types (0x0020, 0x0040,
// 0x0080) and ACL packet types (the other bits) in the same field, so a new
// value replaces only its own kind of bits and the entry starts with every
// bit set (0xFFFF).
#include "win32support/supportdefs.h"

class ParameterPrefsEntry_t {
 public:
  enum : uint32 {
    cSCOPacketTypes = 0x00E0
  };

  explicit ParameterPrefsEntry_t(const char* name);
  ~ParameterPrefsEntry_t();
  ParameterPrefsEntry_t(const ParameterPrefsEntry_t&) = delete;
  ParameterPrefsEntry_t& operator=(const ParameterPrefsEntry_t&) = delete;

  const char* Name() const { return m_name; }
  bool IsString() const { return m_string_value != nullptr; }
  // Null for an integer-valued entry.
  const char* StringValue() const { return m_string_value; }
  uint32 IntValue() const { return m_int_value; }

  // Frees the text; "Packet_Type" merges (see above).
  void SetIntValue(uint32 value);
  // Keeps the integer (no longer read); a text that does not fit the buffer
  // gets a new one of its length plus 8.
  void SetStringValue(const char* text);

  // Byte order of the names, as the group keeps its entries.
  int Compare(const char* name) const;

 private:
  char* m_name;
  char* m_string_value;
  int32 m_string_capacity;
  uint32 m_int_value;
  bool m_is_packet_type;
};
