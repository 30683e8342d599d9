/*
 * Dispatches calls by transport name: FindTransport picks or makes that transport's memory, which
 * then learns from the bytes or hands out one of its groups to be asked for a value. The address
 * collecting and matching queries walk all transports instead and ignore case.
 * InstallParameterPrefs registers a factory that builds the memory together with the object
 * carrying its change notices to the owning client. Nothing here takes a lock, and even a query
 * can add a transport to the list, so queries need the client's lock as much as learning does.
 */
#include "prefs/parameterprefs.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

// A connection group passes the filter (0 all, 1 ACL, 2 other links).
bool PassesLinkFilter(ParameterPrefsGroup_t* group, int32 filter) {
  if (filter != 1 && filter != 2) return true;
  uint32 link_type = 0;
  // A group without an integer Link_Type passes under filters 1 and 2 alike, so a link of unknown
  // kind is listed rather than hidden. IsConnectionHandleKnown decides this case the other way.
  if (!group->FindIntegerParameter("Link_Type", link_type)) return true;
  return filter == 1 ? link_type == 1 : link_type != 1;
}

// Null stands for a parameter that was not remembered and is skipped, so callers can pass lookup
// results straight in. The first spelling met is kept: after "00a1" a later "00A1" is dropped.
void AddUnique(std::vector<std::string>& addresses, const char* text) {
  if (text == nullptr) return;
  for (const std::string& known : addresses)
    if (strcasecmp(known.c_str(), text) == 0) return;
  addresses.emplace_back(text);
}

// Null equals nothing, not even another null, so a group without the parameter can never match.
bool EqualsNoCase(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

// Tells the owning local client's windows.
class LocalClientNotices_t : public ParameterPrefsNotices_t {
 public:
  explicit LocalClientNotices_t(BTLocalClient_t* owner) : m_owner(owner) {}
  void ConnectionsChanged(const char* transport) override { m_owner->NotifyConnectionsChanged(transport); }
  void BDAddrsChanged() override { m_owner->NotifyBD_ADDRsChanged(); }

 private:
  // Not owned. The client owns the memory that contains this object, so the pointer must not be
  // used to delete it.
  BTLocalClient_t* m_owner;
};

// Puts the memory and its notice receiver into one object, so that deleting the memory also frees
// the receiver.
class OwnedParameterPrefs_t : public ParameterPrefs_t {
 public:
  // The base is constructed before m_local_notices, so it receives the address of an object that
  // does not exist yet. This works because the base constructor only stores the pointer; it must
  // not send a notice.
  explicit OwnedParameterPrefs_t(BTLocalClient_t* owner) : ParameterPrefs_t(&m_local_notices), m_local_notices(owner) {}

 private:
  LocalClientNotices_t m_local_notices;
};

BTParameterMemorySlot_t* CreateParameterPrefs(BTLocalClient_t* owner) { return new OwnedParameterPrefs_t(owner); }

}  // namespace

void InstallParameterPrefs() { SetParameterMemoryFactory(CreateParameterPrefs); }

// The notices pointer is not used by this class itself; FindTransport hands it to each transport
// memory it makes.
ParameterPrefs_t::ParameterPrefs_t(ParameterPrefsNotices_t* notices) : m_notices(notices), m_transports(8) {}

// The list's items are owned here. Each is taken out before it is deleted, so the list never holds
// a dangling pointer.
ParameterPrefs_t::~ParameterPrefs_t() {
  while (m_transports.CountItems() > 0) delete m_transports.RemoveLastItem();
}

TransportParameterPrefs_t* ParameterPrefs_t::FindTransport(const char* transport) {
  // strcmp needs a text, so null is mapped to one fixed name and all calls without a transport
  // share one memory.
  if (transport == nullptr) transport = "";
  // Names are compared exactly, with case: two spellings of one transport get two separate
  // memories.
  for (int32 i = 0; i < m_transports.CountItems(); i++)
    if (strcmp(m_transports.ItemAt(i)->Transport(), transport) == 0) return m_transports.ItemAt(i);
  TransportParameterPrefs_t* memory = new TransportParameterPrefs_t(transport, m_notices);
  // New memories go to the front, so the transport seen last for the first time is found first.
  // The order does not affect the collected addresses, which are sorted afterwards.
  m_transports.PrependItem(memory);
  return memory;
}

