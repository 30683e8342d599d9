#include "btclientserver/bttransportserial.h"

#include <cstdio>
#include <cstring>

#include "platform/oserror.h"
#include "platform/registry.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

namespace {

constexpr uint32 cReadTimeoutConstantMs = 500;
constexpr uint32 cWriteTimeoutConstantMs = 4000;

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

bool SerialTraceEnabled() {
  uint32 value = 0;
  return success(RegGetDWORD(eREG_machine, "Software\\Corvanta\\Harpwise\\DEBUGLOGGING", "InternalUART", value)) &&
         value != 0;
}

// The status of the port call that just failed, refined by the port's error
// word where the failure calls for it.
status_t PortErrorStatus(const SerialPort_t& port) { return ConvertCommErrorToStatus(port.Fd()); }

// Hands the port to the engine until it is ready for the rest of the transfer.
void AwaitPort(DeviceIOOverlapped_t& overlapped, uint8* buffer, int32 size, const SerialPort_t& port, bool write) {
  overlapped.buffer = buffer;
  overlapped.size = size;
  overlapped.pending = true;
  overlapped.event->Watch(port.Fd(), write);
}

// A deadline that is not armed costs two system calls to cancel, on every
// read that has to wait.
void CancelDeadlineIfArmed(DeviceIOReadiness_t* event) {
  if (event->DeadlineArmed()) event->CancelDeadline();
}

// The pending transfer is over, however it ended.
void EndTransfer(DeviceIOOverlapped_t& overlapped) {
  overlapped.event->StopWatching();
  CancelDeadlineIfArmed(overlapped.event);
  overlapped.Clear();
}

// A read that brought bytes: the engine cuts them and, as a rule, starts the
// next read on the same port at once, so the port stays in the readiness set
// instead of leaving it and coming back (three epoll calls a packet); every
// way out of the engine's read loop that starts no read stops the watch.
void EndCompletedRead(DeviceIOOverlapped_t& overlapped) {
  CancelDeadlineIfArmed(overlapped.event);
  overlapped.Clear();
}

}  // namespace

void BTTransportSerial_t::ShiftTimeout_t::TimeoutExpired(uint64 now_us) { m_owner->m_pending_baud_rate = 0; }

BTTransportSerial_t::BTTransportSerial_t(BTTransportOwner_t* owner, const char* identifier, uint8 port_number,
                                         uint32 baud_rate, bool flow_control, bool slip)
    : BTTransport_t(owner, identifier),
      BTDeviceIOHandler_t("SerialTransportRead", "SerialTransportWrite"),
      m_primary_baud_rate(baud_rate),
      m_primary_flow_control(flow_control),
      m_primary_slip(slip),
      m_pending_baud_rate(0),
      m_pending_flow_control(flow_control),
      m_h4(),
      m_break_pending(false),
      m_rx_held_low(false),
      m_timed_reads(false),
      m_framing_fault(false),
      m_trace(SerialTraceEnabled()),
      m_current_baud_rate(0),
      m_shift_timeout(this),
      m_slip(nullptr),
      m_negotiation_enabled(false),
      m_negotiate_when_set(false),
      m_negotiation_clock_khz(0),
      m_dtr_as_bt_wake_state(this),
      m_rts_toggle(this),
      m_rts_toggle_remembered(0),
      m_rts_toggle_hold(nullptr),
      m_event_triggers(2) {
  m_event_triggers.AddItem(ReadTrigger());
  m_event_triggers.AddItem(WriteTrigger());

  // A rate of 0 would divide by zero in the line-time arithmetic, and the
  // protocol value cannot carry one outside 75..8,000,000.
  if (port_number >= 250 || baud_rate < cBTTS_min_baud_rate || baud_rate > cBTTS_max_baud_rate) {
    m_init_status = eSTAT_invalid_transport;
    return;
  }
  bool detected = false;
  if (success(LoadTevrinSerialBusInfo(detected))) {
    PurgeInput();
    LogInfo("Transport opened");
    return;
  }
  if (detected) {
    // The driver is there but its UART or lines are not usable: no fallback
    // to the COM port, which may be another device altogether.
    Trace("Detected Tevrin Serial Bus registries but initialization attempt was unsuccessful");
    CloseDevice();
    m_init_status = eSTAT_invalid_transport;
    return;
  }
  Trace("Using Default Method of Loading Serial Transport");
  if (!m_port.Open(port_number)) {
    const uint32 error = PlatformGetLastError();
    m_init_status = ConvertLastErrorToStatus();
    if (error == ERROR_FILE_NOT_FOUND) {
      char text[16];
      snprintf(text, sizeof(text), "COM%u", (unsigned)port_number);
      std::string path;
      if (FindSerialPortByFriendlyName(text, path) && m_port.OpenPath(path)) m_init_status = eSTAT_ok;
    }
  }
  if (success(m_init_status)) {
    PurgeInput();
    LogInfo("Transport opened");
  }
}

