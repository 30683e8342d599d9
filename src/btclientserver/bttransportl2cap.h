#pragma once
// The L2CAP part of every transport: the count of clients that enabled the
// built-in L2CAP services and, while it is above zero, the transport's L2CAP
// state. The state itself (the engine, its links and channels) comes from the
// L2CAP library, which installs its layer at start-up (SetL2CAPLayer); this
// library knows it only through BTL2CAPState_t. Without a layer an enable is
// refused as an unsupported feature.
#include "win32support/supportdefs.h"

class BTTransport_t;
class BTCommandContainer_t;
class AsynchMessage_t;

// Service states as the windows and script clients see them.
enum : uint8 {
  eL2SS_down = 0,
  eL2SS_connecting = 1,
  eL2SS_up = 2,
};

class BTL2CAPState_t {
 public:
  virtual ~BTL2CAPState_t() = default;
  virtual void SetServiceOptions(bool accept_connections, bool switch_to_master) = 0;
  virtual bool AcceptConnections() const = 0;
  virtual bool SwitchToMaster() const = 0;
  // Services by name ("SDP", "HID", "OTAFWU", "OTAFWU-Legacy"); already_open
  // is set when the service was up before.
  virtual status_t ConnectService(const uint8* bd_addr, bool allow_role_switch, const char* service,
                                  bool* already_open) = 0;
  virtual status_t ConnectServiceByHandle(uint16 handle, bool allow_role_switch, const char* service,
                                          bool* already_open) = 0;
  virtual status_t DisconnectServiceByBD_ADDR(const uint8* bd_addr, const char* service) = 0;
  virtual status_t DisconnectServiceByHandle(uint16 handle, const char* service) = 0;
  virtual void ReportServiceStateByHandle(uint16 handle, const char* service) = 0;
  virtual void ReportServiceStateByBD_ADDR(const uint8* bd_addr, const char* service) = 0;
  // What the transport core sees.
  virtual void HandleReset() = 0;
  virtual void HandleConnectionRequest(const uint8* event) = 0;
  virtual void HandleConnectionComplete(uint16 handle, const uint8* bd_addr, bool success) = 0;
  virtual void HandleACLDisconnected(uint16 handle, bool notify) = 0;
  virtual void HandleACLDataReceived(const uint8* packet) = 0;
  virtual void ACLCreditsAvailable(int32 credits) {}
  // The over-the-air update. 'otaf': true when the state completed the
  // request. A window's start takes the preset and images out of its 'rota'
  // message (what stays there is deleted with it). 'rofs': the updates on
  // the link (bd_addr, else handle) report now.
  virtual bool InitiateOTAFWU(BTCommandContainer_t* request) { return false; }
  virtual void StartOTAFWUFromWindow(const uint8* bd_addr, uint16 handle, AsynchMessage_t* material) {}
  virtual void ReportOTAFWUState(const uint8* bd_addr, uint16 handle) {}
  // HID transactions and the active report descriptor ('shid', 'shrd',
  // 'rhrd'); each request is completed by the state. bd_addr null: by handle.
  virtual void SendHIDCommand(BTCommandContainer_t* request);
  virtual void SetActiveReportDescriptor(BTCommandContainer_t* request);
  virtual void ReportActiveReportDescriptor(const uint8* bd_addr, uint16 handle) {}
};

class BTL2CAPLayer_t {
 public:
  virtual ~BTL2CAPLayer_t() = default;
  virtual BTL2CAPState_t* CreateState(BTTransport_t* transport) = 0;
};

// Installs the program's L2CAP layer (null: none).
void SetL2CAPLayer(BTL2CAPLayer_t* layer);
BTL2CAPLayer_t* L2CAPLayer();

// A service state to the windows ('l2cs') and to the script clients that
// enabled L2CAP on the transport ("l2cap_channel_up" / "l2cap_channel_down",
// not for connecting). A channel that goes down before it was ever up gives
// the windows the failure of its connect (negative; 0 for none).
void ReportL2CAPServiceState(const char* identifier, uint16 handle, const uint8* bd_addr, const char* service,
                             uint8 state, status_t connect_failure = 0);

class BTTransportL2CAP_t {
 public:
  BTTransportL2CAP_t() = default;
  ~BTTransportL2CAP_t();
  BTTransportL2CAP_t(const BTTransportL2CAP_t&) = delete;
  BTTransportL2CAP_t& operator=(const BTTransportL2CAP_t&) = delete;

  // 'l2en': counts the enable or disable and completes the request.
  void EnableL2CAP(BTCommandContainer_t* request);
  // One enable fewer (a script client went away); at 0 the state goes.
  void ReleaseL2CAPEnable();
  // The transport leaves HCI or closes: the state goes, the count stays.
  void ResetL2CAP();
  bool AcceptingConnections() const;
  // 'l2cn' and 'l2ds': complete the request.
  void ConnectL2CAP(BTCommandContainer_t* request);
  void DisconnectL2CAP(BTCommandContainer_t* request);
  // 'rl2s': the current state of a service (state 0 without L2CAP).
  void ReportL2CAPChannelStateByHandle(const char* service, uint16 handle);
  void ReportL2CAPChannelStateByAddress(const char* service, const uint8* bd_addr);

  void HandleReset();
  void HandleConnectionRequest(const uint8* event);
  void HandleConnectionComplete(uint16 handle, const uint8* bd_addr, bool success);
  void HandleACLDisconnected(uint16 handle, bool notify);
  void HandleACLDataReceived(const uint8* packet);
  void ACLCreditsAvailable(int32 credits);
  // The over-the-air update (btcommandhandler_ota.cpp): 'otaf' completes the
  // request ("L2CAP is not enabled" without L2CAP); 'rota' and 'rofs' from
  // the windows do nothing without L2CAP (the material goes with its message).
  void InitiateOTAFWU(BTCommandContainer_t* request);
  void StartOTAFWUFromWindow(const uint8* bd_addr, uint16 handle, AsynchMessage_t* material);
  void ReportOTAFWUState(const uint8* bd_addr, uint16 handle);
  // 'shid', 'shrd' (btcommandhandler_hid.cpp): eSTAT_l2cap_not_enabled without a state.
  void SendHIDCommand(BTCommandContainer_t* request);
  void SetActiveReportDescriptor(BTCommandContainer_t* request);
  // 'rhrd', and a window's 'shrd' while a script client owns L2CAP on the
  // transport: 'hrpd' for the link's open HID interrupt channels; nothing
  // without a state. bd_addr null: by handle.
  void ReportActiveReportDescriptor(const uint8* bd_addr, uint16 handle);
  bool L2CAPEngaged() const { return m_l2cap != nullptr; }
  bool L2CAPInUse() const { return m_l2cap != nullptr; }
  int32 L2CAPEnableCount() const { return m_l2cap_enable_count; }
  BTL2CAPState_t* L2CAPState() const { return m_l2cap; }

 private:
  BTTransport_t* Transport();
  void DeleteState();

  int32 m_l2cap_enable_count = 0;
  BTL2CAPState_t* m_l2cap = nullptr;
};
