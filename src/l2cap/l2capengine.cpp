// The L2CAP engine: basic-mode channels, signalling, configuration and
// reassembly over the record of the owner that is current.
#include "l2cap/l2capengine.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/diagnostics.h"
#include "win32support/byteorder.h"

// The helpers reach the channel and link records through this pointer without a null test, so an
// owner must be set before an operation that touches them. The working variables below are shared
// by all owners; the engine therefore handles one owner at a time and must not be entered from two
// threads.
L2CAPEngineOwner_t* gs_current_l2cap_state = nullptr;

namespace {

// Valid only inside one entry: the transmit area (basic header and payload),
// the option reply area and the link the current step works on.
struct TxArea_t {
  // The payload has to follow the header directly: SendPacket hands both to the lower layer as one
  // run of bytes that starts at header.
  uint8 header[4];
  uint8 payload[L2CAP_MAX_TX_PAYLOAD];
};
TxArea_t gs_tx;
uint8 gs_option_reply[L2CAP_OPTION_REPLY_SIZE];
int32 gs_option_reply_length = 0;
// An index into acl_info, not a connection handle. Replies without a channel go out on this link,
// so it must name the link whose packet is being handled.
int32 gs_current_link = L2CAP_NO_ACL_LINK;

L2CAPEngineOwner_t* Owner() { return gs_current_l2cap_state; }
L2CAPEngineState_t& State() { return gs_current_l2cap_state->EngineState(); }
L2CAPChannel_t& Channel(int32 index) { return State().l2cap_channel_info.channels[index]; }

void Problem(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Problem(const char* format, ...) {
  char text[200];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Owner()->L2CAP_LogProblem(text);
}

// Writes the state first and then tells the owner, whose callback thus sees the new state. Places
// that assign channelState directly do so to delay or leave out this call.
void SetChannelState(int32 channel, uint8 state) {
  Channel(channel).channelState = state;
  Owner()->L2CAP_ChannelStateChanged(channel);
}

uint8 NewIdentifier() {
  L2CAPEngineState_t& state = State();
  state.signal_identifier++;
  // Identifier 0 is not valid in L2CAP signalling, so the 8-bit counter goes from 255 to 1.
  if (state.signal_identifier == 0) state.signal_identifier = 1;
  return state.signal_identifier;
}

uint16 NewLocalCID() {
  L2CAPEngineState_t& state = State();
  state.next_local_cid++;
  // CIDs below 0x0040 are reserved for fixed channels. After 0xFFFF the counter wraps to 0 and is
  // moved up to 0x0040.
  if (state.next_local_cid == 0) state.next_local_cid = 0x0040;
  return state.next_local_cid;
}

// Sends the transmit area's payload (length bytes) on the current link.
void SendPacket(int32 length) {
  // Without a valid current link the packet is silently dropped, and the caller is not told.
  if (gs_current_link < 0 || gs_current_link >= L2CAP_MAX_ACL_CONNECTIONS) return;
  // Fills just the length half of the header; the caller has already put the destination CID into
  // bytes 2 and 3. The length counts the payload alone, while the lower layer gets 4 bytes more.
  // The mask keeps the 12 bits of the handle.
  WriteUINT16LittleEndian(gs_tx.header, (uint16)length);
  Owner()->L2CAP_LowerSendACL(gs_tx.header, length + 4, State().acl_info[gs_current_link].connectionHandle & 0x0FFF);
}

// A signalling command of code, identifier and data_length bytes that the
// caller has put after the command header; with a channel its link first
// becomes current.
void SendSignal(uint8 code, uint8 identifier, int32 data_length, int32 channel) {
  if (channel != L2CAP_NO_CHANNEL) {
    const uint8 link = Channel(channel).aclIndex;
    // A channel that has no link yet holds L2CAP_NO_ACL_LINK here, and nothing is sent for it.
    if (link >= L2CAP_MAX_ACL_CONNECTIONS) return;
    gs_current_link = link;
  }
  // CID 0x0001 is the signalling channel. A Connection Request has 4 data bytes, so its command is
  // 8 bytes long and the whole packet 12.
  WriteUINT16LittleEndian(gs_tx.header + 2, 0x0001);
  gs_tx.payload[0] = code;
  gs_tx.payload[1] = identifier;
  WriteUINT16LittleEndian(gs_tx.payload + 2, (uint16)data_length);
  SendPacket(data_length + 4);
}

// Points just past the 4-byte command header, so the data can be written before SendSignal fills
// in that header. Each send reuses the area, so data must be written after the last call that
// might send something else.
uint8* SignalData() { return gs_tx.payload + 4; }

void SendCommandReject(uint8 identifier, uint16 reason, const uint16* data, int32 count) {
  uint8* out = SignalData();
  WriteUINT16LittleEndian(out, reason);
  // The data words follow the 2-byte reason. An invalid CID reject carries two of them, which
  // makes 2 + 2 * 2 = 6 data bytes.
  for (int32 i = 0; i < count; i++) WriteUINT16LittleEndian(out + 2 + 2 * i, data[i]);
  SendSignal(L2CAP_COMMAND_REJECT, identifier, 2 + 2 * count, L2CAP_NO_CHANNEL);
}

// Reason 0 is "command not understood". The handlers also use it for commands too short for their
// fixed fields.
void RejectNotUnderstood(uint8 identifier) { SendCommandReject(identifier, 0, nullptr, 0); }

void RejectInvalidCID(uint8 identifier, uint16 local_cid, uint16 remote_cid) {
  const uint16 cids[2] = {local_cid, remote_cid};
  SendCommandReject(identifier, 2, cids, 2);
}

int32 AllocateChannel() {
  for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) {
    L2CAPChannel_t& channel = Channel(i);
    if (channel.channelState != L2_NOT_ALLOCATED) continue;
    ReportDescriptor_t* descriptor = channel.reportDescriptor;
    // Clears whatever the previous user of the slot left behind, apart from the descriptor pointer
    // saved above.
    memset(&channel, 0, sizeof channel);
    channel.reportDescriptor = descriptor;  // the owner's to release
    channel.mtu = L2CAP_MAX_MTU;
    channel.connectionHandle = 0xFFFF;
    // A fresh CID for each use means that a late packet for the slot's former channel does not
    // match the new one.
    channel.localCID = NewLocalCID();
    channel.aclIndex = L2CAP_NO_ACL_LINK;
    // Set without telling the owner, because the record is still incomplete; the callers fill in
    // service, address and link and announce the channel afterwards.
    channel.channelState = L2_ALLOCATED;
    return i;
  }
  return L2CAP_NO_CHANNEL;
}

void StartTimer(bool extended, int32 channel) { Owner()->L2CAP_StartTimer(extended, channel); }
void StopTimer(int32 channel) { Owner()->L2CAP_StopTimer(channel); }

void SendConnectionRequest(int32 channel) {
  uint8* out = SignalData();
  WriteUINT16LittleEndian(out, L2CAP_PSMForServiceCode(Channel(channel).psmCode));
  WriteUINT16LittleEndian(out + 2, Channel(channel).localCID);
  SendSignal(L2CAP_CONNECTION_REQUEST, NewIdentifier(), 4, channel);
  // The timer bounds the wait for the answer: if none arrives, L2CAP_Run finds it expired and
  // closes the channel.
  StartTimer(false, channel);
}

// A Configure Request with the given options (none: the default MTU).
void SendConfigureRequest(int32 channel, const uint8* options, int32 options_length) {
  uint8* out = SignalData();
  WriteUINT16LittleEndian(out, Channel(channel).remoteCID);
  WriteUINT16LittleEndian(out + 2, 0);
  if (options == nullptr) {
    // One MTU option: type 1, length 2 and the 16-bit value, 4 bytes in all. Together with the CID
    // and the flags that makes 8 data bytes.
    out[4] = 1;
    out[5] = 2;
    WriteUINT16LittleEndian(out + 6, L2CAP_MAX_MTU);
    options_length = 4;
  } else {
    memcpy(out + 4, options, (size_t)options_length);
  }
  SendSignal(L2CAP_CONFIGURE_REQUEST, NewIdentifier(), 4 + options_length, channel);
  StartTimer(false, channel);
}

void ChannelOpened(int32 channel) {
  // The state is set and the timer stopped before the service's callback, which therefore finds
  // the channel open. A renegotiated channel comes through here again, so its callback can run
  // more than once.
  SetChannelState(channel, L2_CHANNEL_OPEN);
  StopTimer(channel);
  switch (Channel(channel).psmCode) {
    case L2CAP_SERVICE_OTAFWU:
    case L2CAP_SERVICE_OTAFWU_LEGACY:
      Owner()->OTAFWUChannelOpened(channel);
      break;
    case L2CAP_SERVICE_HID_CONTROL:
      Owner()->HIDControlChannelOpened(channel);
      break;
    case L2CAP_SERVICE_HID_INTERRUPT:
      Owner()->HIDInterruptChannelOpened(channel);
      break;
    default:
      break;
  }
}

// Appends one reply option when it fits the reply area; options that do not
// fit are left out of the reply (the result still names the problem).
void ReplyOption(const uint8* option, int32 length) {
  if (gs_option_reply_length + length > L2CAP_OPTION_REPLY_SIZE) return;
  memcpy(gs_option_reply + gs_option_reply_length, option, (size_t)length);
  gs_option_reply_length += length;
}

// Works the options of a Configure Request or of a refusing Configure
// Response into a result and the options to reflect. False when an option
// runs past the command or is too short for its value.
bool ProcessConfigOptions(const uint8* options, int32 length, int32 channel, uint16* result) {
  *result = 0;
  // The reply area is shared, so each run starts it afresh. Callers have to use its content before
  // the next call to this function.
  gs_option_reply_length = 0;
  L2CAPChannel_t& record = Channel(channel);
  // A command without options is answered with an MTU option that holds this side's maximum; the
  // channel's own record is left as it is.
  if (length == 0) {
    const uint8 mtu[4] = {1, 2, (uint8)(L2CAP_MAX_MTU & 0xFF), (uint8)(L2CAP_MAX_MTU >> 8)};
    ReplyOption(mtu, 4);
    return true;
  }
  LittleEndianCursor_t walk(options, length > 0 ? (size_t)length : 0);
  while (walk.Remaining() > 0) {
    const uint8* option = walk.Here();
    uint8 type = 0;
    uint8 option_length = 0;
    const uint8* value = nullptr;
    // ReadBytes yields a pointer into the received packet and fails when the declared length
    // exceeds what is left, so value covers option_length bytes in the cases below. Each case
    // still checks that its own fields fit into that length.
    if (!walk.ReadUINT8(type) || !walk.ReadUINT8(option_length) || !walk.ReadBytes(option_length, value)) return false;
    switch (type) {
      case 1: {
        if (option_length < 2) return false;
        const uint16 mtu = ReadUINT16LittleEndian(value);
        if (mtu < L2CAP_MIN_MTU) {
          *result = 1;
        } else {
          // A larger MTU than this side supports is not refused but lowered to the maximum. One
          // below the minimum leaves the old value in place, and the reply then offers that value
          // along with result 1.
          record.mtu = mtu > L2CAP_MAX_MTU ? (uint16)L2CAP_MAX_MTU : mtu;
        }
        uint8 reply[4] = {1, 2, 0, 0};
        WriteUINT16LittleEndian(reply + 2, record.mtu);
        ReplyOption(reply, 4);
        break;
      }
      case 2:
        if (option_length < 2) return false;
        record.flushTimeout = ReadUINT16LittleEndian(value);
        ReplyOption(option, 4);
        break;
      case 3:
        if (option_length < 22) return false;
        // The second value byte is the service type of the quality of service option, and 1 stands
        // for best effort; other types are answered with result 2. The reflected 24 bytes are
        // type, length and 22 value bytes.
        if (value[1] != 1) *result = 2;
        ReplyOption(option, 24);
        break;
      default:
        *result = 3;
        ReplyOption(option, 2 + option_length);
        break;
    }
  }
  return true;
}

// ---- handlers of received commands (data: the command's data bytes) --------------------
void HandleConnectionRequest(uint8 identifier, const uint8* data, int32 length) {
  if (length < 4) {
    RejectNotUnderstood(identifier);
    return;
  }
  const uint16 psm = ReadUINT16LittleEndian(data);
  const uint16 source_cid = ReadUINT16LittleEndian(data + 2);
  // Starts as "PSM not supported" and is changed only for the two HID PSMs. A refused request is
  // answered with a local CID of 0.
  uint16 result = 2;
  uint16 local_cid = 0;
  if (psm == 0x0011 || psm == 0x0013) {
    const int32 channel = AllocateChannel();
    if (channel == L2CAP_NO_CHANNEL) {
      // Result 4 tells the peer that no resources are left, here no free channel slot.
      result = 4;
    } else {
      L2CAPChannel_t& record = Channel(channel);
      // Both accepted PSMs fit into 8 bits and serve directly as service codes, as
      // L2CAP_PSMForServiceCode also treats the HID codes.
      record.psmCode = (uint8)psm;
      record.remoteCID = source_cid;
      record.aclIndex = (uint8)gs_current_link;
      memcpy(record.bdAddr, State().acl_info[gs_current_link].bdAddr, 6);
      SetChannelState(channel, L2_INCOMING_CONFIG);
      local_cid = record.localCID;
      result = 0;
    }
  }
  // The response is written after SetChannelState because the owner's callback could itself send
  // through the shared transmit area.
  uint8* out = SignalData();
  WriteUINT16LittleEndian(out, local_cid);
  WriteUINT16LittleEndian(out + 2, source_cid);
  WriteUINT16LittleEndian(out + 4, result);
  WriteUINT16LittleEndian(out + 6, 0);
  SendSignal(L2CAP_CONNECTION_RESPONSE, identifier, 8, L2CAP_NO_CHANNEL);
}

void HandleConnectionResponse(uint8 identifier, const uint8* data, int32 length) {
  if (length < 8) {
    RejectNotUnderstood(identifier);
    return;
  }
  const uint16 destination_cid = ReadUINT16LittleEndian(data);
  const uint16 source_cid = ReadUINT16LittleEndian(data + 2);
  const uint16 result = ReadUINT16LittleEndian(data + 4);
  const int32 channel = L2CAP_FindChannelByLocalCID(source_cid);
  // A response for a channel that has been closed in the meantime is ignored.
  if (channel == L2CAP_NO_CHANNEL) return;
  StopTimer(channel);
  L2CAPChannel_t& record = Channel(channel);
  // A repeated or late response must not restart the configuration of a channel that has already
  // moved on.
  if (record.channelState != L2_WAIT_CONNECT_RSP) return;
  if (result == 0) {
    for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) {
      const L2CAPChannel_t& other = Channel(i);
      if (i == channel || other.channelState == L2_NOT_ALLOCATED) continue;
      // Two channels on one link must not share a remote CID, as packets sent to them could not be
      // told apart. The same CID on another link is fine.
      if (other.aclIndex == record.aclIndex && other.remoteCID == destination_cid) {
        RejectInvalidCID(identifier, source_cid, destination_cid);
        L2CAP_CloseChannel(channel);
        return;
      }
    }
    record.remoteCID = destination_cid;
    // In L2_CONFIG_BOTH two things are outstanding: the peer's answer to the request sent next,
    // and the peer's own request. They may arrive in either order.
    SetChannelState(channel, L2_CONFIG_BOTH);
    SendConfigureRequest(channel, nullptr, 0);
  } else if (result == 1) {
    // Result 1 means that the peer's decision is pending. The channel stays in its state and gets
    // the extended time for the final response.
    StartTimer(true, channel);
  } else {
    L2CAP_CloseChannel(channel);
  }
}

