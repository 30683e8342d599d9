/*
 * Turns decoded Bluetooth packets into remembered parameters. A learn call has a decoder fill
 * m_decode_container through the FieldDecoded slots, then files those fields into groups and
 * empties the container again. StoreDecodedParameters does the general filing by handle, address
 * and transport, while the connection, inquiry and link key methods handle packets whose fields
 * need other treatment. A connection's set-up values wait in a pending group, keyed by address,
 * until the completion event supplies the handle. The lists own their groups, and texts found in
 * the container are usable only until it is next filled.
 */
#include "prefs/transportparameterprefs.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "win32support/debuglog.h"

namespace {

// One decoder shared by all memories. It stays null until SetParameterPrefsHIDDecoder is called,
// so LearnFromHIDData tests it first.
ParameterPrefsHIDDecoder_t g_hid_decoder = nullptr;

// An HCI opcode holds the group in its upper six bits and the command in its lower ten: 0x0405 is
// group 1, command 5, and 0x0C03 is group 3, command 3.
constexpr uint16 cOp_Create_Connection = 0x0405;
constexpr uint16 cOp_Add_SCO_Connection = 0x0407;
constexpr uint16 cOp_Accept_Connection_Request = 0x0409;
constexpr uint16 cOp_Reset = 0x0C03;
constexpr uint16 cOp_Write_Stored_Link_Key = 0x0C11;
constexpr uint8 cEv_Inquiry_Result = 0x02;
constexpr uint8 cEv_Connection_Complete = 0x03;
constexpr uint8 cEv_Disconnection_Complete = 0x05;
constexpr uint8 cEv_Return_Link_Keys = 0x15;
constexpr uint8 cEv_Inquiry_Result_with_RSSI = 0x22;

// Packet types: the SCO bits and the ACL types a connection may use.
constexpr uint32 cSCOTypes = 0x00E0;
// The two masks share no bit, so LearnConnectionComplete can tell a purely SCO set of types from a
// purely ACL one.
constexpr uint32 cACLTypes = 0xCC18;

// Base names are shorter than this.
constexpr size_t cMaxBaseName = 200;

// The copy includes the terminating zero and belongs to the caller, who must free it with
// delete[], as the destructor does for m_transport.
char* CopyText(const char* text) {
  const size_t length = strlen(text);
  char* copy = new char[length + 1];
  memcpy(copy, text, length + 1);
  return copy;
}

// Integer fields with these roots are filed without their index, so "Connection_Handle[1]" becomes
// "Connection_Handle". Case is ignored, so "Link_Key" matches too.
bool IsWholeNameRoot(const char* base) {
  return strcasecmp(base, "BD_ADDR") == 0 || strcasecmp(base, "Connection_Handle") == 0 ||
         strcasecmp(base, "LINK_KEY") == 0;
}

// These describe the packet, not the device or link. They still have to reach the container,
// because LearnFromCommand and LearnFromEvent choose their case by "opcode" and "event"; they are
// left out only when filing.
bool IsPacketBookkeeping(const char* name) {
  return strcmp(name, "opcode") == 0 || strcmp(name, "event") == 0 || strcmp(name, "Command_Opcode") == 0 ||
         strcmp(name, "Num_HCI_Command_Packets") == 0;
}

// The groups are made with new in this class, so they must be deleted here before the lists go
// away.
void DeleteGroups(List_t<ParameterPrefsGroup_t>& list) {
  while (list.CountItems() > 0) delete list.RemoveLastItem();
}

// The list is full: the middle group goes, so that the oldest and the newest
// stay.
void MakeRoom(List_t<ParameterPrefsGroup_t>& list, int32 limit, int32 drop_index) {
  // With a limit of 44 and 44 groups held, index 22 is deleted and the caller's append brings the
  // count back to 44. Any pointer still held to the dropped group is dead afterwards, so callers
  // must not create groups while holding others of the same list.
  if (list.CountItems() >= limit) delete list.RemoveItemAt(drop_index);
}

ParameterPrefsGroup_t* FindByText(const List_t<ParameterPrefsGroup_t>& list, const char* text) {
  // Lets callers pass an address that was not found; the create forms test for null again before
  // making a group.
  if (text == nullptr) return nullptr;
  for (int32 i = 0; i < list.CountItems(); i++)
    if (list.ItemAt(i)->HasKeyText(text)) return list.ItemAt(i);
  return nullptr;
}

}  // namespace

