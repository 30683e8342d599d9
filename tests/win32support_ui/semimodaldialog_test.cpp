// Semi-modal dialogs: the clamp into the MDI client, the dismissal buttons,
// Enter and Escape (a want-return edit and an open combo list keep their
// keys), the owner's list order, and the placement over the owner.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMdiArea>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

#include "qtfixture.h"
#include "testapp.h"
#include "win32support/ui/mdisemimodaldialog.h"

using namespace testapp;

namespace {

// ---- The clamp (pure) ------------------------------------------------------------

TEST(SemiModalClamp, KeepsTenPixelsInsideAndTheLeftMarginWins) {
  const Rect_t client = {0, 0, 800, 600};  // right and bottom exclusive
  struct {
    const char* what;
    Rect_t frame;
    Rect_t expected;
  } cases[] = {
      {"inside", {100, 100, 399, 299}, {100, 100, 399, 299}},
      {"crosses the right edge", {700, 50, 899, 149}, {591, 50, 790, 149}},
      {"crosses the left edge", {-50, 50, 149, 149}, {10, 50, 209, 149}},
      {"crosses the bottom", {10, 550, 209, 649}, {10, 491, 209, 590}},
      {"above the top", {10, -100, 209, -1}, {10, 10, 209, 109}},
      // Wider than the client, starting less than 10 inside: flush left.
      {"wide from the left", {5, 20, 904, 119}, {0, 20, 899, 119}},
      // Wider, starting farther right: right edge 10 inside, left edge outside.
      {"wide from the middle", {40, 20, 939, 119}, {-109, 20, 790, 119}},
      {"taller than the client", {10, -20, 109, 679}, {10, 0, 109, 699}},
  };
  for (const auto& c : cases) {
    Rect_t result = MDISemiModalDialog_t::ClampToClient(c.frame, client);
    EXPECT_EQ(c.expected, result) << c.what << ": " << result.left << "," << result.top << "," << result.right << ","
                                  << result.bottom;
    EXPECT_EQ(c.frame.Width(), result.Width()) << c.what;
    EXPECT_EQ(c.frame.Height(), result.Height()) << c.what;
  }
}

// ---- Dialogs on the test application --------------------------------------------------

class TestDialog_t : public MDISemiModalDialog_t {
 public:
  TestDialog_t(std::vector<std::string>* journal, MDIChildWindow_t* owner, const char* name,
               Rect_t frame = Rect_t{60, 40, 559, 339})
      : MDISemiModalDialog_t(Info(name, frame), owner), m_journal(journal), m_name(name) {}

  void OnDismiss(uint8 index) override { m_journal->push_back(m_name + " dismiss " + std::to_string(index)); }

  static CreateInfo_t Info(const char* name, Rect_t frame) {
    CreateInfo_t info;
    info.title = name;
    info.window_class_name = "TestSemiModalDialog";
    info.frame = frame;
    return info;
  }

  std::vector<std::string>* m_journal;
  std::string m_name;
};

class SemiModalDialogTest : public ::testing::Test {
 protected:
  SemiModalDialogTest() : m_app(&m_app_journal) {}
  void SetUp() override {
    SetTextMetrics(&m_metrics);
    m_app.CreateFrame();
    m_owner = new ToolWindow_t(&m_app_journal, "owner", Rect_t{0, 0, 399, 299});
    m_app.MainFrameWindowHandle()->activateWindow();
    qttest::ProcessEvents();
  }
  void TearDown() override {
    m_app.DestroyMainWindow();
    qttest::ProcessEvents();
    SetTextMetrics(nullptr);
  }
  void Key(QWidget* target, Qt::Key key) {
    target->setFocus();
    QTest::keyClick(target, key);
    qttest::ProcessEvents();
  }