void HandleConfigureRequest(uint8 identifier, const uint8* data, int32 length) {
  if (length < 4) {
    RejectNotUnderstood(identifier);
    return;
  }
  const uint16 destination_cid = ReadUINT16LittleEndian(data);
  const uint16 flags = ReadUINT16LittleEndian(data + 2);
  const int32 channel = L2CAP_FindChannelByLocalCID(destination_cid);
  if (channel == L2CAP_NO_CHANNEL) {
    RejectInvalidCID(identifier, destination_cid, 0);
    return;
  }
  uint16 result = 0;
  // On success this leaves the reply options in gs_option_reply, from where they are copied into
  // the response.
  if (!ProcessConfigOptions(data + 4, length - 4, channel, &result)) {
    Problem("Malformed configuration options from CID 0x%04X refused", Channel(channel).remoteCID);
    RejectNotUnderstood(identifier);
    return;
  }
  uint8* out = SignalData();
  WriteUINT16LittleEndian(out, Channel(channel).remoteCID);
  // The flags are echoed, so a request marked as continued gets a response marked the same way.
  WriteUINT16LittleEndian(out + 2, flags);
  WriteUINT16LittleEndian(out + 4, result);
  memcpy(out + 6, gs_option_reply, (size_t)gs_option_reply_length);
  SendSignal(L2CAP_CONFIGURE_RESPONSE, identifier, 6 + gs_option_reply_length, channel);
  // A refused request has to be repeated by the peer, and a continued one has more to come; in
  // both cases the channel keeps its state.
  if (result != 0 || flags != 0) return;
  switch (Channel(channel).channelState) {
    case L2_INCOMING_CONFIG:
    case L2_CHANNEL_OPEN:
      // This side has not sent its own request yet, or has to send a new one because the peer
      // reconfigures an open channel. Until the answer arrives the channel is not open, and
      // HandleData drops its data.
      SendConfigureRequest(channel, nullptr, 0);
      SetChannelState(channel, L2_WAIT_CONFIG_RSP);
      break;
    case L2_CONFIG_BOTH:
      // This side's request went out when the connection was accepted, so just its answer is still
      // missing.
      SetChannelState(channel, L2_WAIT_CONFIG_RSP);
      break;
    case L2_WAIT_CONFIG_REQ:
      // The peer had already accepted this side's request; with its own request now accepted, both
      // directions are configured.
      ChannelOpened(channel);
      break;
    default:
      break;
  }
}

