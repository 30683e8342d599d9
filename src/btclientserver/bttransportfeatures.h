#pragma once
// The feature parts every transport is built from (ACL data, diagnostics,
// L2CAP, SCO, download) and the process-wide connection registries, as far as
// the transport core and the framings call them. The parts that later bring
// write credits, diagnostics registrations, the L2CAP layer, SCO links and
// tests, and the download state machines fill these in place; until then each
// operation has the plain behaviour noted at it:
// - received ACL data, SCO data and diagnostics events are handed to the
//   server's hub (logged and forwarded), nothing more;
// - ACL data goes out at once as one packet, without credits or fragmenting;
// - the registries remember nothing;
// - nothing is ever running (no test, no L2CAP use, no download).
#include "win32support/supportdefs.h"
#include "win32support/systemtime.h"

class BTTransport_t;
class BTCommandContainer_t;
class TransportWriteRequest_t;

// Voice settings of an SCO link; 255 (or 0xFFFFFFFF for a bandwidth) is
// unknown.
struct SCOSetup_t {
  uint32 tx_bandwidth = 0xFFFFFFFF;
  uint32 rx_bandwidth = 0xFFFFFFFF;
  uint8 input_coding = 255;
  uint8 input_data_format = 255;
  uint8 sample_size = 255;  // 8, 16 or 255
  uint8 linear_pcm_bit_position = 255;
  uint8 air_coding = 255;
};

// ---- ACL data ---------------------------------------------------------------
class BTTransportACL_t {
 public:
  virtual ~BTTransportACL_t() = default;
  // Each transport writes one prepared ACL packet (slot 0).
  virtual void WriteACLPacket(TransportWriteRequest_t* request) = 0;

  // 'sacl': the request's 'data' for its 'conh' handle with 'bpfl' and 'bcst'
  // bits; completes the request (0, or the failure) at once. The sender hears
  // of the write through "send_acl_complete".
  void SendACLData(BTCommandContainer_t* request);
  // The same path for the built-in senders (client ids below 1000).
  status_t SendInternalACLData(const uint8* bytes, int32 length, uint16 handle, uint8 boundary_bits,
                               uint8 broadcast_bits, uint32 client_id, const char* log_reason,
                               bool proprietary);

  // A received ACL packet (4-byte header and data): to the server's hub.
  void HandleACLDataReceived(const uint8* packet, int32 length);

  void ResetOnDeviceReset();
  void ResetOnClose();
  void ForgetBufferSize();
  // The handle's link is gone: its writes still queued in the device fail
  // with "Connection lost" (0xE0010009).
  void ConnectionClosed(uint16 handle, bool return_credits);
  void ReadBufferSizeCompleted(uint16 packet_length, uint16 packet_count);
  void LEReadBufferSizeCompleted(uint16 packet_length, uint8 packet_count);
  void NumberOfCompletedPackets(const uint8* event);
  bool AnyThroughputTestsActive() const { return false; }

  // Data context and prefix of an ACL packet on this transport: 0x3003 with
  // the H4 type byte 2 in front on "com" transports, 0x1003 without elsewhere.
  static bool ACLHasUARTHeader(const char* identifier);

  // 'oabs': when not 0, the ACL data packet length used in place of the
  // controller's reported buffer size; 0 when the transport is created.
  void SetACLBufferSizeOverride(uint16 size) { m_acl_buffer_size_override = size; }
  uint16 ACLBufferSizeOverride() const { return m_acl_buffer_size_override; }

 private:
  BTTransport_t* Transport();
  uint16 m_acl_buffer_size_override = 0;
};

// ---- Diagnostics ------------------------------------------------------------
class BTTransportDiag_t {
 public:
  virtual ~BTTransportDiag_t() = default;
  // Each transport writes one encoded diagnostics message (slot 2 of the
  // part; slots 0 and 1 belong to the diagnostics encoder, later).
  virtual void WriteDiagPacket(const uint8* bytes, int32 count, BTCommandContainer_t* request) = 0;

  void ResetDiag() {}
  // A received diagnostics packet (63 bytes, or 3 when its first byte is 2 on
  // a serial line) without the type byte: to the server's hub.
  void HandleDiagEventReceived(const uint8* packet, int32 length);

 private:
  BTTransport_t* Transport();
};

// ---- L2CAP ------------------------------------------------------------------
class BTTransportL2CAP_t {
 public:
  void ResetL2CAP() {}
  void HandleReset() {}
  void HandleConnectionRequest(const uint8* event) {}
  void HandleConnectionComplete(uint16 handle, const uint8* bd_addr, bool success) {}
  void HandleACLDisconnected(uint16 handle, bool notify) {}
  void HandleACLDataReceived(const uint8* packet) {}
  void ACLCreditsAvailable(int32 credits) {}
  bool L2CAPEngaged() const { return false; }
  bool L2CAPInUse() const { return false; }
};

