// Serial ports on Linux: termios2 for the settings, modem-control ioctls for
// the lines and break, the driver's counters for the error word, a port map in
// the store, and an in-process fake device for what a pseudo-terminal lacks.
#include "platform/serialport.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/oserror.h"
#include "platform/registry.h"
#include "platform/serialtermios.h"

// The fake device's state, shared by the device object and the port that has
// it open.
class SerialFakeState_t {
 public:
  // Never held together with FakesLock(): opening a port and destroying a device both let go of
  // the map lock before they take this one, so the two cannot deadlock.
  std::mutex lock;
  std::string name;
  // Stays with the state for its whole life. A port works on a duplicate of it, so the device can
  // be closed and opened again.
  int port_end = -1;  // the port's side of the data path
  int peer_end = -1;  // the far side
  bool open = false;
  uint32_t input_lines = 0;
  bool rts = false;
  bool dtr = false;
  bool brk = false;
  // While set, OutputLines reports RTS as raised whatever rts holds, and a low CTS shows up as a
  // hold in the status block.
  bool hardware_flow = false;
  // Counts the changes from no break to break, so a second SETBREAK in a row does not add to it.
  uint32_t break_count = 0;
  uint32_t errors = 0;
  std::set<uint32_t> refused_rates;
  // Neither opening nor closing the port empties this, so the history runs across successive opens
  // of one device.
  std::vector<SerialDCB_t> applied;

  // Runs when the last owner lets go, which is the device object or a port that outlived it. In
  // the second case peer_end is already -1.
  ~SerialFakeState_t() {
    if (port_end >= 0) close(port_end);
    if (peer_end >= 0) close(peer_end);
  }
};

namespace {

const uint32_t c_max_port_number = 255;

// One run of port numbers. The runs must not overlap, or DefaultPathOf and DefaultNumberOfName
// would stop being inverses. They cover 1 to 249, so 250 to 255 name a port only through a store
// entry.
struct DefaultRange_t {
  const char* prefix;  // device name without its number
  uint32_t first_port;
  uint32_t count;
};
// The fixed numbering of devices without a store entry.
const DefaultRange_t c_default_ranges[] = {
    {"ttyS", 1, 100},
    {"ttyUSB", 101, 75},
    {"ttyACM", 176, 74},
};

// Static locals are built on first use, so a fake device made during static initialisation finds
// the lock and the map ready.
std::mutex& FakesLock() {
  static std::mutex lock;
  return lock;
}

// Hold FakesLock() while using the map. Its weak pointers let OpenPath find a device without the
// map keeping it alive.
std::map<std::string, std::weak_ptr<SerialFakeState_t>>& Fakes() {
  static std::map<std::string, std::weak_ptr<SerialFakeState_t>> fakes;
  return fakes;
}

// Returns false so that a caller can set the reason and leave in one statement.
bool Fail(uint32_t error) {
  PlatformSetLastError(error);
  return false;
}

bool FailErrno(int error_number) {
  PlatformSetLastErrorFromErrno(error_number);
  return false;
}

// A failed open or lock of a port that someone else holds reads as
// ERROR_ACCESS_DENIED, what Windows gives for a COM port in use.
bool FailBusyOrErrno(int error_number) {
  PlatformSetLastErrorFromErrno(error_number);
  // EBUSY comes from opening a terminal whose holder set TIOCEXCL, EWOULDBLOCK from a non-blocking
  // flock on a locked one. This second call replaces the error just stored.
  if (error_number == EBUSY || error_number == EWOULDBLOCK) PlatformSetLastError(ERROR_ACCESS_DENIED);
  return false;
}

bool IsFakePath(const std::string& path) {
  return path.compare(0, strlen(SERIAL_FAKE_PATH_PREFIX), SERIAL_FAKE_PATH_PREFIX) == 0;
}

// A bare "fake:" has no name to look up and is refused, as are the empty path and relative paths.
bool IsUsablePath(const std::string& path) {
  if (IsFakePath(path)) return path.size() > strlen(SERIAL_FAKE_PATH_PREFIX);
  return !path.empty() && path[0] == '/';
}

// The number that follows prefix in name, when name is prefix + digits only.
bool NumberAfter(const std::string& name, const char* prefix, uint32_t& number) {
  const size_t length = strlen(prefix);
  // At most six digits are let through, so value stays at or below 999999 and cannot overflow.
  if (name.size() <= length || name.size() > length + 6 || name.compare(0, length, prefix) != 0) return false;
  uint32_t value = 0;
  for (size_t i = length; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    value = value * 10 + (uint32_t)(name[i] - '0');
  }
  // "ttyS01" is not a kernel name.
  if (name.size() > length + 1 && name[length] == '0') return false;
  // Written on success alone; after a false return the caller's number is unchanged.
  number = value;
  return true;
}

// "COM<n>" (any case) → n.
bool PortNumberOfValueName(const std::string& name, uint32_t& number) {
  // "COM" plus one to three digits, so value below is at most 999 before the range check.
  if (name.size() < 4 || name.size() > 6) return false;
  std::string head = name.substr(0, 3);
  // The cast matters: toupper is undefined for a negative char other than EOF.
  for (char& c : head) c = (char)toupper((unsigned char)c);
  if (head != "COM") return false;
  std::string digits = name.substr(3);
  // Keeps one spelling per port: "COM07" is refused and does not pass as a second name for COM7.
  if (digits[0] == '0') return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (uint32_t)(c - '0');
  }
  if (value == 0 || value > c_max_port_number) return false;
  number = value;
  return true;
}

