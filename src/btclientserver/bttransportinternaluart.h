#pragma once
// The internal UART of a platform whose controller sits behind the stack's
// serial-bus driver, with its reset, BT wake and (optional) shutdown lines.
// The driver's store values (machine scope) give a connection id pair per
// resource:
//   "SYSTEM\CurrentControlSet\Services\TevrinSerialBus"
//     "UARTConnectionIdHigh"/"UARTConnectionIdLow", "GPIOResetConnectionIdHigh"/...Low,
//     "GPIOBtWakeConnectionIdHigh"/...Low, "GPIOShutdownConnectionIdHigh"/...Low (numbers)
// Each pair names the resource "\\.\RESOURCE_HUB\%08x%08x", which on Linux is
// looked up in
//   "Software\Corvanta\Harpwise\RESOURCEHUB", value "<the 16 hex digits>" (text):
//   the UART's device path ("/dev/ttyS4") or a GPIO line ("gpiochip0:17";
//   "fake:<name>" in tests).
// "Software\Corvanta\Harpwise" value "SetGPIOForInternalUART" says when the
// lines go low again: 0 never, 0xFFFFFFFF when the transport closes, else (or
// absent) when the program ends. "Software\Corvanta\Harpwise\DEBUGLOGGING"
// value "InternalUART" (non-zero) traces every step to the debug output.
// Only one transport of the process holds the internal UART at a time.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/gpioline.h"
#include "win32support/supportdefs.h"

// A trace line when the "InternalUART" debug-logging value is set.
void InternalUARTTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

class TevrinSerialBusHelper_t {
 public:
  enum : size_t {
    cMinResourceChars = 34,
    cResourceChars = 64
  };
  static bool BuildResourceString(const char* description, const char* high_name, const char* low_name, char* buffer,
                                  size_t size);
  static bool GetAllResourceStringsFromReg(char* uart, char* reset, char* wake, char* shutdown, bool& has_shutdown);
  static bool GetGPIOResourceStringsFromReg(char* reset, char* wake, char* shutdown, bool& has_shutdown);
  // The device the resource path stands for (the UART's path or a line's name).
  static bool ResolveResource(const char* path, std::string& device);
  static bool OpenResourceHandle(const char* path, const char* description, GPIOLine_t** line);
  static bool WriteToGPIO(GPIOLine_t* line, const char* description, int value);
  static bool WriteToGPIOs(GPIOLine_t* reset, GPIOLine_t* wake, GPIOLine_t* shutdown, int value);
};

// What a serial transport holds of the internal UART.
class InternalUART_t {
 public:
  enum Policy_t {
    ePolicy_unset,
    ePolicy_never,
    ePolicy_on_close,
    ePolicy_at_exit
  };

  InternalUART_t() = default;
  ~InternalUART_t() { Close(); }
  InternalUART_t(const InternalUART_t&) = delete;
  InternalUART_t& operator=(const InternalUART_t&) = delete;

  // 0 when the internal UART is ready (its lines high); detected says
  // whether the driver's values exist at all (without them the transport
  // uses its COM port). Another transport holding it: not detected.
  status_t Load(bool& detected);
  // The same with the UART opened by the caller (the serial transport's
  // port), between the resources' lookup and the lines' opening.
  status_t Load(bool& detected, const std::function<bool(const std::string&)>& open_uart);
  bool Loaded() const { return m_loaded; }
  const std::string& UARTDevicePath() const { return m_uart_device; }
  // The transport closes: the policy's zeroing, the lines closed, the
  // internal UART free for the next transport.
  void Close();
  // At program end when the policy says so (the server's zero-at-exit).
  static void WriteGPIOsToZero();
  static Policy_t CurrentPolicy();
  static bool ZeroAtExitRequested();
  // Forgets what was read once per process (tests).
  static void ResetProcessState();

 private:
  GPIOLine_t* m_reset = nullptr;
  GPIOLine_t* m_wake = nullptr;
  GPIOLine_t* m_shutdown = nullptr;
  std::string m_uart_device;
  bool m_loaded = false;
};
