// Checked control operations, and the Win32 control calls they are made of,
// answered by the Qt widgets that stand for the controls.
#include "win32support/ui/controlhelper.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListWidget>
#include <QWidget>

#include <cstring>
#include <strings.h>

#include "win32support/assertsupport.h"
#include "win32support/ui/mdichildwindow.h"

// Lets dialog code written for Win32 controls work on Qt widgets. The functions in ControlCalls do
// the work on the widgets and report a wrong widget type or a bad index as CB_ERR or LB_ERR, while
// the ControlHelper_t methods call them and assert on results that should not occur. Texts cross
// this boundary as UTF-8, and the control's style bits decide sorting and selection mode.
// FindChildEdit keeps its result in the static ms_child_edit, which all helpers share and each
// search overwrites.
WindowHandle_t ControlHelper_t::ms_child_edit = nullptr;

namespace {

// Gives null both for a null window and for a widget of another class, so one test in the callers
// covers both.
QComboBox* AsCombo(WindowHandle_t window) { return qobject_cast<QComboBox*>(window); }
QListWidget* AsList(WindowHandle_t window) { return qobject_cast<QListWidget*>(window); }

// The position a sorted control gives a new text: after every item that does
// not sort after it, comparing without regard to case.
template <typename TextAt>
int SortedPosition(int count, const QString& text, TextAt text_at) {
  // The scan relies on the items being in order already. For "apple" and "Pear", a new "pear"
  // compares equal to the second item and not less, so it goes to position 2, the end.
  int position = count;
  for (int i = 0; i < count; ++i) {
    if (QString::compare(text_at(i), text, Qt::CaseInsensitive) > 0) {
      position = i;
      break;
    }
  }
  return position;
}

}  // namespace

// ---- Control calls ------------------------------------------------------------------

