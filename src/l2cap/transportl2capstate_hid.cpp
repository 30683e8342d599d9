// HID on the transport's L2CAP state: transactions sent to a device over its
// control or interrupt channel, the active report descriptor of each HID
// link, and the descriptors that logged HID packets carry.
#include <cstdio>
#include <cstring>

#include "btclientserver/btserver.h"
#include "btclientserver/bttransport.h"
#include "hidprofile/hidprofilehooks.h"
#include "hidprofile/reportdescriptorslist.h"
#include "l2cap/transportl2capstate.h"
#include "win32support/systemtime.h"

namespace {

// Turns script requests into HID bytes on an open L2CAP channel and keeps a report descriptor on
// each HID channel's record. A request is matched to its channel, encoded with that record's
// descriptor and sent inside an engine entry. A record without a descriptor gets one from the
// local client's list when a report is sent or logged, or when a client picks one by name. The
// list is read only under ListLock_t, and each EnterEngine is paired with a LeaveEngine before the
// request is completed. A request is completed once: when FindOpenServiceChannel returns -1 it has
// already done so, and its caller must not do it again.
bool IsHIDCode(uint8 code) { return code == L2CAP_SERVICE_HID_CONTROL || code == L2CAP_SERVICE_HID_INTERRUPT; }

// The local client's descriptor list, held locked for as long as this lives.
class ListLock_t {
 public:
  // The client pointer is kept so that the destructor unlocks the same object that was locked,
  // even if g_bt_server changes meanwhile. Without a server nothing is locked.
  ListLock_t() : m_client(g_bt_server) {
    if (m_client != nullptr) m_client->LockReportDescriptors();
  }
  ~ListLock_t() {
    if (m_client != nullptr) m_client->UnlockReportDescriptors();
  }
  // A copy would unlock the list a second time when it is destroyed.
  ListLock_t(const ListLock_t&) = delete;
  ListLock_t& operator=(const ListLock_t&) = delete;
  // Callers test the result for null before using it, and use the list only while the lock object
  // lives.
  ReportDescriptorsList_t* List() const { return LocalReportDescriptors(m_client); }

 private:
  BTLocalClient_t* m_client;
};

enum ChannelChoice_t {
  eCC_control,
  eCC_interrupt
};

// What a 'shid' request's "Transaction Type" (and "Report Type") ask for.
void ReadTransaction(const BTCommandContainer_t& request, ChannelChoice_t* choice, bool* needs_descriptor) {
  *choice = eCC_control;
  *needs_descriptor = false;
  uint32 value = 0;
  bool has_int = false;
  bool is_signed = false;
  const char* text = request.FindParameterValue("Transaction Type", value, has_int, is_signed);
  int32 type = -1;
  if (has_int)
    type = (int32)(value & 0xFFFF);
  else if (text != nullptr)
    type = strcmp(text, "DATA") == 0         ? 10
           : strcmp(text, "DATC") == 0       ? 11
           : strcmp(text, "GET_REPORT") == 0 ? 4
           : strcmp(text, "SET_REPORT") == 0 ? 5
                                             : -1;
  // DATC continues a DATA report: it has the same report layout.
  *needs_descriptor = type == 10 || type == 11 || type == 4 || type == 5;
  // Only DATA (10) can go out on the interrupt channel. The other types, DATC and SET_REPORT
  // included, keep the control channel set at the top.
  if (type != 10) return;
  uint32 report_type = 1;
  bool report_int = false;
  const char* report_text = request.FindParameterValue("Report Type", report_type, report_int, is_signed);
  // Integer 0 or the text "Other" keeps a DATA transaction on the control channel. For example,
  // Report Type 1 or "Input" selects the interrupt channel.
  const bool other = report_int ? report_type == 0 : report_text != nullptr && strcmp(report_text, "Other") == 0;
  *choice = other ? eCC_control : eCC_interrupt;
}

}  // namespace

// Passes a formatted message to the transport's log. The eSTAT_ok result does not mean that the
// encoding succeeded; that status comes from EncodeHIDTransaction.
status_t TransportL2CAPState_t::VReportError(const char* format, va_list args) {
  m_transport->LogTextV(format, args);
  return eSTAT_ok;
}

