#pragma once
// Starts the built program as its own process, the way the script extension
// starts it or a user does, offscreen, with the test's registry root, on a
// server port of its own; and connects to that port as a script client would.
#include <sys/types.h>

#include <string>
#include <vector>

namespace programtest {

class ProgramProcess {
 public:
  ~ProgramProcess();
  // minimized: HARPWISE_SHOW=minimized (a start by the script extension).
  bool Start(const std::string& program, const std::string& registry_dir, int port, bool minimized);
  // On the X server of display (":5") instead of offscreen, with the
  // program's standard output and error written to output_path.
  bool StartOnDisplay(const std::string& program, const std::string& registry_dir, int port, const std::string& display,
                      const std::string& output_path);
  // Waits (bounded, about `rounds` times 10 ms) for the process to end; true
  // with its exit status when it did.
  bool WaitForExit(int rounds, int* exit_status);
  bool Running() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  // Ends the process if it still runs (only the one this object started).
  void Stop();

 private:
  bool Spawn(const std::string& program, const std::string& registry_dir, int port, bool minimized,
             const std::string& display, const std::string& output_path);
  pid_t m_pid = -1;
};

// A loopback port the kernel has just handed out.
int FreePort();
// A socket connected to 127.0.0.1:port, or -1; tries about `rounds` times
// 2 ms apart while the program is still starting.
int ConnectWhenListening(int port, int rounds, const ProgramProcess* process);

}  // namespace programtest
