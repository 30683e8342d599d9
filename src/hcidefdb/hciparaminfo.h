#pragma once
// One parameter of a command, of a command's return parameters or of an event,
// with the value names (enumerations and bitmaps) that go with it.
#include <atomic>

#include "hcidefdb/hcicondition.h"
#include "hcidefdb/hciexpression.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

// The wire type of a parameter. Multi-byte numbers are little-endian unless the
// name says big-endian.
enum HCIParamType_t : uint8 {
  eHCIPT_bool8 = 0,
  eHCIPT_uint8 = 1,
  eHCIPT_uint16 = 2,
  eHCIPT_uint16_big_endian = 3,
  eHCIPT_uint24 = 4,
  eHCIPT_uint32 = 5,
  eHCIPT_uint32_big_endian = 6,
  eHCIPT_int8 = 7,
  eHCIPT_int16 = 8,
  eHCIPT_int32 = 9,
  eHCIPT_bdaddr = 10,
  eHCIPT_connhandle16 = 11,
  eHCIPT_errorcode8 = 12,
  eHCIPT_opcode16 = 13,
  eHCIPT_lmpopcode8 = 14,
  eHCIPT_lmpopcode16 = 15,
  eHCIPT_baudrate32 = 16,
  eHCIPT_bitfield_in_uint8 = 17,
  eHCIPT_boolbit_in_uint8 = 18,
  eHCIPT_bitfield_in_uint16 = 19,
  eHCIPT_boolbit_in_uint16 = 20,
  eHCIPT_bitfield_in_uint32 = 21,
  eHCIPT_boolbit_in_uint32 = 22,
  eHCIPT_bitfield_in_uint16_big_endian = 23,
  eHCIPT_boolbit_in_uint16_big_endian = 24,
  eHCIPT_bitfield_in_uint32_big_endian = 25,
  eHCIPT_boolbit_in_uint32_big_endian = 26,
  eHCIPT_utf8_array = 27,
  eHCIPT_uint8_array = 28,
  eHCIPT_uint8_array_little_endian = 29,
  eHCIPT_uint8_array_omit_pad_bytes = 30,
  eHCIPT_utf8_array_omit_pad_bytes = 31,
  eHCIPT_aggregate_RETURN_PARAMETERS = 33,
  eHCIPT_aggregate_HCI_COMMAND_PACKET = 34,
  eHCIPT_aggregate_DIAG_HCI_COMMAND_OR_EVENT = 35,
  eHCIPT_aggregate_LMP_MESSAGE = 36,
  eHCIPT_aggregate_HID_REPORT = 37,
  eHCIPT_aggregate_CODE_SEGMENTS = 38,
};

inline constexpr bool IsBitfieldType(int32 type) {
  return type >= eHCIPT_bitfield_in_uint8 && type <= eHCIPT_boolbit_in_uint32_big_endian;
}
// The one-bit types among the bitfields (18, 20, 22, 24, 26).
inline constexpr bool IsBoolbitType(int32 type) { return IsBitfieldType(type) && (type - eHCIPT_bitfield_in_uint8) % 2 == 1; }
// The text and byte array types (27-31).
inline constexpr bool IsArrayType(int32 type) {
  return type >= eHCIPT_utf8_array && type <= eHCIPT_utf8_array_omit_pad_bytes;
}
inline constexpr bool IsSignedType(int32 type) {
  return type == eHCIPT_int8 || type == eHCIPT_int16 || type == eHCIPT_int32;
}
inline constexpr bool IsAggregateType(int32 type) { return type >= eHCIPT_aggregate_RETURN_PARAMETERS; }
// The top bit of a bitfield type's container: 7, 15 or 31.
inline constexpr int32 BitfieldContainerTopBit(int32 type) {
  switch (type) {
    case eHCIPT_bitfield_in_uint8:
    case eHCIPT_boolbit_in_uint8:
      return 7;
    case eHCIPT_bitfield_in_uint32:
    case eHCIPT_boolbit_in_uint32:
    case eHCIPT_bitfield_in_uint32_big_endian:
    case eHCIPT_boolbit_in_uint32_big_endian:
      return 31;
    default:
      return 15;
  }
}
// Bytes a numeric parameter type takes on the wire (0 for the other types).
inline constexpr int32 NumericTypeWidth(int32 type) {
  switch (type) {
    case eHCIPT_bool8:
    case eHCIPT_uint8:
    case eHCIPT_int8:
    case eHCIPT_errorcode8:
    case eHCIPT_lmpopcode8:
      return 1;
    case eHCIPT_uint16:
    case eHCIPT_int16:
    case eHCIPT_connhandle16:
    case eHCIPT_opcode16:
    case eHCIPT_uint16_big_endian:
    case eHCIPT_lmpopcode16:
      return 2;
    case eHCIPT_uint24:
      return 3;
    case eHCIPT_uint32:
    case eHCIPT_int32:
    case eHCIPT_baudrate32:
    case eHCIPT_uint32_big_endian:
      return 4;
    default:
      return 0;
  }
}
// Bytes of a bitfield's container, and whether that container is big-endian.
inline constexpr int32 BitfieldContainerSize(int32 type) { return (BitfieldContainerTopBit(type) + 1) / 8; }
inline constexpr bool BitfieldBigEndian(int32 type) {
  return type == eHCIPT_bitfield_in_uint16_big_endian || type == eHCIPT_boolbit_in_uint16_big_endian ||
         type == eHCIPT_bitfield_in_uint32_big_endian || type == eHCIPT_boolbit_in_uint32_big_endian;
}

