/*
 * Records the decoder's callbacks as a flat list of fields plus one shared text buffer, then plays
 * them back to other targets. Start must come before ReplayTo, which runs the decoder only if that
 * has not happened since.
 */
#include "btclientserver/btdecodedevent.h"

#include <cstring>

#include "win32support/usererrorsupport.h"

void DecodedHCIEvent_t::Start(const uint8* event, int32 length) {
  m_event = event;
  m_length = event != nullptr && length > 0 ? length : 0;
  m_decoded = false;
}

void DecodedHCIEvent_t::Forget() {
  m_event = nullptr;
  m_length = 0;
  m_decoded = false;
}

bool DecodedHCIEvent_t::Holds(const uint8* event, int32 length) const {
  if (m_event == nullptr || event == nullptr || length != m_length) return false;
  return event == m_event || std::memcmp(event, m_event, (size_t)length) == 0;
}

// Returns an offset, not a pointer, because the buffer may move as it grows. The terminator is
// copied too: "Status" at 0 puts the next text at 7.
uint32 DecodedHCIEvent_t::Keep(const char* text) {
  if (text == nullptr) return cNoText;
  const uint32 offset = (uint32)m_texts.size();
  m_texts.append(text, std::strlen(text) + 1);
  return offset;
}

void DecodedHCIEvent_t::HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                                        const char* note) {
  // The decoder's texts live only during the call (a name may be built in
  // its own buffer): each is copied.
  m_fields.push_back({Keep(name), Keep(text), Keep(note), value, count, is_signed});
}

void DecodedHCIEvent_t::Decode() {
  m_fields.clear();
  m_texts.clear();
  m_decode_count++;
  m_status = DecodeEvent(m_event, m_length);
  m_detail = TakeStatusDetail(m_status);
  // Set even when decoding failed, so later replays reuse the status and the fields gathered
  // before the error.
  m_decoded = true;
}

status_t DecodedHCIEvent_t::ReplayTo(HCIDecoder_t& target) {
  if (!m_decoded) Decode();
  for (const Field_t& field : m_fields)
    target.HCIFieldDecoded(TextAt(field.name), field.value, field.count, field.is_signed, TextAt(field.text),
                           TextAt(field.note));
  // Passing the detail through "%s" keeps percent signs in it from being read as formats.
  if (!success(m_status) && !m_detail.empty()) SetStatusDetail(m_status, "%s", m_detail.c_str());
  return m_status;
}
