#pragma once
// The Bluetooth controller drivers of the USB and SDIO transports, as one
// small layer with the driver's requests: a device is opened by its driver
// name (several opens of one device share it), and every exchange is one
// synchronous control request (code, input bytes, output bytes, bytes
// returned), failing with a Win32-style error left as the last error.
//
// Device names
// ------------
//   "\\.\TevrinUSB-<c>"     USB driver device number c - '0' (0 to 39)
//   "\\.\TevrinSDIO-<x>"    an SDIO device (one or two characters)
//   "usb:<bus>-<port>[.<port>...]"  a USB device by its bus and port chain
//   "sim:<socket path>"     a simulated device behind a Unix socket
// A driver name is looked up first in the store, machine scope:
//   key   "Software\Corvanta\Harpwise\DRIVERDEVICES"
//   value "TevrinUSB-0" (text) = a device name of the last two forms.
// Without an entry, "\\.\TevrinUSB-<c>" is the USB Bluetooth controller
// (class E0/01/01 on the device or its first interface) that the driver table
// numbers c: controllers take the lowest free number in the order in which
// they are first seen, and keep it until they are unplugged. SDIO devices
// exist only through store entries (user space has no SDIO bus).
//
// Backends
// --------
// USB devices go through libusb: commands as class control transfers on
// endpoint 0, events from the interrupt IN endpoint, ACL data on the bulk
// endpoints, diagnostics on a vendor interface's bulk endpoints when the
// device has one. The layer counts the driver statistics itself. Simulated
// devices exchange framed requests with the simulated vendor controller
// (tools/simvc): every request goes there, the packets it sends are queued
// per read request here.
//
// Reads (the four GET requests) take a 32-bit wait in milliseconds and end
// with ERROR_TIMEOUT when nothing arrived in that time; a device that went
// away fails every request with ERROR_DEVICE_NOT_CONNECTED.
#include <cstdint>
#include <string>
#include <vector>

// The machine-scope store key that maps driver names to devices.
#define BT_DRIVER_DEVICE_MAP_KEY "Software\\Corvanta\\Harpwise\\DRIVERDEVICES"

// The driver requests (buffered-method control codes of device type 0x22).
enum : uint32_t {
  IOCTL_TevrinUSB_SEND_ACL = 0x222274,
  IOCTL_TevrinUSB_SEND_CMD = 0x222278,
  IOCTL_TevrinUSB_GET = 0x22227C,
  IOCTL_TevrinUSB_GET_EVENT = 0x222280,
  IOCTL_TevrinUSB_GET_STATS = 0x222284,
  IOCTL_TevrinUSB_CLEAR_STATS = 0x222288,
  IOCTL_TevrinUSB_SEND_SCO = 0x2222B8,
  IOCTL_TevrinUSB_GET_SCO = 0x2222BC,
  IOCTL_TevrinUSB_SET_EXCLUSIVE = 0x2222C0,
  IOCTL_TevrinUSB_QUERY_SCO = 0x2222CC,
  IOCTL_TevrinUSB_ADD_SCO = 0x2222D0,
  IOCTL_TevrinUSB_REMOVE_SCO = 0x2222D4,
  IOCTL_TevrinUSB_START = 0x2222DC,
  IOCTL_TevrinUSB_QUERY_DIAG = 0x2222E8,
  IOCTL_TevrinUSB_SEND_DIAG = 0x2222EC,
  IOCTL_TevrinUSB_GET_DIAG = 0x2222F0,
  IOCTL_TevrinUSB_GET_PDO_NAME = 0x222300,
};

// The statistics records' sizes.
enum : uint32_t {
  cUSBDriverStatsSize = 244,
  cSDIODriverStatsSize = 56
};

// One open of a driver device. Requests may come from several threads at
// once (a reader per channel, the writer); Close makes reads that are
// blocked end within their wait.
class BTDriverHandle_t {
 public:
  virtual ~BTDriverHandle_t() = default;
  // DeviceIoControl: true with *returned bytes written to out; false with
  // the error set as the last error (and *returned 0).
  virtual bool Control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                       uint32_t* returned) = 0;
};

// CreateFile for a driver name: the handle, or null with the last error set
// (ERROR_FILE_NOT_FOUND for a name that names no present device).
BTDriverHandle_t* BTDriverOpen(const char* name);
// CloseHandle.
void BTDriverClose(BTDriverHandle_t* handle);

// The device a driver name stands for ("usb:..." or "sim:..."), after the
// store and the driver table; false with the Win32 error when none.
bool BTDriverResolveName(const char* name, std::string& device, uint32_t& error);

// The folder that holds the kernel's device tree ("/sys", or
// $HARPWISE_SYSFS_ROOT for tests that build a tree of their own).
std::string BTDriverSysfsRoot();

// ---- the USB driver table --------------------------------------------------
// Rescans the USB devices and returns the sysfs name ("1-2.3") of each driver
// number 0..39 ("" for a free number).
std::vector<std::string> USBDriverTableRefresh();
// Forgets every number (tests that rebuild their device tree).
void USBDriverTableReset();
// Whether the sysfs device (e.g. "1-2.3") is a Bluetooth controller.
bool USBSysfsDeviceIsBTController(const std::string& device);

// ---- backends (usbdriver_sim.cpp, usbdriver_libusb.cpp) -------------------
BTDriverHandle_t* BTDriverOpenSimulated(const std::string& socket_path);
BTDriverHandle_t* BTDriverOpenLibusb(const std::string& port_chain);
