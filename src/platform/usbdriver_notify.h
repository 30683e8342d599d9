#pragma once
// Device-change notices for the USB driver layer: the kernel's uevents about
// USB devices, read from a netlink socket, as the "devices changed" signal
// that makes the device mapper look at the USB tree again.
//
// The socket listens to the kernel's uevent group. A datagram is either the
// kernel's own form ("add@/devices/...", then KEY=value lines, each ended by
// a zero byte) or the udev form (a "libudev" header in front of the same
// KEY=value lines); both are read. Kernel datagrams count only when the
// kernel sent them (netlink port 0). Only USB devices count, not their
// interfaces: SUBSYSTEM=usb with DEVTYPE=usb_device.
#include <cstddef>
#include <cstdint>
#include <string>

struct USBDeviceNotice_t {
  std::string action;  // "add", "remove", "bind", "change", ...
  std::string devpath;
  std::string subsystem;
  std::string devtype;
  // An add or a remove of a USB device.
  bool DevicesChanged() const;
};

// One datagram's notice; false when it is no uevent.
bool USBParseUEvent(const uint8_t* bytes, size_t size, USBDeviceNotice_t& notice);

class USBDeviceNotifier_t {
 public:
  USBDeviceNotifier_t() = default;
  ~USBDeviceNotifier_t() { Close(); }
  USBDeviceNotifier_t(const USBDeviceNotifier_t&) = delete;
  USBDeviceNotifier_t& operator=(const USBDeviceNotifier_t&) = delete;

  // The socket, non-blocking; false with the Win32 error as the last error.
  bool Open();
  void Close();
  // Readable when a notice waits (-1 while closed).
  int Fd() const { return m_fd; }
  // Reads what waits, at most a bounded number of datagrams per call; true
  // when one of them says that USB devices came or went.
  bool ReadNotices();

 private:
  int m_fd = -1;
};
