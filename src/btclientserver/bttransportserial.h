#pragma once
// The transport for a controller on a serial port: identifiers "com" + port +
// "@" + baud rate, optionally followed by "nfc" (H4 without flow control) or
// "slip" (Three-Wire UART without flow control); without a suffix H4 with
// RTS/CTS flow control. The port is opened by the constructor and configured
// for the protocol the core asks for; reads and writes run through the device
// I/O engine on the server thread, framed as H4.
//
// Time-outs of the port become deadlines of the engine: a read that starts a
// packet waits without a limit; a read of the rest of a packet must finish
// within 500 ms plus the line time of the bytes wanted; a write within 4000 ms
// plus the line time of its bytes.
#include "btclientserver/btdeviceiohandler.h"
#include "btclientserver/bttransport.h"
#include "btclientserver/bttransportinternaluart.h"
#include "btclientserver/h4framing.h"
#include "btclientserver/sliphandler.h"
#include "btclientserver/dtrbtwake.h"
#include "platform/serialport.h"
#include "win32support/list.h"

class BTTransportSerial_t : public BTTransport_t, public BTDeviceIOHandler_t, private SLIPLinkHost_t {
 public:
  enum : uint32 { cMaxPortNumber = 249 };

  // Opens "COM<port>"; the result is OpenStatus(): 0, or eSTAT_invalid_transport for a port
  // of 250 and above or a rate of 0 or outside 75..8,000,000, or the status
  // of the open's error (the friendly-name lookup is tried when the port was
  // not found).
  BTTransportSerial_t(BTTransportOwner_t* owner, const char* identifier, uint8 port_number, uint32 baud_rate,
                      bool flow_control, bool slip);
  // CloseDevice must have run.
  ~BTTransportSerial_t() override;

  // Another identifier names the same port: eSTAT_com_open_rate_mismatch (rate), eSTAT_com_open_flow_mismatch
  // (flow control), eSTAT_com_open_slip_mismatch (SLIP) for the first setting that differs.
  status_t VerifySameSettings(uint32 baud_rate, bool flow_control, bool slip) const;

  // ---- BTTransport_t
  void WriteHCICommandPacket(const uint8* packet, BTCommandContainer_t* request, bool pti8) override;
  status_t WriteRawBytes(const uint8* bytes, int32 count, BTCommandContainer_t* request) override;
  List_t<EventTrigger_t>* GetEventTriggers() override { return &m_event_triggers; }
  status_t EnableRawByteMode(bool on) override;
  status_t SetProtocolForDeviceType(const TranProtocol_t& protocol, const char* features,
                                    const TranProtocol_t& previous, bool closing,
                                    BTCommandContainer_t* request) override;
  void CloseDevice() override;
  void HandleDeviceReset() override;
  void HandleDisconnection(uint16 handle) override;
  void RestoreConfirmedBaudRate() override;
  void SetPendingBaudRate(uint32 baud_rate, uint32 milliseconds) override;
  bool UPRXHeldLow() const override { return m_rx_held_low; }
  bool SendSleepRequest() override;

  // ---- feature-part writes
  void WriteACLPacket(TransportWriteRequest_t* request) override;
  void WriteSCOPacket(const uint8* packet, int32 size) override;
  void WriteDiagPacket(const uint8* bytes, int32 count, BTCommandContainer_t* request) override;
  void WriteDownloadRequest(TransportWriteRequest_t* request) override;
  void FlushReceivedDownloadData(const TimeStamp_t& timestamp) override;

