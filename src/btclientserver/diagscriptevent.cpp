/*
 * Turns a diagnostics message into named parameters of an event container, by running a decoder
 * whose field callback writes into that container.
 */
#include "btclientserver/diagscriptevent.h"

#include "diagnostics/diagdecoder.h"

namespace {
class EventDiagDecoder_t : public DiagDecoder_t {
 public:
  explicit EventDiagDecoder_t(BTProtocolContainer_t* event) : m_event(event) {}
  void DiagFieldDecoded(const char* name, uint32 value, bool has_value, const char* text,
                        const char* extra) override {
    if (name == nullptr) return;
    // A field with both a text and a number keeps both under one name; one with neither adds
    // nothing.
    if (has_value && text != nullptr)
      m_event->AddStringAndIntParameter(name, text, value, false);
    else if (has_value)
      m_event->AddIntParameter(name, value, false);
    else if (text != nullptr)
      m_event->AddStringParameter(name, text);
  }

 private:
  // Borrowed from the caller and not deleted here.
  BTProtocolContainer_t* m_event;
};
}  // namespace

status_t DecodeDiagScriptEvent(const uint8* packet, int32 length, BTProtocolContainer_t* event) {
  EventDiagDecoder_t decoder(event);
  return decoder.DecodeDiagEvent(packet, length < c_diag_message_size ? length : c_diag_message_size);
}
