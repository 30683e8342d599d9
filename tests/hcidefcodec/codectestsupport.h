/*
 * Builds definition texts, random requests and recorders for checking that HCI packets survive
 * encoding and decoding. The plain events go into the main database and, as commands, into a
 * mirror one, so their parameters can be encoded too. Generate draws a request that obeys a
 * description's rules, and FromFields rebuilds one from the decoder's recorded fields; both end in
 * AddUnsentRuleInputs. The rule callbacks see the request only through the g_ globals, which hold
 * one request at a time, so building must not be nested or run on two threads. CodecTest loads
 * both databases and resets the recorders.
 */
#pragma once
// The codec tests share one HCI definition text, loaded into the process-wide
// HCI database once per test process, an encoder that records its reports and
// a decoder that records its fields.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "../hcidefdb/deftestsupport.h"
#include "hextext.h"
#include "hcidefdb/codec/hcicommandencoder.h"
#include "hcidefdb/codec/hcidecoder.h"
#include "hcidefdb/hcidefdb.h"
#include "platform/boxpresenter.h"
#include "win32support/assertsupport.h"

namespace codectest {

// Events of the test database; each also appears as a command of the mirror
// database so that its parameters can be encoded.
struct EventDef_t {
  const char* name;
  int code;
  const char* body;
};

// The body goes unchanged into an EVENT and a COMMAND block, so it may use only syntax valid in
// both. The list is built on the first call and then shared.
inline const std::vector<EventDef_t>& PlainEvents() {
  static const std::vector<EventDef_t> events = {
      {"Connection Complete", 0x03,
       "PARAM \"Status\" errorcode8; PARAM \"Connection_Handle\" connhandle16; PARAM \"BD_ADDR\" bdaddr;"
       " PARAM \"Link_Type\" uint8 enum { {0, \"SCO\"}, {1, \"ACL\"} };"},
      {"Name Event", 0x07, "PARAM \"Remote_Name\" utf8 [8]; PARAM \"Comment\" utf8 [20] omit_pad_bytes;"},
      {"Mask Event", 0x08,
       "PARAM \"Mask\" uint8 bitmap { {0x01, \"A\"}, {0x02, \"B\"}, {0x04, \"C\"} };"
       " PARAM \"Mode\" uint8 enum { {0, \"Off\"}, {1, \"On\"} }; PARAM \"Delta\" int16;"},
      {"Bits Event", 0x09,
       "PARAM \"Flag\" bool in uint16 { 15 }; PARAM \"Value\" uint16 { 14 : 0 };"
       " PARAM \"BHi\" uint32 big_endian { 31 : 16 }; PARAM \"BLo\" uint32 big_endian { 15 : 0 };"
       " PARAM \"Data\" uint8 [3] little_endian; PARAM \"Rest\" uint8 [10] omit_pad_bytes;"},
      {"Command Status", 0x0F,
       "PARAM \"Status\" errorcode8; PARAM \"Num_HCI_Command_Packets\" uint8; PARAM \"Command_Opcode\" opcode16;"},
  };
  return events;
}

// The bitfields of "Bits" fill 1, 2 and 4 shared bytes. "Big" declares 200 + 100 = 300 bytes, more
// than a one-byte packet length can state (255). "Derived" caps Kind at 254 so that Kind + 1 still
// fits the uint8 Count.
inline std::string CommandsText() {
  return R"(SECTION "Controller" 0x03
{
  COMMAND "Reset" 0x0003
  {
  }
  COMMAND "Numbers" 0x0010
  {
    PARAM "B" bool8;
    PARAM "U8" uint8;
    PARAM "U16" uint16;
    PARAM "U16B" uint16 big_endian;
    PARAM "U24" uint24;
    PARAM "U32" uint32;
    PARAM "U32B" uint32 big_endian;
    PARAM "I8" int8;
    PARAM "I16" int16;
    PARAM "I32" int32;
    PARAM "H" connhandle16;
    PARAM "E" errorcode8;
    PARAM "O" opcode16;
    PARAM "R" baudrate32;
  }
  COMMAND "Address" 0x0011
  {
    PARAM "BD_ADDR" bdaddr;
  }
  COMMAND "Bits" 0x0012
  {
    PARAM "Hi" uint8 { 7 : 4 };
    PARAM "Lo" uint8 { 3 : 0 };
    PARAM "Flag" bool in uint16 { 15 };
    PARAM "Value" uint16 { 14 : 0 };
    PARAM "BHi" uint32 big_endian { 31 : 16 };
    PARAM "BLo" uint32 big_endian { 15 : 0 };
  }
  COMMAND "Texts" 0x0013
  {
    PARAM "Name" utf8 [8];
    PARAM "Tail" utf8 [16] omit_pad_bytes;
  }
  COMMAND "Arrays" 0x0014
  {
    PARAM "Fixed" uint8 [4];
    PARAM "Reversed" uint8 [3] little_endian;
    PARAM "Length" uint8 binary_message_only encode_value = ByteArrayValidLength ( "Free" );
    PARAM "Free" uint8 [8] omit_pad_bytes valid_length = ByteArrayValidLength ( "Free" );
  }
  COMMAND "Names" 0x0015
  {
    PARAM "Mode" uint8 enum { {0, "Off"}, {1, "On"}, {2, "Auto"} };
    PARAM "Mask" uint8 bitmap { {0x01, "A"}, {0x02, "B"}, {0x04, "C"} };
  }
  COMMAND "Conditional" 0x0016
  {
    PARAM "Kind" uint8 max = 3;
    PARAM "Extra" uint8 present_if ( "Kind" = 1 );
    PARAM "Opt" uint16 enabled_if ( "Kind" = 2 );
    PARAM "Last" uint8;
  }
  COMMAND "Read_Thing" 0x0017
  {
    PARAM "Which" uint8;
    CC_PARAM "Status" errorcode8;
    CC_PARAM "Thing" uint16;
  }
  COMMAND "Big" 0x0018
  {
    PARAM "Data" uint8 [200];
    PARAM "More" uint8 [100];
  }
  COMMAND "Bounded" 0x0019
  {
    PARAM "Small" int8 min = -5 max = 5;
  }
  COMMAND "Derived" 0x001A
  {
    PARAM "Kind" uint8 max = 254;
    PARAM "Count" uint8 not_in_binary_message decode_value = ( "Kind" + 1 );
  }
}
)";
}

