// The transport's L2CAP state around the engine.
#include "l2cap/transportl2capstate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "btclientserver/btpacketdecoder.h"
#include "btclientserver/btpacketdecoderhooks.h"
#include "btclientserver/btserver.h"
#include "btclientserver/bttransport.h"
#include "btprotocol/transportidentifier.h"
#include "l2cap/l2capsignaldecoder.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"
#include "win32support/systemtime.h"
#include "win32support/usererrorsupport.h"

namespace {

// HID runs over two channels, control and interrupt. Lookups, closes and reports treat either code
// as the one HID service.
bool IsHID(uint8 code) { return code == L2CAP_SERVICE_HID_CONTROL || code == L2CAP_SERVICE_HID_INTERRUPT; }

// The service codes a service name stands for in lookups of open channels.
bool NameMatchesCode(const char* name, uint8 code) {
  // A null name matches no channel, so closing by a null name closes nothing and ends in
  // eSTAT_l2cap_service_not_open.
  if (name == nullptr) return false;
  if (strcmp(name, "HID-C") == 0) return code == L2CAP_SERVICE_HID_CONTROL;
  if (strcmp(name, "HID-I") == 0) return code == L2CAP_SERVICE_HID_INTERRUPT;
  // Plain "HID" matches both channels. A disconnect by that name therefore closes the pair, and
  // FindServiceChannel returns whichever of the two has the lower index.
  if (strcmp(name, "HID") == 0) return IsHID(code);
  if (strcmp(name, "SDP") == 0) return code == L2CAP_SERVICE_SDP;
  if (strcmp(name, "OTAFWU") == 0 || strcmp(name, "OTAFWU-Legacy") == 0)
    return code == L2CAP_SERVICE_OTAFWU || code == L2CAP_SERVICE_OTAFWU_LEGACY;
  return false;
}

// The name a report carries: "OTAFWU-Legacy" is reported as "OTAFWU".
const char* ReportedName(const char* service) {
  // A null service is passed through as it is; the null test has to come before strcmp.
  return service != nullptr && strcmp(service, "OTAFWU-Legacy") == 0 ? "OTAFWU" : service;
}

// The signalling decoder of the packet log, on the packet decoder's fields.
class PacketSignalDecoder_t : public L2CAPSignalDecoder_t {
 public:
  explicit PacketSignalDecoder_t(BTPacketDecoder_t* decoder) : m_decoder(decoder) {}
  void L2CAPFieldDecoded(const char* name, uint32 value, bool has_value, const char* text, const char* note) override {
    m_decoder->L2CAPFieldDecoded(name, value, has_value, text, note);
  }

 private:
  // Borrowed, not owned. The adapter lives on the stack of DecodeSignallingForLog, so it goes away
  // before the decoder its caller passed in.
  BTPacketDecoder_t* m_decoder;
};

status_t DecodeSignallingForLog(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size) {
  PacketSignalDecoder_t signal(decoder);
  return signal.DecodeSignallingPacket(bytes, size);
}

// The reason the state's own closes give while it is in scope.
class CloseReason_t {
 public:
  // The old reason is saved in the initialiser list, before the body overwrites it through the
  // reference. The destructor puts it back, so nested scopes unwind in order and an early return
  // can't leave a stale reason behind.
  CloseReason_t(status_t& reason, status_t now) : m_reason(reason), m_before(reason) { m_reason = now; }
  ~CloseReason_t() { m_reason = m_before; }
  // A copy would write the saved reason back a second time when it is destroyed, so copying is
  // ruled out.
  CloseReason_t(const CloseReason_t&) = delete;
  CloseReason_t& operator=(const CloseReason_t&) = delete;

 private:
  status_t& m_reason;
  status_t m_before;
};

class L2CAPLayer_t : public BTL2CAPLayer_t {
 public:
  BTL2CAPState_t* CreateState(BTTransport_t* transport) override { return new TransportL2CAPState_t(transport); }
};
L2CAPLayer_t g_layer;

}  // namespace

void RegisterL2CAPLayer() {
  // g_layer has static storage, so the registered pointer stays valid after this function returns.
  SetL2CAPLayer(&g_layer);
  SetL2CAPDecoderHooks(DecodeSignallingForLog, L2CAPPSMName);
}

// ---- construction ---------------------------------------------------------------------
TransportL2CAPState_t::TransportL2CAPState_t(BTTransport_t* transport) : m_transport(transport) {
  // The tables are zeroed before the engine first sees them. L2CAP_Init takes no state argument,
  // so it has to run between EnterEngine and LeaveEngine, while gs_current_l2cap_state names this
  // object.
  memset(&m_state, 0, sizeof m_state);
  EnterEngine();
  L2CAP_Init();
  LeaveEngine();
}

// A timeout still scheduled is cancelled last; otherwise it could call TimeoutExpired on a
// destroyed object.
TransportL2CAPState_t::~TransportL2CAPState_t() {
  OTAFWUCloseAll();
  ReleaseChannelDescriptors(true);
  if (TimeoutActive()) Cancel();
}

// Makes this object the one the engine works on. Entries don't nest: the assertion wants no state
// to be current, not even this one. Code that is called back by the engine and may come round to
// another entry must leave first, as L2CAP_LowerCreateConnection does. The current link always
// starts as none, so a caller that needs one sets it afterwards.
void TransportL2CAPState_t::EnterEngine() {
  ASSERT_TEXT(gs_current_l2cap_state == nullptr, "gs_current_l2cap_state == NULL");
  gs_current_l2cap_state = this;
  L2CAP_SetCurrentLink(L2CAP_NO_ACL_LINK);
}

