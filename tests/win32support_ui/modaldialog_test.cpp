// Modal dialogs run from a template built in code: what clicks and keys reach
// which handler, how OK and Cancel end the dialog, centring, radio groups,
// combo box checks, the invalid-entry warning, nesting, messages that arrive
// while a dialog is open, and the misuse that is reported.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "platform/boxpresenter.h"
#include "qtfixture.h"
#include "testapp.h"
#include "win32support/ui/modaldialog.h"

namespace {

using testenv::AssertCollector;

enum : int {
  kIdName = 101,
  kIdNotes = 102,
  kIdModeOne = 110,
  kIdModeTwo = 111,
  kIdModeThree = 112,
  kIdCheck = 120,
  kIdTriState = 121,
  kIdCombo = 130,
  kIdMore = 140,
};
constexpr uint16 cTemplateId = 4100;
constexpr uint16 cMissingTemplateId = 4199;

const DialogItemTemplate_t cItems[] = {
    {"EDIT", nullptr, WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 7, 7, 100, 12, kIdName},
    // Multi-line without ES_WANTRETURN: Enter belongs to the dialog.
    {"EDIT", nullptr, WS_TABSTOP | ES_MULTILINE, WS_EX_CLIENTEDGE, 7, 22, 100, 24, kIdNotes},
    {"BUTTON", "One", WS_GROUP | WS_TABSTOP | BS_AUTORADIOBUTTON, 0, 7, 50, 40, 10, kIdModeOne},
    {"BUTTON", "Two", BS_AUTORADIOBUTTON, 0, 7, 62, 40, 10, kIdModeTwo},
    {"BUTTON", "Three", BS_AUTORADIOBUTTON, 0, 7, 74, 40, 10, kIdModeThree},
    {"BUTTON", "Check", WS_GROUP | WS_TABSTOP | BS_AUTOCHECKBOX, 0, 60, 50, 50, 10, kIdCheck},
    {"BUTTON", "Maybe", WS_TABSTOP | BS_AUTO3STATE, 0, 60, 62, 50, 10, kIdTriState},
    {"COMBOBOX", nullptr, WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0, 60, 74, 60, 60, kIdCombo},
    {"BUTTON", "More", WS_TABSTOP | BS_PUSHBUTTON, 0, 130, 40, 50, 14, kIdMore},
    {"BUTTON", "OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 130, 7, 50, 14, IDOK},
    {"BUTTON", "Cancel", WS_TABSTOP | BS_PUSHBUTTON, 0, 130, 24, 50, 14, IDCANCEL},
};
const DialogTemplate_t cTemplate = {"Settings", 190, 95, "MS Sans Serif", 8, cItems,
                                    (int)(sizeof(cItems) / sizeof(cItems[0]))};

// Records every handler call; runs a script once its own loop has started.
class ScriptedDialog : public ModalDialog_t {
 public:
  typedef std::function<void(ScriptedDialog&)> Script_t;
  explicit ScriptedDialog(Script_t script) : m_script(std::move(script)) {}

  void InitDialog() override {
    calls.push_back("init");
    init_position = m_dialog_handle->pos();
    init_in_open_list = ms_open_dialogs.IndexOfItem(this) >= 0;
    QTimer::singleShot(0, m_dialog_handle, [this]() {
      if (m_script) m_script(*this);
      // A script that leaves the dialog open must not hang the test.
      if (m_dialog_handle != nullptr && m_dialog_handle->isVisible()) EndDialog(m_dialog_handle, 0x7777);
    });
  }
  bool OnOK() override {
    calls.push_back("ok");
    return accept_ok;
  }
  bool OnRadioButtonClicked(WindowHandle_t, uint16 id) override { return Note("radio", id); }
  bool OnCheckBoxClicked(WindowHandle_t, uint16 id) override { return Note("check", id); }
  bool OnButtonClicked(WindowHandle_t, uint16 id) override { return Note("button", id); }
  bool OnSelectionChanged(WindowHandle_t, uint16 id, int index) override {
    return Note("selection", id, " " + std::to_string(index));
  }
  bool OnEditChanged(WindowHandle_t, uint16 id) override { return Note("edit", id); }

  QWidget* Item(int id) { return GetDlgItem(m_dialog_handle, id); }
  void Click(int id) { static_cast<QAbstractButton*>(Item(id))->click(); }
  void Key(int id, Qt::Key key) {
    Item(id)->setFocus();
    QTest::keyClick(Item(id), key);
  }
  using ModalDialog_t::m_dialog_handle;

  std::vector<std::string> calls;
  bool accept_ok = false;
  QPoint init_position;
  bool init_in_open_list = false;

 private:
  bool Note(const char* what, uint16 id, const std::string& more = std::string()) {
    calls.push_back(std::string(what) + " " + std::to_string(id) + more);
    return true;
  }
  Script_t m_script;
};

class ModalDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTextMetrics(&m_metrics);
    RegisterDialogTemplate(cTemplateId, &cTemplate);
  }
  void TearDown() override { SetTextMetrics(nullptr); }
  ReferenceTextMetrics_t m_metrics;
};

