// The built program on an X server that goes away under it: the program takes
// its orderly way out (the packet log closed with every record, the server
// stopped) and ends with a failure status, without an assertion and without
// hanging; also while an HCI control window, opened by the keyboard as a user
// would, holds a transport to an emulated controller open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "btapp/btapp.h"
#include "btprotocol/btprotocolcontainer.h"
#include "btvirt.h"
#include "programprocess.h"
#include "scriptframes.h"
#include "testenv.h"
#include "xkeyboard.h"

extern char** environ;

namespace {

// An X server of the test's own, on a display number it picks itself.
class XServer {
 public:
  ~XServer() { Kill(); }
  bool Start(const std::string& output_path, std::string* display, std::string* why) {
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) {
      *why = "Xvfb is not installed";
      return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<std::string> words = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int failed = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (failed != 0) {
      ::close(fds[0]);
      m_pid = -1;
      *why = "Xvfb could not be started";
      return false;
    }
    // The server writes its display number once it accepts connections; the
    // pipe ends without one when it gives up.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      *why = "Xvfb did not come up: " + testenv::ReadFile(output_path);
      return false;
    }
    *display = ":" + number;
    return true;
  }
  void Kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

TEST(LostDisplay, TheProgramEndsTheOrderlyWayWithAFailureStatus) {
  XServer x;
  std::string display, why;
  if (!x.Start(testenv::Dir() + "/xvfb.txt", &display, &why)) GTEST_SKIP() << why;

  const std::string output = testenv::Dir() + "/program.txt";
  const std::string log = testenv::Dir() + "/display-log.txt";
  const int port = programtest::FreePort();
  ASSERT_GT(port, 0);
  programtest::ProgramProcess program;
  ASSERT_TRUE(program.StartOnDisplay(HARPWISE_PROGRAM, testenv::Dir() + "/registry", port, display, output));
  const int fd = programtest::ConnectWhenListening(port, 15000, &program);
  ASSERT_GE(fd, 0) << "the program did not listen: " << testenv::ReadFile(output);

  uint32 token = 1;
  ASSERT_EQ(0, OpenPacketLog(fd, token++, log));
  constexpr int cLines = 2000;
  std::vector<uint8> frames;
  for (int i = 0; i < cLines; ++i) {
    BTCommandContainer_t line = Request('logs', token++);
    line.SetTransport("none");
    line.SetText(("display line " + std::to_string(i)).c_str());
    AppendFrame(frames, line);
  }
  ASSERT_TRUE(SendAll(fd, frames));
  for (int i = 0; i < cLines; ++i) ASSERT_EQ(0, ReceiveStatus(fd)) << "line " << i;

  x.Kill();
  int status = -1;
  ASSERT_TRUE(program.WaitForExit(6000, &status))
      << "still running after the display went away: " << testenv::ReadFile(output);
  ::close(fd);
  const std::string said = testenv::ReadFile(output);
  EXPECT_NE(0, status) << said;
  EXPECT_LT(status, 128) << "ended by a signal: " << said;
  EXPECT_EQ(std::string::npos, said.find("assertion failure")) << said;
  const std::string text = testenv::ReadFile(log);
  EXPECT_EQ((size_t)cLines, CountOf(text, "Info-Log \"display line ")) << "records kept of " << cLines;
  // The last record is whole.
  EXPECT_NE(std::string::npos, text.find("Info-Log \"display line " + std::to_string(cLines - 1) + "\""));
}

// Waits (bounded) until the file holds the text.
bool WaitForText(const std::string& path, const std::string& text) {
  for (int round = 0; round < 2000; ++round) {
    if (testenv::ReadFile(path).find(text) != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

// The program ends while a window holds a transport, by the display going
// (the windows stay, there is nothing to close them on, so the shut-down gives
// their registration back before the server closes the transport) or by a
// quit signal (the main window closes as from the menu): no assertion is
// written either way.
enum Ending_t {
  eEnd_display_lost,
  eEnd_quit_signal
};

class WithATransportOpen : public ::testing::TestWithParam<Ending_t> {};

TEST_P(WithATransportOpen, NoAssertionIsWritten) {
  testenv::BtVirt rig;
  std::string why;
  if (!rig.Start(&why)) GTEST_SKIP() << why;
  constexpr int cComPort = 9;
  const std::string transport = "com9@115200nfc";
  ASSERT_FALSE(rig.BridgeToPty(cComPort).empty()) << rig.Log();
  XServer x;
  std::string display;
  if (!x.Start(testenv::Dir() + "/xvfb.txt", &display, &why)) GTEST_SKIP() << why;
  programtest::XKeyboard keyboard;
  if (!keyboard.Open(display, &why)) GTEST_SKIP() << why;

  // A program folder of the test's own, for the definitions and the program's
  // assertion log.
  namespace fs = std::filesystem;
  const fs::path shipped = fs::path(HARPWISE_PROGRAM).parent_path();
  const fs::path folder = testenv::Dir() + "/program-process";
  fs::create_directories(folder);
  for (const char* name : {"HCIDef.txt", "DiagDef.txt", "LMPDef.txt", "HIDDef.txt"})
    fs::copy_file(shipped / name, folder / name, fs::copy_options::overwrite_existing);
  ::setenv("HARPWISE_PROGRAM_DIR", folder.c_str(), 1);
  // The transport select dialog proposes the port last used.
  g_app.Prefs().AddUsedTransport(transport.c_str(), nullptr);
  ASSERT_TRUE(g_app.Prefs().Save());

  const std::string output = testenv::Dir() + "/program.txt";
  const std::string log = testenv::Dir() + "/display-log.txt";
  const int port = programtest::FreePort();
  ASSERT_GT(port, 0);
  programtest::ProgramProcess program;
  const bool started = program.StartOnDisplay(HARPWISE_PROGRAM, testenv::Dir() + "/registry", port, display, output);
  ::unsetenv("HARPWISE_PROGRAM_DIR");
  ASSERT_TRUE(started);
  const int fd = programtest::ConnectWhenListening(port, 15000, &program);
  ASSERT_GE(fd, 0) << "the program did not listen: " << testenv::ReadFile(output);
  ASSERT_EQ(0, OpenPacketLog(fd, 1, log));

  // Ctrl+1 opens an HCI control window through the transport select dialog;
  // Enter takes the port it proposes.
  const unsigned long main_window = keyboard.WaitForTopLevels(1);
  ASSERT_NE(main_window, 0u) << testenv::ReadFile(output);
  const size_t before = keyboard.TopLevels().size();
  keyboard.Focus(main_window);
  keyboard.Press(programtest::XKeyboard::eKey_1, programtest::XKeyboard::eKey_control);
  const unsigned long dialog = keyboard.WaitForTopLevels(before + 1);
  ASSERT_NE(dialog, 0u) << "no transport select dialog: " << testenv::ReadFile(output);
  keyboard.Focus(dialog);
  keyboard.Press(programtest::XKeyboard::eKey_return);
  // The window's transport is open and at HCI once its records reach the log.
  ASSERT_TRUE(WaitForText(log, transport + ": ")) << testenv::ReadFile(output) << rig.Log();
  keyboard.Close();

  if (GetParam() == eEnd_display_lost)
    x.Kill();
  else
    ASSERT_EQ(0, ::kill(program.Pid(), SIGTERM));
  int status = -1;
  ASSERT_TRUE(program.WaitForExit(6000, &status)) << "still running: " << testenv::ReadFile(output);
  ::close(fd);
  const std::string said = testenv::ReadFile(output);
  // A lost display is a failure; a quit signal the program's normal end.
  if (GetParam() == eEnd_display_lost) {
    EXPECT_NE(0, status) << said;
  } else {
    EXPECT_EQ(0, status) << said;
  }
  EXPECT_LT(status, 128) << "ended by a signal: " << said;
  EXPECT_EQ(std::string::npos, said.find("assertion failure")) << said;
  EXPECT_EQ("", testenv::ReadFile((folder / "AssertLog.txt").string()));
}

INSTANTIATE_TEST_SUITE_P(LostDisplay, WithATransportOpen, ::testing::Values(eEnd_display_lost, eEnd_quit_signal),
                         [](const ::testing::TestParamInfo<Ending_t>& info) {
                           return std::string(info.param == eEnd_display_lost ? "DisplayLost" : "QuitSignal");
                         });

}  // namespace
