// What the USB and SDIO transports share: the four driver channels opened and
// closed together, and the writes that both put on the events channel alike.
#include <cstring>

#include "btclientserver/bttransportusb.h"
#include "win32support/assertsupport.h"

namespace {

// A null pointer and an empty string both mean that no features were asked for.
bool HasFeatures(const char* features) { return features != nullptr && features[0] != '\0'; }

}  // namespace

BTDriverTransport_t::BTDriverTransport_t(BTTransportOwner_t* owner, const char* identifier, uint32 statistics_size)
    : BTTransport_t(owner, identifier), m_event_triggers(8), m_statistics_size(statistics_size) {}

// Fills an empty trigger list so that read triggers 0 to 3 match the channel indexes, with the
// events channel's write trigger at index 4. A second call would append them all again.
void BTDriverTransport_t::AttachChannels(const Channel_t (&channels)[4]) {
  for (int i = 0; i < 4; i++) {
    m_channels[i] = channels[i];
    m_event_triggers.AddItem(m_channels[i].handler->ReadTrigger());
  }
  m_event_triggers.AddItem(Events().WriteTrigger());
}

// ---- protocol ----------------------------------------------------------------------

status_t BTDriverTransport_t::SetProtocolForDeviceType(const TranProtocol_t& protocol, const char* features,
                                                       const TranProtocol_t& previous, bool closing,
                                                       BTCommandContainer_t* request) {
  // Refused before anything is stored or closed, so the current protocol carries on undisturbed.
  if (HasFeatures(features)) return eSTAT_unsupported_protocol_feature;
  // Stored before the channels open because ParseRead judges arriving data by Protocol(). The old
  // value therefore has to come in as a parameter for the comparison below.
  StoreProtocol(protocol);
  if (protocol.Protocol() == previous.Protocol()) return eSTAT_ok;
  // A change between two active protocols also closes everything, since the set of channels to
  // open depends on the protocol.
  CloseDevice();
  if (protocol.Protocol() == eBTTP_idle) {
    ChannelsClosedForIdle();
    return eSTAT_ok;
  }
  status_t status = LocateDevice();
  if (!success(status)) return status;
  status = OpenChannels(protocol.Protocol());
  if (!success(status)) return status;
  ChannelsOpened();
  return eSTAT_ok;
}

status_t BTDriverTransport_t::OpenChannels(int protocol) {
  const char* device = m_device_path.c_str();
  status_t status = eSTAT_ok;
  // The loop ends at the first failure, while a channel the protocol doesn't want is skipped and
  // leaves the status good. If channel 1 fails, channel 2 and the events channel are not tried.
  for (int i = 0; i < 3 && success(status); i++) {
    const Channel_t& channel = m_channels[i];
    if (WantsChannel(channel.read_request, protocol))
      status = channel.handler->Open(device, channel.read_request, false);
  }
  if (success(status)) status = Events().Open(device, m_channels[3].read_request, true);
  if (!success(status)) {
    // Closes all four, including those never opened, so a failed start leaves no channel half in
    // use.
    CloseDevice();
    return status;
  }
  return eSTAT_ok;
}

void BTDriverTransport_t::CloseDevice() {
  // Every reader is told first, so that they all end within one wait.
  for (Channel_t& channel : m_channels) channel.handler->SetShutdownCommand();
  for (Channel_t& channel : m_channels) channel.handler->Close(false);
}

// Queue puts every write on the events channel, so that is the only one with writes to abort.
void BTDriverTransport_t::HandleDeviceReset() { Events().AbortWritesOnReset(); }

void BTDriverTransport_t::HandleDisconnection(uint16 handle) {
  ASSERT(Protocol().Protocol() == eBTTP_hci);
  Events().AbortACLWritesOfHandle(handle);
}

// ---- writes ------------------------------------------------------------------------

void BTDriverTransport_t::Queue(TransportWriteRequest_t* write) { Events().QueueWrite(write); }

// The bytes are copied into the write request, so the caller may reuse its buffer on return. With
// a count of 0 the pointer is not touched and may be null.
void BTDriverTransport_t::QueueCopy(const uint8* bytes, int32 count, uint16 data_context,
                                    BTCommandContainer_t* request) {
  TransportWriteRequest_t* write = AllocateWriteRequest(count, data_context, request);
  if (count > 0) memcpy(write->Data(), bytes, (size_t)count);
  Queue(write);
}

void BTDriverTransport_t::WriteHCICommandPacket(const uint8* packet, BTCommandContainer_t* request, bool pti8) {
  if (pti8) {
    Owner()->CommandComplete(request, nullptr, eSTAT_unsupported_protocol_feature);
    return;
  }
  // An HCI command has a two-byte opcode and a length byte before its parameters, so 8 parameter
  // bytes make an 11-byte packet.
  QueueCopy(packet, packet[2] + 3, (uint16)(cBDC_hci_command | cBDC_tx), request);
}

void BTDriverTransport_t::WriteACLPacket(TransportWriteRequest_t* request) {
  ASSERT_TEXT(request->DataContext() == (cBDC_acl_data | cBDC_tx), "data context 0x1003");
  Queue(request);
}

void BTDriverTransport_t::WriteDownloadRequest(TransportWriteRequest_t* request) { Queue(request); }

// ---- reads -------------------------------------------------------------------------

status_t BTDriverTransport_t::ParseRead(uint32 read_request, uint8* buffer, int32 count, int32& bytes_used) {
  // Set first so that each early return reports nothing consumed. A positive return value is the
  // number of bytes wanted in total, not an error.
  bytes_used = 0;
  const int protocol = Protocol().Protocol();
  if (protocol == eBTTP_download) {
    // During a download, data counts only from the events channel or from a channel that the
    // protocol wants.
    if (read_request != m_channels[3].read_request && !WantsChannel(read_request, protocol)) return eSTAT_unknown_error;
    if (count == 0) return 512;
    return ReceiveDownloadData(buffer, count, bytes_used);
  }
  if (protocol != eBTTP_hci) return eSTAT_wrong_protocol;
  if (read_request != IOCTL_TevrinUSB_GET_DIAG) return ParseHCIRead(read_request, buffer, count, bytes_used);
  // A partial diagnostics packet is left unconsumed and a larger read is asked for.
  if (count < cDiagPacketSize) return 512;
  HandleDiagEventReceived(buffer, cDiagPacketSize);
  // One packet is taken per call; bytes after it are left to the caller.
  bytes_used = cDiagPacketSize;
  return eSTAT_ok;
}

// ---- statistics --------------------------------------------------------------------

status_t BTDriverTransport_t::ReadDeviceState(uint8* statistics) {
  // No channel is open while idle, so there is nothing to ask.
  if (Protocol().Protocol() == eBTTP_idle) return eSTAT_wrong_protocol;
  // The caller's buffer must hold at least m_statistics_size bytes, the size given to the
  // constructor.
  return Events().ReadStatistics(statistics, m_statistics_size);
}

void BTDriverTransport_t::ResetDevice() { Events().ClearStatistics(); }
