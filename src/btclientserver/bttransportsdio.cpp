// The SDIO transport: four driver channels opened with the transport, a
// writer thread on the events channel carrying every write.
#include <cstring>

#include "btclientserver/bttransportusb.h"
#include "win32support/assertsupport.h"

namespace {
bool HasFeatures(const char* features) { return features != nullptr && features[0] != '\0'; }
constexpr int32 cDiagPacketSize = 63;
}  // namespace

status_t BTTransportSDIO_t::GetDevicePath(const char* identifier, std::string& path) {
  const size_t length = identifier != nullptr ? strlen(identifier) : 0;
  if (length != 5 && length != 6) return eSTAT_invalid_transport;
  path = std::string("\\\\.\\TevrinSDIO-") + (identifier + 4);
  return eSTAT_ok;
}

BTTransportSDIO_t::BTTransportSDIO_t(BTTransportOwner_t* owner, const char* identifier)
    : BTTransport_t(owner, identifier), m_event_triggers(8) {
  status_t status = GetDevicePath(identifier, m_device_path);
  BTSDIOHandler_t* channels[4] = {&m_acl_channel, &m_diag_channel, &m_sco_channel, &m_events_channel};
  const uint32 requests[4] = {IOCTL_TevrinUSB_GET, IOCTL_TevrinUSB_GET_DIAG, IOCTL_TevrinUSB_GET_SCO,
                              IOCTL_TevrinUSB_GET_EVENT};
  for (int i = 0; i < 4; i++) {
    m_event_triggers.AddItem(channels[i]->ReadTrigger());
    if (i == 3) m_event_triggers.AddItem(channels[i]->WriteTrigger());
    channels[i]->SetOwner(this);
    if (success(status)) status = channels[i]->Open(m_device_path.c_str(), requests[i], i == 3);
  }
  m_init_status = status;
  if (success(status))
    LogInfo("Transport opened");
  else
    CloseDevice();
}

BTTransportSDIO_t::~BTTransportSDIO_t() { CloseDevice(); }

status_t BTTransportSDIO_t::SetProtocolForDeviceType(const TranProtocol_t& protocol, const char* features,
                                                     const TranProtocol_t& previous, bool closing,
                                                     BTCommandContainer_t* request) {
  if (HasFeatures(features)) return eSTAT_unsupported_protocol_feature;
  StoreProtocol(protocol);
  if (protocol.Protocol() == previous.Protocol()) return eSTAT_ok;
  CloseDevice();
  if (protocol.Protocol() == eBTTP_idle) return eSTAT_ok;
  status_t status = GetDevicePath(Identifier(), m_device_path);
  if (!success(status)) return status;
  const char* device = m_device_path.c_str();
  if (protocol.Protocol() == eBTTP_hci) {
    status = m_acl_channel.Open(device, IOCTL_TevrinUSB_GET, false);
    if (success(status)) status = m_diag_channel.Open(device, IOCTL_TevrinUSB_GET_DIAG, false);
    if (success(status)) status = m_sco_channel.Open(device, IOCTL_TevrinUSB_GET_SCO, false);
  }
  if (success(status)) status = m_events_channel.Open(device, IOCTL_TevrinUSB_GET_EVENT, true);
  if (!success(status)) {
    CloseDevice();
    return status;
  }
  return eSTAT_ok;
}

void BTTransportSDIO_t::CloseDevice() {
  m_acl_channel.SetShutdownCommand();
  m_diag_channel.SetShutdownCommand();
  m_sco_channel.SetShutdownCommand();
  m_events_channel.SetShutdownCommand();
  m_acl_channel.Close(false);
  m_diag_channel.Close(false);
  m_sco_channel.Close(false);
  m_events_channel.Close(false);
}

void BTTransportSDIO_t::HandleDeviceReset() { m_events_channel.AbortWritesOnReset(); }

void BTTransportSDIO_t::HandleDisconnection(uint16 handle) {
  ASSERT(Protocol().Protocol() == eBTTP_hci);
  m_events_channel.AbortACLWritesOfHandle(handle);
}

void BTTransportSDIO_t::WriteHCICommandPacket(const uint8* packet, BTCommandContainer_t* request, bool pti8) {
  if (pti8) {
    Owner()->CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
    return;
  }
  const int32 length = packet[2] + 3;
  TransportWriteRequest_t* write = AllocateWriteRequest(length, (uint16)(cBDC_hci_command | cBDC_tx), request);
  memcpy(write->Data(), packet, (size_t)length);
  m_events_channel.QueueWrite(write);
}

