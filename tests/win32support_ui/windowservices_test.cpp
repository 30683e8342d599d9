// The window halves of the support services: message boxes on QMessageBox
// (nested loop, other threads, closed boxes), the "Invalid Data" selection in
// the edit box, file dialogs, the about box, and the program's entry.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>

#include <atomic>
#include <thread>

#include "platform/boxpresenter.h"
#include "platform/diagnostics.h"
#include "platform/registry.h"
#include "qtfixture.h"
#include "testapp.h"
#include "win32support/bytedataparser.h"
#include "win32support/ui/aboutbox.h"
#include "win32support/ui/bytedataedit.h"
#include "win32support/ui/controlkind.h"
#include "win32support/ui/filedialogs.h"
#include "win32support/ui/guiboxpresenter.h"
#include "win32support/ui/programentry.h"
#include "win32support/ui/windowrules.h"

using namespace testapp;

namespace {

// Returns the first visible message box among the top-level windows, or null when none is up. A
// test that opens a box is blocked inside it, so this is called from timer callbacks, which still
// run in the box's own event loop.
QMessageBox* OpenBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    QMessageBox* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

// Installs a presenter for one scope. The destructor sets null instead of the presenter that was
// there before, so scopes must not be nested. It does not own the presenter, which has to be
// declared first so that it outlives the scope.
class PresenterScope_t {
 public:
  explicit PresenterScope_t(BoxPresenter_t* presenter) { SetBoxPresenter(presenter); }
  ~PresenterScope_t() { SetBoxPresenter(nullptr); }
};

TEST(GuiBoxPresenterQtTest, OpenBoxKeepsServerMessagesFlowing) {
  AssertCounter_t asserts;
  Journal_t journal;
  TestApp_t app(&journal);
  app.CreateFrame();
  new ToolWindow_t(&journal, "tool");
  PresenterScope_t gui(GetGuiBoxPresenter());

  // A receiver asks a question while its drain runs; while the box is open
  // a server thread posts again, and that message is delivered at once.
  std::atomic<uint32> answer{0};
  std::vector<uint32> received_while_open;
  // Message 1 keeps this handler blocked in ShowMessageBox until the box is answered. Message 2
  // arrives while that call is still on the stack and passes through here without opening a second
  // box.
  app.m_on_message = [&](AsynchMessage_t* message) {
    if (message->MessageCode() == 1) answer = ShowMessageBox(nullptr, "Question", "Go on?", eMBI_question, eMBB_yes_no);
  };
  bool posted = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QMessageBox* box = OpenBox();
    if (box == nullptr) return;
    // The post happens once, on the first tick that finds the box. Joining the thread makes sure
    // the message is queued, but its delivery needs the event loop, so the result is looked at on
    // a later tick.
    if (!posted) {
      posted = true;
      std::thread([&app] { app.PostAsynchMessage(new AsynchMessage_t(2)); }).join();
      return;
    }
    if (app.m_received.size() < 2) return;
    // Copied before the click, so the comparison after the loop shows what had arrived while the
    // box was still open, not what came after it closed.
    received_while_open = app.m_received;
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Question"));
    EXPECT_EQ(box->icon(), QMessageBox::Question);
    box->button(QMessageBox::Yes)->click();
  });
  poll.start(2);
  app.PostAsynchMessage(new AsynchMessage_t(1));
  // Zero stands for "not answered yet"; the handler stores the box's result over it.
  ASSERT_TRUE(qttest::ProcessEventsUntil([&] { return answer.load() != 0; }, 5000));
  poll.stop();
  EXPECT_EQ(answer.load(), (uint32)eMBA_yes);
  EXPECT_EQ(received_while_open, (std::vector<uint32>{1, 2}));
  app.DestroyMainWindow();
  qttest::ProcessEvents();
  EXPECT_EQ(asserts.Count(), 0) << asserts.Last();
}

