/*
 * Carries HCI commands and events over a TCP connection that it opens, as the client, to a relay.
 * Setting a protocol drives it: the feature text is parsed first, because connecting uses the
 * ports and the shutdown mode from it, then the socket is opened and a first read started; the
 * idle protocol closes it. Each transfer is tried at once, and where it would block, its
 * overlapped record keeps the buffer while an event watches the socket, until the completion call
 * tries again. Received bytes are cut into events, and commands go out behind a packet type byte.
 * Other kinds of traffic are refused.
 */
#include "btclientserver/bttransporttcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "btclientserver/btremoteclientserver.h"
#include "btprotocol/transportidentifier.h"
#include "platform/oserror.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

namespace {

// Connect blocks its caller for up to this long while the relay answers.
constexpr int cConnectWaitMs = 1000;
constexpr int cSendBufferBytes = 1500;

// Takes errno values, while StatusOfError takes Windows-style codes such as WSAENOTCONN. Both go
// through the last error and so overwrite it.
status_t StatusOfErrno(int error_number) {
  PlatformSetLastErrorFromErrno(error_number);
  return ConvertLastErrorToStatus();
}

status_t StatusOfError(uint32 error) {
  PlatformSetLastError(error);
  return ConvertLastErrorToStatus();
}

// The pending transfer is over, however it ended.
void EndTransfer(DeviceIOOverlapped_t& overlapped) {
  overlapped.event->StopWatching();
  overlapped.Clear();
}

// After a send or recv that failed with error_number: the transfer waits for
// the socket where it would only block (eSTAT_io_pending), and ends with the
// error otherwise.
status_t AwaitSocketOrEnd(DeviceIOOverlapped_t& overlapped, uint8* buffer, int32 size, int socket, bool write,
                          int error_number) {
  if (error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR) {
    // The record is filled before the watch starts, because a socket that is already ready may
    // signal at once, and the completion call works from these fields.
    overlapped.buffer = buffer;
    overlapped.size = size;
    overlapped.pending = true;
    overlapped.event->Watch(socket, write);
    return eSTAT_io_pending;
  }
  const status_t status = StatusOfErrno(error_number);
  EndTransfer(overlapped);
  return status;
}

// "LocalPort"/"RemotePort" value: 1 to 5 decimal digits, at most 65535.
bool ParsePort(const char*& p, uint16& port) {
  // Five digits reach at most 99999, so value cannot overflow before the range check. "65535"
  // passes, "65536" and a sixth digit are refused, and "0" is accepted. On failure p and port stay
  // unchanged.
  uint32 value = 0;
  int digits = 0;
  while (p[digits] >= '0' && p[digits] <= '9') {
    if (digits == 5) return false;
    value = value * 10 + (uint32)(p[digits] - '0');
    digits++;
  }
  if (digits == 0 || value > 65535) return false;
  p += digits;
  port = (uint16)value;
  return true;
}

}  // namespace

bool BTTransportTCP_t::CarriesOnlyHCI(const char* identifier) { return IsNetIdentifier(identifier); }

BTTransportTCP_t::BTTransportTCP_t(BTTransportOwner_t* owner, const char* identifier)
    : BTTransport_t(owner, identifier),
      BTDeviceIOHandler_t("TcpTransportRead", "TcpTransportWrite"),
      m_socket(-1),
      m_remote_address(),
      m_event_triggers(2),
      m_local_port(cDefaultPort),
      m_remote_port(cDefaultPort),
      m_log(false),
      m_log_verbose(false),
      m_graceful_shutdown(false),
      m_log_file_set(false) {
  // The constructor opens no socket; m_socket stays -1 until SetProtocolForDeviceType connects.
  m_event_triggers.AddItem(ReadTrigger());
  m_event_triggers.AddItem(WriteTrigger());
  m_remote_address.sin_family = AF_INET;
  m_remote_address.sin_port = htons(cDefaultPort);
  const char* address = Identifier();
  // The first three characters of the identifier are a prefix and the rest must be a dotted IPv4
  // address; inet_pton does not look up host names. The length test keeps the pointer inside a
  // shorter identifier.
  address = strlen(address) >= 3 ? address + 3 : "";
  // A malformed address is refused here rather than becoming the broadcast
  // address of a conversion that cannot say it failed.
  if (inet_pton(AF_INET, address, &m_remote_address.sin_addr) != 1) {
    m_init_status = eSTAT_invalid_transport;
    return;
  }
  LogInfo("Transport opened");
}

BTTransportTCP_t::~BTTransportTCP_t() {
  // The device should have been closed before destruction, by the idle protocol or CloseDevice.
  // The log file is released only by the transport that set it.
  ASSERT(m_socket < 0);
  if (m_socket >= 0) CloseSocket();
  if (m_log_file_set) SetDebugLogFile(nullptr, false);
}

