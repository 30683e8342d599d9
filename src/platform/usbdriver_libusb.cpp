// USB Bluetooth controllers through libusb: the driver requests on a device
// named by its bus and port chain ("1-2.3"). Commands go as class control
// transfers on endpoint 0, events come from the interrupt IN endpoint of
// interface 0, ACL data crosses its bulk endpoints, and diagnostics use the
// bulk endpoints of a vendor-class interface when the device has one, and
// SCO data the isochronous endpoints of interface 1, whose alternate setting
// follows the bandwidth of the SCO links added (the smallest setting whose
// packets carry every link's bytes per 3 ms; setting 0 without links). Every
// open of one device shares one libusb handle, opened on the first request
// that needs the device (naming it does not). Reads reassemble whole events
// and ACL packets from the endpoint's transfers. The layer counts the
// driver statistics itself, in the 244-byte record's layout.
//
// Every transfer is asynchronous and one thread handles libusb's events
// while any device is open: a request submits its transfer and sleeps until
// the transfer's callback, on that thread, has taken the outcome. libusb
// frees the transfer itself after its callback, on the same thread, so no
// other thread ever frees a transfer that the event handling may still be
// touching (libusb's synchronous calls do, from the thread that waited,
// which races with the event handling in the libusb releases before 1.0.27).
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/oserror.h"
#include "platform/usbdriver.h"

namespace {

// Counter words of the statistics record.
enum : int {
  cStatReadsSubmitted = 0,
  cStatReadsCompleted = 1,
  cStatReadErrors = 2,
  cStatReadBytes = 4,
  cStatReadBuffers = 5,
  cStatEventsSubmitted = 6,
  cStatEventsCompleted = 7,
  cStatEventErrors = 8,
  cStatEventBytes = 10,
  cStatEventBuffers = 11,
  cStatWritesSubmitted = 12,
  cStatWritesCompleted = 13,
  cStatWriteErrors = 14,
  cStatWriteTimeouts = 15,
  cStatCommandsSubmitted = 18,
  cStatCommandsCompleted = 19,
  cStatCommandErrors = 20,
  cStatCommandTimeouts = 21,
  cStatVoiceSubmitted = 25,
  cStatVoiceCompleted = 26,
  cStatVoiceErrors = 27,
  cStatVoiceBytes = 35,
  cStatVoiceBuffers = 36,
  cStatVoiceTxSubmitted = 37,
  cStatVoiceTxCompleted = 38,
  cStatVoiceTxErrors = 39,
  cStatVoiceTxTimeouts = 40,
  cStatVoiceTxTooLong = 42,
  cStatLastError = 43,
  cStatDiagReadsSubmitted = 49,
  cStatDiagReadsCompleted = 50,
  cStatDiagReadErrors = 51,
  cStatDiagBytes = 53,
  cStatDiagBuffers = 54,
  cStatDiagWritesSubmitted = 55,
  cStatDiagWritesCompleted = 56,
  cStatDiagWriteErrors = 57,
  cStatDiagWriteTimeouts = 58,
  cStatWords = 61,
};

constexpr unsigned cWriteTimeoutMs = 1000;
// A packet begun stays open this long for its rest.
constexpr unsigned cRestTimeoutMs = 1000;

uint32_t ErrorOf(int libusb_error) {
  switch (libusb_error) {
    case LIBUSB_ERROR_TIMEOUT:
      return ERROR_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE:
      return ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_ERROR_ACCESS:
      return ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_BUSY:
      return ERROR_BUSY;
    case LIBUSB_ERROR_NOT_FOUND:
      return ERROR_FILE_NOT_FOUND;
    case LIBUSB_ERROR_IO:
      return ERROR_IO_DEVICE;
    case LIBUSB_ERROR_NO_MEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    default:
      return ERROR_GEN_FAILURE;
  }
}

libusb_context* Context() {
  static libusb_context* context = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    if (libusb_init(&context) != 0) context = nullptr;
  });
  return context;
}

// The thread that handles libusb's events, running while at least one
// device handle is open (EventsWanted / EventsDone around the handle's life).
std::mutex g_events_lock;
int g_event_users = 0;
// Held by pointer: a process that ends with a device still open leaves the
// thread running rather than destroying it joinable.
std::thread* g_event_thread = nullptr;
std::atomic<bool> g_events_stop{false};

void EventLoop(libusb_context* context) {
  while (!g_events_stop.load()) {
    // The time limit is only a backstop: a completion or the stop's
    // interruption ends the wait at once.
    timeval tick = {1, 0};
    libusb_handle_events_timeout_completed(context, &tick, nullptr);
  }
}

