// The round-trip property (encode, decode, encode again gives the same bytes)
// over every command and event of the shipped HCI definitions. Events are
// encoded as the commands of a mirror database built from the same text; the
// return parameters of Command Complete come from a second mirror whose
// commands carry each command's return parameters as their parameters.
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codectestsupport.h"
#include "shippeddefs.h"
#include "win32support/usererrorsupport.h"

using namespace codectest;

namespace {

constexpr int cRounds = 40;
constexpr int cAttempts = 8;

// Every command with its CC parameters as its parameters.
std::string ReturnMirrorText() {
  std::string sections;
  std::vector<std::string> events;
  SplitShipped(ShippedDefinitionText(), &sections, &events);
  std::string text;
  bool dropping = false;
  for (std::string line : Lines(sections)) {
    if (!dropping && StartsWith(line, "PARAM ")) dropping = true;
    if (dropping) {
      const size_t last = line.find_last_not_of(" \t\r");
      if (last != std::string::npos && line[last] == ';') dropping = false;
      continue;
    }
    if (StartsWith(line, "CC_PARAM ")) line.replace(line.find("CC_PARAM "), 9, "PARAM ");
    text += line + "\n";
  }
  return text;
}

// Return parameters of a command that succeeded: a failed one ends at its
// status, and the decoder rightly shows nothing after it.
BTProtocolContainer_t SucceededReturns(const HCICommandInfo_t* returns, std::mt19937& rng) {
  BTProtocolContainer_t request = Generate(returns->Params(), rng);
  for (int32 i = 0; i < returns->CountParams(); i++) {
    const HCIParamInfo_t* param = returns->ParamAt(i);
    if (param->Type() != eHCIPT_errorcode8) continue;
    if (!request.SetIntParameterValue(param->Name(), 0, false)) request.SetStringParameterValue(param->Name(), "0");
  }
  return request;
}

class ShippedDefsTest : public CodecTest {
 protected:
  // A database is loaded once: this needs a process of its own, as CTest
  // gives every test case.
  static void SetUpTestSuite() {
    ASSERT_EQ(0, g_hcidef_db.CountCommands()) << "the test definitions are already loaded in this process";
    testenv::WriteFile(deftest::ProgramDir() + "/HCIDef.txt", ShippedDefinitionText());
    testenv::WriteFile(deftest::ProgramDir() + "/ShippedEvents.txt", EventMirrorText(ShippedDefinitionText()));
    testenv::WriteFile(deftest::ProgramDir() + "/ShippedReturns.txt", ReturnMirrorText());
    ScriptedBoxPresenter_t boxes;
    SetBoxPresenter(&boxes);
    ASSERT_EQ(0, g_hcidef_db.Load());
    ASSERT_EQ(0, Events().Load());
    ASSERT_EQ(0, Returns().Load());
    SetBoxPresenter(nullptr);
  }
  static HCIDefDB_t& Events() {
    static HCIDefDB_t events("ShippedEvents.txt");
    return events;
  }
  static HCIDefDB_t& Returns() {
    static HCIDefDB_t returns("ShippedReturns.txt");
    return returns;
  }

  // The parameters of a mirror command, encoded after a header of
  // header_length bytes; the whole packet's length, or -1 with the report.
  int32 EncodeMirror(const HCICommandInfo_t* mirror, const BTProtocolContainer_t& request, uint8* packet,
                     int32 header_length, std::string* report) {
    ListEncoder_t encoder;
    std::vector<uint8> used((size_t)request.CountParams() + 1, 0);
    int32 count = 0;
    const status_t status = encoder.AddParamsToCommandBuffer(mirror, request, packet + header_length,
                                                             257 - header_length, used.data(), &count, nullptr, nullptr);
    if (!success(status)) {
      *report = encoder.reports.empty() ? StatusText(status) : encoder.reports.back();
      return -1;
    }
    return header_length + count;
  }

