// Control kinds and styles of widgets, the controls' notifications and the
// text metrics of the window framework.
#include "win32support/ui/controlkind.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTextEdit>
#include <QTreeView>
#include <QVariant>

#include <cstring>
#include <strings.h>

#include "win32support/assertsupport.h"

namespace {

// A widget carries its own Win32 identity in dynamic Qt properties under these names: kind, style,
// id, notification sink and the two hook marks. No side table has to be kept in step with widget
// lifetimes, and a plain Qt widget that has no stored kind or style still gets answers derived
// from its Qt type. CreateControlWindow stores kind, style and id and then hooks the Qt signals,
// which reach the owner through Notify.
const char* const cKindProperty = "hwControlKind";
const char* const cStyleProperty = "hwControlStyle";
const char* const cIdProperty = "hwControlId";
const char* const cSinkProperty = "hwNotifySink";
const char* const cHookedProperty = "hwNotifyHooked";
const char* const cEditHookedProperty = "hwEditChangeHooked";

// Bits that GetControlStyle always reads from the widget itself.
constexpr uint32 cLiveBits = WS_CHILD | WS_VISIBLE | WS_DISABLED;

// The visible height of a combo box; the height it is created with is the
// extent of its drop-down list.
constexpr int cComboVisibleHeight = 21;
// The rows a drop-down list shows at most when its box was created no higher
// than itself, with no extent for the list given.
constexpr int cComboDefaultVisibleItems = 30;

// Nesting depth of the live ControlNotifySuppress_t objects. It is a count and not a flag, so the
// end of an inner scope does not switch notifications back on while an outer one still runs.
int g_suppress_notifications = 0;
// Not owned. Null selects the font-based metrics in GetTextMetrics.
const TextMetrics_t* g_text_metrics = nullptr;

// QGroupBox does not derive from QAbstractButton, yet a Win32 group box is a BUTTON with the
// BS_GROUPBOX type, so it needs its own test here.
bool IsButtonWidget(const QWidget* widget) {
  return qobject_cast<const QAbstractButton*>(widget) != nullptr || qobject_cast<const QGroupBox*>(widget) != nullptr;
}

ControlKind_t KindFromQtType(const QWidget* widget) {
  if (IsButtonWidget(widget)) return eCK_button;
  if (qobject_cast<const QComboBox*>(widget)) return eCK_combo_box;
  if (qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QPlainTextEdit*>(widget) ||
      qobject_cast<const QTextEdit*>(widget))
    return eCK_edit;
  if (qobject_cast<const QLabel*>(widget)) return eCK_static;
  // QListWidget derives from QListView, so the list boxes made by CreateControlWindow pass this
  // test too.
  if (qobject_cast<const QListView*>(widget)) return eCK_list_box;
  if (qobject_cast<const QTableView*>(widget) || qobject_cast<const QTreeView*>(widget)) return eCK_list_view;
  return eCK_none;
}

// The style a plain Qt widget implies.
uint32 StyleFromQtType(const QWidget* widget) {
  uint32 style = 0;
  // Only the Tab bit counts: Qt::StrongFocus contains it and gives WS_TABSTOP, while
  // Qt::ClickFocus does not. This mirrors the policy that SetControlStyle sets.
  if (widget->focusPolicy() & Qt::TabFocus) style |= WS_TABSTOP;
  if (auto* push = qobject_cast<const QPushButton*>(widget)) {
    style |= push->isDefault() ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
  } else if (auto* check = qobject_cast<const QCheckBox*>(widget)) {
    style |= check->isTristate() ? BS_AUTO3STATE : BS_AUTOCHECKBOX;
  } else if (qobject_cast<const QRadioButton*>(widget)) {
    style |= BS_AUTORADIOBUTTON;
  } else if (qobject_cast<const QGroupBox*>(widget)) {
    style |= BS_GROUPBOX;
  } else if (auto* combo = qobject_cast<const QComboBox*>(widget)) {
    style |= combo->isEditable() ? CBS_DROPDOWN : CBS_DROPDOWNLIST;
  } else if (qobject_cast<const QLineEdit*>(widget)) {
    style |= ES_AUTOHSCROLL;
  } else if (qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QTextEdit*>(widget)) {
    // A multi-line Qt editor takes Enter itself.
    style |= ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL;
  } else if (auto* list = qobject_cast<const QListView*>(widget)) {
    if (list->selectionMode() == QAbstractItemView::MultiSelection) style |= LBS_MULTIPLESEL;
    if (list->selectionMode() == QAbstractItemView::ExtendedSelection) style |= LBS_EXTENDEDSEL;
  } else if (qobject_cast<const QTableView*>(widget) || qobject_cast<const QTreeView*>(widget)) {
    style |= LVS_REPORT;
  }
  return style;
}

bool IsReadOnlyEdit(const QWidget* widget) {
  if (auto* line = qobject_cast<const QLineEdit*>(widget)) return line->isReadOnly();
  if (auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return plain->isReadOnly();
  if (auto* rich = qobject_cast<const QTextEdit*>(widget)) return rich->isReadOnly();
  return false;
}

void SetReadOnlyEdit(QWidget* widget, bool read_only) {
  if (auto* line = qobject_cast<QLineEdit*>(widget)) line->setReadOnly(read_only);
  if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) plain->setReadOnly(read_only);
  if (auto* rich = qobject_cast<QTextEdit*>(widget)) rich->setReadOnly(read_only);
}

// Delivers to the nearest ancestor that has a sink and stops there. The search begins at the
// parent, so a sink set on the control itself is not asked, and it does not end at a top-level
// window: a dialog without a sink passes the code on to its parent widget. With no sink on the way
// up, the notification is dropped.
void Notify(QWidget* control, uint16 code) {
  for (QWidget* window = control->parentWidget(); window != nullptr; window = window->parentWidget()) {
    if (ControlNotifySink_t* sink = GetControlNotifySink(window)) {
      sink->ControlNotify(control, GetControlId(control), code);
      return;
    }
  }
}

void HookComboEditChange(QComboBox* combo) {
  // A box without an edit field returns unmarked, so that a later call can still hook it once
  // SetControlStyle has made it editable. The mark keeps a repeated call from connecting twice and
  // sending CBN_EDITCHANGE twice per keystroke.
  if (combo->property(cEditHookedProperty).toBool() || combo->lineEdit() == nullptr) return;
  combo->setProperty(cEditHookedProperty, true);
  // textEdited reports typing by the user but not texts set by code, so SetWindowText on a combo
  // box sends no CBN_EDITCHANGE.
  QObject::connect(combo->lineEdit(), &QLineEdit::textEdited, combo, [combo](const QString&) {
    Notify(combo, CBN_EDITCHANGE);
  });
}

// A combo box that reports its drop-down list opening and closing, which
// QComboBox does not signal. The list may close without hidePopup (a click
// outside it), so the closing is taken from the list window's Hide.
class ControlComboBox_t : public QComboBox {
 public:
  explicit ControlComboBox_t(QWidget* parent) : QComboBox(parent) {}
  void showPopup() override {
    m_dropped = true;
    // Sent before the base class opens the list, so the owner can still fill or change the items
    // in its handler and have the list open with them.
    Notify(this, CBN_DROPDOWN);
    QComboBox::showPopup();
    QWidget* list_window = view() ? view()->window() : nullptr;
    // A view that sits in the combo box's own window is not watched, because hiding that window
    // would be taken for the list closing. The filter goes on once for each new list window.
    if (list_window != nullptr && list_window != window() && list_window != m_watched) {
      list_window->installEventFilter(this);
      m_watched = list_window;
    }
    // A list that could not open (nothing to show) has closed already.
    if (list_window == nullptr || !list_window->isVisible()) ClosedUp();
  }
  void hidePopup() override {
    // Hiding the list normally raises the Hide event, so eventFilter may already have called
    // ClosedUp when the next line calls it again. The m_dropped test makes the second call do
    // nothing.
    QComboBox::hidePopup();
    ClosedUp();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == m_watched && event->type() == QEvent::Hide) ClosedUp();
    return QComboBox::eventFilter(watched, event);
  }