// Command Complete and Logged Command are written out here because they embed another command's
// parameters or packet; not being in PlainEvents, they get no mirror command.
inline std::string EventsText() {
  std::string text =
      "EVENT \"Command Complete\" 0x0E\n{\n  PARAM \"Num_HCI_Command_Packets\" uint8;\n"
      "  PARAM \"Command_Opcode\" opcode16;\n  RETURN_PARAMETERS;\n}\n"
      "EVENT \"Logged Command\" 0x0A\n{\n  PARAM \"Tag\" uint8;\n  HCI_COMMAND_PACKET;\n}\n";
  for (const EventDef_t& event : PlainEvents()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%02X", event.code);
    text += std::string("EVENT \"") + event.name + "\" " + code + "\n{\n  " + event.body + "\n}\n";
  }
  return text;
}

// The events as commands of section 1, opcode = event code.
inline std::string MirrorText() {
  std::string text = "SECTION \"Mirror\" 0x00\n{\n";
  for (const EventDef_t& event : PlainEvents()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", event.code);
    text += std::string("  COMMAND \"") + event.name + "\" " + code + "\n  {\n    " + event.body + "\n  }\n";
  }
  return text + "}\n";
}

inline std::vector<std::string>& Assertions() {
  static std::vector<std::string> assertions;
  return assertions;
}
inline void RecordAssertion(const char* expression, const char*, int) { Assertions().push_back(expression); }

