// Evaluation of expressions and conditions through the callback table.
#include "hcidefdb/hciexpression.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>
#include <string>

#include "hcidefdb/baudrate.h"
#include "hcidefdb/hcicondition.h"
#include "win32support/assertsupport.h"

namespace {

// Named values as a caller or a decoded message would give them: integers,
// texts, or both.
struct Values_t {
  std::map<std::string, uint32> integers;
  std::map<std::string, std::string> texts;
  int param_value_calls = 0;
};

bool ParamValue(const char* name, uint32* value, const void* info) {
  Values_t* values = (Values_t*)info;
  values->param_value_calls++;
  auto found = values->integers.find(name);
  if (found == values->integers.end()) return false;
  *value = found->second;
  return true;
}
const char* ParamString(const char* name, const void* info) {
  const Values_t* values = (const Values_t*)info;
  auto found = values->texts.find(name);
  return found == values->texts.end() ? nullptr : found->second.c_str();
}
bool HasIDs(bool* has_ids, const void*) {
  *has_ids = true;
  return true;
}
uint32 Release(const char* name, const void*) { return (uint32)std::string(name).size() * 100; }
bool AttrOffset(uint32 constant, uint16 secondary, uint32* value, const void*) {
  *value = constant * 0x10000 + secondary;
  return constant != 0;
}

const ExtractFunctions_t c_all = {ParamValue, ParamString, HasIDs, Release, AttrOffset};
// A decoder's table: the first three only.
const ExtractFunctions_t c_decoder = {ParamValue, ParamString, nullptr, nullptr, nullptr};

HCIExpression_t* Constant(uint32 value) {
  HCIExpression_t* e = new HCIExpression_t();
  e->m_operation = eEXPOPT_eq_constant;
  e->m_constant = value;
  return e;
}
HCIExpression_t* Named(int32 operation, const char* name) {
  HCIExpression_t* e = new HCIExpression_t();
  e->m_operation = operation;
  e->m_parameter_name = DuplicateString(name);
  return e;
}
HCIExpression_t* Binary(int32 operation, HCIExpression_t* left, HCIExpression_t* right) {
  HCIExpression_t* e = new HCIExpression_t();
  e->m_operation = operation;
  e->m_left = left;
  e->m_right = right;
  return e;
}
HCICondition_t* Compare(int32 operation, HCIExpression_t* left, HCIExpression_t* right) {
  HCICondition_t* c = new HCICondition_t();
  c->m_operation = operation;
  c->m_left_expression = left;
  c->m_right_expression = right;
  return c;
}
HCICondition_t* Junction(int32 operation, HCICondition_t* left, HCICondition_t* right) {
  HCICondition_t* c = new HCICondition_t();
  c->m_operation = operation;
  c->m_left_condition = left;
  c->m_right_condition = right;
  return c;
}
HCIExpression_t* IfThenElse(HCICondition_t* condition, HCIExpression_t* then_value, HCIExpression_t* else_value) {
  HCIExpression_t* e = Binary(eEXPOPT_if_then_else, then_value, else_value);
  e->m_condition = condition;
  return e;
}

std::vector<std::string> g_assertions;
void Record(const char* expression, const char*, int) { g_assertions.push_back(expression); }

class ExpressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_assertions.clear();
    SetAssertObserver(Record);
  }
  void TearDown() override { SetAssertObserver(nullptr); }

  // The value, or nothing when the evaluation failed.
  std::optional<uint32> Evaluate(const HCIExpression_t& e, const ExtractFunctions_t& f = c_all) {
    uint32 value = 0;
    if (!e.Evaluate(&value, f, &m_values)) return std::nullopt;
    return value;
  }
  std::optional<bool> Evaluate(const HCICondition_t& c, const ExtractFunctions_t& f = c_all) {
    bool holds = false;
    if (!c.Evaluate(&holds, f, &m_values)) return std::nullopt;
    return holds;
  }

  Values_t m_values;
};