 private:
  void ClosedUp() {
    // Several paths end here: hidePopup, the Hide event and a list that failed to open. The flag
    // lets one CBN_CLOSEUP through for an opened list, and it is cleared before Notify so that an
    // owner closing the list from its handler does not cause another.
    if (!m_dropped) return;
    m_dropped = false;
    Notify(this, CBN_CLOSEUP);
  }

  bool m_dropped = false;
  // Used only for pointer comparison, never dereferenced or owned.
  QWidget* m_watched = nullptr;
};

// An auto radio button stays checked when clicked again and clears the other
// radio buttons of its WS_GROUP run among its siblings.
void CheckAutoRadioButton(QRadioButton* radio) {
  // Auto-exclusion is off for radio buttons made by CreateControlWindow, so Qt toggles a checked
  // one off when it is clicked again. This puts the check back.
  radio->setChecked(true);
  QWidget* parent = radio->parentWidget();
  if (parent == nullptr) return;
  QList<QWidget*> siblings;
  for (QObject* child : parent->children()) {
    QWidget* widget = qobject_cast<QWidget*>(child);
    if (widget != nullptr && !widget->isWindow()) siblings.append(widget);
  }
  // Walks back to the start of the run, which is the nearest sibling with WS_GROUP or else the
  // first sibling. For siblings A (WS_GROUP), B, C, D (WS_GROUP) and a click on C, first goes from
  // 2 to 0, and the loop below clears A and B and ends at D.
  int first = siblings.indexOf(radio);
  while (first > 0 && !(GetControlStyle(siblings[first]) & WS_GROUP)) --first;
  for (int i = first; i < siblings.size(); ++i) {
    // The run's first member usually has WS_GROUP itself, so the test must skip it or the loop
    // would end at once. Siblings that are not radio buttons do not end the run.
    if (i > first && (GetControlStyle(siblings[i]) & WS_GROUP)) break;
    auto* other = qobject_cast<QRadioButton*>(siblings[i]);
    // setChecked emits toggled but not clicked, so the cleared buttons send no BN_CLICKED.
    if (other != nullptr && other != radio) other->setChecked(false);
  }
}

