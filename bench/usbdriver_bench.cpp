// The simulated driver device of the USB and SDIO transports: HCI command
// round trips (Reset, its Command Complete read from the events channel) and
// ACL bytes through the driver requests with the simulated controller in
// local loopback, each over the Unix socket to the simulated vendor
// controller (tools/simvc, built-in answers). The same through the libusb
// backend against a controller that umockdev emulates (a device description
// and a URB script of the benchmark's own, run by umockdev-run), so that the
// USB path's own cost shows beside the simulated one. And the same once more
// with controllers played live from the controller emulator (the tests'
// umockdev rig, tests/usb/umockdevlive.h): commands as class control
// transfers, events from the interrupt endpoint, ACL between two emulated
// controllers over the bulk endpoints.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/usb/umockdevlive.h"
#include "btvirt.h"
#include "platform/oserror.h"
#include "platform/usbdriver.h"
#include "testenv.h"
#include "win32support/supportdefs.h"

// The rig's folder (testenv.cpp; the tests' main sets it, a benchmark here).
namespace testenv {
void SetDir(const std::string& dir);
}

// umockdev 0.17 answers the requests for an interface's kernel driver with
// ENOTTY where the kernel says ENODATA (no driver); only in the emulated
// child of the umockdev benchmarks.
extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  static const bool child = getenv("HARPWISE_UMOCKDEV_BENCH_CHILD") != nullptr;
  int live_result = 0;
  if (child && usblive::LiveHandleIoctl(fd, request, arg, live_result)) return live_result;
  if (child && (request == USBDEVFS_GETDRIVER || request == USBDEVFS_IOCTL)) {
    errno = ENODATA;
    return -1;
  }
  using Ioctl = int (*)(int, unsigned long, void*);
  static Ioctl next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  return next(fd, request, arg);
}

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
    const std::string script = std::string(HARPWISE_SOURCE_DIR) + "/tools/simvc/simvc.py";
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

// ---- the libusb backend under umockdev ------------------------------------------
constexpr int cUmockdevRounds = 2000;
constexpr int cAclPayload = 1000;

std::string HexOf(const std::vector<uint8>& bytes) {
  std::string text;
  char two[3];
  for (uint8 b : bytes) {
    snprintf(two, sizeof two, "%02X", b);
    text += two;
  }
  return text;
}

// The root hub and the controller at port 3, and a URB script of rounds of
// HCI_Reset and its Command Complete (commands) or of one ACL packet out and
// back (acl).
bool WriteUmockdevFiles(const std::string& folder, bool acl) {
  std::ofstream hub(folder + "/hub.umockdev");
  hub << "P: /devices/platform/umock-hcd/usb1\nN: bus/usb/001/001\nE: DEVNAME=/dev/bus/usb/001/001\n"
         "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=001\nA: busnum=1\nA: devnum=1\n"
         "A: bDeviceClass=09\nA: bDeviceSubClass=00\nA: bDeviceProtocol=00\nA: bConfigurationValue=1\n"
         "A: speed=480\nH: descriptors=12010002090000400000000000010000000109021900010100E00009040000010900000007"
         "05810304000C\n";
  std::ofstream device(folder + "/controller.umockdev");
  device << "P: /devices/platform/umock-hcd/usb1/1-3\nN: bus/usb/001/002\nE: DEVNAME=/dev/bus/usb/001/002\n"
            "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=002\nA: busnum=1\nA: devnum=2\n"
            "A: devpath=3\nA: bDeviceClass=e0\nA: bDeviceSubClass=01\nA: bDeviceProtocol=01\n"
            "A: bConfigurationValue=1\nA: bNumInterfaces= 1\nA: speed=12\nH: descriptors="
            "12010002E00101401234567800010000000109022700010100803209040000"
            "03E0010100070581031000010705820240000107050202400001\n";
  std::ofstream script(folder + "/controller.ioctl");
  script << "@DEV /dev/bus/usb/001/002\nUSBDEVFS_CONNECTINFO 0 0200000000000000\n";
  std::vector<uint8> packet(4 + cAclPayload, 0x5A);
  packet[0] = 0x40;
  packet[1] = 0x20;
  packet[2] = cAclPayload & 0xFF;
  packet[3] = cAclPayload >> 8;
  const std::string acl_hex = HexOf(packet);
  for (int i = 0; i < cUmockdevRounds; i++) {
    if (acl) {
      script << "USBDEVFS_REAPURBNDELAY 0 3 2 0 0 " << packet.size() << " " << packet.size() << " 0 " << acl_hex
             << "\nUSBDEVFS_REAPURBNDELAY 0 3 130 0 0 2048 " << packet.size() << " 0 " << acl_hex << "\n";
    } else {
      script << "USBDEVFS_REAPURBNDELAY 0 2 0 0 0 11 11 0 2000000000000300030C00\n"
                "USBDEVFS_REAPURBNDELAY 0 1 129 0 0 2048 6 0 0E0401030C00\n";
    }
  }
  return hub.good() && device.good() && script.good();
}

