// The libusb backend against a USB Bluetooth controller emulated by
// umockdev: a sysfs description of our own (a root hub and one device of
// class E0/01/01 with an interrupt IN and two bulk endpoints) and a usbdevfs
// URB script that answers HCI_Reset with its Command Complete. The backend has
// to find the device through the fake tree (the driver table numbers it), open
// its node, claim interface 0, send the command as a class control transfer on
// endpoint 0 and read the event from the interrupt endpoint.
//
// The live tests put real controllers behind such devices: every URB is
// answered from a connection to the controller emulator (umockdevlive.h), so
// whole transports, two controllers connected to each other and the server
// run against them; the emulator needs root, without it they are skipped.
//
// The preload library has to be in the process before libusb starts, so the
// test runs itself again under umockdev-wrapper and reports the child's
// verdict; without umockdev it is skipped.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <poll.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <umockdev.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "btclientserver/bttransportusbmapper.h"
#include "platform/oserror.h"
#include "platform/registry.h"
#include "platform/usbdriver.h"
#include "platform/usbdriver_notify.h"
#include "../server/servertestsupport.h"
#include "umockdevlive.h"
#include "usbtest.h"

namespace {

// Device descriptor, then the configuration with interface 0 (E0/01/01):
// 0x81 interrupt IN, 0x82 bulk IN, 0x02 bulk OUT.
const char kDescriptors[] =
    "12010002E00101401234567800010000000109022700010100803209040000"
    "03E0010100070581031000010705820240000107050202400001";

const char kRootHub[] =
    "P: /devices/platform/umock-hcd/usb1\n"
    "N: bus/usb/001/001\n"
    "E: DEVNAME=/dev/bus/usb/001/001\n"
    "E: DEVTYPE=usb_device\n"
    "E: SUBSYSTEM=usb\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=001\n"
    "A: busnum=1\n"
    "A: devnum=1\n"
    "A: bDeviceClass=09\n"
    "A: bDeviceSubClass=00\n"
    "A: bDeviceProtocol=00\n"
    "A: bConfigurationValue=1\n"
    "A: speed=480\n"
    "H: descriptors=12010002090000400000000000010000000109021900010100E0000904000001090000000705810304000C\n";

std::string ControllerDescription() {
  return std::string(
             "P: /devices/platform/umock-hcd/usb1/1-3\n"
             "N: bus/usb/001/002\n"
             "E: DEVNAME=/dev/bus/usb/001/002\n"
             "E: DEVTYPE=usb_device\n"
             "E: SUBSYSTEM=usb\n"
             "E: BUSNUM=001\n"
             "E: DEVNUM=002\n"
             "A: busnum=1\n"
             "A: devnum=2\n"
             "A: devpath=3\n"
             "A: bDeviceClass=e0\n"
             "A: bDeviceSubClass=01\n"
             "A: bDeviceProtocol=01\n"
             "A: bConfigurationValue=1\n"
             "A: bNumInterfaces= 1\n"
             "A: speed=12\n"
             "H: descriptors=") +
         kDescriptors + "\n";
}

// URB types of usbdevfs: 1 interrupt, 2 control, 3 bulk. A reap line is
// "type endpoint status flags buffer_length actual_length error_count data"
// (for the control URB the data is the setup packet, then the command); libusb
// reaps with REAPURBNDELAY, so the lines are recorded under that name. The
// indented event depends on the command before it; a command that differs in
// any byte is refused at submission.
const char kUrbScript[] =
    "@DEV /dev/bus/usb/001/002\n"
    "USBDEVFS_CONNECTINFO 0 0200000000000000\n"
    "USBDEVFS_REAPURBNDELAY 0 2 0 0 0 11 11 0 2000000000000300030C00\n"
    " USBDEVFS_REAPURBNDELAY 0 1 129 0 0 16 6 0 0E0401030C00\n";

std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "";
  path[n] = 0;
  return path;
}

