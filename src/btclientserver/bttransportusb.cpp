// The USB transport: four driver channels on the device the identifier maps
// to; every write goes through the events channel as one blocking driver
// request on the event thread.
#include "btclientserver/bttransportusb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "btclientserver/bttransportfeatures.h"
#include "win32support/assertsupport.h"
#include "win32support/usererrorsupport.h"

namespace {

// These four bytes follow the three-byte command header in WriteDiagPacket and count in the
// command's length byte, so a tunnelled packet has room for 255 - 4 = 251 bytes of its own.
const uint8 cDiagTunnelPrefix[4] = {0xEF, 0xBE, 0xAD, 0xDE};

}  // namespace

// The outcome is left in m_init_status. Only the events channel is opened here, because the two
// endpoint queries need it and WantsChannel later relies on their answers; the other channels wait
// for a protocol to be set.
BTTransportUSB_t::BTTransportUSB_t(BTTransportOwner_t* owner, USBTransportServices_t* services, const char* identifier)
    : BTDriverTransport_t(owner, identifier, cUSBDriverStatsSize),
      m_services(services),
      m_diagnostics_present(false),
      m_sco_present(false),
      m_tolerate_framing_errors(false),
      m_sco_write_timer(this),
      m_sco_channel_count(0) {
  std::string path;
  status_t status = m_services != nullptr ? m_services->ResolveUSBDevicePath(identifier, path)
                                          : GetSimpleUSBDevicePath(identifier, path);
  // The order matters: the base class takes the fourth entry as the events channel, the one that
  // carries the writes.
  AttachChannels({{&m_acl_channel, IOCTL_TevrinUSB_GET},
                  {&m_sco_channel, IOCTL_TevrinUSB_GET_SCO},
                  {&m_diag_channel, IOCTL_TevrinUSB_GET_DIAG},
                  {&m_events_channel, IOCTL_TevrinUSB_GET_EVENT}});
  // Each channel needs its owner before it is opened, since opening looks at the owner's protocol
  // to decide whether to start reading.
  m_acl_channel.SetOwner(this);
  m_sco_channel.SetOwner(this);
  m_diag_channel.SetOwner(this);
  m_events_channel.SetOwner(this);
  // The path is stored before the claim because ClaimPath works on m_device_path and empties it on
  // refusal, which keeps the destructor from releasing another transport's path.
  if (success(status)) {
    m_device_path = path;
    status = ClaimPath();
  }
  if (success(status)) status = m_events_channel.Open(m_device_path.c_str(), IOCTL_TevrinUSB_GET_EVENT, true);
  m_sco_channel_count = 0;
  m_diagnostics_present = false;
  m_sco_present = false;
  if (success(status)) {
    status = m_events_channel.QueryDiagnostics();
    // A positive answer means the endpoint exists and still counts as success, so the SCO query
    // below runs after a 0 or a 1 but not after a failure.
    if (status > 0) m_diagnostics_present = true;
  }
  if (success(status)) {
    status = m_events_channel.QuerySCO();
    if (status > 0) m_sco_present = true;
  }
  // The 1 of the last query is an answer and not a status, so it must not end up in m_init_status.
  if (status > 0) status = eSTAT_ok;
  m_init_status = status;
  if (success(status)) {
    char line[300];
    snprintf(line, sizeof(line), "Transport opened on %s", m_device_path.c_str());
    LogInfo("Transport opened");
    // Which device the identifier took, so that a fallback to the first
    // device is visible in the log.
    LogInfo(line);
  } else {
    m_events_channel.SetShutdownCommand();
    m_events_channel.Close(false);
  }
  m_tolerate_framing_errors = false;
}

BTTransportUSB_t::~BTTransportUSB_t() {
  // The channels are closed before the path is released, so that another transport cannot claim
  // the device while this one still has it open.
  CloseDevice();
  if (m_services != nullptr && !m_device_path.empty()) m_services->ReleaseUSBDevicePath(m_device_path.c_str(), this);
}

