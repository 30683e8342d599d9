/*
 * Drives the DTR line around writes through four states: off, idle, sending and holding.
 * InitiatingWrite asserts wake and works out a hold time, WriteCompleted starts a timeout of that
 * length, and TimeoutExpired lets the device sleep. A write that begins while holding cancels the
 * timeout, so wake stays asserted across writes that follow closely.
 */
#include "btclientserver/dtrbtwake.h"

#include "btclientserver/bttransportserial.h"
#include "win32support/assertsupport.h"
#include "win32support/systemtime.h"
#include "win32support/usererrorsupport.h"

DTRasBT_WAKEStateMachine_t::DTRasBT_WAKEStateMachine_t(BTTransportSerial_t* transport)
    : m_transport(transport),
      m_state(eDTRS_off),
      m_idle_threshold_us(0),
      m_active_high(false),
      m_dtr_high(false),
      m_hold_time_us(0) {}

DTRasBT_WAKEStateMachine_t::~DTRasBT_WAKEStateMachine_t() {
  if (TimeoutActive()) Cancel();
}

status_t DTRasBT_WAKEStateMachine_t::Configure(bool enable, uint32 idle_threshold_ms, bool active_high) {
  if (!enable) {
    m_transport->LogInfo("DTR control as BT_WAKE disabled");
    // Disabling leaves DTR at its present level.
    m_state = eDTRS_off;
    if (TimeoutActive()) Cancel();
    return eSTAT_ok;
  }
  if (m_state != eDTRS_off) return eSTAT_ok;
  // Widened before the multiplication, which would overflow 32 bits from 4294968 ms on.
  m_idle_threshold_us = (uint64)idle_threshold_ms * 1000;
  m_active_high = active_high;
  // Forced, because m_dtr_high may not yet match the line. If driving it fails, the state stays
  // off and enabling can be tried again.
  const status_t status = AssertWake(true);
  if (success(status)) {
    m_state = eDTRS_idle;
    m_transport->LogInfo("DTR control as BT_WAKE enabled");
  }
  return status;
}

// Wake is the level opposite to the polarity; sleep equals it.
status_t DTRasBT_WAKEStateMachine_t::AssertWake(bool force) {
  const bool wake_level = !m_active_high;
  if (force || m_dtr_high != wake_level) return m_transport->SetDTRHigh(wake_level);
  return eSTAT_ok;
}

status_t DTRasBT_WAKEStateMachine_t::AllowSleep() {
  const bool sleep_level = m_active_high;
  if (m_dtr_high != sleep_level) return m_transport->SetDTRHigh(sleep_level);
  return eSTAT_ok;
}

status_t DTRasBT_WAKEStateMachine_t::InitiatingWrite(int32 length) {
  ASSERT_TEXT(m_state != eDTRS_off, "m_state != eDTRS_off");
  if (m_state == eDTRS_off) return eSTAT_ok;
  if (m_state == eDTRS_idle) {
    const status_t status = AssertWake(false);
    if (!success(status)) return status;
  }
  m_state = eDTRS_sending;
  uint32 rate = m_transport->CurrentBaudRate();
  if (rate == 0) rate = m_transport->PrimaryBaudRate();
  if (rate == 0) rate = 115200;
  // Ten bits per byte on the line, in microseconds: 1000 bytes at 115200 take 86805 us, and the
  // threshold is added to that.
  m_hold_time_us = (uint64)(length < 0 ? 0 : length) * 10000000ull / rate + m_idle_threshold_us;
  if (TimeoutActive()) Cancel();
  return eSTAT_ok;
}

void DTRasBT_WAKEStateMachine_t::WriteCompleted() {
  ASSERT_TEXT(m_state == eDTRS_sending, "m_state == eDTRS_sending");
  if (m_state != eDTRS_sending) return;
  m_state = eDTRS_holding;
  if (TimeoutActive()) Cancel();
  TimeoutManager_t* manager = m_transport->Owner()->TimeoutManager();
  // Without a timeout manager the state stays at holding, with wake asserted, until the next
  // write.
  if (manager != nullptr) Schedule(manager, GetSystemTimeUs() + m_hold_time_us);
}

void DTRasBT_WAKEStateMachine_t::TimeoutExpired(uint64 now_us) {
  if (m_state != eDTRS_holding) return;
  // Idle even if AllowSleep fails; the next write compares the noted level and drives the line
  // only if it has to.
  m_state = eDTRS_idle;
  const status_t status = AllowSleep();
  if (!success(status))
    m_transport->LogInfo(StatusText(status, "Failed to toggle DTR to allow device to sleep: ").c_str());
}