void SetParameterPrefsHIDDecoder(ParameterPrefsHIDDecoder_t decoder) { g_hid_decoder = decoder; }

// ---- LearnedFields_t ----------------------------------------------------------------
LearnedFields_t::Field_t& LearnedFields_t::Next() {
  // Slots past m_count are left over from earlier packets and are reused before the vector grows.
  // Growth can move the fields, so references and text pointers from earlier lookups do not
  // survive another add.
  if ((size_t)m_count == m_fields.size()) m_fields.emplace_back();
  return m_fields[(size_t)m_count++];
}

void LearnedFields_t::AddInt(const char* name, uint32 value) {
  Field_t& field = Next();
  field.name.assign(name);
  // Each add sets all five members, because a reused slot still holds the values of an earlier
  // packet.
  field.text.clear();
  field.value = value;
  field.has_int = true;
  field.has_text = false;
}

void LearnedFields_t::AddText(const char* name, const char* text) {
  Field_t& field = Next();
  field.name.assign(name);
  field.text.assign(text);
  field.value = 0;
  field.has_int = false;
  field.has_text = true;
}

const LearnedFields_t::Field_t* LearnedFields_t::Find(const char* name) const {
  // The search stops at m_count, not at the vector's size; the slots beyond it hold stale names.
  for (int32 i = 0; i < m_count; i++)
    if (m_fields[(size_t)i].name == name) return &m_fields[(size_t)i];
  return nullptr;
}

bool LearnedFields_t::FindInt(const char* name, uint32& value) const {
  const Field_t* field = Find(name);
  // Leaves value untouched on failure, so callers keep the default they set. Only the first field
  // of the name is looked at: if that one is a text, the result is false even when a later one has
  // an integer.
  if (field == nullptr || !field->has_int) return false;
  value = field->value;
  return true;
}

const char* LearnedFields_t::FindText(const char* name) const {
  const Field_t* field = Find(name);
  // The pointer leads into the slot itself, so it must be used or copied before the container is
  // filled again.
  return field != nullptr && field->has_text ? field->text.c_str() : nullptr;
}

// ---- TransportParameterPrefs_t ------------------------------------------------------
TransportParameterPrefs_t::TransportParameterPrefs_t(const char* transport, ParameterPrefsNotices_t* notices)
    : m_transport(CopyText(transport != nullptr ? transport : "")),
      m_notices(notices),
      m_connection_params(8),
      m_pending_connections(8),
      m_bd_addr_params(8),
      m_discovered_devices(8),
      m_report_descriptor(nullptr),
      m_num_more_addresses(0) {}

// Only the groups and the name copy are freed. m_notices is borrowed and must outlive this
// object's last use of it.
TransportParameterPrefs_t::~TransportParameterPrefs_t() {
  DeleteGroups(m_connection_params);
  DeleteGroups(m_pending_connections);
  DeleteGroups(m_bd_addr_params);
  DeleteGroups(m_discovered_devices);
  delete[] m_transport;
}

// Only logs. The caller decides whether to leave the whole packet or just the one value.
void TransportParameterPrefs_t::Skipped(const char* packet, const char* field) {
  LogDebugMessage("Parameter memory (%s): %s without \"%s\"; not learned\n", m_transport, packet, field);
}

// ---- Field slots ---------------------------------------------------------------------
void TransportParameterPrefs_t::HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed,
                                                const char* text, const char* note) {
  if (name == nullptr) return;
  // These tell how a packet turned out and are not parameters to remember. LearnFromEvent
  // therefore takes the status from the raw bytes instead of the container.
  if (strcmp(name, "Status") == 0 || strcmp(name, "Reason") == 0) return;
  // Both names are filed as "Role", the name that LearnAcceptConnection and
  // LearnConnectionComplete look up.
  if (strcmp(name, "Current_Role") == 0 || strcmp(name, "New_Role") == 0) name = "Role";
  // The integer wins when a field has both forms, and a field with neither is dropped. Addresses
  // and link keys must arrive as texts, since they are looked up with FindText.
  if (count > 0)
    m_decode_container.AddInt(name, value);
  else if (text != nullptr)
    m_decode_container.AddText(name, text);
}

