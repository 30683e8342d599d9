// Checked control operations: what combo boxes, list boxes and check boxes
// answer, which misuse is reported (and what goes on after it), finding the
// edit inside a window, and focusing with a selection.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QWidget>

#include <string>
#include <vector>

#include "assertcollector.h"
#include "qtfixture.h"
#include "win32support/ui/controlhelper.h"

namespace {

using testenv::AssertCollector;

// Drives the helper against real widgets: each test builds its controls under one host window,
// calls the helper, and reads the outcome back through the helper itself, through ControlCalls or
// from the Qt widget. Misuse shows up in an AssertCollector, which is searched by the text of the
// failed condition. Reports pile up until clear(), so a zero count vouches for every call since
// the collector was created or last cleared, and moving such a check changes what it covers.
class ControlHelperTest : public ::testing::Test {
 protected:
  // The host window is the Qt parent and deletes the controls with the fixture, so the tests never
  // delete what this returns. All controls share one frame and id 0, so they can be told apart
  // only by pointer.
  QWidget* Make(const char* class_name, uint32 style, const char* text = nullptr) {
    return CreateControlWindow(class_name, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 120, 100, &m_window, 0);
  }
  // Goes through ControlCalls because the helper's own ListBoxGetItemText reports an empty text as
  // misuse, which would disturb the assert counts of the calling test.
  std::vector<std::string> Items(QWidget* list_box) {
    std::vector<std::string> items;
    for (int i = 0; i < ControlCalls::ListGetCount(list_box); ++i) {
      std::string text;
      ControlCalls::ListGetText(list_box, i, text);
      items.push_back(text);
    }
    return items;
  }