TEST(GuiBoxPresenterQtTest, BoxOfAnotherThreadIsShownHereAndAClosedBoxIsNeverAbort) {
  PresenterScope_t gui(GetGuiBoxPresenter());
  std::atomic<uint32> answer{0};
  std::atomic<bool> done{false};
  std::thread asker([&] {
    // This call blocks the asking thread until the box is answered on the test's thread, which
    // therefore has to keep processing events below.
    answer = ShowMessageBox(nullptr, "Assert failed", "text", eMBI_error, eMBB_abort_retry_ignore);
    done = true;
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (QMessageBox* box = OpenBox()) {
      EXPECT_EQ(box->buttons().size(), 3);
      box->close();  // closed without a button
    }
  });
  poll.start(2);
  // The result is kept instead of asserted here: a failing ASSERT returns from the test, and
  // destroying a std::thread that was not joined ends the process.
  bool finished = qttest::ProcessEventsUntil([&] { return done.load(); }, 5000);
  poll.stop();
  asker.join();
  ASSERT_TRUE(finished);
  // Abort, Retry and Ignore offer no Cancel, so closing the box has to map to one of the three; it
  // counts as Ignore.
  EXPECT_EQ(answer.load(), (uint32)eMBA_ignore);

  // Once the message loop has ended nobody can answer on the user-interface
  // thread: the asking thread takes the no-user answer instead of waiting.
  SetGuiMessageLoopEnded(true);
  uint32 late = 0;
  // Joined at once, with this thread processing no events. If the call still waited for the
  // user-interface thread, both threads would wait for each other.
  std::thread([&] { late = ShowMessageBox(nullptr, "Late", "text", eMBI_warning, eMBB_yes_no); }).join();
  // The flag is process-wide, so it is put back for the tests that follow.
  SetGuiMessageLoopEnded(false);
  EXPECT_EQ(late, (uint32)eMBA_no);
}

TEST(ByteDataEditTest, PositionsOfTheWindowTextMapToTheEditsCharacters) {
  // Positions count bytes of the window text, and expected values count characters of the edit. In
  // the third row, byte 9 is the "f"; two line ends before it lose one each, which gives 7.
  struct Case {
    const char* text;
    int position;
    int expected;
  } cases[] = {
      {"abc", 2, 2},
      {"ab\r\ncd", 4, 3},          // the line end is one character in the edit
      {"ab\r\ncd\r\nef", 9, 7},
      {"\xC3\xA4x", 2, 1},         // a two-byte character is one
      {"\xC3\xA4x", 1, 0},         // inside a character: its start
      {"abc", 99, 3},              // never past the end
      {"abc", -1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EditPositionFromWindowTextPosition(c.text, c.position), c.expected) << c.text << " @" << c.position;
}

TEST(ByteDataEditTest, InvalidDataBoxSelectsTheOffendingCharacters) {
  ScriptedBoxPresenter_t presenter;
  PresenterScope_t scripted(&presenter);
  InstallByteDataErrorSelector();
  QWidget window;
  QWidget* edit = CreateControlWindow("EDIT", "", WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | ES_WANTRETURN, 0, 0, 0,
                                      300, 100, &window, 100);
  ASSERT_NE(edit, nullptr);
  SetWindowText(edit, "dc.b $05, $A1\r\n  256 ; too large");
  // The text is read back from the control, so the parser's positions refer to the window text
  // with its two-character line ends.
  std::string text = GetWindowText(edit);
  int length = 0, line = -1;
  std::string error;
  // Failure is a null result with length -1. The line number counts from zero, so 1 is the second
  // line.
  EXPECT_EQ(ParseByteData(text.c_str(), length, edit, &line, &error), nullptr);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(line, 1);
  std::vector<MessageBoxRequest_t> shown = presenter.Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Invalid Data");
  EXPECT_EQ(shown[0].icon_kind, eMBI_error);
  // rfind with start 0 matches only at the beginning, so this is a prefix test and leaves the rest
  // of the message open.
  EXPECT_EQ(shown[0].text.rfind("The data is not valid: All values must be in the -128 to 255 range", 0), 0u);
  // A number error selects two characters from the digit that takes the
  // value past 255; on the second line, so the line end before it counts as
  // one character of the edit.
  QPlainTextEdit* plain = qobject_cast<QPlainTextEdit*>(edit);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->textCursor().selectedText().toStdString(), "6 ");
  // The first line has 13 characters and its line end is one more, so the second starts at 14. Two
  // spaces, "2" and "5" fill 14 to 17; the "6" that turns 25 into 256 is at 18. In the window text
  // it is at 19.
  EXPECT_EQ(plain->textCursor().selectionStart(), 18);
}

