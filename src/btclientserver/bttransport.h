#pragma once
// The abstract HCI transport: one object per open transport identifier
// ("com7@115200", "net10.0.0.5", "usb0", ...), created and owned by the
// server. It encodes every HCI command and hands it to the device, records
// what commands and events change (links, buffers, voice settings, addresses,
// the protocol), routes finished writes back to the parts and requests that
// caused them, and counts the clients that opened it to decide when it closes.
// Everything here runs on the server's event thread.
//
// What a transport reports goes to its owner (the server), through the
// BTTransportOwner_t interface below.
#include <cstdarg>

#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/bttransportfeatures.h"
#include "btprotocol/bttransportpacket.h"
#include "btprotocol/btwriterequest.h"
#include "btclientserver/tranprotocol.h"
#include "hcidefdb/codec/hcicommandencoder.h"
#include "win32support/eventtrigger.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"
#include "win32support/systemtime.h"
#include "win32support/timeoutmanager.h"

class BTTransport_t;
class ReportDescriptor_t;
struct SCOReportFields_t;

// Win32 errors the transports give and pass, as statuses
// (ConvertCertainErrorToStatus). Their own codes are in statuscodes.def.
enum : status_t {
  eSTAT_io_pending = (status_t)0xC00003E5,     // ERROR_IO_PENDING
  eSTAT_io_incomplete = (status_t)0xC00003E4,  // ERROR_IO_INCOMPLETE
  eSTAT_handle_eof = (status_t)0xC0000026,     // ERROR_HANDLE_EOF
  eSTAT_io_device = (status_t)0xC000045D,      // ERROR_IO_DEVICE
};

// What a transport reports to the server that owns it, and the server
// services it uses. The server implements it; tests implement a recording
// one. Identifiers are the transport's own text; times are local date and
// time with microseconds.
class BTTransportOwner_t {
 public:
  virtual ~BTTransportOwner_t() = default;

  // ---- hub: each passes the report on to scripts, the log and the windows
  // An HCI event (code, parameter length, parameters).
  virtual void HCIEventReceived(const char* identifier, const uint8* event, const TimeStamp_t& time) = 0;
  // An ACL packet (16-bit handle and flags, 16-bit length, data).
  virtual void ACLDataReceived(const char* identifier, const uint8* packet) = 0;
  // An SCO packet (16-bit handle and flags, length byte, samples).
  virtual void SCODataReceived(const char* identifier, const uint8* packet, const TimeStamp_t& time) = 0;
  // A diagnostics packet (63 bytes, or 3 when the first byte is 2 on "com").
  virtual void DiagEventReceived(const char* identifier, const uint8* packet, const TimeStamp_t& time) = 0;
  // The running counts of a diagnostics command after the last answer to a
  // poll: to the log, then to the script clients.
  virtual void DiagRunningCountsReceived(const char* identifier, const HCICommandInfo_t* command,
                                         const DiagRunningCount_t* counts, int32 num_counts) {}
  // The transport's diagnostics registrations end: the script clients forget
  // theirs.
  virtual void DropDiagRegistrations(const char* identifier) {}
  virtual void TransportReadError(const char* identifier, status_t status) = 0;
  virtual void TransportWriteError(const char* identifier, status_t status, const TimeStamp_t& time) = 0;
  // "send_acl_complete" to the socket client that sent the data.
  virtual void SendACLComplete(const char* identifier, uint16 handle, uint32 client_id, status_t status) = 0;
  // The transport's close timer expired: forget it and its triggers. It
  // deletes itself right after.
  virtual void RemoveTransport(BTTransport_t* transport) = 0;

  // ---- command handler
  // Progress or end of a request (either may be null): dissociates the write,
  // completes the request once its last write is done or at once on failure.
  virtual void CommandComplete(BTCommandContainer_t* request, TransportWriteRequest_t* write_request,
                               status_t status) = 0;

