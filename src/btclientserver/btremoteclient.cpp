// One script connection: frame assembly, one request at a time, replies in
// order, and the event queue collected with 'wevt'. The events themselves are
// built in btremoteclientevents.cpp.
#include "btclientserver/btremoteclient.h"

#include <errno.h>
#include <sys/epoll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "btclientserver/btserver.h"
#include "btclientserver/clientframe.h"
#include "btclientserver/requestcodes.h"
#include "btclientserver/transportopenfailure.h"
#include "platform/diagnostics.h"
#include "platform/oserror.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

namespace {

// After a script has had the answer to its last request, how long the server
// keeps looking for the next one before it sleeps: such a script usually asks
// again within a few tens of microseconds, sooner than the server thread
// would wake from a sleep. A script with requests still waiting or running
// is not looked for: what comes next for it is an event, not its request.
constexpr uint32 cLookForNextRequestUs = 50;

// The socket, watched through an epoll descriptor: readable, hung up or in
// error always, and writable while replies wait for room.
Waitable_t* MakeSocketWaitable(int socket_fd, int* epoll_fd) {
  *epoll_fd = -1;
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) {
    PlatformSetLastErrorFromErrno(errno);
    return new WaitableDescriptor_t(-1, false);
  }
  struct epoll_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = socket_fd;
  if (socket_fd < 0 || epoll_ctl(fd, EPOLL_CTL_ADD, socket_fd, &ev) != 0) {
    PlatformSetLastErrorFromErrno(socket_fd < 0 ? EBADF : errno);
    ::close(fd);
    return new WaitableDescriptor_t(-1, false);
  }
  *epoll_fd = fd;
  return new WaitableDescriptor_t(fd, true);
}

// Microseconds of the monotonic clock: only intervals are measured with it,
// and it costs less than the calendar time with its local-time rule.
uint64 MonotonicUs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64)now.tv_sec * 1000000u + (uint64)now.tv_nsec / 1000u;
}

std::string CodeText(uint32 code) {
  char text[5];
  for (int i = 0; i < 4; i++) {
    char c = (char)((code >> (24 - 8 * i)) & 0xFF);
    text[i] = c;
  }
  text[4] = 0;
  return std::string(text, 4);
}

}  // namespace