TEST_F(ExpressionTest, ArithmeticWrapsAt32BitsAndComparesUnsigned) {
  struct Case {
    int32 operation;
    uint32 left, right;
    std::optional<uint32> expected;
  };
  const Case cases[] = {
      {eEXPOPT_plus, 0xFFFFFFFF, 2, 1u},
      {eEXPOPT_minus, 5, 7, 0xFFFFFFFEu},
      {eEXPOPT_times, 0x10000, 0x10001, 0x10000u},
      {eEXPOPT_divide, 7, 2, 3u},
      {eEXPOPT_divide, 0xFFFFFFFE, 2, 0x7FFFFFFFu},  // unsigned, not -1
      {eEXPOPT_divide, 7, 0, std::nullopt},          // a failure, not a value
      {eEXPOPT_and, 0xF0F0, 0x3C3C, 0x3030u},
      {eEXPOPT_or, 0xF000, 0x000F, 0xF00Fu},
      {eEXPOPT_xor, 0xFF00, 0x0FF0, 0xF0F0u},
  };
  for (const Case& c : cases) {
    HCIExpression_t* e = Binary(c.operation, Constant(c.left), Constant(c.right));
    EXPECT_EQ(Evaluate(*e), c.expected) << c.operation << " " << c.left << " " << c.right;
    delete e;
  }

  HCICondition_t* greater = Compare(eCONDOPT_greater, Binary(eEXPOPT_minus, Constant(5), Constant(7)), Constant(1));
  EXPECT_EQ(Evaluate(*greater), true);
  delete greater;
  struct Comparison {
    int32 operation;
    uint32 left, right;
    bool expected;
  };
  const Comparison comparisons[] = {{eCONDOPT_equal, 3, 3, true},     {eCONDOPT_equal, 3, 4, false},
                                    {eCONDOPT_not_equal, 3, 4, true}, {eCONDOPT_not_equal, 3, 3, false},
                                    {eCONDOPT_less, 1, 0x80000000, true}, {eCONDOPT_greater, 1, 0x80000000, false}};
  for (const Comparison& c : comparisons) {
    HCICondition_t* condition = Compare(c.operation, Constant(c.left), Constant(c.right));
    EXPECT_EQ(Evaluate(*condition), c.expected) << c.operation;
    delete condition;
  }
}

TEST_F(ExpressionTest, NamedValuesComeFromTheCallbacks) {
  m_values.integers["Handle"] = 0x0042;
  HCIExpression_t* e = Binary(eEXPOPT_plus, Named(eEXPOPT_eq_param_value, "Handle"), Constant(1));
  EXPECT_EQ(Evaluate(*e), 0x43u);
  delete e;
  HCIExpression_t* missing = Named(eEXPOPT_eq_param_value, "Other");
  EXPECT_EQ(Evaluate(*missing), std::nullopt);
  delete missing;
}

TEST_F(ExpressionTest, ByteArrayValidLengthCountsHexPairs) {
  struct Case {
    const char* text;
    std::optional<uint32> expected;
  };
  const Case cases[] = {{"01 A2 ff", 3u}, {"01A2ff", 3u}, {"", 0u}, {"01 G2 03", std::nullopt},
                        {"01 2", std::nullopt}, {"01  02", std::nullopt}};
  for (const Case& c : cases) {
    m_values.texts["Data"] = c.text;
    HCIExpression_t* e = Named(eEXPOPT_byte_array_valid_length, "Data");
    EXPECT_EQ(Evaluate(*e), c.expected) << "\"" << c.text << "\"";
    delete e;
  }
  // The operation reads the text only; it never asks for an integer.
  EXPECT_EQ(m_values.param_value_calls, 0);
}

TEST_F(ExpressionTest, StringLengthNeedsAText) {
  m_values.texts["Name"] = "Harp";
  m_values.integers["Number"] = 7;
  HCIExpression_t* name = Named(eEXPOPT_string_length, "Name");
  HCIExpression_t* number = Named(eEXPOPT_string_length, "Number");
  EXPECT_EQ(Evaluate(*name), 4u);
  EXPECT_EQ(Evaluate(*number), std::nullopt);  // given only as an integer
  delete name;
  delete number;
}

TEST_F(ExpressionTest, IfThenElseEvaluatesOnlyTheChosenOperand) {
  m_values.integers["Mode"] = 1;
  // The else operand names a parameter that does not exist: it would fail.
  HCIExpression_t* e = IfThenElse(Compare(eCONDOPT_equal, Named(eEXPOPT_eq_param_value, "Mode"), Constant(1)),
                                  Constant(10), Named(eEXPOPT_eq_param_value, "Missing"));
  EXPECT_EQ(Evaluate(*e), 10u);
  m_values.integers["Mode"] = 2;
  EXPECT_EQ(Evaluate(*e), std::nullopt);
  delete e;

  HCIExpression_t* failing_test =
      IfThenElse(Compare(eCONDOPT_equal, Named(eEXPOPT_eq_param_value, "Missing"), Constant(1)), Constant(1),
                 Constant(2));
  EXPECT_EQ(Evaluate(*failing_test), std::nullopt);
  delete failing_test;
}

