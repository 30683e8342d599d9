#pragma once
// Serial ports shaped after what the serial transport does with a Windows COM
// port: open by port number, a settings block set field by field (the DCB),
// stored time-outs, modem lines, break, purge and the error word. Data moves
// through a non-blocking descriptor whose readiness the caller polls.
//
// Every call that fails returns false and leaves the reason as the last error
// (platform/oserror.h). A read or write that would block fails with
// ERROR_IO_PENDING: poll Fd() and try again.
//
// Port numbers and device paths
// -----------------------------
// "COM<n>" is looked up first in the store, machine scope:
//   key   "Software\Corvanta\Harpwise\COMPORTS"
//   value "COM<n>" (text) = the device path, e.g. "COM7" = "/dev/pts/5".
// A device path is absolute, or "fake:<name>" for an in-process fake port
// (SerialFakeDevice_t below). A port without a store entry maps by a fixed
// rule that does not depend on which devices are present:
//   COM1..COM100   /dev/ttyS0..ttyS99
//   COM101..COM175 /dev/ttyUSB0..ttyUSB74
//   COM176..COM249 /dev/ttyACM0..ttyACM73
// Numbers outside 1..255 name no port.
//
// Opening
// -------
// O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, then TIOCEXCL and
// flock(LOCK_EX | LOCK_NB): a port that another handle (in this or another
// process) holds fails with ERROR_ACCESS_DENIED, as a Windows COM port does. The
// line is put in raw mode (no echo, no line editing, no translation, 8 data
// bits, receiver on, modem-control lines ignored for carrier) and the settings
// shadow starts from what the driver reports. A path that is not a terminal
// fails with ERROR_INVALID_FUNCTION.
//
// Settings
// --------
// SetState applies the whole block. Any non-zero baud rate goes to the driver
// as is (termios2 with BOTHER); 0 is refused with ERROR_INVALID_PARAMETER.
// Linux has one switch for RTS/CTS hardware flow control, so CRTSCTS is on
// only when fOutxCtsFlow is set AND fRtsControl is RTS_CONTROL_HANDSHAKE;
// otherwise RTS is driven by the port: raised for RTS_CONTROL_ENABLE and for
// HANDSHAKE without CTS output flow, lowered for RTS_CONTROL_DISABLE. DTR is
// raised for DTR_CONTROL_ENABLE and lowered for DTR_CONTROL_DISABLE.
// RTS_CONTROL_TOGGLE and DTR_CONTROL_HANDSHAKE have no Linux form and are
// refused with ERROR_INVALID_PARAMETER. fOutX/fInX become IXON/IXOFF with
// XonChar/XoffChar. fOutxDsrFlow, fDsrSensitivity, fTXContinueOnXoff,
// fErrorChar, fNull, fAbortOnError, XonLim, XoffLim, ErrorChar, EofChar and
// EvtChar are kept in the shadow only. Where the device has no modem lines (a
// pseudo-terminal: ENOTTY), SetState still succeeds; the explicit line calls
// (GetModemStatus, EscapeCommFunction) report the failure. GetState returns
// the shadow as last set.
//
// Queue sizes (SetupComm), the event mask (SetCommMask) and the time-outs
// (SetTimeouts) are accepted and remembered for the caller; the driver's
// queues are its own, and time-outs are the caller's deadlines to keep.
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/serialport_errors.h"

// The machine-scope store key that maps port numbers to device paths.
#define SERIAL_PORT_MAP_KEY "Software\\Corvanta\\Harpwise\\COMPORTS"
// The prefix of the device path of an in-process fake port.
#define SERIAL_FAKE_PATH_PREFIX "fake:"

// fDtrControl values.
enum : uint8_t { DTR_CONTROL_DISABLE = 0, DTR_CONTROL_ENABLE = 1, DTR_CONTROL_HANDSHAKE = 2 };
// fRtsControl values.
enum : uint8_t {
  RTS_CONTROL_DISABLE = 0,
  RTS_CONTROL_ENABLE = 1,
  RTS_CONTROL_HANDSHAKE = 2,
  RTS_CONTROL_TOGGLE = 3
};
// Parity values.
enum : uint8_t { NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4 };
// StopBits values.
enum : uint8_t { ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2 };

// The port settings block, field by field as the Windows DCB has them.
struct SerialDCB_t {
  uint32_t DCBlength = 28;
  uint32_t BaudRate = 9600;
  bool fBinary = true;
  bool fParity = false;  // check parity on input
  bool fOutxCtsFlow = false;
  bool fOutxDsrFlow = false;
  uint8_t fDtrControl = DTR_CONTROL_ENABLE;
  bool fDsrSensitivity = false;
  bool fTXContinueOnXoff = false;
  bool fOutX = false;
  bool fInX = false;
  bool fErrorChar = false;
  bool fNull = false;
  uint8_t fRtsControl = RTS_CONTROL_ENABLE;
  bool fAbortOnError = false;
  uint16_t wReserved = 0;
  uint16_t XonLim = 2048;
  uint16_t XoffLim = 512;
  uint8_t ByteSize = 8;  // 5..8
  uint8_t Parity = NOPARITY;
  uint8_t StopBits = ONESTOPBIT;  // ONE5STOPBITS only with 5 data bits, TWOSTOPBITS not with 5
  char XonChar = 0x11;
  char XoffChar = 0x13;  // must differ from XonChar when fOutX or fInX is set
  char ErrorChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
};
bool operator==(const SerialDCB_t& a, const SerialDCB_t& b);

