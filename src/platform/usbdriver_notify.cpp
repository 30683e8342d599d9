// The kernel's uevents about USB devices from a netlink socket.
#include "platform/usbdriver_notify.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "platform/oserror.h"

namespace {

// Datagrams read per call, so that a storm of notices cannot hold the
// event thread; the rest wait for the next pass.
constexpr int cMaxNoticesPerRead = 64;

// The header udev puts in front of the properties it passes on.
struct UdevHeader_t {
  char prefix[8];  // "libudev" and a zero
  uint32_t magic;  // 0xfeedcafe, network order
  uint32_t header_size;
  uint32_t properties_off;
  uint32_t properties_len;
};
constexpr uint32_t cUdevMagic = 0xfeedcafe;

void ReadProperties(const char* at, const char* end, USBDeviceNotice_t& notice) {
  while (at < end) {
    const size_t n = strnlen(at, (size_t)(end - at));
    const std::string line(at, n);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "ACTION") notice.action = value;
      if (key == "DEVPATH") notice.devpath = value;
      if (key == "SUBSYSTEM") notice.subsystem = value;
      if (key == "DEVTYPE") notice.devtype = value;
    }
    at += n + 1;
  }
}

}  // namespace

bool USBDeviceNotice_t::DevicesChanged() const {
  return subsystem == "usb" && devtype == "usb_device" && (action == "add" || action == "remove");
}

bool USBParseUEvent(const uint8_t* bytes, size_t size, USBDeviceNotice_t& notice) {
  notice = USBDeviceNotice_t();
  const char* text = reinterpret_cast<const char*>(bytes);
  const char* end = text + size;
  if (size >= sizeof(UdevHeader_t) && memcmp(text, "libudev", 8) == 0) {
    UdevHeader_t header;
    memcpy(&header, bytes, sizeof(header));
    if (ntohl(header.magic) != cUdevMagic) return false;
    if (header.properties_off < sizeof(UdevHeader_t) || header.properties_off > size ||
        header.properties_len > size - header.properties_off)
      return false;
    ReadProperties(text + header.properties_off, text + header.properties_off + header.properties_len, notice);
    return !notice.action.empty();
  }
  // The kernel's form: "action@devpath", then the properties.
  const size_t first = strnlen(text, size);
  const char* at_sign = static_cast<const char*>(memchr(text, '@', first));
  if (at_sign == nullptr || first == size) return false;
  ReadProperties(text + first + 1, end, notice);
  if (notice.action.empty()) notice.action.assign(text, (size_t)(at_sign - text));
  if (notice.devpath.empty()) notice.devpath.assign(at_sign + 1, (size_t)(text + first - at_sign - 1));
  return true;
}

bool USBDeviceNotifier_t::Open() {
  Close();
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    PlatformSetLastError(Win32ErrorFromErrno(errno));
    return false;
  }
  sockaddr_nl address = {};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's uevents
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    close(fd);
    PlatformSetLastError(Win32ErrorFromErrno(error));
    return false;
  }
  m_fd = fd;
  return true;
}

void USBDeviceNotifier_t::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool USBDeviceNotifier_t::ReadNotices() {
  bool changed = false;
  for (int i = 0; i < cMaxNoticesPerRead && m_fd >= 0; i++) {
    uint8_t buffer[8192];
    sockaddr_storage from = {};
    iovec part = {buffer, sizeof(buffer)};
    msghdr message = {};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t n = recvmsg(m_fd, &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: notices were lost; the tree may have changed.
      if (errno == ENOBUFS) changed = true;
      break;
    }
    USBDeviceNotice_t notice;
    if (!USBParseUEvent(buffer, (size_t)n, notice)) continue;
    // A kernel-form notice from anyone but the kernel is ignored.
    const bool udev_form = n >= 8 && memcmp(buffer, "libudev", 8) == 0;
    if (!udev_form && message.msg_namelen >= sizeof(sockaddr_nl) && from.ss_family == AF_NETLINK &&
        reinterpret_cast<const sockaddr_nl*>(&from)->nl_pid != 0)
      continue;
    if (notice.DevicesChanged()) changed = true;
  }
  return changed;
}
