// The control-kind facade: the pure rules, the widget each class and style
// creates and the style it reports back (live bits included), the kinds of
// plain Qt widgets, window texts, auto radio groups and the notifications that
// reach a window's sink.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "qtfixture.h"
#include "win32support/ui/controlkind.h"

namespace {

// ---- Pure rules -----------------------------------------------------------------

TEST(ControlKindRules, ClassNamesKindsAndBuffers) {
  // Mixed spellings show that the lookup ignores case. The last two rows are names without a kind,
  // which must give eCK_none rather than a default.
  struct {
    const char* name;
    ControlKind_t kind;
  } names[] = {{"BUTTON", eCK_button},   {"button", eCK_button},       {"ComboBox", eCK_combo_box},
               {"EDIT", eCK_edit},       {"STATIC", eCK_static},       {"LISTBOX", eCK_list_box},
               {"sysListView32", eCK_list_view}, {"mdiclient", eCK_none}, {"", eCK_none}};
  for (const auto& n : names) EXPECT_EQ(n.kind, ControlKindFromClassName(n.name)) << n.name;
  EXPECT_EQ(eCK_none, ControlKindFromClassName(nullptr));
  // The reverse direction gives one fixed spelling, whatever case the name was looked up with.
  EXPECT_STREQ("SysListView32", ControlKindClassName(eCK_list_view));
  EXPECT_STREQ("", ControlKindClassName(eCK_none));

  // GetClassName: at most size - 1 characters and the terminator.
  char buffer[10];
  // The return value counts the characters copied without the terminator: a size of 6 holds the
  // five of "COMBO" and the zero.
  EXPECT_EQ(5, CopyClassName("COMBOBOX", buffer, 6));
  EXPECT_STREQ("COMBO", buffer);
  EXPECT_EQ(8, CopyClassName("COMBOBOX", buffer, 10));
  EXPECT_STREQ("COMBOBOX", buffer);
  // Thirteen characters do not fit into 10, so nine are kept and the tenth place takes the
  // terminator.
  EXPECT_EQ(9, CopyClassName("SysListView32", buffer, 10));
  EXPECT_STREQ("SysListVi", buffer);
  // Without room even for the terminator, or without a buffer, nothing is copied and the answer is
  // 0.
  EXPECT_EQ(0, CopyClassName("EDIT", buffer, 0));
  EXPECT_EQ(0, CopyClassName("EDIT", nullptr, 10));
}

TEST(ControlKindRules, EnterBelongsOnlyToAMultiLineEditThatWantsIt) {
  EXPECT_TRUE(EditWantsReturn(eCK_edit, ES_MULTILINE | ES_WANTRETURN));
  EXPECT_FALSE(EditWantsReturn(eCK_edit, ES_MULTILINE));
  EXPECT_FALSE(EditWantsReturn(eCK_edit, ES_WANTRETURN));  // a single line cannot take a line break
  // Style bits mean something only together with the kind, so the same bits on a combo box do not
  // count.
  EXPECT_FALSE(EditWantsReturn(eCK_combo_box, ES_MULTILINE | ES_WANTRETURN));
  EXPECT_TRUE(IsEditableComboStyle(CBS_DROPDOWN | CBS_SORT));
  EXPECT_FALSE(IsEditableComboStyle(CBS_DROPDOWNLIST));
  EXPECT_FALSE(IsEditableComboStyle(CBS_SIMPLE));
  // The window style bits are masked off, leaving just the button type to compare.
  EXPECT_EQ(BS_AUTORADIOBUTTON, ButtonType(WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON));
}

TEST(ControlKindRules, DialogUnitsRoundToNearest) {
  struct {
    // The result is units * base / per with halves rounded away from zero: 7 * 6 / 4 = 10.5 gives
    // 11 and -10.5 gives -11, while 103 * 13 / 8 = 167.375 gives 167.
    int32 units, base, per, pixels;
  } cases[] = {{7, 6, 4, 11},  {-7, 6, 4, -11}, {2, 6, 4, 3},     {1, 6, 4, 2},
               {14, 13, 8, 23}, {8, 13, 8, 13}, {243, 6, 4, 365}, {103, 13, 8, 167}};
  for (const auto& c : cases)
    EXPECT_EQ(c.pixels, DialogUnitsToPixels(c.units, c.base, c.per)) << c.units << " * " << c.base << " / " << c.per;
  // A zero divisor answers 0 instead of dividing.
  EXPECT_EQ(0, DialogUnitsToPixels(5, 6, 0));

  ReferenceTextMetrics_t reference;
  // Only the address of a local object is handed over, so it has to be taken back before the test
  // returns; otherwise later tests would measure through a dangling pointer.
  SetTextMetrics(&reference);
  // The reference metrics give the bases 6 and 13, so these match the last two rows of the table:
  // 243 * 6 / 4 and 103 * 13 / 8.
  EXPECT_EQ(365, DialogUnitsToPixelsX(243));
  EXPECT_EQ(167, DialogUnitsToPixelsY(103));
  int32 width = 0, height = 0;
  GetTextMetrics().TextExtent("Cancel", width, height);
  // Six characters of 6 pixels each, one line of 13 pixels.
  EXPECT_EQ(36, width);
  EXPECT_EQ(13, height);
  SetTextMetrics(nullptr);
}

// ---- Widgets ---------------------------------------------------------------------------

struct CreateCase {
  const char* class_name;
  uint32 style;
  uint32 ex_style;
  // Null skips the class check. The check uses inherits(), so a subclass of the named class passes
  // as well.
  const char* qt_class;  // the widget's Qt class
};

TEST(ControlKindWidgets, EachClassAndStyleCreatesItsWidgetAndReportsItsStyle) {
  const CreateCase cases[] = {
      {"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, 0, "QPushButton"},
      {"BUTTON", WS_TABSTOP | BS_DEFPUSHBUTTON, 0, "QPushButton"},
      {"BUTTON", WS_TABSTOP | BS_AUTOCHECKBOX, 0, "QCheckBox"},
      {"BUTTON", BS_AUTO3STATE, 0, "QCheckBox"},
      {"BUTTON", WS_GROUP | WS_TABSTOP | BS_AUTORADIOBUTTON, 0, "QRadioButton"},
      {"BUTTON", WS_TABSTOP | BS_GROUPBOX, 0, "QGroupBox"},
      {"COMBOBOX", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN, 0, nullptr},
      {"COMBOBOX", WS_TABSTOP | CBS_DROPDOWNLIST | CBS_SORT, 0, nullptr},
      {"EDIT", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, "QLineEdit"},
      {"EDIT", WS_TABSTOP | ES_MULTILINE | ES_WANTRETURN | ES_READONLY, 0, "QPlainTextEdit"},
      {"STATIC", 0, 0, "QLabel"},
      {"listbox", WS_TABSTOP | LBS_NOTIFY | LBS_MULTIPLESEL, 0, "QListWidget"},
  };
  QWidget parent;
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(std::string(c.class_name) + " " + std::to_string(c.style));
    QWidget* widget =
        CreateControlWindow(c.class_name, "Label", WS_CHILD | WS_VISIBLE | c.style, c.ex_style, 5, 6, 70, 20, &parent, 42);
    // Stops the test at once, because every following line dereferences the widget.
    ASSERT_NE(nullptr, widget);
    if (c.qt_class != nullptr) {
      EXPECT_TRUE(widget->inherits(c.qt_class));
    }
    EXPECT_EQ(ControlKindFromClassName(c.class_name), GetControlKind(widget));
    EXPECT_EQ(42, GetControlId(widget));
    EXPECT_EQ(widget, FindControlById(&parent, 42));
    // Only the position is compared: a combo box does not take the requested height, as the checks
    // after the loop show.
    EXPECT_EQ(QRect(5, 6, 70, 20).topLeft(), widget->geometry().topLeft());
    uint32 style = GetControlStyle(widget);
    // The parent is never shown, so WS_VISIBLE stands for the widget's own state and not for being
    // on screen.
    EXPECT_EQ(WS_CHILD | WS_VISIBLE | c.style, style);
    // Live bits come from the widget.
    widget->setEnabled(false);
    widget->hide();
    // Disabling adds WS_DISABLED and hiding removes WS_VISIBLE, while the bits given at creation
    // must survive both.
    EXPECT_EQ(WS_CHILD | WS_DISABLED | c.style, GetControlStyle(widget));
    // The next case reuses id 42 under the same parent, so this widget has to be gone before
    // FindControlById looks for the new one.
    delete widget;
  }
  // The creation height of a combo box is its drop-down extent, not its height.
  QWidget* combo = CreateControlWindow("COMBOBOX", nullptr, WS_CHILD | CBS_DROPDOWNLIST, 0, 0, 0, 80, 599, &parent, 1);
  EXPECT_EQ(21, combo->height());
  // Qt's own default is 10 rows, so a larger number shows that the extent of 599 was turned into
  // rows.
  EXPECT_GT(static_cast<QComboBox*>(combo)->maxVisibleItems(), 10);
  // Created at the box's own height (or lower) no extent was given: the list
  // shows its rows instead of one.
  for (int height : {12, 21}) {
    // 21 is exactly the height of the closed box and 12 lies below it, so neither leaves any
    // pixels for the list.
    QWidget* flat = CreateControlWindow("COMBOBOX", nullptr, WS_CHILD | CBS_DROPDOWN, 0, 0, 0, 80, height, &parent, 5);
    EXPECT_GE(static_cast<QComboBox*>(flat)->maxVisibleItems(), 20) << height;
    delete flat;
  }
  // An extent of a row and a half still shows one row.
  QWidget* short_list =
      CreateControlWindow("COMBOBOX", nullptr, WS_CHILD | CBS_DROPDOWN, 0, 0, 0, 80,
                          21 + static_cast<QComboBox*>(combo)->fontMetrics().height() * 3 / 2, &parent, 6);
  // After the 21 pixels of the box, one and a half rows remain; the half row is dropped.
  EXPECT_EQ(1, static_cast<QComboBox*>(short_list)->maxVisibleItems());
  delete short_list;
  // Editability and read-only state are applied to the widget.
  QWidget* editable = CreateControlWindow("COMBOBOX", nullptr, WS_CHILD | CBS_DROPDOWN, 0, 0, 0, 80, 100, &parent, 2);
  EXPECT_TRUE(static_cast<QComboBox*>(editable)->isEditable());
  QWidget* read_only = CreateControlWindow("EDIT", "x", WS_CHILD | ES_READONLY, 0, 0, 0, 80, 20, &parent, 3);
  EXPECT_TRUE(static_cast<QLineEdit*>(read_only)->isReadOnly());
  // The new style replaces the old one as a whole, so leaving ES_READONLY out makes the field
  // editable again.
  SetControlStyle(read_only, WS_CHILD | WS_TABSTOP);
  EXPECT_FALSE(static_cast<QLineEdit*>(read_only)->isReadOnly());
  EXPECT_EQ(nullptr, CreateControlWindow("mdiclient", nullptr, WS_CHILD, 0, 0, 0, 1, 1, &parent, 4));
}

TEST(ControlKindWidgets, PlainQtWidgetsGetTheKindTheirTypeStandsFor) {
  QWidget parent;
  // These widgets do not come from CreateControlWindow, so their kind and style have to be derived
  // from the Qt type and its current properties.
  auto* line = new QLineEdit(&parent);
  auto* plain = new QPlainTextEdit(&parent);
  auto* check = new QCheckBox(&parent);
  check->setTristate(true);
  auto* label = new QLabel(&parent);
  auto* combo = new QComboBox(&parent);
  combo->setEditable(true);
  auto* list = new QListWidget(&parent);
  list->setSelectionMode(QAbstractItemView::MultiSelection);

  EXPECT_STREQ("EDIT", GetControlClassName(line));
  EXPECT_EQ(WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, GetControlStyle(line));
  // Changed after the style was first read, to show that the style follows the property and is not
  // remembered.
  line->setReadOnly(true);
  EXPECT_TRUE(HasControlStyle(line, ES_READONLY));
  EXPECT_TRUE(HasControlStyle(plain, ES_MULTILINE | ES_WANTRETURN));
  // The tristate property alone separates a three-state box from an ordinary check box.
  EXPECT_EQ(BS_AUTO3STATE, ButtonType(GetControlStyle(check)));
  EXPECT_STREQ("STATIC", GetControlClassName(label));
  EXPECT_FALSE(HasControlStyle(label, WS_TABSTOP));
  EXPECT_TRUE(HasControlStyle(combo, CBS_DROPDOWN));
  // The edit field of an editable combo box is an edit of its own.
  EXPECT_STREQ("EDIT", GetControlClassName(combo->lineEdit()));
  EXPECT_TRUE(HasControlStyle(list, LBS_MULTIPLESEL));
  // A bare QWidget stands for no control, and null is answered the same way instead of being
  // dereferenced.
  EXPECT_EQ(eCK_none, GetControlKind(&parent));
  EXPECT_EQ(eCK_none, GetControlKind(nullptr));
}

TEST(ControlKindWidgets, WindowTextsAndEditSelections) {
  QWidget parent;
  QWidget* multi = CreateControlWindow("EDIT", nullptr, WS_CHILD | ES_MULTILINE | ES_WANTRETURN, 0, 0, 0, 80, 40,
                                       &parent, 1);
  EXPECT_TRUE(SetWindowText(multi, "one\r\ntwo"));
  // Qt stores a plain line feed; the carriage return is removed on the way in and put back when
  // the text is read.
  EXPECT_EQ("one\ntwo", static_cast<QPlainTextEdit*>(multi)->toPlainText().toStdString());
  EXPECT_EQ("one\r\ntwo", GetWindowText(multi));

  // A list-only box has no text of its own: its window text is that of the selected item, so the
  // caption passed here must not appear.
  QWidget* list_only = CreateControlWindow("COMBOBOX", "ignored", WS_CHILD | CBS_DROPDOWNLIST, 0, 0, 0, 80, 90,
                                           &parent, 2);
  auto* combo = static_cast<QComboBox*>(list_only);
  combo->addItems({"alpha", "beta"});
  // QComboBox selects the first item added to an empty box, so the selection is cleared to reach
  // the state without one.
  combo->setCurrentIndex(-1);
  EXPECT_EQ("", GetWindowText(list_only));
  combo->setCurrentIndex(1);
  EXPECT_EQ("beta", GetWindowText(list_only));

  QWidget* line = CreateControlWindow("EDIT", "abcdef", WS_CHILD, 0, 0, 0, 80, 20, &parent, 3);
  auto* edit = static_cast<QLineEdit*>(line);
  // The end is exclusive, so 1 to 4 selects "bcd".
  EXPECT_TRUE(SetEditSelection(line, 1, 4));
  EXPECT_EQ("bcd", edit->selectedText().toStdString());
  EXPECT_TRUE(SetEditSelection(line, 0, -1));
  EXPECT_EQ("abcdef", edit->selectedText().toStdString());
  // 5 and 2 are taken as 2 to 5, which is "cde".
  EXPECT_TRUE(SetEditSelection(line, 5, 2));  // reversed ends select the same range
  EXPECT_EQ("cde", edit->selectedText().toStdString());
  // A start of -1 removes the selection that the previous call left.
  EXPECT_TRUE(SetEditSelection(line, -1, 0));
  EXPECT_FALSE(edit->hasSelectedText());
  EXPECT_FALSE(SetEditSelection(list_only, 0, -1));  // a list-only box has no edit field
  EXPECT_FALSE(SetWindowText(nullptr, "x"));
}

TEST(ControlKindWidgets, AutoRadioButtonsKeepToTheirGroup) {
  QWidget parent;
  // All four buttons are siblings, so only the order of creation and WS_GROUP divide them: a and b
  // form one group, c and d the next.
  auto make = [&parent](uint32 extra) {
    return static_cast<QRadioButton*>(
        CreateControlWindow("BUTTON", "r", WS_CHILD | BS_AUTORADIOBUTTON | extra, 0, 0, 0, 40, 12, &parent, 0));
  };
  QRadioButton* a = make(WS_GROUP | WS_TABSTOP);
  QRadioButton* b = make(0);
  QRadioButton* c = make(WS_GROUP | WS_TABSTOP);  // starts the next group
  QRadioButton* d = make(0);
  parent.show();
  a->click();
  // Clicked between a and b on purpose: Qt's own exclusiveness works across all siblings of a
  // parent and would let b release c along with a.
  c->click();
  b->click();
  EXPECT_FALSE(a->isChecked());
  EXPECT_TRUE(b->isChecked());
  EXPECT_TRUE(c->isChecked());  // another group
  EXPECT_FALSE(d->isChecked());
  b->click();  // clicking a checked auto radio button keeps it checked
  EXPECT_TRUE(b->isChecked());
}

// Stores the notifications in order of arrival and does nothing else, so a test can check both
// what came and that nothing more did.
class RecordingSink : public ControlNotifySink_t {
 public:
  struct Note {
    QWidget* control;
    int id;
    uint16 code;
  };
  void ControlNotify(QWidget* control, int id, uint16 code) override { notes.push_back({control, id, code}); }
  // Comparing the whole list of codes, rather than looking for one, makes a duplicate or extra
  // notification fail too.
  std::vector<uint16> Codes() const {
    std::vector<uint16> codes;
    for (const Note& n : notes) codes.push_back(n.code);
    return codes;
  }
  std::vector<Note> notes;
};

TEST(ControlKindWidgets, NotificationsReachTheNearestSinkAndOnlyForTheUsersChanges) {
  QWidget window;
  window.resize(300, 200);
  RecordingSink sink;
  SetControlNotifySink(&window, &sink);
  // The controls sit one level below the panel, so a notification has to pass a parent without a
  // sink before it reaches the window's.
  auto* panel = new QWidget(&window);  // no sink of its own
  panel->setGeometry(0, 0, 300, 200);

  QWidget* button = CreateControlWindow("BUTTON", "Go", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 5, 5, 60, 20, panel, 7);
  QWidget* combo =
      CreateControlWindow("COMBOBOX", nullptr, WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST, 0, 5, 30, 80, 100, panel, 8);
  QWidget* edit = CreateControlWindow("EDIT", nullptr, WS_CHILD | WS_VISIBLE, 0, 5, 60, 80, 20, panel, 9);
  QWidget* quiet_list = CreateControlWindow("LISTBOX", nullptr, WS_CHILD | WS_VISIBLE, 0, 100, 5, 80, 60, panel, 10);
  QWidget* list =
      CreateControlWindow("LISTBOX", nullptr, WS_CHILD | WS_VISIBLE | LBS_NOTIFY, 0, 200, 5, 80, 60, panel, 11);
  static_cast<QComboBox*>(combo)->addItems({"a", "b", "c"});
  static_cast<QListWidget*>(quiet_list)->addItems({"x", "y"});
  static_cast<QListWidget*>(list)->addItems({"x", "y"});
  window.show();
  // The simulated keys and clicks below need a window that is really on screen, and the row
  // positions a finished layout.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Drops whatever filling and showing the controls may have recorded, so each count below starts
  // from zero.
  sink.notes.clear();

  static_cast<QPushButton*>(button)->click();
  ASSERT_EQ(1u, sink.notes.size());
  EXPECT_EQ(button, sink.notes[0].control);
  EXPECT_EQ(7, sink.notes[0].id);
  EXPECT_EQ(BN_CLICKED, sink.notes[0].code);

  sink.notes.clear();
  // Also places the selection on row 2, so that Key_Up has a row to move to and causes exactly one
  // change.
  static_cast<QComboBox*>(combo)->setCurrentIndex(2);  // the program's change: no notification
  EXPECT_TRUE(sink.notes.empty());
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Up);  // the user's choice
  EXPECT_EQ(std::vector<uint16>{CBN_SELCHANGE}, sink.Codes());

