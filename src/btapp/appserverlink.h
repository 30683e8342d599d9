#pragma once
// What the windows ask of the server and its local client. The application
// and its tool windows reach the server only through this one object, so that
// every request is a queued message to the server thread and the windows can
// be driven in tests by a recording link.
//
// The program's link is ServerAppLink() (the server's local client behind
// it); tests set links of their own, most of them built on the null link,
// which answers every request with "not available" (open and protocol
// requests come back as failed open results through the application's
// message queue, so the windows behave as for a transport that cannot be
// opened).
#include <string>

#include "btprotocol/btprotocolcontainer.h"
#include "btprotocol/bttransportpacket.h"
#include "btclientserver/tranprotocol.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

class AsynchMessage_t;
class AsynchMessage_t;
class AsynchMessageTrigger_t;
class BTPacketSubscriber_t;
class ParameterMemory_t;
class ReportDescriptorsList_t;

class AppServerLink_t {
 public:
  virtual ~AppServerLink_t() = default;

  // ---- Server life ------------------------------------------------------------
  // Before Start: a started-minimised run quits when its last script client
  // has gone (quit is called on the server thread); port -1 is the default server.
  virtual void Configure(bool started_minimised, int32 server_port, void (*quit)()) {}
  // Starts the server; reported tells whether it has told the user of a failure.
  virtual status_t Start(bool& reported) = 0;
  // Waits until the local client's queue is empty and the server thread ended.
  virtual void Quit() = 0;
  // The receiver of the local client's notifications and its live log settings.
  virtual void SetClient(AsynchMessageTrigger_t* receiver) = 0;
  virtual void SetLiveLogWindow(bool open, int32 packet_limit) = 0;
  virtual void SetPacketNotifyDelay(int32 milliseconds) = 0;
  virtual void EnableDebugPacketPrinter(bool on) = 0;
  virtual bool ProprietaryMode() = 0;
  virtual void SetProprietaryMode(bool on) = 0;
  // 'ruds' / 'rsds' (the answer comes as 'udst' / 'sdst'), or with clear
  // 'cuds' / 'csds', for a USB or an SDIO transport.
  virtual void RequestDriverStatistics(bool usb, const char* transport, bool clear) {}

  // ---- Transports ---------------------------------------------------------------
  virtual void OpenTransport(const char* transport) = 0;
  virtual void CloseTransport(const char* transport) = 0;
  virtual void SetProtocol(const char* transport, const TranProtocol_t& protocol, const char* features) = 0;

  // ---- Requests of the HCI control window -------------------------------------------
  // 'hcmd' (or 'hcm8' with packet type 8) with the parameters ("opcode" first).
  virtual void SendHCICommand(const char* transport, const BTProtocolContainer_t& parameters, bool packet_type_8) = 0;
  virtual void SetUPRXLow(const char* transport, bool enable) = 0;
  virtual void ResetDeviceWithDTRStrobe(const char* transport) = 0;
  // 'slpR': the transport sends its sleep request (the Three-Wire SLEEP
  // message); one that has none, or is not open, comes back as 'slpN'.
  virtual void SendSleepRequest(const char* transport) = 0;

  // ---- Requests of the diagnostics window ----------------------------------------------
  // 'dcmd' with the parameters ("diag_command" first).
  virtual void SendDiagCommand(const char* transport, const BTProtocolContainer_t& parameters) {}
  // 'edev' for the named diagnostics command.
  virtual void EnableDiagEvent(const char* transport, const char* command_name, bool enable) {}

  // ---- Requests of the throughput window -------------------------------------------
  // A request for the server ('ettt', 'etrt', 'attt', 'atrt'); its completion
  // comes back as 'cmdC'.
  virtual void PostRequest(BTCommandContainer_t& request) {}
  // ---- Requests of the download windows ---------------------------------------------
  // A prepared download ('rqdl' or 'rhdl', owning its images) for the
  // transport; the link takes the message (without a server it is deleted).
  virtual void PostDownloadMessage(const char* transport, AsynchMessage_t* message);
  // 'rdls': the transport's download reports its current status as 'dlst'.
  virtual void RequestDownloadStatus(const char* transport) {}
  // 'tsrq' and 'stri' for the transport's running throughput tests.
  virtual void RequestThroughputStatistics(const char* transport) {}
  virtual void SetThroughputReportInterval(const char* transport, uint32 interval_ms) {}
  // 'ssrq' and 'ssri' for the transport's running SCO tests.
  virtual void RequestSCOStatistics(const char* transport) {}
  virtual void SetSCOReportInterval(const char* transport, uint32 interval_ms) {}
  // Asks for a trace database and loads it into the local client's trace
  // decoder ("DBFW"); true when one is loaded.
  virtual bool ConfigureTraceDecoder() { return false; }

