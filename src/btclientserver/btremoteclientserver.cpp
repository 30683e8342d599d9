// The listener for script clients and the fan-out of events to them.
#include "btclientserver/btremoteclientserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "btclientserver/btremoteclient.h"
#include "btclientserver/btserver.h"
#include "platform/appfolder.h"
#include "platform/oserror.h"
#include "platform/peeruser.h"
#include "platform/registry.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

namespace {

// Shown when the recorded path can be neither written nor read; RecordInstallation appends the
// status text.
const char cInstallFailedText[] =
    "Failed to set or query the registered location for the Harpwise server function.  This indicates that "
    "Harpwise was not installed properly.  Please uninstall Harpwise, then log in as an administrator and "
    "reinstall Harpwise.";
// Shown when the path can only be read and is not that of the running program.
const char cInstallMismatchText[] =
    "The registered location for the Harpwise server function does not match what is recorded in the "
    "registry.  This indicates that Harpwise was not installed properly.  Please uninstall Harpwise, then log "
    "in as an administrator and reinstall Harpwise.";


// Takes the detour over the platform's last-error value, so socket failures give the same status
// codes as other system calls.
status_t SocketErrorStatus(int error_number) {
  return ConvertCertainErrorToStatus(PlatformSetLastErrorFromErrno(error_number));
}

}  // namespace

// Opens no socket: the listener stays at -1 until Start succeeds. Only the idle time is read here,
// and without a registry value the default stands.
BTRemoteClientServer_t::BTRemoteClientServer_t()
    : EventTrigger_t("BTRemoteClientServer", true),
      m_remote_conn_req_listener(-1),
      m_next_client_id(cBCID_min_dynamic),
      m_remote_clients(8),
      m_clients_to_remove(8),
      m_idle_time_us(cDefaultIdleTimeUs),
      m_additional_server_port(-1),
      m_listening_port(0),
      m_started_minimised(false),
      m_quit_application(nullptr),
      m_quit_context(nullptr) {
  std::string text;
  if (success(RegGetString(eREG_machine, cIdleTimeKey, "", text))) {
    if (text.size() > 63) text.resize(63);
    m_idle_time_us = ParseIdleTime(text.c_str());
  }
}

// The clients must be gone by now, which is Shutdown's work. A listener that Shutdown has closed
// is -1 and is not closed a second time.
BTRemoteClientServer_t::~BTRemoteClientServer_t() {
  ASSERT_TEXT(m_remote_clients.CountItems() == 0, "m_remote_clients.CountItems() == 0");
  if (m_remote_conn_req_listener >= 0) ::close(m_remote_conn_req_listener);
  m_running_instance_mutex.Close();
}

// The cast is not checked at run time: it holds only because this object is the base part of a
// BTServer_t.
BTServer_t* BTRemoteClientServer_t::Server() { return static_cast<BTServer_t*>(this); }

// Reads a decimal number of seconds and returns microseconds: "1.5" gives 1500000. Reading stops
// at the first character that does not fit, so "2s" counts as 2. Text without digits, zero and
// negative values give the default.
uint32 BTRemoteClientServer_t::ParseIdleTime(const char* text) {
  if (text == nullptr) return cDefaultIdleTimeUs;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  double whole = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    whole = whole * 10 + (*p++ - '0');
    digits++;
  }
  // Each further digit weighs a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01.
  double fraction = 0, scale = 1;
  if (*p == '.') {
    p++;
    while (*p >= '0' && *p <= '9') {
      scale /= 10;
      fraction += (*p++ - '0') * scale;
      digits++;
    }
  }
  // Digits on both sides of the point are counted together, so ".5" and "5." are numbers but a
  // lone "." is not.
  if (digits == 0) return cDefaultIdleTimeUs;
  double seconds = whole + fraction;
  if (negative) seconds = -seconds;
  if (!(seconds > 0)) return cDefaultIdleTimeUs;
  const double us = seconds * 1000000.0;
  // Limits the value before the cast, since converting a double that does not fit a uint32 is
  // undefined. "5000" seconds would be 5000000000 and becomes 0xFFFFFFFF, a little under 72
  // minutes.
  if (us >= 4294967295.0) return 0xFFFFFFFFu;
  return (uint32)us;
}