namespace ControlCalls {

int ComboAddString(WindowHandle_t combo_box, const char* text) {
  QComboBox* combo = AsCombo(combo_box);
  if (combo == nullptr || text == nullptr) return CB_ERR;
  // Lives until the function returns, so it also covers the steps that restore the selection and
  // the edit text.
  ControlNotifySuppress_t quiet;
  QString value = QString::fromUtf8(text);
  int index = combo->count();
  if (GetControlStyle(combo) & CBS_SORT)
    index = SortedPosition(combo->count(), value, [combo](int i) { return combo->itemText(i); });
  // Inserting never changes what the edit field of an editable box shows.
  QString edit_text = combo->isEditable() ? combo->currentText() : QString();
  // Read before the insertion, because Qt makes the first item put into an empty list-only box the
  // current one.
  int selected = combo->currentIndex();
  combo->insertItem(index, value);
  // An empty list-only box must stay without a selection, as a Win32 box does.
  if (selected < 0 && combo->currentIndex() >= 0) combo->setCurrentIndex(-1);
  if (combo->isEditable() && combo->currentText() != edit_text) combo->setEditText(edit_text);
  return index;
}

int ComboGetCount(WindowHandle_t combo_box) {
  QComboBox* combo = AsCombo(combo_box);
  return combo ? combo->count() : CB_ERR;
}

// An index out of range, including a deliberate -1, clears the selection and the edit text and
// still answers CB_ERR. Callers that clear on purpose must expect that value.
int ComboSetCurSel(WindowHandle_t combo_box, int index) {
  QComboBox* combo = AsCombo(combo_box);
  if (combo == nullptr) return CB_ERR;
  ControlNotifySuppress_t quiet;
  if (index < 0 || index >= combo->count()) {
    combo->setCurrentIndex(-1);
    if (combo->isEditable()) combo->setEditText(QString());
    return CB_ERR;
  }
  combo->setCurrentIndex(index);
  if (combo->isEditable()) combo->setEditText(combo->itemText(index));
  return index;
}

int ComboGetCurSel(WindowHandle_t combo_box) {
  QComboBox* combo = AsCombo(combo_box);
  if (combo == nullptr || combo->currentIndex() < 0) return CB_ERR;
  return combo->currentIndex();
}

int ComboDeleteString(WindowHandle_t combo_box, int index) {
  QComboBox* combo = AsCombo(combo_box);
  if (combo == nullptr || index < 0 || index >= combo->count()) return CB_ERR;
  ControlNotifySuppress_t quiet;
  // The selection and edit text must be read before removeItem, which can change both.
  int selected = combo->currentIndex();
  QString edit_text = combo->isEditable() ? combo->currentText() : QString();
  combo->removeItem(index);
  // Deleting the selected item leaves no selection (Qt would pick a neighbour);
  // the edit field of an editable box keeps its text.
  if (index == selected) combo->setCurrentIndex(-1);
  if (combo->isEditable() && combo->currentText() != edit_text) combo->setEditText(edit_text);
  // Answers the number of items left, so deleting the last one gives 0, which is not an error.
  return combo->count();
}

int ComboGetItemTextLength(WindowHandle_t combo_box, int index) {
  QComboBox* combo = AsCombo(combo_box);
  if (combo == nullptr || index < 0 || index >= combo->count()) return CB_ERR;
  // Counts UTF-8 bytes without a terminator, not characters: "é" has length 2.
  return (int)combo->itemText(index).toUtf8().size();
}

// An empty item gives 0, a bad index CB_ERR; in the error case out is left untouched.
int ComboGetItemText(WindowHandle_t combo_box, int index, std::string& out) {
  QComboBox* combo = AsCombo(combo_box);
  if (combo == nullptr || index < 0 || index >= combo->count()) return CB_ERR;
  out = combo->itemText(index).toUtf8().toStdString();
  return (int)out.size();
}

bool ComboIsDroppedDown(WindowHandle_t combo_box) {
  QComboBox* combo = AsCombo(combo_box);
  return combo != nullptr && combo->view() != nullptr && combo->view()->isVisible();
}

int ButtonGetCheck(WindowHandle_t button) {
  // Check boxes come first because QCheckBox is also a QAbstractButton, and the general branch
  // below cannot report the third state.
  if (auto* check = qobject_cast<QCheckBox*>(button)) {
    switch (check->checkState()) {
      case Qt::Checked: return BST_CHECKED;
      case Qt::PartiallyChecked: return BST_INDETERMINATE;
      default: return BST_UNCHECKED;
    }
  }
  // A button that is not checkable, such as a plain push button, reads as unchecked.
  if (auto* other = qobject_cast<QAbstractButton*>(button))
    return other->isCheckable() && other->isChecked() ? BST_CHECKED : BST_UNCHECKED;
  return BST_UNCHECKED;
}

void ButtonSetCheck(WindowHandle_t button, int state) {
  if (auto* check = qobject_cast<QCheckBox*>(button)) {
    // The third state needs a tristate box; on a two-state box BST_INDETERMINATE falls through to
    // unchecked.
    if (state == BST_INDETERMINATE && check->isTristate())
      check->setCheckState(Qt::PartiallyChecked);
    else
      check->setCheckState(state == BST_CHECKED ? Qt::Checked : Qt::Unchecked);
  } else if (auto* other = qobject_cast<QAbstractButton*>(button)) {
    if (other->isCheckable()) other->setChecked(state == BST_CHECKED);
  }
}

// Only this call honours LBS_SORT. ListInsertString puts the text exactly where it is told, even
// in a sorted box.
int ListAddString(WindowHandle_t list_box, const char* text) {
  QListWidget* list = AsList(list_box);
  if (list == nullptr || text == nullptr) return LB_ERR;
  QString value = QString::fromUtf8(text);
  int index = list->count();
  if (GetControlStyle(list) & LBS_SORT)
    index = SortedPosition(list->count(), value, [list](int i) { return list->item(i)->text(); });
  return ListInsertString(list_box, text, index);
}

int ListInsertString(WindowHandle_t list_box, const char* text, int index) {
  QListWidget* list = AsList(list_box);
  if (list == nullptr || text == nullptr) return LB_ERR;
  if (index == -1) index = list->count();
  // An index equal to the count is valid and appends: with 3 items, 3 is accepted and 4 is
  // refused.
  if (index < 0 || index > list->count()) return LB_ERR;
  ControlNotifySuppress_t quiet;
  list->insertItem(index, QString::fromUtf8(text));
  return index;
}

int ListDeleteString(WindowHandle_t list_box, int index) {
  QListWidget* list = AsList(list_box);
  if (list == nullptr || index < 0 || index >= list->count()) return LB_ERR;
  ControlNotifySuppress_t quiet;
  // takeItem hands the item over to the caller, so it has to be deleted here.
  delete list->takeItem(index);
  return list->count();
}

int ListGetCount(WindowHandle_t list_box) {
  QListWidget* list = AsList(list_box);
  return list ? list->count() : LB_ERR;
}

// For single-selection boxes only; ListSetSel serves the others. An index out of range clears the
// selection and answers LB_ERR, even when clearing was the aim.
int ListSetCurSel(WindowHandle_t list_box, int index) {
  QListWidget* list = AsList(list_box);
  if (list == nullptr || (GetControlStyle(list) & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL))) return LB_ERR;
  ControlNotifySuppress_t quiet;
  if (index < 0 || index >= list->count()) {
    list->clearSelection();
    return LB_ERR;
  }
  list->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
  return index;
}

