// The grammar's construct callbacks and the structural checks of definition
// files. Every callback works on the running parser; once an error has been
// reported the input ends, and callbacks that the last token still completes
// do nothing (nothing of a failed parse reaches a database).
//
// Problems in a file are reported as parse errors. Assertions are kept for the
// states that the grammar itself guarantees.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "hcidefdb/hcidefdbparser.h"
#include "win32support/assertsupport.h"
#include "win32support/stringformat.h"

namespace {


// Exact section titles, matched case-sensitively, that switch documentation rules on. Command
// documentation is demanded and accepted in these two sections and refused in other ones; the
// supported devices list is demanded in the vendor section alone. Changing a title in a definition
// file without changing it here silently turns those rules off.
const char* const cVendorSection = "0: Vendor-specific Commands";
const char* const cConfigDataSection = "Config Data Entries";

// Null matches nothing, not even another null, so the aggregate parameters created without a name
// can't be found by an expression that names a parameter.
bool SameText(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// Folds A to Z only; other bytes must match exactly. Like SameText, a null on either side means no
// match.
bool SameTextNoCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  for (; *a != 0 && *b != 0; ++a, ++b)
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
  // The loop ends when either text ends, so the texts are equal only if both stand at their
  // terminator. "Data" against "Data1" stops at 0 and '1' and is unequal.
  return *a == *b;
}

// Gives unnamed parameters an empty text, so that callers can pass the result to strcmp and to %s
// formatting without a null test.
const char* NameOf(const HCIParamInfo_t* param) { return param->Name() != nullptr ? param->Name() : ""; }

// A name such as "Data[3]": at least 4 characters, ending in "]" but not in "[0]".
bool IsArrayElementName(const char* name) {
  // The length test also keeps name + length - 3 inside the text. "Data[0]" ends in "[0]" and is
  // refused, while "Data[10]" ends in "10]" and is accepted. Element 0 therefore counts as an
  // ordinary parameter that needs its own documentation, and the later elements are exempt.
  const size_t length = strlen(name);
  return length >= 4 && name[length - 1] == ']' && strcmp(name + length - 3, "[0]") != 0;
}

bool IsEnumerableType(int32 type) {
  // A range test on the order of the enumerators: a type inserted between eHCIPT_uint8 and
  // eHCIPT_uint32_big_endian becomes enumerable without a change here. The bitfield types lie
  // outside that range as far as this test is concerned and are listed one by one.
  return (type >= eHCIPT_uint8 && type <= eHCIPT_uint32_big_endian) || type == eHCIPT_bitfield_in_uint8 ||
         type == eHCIPT_bitfield_in_uint16 || type == eHCIPT_bitfield_in_uint32 ||
         type == eHCIPT_bitfield_in_uint16_big_endian || type == eHCIPT_bitfield_in_uint32_big_endian;
}

bool IsNamedOperation(int32 operation) {
  // Has to agree with the cases of ParamExpressionComplete that store a parameter name. That
  // callback treats a name without one of these operations, or one of these operations without a
  // name, as a broken grammar state.
  return operation == eEXPOPT_eq_param_value || operation == eEXPOPT_byte_array_valid_length ||
         operation == eEXPOPT_string_length || operation == eEXPOPT_encode_baud_rate ||
         operation == eEXPOPT_decode_baud_rate || operation == eEXPOPT_release_parameter;
}

// ---- Reference checks ----------------------------------------------------------
// An expression is satisfied within the parameters 0 to last when every
// parameter it names is there (the first of that name), of an array type for
// ByteArrayValidLength and of a text type for StringLength.

bool ConditionSatisfied(const HCICondition_t* condition, const List_t<HCIParamInfo_t>& params, int32 last);

bool ExpressionSatisfied(const HCIExpression_t* expression, const List_t<HCIParamInfo_t>& params, int32 last) {
  // A null expression counts as satisfied, so callers can pass attributes that were not given, and
  // the recursion can pass absent operands, without testing them first.
  if (expression == nullptr) return true;
  if (expression->ParameterName() != nullptr) {
    const HCIParamInfo_t* found = nullptr;
    // For the first parameter of a list the callers pass last as -1. The loop then doesn't run,
    // and an expression that names a parameter fails while one built from constants passes.
    for (int32 index = 0; index <= last && index < params.CountItems(); ++index) {
      if (SameText(params.ItemAt(index)->Name(), expression->ParameterName())) {
        found = params.ItemAt(index);
        // The search stops at the first parameter of that name, and the type rules below apply to
        // that one, even if a later parameter of the same name would have a fitting type.
        break;
      }
    }
    if (found == nullptr) return false;
    const int32 type = found->Type();
    if (expression->Operation() == eEXPOPT_byte_array_valid_length &&
        !(type == eHCIPT_uint8_array || type == eHCIPT_uint8_array_little_endian ||
          type == eHCIPT_uint8_array_omit_pad_bytes))
      return false;
    if (expression->Operation() == eEXPOPT_string_length &&
        !(type == eHCIPT_utf8_array || type == eHCIPT_utf8_array_omit_pad_bytes))
      return false;
  }
  // A nested part can name parameters too, so the whole tree is walked with the same limit. For an
  // if-then-else this includes the condition and both branches, whichever would be chosen at run
  // time.
  return ExpressionSatisfied(expression->Left(), params, last) &&
         ExpressionSatisfied(expression->Right(), params, last) &&
         ConditionSatisfied(expression->Condition(), params, last);
}

bool ConditionSatisfied(const HCICondition_t* condition, const List_t<HCIParamInfo_t>& params, int32 last) {
  if (condition == nullptr) return true;
  // A comparison fills the two expressions and a junction the two conditions; the unused pair
  // stays null and passes. Testing all four therefore works without looking at the operation.
  return ConditionSatisfied(condition->m_left_condition, params, last) &&
         ConditionSatisfied(condition->m_right_condition, params, last) &&
         ExpressionSatisfied(condition->m_left_expression, params, last) &&
         ExpressionSatisfied(condition->m_right_expression, params, last);
}

}  // namespace

