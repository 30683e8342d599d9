/*
 * Carries a script's requests to the server process and brings the replies back over a loopback
 * TCP connection, one exchange at a time. ConnectToServer finds a running server or starts one,
 * using named locks to tell when it is up, and leaves the socket in m_socket. A request is stamped
 * with a command and a token, framed by SendContainer and answered through GetResponse, which
 * accepts just a reply that repeats both. m_open_transports and m_current_transport decide which
 * transport a request names. The waiting methods loop over WaitForEvent under one deadline and
 * discard events that do not match.
 */
#include "kessa/btclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "btclientserver/clientframe.h"
#include "btprotocol/transportidentifier.h"
#include "kessa/buildprogram.h"
#include "kessa/serverlaunch.h"
#include "platform/appfolder.h"
#include "platform/diagnostics.h"
#include "platform/oserror.h"
#include "platform/peeruser.h"
#include "platform/registry.h"
#include "win32support/systemtime.h"
#include "win32support/usererrorsupport.h"

const char* const c_kessa_program_key = "Software\\Corvanta\\Harpwise";
// The values under this key and the debug log key are read here from the machine-wide store alone,
// while "Path" of the program key may also come from the user's.
const char* const c_kessa_multiserver_key = "Software\\Corvanta\\Harpwise\\MULTISERVER";
const char* const c_kessa_debuglog_key = "Software\\Corvanta\\Harpwise\\DEBUGLOGGING";

namespace {

// These names are agreements between processes. The server lock is opened here but not created, so
// a failed open with "file not found" means that no server is up. The launch lock is created by
// whichever script starts the server first.
const char* const c_server_lock_name = "Harpwise Server Single Running Instance";
const char* const c_launch_lock_name = "MutexLaunchingHarpwise";

// Both polling loops sleep in rounds 1 to 199 and give up in round 200, so a launch gets about 199
// * 100 ms = 19.9 s before it counts as failed, plus the time the lock opens take.
constexpr uint16 cLaunchIterations = 200;
constexpr uint32 cLaunchPollMs = 100;
constexpr uint32 cServerLockWaitMs = 5000;
constexpr uint32 cMultiServerSettleMs = 200;
// MakeAbsolutePath refuses a path of this length or more, so the longest one that passes has 259
// characters.
constexpr int32 cMaxRequestPath = 260;

// The clock is cut to 32 bits and wraps after about 49.7 days. Compare two readings by unsigned
// subtraction, as the callers do, and not with < or >.
uint32 ClockMs() { return (uint32)GetSystemTimeMs(); }

status_t StatusOfError(uint32 error) { return ConvertCertainErrorToStatus(error); }

// Goes through the platform's last error, so socket failures become the same status codes as other
// system errors. The last error is overwritten on the way.
status_t StatusOfErrno(int error_number) {
  PlatformSetLastErrorFromErrno(error_number);
  return ConvertLastErrorToStatus();
}

// A decimal text as the multi-server values hold it; false for anything else.
bool ParseDecimal(const std::string& text, int32& out) {
  // Ten digits at most keep the sum far inside 64 bits, so the range check can wait until the end:
  // "2147483648" passes this line and fails there, "0000001500" gives 1500. A refused text leaves
  // out untouched.
  if (text.empty() || text.size() > 10) return false;
  int64 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 0x7FFFFFFF) return false;
  out = (int32)value;
  return true;
}

// ---- Client debug log --------------------------------------------------------

std::mutex g_debug_log_mutex;
// The state is settled by the first message and then kept for the life of the process, so a later
// change of SCRIPTLOGDIR has no effect. g_debug_log_mutex guards it together with the path and the
// started flag.
enum { eDL_unknown, eDL_on, eDL_off } g_debug_log_state = eDL_unknown;
std::string g_debug_log_path;
bool g_debug_log_started = false;

// The program a script starts when no server runs: "Path" machine-wide, then
// per-user (the program writes it when it first starts), then the program of
// the build this module comes from, so that a script can use a fresh build at
// once. HARPWISE_KESSA_PROGRAM, when set, stands for the build's program (empty:
// none), which lets tests keep the program of the build out of their runs.
status_t ReadProgramPath(std::string& path) {
  status_t status = RegGetString(eREG_machine, c_kessa_program_key, "Path", path);
  if (!success(status)) status = RegGetString(eREG_user, c_kessa_program_key, "Path", path);
  if (success(status)) return status;
  const char* override_path = std::getenv("HARPWISE_KESSA_PROGRAM");
  const char* build_program = override_path != nullptr ? override_path : c_kessa_build_program;
  // The build's program counts only if this user can execute it now; otherwise the failure of the
  // per-user read is what the caller gets, with the detail text attached.
  if (build_program[0] != 0 && ::access(build_program, X_OK) == 0) {
    path = build_program;
    return eSTAT_ok;
  }
  SetStatusDetail(status,
                  "No program to start: \"Path\" of %s is set neither machine-wide nor per-user. Start harpwise once, "
                  "or set it: hwdev store set user '%s' Path <folder of harpwise>/harpwise",
                  c_kessa_program_key, c_kessa_program_key);
  return status;
}

// The folder of the client debug log, with its final '/': "SCRIPTLOGDIR" when
// it is set and not too long; false when there is none.
bool ScriptLogFolder(std::string& folder) {
  if (!success(RegGetString(eREG_machine, c_kessa_debuglog_key, "SCRIPTLOGDIR", folder)) || folder.empty()) {
    return false;
  }
  if (folder.back() != '/') folder += '/';
  // The length is measured after the '/' was added. On false, folder may already hold text, so
  // callers must go by the result and not by an empty string.
  return (int32)folder.size() <= BTClient_t::cMaxPathLength;
}

// The user's state folder by the rule of PlatformUserStateFolder, without
// creating it at load: the assertion log creates it when it first writes.
std::string UserStateFolderPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is passed over and HOME is tried next, since a relative folder would
  // change its meaning with the working folder of the script.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/harpwise";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != 0) return std::string(home) + "/.local/state/harpwise";
  return PlatformUserStateFolder();
}

}  // namespace