void HandleConfigureResponse(uint8 identifier, const uint8* data, int32 length) {
  if (length < 6) {
    RejectNotUnderstood(identifier);
    return;
  }
  const uint16 source_cid = ReadUINT16LittleEndian(data);
  const uint16 result = ReadUINT16LittleEndian(data + 4);
  const int32 channel = L2CAP_FindChannelByLocalCID(source_cid);
  if (channel == L2CAP_NO_CHANNEL) return;
  StopTimer(channel);
  L2CAPChannel_t& record = Channel(channel);
  if (result == 0) {
    if (record.channelState == L2_CONFIG_BOTH) {
      // This side's settings are accepted, but the peer's request is still to come. When that was
      // handled earlier the state is L2_WAIT_CONFIG_RSP, and this response opens the channel.
      SetChannelState(channel, L2_WAIT_CONFIG_REQ);
    } else if (record.channelState == L2_WAIT_CONFIG_RSP) {
      ChannelOpened(channel);
    } else {
      RejectInvalidCID(identifier, record.localCID, record.remoteCID);
    }
  } else if (result == 1) {
    uint16 processed = 0;
    // Result 1 refuses the values and offers others in the options, which start after the 6 fixed
    // bytes. If this side can accept them all, they are sent back as a new request; otherwise the
    // channel is given up.
    if (ProcessConfigOptions(data + 6, length - 6, channel, &processed) && processed == 0) {
      uint8 options[L2CAP_OPTION_REPLY_SIZE];
      const int32 options_length = gs_option_reply_length;
      memcpy(options, gs_option_reply, (size_t)options_length);
      SendConfigureRequest(channel, options, options_length);
    } else {
      L2CAP_SendDisconnectionRequest(channel);
    }
  } else {
    L2CAP_SendDisconnectionRequest(channel);
  }
}

