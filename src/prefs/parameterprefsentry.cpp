/*
 * Stores a name with one value whose kind follows from the text buffer: SetStringValue allocates
 * it and SetIntValue frees it. The constructor decides once whether integers merge or simply
 * overwrite.
 */
#include "prefs/parameterprefsentry.h"

#include <cstring>

ParameterPrefsEntry_t::ParameterPrefsEntry_t(const char* name)
    : m_name(nullptr), m_string_value(nullptr), m_string_capacity(0), m_int_value(0), m_is_packet_type(false) {
  if (name == nullptr) name = "";
  const size_t length = strlen(name);
  m_name = new char[length + 1];
  memcpy(m_name, name, length + 1);
  m_is_packet_type = strcmp(m_name, "Packet_Type") == 0;
  if (m_is_packet_type) m_int_value = 0xFFFF;
}

ParameterPrefsEntry_t::~ParameterPrefsEntry_t() {
  delete[] m_name;
  delete[] m_string_value;
}

void ParameterPrefsEntry_t::SetIntValue(uint32 value) {
  delete[] m_string_value;
  m_string_value = nullptr;
  m_string_capacity = 0;
  // Zero is stored as it is and clears both kinds of bits. Otherwise, starting from 0xFFFF,
  // setting 0x0020 gives 0xFF3F, and then setting 0x0008 gives 0x0028: the SCO bit stays, the old
  // ACL bits go.
  if (!m_is_packet_type || value == 0) {
    m_int_value = value;
  } else if (value & cSCOPacketTypes) {
    // SCO types replace the SCO bits; the ACL bits accumulate.
    m_int_value = value | (m_int_value & ~(uint32)cSCOPacketTypes);
  } else {
    // ACL types replace the ACL bits; the SCO bits stay.
    m_int_value = value | (m_int_value & cSCOPacketTypes);
  }
}

void ParameterPrefsEntry_t::SetStringValue(const char* text) {
  if (text == nullptr) text = "";
  const int32 length = (int32)strlen(text);
  if (m_string_value == nullptr || length + 1 > m_string_capacity) {
    delete[] m_string_value;
    m_string_capacity = length + 8;
    m_string_value = new char[m_string_capacity];
  }
  memcpy(m_string_value, text, (size_t)length + 1);
}

int ParameterPrefsEntry_t::Compare(const char* name) const { return strcmp(m_name, name); }
