// The definition model: parameter bounds and setters, documentation joining,
// supported devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hcidefdb/hcicommandinfo.h"
#include "hcidefdb/hcieventinfo.h"
#include "hcidefdb/hciparaminfo.h"
#include "win32support/assertsupport.h"

namespace {

// Expression texts of the assertions that fired since SetUp, oldest first. Record gets no context
// argument, so its results have to live at namespace scope.
std::vector<std::string> g_assertions;
void Record(const char* expression, const char*, int) { g_assertions.push_back(expression); }

// Routes failed assertions of the model into g_assertions for the length of one test. The tests
// compare the recorded text literally, so rewording an asserted condition in the model also means
// changing the strings here.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_assertions.clear();
    SetAssertObserver(Record);
  }
  void TearDown() override { SetAssertObserver(nullptr); }
};

// Builds the record for a type without a length. msb and lsb count only when IsBitfieldType says
// so, which has to include the one-bit boolbit types. The length is zeroed before the bit
// positions are written, so the zero cannot wipe them should the two share storage.
HCIParamTypeRecord_t TypeOf(HCIParamType_t type, uint8 msb = 0, uint8 lsb = 0) {
  HCIParamTypeRecord_t record;
  record.type = type;
  record.u.length = 0;
  if (IsBitfieldType(type)) {
    record.u.bitfield.msb = msb;
    record.u.bitfield.lsb = lsb;
  }
  return record;
}
HCIParamTypeRecord_t ArrayOf(HCIParamType_t type, uint32 length) {
  HCIParamTypeRecord_t record;
  record.type = type;
  record.u.length = length;
  return record;
}
// Makes an expression that stands for a fixed value. The tests hand it to SetMin or SetMax and do
// not delete it afterwards.
HCIExpression_t* Constant(uint32 value) {
  HCIExpression_t* e = new HCIExpression_t();
  e->m_operation = eEXPOPT_eq_constant;
  e->m_constant = value;
  return e;
}

TEST_F(ModelTest, EachTypeStartsWithItsDefaultBounds) {
  struct Case {
    HCIParamTypeRecord_t type;
    uint32 min, max;
  };
  // Bounds are held as uint32, so signed minimums appear in two's complement: -128 is 0xFFFFFF80.
  // A bitfield's maximum follows from its width: bits 7 to 4 are four bits, giving 15. For arrays
  // the bounds are lengths: a plain byte array is fixed at its declared length, while text and the
  // omit_pad_bytes forms may be shorter, down to 0.
  const Case cases[] = {
      {TypeOf(eHCIPT_bool8), 0, 1},
      {TypeOf(eHCIPT_uint8), 0, 255},
      {TypeOf(eHCIPT_uint16_big_endian), 0, 0xFFFF},
      {TypeOf(eHCIPT_uint24), 0, 0xFFFFFF},
      {TypeOf(eHCIPT_uint32), 0, 0xFFFFFFFF},
      {TypeOf(eHCIPT_int8), (uint32)-128, 127},
      {TypeOf(eHCIPT_int16), (uint32)-32768, 32767},
      {TypeOf(eHCIPT_int32), 0x80000000u, 0x7FFFFFFF},
      {TypeOf(eHCIPT_bdaddr), 0, 0xFFFFFFFF},
      {TypeOf(eHCIPT_connhandle16), 0, 4095},
      {TypeOf(eHCIPT_errorcode8), 0, 0xFFFFFFFF},
      {TypeOf(eHCIPT_baudrate32), 0, 0xFFFFFFFF},
      {TypeOf(eHCIPT_bitfield_in_uint8, 7, 4), 0, 15},
      {TypeOf(eHCIPT_bitfield_in_uint32, 31, 0), 0, 0xFFFFFFFF},
      {TypeOf(eHCIPT_bitfield_in_uint16_big_endian, 9, 9), 0, 1},
      {TypeOf(eHCIPT_boolbit_in_uint32, 20, 20), 0, 1},
      {ArrayOf(eHCIPT_utf8_array, 248), 0, 248},
      {ArrayOf(eHCIPT_uint8_array, 16), 16, 16},
      {ArrayOf(eHCIPT_uint8_array_little_endian, 6), 6, 6},
      {ArrayOf(eHCIPT_uint8_array_omit_pad_bytes, 240), 0, 240},
      {ArrayOf(eHCIPT_utf8_array_omit_pad_bytes, 32), 0, 32},
  };
  for (const Case& c : cases) {
    HCIParamInfo_t param(DuplicateString("P"), c.type);
    EXPECT_EQ(param.MinAbsolute(), c.min) << (int)c.type.type;
    EXPECT_EQ(param.MaxAbsolute(), c.max) << (int)c.type.type;
    EXPECT_EQ(param.DefaultValue(), 0u);
  }
  // Aggregates go through the constructor that takes the bare type, without a type record. They
  // may have no name, as the next one shows.
  HCIParamInfo_t report(DuplicateString("Data"), eHCIPT_aggregate_HID_REPORT);
  EXPECT_EQ(report.MaxAbsolute(), 1000u);
  HCIParamInfo_t packet(nullptr, eHCIPT_aggregate_HCI_COMMAND_PACKET);
  EXPECT_EQ(packet.MaxAbsolute(), 0xFFFFFFFFu);
  EXPECT_EQ(packet.Name(), nullptr);
  EXPECT_TRUE(g_assertions.empty());
}

