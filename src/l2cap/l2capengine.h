#pragma once
// A small L2CAP layer in basic mode: connection-oriented channels over ACL
// links, the signalling channel with connect, configure, disconnect, echo and
// information commands, reassembly of received ACL fragments and a signalling
// timer per channel.
//
// The engine is plain functions over one plain record. It never holds a
// pointer to its owner: every call reaches the record, and every callback
// reaches the owner, through gs_current_l2cap_state, which the owner sets when
// it enters the engine and clears when it leaves. Entries never nest.
//
// Everything a peer sends is read within the bounds of the packet and of the
// command it stands in; nothing a peer sends raises an assertion.
#include "win32support/supportdefs.h"

class ReportDescriptor_t;

enum : int32 {
  L2CAP_MAX_ACL_CONNECTIONS = 13,
  L2CAP_NO_ACL_LINK = 13,
  L2CAP_MAX_CHANNELS = 64,
  L2CAP_NO_CHANNEL = -1,
  L2CAP_RX_BUFFER_SIZE = 1020,
  L2CAP_MAX_MTU = 1020,
  L2CAP_MIN_MTU = 48,
  L2CAP_MAX_TX_PAYLOAD = 1024,
  L2CAP_OPTION_REPLY_SIZE = 32,
};

enum : uint32 {
  L2CAP_SIGNAL_TIMER_MS = 3000,
  L2CAP_EXTENDED_TIMER_MS = 60000,
  L2CAP_DEBUGGER_TIMER_MS = 0x40000000,
};

// Service codes: the low byte of the service's PSM.
enum : uint8 {
  L2CAP_SERVICE_SDP = 1,
  L2CAP_SERVICE_OTAFWU_LEGACY = 13,
  L2CAP_SERVICE_OTAFWU = 15,
  L2CAP_SERVICE_HID_CONTROL = 17,
  L2CAP_SERVICE_HID_INTERRUPT = 19,
};

enum : uint8 {
  L2CAP_ACL_LINK_FREE = 0,
  L2CAP_ACL_LINK_UP = 1,
};

enum : uint8 {
  L2_NOT_ALLOCATED = 0,
  L2_WAIT_ACL_LINK = 1,
  L2_ALLOCATED = 2,
  L2_INCOMING_CONFIG = 3,
  L2_WAIT_CONNECT_RSP = 4,
  L2_CONFIG_BOTH = 5,
  L2_WAIT_CONFIG_RSP = 6,
  L2_WAIT_CONFIG_REQ = 7,
  L2_CHANNEL_OPEN = 9,
};

// Signalling command codes.
enum : uint8 {
  L2CAP_COMMAND_REJECT = 1,
  L2CAP_CONNECTION_REQUEST = 2,
  L2CAP_CONNECTION_RESPONSE = 3,
  L2CAP_CONFIGURE_REQUEST = 4,
  L2CAP_CONFIGURE_RESPONSE = 5,
  L2CAP_DISCONNECTION_REQUEST = 6,
  L2CAP_DISCONNECTION_RESPONSE = 7,
  L2CAP_ECHO_REQUEST = 8,
  L2CAP_ECHO_RESPONSE = 9,
  L2CAP_INFORMATION_REQUEST = 10,
  L2CAP_INFORMATION_RESPONSE = 11,
};

struct L2CAPRxBuffer_t {
  uint8 pktValid;
  uint16 length;
  uint8 data[L2CAP_RX_BUFFER_SIZE];
};

struct L2CAPACLInfo_t {
  uint8 basebandState;
  uint16 connectionHandle;
  uint8 bdAddr[6];
  L2CAPRxBuffer_t rxBuffer;
};

struct L2CAPChannel_t {
  uint8 psmCode;
  uint16 localCID;
  uint16 remoteCID;
  uint16 mtu;
  uint16 flushTimeout;
  uint8 channelState;
  uint8 aclIndex;
  uint8 timerRunning;
  uint32 timerExpiry;
  uint8 bdAddr[6];
  uint16 connectionHandle;
  ReportDescriptor_t* reportDescriptor;
};