int ListGetCurSel(WindowHandle_t list_box) {
  QListWidget* list = AsList(list_box);
  if (list == nullptr) return LB_ERR;
  if (GetControlStyle(list) & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) {
    // A multiple-selection box answers the focused item.
    return list->currentRow() >= 0 ? list->currentRow() : LB_ERR;
  }
  // Looks at the selected flag and not at currentRow, because clearSelection in ListSetCurSel
  // leaves the current row in place.
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->isSelected()) return i;
  }
  return LB_ERR;
}

int ListSetSel(WindowHandle_t list_box, bool select, int index) {
  QListWidget* list = AsList(list_box);
  if (list == nullptr || !(GetControlStyle(list) & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL))) return LB_ERR;
  ControlNotifySuppress_t quiet;
  // Index -1 applies the change to the whole list, and succeeds on an empty one too.
  if (index == -1) {
    for (int i = 0; i < list->count(); ++i) list->item(i)->setSelected(select);
    return 0;
  }
  if (index < 0 || index >= list->count()) return LB_ERR;
  list->item(index)->setSelected(select);
  return 0;
}

// LB_ERR is not zero, so the result must not be used directly as a truth value;
// ListBoxIsItemSelected tests for more than 0.
int ListGetSel(WindowHandle_t list_box, int index) {
  QListWidget* list = AsList(list_box);
  if (list == nullptr || index < 0 || index >= list->count()) return LB_ERR;
  return list->item(index)->isSelected() ? 1 : 0;
}

int ListGetTextLength(WindowHandle_t list_box, int index) {
  QListWidget* list = AsList(list_box);
  if (list == nullptr || index < 0 || index >= list->count()) return LB_ERR;
  // A length in UTF-8 bytes, as for the combo box.
  return (int)list->item(index)->text().toUtf8().size();
}

int ListGetText(WindowHandle_t list_box, int index, std::string& out) {
  QListWidget* list = AsList(list_box);
  if (list == nullptr || index < 0 || index >= list->count()) return LB_ERR;
  out = list->item(index)->text().toUtf8().toStdString();
  return (int)out.size();
}

void SetRedraw(WindowHandle_t window, bool redraw) {
  if (window == nullptr) return;
  // Turning updates back on makes Qt schedule a repaint, so callers need no update call of their
  // own.
  window->setUpdatesEnabled(redraw);
}

}  // namespace ControlCalls

// ---- ControlHelper_t ---------------------------------------------------------------------

ControlHelper_t::~ControlHelper_t() = default;

void ControlHelper_t::GetControlText(WindowHandle_t window, std::string& out) { out = GetWindowText(window); }

void ControlHelper_t::SetControlText(WindowHandle_t window, const char* text) {
  // A null text clears the control.
  bool done = SetWindowText(window, text ? text : "");
  ASSERT_TEXT(done, "SetWindowText( (HWND)window_handle, text )");
}

void ControlHelper_t::SetButtonCheck(WindowHandle_t button, bool flag) {
  ControlCalls::ButtonSetCheck(button, flag ? BST_CHECKED : BST_UNCHECKED);
}

bool ControlHelper_t::GetButtonCheck(WindowHandle_t button) {
  // A box in the indeterminate state reads as false.
  return ControlCalls::ButtonGetCheck(button) == BST_CHECKED;
}

int ControlHelper_t::ComboBoxAddString(WindowHandle_t combo_box, const char* text) {
  ASSERT(text != nullptr);
  int index = ControlCalls::ComboAddString(combo_box, text);
  // A null text also ends here, because ComboAddString answers it with CB_ERR.
  ASSERT(index != CB_ERR);
  return index;
}

int ControlHelper_t::ComboBoxGetCount(WindowHandle_t combo_box) {
  int count = ControlCalls::ComboGetCount(combo_box);
  ASSERT(count != CB_ERR);
  return count;
}