status_t BTTransportUSB_t::GetSimpleUSBDevicePath(const char* identifier, std::string& path) {
  if (identifier == nullptr || strncasecmp(identifier, "usb", 3) != 0) return eSTAT_invalid_transport;
  const char* p = identifier + 3;
  if (*p < '0' || *p > '9') return eSTAT_invalid_transport;
  int value = 0;
  // At most three digits are read, so value cannot overflow and leading zeros pass: "usb039" gives
  // 39, while "usb0039" stops with a digit left over and is refused below.
  int digits = 0;
  while (p[digits] >= '0' && p[digits] <= '9' && digits < 3) value = value * 10 + (p[digits++] - '0');
  if (p[digits] != '\0' || value > 39) return eSTAT_invalid_transport;
  char buffer[32];
  // Both branches yield the single character 48 + value: 5 gives '5', 12 gives '<' (60) and 39
  // gives 'W' (87).
  if (value <= 9)
    snprintf(buffer, sizeof(buffer), "\\\\.\\TevrinUSB-%0d", value);
  else
    snprintf(buffer, sizeof(buffer), "\\\\.\\TevrinUSB-%c", (char)(48 + value));
  path = buffer;
  return eSTAT_ok;
}

status_t BTTransportUSB_t::ClaimPath() {
  if (m_device_path.empty()) return eSTAT_device_not_present;
  if (m_services != nullptr && !m_services->ClaimUSBDevicePath(m_device_path.c_str(), this)) {
    // Another transport holds it; this one must not release it later.
    m_device_path.clear();
    return eSTAT_device_not_present;
  }
  return eSTAT_ok;
}

// ---- protocol ----------------------------------------------------------------------

bool BTTransportUSB_t::WantsChannel(uint32 read_request, int protocol) const {
  if (read_request == IOCTL_TevrinUSB_GET) return true;
  if (protocol != eBTTP_hci) return false;
  return read_request == IOCTL_TevrinUSB_GET_SCO ? m_sco_present : m_diagnostics_present;
}

status_t BTTransportUSB_t::LocateDevice() {
  std::string path;
  const status_t status = m_services != nullptr ? m_services->ResolveUSBDevicePath(Identifier(), path)
                                                : GetSimpleUSBDevicePath(Identifier(), path);
  if (!success(status)) return status;
  // An unchanged path keeps the claim it already has. After a refused claim m_device_path is
  // empty, so the next call gets past this line and tries again.
  if (path == m_device_path) return eSTAT_ok;
  if (m_services != nullptr && !m_device_path.empty()) m_services->ReleaseUSBDevicePath(m_device_path.c_str(), this);
  m_device_path = path;
  return ClaimPath();
}

void BTTransportUSB_t::ChannelsClosedForIdle() {
  // Closed: a device that went away is looked for afresh by the next
  // protocol set.
  ForgetDeviceGone();
  if (m_services != nullptr) m_services->UpdateUSBDeviceMapper();
}

// Opened again: the device answers.
void BTTransportUSB_t::ChannelsOpened() { ForgetDeviceGone(); }

// ---- a device that went away ---------------------------------------------------------

status_t BTTransportUSB_t::JoinStatus() const {
  return m_device_gone ? (status_t)eSTAT_connection_lost : (status_t)eSTAT_ok;
}

void BTTransportUSB_t::HandleDeviceGone() {
  // The handled flag is set before any write is failed, so a nested call made from a completion
  // returns here. Writes queued meanwhile do not lengthen the loop below, because Queue fails them
  // at once.
  if (!m_device_gone || m_device_gone_handled) return;
  m_device_gone_handled = true;
  // Nothing written before will be acknowledged, nothing queued will leave:
  // every pending write fails, as a link's do when the link is lost.
  ControllerLost(eSTAT_connection_lost);
  while (m_events_channel.CountPendingWrites() > 0) m_events_channel.CompleteHeadWrite(eSTAT_connection_lost);
}

