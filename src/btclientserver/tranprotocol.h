#pragma once
// How a transport talks to its controller: not at all, HCI or the serial boot
// download protocol, with the UART rate, flow control and Three-Wire (SLIP)
// framing that go with it. A small value: packed into 32 bits for in-process
// messages, written as text on the socket and in logs.
//
// Packed form: bits 0-23 baud rate, 24-29 protocol, bit 30 SLIP, bit 31 flow
// control. Text form: "Idle", "HCI", "Download", "Download@<rate>",
// "Download@<rate>nfc" (no flow control), "Download@<rate>slip".
#include "win32support/supportdefs.h"

enum BTTransportProtocol_t : int8 {
  eBTTP_idle = 0,
  eBTTP_hci = 1,
  eBTTP_download = 2,
  // In memory only: a protocol change is in progress. Equal to every value;
  // never packed or printed.
  eBTTP_changing = 127,
};

enum : uint32 {
  cBTTS_min_baud_rate = 75,
  cBTTS_max_baud_rate = 8000000,
};

class TranProtocol_t {
 public:
  // Room the text writer needs: "Download@" + seven digits + "slip" + NUL.
  static constexpr int32 cTextBufferSize = 21;

  // Idle, rate 0, flow control on, SLIP off (the parser fills it afterwards).
  TranProtocol_t();
  // Rate 0 (no rate given), flow control on, SLIP off.
  explicit TranProtocol_t(BTTransportProtocol_t protocol);
  // The rate is 0 or 75..8,000,000 (asserted).
  TranProtocol_t(BTTransportProtocol_t protocol, uint32 baud_rate, bool flow_control, bool slip);

  BTTransportProtocol_t Protocol() const { return (BTTransportProtocol_t)m_protocol; }
  uint32 BaudRate() const { return m_baud_rate; }
  bool FlowControl() const { return m_flow_control; }
  bool Slip() const { return m_slip; }
  // Plain stores; nothing is checked.
  void SetBaudRate(uint32 baud_rate) { m_baud_rate = baud_rate; }
  void SetFlowControl(bool flow_control) { m_flow_control = flow_control; }
  void SetSlip(bool slip) { m_slip = slip; }

  uint32 Pack() const;
  void Unpack(uint32 packed);

  // Writes the text form into a buffer of at least cTextBufferSize bytes; never
  // more than that many bytes, whatever the fields hold.
  void WriteText(char* buffer) const;
  // Reads a text form. False for any other text; the value is then unchanged.
  bool ParseText(const char* text);

  // A value whose protocol is eBTTP_changing equals every value; idle equals
  // idle; otherwise a side without a rate matches any rate and any flags.
  bool operator==(const TranProtocol_t& other) const;
  bool operator!=(const TranProtocol_t& other) const { return !(*this == other); }

 private:
  uint32 m_baud_rate;
  int8 m_protocol;
  bool m_flow_control;
  bool m_slip;
};
