#pragma once
// Everything read from one definition file: its commands in opcode order, its
// events in code order, the value names used to name numbers in decoded
// traffic, and the shared enumerations it declares. After Load a database is
// only read, from any thread, without a lock.
#include "hcidefdb/hcicommandinfo.h"
#include "hcidefdb/hcieventinfo.h"
#include "hcidefdb/hciparaminfo.h"
#include "win32support/list.h"

#include <vector>

class HCIDefDB_t {
 public:
  // The HCI database: reads "HCIDef.txt" and names the HCI error codes and opcodes.
  HCIDefDB_t();
  // A database of the named file (copied).
  explicit HCIDefDB_t(const char* file_name);
  ~HCIDefDB_t();
  HCIDefDB_t(const HCIDefDB_t&) = delete;
  HCIDefDB_t& operator=(const HCIDefDB_t&) = delete;

  // Reads the file and completes the database. The name that was read goes to
  // file_name for the caller's message. A failed parse (already reported) is
  // returned unchanged and leaves the database empty. A second load replaces
  // what the first one read; nothing may hold its items across it.
  status_t Load(const char** file_name = nullptr);

  // Linear and exact; the first match in opcode order wins.
  const HCICommandInfo_t* FindCommandByName(const char* name) const;
  const HCICommandInfo_t* FindCommand(uint16 opcode) const;
  const HCIEventInfo_t* FindEventByName(const char* name) const;
  const HCIEventInfo_t* FindEvent(uint16 code) const;

  int32 CountCommands() const { return m_commands.CountItems(); }
  const HCICommandInfo_t* CommandAt(int32 index) const { return m_commands.ItemAt(index); }
  int32 CountEvents() const { return m_events.CountItems(); }
  const HCIEventInfo_t* EventAt(int32 index) const { return m_events.ItemAt(index); }

  const List_t<HCIEnumValue_t>* ErrorCodeEnum() const { return &m_error_code_enum; }
  const List_t<HCIEnumValue_t>* OpcodeEnum() const { return &m_opcode_enum; }
  // The name the list above gives a value (its first named entry of that
  // value), or null; a binary search instead of a walk over every opcode.
  // Error codes are one byte and named in every decoded status: those are
  // looked up by index.
  const char* ErrorCodeName(uint32 value) const {
    return value < m_error_code_by_value.size() ? m_error_code_by_value[value]
                                                : FindValueName(m_error_code_names, value);
  }
  const char* OpcodeName(uint32 value) const { return FindValueName(m_opcode_names, value); }
  // Null for the HCI database.
  const char* FileName() const { return m_file_name; }

  // Only for the reader while a file is read; the database takes ownership.
  // A second command with one opcode (event with one code) is a definition
  // error caught by an assertion; it is inserted before the first.
  void AddCommand(HCICommandInfo_t* command);
  void AddEvent(HCIEventInfo_t* event);
  void AddSharedEnum(HCISharedEnum_t* shared_enum);

 private:
  struct ValueName_t {
    uint32 value;
    const char* name;
  };
  static const char* FindValueName(const std::vector<ValueName_t>& names, uint32 value);
  static void SortValueNames(const List_t<HCIEnumValue_t>& list, std::vector<ValueName_t>& names);
  void AddBuiltInErrorCodeNames();
  void Empty();

  char* m_file_name;
  OwningList_t<HCICommandInfo_t> m_commands;
  OwningList_t<HCIEventInfo_t> m_events;
  OwningList_t<HCIEnumValue_t> m_error_code_enum;
  OwningList_t<HCIEnumValue_t> m_opcode_enum;
  OwningList_t<HCISharedEnum_t> m_shared_enums;
  // The two lists by value, made when a load completes, and the first name
  // of each one-byte error code from the first of them.
  std::vector<ValueName_t> m_error_code_names;
  std::vector<ValueName_t> m_opcode_names;
  std::vector<const char*> m_error_code_by_value;
};

// The process-wide databases, loaded at start-up in this order.
extern HCIDefDB_t g_hcidef_db;   // "HCIDef.txt"
extern HCIDefDB_t g_diagdef_db;  // "DiagDef.txt"
extern HCIDefDB_t g_lmpdef_db;   // "LMPDef.txt"
extern HCIDefDB_t g_hiddef_db;   // "HIDDef.txt"
