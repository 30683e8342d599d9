/*
 * Decodes the parameter bytes of an HCI command, event or return parameter list by walking its
 * descriptions and handing the fields to the deriving class through ParameterDecoded. DecodeParams
 * picks the list; DecodeParamList evaluates the conditions, reads plain numbers itself and passes
 * other kinds to the Extract methods, which may come back to DecodeParams for a nested packet.
 * Readers report what they consumed through *remaining, and data moves on by that drop. Integer
 * fields pass through OutputIntegerParam, which checks them and records what later fields need:
 * values for rules and the last opcode. That state is reset when a list starts, nested ones
 * included.
 */
#include "hcidefdb/codec/hcidefdecoderbase.h"

#include <cstring>
#include <string>

#include "win32support/byteorder.h"
#include "hcidefdb/codec/codechooks.h"
#include "hcidefdb/hcidefdb.h"
#include "win32support/assertsupport.h"
#include "win32support/usererrorsupport.h"

bool g_allow_decode_errors = true;

namespace {
// Texts of this many characters or more are refused. ExtractByteArray tests the formatted length,
// so 5461 bytes (16382 characters) still pass and 5462 (16385) do not.
constexpr int32 cMaxTextLength = 16384;
// Room for the text of a field up to this size without an allocation: the
// longest HCI texts (names of 248 bytes) and byte arrays of up to 341 bytes.
constexpr size_t cScratchTextSize = 1024;

// Room for a field's text and its terminator: on the stack for the usual
// lengths, allocated only for longer ones.
class TextBuffer_t {
 public:
  explicit TextBuffer_t(size_t characters) {
    // The terminator needs one more place, hence >=: 1023 characters fit the scratch array, 1024
    // do not. The string is sized to the characters alone, since a std::string keeps a terminator
    // past its last character and writing a zero there is allowed.
    if (characters >= sizeof m_scratch) {
      m_allocated.resize(characters);
      m_text = m_allocated.data();
    }
  }
  char* Text() { return m_text; }

 private:
  char m_scratch[cScratchTextSize];
  std::string m_allocated;
  char* m_text = m_scratch;
};

int32 NumericWidth(int32 type) { return NumericTypeWidth(type); }

// Whether the name is "Status", compared in place: it is checked on every
// Command Complete.
inline bool IsStatusName(const char* name) {
  return name[0] == 'S' && name[1] == 't' && name[2] == 'a' && name[3] == 't' && name[4] == 'u' && name[5] == 's' &&
         name[6] == 0;
}

// A numeric field of that type and width (the bytes are there); signed types
// are sign-extended.
inline uint32 ReadNumber(int32 type, int32 width, const uint8* data) {
  // Types that need sign extension or big-endian order are picked by type, the others by width
  // alone. The cast through int8 or int16 spreads the sign bit: the byte 0xFB becomes 0xFFFFFFFB,
  // which the bounds check reads as -5.
  switch (type) {
    case eHCIPT_int8:
      return (uint32)(int32)(int8)data[0];
    case eHCIPT_int16:
      return (uint32)(int32)(int16)ReadUINT16LittleEndian(data);
    case eHCIPT_uint16_big_endian:
    case eHCIPT_lmpopcode16:
      return ReadUINT16BigEndian(data);
    case eHCIPT_uint32_big_endian:
      return ReadUINT32BigEndian(data);
    default:
      switch (width) {
        case 1:
          return data[0];
        case 2:
          return ReadUINT16LittleEndian(data);
        case 3:
          return (uint32)data[0] | (uint32)data[1] << 8 | (uint32)data[2] << 16;
        default:
          return ReadUINT32LittleEndian(data);
      }
  }
}
}  // namespace

// Callbacks through which conditions and value expressions read other fields. The decoder passes
// itself as extract_info, so the static functions can cast it back.
const ExtractFunctions_t HCIDefDecoderBase_t::c_extract_functions = {
    &HCIDefDecoderBase_t::DecoderParamValue, &HCIDefDecoderBase_t::DecoderParamString,
    &HIDDecoderCurrentRepDescHasIDs, nullptr, nullptr};

HCIDefDecoderBase_t::HCIDefDecoderBase_t()
    : m_use_decode_container(false),
      m_value_name_buffer(nullptr),
      m_value_name_capacity(0),
      m_have_opcode(false),
      m_last_opcode(0) {}