void EventsWanted() {
  std::lock_guard<std::mutex> hold(g_events_lock);
  if (g_event_users++ > 0) return;
  g_events_stop = false;
  libusb_context* context = Context();
  g_event_thread = new std::thread([context] { EventLoop(context); });
}

void EventsDone() {
  std::lock_guard<std::mutex> hold(g_events_lock);
  if (--g_event_users > 0) return;
  g_events_stop = true;
  libusb_interrupt_event_handler(Context());
  if (g_event_thread != nullptr) g_event_thread->join();
  delete g_event_thread;
  g_event_thread = nullptr;
}

// One transfer's outcome, shared by the request that waits for it and the
// callback that fills it in. The transfer's buffer lives here, so that it
// outlasts the transfer whoever lets go of the record first.
struct Request_t {
  std::vector<uint8_t> buffer;
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
  int actual = 0;
  // Isochronous frames: each frame's status and length.
  std::vector<std::pair<libusb_transfer_status, unsigned>> frames;
};

// On the event thread. libusb frees the transfer once this returns.
void LIBUSB_CALL RequestFinished(libusb_transfer* transfer) {
  std::shared_ptr<Request_t>* held = static_cast<std::shared_ptr<Request_t>*>(transfer->user_data);
  const std::shared_ptr<Request_t> request = std::move(*held);
  delete held;
  std::lock_guard<std::mutex> hold(request->lock);
  request->status = transfer->status;
  request->actual = transfer->actual_length;
  for (int i = 0; i < transfer->num_iso_packets; i++)
    request->frames.emplace_back(transfer->iso_packet_desc[i].status, transfer->iso_packet_desc[i].actual_length);
  request->done = true;
  request->finished.notify_all();
}

// Submits a filled transfer (its buffer the request's) and waits for its
// end; from the submission on the transfer is libusb's. 0, or the libusb
// error of a failed submission.
int RunRequest(libusb_transfer* transfer, const std::shared_ptr<Request_t>& request) {
  transfer->callback = RequestFinished;
  transfer->user_data = new std::shared_ptr<Request_t>(request);
  transfer->flags = LIBUSB_TRANSFER_FREE_TRANSFER;
  const int result = libusb_submit_transfer(transfer);
  if (result != 0) {
    delete static_cast<std::shared_ptr<Request_t>*>(transfer->user_data);
    libusb_free_transfer(transfer);
    return result;
  }
  std::unique_lock<std::mutex> hold(request->lock);
  request->finished.wait(hold, [&] { return request->done; });
  return 0;
}

// The error libusb's synchronous calls give for a transfer's end.
int ErrorOfStatus(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    default:
      return LIBUSB_ERROR_IO;
  }
}

// A bulk or interrupt transfer as libusb_bulk_transfer gives it: 0 or the
// error, with *transferred bytes moved either way (a time-out may have
// brought some).
int EndpointTransfer(libusb_device_handle* handle, uint8_t endpoint, bool interrupt, uint8_t* data, int length,
                     int* transferred, unsigned timeout) {
  *transferred = 0;
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
  const std::shared_ptr<Request_t> request = std::make_shared<Request_t>();
  const bool input = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
  request->buffer.resize((size_t)std::max(length, 0));
  if (!input && length > 0) memcpy(request->buffer.data(), data, (size_t)length);
  if (interrupt)
    libusb_fill_interrupt_transfer(transfer, handle, endpoint, request->buffer.data(), length, nullptr, nullptr,
                                   timeout);
  else
    libusb_fill_bulk_transfer(transfer, handle, endpoint, request->buffer.data(), length, nullptr, nullptr, timeout);
  const int submitted = RunRequest(transfer, request);
  if (submitted != 0) return submitted;
  *transferred = std::min(request->actual, std::max(length, 0));
  if (input && *transferred > 0) memcpy(data, request->buffer.data(), (size_t)*transferred);
  return ErrorOfStatus(request->status);
}

