/*
 * Encodes the named parameters of a request into the buffer of an HCI command, in the order of the
 * command's descriptions. AddParamsToCommandBuffer evaluates the conditions and sends the
 * parameters that apply to a writer, which finds the value in the container, checks it and writes
 * at output + *count. A Context_t carries buffer, count and lookup info through these calls. Rules
 * that depend on other parameters come back through EncoderParamValue and EncoderParamString,
 * which read the same container and mark entries in the shared used array.
 */
#include "hcidefdb/codec/hcidefencoderbase.h"

#include <cstring>

#include "win32support/byteorder.h"
#include "hcidefdb/codec/codechooks.h"
#include "hcidefdb/hcidefdb.h"
#include "win32support/assertsupport.h"

namespace {
// Room for one name and its terminator: 99 characters fit, longer ones give
// eSTAT_enum_name_too_long.
constexpr int32 cNameBufferSize = 100;

// Bytes a numeric type takes (0 for the others); an address counts as one here.
int32 NumericWidth(int32 type) { return type == eHCIPT_bdaddr ? 6 : NumericTypeWidth(type); }

// A number, read as signed for the signed types ("-5" is the int8 -5).
bool ConvertNumber(const char* text, int32 type, uint32* value) {
  // A text without a minus sign takes the unsigned conversion for signed types too. A negative
  // number is kept as its 32-bit pattern, -5 as 0xFFFFFFFB, and later checks cast it back to
  // int32.
  if (IsSignedType(type) && text[0] == '-') {
    int32 signed_value = 0;
    if (!ConvertStringToINT32(text, signed_value)) return false;
    *value = (uint32)signed_value;
    return true;
  }
  return ConvertStringToUINT32(text, *value);
}
}  // namespace

// What the writers share during one encode. count points at the caller's counter and is also the
// write position; info is the part that expressions receive as extract_info.
struct HCIDefEncoderBase_t::Context_t {
  EncoderExtractInfo_t info;
  uint8* output;
  int32 capacity;
  int32* count;
};

const ExtractFunctions_t HCIDefEncoderBase_t::c_extract_functions = {
    &HCIDefEncoderBase_t::EncoderParamValue, &HCIDefEncoderBase_t::EncoderParamString,
    &HIDEncoderCurrentRepDescHasIDs, &ConfigDataReleaseParameter, &ConfigDataSDPDBAttrDataOffset};

// Holds copies of its own, so an entry does not depend on the buffer or the descriptions
// afterwards. Without a name it keeps the offset, length and flag alone.
EncodedParam_t::EncodedParam_t(const char* name_in, int32 offset_in, int32 length_in, uint8 flag_in,
                               const char* text_in, const uint8* bytes_in)
    : offset(offset_in), length(length_in), name(nullptr), text(nullptr), bytes(nullptr), flag(flag_in) {
  if (name_in == nullptr) return;
  name = DuplicateString(name_in);
  if (text_in != nullptr) text = DuplicateString(text_in);
  if (bytes_in != nullptr && length_in > 0) {
    bytes = new uint8[length_in];
    std::memcpy(bytes, bytes_in, (size_t)length_in);
  }
}

EncodedParam_t::~EncodedParam_t() {
  delete[] name;
  delete[] text;
  delete[] bytes;
}