HCIDefDecoderBase_t::~HCIDefDecoderBase_t() { delete[] m_value_name_buffer; }

bool HCIDefDecoderBase_t::DecoderParamValue(const char* name, uint32* value, const void* extract_info) {
  const HCIDefDecoderBase_t* self = (const HCIDefDecoderBase_t*)extract_info;
  const std::vector<DecodedField_t>& fields = self->m_decoded_fields;
  // Beyond cMaxParams recorded fields the lookup fails as a whole, even for a name near the front.
  if (name == nullptr || fields.size() > (size_t)BTProtocolContainer_t::cMaxParams) return false;
  for (const DecodedField_t& field : fields) {
    // Comparing the first character spares the strcmp call for names that differ there. Recorded
    // names are not null: OutputIntegerParam stores an empty string for a nameless field.
    if (field.name[0] != name[0] || std::strcmp(field.name, name) != 0) continue;
    *value = field.value;
    return true;
  }
  return false;
}

// Decoded fields are kept as integers only: none has a text.
const char* HCIDefDecoderBase_t::DecoderParamString(const char* name, const void* extract_info) { return nullptr; }

// Most fields are integers: this is kept inline in the decode loop, the rarer
// parts (bounds worked out from other fields, value names) are calls.
__attribute__((always_inline)) inline status_t HCIDefDecoderBase_t::OutputIntegerParam(const HCIParamInfo_t& param,
                                                                                       uint32 value) {
  // Only bounds worked out from other fields are evaluated; the others are
  // the declared constants.
  const uint8 traits = param.DecodeTraits();
  uint32 min = param.MinAbsolute();
  uint32 max = param.MaxAbsolute();
  if (traits & HCIParamInfo_t::cDecodeBoundRules) {
    const status_t status = EvaluateBounds(param, &min, &max);
    if (!success(status)) return status;
  }
  const int32 type = param.Type();
  const bool is_signed = IsSignedType(type);
  // Signed values and bounds are compared as int32. Taken as unsigned, an int8 of -5 (0xFFFFFFFB)
  // would lie far above a maximum of 10 and be refused.
  if (is_signed ? ((int32)value < (int32)min || (int32)value > (int32)max) : (value < min || value > max))
    return eSTAT_value_out_of_bounds;

  const char* text = nullptr;
  if (traits & HCIParamInfo_t::cDecodeValueNames) {
    const status_t status = ValueText(param, value, &text);
    if (!success(status)) return status;
  }
  // Handed on after the bounds and name checks, so a value that fails either is not shown, but
  // before the error code test below, so a failing Status still reaches the deriving class.
  ParameterDecoded(param.Name(), value, 1, is_signed, text, param.Note());
  // The name is kept as a pointer, so the descriptions must outlive the decode.
  if (m_use_decode_container) m_decoded_fields.push_back({param.Name() != nullptr ? param.Name() : "", value});
  if (type == eHCIPT_opcode16) {
    m_have_opcode = true;
    m_last_opcode = (uint16)value;
  }
  // This applies to an errorcode8 field at any place in the list, not just to the leading Status.
  if (type == eHCIPT_errorcode8 && value != 0 && DecodingCommandComplete()) return eSTAT_command_complete_failed;
  return eSTAT_ok;
}

status_t HCIDefDecoderBase_t::DecodeParams(const HCICommandInfo_t* command, bool return_parameters,
                                           const HCIEventInfo_t* event, const uint8* data, int32* remaining) {
  // A command takes precedence; with a null command the event is dereferenced, so one of the two
  // must be given. The descriptions carry their own rules flag, which spares a ListHasRules scan
  // per decode.
  if (command != nullptr) {
    if (return_parameters)
      return DecodeParamList(command->CCParams(), true, command->CCParamsHaveRules(), data, remaining);
    return DecodeParamList(command->Params(), false, command->ParamsHaveRules(), data, remaining);
  }
  return DecodeParamList(event->Params(), false, event->ParamsHaveRules(), data, remaining);
}

bool HCIDefDecoderBase_t::ListHasRules(const List_t<HCIParamInfo_t>& params) {
  for (int32 i = 0; i < params.CountItems(); i++)
    if (params.ItemAt(i)->NeedsDecodeContainer()) return true;
  return false;
}