void HandleDisconnectionRequest(uint8 identifier, const uint8* data, int32 length) {
  if (length < 4) {
    RejectNotUnderstood(identifier);
    return;
  }
  const uint16 destination_cid = ReadUINT16LittleEndian(data);
  const int32 channel = L2CAP_FindChannelByLocalCID(destination_cid);
  // A request for a channel that no longer exists gets no answer.
  if (channel == L2CAP_NO_CHANNEL) return;
  uint8* out = SignalData();
  WriteUINT16LittleEndian(out, Channel(channel).localCID);
  WriteUINT16LittleEndian(out + 2, Channel(channel).remoteCID);
  // Sent before the close, because SendSignal takes the link from the channel's aclIndex and
  // L2CAP_CloseChannel clears that index.
  SendSignal(L2CAP_DISCONNECTION_RESPONSE, identifier, 4, channel);
  L2CAP_CloseChannel(channel);
}

void HandleDisconnectionResponse(uint8 identifier, const uint8* data, int32 length) {
  if (length < 4) {
    RejectNotUnderstood(identifier);
    return;
  }
  // The second CID is the one of the side that asked for the disconnection, so it is the local CID
  // here.
  const int32 channel = L2CAP_FindChannelByLocalCID(ReadUINT16LittleEndian(data + 2));
  if (channel == L2CAP_NO_CHANNEL) return;
  StopTimer(channel);
  L2CAP_CloseChannel(channel);
}

