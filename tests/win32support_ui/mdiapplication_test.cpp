// The MDI application on Qt: the frame with an empty tool window taking
// messages from another thread through its message loop, the shut-down
// order, the focus-ordered window list with the focus memory of child
// windows, blocking by a semi-modal dialog, menus by id and keyboard
// navigation among a window's controls.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <thread>

#include "qtfixture.h"
#include "testapp.h"
#include "win32support/ui/controlkind.h"
#include "win32support/ui/mdisemimodaldialog.h"

using namespace testapp;

namespace {

QWidget* Button(WindowHandle_t parent, const char* label, int x, int y, int id) {
  return CreateControlWindow("BUTTON", label, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, x, y, 75, 23, parent, id);
}

QWidget* Edit(WindowHandle_t parent, int x, int y, int id, uint32 extra = 0) {
  return CreateControlWindow("EDIT", "text", WS_VISIBLE | WS_TABSTOP | extra, WS_EX_CLIENTEDGE, x, y, 80, 21, parent,
                             id);
}

bool WaitForFocus(QWidget* widget) {
  return qttest::ProcessEventsUntil([widget] { return QApplication::focusWidget() == widget; }, 500);
}

void ActivateFrame(TestApp_t& app) {
  QWidget* frame = app.MainFrameWindowHandle();
  frame->activateWindow();
  qttest::ProcessEventsUntil([frame] { return QApplication::activeWindow() == frame; }, 500);
}

TEST(MDIApplicationQtTest, EmptyToolWindowTakesPostsFromAnotherThreadAndShutsDownInOrder) {
  AssertCounter_t asserts;
  Journal_t journal;
  TestApp_t app(&journal);

  // A message posted before the frame exists waits for it.
  app.PostAsynchMessage(new AsynchMessage_t('erly'));
  app.CreateFrame();
  ToolWindow_t* first = new ToolWindow_t(&journal, "first");
  new ToolWindow_t(&journal, "second", Rect_t{40, 40, 439, 339});
  qttest::ProcessEventsUntil([&] { return app.m_received.size() == 1; });
  qttest::ProcessEvents();
  ASSERT_EQ(app.m_received, (std::vector<uint32>{'erly'}));
  EXPECT_EQ(app.WindowAt(1), first);

  // One post into the empty queue wakes once; ten more before the drain do
  // not; one drain delivers all eleven in order.
  app.m_received.clear();
  int32 posted = app.WakesPosted();
  int32 received = app.WakesReceived();
  std::thread server([&app] {
    for (uint32 i = 0; i < 11; ++i) app.PostAsynchMessage(new AsynchMessage_t(i));
  });
  server.join();
  EXPECT_EQ(app.WakesPosted() - posted, 1);
  qttest::ProcessEventsUntil([&] { return app.m_received.size() == 11; });
  EXPECT_EQ(app.WakesReceived() - received, 1);
  std::vector<uint32> expected;
  for (uint32 i = 0; i < 11; ++i) expected.push_back(i);
  EXPECT_EQ(app.m_received, expected);

  // The message loop: a server thread posts, then asks for the end the way
  // the idle quit does (WM_DESTROY posted to the frame).
  app.m_received.clear();
  std::thread late;
  QTimer::singleShot(0, [&] {
    late = std::thread([&app] {
      for (uint32 i = 100; i < 105; ++i) app.PostAsynchMessage(new AsynchMessage_t(i));
      PostWindowMessage(app.MainFrameWindowHandle(), WM_DESTROY);
    });
  });
  int result = app.Run("", 0, nullptr, SW_SHOWNORMAL);
  late.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(app.m_received, (std::vector<uint32>{100, 101, 102, 103, 104}));
  // The application saved its state first, then the windows went, the last
  // in the list (the first one opened) first.
  EXPECT_EQ(journal.lines,
            (std::vector<std::string>{"OnFrameDestroy windows=2", "delete first quitting", "delete second quitting"}));
  EXPECT_EQ(app.CountWindows(), 0);
  EXPECT_TRUE(app.IsQuitting());
  EXPECT_EQ(app.MainFrameWindowHandle(), nullptr);
  EXPECT_EQ(g_message_box_owner, nullptr);
  EXPECT_EQ(asserts.Count(), 0) << asserts.Last();
}

TEST(MDIApplicationQtTest, WakeDuringADrainIsPostedAgainAndDrainsWhatIsLeft) {
  AssertCounter_t asserts;
  Journal_t journal;
  TestApp_t app(&journal);
  app.CreateFrame();
  new ToolWindow_t(&journal, "tool");
  qttest::ProcessEvents();
  // The first receiver runs a nested loop while its drain is marked running
  // (a loop that does not clear the flag); a wake-up arriving then is posted
  // again and delivers the second message once the first drain is over.
  std::vector<std::string> order;
  app.m_on_message = [&](AsynchMessage_t* message) {
    order.push_back("got " + std::to_string(message->MessageCode()));
    if (message->MessageCode() == 1) {
      EXPECT_TRUE(app.IsDraining());
      std::thread([&app] { app.PostAsynchMessage(new AsynchMessage_t(2)); }).join();
      // The first drain is still inside this receiver, and has taken message
      // 1 already: message 2 asked for a wake-up of its own.
      int32 before = app.WakesReceived();
      qttest::ProcessEventsUntil([&] { return app.WakesReceived() > before; }, 200);
      order.push_back("nested loop done");
    }
  };
  app.PostAsynchMessage(new AsynchMessage_t(1));
  qttest::ProcessEventsUntil([&] { return app.m_received.size() == 2; });
  // Message 2 still came in the running drain (it takes everything queued),
  // and the re-posted wake-up found nothing left.
  EXPECT_EQ(order, (std::vector<std::string>{"got 1", "nested loop done", "got 2"}));
  app.DestroyMainWindow();
  qttest::ProcessEvents();
  EXPECT_EQ(asserts.Count(), 0) << asserts.Last();
}

TEST(MDIApplicationQtTest, FocusOrderAndFocusMemoryFollowTheKeyboardFocus) {
  AssertCounter_t asserts;
  Journal_t journal;
  TestApp_t app(&journal);
  app.CreateFrame();
  ToolWindow_t* back = new ToolWindow_t(&journal, "back", Rect_t{0, 0, 299, 199});
  QWidget* button = Button(back->WindowHandle(), "Go", 10, 10, 1001);
  QWidget* other_button = Button(back->WindowHandle(), "Stop", 10, 50, 1002);
  ToolWindow_t* front = new ToolWindow_t(&journal, "front", Rect_t{320, 0, 619, 199});
  QWidget* front_edit = Edit(front->WindowHandle(), 10, 10, 2001);
  ActivateFrame(app);
  front->FocusControl(front_edit, false);
  ASSERT_TRUE(WaitForFocus(front_edit));
  ASSERT_EQ(app.WindowAt(0), front);

  // Clicking a button of the background window: it is delivered, the
  // window becomes the front entry on the next filtered event and the
  // button its focus control.
  QTest::mouseClick(button, Qt::LeftButton);
  qttest::ProcessEventsUntil([&] { return app.WindowAt(0) == back; }, 500);
  EXPECT_EQ(app.WindowAt(0), back);
  EXPECT_NE(std::find(journal.lines.begin(), journal.lines.end(), "back clicked 1001"), journal.lines.end());
  EXPECT_EQ(QApplication::focusWidget(), button);

  // Activating the other window and this one again gives the focus back.
  front->Activate();
  ASSERT_TRUE(WaitForFocus(front_edit));
  EXPECT_EQ(app.WindowAt(0), front);
  back->Activate();
  EXPECT_TRUE(WaitForFocus(button));
  EXPECT_NE(QApplication::focusWidget(), other_button);

  // Clicking another control of the background window moves the focus
  // memory to it instead of giving the focus back to the remembered one.
  front->Activate();
  ASSERT_TRUE(WaitForFocus(front_edit));
  QTest::mouseClick(other_button, Qt::LeftButton);
  qttest::ProcessEventsUntil([&] { return app.WindowAt(0) == back; }, 500);
  EXPECT_TRUE(WaitForFocus(other_button));
  front->Activate();
  ASSERT_TRUE(WaitForFocus(front_edit));
  back->Activate();
  EXPECT_TRUE(WaitForFocus(other_button));

  // Close: no object and no window left; the window behind is in front.
  QPointer<QMdiSubWindow> sub = back->SubWindow();
  back->Close();
  qttest::ProcessEventsUntil([&] { return sub.isNull(); }, 500);
  EXPECT_TRUE(sub.isNull());
  EXPECT_EQ(app.CountWindows(), 1);
  EXPECT_EQ(app.WindowAt(0), front);
  EXPECT_EQ(journal.lines.back(), "delete back");

  // The user closing a window deletes its object from the window's end.
  QPointer<QMdiSubWindow> front_sub = front->SubWindow();
  front_sub->close();
  qttest::ProcessEventsUntil([&] { return front_sub.isNull(); }, 500);
  EXPECT_EQ(app.CountWindows(), 0);
  EXPECT_EQ(journal.lines.back(), "delete front");

  app.DestroyMainWindow();
  qttest::ProcessEvents();
  EXPECT_EQ(asserts.Count(), 0) << asserts.Last();
}

class OwnedDialog_t : public MDISemiModalDialog_t {
 public:
  OwnedDialog_t(Journal_t* journal, MDIChildWindow_t* owner)
      : MDISemiModalDialog_t(ToolWindow_t::Info("dialog", Rect_t{100, 100, 399, 299}), owner), m_journal(journal) {
    static const char* const labels[] = {"OK", "Cancel"};
    CreateDismissalButtons(labels, 2, 0, 1, Rect_t{10, 10, 150, 100});
  }
  void OnDismiss(uint8 index) override { m_journal->Add("dismiss " + std::to_string(index)); }
  Journal_t* m_journal;
};

class CountingHelper_t : public ViewHelper_t {
 public:
  explicit CountingHelper_t(MDIChildWindow_t* owner) : ViewHelper_t(owner) {}
  bool HandleNotify(const NMHDR* header, intptr_t& result) override {
    notified++;
    result = 77;
    return true;
  }
  int notified = 0;
};

class ToolWithHelper_t : public ToolWindow_t {
 public:
  ToolWithHelper_t(Journal_t* journal) : ToolWindow_t(journal, "owner", Rect_t{0, 0, 399, 299}), helper(this) {}
  CountingHelper_t helper;
};

TEST(MDIApplicationQtTest, OwnedSemiModalDialogBlocksOnlyItsOwnersInput) {
  AssertCounter_t asserts;
  Journal_t journal;
  TestApp_t app(&journal);
  app.CreateFrame();
  ToolWithHelper_t* owner = new ToolWithHelper_t(&journal);
  QWidget* owner_button = Button(owner->WindowHandle(), "Go", 10, 10, 1001);
  QWidget* view = Edit(owner->WindowHandle(), 10, 60, 1002);
  owner->helper.SetHelperWindowHandle(view);
  ToolWindow_t* bystander = new ToolWindow_t(&journal, "bystander", Rect_t{420, 0, 719, 199});
  QWidget* bystander_button = Button(bystander->WindowHandle(), "Free", 10, 10, 3001);
  OwnedDialog_t* dialog = new OwnedDialog_t(&journal, owner);
  ActivateFrame(app);
  qttest::ProcessEvents();
  ASSERT_EQ(owner->CountSemiModalDialogs(), 1);

  // A click into the owner is not delivered and activates the dialog.
  bystander->Activate();
  qttest::ProcessEvents();
  ASSERT_EQ(app.WindowAt(0), bystander);
  journal.lines.clear();
  QTest::mouseClick(owner_button, Qt::LeftButton);
  qttest::ProcessEventsUntil([&] { return app.WindowAt(0) == dialog; }, 500);
  EXPECT_EQ(app.WindowAt(0), dialog);
  EXPECT_TRUE(journal.lines.empty()) << journal.lines.front();

  // Other windows are not blocked.
  QTest::mouseClick(bystander_button, Qt::LeftButton);
  qttest::ProcessEvents();
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"bystander clicked 3001"}));

  // Mouse movement over the owner is swallowed without activating anything.
  qttest::ProcessEventsUntil([&] { return app.WindowAt(0) == bystander; }, 500);
  ASSERT_EQ(app.WindowAt(0), bystander);
  QTest::mouseMove(owner_button, QPoint(5, 5));
  qttest::ProcessEvents();
  EXPECT_EQ(app.WindowAt(0), bystander);

  // Notifications and painting still reach the owner.
  NMHDR header = {view, 1002, 0xFFFFFF9Bu};
  EXPECT_EQ(SendWindowMessage(owner->WindowHandle(), WM_NOTIFY, 1002, (intptr_t)&header), 77);
  EXPECT_EQ(owner->helper.notified, 1);
  QImage picture = owner->WindowHandle()->grab().toImage();
  EXPECT_FALSE(picture.isNull());

  // Once the dialog has gone the owner takes its clicks again; an owner that
  // goes first leaves the dialog working and detached.
  delete dialog;
  qttest::ProcessEvents();
  journal.lines.clear();
  QTest::mouseClick(owner_button, Qt::LeftButton);
  qttest::ProcessEvents();
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"owner clicked 1001"}));

  OwnedDialog_t* orphan = new OwnedDialog_t(&journal, owner);
  delete owner;
  EXPECT_TRUE(orphan->IsDetached());
  delete orphan;  // touches no list
  app.DestroyMainWindow();
  qttest::ProcessEvents();
  EXPECT_EQ(asserts.Count(), 0) << asserts.Last();
}

