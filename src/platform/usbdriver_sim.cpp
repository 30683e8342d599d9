// The simulated driver device: one Unix-socket connection to the simulated
// vendor controller per device, shared by every open of it. Requests go
// there as frames
//   0x80 tag(16) code(32) out_size(32) length(16) input...   (little-endian)
// and come back as
//   0x81 tag(16) error(32) length(16) output...
// The controller's own packets arrive framed as on an H4 line (0x04 event,
// 0x02 ACL, 0x03 SCO, 0x07 63-byte diagnostics) or as 0x82 length(16) bytes,
// a piece of the event stream without packet bounds; each is one read unit
// of its channel, queued here until a read request takes it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/oserror.h"
#include "platform/usbdriver.h"

namespace {

enum : uint8_t {
  cRequestFrame = 0x80,
  cReplyFrame = 0x81,
  cEventPiece = 0x82
};
enum Channel_t {
  eCH_event = 0,
  eCH_acl = 1,
  eCH_sco = 2,
  eCH_diag = 3,
  eCH_count = 4
};
// A request the simulator does not answer in this time fails (the
// simulator is gone or stuck); longer than any delay a test asks of it.
constexpr int cReplyWaitMs = 10000;
// Bound on queued read units per channel: a host that stops reading loses
// the oldest, as a driver without buffers drops frames.
constexpr size_t cMaxQueued = 4096;
constexpr size_t cMaxFrame = 70000;

struct Reply_t {
  bool done = false;
  uint32_t error = 0;
  std::vector<uint8_t> data;
};

class SimDevice_t {
 public:
  explicit SimDevice_t(std::string path) : m_path(std::move(path)) {}
  ~SimDevice_t() {
    if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
    if (m_receiver.joinable()) m_receiver.join();
    if (m_fd >= 0) close(m_fd);
  }

  uint32_t Connect() {
    if (m_path.size() >= sizeof(sockaddr_un::sun_path)) return ERROR_BAD_PATHNAME;
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return Win32ErrorFromErrno(errno);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, m_path.c_str(), m_path.size());
    if (connect(m_fd, (const sockaddr*)&address, sizeof(address)) != 0) {
      close(m_fd);
      m_fd = -1;
      // No simulator behind the name: no such device.
      return ERROR_FILE_NOT_FOUND;
    }
    m_receiver = std::thread([this] { Receive(); });
    return 0;
  }

  bool Read(Channel_t channel, uint32_t wait_ms, void* out, uint32_t out_size, uint32_t* returned) {
    std::unique_lock<std::mutex> hold(m_lock);
    std::deque<std::vector<uint8_t>>& queue = m_queues[channel];
    m_changed.wait_for(hold, std::chrono::milliseconds(wait_ms), [&] { return !queue.empty() || m_gone; });
    if (queue.empty()) {
      PlatformSetLastError(m_gone ? ERROR_DEVICE_NOT_CONNECTED : ERROR_TIMEOUT);
      return false;
    }
    std::vector<uint8_t>& unit = queue.front();
    const uint32_t n = (uint32_t)std::min<size_t>(unit.size(), out_size);
    memcpy(out, unit.data(), n);
    // A reader with less room gets the rest next time.
    if (n < unit.size())
      unit.erase(unit.begin(), unit.begin() + n);
    else
      queue.pop_front();
    *returned = n;
    return true;
  }

