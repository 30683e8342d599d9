// The internal UART through the serial-bus driver's store values.
#include "btclientserver/bttransportinternaluart.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <mutex>

#include "platform/oserror.h"
#include "platform/registry.h"
#include "win32support/byteorder.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

namespace {

// Finds, opens and drives the lines of one internal UART per process. Load turns connection id
// pairs from the store into resource paths, resolves each path to a device, opens the UART and
// then the lines, writes the lines to 1 and takes the process-wide hold. After a successful Load
// the zeroing policy is read once and cached; Close and the exit step depend on it. Close gives
// the hold back, and WriteGPIOsToZero works without an object by looking the lines up again. The
// flags shared between objects sit behind one mutex, which is held only for short sections.
const char cServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\TevrinSerialBus";
const char cResourceHubKey[] = "Software\\Corvanta\\Harpwise\\RESOURCEHUB";
const char cHarpwiseKey[] = "Software\\Corvanta\\Harpwise";
const char cDebugKey[] = "Software\\Corvanta\\Harpwise\\DEBUGLOGGING";

// Guards the five flags below. It is not recursive, so a function holding it must not call
// TraceOn, InternalUARTTrace or CurrentPolicy, each of which locks it again.
std::mutex g_lock;
bool g_trace_read = false;
bool g_trace = false;
// Set on the first read even when no policy is found, so a store value changed later has no effect
// until ResetProcessState.
bool g_policy_read = false;
InternalUART_t::Policy_t g_policy = InternalUART_t::ePolicy_unset;
// True from a successful Load until the Close of the object that made it.
bool g_in_use = false;

bool TraceOn() {
  std::lock_guard<std::mutex> hold(g_lock);
  // The store is read once and the answer kept, so tracing costs one lock per call afterwards. A
  // failed read counts as off.
  if (!g_trace_read) {
    g_trace_read = true;
    uint32 value = 0;
    g_trace = RegGetDWORD(eREG_machine, cDebugKey, "InternalUART", value) == 0 && value != 0;
  }
  return g_trace;
}

void ReadPolicy() {
  // The trace takes the lock itself: the text goes out after it is released.
  const char* trace = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_policy_read) return;
    g_policy_read = true;
    // The policy stays ePolicy_unset here, so neither Close nor ZeroAtExitRequested asks for
    // zeroing. This differs from a present key without the value, which means at exit.
    if (!RegKeyExists(eREG_machine, cHarpwiseKey)) return;  // no policy at all
    RegValue_t value;
    // A missing value, one of another type, or one that is not exactly four bytes takes the
    // default instead of failing.
    if (RegGetValue(eREG_machine, cHarpwiseKey, "SetGPIOForInternalUART", value) != 0 || value.type != eREGT_dword ||
        value.data.size() != 4) {
      g_policy = InternalUART_t::ePolicy_at_exit;
      trace = "[Internal UART GPIOs will be set to 0 when Harpwise is closed (Default)]";
    } else {
      // The bytes are decoded low byte first whatever the host order: 01 00 00 00 gives 1, which
      // is neither 0 nor 0xFFFFFFFF and so ends as ePolicy_at_exit.
      const uint32 number = ReadUINT32LittleEndian(value.data.data());
      if (number == 0) {
        g_policy = InternalUART_t::ePolicy_never;
        trace = "[Internal UART GPIOs will not be explicitly set to 0]";
      } else if (number == 0xFFFFFFFF) {
        g_policy = InternalUART_t::ePolicy_on_close;
        trace = "[Internal UART GPIOs will be set to 0 when corresponding transport is closed]";
      } else {
        g_policy = InternalUART_t::ePolicy_at_exit;
        trace = "[Internal UART GPIOs will be set to 0 when Harpwise is closed]";
      }
    }
  }
  if (trace != nullptr) InternalUARTTrace("%s", trace);
}

}  // namespace

void InternalUARTTrace(const char* format, ...) {
  if (!TraceOn()) return;
  char line[512];
  va_list args;
  va_start(args, format);
  // Text beyond 511 characters is cut; vsnprintf still ends the line with a null.
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  LogDebugMessage("%s\n", line);
}