TEST(MDIApplicationQtTest, MenusByIdKeepTheirStatesAndCommandsReachTheFrame) {
  AssertCounter_t asserts;
  Journal_t journal;
  TestApp_t app(&journal);
  app.CreateFrame();
  QMenu* tools = nullptr;
  EXPECT_EQ(app.FindMenuItem(cToolsLog, &tools), 1);
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->title(), QStringLiteral("&Tools"));
  QAction* log_action = tools->actions().at(1);
  QAction* details_action = tools->actions().at(0);

  // A greyed item stays greyed when checked; a checked one keeps its mark
  // when disabled.
  EXPECT_FALSE(app.IsMenuItemEnabled(cToolsLog));
  app.CheckMenuItem(cToolsLog, true);
  EXPECT_FALSE(app.IsMenuItemEnabled(cToolsLog));
  EXPECT_TRUE(app.IsMenuItemChecked(cToolsLog));
  EXPECT_FALSE(log_action->isEnabled());
  EXPECT_TRUE(log_action->isChecked());
  app.EnableMenuItem(cToolsOptions, false);
  EXPECT_TRUE(app.IsMenuItemChecked(cToolsOptions));
  EXPECT_FALSE(details_action->isEnabled());
  app.SetMenuItemText(cToolsOptions, "Details (click to hide)");
  EXPECT_EQ(details_action->text(), QStringLiteral("Details (click to hide)"));
  EXPECT_EQ(asserts.Count(), 0) << asserts.Last();

  // An item inside a nested popup is not found.
  QMenu* none = tools;
  EXPECT_EQ(app.FindMenuItem(cToolsNested, &none), -1);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(asserts.Last(), "Count not find menu item");
  int found_asserts = asserts.Count();

  // Menu commands arrive at the frame: About, then Exit destroys it.
  QMenu* help = nullptr;
  app.FindMenuItem(cMenuCommandAbout, &help);
  help->actions().at(0)->trigger();
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"ShowAbout"}));
  // Triggering does not toggle the check mark the program set.
  details_action->setEnabled(true);
  details_action->trigger();
  EXPECT_TRUE(details_action->isChecked());
  QMenu* file = nullptr;
  app.FindMenuItem(cMenuCommandExit, &file);
  file->actions().at(0)->trigger();
  EXPECT_EQ(journal.lines.back(), "OnFrameDestroy windows=0");
  EXPECT_EQ(app.MainFrameWindowHandle(), nullptr);
  qttest::ProcessEvents();
  EXPECT_EQ(asserts.Count(), found_asserts) << asserts.Last();
}