std::string ToStdString(const QString& text) { return text.toUtf8().toStdString(); }

// A check box whose style is not an auto style keeps its state on a click:
// the owner hears BN_CLICKED and sets the state itself. Qt's check box flips
// itself first, so an owner that flips it too would undo the click.
class FrameworkCheckBox_t : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  void nextCheckState() override {
    // The style is read at each click, so a later SetControlStyle that changes the button type
    // takes effect without replacing the widget. Returning early leaves the state alone, but Qt
    // still emits clicked, and the owner still gets BN_CLICKED.
    uint32 type = ButtonType(GetControlStyle(this));
    if (type == BS_CHECKBOX || type == BS_3STATE) return;
    QCheckBox::nextCheckState();
  }
};

}  // namespace

// ---- Pure rules ----------------------------------------------------------------

const char* ControlKindClassName(ControlKind_t kind) {
  switch (kind) {
    case eCK_button: return "BUTTON";
    case eCK_combo_box: return "COMBOBOX";
    case eCK_edit: return "EDIT";
    case eCK_static: return "STATIC";
    case eCK_list_box: return "LISTBOX";
    case eCK_list_view: return "SysListView32";
    case eCK_none: break;
  }
  return "";
}

ControlKind_t ControlKindFromClassName(const char* class_name) {
  if (class_name == nullptr) return eCK_none;
  for (ControlKind_t kind : {eCK_button, eCK_combo_box, eCK_edit, eCK_static, eCK_list_box, eCK_list_view}) {
    // Case is ignored, as with Win32 class names: "Button" and "BUTTON" both give eCK_button.
    if (strcasecmp(class_name, ControlKindClassName(kind)) == 0) return kind;
  }
  return eCK_none;
}

bool EditWantsReturn(ControlKind_t kind, uint32 style) {
  return kind == eCK_edit && (style & ES_MULTILINE) != 0 && (style & ES_WANTRETURN) != 0;
}