TEST_F(ModalDialogTest, ClicksAndKeysReachTheHandlerTheControlsStyleChooses) {
  AssertCollector asserts;
  std::string notes_after_enter;
  ScriptedDialog dialog([&](ScriptedDialog& d) {
    d.calls.push_back("--");
    d.Click(kIdCheck);
    d.Click(kIdModeTwo);
    d.Click(kIdTriState);  // a three-state box reaches no handler
    d.Click(kIdMore);
    QComboBox* combo = static_cast<QComboBox*>(d.Item(kIdCombo));
    d.AddComboBoxItem(combo, "first", false, false);
    d.AddComboBoxItem(combo, "second", false, false);
    d.Key(kIdCombo, Qt::Key_Down);  // the user's choice
    // Enter in a line edit, and in a multi-line edit without ES_WANTRETURN,
    // asks OnOK; a refusal keeps the dialog open.
    d.Key(kIdName, Qt::Key_Return);
    SetWindowText(d.Item(kIdNotes), "line");
    d.Key(kIdNotes, Qt::Key_Return);
    notes_after_enter = GetWindowText(d.Item(kIdNotes));
    d.calls.push_back("--");
    // Escape is Cancel, without asking the dialog.
    d.Key(kIdName, Qt::Key_Escape);
  });
  EXPECT_EQ(IDCANCEL, dialog.Run(nullptr, nullptr, cTemplateId));
  EXPECT_EQ((std::vector<std::string>{"init", "--", "check 120", "radio 111", "button 140", "selection 130 0",
                                      "ok", "ok", "--"}),
            dialog.calls);
  EXPECT_EQ("line", notes_after_enter);
  EXPECT_EQ(0u, asserts.count());
  EXPECT_EQ(nullptr, dialog.WindowHandle());
  EXPECT_EQ(0, ModalDialog_t::ms_open_dialogs.CountItems());
}

TEST_F(ModalDialogTest, OkAndCancelEndTheDialog) {
  ScriptedDialog accepted([](ScriptedDialog& d) {
    d.accept_ok = true;
    d.Click(IDOK);
  });
  EXPECT_EQ(IDOK, accepted.Run(nullptr, nullptr, cTemplateId));
  EXPECT_EQ((std::vector<std::string>{"init", "ok"}), accepted.calls);

  // Cancel closes even though OnOK would refuse; so does the close box.
  ScriptedDialog cancelled([](ScriptedDialog& d) { d.Click(IDCANCEL); });
  EXPECT_EQ(IDCANCEL, cancelled.Run(nullptr, nullptr, cTemplateId));
  ScriptedDialog closed([](ScriptedDialog& d) { d.m_dialog_handle->close(); });
  EXPECT_EQ(IDCANCEL, closed.Run(nullptr, nullptr, cTemplateId));
  EXPECT_EQ((std::vector<std::string>{"init"}), closed.calls);

  // The result is the value given to EndDialog.
  ScriptedDialog ended([](ScriptedDialog& d) { EndDialog(d.m_dialog_handle, 1234); });
  EXPECT_EQ(1234, ended.Run(nullptr, nullptr, cTemplateId));
}

