/*
 * Makes assertions fail on purpose and judges the result from outside: the bytes added to the log
 * file, the boxes a scripted presenter recorded, the count kept by an observer and the exit code
 * of child processes. The fixture puts the process-wide switches and hooks back around its tests
 * and notes the log's length at the start, so a test can look at just the text that it caused.
 * Cases that end the process run in a child whose log records and marker files the parent reads
 * afterwards. The debugger case forks, executes this program again under ptrace and acts as the
 * tracer itself.
 */
#include "win32support/assertsupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "debugoutput.h"
#include "platform/boxpresenter.h"
#include "platform/diagnostics.h"
#include "testenv.h"

namespace {

using testenv::CountOf;
using testenv::WithoutCR;

std::string LogPath() { return testenv::Dir() + "/program/AssertLog.txt"; }

// Every line feed has its carriage return, and no carriage return stands alone.
bool AllLineEndsAreCRLF(const std::string& text) {
  // Both directions are needed: "a\nb" fails at the bare line feed, while "a\r\r\n" fails at its
  // first carriage return, which a search for bare line feeds would miss. Empty text passes.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
  }
  return true;
}

// Creates a file when a box is shown: a box in a child process leaves a trace.
class MarkerPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override {
    testenv::WriteFile(testenv::Dir() + "/box-shown", request.text);
    return NoUserDefaultAnswer(request.buttons);
  }
};

// The fixture's SetUp sets this back to zero. The AssertTraced test has no fixture and relies on
// the initial zero of its fresh process.
std::atomic<int> g_observed{0};
void CountingObserver(const char*, const char*, int) { ++g_observed; }

// Counts before it asserts, so a nested report that reached the observer again would push the
// count past one.
void AssertingObserver(const char* expression, const char*, int) {
  ++g_observed;
  ASSERT_FAILED("raised while reporting");  // dropped: this thread is inside the handler
}

class AssertTest : public ::testing::Test {
 protected:
  // The switches and hooks are global and outlive a test, so each test starts from known values
  // whatever the one before it left behind.
  void SetUp() override {
    g_assert_quit = false;
    g_ignore_assert_boxes = false;
    g_observed = 0;
    SetAssertObserver(nullptr);
    SetBoxPresenter(&presenter_);
    // A byte offset into a log that stays open across tests; NewLog cuts the file there. This
    // works only while the file grows: substr throws when the offset lies past the end, which is
    // why the rollover test reads whole files instead.
    start_ = testenv::ReadFile(LogPath()).size();
  }
  // The presenter is a member of the fixture and dies with it, so the global pointer to it has to
  // be cleared here first.
  void TearDown() override {
    SetBoxPresenter(nullptr);
    SetAssertObserver(nullptr);
    g_assert_quit = false;
    g_ignore_assert_boxes = false;
  }
  // What the log received since the test began.
  std::string NewLog() const { return testenv::ReadFile(LogPath()).substr(start_); }

  ScriptedBoxPresenter_t presenter_;
  size_t start_ = 0;
};

int Three() { return 3; }

