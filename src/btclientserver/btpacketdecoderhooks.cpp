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
namespace {
TestResultsDecoder_t g_test_results_decoders[4] = {};
}
void SetTestResultsDecoder(uint16 data_context, TestResultsDecoder_t decoder) {
  if (data_context >= 0x100 && data_context <= 0x103) g_test_results_decoders[data_context - 0x100] = decoder;
}
status_t PacketDecodeTestResults(BTPacketDecoder_t* decoder, uint16 data_context, const uint8* bytes, int32 size,
                                 bool render) {
  const TestResultsDecoder_t own =
      data_context >= 0x100 && data_context <= 0x103 ? g_test_results_decoders[data_context - 0x100] : nullptr;
  return own != nullptr ? own(decoder, data_context, bytes, size, render) : eSTAT_unsupported_protocol_feature;
}
