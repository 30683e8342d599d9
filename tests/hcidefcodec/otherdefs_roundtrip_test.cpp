// The round-trip property over the parameters of every command and event of the
// other shipped definition files (LMP PDUs, HID transactions, diagnostics).
// Their packets carry headers of their own, which later layers add; what the
// definitions decide is the parameter bytes, so the property is checked there:
// generated values encode, decode back to the same fields, and encode again to
// the same bytes.
#include <set>
#include <string>
#include <vector>

#include "codectestsupport.h"
#include "shippeddefs.h"
#include "win32support/usererrorsupport.h"

using namespace codectest;

namespace {

constexpr int cRounds = 40;
constexpr int cAttempts = 8;
constexpr int32 cCapacity = 255;

// Decodes any description through the base and keeps the fields.
class ListDecoder_t : public HCIDefDecoderBase_t {
 public:
  void ParameterDecoded(const char* name, uint32 value, int32 count, bool is_signed, const char* text,
                        const char*) override {
    fields.push_back({name, value, count, is_signed, text != nullptr, text ? text : ""});
  }
  bool DecodingCommandComplete() override { return false; }
  std::vector<Field_t> fields;
};

class OtherDefsRoundTrip : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    Assertions().clear();
    SetAssertObserver(RecordAssertion);
    SetBoxPresenter(&m_boxes);
    g_allow_decode_errors = false;
    const std::string file = GetParam();
    const std::string text = ShippedDefinitionText(file);
    ASSERT_FALSE(text.empty()) << file;
    testenv::WriteFile(deftest::ProgramDir() + "/" + file, text);
    testenv::WriteFile(deftest::ProgramDir() + "/Mirror.txt", EventMirrorText(text));
    // Error codes and HCI opcodes inside these files are named by the HCI
    // definitions.
    if (g_hcidef_db.CountCommands() == 0) {
      testenv::WriteFile(deftest::ProgramDir() + "/HCIDef.txt", ShippedDefinitionText());
      ASSERT_EQ(0, g_hcidef_db.Load());
    }
    m_db = std::make_unique<HCIDefDB_t>(file.c_str());
    m_mirror = std::make_unique<HCIDefDB_t>("Mirror.txt");
    ASSERT_EQ(0, m_db->Load()) << file;
    ASSERT_EQ(0, m_mirror->Load()) << "mirror of " << file;
  }
  void TearDown() override {
    SetAssertObserver(nullptr);
    SetBoxPresenter(nullptr);
  }

  // The parameter bytes of a description, or -1 with the report.
  int32 Encode(const HCICommandInfo_t* command, const BTProtocolContainer_t& request, uint8* bytes,
               std::string* report) {
    ListEncoder_t encoder;
    std::vector<uint8> used((size_t)request.CountParams() + 1, 0);
    int32 count = 0;
    const status_t status =
        encoder.AddParamsToCommandBuffer(command, request, bytes, cCapacity, used.data(), &count, nullptr, nullptr);
    if (!success(status)) {
      *report = encoder.reports.empty() ? StatusText(status) : encoder.reports.back();
      return -1;
    }
    return count;
  }

  // Generates, encodes, decodes with decode(), rebuilds the request with
  // rebuild() and encodes it again through the encoding description.
  template <typename Decode, typename Rebuild>
  void Check(const std::string& name, const HCICommandInfo_t* encoding, Decode decode, Rebuild rebuild,
             std::mt19937& rng) {
    uint8 bytes[cCapacity];
    std::string report;
    int32 length = -1;
    for (int attempt = 0; attempt < cAttempts && length < 0; attempt++)
      length = Encode(encoding, Generate(encoding->Params(), rng), bytes, &report);
    if (length < 0) {
      m_not_generated.insert(name + ": " + report);
      return;
    }
    ListDecoder_t decoder;
    int32 remaining = length;
    const status_t status = decode(decoder, bytes, &remaining);
    if (!success(status) || remaining != 0) {
      Fail(name + " does not decode (" + StatusText(status) + ", " + std::to_string(remaining) +
           " bytes left): " + Hex(bytes, length));
      return;
    }
    uint8 again[cCapacity];
    const int32 length2 = Encode(encoding, rebuild(decoder.fields), again, &report);
    if (length2 < 0)
      Fail(name + " does not encode again (" + report + "): " + Hex(bytes, length));
    else if (Hex(bytes, length) != Hex(again, length2))
      Fail(name + ": " + Hex(bytes, length) + " became " + Hex(again, length2));
  }

  void Fail(const std::string& what) {
    if (m_failures.size() < 50) m_failures.push_back(what);
  }

  ScriptedBoxPresenter_t m_boxes;
  std::unique_ptr<HCIDefDB_t> m_db;
  std::unique_ptr<HCIDefDB_t> m_mirror;
  std::set<std::string> m_not_generated;
  std::vector<std::string> m_failures;
};