std::string ValueNameOf(uint32_t port_number) { return "COM" + std::to_string(port_number); }

// Drops the top four bits of the store's status and keeps the rest as the last error. The
// comparisons with ERROR_FILE_NOT_FOUND in this code mask the status the same way.
bool FailFromStatus(status_t status) { return Fail((uint32_t)status & 0x0FFFFFFFu); }

// The store entry of a port: 1 found, 0 absent, -1 unusable (last error set).
int StoreEntry(uint32_t port_number, std::string& path) {
  std::string value;
  const status_t status = RegGetString(eREG_machine, SERIAL_PORT_MAP_KEY, ValueNameOf(port_number).c_str(), value);
  if (status != 0) {
    // An absent entry is an answer, not a failure: ResolveSerialPortPath goes on to the fixed
    // rule.
    if (((uint32_t)status & 0x0FFFFFFFu) == ERROR_FILE_NOT_FOUND) return 0;
    FailFromStatus(status);
    return -1;
  }
  // A malformed entry is an error and does not count as absent; otherwise the port would quietly
  // open the default device in place of the one configured.
  if (!IsUsablePath(value)) {
    Fail(ERROR_INVALID_NAME);
    return -1;
  }
  path = value;
  return 1;
}

// Port 103 lies in the run that starts at 101, so it gives index 2 and "/dev/ttyUSB2". A number
// outside the runs gives an empty string.
std::string DefaultPathOf(uint32_t port_number) {
  for (const DefaultRange_t& range : c_default_ranges) {
    if (port_number >= range.first_port && port_number < range.first_port + range.count) {
      return std::string("/dev/") + range.prefix + std::to_string(port_number - range.first_port);
    }
  }
  return std::string();
}

// The inverse of DefaultPathOf: "ttyACM5" gives 176 + 5 = 181. An index past its run gives 0,
// since "ttyS100" would otherwise become 101, the number of ttyUSB0.
uint32_t DefaultNumberOfName(const std::string& name) {
  for (const DefaultRange_t& range : c_default_ranges) {
    uint32_t index = 0;
    if (NumberAfter(name, range.prefix, index)) return index < range.count ? range.first_port + index : 0;
  }
  return 0;
}

// A file that cannot be read and one with a blank first line both give "", which callers take as
// "no value".
std::string TrimmedFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  // Sysfs strings come from the device: keep printable ASCII only.
  std::string out;
  for (size_t i = start; i < line.size() && out.size() < 128; ++i) {
    const unsigned char c = (unsigned char)line[i];
    // Works byte by byte, so a two-byte UTF-8 character turns into two question marks.
    out.push_back(c >= 0x20 && c < 0x7F ? (char)c : '?');
  }
  return out;
}

// "<manufacturer> <product>" of the USB device above a tty's sysfs device
// link, or "" when none can be read.
std::string UsbDeviceName(const std::string& sys_tty_folder, const std::string& name) {
  char resolved[PATH_MAX];
  const std::string link = sys_tty_folder + "/" + name + "/device";
  // The link must be resolved before climbing: the textual parents of ".../name/device" are class
  // folders, while those of its target are the parent devices.
  if (realpath(link.c_str(), resolved) == nullptr) return std::string();
  std::string folder = resolved;
  // The tty's device is the USB interface (ACM) or a port below it (USB
  // serial converters); the strings live on the USB device above.
  for (int level = 0; level < 4 && folder.size() > 1; ++level) {
    // Looks in the resolved folder first and then in up to three parents; the nearest folder with
    // a product string wins.
    const std::string product = TrimmedFirstLine(folder + "/product");
    if (!product.empty()) {
      const std::string maker = TrimmedFirstLine(folder + "/manufacturer");
      // Avoids naming the maker twice: maker "Acme" with product "Acme Bridge" gives "Acme
      // Bridge", while product "Bridge" gives "Acme Bridge" through the line below.
      if (maker.empty() || product.compare(0, maker.size(), maker) == 0) return product;
      return maker + " " + product;
    }
    const size_t slash = folder.rfind('/');
    // Stops before the path would shrink to the root.
    if (slash == std::string::npos || slash == 0) break;
    folder.resize(slash);
  }
  return std::string();
}

// Carries over the four input lines. TIOCMGET also reports RTS and DTR, which this port drives
// itself, and those are left out.
uint32_t ModemBitsFromTiocm(int lines) {
  uint32_t status = 0;
  if (lines & TIOCM_CTS) status |= MS_CTS_ON;
  if (lines & TIOCM_DSR) status |= MS_DSR_ON;
  if (lines & TIOCM_RNG) status |= MS_RING_ON;
  if (lines & TIOCM_CAR) status |= MS_RLSD_ON;
  return status;
}