bool OnPath(const char* program) {
  const char* path = getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find(':', at);
    if (end == std::string::npos) end = rest.size();
    const std::string candidate = rest.substr(at, end - at) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Runs one test of this program in a child under umockdev-wrapper: its exit
// status and output.
int RunUnderWrapper(const char* test_name, std::string& output) {
  const std::string self = SelfPath();
  const std::string filter = std::string("--gtest_filter=") + test_name;
  int pipe_fds[2];
  if (self.empty() || pipe(pipe_fds) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    // The tree is umockdev's /sys, not a folder of another test.
    unsetenv("HARPWISE_SYSFS_ROOT");
    setenv("HARPWISE_UMOCKDEV_CHILD", "1", 1);
    // In a sanitizer build the wrapper's preload library comes before the
    // sanitizer runtime, which the runtime refuses unless told it is wanted.
    std::string sanitizer = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    if (!sanitizer.empty()) sanitizer += ":";
    sanitizer += "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
    execlp("umockdev-wrapper", "umockdev-wrapper", self.c_str(), filter.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(pipe_fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) output.append(buffer, (size_t)n);
  close(pipe_fds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// umockdev 0.17 answers the usbdevfs requests for the kernel driver bound to
// an interface (USBDEVFS_GETDRIVER, USBDEVFS_IOCTL with USBDEVFS_DISCONNECT)
// with ENOTTY, which libusb's claim with auto-detach takes for a failed detach.
// The kernel says ENODATA for an interface with no driver; the test says the
// same for the emulated node and hands every other request on.
//
// Isochronous URBs and the choice of an alternate setting are not in
// umockdev's script language; the test plays that part of the device here:
// an interface's setting is recorded, an isochronous OUT URB's frames are
// kept, an IN URB's frames are filled from the bytes the test queued (one
// frame's worth at most per frame), and both are reaped at once.
namespace played {
std::mutex lock;
std::vector<std::pair<int, int>> settings;  // (interface, alternate setting)
std::vector<std::vector<uint8_t>> out_frames;
std::vector<uint8_t> in_bytes;
std::vector<usbdevfs_urb*> done;
// The device is gone: every URB request fails as the kernel's do then.
bool unplugged = false;
}  // namespace played

namespace {

int PlayIsochronous(unsigned long request, void* arg, bool& handled) {
  handled = true;
  std::lock_guard<std::mutex> hold(played::lock);
  if (played::unplugged && (request == USBDEVFS_SUBMITURB || request == USBDEVFS_REAPURBNDELAY ||
                            request == USBDEVFS_REAPURB || request == USBDEVFS_CONTROL)) {
    errno = ENODEV;
    return -1;
  }
  if (request == USBDEVFS_SETINTERFACE) {
    const usbdevfs_setinterface* set = static_cast<usbdevfs_setinterface*>(arg);
    played::settings.emplace_back((int)set->interface, (int)set->altsetting);
    return 0;
  }
  if (request == USBDEVFS_SUBMITURB && static_cast<usbdevfs_urb*>(arg)->type == USBDEVFS_URB_TYPE_ISO) {
    usbdevfs_urb* urb = static_cast<usbdevfs_urb*>(arg);
    uint8_t* at = static_cast<uint8_t*>(urb->buffer);
    urb->actual_length = 0;
    for (int i = 0; i < urb->number_of_packets; i++) {
      usbdevfs_iso_packet_desc& frame = urb->iso_frame_desc[i];
      if ((urb->endpoint & 0x80) == 0) {
        played::out_frames.emplace_back(at, at + frame.length);
        frame.actual_length = frame.length;
      } else {
        const size_t n = std::min<size_t>(frame.length, played::in_bytes.size());
        memcpy(at, played::in_bytes.data(), n);
        played::in_bytes.erase(played::in_bytes.begin(), played::in_bytes.begin() + (long)n);
        frame.actual_length = (unsigned)n;
      }
      frame.status = 0;
      urb->actual_length += (int)frame.actual_length;
      at += frame.length;
    }
    urb->status = 0;
    played::done.push_back(urb);
    return 0;
  }
  if ((request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) && !played::done.empty()) {
    *static_cast<void**>(arg) = played::done.front();
    played::done.erase(played::done.begin());
    return 0;
  }
  handled = false;
  return 0;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (getenv("HARPWISE_UMOCKDEV_CHILD") != nullptr && (request == USBDEVFS_GETDRIVER || request == USBDEVFS_IOCTL)) {
    errno = ENODATA;
    return -1;
  }
  if (getenv("HARPWISE_UMOCKDEV_CHILD") != nullptr) {
    int live_result = 0;
    if (usblive::LiveHandleIoctl(fd, request, arg, live_result)) return live_result;
    bool handled = false;
    const int result = PlayIsochronous(request, arg, handled);
    if (handled) return result;
  }
  using Ioctl = int (*)(int, unsigned long, void*);
  static Ioctl next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  const int result = next(fd, request, arg);
  // With nothing to reap the kernel says EAGAIN; umockdev, without a line of
  // its script to play, ENOTTY.
  if (result < 0 && errno == ENOTTY && request == USBDEVFS_REAPURBNDELAY &&
      getenv("HARPWISE_UMOCKDEV_CHILD") != nullptr)
    errno = EAGAIN;
  return result;
}

namespace {

bool Preloaded() {
  const char* preload = getenv("LD_PRELOAD");
  return preload != nullptr && strstr(preload, "libumockdev-preload") != nullptr;
}

struct Testbed {
  UMockdevTestbed* bed = umockdev_testbed_new();
  ~Testbed() { g_object_unref(bed); }
  // The testbed's folder (umockdev hands out a copy for the caller to free).
  std::string Root() const {
    gchar* root = umockdev_testbed_get_root_dir(bed);
    const std::string text = root != nullptr ? root : "";
    g_free(root);
    return text;
  }
  // A device of that description in the fake tree; false (with a failure)
  // when umockdev refuses it.
  bool Add(const std::string& description) {
    GError* error = nullptr;
    const bool added = umockdev_testbed_add_from_string(bed, description.c_str(), &error);
    if (!added) ADD_FAILURE() << error->message;
    return added;
  }
};

// The first controller's driver handle, started; null after a failure.
BTDriverHandle_t* OpenStartedDriver() {
  BTDriverHandle_t* handle = BTDriverOpen("\\\\.\\TevrinUSB-0");
  if (handle == nullptr) {
    ADD_FAILURE() << "open: error " << PlatformGetLastError();
    return nullptr;
  }
  uint32_t returned = 0;
  if (!handle->Control(IOCTL_TevrinUSB_START, nullptr, 0, nullptr, 0, &returned)) {
    ADD_FAILURE() << "start: error " << PlatformGetLastError();
    BTDriverClose(handle);
    return nullptr;
  }
  return handle;
}

}  // namespace

// Outside the wrapper: runs the test again under it and reports the child's
// verdict; true when the caller is done. Inside: false once the preload
// library is there (the child never starts another one).
#define RUN_UNDER_UMOCKDEV()                                                                              \
  do {                                                                                                    \
    if (getenv("HARPWISE_UMOCKDEV_CHILD") == nullptr) {                                                   \
      if (!OnPath("umockdev-wrapper")) GTEST_SKIP() << "umockdev-wrapper is not installed";               \
      const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();          \
      const std::string name = std::string(info->test_suite_name()) + "." + info->name();                 \
      std::string output;                                                                                 \
      const int status = RunUnderWrapper(name.c_str(), output);                                           \
      ASSERT_NE(status, 127) << "umockdev-wrapper could not run this test:\n" << output;                  \
      ASSERT_EQ(status, 0) << output;                                                                     \
      if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "under umockdev: " << output; \
      EXPECT_NE(output.find("[       OK ] "), std::string::npos) << output;                               \
      return;                                                                                             \
    }                                                                                                     \
    if (!Preloaded()) GTEST_SKIP() << "umockdev's preload library is not in the process";                 \
  } while (0)

TEST(UsbUmockdev, CommandOutEventBack) {
  RUN_UNDER_UMOCKDEV();
  Testbed testbed;
  GError* error = nullptr;
  ASSERT_TRUE(testbed.Add(kRootHub));
  ASSERT_TRUE(testbed.Add(ControllerDescription()));
  const std::string script = testbed.Root() + "/controller.ioctl";
  {
    std::ofstream out(script);
    out << kUrbScript;
  }
  ASSERT_TRUE(umockdev_testbed_load_ioctl(testbed.bed, "/dev/bus/usb/001/002", script.c_str(), &error))
      << error->message;

  // The driver table finds the controller in the fake tree, the hub not.
  USBDriverTableReset();
  const std::vector<std::string> table = USBDriverTableRefresh();
  ASSERT_EQ(table[0], "1-3");
  EXPECT_EQ(table[1], "");

  BTDriverHandle_t* handle = OpenStartedDriver();
  ASSERT_NE(handle, nullptr);
  uint32_t returned = 0;

  const uint8_t reset[] = {0x03, 0x0C, 0x00};
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_SEND_CMD, reset, sizeof(reset), nullptr, 0, &returned))
      << "command: error " << PlatformGetLastError();

  const uint32_t wait = 2000;
  uint8_t event[260] = {};
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_GET_EVENT, &wait, sizeof(wait), event, sizeof(event), &returned))
      << "event: error " << PlatformGetLastError();
  ASSERT_EQ(returned, 6u);
  const uint8_t complete[] = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
  EXPECT_EQ(0, memcmp(event, complete, sizeof(complete)));

  // The driver record counted one command and one event.
  uint8_t stats[cUSBDriverStatsSize] = {};
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_GET_STATS, nullptr, 0, stats, sizeof(stats), &returned));
  auto word = [&](int i) {
    return (uint32_t)(stats[i * 4] | stats[i * 4 + 1] << 8 | stats[i * 4 + 2] << 16 | stats[i * 4 + 3] << 24);
  };
  EXPECT_EQ(word(19), 1u);  // commands completed
  EXPECT_EQ(word(7), 1u);   // events completed
  EXPECT_EQ(word(10), 6u);  // event bytes
  BTDriverClose(handle);
}
namespace {

// A controller with all three interfaces: 0 (events, ACL), 1 (isochronous
// SCO: alternate setting 0 without bandwidth, 1 with 9 bytes a frame) and 2
// (vendor class: diagnostics on 0x84 IN and 0x04 OUT).
const char kFullDescriptors[] =
    "12010002E00101401234567800010000000109026C0003010080320904000003E00101000705810310000107058202400001070502024000"
    "010904010002E001010007058301000001070503010000010904010102E001010007058301090001070503010900010904020002FF0000"
    "000705840240000107050402400001";

// Interfaces 0 and 1, the isochronous one with settings of 0, 9 and 17
// bytes a frame.
const char kIsoDescriptors[] =
    "12010002E00101401234567800010000000109026C0002010080320904000003E00101000705810310000107058202400001070502024000"
    "010904010002E001010007058301000001070503010000010904010102E001010007058301090001070503010900010904010202E00101"
    "000705830111000107050301110001";

std::string Controller(const char* port, int devnum, const char* descriptors, int interfaces) {
  char text[2048];
  snprintf(text, sizeof text,
           "P: /devices/platform/umock-hcd/usb1/1-%s\n"
           "N: bus/usb/001/%03d\n"
           "E: DEVNAME=/dev/bus/usb/001/%03d\n"
           "E: DEVTYPE=usb_device\n"
           "E: SUBSYSTEM=usb\n"
           "E: BUSNUM=001\n"
           "E: DEVNUM=%03d\n"
           "A: busnum=1\n"
           "A: devnum=%d\n"
           "A: devpath=%s\n"
           "A: bDeviceClass=e0\n"
           "A: bDeviceSubClass=01\n"
           "A: bDeviceProtocol=01\n"
           "A: bConfigurationValue=1\n"
           "A: bNumInterfaces= %d\n"
           "A: speed=12\n"
           "H: descriptors=%s\n",
           port, devnum, devnum, devnum, devnum, port, interfaces, descriptors);
  return text;
}

bool LoadScript(Testbed& testbed, const char* node, const std::string& script) {
  const std::string path = testbed.Root() + "/" + std::to_string(std::hash<std::string>()(node)) + ".ioctl";
  std::ofstream(path) << script;
  GError* error = nullptr;
  const bool loaded = umockdev_testbed_load_ioctl(testbed.bed, node, path.c_str(), &error);
  if (!loaded) ADD_FAILURE() << error->message;
  return loaded;
}

uint32_t Word(const uint8_t* stats, int i) {
  return (uint32_t)(stats[i * 4] | stats[i * 4 + 1] << 8 | stats[i * 4 + 2] << 16 | stats[i * 4 + 3] << 24);
}

}  // namespace

