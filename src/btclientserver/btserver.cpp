// The server object: start and stop, transports by identifier, and the hub
// through which transports report.
#include "btclientserver/btserver.h"

#include <cstring>
#include <vector>

#include "btclientserver/btlogrequests.h"
#include "btclientserver/btremoteclient.h"
#include "btclientserver/bttransportserial.h"
#include "btclientserver/bttransporttcp.h"
#include "btprotocol/transportidentifier.h"
#include "btclientserver/transportopenfailure.h"
#include "platform/threads.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

// Runs the server: it puts the listener, the local client and the timeouts on one event thread,
// opens and finds transports by identifier text, and passes what transports report on to the
// packet log and the script clients. A request enters at OpenTransport, which goes by the
// identifier's kind; MakeTransport lists the new transport in m_transports and hooks up its
// triggers, and RemoveTransport undoes both. Start must succeed before anything is served. Quit
// drains the queue and stops the thread, while ReadyToQuit answers no until m_transports is empty.
BTServer_t* g_bt_server = nullptr;

BTServer_t::BTServer_t()
    : m_transports(8),
      m_shutdown_started(false),
      m_recover_from_unsupported(false),
      m_usb_exclusive_access(false),
      m_proprietary_mode(false),
      m_zero_gpios_at_exit(false) {
  g_bt_server = this;
  // The packet log serves the log requests.
  if (GetLogRequestHandler() == nullptr) InstallPacketLogRequests();
}

BTServer_t::~BTServer_t() {
  // A server destroyed without Quit still lets its clients go first, while
  // the handler they call is alive.
  if (CountClients() > 0) Shutdown();
  ASSERT_TEXT(m_transports.CountItems() == 0, "m_transports.CountItems() == 0");
  DeleteUSBServices();
  // Comes last, after the check that no transport is left in the list.
  if (m_zero_gpios_at_exit) BTTransportSerial_t::WriteTevrinSerialBusGPIOsToZero();
  // The latest server constructed holds the global pointer. Comparing first means that destroying
  // an older server does not clear the pointer of a newer one.
  if (g_bt_server == this) g_bt_server = nullptr;
}

status_t BTServer_t::Start(bool& fatal) {
  fatal = false;
  // The listener goes first: if it cannot start, the status and the fatal flag it set go back to
  // the caller before any trigger is registered or a thread exists.
  status_t status = BTRemoteClientServer_t::Start(fatal);
  if (!success(status)) return status;
  // The server is an EventTrigger_t through the listener and again through the local client. The
  // casts say which of the two is registered; a bare "this" would be ambiguous. ReadyToQuit must
  // use the same cast to take the listener off again.
  AddEventTrigger(static_cast<BTRemoteClientServer_t*>(this));
  AddEventTrigger(static_cast<BTLocalClient_t*>(this));
  AddEventTrigger(&m_timeout_manager);
  status = EventServer_t::Start(THREAD_PRIORITY_ABOVE_NORMAL, 0);
  if (!success(status)) return status;
  EnableStallWatcher(5000);
  return status;
}

void BTServer_t::Quit() {
  // Without a running thread there is no queue to drain and nobody to wait for, so Quit after a
  // failed or omitted Start returns at once.
  if (!m_thread_handle.IsValid()) return;
  // Waiting comes before Stop so that work already queued is served first. INFINITE then puts no
  // time limit on the stop.
  WaitUntilQueueEmpty();
  Stop(INFINITE);
}

int32 BTServer_t::ServeEvents() {
  const int32 result = EventServer_t::ServeEvents();
  // The event loop may end only after ReadyToQuit saw an empty list; a transport still listed here
  // would have lost the thread that serves it.
  ASSERT_TEXT(m_transports.CountItems() == 0, "m_transports.CountItems() == 0");
  return result;
}

