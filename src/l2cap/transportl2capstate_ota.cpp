// The over-the-air firmware update on the transport's L2CAP state: starting
// an update from a script request ('otaf') or a window ('rota'), the reports a
// window asks for ('rofs'), and the routing of the engine's update channel
// events, the freed ACL buffers and the link events to the update state
// machines, which this state owns.
//
// A state machine may end in any call made into it; it is then removed and
// deleted, but only once the outermost call into the machines has returned,
// so that a machine never disappears under a caller further up the stack (a
// retry's HCI Disconnect comes back into this state while the machine that
// asked for it is still running).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "btclientserver/btserver.h"
#include "btclientserver/bttransport.h"
#include "download/downloadoperation.h"
#include "l2cap/l2capsignaldecoder.h"
#include "l2cap/transportl2capstate.h"
#include "otafwuprofile/otafwustartmessage.h"
#include "prefs/devicepreset.h"
#include "win32support/systemtime.h"
#include "win32support/usererrorsupport.h"

namespace {

bool IsUpdateCode(uint8 code) { return code == L2CAP_SERVICE_OTAFWU || code == L2CAP_SERVICE_OTAFWU_LEGACY; }

// Counts the calls into the machines that are under way; completed machines
// go when the outermost one returns.
class MachineCall_t {
 public:
  explicit MachineCall_t(int32& depth) : m_depth(depth) { m_depth++; }
  ~MachineCall_t() { m_depth--; }

 private:
  int32& m_depth;
};

// The up link record with the address, or -1 (the engine's own lookups need
// an engine entry).
int32 FindUpLink(const L2CAPEngineState_t& state, const uint8* bd_addr) {
  for (int32 i = 0; i < L2CAP_MAX_ACL_CONNECTIONS; i++)
    if (state.acl_info[i].basebandState == L2CAP_ACL_LINK_UP && memcmp(state.acl_info[i].bdAddr, bd_addr, 6) == 0)
      return i;
  return -1;
}

}  // namespace

// ---- helpers ------------------------------------------------------------------------------
bool TransportL2CAPState_t::HasOTAFWUStateMachine(const OTAFWUStateMachine_t* machine) const {
  return std::find(m_otafwu_state_machines.begin(), m_otafwu_state_machines.end(), machine) !=
         m_otafwu_state_machines.end();
}

void TransportL2CAPState_t::RemoveOTAFWUStateMachine(OTAFWUStateMachine_t* machine) {
  auto found = std::find(m_otafwu_state_machines.begin(), m_otafwu_state_machines.end(), machine);
  if (found == m_otafwu_state_machines.end()) return;
  m_otafwu_state_machines.erase(found);
  // The destructor makes the final report.
  delete machine;
}

void TransportL2CAPState_t::RemoveCompletedOTAFWUStateMachines() {
  if (m_otafwu_calls > 0) return;
  const std::vector<OTAFWUStateMachine_t*> machines = m_otafwu_state_machines;
  for (OTAFWUStateMachine_t* machine : machines)
    if (machine->Completed()) RemoveOTAFWUStateMachine(machine);
}

// ---- what the machines ask of their owner ---------------------------------------------------
status_t TransportL2CAPState_t::OTAFWUSendData(int32 channel_index, const uint8* data, int32 length) {
  if (channel_index < 0 || channel_index >= L2CAP_MAX_CHANNELS) return eSTAT_invalid_parameter;
  const L2CAPChannel_t& channel = m_state.l2cap_channel_info.channels[channel_index];
  if (channel.channelState != L2_CHANNEL_OPEN || channel.aclIndex == L2CAP_NO_ACL_LINK) return eSTAT_invalid_parameter;
  // Sends run inside an engine entry with the channel's link current.
  const bool enter = gs_current_l2cap_state != this;
  if (enter) EnterEngine();
  const int32 link = L2CAP_CurrentLink();
  L2CAP_SetCurrentLink(channel.aclIndex);
  const status_t status = L2CAP_SendData(data, length, channel_index);
  L2CAP_SetCurrentLink(link);
  if (enter) LeaveEngine();
  return status;
}

status_t TransportL2CAPState_t::OTAFWUConnectService(const uint8* bd_addr, bool allow_role_switch,
                                                     const char* service) {
  // Connecting enters the engine itself.
  const bool inside = gs_current_l2cap_state == this;
  const int32 link = inside ? L2CAP_CurrentLink() : L2CAP_NO_ACL_LINK;
  if (inside) LeaveEngine();
  bool already_open = false;
  const status_t status = ConnectService(bd_addr, allow_role_switch, service, &already_open);
  if (inside) {
    EnterEngine();
    L2CAP_SetCurrentLink(link);
  }
  return status;
}

