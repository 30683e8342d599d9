// The packet decoder's diagnostics hooks: diagnostics commands, events and
// running-counts records of the log, decoded by the diagnostics decoder with
// the packet decoder's field output.
#include <cstring>

#include "btclientserver/btpacketdecoder.h"
#include "btclientserver/btpacketdecoderhooks.h"
#include "diagnostics/diagdecoder.h"

namespace {

class PacketDiagDecoder_t : public DiagDecoder_t {
 public:
  explicit PacketDiagDecoder_t(BTPacketDecoder_t* target) : m_target(target), m_outer(s_active) { s_active = this; }
  ~PacketDiagDecoder_t() override { s_active = m_outer; }
  void DiagFieldDecoded(const char* name, uint32 value, bool has_value, const char* text,
                        const char* extra) override {
    m_target->DiagFieldDecoded(name, value, has_value, text, extra);
  }
  void RunningCountDecoded(const char* name, uint64 value, const char* extra) override {
    m_target->RunningCountDecoded(name, value, extra);
  }
  static bool InLMP(const BTPacketDecoder_t* decoder) {
    for (const PacketDiagDecoder_t* active = s_active; active != nullptr; active = active->m_outer)
      if (active->m_target == decoder) return active->InLMPMessage();
    return false;
  }

 private:
  BTPacketDecoder_t* m_target;
  PacketDiagDecoder_t* m_outer;
  // The decoders at work on this thread (log writer and log window decode on
  // different threads).
  static thread_local PacketDiagDecoder_t* s_active;
};
thread_local PacketDiagDecoder_t* PacketDiagDecoder_t::s_active = nullptr;

}  // namespace

status_t PacketDecodeDiagCommand(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size) {
  PacketDiagDecoder_t diag(decoder);
  return diag.DecodeDiagCommand(bytes, size);
}

status_t PacketDecodeDiagEvent(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size) {
  PacketDiagDecoder_t diag(decoder);
  return diag.DecodeDiagEvent(bytes, size < c_diag_message_size ? size : c_diag_message_size);
}

status_t PacketDecodeDiagRunningCounts(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size) {
  PacketDiagDecoder_t diag(decoder);
  return diag.DecodeDiagRunningCounts(bytes, size);
}

bool PacketDecoderInLMPMessage(const BTPacketDecoder_t* decoder) { return PacketDiagDecoder_t::InLMP(decoder); }