TEST_F(ModalDialogTest, TheDialogIsCentredOverItsParentOrTheWorkArea) {
  ScriptedDialog alone(nullptr);
  alone.Run(nullptr, nullptr, cTemplateId);
  QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  // 190 x 95 dialog units with 6 x 13 base units.
  QSize size(285, 154);
  EXPECT_EQ(QPoint(work.x() + (work.width() - size.width()) / 2, work.y() + (work.height() - size.height()) / 2),
            alone.init_position);
  EXPECT_TRUE(alone.init_in_open_list);

  // A parent smaller than the dialog: the offsets are negative and halve toward zero.
  QWidget parent;
  parent.setGeometry(200, 100, 100, 51);
  ScriptedDialog over(nullptr);
  over.Run(nullptr, &parent, cTemplateId);
  QRect frame = parent.frameGeometry();
  EXPECT_EQ(QPoint(frame.x() + (frame.width() - size.width()) / 2, frame.y() + (frame.height() - size.height()) / 2),
            over.init_position);
  // An odd negative difference: halving toward zero, not down.
  int difference = frame.width() - size.width();
  ASSERT_LT(difference, 0);
  ASSERT_EQ(1, -difference % 2);
  EXPECT_EQ(frame.x() - (-difference) / 2, over.init_position.x());
}

TEST_F(ModalDialogTest, RadioGroupsAndComboBoxChecks) {
  AssertCollector asserts;
  int none = -1, third = -1, later = -1;
  ScriptedDialog dialog([&](ScriptedDialog& d) {
    none = d.GetCheckedRadioButton(kIdModeOne, kIdModeThree);
    d.CheckRadioButton(kIdModeOne, kIdModeThree, kIdModeThree);
    third = d.GetCheckedRadioButton(kIdModeOne, kIdModeThree);
    EXPECT_EQ(0u, asserts.count());
    // Two checked buttons are reported; the later one is answered.
    static_cast<QRadioButton*>(d.Item(kIdModeTwo))->setChecked(true);
    later = d.GetCheckedRadioButton(kIdModeOne, kIdModeThree);
    EXPECT_TRUE(asserts.contains("!checked_id"));
    // A range that does not start its group, or holds no radio button.
    asserts.clear();
    d.GetCheckedRadioButton(kIdModeTwo, kIdModeThree);
    EXPECT_TRUE(asserts.contains("first_in_group == (item_id == first_id)"));
    asserts.clear();
    d.GetCheckedRadioButton(kIdModeThree, kIdModeThree);
    EXPECT_TRUE(asserts.contains("first_id > 0 && first_id < last_id && last_id < 0xFFFF"));
    // The combo box is neither sorted nor editable.
    asserts.clear();
    EXPECT_EQ(0, d.AddComboBoxItem(d.Item(kIdCombo), "x", true, false));
    EXPECT_TRUE(asserts.contains("style != 0 && is_sorted == is_sorted_debug_check"));
    asserts.clear();
    d.AddComboBoxItem(d.Item(kIdCombo), "y", false, true);
    EXPECT_TRUE(asserts.contains("user_can_edit == user_edit_debug_check"));
    // An invalid entry: a warning over the dialog, then the whole text selected.
    ScriptedBoxPresenter_t boxes;
    SetBoxPresenter(&boxes);
    SetWindowText(d.Item(kIdName), "12x4");
    d.ReportInvalidEntry(d.Item(kIdName), "Invalid Data", "Not a number", false);
    SetBoxPresenter(nullptr);
    ASSERT_EQ(1u, boxes.Shown().size());
    EXPECT_EQ("Invalid Data", boxes.Shown()[0].caption);
    EXPECT_EQ("Not a number", boxes.Shown()[0].text);
    EXPECT_EQ(d.m_dialog_handle, boxes.Shown()[0].owner);
    EXPECT_EQ(eMBI_warning, boxes.Shown()[0].icon_kind);
    EXPECT_EQ(eMBB_ok, boxes.Shown()[0].buttons);
    EXPECT_EQ("12x4", static_cast<QLineEdit*>(d.Item(kIdName))->selectedText().toStdString());
    EXPECT_EQ(d.Item(kIdName), d.m_dialog_handle->focusWidget());
    d.Click(IDCANCEL);
  });
  dialog.Run(nullptr, nullptr, cTemplateId);
  EXPECT_EQ(0, none);
  EXPECT_EQ(kIdModeThree, third);
  EXPECT_EQ(kIdModeThree, later);
}