status_t HCIDefEncoderBase_t::AddParamsToCommandBuffer(const HCICommandInfo_t* command,
                                                       const BTProtocolContainer_t& container, uint8* output,
                                                       int32 capacity, uint8* used, int32* count,
                                                       EncodedParam_t** map, int32* map_count) {
  // *count is not reset, so the parameters are appended behind what the caller has already
  // written.
  Context_t ctx{{this, command, &container, used}, output, capacity, count};
  int32 entries = 0;
  for (int32 index = 0; index < command->CountParams(); index++) {
    const HCIParamInfo_t& param = *command->ParamAt(index);
    const int32 before = *count;
    if (param.NotInBinaryMessage()) continue;
    bool satisfied = true;
    if (param.PresentIf() != nullptr) {
      if (!param.PresentIf()->Evaluate(&satisfied, c_extract_functions, &ctx.info)) {
        ASSERT_TEXT(false, "condition->Evaluate( &satisfied, c_extract_functions, &extract_info )");
        return eSTAT_missing_parameter;
      }
      // Not present means no bytes at all. Present but not enabled goes on to the zero bytes of
      // AddDisabledBytesToCommandBuffer, so the fields behind it keep their places.
      if (!satisfied) continue;
    }
    if (param.EnabledIf() != nullptr &&
        !param.EnabledIf()->Evaluate(&satisfied, c_extract_functions, &ctx.info)) {
      ASSERT_TEXT(false, "condition->Evaluate( &satisfied, c_extract_functions, &extract_info )");
      return eSTAT_missing_parameter;
    }
    status_t status =
        satisfied ? AddParamInfoDataToCommandBuffer(ctx, param) : AddDisabledBytesToCommandBuffer(ctx, param);
    if (!success(status)) return status;
    // An entry is made when the count has moved, so bitfields sharing a container give one entry,
    // under the name of the field at bit 0. The map needs room for as many pointers as the command
    // has parameters, and the caller takes over the entries. A disabled parameter gets an entry
    // without bytes.
    if (map != nullptr && *count > before) {
      map[entries++] = new EncodedParam_t(param.Name(), before, *count - before, 0, nullptr,
                                          satisfied ? output + before : nullptr);
    }
  }
  if (map_count != nullptr) *map_count = entries;
  return eSTAT_ok;
}

// Refuses a write of that many bytes at the current count beyond the buffer.
status_t HCIDefEncoderBase_t::Reserve(Context_t& ctx, const HCIParamInfo_t& param, int32 bytes) {
  // Subtracting instead of adding keeps a large byte count from overflowing. With a capacity of 10
  // and 8 bytes used, 2 more pass and 4 are refused. The count is not moved here; the writer does
  // that once its bytes are in place.
  if (bytes < 0 || *ctx.count > ctx.capacity || bytes > ctx.capacity - *ctx.count) {
    ReportError("Parameter \"%s\" exceeds the maximum parameter length of %d bytes",
                param.Name() ? param.Name() : "", ctx.capacity);
    return eSTAT_max_parameter_length;
  }
  return eSTAT_ok;
}

status_t HCIDefEncoderBase_t::AddParamInfoDataToCommandBuffer(Context_t& ctx, const HCIParamInfo_t& param) {
  const int32 type = param.Type();
  // Tested before the numbers because NumericWidth gives 6 for an address here, and WriteNumeric
  // would otherwise get it.
  if (type == eHCIPT_bdaddr) return AddBD_ADDRToCommandBuffer(ctx, param);
  if (NumericWidth(type) > 0) return WriteNumeric(ctx, param);
  if (IsBitfieldType(type)) return ExtractBitfield(ctx, param);
  switch (type) {
    case eHCIPT_utf8_array:
    case eHCIPT_utf8_array_omit_pad_bytes:
      return AddStringToCommandBuffer(ctx, param);
    case eHCIPT_uint8_array:
    case eHCIPT_uint8_array_little_endian:
    case eHCIPT_uint8_array_omit_pad_bytes:
    case eHCIPT_aggregate_HID_REPORT:
      return AddByteArrayToCommandBuffer(ctx, param);
    // The hook receives the counter, the buffer and the capacity themselves, as no Reserve goes
    // before it.
    case eHCIPT_aggregate_CODE_SEGMENTS:
      return ConfigDataAddHexRecords(this, ctx.count, ctx.output, ctx.capacity);
    default:
      ASSERT_FAILED("Unhandled parameter type in AddParamInfoDataToCommandBuffer");
      return eSTAT_unknown_error;
  }
}