// Pairs with EnterEngine on each path, early returns included; a missed call would trip the
// assertion at the next entry. The current link is lost here, so it must be saved beforehand if it
// is needed again.
void TransportL2CAPState_t::LeaveEngine() {
  L2CAP_SetCurrentLink(L2CAP_NO_ACL_LINK);
  ReleaseChannelDescriptors(false);
  ASSERT_TEXT(gs_current_l2cap_state == this, "gs_current_l2cap_state == this");
  gs_current_l2cap_state = nullptr;
}

// The value wraps after 2^32 ms, about 49.7 days. Compare two of these times by the sign of their
// difference, not directly with < or >.
uint32 TransportL2CAPState_t::NowMs() { return (uint32)(GetSystemTimeUs() / 1000); }

// Any code that is neither HID nor SDP comes out as "OTAFWU", which covers the legacy code too and
// agrees with ReportedName.
const char* TransportL2CAPState_t::ServiceOfCode(uint8 code) {
  return IsHID(code) ? "HID" : code == L2CAP_SERVICE_SDP ? "SDP" : "OTAFWU";
}

// Only stores the choices. HandleConnectionRequest reads them when a request arrives, so a change
// affects later requests and leaves existing links alone.
void TransportL2CAPState_t::SetServiceOptions(bool accept_connections, bool switch_to_master) {
  m_accept_connections = accept_connections;
  m_switch_to_master = switch_to_master;
}

// ---- links ------------------------------------------------------------------------------
void TransportL2CAPState_t::MakePlaceholderAddress(uint8* bd_addr) {
  std::random_device random;
  for (int32 i = 0; i < 6; i++) bd_addr[i] = (uint8)random();
  // An address is accepted only if no link here that is up and no connection of this transport in
  // the registry uses it. The guard limits the search to 64 tries.
  for (int32 guard = 0; guard < 64; guard++) {
    bool clash = false;
    for (const L2CAPACLInfo_t& link : m_state.acl_info)
      if (link.basebandState == L2CAP_ACL_LINK_UP && memcmp(link.bdAddr, bd_addr, 6) == 0) clash = true;
    if (!clash && !g_acl_connection_registry.FindConnectionTo(m_transport->Identifier(), bd_addr, nullptr)) return;
    // Moves on to the next address by adding one with carry, lowest byte first: FF 12 becomes 00
    // 13. The loop stops at the first byte that doesn't wrap to 0.
    for (int32 i = 0; i < 6 && ++bd_addr[i] == 0; i++) {}
  }
}

// Makes sure a link entry exists for the handle. It can fail silently when the table is full, so
// callers look the handle up again instead of assuming success. It must be called with the engine
// entered.
void TransportL2CAPState_t::RegisterLinkByHandle(uint16 handle) {
  if (L2CAP_FindLinkByHandle(handle) >= 0) return;
  // What the transport learnt from its connection events names the peer;
  // a handle it never saw gets an address that matches no known one.
  uint8 bd_addr[6];
  const ConnectionDetailsACL_t* record = nullptr;
  if (g_acl_connection_registry.FindConnection(m_transport->Identifier(), handle, &record) && record != nullptr)
    memcpy(bd_addr, record->remote_bd_addr, 6);
  else
    MakePlaceholderAddress(bd_addr);
  const int32 index = L2CAP_FindFreeACLLink();
  if (index < 0) return;
  L2CAPACLInfo_t& link = m_state.acl_info[index];
  link.connectionHandle = handle;
  memcpy(link.bdAddr, bd_addr, 6);
  link.basebandState = L2CAP_ACL_LINK_UP;
  // The slot may have served an earlier link. Leftover bytes in its buffer would be taken for the
  // start of this link's first packet.
  link.rxBuffer.pktValid = 0;
  link.rxBuffer.length = 0;
}

// Unlike RegisterLinkByHandle this never invents anything: without a registry record for the peer,
// or with a handle beyond the 12-bit range (above 0x0FFF), no entry is made. The caller can then
// still ask for a channel, which has no link to use yet.
void TransportL2CAPState_t::RegisterLinkByBD_ADDR(const uint8* bd_addr) {
  if (L2CAP_FindLinkByBD_ADDR(bd_addr) >= 0) return;
  const ConnectionDetailsACL_t* record = nullptr;
  if (!g_acl_connection_registry.FindConnectionTo(m_transport->Identifier(), bd_addr, &record) || record == nullptr ||
      record->handle > 0x0FFF)
    return;
  const int32 index = L2CAP_FindFreeACLLink();
  if (index < 0) return;
  L2CAPACLInfo_t& link = m_state.acl_info[index];
  link.connectionHandle = record->handle;
  memcpy(link.bdAddr, bd_addr, 6);
  link.basebandState = L2CAP_ACL_LINK_UP;
  link.rxBuffer.pktValid = 0;
  link.rxBuffer.length = 0;
}

// ---- requests -------------------------------------------------------------------------
namespace {
// A channel's signalling and data travel as ACL data; the TCP relay carries
// HCI commands and events only.
bool CarriesACL(BTTransport_t* transport) { return TransportKindOf(transport->Identifier()) != eTK_net; }
}  // namespace