void BTTransportSerial_t::PurgeInput() {
  // What waits in the line belongs to no packet this transport has seen the
  // start of (a burst of garbage, the rest of a packet cut short): reading
  // it would only repeat the framing fault.
  m_port.Purge(PURGE_RXABORT | PURGE_RXCLEAR);
  m_framing_fault = false;
}

BTTransportSerial_t::~BTTransportSerial_t() {
  ASSERT_TEXT(!m_port.IsOpen(), "m_device_handle == INVALID_HANDLE_VALUE");
  DropSlipLayer();
  if (m_port.IsOpen()) Restart(false);
}

void BTTransportSerial_t::DropSlipLayer() {
  if (m_slip == nullptr) return;
  SLIPHandler_t* layer = m_slip;
  m_slip = nullptr;
  layer->ResetLink();
  delete layer;
}

void BTTransportSerial_t::Trace(const char* format, ...) {
  if (!m_trace) return;
  va_list args;
  va_start(args, format);
  char buffer[1024];
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  LogDebugMessage("%s\n", buffer);
}

status_t BTTransportSerial_t::VerifySameSettings(uint32 baud_rate, bool flow_control, bool slip) const {
  if (baud_rate != m_primary_baud_rate) return eSTAT_com_open_rate_mismatch;
  if (flow_control != m_primary_flow_control) return eSTAT_com_open_flow_mismatch;
  if (slip != m_primary_slip) return eSTAT_com_open_slip_mismatch;
  ASSERT_FAILED("Transport identifier should have matched");
  return eSTAT_unknown_error;
}

// ---- protocol ---------------------------------------------------------------------

