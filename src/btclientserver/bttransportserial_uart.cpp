// What the serial transport does beyond framing: the UART settings
// negotiation that moves a controller from its fixed low rate to the
// operating rate, the direct transfers it uses, and the modem-line controls
// ('urxL', 'dtrH', 'dtrW', 'dtrR', 'drts', 'rcts', 'trts').
#include <poll.h>

#include <cstdio>
#include <cstring>

#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/bttransportserial.h"
#include "platform/diagnostics.h"
#include "platform/oserror.h"
#include "win32support/assertsupport.h"
#include "win32support/usererrorsupport.h"

namespace {

// Small fixed-size transfers go straight to the port and poll while it is not ready, and the rate
// negotiation is built on them as a request, an answer check, a rate change and a second exchange
// at the new rate. Most line controls read the port's current settings, change the RTS field alone
// and write them back, so other settings survive; DTR and break are switched directly. A timed RTS
// toggle is split in two: ToggleRTS flips the line and stores the old setting, and the timer's
// FinishToggleRTS puts it back and completes the request. Everything else sleeps or polls on the
// calling thread, so nothing else runs there meanwhile.
constexpr int cDirectTransferWaitMs = 250;
constexpr uint32 cNegotiationDivisorBase = 384000000;
constexpr int32 cCTSLooks = 6;
constexpr uint32 cCTSLookGapMs = 20;
constexpr uint32 cStrobeMs = 250;

// Meant to be called right after a port call has failed, to turn that failure into a status.
status_t PortError(const SerialPort_t& port) { return ConvertCommErrorToStatus(port.Fd()); }

// Waits until the port can take (write) or give (read) bytes.
bool WaitForPort(const SerialPort_t& port, bool write) {
  pollfd p = {port.Fd(), (short)(write ? POLLOUT : POLLIN), 0};
  // A hang-up or line error also makes poll return above 0; the caller then repeats the transfer
  // and gets the real error from it.
  return poll(&p, 1, cDirectTransferWaitMs) > 0;
}

}  // namespace

// ---- direct transfers ----------------------------------------------------------------

status_t BTTransportSerial_t::WriteBytesNow(const uint8* bytes, int32 count) {
  // Zero bytes is valid and succeeds without touching the port.
  if (count < 0 || count > 255) return eSTAT_invalid_parameter;
  int32 done = 0;
  // The port may take only part of the bytes, so the rest is offered again from the new position.
  // The 250 ms limit restarts with each wait, so a slow transfer of several parts can last longer
  // in total.
  while (done < count) {
    uint32 n = 0;
    if (m_port.Write(bytes + done, (uint32)(count - done), &n)) {
      if ((int32)n > count - done) {
        ASSERT((int32)n <= count - done);
        return eSTAT_unknown_error;
      }
      done += (int32)n;
      continue;
    }
    // ERROR_IO_PENDING only means the port is not ready yet; any other error ends the transfer,
    // though earlier parts may already have gone out.
    if (PlatformGetLastError() != ERROR_IO_PENDING) return PortError(m_port);
    if (!WaitForPort(m_port, true)) return ConvertCertainErrorToStatus(ERROR_TIMEOUT);
  }
  return eSTAT_ok;
}

status_t BTTransportSerial_t::ReadBytesNow(uint8* buffer, int32 count) {
  if (count < 0 || count > 255) return eSTAT_invalid_parameter;
  int32 done = 0;
  while (done < count) {
    uint32 n = 0;
    if (m_port.Read(buffer + done, (uint32)(count - done), &n)) {
      if ((int32)n > count - done) {
        ASSERT((int32)n <= count - done);
        return eSTAT_unknown_error;
      }
      // A successful read of nothing is the end of the line. Without this return the loop would
      // never advance.
      if (n == 0) return ConvertCertainErrorToStatus(ERROR_HANDLE_EOF);
      done += (int32)n;
      continue;
    }
    if (PlatformGetLastError() != ERROR_IO_PENDING) return PortError(m_port);
    if (!WaitForPort(m_port, false)) return ConvertCertainErrorToStatus(ERROR_TIMEOUT);
  }
  return eSTAT_ok;
}

// ---- negotiation ----------------------------------------------------------------------