// eSTAT_ok means the service is up or on its way, not that it is connected; the outcome is
// reported later through L2CAP_ChannelStateChanged. *already_open is set only if the service is
// fully up, which for HID needs both channels. Repeating a request while one is in progress starts
// no second channel.
status_t TransportL2CAPState_t::ConnectService(const uint8* bd_addr, bool allow_role_switch, const char* service,
                                               bool* already_open) {
  *already_open = false;
  if (!CarriesACL(m_transport)) return eSTAT_unsupported_protocol_feature;
  const uint16 psm = L2CAPPSMForServiceName(service);
  if (psm == 0) return eSTAT_l2cap_unknown_service;
  for (const L2CAPACLInfo_t& link : m_state.acl_info) {
    if (link.basebandState != L2CAP_ACL_LINK_UP || memcmp(link.bdAddr, bd_addr, 6) != 0) continue;
    const int32 channel = FindServiceChannel(link.connectionHandle, service);
    if (channel < 0) continue;
    const uint8 state = ReportL2CAPChannelState(channel);
    if (state == eL2SS_up) *already_open = true;
    if (state != eL2SS_down) return eSTAT_ok;
  }
  // A channel still waiting for its link to this peer is already on its way.
  for (const L2CAPChannel_t& channel : m_state.l2cap_channel_info.channels)
    if (channel.channelState == L2_WAIT_ACL_LINK && memcmp(channel.bdAddr, bd_addr, 6) == 0 &&
        NameMatchesCode(service, channel.psmCode))
      return eSTAT_ok;
  EnterEngine();
  // Done before the open so that the engine can find an ACL connection the transport already has
  // to this peer.
  RegisterLinkByBD_ADDR(bd_addr);
  // Must be set before L2CAP_OpenChannel, because L2CAP_LowerCreateConnection reads it if the
  // engine asks for a new link.
  m_allow_role_switch = allow_role_switch;
  // The engine takes a one-byte service code, the low byte of the PSM: 0x0011 is passed as 0x11.
  L2CAP_OpenChannel((uint8)(psm & 0xFF), bd_addr);
  LeaveEngine();
  // 0x0011 is the HID control PSM. Only that channel is opened here; the flag tells
  // HIDControlChannelOpened to open the interrupt channel once the control channel is up.
  if (psm == 0x0011) m_open_hid_interrupt = true;
  return eSTAT_ok;
}

// Turns the handle into a peer address and leaves the rest to ConnectService. A handle without a
// link entry is registered first, if need be under a placeholder address, which ConnectService
// then finds in the link table like a real one.
status_t TransportL2CAPState_t::ConnectServiceByHandle(uint16 handle, bool allow_role_switch, const char* service,
                                                       bool* already_open) {
  *already_open = false;
  if (!CarriesACL(m_transport)) return eSTAT_unsupported_protocol_feature;
  if (L2CAPPSMForServiceName(service) == 0) return eSTAT_l2cap_unknown_service;
  const int32 channel = FindServiceChannel(handle, service);
  if (channel >= 0) {
    const uint8 state = ReportL2CAPChannelState(channel);
    if (state == eL2SS_up) *already_open = true;
    if (state != eL2SS_down) return eSTAT_ok;
  }
  EnterEngine();
  RegisterLinkByHandle(handle);
  const int32 link = L2CAP_FindLinkByHandle(handle);
  uint8 bd_addr[6];
  if (link >= 0) memcpy(bd_addr, m_state.acl_info[link].bdAddr, 6);
  // The engine is left before ConnectService is called, since that enters it again. The address
  // was copied out for use after this point; it is unset if there is no link, and the next test
  // returns before it is read.
  LeaveEngine();
  if (link < 0) return eSTAT_insufficient_resources;
  return ConnectService(bd_addr, allow_role_switch, service, already_open);
}

status_t TransportL2CAPState_t::DisconnectServiceByBD_ADDR(const uint8* bd_addr, const char* service) {
  bool closed = false;
  // A channel closed while still connecting reports m_close_reason as its failure. The client
  // asked for this close, so the reason is eSTAT_ok for the length of the call.
  const CloseReason_t asked(m_close_reason, eSTAT_ok);
  EnterEngine();
  for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) {
    L2CAPChannel_t& channel = m_state.l2cap_channel_info.channels[i];
    if (channel.channelState == L2_NOT_ALLOCATED || !NameMatchesCode(service, channel.psmCode)) continue;
    // A channel with a link is matched by the link's address, and the peer is told before the
    // channel is closed. A channel still waiting for its link is matched by its own stored address
    // and closed without a request, as there is no link to send one on.
    if (channel.aclIndex != L2CAP_NO_ACL_LINK) {
      if (memcmp(m_state.acl_info[channel.aclIndex].bdAddr, bd_addr, 6) != 0) continue;
      L2CAP_SendDisconnectionRequest(i);
    } else if (channel.channelState != L2_WAIT_ACL_LINK || memcmp(channel.bdAddr, bd_addr, 6) != 0) {
      continue;
    }
    // Cancels the pending interrupt channel as well. If the flag stayed set, the next HID control
    // channel to open would set off an interrupt channel nobody asked for.
    if (IsHID(channel.psmCode)) m_open_hid_interrupt = false;
    L2CAP_CloseChannel(i);
    closed = true;
  }
  LeaveEngine();
  return closed ? (status_t)eSTAT_ok : (status_t)eSTAT_l2cap_service_not_open;
}