// A rule that the grammar guarantees for a callback.
#define REQUIRE_STATE(condition)                        \
  do {                                                  \
    if (!(condition)) {                                 \
      StateFailed(#condition, __FILE__, __LINE__);      \
      return;                                           \
    }                                                   \
  } while (0)

// ---- Helpers ---------------------------------------------------------------------

void HCIDefDBParser_t::Claim(char* text) {
  // Takes a token's text off the list of strings nobody owns yet; from here on the caller must
  // store or free it. RunCompletionChecks demands that the list is empty, so a callback that
  // succeeds has to claim each string it was given. Null is accepted for optional names.
  if (text != nullptr) m_unclaimed_strings.RemoveItem(text);
}

void HCIDefDBParser_t::ClaimAndFree(char* text) {
  // The text must leave the list before it is freed, or the list would keep a pointer to released
  // memory.
  Claim(text);
  delete[] text;
}

HCIParamInfo_t* HCIDefDBParser_t::CurrentParam() const {
  // At most one of the three pointers is set, because each callback that starts a parameter first
  // requires this method to return null. The order of the tests thus has no effect on the result.
  if (m_pending_param != nullptr) return m_pending_param;
  if (m_pending_cc_param != nullptr) return m_pending_cc_param;
  return m_pending_ev_param;
}

HCIParamInfo_t* HCIDefDBParser_t::DocParam() const {
  // Leaves out event parameters: the documentation callbacks that use this deal with a command's
  // own parameters and its return parameters.
  return m_pending_param != nullptr ? m_pending_param : m_pending_cc_param;
}

bool HCIDefDBParser_t::CommandIsDocumented() const {
  // Decides whether parameter documentation is required or forbidden. The command's documentation
  // must therefore have been added before its parameters are read, otherwise their texts would be
  // refused.
  return m_pending_command != nullptr && m_pending_command->Doc() != nullptr;
}

bool HCIDefDBParser_t::StacksEmpty() const {
  // Required at the start of each attribute clause. A leftover from an earlier clause would
  // otherwise be counted with the new operands, and TakeExpression or TakeCondition would no
  // longer find exactly one result.
  return m_completed_expressions.CountItems() == 0 && m_completed_conditions.CountItems() == 0;
}

bool HCIDefDBParser_t::TakeExpression(HCIExpression_t** expression) {
  // A finished clause must have been reduced to one expression and no open condition. For 2 + 3,
  // the sum has replaced its two operands on the stack by now. More than one entry would mean
  // operands that no operator consumed.
  if (m_completed_expressions.CountItems() != 1 || m_completed_conditions.CountItems() != 0) {
    StateFailed("m_completed_expressions.CountItems() == 1 && m_completed_conditions.CountItems() == 0", __FILE__,
                __LINE__);
    return false;
  }
  *expression = m_completed_expressions.RemoveLastItem();
  // Ownership has passed to the caller, which must store the expression. On the false path the
  // output is left untouched and the failure has already been reported.
  return true;
}

bool HCIDefDBParser_t::TakeCondition(HCICondition_t** condition) {
  // The counterpart for clauses that end in a condition: the comparisons must have used up their
  // expressions, and the junctions must have joined the conditions into one.
  if (m_completed_conditions.CountItems() != 1 || m_completed_expressions.CountItems() != 0) {
    StateFailed("m_completed_conditions.CountItems() == 1 && m_completed_expressions.CountItems() == 0", __FILE__,
                __LINE__);
    return false;
  }
  *condition = m_completed_conditions.RemoveLastItem();
  return true;
}

HCIDefTokenValue_t HCIDefDBParser_t::BitfieldType(HCIParamType_t type, int32 high_bit, int32 low_bit) {
  // Bit numbers outside the container, or a high bit below the low bit, would
  // place the field outside its bytes whatever the parameter's role.
  const uint32 top = (uint32)BitfieldContainerTopBit(type);
  // The casts turn a negative bit number into a very large one, so the test against the top bit
  // catches it as well. Equal high and low bits are allowed and describe a field of one bit.
  if ((uint32)high_bit > top || (uint32)low_bit > top || (uint32)high_bit < (uint32)low_bit)
    ReportError("Improperly allocated bits in bitfield parameter", eSTAT_improperly_ordered_parameters);
  HCIDefTokenValue_t value;
  value.text = nullptr;
  value.number = type;
  // Packs both bit numbers into the single extra value a token can carry: high bit in the low
  // byte, low bit in the next. Bits 7 to 4 give 0x0407, which MakeTypeRecord splits into msb 7 and
  // lsb 4 again. The two places must change together.
  value.extra = ((uint32)high_bit & 0xFF) | (((uint32)low_bit & 0xFF) << 8);
  return value;
}

HCIDefTokenValue_t HCIDefDBParser_t::ArrayType(HCIParamType_t type, int32 length) {
  HCIDefTokenValue_t value;
  value.text = nullptr;
  value.number = type;
  // For array types the extra value is the plain length, in contrast to the packed bit numbers of
  // BitfieldType.
  value.extra = (uint32)length;
  return value;
}

namespace {
HCIParamTypeRecord_t MakeTypeRecord(int32 type, uint32 extra) {
  HCIParamTypeRecord_t record;
  record.type = (HCIParamType_t)type;
  // The type decides which member of the union is valid, and so how extra is read. Readers of the
  // record must make the same distinction before they touch u.
  if (IsBitfieldType(type)) {
    record.u.bitfield.msb = (uint8)(extra & 0xFF);
    record.u.bitfield.lsb = (uint8)((extra >> 8) & 0xFF);
  } else {
    record.u.length = extra;
  }
  return record;
}
}  // namespace

// ---- Sections, commands and their documentation -------------------------------

void HCIDefDBParser_t::SectionInit(char* name, int32 number) {
  if (Failed()) return;
  // Sections don't nest: SectionComplete has to clear the name before the next section may start.
  REQUIRE_STATE(m_section_name == nullptr);
  Claim(name);
  m_section_name = name;
  // Stored even if it is out of range. The error reported below makes the following callbacks
  // return at once, so no opcode is built from a bad number.
  m_section_number = (uint32)number;
  // The section number is the OGF: six bits of the opcode.
  if ((uint32)number > 0x3F) ReportError("Section number above 0x3F", eSTAT_parse_error);
}

void HCIDefDBParser_t::SectionComplete() {
  if (Failed()) return;
  REQUIRE_STATE(m_section_name != nullptr);
  delete[] m_section_name;
  m_section_name = nullptr;
}

void HCIDefDBParser_t::CommandInit(char* name, int32 number) {
  if (Failed()) return;
  REQUIRE_STATE(m_section_name != nullptr && m_pending_command == nullptr);
  // The command number is the OCF: ten bits of the opcode.
  if ((uint32)number > 0x3FF) {
    // Reported before the name is claimed, so on this path the text is still on the unclaimed list
    // and not owned by a command.
    ReportError("Command number above 0x3FF", eSTAT_parse_error);
    return;
  }
  Claim(name);
  // The section fills the upper six bits and the command the lower ten: section 0x03 with command
  // 0x003 gives 0x0C03. Both numbers have been range-checked, so the largest result is 0xFFFF and
  // the cast loses nothing.
  const uint16 opcode = (uint16)((uint32)number | (m_section_number << 10));
  m_pending_command = new HCICommandInfo_t(name, opcode, m_section_name);
}

void HCIDefDBParser_t::CommandComplete() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr);
  // If a check fails, the command stays pending and doesn't join the completed ones. The checks
  // run here because encode_value and valid_length may name parameters that come later in the
  // command, so the list must be complete.
  if (!CommandChecks(m_pending_command)) return;
  m_completed_commands.AddItem(m_pending_command);
  m_pending_command = nullptr;
}

