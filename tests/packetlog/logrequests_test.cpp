// The log requests as a script sends them to a running server: 'logs' lines,
// opening and closing the packet log file, and block filters that apply to
// the log file they were added for.
#include "../server/servertestsupport.h"

#include <sys/mount.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "assertcollector.h"
#include "debugoutput.h"
#include "platform/oserror.h"
#include "win32support/messagecodes.h"
#include "win32support/usererrorsupport.h"
#include "waitfor.h"
#include "btclientserver/btlogrequests.h"

using namespace servertest;

namespace {


class LogRequestsTest : public ServerFixture {
 protected:
  void SetUp() override {
    InstallPacketLogRequests();
    ServerFixture::SetUp();
    client = Connect();
  }
  void TearDown() override {
    client.reset();
    ServerFixture::TearDown();
    SetLogRequestHandler(nullptr);
  }

  status_t Send(uint32 code, const char* transport, const char* text) {
    BTCommandContainer_t request = Request(code, ++token);
    if (transport != nullptr) request.SetTransport(transport);
    if (text != nullptr) request.SetText(text);
    BTEventContainer_t reply = Call(*client, request);
    EXPECT_EQ(token, reply.Token());
    return reply.Status();
  }
  status_t Logs(const char* transport, const char* text) { return Send('logs', transport, text); }
  status_t OpenLog(const std::string& path) { return Send('oplf', nullptr, path.c_str()); }
  status_t CloseLog() { return Send('cllf', nullptr, nullptr); }
  status_t Filter(const char* description) { return Send('filt', nullptr, description); }

  // The Info-Log lines of a log file: "<transport> <text>" each.
  static std::vector<std::string> InfoLines(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = testenv::ReadFile(path);
    for (size_t at = text.find("Info-Log "); at != std::string::npos; at = text.find("Info-Log ", at + 1)) {
      const size_t line_start = text.rfind("\r\n", at);
      const size_t header = line_start == std::string::npos ? 0 : line_start + 2;
      const std::string transport = text.substr(header, text.find(':', header) - header);
      const size_t end = text.find("\r\n", at);
      lines.push_back(transport + " " + text.substr(at + 9, end - at - 9));
    }
    return lines;
  }

  std::unique_ptr<ScriptClient> client;
  uint32 token = 0;
  std::string dir = testenv::MakeSubdir("logs");
};

TEST_F(LogRequestsTest, LogsWritesInformationLinesUnderAnyTransportName) {
  const std::string path = dir + "/lines.txt";
  ASSERT_EQ(0, OpenLog(path));
  EXPECT_EQ(0, Logs("none", "first line"));
  EXPECT_EQ(eSTAT_line_break_in_log_string, Logs("none", "two\rlines"));
  EXPECT_EQ(eSTAT_line_break_in_log_string, Logs("none", "two\nlines"));
  EXPECT_EQ(0, Logs("usb7", "a transport that is not open"));
  EXPECT_EQ(0, Logs("none", ""));
  EXPECT_EQ(0, CloseLog());
  EXPECT_EQ((std::vector<std::string>{"none \"first line\"", "usb7 \"a transport that is not open\"",
                                      "none \"\""}),
            InfoLines(path));
}

TEST_F(LogRequestsTest, MissingItemsAreRefused) {
  testenv::AssertCollector asserts;
  EXPECT_EQ(eSTAT_invalid_command, Logs(nullptr, "text"));
  EXPECT_EQ(eSTAT_invalid_command, Logs("none", nullptr));
  EXPECT_EQ(eSTAT_invalid_command, Send('oplf', nullptr, nullptr));
  EXPECT_EQ(eSTAT_invalid_command, Filter(nullptr));
  EXPECT_TRUE(asserts.contains("command->HasTransport() && command->HasText()"));
  EXPECT_TRUE(asserts.contains("command->HasText()"));
}

TEST_F(LogRequestsTest, FilterAnswersWhetherItTookTheDescription) {
  struct Case {
    const char* description;
    status_t status;
  };
  const Case cases[] = {{"0E * * 03 0C", 0},           {"LITERAL timeout", 0}, {"04 1FF", eSTAT_invalid_parameter},
                        {"04 ZZ", eSTAT_invalid_parameter}, {"", eSTAT_invalid_parameter}, {"*", 0}};
  for (const Case& c : cases) EXPECT_EQ(c.status, Filter(c.description)) << c.description;
}

TEST_F(LogRequestsTest, FiltersApplyToTheLogFileTheyWereAddedFor) {
  // "BLOCK..." lines begin with the bytes 42 4C 4F 43 4B.
  const std::string first = dir + "/first.txt";
  const std::string second = dir + "/second.txt";
  ASSERT_EQ(0, Filter("42 4C 4F 43 4B"));
  ASSERT_EQ(0, OpenLog(first));  // a new log starts with an empty filter
  EXPECT_EQ(0, Logs("none", "BLOCKED one"));
  ASSERT_EQ(0, Filter("42 4C 4F 43 4B"));
  EXPECT_EQ(0, Logs("none", "BLOCKED two"));
  EXPECT_EQ(0, Logs("none", "kept"));
  ASSERT_EQ(0, OpenLog(second));
  EXPECT_EQ(0, Logs("none", "BLOCKED three"));
  EXPECT_EQ(0, CloseLog());
  EXPECT_EQ((std::vector<std::string>{"none \"BLOCKED one\"", "none \"kept\""}), InfoLines(first));
  EXPECT_EQ((std::vector<std::string>{"none \"BLOCKED three\""}), InfoLines(second));
}

TEST_F(LogRequestsTest, OpenInAMissingFolderFailsAndLeavesNoLog) {
  const status_t status = OpenLog(dir + "/missing/log.txt");
  EXPECT_FALSE(success(status));
  std::unique_ptr<AsynchMessage_t> error = m_windows.WaitFor(eWMSG_log_file_error);
  ASSERT_TRUE(error);
  EXPECT_EQ(status, error->GetINT32('stat', 0));
  EXPECT_EQ((uint32)'open', error->GetUINT32('oper', 0));
  bool open = true;
  RunOnServer([&] { open = m_server->IsLogFileOpen(); });
  EXPECT_FALSE(open);
}

TEST_F(LogRequestsTest, CloseWithoutALogSucceedsAndTellsTheWindows) {
  EXPECT_EQ(0, CloseLog());
  EXPECT_TRUE(m_windows.WaitFor(eWMSG_log_file_closed));
}

TEST_F(LogRequestsTest, RecordsReachTheFileWhileTheLogStaysOpen) {
  const std::string path = dir + "/live.txt";
  ASSERT_EQ(0, OpenLog(path));
  std::vector<std::string> expected;
  for (int i = 0; i < 100; i++) {
    const std::string text = "event " + std::to_string(i);
    ASSERT_EQ(0, Logs("none", text.c_str()));
    expected.push_back("none \"" + text + "\"");
  }
  // Without closing the log: the file shows every record within a moment,
  // as a reader following it (or one after a kill) sees it.
  EXPECT_TRUE(testenv::WaitFor([&] { return InfoLines(path).size() >= expected.size(); }))
      << InfoLines(path).size() << " records in the file";
  EXPECT_EQ(expected, InfoLines(path));
  EXPECT_EQ(0, CloseLog());
  EXPECT_EQ(expected, InfoLines(path));
}

TEST_F(LogRequestsTest, LogFileIsOwnerOnly) {
  const std::string path = dir + "/private.txt";
  ASSERT_EQ(0, OpenLog(path));
  struct stat info {};
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);
  EXPECT_EQ(0, CloseLog());
}