  bool Request(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size, uint32_t* returned) {
    if (in_size > 0xFFFF) {
      PlatformSetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    uint16_t tag;
    std::vector<uint8_t> frame(13 + in_size);
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_gone) {
        PlatformSetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return false;
      }
      tag = ++m_next_tag;
      m_replies[tag] = Reply_t();
    }
    frame[0] = cRequestFrame;
    frame[1] = (uint8_t)tag;
    frame[2] = (uint8_t)(tag >> 8);
    for (int i = 0; i < 4; i++) frame[3 + i] = (uint8_t)(code >> (8 * i));
    for (int i = 0; i < 4; i++) frame[7 + i] = (uint8_t)(out_size >> (8 * i));
    frame[11] = (uint8_t)in_size;
    frame[12] = (uint8_t)(in_size >> 8);
    if (in_size > 0) memcpy(frame.data() + 13, in, in_size);
    {
      // One frame at a time on the socket, whole.
      std::lock_guard<std::mutex> hold(m_send_lock);
      size_t sent = 0;
      while (sent < frame.size()) {
        const ssize_t n = send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          Forget(tag);
          PlatformSetLastError(ERROR_DEVICE_NOT_CONNECTED);
          return false;
        }
        sent += (size_t)n;
      }
    }
    std::unique_lock<std::mutex> hold(m_lock);
    const bool answered = m_changed.wait_for(hold, std::chrono::milliseconds(cReplyWaitMs),
                                             [&] { return m_replies[tag].done || m_gone; });
    Reply_t reply = m_replies[tag];
    m_replies.erase(tag);
    if (!reply.done) {
      PlatformSetLastError(answered ? ERROR_DEVICE_NOT_CONNECTED : ERROR_TIMEOUT);
      return false;
    }
    if (reply.error != 0) {
      PlatformSetLastError(reply.error);
      return false;
    }
    const uint32_t n = (uint32_t)std::min<size_t>(reply.data.size(), out_size);
    if (n > 0) memcpy(out, reply.data.data(), n);
    *returned = n;
    return true;
  }

  const std::string& Path() const { return m_path; }

 private:
  void Forget(uint16_t tag) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_replies.erase(tag);
  }

  void Queue(Channel_t channel, std::vector<uint8_t> unit) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::deque<std::vector<uint8_t>>& queue = m_queues[channel];
    if (queue.size() >= cMaxQueued) queue.pop_front();
    queue.push_back(std::move(unit));
    m_changed.notify_all();
  }

  // Whole frames at the buffer's start: the length of the first, 0 while it
  // is incomplete, -1 for bytes that are no frame.
  static long FrameLength(const std::vector<uint8_t>& b) {
    if (b.empty()) return 0;
    switch (b[0]) {
      case 0x04:
        return b.size() < 3 ? 0 : 3 + b[2];
      case 0x02:
        return b.size() < 5 ? 0 : 5 + (b[3] | (b[4] << 8));
      case 0x03:
        return b.size() < 4 ? 0 : 4 + b[3];
      case 0x07:
        return 64;
      case cReplyFrame:
        return b.size() < 9 ? 0 : 9 + (b[7] | (b[8] << 8));
      case cEventPiece:
        return b.size() < 3 ? 0 : 3 + (b[1] | (b[2] << 8));
      default:
        return -1;
    }
  }

  void Take(const uint8_t* f, size_t n) {
    switch (f[0]) {
      case 0x04:
        Queue(eCH_event, std::vector<uint8_t>(f + 1, f + n));
        break;
      case 0x02:
        Queue(eCH_acl, std::vector<uint8_t>(f + 1, f + n));
        break;
      case 0x03:
        Queue(eCH_sco, std::vector<uint8_t>(f + 1, f + n));
        break;
      case 0x07:
        Queue(eCH_diag, std::vector<uint8_t>(f + 1, f + n));
        break;
      case cEventPiece:
        Queue(eCH_event, std::vector<uint8_t>(f + 3, f + n));
        break;
      case cReplyFrame: {
        const uint16_t tag = (uint16_t)(f[1] | (f[2] << 8));
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_replies.find(tag);
        if (it == m_replies.end()) break;  // the asker gave up
        it->second.done = true;
        it->second.error = (uint32_t)(f[3] | (f[4] << 8) | (f[5] << 16) | ((uint32_t)f[6] << 24));
        it->second.data.assign(f + 9, f + n);
        m_changed.notify_all();
        break;
      }
    }
  }

  void Receive() {
    std::vector<uint8_t> buffer;
    uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.insert(buffer.end(), chunk, chunk + n);
      bool bad = false;
      for (;;) {
        const long length = FrameLength(buffer);
        if (length < 0 || (size_t)length > cMaxFrame) {
          bad = true;
          break;
        }
        if (length == 0 || buffer.size() < (size_t)length) break;
        Take(buffer.data(), (size_t)length);
        buffer.erase(buffer.begin(), buffer.begin() + length);
      }
      // A peer that speaks something else is a device that failed.
      if (bad) break;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_gone = true;
    m_changed.notify_all();
  }

  std::string m_path;
  int m_fd = -1;
  std::thread m_receiver;
  std::mutex m_send_lock;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::vector<uint8_t>> m_queues[eCH_count];
  std::map<uint16_t, Reply_t> m_replies;
  uint16_t m_next_tag = 0;
  bool m_gone = false;
};

std::mutex g_devices_lock;
std::map<std::string, std::weak_ptr<SimDevice_t>> g_devices;

class SimHandle_t : public BTDriverHandle_t {
 public:
  explicit SimHandle_t(std::shared_ptr<SimDevice_t> device) : m_device(std::move(device)) {}
  ~SimHandle_t() override {
    std::lock_guard<std::mutex> hold(g_devices_lock);
    const std::string path = m_device->Path();
    m_device.reset();
    auto it = g_devices.find(path);
    if (it != g_devices.end() && it->second.expired()) g_devices.erase(it);
  }

  bool Control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
               uint32_t* returned) override {
    *returned = 0;
    int channel = -1;
    switch (code) {
      case IOCTL_TevrinUSB_GET_EVENT:
        channel = eCH_event;
        break;
      case IOCTL_TevrinUSB_GET:
        channel = eCH_acl;
        break;
      case IOCTL_TevrinUSB_GET_SCO:
        channel = eCH_sco;
        break;
      case IOCTL_TevrinUSB_GET_DIAG:
        channel = eCH_diag;
        break;
      default:
        break;
    }
    if (channel >= 0) {
      if (in == nullptr || in_size < 4 || out == nullptr) {
        PlatformSetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      uint32_t wait_ms;
      memcpy(&wait_ms, in, 4);
      return m_device->Read((Channel_t)channel, wait_ms, out, out_size, returned);
    }
    return m_device->Request(code, in, in_size, out, out_size, returned);
  }

 private:
  std::shared_ptr<SimDevice_t> m_device;
};

}  // namespace

BTDriverHandle_t* BTDriverOpenSimulated(const std::string& socket_path) {
  std::shared_ptr<SimDevice_t> device;
  {
    std::lock_guard<std::mutex> hold(g_devices_lock);
    auto it = g_devices.find(socket_path);
    if (it != g_devices.end()) device = it->second.lock();
    if (!device) {
      device = std::make_shared<SimDevice_t>(socket_path);
      const uint32_t error = device->Connect();
      if (error != 0) {
        PlatformSetLastError(error);
        return nullptr;
      }
      g_devices[socket_path] = device;
    }
  }
  return new SimHandle_t(device);
}