class RecordingEncoder_t : public HCICommandEncoder_t {
 public:
  status_t VReportError(const char* format, va_list args) override {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    reports.push_back(text);
    return 0;
  }
  std::vector<std::string> reports;
};

// Encodes any description (the mirror commands) through the base.
class ListEncoder_t : public HCIDefEncoderBase_t {
 public:
  status_t ReportError(const char* format, ...) override {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    reports.push_back(text);
    return 0;
  }
  std::vector<std::string> reports;
};

struct Field_t {
  std::string name;
  uint32 value;
  // 0 marks a field that has only text; FromFields then copies the text instead of the value.
  int32 count;
  bool is_signed;
  // Tells a null text from an empty one, which the text member alone cannot.
  bool has_text;
  std::string text;
};

class RecordingDecoder_t : public HCIDecoder_t {
 public:
  void HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                       const char* note) override {
    fields.push_back({name, value, count, is_signed, text != nullptr, text ? text : ""});
  }
  // Gives the first field of that name, or null. The pointer goes into the fields vector, so the
  // next decode makes it invalid.
  const Field_t* Find(const std::string& name) const {
    for (const Field_t& field : fields)
      if (field.name == name) return &field;
    return nullptr;
  }
  std::vector<Field_t> fields;
};

// Hex text of bytes and back (tests/support).
inline std::string Hex(const uint8* bytes, int32 count) { return testenv::HexText(bytes, (size_t)count); }
inline std::vector<uint8> Bytes(const std::string& hex) { return testenv::HexBytes(hex); }

// Generated requests for the round-trip property.
// The request being built, for the rules that decide which parameters it holds.
inline const BTProtocolContainer_t* g_building = nullptr;
// Values of parameters that are not sent. The encoder reads them only through
// the rules of other parameters and takes any other one as an extra
// parameter, so they join the request only when a rule asks for them.
inline const BTProtocolContainer_t* g_unsent = nullptr;
inline std::set<std::string> g_unsent_read;

// The integers behind the generated values, also those sent as names, which
// the request alone cannot give back.
inline std::map<std::string, uint32> g_generated_values;

// Looks in three places in order: the unsent values, the generated integers, the request itself.
// The middle one matters for values sent as names: with Mode sent as "On" the request holds only
// text, while the map still gives 1. An unsent name is noted as read even if it has no integer
// form, and the search then goes on.
inline bool BuildingParamValue(const char* name, uint32* value, const void*) {
  bool is_signed = false;
  if (g_unsent != nullptr && g_unsent->FindParameterIndex(name) >= 0) {
    g_unsent_read.insert(name);
    if (success(g_unsent->FindIntParameterValue(name, *value, is_signed))) return true;
  }
  auto found = g_generated_values.find(name);
  if (found != g_generated_values.end()) {
    *value = found->second;
    return true;
  }
  return success(g_building->FindIntParameterValue(name, *value, is_signed));
}

inline const char* BuildingParamString(const char* name, const void*) {
  if (g_unsent != nullptr && g_unsent->FindParameterIndex(name) >= 0) {
    g_unsent_read.insert(name);
    return g_unsent->FindStringParameterValue(name);
  }
  return g_building->FindStringParameterValue(name);
}

inline const ExtractFunctions_t c_building_functions = {&BuildingParamValue, &BuildingParamString, nullptr, nullptr,
                                                        nullptr};

// A missing rule counts as satisfied, one that cannot be evaluated as not satisfied. In
// "Conditional", Kind 1 admits Extra, Kind 2 admits Opt, and Kind 0 or 3 neither.
inline bool ConditionsHold(const HCIParamInfo_t& param) {
  bool satisfied = true;
  if (param.PresentIf() && (!param.PresentIf()->Evaluate(&satisfied, c_building_functions, nullptr) || !satisfied))
    return false;
  if (param.EnabledIf() && (!param.EnabledIf()->Evaluate(&satisfied, c_building_functions, nullptr) || !satisfied))
    return false;
  return true;
}