// The counterpart of DisconnectServiceByBD_ADDR for a known handle. Channels still waiting for a
// link have no handle to match and are passed over, so cancelling such a connect needs the address
// form.
status_t TransportL2CAPState_t::DisconnectServiceByHandle(uint16 handle, const char* service) {
  bool closed = false;
  const CloseReason_t asked(m_close_reason, eSTAT_ok);
  EnterEngine();
  for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) {
    L2CAPChannel_t& channel = m_state.l2cap_channel_info.channels[i];
    if (channel.channelState == L2_NOT_ALLOCATED || !NameMatchesCode(service, channel.psmCode)) continue;
    // Only the low 12 bits are the handle; the upper four carry packet flags in ACL data. Thus
    // 0x2042 and 0x0042 name the same connection.
    if (channel.aclIndex == L2CAP_NO_ACL_LINK ||
        (m_state.acl_info[channel.aclIndex].connectionHandle & 0x0FFF) != (handle & 0x0FFF))
      continue;
    L2CAP_SendDisconnectionRequest(i);
    if (IsHID(channel.psmCode)) m_open_hid_interrupt = false;
    L2CAP_CloseChannel(i);
    closed = true;
  }
  LeaveEngine();
  return closed ? (status_t)eSTAT_ok : (status_t)eSTAT_l2cap_service_not_open;
}

// ---- reports --------------------------------------------------------------------------
int32 TransportL2CAPState_t::FindServiceChannel(uint16 handle, const char* name) {
  for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) {
    const L2CAPChannel_t& channel = m_state.l2cap_channel_info.channels[i];
    if (channel.channelState == L2_NOT_ALLOCATED || channel.aclIndex == L2CAP_NO_ACL_LINK) continue;
    if ((m_state.acl_info[channel.aclIndex].connectionHandle & 0x0FFF) != (handle & 0x0FFF)) continue;
    if (NameMatchesCode(name, channel.psmCode)) return i;
  }
  return -1;
}

// Gives the state of the service, not just of the one channel. With HID control open and interrupt
// still being set up, both channels yield eL2SS_connecting, so it makes no difference which one
// FindServiceChannel picked.
uint8 TransportL2CAPState_t::ReportL2CAPChannelState(int32 channel) {
  const L2CAPChannel_t& record = m_state.l2cap_channel_info.channels[channel];
  auto own = [](const L2CAPChannel_t& c) -> uint8 {
    return c.channelState == L2_NOT_ALLOCATED  ? eL2SS_down
           : c.channelState == L2_CHANNEL_OPEN ? eL2SS_up
                                               : eL2SS_connecting;
  };
  uint8 state = own(record);
  // Without a link there is nothing to pair the channel by, so its own state stands. Partners are
  // matched on the same link below, which keeps two HID devices from being taken for one.
  if (!IsHID(record.psmCode) || record.aclIndex == L2CAP_NO_ACL_LINK) return state;
  // HID is up only with both channels open and down only with both gone.
  const uint8 other_code =
      record.psmCode == L2CAP_SERVICE_HID_CONTROL ? L2CAP_SERVICE_HID_INTERRUPT : L2CAP_SERVICE_HID_CONTROL;
  const L2CAPChannel_t* other = nullptr;
  for (const L2CAPChannel_t& c : m_state.l2cap_channel_info.channels)
    if (&c != &record && c.channelState != L2_NOT_ALLOCATED && c.psmCode == other_code && c.aclIndex == record.aclIndex)
      other = &c;
  if (state == eL2SS_up && (other == nullptr || own(*other) != eL2SS_up)) state = eL2SS_connecting;
  if (state == eL2SS_down && other != nullptr) state = eL2SS_connecting;
  return state;
}

// Reports the state even if no channel exists: the service is then down, with the address of the
// link that has this handle, or all zeros if there is none.
void TransportL2CAPState_t::ReportServiceStateByHandle(uint16 handle, const char* service) {
  const int32 channel = FindServiceChannel(handle, service);
  if (channel >= 0) {
    const L2CAPChannel_t& record = m_state.l2cap_channel_info.channels[channel];
    ReportL2CAPServiceState(m_transport->Identifier(), record.connectionHandle, record.bdAddr, ReportedName(service),
                            ReportL2CAPChannelState(channel));
    return;
  }
  uint8 bd_addr[6] = {0};
  for (const L2CAPACLInfo_t& link : m_state.acl_info)
    if (link.basebandState == L2CAP_ACL_LINK_UP && (link.connectionHandle & 0x0FFF) == (handle & 0x0FFF))
      memcpy(bd_addr, link.bdAddr, 6);
  ReportL2CAPServiceState(m_transport->Identifier(), handle, bd_addr, ReportedName(service), eL2SS_down);
}

void TransportL2CAPState_t::ReportServiceStateByBD_ADDR(const uint8* bd_addr, const char* service) {
  for (const L2CAPACLInfo_t& link : m_state.acl_info)
    if (link.basebandState == L2CAP_ACL_LINK_UP && memcmp(link.bdAddr, bd_addr, 6) == 0) {
      ReportServiceStateByHandle(link.connectionHandle, service);
      return;
    }
  // No link to this peer is up, so the most there can be is a channel waiting for one. The report
  // then carries 0xFFFF, which lies outside the 12-bit handle range.
  uint8 state = eL2SS_down;
  for (const L2CAPChannel_t& channel : m_state.l2cap_channel_info.channels)
    if (channel.channelState == L2_WAIT_ACL_LINK && memcmp(channel.bdAddr, bd_addr, 6) == 0 &&
        NameMatchesCode(service, channel.psmCode))
      state = eL2SS_connecting;
  ReportL2CAPServiceState(m_transport->Identifier(), 0xFFFF, bd_addr, ReportedName(service), state);
}

// ---- what the transport core sees ---------------------------------------------------------
void TransportL2CAPState_t::HandleReset() {
  OTAFWUCloseAll();
  // Channels that were still connecting and are closed during L2CAP_Init report a lost connection
  // as their failure.
  const CloseReason_t reset(m_close_reason, eSTAT_connection_lost);
  EnterEngine();
  L2CAP_Init();
  LeaveEngine();
  m_open_hid_interrupt = false;
  // Comes after the engine has been initialised again, so a timeout meant for the old channels is
  // cancelled if no channel timer is running any more.
  RearmTimer();
}