status_t BTTransportTCP_t::ParseFeatures(const char* features) {
  // Names follow one another, with a port's digits directly behind its name: in "LocalPort5000,
  // Log" the 9 letters are skipped, 5000 is read, then the comma and the space are passed.
  // Features ahead of an unknown one stay in force although the call fails.
  const char* p = features;
  if (p == nullptr) return eSTAT_ok;
  while (*p != '\0') {
    if (strncmp(p, "LocalPort", 9) == 0) {
      p += 9;
      if (!ParsePort(p, m_local_port)) return eSTAT_unsupported_protocol_feature;
    } else if (strncmp(p, "RemotePort", 10) == 0) {
      p += 10;
      if (!ParsePort(p, m_remote_port)) return eSTAT_unsupported_protocol_feature;
      m_remote_address.sin_port = htons(m_remote_port);
    } else if (strncmp(p, "GracefulShutdown", 16) == 0) {
      p += 16;
      m_graceful_shutdown = true;
    } else if (strncmp(p, "LogVerbose", 10) == 0) {
      p += 10;
      m_log = true;
      m_log_verbose = true;
    } else if (strncmp(p, "Log", 3) == 0) {
      // Must be tested after LogVerbose: "Log" is its prefix, and matching that first would leave
      // "Verbose" behind as an unknown feature.
      p += 3;
      m_log = true;
    } else {
      return eSTAT_unsupported_protocol_feature;
    }
    if (*p == '\0') break;
    // One comma and one space are skipped, and both are optional. A second space would be taken
    // for the start of a name and refused.
    if (*p == ',') p++;
    if (*p == ' ') p++;
  }
  return eSTAT_ok;
}

status_t BTTransportTCP_t::SetProtocolForDeviceType(const TranProtocol_t& protocol, const char* features,
                                                   const TranProtocol_t& previous, bool closing,
                                                   BTCommandContainer_t* request) {
  // The new protocol is stored before Restart runs. Setting the same protocol again restarts
  // nothing.
  StoreProtocol(protocol);
  if (protocol != previous) Restart(closing);

  status_t status = eSTAT_ok;
  if (features != nullptr) status = ParseFeatures(features);

  // Done even if parsing failed further on, as m_log may be set by then. If the folder cannot be
  // found, the flag stays false and the next call tries again.
  if (m_log && !m_log_file_set) {
    std::string folder;
    if (success(GetApplicationFolder(folder))) {
      SetDebugLogFile((folder + "/TCPLog.txt").c_str(), true);
      m_log_file_set = true;
    }
  }

  // Idle closes the socket whatever the features gave, and still returns their status.
  if (protocol.Protocol() == eBTTP_idle) {
    CloseSocket();
    return status;
  }
  // An open socket is kept, so a port changed by later features takes effect only at the next
  // connect.
  if (success(status) && m_socket < 0) {
    status = Connect();
    // A connection that failed leaves no socket behind, so that the next
    // protocol set tries again.
    if (!success(status)) CloseSocket();
  }
  if (!success(status)) return status;
  status = AttemptRead();
  // A pending read is the usual outcome, as the relay has often sent nothing yet, so it counts as
  // success.
  if (status == eSTAT_io_pending) status = eSTAT_ok;
  return status;
}