  QWidget m_window;
  ControlHelper_t m_helper;
};

TEST_F(ControlHelperTest, ComboBoxSelectionFollowsTheWin32Box) {
  AssertCollector asserts;
  // Both kinds must answer alike, so the whole sequence runs on a fresh box of each; the trace
  // names the failing kind.
  for (uint32 kind : {CBS_DROPDOWNLIST, CBS_DROPDOWN}) {
    SCOPED_TRACE(kind);
    QWidget* combo = Make("COMBOBOX", kind | CBS_SORT);
    // A sorted box places each item, ignoring case.
    EXPECT_EQ(0, m_helper.ComboBoxAddString(combo, "beta"));
    // The answer is the row where the item landed, not the number of items: "Alpha" goes in front
    // of "beta" and gets 0 as well, then "gamma" gets 2.
    EXPECT_EQ(0, m_helper.ComboBoxAddString(combo, "Alpha"));
    EXPECT_EQ(2, m_helper.ComboBoxAddString(combo, "gamma"));
    // The empty text sorts in front, so rows 0 to 3 now read "", Alpha, beta, gamma; the indexes
    // below depend on that.
    EXPECT_EQ(0, m_helper.ComboBoxAddString(combo, ""));
    EXPECT_EQ(4, m_helper.ComboBoxGetCount(combo));
    EXPECT_EQ(CB_ERR, m_helper.ComboBoxGetCurSel(combo));  // adding selects nothing

    m_helper.ComboBoxSetCurSel(combo, 3);
    EXPECT_EQ(3, m_helper.ComboBoxGetCurSel(combo));
    EXPECT_EQ("gamma", GetWindowText(combo));
    m_helper.ComboBoxSetCurSel(combo, -1);  // clears, and the empty text agrees
    EXPECT_EQ(CB_ERR, m_helper.ComboBoxGetCurSel(combo));
    EXPECT_EQ("", GetWindowText(combo));
    m_helper.ComboBoxSetCurSel(combo, 0);  // the empty item: an empty window text
    // Starts non-empty so that an untouched output string would fail the comparison.
    std::string text = "x";
    m_helper.ComboBoxGetItemText(combo, 0, text);
    EXPECT_EQ("", text);

    // Deleting another item keeps the selection on its item; deleting the
    // selected one leaves none.
    m_helper.ComboBoxSetCurSel(combo, 2);
    // The selection is on "beta" at row 2; with row 0 gone the same item sits at row 1.
    m_helper.ComboBoxDeleteString(combo, 0);
    EXPECT_EQ(1, m_helper.ComboBoxGetCurSel(combo));
    m_helper.ComboBoxGetItemText(combo, 1, text);
    EXPECT_EQ("beta", text);
    m_helper.ComboBoxDeleteString(combo, 1);
    EXPECT_EQ(CB_ERR, m_helper.ComboBoxGetCurSel(combo));
    EXPECT_EQ(2, m_helper.ComboBoxGetCount(combo));
  }
  // Covers both passes of the loop, including the clearing call with -1, which must not count as a
  // failed selection.
  EXPECT_EQ(0u, asserts.count());

  // Misuse: out of range and null texts are reported; the answers stay safe.
  QWidget* combo = Make("COMBOBOX", CBS_DROPDOWNLIST);
  m_helper.ComboBoxDeleteString(combo, 5);
  EXPECT_TRUE(asserts.contains("result >= 0"));
  asserts.clear();
  // The box is new and empty, so the answer is CB_ERR and differs from 5. With -1 the answer
  // equals the request, since CB_ERR is itself -1, and nothing is reported.
  m_helper.ComboBoxSetCurSel(combo, 5);
  EXPECT_TRUE(asserts.contains("result == index"));
  asserts.clear();
  EXPECT_EQ(CB_ERR, m_helper.ComboBoxAddString(combo, nullptr));
  EXPECT_TRUE(asserts.contains("text != nullptr"));
}

TEST_F(ControlHelperTest, ListBoxesInSingleAndMultipleSelection) {
  AssertCollector asserts;
  QWidget* single = Make("LISTBOX", 0);
  m_helper.ListBoxAddString(single, "one", -1);
  m_helper.ListBoxAddString(single, "three", -1);
  // Index -1 appended the first two; index 1 inserts in front of "three" and moves it to row 2.
  m_helper.ListBoxAddString(single, "two", 1);
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), Items(single));

  m_helper.ListBoxSelectItem(single, 1);
  EXPECT_EQ(1, m_helper.ListBoxGetCurSel(single));
  m_helper.ListBoxDeselectItem(single, 2);  // not the selected one: nothing
  EXPECT_EQ(1, m_helper.ListBoxGetCurSel(single));
  m_helper.ListBoxReplaceString(single, "TWO", 1);  // the selection stays with it
  EXPECT_EQ((std::vector<std::string>{"one", "TWO", "three"}), Items(single));
  EXPECT_EQ(1, m_helper.ListBoxGetCurSel(single));
  EXPECT_TRUE(m_helper.ListBoxIsItemSelected(single, 1));
  m_helper.ListBoxDeselectItem(single, 1);  // clearing answers LB_ERR by definition
  EXPECT_EQ(LB_ERR, m_helper.ListBoxGetCurSel(single));
  EXPECT_EQ(0u, asserts.count());

  QWidget* sorted = Make("LISTBOX", LBS_SORT);
  // In a sorted box -1 means the sorted place rather than the end, and "C" landing after "b" shows
  // that case is ignored.
  for (const char* text : {"b", "C", "a"}) m_helper.ListBoxAddString(sorted, text, -1);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "C"}), Items(sorted));
  m_helper.ListBoxAddString(sorted, "z", 0);  // an explicit index is obeyed
  EXPECT_EQ("z", Items(sorted)[0]);

  QWidget* multiple = Make("LISTBOX", LBS_MULTIPLESEL);
  for (const char* text : {"a", "b", "c"}) m_helper.ListBoxAddString(multiple, text, -1);
  // Each row carries its own state here, so selecting row 2 must not release row 0.
  m_helper.ListBoxSelectItem(multiple, 0);
  m_helper.ListBoxSelectItem(multiple, 2);
  EXPECT_TRUE(m_helper.ListBoxIsItemSelected(multiple, 0));
  EXPECT_FALSE(m_helper.ListBoxIsItemSelected(multiple, 1));
  EXPECT_TRUE(m_helper.ListBoxIsItemSelected(multiple, 2));
  m_helper.ListBoxDeselectItem(multiple, 0);
  EXPECT_FALSE(m_helper.ListBoxIsItemSelected(multiple, 0));
  EXPECT_EQ(0u, asserts.count());
  // The current selection of a multiple-selection box is a misuse, and so
  // is replacing an item in one.
  m_helper.ListBoxGetCurSel(multiple);
  EXPECT_EQ(1u, asserts.count("!(GetControlStyle(list_box) & LBS_MULTIPLESEL)"));
  m_helper.ListBoxReplaceString(multiple, "B", 1);
  // The collector was not cleared, so 2 means one report from each of the two calls.
  EXPECT_EQ(2u, asserts.count("!(GetControlStyle(list_box) & LBS_MULTIPLESEL)"));
}

TEST_F(ControlHelperTest, ListBoxItemTextsMustExistAndNotBeEmpty) {
  AssertCollector asserts;
  QWidget* list = Make("LISTBOX", 0);
  m_helper.ListBoxAddString(list, "", -1);
  m_helper.ListBoxAddString(list, "full", -1);
  // The stale text proves that a failed read empties the output instead of leaving the previous
  // value.
  std::string text = "stale";
  m_helper.ListBoxGetItemText(list, 1, text);
  EXPECT_EQ("full", text);
  EXPECT_EQ(0u, asserts.count());
  m_helper.ListBoxGetItemText(list, 0, text);  // unlike the combo box twin
  EXPECT_TRUE(asserts.contains("length > 0"));
  EXPECT_EQ("", text);
  asserts.clear();
  text = "stale";
  m_helper.ListBoxGetItemText(list, 9, text);
  EXPECT_TRUE(asserts.contains("length > 0"));
  EXPECT_EQ("", text);
  m_helper.ListBoxDeleteString(list, 9);
  EXPECT_TRUE(asserts.contains("result != LB_ERR"));
  // A failed deletion leaves both rows in place.
  EXPECT_EQ(2, m_helper.ListBoxGetCount(list));
}

