// ACL data of a transport: fragments cut to the controller's buffers, written
// against write credits, queued per buffer kind, and the hosting of the
// throughput tests that share the credits.
#include <algorithm>
#include <cstring>

#include "btclientserver/bttransport.h"
#include "btclientserver/bttransportfeatures.h"
#include "btprotocol/transportidentifier.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"

namespace {

constexpr const char* cQueuedReason = "ACL data enqueued for transmission";
constexpr const char* cQueuedReasonLE = "ACL data enqueued for transmission (ULP)";

// Offset of the ACL header in a fragment (after the H4 type byte on "com").
int32 HeaderOffset(const TransportWriteRequest_t* fragment) { return fragment->IncludesUARTHeader() ? 1 : 0; }

// Takes the payload length from header bytes 2 and 3, low byte first. A request too short for the
// whole 4-byte header (5 bytes with the type byte) counts as length 0.
int32 FragmentLength(const TransportWriteRequest_t* fragment) {
  const int32 offset = HeaderOffset(fragment);
  if (fragment->Size() < offset + 4) return 0;
  return ReadUINT16LittleEndian(fragment->Data() + offset + 2);
}

// The low 12 bits of the first header word are the handle; the boundary and broadcast flags sit
// above them. Header bytes 40 20 therefore give handle 0x0040 with flag 0x20. The 0xFFFF for a too
// short request cannot equal a masked handle.
uint16 FragmentHandle(const TransportWriteRequest_t* fragment) {
  const int32 offset = HeaderOffset(fragment);
  if (fragment->Size() < offset + 2) return 0xFFFF;
  return (uint16)(ReadUINT16LittleEndian(fragment->Data() + offset) & 0x0FFF);
}

}  // namespace

BTTransportACL_t::~BTTransportACL_t() {
  // The transport's own destructor has already closed; anything still here
  // goes back without completions (the owner may be gone).
  for (ThroughputTxTestManager_t* test : m_tx_tests) delete test;
  for (ThroughputRxTestManager_t* test : m_rx_tests) delete test;
  for (TransportWriteRequest_t* fragment : m_pending) delete fragment;
  for (TransportWriteRequest_t* fragment : m_le_pending) delete fragment;
}

// The downcast holds because the object is the base part of a BTTransport_t. In this class's
// destructor the derived part is already gone, so nothing there may go through this pointer.
BTTransport_t* BTTransportACL_t::Transport() { return static_cast<BTTransport_t*>(this); }

bool BTTransportACL_t::ACLHasUARTHeader(const char* identifier) { return IsSerialIdentifier(identifier); }

// The override wins over both sizes, then the LE size for LE handles, then the BR/EDR size. With
// sizes 1021 and 251 an LE handle gets 251; while the LE size is 0 it gets 1021. A result of 0
// means the size is not known yet.
uint16 BTTransportACL_t::BufferSizeFor(uint16 handle) const {
  if (m_buffer_size_override != 0) return m_buffer_size_override;
  if (IsLEConnectionHandle(handle) && m_ulp_acl_buffer_size != 0) return m_ulp_acl_buffer_size;
  return m_acl_buffer_size;
}

// LE handles draw on their own credits once an LE size is set, and on the BR/EDR credits until
// then. The condition must stay the same as in AclPendingBuffers, or a fragment would wait in one
// queue and be paid for from the other pool. The size override plays no part in the choice.
WriteCredits_t& BTTransportACL_t::CreditsFor(uint16 handle) {
  return IsLEConnectionHandle(handle) && m_ulp_acl_buffer_size != 0 ? m_le_write_credits : m_write_credits;
}

BTTransportACL_t::PendingQueue_t& BTTransportACL_t::AclPendingBuffers(uint16 handle) {
  return IsLEConnectionHandle(handle) && m_ulp_acl_buffer_size != 0 ? m_le_pending : m_pending;
}

// ---- sending ------------------------------------------------------------------------

