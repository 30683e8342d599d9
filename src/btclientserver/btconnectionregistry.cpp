// The process-wide registries of what the transports learnt from their
// controllers: each one's own BD_ADDR, its ACL links with both addresses, and
// the pending address reads that hold isochronous test requests.
#include <cstring>

#include "btclientserver/bttransport.h"
#include "btclientserver/bttransportfeatures.h"
#include "win32support/assertsupport.h"

// These three registries are keyed by transport identifier and keep their own copies of names and
// addresses. A transport's own address is stored in the first and copied separately into its ACL
// records, whose local_known flag says whether the local half may be compared. The third holds
// test requests until the address read completes or times out, then passes them to handlers
// installed through SetHeldTestHandlers. Each registry has its own RemoveTransport, so dropping a
// transport completely takes a call to all three.
LocalBD_ADDRRegistry_t g_local_bd_addr_registry;
ACLConnectionRegistry_t g_acl_connection_registry;
ReadBDAStatusRegistry_t g_read_bda_status_registry;

namespace {
// A null name matches nothing, not even another null, so lookups with a null identifier end as not
// found.
bool SameIdentifier(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }
}  // namespace

// ---- own addresses -----------------------------------------------------------------

int32 LocalBD_ADDRRegistry_t::IndexOf(const char* identifier) const {
  for (int32 i = 0; i < m_pairs.CountItems(); i++)
    if (SameIdentifier(m_pairs.ItemAt(i)->identifier, identifier)) return i;
  return -1;
}

void LocalBD_ADDRRegistry_t::SetLocalBD_ADDR(const char* identifier, const uint8* bd_addr) {
  if (identifier == nullptr || bd_addr == nullptr) return;
  // Updating first keeps one pair per identifier: a second call for the same transport overwrites
  // the six bytes instead of adding an entry.
  if (UpdateLocalBD_ADDR(identifier, bd_addr)) return;
  IdBDAPair_t* pair = new IdBDAPair_t;
  pair->identifier = DuplicateString(identifier);
  memcpy(pair->bd_addr, bd_addr, 6);
  m_pairs.AddItem(pair);
}

// Changes an existing entry only. False means the transport has no entry yet or no address was
// given, and nothing is added.
bool LocalBD_ADDRRegistry_t::UpdateLocalBD_ADDR(const char* identifier, const uint8* bd_addr) {
  const int32 index = IndexOf(identifier);
  if (index < 0 || bd_addr == nullptr) return false;
  memcpy(m_pairs.ItemAt(index)->bd_addr, bd_addr, 6);
  return true;
}

bool LocalBD_ADDRRegistry_t::RemoveTransport(const char* identifier) {
  const int32 index = IndexOf(identifier);
  if (index < 0) return false;
  delete m_pairs.RemoveItemAt(index);
  return true;
}

bool LocalBD_ADDRRegistry_t::FindLocalBD_ADDR(const char* identifier, const uint8** bd_addr) const {
  const int32 index = IndexOf(identifier);
  if (index < 0) return false;
  // The caller gets a pointer into the registry's entry, not a copy. A later update changes the
  // bytes behind it, and RemoveTransport frees them.
  if (bd_addr != nullptr) *bd_addr = m_pairs.ItemAt(index)->bd_addr;
  return true;
}

bool LocalBD_ADDRRegistry_t::HasLocalBD_ADDR(const char* identifier) const { return IndexOf(identifier) >= 0; }

// ---- ACL links ---------------------------------------------------------------------

int32 ACLConnectionRegistry_t::IndexOf(const char* identifier, uint16 handle) const {
  for (int32 i = 0; i < m_connections.CountItems(); i++) {
    const ConnectionDetailsACL_t* record = m_connections.ItemAt(i);
    // Handles are unique only within one controller, so two transports may both have a link
    // 0x0001. The identifier is part of the key for that reason.
    if (record->handle == handle && SameIdentifier(record->identifier, identifier)) return i;
  }
  return -1;
}

void ACLConnectionRegistry_t::Add(const char* identifier, uint16 handle, const uint8* local, const uint8* remote,
                                  bool local_known) {
  // An existing record for the same transport and handle wins, and the new addresses are dropped.
  // When a controller reuses a handle, RemoveConnection must run before the new link is added.
  if (identifier == nullptr || remote == nullptr || IndexOf(identifier, handle) >= 0) return;
  ConnectionDetailsACL_t* record = new ConnectionDetailsACL_t;
  record->identifier = DuplicateString(identifier);
  record->handle = handle;
  if (local_known && local != nullptr)
    memcpy(record->local_bd_addr, local, 6);
  else
    memset(record->local_bd_addr, 0, 6);
  memcpy(record->remote_bd_addr, remote, 6);
  // The flag, not the zeroed bytes, marks an unknown local address. A null local clears it even if
  // the caller passed true.
  record->local_known = local_known && local != nullptr;
  m_connections.AddItem(record);
}

void ACLConnectionRegistry_t::AddConnection(const char* identifier, uint16 handle, const uint8* local,
                                            const uint8* remote) {
  Add(identifier, handle, local, remote, true);
}