status_t BTTransportTCP_t::Connect() {
  // Most failures below return with m_socket still open; the caller closes it.
  ASSERT(m_socket < 0);
  m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (m_socket < 0) return StatusOfErrno(errno);

  // Reuse before bind, so that a relay reconnect from the same local port
  // is not refused while the old connection lingers.
  int on = 1;
  if (setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return StatusOfErrno(errno);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_port = htons(m_local_port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(m_socket, (const sockaddr*)&local, sizeof(local)) != 0) return StatusOfErrno(errno);

  timeval no_timeout = {};
  if (setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &no_timeout, sizeof(no_timeout)) != 0) return StatusOfErrno(errno);
  int send_buffer = cSendBufferBytes;
  if (setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer)) != 0) return StatusOfErrno(errno);
  const int flags = fcntl(m_socket, F_GETFL, 0);
  // Made non-blocking before connect, so that the wait is bounded by the poll below and not by the
  // system's own, much longer, connect timeout.
  if (flags < 0 || fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != 0) return StatusOfErrno(errno);
  ReadTrigger()->Readiness()->Reset();
  if (setsockopt(m_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) return StatusOfErrno(errno);
  // Graceful shutdown keeps the ordinary close; otherwise the connection is
  // reset at close, as lingering with no time does.
  linger lingering = {};
  lingering.l_onoff = m_graceful_shutdown ? 0 : 1;
  lingering.l_linger = 0;
  if (setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &lingering, sizeof(lingering)) != 0) return StatusOfErrno(errno);

  if (connect(m_socket, (const sockaddr*)&m_remote_address, sizeof(m_remote_address)) == 0) return eSTAT_ok;
  // EINPROGRESS means the handshake is under way; most other errors end the attempt here.
  if (errno != EINPROGRESS && errno != EAGAIN) return StatusOfErrno(errno);
  pollfd p = {m_socket, POLLOUT, 0};
  int ready;
  do {
    // A signal restarts the wait with the full time, not with what was left of it.
    ready = poll(&p, 1, cConnectWaitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return StatusOfErrno(errno);
  if (ready == 0) return StatusOfError(WSAETIMEDOUT);
  // A refused connection is "writable" too; its error tells.
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return StatusOfErrno(errno);
  if (error != 0) return StatusOfErrno(error);
  return eSTAT_ok;
}

void BTTransportTCP_t::CloseSocket() {
  // Calling this without a socket is harmless. The watches end before close, because the system
  // may give the same descriptor number to the next file opened.
  if (m_socket < 0) return;
  ReadTrigger()->Readiness()->StopWatching();
  WriteTrigger()->Readiness()->StopWatching();
  if (m_graceful_shutdown) shutdown(m_socket, SHUT_RDWR);
  close(m_socket);
  m_socket = -1;
}

void BTTransportTCP_t::CloseDevice() {
  CloseSocket();
  // Restart follows the close here; on the idle path SetProtocolForDeviceType has already called
  // it for a changed protocol.
  Restart(false);
}

void BTTransportTCP_t::HandleDeviceReset() { AbortWritesOnReset(); }

void BTTransportTCP_t::HandleDisconnection(uint16 handle) {
  ASSERT(Protocol().Protocol() == eBTTP_hci);
  AbortACLWritesOfHandle(handle);
}

void BTTransportTCP_t::WriteHCICommandPacket(const uint8* packet, BTCommandContainer_t* request, bool pti8) {
  if (pti8) {
    // The request is completed with an error, so its sender gets an answer although nothing is
    // sent.
    Owner()->CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
    return;
  }
  // packet[2] counts the parameters; the three header bytes and the packet type byte make up the 4
  // added below. A reset, 03 0C 00, goes out as the four bytes 01 03 0C 00.
  const int32 length = packet[2];
  TransportWriteRequest_t* write = AllocateWriteRequest(
      length + 4, (uint16)(cBDC_hci_command | cBDC_tx | cBDC_includes_uart_tran_header), request);
  write->Data()[0] = 0x01;
  memcpy(write->Data() + 1, packet, (size_t)length + 3);
  QueueWrite(write);
}

// ---- what the relay does not carry --------------------------------------------------

void BTTransportTCP_t::WriteACLPacket(TransportWriteRequest_t* request) {
  ASSERT_FAILED("Sending ACL data is not supported over TCP transport");
  // The refused request is still completed, so that it does not stay outstanding.
  HandleWriteCompleted(request, eSTAT_unsupported_protocol_feature);
}

void BTTransportTCP_t::WriteSCOPacket(const uint8* packet, int32 size) {
  ASSERT_FAILED("Sending SCO data is not supported over TCP transport");
}

void BTTransportTCP_t::WriteDiagPacket(const uint8* bytes, int32 count, BTCommandContainer_t* request) {
  ASSERT_FAILED("Sending Diagnostic Command is not supported over TCP transport");
  Owner()->CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
}

void BTTransportTCP_t::WriteDownloadRequest(TransportWriteRequest_t* request) {
  ASSERT_FAILED("Should not get here");
  HandleWriteCompleted(request, eSTAT_unsupported_protocol_feature);
}

void BTTransportTCP_t::FlushReceivedDownloadData(const TimeStamp_t& timestamp) {
  ASSERT(Protocol().Protocol() == eBTTP_download);
  FlushReadBytesToLog(cBDC_download_protocol_violation, timestamp);
}

// ---- engine slots -------------------------------------------------------------------

status_t BTTransportTCP_t::ProcessReadData(uint8* buffer, int32 count, int32& bytes_used) {
  // A positive return is the number of bytes needed before trying again: first 3, to see the
  // length, then the whole packet. With 04 0E 04 and two more bytes, length is 7 and 7 is returned
  // with nothing used.
  bytes_used = 0;
  if (Protocol().Protocol() != eBTTP_hci) return eSTAT_wrong_protocol;
  if (count < 3) return 3;
  if (buffer[0] != 0x04) return eSTAT_unsupported_packet_type;
  const int32 length = buffer[2] + 3;
  if (count < length) return length;
  // Set before the event is handled, so that it counts as consumed even when cutting stops after
  // it.
  bytes_used = length;
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  return HandleEvent(buffer + 1, now) ? (status_t)eSTAT_ok : (status_t)eSTAT_stop_cutting;
}

// True means bytes have arrived. False with eSTAT_io_pending means the socket is being watched;
// false with another status means the read has failed.
bool BTTransportTCP_t::InitiateRead(uint8* destination, int32 bytes_wanted, status_t& status, int32& bytes_read,
                                    DeviceIOOverlapped_t& overlapped, bool first_byte) {
  bytes_read = 0;
  if (m_socket < 0) {
    status = StatusOfError(WSAENOTCONN);
    return false;
  }
  // May deliver fewer bytes than wanted. bytes_wanted must be above 0, since recv returns 0 for an
  // empty request too, and 0 is taken below as the end of the connection.
  const ssize_t n = recv(m_socket, destination, (size_t)bytes_wanted, MSG_DONTWAIT);
  if (n > 0) {
    if (m_log_verbose) LogHexDump("TCP Receive: ", destination, (int)n);
    EndTransfer(overlapped);
    bytes_read = (int32)n;
    status = eSTAT_ok;
    return true;
  }
  if (n == 0) {
    // The relay closed the connection.
    status = StatusOfError(WSAEDISCON);
    // Leaves m_socket at -1, so later transfers fail as not connected until a protocol is set
    // again.
    CloseDevice();
    return false;
  }
  status = AwaitSocketOrEnd(overlapped, destination, bytes_wanted, m_socket, false, errno);
  return false;
}

int32 BTTransportTCP_t::ReadAheadBytes() const {
  // Small: the engine moves the bytes behind each cut packet down.
  return Protocol().Protocol() == eBTTP_hci ? 1024 : 0;
}

bool BTTransportTCP_t::ReadsHeld() {
  // With an owner of another type the cast gives null and reads are not held.
  const BTRemoteClientServer_t* clients = dynamic_cast<const BTRemoteClientServer_t*>(Owner());
  return clients != nullptr && clients->ReadsHeldFor(Identifier());
}

bool BTTransportTCP_t::GetReadCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status,
                                               int32& bytes_read) {
  ASSERT(overlapped.pending);
  if (!overlapped.pending) {
    bytes_read = 0;
    status = eSTAT_io_incomplete;
    return false;
  }
  // Completion means trying the same read again with the stored buffer and size; it may well end
  // up pending once more.
  return InitiateRead(overlapped.buffer, overlapped.size, status, bytes_read, overlapped, false);
}