// Commands whose layout depends on the report descriptor of a HID connection:
// only the HID profile's encoder can answer that condition.
std::set<std::string> NeedReportDescriptor(const std::string& text) {
  std::set<std::string> names;
  std::string current;
  for (const std::string& line : Lines(text)) {
    if (StartsWith(line, "COMMAND \"")) {
      const size_t open = line.find('"');
      current = line.substr(open + 1, line.find('"', open + 1) - open - 1);
    }
    if (line.find("CurrentReportDescriptorHasIDs") != std::string::npos) names.insert(current);
  }
  return names;
}

TEST_P(OtherDefsRoundTrip, ParametersDecodeAndEncodeToTheSameBytes) {
  ASSERT_GT(m_db->CountCommands() + m_db->CountEvents(), 0);
  const std::set<std::string> skipped = NeedReportDescriptor(ShippedDefinitionText(GetParam()));
  std::mt19937 rng(20261216);
  int32 checked = 0;
  for (int round = 0; round < cRounds; round++) {
    for (int32 c = 0; c < m_db->CountCommands(); c++) {
      const HCICommandInfo_t* command = m_db->CommandAt(c);
      if (skipped.count(command->Name())) continue;
      Check(
          std::string("command \"") + command->Name() + "\"", command,
          [&](ListDecoder_t& decoder, const uint8* bytes, int32* remaining) {
            return decoder.DecodeCommandParams(command, bytes, remaining);
          },
          [&](const std::vector<Field_t>& fields) { return FromFields(fields, command->Params()); }, rng);
      checked++;
    }
    for (int32 e = 0; e < m_db->CountEvents(); e++) {
      const HCIEventInfo_t* event = m_db->EventAt(e);
      const std::string name = std::string("event \"") + event->Name() + "\"";
      // What an embedded packet holds is checked with the file that defines it.
      if (HasAggregate(event->Params())) continue;
      const HCICommandInfo_t* mirror = m_mirror->FindCommandByName(event->Name());
      if (mirror == nullptr) {
        m_not_generated.insert(name + ": no mirror command");
        continue;
      }
      Check(
          name, mirror,
          [&](ListDecoder_t& decoder, const uint8* bytes, int32* remaining) {
            return decoder.DecodeEventParams(event, bytes, remaining);
          },
          [&](const std::vector<Field_t>& fields) { return EventFromFields(fields, mirror); }, rng);
      checked++;
    }
  }
  EXPECT_GT(checked, 0);
  std::string not_generated;
  for (const std::string& entry : m_not_generated) not_generated += "\n  " + entry;
  std::string failures;
  for (const std::string& entry : m_failures) failures += "\n  " + entry;
  EXPECT_TRUE(m_not_generated.empty()) << "no values generated for:" << not_generated;
  EXPECT_TRUE(m_failures.empty()) << "round trip failed:" << failures;
  // LMP opcodes get their names only from the diagnostics decoder; any other
  // decoder says so and keeps the number, which is all the property needs.
  std::vector<std::string> assertions;
  for (const std::string& text : Assertions())
    if (text != "dynamic_cast<DiagDecoder_t*>(this) != NULL") assertions.push_back(text);
  EXPECT_TRUE(assertions.empty()) << assertions.front();
}

INSTANTIATE_TEST_SUITE_P(ShippedFiles, OtherDefsRoundTrip, ::testing::Values("LMPDef.txt", "HIDDef.txt", "DiagDef.txt"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