TEST_F(AssertTest, RecordIsWrittenInItsFormat) {
  // 1 + 1 is 2 and Three() is 3, so the assertion fails. Being volatile, the value is read at run
  // time and the comparison can't be settled while compiling.
  volatile int value = 1;
  // Holds the line number of the next source line, so nothing may be inserted between this line
  // and the assertion.
  const int line = __LINE__ + 1;
  ASSERT(value + 1 == Three());
  std::string log = NewLog();
  ASSERT_TRUE(AllLineEndsAreCRLF(log));
  std::string record = WithoutCR(log.substr(log.find("assertion failure")));  // after a banner
  std::smatch parts;
  // Groups 1 to 3 are the date and 4 to 7 the time, 8 is the description of the first stack entry,
  // and 9 takes all further entries with their line feeds. regex_match has to cover the whole
  // text, so a second record or stray output after this one also fails.
  std::regex form(
      "assertion failure (\\d{1,2})/(\\d{1,2})/(\\d\\d), (\\d{1,2}):(\\d\\d):(\\d\\d)\\.(\\d{6})\n"
      "File: assert_test\\.cpp\n"
      "Line: " + std::to_string(line) + "\n"
      "Expression: value \\+ 1 == Three\\(\\)\n"
      "Call stack: 0x[0-9A-F]{8,} \\(([^\n]*)\\)\n"
      "((?:            0x[0-9A-F]{8,} \\([^\n]*\\)\n)*)"
      "\n");
  ASSERT_TRUE(std::regex_match(record, parts, form)) << record;
  int month = std::stoi(parts[1]), day = std::stoi(parts[2]), hour = std::stoi(parts[4]);
  EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23) << record;
  // The first entry is the code that asserted, described by its symbol.
  EXPECT_NE(parts[8].str().find("AssertTest_RecordIsWrittenInItsFormat_Test::TestBody() +0x"), std::string::npos)
      << parts[8];
  // Each further entry ends in one line feed, so this asks for at least one caller above the
  // function that asserted.
  EXPECT_GE(CountOf(parts[9], "\n"), 1u);
}

TEST_F(AssertTest, LogOpensOnceWithBannerAndVersion) {
  g_ignore_assert_boxes = true;
  ASSERT_FAILED("first");
  ASSERT_FAILED("second");
  // Reads the whole file rather than NewLog, because the banner stands at the very start and an
  // earlier test in the same process may have caused it.
  std::string log = testenv::ReadFile(LogPath());
  std::string banner = "\r\n\r\n---- ASSERT LOG OPENED ----\r\nVersion " + std::to_string(HARPWISE_VERSION_MAJOR) +
                       "." + std::to_string(HARPWISE_VERSION_MINOR) + "." +
                       std::to_string(HARPWISE_VERSION_BUILD) + "." + std::to_string(HARPWISE_VERSION_REVISION) +
                       "\r\nassertion failure ";
  // With a start position of 0, rfind can match only at offset 0, which makes this a test for a
  // prefix.
  EXPECT_EQ(log.rfind(banner, 0), 0u) << log.substr(0, 120);
  EXPECT_EQ(CountOf(log, "ASSERT LOG OPENED"), 1u);
  std::string added = NewLog();
  EXPECT_EQ(CountOf(added, "assertion failure "), 2u);
  EXPECT_LT(added.find("Expression: first\r\n"), added.find("Expression: second\r\n"));
}

TEST_F(AssertTest, LogIsReadableByItsOwnerOnly) {
  g_ignore_assert_boxes = true;
  ASSERT_FAILED("private");
  struct stat info;
  ASSERT_EQ(stat(LogPath().c_str(), &info), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode has to be
  // exactly read and write for the owner.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(AssertTest, CallStackHasAtMostThirtyEntries) {
  g_ignore_assert_boxes = true;
  // A std::function rather than auto, because the lambda has to call itself by name through the
  // captured reference.
  std::function<void(int)> deep = [&](int depth) {
    if (depth == 0) {
      ASSERT_FAILED("deep");
    } else {
      deep(depth - 1);
    }
  };
  // Depths 40 down to 0 make 41 nested calls, more than the 30 entries a record may hold, so the
  // limit is really reached.
  deep(40);
  std::string record = WithoutCR(NewLog());
  EXPECT_EQ(CountOf(record, "\nCall stack: 0x"), 1u);
  // The first entry shares the line with "Call stack:" and the others stand on indented lines of
  // their own: 1 + 29 = 30.
  EXPECT_EQ(CountOf(record, "\n            0x"), 29u);
}

TEST_F(AssertTest, ShortFileNameIsThePartAfterTheLastSeparator) {
  g_ignore_assert_boxes = true;
  // Either kind of slash counts as a separator, even mixed: of "mixed/path\to/file.cpp" only
  // "file.cpp" remains. A path that ends in a separator gives an empty name, and one without any
  // is kept whole.
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"C:\\work\\src\\win32support\\mutex.cpp", "mutex.cpp"},
      {"/work/main/src/platform/registry.cpp", "registry.cpp"},
      {"mixed/path\\to/file.cpp", "file.cpp"},
      {"plain.cpp", "plain.cpp"},
      {"ends/with/", ""},
  };
  for (const Case& c : cases) {
    size_t before = testenv::ReadFile(LogPath()).size();
    // Called directly because the macros record this source file's own name. The text and line
    // stay the same, but the path differs in each case, so no case is a repeat of another.
    AssertFailed("x", c.path, 12, false);
    std::string added = testenv::ReadFile(LogPath()).substr(before);
    EXPECT_NE(added.find(std::string("\r\nFile: ") + c.name + "\r\nLine: 12\r\n"), std::string::npos) << c.path;
  }
}