void TransportParameterPrefs_t::DiagFieldDecoded(const char* name, uint32 value, bool has_value, const char* text,
                                                 const char* extra) {
  if (name == nullptr) return;
  // The names that only identify the diagnostic packet are dropped here, as the diagnostic learn
  // calls do not choose a case by them.
  if (strcmp(name, "event") == 0 || strcmp(name, "diag_command") == 0 || strcmp(name, "diag_event") == 0) return;
  if (has_value)
    m_decode_container.AddInt(name, value);
  else if (text != nullptr)
    m_decode_container.AddText(name, text);
}

void TransportParameterPrefs_t::HIDFieldDecoded(const char* name, uint32 value, bool has_value, bool is_signed,
                                                const char* text) {
  // The transaction type only says what kind of packet this is, so it is not kept.
  if (name == nullptr || strcmp(name, "Transaction Type") == 0) return;
  if (has_value)
    m_decode_container.AddInt(name, value);
  else if (text != nullptr)
    m_decode_container.AddText(name, text);
}

// ---- Groups ------------------------------------------------------------------------------
ParameterPrefsGroup_t* TransportParameterPrefs_t::FindConnectionGroup(uint16 handle, bool create, bool* created) {
  // Set at once, so that the caller gets a definite answer on each way out, including when nothing
  // is found.
  if (created != nullptr) *created = false;
  for (int32 i = 0; i < m_connection_params.CountItems(); i++)
    if (m_connection_params.ItemAt(i)->HasHandle(handle)) return m_connection_params.ItemAt(i);
  if (!create) return nullptr;
  // Room is made before the new group is added, so the newcomer cannot be the one dropped.
  MakeRoom(m_connection_params, cMaxConnections, cMaxConnections / 2);
  ParameterPrefsGroup_t* group = new ParameterPrefsGroup_t((int32)handle);
  m_connection_params.AddItem(group);
  if (created != nullptr) *created = true;
  if (m_notices != nullptr) m_notices->ConnectionsChanged(m_transport);
  return group;
}

ParameterPrefsGroup_t* TransportParameterPrefs_t::FindPendingConnection(const char* bd_addr, bool create) {
  ParameterPrefsGroup_t* group = FindByText(m_pending_connections, bd_addr);
  // A null address never makes a group, even with create set, so the result can be null in that
  // case. With a real address and create set, it is not null.
  if (group != nullptr || !create || bd_addr == nullptr) return group;
  MakeRoom(m_pending_connections, cMaxPendingConnections, cMaxPendingConnections / 2);
  group = new ParameterPrefsGroup_t(bd_addr);
  m_pending_connections.AddItem(group);
  return group;
}

ParameterPrefsGroup_t* TransportParameterPrefs_t::FindBDAddrGroup(const char* bd_addr, bool create) {
  ParameterPrefsGroup_t* group = FindByText(m_bd_addr_params, bd_addr);
  if (group != nullptr || !create || bd_addr == nullptr) return group;
  MakeRoom(m_bd_addr_params, cMaxBDAddrGroups, cMaxBDAddrGroups / 2);
  group = new ParameterPrefsGroup_t(bd_addr);
  m_bd_addr_params.AddItem(group);
  return group;
}

ParameterPrefsGroup_t* TransportParameterPrefs_t::FindDiscoveredDevice(const char* bd_addr, bool create,
                                                                       bool* created) {
  if (created != nullptr) *created = false;
  // A device found again in a later inquiry keeps its group and its place in the list; created
  // stays false, which spares the listener a repeated notice.
  ParameterPrefsGroup_t* group = FindByText(m_discovered_devices, bd_addr);
  if (group != nullptr || !create || bd_addr == nullptr) return group;
  MakeRoom(m_discovered_devices, cMaxDiscoveredDevices, cMaxDiscoveredDevices / 2);
  group = new ParameterPrefsGroup_t(bd_addr);
  m_discovered_devices.AddItem(group);
  if (created != nullptr) *created = true;
  return group;
}