status_t HCIDefEncoderBase_t::WriteNumeric(Context_t& ctx, const HCIParamInfo_t& param) {
  const int32 type = param.Type();
  const int32 width = NumericWidth(type);
  status_t status = Reserve(ctx, param, width);
  if (!success(status)) return status;
  uint32 value = 0;
  status = GetNumericParamValue(ctx, param, &value);
  if (!success(status)) return status;

  // A value inside its bounds can still be wider than the field where the
  // default maximum is all bits; it is refused rather than cut.
  const int32 signed_value = (int32)value;
  bool fits;
  uint32 field_max;
  // A negative int8 arrives with its upper bits set: -5 is 0xFFFFFFFB, above 0xFF, and passes
  // through the signed test instead. Connection handles are held to 0x0FFF although their field
  // has 16 bits. For a value computed by an EncodeValue expression this is the first range check.
  switch (width) {
    case 1:
      fits = value <= 0xFF || (type == eHCIPT_int8 && signed_value >= -128 && signed_value <= 127);
      field_max = 0xFF;
      break;
    case 2:
      fits = (value <= 0xFFFF && (type != eHCIPT_connhandle16 || value <= 0x0FFF)) ||
             (type == eHCIPT_int16 && signed_value >= -32768 && signed_value <= 32767);
      field_max = type == eHCIPT_connhandle16 ? 0x0FFF : 0xFFFF;
      break;
    case 3:
      fits = value <= 0xFFFFFF;
      field_max = 0xFFFFFF;
      break;
    default:
      fits = true;
      field_max = 0xFFFFFFFF;
      break;
  }
  if (!fits) {
    ReportError("Numeric parameter out of bounds \"%s\" value %u, min %u, max %u", param.Name(), value, 0u,
                field_max);
    return eSTAT_value_out_of_bounds;
  }

  uint8* p = ctx.output + *ctx.count;
  switch (type) {
    case eHCIPT_uint16_big_endian:
    case eHCIPT_lmpopcode16:
      WriteUINT16BigEndian(p, (uint16)value);
      break;
    case eHCIPT_uint32_big_endian:
      WriteUINT32BigEndian(p, value);
      break;
    default:
      // Low byte first: 0x1234 in two bytes becomes 34 12. The loop drops the upper sign bits of a
      // negative value, so -5 as int16 becomes FB FF.
      for (int32 i = 0; i < width; i++) p[i] = (uint8)(value >> (8 * i));
      break;
  }
  *ctx.count += width;
  return eSTAT_ok;
}

status_t HCIDefEncoderBase_t::GetNumericParamValue(Context_t& ctx, const HCIParamInfo_t& param, uint32* value) {
  // Such a parameter is computed from its expression: the container is not searched for it, its
  // own bounds are not evaluated and no entry of its own is marked.
  if (param.BinaryMessageOnly()) {
    if (param.EncodeValue() == nullptr) {
      ASSERT_FAILED("expression");
      return eSTAT_exclusive_or_missing_construct;
    }
    if (!param.EncodeValue()->Evaluate(value, c_extract_functions, &ctx.info)) return eSTAT_missing_parameter;
    return eSTAT_ok;
  }
  const BTProtocolContainer_t& container = *ctx.info.container;
  int32 index = -1;
  bool has_int = false;
  bool is_signed = false;
  const char* text = container.FindParameter(param.Name(), index, *value, has_int, is_signed);
  if (index < 0) {
    ReportError("Missing parameter \"%s\"", param.Name());
    return eSTAT_missing_parameter;
  }
  // Marked as soon as the entry is found, so one whose value is refused below counts as used too.
  ctx.info.used[index] = 1;
  // A number in the container is taken as it is. A text is looked up as a name or read as a
  // number, and an entry with neither is invalid.
  if (!has_int) {
    status_t status = text != nullptr ? ConvertStringToValue(text, param, value) : (status_t)eSTAT_invalid_parameter;
    if (!success(status)) {
      ReportError("Unable to convert string parameter to numeric value \"%s\" string value \"%s\"", param.Name(),
                  text ? text : "");
      return status;
    }
  }
  uint32 min = 0;
  uint32 max = 0;
  // Bounds may depend on other parameters; their expressions then come back into this method
  // through EncoderParamValue. Numbers from the container and those converted from text both have
  // to pass.
  if (!param.EvaluateMin(&min, c_extract_functions, &ctx.info)) {
    ASSERT_FAILED("param_info.EvaluateMin( &min, c_extract_functions, &extract_info )");
    return eSTAT_missing_parameter;
  }
  if (!param.EvaluateMax(&max, c_extract_functions, &ctx.info)) {
    ASSERT_FAILED("param_info.EvaluateMax( &max, c_extract_functions, &extract_info )");
    return eSTAT_missing_parameter;
  }
  // The comparison follows the type in the description; the is_signed flag that FindParameter
  // returned is not consulted.
  if (IsSignedType(param.Type())) {
    if ((int32)*value < (int32)min || (int32)*value > (int32)max) {
      ReportError("Numeric parameter out of bounds \"%s\" value %d, min %d, max %d", param.Name(), (int32)*value,
                  (int32)min, (int32)max);
      return eSTAT_value_out_of_bounds;
    }
  } else if (*value < min || *value > max) {
    ReportError("Numeric parameter out of bounds \"%s\" value %u, min %u, max %u", param.Name(), *value, min, max);
    return eSTAT_value_out_of_bounds;
  }
  return eSTAT_ok;
}

