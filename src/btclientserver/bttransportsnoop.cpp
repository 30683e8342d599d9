// What a transport notes from the commands it writes and the events it reads:
// links set up and torn down, voice settings, buffer sizes, the local address,
// baud-rate changes. Each is a row (opcode or event code, the parameter length
// that makes it well formed, a handler) rather than a case among the
// transport's other duties; a packet of any other length is passed through
// unnoted.
#include <cstring>

#include "btclientserver/bttransport.h"
#include "win32support/byteorder.h"

namespace {

// Commands.
constexpr uint16 cOp_Disconnect = 0x0406;
// An opcode holds its group in the top six bits and the command number in the low ten: 0x0407 is
// group 1, command 7. Packets carry it low byte first, so it arrives as 07 04.
constexpr uint16 cOp_Add_SCO_Connection = 0x0407;
constexpr uint16 cOp_Setup_Synchronous_Connection = 0x0428;
constexpr uint16 cOp_Accept_Synchronous_Connection_Request = 0x0429;
constexpr uint16 cOp_Enhanced_Setup_Synchronous_Connection = 0x043D;
constexpr uint16 cOp_Enhanced_Accept_Synchronous_Connection_Request = 0x043E;
constexpr uint16 cOp_Reset = 0x0C03;
constexpr uint16 cOp_Read_Voice_Setting = 0x0C25;
constexpr uint16 cOp_Write_Voice_Setting = 0x0C26;
constexpr uint16 cOp_Read_Buffer_Size = 0x1005;
constexpr uint16 cOp_Read_BD_ADDR = 0x1009;
constexpr uint16 cOp_Write_Loopback_Mode = 0x1802;
constexpr uint16 cOp_LE_Read_Buffer_Size = 0x2002;
// Opcodes from 0xFC00 up have group 0x3F, the one the standard leaves to vendors; 0xFC18 is
// command 0x18 of that group.
constexpr uint16 cOp_Vendor_Unit_Reset = 0xFC01;
constexpr uint16 cOp_Vendor_UART_Baud_Rate = 0xFC18;
constexpr uint16 cOp_Vendor_SCO_Routing = 0xFC1C;
constexpr uint16 cOp_Vendor_Download_Minidriver = 0xFC2E;

// Events.
constexpr uint8 cEv_Connection_Complete = 0x03;
constexpr uint8 cEv_Connection_Request = 0x04;
constexpr uint8 cEv_Disconnection_Complete = 0x05;
// Many rows of the event table share this code; they are told apart by the opcode of the command
// being answered.
constexpr uint8 cEv_Command_Complete = 0x0E;
constexpr uint8 cEv_Number_Of_Completed_Packets = 0x13;
constexpr uint8 cEv_Synchronous_Connection_Complete = 0x2C;
constexpr uint8 cEv_Vendor = 0xFF;

// Voice settings from a 10-bit voice setting.
SCOSetup_t SetupFromVoiceSetting(uint32 tx_bandwidth, uint32 rx_bandwidth, uint16 voice_setting) {
  SCOSetup_t setup;
  setup.tx_bandwidth = tx_bandwidth;
  setup.rx_bandwidth = rx_bandwidth;
  // The setting packs five fields. For 0x0060 the shifts give input coding 0, data format 1,
  // 16-bit samples (bit 0x20 is set), bit position 0 and air coding 0.
  setup.input_coding = (uint8)((voice_setting >> 8) & 0x03);
  setup.input_data_format = (uint8)((voice_setting >> 6) & 0x03);
  setup.sample_size = (voice_setting & 0x20) ? 16 : 8;
  setup.linear_pcm_bit_position = (uint8)((voice_setting >> 2) & 0x07);
  setup.air_coding = (uint8)(voice_setting & 0x03);
  return setup;
}

// Turns the standard's coding format numbers into the air coding numbers of a voice setting, so
// that air_coding means the same whichever command or event filled it. CVSD, for example, is
// format 2 but air coding 0. A format without a counterpart becomes 255.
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
  // The input side uses another map than the air side: linear PCM, format 4, is input coding 0,
  // and formats 2 and 3 have no input coding, so they end as 255.
  switch (input_coding_format) {
    case 0: setup.input_coding = 1; break;
    case 1: setup.input_coding = 2; break;
    case 4: setup.input_coding = 0; break;
    default: setup.input_coding = 255; break;
  }
  // The enhanced commands count PCM data formats from 1, a voice setting from 0. Format 2 becomes
  // 1, the same value that voice setting 0x0060 yields; 0 and anything above 4 become 255.
  setup.input_data_format = (input_pcm_format >= 1 && input_pcm_format <= 4) ? (uint8)(input_pcm_format - 1) : 255;
  setup.sample_size = (input_coded_data_size == 8 || input_coded_data_size == 16) ? input_coded_data_size : 255;
  setup.linear_pcm_bit_position = 0;
  setup.air_coding = AirCodingFromFormat(tx_coding_format);
  return setup;
}

}  // namespace