// Runs before anything reaches the driver, so a refused block changes nothing. The fields are
// unsigned, hence upper bounds alone are enough for the enumerated ones.
bool DcbValid(const SerialDCB_t& dcb) {
  if (dcb.BaudRate == 0) return false;
  if (dcb.ByteSize < 5 || dcb.ByteSize > 8) return false;
  if (dcb.Parity > SPACEPARITY) return false;
  if (dcb.StopBits > TWOSTOPBITS) return false;
  if (dcb.StopBits == ONE5STOPBITS && dcb.ByteSize != 5) return false;
  if (dcb.StopBits == TWOSTOPBITS && dcb.ByteSize == 5) return false;
  // The limits rely on the order of the enum values: RTS_CONTROL_TOGGLE is 3 and
  // DTR_CONTROL_HANDSHAKE is 2, each just above the highest value accepted here.
  if (dcb.fRtsControl > RTS_CONTROL_HANDSHAKE) return false;
  if (dcb.fDtrControl > DTR_CONTROL_ENABLE) return false;
  // With one character for both, the receiver could not tell stop from go. When neither direction
  // uses them, equal values do no harm and pass.
  if ((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar) return false;
  return true;
}

// LineSettingsOf and ApplyState both decide by this function, so the driver's flow-control flag
// and the choice to leave RTS alone cannot disagree.
bool HardwareFlow(const SerialDCB_t& dcb) { return dcb.fOutxCtsFlow && dcb.fRtsControl == RTS_CONTROL_HANDSHAKE; }

SerialLineSettings_t LineSettingsOf(const SerialDCB_t& dcb) {
  SerialLineSettings_t line;
  line.baud_rate = dcb.BaudRate;
  line.byte_size = dcb.ByteSize;
  line.parity = dcb.Parity;
  // One flag stands for both 1.5 and 2 stop bits. DcbValid ties 1.5 to five data bits, so DcbOf
  // can tell them apart again by the byte size.
  line.two_stop_bits = dcb.StopBits != ONESTOPBIT;
  line.parity_check = dcb.fParity;
  line.hardware_flow = HardwareFlow(dcb);
  line.xon_out = dcb.fOutX;
  line.xon_in = dcb.fInX;
  line.xon_char = dcb.XonChar;
  line.xoff_char = dcb.XoffChar;
  return line;
}

// Builds the first settings shadow from what the driver reports at open. Fields without a
// counterpart in the line settings keep their SerialDCB_t defaults. DTR, and RTS without hardware
// flow, are assumed to be enabled and not read from the lines.
SerialDCB_t DcbOf(const SerialLineSettings_t& line) {
  SerialDCB_t dcb;
  dcb.BaudRate = line.baud_rate;
  dcb.ByteSize = line.byte_size;
  dcb.Parity = line.parity;
  // Two stop bits reported with byte size 5 read back as ONE5STOPBITS, with 8 as TWOSTOPBITS, so
  // the result passes DcbValid's pairing rule.
  dcb.StopBits = !line.two_stop_bits ? ONESTOPBIT : (line.byte_size == 5 ? ONE5STOPBITS : TWOSTOPBITS);
  dcb.fParity = line.parity_check;
  dcb.fOutxCtsFlow = line.hardware_flow;
  dcb.fRtsControl = line.hardware_flow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fOutX = line.xon_out;
  dcb.fInX = line.xon_in;
  dcb.XonChar = line.xon_char;
  dcb.XoffChar = line.xoff_char;
  return dcb;
}

// A modem-line failure that means "this device has no such lines".
bool NoModemLines(int error_number) { return error_number == ENOTTY; }

}  // namespace

// Compares member by member because padding bytes inside the struct have no defined value and
// would spoil a memcmp. A field added to SerialDCB_t has to be added here too.
bool operator==(const SerialDCB_t& a, const SerialDCB_t& b) {
  return a.DCBlength == b.DCBlength && a.BaudRate == b.BaudRate && a.fBinary == b.fBinary &&
         a.fParity == b.fParity && a.fOutxCtsFlow == b.fOutxCtsFlow && a.fOutxDsrFlow == b.fOutxDsrFlow &&
         a.fDtrControl == b.fDtrControl && a.fDsrSensitivity == b.fDsrSensitivity &&
         a.fTXContinueOnXoff == b.fTXContinueOnXoff && a.fOutX == b.fOutX && a.fInX == b.fInX &&
         a.fErrorChar == b.fErrorChar && a.fNull == b.fNull && a.fRtsControl == b.fRtsControl &&
         a.fAbortOnError == b.fAbortOnError && a.wReserved == b.wReserved && a.XonLim == b.XonLim &&
         a.XoffLim == b.XoffLim && a.ByteSize == b.ByteSize && a.Parity == b.Parity && a.StopBits == b.StopBits &&
         a.XonChar == b.XonChar && a.XoffChar == b.XoffChar && a.ErrorChar == b.ErrorChar &&
         a.EofChar == b.EofChar && a.EvtChar == b.EvtChar;
}

