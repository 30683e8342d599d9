#pragma once
// DTR as BT_WAKE: some controllers sleep unless their BT_WAKE input is
// asserted. This state machine drives that input from the serial port's DTR
// line: wake before each write, and let the device sleep again once the
// written bytes have had time to leave and an idle threshold has passed.
// Off until enabled ('dtrW'); server thread only.
#include "win32support/supportdefs.h"
#include "win32support/timeoutmanager.h"

class BTTransportSerial_t;

class DTRasBT_WAKEStateMachine_t : public Timeout_t {
 public:
  enum State_t : uint32 { eDTRS_off = 0, eDTRS_idle = 1, eDTRS_sending = 2, eDTRS_holding = 3 };

  explicit DTRasBT_WAKEStateMachine_t(BTTransportSerial_t* transport);
  ~DTRasBT_WAKEStateMachine_t() override;

  // Enabling while enabled changes nothing (disable first to change the
  // threshold or the polarity). Enabling drives DTR to the wake level once,
  // even when it has it already.
  status_t Configure(bool enable, uint32 idle_threshold_ms, bool active_high);
  // Before a write of length bytes starts: wake asserted; a failure stops the write.
  status_t InitiatingWrite(int32 length);
  // After the write completed: wake stays for the line time plus the threshold.
  void WriteCompleted();
  // Every DTR change of the transport reports the level it drove.
  void NoteDTRLevel(bool high) { m_dtr_high = high; }
  bool Enabled() const { return m_state != eDTRS_off; }

  State_t State() const { return m_state; }
  uint64 HoldTimeUs() const { return m_hold_time_us; }
  uint64 IdleThresholdUs() const { return m_idle_threshold_us; }
  bool ActiveHigh() const { return m_active_high; }

  void TimeoutExpired(uint64 now_us) override;

 private:
  status_t AssertWake(bool force);
  status_t AllowSleep();

  BTTransportSerial_t* m_transport;
  State_t m_state;
  uint64 m_idle_threshold_us;
  bool m_active_high;
  bool m_dtr_high;
  uint64 m_hold_time_us;
};