// In the emulated child: the rounds, timed; the rate on stdout.
void RunUmockdevRounds(benchmark::State& state, bool acl) {
  USBDriverTableReset();
  BTDriverHandle_t* handle = BTDriverOpen("\\\\.\\TevrinUSB-0");
  uint32 got = 0;
  if (handle == nullptr || !handle->Control(IOCTL_TevrinUSB_START, nullptr, 0, nullptr, 0, &got)) {
    state.SkipWithError("the emulated controller does not open");
    if (handle != nullptr) BTDriverClose(handle);
    return;
  }
  const uint8 reset[] = {0x03, 0x0C, 0x00};
  std::vector<uint8> packet(4 + cAclPayload, 0x5A);
  packet[0] = 0x40;
  packet[1] = 0x20;
  packet[2] = cAclPayload & 0xFF;
  packet[3] = cAclPayload >> 8;
  std::vector<uint8> in(4096);
  const uint32 wait = 1000;
  int done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (; done < cUmockdevRounds; done++) {
      const bool sent =
          acl ? handle->Control(IOCTL_TevrinUSB_SEND_ACL, packet.data(), (uint32)packet.size(), nullptr, 0, &got)
              : handle->Control(IOCTL_TevrinUSB_SEND_CMD, reset, sizeof reset, nullptr, 0, &got);
      const bool read = sent && handle->Control(acl ? IOCTL_TevrinUSB_GET : IOCTL_TevrinUSB_GET_EVENT, &wait, 4,
                                                in.data(), (uint32)in.size(), &got);
      if (!read) break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  BTDriverClose(handle);
  printf("UMOCKDEV_RESULT %d %.6f\n", done, seconds);
  fflush(stdout);
}

// This program, which a child under umockdev-run runs again.
std::string SelfPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  self[n > 0 ? n : 0] = 0;
  return self;
}

// Runs the child's command once per iteration; the rounds and seconds the
// last child reported.
void RunChildRounds(benchmark::State& state, const std::string& command, int& done, double& seconds) {
  for (auto _ : state) {
    FILE* child = popen(command.c_str(), "r");
    char line[512];
    while (child != nullptr && fgets(line, sizeof line, child) != nullptr)
      if (strncmp(line, "UMOCKDEV_RESULT ", 16) == 0) sscanf(line + 16, "%d %lf", &done, &seconds);
    if (child != nullptr) pclose(child);
  }
}

// The child's rate: ACL bytes (packets of payload bytes and their header) or
// command round trips a second.
void ReportRate(benchmark::State& state, bool acl, int done, double seconds, int payload) {
  if (acl)
    state.counters["acl_bytes_per_s"] = (double)done * (4 + payload) / seconds;
  else
    state.counters["round_trips_per_s"] = done / seconds;
}

// Outside: runs the benchmark in a child under umockdev-run and reports the
// child's rate.
void RunUnderUmockdev(benchmark::State& state, const char* name, bool acl) {
  if (getenv("HARPWISE_UMOCKDEV_BENCH_CHILD") != nullptr) {
    RunUmockdevRounds(state, acl);
    return;
  }
  char folder[] = "/tmp/harpwise-usbbench-umock-XXXXXX";
  if (mkdtemp(folder) == nullptr || !WriteUmockdevFiles(folder, acl)) {
    state.SkipWithError("no folder for the device files");
    return;
  }
  const std::string base = folder;
  const std::string self = SelfPath();
  const std::string command = "HARPWISE_UMOCKDEV_BENCH_CHILD=1 umockdev-run -d " + base + "/hub.umockdev -d " + base +
                              "/controller.umockdev -i /dev/bus/usb/001/002=" + base + "/controller.ioctl -- " + self +
                              " --benchmark_filter='^" + name + "/' 2>/dev/null";
  int done = 0;
  double seconds = 0;
  RunChildRounds(state, command, done, seconds);
  for (const char* file : {"/hub.umockdev", "/controller.umockdev", "/controller.ioctl"}) unlink((base + file).c_str());
  rmdir(folder);
  if (done < cUmockdevRounds || seconds <= 0) {
    state.SkipWithError("the emulated rounds did not finish (is umockdev-run installed?)");
    return;
  }
  ReportRate(state, acl, done, seconds, cAclPayload);
}

void BM_UmockdevCommandRoundTrip(benchmark::State& state) {
  RunUnderUmockdev(state, "BM_UmockdevCommandRoundTrip", false);
}
BENCHMARK(BM_UmockdevCommandRoundTrip)->Iterations(1)->UseRealTime();

