/*
 * Connects the update decoder to the packet log: the registered hook builds an adapter around the
 * caller's packet decoder, and the adapter passes each decoded field on to it.
 */
#include "otafwuprofile/otafwulogdecoder.h"

#include "btclientserver/btpacketdecoder.h"
#include "btclientserver/btpacketdecoderhooks.h"
#include "otafwuprofile/otafwudecoder.h"

namespace {

// The update decoder on the packet decoder's fields.
class PacketOTAFWUDecoder_t : public OTAFWUDecoder_t {
 public:
  explicit PacketOTAFWUDecoder_t(BTPacketDecoder_t* decoder) : m_decoder(decoder) {}

 protected:
  void OTAFWUFieldDecoded(const char* name, uint32 value, bool has_value, const char* text) override {
    m_decoder->OTAFWUFieldDecoded(name, value, has_value, text);
  }

 private:
  // Not owned; the adapter lives on the stack for one decode call.
  BTPacketDecoder_t* m_decoder;
};

status_t DecodeOTAFWUForLog(BTPacketDecoder_t* decoder, const uint8* bytes, int32 size) {
  PacketOTAFWUDecoder_t otafwu(decoder);
  return otafwu.DecodeOTAFWUPacket(bytes, size);
}

}  // namespace

void RegisterOTAFWUDecoder() { SetOTAFWUDecoderHook(DecodeOTAFWUForLog); }