void HandleInformationRequest(uint8 identifier, const uint8* data, int32 length) {
  if (length < 2) {
    RejectNotUnderstood(identifier);
    return;
  }
  const uint16 info_type = ReadUINT16LittleEndian(data);
  uint8* out = SignalData();
  // The response starts with the type that was asked for, followed by a result: 0 with a 4-byte
  // feature mask for type 2, or 1 for "not supported" without further data.
  WriteUINT16LittleEndian(out, info_type);
  if (info_type == 2) {
    // Basic mode only: no extended features.
    WriteUINT16LittleEndian(out + 2, 0);
    memset(out + 4, 0, 4);
    SendSignal(L2CAP_INFORMATION_RESPONSE, identifier, 8, L2CAP_NO_CHANNEL);
  } else {
    WriteUINT16LittleEndian(out + 2, 1);
    SendSignal(L2CAP_INFORMATION_RESPONSE, identifier, 4, L2CAP_NO_CHANNEL);
  }
}

void HandleSignalling(const uint8* payload, int32 length) {
  if (length >= L2CAP_RX_BUFFER_SIZE) {
    const uint16 mtu = L2CAP_RX_BUFFER_SIZE;
    SendCommandReject(length >= 2 ? payload[1] : 0, 1, &mtu, 1);
    return;
  }
  LittleEndianCursor_t commands(payload, length > 0 ? (size_t)length : 0);
  // One packet can carry several commands, which are handled in order. Fewer than 4 bytes at the
  // end cannot hold a command header and are ignored; the same test ensures that the three reads
  // below succeed.
  while (commands.Remaining() >= 4) {
    uint8 code = 0;
    uint8 identifier = 0;
    uint16 declared = 0;
    commands.ReadUINT8(code);
    commands.ReadUINT8(identifier);
    commands.ReadUINT16(declared);
    const int32 command_length = declared;
    const uint8* data = nullptr;
    if (!commands.ReadBytes(declared, data)) {
      Problem("Signalling command 0x%02X (identifier %u) runs past its packet: length %d, %d bytes left", code,
              identifier, command_length, (int)commands.Remaining());
      // Once a length is wrong the start of the next command is unknown, so the rest of the packet
      // is given up. Commands handled before it keep their effect.
      return;
    }
    switch (code) {
      case L2CAP_COMMAND_REJECT:
      case L2CAP_ECHO_RESPONSE:
      case L2CAP_INFORMATION_RESPONSE:
        // Replies that change no state here; they must not be answered, least of all with a
        // reject.
        break;
      case L2CAP_CONNECTION_REQUEST:
        HandleConnectionRequest(identifier, data, command_length);
        break;
      case L2CAP_CONNECTION_RESPONSE:
        HandleConnectionResponse(identifier, data, command_length);
        break;
      case L2CAP_CONFIGURE_REQUEST:
        HandleConfigureRequest(identifier, data, command_length);
        break;
      case L2CAP_CONFIGURE_RESPONSE:
        HandleConfigureResponse(identifier, data, command_length);
        break;
      case L2CAP_DISCONNECTION_REQUEST:
        HandleDisconnectionRequest(identifier, data, command_length);
        break;
      case L2CAP_DISCONNECTION_RESPONSE:
        HandleDisconnectionResponse(identifier, data, command_length);
        break;
      case L2CAP_ECHO_REQUEST:
        SendSignal(L2CAP_ECHO_RESPONSE, identifier, 0, L2CAP_NO_CHANNEL);
        break;
      case L2CAP_INFORMATION_REQUEST:
        HandleInformationRequest(identifier, data, command_length);
        break;
      default:
        RejectNotUnderstood(identifier);
        break;
    }
  }
}