TEST(MDIApplicationQtTest, FrameIsKeptOnTheWorkArea) {
  Journal_t journal;
  TestApp_t app(&journal);
  QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  // The left edge 20 px left of the work area's right edge.
  int left = work.right() - 20;
  app.CreateFrame(SW_SHOWNORMAL, Rect_t{left, work.top() + 10, left + 399, work.top() + 309});
  Rect_t rect = app.GetMainWindowRect();
  EXPECT_EQ(rect.right, work.right());
  EXPECT_EQ(rect.Width(), 400);
  app.DestroyMainWindow();
  qttest::ProcessEvents();
}

TEST(MDIApplicationQtTest, TabAndArrowsMoveTheFocusInReadingOrder) {
  AssertCounter_t asserts;
  Journal_t journal;
  TestApp_t app(&journal);
  app.CreateFrame();
  ToolWindow_t* window = new ToolWindow_t(&journal, "grid", Rect_t{0, 0, 499, 299});
  WindowHandle_t client = window->WindowHandle();
  // Two rows of three edits, created out of order, with controls between
  // them that navigation never reaches.
  QWidget* row2[3];
  QWidget* row1[3];
  row2[2] = Edit(client, 210, 60, 6);
  row1[0] = Edit(client, 10, 10, 1);
  row1[1] = Edit(client, 110, 10, 2);
  Edit(client, 310, 10, 7, ES_READONLY);                                     // read-only
  QWidget* disabled = Button(client, "Off", 310, 60, 8);
  disabled->setEnabled(false);                                               // disabled
  CreateControlWindow("EDIT", "", WS_TABSTOP, 0, 410, 10, 40, 21, client, 9);  // hidden
  row1[2] = Edit(client, 210, 10, 3);
  row2[0] = Edit(client, 10, 60, 4);
  row2[1] = Edit(client, 110, 60, 5);
  ActivateFrame(app);
  window->FocusControl(row1[2], false);
  ASSERT_TRUE(WaitForFocus(row1[2]));

  // Tab from the last edit of row 1 goes to the first of row 2, its text selected.
  QTest::keyClick(row1[2], Qt::Key_Tab);
  EXPECT_TRUE(WaitForFocus(row2[0]));
  EXPECT_EQ(static_cast<QLineEdit*>(row2[0])->selectedText(), QStringLiteral("text"));
  // Shift+Tab back; Tab from the last wraps to the first.
  QTest::keyClick(row2[0], Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(WaitForFocus(row1[2]));
  window->FocusControl(row2[2], false);
  QTest::keyClick(row2[2], Qt::Key_Tab);
  EXPECT_TRUE(WaitForFocus(row1[0]));
  // Down from the middle of row 1 goes to the middle of row 2; Left and
  // Right inside an edit stay with the caret.
  window->FocusControl(row1[1], false);
  QTest::keyClick(row1[1], Qt::Key_Down);
  EXPECT_TRUE(WaitForFocus(row2[1]));
  QTest::keyClick(row2[1], Qt::Key_Left);
  qttest::ProcessEvents();
  EXPECT_EQ(QApplication::focusWidget(), row2[1]);

  // The drop-down list of a combo box keeps its own keys: Down moves its
  // selection instead of the focus.
  QWidget* combo = CreateControlWindow("COMBOBOX", "", WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST, 0, 10, 110, 100,
                                       200, client, 10);
  window->ComboBoxAddString(combo, "one");
  window->ComboBoxAddString(combo, "two");
  window->ComboBoxSetCurSel(combo, 0);
  window->FocusControl(combo, false);
  ASSERT_TRUE(WaitForFocus(combo));
  QComboBox* box = qobject_cast<QComboBox*>(combo);
  box->showPopup();
  qttest::ProcessEvents();
  QWidget* popup_focus = QApplication::focusWidget();
  ASSERT_NE(popup_focus, nullptr);
  QTest::keyClick(popup_focus, Qt::Key_Down);
  QTest::keyClick(popup_focus, Qt::Key_Return);
  qttest::ProcessEvents();
  EXPECT_EQ(box->currentIndex(), 1);
  EXPECT_EQ(QApplication::focusWidget(), combo);

  app.DestroyMainWindow();
  qttest::ProcessEvents();
  EXPECT_EQ(asserts.Count(), 0) << asserts.Last();
}


// A tool window whose button handler closes it and leaves the click to the
// default processing, the worst case for the window procedure.
class SelfClosingWindow_t : public ToolWindow_t {
 public:
  using ToolWindow_t::ToolWindow_t;
  bool OnButtonClicked(WindowHandle_t control, int id) override {
    m_journal->Add(m_name + " closes itself");
    Close();
    return false;
  }
};

TEST(MDIApplicationQtTest, AHandlerThatClosesItsWindowLeavesTheProcedureSafely) {
  AssertCounter_t asserts;
  Journal_t journal;
  TestApp_t app(&journal);
  app.CreateFrame();
  ToolWindow_t* behind = new ToolWindow_t(&journal, "behind");
  SelfClosingWindow_t* closing = new SelfClosingWindow_t(&journal, "closing", Rect_t{40, 40, 439, 339});
  qttest::ProcessEvents();
  ASSERT_EQ(app.CountWindows(), 2);

  SendWindowMessage(closing->WindowHandle(), WM_COMMAND, MakeWParam(1, BN_CLICKED), 0);
  qttest::ProcessEvents();
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"closing closes itself", "delete closing"}));
  EXPECT_EQ(app.CountWindows(), 1);
  EXPECT_EQ(app.WindowAt(0), behind);
  behind->Close();
  qttest::ProcessEvents();
  EXPECT_EQ(app.CountWindows(), 0);
  EXPECT_EQ(asserts.Count(), 0) << asserts.Last();
}

}  // namespace

