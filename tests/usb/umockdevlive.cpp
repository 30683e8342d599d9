// The live USB controller of the umockdev tests: usbdevfs URBs answered from
// an H4 peer, and the poll() that makes the device node's readiness honest.
#include "umockdevlive.h"

#include <dlfcn.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace usblive {

using Packet = std::vector<uint8_t>;

struct Device_t {
  dev_t dev = 0;
  ino_t ino = 0;
  int devnum = 0;
  int h4 = -1;
  int ready = -1;  // eventfd: readable while a completed URB waits
  std::thread reader;

  std::mutex lock;  // everything below; the reader and libusb's threads meet here
  bool unplugged = false;
  std::deque<usbdevfs_urb*> event_urbs;   // interrupt IN, waiting for an event
  std::deque<usbdevfs_urb*> acl_in_urbs;  // bulk IN, waiting for ACL data
  std::deque<usbdevfs_urb*> done;         // completed, to be reaped
  std::deque<Packet> events, acl_in;      // from the peer, not yet given out
  Packet acl_out;                         // bulk OUT bytes of a packet not yet whole
  uint32_t commands = 0, acl_packets = 0;

  std::mutex write_lock;  // one packet per write to the peer, whole

  ~Device_t() {
    if (ready >= 0) close(ready);
  }

  // Under lock.
  void Complete(usbdevfs_urb* urb, int status, int length) {
    urb->status = status;
    urb->actual_length = length;
    if (done.empty()) {
      const uint64_t one = 1;
      if (write(ready, &one, sizeof one) != sizeof one) perror("live controller: eventfd");
    }
    done.push_back(urb);
  }
  // Under lock: hands queued packets to waiting URBs. A packet longer than a
  // URB's buffer goes on in the next one.
  void Match(std::deque<usbdevfs_urb*>& urbs, std::deque<Packet>& packets) {
    while (!urbs.empty() && !packets.empty()) {
      usbdevfs_urb* urb = urbs.front();
      urbs.pop_front();
      Packet& front = packets.front();
      const size_t n = std::min<size_t>(front.size(), (size_t)std::max(urb->buffer_length, 0));
      memcpy(urb->buffer, front.data(), n);
      front.erase(front.begin(), front.begin() + (long)n);
      if (front.empty()) packets.pop_front();
      Complete(urb, 0, (int)n);
    }
  }
  bool Send(uint8_t type, const uint8_t* bytes, size_t count) {
    Packet packet(1, type);
    packet.reserve(packet.size() + count);
    packet.insert(packet.end(), bytes, bytes + count);
    std::lock_guard<std::mutex> hold(write_lock);
    size_t at = 0;
    while (at < packet.size()) {
      const ssize_t n = write(h4, packet.data() + at, packet.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += (size_t)n;
    }
    return true;
  }
  void ReaderLoop() {
    Packet pending;
    uint8_t buffer[4096];
    for (;;) {
      const ssize_t n = read(h4, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.insert(pending.end(), buffer, buffer + n);
      for (;;) {
        if (pending.empty()) break;
        size_t whole = 0;
        if (pending[0] == 0x04 && pending.size() >= 3) whole = 3 + pending[2];
        if (pending[0] == 0x02 && pending.size() >= 5) whole = 5 + (pending[3] | (pending[4] << 8));
        if (pending[0] == 0x03 && pending.size() >= 4) whole = 4 + pending[3];
        if (pending[0] != 0x02 && pending[0] != 0x03 && pending[0] != 0x04) {
          // Not H4: nothing after it can be trusted.
          pending.clear();
          break;
        }
        if (whole == 0 || pending.size() < whole) break;
        Packet packet(pending.begin() + 1, pending.begin() + (long)whole);
        const uint8_t type = pending[0];
        pending.erase(pending.begin(), pending.begin() + (long)whole);
        std::lock_guard<std::mutex> hold(lock);
        if (unplugged) continue;
        if (type == 0x04) {
          events.push_back(std::move(packet));
          Match(event_urbs, events);
        } else if (type == 0x02) {
          acl_in.push_back(std::move(packet));
          Match(acl_in_urbs, acl_in);
        }
        // SCO from the peer has no isochronous endpoint here.
      }
    }
  }
};

namespace {

std::mutex g_registry_lock;
std::vector<std::shared_ptr<Device_t>> g_registry;
std::atomic<int> g_live{0};

std::shared_ptr<Device_t> Find(int fd) {
  if (g_live.load() == 0 || fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0) return nullptr;
  std::lock_guard<std::mutex> hold(g_registry_lock);
  for (const std::shared_ptr<Device_t>& device : g_registry)
    if (device->dev == info.st_dev && device->ino == info.st_ino) return device;
  return nullptr;
}

bool Fail(int error, int& result) {
  errno = error;
  result = -1;
  return true;
}

// Read_BD_ADDR straight on the peer's connection, before its reader runs.
std::string AskAddress(int fd) {
  const uint8_t command[] = {0x01, 0x09, 0x10, 0x00};
  if (write(fd, command, sizeof command) != (ssize_t)sizeof command) return "";
  Packet got;
  for (int rounds = 0; rounds < 50; rounds++) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return "";
    got.insert(got.end(), buffer, buffer + n);
    // 04 0E 0A 01 09 10 00 <6 address bytes, least significant first>
    while (got.size() >= 3 && got[0] == 0x04 && got.size() >= 3u + got[2]) {
      if (got[1] == 0x0E && got[2] == 10 && got[4] == 0x09 && got[5] == 0x10 && got[6] == 0) {
        char text[13];
        snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", got[12], got[11], got[10], got[9], got[8], got[7]);
        return text;
      }
      got.erase(got.begin(), got.begin() + 3 + got[2]);
    }
  }
  return "";
}

}  // namespace

LiveController::LiveController(const std::string& node_file, int devnum, int h4_fd)
    : m_device(std::make_shared<Device_t>()) {
  m_device->h4 = h4_fd;
  m_device->devnum = devnum;
  struct stat info;
  if (h4_fd < 0 || stat(node_file.c_str(), &info) != 0) return;
  m_address = AskAddress(h4_fd);
  m_device->dev = info.st_dev;
  m_device->ino = info.st_ino;
  m_device->ready = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_device->ready < 0) return;
  Device_t* device = m_device.get();
  m_device->reader = std::thread([device] { device->ReaderLoop(); });
  std::lock_guard<std::mutex> hold(g_registry_lock);
  g_registry.push_back(m_device);
  g_live++;
}