// Selects the item and then verifies that the box shows its text. Index -1 clears the selection
// and passes: CB_ERR is -1 and so equals the index, and both texts are expected to be empty. Index
// 5 in a box of 3 items fails the first assertion.
void ControlHelper_t::ComboBoxSetCurSel(WindowHandle_t combo_box, int index) {
  int result = ControlCalls::ComboSetCurSel(combo_box, index);
  ASSERT(result == index);
  std::string item_text;
  ComboBoxGetItemText(combo_box, index, item_text);
  std::string window_text = GetWindowText(combo_box);
  if (item_text.empty()) {
    ASSERT(window_text.empty());
  } else {
    ASSERT(item_text == window_text);
  }
}

void ControlHelper_t::ComboBoxDeleteString(WindowHandle_t combo_box, int index) {
  // Asked before the deletion, because afterwards a deleted selection can no longer be recognised.
  int selected = ControlCalls::ComboGetCurSel(combo_box);
  int result = ControlCalls::ComboDeleteString(combo_box, index);
  ASSERT(result >= 0);
  if (index == selected) {
    ASSERT_TEXT(combo_box != nullptr, "InvalidateRect( (HWND)combo_box, NULL, TRUE )");
    if (combo_box != nullptr) combo_box->update();
  }
}

// No assertion here: CB_ERR is the normal answer of a box without a selection.
int ControlHelper_t::ComboBoxGetCurSel(WindowHandle_t combo_box) { return ControlCalls::ComboGetCurSel(combo_box); }

void ControlHelper_t::ComboBoxGetItemText(WindowHandle_t combo_box, int index, std::string& out) {
  // Asking for the length first lets an empty item and a bad index both end as an empty string,
  // without reaching the assertion below.
  int length = ControlCalls::ComboGetItemTextLength(combo_box, index);
  if (length == CB_ERR) length = 0;
  out.clear();
  if (length > 0) {
    int copied = ControlCalls::ComboGetItemText(combo_box, index, out);
    ASSERT(copied > 0);
    if (copied <= 0) out.clear();
  }
}

// The search does not stop at a match, so with several edit controls the last one visited is
// returned. The static is reset first, so a search without a match returns null and not an earlier
// result.
WindowHandle_t ControlHelper_t::FindChildEdit(WindowHandle_t window) {
  ms_child_edit = nullptr;
  ASSERT_TEXT(window != nullptr, "EnumChildWindows( (HWND)window, EnumChildrenFindEditCallback, NULL )");
  // Every descendant child window, depth first in child order, as the
  // enumeration of child windows visits them; pop-up windows are not children.
  if (window != nullptr) {
    QList<QWidget*> pending;
    // Inserting at the front, with at counting up, keeps siblings in order and puts them before
    // what is still waiting. With A and B pending, taking A and adding its child a1 leaves a1, B.
    auto push_children = [&pending](QWidget* parent, int at) {
      for (QObject* child : parent->children()) {
        QWidget* widget = qobject_cast<QWidget*>(child);
        if (widget != nullptr && !widget->isWindow()) pending.insert(at++, widget);
      }
    };
    push_children(window, 0);
    while (!pending.isEmpty()) {
      QWidget* widget = pending.takeFirst();
      // Room for "EDIT" and its terminator; the length test below keeps longer class names from
      // matching.
      char class_name[6];
      int length = GetControlClassName(widget, class_name, (int)sizeof(class_name));
      ASSERT(length <= (int)sizeof(class_name));
      if (length >= 1 && length <= 4 && strcasecmp(class_name, "EDIT") == 0) ms_child_edit = widget;
      push_children(widget, 0);
    }
  }
  ASSERT(ms_child_edit != nullptr);
  return ms_child_edit;
}

// Gives the control the focus and selects the range in its text. Only edit controls and combo
// boxes are handled; another kind has already received the focus when the assertion reports it.
void ControlHelper_t::FocusAndSelect(WindowHandle_t control, int first, int last) {
  // A child window remembers the control as its focused one.
  if (auto* child_window = dynamic_cast<MDIChildWindow_t*>(this)) {
    child_window->FocusControl(control, false);
  } else if (control != nullptr) {
    control->setFocus(Qt::OtherFocusReason);
  }
  // "COMBOBOX" needs 8 characters and a terminator, so it fits. For longer names the last byte is
  // set to zero below, which keeps the comparisons inside the buffer.
  char class_name[10];
  int length = GetControlClassName(control, class_name, (int)sizeof(class_name));
  ASSERT(length <= (int)sizeof(class_name));
  if (length <= 1) class_name[0] = '\0';
  if (length >= 9) class_name[9] = '\0';
  if (strcasecmp(class_name, "COMBOBOX") == 0) {
    SetEditSelection(control, first, last);
  } else if (strcasecmp(class_name, "EDIT") == 0) {
    SetEditSelection(control, first, last);
  } else {
    ASSERT_FAILED("Unhandled control type in ControlHelper_t::FocusAndSelect");
  }
}

