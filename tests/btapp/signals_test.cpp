// The built program and the signals that end it: SIGTERM, SIGINT and SIGHUP
// take the program's own way out, so a packet log open at the time keeps
// every record; and a lock folder that is not ours stops the start with a
// reason on standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "btprotocol/btprotocolcontainer.h"
#include "programprocess.h"
#include "scriptframes.h"
#include "testenv.h"

extern char** environ;

namespace {

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

struct SignalCase {
  const char* name;
  int signal_number;
  bool minimized;
  int exit_status;
};

class QuitSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(QuitSignal, EndsTheProgramTheOrderlyWayWithEveryLogRecordKept) {
  const SignalCase& c = GetParam();
  const std::string registry = testenv::Dir() + "/registry";
  const std::string log = testenv::Dir() + "/signal-log.txt";
  const int port = programtest::FreePort();
  ASSERT_GT(port, 0);
  programtest::ProgramProcess program;
  ASSERT_TRUE(program.Start(HARPWISE_PROGRAM, registry, port, c.minimized));
  const int fd = programtest::ConnectWhenListening(port, 5000, &program);
  ASSERT_GE(fd, 0) << "the program did not listen";

  uint32 token = 1;
  ASSERT_EQ(0, OpenPacketLog(fd, token++, log));

  // Every line is answered before the signal: each is in the log's hands.
  constexpr int cLines = 50000, cBatch = 1000;
  std::vector<uint8> frames;
  for (int sent = 0; sent < cLines; sent += cBatch) {
    frames.clear();
    for (int i = sent; i < sent + cBatch; ++i) {
      BTCommandContainer_t line = Request('logs', token++);
      line.SetTransport("none");
      line.SetText(("signal line " + std::to_string(i)).c_str());
      AppendFrame(frames, line);
    }
    ASSERT_TRUE(SendAll(fd, frames));
    for (int i = 0; i < cBatch; ++i) ASSERT_EQ(0, ReceiveStatus(fd)) << "line " << sent + i;
  }

  ASSERT_EQ(0, ::kill(program.Pid(), c.signal_number));
  int status = -1;
  ASSERT_TRUE(program.WaitForExit(3000, &status)) << "still running after the signal";
  ::close(fd);
  EXPECT_EQ(c.exit_status, status);
  const std::string text = testenv::ReadFile(log);
  EXPECT_EQ((size_t)cLines, CountOf(text, "Info-Log \"signal line ")) << "records kept of " << cLines;
  EXPECT_NE(std::string::npos, text.find("Info-Log \"signal line " + std::to_string(cLines - 1) + "\""));
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal,
                         ::testing::Values(SignalCase{"term", SIGTERM, false, 0},
                                           SignalCase{"interrupt", SIGINT, false, 130},
                                           SignalCase{"hangup_minimised", SIGHUP, true, 0}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// Both lock folders made by someone else (here: open to others): the program
// does not run, and says why.
TEST(SquattedLockFolder, StartIsRefusedWithTheReasonOnStandardError) {
  if (std::system("command -v unshare >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare is not installed";
  const std::string runtime = testenv::Dir() + "/squatted-run";
  const std::string errors = testenv::Dir() + "/squatted-stderr.txt";
  const std::string squat = testenv::Dir() + "/squatted-tmp";
  // In a private mount namespace a folder that anyone may use covers the
  // fallback folder below /tmp; the rest of /tmp (the program itself may be
  // built there) stays as it is, and nobody outside sees the squat.
  const std::string fallback = "/tmp/harpwise-$(id -u)";
  std::string script = "mkdir -p -m 0700 \"$XDG_RUNTIME_DIR\" && mkdir -m 0777 \"$XDG_RUNTIME_DIR/harpwise\"";
  script += " && mkdir -p '" + squat + "' && chmod 0777 '" + squat + "'";
  script += " && { [ -d " + fallback + " ] || mkdir -m 0700 " + fallback + "; }";
  script += " && mount --bind '" + squat + "' " + fallback;
  script += " && exec \"$0\" USEPORT_" + std::to_string(programtest::FreePort());
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.rfind("XDG_RUNTIME_DIR=", 0) == 0 || text.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
        text.rfind("HARPWISE_REGISTRY_DIR=", 0) == 0)
      continue;
    environment.push_back(text);
  }
  environment.push_back("XDG_RUNTIME_DIR=" + runtime);
  environment.push_back("QT_QPA_PLATFORM=offscreen");
  environment.push_back("HARPWISE_REGISTRY_DIR=" + testenv::Dir() + "/squatted-registry");
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  const bool root = ::geteuid() == 0;
  std::vector<std::string> words = {"unshare", root ? "--mount" : "--map-root-user", "--mount", "--propagation",
                                    "private", "sh", "-c", script, HARPWISE_PROGRAM};
  if (root) words.erase(words.begin() + 2);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  const std::string said = testenv::ReadFile(errors);
  if (said.find("unshare:") != std::string::npos || said.find("mount:") != std::string::npos)
    GTEST_SKIP() << "no private mount namespace here: " << said;
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_NE(0, WEXITSTATUS(status)) << said;
  EXPECT_NE(std::string::npos, said.find("harpwise: cannot start: ")) << said;
  EXPECT_NE(std::string::npos, said.find(runtime + "/harpwise: others may use it (mode 0777)")) << said;
  EXPECT_NE(std::string::npos, said.find("/tmp/harpwise-")) << said;
}

}  // namespace