TEST(FileDialogTest, FiltersBecomeQtNameFilters) {
  std::vector<FileDialogFilter_t> filters =
      ParseFileDialogFilter("Text Files (*.txt)|*.txt|Logs|*.log; *.old|All Files (*.*)|*.*||ignored|*.x");
  // The empty field after the third pair ends the list, so the pair behind it is not read.
  ASSERT_EQ(filters.size(), 3u);
  EXPECT_EQ(QtNameFilter(filters[0]), "Text Files (*.txt)");
  EXPECT_EQ(filters[1].patterns, (std::vector<std::string>{"*.log", "*.old"}));
  // A description without patterns gets them appended, separated by spaces, while the first
  // filter's are not repeated.
  EXPECT_EQ(QtNameFilter(filters[1]), "Logs (*.log *.old)");
  EXPECT_EQ(QtNameFilter(filters[2]), "All Files (*)");  // "*.*" is every file, with or without a dot
  EXPECT_TRUE(ParseFileDialogFilter(nullptr).empty());
  EXPECT_TRUE(ParseFileDialogFilter("Only a description").empty());
  // At most 511 characters of the filter are read.
  std::string long_filter = "A|" + std::string(600, 'a') + "|B|*.b||";
  std::vector<FileDialogFilter_t> cut = ParseFileDialogFilter(long_filter.c_str());
  ASSERT_EQ(cut.size(), 1u);
  // "A|" takes 2 of the 511 characters, leaving 509 of the 600; the pair for B is cut off
  // entirely.
  EXPECT_EQ(cut[0].patterns[0].size(), 509u);
}

FileDialogRequest_t g_last_request;
// Stands in for the user. The path is built from the request's folder and extension, so the final
// result shows that both reached the hook; the request is copied for checks after the call.
bool AnswerWithAPath(const FileDialogRequest_t& request, std::string& out) {
  g_last_request = request;
  out = request.initial_folder + "/chosen." + request.default_extension;
  return true;
}

TEST(FileDialogTest, DialogTakesTheRequestAndWithoutAUserIsCancelled) {
  std::string out = "unchanged";
  // The offscreen platform has no user: cancelled, out unchanged.
  EXPECT_FALSE(ShowFileDialog(true, nullptr, "txt", "/tmp", nullptr, "Text Files (*.txt)|*.txt||", out));
  EXPECT_EQ(out, "unchanged");

  SetFileDialogHook(AnswerWithAPath);
  std::string long_name(600, 'n');
  EXPECT_TRUE(ShowFileDialog(false, nullptr, "log", "/var/log", long_name.c_str(), "Logs|*.log||", out));
  // Removed before the ASSERT below, which could otherwise leave the test with the hook still
  // installed.
  SetFileDialogHook(nullptr);
  EXPECT_EQ(out, "/var/log/chosen.log");
  EXPECT_FALSE(g_last_request.open);
  EXPECT_EQ(g_last_request.initial_file.size(), 511u);
  ASSERT_EQ(g_last_request.filters.size(), 1u);
  EXPECT_EQ(g_last_request.filters[0].description, "Logs");
}

TEST(AboutBoxQtTest, ShowsTheVersionTheBoldTitleAndTheCallersText) {
  AssertCounter_t asserts;
  Journal_t journal;
  TestApp_t app(&journal);
  app.CreateFrame();
  uint16_t parts[4];
  PlatformFileVersion(parts);
  std::string expected_version = FormatVersionText(parts[0], parts[1], parts[2], parts[3]);

  std::string version, text, caption;
  bool bold = false, read_only = false;
  QTimer poll;
  // Run blocks until the box closes, so the controls are read from this timer while they exist and
  // copied into locals. Clicking the button with id 1 comes last because it ends Run.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (!widget->isVisible() || widget->windowTitle() != QStringLiteral("About Corvanta Harpwise")) continue;
      caption = widget->windowTitle().toStdString();
      version = GetWindowText(GetDlgItem(widget, cAboutVersionId));
      text = GetWindowText(GetDlgItem(widget, cAboutTextId));
      bold = GetDlgItem(widget, cAboutTitleId)->font().bold();
      read_only = HasControlStyle(GetDlgItem(widget, cAboutTextId), ES_READONLY);
      qobject_cast<QAbstractButton*>(GetDlgItem(widget, 1))->click();
    }
  });
  poll.start(2);
  {
    AboutBox_t box("First line\r\nSecond line");
    box.Run();
  }
  poll.stop();
  EXPECT_EQ(caption, "About Corvanta Harpwise");
  EXPECT_EQ(version, expected_version);
  EXPECT_EQ(text, "First line\r\nSecond line");
  EXPECT_TRUE(bold);
  EXPECT_TRUE(read_only);
  app.DestroyMainWindow();
  qttest::ProcessEvents();
  EXPECT_EQ(asserts.Count(), 0) << asserts.Last();
}