void TransportL2CAPState_t::HandleConnectionRequest(const uint8* event) {
  // Event: code, length, BD_ADDR (6), class of device (3), link type.
  if (!m_accept_connections || event[1] < 10) return;
  // Only ACL links are ours to take; SCO and eSCO requests stay with the
  // windows and scripts.
  if (event[11] != 1) return;
  // Twelve hex digits and the terminating null.
  char text[13];
  BD_ADDRBytesToString(event + 2, text);
  BTCommandContainer_t command(cBCID_l2cap);
  command.AddStringParameter("opcode", "Accept_Connection_Request");
  command.AddStringParameter("BD_ADDR", text);
  // In Accept_Connection_Request, role 0 asks to become master and role 1 to remain slave.
  command.AddIntParameter("Role", m_switch_to_master ? 0 : 1, false);
  SendCommandByName(command);
}

void TransportL2CAPState_t::HandleConnectionComplete(uint16 handle, const uint8* bd_addr, bool success) {
  EnterEngine();
  if (success) {
    // The link may already be known, for example from data that arrived first; it must not be
    // entered a second time.
    if (L2CAP_FindLinkByBD_ADDR(bd_addr) < 0) {
      // L2CAP_ACLLinkUp takes no arguments. It obtains the handle and address by calling back
      // L2CAP_TransportDataSource, which is allowed only while m_source_active is set.
      m_source_handle = handle;
      memcpy(m_source_bd_addr, bd_addr, 6);
      m_source_active = true;
      L2CAP_ACLLinkUp();
      m_source_active = false;
      L2CAP_Run();
    }
  } else {
    // No link came up, so each channel waiting for this peer is closed. Channels waiting for other
    // peers stay as they are.
    for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) {
      const L2CAPChannel_t& channel = m_state.l2cap_channel_info.channels[i];
      if (channel.channelState != L2_WAIT_ACL_LINK || memcmp(channel.bdAddr, bd_addr, 6) != 0) continue;
      if (IsHID(channel.psmCode)) m_open_hid_interrupt = false;
      L2CAP_CloseChannel(i);
    }
  }
  LeaveEngine();
  if (!success) OTAFWULinkFailed(bd_addr);
}

// Closes the channels of a link that has gone. No disconnection requests are sent, as there is
// nothing left to carry them, and connects cut short report eSTAT_connection_lost.
void TransportL2CAPState_t::HandleACLDisconnected(uint16 handle, bool notify) {
  m_disconnecting_link = true;
  const CloseReason_t lost(m_close_reason, eSTAT_connection_lost);
  EnterEngine();
  const int32 link = L2CAP_FindLinkByHandle(handle);
  if (link >= 0) {
    for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) {
      const L2CAPChannel_t& channel = m_state.l2cap_channel_info.channels[i];
      if (channel.channelState == L2_NOT_ALLOCATED || channel.aclIndex != link) continue;
      if (IsHID(channel.psmCode)) m_open_hid_interrupt = false;
      L2CAP_CloseChannel(i);
    }
    // The slot is freed only after its channels are closed, because they refer to it by index. The
    // buffer is emptied so that no partial packet is left for the next link to use the slot.
    m_state.acl_info[link].basebandState = L2CAP_ACL_LINK_FREE;
    m_state.acl_info[link].rxBuffer.pktValid = 0;
    m_state.acl_info[link].rxBuffer.length = 0;
  }
  LeaveEngine();
  m_disconnecting_link = false;
  if (notify) OTAFWULinkDown(handle);
}