// A type code with its bit numbers (bitfields) or declared length (arrays).
struct HCIParamTypeRecord_t {
  HCIParamType_t type;
  union {
    struct {
      uint8 msb;
      uint8 lsb;
    } bitfield;
    uint32 length;
  } u;
};

// One named value of an enumeration or a bitmap (in a bitmap a bit mask).
class HCIEnumValue_t {
 public:
  // Adopts the name (new[]).
  HCIEnumValue_t(uint32 value, char* name);
  ~HCIEnumValue_t();
  HCIEnumValue_t(const HCIEnumValue_t&) = delete;
  HCIEnumValue_t& operator=(const HCIEnumValue_t&) = delete;

  const char* Name() const { return m_name; }
  uint32 Value() const { return m_value; }

 private:
  char* m_name;
  uint32 m_value;
};

typedef OwningList_t<HCIEnumValue_t> HCIEnumValueList_t;

// An enumeration declared once in a file (DEFINE_ENUM) and used by several
// parameters, which reference its value list without owning it.
class HCISharedEnum_t {
 public:
  // Adopts the name (new[]).
  explicit HCISharedEnum_t(char* name);
  ~HCISharedEnum_t();
  HCISharedEnum_t(const HCISharedEnum_t&) = delete;
  HCISharedEnum_t& operator=(const HCISharedEnum_t&) = delete;

  const char* Name() const { return m_name; }
  HCIEnumValueList_t* Values() { return &m_values; }
  const HCIEnumValueList_t* Values() const { return &m_values; }
  void AddValue(HCIEnumValue_t* value) { m_values.AddItem(value); }

 private:
  HCIEnumValueList_t m_values;
  char* m_name;
};

class HCIParamInfo_t {
 public:
  // Adopts the name (new[]; may be null) and sets the type's default bounds.
  HCIParamInfo_t(char* name, const HCIParamTypeRecord_t& type);
  // An aggregate parameter (types 33 and above), which has no bits or length.
  HCIParamInfo_t(char* name, HCIParamType_t aggregate_type);
  ~HCIParamInfo_t();
  HCIParamInfo_t(const HCIParamInfo_t&) = delete;
  HCIParamInfo_t& operator=(const HCIParamInfo_t&) = delete;

  const char* Name() const { return m_name; }
  HCIParamType_t Type() const { return m_type.type; }
  const HCIParamTypeRecord_t& TypeRecord() const { return m_type; }
  uint8 BitfieldMSB() const;
  uint8 BitfieldLSB() const;
  uint32 ArrayLength() const { return m_type.u.length; }
  uint32 MinAbsolute() const { return m_min_absolute; }
  uint32 MaxAbsolute() const { return m_max_absolute; }
  uint32 DefaultValue() const { return m_default; }
  const List_t<HCIEnumValue_t>* Enum() const { return m_enum_values; }
  const List_t<HCIEnumValue_t>* Bitmap() const { return m_bitmap_values; }
  const char* Note() const { return m_note; }
  const char* Doc() const { return m_doc; }
  bool BinaryMessageOnly() const { return m_binary_message_only; }
  bool NotInBinaryMessage() const { return m_not_in_binary_message; }
  const HCIExpression_t* Min() const { return m_min; }
  const HCIExpression_t* Max() const { return m_max; }
  const HCIExpression_t* EncodeValue() const { return m_encode_value; }
  const HCIExpression_t* DecodeValue() const { return m_decode_value; }
  const HCIExpression_t* ValidLength() const { return m_valid_length; }
  const HCICondition_t* PresentIf() const { return m_present_if; }
  const HCICondition_t* EnabledIf() const { return m_enabled_if; }