// ---- Learning -------------------------------------------------------------------------------
void ParameterPrefs_t::LearnFromCommand(const char* transport, const uint8* bytes, int32 count) {
  FindTransport(transport)->LearnFromCommand(bytes, count);
}
void ParameterPrefs_t::LearnFromEvent(const char* transport, const uint8* bytes, int32 count) {
  FindTransport(transport)->LearnFromEvent(bytes, count);
}
void ParameterPrefs_t::LearnFromDiagCommand(const char* transport, const uint8* bytes, int32 count) {
  FindTransport(transport)->LearnFromDiagCommand(bytes, count);
}
void ParameterPrefs_t::LearnFromDiagEvent(const char* transport, const uint8* bytes, int32 count) {
  FindTransport(transport)->LearnFromDiagEvent(bytes, count);
}
void ParameterPrefs_t::LearnFromHIDData(const char* transport, const uint8* bytes, int32 count,
                                        ReportDescriptor_t* descriptor) {
  FindTransport(transport)->LearnFromHIDData(bytes, count, descriptor);
}
void ParameterPrefs_t::LearnFromACLHandle(const char* transport, uint16 handle) {
  FindTransport(transport)->LearnFromACLHandle(handle);
}
void ParameterPrefs_t::ClearConnections(const char* transport) { FindTransport(transport)->ClearConnections(); }

// ---- Queries ---------------------------------------------------------------------------------
bool ParameterPrefs_t::HasBDAddrParameter(const char* transport, const char* address, const char* name) {
  ParameterPrefsGroup_t* group = FindTransport(transport)->FindBDAddrGroup(address, false);
  // No group and a group without the name both give false; a caller cannot tell them apart.
  return group != nullptr && group->HasParameter(name);
}

bool ParameterPrefs_t::HasConnectionParameter(const char* transport, uint16 handle, const char* name) {
  ParameterPrefsGroup_t* group = FindTransport(transport)->FindConnectionGroup(handle, false);
  return group != nullptr && group->HasParameter(name);
}

bool ParameterPrefs_t::IsDiscoveredDevice(const char* transport, const char* address) {
  // The false argument matters: if the lookup added a missing device, this test would answer true
  // for whatever address it was asked about.
  return FindTransport(transport)->FindDiscoveredDevice(address, false) != nullptr;
}

uint16* ParameterPrefs_t::ListConnectionHandles(const char* transport, int32 filter, uint16& count) {
  const List_t<ParameterPrefsGroup_t>& groups = FindTransport(transport)->Connections();
  count = 0;
  uint16* handles = nullptr;
  for (int32 i = 0; i < groups.CountItems(); i++) {
    ParameterPrefsGroup_t* group = groups.ItemAt(i);
    if (!PassesLinkFilter(group, filter)) continue;
    // Allocated at the first group that passes, which keeps the result null when none does. The
    // size is the number of all groups, an upper bound: with three groups of which one passes, the
    // array has three elements and count is 1, so only the first count elements are set.
    if (handles == nullptr) handles = new uint16[(size_t)groups.CountItems()];
    handles[count++] = (uint16)group->KeyHandle();
  }
  return handles;
}

std::vector<uint16> ParameterPrefs_t::ListConnectionHandles(const char* transport, int link_kind) {
  uint16 count = 0;
  uint16* handles = ListConnectionHandles(transport, (int32)link_kind, count);
  // With no match the pointer is null and count is 0, which is a valid empty range, and delete[]
  // accepts null.
  std::vector<uint16> list(handles, handles + count);
  delete[] handles;
  return list;
}

const char* ParameterPrefs_t::GetTransportStringParameter(const char* transport, const char* name) {
  // The text belongs to the entry. Learning a new value for the same name may overwrite or free
  // it, so it must be copied before the memory changes. Null also comes back for an integer-valued
  // entry.
  return FindTransport(transport)->TransportGroup().GetStringValue(name);
}