struct L2CAPChannelInfo_t {
  L2CAPChannel_t channels[L2CAP_MAX_CHANNELS];
};

struct L2CAPEngineState_t {
  L2CAPACLInfo_t acl_info[L2CAP_MAX_ACL_CONNECTIONS];
  uint8 signal_identifier;
  uint16 next_local_cid;
  L2CAPChannelInfo_t l2cap_channel_info;
};

// What the engine asks of its owner. Every callback is made from inside an
// entry of the owner, which is the one gs_current_l2cap_state points at.
class L2CAPEngineOwner_t {
 public:
  virtual ~L2CAPEngineOwner_t() = default;
  virtual L2CAPEngineState_t& EngineState() = 0;
  // A complete L2CAP packet (header and payload) for a 12-bit handle.
  virtual void L2CAP_LowerSendACL(const uint8* packet, int32 length, uint16 handle) = 0;
  virtual void L2CAP_LowerCreateConnection(const uint8* bd_addr, uint16 packet_types, uint8 page_scan_repetition_mode,
                                           uint8 page_scan_mode, uint16 clock_offset) = 0;
  virtual void L2CAP_StartTimer(bool extended, int32 channel) = 0;
  virtual void L2CAP_StopTimer(int32 channel) = 0;
  virtual bool L2CAP_TimerExpired(int32 channel) = 0;
  virtual void L2CAP_ChannelStateChanged(int32 channel) = 0;
  // Only valid inside L2CAP_ACLLinkUp: the new link's handle and BD_ADDR.
  virtual void L2CAP_TransportDataSource(uint16* handle, uint8* bd_addr) = 0;
  // A peer's packet that the engine could not take, or a command it refused.
  virtual void L2CAP_LogProblem(const char* text) = 0;

  // Services: the over-the-air update gets data, opened and closed; the HID
  // channels only their opening (their traffic reaches users through the
  // owner's logging); SDP nothing.
  virtual void OTAFWUDataReceived(const uint8* payload, int32 channel, int32 length) {}
  virtual void OTAFWUChannelOpened(int32 channel) {}
  virtual void OTAFWUChannelClosed(int32 channel) {}
  virtual void HIDControlChannelOpened(int32 channel) {}
  virtual void HIDInterruptChannelOpened(int32 channel) {}
  virtual void L2CAP_LowerInit() {}
  virtual void L2CAP_UpperInit() {}
  virtual void L2CAP_RunStart() {}
};

extern L2CAPEngineOwner_t* gs_current_l2cap_state;

// ---- operations of the owner (always inside its entry) -----------------------
void L2CAP_Init();
void L2CAP_OpenChannel(uint8 service_code, const uint8* bd_addr);
void L2CAP_ACLLinkUp();
// The first free link record (made current), or -1.
int32 L2CAP_FindFreeACLLink();
// One received ACL fragment (its 4-byte HCI header included in acl_length)
// into the current link's buffer. True when it completed a packet.
bool L2CAP_Reassemble(const uint8* acl_packet, int32 acl_length);
void L2CAP_Run();
void L2CAP_CloseChannel(int32 channel);
void L2CAP_SendDisconnectionRequest(int32 channel);
// One packet of at most 1024 payload bytes on the channel's remote CID over
// the current link; eSTAT_invalid_parameter for a longer one or no channel.
status_t L2CAP_SendData(const uint8* data, int32 length, int32 channel);

// ---- helpers for owners -----------------------------------------------------------
// The current link (13: none) and the way to set it.
int32 L2CAP_CurrentLink();
void L2CAP_SetCurrentLink(int32 link);
// The PSM a service code stands for (0 for none).
uint16 L2CAP_PSMForServiceCode(uint8 code);
// The duration of a channel's timer.
uint32 L2CAP_TimerDurationMs(bool extended);
// True when a timer that expires at expiry counts as expired at now_ms.
bool L2CAP_TimerIsDue(uint32 now_ms, uint32 expiry);
int32 L2CAP_FindChannelByLocalCID(uint16 cid);
int32 L2CAP_FindLinkByHandle(uint16 handle);
int32 L2CAP_FindLinkByBD_ADDR(const uint8* bd_addr);