// A packet log on a full disk: a file system of 64 KiB in the test's folder,
// in a mount namespace of this process alone (made before the server thread
// starts, which then shares it).
class FullDiskLogTest : public LogRequestsTest {
 protected:
  void SetUp() override {
    small = dir + "/small";
    ::mkdir(small.c_str(), 0700);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
      GTEST_SKIP() << "no small file system of our own here: " << std::strerror(errno);
    mounted = true;
    LogRequestsTest::SetUp();
  }
  void TearDown() override {
    LogRequestsTest::TearDown();
    if (mounted) ::umount(small.c_str());
  }
  std::string small;
  bool mounted = false;
};

TEST_F(FullDiskLogTest, TheOpenerHearsOfTheWriteErrorAndEveryRecordIsAccountedFor) {
  testenv::DebugOutputCapture debug;
  const std::string path = small + "/capture.txt";
  ASSERT_EQ(0, OpenLog(path));
  constexpr int cLines = 2000;  // far more than the file system holds
  for (int i = 0; i < cLines; i++) ASSERT_EQ(0, Logs("none", ("full disk line " + std::to_string(i)).c_str()));

  // The script that opened the log gets the failure as an event.
  BTCommandContainer_t wait = Request('wevt', ++token);
  wait.SetTransport("any");
  wait.SetTimeout(20000);
  BTEventContainer_t event = Call(*client, wait);
  // The status a failed write of a file gives for ENOSPC.
  const status_t no_space = ConvertCertainErrorToStatus(Win32ErrorFromErrno(ENOSPC));
  EXPECT_EQ(no_space, event.Status());
  ASSERT_NE(nullptr, event.FindStringParameterValue("event"));
  EXPECT_STREQ("log_file_error", event.FindStringParameterValue("event"));
  ASSERT_NE(nullptr, event.FindStringParameterValue("Operation"));
  EXPECT_STREQ("writ", event.FindStringParameterValue("Operation"));
  EXPECT_NE(nullptr, event.FindStringParameterValue("timestamp"));
  // The windows as before.
  std::unique_ptr<AsynchMessage_t> error = m_windows.WaitFor(eWMSG_log_file_error);
  ASSERT_TRUE(error);
  EXPECT_EQ(no_space, error->GetINT32('stat', 0));
  EXPECT_EQ((uint32)'writ', error->GetUINT32('oper', 0));

  // Closing the log answers the write error, once.
  EXPECT_EQ(no_space, CloseLog());
  EXPECT_EQ(0, CloseLog());

  // What is not in the file whole is counted: together, every line.
  const std::string text = testenv::ReadFile(path);
  const std::regex whole("Info-Log \"full disk line \\d+\"\r\n\r?\n?#-{76}\r\n\r\n");
  size_t kept = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), whole); it != std::sregex_iterator(); ++it) ++kept;
  std::smatch count;
  const std::string said = debug.text();
  const std::regex counted("Log File Error: (\\d+) records were not written to " + path + ": ");
  ASSERT_TRUE(std::regex_search(said, count, counted)) << said.substr(0, 2000);
  const size_t not_written = std::stoul(count[1]);
  EXPECT_GT(kept, 0u) << text.substr(0, 1000);
  EXPECT_GT(not_written, 0u);
  EXPECT_EQ((size_t)cLines, kept + not_written) << text.substr(text.size() > 600 ? text.size() - 600 : 0);
}

}  // namespace