void TransportParameterPrefs_t::ClearConnections() {
  // Read before the groups are deleted, since the count is zero afterwards. The notice goes out
  // once the list is already empty.
  const bool had_any = m_connection_params.CountItems() > 0;
  DeleteGroups(m_connection_params);
  if (had_any && m_notices != nullptr) m_notices->ConnectionsChanged(m_transport);
}

// ---- The learn operations ------------------------------------------------------------------
bool TransportParameterPrefs_t::BeginLearning() {
  // Each learn call that decodes empties the container at its end, so this is normally empty.
  // Leftover fields would otherwise be filed as if the new packet had carried them.
  if (!m_decode_container.Empty()) {
    LogDebugMessage("Parameter memory (%s): fields of an earlier packet were left; dropped\n", m_transport);
    m_decode_container.Clear();
  }
  return true;
}

void TransportParameterPrefs_t::LearnFromCommand(const uint8* bytes, int32 length) {
  BeginLearning();
  // The decoder reports each field through HCIFieldDecoded while it runs. If it fails, fields
  // collected so far are not filed; the final Clear drops them.
  if (bytes != nullptr && success(HCIDecoder_t::DecodeCommand(bytes, length))) {
    uint32 opcode = 0;
    if (!m_decode_container.FindInt("opcode", opcode)) {
      Skipped("a command", "opcode");
    } else {
      switch (opcode) {
        case cOp_Reset:
          ClearConnections();
          break;
        // Link keys bypass StoreDecodedParameters, which strips the index from text names: with
        // several keys, each would overwrite the one before in the same groups.
        case cOp_Write_Stored_Link_Key:
          StoreLinkKeys("Num_Keys_To_Write");
          break;
        case cOp_Create_Connection:
          LearnCreateConnection();
          StoreDecodedParameters();
          break;
        case cOp_Accept_Connection_Request:
          LearnAcceptConnection();
          StoreDecodedParameters();
          break;
        case cOp_Add_SCO_Connection:
          LearnAddSCOConnection();
          StoreDecodedParameters();
          break;
        default:
          StoreDecodedParameters();
          break;
      }
    }
  }
  m_decode_container.Clear();
}

void TransportParameterPrefs_t::LearnFromEvent(const uint8* bytes, int32 length) {
  BeginLearning();
  if (bytes != nullptr && success(HCIDecoder_t::DecodeEvent(bytes, length))) {
    uint32 code = 0;
    // A decoded event has at least its code and length; the status is its
    // first parameter byte.
    const uint8 status = length >= 3 ? bytes[2] : 0xFF;
    if (!m_decode_container.FindInt("event", code)) {
      Skipped("an event", "event");
    } else {
      switch (code) {
        case cEv_Inquiry_Result:
        case cEv_Inquiry_Result_with_RSSI:
          LearnInquiryResults();
          break;
        case cEv_Connection_Complete:
          // An event too short for a status counts as 0xFF, a failure. With bytes 03 0B 00, byte 2
          // is 0 and the connection is learned.
          if (status == 0) {
            // This must come before the general filing. If the handle was used before, its group
            // may still name the old peer, and StoreDecodedParameters would file the new values
            // under that address.
            LearnConnectionComplete();
            StoreDecodedParameters();
          } else {
            LearnConnectionFailed();
          }
          break;
        case cEv_Disconnection_Complete:
          // The general filing is left out on purpose: it creates a group for any handle a packet
          // names and would bring the ended connection back.
          if (status == 0) LearnDisconnectionComplete();
          break;
        case cEv_Return_Link_Keys:
          StoreLinkKeys("Num_Keys");
          break;
        default:
          StoreDecodedParameters();
          break;
      }
    }
  }
  m_decode_container.Clear();
}

void TransportParameterPrefs_t::LearnFromDiagCommand(const uint8* bytes, int32 length) {
  BeginLearning();
  if (bytes != nullptr && success(DiagDecoder_t::DecodeDiagCommand(bytes, length))) StoreDecodedParameters();
  m_decode_container.Clear();
}

