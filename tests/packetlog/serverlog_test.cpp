// The packet log of a running server against the controller emulator: with a
// log open, Reset and Read_BD_ADDR sent by a script over the TCP relay give
// records in the log's format for the commands and their Command Complete
// events.
#include "loggedsession.h"

#include "btvirt.h"

using namespace servertest;

namespace {

using ServerLogTest = LoggedSessionFixture;

// The records of a log: the text between separators.
std::vector<std::string> Records(const std::string& text) {
  const std::string separator = "#----------------------------------------------------------------------------\r\n\r\n";
  std::vector<std::string> records;
  for (size_t start = 0, end; (end = text.find(separator, start)) != std::string::npos;
       start = end + separator.size())
    records.push_back(text.substr(start, end - start));
  return records;
}

TEST_F(ServerLogTest, ResetAndReadBDAddrThroughTheRelayAreLogged) {
  testenv::BtVirt rig;
  std::string why;
  if (!rig.Start(&why)) GTEST_SKIP() << why;
  const uint16 bridge = rig.BridgeToTcp();
  ASSERT_NE(0, bridge) << rig.Log();

  auto client = Connect();
  const std::string transport = "net127.0.0.1";
  const std::string log = testenv::MakeSubdir("serverlog") + "/capture.txt";
  uint32 token = 0;
  ASSERT_NO_FATAL_FAILURE(RunLoggedResetAndReadBDAddr(*client, rig, bridge, log, token));
  if (IsSkipped()) return;

  const std::vector<std::string> records = Records(testenv::ReadFile(log));
  std::vector<std::string> hci;
  for (const std::string& record : records)
    if (record.find("\r\nHCICommand\r\n") != std::string::npos || record.find("\r\nHCIEvent\r\n") != std::string::npos)
      hci.push_back(record);
  ASSERT_GE(hci.size(), 4u) << testenv::ReadFile(log);
  const std::string header = transport + ": ";
  for (const std::string& record : hci) {
    EXPECT_EQ(0u, record.find(header)) << record;
    EXPECT_EQ(48u, record.find("# HCI Command")) << record;
  }
  EXPECT_NE(std::string::npos, hci[0].find("HCICommand\r\n{[03 0C 00]}\r\n# opcode = 0xC03 (3075, \"Reset\")\r\n"));
  EXPECT_NE(std::string::npos, hci[1].find("HCIEvent\r\n{[0E 04]: 01 03 0C 00}\r\n# event = 0xE (14, "));
  EXPECT_NE(std::string::npos, hci[2].find("HCICommand\r\n{[09 10 00]}\r\n# opcode = 0x1009 (4105, \"Read_BD_ADDR\")"));
  EXPECT_NE(std::string::npos, hci[3].find("HCIEvent\r\n{[0E 0A]: 01 09 10 00 "));
  EXPECT_NE(std::string::npos, hci[3].find("# BD_ADDR = "));
}

}  // namespace
