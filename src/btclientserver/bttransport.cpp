/*
 * Carries the device-independent half of a transport: who has it open, which protocol it runs, and
 * how commands go out and results come back. A command is encoded, inspected and handed to the
 * deriving class; its finished write returns through HandleWriteCompleted, which informs the parts
 * and the owner and gives the write request back to the pool. Closing takes two steps: once the
 * client count is 0, ScheduleClose resets the parts and starts a timer, then TimeoutExpired closes
 * the device and deletes the object, unless AddRegisteredClient cancels first. Close requests wait
 * meanwhile in a list that CompleteCloseCommands empties.
 */
#include "btclientserver/bttransport.h"

#include <cstdio>
#include <cstring>

#include "btprotocol/transportidentifier.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

namespace {

constexpr int32 cLogBufferSize = 16384;
constexpr uint64 cCloseDelayUs = 2000;

}  // namespace

// The creator is already counted as the first client. The registries are keyed by identifier, so
// m_identifier has to be set before the body clears them.
BTTransport_t::BTTransport_t(BTTransportOwner_t* owner, const char* identifier)
    : m_raw_byte_mode(false),
      m_init_status(eSTAT_ok),
      m_owner(owner),
      m_identifier(DuplicateString(identifier != nullptr ? identifier : "")),
      m_registered_clients(1),
      m_protocol(),
      m_closing(false),
      m_close_commands_to_acknowledge(8) {
  ASSERT(owner != nullptr);
  ForgetRegistries();
}

BTTransport_t::~BTTransport_t() {
  ASSERT_TEXT(!m_close_commands_to_acknowledge.CountItems(), "!m_close_commands_to_acknowledge.CountItems()");
  ASSERT_TEXT(m_registered_clients == 0 || !success(m_init_status),
              "m_registered_clients == 0 || !success(m_init_status)");
  // Nothing may be left waiting on a request that outlives the transport.
  CompleteCloseCommands();
  delete[] m_identifier;
}

// Without this, a name that is opened again or enters HCI anew would still show addresses learnt
// earlier.
void BTTransport_t::ForgetRegistries() {
  g_read_bda_status_registry.RemoveTransport(m_identifier);
  g_acl_connection_registry.ClearLocalBD_ADDR(m_identifier);
  g_local_bd_addr_registry.RemoveTransport(m_identifier);
}

status_t BTTransport_t::VReportError(const char* format, va_list args) {
  LogTextV(format, args);
  return eSTAT_ok;
}

status_t BTTransport_t::WriteRawBytes(const uint8* bytes, int32 count, BTCommandContainer_t* request) {
  return eSTAT_unsupported_packet_type;
}

// The flag lasts just for this call; SetProtocol hands it on as the closing argument of
// SetProtocolForDeviceType.
status_t BTTransport_t::ShutDownProtocol() {
  m_closing = true;
  const status_t status = SetProtocol(TranProtocol_t(eBTTP_idle), nullptr, nullptr);
  m_closing = false;
  return status;
}

status_t BTTransport_t::EnableRawByteMode(bool on) {
  m_raw_byte_mode = false;
  return eSTAT_unsupported_packet_type;
}

bool BTTransport_t::IsUSBTransport() const { return IsUSBIdentifier(m_identifier); }
bool BTTransport_t::IsSerialTransport() const { return IsSerialIdentifier(m_identifier); }

// SetProtocolForDeviceType has to call this before it returns success. Otherwise m_protocol is
// still eBTTP_changing and the announcement in SetProtocol ends in its default assertion.
void BTTransport_t::StoreProtocol(const TranProtocol_t& protocol) {
  ASSERT_TEXT(!IsSerialTransport() || protocol.BaudRate() != 0, "protocol.BaudRate() != 0");
  m_protocol = protocol;
}

TransportWriteRequest_t* BTTransport_t::AllocateWriteRequest(int32 size, uint16 data_context,
                                                            BTCommandContainer_t* command) {
  TransportWriteRequest_t* request = m_owner->WriteRequestPool().Allocate(size);
  request->Init(size, data_context, command);
  return request;
}

// ---- registration ---------------------------------------------------------------

void BTTransport_t::CompleteCloseCommands() {
  // Each token leaves the list before its request completes, so a nested call cannot complete it
  // twice. It is released last because CommandComplete still uses it.
  while (m_close_commands_to_acknowledge.CountItems() > 0) {
    TransportWriteRequest_t* token = m_close_commands_to_acknowledge.RemoveFirstItem();
    m_owner->CommandComplete(token->AssociatedCommand(), token, eSTAT_ok);
    m_owner->WriteRequestPool().Release(token);
  }
}

void BTTransport_t::AddRegisteredClient() {
  m_registered_clients++;
  // A running timer means the count was 0, so it is 1 now. The waiting close requests are answered
  // with eSTAT_ok although the transport stays open.
  if (TimeoutActive()) {
    Cancel();
    ASSERT(m_registered_clients == 1);
    CompleteCloseCommands();
  }
}