status_t BTTransportSerial_t::SetProtocolForDeviceType(const TranProtocol_t& protocol, const char* features,
                                                      const TranProtocol_t& previous, bool closing,
                                                      BTCommandContainer_t* request) {
  Trace("+ BTTransportSerial_t::SetProtocolForDeviceType");
  Trace("Protocol : Baud Rate '%u', Flow Control '%s', Slip '%s'", protocol.BaudRate(),
        TrueFalse(protocol.FlowControl()), TrueFalse(protocol.Slip()));
  Trace("Previous Protocol : Baud Rate '%u', Flow Control '%s', Slip '%s'", previous.BaudRate(),
        TrueFalse(previous.FlowControl()), TrueFalse(previous.Slip()));
  Trace("Pending : Baud Rate '%u', Flow Control '%s', Slip '%s'", m_pending_baud_rate,
        TrueFalse(m_pending_flow_control), TrueFalse(m_primary_slip));
  Trace("Primary : Baud Rate '%u', Flow Control '%s', Slip '%s'", m_primary_baud_rate,
        TrueFalse(m_primary_flow_control), TrueFalse(m_primary_slip));
  Trace("Features : '%s'", features != nullptr ? features : "");
  Trace("Flush Termination Command OK : '%s'", TrueFalse(closing));

  TranProtocol_t resolved = protocol;
  if (resolved.BaudRate() == 0) {
    if (m_pending_baud_rate != 0) {
      resolved.SetBaudRate(m_pending_baud_rate);
      resolved.SetFlowControl(m_pending_flow_control);
      resolved.SetSlip(m_primary_slip);
    } else if (previous.BaudRate() != 0) {
      resolved.SetBaudRate(previous.BaudRate());
      resolved.SetFlowControl(previous.FlowControl());
      resolved.SetSlip(previous.Slip());
    } else {
      resolved.SetBaudRate(m_primary_baud_rate);
      resolved.SetFlowControl(m_primary_flow_control);
      resolved.SetSlip(m_primary_slip);
    }
  }
  m_pending_baud_rate = 0;
  if (m_shift_timeout.TimeoutActive()) m_shift_timeout.Cancel();

  if (resolved.Slip() && resolved.Protocol() == eBTTP_download) {
    Trace("- BTTransportSerial_t::SetProtocolForDeviceType 1");
    return eSTAT_wrong_protocol;
  }
  ASSERT_TEXT(resolved.BaudRate() != 0, "protocol.BaudRate() != 0");
  if (resolved.BaudRate() == 0) return eSTAT_invalid_transport;
  StoreProtocol(resolved);

  if (previous == resolved) {
    // Nothing changes on the port. Reading that had stopped (a framing error,
    // the end of a rate change that did not happen) starts again, so that a
    // protocol reported as set is also served.
    status_t status = eSTAT_ok;
    if (resolved.Protocol() != eBTTP_idle && !WaitingForRead()) {
      if (m_framing_fault) PurgeInput();
      status = AttemptRead();
    }
    Trace("- BTTransportSerial_t::SetProtocolForDeviceType 2");
    return status == eSTAT_io_pending ? (status_t)eSTAT_ok : status;
  }

  if (!resolved.Slip() || resolved.Protocol() == eBTTP_idle) DropSlipLayer();
  // The download machine changes the line's flow control between the boot
  // code's announcement and the records: what the boot code sent meanwhile
  // is the machine's to judge, not to be lost with the old settings.
  Restart(closing, previous.Protocol() == eBTTP_download && resolved.Protocol() == eBTTP_download);

  if (features != nullptr) {
    const status_t status = ParseFeatures(features);
    if (!success(status)) {
      Trace("Status: '%u' (0x%X)", (unsigned)status, (unsigned)status);
      Trace("- BTTransportSerial_t::SetProtocolForDeviceType 3");
      return status;
    }
  }

  if (resolved.Protocol() == eBTTP_idle) {
    Trace("- BTTransportSerial_t::SetProtocolForDeviceType 4");
    return eSTAT_ok;
  }

  // The Three-Wire layer comes before the port settings: with it the port
  // runs software flow control. Its first SYNC waits in the write queue.
  if (resolved.Slip()) {
    if (m_slip == nullptr)
      m_slip = new SLIPHandler_t(this, resolved.BaudRate(), request);
    else
      m_slip->SetBaudRate(resolved.BaudRate());
  }

  if (resolved.BaudRate() != previous.BaudRate() || resolved.FlowControl() != previous.FlowControl() ||
      m_current_baud_rate == 0) {
    status_t status = SetupSerialConfig(resolved.BaudRate(), resolved.FlowControl());
    if (!success(status)) {
      Trace("Status: '%u' (0x%X)", (unsigned)status, (unsigned)status);
      Trace("- BTTransportSerial_t::SetProtocolForDeviceType 5");
      return status;
    }
    const bool mask_set = m_port.SetCommMask(EV_RXCHAR | EV_TXEMPTY);
    if (!mask_set && IsInternalUART()) Trace("- SetCommMask Failed... Attempting to proceed anyway");
    if (!mask_set && !IsInternalUART()) {
      status = PortErrorStatus(m_port);
      Trace("- BTTransportSerial_t::SetProtocolForDeviceType 6");
      return status;
    }
    m_current_baud_rate = resolved.BaudRate();
    SerialTimeouts_t timeouts;
    timeouts.WriteTotalTimeoutMultiplier = LineTimeMultiplierMs();
    timeouts.WriteTotalTimeoutConstant = cWriteTimeoutConstantMs;
    m_timed_reads = false;
    if (!m_port.SetTimeouts(timeouts)) {
      status = PortErrorStatus(m_port);
      Trace("- BTTransportSerial_t::SetProtocolForDeviceType 7");
      return status;
    }
    if (m_negotiate_when_set) {
      status = NegotiateUARTSettings();
      if (!success(status)) {
        Trace("Status: '%u' (0x%X)", (unsigned)status, (unsigned)status);
        Trace("- BTTransportSerial_t::SetProtocolForDeviceType 8");
        return status;
      }
    }
  }

  if (m_framing_fault) PurgeInput();
  status_t status = AttemptRead();
  if (status == eSTAT_io_pending) status = eSTAT_ok;
  Trace("- BTTransportSerial_t::SetProtocolForDeviceType 9");
  return status;
}