TEST_F(ExpressionTest, AndAndOrShortCircuit) {
  // The right operand would fail; it is never evaluated when the left decides.
  HCICondition_t* right_fails = Compare(eCONDOPT_equal, Named(eEXPOPT_eq_param_value, "Missing"), Constant(0));
  HCICondition_t* and_false = Junction(eCONDOPT_and, Compare(eCONDOPT_equal, Constant(1), Constant(2)), right_fails);
  EXPECT_EQ(Evaluate(*and_false), false);
  delete and_false;

  right_fails = Compare(eCONDOPT_equal, Named(eEXPOPT_eq_param_value, "Missing"), Constant(0));
  HCICondition_t* or_true = Junction(eCONDOPT_or, Compare(eCONDOPT_equal, Constant(1), Constant(1)), right_fails);
  EXPECT_EQ(Evaluate(*or_true), true);
  delete or_true;

  right_fails = Compare(eCONDOPT_equal, Named(eEXPOPT_eq_param_value, "Missing"), Constant(0));
  HCICondition_t* and_true = Junction(eCONDOPT_and, Compare(eCONDOPT_equal, Constant(1), Constant(1)), right_fails);
  EXPECT_EQ(Evaluate(*and_true), std::nullopt);
  delete and_true;
}

TEST_F(ExpressionTest, BaudRateOperationsStartFromTheNamedValue) {
  m_values.integers["Rate"] = 115200;
  m_values.integers["Register"] = 0xF300;
  m_values.integers["Wide"] = 0x1F300;
  m_values.integers["Slow"] = 50;
  HCIExpression_t* encode = Named(eEXPOPT_encode_baud_rate, "Rate");
  HCIExpression_t* decode = Named(eEXPOPT_decode_baud_rate, "Register");
  HCIExpression_t* wide = Named(eEXPOPT_decode_baud_rate, "Wide");
  HCIExpression_t* slow = Named(eEXPOPT_encode_baud_rate, "Slow");
  EXPECT_EQ(Evaluate(*encode), 0xF300u);
  EXPECT_EQ(Evaluate(*decode), 115200u);
  // A value above 16 bits is no register value: a failed evaluation, not an assertion.
  EXPECT_EQ(Evaluate(*wide), std::nullopt);
  EXPECT_EQ(Evaluate(*slow), std::nullopt);
  EXPECT_TRUE(g_assertions.empty());
  delete encode;
  delete decode;
  delete wide;
  delete slow;
}

TEST_F(ExpressionTest, CallbacksThatATableLeavesOutFailQuietly) {
  HCIExpression_t* release = Named(eEXPOPT_release_parameter, "Gain");
  HCIExpression_t* offset = new HCIExpression_t();
  offset->m_operation = eEXPOPT_sdp_database_attr_data_offset;
  offset->m_constant = 2;
  offset->m_secondary_constant = 0x0100;
  HCICondition_t* ids = new HCICondition_t();
  ids->m_operation = eCONDOPT_report_descriptor_has_ids;

  EXPECT_EQ(Evaluate(*release), 400u);
  EXPECT_EQ(Evaluate(*offset), 0x20100u);
  EXPECT_EQ(Evaluate(*ids), true);
  EXPECT_EQ(offset->ConstantValue(), 2u);

  // A definition file can put these where a decoder evaluates them: they fail
  // without raising an assertion.
  EXPECT_EQ(Evaluate(*release, c_decoder), std::nullopt);
  EXPECT_EQ(Evaluate(*offset, c_decoder), std::nullopt);
  EXPECT_EQ(Evaluate(*ids, c_decoder), std::nullopt);
  EXPECT_TRUE(g_assertions.empty());
  EXPECT_EQ(m_values.param_value_calls, 0);  // ReleaseParameter reads no integer first
  delete release;
  delete offset;
  delete ids;
}

TEST_F(ExpressionTest, OneTreeEvaluatesAnyNumberOfTimes) {
  HCIExpression_t* e = Binary(eEXPOPT_times, Named(eEXPOPT_eq_param_value, "N"), Constant(3));
  for (uint32 n = 0; n < 5; n++) {
    m_values.integers["N"] = n;
    EXPECT_EQ(Evaluate(*e), n * 3);
  }
  delete e;
}

}  // namespace
