#pragma once
// Walks the parameter descriptions of a command or event over packet bytes and
// hands each field, in packet order, to the deriving class. Never reads past
// the remaining count it is given.
#include "btprotocol/btprotocolcontainer.h"
#include "hcidefdb/hcicommandinfo.h"
#include "hcidefdb/hcieventinfo.h"
#include "hcidefdb/hciexpression.h"
#include "win32support/supportdefs.h"

#include <vector>

// Decoded events show their raw bytes, and bytes left over after an event's
// parameters are no error, while this is set (from the machine-wide setting).
extern bool g_allow_decode_errors;

class HCIDefDecoderBase_t {
 public:
  HCIDefDecoderBase_t();
  virtual ~HCIDefDecoderBase_t();
  HCIDefDecoderBase_t(const HCIDefDecoderBase_t&) = delete;
  HCIDefDecoderBase_t& operator=(const HCIDefDecoderBase_t&) = delete;

  // One field: the number (0 for text fields), count 1 for a numeric field and
  // 0 for a text-only one, the text (valid only during the call) and the note.
  virtual void ParameterDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                                const char* note) = 0;
  virtual bool DecodingCommandComplete() = 0;

  // With a command and the flag: its CC parameters; with a command alone: its
  // parameters; without a command: the event's. *remaining drops by the bytes
  // consumed.
  status_t DecodeParams(const HCICommandInfo_t* command, bool return_parameters, const HCIEventInfo_t* event,
                        const uint8* data, int32* remaining);
  status_t DecodeEventParams(const HCIEventInfo_t* event, const uint8* data, int32* remaining) {
    return DecodeParams(nullptr, false, event, data, remaining);
  }
  status_t DecodeCommandParams(const HCICommandInfo_t* command, const uint8* data, int32* remaining) {
    return DecodeParams(command, false, nullptr, data, remaining);
  }

  static bool DecoderParamValue(const char* name, uint32* value, const void* extract_info);
  static const char* DecoderParamString(const char* name, const void* extract_info);
  static const ExtractFunctions_t c_extract_functions;

 protected:
  status_t DecodeParamList(const List_t<HCIParamInfo_t>& params, bool return_parameters, const uint8* data,
                           int32* remaining) {
    return DecodeParamList(params, return_parameters, ListHasRules(params), data, remaining);
  }
  // has_rules: a parameter of the list has a rule that reads others.
  status_t DecodeParamList(const List_t<HCIParamInfo_t>& params, bool return_parameters, bool has_rules,
                           const uint8* data, int32* remaining);
  static bool ListHasRules(const List_t<HCIParamInfo_t>& params);
  // Checks, names and hands on one integer field. The path of most fields:
  // defined inline in the decoder's source file, for its calls there.
  status_t OutputIntegerParam(const HCIParamInfo_t& param, uint32 value);
  // The parts of an integer field that only some parameters need: bounds
  // worked out from other fields, and the name of the value.
  status_t EvaluateBounds(const HCIParamInfo_t& param, uint32* min, uint32* max);
  status_t ValueText(const HCIParamInfo_t& param, uint32 value, const char** text);
  status_t ExtractParamInfoDataFromBuffer(const HCIParamInfo_t& param, int32* remaining, const uint8* data);
  status_t AddDisabledBytesToCommandBuffer(const HCIParamInfo_t& param, int32* remaining);
  status_t ExtractBitfield(const HCIParamInfo_t& param, int32* remaining, const uint8* data);
  status_t ExtractBD_ADDR(const HCIParamInfo_t& param, int32* remaining, const uint8* data);
  status_t ExtractString(const HCIParamInfo_t& param, int32* remaining, const uint8* data);
  status_t ExtractByteArray(const HCIParamInfo_t& param, int32* remaining, const uint8* data);
  status_t ExtractReturnParameters(int32* remaining, const uint8* data);
  status_t ExtractHCICommandPacket(int32* remaining, const uint8* data);
  // The names of the bits of a bitmap that are set, joined by " | ", in the
  // decoder's text room (valid until the next bitmap).
  const char* BitmapText(const List_t<HCIEnumValue_t>& names, uint32 value);
  // More room for those names: out (the end of the text so far) and last
  // (the end of the room) are moved into the new room.
  char* GrowValueNames(char* out, char** last);
  // The tunnelled kinds of the diagnostics channel (an HCI command or event,
  // an LMP message) and the names of LMP opcodes: the diagnostics decoder has
  // them; met by a decoder of another kind they are a fault of the definition.
  virtual status_t DecodeDiagAggregate(const HCIParamInfo_t& param, int32* remaining, const uint8* data);
  virtual const List_t<HCIEnumValue_t>* DiagLMPOpcodeNames();

  // The integer fields decoded so far, while a later field's condition or
  // value needs them: looked up by name, the first of a name counts, as in a
  // parameter container (which would check its whole content on every
  // lookup). No more than a container holds are looked at.
  struct DecodedField_t {
    const char* name;
    uint32 value;
  };
  bool m_use_decode_container;
  std::vector<DecodedField_t> m_decoded_fields;
  char* m_value_name_buffer;
  int32 m_value_name_capacity;
  // The last opcode field of the description being decoded: the command whose
  // return parameters follow it in a Command Complete event.
  bool m_have_opcode;
  uint16 m_last_opcode;
};
