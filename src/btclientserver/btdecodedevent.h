#pragma once
// One received HCI event decoded once for everyone who wants its fields: the
// script clients build their event containers from it and the packet log its
// named values, instead of each running the decoder over the same bytes.
//
// The decoder's result depends only on the bytes and the definitions, so the
// fields are kept as it handed them over (names, numbers, texts and notes in
// its order, then its status) and handed on in the same order and form. The
// decode runs on the first request for it; an event nobody decodes costs
// nothing. Server thread only.
#include <string>
#include <vector>

#include "hcidefdb/codec/hcidecoder.h"
#include "win32support/supportdefs.h"

class DecodedHCIEvent_t : private HCIDecoder_t {
 public:
  DecodedHCIEvent_t() = default;

  // The event whose fields are asked for next (not copied: the bytes must
  // stay until Forget). Nothing is decoded yet.
  void Start(const uint8* event, int32 length);
  // No event: Holds answers false until the next Start.
  void Forget();
  // Whether these are the bytes of the current event (same length and
  // content: a logged packet holds a copy of them).
  bool Holds(const uint8* event, int32 length) const;

  // Hands the event's fields to target's HCIFieldDecoded, in the decoder's
  // order, decoding them first if nobody has yet; the decoder's status, with
  // the decoder's status detail set again for it (each target that makes the
  // status's text shows the detail of this event, none shows it later).
  status_t ReplayTo(HCIDecoder_t& target);

  // Tests: how often the decoder ran.
  int32 DecodeCount() const { return m_decode_count; }

 private:
  void HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                       const char* note) override;
  void Decode();

  static constexpr uint32 cNoText = 0xFFFFFFFFu;
  struct Field_t {
    uint32 name;  // offsets into m_texts, or cNoText
    uint32 text;
    uint32 note;
    uint32 value;
    int32 count;
    bool is_signed;
  };
  uint32 Keep(const char* text);
  const char* TextAt(uint32 offset) const { return offset == cNoText ? nullptr : m_texts.data() + offset; }

  const uint8* m_event = nullptr;
  int32 m_length = 0;
  bool m_decoded = false;
  status_t m_status = eSTAT_ok;
  std::string m_detail;  // the decoder's status detail for m_status
  // Kept between events, so that decoding allocates nothing once warm.
  std::vector<Field_t> m_fields;
  std::string m_texts;
  int32 m_decode_count = 0;
};