void BTTransportACL_t::SendACLData(BTCommandContainer_t* request) {
  BTTransport_t* transport = Transport();
  if (request == nullptr) return;
  // While L2CAP is engaged, requests from other clients end here. A request that is not null is
  // completed exactly once, on whichever path it leaves.
  if (transport->L2CAPEngaged() && request->ClientID() != cBCID_l2cap) {
    transport->Owner()->CommandComplete(request, nullptr, eSTAT_l2cap_owns_acl);
    return;
  }
  int32 size = 0;
  const uint8* data = request->DataBytes(size);
  if (!request->HasConnectionHandle() || !request->HasData()) {
    transport->Owner()->CommandComplete(request, nullptr, eSTAT_invalid_command);
    return;
  }
  // The status tells whether the data was accepted, not whether it was sent: eSTAT_ok also comes
  // back when the fragments are still waiting for credits.
  const status_t status = SendACL(data, size, request->ConnectionHandle(), request->PacketBoundaryFlag(),
                                  request->BroadcastFlag(), request->ClientID(), cQueuedReason, false);
  transport->Owner()->CommandComplete(request, nullptr, status);
}

// Entry for the fixed client IDs below cBCID_min_dynamic. It skips the L2CAP ownership test of
// SendACLData and completes no command; the caller gets the status directly.
status_t BTTransportACL_t::SendInternalACLData(const uint8* bytes, int32 length, uint16 handle, uint8 boundary_bits,
                                               uint8 broadcast_bits, uint32 client_id, const char* log_reason,
                                               bool proprietary) {
  ASSERT_TEXT(client_id < cBCID_min_dynamic, "client_id < cBCID_min_dynamic");
  return SendACL(bytes, length, handle, boundary_bits, broadcast_bits, client_id, log_reason, proprietary);
}

status_t BTTransportACL_t::SendACL(const uint8* bytes, int32 length, uint16 handle, uint8 boundary_bits,
                                   uint8 broadcast_bits, uint32 client_id, const char* log_reason, bool proprietary) {
  BTTransport_t* transport = Transport();
  // The relay carries HCI commands and events only.
  if (IsNetIdentifier(transport->Identifier())) return eSTAT_unsupported_protocol_feature;
  // ControllerLost leaves its status here, so later sends fail with the reason the controller was
  // lost.
  if (!success(m_acl_refused)) return m_acl_refused;
  if (handle > 0x0FFF) return eSTAT_invalid_connection_handle;
  // 0xFFFF is the most the 16-bit length field of one header can state, which matters because data
  // may be queued whole. Length 0 is accepted, even with null bytes, and yields one fragment with
  // just a header.
  if (length < 0 || length > 0xFFFF || (length > 0 && bytes == nullptr)) return eSTAT_value_out_of_bounds;
  // An LE handle asks for the LE size even if a BR/EDR size is known, since BufferSizeFor would
  // otherwise keep falling back to the BR/EDR one.
  if (IsLEConnectionHandle(handle) && !m_le_size_known) ReadBufferSizes(true);
  if (m_acl_buffer_size == 0 && !IsLEConnectionHandle(handle)) ReadBufferSizes(false);
  // Without a size there must be no free credit, or the uncut data would be written at once
  // instead of waiting in the queue.
  if (BufferSizeFor(handle) == 0)
    ASSERT_TEXT(CreditsFor(handle).ACLCreditsAvailable() == 0, "m_write_credits.ACLCreditsAvailable() == 0");
  QueueACLFragments(bytes, length, handle, boundary_bits, broadcast_bits, client_id, true,
                    log_reason != nullptr ? log_reason : cQueuedReason, proprietary);
  return eSTAT_ok;
}

void BTTransportACL_t::ReadBufferSizes(bool le) {
  static const uint8 cLEReadBufferSize[] = {0x02, 0x20, 0x00};
  static const uint8 cReadBufferSize[] = {0x05, 0x10, 0x00};
  // The LE command goes out just while the probe is 0. After LEReadBufferSizeCompleted has set it
  // to 3, the BR/EDR command is sent whatever le says, until ReadBufferSizeCompleted clears the
  // probe.
  Transport()->WriteHCICommandPacket(le && m_buffer_size_probe == 0 ? cLEReadBufferSize : cReadBufferSize, nullptr,
                                     false);
}