void TransportL2CAPState_t::HandleACLDataReceived(const uint8* packet) {
  // In an ACL header the low 12 bits are the handle, the next two the packet boundary flag and the
  // top two the broadcast flag. Bytes 42 20 read as 0x2042: handle 0x042, boundary 2, broadcast 0.
  // Broadcast data is ignored here.
  if (packet[1] & 0xC0) return;
  const uint16 handle = (uint16)(ReadUINT16LittleEndian(packet) & 0x0FFF);
  const int32 acl_length = ReadUINT16LittleEndian(packet + 2);
  const uint8* fragment = packet + 4;
  EnterEngine();
  // Data can arrive on a connection this state hasn't seen come up, so the link is entered on
  // first use. If the table is full the packet is dropped.
  RegisterLinkByHandle(handle);
  const int32 link = L2CAP_FindLinkByHandle(handle);
  if (link < 0) {
    LeaveEngine();
    return;
  }
  L2CAP_SetCurrentLink(link);
  L2CAPRxBuffer_t& buffer = m_state.acl_info[link].rxBuffer;
  const uint8 boundary = (uint8)((packet[1] >> 4) & 3);
  const bool proprietary = g_bt_server != nullptr && g_bt_server->ProprietaryMode();
  status_t error = eSTAT_ok;
  // A partial packet is pending, and boundary 2 announces a new one. The old bytes are logged and
  // discarded, but the new fragment is still processed below. Boundary 0 or 3 outside proprietary
  // mode discards the old bytes and then the new fragment as well.
  if (buffer.length > 0) {
    if (boundary == 2)
      error = eSTAT_l2cap_incomplete_message;
    else if ((boundary == 0 || boundary == 3) && !proprietary)
      error = eSTAT_invalid_boundary_flag;
    if (error != eSTAT_ok) {
      char prefix[160];
      // Copied first because the message needs the count after the buffer is cleared. The CID sits
      // at offset 2 of the L2CAP header, so it is shown only when at least four bytes have
      // arrived; otherwise it prints as 0.
      const int32 received = buffer.length;
      snprintf(prefix, sizeof prefix,
               "Previous partial L2CAP packet discarded: Connection_Handle=0x%03X, CID=0x%04X, length=0x%X (%d); "
               "Error: ",
               handle, received >= 4 ? ReadUINT16LittleEndian(buffer.data + 2) : 0, received, received);
      buffer.length = 0;
      buffer.pktValid = 0;
      if (g_bt_server != nullptr)
        g_bt_server->LogUserError(m_transport->Identifier(), prefix, error);
      else
        m_transport->LogText("%s%s", prefix, StatusText(error).c_str());
    }
  }
  status_t drop = eSTAT_ok;
  // A continuation needs a packet to continue. With an empty buffer there is no header to tell its
  // length or channel, so it is dropped.
  if (boundary == 1 && buffer.length == 0)
    drop = error != eSTAT_ok ? error : (status_t)eSTAT_l2cap_orphan_continuation;
  else if ((boundary == 0 || boundary == 3) && !proprietary)
    drop = eSTAT_invalid_boundary_flag;
  if (drop != eSTAT_ok) {
    LeaveEngine();
    // An L2CAP packet starts with its length, so the first two bytes of the fragment are shown as
    // such. A one-byte fragment gives that byte and an empty one gives 0, which avoids reading
    // past the data.
    const int32 declared = acl_length >= 2 ? ReadUINT16LittleEndian(fragment) : acl_length == 1 ? fragment[0] : 0;
    char prefix[160];
    snprintf(prefix, sizeof prefix,
             "Partial L2CAP packet discarded: Connection_Handle=0x%03X, length=0x%X (%d); Error: ", handle, declared,
             declared);
    if (g_bt_server != nullptr)
      g_bt_server->LogUserError(m_transport->Identifier(), prefix, drop);
    else
      m_transport->LogText("%s%s", prefix, StatusText(drop).c_str());
    return;
  }
  // In proprietary mode PB 0 and 3 start a packet as a first fragment does.
  std::vector<uint8> restarted;
  const uint8* acl = packet;
  if (boundary == 0 || boundary == 3) {
    restarted.assign(packet, packet + 4 + acl_length);
    // Clears the two boundary bits and sets them to 2, keeping the handle and broadcast bits: 0x32
    // becomes 0x22. This is done on a copy, as the caller's packet is const, and the vector is
    // declared outside the block so that acl stays valid.
    restarted[1] = (uint8)((restarted[1] & 0xCF) | 0x20);
    acl = restarted.data();
  }
  // True once the packet is complete. It is logged before L2CAP_Run, because handling it can send
  // replies that are logged too, and the log should show the request first. The 4 taken off the
  // length is the L2CAP header.
  if (L2CAP_Reassemble(acl, acl_length + 4)) {
    const uint8* data = buffer.data;
    LogL2CAP(handle, m_state.acl_info[link].bdAddr, ReadUINT16LittleEndian(data + 2), data + 4, buffer.length - 4,
             false);
    L2CAP_Run();
  }
  LeaveEngine();
  RearmTimer();
}

// ---- engine callbacks -------------------------------------------------------------------
void TransportL2CAPState_t::L2CAP_LowerSendACL(const uint8* packet, int32 length, uint16 handle) {
  const int32 link = L2CAP_FindLinkByHandle(handle);
  static const uint8 cNone[6] = {0};
  LogL2CAP(handle, link >= 0 ? m_state.acl_info[link].bdAddr : cNone, ReadUINT16LittleEndian(packet + 2), packet + 4,
           length - 4, true);
  const status_t status =
      m_transport->SendInternalACLData(packet, length, handle, 0x20, 0, cBCID_l2cap, "L2CAP", false);
  if (!success(status)) m_transport->LogText("L2CAP packet not sent: %s", StatusText(status).c_str());
}

void TransportL2CAPState_t::SendCommandByName(BTCommandContainer_t& command) {
  uint8 packet[HCICommandEncoder_t::cMaxPacketSize];
  // Any byte the encoder doesn't fill in is 0 rather than leftover stack data.
  memset(packet, 0, sizeof packet);
  const status_t status = m_transport->EncodeCommand(command, packet);
  if (!success(status)) {
    m_transport->LogText("L2CAP: HCI command not encoded: %s", StatusText(status).c_str());
    return;
  }
  m_transport->InspectHCICommand(packet, nullptr);
  m_transport->WriteHCICommandPacket(packet, nullptr, false);
}

void TransportL2CAPState_t::L2CAP_LowerCreateConnection(const uint8* bd_addr, uint16 packet_types,
                                                        uint8 page_scan_repetition_mode, uint8 page_scan_mode,
                                                        uint16 clock_offset) {
  char text[13];
  BD_ADDRBytesToString(bd_addr, text);
  BTCommandContainer_t command(cBCID_l2cap);
  command.AddStringParameter("opcode", "Create_Connection");
  command.AddStringParameter("BD_ADDR", text);
  command.AddIntParameter("Packet_Type", packet_types, false);
  command.AddIntParameter("Page_Scan_Repetition_Mode", page_scan_repetition_mode, false);
  command.AddIntParameter("Page_Scan_Mode", page_scan_mode, false);
  // The definition asks for the offset whether or not it is valid.
  command.AddIntParameter("Clock_Offset_Valid", clock_offset != 0 ? 1 : 0, false);
  // Bit 15 is masked off, leaving a 15-bit offset, while validity is judged on the whole value:
  // 0x8123 gives valid 1 and offset 0x0123.
  command.AddIntParameter("Clock_Offset", clock_offset & 0x7FFF, false);
  command.AddIntParameter("Allow_Role_Switch", m_allow_role_switch ? 1 : 0, false);
  // The engine is left around the send: writing a command may come back into
  // this state.
  const int32 link = L2CAP_CurrentLink();
  // LeaveEngine and EnterEngine both reset the current link, so it is saved above and put back
  // after the send. Without that the engine would carry on with no link selected.
  LeaveEngine();
  SendCommandByName(command);
  EnterEngine();
  L2CAP_SetCurrentLink(link);
}

