#include "win32support/debuglog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "debugoutput.h"
#include "testenv.h"
#include "win32support/assertsupport.h"

namespace {

class DebugLog : public ::testing::Test {
 protected:
  void TearDown() override {
    SetDebugLogFile(nullptr, false);
    SetTraceFocusWindowQuery(nullptr);
  }
  // Everything that reached the debugger, without an assertion record a test
  // provoked (those go to the debug log too).
  std::string Debugger() const { return m_debugger.text(); }
  std::vector<size_t> PieceSizes() const {
    std::vector<size_t> sizes;
    for (const std::string& piece : m_debugger.pieces()) sizes.push_back(piece.size());
    return sizes;
  }

  testenv::DebugOutputCapture m_debugger;
  testenv::AssertCollector m_asserts;
};

// ---- Line ends and pieces -----------------------------------------------------------

TEST_F(DebugLog, LoneLineFeedsGetCarriageReturns) {
  struct Case_t {
    const char* in;
    const char* out;
  };
  const Case_t cases[] = {
      {"a\nb", "a\r\nb"},         {"a\r\nb", "a\r\nb"},     {"\n", "\r\n"},
      {"\n\n", "\r\n\r\n"},       {"\r\n\n", "\r\n\r\n"},   {"a\rb", "a\rb"},
      {"x\n\r\ny\n", "x\r\n\r\ny\r\n"},                     {"", ""},
  };
  for (const Case_t& c : cases) {
    m_debugger.clear();
    LogDebugText(c.in);
    EXPECT_EQ(Debugger(), c.out) << "in: " << c.in;
  }
  m_debugger.clear();
  LogDebugMessage("%d\n%s\n", 42, "z");
  EXPECT_EQ(Debugger(), "42\r\nz\r\n");
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(DebugLog, DebuggerGetsPiecesOfAtMostAThousand) {
  LogDebugText(std::string(2500, 'x').c_str());
  EXPECT_EQ(PieceSizes(), (std::vector<size_t>{1000, 1000, 500}));

  // A piece that is cut ends after its last line end.
  m_debugger.clear();
  std::string text(1500, 'y');
  text[699] = '\r';
  text[700] = '\n';
  LogDebugText(text.c_str());
  EXPECT_EQ(PieceSizes(), (std::vector<size_t>{701, 799}));
  EXPECT_EQ(Debugger(), text);

  // A line feed that became CR LF counts in the converted text.
  m_debugger.clear();
  std::string lines(999, 'a');
  lines += "\nbbb";
  LogDebugText(lines.c_str());
  // The piece ends in a carriage return, so it is not shortened.
  EXPECT_EQ(PieceSizes(), (std::vector<size_t>{1000, 4}));
  EXPECT_EQ(m_debugger.pieces()[1], "\nbbb");
}

TEST_F(DebugLog, StandardOutputGetsTheWholeText) {
  std::string text(2200, 'q');
  text[10] = '\n';
  testing::internal::CaptureStdout();
  LogDebugText(text.c_str());
  LogDebugMessage("second %s\n", "line");
  const std::string out = testing::internal::GetCapturedStdout();
  std::string expected = text.substr(0, 10) + "\r\n" + text.substr(11) + "second line\r\n";
  EXPECT_EQ(out, expected);
}

TEST_F(DebugLog, OverlongTextIsCutWithAnAssertion) {
  LogDebugMessage("%s", std::string(20000, 'r').c_str());
  ASSERT_FALSE(m_asserts.texts().empty());
  EXPECT_EQ(m_asserts.texts()[0], "rendered_string[sizeof(rendered_string)-1] == 0");
  // The cut line reached the debugger (the assertion's record may precede it).
  ASSERT_GE(m_debugger.pieces().size(), 17u);
  size_t r_count = 0;
  for (const std::string& piece : m_debugger.pieces()) {
    if (piece.find_first_not_of('r') == std::string::npos) r_count += piece.size();
  }
  EXPECT_EQ(r_count, 16383u);
}

TEST_F(DebugLog, ConversionStopsBeforeTheBufferIsFull) {
  // 16,000 characters with 500 lone line feeds: room for 383 carriage returns.
  std::string text;
  for (int i = 0; i < 500; i++) text += std::string(31, 'k') + "\n";
  ASSERT_EQ(text.size(), 16000u);
  LogDebugText(text.c_str());
  ASSERT_EQ(m_asserts.count(), 1u);
  EXPECT_EQ(m_asserts.texts()[0], "length < sizeof(rendered_string)");

  std::string logged;
  for (const std::string& piece : m_debugger.pieces()) {
    if (piece.find("assertion failure") == std::string::npos && piece.find_first_not_of("k\r\n") == std::string::npos)
      logged += piece;
  }
  EXPECT_EQ(logged.size(), 16383u);
  std::string expected;
  for (int i = 0; i < 500; i++) expected += std::string(31, 'k') + (i < 383 ? "\r\n" : "\n");
  EXPECT_EQ(logged, expected);
}

// ---- Hex dumps, error lines, window messages --------------------------------------------

TEST_F(DebugLog, HexDumpLayout) {
  LogHexDump("Empty", nullptr, 0);
  EXPECT_EQ(Debugger(), "Empty (0x0 bytes)\r\n");

  m_debugger.clear();
  uint8 bytes[17];
  for (int i = 0; i < 16; i++) bytes[i] = (uint8)(0x3A + i);  // ':' ... 'I'
  bytes[3] = 0x00;
  bytes[4] = 0x7F;
  bytes[5] = 0x20;
  bytes[16] = 0xFF;
  LogHexDump("Packet", bytes, 17);
  EXPECT_EQ(Debugger(),
            "Packet (0x11 bytes)\r\n"
            "3A 3B 3C 00 7F 20 40 41 42 43 44 45 46 47 48 49      :;<.. @ABCDEFGHI\r\n"
            "FF" + std::string(51, ' ') + ".\r\n");
  // The longest line: 16 columns of three, six blanks in place of the last one, 16 characters.
  const std::string first = m_debugger.pieces().size() >= 2 ? Debugger().substr(21) : "";
  EXPECT_EQ(first.find("\r\n"), 69u);
}

TEST_F(DebugLog, ErrorStatusLine) {
  LogErrorStatus(eSTAT_device_not_present, "btserver.cpp", 120);
  LogErrorStatus(eSTAT_ok, "btserver.cpp", 121);
  LogErrorStatus(5, "btserver.cpp", 122);
  EXPECT_EQ(Debugger(), "Error file=btserver.cpp, line=120: Device not present (E0010051)\r\n");
}

uintptr_t FocusWindow() { return 0xABCD; }

TEST_F(DebugLog, WindowMessageTraceLine) {
  SetTraceFocusWindowQuery(FocusWindow);
  TraceWindowMessage("Frame", 0x12, 274, 0xF060, 0);
  TraceWindowMessage("ChildWindowProc", 0x34, 0x0401, 1, -1);
  TraceWindowMessage("Frame", 0x12, 274, 0xF061, 0);
  TraceWindowMessage("Frame", 0x12, 0x0004, 0, 0x00100020);
  SetTraceFocusWindowQuery(nullptr);
  TraceWindowMessage("Frame", 0x12, 0x0001, 0, 0);
  const std::vector<std::string> pieces = m_debugger.pieces();  // the matches point into it
  ASSERT_EQ(pieces.size(), 5u);

  // Time, padded to 20 characters; the text, padded to two more than the longest so far.
  const std::regex line(R"(^(\d+ +)(.*)(HWND=.*)\r\n$)");
  std::smatch m[5];
  for (int i = 0; i < 5; i++) ASSERT_TRUE(std::regex_match(pieces[i], m[i], line)) << pieces[i];
  for (int i = 0; i < 5; i++) EXPECT_EQ(m[i][1].length(), 20) << i;
  // The column only grows (texts of earlier tests in this process count too).
  const size_t width = m[0][2].length();
  EXPECT_GE(width, 7u);
  EXPECT_EQ(m[0][2].str(), "Frame" + std::string(width - 5, ' '));
  const size_t wider = std::max<size_t>(width, 17);
  EXPECT_EQ(m[1][2].str(), "ChildWindowProc" + std::string(wider - 15, ' '));
  EXPECT_EQ(m[2][2].str(), "Frame" + std::string(wider - 5, ' '));

  EXPECT_EQ(m[0][3].str(),
            "HWND=00000012, msg=00000112, wpm=0000F060, lpm=00000000, focus=0000ABCD WM_SYSCOMMAND; wpm=SC_CLOSE");
  EXPECT_EQ(m[1][3].str(),
            "HWND=00000034, msg=00000401, wpm=00000001, lpm=FFFFFFFFFFFFFFFF, focus=0000ABCD WM_USER");
  EXPECT_EQ(m[2][3].str(), "HWND=00000012, msg=00000112, wpm=0000F061, lpm=00000000, focus=0000ABCD WM_SYSCOMMAND");
  EXPECT_EQ(m[3][3].str(), "HWND=00000012, msg=00000004, wpm=00000000, lpm=00100020, focus=0000ABCD ");
  EXPECT_EQ(m[4][3].str(), "HWND=00000012, msg=00000001, wpm=00000000, lpm=00000000, focus=00000000 WM_CREATE");
}

TEST_F(DebugLog, WindowMessageTraceFitsItsLine) {
  TraceWindowMessage(std::string(3000, 't').c_str(), 1, 2, 3, 4);
  ASSERT_EQ(m_debugger.pieces().size(), 2u);  // cut into debugger pieces, not into lines
  const std::string all = Debugger();
  EXPECT_EQ(all.size(), 1024u);  // 1,023 characters and the carriage return of its line end
  EXPECT_NE(all.find("tt  HWND=00000001, msg=00000002, wpm=00000003, lpm=00000004, focus=00000000 WM_DESTROY\r\n"),
            std::string::npos);
}

// ---- The debug log file ----------------------------------------------------------------

TEST_F(DebugLog, NonExclusiveFileGetsEveryLineAsWellAsTheOthers) {
  const std::string path = testenv::Dir() + "/debug.log";
  SetDebugLogFile(path.c_str(), false);
  testing::internal::CaptureStdout();
  LogDebugMessage("one %d\n", 1);
  LogDebugText("two\n");
  const std::string out = testing::internal::GetCapturedStdout();
  SetDebugLogFile(nullptr, false);
  EXPECT_EQ(testenv::ReadFile(path), "one 1\r\ntwo\r\n");
  EXPECT_EQ(Debugger(), "one 1\r\ntwo\r\n");
  EXPECT_EQ(out, "one 1\r\ntwo\r\n");
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(DebugLog, ExclusiveFileGetsLinesAlone) {
  const std::string path = testenv::Dir() + "/TCPLog.txt";
  SetDebugLogFile(path.c_str(), true);
  testing::internal::CaptureStdout();
  LogDebugText("only in the file\n");
  const std::string out = testing::internal::GetCapturedStdout();
  SetDebugLogFile(nullptr, false);
  LogDebugText("after\n");
  EXPECT_EQ(testenv::ReadFile(path), "only in the file\r\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(Debugger(), "after\r\n");
}

// The traffic dump is its owner's only, whether new or left by an earlier run with a wider mode.
TEST_F(DebugLog, FileIsReadableByItsOwnerOnly) {
  const std::string fresh = testenv::Dir() + "/TCPLog.txt";
  const std::string earlier = testenv::Dir() + "/EarlierTCPLog.txt";
  testenv::WriteFile(earlier, "old\n");
  ASSERT_EQ(chmod(earlier.c_str(), 0644), 0);
  for (const std::string& path : {fresh, earlier}) {
    SetDebugLogFile(path.c_str(), true);
    LogDebugText("hex dump\n");
    SetDebugLogFile(nullptr, false);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    EXPECT_EQ(testenv::ReadFile(path), "hex dump\r\n") << path;
  }
}

TEST_F(DebugLog, SameNameKeepsTheFileAnotherReplacesIt) {
  const std::string first = testenv::Dir() + "/first.log";
  const std::string second = testenv::Dir() + "/second.log";
  SetDebugLogFile(first.c_str(), false);
  LogDebugText("a\n");
  SetDebugLogFile(first.c_str(), true);  // same name: kept open, now exclusive
  LogDebugText("b\n");
  SetDebugLogFile(second.c_str(), false);
  LogDebugText("c\n");
  SetDebugLogFile(nullptr, false);
  EXPECT_EQ(testenv::ReadFile(first), "a\r\nb\r\n");
  EXPECT_EQ(testenv::ReadFile(second), "c\r\n");
  EXPECT_EQ(Debugger(), "a\r\nc\r\n");
}

TEST_F(DebugLog, FileThatCannotBeOpenedLeavesTheLogAsItWas) {
  const std::string path = testenv::Dir() + "/no/such/folder/debug.log";
  SetDebugLogFile(path.c_str(), true);
  // No debugger: the open failure is not reported; the exclusive flag is cleared.
  EXPECT_TRUE(m_asserts.texts().empty());
  LogDebugText("still here\n");
  EXPECT_EQ(Debugger(), "still here\r\n");
  EXPECT_FALSE(testenv::FileExists(path));
}

TEST_F(DebugLog, ExclusiveWithoutAFileAssertsAndLinesStillArrive) {
  SetDebugLogFile(nullptr, true);
  ASSERT_EQ(m_asserts.count(), 1u);
  EXPECT_EQ(m_asserts.texts()[0], "!exclusive");
  m_debugger.clear();
  LogDebugText("visible\n");
  EXPECT_EQ(Debugger(), "visible\r\n");
}

TEST_F(DebugLog, FailedWriteSwitchesBackToTheDebugger) {
  // Every write to /dev/full fails; the file buffers, so lines go on until the
  // buffered file reports the failure, and from then on reach the debugger.
  SetDebugLogFile("/dev/full", true);
  const std::string line = std::string(1000, 'w') + "\n";
  int lines = 0;
  while (m_debugger.pieces().empty() && lines < 2000) {
    LogDebugText(line.c_str());
    lines++;
  }
  ASSERT_FALSE(m_debugger.pieces().empty()) << "the failed write was never reported";
  m_debugger.clear();
  LogDebugText("back\n");
  EXPECT_EQ(Debugger(), "back\r\n");
}

// The file is buffered: what it holds must reach the disk when the program is
// ended at once, and at a normal exit.
TEST_F(DebugLog, BufferedLinesSurviveTheEndOfTheProcess) {
  // The child is a fork of this process, so it writes into this test's folder.
  const std::string terminated = testenv::Dir() + "/terminated.log";
  EXPECT_EXIT(
      {
        SetDebugLogFile(terminated.c_str(), true);
        LogDebugText("kept at terminate\n");
        TerminateApplication();
      },
      ::testing::ExitedWithCode(254), "");
  EXPECT_EQ(testenv::ReadFile(terminated), "kept at terminate\r\n");

  const std::string exited = testenv::Dir() + "/exited.log";
  EXPECT_EXIT(
      {
        SetDebugLogFile(exited.c_str(), true);
        LogDebugText("kept at exit\n");
        setenv("HARPWISE_KEEP_TEST_DIR", "1", 1);  // the folder belongs to the parent
        exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(testenv::ReadFile(exited), "kept at exit\r\n");
}

}  // namespace