// The port time-outs, in milliseconds, as the Windows COMMTIMEOUTS has them.
struct SerialTimeouts_t {
  uint32_t ReadIntervalTimeout = 0;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;
};
bool operator==(const SerialTimeouts_t& a, const SerialTimeouts_t& b);

// GetModemStatus bits.
enum : uint32_t { MS_CTS_ON = 0x0010, MS_DSR_ON = 0x0020, MS_RING_ON = 0x0040, MS_RLSD_ON = 0x0080 };
// EscapeCommFunction codes.
enum : uint32_t { SETRTS = 3, CLRRTS = 4, SETDTR = 5, CLRDTR = 6, SETBREAK = 8, CLRBREAK = 9 };
// Purge flags. The abort flags have nothing to abort (no I/O is ever queued
// inside the port) and are accepted.
enum : uint32_t { PURGE_TXABORT = 0x0001, PURGE_RXABORT = 0x0002, PURGE_TXCLEAR = 0x0004, PURGE_RXCLEAR = 0x0008 };
// SetCommMask bits the system uses (remembered only).
enum : uint32_t { EV_RXCHAR = 0x0001, EV_TXEMPTY = 0x0004 };

class SerialFakeState_t;

class SerialPort_t {
 public:
  SerialPort_t();
  ~SerialPort_t();  // closes the port
  SerialPort_t(const SerialPort_t&) = delete;
  SerialPort_t& operator=(const SerialPort_t&) = delete;

  // Opens "COM<number>" through the map above. A port that does not exist
  // fails with ERROR_FILE_NOT_FOUND; one held elsewhere with
  // ERROR_ACCESS_DENIED. Fails with ERROR_INVALID_HANDLE when already open.
  bool Open(uint32_t port_number);
  // Opens a device path (absolute, or "fake:<name>") directly.
  bool OpenPath(const std::string& device_path);
  void Close();
  bool IsOpen() const;
  // The descriptor to poll: readable when bytes wait, writable when the
  // output has room. -1 when closed.
  int Fd() const;
  const std::string& DevicePath() const;
  bool IsFake() const;

  // Non-blocking transfer. True with *done (> 0 unless size is 0) bytes
  // moved. Nothing to read / no room: false with ERROR_IO_PENDING. A read at
  // the end of the data (the far side hung up) and a write to a fake device
  // that is gone fail with ERROR_DEVICE_NOT_CONNECTED; a terminal that hung
  // up fails writes with ERROR_IO_DEVICE (EIO).
  bool Read(void* buffer, uint32_t size, uint32_t* done);
  bool Write(const void* data, uint32_t size, uint32_t* done);
  // As Write, for several buffers in one call, in order; *done counts across
  // them.
  bool WriteGathered(const struct iovec* parts, int count, uint32_t* done);

  bool GetState(SerialDCB_t& dcb) const;
  // On failure the shadow and the driver keep their previous settings.
  bool SetState(const SerialDCB_t& dcb);
  bool SetupComm(uint32_t in_queue_size, uint32_t out_queue_size);
  void GetQueueSizes(uint32_t& in_queue_size, uint32_t& out_queue_size) const;
  bool SetTimeouts(const SerialTimeouts_t& timeouts);
  bool GetTimeouts(SerialTimeouts_t& timeouts) const;
  bool SetCommMask(uint32_t mask);
  bool GetCommMask(uint32_t& mask) const;

  // MS_ bits of the lines the far side drives (TIOCMGET). A device without
  // modem lines fails with ERROR_INVALID_FUNCTION (ENOTTY).
  bool GetModemStatus(uint32_t& status);
  // SETRTS/CLRRTS/SETDTR/CLRDTR (TIOCMBIS/TIOCMBIC), SETBREAK/CLRBREAK
  // (TIOCSBRK/TIOCCBRK). Unknown codes: ERROR_INVALID_PARAMETER; no modem
  // lines: ERROR_INVALID_FUNCTION.
  bool EscapeCommFunction(uint32_t function);
  // PURGE_RXCLEAR drops received bytes not yet read, PURGE_TXCLEAR bytes
  // written and not yet sent (tcflush).
  bool Purge(uint32_t flags);
  // Reads and clears the error word (CE_ bits, serialport_errors.h) and fills
  // the status block (either pointer may be null). False when the device
  // keeps no error counters (a pseudo-terminal); then both are 0 and the last
  // error is left as it was, so that the caller still sees the error of the
  // call that failed before. PlatformClearCommError(Fd()) gives the same
  // answer, for a fake device too.
  bool ClearCommError(uint32_t* errors, CommStatusBlock_t* status);