// ---- TevrinSerialBusHelper_t -------------------------------------------------------

bool TevrinSerialBusHelper_t::BuildResourceString(const char* description, const char* high_name, const char* low_name,
                                                  char* buffer, size_t size) {
  if (description == nullptr) {
    InternalUARTTrace("The description parameter was null");
    return false;
  }
  if (high_name == nullptr) {
    InternalUARTTrace("The high connection id registry value name parameter was null");
    return false;
  }
  if (low_name == nullptr) {
    InternalUARTTrace("The low connection id registry value name parameter was null");
    return false;
  }
  if (buffer == nullptr) {
    InternalUARTTrace("The resource string output buffer parameter was null");
    return false;
  }
  // The prefix takes 17 characters, the two ids 16 hex digits and the terminator one, which makes
  // the minimum of 34. The check comes before the store is touched.
  if (size < cMinResourceChars) {
    InternalUARTTrace("The output buffer provided contains less than %u characters", (unsigned)cMinResourceChars);
    return false;
  }
  uint32 high = 0, low = 0;
  // Both halves must be readable; one alone gives no path and leaves the buffer unwritten.
  if (RegGetDWORD(eREG_machine, cServiceKey, high_name, high) != 0 ||
      RegGetDWORD(eREG_machine, cServiceKey, low_name, low) != 0) {
    InternalUARTTrace("Cannot Query %s Connection ID", description);
    return false;
  }
  // Zero padding keeps each half at eight digits, so the halves cannot run together: high 0x1 and
  // low 0x2A end the path with 000000010000002a. ResolveResource uses those digits as a value
  // name.
  snprintf(buffer, size, "\\\\.\\RESOURCE_HUB\\%08x%08x", (unsigned)high, (unsigned)low);
  InternalUARTTrace("Generated %s Connection ID Resource String as '%s'", description, buffer);
  return true;
}

bool TevrinSerialBusHelper_t::GetGPIOResourceStringsFromReg(char* reset, char* wake, char* shutdown,
                                                            bool& has_shutdown) {
  // This early return leaves has_shutdown untouched, so callers set it to false beforehand.
  if (!RegKeyExists(eREG_machine, cServiceKey)) {
    InternalUARTTrace("'TevrinSerialBus' Registry Key Could Not Be Opened");
    return false;
  }
  // Reset and wake are both required, and a failed reset skips the wake lookup, leaving that
  // buffer unwritten. The buffers must hold cResourceChars each, since only pointers arrive here.
  const bool lines = BuildResourceString("GPIO Reset", "GPIOResetConnectionIdHigh", "GPIOResetConnectionIdLow", reset,
                                         cResourceChars) &&
                     BuildResourceString("GPIO BT Wake", "GPIOBtWakeConnectionIdHigh", "GPIOBtWakeConnectionIdLow",
                                         wake, cResourceChars);
  // The shutdown line is optional: its absence fails nothing.
  has_shutdown = BuildResourceString("GPIO Shutdown", "GPIOShutdownConnectionIdHigh", "GPIOShutdownConnectionIdLow",
                                     shutdown, cResourceChars);
  return lines;
}

bool TevrinSerialBusHelper_t::GetAllResourceStringsFromReg(char* uart, char* reset, char* wake, char* shutdown,
                                                           bool& has_shutdown) {
  if (!RegKeyExists(eREG_machine, cServiceKey)) {
    InternalUARTTrace("'TevrinSerialBus' Registry Key Could Not Be Opened");
    return false;
  }
  const bool built =
      BuildResourceString("internal UART", "UARTConnectionIdHigh", "UARTConnectionIdLow", uart, cResourceChars);
  // The GPIO call stands first so that it runs even when the UART string failed; the trace then
  // shows the missing GPIO values too.
  return GetGPIOResourceStringsFromReg(reset, wake, shutdown, has_shutdown) && built;
}