void HandleData(uint16 cid, const uint8* payload, int32 length) {
  const int32 channel = L2CAP_FindChannelByLocalCID(cid);
  // Data that arrives before the configuration is complete is dropped. Data for services other
  // than the two below is dropped too, even on an open channel.
  if (channel == L2CAP_NO_CHANNEL || Channel(channel).channelState != L2_CHANNEL_OPEN) return;
  const uint8 code = Channel(channel).psmCode;
  if (code == L2CAP_SERVICE_OTAFWU || code == L2CAP_SERVICE_OTAFWU_LEGACY)
    Owner()->OTAFWUDataReceived(payload, channel, length);
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------
int32 L2CAP_CurrentLink() { return gs_current_link; }
void L2CAP_SetCurrentLink(int32 link) {
  // An index out of range becomes L2CAP_NO_ACL_LINK, for which SendPacket sends nothing.
  gs_current_link = link >= 0 && link < L2CAP_MAX_ACL_CONNECTIONS ? link : L2CAP_NO_ACL_LINK;
}

// Channel records keep an 8-bit service code, too narrow for the 16-bit PSMs of the two OTAFWU
// services, which are therefore mapped here. The SDP and HID codes equal their PSMs, and 0 stands
// for an unknown code.
uint16 L2CAP_PSMForServiceCode(uint8 code) {
  switch (code) {
    case L2CAP_SERVICE_OTAFWU_LEGACY:
      return 0xF30D;
    case L2CAP_SERVICE_OTAFWU:
      return 0xF20F;
    case L2CAP_SERVICE_SDP:
    case L2CAP_SERVICE_HID_CONTROL:
    case L2CAP_SERVICE_HID_INTERRUPT:
      return code;
    default:
      return 0;
  }
}

uint32 L2CAP_TimerDurationMs(bool extended) {
  // An attached debugger takes precedence over both normal durations, whichever timer is being
  // started.
  if (PlatformIsDebuggerAttached()) return L2CAP_DEBUGGER_TIMER_MS;
  return extended ? L2CAP_EXTENDED_TIMER_MS : L2CAP_SIGNAL_TIMER_MS;
}

// The signed difference stays correct when the millisecond counter wraps: now 0x00000005 and
// expiry 0xFFFFFFFB differ by 10, so the timer is due. It is also due one millisecond early, as
// with now 99 and expiry 100.
bool L2CAP_TimerIsDue(uint32 now_ms, uint32 expiry) { return (int32)(now_ms - expiry) >= -1; }

// The state must be checked along with the CID, because a closed slot keeps its old localCID until
// it is allocated again.
int32 L2CAP_FindChannelByLocalCID(uint16 cid) {
  for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++)
    if (Channel(i).channelState != L2_NOT_ALLOCATED && Channel(i).localCID == cid) return i;
  return L2CAP_NO_CHANNEL;
}

int32 L2CAP_FindLinkByHandle(uint16 handle) {
  for (int32 i = 0; i < L2CAP_MAX_ACL_CONNECTIONS; i++) {
    const L2CAPACLInfo_t& link = State().acl_info[i];
    // Compares the low 12 bits on both sides, so flag bits in the upper part of a handle do not
    // prevent a match.
    if (link.basebandState == L2CAP_ACL_LINK_UP && (link.connectionHandle & 0x0FFF) == (handle & 0x0FFF)) return i;
  }
  return -1;
}

int32 L2CAP_FindLinkByBD_ADDR(const uint8* bd_addr) {
  for (int32 i = 0; i < L2CAP_MAX_ACL_CONNECTIONS; i++) {
    const L2CAPACLInfo_t& link = State().acl_info[i];
    if (link.basebandState == L2CAP_ACL_LINK_UP && memcmp(link.bdAddr, bd_addr, 6) == 0) return i;
  }
  return -1;
}

// ---- operations -------------------------------------------------------------------------
void L2CAP_Init() {
  L2CAPEngineState_t& state = State();
  state.signal_identifier = 1;
  // NewLocalCID increments before it returns, so the first channel gets 0x0040. In the same way
  // the first identifier handed out is 2.
  state.next_local_cid = 0x003F;
  for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) {
    if (Channel(i).channelState != L2_NOT_ALLOCATED) {
      // The timer mark is cleared in the record before the owner hears of the change. The callback
      // for a closed OTAFWU channel is not made here, unlike in L2CAP_CloseChannel.
      Channel(i).timerRunning = 0;
      SetChannelState(i, L2_NOT_ALLOCATED);
    }
    Channel(i).aclIndex = L2CAP_NO_ACL_LINK;
  }
  for (int32 i = 0; i < L2CAP_MAX_ACL_CONNECTIONS; i++) {
    state.acl_info[i].basebandState = L2CAP_ACL_LINK_FREE;
    state.acl_info[i].rxBuffer.pktValid = 0;
    state.acl_info[i].rxBuffer.length = 0;
  }
  gs_current_link = 0;
  Owner()->L2CAP_LowerInit();
  Owner()->L2CAP_UpperInit();
}

