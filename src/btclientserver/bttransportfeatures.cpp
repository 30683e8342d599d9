// The feature parts as far as the transport core needs them now. The parts
// that bring write credits, diagnostics registrations, the L2CAP layer, SCO
// links and the download state machines replace these bodies.
#include "btclientserver/bttransportfeatures.h"

#include <cstring>

#include "btclientserver/bttransport.h"
#include "win32support/assertsupport.h"

LocalBD_ADDRRegistry_t g_local_bd_addr_registry;
ACLConnectionRegistry_t g_acl_connection_registry;
ReadBDAStatusRegistry_t g_read_bda_status_registry;

void AddReportDescriptorReference(ReportDescriptor_t* descriptor) {}
void ReleaseReportDescriptorReference(ReportDescriptor_t* descriptor) {}

// ---- ACL ----------------------------------------------------------------------

BTTransport_t* BTTransportACL_t::Transport() { return static_cast<BTTransport_t*>(this); }

bool BTTransportACL_t::ACLHasUARTHeader(const char* identifier) {
  return identifier != nullptr && strncmp(identifier, "com", 3) == 0;
}

void BTTransportACL_t::SendACLData(BTCommandContainer_t* request) {
  BTTransport_t* transport = Transport();
  if (request == nullptr) return;
  int32 size = 0;
  const uint8* data = request->DataBytes(size);
  if (!request->HasConnectionHandle() || !request->HasData()) {
    transport->Owner()->CommandComplete(request, nullptr, (status_t)0xE0010074);
    return;
  }
  const status_t status = SendInternalACLData(data, size, request->ConnectionHandle(),
                                              request->PacketBoundaryFlag(), request->BroadcastFlag(),
                                              request->ClientID(), "ACL data enqueued for transmission", false);
  transport->Owner()->CommandComplete(request, nullptr, status);
}

status_t BTTransportACL_t::SendInternalACLData(const uint8* bytes, int32 length, uint16 handle, uint8 boundary_bits,
                                               uint8 broadcast_bits, uint32 client_id, const char* log_reason,
                                               bool proprietary) {
  BTTransport_t* transport = Transport();
  // The relay carries HCI commands and events only.
  if (strncmp(transport->Identifier(), "net", 3) == 0) return eSTAT_unsupported_protocol_feature;
  if (handle > 0x0FFF) return eSTAT_invalid_connection_handle;
  if (length < 0 || length > 0xFFFF || (length > 0 && bytes == nullptr)) return eSTAT_value_out_of_bounds;
  const bool prefix = ACLHasUARTHeader(transport->Identifier());
  const uint16 context = prefix ? (cBDC_acl_data | cBDC_tx | cBDC_includes_uart_tran_header) : (cBDC_acl_data | cBDC_tx);
  const int32 header = prefix ? 1 : 0;
  TransportWriteRequest_t* request = transport->AllocateWriteRequest(header + 4 + length, context, nullptr);
  uint8* out = request->Data();
  if (prefix) out[0] = 2;
  uint8 flags = (uint8)((boundary_bits & 0x30) | (broadcast_bits & 0xC0));
  if (proprietary && (flags & 0x30) == 0x20) flags = (uint8)((flags & 0xC0) | 0x30);
  out[header + 0] = (uint8)(handle & 0xFF);
  out[header + 1] = (uint8)(((handle >> 8) & 0x0F) | flags);
  out[header + 2] = (uint8)(length & 0xFF);
  out[header + 3] = (uint8)((length >> 8) & 0xFF);
  if (length > 0) memcpy(out + header + 4, bytes, (size_t)length);
  request->SetClientID(client_id);
  request->SetReportCompletion(true);
  WriteACLPacket(request);
  return eSTAT_ok;
}

void BTTransportACL_t::HandleACLDataReceived(const uint8* packet, int32 length) {
  BTTransport_t* transport = Transport();
  transport->Owner()->ACLDataReceived(transport->Identifier(), packet);
  transport->BTTransportL2CAP_t::HandleACLDataReceived(packet);
}

void BTTransportACL_t::ResetOnDeviceReset() {}
void BTTransportACL_t::ResetOnClose() {}
void BTTransportACL_t::ForgetBufferSize() {}

void BTTransportACL_t::ConnectionClosed(uint16 handle, bool return_credits) {
  Transport()->HandleDisconnection(handle);
}

void BTTransportACL_t::ReadBufferSizeCompleted(uint16 packet_length, uint16 packet_count) {}
void BTTransportACL_t::LEReadBufferSizeCompleted(uint16 packet_length, uint8 packet_count) {}
void BTTransportACL_t::NumberOfCompletedPackets(const uint8* event) {}

// ---- Diagnostics ----------------------------------------------------------------

BTTransport_t* BTTransportDiag_t::Transport() { return static_cast<BTTransport_t*>(this); }

void BTTransportDiag_t::HandleDiagEventReceived(const uint8* packet, int32 length) {
  BTTransport_t* transport = Transport();
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  transport->Owner()->DiagEventReceived(transport->Identifier(), packet, now);
}

// ---- SCO --------------------------------------------------------------------------

BTTransport_t* BTTransportSCO_t::Transport() { return static_cast<BTTransport_t*>(this); }

void BTTransportSCO_t::HandleSCODataReceived(const uint8* packet, int32 length) {
  BTTransport_t* transport = Transport();
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  transport->Owner()->SCODataReceived(transport->Identifier(), packet, now);
}

// ---- Download ---------------------------------------------------------------------

BTTransport_t* BTTransportDownload_t::Transport() { return static_cast<BTTransport_t*>(this); }

void BTTransportDownload_t::WriteDownloadData(const uint8* bytes, int32 count, uint16 data_context) {
  if (count < 0 || (count > 0 && bytes == nullptr)) return;
  TransportWriteRequest_t* request =
      Transport()->AllocateWriteRequest(count, (uint16)(data_context | cBDC_tx), nullptr);
  if (count > 0) memcpy(request->Data(), bytes, (size_t)count);
  WriteDownloadRequest(request);
}

status_t BTTransportDownload_t::ReceiveDownloadData(const uint8* bytes, int32 count, int32& bytes_used) {
  BTTransport_t* transport = Transport();
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  bytes_used = count > 0 ? count : 0;
  if (bytes_used > 0)
    transport->Owner()->LogPacket(transport->Identifier(), bytes, count, cBDC_download_protocol_violation, nullptr,
                                  now);
  return eSTAT_ok;
}