// An enumeration takes one name, a bitmap takes names joined by "|", and both also accept a number
// that the list knows. Without a list the text has to be a number.
status_t HCIDefEncoderBase_t::ConvertStringToValue(const char* text, const HCIParamInfo_t& param, uint32* value) {
  const List_t<HCIEnumValue_t>* names = param.Enum();
  bool bitmap = false;
  if (names == nullptr && param.Bitmap() != nullptr) {
    names = param.Bitmap();
    bitmap = true;
  }
  // Error codes are named by the database, so the parameter is expected to bring no list of its
  // own.
  if (param.Type() == eHCIPT_errorcode8) {
    ASSERT_TEXT(names == nullptr, "!value_names");
    names = g_hcidef_db.ErrorCodeEnum();
    bitmap = false;
  }
  if (names == nullptr) return ConvertNumber(text, param.Type(), value) ? eSTAT_ok : eSTAT_invalid_parameter;

  uint32 result = 0;
  const char* p = text;
  char name[cNameBufferSize];
  for (;;) {
    int32 length = 0;
    if (bitmap) {
      // A bit name ends at "|" or at a blank directly before it, so blanks inside a name are kept.
      // In "A  | B" the first blank still lands in the name and is trimmed below. length keeps the
      // untrimmed count, because p has to move over that blank as well.
      while (p[length] != 0 && p[length] != '|' && !(p[length] == ' ' && p[length + 1] == '|')) {
        if (length + 1 >= cNameBufferSize) return eSTAT_enum_name_too_long;
        name[length] = p[length];
        length++;
      }
      if (length == 0) return eSTAT_invalid_parameter;
      name[length] = 0;
      int32 trimmed = length;
      while (trimmed > 0 && name[trimmed - 1] == ' ') name[--trimmed] = 0;
      if (trimmed == 0) return eSTAT_invalid_parameter;
    } else {
      // The whole text is one name here; "|" has no special meaning in an enumeration.
      length = (int32)std::strlen(p);
      if (length >= cNameBufferSize) return eSTAT_enum_name_too_long;
      std::memcpy(name, p, (size_t)length + 1);
    }

    bool matched = false;
    for (int32 i = 0; i < names->CountItems(); i++) {
      const HCIEnumValue_t* entry = names->ItemAt(i);
      if (entry->Name() != nullptr && std::strcmp(entry->Name(), name) == 0) {
        result |= entry->Value();
        matched = true;
      }
    }
    if (matched) {
      p += length;
      if (!bitmap || *p == 0) {
        *value = result;
        return eSTAT_ok;
      }
      // The name ended at "|" or " |".
      while (*p == ' ' || *p == '|') p++;
      // A separator with nothing behind it, as in "A |", is refused.
      if (*p == 0) return eSTAT_invalid_parameter;
      continue;
    }

    // The text from p to its end is converted, not just the piece in name, and the method returns
    // afterwards. A number is therefore the last item of a bitmap text: "A | 4" gives 5 when A is
    // 1 and 4 is a listed bit.
    uint32 number = 0;
    if (!ConvertNumber(p, param.Type(), &number)) return eSTAT_invalid_parameter;
    bool known = false;
    if (bitmap) {
      known = true;
      // A set bit needs an entry with exactly that value. With entries 1, 2 and 4 the number 6
      // passes and 9 is refused for its bit 3; 0 passes, having no bits to look up.
      for (int32 bit = 0; bit < 32; bit++) {
        const uint32 mask = 1u << bit;
        if ((number & mask) == 0) continue;
        bool defined = false;
        for (int32 i = 0; i < names->CountItems() && !defined; i++) defined = names->ItemAt(i)->Value() == mask;
        if (!defined) known = false;
      }
    } else {
      for (int32 i = 0; i < names->CountItems() && !known; i++) known = names->ItemAt(i)->Value() == number;
    }
    if (!known) return eSTAT_value_out_of_bounds;
    // Names before the number add their bits to it.
    *value = result | number;
    return eSTAT_ok;
  }
}