void DirectAssertLogToScriptFolder() {
  // The assertion code writes into the program's folder, which for a script
  // is the interpreter's (/usr/bin, writable as root): the script's own files
  // go where its trace goes instead. A folder that cannot be written falls
  // back to the user's state folder there.
  std::string folder;
  // ScriptLogFolder ends the folder with '/', and the override is given without it: "/var/log/"
  // becomes "/var/log". The size test keeps the root folder as "/" instead of emptying it.
  if (ScriptLogFolder(folder)) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  } else {
    folder = UserStateFolderPath();
  }
  if (!folder.empty()) PlatformSetProgramFolderOverride(folder.c_str());
}

void ClientDebugLog(const char* tag, const char* detail) {
  std::lock_guard<std::mutex> guard(g_debug_log_mutex);
  if (g_debug_log_state == eDL_off) return;
  if (g_debug_log_state == eDL_unknown) {
    std::string folder;
    if (!ScriptLogFolder(folder)) {
      g_debug_log_state = eDL_off;
      return;
    }
    char name[64];
    // The process ID keeps scripts that run at the same time in separate files: process 4660
    // writes LOGBUG_CLIENT00001234.TXT.
    std::snprintf(name, sizeof name, "LOGBUG_CLIENT%08X.TXT", (unsigned)::getpid());
    g_debug_log_path = folder + name;
    g_debug_log_state = eDL_on;
  }
  // The first message truncates the file, which clears what an earlier process with the same ID
  // left, and later ones append. Opening and closing it for each message puts the line in the file
  // even if the script crashes right afterwards. A failed open turns the log off for the rest of
  // the process.
  FILE* file = std::fopen(g_debug_log_path.c_str(), g_debug_log_started ? "a" : "w");
  if (file == nullptr) {
    g_debug_log_state = eDL_off;
    return;
  }
  g_debug_log_started = true;
  TimeStamp_t now = {};
  GetSystemTimeUs(&now);
  std::fprintf(file, "%02d:%02d:%02d.%03d %s %s\n", now.hour, now.minute, now.second,
               (int)(now.microseconds / 1000), tag != nullptr ? tag : "", detail != nullptr ? detail : "");
  std::fclose(file);
}

// Formats into a fixed buffer, so a detail longer than 511 characters is cut. The text is
// formatted even when the log is off, because the state is checked in ClientDebugLog.
void ClientDebugLogf(const char* tag, const char* format, ...) {
  char detail[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  ClientDebugLog(tag, detail);
}

// The path is going to another process, whose working folder need not be the script's, so a
// relative one is completed here: "logs/a.txt" in /home/u becomes "/home/u/logs/a.txt". Nothing is
// normalised, so ".." stays in the text. A null path counts as empty and gives the working folder
// with a final '/'.
status_t MakeAbsolutePath(const char* path, std::string& out) {
  out.clear();
  if (path == nullptr) path = "";
  // A drive letter names nothing on this system.
  if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':') {
    return StatusOfError(ERROR_BAD_PATHNAME);
  }
  if (path[0] == '/') {
    out = path;
  } else {
    char folder[4096];
    if (::getcwd(folder, sizeof folder) == nullptr) return ConvertErrnoToStatus();
    out = folder;
    // The test avoids a double slash when the working folder is the root.
    if (out.empty() || out.back() != '/') out += '/';
    out += path;
  }
  if ((int32)out.size() >= cMaxRequestPath) {
    out.clear();
    return StatusOfError(ERROR_BAD_PATHNAME);
  }
  return eSTAT_ok;
}

// Rewrites in place those of the listed members that the request holds; absent ones are skipped.
// It stops at the first path that fails, and the members before it are then already absolute, so a
// request that failed here should not be sent.
status_t MakeFileMembersAbsolute(BTCommandContainer_t& request, std::span<const char* const> members) {
  static constexpr char c_minidriver_folder_prefix[] = "[MINIDRIVERS]\\";
  for (const char* member : members) {
    const char* path = request.FindStringParameterValue(member);
    if (path == nullptr) continue;
    // A Minidriver path with this prefix is a symbolic location and not relative to the script's
    // folder, so it must reach the server unchanged. The comparison is case-sensitive and leaves
    // out the terminating zero of the prefix.
    if (std::strcmp(member, "Minidriver") == 0 &&
        std::strncmp(path, c_minidriver_folder_prefix, sizeof(c_minidriver_folder_prefix) - 1) == 0)
      continue;
    std::string absolute;
    const status_t status = MakeAbsolutePath(path, absolute);
    if (!success(status)) return status;
    request.SetStringParameterValue(member, absolute.c_str());
  }
  return eSTAT_ok;
}

// ---- Construction --------------------------------------------------------------

BTClient_t::BTClient_t() {
  std::srand((unsigned)ClockMs());
  // Tokens start at a random point from 0 to 32767. GetResponse compares them to tell the awaited
  // reply from one that belongs to another request.
  m_next_token = (uint32)(std::rand() & 0x7FFF);
}

BTClient_t::~BTClient_t() { Shutdown(); }

// Can be called more than once: each resource is reset to its empty state, and with m_socket back
// at -1 the next Open or server request connects anew. FreeUpPort has to run before
// m_port_list_lock is closed. The mutex is recursive, so a thread that already holds it can call
// this.
void BTClient_t::Shutdown() {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  m_current_transport.clear();
  if (m_socket >= 0) {
    ::close(m_socket);
    m_socket = -1;
  }
  m_rx_buffer.clear();
  m_rx_buffer.shrink_to_fit();
  if (m_port_list_lock_opened) FreeUpPort();
  m_port_list_lock.Close();
  m_port_list_lock_opened = false;
  m_launch_lock.Close();
  m_open_transports.clear();
}

BTClient_t& TheClient() {
  // Never destroyed by the runtime: the module's unload hook shuts it down
  // while the interpreter and the store are still there.
  static BTClient_t* client = new BTClient_t();
  // The local static is constructed on the first call, and the language makes that happen once
  // even if several threads arrive together.
  return *client;
}

// ---- Discovery and launch --------------------------------------------------------

