/*
 * Derives a parameter's numeric bounds and default from its type, then refines them as the parser
 * attaches rules, value lists and texts. The setters take ownership of what they are given, except
 * for an enum list passed as not owned, and report conflicts to the current parse instead of
 * returning a status. A summary of decoding needs is recomputed whenever a setter changes one of
 * its inputs.
 */
#include "hcidefdb/hciparaminfo.h"

#include <cstring>

#include "hcidefdb/hcidefdbparser.h"
#include "win32support/assertsupport.h"

namespace {

void Report(const char* message, status_t status) { HCIDefDBParser_t::ReportErrorInCurrentParse(message, status); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Takes over both buffers and returns the one to keep, so the caller must use only the result.
// Blanks at the seam shrink to one: "abc  " and " de" become "abc de", with lengths 3 and 2 and 7
// bytes allocated, including the separator and the terminator.
char* JoinDocumentation(char* existing, char* added) {
  if (existing == nullptr) return added;
  if (added == nullptr) return existing;
  size_t existing_length = strlen(existing);
  while (existing_length > 0 && IsBlank(existing[existing_length - 1])) --existing_length;
  const char* tail = added;
  while (IsBlank(*tail)) ++tail;
  const size_t tail_length = strlen(tail);
  char* joined = new char[existing_length + 1 + tail_length + 1];
  memcpy(joined, existing, existing_length);
  joined[existing_length] = ' ';
  // The extra byte copies the terminator.
  memcpy(joined + existing_length + 1, tail, tail_length + 1);
  delete[] existing;
  // tail points into added, so this buffer may be freed only after the copy.
  delete[] added;
  return joined;
}

// ---- HCIEnumValue_t and HCISharedEnum_t --------------------------------------

HCIEnumValue_t::HCIEnumValue_t(uint32 value, char* name) : m_name(name), m_value(value) {}
HCIEnumValue_t::~HCIEnumValue_t() { delete[] m_name; }

HCISharedEnum_t::HCISharedEnum_t(char* name) : m_values(8), m_name(name) {}
HCISharedEnum_t::~HCISharedEnum_t() { delete[] m_name; }

// ---- HCIParamInfo_t ----------------------------------------------------------

HCIParamInfo_t::HCIParamInfo_t(char* name, const HCIParamTypeRecord_t& type)
    : m_name(name),
      m_type(type),
      m_doc(nullptr),
      m_default(0),
      m_enum_values(nullptr),
      m_owns_enum(false),
      m_bitmap_values(nullptr),
      m_note(nullptr),
      m_binary_message_only(false),
      m_not_in_binary_message(false),
      m_min(nullptr),
      m_min_absolute(0),
      m_max(nullptr),
      m_max_absolute(0),
      m_encode_value(nullptr),
      m_decode_value(nullptr),
      m_valid_length(nullptr),
      m_present_if(nullptr),
      m_enabled_if(nullptr),
      m_decode_traits(0) {
  // A boolbit is a single bit, so both bit numbers must name the same position.
  if (IsBoolbitType(m_type.type)) {
    const HCIParamTypeRecord_t& paramtype = m_type;
    ASSERT(paramtype.u.bitfield.msb == paramtype.u.bitfield.lsb);
  }
  // The bounds of the type come first; constant minimum and maximum rules overwrite them later.
  // The traits are needed even without rules, since some types alone call for value names.
  InitBounds();
  UpdateDecodeTraits();
}

namespace {

// The type record of an aggregate parameter: no bits, no length.
HCIParamTypeRecord_t AggregateTypeRecord(HCIParamType_t aggregate_type) {
  HCIParamType_t type = aggregate_type;
  // Relies on the aggregate types being numbered from this one upwards.
  ASSERT(type >= eHCIPT_aggregate_RETURN_PARAMETERS);
  HCIParamTypeRecord_t record{};
  record.type = type;
  record.u.length = 0;
  return record;
}

}  // namespace

HCIParamInfo_t::HCIParamInfo_t(char* name, HCIParamType_t aggregate_type)
    : HCIParamInfo_t(name, AggregateTypeRecord(aggregate_type)) {}

HCIParamInfo_t::~HCIParamInfo_t() {
  delete[] m_name;
  delete[] m_doc;
  // An enum list may belong to someone else and serve several parameters, whereas a bitmap list is
  // always owned.
  if (m_owns_enum) delete m_enum_values;
  delete m_bitmap_values;
  delete[] m_note;
  delete m_min;
  delete m_max;
  delete m_encode_value;
  delete m_decode_value;
  delete m_valid_length;
  delete m_present_if;
  delete m_enabled_if;
}

// Bounds are kept as uint32 even for signed types: the int8 minimum -128 is stored as 0xFFFFFF80.
// Comparisons for signed types must therefore cast back to int32. A type not handled here keeps
// the full range 0 to 0xFFFFFFFF.
void HCIParamInfo_t::InitBounds() {
  uint32 min = 0;
  uint32 max = 0xFFFFFFFF;
  switch (m_type.type) {
    case eHCIPT_bool8:
      max = 1;
      break;
    case eHCIPT_uint8:
      max = 0xFF;
      break;
    case eHCIPT_uint16:
    case eHCIPT_uint16_big_endian:
      max = 0xFFFF;
      break;
    case eHCIPT_uint24:
      max = 0xFFFFFF;
      break;
    case eHCIPT_int8:
      min = (uint32)(int32)-128;
      max = 127;
      break;
    case eHCIPT_int16:
      min = (uint32)(int32)-32768;
      max = 32767;
      break;
    case eHCIPT_int32:
      min = 0x80000000u;
      max = 0x7FFFFFFF;
      break;
    case eHCIPT_connhandle16:
      max = 4095;
      break;
    // For array types the bounds limit the length, not the values. These may be shorter than
    // declared, while the two fixed arrays below have equal minimum and maximum.
    case eHCIPT_utf8_array:
    case eHCIPT_uint8_array_omit_pad_bytes:
    case eHCIPT_utf8_array_omit_pad_bytes:
      max = m_type.u.length;
      break;
    case eHCIPT_uint8_array:
    case eHCIPT_uint8_array_little_endian:
      min = m_type.u.length;
      max = m_type.u.length;
      break;
    case eHCIPT_aggregate_HID_REPORT:
      max = 1000;
      break;
    default:
      if (IsBitfieldType(m_type.type)) {
        // Bit numbers that leave no width, or a width beyond 32 bits, never come
        // from the reader; the bound stays defined all the same.
        const int32 width = (int32)m_type.u.bitfield.msb - (int32)m_type.u.bitfield.lsb + 1;
        // For msb 6 and lsb 4 the width is 3 and the maximum 7. A width of 32 keeps the preset
        // 0xFFFFFFFF, because shifting a 32-bit one by 32 is undefined.
        if (width <= 0)
          max = 0;
        else if (width < 32)
          max = (1u << width) - 1;
      }
      break;
  }
  m_min_absolute = min;
  m_max_absolute = max;
}

// Rebuilds the flags from scratch, so it must run after any change to a field read here; otherwise
// decoding would work from an outdated summary.
void HCIParamInfo_t::UpdateDecodeTraits() {
  uint8 traits = 0;
  if (m_present_if != nullptr || m_enabled_if != nullptr || m_not_in_binary_message) traits |= cDecodeConditional;
  // A constant bound is already MinAbsolute or MaxAbsolute.
  if ((m_min != nullptr && !m_min->IsConstant()) || (m_max != nullptr && !m_max->IsConstant()))
    traits |= cDecodeBoundRules;
  const int32 type = m_type.type;
  // These types count as having value names even when no ENUM or BITMAP is attached.
  if (m_enum_values != nullptr || m_bitmap_values != nullptr || type == eHCIPT_errorcode8 || type == eHCIPT_opcode16 ||
      type == eHCIPT_lmpopcode8 || type == eHCIPT_lmpopcode16)
    traits |= cDecodeValueNames;
  m_decode_traits = traits;
}

uint8 HCIParamInfo_t::BitfieldMSB() const {
  // The check relies on the bitfield and boolbit types forming one unbroken range of the
  // enumeration.
  ASSERT(m_type.type >= eHCIPT_bitfield_in_uint8 && m_type.type <= eHCIPT_boolbit_in_uint32_big_endian);
  return m_type.u.bitfield.msb;
}

uint8 HCIParamInfo_t::BitfieldLSB() const {
  ASSERT(m_type.type >= eHCIPT_bitfield_in_uint8 && m_type.type <= eHCIPT_boolbit_in_uint32_big_endian);
  return m_type.u.bitfield.lsb;
}

// Needs a valid_length rule to be present, as the pointer is not tested. With bounds 0 to 16, a
// computed length of 16 passes and 17 fails, although *valid_length then still holds 17.
bool HCIParamInfo_t::EvaluateValidLengthRule(uint32* valid_length, const ExtractFunctions_t& extract_functions,
                                             const void* extract_info) const {
  if (!m_valid_length->Evaluate(valid_length, extract_functions, extract_info)) return false;
  // The length comes from the message or the caller's values: one outside the
  // declared bounds fails the evaluation.
  return (*valid_length) >= MinAbsolute() && (*valid_length) <= MaxAbsolute();
}

// Consumes the expression in either case: the first one is stored, a later one is reported and
// deleted. After false the caller must not touch the expression again.
bool HCIParamInfo_t::StoreOnce(HCIExpression_t*& slot, HCIExpression_t* expression, const char* duplicate_message) {
  ASSERT(expression);
  if (expression == nullptr) return false;
  if (slot != nullptr) {
    Report(duplicate_message, eSTAT_parse_error);
    delete expression;
    return false;
  }
  slot = expression;
  return true;
}

void HCIParamInfo_t::SetMin(HCIExpression_t* expression) {
  if (!StoreOnce(m_min, expression, "Duplicate minimum")) return;
  UpdateDecodeTraits();
  // A rule that is not constant leaves the type's own bound in m_min_absolute, as its value is
  // known only per message.
  if (expression->IsConstant()) {
    m_min_absolute = expression->ConstantValue();
    // Keeps the default inside the range: a minimum of 6 makes the default 6. Signed types keep
    // their previous default, initially 0, because their minimum is usually negative. A default
    // set before this call is overwritten.
    if (!IsSignedType(m_type.type)) m_default = m_min_absolute;
  }
}

void HCIParamInfo_t::SetMax(HCIExpression_t* expression) {
  if (!StoreOnce(m_max, expression, "Duplicate maximum")) return;
  UpdateDecodeTraits();
  if (expression->IsConstant()) m_max_absolute = expression->ConstantValue();
}

// No traits update is needed here or in the next two setters, since UpdateDecodeTraits does not
// read these fields.
void HCIParamInfo_t::SetEncodeValue(HCIExpression_t* expression) { StoreOnce(m_encode_value, expression, "Duplicate encode_value"); }

void HCIParamInfo_t::SetDecodeValue(HCIExpression_t* expression) { StoreOnce(m_decode_value, expression, "Duplicate decode_value"); }

void HCIParamInfo_t::SetValidLength(HCIExpression_t* expression) { StoreOnce(m_valid_length, expression, "Duplicate valid_length"); }

void HCIParamInfo_t::SetPresentIf(HCICondition_t* condition) {
  ASSERT(condition);
  if (condition == nullptr) return;
  // Whichever of the two conditions arrives first stays; the later one is deleted, and the
  // existing one decides which error is reported.
  if (m_present_if != nullptr || m_enabled_if != nullptr) {
    if (m_enabled_if != nullptr)
      Report("present_if and enabled_if are mutually exclusive", eSTAT_exclusive_or_missing_construct);
    else
      Report("Duplicate present_if", eSTAT_parse_error);
    delete condition;
    return;
  }
  m_present_if = condition;
  UpdateDecodeTraits();
}

void HCIParamInfo_t::SetEnabledIf(HCICondition_t* condition) {
  ASSERT(condition);
  if (condition == nullptr) return;
  if (m_enabled_if != nullptr || m_present_if != nullptr) {
    if (m_present_if != nullptr)
      Report("present_if and enabled_if are mutually exclusive", eSTAT_exclusive_or_missing_construct);
    else
      Report("Duplicate enabled_if", eSTAT_parse_error);
    delete condition;
    return;
  }
  m_enabled_if = condition;
  UpdateDecodeTraits();
}

void HCIParamInfo_t::SetEnum(HCIEnumValueList_t* values, bool owns) {
  ASSERT(values);
  if (values == nullptr) return;
  if (m_enum_values != nullptr || m_bitmap_values != nullptr) {
    Report("Duplicate ENUM or BITMAP", eSTAT_parse_error);
    // A rejected list is freed only if it was handed over, because a shared one is still in use
    // elsewhere.
    if (owns) delete values;
    return;
  }
  m_enum_values = values;
  m_owns_enum = owns;
  // Zero need not be among the listed values, so the first entry becomes the default: a list
  // starting with 2 gives 2. An empty list leaves the default alone.
  if (values->CountItems() > 0) m_default = values->ItemAt(0)->Value();
  UpdateDecodeTraits();
}

// Always takes ownership, and leaves the default unchanged, unlike SetEnum.
void HCIParamInfo_t::SetBitmap(HCIEnumValueList_t* values) {
  ASSERT(values);
  if (values == nullptr) return;
  if (m_enum_values != nullptr || m_bitmap_values != nullptr) {
    Report("Duplicate ENUM or BITMAP", eSTAT_parse_error);
    delete values;
    return;
  }
  m_bitmap_values = values;
  UpdateDecodeTraits();
}

void HCIParamInfo_t::SetNote(char* note) {
  ASSERT(note);
  if (note == nullptr) return;
  // Unlike a duplicate rule, a second note is reported but then replaces the first.
  if (m_note != nullptr) {
    Report("Duplicate note", eSTAT_parse_error);
    delete[] m_note;
  }
  m_note = note;
}

// Must follow SetMin and SetEnum to last, since both can replace the default. For an int8, -5 is
// 0xFFFFFFFB, which an unsigned comparison would place above the maximum 127; hence the signed
// branch. An out-of-range value is reported but still stored.
void HCIParamInfo_t::SetDefault(uint32 value) {
  bool in_range;
  if (IsSignedType(m_type.type))
    in_range = (int32)value >= (int32)m_min_absolute && (int32)value <= (int32)m_max_absolute;
  else
    in_range = value >= m_min_absolute && value <= m_max_absolute;
  if (!in_range) Report("Default out of range", eSTAT_value_out_of_bounds);
  m_default = value;
}

// Repeated calls extend the text rather than counting as duplicates; the passed buffer is taken
// over.
void HCIParamInfo_t::AddDoc(char* text) { m_doc = JoinDocumentation(m_doc, text); }
