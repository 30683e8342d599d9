/*
 * Runs one update as a chain of states: each outside event (a packet, new credits, a channel or
 * link change) is checked against the current state, acted on and followed by the next state. The
 * constructor prepares the record lists and sends the first packet, PacketReceived moves the
 * exchange along, and SendRecords empties the lists, firmware before configuration, while it keeps
 * the checksum and byte count. Every ending passes through End, after which further events are
 * ignored.
 */
#include "otafwuprofile/otafwustatemachine.h"

#include <cstring>

#include "download/hexrecord.h"
#include "prefs/devicepreset.h"

namespace {

uint32 ImageBytes(const FirmwareImage_t* image) {
  if (image == nullptr) return 0;
  uint32 bytes = 0;
  for (int32 i = 0; i < image->CountRecords(); i++) bytes += image->Record(i)->Length();
  return bytes;
}

// A record longer than one packet carries goes out as several records at
// consecutive addresses, each no longer than the packet allows.
void SplitLongRecords(FirmwareImage_t* image) {
  if (image == nullptr) return;
  HexRecordList_t& list = image->RecordsList();
  // The count is read again on each pass, so an inserted tail is visited next and split again if
  // still too long. 200 bytes at 0x1000 become 128 at 0x1000 and 72 at 0x1080.
  for (int32 i = 0; i < list.CountItems(); i++) {
    HexRecord_t* record = list.ItemAt(i);
    const int32 length = record->Length();
    if (length <= OTAFWUStateMachine_t::cMaxRecordData) continue;
    const int32 rest = length - OTAFWUStateMachine_t::cMaxRecordData;
    // Built before the truncation, because it copies the bytes that Truncate cuts off.
    auto* tail = new HexRecord_t(record->Addr() + (uint32)OTAFWUStateMachine_t::cMaxRecordData, (uint8)rest,
                                 record->Data() + OTAFWUStateMachine_t::cMaxRecordData);
    record->Truncate(OTAFWUStateMachine_t::cMaxRecordData);
    list.InsertItem(tail, i + 1);
  }
}

// The records go out first to last; taking each from the front of the
// image's list would move every remaining pointer, so the list is turned
// round once and the records are taken from its end.
void ReverseRecords(FirmwareImage_t* image) {
  if (image == nullptr) return;
  HexRecordList_t& list = image->RecordsList();
  for (int32 a = 0, b = list.CountItems() - 1; a < b; a++, b--) {
    HexRecord_t* first = list.ItemAt(a);
    list.ReplaceItem(a, list.ItemAt(b));
    list.ReplaceItem(b, first);
  }
}

// The caller owns the returned record. The last item is the next to send only because
// ReverseRecords has run.
HexRecord_t* TakeNext(FirmwareImage_t* image) {
  HexRecordList_t& list = image->RecordsList();
  return list.CountItems() > 0 ? list.RemoveLastItem() : nullptr;
}

}  // namespace

OTAFWUStateMachine_t::OTAFWUStateMachine_t(OTAFWUOwner_t& owner, int32 channel_index, uint16 connection_handle,
                                           bool legacy_psm, const uint8* bd_addr, DevicePreset_t* preset,
                                           FirmwareImage_t* firmware, FirmwareImage_t* config)
    : m_owner(owner),
      m_channel_index((int8)channel_index),
      m_preset(preset),
      m_firmware(firmware),
      m_config(config),
      m_connection_handle(connection_handle),
      m_legacy_psm(legacy_psm),
      m_firmware_given(firmware != nullptr),
      m_config_given(config != nullptr) {
  std::memcpy(m_bd_addr, bd_addr, sizeof m_bd_addr);
  // Splitting must come before reversing: it puts each tail behind its head, which in a reversed
  // list would send the tail first.
  SplitLongRecords(m_firmware);
  SplitLongRecords(m_config);
  ReverseRecords(m_firmware);
  ReverseRecords(m_config);
  // Must be known before the first packet, which tells the device the acknowledgement mode.
  m_ack_all = m_preset != nullptr && m_preset->OTAFWUAckAllRecords();
  m_total_bytes = ImageBytes(m_firmware) + ImageBytes(m_config);
  m_start_time_us = m_owner.OTAFWUNowUs();
  // This and the report call back into the owner before the constructor has returned.
  SendInitiateDriverDownload();
  ReportStatus(false);
}

OTAFWUStateMachine_t::~OTAFWUStateMachine_t() {
  // Uses the owner, which must therefore outlive this object.
  ReportStatus(true);
  delete m_preset;
  delete m_firmware;
  delete m_config;
}

bool OTAFWUStateMachine_t::AckAllRecords() const { return m_ack_all; }

void OTAFWUStateMachine_t::Send(const uint8* data, int32 length) {
  // The index is -1 once the channel has closed; packets are then dropped.
  if (m_channel_index < 0) return;
  m_owner.OTAFWUSendData(m_channel_index, data, length);
}