void ACLConnectionRegistry_t::AddConnectionWithoutLocal(const char* identifier, uint16 handle, const uint8* remote) {
  Add(identifier, handle, nullptr, remote, false);
}

bool ACLConnectionRegistry_t::FindConnection(const char* identifier, uint16 handle,
                                             const ConnectionDetailsACL_t** record) const {
  const int32 index = IndexOf(identifier, handle);
  if (index < 0) return false;
  if (record != nullptr) *record = m_connections.ItemAt(index);
  return true;
}

// Searches by remote address instead of handle and returns the first match in list order. The
// record stays owned by the registry.
bool ACLConnectionRegistry_t::FindConnectionTo(const char* identifier, const uint8* remote,
                                               const ConnectionDetailsACL_t** record) const {
  for (int32 i = 0; i < m_connections.CountItems(); i++) {
    const ConnectionDetailsACL_t* item = m_connections.ItemAt(i);
    if (strcmp(item->identifier, identifier) != 0 || memcmp(item->remote_bd_addr, remote, 6) != 0) continue;
    if (record != nullptr) *record = item;
    return true;
  }
  return false;
}

bool ACLConnectionRegistry_t::RemoveConnection(const char* identifier, uint16 handle) {
  const int32 index = IndexOf(identifier, handle);
  if (index < 0) return false;
  delete m_connections.RemoveItemAt(index);
  return true;
}

// Fills in the local half of every link on this transport, including links added before the
// address was known. AreConnectedToEachOther can match them from then on.
void ACLConnectionRegistry_t::SetLocalBD_ADDR(const char* identifier, const uint8* bd_addr) {
  if (bd_addr == nullptr) return;
  for (int32 i = 0; i < m_connections.CountItems(); i++) {
    ConnectionDetailsACL_t* record = m_connections.ItemAt(i);
    if (!SameIdentifier(record->identifier, identifier)) continue;
    memcpy(record->local_bd_addr, bd_addr, 6);
    record->local_known = true;
  }
}

// Marks the local address unknown again but keeps the links, so FindConnection still finds them
// while IsConnected turns false.
void ACLConnectionRegistry_t::ClearLocalBD_ADDR(const char* identifier) {
  for (int32 i = 0; i < m_connections.CountItems(); i++) {
    ConnectionDetailsACL_t* record = m_connections.ItemAt(i);
    if (!SameIdentifier(record->identifier, identifier) || !record->local_known) continue;
    memset(record->local_bd_addr, 0, 6);
    record->local_known = false;
  }
}

void ACLConnectionRegistry_t::RemoveTransport(const char* identifier) {
  // Runs from the end because removing an item moves the later ones down. A forward loop would
  // skip the record after each one removed.
  for (int32 i = m_connections.CountItems() - 1; i >= 0; i--)
    if (SameIdentifier(m_connections.ItemAt(i)->identifier, identifier)) delete m_connections.RemoveItemAt(i);
}

// Two records describe one link when their addresses mirror each other: local A and remote B on
// the first, local B and remote A on the second. The handles need not be equal, since each
// controller assigns its own. Two handles on the same transport are never paired.
bool ACLConnectionRegistry_t::AreConnectedToEachOther(const char* identifier1, uint16 handle1,
                                                      const char* identifier2, uint16 handle2) const {
  if (identifier1 == nullptr || identifier2 == nullptr || strcmp(identifier1, identifier2) == 0) return false;
  const ConnectionDetailsACL_t* one = nullptr;
  const ConnectionDetailsACL_t* two = nullptr;
  if (!FindConnection(identifier1, handle1, &one) || !FindConnection(identifier2, handle2, &two)) return false;
  // Without this test, the zeros stored for an unknown local address would take part in the
  // comparison below.
  if (!one->local_known || !two->local_known) return false;
  return memcmp(one->local_bd_addr, two->remote_bd_addr, 6) == 0 &&
         memcmp(one->remote_bd_addr, two->local_bd_addr, 6) == 0;
}

bool ACLConnectionRegistry_t::IsConnected(const char* identifier, uint16 handle) const {
  const ConnectionDetailsACL_t* record = nullptr;
  // A link counts as connected here only once its local address is known; a record added by
  // AddConnectionWithoutLocal gives false until SetLocalBD_ADDR runs.
  return FindConnection(identifier, handle, &record) && record->local_known;
}

// ---- pending address reads ---------------------------------------------------------

namespace {
HeldTestRequestHandler_t g_start_tx = nullptr;
HeldTestRequestHandler_t g_start_rx = nullptr;
HeldTestRequestHandler_t g_abort_tx = nullptr;
HeldTestRequestHandler_t g_abort_rx = nullptr;

void RunHeld(HeldTestRequestHandler_t handler, BTTransport_t* transport, BTCommandContainer_t* request) {
  if (handler != nullptr)
    handler(transport, request);
  else
    transport->Owner()->CommandComplete(request, nullptr, eSTAT_no_throughput_test_running);
}
}  // namespace

