#include "btapp/quitsignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

int g_pipe_write = -1;
std::atomic<int> g_received{0};
std::atomic<bool> g_shut_down{false};
void (*g_foreign_exit_shut_down)() = nullptr;

void ShutDownOnForeignExit() {
  if (g_shut_down.exchange(true) || g_foreign_exit_shut_down == nullptr) return;
  g_foreign_exit_shut_down();
  // The rest of exit() (static destructors, other handlers) is what the
  // orderly shut-down replaces.
  fflush(nullptr);
  _exit(1);
}

void OnQuitSignal(int signal_number) {
  const int saved_errno = errno;
  int expected = 0;
  g_received.compare_exchange_strong(expected, signal_number);
  const unsigned char byte = (unsigned char)signal_number;
  if (::write(g_pipe_write, &byte, 1) < 0) {
    // Nothing can be done in a handler; the shut-down is then not started.
  }
  errno = saved_errno;
}

}  // namespace

void InstallQuitSignals(void (*quit)()) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  g_pipe_write = fds[1];
  const int read_end = fds[0];
  std::thread([read_end, quit] {
    for (;;) {
      unsigned char byte = 0;
      const ssize_t got = ::read(read_end, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      quit();
    }
  }).detach();
  struct sigaction action = {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  // The first signal asks for the orderly shut-down; a second one of that
  // kind finds the default action again and ends the process.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

int QuitSignalReceived() { return g_received.load(); }

int ExitStatusAfterQuitSignal(int status_otherwise) {
  const int received = g_received.load();
  if (received == SIGINT) return 130;
  if (received == SIGTERM || received == SIGHUP) return 0;
  return status_otherwise;
}

void InstallShutDownOnForeignExit(void (*shut_down)()) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  g_foreign_exit_shut_down = shut_down;
  // Handlers run last first: objects made before this (the server among them)
  // are destroyed after it.
  std::atexit(ShutDownOnForeignExit);
}

void MarkOrderlyShutDown() { g_shut_down.store(true); }