void BTTransportUSB_t::ForgetDeviceGone() {
  // Both flags are cleared together; if the handled flag stayed set, a second loss would be noted
  // but its pending writes would never be failed.
  m_device_gone = false;
  m_device_gone_handled = false;
  AcceptACLData();
}

void BTTransportUSB_t::Queue(TransportWriteRequest_t* write) {
  if (m_device_gone) {
    // The write completes inside the caller's own call, so its completion may run before the
    // function that queued it has returned.
    HandleWriteCompleted(write, eSTAT_connection_lost);
    return;
  }
  m_events_channel.QueueWrite(write);
}

// ---- writes ------------------------------------------------------------------------

status_t BTTransportUSB_t::WriteRawBytes(const uint8* bytes, int32 count, BTCommandContainer_t* request) {
  if (!RawByteMode()) return eSTAT_wrong_protocol;
  QueueCopy(bytes, count, (uint16)(cBDC_raw_bytes | cBDC_tx), request);
  return eSTAT_ok;
}

status_t BTTransportUSB_t::EnableRawByteMode(bool on) {
  m_raw_byte_mode = on;
  return eSTAT_ok;
}

void BTTransportUSB_t::WriteSCOPacket(const uint8* packet, int32 size) {
  if (packet == nullptr || size < 3) return;
  // The write timer's tick collects the transmitters' packets into its
  // burst; a packet written outside a tick leaves at once.
  if (m_sco_write_timer.AppendSCOPacket(packet, size)) return;
  WriteSCOPackets(packet, size);
}

void BTTransportUSB_t::WriteSCOPackets(const uint8* buffer, int32 size) {
  int32 offset = 0;
  // Each packet is a two-byte header, a length byte and its data. Three packets of 63 bytes leave
  // as two writes: the first two join to 126 bytes, the third would make 189 and goes alone. One
  // or two stray bytes at the end are not sent.
  while (offset + 3 <= size) {
    int32 chunk = buffer[offset + 2] + 3;
    // A length byte that claims more than the buffer holds is cut to what is there. A single
    // packet above the burst limit is still sent whole, since the limit applies only to joining.
    if (offset + chunk > size) chunk = size - offset;
    // Further whole packets join while the burst stays within 164 bytes.
    while (offset + chunk + 3 <= size) {
      const int32 next = buffer[offset + chunk + 2] + 3;
      if (offset + chunk + next > size || chunk + next > cMaxSCOBurst) break;
      chunk += next;
    }
    QueueCopy(buffer + offset, chunk, (uint16)(cBDC_sco_data | cBDC_tx), nullptr);
    offset += chunk;
  }
}

void BTTransportUSB_t::WriteDiagPacket(const uint8* bytes, int32 count, BTCommandContainer_t* request) {
  // An impossible count or a null pointer turns into an empty packet rather than a return, so the
  // request still travels with a write.
  if (count < 0 || (count > 0 && bytes == nullptr)) count = 0;
  if (m_events_channel.DiagnosticsMissing()) {
    // Tunnelled in a vendor command. The request goes with it, so that it
    // completes when the command has been written.
    uint8 packet[3 + 255];
    if (count > 255 - 4) count = 255 - 4;
    // The header is the opcode 0xFC4C, low byte first, then the parameter length. With 63
    // diagnostic bytes the length is 67 and the whole command 70 bytes.
    packet[0] = 0x4C;
    packet[1] = 0xFC;
    packet[2] = (uint8)(count + 4);
    memcpy(packet + 3, cDiagTunnelPrefix, 4);
    if (count > 0) memcpy(packet + 7, bytes, (size_t)count);
    WriteHCICommandPacket(packet, request, false);
    return;
  }
  QueueCopy(bytes, count, (uint16)(cBDC_diag_command | cBDC_tx), request);
}