void HCIDefDBParser_t::CommandSupportedDevsNotPresent() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr);
  // Runs when the grammar finds no device list. Outside the vendor section its absence is
  // accepted.
  if (SameText(m_pending_command->SectionName(), cVendorSection))
    ReportError("Missing supported devices documentation", eSTAT_missing_documentation);
}

void HCIDefDBParser_t::CommandAddSupportedDevice(char* name, int32 number) {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr);
  // The check comes before Claim and looks at the pending comment, so that comment must have been
  // read before the device it belongs to.
  if (!SupportedDeviceCheck(name, number, false)) return;
  Claim(name);
  m_pending_command->AddDevice(name, number != 0, m_pending_supported_devs_comment);
  // Name and comment are freed straight after the call, so AddDevice must not keep these pointers.
  // Clearing the comment afterwards keeps it from being attached to the next device too.
  delete[] name;
  delete[] m_pending_supported_devs_comment;
  m_pending_supported_devs_comment = nullptr;
}

void HCIDefDBParser_t::CommandOrEventAddSupportedDeviceComment(char* text) {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr || m_pending_event != nullptr);
  Claim(text);
  // Several comment texts in a row are merged into one pending text. The next supported device of
  // the command or event uses it up.
  m_pending_supported_devs_comment = JoinDocumentation(m_pending_supported_devs_comment, text);
}

void HCIDefDBParser_t::CommandDocNotPresent() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr);
  const char* section = m_pending_command->SectionName();
  if (SameText(section, cVendorSection) || SameText(section, cConfigDataSection))
    ReportError("Missing command documentation", eSTAT_missing_documentation);
}

void HCIDefDBParser_t::CommandAddDocString(char* text) {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr);
  const char* section = m_pending_command->SectionName();
  // The reverse of CommandDocNotPresent: a text is an error in exactly those sections where a
  // missing one is accepted. Because of this, CommandIsDocumented can stand in for a section test
  // when parameters are read.
  if (!SameText(section, cVendorSection) && !SameText(section, cConfigDataSection)) {
    ReportError("Documentation is not allowed for commands which are not Corvanta-specific",
                eSTAT_extra_documentation);
    return;
  }
  Claim(text);
  m_pending_command->AddDoc(text);
}

// ---- Parameters ------------------------------------------------------------------

void HCIDefDBParser_t::ParamInit(char* name, int32 type, uint32 extra) {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr && CurrentParam() == nullptr);
  Claim(name);
  // The parameter stays pending while its attribute clauses are read. It joins the command in
  // ParamComplete, so an expression in its own clauses is not resolved against the list at this
  // point.
  m_pending_param = new HCIParamInfo_t(name, MakeTypeRecord(type, extra));
}

void HCIDefDBParser_t::ParamComplete() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr && m_pending_param != nullptr);
  // Must run once for each parameter and in file order, since the check moves the expected
  // bitfield position forward. After AddParam the command owns the parameter.
  if (!ParamChecks(m_pending_param)) return;
  m_pending_command->AddParam(m_pending_param);
  m_pending_param = nullptr;
}

void HCIDefDBParser_t::CCParamInit(char* name, int32 type, uint32 extra) {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr && CurrentParam() == nullptr);
  Claim(name);
  m_pending_cc_param = new HCIParamInfo_t(name, MakeTypeRecord(type, extra));
}

void HCIDefDBParser_t::CCParamComplete() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr && m_pending_cc_param != nullptr);
  // Return parameters don't pass through ParamChecks, so they leave the running bitfield position
  // of the command's own parameters alone. The bounds of a single field were already tested in
  // BitfieldType.
  m_pending_command->AddCCParam(m_pending_cc_param);
  m_pending_cc_param = nullptr;
}

void HCIDefDBParser_t::EventParamInit(char* name, int32 type, uint32 extra) {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_event != nullptr && CurrentParam() == nullptr);
  Claim(name);
  m_pending_ev_param = new HCIParamInfo_t(name, MakeTypeRecord(type, extra));
}

void HCIDefDBParser_t::EventParamComplete() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_event != nullptr && m_pending_ev_param != nullptr);
  m_pending_event->AddParam(m_pending_ev_param);
  m_pending_ev_param = nullptr;
}

void HCIDefDBParser_t::ParamDocNotPresent() {
  if (Failed()) return;
  HCIParamInfo_t* param = DocParam();
  REQUIRE_STATE(param != nullptr);
  if (!CommandIsDocumented()) return;
  const char* name = NameOf(param);
  // A return value called "Status" and the array elements after the first need no text of their
  // own. With "Data[0]" to "Data[3]", documentation is demanded for "Data[0]" alone.
  if (strcmp(name, "Status") != 0 && !IsArrayElementName(name))
    ReportError("Missing parameter documentation", eSTAT_missing_documentation);
}

void HCIDefDBParser_t::ParamAddDocString(char* text) {
  if (Failed()) return;
  HCIParamInfo_t* param = DocParam();
  REQUIRE_STATE(param != nullptr && m_pending_command != nullptr);
  // The whole command is documented or none of it: a parameter text is refused if the command
  // itself has none.
  if (!CommandIsDocumented()) {
    ReportError("Parameter documentation is not allowed for commands which are not Corvanta-specific",
                eSTAT_extra_documentation);
    return;
  }
  Claim(text);
  param->AddDoc(text);
}

void HCIDefDBParser_t::ParamSetDefault(int32 value) {
  if (Failed()) return;
  // Defaults are for a command's own parameters. A return or event parameter that is pending
  // doesn't satisfy this test.
  REQUIRE_STATE(m_pending_param != nullptr);
  m_pending_param->SetDefault((uint32)value);
}

