#pragma once
// The truth-valued rules of a definition parameter (present_if, enabled_if and
// the test of an if-then-else expression).
#include "hcidefdb/hciexpression.h"

enum HCIConditionOperation_t : int32 {
  eCONDOPT_equal = 0,
  eCONDOPT_greater = 1,  // unsigned
  eCONDOPT_less = 2,     // unsigned
  eCONDOPT_and = 3,      // the right operand only when the left one holds
  eCONDOPT_or = 4,       // the right operand only when the left one fails
  eCONDOPT_report_descriptor_has_ids = 5,
  eCONDOPT_not_equal = 6,
};

class HCICondition_t {
 public:
  HCICondition_t();
  ~HCICondition_t();
  HCICondition_t(const HCICondition_t&) = delete;
  HCICondition_t& operator=(const HCICondition_t&) = delete;

  // True when evaluation succeeded, with the truth value stored.
  bool Evaluate(bool* satisfied, const ExtractFunctions_t& extract_functions, const void* extract_info) const;

  int32 Operation() const { return m_operation; }

  int32 m_operation;
  HCIExpression_t* m_left_expression;
  HCIExpression_t* m_right_expression;
  HCICondition_t* m_left_condition;
  HCICondition_t* m_right_condition;
};