  // Everything that could not be generated, once per name, and every
  // round trip that changed the bytes.
  std::set<std::string> m_not_generated;
  std::vector<std::string> m_failures;
  void Fail(const std::string& what) {
    if (m_failures.size() < 50) m_failures.push_back(what);
  }
};

TEST_F(ShippedDefsTest, DecodeThenEncodeGivesTheSameBytes) {
  ASSERT_GT(g_hcidef_db.CountCommands(), 0);
  ASSERT_GT(g_hcidef_db.CountEvents(), 0);
  std::mt19937 rng(20261216);
  // The event that carries a whole command packet, checked with every command.
  const HCIEventInfo_t* loopback = nullptr;
  for (int32 e = 0; e < g_hcidef_db.CountEvents(); e++) {
    const HCIEventInfo_t* event = g_hcidef_db.EventAt(e);
    if (event->CountParams() == 1 && event->ParamAt(0)->Type() == eHCIPT_aggregate_HCI_COMMAND_PACKET)
      loopback = event;
  }
  ASSERT_NE(nullptr, loopback);
  for (int round = 0; round < cRounds; round++) {
    for (int32 c = 0; c < g_hcidef_db.CountCommands(); c++) {
      const HCICommandInfo_t* command = g_hcidef_db.CommandAt(c);
      const std::string name = std::string("command \"") + command->Name() + "\"";
      // Variable-length parameters are drawn up to their own maximum, so a
      // draw may not fit the packet: a few draws, then it counts as one the
      // generator cannot produce.
      uint8 packet[HCICommandEncoder_t::cMaxPacketSize];
      bool generated = false;
      for (int attempt = 0; attempt < cAttempts && !generated; attempt++) {
        BTProtocolContainer_t request = Generate(command->Params(), rng);
        request.AddIntParameter("opcode", command->Opcode(), false);
        m_encoder.reports.clear();
        generated = m_encoder.EncodeCommand(request, packet) == 0;
      }
      if (!generated) {
        m_not_generated.insert(name + ": " + LastReport());
        continue;
      }
      const int32 length = 3 + packet[2];
      m_decoder.fields.clear();
      if (m_decoder.DecodeCommand(packet, length) != 0) {
        Fail(name + " does not decode: " + Hex(packet, length));
        continue;
      }
      BTProtocolContainer_t again = FromFields(m_decoder.fields, command->Params());
      again.AddIntParameter("opcode", command->Opcode(), false);
      uint8 packet2[HCICommandEncoder_t::cMaxPacketSize];
      m_encoder.reports.clear();
      if (m_encoder.EncodeCommand(again, packet2) != 0) {
        Fail(name + " does not encode again (" + LastReport() + "): " + Hex(packet, length));
      } else if (Hex(packet, length) != Hex(packet2, 3 + packet2[2])) {
        Fail(name + ": " + Hex(packet, length) + " became " + Hex(packet2, 3 + packet2[2]));
      }

      // The same packet inside a Loopback Command event.
      if (loopback != nullptr && length <= 255) {
        uint8 event[257] = {(uint8)loopback->Code(), (uint8)length};
        std::memcpy(event + 2, packet, (size_t)length);
        m_decoder.fields.clear();
        if (m_decoder.DecodeEvent(event, length + 2) != 0) {
          Fail(std::string("event \"") + loopback->Name() + "\" with " + name + " does not decode: " +
               Hex(event, length + 2));
        } else {
          BTProtocolContainer_t looped = FromFields(m_decoder.fields, command->Params());
          looped.AddIntParameter("opcode", command->Opcode(), false);
          m_encoder.reports.clear();
          if (m_encoder.EncodeCommand(looped, packet2) != 0 || Hex(packet, length) != Hex(packet2, 3 + packet2[2]))
            Fail(std::string("event \"") + loopback->Name() + "\" with " + name + ": " + Hex(event, length + 2) +
                 " gave " + LastReport());
        }
      }

      // Its Command Complete: packets, opcode, return parameters.
      const HCICommandInfo_t* returns = Returns().FindCommand(command->Opcode());
      if (returns == nullptr) {
        m_not_generated.insert(name + ": no return parameters mirror");
        continue;
      }
      const std::string cc_name = "Command Complete of " + name;
      uint8 event[257] = {0x0E, 0, 1, (uint8)command->Opcode(), (uint8)(command->Opcode() >> 8)};
      std::string report;
      int32 event_length = -1;
      for (int attempt = 0; attempt < cAttempts && event_length < 0; attempt++)
        event_length = EncodeMirror(returns, SucceededReturns(returns, rng), event, 5, &report);
      if (event_length < 0) {
        m_not_generated.insert(cc_name + ": " + report);
        continue;
      }
      event[1] = (uint8)(event_length - 2);
      m_decoder.fields.clear();
      if (m_decoder.DecodeEvent(event, event_length) != 0) {
        Fail(cc_name + " does not decode: " + Hex(event, event_length));
        continue;
      }
      uint8 event2[257] = {0x0E, 0, 1, event[3], event[4]};
      const int32 length2 = EncodeMirror(returns, FromFields(m_decoder.fields, returns->Params()), event2, 5, &report);
      event2[1] = (uint8)(length2 - 2);
      if (length2 < 0)
        Fail(cc_name + " does not encode again (" + report + "): " + Hex(event, event_length));
      else if (Hex(event, event_length) != Hex(event2, length2))
        Fail(cc_name + ": " + Hex(event, event_length) + " became " + Hex(event2, length2));
    }
    for (int32 e = 0; e < g_hcidef_db.CountEvents(); e++) {
      const HCIEventInfo_t* event = g_hcidef_db.EventAt(e);
      const std::string name = std::string("event \"") + event->Name() + "\"";
      const HCICommandInfo_t* mirror = Events().FindCommandByName(event->Name());
      if (mirror == nullptr) {
        // Command Complete is checked with every command above.
        if (event->Code() != 0x0E && event != loopback) m_not_generated.insert(name + ": no mirror command");
        continue;
      }
      uint8 packet[257] = {(uint8)event->Code()};
      std::string report;
      int32 length = -1;
      for (int attempt = 0; attempt < cAttempts && length < 0; attempt++)
        length = EncodeMirror(mirror, Generate(mirror->Params(), rng), packet, 2, &report);
      if (length < 0) {
        m_not_generated.insert(name + ": " + report);
        continue;
      }
      packet[1] = (uint8)(length - 2);
      m_decoder.fields.clear();
      if (m_decoder.DecodeEvent(packet, length) != 0) {
        Fail(name + " does not decode: " + Hex(packet, length));
        continue;
      }
      uint8 packet2[257] = {(uint8)event->Code()};
      const int32 length2 = EncodeMirror(mirror, EventFromFields(m_decoder.fields, mirror), packet2, 2, &report);
      packet2[1] = (uint8)(length2 - 2);
      if (length2 < 0)
        Fail(name + " does not encode again (" + report + "): " + Hex(packet, length));
      else if (Hex(packet, length) != Hex(packet2, length2))
        Fail(name + ": " + Hex(packet, length) + " became " + Hex(packet2, length2));
    }
  }
  std::string not_generated;
  for (const std::string& entry : m_not_generated) not_generated += "\n  " + entry;
  std::string failures;
  for (const std::string& entry : m_failures) failures += "\n  " + entry;
  EXPECT_TRUE(m_not_generated.empty()) << "no values generated for:" << not_generated;
  EXPECT_TRUE(m_failures.empty()) << "round trip failed:" << failures;
  EXPECT_TRUE(Assertions().empty()) << Assertions().front();
}

}  // namespace