// ---- SCO --------------------------------------------------------------------
class BTTransportSCO_t {
 public:
  virtual ~BTTransportSCO_t() = default;
  // Each transport writes one SCO packet (handle, length byte, samples).
  virtual void WriteSCOPacket(const uint8* packet, int32 size) = 0;

  void ResetSCO() {}
  void DisconnectAllSCO() {}
  void SetupSCOConnectionByHandle(uint16 acl_handle, bool legacy, const SCOSetup_t& setup) {}
  // bd_addr may be null.
  void SetupSCOConnection(const uint8* bd_addr, bool legacy, const SCOSetup_t& setup) {}
  void SCOConnected(uint16 handle, const uint8* bd_addr, bool legacy) {}
  void SCODisconnected(uint16 handle) {}
  // Bit 0x80 saves the previous routing, 126 forgets it, 127 restores it.
  void SetSCORouting(uint8 mode) {}
  void SetLocalLoopback(bool on) {}
  void HandleSCOWriteCompleted(TransportWriteRequest_t* request, status_t status) {}
  bool SCOTestsActive() const { return false; }
  // A received SCO packet without the type byte: to the server's hub.
  void HandleSCODataReceived(const uint8* packet, int32 length);

 private:
  BTTransport_t* Transport();
};

// ---- Download ---------------------------------------------------------------
class BTTransportDownload_t {
 public:
  virtual ~BTTransportDownload_t() = default;
  // Slot 0: each transport queues one prepared download write request.
  virtual void WriteDownloadRequest(TransportWriteRequest_t* request) = 0;
  // Slot 1: copies bytes into a pooled request with a transmit context and
  // hands it to slot 0.
  virtual void WriteDownloadData(const uint8* bytes, int32 count, uint16 data_context);
  // Slot 2: the download bytes received so far are logged as one packet
  // (context 0x39) and dropped.
  virtual void FlushReceivedDownloadData(const TimeStamp_t& timestamp) = 0;

  // Ends the download state machines with 0xE0010068.
  void Shutdown() {}
  bool HasDownloadStateMachine() const { return false; }
  bool HasHCIDownload() const { return false; }
  bool DownloadActive() const { return false; }
  // A finished download write (kinds 0x030..0x039).
  void DownloadWriteCompleted(TransportWriteRequest_t* request, status_t status) {}
  // A Command Complete event while an HCI download runs.
  void HCIDownloadCommandComplete(const uint8* event, const TimeStamp_t& timestamp) {}
  // Received download-protocol bytes: positive = bytes still wanted in total,
  // 0 = a message was consumed (bytes_used), negative = error. Without a
  // download state machine every byte is a protocol violation: it is logged
  // (context 0x39) and consumed.
  status_t ReceiveDownloadData(const uint8* bytes, int32 count, int32& bytes_used);

 private:
  BTTransport_t* Transport();
};

// ---- Connection registries --------------------------------------------------
// Process-wide, event thread only. Remember nothing until the registries
// exist.
class LocalBD_ADDRRegistry_t {
 public:
  void SetLocalBD_ADDR(const char* identifier, const uint8* bd_addr) {}
  bool UpdateLocalBD_ADDR(const char* identifier, const uint8* bd_addr) { return false; }
  bool RemoveTransport(const char* identifier) { return false; }
  bool FindLocalBD_ADDR(const char* identifier, const uint8** bd_addr) const { return false; }
  bool HasLocalBD_ADDR(const char* identifier) const { return false; }
};

class ACLConnectionRegistry_t {
 public:
  void AddConnection(const char* identifier, uint16 handle, const uint8* local, const uint8* remote) {}
  void AddConnectionWithoutLocal(const char* identifier, uint16 handle, const uint8* remote) {}
  bool RemoveConnection(const char* identifier, uint16 handle) { return false; }
  void SetLocalBD_ADDR(const char* identifier, const uint8* bd_addr) {}
  void ClearLocalBD_ADDR(const char* identifier) {}
  void RemoveTransport(const char* identifier) {}
};

class ReadBDAStatus_t {
 public:
  void ReadComplete() {}
};

class ReadBDAStatusRegistry_t {
 public:
  bool FindStatus(const char* identifier, ReadBDAStatus_t** status) { return false; }
  void RemoveTransport(const char* identifier) {}
};

extern LocalBD_ADDRRegistry_t g_local_bd_addr_registry;
extern ACLConnectionRegistry_t g_acl_connection_registry;
extern ReadBDAStatusRegistry_t g_read_bda_status_registry;