void BTTransportUSB_t::FlushReceivedDownloadData(const TimeStamp_t& timestamp) {
  ASSERT(Protocol().Protocol() == eBTTP_download);
  // These are the two channels open during a download: WantsChannel turns the SCO and diagnostics
  // channels down outside HCI.
  m_acl_channel.FlushReadBytesToLog(cBDC_download_protocol_violation, timestamp);
  m_events_channel.FlushReadBytesToLog(cBDC_download_protocol_violation, timestamp);
}

// ---- SCO links -----------------------------------------------------------------------

void BTTransportUSB_t::AddSCOChannel(uint16 handle, uint32 max_bytes_per_3ms) {
  ASSERT(Protocol().Protocol() == eBTTP_hci);
  m_sco_channel.AddSCO(handle, max_bytes_per_3ms);
  m_sco_channel_count++;
  // A handle is listed once. ParseHCIRead uses the list to recognise incoming packets, and its
  // order decides what FirstSCOChannel returns.
  if (std::find(m_sco_handles.begin(), m_sco_handles.end(), handle) == m_sco_handles.end())
    m_sco_handles.push_back(handle);
  m_sco_write_timer.Reschedule();
}

void BTTransportUSB_t::RemoveSCOChannel(uint16 handle) {
  ASSERT(Protocol().Protocol() == eBTTP_hci);
  m_sco_channel.RemoveSCO(handle);
  // The count is unsigned, so going below zero would wrap to a huge number and make
  // FirstSCOChannel and RotateSCOChannels misjudge it.
  if (m_sco_channel_count > 0) m_sco_channel_count--;
  m_sco_handles.erase(std::remove(m_sco_handles.begin(), m_sco_handles.end(), handle), m_sco_handles.end());
  m_sco_write_timer.Reschedule();
}

void BTTransportUSB_t::RotateSCOChannels() {
  // Handles 1, 2, 3 become 2, 3, 1, so the next FirstSCOChannel returns 2.
  if (m_sco_channel_count > 1 && m_sco_handles.size() > 1)
    std::rotate(m_sco_handles.begin(), m_sco_handles.begin() + 1, m_sco_handles.end());
}

int32 BTTransportUSB_t::FirstSCOChannel() const {
  // Handles are 16 bits wide, so -1 in the wider return type cannot be mistaken for one.
  if (m_sco_channel_count == 0 || m_sco_handles.empty()) return -1;
  return m_sco_handles.front();
}

// ---- framing -----------------------------------------------------------------------

status_t BTTransportUSB_t::TolerateUSBFramingErrors(BTCommandContainer_t* request) {
  m_tolerate_framing_errors = true;
  Owner()->CommandComplete(request, nullptr, eSTAT_ok);
  return eSTAT_ok;
}

// ---- reads ---------------------------------------------------------------------------

bool BTTransportUSB_t::IsDiagnosticsEvent(const uint8* event, int32 length) {
  // DiagnosticsMissing comes last because its first use asks the driver; ordinary events are ruled
  // out by their bytes beforehand. The length byte must exceed 1 so that something follows the
  // 'N'.
  return length >= 3 && event[0] == 0xFF && event[1] > 1 && event[2] == 'N' && m_events_channel.DiagnosticsMissing();
}