  ReferenceTextMetrics_t m_metrics;
  Journal_t m_app_journal;
  TestApp_t m_app;
  ToolWindow_t* m_owner = nullptr;
  std::vector<std::string> m_journal;
};

TEST_F(SemiModalDialogTest, ButtonsEnterAndEscape) {
  AssertCounter_t asserts;
  TestDialog_t* dialog = new TestDialog_t(&m_journal, m_owner, "d");
  QWidget* client = dialog->WindowHandle();
  QWidget* notes = CreateControlWindow("EDIT", "first", WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | ES_WANTRETURN,
                                       WS_EX_CLIENTEDGE, 10, 10, 200, 60, client, 0);
  QWidget* name = CreateControlWindow("EDIT", "", WS_VISIBLE | WS_TABSTOP, WS_EX_CLIENTEDGE, 10, 80, 200, 21, client, 0);
  QWidget* combo = CreateControlWindow("COMBOBOX", nullptr, WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWN, 0, 10, 110, 200,
                                       200, client, 0);
  static_cast<QComboBox*>(combo)->addItems({"one", "two"});
  static const char* const labels[] = {"OK", "Cancel", "Help"};
  Rect_t buttons = dialog->CreateDismissalButtons(labels, 3, 0, 1, Rect_t{10, 10, 300, 200});

  // A column 20 pixels right of the content: standard width, tall (bottom 22),
  // each top 6 below the bottom before it.
  EXPECT_EQ((Rect_t{321, 10, 395, 88}), buttons);
  ASSERT_EQ(3, dialog->DismissalButtonCount());
  for (uint8 i = 0; i < 3; ++i) {
    QRect frame = dialog->DismissalButton(i)->geometry();
    EXPECT_EQ(QRect(321, 10 + 28 * i, 75, 23), frame) << (int)i;
  }
  EXPECT_TRUE(static_cast<QPushButton*>(dialog->DismissalButton(0))->isDefault());
  EXPECT_FALSE(static_cast<QPushButton*>(dialog->DismissalButton(1))->isDefault());
  dialog->Activate();
  qttest::ProcessEvents();

  // Enter in a want-return edit inserts a line and dismisses nothing.
  static_cast<QPlainTextEdit*>(notes)->moveCursor(QTextCursor::End);
  Key(notes, Qt::Key_Return);
  EXPECT_TRUE(m_journal.empty());
  EXPECT_EQ("first\r\n", GetWindowText(notes));
  // Enter in a plain edit stands for the default button, Escape for Cancel.
  Key(name, Qt::Key_Return);
  Key(name, Qt::Key_Escape);
  EXPECT_EQ((std::vector<std::string>{"d dismiss 0", "d dismiss 1"}), m_journal);

  // While a combo box's list is open, Enter and Escape are the list's.
  m_journal.clear();
  QWidget* combo_edit = static_cast<QComboBox*>(combo)->lineEdit();
  static_cast<QComboBox*>(combo)->showPopup();
  qttest::ProcessEvents();
  EXPECT_TRUE(dialog->IsComboListDropped());
  Key(combo_edit, Qt::Key_Escape);
  EXPECT_TRUE(m_journal.empty());
  static_cast<QComboBox*>(combo)->hidePopup();
  qttest::ProcessEvents();
  EXPECT_FALSE(dialog->IsComboListDropped());
  Key(combo_edit, Qt::Key_Escape);
  Key(combo_edit, Qt::Key_Return);
  EXPECT_EQ((std::vector<std::string>{"d dismiss 1", "d dismiss 0"}), m_journal);

  // A click on a dismissal button dismisses with its index, once.
  m_journal.clear();
  static_cast<QPushButton*>(dialog->DismissalButton(2))->click();
  qttest::ProcessEvents();
  EXPECT_EQ((std::vector<std::string>{"d dismiss 2"}), m_journal);

  delete dialog;
  EXPECT_EQ(0, m_owner->CountSemiModalDialogs());
  EXPECT_EQ(0, asserts.Count()) << asserts.Last();
}

TEST_F(SemiModalDialogTest, IndexesNotBelowTheCountStandForNoButton) {
  AssertCounter_t asserts;
  TestDialog_t* dialog = new TestDialog_t(&m_journal, nullptr, "app");
  EXPECT_EQ(dialog, m_app.TopSemiModalDialog());  // application-wide
  QWidget* name = CreateControlWindow("EDIT", "", WS_VISIBLE | WS_TABSTOP, 0, 10, 10, 100, 21, dialog->WindowHandle(), 0);
  static const char* const labels[] = {"Close"};
  dialog->CreateDismissalButtons(labels, 1, 255, 1, Rect_t{10, 10, 110, 31});
  EXPECT_EQ(255, dialog->DefaultIndex());
  dialog->Activate();
  qttest::ProcessEvents();
  Key(name, Qt::Key_Return);
  Key(name, Qt::Key_Escape);
  EXPECT_TRUE(m_journal.empty());
  // A dialog whose buttons were never made ignores both keys too.
  TestDialog_t* bare = new TestDialog_t(&m_journal, nullptr, "bare");
  QWidget* bare_edit = CreateControlWindow("EDIT", "", WS_VISIBLE, 0, 10, 10, 100, 21, bare->WindowHandle(), 0);
  bare->Activate();
  qttest::ProcessEvents();
  Key(bare_edit, Qt::Key_Return);
  EXPECT_TRUE(m_journal.empty());
  delete bare;
  delete dialog;
  EXPECT_EQ(nullptr, m_app.TopSemiModalDialog());
  EXPECT_EQ(0, asserts.Count()) << asserts.Last();

  // Creating the buttons twice and asking for one beyond the count are misuse.
  TestDialog_t* twice = new TestDialog_t(&m_journal, m_owner, "twice");
  twice->CreateDismissalButtons(labels, 1, 0, 0, Rect_t{0, 0, 10, 10});
  twice->CreateDismissalButtons(labels, 1, 0, 0, Rect_t{0, 0, 10, 10});
  EXPECT_EQ("!m_dismissal_button_handles", asserts.Last());
  EXPECT_EQ(nullptr, twice->DismissalButton(1));
  EXPECT_EQ("index < m_num_dismissal_buttons", asserts.Last());
  delete twice;
}

TEST_F(SemiModalDialogTest, TheDialogUsedLastTakesTheOwnersInput) {
  AssertCounter_t asserts;
  TestDialog_t* older = new TestDialog_t(&m_journal, m_owner, "older");
  TestDialog_t* newer = new TestDialog_t(&m_journal, m_owner, "newer", Rect_t{120, 80, 419, 279});
  ASSERT_EQ(2, m_owner->CountSemiModalDialogs());
  EXPECT_EQ(newer, m_owner->SemiModalDialogAt(0));  // the most recent first

  older->Activate();
  qttest::ProcessEvents();
  EXPECT_EQ(older, m_owner->SemiModalDialogAt(0));
  EXPECT_EQ(newer, m_owner->SemiModalDialogAt(1));
  // Input to the owner now activates the older dialog.
  ToolWindow_t* bystander = new ToolWindow_t(&m_app_journal, "bystander", Rect_t{420, 0, 719, 199});
  bystander->Activate();
  qttest::ProcessEventsUntil([&] { return m_app.WindowAt(0) == bystander; }, 500);
  ASSERT_EQ(bystander, m_app.WindowAt(0));
  QTest::mouseClick(m_owner->WindowHandle(), Qt::LeftButton, {}, QPoint(5, 5));
  qttest::ProcessEventsUntil([&] { return m_app.WindowAt(0) == older; }, 500);
  EXPECT_EQ(older, m_app.WindowAt(0));

  delete newer;
  delete older;
  EXPECT_EQ(0, m_owner->CountSemiModalDialogs());
  EXPECT_EQ(0, asserts.Count()) << asserts.Last();
}

TEST_F(SemiModalDialogTest, PlacedOverTheOwnerAndKeptInsideTheClient) {
  AssertCounter_t asserts;
  QSize client = static_cast<QMdiArea*>(m_app.InteriorWindowHandle())->viewport()->size();
  ASSERT_GT(client.width(), 400);
  // The constructor clamps: a frame crossing the right edge moves left.
  TestDialog_t* dialog =
      new TestDialog_t(&m_journal, m_owner, "placed", Rect_t{client.width() - 100, 20, client.width() + 99, 219});
  Rect_t frame = dialog->GetFrame();
  EXPECT_EQ(client.width() - 10, frame.right);
  EXPECT_EQ(200, frame.Width());

  // Centred over the owner's frame, halving toward zero.
  m_owner->SetFrame(Rect_t{50, 30, 450, 330});  // 401 x 301
  Rect_t owner_frame = m_owner->GetFrame();
  dialog->PositionOverOwner(Rect_t{0, 0, 199, 99});  // 200 x 100
  frame = dialog->GetFrame();
  EXPECT_EQ(owner_frame.left + (owner_frame.Width() - 200) / 2, frame.left);
  EXPECT_EQ(owner_frame.top + (owner_frame.Height() - 100) / 2, frame.top);
  EXPECT_EQ(200, frame.Width());
  EXPECT_EQ(100, frame.Height());

  // Without an owner there is nothing to centre over: only the clamp.
  TestDialog_t* lone = new TestDialog_t(&m_journal, nullptr, "lone");
  lone->PositionOverOwner(Rect_t{-40, 15, 159, 114});
  EXPECT_EQ(10, lone->GetFrame().left);
  EXPECT_EQ(15, lone->GetFrame().top);
  delete lone;
  delete dialog;
  EXPECT_EQ(0, asserts.Count()) << asserts.Last();
}

}  // namespace
