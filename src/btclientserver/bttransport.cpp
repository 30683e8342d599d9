#include "btclientserver/bttransport.h"

#include <cstdio>
#include <cstring>

#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

namespace {

constexpr int32 cLogBufferSize = 16384;
constexpr uint64 cCloseDelayUs = 2000;

inline uint16 Read16(const uint8* p) { return (uint16)(p[0] | (p[1] << 8)); }
inline uint32 Read32(const uint8* p) {
  return (uint32)p[0] | ((uint32)p[1] << 8) | ((uint32)p[2] << 16) | ((uint32)p[3] << 24);
}

// Voice settings from a 10-bit voice setting.
SCOSetup_t SetupFromVoiceSetting(uint32 tx_bandwidth, uint32 rx_bandwidth, uint16 voice_setting) {
  SCOSetup_t setup;
  setup.tx_bandwidth = tx_bandwidth;
  setup.rx_bandwidth = rx_bandwidth;
  setup.input_coding = (uint8)((voice_setting >> 8) & 0x03);
  setup.input_data_format = (uint8)((voice_setting >> 6) & 0x03);
  setup.sample_size = (voice_setting & 0x20) ? 16 : 8;
  setup.linear_pcm_bit_position = (uint8)((voice_setting >> 2) & 0x07);
  setup.air_coding = (uint8)(voice_setting & 0x03);
  return setup;
}

uint8 AirCodingFromFormat(uint8 format) {
  switch (format) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 0;
    case 3: return 3;
    default: return 255;
  }
}

// Voice settings from the fields of the enhanced synchronous commands. An
// input coded data size other than 8 or 16 has no defined sample size: the
// setup says unknown.
SCOSetup_t SetupFromEnhanced(uint32 tx_bandwidth, uint32 rx_bandwidth, uint8 tx_coding_format,
                             uint8 input_coding_format, uint8 input_coded_data_size, uint8 input_pcm_format) {
  SCOSetup_t setup;
  setup.tx_bandwidth = tx_bandwidth;
  setup.rx_bandwidth = rx_bandwidth;
  switch (input_coding_format) {
    case 0: setup.input_coding = 1; break;
    case 1: setup.input_coding = 2; break;
    case 4: setup.input_coding = 0; break;
    default: setup.input_coding = 255; break;
  }
  setup.input_data_format = (input_pcm_format >= 1 && input_pcm_format <= 4) ? (uint8)(input_pcm_format - 1) : 255;
  setup.sample_size = (input_coded_data_size == 8 || input_coded_data_size == 16) ? input_coded_data_size : 255;
  setup.linear_pcm_bit_position = 0;
  setup.air_coding = AirCodingFromFormat(tx_coding_format);
  return setup;
}

}  // namespace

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

bool BTTransport_t::IsUSBTransport() const { return strncmp(m_identifier, "usb", 3) == 0; }
bool BTTransport_t::IsSerialTransport() const { return strncmp(m_identifier, "com", 3) == 0; }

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
  while (m_close_commands_to_acknowledge.CountItems() > 0) {
    TransportWriteRequest_t* token = m_close_commands_to_acknowledge.RemoveFirstItem();
    m_owner->CommandComplete(token->AssociatedCommand(), token, eSTAT_ok);
    m_owner->WriteRequestPool().Release(token);
  }
}

void BTTransport_t::AddRegisteredClient() {
  m_registered_clients++;
  if (TimeoutActive()) {
    Cancel();
    ASSERT(m_registered_clients == 1);
    CompleteCloseCommands();
  }
}

bool BTTransport_t::RemoveRegisteredClient() {
  ASSERT(m_registered_clients >= 1);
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
  m_owner->RemoveTransport(this);
  ASSERT(m_registered_clients == 0);
  CompleteCloseCommands();
  CloseDevice();
  delete this;
}

// ---- protocol ---------------------------------------------------------------------