void BTTransportACL_t::QueueACLFragments(const uint8* bytes, int32 length, uint16 handle, uint8 boundary_bits,
                                         uint8 broadcast_bits, uint32 client_id, bool report_completion,
                                         const char* log_reason, bool proprietary) {
  BTTransport_t* transport = Transport();
  // While the size is unknown the data waits whole and is cut once it is
  // known (no credit can be free before then).
  int32 buffer_size = BufferSizeFor(handle);
  // SendACL lets through at most 0xFFFF bytes, so this size puts the data into a single fragment
  // that SendQueuedHead can cut later.
  if (buffer_size == 0) buffer_size = 0xFFFF;
  const bool prefix = ACLHasUARTHeader(transport->Identifier());
  const uint16 context = prefix ? (cBDC_acl_data | cBDC_tx | cBDC_includes_uart_tran_header) : (cBDC_acl_data | cBDC_tx);
  const int32 header = prefix ? 1 : 0;
  // The boundary and broadcast bits arrive already in their place in the second header byte, so
  // they are masked and not shifted. A proprietary start turns 0x20 into 0x30; other boundary
  // values stay as given.
  uint8 first_boundary = (uint8)(boundary_bits & 0x30);
  if (proprietary && first_boundary == 0x20) first_boundary = 0x30;
  const uint8 broadcast = (uint8)(broadcast_bits & 0xC0);
  WriteCredits_t& credits = CreditsFor(handle);
  PendingQueue_t& queue = AclPendingBuffers(handle);
  int32 offset = 0;
  // The body runs at least once, so empty data still produces a fragment. 600 bytes with a buffer
  // size of 251 become fragments of 251, 251 and 98.
  do {
    const int32 fragment_length = std::min(length - offset, buffer_size);
    TransportWriteRequest_t* fragment = transport->AllocateWriteRequest(header + 4 + fragment_length, context, nullptr);
    uint8* out = fragment->Data();
    if (prefix) out[0] = 2;
    // The first fragment keeps the caller's boundary bits and the following ones are marked 0x10
    // as continuations. For handle 0x0040, boundary 0x20 and 251 bytes the header is 40 20 FB 00,
    // and the next one starts with 40 10.
    const uint8 flags = (uint8)((offset == 0 ? first_boundary : 0x10) | broadcast);
    out[header + 0] = (uint8)(handle & 0xFF);
    out[header + 1] = (uint8)(((handle >> 8) & 0x0F) | flags);
    out[header + 2] = (uint8)(fragment_length & 0xFF);
    out[header + 3] = (uint8)((fragment_length >> 8) & 0xFF);
    if (fragment_length > 0) memcpy(out + header + 4, bytes + offset, (size_t)fragment_length);
    // The offset moves on before the completion flag is set, so offset >= length picks out the
    // last fragment. The sender thus gets one completion for the whole data, not one per fragment.
    offset += fragment_length;
    fragment->SetClientID(client_id);
    fragment->SetReportCompletion(report_completion && offset >= length);
    // A free credit implies an empty queue; otherwise this fragment would overtake older ones.
    // When the credits run out partway, the remaining fragments join the queue in order.
    if (credits.ACLCreditsAvailable() > 0) {
      ASSERT_TEXT(queue.empty(), "AclPendingBuffers(connection_handle).CountItems() == 0");
      WriteFragment(fragment, handle, credits, log_reason);
    } else {
      queue.push_back(fragment);
    }
  } while (offset < length);
}

void BTTransportACL_t::WriteFragment(TransportWriteRequest_t* fragment, uint16 handle, WriteCredits_t& credits,
                                     const char* reason) {
  // The credit is taken before the write, so whatever runs during the write already sees the lower
  // count. It is charged to the handle because credits come back per handle.
  credits.ConsumeCredit(handle);
  WriteACLPacket(fragment);
  LogWriteCredits(reason);
}

void BTTransportACL_t::SendPendingACLData() {
  // Each round either writes the head for one credit or cuts the queue anew to the size passed in,
  // and it stops when the queue or the credits are used up.
  while (!m_pending.empty() && m_write_credits.ACLCreditsAvailable() > 0) {
    ASSERT_TEXT(m_acl_buffer_size != 0 || m_buffer_size_override != 0, "m_acl_buffer_size != 0");
    SendQueuedHead(m_write_credits, m_pending,
                   m_buffer_size_override != 0 ? m_buffer_size_override : m_acl_buffer_size, cQueuedReason);
  }
  while (!m_le_pending.empty() && m_le_write_credits.ACLCreditsAvailable() > 0) {
    // The LE queue and its credits come into use through the LE size, so an override alone is not
    // enough here, unlike in the loop above.
    ASSERT_TEXT(m_ulp_acl_buffer_size != 0, "m_ulp_acl_buffer_size != 0");
    SendQueuedHead(m_le_write_credits, m_le_pending,
                   m_buffer_size_override != 0 ? m_buffer_size_override : m_ulp_acl_buffer_size, cQueuedReasonLE);
  }
}