  // ---- local client
  // An information line of the transport (data context 0x200).
  virtual void LogInfo(const char* identifier, const char* text) = 0;
  // A serial transport on the internal UART asks for its lines to go low
  // when the program ends.
  virtual void RequestGPIOZeroingAtExit() {}
  // One packet into the packet-log pipeline.
  virtual void LogPacket(const char* identifier, const uint8* bytes, int32 count, uint16 data_context,
                         ReportDescriptor_t* descriptor, const TimeStamp_t& time) = 0;
  // 'prch' to the windows.
  virtual void NotifyProtocolChanged(const char* identifier, status_t status, const TranProtocol_t& protocol,
                                     bool uprx_low) = 0;
  // Queues a set-protocol request for the transport (features may be null).
  virtual void PostSetProtocol(const char* identifier, const TranProtocol_t& protocol, const char* features) = 0;
  // Forgets the connection groups of the transport in the parameter memory
  // (under the local client's lock).
  virtual void ClearParameterConnections(const char* identifier) = 0;

  // ---- download machines (to the windows and the script clients)
  virtual void ReportDownloadStatus(const char* identifier, uint8 state, status_t status, int32 attempts,
                                    uint8 percent) {}
  // A manual download answer: the operation's code character ('.', 'E', 'S',
  // 'F', ...), a read's bytes, the reset's acknowledgement, bytes that fit no
  // rule.
  virtual void ManualDownloadEvent(const char* identifier, char operation, const TimeStamp_t& time) {}
  virtual void DownloadRead(const char* identifier, const uint8* bytes, int32 count, const TimeStamp_t& time) {}
  virtual void DownloadReset(const char* identifier, const TimeStamp_t& time) {}
  virtual void DownloadProtocolViolation(const char* identifier, const TimeStamp_t& time) {}
  // The windows are told that packets wait ('pktA').
  virtual void NotifyPacketsAvailable() {}

  // ---- SCO tests: a status record (39 or 67 bytes) and its figures for the
  // script client that owns the test (client ids from 1000).
  virtual void ReportSCOTestStatus(const char* identifier, bool transmit, const uint8* record, int32 size,
                                   const SCOReportFields_t& fields, bool dont_log, uint32 client_id) {}

  // ---- server resources
  virtual WriteRequestPool_t& WriteRequestPool() = 0;
  virtual TimeoutManager_t* TimeoutManager() = 0;
  // 'rcus': skip 3-byte unsupported packets on serial lines.
  virtual bool RecoverFromUnsupported() const = 0;
};