bool BTTransport_t::RemoveRegisteredClient() {
  ASSERT(m_registered_clients >= 1);
  // A surplus call returns false, so it does not ask for a second close. From a count of 2, the
  // first call gives false (1 left) and the next true (0 left).
  if (m_registered_clients < 1) return false;
  m_registered_clients--;
  return m_registered_clients == 0;
}

void BTTransport_t::ScheduleClose(BTCommandContainer_t* close_request) {
  if (TimeoutActive()) {
    ASSERT(!AnyThroughputTestsActive() && !L2CAPInUse() && !DownloadActive());
    // A close request arriving while the close is already on its way waits
    // for the same close instead of being lost.
    if (close_request != nullptr)
      m_close_commands_to_acknowledge.AddItem(AllocateWriteRequest(0, 0, close_request));
    return;
  }
  ASSERT(m_registered_clients == 0);
  // The parts stop now, not when the timer expires; the assertion above for a repeated close
  // relies on this.
  ResetL2CAP();
  ResetOnClose();
  ResetSCO();
  ResetDiag();
  Shutdown();
  if (close_request != nullptr) m_close_commands_to_acknowledge.AddItem(AllocateWriteRequest(0, 0, close_request));
  Schedule(m_owner->TimeoutManager(), GetSystemTimeUs() + cCloseDelayUs);
}

void BTTransport_t::TimeoutExpired(uint64 now_us) {
  LogInfo("Transport closed");
  // The owner lets go of the transport and its triggers before the device closes. CloseDevice is
  // called here because it is pure virtual: in the base destructor the deriving part would already
  // be gone.
  m_owner->RemoveTransport(this);
  ASSERT(m_registered_clients == 0);
  CompleteCloseCommands();
  CloseDevice();
  delete this;
}

// ---- protocol ---------------------------------------------------------------------

status_t BTTransport_t::SetProtocol(const TranProtocol_t& protocol, BTCommandContainer_t* request,
                                    const char* features) {
  // A change from HCI to HCI, such as a new baud rate, skips these resets, so the state of the
  // parts survives it.
  if (protocol.Protocol() != eBTTP_hci) {
    ResetOnClose();
    ResetSCO();
    ResetDiag();
    ResetL2CAP();
  }
  Shutdown();
  if (m_protocol.Protocol() == eBTTP_idle) CompleteCloseCommands();

  // Kept because m_protocol is overwritten next. While the change runs, Protocol() reports
  // eBTTP_changing but keeps a known rate, flow control and SLIP setting.
  const TranProtocol_t previous = m_protocol;
  if (previous.BaudRate() != 0)
    m_protocol = TranProtocol_t(eBTTP_changing, previous.BaudRate(), previous.FlowControl(), previous.Slip());
  else
    m_protocol = TranProtocol_t(eBTTP_changing);

  const status_t status = SetProtocolForDeviceType(protocol, features, previous, m_closing, request);
  if (!success(status)) {
    // A failed change does not return to the previous protocol; the transport falls back to the
    // default value it was constructed with.
    m_protocol = TranProtocol_t();
  } else {
    const bool serial = IsSerialTransport();
    // Flow control takes precedence over SLIP. At 115200 without flow control the line reads "HCI
    // @ 115200 slip" or "HCI @ 115200 nfc".
    const char* variant = m_protocol.FlowControl() ? "" : (m_protocol.Slip() ? " slip" : " nfc");
    switch (m_protocol.Protocol()) {
      case eBTTP_hci:
        if (serial)
          LogText("Protocol set to HCI @ %d%s", (int)m_protocol.BaudRate(), variant);
        else
          LogInfo("Protocol set to HCI");
        // Runs on entry into HCI, not on a rate change within it, where existing connections and
        // addresses still hold.
        if (previous.Protocol() != eBTTP_hci) {
          m_owner->ClearParameterConnections(m_identifier);
          ForgetRegistries();
        }
        break;
      case eBTTP_download:
        if (serial)
          LogText("Protocol set to download @ %d%s", (int)m_protocol.BaudRate(), variant);
        else
          LogInfo("Protocol set to download");
        break;
      case eBTTP_idle:
        LogInfo("Transport closed");
        break;
      default:
        ASSERT_FAILED("Unimplemented protocol announcement in BTTransport_t::SetProtocol");
        break;
    }
  }
  // Sent after a failure too, with the failure status and the default protocol.
  m_owner->NotifyProtocolChanged(m_identifier, status, m_protocol, IsSerialTransport() && UPRXHeldLow());
  return status;
}

// ---- commands -------------------------------------------------------------------

void BTTransport_t::SendHCICommand(BTCommandContainer_t* request, bool pti8) {
  if (request == nullptr) return;
  uint8 packet[HCICommandEncoder_t::cMaxPacketSize];
  memset(packet, 0, sizeof(packet));
  const status_t status = EncodeCommand(*request, packet);
  if (!success(status)) {
    m_owner->CommandComplete(request, nullptr, status);
    return;
  }
  // From here the write carries the request, and HandleWriteCompleted completes it; this method
  // completes it itself just when encoding fails.
  InspectHCICommand(packet, request);
  WriteHCICommandPacket(packet, request, pti8);
}