void BTTransportACL_t::SendQueuedHead(WriteCredits_t& credits, PendingQueue_t& queue, uint16 buffer_size,
                                      const char* reason) {
  TransportWriteRequest_t* head = queue.front();
  // Fragments already cut to size take this short path: one fragment, one credit.
  if (FragmentLength(head) <= buffer_size) {
    queue.pop_front();
    WriteFragment(head, FragmentHandle(head), credits, reason);
    return;
  }
  // Data queued whole before the size was known: cut everything again, in
  // order.
  PendingQueue_t waiting;
  // Emptying the queue first lets the pieces be added back in their old order, and it satisfies
  // the empty-queue assertion in QueueACLFragments. With size 251, two credits and waiting data of
  // 600 and 10 bytes, the two pieces of 251 are written, and 98 and 10 are queued again.
  waiting.swap(queue);
  for (TransportWriteRequest_t* fragment : waiting) {
    const int32 length = FragmentLength(fragment);
    const uint16 handle = FragmentHandle(fragment);
    if (length > buffer_size) {
      const int32 offset = HeaderOffset(fragment);
      // The flags come from the old header, so the first piece keeps the original boundary and the
      // rest become continuations. The completion flag is passed on as well and ends up on the
      // last piece alone.
      const uint8 flags = fragment->Data()[offset + 1];
      QueueACLFragments(fragment->Data() + offset + 4, length, handle, (uint8)(flags & 0x30), (uint8)(flags & 0xC0),
                        fragment->ClientID(), fragment->ReportCompletion(), reason, (flags & 0x30) == 0x30);
      // The payload has been copied into the new fragments by now, so the old request goes back to
      // the pool without a completion; its last piece reports instead.
      Transport()->Owner()->WriteRequestPool().Release(fragment);
    } else if (credits.ACLCreditsAvailable() > 0 && queue.empty()) {
      // Reached just when nothing waits in front. Once a piece has been queued, later fragments
      // must queue behind it to keep the order.
      WriteFragment(fragment, handle, credits, reason);
    } else {
      queue.push_back(fragment);
    }
  }
}

void BTTransportACL_t::LogWriteCredits(const char* reason) {
  BTTransport_t* transport = Transport();
  if (m_acl_buffer_size != 0) transport->LogText("Write credits = 0x%X (%s)", m_write_credits.ACLCreditsAvailable(), reason);
  if (m_ulp_acl_buffer_size != 0)
    transport->LogText("BLE write credits = 0x%X (%s)", m_le_write_credits.ACLCreditsAvailable(), reason);
}

// ---- what the controller says ----------------------------------------------------

void BTTransportACL_t::ReadBufferSizeCompleted(uint16 packet_length, uint16 packet_count) {
  // Probe 3 means the LE answer was a length of 0, so this answer settles the LE side too:
  // m_ulp_acl_buffer_size stays 0 and LE handles use the BR/EDR size and credits.
  if (m_buffer_size_probe == 3) m_le_size_known = true;
  // A length of 0 could never carry a byte: it stays unknown.
  if (m_acl_buffer_size == 0 && packet_length != 0) {
    // The length is taken from the first usable answer. Later answers update the credit limit but
    // leave the length alone.
    m_acl_buffer_size = packet_length;
    m_write_credits.SetMaxCredits(packet_count);
    LogWriteCredits("Read_Buffer_Size completed");
  } else if (m_acl_buffer_size != 0) {
    m_write_credits.SetMaxCredits(packet_count);
  }
  m_buffer_size_probe = 0;
  // The new credits first release what was queued while the size was unknown, then go to the
  // tests.
  ShareCreditsAmongTests(GetSystemTimeUs());
}

void BTTransportACL_t::LEReadBufferSizeCompleted(uint16 packet_length, uint8 packet_count) {
  if (packet_length == 0) {
    // LE links share the BR/EDR buffers.
    m_buffer_size_probe = 3;
    // With the probe at 3 this sends the BR/EDR command, although an LE answer is being handled.
    ReadBufferSizes(false);
    return;
  }
  m_buffer_size_probe = 0;
  if (m_ulp_acl_buffer_size == 0) {
    // From this assignment on, CreditsFor and AclPendingBuffers choose the LE pool for LE handles.
    // The waiting LE fragments must therefore change queues below before ShareCreditsAmongTests
    // starts sending.
    m_ulp_acl_buffer_size = packet_length;
    m_le_write_credits.SetMaxCredits(packet_count);
    m_le_size_known = true;
    // LE data sent before the LE size was known waits in the BR/EDR queue:
    // it moves, in order, to the LE queue it belongs to now.
    PendingQueue_t others;
    for (TransportWriteRequest_t* fragment : m_pending)
      (IsLEConnectionHandle(FragmentHandle(fragment)) ? m_le_pending : others).push_back(fragment);
    m_pending.swap(others);
    LogWriteCredits("LE_Read_Buffer_Size completed");
  }
  ShareCreditsAmongTests(GetSystemTimeUs());
}

