// The link between the windows and the server: the null link and the choice.
#include "btapp/appserverlink.h"

#include "win32support/asynchmessagetrigger.h"
#include "win32support/debuglog.h"
#include "win32support/messagecodes.h"

namespace {

// Switched without a lock, so a link must be set while no other thread is inside AppLink or using
// what it returned.
AppServerLink_t* g_link = nullptr;

}  // namespace

AppServerLink_t& AppLink() { return g_link != nullptr ? *g_link : *ServerAppLink(); }
void SetAppLink(AppServerLink_t* link) { g_link = link; }

// Returns success, so BTApp_t::Run carries on past its server error box and the windows open as
// usual.
status_t NullAppLink_t::Start(bool& reported) {
  reported = false;
  LogDebugMessage("No server in this program: transports cannot be opened\n");
  return 0;
}

// The answer goes through the receiver's queue, not a return value, so the caller must be ready
// for it later; with no receiver set, nothing is allocated.
void NullAppLink_t::OpenTransport(const char* transport) {
  if (m_receiver == nullptr) return;
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_transport_state);
  message->AddUINT32('prot', TranProtocol_t(eBTTP_idle).Pack(), -1);
  message->AddINT32('stat', eSTAT_device_not_present, -1);
  message->AddSTRING('tran', transport, 0, -1);
  m_receiver->PostAsynchMessage(message);
}

// The requested protocol is ignored: the reply carries the idle protocol with a failed status, so
// the window does not take the request as granted.
void NullAppLink_t::SetProtocol(const char* transport, const TranProtocol_t& protocol, const char* features) {
  if (m_receiver == nullptr) return;
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_protocol_changed);
  message->AddUINT32('prot', TranProtocol_t(eBTTP_idle).Pack(), -1);
  message->AddBOOL('urxL', false, -1);
  message->AddINT32('stat', eSTAT_device_not_present, -1);
  message->AddSTRING('tran', transport, 0, -1);
  m_receiver->PostAsynchMessage(message);
}

// Without a server no transport has a sleep request to send.
void NullAppLink_t::SendSleepRequest(const char* transport) {
  if (m_receiver == nullptr) return;
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_no_sleep_request);
  message->AddSTRING('tran', transport, 0, -1);
  m_receiver->PostAsynchMessage(message);
}

// A null path asks for a close, which needs no answer here; only a real open is reported as
// failed.
void NullAppLink_t::OpenLogFile(const char* path) {
  if (m_receiver == nullptr || path == nullptr) return;
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_log_file_error);
  message->AddUINT32('oper', 'open', -1);
  message->AddINT32('stat', eSTAT_device_not_present, -1);
  m_receiver->PostAsynchMessage(message);
}

void AppServerLink_t::PostServerMessage(AsynchMessage_t* message) { delete message; }

// Takes over the list and its packets, so the caller must not touch either afterwards.
// ServerAppLink_t also falls back on this while it has no server.
LinkedList_t<BTTransportPacket_t>* AppServerLink_t::ExchangePacketList(LinkedList_t<BTTransportPacket_t>* consumed) {
  if (consumed != nullptr) {
    while (consumed->CountItems() != 0) delete consumed->RemoveHead();
    delete consumed;
  }
  return nullptr;
}

void AppServerLink_t::PostDownloadMessage(const char* transport, AsynchMessage_t* message) { delete message; }