// The rectangle given for the main window is its frame's: at 10,10 the title
// bar starts at 10,10, and reading the rectangle back gives what was given.
TEST(MDIApplicationQtTest, MainWindowRectangleIsTheFramesTitleBarIncluded) {
  Journal_t journal;
  TestApp_t app(&journal);
  QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  Rect_t wanted{work.left() + 10, work.top() + 10, work.left() + 609, work.top() + 409};
  app.CreateFrame(SW_SHOWNORMAL, wanted);
  qttest::ProcessEvents();
  QWidget* frame = app.MainFrameWindowHandle();
  ASSERT_NE(frame, nullptr);
  QMargins margins = frame->windowHandle()->frameMargins();
  // The offscreen platform draws a frame too; without one there is nothing to tell apart.
  ASSERT_GT(margins.top(), 0);
  EXPECT_EQ(frame->frameGeometry(), QRect(wanted.left, wanted.top, wanted.Width(), wanted.Height()));
  EXPECT_EQ(frame->geometry().top(), wanted.top + margins.top());
  Rect_t read = app.GetMainWindowRect();
  EXPECT_EQ(read.left, wanted.left);
  EXPECT_EQ(read.top, wanted.top);
  EXPECT_EQ(read.right, wanted.right);
  EXPECT_EQ(read.bottom, wanted.bottom);
  app.DestroyMainWindow();
  qttest::ProcessEvents();
}