// Tells whether the thread may end, and drives the closing while it is asked. The first call shuts
// the clients down and takes the listener off the triggers; m_shutdown_started keeps later calls
// from repeating that. Each call then requests the close of transports that have none scheduled.
// With two transports that take time to close, the answer stays false until both have left
// m_transports.
bool BTServer_t::ReadyToQuit() {
  if (!m_shutdown_started) {
    Shutdown();
    RemoveEventTrigger(static_cast<BTRemoteClientServer_t*>(this));
    m_shutdown_started = true;
  }
  for (int32 i = 0; i < m_transports.CountItems(); i++) {
    BTTransport_t* transport = m_transports.ItemAt(i);
    // A close already under way is only waited for, not requested a second time.
    if (transport->CloseScheduled()) continue;
    HandleCloseTransport(transport->Identifier(), nullptr, true);
  }
  return m_transports.CountItems() == 0;
}

// ---- Transports ------------------------------------------------------------------
bool BTServer_t::ParseSerialIdentifier(const char* identifier, uint32& port, uint32& baud_rate, bool& flow_control,
                                       bool& slip) {
  SerialIdentifier_t serial;
  // The leading :: selects the free function; without it the name would find this member, which
  // takes other arguments. On failure the four outputs keep the values the caller gave them.
  if (!::ParseSerialIdentifier(identifier, serial)) return false;
  port = serial.port;
  baud_rate = serial.baud_rate;
  flow_control = serial.flow_control;
  slip = serial.slip;
  return true;
}

// Takes over the transport: on success it is listed in m_transports, on either failure it is
// deleted, so the caller must not use the pointer after a failing status.
status_t BTServer_t::MakeTransport(BTTransport_t* transport) {
  const status_t status = transport->OpenStatus();
  if (!success(status)) {
    // The log line names what was looked for and not found.
    const std::string missing = DescribeOpenFailure(transport->Identifier(), status);
    // The text goes through "%s" so that a percent sign in it is not read as a format directive.
    if (!missing.empty()) SetStatusDetail("%s", missing.c_str());
    // The identifier is asked of the transport, so the log entry has to precede the delete.
    LogUserError(transport->Identifier(), "Open transport failed: ", status);
    delete transport;
    return status;
  }
  List_t<EventTrigger_t>* triggers = transport->GetEventTriggers();
  // The whole number is checked before the first trigger is added. A transport that wants 3 with
  // room for 2 is refused outright instead of being half registered; one without a trigger list
  // counts as 0.
  const int32 wanted = triggers != nullptr ? triggers->CountItems() : 0;
  if (!RoomForEventTriggers(wanted)) {
    // The event thread would never serve the part that does not fit: the
    // transport would look open and answer nothing.
    SetStatusDetail(
        "The server serves %d event sources at once; %d are in use and this transport needs %d: close a "
        "transport or a script connection first.",
        (int)cMaxEventTriggers, (int)CountEventTriggers(), (int)wanted);
    LogUserError(transport->Identifier(), "Open transport failed: ", eSTAT_insufficient_resources);
    // Here the open itself had succeeded, so the registered client and the device are given back
    // before the delete.
    transport->RemoveRegisteredClient();
    transport->CloseDevice();
    delete transport;
    return eSTAT_insufficient_resources;
  }
  if (triggers != nullptr)
    for (int32 i = 0; i < triggers->CountItems(); i++) AddEventTrigger(triggers->ItemAt(i));
  m_transports.AddItem(transport);
  return status;
}

