// The emulator fixture: btvirt in a private mount namespace, socat bridges to
// a pseudo-terminal or a loopback TCP listener, and a clean stop of exactly
// the processes started here.
#include "btvirt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/serialport.h"
#include "testenv.h"

namespace testenv {
namespace {

// Readiness waits: generous, so that a loaded machine does not fail a test,
// and bounded, so that a broken tool does not hang one.
const int c_ready_limit_ms = 5000;

template <typename Condition>
bool WaitUntil(Condition condition, int limit_ms = c_ready_limit_ms) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int g_rig_count = 0;

// Whether the child has ended. Its zombie is left in place (Stop reaps it),
// so that its id, and the id of its process group, cannot be taken by anyone
// else while the group is still being signalled.
bool ChildEnded(pid_t pid) {
  if (pid <= 0) return true;
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

int ConnectUnix(const std::string& path) {
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A loopback port that nothing uses right now.
uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Whether 127.0.0.1:port is in the listening state (read from the kernel's
// table, because a probing connection would be taken by the bridge).
bool LoopbackListening(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[32];
  snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (fields >> slot >> local >> remote >> state && local == wanted && state == "0A") return true;
  }
  return false;
}

// socat reads ',' ':' '!' and blanks in an address as syntax.
bool SafeForSocat(const std::string& path) { return path.find_first_of(",:!\"' \\") == std::string::npos; }

}  // namespace

BtVirt::BtVirt() {
  // socat's per-connection children outlive the socat that is stopped; as
  // the subreaper of this process they come back to it and are reaped in
  // Stop instead of lingering.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  ++g_rig_count;
  m_folder = MakeSubdir("btvirt" + std::to_string(g_rig_count));
  m_log_path = m_folder + "/rig.log";
}

BtVirt::~BtVirt() {
  for (Child_t& bridge : m_bridges) Stop(bridge);
  m_bridges.clear();
  Stop(m_emulator);
}

std::string BtVirt::ServerSocketPath() const { return m_folder + "/bt-server-bredr"; }

bool BtVirt::Running() const { return m_emulator.pid > 0; }

std::string BtVirt::Log() const { return FileExists(m_log_path) ? ReadFile(m_log_path) : std::string(); }

pid_t BtVirt::Spawn(const std::vector<std::string>& argv) {
  // Everything the child needs is made before fork: after it, only calls that
  // are safe in the child of a threaded process.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int log_fd = open(m_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    if (log_fd >= 0) close(log_fd);
    if (null_fd >= 0) close(null_fd);
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(126);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(log_fd);
  close(null_fd);
  if (pid > 0) setpgid(pid, pid);  // the child does it too; whoever is first wins
  return pid;
}

void BtVirt::Stop(Child_t& child) {
  if (child.pty_fd >= 0) {
    close(child.pty_fd);
    child.pty_fd = -1;
  }
  if (child.pid <= 0) return;
  // The group holds the process and what it forked (socat's per-connection
  // children), all of them started here.
  kill(-child.pid, SIGTERM);
  if (!WaitUntil([&] { return ChildEnded(child.pid); }, 3000)) kill(-child.pid, SIGKILL);
  // Forked children that outlive their leader go too; the leader's zombie
  // still holds the group's id.
  kill(-child.pid, SIGKILL);
  int status = 0;
  waitpid(child.pid, &status, 0);
  // Now the group's other members (killed above) are children of this
  // process: reap them too.
  while (waitpid(-child.pid, &status, 0) > 0) {
  }
  child.pid = -1;
}

bool BtVirt::Start(std::string* reason) {
  auto fail = [&](const std::string& why) {
    if (reason != nullptr) *reason = why;
    Stop(m_emulator);
    return false;
  };
  if (Running()) return true;
  if (geteuid() != 0) return fail("the controller emulator needs root for a private mount namespace");
  if (access("/usr/bin/btvirt", X_OK) != 0 && access("/usr/sbin/btvirt", X_OK) != 0) {
    return fail("btvirt is not installed (bluez-test-tools)");
  }
  if (ServerSocketPath().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail("the test folder is too long for a socket path: " + m_folder);
  }
  // The folder travels as a positional argument, never inside the script.
  m_emulator.pid = Spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                          "mount --bind \"$0\" /tmp && exec btvirt -s -l0", m_folder});
  if (m_emulator.pid <= 0) return fail("cannot start the emulator");
  bool ended = false;
  const bool ready = WaitUntil([&] {
    if (ChildEnded(m_emulator.pid)) {
      ended = true;
      return true;
    }
    const int fd = ConnectUnix(ServerSocketPath());
    if (fd < 0) return false;
    close(fd);
    return true;
  });
  if (ended) {
    return fail("the emulator ended at start (no namespace?): " + Log());
  }
  if (!ready) return fail("the emulator's socket did not take connections: " + Log());
  return true;
}

int BtVirt::ConnectH4() {
  if (!Running()) return -1;
  return ConnectUnix(ServerSocketPath());
}

std::string BtVirt::BridgeToPty(uint32_t com_number) {
  if (!Running() || !SafeForSocat(m_folder)) return std::string();
  Child_t bridge;
  bridge.pty_path = m_folder + "/tty" + std::to_string(++m_pty_count);
  bridge.pid = Spawn({"socat", "UNIX-CONNECT:" + ServerSocketPath(), "PTY,link=" + bridge.pty_path + ",raw,echo=0"});
  if (bridge.pid <= 0) return std::string();
  struct stat info;
  bool ended = false;
  WaitUntil([&] {
    if (ChildEnded(bridge.pid)) {
      ended = true;
      return true;
    }
    return stat(bridge.pty_path.c_str(), &info) == 0;
  });
  if (!ended) bridge.pty_fd = open(bridge.pty_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (bridge.pty_fd < 0 || (com_number != 0 && !SetSerialPortMapping(com_number, bridge.pty_path))) {
    Stop(bridge);
    return std::string();
  }
  m_bridges.push_back(bridge);
  return bridge.pty_path;
}

uint16_t BtVirt::BridgeToTcp(uint16_t port) {
  if (!Running() || !SafeForSocat(m_folder)) return 0;
  if (port == 0) port = FreeLoopbackPort();
  if (port == 0) return 0;
  Child_t bridge;
  bridge.tcp_port = port;
  bridge.pid = Spawn({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                      "UNIX-CONNECT:" + ServerSocketPath()});
  if (bridge.pid <= 0) return 0;
  bool ended = false;
  const bool ready = WaitUntil([&] {
    if (ChildEnded(bridge.pid)) {
      ended = true;
      return true;
    }
    return LoopbackListening(port);
  });
  if (ended || !ready) {
    Stop(bridge);
    return 0;
  }
  m_bridges.push_back(bridge);
  return port;
}

pid_t BtVirt::StartHelper(const std::vector<std::string>& argv) {
  Child_t helper;
  helper.pid = Spawn(argv);
  if (helper.pid <= 0) return -1;
  m_bridges.push_back(helper);
  return helper.pid;
}

bool BtVirt::StopHelper(pid_t pid) {
  for (auto it = m_bridges.begin(); it != m_bridges.end(); ++it) {
    if (pid > 0 && it->pid == pid) {
      Stop(*it);
      m_bridges.erase(it);
      return true;
    }
  }
  return false;
}

bool BtVirt::StopPtyBridge(const std::string& pty_path) {
  for (auto it = m_bridges.begin(); it != m_bridges.end(); ++it) {
    if (!it->pty_path.empty() && it->pty_path == pty_path) {
      Stop(*it);
      m_bridges.erase(it);
      return true;
    }
  }
  return false;
}

bool BtVirt::StopTcpBridge(uint16_t port) {
  for (auto it = m_bridges.begin(); it != m_bridges.end(); ++it) {
    if (it->tcp_port != 0 && it->tcp_port == port) {
      Stop(*it);
      m_bridges.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace testenv