status_t BTTransportSerial_t::SetupSerialConfig(uint32 baud_rate, bool flow_control) {
  Trace("+ BTTransportSerial_t::SetupSerialConfig");
  if (!m_port.SetupComm(10000, 4096)) return PortErrorStatus(m_port);
  SerialDCB_t dcb;
  dcb.DCBlength = 28;
  dcb.BaudRate = baud_rate;
  dcb.fBinary = true;
  dcb.fParity = false;
  dcb.fOutxCtsFlow = flow_control;
  dcb.fOutxDsrFlow = false;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = false;
  dcb.fTXContinueOnXoff = false;
  dcb.fOutX = m_slip != nullptr;
  dcb.fInX = m_slip != nullptr;
  dcb.fErrorChar = false;
  dcb.fNull = false;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  // The internal UART's driver does not clear an aborted transfer.
  dcb.fAbortOnError = !IsInternalUART();
  dcb.wReserved = 0;
  dcb.XonLim = 7000;
  dcb.XoffLim = 5000;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.XonChar = m_slip != nullptr ? 0x11 : 0;
  dcb.XoffChar = m_slip != nullptr ? 0x13 : 0;
  dcb.ErrorChar = 0;
  dcb.EofChar = 0;
  dcb.EvtChar = 0;
  Trace(" -> flow_control: '%s'", TrueFalse(flow_control));
  Trace(" -  BaudRate: '%u'", baud_rate);
  Trace(" -  fBinary: '%s'", TrueFalse(dcb.fBinary));
  Trace(" -  fParity: '%s'", TrueFalse(dcb.fParity));
  Trace(" -  fOutxCtsFlow: '%s'", TrueFalse(dcb.fOutxCtsFlow));
  Trace(" -  fOutxDsrFlow: '%s'", TrueFalse(dcb.fOutxDsrFlow));
  Trace(" -  fDtrControl: '%u'", (unsigned)dcb.fDtrControl);
  Trace(" -  fDsrSensitivity: '%s'", TrueFalse(dcb.fDsrSensitivity));
  Trace(" -  fTXContinueOnXoff: '%s'", TrueFalse(dcb.fTXContinueOnXoff));
  Trace(" -  fOutX: '%s'", TrueFalse(dcb.fOutX));
  Trace(" -  fInX: '%s'", TrueFalse(dcb.fInX));
  Trace(" -  fErrorChar: '%s'", TrueFalse(dcb.fErrorChar));
  Trace(" -  fNull: '%s'", TrueFalse(dcb.fNull));
  Trace(" -  fRtsControl: '%u'", (unsigned)dcb.fRtsControl);
  Trace(" -  fAbortOnError: '%s'", TrueFalse(dcb.fAbortOnError));
  Trace(" -  XonLim: '%u'", (unsigned)dcb.XonLim);
  Trace(" -  XoffLim: '%u'", (unsigned)dcb.XoffLim);
  Trace(" -  ByteSize: '%u'", (unsigned)dcb.ByteSize);
  Trace(" -  Parity: '%u'", (unsigned)dcb.Parity);
  Trace(" -  StopBits: '%u'", (unsigned)dcb.StopBits);
  Trace(" -  XonChar: '%u'", (unsigned)(uint8)dcb.XonChar);
  Trace(" -  XoffChar: '%u'", (unsigned)(uint8)dcb.XoffChar);
  if (!m_port.SetState(dcb)) {
    const uint32 error = PlatformGetLastError();
    Trace("Cannot SetCommState due to Last Error '%u' (0x%0X)", error, error);
    return PortErrorStatus(m_port);
  }
  return eSTAT_ok;
}

status_t BTTransportSerial_t::ParseFeatures(const char* features) {
  const char* p = features;
  if (p == nullptr) return eSTAT_ok;
  while (*p != '\0') {
    if (strncmp(p, "NokByteFlow", 11) == 0) {
      m_h4.byte_flow = true;
      p += 11;
    } else if (strncmp(p, "NokTestMode", 11) == 0) {
      m_h4.test_mode = true;
      p += 11;
    } else if (strncmp(p, "NokSUNeg", 8) == 0 || strncmp(p, "NokDeferSUNeg", 13) == 0) {
      const bool defer = p[3] == 'D';
      p += defer ? 13 : 8;
      // A clock in MHz with at most one point and three decimals, held in kHz.
      uint64 khz = 0;
      int32 digits = 0;
      int32 decimals = -1;
      while ((*p >= '0' && *p <= '9') || *p == '.') {
        if (*p == '.') {
          if (decimals >= 0) return eSTAT_unsupported_protocol_feature;
          decimals = 0;
        } else {
          if (decimals >= 0 && ++decimals > 3) return eSTAT_unsupported_protocol_feature;
          khz = khz * 10 + (uint64)(*p - '0');
          if (khz > 100000000) return eSTAT_unsupported_protocol_feature;
          digits++;
        }
        p++;
      }
      if (digits == 0) return eSTAT_unsupported_protocol_feature;
      for (int32 d = decimals < 0 ? 0 : decimals; d < 3; d++) khz *= 10;
      if (khz > 0xFFFF || khz < 1000) return eSTAT_unsupported_protocol_feature;
      m_h4.byte_flow = true;
      m_negotiation_enabled = true;
      if (!defer) m_negotiate_when_set = true;
      m_negotiation_clock_khz = (uint16)khz;
    } else {
      return eSTAT_unsupported_protocol_feature;
    }
    if (*p == '\0') break;
    if (*p == ',') p++;
    if (*p == ' ') p++;
  }
  return eSTAT_ok;
}