// ACL data crosses the bulk endpoints (a packet that arrives in two bulk
// transfers is read as one), and diagnostics cross the vendor interface's.
TEST(UsbUmockdev, ACLOnTheBulkPipesAndDiagnosticsOnTheVendorInterface) {
  RUN_UNDER_UMOCKDEV();
  Testbed testbed;
  ASSERT_TRUE(testbed.Add(kRootHub));
  ASSERT_TRUE(testbed.Add(Controller("3", 2, kFullDescriptors, 3)));
  // Bulk URBs are type 3; endpoint 2 is ACL OUT, 130 (0x82) ACL IN, 4 the
  // vendor interface's OUT, 132 (0x84) its IN. ACL is read in whole packets
  // of the endpoint (64 bytes), up to the ACL packet's end.
  std::string diag_out = "0102030405";
  std::string diag_in = "06";
  for (int i = 1; i < 63; i++) {
    char two[3];
    snprintf(two, sizeof two, "%02X", i);
    diag_in += two;
  }
  ASSERT_TRUE(LoadScript(testbed, "/dev/bus/usb/001/002",
                         "@DEV /dev/bus/usb/001/002\n"
                         "USBDEVFS_CONNECTINFO 0 0200000000000000\n"
                         "USBDEVFS_REAPURBNDELAY 0 3 2 0 0 9 9 0 2A0005000102030405\n"
                         "USBDEVFS_REAPURBNDELAY 0 3 130 0 0 64 6 0 2A2005000A0B\n"
                         "USBDEVFS_REAPURBNDELAY 0 3 130 0 0 64 3 0 0C0D0E\n"
                         "USBDEVFS_REAPURBNDELAY 0 3 4 0 0 5 5 0 " +
                             diag_out +
                             "\n"
                             "USBDEVFS_REAPURBNDELAY 0 3 132 0 0 2048 63 0 " +
                             diag_in + "\n"));
  USBDriverTableReset();
  BTDriverHandle_t* handle = OpenStartedDriver();
  ASSERT_NE(handle, nullptr);
  uint32_t returned = 0, flag = 0;
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_QUERY_DIAG, nullptr, 0, &flag, sizeof flag, &returned));
  EXPECT_EQ(4u, returned);
  EXPECT_EQ(1u, flag) << "the vendor interface carries diagnostics";

  const uint8_t acl_out[] = {0x2A, 0x00, 0x05, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_SEND_ACL, acl_out, sizeof acl_out, nullptr, 0, &returned))
      << "ACL out: error " << PlatformGetLastError();
  const uint32_t wait = 2000;
  uint8_t in[1600] = {};
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_GET, &wait, sizeof wait, in, sizeof in, &returned))
      << "ACL in: error " << PlatformGetLastError();
  const uint8_t acl_in[] = {0x2A, 0x20, 0x05, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  ASSERT_EQ(sizeof acl_in, returned) << "one whole packet from two transfers";
  EXPECT_EQ(0, memcmp(in, acl_in, sizeof acl_in));

  const uint8_t diag[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_SEND_DIAG, diag, sizeof diag, nullptr, 0, &returned))
      << "diagnostics out: error " << PlatformGetLastError();
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_GET_DIAG, &wait, sizeof wait, in, sizeof in, &returned))
      << "diagnostics in: error " << PlatformGetLastError();
  ASSERT_EQ(63u, returned);
  EXPECT_EQ(0x06, in[0]);
  EXPECT_EQ(62, in[62]);

  uint8_t stats[cUSBDriverStatsSize] = {};
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_GET_STATS, nullptr, 0, stats, sizeof stats, &returned));
  EXPECT_EQ(1u, Word(stats, 13)) << "write IRPs completed";
  EXPECT_EQ(9u, Word(stats, 4)) << "read bytes received";
  EXPECT_EQ(1u, Word(stats, 5)) << "read buffers filled";
  EXPECT_EQ(1u, Word(stats, 56)) << "write diag IRPs completed";
  EXPECT_EQ(63u, Word(stats, 53)) << "diag bytes received";
  BTDriverClose(handle);
}