void TransportL2CAPState_t::DisconnectACLLinkOfChannel(int32 channel) {
  if (channel < 0 || channel >= L2CAP_MAX_CHANNELS) return;
  const L2CAPChannel_t& record = m_state.l2cap_channel_info.channels[channel];
  if (record.channelState == L2_NOT_ALLOCATED || record.aclIndex == L2CAP_NO_ACL_LINK) return;
  const uint16 handle = m_state.acl_info[record.aclIndex].connectionHandle;
  BTCommandContainer_t command(cBCID_l2cap);
  command.AddStringParameter("opcode", "Disconnect");
  command.AddIntParameter("Connection_Handle", handle, false);
  command.AddStringParameter("Reason", "Remote User Terminated Connection");
  // The transport tells this state of the link's end while the command is
  // sent: the engine is left around the send.
  m_disconnecting_link = true;
  const bool inside = gs_current_l2cap_state == this;
  const int32 link = inside ? L2CAP_CurrentLink() : L2CAP_NO_ACL_LINK;
  if (inside) LeaveEngine();
  SendCommandByName(command);
  m_disconnecting_link = false;
  if (inside) {
    EnterEngine();
    L2CAP_SetCurrentLink(link);
  }
}

void TransportL2CAPState_t::OTAFWUReportStatus(uint16 connection_handle, const uint8* bd_addr,
                                               const OTAFWUStatus_t& status) {
  if (g_bt_server == nullptr) return;
  g_bt_server->ReportOTAFWUStatus(m_transport->Identifier(), connection_handle, bd_addr, status.completed,
                                  status.status, status.percent, status.elapsed_ms, status.rate_100);
}

uint64 TransportL2CAPState_t::OTAFWUNowUs() { return GetSystemTimeUs(); }

// ---- starting ---------------------------------------------------------------------------------
status_t TransportL2CAPState_t::StartOTAFWU(const uint8* bd_addr, uint16 handle, DevicePreset_t* preset,
                                            FirmwareImage_t* firmware, FirmwareImage_t* config) {
  status_t status = eSTAT_ok;
  int32 channel = -1;
  if (bd_addr != nullptr) {
    const int32 link = FindUpLink(m_state, bd_addr);
    if (link < 0) {
      m_transport->LogInvalidParameter("BD_ADDR");
      status = eSTAT_no_acl_handle_for_address;
    } else {
      handle = m_state.acl_info[link].connectionHandle;
    }
  }
  if (success(status) && handle > 0x0FFF) {
    m_transport->LogInvalidParameter("Connection_Handle");
    status = eSTAT_invalid_parameter;
  }
  if (success(status)) {
    channel = FindServiceChannel(handle, "OTAFWU");
    if (channel < 0 || ReportL2CAPChannelState(channel) != eL2SS_up) status = eSTAT_l2cap_service_not_open;
  }
  if (success(status))
    for (const OTAFWUStateMachine_t* machine : m_otafwu_state_machines)
      if (machine->ChannelIndex() == channel) status = eSTAT_otafwu_running;
  if (!success(status)) {
    delete preset;
    delete firmware;
    delete config;
    return status;
  }
  const L2CAPChannel_t& record = m_state.l2cap_channel_info.channels[channel];
  const L2CAPACLInfo_t& link = m_state.acl_info[record.aclIndex];
  uint8 address[6];
  memcpy(address, link.bdAddr, 6);
  {
    MachineCall_t call(m_otafwu_calls);
    EnterEngine();
    L2CAP_SetCurrentLink(record.aclIndex);
    auto* machine =
        new OTAFWUStateMachine_t(*this, channel, link.connectionHandle, record.psmCode == L2CAP_SERVICE_OTAFWU_LEGACY,
                                 address, preset, firmware, config);
    m_otafwu_state_machines.push_back(machine);
    LeaveEngine();
  }
  RemoveCompletedOTAFWUStateMachines();
  return eSTAT_ok;
}

