// The hooks through which the L2CAP, over-the-air update and test code give
// the packet decoder their own decoders (the diagnostics ones live in
// src/diagnostics); a hook nobody set answers eSTAT_unsupported_protocol_feature.
#include "btclientserver/btpacketdecoderhooks.h"

namespace {
// Both stay null until SetL2CAPDecoderHooks runs; the forwarders test their pointer on every call,
// so decoding may start before installation.
L2CAPSignallingDecoderHook_t g_l2cap_signalling_decoder = nullptr;
PSMNameHook_t g_psm_name = nullptr;
}  // namespace
// Both hooks are replaced together; a null argument puts that one back on its fallback.
void SetL2CAPDecoderHooks(L2CAPSignallingDecoderHook_t signalling, PSMNameHook_t psm_name) {
  g_l2cap_signalling_decoder = signalling;
  g_psm_name = psm_name;
}
status_t PacketDecodeL2CAPSignalling(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size) {
  return g_l2cap_signalling_decoder != nullptr ? g_l2cap_signalling_decoder(decoder, bytes, size)
                                               : eSTAT_unsupported_protocol_feature;
}
namespace {
OTAFWUDecoderHook_t g_otafwu_decoder = nullptr;
}  // namespace
void SetOTAFWUDecoderHook(OTAFWUDecoderHook_t hook) { g_otafwu_decoder = hook; }
status_t PacketDecodeOTAFWU(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size) {
  return g_otafwu_decoder != nullptr ? g_otafwu_decoder(decoder, bytes, size) : eSTAT_unsupported_protocol_feature;
}
// Null has two sources, no hook or a hook that returned null for this PSM, and the caller cannot
// tell them apart.
const char* PacketDecoderPSMName(uint16 psm) { return g_psm_name != nullptr ? g_psm_name(psm) : nullptr; }
namespace {
TestResultsDecoder_t g_test_results_decoders[4] = {};
}
void SetTestResultsDecoder(uint16 data_context, TestResultsDecoder_t decoder) {
  // Context 0x102 goes to slot 2. A context outside the four slots is dropped without a report,
  // and a second registration replaces the first.
  if (data_context >= 0x100 && data_context <= 0x103) g_test_results_decoders[data_context - 0x100] = decoder;
}
status_t PacketDecodeTestResults(BTPacketDecoder_t* decoder, uint16 data_context, const uint8* bytes, int32 size,
                                 bool render) {
  // The range test guards the index: context 0x104 yields null instead of reading past the table.
  const TestResultsDecoder_t own =
      data_context >= 0x100 && data_context <= 0x103 ? g_test_results_decoders[data_context - 0x100] : nullptr;
  return own != nullptr ? own(decoder, data_context, bytes, size, render) : eSTAT_unsupported_protocol_feature;
}