std::string FormatProductVersion(const uint16 parts[4]) {
  char text[32];
  if (parts[2] == 0 && parts[3] == 0)
    snprintf(text, sizeof text, "%d.%d", parts[0], parts[1]);
  else if (parts[3] == 0)
    snprintf(text, sizeof text, "%d.%d.%d", parts[0], parts[1], parts[2]);
  else
    snprintf(text, sizeof text, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
  return text;
}

// ---------------------------------------------------------------------------
RemoteTransportInfo_t::RemoteTransportInfo_t(const char* identifier)
    : m_acl_receipt(true),
      m_num_completed_packets(true),
      m_l2cap_direct(false),
      m_registered_diag_events(8),
      m_identifier(DuplicateString(identifier != nullptr ? identifier : "")) {}

RemoteTransportInfo_t::~RemoteTransportInfo_t() {
  ASSERT_TEXT(!m_registered_diag_events.CountItems(), "!m_registered_diag_events.CountItems()");
  delete[] m_identifier;
}

// ---------------------------------------------------------------------------
BTRemoteClient_t::BTRemoteClient_t(BTServer_t* server, int socket_fd, uint32 client_id, status_t& status)
    : EventTrigger_t("BTRemoteClient", MakeSocketWaitable(socket_fd, &m_epoll_fd), true),
      m_server(server),
      m_remote_connection_socket(socket_fd),
      m_write_interest(false),
      m_read_interest(true),
      m_client_id(client_id),
      m_received_count(0),
      m_frame_length(0),
      m_rx_command_buffer(nullptr),
      m_rx_buffer_size(0),
      m_sent_count(0),
      m_unsent_bytes(0),
      m_transports(8),
      m_waiting_for_head_command_complete(false),
      m_decode_event(nullptr),
      m_disconnect_pending(false),
      m_closed(false),
      m_in_pass(false),
      m_last_wait_us(0) {
  std::memset(m_length_bytes, 0, sizeof m_length_bytes);
  status = m_epoll_fd >= 0 ? eSTAT_ok : ConvertLastErrorToStatus();
  // Replies are small and answer a waiting script: no coalescing delay.
  const int on = 1;
  if (socket_fd >= 0) ::setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

BTRemoteClient_t::~BTRemoteClient_t() {
  // 1. The socket and the receive buffer.
  if (m_remote_connection_socket >= 0) ::close(m_remote_connection_socket);
  m_remote_connection_socket = -1;
  delete[] m_rx_command_buffer;
  m_rx_command_buffer = nullptr;
  // 2. Every registration this client still holds, in order.
  while (m_transports.CountItems() > 0) {
    RemoteTransportInfo_t* record = m_transports.RemoveFirstItem();
    if (record == nullptr) break;
    std::string identifier = record->Identifier();
    ReleaseRecord(record, nullptr);
    if (m_server != nullptr) m_server->RemoteClientClosing(m_client_id, identifier.c_str());
  }
  // 3. The timer; the lists delete their requests, replies and events (a
  // request still running detaches its writes as it goes).
  if (TimeoutActive()) Cancel();
}

int32 BTRemoteClient_t::FindRecord(const char* identifier) const {
  if (identifier == nullptr) return -1;
  for (int32 i = 0; i < m_transports.CountItems(); i++)
    if (strcmp(m_transports.ItemAt(i)->Identifier(), identifier) == 0) return i;
  return -1;
}

// ---- Serving the socket ------------------------------------------------------
void BTRemoteClient_t::Triggered() {
  if (m_closed) return;
  // While too many reply bytes wait for the script to read them, its socket
  // is left unread: its requests wait in the kernel, and its own sends stall.
  if (!ReadingStopped() && !ReceiveFrames()) return;  // removed: this object is gone
  m_in_pass = true;
  RunPendingRequests();
  m_in_pass = false;
  if (m_closed) return;
  if (!SendReplies()) return;
  // The replies drained below the bound with requests already read still
  // waiting: they run in the next pass (a socket with nothing to read would
  // not bring us back).
  if (!ReadingStopped() && !m_waiting_for_head_command_complete && m_pending_commands.CountItems() > 0)
    SetSoftTrigger();
}

// False when the client removed itself.
bool BTRemoteClient_t::ReceiveFrames() {
  // Small frames arrive through a staging buffer, many per call; the long
  // remainder of a big frame goes straight into its own buffer.
  uint8 staging[4096];
  // A client that keeps its socket full would hold the event thread here;
  // after this much the pass ends and the still readable socket brings us
  // back after the other triggers had their turn.
  constexpr size_t cMaxBytesPerPass = 64 * 1024;
  size_t taken = 0;
  for (;;) {
    if (taken >= cMaxBytesPerPass) return true;
    const bool direct = m_received_count >= 4 && m_frame_length + 4 - (uint32)m_received_count >= sizeof staging;
    uint8* target = direct ? m_rx_command_buffer + (m_received_count - 4) : staging;
    const size_t wanted = direct ? (size_t)(m_frame_length + 4 - (uint32)m_received_count) : sizeof staging;
    const ssize_t got = ::recv(m_remote_connection_socket, target, wanted, 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      LogDebugMessage("Remote client %u: receive failed: %s\n", m_client_id,
                      StatusText(ConvertErrnoValueToStatus(errno)).c_str());
    }
    if (got <= 0) {
      m_closed = true;
      m_server->RemoveClient(this);
      return false;
    }
    taken += (size_t)got;
    if (direct) {
      m_received_count += (int32)got;
      if ((uint32)m_received_count == m_frame_length + 4) CompleteFrame();
    } else if (!ConsumeBytes(staging, (size_t)got)) {
      return false;
    }
    // A short read emptied the socket; a readable socket brings us back.
    if ((size_t)got < wanted) return true;
  }
}

bool BTRemoteClient_t::ConsumeBytes(const uint8* bytes, size_t count) {
  while (count > 0) {
    if (m_received_count < 4) {
      const size_t take = std::min(count, (size_t)(4 - m_received_count));
      std::memcpy(m_length_bytes + m_received_count, bytes, take);
      m_received_count += (int32)take;
      bytes += take;
      count -= take;
      if (m_received_count < 4) continue;
      m_frame_length = DecodeClientFrameHeader(m_length_bytes);
      if (m_frame_length > cMaxFrameLength) {
        LogDebugMessage("Remote client %u: frame of %u bytes refused; the connection is closed\n", m_client_id,
                        m_frame_length);
        m_closed = true;
        m_server->RemoveClient(this);
        return false;
      }
      if (m_rx_buffer_size < m_frame_length) {
        uint8* buffer = new (std::nothrow) uint8[m_frame_length];
        if (buffer == nullptr) {
          LogDebugMessage("Remote client %u: no memory for a frame of %u bytes\n", m_client_id, m_frame_length);
          m_closed = true;
          m_server->RemoveClient(this);
          return false;
        }
        delete[] m_rx_command_buffer;
        m_rx_command_buffer = buffer;
        m_rx_buffer_size = m_frame_length;
      }
      if (m_frame_length == 0) CompleteFrame();
      continue;
    }
    const size_t take = std::min(count, (size_t)(m_frame_length + 4 - (uint32)m_received_count));
    std::memcpy(m_rx_command_buffer + (m_received_count - 4), bytes, take);
    m_received_count += (int32)take;
    bytes += take;
    count -= take;
    if ((uint32)m_received_count == m_frame_length + 4) CompleteFrame();
  }
  return true;
}

void BTRemoteClient_t::CompleteFrame() {
  BTCommandContainer_t* request = new BTCommandContainer_t(m_client_id);
  if (m_frame_length > 0 && !request->Set(m_rx_command_buffer, (int32)m_frame_length)) {
    // Bytes that are no sequence of items name no code or token that could be
    // trusted. The frame is answered as the empty request is, so that every
    // frame still has its one reply in order and no script waits for ever.
    LogDebugMessage("Remote client %u: a frame of %u bytes is no well-formed request; answered as an invalid request\n",
                    m_client_id, m_frame_length);
  }
  m_pending_commands.AddTail(request);
  m_received_count = 0;
  m_frame_length = 0;
}

void BTRemoteClient_t::RunPendingRequests() {
  bool refused_one = false;
  while (!m_closed && m_pending_commands.CountItems() > 0 && !m_waiting_for_head_command_complete &&
         !ReadingStopped()) {
    BTCommandContainer_t* head = m_pending_commands.Head();
    m_waiting_for_head_command_complete = true;
    // A request that collects events is never the one refused: it is what
    // lets the queue drain, and a script that asks for one event at a time
    // would otherwise be refused on every pass for ever.
    if (!refused_one && m_event_queue.CountItems() > cRefuseRequestsAbove &&
        !(head->HasCommand() == 1 && head->Command() == eKRQ_wait_event)) {
      refused_one = true;
      HeadCommandComplete(new BTEventContainer_t(), eSTAT_client_not_keeping_up);
      continue;
    }
    m_server->ProcessCommand(head, this);
  }
}

void BTRemoteClient_t::UpdateInterest(bool want_write) {
  // Not reading also means not watching for the peer's half close: it would
  // keep the trigger signalled. A peer that goes entirely still shows as a
  // hang-up or an error, which epoll always reports.
  const bool want_read = !ReadingStopped();
  if ((want_write == m_write_interest && want_read == m_read_interest) || m_epoll_fd < 0) return;
  struct epoll_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.events = (want_read ? (uint32)(EPOLLIN | EPOLLRDHUP) : 0u) | (want_write ? (uint32)EPOLLOUT : 0u);
  ev.data.fd = m_remote_connection_socket;
  if (epoll_ctl(m_epoll_fd, EPOLL_CTL_MOD, m_remote_connection_socket, &ev) == 0) {
    m_write_interest = want_write;
    m_read_interest = want_read;
  }
}

// False when the client removed itself.
bool BTRemoteClient_t::SendReplies() {
  if (FlushReplies()) return true;
  LogDebugMessage("Remote client %u: send failed: %s\n", m_client_id,
                  StatusText(ConvertErrnoValueToStatus(m_send_error)).c_str());
  m_closed = true;
  m_server->RemoveClient(this);
  return false;
}

bool BTRemoteClient_t::FlushReplies() {
  // The queued replies leave together, each as its length and its container,
  // so that a script pipelining its requests gets its replies in a few calls
  // rather than one call each, and no reply waits for the acknowledgement of
  // its own length field.
  constexpr int cMaxRepliesPerSend = 256;
  while (m_send_queue.CountItems() > 0) {
    uint8 headers[cMaxRepliesPerSend][cClientFrameHeaderSize];
    struct iovec parts[2 * cMaxRepliesPerSend];
    int num_parts = 0;
    int32 already = m_sent_count;  // of the head reply
    int replies = 0;
    for (BTEventContainer_t* reply = m_send_queue.Head(); reply != nullptr && replies < cMaxRepliesPerSend;
         reply = reply->Next(), replies++) {
      const uint32 size = (uint32)reply->DataSize();
      EncodeClientFrameHeader(size, headers[replies]);
      if (already < 4) {
        parts[num_parts].iov_base = headers[replies] + already;
        parts[num_parts].iov_len = (size_t)(4 - already);
        num_parts++;
      }
      const uint32 body_sent = already > 4 ? (uint32)already - 4 : 0;
      if (size > body_sent) {
        parts[num_parts].iov_base = (void*)(reply->Data() + body_sent);
        parts[num_parts].iov_len = (size_t)(size - body_sent);
        num_parts++;
      }
      already = 0;
    }
    ssize_t sent = 0;
    if (num_parts > 0) {
      struct msghdr message;
      std::memset(&message, 0, sizeof message);
      message.msg_iov = parts;
      message.msg_iovlen = (size_t)num_parts;
      sent = ::sendmsg(m_remote_connection_socket, &message, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          UpdateInterest(true);
          return true;
        }
        if (errno == EINTR) continue;
        m_send_error = errno;
        return false;
      }
    }
    m_unsent_bytes -= std::min<uint64>(m_unsent_bytes, (uint64)sent);
    if (sent > 0 && m_pending_commands.CountItems() == 0) m_server->LookBeforeNextSleep(cLookForNextRequestUs);
    // The replies sent whole leave the queue; the head keeps its sent part.
    uint64 left = (uint64)sent;
    while (m_send_queue.CountItems() > 0) {
      const uint64 whole = (uint64)m_send_queue.Head()->DataSize() + 4;
      const uint64 remaining = whole - (uint64)m_sent_count;
      if (left < remaining) {
        m_sent_count += (int32)left;
        break;
      }
      left -= remaining;
      m_sent_count = 0;
      delete m_send_queue.RemoveHead();
    }
  }
  m_unsent_bytes = 0;
  UpdateInterest(false);
  return true;
}

// ---- Answers -------------------------------------------------------------------
void BTRemoteClient_t::HeadCommandComplete(BTEventContainer_t* reply, status_t status) {
  BTCommandContainer_t* head = m_pending_commands.Head();
  ASSERT_TEXT(m_waiting_for_head_command_complete && head != nullptr,
              "m_waiting_for_head_command_complete && m_pending_commands.CountItems()");
  if (head == nullptr) {
    delete reply;
    return;
  }
  uint32 code = 0;
  if (head->HasCommand() == 1) {
    code = head->Command();
    reply->SetCommand(code);
  }
  if (head->HasToken() == 1) reply->SetToken(head->Token());
  reply->SetStatus(status);
  // A failed open says which port, store entry or device was missing: in the
  // log line, and in the reply's text, which the script appends to its
  // failure text after the status.
  const std::string detail = code == eKRQ_open ? DescribeOpenFailure(head->Transport(), status) : std::string();
  if (!detail.empty()) reply->SetSTRING(BTProtocolContainer_t::cItem_text, detail.c_str(), 0);
  if (status != 0)
    LogDebugMessage("Command '%s' failed: %s%s%s\n", code != 0 ? CodeText(code).c_str() : "0",
                    StatusText(status).c_str(), detail.empty() ? "" : " ", detail.c_str());
  delete m_pending_commands.RemoveHead();
  m_unsent_bytes += (uint64)reply->DataSize() + 4;
  m_send_queue.AddTail(reply);
  m_waiting_for_head_command_complete = false;
  // Inside a pass the pass itself starts the next request and sends the
  // reply. From anywhere else (an event answering a waiting 'wevt', a
  // controller's answer) the reply leaves at once, behind any still queued,
  // rather than after the rest of the event's delivery and a turn of the
  // event loop. A pass follows for the next request, for what is left to
  // send, and for a send that failed (the pass removes the client: here the
  // caller may be walking the client list). While the socket is full the
  // reply waits for room, as in a pass.
  if (m_in_pass) return;
  const bool sent = m_closed || m_write_interest || FlushReplies();
  if (!sent || m_closed || m_pending_commands.CountItems() > 0 || m_send_queue.CountItems() > 0) SetSoftTrigger();
}

void BTRemoteClient_t::CommandComplete(BTCommandContainer_t* request, status_t status) {
  ASSERT_TEXT(m_waiting_for_head_command_complete, "m_waiting_for_head_command_complete");
  ASSERT_TEXT(m_pending_commands.CountItems(), "m_pending_commands.CountItems()");
  ASSERT_TEXT(request == m_pending_commands.Head(), "command == m_pending_commands.Head()");
  if (!m_waiting_for_head_command_complete || request != m_pending_commands.Head()) return;
  if (request->HasCommand() == 1 && request->Command() == eKRQ_close) TransportUnregistered(request);
  HeadCommandComplete(new BTEventContainer_t(), status);
}

void BTRemoteClient_t::WaitForEvent(BTCommandContainer_t* request) {
  if (TimeoutActive()) Cancel();
  m_last_wait_us = MonotonicUs();
  const char* tran = request->Transport();
  const bool any = tran != nullptr && strcmp(tran, "any") == 0;
  for (int32 i = 0; i < m_event_queue.CountItems(); i++) {
    BTEventContainer_t* event = m_event_queue.ItemAt(i);
    const char* event_tran = event->FindStringParameterValue("transport");
    // An event of the server itself names no transport: any wait takes it.
    if (any || event_tran == nullptr || (tran != nullptr && strcmp(event_tran, tran) == 0)) {
      m_event_queue.RemoveItem(event);
      const status_t status = event->HasStatus() ? event->Status() : 0;
      HeadCommandComplete(event, status);
      return;
    }
  }
  const int32 timeout_ms = request->Timeout();
  if (timeout_ms == -1) return;
  if (timeout_ms > 0) {
    Schedule(&m_server->GetTimeoutManager(), GetSystemTimeUs() + (uint64)timeout_ms * 1000u);
    return;
  }
  BTEventContainer_t* timeout = new BTEventContainer_t();
  timeout->AddStringParameter("event", "timeout");
  HeadCommandComplete(timeout, eSTAT_timeout_elapsed);
}

void BTRemoteClient_t::TimeoutExpired(uint64 now_us) {
  BTCommandContainer_t* head = m_pending_commands.Head();
  const bool ok = head != nullptr && m_waiting_for_head_command_complete && head->HasCommand() == 1 &&
                  head->Command() == eKRQ_wait_event;
  ASSERT_TEXT(ok,
              "m_pending_commands.CountItems() && m_waiting_for_head_command_complete && "
              "m_pending_commands[0].HasCommand() && m_pending_commands[0].Command() == cBTCMD_wait_for_event");
  if (!ok) return;
  BTEventContainer_t* timeout = new BTEventContainer_t();
  timeout->AddStringParameter("event", "timeout");
  HeadCommandComplete(timeout, eSTAT_timeout_elapsed);
}

void BTRemoteClient_t::EnableACLReceipt(BTCommandContainer_t* request) {
  const int32 index = FindRecord(request->Transport());
  if (index < 0) {
    HeadCommandComplete(new BTEventContainer_t(), eSTAT_invalid_transport);
    return;
  }
  const bool on = request->EnableFlag();
  m_transports.ItemAt(index)->m_acl_receipt = on;
  if (!on) PurgeQueuedEvents(request->Transport(), "acl");
  HeadCommandComplete(new BTEventContainer_t(), eSTAT_ok);
}

void BTRemoteClient_t::EnableNumCompletedPackets(BTCommandContainer_t* request) {
  const int32 index = FindRecord(request->Transport());
  if (index < 0) {
    HeadCommandComplete(new BTEventContainer_t(), eSTAT_invalid_transport);
    return;
  }
  const bool on = request->EnableFlag();
  m_transports.ItemAt(index)->m_num_completed_packets = on;
  if (!on) PurgeQueuedEvents(request->Transport(), "Number Of Completed Packets");
  HeadCommandComplete(new BTEventContainer_t(), eSTAT_ok);
}

void BTRemoteClient_t::SendVersion(BTCommandContainer_t* request) {
  uint16 parts[4];
  PlatformFileVersion(parts);
  BTEventContainer_t* reply = new BTEventContainer_t();
  reply->SetSTRING(BTProtocolContainer_t::cItem_text, FormatProductVersion(parts).c_str(), 0);
  HeadCommandComplete(reply, eSTAT_ok);
}

void BTRemoteClient_t::SendReadCTSResult(BTCommandContainer_t* request, const char* text) {
  BTEventContainer_t* reply = new BTEventContainer_t();
  reply->SetSTRING(BTProtocolContainer_t::cItem_text, text != nullptr ? text : "", 0);
  HeadCommandComplete(reply, eSTAT_ok);
}

// ---- Registrations ---------------------------------------------------------------
void BTRemoteClient_t::RegisterForTransport(const char* identifier) {
  m_transports.AddItem(new RemoteTransportInfo_t(identifier));
}

bool BTRemoteClient_t::RegisteredForTransport(const char* identifier) const { return FindRecord(identifier) >= 0; }

void BTRemoteClient_t::ReleaseRecord(RemoteTransportInfo_t* record, BTCommandContainer_t* request) {
  while (record->m_registered_diag_events.CountItems() > 0) {
    const HCICommandInfo_t* command = record->m_registered_diag_events.RemoveFirstItem();
    if (m_server != nullptr) m_server->UnregisterDiagEvent(record->Identifier(), command, request);
  }
  if (record->m_l2cap_direct && m_server != nullptr) m_server->DisableL2CAPDirect(record->Identifier());
  record->m_l2cap_direct = false;
  delete record;
}

void BTRemoteClient_t::TransportUnregistered(BTCommandContainer_t* request) {
  // A transport opened twice keeps its first record, which holds what the
  // client enabled on it (every lookup finds the first): the close takes back
  // the newest registration.
  int32 index = -1;
  const char* identifier = request->Transport();
  for (int32 i = 0; identifier != nullptr && i < m_transports.CountItems(); i++)
    if (strcmp(m_transports.ItemAt(i)->Identifier(), identifier) == 0) index = i;
  if (index < 0) return;
  RemoteTransportInfo_t* record = m_transports.RemoveItemAt(index);
  ReleaseRecord(record, request);
}

bool BTRemoteClient_t::RegisterDiagEvent(const char* identifier, const HCICommandInfo_t* command) {
  const int32 index = FindRecord(identifier);
  if (index < 0) return false;
  RemoteTransportInfo_t* record = m_transports.ItemAt(index);
  if (record->m_registered_diag_events.IndexOfItem(command) >= 0) return false;
  record->m_registered_diag_events.AddItem(command);
  return true;
}

bool BTRemoteClient_t::UnregisterDiagEvent(const char* identifier, const HCICommandInfo_t* command) {
  const int32 index = FindRecord(identifier);
  if (index < 0) return false;
  RemoteTransportInfo_t* record = m_transports.ItemAt(index);
  return record->m_registered_diag_events.RemoveItemIfPresent(command) != nullptr;
}

void BTRemoteClient_t::ClearDiagEvents(const char* identifier) {
  for (int32 i = 0; i < m_transports.CountItems(); i++) {
    RemoteTransportInfo_t* record = m_transports.ItemAt(i);
    if (strcmp(record->Identifier(), identifier) == 0)
      while (record->m_registered_diag_events.CountItems() > 0) record->m_registered_diag_events.RemoveLastItem();
  }
}

void BTRemoteClient_t::DisableACLReceipt(const char* identifier) {
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  m_transports.ItemAt(index)->m_acl_receipt = false;
  PurgeQueuedEvents(identifier, "acl");
}

void BTRemoteClient_t::DisableNumCompletedPackets(const char* identifier) {
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  m_transports.ItemAt(index)->m_num_completed_packets = false;
  PurgeQueuedEvents(identifier, "Number Of Completed Packets");
}

void BTRemoteClient_t::EnableL2CAPDirect(const char* identifier) {
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  RemoteTransportInfo_t* record = m_transports.ItemAt(index);
  record->m_l2cap_direct = true;
  record->m_acl_receipt = false;
  record->m_num_completed_packets = false;
}

void BTRemoteClient_t::DisableL2CAPDirect(const char* identifier) {
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  m_transports.ItemAt(index)->m_l2cap_direct = false;
}

bool BTRemoteClient_t::HasEnabledL2CAP(const char* identifier) const {
  const int32 index = FindRecord(identifier);
  return index >= 0 && m_transports.ItemAt(index)->m_l2cap_direct;
}

void BTRemoteClient_t::PurgeQueuedEvents(const char* identifier, const char* name) {
  BTEventContainer_t* event = m_event_queue.Head();
  while (event != nullptr) {
    BTEventContainer_t* next = event->Next();
    const char* event_name = event->FindStringParameterValue("event");
    const char* event_tran = event->FindStringParameterValue("transport");
    if (event_name != nullptr && event_tran != nullptr && strcmp(event_name, name) == 0 &&
        strcmp(event_tran, identifier) == 0 && !(event->HasStatus() && event->Status() < 0)) {
      m_event_queue.RemoveItem(event);
      delete event;
    }
    event = next;
  }
}

// ---- Events --------------------------------------------------------------------
const char* BTRemoteClient_t::TimeStampText(const TimeStamp_t& time) {
  // The text shows milliseconds: events of the same millisecond share it,
  // and a burst of them is formatted once.
  const uint32 ms = time.microseconds / 1000;
  const TimeStamp_t& last = m_time_text_of;
  if (m_time_text.empty() || last.year != time.year || last.month != time.month || last.day != time.day ||
      last.hour != time.hour || last.minute != time.minute || last.second != time.second ||
      last.microseconds / 1000 != ms) {
    m_time_text = EventTimeStampText(time);
    m_time_text_of = time;
  }
  return m_time_text.c_str();
}

bool BTRemoteClient_t::WaitingForEventOf(const char* identifier) const {
  if (!m_waiting_for_head_command_complete) return false;
  BTCommandContainer_t* head = m_pending_commands.Head();
  if (head == nullptr || head->HasCommand() != 1 || head->Command() != eKRQ_wait_event) return false;
  const char* tran = head->Transport();
  if (tran == nullptr) return false;
  return strcmp(tran, "any") == 0 || strcmp(tran, identifier) == 0;
}

void BTRemoteClient_t::SendLogFileError(status_t status, uint32 operation, const TimeStamp_t& time) {
  if (m_closed) return;
  BTEventContainer_t* event = new BTEventContainer_t();
  event->AddStringParameter("event", "log_file_error");
  const char text[5] = {(char)(operation >> 24), (char)(operation >> 16), (char)(operation >> 8), (char)operation, 0};
  event->AddStringParameter("Operation", text);
  event->AddStringParameter("timestamp", TimeStampText(time));
  BTCommandContainer_t* head = m_pending_commands.Head();
  if (head != nullptr && m_waiting_for_head_command_complete && head->HasCommand() == 1 &&
      head->Command() == eKRQ_wait_event) {
    if (TimeoutActive()) Cancel();
    HeadCommandComplete(event, status);
    return;
  }
  event->SetStatus(status);
  m_event_queue.AddTail(event);
}

void BTRemoteClient_t::QueueEvent(int32 record_index, BTEventContainer_t* event, status_t status,
                                  const TimeStamp_t& time) {
  const char* identifier = m_transports.ItemAt(record_index)->Identifier();
  event->AddStringParameter("transport", identifier);
  event->AddStringParameter("timestamp", TimeStampText(time));
  if (WaitingForEventOf(identifier)) {
    if (TimeoutActive()) Cancel();
    HeadCommandComplete(event, status);
    return;
  }
  event->SetStatus(status);
  m_event_queue.AddTail(event);
  if (m_event_queue.CountItems() > cDisconnectAbove && !m_disconnect_pending) ForceDisconnect();
}

bool BTRemoteClient_t::HoldsReadsOf(const char* identifier) const {
  if (m_closed || m_event_queue.CountItems() <= cHoldReadsAbove || FindRecord(identifier) < 0) return false;
  // A script that stopped asking holds nothing: its queue grows to the
  // limit and it is dropped, as before.
  return m_last_wait_us != 0 && MonotonicUs() - m_last_wait_us < cCollectingWithinUs;
}

void BTRemoteClient_t::ForceDisconnect() {
  m_disconnect_pending = true;
  m_closed = true;
  if (m_remote_connection_socket >= 0) {
    ::shutdown(m_remote_connection_socket, SHUT_RDWR);
    ::close(m_remote_connection_socket);
    m_remote_connection_socket = -1;
  }
  m_server->LogInfo("none", "Remote client forcibly disconnected (not keeping up with the event stream)");
  m_server->ScheduleClientRemoval(this);
}
