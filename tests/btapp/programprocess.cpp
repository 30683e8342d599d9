// The program as a child process of a test or benchmark.
#include "../support/freeport.h"
#include "programprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

// Runs a program as a child process and keeps its pid as the only state. Both start calls go
// through Spawn, which builds the arguments and environment; from then on a pid above zero stands
// for a child not yet reaped. WaitForExit reaps the child and resets the pid, and Stop, which the
// destructor also calls, builds on it. ConnectWhenListening retries the port for as long as that
// pid is set.
extern char** environ;

namespace programtest {

ProgramProcess::~ProgramProcess() { Stop(); }

bool ProgramProcess::Start(const std::string& program, const std::string& registry_dir, int port, bool minimized) {
  return Spawn(program, registry_dir, port, minimized, "", "/dev/null");
}

bool ProgramProcess::StartOnDisplay(const std::string& program, const std::string& registry_dir, int port,
                                    const std::string& display, const std::string& output_path) {
  return Spawn(program, registry_dir, port, false, display, output_path);
}

bool ProgramProcess::Spawn(const std::string& program, const std::string& registry_dir, int port, bool minimized,
                           const std::string& display, const std::string& output_path) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // Inherited values of the variables set below are dropped, so the child finds one entry for
    // each. DISPLAY is replaced only when a display is given; an offscreen run keeps the inherited
    // one.
    if (text.rfind("HARPWISE_SHOW=", 0) == 0 || text.rfind("HARPWISE_REGISTRY_DIR=", 0) == 0 ||
        text.rfind("QT_QPA_PLATFORM=", 0) == 0 || (!display.empty() && text.rfind("DISPLAY=", 0) == 0))
      continue;
    environment.push_back(text);
  }
  environment.push_back("HARPWISE_REGISTRY_DIR=" + registry_dir);
  if (display.empty()) {
    environment.push_back("QT_QPA_PLATFORM=offscreen");
  } else {
    environment.push_back("QT_QPA_PLATFORM=xcb");
    environment.push_back("DISPLAY=" + display);
  }
  if (minimized) environment.push_back("HARPWISE_SHOW=minimized");
  std::string port_word = "USEPORT_" + std::to_string(port);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), port_word.data(), nullptr};
  std::vector<char*> envp;
  // envp points into the strings of environment, so nothing may be added to that vector from here
  // until the spawn has returned.
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program's debug lines are not the test's output.
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added: descriptor 1 must already be the output file
  // when 2 is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  m_pid = pid;
  return true;
}

bool ProgramProcess::WaitForExit(int rounds, int* exit_status) {
  if (m_pid <= 0) return false;
  for (int i = 0; i < rounds; ++i) {
    int status = 0;
    pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
      // Once reaped, the pid may be given to another process, so it is forgotten here and a later
      // Stop signals nobody.
      m_pid = -1;
      // A death by signal is reported as a shell does it: SIGKILL, number 9, gives 137.
      if (exit_status != nullptr) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    ::usleep(10000);
  }
  return false;
}

void ProgramProcess::Stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  // 300 rounds of 10 ms leave about three seconds for an orderly end. After SIGKILL the wait
  // blocks, so no zombie stays behind.
  if (!WaitForExit(300, nullptr)) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  m_pid = -1;
}

int FreePort() { return testenv::FreeLoopbackPort(); }

int ConnectWhenListening(int port, int rounds, const ProgramProcess* process) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((uint16_t)port);
  for (int i = 0; i < rounds; ++i) {
    // A null process skips this check, leaving only the rounds as the bound.
    if (process != nullptr && !process->Running()) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // The caller owns the returned socket and closes it. Each try takes a new one, because a
    // socket whose connect failed can't be portably reused.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    ::usleep(2000);
  }
  return -1;
}

}  // namespace programtest