// The callback and its context are kept for TimeoutExpired, so the context has to stay valid as
// long as the idle timer can run. Without started_minimised the server does not quit when idle.
void BTRemoteClientServer_t::SetStartedMinimised(bool started_minimised, QuitApplication_t quit, void* context) {
  m_started_minimised = started_minimised;
  m_quit_application = quit;
  m_quit_context = context;
}

// ---- Start ---------------------------------------------------------------------
status_t BTRemoteClientServer_t::RecordInstallation(bool& fatal) {
  std::string program;
  // Returns without a message box and leaves fatal as it was; the two failures below set it once
  // the user has seen the reason.
  if (!PlatformGetProgramPath(program)) return ConvertLastErrorToStatus();
  // Both scopes have to pass, the machine's first; a failure there ends the method before the
  // user's is tried.
  const RegScope_t scopes[2] = {eREG_machine, eREG_user};
  for (RegScope_t scope : scopes) {
    // A key that cannot be written is only read: the recorded path must
    // then be the program's own.
    status_t status = RegCreateKey(scope, cInstallKey);
    if (success(status)) status = RegSetString(scope, cInstallKey, "Path", program.c_str());
    bool differs = false;
    // Only a refused write falls back to reading. The status of the read replaces the refusal, so
    // a path that is readable and equal counts as success, and one that cannot be read ends in the
    // error box below.
    if (status == ConvertCertainErrorToStatus(ERROR_ACCESS_DENIED)) {
      std::string recorded;
      status = RegGetString(scope, cInstallKey, "Path", recorded);
      if (recorded.size() > 259) recorded.resize(259);
      if (success(status)) differs = recorded != program;
    }
    if (!success(status)) {
      std::string text = std::string(cInstallFailedText) + "\r\n\r\n";
      text += StatusText(status, "Error: ");
      ShowMessageBox(nullptr, "Startup Error", text.c_str(), eMBI_error, eMBB_ok);
      fatal = true;
      return status;
    }
    if (differs) {
      ShowMessageBox(nullptr, "Startup Error", cInstallMismatchText, eMBI_error, eMBB_ok);
      fatal = true;
      return eSTAT_unknown_error;
    }
  }
  return eSTAT_ok;
}

// Opens the listening socket and makes it this object's trigger. The members change only after
// bind and listen have succeeded, so a failed call leaves them as they were.
status_t BTRemoteClientServer_t::OpenListener(uint16 port) {
  // Non-blocking, because Triggered accepts until nothing is left and would otherwise hang the
  // event thread on its last call. Close-on-exec keeps the socket out of programs started from
  // here.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketErrorStatus(errno);
  struct sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Binds to the loopback address, so only programs on this machine can connect.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved at once, as the close that follows may overwrite errno.
    const int error_number = errno;
    ::close(fd);
    const status_t status = SocketErrorStatus(error_number);
    // The start-up box names the port and the way to another one.
    if (error_number == EADDRINUSE) {
      SetStatusDetail(status,
                      "Port %u of 127.0.0.1 is in use by another program: end it, or start harpwise with the "
                      "argument USEPORT_<port> to serve scripts on another port.",
                      (unsigned)port);
    }
    return status;
  }
  socklen_t length = sizeof address;
  // Asks the system for the port actually bound, which differs from the argument if that was 0.
  if (::getsockname(fd, (struct sockaddr*)&address, &length) == 0) m_listening_port = ntohs(address.sin_port);
  m_remote_conn_req_listener = fd;
  // The listening socket's readiness is this trigger's signal.
  if (m_owns_trigger_event) delete m_trigger_event;
  // From now on a waiting connection wakes the event thread and leads to Triggered. The earlier
  // trigger event was deleted just above if this object owned it, and the new one is owned in
  // turn.
  m_trigger_event = new WaitableDescriptor_t(fd, false);
  m_owns_trigger_event = true;
  return eSTAT_ok;
}