void BTTransportACL_t::NumberOfCompletedPackets(const uint8* event) {
  // FailEverything zeroes both sizes, so a late event after a reset is dropped here and not
  // counted against the cleared credits.
  if (m_acl_buffer_size == 0 && m_ulp_acl_buffer_size == 0) return;
  const uint64 now = GetSystemTimeUs();
  const int32 handles = event[2];
  bool any = false;
  for (int32 i = 0; i < handles; i++) {
    // The entries start at byte 3 and take 4 bytes, handle first and then count. For i = 1 the
    // handle is at byte 7 and the count at byte 9.
    const uint16 handle = (uint16)(ReadUINT16LittleEndian(event + 3 + 4 * i) & 0x0FFF);
    const uint16 completed = ReadUINT16LittleEndian(event + 5 + 4 * i);
    uint16 returned = 0;
    // A mismatch is reported as a read error, but the loop goes on with the other handles. The
    // tests are told the number in returned, not the one the controller claimed.
    if (CreditsFor(handle).ReturnCredits(handle, completed, returned))
      Transport()->HandleReadError(eSTAT_more_credits_than_writes);
    if (returned > 0) {
      any = true;
      // A test may end (and delete itself) while it is told.
      std::vector<ThroughputTxTestManager_t*> tests = m_tx_tests;
      for (ThroughputTxTestManager_t* test : tests)
        if (std::find(m_tx_tests.begin(), m_tx_tests.end(), test) != m_tx_tests.end() &&
            test->ConnectionHandle() == handle)
          test->HandleWriteCompleted(returned, now);
    }
  }
  if (any) LogWriteCredits("Number of Completed Packets event");
  // Credits are shared out after the whole event has been read, so what came back for all its
  // handles is available together.
  ShareCreditsAmongTests(now);
}

void BTTransportACL_t::HandleACLDataReceived(const uint8* packet, int32 length) {
  BTTransport_t* transport = Transport();
  transport->Owner()->ACLDataReceived(transport->Identifier(), packet);
  // Two bytes are needed to read the handle. The list is copied and each test looked up again
  // before use, because a test may remove itself or another while it handles the packet.
  if (length >= 2) {
    const uint16 handle = (uint16)(ReadUINT16LittleEndian(packet) & 0x0FFF);
    std::vector<ThroughputRxTestManager_t*> tests = m_rx_tests;
    for (ThroughputRxTestManager_t* test : tests)
      if (std::find(m_rx_tests.begin(), m_rx_tests.end(), test) != m_rx_tests.end() &&
          test->ConnectionHandle() == handle)
        test->HandleACLDataReceived(packet, length);
  }
  // Data from any link ends the wait of all transmit tests, not just of those on the same handle.
  // The sharing that follows gives them their first chance to write.
  for (ThroughputTxTestManager_t* test : m_tx_tests) test->SetWaitForFirstRx(false);
  if (!m_tx_tests.empty()) ShareCreditsAmongTests(GetSystemTimeUs());
  transport->BTTransportL2CAP_t::HandleACLDataReceived(packet);
}

// ---- links, resets and closing ---------------------------------------------------

void BTTransportACL_t::FailPending(PendingQueue_t& queue, status_t status, bool all, uint16 handle) {
  // The queue is split and put back before anything is completed, so code reached from
  // HandleWriteCompleted finds the failing fragments gone and can queue new data. Both parts keep
  // their order. The handle is ignored when all is set.
  PendingQueue_t failing;
  PendingQueue_t keep;
  for (TransportWriteRequest_t* fragment : queue) (all || FragmentHandle(fragment) == handle ? failing : keep).push_back(fragment);
  queue.swap(keep);
  for (TransportWriteRequest_t* fragment : failing) Transport()->HandleWriteCompleted(fragment, status);
}