// Three misuses in a row, one new assertion from each. The observer returns, so construction
// carries on after a failed check and the list grows from 1 to 3. The ASSERT_EQ on the size
// protects the index that follows it.
TEST_F(ModelTest, OneBitTypesNeedOneBitAndAggregatesTheirOwnConstructor) {
  // Bits 3 to 2 are two bits wide, but a boolbit type must start and end on the same bit.
  HCIParamInfo_t one_bit(DuplicateString("B"), TypeOf(eHCIPT_boolbit_in_uint8, 3, 2));
  ASSERT_EQ(g_assertions.size(), 1u);
  EXPECT_EQ(g_assertions[0], "paramtype.u.bitfield.msb == paramtype.u.bitfield.lsb");
  HCIParamInfo_t not_aggregate(DuplicateString("N"), eHCIPT_uint8);
  ASSERT_EQ(g_assertions.size(), 2u);
  EXPECT_EQ(g_assertions[1], "type >= eHCIPT_aggregate_RETURN_PARAMETERS");
  // Bit positions may be asked only of bitfield types; a plain uint8 has none.
  HCIParamInfo_t plain(DuplicateString("P"), TypeOf(eHCIPT_uint8));
  (void)plain.BitfieldMSB();
  ASSERT_EQ(g_assertions.size(), 3u);
  EXPECT_EQ(g_assertions[2], "m_type.type >= eHCIPT_bitfield_in_uint8 && m_type.type <= eHCIPT_boolbit_in_uint32_big_endian");
}

TEST_F(ModelTest, AConstantMinimumIsAlsoTheDefaultExceptForSignedTypes) {
  HCIParamInfo_t unsigned_param(DuplicateString("U"), TypeOf(eHCIPT_uint8));
  unsigned_param.SetMin(Constant(5));
  EXPECT_EQ(unsigned_param.MinAbsolute(), 5u);
  EXPECT_EQ(unsigned_param.DefaultValue(), 5u);

  // For a signed type the default stays at 0, even though that now lies below the minimum of 5.
  HCIParamInfo_t signed_param(DuplicateString("S"), TypeOf(eHCIPT_int8));
  signed_param.SetMin(Constant(5));
  EXPECT_EQ(signed_param.MinAbsolute(), 5u);
  EXPECT_EQ(signed_param.DefaultValue(), 0u);

  // A minimum that is no constant leaves the constant bound as it was.
  HCIParamInfo_t computed(DuplicateString("C"), TypeOf(eHCIPT_uint16));
  HCIExpression_t* named = new HCIExpression_t();
  named->m_operation = eEXPOPT_eq_param_value;
  named->m_parameter_name = DuplicateString("Other");
  computed.SetMin(named);
  // The constant maximum still takes effect beside the computed minimum: the two bounds are
  // handled independently.
  computed.SetMax(Constant(300));
  EXPECT_EQ(computed.MinAbsolute(), 0u);
  EXPECT_EQ(computed.MaxAbsolute(), 300u);
  // The minimum depends on the value of "Other", so decoding needs the values of the other
  // parameters at hand. A parameter without expressions does not.
  EXPECT_TRUE(computed.NeedsDecodeContainer());
  HCIParamInfo_t plain(DuplicateString("P"), TypeOf(eHCIPT_uint16));
  EXPECT_FALSE(plain.NeedsDecodeContainer());
}