// Adds the unsent values that the conditions and computed values of the
// description read.
inline void AddUnsentRuleInputs(const List_t<HCIParamInfo_t>& params, const BTProtocolContainer_t& unsent,
                                BTProtocolContainer_t& request) {
  // The rules reach the two containers only through these globals, so they must be set before any
  // evaluation; clearing the read set keeps names from earlier evaluations out.
  g_building = &request;
  g_unsent = &unsent;
  g_unsent_read.clear();
  for (int32 i = 0; i < params.CountItems(); i++) {
    const HCIParamInfo_t& param = *params.ItemAt(i);
    // Called as much for its side effect as for its answer: evaluating the rules puts the unsent
    // names they ask for into g_unsent_read.
    if (!ConditionsHold(param)) continue;
    // The computed number is thrown away; only the reads matter, since the encoder computes the
    // value itself.
    uint32 value = 0;
    if (param.BinaryMessageOnly() && param.EncodeValue() != nullptr)
      param.EncodeValue()->Evaluate(&value, c_building_functions, nullptr);
  }
  for (const std::string& name : g_unsent_read) {
    uint32 value = 0;
    bool has_int = false;
    bool is_signed = false;
    const char* text = unsent.FindParameterValue(name.c_str(), value, has_int, is_signed);
    if (has_int)
      request.AddIntParameter(name.c_str(), value, is_signed);
    else if (text != nullptr)
      request.AddStringParameter(name.c_str(), text);
  }
  // Both pointers refer to containers that are locals of Generate or FromFields, so they must not
  // outlive this call.
  g_unsent = nullptr;
  g_building = nullptr;
}