// SCO on the isochronous endpoints of interface 1: adding links moves the
// interface to the smallest alternate setting whose frames carry their
// bytes per 3 ms (setting 2 has 17 bytes a frame, 1 has 9), a write goes out
// in frames of that size, a read gives whole SCO packets from the frames,
// and removing every link returns to setting 0.
TEST(UsbUmockdev, SCOOnTheIsochronousEndpointsFollowsTheLinksBandwidth) {
  RUN_UNDER_UMOCKDEV();
  Testbed testbed;
  ASSERT_TRUE(testbed.Add(kRootHub));
  ASSERT_TRUE(testbed.Add(Controller("3", 2, kIsoDescriptors, 2)));
  ASSERT_TRUE(LoadScript(testbed, "/dev/bus/usb/001/002",
                         "@DEV /dev/bus/usb/001/002\n"
                         "USBDEVFS_CONNECTINFO 0 0200000000000000\n"));
  USBDriverTableReset();
  BTDriverHandle_t* handle = OpenStartedDriver();
  ASSERT_NE(handle, nullptr);
  uint32_t returned = 0, flag = 0;
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_QUERY_SCO, nullptr, 0, &flag, sizeof flag, &returned));
  EXPECT_EQ(1u, flag);

  const uint8_t first[] = {0x31, 0x00, 24}, second[] = {0x32, 0x00, 24};
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_ADD_SCO, first, 3, nullptr, 0, &returned));
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_ADD_SCO, second, 3, nullptr, 0, &returned));
  {
    std::lock_guard<std::mutex> hold(played::lock);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 1}, {1, 2}}), played::settings)
        << "24 bytes fit 9 a frame, 48 need 17";
  }

  std::vector<uint8_t> packet = {0x31, 0x00, 24};
  for (int i = 0; i < 24; i++) packet.push_back((uint8_t)i);
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_SEND_SCO, packet.data(), (uint32_t)packet.size(), nullptr, 0, &returned))
      << "error " << PlatformGetLastError();
  {
    std::lock_guard<std::mutex> hold(played::lock);
    ASSERT_EQ(2u, played::out_frames.size()) << "27 bytes in frames of 17";
    EXPECT_EQ(17u, played::out_frames[0].size());
    std::vector<uint8_t> sent = played::out_frames[0];
    sent.insert(sent.end(), played::out_frames[1].begin(), played::out_frames[1].end());
    EXPECT_EQ(packet, sent);
    // Two packets arrive over three frames.
    played::in_bytes = {0x32, 0x00, 4, 1, 2, 3, 4, 0x31, 0x00, 2, 9, 8};
  }
  const uint32_t wait = 1;
  uint8_t in[512] = {};
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_GET_SCO, &wait, sizeof wait, in, sizeof in, &returned))
      << "error " << PlatformGetLastError();
  EXPECT_EQ((std::vector<uint8_t>{0x32, 0x00, 4, 1, 2, 3, 4}), std::vector<uint8_t>(in, in + returned));
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_GET_SCO, &wait, sizeof wait, in, sizeof in, &returned));
  EXPECT_EQ((std::vector<uint8_t>{0x31, 0x00, 2, 9, 8}), std::vector<uint8_t>(in, in + returned));
  EXPECT_FALSE(handle->Control(IOCTL_TevrinUSB_GET_SCO, &wait, sizeof wait, in, sizeof in, &returned));
  EXPECT_EQ((uint32_t)ERROR_TIMEOUT, PlatformGetLastError()) << "quiet frames end the read with the time-out";

  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_REMOVE_SCO, first, 2, nullptr, 0, &returned));
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_REMOVE_SCO, second, 2, nullptr, 0, &returned));
  {
    std::lock_guard<std::mutex> hold(played::lock);
    ASSERT_EQ(4u, played::settings.size());
    EXPECT_EQ(std::make_pair(1, 1), played::settings[2]);
    EXPECT_EQ(std::make_pair(1, 0), played::settings[3]) << "no link, no bandwidth";
  }
  EXPECT_FALSE(
      handle->Control(IOCTL_TevrinUSB_SEND_SCO, packet.data(), (uint32_t)packet.size(), nullptr, 0, &returned));
  uint8_t stats[cUSBDriverStatsSize] = {};
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_GET_STATS, nullptr, 0, stats, sizeof stats, &returned));
  EXPECT_EQ(1u, Word(stats, 38)) << "voice tx IRPs completed";
  EXPECT_EQ(12u, Word(stats, 35)) << "voice bytes received";
  EXPECT_EQ(2u, Word(stats, 36)) << "voice buffers filled";
  BTDriverClose(handle);
}

// Plugging and unplugging: the kernel's notices reach the device-change
// listener, the requests on a controller that went away fail with the
// device's status, the driver table lets the number of a controller that went go,
// and a controller plugged into the same port takes it again.
TEST(UsbUmockdev, DeviceChangeNoticesAndTheDriverTableFollowThePlugs) {
  RUN_UNDER_UMOCKDEV();
  Testbed testbed;
  USBDeviceNotifier_t notifier;
  ASSERT_TRUE(notifier.Open()) << "error " << PlatformGetLastError();
  ASSERT_TRUE(testbed.Add(kRootHub));
  const char first[] = "/sys/devices/platform/umock-hcd/usb1/1-2";
  ASSERT_TRUE(testbed.Add(Controller("2", 2, kDescriptors, 1)));
  ASSERT_TRUE(testbed.Add(Controller("3", 3, kDescriptors, 1)));
  USBDriverTableReset();
  std::vector<std::string> table = USBDriverTableRefresh();
  EXPECT_EQ("1-2", table[0]);
  EXPECT_EQ("1-3", table[1]);

  auto notice = [&] {
    for (int i = 0; i < 200; i++) {
      pollfd p = {notifier.Fd(), POLLIN, 0};
      if (poll(&p, 1, 10) > 0) return notifier.ReadNotices();
    }
    return false;
  };
  BTDriverHandle_t* open = OpenStartedDriver();
  ASSERT_NE(open, nullptr);
  uint32_t returned = 0;
  umockdev_testbed_uevent(testbed.bed, first, "remove");
  EXPECT_TRUE(notice()) << "the removal is a device change";
  umockdev_testbed_remove_device(testbed.bed, first);
  {
    std::lock_guard<std::mutex> hold(played::lock);
    played::unplugged = true;
  }
  // A reader of the controller that went away ends with the device's status.
  const uint32_t wait = 80;
  uint8_t event[260];
  EXPECT_FALSE(open->Control(IOCTL_TevrinUSB_GET_EVENT, &wait, sizeof wait, event, sizeof event, &returned));
  EXPECT_EQ((uint32_t)ERROR_DEVICE_NOT_CONNECTED, PlatformGetLastError());
  const uint8_t reset[] = {0x03, 0x0C, 0x00};
  EXPECT_FALSE(open->Control(IOCTL_TevrinUSB_SEND_CMD, reset, sizeof reset, nullptr, 0, &returned));
  EXPECT_EQ((uint32_t)ERROR_DEVICE_NOT_CONNECTED, PlatformGetLastError());
  BTDriverClose(open);
  {
    std::lock_guard<std::mutex> hold(played::lock);
    played::unplugged = false;
  }
  table = USBDriverTableRefresh();
  EXPECT_EQ("", table[0]) << "the unplugged controller's number is free";
  EXPECT_EQ("1-3", table[1]);
  BTDriverHandle_t* gone = BTDriverOpen("\\\\.\\TevrinUSB-0");
  EXPECT_EQ(nullptr, gone);
  EXPECT_EQ((uint32_t)ERROR_FILE_NOT_FOUND, PlatformGetLastError());
  BTDriverClose(gone);

  ASSERT_TRUE(testbed.Add(Controller("2", 4, kDescriptors, 1)));
  umockdev_testbed_uevent(testbed.bed, first, "add");
  EXPECT_TRUE(notice()) << "the arrival is a device change";
  table = USBDriverTableRefresh();
  EXPECT_EQ("1-2", table[0]) << "the lowest free number";
  // A change of a device that stays is no arrival or removal.
  umockdev_testbed_uevent(testbed.bed, first, "change");
  EXPECT_FALSE(notice());
}