status_t BTServer_t::OpenTransport(BTCommandContainer_t* request, BTTransport_t** joined) {
  // Stays null unless the request ends up on a transport that was already open, so the caller can
  // tell a joined transport from a newly made one when both return eSTAT_ok.
  if (joined != nullptr) *joined = nullptr;
  const char* identifier = request->Transport();
  if (identifier == nullptr) return eSTAT_invalid_transport;
  const TransportKind_t kind = TransportKindOf(identifier);
  if (kind == eTK_usb || kind == eTK_sdio) {
    // The first USB transport brings the server's device-change trigger.
    if (kind == eTK_usb && m_usb == nullptr && !RoomForEventTriggers(1)) {
      LogUserError(identifier, "Open transport failed: ", eSTAT_insufficient_resources);
      return eSTAT_insufficient_resources;
    }
    return OpenDriverTransport(identifier);
  }
  if (kind == eTK_net) return MakeTransport(new BTTransportTCP_t(this, identifier));
  if (kind != eTK_com) return eSTAT_invalid_transport;

  uint32 port = 0, baud_rate = 0;
  bool flow_control = true, slip = false;
  if (!ParseSerialIdentifier(identifier, port, baud_rate, flow_control, slip)) return eSTAT_invalid_transport;
  // An open serial port is never re-parameterised through a second
  // identifier: the first transport on the same port number decides.
  for (int32 i = 0; i < m_transports.CountItems(); i++) {
    BTTransport_t* open = m_transports.ItemAt(i);
    uint32 open_port = 0, open_rate = 0;
    bool open_flow = true, open_slip = false;
    // Transports whose identifier is not a serial one have no port number to collide with.
    if (!ParseSerialIdentifier(open->Identifier(), open_port, open_rate, open_flow, open_slip)) continue;
    if (open_port != port) continue;
    BTTransportSerial_t* serial = dynamic_cast<BTTransportSerial_t*>(open);
    // The port number is taken, but there are no serial settings to compare with, so the request
    // is refused.
    if (serial == nullptr) return eSTAT_invalid_transport;
    const bool same = baud_rate == serial->PrimaryBaudRate() && flow_control == serial->PrimaryFlowControl() &&
                      slip == serial->PrimarySlip();
    // With the port open at 115200 and a request for 3000000, VerifySameSettings supplies the
    // status and no second transport is made on that port.
    if (!same) return serial->VerifySameSettings(baud_rate, flow_control, slip);
    // The same settings under another spelling: join the open transport.
    open->AddRegisteredClient();
    if (joined != nullptr) *joined = open;
    return eSTAT_ok;
  }
  return MakeTransport(new BTTransportSerial_t(this, identifier, (uint8)port, baud_rate, flow_control, slip));
}

// Compares the exact text, including case. A serial port opened under another spelling is not
// found here; FindTransportSpelledOtherwise looks for that.
BTTransport_t* BTServer_t::FindTransport(const char* identifier) const {
  if (identifier == nullptr) return nullptr;
  for (int32 i = 0; i < m_transports.CountItems(); i++)
    if (strcmp(m_transports.ItemAt(i)->Identifier(), identifier) == 0) return m_transports.ItemAt(i);
  return nullptr;
}

// Finds the open serial transport with the same port and the same settings but a different
// identifier text. An exact match is passed over, as that is FindTransport's answer. The first
// other entry on the port decides: if its settings differ the result is null, without looking
// further, since OpenTransport does not open a second transport on a port in use.
BTTransport_t* BTServer_t::FindTransportSpelledOtherwise(const char* identifier) const {
  uint32 port = 0, baud_rate = 0;
  bool flow_control = true, slip = false;
  if (identifier == nullptr || !ParseSerialIdentifier(identifier, port, baud_rate, flow_control, slip)) return nullptr;
  for (int32 i = 0; i < m_transports.CountItems(); i++) {
    BTTransport_t* open = m_transports.ItemAt(i);
    if (strcmp(open->Identifier(), identifier) == 0) continue;
    uint32 open_port = 0, open_rate = 0;
    bool open_flow = true, open_slip = false;
    if (!ParseSerialIdentifier(open->Identifier(), open_port, open_rate, open_flow, open_slip)) continue;
    if (open_port != port) continue;
    BTTransportSerial_t* serial = dynamic_cast<BTTransportSerial_t*>(open);
    if (serial == nullptr) return nullptr;
    const bool same = baud_rate == serial->PrimaryBaudRate() && flow_control == serial->PrimaryFlowControl() &&
                      slip == serial->PrimarySlip();
    return same ? open : nullptr;
  }
  return nullptr;
}