class BTTransport_t : public HCICommandEncoder_t,
                      public Timeout_t,
                      public BTTransportACL_t,
                      public BTTransportDiag_t,
                      public BTTransportL2CAP_t,
                      public BTTransportSCO_t,
                      public BTTransportDownload_t {
 public:
  // Copies the identifier; protocol Idle, one registered client, open status
  // 0; forgets what the registries learnt on an earlier transport of the name.
  BTTransport_t(BTTransportOwner_t* owner, const char* identifier);
  // Asserts that no close request waits and that no client is registered
  // unless the open failed.
  ~BTTransport_t() override;

  // ---- primary virtual operations, in slot order
  // (0 is HCICommandEncoder_t::ReportError, which formats and calls slot 1.)
  // Logs the text as an information line of this transport.
  status_t VReportError(const char* format, va_list args) override;
  // Frames and queues one encoded command (opcode, length, parameters) with
  // the request associated; type 8 (PTI8) when pti8 is set.
  virtual void WriteHCICommandPacket(const uint8* packet, BTCommandContainer_t* request, bool pti8) = 0;
  // Base: eSTAT_unsupported_packet_type (no raw-byte mode on this transport).
  virtual status_t WriteRawBytes(const uint8* bytes, int32 count, BTCommandContainer_t* request);
  // Back to Idle with the closing flag set.
  virtual status_t ShutDownProtocol();
  virtual bool SendSleepRequest() { return false; }
  virtual List_t<EventTrigger_t>* GetEventTriggers() = 0;
  // Base: clears raw-byte mode, eSTAT_unsupported_packet_type.
  virtual status_t EnableRawByteMode(bool on);
  virtual status_t SetProtocolForDeviceType(const TranProtocol_t& protocol, const char* features,
                                            const TranProtocol_t& previous, bool closing,
                                            BTCommandContainer_t* request) = 0;
  virtual void CloseDevice() = 0;
  // Fail the queued writes with "Device was reset" (eSTAT_device_was_reset).
  virtual void HandleDeviceReset() = 0;
  // Fail the queued ACL writes of the handle with "Connection lost".
  virtual void HandleDisconnection(uint16 handle) = 0;
  // Serial transports: the next protocol set without a rate returns to the
  // identifier's rate and flow control. Nothing elsewhere.
  virtual void RestoreConfirmedBaudRate() {}
  // Serial transports: the vendor baud-rate command was written; expect the
  // change within the time given. Nothing elsewhere.
  virtual void SetPendingBaudRate(uint32 baud_rate, uint32 milliseconds) {}
  // Serial transports: the 'urxL' hold is on. False elsewhere.
  virtual bool UPRXHeldLow() const { return false; }
  // 0 while another client may join the open transport; a failure status
  // while its device is gone (a USB controller unplugged), until the
  // transport is opened again.
  virtual status_t JoinStatus() const { return eSTAT_ok; }

  // ---- close timer
  void TimeoutExpired(uint64 now_us) override;

  // ---- accessors
  const char* Identifier() const { return m_identifier; }
  TranProtocol_t Protocol() const { return m_protocol; }
  status_t OpenStatus() const { return m_init_status; }
  bool IsUSBTransport() const;
  // Identifier begins with "com".
  bool IsSerialTransport() const;
  bool RawByteMode() const { return m_raw_byte_mode; }
  int32 CountRegisteredClients() const { return m_registered_clients; }
  bool Closing() const { return m_closing; }
  bool CloseScheduled() const { return TimeoutActive(); }
  BTTransportOwner_t* Owner() const { return m_owner; }
  // For the deriving transport's SetProtocolForDeviceType: the protocol it
  // applied. A protocol without rate on a "com" transport is an assertion.
  void StoreProtocol(const TranProtocol_t& protocol);

  // ---- registration
  void AddRegisteredClient();
  // True when the count reached 0.
  bool RemoveRegisteredClient();
  // Resets the parts and closes 2 ms from now; the close request (if any)
  // completes then, or when a new client opens the transport first.
  void ScheduleClose(BTCommandContainer_t* close_request);

  // ---- protocol
  // Applies a protocol; the caller completes the request with the result.
  status_t SetProtocol(const TranProtocol_t& protocol, BTCommandContainer_t* request, const char* features);

  // ---- commands
  // 'hcmd' / 'hcm8': encodes the request's named parameters, inspects and
  // writes the command; failures complete the request.
  void SendHCICommand(BTCommandContainer_t* request, bool pti8);
  // 'raws': the "RawBytes" parameter (at most 4096 bytes).
  void SendRawBytes(BTCommandContainer_t* request);
  // Inspection of an encoded command before it is written (what it changes
  // about links, voice settings, buffers); the request may be null. The rows
  // are in bttransportsnoop.cpp.
  void InspectHCICommand(const uint8* packet, BTCommandContainer_t* request);

  // ---- what the device I/O side reports
  // An HCI event cut from the input (code, length, parameters; length bytes
  // are available). False only after a successful vendor baud-rate change on
  // a serial transport: stop cutting.
  bool HandleEvent(const uint8* event, const TimeStamp_t& timestamp);
  // Every finished write request comes here, successful or not; the request
  // returns to the server's pool.
  void HandleWriteCompleted(TransportWriteRequest_t* request, status_t status);
  void HandleReadError(status_t status);
  void HandleWriteError(status_t status, const TimeStamp_t& timestamp);

  // ---- information lines
  void CompleteCommandWithParameterError(BTCommandContainer_t* request, status_t status, const char* name);
  void LogMissingParameter(const char* name);
  void LogInvalidParameter(const char* name);
  void LogText(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogTextV(const char* format, va_list args);
  void LogInfo(const char* text);

  // A pooled write request of size bytes, filled by Init.
  TransportWriteRequest_t* AllocateWriteRequest(int32 size, uint16 data_context, BTCommandContainer_t* command);

 protected:
  bool m_raw_byte_mode;
  status_t m_init_status;

 private:
  // The command inspection and event snoop tables (bttransportsnoop.cpp).
  friend struct BTTransportSnoop_t;
  void CompleteCloseCommands();
  void ForgetRegistries();
  // Notes what the event tells the parts; false: stop cutting.
  bool SnoopEvent(const uint8* event);

  BTTransportOwner_t* m_owner;
  char* m_identifier;
  int32 m_registered_clients;
  TranProtocol_t m_protocol;
  bool m_closing;
  List_t<TransportWriteRequest_t> m_close_commands_to_acknowledge;
};
