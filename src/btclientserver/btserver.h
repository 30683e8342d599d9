#pragma once
// The one server of the program: the event server whose thread runs
// everything, the local client that bridges to the windows, the socket
// listener for script clients and the command handler, in that order of
// bases. It owns the open transports, creates one when a request names an
// identifier that is not open, and is the hub through which the transports
// report: each report is passed on in a fixed order to the script clients,
// the packet log and the windows.
//
// Start and Quit run on the user-interface thread; everything else on the
// event thread.
#include "btclientserver/btcommandhandler.h"
#include "btclientserver/btdecodedevent.h"
#include "btclientserver/btlocalclient.h"
#include "btclientserver/btremoteclientserver.h"
#include "btclientserver/bttransport.h"
#include "btprotocol/btwriterequest.h"
#include "win32support/eventserver.h"
#include "win32support/list.h"
#include "win32support/timeoutmanager.h"

class USBDeviceServices_t;

class BTServer_t : public EventServer_t,
                   public BTLocalClient_t,
                   public BTRemoteClientServer_t,
                   public BTCommandHandler_t,
                   public BTTransportOwner_t {
 public:
  BTServer_t();
  ~BTServer_t() override;

  // Starts the listener and the event thread. fatal: the user has already
  // been told why start-up cannot go on.
  virtual status_t Start(bool& fatal);
  // The event server's own start, which the one above calls.
  using EventServer_t::Start;
  // Returns when the event thread has ended (every transport closed).
  virtual void Quit();

  int32 ServeEvents() override;
  bool ReadyToQuit() override;

  // ---- transports (event thread) -------------------------------------------
  // Creates the transport the request's 'tran' names. A serial port that is
  // open under another spelling of the same settings is joined instead: its
  // registration count goes up and *joined names it.
  status_t OpenTransport(BTCommandContainer_t* request, BTTransport_t** joined);
  BTTransport_t* FindTransport(const char* identifier) const;
  // The open transport that identifier names under another spelling (a
  // serial port with the same number and settings, "com07@115200" for
  // "com7@115200"), or null.
  BTTransport_t* FindTransportSpelledOtherwise(const char* identifier) const;
  // The open transport of that identifier sends its sleep request (the
  // Three-Wire SLEEP message); false when it has none or is not open.
  bool SendSleepRequest(const char* identifier);
  int32 CountTransports() const { return m_transports.CountItems(); }
  BTTransport_t* TransportAt(int32 index) const { return m_transports.ItemAt(index); }

  // ---- services for the remote client ------------------------------------------
  void RemoteClientClosing(uint32 client_id, const char* identifier);
  void DisableL2CAPDirect(const char* identifier);
  void UnregisterDiagEvent(const char* identifier, const HCICommandInfo_t* command, BTCommandContainer_t* request);

  // ---- hub (BTTransportOwner_t) -------------------------------------------------
  void HCIEventReceived(const char* identifier, const uint8* event, const TimeStamp_t& time) override;
  void ACLDataReceived(const char* identifier, const uint8* packet) override;
  void SCODataReceived(const char* identifier, const uint8* packet, const TimeStamp_t& time) override;
  void DiagEventReceived(const char* identifier, const uint8* packet, const TimeStamp_t& time) override;
  void DiagRunningCountsReceived(const char* identifier, const HCICommandInfo_t* command,
                                 const DiagRunningCount_t* counts, int32 num_counts) override;
  void DropDiagRegistrations(const char* identifier) override { ClearDiagEvents(identifier); }
  void TransportReadError(const char* identifier, status_t status) override;
  void TransportWriteError(const char* identifier, status_t status, const TimeStamp_t& time) override;
  void SendACLComplete(const char* identifier, uint16 handle, uint32 client_id, status_t status) override;
  void RemoveTransport(BTTransport_t* transport) override;
  void CommandComplete(BTCommandContainer_t* request, TransportWriteRequest_t* write_request,
                       status_t status) override;
  void LogInfo(const char* identifier, const char* text) override;
  void LogPacket(const char* identifier, const uint8* bytes, int32 count, uint16 data_context,
                 ReportDescriptor_t* descriptor, const TimeStamp_t& time) override;
  void NotifyProtocolChanged(const char* identifier, status_t status, const TranProtocol_t& protocol,
                             bool uprx_low) override;
  void PostSetProtocol(const char* identifier, const TranProtocol_t& protocol, const char* features) override;
  void ClearParameterConnections(const char* identifier) override;
  WriteRequestPool_t& WriteRequestPool() override { return m_write_request_pool; }
  TimeoutManager_t* TimeoutManager() override { return &m_timeout_manager; }
  bool RecoverFromUnsupported() const override { return m_recover_from_unsupported; }
  void ReportDownloadStatus(const char* identifier, uint8 state, status_t status, int32 attempts,
                            uint8 percent) override;
  void ManualDownloadEvent(const char* identifier, char operation, const TimeStamp_t& time) override {
    BroadcastManualDownloadEvent(identifier, operation, time);
  }
  void DownloadRead(const char* identifier, const uint8* bytes, int32 count, const TimeStamp_t& time) override {
    BroadcastDownloadRead(identifier, bytes, count, time);
  }
  void DownloadReset(const char* identifier, const TimeStamp_t& time) override {
    BroadcastDownloadReset(identifier, time);
  }
  void DownloadProtocolViolation(const char* identifier, const TimeStamp_t& time) override {
    BroadcastDownloadProtocolViolation(identifier, time);
  }
  void NotifyPacketsAvailable() override { BTLocalClient_t::NotifyPacketsAvailable(); }

  // A throughput test's status record (58 bytes transmit, 78 receive): into
  // the packet log unless dont_log, to the windows ('ttts' / 'trts') and, for
  // a script client, as its report event (btcommandhandler_throughput.cpp).
  void ReportThroughputTestStatus(const char* identifier, bool transmit, const uint8* record, int32 size,
                                  const ThroughputReportFields_t& fields, bool dont_log, uint32 client_id);
  // An SCO test's status record (39 bytes transmit, 67 receive): into the
  // packet log unless dont_log, to the windows ('scts' / 'scrs') and, for a
  // script client, as its report event (btcommandhandler_sco.cpp).
  void ReportSCOTestStatus(const char* identifier, bool transmit, const uint8* record, int32 size,
                           const SCOReportFields_t& fields, bool dont_log, uint32 client_id) override;
  // An over-the-air update's progress: 'otas' to the windows, then the
  // "otafwu_status" event to the script clients (btcommandhandler_ota.cpp).
  void ReportOTAFWUStatus(const char* identifier, uint16 handle, const uint8* bd_addr, bool completed, status_t status,
                          uint8 percent, uint32 elapsed_ms, uint32 rate_100bps);

  TimeoutManager_t& GetTimeoutManager() { return m_timeout_manager; }

  // ---- server options -------------------------------------------------------------
  void SetRecoverFromUnsupported(bool on) { m_recover_from_unsupported = on; }
  void RequestGPIOZeroingAtExit() override { m_zero_gpios_at_exit = true; }
  void SetUSBExclusiveAccess(bool on) { m_usb_exclusive_access = on; }
  bool USBExclusiveAccess() const { return m_usb_exclusive_access; }
  void SetProprietaryMode(bool on) { m_proprietary_mode = on; }
  bool ProprietaryMode() const { return m_proprietary_mode; }
  bool ShutdownStarted() const { return m_shutdown_started; }

  // Whichever names the same serial port decides: "com" + port + "@" + rate +
  // "", "nfc" or "slip". False for any other form, or a port of 250 or more.
  static bool ParseSerialIdentifier(const char* identifier, uint32& port, uint32& baud_rate, bool& flow_control,
                                    bool& slip);

 private:
  status_t MakeTransport(BTTransport_t* transport);

  List_t<BTTransport_t> m_transports;
  // The HCI event being passed on, decoded once for the clients and the log.
  DecodedHCIEvent_t m_decoded_event;
  WriteRequestPool_t m_write_request_pool;
  TimeoutManager_t m_timeout_manager;
  bool m_shutdown_started;
  bool m_recover_from_unsupported;
  bool m_usb_exclusive_access;
  volatile bool m_proprietary_mode;
  bool m_zero_gpios_at_exit;

 public:
  // ---- USB and SDIO transports (bttransportusb_server.cpp) -----------------------
  // The owner map, the mapping and the mapper, made on first use.
  USBDeviceServices_t* USBServices();
  // A device-change notice: the mapper's next watchdog pass looks again.
  void RequestUSBExploration();
  // 'ruds', 'rsds', 'cuds', 'csds' from the windows.
  void HandleDriverStatisticsMessage(uint32 code, const char* identifier);

 private:
  status_t OpenDriverTransport(const char* identifier);
  void DeleteUSBServices();
  struct USBServicesHolder_t* m_usb = nullptr;
};

// The server of the program while one exists (set by its constructor).
extern BTServer_t* g_bt_server;
