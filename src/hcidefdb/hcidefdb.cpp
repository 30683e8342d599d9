/*
 * Loads a definition file into lists of commands, events and enum values and answers lookups by
 * name or number. Load empties the database, lets the parser fill it, adds the names that do not
 * come from the parser and only then builds the sorted name tables. Those tables point at strings
 * held by the enum lists, so lists and tables have to be emptied and rebuilt together. Commands
 * and events are inserted in order of their number, which the numeric lookups depend on.
 */
#include "hcidefdb/hcidefdb.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "hcidefdb/hcidefdbparser.h"
#include "win32support/assertsupport.h"

// This one has no file name, and Load takes the null name as the sign of the HCI database: it
// reads HCIDef.txt and adds the built-in error names. The other three databases name their files.
HCIDefDB_t g_hcidef_db;
HCIDefDB_t g_diagdef_db("DiagDef.txt");
HCIDefDB_t g_lmpdef_db("LMPDef.txt");
HCIDefDB_t g_hiddef_db("HIDDef.txt");

namespace {

// The file being loaded, for the duplicate-opcode message. A load runs on one
// thread from the parse to the hand-over, so the name is kept per thread.
thread_local const char* t_loading_file_name = nullptr;

struct BuiltInErrorName_t {
  uint8 code;
  const char* name;
};

const BuiltInErrorName_t c_builtin_error_names[] = {
    {0x00, "Success"},
    {0x01, "Unknown HCI Command"},
    {0x02, "Unknown Connection Identifier"},
    {0x03, "Hardware Failure"},
    {0x04, "Page Timeout"},
    {0x05, "Authentication Failure"},
    {0x06, "PIN Missing"},
    {0x07, "Memory Capacity Exceeded"},
    {0x08, "Connection Timeout"},
    {0x09, "Connection Limit Exceeded"},
    {0x0A, "Synchronous Connection Limit To A Device Exceeded"},
    {0x0B, "ACL connection already exists"},
    {0x0C, "Command Disallowed"},
    {0x0D, "Connection Rejected due to Limited Resources"},
    {0x0E, "Connection Rejected Due To Security Reasons"},
    {0x0F, "Connection Rejected due to Unacceptable BD_ADDR"},
    {0x10, "Connection Accept Timeout Exceeded"},
    {0x11, "Unsupported Feature or Parameter Value"},
    {0x12, "Invalid HCI Command Parameters"},
    {0x13, "Remote User Terminated Connection"},
    {0x14, "Remote Device Terminated Connection due to Low Resources"},
    {0x15, "Remote Device Terminated Connection due to Power Off"},
    {0x16, "Connection Terminated by Local Host"},
    {0x17, "Repeated Attempts"},
    {0x18, "Pairing Not Allowed"},
    {0x19, "Unknown LMP PDU"},
    {0x1A, "Unsupported Remote Feature"},
    {0x1B, "SCO Offset Rejected"},
    {0x1C, "SCO Interval Rejected"},
    {0x1D, "SCO Air Mode Rejected"},
    {0x1E, "Invalid LMP Parameters"},
    {0x1F, "Unspecified Error"},
    {0x20, "Unsupported LMP Parameter Value"},
    {0x21, "Role Change Not Allowed"},
    {0x22, "LMP Response Timeout"},
    {0x23, "LMP Error Transaction Collision"},
    {0x24, "LMP PDU Not Allowed"},
    {0x25, "Encryption Mode Not Acceptable"},
    {0x26, "Link Key Can Not be Changed"},
    {0x27, "Requested QoS Is Not Supported"},
    {0x28, "Instant Passed"},
    {0x29, "Pairing With Unit Key Not Supported"},
    {0x2A, "Different Transaction Collision"},
    {0x2B, "Insufficient Resources To Accept Scatter Mode Request"},
    {0x2C, "QoS Unacceptable Parameter"},
    {0x2D, "QoS Rejected"},
    {0x2E, "Channel Classification Not Supported"},
    {0x2F, "Insufficient Security"},
    {0x30, "Parameter Out Of Mandatory Range"},
    {0x31, "Scatter Mode No Longer Required"},
    {0x32, "Role Switch Pending"},
    {0x33, "Scatter Mode Parameter Change Pending"},
    {0x34, "Reserved Slot Violation"},
    {0x35, "Role Switch Failed"},
    {0x36, "Extended Inquiry Response Too Large"},
    {0x37, "Simple Pairing Not Supported by Host"},
    {0x38, "Host Busy"},
    {0x3A, "LE Controller Busy"},
    {0x3B, "LE Unacceptable Connection Interval"},
    {0x3C, "LE Directed Advertising Timeout"},
    {0x3D, "LE Connection Terminated Due To Mic Failure"},
    {0x3E, "LE Connection Failed To Be Fully Established"},
    {0x40, "LT_ADDR already in use"},
    {0x41, "LT_ADDR not allocated"},
    {0x42, "Connectionless Broadcast not enabled"},
    {0x43, "Connectionless Broadcast data length exceeds maximum packet size"},
};
// The codes 0x00 to 0x38 give 57 rows, 0x3A to 0x3E give 5 and 0x40 to 0x43 give 4, together 66.
// Adding or removing a row means changing this number too.
static_assert(sizeof c_builtin_error_names / sizeof c_builtin_error_names[0] == 66);

}  // namespace