status_t HCIDefEncoderBase_t::AddDisabledBytesToCommandBuffer(Context_t& ctx, const HCIParamInfo_t& param) {
  const int32 type = param.Type();
  int32 width = NumericWidth(type);
  if (width > 0) {
    status_t status = Reserve(ctx, param, width);
    if (!success(status)) return status;
    std::memset(ctx.output + *ctx.count, 0, (size_t)width);
    *ctx.count += width;
    return eSTAT_ok;
  }
  if (IsBitfieldType(type)) {
    const int32 size = BitfieldContainerSize(type);
    status_t status = Reserve(ctx, param, size);
    if (!success(status)) return status;
    // As in ExtractBitfield, the field with the top bit clears the container and the one at bit 0
    // moves the count. A disabled field between them writes nothing, so bits set by enabled
    // neighbours survive.
    if (param.BitfieldMSB() == BitfieldContainerTopBit(type)) std::memset(ctx.output + *ctx.count, 0, (size_t)size);
    if (param.BitfieldLSB() == 0) *ctx.count += size;
    return eSTAT_ok;
  }
  if (type == eHCIPT_utf8_array || type == eHCIPT_uint8_array || type == eHCIPT_uint8_array_little_endian) {
    uint32 length = 0;
    // If the valid length cannot be evaluated, the parameter takes no bytes. A length beyond the
    // int32 range is passed on as -1, which Reserve refuses.
    if (!param.EvaluateValidLength(&length, c_extract_functions, &ctx.info)) length = 0;
    status_t status = Reserve(ctx, param, length > 0x7FFFFFFF ? -1 : (int32)length);
    if (!success(status)) return status;
    std::memset(ctx.output + *ctx.count, 0, length);
    *ctx.count += (int32)length;
    return eSTAT_ok;
  }
  ASSERT_FAILED("Unhandled parameter type in AddDisabledBytesToCommandBuffer");
  return eSTAT_ok;
}

status_t HCIDefEncoderBase_t::ExtractBitfield(Context_t& ctx, const HCIParamInfo_t& param) {
  const int32 type = param.Type();
  const int32 size = BitfieldContainerSize(type);
  status_t status = Reserve(ctx, param, size);
  if (!success(status)) return status;
  uint32 value = 0;
  status = GetNumericParamValue(ctx, param, &value);
  if (!success(status)) return status;
  const int32 msb = param.BitfieldMSB();
  const int32 lsb = param.BitfieldLSB();
  const uint32 field_mask = MaskUINT32LSbitOn(msb + 1 - lsb);
  // Excess bits would spill into the neighbouring field above, so the value is refused, not cut.
  // Four bits, as in 15 to 12, take values up to 15.
  if (value & ~field_mask) {
    ReportError("Numeric parameter out of bounds \"%s\" value %u, min %u, max %u", param.Name(), value, 0u,
                field_mask);
    return eSTAT_value_out_of_bounds;
  }
  uint8* p = ctx.output + *ctx.count;
  const bool big = BitfieldBigEndian(type);
  uint32 old_value;
  // Fields of one container have to be listed from the top bit down. The first clears the bytes,
  // whatever the buffer held before; the later ones read them back and add their own bits.
  if (msb == size * 8 - 1) {
    std::memset(p, 0, (size_t)size);
    old_value = 0;
  } else if (size == 1) {
    old_value = p[0];
  } else if (size == 2) {
    old_value = big ? ReadUINT16BigEndian(p) : ReadUINT16LittleEndian(p);
  } else {
    old_value = big ? ReadUINT32BigEndian(p) : ReadUINT32LittleEndian(p);
  }
  // With 2 in bits 15 to 12 the container holds 0x2000; 0x041 in bits 11 to 0 then makes it
  // 0x2041, stored as 41 20 in little-endian order. A bit already set in this field's range means
  // that the descriptions overlap or that the container was not cleared first.
  value <<= lsb;
  ASSERT(!(old_value & (field_mask << lsb)));
  value |= old_value;
  if (size == 1) {
    p[0] = (uint8)value;
  } else if (size == 2) {
    big ? WriteUINT16BigEndian(p, (uint16)value) : WriteUINT16LittleEndian(p, (uint16)value);
  } else {
    big ? WriteUINT32BigEndian(p, value) : WriteUINT32LittleEndian(p, value);
  }
  // Until the field at bit 0 is written the count stays at the container, so the fields that share
  // it find it at the same place.
  if (lsb == 0) *ctx.count += size;
  return eSTAT_ok;
}