void TransportParameterPrefs_t::LearnFromDiagEvent(const uint8* bytes, int32 length) {
  BeginLearning();
  if (bytes != nullptr && success(DiagDecoder_t::DecodeDiagEvent(bytes, length))) StoreDecodedParameters();
  m_decode_container.Clear();
}

void TransportParameterPrefs_t::LearnFromHIDData(const uint8* bytes, int32 length, ReportDescriptor_t* descriptor) {
  BeginLearning();
  // The decoder asks for the descriptor through ActiveReportDescriptor while it runs. The pointer
  // is borrowed for this call and reset below, so it cannot be used after the caller frees it.
  m_report_descriptor = descriptor;
  if (bytes != nullptr && g_hid_decoder != nullptr) {
    const status_t status = g_hid_decoder(this, bytes, length);
    // Without its descriptor a report still names the transaction's fields.
    if (success(status) || status == eSTAT_missing_report_descriptor) StoreDecodedParameters();
  }
  m_report_descriptor = nullptr;
  m_decode_container.Clear();
}

void TransportParameterPrefs_t::LearnFromACLHandle(uint16 handle) {
  // Data on a handle makes it the transport's current one. A group is made even if the
  // connection's start was never seen; it then has no peer address.
  m_transport_params.SetIntValue("Connection_Handle", handle);
  FindConnectionGroup(handle, true);
}

// ---- Filing ----------------------------------------------------------------------------------
void TransportParameterPrefs_t::StoreDecodedParameters() {
  const LearnedFields_t& fields = m_decode_container;
  bool have_handle = false;
  uint32 handle = 0;
  const char* bd_addr = nullptr;
  // The packet's handle and address are needed before filing, as they decide the targets. Names
  // must match exactly, so "BD_ADDR[0]" selects no device here. If a name occurs twice, the last
  // one counts.
  for (int32 i = 0; i < fields.Count(); i++) {
    const LearnedFields_t::Field_t& field = fields.At(i);
    if (field.has_int && field.name == "Connection_Handle") {
      have_handle = true;
      handle = field.value;
    } else if (field.has_text && field.name == "BD_ADDR") {
      bd_addr = field.text.c_str();
    }
  }

  // At most a connection, a device and the transport group. They come from different places, so
  // making the device group cannot drop the connection group chosen just before.
  ParameterPrefsGroup_t* targets[3];
  int32 num_targets = 0;
  if (have_handle) {
    bool created = false;
    ParameterPrefsGroup_t* connection = FindConnectionGroup((uint16)handle, true, &created);
    // A known connection names its own peer.
    if (!created) bd_addr = connection->GetStringValue("BD_ADDR");
    targets[num_targets++] = connection;
  }
  // The address may point at text inside the connection group. It is used here, before the loop
  // below writes to that group and may replace the text.
  if (bd_addr != nullptr) targets[num_targets++] = FindBDAddrGroup(bd_addr, true);
  targets[num_targets++] = &m_transport_params;

  bool stored_bd_addr = false;
  // Only the count is reset; the strings keep their storage for the next packet.
  m_num_more_addresses = 0;
  char base[cMaxBaseName];
  for (int32 i = 0; i < fields.Count(); i++) {
    const LearnedFields_t::Field_t& field = fields.At(i);
    const char* name = field.name.c_str();
    if (IsPacketBookkeeping(name)) continue;
    // Cuts an index off the name: "BD_ADDR[1]" gives length 7 and the base "BD_ADDR". A name
    // without a bracket is taken whole. The check below leaves room for the ending zero.
    const size_t base_length = strcspn(name, "[");
    if (base_length >= cMaxBaseName) {
      LogDebugMessage("Parameter memory (%s): the parameter name %.40s... is too long; not learned\n", m_transport,
                      name);
      continue;
    }
    memcpy(base, name, base_length);
    base[base_length] = 0;
    if (field.has_text) {
      // Texts are filed under the base name, so of several indexed texts in one packet the last
      // one remains.
      for (int32 t = 0; t < num_targets; t++) targets[t]->SetStringValue(base, field.text.c_str());
      if (strcmp(base, "BD_ADDR") == 0) {
        stored_bd_addr = true;
        // Its group is made once the packet is filed: making it now could
        // drop a full list's middle group, which may be one of the targets.
        if ((size_t)m_num_more_addresses == m_more_addresses.size()) m_more_addresses.emplace_back();
        m_more_addresses[(size_t)m_num_more_addresses++].assign(field.text);
      }
    } else if (field.has_int) {
      // Other integers keep their index: "Clock_Offset[2]" is stored under that full name, so
      // values with different indexes stay apart.
      const char* as = IsWholeNameRoot(base) ? base : name;
      for (int32 t = 0; t < num_targets; t++) targets[t]->SetIntValue(as, field.value);
    }
  }
  for (int32 i = 0; i < m_num_more_addresses; i++) FindBDAddrGroup(m_more_addresses[(size_t)i].c_str(), true);
  // At most one notice per packet, however many addresses it had, and also when they were all
  // known already.
  if (stored_bd_addr && m_notices != nullptr) m_notices->BDAddrsChanged();
}