// Resolves the request's address or handle to a link, then looks up the named service on it. The
// result is an index into the channel records, valid only for a channel whose state is up at this
// moment.
int32 TransportL2CAPState_t::FindOpenServiceChannel(BTCommandContainer_t* request, const char* name) {
  if (request->HasBD_ADDR() && request->HasConnectionHandle()) {
    m_transport->LogInfo("\"BD_ADDR\" and \"Connection_Handle\" are mutually exclusive");
    m_transport->Owner()->CommandComplete(request, nullptr, eSTAT_invalid_command);
    return -1;
  }
  uint16 handle = 0;
  if (request->HasBD_ADDR()) {
    uint8 bd_addr[6];
    bool found = false;
    // An address that does not parse leaves found false, so it is reported like an address without
    // an up link.
    if (BD_ADDRStringToBytes(request->BD_ADDR(), bd_addr)) {
      for (const L2CAPACLInfo_t& link : m_state.acl_info)
        if (link.basebandState == L2CAP_ACL_LINK_UP && memcmp(link.bdAddr, bd_addr, 6) == 0) {
          handle = link.connectionHandle;
          found = true;
          break;
        }
    }
    if (!found) {
      m_transport->CompleteCommandWithParameterError(request, eSTAT_no_acl_handle_for_address, "BD_ADDR");
      return -1;
    }
  } else {
    handle = request->ConnectionHandle();
    // Connection handles have 12 bits: 0x0FFF is accepted and 0x1000 is refused.
    if (handle > 0x0FFF) {
      m_transport->CompleteCommandWithParameterError(request, eSTAT_invalid_parameter, "Connection_Handle");
      return -1;
    }
  }
  const int32 channel = FindServiceChannel(handle, name);
  if (channel < 0 || ReportL2CAPChannelState(channel) != eL2SS_up) {
    m_transport->Owner()->CommandComplete(request, nullptr, eSTAT_l2cap_service_not_open);
    return -1;
  }
  return channel;
}

void TransportL2CAPState_t::SendHIDCommand(BTCommandContainer_t* request) {
  ChannelChoice_t choice = eCC_control;
  bool needs_descriptor = false;
  ReadTransaction(*request, &choice, &needs_descriptor);
  const int32 channel = FindOpenServiceChannel(request, choice == eCC_interrupt ? "HID-I" : "HID-C");
  if (channel < 0) return;
  L2CAPChannel_t& record = m_state.l2cap_channel_info.channels[channel];
  EnterEngine();
  // The first descriptor of the list stays on the record, so later reports on this channel use it
  // too until it is replaced or released.
  if (needs_descriptor && record.reportDescriptor == nullptr) {
    ListLock_t lock;
    if (lock.List() != nullptr) record.reportDescriptor = lock.List()->FirstDescriptor();
  }
  if (needs_descriptor && record.reportDescriptor == nullptr) {
    // An empty list has no first descriptor: the report cannot be laid out.
    LeaveEngine();
    m_transport->Owner()->CommandComplete(request, nullptr, eSTAT_missing_report_descriptor);
    return;
  }
  // The encoder reads this through ReportDescriptor(), so it must be set before the encode, and it
  // is cleared right after so that no later call sees a stale pointer. It may be null for
  // transactions that need no report layout.
  m_report_descriptor = record.reportDescriptor;
  // One encode buffer of its own size; the encoder refuses what one L2CAP
  // packet cannot carry, so nothing longer is sent.
  uint8 buffer[c_hid_encode_buffer_size];
  int32 length = 0;
  status_t status = EncodeHIDTransaction(*request, buffer, &length, c_hid_max_transaction_size);
  m_report_descriptor = nullptr;
  if (success(status)) {
    // The send works on the engine's current link, so the channel's own link is selected first. A
    // failed encode skips the send, and its status goes back to the client.
    L2CAP_SetCurrentLink(record.aclIndex);
    status = L2CAP_SendData(buffer, length, channel);
  }
  LeaveEngine();
  RearmTimer();
  m_transport->Owner()->CommandComplete(request, nullptr, status);
}