// Each channel keeps its own deadline, but only one timeout is scheduled for them all; RearmTimer
// aims it at the earliest. Starting a running timer replaces its deadline.
void TransportL2CAPState_t::L2CAP_StartTimer(bool extended, int32 channel) {
  L2CAPChannel_t& record = m_state.l2cap_channel_info.channels[channel];
  record.timerExpiry = NowMs() + L2CAP_TimerDurationMs(extended);
  record.timerRunning = 1;
  RearmTimer();
}

void TransportL2CAPState_t::L2CAP_StopTimer(int32 channel) {
  m_state.l2cap_channel_info.channels[channel].timerRunning = 0;
  RearmTimer();
}

// Besides answering, this remembers the channel, so that the close that follows is reported by
// L2CAP_ChannelStateChanged as a timeout and not with the general close reason.
bool TransportL2CAPState_t::L2CAP_TimerExpired(int32 channel) {
  const L2CAPChannel_t& record = m_state.l2cap_channel_info.channels[channel];
  const bool expired = record.timerRunning && L2CAP_TimerIsDue(NowMs(), record.timerExpiry);
  // The engine closes the channel at once: no answer came in time.
  if (expired) m_timed_out_channel = channel;
  return expired;
}

void TransportL2CAPState_t::RearmTimer() {
  bool any = false;
  uint32 earliest = 0;
  for (const L2CAPChannel_t& channel : m_state.l2cap_channel_info.channels) {
    if (channel.channelState == L2_NOT_ALLOCATED || !channel.timerRunning) continue;
    const uint32 expiry = channel.timerExpiry == 0 ? 1 : channel.timerExpiry;
    // The signed difference keeps the order right across the wrap. With earliest at 0x00000100 and
    // an expiry of 0xFFFFFF00 the difference is -512, so the expiry just before the wrap counts as
    // the earlier one.
    if (!any || (int32)(expiry - earliest) < 0) earliest = expiry;
    any = true;
  }
  if (!any) {
    if (TimeoutActive()) Cancel();
    return;
  }
  // The millisecond clock is the low 32 bits of the process clock: the
  // expiry lies within 2^31 ms of now.
  const uint64 now_us = GetSystemTimeUs();
  const int32 ahead_ms = (int32)(earliest - (uint32)(now_us / 1000));
  // A deadline already reached is scheduled for now, not in the past. Otherwise the distance is
  // added to the full 64-bit clock, which doesn't wrap.
  const uint64 at_us = ahead_ms <= 0 ? now_us : now_us + (uint64)ahead_ms * 1000;
  if (TimeoutActive()) {
    // Compared in milliseconds because the target carries the microseconds of the moment it was
    // worked out. For expiry 7000, a call at 5,000,400 us gives 7,000,400 and one at 5,100,900 us
    // gives 7,000,900. Both are 7000 ms, so the scheduled timeout is kept.
    if (ExpirationTime() / 1000 == at_us / 1000) return;
    Cancel();
  }
  Schedule(m_transport->Owner()->TimeoutManager(), at_us);
}

// The engine does the expiry checks itself, through L2CAP_TimerExpired. The timeout is then set
// again for the next running channel timer, if there is one.
void TransportL2CAPState_t::TimeoutExpired(uint64 now_us) {
  EnterEngine();
  L2CAP_Run();
  LeaveEngine();
  RearmTimer();
}

void TransportL2CAPState_t::L2CAP_ChannelStateChanged(int32 channel) {
  L2CAPChannel_t& record = m_state.l2cap_channel_info.channels[channel];
  if (record.channelState != L2_NOT_ALLOCATED && record.channelState != L2_WAIT_ACL_LINK &&
      record.aclIndex != L2CAP_NO_ACL_LINK) {
    // Copied into the channel while it has a link, so that reports made after the link is gone can
    // still name the peer and handle.
    memcpy(record.bdAddr, m_state.acl_info[record.aclIndex].bdAddr, 6);
    record.connectionHandle = m_state.acl_info[record.aclIndex].connectionHandle;
  }
  // A channel that goes down without having been open was a connect that
  // failed (or one the client cancelled).
  const uint8 previous = m_reported_states[channel];
  // Holds the channel's own last state, not the combined HID state, as the failure test below is
  // about this one channel. It is updated on every call, so each change is judged against the one
  // before.
  m_reported_states[channel] = record.channelState;
  status_t failure = eSTAT_ok;
  if (record.channelState == L2_NOT_ALLOCATED && previous != L2_NOT_ALLOCATED && previous != L2_CHANNEL_OPEN) {
    // A channel whose timer ran out gives eSTAT_timeout_elapsed; otherwise the reason in force
    // applies, such as eSTAT_ok for a client's disconnect or eSTAT_connection_lost for a dead
    // link.
    failure = channel == m_timed_out_channel ? (status_t)eSTAT_timeout_elapsed : m_close_reason;
    // A HID connect that ended without its control channel (no answer, a
    // refusal) takes its interrupt channel with it: the next control channel
    // to open, which may be a peer's own connect, must not set one off.
    if (record.psmCode == L2CAP_SERVICE_HID_CONTROL && !HIDControlChannelConnecting()) m_open_hid_interrupt = false;
  }
  // Cleared once the close has been judged. Slots are reused, and a stale mark would make a later
  // failure in this slot look like a timeout.
  if (channel == m_timed_out_channel && record.channelState == L2_NOT_ALLOCATED) m_timed_out_channel = L2CAP_NO_CHANNEL;
  ReportL2CAPServiceState(m_transport->Identifier(), record.connectionHandle, record.bdAddr,
                          ServiceOfCode(record.psmCode), ReportL2CAPChannelState(channel), failure);
}