bool TevrinSerialBusHelper_t::ResolveResource(const char* path, std::string& device) {
  const char* prefix = "\\\\.\\RESOURCE_HUB\\";
  if (path == nullptr || strncmp(path, prefix, strlen(prefix)) != 0) return false;
  // What follows the prefix is the value name to look up. An empty text counts as not found, so a
  // true result gives a usable name.
  return RegGetString(eREG_machine, cResourceHubKey, path + strlen(prefix), device) == 0 && !device.empty();
}

bool TevrinSerialBusHelper_t::OpenResourceHandle(const char* path, const char* description, GPIOLine_t** line) {
  std::string device;
  *line = nullptr;
  if (ResolveResource(path, device)) *line = GPIOLineOpen(device.c_str());
  if (*line == nullptr) {
    // With no device name nothing was tried on the platform, so the last error would be stale; a
    // fixed not-found code stands in. Otherwise the code is fetched before the trace call can
    // change it.
    const uint32 error = device.empty() ? (uint32)ERROR_FILE_NOT_FOUND : PlatformGetLastError();
    InternalUARTTrace("Cannot Retrieve %s handle using Path '%s' due to Last Error '%u' (0x%0X)", description, path,
                      (unsigned)error, (unsigned)error);
    return false;
  }
  InternalUARTTrace("Retrieved %s handle using Path '%s'", description, path);
  return true;
}

bool TevrinSerialBusHelper_t::WriteToGPIO(GPIOLine_t* line, const char* description, int value) {
  const bool written = GPIOLineWrite(line, value);
  InternalUARTTrace("%s %s as '%u'", written ? "Wrote" : "Cannot Write", description, (unsigned)value);
  return written;
}

bool TevrinSerialBusHelper_t::WriteToGPIOs(GPIOLine_t* reset, GPIOLine_t* wake, GPIOLine_t* shutdown, int value) {
  bool all = WriteToGPIO(reset, "GPIO Reset", value);
  // The write stands left of the && so that it happens even after an earlier failure; swapping the
  // operands would leave later lines unwritten.
  all = WriteToGPIO(wake, "GPIO BT Wake", value) && all;
  unsigned count = 2;
  // A null shutdown means the platform has no such line and is not an error. The count in the
  // trace is then 2, else 3.
  if (shutdown != nullptr) {
    all = WriteToGPIO(shutdown, "GPIO Shutdown", value) && all;
    count++;
  }
  if (!all) return false;
  InternalUARTTrace("'%u' GPIO %s written as '%u'", count, count == 1 ? "value was" : "values were", (unsigned)value);
  return true;
}

// ---- InternalUART_t ---------------------------------------------------------------------

status_t InternalUART_t::Load(bool& detected) { return Load(detected, nullptr); }

status_t InternalUART_t::Load(bool& detected, const std::function<bool(const std::string&)>& open_uart) {
  detected = false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // detected stays false here, which sends the caller to its COM port. An object that is already
    // loaded is refused in the same way.
    if (g_in_use) return eSTAT_invalid_transport;  // another transport holds it
  }
  char uart[TevrinSerialBusHelper_t::cResourceChars], reset[TevrinSerialBusHelper_t::cResourceChars],
      wake[TevrinSerialBusHelper_t::cResourceChars], shutdown[TevrinSerialBusHelper_t::cResourceChars];
  bool has_shutdown = false;
  if (!TevrinSerialBusHelper_t::GetAllResourceStringsFromReg(uart, reset, wake, shutdown, has_shutdown)) {
    InternalUARTTrace("Cannot Retrieve internal UART Handles");
    return eSTAT_invalid_transport;
  }
  // From here a failure means the hardware is described but unusable, so the caller sees detected
  // true with an error status.
  detected = true;
  std::string device;
  // Without a callback the device is only probed for read and write access, not opened. A port
  // opened by the callback remains the caller's: Close handles just the GPIO lines.
  bool opened = TevrinSerialBusHelper_t::ResolveResource(uart, device) &&
                (open_uart ? open_uart(device) : access(device.c_str(), R_OK | W_OK) == 0);
  if (!opened) InternalUARTTrace("Cannot Retrieve internal UART handle using Path '%s'", uart);
  opened = opened && TevrinSerialBusHelper_t::OpenResourceHandle(reset, "GPIO Reset", &m_reset);
  opened = opened && TevrinSerialBusHelper_t::OpenResourceHandle(wake, "GPIO BT Wake", &m_wake);
  // A shutdown line may be absent from the store, but once it is named there it must open, or the
  // whole Load fails.
  if (opened && has_shutdown)
    opened = TevrinSerialBusHelper_t::OpenResourceHandle(shutdown, "GPIO Shutdown", &m_shutdown);
  if (!opened) {
    InternalUARTTrace("Cannot Retrieve internal UART Handles");
    // m_loaded is still false, so this Close releases whatever lines were opened without applying
    // the policy or clearing g_in_use.
    Close();
    return eSTAT_invalid_transport;
  }
  InternalUARTTrace("Retrieved internal UART Handles");
  if (!TevrinSerialBusHelper_t::WriteToGPIOs(m_reset, m_wake, m_shutdown, 1)) {
    LogDebugMessage("Cannot Load internal UART using TevrinSerialBus path '%s'\n", uart);
    Close();
    return eSTAT_invalid_transport;
  }
  LogDebugMessage("Loaded internal UART using TevrinSerialBus path '%s'\n", uart);
  m_uart_device = device;
  m_loaded = true;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_in_use = true;
  }
  // Called after the lock scope ends because ReadPolicy locks too. A process whose loads all
  // failed keeps ePolicy_unset and requests no zeroing at exit.
  ReadPolicy();
  return eSTAT_ok;
}