status_t HCIDefEncoderBase_t::AddBD_ADDRToCommandBuffer(Context_t& ctx, const HCIParamInfo_t& param) {
  status_t status = Reserve(ctx, param, 6);
  if (!success(status)) return status;
  const BTProtocolContainer_t& container = *ctx.info.container;
  int32 index = -1;
  uint32 value = 0;
  bool has_int = false;
  bool is_signed = false;
  const char* text = container.FindParameter(param.Name(), index, value, has_int, is_signed);
  // An entry that has neither a text nor a number is reported as missing, like one that is not
  // there.
  if (index < 0 || (text == nullptr && !has_int)) {
    ReportError("Missing parameter \"%s\"", param.Name());
    return eSTAT_missing_parameter;
  }
  uint8 bytes[6];
  // A number is refused even though the entry exists: an address is accepted as text alone. The
  // digits are converted into a local array, so the output stays untouched when the text is
  // malformed.
  if (has_int || text == nullptr || !BD_ADDRStringToBytes(text, bytes)) {
    ReportError("Invalid parameter \"%s\", must be 12 hex digits in a string", param.Name());
    return eSTAT_invalid_parameter;
  }
  ctx.info.used[index] = 1;
  std::memcpy(ctx.output + *ctx.count, bytes, 6);
  *ctx.count += 6;
  return eSTAT_ok;
}

// The text of a string or byte-array parameter and its place in the request;
// a number where text belongs, or no value at all, is reported.
status_t HCIDefEncoderBase_t::FindTextParameter(Context_t& ctx, const HCIParamInfo_t& param, const char** text,
                                                int32* index) {
  uint32 value = 0;
  bool has_int = false;
  bool is_signed = false;
  *text = ctx.info.container->FindParameter(param.Name(), *index, value, has_int, is_signed);
  // The entry is not marked as used here; the two callers do that after their bytes are written.
  if (*text != nullptr) return eSTAT_ok;
  if (has_int) {
    ReportError("Invalid parameter \"%s\", string expected", param.Name());
    return eSTAT_invalid_parameter;
  }
  ReportError("Missing parameter \"%s\"", param.Name());
  return eSTAT_missing_parameter;
}

status_t HCIDefEncoderBase_t::AddStringToCommandBuffer(Context_t& ctx, const HCIParamInfo_t& param) {
  int32 index = -1;
  const char* text = nullptr;
  status_t found = FindTextParameter(ctx, param, &text, &index);
  if (!success(found)) return found;
  uint32 max = 0;
  // The limit is the evaluated valid length, which may depend on another parameter, while the
  // lower limit further down is the declared constant.
  if (!param.EvaluateValidLength(&max, c_extract_functions, &ctx.info)) {
    ReportError("Missing controlling parameter for evaluation of valid_length");
    return eSTAT_missing_parameter;
  }
  const size_t length = std::strlen(text);
  if (length > max) {
    ReportError("Invalid parameter \"%s\": string is too long, max length is %d characters", param.Name(), (int32)max);
    return eSTAT_invalid_parameter;
  }
  if (length < param.MinAbsolute()) {
    ReportError("Invalid parameter \"%s\": string is too short, min length is %d characters", param.Name(),
                (int32)param.MinAbsolute());
    return eSTAT_invalid_parameter;
  }
  // The terminator is copied where there is room. With a limit of 5, "abc" copies 4 bytes and
  // "abcde" copies 5 without a terminator. The fixed type is then filled with zeros to the limit,
  // so "abc" takes 5 bytes there and 4 in the unpadded type.
  const uint32 copied = (uint32)length + 1 < max ? (uint32)length + 1 : max;
  const uint32 total = param.Type() == eHCIPT_utf8_array ? max : copied;
  status_t status = Reserve(ctx, param, (int32)total);
  if (!success(status)) return status;
  uint8* p = ctx.output + *ctx.count;
  std::memcpy(p, text, copied);
  std::memset(p + copied, 0, total - copied);
  ctx.info.used[index] = 1;
  *ctx.count += (int32)total;
  return eSTAT_ok;
}