TEST_F(AssertTest, DebuggerOnlyAssertionDoesNothingWithoutDebugger) {
  // The rest means nothing when the tests themselves run under a debugger, so the test stops here
  // in that case.
  ASSERT_FALSE(IsDebuggerRunning());
  SetAssertObserver(CountingObserver);
  ASSERT_UNDER_DEBUGGER(1 == 2);
  EXPECT_EQ(g_observed, 0);
  EXPECT_EQ(NewLog(), "");
  // SetUp left boxes switched on, so an empty list shows that the assertion did not act, not that
  // its box was suppressed.
  EXPECT_TRUE(presenter_.Shown().empty());
  EXPECT_FALSE(g_ignore_assert_boxes);
}

TEST_F(AssertTest, BoxThenNoMoreBoxesAfterIgnore) {
  // Only one answer is queued: Ignore to the first box sets g_ignore_assert_boxes, and the second
  // failure is then logged without a box.
  presenter_.QueueAnswer(eMBA_ignore);
  const int line = __LINE__ + 1;
  ASSERT_FAILED("first failure");
  ASSERT_FAILED("second failure");
  std::vector<MessageBoxRequest_t> shown = presenter_.Shown();
  // Fatal on failure, because the checks below index the first element.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Assert failed");
  EXPECT_EQ(shown[0].buttons, eMBB_abort_retry_ignore);
  EXPECT_EQ(shown[0].icon_kind, eMBI_error);
  EXPECT_EQ(shown[0].owner, nullptr);
  EXPECT_EQ(shown[0].text,
            "Assertion failed!  The information presented here\n"
            "should be reported to the responsible engineer by\n"
            "sending a copy of the assert log file.\n"
            "Asserts are logged to " + LogPath() + "\n\nFile: assert_test.cpp\nLine: " + std::to_string(line) +
                "\nExpression: first failure\n\nPress Retry to debug the application\n");
  EXPECT_TRUE(g_ignore_assert_boxes);
  std::string log = NewLog();
  EXPECT_NE(log.find("Expression: first failure\r\n"), std::string::npos);
  EXPECT_NE(log.find("Expression: second failure\r\n"), std::string::npos);
}

TEST_F(AssertTest, AnswersOtherThanAbortGoOn) {
  // Retry without a debugger would be a breakpoint nobody catches: it goes on
  // like Ignore. A closed box (0) or an unknown answer never counts as Abort.
  for (uint32_t answer : {(uint32_t)eMBA_ignore, (uint32_t)eMBA_retry, 0u, 0x80u, (uint32_t)eMBA_yes}) {
    SCOPED_TRACE(answer);
    // Every one of these answers leaves the switch on, and with it on the next round would show no
    // box at all.
    g_ignore_assert_boxes = false;
    presenter_.Clear();
    presenter_.QueueAnswer(answer);
    // All rounds fire the same assertion from the same place. Repeats may go without a log record
    // but still bring up the box, so the checks look at the box and not at the log.
    ASSERT_FAILED("answered");
    EXPECT_EQ(presenter_.Shown().size(), 1u);
    EXPECT_TRUE(g_ignore_assert_boxes);
  }
}