void HCIDefDBParser_t::ParamOrCCEVParamSetBinaryMessageOnly() {
  if (Failed()) return;
  HCIParamInfo_t* param = CurrentParam();
  REQUIRE_STATE(param != nullptr);
  param->SetBinaryMessageOnly();
}

void HCIDefDBParser_t::ParamOrCCEVParamSetNotInBinaryMessage() {
  if (Failed()) return;
  HCIParamInfo_t* param = CurrentParam();
  REQUIRE_STATE(param != nullptr);
  param->SetNotInBinaryMessage();
}

void HCIDefDBParser_t::ParamOrCCEVParamAddNote(char* text) {
  if (Failed()) return;
  HCIParamInfo_t* param = CurrentParam();
  REQUIRE_STATE(param != nullptr);
  Claim(text);
  param->SetNote(text);
}

// ---- Attribute clauses -----------------------------------------------------------

// The end of a parameter's expression construct: the finished expression
// goes to the current parameter through the given setter.
void HCIDefDBParser_t::CompleteParamExpression(void (HCIParamInfo_t::*store)(HCIExpression_t*)) {
  if (Failed()) return;
  HCIParamInfo_t* param = CurrentParam();
  REQUIRE_STATE(param != nullptr);
  HCIExpression_t* expression = nullptr;
  // There is no else branch because TakeExpression has reported the failure itself. On success the
  // setter passes the expression to the parameter.
  if (TakeExpression(&expression)) (param->*store)(expression);
}

void HCIDefDBParser_t::ParamMinInit() {
  if (Failed()) return;
  // Each Init callback of an attribute clause makes sure the stacks are empty, so that whatever
  // the matching Complete callback finds was built by this clause.
  REQUIRE_STATE(CurrentParam() != nullptr && StacksEmpty());
}

void HCIDefDBParser_t::ParamMinComplete() { CompleteParamExpression(&HCIParamInfo_t::SetMin); }

void HCIDefDBParser_t::ParamMaxInit() {
  if (Failed()) return;
  REQUIRE_STATE(CurrentParam() != nullptr && StacksEmpty());
}

void HCIDefDBParser_t::ParamMaxComplete() { CompleteParamExpression(&HCIParamInfo_t::SetMax); }

void HCIDefDBParser_t::ParamEncodeValueInit() {
  if (Failed()) return;
  // Tests m_pending_param and not CurrentParam, because encode_value applies to a command's own
  // parameters; return and event parameters are decoded, not encoded.
  REQUIRE_STATE(m_pending_param != nullptr && StacksEmpty());
}

void HCIDefDBParser_t::ParamEncodeValueComplete() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_param != nullptr);
  HCIExpression_t* expression = nullptr;
  if (TakeExpression(&expression)) m_pending_param->SetEncodeValue(expression);
}

void HCIDefDBParser_t::ParamDecodeValueInit() {
  if (Failed()) return;
  REQUIRE_STATE(CurrentParam() != nullptr && StacksEmpty());
}

void HCIDefDBParser_t::ParamDecodeValueComplete() { CompleteParamExpression(&HCIParamInfo_t::SetDecodeValue); }

void HCIDefDBParser_t::ParamOrCCEVParamValidLengthInit() {
  if (Failed()) return;
  HCIParamInfo_t* param = CurrentParam();
  REQUIRE_STATE(param != nullptr && StacksEmpty());
  // The type is tested before the expression is read, so the error is reported at the start of the
  // clause and not after its contents.
  if (!IsArrayType(param->Type()))
    ReportError("valid_length is only allowed for text and byte array parameters", eSTAT_parse_error);
}

void HCIDefDBParser_t::ParamOrCCEVParamValidLengthComplete() { CompleteParamExpression(&HCIParamInfo_t::SetValidLength); }

void HCIDefDBParser_t::ParamPresentIfInit() {
  if (Failed()) return;
  REQUIRE_STATE(CurrentParam() != nullptr && StacksEmpty());
}

void HCIDefDBParser_t::ParamPresentIfComplete() {
  if (Failed()) return;
  HCIParamInfo_t* param = CurrentParam();
  REQUIRE_STATE(param != nullptr);
  HCICondition_t* condition = nullptr;
  if (TakeCondition(&condition)) param->SetPresentIf(condition);
}

void HCIDefDBParser_t::ParamEnabledIfInit() {
  if (Failed()) return;
  REQUIRE_STATE(CurrentParam() != nullptr && StacksEmpty());
}

void HCIDefDBParser_t::ParamEnabledIfComplete() {
  if (Failed()) return;
  HCIParamInfo_t* param = CurrentParam();
  REQUIRE_STATE(param != nullptr);
  HCICondition_t* condition = nullptr;
  if (TakeCondition(&condition)) param->SetEnabledIf(condition);
}

// ---- Expressions and conditions --------------------------------------------------