void BTTransportACL_t::ConnectionClosed(uint16 handle, bool return_credits) {
  handle = (uint16)(handle & 0x0FFF);
  // Walking backwards keeps the remaining indexes valid after an erase. The bound is checked again
  // because ConnectionLost may shorten the list further.
  for (size_t i = m_tx_tests.size(); i-- > 0;) {
    if (i >= m_tx_tests.size() || m_tx_tests[i]->ConnectionHandle() != handle) continue;
    ThroughputTxTestManager_t* test = m_tx_tests[i];
    // The test leaves the list before it is told, so a DeleteTxTest from within ConnectionLost
    // finds nothing and the delete below remains the only one.
    m_tx_tests.erase(m_tx_tests.begin() + (long)i);
    test->ConnectionLost(eSTAT_connection_lost);
    delete test;
  }
  for (size_t i = m_rx_tests.size(); i-- > 0;) {
    if (i >= m_rx_tests.size() || m_rx_tests[i]->ConnectionHandle() != handle) continue;
    ThroughputRxTestManager_t* test = m_rx_tests[i];
    m_rx_tests.erase(m_rx_tests.begin() + (long)i);
    test->ConnectionLost(eSTAT_connection_lost);
    delete test;
  }
  Transport()->HandleDisconnection(handle);
  // Both queues are searched, since LE data sent before the LE size was known waits in the BR/EDR
  // queue.
  FailPending(m_pending, eSTAT_connection_lost, false, handle);
  FailPending(m_le_pending, eSTAT_connection_lost, false, handle);
  if (return_credits) {
    CreditsFor(handle).ConnectionClosed(handle);
    LogWriteCredits("Disconnection Complete event");
    // What the link held in flight is free again: other links' queued data
    // must not wait for a completion that may never come.
    ShareCreditsAmongTests(GetSystemTimeUs());
  }
}

// Unlike ControllerLost this leaves m_acl_refused alone, so data can be sent again after the
// reset; the first send then asks for the buffer sizes anew.
void BTTransportACL_t::ResetOnDeviceReset() { FailEverything(eSTAT_device_was_reset); }

void BTTransportACL_t::ControllerLost(status_t status) {
  // Set before anything fails, so a send started from one of the completions below is refused
  // instead of queued again.
  m_acl_refused = status;
  FailEverything(status);
}

void BTTransportACL_t::FailEverything(status_t status) {
  while (!m_tx_tests.empty()) {
    // Taken off the list before ConnectionLost, as in ConnectionClosed, to avoid a second delete
    // from the callback.
    ThroughputTxTestManager_t* test = m_tx_tests.back();
    m_tx_tests.pop_back();
    test->ConnectionLost(status);
    delete test;
  }
  while (!m_rx_tests.empty()) {
    ThroughputRxTestManager_t* test = m_rx_tests.back();
    m_rx_tests.pop_back();
    test->ConnectionLost(status);
    delete test;
  }
  FailPending(m_pending, status, true, 0);
  FailPending(m_le_pending, status, true, 0);
  // No completion will come for what was in flight.
  m_write_credits.Reset();
  m_le_write_credits.Reset();
  // Zero sizes make the next send or test read them again, and make the next answer count as the
  // first one. The override is kept.
  m_acl_buffer_size = 0;
  m_ulp_acl_buffer_size = 0;
  m_le_size_known = false;
  m_buffer_size_probe = 0;
}

void BTTransportACL_t::ResetOnClose() {
  // On closing, the tests are deleted without a ConnectionLost call, while queued writes are still
  // completed with the shutdown status.
  while (!m_tx_tests.empty()) {
    delete m_tx_tests.back();
    m_tx_tests.pop_back();
  }
  while (!m_rx_tests.empty()) {
    delete m_rx_tests.back();
    m_rx_tests.pop_back();
  }
  FailPending(m_pending, eSTAT_aborted_transport_shutdown, true, 0);
  FailPending(m_le_pending, eSTAT_aborted_transport_shutdown, true, 0);
}

// Drops the BR/EDR size and credits but leaves the queue. If the next answer brings a smaller
// length, SendQueuedHead cuts the waiting fragments to it.
void BTTransportACL_t::ForgetBufferSize() {
  m_write_credits.Reset();
  m_acl_buffer_size = 0;
}

// ---- throughput tests ------------------------------------------------------------

