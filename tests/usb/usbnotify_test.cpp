// Device-change notices: the kernel's and udev's uevent forms read into a
// notice, which of them count as USB devices coming or going, and a notice
// of the kernel's form that user space sent being ignored.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "platform/usbdriver_notify.h"

namespace {

// The head and each property end in a zero byte, so with no properties the buffer is just the head
// and its terminator.
std::vector<uint8_t> Kernel(const std::string& head, const std::vector<std::string>& properties) {
  std::vector<uint8_t> bytes(head.begin(), head.end());
  bytes.push_back(0);
  for (const std::string& p : properties) {
    bytes.insert(bytes.end(), p.begin(), p.end());
    bytes.push_back(0);
  }
  return bytes;
}

// Lays out udev's form: a 40-byte header, then the zero-terminated properties. extra_offset moves
// only the offset the header claims, never the body itself: 1000 makes it claim 1040 while the
// properties still begin at byte 40.
std::vector<uint8_t> Udev(const std::vector<std::string>& properties, uint32_t extra_offset = 0) {
  std::vector<uint8_t> body;
  for (const std::string& p : properties) {
    body.insert(body.end(), p.begin(), p.end());
    body.push_back(0);
  }
  std::vector<uint8_t> bytes(40, 0);
  memcpy(bytes.data(), "libudev", 8);
  // Only the magic goes out in network byte order; the header size, the properties' offset and
  // their length stay in host order. The four words fill bytes 8 to 23, and the rest of the header
  // stays zero.
  const uint32_t words[] = {htonl(0xfeedcafe), 40, 40 + extra_offset, (uint32_t)body.size()};
  memcpy(bytes.data() + 8, words, sizeof words);
  bytes.reserve(bytes.size() + body.size());
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// Holds no ACTION, so a notice built from it alone can get its action only from the head.
const std::vector<std::string> kDevice = {"SUBSYSTEM=usb", "DEVTYPE=usb_device"};

std::vector<std::string> With(const char* action) {
  std::vector<std::string> p = kDevice;
  p.insert(p.begin(), std::string("ACTION=") + action);
  return p;
}

TEST(USBDeviceNotices, TheFormsAndWhatCountsAsADeviceChange) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool parsed;
    bool changed;
  } cases[] = {
      {"kernel add of a device", Kernel("add@/devices/pci0000:00/usb1/1-2", With("add")), true, true},
      {"kernel remove, action from the head",
       Kernel("remove@/devices/usb1/1-2", {"SUBSYSTEM=usb", "DEVTYPE=usb_device"}), true, true},
      {"an interface",
       Kernel("add@/devices/usb1/1-2/1-2:1.0", {"ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_interface"}), true, false},
      {"another subsystem", Kernel("add@/devices/virtual/net/x", {"ACTION=add", "SUBSYSTEM=net"}), true, false},
      {"a device's change", Kernel("change@/devices/usb1/1-2", With("change")), true, false},
      {"udev form", Udev(With("remove")), true, true},
      {"udev form with its properties beyond the datagram", Udev(With("remove"), 1000), false, false},
      {"no head", Kernel("nothing here", {}), false, false},
      {"a head without its end", std::vector<uint8_t>{'a', 'd', 'd', '@', '/'}, false, false},
  };
  // The notice is fresh for each case and DevicesChanged is checked even when the parse fails, so
  // a refused datagram must also leave a notice that reports no change.
  for (const auto& c : cases) {
    USBDeviceNotice_t notice;
    EXPECT_EQ(c.parsed, USBParseUEvent(c.bytes.data(), c.bytes.size(), notice)) << c.what;
    EXPECT_EQ(c.changed, notice.DevicesChanged()) << c.what;
  }
  // The table checks only the two answers; this checks the text taken from the head, split at '@'
  // into action and path.
  USBDeviceNotice_t notice;
  const std::vector<uint8_t> bytes = Kernel("remove@/devices/usb1/1-2", kDevice);
  ASSERT_TRUE(USBParseUEvent(bytes.data(), bytes.size(), notice));
  EXPECT_EQ("remove", notice.action);
  EXPECT_EQ("/devices/usb1/1-2", notice.devpath);
}

TEST(USBDeviceNotices, AKernelNoticeFromUserSpaceIsIgnored) {
  USBDeviceNotifier_t notifier;
  if (!notifier.Open()) GTEST_SKIP() << "no uevent socket here";
  sockaddr_nl own = {};
  socklen_t length = sizeof own;
  // The datagram is sent to one socket and not to a multicast group, so the port id of the
  // notifier's socket has to be read back first.
  ASSERT_EQ(0, getsockname(notifier.Fd(), reinterpret_cast<sockaddr*>(&own), &length));
  const int sender = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(sender, 0);
  const std::vector<uint8_t> bytes = Kernel("add@/devices/usb1/1-9", With("add"));
  sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  to.nl_pid = own.nl_pid;
  const ssize_t sent = sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(sender);
  if (sent < 0) GTEST_SKIP() << "this process may not send uevents: " << strerror(errno);
  pollfd p = {notifier.Fd(), POLLIN, 0};
  // The poll has to come before the read: it proves the datagram is waiting, so a false from
  // ReadNotices means it was refused and not that nothing came.
  ASSERT_EQ(1, poll(&p, 1, 2000)) << "the datagram arrives";
  EXPECT_FALSE(notifier.ReadNotices()) << "only the kernel speaks for devices";
}

}  // namespace