HCIDefDB_t::HCIDefDB_t()
    : m_file_name(nullptr),
      m_commands(8),
      m_events(8),
      m_error_code_enum(8),
      m_opcode_enum(8),
      m_shared_enums(8) {}

HCIDefDB_t::HCIDefDB_t(const char* file_name)
    : m_file_name(file_name ? DuplicateString(file_name) : nullptr),
      m_commands(8),
      m_events(8),
      m_error_code_enum(8),
      m_opcode_enum(8),
      m_shared_enums(8) {}

HCIDefDB_t::~HCIDefDB_t() { delete[] m_file_name; }

// The items of an earlier load, before the next: kept, they would be asserted
// as duplicates and their error and opcode names would come twice.
void HCIDefDB_t::Empty() {
  m_commands.DeleteAllItems();
  m_events.DeleteAllItems();
  m_error_code_enum.DeleteAllItems();
  m_opcode_enum.DeleteAllItems();
  m_shared_enums.DeleteAllItems();
  // These tables hold pointers to names of the entries just deleted, so they must not outlive
  // them.
  m_error_code_names.clear();
  m_opcode_names.clear();
  m_error_code_by_value.clear();
}

// The name is stored in file_name before parsing, so the caller has it for a message even when the
// load fails. After a failed parse the name tables stay empty, because they are built only on
// success.
status_t HCIDefDB_t::Load(const char** file_name) {
  const char* name = m_file_name != nullptr ? m_file_name : "HCIDef.txt";
  if (file_name != nullptr) *file_name = name;

  Empty();
  // The previous value is put back after the parse, so a load started inside another on the same
  // thread does not lose the outer file's name.
  const char* outer_name = t_loading_file_name;
  t_loading_file_name = name;
  status_t status;
  {
    // The block ends the parser's life while the loading name is still set, so work done in its
    // destructor is covered as well.
    HCIDefDBParser_t parser;
    status = parser.Parse(this, name);
  }
  t_loading_file_name = outer_name;
  if (!success(status)) return status;

  if (m_file_name == nullptr) {
    // Added after the parse, so an entry already in the list for a code, say 0x0C, stays ahead of
    // the built-in "Command Disallowed" and wins the lookup.
    AddBuiltInErrorCodeNames();
    // Opcode 0 gets its name ahead of the commands, so NOP is found before a command that also has
    // opcode 0.
    m_opcode_enum.AddItem(new HCIEnumValue_t(0, DuplicateString("NOP")));
    for (int32 index = 0; index < m_commands.CountItems(); ++index) {
      const HCICommandInfo_t* command = m_commands.ItemAt(index);
      m_opcode_enum.AddItem(new HCIEnumValue_t(command->Opcode(), DuplicateString(command->Name())));
    }
  } else if (strcmp(m_file_name, "LMPDef.txt") == 0) {
    // For LMP the events supply the opcode names, with the event code as the value.
    for (int32 index = 0; index < m_events.CountItems(); ++index) {
      const HCIEventInfo_t* event = m_events.ItemAt(index);
      m_opcode_enum.AddItem(new HCIEnumValue_t(event->Code(), DuplicateString(event->Name())));
    }
  }
  // Sorting comes after the last addition, since an entry added to the lists later would be
  // missing from the tables.
  SortValueNames(m_error_code_enum, m_error_code_names);
  SortValueNames(m_opcode_enum, m_opcode_names);
  // A direct table for values 0 to 255, with null for those without a name. The first entry of a
  // value is kept, which matches what FindValueName returns; larger values are left to the sorted
  // table.
  m_error_code_by_value.assign(256, nullptr);
  for (const ValueName_t& entry : m_error_code_names)
    if (entry.value < m_error_code_by_value.size() && m_error_code_by_value[entry.value] == nullptr)
      m_error_code_by_value[entry.value] = entry.name;
  return eSTAT_ok;
}

