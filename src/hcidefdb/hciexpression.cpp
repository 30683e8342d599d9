/*
 * Computes the value of a rule tree by recursion: condition first, then operands, then the named
 * parameter, and last the node's own operation. A failure in any evaluated part makes the whole
 * evaluation fail. Arithmetic is unsigned 32-bit and wraps, so 3 minus 5 gives 0xFFFFFFFE.
 */
#include "hcidefdb/hciexpression.h"

#include <cstring>

#include "hcidefdb/baudrate.h"
#include "hcidefdb/hcicondition.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"

// A fresh node is the constant 0 until the reader fills it.
HCIExpression_t::HCIExpression_t()
    : m_operation(eEXPOPT_eq_constant),
      m_parameter_name(nullptr),
      m_constant(0),
      m_secondary_constant(0),
      m_left(nullptr),
      m_right(nullptr),
      m_condition(nullptr) {}

// Deleting the root frees the whole tree, so a node must never hang under two parents.
HCIExpression_t::~HCIExpression_t() {
  delete[] m_parameter_name;
  delete m_left;
  delete m_right;
  delete m_condition;
}

// The SDP operation is allowed as well because it keeps its first argument in m_constant.
uint32 HCIExpression_t::ConstantValue() const {
  ASSERT(m_operation == eEXPOPT_eq_constant || m_operation == eEXPOPT_sdp_database_attr_data_offset);
  return m_constant;
}

// On false, *value may already have been overwritten, for instance with the raw parameter value of
// a baud-rate operation that then failed.
bool HCIExpression_t::Evaluate(uint32* value, const ExtractFunctions_t& extract_functions,
                               const void* extract_info) const {
  bool condition_holds = false;
  if (m_operation == eEXPOPT_if_then_else) {
    if (m_condition == nullptr || !m_condition->Evaluate(&condition_holds, extract_functions, extract_info))
      return false;
  }

  // A missing operand counts as 0. For if_then_else only the chosen side is evaluated, so a side
  // that reads an unavailable parameter does no harm while it is not selected.
  uint32 left = 0;
  uint32 right = 0;
  if (m_left != nullptr && !(m_operation == eEXPOPT_if_then_else && !condition_holds)) {
    if (!m_left->Evaluate(&left, extract_functions, extract_info)) return false;
  }
  if (m_right != nullptr && !(m_operation == eEXPOPT_if_then_else && condition_holds)) {
    if (!m_right->Evaluate(&right, extract_functions, extract_info)) return false;
  }

  // The parameter's value goes straight into *value, which completes eq_param_value and supplies
  // the input of the baud-rate operations. Without a name those work on what the caller put there.
  // The three excluded operations hand the name to another callback instead.
  if (m_parameter_name != nullptr && m_operation != eEXPOPT_byte_array_valid_length &&
      m_operation != eEXPOPT_string_length && m_operation != eEXPOPT_release_parameter) {
    if (extract_functions.ParamValue == nullptr ||
        !extract_functions.ParamValue(m_parameter_name, value, extract_info))
      return false;
  }

  switch (m_operation) {
    case eEXPOPT_eq_param_value:
      return true;
    case eEXPOPT_eq_constant:
      *value = m_constant;
      return true;
    case eEXPOPT_plus:
      *value = left + right;
      return true;
    case eEXPOPT_minus:
      *value = left - right;
      return true;
    case eEXPOPT_times:
      *value = left * right;
      return true;
    // A zero divisor fails the evaluation instead of trapping. The quotient is truncated, so 7 / 2
    // gives 3.
    case eEXPOPT_divide:
      if (right == 0) return false;
      *value = left / right;
      return true;
    case eEXPOPT_and:
      *value = left & right;
      return true;
    case eEXPOPT_or:
      *value = left | right;
      return true;
    case eEXPOPT_xor:
      *value = left ^ right;
      return true;
    // Counts the bytes written as hex pairs, with at most one blank skipped after each: "01 02 0A"
    // and "01020A" both give 3, and an empty text gives 0. A pair that GetHexByte rejects fails
    // the evaluation.
    case eEXPOPT_byte_array_valid_length: {
      const char* text = extract_functions.ParamString ? extract_functions.ParamString(m_parameter_name, extract_info)
                                                       : nullptr;
      if (text == nullptr) return false;
      uint32 count = 0;
      while (*text != 0) {
        uint8 byte = 0;
        if (!GetHexByte(text, &byte)) return false;
        text += 2;
        if (*text == ' ') ++text;
        ++count;
      }
      *value = count;
      return true;
    }
    // The length is in bytes, so a UTF-8 character coded in two bytes counts as 2.
    case eEXPOPT_string_length: {
      const char* text = extract_functions.ParamString ? extract_functions.ParamString(m_parameter_name, extract_info)
                                                       : nullptr;
      if (text == nullptr) return false;
      *value = (uint32)strlen(text);
      return true;
    }
    // *value is the baud rate on entry and the register value on return; a rate that cannot be
    // encoded fails.
    case eEXPOPT_encode_baud_rate: {
      uint16 register_value = 0;
      if (!EncodeBaudRate(*value, &register_value)) return false;
      *value = register_value;
      return true;
    }
    case eEXPOPT_decode_baud_rate:
      // The value comes from a message or a caller: one that is no register
      // value is a failed evaluation, not a broken invariant.
      if ((*value) & 0xFFFF0000) {
        LogDebugMessage("DecodeBaudRate of \"%s\": %u is no 16-bit register value\n",
                        m_parameter_name ? m_parameter_name : "", *value);
        return false;
      }
      *value = DecodeBaudRate((uint16)*value);
      return true;
    case eEXPOPT_sdp_database_attr_data_offset:
      // Guards the cast to uint16 below, which would silently drop higher bits.
      ASSERT(m_secondary_constant <= 0xFFFF);
      if (extract_functions.SDPDBAttrDataOffset == nullptr) {
        // A definition file used the operation where no one can answer it.
        LogDebugMessage("SDPDatabaseAttrDataOffset cannot be evaluated here\n");
        return false;
      }
      return extract_functions.SDPDBAttrDataOffset(m_constant, (uint16)m_secondary_constant, value, extract_info);
    case eEXPOPT_release_parameter:
      if (extract_functions.ReleaseParameter == nullptr) {
        LogDebugMessage("ReleaseParameter(\"%s\") cannot be evaluated here\n",
                        m_parameter_name ? m_parameter_name : "");
        return false;
      }
      *value = extract_functions.ReleaseParameter(m_parameter_name, extract_info);
      return true;
    case eEXPOPT_if_then_else:
      *value = condition_holds ? left : right;
      return true;
    default:
      ASSERT_FAILED("Unhandled operation in HCIExpression_t::Evaluate");
      return true;
  }
}