TEST_F(AssertTest, AbortEndsTheProgram) {
  // The statement runs in a child process. Should the assertion return, _exit(0) ends the child
  // with the wrong code and the expectation fails. The child writes to the same log file, so the
  // parent can look for the record afterwards.
  EXPECT_EXIT(
      {
        presenter_.QueueAnswer(eMBA_abort);
        ASSERT_FAILED("abort me");
        _exit(0);
      },
      ::testing::ExitedWithCode(254), "");
  EXPECT_NE(NewLog().find("Expression: abort me\r\n"), std::string::npos);
}

// Writes its context to the file, so the content shows that the flush ran and that it was given
// the pointer it was registered with.
void FlushOne(void* context) { testenv::WriteFile(testenv::Dir() + "/flushed-one", (const char*)context); }
void FlushAsserting(void*) {
  ASSERT_FAILED("flush failed");  // under ASSERTQUIT this ends the program again
  testenv::WriteFile(testenv::Dir() + "/flushed-asserting", "yes");
}
// Appends instead of overwriting, so running twice would leave "twotwo" where running once leaves
// "two".
void FlushTwo(void* context) {
  std::string path = testenv::Dir() + "/flushed-two";
  testenv::WriteFile(path, testenv::ReadFile(path) + (const char*)context);
}
void FlushNever(void*) { testenv::WriteFile(testenv::Dir() + "/flushed-never", "x"); }

TEST_F(AssertTest, AssertQuitLogsAndEndsWithoutABox) {
  static MarkerPresenter_t marker;
  EXPECT_EXIT(
      {
        SetBoxPresenter(&marker);
        RegisterTerminateFlush(FlushOne, (void*)"one");
        g_assert_quit = true;
        ASSERT_FAILED("quit now");
        _exit(0);
      },
      ::testing::ExitedWithCode(254), "");
  EXPECT_NE(NewLog().find("Expression: quit now\r\n"), std::string::npos);
  // The child's presenter can't be inspected from the parent, since the two don't share memory;
  // the absent file is the evidence that no box came up.
  EXPECT_FALSE(testenv::FileExists(testenv::Dir() + "/box-shown"));
  EXPECT_EQ(testenv::ReadFile(testenv::Dir() + "/flushed-one"), "one");
}

// FlushAsserting fails an assertion while the quit switch is on, so termination is entered again
// from inside a flush. The other flush must still run exactly once and the exit code must stay
// 254, in whatever order the flushes are called.
TEST_F(AssertTest, TerminateRunsEveryFlushOnceEvenWhenOneAsserts) {
  EXPECT_EXIT(
      {
        g_assert_quit = true;
        RegisterTerminateFlush(FlushNever, nullptr);
        UnregisterTerminateFlush(FlushNever, nullptr);
        RegisterTerminateFlush(FlushAsserting, nullptr);
        RegisterTerminateFlush(FlushTwo, (void*)"two");
        RegisterTerminateFlush(FlushTwo, (void*)"two");  // the same pair once
        TerminateApplication();
      },
      ::testing::ExitedWithCode(254), "");
  EXPECT_NE(NewLog().find("Expression: flush failed\r\n"), std::string::npos);
  EXPECT_EQ(testenv::ReadFile(testenv::Dir() + "/flushed-two"), "two");
  EXPECT_FALSE(testenv::FileExists(testenv::Dir() + "/flushed-never"));
}

TEST_F(AssertTest, ReasonSectionFollowsTheRecordOnce) {
  g_ignore_assert_boxes = true;
  // Reasons are only collected here; the next assertion writes them after its own record and
  // empties the buffer. A null text adds neither a line nor a separator.
  AppendAssertReason("first reason");
  AppendAssertReason(nullptr);
  AppendAssertReason("second reason");
  ASSERT_FAILED("with reasons");
  ASSERT_FAILED("without");
  std::string log = NewLog();
  size_t record = log.find("Expression: with reasons\r\n");
  ASSERT_NE(record, std::string::npos);
  // Of the four line ends before the heading, the first closes the last stack entry, the second is
  // the blank line that ends the record, and the other two belong to the section. The next record
  // follows directly after the section's closing blank line.
  size_t section = log.find("\r\n\r\n\r\n\r\nPossible reason:\r\nfirst reason\r\nsecond reason\r\n\r\nassertion failure");
  // A missing section gives npos, the largest size_t, which would pass this comparison; the check
  // on the next line rules that out.
  EXPECT_GT(section, record);
  EXPECT_NE(section, std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "Possible reason:"), 1u);
}