void L2CAP_OpenChannel(uint8 service_code, const uint8* bd_addr) {
  const int32 channel = AllocateChannel();
  // With no free slot nothing happens, and the caller gets no notice.
  if (channel == L2CAP_NO_CHANNEL) return;
  L2CAPChannel_t& record = Channel(channel);
  record.psmCode = service_code;
  memcpy(record.bdAddr, bd_addr, 6);
  const int32 link = L2CAP_FindLinkByBD_ADDR(bd_addr);
  if (link >= 0) {
    record.aclIndex = (uint8)link;
    // The waiting state is set before the request goes out and the owner is told after it, so the
    // callback runs when the transmit area is free again.
    record.channelState = L2_WAIT_CONNECT_RSP;
    SendConnectionRequest(channel);
    Owner()->L2CAP_ChannelStateChanged(channel);
  } else {
    // The channel waits without a link: L2CAP_ACLLinkUp gives it one when the connection exists,
    // and the next L2CAP_Run sends its Connection Request.
    record.channelState = L2_WAIT_ACL_LINK;
    Owner()->L2CAP_LowerCreateConnection(bd_addr, 0xCC08, 0, 0, 0);
    Owner()->L2CAP_ChannelStateChanged(channel);
  }
}

int32 L2CAP_FindFreeACLLink() {
  for (int32 i = 0; i < L2CAP_MAX_ACL_CONNECTIONS; i++) {
    if (State().acl_info[i].basebandState == L2CAP_ACL_LINK_FREE) {
      // The search has a side effect: the free entry also becomes the current link.
      gs_current_link = i;
      return i;
    }
  }
  return -1;
}

void L2CAP_ACLLinkUp() {
  const int32 index = L2CAP_FindFreeACLLink();
  // With no free entry the new link is not recorded, and channels waiting for it stay in
  // L2_WAIT_ACL_LINK.
  if (index < 0) return;
  L2CAPACLInfo_t& link = State().acl_info[index];
  uint16 handle = 0;
  uint8 bd_addr[6] = {0};
  Owner()->L2CAP_TransportDataSource(&handle, bd_addr);
  link.connectionHandle = handle;
  memcpy(link.bdAddr, bd_addr, 6);
  link.basebandState = L2CAP_ACL_LINK_UP;
  link.rxBuffer.pktValid = 0;
  link.rxBuffer.length = 0;
  // Every channel that waits for a link to this peer takes it: all of them
  // were asked for before the link existed, and each gets its request out
  // on the next run.
  for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) {
    L2CAPChannel_t& channel = Channel(i);
    if (channel.channelState == L2_WAIT_ACL_LINK && memcmp(channel.bdAddr, bd_addr, 6) == 0)
      channel.aclIndex = (uint8)index;
  }
}

bool L2CAP_Reassemble(const uint8* acl_packet, int32 acl_length) {
  // The fragment belongs to the current link, which the caller has to select beforehand. The 4
  // bytes are the ACL header.
  if (gs_current_link < 0 || gs_current_link >= L2CAP_MAX_ACL_CONNECTIONS || acl_length < 4) return false;
  L2CAPRxBuffer_t& buffer = State().acl_info[gs_current_link].rxBuffer;
  // Bits 4 and 5 of the second header byte tell a starting fragment (2) from a continuing one (1).
  // A start discards what was collected so far, even a complete packet not yet handled; a
  // continuation without a start is ignored.
  const uint8 boundary = (uint8)((acl_packet[1] >> 4) & 3);
  const uint8* fragment = acl_packet + 4;
  const int32 size = acl_length - 4;
  if (boundary == 2) {
    buffer.pktValid = 0;
    buffer.length = 0;
  } else if (boundary == 1) {
    if (buffer.length == 0) return false;
  } else {
    buffer.length = 0;
    return false;
  }
  // A finished packet stays in the buffer until L2CAP_Run has handled it, so nothing may be
  // appended to it.
  if (buffer.pktValid) return false;
  // The declared length bounds the packet: a fragment that would carry it
  // past that, or past the receive buffer, is dropped.
  int32 declared = -1;
  if (buffer.length >= 2) {
    declared = ReadUINT16LittleEndian(buffer.data) + 4;
  } else if (buffer.length + size >= 2) {
    // The two length bytes can be split over fragments. If the buffer holds the single byte 0x08
    // and the next fragment starts with 0x00, the length is 8 and declared becomes 12 with the
    // header. With fewer than 2 bytes in total declared stays -1 and is not yet checked.
    const uint8 low = buffer.length == 1 ? buffer.data[0] : fragment[0];
    const uint8 high = buffer.length == 1 ? fragment[0] : fragment[1];
    declared = (low | (high << 8)) + 4;
  }
  if (declared > L2CAP_RX_BUFFER_SIZE) {
    Problem("L2CAP packet of %d bytes is longer than the %d-byte receive buffer: dropped", declared,
            (int)L2CAP_RX_BUFFER_SIZE);
    // The emptied buffer makes the packet's remaining fragments fail the continuation test above,
    // so they are dropped as well.
    buffer.length = 0;
    return false;
  }
  if (declared >= 0 && buffer.length + size > declared) {
    Problem("ACL fragment of %d bytes runs past the declared L2CAP length %d (%d received): dropped", size,
            declared - 4, (int)buffer.length);
    return false;
  }
  if (buffer.length + size > L2CAP_RX_BUFFER_SIZE) return false;
  memcpy(buffer.data + buffer.length, fragment, (size_t)size);
  buffer.length = (uint16)(buffer.length + size);
  // The packet is complete when header and declared payload are there. The test for more than 4
  // bytes also ensures that the length field has been received, and a packet without payload is
  // not marked valid.
  if (buffer.length > 4 && buffer.length == ReadUINT16LittleEndian(buffer.data) + 4) buffer.pktValid = 1;
  return buffer.pktValid != 0;
}