void BTTransportSerial_t::SetPendingBaudRate(uint32 baud_rate, uint32 milliseconds) {
  m_pending_baud_rate = baud_rate;
  m_pending_flow_control = m_primary_flow_control;
  if (m_shift_timeout.TimeoutActive()) m_shift_timeout.Cancel();
  TimeoutManager_t* manager = Owner()->TimeoutManager();
  if (manager != nullptr) m_shift_timeout.Schedule(manager, GetSystemTimeUs() + (uint64)milliseconds * 1000);
}

void BTTransportSerial_t::RestoreConfirmedBaudRate() {
  m_pending_baud_rate = m_primary_baud_rate;
  m_pending_flow_control = m_primary_flow_control;
}

void BTTransportSerial_t::CloseDevice() {
  Trace("+ BTTransportSerial_t::CloseDevice");
  if (m_shift_timeout.TimeoutActive()) m_shift_timeout.Cancel();
  if (m_rts_toggle.TimeoutActive()) {
    m_rts_toggle.Cancel();
    FinishToggleRTS();
  }
  if (m_dtr_as_bt_wake_state.TimeoutActive()) m_dtr_as_bt_wake_state.Cancel();
  if (IsInternalUART())
    Trace("Deferred Read Pending '%s', Deferrred Write Pending '%s'", TrueFalse(WaitingForRead()),
          TrueFalse(WaitingForWrite()));
  DropSlipLayer();
  Restart(false);
  CloseTevrinSerialBusGPIO();
  m_port.Close();
  m_current_baud_rate = 0;
  Trace("- BTTransportSerial_t::CloseDevice");
}

status_t BTTransportSerial_t::LoadTevrinSerialBusInfo(bool& detected) {
  const status_t status =
      m_internal_uart.Load(detected, [this](const std::string& device) { return m_port.OpenPath(device); });
  if (!success(status)) return status;
  if (InternalUART_t::ZeroAtExitRequested()) Owner()->RequestGPIOZeroingAtExit();
  return eSTAT_ok;
}

void BTTransportSerial_t::CloseTevrinSerialBusGPIO() { m_internal_uart.Close(); }

status_t BTTransportSerial_t::EnableRawByteMode(bool on) {
  m_raw_byte_mode = on;
  return eSTAT_ok;
}

void BTTransportSerial_t::HandleDeviceReset() { AbortWritesOnReset(); }

void BTTransportSerial_t::HandleDisconnection(uint16 handle) {
  ASSERT(Protocol().Protocol() == eBTTP_hci);
  AbortACLWritesOfHandle(handle);
}

// ---- reading ----------------------------------------------------------------------

uint32 BTTransportSerial_t::LineTimeMultiplierMs() const {
  const uint32 rate = m_current_baud_rate != 0 ? m_current_baud_rate : Protocol().BaudRate();
  if (rate == 0) return 0;
  const uint32 bytes_per_second = (rate + 7) / 8;
  return bytes_per_second == 0 ? 0 : 1000 / bytes_per_second;
}

bool BTTransportSerial_t::SetReadTimeouts(bool timed) {
  if (timed == m_timed_reads) return true;
  SerialTimeouts_t timeouts;
  m_port.GetTimeouts(timeouts);
  timeouts.ReadIntervalTimeout = 0;
  timeouts.ReadTotalTimeoutMultiplier = timed ? LineTimeMultiplierMs() : 0;
  timeouts.ReadTotalTimeoutConstant = timed ? cReadTimeoutConstantMs : 0;
  if (!m_port.SetTimeouts(timeouts)) return false;
  m_timed_reads = timed;
  return true;
}

void BTTransportSerial_t::DropBreakByte(uint8* bytes, int32& count) {
  if (!m_break_pending || count <= 0) return;
  memmove(bytes, bytes + 1, (size_t)(count - 1));
  count--;
  m_break_pending = false;
}