bool TransportL2CAPState_t::InitiateOTAFWU(BTCommandContainer_t* request) {
  BTTransportOwner_t* owner = m_transport->Owner();
  // The open update channel the request names.
  if (request->HasBD_ADDR() && request->HasConnectionHandle()) {
    m_transport->LogInfo("\"BD_ADDR\" and \"Connection_Handle\" are mutually exclusive");
    owner->CommandComplete(request, nullptr, eSTAT_invalid_command);
    return true;
  }
  uint16 handle = 0;
  if (request->HasBD_ADDR()) {
    uint8 bd_addr[6];
    const int32 link = BD_ADDRStringToBytes(request->BD_ADDR(), bd_addr) ? FindUpLink(m_state, bd_addr) : -1;
    if (link < 0) {
      m_transport->CompleteCommandWithParameterError(request, eSTAT_no_acl_handle_for_address, "BD_ADDR");
      return true;
    }
    handle = m_state.acl_info[link].connectionHandle;
  } else {
    handle = request->ConnectionHandle();
    if (handle > 0x0FFF) {
      m_transport->CompleteCommandWithParameterError(request, eSTAT_invalid_parameter, "Connection_Handle");
      return true;
    }
  }
  const int32 channel = FindServiceChannel(handle, "OTAFWU");
  if (channel < 0 || ReportL2CAPChannelState(channel) != eL2SS_up) {
    owner->CommandComplete(request, nullptr, eSTAT_l2cap_service_not_open);
    return true;
  }

  // The preset from the named parameters.
  DevicePreset_t preset;
  const bool firmware = request->FindParameterIndex("Firmware_Image") >= 0;
  const bool config = request->FindParameterIndex("Config_Image") >= 0;
  preset.SetOTAFWUUpdateFirmware(firmware);
  preset.SetOTAFWUUpdateConfig(config);
  if (firmware) {
    const char* path = request->FindStringParameterValue("Firmware_Image");
    if (path == nullptr) {
      m_transport->CompleteCommandWithParameterError(request, eSTAT_invalid_parameter, "Firmware_Image");
      return true;
    }
    preset.SetFirmwarePath(path);
  }
  if (config) {
    const char* path = request->FindStringParameterValue("Config_Image");
    if (path == nullptr) {
      m_transport->CompleteCommandWithParameterError(request, eSTAT_invalid_parameter, "Config_Image");
      return true;
    }
    preset.SetConfigPath(path);
    uint32 offset = 0;
    bool is_signed = false;
    status_t status = request->FindParameterIndex("FS_Offset") < 0
                          ? (status_t)eSTAT_missing_parameter
                          : request->FindIntParameterValue("FS_Offset", offset, is_signed);
    if (success(status) && ((is_signed && (int32)offset < 0) || offset < 0x1E || offset > 0x7FFD))
      status = eSTAT_value_out_of_bounds;
    if (!success(status)) {
      m_transport->CompleteCommandWithParameterError(request, status, "FS_Offset");
      return true;
    }
    preset.SetConfigFSOffset((uint16)offset);
  }
  if (!firmware && !config) {
    owner->CommandComplete(request, nullptr, eSTAT_invalid_command);
    return true;
  }
  bool ack_all = false;
  if (request->FindParameterIndex("Ack_All_Records") >= 0) {
    uint32 value = 0;
    bool is_signed = false;
    const status_t status = request->FindIntParameterValue("Ack_All_Records", value, is_signed);
    if (!success(status)) {
      m_transport->CompleteCommandWithParameterError(request, status, "Ack_All_Records");
      return true;
    }
    ack_all = value != 0;
  }
  preset.SetOTAFWUAckAllRecords(ack_all);

  // The images, read for this transport as an over-the-air update.
  DownloadOperation_t operation(preset);
  std::string text;
  const status_t loaded = operation.Load(preset.DLARMMode(), true, m_transport->Identifier(), &text);
  if (!success(loaded)) {
    if (!text.empty()) m_transport->LogInfo(text.c_str());
    owner->CommandComplete(request, nullptr, loaded);
    return true;
  }
  const status_t status =
      StartOTAFWU(nullptr, handle, operation.TakeDevicePreset(), operation.TakeFirmware(), operation.TakeConfig());
  owner->CommandComplete(request, nullptr, status);
  return true;
}

void TransportL2CAPState_t::StartOTAFWUFromWindow(const uint8* bd_addr, uint16 handle, AsynchMessage_t* material) {
  auto* start = dynamic_cast<OTAFWUStartMessage_t*>(material);
  if (start == nullptr) return;
  // A window does not wait for an answer; the failures are in the log.
  const status_t status = StartOTAFWU(bd_addr, handle, start->TakePreset(), start->TakeFirmware(), start->TakeConfig());
  if (!success(status) && status != eSTAT_no_acl_handle_for_address && status != eSTAT_invalid_parameter)
    m_transport->LogText("Over-the-air firmware update not started: %s", StatusText(status).c_str());
}

void TransportL2CAPState_t::ReportOTAFWUState(const uint8* bd_addr, uint16 handle) {
  const std::vector<OTAFWUStateMachine_t*> machines = m_otafwu_state_machines;
  for (OTAFWUStateMachine_t* machine : machines) {
    const bool match = bd_addr != nullptr ? memcmp(machine->BD_ADDR(), bd_addr, 6) == 0
                                          : (machine->ConnectionHandle() & 0x0FFF) == (handle & 0x0FFF);
    if (match) machine->ReportStatus(true);
  }
}

