#pragma once
// The transport for identifiers "net" + a dotted IPv4 address: a controller
// behind a relay that exchanges H4-framed HCI traffic over one TCP
// connection (0x01 + command out, 0x04 + event in). The program is the TCP
// client, from local port 2914 to remote port 2914 unless the features
// "LocalPort<n>" / "RemotePort<n>" say otherwise; "GracefulShutdown", "Log"
// and "LogVerbose" (debug log to "TCPLog.txt" in the program folder) are the
// other features. Only HCI commands and events cross; ACL, SCO, diagnostics
// and download traffic are refused before they reach the write slots.
//
// The transport is its own device I/O engine; the socket is non-blocking and
// its readiness signals the engine's triggers.
#include <netinet/in.h>

#include "btclientserver/btdeviceiohandler.h"
#include "btclientserver/bttransport.h"
#include "win32support/list.h"

class BTTransportTCP_t : public BTTransport_t, public BTDeviceIOHandler_t {
 public:
  enum : uint16 { cDefaultPort = 2914 };

  // Not connected yet. The address after "net" must be a dotted IPv4 address
  // (inet_pton); anything else leaves OpenStatus() eSTAT_invalid_transport.
  BTTransportTCP_t(BTTransportOwner_t* owner, const char* identifier);
  // The socket must be closed.
  ~BTTransportTCP_t() override;

  // ---- BTTransport_t
  void WriteHCICommandPacket(const uint8* packet, BTCommandContainer_t* request, bool pti8) override;
  List_t<EventTrigger_t>* GetEventTriggers() override { return &m_event_triggers; }
  status_t SetProtocolForDeviceType(const TranProtocol_t& protocol, const char* features,
                                    const TranProtocol_t& previous, bool closing,
                                    BTCommandContainer_t* request) override;
  void CloseDevice() override;
  void HandleDeviceReset() override;
  void HandleDisconnection(uint16 handle) override;

  // ---- feature-part writes: never reached on this transport (assertions)
  void WriteACLPacket(TransportWriteRequest_t* request) override;
  void WriteSCOPacket(const uint8* packet, int32 size) override;
  void WriteDiagPacket(const uint8* bytes, int32 count, BTCommandContainer_t* request) override;
  void WriteDownloadRequest(TransportWriteRequest_t* request) override;
  void FlushReceivedDownloadData(const TimeStamp_t& timestamp) override;

  // ---- BTDeviceIOHandler_t
  BTTransport_t* OwnerTransport() override { return this; }
  status_t ProcessReadData(uint8* buffer, int32 count, int32& bytes_used) override;
  bool InitiateRead(uint8* destination, int32 bytes_wanted, status_t& status, int32& bytes_read,
                    DeviceIOOverlapped_t& overlapped, bool first_byte) override;
  bool GetReadCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status, int32& bytes_read) override;
  // Under HCI a receive takes the events behind the one being cut.
  int32 ReadAheadBytes() const override;
  // A script far behind with this relay's events holds its reads: the relay
  // waits in the socket, nothing is lost.
  bool ReadsHeld() override;
  bool InitiateWrite(const uint8* bytes, int32 count, status_t& status, int32& bytes_written,
                     DeviceIOOverlapped_t& overlapped, uint16 data_context) override;
  bool GetWriteCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status, int32& bytes_written) override;

  // The features text; settings made before a bad word stay. 0 or eSTAT_unsupported_protocol_feature.
  status_t ParseFeatures(const char* features);

  bool Connected() const { return m_socket >= 0; }
  uint16 LocalPort() const { return m_local_port; }
  uint16 RemotePort() const { return m_remote_port; }
  bool LogEnabled() const { return m_log; }
  bool LogVerbose() const { return m_log_verbose; }
  bool GracefulShutdown() const { return m_graceful_shutdown; }

  // The kinds of traffic the relay carries: HCI commands and events only.
  // The request handlers refuse the others on this transport with
  // eSTAT_unsupported_protocol_feature before anything is written.
  static bool CarriesOnlyHCI(const char* identifier);

 private:
  status_t Connect();
  void CloseSocket();

  int m_socket;
  sockaddr_in m_remote_address;
  List_t<EventTrigger_t> m_event_triggers;
  uint16 m_local_port;
  uint16 m_remote_port;
  bool m_log;
  bool m_log_verbose;
  bool m_graceful_shutdown;
  bool m_log_file_set;
};