void TransportL2CAPState_t::SetActiveReportDescriptor(BTCommandContainer_t* request) {
  if (!request->HasText()) {
    m_transport->Owner()->CommandComplete(request, nullptr, eSTAT_missing_parameter);
    return;
  }
  // The name and address are copied before the channel lookups, because a failed lookup completes
  // the request and the code below then works from the copies alone.
  const std::string name = request->Text();
  uint8 given[6];
  const bool valid_address = request->HasBD_ADDR() && BD_ADDRStringToBytes(request->BD_ADDR(), given);
  int32 control = FindOpenServiceChannel(request, "HID-C");
  // The interrupt channel is looked up only when the control channel was found, so a link with
  // neither completes the request once, not twice.
  int32 interrupt = control >= 0 ? FindOpenServiceChannel(request, "HID-I") : -1;
  if (control < 0 || interrupt < 0) {
    // The device's choice is remembered for when it connects.
    if (valid_address) {
      ListLock_t lock;
      if (lock.List() != nullptr) lock.List()->SetDefaultDescriptor(given, name.c_str());
    }
    return;
  }
  L2CAPChannel_t& control_record = m_state.l2cap_channel_info.channels[control];
  L2CAPChannel_t& interrupt_record = m_state.l2cap_channel_info.channels[interrupt];
  const L2CAPACLInfo_t& link = m_state.acl_info[interrupt_record.aclIndex];
  uint8 bd_addr[6];
  memcpy(bd_addr, link.bdAddr, 6);
  const uint16 handle = link.connectionHandle;
  EnterEngine();
  ReportDescriptor_t* found = nullptr;
  {
    ListLock_t lock;
    if (lock.List() != nullptr) found = lock.List()->FindDescriptor(name.c_str());
    if (found != nullptr) {
      // Two channel records are about to store this pointer, and each releases it separately
      // later. The reference is added while the list is still locked.
      found->AddReference();
      lock.List()->SetDefaultDescriptor(bd_addr, name.c_str());
    }
  }
  if (found == nullptr) {
    LeaveEngine();
    m_transport->Owner()->CommandComplete(request, nullptr, eSTAT_missing_report_descriptor);
    return;
  }
  // Both channels change together, so reports on either are laid out with the same descriptor. The
  // old one is released before its pointer is overwritten.
  for (L2CAPChannel_t* record : {&interrupt_record, &control_record}) {
    if (record->reportDescriptor != nullptr) record->reportDescriptor->ReleaseReference();
    record->reportDescriptor = found;
  }
  LeaveEngine();
  m_transport->Owner()->CommandComplete(request, nullptr, eSTAT_ok);
  if (g_bt_server != nullptr)
    g_bt_server->NotifyActiveHIDReportDescriptor(m_transport->Identifier(), handle, bd_addr, name.c_str());
}

void TransportL2CAPState_t::ReportActiveReportDescriptor(const uint8* bd_addr, uint16 handle) {
  int32 link = -1;
  // The first match ends the search. A non-null address takes precedence over the handle, which is
  // compared on its low 12 bits.
  for (int32 i = 0; i < L2CAP_MAX_ACL_CONNECTIONS && link < 0; i++) {
    const L2CAPACLInfo_t& candidate = m_state.acl_info[i];
    if (candidate.basebandState != L2CAP_ACL_LINK_UP) continue;
    if (bd_addr != nullptr ? memcmp(candidate.bdAddr, bd_addr, 6) == 0
                           : (candidate.connectionHandle & 0x0FFF) == (handle & 0x0FFF))
      link = i;
  }
  if (link < 0 || g_bt_server == nullptr) return;
  const L2CAPACLInfo_t& record = m_state.acl_info[link];
  for (const L2CAPChannel_t& channel : m_state.l2cap_channel_info.channels) {
    if (channel.channelState != L2_CHANNEL_OPEN || channel.psmCode != L2CAP_SERVICE_HID_INTERRUPT ||
        channel.aclIndex != link)
      continue;
    std::string name;
    {
      ListLock_t lock;
      const ReportDescriptor_t* shown = channel.reportDescriptor;
      // Without its own, the channel would decode with the first of the
      // list; an empty list names nothing and nothing is reported.
      if (shown == nullptr && lock.List() != nullptr && lock.List()->CountDescriptors() > 0)
        shown = lock.List()->DescriptorAt(0);
      if (shown == nullptr || shown->Name() == nullptr) continue;
      // The name is copied so that the notification below runs after the list is unlocked, without
      // relying on the descriptor still existing.
      name = shown->Name();
    }
    g_bt_server->NotifyActiveHIDReportDescriptor(m_transport->Identifier(), record.connectionHandle, record.bdAddr,
                                                 name.c_str());
  }
}