// ---- controllers played live from the controller emulator -----------------
using transporttest::B;
using transporttest::Bytes;
namespace {

// A 4-port hub on port 1 of the root hub (the bench the mapper expects).
const char kHub[] =
    "P: /devices/platform/umock-hcd/usb1/1-1\n"
    "N: bus/usb/001/002\n"
    "E: DEVNAME=/dev/bus/usb/001/002\n"
    "E: DEVTYPE=usb_device\n"
    "E: SUBSYSTEM=usb\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=002\n"
    "A: busnum=1\n"
    "A: devnum=2\n"
    "A: devpath=1\n"
    "A: maxchild=4\n"
    "A: idVendor=05e3\n"
    "A: bDeviceClass=09\n"
    "A: bDeviceSubClass=00\n"
    "A: bDeviceProtocol=00\n"
    "A: bConfigurationValue=1\n"
    "A: speed=480\n"
    "H: descriptors=12010002090000400000000000010000000109021900010100E0000904000001090000000705810304000C\n";

// A controller of class E0/01/01 (interrupt IN, bulk IN and OUT) on a port
// of that hub.
std::string HubController(int port, int devnum) {
  char text[2048];
  snprintf(text, sizeof text,
           "P: /devices/platform/umock-hcd/usb1/1-1/1-1.%d\n"
           "N: bus/usb/001/%03d\n"
           "E: DEVNAME=/dev/bus/usb/001/%03d\n"
           "E: DEVTYPE=usb_device\n"
           "E: SUBSYSTEM=usb\n"
           "E: BUSNUM=001\n"
           "E: DEVNUM=%03d\n"
           "A: busnum=1\n"
           "A: devnum=%d\n"
           "A: devpath=1.%d\n"
           "A: idVendor=0a12\n"
           "A: bDeviceClass=e0\n"
           "A: bDeviceSubClass=01\n"
           "A: bDeviceProtocol=01\n"
           "A: bConfigurationValue=1\n"
           "A: bNumInterfaces= 1\n"
           "A: speed=12\n"
           "H: descriptors=%s\n",
           port, devnum, devnum, devnum, devnum, port, kDescriptors);
  return text;
}

// The root hub with the 4-port hub on its port 1 (the root hub's ports are
// its "maxchild", as the kernel gives them).
bool AddHub(Testbed& testbed) {
  return testbed.Add(std::string(kRootHub) + "A: maxchild=4\nA: idVendor=1d6b\n") && testbed.Add(kHub);
}

std::string Upper(std::string text) {
  for (char& c : text) c = (char)toupper((unsigned char)c);
  return text;
}

double CPUSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// The fixture runs only in the child under umockdev (the parent merely
// starts it): the emulator, the testbed with its hub, and the controllers
// played from emulator connections.
class UsbUmockdevLive : public usbtest::DriverTransportTest {
 protected:
  void SetUp() override {
    if (getenv("HARPWISE_UMOCKDEV_CHILD") == nullptr) return;
    DriverTransportTest::SetUp();
    m_testbed.reset(new Testbed);
    m_host.timeouts = &m_owner.timeouts;
    USBDriverTableReset();
  }
  void TearDown() override {
    if (getenv("HARPWISE_UMOCKDEV_CHILD") == nullptr) return;
    // Every libusb handle closes before the controllers behind it go.
    DriverTransportTest::TearDown();
    m_host.transports.clear();
    m_live.clear();
  }
  bool Hub() { return AddHub(*m_testbed); }
  // A controller on the hub's port, played from a new emulator controller.
  usblive::LiveController* Plug(int port, int devnum) {
    if (!m_testbed->Add(HubController(port, devnum))) return nullptr;
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    m_live.emplace_back(new usblive::LiveController(m_testbed->Root() + node, devnum, m_rig.ConnectH4()));
    if (!m_live.back()->Ready() || m_live.back()->PeerAddress().empty()) {
      ADD_FAILURE() << "no live controller at " << node << ": " << m_rig.Log();
      return nullptr;
    }
    return m_live.back().get();
  }
  // The hub with controllers on its ports 2 and 3, mapped to identifiers
  // by their hub ports.
  void PlugTwoWithTheTopologyMapping(usblive::LiveController*& port2, usblive::LiveController*& port3) {
    ASSERT_EQ(0, RegSetString(eREG_machine, "Software\\Corvanta\\Harpwise\\USESIMPLEUSBMAPPING", "", "0"));
    ASSERT_TRUE(Hub());
    port2 = Plug(2, 3);
    port3 = Plug(3, 4);
    ASSERT_TRUE(port2 != nullptr && port3 != nullptr);
  }
  BTTransportUSB_t* Open(const char* identifier) {
    BTTransportUSB_t* transport = Keep(new BTTransportUSB_t(&m_owner, &m_services, identifier));
    m_host.transports.push_back(transport);
    return transport;
  }

  std::unique_ptr<Testbed> m_testbed;
  std::vector<std::unique_ptr<usblive::LiveController>> m_live;
  usbtest::TestHost m_host;
  USBDeviceServices_t m_services{&m_host};
};

}  // namespace