// A control transfer as libusb_control_transfer gives it: the data bytes
// moved, or the error.
int ControlTransfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request_code, uint16_t value,
                    uint16_t index, uint8_t* data, uint16_t length, unsigned timeout) {
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
  const std::shared_ptr<Request_t> request = std::make_shared<Request_t>();
  request->buffer.resize(LIBUSB_CONTROL_SETUP_SIZE + (size_t)length);
  libusb_fill_control_setup(request->buffer.data(), request_type, request_code, value, index, length);
  const bool input = (request_type & LIBUSB_ENDPOINT_IN) != 0;
  if (!input && length > 0) memcpy(request->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
  libusb_fill_control_transfer(transfer, handle, request->buffer.data(), nullptr, nullptr, timeout);
  const int submitted = RunRequest(transfer, request);
  if (submitted != 0) return submitted;
  const int error = ErrorOfStatus(request->status);
  if (error != 0) return error;
  const int moved = std::min<int>(request->actual, length);
  if (input && moved > 0) memcpy(data, request->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, (size_t)moved);
  return moved;
}

// "B-P.P" into the bus number and the ports.
bool ParseChain(const std::string& chain, int& bus, std::vector<int>& ports) {
  const size_t dash = chain.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  bus = atoi(chain.substr(0, dash).c_str());
  ports.clear();
  size_t at = dash + 1;
  while (at < chain.size()) {
    size_t end = chain.find('.', at);
    if (end == std::string::npos) end = chain.size();
    const std::string part = chain.substr(at, end - at);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
    ports.push_back(atoi(part.c_str()));
    at = end + 1;
  }
  return bus > 0 && !ports.empty();
}

// Where a packet of one read request is being put together.
struct Assembly_t {
  std::vector<uint8_t> bytes;
};

// One alternate setting of the isochronous interface.
struct IsoSetting_t {
  int alt = 0;
  uint8_t in = 0, out = 0;
  uint16_t in_size = 0, out_size = 0;
};

constexpr int cIsoInterface = 1;
// Frames of one isochronous read: 3 ms, the unit the links' bandwidth is
// given in.
constexpr int cIsoReadFrames = 3;
// The most an SCO write may carry: whole packets, at most 15 of them.
constexpr uint32_t cMaxSCOWrite = 15 * (3 + 255);

class LibusbDevice_t {
 public:
  explicit LibusbDevice_t(std::string chain) : m_chain(std::move(chain)) {
    // Every reader's assembly exists from the start, so that the readers
    // of different requests only ever look entries up.
    for (uint32_t code :
         {IOCTL_TevrinUSB_GET_EVENT, IOCTL_TevrinUSB_GET, IOCTL_TevrinUSB_GET_DIAG, IOCTL_TevrinUSB_GET_SCO})
      m_assembly[code];
  }
  // Every request of the device has ended by then (its opens are closed).
  ~LibusbDevice_t() {
    if (m_handle != nullptr) {
      for (int interface : m_claimed) libusb_release_interface(m_handle, interface);
      libusb_close(m_handle);
      EventsDone();
    }
  }

  const std::string& Chain() const { return m_chain; }

  bool Control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size, uint32_t* returned) {
    *returned = 0;
    if (code == IOCTL_TevrinUSB_GET_PDO_NAME) {
      // The device's name in the kernel's tree, as 16-bit characters.
      uint8_t* p = static_cast<uint8_t*>(out);
      uint32_t n = 0;
      for (char c : m_chain) {
        if (n + 2 > out_size) break;
        p[n++] = (uint8_t)c;
        p[n++] = 0;
      }
      if (n + 2 <= out_size) {
        p[n++] = 0;
        p[n++] = 0;
      }
      *returned = n;
      return true;
    }
    const uint32_t open_error = EnsureOpen();
    if (open_error != 0) return Fail(open_error);
    switch (code) {
      case IOCTL_TevrinUSB_START:
        return Start();
      case IOCTL_TevrinUSB_SET_EXCLUSIVE:
        // Claimed interfaces are this process's alone already.
        return true;
      case IOCTL_TevrinUSB_QUERY_DIAG:
      case IOCTL_TevrinUSB_QUERY_SCO: {
        if (out_size < 4) return Fail(ERROR_INSUFFICIENT_BUFFER);
        const uint32_t flag = code == IOCTL_TevrinUSB_QUERY_DIAG ? (m_diag_in != 0 ? 1 : 0) : (HasIso() ? 1 : 0);
        memcpy(out, &flag, 4);
        *returned = 4;
        return true;
      }
      case IOCTL_TevrinUSB_GET_STATS: {
        std::lock_guard<std::mutex> hold(m_stats_lock);
        const uint32_t n = std::min<uint32_t>(out_size, cUSBDriverStatsSize);
        uint8_t record[cUSBDriverStatsSize];
        for (int i = 0; i < cStatWords; i++)
          for (int b = 0; b < 4; b++) record[i * 4 + b] = (uint8_t)(m_stats[i] >> (8 * b));
        memcpy(out, record, n);
        *returned = n;
        return true;
      }
      case IOCTL_TevrinUSB_CLEAR_STATS: {
        std::lock_guard<std::mutex> hold(m_stats_lock);
        memset(m_stats, 0, sizeof(m_stats));
        return true;
      }
      case IOCTL_TevrinUSB_SEND_CMD:
        return SendCommand(static_cast<const uint8_t*>(in), in_size);
      case IOCTL_TevrinUSB_SEND_ACL:
        return SendBulk(m_bulk_out, static_cast<const uint8_t*>(in), in_size, false);
      case IOCTL_TevrinUSB_SEND_DIAG:
        if (m_diag_out == 0) return Fail(ERROR_NOT_SUPPORTED);
        return SendBulk(m_diag_out, static_cast<const uint8_t*>(in), in_size, true);
      case IOCTL_TevrinUSB_GET_EVENT:
      case IOCTL_TevrinUSB_GET:
      case IOCTL_TevrinUSB_GET_DIAG: {
        if (in == nullptr || in_size < 4 || out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        uint32_t wait;
        memcpy(&wait, in, 4);
        return Read(code, wait, static_cast<uint8_t*>(out), out_size, returned);
      }
      case IOCTL_TevrinUSB_GET_SCO: {
        if (in == nullptr || in_size < 4 || out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        uint32_t wait;
        memcpy(&wait, in, 4);
        return ReadSCO(wait, static_cast<uint8_t*>(out), out_size, returned);
      }
      case IOCTL_TevrinUSB_SEND_SCO:
        return SendSCO(static_cast<const uint8_t*>(in), in_size);
      case IOCTL_TevrinUSB_ADD_SCO:
      case IOCTL_TevrinUSB_REMOVE_SCO: {
        const uint32_t needed = code == IOCTL_TevrinUSB_ADD_SCO ? 3 : 2;
        if (in == nullptr || in_size < needed) return Fail(ERROR_INVALID_PARAMETER);
        const uint8_t* b = static_cast<const uint8_t*>(in);
        const uint16_t link = (uint16_t)(b[0] | (b[1] << 8));
        return ChangeSCOLinks(link, code == IOCTL_TevrinUSB_ADD_SCO, code == IOCTL_TevrinUSB_ADD_SCO ? b[2] : 0);
      }
      default:
        return Fail(ERROR_INVALID_FUNCTION);
    }
  }

 private:
  bool Fail(uint32_t error) {
    PlatformSetLastError(error);
    return false;
  }

  void Count(int word, uint32_t by = 1) {
    std::lock_guard<std::mutex> hold(m_stats_lock);
    m_stats[word] += by;
  }

  void CountError(int word, int libusb_error) {
    std::lock_guard<std::mutex> hold(m_stats_lock);
    m_stats[word]++;
    m_stats[cStatLastError] = (uint32_t)libusb_error;
  }

  uint32_t EnsureOpen() {
    std::lock_guard<std::mutex> hold(m_open_lock);
    if (m_handle != nullptr) return 0;
    libusb_context* context = Context();
    if (context == nullptr) return ERROR_NOT_READY;
    int bus = 0;
    std::vector<int> ports;
    if (!ParseChain(m_chain, bus, ports)) return ERROR_FILE_NOT_FOUND;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return ErrorOf((int)count);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count && found == nullptr; i++) {
      uint8_t numbers[8];
      const int n = libusb_get_port_numbers(list[i], numbers, sizeof(numbers));
      if (libusb_get_bus_number(list[i]) != bus || n != (int)ports.size()) continue;
      bool same = true;
      for (int k = 0; k < n; k++) same = same && numbers[k] == ports[(size_t)k];
      if (same) found = list[i];
    }
    uint32_t error = ERROR_FILE_NOT_FOUND;
    if (found != nullptr) {
      const int result = libusb_open(found, &m_handle);
      error = result == 0 ? 0 : ErrorOf(result);
      if (result == 0) {
        EventsWanted();
        FindEndpoints(found);
      }
    }
    libusb_free_device_list(list, 1);
    return error;
  }

  void FindEndpoints(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 || config == nullptr) return;
    for (int i = 0; i < config->bNumInterfaces; i++) {
      for (int a = 0; a < config->interface[i].num_altsetting; a++) {
        const libusb_interface_descriptor& alt = config->interface[i].altsetting[a];
        if (alt.bInterfaceNumber != cIsoInterface) continue;
        IsoSetting_t setting;
        setting.alt = alt.bAlternateSetting;
        for (int e = 0; e < alt.bNumEndpoints; e++) {
          const libusb_endpoint_descriptor& ep = alt.endpoint[e];
          if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) continue;
          const uint16_t size = (uint16_t)(ep.wMaxPacketSize & 0x7FF);
          if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
            setting.in = ep.bEndpointAddress;
            setting.in_size = size;
          } else {
            setting.out = ep.bEndpointAddress;
            setting.out_size = size;
          }
        }
        if (setting.in != 0 || setting.out != 0) m_iso_settings.push_back(setting);
      }
      if (config->interface[i].num_altsetting < 1) continue;
      const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
      uint8_t bulk_in = 0, bulk_out = 0, interrupt_in = 0;
      uint16_t interrupt_in_size = 0, bulk_in_size = 0;
      for (int e = 0; e < alt.bNumEndpoints; e++) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        const int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        const bool input = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
        if (type == LIBUSB_TRANSFER_TYPE_BULK && input && bulk_in == 0) {
          bulk_in = ep.bEndpointAddress;
          bulk_in_size = (uint16_t)(ep.wMaxPacketSize & 0x7FF);
        }
        if (type == LIBUSB_TRANSFER_TYPE_BULK && !input && bulk_out == 0) bulk_out = ep.bEndpointAddress;
        if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && input && interrupt_in == 0) {
          interrupt_in = ep.bEndpointAddress;
          interrupt_in_size = (uint16_t)(ep.wMaxPacketSize & 0x7FF);
        }
      }
      if (alt.bInterfaceNumber == 0) {
        m_interrupt_in = interrupt_in;
        m_interrupt_in_size = interrupt_in_size;
        m_bulk_in = bulk_in;
        m_bulk_in_size = bulk_in_size;
        m_bulk_out = bulk_out;
      } else if (alt.bInterfaceClass == 0xFF && bulk_in != 0 && bulk_out != 0 && m_diag_in == 0) {
        m_diag_interface = alt.bInterfaceNumber;
        m_diag_in = bulk_in;
        m_diag_out = bulk_out;
      }
    }
    libusb_free_config_descriptor(config);
  }

  bool Start() {
    std::lock_guard<std::mutex> hold(m_open_lock);
    if (!m_claimed.empty()) return Fail(ERROR_GEN_FAILURE);  // started already, for another channel
    libusb_set_auto_detach_kernel_driver(m_handle, 1);
    int result = libusb_claim_interface(m_handle, 0);
    if (result != 0) return Fail(ErrorOf(result));
    m_claimed.push_back(0);
    if (m_diag_in != 0 && libusb_claim_interface(m_handle, m_diag_interface) == 0)
      m_claimed.push_back(m_diag_interface);
    return true;
  }

  bool SendCommand(const uint8_t* bytes, uint32_t count) {
    Count(cStatCommandsSubmitted);
    const int result = ControlTransfer(m_handle, (uint8_t)(LIBUSB_REQUEST_TYPE_CLASS | (int)LIBUSB_RECIPIENT_DEVICE), 0,
                                       0, 0, const_cast<uint8_t*>(bytes), (uint16_t)count, cWriteTimeoutMs);
    if (result < 0) {
      CountError(result == LIBUSB_ERROR_TIMEOUT ? cStatCommandTimeouts : cStatCommandErrors, result);
      return Fail(ErrorOf(result));
    }
    Count(cStatCommandsCompleted);
    return true;
  }

  bool SendBulk(uint8_t endpoint, const uint8_t* bytes, uint32_t count, bool diag) {
    if (endpoint == 0) return Fail(ERROR_NOT_SUPPORTED);
    Count(diag ? cStatDiagWritesSubmitted : cStatWritesSubmitted);
    int done = 0;
    const int result =
        EndpointTransfer(m_handle, endpoint, false, const_cast<uint8_t*>(bytes), (int)count, &done, cWriteTimeoutMs);
    if (result < 0 || done != (int)count) {
      const int error = result < 0 ? result : LIBUSB_ERROR_IO;
      const int word = error == LIBUSB_ERROR_TIMEOUT ? (diag ? cStatDiagWriteTimeouts : cStatWriteTimeouts)
                                                     : (diag ? cStatDiagWriteErrors : cStatWriteErrors);
      CountError(word, error);
      return Fail(ErrorOf(error));
    }
    Count(diag ? cStatDiagWritesCompleted : cStatWritesCompleted);
    return true;
  }

  bool HasIso() const {
    for (const IsoSetting_t& setting : m_iso_settings)
      if (setting.in_size > 0 && setting.out_size > 0) return true;
    return false;
  }

  // The links' bandwidth decides the alternate setting of the isochronous
  // interface: the smallest whose packets (one a frame, three frames in
  // 3 ms) carry the sum; the largest when none does; 0 without links.
  bool ChangeSCOLinks(uint16_t link, bool add, uint32_t max_bytes_per_3ms) {
    std::lock_guard<std::mutex> hold(m_iso_lock);
    if (!HasIso()) return Fail(ERROR_NOT_SUPPORTED);
    std::map<uint16_t, uint32_t> links = m_sco_links;
    if (add)
      links[link] = max_bytes_per_3ms;
    else
      links.erase(link);
    uint32_t total = 0;
    for (const auto& entry : links) total += entry.second;
    auto carried = [](const IsoSetting_t& setting) { return 3u * std::min(setting.in_size, setting.out_size); };
    const IsoSetting_t* smallest_enough = nullptr;
    const IsoSetting_t* largest = nullptr;
    for (const IsoSetting_t& setting : m_iso_settings) {
      if (total == 0 || carried(setting) == 0) continue;
      if (carried(setting) >= total && (smallest_enough == nullptr || carried(setting) < carried(*smallest_enough)))
        smallest_enough = &setting;
      if (largest == nullptr || carried(setting) > carried(*largest)) largest = &setting;
    }
    const IsoSetting_t* chosen = smallest_enough != nullptr ? smallest_enough : largest;
    const int alt = chosen != nullptr ? chosen->alt : 0;
    if (alt != m_iso_alt || !m_iso_claimed) {
      if (!m_iso_claimed) {
        const int result = libusb_claim_interface(m_handle, cIsoInterface);
        if (result != 0) return Fail(ErrorOf(result));
        m_iso_claimed = true;
        std::lock_guard<std::mutex> open_hold(m_open_lock);
        m_claimed.push_back(cIsoInterface);
      }
      const int result = libusb_set_interface_alt_setting(m_handle, cIsoInterface, alt);
      if (result != 0) return Fail(ErrorOf(result));
      m_iso_alt = alt;
      m_iso = chosen != nullptr ? *chosen : IsoSetting_t();
    }
    m_sco_links = links;
    return true;
  }

  IsoSetting_t CurrentIso() {
    std::lock_guard<std::mutex> hold(m_iso_lock);
    return m_iso;
  }

  // One isochronous transfer of frames of frame_size bytes (the last one
  // last_size) on the endpoint, its bytes in and out of buffer; the frames'
  // outcome in frames. False with the Win32 error.
  bool RunIso(uint8_t endpoint, std::vector<uint8_t>& buffer, int count, unsigned frame_size, unsigned last_size,
              unsigned timeout_ms, std::vector<std::pair<libusb_transfer_status, unsigned>>& frames, uint32_t& error) {
    libusb_transfer* transfer = libusb_alloc_transfer(count);
    if (transfer == nullptr) {
      error = ERROR_NOT_ENOUGH_MEMORY;
      return false;
    }
    const std::shared_ptr<Request_t> request = std::make_shared<Request_t>();
    request->buffer = buffer;
    libusb_fill_iso_transfer(transfer, m_handle, endpoint, request->buffer.data(), (int)request->buffer.size(), count,
                             nullptr, nullptr, timeout_ms);
    libusb_set_iso_packet_lengths(transfer, frame_size);
    transfer->iso_packet_desc[count - 1].length = last_size;
    const int submitted = RunRequest(transfer, request);
    if (submitted != 0) {
      error = ErrorOf(submitted);
      return false;
    }
    buffer = request->buffer;
    frames = request->frames;
    switch (request->status) {
      case LIBUSB_TRANSFER_COMPLETED:
        return true;
      case LIBUSB_TRANSFER_TIMED_OUT:
        error = ERROR_TIMEOUT;
        return false;
      case LIBUSB_TRANSFER_NO_DEVICE:
        error = ERROR_DEVICE_NOT_CONNECTED;
        return false;
      default:
        error = ERROR_IO_DEVICE;
        return false;
    }
  }

  bool SendSCO(const uint8_t* bytes, uint32_t count) {
    const IsoSetting_t iso = CurrentIso();
    Count(cStatVoiceTxSubmitted);
    if (iso.out == 0 || iso.out_size == 0) {
      // No link has bandwidth: nothing can leave.
      CountError(cStatVoiceTxErrors, LIBUSB_ERROR_NOT_FOUND);
      return Fail(ERROR_NOT_READY);
    }
    if (bytes == nullptr || count == 0 || count > cMaxSCOWrite) {
      Count(cStatVoiceTxTooLong);
      return Fail(ERROR_INVALID_PARAMETER);
    }
    const int frames = (int)((count + iso.out_size - 1) / iso.out_size);
    std::vector<uint8_t> buffer(bytes, bytes + count);
    std::vector<std::pair<libusb_transfer_status, unsigned>> outcome;
    uint32_t error = 0;
    const bool sent = RunIso(iso.out, buffer, frames, iso.out_size, count - (uint32_t)(frames - 1) * iso.out_size,
                             cWriteTimeoutMs, outcome, error);
    if (!sent) {
      CountError(error == ERROR_TIMEOUT ? cStatVoiceTxTimeouts : cStatVoiceTxErrors, LIBUSB_ERROR_IO);
      return Fail(error);
    }
    Count(cStatVoiceTxCompleted);
    return true;
  }

  // Whole SCO packets from the isochronous IN endpoint; ERROR_TIMEOUT when
  // the frames of one read brought none.
  bool ReadSCO(uint32_t wait, uint8_t* out, uint32_t out_size, uint32_t* returned) {
    Assembly_t& assembly = m_assembly[IOCTL_TevrinUSB_GET_SCO];
    auto whole = [&] { return assembly.bytes.size() >= 3 && assembly.bytes.size() >= 3u + assembly.bytes[2]; };
    if (!whole()) {
      const IsoSetting_t iso = CurrentIso();
      if (iso.in == 0 || iso.in_size == 0) {
        // No bandwidth, no frames: the wait passes empty.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(wait, 100)));
        return Fail(ERROR_TIMEOUT);
      }
      std::vector<uint8_t> buffer((size_t)iso.in_size * cIsoReadFrames);
      std::vector<std::pair<libusb_transfer_status, unsigned>> frames;
      Count(cStatVoiceSubmitted);
      uint32_t error = 0;
      const bool read =
          RunIso(iso.in, buffer, cIsoReadFrames, iso.in_size, iso.in_size, wait + cIsoReadFrames + 100, frames, error);
      if (read) {
        Count(cStatVoiceCompleted);
        // Each frame's bytes start at its place in the buffer, whatever the
        // frames before it brought.
        for (size_t i = 0; i < frames.size() && i < (size_t)cIsoReadFrames; i++) {
          const unsigned length = std::min<unsigned>(frames[i].second, iso.in_size);
          if (frames[i].first != LIBUSB_TRANSFER_COMPLETED || length == 0) continue;
          const uint8_t* data = buffer.data() + i * iso.in_size;
          assembly.bytes.insert(assembly.bytes.end(), data, data + length);
          Count(cStatVoiceBytes, length);
        }
      } else if (error != ERROR_TIMEOUT) {
        CountError(cStatVoiceErrors, LIBUSB_ERROR_IO);
      }
      if (!read) return Fail(error);
      if (!whole()) return Fail(ERROR_TIMEOUT);
    }
    const size_t size = 3u + assembly.bytes[2];
    Count(cStatVoiceBuffers);
    const uint32_t n = (uint32_t)std::min<size_t>(size, out_size);
    memcpy(out, assembly.bytes.data(), n);
    assembly.bytes.erase(assembly.bytes.begin(), assembly.bytes.begin() + (long)size);
    *returned = n;
    return true;
  }

  // Bytes a whole packet of that read request needs, given its start; 0
  // while the start does not tell yet.
  static size_t WholeLength(uint32_t code, const std::vector<uint8_t>& b) {
    if (code == IOCTL_TevrinUSB_GET_EVENT) return b.size() < 2 ? 0 : 2 + b[1];
    if (code == IOCTL_TevrinUSB_GET) return b.size() < 4 ? 0 : 4 + (b[2] | (b[3] << 8));
    return 63;
  }

  bool Read(uint32_t code, uint32_t wait, uint8_t* out, uint32_t out_size, uint32_t* returned) {
    const bool event = code == IOCTL_TevrinUSB_GET_EVENT;
    const bool diag = code == IOCTL_TevrinUSB_GET_DIAG;
    const uint8_t endpoint = event ? m_interrupt_in : diag ? m_diag_in : m_bulk_in;
    if (endpoint == 0) return Fail(ERROR_NOT_SUPPORTED);
    Assembly_t& assembly = m_assembly[code];
    const int submitted = event ? cStatEventsSubmitted : diag ? cStatDiagReadsSubmitted : cStatReadsSubmitted;
    // Events and ACL packets are read in whole packets of their endpoint up
    // to the packet's end and no further: a transfer whose last USB packet is
    // full does not run on into the next one, and what the device put behind
    // a packet in its last USB packet comes with it, for the transport to
    // judge, instead of starting a false packet that would swallow the next.
    const uint16_t packet_size = event ? m_interrupt_in_size : diag ? 0 : m_bulk_in_size;
    const bool by_packets = packet_size != 0;
    uint8_t chunk[2048];
    for (;;) {
      const size_t whole = WholeLength(code, assembly.bytes);
      if (whole != 0 && assembly.bytes.size() >= whole) break;
      size_t want = sizeof(chunk);
      if (by_packets) {
        const size_t rest = whole == 0 ? 1 : whole - assembly.bytes.size();
        want = std::min(want, (rest + packet_size - 1) / packet_size * packet_size);
      }
      int done = 0;
      Count(submitted);
      const unsigned timeout = assembly.bytes.empty() ? wait : cRestTimeoutMs;
      const int result = EndpointTransfer(m_handle, endpoint, event, chunk, (int)want, &done, timeout);
      if (result < 0 && !(result == LIBUSB_ERROR_TIMEOUT && done > 0)) {
        if (result != LIBUSB_ERROR_TIMEOUT) CountError(submitted + 2, result);
        if (result == LIBUSB_ERROR_TIMEOUT && !assembly.bytes.empty()) {
          // A packet whose rest never came is handed over as it is, so that
          // its loss is reported rather than silent.
          if (by_packets) break;
          // A diagnostics packet whose rest never came is dropped as the
          // driver would.
          assembly.bytes.clear();
        }
        return Fail(ErrorOf(result));
      }
      Count(submitted + 1);
      Count(event ? cStatEventBytes : diag ? cStatDiagBytes : cStatReadBytes, (uint32_t)done);
      assembly.bytes.insert(assembly.bytes.end(), chunk, chunk + done);
    }
    const size_t size = by_packets ? assembly.bytes.size() : WholeLength(code, assembly.bytes);
    Count(event ? cStatEventBuffers : diag ? cStatDiagBuffers : cStatReadBuffers);
    const uint32_t n = (uint32_t)std::min<size_t>(size, out_size);
    memcpy(out, assembly.bytes.data(), n);
    assembly.bytes.erase(assembly.bytes.begin(), assembly.bytes.begin() + (long)(by_packets ? n : size));
    *returned = n;
    return true;
  }

  std::string m_chain;
  std::mutex m_open_lock;
  libusb_device_handle* m_handle = nullptr;
  std::vector<int> m_claimed;
  uint8_t m_interrupt_in = 0, m_bulk_in = 0, m_bulk_out = 0;
  uint16_t m_interrupt_in_size = 0;  // the events endpoint's packet size
  uint16_t m_bulk_in_size = 0;       // the ACL endpoint's
  int m_diag_interface = -1;
  uint8_t m_diag_in = 0, m_diag_out = 0;
  std::map<uint32_t, Assembly_t> m_assembly;  // one reader per request
  std::vector<IsoSetting_t> m_iso_settings;
  std::mutex m_iso_lock;
  std::map<uint16_t, uint32_t> m_sco_links;  // bytes per 3 ms of each link
  int m_iso_alt = 0;
  bool m_iso_claimed = false;
  IsoSetting_t m_iso;
  std::mutex m_stats_lock;
  uint32_t m_stats[cStatWords] = {};
};