// Starts the normal, single server: lock first, then the installation record, then the listener. A
// second instance therefore leaves before it touches the registry or the port. With an additional
// port set, the other start is used instead.
status_t BTRemoteClientServer_t::Start(bool& fatal) {
  if (m_additional_server_port > 0) return StartAdditionalServer(fatal);
  fatal = false;
  bool existed = false;
  status_t status = m_running_instance_mutex.Create(cSingleInstanceLockName, true, &existed);
  if (!success(status)) return status;
  if (existed) return eSTAT_server_already_running;
  status = RecordInstallation(fatal);
  if (!success(status)) return status;
  status = OpenListener(cDefaultPort);
  if (!success(status)) return status;
  // Held until the listener is up. The mutex is only released here; it is closed in the
  // destructor.
  m_running_instance_mutex.Release();
  return eSTAT_ok;
}

// Starts a server beside the normal one, under a lock name of its own and without recording the
// installation.
status_t BTRemoteClientServer_t::StartAdditionalServer(bool& fatal) {
  fatal = false;
  // Checked before the cast to uint16 below, which would turn 65537 into port 1.
  if (m_additional_server_port <= 0 || m_additional_server_port > 0xFFFF)
    return ConvertCertainErrorToStatus(WSAEINVAL);
  char name[80];
  // The name contains the port in hex and in decimal, for 8080 as 0x1F90 and 8080, so servers on
  // different ports do not share a lock.
  snprintf(name, sizeof name, "Harpwise Multi-instance on Port 0x%04X (%0d)", (unsigned)m_additional_server_port,
           (int)m_additional_server_port);
  bool existed = false;
  // Unlike in Start, a lock that already exists is no reason to stop; if the port is taken,
  // OpenListener fails.
  status_t status = m_running_instance_mutex.Create(name, true, &existed);
  if (!success(status)) return status;
  status = OpenListener((uint16)m_additional_server_port);
  if (!success(status)) return status;
  // An existing lock may belong to another process, so it is released only if this one owns it.
  if (m_running_instance_mutex.IsOwned()) m_running_instance_mutex.Release();
  return eSTAT_ok;
}

// ---- Clients -------------------------------------------------------------------
bool BTRemoteClientServer_t::PeerBelongsToThisUser(int socket_fd, std::string* description) {
  // Decides by the user who owns the socket at the other end of the connection. The description is
  // filled in on refusal too, for the caller's log line.
  struct sockaddr_in ours, peer;
  socklen_t ours_length = sizeof ours, peer_length = sizeof peer;
  if (::getsockname(socket_fd, (struct sockaddr*)&ours, &ours_length) != 0 ||
      ::getpeername(socket_fd, (struct sockaddr*)&peer, &peer_length) != 0 || ours.sin_family != AF_INET ||
      peer.sin_family != AF_INET) {
    if (description) *description = "the peer address cannot be read";
    return false;
  }
  char text[64];
  char peer_text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
  snprintf(text, sizeof text, "%s:%u", peer_text, (unsigned)ntohs(peer.sin_port));
  if (description) *description = text;
  uint32_t uid = 0;
  // The peer's socket: its local end is our peer, its remote end is us.
  const TcpEndpoint_t peer_end = {peer.sin_addr.s_addr, ntohs(peer.sin_port)};
  const TcpEndpoint_t our_end = {ours.sin_addr.s_addr, ntohs(ours.sin_port)};
  // If no owner can be found, the connection counts as someone else's.
  if (!PlatformFindTcpSocketOwner(peer_end, our_end, uid)) return false;
  return uid == (uint32_t)::geteuid();
}