TEST_F(ControlHelperTest, ButtonChecksAndTexts) {
  QWidget* three_state = Make("BUTTON", BS_AUTO3STATE, "Maybe");
  m_helper.SetButtonCheck(three_state, true);
  EXPECT_TRUE(m_helper.GetButtonCheck(three_state));
  // Set through Qt because the helper's setter takes a bool and cannot express the third state.
  static_cast<QCheckBox*>(three_state)->setCheckState(Qt::PartiallyChecked);
  EXPECT_FALSE(m_helper.GetButtonCheck(three_state));  // indeterminate reads as unchecked
  EXPECT_EQ(BST_INDETERMINATE, ControlCalls::ButtonGetCheck(three_state));
  // False has to replace the indeterminate state too; ButtonGetCheck tells the two apart, where
  // GetButtonCheck reads both as false.
  m_helper.SetButtonCheck(three_state, false);
  EXPECT_EQ(BST_UNCHECKED, ControlCalls::ButtonGetCheck(three_state));

  std::string text;
  m_helper.GetControlText(three_state, text);
  EXPECT_EQ("Maybe", text);
  QWidget* edit = Make("EDIT", 0, "old");
  // A null text clears the control, while a null control below is reported.
  m_helper.SetControlText(edit, nullptr);
  m_helper.GetControlText(edit, text);
  EXPECT_EQ("", text);
  AssertCollector asserts;
  m_helper.SetControlText(nullptr, "x");
  EXPECT_EQ(1u, asserts.count());
}

TEST_F(ControlHelperTest, FindChildEditTakesTheLastEditInEnumerationOrder) {
  AssertCollector asserts;
  QWidget* first = Make("EDIT", 0);
  auto* group = new QWidget(&m_window);
  QWidget* nested = CreateControlWindow("EDIT", nullptr, WS_CHILD, 0, 0, 0, 10, 10, group, 0);
  Make("BUTTON", BS_PUSHBUTTON, "not an edit");
  EXPECT_EQ(nested, m_helper.FindChildEdit(&m_window));
  // The result also stays in a static member shared by all helpers, so each search overwrites the
  // one before.
  EXPECT_EQ(nested, ControlHelper_t::ms_child_edit);
  EXPECT_NE(first, nested);

  // The purpose: the edit field of an editable combo box.
  QWidget* combo = Make("COMBOBOX", CBS_DROPDOWN);
  EXPECT_EQ(static_cast<QComboBox*>(combo)->lineEdit(), m_helper.FindChildEdit(combo));
  EXPECT_EQ(0u, asserts.count());
  QWidget* list_only = Make("COMBOBOX", CBS_DROPDOWNLIST);
  // The previous search did find an edit, so a null answer shows that its result is not carried
  // over.
  EXPECT_EQ(nullptr, m_helper.FindChildEdit(list_only));
  EXPECT_TRUE(asserts.contains("ms_child_edit != nullptr"));
}

TEST_F(ControlHelperTest, FocusAndSelectByClass) {
  // Qt gives keyboard focus only inside a visible window, so the host is shown before anything is
  // focused.
  m_window.show();
  AssertCollector asserts;
  QWidget* edit = Make("EDIT", WS_TABSTOP, "0123456789");
  // The end position is exclusive: 2 to 5 covers the characters at 2, 3 and 4.
  m_helper.FocusAndSelect(edit, 2, 5);
  EXPECT_EQ("234", static_cast<QLineEdit*>(edit)->selectedText().toStdString());
  QWidget* combo = Make("COMBOBOX", CBS_DROPDOWN);
  SetWindowText(combo, "hello");
  // 0 to -1 selects the whole text, and for a combo box the selection lands in its inner line
  // edit.
  m_helper.FocusAndSelect(combo, 0, -1);
  EXPECT_EQ("hello", static_cast<QComboBox*>(combo)->lineEdit()->selectedText().toStdString());
  EXPECT_EQ(0u, asserts.count());
  QWidget* label = Make("STATIC", 0, "text");
  m_helper.FocusAndSelect(label, 0, -1);
  EXPECT_TRUE(asserts.contains("Unhandled control type in ControlHelper_t::FocusAndSelect"));
}

}  // namespace