status_t HCIDefDecoderBase_t::DecodeParamList(const List_t<HCIParamInfo_t>& params, bool return_parameters,
                                              bool has_rules, const uint8* data, int32* remaining) {
  // Stale fields must not answer the rules of this list. A nested list clears them as well, so
  // parameters that follow it in the outer list no longer find the fields recorded before it.
  m_decoded_fields.clear();
  m_have_opcode = false;
  m_use_decode_container = has_rules;

  const int32 count = params.CountItems();
  if (return_parameters && count > 0) {
    // Return parameters open with their status, which ends the decode when it
    // reports a failure.
    const HCIParamInfo_t& first = *params.ItemAt(0);
    ASSERT_TEXT(first.Type() == eHCIPT_errorcode8, "param_index > 0 || param_info->Type() == eHCIPT_errorcode8");
    ASSERT_TEXT(first.Name() && IsStatusName(first.Name()),
                "param_index > 0 || strcmp( param_info->Name(), \"Status\" ) == 0");
  }
  for (int32 index = 0; index < count; index++) {
    const HCIParamInfo_t& param = *params.ItemAt(index);
    bool satisfied = true;
    // The trait stands for the three rarer cases below, so a plain parameter costs one test. A
    // parameter that has one of them without the trait would be read as an ordinary field.
    if (param.DecodeTraits() & HCIParamInfo_t::cDecodeConditional) {
      if (param.PresentIf() != nullptr) {
        bool present = true;
        if (!param.PresentIf()->Evaluate(&present, c_extract_functions, this)) return eSTAT_missing_parameter;
        // A parameter that is not present has no bytes: the next description reads from the same
        // place. One that is present but not enabled keeps its place, and its bytes are skipped
        // further down without being handed on.
        if (!present) continue;
      }
      if (param.EnabledIf() != nullptr) {
        bool enabled = true;
        if (!param.EnabledIf()->Evaluate(&enabled, c_extract_functions, this)) return eSTAT_missing_parameter;
        satisfied = enabled;
      }

      // The value comes from an expression over fields already decoded, so the list must have been
      // started with has_rules set. It gets the same checks and output as a field that was read,
      // while data and *remaining stay as they are.
      if (param.NotInBinaryMessage()) {
        if (!satisfied) continue;
        ASSERT_TEXT(m_use_decode_container, "m_use_decode_container");
        if (param.DecodeValue() == nullptr) {
          ASSERT_FAILED("expression");
          return eSTAT_exclusive_or_missing_construct;
        }
        uint32 value = 0;
        if (!param.DecodeValue()->Evaluate(&value, c_extract_functions, this)) {
          ASSERT_FAILED("expression->Evaluate( &value, c_extract_functions, this )");
          return eSTAT_unknown_error;
        }
        status_t status = OutputIntegerParam(param, value);
        if (!success(status)) return status;
        continue;
      }
    }

    // Plain numbers, most fields, are read here.
    const int32 width = satisfied ? NumericWidth(param.Type()) : 0;
    // The width is 0 for a disabled parameter and for kinds that are not plain numbers; both go on
    // to the readers below. The length test comes before the read, so a field cut short by the end
    // of the data gives no partial value.
    if (width > 0) {
      if (*remaining < width) return eSTAT_data_length_mismatch;
      const uint32 value = ReadNumber(param.Type(), width, data);
      *remaining -= width;
      data += width;
      status_t status = OutputIntegerParam(param, value);
      if (!success(status)) return status;
      continue;
    }
    // The other common kinds go straight to their readers.
    const int32 before = *remaining;
    status_t status;
    if (!satisfied)
      status = AddDisabledBytesToCommandBuffer(param, remaining);
    else if (IsBitfieldType(param.Type()))
      status = ExtractBitfield(param, remaining, data);
    else if (param.Type() == eHCIPT_bdaddr)
      status = ExtractBD_ADDR(param, remaining, data);
    else if (param.Type() == eHCIPT_aggregate_RETURN_PARAMETERS)
      status = ExtractReturnParameters(remaining, data);
    else
      status = ExtractParamInfoDataFromBuffer(param, remaining, data);
    if (!success(status)) return status;
    // A count that grew or went negative would move data outside the packet. An unchanged count is
    // valid: a bitfield above bit 0 leaves it alone so that the next field reads the same
    // container.
    if (*remaining > before || *remaining < 0) return eSTAT_invalid_parameter;
    data += before - *remaining;
  }
  return eSTAT_ok;
}