// Runs on the event thread, for a waiting connection as well as for the soft trigger of
// ScheduleClientRemoval.
void BTRemoteClientServer_t::Triggered() {
  // Comes first so that the places of departed clients are free again before the limit below is
  // tested.
  RemovePendingClients();
  if (m_remote_conn_req_listener < 0) return;
  // Accepts until the queue is empty, since several connections may be behind one signal. An
  // interrupted call is repeated; a real error is logged and ends this round, with the listener
  // left open.
  for (;;) {
    int fd = ::accept4(m_remote_conn_req_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        LogDebugMessage("Accepting a script connection failed: %s\n",
                        StatusText(ConvertErrnoValueToStatus(errno)).c_str());
      return;
    }
    // A connection the event thread could not serve is closed at once, not
    // left waiting for ever: the script sees the end of its connection.
    if (Server()->CountEventTriggers() >= EventServer_t::cMaxEventTriggers - cTriggersKeptForTransports) {
      LogDebugMessage("Script connection refused: %d script clients are connected, the most the server serves\n",
                      (int)m_remote_clients.CountItems());
      ::close(fd);
      continue;
    }
    std::string peer;
    // Tested before a client object exists, so nothing a refused connection sends is read.
    if (!PeerBelongsToThisUser(fd, &peer)) {
      LogDebugMessage("Script connection from %s refused: it does not belong to this user\n", peer.c_str());
      ::close(fd);
      continue;
    }
    const uint32 client_id = GetNextClientID();
    status_t status = eSTAT_ok;
    // The client takes over the socket: if its set-up fails, deleting it is all that is done here,
    // with no close as in the refusals above.
    BTRemoteClient_t* client = new BTRemoteClient_t(Server(), fd, client_id, status);
    if (!success(status)) {
      LogDebugMessage("Script client %u could not be set up: %s\n", client_id, StatusText(status).c_str());
      delete client;
      continue;
    }
    Server()->AddEventTrigger(client);
    m_remote_clients.AddItem(client);
  }
}

// Hands out the first free number from m_next_client_id on, wrapping from 0xFFFFFFFF to
// cBCID_min_dynamic; lower numbers are never given out. The number counts as taken only once its
// client is in m_remote_clients.
uint32 BTRemoteClientServer_t::GetNextClientID() {
  uint32 id = m_next_client_id;
  for (;;) {
    if (id < cBCID_min_dynamic) id = cBCID_min_dynamic;
    if (ClientIDFree(id)) break;
    id = id == 0xFFFFFFFFu ? cBCID_min_dynamic : id + 1;
  }
  // Starts the next search behind this number, so that of a departed client is not reused soon and
  // late reports for it do not reach a newcomer.
  m_next_client_id = id == 0xFFFFFFFFu ? cBCID_min_dynamic : id + 1;
  return id;
}

bool BTRemoteClientServer_t::ClientIDFree(uint32 id) const { return FindClient(id) == nullptr; }

// Null means the client has left. Reports and completions addressed by number are then dropped.
BTRemoteClient_t* BTRemoteClientServer_t::FindClient(uint32 client_id) const {
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    if (m_remote_clients.ItemAt(i)->ClientID() == client_id) return m_remote_clients.ItemAt(i);
  return nullptr;
}

// Deletes a client and, after the last one, starts the idle timer if the server was started
// minimised. Must not be called from the client's own methods, which would go on in a deleted
// object; they use ScheduleClientRemoval.
void BTRemoteClientServer_t::RemoveClient(BTRemoteClient_t* client) {
  // The pointer is only compared here, so a client that is no longer listed is left alone.
  if (m_remote_clients.IndexOfItem(client) < 0) return;
  // Also what lets the loop in RemovePendingClients come to an end.
  m_clients_to_remove.RemoveItemIfPresent(client);
  // Has to precede the delete, or the event thread would keep a trigger that no longer exists.
  Server()->RemoveEventTrigger(client);
  m_remote_clients.RemoveItem(client);
  delete client;
  // What a busy client's queues took goes back to the system with it.
  malloc_trim(0);
  if (m_remote_clients.CountItems() == 0 && m_started_minimised) {
    // A timer still running from an earlier idle spell is stopped, so the full idle time counts
    // from this departure.
    if (TimeoutActive()) Cancel();
    Schedule(&Server()->GetTimeoutManager(), GetSystemTimeUs() + m_idle_time_us);
  }
}