// The driver layer against a controller of the emulator: HCI Reset leaves as
// a class control transfer and its Command Complete comes from the interrupt
// endpoint, Read_BD_ADDR answers with the emulated controller's address, and
// a read that waits for nothing passes its wait without keeping the process
// busy (the node is ready only while a completed URB waits).
TEST_F(UsbUmockdevLive, CommandsReachTheEmulatedControllerAndAnIdleWaitSleeps) {
  RUN_UNDER_UMOCKDEV();
  if (!m_have_rig) GTEST_SKIP() << "needs the controller emulator";
  ASSERT_TRUE(Hub());
  usblive::LiveController* controller = Plug(2, 3);
  ASSERT_NE(nullptr, controller);
  BTDriverHandle_t* handle = OpenStartedDriver();
  ASSERT_NE(handle, nullptr);
  uint32_t returned = 0;
  const uint32_t wait = 2000;
  uint8_t event[260] = {};
  const uint8_t reset[] = {0x03, 0x0C, 0x00};
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_SEND_CMD, reset, sizeof reset, nullptr, 0, &returned))
      << "error " << PlatformGetLastError();
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_GET_EVENT, &wait, sizeof wait, event, sizeof event, &returned))
      << "error " << PlatformGetLastError();
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Bytes(event, event + returned));

  const uint8_t read_address[] = {0x09, 0x10, 0x00};
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_SEND_CMD, read_address, sizeof read_address, nullptr, 0, &returned));
  ASSERT_TRUE(handle->Control(IOCTL_TevrinUSB_GET_EVENT, &wait, sizeof wait, event, sizeof event, &returned))
      << "error " << PlatformGetLastError();
  ASSERT_EQ(12u, returned);
  EXPECT_EQ(0, event[5]);
  char address[13];
  BD_ADDRBytesToString(event + 6, address);
  EXPECT_EQ(controller->PeerAddress(), Upper(address));
  EXPECT_EQ(2u, controller->CommandsSent());

  const uint32_t quiet = 400;
  const double cpu_before = CPUSeconds();
  const auto wall_before = std::chrono::steady_clock::now();
  EXPECT_FALSE(handle->Control(IOCTL_TevrinUSB_GET_EVENT, &quiet, sizeof quiet, event, sizeof event, &returned));
  EXPECT_EQ((uint32_t)ERROR_TIMEOUT, PlatformGetLastError());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  EXPECT_LT(CPUSeconds() - cpu_before, wall / 4) << "the wait kept the process busy";
  BTDriverClose(handle);
}

// Whole USB transports (their reader threads, served by the owner's loop as
// the server serves them) on two controllers of a hub that the emulator
// connects: with the topology mapping usb0 takes the controller on port 2,
// commands and events reach each one's own emulated controller, and ACL
// data crosses the bulk endpoints from one to the other and back.
TEST_F(UsbUmockdevLive, TwoControllersOnAHubCarryACLBetweenWholeTransports) {
  RUN_UNDER_UMOCKDEV();
  if (!m_have_rig) GTEST_SKIP() << "needs the controller emulator";
  usblive::LiveController* port2 = nullptr;
  usblive::LiveController* port3 = nullptr;
  ASSERT_NO_FATAL_FAILURE(PlugTwoWithTheTopologyMapping(port2, port3));
  // A controller is taken from the mapping once its transport is busy
  // (outside idle).
  BTTransportUSB_t* a = Open("usb0");
  ASSERT_EQ(0, a->OpenStatus());
  ASSERT_EQ(0, a->SetProtocol(usbtest::kHCI, nullptr, nullptr));
  BTTransportUSB_t* b = Open("usb1");
  ASSERT_EQ(0, b->OpenStatus()) << a->DevicePath() << " " << b->DevicePath();
  ASSERT_EQ(0, b->SetProtocol(usbtest::kHCI, nullptr, nullptr));
  EXPECT_EQ("usb:1-1.2", a->DevicePath());
  EXPECT_EQ("usb:1-1.3", b->DevicePath());
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Command(a, "Reset"));
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Command(b, "Reset"));
  EXPECT_EQ(port2->PeerAddress(), Upper(Address(a)));
  EXPECT_EQ(port3->PeerAddress(), Upper(Address(b)));

  uint16 handle_a = 0, handle_b = 0;
  ASSERT_NO_FATAL_FAILURE(Connect(a, b, handle_a, handle_b)) << m_rig.Log();
  const struct {
    BTTransportUSB_t* from;
    uint16 handle;
    const char* to;
    uint16 arriving;
    usblive::LiveController* out;
  } ways[] = {{a, handle_a, "usb1", handle_b, port2}, {b, handle_b, "usb0", handle_a, port3}};
  for (const auto& way : ways) {
    const size_t before = m_owner.acl.size();
    const Bytes data = B({0x04, 0x00, 0x01, 0x00, 'b', 'u', 'l', 'k'});
    SendACL(way.from, way.handle, data);
    ASSERT_NO_FATAL_FAILURE(ExpectACLArrives(before, way.to, way.arriving, data));
    EXPECT_EQ(1u, way.out->ACLPacketsSent()) << "one packet on the bulk OUT endpoint of " << way.to;
  }
  EXPECT_TRUE(m_owner.read_errors.empty());
}

// A transfer on the interrupt endpoint that holds an event and two stray
// bytes is no whole event: "USB framing error" is reported and the transfer
// dropped, and the events after it arrive: a clean Inquiry Complete, and the
// answer to a Reset sent afterwards.
TEST_F(UsbUmockdevLive, StrayBytesAfterAnEventAreAFramingErrorAndLaterEventsArrive) {
  RUN_UNDER_UMOCKDEV();
  if (!m_have_rig) GTEST_SKIP() << "needs the controller emulator";
  ASSERT_EQ(0, RegSetString(eREG_machine, "Software\\Corvanta\\Harpwise\\USESIMPLEUSBMAPPING", "", "0"));
  ASSERT_TRUE(Hub());
  usblive::LiveController* controller = Plug(2, 3);
  ASSERT_NE(nullptr, controller);
  BTTransportUSB_t* usb = Open("usb0");
  ASSERT_EQ(0, usb->OpenStatus());
  ASSERT_EQ(0, usb->SetProtocol(usbtest::kHCI, nullptr, nullptr));
  controller->SendEventTransfer({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00, 0xFF, 0xFF});
  controller->SendEventTransfer({0x01, 0x01, 0x00});
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.read_errors.empty(); }));
  EXPECT_EQ((std::vector<status_t>{eSTAT_usb_framing_error}), m_owner.read_errors);
  EXPECT_EQ(B({0x01, 0x01, 0x00}), WaitForEvent(usb, 0x01));
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Command(usb, "Reset"));
  EXPECT_EQ(1u, m_owner.read_errors.size());
}

