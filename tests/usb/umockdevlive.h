#pragma once
// A USB Bluetooth controller played live under umockdev: umockdev gives the
// device its sysfs entry and its /dev node, and this rig answers the usbdevfs
// requests on that node from a real HCI peer (a stream connection to the
// controller emulator, H4 framed). Commands arrive as class control
// transfers and go to the peer; the peer's events complete interrupt IN URBs
// and its ACL packets bulk IN URBs; bulk OUT bytes go to the peer as whole ACL
// packets. Completed URBs are reaped with REAPURBNDELAY (EAGAIN when none).
//
// The requests are answered in the caller's thread, by the test program's own
// ioctl() (which calls LiveHandleIoctl first). umockdev's node is a plain file
// that polls always ready, which would keep libusb's event loop spinning; the
// rig's poll() therefore polls an eventfd of the controller in the node's
// place, readable only while a completed URB waits to be reaped.
//
//   usblive::LiveController controller(testbed_root + "/dev/bus/usb/001/002", 2, rig.ConnectH4());
//   ... open the device through libusb, talk to it ...
//   (close every libusb handle of it before the controller goes)
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace usblive {

struct Device_t;

class LiveController {
 public:
  // node_file: the file that stands for the device node in the testbed;
  // devnum: the device number CONNECTINFO reports; h4_fd: the peer (taken
  // over, closed at the end).
  LiveController(const std::string& node_file, int devnum, int h4_fd);
  ~LiveController();
  LiveController(const LiveController&) = delete;
  LiveController& operator=(const LiveController&) = delete;

  // Whether the node was found and the peer's reader runs.
  bool Ready() const;
  // The peer's address as Read_BD_ADDR gave it before the rig started ("" on
  // failure): 12 upper-case hex digits, the most significant byte first.
  const std::string& PeerAddress() const { return m_address; }
  // The device goes away: the node polls with POLLERR|POLLHUP, URBs in flight
  // are dropped and every further request fails with ENODEV, as the kernel's
  // do after a disconnect.
  void Unplug();
  // Bytes of the controller's own making on the interrupt endpoint, as one
  // transfer after the events already queued (an event with stray bytes
  // behind it, say).
  void SendEventTransfer(const std::vector<uint8_t>& bytes);
  // The same on the bulk IN endpoint, after the ACL data already queued.
  void SendACLTransfer(const std::vector<uint8_t>& bytes);
  // Commands and ACL packets handed to the peer so far.
  uint32_t CommandsSent() const;
  uint32_t ACLPacketsSent() const;

 private:
  std::shared_ptr<Device_t> m_device;
  std::string m_address;
};

// The ioctl of the test program: true when the request was on the node of a
// live controller (result is then ioctl's return value, errno set on -1).
// Isochronous URBs and SETINTERFACE are left to the caller.
bool LiveHandleIoctl(int fd, unsigned long request, void* arg, int& result);

}  // namespace usblive