void TransportParameterPrefs_t::StoreLinkKeys(const char* count_name) {
  uint32 count = 0;
  if (!m_decode_container.FindInt(count_name, count)) {
    Skipped("a link key packet", count_name);
    return;
  }
  // Key i belongs to address i, so "Link_Key[1]" goes to the device of "BD_ADDR[1]". A pair
  // lacking either half is skipped and the rest are still stored.
  for (uint32 i = 0; i < count; i++) {
    char address_name[32], key_name[32];
    snprintf(address_name, sizeof address_name, "BD_ADDR[%u]", (unsigned)i);
    snprintf(key_name, sizeof key_name, "Link_Key[%u]", (unsigned)i);
    const char* address = m_decode_container.FindText(address_name);
    const char* key = m_decode_container.FindText(key_name);
    if (address == nullptr || key == nullptr) {
      Skipped("a link key packet", address == nullptr ? address_name : key_name);
      continue;
    }
    FindBDAddrGroup(address, true)->SetStringValue("Link_Key", key);
  }
}

void TransportParameterPrefs_t::LearnInquiryResults() {
  uint32 count = 0;
  if (!m_decode_container.FindInt("Num_Responses", count)) {
    Skipped("an inquiry result", "Num_Responses");
    return;
  }
  static const char* const c_required[] = {"Page_Scan_Repetition_Mode", "Page_Scan_Period_Mode", "Class_of_Device",
                                           "Clock_Offset"};
  // RSSI comes only with the event named after it, so a missing optional field is passed over
  // without a log line.
  static const char* const c_optional[] = {"Page_Scan_Mode", "RSSI"};
  for (uint32 i = 0; i < count; i++) {
    char name[64];
    snprintf(name, sizeof name, "BD_ADDR[%u]", (unsigned)i);
    const char* address = m_decode_container.FindText(name);
    if (address == nullptr) {
      Skipped("an inquiry result", name);
      continue;
    }
    bool created = false;
    ParameterPrefsGroup_t* device = FindDiscoveredDevice(address, true, &created);
    for (const char* field : c_required) {
      snprintf(name, sizeof name, "%s[%u]", field, (unsigned)i);
      // The index is dropped on storing: "Clock_Offset[2]" of the packet becomes "Clock_Offset" in
      // the third device's own group.
      CopyInt(device, name, field, "an inquiry result");
    }
    for (const char* field : c_optional) {
      uint32 value = 0;
      snprintf(name, sizeof name, "%s[%u]", field, (unsigned)i);
      if (m_decode_container.FindInt(name, value)) device->SetIntValue(field, value);
    }
    // Sent for each new device, so three new addresses in one event give three notices. Known
    // devices have their values updated without one.
    if (created && m_notices != nullptr) m_notices->BDAddrsChanged();
  }
}

bool TransportParameterPrefs_t::CopyInt(ParameterPrefsGroup_t* group, const char* field, const char* as,
                                        const char* packet) {
  uint32 value = 0;
  if (!m_decode_container.FindInt(field, value)) {
    Skipped(packet, field);
    return false;
  }
  group->SetIntValue(as, value);
  return true;
}