// Serves both the first start and the restart after a reconnect. Checksum and byte count need no
// reset, since a retry is accepted only before any record went out.
void OTAFWUStateMachine_t::SendInitiateDriverDownload() {
  const uint8 packet[3] = {cFWU_Initiate_Driver_Download, 1, (uint8)(AckAllRecords() ? 1 : 0)};
  Send(packet, sizeof packet);
  m_state = eFWUS_W4_Initiate_Driver_Download_Ack;
  m_status = eSTAT_ok;
}

void OTAFWUStateMachine_t::End(status_t status) {
  m_status = status;
  m_state = eFWUS_Completed;
}

void OTAFWUStateMachine_t::ProtocolViolation() {
  const uint8 packet[2] = {cFWU_Abort, 0};
  Send(packet, sizeof packet);
  End(eSTAT_otafwu_protocol_violation);
}

void OTAFWUStateMachine_t::PacketReceived(const uint8* data, int32 length) {
  if (Completed()) return;
  // Every packet of the device is a command code and a length of 0.
  if (data == nullptr || length != 2 || data[1] != 0) {
    ProtocolViolation();
    return;
  }
  // In this switch a return means the packet was accepted; a break leads to the protocol violation
  // at the end.
  switch (data[0]) {
    case cFWU_Initiate_Driver_Download_Ack:
      if (m_state != eFWUS_W4_Initiate_Driver_Download_Ack) break;
      {
        const uint8 packet[2] = {cFWU_Driver_Download_Complete, 0};
        Send(packet, sizeof packet);
        m_state = eFWUS_W4_Driver_Download_Complete_Ack;
      }
      return;
    case cFWU_Driver_Download_Complete_Ack:
      if (m_state != eFWUS_W4_Driver_Download_Complete_Ack) break;
      {
        // Firmware alone gives 1, configuration alone 2, both 3.
        const uint8 what = (uint8)((m_firmware_given ? 1 : 0) | (m_config_given ? 2 : 0));
        const uint8 packet[3] = {cFWU_Initiate_Firmware_Update, 1, what};
        Send(packet, sizeof packet);
        m_state = eFWUS_W4_Initiate_Firmware_Update_Ack;
      }
      return;
    case cFWU_Initiate_Retry_Ready:
      if (m_state != eFWUS_W4_Initiate_Driver_Download_Ack && m_state != eFWUS_W4_Initiate_Firmware_Update_Ack) break;
      // Set before the owner is called, so that ChannelClosed finds this state and takes the
      // closure as expected.
      m_state = eFWUS_W4_Disconnect;
      m_owner.OTAFWUDisconnectACLLinkOfChannel(m_channel_index);
      return;
    case cFWU_Initiate_Firmware_Update_Ack:
      if (m_state != eFWUS_W4_Initiate_Firmware_Update_Ack) break;
      m_state = eFWUS_Send_Records;
      SendRecords();
      return;
    case cFWU_Record_Ack:
      if (m_state != eFWUS_W4_Record_Ack) break;
      m_state = eFWUS_Send_Records;
      SendRecords();
      return;
    case cFWU_Firmware_Update_Complete_Ack:
      if (m_state != eFWUS_W4_Firmware_Update_Complete_Ack) break;
      // Only End stores a failure, so the status is still eSTAT_ok here.
      End(m_status);
      return;
    case cFWU_Abort:
      End(eSTAT_otafwu_remote_abort);
      return;
    default:
      break;
  }
  ProtocolViolation();
}

bool OTAFWUStateMachine_t::RecordTypeAndOffset(uint32 address, bool config, uint8* type, uint16* offset) {
  // Below 0x10000 the offset equals the address. Above, banks are 32 KB and the offset's top bit
  // is set: 0x12345 gives bank 2 and offset 0xA345. Firmware in bank 2 is sent as type 0x82,
  // because type 2 means configuration data.
  const uint32 bank = address < 0x10000 ? 0 : address >> 15;
  if (bank > 255) return false;
  *offset = (uint16)(address < 0x8000 ? address : (address & 0x7FFF) + 0x8000);
  *type = (!config && bank == 2) ? (uint8)0x82 : (uint8)bank;
  return true;
}

HexRecord_t* OTAFWUStateMachine_t::TakeNextRecord(bool* config) {
  if (m_firmware != nullptr && m_firmware->CountRecords() > 0) {
    *config = false;
    return TakeNext(m_firmware);
  }
  if (m_config != nullptr && m_config->CountRecords() > 0) {
    *config = true;
    return TakeNext(m_config);
  }
  return nullptr;
}