// The handlers reach into the transport's parts; the friend keeps that access
// to this file.
struct BTTransportSnoop_t {
  // ---- commands: p is the parameters, length their count
  using CommandHandler_t = void (*)(BTTransport_t& t, const uint8* p, uint8 length, BTCommandContainer_t* request);
  // The lengths are wider than the packet's length byte and signed, so that the -1 of an unused
  // alt_length can never equal a real length of 0 to 255.
  struct CommandRow_t {
    uint16 opcode;
    int16 length;      // the parameter length that is inspected
    int16 alt_length;  // a second accepted length, or -1
    CommandHandler_t handler;
  };

  // Runs on the command, without waiting for the controller's answer. ResetComplete repeats these
  // four calls when the answer comes and only then empties the registries.
  static void Reset(BTTransport_t& t, const uint8*, uint8, BTCommandContainer_t*) {
    t.ResetOnDeviceReset();
    t.HandleReset();
    t.DisconnectAllSCO();
    t.HandleDeviceReset();
  }
  // Passes false where DisconnectionComplete passes true: here the link has only been asked to
  // close. The connection registry is therefore left alone until the event arrives.
  static void Disconnect(BTTransport_t& t, const uint8* p, uint8, BTCommandContainer_t*) {
    const uint16 handle = ReadUINT16LittleEndian(p);
    t.ConnectionClosed(handle, false);
    t.HandleACLDisconnected(handle, false);
  }
  // This command carries only a handle and packet types, so the bandwidth is filled in as 8000
  // bytes a second each way, which is 64 kbit/s. The other setup fields stay as SCOSetup_t
  // constructs them.
  static void AddSCOConnection(BTTransport_t& t, const uint8* p, uint8, BTCommandContainer_t*) {
    SCOSetup_t setup;
    setup.tx_bandwidth = 8000;
    setup.rx_bandwidth = 8000;
    t.SetupSCOConnectionByHandle(ReadUINT16LittleEndian(p), true, setup);
  }
  // The handle is at 0, the two bandwidths at 2 and 6, and the voice setting at 12; the latency at
  // 10 is skipped. The row's length of 17 keeps these reads inside the packet.
  static void SetupSynchronous(BTTransport_t& t, const uint8* p, uint8, BTCommandContainer_t*) {
    t.SetupSCOConnectionByHandle(ReadUINT16LittleEndian(p), false,
                                 SetupFromVoiceSetting(ReadUINT32LittleEndian(p + 2), ReadUINT32LittleEndian(p + 6),
                                                       ReadUINT16LittleEndian(p + 12)));
  }
  // Coding formats are five-byte fields of which only the first byte is used: p[10] for the
  // transmit side, p[32] for the input. p[42] is the low byte of the two-byte input data size, and
  // p[46] is the input PCM format.
  static void EnhancedSetupSynchronous(BTTransport_t& t, const uint8* p, uint8, BTCommandContainer_t*) {
    t.SetupSCOConnectionByHandle(
        ReadUINT16LittleEndian(p), false,
        SetupFromEnhanced(ReadUINT32LittleEndian(p + 2), ReadUINT32LittleEndian(p + 6), p[10], p[32], p[42], p[46]));
  }
  // An accept command names the peer by its six-byte address instead of a two-byte handle, so each
  // later field lies 4 bytes further on than in SetupSynchronous: 2 becomes 6, 6 becomes 10, 12
  // becomes 16.
  static void AcceptSynchronous(BTTransport_t& t, const uint8* p, uint8, BTCommandContainer_t*) {
    t.SetupSCOConnection(p, false,
                         SetupFromVoiceSetting(ReadUINT32LittleEndian(p + 6), ReadUINT32LittleEndian(p + 10),
                                               ReadUINT16LittleEndian(p + 16)));
  }
  // The same shift of 4 applies against EnhancedSetupSynchronous: 10, 32, 42 and 46 become 14, 36,
  // 46 and 50, and the row's length grows from 59 to 63.
  static void EnhancedAcceptSynchronous(BTTransport_t& t, const uint8* p, uint8, BTCommandContainer_t*) {
    t.SetupSCOConnection(
        p, false,
        SetupFromEnhanced(ReadUINT32LittleEndian(p + 6), ReadUINT32LittleEndian(p + 10), p[14], p[36], p[46], p[50]));
  }
  // A voice setting belongs to no particular link, hence the null address. ReadVoiceSetting passes
  // on the controller's answer in the same way.
  static void WriteVoiceSetting(BTTransport_t& t, const uint8* p, uint8, BTCommandContainer_t*) {
    t.SetupSCOConnection(nullptr, true, SetupFromVoiceSetting(8000, 8000, ReadUINT16LittleEndian(p)));
  }
  static void WriteLoopbackMode(BTTransport_t& t, const uint8* p, uint8, BTCommandContainer_t*) {
    // Mode 1 is local loopback; any other value, remote loopback included, clears the flag. The
    // noted buffer size is dropped on every mode change, even one that sets the same mode again.
    t.SetLocalLoopback(p[0] == 1);
    t.ForgetBufferSize();
  }
  static void VendorSCORouting(BTTransport_t& t, const uint8* p, uint8, BTCommandContainer_t*) {
    // Setting the top bit keeps a requested routing apart from the 126 and 127 that
    // VendorSCORoutingComplete stores: a first byte of 1 is noted as 129.
    t.SetSCORouting((uint8)(p[0] | 0x80));
  }
  static void VendorUARTBaudRate(BTTransport_t& t, const uint8* p, uint8 length, BTCommandContainer_t* request) {
    uint32 rate = 0;
    // A nonzero first word selects the encoded form, whose rate is taken from the request. With a
    // zero word and length 6 the rate follows as 32 bits: 00 00 00 C2 01 00 gives 0x0001C200, or
    // 115200. A zero word with length 2 leaves rate at 0.
    if (ReadUINT16LittleEndian(p) != 0) {
      // The encoded form: the rate the request asked for. A request that
      // came without it (it may come from outside) announces no change.
      uint32 value = 0;
      bool is_signed = false;
      if (request != nullptr && success(request->FindIntParameterValue("Baud_Rate", value, is_signed))) rate = value;
    } else if (length == 6) {
      rate = ReadUINT32LittleEndian(p + 2);
    }
    // The rate is only marked as pending here, since the command has yet to be answered. A rate
    // outside the limits, or a transport that is not serial, leaves nothing pending.
    if (rate >= cBTTS_min_baud_rate && rate <= cBTTS_max_baud_rate && t.IsSerialTransport())
      t.SetPendingBaudRate(rate, 500);
  }