LiveController::~LiveController() {
  {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    auto it = std::find(g_registry.begin(), g_registry.end(), m_device);
    if (it != g_registry.end()) {
      g_registry.erase(it);
      g_live--;
    }
  }
  if (m_device->h4 >= 0) shutdown(m_device->h4, SHUT_RDWR);
  if (m_device->reader.joinable()) m_device->reader.join();
  if (m_device->h4 >= 0) close(m_device->h4);
  // A poll() that still holds the device keeps its eventfd open until it
  // returns: the descriptor goes with the last holder.
}

bool LiveController::Ready() const { return m_device->ready >= 0 && m_device->reader.joinable(); }

void LiveController::Unplug() {
  std::lock_guard<std::mutex> hold(m_device->lock);
  m_device->unplugged = true;
  // libusb gives up the URBs in flight itself once the node reports the
  // disconnect; they are not reaped.
  m_device->event_urbs.clear();
  m_device->acl_in_urbs.clear();
  m_device->done.clear();
  const uint64_t one = 1;
  if (write(m_device->ready, &one, sizeof one) != sizeof one) perror("live controller: eventfd");
}

void LiveController::SendEventTransfer(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> hold(m_device->lock);
  m_device->events.push_back(Packet(bytes.begin(), bytes.end()));
  m_device->Match(m_device->event_urbs, m_device->events);
}

void LiveController::SendACLTransfer(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> hold(m_device->lock);
  m_device->acl_in.push_back(Packet(bytes.begin(), bytes.end()));
  m_device->Match(m_device->acl_in_urbs, m_device->acl_in);
}

uint32_t LiveController::CommandsSent() const {
  std::lock_guard<std::mutex> hold(m_device->lock);
  return m_device->commands;
}

uint32_t LiveController::ACLPacketsSent() const {
  std::lock_guard<std::mutex> hold(m_device->lock);
  return m_device->acl_packets;
}