TEST_F(AssertTest, ReasonsBeyondTheBufferAreDropped) {
  g_ignore_assert_boxes = true;
  // In {2000, 46, 10} the second text is dropped because 2000 + 46 + 2 is 2048, but the third is
  // kept because 2000 + 10 + 2 is 2012: a dropped text does not close the buffer to shorter ones.
  // On its own, 2045 fits with 2047, and 2046 does not.
  struct Case {
    std::vector<size_t> lengths;  // texts of these lengths, in order
    std::vector<bool> kept;
  };
  // A text is kept while the length so far + its length + 2 stays below 2048.
  const Case cases[] = {
      {{2045}, {true}},
      {{2046}, {false}},
      {{2000, 45}, {true, true}},
      {{2000, 46}, {true, false}},
      {{2000, 46, 10}, {true, false, true}},
      {{2000, 45, 1}, {true, true, false}},
  };
  int number = 0;
  for (const Case& c : cases) {
    std::string expected;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      // Each text is made of its own letter, a, b or c, so a dropped or cut text can't pass for
      // another one.
      std::string text(c.lengths[i], (char)('a' + i));
      AppendAssertReason(text.c_str());
      if (c.kept[i]) expected += (expected.empty() ? "" : "\r\n") + text;
    }
    size_t before = testenv::ReadFile(LogPath()).size();
    // One assertion of its own per case: a repeat would only be counted.
    const std::string assertion = "reason limit " + std::to_string(++number);
    // This also empties the buffer, so the next case starts again from length 0.
    ASSERT_TEXT(false, assertion.c_str());
    std::string added = testenv::ReadFile(LogPath()).substr(before);
    // When every text was dropped, even the heading has to be absent.
    if (expected.empty()) {
      EXPECT_EQ(added.find("Possible reason"), std::string::npos);
    } else {
      EXPECT_NE(added.find("\r\n\r\nPossible reason:\r\n" + expected + "\r\n\r\n"), std::string::npos)
          << c.lengths.size() << " texts, first " << c.lengths[0];
    }
  }
}

TEST_F(AssertTest, PercentSignsReachTheLogUnchanged) {
  g_ignore_assert_boxes = true;
  // Used as a printf format, this text would lose a percent sign at "%%", and "%n" would write
  // through an argument that was never passed. It has to arrive byte for byte.
  ASSERT_TEXT(false, "100% sure: %s %d %n %%");
  EXPECT_NE(NewLog().find("\r\nExpression: 100% sure: %s %d %n %%\r\n"), std::string::npos);
}

TEST_F(AssertTest, RecordGoesToTheDebugLogAsPlainText) {
  g_ignore_assert_boxes = true;
  // Has to exist before the assertion fires, or there would be nothing to read back.
  testenv::DebugOutputCapture debugger;
  ASSERT_TEXT(false, "50% of %s");
  std::string text = WithoutCR(debugger.text());
  EXPECT_NE(text.find("\nExpression: 50% of %s\nCall stack: 0x"), std::string::npos) << text;
}

TEST_F(AssertTest, AssertionRaisedWhileReportingIsDropped) {
  g_ignore_assert_boxes = true;
  SetAssertObserver(AssertingObserver);
  ASSERT_FAILED("outer");
  // Had the nested assertion been reported, the observer would have counted it as well. One call
  // and one record show that it was dropped before either step.
  EXPECT_EQ(g_observed, 1);
  std::string log = NewLog();
  EXPECT_EQ(CountOf(log, "assertion failure "), 1u);
  EXPECT_NE(log.find("Expression: outer\r\n"), std::string::npos);
  // Once the report is over, the thread asserts again as usual.
  SetAssertObserver(CountingObserver);
  ASSERT_FAILED("later");
  EXPECT_EQ(g_observed, 2);
}