status_t HCIDefEncoderBase_t::AddByteArrayToCommandBuffer(Context_t& ctx, const HCIParamInfo_t& param) {
  int32 index = -1;
  const char* text = nullptr;
  status_t found = FindTextParameter(ctx, param, &text, &index);
  if (!success(found)) return found;
  const size_t length = std::strlen(text);
  // Three characters per byte, the last one lacking its blank: "01 02 03" has 8 characters and (8
  // + 1) / 3 gives 3. The division rounds down, so a length that does not fit the pattern is left
  // to the well_formed test.
  const uint32 bytes = (uint32)((length + 1) / 3);
  const int32 type = param.Type();
  if (bytes > param.MaxAbsolute()) {
    ReportError("Invalid parameter \"%s\": array is too long, max length is %d bytes", param.Name(),
                (int32)param.MaxAbsolute());
    return eSTAT_invalid_parameter;
  }
  if (bytes < param.MinAbsolute()) {
    ReportError("Invalid parameter \"%s\": array is too short, length must be %d bytes", param.Name(),
                (int32)param.MaxAbsolute());
    return eSTAT_invalid_parameter;
  }
  // The two fixed types are filled up to the declared maximum; an unpadded array and a HID report
  // take just the bytes given.
  const bool pad = type == eHCIPT_uint8_array || type == eHCIPT_uint8_array_little_endian;
  const uint32 total = pad ? param.MaxAbsolute() : bytes;
  status_t status = Reserve(ctx, param, (int32)total);
  if (!success(status)) return status;
  // The whole text must be pairs separated by single blanks.
  bool well_formed = bytes == 0 ? length == 0 : length == (size_t)bytes * 3 - 1;
  // The text is checked in full before the first byte is written, with GetHexByte given no
  // destination, so a malformed one leaves the output unchanged. A text of 9 characters counts as
  // 3 bytes but should have 8, and is refused; an empty text is well formed and stands for 0
  // bytes.
  for (uint32 i = 0; well_formed && i < bytes; i++) {
    if (!GetHexByte(text + 3 * i, nullptr)) well_formed = false;
    if (i + 1 < bytes && text[3 * i + 2] != ' ') well_formed = false;
  }
  if (!well_formed) {
    ReportError("Invalid parameter \"%s\": malformed data string", param.Name());
    return eSTAT_invalid_parameter;
  }
  uint8* p = ctx.output + *ctx.count;
  for (uint32 i = 0; i < bytes; i++) {
    // The reversal covers the bytes given and the zeros go behind them: "01 02 03" with a maximum
    // of 5 is stored as 03 02 01 00 00. The decoder's ExtractByteArray turns the valid part round
    // in the same way.
    const uint32 at = type == eHCIPT_uint8_array_little_endian ? bytes - 1 - i : i;
    GetHexByte(text + 3 * i, &p[at]);
  }
  std::memset(p + bytes, 0, total - bytes);
  ctx.info.used[index] = 1;
  *ctx.count += (int32)total;
  return eSTAT_ok;
}

bool HCIDefEncoderBase_t::EncoderParamValue(const char* name, uint32* value, const void* extract_info) {
  const EncoderExtractInfo_t* info = (const EncoderExtractInfo_t*)extract_info;
  // Looked up in the command's descriptions, not in the container, so a rule can also read a
  // parameter that is itself computed from an expression. A name the command does not have gives
  // false.
  const HCIParamInfo_t* param = info->command->FindParam(name);
  if (param == nullptr) return false;
  // The rules of one parameter read others through the same info; the context
  // is rebuilt around it (the count and buffer are not needed for a value).
  int32 unused_count = 0;
  // GetNumericParamValue writes no bytes, so a null buffer with capacity 0 is enough. The info is
  // copied but its used array is shared, so a parameter read by a rule is marked as used in the
  // request.
  Context_t ctx{*info, nullptr, 0, &unused_count};
  return success(info->instance->GetNumericParamValue(ctx, *param, value));
}

const char* HCIDefEncoderBase_t::EncoderParamString(const char* name, const void* extract_info) {
  const EncoderExtractInfo_t* info = (const EncoderExtractInfo_t*)extract_info;
  // Texts come straight from the container, without the command's descriptions, type checks or
  // bounds. An entry that yields no text gives null and keeps its mark unchanged.
  const int32 index = info->container->FindParameterIndex(name);
  if (index < 0) return nullptr;
  const char* text = info->container->FindStringParameterValue(name);
  if (text != nullptr) info->used[index] = 1;
  return text;
}