status_t BTClient_t::WaitForServerLock(NamedLock_t& lock, const char* tag) {
  // Holding the lock is not the aim. Getting it shows that the server has let go of it, so it is
  // released at once for others. The handle is closed on each path, whatever the result, and the
  // caller must not use the lock afterwards.
  ClientDebugLog(tag, "running_instance_mutex is valid");
  NamedLockWait_t result = lock.Wait(cServerLockWaitMs);
  status_t status = eSTAT_ok;
  if (result == eNLW_acquired) {
    ClientDebugLog(tag, "(wait_result == WAIT_OBJECT_0)  will try to release mutex");
    status = lock.Release();
    if (!success(status)) ClientDebugLog(tag, "ReleaseMutex failed");
  } else if (result == eNLW_failed) {
    status = ConvertLastErrorToStatus();
    // The wait failed, so the result must not be success even if the last error converts to one.
    if (success(status)) status = eSTAT_server_launch_failed;
    ClientDebugLog(tag, "failure");
  } else {
    // Timed out, or the server died while it was starting.
    status = eSTAT_server_launch_failed;
    ClientDebugLog(tag, "failure");
  }
  lock.Close();
  return status;
}

status_t BTClient_t::ConnectSocket(uint16 port) {
  const char* tag = "BTClient_t::ConnectSocket()";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ClientDebugLog(tag, "socket failed");
    return StatusOfErrno(errno);
  }
  // The descriptor is stored before connecting and stays there when the connection fails. Later
  // requests then see m_socket >= 0, do not look for a server again, and fail when they send.
  m_socket = fd;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int result;
  do {
    result = ::connect(fd, (const sockaddr*)&address, sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // errno is saved first because writing the debug log makes system calls that can overwrite it.
    int error_number = errno;
    ClientDebugLog(tag, "connect failed");
    return StatusOfErrno(error_number);
  }
  // Exchanges are short requests that wait for their replies; without this option the system may
  // hold back a small packet until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  status_t status = CheckServerUser(port);
  if (!success(status)) return status;
  ClientDebugLog(tag, "success");
  return eSTAT_ok;
}

// Finds the owner of the server's end of this very connection and accepts it only if it is the
// script's effective user. Both ends are needed for the lookup, because the server's port alone
// can belong to several connections. Addresses are passed in network order and ports in host
// order.
status_t BTClient_t::CheckServerUser(uint16 port) {
  sockaddr_in local = {};
  sockaddr_in server = {};
  socklen_t length = sizeof local;
  socklen_t server_length = sizeof server;
  uint32 owner = 0;
  bool found = false;
  if (::getsockname(m_socket, (sockaddr*)&local, &length) == 0 &&
      ::getpeername(m_socket, (sockaddr*)&server, &server_length) == 0 && ntohs(server.sin_port) == port) {
    // The server's end of this connection: its local end is the server's
    // address, its remote end ours.
    const TcpEndpoint_t server_end = {server.sin_addr.s_addr, port};
    const TcpEndpoint_t our_end = {local.sin_addr.s_addr, ntohs(local.sin_port)};
    found = PlatformFindTcpSocketOwner(server_end, our_end, owner);
  }
  if (found && owner == (uint32)::geteuid()) return eSTAT_ok;
  ClientDebugLog("BTClient_t::CheckServerUser()", found ? "server runs as another user" : "server socket not found");
  // Drop the connection; the unconnected socket that replaces it makes every
  // later request fail as after any failed connection.
  ::close(m_socket);
  m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const status_t status = StatusOfError(ERROR_ACCESS_DENIED);
  if (found) {
    SetStatusDetail(status, "The server on port %u runs as user %u, not as this script's user %u.", (unsigned)port,
                    (unsigned)owner, (unsigned)::geteuid());
  } else {
    SetStatusDetail(status, "The user of the server on port %u could not be determined.", (unsigned)port);
  }
  return status;
}

void BTClient_t::ReleaseLaunchLock() {
  if (m_launch_lock.IsOpen()) m_launch_lock.Close();
}

status_t BTClient_t::LaunchProgram(const char* argument) {
  const char* tag = "BTClient_t::LaunchProgram()";
  std::string path;
  status_t status = ReadProgramPath(path);
  if (!success(status)) {
    ClientDebugLog(tag, "registry read failed");
    return status;
  }
  status = LaunchServerProgram(path.c_str(), argument);
  ClientDebugLog(tag, success(status) ? "launch succeeded" : "launch failed");
  return status;
}

// A multi-server setup takes precedence, and its failure is final. Otherwise the loop opens the
// server lock: if it exists, the server is starting or running, and the connection follows once
// the lock can be had. If it does not, round 0 launches the program and later rounds poll. Each
// exit after the launch lock was taken releases it, so that other scripts are not kept from
// launching.
status_t BTClient_t::ConnectToServer() {
  const char* tag = "BTClient_t::ConnectToServer() 2";
  ClientDebugLog("BTClient_t::ConnectToServer() 1", "");
  status_t status = eSTAT_ok;
  if (MultiServerConnection(status)) return status;
  for (uint16 iteration = 0;; iteration++) {
    ClientDebugLog(tag, "top of while loop");
    NamedLock_t server_lock;
    status = server_lock.Open(c_server_lock_name);
    if (success(status)) {
      status = WaitForServerLock(server_lock, tag);
      if (!success(status)) {
        ReleaseLaunchLock();
        return status;
      }
      ReleaseLaunchLock();
      return ConnectSocket(cDefaultPort);
    }
    // Only "file not found" means that no server exists yet and a launch makes sense. Another
    // error, such as a denied access, would not go away by polling.
    if ((uint32)status != (0xC0000000u | ERROR_FILE_NOT_FOUND)) {
      ClientDebugLog(tag, "failure");
      ReleaseLaunchLock();
      return status;
    }
    if (iteration == 0) {
      ClientDebugLog(tag, "(iterations == 0)");
      std::string path;
      // The path is read before the launch lock is created, so a missing program is reported
      // without ever holding that lock.
      status = ReadProgramPath(path);
      if (!success(status)) {
        ClientDebugLog(tag, "registry read failed");
        return status;
      }
      bool existed = false;
      status = m_launch_lock.Create(c_launch_lock_name, true, &existed);
      if (!success(status)) {
        ClientDebugLog(tag, "failed to create launch mutex!");
        m_launch_lock.Close();
        return eSTAT_server_launch_failed;
      }
      // Another script is already launching. This one drops its handle, starts nothing and polls
      // for the server lock like the launcher does, so that two scripts starting together do not
      // launch two servers.
      if (existed) {
        ClientDebugLog(tag, "being launched by someone else");
        m_launch_lock.Close();
      } else {
        status = LaunchServerProgram(path.c_str(), nullptr);
        if (!success(status)) {
          ClientDebugLog(tag, "launch failed");
          ReleaseLaunchLock();
          return status;
        }
        ClientDebugLog(tag, "launch succeeded");
      }
    }
    if (iteration == cLaunchIterations) {
      ClientDebugLog(tag, "(iterations == 200)  launch failed");
      ReleaseLaunchLock();
      return eSTAT_server_launch_failed;
    }
    // Round 0 goes straight to a second look without sleeping.
    if (iteration > 0) PlatformSleepMs(cLaunchPollMs);
  }
}