// ---- the engine's update channels ---------------------------------------------------------------
void TransportL2CAPState_t::OTAFWUDataReceived(const uint8* payload, int32 channel, int32 length) {
  {
    MachineCall_t call(m_otafwu_calls);
    const std::vector<OTAFWUStateMachine_t*> machines = m_otafwu_state_machines;
    for (OTAFWUStateMachine_t* machine : machines)
      if (HasOTAFWUStateMachine(machine) && !machine->Completed() && machine->ChannelIndex() == channel)
        machine->PacketReceived(payload, length);
  }
  RemoveCompletedOTAFWUStateMachines();
}

void TransportL2CAPState_t::OTAFWUChannelOpened(int32 channel) {
  const L2CAPChannel_t& record = m_state.l2cap_channel_info.channels[channel];
  if (record.aclIndex == L2CAP_NO_ACL_LINK || !IsUpdateCode(record.psmCode)) return;
  const L2CAPACLInfo_t& link = m_state.acl_info[record.aclIndex];
  {
    MachineCall_t call(m_otafwu_calls);
    const std::vector<OTAFWUStateMachine_t*> machines = m_otafwu_state_machines;
    for (OTAFWUStateMachine_t* machine : machines)
      if (HasOTAFWUStateMachine(machine) && !machine->Completed() && memcmp(machine->BD_ADDR(), link.bdAddr, 6) == 0)
        machine->ChannelConnected(channel, link.connectionHandle);
  }
  RemoveCompletedOTAFWUStateMachines();
}

void TransportL2CAPState_t::OTAFWUChannelClosed(int32 channel) {
  {
    MachineCall_t call(m_otafwu_calls);
    for (OTAFWUStateMachine_t* machine : m_otafwu_state_machines)
      if (!machine->Completed() && machine->ChannelIndex() == channel) {
        machine->ChannelClosed(m_disconnecting_link);
        break;
      }
  }
  RemoveCompletedOTAFWUStateMachines();
}

// ---- freed ACL buffers and link events -------------------------------------------------------------
void TransportL2CAPState_t::ACLCreditsAvailable(int32 credits) {
  if (m_otafwu_state_machines.empty() || credits <= 0) return;
  // Credits freed while this state's engine (or another's) is running come
  // again with the next completion.
  if (gs_current_l2cap_state != nullptr) return;
  const int32 count = (int32)m_otafwu_state_machines.size();
  const int32 share = (credits + count - 1) / count;
  {
    MachineCall_t call(m_otafwu_calls);
    EnterEngine();
    const std::vector<OTAFWUStateMachine_t*> machines = m_otafwu_state_machines;
    for (OTAFWUStateMachine_t* machine : machines) {
      if (!HasOTAFWUStateMachine(machine) || machine->Completed()) continue;
      const int32 channel = machine->ChannelIndex();
      L2CAP_SetCurrentLink(channel >= 0 ? (int32)m_state.l2cap_channel_info.channels[channel].aclIndex
                                        : (int32)L2CAP_NO_ACL_LINK);
      machine->SetCredits((uint16)std::min(share, 0xFFFF));
    }
    LeaveEngine();
  }
  RemoveCompletedOTAFWUStateMachines();
}

void TransportL2CAPState_t::OTAFWULinkDown(uint16 handle) {
  if (m_otafwu_state_machines.empty()) return;
  // The link is gone: a reconnect must not find it in the connection
  // registry, which the transport clears only after this report.
  g_acl_connection_registry.RemoveConnection(m_transport->Identifier(), handle);
  {
    MachineCall_t call(m_otafwu_calls);
    const std::vector<OTAFWUStateMachine_t*> machines = m_otafwu_state_machines;
    for (OTAFWUStateMachine_t* machine : machines)
      if (HasOTAFWUStateMachine(machine) && !machine->Completed() &&
          (machine->ConnectionHandle() & 0x0FFF) == (handle & 0x0FFF))
        machine->ACLDisconnected();
  }
  RemoveCompletedOTAFWUStateMachines();
}

void TransportL2CAPState_t::OTAFWULinkFailed(const uint8* bd_addr) {
  // Only a machine waiting to reconnect to that device depends on the link
  // that could not be made.
  {
    MachineCall_t call(m_otafwu_calls);
    for (OTAFWUStateMachine_t* machine : m_otafwu_state_machines)
      if (!machine->Completed() && machine->ChannelIndex() < 0 && memcmp(machine->BD_ADDR(), bd_addr, 6) == 0)
        machine->Fail(eSTAT_connection_failed);
  }
  RemoveCompletedOTAFWUStateMachines();
}

void TransportL2CAPState_t::OTAFWUCloseAll() {
  {
    MachineCall_t call(m_otafwu_calls);
    for (OTAFWUStateMachine_t* machine : m_otafwu_state_machines) machine->ChannelClosed(false);
  }
  RemoveCompletedOTAFWUStateMachines();
}