status_t HCIDefDecoderBase_t::DecodeDiagAggregate(const HCIParamInfo_t&, int32*, const uint8*) {
  ASSERT_FAILED("dynamic_cast<DiagDecoder_t*>(this) != NULL");
  return eSTAT_unknown_error;
}

const List_t<HCIEnumValue_t>* HCIDefDecoderBase_t::DiagLMPOpcodeNames() {
  ASSERT_FAILED("dynamic_cast<DiagDecoder_t*>(this) != NULL");
  // Null leaves ValueText without a list, so it gives the opcode no name instead of refusing it as
  // unknown.
  return nullptr;
}

// Replaces the absolute bounds with evaluated ones. If either cannot be evaluated, the decode ends
// with eSTAT_missing_parameter instead of comparing against a bound that was not worked out.
status_t HCIDefDecoderBase_t::EvaluateBounds(const HCIParamInfo_t& param, uint32* min, uint32* max) {
  if (!param.EvaluateMin(min, c_extract_functions, this)) {
    ASSERT_FAILED("param_info.EvaluateMin( &min, c_extract_functions, this )");
    return eSTAT_missing_parameter;
  }
  if (!param.EvaluateMax(max, c_extract_functions, this)) {
    ASSERT_FAILED("param_info.EvaluateMax( &max, c_extract_functions, this )");
    return eSTAT_missing_parameter;
  }
  return eSTAT_ok;
}

const char* HCIDefDecoderBase_t::BitmapText(const List_t<HCIEnumValue_t>& names, uint32 value) {
  // The buffer is made on first use and kept for later bitmaps, which spares an allocation per
  // field. Its 64 bytes hold 63 characters and the terminator.
  if (m_value_name_buffer == nullptr) {
    m_value_name_buffer = new char[64];
    m_value_name_capacity = 64;
  }
  // Bit names are a few characters: copied one at a time, the room grown
  // only when one does not fit (last is where the terminator must go).
  char* out = m_value_name_buffer;
  char* last = m_value_name_buffer + m_value_name_capacity - 1;
  for (int32 i = 0; i < names.CountItems(); i++) {
    const HCIEnumValue_t* entry = names.ItemAt(i);
    // An entry is shown when it shares a set bit with the value: 5 with entries A = 1, B = 2 and C
    // = 4 gives "A | C". Set bits without an entry are passed over, and a value of 0 gives an
    // empty text.
    if (entry->Name() == nullptr || (entry->Value() & value) == 0) continue;
    if (out != m_value_name_buffer) {
      // The separator needs three places before last; one growth adds 68, so a single call is
      // enough.
      if (last - out < 3) out = GrowValueNames(out, &last);
      *out++ = ' ';
      *out++ = '|';
      *out++ = ' ';
    }
    for (const char* name = entry->Name(); *name != 0; name++) {
      if (out == last) out = GrowValueNames(out, &last);
      *out++ = *name;
    }
  }
  *out = 0;
  return m_value_name_buffer;
}

char* HCIDefDecoderBase_t::GrowValueNames(char* out, char** last) {
  // The text has no terminator yet, so its length comes from the pointers, not from strlen. The
  // copy has to precede the delete. The first growth leads from 64 bytes to 132.
  const int32 length = (int32)(out - m_value_name_buffer);
  const int32 capacity = m_value_name_capacity + 68;
  char* grown = new char[capacity];
  std::memcpy(grown, m_value_name_buffer, (size_t)length);
  delete[] m_value_name_buffer;
  m_value_name_buffer = grown;
  m_value_name_capacity = capacity;
  *last = grown + capacity - 1;
  return grown + length;
}

