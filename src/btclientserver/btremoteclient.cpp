// One script connection: frame assembly, one request at a time, replies in
// order, and the event queue collected with 'wevt'.
#include "btclientserver/btremoteclient.h"

#include <errno.h>
#include <sys/epoll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "btclientserver/btserver.h"
#include "platform/diagnostics.h"
#include "platform/oserror.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

namespace {

const uint32 cCmd_wait_for_event = 'wevt';
const uint32 cCmd_close = 'clos';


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
      m_in_pass(false) {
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
      m_frame_length = (uint32)m_length_bytes[0] | ((uint32)m_length_bytes[1] << 8) |
                       ((uint32)m_length_bytes[2] << 16) | ((uint32)m_length_bytes[3] << 24);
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
  if (m_frame_length == 0 || request->Set(m_rx_command_buffer, (int32)m_frame_length)) {
    m_pending_commands.AddTail(request);
  } else {
    LogDebugMessage("Remote client %u: a frame of %u bytes is no request; dropped\n", m_client_id, m_frame_length);
    delete request;
  }
  m_received_count = 0;
  m_frame_length = 0;
}

void BTRemoteClient_t::RunPendingRequests() {
  bool refused_one = false;
  while (!m_closed && m_pending_commands.CountItems() > 0 && !m_waiting_for_head_command_complete &&
         !ReadingStopped()) {
    BTCommandContainer_t* head = m_pending_commands.Head();
    m_waiting_for_head_command_complete = true;
    if (!refused_one && m_event_queue.CountItems() > cRefuseRequestsAbove) {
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
  while (m_send_queue.CountItems() > 0) {
    BTEventContainer_t* reply = m_send_queue.Head();
    const uint32 size = (uint32)reply->DataSize();
    uint8 header[4] = {(uint8)size, (uint8)(size >> 8), (uint8)(size >> 16), (uint8)(size >> 24)};
    // The length and the container leave in one call, so that the reply
    // never waits for the acknowledgement of its own length field.
    struct iovec parts[2];
    int num_parts = 0;
    if (m_sent_count < 4) {
      parts[num_parts].iov_base = header + m_sent_count;
      parts[num_parts].iov_len = (size_t)(4 - m_sent_count);
      num_parts++;
    }
    const uint32 body_sent = m_sent_count > 4 ? (uint32)m_sent_count - 4 : 0;
    if (size > body_sent) {
      parts[num_parts].iov_base = (void*)(reply->Data() + body_sent);
      parts[num_parts].iov_len = (size_t)(size - body_sent);
      num_parts++;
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
        LogDebugMessage("Remote client %u: send failed: %s\n", m_client_id,
                        StatusText(ConvertErrnoValueToStatus(errno)).c_str());
        m_closed = true;
        m_server->RemoveClient(this);
        return false;
      }
    }
    m_sent_count += (int32)sent;
    m_unsent_bytes -= std::min<uint64>(m_unsent_bytes, (uint64)sent);
    if ((uint32)m_sent_count >= size + 4) {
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
  if (status != 0)
    LogDebugMessage("Command '%s' failed: %s\n", code != 0 ? CodeText(code).c_str() : "0",
                    StatusText(status).c_str());
  delete m_pending_commands.RemoveHead();
  m_unsent_bytes += (uint64)reply->DataSize() + 4;
  m_send_queue.AddTail(reply);
  m_waiting_for_head_command_complete = false;
  // Inside a pass the pass itself starts the next request and sends the
  // reply; from anywhere else a new pass must follow.
  if (!m_in_pass) SetSoftTrigger();
}

void BTRemoteClient_t::CommandComplete(BTCommandContainer_t* request, status_t status) {
  ASSERT_TEXT(m_waiting_for_head_command_complete, "m_waiting_for_head_command_complete");
  ASSERT_TEXT(m_pending_commands.CountItems(), "m_pending_commands.CountItems()");
  ASSERT_TEXT(request == m_pending_commands.Head(), "command == m_pending_commands.Head()");
  if (!m_waiting_for_head_command_complete || request != m_pending_commands.Head()) return;
  if (request->HasCommand() == 1 && request->Command() == cCmd_close) TransportUnregistered(request);
  HeadCommandComplete(new BTEventContainer_t(), status);
}

void BTRemoteClient_t::WaitForEvent(BTCommandContainer_t* request) {
  if (TimeoutActive()) Cancel();
  const char* tran = request->Transport();
  const bool any = tran != nullptr && strcmp(tran, "any") == 0;
  for (int32 i = 0; i < m_event_queue.CountItems(); i++) {
    BTEventContainer_t* event = m_event_queue.ItemAt(i);
    const char* event_tran = event->FindStringParameterValue("transport");
    if (any || (event_tran != nullptr && tran != nullptr && strcmp(event_tran, tran) == 0)) {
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
                  head->Command() == cCmd_wait_for_event;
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
  const int32 index = FindRecord(request->Transport());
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
bool BTRemoteClient_t::WaitingForEventOf(const char* identifier) const {
  if (!m_waiting_for_head_command_complete) return false;
  BTCommandContainer_t* head = m_pending_commands.Head();
  if (head == nullptr || head->HasCommand() != 1 || head->Command() != cCmd_wait_for_event) return false;
  const char* tran = head->Transport();
  if (tran == nullptr) return false;
  return strcmp(tran, "any") == 0 || strcmp(tran, identifier) == 0;
}

void BTRemoteClient_t::QueueEvent(int32 record_index, BTEventContainer_t* event, status_t status,
                                  const TimeStamp_t& time) {
  const char* identifier = m_transports.ItemAt(record_index)->Identifier();
  event->AddStringParameter("transport", identifier);
  event->AddStringParameter("timestamp", EventTimeStampText(time).c_str());
  if (WaitingForEventOf(identifier)) {
    if (TimeoutActive()) Cancel();
    HeadCommandComplete(event, status);
    return;
  }
  event->SetStatus(status);
  m_event_queue.AddTail(event);
  if (m_event_queue.CountItems() > cDisconnectAbove && !m_disconnect_pending) ForceDisconnect();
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

void BTRemoteClient_t::HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed,
                                       const char* text, const char* note) {
  ASSERT_TEXT(m_decode_event, "m_decode_event");
  if (m_decode_event == nullptr || name == nullptr) return;
  const bool has_int = count > 0;
  if (has_int && text != nullptr)
    m_decode_event->AddStringAndIntParameter(name, text, value, is_signed);
  else if (has_int)
    m_decode_event->AddIntParameter(name, value, is_signed);
  else if (text != nullptr)
    m_decode_event->AddStringParameter(name, text);
}

void BTRemoteClient_t::SendHCIEvent(const char* identifier, const uint8* event, int32 length,
                                    const TimeStamp_t& time) {
  if (m_closed) return;
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  if (length >= 1 && event[0] == 0x13 && !m_transports.ItemAt(index)->m_num_completed_packets) return;
  ASSERT_TEXT(m_decode_event == nullptr, "m_decode_event == NULL");
  BTEventContainer_t* decoded = new BTEventContainer_t();
  m_decode_event = decoded;
  status_t status = DecodeEvent(event, length);
  m_decode_event = nullptr;
  if (!success(status)) decoded->Clear();
  QueueEvent(index, decoded, status, time);
}

void BTRemoteClient_t::SendACLData(const char* identifier, const uint8* packet, int32 length,
                                   const TimeStamp_t& time) {
  if (m_closed) return;
  const int32 index = FindRecord(identifier);
  if (index < 0 || !m_transports.ItemAt(index)->m_acl_receipt) return;
  BTEventContainer_t* event = new BTEventContainer_t();
  event->AddStringParameter("event", "acl");
  if (length < 4) {
    // Shorter than its header: nothing to describe.
    QueueEvent(index, event, eSTAT_invalid_boundary_flag, time);
    return;
  }
  const uint8 boundary = (packet[1] >> 4) & 3;
  const uint8 broadcast = packet[1] >> 6;
  const bool flags_ok = (boundary == 1 || boundary == 2) && broadcast <= 2;
  if (!flags_ok && !m_server->ProprietaryMode()) {
    QueueEvent(index, event, eSTAT_invalid_boundary_flag, time);
    return;
  }
  const uint32 handle = packet[0] + (uint32)(packet[1] & 0x0F) * 256;
  const uint32 total = (uint32)packet[2] | ((uint32)packet[3] << 8);
  event->AddIntParameter("Connection_Handle", handle, false);
  event->AddStringAndIntParameter("Packet_Boundary_Flag", boundary == 1 ? "Continuing fragment" : "First packet",
                                  boundary, false);
  event->AddStringAndIntParameter("Broadcast_Flag",
                                  broadcast == 0 ? "Point-to-point"
                                  : broadcast == 1 ? "Slave not in park"
                                                   : "Slave in park",
                                  broadcast, false);
  event->AddIntParameter("Data_Total_Length", total, false);
  // Never more than the bytes that arrived.
  int32 data_count = (int32)total;
  if (data_count > length - 4) data_count = length - 4;
  event->SetBYTEARRAY(BTProtocolContainer_t::cItem_data, packet + 4, data_count, 0);
  QueueEvent(index, event, eSTAT_ok, time);
}

void BTRemoteClient_t::SendACLComplete(const char* identifier, uint16 handle, status_t status,
                                       const TimeStamp_t& time) {
  if (m_closed) return;
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  BTEventContainer_t* event = new BTEventContainer_t();
  event->AddStringParameter("event", "send_acl_complete");
  event->AddIntParameter("Connection_Handle", handle, false);
  QueueEvent(index, event, status, time);
}

void BTRemoteClient_t::SendTransportError(const char* identifier, status_t status, const TimeStamp_t& time) {
  if (m_closed) return;
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  QueueEvent(index, new BTEventContainer_t(), status, time);
}

void BTRemoteClient_t::SendDownloadProtocolViolation(const char* identifier, const TimeStamp_t& time) {
  if (m_closed) return;
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  QueueEvent(index, new BTEventContainer_t(), eSTAT_download_protocol_violation, time);
}

void BTRemoteClient_t::SendManualDownloadEvent(const char* identifier, const char* event_name,
                                               const TimeStamp_t& time) {
  for (int32 i = 0; i < m_transports.CountItems() && !m_closed; i++) {
    if (strcmp(m_transports.ItemAt(i)->Identifier(), identifier) != 0) continue;
    BTEventContainer_t* event = new BTEventContainer_t();
    event->AddStringParameter("event", event_name);
    QueueEvent(i, event, eSTAT_ok, time);
  }
}

void BTRemoteClient_t::SendDownloadRead(const char* identifier, const char* data_text, int32 count,
                                        const TimeStamp_t& time) {
  for (int32 i = 0; i < m_transports.CountItems() && !m_closed; i++) {
    if (strcmp(m_transports.ItemAt(i)->Identifier(), identifier) != 0) continue;
    BTEventContainer_t* event = new BTEventContainer_t();
    event->AddStringParameter("event", "download_read");
    event->AddIntParameter("Length", (uint32)count, false);
    event->AddStringParameter("Data", data_text);
    QueueEvent(i, event, eSTAT_ok, time);
  }
}

void BTRemoteClient_t::SendDownloadReset(const char* identifier, const TimeStamp_t& time) {
  for (int32 i = 0; i < m_transports.CountItems() && !m_closed; i++) {
    if (strcmp(m_transports.ItemAt(i)->Identifier(), identifier) != 0) continue;
    BTEventContainer_t* event = new BTEventContainer_t();
    event->AddStringParameter("event", "download_reset");
    QueueEvent(i, event, eSTAT_ok, time);
  }
}

namespace {
struct DownloadStateName_t {
  uint8 state;
  const char* name;
  char field;  // 'A' "Attempts", 'P' "Percent_Complete", 0 none
};
const DownloadStateName_t c_download_states[] = {
    {2, "Post reset delay", 0},       {3, "Autobaud", 'A'},
    {4, "Wait for launch announce", 0}, {5, "Launch announce received", 0},
    {7, "Minidriver", 'P'},           {8, "Minidriver launch", 0},
    {9, "Manual standby", 0},         {10, "Manual reset pending", 0},
    {11, "Auto sector erase", 0},     {18, "Auto sector erase", 0},
    {12, "Firmware media select", 0}, {20, "Firmware media select", 0},
    {14, "Firmware chip erase", 0},   {15, "Firmware", 'P'},
    {16, "Config media select", 0},   {22, "Config media select", 0},
    {17, "Config chip erase", 0},     {19, "Config", 'P'},
    {21, "Firmware verify", 'P'},     {23, "Config verify", 'P'},
    {24, "Reset", 0},                 {25, "Reset", 0},
    {26, "Completed", 0},             {27, "Cancelled", 0},
    {28, "Error initial setup", 0},   {29, "Error minidriver", 0},
    {30, "Error media setup", 0},     {31, "Error firmware", 0},
    {32, "Error config", 0},          {34, "Error verify firmware", 0},
    {35, "Error verify config", 0},
};
}  // namespace

void BTRemoteClient_t::SendDownloadStatus(const char* identifier, uint8 state, status_t status, int32 attempts,
                                          uint8 percent, const TimeStamp_t& time) {
  if (m_closed) return;
  const int32 index = FindRecord(identifier);
  if (index < 0) return;
  const DownloadStateName_t* entry = nullptr;
  for (const DownloadStateName_t& candidate : c_download_states)
    if (candidate.state == state) entry = &candidate;
  if (entry == nullptr) {
    ASSERT_FAILED("Unhandled download state in ReportDownloadStatus");
    return;
  }
  BTEventContainer_t* event = new BTEventContainer_t();
  event->AddStringParameter("event", "download_status");
  if (success(status)) {
    if (entry->field == 'A') event->AddIntParameter("Attempts", (uint32)attempts, true);
    if (entry->field == 'P') event->AddIntParameter("Percent_Complete", percent, false);
    event->AddStringParameter("State", entry->name);
  }
  QueueEvent(index, event, status, time);
}

// ---- Diagnostics, L2CAP, update and test reports ----------------------------------
void BTRemoteClient_t::SendDiagRunningCounts(const char* identifier, const HCICommandInfo_t* command,
                                             const DiagRunningCount_t* counts, int32 num_counts,
                                             const TimeStamp_t& time) {
  if (m_closed || command == nullptr) return;
  for (int32 i = 0; i < m_transports.CountItems(); i++) {
    RemoteTransportInfo_t* record = m_transports.ItemAt(i);
    if (strcmp(record->Identifier(), identifier) != 0) continue;
    if (record->m_registered_diag_events.IndexOfItem(command) < 0) continue;
    BTEventContainer_t* event = new BTEventContainer_t();
    event->AddStringParameter("event", "diag_running_count");
    event->AddStringParameter("diag_command", command->Name());
    for (int32 c = 0; c < num_counts; c++) {
      char name[256];
      const size_t name_base_length = counts[c].name != nullptr ? strlen(counts[c].name) : 0;
      ASSERT_TEXT(name_base_length + 5 < sizeof name, "name_base_length + 5 < sizeof(name)");
      if (name_base_length + 5 >= sizeof name) continue;
      event->AddIntParameter(counts[c].name, (uint32)counts[c].value, false);
      snprintf(name, sizeof name, "%s_HIGH", counts[c].name);
      event->AddIntParameter(name, (uint32)(counts[c].value >> 32), false);
    }
    QueueEvent(i, event, eSTAT_ok, time);
    return;
  }
}

void BTRemoteClient_t::AddKnownBD_ADDR(BTEventContainer_t* event, const uint8* bd_addr) {
  // Only addresses the parameter memory has seen are named; the parameter
  // memory comes with the preferences, and until then none is known.
  (void)event;
  (void)bd_addr;
}

void BTRemoteClient_t::SendL2CAPChannelState(const char* identifier, uint16 handle, const uint8* bd_addr,
                                             const char* service, uint8 state, const TimeStamp_t& time) {
  if (state != 0 && state != 2) return;
  for (int32 i = 0; i < m_transports.CountItems() && !m_closed; i++) {
    RemoteTransportInfo_t* record = m_transports.ItemAt(i);
    if (strcmp(record->Identifier(), identifier) != 0 || !record->m_l2cap_direct) continue;
    BTEventContainer_t* event = new BTEventContainer_t();
    event->AddStringParameter("event", state == 2 ? "l2cap_channel_up" : "l2cap_channel_down");
    event->AddStringParameter("Service", service != nullptr ? service : "");
    event->AddIntParameter("Connection_Handle", handle, false);
    AddKnownBD_ADDR(event, bd_addr);
    QueueEvent(i, event, eSTAT_ok, time);
  }
}

void BTRemoteClient_t::SendOTAFWUStatus(const char* identifier, uint16 handle, const uint8* bd_addr, bool completed,
                                        status_t status, uint8 percent, uint32 elapsed_ms, uint32 rate_100bps,
                                        const TimeStamp_t& time) {
  for (int32 i = 0; i < m_transports.CountItems() && !m_closed; i++) {
    RemoteTransportInfo_t* record = m_transports.ItemAt(i);
    if (strcmp(record->Identifier(), identifier) != 0 || !record->m_l2cap_direct) continue;
    BTEventContainer_t* event = new BTEventContainer_t();
    event->AddStringParameter("event", "otafwu_status");
    event->AddIntParameter("Connection_Handle", handle, false);
    AddKnownBD_ADDR(event, bd_addr);
    event->AddIntParameter("Completed", completed ? 1 : 0, false);
    event->AddIntParameter("Percent_Complete", percent, false);
    event->AddIntParameter("Elapsed_Time_ms", elapsed_ms, false);
    event->AddIntParameter("Data_Rate_KBit_Per_Second", rate_100bps / 100, false);
    QueueEvent(i, event, status, time);
  }
}

void BTRemoteClient_t::TestProgress(bool in_progress, status_t status, uint32 abort_code, int32& progress,
                                    status_t& reported) const {
  if (in_progress) {
    progress = 1;
    reported = status;
    return;
  }
  progress = 0;
  reported = status;
  const BTCommandContainer_t* head = m_pending_commands.Head();
  if (status == eSTAT_cancelled && m_waiting_for_head_command_complete && head != nullptr &&
      head->HasCommand() == 1 && head->Command() == abort_code) {
    progress = -1;
    reported = eSTAT_ok;
  }
}

namespace {

void AddCount64(BTEventContainer_t* event, const char* name, uint64 value) {
  std::string base = name;
  event->AddIntParameter((base + "_High").c_str(), (uint32)(value >> 32), false);
  event->AddIntParameter((base + "_Low").c_str(), (uint32)value, false);
}

void AddSpeeds(BTEventContainer_t* event, bool valid, const char* first_name, uint32 first, const char* second_name,
               uint32 second) {
  if (valid) {
    event->AddIntParameter(first_name, first / 100, false);
    event->AddIntParameter(second_name, second / 100, false);
  } else {
    event->AddIntParameter(first_name, (uint32)-1, true);
    event->AddIntParameter(second_name, (uint32)-1, true);
  }
  char text[64];
  std::string name = std::string(first_name) + "Text";
  if (valid) snprintf(text, sizeof text, "%8.2f", first / 100.0);
  event->AddStringParameter(name.c_str(), valid ? text : "-1");
  name = std::string(second_name) + "Text";
  if (valid) snprintf(text, sizeof text, "%8.2f", second / 100.0);
  event->AddStringParameter(name.c_str(), valid ? text : "-1");
}

// A test report's opening fields, common to every kind of test.
BTEventContainer_t* NewTestReport(const char* name, int32 progress, uint16 connection_handle,
                                  uint32 elapsed_time_ms) {
  BTEventContainer_t* event = new BTEventContainer_t();
  event->AddStringParameter("event", name);
  event->AddIntParameter("Test_In_Progress", (uint32)progress, true);
  event->AddIntParameter("Connection_Handle", connection_handle, false);
  event->AddIntParameter("Elapsed_Time_ms", elapsed_time_ms, false);
  return event;
}

std::string TimeText(bool valid, const TestReportTime_t& time) {
  if (!valid) return "";
  char text[32];
  snprintf(text, sizeof text, "%d:%02d:%02d.%03d", time.hour, time.minute, time.second, time.millisecond);
  return text;
}

}  // namespace

void BTRemoteClient_t::AddThroughputFields(BTEventContainer_t* event, const ThroughputReportFields_t& report) {
  AddSpeeds(event, report.has_average, "Average_Speed_KBit_Per_Second", report.average_throughput,
            "Current_Speed_KBit_Per_Second", report.current_throughput);
  AddSpeeds(event, report.has_min_max, "Min_Speed_KBit_Per_Second", report.min_throughput,
            "Max_Speed_KBit_Per_Second", report.max_throughput);
  event->AddStringParameter("First_Byte_Time", TimeText(report.has_first_byte_time, report.first_byte_time).c_str());
  event->AddStringParameter("Last_Byte_Time", TimeText(report.has_last_byte_time, report.last_byte_time).c_str());
}

void BTRemoteClient_t::SendThroughputTxReport(const char* identifier, const ThroughputReportFields_t& report,
                                              const TimeStamp_t& time) {
  const int32 index = m_closed ? -1 : FindRecord(identifier);
  if (index < 0) return;
  int32 progress;
  status_t status;
  TestProgress(report.test_in_progress, report.status, 'attt', progress, status);
  BTEventContainer_t* event =
      NewTestReport("throughput_tx_report", progress, report.connection_handle, report.elapsed_time_ms);
  AddThroughputFields(event, report);
  AddCount64(event, "Bytes_Enqueued", report.bytes_enqueued);
  AddCount64(event, "Bytes_Sent", report.bytes_sent);
  QueueEvent(index, event, status, time);
}

void BTRemoteClient_t::SendThroughputRxReport(const char* identifier, const ThroughputReportFields_t& report,
                                              const TimeStamp_t& time) {
  const int32 index = m_closed ? -1 : FindRecord(identifier);
  if (index < 0) return;
  int32 progress;
  status_t status;
  TestProgress(report.test_in_progress, report.status, 'atrt', progress, status);
  BTEventContainer_t* event =
      NewTestReport("throughput_rx_report", progress, report.connection_handle, report.elapsed_time_ms);
  AddThroughputFields(event, report);
  AddCount64(event, "Bytes_Received", report.bytes_received);
  AddCount64(event, "Bit_Errors", report.bit_errors);
  AddCount64(event, "Dropped_Bytes", report.dropped_bytes);
  if (report.delayed_packets != 0xFFFFFFFF) {
    event->AddIntParameter("Delayed_Packets", report.delayed_packets, true);
    event->AddIntParameter("Average_Delay", report.average_delay, false);
    event->AddIntParameter("Maximum_Delay", report.maximum_delay, false);
  }
  QueueEvent(index, event, status, time);
}

void BTRemoteClient_t::SendSCOTxReport(const char* identifier, const SCOReportFields_t& report,
                                       const TimeStamp_t& time) {
  const int32 index = m_closed ? -1 : FindRecord(identifier);
  if (index < 0) return;
  int32 progress;
  status_t status;
  TestProgress(report.test_in_progress, report.status, 'astt', progress, status);
  BTEventContainer_t* event =
      NewTestReport("sco_tx_report", progress, report.connection_handle, report.elapsed_time_ms);
  AddCount64(event, "Samples_Sent", report.samples_sent);
  AddCount64(event, "Delayed_Writes_Samples", report.delayed_writes_samples);
  AddCount64(event, "Delayed_Writes_Blocks", report.delayed_writes_blocks);
  QueueEvent(index, event, status, time);
}

void BTRemoteClient_t::SendSCORxReport(const char* identifier, const SCOReportFields_t& report,
                                       const TimeStamp_t& time) {
  const int32 index = m_closed ? -1 : FindRecord(identifier);
  if (index < 0) return;
  int32 progress;
  status_t status;
  TestProgress(report.test_in_progress, report.status, 'asrt', progress, status);
  BTEventContainer_t* event =
      NewTestReport("sco_rx_report", progress, report.connection_handle, report.elapsed_time_ms);
  AddCount64(event, "Samples_Received", report.samples_received);
  if (report.error_counts_valid) {
    AddCount64(event, "Sample_Errors", report.sample_errors);
    AddCount64(event, "Dropped_Samples", report.dropped_samples);
    AddCount64(event, "Dropped_Blocks", report.dropped_blocks);
    AddCount64(event, "Inserted_Samples", report.inserted_samples);
    AddCount64(event, "Inserted_Blocks", report.inserted_blocks);
    if (report.has_average_error) {
      event->AddIntParameter("Average_Error_Percent_Int", report.average_error_percent / 100u, false);
      event->AddIntParameter("Average_Error_Percent_Fract", report.average_error_percent % 100u, false);
    }
  }
  QueueEvent(index, event, status, time);
}