void BM_UmockdevACLBytes(benchmark::State& state) { RunUnderUmockdev(state, "BM_UmockdevACLBytes", true); }
BENCHMARK(BM_UmockdevACLBytes)->Iterations(1)->UseRealTime();

// ---- live controllers of the emulator under umockdev ------------------------------
constexpr int cLiveRounds = 2000;
// The emulator's ACL buffers hold 192 bytes; it gives one credit.
constexpr int cLiveAclPayload = 192;

std::string LiveController(const char* port, int devnum) {
  char text[1024];
  snprintf(text, sizeof text,
           "P: /devices/platform/umock-hcd/usb1/1-%s\nN: bus/usb/001/%03d\nE: DEVNAME=/dev/bus/usb/001/%03d\n"
           "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=%03d\nA: busnum=1\nA: devnum=%d\n"
           "A: devpath=%s\nA: bDeviceClass=e0\nA: bDeviceSubClass=01\nA: bDeviceProtocol=01\n"
           "A: bConfigurationValue=1\nA: bNumInterfaces= 1\nA: speed=12\nH: descriptors="
           "12010002E00101401234567800010000000109022700010100803209040000"
           "03E0010100070581031000010705820240000107050202400001\n",
           port, devnum, devnum, devnum, devnum, port);
  return text;
}

// The Command Complete or Command Status of a command on that handle (other
// events before it are passed over); empty when none came.
std::vector<uint8> LiveCommand(BTDriverHandle_t* handle, const std::vector<uint8>& command) {
  uint32 got = 0;
  if (!handle->Control(IOCTL_TevrinUSB_SEND_CMD, command.data(), (uint32)command.size(), nullptr, 0, &got)) return {};
  std::vector<uint8> event(260);
  const uint32 wait = 2000;
  for (int i = 0; i < 20; i++) {
    if (!handle->Control(IOCTL_TevrinUSB_GET_EVENT, &wait, 4, event.data(), (uint32)event.size(), &got)) return {};
    const bool complete = got >= 6 && event[0] == 0x0E && event[3] == command[0] && event[4] == command[1];
    const bool status = got >= 6 && event[0] == 0x0F && event[4] == command[0] && event[5] == command[1];
    if (complete || status) return std::vector<uint8>(event.begin(), event.begin() + got);
  }
  return {};
}

// The next event of that code on the handle; empty when none came.
std::vector<uint8> LiveEvent(BTDriverHandle_t* handle, uint8 code) {
  std::vector<uint8> event(260);
  uint32 got = 0;
  const uint32 wait = 2000;
  for (int i = 0; i < 20; i++) {
    if (!handle->Control(IOCTL_TevrinUSB_GET_EVENT, &wait, 4, event.data(), (uint32)event.size(), &got)) return {};
    if (got >= 2 && event[0] == code) return std::vector<uint8>(event.begin(), event.begin() + got);
  }
  return {};
}

// Connects a to b (page scan on b, b accepts); a's connection handle, or -1.
int LiveConnect(BTDriverHandle_t* a, BTDriverHandle_t* b) {
  const std::vector<uint8> address = LiveCommand(b, {0x09, 0x10, 0x00});
  if (address.size() != 12 || LiveCommand(b, {0x1A, 0x0C, 0x01, 0x02}).empty()) return -1;
  std::vector<uint8> create = {0x05, 0x04, 0x0D};
  create.insert(create.end(), address.begin() + 6, address.end());
  for (uint8 b8 : {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01}) create.push_back(b8);
  if (LiveCommand(a, create).empty()) return -1;
  const std::vector<uint8> request = LiveEvent(b, 0x04);
  if (request.size() < 8) return -1;
  std::vector<uint8> accept = {0x09, 0x04, 0x07};
  accept.insert(accept.end(), request.begin() + 2, request.begin() + 8);
  accept.push_back(0x01);
  if (LiveCommand(b, accept).empty()) return -1;
  const std::vector<uint8> complete = LiveEvent(a, 0x03);
  if (complete.size() != 13 || complete[2] != 0 || LiveEvent(b, 0x03).size() != 13) return -1;
  return complete[3] | (complete[4] << 8);
}