void InternalUART_t::Close() {
  // The zeroing needs the open lines, so it comes before they are closed. CurrentPolicy takes the
  // lock itself and must stay outside the locked block below.
  if (m_loaded && CurrentPolicy() == ePolicy_on_close)
    TevrinSerialBusHelper_t::WriteToGPIOs(m_reset, m_wake, m_shutdown, 0);
  GPIOLineClose(m_reset);
  GPIOLineClose(m_wake);
  GPIOLineClose(m_shutdown);
  m_reset = m_wake = m_shutdown = nullptr;
  // Only the object that took the hold gives it back; a second Close, or the destructor of an
  // object that never loaded, leaves another's hold alone.
  if (m_loaded) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_in_use = false;
  }
  m_loaded = false;
  m_uart_device.clear();
}

void InternalUART_t::WriteGPIOsToZero() {
  char reset[TevrinSerialBusHelper_t::cResourceChars], wake[TevrinSerialBusHelper_t::cResourceChars],
      shutdown[TevrinSerialBusHelper_t::cResourceChars];
  bool has_shutdown = false;
  GPIOLine_t *r = nullptr, *w = nullptr, *s = nullptr;
  // The lines are opened afresh since the transport that had them may be gone. The chain stops at
  // the first failure and nothing is written unless every named line opened. The policy is not
  // checked here; ZeroAtExitRequested answers that.
  const bool opened = TevrinSerialBusHelper_t::GetGPIOResourceStringsFromReg(reset, wake, shutdown, has_shutdown) &&
                      TevrinSerialBusHelper_t::OpenResourceHandle(reset, "GPIO Reset", &r) &&
                      TevrinSerialBusHelper_t::OpenResourceHandle(wake, "GPIO BT Wake", &w) &&
                      (!has_shutdown || TevrinSerialBusHelper_t::OpenResourceHandle(shutdown, "GPIO Shutdown", &s));
  if (opened)
    TevrinSerialBusHelper_t::WriteToGPIOs(r, w, s, 0);
  else
    InternalUARTTrace("Cannot retrieve internal UART GPIO handles");
  GPIOLineClose(r);
  GPIOLineClose(w);
  GPIOLineClose(s);
}

InternalUART_t::Policy_t InternalUART_t::CurrentPolicy() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_policy;
}

bool InternalUART_t::ZeroAtExitRequested() { return CurrentPolicy() == ePolicy_at_exit; }

void InternalUART_t::ResetProcessState() {
  // g_in_use is left as it is, because it mirrors a live object and not a cached store value.
  std::lock_guard<std::mutex> hold(g_lock);
  g_trace_read = g_policy_read = false;
  g_trace = false;
  g_policy = ePolicy_unset;
}
