// Property: for generated values of every command and event of the test
// definitions, decoding the encoded bytes and encoding the decoded fields
// gives the same bytes.
#include <string>
#include <vector>

#include "codectestsupport.h"

using namespace codectest;

namespace {

// Commands go through the fixture's encoder and decoder as whole packets. Events have no encoder
// here, so a mirror command with the event's code encodes their parameters and the test adds the
// header itself.
TEST_F(CodecTest, DecodeThenEncodeGivesTheSameBytes) {
  // A fixed count keeps the loops below from passing on an empty or partly loaded database.
  ASSERT_EQ(12, g_hcidef_db.CountCommands());
  std::mt19937 rng(20261216);
  for (int round = 0; round < 200; round++) {
    for (int32 c = 0; c < g_hcidef_db.CountCommands(); c++) {
      const HCICommandInfo_t* command = g_hcidef_db.CommandAt(c);
      if (std::string(command->Name()) == "Big") continue;  // longer than a packet by design
      BTProtocolContainer_t request = Generate(command->Params(), rng);
      // EncodeCommand gets no description, so the request itself has to say which command it is.
      request.AddIntParameter("opcode", command->Opcode(), false);
      uint8 packet[HCICommandEncoder_t::cMaxPacketSize];
      m_encoder.reports.clear();
      ASSERT_EQ(0, m_encoder.EncodeCommand(request, packet)) << command->Name() << ": " << LastReport();
      // Two opcode bytes and the length byte come before the parameters: packet[2] == 4 makes 7
      // bytes.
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
        // The extra element keeps the array non-empty for a request without parameters.
        std::vector<uint8> used((size_t)request.CountParams() + 1, 0);
        int32 count = 0;
        status_t status =
            encoder.AddParamsToCommandBuffer(mirror, request, packet + 2, 255, used.data(), &count, nullptr, nullptr);
        // The header comes last because count is known only after encoding; at most 255 parameter
        // bytes fit its one-byte length and the 257-byte buffer.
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
      // The fields are matched to the mirror's parameters, since the mirror is what encodes them.
      ASSERT_EQ(0, encode(FromFields(m_decoder.fields, mirror->Params()), packet2)) << def.name;
      // Each packet is printed at its own length, so a changed length fails too.
      ASSERT_EQ(Hex(packet, length), Hex(packet2, 2 + packet2[1])) << def.name;
    }
  }
  // An assertion recorded on the way fails the test even when all bytes match.
  EXPECT_TRUE(Assertions().empty());
}

}  // namespace