status_t HCIDefDecoderBase_t::ValueText(const HCIParamInfo_t& param, uint32 value, const char** text_out) {
  // The first name of an enumeration value is the one shown; a bitmap shows
  // the names of all its bits that are set, joined by " | ".
  const int32 type = param.Type();
  const char* text = nullptr;
  bool enumeration = true;
  // The database names these two types. Both count as enumerations, so a code without a name there
  // is refused like an unlisted value.
  if (type == eHCIPT_errorcode8 || type == eHCIPT_opcode16) {
    text = type == eHCIPT_errorcode8 ? g_hcidef_db.ErrorCodeName(value) : g_hcidef_db.OpcodeName(value);
  } else {
    const List_t<HCIEnumValue_t>* names = param.Enum();
    bool bitmap = false;
    if (names == nullptr && param.Bitmap() != nullptr) {
      names = param.Bitmap();
      bitmap = true;
    }
    if (type == eHCIPT_lmpopcode8 || type == eHCIPT_lmpopcode16) {
      names = DiagLMPOpcodeNames();
      bitmap = false;
    }
    // A parameter without a name list skips the check at the end: its text stays null and the
    // status is ok. Bitmaps skip it too, so unnamed bits are no error.
    enumeration = names != nullptr && !bitmap;
    if (enumeration) {
      for (int32 i = 0; i < names->CountItems(); i++) {
        const HCIEnumValue_t* entry = names->ItemAt(i);
        if (entry->Name() == nullptr || entry->Value() != value) continue;
        text = entry->Name();
        break;
      }
    } else if (names != nullptr) {
      text = BitmapText(*names, value);
    }
  }
  // An enumeration value without a name (or with an empty one) is unknown.
  if (enumeration && (text == nullptr || text[0] == 0)) {
    SetStatusDetail(eSTAT_unrecognized_enum_name, " UNKNOWN VALUE %0u (%08X)", value, value);
    return eSTAT_unrecognized_enum_name;
  }
  *text_out = text;
  return eSTAT_ok;
}

status_t HCIDefDecoderBase_t::ExtractParamInfoDataFromBuffer(const HCIParamInfo_t& param, int32* remaining,
                                                             const uint8* data) {
  const int32 type = param.Type();
  // Numbers, addresses and bitfields are covered here as well, although DecodeParamList reads them
  // itself, so the dispatch also works when called directly.
  const int32 width = NumericWidth(type);
  if (width > 0) {
    if (*remaining < width) return eSTAT_data_length_mismatch;
    const uint32 value = ReadNumber(type, width, data);
    *remaining -= width;
    return OutputIntegerParam(param, value);
  }
  if (type == eHCIPT_bdaddr) return ExtractBD_ADDR(param, remaining, data);
  if (IsBitfieldType(type)) return ExtractBitfield(param, remaining, data);
  switch (type) {
    case eHCIPT_utf8_array:
    case eHCIPT_utf8_array_omit_pad_bytes:
      return ExtractString(param, remaining, data);
    case eHCIPT_uint8_array:
    case eHCIPT_uint8_array_little_endian:
    case eHCIPT_uint8_array_omit_pad_bytes:
      return ExtractByteArray(param, remaining, data);
    case eHCIPT_aggregate_RETURN_PARAMETERS:
      return ExtractReturnParameters(remaining, data);
    case eHCIPT_aggregate_HCI_COMMAND_PACKET:
      return ExtractHCICommandPacket(remaining, data);
    case eHCIPT_aggregate_DIAG_HCI_COMMAND_OR_EVENT:
    case eHCIPT_aggregate_LMP_MESSAGE:
      return DecodeDiagAggregate(param, remaining, data);
    case eHCIPT_aggregate_HID_REPORT:
      return HIDDecodeReport(this, remaining, data);
    default:
      ASSERT_FAILED("Unhandled parameter type in ExtractParamInfoDataFromBuffer");
      return eSTAT_unknown_error;
  }
}

// Writes nothing: the bytes of a disabled parameter are skipped by lowering *remaining, and
// DecodeParamList then moves data on.
status_t HCIDefDecoderBase_t::AddDisabledBytesToCommandBuffer(const HCIParamInfo_t& param, int32* remaining) {
  const int32 type = param.Type();
  int32 skip = NumericWidth(type);
  if (type == eHCIPT_bdaddr) {
    skip = 6;
  } else if (IsBitfieldType(type)) {
    // Same rule as in ExtractBitfield. With bits 15 to 12 disabled and 11 to 0 enabled, the first
    // field skips 0 bytes and the second still reads the same two.
    skip = param.BitfieldLSB() == 0 ? BitfieldContainerSize(type) : 0;
  } else if (type == eHCIPT_utf8_array || type == eHCIPT_uint8_array || type == eHCIPT_uint8_array_little_endian) {
    // Compared as unsigned before the cast, since a maximum above 0x7FFFFFFF would turn negative
    // and raise *remaining.
    if (param.MaxAbsolute() > (uint32)*remaining) return eSTAT_data_length_mismatch;
    skip = (int32)param.MaxAbsolute();
  } else if (type == eHCIPT_uint8_array_omit_pad_bytes || type == eHCIPT_utf8_array_omit_pad_bytes) {
    skip = 0;
  } else if (skip == 0) {
    ASSERT_FAILED("Unhandled parameter type in AddDisabledBytesToCommandBuffer");
    return eSTAT_unknown_error;
  }
  if (*remaining < skip) return eSTAT_data_length_mismatch;
  *remaining -= skip;
  return eSTAT_ok;
}