// Defers the delete to the next Triggered call, when no method of the client is running. Asking
// twice lists the client once.
void BTRemoteClientServer_t::ScheduleClientRemoval(BTRemoteClient_t* client) {
  if (m_clients_to_remove.IndexOfItem(client) < 0) m_clients_to_remove.AddItem(client);
  SetSoftTrigger();
}

void BTRemoteClientServer_t::RemovePendingClients() {
  while (m_clients_to_remove.CountItems() > 0) RemoveClient(m_clients_to_remove.ItemAt(0));
}

// New connections do not cancel the timer, so the client count is tested again here: if someone
// has connected since, the program stays.
void BTRemoteClientServer_t::TimeoutExpired(uint64 now_us) {
  if (m_remote_clients.CountItems() == 0 && m_started_minimised && m_quit_application != nullptr)
    m_quit_application(m_quit_context);
}

// Closes the listener first so that no new client can arrive, then deletes the clients. It
// bypasses RemoveClient, so no idle timer is started while the server goes down.
void BTRemoteClientServer_t::Shutdown() {
  if (m_remote_conn_req_listener >= 0) {
    ::close(m_remote_conn_req_listener);
    m_remote_conn_req_listener = -1;
  }
  while (m_clients_to_remove.CountItems() > 0) m_clients_to_remove.RemoveLastItem();
  while (m_remote_clients.CountItems() > 0) {
    BTRemoteClient_t* client = m_remote_clients.LastItem();
    Server()->RemoveEventTrigger(client);
    m_remote_clients.RemoveItem(client);
    delete client;
  }
}

// ---- Fan-out -------------------------------------------------------------------
void BTRemoteClientServer_t::BroadcastTransportError(const char* identifier, status_t status, const TimeStamp_t& time) {
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    m_remote_clients.ItemAt(i)->SendTransportError(identifier, status, time);
}

// Passes the same decode object to every client, so a packet need not be decoded again for each;
// clients replay it if it holds these bytes.
void BTRemoteClientServer_t::BroadcastHCIEvent(const char* identifier, const uint8* event, int32 length,
                                               const TimeStamp_t& time, DecodedHCIEvent_t* decoded) {
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    m_remote_clients.ItemAt(i)->SendHCIEvent(identifier, event, length, time, decoded);
}

// One client holding its reads is enough for a yes.
bool BTRemoteClientServer_t::ReadsHeldFor(const char* identifier) const {
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    if (m_remote_clients.ItemAt(i)->HoldsReadsOf(identifier)) return true;
  return false;
}

void BTRemoteClientServer_t::BroadcastACLData(const char* identifier, const uint8* packet, int32 length,
                                              const TimeStamp_t& time) {
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    m_remote_clients.ItemAt(i)->SendACLData(identifier, packet, length, time);
}

void BTRemoteClientServer_t::BroadcastDownloadStatus(const char* identifier, uint8 state, status_t status,
                                                     int32 attempts, uint8 percent) {
  // Without clients the clock is not even read. Otherwise it is read once, so all clients get the
  // same time for the same event.
  if (m_remote_clients.CountItems() == 0) return;
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    m_remote_clients.ItemAt(i)->SendDownloadStatus(identifier, state, status, attempts, percent, now);
}

void BTRemoteClientServer_t::ClearDiagEvents(const char* identifier) {
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++) m_remote_clients.ItemAt(i)->ClearDiagEvents(identifier);
}