TEST_F(ModalDialogTest, DialogsNestAndKeepTheMessagesFlowing) {
  AssertCollector asserts;
  bool drain_flag = true;
  bool* saved = g_message_drain_flag;
  g_message_drain_flag = &drain_flag;
  bool flag_while_open = true;
  int open_while_nested = 0;
  uint16 inner_result = 0;
  ScriptedDialog inner([&](ScriptedDialog& d) {
    open_while_nested = ModalDialog_t::ms_open_dialogs.CountItems();
    EndDialog(d.m_dialog_handle, 7);
  });
  ScriptedDialog outer([&](ScriptedDialog& d) {
    flag_while_open = drain_flag;
    drain_flag = true;  // the inner dialog clears it again
    inner_result = inner.Run(nullptr, d.m_dialog_handle, cTemplateId);
    EndDialog(d.m_dialog_handle, 8);
  });
  EXPECT_EQ(8, outer.Run(nullptr, nullptr, cTemplateId));
  g_message_drain_flag = saved;
  EXPECT_FALSE(flag_while_open);
  EXPECT_FALSE(drain_flag);
  EXPECT_EQ(2, open_while_nested);
  EXPECT_EQ(7, inner_result);
  EXPECT_EQ(0u, asserts.count());
}

// A dialog opened by the receiver of a queued message: messages posted while
// it is open are delivered from its own loop, not held back until it closes.
TEST_F(ModalDialogTest, MessagesPostedWhileADialogIsOpenAreDeliveredThere) {
  testapp::AssertCounter_t asserts;
  testapp::Journal_t journal;
  testapp::TestApp_t app(&journal);
  app.CreateFrame();
  std::vector<std::string> order;
  ScriptedDialog dialog([&](ScriptedDialog& d) {
    std::thread([&app] { app.PostAsynchMessage(new AsynchMessage_t('two ')); }).join();
    qttest::ProcessEventsUntil([&] { return app.m_received.size() == 2; });
    order.push_back("dialog saw " + std::to_string(app.m_received.size()));
    d.Click(IDCANCEL);
  });
  app.m_on_message = [&](AsynchMessage_t* message) {
    if (message->MessageCode() != 'one ') return;
    EXPECT_TRUE(app.IsDraining());
    dialog.Run(nullptr, app.MainFrameWindowHandle(), cTemplateId);
    order.push_back("dialog closed");
  };
  app.PostAsynchMessage(new AsynchMessage_t('one '));
  qttest::ProcessEventsUntil([&] { return order.size() == 2; });
  EXPECT_EQ((std::vector<std::string>{"dialog saw 2", "dialog closed"}), order);
  EXPECT_EQ((std::vector<uint32>{'one ', 'two '}), app.m_received);
  app.DestroyMainWindow();
  qttest::ProcessEvents();
  EXPECT_EQ(0, asserts.Count()) << asserts.Last();
}

TEST_F(ModalDialogTest, MisuseIsReportedAndLaterDialogsStillRun) {
  AssertCollector asserts;
  ScriptedDialog missing(nullptr);
  EXPECT_EQ(0xFFFF, missing.Run(nullptr, nullptr, cMissingTemplateId));
  EXPECT_TRUE(asserts.contains("result != -1"));
  EXPECT_TRUE(asserts.contains("(result & 0xFFFF0000) == 0"));
  EXPECT_EQ(nullptr, ModalDialog_t::ms_current_init);

  asserts.clear();
  ScriptedDialog wide([](ScriptedDialog& d) { EndDialog(d.m_dialog_handle, 0x10000); });
  wide.Run(nullptr, nullptr, cTemplateId);
  EXPECT_TRUE(asserts.contains("(result & 0xFFFF0000) == 0"));

  asserts.clear();
  ScriptedDialog fine([](ScriptedDialog& d) { d.Click(IDCANCEL); });
  EXPECT_EQ(IDCANCEL, fine.Run(nullptr, nullptr, cTemplateId));
  EXPECT_EQ(0u, asserts.count());

  // A click notification without its control cannot be dispatched.
  ScriptedDialog headless([&](ScriptedDialog& d) {
    EXPECT_EQ(0, ModalDialog_t::DialogProc(d.m_dialog_handle, WM_COMMAND, MakeWParam(kIdMore, BN_CLICKED), 0));
    EXPECT_TRUE(asserts.contains("button_handle != NULL"));
    d.Click(IDCANCEL);
  });
  headless.Run(nullptr, nullptr, cTemplateId);
}

}  // namespace