void BTTransportSDIO_t::WriteACLPacket(TransportWriteRequest_t* request) {
  ASSERT_TEXT(request->DataContext() == (cBDC_acl_data | cBDC_tx), "data context 0x1003");
  m_events_channel.QueueWrite(request);
}

void BTTransportSDIO_t::WriteSCOPacket(const uint8* packet, int32 size) {
  if (packet == nullptr || size < 3) return;
  const int32 length = packet[2] + 3;
  if (length > size) return;
  TransportWriteRequest_t* write = AllocateWriteRequest(length, (uint16)(cBDC_sco_data | cBDC_tx), nullptr);
  memcpy(write->Data(), packet, (size_t)length);
  m_events_channel.QueueWrite(write);
}

void BTTransportSDIO_t::WriteDiagPacket(const uint8* bytes, int32 count, BTCommandContainer_t* request) {
  if (count < 0 || (count > 0 && bytes == nullptr)) count = 0;
  TransportWriteRequest_t* write = AllocateWriteRequest(count, (uint16)(cBDC_diag_command | cBDC_tx), request);
  if (count > 0) memcpy(write->Data(), bytes, (size_t)count);
  m_events_channel.QueueWrite(write);
}

void BTTransportSDIO_t::WriteDownloadRequest(TransportWriteRequest_t* request) { m_events_channel.QueueWrite(request); }

void BTTransportSDIO_t::FlushReceivedDownloadData(const TimeStamp_t& timestamp) {
  ASSERT(Protocol().Protocol() == eBTTP_download);
  m_events_channel.FlushReadBytesToLog(cBDC_download_protocol_violation, timestamp);
}

status_t BTTransportSDIO_t::ReadDeviceState(uint8* statistics) {
  if (Protocol().Protocol() == eBTTP_idle) return eSTAT_wrong_protocol;
  uint32 returned = 0;
  const status_t status = m_events_channel.WriteHandleRequest(IOCTL_TevrinUSB_GET_STATS, nullptr, 0, statistics,
                                                              cSDIODriverStatsSize, &returned);
  if (!success(status)) return status;
  return returned == cSDIODriverStatsSize ? (status_t)eSTAT_ok : (status_t)eSTAT_data_length_mismatch;
}

void BTTransportSDIO_t::ResetDevice() {
  if (m_events_channel.HasWriteHandle())
    m_events_channel.WriteHandleRequest(IOCTL_TevrinUSB_CLEAR_STATS, nullptr, 0, nullptr, 0, nullptr);
}

status_t BTTransportSDIO_t::ParseRead(uint32 read_request, uint8* buffer, int32 count, int32& bytes_used) {
  bytes_used = 0;
  const int protocol = Protocol().Protocol();
  if (protocol == eBTTP_download) {
    if (read_request != IOCTL_TevrinUSB_GET_EVENT) return eSTAT_unknown_error;
    if (count == 0) return 512;
    return ReceiveDownloadData(buffer, count, bytes_used);
  }
  if (protocol != eBTTP_hci) return eSTAT_wrong_protocol;
  switch (read_request) {
    case IOCTL_TevrinUSB_GET_EVENT: {
      // Partial events stay buffered until the rest arrives.
      if (count < 2 || count < buffer[1] + 2) return count + 257;
      bytes_used = buffer[1] + 2;
      TimeStamp_t now;
      GetSystemTimeUs(&now);
      return HandleEvent(buffer, now) ? (status_t)eSTAT_ok : (status_t)eSTAT_stop_cutting;
    }
    case IOCTL_TevrinUSB_GET: {
      const int32 length = count >= 4 ? (int32)(buffer[2] | (buffer[3] << 8)) : 0;
      if (count < 4 || count < length + 4) return count + 4096;
      bytes_used = length + 4;
      BTTransportACL_t::HandleACLDataReceived(buffer, bytes_used);
      return eSTAT_ok;
    }
    case IOCTL_TevrinUSB_GET_SCO:
      if (count < 3 || count < buffer[2] + 3) return 512;
      bytes_used = buffer[2] + 3;
      HandleSCODataReceived(buffer, bytes_used);
      return eSTAT_ok;
    case IOCTL_TevrinUSB_GET_DIAG:
      if (count < cDiagPacketSize) return 512;
      HandleDiagEventReceived(buffer, cDiagPacketSize);
      bytes_used = cDiagPacketSize;
      return eSTAT_ok;
    default:
      return eSTAT_unknown_error;
  }
}

// ---- channel slots that need the transport -------------------------------------------

status_t BTSDIOHandler_t::ProcessReadData(uint8* buffer, int32 count, int32& bytes_used) {
  return m_owner->ParseRead(m_read_request, buffer, count, bytes_used);
}
