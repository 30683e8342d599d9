#pragma once
// What the packet decoder calls in the diagnostics, L2CAP, HID, update and
// test subsystems. Each decoder reports its fields through the matching field
// callback of the packet decoder (DiagFieldDecoded, L2CAPFieldDecoded,
// HIDFieldDecoded, OTAFWUFieldDecoded, RunningCountDecoded, OutputNamedValue)
// and returns a status; until a subsystem exists its hooks answer
// eSTAT_unsupported_protocol_feature ("Unsupported protocol feature"), which the log shows as the
// packet's error line after its raw bytes.
#include "win32support/supportdefs.h"

class BTPacketDecoder_t;
class ReportDescriptor_t;

// A diagnostics command (bytes, size) and a diagnostics event (63 bytes, or 3
// bytes starting 02).
status_t PacketDecodeDiagCommand(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size);
status_t PacketDecodeDiagEvent(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size);
// Running counts: [diagnostics opcode] then 8-byte big-endian counters, each
// through RunningCountDecoded.
status_t PacketDecodeDiagRunningCounts(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size);
// True while the diagnostics decoder is decoding the parameters of an LMP
// message (their lines are indented by four spaces).
bool PacketDecoderInLMPMessage(const BTPacketDecoder_t* decoder);

// The L2CAP payload of the signalling channel.
status_t PacketDecodeL2CAPSignalling(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size);
// A HID transaction; the descriptor is the packet's report descriptor (or none).
status_t PacketDecodeHIDTransaction(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size);
// An over-the-air firmware update packet.
status_t PacketDecodeOTAFWU(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size);
// The update subsystem's packet decoder, installed at start-up.
typedef status_t (*OTAFWUDecoderHook_t)(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size);
void SetOTAFWUDecoderHook(OTAFWUDecoderHook_t hook);
// The display text of a PSM, or null when it has none.
const char* PacketDecoderPSMName(uint16 psm);
// The L2CAP layer's signalling decoder and PSM names, installed at start-up.
typedef status_t (*L2CAPSignallingDecoderHook_t)(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size);
typedef const char* (*PSMNameHook_t)(uint16 psm);
void SetL2CAPDecoderHooks(L2CAPSignallingDecoderHook_t signalling, PSMNameHook_t psm_name);

// The name and bytes of a HID report descriptor (null and 0 when it has none).
const char* ReportDescriptorName(const ReportDescriptor_t* descriptor);
const uint8* ReportDescriptorData(const ReportDescriptor_t* descriptor, int32* size);

// The named values of a test status record (contexts 0x0100 to 0x0103) whose
// size has been checked; only the calls are made when not rendering.
status_t PacketDecodeTestResults(BTPacketDecoder_t* decoder, uint16 data_context, const uint8* bytes, int32 size,
                                 bool render);
// The decoder of one of those contexts, registered by its subsystem (the
// throughput and SCO tests); a context without one answers
// eSTAT_unsupported_protocol_feature.
typedef status_t (*TestResultsDecoder_t)(BTPacketDecoder_t* decoder, uint16 data_context, const uint8* bytes,
                                         int32 size, bool render);
void SetTestResultsDecoder(uint16 data_context, TestResultsDecoder_t decoder);
