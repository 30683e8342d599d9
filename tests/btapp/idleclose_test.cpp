// The program started the way the script extension starts it (minimised,
// offscreen): it ends by itself once its last script client has gone and the
// idle time of "MAXIDLETIMEOUTSEC" has passed, and it saves no preferences.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "programprocess.h"
#include "testenv.h"

namespace {

struct IdleCase {
  const char* name;
  int clients;
};

class IdleClose : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleClose, EndsAfterTheLastScriptClientHasGoneAndSavesNothing) {
  const IdleCase& c = GetParam();
  std::string registry = testenv::Dir() + "/registry";
  ASSERT_EQ(RegSetString(eREG_machine, "Software\\Corvanta\\Harpwise\\MAXIDLETIMEOUTSEC", "", "1"), 0);
  int port = programtest::FreePort();
  ASSERT_GT(port, 0);
  programtest::ProgramProcess program;
  ASSERT_TRUE(program.Start(HARPWISE_PROGRAM, registry, port, true));

  std::vector<int> sockets;
  for (int i = 0; i < c.clients; ++i) {
    int fd = programtest::ConnectWhenListening(port, 5000, &program);
    ASSERT_GE(fd, 0) << "the server did not take client " << i;
    sockets.push_back(fd);
  }
  for (int fd : sockets) ::close(fd);

  int status = -1;
  // Generous bound: the idle time is one second.
  ASSERT_TRUE(program.WaitForExit(3000, &status)) << "still running after its last client went";
  EXPECT_EQ(status, 0);
  std::vector<uint8_t> blob;
  EXPECT_NE(RegGetBinary(eREG_user, "Software\\Corvanta\\Harpwise", "Prefs", blob), 0)
      << "a started-minimised run wrote its preferences";
}

INSTANTIATE_TEST_SUITE_P(Clients, IdleClose,
                         ::testing::Values(IdleCase{"one", 1}, IdleCase{"two", 2}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

}  // namespace