void HCIDefDBParser_t::ParamExpressionComplete(int32 operation, int32 value, int32 second_value, char* name) {
  if (Failed()) return;
  REQUIRE_STATE(CurrentParam() != nullptr);
  // Both directions are tested: an operation that needs a name must have one, and the others must
  // not bring one, since nothing would take ownership of it.
  REQUIRE_STATE(IsNamedOperation(operation) == (name != nullptr));
  Claim(name);
  HCIExpression_t* expression = new HCIExpression_t();
  expression->m_operation = operation;
  switch (operation) {
    case eEXPOPT_eq_param_value:
    case eEXPOPT_byte_array_valid_length:
    case eEXPOPT_string_length:
    case eEXPOPT_encode_baud_rate:
    case eEXPOPT_decode_baud_rate:
    case eEXPOPT_release_parameter:
      expression->m_parameter_name = name;
      break;
    case eEXPOPT_eq_constant:
      expression->m_constant = (uint32)value;
      break;
    case eEXPOPT_plus:
    case eEXPOPT_minus:
    case eEXPOPT_times:
    case eEXPOPT_divide:
    case eEXPOPT_and:
    case eEXPOPT_or:
    case eEXPOPT_xor:
      // Operands are completed before their operator, as in postfix notation, so both must already
      // be on the stack. The count is tested before anything is removed; on failure the new node
      // has no children and can simply be deleted.
      if (m_completed_expressions.CountItems() < 2) {
        delete expression;
        StateFailed("m_completed_expressions.CountItems() >= 2", __FILE__, __LINE__);
        return;
      }
      // The last operand completed is the right one, so it comes off first. For 10 - 3 the stack
      // holds 10 and then 3: the right side becomes 3 and the left side 10. Swapping the two lines
      // would give 3 - 10 and also reverse divisions.
      expression->m_right = m_completed_expressions.RemoveLastItem();
      expression->m_left = m_completed_expressions.RemoveLastItem();
      break;
    case eEXPOPT_sdp_database_attr_data_offset:
      expression->m_constant = (uint32)value;
      // An SDP attribute ID has 16 bits. The cast makes a negative number large, so one comparison
      // rejects both ends of the range.
      if ((uint32)second_value > 0xFFFF) {
        delete expression;
        ReportError("Invalid attribute ID", eSTAT_parse_error);
        return;
      }
      expression->m_secondary_constant = (uint32)second_value;
      break;
    case eEXPOPT_if_then_else:
      // The condition lies on its own stack, so its position relative to the two branch
      // expressions doesn't matter. All counts are tested first, so a failure leaves both stacks
      // as they were.
      if (m_completed_conditions.CountItems() < 1 || m_completed_expressions.CountItems() < 2) {
        delete expression;
        StateFailed("m_completed_conditions.CountItems() >= 1 && m_completed_expressions.CountItems() >= 2",
                    __FILE__, __LINE__);
        return;
      }
      expression->m_condition = m_completed_conditions.RemoveLastItem();
      // The branch completed second becomes the right side and the one completed first the left
      // side, as with the binary operators.
      expression->m_right = m_completed_expressions.RemoveLastItem();
      expression->m_left = m_completed_expressions.RemoveLastItem();
      break;
    default:
      delete expression;
      StateFailed("Unhandled operation in HCIDefDBParser_t::ParamExpressionComplete", __FILE__, __LINE__);
      return;
  }
  // The result goes back on the stack and can serve as an operand. For (2 + 3) * 4 the sum
  // replaces 2 and 3, then 4 is added, and the product replaces both, which leaves the single
  // entry TakeExpression expects.
  m_completed_expressions.AddItem(expression);
}

void HCIDefDBParser_t::ParamConditionComplete(int32 operation) {
  if (Failed()) return;
  REQUIRE_STATE(CurrentParam() != nullptr);
  const bool comparison = operation == eCONDOPT_equal || operation == eCONDOPT_greater ||
                          operation == eCONDOPT_less || operation == eCONDOPT_not_equal;
  const bool junction = operation == eCONDOPT_and || operation == eCONDOPT_or;
  // Comparisons take two expressions, junctions two conditions, and
  // eCONDOPT_report_descriptor_has_ids takes nothing from either stack. These tests come before
  // the allocation, so the error paths have nothing to free.
  if ((comparison && m_completed_expressions.CountItems() < 2) ||
      (junction && m_completed_conditions.CountItems() < 2)) {
    StateFailed("Missing condition or expression in HCIDefDBParser_t::ParamConditionComplete", __FILE__, __LINE__);
    return;
  }
  if (!comparison && !junction && operation != eCONDOPT_report_descriptor_has_ids) {
    StateFailed("Unhandled operation in HCIDefDBParser_t::ParamConditionComplete", __FILE__, __LINE__);
    return;
  }
  HCICondition_t* condition = new HCICondition_t();
  condition->m_operation = operation;
  if (comparison) {
    // Right before left, as for expressions. In A > 5 and B < 3, the first comparison turns A and
    // 5 into a condition, the second does the same with B and 3, and the junction then takes the B
    // condition as its right side and the A condition as its left.
    condition->m_right_expression = m_completed_expressions.RemoveLastItem();
    condition->m_left_expression = m_completed_expressions.RemoveLastItem();
  } else if (junction) {
    condition->m_right_condition = m_completed_conditions.RemoveLastItem();
    condition->m_left_condition = m_completed_conditions.RemoveLastItem();
  }
  m_completed_conditions.AddItem(condition);
}

// ---- Enumerations and bitmaps ----------------------------------------------------

void HCIDefDBParser_t::ParamOrCCEVParamAddEnumInit() {
  if (Failed()) return;
  HCIParamInfo_t* param = CurrentParam();
  // An enumeration and a bitmap can't be open together; EnumOrBitmapAddValAssignment relies on
  // this to choose the list for a value.
  REQUIRE_STATE(m_pending_enum == nullptr && m_pending_bitmap == nullptr && param != nullptr);
  if (!IsEnumerableType(param->Type())) {
    ReportError("Invalid parameter type for enum", eSTAT_exclusive_or_missing_construct);
    return;
  }
  m_pending_enum = new HCIEnumValueList_t(6);
}

void HCIDefDBParser_t::ParamOrCCEVParamEnumComplete() {
  if (Failed()) return;
  HCIParamInfo_t* param = CurrentParam();
  REQUIRE_STATE(param != nullptr && m_pending_enum != nullptr);
  HCIEnumValueList_t* values = m_pending_enum;
  // Cleared before the list is handed over, so the parser and the parameter don't both hold it.
  // The list was made for this parameter alone, hence the true; a shared enumeration is passed
  // with false.
  m_pending_enum = nullptr;
  param->SetEnum(values, true);
}

void HCIDefDBParser_t::ParamOrCCEVParamAddBitmapInit() {
  if (Failed()) return;
  HCIParamInfo_t* param = CurrentParam();
  REQUIRE_STATE(m_pending_enum == nullptr && m_pending_bitmap == nullptr && param != nullptr);
  // The same type rule as for enumerations, since the values of a bitmap also apply to an integer
  // or bitfield.
  if (!IsEnumerableType(param->Type())) {
    ReportError("Invalid parameter type for enum", eSTAT_exclusive_or_missing_construct);
    return;
  }
  m_pending_bitmap = new HCIEnumValueList_t(6);
}

void HCIDefDBParser_t::ParamOrCCEVParamBitmapComplete() {
  if (Failed()) return;
  HCIParamInfo_t* param = CurrentParam();
  REQUIRE_STATE(param != nullptr && m_pending_bitmap != nullptr);
  HCIEnumValueList_t* values = m_pending_bitmap;
  m_pending_bitmap = nullptr;
  param->SetBitmap(values);
}