void HCIDefDB_t::SortValueNames(const List_t<HCIEnumValue_t>& list, std::vector<ValueName_t>& names) {
  names.clear();
  for (int32 index = 0; index < list.CountItems(); ++index) {
    const HCIEnumValue_t* entry = list.ItemAt(index);
    // Entries without a name are left out, so they cannot hide a named entry of the same value.
    if (entry->Name() != nullptr) names.push_back({entry->Value(), entry->Name()});
  }
  // Stable, so that the first entry of a value in the list stays first.
  std::stable_sort(names.begin(), names.end(),
                   [](const ValueName_t& a, const ValueName_t& b) { return a.value < b.value; });
}

const char* HCIDefDB_t::FindValueName(const std::vector<ValueName_t>& names, uint32 value) {
  // Finds the first entry that is not below the wanted value. With the values 1, 3, 3, 7, a search
  // for 3 gives the first 3, while a search for 5 stops at 7 and returns null because the values
  // differ.
  auto found = std::lower_bound(names.begin(), names.end(), value,
                                [](const ValueName_t& entry, uint32 wanted) { return entry.value < wanted; });
  return found != names.end() && found->value == value ? found->name : nullptr;
}

void HCIDefDB_t::AddBuiltInErrorCodeNames() {
  for (const BuiltInErrorName_t& entry : c_builtin_error_names)
    m_error_code_enum.AddItem(new HCIEnumValue_t(entry.code, DuplicateString(entry.name)));
}

// The list is ordered by opcode, not by name, so this walks it from the start. The comparison is
// exact and case-sensitive.
const HCICommandInfo_t* HCIDefDB_t::FindCommandByName(const char* name) const {
  if (name == nullptr) return nullptr;
  for (int32 index = 0; index < m_commands.CountItems(); ++index) {
    const HCICommandInfo_t* command = m_commands.ItemAt(index);
    if (command->Name() != nullptr && strcmp(command->Name(), name) == 0) return command;
  }
  return nullptr;
}

// Works only while the list is in opcode order, which AddCommand keeps by inserting at the
// position found.
const HCICommandInfo_t* HCIDefDB_t::FindCommand(uint16 opcode) const { return m_commands.FindSortedItem(opcode); }

const HCIEventInfo_t* HCIDefDB_t::FindEventByName(const char* name) const {
  if (name == nullptr) return nullptr;
  for (int32 index = 0; index < m_events.CountItems(); ++index) {
    const HCIEventInfo_t* event = m_events.ItemAt(index);
    if (event->Name() != nullptr && strcmp(event->Name(), name) == 0) return event;
  }
  return nullptr;
}

const HCIEventInfo_t* HCIDefDB_t::FindEvent(uint16 code) const { return m_events.FindSortedItem(code); }

void HCIDefDB_t::AddCommand(HCICommandInfo_t* command) {
  ASSERT(command);
  if (command == nullptr) return;
  int32 position = 0;
  // Besides looking for a command with the same opcode, this yields the position at which the new
  // one keeps the list sorted.
  HCICommandInfo_t* existing = m_commands.FindSortedPosition(command->Opcode(), position);
  if (existing != nullptr) {
    const char* loading = t_loading_file_name;
    // Outside a load no name is set for the thread, so the message falls back to the same choice
    // of name that Load makes.
    if (loading == nullptr) loading = m_file_name != nullptr ? m_file_name : "HCIDef.txt";
    std::string reason = "Duplicate id in msg definitions for commands ";
    reason += command->Name() ? command->Name() : "";
    reason += " and ";
    reason += existing->Name() ? existing->Name() : "";
    reason += " while parsing file ";
    reason += loading;
    // The text has to be appended before the assertion is raised, so that both command names and
    // the file accompany it.
    AppendAssertReason(reason.c_str());
    ASSERT(!existing);
  }
  m_commands.InsertItem(command, position);
}

void HCIDefDB_t::AddEvent(HCIEventInfo_t* event) {
  ASSERT(event);
  if (event == nullptr) return;
  int32 position = 0;
  // Events follow the same scheme as commands, ordered by their code, which FindEvent relies on.
  HCIEventInfo_t* existing = m_events.FindSortedPosition(event->Code(), position);
  ASSERT(!existing);
  m_events.InsertItem(event, position);
}

void HCIDefDB_t::AddSharedEnum(HCISharedEnum_t* shared_enum) {
  ASSERT(shared_enum);
  // Shared enums are appended in the order they arrive, without sorting or a check for duplicates.
  if (shared_enum != nullptr) m_shared_enums.AddItem(shared_enum);
}