status_t BTTransportSerial_t::NegotiateUARTSettings() {
  SerialDCB_t dcb;
  if (!m_port.GetState(dcb)) return PortError(m_port);
  // Kept apart because dcb.BaudRate is overwritten with trial rates below, while both the divisor
  // and the final switch need the operating rate.
  const uint32 operating = dcb.BaudRate;
  if (operating == 0) return eSTAT_invalid_parameter;

  // The answers must reach ReadBytesNow, so an engine transfer still waiting is ended first; the
  // flag makes the success path start reading again.
  const bool restart_reading = WaitingForRead() || WaitingForWrite();
  if (restart_reading) Restart(false);

  // A clock of 26000 kHz gives 26,000,000 / 320 = 81,250 baud. The product is taken unsigned, and
  // the largest 16-bit clock still fits in 32 bits.
  const int32 nominal_exact = (int32)((uint32)m_negotiation_clock_khz * 1000u / 320u);
  LogText("Requested negotiation baud rate %d", nominal_exact);
  int32 nominal = nominal_exact;
  int32 offset = 0;
  for (;;) {
    dcb.BaudRate = (uint32)(nominal + offset);
    if (m_port.SetState(dcb)) {
      if (offset == 0)
        LogText("Negotiating at baud rate %d", nominal);
      else
        LogText("Negotiating at baud rate %d instead of %d (constrained by PC UART)", nominal + offset, nominal);
      break;
    }
    // A refused rate is first rounded down to a multiple of 10, for example 40,625 to 40,620, and
    // tried again before the search moves away from it.
    if (nominal % 10 != 0) {
      nominal -= nominal % 10;
    } else if (offset == 0) {
      offset = 10;
    } else if (offset < nominal / 20) {
      // The sign alternates and the distance grows by 10 after each pair: from 81,250 the trials
      // are 81,260, 81,240, 81,270, 81,230 and so on, until the distance reaches a twentieth of
      // the nominal rate, about 5 percent.
      offset = -offset;
      if (offset > 0) offset += 10;
    } else {
      LogText("PC UART rejected baud rates %d - %d around negotiation rate %d", nominal - offset, nominal + offset,
              nominal);
      return PortError(m_port);
    }
  }

  // A low operating rate cannot be told in the 16-bit field: refused, never
  // asserted, since the rate comes from the identifier a user typed.
  const uint32 divisor = (operating / 2 + cNegotiationDivisorBase) / operating;
  // Adding half the rate rounds the quotient to the nearest whole number: 115,200 gives 3333,
  // which is sent as 0x05, 0x0D. A rate of 4800 would need 80,000, which does not fit.
  if (divisor > 0xFFFF) return eSTAT_invalid_parameter;

  LogInfo("Sending negotiation request");
  const uint8 request[12] = {0x06, 0x0A, 0x00, (uint8)(divisor & 0xFF), (uint8)(divisor >> 8), 0x00, 0x00, 0x4C,
                             (uint8)(m_negotiation_clock_khz & 0xFF), (uint8)(m_negotiation_clock_khz >> 8), 0x00, 0x00};
  status_t status = WriteBytesNow(request, sizeof(request));
  if (!success(status)) return status;

  uint8 accept[14];
  status = ReadBytesNow(accept, sizeof(accept));
  if (!success(status)) {
    LogInfo(StatusText(status, "Negotiation failed waiting for negotiation accept ").c_str());
    return status;
  }
  // The nine bytes from index 3 must echo the request, divisor and clock included. The last two
  // bytes of the answer are read, so that they don't stay in the line, but not compared.
  if (accept[0] != 0x06 || accept[1] != 0x0C || accept[2] != 0x20 || memcmp(accept + 3, request + 3, 9) != 0) {
    LogInfo("Negotiation failed - bad negotiation accept message");
    return eSTAT_negotiation_failed;
  }
  LogInfo("Received negotiation accept");

  LogInfo("RTS off");
  // RTS drops in a SetState of its own, still at the negotiation rate, so that the controller is
  // told to hold its output before the port changes speed.
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  if (!m_port.SetState(dcb)) return PortError(m_port);
  PlatformSleepMs(10);
  dcb.BaudRate = operating;
  if (!m_port.SetState(dcb)) return PortError(m_port);
  LogText("Baud rate set to %d", (int)operating);

  // A line without modem lines (a pseudo-terminal) cannot show CTS: the
  // wait is passed over there.
  for (int32 look = 1;; look++) {
    uint32 lines = 0;
    if (!m_port.GetModemStatus(lines)) {
      if (PlatformGetLastError() == ERROR_INVALID_FUNCTION) break;
      return PortError(m_port);
    }
    if (lines & MS_CTS_ON) break;
    // Six looks with five gaps of 20 ms give CTS about 100 ms to come on; the sixth fails at once
    // instead of sleeping again.
    if (look >= cCTSLooks) return eSTAT_negotiation_failed;
    PlatformSleepMs(cCTSLookGapMs);
  }

  LogInfo("RTS on");
  // The handshake is handed back to the port only once CTS has been seen, or cannot be shown, and
  // before the first bytes at the operating rate.
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  if (!m_port.SetState(dcb)) return PortError(m_port);

  LogInfo("Sending alive_ind_req");
  // This exchange is the first at the operating rate, so a correct answer shows that both ends
  // have switched.
  const uint8 alive[4] = {0x07, 0x02, 0x55, 0x00};
  status = WriteBytesNow(alive, sizeof(alive));
  if (!success(status)) return status;
  uint8 answer[4];
  status = ReadBytesNow(answer, sizeof(answer));
  if (!success(status)) {
    LogInfo(StatusText(status, "Negotiation failed waiting for alive_ind_resp ").c_str());
    return status;
  }
  if (answer[0] != 0x07 || answer[1] != 0x02 || answer[2] != 0xCC || answer[3] != 0x00) {
    LogInfo("Negotiation failed - bad alive_ind_resp message");
    return eSTAT_negotiation_failed;
  }
  LogInfo("Received alive_ind_resp");
  if (restart_reading) {
    status = AttemptRead();
    // A pending read is the normal result here: reading has started and no byte has come yet.
    if (status == eSTAT_io_pending) status = eSTAT_ok;
    return status;
  }
  return eSTAT_ok;
}