void BTRemoteClientServer_t::BroadcastDiagRunningCounts(const char* identifier, const HCICommandInfo_t* command,
                                                        const DiagRunningCount_t* counts, int32 num_counts,
                                                        const TimeStamp_t& time) {
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    m_remote_clients.ItemAt(i)->SendDiagRunningCounts(identifier, command, counts, num_counts, time);
}

void BTRemoteClientServer_t::BroadcastL2CAPChannelState(const char* identifier, uint16 handle, const uint8* bd_addr,
                                                        const char* service, uint8 state) {
  if (m_remote_clients.CountItems() == 0) return;
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    m_remote_clients.ItemAt(i)->SendL2CAPChannelState(identifier, handle, bd_addr, service, state, now);
}

void BTRemoteClientServer_t::BroadcastOTAFWUStatus(const char* identifier, uint16 handle, const uint8* bd_addr,
                                                   bool completed, status_t status, uint8 percent, uint32 elapsed_ms,
                                                   uint32 rate_100bps) {
  if (m_remote_clients.CountItems() == 0) return;
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    m_remote_clients.ItemAt(i)->SendOTAFWUStatus(identifier, handle, bd_addr, completed, status, percent, elapsed_ms,
                                                 rate_100bps, now);
}

// Test reports go to the one client with this number, not to all. If it has left, the report is
// dropped; the three senders below do the same.
void BTRemoteClientServer_t::SendThroughputTxReport(uint32 client_id, const char* identifier,
                                                    const ThroughputReportFields_t& report, const TimeStamp_t& time) {
  if (BTRemoteClient_t* client = FindClient(client_id)) client->SendThroughputTxReport(identifier, report, time);
}

void BTRemoteClientServer_t::SendThroughputRxReport(uint32 client_id, const char* identifier,
                                                    const ThroughputReportFields_t& report, const TimeStamp_t& time) {
  if (BTRemoteClient_t* client = FindClient(client_id)) client->SendThroughputRxReport(identifier, report, time);
}

void BTRemoteClientServer_t::SendSCOTxReport(uint32 client_id, const char* identifier,
                                             const SCOReportFields_t& report, const TimeStamp_t& time) {
  if (BTRemoteClient_t* client = FindClient(client_id)) client->SendSCOTxReport(identifier, report, time);
}

void BTRemoteClientServer_t::SendSCORxReport(uint32 client_id, const char* identifier,
                                             const SCOReportFields_t& report, const TimeStamp_t& time) {
  if (BTRemoteClient_t* client = FindClient(client_id)) client->SendSCORxReport(identifier, report, time);
}

// The request carries the number of the client that sent it. If that client is gone nobody is
// told, and the request is not deleted here.
void BTRemoteClientServer_t::CommandComplete(BTCommandContainer_t* request, status_t status) {
  BTRemoteClient_t* client = FindClient(request->ClientID());
  if (client != nullptr) client->CommandComplete(request, status);
}

// Goes only to the client that sent the data, stamped with the time of this call.
void BTRemoteClientServer_t::SendACLComplete(const char* identifier, uint16 handle, uint32 client_id,
                                             status_t status) {
  BTRemoteClient_t* client = FindClient(client_id);
  if (client == nullptr) return;
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  client->SendACLComplete(identifier, handle, status, now);
}

// This and the next three methods change a setting of one client for one transport; the other
// clients keep theirs.
void BTRemoteClientServer_t::DisableNumCompletedPackets(const char* identifier, uint32 client_id) {
  if (BTRemoteClient_t* client = FindClient(client_id)) client->DisableNumCompletedPackets(identifier);
}

void BTRemoteClientServer_t::DisableACLReceipt(const char* identifier, uint32 client_id) {
  if (BTRemoteClient_t* client = FindClient(client_id)) client->DisableACLReceipt(identifier);
}

