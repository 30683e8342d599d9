// The link to the program's server: its local client carries every request
// to the server thread and posts the notifications back to the application.
#include "btapp/appserverlink.h"

#include <memory>

#include "btapp/btapp.h"
#include "btclientserver/btlogrequests.h"
#include "btclientserver/btserver.h"
#include "download/bootdownload.h"
#include "download/burnimagegenerator.h"
#include "download/serverconfigrelease.h"
#include "hidprofile/hidprofilehooks.h"
#include "hidprofile/reportdescriptorslist.h"
#include "prefs/parameterprefs.h"
#include "win32support/debuglog.h"
#include "win32support/messagecodes.h"

namespace {

void (*g_quit)() = nullptr;

void QuitFromServer(void* context) {
  if (g_quit != nullptr) g_quit();
}

// A script's speech bandwidth request arrives on the server thread.
void SpeechBandwidthFromServer(uint32 hertz) { g_app.SpeechBandwidthChanged(hertz); }

class ServerAppLink_t : public AppServerLink_t {
 public:
  void Configure(bool started_minimised, int32 server_port, void (*quit)()) override {
    g_quit = quit;
    Server().SetStartedMinimised(started_minimised, QuitFromServer, nullptr);
    Server().SetAdditionalServerPort(server_port);
    Server().SetSpeechBandwidthHandler(SpeechBandwidthFromServer);
  }
  status_t Start(bool& reported) override {
    // The packet log's own requests ('logs', 'oplf', 'cllf', 'filt') and the
    // configuration release ('rcfg') are served before any client can send one.
    InstallPacketLogRequests();
    InstallServerConfigRelease();
    // Burn images for scripts ('burn').
    InstallBurnImageRequests();
    // The transports' download machines ('dnld', 'abtd', the manual requests).
    InstallDownloadEngine();
    return Server().Start(reported);
  }
  // The server goes with its thread: a later start (another run of the
  // application in the same process) gets a fresh one.
  void Quit() override {
    if (!m_server) return;
    m_server->Quit();
    m_server.reset();
  }
  // Forgetting the receiver or the live log window after the server has gone
  // must not make a new one.
  void SetClient(AsynchMessageTrigger_t* receiver) override {
    if (receiver == nullptr && !m_server) return;
    Server().SetClient(receiver);
  }
  void SetLiveLogWindow(bool open, int32 packet_limit) override {
    if (!open && !m_server) return;
    Server().SetLiveLogWindow(open, (uint32)packet_limit);
  }
  void SetPacketNotifyDelay(int32 milliseconds) override { Server().SetPacketNotifyDelay((uint32)milliseconds); }
  void EnableDebugPacketPrinter(bool on) override { Server().EnableDebugPacketPrinter(on); }
  bool ProprietaryMode() override { return Server().ProprietaryMode(); }
  void SetProprietaryMode(bool on) override { Server().SetProprietaryMode(on); }
  void RequestDriverStatistics(bool usb, const char* transport, bool clear) override {
    if (usb && clear)
      Server().ClearUSBDeviceState(transport);
    else if (usb)
      Server().RequestUSBDeviceState(transport);
    else if (clear)
      Server().ClearSDIODeviceState(transport);
    else
      Server().RequestSDIODeviceState(transport);
  }
  void OpenTransport(const char* transport) override { static_cast<BTLocalClient_t&>(Server()).OpenTransport(transport); }
  void CloseTransport(const char* transport) override { Server().CloseTransport(transport); }
  void SetProtocol(const char* transport, const TranProtocol_t& protocol, const char* features) override {
    Server().SetProtocol(transport, protocol, features);
  }
  void SendHCICommand(const char* transport, const BTProtocolContainer_t& parameters, bool packet_type_8) override {
    if (packet_type_8)
      Server().SendHCICommandPTI8(transport, parameters);
    else
      Server().SendHCICommand(transport, parameters);
  }
  void SendDiagCommand(const char* transport, const BTProtocolContainer_t& parameters) override {
    Server().SendDiagCommand(transport, parameters);
  }
  void PostRequest(BTCommandContainer_t& request) override {
    static_cast<BTLocalClient_t&>(Server()).PostRequest(request);
  }
  void PostDownloadMessage(const char* transport, AsynchMessage_t* message) override {
    Server().PostDownloadMessage(transport, message);
  }
  void RequestDownloadStatus(const char* transport) override { Server().RequestDownloadStatus(transport); }
  void RequestThroughputStatistics(const char* transport) override { Server().RequestThroughputStatistics(transport); }
  void SetThroughputReportInterval(const char* transport, uint32 interval_ms) override {
    Server().SetThroughputReportInterval(transport, interval_ms);
  }
  // The local client's messages of the SCO tests, named as it reads them.
  void RequestSCOStatistics(const char* transport) override {
    AsynchMessage_t* message = new AsynchMessage_t(eWMSG_sco_status_request);
    message->SetSTRING('tran', transport, 0);
    Server().PostAsynchMessage(message);
  }
  void SetSCOReportInterval(const char* transport, uint32 interval_ms) override {
    AsynchMessage_t* message = new AsynchMessage_t(eWMSG_sco_report_interval);
    message->SetSTRING('tran', transport, 0);
    // The interval under both names the local client's readers have used.
    message->SetUINT32('intr', interval_ms, 0);
    message->SetUINT32('intv', interval_ms, 0);
    Server().PostAsynchMessage(message);
  }
  void EnableDiagEvent(const char* transport, const char* command_name, bool enable) override {
    Server().EnableDiagEvent(transport, command_name, enable);
  }
  bool ConfigureTraceDecoder() override {
    BTExtraPacketDecoder_t* decoder = Server().FindExtraDecoder("DBFW");
    return decoder != nullptr && decoder->Configure(0);
  }
  void SetUPRXLow(const char* transport, bool enable) override { Server().SetUPRXLow(transport, enable); }
  void ResetDeviceWithDTRStrobe(const char* transport) override { Server().ResetDeviceWithDTRStrobe(transport); }
  // The server thread asks the transport; 'slpN' comes back when it has no
  // sleep request to send.
  void SendSleepRequest(const char* transport) override {
    AsynchMessage_t* message = new AsynchMessage_t(eWMSG_sleep_request);
    message->SetSTRING('tran', transport, 0);
    Server().PostAsynchMessage(message);
  }
  void OpenLogFile(const char* path) override { Server().OpenLogFile(path); }
  bool IsLogFileOpen() override { return m_server && m_server->IsLogFileOpen(); }
  LinkedList_t<BTTransportPacket_t>* ExchangePacketList(LinkedList_t<BTTransportPacket_t>* consumed) override {
    if (!m_server) return AppServerLink_t::ExchangePacketList(consumed);
    return m_server->ExchangePacketList(consumed);
  }
  bool HasLinkKey(const char* transport, const char* bd_addr_text) override {
    ParameterPrefs_t* memory = static_cast<ParameterPrefs_t*>(LockParameterPrefs());
    const bool known = memory != nullptr && memory->HasBDAddrParameter(transport, bd_addr_text, "Link_Key");
    UnlockParameterPrefs();
    return known;
  }
  void SetBDAddrInAllGroups(const char* transport, const char* bd_addr_text) override {
    ParameterPrefs_t* memory = static_cast<ParameterPrefs_t*>(LockParameterPrefs());
    if (memory != nullptr) memory->SetBDAddrInAllGroups(transport, bd_addr_text);
    UnlockParameterPrefs();
  }
  // The memory the program's local client owns (the factory is installed
  // before the server is made).
  ParameterMemory_t* LockParameterPrefs() override {
    return dynamic_cast<ParameterPrefs_t*>(Server().LockParameterPrefs());
  }
  void UnlockParameterPrefs() override { Server().UnlockParameterPrefs(); }
  // The L2CAP and HID windows' requests and the shared descriptor list.
  void PostServerMessage(AsynchMessage_t* message) override { Server().PostAsynchMessage(message); }
  void SendHIDCommand(const char* transport, const char* bd_addr, uint16 handle,
                      const BTProtocolContainer_t& parameters) override {
    if (bd_addr != nullptr)
      Server().SendHIDCommandbyBD_ADDR(transport, bd_addr, parameters);
    else
      Server().SendHIDCommandbyConn_Handle(transport, handle, parameters);
  }
  void SetActiveHIDReportDescriptor(const char* transport, const char* bd_addr, uint16 handle,
                                    const char* name) override {
    if (bd_addr != nullptr)
      Server().SetActiveHIDReportDescriptorbyBD_ADDR(transport, bd_addr, name);
    else
      Server().SetActiveHIDReportDescriptorbyConn_Handle(transport, handle, name);
  }
  void RequestActiveHIDReportDescriptor(const char* transport, const uint8* bd_addr, uint16 handle) override {
    if (bd_addr != nullptr)
      Server().RequestActiveHIDReportDescriptorbyBD_ADDR(transport, bd_addr);
    else
      Server().RequestActiveHIDReportDescriptorbyConn_Handle(transport, handle);
  }
  ReportDescriptorsList_t* LockReportDescriptors() override {
    Server().LockReportDescriptors();
    return LocalReportDescriptors(&Server());
  }
  void UnlockReportDescriptors() override { Server().UnlockReportDescriptors(); }
  int32 AddPacketSubscriber(BTPacketSubscriber_t* subscriber) override {
    return Server().AddPacketSubscriber(subscriber);
  }
  void RemovePacketSubscriber(int32 id) override { Server().RemovePacketSubscriber(id); }

 private:
  // Made when first needed: after the static objects of the program exist.
  BTServer_t& Server() {
    if (!m_server) {
      InstallParameterPrefs();
      m_server = std::make_unique<BTServer_t>();
    }
    return *m_server;
  }
  std::unique_ptr<BTServer_t> m_server;
};

ServerAppLink_t g_server_link;

}  // namespace

AppServerLink_t* ServerAppLink() { return &g_server_link; }