// ---- line controls ----------------------------------------------------------------------

status_t BTTransportSerial_t::SetUPRXLow(BTCommandContainer_t* request) {
  // A missing request or one without the enable flag counts as a release.
  const bool enable = request != nullptr && request->HasEnableFlag() && request->EnableFlag();
  status_t status = eSTAT_ok;
  if (enable && !m_rx_held_low) {
    SerialDCB_t dcb;
    if (!m_port.GetState(dcb)) {
      status = PortError(m_port);
    } else {
      dcb.fRtsControl = RTS_CONTROL_DISABLE;
      // The break is set only if RTS could be dropped, and the flag below only if both worked, so
      // m_rx_held_low never claims a state that was not reached.
      if (!m_port.SetState(dcb) || !m_port.EscapeCommFunction(SETBREAK)) {
        status = PortError(m_port);
      } else {
        LogInfo("Device RX and CTS pulled low");
        m_rx_held_low = true;
      }
    }
  } else if (!enable && m_rx_held_low) {
    status = ReleaseUPRXLow();
  }
  if (!success(status)) SetProtocol(TranProtocol_t(eBTTP_idle), request, nullptr);
  // The owner is notified in every case, also when the line was already in the wanted state or the
  // change failed.
  Owner()->NotifyProtocolChanged(Identifier(), status, Protocol(), m_rx_held_low);
  return status;
}

status_t BTTransportSerial_t::ReleaseUPRXLow() {
  if (!m_rx_held_low) return eSTAT_ok;
  SerialDCB_t dcb;
  if (!m_port.GetState(dcb)) return PortError(m_port);
  // RTS goes to handshake whatever it was before the line was pulled low, since the earlier
  // setting is not stored.
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  if (!m_port.SetState(dcb) || !m_port.EscapeCommFunction(CLRBREAK)) return PortError(m_port);
  LogInfo("Device RX and CTS released");
  PlatformSleepMs(cStrobeMs);
  // Cleared only after the 250 ms pause, so the line still counts as held low while it settles. A
  // failure above leaves the flag set, and the release can be tried again.
  m_rx_held_low = false;
  return eSTAT_ok;
}

status_t BTTransportSerial_t::SetDTRHigh(bool high) {
  if (!m_port.EscapeCommFunction(high ? SETDTR : CLRDTR)) return PortError(m_port);
  LogInfo(high ? "DTR driven high" : "DTR released low");
  // The state machine hears of the level only after the port has accepted it, which keeps its view
  // in step with the line.
  m_dtr_as_bt_wake_state.NoteDTRLevel(high);
  return eSTAT_ok;
}

status_t BTTransportSerial_t::DeassertRTS(bool deassert) {
  SerialDCB_t dcb;
  bool ok = m_port.GetState(dcb);
  if (ok) {
    dcb.fRtsControl = deassert ? RTS_CONTROL_DISABLE : RTS_CONTROL_HANDSHAKE;
    ok = m_port.SetState(dcb);
  }
  if (!ok) {
    const status_t status = PortError(m_port);
    LogInfo(deassert ? "Attempt to deassert RTS has failed" : "Attempt to reassert RTS has failed");
    return status;
  }
  LogInfo(deassert ? "Device RTS deasserted" : "Device RTS reasserted");
  return eSTAT_ok;
}

int32 BTTransportSerial_t::ReadCTS() {
  SerialDCB_t dcb;
  if (!m_port.GetState(dcb)) return -1;
  // This is the configured flow control, not the level of the CTS line, which the negotiation
  // reads through GetModemStatus.
  return dcb.fOutxCtsFlow ? 1 : 0;
}

void BTTransportSerial_t::RTSToggleTimeout_t::TimeoutExpired(uint64 now_us) { m_owner->FinishToggleRTS(); }