  // The constant bound when no expression is attached, else the expression's value.
  bool EvaluateMin(uint32* value, const ExtractFunctions_t& extract_functions, const void* extract_info) const {
    if (m_min == nullptr) {
      *value = m_min_absolute;
      return true;
    }
    return m_min->Evaluate(value, extract_functions, extract_info);
  }
  bool EvaluateMax(uint32* value, const ExtractFunctions_t& extract_functions, const void* extract_info) const {
    if (m_max == nullptr) {
      *value = m_max_absolute;
      return true;
    }
    return m_max->Evaluate(value, extract_functions, extract_info);
  }
  // The actual length of a text or array: the constant maximum without a
  // valid_length, else its value, which must lie inside the constant bounds.
  bool EvaluateValidLength(uint32* valid_length, const ExtractFunctions_t& extract_functions,
                           const void* extract_info) const {
    if (m_valid_length == nullptr) {
      *valid_length = m_max_absolute;
      return true;
    }
    return EvaluateValidLengthRule(valid_length, extract_functions, extract_info);
  }
  // What a decoder checks on every field, in one byte that the setters keep
  // in step: a present_if, an enabled_if or not_in_binary_message
  // (cDecodeConditional); a min or max that is worked out from other fields
  // (cDecodeBoundRules; a constant one is MinAbsolute or MaxAbsolute); names
  // for the values, from an enumeration, a bitmap or the type
  // (cDecodeValueNames).
  static constexpr uint8 cDecodeConditional = 1;
  static constexpr uint8 cDecodeBoundRules = 2;
  static constexpr uint8 cDecodeValueNames = 4;
  uint8 DecodeTraits() const { return m_decode_traits; }
  // Any rule that reads other parameters is attached.
  bool NeedsDecodeContainer() const {
    return m_min || m_max || m_encode_value || m_decode_value || m_valid_length || m_present_if || m_enabled_if;
  }

  // Setters of the definition-file reader. Each adopts what it is given. A slot
  // that is already taken is a definition-file error: it is reported to the
  // running parse, what was offered is deleted and what was there stays
  // (except the note, which the second one replaces).
  void SetMin(HCIExpression_t* expression);
  void SetMax(HCIExpression_t* expression);
  void SetEncodeValue(HCIExpression_t* expression);
  void SetDecodeValue(HCIExpression_t* expression);
  void SetValidLength(HCIExpression_t* expression);
  void SetPresentIf(HCICondition_t* condition);
  void SetEnabledIf(HCICondition_t* condition);
  // owns: the list is deleted with the parameter (not so for a shared enumeration's).
  void SetEnum(HCIEnumValueList_t* values, bool owns);
  void SetBitmap(HCIEnumValueList_t* values);
  void SetNote(char* note);
  void SetDefault(uint32 value);
  void SetBinaryMessageOnly() { m_binary_message_only = true; }
  void SetNotInBinaryMessage() {
    m_not_in_binary_message = true;
    UpdateDecodeTraits();
  }
  // Adopts the text; joins it to earlier documentation with one blank.
  void AddDoc(char* text);

 private:
  // Stores an expression into an empty slot; a second one is reported as a
  // duplicate and deleted. True when it was stored.
  static bool StoreOnce(HCIExpression_t*& slot, HCIExpression_t* expression, const char* duplicate_message);
  bool EvaluateValidLengthRule(uint32* valid_length, const ExtractFunctions_t& extract_functions,
                               const void* extract_info) const;
  void InitBounds();
  void UpdateDecodeTraits();

  char* m_name;
  HCIParamTypeRecord_t m_type;
  char* m_doc;
  uint32 m_default;
  HCIEnumValueList_t* m_enum_values;
  bool m_owns_enum;
  HCIEnumValueList_t* m_bitmap_values;
  char* m_note;
  bool m_binary_message_only;
  bool m_not_in_binary_message;
  HCIExpression_t* m_min;
  uint32 m_min_absolute;
  HCIExpression_t* m_max;
  uint32 m_max_absolute;
  HCIExpression_t* m_encode_value;
  HCIExpression_t* m_decode_value;
  HCIExpression_t* m_valid_length;
  HCICondition_t* m_present_if;
  HCICondition_t* m_enabled_if;
  uint8 m_decode_traits;
};

// Whether a parameter of the list has a rule that reads other parameters.
// Found on the first call and kept in cache (0: not yet known, 1: no, 2: yes),
// which the owner of the list clears when it adds a parameter. Loaded
// databases are read from any thread, so the answer is published atomically
// (two first calls compute the same answer).
inline bool ParamListHasRules(const List_t<HCIParamInfo_t>& params, std::atomic<uint8>& cache) {
  uint8 known = cache.load(std::memory_order_relaxed);
  if (known == 0) {
    known = 1;
    for (int32 i = 0; i < params.CountItems() && known == 1; i++)
      if (params.ItemAt(i)->NeedsDecodeContainer()) known = 2;
    cache.store(known, std::memory_order_relaxed);
  }
  return known == 2;
}

// Documentation joining shared by parameters and commands: the existing text
// without its trailing blanks, one blank, the new text without its leading
// blanks. Takes and frees both texts (new[]); returns the joined text (new[]).
char* JoinDocumentation(char* existing, char* added);