void TransportL2CAPState_t::L2CAP_TransportDataSource(uint16* handle, uint8* bd_addr) {
  // The values are set only around L2CAP_ACLLinkUp in HandleConnectionComplete; at any other time
  // they would describe an older link.
  ASSERT_TEXT(m_source_active, "gs_transport_data_source_active");
  *handle = m_source_handle;
  memcpy(bd_addr, m_source_bd_addr, 6);
}

void TransportL2CAPState_t::L2CAP_LogProblem(const char* text) { m_transport->LogText("L2CAP: %s", text); }

// Opens the interrupt channel that ConnectService left pending, on the engine's current link.
// Without the flag, as when the peer connected by itself, it does nothing. If the link already has
// an interrupt channel, only the flag is cleared.
void TransportL2CAPState_t::HIDControlChannelOpened(int32 channel) {
  if (!m_open_hid_interrupt) return;
  const int32 link = L2CAP_CurrentLink();
  if (link < 0 || link >= L2CAP_MAX_ACL_CONNECTIONS) return;
  for (const L2CAPChannel_t& c : m_state.l2cap_channel_info.channels)
    if (c.channelState != L2_NOT_ALLOCATED && c.psmCode == L2CAP_SERVICE_HID_INTERRUPT && c.aclIndex == link) {
      m_open_hid_interrupt = false;
      return;
    }
  // Cleared before the open, so the callbacks that follow can't start another interrupt channel.
  m_open_hid_interrupt = false;
  uint8 bd_addr[6];
  memcpy(bd_addr, m_state.acl_info[link].bdAddr, 6);
  L2CAP_OpenChannel(L2CAP_SERVICE_HID_INTERRUPT, bd_addr);
}

// With the interrupt channel present on the current link, the shared routine just drops the
// pending flag.
void TransportL2CAPState_t::HIDInterruptChannelOpened(int32 channel) { HIDControlChannelOpened(channel); }

// Looks at all links, because m_open_hid_interrupt is a single flag for the whole state: one
// failed HID connect must not cancel the interrupt channel of another still in progress.
bool TransportL2CAPState_t::HIDControlChannelConnecting() const {
  for (const L2CAPChannel_t& c : m_state.l2cap_channel_info.channels)
    if (c.psmCode == L2CAP_SERVICE_HID_CONTROL && c.channelState != L2_NOT_ALLOCATED &&
        c.channelState != L2_CHANNEL_OPEN)
      return true;
  return false;
}

// ---- logging ------------------------------------------------------------------------------
void TransportL2CAPState_t::LogL2CAP(uint16 handle, const uint8* bd_addr, uint16 cid, const uint8* payload,
                                     int32 length, bool transmitted) {
  // Stays 0 for signalling and for a CID that matches no open or connecting channel on this link.
  uint16 psm = 0;
  if (cid != 0x0001) {
    for (const L2CAPChannel_t& channel : m_state.l2cap_channel_info.channels) {
      if (channel.channelState == L2_NOT_ALLOCATED || channel.aclIndex == L2CAP_NO_ACL_LINK) continue;
      if ((m_state.acl_info[channel.aclIndex].connectionHandle & 0x0FFF) != (handle & 0x0FFF)) continue;
      // An L2CAP header names the channel by the receiver's CID. That is the remote CID for
      // packets sent and the local one for packets received.
      if ((transmitted ? channel.remoteCID : channel.localCID) == cid) {
        psm = L2CAP_PSMForServiceCode(channel.psmCode);
        break;
      }
    }
  }
  // The engine's packets are bounded by its transmit area and receive
  // buffer.
  if (length < 0) length = 0;
  // Keeps the copy within the stack record. The shortened length is also what goes into the record
  // header and to the HID calls below.
  if (length > L2CAP_MAX_TX_PAYLOAD) length = L2CAP_MAX_TX_PAYLOAD;
  uint8 record[8 + L2CAP_MAX_TX_PAYLOAD];
  // The log record starts with four little-endian 16-bit fields: handle, PSM, payload length and
  // CID. A 5-byte payload is thus logged as 13 bytes.
  WriteUINT16LittleEndian(record, handle);
  WriteUINT16LittleEndian(record + 2, psm);
  WriteUINT16LittleEndian(record + 4, (uint16)length);
  WriteUINT16LittleEndian(record + 6, cid);
  memcpy(record + 8, payload, (size_t)length);
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  ReportDescriptor_t* descriptor = HIDDescriptorForLog(handle, cid, transmitted, payload, length);
  m_transport->Owner()->LogPacket(m_transport->Identifier(), record, length + 8,
                                  transmitted ? (uint16)0x1020 : (uint16)0x0020, descriptor, now);
  // Only received data is passed on as HID transactions, using the same descriptor as the log
  // entry.
  if (!transmitted) BroadcastHIDTransaction(handle, bd_addr, cid, payload, length, descriptor);
}