bool BTTransportSerial_t::InitiateRead(uint8* destination, int32 bytes_wanted, status_t& status, int32& bytes_read,
                                       DeviceIOOverlapped_t& overlapped, bool first_byte) {
  bytes_read = 0;
  m_framing_fault = false;
  // The rest of a packet comes within the line's time-out in HCI framing.
  // The boot code's answers are judged by the download machine, whose own
  // time-outs bound the wait for their rest: a pause inside an answer is no
  // end of input there.
  const bool timed = !first_byte && Protocol().Protocol() != eBTTP_download;
  if (!SetReadTimeouts(timed)) {
    status = PortErrorStatus(m_port);
    return false;
  }
  // The first byte of a frame is waited for without a time-out, the rest
  // with one; a read takes what the line holds at once, so the first read
  // may as well ask for what the cut wants (a Three-Wire frame's delimiter
  // and header together) instead of one byte and a call of its own.
  const int32 wanted = bytes_wanted;
  uint32 done = 0;
  if (m_port.Read(destination, (uint32)wanted, &done)) {
    int32 count = (int32)done;
    DropBreakByte(destination, count);
    bytes_read = count;
    status = eSTAT_ok;
    return true;
  }
  if (PlatformGetLastError() == ERROR_IO_PENDING) {
    AwaitPort(overlapped, destination, wanted, m_port, false);
    // Under the Three-Wire layer a timed read that runs out only starts the
    // same read again (the parser waits for a frame's rest or drops it by
    // its own rules), so the wait needs no deadline: arming and cancelling
    // one cost two timer calls a frame.
    if (m_timed_reads && m_slip == nullptr)
      overlapped.event->ArmDeadline(((uint64)cReadTimeoutConstantMs + (uint64)LineTimeMultiplierMs() * (uint64)wanted) * 1000);
    else
      CancelDeadlineIfArmed(overlapped.event);
    status = eSTAT_io_pending;
    return false;
  }
  status = ReadErrorStatus();
  return false;
}

status_t BTTransportSerial_t::ReadErrorStatus() {
  const status_t status = PortErrorStatus(m_port);
  if (status == eSTAT_comm_break && m_rx_held_low) {
    LogInfo("Break condition detected");
    m_break_pending = true;
  }
  return status;
}

bool BTTransportSerial_t::RetryTransfer(DeviceIOOverlapped_t& overlapped, bool write, status_t& status,
                                        int32& count) {
  count = 0;
  if (!overlapped.pending) {
    status = eSTAT_io_incomplete;
    return false;
  }
  uint32 done = 0;
  const bool transferred = write ? m_port.Write(overlapped.buffer, (uint32)overlapped.size, &done)
                                 : m_port.Read(overlapped.buffer, (uint32)overlapped.size, &done);
  if (transferred) {
    count = (int32)done;
    if (!write) DropBreakByte(overlapped.buffer, count);
    if (write || count <= 0)
      EndTransfer(overlapped);
    else
      EndCompletedRead(overlapped);
    status = eSTAT_ok;
    return true;
  }
  if (PlatformGetLastError() == ERROR_IO_PENDING) {
    if (overlapped.event->DeadlinePassed()) {
      // The time-out ran out: the transfer ends with what it has, nothing.
      // Under the Three-Wire layer that only means reading again: the
      // parser waits for a frame's rest or drops it by the rules.
      EndTransfer(overlapped);
      if (!write && m_slip != nullptr) {
        status = eSTAT_read_again;
        return false;
      }
      status = eSTAT_ok;
      return true;
    }
    status = eSTAT_io_pending;
    return false;
  }
  EndTransfer(overlapped);
  status = write ? PortErrorStatus(m_port) : ReadErrorStatus();
  return false;
}

bool BTTransportSerial_t::GetReadCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status,
                                                  int32& bytes_read) {
  return RetryTransfer(overlapped, false, status, bytes_read);
}

int32 BTTransportSerial_t::ReadAheadBytes() const {
  constexpr int32 cSlipReadAhead = 4096;
  return m_slip != nullptr && m_slip->State() == SLIPHandler_t::eLS_active ? cSlipReadAhead : 0;
}

bool BTTransportSerial_t::ReadOnAfterCutPacket() {
  if (Protocol().Protocol() == eBTTP_idle || !m_port.IsOpen()) return false;
  PurgeInput();
  return true;
}

status_t BTTransportSerial_t::ProcessReadData(uint8* buffer, int32 count, int32& bytes_used) {
  if (m_slip != nullptr) return m_slip->ParseReceivedBytes(buffer, count, bytes_used);
  const status_t status = ParseH4Packet(buffer, count, bytes_used);
  // Reading ends here unless the engine skips the packet and reads on (which
  // clears the mark again).
  if (status < 0 && status != eSTAT_stop_cutting) m_framing_fault = true;
  return status;
}

status_t BTTransportSerial_t::SlipDeliver(uint8 type, const uint8* payload, int32 length) {
  switch (type) {
    case cSLIP_type_event: {
      TimeStamp_t now;
      GetSystemTimeUs(&now);
      HandleEvent(payload, now);
      return eSTAT_ok;
    }
    case cSLIP_type_acl:
      BTTransportACL_t::HandleACLDataReceived(payload, length);
      return eSTAT_ok;
    case cSLIP_type_sco:
      HandleSCODataReceived(payload, length);
      return eSTAT_ok;
    case cSLIP_type_diag:
      HandleDiagEventReceived(payload, length);
      return eSTAT_ok;
    default:
      return eSTAT_unsupported_packet_type;
  }
}