status_t BTTransportSerial_t::ToggleRTS(int32 duration_ms, BTCommandContainer_t* request) {
  // The only return that does not complete the request here; the caller gets just the status.
  if (duration_ms > cMaxToggleRTSMs) return eSTAT_value_out_of_bounds;
  SerialDCB_t dcb;
  if (!m_port.GetState(dcb)) {
    Owner()->CommandComplete(request, nullptr, eSTAT_ok);
    return eSTAT_ok;
  }
  // A toggle still running is finished first: its setting is the one to flip.
  if (m_rts_toggle.TimeoutActive()) {
    // Without this, a second toggle would remember the flipped setting: handshake turned to
    // disabled by the first would be stored as disabled, and the handshake would never come back.
    m_rts_toggle.Cancel();
    FinishToggleRTS();
    // Read again because FinishToggleRTS has just changed the RTS setting.
    if (!m_port.GetState(dcb)) {
      Owner()->CommandComplete(request, nullptr, eSTAT_ok);
      return eSTAT_ok;
    }
  }
  const uint8 remembered = dcb.fRtsControl;
  // Handshake and enabled both flip to disabled; disabled flips to enabled, not to handshake.
  dcb.fRtsControl = remembered == RTS_CONTROL_DISABLE ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  m_port.SetState(dcb);
  TimeoutManager_t* manager = Owner()->TimeoutManager();
  // Without a pause, or without a manager to run the timer, the flipped setting stays.
  if (duration_ms <= 0 || manager == nullptr) {
    Owner()->CommandComplete(request, nullptr, eSTAT_ok);
    return eSTAT_ok;
  }
  // The request stays open through a write request of no bytes that it
  // holds; a request that goes away meanwhile lets go of it.
  m_rts_toggle_remembered = remembered;
  // With no request there is nothing to hold open, but the timer still restores RTS. The hold must
  // exist before the CommandComplete below, or nothing would keep the request open.
  m_rts_toggle_hold = request != nullptr ? AllocateWriteRequest(0, (uint16)(cBDC_raw_bytes | cBDC_tx), request) : nullptr;
  // The cast comes before the multiplication so that it runs in 64 bits; 250 ms becomes 250,000
  // us.
  m_rts_toggle.Schedule(manager, GetSystemTimeUs() + (uint64)duration_ms * 1000);
  if (request != nullptr) Owner()->CommandComplete(request, nullptr, eSTAT_ok);
  return eSTAT_ok;
}

void BTTransportSerial_t::FinishToggleRTS() {
  SerialDCB_t dcb;
  // A port closed in the meantime is left alone, but the request below is still completed and its
  // hold released.
  if (m_port.IsOpen() && m_port.GetState(dcb)) {
    dcb.fRtsControl = m_rts_toggle_remembered;
    m_port.SetState(dcb);
  }
  if (m_rts_toggle_hold != nullptr) {
    TransportWriteRequest_t* hold = m_rts_toggle_hold;
    // Cleared before the completion call, so that a toggle started from within it cannot have its
    // own hold overwritten or this one released twice.
    m_rts_toggle_hold = nullptr;
    BTCommandContainer_t* request = hold->AssociatedCommand();
    if (request != nullptr)
      Owner()->CommandComplete(request, hold, eSTAT_ok);
    Owner()->WriteRequestPool().Release(hold);
  }
}

status_t BTTransportSerial_t::EnableDTRasBT_WAKE(BTCommandContainer_t* request) {
  // The request must not be null here, unlike in the DTR strobe.
  const bool enable = request->HasEnableFlag() && request->EnableFlag();
  uint32 idle_threshold = 0;
  uint32 active_high = 0;
  // Switching off needs no parameters. When switching on, both must be found, otherwise the
  // request completes with the lookup's status and the state machine keeps its configuration.
  if (enable) {
    bool is_signed = false;
    status_t status = request->FindIntParameterValue("idle_threshold", idle_threshold, is_signed);
    if (success(status)) status = request->FindIntParameterValue("active_high", active_high, is_signed);
    if (!success(status)) {
      Owner()->CommandComplete(request, nullptr, status);
      return status;
    }
  }
  const status_t status = m_dtr_as_bt_wake_state.Configure(enable, idle_threshold, active_high != 0);
  Owner()->CommandComplete(request, nullptr, status);
  return status;
}

status_t BTTransportSerial_t::ResetDeviceWithDTRStrobe(BTCommandContainer_t* request) {
  status_t status = SetDTRHigh(true);
  if (success(status)) {
    PlatformSleepMs(cStrobeMs);
    status = SetDTRHigh(false);
  }
  // A controller that has just been reset needs its rate negotiated again, so the request
  // completes only afterwards and its status covers both steps.
  if (success(status) && m_negotiation_enabled) status = NegotiateUARTSettings();
  if (request != nullptr) Owner()->CommandComplete(request, nullptr, status);
  return status;
}