// In the emulated child: the emulator, two live controllers and the rounds
// (Read_BD_ADDR on the first, or one ACL packet from the first to the second
// and its credit back), timed; the rate on stdout.
void RunLiveRounds(benchmark::State& state, bool acl) {
  char templ[] = "/tmp/harpwise-usbbench-live-XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    state.SkipWithError("no folder for the emulator");
    return;
  }
  testenv::SetDir(templ);
  testenv::BtVirt rig;
  std::string why;
  if (!rig.Start(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const char* root = getenv("UMOCKDEV_DIR");
  if (root == nullptr) {
    state.SkipWithError("not under umockdev");
    return;
  }
  int done = 0;
  double seconds = 0;
  {
    usblive::LiveController first(std::string(root) + "/dev/bus/usb/001/002", 2, rig.ConnectH4());
    usblive::LiveController second(std::string(root) + "/dev/bus/usb/001/003", 3, rig.ConnectH4());
    USBDriverTableReset();
    BTDriverHandle_t* a = BTDriverOpen("\\\\.\\TevrinUSB-0");
    BTDriverHandle_t* b = BTDriverOpen("\\\\.\\TevrinUSB-1");
    uint32 got = 0;
    const bool started = a != nullptr && b != nullptr &&
                         a->Control(IOCTL_TevrinUSB_START, nullptr, 0, nullptr, 0, &got) &&
                         b->Control(IOCTL_TevrinUSB_START, nullptr, 0, nullptr, 0, &got);
    const int handle = started && acl ? LiveConnect(a, b) : 0;
    if (started && handle >= 0) {
      std::vector<uint8> packet(4 + cLiveAclPayload, 0x5A);
      packet[0] = (uint8)(handle & 0xFF);
      packet[1] = (uint8)(0x20 | (handle >> 8));
      packet[2] = cLiveAclPayload;
      packet[3] = 0;
      std::vector<uint8> in(4096);
      const uint32 wait = 2000;
      const auto start = std::chrono::steady_clock::now();
      for (auto _ : state) {
        for (; done < cLiveRounds; done++) {
          if (!acl) {
            if (LiveCommand(a, {0x09, 0x10, 0x00}).size() != 12) break;
            continue;
          }
          if (!a->Control(IOCTL_TevrinUSB_SEND_ACL, packet.data(), (uint32)packet.size(), nullptr, 0, &got)) break;
          if (!b->Control(IOCTL_TevrinUSB_GET, &wait, 4, in.data(), (uint32)in.size(), &got) || got != packet.size())
            break;
          if (LiveEvent(a, 0x13).empty()) break;  // the credit back
        }
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (a != nullptr) BTDriverClose(a);
    if (b != nullptr) BTDriverClose(b);
  }
  printf("UMOCKDEV_RESULT %d %.6f\n", done, seconds);
  fflush(stdout);
}

// Outside: runs the benchmark in a child under umockdev-run with the root hub
// and controllers on its ports 2 and 3, and reports the child's rate.
void RunUnderUmockdevLive(benchmark::State& state, const char* name, bool acl) {
  if (getenv("HARPWISE_UMOCKDEV_BENCH_CHILD") != nullptr) {
    RunLiveRounds(state, acl);
    return;
  }
  char folder[] = "/tmp/harpwise-usbbench-umock-XXXXXX";
  if (mkdtemp(folder) == nullptr || !WriteUmockdevFiles(folder, false)) {
    state.SkipWithError("no folder for the device files");
    return;
  }
  const std::string base = folder;
  std::ofstream(base + "/a.umockdev") << LiveController("2", 2);
  std::ofstream(base + "/b.umockdev") << LiveController("3", 3);
  const std::string self = SelfPath();
  const std::string command = "HARPWISE_UMOCKDEV_BENCH_CHILD=1 umockdev-run -d " + base + "/hub.umockdev -d " + base +
                              "/a.umockdev -d " + base + "/b.umockdev -- " + self + " --benchmark_filter='^" + name +
                              "/' 2>/dev/null";
  int done = 0;
  double seconds = 0;
  RunChildRounds(state, command, done, seconds);
  for (const char* file : {"/hub.umockdev", "/controller.umockdev", "/controller.ioctl", "/a.umockdev", "/b.umockdev"})
    unlink((base + file).c_str());
  rmdir(folder);
  if (done < cLiveRounds || seconds <= 0) {
    state.SkipWithError("the live rounds did not finish (umockdev-run and the controller emulator are needed)");
    return;
  }
  ReportRate(state, acl, done, seconds, cLiveAclPayload);
}

void BM_UmockdevLiveCommandRoundTrip(benchmark::State& state) {
  RunUnderUmockdevLive(state, "BM_UmockdevLiveCommandRoundTrip", false);
}
BENCHMARK(BM_UmockdevLiveCommandRoundTrip)->Iterations(1)->UseRealTime();

void BM_UmockdevLiveACLBytes(benchmark::State& state) { RunUnderUmockdevLive(state, "BM_UmockdevLiveACLBytes", true); }
BENCHMARK(BM_UmockdevLiveACLBytes)->Iterations(1)->UseRealTime();

}  // namespace