  // Keep one row per opcode, because InspectCommand stops at the first match. The length is also
  // what bounds the handler's reads, so a handler that reads a further offset needs a row length
  // that covers it.
  static constexpr CommandRow_t cCommandRows[] = {
      {cOp_Reset, 0, -1, Reset},
      {cOp_Disconnect, 3, -1, Disconnect},
      {cOp_Add_SCO_Connection, 4, -1, AddSCOConnection},
      {cOp_Setup_Synchronous_Connection, 17, -1, SetupSynchronous},
      {cOp_Enhanced_Setup_Synchronous_Connection, 59, -1, EnhancedSetupSynchronous},
      {cOp_Accept_Synchronous_Connection_Request, 21, -1, AcceptSynchronous},
      {cOp_Enhanced_Accept_Synchronous_Connection_Request, 63, -1, EnhancedAcceptSynchronous},
      {cOp_Write_Voice_Setting, 2, -1, WriteVoiceSetting},
      {cOp_Write_Loopback_Mode, 1, -1, WriteLoopbackMode},
      {cOp_Vendor_SCO_Routing, 5, -1, VendorSCORouting},
      {cOp_Vendor_UART_Baud_Rate, 2, 6, VendorUARTBaudRate},
  };

  // The packet starts at the opcode, without a packet type byte. For 06 04 03 0B 00 13 the opcode
  // is 0x0406 and the length 3, so Disconnect gets 0B 00 13 and reads handle 0x000B. The request
  // is passed along for the handler that needs more than the bytes.
  static void InspectCommand(BTTransport_t& t, const uint8* packet, BTCommandContainer_t* request) {
    const uint16 opcode = ReadUINT16LittleEndian(packet);
    const uint8 length = packet[2];
    for (const CommandRow_t& row : cCommandRows) {
      if (row.opcode != opcode) continue;
      if (length == row.length || length == row.alt_length) row.handler(t, packet + 3, length, request);
      return;
    }
  }