bool ParameterPrefs_t::GetTransportIntParameter(const char* transport, const char* name, uint32& value) {
  // When this returns false, value keeps what the caller put there, so a default can be set
  // beforehand.
  return FindTransport(transport)->TransportGroup().FindIntegerParameter(name, value);
}

bool ParameterPrefs_t::GetConnectionIntParameter(const char* transport, uint16 handle, const char* name,
                                                 uint32& value) {
  ParameterPrefsGroup_t* group = FindTransport(transport)->FindConnectionGroup(handle, false);
  return group != nullptr && group->FindIntegerParameter(name, value);
}

bool ParameterPrefs_t::GetBDAddrIntParameter(const char* transport, const char* address, const char* name,
                                             uint32& value) {
  ParameterPrefsGroup_t* group = FindTransport(transport)->FindBDAddrGroup(address, false);
  return group != nullptr && group->FindIntegerParameter(name, value);
}

bool ParameterPrefs_t::GetDiscoveredDeviceIntParameter(const char* transport, const char* address, const char* name,
                                                       uint32& value) {
  ParameterPrefsGroup_t* group = FindTransport(transport)->FindDiscoveredDevice(address, false);
  return group != nullptr && group->FindIntegerParameter(name, value);
}

const char* ParameterPrefs_t::GetConnectionStringParameter(const char* transport, uint16 handle, const char* name) {
  ParameterPrefsGroup_t* group = FindTransport(transport)->FindConnectionGroup(handle, false);
  return group != nullptr ? group->GetStringValue(name) : nullptr;
}

const char* ParameterPrefs_t::GetBDAddrStringParameter(const char* transport, const char* address, const char* name) {
  ParameterPrefsGroup_t* group = FindTransport(transport)->FindBDAddrGroup(address, false);
  return group != nullptr ? group->GetStringValue(name) : nullptr;
}

void ParameterPrefs_t::SetBDAddrInAllGroups(const char* transport, const char* address) {
  if (address == nullptr) return;
  TransportParameterPrefs_t* memory = FindTransport(transport);
  // SetStringValue creates the entry where it is missing and turns an integer entry into a text.
  // Only the parameter changes: the key of a device group stays, so FindBDAddrGroup must still be
  // asked with the old address.
  for (int32 i = 0; i < memory->Connections().CountItems(); i++)
    memory->Connections().ItemAt(i)->SetStringValue("BD_ADDR", address);
  for (int32 i = 0; i < memory->BDAddrGroups().CountItems(); i++)
    memory->BDAddrGroups().ItemAt(i)->SetStringValue("BD_ADDR", address);
  memory->TransportGroup().SetStringValue("BD_ADDR", address);
}

const char* ParameterPrefs_t::GetFirstPendingConnectionBDAddr(const char* transport) {
  ParameterPrefsGroup_t* first = FindTransport(transport)->PendingConnections().FirstItem();
  return first != nullptr ? first->KeyText() : nullptr;
}

bool ParameterPrefs_t::IsConnectionHandleKnown(const char* transport, uint16 handle, int32 filter) {
  const List_t<ParameterPrefsGroup_t>& groups = FindTransport(transport)->Connections();
  for (int32 i = 0; i < groups.CountItems(); i++) {
    ParameterPrefsGroup_t* group = groups.ItemAt(i);
    if (!group->HasHandle(handle)) continue;
    if (filter == 0) return true;
    uint32 link_type = 0;
    // A group of unknown link type does not end the search, since a later group with the same
    // handle may have one. The first group with a known type decides: handle 5 with type 1 gives
    // true under filter 1 and false under filter 2.
    if (!group->FindIntegerParameter("Link_Type", link_type)) continue;
    return filter == 1 ? link_type == 1 : link_type != 1;
  }
  return false;
}