void ControlHelper_t::ListBoxAddString(WindowHandle_t list_box, const char* text, int index) {
  ASSERT(text != nullptr);
  // Index -1 goes through ListAddString, so a sorted box picks the place itself; an explicit index
  // bypasses the sorting.
  int result = index == -1 ? ControlCalls::ListAddString(list_box, text)
                           : ControlCalls::ListInsertString(list_box, text, index);
  ASSERT(result >= 0);
}

// Replaces by deleting and inserting at the same index, with redraw off so that the step between
// is not painted. The selection is read first, because deleting the item loses it. Replacing the
// last of 3 items works, as index 2 then equals the remaining count and appends. The box must not
// have LBS_MULTIPLESEL, which ListBoxGetCurSel asserts.
void ControlHelper_t::ListBoxReplaceString(WindowHandle_t list_box, const char* text, int index) {
  int selected = ListBoxGetCurSel(list_box);
  ControlCalls::SetRedraw(list_box, false);
  ListBoxDeleteString(list_box, index);
  ListBoxAddString(list_box, text, index);
  if (index == selected) ListBoxSelectItem(list_box, index);
  ControlCalls::SetRedraw(list_box, true);
}

void ControlHelper_t::ListBoxSelectItem(WindowHandle_t list_box, int index) {
  // The style selects the call: adding to the selection in a multiple-selection box, replacing it
  // in a single one.
  int result = (GetControlStyle(list_box) & LBS_MULTIPLESEL) ? ControlCalls::ListSetSel(list_box, true, index)
                                                             : ControlCalls::ListSetCurSel(list_box, index);
  ASSERT(result != LB_ERR);
}

void ControlHelper_t::ListBoxDeselectItem(WindowHandle_t list_box, int index) {
  if (GetControlStyle(list_box) & LBS_MULTIPLESEL) {
    int result = ControlCalls::ListSetSel(list_box, false, index);
    ASSERT(result != LB_ERR);
  } else if (ControlCalls::ListGetCurSel(list_box) == index) {
    // Clearing the selection answers LB_ERR by definition: no failure.
    ControlCalls::ListSetCurSel(list_box, -1);
  }
}

int ControlHelper_t::ListBoxGetCurSel(WindowHandle_t list_box) {
  // A multiple-selection box has no single selected item; ask ListBoxIsItemSelected for each index
  // there.
  ASSERT(!(GetControlStyle(list_box) & LBS_MULTIPLESEL));
  return ControlCalls::ListGetCurSel(list_box);
}

bool ControlHelper_t::ListBoxIsItemSelected(WindowHandle_t list_box, int index) {
  int result = ControlCalls::ListGetSel(list_box, index);
  ASSERT(result != LB_ERR);
  return result > 0;
}

int ControlHelper_t::ListBoxGetCount(WindowHandle_t list_box) {
  int count = ControlCalls::ListGetCount(list_box);
  ASSERT(count != LB_ERR);
  return count;
}

void ControlHelper_t::ListBoxDeleteString(WindowHandle_t list_box, int index) {
  // The result is the remaining count, so 0 after the last item passes the assertion.
  int result = ControlCalls::ListDeleteString(list_box, index);
  ASSERT(result != LB_ERR);
}

// Stricter than ComboBoxGetItemText: an empty item trips the assertion as a bad index does. In
// both cases out comes back empty, since it is cleared first.
void ControlHelper_t::ListBoxGetItemText(WindowHandle_t list_box, int index, std::string& out) {
  out.clear();
  int length = ControlCalls::ListGetTextLength(list_box, index);
  ASSERT(length > 0);
  if (length <= 0) return;
  int copied = ControlCalls::ListGetText(list_box, index, out);
  ASSERT(copied > 0);
  if (copied <= 0) out.clear();
}