void BTTransportSerial_t::SlipWriteDirect(const uint8* bytes, int32 count) {
  uint32 done = 0;
  m_port.Write(bytes, (uint32)count, &done);
}

bool BTTransportSerial_t::SendSleepRequest() { return m_slip != nullptr && m_slip->SendSleep(); }

bool BTTransportSerial_t::WritesGathered(const TransportWriteRequest_t* request) const {
  return m_slip != nullptr && request->DataContext() == (uint16)(cBDC_slip_frame | cBDC_tx);
}

bool BTTransportSerial_t::InitiateGatheredWrite(const struct iovec* parts, int32 count, int32& bytes_written) {
  bytes_written = 0;
  // A held-low receive line and DTR as wake act around each request.
  if (m_rx_held_low || m_dtr_as_bt_wake_state.Enabled()) return false;
  uint32 done = 0;
  if (!m_port.WriteGathered(parts, count, &done)) return false;
  bytes_written = (int32)done;
  return true;
}

void BTTransportSerial_t::PrepareWrite(TransportWriteRequest_t* request) {
  if (m_slip != nullptr) m_slip->RefreshAck(request);
}

status_t BTTransportSerial_t::ParseH4Packet(uint8* bytes, int32 count, int32& bytes_used) {
  bytes_used = 0;
  const BTTransportProtocol_t protocol = Protocol().Protocol();
  if (protocol == eBTTP_hci) {
    H4Cut_t cut;
    const status_t status = H4CutPacket(bytes, count, m_h4, cut);
    if (status != 0) return status;
    bytes_used = cut.length;
    switch (cut.type) {
      case cH4_event:
      case cH4_vendor: {
        TimeStamp_t now;
        GetSystemTimeUs(&now);
        if (!HandleEvent(bytes + 1, now) && !m_raw_byte_mode) return eSTAT_stop_cutting;
        return eSTAT_ok;
      }
      case cH4_acl:
        BTTransportACL_t::HandleACLDataReceived(bytes + 1, cut.packet_length);
        return eSTAT_ok;
      case cH4_sco:
        HandleSCODataReceived(bytes + 1, cut.packet_length);
        return eSTAT_ok;
      case cH4_diag:
        HandleDiagEventReceived(bytes + 1, cut.packet_length);
        return eSTAT_ok;
      default:
        bytes_used = 0;
        return eSTAT_unsupported_packet_type;
    }
  }
  if (protocol == eBTTP_download) {
    if (m_h4.byte_flow && count < 4) return 4;
    if (count <= 0) return 1;
    status_t status = ReceiveDownloadData(bytes, count, bytes_used);
    if (m_h4.byte_flow) {
      if (status > 0 && (status & 1)) status++;
      if (status == 0 && (bytes_used & 1)) bytes_used++;
    }
    if (bytes_used > count) bytes_used = count;
    if (bytes_used < 0) bytes_used = 0;
    return status;
  }
  return eSTAT_wrong_protocol;
}

// ---- writing ----------------------------------------------------------------------

bool BTTransportSerial_t::InitiateWrite(const uint8* bytes, int32 count, status_t& status, int32& bytes_written,
                                        DeviceIOOverlapped_t& overlapped, uint16 data_context) {
  bytes_written = 0;
  if (m_rx_held_low) {
    status = ReleaseUPRXLow();
    if (!success(status)) return false;
  }
  const bool wake = m_dtr_as_bt_wake_state.Enabled();
  if (wake) {
    status = m_dtr_as_bt_wake_state.InitiatingWrite(count);
    if (!success(status)) return false;
  }
  uint32 done = 0;
  if (m_port.Write(bytes, (uint32)count, &done)) {
    bytes_written = (int32)done;
    status = eSTAT_ok;
    if (wake) m_dtr_as_bt_wake_state.WriteCompleted();
    return true;
  }
  if (PlatformGetLastError() == ERROR_IO_PENDING) {
    overlapped.data_context = data_context;
    AwaitPort(overlapped, const_cast<uint8*>(bytes), count, m_port, true);
    overlapped.event->ArmDeadline(((uint64)cWriteTimeoutConstantMs + (uint64)LineTimeMultiplierMs() * (uint64)count) *
                                  1000);
    status = eSTAT_io_pending;
    return false;
  }
  status = PortErrorStatus(m_port);
  return false;
}