// Picks a value of one parameter and adds it to the request, as an integer or
// as one of its text forms.
inline void AddGenerated(const HCIParamInfo_t& param, std::mt19937& rng, BTProtocolContainer_t& request) {
  const int32 type = param.Type();
  auto pick = [&](uint32 low, uint32 high) {
    return (uint32)std::uniform_int_distribution<uint64>(low, high)(rng);
  };
  // pick includes both bounds, so this is true for one draw in three on average.
  const bool as_text = pick(0, 2) == 0;
  char text[64];
  if (type == eHCIPT_bdaddr) {
    std::snprintf(text, sizeof text, "%06X%06X", pick(0, 0xFFFFFF), pick(0, 0xFFFFFF));
    request.AddStringParameter(param.Name(), text);
    return;
  }
  if (IsArrayType(type)) {
    const bool is_text = type == eHCIPT_utf8_array || type == eHCIPT_utf8_array_omit_pad_bytes;
    const uint32 count = pick(param.MinAbsolute(), param.MaxAbsolute());
    std::string value;
    for (uint32 i = 0; i < count; i++) {
      if (is_text) {
        // Letters a to z take one byte each in UTF-8, so the text has exactly count bytes and
        // contains no zero that could pass for padding.
        value.push_back((char)('a' + pick(0, 25)));
      } else {
        std::snprintf(text, sizeof text, i ? " %02X" : "%02X", pick(0, 255));
        value += text;
      }
    }
    request.AddStringParameter(param.Name(), value.c_str());
    return;
  }
  const List_t<HCIEnumValue_t>* names = param.Enum();
  if (type == eHCIPT_errorcode8) names = g_hcidef_db.ErrorCodeEnum();
  if (type == eHCIPT_opcode16) names = g_hcidef_db.OpcodeEnum();
  // LMP opcodes are named by the diagnostics decoder, not by an enumeration.
  if (names != nullptr && names->CountItems() == 0) names = nullptr;
  // An empty list was set to null above; otherwise the highest index, 0 - 1, would wrap to
  // 0xFFFFFFFF.
  if (names != nullptr) {
    const HCIEnumValue_t* entry = names->ItemAt((int32)pick(0, (uint32)names->CountItems() - 1));
    g_generated_values[param.Name()] = entry->Value();
    // The opcode names are not value names of the encoder: they go as numbers.
    if (as_text && type != eHCIPT_opcode16)
      request.AddStringParameter(param.Name(), entry->Name());
    else
      request.AddIntParameter(param.Name(), entry->Value(), false);
    return;
  }
  if (param.Bitmap() != nullptr) {
    // Each bit joins with an even chance: picking A and C of "Mask" gives 0x01 | 0x04 = 5 and the
    // text "A | C". With none picked there is no text form, so 0 goes as an integer.
    uint32 value = 0;
    std::string names_text;
    for (int32 i = 0; i < param.Bitmap()->CountItems(); i++) {
      if (pick(0, 1) == 0) continue;
      value |= param.Bitmap()->ItemAt(i)->Value();
      names_text += (names_text.empty() ? "" : " | ") + std::string(param.Bitmap()->ItemAt(i)->Name());
    }
    g_generated_values[param.Name()] = value;
    if (as_text && !names_text.empty())
      request.AddStringParameter(param.Name(), names_text.c_str());
    else
      request.AddIntParameter(param.Name(), value, false);
    return;
  }
  uint32 value;
  if (IsSignedType(type)) {
    // The casts read the limits as signed: the minimum -5 of "Small" has the bits 0xFFFFFFFB,
    // which as an unsigned number would lie above the maximum 5.
    value = (uint32)(int32)std::uniform_int_distribution<int64>((int32)param.MinAbsolute(),
                                                               (int32)param.MaxAbsolute())(rng);
  } else if (type == eHCIPT_baudrate32 && pick(0, 1) == 0) {
    // Half of the rates in the range the UART clock register can express.
    value = pick(9600, 4000000);
  } else if (IsBitfieldType(type)) {
    // The limit follows from the bit count: 14 : 0 has 15 bits, so 2^15 - 1 = 32767. The 64-bit 1
    // keeps the shift defined for a field of 32 bits.
    value = pick(0, (uint32)((1ull << (param.BitfieldMSB() - param.BitfieldLSB() + 1)) - 1));
  } else {
    // Types whose default maximum is all bits still take only their width.
    uint32 high = param.MaxAbsolute();
    // The width is in bytes: for uint24 the cap is (1 << 24) - 1 = 0xFFFFFF. Four-byte types are
    // left out because they need no cap and a 32-bit shift by 32 is undefined.
    const int32 width = NumericTypeWidth(type);
    if (width > 0 && width < 4) high = std::min<uint32>(high, (1u << (8 * width)) - 1);
    value = pick(param.MinAbsolute(), high);
  }
  g_generated_values[param.Name()] = value;
  if (as_text) {
    if (IsSignedType(type))
      std::snprintf(text, sizeof text, "%d", (int32)value);
    else
      std::snprintf(text, sizeof text, "0x%X", value);
    request.AddStringParameter(param.Name(), text);
  } else {
    request.AddIntParameter(param.Name(), value, IsSignedType(type));
  }
}

// A request for the parameters of a description, leaving out what present_if
// or enabled_if exclude and what the encoder computes itself.
inline BTProtocolContainer_t Generate(const List_t<HCIParamInfo_t>& params, std::mt19937& rng) {
  BTProtocolContainer_t request;
  BTProtocolContainer_t unsent;
  g_generated_values.clear();
  // Unsent values are drawn first because the rules of the sent ones may read them.
  for (int32 i = 0; i < params.CountItems(); i++)
    if (params.ItemAt(i)->NotInBinaryMessage()) AddGenerated(*params.ItemAt(i), rng, unsent);
  g_building = &request;
  g_unsent = &unsent;
  // Goes in description order, and a rule sees only the unsent values and what was added so far,
  // so it can depend on a parameter above it, as Extra and Opt do on Kind.
  for (int32 i = 0; i < params.CountItems(); i++) {
    const HCIParamInfo_t& param = *params.ItemAt(i);
    if (param.BinaryMessageOnly() || param.NotInBinaryMessage() || !ConditionsHold(param)) continue;
    AddGenerated(param, rng, request);
  }
  AddUnsentRuleInputs(params, unsent, request);
  return request;
}