void HCIDefDBParser_t::EnumOrBitmapAddValAssignment(int32 value, char* name) {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_enum != nullptr || m_pending_bitmap != nullptr || m_pending_shared_enum != nullptr);
  Claim(name);
  HCIEnumValue_t* entry = new HCIEnumValue_t((uint32)value, name);
  // One callback serves all three kinds of list. The state check above guarantees that the last
  // branch has a shared enumeration when neither of the first two lists is open.
  if (m_pending_enum != nullptr)
    m_pending_enum->AddItem(entry);
  else if (m_pending_bitmap != nullptr)
    m_pending_bitmap->AddItem(entry);
  else
    m_pending_shared_enum->AddValue(entry);
}

void HCIDefDBParser_t::DefineEnumInit(char* name) {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_shared_enum == nullptr);
  // The enumeration gets its own copy of the name, which must be made before the token's text is
  // freed on the next line.
  m_pending_shared_enum = new HCISharedEnum_t(DuplicateString(name));
  ClaimAndFree(name);
}

void HCIDefDBParser_t::DefineEnumComplete() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_shared_enum != nullptr);
  // A shared enumeration can be found by name from here on, so a parameter can refer only to those
  // whose definition ended earlier in the file.
  m_shared_enums.AddItem(m_pending_shared_enum);
  m_pending_shared_enum = nullptr;
}

void HCIDefDBParser_t::ParamOrCCEVSharedEnumComplete(char* name) {
  if (Failed()) return;
  HCIParamInfo_t* param = CurrentParam();
  REQUIRE_STATE(param != nullptr);
  HCISharedEnum_t* found = nullptr;
  for (int32 index = 0; index < m_shared_enums.CountItems() && found == nullptr; ++index)
    if (SameText(m_shared_enums.ItemAt(index)->Name(), name)) found = m_shared_enums.ItemAt(index);
  // A name that no DEFINE_ENUM before it declared is a slip in the file.
  const std::string message = found == nullptr ? Format("Unknown enum \"%s\"", name ? name : "") : std::string();
  // Frees the name on both paths. The message is built above because it quotes this text; forming
  // it after this line would read freed memory.
  ClaimAndFree(name);
  if (found == nullptr) {
    ReportError(message, eSTAT_parse_error);
    return;
  }
  // False because the list remains part of the shared enumeration, and several parameters may
  // point to the same values.
  param->SetEnum(found->Values(), false);
}

// ---- Events ------------------------------------------------------------------------

void HCIDefDBParser_t::EventInit(char* name, int32 code) {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_event == nullptr && m_pending_command == nullptr);
  Claim(name);
  m_pending_event = new HCIEventInfo_t(name, (uint16)code);
}

void HCIDefDBParser_t::EventComplete() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_event != nullptr);
  // As with commands, a failed check leaves the event pending and out of the completed list.
  if (!EventChecks(m_pending_event)) return;
  m_completed_events.AddItem(m_pending_event);
  m_pending_event = nullptr;
}

void HCIDefDBParser_t::EventAddSupportedDevice(char* name, int32 number) {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_event != nullptr);
  // The flag only selects the wording of the message; the rules are the same for commands and
  // events.
  if (!SupportedDeviceCheck(name, number, true)) return;
  Claim(name);
  m_pending_event->AddDevice(name, number != 0, m_pending_supported_devs_comment);
  delete[] name;
  delete[] m_pending_supported_devs_comment;
  m_pending_supported_devs_comment = nullptr;
}

void HCIDefDBParser_t::EventAddRETURN_PARAMETERSParam() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_event != nullptr);
  const int32 count = m_pending_event->CountParams();
  // An event without parameters gives null here and is refused by the test below, together with a
  // last parameter of the wrong type or name.
  const HCIParamInfo_t* last = count > 0 ? m_pending_event->ParamAt(count - 1) : nullptr;
  // The return parameters are those of the command whose opcode stands just before.
  if (last == nullptr || last->Type() != eHCIPT_opcode16 || !SameText(last->Name(), "Command_Opcode")) {
    ReportError("RETURN_PARAMETERS must follow a parameter \"Command_Opcode\" of type opcode16", eSTAT_parse_error);
    return;
  }
  // The aggregate has no name, so later rules can't refer to it.
  m_pending_event->AddParam(new HCIParamInfo_t(nullptr, eHCIPT_aggregate_RETURN_PARAMETERS));
}

void HCIDefDBParser_t::EventAddHCI_COMMAND_PACKETParam() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_event != nullptr);
  m_pending_event->AddParam(new HCIParamInfo_t(nullptr, eHCIPT_aggregate_HCI_COMMAND_PACKET));
}

void HCIDefDBParser_t::EventAddDIAG_HCI_COMMAND_OR_EVENTParam() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_event != nullptr);
  m_pending_event->AddParam(new HCIParamInfo_t(nullptr, eHCIPT_aggregate_DIAG_HCI_COMMAND_OR_EVENT));
}

void HCIDefDBParser_t::EventAddLMP_MESSAGEParam() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_event != nullptr);
  m_pending_event->AddParam(new HCIParamInfo_t(nullptr, eHCIPT_aggregate_LMP_MESSAGE));
}

// ---- Special command items -----------------------------------------------------------

void HCIDefDBParser_t::CommandAddHID_REPORT() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr);
  // The name is copied to the heap rather than passed as a literal, like the names that come from
  // tokens. It takes part in the duplicate test of CommandChecks, so another parameter called
  // "data" in the same command is an error.
  m_pending_command->AddParam(new HCIParamInfo_t(DuplicateString("Data"), eHCIPT_aggregate_HID_REPORT));
}

void HCIDefDBParser_t::ParamInitHID_REPORTWithPresentIf() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr && CurrentParam() == nullptr);
  // The form with a present_if clause is left pending so that the clause can attach its condition;
  // ParamComplete then adds it. CommandAddHID_REPORT adds its parameter at once and accepts no
  // attributes.
  m_pending_param = new HCIParamInfo_t(DuplicateString("Data"), eHCIPT_aggregate_HID_REPORT);
}

void HCIDefDBParser_t::CommandAddConfigDataCODE_SEGMENTS() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr);
  m_pending_command->AddParam(new HCIParamInfo_t(DuplicateString("Code segments"), eHCIPT_aggregate_CODE_SEGMENTS));
}

void HCIDefDBParser_t::CommandInitDiagRegisterEventList() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr);
  // Covers both a list that was already stored and one still being read, so the register and
  // register_polled forms also exclude each other.
  if (m_pending_command->CountDiagRegisterEvents() > 0 || m_pending_register_event_names != nullptr) {
    ReportError("Only one register or register_polled list is allowed in a command", eSTAT_parse_error);
    return;
  }
  m_pending_register_event_names = new OwningList_t<char>(8);
}

