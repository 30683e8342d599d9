// The simulated driver device of the USB and SDIO transports: HCI command
// round trips (Reset, its Command Complete read from the events channel) and
// ACL bytes through the driver requests with the simulated controller in
// local loopback, each over the Unix socket to the simulated vendor
// controller (tools/simvc, built-in answers).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/usbdriver.h"
#include "win32support/supportdefs.h"

namespace {

// One simulator process for the benchmarks of this file.
class Simulator {
 public:
  Simulator() {
    char folder[] = "/tmp/harpwise-usbbench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    m_folder = folder;
    m_socket = m_folder + "/dev.sock";
    m_journal = m_folder + "/journal";
    std::string here = __FILE__;
    const std::string script = here.substr(0, here.rfind('/')) + "/../tools/simvc/simvc.py";
    m_pid = fork();
    if (m_pid == 0) {
      execl("/usr/bin/python3", "python3", "-B", script.c_str(), "--unix", m_socket.c_str(), "--journal",
            m_journal.c_str(), (char*)nullptr);
      _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 500 && stat(m_socket.c_str(), &st) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Simulator() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (!m_folder.empty()) {
      unlink(m_socket.c_str());
      unlink(m_journal.c_str());
      rmdir(m_folder.c_str());
    }
  }
  std::string Name() const { return "sim:" + m_socket; }

 private:
  pid_t m_pid = -1;
  std::string m_folder, m_socket, m_journal;
};

Simulator& Sim() {
  static Simulator simulator;
  return simulator;
}

bool ReadUntil(BTDriverHandle_t* handle, uint32 request, uint8 first, std::vector<uint8>& out) {
  out.resize(4096);
  const uint32 wait = 80;
  for (int tries = 0; tries < 100; tries++) {
    uint32 got = 0;
    if (!handle->Control(request, &wait, 4, out.data(), (uint32)out.size(), &got)) continue;
    if (got > 0 && out[0] == first) return true;
  }
  return false;
}

void BM_SimDriverCommandRoundTrip(benchmark::State& state) {
  BTDriverHandle_t* handle = BTDriverOpen(Sim().Name().c_str());
  if (handle == nullptr) {
    state.SkipWithError("no simulator");
    return;
  }
  const uint8 reset[] = {0x03, 0x0C, 0x00};
  std::vector<uint8> event;
  for (auto _ : state) {
    uint32 got = 0;
    handle->Control(IOCTL_TevrinUSB_SEND_CMD, reset, sizeof(reset), nullptr, 0, &got);
    if (!ReadUntil(handle, IOCTL_TevrinUSB_GET_EVENT, 0x0E, event)) {
      state.SkipWithError("no Command Complete");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  BTDriverClose(handle);
}
BENCHMARK(BM_SimDriverCommandRoundTrip)->UseRealTime();

void BM_SimDriverACLBytes(benchmark::State& state) {
  BTDriverHandle_t* events = BTDriverOpen(Sim().Name().c_str());
  BTDriverHandle_t* acl = BTDriverOpen(Sim().Name().c_str());
  if (events == nullptr || acl == nullptr) {
    state.SkipWithError("no simulator");
    return;
  }
  // Local loopback: every ACL packet comes back.
  const uint8 loopback[] = {0x02, 0x18, 0x01, 0x01};
  std::vector<uint8> buffer;
  uint32 got = 0;
  events->Control(IOCTL_TevrinUSB_SEND_CMD, loopback, sizeof(loopback), nullptr, 0, &got);
  ReadUntil(events, IOCTL_TevrinUSB_GET_EVENT, 0x0E, buffer);
  std::vector<uint8> packet(4 + 1000, 0x5A);
  packet[0] = 0x40;
  packet[1] = 0x20;
  packet[2] = 1000 & 0xFF;
  packet[3] = 1000 >> 8;
  int64_t bytes = 0;
  for (auto _ : state) {
    acl->Control(IOCTL_TevrinUSB_SEND_ACL, packet.data(), (uint32)packet.size(), nullptr, 0, &got);
    if (!ReadUntil(acl, IOCTL_TevrinUSB_GET, 0x40, buffer)) {
      state.SkipWithError("no ACL back");
      break;
    }
    bytes += (int64_t)packet.size();
  }
  state.SetBytesProcessed(bytes);
  BTDriverClose(acl);
  BTDriverClose(events);
}
BENCHMARK(BM_SimDriverACLBytes)->UseRealTime();

}  // namespace