 private:
  bool ApplyState(const SerialDCB_t& dcb);
  static int FakeCommErrors(void* context, uint32_t* errors, CommStatusBlock_t* status);
  bool ModemIoctl(unsigned long request, int bits);

  int m_fd = -1;
  std::string m_path;
  std::shared_ptr<SerialFakeState_t> m_fake;
  SerialDCB_t m_dcb;
  SerialTimeouts_t m_timeouts;
  uint32_t m_in_queue = 0;
  uint32_t m_out_queue = 0;
  uint32_t m_mask = 0;
};

// Port map and enumeration ---------------------------------------------------

// The device path of "COM<number>": the store entry, else the fixed rule.
// False with ERROR_FILE_NOT_FOUND for a number outside 1..255 and with
// ERROR_INVALID_NAME for a store entry that is neither absolute nor a fake.
bool ResolveSerialPortPath(uint32_t port_number, std::string& device_path);
// Writes (or, with an empty path, deletes) the store entry of a port.
bool SetSerialPortMapping(uint32_t port_number, const std::string& device_path);
// The number the fixed rule gives a device path (/dev/ttyS3 → 4), or 0.
uint32_t DefaultSerialPortNumber(const std::string& device_path);

struct SerialPortInfo_t {
  uint32_t number = 0;       // the N of "COM<N>"
  std::string device_path;   // what Open(number) opens
  std::string friendly_name; // e.g. "Communications Port (COM1)", "FT232R USB UART (COM101)"
};

// Where enumeration looks; tests point it at folders of their own.
struct SerialScanFolders_t {
  std::string dev_folder = "/dev";
  std::string sys_tty_folder = "/sys/class/tty";
};

// The ports present, sorted by number (device_path of a scanned device is in
// folders.dev_folder): the store entries first resolved, then
// the /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* devices whose number has no store
// entry. A ttyS device that the driver reports as having no UART (sysfs "type"
// 0) is left out. Friendly names:
//   ttyS                "Communications Port (COM<n>)"
//   ttyUSB, ttyACM      "<manufacturer> <product> (COM<n>)" from the USB
//                       device's sysfs strings; "USB Serial Port (COM<n>)"
//                       when they cannot be read
//   store entry         "<device path> (COM<n>)"
std::vector<SerialPortInfo_t> EnumerateSerialPorts(const SerialScanFolders_t& folders = SerialScanFolders_t());

// The device path of the first port (in EnumerateSerialPorts order) whose
// friendly name holds text at a place not followed by a digit (so "COM1" does
// not match "... (COM12)"). False with ERROR_FILE_NOT_FOUND when none does.
bool FindSerialPortByFriendlyName(const std::string& text, std::string& device_path,
                                  const SerialScanFolders_t& folders = SerialScanFolders_t());

// Fake port ------------------------------------------------------------------

// Output line bits of a fake device (what the port drives).
enum : uint32_t { eSERIAL_FAKE_rts = 0x01, eSERIAL_FAKE_dtr = 0x02, eSERIAL_FAKE_break = 0x04 };

// An in-process serial device that "fake:<name>" opens, for what a
// pseudo-terminal cannot do: the lines the far side drives, the lines and the
// break the port drives, and injected line errors. Its data path is a stream
// socket pair: PeerFd() is the far end. The device stays openable while this
// object lives; a port still open when it goes reads the end of the data
// (ERROR_DEVICE_NOT_CONNECTED). Closing the port drops RTS, DTR and break. Thread
// safe: a test may drive it while another thread uses the port.
class SerialFakeDevice_t {
 public:
  // The name must be non-empty and not in use by another live fake device.
  explicit SerialFakeDevice_t(const std::string& name);
  ~SerialFakeDevice_t();
  SerialFakeDevice_t(const SerialFakeDevice_t&) = delete;
  SerialFakeDevice_t& operator=(const SerialFakeDevice_t&) = delete;

  bool Valid() const;         // false when the name was refused
  std::string Path() const;   // "fake:<name>"
  int PeerFd() const;         // non-blocking; bytes written here are read from the port and back
  bool IsOpen() const;        // a port holds the device

  // MS_ bits the far side drives (CTS, DSR, RING, RLSD).
  void SetInputLines(uint32_t ms_bits);
  // eSERIAL_FAKE_ bits the port drives now. RTS under hardware flow control
  // counts as raised.
  uint32_t OutputLines() const;
  // How often the port started a break.
  uint32_t BreakCount() const;
  // CE_ bits that the next ClearCommError reports (and clears); they add up.
  void InjectErrors(uint32_t ce_bits);
  // SetState with this baud rate fails with ERROR_INVALID_PARAMETER, as a
  // driver does for a rate its UART cannot make.
  void RefuseBaudRate(uint32_t rate);
  // Every settings block applied successfully, oldest first.
  std::vector<SerialDCB_t> AppliedStates() const;

 private:
  std::shared_ptr<SerialFakeState_t> m_state;
};