bool BTTransportTCP_t::InitiateWrite(const uint8* bytes, int32 count, status_t& status, int32& bytes_written,
                                     DeviceIOOverlapped_t& overlapped, uint16 data_context) {
  ASSERT((data_context & cBDC_includes_uart_tran_header) && (data_context & cBDC_tx));
  bytes_written = 0;
  if (m_socket < 0) {
    status = StatusOfError(WSAENOTCONN);
    return false;
  }
  // MSG_NOSIGNAL makes a send to a closed connection fail with an error; without it the resulting
  // SIGPIPE would by default end the process.
  const ssize_t n = send(m_socket, bytes, (size_t)count, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) {
    // A partial send is not continued: it completes with ERROR_IO_DEVICE and reports how much went
    // out. For 4 bytes of which 3 were taken, bytes_written is 3.
    status = n < count ? StatusOfError(ERROR_IO_DEVICE) : eSTAT_ok;
    if (m_log) LogDebugMessage("%10u: ", (unsigned)(GetSystemTimeUs() & 0xFFFFFFFFu));
    if (m_log_verbose) LogHexDump("TCP Sent:    ", bytes, (int)n);
    EndTransfer(overlapped);
    bytes_written = (int32)n;
    return true;
  }
  // Kept while the write waits; a failed one forgets it with the rest.
  overlapped.data_context = data_context;
  status = AwaitSocketOrEnd(overlapped, const_cast<uint8*>(bytes), count, m_socket, true, errno);
  return false;
}

bool BTTransportTCP_t::GetWriteCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status,
                                                int32& bytes_written) {
  ASSERT(overlapped.pending);
  if (!overlapped.pending) {
    bytes_written = 0;
    status = eSTAT_io_incomplete;
    return false;
  }
  // The stored data_context is handed back because InitiateWrite asserts on its flags at every
  // try.
  return InitiateWrite(overlapped.buffer, overlapped.size, status, bytes_written, overlapped,
                       overlapped.data_context);
}