// The pointer is cleared with the release, so calling this again cannot release the same reference
// twice. Without all, open channels keep their descriptors.
void TransportL2CAPState_t::ReleaseChannelDescriptors(bool all) {
  for (L2CAPChannel_t& channel : m_state.l2cap_channel_info.channels) {
    if (channel.reportDescriptor == nullptr || (!all && channel.channelState == L2_CHANNEL_OPEN)) continue;
    channel.reportDescriptor->ReleaseReference();
    channel.reportDescriptor = nullptr;
  }
}

ReportDescriptor_t* TransportL2CAPState_t::HIDDescriptorForLog(uint16 handle, uint16 cid, bool transmitted,
                                                               const uint8* payload, int32 length) {
  // CID 0x0001 is the L2CAP signalling channel, which carries no HID. A report also needs at least
  // one byte after its header.
  if (cid == 0x0001 || length < 2) return nullptr;
  const uint8 header = payload[0];
  // The high four bits are the transaction type and the low two the report type. 0xA1 (DATA,
  // input) passes, 0xA0 (DATA, other) does not, and 0x40 to 0x5F covers GET_REPORT and SET_REPORT.
  // A DATC header such as 0xB1 gets no descriptor here.
  const bool report = (header >= 0xA0 && header <= 0xAF && (header & 3) != 0) || (header >= 0x40 && header <= 0x5F);
  if (!report) return nullptr;
  for (L2CAPChannel_t& channel : m_state.l2cap_channel_info.channels) {
    if (channel.channelState == L2_NOT_ALLOCATED || channel.aclIndex == L2CAP_NO_ACL_LINK) continue;
    const L2CAPACLInfo_t& link = m_state.acl_info[channel.aclIndex];
    if ((link.connectionHandle & 0x0FFF) != (handle & 0x0FFF)) continue;
    // A sent packet carries the CID the peer assigned, a received one the CID assigned on this
    // side.
    if ((transmitted ? channel.remoteCID : channel.localCID) != cid) continue;
    if (!IsHIDCode(channel.psmCode)) return nullptr;
    // Logging can thus fix the channel's descriptor before any report is sent, using the list's
    // default for the device's address. It stays null when the list is empty.
    if (channel.reportDescriptor == nullptr) {
      ListLock_t lock;
      if (lock.List() != nullptr && lock.List()->CountDescriptors() > 0)
        channel.reportDescriptor = lock.List()->DefaultDescriptorFor(link.bdAddr);
    }
    return channel.reportDescriptor;
  }
  return nullptr;
}

void TransportL2CAPState_t::BroadcastHIDTransaction(uint16 handle, const uint8* bd_addr, uint16 cid,
                                                    const uint8* payload, int32 length,
                                                    ReportDescriptor_t* descriptor) {
  // Unlike the lookup for the log, a lone header byte is enough here, so short transactions such
  // as handshakes reach the clients.
  if (g_bt_server == nullptr || cid == 0x0001 || length < 1) return;
  for (const L2CAPChannel_t& channel : m_state.l2cap_channel_info.channels) {
    if (channel.channelState == L2_NOT_ALLOCATED || channel.aclIndex == L2CAP_NO_ACL_LINK) continue;
    if ((m_state.acl_info[channel.aclIndex].connectionHandle & 0x0FFF) != (handle & 0x0FFF)) continue;
    // Only received packets come here, so the local CID alone identifies the channel.
    if (channel.localCID != cid) continue;
    // The CID belongs to another service on this link, so the packet is not HID and nothing is
    // broadcast.
    if (!IsHIDCode(channel.psmCode)) return;
    TimeStamp_t now;
    GetSystemTimeUs(&now);
    g_bt_server->BroadcastHIDTransaction(m_transport->Identifier(), handle & 0x0FFF, bd_addr, payload, length,
                                         descriptor, now);
    return;
  }
}