// The return value tells whether multi-server mode took charge, and status how it went. False
// means that the mode is not configured or has no port, and the caller goes on with the default
// port. True with a failed status must not lead to that fallback. The settings are stored in
// members before FindAvailablePortNumber is called.
bool BTClient_t::MultiServerConnection(status_t& status) {
  const char* tag = "BTClient_t::MultiServerConnection() 13";
  status = eSTAT_ok;
  std::string text;
  if (!success(RegGetString(eREG_machine, c_kessa_multiserver_key, "BASEPORTDECIMAL", text))) return false;
  if (!ParseDecimal(text, m_baseportnum)) {
    m_baseportnum = -1;
    return false;
  }
  if (!success(RegGetString(eREG_machine, c_kessa_multiserver_key, "MAXPORTS", text))) return false;
  if (!ParseDecimal(text, m_maxports) || m_maxports < 1) {
    m_maxports = -1;
    return false;
  }
  if (!success(RegGetString(eREG_machine, c_kessa_multiserver_key, "PORTFILENAME", text)) || text.empty()) {
    return false;
  }
  if ((int32)text.size() > cMaxPathLength) {
    ClientDebugLogf(tag, "PORTFILENAME longer than %d characters: multi-server mode off", (int)cMaxPathLength);
    return false;
  }
  m_port_file = text;
  int32 port = -1;
  if (!FindAvailablePortNumber(port)) return false;

  char lock_name[96];
  // The lock name carries the port in both notations: port 5000 gives "Harpwise Multi-instance on
  // Port 0x1388 (5000)". One lock per port lets several servers run side by side.
  std::snprintf(lock_name, sizeof lock_name, "Harpwise Multi-instance on Port 0x%04X (%0d)", (unsigned)port, (int)port);
  for (uint16 iteration = 0;; iteration++) {
    NamedLock_t instance_lock;
    // Here a failed open of whatever kind counts as "not up yet" and is polled, unlike in
    // ConnectToServer, which returns on errors other than "file not found".
    if (success(instance_lock.Open(lock_name))) {
      status = WaitForServerLock(instance_lock, tag);
      if (!success(status)) return true;
      status = ConnectSocket((uint16)port);
      if (success(status)) PlatformSleepMs(cMultiServerSettleMs);
      return true;
    }
    if (iteration == 0) {
      char argument[32];
      // The started server learns its port from this argument, for example "USEPORT_5000".
      std::snprintf(argument, sizeof argument, "USEPORT_%0d", (int)port);
      status = LaunchProgram(argument);
      if (!success(status)) return true;
    }
    if (iteration == cLaunchIterations) {
      status = eSTAT_server_launch_failed;
      return true;
    }
    if (iteration > 0) PlatformSleepMs(cLaunchPollMs);
  }
}

// ---- Exchange ----------------------------------------------------------------------

void BTClient_t::SetCurrentTransport(const char* name) {
  if (name == nullptr) {
    m_current_transport.clear();
  } else {
    m_current_transport = name;
  }
}

// Makes the name current and tells whether it is open. The name becomes current even when the
// answer is false, so a request that fails for an unopened transport still changes what later
// requests without a transport refer to. "any" and "none" are words of the protocol and leave the
// current transport alone.
bool BTClient_t::SelectTransport(const char* name) {
  if (name == nullptr || std::strcmp(name, "any") == 0 || std::strcmp(name, "none") == 0) return false;
  SetCurrentTransport(name);
  for (const std::string& open : m_open_transports) {
    if (open == name) return true;
  }
  return false;
}

// The socket is shut down but not closed, so m_socket stays valid as a number. Later requests fail
// in SendContainer instead of quietly connecting to a server that knows nothing of the open
// transports.
void BTClient_t::BreakConnection() {
  // The stream is out of step: nothing read from it could be trusted again.
  if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
}

status_t BTClient_t::SendContainer(const DataContainer_t& container) {
  if (m_socket < 0) return StatusOfError(WSAENOTCONN);
  uint32 size = (uint32)container.DataSize();
  // Header and payload go into one buffer so that they leave in one send where possible, and not
  // as a tiny packet followed by a second one.
  std::vector<uint8> frame(cClientFrameHeaderSize + (size_t)size);
  EncodeClientFrameHeader(size, frame.data());
  if (size > 0) std::memcpy(frame.data() + cClientFrameHeaderSize, container.Data(), size);
  size_t sent = 0;
  while (sent < frame.size()) {
    // send may take only part of the frame, so the loop continues from the sent count.
    // MSG_NOSIGNAL turns a closed connection into an error code; without it SIGPIPE would end the
    // interpreter.
    ssize_t count = ::send(m_socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      return StatusOfErrno(errno);
    }
    if (count == 0) return StatusOfError(WSAECONNABORTED);
    sent += (size_t)count;
  }
  return eSTAT_ok;
}