void BTRemoteClientServer_t::EnableL2CAPDirect(const char* identifier, uint32 client_id) {
  if (BTRemoteClient_t* client = FindClient(client_id)) client->EnableL2CAPDirect(identifier);
}

void BTRemoteClientServer_t::DisableL2CAPDirect(const char* identifier, uint32 client_id) {
  if (BTRemoteClient_t* client = FindClient(client_id)) client->DisableL2CAPDirect(identifier);
}

// Several letters share one event name, so a script cannot tell from it which media was selected.
// The texts are constants and must not be freed; null marks an operation without a name.
const char* BTRemoteClientServer_t::ManualDownloadEventName(char operation) {
  switch (operation) {
    case '.':
      return "download_write";
    case 'E':
      return "download_chip_erase";
    case 'S':
      return "download_sector_erase";
    case 'C':
    case 'F':
    case 'H':
    case 'L':
    case 'M':
    case 'O':
      return "download_media_select";
    default:
      return nullptr;
  }
}

void BTRemoteClientServer_t::BroadcastManualDownloadEvent(const char* identifier, char operation,
                                                          const TimeStamp_t& time) {
  const char* name = ManualDownloadEventName(operation);
  // Tested before the loop, so an unknown operation reaches no client at all.
  if (name == nullptr) {
    ASSERT_FAILED("Unhandled manual download operation to event name conversion");
    return;
  }
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    m_remote_clients.ItemAt(i)->SendManualDownloadEvent(identifier, name, time);
}

void BTRemoteClientServer_t::BroadcastDownloadRead(const char* identifier, const uint8* bytes, int32 count,
                                                   const TimeStamp_t& time) {
  if (count < 0) count = 0;
  // At most 255 bytes are passed on. The limited count is also the Length the clients report, so
  // it matches the text.
  if (count > 255) count = 255;
  std::string text;
  // The text is built once for all clients: the bytes 0x12 and 0x34 become "12 34", with no blank
  // at the end.
  for (int32 i = 0; i < count; i++) {
    char pair[3];
    FormatHexByte(pair, bytes[i]);
    pair[2] = 0;
    if (i > 0) text += ' ';
    text += pair;
  }
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    m_remote_clients.ItemAt(i)->SendDownloadRead(identifier, text.c_str(), count, time);
}

void BTRemoteClientServer_t::BroadcastDownloadReset(const char* identifier, const TimeStamp_t& time) {
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    m_remote_clients.ItemAt(i)->SendDownloadReset(identifier, time);
}

void BTRemoteClientServer_t::BroadcastDownloadProtocolViolation(const char* identifier, const TimeStamp_t& time) {
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    m_remote_clients.ItemAt(i)->SendDownloadProtocolViolation(identifier, time);
}

bool BTRemoteClientServer_t::HasClientEnabledL2CAP(const char* identifier, uint32 client_id) const {
  BTRemoteClient_t* client = FindClient(client_id);
  // An unknown number is treated as a program error here, whereas the senders above silently
  // ignore it.
  if (client == nullptr) {
    ASSERT_FAILED("Unrecognized client ID in BTRemoteClientServer_t::HasClientEnabledL2CAP");
    return false;
  }
  return client->HasEnabledL2CAP(identifier);
}

// Stops at the first client that has L2CAP enabled on the transport; without clients the answer is
// no.
bool BTRemoteClientServer_t::AnyClientEnabledL2CAP(const char* identifier) const {
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    if (m_remote_clients.ItemAt(i)->HasEnabledL2CAP(identifier)) return true;
  return false;
}

// Asks only whether a client is registered for the transport, whatever events it has enabled
// there.
bool BTRemoteClientServer_t::AnyClientRegistered(const char* identifier) const {
  for (int32 i = 0; i < m_remote_clients.CountItems(); i++)
    if (m_remote_clients.ItemAt(i)->RegisteredForTransport(identifier)) return true;
  return false;
}
