/*
 * Starts a simulator process through the rig, waits until it reports ready and then enters its
 * socket in the store, so that opening the driver name reaches the simulator. A test steers it
 * with lines on a control socket and follows it through a journal file. Start must succeed before
 * the other calls are of use, because it sets the three paths they work with.
 */
#pragma once
// A simulated driver device for the USB and SDIO transports: the simulated
// vendor controller on a Unix socket of the test's folder (with the rig's
// emulator behind it when the rig runs), and the store entry that points a
// driver name ("TevrinSDIO-0", "TevrinUSB-3") at it.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "btvirt.h"
#include "platform/registry.h"
#include "platform/usbdriver.h"
#include "simvc.h"
#include "testenv.h"

namespace usbtest {

class SimDevice {
 public:
  // Keeps a reference, and the destructor stops the process through it, so the rig must outlive
  // the device.
  explicit SimDevice(testenv::BtVirt& rig) : m_rig(rig) {}
  ~SimDevice() { Stop(); }

  // Starts the simulator and maps the driver name to it.
  bool Start(const std::string& driver_name, std::string* reason, const std::vector<std::string>& extra = {}) {
    // Shared by all instances, so that two devices in one folder get different files: dev1.sock,
    // dev2.sock and so on.
    static int count = 0;
    const std::string base = m_rig.Folder() + "/dev" + std::to_string(++count);
    m_socket = base + ".sock";
    m_journal = base + ".journal";
    m_control = base + ".ctl";
    std::vector<std::string> argv = {"/usr/bin/python3", "-B",        testenv::SimVC::ScriptPath(),
                                     "--unix",           m_socket,    "--journal",
                                     m_journal,          "--control", m_control};
    if (m_rig.Running()) {
      argv.push_back("--btvirt");
      argv.push_back(m_rig.ServerSocketPath());
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_pid = m_rig.StartHelper(argv);
    if (m_pid <= 0) {
      if (reason) *reason = "cannot start the simulator";
      return false;
    }
    // The name is mapped after this wait, so a transport cannot be sent to a simulator that is
    // still starting. On a timeout m_pid stays set, and Stop ends the process later.
    if (!WaitForJournal(" ready ", 10000)) {
      if (reason) *reason = "the simulator did not come up: " + m_rig.Log();
      return false;
    }
    if (!driver_name.empty()) Map(driver_name);
    return true;
  }

  void Map(const std::string& driver_name) {
    RegSetString(eREG_machine, BT_DRIVER_DEVICE_MAP_KEY, driver_name.c_str(), ("sim:" + m_socket).c_str());
  }

  void Stop() {
    if (m_pid > 0) m_rig.StopHelper(m_pid);
    // Makes a second Stop do nothing, such as the destructor's after an explicit call.
    m_pid = -1;
  }

  std::string Journal() const { return testenv::FileExists(m_journal) ? testenv::ReadFile(m_journal) : std::string(); }
  // Searches the whole journal each time, so an entry from before the call also counts.
  bool WaitForJournal(const std::string& part, int limit_ms = 10000) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (Journal().find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  size_t CountInJournal(const std::string& part) const {
    const std::string text = Journal();
    size_t n = 0;
    // Moves on by one character, so overlapping matches are counted too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
  }

  // One control line; the reply ("ok", "error ...").
  std::string Control(const std::string& line) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, m_control.c_str(), m_control.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string reply;
    if (fd >= 0 && connect(fd, (sockaddr*)&address, sizeof address) == 0) {
      const std::string text = line + "\n";
      // MSG_NOSIGNAL turns a closed peer into a failed send; otherwise SIGPIPE could end the test
      // process.
      if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size()) {
        char buffer[256];
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 50) <= 0) continue;
          const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          reply.append(buffer, (size_t)got);
        }
      }
    }
    if (fd >= 0) close(fd);
    // Cuts the reply at the newline. Without one, whatever came is returned, which is an empty
    // string if the connection failed.
    return reply.substr(0, reply.find('\n'));
  }

  const std::string& SocketPath() const { return m_socket; }

 private:
  testenv::BtVirt& m_rig;
  pid_t m_pid = -1;
  std::string m_socket, m_journal, m_control;
};

}  // namespace usbtest