bool BTServer_t::SendSleepRequest(const char* identifier) {
  BTTransport_t* transport = FindTransport(identifier);
  // False means either that no such transport is open or that the transport did not accept the
  // request.
  return transport != nullptr && transport->SendSleepRequest();
}

void BTServer_t::RemoveTransport(BTTransport_t* transport) {
  // A transport that is not listed is left alone, so a repeated call does nothing.
  if (m_transports.IndexOfItem(transport) < 0) return;
  m_transports.RemoveItem(transport);
  // The transport must outlive this call: its triggers are read after it has left the list.
  // Deleting it is left to others.
  List_t<EventTrigger_t>* triggers = transport->GetEventTriggers();
  if (triggers != nullptr)
    for (int32 i = 0; i < triggers->CountItems(); i++) RemoveEventTrigger(triggers->ItemAt(i));
}

// ---- Services for the remote client ---------------------------------------------
void BTServer_t::RemoteClientClosing(uint32 client_id, const char* identifier) {
  // The close comes before the lookup, because it may remove the transport; a pointer fetched
  // earlier could then be stale.
  HandleCloseTransport(identifier, nullptr, false);
  // A transport another client still holds keeps running, but the tests this
  // client started have nobody left to report to.
  if (BTTransport_t* transport = FindTransport(identifier)) {
    transport->AbortThroughputTestsOfClient(client_id);
    transport->AbortSCOTestsOfClient(client_id);
  }
}

void BTServer_t::DisableL2CAPDirect(const char* identifier) {
  if (BTTransport_t* transport = FindTransport(identifier)) transport->ReleaseL2CAPEnable();
}

void BTServer_t::UnregisterDiagEvent(const char* identifier, const HCICommandInfo_t* command,
                                     BTCommandContainer_t* request) {
  // A transport that has closed reset its diagnostics part already.
  BTTransport_t* transport = FindTransport(identifier);
  if (transport != nullptr) transport->DisableDiagEvent(request, command);
}

// ---- Hub ---------------------------------------------------------------------------
void BTServer_t::HCIEventReceived(const char* identifier, const uint8* event, const TimeStamp_t& time) {
  // Byte 1 counts the parameters that follow the 2-byte header: a value of 4 gives 6 bytes in all.
  const int32 length = (int32)event[1] + 2;
  // Decoded at most once, by the first of the clients and the log that
  // wants the fields.
  m_decoded_event.Start(event, length);
  BroadcastHCIEvent(identifier, event, length, time, &m_decoded_event);
  BTLocalClient_t::LogDecodedEvent(identifier, event, length, time, &m_decoded_event);
  // The decoded event is one member reused for each event, valid only between Start and Forget.
  // Both users have to be called in between; the last call gets just the raw bytes.
  m_decoded_event.Forget();
  OfferEventToWindows(identifier, event, length);
}

void BTServer_t::ACLDataReceived(const char* identifier, const uint8* packet) {
  // This report carries no time of its own. It is taken once, so that clients and log show the
  // same one.
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  // The data length sits in bytes 2 and 3, low byte first, after which the 4 header bytes are
  // added: 1B 00 is 27, so 31 bytes in all.
  const int32 length = (int32)ReadUINT16LittleEndian(packet + 2) + 4;
  BroadcastACLData(identifier, packet, length, now);
  BTLocalClient_t::LogPacket(identifier, packet, length, cBDC_acl_data, nullptr, now);
}

void BTServer_t::SCODataReceived(const char* identifier, const uint8* packet, const TimeStamp_t& time) {
  // Byte 2 is the data length and the header takes 3 bytes, so a value of 60 logs 63 bytes. The
  // data goes to the log only, not to the script clients.
  BTLocalClient_t::LogPacket(identifier, packet, (int32)packet[2] + 3, cBDC_sco_data, nullptr, time);
}

void BTServer_t::DiagEventReceived(const char* identifier, const uint8* packet, const TimeStamp_t& time) {
  // Only a packet starting with 2 on a serial transport is short. In all other cases 63 bytes are
  // read, so the caller's buffer must hold that many.
  const int32 length = (packet[0] == 2 && IsSerialIdentifier(identifier)) ? 3 : 63;
  BTLocalClient_t::LogPacket(identifier, packet, length, cBDC_diag_event, nullptr, time);
  BroadcastDiagEvent(identifier, packet, length, time);
}