TEST_F(ModelTest, AnEnumerationSetsTheDefaultToItsFirstValue) {
  HCIParamInfo_t param(DuplicateString("Mode"), TypeOf(eHCIPT_uint8));
  // Set first, to show that SetEnum overwrites a default that is already there: 9 becomes 3, the
  // first value in the list.
  param.SetDefault(9);
  HCIEnumValueList_t* values = new HCIEnumValueList_t(6);
  values->AddItem(new HCIEnumValue_t(3, DuplicateString("Three")));
  values->AddItem(new HCIEnumValue_t(4, DuplicateString("Four")));
  // The second argument says whether the parameter owns the list. With true the test must not
  // delete it.
  param.SetEnum(values, true);
  EXPECT_EQ(param.DefaultValue(), 3u);
  ASSERT_NE(param.Enum(), nullptr);
  EXPECT_STREQ(param.Enum()->ItemAt(1)->Name(), "Four");

  // A shared enumeration's list is referenced, not owned: it outlives the parameter.
  HCISharedEnum_t shared(DuplicateString("Shared"));
  shared.AddValue(new HCIEnumValue_t(7, DuplicateString("Seven")));
  {
    // The inner scope destroys the parameter before the list is read again. If it deleted a list
    // it does not own, the checks below would read freed memory.
    HCIParamInfo_t user(DuplicateString("User"), TypeOf(eHCIPT_uint8));
    user.SetEnum(shared.Values(), false);
    EXPECT_EQ(user.DefaultValue(), 7u);
  }
  EXPECT_EQ(shared.Values()->CountItems(), 1);
  EXPECT_STREQ(shared.Values()->ItemAt(0)->Name(), "Seven");
}

// Unlike AddDoc, which joins its pieces, SetNote keeps just the latest text.
TEST_F(ModelTest, ASecondNoteReplacesTheFirst) {
  HCIParamInfo_t param(DuplicateString("P"), TypeOf(eHCIPT_uint8));
  param.SetNote(DuplicateString("first"));
  param.SetNote(DuplicateString("second"));
  EXPECT_STREQ(param.Note(), "second");
}

TEST_F(ModelTest, DocumentationPiecesJoinWithOneBlank) {
  struct Case {
    std::vector<std::string> pieces;
    std::string expected;
  };
  // Blanks and tabs at the seam shrink to one blank: "One.  " and "  Two." have four between them
  // and come out as "One. Two.".
  const Case cases[] = {
      {{"One."}, "One."},
      {{"One.  ", "  Two."}, "One. Two."},
      {{"One.", "Two.", "Three."}, "One. Two. Three."},
      {{"A\t", "\tB"}, "A B"},
  };
  // Parameters and commands must join alike, so both get the same pieces, each as its own copy.
  for (const Case& c : cases) {
    HCIParamInfo_t param(DuplicateString("P"), TypeOf(eHCIPT_uint8));
    HCICommandInfo_t command(DuplicateString("C"), 1, "S");
    for (const std::string& piece : c.pieces) {
      param.AddDoc(DuplicateString(piece.c_str()));
      command.AddDoc(DuplicateString(piece.c_str()));
    }
    EXPECT_EQ(std::string(param.Doc()), c.expected);
    EXPECT_EQ(std::string(command.Doc()), c.expected);
  }
  HCIParamInfo_t undocumented(DuplicateString("P"), TypeOf(eHCIPT_uint8));
  // Without documentation Doc returns null, so callers have to check before making a string of it.
  EXPECT_EQ(undocumented.Doc(), nullptr);
}

// SetDefault does not clamp or refuse: 200 is above the int8 maximum of 127 and is still returned
// unchanged.
TEST_F(ModelTest, DefaultsOutsideTheBoundsAreStoredAnyway) {
  HCIParamInfo_t param(DuplicateString("P"), TypeOf(eHCIPT_int8));
  param.SetDefault((uint32)-5);
  EXPECT_EQ(param.DefaultValue(), (uint32)-5);  // signed: -5 lies inside -128 .. 127
  param.SetDefault(200);
  EXPECT_EQ(param.DefaultValue(), 200u);
}

TEST_F(ModelTest, AValidLengthOutsideTheDeclaredBoundsFailsWithoutAnAssertion) {
  struct Values_t {
    uint32 length;
  };
  // Value-initialised, so callbacks that are not set are null. The one set here ignores the
  // parameter name and reads the length through the pointer that EvaluateValidLength passes along.
  ExtractFunctions_t functions = {};
  functions.ParamValue = [](const char*, uint32* value, const void* info) {
    *value = ((const Values_t*)info)->length;
    return true;
  };
  HCIParamInfo_t param(DuplicateString("Data"), ArrayOf(eHCIPT_uint8_array_omit_pad_bytes, 16));
  uint32 length = 0;
  Values_t values{0};
  EXPECT_TRUE(param.EvaluateValidLength(&length, functions, &values));
  EXPECT_EQ(length, 16u);  // without an expression: the declared length
  HCIExpression_t* named = new HCIExpression_t();
  named->m_operation = eEXPOPT_eq_param_value;
  named->m_parameter_name = DuplicateString("Length");
  param.SetValidLength(named);
  values.length = 12;
  EXPECT_TRUE(param.EvaluateValidLength(&length, functions, &values));
  EXPECT_EQ(length, 12u);
  // The declared length of 16 is the upper bound, so 17 is refused through the return value.
  values.length = 17;  // from the caller or the message: not a broken invariant
  EXPECT_FALSE(param.EvaluateValidLength(&length, functions, &values));
  EXPECT_TRUE(g_assertions.empty());
}

