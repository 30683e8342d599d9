/*
 * Evaluates a tree of conditions. Comparison nodes compare two unsigned expression values, and/or
 * nodes combine two child conditions, and one operation asks a callback instead. The return value
 * tells whether evaluation worked and the truth value travels separately through satisfied, so a
 * failure in a child reaches the caller as a failure and not as an unsatisfied rule.
 */
#include "hcidefdb/hcicondition.h"

#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"

HCICondition_t::HCICondition_t()
    : m_operation(eCONDOPT_equal),
      m_left_expression(nullptr),
      m_right_expression(nullptr),
      m_left_condition(nullptr),
      m_right_condition(nullptr) {}

// Deletion recurses through the child conditions, so freeing the root frees the tree. A child must
// therefore belong to one node only.
HCICondition_t::~HCICondition_t() {
  delete m_left_expression;
  delete m_right_expression;
  delete m_left_condition;
  delete m_right_condition;
}

bool HCICondition_t::Evaluate(bool* satisfied, const ExtractFunctions_t& extract_functions,
                              const void* extract_info) const {
  // An absent expression counts as 0: with a left value of 5 and no right expression, greater
  // holds because 5 > 0.
  uint32 left = 0;
  uint32 right = 0;
  if (m_left_expression != nullptr && !m_left_expression->Evaluate(&left, extract_functions, extract_info))
    return false;
  if (m_right_expression != nullptr && !m_right_expression->Evaluate(&right, extract_functions, extract_info))
    return false;

  switch (m_operation) {
    case eCONDOPT_equal:
      *satisfied = left == right;
      return true;
    case eCONDOPT_greater:
      *satisfied = left > right;
      return true;
    case eCONDOPT_less:
      *satisfied = left < right;
      return true;
    case eCONDOPT_not_equal:
      *satisfied = left != right;
      return true;
    case eCONDOPT_and: {
      // The left result goes into a local, so satisfied stays untouched if the left side cannot be
      // evaluated. When the left side does not hold, the right one is not evaluated, and a failure
      // it would have caused does not matter.
      bool holds = false;
      if (m_left_condition == nullptr || !m_left_condition->Evaluate(&holds, extract_functions, extract_info))
        return false;
      if (!holds) {
        *satisfied = false;
        return true;
      }
      return m_right_condition != nullptr && m_right_condition->Evaluate(satisfied, extract_functions, extract_info);
    }
    case eCONDOPT_or: {
      bool holds = false;
      if (m_left_condition == nullptr || !m_left_condition->Evaluate(&holds, extract_functions, extract_info))
        return false;
      if (holds) {
        *satisfied = true;
        return true;
      }
      return m_right_condition != nullptr && m_right_condition->Evaluate(satisfied, extract_functions, extract_info);
    }
    case eCONDOPT_report_descriptor_has_ids:
      if (extract_functions.CurrentRepDescHasIDs == nullptr) {
        // A definition file asked where no report descriptor is known.
        LogDebugMessage("CurrentReportDescriptorHasIDs cannot be evaluated here\n");
        return false;
      }
      return extract_functions.CurrentRepDescHasIDs(satisfied, extract_info);
    default:
      ASSERT_FAILED("Unhandled operation in HCICondition_t::Evaluate");
      return true;
  }
}