status_t BTTransportUSB_t::ParseHCIRead(uint32 read_request, uint8* buffer, int32 count, int32& bytes_used) {
  switch (read_request) {
    case IOCTL_TevrinUSB_GET_EVENT: {
      if (m_tolerate_framing_errors) {
        // In tolerant mode an event may arrive in pieces or with bytes behind it. A 7-byte read
        // holding a 6-byte event uses 6 and leaves 1, where strict mode reports a framing error.
        // The 257 is the largest event, a 2-byte header plus 255.
        if (count < 2 || count < buffer[1] + 2) return count + 257;
      } else {
        if (count == 0) return 257;
        if (count < 2 || count != buffer[1] + 2) return eSTAT_usb_framing_error;
      }
      bytes_used = buffer[1] + 2;
      TimeStamp_t now;
      GetSystemTimeUs(&now);
      if (RawByteMode()) {
        HandleEvent(buffer, now);
        return eSTAT_ok;
      }
      if (IsDiagnosticsEvent(buffer, bytes_used)) {
        uint8 packet[cDiagPacketSize] = {};
        // The length byte also counts the 'N', hence the minus 1. A length of 21 carries 20 bytes
        // and leaves 43 zeros behind them; anything beyond 63 is dropped.
        const int32 carried = std::min<int32>(buffer[1] - 1, cDiagPacketSize);
        memcpy(packet, buffer + 3, (size_t)carried);
        HandleDiagEventReceived(packet, cDiagPacketSize);
        return eSTAT_ok;
      }
      // bytes_used is already set, so the event counts as consumed even when HandleEvent asks for
      // the cutting to stop.
      return HandleEvent(buffer, now) ? (status_t)eSTAT_ok : (status_t)eSTAT_stop_cutting;
    }
    case IOCTL_TevrinUSB_GET: {
      // The length is stored low byte first: 0x1B, 0x00 means 27 data bytes and a 31-byte packet.
      // Below four bytes the field is not read, and the checks that follow reject or wait.
      const int32 length = count >= 4 ? (int32)(buffer[2] | (buffer[3] << 8)) : 0;
      if (m_tolerate_framing_errors) {
        if (count < 4 || count < length + 4) return count + 4096;
      } else {
        if (count == 0) return 1600;
        if (count < 4 || count != length + 4) return eSTAT_usb_framing_error;
      }
      bytes_used = length + 4;
      BTTransportACL_t::HandleACLDataReceived(buffer, bytes_used);
      return eSTAT_ok;
    }
    case IOCTL_TevrinUSB_GET_SCO: {
      if (count < 2) return 512;
      const uint16 header = (uint16)(buffer[0] | (buffer[1] << 8));
      // The low 12 bits are the handle. The top two bits must be zero, while bits 12 and 13 are
      // ignored: 0x302A passes as handle 0x02A if that link is known.
      const uint16 handle = header & 0x0FFF;
      const bool known = std::find(m_sco_handles.begin(), m_sco_handles.end(), handle) != m_sco_handles.end();
      if (handle == 0 || (header & 0xC000) != 0 || !known) {
        HandleReadError(eSTAT_sco_corrupted_packet);
        // With a bad header the length byte cannot be relied on to find the next packet, so
        // everything buffered is dropped and cutting starts afresh with the next read.
        bytes_used = count;
        return eSTAT_ok;
      }
      // Unlike events and ACL data, an SCO packet may span reads whether or not framing errors are
      // tolerated.
      if (count < 3 || count < buffer[2] + 3) return 512;
      if (buffer[2] == 0) {
        HandleReadError(eSTAT_sco_corrupted_packet);
        bytes_used = count;
        return eSTAT_ok;
      }
      bytes_used = buffer[2] + 3;
      HandleSCODataReceived(buffer, bytes_used);
      return eSTAT_ok;
    }
    default:
      return eSTAT_unknown_error;
  }
}

void BTTransportUSB_t::AddSCOTransmitter(SCOTxTestBase_t* test, SCOState_t* link) {
  USBSCOTransmitter_t transmitter;
  transmitter.test = test;
  transmitter.handle = link->ConnectionHandle();
  transmitter.tx_bandwidth = link->TransmitBandwidth();
  transmitter.sixteen_bit = link->SampleSize() == 16;
  // The callback keeps the bare test pointer, so the test must be taken out with
  // RemoveSCOTransmitter before it is destroyed. The link's values above are read once, and later
  // changes to the link do not reach the timer.
  transmitter.next_packet = [test](uint64 lateness_us) { return test->NextUSBPacket(lateness_us); };
  m_sco_write_timer.AddTransmitter(transmitter);
}

void BTTransportUSB_t::RemoveSCOTransmitter(SCOTxTestBase_t* test) { m_sco_write_timer.RemoveTransmitter(test); }