// Tab onto a check box draws its focus indicator; a check box whose style is
// not an auto style keeps its state on a click (its owner sets it), an auto
// one flips.
TEST(MDIApplicationQtTest, TabShowsTheFocusAndOnlyAutoCheckBoxesFlipThemselves) {
  AssertCounter_t asserts;
  Journal_t journal;
  TestApp_t app(&journal);
  app.CreateFrame();
  ToolWindow_t* window = new ToolWindow_t(&journal, "checks", Rect_t{0, 0, 499, 299});
  WindowHandle_t client = window->WindowHandle();
  QWidget* first = Edit(client, 10, 10, 1);
  QWidget* manual = CreateControlWindow("BUTTON", "Owner sets me", WS_VISIBLE | WS_TABSTOP | BS_CHECKBOX, 0, 10, 40,
                                        160, 24, client, 2);
  QWidget* automatic = CreateControlWindow("BUTTON", "Flips itself", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0, 10,
                                           70, 160, 24, client, 3);
  ActivateFrame(app);
  window->FocusControl(first, false);
  ASSERT_TRUE(WaitForFocus(first));
  QImage unfocused = manual->grab().toImage();
  QTest::keyClick(first, Qt::Key_Tab);
  ASSERT_TRUE(WaitForFocus(manual));
  EXPECT_NE(manual->grab().toImage(), unfocused) << "no focus indicator after Tab";

  auto* manual_box = qobject_cast<QAbstractButton*>(manual);
  auto* auto_box = qobject_cast<QAbstractButton*>(automatic);
  QTest::mouseClick(manual, Qt::LeftButton, Qt::NoModifier, QPoint(8, manual->height() / 2));
  EXPECT_FALSE(manual_box->isChecked());
  QTest::mouseClick(automatic, Qt::LeftButton, Qt::NoModifier, QPoint(8, automatic->height() / 2));
  EXPECT_TRUE(auto_box->isChecked());
  app.DestroyMainWindow();
  qttest::ProcessEvents();
  EXPECT_EQ(asserts.Count(), 0) << asserts.Last();
}