  // ---- events: e is the whole event (code, length, parameters)
  enum SnoopResult_t { eSR_continue, eSR_stop_cutting };
  using EventHandler_t = SnoopResult_t (*)(BTTransport_t& t, const uint8* e);
  // Outside Command Complete, opcode and needs_success are not looked at, so those rows hold 0 and
  // false.
  struct EventRow_t {
    uint8 code;
    uint16 opcode;       // Command Complete rows: the command's opcode
    int16 length;        // the parameter length that is noted; -1: the handler checks
    bool needs_success;  // Command Complete rows: only a status of 0
    EventHandler_t handler;
  };

  // e[2] is the status, and e[11] the link type, 0 for SCO and 1 for ACL. A failed SCO link is not
  // noted, while a failed ACL link is still reported to HandleConnectionComplete, with false, but
  // never enters the registry.
  static SnoopResult_t ConnectionComplete(BTTransport_t& t, const uint8* e) {
    const uint16 handle = ReadUINT16LittleEndian(e + 3);
    const uint8* bd_addr = e + 5;
    if (e[11] == 0 && e[2] == 0) {
      t.SCOConnected(handle, bd_addr, true);
    } else if (e[11] == 1) {
      if (e[2] == 0) {
        const uint8* local = nullptr;
        // The link may come up before the local address has been read. It is then recorded without
        // one, and ReadBDADDRComplete gives the address to the same registry later.
        if (g_local_bd_addr_registry.FindLocalBD_ADDR(t.m_identifier, &local))
          g_acl_connection_registry.AddConnection(t.m_identifier, handle, local, bd_addr);
        else
          g_acl_connection_registry.AddConnectionWithoutLocal(t.m_identifier, handle, bd_addr);
      }
      t.HandleConnectionComplete(handle, bd_addr, e[2] == 0);
    }
    return eSR_continue;
  }
  static SnoopResult_t ConnectionRequest(BTTransport_t& t, const uint8* e) {
    t.HandleConnectionRequest(e);
    return eSR_continue;
  }
  // The event does not say whether the handle was an ACL or a SCO link, so both kinds of
  // bookkeeping are told, and the registry entry is removed last.
  static SnoopResult_t DisconnectionComplete(BTTransport_t& t, const uint8* e) {
    const uint16 handle = ReadUINT16LittleEndian(e + 3);
    t.ConnectionClosed(handle, true);
    t.HandleACLDisconnected(handle, true);
    t.SCODisconnected(handle);
    g_acl_connection_registry.RemoveConnection(t.m_identifier, handle);
    return eSR_continue;
  }
  // Repeats the steps of Reset to cover whatever was noted between command and answer, then drops
  // what the registries hold for this transport. Links and addresses must be learned anew from
  // later events.
  static SnoopResult_t ResetComplete(BTTransport_t& t, const uint8*) {
    t.ResetOnDeviceReset();
    t.HandleReset();
    t.DisconnectAllSCO();
    t.HandleDeviceReset();
    g_read_bda_status_registry.RemoveTransport(t.m_identifier);
    g_acl_connection_registry.RemoveTransport(t.m_identifier);
    g_local_bd_addr_registry.RemoveTransport(t.m_identifier);
    return eSR_continue;
  }
  // The vendor event that announces a reset of the controller's own.
  static SnoopResult_t VendorEvent(BTTransport_t& t, const uint8* e) {
    // The row's length of 4 makes e[5] the last readable byte. Only HandleReset is called: unlike
    // ResetComplete, this leaves the SCO links and the registries as they are.
    if (e[2] == 0x18 && e[4] == 0 && e[5] == 0x13) t.HandleReset();
    return eSR_continue;
  }
  // In a Command Complete event e[2] is the command count, e[3] and e[4] the opcode and e[5] the
  // status, so the command's own results begin at e[6]. The handlers below use the same offsets.
  static SnoopResult_t ReadVoiceSetting(BTTransport_t& t, const uint8* e) {
    t.SetupSCOConnection(nullptr, true, SetupFromVoiceSetting(8000, 8000, ReadUINT16LittleEndian(e + 6)));
    return eSR_continue;
  }
  // The ACL packet length is at 6 and the ACL packet count at 9; the SCO packet length, the single
  // byte at 8, is skipped.
  static SnoopResult_t ReadBufferSize(BTTransport_t& t, const uint8* e) {
    t.ReadBufferSizeCompleted(ReadUINT16LittleEndian(e + 6), ReadUINT16LittleEndian(e + 9));
    return eSR_continue;
  }
  // This answer has no SCO fields, and its packet count is one byte, so it follows the length
  // directly at e[8].
  static SnoopResult_t LEReadBufferSize(BTTransport_t& t, const uint8* e) {
    t.LEReadBufferSizeCompleted(ReadUINT16LittleEndian(e + 6), e[8]);
    return eSR_continue;
  }
  // A serial line changes its rate to match; other transports note nothing
  // but the download hand-off.
  static SnoopResult_t VendorBaudRateComplete(BTTransport_t& t, const uint8*) {
    if (!t.IsSerialTransport()) return eSR_continue;
    t.m_owner->PostSetProtocol(t.m_identifier, TranProtocol_t(eBTTP_hci), nullptr);
    // No other handler returns this value; SnoopEvent turns it into false for its caller.
    return eSR_stop_cutting;
  }
  static SnoopResult_t VendorDownloadMinidriverComplete(BTTransport_t& t, const uint8*) {
    t.ShutDownProtocol();
    return eSR_continue;
  }
  static SnoopResult_t NumberOfCompletedPackets(BTTransport_t& t, const uint8* e) {
    const uint8 length = e[1];
    // The parameters are one count byte and then four bytes for each handle, so 2 handles need a
    // length of 9. The limit of 63 gives 253, the largest that fits the length byte. The length is
    // tested first, so that e[2] is known to exist.
    if (length >= 3 && e[2] >= 1 && e[2] <= 63 && length == 4 * e[2] + 1) t.NumberOfCompletedPackets(e);
    return eSR_continue;
  }
  static SnoopResult_t SynchronousConnectionComplete(BTTransport_t& t, const uint8* e) {
    if (e[2] != 0) return eSR_continue;
    SCOSetup_t setup;
    // The air mode in the last byte is numbered like a coding format and goes through the same
    // map. The setup is filed under the address before the link is reported with its handle, so
    // the air coding is already noted when SCOConnected runs.
    setup.air_coding = AirCodingFromFormat(e[18]);
    t.SetupSCOConnection(e + 5, false, setup);
    t.SCOConnected(ReadUINT16LittleEndian(e + 3), e + 5, false);
    return eSR_continue;
  }
  static SnoopResult_t VendorSCORoutingComplete(BTTransport_t& t, const uint8* e) {
    // Success and failure each have a value to note, so the row does not ask for success and the
    // status in e[5] is judged here.
    t.SetSCORouting(e[5] == 0 ? 126 : 127);
    return eSR_continue;
  }
  // e[2] is the count of commands the controller takes: the answers that
  // come with 1.
  static SnoopResult_t VendorUnitResetComplete(BTTransport_t& t, const uint8* e) {
    if (e[2] == 1) t.ForgetRegistries();
    return eSR_continue;
  }
  // The row lets failures through because a pending read has to be completed either way; a failed
  // answer only skips the address updates.
  static SnoopResult_t ReadBDADDRComplete(BTTransport_t& t, const uint8* e) {
    if (e[2] != 1) return eSR_continue;
    if (e[5] == 0) {
      const uint8* bd_addr = e + 6;
      // An existing entry is updated in place, and a new one is made only where there was none.
      // Connections recorded earlier without a local address are then given it.
      if (!g_local_bd_addr_registry.UpdateLocalBD_ADDR(t.m_identifier, bd_addr))
        g_local_bd_addr_registry.SetLocalBD_ADDR(t.m_identifier, bd_addr);
      g_acl_connection_registry.SetLocalBD_ADDR(t.m_identifier, bd_addr);
    }
    // Completed last, so that the registries already hold the address when ReadComplete runs.
    ReadBDAStatus_t* pending = nullptr;
    if (g_read_bda_status_registry.FindStatus(t.m_identifier, &pending) && pending != nullptr) pending->ReadComplete();
    return eSR_continue;
  }