int CopyClassName(const char* class_name, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  if (class_name == nullptr) class_name = "";
  int length = (int)std::strlen(class_name);
  // Keeps one byte for the terminator. "SysListView32" has 13 characters; with size 8 the length
  // becomes 7, the buffer holds "SysList" and 7 is returned, so the result is the copied length
  // and not the full one.
  if (length > size - 1) length = size - 1;
  std::memcpy(buffer, class_name, (size_t)length);
  buffer[length] = '\0';
  return length;
}

int32 DialogUnitsToPixels(int32 units, int32 base_unit, int32 units_per_base) {
  if (units_per_base == 0) return 0;
  // MulDiv: rounded to nearest, halves away from zero.
  int64 product = (int64)units * base_unit;
  // Adding half the divisor before the truncating division rounds to nearest. With 7 units, base 6
  // and 4 units per base, the product is 42 and (42 + 2) / 4 gives 11 for the exact 10.5. For -7
  // units the sign is taken off first, giving -11. The 64-bit product cannot overflow.
  int64 half = units_per_base / 2;
  int64 result = product >= 0 ? (product + half) / units_per_base : -((-product + half) / units_per_base);
  return (int32)result;
}

void ReferenceTextMetrics_t::TextExtent(const char* text, int32& width, int32& height) const {
  // Counts bytes, not characters: "abc" is 18 wide, and a character of two UTF-8 bytes counts as
  // 12. The result depends on no installed font.
  width = text ? 6 * (int32)std::strlen(text) : 0;
  height = 13;
}

// ---- Widgets ---------------------------------------------------------------------

ControlKind_t GetControlKind(const QWidget* widget) {
  if (widget == nullptr) return eCK_none;
  QVariant stored = widget->property(cKindProperty);
  // A stored kind wins over the Qt type, so a widget of any class can be declared a control of a
  // given kind through SetControlKind.
  if (stored.isValid()) return (ControlKind_t)stored.toUInt();
  return KindFromQtType(widget);
}

const char* GetControlClassName(const QWidget* widget) { return ControlKindClassName(GetControlKind(widget)); }

int GetControlClassName(const QWidget* widget, char* buffer, int size) {
  return CopyClassName(GetControlClassName(widget), buffer, size);
}

uint32 GetControlStyle(const QWidget* widget) {
  if (widget == nullptr) return 0;
  QVariant stored = widget->property(cStyleProperty);
  // The stored or derived style is only the base. The bits that can change behind its back are
  // removed and rebuilt below from the widget, so setVisible, setEnabled or setReadOnly called
  // directly still shows in the answer.
  uint32 style = stored.isValid() ? stored.toUInt() : StyleFromQtType(widget);
  style &= ~cLiveBits;
  if (widget->parentWidget() != nullptr) {
    style |= WS_CHILD;
    // isVisibleTo ignores whether the parent itself is shown, so a control in a hidden dialog
    // keeps WS_VISIBLE, as the Win32 style bit does.
    if (widget->isVisibleTo(widget->parentWidget())) style |= WS_VISIBLE;
  } else if (widget->isVisible()) {
    style |= WS_VISIBLE;
  }
  // This attribute marks a widget that was disabled itself. isEnabled would also be false for a
  // control whose parent is disabled, and WS_DISABLED would then spread to all children.
  if (widget->testAttribute(Qt::WA_ForceDisabled)) style |= WS_DISABLED;
  if (GetControlKind(widget) == eCK_edit) {
    style &= ~ES_READONLY;
    if (IsReadOnlyEdit(widget)) style |= ES_READONLY;
  }
  return style;
}

bool HasControlStyle(const QWidget* widget, uint32 bits) { return (GetControlStyle(widget) & bits) == bits; }

void SetControlKind(QWidget* widget, ControlKind_t kind, uint32 style) {
  ASSERT(widget != nullptr);
  if (widget == nullptr) return;
  // The kind must be stored before the style, because SetControlStyle asks GetControlKind which
  // settings to apply.
  widget->setProperty(cKindProperty, (uint)kind);
  SetControlStyle(widget, style);
}