// The same on the bulk endpoint: a transfer that holds an ACL packet and two
// stray bytes is reported as "USB framing error" and dropped, and what
// follows arrives: two clean packets (one longer than the endpoint's 64-byte
// packets) and an event, in their order.
TEST_F(UsbUmockdevLive, StrayBytesAfterAnACLPacketAreAFramingErrorAndLaterPacketsArrive) {
  RUN_UNDER_UMOCKDEV();
  if (!m_have_rig) GTEST_SKIP() << "needs the controller emulator";
  ASSERT_EQ(0, RegSetString(eREG_machine, "Software\\Corvanta\\Harpwise\\USESIMPLEUSBMAPPING", "", "0"));
  ASSERT_TRUE(Hub());
  usblive::LiveController* controller = Plug(2, 3);
  ASSERT_NE(nullptr, controller);
  BTTransportUSB_t* usb = Open("usb0");
  ASSERT_EQ(0, usb->OpenStatus());
  ASSERT_EQ(0, usb->SetProtocol(usbtest::kHCI, nullptr, nullptr));
  auto packet = [](uint16_t handle, size_t length, uint8_t fill) {
    Bytes bytes = {(uint8)handle, (uint8)(0x20 | (handle >> 8)), (uint8)length, (uint8)(length >> 8)};
    for (size_t i = 0; i < length; i++) bytes.push_back((uint8)(fill + i));
    return bytes;
  };
  const Bytes first = packet(0x2A, 5, 1), second = packet(0x2A, 3, 0x40), third = packet(0x2B, 200, 0x80);
  Bytes strayed = first;
  strayed.insert(strayed.end(), {0xFF, 0xFF});
  controller->SendACLTransfer(strayed);
  controller->SendACLTransfer(second);
  controller->SendACLTransfer(third);
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.acl.size() >= 2; }))
      << "read errors: " << m_owner.read_errors.size() << ", packets: " << m_owner.acl.size();
  EXPECT_EQ((std::vector<Bytes>{second, third}), m_owner.acl);
  EXPECT_EQ((std::vector<status_t>{eSTAT_usb_framing_error}), m_owner.read_errors);
  controller->SendEventTransfer({0x01, 0x01, 0x00});
  EXPECT_EQ(B({0x01, 0x01, 0x00}), WaitForEvent(usb, 0x01));
  EXPECT_EQ(1u, m_owner.read_errors.size());
  EXPECT_EQ(2u, m_owner.acl.size());
}

// Unplugging a controller (the node reports the disconnect, its requests
// fail with ENODEV) ends its transport's reading with the device's status
// while the other transport goes on; a new controller plugged into the same
// hub port is opened by the same identifier with the topology mapping.
TEST_F(UsbUmockdevLive, AnUnpluggedControllerEndsItsTransportAndItsPortKeepsTheIdentifier) {
  RUN_UNDER_UMOCKDEV();
  if (!m_have_rig) GTEST_SKIP() << "needs the controller emulator";
  usblive::LiveController* port2 = nullptr;
  usblive::LiveController* port3 = nullptr;
  ASSERT_NO_FATAL_FAILURE(PlugTwoWithTheTopologyMapping(port2, port3));
  BTTransportUSB_t* a = Open("usb0");
  ASSERT_EQ(0, a->SetProtocol(usbtest::kHCI, nullptr, nullptr));
  BTTransportUSB_t* b = Open("usb1");
  ASSERT_EQ(0, b->SetProtocol(usbtest::kHCI, nullptr, nullptr));
  ASSERT_EQ(port3->PeerAddress(), Upper(Address(b)));

  const char device[] = "/sys/devices/platform/umock-hcd/usb1/1-1/1-1.3";
  port3->Unplug();
  umockdev_testbed_uevent(m_testbed->bed, device, "remove");
  umockdev_testbed_remove_device(m_testbed->bed, device);
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.read_errors.empty(); }));
  EXPECT_EQ(ConvertCertainErrorToStatus(ERROR_DEVICE_NOT_CONNECTED), m_owner.read_errors[0]);
  ASSERT_EQ(0, b->SetProtocol(usbtest::kIdle, nullptr, nullptr));
  EXPECT_FALSE(b->EventsChannel().IsOpen()) << "the close ends within one wait";
  // The owner's loop lets go of its triggers, as the server does.
  m_owner.RemoveTransport(b);
  transporttest::DropTransport(m_transports.back());
  m_host.transports.pop_back();
  EXPECT_EQ(port2->PeerAddress(), Upper(Address(a))) << "the other controller stays";

  usblive::LiveController* replugged = Plug(3, 5);
  ASSERT_NE(nullptr, replugged);
  umockdev_testbed_uevent(m_testbed->bed, device, "add");
  ASSERT_NE(port3->PeerAddress(), replugged->PeerAddress()) << "another controller";
  BTTransportUSB_t* again = Open("usb1");
  ASSERT_EQ(0, again->OpenStatus());
  EXPECT_EQ("usb:1-1.3", again->DevicePath());
  ASSERT_EQ(0, again->SetProtocol(usbtest::kHCI, nullptr, nullptr));
  EXPECT_EQ(replugged->PeerAddress(), Upper(Address(again)));
  EXPECT_EQ(1u, m_owner.read_errors.size());
}

// A controller unplugged while ACL data waits for its credits: every pending
// write fails with "Connection lost" (the sender's completion says so), every
// later write fails so at once ('sacl' and commands alike), no other client
// may join the transport, and the other controller goes on. Set idle and
// again to HCI on the controller plugged in anew, the transport serves again.
TEST_F(UsbUmockdevLive, AnUnpluggedControllerFailsEveryPendingWriteUntilTheTransportIsOpenedAgain) {
  RUN_UNDER_UMOCKDEV();
  if (!m_have_rig) GTEST_SKIP() << "needs the controller emulator";
  usblive::LiveController* port2 = nullptr;
  usblive::LiveController* port3 = nullptr;
  ASSERT_NO_FATAL_FAILURE(PlugTwoWithTheTopologyMapping(port2, port3));
  BTTransportUSB_t* a = Open("usb0");
  BTTransportUSB_t* b = Open("usb1");
  uint16 handle_a = 0, handle_b = 0;
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(a, b, handle_a, handle_b)) << m_rig.Log();
  const Bytes sizes = Command(a, "Read_Buffer_Size");
  ASSERT_EQ(13u, sizes.size());
  const size_t length = (size_t)(sizes[6] | (sizes[7] << 8)), buffers = (size_t)(sizes[9] | (sizes[10] << 8));
  ASSERT_GT(length, 0u);

  const char device[] = "/sys/devices/platform/umock-hcd/usb1/1-1/1-1.2";
  port2->Unplug();
  umockdev_testbed_uevent(m_testbed->bed, device, "remove");
  umockdev_testbed_remove_device(m_testbed->bed, device);
  // More fragments than the controller has buffers: some wait for credits
  // that the controller will never return.
  const Bytes data((buffers + 3) * length, 0x5A);
  const size_t errors_before = m_owner.read_errors.size();
  BTCommandContainer_t* queued = SendACL(a, handle_a, data);
  EXPECT_EQ(0, m_owner.CompletionOf(queued)) << "taken before the loss was known";
  ASSERT_TRUE(m_owner.PumpUntil([&] { return !m_owner.acl_completes.empty(); })) << "the queued fragments never ended";
  ASSERT_EQ(1u, m_owner.acl_completes.size());
  EXPECT_EQ(handle_a, m_owner.acl_completes[0].first);
  EXPECT_EQ(eSTAT_connection_lost, m_owner.acl_completes[0].second);
  EXPECT_EQ(0, a->CountPendingFragments());
  EXPECT_EQ(0, a->EventsChannel().CountPendingWrites());
  ASSERT_TRUE(m_owner.PumpUntil([&] { return m_owner.read_errors.size() > errors_before; }));
  EXPECT_EQ(ConvertCertainErrorToStatus(ERROR_DEVICE_NOT_CONNECTED), m_owner.read_errors.back());

  BTCommandContainer_t* later = SendACL(a, handle_a, B({1, 2, 3}));
  EXPECT_EQ(eSTAT_connection_lost, m_owner.CompletionOf(later));
  m_requests.emplace_back(transporttest::CommandRequest("Reset", {}));
  a->SendHCICommand(m_requests.back().get(), false);
  m_owner.PumpIdle();
  EXPECT_EQ(eSTAT_connection_lost, m_owner.CompletionOf(m_requests.back().get()));
  EXPECT_EQ(eSTAT_connection_lost, a->JoinStatus());
  EXPECT_EQ(0, b->JoinStatus());
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Command(b, "Reset")) << "the other controller goes on";

  usblive::LiveController* replugged = Plug(2, 5);
  ASSERT_NE(nullptr, replugged);
  umockdev_testbed_uevent(m_testbed->bed, device, "add");
  ASSERT_EQ(0, a->SetProtocol(usbtest::kIdle, nullptr, nullptr));
  ASSERT_EQ(0, a->SetProtocol(usbtest::kHCI, nullptr, nullptr));
  EXPECT_EQ(0, a->JoinStatus());
  EXPECT_EQ(B({0x0E, 4, 1, 3, 0x0C, 0}), Command(a, "Reset"));
  EXPECT_EQ(replugged->PeerAddress(), Upper(Address(a)));
  EXPECT_EQ(1u, m_owner.acl_completes.size());
}