// An application whose Run records what the entry handed over.
class EntryApp_t : public TestApp_t {
 public:
  explicit EntryApp_t(Journal_t* journal) : TestApp_t(journal) {}
  // Does not start a message loop. It copies the globals at the moment of the call, which shows
  // that the entry set them before Run, and returns 7 so that the entry's own result can be
  // recognised as Run's.
  int Run(const char* command_line, int32 word_count, char** words, int show_command) override {
    for (int32 i = 0; i < word_count; ++i) m_words.push_back(words[i]);
    m_show_command = show_command;
    m_assert_quit_at_run = g_assert_quit;
    m_port_at_run = g_server_port;
    return 7;
  }
  std::vector<std::string> m_words;
  int m_show_command = -1;
  bool m_assert_quit_at_run = false;
  // Starts at 0, which differs from both values the tests expect, 9000 and -1, so a Run that was
  // not called is noticed.
  int32 m_port_at_run = 0;
};

class EntryTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT, so switches, environment and registry key do not leak into
  // the next test. A port of -1 means none was given.
  void TearDown() override {
    g_assert_quit = false;
    g_server_port = -1;
    unsetenv("HARPWISE_SHOW");
    RegDeleteKey(eREG_machine, cAssertQuitKey);
  }
};

TEST_F(EntryTest, WordsAreActedOnBeforeRunAndHandedOver) {
  Journal_t journal;
  EntryApp_t app(&journal);
  EXPECT_EQ(HarpwiseEntry(0, nullptr, "USEPORT_9000 \"two words\"  last", SW_MINIMIZE), 7);
  // Quotes group words and are dropped, and the double blank adds no empty word. The port word
  // stays in the list although it was acted on.
  EXPECT_EQ(app.m_words, (std::vector<std::string>{"USEPORT_9000", "two words", "last"}));
  EXPECT_EQ(app.m_show_command, SW_MINIMIZE);
  EXPECT_EQ(app.m_port_at_run, 9000);
  EXPECT_FALSE(app.m_assert_quit_at_run);
  EXPECT_EQ(app.InstanceHandle(), qttest::App());

  // The machine-wide key alone sets the assertion switch.
  g_server_port = -1;
  // No value is written under the key; its existence is enough.
  ASSERT_TRUE(success(RegCreateKey(eREG_machine, cAssertQuitKey)));
  EXPECT_EQ(HarpwiseEntry(0, nullptr, nullptr, SW_SHOWNORMAL), 7);
  EXPECT_TRUE(app.m_assert_quit_at_run);
  g_assert_quit = false;
}

TEST_F(EntryTest, ProgramArgumentsArriveAsTheyStand) {
  Journal_t journal;
  EntryApp_t app(&journal);
  // Main receives no show command, so it comes from this variable.
  setenv("HARPWISE_SHOW", "minimized", 1);
  char arg0[] = "harpwise";
  char arg1[] = "REGMULTIPORTFILEPATH_/srv/a \"b\"\\c";
  char arg2[] = "USEPORT_0";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  EXPECT_EQ(HarpwiseMain(3, argv), 7);
  // The program's name is dropped, and the blank, quotes and backslash in the first argument
  // survive because it is not split again as a command line.
  EXPECT_EQ(app.m_words, (std::vector<std::string>{arg1, arg2}));
  EXPECT_EQ(app.m_show_command, SW_MINIMIZE);
  // USEPORT_0 leaves the port at -1, so zero is not taken as a port.
  EXPECT_EQ(app.m_port_at_run, -1);
  std::string stored;
  RegGetString(eREG_machine, cMultiServerKey, "PORTFILENAME", stored);
  EXPECT_EQ(stored, "/srv/a \"b\"\\c");
}

}  // namespace
