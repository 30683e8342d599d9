#pragma once
// Rules of a definition parameter that depend on other parameters of the same
// message: small trees that compute an unsigned 32-bit value. Every value from
// outside the tree comes through the callbacks of ExtractFunctions_t together
// with an opaque extract-info pointer that is handed back to them unchanged.
#include "win32support/supportdefs.h"

class HCICondition_t;

enum HCIExpressionOperation_t : int32 {
  eEXPOPT_eq_param_value = 0,
  eEXPOPT_eq_constant = 1,
  eEXPOPT_plus = 2,
  eEXPOPT_minus = 3,
  eEXPOPT_times = 4,
  eEXPOPT_divide = 5,
  eEXPOPT_and = 6,
  eEXPOPT_or = 7,
  eEXPOPT_xor = 8,
  eEXPOPT_byte_array_valid_length = 9,
  eEXPOPT_string_length = 10,
  eEXPOPT_encode_baud_rate = 11,
  eEXPOPT_decode_baud_rate = 12,
  eEXPOPT_sdp_database_attr_data_offset = 13,
  eEXPOPT_release_parameter = 14,
  eEXPOPT_if_then_else = 15,
};

// The five value callbacks, in this order; each receives the extract info last.
// A member may be null where its user never needs it (the decoders fill only
// the first three); an expression that needs a missing one fails.
struct ExtractFunctions_t {
  // True when the named parameter has an integer value, which is stored.
  bool (*ParamValue)(const char* parameter_name, uint32* value, const void* extract_info);
  // The parameter's text, or null.
  const char* (*ParamString)(const char* parameter_name, const void* extract_info);
  // True on success; the out value says whether the current HID report
  // descriptor has report IDs.
  bool (*CurrentRepDescHasIDs)(bool* has_ids, const void* extract_info);
  // The value of the named release parameter.
  uint32 (*ReleaseParameter)(const char* parameter_name, const void* extract_info);
  // True on success, with the data offset of the SDP database attribute stored.
  bool (*SDPDBAttrDataOffset)(uint32 constant, uint16 secondary_constant, uint32* value, const void* extract_info);
};

// One node. The reader fills the fields and owns the tree through the
// parameter it attaches it to; a node owns its name, operands and condition.
class HCIExpression_t {
 public:
  HCIExpression_t();
  ~HCIExpression_t();
  HCIExpression_t(const HCIExpression_t&) = delete;
  HCIExpression_t& operator=(const HCIExpression_t&) = delete;

  // True with the value stored; false when a value is not available. The value
  // is also an input of the baud-rate operations, which start from the named
  // parameter's value.
  bool Evaluate(uint32* value, const ExtractFunctions_t& extract_functions, const void* extract_info) const;

  bool IsConstant() const { return m_operation == eEXPOPT_eq_constant; }
  uint32 ConstantValue() const;

  int32 Operation() const { return m_operation; }
  const char* ParameterName() const { return m_parameter_name; }
  uint32 SecondaryConstant() const { return m_secondary_constant; }
  const HCIExpression_t* Left() const { return m_left; }
  const HCIExpression_t* Right() const { return m_right; }
  const HCICondition_t* Condition() const { return m_condition; }

  int32 m_operation;
  char* m_parameter_name;  // new[]
  uint32 m_constant;
  uint32 m_secondary_constant;  // at most 0xFFFF
  HCIExpression_t* m_left;      // the then-value of if_then_else
  HCIExpression_t* m_right;     // the else-value of if_then_else
  HCICondition_t* m_condition;  // the test of if_then_else
};