void SetHeldTestHandlers(HeldTestRequestHandler_t start_tx, HeldTestRequestHandler_t start_rx,
                         HeldTestRequestHandler_t abort_tx, HeldTestRequestHandler_t abort_rx) {
  g_start_tx = start_tx;
  g_start_rx = start_rx;
  g_abort_tx = abort_tx;
  g_abort_rx = abort_rx;
}

ReadBDAStatus_t::ReadBDAStatus_t(const char* identifier, BTTransport_t* transport)
    : m_identifier(DuplicateString(identifier != nullptr ? identifier : "")), m_transport(transport) {}

ReadBDAStatus_t::~ReadBDAStatus_t() {
  // A scheduled timeout would otherwise fire on a destroyed object.
  if (TimeoutActive()) Cancel();
  delete[] m_identifier;
}

void ReadBDAStatus_t::SetTxCommand(BTCommandContainer_t* tx_command) {
  ASSERT_TEXT(NULL != this->m_transport, "NULL != this->m_transport");
  ASSERT_TEXT(NULL != tx_command, "NULL != tx_command");
  if (m_transport == nullptr || tx_command == nullptr) return;
  // Only the pointer is kept, so the request must stay alive until a start or abort handler
  // receives it.
  m_tx_command = tx_command;
  m_tx_held = true;
}

void ReadBDAStatus_t::SetRxCommand(BTCommandContainer_t* rx_command) {
  ASSERT_TEXT(NULL != this->m_transport, "NULL != this->m_transport");
  ASSERT_TEXT(NULL != rx_command, "NULL != rx_command");
  if (m_transport == nullptr || rx_command == nullptr) return;
  m_rx_command = rx_command;
  m_rx_held = true;
}

void ReadBDAStatus_t::StartResultTimer() {
  // Starting is idempotent: a running timer is not extended, and none is started once the read has
  // finished or timed out.
  if (TimeoutActive() || m_read_done || m_transport == nullptr) return;
  Schedule(m_transport->Owner()->TimeoutManager(), GetSystemTimeUs() + cResultTimeoutUs);
}

void ReadBDAStatus_t::ReadComplete() {
  // Set before the held tests run, so a StartResultTimer call made from a handler does nothing.
  m_read_done = true;
  if (TimeoutActive()) Cancel();
  StartHeldTests();
}

// A read that never answers is treated as finished: the held tests start anyway, without the
// address.
void ReadBDAStatus_t::TimeoutExpired(uint64 now_us) {
  m_read_done = true;
  StartHeldTests();
}

void ReadBDAStatus_t::StartHeldTests() {
  if (m_rx_held && !m_rx_started) {
    // The started flag is set before the handler is called, so a nested call cannot run the same
    // request twice. The receive request goes ahead of the transmit request.
    m_rx_started = true;
    RunHeld(g_start_rx, m_transport, m_rx_command);
  }
  if (m_tx_held && !m_tx_started) {
    m_tx_started = true;
    RunHeld(g_start_tx, m_transport, m_tx_command);
  }
}

// Shares the started flags with StartHeldTests, so a held request goes either to its start handler
// or to its abort handler, not both.
void ReadBDAStatus_t::AbortHeldTests() {
  if (m_tx_held && !m_tx_started) {
    m_tx_started = true;
    RunHeld(g_abort_tx, m_transport, m_tx_command);
  }
  if (m_rx_held && !m_rx_started) {
    m_rx_started = true;
    RunHeld(g_abort_rx, m_transport, m_rx_command);
  }
}

ReadBDAStatus_t* ReadBDAStatusRegistry_t::AddStatus(const char* identifier, BTTransport_t* transport) {
  ReadBDAStatus_t* status = new ReadBDAStatus_t(identifier, transport);
  // The registry owns the new status, and the returned pointer is valid until RemoveTransport.
  // Existing entries are not checked; FindStatus returns the oldest one for an identifier.
  m_statuses.AddItem(status);
  return status;
}

bool ReadBDAStatusRegistry_t::FindStatus(const char* identifier, ReadBDAStatus_t** status) {
  for (int32 i = 0; i < m_statuses.CountItems(); i++) {
    if (!SameIdentifier(m_statuses.ItemAt(i)->Identifier(), identifier)) continue;
    if (status != nullptr) *status = m_statuses.ItemAt(i);
    return true;
  }
  return false;
}

void ReadBDAStatusRegistry_t::RemoveTransport(const char* identifier) {
  for (int32 i = m_statuses.CountItems() - 1; i >= 0; i--) {
    ReadBDAStatus_t* status = m_statuses.ItemAt(i);
    if (!SameIdentifier(status->Identifier(), identifier)) continue;
    // An active timer means the read is still pending. It is cancelled first, then the held
    // requests are aborted while the status object and its transport pointer are still in use.
    if (status->TimeoutActive()) {
      status->Cancel();
      status->AbortHeldTests();
    }
    delete m_statuses.RemoveItemAt(i);
  }
}
