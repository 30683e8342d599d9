// TEMPORARY STUB: the diagnostics, L2CAP, HID, over-the-air update and test
// code replaces these bodies with its own decoders.
#include "btclientserver/btpacketdecoderhooks.h"

namespace {
constexpr status_t cUnsupported = (status_t)0xE0010057;  // "Unsupported protocol feature"
}

status_t PacketDecodeDiagCommand(BTPacketDecoder_t*, const uint8*, int32) { return cUnsupported; }
status_t PacketDecodeDiagEvent(BTPacketDecoder_t*, const uint8*, int32) { return cUnsupported; }
status_t PacketDecodeDiagRunningCounts(BTPacketDecoder_t*, const uint8*, int32) { return cUnsupported; }
bool PacketDecoderInLMPMessage(const BTPacketDecoder_t*) { return false; }
status_t PacketDecodeL2CAPSignalling(BTPacketDecoder_t*, const uint8*, int32) { return cUnsupported; }
status_t PacketDecodeHIDTransaction(BTPacketDecoder_t*, const uint8*, int32) { return cUnsupported; }
status_t PacketDecodeOTAFWU(BTPacketDecoder_t*, const uint8*, int32) { return cUnsupported; }
const char* PacketDecoderPSMName(uint16) { return nullptr; }
const char* ReportDescriptorName(const ReportDescriptor_t*) { return nullptr; }
const uint8* ReportDescriptorData(const ReportDescriptor_t*, int32* size) {
  *size = 0;
  return nullptr;
}
status_t PacketDecodeTestResults(BTPacketDecoder_t*, uint16, const uint8*, int32, bool) { return cUnsupported; }
