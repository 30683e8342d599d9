// Keyboard focus navigation among the controls of a child window: Tab and
// Shift+Tab walk the tab stops in reading order, the arrow keys move to the
// nearest control. The controls are collected, measured and ordered afresh at
// every key press, so controls that appear, move, hide or become disabled
// count at once.
#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <vector>

#include "win32support/ui/mdiapplication.h"
#include "win32support/ui/mdichildwindow.h"
#include "win32support/ui/windowrules.h"

namespace {

Rect_t RectFromQRect(const QRect& rect) {
  return Rect_t{rect.left(), rect.top(), rect.left() + rect.width() - 1, rect.top() + rect.height() - 1};
}

// The class a control counts as for the arrow keys: a combo box the user
// types into has the focus in its edit field.
const char* FocusClassName(const QWidget* focused, uint32& style) {
  style = GetControlStyle(focused);
  ControlKind_t kind = GetControlKind(focused);
  if (kind == eCK_combo_box && IsEditableComboStyle(style)) {
    style = 0;
    return "EDIT";
  }
  return ControlKindClassName(kind);
}

}  // namespace

bool MDIChildWindow_t::HandleNavigationKey(QEvent* event) {
  if (event == nullptr || event->type() != QEvent::KeyPress) return false;
  QKeyEvent* key_event = static_cast<QKeyEvent*>(event);
  int key = key_event->key();
  if (key == 0) return false;
  switch (key) {
    case Qt::Key_Tab:
      MoveFocus((key_event->modifiers() & Qt::ShiftModifier) ? eFOCUS_previous_tab : eFOCUS_next_tab);
      return true;
    case Qt::Key_Backtab:
      MoveFocus(eFOCUS_previous_tab);
      return true;
    case Qt::Key_Left:
      if (!ArrowKeyMovesFocus(key)) return false;
      MoveFocus(eFOCUS_left);
      return true;
    case Qt::Key_Up:
      if (!ArrowKeyMovesFocus(key)) return false;
      MoveFocus(eFOCUS_up);
      return true;
    case Qt::Key_Right:
      if (!ArrowKeyMovesFocus(key)) return false;
      MoveFocus(eFOCUS_right);
      return true;
    case Qt::Key_Down:
      if (!ArrowKeyMovesFocus(key)) return false;
      MoveFocus(eFOCUS_down);
      return true;
    default:
      return false;
  }
}

bool MDIChildWindow_t::ArrowKeyMovesFocus(int key) {
  QWidget* focused = QApplication::focusWidget();
  uint32 style = 0;
  const char* class_name = focused ? FocusClassName(focused, style) : "";
  return ArrowKeyLeavesToNavigation(class_name, style, key == Qt::Key_Left || key == Qt::Key_Right);
}

void MDIChildWindow_t::MoveFocus(int direction) {
  QWidget* window = m_window_handle;
  if (window == nullptr) return;

  // Only direct children count, in creation order.
  std::vector<ChildWindowInfo_t> controls;
  for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    uint32 style = GetControlStyle(child);
    if (!IsNavigationCandidate(GetControlClassName(child), style)) continue;
    controls.push_back(
        ChildWindowInfo_t{child, RectFromQRect(child->geometry()), (style & WS_TABSTOP) != 0, IsDismissalButton(child)});
  }
  // Dismissal buttons only exist in semi-modal dialogs, so the rule that
  // puts them last decides nothing elsewhere.
  SortNavigationOrder(controls.data(), (int32)controls.size(), true);
  if (controls.empty()) return;

  // The collected control that holds the focus: the direct child of this
  // window on the focus widget's way up.
  int32 current = -1;
  QWidget* focused = QApplication::focusWidget();
  while (focused != nullptr && focused->parentWidget() != window) focused = focused->parentWidget();
  if (focused != nullptr) {
    for (size_t i = 0; i < controls.size(); ++i)
      if (controls[i].handle == focused) current = (int32)i;
  }

  int32 target = NavigationTarget(controls.data(), (int32)controls.size(), current, direction);
  if (target < 0) return;
  FocusControlByKeyboard(static_cast<QWidget*>(controls[target].handle), true, direction == eFOCUS_previous_tab);
}

void MDIChildWindow_t::FocusControlByKeyboard(WindowHandle_t control, bool select_all, bool backward) {
  MDIApplication_t* app = MDIApplication_t::Singleton();
  if (control != nullptr && app != nullptr && !app->IsQuitting() && app->CountWindows() != 0 &&
      app->WindowAt(0) == this)
    control->setFocus(backward ? Qt::BacktabFocusReason : Qt::TabFocusReason);
  FocusControl(control, select_all);
}