  // ---- BTDeviceIOHandler_t
  BTTransport_t* OwnerTransport() override { return this; }
  status_t ProcessReadData(uint8* buffer, int32 count, int32& bytes_used) override;
  bool InitiateRead(uint8* destination, int32 bytes_wanted, status_t& status, int32& bytes_read,
                    DeviceIOOverlapped_t& overlapped, bool first_byte) override;
  bool GetReadCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status, int32& bytes_read) override;
  // Under an active Three-Wire link a read takes what the line holds, not
  // one frame's worth: every byte goes to the same frame parser whatever
  // comes, and a window of frames then costs one call instead of two each.
  int32 ReadAheadBytes() const override;
  // A packet whose rest did not come within the line's time-out: what still
  // trickles in belongs to it, so the line is purged and the next packet is
  // read from its first byte.
  bool ReadOnAfterCutPacket() override;
  bool InitiateWrite(const uint8* bytes, int32 count, status_t& status, int32& bytes_written,
                     DeviceIOOverlapped_t& overlapped, uint16 data_context) override;
  void PrepareWrite(TransportWriteRequest_t* request) override;
  // The frames of a Three-Wire window go out in one call.
  bool WritesGathered(const TransportWriteRequest_t* request) const override;
  bool InitiateGatheredWrite(const struct iovec* parts, int32 count, int32& bytes_written) override;
  bool GetWriteCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status, int32& bytes_written) override;

  // ---- H4
  // Cuts one packet and hands it to its consumer (positive: bytes needed in
  // total; 0: cut, bytes_used; negative: error).
  status_t ParseH4Packet(uint8* bytes, int32 count, int32& bytes_used);
  // Drops the bytes waiting in the line (at the open, before reading starts
  // again after a framing fault, and after a packet cut short).
  void PurgeInput();
  // The protocol feature keywords ("NokByteFlow", "NokTestMode",
  // "NokSUNeg<MHz>", "NokDeferSUNeg<MHz>"); flags only ever go on. Anything
  // else fails with eSTAT_unsupported_protocol_feature.
  status_t ParseFeatures(const char* features);
  status_t SetupSerialConfig(uint32 baud_rate, bool flow_control);

  // ---- UART settings negotiation and line controls (bttransportserial_uart.cpp)
  // Moves the controller from its negotiation rate (clock / 320) to the
  // operating rate the port is set to; blocks the server thread meanwhile.
  status_t NegotiateUARTSettings();
  // Direct transfers of at most 255 bytes, bypassing the write queue; each
  // part waits at most 250 ms. Only while the engine has nothing outstanding.
  status_t WriteBytesNow(const uint8* bytes, int32 count);
  status_t ReadBytesNow(uint8* buffer, int32 count);
  status_t SetUPRXLow(BTCommandContainer_t* request);
  status_t ReleaseUPRXLow();
  status_t SetDTRHigh(bool high);
  status_t DeassertRTS(bool deassert);
  // 1 or 0: CTS output flow control; -1 when the settings cannot be read.
  int32 ReadCTS();
  // Flips the RTS control; with a positive pause the setting found comes
  // back when the pause is over (a timer, the thread is not held) and the
  // request completes then. Pauses above 10,000 ms: eSTAT_value_out_of_bounds, nothing done.
  status_t ToggleRTS(int32 duration_ms, BTCommandContainer_t* request);
  enum : int32 { cMaxToggleRTSMs = 10000 };
  status_t EnableDTRasBT_WAKE(BTCommandContainer_t* request);
  status_t ResetDeviceWithDTRStrobe(BTCommandContainer_t* request);
  bool NegotiationEnabled() const { return m_negotiation_enabled; }
  bool NegotiateWhenSet() const { return m_negotiate_when_set; }
  uint16 NegotiationClockKHz() const { return m_negotiation_clock_khz; }
  DTRasBT_WAKEStateMachine_t& DTRasBTWake() { return m_dtr_as_bt_wake_state; }
  uint32 CurrentBaudRate() const { return m_current_baud_rate; }

  const H4Options_t& H4Options() const { return m_h4; }
  uint32 PrimaryBaudRate() const { return m_primary_baud_rate; }
  bool PrimaryFlowControl() const { return m_primary_flow_control; }
  bool PrimarySlip() const { return m_primary_slip; }
  uint32 PendingBaudRate() const { return m_pending_baud_rate; }
  SerialPort_t& Port() { return m_port; }

  // ---- the internal UART behind the serial-bus driver
  // Tried by the constructor before the COM port: 0 when the internal UART
  // is open with its lines high; detected says whether the driver's values
  // exist at all.
  status_t LoadTevrinSerialBusInfo(bool& detected);
  // From CloseDevice: the close policy's zeroing, the lines closed, the
  // internal UART free for the next transport.
  void CloseTevrinSerialBusGPIO();
  // At program end, when the policy says so.
  static void WriteTevrinSerialBusGPIOsToZero() { InternalUART_t::WriteGPIOsToZero(); }
  bool IsInternalUART() const { return m_internal_uart.Loaded(); }
  // The Three-Wire UART layer while a protocol with SLIP runs, else null.
  SLIPHandler_t* SlipLayer() const { return m_slip; }

 private:
  // The pending-rate expiry of a baud-rate shift.
  class ShiftTimeout_t : public Timeout_t {
   public:
    explicit ShiftTimeout_t(BTTransportSerial_t* owner) : m_owner(owner) {}
    void TimeoutExpired(uint64 now_us) override;

   private:
    BTTransportSerial_t* m_owner;
  };

  // The end of a timed RTS toggle.
  class RTSToggleTimeout_t : public Timeout_t {
   public:
    explicit RTSToggleTimeout_t(BTTransportSerial_t* owner) : m_owner(owner) {}
    void TimeoutExpired(uint64 now_us) override;

   private:
    BTTransportSerial_t* m_owner;
  };
  void FinishToggleRTS();

  void QueueH4(TransportWriteRequest_t* request);
  // Ends the Three-Wire layer (its unacknowledged packets complete with
  // eSTAT_aborted_transport_shutdown).
  void DropSlipLayer();

  // ---- SLIPLinkHost_t
  BTTransportOwner_t* SlipOwner() override { return Owner(); }
  const char* SlipIdentifier() override { return Identifier(); }
  TransportWriteRequest_t* SlipAllocateWrite(int32 size, uint16 data_context, BTCommandContainer_t* command) override {
    return AllocateWriteRequest(size, data_context, command);
  }
  void SlipQueueWrite(TransportWriteRequest_t* request) override { QueueWrite(request); }
  void SlipReleaseWrite(TransportWriteRequest_t* request) override { Owner()->WriteRequestPool().Release(request); }
  int32 SlipQueuedWrites() override { return CountPendingWrites(); }
  bool SlipWriteInProgress() override { return WaitingForWrite(); }
  void SlipWriteDirect(const uint8* bytes, int32 count) override;
  bool SlipHCIProtocol() override { return Protocol().Protocol() == eBTTP_hci; }
  status_t SlipDeliver(uint8 type, const uint8* payload, int32 length) override;
  bool SetReadTimeouts(bool timed);
  uint32 LineTimeMultiplierMs() const;
  void DropBreakByte(uint8* bytes, int32& count);
  // The failed read's status; a break while RX is held low is remembered so
  // that its byte is dropped from the next read.
  status_t ReadErrorStatus();
  // Tries the pending read or write again: true when it ended (done, or its
  // time-out ran out), false while pending or after a failure.
  bool RetryTransfer(DeviceIOOverlapped_t& overlapped, bool write, status_t& status, int32& count);
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  SerialPort_t m_port;
  uint32 m_primary_baud_rate;
  bool m_primary_flow_control;
  bool m_primary_slip;
  uint32 m_pending_baud_rate;
  bool m_pending_flow_control;
  H4Options_t m_h4;
  bool m_break_pending;
  bool m_rx_held_low;
  bool m_timed_reads;
  // Reading ended on a framing fault: the bytes waiting in the line are
  // dropped before it starts again.
  bool m_framing_fault;
  bool m_trace;
  uint32 m_current_baud_rate;
  ShiftTimeout_t m_shift_timeout;
  SLIPHandler_t* m_slip;
  bool m_negotiation_enabled;
  bool m_negotiate_when_set;
  uint16 m_negotiation_clock_khz;
  DTRasBT_WAKEStateMachine_t m_dtr_as_bt_wake_state;
  RTSToggleTimeout_t m_rts_toggle;
  uint8 m_rts_toggle_remembered;
  TransportWriteRequest_t* m_rts_toggle_hold;
  List_t<EventTrigger_t> m_event_triggers;
  InternalUART_t m_internal_uart;
};