void SetControlStyle(QWidget* widget, uint32 style) {
  ASSERT(widget != nullptr);
  if (widget == nullptr) return;
  // The new style replaces the stored one whole, so to change one bit, start from GetControlStyle.
  // WS_DISABLED is applied on the next line; WS_VISIBLE and WS_CHILD have no effect here, and
  // showing the widget is left to the caller.
  widget->setProperty(cStyleProperty, (uint)(style & ~cLiveBits));
  widget->setEnabled((style & WS_DISABLED) == 0);
  ControlKind_t kind = GetControlKind(widget);
  switch (kind) {
    case eCK_edit:
      SetReadOnlyEdit(widget, (style & ES_READONLY) != 0);
      break;
    case eCK_button:
      if (auto* push = qobject_cast<QPushButton*>(widget)) {
        // The framework decides what Enter does; Qt's dialog default must not.
        push->setAutoDefault(false);
        push->setDefault(ButtonType(style) == BS_DEFPUSHBUTTON);
      } else if (auto* check = qobject_cast<QCheckBox*>(widget)) {
        check->setTristate(ButtonType(style) == BS_3STATE || ButtonType(style) == BS_AUTO3STATE);
      }
      break;
    case eCK_combo_box:
      if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        bool editable = IsEditableComboStyle(style);
        if (combo->isEditable() != editable) combo->setEditable(editable);
        // setEditable creates the edit field, so a box that turns editable after its notifications
        // were hooked has to be connected here. During creation the mark is not set yet, and
        // HookControlNotifications does it later.
        if (editable && widget->property(cHookedProperty).toBool()) HookComboEditChange(combo);
      }
      break;
    case eCK_list_box:
      if (auto* list = qobject_cast<QListView*>(widget)) {
        // LBS_MULTIPLESEL wins when both selection bits are set; with neither, the list is
        // single-selection.
        list->setSelectionMode((style & LBS_MULTIPLESEL)   ? QAbstractItemView::MultiSelection
                               : (style & LBS_EXTENDEDSEL) ? QAbstractItemView::ExtendedSelection
                                                           : QAbstractItemView::SingleSelection);
      }
      break;
    default:
      break;
  }
  // Every control but a static or a group box takes the focus by a click;
  // which of them Tab reaches is the framework's navigation, not Qt's.
  bool focusable = kind == eCK_edit || kind == eCK_combo_box || kind == eCK_list_box || kind == eCK_list_view ||
                   (kind == eCK_button && ButtonType(style) != BS_GROUPBOX);
  // Qt's own Tab order (modal dialogs) follows WS_TABSTOP.
  widget->setFocusPolicy(!focusable ? Qt::NoFocus : (style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
}

void SetControlId(QWidget* widget, int id) {
  ASSERT(widget != nullptr);
  if (widget != nullptr) widget->setProperty(cIdProperty, id);
}

int GetControlId(const QWidget* widget) {
  if (widget == nullptr) return 0;
  // A widget with no stored id answers 0, so looking for id 0 with FindControlById finds the first
  // child that was given none.
  return widget->property(cIdProperty).toInt();
}

QWidget* FindControlById(const QWidget* parent, int id) {
  if (parent == nullptr) return nullptr;
  // Looks at direct children only, not at deeper descendants, and passes over child dialogs. When
  // ids repeat, the first in child order is returned.
  for (QObject* child : parent->children()) {
    QWidget* widget = qobject_cast<QWidget*>(child);
    if (widget != nullptr && !widget->isWindow() && GetControlId(widget) == id) return widget;
  }
  return nullptr;
}

QWidget* CreateControlWindow(const char* class_name, const char* text, uint32 style, uint32 ex_style, int x,
                             int y, int width, int height, QWidget* parent, int id) {
  // An unknown class name and the list view class both end in a null return with nothing
  // allocated. Otherwise the widget belongs to the parent, as usual in Qt; with a null parent the
  // caller owns it.
  ControlKind_t kind = ControlKindFromClassName(class_name);
  QWidget* widget = nullptr;
  switch (kind) {
    case eCK_button:
      switch (ButtonType(style)) {
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_3STATE:
        case BS_AUTO3STATE:
          widget = new FrameworkCheckBox_t(parent);
          break;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON: {
          auto* radio = new QRadioButton(parent);
          // Win32 groups radio buttons by WS_GROUP, not by parent.
          radio->setAutoExclusive(false);
          widget = radio;
          break;
        }
        case BS_GROUPBOX:
          widget = new QGroupBox(parent);
          // A group box only frames its neighbours: clicks go through it.
          widget->setAttribute(Qt::WA_TransparentForMouseEvents);
          break;
        default:
          widget = new QPushButton(parent);
          break;
      }
      break;
    case eCK_combo_box: {
      auto* combo = new ControlComboBox_t(parent);
      // Otherwise Enter in an editable box would add the typed text to the list as a new item.
      combo->setInsertPolicy(QComboBox::NoInsert);
      widget = combo;
      break;
    }
    case eCK_edit:
      if (style & ES_MULTILINE) {
        auto* plain = new QPlainTextEdit(parent);
        plain->setLineWrapMode((style & (ES_AUTOHSCROLL | WS_HSCROLL)) ? QPlainTextEdit::NoWrap
                                                                      : QPlainTextEdit::WidgetWidth);
        plain->setVerticalScrollBarPolicy((style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        plain->setHorizontalScrollBarPolicy((style & WS_HSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        // Tab leaves the editor for the next control instead of inserting a tab character.
        plain->setTabChangesFocus(true);
        if (!(ex_style & WS_EX_CLIENTEDGE) && !(style & WS_BORDER)) plain->setFrameShape(QFrame::NoFrame);
        widget = plain;
      } else {
        auto* line = new QLineEdit(parent);
        line->setFrame((ex_style & WS_EX_CLIENTEDGE) || (style & WS_BORDER));
        widget = line;
      }
      break;
    case eCK_static:
      widget = new QLabel(parent);
      break;
    case eCK_list_box:
      widget = new QListWidget(parent);
      break;
    case eCK_list_view:
    case eCK_none:
      return nullptr;
  }
  SetControlKind(widget, kind, style);
  SetControlId(widget, id);
  // The text is set before the signals are hooked, so the initial text of an edit sends no
  // EN_CHANGE to an owner that may still be creating its controls.
  if (kind != eCK_combo_box && text != nullptr) SetWindowText(widget, text);
  if (kind == eCK_combo_box) {
    // The created height is the drop-down list's extent; the box itself has
    // the standard height and shows as many items as fit in the rest. A box
    // created at its own height gave no extent: its list is not cut to one
    // row but shows the default number.
    auto* combo = static_cast<QComboBox*>(widget);
    int item_height = combo->fontMetrics().height() + 2;
    // With a font height of 13 an item takes 15, so a created height of 121 leaves 100 for the
    // list and shows 6 items. A height of 25 leaves 4, which gives 0 and is raised to 1 below. A
    // height of 21 or less gets the default count.
    int items = (height - cComboVisibleHeight) / (item_height > 0 ? item_height : 1);
    if (height <= cComboVisibleHeight) items = cComboDefaultVisibleItems;
    combo->setMaxVisibleItems(items < 1 ? 1 : items);
    if (height > cComboVisibleHeight) height = cComboVisibleHeight;
  }
  widget->setGeometry(x, y, width < 0 ? 0 : width, height < 0 ? 0 : height);
  HookControlNotifications(widget);
  if (style & WS_VISIBLE) widget->show();
  return widget;
}

// ---- Window texts ------------------------------------------------------------------

std::string GetWindowText(const QWidget* widget) {
  if (widget == nullptr) return std::string();
  if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return ToStdString(button->text());
  if (auto* group = qobject_cast<const QGroupBox*>(widget)) return ToStdString(group->title());
  if (auto* label = qobject_cast<const QLabel*>(widget)) return ToStdString(label->text());
  if (auto* line = qobject_cast<const QLineEdit*>(widget)) return ToStdString(line->text());
  if (auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) {
    QString text = plain->toPlainText();
    // Win32 edit texts separate lines with CR LF, Qt with LF alone. SetWindowText converts the
    // other way, so a text read here can be written back without doubled line ends.
    text.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    return ToStdString(text);
  }
  if (auto* rich = qobject_cast<const QTextEdit*>(widget)) {
    QString text = rich->toPlainText();
    text.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    return ToStdString(text);
  }
  if (auto* combo = qobject_cast<const QComboBox*>(widget)) {
    if (combo->isEditable()) return ToStdString(combo->currentText());
    // A list-only box has no text of its own: it answers the selected item's text, or an empty
    // text when nothing is selected.
    return combo->currentIndex() >= 0 ? ToStdString(combo->itemText(combo->currentIndex())) : std::string();
  }
  return ToStdString(widget->windowTitle());
}

bool SetWindowText(QWidget* widget, const char* text) {
  if (widget == nullptr) return false;
  QString value = QString::fromUtf8(text ? text : "");
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    button->setText(value);
  } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
    group->setTitle(value);
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setText(value);
  } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
    line->setText(value);
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
    value.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    plain->setPlainText(value);
  } else if (auto* rich = qobject_cast<QTextEdit*>(widget)) {
    value.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    rich->setPlainText(value);
  } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
    // Only an edit field holds a text of its own; a list-only box ignores it.
    if (combo->isEditable()) combo->setEditText(value);
  } else {
    widget->setWindowTitle(value);
  }
  return true;
}

bool SetEditSelection(QWidget* widget, int first, int last) {
  // A list-only combo box has no line edit, so widget becomes null here, the casts below fail and
  // the function returns false.
  if (auto* combo = qobject_cast<QComboBox*>(widget)) widget = combo->lineEdit();
  if (auto* line = qobject_cast<QLineEdit*>(widget)) {
    int length = line->text().size();
    if (first < 0) {
      line->deselect();
      return true;
    }
    // A negative last means the end of the text, so 0 and -1 select everything. With 5 characters,
    // 3 and 99 become 3 and 5, a selection of 2 characters; 4 and 1 are swapped to 1 and 4. The
    // character at last is not included.
    if (last < 0 || last > length) last = length;
    if (first > length) first = length;
    if (first > last) std::swap(first, last);
    line->setSelection(first, last - first);
    return true;
  }
  if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
    QTextCursor cursor = plain->textCursor();
    // characterCount includes the final paragraph separator, which cannot be selected; an empty
    // document thus has length 0.
    int length = plain->document()->characterCount() - 1;
    if (first < 0) {
      cursor.clearSelection();
    } else {
      if (last < 0 || last > length) last = length;
      if (first > length) first = length;
      if (first > last) std::swap(first, last);
      // The first call places both anchor and cursor, the second moves only the cursor and so
      // spans the selection. textCursor returned a copy, so nothing changes on screen until
      // setTextCursor.
      cursor.setPosition(first);
      cursor.setPosition(last, QTextCursor::KeepAnchor);
    }
    plain->setTextCursor(cursor);
    plain->ensureCursorVisible();
    return true;
  }
  return false;
}

