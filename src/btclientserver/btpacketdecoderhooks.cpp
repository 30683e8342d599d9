// TEMPORARY STUB: the L2CAP, HID, over-the-air update and test code replaces
// these bodies with its own decoders (the diagnostics hooks live in
// src/diagnostics).
#include "btclientserver/btpacketdecoderhooks.h"

namespace {
}

status_t PacketDecodeL2CAPSignalling(BTPacketDecoder_t*, const uint8*, int32) { return eSTAT_unsupported_protocol_feature; }
status_t PacketDecodeHIDTransaction(BTPacketDecoder_t*, const uint8*, int32) { return eSTAT_unsupported_protocol_feature; }
status_t PacketDecodeOTAFWU(BTPacketDecoder_t*, const uint8*, int32) { return eSTAT_unsupported_protocol_feature; }
const char* PacketDecoderPSMName(uint16) { return nullptr; }
const char* ReportDescriptorName(const ReportDescriptor_t*) { return nullptr; }
const uint8* ReportDescriptorData(const ReportDescriptor_t*, int32* size) {
  *size = 0;
  return nullptr;
}
status_t PacketDecodeTestResults(BTPacketDecoder_t*, uint16, const uint8*, int32, bool) { return eSTAT_unsupported_protocol_feature; }