void HCIDefDBParser_t::CommandAddDiagRegisterEvent(char* name) {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_register_event_names != nullptr);
  Claim(name);
  m_pending_register_event_names->AddItem(name);
}

void HCIDefDBParser_t::CommandAddDiagREGISTER() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr && m_pending_register_event_names != nullptr);
  // The names are collected in the same pending list for both forms; the callback that ends the
  // list decides whether the events are polled. The command takes the list over, so the pointer is
  // cleared.
  m_pending_command->SetDiagRegisterEvents(m_pending_register_event_names);
  m_pending_register_event_names = nullptr;
}

void HCIDefDBParser_t::CommandAddDiagREGISTER_POLLED() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr && m_pending_register_event_names != nullptr);
  m_pending_command->SetDiagRegisterPolledEvents(m_pending_register_event_names);
  m_pending_register_event_names = nullptr;
}

void HCIDefDBParser_t::CommandAddDiagRUNNING_COUNTS() {
  if (Failed()) return;
  REQUIRE_STATE(m_pending_command != nullptr);
  // The count comes from the list stored earlier, so the order in the file matters: running_counts
  // before the register list is refused even if a list follows.
  if (m_pending_command->CountDiagRegisterEvents() == 0) {
    ReportError("running_counts needs a register or register_polled list before it", eSTAT_parse_error);
    return;
  }
  m_pending_command->SetDiagRunningCounts();
}

// Sets its flag without testing for an earlier error, which does no harm: RunCompletionChecks
// looks at the error first. If the input stops before this callback runs, its first check fails.
void HCIDefDBParser_t::ParseDefinitionFileComplete() { m_complete = true; }

// ---- Structural checks -----------------------------------------------------------------

bool HCIDefDBParser_t::SupportedDeviceCheck(const char* name, int32 number, bool for_event) {
  // "JQN" is compared as a prefix, but "*" must be the whole name. A text such as "*1" is refused.
  if (name == nullptr || !(strncmp(name, "JQN", 3) == 0 || strcmp(name, "*") == 0)) {
    ReportError(
        "Invalid supported devices documentation, only \"*\" or names beginning with \"JQN\" are allowed.",
        eSTAT_parse_error);
    return false;
  }
  // Number 0 marks a device as not supported, and a comment may accompany supported ones only. The
  // comment was read earlier, so the conflict shows when the device arrives.
  if (number == 0 && m_pending_supported_devs_comment != nullptr) {
    ReportError(for_event ? "Invalid supported devices documentation, supported comments are only allowed when the "
                            "event is supported."
                          : "Invalid supported devices documentation, supported comments are only allowed when the "
                            "command is supported.",
                eSTAT_parse_error);
    return false;
  }
  return true;
}

bool HCIDefDBParser_t::ParamChecks(HCIParamInfo_t* param) {
  // The message attributes come in pairs.
  const bool binary_only = param->BinaryMessageOnly();
  const bool not_in_binary = param->NotInBinaryMessage();
  const char* pairing = nullptr;
  // The first broken rule is the one reported. What passes has neither attribute nor expression,
  // or binary_message_only with encode_value, or not_in_binary_message with decode_value. The last
  // branch is reached only when both flags have their expressions.
  if (binary_only && param->EncodeValue() == nullptr)
    pairing = "binary_message_only needs an encode_value";
  else if (param->EncodeValue() != nullptr && !binary_only)
    pairing = "encode_value needs binary_message_only";
  else if (not_in_binary && param->DecodeValue() == nullptr)
    pairing = "not_in_binary_message needs a decode_value";
  else if (param->DecodeValue() != nullptr && !not_in_binary)
    pairing = "decode_value needs not_in_binary_message";
  else if (binary_only && not_in_binary)
    pairing = "binary_message_only and not_in_binary_message are mutually exclusive";
  if (pairing != nullptr) {
    ReportError(pairing, eSTAT_exclusive_or_missing_construct);
    return false;
  }

  // Bitfields that share a container run from its top bit down to bit 0.
  if (!not_in_binary) {
    // A parameter that is not in the binary message takes up no bits there. It may stand between
    // two fields of one container without disturbing the sequence.
    const int32 type = param->Type();
    const bool bitfield = IsBitfieldType(type);
    const int32 msb = bitfield ? param->BitfieldMSB() : 0;
    const int32 lsb = bitfield ? param->BitfieldLSB() : 0;
    // A negative m_next_bitfield_bit means that no container is open; otherwise it is the bit at
    // which the next field must start. In an 8-bit container, a field 7 to 4 sets it to 3, and a
    // field 3 to 0 then matches and sets it to -1, which closes the container.
    if (m_next_bitfield_bit < 0) {
      if (bitfield) {
        if (msb != BitfieldContainerTopBit(type) || msb < lsb) {
          ReportError("Improperly allocated bits in bitfield parameter", eSTAT_improperly_ordered_parameters);
          return false;
        }
        m_next_bitfield_bit = (int8)(lsb - 1);
      }
    } else {
      // A container is still open here, and an ordinary parameter would split it before its lowest
      // bits are assigned.
      if (!bitfield) {
        ReportError("Improperly sequenced bitfield parameter", eSTAT_improperly_ordered_parameters);
        return false;
      }
      if (msb < lsb) {
        ReportError("Improperly allocated bits in bitfield parameter", eSTAT_improperly_ordered_parameters);
        return false;
      }
      // Catches gaps and overlaps alike. After a field 7 to 4 the next must start at bit 3: one
      // that starts at 2 leaves a gap, and one that starts at 4 uses a bit twice.
      if (msb != m_next_bitfield_bit) {
        ReportError("Improperly sequenced bitfield parameter", eSTAT_improperly_ordered_parameters);
        return false;
      }
      m_next_bitfield_bit = (int8)(lsb - 1);
    }
  }
  return true;
}