void BTTransportACL_t::AddTxTest(ThroughputTxTestManager_t* test, uint64 now_us) {
  if (test == nullptr) return;
  // The list owns the test from here on; abort, link loss, reset and closing delete it.
  m_tx_tests.push_back(test);
  const uint16 handle = test->ConnectionHandle();
  const bool le = IsLEConnectionHandle(handle);
  // For LE a nonzero size is not enough, as it may be the BR/EDR fallback. When the size is
  // missing, the test starts later, through the sharing that follows the controller's answer.
  const bool known = le ? m_le_size_known && BufferSizeFor(handle) != 0 : BufferSizeFor(handle) != 0;
  if (!known) {
    ReadBufferSizes(le);
    return;
  }
  if (!test->WaitingForFirstRx()) test->EnqueueWrites(BufferSizeFor(handle), CreditsFor(handle).MaxCredits(), now_us);
}

void BTTransportACL_t::AddRxTest(ThroughputRxTestManager_t* test) {
  if (test != nullptr) m_rx_tests.push_back(test);
}

namespace {
// Handle 0xFFFF matches the first test in the list. The first match decides: cBCID_local may end
// any client's test, other clients just their own.
template <class T>
status_t AbortTest(std::vector<T*>& tests, uint16 handle, uint32 client_id) {
  for (size_t i = 0; i < tests.size(); i++) {
    T* test = tests[i];
    if (handle != 0xFFFF && test->ConnectionHandle() != handle) continue;
    if (client_id != cBCID_local && client_id != test->ClientID()) return eSTAT_throughput_test_other_client;
    tests.erase(tests.begin() + (long)i);
    delete test;
    return eSTAT_ok;
  }
  return eSTAT_no_throughput_test_running;
}

// A test that is no longer listed is left alone, because whoever took it off the list also deletes
// it.
template <class T>
void DeleteTest(std::vector<T*>& tests, T* test) {
  auto found = std::find(tests.begin(), tests.end(), test);
  if (found == tests.end()) return;
  tests.erase(found);
  delete test;
}
}  // namespace

status_t BTTransportACL_t::AbortTxTest(uint16 handle, uint32 client_id) { return AbortTest(m_tx_tests, handle, client_id); }
status_t BTTransportACL_t::AbortRxTest(uint16 handle, uint32 client_id) { return AbortTest(m_rx_tests, handle, client_id); }

void BTTransportACL_t::AbortThroughputTestsOfClient(uint32 client_id) {
  for (size_t i = m_tx_tests.size(); i-- > 0;)
    if (m_tx_tests[i]->ClientID() == client_id) {
      delete m_tx_tests[i];
      m_tx_tests.erase(m_tx_tests.begin() + (long)i);
    }
  for (size_t i = m_rx_tests.size(); i-- > 0;)
    if (m_rx_tests[i]->ClientID() == client_id) {
      delete m_rx_tests[i];
      m_rx_tests.erase(m_rx_tests.begin() + (long)i);
    }
}

void BTTransportACL_t::DeleteTxTest(ThroughputTxTestManager_t* test) { DeleteTest(m_tx_tests, test); }
void BTTransportACL_t::DeleteRxTest(ThroughputRxTestManager_t* test) { DeleteTest(m_rx_tests, test); }

void BTTransportACL_t::ReportThroughputTestStatus() {
  for (ThroughputTxTestManager_t* test : m_tx_tests) test->ReportStatus();
  for (ThroughputRxTestManager_t* test : m_rx_tests) test->ReportStatus();
}

void BTTransportACL_t::SetThroughputReportInterval(uint32 interval) {
  for (ThroughputTxTestManager_t* test : m_tx_tests) test->SetReportInterval(interval);
  for (ThroughputRxTestManager_t* test : m_rx_tests) test->SetReportInterval(interval);
}

void BTTransportACL_t::TxTestReadyToWrite(ThroughputTxTestManager_t* test, uint64 now_us) {
  // The pointer is looked up before it is used, since the test may already be gone.
  auto found = std::find(m_tx_tests.begin(), m_tx_tests.end(), test);
  if (found == m_tx_tests.end()) return;
  const uint16 handle = test->ConnectionHandle();
  const uint16 size = BufferSizeFor(handle);
  if (size != 0 && CreditsFor(handle).ACLCreditsAvailable() > 0) {
    test->EnqueueWrites(size, CreditsFor(handle).MaxCredits(), now_us);
    // Still ours? Then in front of the first non-isochronous test.
    found = std::find(m_tx_tests.begin(), m_tx_tests.end(), test);
    if (found == m_tx_tests.end()) return;
    m_tx_tests.erase(found);
    // The place is searched after the erase, which invalidates older iterators. With isochronous A
    // and the others X and Y, a ready Y turns A, X, Y into A, Y, X.
    auto place = std::find_if(m_tx_tests.begin(), m_tx_tests.end(),
                              [](ThroughputTxTestManager_t* other) { return !other->IsIsochronous(); });
    m_tx_tests.insert(place, test);
  } else {
    // Without a size or credit the test moves to the very front. The stable sort in SharePass then
    // keeps it ahead of tests that compare equal.
    m_tx_tests.erase(found);
    m_tx_tests.insert(m_tx_tests.begin(), test);
  }
}