// The decoded fields as a request again.
inline BTProtocolContainer_t FromFields(const std::vector<Field_t>& fields, const List_t<HCIParamInfo_t>& params) {
  BTProtocolContainer_t request;
  BTProtocolContainer_t unsent;
  g_generated_values.clear();
  for (const Field_t& field : fields) {
    if (field.name == "event" || field.name == "opcode") continue;
    const HCIParamInfo_t* param = nullptr;
    for (int32 i = 0; i < params.CountItems(); i++)
      if (field.name == params.ItemAt(i)->Name()) param = params.ItemAt(i);
    // Fields unknown to the description are dropped, and so are computed ones such as Length in
    // "Arrays", which the encoder fills in again.
    if (param == nullptr || param->BinaryMessageOnly()) continue;
    // Count of "Derived" is an example: it is decoded as Kind + 1 but has no place in the packet,
    // so it may enter the request only if a rule reads it.
    BTProtocolContainer_t& target = param->NotInBinaryMessage() ? unsent : request;
    if (field.count == 0)
      target.AddStringParameter(field.name.c_str(), field.text.c_str());
    else
      target.AddIntParameter(field.name.c_str(), field.value, field.is_signed);
  }
  AddUnsentRuleInputs(params, unsent, request);
  return request;
}

class CodecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool loaded = false;
    if (loaded) return;
    // The flag makes the load happen once even when several test suites derive from this class,
    // and it is set first, so a failed load is not repeated.
    loaded = true;
    testenv::WriteFile(deftest::ProgramDir() + "/HCIDef.txt", CommandsText() + EventsText());
    testenv::WriteFile(deftest::ProgramDir() + "/Mirror.txt", MirrorText());
    ScriptedBoxPresenter_t boxes;
    SetBoxPresenter(&boxes);
    ASSERT_EQ(0, g_hcidef_db.Load());
    ASSERT_EQ(0, Mirror().Load());
    SetBoxPresenter(nullptr);
  }
  static HCIDefDB_t& Mirror() {
    static HCIDefDB_t mirror("Mirror.txt");
    return mirror;
  }
  void SetUp() override {
    Assertions().clear();
    SetBoxPresenter(&m_boxes);
    SetAssertObserver(RecordAssertion);
    // Process-wide, so it is put back here in case an earlier test set it.
    g_allow_decode_errors = false;
  }
  // The presenter is a member and ends with the fixture, so the global pointer is cleared before
  // that.
  void TearDown() override {
    SetAssertObserver(nullptr);
    SetBoxPresenter(nullptr);
  }

  // Encodes; the packet's bytes as hex pairs, or "" on failure.
  std::string Encode(const BTProtocolContainer_t& container) {
    uint8 packet[HCICommandEncoder_t::cMaxPacketSize];
    m_encoder.reports.clear();
    m_status = m_encoder.EncodeCommand(container, packet);
    if (!success(m_status)) return "";
    // The header is a two-byte opcode and a one-byte length at index 2, so a command without
    // parameters gives 3 + 0 = 3 bytes.
    return Hex(packet, 3 + packet[2]);
  }
  std::string LastReport() const { return m_encoder.reports.empty() ? "" : m_encoder.reports.back(); }

  status_t DecodeEvent(const std::string& hex) {
    std::vector<uint8> bytes = Bytes(hex);
    m_decoder.fields.clear();
    return m_decoder.DecodeEvent(bytes.data(), (int32)bytes.size());
  }
  status_t DecodeCommand(const std::string& hex) {
    std::vector<uint8> bytes = Bytes(hex);
    m_decoder.fields.clear();
    return m_decoder.DecodeCommand(bytes.data(), (int32)bytes.size());
  }

  ScriptedBoxPresenter_t m_boxes;
  RecordingEncoder_t m_encoder;
  RecordingDecoder_t m_decoder;
  status_t m_status = 0;
};

}  // namespace codectest