namespace {

// The server with a script client, its USB transport on a live controller.
class UsbUmockdevLiveServer : public servertest::ServerFixture {
 protected:
  void SetUp() override {
    if (getenv("HARPWISE_UMOCKDEV_CHILD") == nullptr) return;
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    m_testbed.reset(new Testbed);
    USBDriverTableReset();
    ServerFixture::SetUp();
  }
  // The server closes its transports (and their libusb handles) before the
  // controllers go.
  void TearDown() override {
    if (getenv("HARPWISE_UMOCKDEV_CHILD") == nullptr) return;
    ServerFixture::TearDown();
    m_live.reset();
  }
  // The next event of that name on the transport.
  BTEventContainer_t WaitForEvent(servertest::ScriptClient& client, const char* transport, const std::string& name) {
    for (int i = 0; i < 20; ++i) {
      BTCommandContainer_t request = servertest::Request('wevt', 22);
      request.SetTransport(transport);
      request.SetTimeout(5000);
      BTEventContainer_t event = Call(client, request);
      if (event.Status() != 0) return event;
      const char* text = event.FindStringParameterValue("event");
      if (text != nullptr && name == text) return event;
    }
    return BTEventContainer_t();
  }

  testenv::BtVirt m_rig;
  std::unique_ptr<Testbed> m_testbed;
  std::unique_ptr<usblive::LiveController> m_live;
};

// Only the hexadecimal digits of an address, in upper case.
std::string HexDigits(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (isxdigit((unsigned char)c)) digits += (char)toupper((unsigned char)c);
  return digits;
}

}  // namespace

// A script's 'open' of "usb0" reaches the controller on the hub's port 2
// through the server's own read loop: its Reset and Read_BD_ADDR answer
// from the emulated controller behind the USB device.
TEST_F(UsbUmockdevLiveServer, AScriptReadsTheAddressOfTheControllerBehindUsb0) {
  RUN_UNDER_UMOCKDEV();
  ASSERT_TRUE(AddHub(*m_testbed));
  ASSERT_TRUE(m_testbed->Add(HubController(2, 3)));
  m_live.reset(new usblive::LiveController(m_testbed->Root() + "/dev/bus/usb/001/003", 3, m_rig.ConnectH4()));
  ASSERT_TRUE(m_live->Ready());
  ASSERT_FALSE(m_live->PeerAddress().empty()) << m_rig.Log();

  auto client = Connect();
  OpenHCI(*client, "usb0");
  ASSERT_EQ(0, Command(*client, "usb0", "Reset").Status());
  EXPECT_EQ(0u, WaitForEvent(*client, "usb0", "Command Complete").Status());
  ASSERT_EQ(0, Command(*client, "usb0", "Read_BD_ADDR").Status());
  const BTEventContainer_t address = WaitForEvent(*client, "usb0", "Command Complete");
  ASSERT_EQ(0, address.Status());
  const char* text = address.FindStringParameterValue("BD_ADDR");
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(m_live->PeerAddress(), HexDigits(text));
  EXPECT_EQ(2u, m_live->CommandsSent());
}

// A second script client may not open usb0 onto a transport whose controller
// was unplugged: the open fails with "Connection lost". Once the first client
// has closed it, usb0 opens afresh on the controller plugged in again.
TEST_F(UsbUmockdevLiveServer, NoClientJoinsATransportWhoseControllerIsGoneAndAReopenAfterTheCloseWorks) {
  RUN_UNDER_UMOCKDEV();
  ASSERT_TRUE(AddHub(*m_testbed));
  ASSERT_TRUE(m_testbed->Add(HubController(2, 3)));
  m_live.reset(new usblive::LiveController(m_testbed->Root() + "/dev/bus/usb/001/003", 3, m_rig.ConnectH4()));
  ASSERT_TRUE(m_live->Ready());
  auto first = Connect();
  OpenHCI(*first, "usb0");
  ASSERT_EQ(0, Command(*first, "usb0", "Reset").Status());

  const char device[] = "/sys/devices/platform/umock-hcd/usb1/1-1/1-1.2";
  m_live->Unplug();
  umockdev_testbed_uevent(m_testbed->bed, device, "remove");
  umockdev_testbed_remove_device(m_testbed->bed, device);
  // The command's write finds the device gone.
  EXPECT_NE(0, Command(*first, "usb0", "Reset").Status());
  auto second = Connect();
  EXPECT_EQ(eSTAT_connection_lost, Open(*second, "usb0", 2).Status());

  BTCommandContainer_t close = servertest::Request('clos', 3);
  close.SetTransport("usb0");
  ASSERT_EQ(0, Call(*first, close).Status());
  ASSERT_TRUE(m_testbed->Add(HubController(2, 4)));
  m_live.reset(new usblive::LiveController(m_testbed->Root() + "/dev/bus/usb/001/004", 4, m_rig.ConnectH4()));
  ASSERT_TRUE(m_live->Ready());
  umockdev_testbed_uevent(m_testbed->bed, device, "add");
  OpenHCI(*second, "usb0");
  EXPECT_EQ(0, Command(*second, "usb0", "Reset").Status());
  EXPECT_EQ(0u, WaitForEvent(*second, "usb0", "Command Complete").Status());
}
