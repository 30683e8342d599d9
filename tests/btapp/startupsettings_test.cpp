// The built program and the settings its server uses from the first script
// on: the packet log's size limit holds for a log a script opens as soon as
// the port answers, and for the log the program opens at its start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "btprotocol/btprotocolcontainer.h"
#include "platform/registry.h"
#include "programprocess.h"
#include "scriptframes.h"
#include "testenv.h"
#include "waitfor.h"

namespace {

const char* cMaxLogFileSizeKey = "Software\\Corvanta\\Harpwise\\MaxLogFileSize";
const char* cAutoLogPathKey = "Software\\Corvanta\\Harpwise\\AUTOLOGPATH";
constexpr long cLimit = 2000;

long SizeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? (long)info.st_size : -1;
}

struct LogCase {
  const char* name;
  bool opened_by_script;  // else the program opens it at its start
};

class StartUpLogLimit : public ::testing::TestWithParam<LogCase> {
 protected:
  void TearDown() override {
    RegDeleteKey(eREG_machine, cMaxLogFileSizeKey);
    RegDeleteKey(eREG_machine, cAutoLogPathKey);
  }
};

// Started as the script extension starts it; the script connects and logs at
// once. The log rolls over at the configured size, not at the default 2 GB.
TEST_P(StartUpLogLimit, HoldsFromTheFirstScriptOn) {
  const LogCase& c = GetParam();
  const char* registry = std::getenv("HARPWISE_REGISTRY_DIR");
  ASSERT_NE(nullptr, registry);
  const std::string log = testenv::Dir() + "/" + c.name + ".txt";
  const std::string continuation = testenv::Dir() + "/" + c.name + "_2.txt";
  ASSERT_EQ(0, RegSetString(eREG_machine, cMaxLogFileSizeKey, "", std::to_string(cLimit).c_str()));
  if (!c.opened_by_script) {
    ASSERT_EQ(0, RegSetString(eREG_machine, cAutoLogPathKey, "", log.c_str()));
  }
  const int port = programtest::FreePort();
  ASSERT_GT(port, 0);
  programtest::ProgramProcess program;
  ASSERT_TRUE(program.Start(HARPWISE_PROGRAM, registry, port, true));
  const int fd = programtest::ConnectWhenListening(port, 5000, &program);
  ASSERT_GE(fd, 0) << "the program did not listen";

  uint32 token = 1;
  if (c.opened_by_script) {
    ASSERT_EQ(0, OpenPacketLog(fd, token++, log));
  } else {
    // The program opens that log once its main window is there.
    ASSERT_TRUE(testenv::WaitFor([&] { return SizeOf(log) >= 0; })) << "the start log was not opened";
  }
  // Well past the limit: each record is some 60 bytes.
  constexpr int cLines = 200;
  std::vector<uint8> frames;
  for (int i = 0; i < cLines; ++i) {
    BTCommandContainer_t line = Request('logs', token++);
    line.SetTransport("none");
    line.SetText(("limit line " + std::to_string(i)).c_str());
    AppendFrame(frames, line);
  }
  ASSERT_TRUE(SendAll(fd, frames));
  for (int i = 0; i < cLines; ++i) ASSERT_EQ(0, ReceiveStatus(fd)) << "line " << i;
  frames.clear();
  AppendFrame(frames, Request('cllf', token++));
  ASSERT_TRUE(SendAll(fd, frames));
  ASSERT_EQ(0, ReceiveStatus(fd));
  ::close(fd);
  program.Stop();

  const long first = SizeOf(log);
  EXPECT_GE(first, cLimit) << "the first file ends only once it has grown past the limit";
  EXPECT_LT(first, cLimit + 200) << "the first file went on past the limit";
  EXPECT_GT(SizeOf(continuation), 0) << "the log did not roll over at " << cLimit << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Logs, StartUpLogLimit,
                         ::testing::Values(LogCase{"script_log", true}, LogCase{"start_log", false}),
                         [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

}  // namespace