bool BTTransportSerial_t::GetWriteCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status,
                                                   int32& bytes_written) {
  const bool done = RetryTransfer(overlapped, true, status, bytes_written);
  if (done && m_dtr_as_bt_wake_state.State() == DTRasBT_WAKEStateMachine_t::eDTRS_sending)
    m_dtr_as_bt_wake_state.WriteCompleted();
  return done;
}

void BTTransportSerial_t::QueueH4(TransportWriteRequest_t* request) {
  if (request->Size() > 0 && H4NeedsPad(m_h4, request->Data()[0], request->Size())) {
    const bool padded = request->AppendByte(0);
    ASSERT(padded);
  }
  QueueWrite(request);
}

void BTTransportSerial_t::WriteHCICommandPacket(const uint8* packet, BTCommandContainer_t* request, bool pti8) {
  if (pti8 && !m_h4.byte_flow && !m_h4.test_mode) {
    Owner()->CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
    return;
  }
  const int32 length = packet[2];
  if (m_slip != nullptr) {
    m_slip->SendHCICommand(packet, length + 3, request);
    return;
  }
  TransportWriteRequest_t* write = AllocateWriteRequest(
      length + 4, (uint16)(cBDC_hci_command | cBDC_tx | cBDC_includes_uart_tran_header), request);
  uint8* data = write->Data();
  data[0] = pti8 ? cH4_vendor : cH4_command;
  memcpy(data + 1, packet, (size_t)length + 3);
  QueueH4(write);
}

void BTTransportSerial_t::WriteACLPacket(TransportWriteRequest_t* request) {
  ASSERT(request->DataContext() == (cBDC_acl_data | cBDC_tx | cBDC_includes_uart_tran_header) &&
         request->Size() >= 1 && request->Data()[0] == cH4_acl);
  if (m_slip != nullptr) {
    m_slip->SendACL(request);
    return;
  }
  QueueH4(request);
}

void BTTransportSerial_t::WriteSCOPacket(const uint8* packet, int32 size) {
  if (packet == nullptr || size < 3) return;
  int32 length = packet[2] + 3;
  if (length > size) length = size;
  if (m_slip != nullptr) {
    m_slip->SendSCO(packet, length);
    return;
  }
  TransportWriteRequest_t* write =
      AllocateWriteRequest(length + 1, (uint16)(cBDC_sco_data | cBDC_tx | cBDC_includes_uart_tran_header), nullptr);
  write->Data()[0] = cH4_sco;
  memcpy(write->Data() + 1, packet, (size_t)length);
  QueueH4(write);
}

void BTTransportSerial_t::WriteDiagPacket(const uint8* bytes, int32 count, BTCommandContainer_t* request) {
  if (count < 0 || (count > 0 && bytes == nullptr)) count = 0;
  if (m_slip != nullptr) {
    m_slip->SendDiag(bytes, count, request);
    return;
  }
  const uint16 context = (uint16)(cBDC_diag_command | cBDC_tx | cBDC_includes_uart_tran_header);
  // A message shorter than 4 bytes on the line is followed by the filler
  // 07 00, which goes out in the message's own write: the log shows the
  // message alone, not the filler as a command of its own.
  const bool filler = count + 1 < 4;
  TransportWriteRequest_t* write = AllocateWriteRequest(count + 1 + (filler ? 2 : 0), context, request);
  write->Data()[0] = cH4_diag;
  if (count > 0) memcpy(write->Data() + 1, bytes, (size_t)count);
  if (filler) {
    write->Data()[count + 1] = cH4_diag;
    write->Data()[count + 2] = 0;
    write->SetLoggedSize(count + 1);
  }
  QueueWrite(write);
}

void BTTransportSerial_t::WriteDownloadRequest(TransportWriteRequest_t* request) {
  ASSERT(request->DataContext() & cBDC_tx);
  if (m_h4.byte_flow && (request->Size() & 1)) {
    const bool padded = request->AppendByte(0);
    ASSERT(padded);
  }
  QueueWrite(request);
}

void BTTransportSerial_t::FlushReceivedDownloadData(const TimeStamp_t& timestamp) {
  ASSERT(Protocol().Protocol() == eBTTP_download);
  FlushReadBytesToLog(cBDC_download_protocol_violation, timestamp);
}

status_t BTTransportSerial_t::WriteRawBytes(const uint8* bytes, int32 count, BTCommandContainer_t* request) {
  if (!m_raw_byte_mode) return eSTAT_wrong_protocol;
  TransportWriteRequest_t* write = AllocateWriteRequest(count, (uint16)(cBDC_raw_bytes | cBDC_tx), request);
  if (count > 0) memcpy(write->Data(), bytes, (size_t)count);
  QueueWrite(write);
  return eSTAT_ok;
}