TEST_F(AssertTest, LastAssertFileReceivesTheFirstReason) {
  g_ignore_assert_boxes = true;
  std::string path = testenv::Dir() + "/LASTASSERT.TXT";
  // The report that writes the reasons takes this file over: it sets the pointer to null, and the
  // content can be read back although the test never closes the file itself. An assertion without
  // reasons leaves the file open for a later one.
  g_last_assert_file = fopen(path.c_str(), "w");
  ASSERT_NE(g_last_assert_file, nullptr);
  ASSERT_FAILED("no reason yet");
  EXPECT_NE(g_last_assert_file, nullptr);
  AppendAssertReason("Definition error");
  AppendAssertReason("in line 7");
  ASSERT_FAILED("with a reason");
  EXPECT_EQ(g_last_assert_file, nullptr);
  EXPECT_EQ(testenv::ReadFile(path), "Definition error\r\nin line 7");
  // With the pointer null, this reason no longer reaches the file, whose content stays as it was.
  AppendAssertReason("later reason");
  ASSERT_FAILED("after the file closed");
  EXPECT_EQ(testenv::ReadFile(path), "Definition error\r\nin line 7");
}

TEST_F(AssertTest, ThreadsAssertingAtOnceWriteWholeRecords) {
  g_ignore_assert_boxes = true;
  const int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    // kEach needs no capture, being a constant known while compiling.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = "thread " + std::to_string(t) + " number " + std::to_string(i);
        // Each text occurs once, so no firing is folded into a repeat count and each has to
        // produce a record of its own.
        ASSERT_TEXT(false, text.c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::string log = WithoutCR(NewLog());
  // Matches a record from its first line to the closing blank line. A record with another thread's
  // text mixed into it would not match.
  std::regex record("assertion failure [^\n]*\nFile: assert_test\\.cpp\nLine: \\d+\nExpression: thread (\\d) number (\\d+)\n"
                    "Call stack: [^\n]*\n(?:            [^\n]*\n)*\n");
  size_t count = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), record); it != std::sregex_iterator(); ++it) ++count;
  EXPECT_EQ(count, (size_t)(kThreads * kEach));
  // Both counts must be 4 * 20 = 80. Counting the openings separately catches a torn or surplus
  // record that the full pattern passes over.
  EXPECT_EQ(CountOf(log, "assertion failure "), (size_t)(kThreads * kEach));
}

// Fires the same assertion (one text, one place) count times.
void FireRepeatedly(int count) {
  for (int i = 0; i < count; ++i) ASSERT_TEXT(false, "the same assertion");
}

// The sum of the repeat counts written after the records.
size_t RepeatsWritten(const std::string& log) {
  size_t sum = 0;
  const std::regex count("Repeated (\\d+) more times since its last record");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), count); it != std::sregex_iterator(); ++it)
    sum += std::stoul((*it)[1]);
  return sum;
}

TEST_F(AssertTest, RepeatsOfOneAssertionAreCountedAndTheCountWritten) {
  g_ignore_assert_boxes = true;
  SetAssertObserver(CountingObserver);
  FireRepeatedly(1000);
  ASSERT_FAILED("another one");
  // Every firing still reaches the observer (and so boxes and the quit switch).
  EXPECT_EQ(g_observed, 1001);
  // Needed before the log is read: repeats since the last record are held in memory, and without
  // this call the sum below would fall short.
  WriteUnwrittenAssertRepeats();  // what the end of the process writes
  const std::string log = NewLog();
  const size_t records = CountOf(log, "\r\nExpression: the same assertion\r\nCall stack: ");
  // Once every few seconds at most: however slow the machine, every firing
  // is either a record or counted.
  EXPECT_GE(records, 1u);
  EXPECT_LT(records, 10u);
  // With 2 records, for example, the written counts have to add up to 998.
  EXPECT_EQ(records + RepeatsWritten(log), 1000u) << WithoutCR(log);
  EXPECT_NE(log.find("Expression: another one\r\n"), std::string::npos);
  EXPECT_NE(log.find("more times since its last record: File: assert_test.cpp, Line: "), std::string::npos);
  EXPECT_LT(log.size(), 64u * 1024u);
  // Counted once: nothing is left to write.
  const size_t size = testenv::ReadFile(LogPath()).size();
  // Writing the counts also clears them, so a second call leaves the file at the same size.
  WriteUnwrittenAssertRepeats();
  EXPECT_EQ(testenv::ReadFile(LogPath()).size(), size);
}