  // Lengths count the parameters after the two header bytes, so a row of 4 lets its handler read
  // up to e[5], and a row of 17 up to e[18].
  static constexpr EventRow_t cEventRows[] = {
      {cEv_Connection_Complete, 0, 11, false, ConnectionComplete},
      {cEv_Connection_Request, 0, 10, false, ConnectionRequest},
      {cEv_Disconnection_Complete, 0, 4, false, DisconnectionComplete},
      {cEv_Command_Complete, cOp_Reset, 4, true, ResetComplete},
      {cEv_Vendor, 0, 4, false, VendorEvent},
      {cEv_Command_Complete, cOp_Read_Voice_Setting, 6, true, ReadVoiceSetting},
      {cEv_Command_Complete, cOp_Read_Buffer_Size, 11, true, ReadBufferSize},
      {cEv_Command_Complete, cOp_LE_Read_Buffer_Size, 7, true, LEReadBufferSize},
      {cEv_Command_Complete, cOp_Vendor_UART_Baud_Rate, 4, true, VendorBaudRateComplete},
      {cEv_Command_Complete, cOp_Vendor_Download_Minidriver, 4, true, VendorDownloadMinidriverComplete},
      {cEv_Number_Of_Completed_Packets, 0, -1, false, NumberOfCompletedPackets},
      {cEv_Synchronous_Connection_Complete, 0, 17, false, SynchronousConnectionComplete},
      {cEv_Command_Complete, cOp_Vendor_SCO_Routing, 4, false, VendorSCORoutingComplete},
      {cEv_Command_Complete, cOp_Vendor_Unit_Reset, 4, false, VendorUnitResetComplete},
      {cEv_Command_Complete, cOp_Read_BD_ADDR, 10, false, ReadBDADDRComplete},
  };