  sink.notes.clear();
  // Unlike the combo box, an edit also notifies for a change made by the program.
  static_cast<QLineEdit*>(edit)->setText("12");  // every change of an edit's text
  EXPECT_EQ(std::vector<uint16>{EN_CHANGE}, sink.Codes());
  EXPECT_EQ(9, sink.notes[0].id);

  sink.notes.clear();
  auto click_row = [](QWidget* widget, int row) {
    auto* view = static_cast<QListWidget*>(widget);
    // Item rectangles are in viewport coordinates and the viewport receives the mouse events, so
    // the click goes there and not to the list widget.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualItemRect(view->item(row)).center());
  };
  click_row(quiet_list, 1);
  EXPECT_TRUE(sink.notes.empty());  // without LBS_NOTIFY a list box keeps quiet
  click_row(list, 1);
  EXPECT_EQ(std::vector<uint16>{LBN_SELCHANGE}, sink.Codes());
  EXPECT_EQ(list, sink.notes[0].control);

  // The sink is declared after the window and therefore destroyed first, so the window must let go
  // of it before the test ends.
  SetControlNotifySink(&window, nullptr);
  sink.notes.clear();
  static_cast<QPushButton*>(button)->click();
  EXPECT_TRUE(sink.notes.empty());
}

}  // namespace
