// Diagnostics traffic in the text packet log: tunnelled HCI packets and LMP
// PDUs with their directions and the names of HCIDef.txt and LMPDef.txt,
// diagnostics commands and running-counts records.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "btclientserver/btpacketwriter.h"
#include "diagtestsupport.h"

namespace {

// Gathers whatever the packet writer prints into one string, text, so that the tests can search a
// whole log entry.
class StringWriter_t : public BTPacketWriter_t {
 public:
  void Print(const char* format, ...) override {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    text += buffer;
  }
  std::string text;
};

class DiagLog : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBoxPresenter(&m_boxes);
    diagtest::LoadDatabases();
  }
  // The presenter is a plain pointer to a member of this fixture, so it is taken back before
  // m_boxes is destroyed.
  void TearDown() override { SetBoxPresenter(nullptr); }

  // Logs one packet with a new writer, so the returned text holds that packet alone. The context
  // picks the decoding: in these tests 0x0006 goes with a diagnostics message, 0x0007 with running
  // counts and 0x1005 with a command.
  std::string Record(uint16 context, const std::vector<uint8>& bytes) {
    BTTransportPacket_t packet;
    TimeStamp_t now{};
    packet.Set("com8@115200", now, bytes.data(), (int32)bytes.size(), context, nullptr, nullptr);
    StringWriter_t writer;
    writer.WriteLogEntry(&packet, true);
    return writer.text;
  }
  ScriptedBoxPresenter_t m_boxes;
};

TEST_F(DiagLog, TunnelledHCIShowsItsDirectionAndNames) {
  // After the event 0x08 and the direction 0x00 comes a plain HCI command: the opcode bytes 1A 0C,
  // low byte first, are 0x0C1A, then one parameter byte, 0x03.
  const std::string command = Record(0x0006, diagtest::Message({0x08, 0x00, 0x1A, 0x0C, 0x01, 0x03}));
  EXPECT_NE(command.find("# Diagnostics Event"), std::string::npos) << command;
  EXPECT_NE(command.find("# diag_event = 0x8 (8, \"HCI Trace\")"), std::string::npos) << command;
  EXPECT_NE(command.find("# Direction = 0x0 (0, \"HCI command\")"), std::string::npos) << command;
  EXPECT_NE(command.find("# diag_hci_command = 0xC1A (3098, \"Write_Scan_Enable\")"), std::string::npos) << command;
  EXPECT_NE(command.find("# Scan_Enable = 0x3 (3"), std::string::npos) << command;

  const std::string event = Record(0x0006, diagtest::Message({0x08, 0x01, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
  EXPECT_NE(event.find("# Direction = 0x1 (1, \"HCI event\")"), std::string::npos) << event;
  EXPECT_NE(event.find("# diag_hci_event = 0xE (14, \"Command Complete\")"), std::string::npos) << event;
  // Zeros pad the message behind the event's four parameter bytes; they must not be decoded as
  // faulty data.
  EXPECT_EQ(event.find("ERROR"), std::string::npos) << event;
}

TEST_F(DiagLog, LMPPDUsShowTheirDirectionNamesAndIndentedParameters) {
  // An LMP PDU's first byte holds the opcode above the transaction bit: (3 << 1) | 1 is 0x07,
  // opcode 3. Its parameter 0x0B names the accepted PDU, 11.
  const std::string sent = Record(0x0006, diagtest::Message({0x00, 0x01, 0x00, (3 << 1) | 1, 0x0B}));
  EXPECT_NE(sent.find("# LMP Outgoing Diagnostics Event (read)"), std::string::npos) << sent;
  EXPECT_NE(sent.find("# Opcode = 0x3 (3, \"LMP_accepted\")"), std::string::npos) << sent;
  EXPECT_NE(sent.find("#     Opcode_Accepted = 0xB (11, \"LMP_au_rand\")"), std::string::npos) << sent;

  // 0xFE >> 1 is 127, the escape opcode, so the next byte belongs to the opcode too: 0x7F and 0x03
  // are shown as 0x7F03, 32515.
  const std::string received = Record(0x0006, diagtest::Message({0x01, 0x02, 0x00, 0xFE, 0x03, 0x01, 0x02}));
  EXPECT_NE(received.find("# LMP Incoming Diagnostics Event"), std::string::npos) << received;
  EXPECT_NE(received.find("# Opcode = 0x7F03 (32515, \"LMP_features_req_ext\")"), std::string::npos) << received;
  EXPECT_NE(received.find("#     Features_Page = 0x1 (1)"), std::string::npos) << received;
}

TEST_F(DiagLog, CommandsAndRunningCountsDecode) {
  const std::string command = Record(0x1005, {0x10, 0x01});
  EXPECT_NE(command.find("# diag_command = 0x10 (16, \"Enable_LMP_Trace\")"), std::string::npos) << command;
  std::vector<uint8> counts = {0xF4};
  for (int i = 0; i < 7; i++)
    for (int b = 0; b < 8; b++) counts.push_back(b == 5 ? (uint8)(i + 1) : 0);
  const std::string record = Record(0x0007, counts);
  EXPECT_NE(record.find("# Diagnostics Running Counts"), std::string::npos) << record;
  EXPECT_NE(record.find("ACL_Packets_Sent"), std::string::npos) << record;
  EXPECT_NE(record.find("Sync_Losses"), std::string::npos) << record;
  EXPECT_EQ(record.find("ERROR"), std::string::npos) << record;
}

}  // namespace