// ---- Notifications ---------------------------------------------------------------------

void SetControlNotifySink(QWidget* window, ControlNotifySink_t* sink) {
  ASSERT(window != nullptr);
  if (window == nullptr) return;
  // Only the address is kept. The sink must outlive its use by the window, or be taken off by
  // passing null, after which Notify goes on to the next ancestor.
  window->setProperty(cSinkProperty, QVariant::fromValue((qulonglong)(uintptr_t)sink));
}

ControlNotifySink_t* GetControlNotifySink(const QWidget* window) {
  if (window == nullptr) return nullptr;
  return (ControlNotifySink_t*)(uintptr_t)window->property(cSinkProperty).toULongLong();
}

void HookControlNotifications(QWidget* control) {
  // Calling this twice is harmless. A type with no branch below, such as a label or a group box,
  // is marked as hooked but sends nothing.
  if (control == nullptr || control->property(cHookedProperty).toBool()) return;
  control->setProperty(cHookedProperty, true);
  if (auto* radio = qobject_cast<QRadioButton*>(control)) {
    QObject::connect(radio, &QAbstractButton::clicked, radio, [radio](bool) {
      // The run is settled before the owner is told, so a handler that reads the buttons sees
      // their final states. A radio button without the auto style is left to its owner.
      if (ButtonType(GetControlStyle(radio)) == BS_AUTORADIOBUTTON) CheckAutoRadioButton(radio);
      Notify(radio, BN_CLICKED);
    });
  } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    QObject::connect(button, &QAbstractButton::clicked, button, [button](bool) { Notify(button, BN_CLICKED); });
  } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
    // activated fires for a choice by the user, even of the item already selected, and not for
    // setCurrentIndex.
    QObject::connect(combo, &QComboBox::activated, combo, [combo](int) {
      if (!AreControlNotificationsSuppressed()) Notify(combo, CBN_SELCHANGE);
    });
    HookComboEditChange(combo);
  } else if (auto* line = qobject_cast<QLineEdit*>(control)) {
    // textChanged also fires when code sets a different text, so SetWindowText on a hooked edit
    // sends EN_CHANGE, and a ControlNotifySuppress_t does not hold it back.
    QObject::connect(line, &QLineEdit::textChanged, line, [line](const QString&) { Notify(line, EN_CHANGE); });
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(control)) {
    QObject::connect(plain, &QPlainTextEdit::textChanged, plain, [plain]() { Notify(plain, EN_CHANGE); });
  } else if (auto* list = qobject_cast<QListWidget*>(control)) {
    // This signal also fires when code changes the selection. A caller that must not trigger
    // LBN_SELCHANGE holds a ControlNotifySuppress_t meanwhile. Double clicks come from the user,
    // so the hook below checks only LBS_NOTIFY.
    QObject::connect(list, &QListWidget::itemSelectionChanged, list, [list]() {
      if (!AreControlNotificationsSuppressed() && HasControlStyle(list, LBS_NOTIFY)) Notify(list, LBN_SELCHANGE);
    });
    QObject::connect(list, &QListWidget::itemDoubleClicked, list, [list](QListWidgetItem*) {
      if (HasControlStyle(list, LBS_NOTIFY)) Notify(list, LBN_DBLCLK);
    });
  }
}

