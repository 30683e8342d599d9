// Property: for generated values of every command and event of the test
// definitions, decoding the encoded bytes and encoding the decoded fields
// gives the same bytes.
#include <random>
#include <string>
#include <vector>

#include "codectestsupport.h"

using namespace codectest;

namespace {

const BTProtocolContainer_t* g_building = nullptr;

bool BuildingParamValue(const char* name, uint32* value, const void*) {
  bool is_signed = false;
  return success(g_building->FindIntParameterValue(name, *value, is_signed));
}

const ExtractFunctions_t c_building_functions = {&BuildingParamValue, nullptr, nullptr, nullptr, nullptr};

// Picks a value of one parameter and adds it to the request, as an integer or
// as one of its text forms.
void AddGenerated(const HCIParamInfo_t& param, std::mt19937& rng, BTProtocolContainer_t& request) {
  const int32 type = param.Type();
  auto pick = [&](uint32 low, uint32 high) {
    return (uint32)std::uniform_int_distribution<uint64>(low, high)(rng);
  };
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
  if (names != nullptr) {
    const HCIEnumValue_t* entry = names->ItemAt((int32)pick(0, (uint32)names->CountItems() - 1));
    // The opcode names are not value names of the encoder: they go as numbers.
    if (as_text && type != eHCIPT_opcode16)
      request.AddStringParameter(param.Name(), entry->Name());
    else
      request.AddIntParameter(param.Name(), entry->Value(), false);
    return;
  }
  if (param.Bitmap() != nullptr) {
    uint32 value = 0;
    std::string names_text;
    for (int32 i = 0; i < param.Bitmap()->CountItems(); i++) {
      if (pick(0, 1) == 0) continue;
      value |= param.Bitmap()->ItemAt(i)->Value();
      names_text += (names_text.empty() ? "" : " | ") + std::string(param.Bitmap()->ItemAt(i)->Name());
    }
    if (as_text && !names_text.empty())
      request.AddStringParameter(param.Name(), names_text.c_str());
    else
      request.AddIntParameter(param.Name(), value, false);
    return;
  }
  uint32 value;
  if (IsSignedType(type)) {
    value = (uint32)(int32)std::uniform_int_distribution<int64>((int32)param.MinAbsolute(),
                                                               (int32)param.MaxAbsolute())(rng);
  } else if (IsBitfieldType(type)) {
    value = pick(0, (uint32)((1ull << (param.BitfieldMSB() - param.BitfieldLSB() + 1)) - 1));
  } else {
    value = pick(param.MinAbsolute(), param.MaxAbsolute());
  }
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
BTProtocolContainer_t Generate(const List_t<HCIParamInfo_t>& params, std::mt19937& rng) {
  BTProtocolContainer_t request;
  g_building = &request;
  for (int32 i = 0; i < params.CountItems(); i++) {
    const HCIParamInfo_t& param = *params.ItemAt(i);
    if (param.BinaryMessageOnly() || param.NotInBinaryMessage()) continue;
    bool satisfied = true;
    if (param.PresentIf() && (!param.PresentIf()->Evaluate(&satisfied, c_building_functions, nullptr) || !satisfied))
      continue;
    if (param.EnabledIf() && (!param.EnabledIf()->Evaluate(&satisfied, c_building_functions, nullptr) || !satisfied))
      continue;
    AddGenerated(param, rng, request);
  }
  g_building = nullptr;
  return request;
}

// The decoded fields as a request again.
BTProtocolContainer_t FromFields(const std::vector<Field_t>& fields, const List_t<HCIParamInfo_t>& params) {
  BTProtocolContainer_t request;
  for (const Field_t& field : fields) {
    if (field.name == "event" || field.name == "opcode") continue;
    const HCIParamInfo_t* param = nullptr;
    for (int32 i = 0; i < params.CountItems(); i++)
      if (field.name == params.ItemAt(i)->Name()) param = params.ItemAt(i);
    if (param == nullptr || param->BinaryMessageOnly() || param->NotInBinaryMessage()) continue;
    if (field.count == 0)
      request.AddStringParameter(field.name.c_str(), field.text.c_str());
    else
      request.AddIntParameter(field.name.c_str(), field.value, field.is_signed);
  }
  return request;
}

TEST_F(CodecTest, DecodeThenEncodeGivesTheSameBytes) {
  ASSERT_EQ(12, g_hcidef_db.CountCommands());
  std::mt19937 rng(20261216);
  for (int round = 0; round < 200; round++) {
    for (int32 c = 0; c < g_hcidef_db.CountCommands(); c++) {
      const HCICommandInfo_t* command = g_hcidef_db.CommandAt(c);
      if (std::string(command->Name()) == "Big") continue;  // longer than a packet by design
      BTProtocolContainer_t request = Generate(command->Params(), rng);
      request.AddIntParameter("opcode", command->Opcode(), false);
      uint8 packet[HCICommandEncoder_t::cMaxPacketSize];
      m_encoder.reports.clear();
      ASSERT_EQ(0, m_encoder.EncodeCommand(request, packet)) << command->Name() << ": " << LastReport();
      const int32 length = 3 + packet[2];
      m_decoder.fields.clear();
      ASSERT_EQ(0, m_decoder.DecodeCommand(packet, length)) << command->Name() << " " << Hex(packet, length);

      BTProtocolContainer_t again = FromFields(m_decoder.fields, command->Params());
      again.AddIntParameter("opcode", command->Opcode(), false);
      uint8 packet2[HCICommandEncoder_t::cMaxPacketSize];
      ASSERT_EQ(0, m_encoder.EncodeCommand(again, packet2)) << command->Name() << ": " << LastReport();
      ASSERT_EQ(Hex(packet, length), Hex(packet2, 3 + packet2[2])) << command->Name();
    }
    for (const EventDef_t& def : PlainEvents()) {
      const HCIEventInfo_t* event = g_hcidef_db.FindEvent((uint16)def.code);
      const HCICommandInfo_t* mirror = Mirror().FindCommand((uint16)def.code);
      ASSERT_NE(nullptr, event);
      ASSERT_NE(nullptr, mirror);
      ListEncoder_t encoder;
      auto encode = [&](const BTProtocolContainer_t& request, uint8* packet) {
        std::vector<uint8> used((size_t)request.CountParams() + 1, 0);
        int32 count = 0;
        status_t status =
            encoder.AddParamsToCommandBuffer(mirror, request, packet + 2, 255, used.data(), &count, nullptr, nullptr);
        packet[0] = (uint8)def.code;
        packet[1] = (uint8)count;
        return status;
      };
      uint8 packet[257];
      ASSERT_EQ(0, encode(Generate(mirror->Params(), rng), packet)) << def.name;
      const int32 length = 2 + packet[1];
      m_decoder.fields.clear();
      ASSERT_EQ(0, m_decoder.DecodeEvent(packet, length)) << def.name << " " << Hex(packet, length);
      uint8 packet2[257];
      ASSERT_EQ(0, encode(FromFields(m_decoder.fields, mirror->Params()), packet2)) << def.name;
      ASSERT_EQ(Hex(packet, length), Hex(packet2, 2 + packet2[1])) << def.name;
    }
  }
  EXPECT_TRUE(Assertions().empty());
}

}  // namespace