status_t BTTransport_t::SetProtocol(const TranProtocol_t& protocol, BTCommandContainer_t* request,
                                    const char* features) {
  if (protocol.Protocol() != eBTTP_hci) {
    ResetOnClose();
    ResetSCO();
    ResetDiag();
    ResetL2CAP();
  }
  Shutdown();
  if (m_protocol.Protocol() == eBTTP_idle) CompleteCloseCommands();

  const TranProtocol_t previous = m_protocol;
  if (previous.BaudRate() != 0)
    m_protocol = TranProtocol_t(eBTTP_changing, previous.BaudRate(), previous.FlowControl(), previous.Slip());
  else
    m_protocol = TranProtocol_t(eBTTP_changing);

  const status_t status = SetProtocolForDeviceType(protocol, features, previous, m_closing, request);
  if (!success(status)) {
    m_protocol = TranProtocol_t();
  } else {
    const bool serial = IsSerialTransport();
    const char* variant = m_protocol.FlowControl() ? "" : (m_protocol.Slip() ? " slip" : " nfc");
    switch (m_protocol.Protocol()) {
      case eBTTP_hci:
        if (serial)
          LogText("Protocol set to HCI @ %d%s", (int)m_protocol.BaudRate(), variant);
        else
          LogInfo("Protocol set to HCI");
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
  InspectHCICommand(packet, request);
  WriteHCICommandPacket(packet, request, pti8);
}

void BTTransport_t::InspectHCICommand(const uint8* packet, BTCommandContainer_t* request) {
  const uint16 opcode = Read16(packet);
  const uint8 length = packet[2];
  const uint8* p = packet + 3;
  switch (opcode) {
    case 0x0C03:  // HCI_Reset
      if (length == 0) {
        ResetOnDeviceReset();
        HandleReset();
        DisconnectAllSCO();
        HandleDeviceReset();
      }
      break;
    case 0x0406:  // Disconnect
      if (length == 3) {
        const uint16 handle = Read16(p);
        ConnectionClosed(handle, false);
        HandleACLDisconnected(handle, false);
      }
      break;
    case 0x0407:  // Add_SCO_Connection
      if (length == 4) {
        SCOSetup_t setup;
        setup.tx_bandwidth = 8000;
        setup.rx_bandwidth = 8000;
        SetupSCOConnectionByHandle(Read16(p), true, setup);
      }
      break;
    case 0x0428:  // Setup_Synchronous_Connection
      if (length == 17) SetupSCOConnectionByHandle(Read16(p), false, SetupFromVoiceSetting(Read32(p + 2), Read32(p + 6), Read16(p + 12)));
      break;
    case 0x043D:  // Enhanced_Setup_Synchronous_Connection
      if (length == 59)
        SetupSCOConnectionByHandle(Read16(p), false,
                                   SetupFromEnhanced(Read32(p + 2), Read32(p + 6), p[10], p[32], p[42], p[46]));
      break;
    case 0x0429:  // Accept_Synchronous_Connection_Request
      if (length == 21) SetupSCOConnection(p, false, SetupFromVoiceSetting(Read32(p + 6), Read32(p + 10), Read16(p + 16)));
      break;
    case 0x043E:  // Enhanced_Accept_Synchronous_Connection_Request
      if (length == 63)
        SetupSCOConnection(p, false, SetupFromEnhanced(Read32(p + 6), Read32(p + 10), p[14], p[36], p[46], p[50]));
      break;
    case 0x0C26:  // Write_Voice_Setting
      if (length == 2) SetupSCOConnection(nullptr, true, SetupFromVoiceSetting(8000, 8000, Read16(p)));
      break;
    case 0x1802:  // Write_Loopback_Mode
      if (length == 1) {
        SetLocalLoopback(p[0] == 1);
        ForgetBufferSize();
      }
      break;
    case 0xFC1C:  // vendor: SCO routing
      if (length == 5) SetSCORouting((uint8)(p[0] | 0x80));
      break;
    case 0xFC18:  // vendor: UART baud rate
      if (length == 2 || length == 6) {
        uint32 rate = 0;
        if (Read16(p) != 0) {
          // The encoded form: the rate the request asked for. A request that
          // came without it (it may come from outside) announces no change.
          uint32 value = 0;
          bool is_signed = false;
          if (request != nullptr && success(request->FindIntParameterValue("Baud_Rate", value, is_signed)))
            rate = value;
        } else if (length == 6) {
          rate = Read32(p + 2);
        }
        if (rate >= cBTTS_min_baud_rate && rate <= cBTTS_max_baud_rate && IsSerialTransport())
          SetPendingBaudRate(rate, 500);
      }
      break;
    default:
      break;
  }
}

void BTTransport_t::SendRawBytes(BTCommandContainer_t* request) {
  if (request == nullptr) return;
  uint8 bytes[4096];
  int32 total = 0;
  const int32 count = request->FindByteArrayParameterValue("RawBytes", bytes, (int32)sizeof(bytes), total);
  if (count <= 0) {
    m_owner->CommandComplete(request, nullptr, eSTAT_missing_parameter);
    return;
  }
  const status_t status = WriteRawBytes(bytes, count, request);
  if (!success(status)) m_owner->CommandComplete(request, nullptr, status);
}

// ---- events -----------------------------------------------------------------------

bool BTTransport_t::HandleEvent(const uint8* event, const TimeStamp_t& timestamp) {
  m_owner->HCIEventReceived(m_identifier, event, timestamp);
  const uint8 code = event[0];
  const uint8 length = event[1];
  const bool command_complete = code == 0x0E && length >= 4;
  const uint16 cc_opcode = command_complete ? Read16(event + 3) : 0;
  const uint8 cc_status = command_complete ? event[5] : 0xFF;
  auto cc = [&](uint16 opcode, uint8 cc_length) { return command_complete && cc_opcode == opcode && length == cc_length; };

  if (code == 0x03 && length == 11) {  // Connection Complete
    const uint16 handle = Read16(event + 3);
    const uint8* bd_addr = event + 5;
    if (event[11] == 0 && event[2] == 0) {
      SCOConnected(handle, bd_addr, true);
    } else if (event[11] == 1) {
      if (event[2] == 0) {
        const uint8* local = nullptr;
        if (g_local_bd_addr_registry.FindLocalBD_ADDR(m_identifier, &local))
          g_acl_connection_registry.AddConnection(m_identifier, handle, local, bd_addr);
        else
          g_acl_connection_registry.AddConnectionWithoutLocal(m_identifier, handle, bd_addr);
      }
      HandleConnectionComplete(handle, bd_addr, event[2] == 0);
    }
  } else if (code == 0x04 && length == 10) {  // Connection Request
    HandleConnectionRequest(event);
  } else if (code == 0x05 && length == 4) {  // Disconnection Complete
    const uint16 handle = Read16(event + 3);
    ConnectionClosed(handle, true);
    HandleACLDisconnected(handle, true);
    SCODisconnected(handle);
    g_acl_connection_registry.RemoveConnection(m_identifier, handle);
  } else if (cc(0x0C03, 4) && cc_status == 0) {  // HCI_Reset
    ResetOnDeviceReset();
    HandleReset();
    DisconnectAllSCO();
    HandleDeviceReset();
    g_read_bda_status_registry.RemoveTransport(m_identifier);
    g_acl_connection_registry.RemoveTransport(m_identifier);
    g_local_bd_addr_registry.RemoveTransport(m_identifier);
  } else if (code == 0xFF && length == 4 && event[2] == 0x18 && event[4] == 0 && event[5] == 0x13) {
    HandleReset();
  } else if (cc(0x0C25, 6) && cc_status == 0) {  // Read_Voice_Setting
    SetupSCOConnection(nullptr, true, SetupFromVoiceSetting(8000, 8000, Read16(event + 6)));
  } else if (cc(0x1005, 11) && cc_status == 0) {  // Read_Buffer_Size
    ReadBufferSizeCompleted(Read16(event + 6), Read16(event + 9));
  } else if (cc(0x2002, 7) && cc_status == 0) {  // LE_Read_Buffer_Size
    LEReadBufferSizeCompleted(Read16(event + 6), event[8]);
  } else if (cc(0xFC18, 4) && cc_status == 0 && IsSerialTransport()) {  // vendor baud rate
    m_owner->PostSetProtocol(m_identifier, TranProtocol_t(eBTTP_hci), nullptr);
    return false;
  } else if (cc(0xFC18, 4) && cc_status == 0) {
    // Other transports: nothing but the download hand-off below.
  } else if (cc(0xFC2E, 4) && cc_status == 0) {
    ShutDownProtocol();
  } else if (code == 0x13 && length >= 3 && event[2] >= 1 && event[2] <= 63 && length == 4 * event[2] + 1) {
    NumberOfCompletedPackets(event);
  } else if (code == 0x2C && length == 17 && event[2] == 0) {  // Synchronous Connection Complete
    SCOSetup_t setup;
    setup.air_coding = AirCodingFromFormat(event[18]);
    SetupSCOConnection(event + 5, false, setup);
    SCOConnected(Read16(event + 3), event + 5, false);
  } else if (cc(0xFC1C, 4)) {
    SetSCORouting(cc_status == 0 ? 126 : 127);
  } else if (cc(0xFC01, 4) && event[2] == 1) {
    g_read_bda_status_registry.RemoveTransport(m_identifier);
    g_acl_connection_registry.ClearLocalBD_ADDR(m_identifier);
    g_local_bd_addr_registry.RemoveTransport(m_identifier);
  } else if (cc(0x1009, 10) && event[2] == 1) {  // Read_BD_ADDR
    if (cc_status == 0) {
      const uint8* bd_addr = event + 6;
      if (!g_local_bd_addr_registry.UpdateLocalBD_ADDR(m_identifier, bd_addr))
        g_local_bd_addr_registry.SetLocalBD_ADDR(m_identifier, bd_addr);
      g_acl_connection_registry.SetLocalBD_ADDR(m_identifier, bd_addr);
    }
    ReadBDAStatus_t* pending = nullptr;
    if (g_read_bda_status_registry.FindStatus(m_identifier, &pending) && pending != nullptr) pending->ReadComplete();
  }

  if (code == 0x0E && HasHCIDownload()) HCIDownloadCommandComplete(event, timestamp);
  return true;
}

void BTTransport_t::HandleWriteCompleted(TransportWriteRequest_t* request, status_t status) {
  if (request == nullptr) return;
  const uint16 kind = request->Kind();
  if (kind >= cBDC_download_autobaud && kind <= cBDC_download_protocol_violation && HasDownloadStateMachine())
    DownloadWriteCompleted(request, status);
  if (kind == cBDC_sco_data) HandleSCOWriteCompleted(request, status);
  if (kind == cBDC_acl_data && request->ReportCompletion() && request->ClientID() >= cBCID_min_dynamic) {
    const int32 offset = request->IncludesUARTHeader() ? 1 : 0;
    if (request->Size() >= offset + 2) {
      const uint16 handle = (uint16)(Read16(request->Data() + offset) & 0x0FFF);
      m_owner->SendACLComplete(m_identifier, handle, request->ClientID(), status);
    }
  }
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
  vsnprintf(buffer, sizeof(buffer), format, args);
  LogInfo(buffer);
}

void BTTransport_t::LogInfo(const char* text) { m_owner->LogInfo(m_identifier, text); }