void BTTransport_t::SendRawBytes(BTCommandContainer_t* request) {
  if (request == nullptr) return;
  uint8 bytes[4096];
  int32 total = 0;
  const int32 count = request->FindByteArrayParameterValue("RawBytes", bytes, (int32)sizeof(bytes), total);
  // An empty array counts as missing, just like an absent parameter.
  if (count <= 0) {
    m_owner->CommandComplete(request, nullptr, eSTAT_missing_parameter);
    return;
  }
  const status_t status = WriteRawBytes(bytes, count, request);
  // An implementation of WriteRawBytes that returns a failure must not complete the request
  // itself, or it would be completed twice.
  if (!success(status)) m_owner->CommandComplete(request, nullptr, status);
}

// ---- events -----------------------------------------------------------------------

// What the event tells the transport's parts is noted in bttransportsnoop.cpp.
bool BTTransport_t::HandleEvent(const uint8* event, const TimeStamp_t& timestamp) {
  // The owner gets the event before the snoop, so it is reported even when the snoop stops the
  // cutting.
  m_owner->HCIEventReceived(m_identifier, event, timestamp);
  if (!SnoopEvent(event)) return false;
  // 0x0E is the HCI Command Complete event, the one kind the HCI download is given.
  if (event[0] == 0x0E && HasHCIDownload()) HCIDownloadCommandComplete(event, timestamp);
  return true;
}

void BTTransport_t::HandleWriteCompleted(TransportWriteRequest_t* request, status_t status) {
  if (request == nullptr) return;
  const uint16 kind = request->Kind();
  // The range test needs the download kinds to stay consecutive between these two constants.
  if (kind >= cBDC_download_autobaud && kind <= cBDC_download_protocol_violation && HasDownloadStateMachine())
    DownloadWriteCompleted(request, status);
  if (kind == cBDC_sco_data || request->DataContext() == (cBDC_tx | cBDC_slip_frame))
    HandleSCOWriteCompleted(request, status);
  if (kind == cBDC_acl_data && request->ReportCompletion() && request->ClientID() >= cBCID_min_dynamic) {
    // A UART header puts one type byte before the handle, so at least 3 bytes are needed then,
    // otherwise 2.
    const int32 offset = request->IncludesUARTHeader() ? 1 : 0;
    if (request->Size() >= offset + 2) {
      // The low 12 bits are the handle, the upper 4 are flags: bytes 2A 20 read as 0x202A and give
      // handle 0x02A.
      const uint16 handle = (uint16)(ReadUINT16LittleEndian(request->Data() + offset) & 0x0FFF);
      m_owner->SendACLComplete(m_identifier, handle, request->ClientID(), status);
    }
  }
  // Comes after the parts have read the request; once released to the pool it must not be touched.
  m_owner->CommandComplete(request->AssociatedCommand(), request, status);
  m_owner->WriteRequestPool().Release(request);
}

// ---- error lines ------------------------------------------------------------------

void BTTransport_t::HandleReadError(status_t status) {
  LogDebugMessage("%s: A read error occurred: %s\n", m_identifier, StatusText(status).c_str());
  m_owner->TransportReadError(m_identifier, status);
}

void BTTransport_t::HandleWriteError(status_t status, const TimeStamp_t& timestamp) {
  LogDebugMessage("%s: A write error occurred: %s\n", m_identifier, StatusText(status).c_str());
  m_owner->TransportWriteError(m_identifier, status, timestamp);
}

void BTTransport_t::CompleteCommandWithParameterError(BTCommandContainer_t* request, status_t status,
                                                      const char* name) {
  ASSERT_TEXT(!success(status), "!success(status)");
  if (name == nullptr) name = "";
  // An invalid connection handle is logged as an invalid parameter, but the request still
  // completes with its own status.
  if (status == eSTAT_missing_parameter)
    LogMissingParameter(name);
  else if (status == eSTAT_invalid_parameter || status == eSTAT_invalid_connection_handle)
    LogInvalidParameter(name);
  else
    LogText("Parameter \"%s\" error: %s", name, StatusText(status).c_str());
  m_owner->CommandComplete(request, nullptr, status);
}

void BTTransport_t::LogMissingParameter(const char* name) { LogText("Missing parameter \"%s\"", name); }
void BTTransport_t::LogInvalidParameter(const char* name) { LogText("Invalid parameter \"%s\"", name); }

void BTTransport_t::LogText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogTextV(format, args);
  va_end(args);
}

void BTTransport_t::LogTextV(const char* format, va_list args) {
  char buffer[cLogBufferSize];
  // Longer text is cut to 16383 characters plus the terminating zero.
  vsnprintf(buffer, sizeof(buffer), format, args);
  LogInfo(buffer);
}

void BTTransport_t::LogInfo(const char* text) { m_owner->LogInfo(m_identifier, text); }