namespace {

// Which rules a list's parameters may carry: a command's parameters all of
// them, with encode_value and valid_length reaching the whole list (the
// encoder has every value at hand); return parameters and event parameters
// are decoded in order, so their rules may name only earlier ones (and
// valid_length the parameter itself); return parameters carry no bounds.
enum DependentRules_t { eDR_command, eDR_return, eDR_event };

// The message of the first rule of params[i] that names a parameter it may
// not reach, or null.
const char* MissingDependent(const HCIParamInfo_t& param, const List_t<HCIParamInfo_t>& params, int32 i,
                             DependentRules_t rules) {
  const int32 whole = params.CountItems() - 1;
  // The limit i - 1 keeps a rule from naming its own parameter or a later one. Each message
  // contains one %s, which the caller fills with the parameter's name, so a new message here needs
  // exactly that placeholder.
  if (!ExpressionSatisfied(param.DecodeValue(), params, i - 1))
    return "Missing decode_value dependent parameter in \"%s\"";
  if (!ConditionSatisfied(param.EnabledIf(), params, i - 1))
    return "Missing enabled_if dependent parameter in \"%s\"";
  if (!ConditionSatisfied(param.PresentIf(), params, i - 1))
    return "Missing present_if dependent parameter in \"%s\"";
  if (rules == eDR_command && !ExpressionSatisfied(param.EncodeValue(), params, whole))
    return "Missing encode_value dependent parameter in \"%s\"";
  if (rules != eDR_return && !ExpressionSatisfied(param.Min(), params, i - 1))
    return "Missing min dependent parameter in \"%s\"";
  if (rules != eDR_return && !ExpressionSatisfied(param.Max(), params, i - 1))
    return "Missing max dependent parameter in \"%s\"";
  // The limit differs from the other rules: for return and event parameters it is i, so an array
  // may state its valid length in terms of itself.
  if (!ExpressionSatisfied(param.ValidLength(), params, rules == eDR_command ? whole : i))
    return "Missing or invalid valid_length dependent parameter in \"%s\"";
  return nullptr;
}

}  // namespace

bool HCIDefDBParser_t::CommandChecks(HCICommandInfo_t* command) {
  // A bit still expected after the last parameter means the container was not filled down to bit
  // 0. An 8-bit container with just a field 7 to 4 ends with 3 here.
  if (m_next_bitfield_bit >= 0) {
    ReportError("Incomplete bitfield parameters", eSTAT_improperly_ordered_parameters);
    return false;
  }
  const List_t<HCIParamInfo_t>& params = command->Params();
  const int32 count = params.CountItems();
  for (int32 i = 0; i < count; ++i) {
    const HCIParamInfo_t* param = params.ItemAt(i);
    const char* name = NameOf(param);
    const char* failure = MissingDependent(*param, params, i, eDR_command);
    if (failure != nullptr) {
      ReportError(Format(failure, name), eSTAT_improperly_ordered_parameters);
      return false;
    }
    for (int32 earlier = 0; earlier < i; ++earlier) {
      // Names that differ only in case count as duplicates, so "Handle" and "handle" can't share a
      // command, although expressions find a parameter by its exact spelling. Unnamed parameters
      // don't match each other.
      if (SameTextNoCase(params.ItemAt(earlier)->Name(), param->Name())) {
        ReportError(Format("Duplicate parameter name \"%s\" in structure \"%s\" ", name,
                           command->Name() ? command->Name() : ""),
                    eSTAT_improperly_ordered_parameters);
        return false;
      }
    }
  }

  const List_t<HCIParamInfo_t>& cc_params = command->CCParams();
  for (int32 i = 0; i < cc_params.CountItems(); ++i) {
    const HCIParamInfo_t* param = cc_params.ItemAt(i);
    // The search runs over the return parameters alone, so their rules can't name a parameter of
    // the command itself.
    const char* failure = MissingDependent(*param, cc_params, i, eDR_return);
    if (failure != nullptr) {
      ReportError(Format(failure, NameOf(param)), eSTAT_improperly_ordered_parameters);
      return false;
    }
  }

  // Every HCI command completes with at least its status.
  const bool hci_file = SameText(m_file_name, "HCIDef.txt");
  // Other definition files keep an empty list, which means the command has no declared return
  // parameters. The Status parameter is added after the checks and has no rules of its own that
  // would need them.
  if (command->CountCCParams() == 0 && hci_file) {
    HCIParamTypeRecord_t status_type;
    status_type.type = eHCIPT_errorcode8;
    status_type.u.length = 0;
    command->AddCCParam(new HCIParamInfo_t(DuplicateString("Status"), status_type));
  }
  ASSERT(!hci_file || command->CountCCParams() > 0);
  return true;
}

bool HCIDefDBParser_t::EventChecks(HCIEventInfo_t* event) {
  if (m_next_bitfield_bit >= 0) {
    ReportError("Incomplete bitfield parameters", eSTAT_improperly_ordered_parameters);
    return false;
  }
  const List_t<HCIParamInfo_t>& params = event->Params();
  for (int32 i = 0; i < params.CountItems(); ++i) {
    const HCIParamInfo_t* param = params.ItemAt(i);
    // Events are decoded in order, so these rules reach back only. Unlike return parameters, event
    // parameters have their min and max tested as well.
    const char* failure = MissingDependent(*param, params, i, eDR_event);
    if (failure != nullptr) {
      ReportError(Format(failure, NameOf(param)), eSTAT_improperly_ordered_parameters);
      return false;
    }
  }
  return true;
}

void HCIDefDBParser_t::RunCompletionChecks() {
  struct Check_t {
    bool holds;
    const char* rule;
  };
  // All conditions are evaluated here at once, and the texts are what a failure reports. A new
  // pending pointer in the parser needs an entry here, or an unfinished construct of that kind
  // would go unnoticed at the end.
  const Check_t checks[] = {
      {m_complete, "m_complete"},
      {m_unclaimed_strings.CountItems() == 0, "m_unclaimed_strings.CountItems() == 0"},
      {m_section_name == nullptr, "!m_section_name"},
      {m_pending_command == nullptr && m_pending_event == nullptr, "!m_pending_command && !m_pending_event"},
      {m_pending_param == nullptr && m_pending_cc_param == nullptr && m_pending_ev_param == nullptr,
       "!m_pending_param && !m_pending_cc_param && !m_pending_ev_param"},
      {m_pending_enum == nullptr && m_pending_bitmap == nullptr && m_pending_register_event_names == nullptr,
       "!m_pending_enum && !m_pending_bitmap && !m_pending_register_event_names"},
      {StacksEmpty(), "m_completed_expressions.CountItems() == 0 && m_completed_conditions.CountItems() == 0"},
      {m_pending_supported_devs_comment == nullptr, "!m_pending_supported_devs_comment"},
  };
  for (const Check_t& check : checks) {
    // Tested before each entry: a parse that has already failed skips the whole table, because
    // leftovers are expected then, and a failure found here is not followed by reports of its
    // consequences.
    if (!success(m_error)) return;
    if (!check.holds) StateFailed(check.rule, __FILE__, __LINE__);
  }
}