void TransportParameterPrefs_t::LearnCreateConnection() {
  const char* address = m_decode_container.FindText("BD_ADDR");
  if (address == nullptr) {
    Skipped("Create_Connection", "BD_ADDR");
    return;
  }
  ParameterPrefsGroup_t* pending = FindPendingConnection(address, true);
  // A repeated attempt to the same address reuses the group, so the values of the earlier attempt
  // must go first.
  pending->RemoveAllParameters();
  for (const char* field : {"Packet_Type", "Page_Scan_Repetition_Mode", "Page_Scan_Mode", "Allow_Role_Switch"})
    CopyInt(pending, field, field, "Create_Connection");
}

void TransportParameterPrefs_t::LearnAcceptConnection() {
  const char* address = m_decode_container.FindText("BD_ADDR");
  if (address == nullptr) {
    Skipped("Accept_Connection_Request", "BD_ADDR");
    return;
  }
  ParameterPrefsGroup_t* pending = FindPendingConnection(address, true);
  pending->RemoveAllParameters();
  // The request that is being accepted said which kind of link it wants.
  uint32 link_type = 0;
  // Uses the last link type filed for the transport. If none is known, the link is taken as ACL.
  const bool sco = m_transport_params.FindIntegerParameter("Link_Type", link_type) && link_type == 0;
  // 0x0020 lies in cSCOTypes and 0x0008 in cACLTypes, so the mask tests in LearnConnectionComplete
  // accept each for its own kind of link.
  pending->SetIntValue("Packet_Type", sco ? 0x0020 : 0x0008);
  CopyInt(pending, "Role", "Role", "Accept_Connection_Request");
}

void TransportParameterPrefs_t::LearnAddSCOConnection() {
  uint32 handle = 0;
  if (!m_decode_container.FindInt("Connection_Handle", handle)) {
    Skipped("Add_SCO_Connection", "Connection_Handle");
    return;
  }
  // The command names only a handle, while pending groups are keyed by address, so the peer comes
  // from the existing connection. Without one there is nothing to key by, and no group is made.
  ParameterPrefsGroup_t* connection = FindConnectionGroup((uint16)handle, false);
  const char* address = connection != nullptr ? connection->GetStringValue("BD_ADDR") : nullptr;
  if (address == nullptr) return;
  // The pending group's key is a copy of its own: the address text of the
  // connection stays valid while the pending group is made.
  ParameterPrefsGroup_t* pending = FindPendingConnection(address, true);
  pending->RemoveAllParameters();
  CopyInt(pending, "Packet_Type", "Packet_Type", "Add_SCO_Connection");
}