std::mutex g_devices_lock;
std::map<std::string, std::weak_ptr<LibusbDevice_t>> g_devices;

class LibusbHandle_t : public BTDriverHandle_t {
 public:
  explicit LibusbHandle_t(std::shared_ptr<LibusbDevice_t> device) : m_device(std::move(device)) {}
  ~LibusbHandle_t() override {
    std::lock_guard<std::mutex> hold(g_devices_lock);
    const std::string chain = m_device->Chain();
    m_device.reset();
    auto it = g_devices.find(chain);
    if (it != g_devices.end() && it->second.expired()) g_devices.erase(it);
  }
  bool Control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
               uint32_t* returned) override {
    return m_device->Control(code, in, in_size, out, out_size, returned);
  }

 private:
  std::shared_ptr<LibusbDevice_t> m_device;
};

}  // namespace

BTDriverHandle_t* BTDriverOpenLibusb(const std::string& port_chain) {
  int bus = 0;
  std::vector<int> ports;
  if (!ParseChain(port_chain, bus, ports) || !USBSysfsDeviceIsBTController(port_chain)) {
    PlatformSetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(g_devices_lock);
  std::shared_ptr<LibusbDevice_t> device;
  auto it = g_devices.find(port_chain);
  if (it != g_devices.end()) device = it->second.lock();
  if (!device) {
    device = std::make_shared<LibusbDevice_t>(port_chain);
    g_devices[port_chain] = device;
  }
  return new LibusbHandle_t(device);
}