  // ---- The L2CAP and HID windows ----------------------------------------------------
  // A message for the local client's own queue ('rl2s', 'rhrd'); without a
  // server it is dropped.
  virtual void PostServerMessage(AsynchMessage_t* message);
  // 'shid', 'shrd' and 'rhrd' of the HID window; bd_addr texts are twelve
  // hexadecimal digits, the 'rhrd' address six bytes.
  virtual void SendHIDCommand(const char* transport, const char* bd_addr, uint16 handle,
                              const BTProtocolContainer_t& parameters) {}
  virtual void SetActiveHIDReportDescriptor(const char* transport, const char* bd_addr, uint16 handle,
                                            const char* name) {}
  virtual void RequestActiveHIDReportDescriptor(const char* transport, const uint8* bd_addr, uint16 handle) {}
  // The local client's HID report descriptor list with its lock held (null
  // without one); each call is paired with UnlockReportDescriptors.
  virtual ReportDescriptorsList_t* LockReportDescriptors() { return nullptr; }
  virtual void UnlockReportDescriptors() {}
  // Packet subscribers of the local client: the id, or -1 when it refused
  // (the caller keeps the subscriber then); a removed one is deleted.
  virtual int32 AddPacketSubscriber(BTPacketSubscriber_t* subscriber) { return -1; }
  virtual void RemovePacketSubscriber(int32 id) {}

  // ---- Packet log file -------------------------------------------------------------
  // Null closes the file.
  virtual void OpenLogFile(const char* path) = 0;
  virtual bool IsLogFileOpen() = 0;
  // The live log window hands back the packets it has consumed (either may be
  // null) and takes those logged since. Without a server: the consumed ones
  // are freed and nothing comes back.
  virtual LinkedList_t<BTTransportPacket_t>* ExchangePacketList(LinkedList_t<BTTransportPacket_t>* consumed);

  // ---- Parameter memory (under the local client's lock) -------------------------------
  // Whether a "Link_Key" is remembered for the device on the transport.
  virtual bool HasLinkKey(const char* transport, const char* bd_addr_text) = 0;
  // "BD_ADDR" becomes the text in every connection group, every BD_ADDR group
  // and the transport group of the transport.
  virtual void SetBDAddrInAllGroups(const char* transport, const char* bd_addr_text) = 0;
  // The parameter memory with the local client's lock held (null: there is
  // none, every query finds nothing); each call is paired with
  // UnlockParameterPrefs.
  virtual ParameterMemory_t* LockParameterPrefs() { return nullptr; }
  virtual void UnlockParameterPrefs() {}
};

// The link in use (never null: the server's link until another is set). The
// caller keeps ownership of what it sets; null restores the server's link.
AppServerLink_t& AppLink();
void SetAppLink(AppServerLink_t* link);

// The link to the real server and its local client.
AppServerLink_t* ServerAppLink();

// The null link: no server. Start succeeds (the program runs without one and
// says so in the debug log); open requests fail with eSTAT_device_not_present ("Device not
// present") through 'terr' messages to the receiver.
class NullAppLink_t : public AppServerLink_t {
 public:
  status_t Start(bool& reported) override;
  void Quit() override {}
  void SetClient(AsynchMessageTrigger_t* receiver) override { m_receiver = receiver; }
  void SetLiveLogWindow(bool open, int32 packet_limit) override {}
  void SetPacketNotifyDelay(int32 milliseconds) override {}
  void EnableDebugPacketPrinter(bool on) override {}
  bool ProprietaryMode() override { return m_proprietary; }
  void SetProprietaryMode(bool on) override { m_proprietary = on; }
  void OpenTransport(const char* transport) override;
  void CloseTransport(const char* transport) override {}
  void SetProtocol(const char* transport, const TranProtocol_t& protocol, const char* features) override;
  void SendHCICommand(const char* transport, const BTProtocolContainer_t& parameters, bool packet_type_8) override {}
  void SetUPRXLow(const char* transport, bool enable) override {}
  void ResetDeviceWithDTRStrobe(const char* transport) override {}
  void SendSleepRequest(const char* transport) override;
  void OpenLogFile(const char* path) override;
  bool IsLogFileOpen() override { return false; }
  bool HasLinkKey(const char* transport, const char* bd_addr_text) override { return false; }
  void SetBDAddrInAllGroups(const char* transport, const char* bd_addr_text) override {}

 private:
  AsynchMessageTrigger_t* m_receiver = nullptr;
  bool m_proprietary = false;
};