bool LiveHandleIoctl(int fd, unsigned long request, void* arg, int& result) {
  if (_IOC_TYPE(request) != 'U') return false;
  const std::shared_ptr<Device_t> device = Find(fd);
  if (!device) return false;
  // Left to the caller's isochronous play.
  if (request == USBDEVFS_SETINTERFACE) return false;
  if (request == USBDEVFS_SUBMITURB && static_cast<usbdevfs_urb*>(arg)->type == USBDEVFS_URB_TYPE_ISO) return false;
  result = 0;
  std::unique_lock<std::mutex> hold(device->lock);
  if (device->unplugged) return Fail(ENODEV, result);
  switch (request) {
    case USBDEVFS_SUBMITURB: {
      usbdevfs_urb* urb = static_cast<usbdevfs_urb*>(arg);
      uint8_t* bytes = static_cast<uint8_t*>(urb->buffer);
      if (urb->buffer_length < 0 || (urb->buffer_length > 0 && bytes == nullptr)) return Fail(EINVAL, result);
      urb->actual_length = 0;
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        if (urb->buffer_length < 8) return Fail(EINVAL, result);
        const int length = bytes[6] | (bytes[7] << 8);
        if (length > urb->buffer_length - 8) return Fail(EINVAL, result);
        // Class request to the device, host to device: an HCI command.
        if (bytes[0] == 0x20 && length >= 3) {
          device->commands++;
          hold.unlock();
          const bool sent = device->Send(0x01, bytes + 8, (size_t)length);
          hold.lock();
          device->Complete(urb, sent ? 0 : -EPROTO, sent ? length : 0);
        } else {
          device->Complete(urb, -EPIPE, 0);  // stall: no other control request is known here
        }
        return true;
      }
      if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT && urb->endpoint == 0x81) {
        device->event_urbs.push_back(urb);
        device->Match(device->event_urbs, device->events);
        return true;
      }
      if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == 0x82) {
        device->acl_in_urbs.push_back(urb);
        device->Match(device->acl_in_urbs, device->acl_in);
        return true;
      }
      if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == 0x02) {
        Packet& out = device->acl_out;
        out.insert(out.end(), bytes, bytes + urb->buffer_length);
        std::vector<Packet> whole;
        while (out.size() >= 4 && out.size() >= 4u + (out[2] | (out[3] << 8))) {
          const size_t size = 4u + (out[2] | (out[3] << 8));
          whole.emplace_back(out.begin(), out.begin() + (long)size);
          out.erase(out.begin(), out.begin() + (long)size);
        }
        device->acl_packets += (uint32_t)whole.size();
        hold.unlock();
        bool sent = true;
        for (const Packet& packet : whole) sent = sent && device->Send(0x02, packet.data(), packet.size());
        hold.lock();
        device->Complete(urb, sent ? 0 : -EPROTO, sent ? urb->buffer_length : 0);
        return true;
      }
      return Fail(ENOENT, result);  // no such endpoint
    }
    case USBDEVFS_DISCARDURB: {
      usbdevfs_urb* urb = static_cast<usbdevfs_urb*>(arg);
      for (std::deque<usbdevfs_urb*>* list : {&device->event_urbs, &device->acl_in_urbs}) {
        auto it = std::find(list->begin(), list->end(), urb);
        if (it == list->end()) continue;
        list->erase(it);
        device->Complete(urb, -ENOENT, 0);
        return true;
      }
      return Fail(EINVAL, result);  // done already (or never submitted)
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      if (device->done.empty()) return Fail(EAGAIN, result);
      *static_cast<void**>(arg) = device->done.front();
      device->done.pop_front();
      if (device->done.empty()) {
        uint64_t count = 0;
        if (read(device->ready, &count, sizeof count) < 0 && errno != EAGAIN) perror("live controller: eventfd");
      }
      return true;
    }
    case USBDEVFS_CONNECTINFO: {
      usbdevfs_connectinfo* info = static_cast<usbdevfs_connectinfo*>(arg);
      info->devnum = (unsigned)device->devnum;
      info->slow = 0;
      return true;
    }
    case USBDEVFS_GET_CAPABILITIES:
      *static_cast<uint32_t*>(arg) = USBDEVFS_CAP_BULK_CONTINUATION;
      return true;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
      return true;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
      return Fail(ENODATA, result);  // no kernel driver on the interfaces
    default:
      return Fail(ENOTTY, result);
  }
}

}  // namespace usblive

// libusb waits for URB completions by polling the device node for POLLOUT.
// The node of a live controller is polled through its eventfd instead, which
// is readable exactly while a completed URB waits; after an unplug the node
// reports POLLERR|POLLHUP as the kernel's does.
extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
  using Poll = int (*)(struct pollfd*, nfds_t, int);
  static Poll next = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  constexpr nfds_t cMost = 64;
  if (usblive::g_live.load() == 0 || count == 0 || count > cMost) return next(fds, count, timeout);
  pollfd copy[cMost];
  std::shared_ptr<usblive::Device_t> held[cMost];
  bool any = false;
  for (nfds_t i = 0; i < count; i++) {
    copy[i] = fds[i];
    held[i] = usblive::Find(fds[i].fd);
    if (!held[i]) continue;
    copy[i].fd = held[i]->ready;
    copy[i].events = POLLIN;
    any = true;
  }
  if (!any) return next(fds, count, timeout);
  const int result = next(copy, count, timeout);
  if (result < 0) return result;
  int ready = 0;
  for (nfds_t i = 0; i < count; i++) {
    if (held[i]) {
      bool unplugged;
      {
        std::lock_guard<std::mutex> hold(held[i]->lock);
        unplugged = held[i]->unplugged;
      }
      if (unplugged)
        fds[i].revents = POLLERR | POLLHUP;
      else
        fds[i].revents = (copy[i].revents & POLLIN) != 0 ? (short)(fds[i].events & (POLLOUT | POLLWRNORM)) : 0;
    } else {
      fds[i].revents = copy[i].revents;
    }
    if (fds[i].revents != 0) ready++;
  }
  return ready;
}