void L2CAP_Run() {
  Owner()->L2CAP_RunStart();
  for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) {
    L2CAPChannel_t& channel = Channel(i);
    if (channel.channelState == L2_WAIT_ACL_LINK && channel.aclIndex != L2CAP_NO_ACL_LINK) {
      // The state changes before the request is sent, so the next run does not send it again.
      channel.channelState = L2_WAIT_CONNECT_RSP;
      SendConnectionRequest(i);
      Owner()->L2CAP_ChannelStateChanged(i);
    } else if (channel.channelState != L2_NOT_ALLOCATED && Owner()->L2CAP_TimerExpired(i)) {
      StopTimer(i);
      L2CAP_CloseChannel(i);
    }
  }
  for (int32 i = 0; i < L2CAP_MAX_ACL_CONNECTIONS; i++) {
    L2CAPACLInfo_t& link = State().acl_info[i];
    if (!link.rxBuffer.pktValid) continue;
    // Replies sent by the handlers go out on the current link, so it has to be the one that
    // delivered this packet.
    gs_current_link = i;
    const uint16 cid = ReadUINT16LittleEndian(link.rxBuffer.data + 2);
    const int32 length = link.rxBuffer.length - 4;
    if (cid == 0x0001) {
      HandleSignalling(link.rxBuffer.data + 4, length);
    } else if (cid >= 0x0040) {
      HandleData(cid, link.rxBuffer.data + 4, length);
    }
    // Released after the handlers have finished, because they read directly from this buffer. CIDs
    // from 0x0002 to 0x003F have no handler and their packets are discarded here.
    link.rxBuffer.pktValid = 0;
    link.rxBuffer.length = 0;
  }
}

// Frees the slot without sending anything. Calling it again for a closed channel does nothing, so
// the timer, the peer and an error path may each end the same channel.
void L2CAP_CloseChannel(int32 channel) {
  if (channel < 0 || channel >= L2CAP_MAX_CHANNELS) return;
  L2CAPChannel_t& record = Channel(channel);
  if (record.channelState == L2_NOT_ALLOCATED) return;
  // The service hears of the end only if the channel was open, which matches its callback on
  // opening. It is told before the state changes, so the record is still intact during the call.
  if (record.channelState == L2_CHANNEL_OPEN &&
      (record.psmCode == L2CAP_SERVICE_OTAFWU || record.psmCode == L2CAP_SERVICE_OTAFWU_LEGACY))
    Owner()->OTAFWUChannelClosed(channel);
  StopTimer(channel);
  SetChannelState(channel, L2_NOT_ALLOCATED);
  record.aclIndex = L2CAP_NO_ACL_LINK;
}

void L2CAP_SendDisconnectionRequest(int32 channel) {
  if (channel < 0 || channel >= L2CAP_MAX_CHANNELS) return;
  uint8* out = SignalData();
  WriteUINT16LittleEndian(out, Channel(channel).remoteCID);
  WriteUINT16LittleEndian(out + 2, Channel(channel).localCID);
  SendSignal(L2CAP_DISCONNECTION_REQUEST, NewIdentifier(), 4, channel);
  // The channel stays allocated until the response arrives; without one the timer expires and
  // L2CAP_Run closes it.
  StartTimer(false, channel);
}

status_t L2CAP_SendData(const uint8* data, int32 length, int32 channel) {
  if (channel < 0 || channel >= L2CAP_MAX_CHANNELS || length < 0 || length > L2CAP_MAX_TX_PAYLOAD)
    return eSTAT_invalid_parameter;
  // Writes the destination CID itself, as SendPacket adds just the length. The packet goes out on
  // the current link and not on the one in the channel's record, so the caller must have made the
  // channel's link current.
  WriteUINT16LittleEndian(gs_tx.header + 2, Channel(channel).remoteCID);
  memcpy(gs_tx.payload, data, (size_t)length);
  SendPacket(length);
  return eSTAT_ok;
}