bool operator==(const SerialTimeouts_t& a, const SerialTimeouts_t& b) {
  return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
         a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
         a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
         a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
         a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

// SerialPort_t -----------------------------------------------------------

SerialPort_t::SerialPort_t() = default;

// Closing also withdraws this object's address from the fake error source, where it would be left
// dangling.
SerialPort_t::~SerialPort_t() { Close(); }

bool SerialPort_t::Open(uint32_t port_number) {
  if (IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  std::string path;
  if (!ResolveSerialPortPath(port_number, path)) return false;
  return OpenPath(path);
}

// Members are set only once the steps that can fail have succeeded, so a failed open leaves the
// object closed. The fake branch comes first because such a path has no file to open.
bool SerialPort_t::OpenPath(const std::string& device_path) {
  if (IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  if (!IsUsablePath(device_path)) return Fail(ERROR_INVALID_NAME);

  if (IsFakePath(device_path)) {
    std::shared_ptr<SerialFakeState_t> fake;
    {
      std::lock_guard<std::mutex> guard(FakesLock());
      auto found = Fakes().find(device_path.substr(strlen(SERIAL_FAKE_PATH_PREFIX)));
      // Turning the weak pointer into an owning one keeps the state alive after the map lock is
      // released, even if the device object is destroyed in between. A device already gone gives
      // null.
      if (found != Fakes().end()) fake = found->second.lock();
    }
    if (!fake) return Fail(ERROR_FILE_NOT_FOUND);
    std::lock_guard<std::mutex> guard(fake->lock);
    if (fake->open) return Fail(ERROR_ACCESS_DENIED);
    // The port gets its own descriptor for the same socket, so Close can close it while port_end
    // stays for the next open. The duplicate shares the non-blocking mode.
    const int fd = fcntl(fake->port_end, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return FailErrno(errno);
    fake->open = true;
    // Errors injected before the open are dropped; inject them once the port is open.
    fake->errors = 0;
    m_fd = fd;
    m_fake = fake;
    m_path = device_path;
    // Ties the descriptor to this object, so that asking for errors by descriptor alone ends in
    // FakeCommErrors. The registered address must stay valid until Close, which works because the
    // class cannot be copied.
    PlatformSetCommErrorSource(m_fd, &SerialPort_t::FakeCommErrors, this);
    m_dcb = SerialDCB_t();
    m_timeouts = SerialTimeouts_t();
    m_in_queue = m_out_queue = m_mask = 0;
    return true;
  }

  // O_NONBLOCK also keeps open itself from waiting for a carrier, and O_NOCTTY keeps the device
  // from becoming the process's controlling terminal.
  const int fd = open(device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FailBusyOrErrno(errno);
  SerialLineSettings_t line;
  // Reading the settings first turns away a path that is not a terminal before it is locked or
  // changed.
  int error = SerialTermiosGet(fd, line);
  if (error != 0) {
    close(fd);
    return FailErrno(error);
  }
  // The lock comes before TIOCEXCL and raw mode so that a port held by someone else is not
  // altered. For the same reason this exit does not clear the exclusive flag: it may be the
  // holder's. Closing the descriptor releases a lock of our own.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    close(fd);
    return FailBusyOrErrno(error);
  }
  // The settings are read again after the switch to raw mode, so the shadow shows what is now in
  // force and not what the previous user left.
  if (ioctl(fd, TIOCEXCL) != 0 || (error = SerialTermiosMakeRaw(fd)) != 0 ||
      (error = SerialTermiosGet(fd, line)) != 0) {
    // error is still 0 when TIOCEXCL was the step that failed, and its reason is then in errno. It
    // has to be saved before the two calls below, which may overwrite errno.
    if (error == 0) error = errno;
    ioctl(fd, TIOCNXCL);
    close(fd);
    return FailErrno(error);
  }
  PlatformCommErrorBaseline(fd);
  m_fd = fd;
  m_path = device_path;
  m_dcb = DcbOf(line);
  m_timeouts = SerialTimeouts_t();
  m_in_queue = m_out_queue = m_mask = 0;
  return true;
}

void SerialPort_t::Close() {
  // A second Close does nothing, so the destructor may follow an explicit one.
  if (m_fd < 0) return;
  if (m_fake) {
    // Withdrawn before the descriptor is closed, because the system may give the same number to
    // the next file opened.
    PlatformSetCommErrorSource(m_fd, nullptr, nullptr);
    std::lock_guard<std::mutex> guard(m_fake->lock);
    // Closing drops the lines the port drives, as a Windows port does.
    m_fake->open = false;
    // The break count and the applied settings stay, so a test can still look at them after the
    // close.
    m_fake->rts = m_fake->dtr = m_fake->brk = false;
    m_fake->hardware_flow = false;
  } else {
    // The exclusive flag outlives the descriptor on a pseudo-terminal whose
    // other side stays open; the next opener must not find it set.
    ioctl(m_fd, TIOCNXCL);
  }
  close(m_fd);
  m_fd = -1;
  // The guard's block has ended by now. That matters because this may free the state together with
  // the mutex inside it.
  m_fake.reset();
  m_path.clear();
}

bool SerialPort_t::IsOpen() const { return m_fd >= 0; }
int SerialPort_t::Fd() const { return m_fd; }
const std::string& SerialPort_t::DevicePath() const { return m_path; }
bool SerialPort_t::IsFake() const { return m_fake != nullptr; }

bool SerialPort_t::Read(void* buffer, uint32_t size, uint32_t* done) {
  // Cleared ahead of the checks, so the count is 0 on each failure path.
  if (done != nullptr) *done = 0;
  if (m_fd < 0) return Fail(ERROR_INVALID_HANDLE);
  // Must be answered here: read would return 0 for it, and that is taken below as a lost device.
  if (size == 0) return true;
  const ssize_t got = read(m_fd, buffer, size);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ERROR_IO_PENDING);
    return FailErrno(errno);
  }
  // An empty queue ends in the EAGAIN branch above, so zero bytes means the far side has hung up.
  if (got == 0) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  if (done != nullptr) *done = (uint32_t)got;
  return true;
}

bool SerialPort_t::Write(const void* data, uint32_t size, uint32_t* done) {
  if (size == 0) {
    if (done != nullptr) *done = 0;
    // Even an empty write reports a closed port.
    return m_fd >= 0 ? true : Fail(ERROR_INVALID_HANDLE);
  }
  struct iovec one = {const_cast<void*>(data), size};
  return WriteGathered(&one, 1, done);
}

// The transfer may be partial, and the caller sends the rest. With parts of 4 and 10 bytes, a
// *done of 6 means the first part and 2 bytes of the second went out.
bool SerialPort_t::WriteGathered(const struct iovec* parts, int count, uint32_t* done) {
  if (done != nullptr) *done = 0;
  if (m_fd < 0) return Fail(ERROR_INVALID_HANDLE);
  if (count <= 0) return true;
  ssize_t put;
  if (m_fake) {
    struct msghdr message = {};
    message.msg_iov = const_cast<struct iovec*>(parts);
    message.msg_iovlen = (size_t)count;
    // Writing to a socket whose far end has closed raises SIGPIPE, which by default ends the
    // process. MSG_NOSIGNAL turns that into EPIPE, and writev has no such flag.
    put = sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } else {
    put = writev(m_fd, parts, count);
  }
  if (put < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ERROR_IO_PENDING);
    // Kept in a local because errno may change during the call that follows.
    const int error = errno;
    PlatformSetLastErrorFromErrno(error);
    // The far end of a fake device went away: the device is gone.
    if (m_fake && (error == EPIPE || error == ECONNRESET)) PlatformSetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return false;
  }
  if (done != nullptr) *done = (uint32_t)put;
  return true;
}

bool SerialPort_t::GetState(SerialDCB_t& dcb) const {
  if (m_fd < 0) return Fail(ERROR_INVALID_HANDLE);
  dcb = m_dcb;
  return true;
}

bool SerialPort_t::SetState(const SerialDCB_t& dcb) {
  if (m_fd < 0) return Fail(ERROR_INVALID_HANDLE);
  if (!DcbValid(dcb)) return Fail(ERROR_INVALID_PARAMETER);
  if (!ApplyState(dcb)) return false;
  // The shadow changes last. Until then m_dcb holds the previous settings, which ApplyState needs
  // for its way back.
  m_dcb = dcb;
  return true;
}

bool SerialPort_t::ApplyState(const SerialDCB_t& dcb) {
  const bool hardware_flow = HardwareFlow(dcb);
  const bool rts = hardware_flow || dcb.fRtsControl != RTS_CONTROL_DISABLE;
  const bool dtr = dcb.fDtrControl == DTR_CONTROL_ENABLE;
  if (m_fake) {
    std::lock_guard<std::mutex> guard(m_fake->lock);
    // Checked before any field changes, so a refused rate leaves the fake's lines and history as
    // they were.
    if (m_fake->refused_rates.count(dcb.BaudRate) != 0) return Fail(ERROR_INVALID_PARAMETER);
    m_fake->hardware_flow = hardware_flow;
    m_fake->rts = rts;
    m_fake->dtr = dtr;
    m_fake->applied.push_back(dcb);
    return true;
  }

  int error = SerialTermiosSet(m_fd, LineSettingsOf(dcb));
  if (error != 0) return FailErrno(error);
  // Under hardware flow control the driver owns RTS.
  int bits = TIOCM_DTR | (hardware_flow ? 0 : TIOCM_RTS);
  // RTS enabled with DTR disabled and no hardware flow gives raise = RTS and lower = DTR. With
  // hardware flow, RTS is in neither mask and is left to the driver.
  const int raise = (dtr ? TIOCM_DTR : 0) | (!hardware_flow && rts ? TIOCM_RTS : 0);
  const int lower = bits & ~raise;
  // An empty mask skips its call, and ENOTTY counts as success, so a pseudo-terminal accepts the
  // block. Other failures undo the settings.
  if ((raise != 0 && ioctl(m_fd, TIOCMBIS, &raise) != 0 && !NoModemLines(errno)) ||
      (lower != 0 && ioctl(m_fd, TIOCMBIC, &lower) != 0 && !NoModemLines(errno))) {
    error = errno;
    // Leave the driver as the shadow says.
    SerialTermiosSet(m_fd, LineSettingsOf(m_dcb));
    return FailErrno(error);
  }
  return true;
}

bool SerialPort_t::SetupComm(uint32_t in_queue_size, uint32_t out_queue_size) {
  if (m_fd < 0) return Fail(ERROR_INVALID_HANDLE);
  m_in_queue = in_queue_size;
  m_out_queue = out_queue_size;
  return true;
}

void SerialPort_t::GetQueueSizes(uint32_t& in_queue_size, uint32_t& out_queue_size) const {
  in_queue_size = m_in_queue;
  out_queue_size = m_out_queue;
}

bool SerialPort_t::SetTimeouts(const SerialTimeouts_t& timeouts) {
  if (m_fd < 0) return Fail(ERROR_INVALID_HANDLE);
  m_timeouts = timeouts;
  return true;
}

bool SerialPort_t::GetTimeouts(SerialTimeouts_t& timeouts) const {
  if (m_fd < 0) return Fail(ERROR_INVALID_HANDLE);
  timeouts = m_timeouts;
  return true;
}

bool SerialPort_t::SetCommMask(uint32_t mask) {
  if (m_fd < 0) return Fail(ERROR_INVALID_HANDLE);
  m_mask = mask;
  return true;
}

bool SerialPort_t::GetCommMask(uint32_t& mask) const {
  if (m_fd < 0) return Fail(ERROR_INVALID_HANDLE);
  mask = m_mask;
  return true;
}

bool SerialPort_t::GetModemStatus(uint32_t& status) {
  status = 0;
  if (m_fd < 0) return Fail(ERROR_INVALID_HANDLE);
  if (m_fake) {
    std::lock_guard<std::mutex> guard(m_fake->lock);
    // Drops stray bits that a test may have passed to SetInputLines.
    status = m_fake->input_lines & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
    return true;
  }
  int lines = 0;
  if (ioctl(m_fd, TIOCMGET, &lines) != 0) return FailErrno(errno);
  status = ModemBitsFromTiocm(lines);
  return true;
}

// TIOCMBIS and TIOCMBIC take the address of a mask and touch only the lines named in it, so the
// other outputs keep their level.
bool SerialPort_t::ModemIoctl(unsigned long request, int bits) {
  if (ioctl(m_fd, request, &bits) != 0) return FailErrno(errno);
  return true;
}

bool SerialPort_t::EscapeCommFunction(uint32_t function) {
  if (m_fd < 0) return Fail(ERROR_INVALID_HANDLE);
  // Unknown codes are turned away up front, so the default branch of both switches below can only
  // mean CLRBREAK.
  if (function != SETRTS && function != CLRRTS && function != SETDTR && function != CLRDTR &&
      function != SETBREAK && function != CLRBREAK) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (m_fake) {
    // These changes do not reach m_dcb: GetState keeps reporting the block last set, and the next
    // SetState drives RTS and DTR from its own block again.
    std::lock_guard<std::mutex> guard(m_fake->lock);
    switch (function) {
      case SETRTS: m_fake->rts = true; break;
      case CLRRTS: m_fake->rts = false; break;
      case SETDTR: m_fake->dtr = true; break;
      case CLRDTR: m_fake->dtr = false; break;
      case SETBREAK:
        if (!m_fake->brk) ++m_fake->break_count;
        m_fake->brk = true;
        break;
      default: m_fake->brk = false; break;
    }
    return true;
  }
  switch (function) {
    case SETRTS: return ModemIoctl(TIOCMBIS, TIOCM_RTS);
    case CLRRTS: return ModemIoctl(TIOCMBIC, TIOCM_RTS);
    case SETDTR: return ModemIoctl(TIOCMBIS, TIOCM_DTR);
    case CLRDTR: return ModemIoctl(TIOCMBIC, TIOCM_DTR);
    case SETBREAK:
      if (ioctl(m_fd, TIOCSBRK) != 0) return FailErrno(errno);
      return true;
    default:
      if (ioctl(m_fd, TIOCCBRK) != 0) return FailErrno(errno);
      return true;
  }
}

bool SerialPort_t::Purge(uint32_t flags) {
  if (m_fd < 0) return Fail(ERROR_INVALID_HANDLE);
  // A single unknown flag refuses the whole call before any byte is dropped.
  if ((flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const bool input = (flags & PURGE_RXCLEAR) != 0;
  const bool output = (flags & PURGE_TXCLEAR) != 0;
  if (m_fake) {
    // Bytes already handed to the far side cannot be taken back; received
    // ones are read off and dropped.
    if (input) {
      char sink[4096];
      // Reads until the socket is empty (EAGAIN) or the far side is gone (0).
      while (recv(m_fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
    return true;
  }
  const int error = SerialTermiosFlush(m_fd, input, output);
  if (error != 0) return FailErrno(error);
  return true;
}

bool SerialPort_t::ClearCommError(uint32_t* errors, CommStatusBlock_t* status) {
  // Zeroed first, so a caller that ignores the result does not read stale values.
  if (errors != nullptr) *errors = 0;
  if (status != nullptr) *status = CommStatusBlock_t{0, 0, 0};
  if (m_fd < 0) return Fail(ERROR_INVALID_HANDLE);
  return PlatformClearCommError(m_fd, errors, status) != 0;
}

// The error word and status block of a fake device, for PlatformClearCommError.
int SerialPort_t::FakeCommErrors(void* context, uint32_t* errors, CommStatusBlock_t* status) {
  // The context is the pointer OpenPath registered. The queue sizes come from the descriptor
  // itself, so the lock is taken only for the fields shared with the device object.
  SerialPort_t* port = static_cast<SerialPort_t*>(context);
  CommStatusBlock_t block = {0, 0, 0};
  int queued = 0;
  if (ioctl(port->m_fd, FIONREAD, &queued) == 0 && queued > 0) block.cbInQue = (uint32_t)queued;
  queued = 0;
  if (ioctl(port->m_fd, TIOCOUTQ, &queued) == 0 && queued > 0) block.cbOutQue = (uint32_t)queued;
  std::lock_guard<std::mutex> guard(port->m_fake->lock);
  if (port->m_fake->hardware_flow && (port->m_fake->input_lines & MS_CTS_ON) == 0) block.flags |= eCOMSTAT_cts_hold;
  *errors = port->m_fake->errors;
  // Reading and clearing happen under one lock, so bits injected from another thread land either
  // in this report or in the next, and are not lost between the two steps.
  port->m_fake->errors = 0;
  *status = block;
  return 1;
}

// Port map and enumeration ---------------------------------------------------

bool ResolveSerialPortPath(uint32_t port_number, std::string& device_path) {
  device_path.clear();
  if (port_number == 0 || port_number > c_max_port_number) return Fail(ERROR_FILE_NOT_FOUND);
  std::string stored;
  const int found = StoreEntry(port_number, stored);
  // StoreEntry has already set the last error.
  if (found < 0) return false;
  if (found > 0) {
    device_path = stored;
    return true;
  }
  device_path = DefaultPathOf(port_number);
  if (device_path.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  return true;
}

bool SetSerialPortMapping(uint32_t port_number, const std::string& device_path) {
  if (port_number == 0 || port_number > c_max_port_number) return Fail(ERROR_INVALID_PARAMETER);
  const std::string name = ValueNameOf(port_number);
  if (device_path.empty()) {
    const status_t status = RegDeleteValue(eREG_machine, SERIAL_PORT_MAP_KEY, name.c_str());
    // Deleting an entry that is not there counts as done, so a mapping can be removed repeatedly.
    if (status != 0 && ((uint32_t)status & 0x0FFFFFFFu) != ERROR_FILE_NOT_FOUND) return FailFromStatus(status);
    return true;
  }
  if (!IsUsablePath(device_path)) return Fail(ERROR_INVALID_NAME);
  const status_t status = RegSetString(eREG_machine, SERIAL_PORT_MAP_KEY, name.c_str(), device_path.c_str());
  if (status != 0) return FailFromStatus(status);
  return true;
}

// Goes by the name alone and does not ask the store: "/dev/ttyS3" gives 4 even when the store maps
// it to another port.
uint32_t DefaultSerialPortNumber(const std::string& device_path) {
  const std::string prefix = "/dev/";
  if (device_path.compare(0, prefix.size(), prefix) != 0) return 0;
  return DefaultNumberOfName(device_path.substr(prefix.size()));
}

std::vector<SerialPortInfo_t> EnumerateSerialPorts(const SerialScanFolders_t& folders) {
  // Keyed by port number, which both rejects duplicates and yields the ascending order of the
  // result.
  std::map<uint32_t, SerialPortInfo_t> ports;

  std::vector<std::string> names;
  // When the key cannot be read, the scan of the device folder still goes ahead.
  if (RegEnumValues(eREG_machine, SERIAL_PORT_MAP_KEY, names) == 0) {
    for (const std::string& name : names) {
      uint32_t number = 0;
      std::string path;
      // Value names match in any letter case, so "com7" and "COM7" are the same port and the
      // second one is skipped.
      if (!PortNumberOfValueName(name, number) || ports.count(number) != 0) continue;
      if (StoreEntry(number, path) <= 0) continue;
      // The path is listed without a check that it exists. A device mapped here can appear again
      // below under its default number, for example /dev/ttyUSB0 as both COM7 and COM101.
      ports[number] = SerialPortInfo_t{number, path, path + " (COM" + std::to_string(number) + ")"};
    }
  }

  if (DIR* dir = opendir(folders.dev_folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      const uint32_t number = DefaultNumberOfName(name);
      // Zero drops names outside the fixed runs, "." and ".." among them. The second test lets a
      // store entry win over the device that has the same default number.
      if (number == 0 || ports.count(number) != 0) continue;
      const std::string suffix = " (COM" + std::to_string(number) + ")";
      std::string friendly;
      if (name.compare(0, 4, "ttyS") == 0) {
        // The kernel makes ttyS nodes for UARTs that may not be fitted.
        const std::string type = TrimmedFirstLine(folders.sys_tty_folder + "/" + name + "/type");
        // A type that cannot be read comes back as "" and keeps the port in the list; the exact
        // text "0" removes it.
        if (type == "0") continue;
        friendly = "Communications Port" + suffix;
      } else {
        const std::string usb = UsbDeviceName(folders.sys_tty_folder, name);
        friendly = (usb.empty() ? std::string("USB Serial Port") : usb) + suffix;
      }
      ports[number] = SerialPortInfo_t{number, folders.dev_folder + "/" + name, friendly};
    }
    closedir(dir);
  }

  std::vector<SerialPortInfo_t> list;
  list.reserve(ports.size());
  for (auto& entry : ports) list.push_back(entry.second);
  return list;
}

bool FindSerialPortByFriendlyName(const std::string& text, std::string& device_path,
                                  const SerialScanFolders_t& folders) {
  device_path.clear();
  // An empty text would be found at position 0 of any name and so match the first port.
  if (!text.empty()) {
    for (const SerialPortInfo_t& port : EnumerateSerialPorts(folders)) {
      const size_t at = port.friendly_name.find(text);
      if (at == std::string::npos) continue;
      const size_t after = at + text.size();
      if (after < port.friendly_name.size() && port.friendly_name[after] >= '0' && port.friendly_name[after] <= '9') {
        continue;
      }
      device_path = port.device_path;
      return true;
    }
  }
  return Fail(ERROR_FILE_NOT_FOUND);
}

// SerialFakeDevice_t -----------------------------------------------------------

SerialFakeDevice_t::SerialFakeDevice_t(const std::string& name) {
  // A refused name or a failed socket pair leaves m_state null; the other methods test for that
  // and then do nothing or return an empty result.
  if (name.empty()) return;
  auto state = std::make_shared<SerialFakeState_t>();
  state->name = name;
  int ends[2];
  // A stream pair keeps no message boundaries, much as a serial line does not. Both ends are
  // non-blocking, so neither the port nor a test can get stuck on it.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
    PlatformSetLastErrorFromErrno(errno);
    return;
  }
  state->port_end = ends[0];
  state->peer_end = ends[1];
  std::lock_guard<std::mutex> guard(FakesLock());
  auto& fakes = Fakes();
  auto found = fakes.find(name);
  // The name belongs to a live device. The local state is dropped on return, and its destructor
  // closes both sockets.
  if (found != fakes.end() && !found->second.expired()) return;
  fakes[name] = state;
  m_state = state;
}

SerialFakeDevice_t::~SerialFakeDevice_t() {
  if (!m_state) return;
  {
    std::lock_guard<std::mutex> guard(FakesLock());
    auto found = Fakes().find(m_state->name);
    // The comparison makes sure that only this object's own entry is removed.
    if (found != Fakes().end() && found->second.lock() == m_state) Fakes().erase(found);
  }
  // The far end goes now, so a port still open sees the device gone.
  std::lock_guard<std::mutex> guard(m_state->lock);
  if (m_state->peer_end >= 0) {
    close(m_state->peer_end);
    // An open port may keep the state alive after this. The -1 stops the state's destructor from
    // closing the number again, when it might already belong to another file.
    m_state->peer_end = -1;
  }
}

bool SerialFakeDevice_t::Valid() const { return m_state != nullptr; }

std::string SerialFakeDevice_t::Path() const {
  return m_state ? std::string(SERIAL_FAKE_PATH_PREFIX) + m_state->name : std::string();
}

// The descriptor still belongs to the device: callers must not close it, and it ends with this
// object.
int SerialFakeDevice_t::PeerFd() const { return m_state ? m_state->peer_end : -1; }

bool SerialFakeDevice_t::IsOpen() const {
  if (!m_state) return false;
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->open;
}

void SerialFakeDevice_t::SetInputLines(uint32_t ms_bits) {
  if (!m_state) return;
  std::lock_guard<std::mutex> guard(m_state->lock);
  // Replaces the whole set, so lines missing from ms_bits go low. InjectErrors, in contrast, adds
  // to what is there.
  m_state->input_lines = ms_bits;
}

uint32_t SerialFakeDevice_t::OutputLines() const {
  if (!m_state) return 0;
  std::lock_guard<std::mutex> guard(m_state->lock);
  uint32_t lines = 0;
  if (m_state->rts || m_state->hardware_flow) lines |= eSERIAL_FAKE_rts;
  if (m_state->dtr) lines |= eSERIAL_FAKE_dtr;
  if (m_state->brk) lines |= eSERIAL_FAKE_break;
  return lines;
}

uint32_t SerialFakeDevice_t::BreakCount() const {
  if (!m_state) return 0;
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->break_count;
}

void SerialFakeDevice_t::InjectErrors(uint32_t ce_bits) {
  if (!m_state) return;
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->errors |= ce_bits;
}

void SerialFakeDevice_t::RefuseBaudRate(uint32_t rate) {
  if (!m_state) return;
  std::lock_guard<std::mutex> guard(m_state->lock);
  // A refusal matches the exact rate and lasts as long as the device state, across closes and
  // reopens.
  m_state->refused_rates.insert(rate);
}

std::vector<SerialDCB_t> SerialFakeDevice_t::AppliedStates() const {
  if (!m_state) return {};
  std::lock_guard<std::mutex> guard(m_state->lock);
  // Returns a copy made under the lock, so the caller can walk it while the port goes on applying
  // settings.
  return m_state->applied;
}
