#pragma once
// The codec tests share one HCI definition text, loaded into the process-wide
// HCI database once per test process, an encoder that records its reports and
// a decoder that records its fields.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "../hcidefdb/deftestsupport.h"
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
    PARAM "Kind" uint8;
    PARAM "Count" uint8 not_in_binary_message decode_value = ( "Kind" + 1 );
  }
}
)";
}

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
  int32 count;
  bool is_signed;
  bool has_text;
  std::string text;
};

class RecordingDecoder_t : public HCIDecoder_t {
 public:
  void HCIFieldDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                       const char* note) override {
    fields.push_back({name, value, count, is_signed, text != nullptr, text ? text : ""});
  }
  const Field_t* Find(const std::string& name) const {
    for (const Field_t& field : fields)
      if (field.name == name) return &field;
    return nullptr;
  }
  std::vector<Field_t> fields;
};

inline std::string Hex(const uint8* bytes, int32 count) {
  std::string text;
  char pair[4];
  for (int32 i = 0; i < count; i++) {
    std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

inline std::vector<uint8> Bytes(const std::string& hex) {
  std::vector<uint8> bytes;
  for (size_t i = 0; i + 1 < hex.size() + 1; i += 3) {
    uint8 byte = 0;
    GetHexByte(hex.c_str() + i, &byte);
    bytes.push_back(byte);
  }
  return bytes;
}

class CodecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool loaded = false;
    if (loaded) return;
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
    g_allow_decode_errors = false;
  }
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