ControlNotifySuppress_t::ControlNotifySuppress_t() { ++g_suppress_notifications; }
ControlNotifySuppress_t::~ControlNotifySuppress_t() { --g_suppress_notifications; }
bool AreControlNotificationsSuppressed() { return g_suppress_notifications > 0; }

// ---- Text metrics ------------------------------------------------------------------------

namespace {

class FontTextMetrics_t : public TextMetrics_t {
 public:
  void TextExtent(const char* text, int32& width, int32& height) const override {
    QFontMetrics metrics(DefaultGuiFont());
    width = metrics.horizontalAdvance(QString::fromUtf8(text ? text : ""));
    height = metrics.height();
  }
  int32 DialogBaseUnitX() const override {
    // The average width of the letters, rounded, as the dialog manager takes it.
    QFontMetrics metrics(DefaultGuiFont());
    int32 width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The string has 52 letters, so width / 26 is twice the average, and adding 1 before halving
    // rounds it. A width of 338 gives 13 and then 7 for the exact 6.5.
    return (width / 26 + 1) / 2;
  }
  int32 DialogBaseUnitY() const override { return QFontMetrics(DefaultGuiFont()).height(); }
};

}  // namespace

QFont DefaultGuiFont() {
  QFont font = QApplication::font();
  // Family and other attributes follow the application font, but the size is fixed, so dialog
  // units do not grow with the application's font size.
  font.setPointSize(8);
  return font;
}

const TextMetrics_t& GetTextMetrics() {
  static const FontTextMetrics_t s_font_metrics;
  return g_text_metrics ? *g_text_metrics : s_font_metrics;
}

// The object is not copied and must live until it is replaced; null returns to the font metrics.
void SetTextMetrics(const TextMetrics_t* metrics) { g_text_metrics = metrics; }

// A base unit spans 4 horizontal or 8 vertical dialog units. With bases 6 and 13, 50 units across
// give 75 pixels, and 14 units down give 182 / 8 = 22.75, rounded to 23.
int32 DialogUnitsToPixelsX(int32 units) { return DialogUnitsToPixels(units, GetTextMetrics().DialogBaseUnitX(), 4); }
int32 DialogUnitsToPixelsY(int32 units) { return DialogUnitsToPixels(units, GetTextMetrics().DialogBaseUnitY(), 8); }