namespace {
// Isochronous tests first (the one whose data is oldest first), then the
// others with fewer writes in flight first.
bool CompareTxTestsForCredits(const ThroughputTxTestManager_t* a, const ThroughputTxTestManager_t* b) {
  if (a->IsIsochronous() != b->IsIsochronous()) return a->IsIsochronous();
  if (a->IsIsochronous()) return a->LastDataTime() < b->LastDataTime();
  // Equal counts compare false both ways, so the stable sort leaves such tests in list order and
  // the rotation done in SharePass survives the next sort.
  return a->WritesInFlight() < b->WritesInFlight();
}
}  // namespace

void BTTransportACL_t::SharePass(bool le, uint64 now_us, int32 waiting, int32 reserve) {
  WriteCredits_t& credits = le ? m_le_write_credits : m_write_credits;
  const uint16 size = le ? m_ulp_acl_buffer_size : m_acl_buffer_size;
  const uint16 buffer_size = m_buffer_size_override != 0 ? m_buffer_size_override : size;
  // Other tests must leave this many credits to the isochronous ones, but never more than half the
  // pool. A reserve of 4 gives 4 with 10 credits at most, but 3 with 6.
  const int32 threshold = std::min<int32>(reserve, credits.MaxCredits() / 2);
  const bool le_own = m_ulp_acl_buffer_size != 0;
  if (size != 0 && credits.ACLCreditsAvailable() > 0)
    std::stable_sort(m_tx_tests.begin(), m_tx_tests.end(), CompareTxTestsForCredits);
  // One credit is held back for each test still waiting for its first received data; with one such
  // test the loop stops at one free credit.
  while (size != 0 && credits.ACLCreditsAvailable() > 0 && credits.ACLCreditsAvailable() > waiting) {
    bool wrote = false;
    for (size_t i = 0; i < m_tx_tests.size(); i++) {
      ThroughputTxTestManager_t* test = m_tx_tests[i];
      // Without LE buffers of their own, LE tests count as BR/EDR here and are served by the first
      // pass.
      const bool test_le = le_own && IsLEConnectionHandle(test->ConnectionHandle());
      if (test_le != le) continue;
      if (test->WaitingForFirstRx()) continue;
      if (!test->IsIsochronous() && credits.ACLCreditsAvailable() <= threshold) continue;
      if (!test->EnqueueWrites(buffer_size, credits.MaxCredits(), now_us)) continue;
      wrote = true;
      // EnqueueWrites may end the test, so it is looked up before it is touched again. Other tests
      // go to the back after writing and so take turns; an isochronous test keeps its place and is
      // asked first again.
      auto found = std::find(m_tx_tests.begin(), m_tx_tests.end(), test);
      if (found != m_tx_tests.end() && !test->IsIsochronous()) {
        m_tx_tests.erase(found);
        m_tx_tests.push_back(test);
      }
      break;
    }
    // No test could or would write, so another round would change nothing.
    if (!wrote) break;
  }
  // What the tests left over is offered to the rest of the transport.
  if (credits.ACLCreditsAvailable() > 0) Transport()->ACLCreditsAvailable(credits.ACLCreditsAvailable());
}

void BTTransportACL_t::ShareCreditsAmongTests(uint64 now_us) {
  // Queued data goes before the tests. They would otherwise use up the credits it is waiting for.
  SendPendingACLData();
  int32 waiting = 0;
  int32 reserve = 0;
  for (ThroughputTxTestManager_t* test : m_tx_tests) {
    if (test->WaitingForFirstRx()) waiting++;
    // Two credits are reserved per isochronous test. Both this and the waiting count cover the
    // tests of both link kinds, and both passes get the same totals.
    if (test->IsIsochronous()) reserve += 2;
  }
  SharePass(false, now_us, waiting, reserve);
  if (m_ulp_acl_buffer_size != 0) SharePass(true, now_us, waiting, reserve);
}