status_t HCIDefDecoderBase_t::ExtractBitfield(const HCIParamInfo_t& param, int32* remaining, const uint8* data) {
  const int32 type = param.Type();
  const int32 size = BitfieldContainerSize(type);
  // The whole container must be there even for a field of a few bits.
  if (*remaining < size) return eSTAT_data_length_mismatch;
  const bool big = BitfieldBigEndian(type);
  uint32 container;
  if (size == 1)
    container = data[0];
  else if (size == 2)
    container = big ? ReadUINT16BigEndian(data) : ReadUINT16LittleEndian(data);
  else
    container = big ? ReadUINT32BigEndian(data) : ReadUINT32LittleEndian(data);
  // The type is a bitfield type: its record holds the bit numbers.
  const int32 lsb = param.TypeRecord().u.bitfield.lsb;
  const int32 msb = param.TypeRecord().u.bitfield.msb;
  // For bits 15 to 12 of a container 0x2041, the shift by 12 gives 2 and the mask keeps four bits,
  // so the value is 2.
  const uint32 value = (container >> lsb) & MaskUINT32LSbitOn(msb - lsb + 1);
  // The field at bit 0 closes the container, so a list has to place it last among the fields that
  // share it; a field after it reads the bytes that follow.
  if (lsb == 0) *remaining -= size;
  return OutputIntegerParam(param, value);
}

status_t HCIDefDecoderBase_t::ExtractBD_ADDR(const HCIParamInfo_t& param, int32* remaining, const uint8* data) {
  if (*remaining < 6) return eSTAT_data_length_mismatch;
  // Twelve hex digits and the terminator. The address is handed on as text and not recorded, so
  // rules of later fields cannot read it.
  char text[13];
  BD_ADDRBytesToString(data, text);
  *remaining -= 6;
  ParameterDecoded(param.Name(), 0, 0, false, text, param.Note());
  return eSTAT_ok;
}

status_t HCIDefDecoderBase_t::ExtractString(const HCIParamInfo_t& param, int32* remaining, const uint8* data) {
  const bool omit_pad = param.Type() == eHCIPT_utf8_array_omit_pad_bytes;
  uint32 length = 0;
  // length is the part that may hold text, consumed what the field takes from the packet. Without
  // a valid length an unpadded string runs through its first zero, or to the end of the data. With
  // 10 bytes left and "abc" followed by a zero, both are 4 and 3 characters are shown.
  if (!param.EvaluateValidLength(&length, c_extract_functions, this)) {
    if (!omit_pad) return eSTAT_missing_parameter;
    const void* nul = std::memchr(data, 0, (size_t)*remaining);
    length = nul ? (uint32)((const uint8*)nul - data) + 1 : (uint32)*remaining;
  }
  uint32 consumed = param.MaxAbsolute();
  if (omit_pad) {
    if (length > (uint32)*remaining) length = (uint32)*remaining;
    consumed = length;
  }
  if (consumed > (uint32)*remaining) return eSTAT_data_length_mismatch;
  // Tested before length is cut to the field, so an oversized valid length is refused even where
  // the field itself is short.
  if (length >= (uint32)cMaxTextLength) return eSTAT_value_out_of_bounds;
  if (length > consumed) length = consumed;
  // The text also ends at a carriage return or line feed, which keeps it on one line. The bytes
  // behind that point still count as consumed.
  uint32 shown = 0;
  while (shown < length && data[shown] != 0 && data[shown] != '\r' && data[shown] != '\n') shown++;
  TextBuffer_t buffer(shown);
  char* text = buffer.Text();
  std::memcpy(text, data, shown);
  text[shown] = 0;
  *remaining -= (int32)consumed;
  ParameterDecoded(param.Name(), 0, 0, false, text, param.Note());
  return eSTAT_ok;
}

