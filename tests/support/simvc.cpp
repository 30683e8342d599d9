// The simulated vendor controller as a process of the test rig.
#include "simvc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/serialport.h"
#include "testenv.h"

namespace testenv {
namespace {

// Numbers the simulators of this process, so that a restarted or second one gets its own terminal,
// journal and control paths, and an old journal's ready line is not taken for the new one's.
int g_simulator_count = 0;

template <typename Condition>
bool WaitUntil(Condition condition, int limit_ms) {
  // The condition is tested before the clock, so it gets at least one try even with a limit of 0.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

SimVC::SimVC(BtVirt& rig) : m_rig(rig) {}

SimVC::~SimVC() { Stop(); }

std::string SimVC::ScriptPath() { return std::string(HARPWISE_SOURCE_DIR) + "/tools/simvc/simvc.py"; }

// On failure the lambda fail stores the reason and calls Stop, so Running() is false afterwards
// even when the process had already started. On a simulator that already runs, the call returns
// true at once and the port number and extra arguments have no effect.
bool SimVC::Start(uint32_t com_number, std::string* reason, const std::vector<std::string>& extra_args) {
  auto fail = [&](const std::string& why) {
    if (reason != nullptr) *reason = why;
    Stop();
    return false;
  };
  if (Running()) return true;
  if (access("/usr/bin/python3", X_OK) != 0) return fail("python3 is not installed");
  if (access(ScriptPath().c_str(), R_OK) != 0) return fail("the simulator is missing: " + ScriptPath());
  const std::string base = m_rig.Folder() + "/simvc" + std::to_string(++g_simulator_count);
  m_pty_path = base + ".tty";
  m_journal_path = base + ".journal";
  m_control_path = base + ".ctl";
  // The path must be shorter than sun_path by at least one byte, because Control copies it
  // together with its terminating zero.
  if (m_control_path.size() >= sizeof(sockaddr_un{}.sun_path)) return fail("the test folder is too long: " + base);
  std::vector<std::string> argv = {"/usr/bin/python3", "-B",           ScriptPath(), "--pty",       m_pty_path,
                                   "--journal",        m_journal_path, "--control",  m_control_path};
  // The choice is made once, here: a rig started later does not get behind a simulator that
  // already runs.
  if (m_rig.Running()) {
    argv.push_back("--btvirt");
    argv.push_back(m_rig.ServerSocketPath());
  }
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  m_pid = m_rig.StartHelper(argv);
  if (m_pid <= 0) return fail("cannot start the simulator");
  // The journal's first line says it takes a host; a simulator that ends
  // (a bad scenario, no emulator socket) says why in the rig's log.
  if (!WaitUntil([&] { return FileExists(m_journal_path) && Journal().find(" ready ") != std::string::npos; }, 10000)) {
    return fail("the simulator did not come up: " + m_rig.Log());
  }
  // The mapping comes last, so the store names the terminal only once the simulator takes a host.
  if (com_number != 0 && !SetSerialPortMapping(com_number, m_pty_path)) return fail("cannot map the com port");
  return true;
}

// May be called repeatedly: the id is reset to -1, so a second call, such as the destructor's,
// signals nothing. The paths stay, so the journal can still be read after the stop.
void SimVC::Stop() {
  if (m_pid > 0) m_rig.StopHelper(m_pid);
  m_pid = -1;
}

std::string SimVC::Journal() const { return FileExists(m_journal_path) ? ReadFile(m_journal_path) : std::string(); }

bool SimVC::WaitForJournal(const std::string& part, int limit_ms) const {
  // The leading space makes the text match from the start of a word: "rx 115200" is found after
  // the time stamp, "x 115200" is not. The whole journal is read again on each try, so lines
  // written before the call count too.
  return WaitUntil([&] { return Journal().find(" " + part) != std::string::npos; }, limit_ms);
}

// Each call opens its own connection, sends the line and reads up to the first line end, for at
// most about ten seconds.
std::string SimVC::Control(const std::string& line) {
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, m_control_path.c_str(), m_control_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string text = line + "\n";
    // MSG_NOSIGNAL turns a peer that has closed into a failed send instead of a SIGPIPE that would
    // end the test process.
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size()) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        pollfd p{fd, POLLIN, 0};
        // The short poll brings the loop back to its time limit while the simulator is silent.
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[256];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, (size_t)got);
      }
    }
  }
  close(fd);
  const size_t end = reply.find('\n');
  // A reply cut off before its line end counts as no answer, and whatever follows the first line
  // is dropped.
  return end == std::string::npos ? std::string() : reply.substr(0, end);
}

}  // namespace testenv
