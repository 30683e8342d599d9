// The chip-name dialog of the HCI documentation, run offscreen: its template,
// the refusal box that keeps it open, and the accepted name.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/boxpresenter.h"
#include "qtfixture.h"
#include "win32support/ui/chipnamedialog.h"
#include "win32support/ui/controlkind.h"

namespace {

const char* const cRefusal = "An invalid chip name has been entered.  Examples would be JQN2091, JQN2087B or JQN4512B0.";

// Stands in for the definition database's rule: refuses every lower-case name.
const char* RefuseLowerCase(const char* name) { return std::strncmp(name, "jqn", 3) == 0 ? cRefusal : nullptr; }

// Installs text metrics and a scripted box presenter around each test, so a refusal box is
// recorded in m_boxes and can be checked after the dialog returns.
class ChipNameDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTextMetrics(&m_metrics);
    SetBoxPresenter(&m_boxes);
  }
  // Both pointers refer to members of this fixture, so they are withdrawn before the members are
  // destroyed; otherwise later code would reach dead objects.
  void TearDown() override {
    SetBoxPresenter(nullptr);
    SetTextMetrics(nullptr);
  }

  // Runs the dialog; the steps run one after another inside its loop, and a
  // dialog still open after them is cancelled so that nothing hangs.
  const char* RunWith(HCIDocDialog_t& dialog, std::vector<std::function<void(HCIDocDialog_t&)>> steps) {
    // A zero timer fires only once an event loop runs, so the steps start inside Run() although
    // they are queued before it. The steps are captured by copy, the dialog by reference.
    QTimer::singleShot(0, [&dialog, steps]() {
      // Openness is tested before each step because an earlier one may have ended the dialog; the
      // remaining steps are then skipped without a failure.
      for (const auto& step : steps)
        if (IsOpen(dialog)) step(dialog);
      if (IsOpen(dialog)) EndDialog(dialog.WindowHandle(), 2);
    });
    return dialog.Run();
  }

  // Ended dialogs stay visible objects only until their loop returns.
  static bool IsOpen(HCIDocDialog_t& d) { return d.WindowHandle() != nullptr && d.WindowHandle()->isVisible(); }
  // Gives null when the control is not a line edit, and Type() uses the result unchecked.
  static QLineEdit* Edit(HCIDocDialog_t& d) {
    return qobject_cast<QLineEdit*>(GetDlgItem(d.WindowHandle(), cHCIDocChipEditId));
  }
  static void Type(HCIDocDialog_t& d, const char* text) { Edit(d)->setText(text); }
  static void Click(HCIDocDialog_t& d, int id) {
    qobject_cast<QPushButton*>(GetDlgItem(d.WindowHandle(), id))->click();
  }

  ReferenceTextMetrics_t m_metrics;
  ScriptedBoxPresenter_t m_boxes;
};

TEST_F(ChipNameDialogTest, ARefusedNameKeepsTheDialogOpenAndAGoodOneIsReturned) {
  HCIDocDialog_t dialog(RefuseLowerCase);
  bool open_after_refusal = false;
  bool edit_focused = false;
  std::string caption;
  const char* name = RunWith(dialog, {
                                         [&](HCIDocDialog_t& d) {
                                           caption = d.WindowHandle()->windowTitle().toStdString();
                                           // An offscreen window may never become active, and
                                           // hasFocus() is then false; focusWidget() still names
                                           // the child that would receive the focus.
                                           edit_focused = Edit(d)->hasFocus() || d.WindowHandle()->focusWidget() == Edit(d);
                                           Type(d, "jqn2091");
                                           Click(d, 1);
                                           // click() runs its handlers before returning, so the
                                           // refusal has already been handled here.
                                           open_after_refusal = IsOpen(d);
                                         },
                                         [](HCIDocDialog_t& d) {
                                           Type(d, "JQN2091");
                                           Click(d, 1);
                                         },
                                     });
  EXPECT_EQ("Generate HCI Documentation", caption);
  EXPECT_TRUE(edit_focused);
  EXPECT_TRUE(open_after_refusal);
  ASSERT_NE(nullptr, name);
  EXPECT_STREQ("JQN2091", name);
  // Compares addresses, not characters: Run() hands out the same pointer as ChipName().
  EXPECT_EQ(name, dialog.ChipName());
  const std::vector<MessageBoxRequest_t> boxes = m_boxes.Shown();
  // Exactly one box: "jqn2091" was refused, and "JQN2091" passed without another.
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ("Invalid Chip Name", boxes[0].caption);
  EXPECT_EQ(cRefusal, boxes[0].text);
  EXPECT_EQ(3, boxes[0].icon_kind);
  EXPECT_EQ(1u, boxes[0].buttons);
}

TEST_F(ChipNameDialogTest, CancelReturnsNoName) {
  HCIDocDialog_t dialog(RefuseLowerCase);
  // The typed name would pass the rule, so the null result comes from cancelling and not from a
  // refusal.
  const char* name = RunWith(dialog, {[](HCIDocDialog_t& d) {
                                Type(d, "JQN4512B0");
                                Click(d, 2);
                              }});
  EXPECT_EQ(nullptr, name);
  EXPECT_EQ(nullptr, dialog.ChipName());
  EXPECT_TRUE(m_boxes.Shown().empty());
}

}  // namespace