status_t HCIDefDecoderBase_t::ExtractByteArray(const HCIParamInfo_t& param, int32* remaining, const uint8* data) {
  const bool omit_pad = param.Type() == eHCIPT_uint8_array_omit_pad_bytes;
  uint32 count = 0;
  if (!param.EvaluateValidLength(&count, c_extract_functions, this)) {
    if (!omit_pad) return eSTAT_missing_parameter;
    count = (uint32)*remaining;
  }
  uint32 consumed = param.MaxAbsolute();
  if (omit_pad) {
    if (count > (uint32)*remaining) count = (uint32)*remaining;
    consumed = count;
  }
  if (consumed > (uint32)*remaining) return eSTAT_data_length_mismatch;
  if (count > consumed) count = consumed;
  // Two digits and a blank per byte, less the last blank: 3 bytes give 8 characters. A count of 0
  // is tested apart because 0 * 3 - 1 would wrap to the largest uint32.
  if (count > 0 && count * 3 - 1 >= (uint32)cMaxTextLength) return eSTAT_value_out_of_bounds;
  const uint32 characters = count > 0 ? count * 3 - 1 : 0;
  TextBuffer_t buffer(characters);
  char* text = buffer.Text();
  // Little-endian arrays are shown from the last valid byte back: 01 02 03 gives "03 02 01". The
  // reversal spans count, not consumed, so padding stays out of the text.
  const bool reversed = param.Type() == eHCIPT_uint8_array_little_endian;
  for (uint32 i = 0; i < count; i++) {
    FormatHexByte(&text[3 * i], data[reversed ? count - 1 - i : i]);
    if (i + 1 < count) text[3 * i + 2] = ' ';
  }
  text[characters] = 0;
  *remaining -= (int32)consumed;
  ParameterDecoded(param.Name(), 0, 0, false, text, param.Note());
  return eSTAT_ok;
}

status_t HCIDefDecoderBase_t::ExtractReturnParameters(int32* remaining, const uint8* data) {
  // The command comes from the opcode field decoded before, never from bytes
  // that need not belong to this packet.
  if (!m_have_opcode) return eSTAT_invalid_opcode;
  const uint16 opcode = m_last_opcode;
  // Opcode 0 is accepted without a lookup; bytes that follow it are not consumed and stay in
  // *remaining.
  if (opcode == 0) return eSTAT_ok;
  const HCICommandInfo_t* command = g_hcidef_db.FindCommand(opcode);
  if (command == nullptr) return eSTAT_invalid_opcode;
  return DecodeParams(command, true, nullptr, data, remaining);
}

status_t HCIDefDecoderBase_t::ExtractHCICommandPacket(int32* remaining, const uint8* data) {
  if (*remaining < 3) return eSTAT_data_length_mismatch;
  const uint16 opcode = ReadUINT16LittleEndian(data);
  // The embedded packet gets a counter of its own. The outer *remaining drops by the whole packet
  // at once, so bytes its parameters leave over are not taken for fields of the outer list.
  int32 length = data[2] > 252 ? 252 : data[2];
  *remaining -= 3;
  if (*remaining < length) return eSTAT_data_length_mismatch;
  *remaining -= length;
  const HCICommandInfo_t* command = g_hcidef_db.FindCommand(opcode);
  if (command == nullptr) return eSTAT_invalid_opcode;
  // Handed on directly, so neither the bounds and name checks nor the opcode record of
  // OutputIntegerParam apply to it.
  ParameterDecoded("opcode", opcode, 1, false, command->Name(), nullptr);
  status_t status = DecodeParams(command, false, nullptr, data + 3, &length);
  // Parameters that need more than the packet's length land here. The fields read before that have
  // been handed on already; the marker follows them and the outer list goes on.
  if (status == eSTAT_data_length_mismatch) {
    ParameterDecoded("<<<TRUNCATED>>>", 0, 0, false, "The HCI command packet was legitimately truncated", nullptr);
    return eSTAT_ok;
  }
  return status;
}