// Reads one frame, header first, and returns the status the server put into it. A failed status
// leaves reply filled, which Open relies on for the server's explanation. A non-null caller only
// switches on the trace lines.
status_t BTClient_t::GetResponse(BTEventContainer_t& reply, uint32 code, uint32 token, const char* caller) {
  const char* tag = "BTClient_t::MyGetResponse()";
  if (caller != nullptr) ClientDebugLogf("BTClient_t::MyGetResponse() 1 from ", "%s", caller);
  auto receive = [&](uint8* destination, uint32 wanted) -> status_t {
    uint32 received = 0;
    while (received < wanted) {
      if (caller != nullptr) {
        ClientDebugLogf(tag, "top of loop: bytes_received=%d  rx_size=%d", (int)received, (int)wanted);
        ClientDebugLogf(tag, "chunk_bytes_to_recv =%d  ", (int)(wanted - received));
      }
      ssize_t count = ::recv(m_socket, destination + received, wanted - received, 0);
      if (count < 0) {
        if (errno == EINTR) continue;
        int error_number = errno;
        if (caller != nullptr) ClientDebugLog(tag, "SOCKET_ERROR");
        return StatusOfErrno(error_number);
      }
      // Zero bytes from recv mean that the server closed its end; without this exit the loop would
      // never finish.
      if (count == 0) {
        if (caller != nullptr) ClientDebugLog(tag, "WSAECONNABORTED");
        return StatusOfError(WSAECONNABORTED);
      }
      if (caller != nullptr) ClientDebugLogf(tag, "chunk_bytes_received =%d  ", (int)count);
      received += (uint32)count;
    }
    return eSTAT_ok;
  };
  if (m_socket < 0) return StatusOfError(WSAENOTCONN);
  uint8 header[cClientFrameHeaderSize];
  // A reply the server has at hand arrives within moments: look for it before
  // the receive sleeps. What the receive then reads is the same.
  LookForReadable(m_socket, cLookForReplyUs);
  status_t status = receive(header, cClientFrameHeaderSize);
  if (!success(status)) return status;
  uint32 count = DecodeClientFrameHeader(header);
  // The length is checked before it is used for an allocation. The payload of a refused frame
  // stays unread, so the stream could not be continued from here.
  if (count > cMaxReplyLength) {
    BreakConnection();
    return StatusOfError(WSAEMSGSIZE);
  }
  // The buffer only grows and is reused by later replies. It can therefore be longer than this
  // reply, and count, not its size, is the length to use.
  if (count > m_rx_buffer.size()) m_rx_buffer.resize(count);
  if (count > 0) {
    status = receive(m_rx_buffer.data(), count);
    if (!success(status)) return status;
  }
  // An empty frame is accepted as an empty container, which then fails the next test because it
  // has no command, so it ends as a mismatch too.
  bool loaded = count > 0 ? reply.Set(m_rx_buffer.data(), (int32)count) : (reply.Clear(), true);
  if (loaded && reply.HasCommand() == 1 && reply.HasToken() == 1 && reply.HasStatus() && reply.Command() == code &&
      reply.Token() == token) {
    status = reply.Status();
  } else {
    reply.Clear();
    // A late reply would otherwise be read as the answer to the next request.
    BreakConnection();
    status = eSTAT_response_mismatch;
  }
  if (caller != nullptr) ClientDebugLogf("BTClient_t::MyGetResponse() 11 exiting back to ", "%s", caller);
  return status;
}

// Chooses the transport name, then sends and waits for the answer. A named transport must be open.
// Without a name, a wait takes "any", a log line takes the current transport or "none", and other
// requests need a current transport. It does not connect: without a socket SendContainer reports
// "not connected".
status_t BTClient_t::SendRequest(const char* transport, uint32 code, BTCommandContainer_t& request,
                                 BTEventContainer_t& reply, const char* caller) {
  std::string name;
  if (transport != nullptr) {
    if (!SelectTransport(transport)) return eSTAT_invalid_transport;
    name = transport;
  } else if (code == eKRQ_log) {
    // One transport open, however often it was opened.
    bool one_open = !m_current_transport.empty() && !m_open_transports.empty();
    // Compares each entry with the first: opens of A and A keep the current transport's name,
    // opens of A and B give "none", because the log line could belong to either.
    for (const std::string& open : m_open_transports) one_open = one_open && open == m_open_transports.front();
    name = one_open ? m_current_transport : "none";
  } else if (code == eKRQ_wait_event) {
    name = "any";
  } else {
    if (m_current_transport.empty()) return eSTAT_invalid_transport;
    name = m_current_transport;
  }
  request.SetCommand(code);
  uint32 token = NextToken();
  request.SetToken(token);
  request.SetTransport(name.c_str());
  status_t status = SendContainer(request);
  if (!success(status)) return status;
  return GetResponse(reply, code, token, caller);
}

// For requests that concern the server itself. They name no transport, and they may be a script's
// first call, so the connection is made here when there is none.
status_t BTClient_t::SendServerRequest(uint32 code, BTCommandContainer_t& request, BTEventContainer_t& reply,
                                       const char* caller) {
  if (m_socket < 0) {
    status_t status = ConnectToServer();
    if (!success(status)) return status;
  }
  request.SetCommand(code);
  uint32 token = NextToken();
  request.SetToken(token);
  status_t status = SendContainer(request);
  if (!success(status)) return status;
  return GetResponse(reply, code, token, caller);
}

status_t BTClient_t::Open(const char* transport) {
  // Cleared before anything can fail, so after a failed open no earlier transport is silently used
  // by requests that name none.
  SetCurrentTransport(nullptr);
  if (transport == nullptr) transport = "";
  if (m_socket < 0) {
    status_t status = ConnectToServer();
    if (!success(status)) return status;
  }
  BTCommandContainer_t request;
  BTEventContainer_t reply;
  request.SetCommand(eKRQ_open);
  uint32 token = NextToken();
  request.SetToken(token);
  request.SetTransport(transport);
  status_t status = SendContainer(request);
  if (success(status)) status = GetResponse(reply, eKRQ_open, token);
  if (success(status)) {
    SetCurrentTransport(transport);
    // One entry per successful open, duplicates included; ForgetTransport takes back one entry per
    // close.
    m_open_transports.push_back(transport);
  } else if (reply.CountSTRING(BTProtocolContainer_t::cItem_text) == 1) {
    // The server's sentence on what the open looked for follows the status
    // in the failure text.
    const char* detail = reply.GetSTRING(BTProtocolContainer_t::cItem_text, 0);
    if (detail != nullptr && detail[0] != 0) SetStatusDetail(status, "%s", detail);
  }
  return status;
}

