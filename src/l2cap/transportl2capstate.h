#pragma once
// The per-transport home of the L2CAP engine: its link and channel record,
// the channel timer, the link-level HCI work the engine needs (accepting and
// creating ACL connections), the reassembly front end for received ACL data,
// the logging of every L2CAP packet and the reports of service states.
// Everything runs on the server's event thread.
#include "btclientserver/bttransportl2cap.h"
#include "hidprofile/hidcodec.h"
#include "l2cap/l2capengine.h"
#include "otafwuprofile/otafwustatemachine.h"
#include "win32support/timeoutmanager.h"

#include <vector>

class BTTransport_t;

class TransportL2CAPState_t : public BTL2CAPState_t,
                              public L2CAPEngineOwner_t,
                              public Timeout_t,
                              public OTAFWUOwner_t,
                              public HIDCommandEncoder_t {
 public:
  explicit TransportL2CAPState_t(BTTransport_t* transport);
  ~TransportL2CAPState_t() override;

  // ---- BTL2CAPState_t
  void SetServiceOptions(bool accept_connections, bool switch_to_master) override;
  bool AcceptConnections() const override { return m_accept_connections; }
  bool SwitchToMaster() const override { return m_switch_to_master; }
  status_t ConnectService(const uint8* bd_addr, bool allow_role_switch, const char* service,
                          bool* already_open) override;
  status_t ConnectServiceByHandle(uint16 handle, bool allow_role_switch, const char* service,
                                  bool* already_open) override;
  status_t DisconnectServiceByBD_ADDR(const uint8* bd_addr, const char* service) override;
  status_t DisconnectServiceByHandle(uint16 handle, const char* service) override;
  void ReportServiceStateByHandle(uint16 handle, const char* service) override;
  void ReportServiceStateByBD_ADDR(const uint8* bd_addr, const char* service) override;
  void HandleReset() override;
  void HandleConnectionRequest(const uint8* event) override;
  void HandleConnectionComplete(uint16 handle, const uint8* bd_addr, bool success) override;
  void HandleACLDisconnected(uint16 handle, bool notify) override;
  void HandleACLDataReceived(const uint8* packet) override;

  // ---- engine owner
  L2CAPEngineState_t& EngineState() override { return m_state; }
  void L2CAP_LowerSendACL(const uint8* packet, int32 length, uint16 handle) override;
  void L2CAP_LowerCreateConnection(const uint8* bd_addr, uint16 packet_types, uint8 page_scan_repetition_mode,
                                   uint8 page_scan_mode, uint16 clock_offset) override;
  void L2CAP_StartTimer(bool extended, int32 channel) override;
  void L2CAP_StopTimer(int32 channel) override;
  bool L2CAP_TimerExpired(int32 channel) override;
  void L2CAP_ChannelStateChanged(int32 channel) override;
  void L2CAP_TransportDataSource(uint16* handle, uint8* bd_addr) override;
  void L2CAP_LogProblem(const char* text) override;
  void HIDControlChannelOpened(int32 channel) override;
  void HIDInterruptChannelOpened(int32 channel) override;

  // ---- timer
  void TimeoutExpired(uint64 now_us) override;

  // ---- the rest of the state's operations
  // The service state of one channel (0 down, 1 connecting, 2 up).
  uint8 ReportL2CAPChannelState(int32 channel);
  // The first channel of the service name on a link with the handle, or -1
  // ("HID-C" and "HID-I" name the two HID channels).
  int32 FindServiceChannel(uint16 handle, const char* name);
  // One L2CAP packet into the packet log (context 0x20 received, 0x1020
  // transmitted).
  void LogL2CAP(uint16 handle, const uint8* bd_addr, uint16 cid, const uint8* payload, int32 length, bool transmitted);
  void EnterEngine();
  void LeaveEngine();
  const L2CAPEngineState_t& State() const { return m_state; }

  // ---- HID transactions and report descriptors (transportl2capstate_hid.cpp) -------
  void SendHIDCommand(BTCommandContainer_t* request) override;
  void SetActiveReportDescriptor(BTCommandContainer_t* request) override;
  void ReportActiveReportDescriptor(const uint8* bd_addr, uint16 handle) override;
  ReportDescriptor_t* ReportDescriptor() override { return m_report_descriptor; }
  status_t VReportError(const char* format, va_list args) override;
  // The open channel of a request's link ("HID-C", "HID-I", "OTAFWU"), or -1
  // when the request has been completed with the reason.
  int32 FindOpenServiceChannel(BTCommandContainer_t* request, const char* name);
  // The descriptor a logged L2CAP packet carries (none but for HID reports
  // and report requests), attached to its channel when it had none.
  ReportDescriptor_t* HIDDescriptorForLog(uint16 handle, uint16 cid, bool transmitted, const uint8* payload,
                                          int32 length);
  // Received HID transactions to the script clients.
  void BroadcastHIDTransaction(uint16 handle, const uint8* bd_addr, uint16 cid, const uint8* payload, int32 length,
                               ReportDescriptor_t* descriptor);
  // Descriptors of channels that are not open (every channel's with all).
  void ReleaseChannelDescriptors(bool all);

  // ---- the over-the-air update (transportl2capstate_ota.cpp) ---------------------
  bool InitiateOTAFWU(BTCommandContainer_t* request) override;
  void StartOTAFWUFromWindow(const uint8* bd_addr, uint16 handle, AsynchMessage_t* material) override;
  void ReportOTAFWUState(const uint8* bd_addr, uint16 handle) override;
  void ACLCreditsAvailable(int32 credits) override;
  void OTAFWUDataReceived(const uint8* payload, int32 channel, int32 length) override;
  void OTAFWUChannelOpened(int32 channel) override;
  void OTAFWUChannelClosed(int32 channel) override;
  // Takes the preset and images (either image may be null) whatever the
  // outcome; by BD_ADDR when bd_addr is not null, else by handle.
  status_t StartOTAFWU(const uint8* bd_addr, uint16 handle, DevicePreset_t* preset, FirmwareImage_t* firmware,
                       FirmwareImage_t* config);
  void RemoveOTAFWUStateMachine(OTAFWUStateMachine_t* machine);
  // HCI Disconnect of the channel's link, with the engine left around the send.
  void DisconnectACLLinkOfChannel(int32 channel);
  int32 CountOTAFWUStateMachines() const { return (int32)m_otafwu_state_machines.size(); }
  // ---- OTAFWUOwner_t
  status_t OTAFWUSendData(int32 channel_index, const uint8* data, int32 length) override;
  status_t OTAFWUConnectService(const uint8* bd_addr, bool allow_role_switch, const char* service) override;
  void OTAFWUDisconnectACLLinkOfChannel(int32 channel_index) override { DisconnectACLLinkOfChannel(channel_index); }
  void OTAFWUReportStatus(uint16 connection_handle, const uint8* bd_addr, const OTAFWUStatus_t& status) override;
  uint64 OTAFWUNowUs() override;

 private:
  // Link events for the update state machines: the controller reported the
  // link down, creating it failed, or every machine ends (reset, destruction).
  void OTAFWULinkDown(uint16 handle);
  void OTAFWULinkFailed(const uint8* bd_addr);
  void OTAFWUCloseAll();
  // Ends the machines that completed during a call.
  void RemoveCompletedOTAFWUStateMachines();
  bool HasOTAFWUStateMachine(const OTAFWUStateMachine_t* machine) const;
  // Whether a HID control channel is on its way up (allocated, not yet open).
  bool HIDControlChannelConnecting() const;
  void RegisterLinkByHandle(uint16 handle);
  void RegisterLinkByBD_ADDR(const uint8* bd_addr);
  void MakePlaceholderAddress(uint8* bd_addr);
  void RearmTimer();
  void SendCommandByName(BTCommandContainer_t& command);
  static uint32 NowMs();
  static const char* ServiceOfCode(uint8 code);

  BTTransport_t* m_transport;
  L2CAPEngineState_t m_state;
  bool m_allow_role_switch = false;
  bool m_accept_connections = false;
  bool m_switch_to_master = true;
  bool m_open_hid_interrupt = false;
  bool m_disconnecting_link = false;
  // Why the channels the state closes itself go down: what a channel that
  // was never up reports as its connect's failure (0 for a close the client
  // asked for). Channels the engine closes on a peer's answer were refused.
  status_t m_close_reason = eSTAT_connection_failed;
  // The channel whose signalling timer ran out, until its close is reported.
  int32 m_timed_out_channel = L2CAP_NO_CHANNEL;
  // The engine state each channel last reported.
  uint8 m_reported_states[L2CAP_MAX_CHANNELS] = {};
  // The transport data source, valid only around L2CAP_ACLLinkUp.
  bool m_source_active = false;
  uint16 m_source_handle = 0;
  uint8 m_source_bd_addr[6] = {0};
  // The descriptor of the one encode in progress.
  ReportDescriptor_t* m_report_descriptor = nullptr;
  // In creation order; owned.
  std::vector<OTAFWUStateMachine_t*> m_otafwu_state_machines;
  // Calls into the machines under way (they nest through HCI Disconnect).
  int32 m_otafwu_calls = 0;
};

// Installs the L2CAP layer in the server library: the state factory and the
// packet decoder's signalling decoder and PSM names. The program calls it at
// start-up; tests that need the layer call it too.
void RegisterL2CAPLayer();
