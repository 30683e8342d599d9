// The SDIO transport: four driver channels opened with the transport, a
// writer thread on the events channel carrying every write.
#include <cstring>

#include "btclientserver/bttransportusb.h"
#include "win32support/assertsupport.h"

// Connects an HCI transport to four driver channels, each tied to its own read request code. The
// constructor attaches the channels, gives them their owner, derives the device path from the
// identifier and only then opens them for HCI. Received bytes go from a channel to its owner along
// with the request code, and that code selects how a packet's length is found. Outgoing SCO and
// diagnostic packets are copied into the write queue.
status_t BTTransportSDIO_t::GetDevicePath(const char* identifier, std::string& path) {
  const size_t length = identifier != nullptr ? strlen(identifier) : 0;
  if (length != 5 && length != 6) return eSTAT_invalid_transport;
  path = std::string("\\\\.\\TevrinSDIO-") + (identifier + 4);
  return eSTAT_ok;
}

BTTransportSDIO_t::BTTransportSDIO_t(BTTransportOwner_t* owner, const char* identifier)
    : BTDriverTransport_t(owner, identifier, cSDIODriverStatsSize) {
  AttachChannels({{&m_acl_channel, IOCTL_TevrinUSB_GET},
                  {&m_diag_channel, IOCTL_TevrinUSB_GET_DIAG},
                  {&m_sco_channel, IOCTL_TevrinUSB_GET_SCO},
                  {&m_events_channel, IOCTL_TevrinUSB_GET_EVENT}});
  // Owners are set before OpenChannels because ProcessReadData dereferences m_owner.
  m_acl_channel.SetOwner(this);
  m_diag_channel.SetOwner(this);
  m_sco_channel.SetOwner(this);
  m_events_channel.SetOwner(this);
  status_t status = LocateDevice();
  if (success(status))
    status = OpenChannels(eBTTP_hci);
  else
    CloseDevice();
  m_init_status = status;
  if (success(status)) LogInfo("Transport opened");
}

// After a failed LocateDevice the constructor has already called CloseDevice, so it must tolerate
// a second call.
BTTransportSDIO_t::~BTTransportSDIO_t() { CloseDevice(); }

bool BTTransportSDIO_t::WantsChannel(uint32 read_request, int protocol) const { return protocol == eBTTP_hci; }

status_t BTTransportSDIO_t::LocateDevice() { return GetDevicePath(Identifier(), m_device_path); }

void BTTransportSDIO_t::WriteSCOPacket(const uint8* packet, int32 size) {
  if (packet == nullptr || size < 3) return;
  // The header's length byte decides what is sent: with packet[2] = 48, 51 bytes are queued and
  // extra ones ignored, while a size of 50 drops the packet.
  const int32 length = packet[2] + 3;
  if (length > size) return;
  QueueCopy(packet, length, (uint16)(cBDC_sco_data | cBDC_tx), nullptr);
}

void BTTransportSDIO_t::WriteDiagPacket(const uint8* bytes, int32 count, BTCommandContainer_t* request) {
  // Unusable input becomes an empty message that is still queued, so the request is not lost.
  if (count < 0 || (count > 0 && bytes == nullptr)) count = 0;
  QueueCopy(bytes, count, (uint16)(cBDC_diag_command | cBDC_tx), request);
}

void BTTransportSDIO_t::FlushReceivedDownloadData(const TimeStamp_t& timestamp) {
  ASSERT(Protocol().Protocol() == eBTTP_download);
  m_events_channel.FlushReadBytesToLog(cBDC_download_protocol_violation, timestamp);
}

status_t BTTransportSDIO_t::ParseHCIRead(uint32 read_request, uint8* buffer, int32 count, int32& bytes_used) {
  switch (read_request) {
    case IOCTL_TevrinUSB_GET_EVENT: {
      // Partial events stay buffered until the rest arrives.
      if (count < 2 || count < buffer[1] + 2) return count + 257;
      // Set before HandleEvent, so the event counts as used even when cutting stops.
      bytes_used = buffer[1] + 2;
      TimeStamp_t now;
      GetSystemTimeUs(&now);
      return HandleEvent(buffer, now) ? (status_t)eSTAT_ok : (status_t)eSTAT_stop_cutting;
    }
    case IOCTL_TevrinUSB_GET: {
      // Little-endian length: 0x10, 0x01 gives 272, so 276 bytes are used.
      const int32 length = count >= 4 ? (int32)(buffer[2] | (buffer[3] << 8)) : 0;
      if (count < 4 || count < length + 4) return count + 4096;
      bytes_used = length + 4;
      BTTransportACL_t::HandleACLDataReceived(buffer, bytes_used);
      return eSTAT_ok;
    }
    case IOCTL_TevrinUSB_GET_SCO:
      // 512 exceeds the largest SCO packet, 255 + 3 = 258 bytes.
      if (count < 3 || count < buffer[2] + 3) return 512;
      bytes_used = buffer[2] + 3;
      HandleSCODataReceived(buffer, bytes_used);
      return eSTAT_ok;
    default:
      return eSTAT_unknown_error;
  }
}

// ---- channel slots that need the transport -------------------------------------------

status_t BTSDIOHandler_t::ProcessReadData(uint8* buffer, int32 count, int32& bytes_used) {
  return m_owner->ParseRead(m_read_request, buffer, count, bytes_used);
}
