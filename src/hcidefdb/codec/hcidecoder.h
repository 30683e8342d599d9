#pragma once
// HCI events and commands: the packet header, the lookup in the HCI database
// and then the fields of the description.
#include "hcidefdb/codec/hcidefdecoderbase.h"

class HCIDecoder_t : public HCIDefDecoderBase_t {
 public:
  void ParameterDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                        const char* note) override {
    HCIFieldDecoded(name, value, count, is_signed, text, note);
  }
  bool DecodingCommandComplete() override { return m_decoding_command_complete; }
  virtual void HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                               const char* note) = 0;

  // packet: event code, parameter length, parameters; length is the number of
  // bytes received. A header that claims more than was received fails with
  // eSTAT_data_length_mismatch.
  status_t DecodeEvent(const uint8* packet, int32 length);
  // packet: opcode (little-endian), parameter length, parameters.
  status_t DecodeCommand(const uint8* packet, int32 length);

 private:
  bool m_decoding_command_complete = false;
};