status_t BTClient_t::OpenUSBWaitForEnumeration(const char* transport, int32 attempts) {
  // Keeps at least 2 s between the last USB close and this open: a close 500 ms ago leads to a
  // sleep of 1500 ms. Zero means that no USB transport was closed yet.
  if (m_last_usb_close_ms != 0) {
    uint32 since = ClockMs() - m_last_usb_close_ms;
    if (since < 2000) PlatformSleepMs(2000 - since);
  }
  if (attempts <= 0) return Open(transport);
  status_t status = eSTAT_ok;
  // Each attempt is preceded by one second of waiting, so 3 attempts take at least 3 s if all
  // fail. Each kind of failure is retried, and the status of the last attempt is returned.
  for (int32 attempt = 0; attempt < attempts; attempt++) {
    PlatformSleepMs(1000);
    status = Open(transport);
    if (success(status)) break;
  }
  return status;
}

void BTClient_t::ForgetTransport(const char* name) {
  // Opens are counted as the server counts them (one registration per open):
  // a close takes back one, and a transport opened twice stays usable, and
  // current, until its second close.
  bool still_open = false;
  for (size_t index = m_open_transports.size(); index-- > 0;) {
    if (m_open_transports[index] != name) continue;
    m_open_transports.erase(m_open_transports.begin() + (long)index);
    // The search runs from the end, so another entry of the same name can only lie before the
    // erased one. With A, B, A the close of A erases index 2, finds A at index 0 and leaves A
    // current.
    for (size_t other = 0; other < index && !still_open; other++) still_open = m_open_transports[other] == name;
    break;
  }
  if (IsUSBIdentifier(name)) {
    uint32 now = ClockMs();
    // Zero is reserved for "never closed", so a clock reading of exactly 0 is stored as 1.
    m_last_usb_close_ms = now != 0 ? now : 1;
  }
  if (!still_open && m_current_transport == name) m_current_transport.clear();
}

status_t BTClient_t::Close(const char* transport) {
  BTCommandContainer_t request;
  BTEventContainer_t reply;
  status_t status = SendRequest(transport, eKRQ_close, request, reply);
  std::string name = transport != nullptr ? std::string(transport) : m_current_transport;
  // The open is taken back whatever status the request returned, so a transport whose close failed
  // does not remain usable on this side.
  if (transport != nullptr || !name.empty()) ForgetTransport(name.c_str());
  return status;
}

status_t BTClient_t::WaitForEvent(BTEventContainer_t& event, const char* transport, int32 timeout_ms) {
  BTCommandContainer_t request;
  request.SetTimeout(timeout_ms);
  status_t status = SendRequest(transport, eKRQ_wait_event, request, event);
  // With a timeout of 0 the call is a poll, and finding nothing is a normal result: success with
  // an event named "timeout". With other timeouts eSTAT_timeout_elapsed is passed on as it is.
  if (status == eSTAT_timeout_elapsed && timeout_ms == 0) {
    status = eSTAT_ok;
    const char* name = event.FindStringParameterValue("event");
    if (name == nullptr || std::strcmp(name, "timeout") != 0) {
      event.Clear();
      event.AddStringParameter("event", "timeout");
    }
  }
  return status;
}

namespace {

// The deadline rule of every waiting exchange: the first wait takes the whole
// timeout, later ones the rest; -1 waits without limit.
class Deadline_t {
 public:
  explicit Deadline_t(int32 timeout_ms) : m_timeout(timeout_ms), m_deadline(ClockMs() + (uint32)timeout_ms) {}
  // False when the deadline has passed; wait receives the time to wait.
  bool Next(int32& wait) {
    // The first wait is granted without looking at the clock, so a timeout of 0 still makes one
    // poll.
    if (m_first || m_timeout == -1) {
      m_first = false;
      wait = m_timeout;
      return true;
    }
    // Unsigned subtraction survives the wrap of the clock. One millisecond past the deadline gives
    // 0xFFFFFFFF, which is greater than the timeout and so counts as passed; 300 ms before the end
    // of a 500 ms timeout gives 300.
    uint32 rest = m_deadline - ClockMs();
    if (rest == 0 || rest > (uint32)m_timeout) return false;
    wait = (int32)rest;
    return true;
  }