  // No two rows share a code and opcode, so the first row that matches is
  // the only one.
  static bool SnoopEvent(BTTransport_t& t, const uint8* event) {
    const uint8 code = event[0];
    const uint8 length = event[1];
    // Four parameters are the least that hold count, opcode and status. A shorter Command Complete
    // matches no row, which keeps the reads of event + 3 and event[5] inside the packet.
    const bool command_complete = code == cEv_Command_Complete && length >= 4;
    const uint16 cc_opcode = command_complete ? ReadUINT16LittleEndian(event + 3) : 0;
    for (const EventRow_t& row : cEventRows) {
      if (row.code != code) continue;
      if (row.length >= 0 && length != row.length) continue;
      if (code == cEv_Command_Complete) {
        if (!command_complete || row.opcode != cc_opcode) continue;
        // Example: 0E 04 01 03 0C 00 has opcode 0x0C03 and status 0, so ResetComplete runs. With
        // any other status the row is passed over and the event ends unnoted, with true.
        if (row.needs_success && event[5] != 0) continue;
      }
      return row.handler(t, event) == eSR_continue;
    }
    return true;
  }
};

void BTTransport_t::InspectHCICommand(const uint8* packet, BTCommandContainer_t* request) {
  BTTransportSnoop_t::InspectCommand(*this, packet, request);
}

// The event starts at its code, after any packet type byte. False comes back only after a
// successful baud-rate answer on a serial transport.
bool BTTransport_t::SnoopEvent(const uint8* event) { return BTTransportSnoop_t::SnoopEvent(*this, event); }