TEST_F(ModelTest, SupportedDevicesFollowTheLastMatchingEntry) {
  HCICommandInfo_t open(DuplicateString("Open"), 1, "S");
  EXPECT_TRUE(open.IsSupportedDevice("JQN4512"));  // no entries: every device

  HCICommandInfo_t none(DuplicateString("None"), 2, "S");
  // The pattern "*" matches any device name, the empty one included.
  none.AddDevice("*", false, nullptr);
  EXPECT_FALSE(none.IsSupportedDevice("JQN4512"));
  EXPECT_FALSE(none.IsSupportedDevice(""));

  HCIEventInfo_t event(DuplicateString("Event"), 0xFF);
  // Patterns match as prefixes and the last match decides. "JQN4512B0" fits both entries and takes
  // the second, unsupported; "JQN4599" fits just the first. Once there are entries, a device that
  // fits none is unsupported.
  event.AddDevice("JQN45", true, "from rev B");
  event.AddDevice("JQN4512", false, nullptr);
  struct Case {
    const char* device;
    bool supported;
    const char* comment;
  };
  const Case cases[] = {
      {"JQN4512B0", false, nullptr},  // the longer pattern comes later and wins
      {"jqn4512", false, nullptr},    // case is ignored
      {"JQN4599", true, "from rev B"},
      {"jqn45", true, "from rev B"},
      {"JQN4", false, nullptr},  // shorter than every pattern
      {"ZQ1", false, nullptr},
  };
  for (const Case& c : cases) {
    const char* comment = "untouched";
    EXPECT_EQ(event.IsSupportedDevice(c.device, &comment), c.supported) << c.device;
    // The comment is checked only for supported devices; what it holds after a refusal is left
    // open.
    if (c.supported) {
      EXPECT_STREQ(comment, c.comment) << c.device;
    }
  }
  const char* comment = "untouched";
  EXPECT_TRUE(open.IsSupportedDevice("X", &comment));
  EXPECT_STREQ(comment, "untouched");  // no entries: the comment stays as it was
}

TEST_F(ModelTest, CommandsKeepTheirParametersInMessageOrder) {
  HCICommandInfo_t command(DuplicateString("Command"), 0x0C03, "Section");
  command.AddParam(new HCIParamInfo_t(DuplicateString("A"), TypeOf(eHCIPT_uint8)));
  command.AddParam(new HCIParamInfo_t(DuplicateString("B"), TypeOf(eHCIPT_uint16)));
  // Command-complete parameters form a list of their own and do not add to CountParams.
  command.AddCCParam(new HCIParamInfo_t(DuplicateString("Status"), TypeOf(eHCIPT_errorcode8)));
  EXPECT_EQ(command.CountParams(), 2);
  EXPECT_STREQ(command.ParamAt(1)->Name(), "B");
  EXPECT_EQ(command.FindParam("B"), command.ParamAt(1));
  // Parameter names are case-sensitive, unlike device names.
  EXPECT_EQ(command.FindParam("b"), nullptr);
  EXPECT_EQ(command.CountCCParams(), 1);
  EXPECT_STREQ(command.SectionName(), "Section");
  // The distance between the opcodes: 0x0C03 - 0x0C01 = 2.
  EXPECT_EQ(command.Diff(0x0C01), 2);
  EXPECT_EQ(command.CountDiagRegisterEvents(), 0);

  OwningList_t<char>* names = new OwningList_t<char>(8);
  names->AddItem(DuplicateString("Counters"));
  // Setting the list also marks the events as polled. The test does not delete the list
  // afterwards.
  command.SetDiagRegisterPolledEvents(names);
  EXPECT_TRUE(command.DiagRegisterEventsPolled());
  EXPECT_EQ(command.CountDiagRegisterEvents(), 1);
  EXPECT_STREQ(command.DiagRegisterEventAt(0), "Counters");
}

}  // namespace