// Adds to whatever the vector already holds; texts put there by the caller take part in the
// duplicate check, the upper-casing and the sort. Duplicates are dropped without regard to case
// beforehand, so upper-casing cannot produce new ones among the added addresses.
void ParameterPrefs_t::CollectKnownBDAddrs(std::vector<std::string>& addresses) {
  for (int32 t = 0; t < m_transports.CountItems(); t++) {
    TransportParameterPrefs_t* memory = m_transports.ItemAt(t);
    for (int32 i = 0; i < memory->BDAddrGroups().CountItems(); i++)
      AddUnique(addresses, memory->BDAddrGroups().ItemAt(i)->KeyText());
    for (int32 i = 0; i < memory->DiscoveredDevices().CountItems(); i++)
      AddUnique(addresses, memory->DiscoveredDevices().ItemAt(i)->KeyText());
    AddUnique(addresses, memory->TransportGroup().GetStringValue("BD_ADDR"));
    for (int32 i = 0; i < memory->Connections().CountItems(); i++)
      AddUnique(addresses, memory->Connections().ItemAt(i)->GetStringValue("BD_ADDR"));
  }
  // Must precede the sort, because strcmp places 'a' after 'B' and mixed case would come out in
  // the wrong order. Only the 12 digits of an address are changed; anything behind them keeps its
  // case.
  for (std::string& text : addresses)
    for (size_t i = 0; i < text.size() && i < 12; i++)
      if (text[i] >= 'a' && text[i] <= 'f') text[i] = (char)toupper((unsigned char)text[i]);
  // Neighbour exchange, stepping back after a swap: the lists are short.
  for (size_t i = 0; i + 1 < addresses.size();) {
    // The comparison must stay strict: swapping equal neighbours would repeat forever.
    if (strcmp(addresses[i].c_str(), addresses[i + 1].c_str()) > 0) {
      addresses[i].swap(addresses[i + 1]);
      if (i > 0) --i;
    } else {
      ++i;
    }
  }
}

std::vector<std::string> ParameterPrefs_t::CollectKnownBDAddrs() {
  std::vector<std::string> addresses;
  CollectKnownBDAddrs(addresses);
  return addresses;
}

// Looks through the same four sources as CollectKnownBDAddrs, but stops at the first match and
// builds no list. A source added to one must be added to the other, or an address could be listed
// and yet denied here.
bool ParameterPrefs_t::IsCollectedBDAddr(const char* bd_addr) {
  if (bd_addr == nullptr) return false;
  for (int32 t = 0; t < m_transports.CountItems(); t++) {
    TransportParameterPrefs_t* memory = m_transports.ItemAt(t);
    for (int32 i = 0; i < memory->BDAddrGroups().CountItems(); i++)
      if (EqualsNoCase(memory->BDAddrGroups().ItemAt(i)->KeyText(), bd_addr)) return true;
    for (int32 i = 0; i < memory->DiscoveredDevices().CountItems(); i++)
      if (EqualsNoCase(memory->DiscoveredDevices().ItemAt(i)->KeyText(), bd_addr)) return true;
    if (EqualsNoCase(memory->TransportGroup().GetStringValue("BD_ADDR"), bd_addr)) return true;
    for (int32 i = 0; i < memory->Connections().CountItems(); i++)
      if (EqualsNoCase(memory->Connections().ItemAt(i)->GetStringValue("BD_ADDR"), bd_addr)) return true;
  }
  return false;
}

// Narrower than IsCollectedBDAddr: discovered devices are left out, so an address seen only there
// is collected but not known.
bool ParameterPrefs_t::IsKnownBDAddr(const char* address) {
  if (address == nullptr) return false;
  for (int32 t = 0; t < m_transports.CountItems(); t++) {
    TransportParameterPrefs_t* memory = m_transports.ItemAt(t);
    if (EqualsNoCase(memory->TransportGroup().GetStringValue("BD_ADDR"), address)) return true;
    for (int32 i = 0; i < memory->BDAddrGroups().CountItems(); i++)
      if (EqualsNoCase(memory->BDAddrGroups().ItemAt(i)->KeyText(), address)) return true;
    for (int32 i = 0; i < memory->Connections().CountItems(); i++)
      if (EqualsNoCase(memory->Connections().ItemAt(i)->GetStringValue("BD_ADDR"), address)) return true;
  }
  return false;
}