void TransportParameterPrefs_t::LearnConnectionComplete() {
  uint32 handle = 0;
  const char* address = m_decode_container.FindText("BD_ADDR");
  if (!m_decode_container.FindInt("Connection_Handle", handle)) {
    Skipped("Connection Complete", "Connection_Handle");
    return;
  }
  if (address == nullptr) {
    Skipped("Connection Complete", "BD_ADDR");
    return;
  }
  m_transport_params.SetIntValue("Connection_Handle", handle);
  ParameterPrefsGroup_t* connection = FindConnectionGroup((uint16)handle, true);
  // Setting the address here links handle and peer; LearnAddSCOConnection,
  // LearnDisconnectionComplete and the general filing all read it back from the connection group.
  connection->SetStringValue("BD_ADDR", address);
  if (m_notices != nullptr) m_notices->BDAddrsChanged();
  uint32 link_type = 0;
  const bool have_link_type = m_decode_container.FindInt("Link_Type", link_type);
  if (have_link_type) connection->SetIntValue("Link_Type", link_type);

  ParameterPrefsGroup_t* pending = FindPendingConnection(address, false);
  // Normal when the set-up command was not seen; the connection keeps what the event itself told.
  if (pending == nullptr) return;
  // Out of the list first, then read, then deleted at the end. Nothing in between may return
  // early, or the group would leak.
  m_pending_connections.RemoveItem(pending);
  uint32 packet_type = 0;
  if (!have_link_type) {
    Skipped("Connection Complete", "Link_Type");
  } else if (!pending->FindIntegerParameter("Packet_Type", packet_type)) {
    Skipped("a pending connection", "Packet_Type");
  } else if (link_type == 0) {
    // For a SCO link, a purely ACL set of types is taken as belonging to another set-up and
    // ignored: 0xCC18 is not stored, 0x0020 is.
    if (!((packet_type & cACLTypes) != 0 && (packet_type & cSCOTypes) == 0))
      connection->SetIntValue("Packet_Type", packet_type);
  } else if (link_type == 1) {
    // The mirror case for an ACL link: 0x0020 alone is ignored and 0x0008 is stored. The other
    // set-up values are taken over only if the types pass this test.
    if (!((packet_type & cSCOTypes) != 0 && (packet_type & cACLTypes) == 0)) {
      connection->SetIntValue("Packet_Type", packet_type);
      uint32 value = 0;
      // This field tells who started the link: LearnCreateConnection copies it into the pending
      // group, whereas LearnAcceptConnection stores "Role" and never this one.
      if (pending->FindIntegerParameter("Page_Scan_Repetition_Mode", value)) {
        // Set up by Create_Connection.
        for (const char* field : {"Page_Scan_Repetition_Mode", "Page_Scan_Mode", "Allow_Role_Switch"}) {
          if (pending->FindIntegerParameter(field, value))
            connection->SetIntValue(field, value);
          else
            Skipped("a pending connection", field);
        }
      } else if (pending->FindIntegerParameter("Role", value)) {
        // Set up by Accept_Connection_Request.
        connection->SetIntValue("Role", value);
      } else {
        Skipped("a pending connection", "Role");
      }
    }
  }
  delete pending;
}

void TransportParameterPrefs_t::LearnConnectionFailed() {
  const char* address = m_decode_container.FindText("BD_ADDR");
  if (address == nullptr) {
    Skipped("a failed Connection Complete", "BD_ADDR");
    return;
  }
  ParameterPrefsGroup_t* pending = FindPendingConnection(address, false);
  // The failed attempt's values must not stay, or a later completion for the same address could
  // take them over.
  if (pending == nullptr) return;
  m_pending_connections.RemoveItem(pending);
  delete pending;
}

void TransportParameterPrefs_t::LearnDisconnectionComplete() {
  uint32 handle = 0;
  if (!m_decode_container.FindInt("Connection_Handle", handle)) {
    Skipped("Disconnection Complete", "Connection_Handle");
    return;
  }
  std::string peer;
  bool removed = false;
  // Runs backwards because removing an item shifts those behind it, and goes on after a match so
  // that no group of this handle is left.
  for (int32 i = m_connection_params.CountItems() - 1; i >= 0; i--) {
    ParameterPrefsGroup_t* group = m_connection_params.ItemAt(i);
    if (!group->HasHandle((uint16)handle)) continue;
    // Copied into a string because the text belongs to the group deleted just below, while the
    // address is still needed for the device groups.
    if (const char* address = group->GetStringValue("BD_ADDR")) peer = address;
    m_connection_params.RemoveItemAt(i);
    delete group;
    removed = true;
  }
  if (removed && m_notices != nullptr) m_notices->ConnectionsChanged(m_transport);
  uint32 current = 0;
  // The transport's current handle is forgotten only if it is the one that ended. If 0x0002 ends
  // while 0x0003 is current, 0x0003 stays.
  if (m_transport_params.FindIntegerParameter("Connection_Handle", current) && (uint16)current == (uint16)handle)
    m_transport_params.RemoveParameter("Connection_Handle");
  if (peer.empty()) return;
  // The general filing also wrote the handle into the peer's device group. It is removed there
  // because it no longer leads to a connection; the device's other values, such as its link key,
  // are kept.
  for (int32 i = 0; i < m_bd_addr_params.CountItems(); i++)
    if (m_bd_addr_params.ItemAt(i)->HasKeyText(peer.c_str()))
      m_bd_addr_params.ItemAt(i)->RemoveParameter("Connection_Handle");
}