void OTAFWUStateMachine_t::SendRecords() {
  if (m_state != eFWUS_Send_Records) return;
  uint32 n = m_credits;
  if (n == 0) return;
  // One record per call in this mode; its acknowledgement triggers the next.
  if (AckAllRecords()) n = 1;
  bool sent_any = false;
  for (uint32 i = 0; i < n; i++) {
    bool config = false;
    HexRecord_t* record = TakeNextRecord(&config);
    // The completion packet uses up no credit but needs one to get here. If the last record took
    // the last credit, it waits for SetCredits.
    if (record == nullptr) {
      const uint8 packet[3] = {cFWU_Firmware_Update_Complete, 1, m_checksum};
      Send(packet, sizeof packet);
      m_state = eFWUS_W4_Firmware_Update_Complete_Ack;
      return;
    }
    uint8 type = 0;
    uint16 offset = 0;
    const int32 k = record->Length();
    // Records are split to the packet size at the start; an address beyond
    // the last bank cannot be named on the wire.
    if (k > cMaxRecordData || !RecordTypeAndOffset(record->Addr(), config, &type, &offset)) {
      delete record;
      const uint8 packet[2] = {cFWU_Abort, 0};
      Send(packet, sizeof packet);
      End(eSTAT_value_out_of_bounds);
      return;
    }
    uint8 packet[5 + cMaxRecordData];
    packet[0] = cFWU_Record;
    // Counts Type, the two offset bytes and the data: 131 for a full record of 128.
    packet[1] = (uint8)(k + 3);
    packet[2] = type;
    packet[3] = (uint8)(offset >> 8);
    packet[4] = (uint8)offset;
    std::memcpy(packet + 5, record->Data(), (size_t)k);
    // Subtracts everything after the two header bytes, modulo 256, across all records. Type 0,
    // offset 0x0100 and one data byte 0x10 turn 0 into 0xEF.
    for (int32 j = 2; j < k + 5; j++) m_checksum = (uint8)(m_checksum - packet[j]);
    delete record;
    m_sent_bytes += (uint32)k;
    Send(packet, k + 5);
    if (m_credits > 0) m_credits--;
    sent_any = true;
    if (AckAllRecords()) {
      m_state = eFWUS_W4_Record_Ack;
      break;
    }
  }
  if (sent_any) ReportStatus(false);
}

void OTAFWUStateMachine_t::SetCredits(uint16 count) {
  if (Completed()) return;
  m_credits = count;
  if (m_state == eFWUS_Send_Records) SendRecords();
}

void OTAFWUStateMachine_t::ChannelClosed(bool link_going_down) {
  if (Completed()) return;
  m_channel_index = -1;
  if (m_state == eFWUS_W4_Disconnect && link_going_down) {
    m_state = eFWUS_Ready_To_Reconnect;
    return;
  }
  End(eSTAT_l2cap_channel_closed);
}

void OTAFWUStateMachine_t::ACLDisconnected() {
  if (m_state != eFWUS_Ready_To_Reconnect) return;
  // Reconnects to the same kind of service the update began on.
  const status_t status = m_owner.OTAFWUConnectService(m_bd_addr, true, m_legacy_psm ? "OTAFWU-Legacy" : "OTAFWU");
  if (status != eSTAT_ok) End(status);
}

void OTAFWUStateMachine_t::ChannelConnected(int32 channel_index, uint16 connection_handle) {
  if (m_state != eFWUS_Ready_To_Reconnect || m_channel_index >= 0 || channel_index < 0) return;
  m_channel_index = (int8)channel_index;
  // The new link's handle: its link-down report is the one a further retry
  // waits for, and the windows follow it.
  m_connection_handle = connection_handle;
  SendInitiateDriverDownload();
}

void OTAFWUStateMachine_t::Fail(status_t status) {
  if (Completed()) return;
  End(status);
}

void OTAFWUStateMachine_t::ReportStatus(bool force) {
  // Counted as records go out rather than summed over the images left, so
  // that a report costs the same for an image of a million records.
  const uint32 sent = m_sent_bytes;
  int32 percent;
  if (m_total_bytes == 0) {
    // Nothing to send: the update is all done once it completed.
    percent = Completed() ? 100 : 0;
  } else {
    // The product is formed in 64 bits, since sent * 100 passes 32 bits at about 43 million bytes.
    percent = (int32)((uint64)sent * 100 / m_total_bytes);
  }
  // 100 is kept for a completed update; until the device confirms the checksum it stays at 99.
  if (percent == 100 && !Completed()) percent = 99;
  // Relies on the enum order: the states up to this one come before the first record. -1 is
  // reported as 0 but differs from a real 0, so the first record's report is not suppressed.
  if (m_state <= eFWUS_W4_Initiate_Firmware_Update_Ack) percent = -1;
  if ((m_state == eFWUS_Send_Records || m_state == eFWUS_W4_Record_Ack) && percent == m_last_percent && !force) return;
  m_last_percent = percent;

  OTAFWUStatus_t status;
  status.completed = Completed();
  status.status = m_status;
  status.percent = (uint8)(percent < 0 ? 0 : percent);
  const uint64 now = m_owner.OTAFWUNowUs();
  const uint64 elapsed_us = now > m_start_time_us ? now - m_start_time_us : 0;
  status.elapsed_ms = (uint32)(elapsed_us / 1000);
  // 1024-byte units per second, times 8 bits and 100 for hundredths: 102400 bytes in 10 seconds
  // give 8000, or 80.00 KBit/sec.
  status.rate_100 = elapsed_us == 0 ? 0 : (uint32)((sent / 1024.0) / (elapsed_us / 1000000.0) * 800.0);
  m_owner.OTAFWUReportStatus(m_connection_handle, m_bd_addr, status);
}