void BTServer_t::DiagRunningCountsReceived(const char* identifier, const HCICommandInfo_t* command,
                                           const DiagRunningCount_t* counts, int32 num_counts) {
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  // A negative count would turn into a huge size in the conversion, so it is treated as zero; the
  // loop below then does not run either.
  std::vector<uint64> totals((size_t)(num_counts > 0 ? num_counts : 0));
  for (int32 i = 0; i < num_counts; i++) totals[(size_t)i] = counts[i].value;
  BTLocalClient_t::LogRunningCounts(identifier, (uint8)command->Opcode(), totals.data(), num_counts, now);
  BroadcastDiagRunningCounts(identifier, command, counts, num_counts, now);
}

void BTServer_t::TransportReadError(const char* identifier, status_t status) {
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  const uint32 value = (uint32)status;
  // The status is logged as 4 bytes, low byte first: 0x12345678 becomes 78 56 34 12. The unsigned
  // copy keeps the shifts free of sign extension.
  const uint8 bytes[4] = {(uint8)value, (uint8)(value >> 8), (uint8)(value >> 16), (uint8)(value >> 24)};
  BTLocalClient_t::LogPacket(identifier, bytes, 4, cBDC_read_error, nullptr, now);
  BroadcastTransportError(identifier, status, now);
}

// Write errors are recorded in the log with the transport's own time; unlike read errors, they are
// not broadcast to the script clients from here.
void BTServer_t::TransportWriteError(const char* identifier, status_t status, const TimeStamp_t& time) {
  const uint32 value = (uint32)status;
  const uint8 bytes[4] = {(uint8)value, (uint8)(value >> 8), (uint8)(value >> 16), (uint8)(value >> 24)};
  BTLocalClient_t::LogPacket(identifier, bytes, 4, cBDC_write_error, nullptr, time);
}

void BTServer_t::SendACLComplete(const char* identifier, uint16 handle, uint32 client_id, status_t status) {
  // The class name picks the base version; without it this method would call itself.
  BTRemoteClientServer_t::SendACLComplete(identifier, handle, client_id, status);
}

void BTServer_t::ReportDownloadStatus(const char* identifier, uint8 state, status_t status, int32 attempts,
                                      uint8 percent) {
  NotifyDownloadStatus(identifier, state, status, attempts, percent);
  BroadcastDownloadStatus(identifier, state, status, attempts, percent);
}

void BTServer_t::CommandComplete(BTCommandContainer_t* request, TransportWriteRequest_t* write_request,
                                 status_t status) {
  BTCommandHandler_t::CommandComplete(request, write_request, status);
}

void BTServer_t::LogInfo(const char* identifier, const char* text) { BTLocalClient_t::LogInfo(identifier, text); }

void BTServer_t::LogPacket(const char* identifier, const uint8* bytes, int32 count, uint16 data_context,
                           ReportDescriptor_t* descriptor, const TimeStamp_t& time) {
  BTLocalClient_t::LogPacket(identifier, bytes, count, data_context, descriptor, time);
}

void BTServer_t::NotifyProtocolChanged(const char* identifier, status_t status, const TranProtocol_t& protocol,
                                       bool uprx_low) {
  BTLocalClient_t::NotifyProtocolChanged(identifier, status, protocol, uprx_low);
}

void BTServer_t::PostSetProtocol(const char* identifier, const TranProtocol_t& protocol, const char* features) {
  BTLocalClient_t::SetProtocol(identifier, protocol, features);
}

void BTServer_t::ClearParameterConnections(const char* identifier) {
  // The slot is used only between lock and unlock; if none is returned there are no connections to
  // clear.
  if (BTParameterMemorySlot_t* memory = LockParameterPrefs()) memory->ClearConnections(identifier);
  UnlockParameterPrefs();
}