 private:
  int32 m_timeout;
  uint32 m_deadline;
  bool m_first = true;
};

// Null equals nothing, not even another null, so an event that lacks the field cannot match.
bool TextEquals(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

}  // namespace

// Waits until an event has the given name and, if field_name is not null, the given field text.
// Other events are taken from the server and dropped. On failure and timeout the caller's
// container is left empty.
status_t BTClient_t::WaitForSpecificEvent(const char* event_name, const char* field_name, const char* field_text,
                                          BTEventContainer_t* event, const char* transport, int32 timeout_ms) {
  BTEventContainer_t own_event;
  BTEventContainer_t& container = event != nullptr ? *event : own_event;
  Deadline_t deadline(timeout_ms);
  for (;;) {
    container.Clear();
    int32 wait = 0;
    if (!deadline.Next(wait)) return eSTAT_timeout_elapsed;
    status_t status = WaitForEvent(container, transport, wait);
    if (!success(status)) {
      container.Clear();
      return status;
    }
    // A poll that found nothing arrives here as a "timeout" event. Unless that is the name asked
    // for, the loop turns once more, the deadline refuses, and the result is
    // eSTAT_timeout_elapsed.
    if (!TextEquals(container.FindStringParameterValue("event"), event_name)) continue;
    if (field_name != nullptr && !TextEquals(container.FindStringParameterValue(field_name), field_text)) continue;
    return eSTAT_ok;
  }
}

// ---- Requests ------------------------------------------------------------------------

status_t BTClient_t::Request(const char* transport, uint32 code, BTCommandContainer_t& request) {
  BTEventContainer_t reply;
  return SendRequest(transport, code, request, reply);
}

status_t BTClient_t::RequestEnable(const char* transport, uint32 code, bool enable) {
  BTCommandContainer_t request;
  request.SetEnableFlag(enable);
  return Request(transport, code, request);
}

status_t BTClient_t::RequestText(const char* transport, uint32 code, const char* text) {
  BTCommandContainer_t request;
  request.SetText(text != nullptr ? text : "");
  return Request(transport, code, request);
}

status_t BTClient_t::ServerRequestEnable(uint32 code, bool enable, const char* caller) {
  BTCommandContainer_t request;
  BTEventContainer_t reply;
  request.SetEnableFlag(enable);
  return SendServerRequest(code, request, reply, caller);
}

status_t BTClient_t::ServerRequestText(uint32 code, const char* text, const char* caller) {
  BTCommandContainer_t request;
  BTEventContainer_t reply;
  request.SetText(text != nullptr ? text : "");
  return SendServerRequest(code, request, reply, caller);
}

// Sends the command, then waits for the "Command Complete" event that carries its opcode. The
// first status concerns only the handing over of the command; the outcome comes with the event.
// Events that arrive in between are dropped. When the event reports something other than
// "Success", it stays filled so that the caller can read why.
status_t BTClient_t::SendHCICmdW4SuccessEvent(BTCommandContainer_t& command, int32 timeout_ms,
                                              BTEventContainer_t& event, const char* transport) {
  BTEventContainer_t reply;
  status_t status = SendRequest(transport, eKRQ_hci_command, command, reply);
  if (!success(status)) return status;
  std::string wait_transport;
  if (transport != nullptr) {
    wait_transport = transport;
  } else if (!m_current_transport.empty()) {
    wait_transport = m_current_transport;
  }
  uint32 opcode_value = 0;
  bool has_int = false;
  bool is_signed = false;
  // The script may have given the opcode as text or as a number, and the event is compared in the
  // same form. A text takes precedence when both are there.
  const char* opcode_text_pointer = command.FindParameterValue("opcode", opcode_value, has_int, is_signed);
  bool by_text = opcode_text_pointer != nullptr;
  std::string opcode_text = by_text ? opcode_text_pointer : "";
  Deadline_t deadline(timeout_ms);
  for (;;) {
    event.Clear();
    int32 wait = 0;
    if (!deadline.Next(wait)) return eSTAT_timeout_elapsed;
    status = WaitForEvent(event, wait_transport.empty() ? nullptr : wait_transport.c_str(), wait);
    if (!success(status)) {
      event.Clear();
      return status;
    }
    if (!TextEquals(event.FindStringParameterValue("event"), "Command Complete")) continue;
    bool matches;
    if (by_text) {
      matches = TextEquals(event.FindStringParameterValue("Command_Opcode"), opcode_text.c_str());
    } else {
      uint32 value = 0;
      bool value_signed = false;
      matches = has_int && success(event.FindIntParameterValue("Command_Opcode", value, value_signed)) &&
                value == opcode_value;
    }
    if (!matches) continue;
    if (TextEquals(event.FindStringParameterValue("Status"), "Success")) return eSTAT_ok;
    return eSTAT_status_not_success;
  }
}

// Answers the key and PIN requests for one peer until completion_event arrives, and gathers the
// connection handle, link key and status in result. Success means only that the event arrived: a
// failed pairing shows in the "Status" of result. With a null result the requests are still
// answered, but nothing is recorded or checked. Each failure after the first checks empties
// result, so no partial record gets out.
status_t BTClient_t::CompleteAuthentication(const char* peer_bd_addr, const char* completion_event,
                                            const char* link_key, const char* pin_code, BTProtocolContainer_t* result,
                                            const char* transport, int32 timeout_ms) {
  if (result != nullptr) result->Clear();
  if (peer_bd_addr == nullptr || completion_event == nullptr) return eSTAT_invalid_function_args;
  if (transport == nullptr && m_current_transport.empty()) return eSTAT_undefined_transport;
  std::string wait_transport = transport != nullptr ? transport : m_current_transport;
  auto fail = [&](status_t status) {
    if (result != nullptr) result->Clear();
    return status;
  };
  auto send_reply = [&](const char* opcode, bool with_key, bool with_pin) -> status_t {
    BTCommandContainer_t command;
    command.AddStringParameter("opcode", opcode);
    command.AddStringParameter("BD_ADDR", peer_bd_addr);
    if (with_key) command.AddStringParameter("Link_Key", link_key);
    if (with_pin) command.AddStringParameter("PIN_Code", pin_code);
    BTEventContainer_t reply;
    // Null stands for the current transport, which is the one being waited on: the WaitForEvent
    // before this reply has just selected it.
    return SendRequest(nullptr, eKRQ_hci_command, command, reply);
  };
  Deadline_t deadline(timeout_ms);
  BTEventContainer_t event;
  for (;;) {
    event.Clear();
    int32 wait = 0;
    if (!deadline.Next(wait)) return fail(eSTAT_timeout_elapsed);
    status_t status = WaitForEvent(event, wait_transport.c_str(), wait);
    if (!success(status)) return fail(status);
    const char* name_pointer = event.FindStringParameterValue("event");
    if (name_pointer == nullptr) continue;
    std::string name = name_pointer;
    bool connection_complete = name == "Connection Complete";

    if (result != nullptr && (connection_complete || name == "l2cap_channel_up")) {
      uint32 handle = 0;
      bool handle_signed = false;
      status = event.FindIntParameterValue("Connection_Handle", handle, handle_signed);
      if (!success(status)) return fail(status);
      if (handle_signed) return fail(eSTAT_value_out_of_bounds);
      uint32 recorded = 0;
      bool recorded_signed = false;
      // The first handle is recorded, and later events must repeat it. A handle of 0x0041 after
      // 0x0040 belongs to a second connection, whose data must not be mixed into this record.
      if (!success(result->FindIntParameterValue("Connection_Handle", recorded, recorded_signed))) {
        result->AddIntParameter("Connection_Handle", handle, false);
      } else if (recorded_signed) {
        return fail(eSTAT_value_out_of_bounds);
      } else if (recorded != handle) {
        return fail(eSTAT_authentication_collision);
      }
    }
    if (result != nullptr && name == "Link Key Notification") {
      const char* address = event.FindStringParameterValue("BD_ADDR");
      if (address == nullptr) return fail(eSTAT_missing_parameter);
      const char* key = event.FindStringParameterValue("Link_Key");
      // Addresses are compared without regard to case because their hexadecimal letters may be
      // written either way. A notification for another device is ignored; a second key for this
      // peer is a collision.
      if (strcasecmp(address, peer_bd_addr) == 0 && key != nullptr) {
        if (result->FindParameterIndex("Link_Key") >= 0) return fail(eSTAT_authentication_collision);
        result->AddStringParameter("Link_Key", key);
      }
    }
    if (result != nullptr && (connection_complete || name == "Authentication Complete")) {
      uint32 value = 0;
      bool has_value = false;
      bool value_signed = false;
      const char* text = event.FindParameterValue("Status", value, has_value, value_signed);
      // Both forms of the status are required, the text for the reader and the number for the
      // comparisons below.
      if (text == nullptr || !has_value) return fail(eSTAT_missing_parameter);
      if (value_signed) return fail(eSTAT_value_out_of_bounds);
      uint32 recorded = 0;
      bool has_recorded = false;
      bool recorded_signed = false;
      const char* recorded_text = result->FindParameterValue("Status", recorded, has_recorded, recorded_signed);
      if (!has_recorded) {
        result->AddStringAndIntParameter("Status", text, value, false);
      } else if (recorded_text == nullptr) {
        return fail(eSTAT_unknown_error);
      } else if (recorded == value) {
        // the record stays
      } else if (recorded == 0) {
        std::string new_text = text;
        result->SetStringParameterValue("Status", new_text.c_str());
        result->SetIntParameterValue("Status", value, false);
      } else {
        return fail(eSTAT_authentication_collision);
      }
    }
    if (name == "Link Key Request") {
      const char* address = event.FindStringParameterValue("BD_ADDR");
      if (address == nullptr) return fail(eSTAT_missing_parameter);
      if (strcasecmp(address, peer_bd_addr) == 0) {
        // The controller waits for an answer either way, so without a key the negative reply is
        // sent to let it go on, for instance to a PIN request.
        status = link_key != nullptr ? send_reply("Link_Key_Request_Reply", true, false)
                                     : send_reply("Link_Key_Request_Negative_Reply", false, false);
        if (!success(status)) return fail(status);
      }
    }
    if (name == "PIN Code Request") {
      const char* address = event.FindStringParameterValue("BD_ADDR");
      if (address == nullptr) return fail(eSTAT_missing_parameter);
      if (strcasecmp(address, peer_bd_addr) == 0) {
        // With a PIN it is sent; with neither PIN nor link key the request is declined. A caller
        // who gave only a link key expected that key to be used, so being asked for a PIN ends the
        // exchange as a collision.
        if (pin_code != nullptr) {
          status = send_reply("PIN_Code_Request_Reply", false, true);
        } else if (link_key == nullptr) {
          status = send_reply("PIN_Code_Request_Negative_Reply", false, false);
        } else {
          status = eSTAT_authentication_collision;
        }
        if (!success(status)) return fail(status);
      }
    }
    // Tested last, so that the completing event has itself been recorded and answered before the
    // method returns.
    if (name == completion_event) return eSTAT_ok;
  }
}

// Connects before the path is examined, so a missing server is reported ahead of a bad path. The
// path is made absolute here, where the script's working folder is known.
status_t BTClient_t::OpenLogFile(const char* path) {
  ClientDebugLog("BTClient_t::OpenLogFile 1 ", path != nullptr ? path : "");
  if (m_socket < 0) {
    status_t status = ConnectToServer();
    if (!success(status)) {
      ClientDebugLog("BTClient_t::OpenLogFile 2", "error exit");
      return status;
    }
  }
  std::string absolute;
  status_t status = MakeAbsolutePath(path, absolute);
  if (!success(status)) {
    ClientDebugLog("BTClient_t::OpenLogFile 3", "error");
    return status;
  }
  status = ServerRequestText(eKRQ_open_log_file, absolute.c_str(), "OpenLogFile");
  ClientDebugLog("BTClient_t::OpenLogFile 9", success(status) ? "exit" : "error exit");
  return status;
}

status_t BTClient_t::CloseLogFile() {
  ClientDebugLog("BTClient_t::CloseLogFile 1 ", "");
  BTCommandContainer_t request;
  BTEventContainer_t reply;
  status_t status = SendServerRequest(eKRQ_close_log_file, request, reply, "CloseLogFile");
  ClientDebugLog("BTClient_t::CloseLogFile 5 ", success(status) ? "exit" : "error exit");
  return status;
}

status_t BTClient_t::Log(const char* text, const char* transport) {
  // Request does not connect by itself, and a log line may be a script's first call. With no
  // transport open it is sent under the name "none".
  if (m_socket < 0) {
    status_t status = ConnectToServer();
    if (!success(status)) return status;
  }
  BTCommandContainer_t request;
  request.SetText(text != nullptr ? text : "");
  return Request(transport, eKRQ_log, request);
}

status_t BTClient_t::GetVersion(std::string& version) {
  BTCommandContainer_t request;
  BTEventContainer_t reply;
  status_t status = SendServerRequest(eKRQ_version, request, reply, "GetVersion");
  if (!success(status)) return status;
  // Exactly one text of 3 to 7 characters is accepted: "1.2" passes, "10.20.30" with 8 does not.
  // version is assigned only after these checks, so a failure leaves it as it was.
  if (reply.CountSTRING(BTProtocolContainer_t::cItem_text) != 1) return eSTAT_unknown_error;
  const char* text = reply.GetSTRING(BTProtocolContainer_t::cItem_text, 0);
  size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length < 3 || length > 7) return eSTAT_unknown_error;
  version = text;
  return eSTAT_ok;
}

status_t BTClient_t::ReadCTS(const char* transport, int32& state) {
  BTCommandContainer_t request;
  BTEventContainer_t reply;
  status_t status = SendRequest(transport, eKRQ_read_cts, request, reply);
  if (!success(status)) return status;
  if (reply.CountSTRING(BTProtocolContainer_t::cItem_text) != 1) return eSTAT_unknown_error;
  const char* text = reply.GetSTRING(BTProtocolContainer_t::cItem_text, 0);
  // The state travels as a number in text form; a text that does not convert is reported as an
  // unknown error, although the request itself succeeded.
  if (text == nullptr || !ConvertStringToINT32(text, state)) return eSTAT_unknown_error;
  return eSTAT_ok;
}