TEST_F(AssertTest, LogRollsOverToOnePreviousCopyPastOneMebibyte) {
  g_ignore_assert_boxes = true;
  const std::string previous = testenv::Dir() + "/program/AssertLog.old.txt";
  const long limit = 1024 * 1024;
  // Distinct assertions, each written: about three mebibytes of records.
  int number = 0;
  // The first rollover moves the file holding number 0 into the previous copy. The loop goes on
  // until a second rollover has replaced that copy, which shows that only one is kept.
  while (!testenv::FileExists(previous) ||
         testenv::ReadFile(previous).find("Expression: distinct number 0\r\n") != std::string::npos) {
    const std::string text = "distinct number " + std::to_string(number++);
    ASSERT_TEXT(false, text.c_str());
    // Ends the loop with a message if no rollover ever happens, instead of filling the disk.
    ASSERT_LT(number, 10000) << "the log never rolled over twice: " << testenv::ReadFile(LogPath()).size() << " bytes";
  }
  // Keeps writing after the second rollover, so the current file is checked after further appends
  // and not just when newly created.
  for (int i = 0; i < 500; ++i) {
    const std::string text = "distinct number " + std::to_string(number++);
    ASSERT_TEXT(false, text.c_str());
  }
  const std::string current = testenv::ReadFile(LogPath());
  const std::string old = testenv::ReadFile(previous);
  EXPECT_LE((long)current.size(), limit);
  EXPECT_LE((long)old.size(), limit);
  // 1048576 - 8192 is 1040384: the file must have been nearly full when it was moved, not rolled
  // over early.
  EXPECT_GT((long)old.size(), limit - 8 * 1024);  // it took what it could
  // Each file starts with the banner and holds whole records.
  EXPECT_EQ(current.rfind("\r\n\r\n---- ASSERT LOG OPENED ----\r\n", 0), 0u);
  EXPECT_EQ(old.rfind("\r\n\r\n---- ASSERT LOG OPENED ----\r\n", 0), 0u);
  // The counter was already advanced after the last text, so that text carries number - 1.
  EXPECT_NE(current.find("Expression: distinct number " + std::to_string(number - 1) + "\r\n"), std::string::npos);
  // The last blank line must be the final four bytes of the file, which is how a complete record
  // ends.
  EXPECT_EQ(current.size() - current.rfind("\r\n\r\n"), 4u) << "the last record is whole";
  struct stat info;
  ASSERT_EQ(stat(previous.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Kept out of line so that it has an address and a symbol of its own to look up.
__attribute__((noinline)) int KnownFunction(int x) { return x * 3 + Three(); }

TEST(AssertSupport, DescribeCodeAddress) {
  std::string text;
  DescribeCodeAddress((uintptr_t)&KnownFunction + 4, text);
  EXPECT_NE(text.find("KnownFunction(int) +0x4"), std::string::npos) << text;
  // No code is expected at so low an address. Comparing the whole string also shows that the
  // previous description was replaced, not added to.
  DescribeCodeAddress(0x10, text);
  EXPECT_EQ(text, "UNKNOWN");
  // A return address points behind the call. One byte back lies within the call instruction, so
  // the lookup stays in the calling function even when the call is its last instruction.
  DescribeCodeAddress(GetReturnAddress() - 1, text);
  EXPECT_NE(text.find("AssertSupport_DescribeCodeAddress_Test::TestBody()"), std::string::npos) << text;
}

TEST(AssertSupport, WriteTextWithCRLF) {
  std::string path = testenv::Dir() + "/crlf.txt";
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  WriteTextWithCRLF(file, "\none\ntwo\n\nthree");
  WriteTextWithCRLF(file, "");
  WriteTextWithCRLF(file, nullptr);
  fclose(file);
  // The empty and the null text must add nothing, and two line feeds in a row each get their own
  // carriage return.
  EXPECT_EQ(testenv::ReadFile(path), "\r\none\r\ntwo\r\n\r\nthree");
}

// ---- under a debugger ------------------------------------------------------
// The debugger answer is computed once per process, so the traced run is a
// fresh process: this program again, started under ptrace by the test below,
// running only the AssertTraced tests (which skip themselves otherwise).
bool InTracedChild() { return std::getenv("HARPWISE_TEST_TRACED") != nullptr; }

TEST(AssertTraced, DebuggerOnlyAssertionsActAndRetryBreaks) {
  if (!InTracedChild()) GTEST_SKIP() << "runs inside AssertUnderDebugger.TracedProcess";
  EXPECT_TRUE(PlatformIsDebuggerAttached());
  EXPECT_TRUE(IsDebuggerRunning());
  // There is no fixture here, so this local presenter has to be unregistered by hand before it
  // goes out of scope.
  ScriptedBoxPresenter_t presenter;
  SetBoxPresenter(&presenter);
  SetAssertObserver(CountingObserver);
  presenter.QueueAnswer(eMBA_ignore);
  ASSERT_UNDER_DEBUGGER(1 == 2);
  EXPECT_EQ(g_observed, 1);
  EXPECT_FALSE(g_ignore_assert_boxes);  // boxes stay on while a debugger runs
  presenter.QueueAnswer(eMBA_retry);
  ASSERT_FAILED("break here");  // the tracer sees SIGTRAP and lets it go on
  EXPECT_EQ(presenter.Shown().size(), 2u);
  EXPECT_FALSE(g_ignore_assert_boxes);
  std::string log = testenv::ReadFile(LogPath());
  EXPECT_NE(log.find("Expression: 1 == 2\r\n"), std::string::npos);
  EXPECT_NE(log.find("Expression: break here\r\n"), std::string::npos);
  SetBoxPresenter(nullptr);
  SetAssertObserver(nullptr);
}

TEST(AssertUnderDebugger, TracedProcess) {
  if (InTracedChild()) GTEST_SKIP();
  EXPECT_FALSE(PlatformIsDebuggerAttached());
  // Carries one byte from the child: whether it was allowed to be traced. The parent needs it to
  // tell a forbidden ptrace from a failing test.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    char ok = ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 1 : 0;
    // _exit leaves without running the exit handlers and test framework state copied from the
    // parent by fork.
    if (write(ready[1], &ok, 1) != 1 || !ok) _exit(77);
    setenv("HARPWISE_TEST_TRACED", "1", 1);
    // /proc/self/exe names the running program. As the child is now traced, a successful exec
    // stops it with a SIGTRAP; the line after this is reached only if the exec failed.
    execl("/proc/self/exe", "traced", "--gtest_filter=AssertTraced.*", (char*)nullptr);
    _exit(78);
  }
  // With the parent's write end closed, the read below sees end of file if the child dies early,
  // instead of blocking forever.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  int traps = 0;
  int status = 0;
  for (;;) {
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!WIFSTOPPED(status)) break;
    int signal_number = WSTOPSIG(status);
    if (signal_number == SIGTRAP) ++traps;  // the exec, then the Retry
    // The default action of SIGTRAP would kill the child, so it is swallowed here. Any other
    // signal is passed on and has its usual effect.
    ptrace(PTRACE_CONT, child, nullptr, signal_number == SIGTRAP ? 0 : signal_number);
  }
  // Checked only after the loop, so the child has been waited for and leaves no zombie even when
  // the test is skipped.
  if (!ok) GTEST_SKIP() << "ptrace is not permitted here";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(traps, 2);
}

}  // namespace
