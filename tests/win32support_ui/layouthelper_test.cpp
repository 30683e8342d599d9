// The layout helper on the window framework: natural frames from the metrics,
// the controls it creates for each kind, and the test application with a tool
// window holding every control kind and a semi-modal dialog, whose picture is
// written to the build folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QTreeView>

#include <unistd.h>

#include <climits>
#include <string>

#include "qtfixture.h"
#include "testapp.h"
#include "win32support/ui/layouthelper.h"
#include "win32support/ui/listviewhelper.h"
#include "win32support/ui/mdisemimodaldialog.h"

using namespace testapp;

namespace {

// Checks the layout in two stages: first as plain arithmetic on natural frames under fixed
// metrics, then in a running application whose tool window states its rules, solves them, creates
// the controls and fills them. The window keeps the solved frames beside the control handles, so
// the test can compare the plan with the live widgets. Rectangles have inclusive edges throughout,
// which is why widths and gaps come out one larger than the difference or distance first suggests.
TEST(LayoutHelper, NaturalFramesComeFromTheMetrics) {
  ReferenceTextMetrics_t text_metrics;
  ReferenceWindowMetrics_t window_metrics;  // a 1080-pixel desktop
  // Both calls keep the address of a local object, so the two resets at the end must run before
  // these go out of scope.
  SetTextMetrics(&text_metrics);
  SetWindowMetrics(&window_metrics);
  EXPECT_EQ((Rect_t{0, 0, 74, 17}), MDIChildWindow_t::ButtonFrame("OK", true, false));

  // Without an owner the helper can still measure and record controls; none is created in this
  // test.
  LayoutHelper_t layout(nullptr);
  layout.AddButton(0, "OK", true, false);
  layout.AddEditBox(1, nullptr);         // sized for "#"
  layout.AddComboBox(2, "COM12", true);  // one standard combo box high
  layout.AddGroupBox(3, "Port");
  layout.AddCheckBox(4, "Log");
  layout.AddRadioButton(5, "Fast", true);
  layout.AddStatic(6, "Baud");
  const LayoutSolver_t& solver = layout.Solver();
  // The frames below are read through pointers, so a wrong count has to stop the test here.
  ASSERT_EQ(7, layout.ControlCount());
  EXPECT_EQ((Rect_t{0, 0, 74, 17}), solver.Control(0)->Frame());
  EXPECT_EQ((Rect_t{0, 0, 16, 19}), solver.Control(1)->Frame());
  // The "#" serves only for measuring; the control itself keeps having no text.
  EXPECT_EQ(nullptr, solver.Control(1)->Text());
  EXPECT_EQ((Rect_t{0, 0, 60, 20}), solver.Control(2)->Frame());
  // The edges are inclusive, so a bottom of 972 means a height of 973. It is kept apart from the
  // frame, which has just the 21 pixels of the closed box.
  EXPECT_EQ(973, layout.ComboDropHeight());  // 1080 * 9 / 10 = 972 is the frame's bottom
  // The bool given to AddComboBox comes back as Option, and so does the one given to
  // AddRadioButton.
  EXPECT_TRUE(solver.Control(2)->Option());
  EXPECT_EQ((Rect_t{0, 0, 42, 19}), solver.Control(3)->Frame());
  EXPECT_EQ((Rect_t{0, 0, 36, 12}), solver.Control(4)->Frame());
  EXPECT_TRUE(solver.Control(5)->Option());
  // Four characters of 6 pixels and a line of 13 give 24 and 13 as the right and bottom edges.
  EXPECT_EQ((Rect_t{0, 0, 24, 13}), solver.Control(6)->Frame());
  EXPECT_STREQ("Baud", solver.Control(6)->Text());
  SetWindowMetrics(nullptr);
  SetTextMetrics(nullptr);
}

// ---- The test application ---------------------------------------------------------

class PortList_t : public ListViewHelper_t {
 public:
  explicit PortList_t(MDIChildWindow_t* owner) : ListViewHelper_t(owner) {}
  // The caller receives a bare pointer, so the text is kept in m_text; it holds only until the
  // next call, which overwrites it.
  void GetItemText(int item, const char*& text, int& indent) override {
    m_text = "00:00:0" + std::to_string(item) + "  HCI Event  Command Complete";
    text = m_text.c_str();
    indent = 0;
  }

 private:
  std::string m_text;
};

// The values are the control numbers in the layout and also the subscripts of controls and frames,
// so kControlCount has to stay last: it sizes both arrays.
enum : int {
  kLabel,
  kPort,
  kSpeed,
  kGroup,
  kFast,
  kSlow,
  kLog,
  kOpen,
  kControlCount,
};

// A tool window laid out by rules, with one control of each kind, a list box
// and an owner-data list view.
class PortWindow_t : public ToolWindow_t {
 public:
  explicit PortWindow_t(Journal_t* journal) : ToolWindow_t(journal, "COM3", Rect_t{10, 10, 469, 369}), list(this) {
    // The helper lives only as long as this constructor, so whatever the test needs later is
    // copied into members.
    LayoutHelper_t layout(this);
    layout.AddStatic(kLabel, "Port:");
    layout.AddComboBox(kPort, "COM12345", true);
    layout.AddEditBox(kSpeed, "1000000");
    layout.AddGroupBox(kGroup, "Speed");
    layout.AddRadioButton(kFast, "Fast", true);
    layout.AddRadioButton(kSlow, "Slow", false);
    layout.AddCheckBox(kLog, "Log packets");
    layout.AddButton(kOpen, "Open", true, true);
    // This rule and the next anchor the whole arrangement, one for each direction; all others only
    // tie one control's edge to another's.
    layout.AddHorizontalPositionRule(kLabel, eLE_left, 10, -1, false);
    layout.AddPositionRule(kPort, eLE_top, 10, -1, false);
    layout.AddHorizontalSpacingRule(kLabel, eLE_right, kPort, eLE_left, 6, -1, false, false);
    // Lines up the middles, because the label and the combo box differ in height.
    layout.AddSpacingRule(kPort, eLE_middle_y, kLabel, eLE_middle_y, 0, 0, false, false);
    layout.AddHorizontalSpacingRule(kPort, eLE_right, kSpeed, eLE_left, 6, -1, false, false);
    layout.AddSpacingRule(kPort, eLE_top, kSpeed, eLE_top, 0, 0, false, false);
    layout.AddSpacingRule(kPort, eLE_bottom, kGroup, eLE_top, 8, -1, false, false);
    layout.AddHorizontalSpacingRule(kLabel, eLE_left, kGroup, eLE_left, 0, 0, false, false);
    layout.AddSpacingRule(kGroup, eLE_top, kFast, eLE_top, 18, -1, false, false);
    layout.AddHorizontalSpacingRule(kGroup, eLE_left, kFast, eLE_left, 10, -1, false, false);
    layout.AddSpacingRule(kFast, eLE_top, kSlow, eLE_top, 0, 0, false, false);
    layout.AddHorizontalSpacingRule(kFast, eLE_right, kSlow, eLE_left, 10, -1, false, false);
    // The group box gets its right edge from the second radio button here and its bottom edge from
    // the first one in the next rule, so it surrounds both, whatever their texts measure.
    layout.AddHorizontalSpacingRule(kSlow, eLE_right, kGroup, eLE_right, 10, -1, false, true);
    layout.AddSpacingRule(kFast, eLE_bottom, kGroup, eLE_bottom, 8, -1, false, true);
    layout.AddSpacingRule(kGroup, eLE_bottom, kLog, eLE_top, 8, -1, false, false);
    layout.AddHorizontalSpacingRule(kLabel, eLE_left, kLog, eLE_left, 0, 0, false, false);
    layout.AddSpacingRule(kGroup, eLE_top, kOpen, eLE_top, 0, 0, false, false);
    layout.AddHorizontalSpacingRule(kGroup, eLE_right, kOpen, eLE_left, 12, -1, false, false);
    // The rules must be complete by now: the frames solved here are the ones the controls are
    // created with. The returned rectangle places the two lists below the arrangement.
    enclosing = layout.Finalize();
    combo_drop_height = layout.ComboDropHeight();
    layout.CreateControls(controls);
    for (int i = 0; i < kControlCount; ++i) frames[i] = layout.Solver().Control(i)->Frame();
    AddComboBoxItem(controls[kPort], "COM3");
    ComboBoxSetCurSel(controls[kPort], 0);
    SetControlText(controls[kSpeed], "115200");
    SetButtonCheck(controls[kFast], true);
    SetButtonCheck(controls[kLog], true);

    // The two lists take no part in the rules; they are put by hand 10 pixels below the solved
    // area.
    ports = CreateControlWindow("LISTBOX", nullptr, WS_VISIBLE | WS_TABSTOP | LBS_NOTIFY, WS_EX_CLIENTEDGE, 10,
                                enclosing.bottom + 10, 120, 80, WindowHandle(), 0);
    SetDefaultFont(ports);
    for (const char* name : {"COM1", "COM3", "ttyUSB0"}) ListBoxAddString(ports, name, -1);
    ListBoxSelectItem(ports, 1);
    // From bottom + 10 to bottom + 89 is 80 pixels with inclusive edges, the same height as the
    // list box to the left.
    list.Create(WindowHandle(), Rect_t{140, enclosing.bottom + 10, 439, enclosing.bottom + 89}, 420);
    list.SetFixedFont(7, 13);
    // Only the number of rows is stored; their texts come from GetItemText when they are needed.
    list.SetItemCount(40);
    list.SetItemSelected(2, true);
  }

  PortList_t list;
  WindowHandle_t controls[kControlCount] = {};
  Rect_t frames[kControlCount] = {};
  Rect_t enclosing = {};
  int32 combo_drop_height = 0;
  WindowHandle_t ports = nullptr;
};

class ConfirmDialog_t : public MDISemiModalDialog_t {
 public:
  // Info() is static because the base class needs its result before any member of this dialog
  // exists.
  ConfirmDialog_t(MDIChildWindow_t* owner) : MDISemiModalDialog_t(Info(), owner) {
    notes = CreateControlWindow("EDIT", "Reset the controller?\r\nThe link will drop.",
                                WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | ES_WANTRETURN, WS_EX_CLIENTEDGE, 10, 10, 180,
                                60, WindowHandle(), 0);
    SetDefaultFont(notes);
    static const char* const labels[] = {"OK", "Cancel"};
    // The rectangle is the frame of the notes field written with inclusive edges: 10 + 180 - 1 =
    // 189 and 10 + 60 - 1 = 69. It has to change together with the sizes above.
    Rect_t buttons = CreateDismissalButtons(labels, 2, 0, 1, Rect_t{10, 10, 189, 69});
    Rect_t content = Rect_t{0, 0, buttons.right + 10, buttons.bottom + 10};
    // Turns the content size into an outer frame: a border on the left and right, the caption on
    // top and one border at the bottom.
    PositionOverOwner(Rect_t{0, 0, content.right + 2 * FrameWidth(), content.bottom + CaptionHeight() + FrameWidth()});
  }
  void OnDismiss(uint8 index) override { dismissed = index; }
  static CreateInfo_t Info() {
    CreateInfo_t info;
    info.title = "Confirm";
    info.window_class_name = "ConfirmDialog";
    // Only a starting size; the constructor replaces it once the buttons have been measured.
    info.frame = Rect_t{0, 0, 319, 149};
    return info;
  }
  WindowHandle_t notes;
  // -1 lies outside the range of a uint8, so it cannot be mistaken for the index of a button.
  int dismissed = -1;
};

// Dark pixels in a widget's picture: the glyphs of its text.
int CountDarkPixels(QWidget* widget) {
  // qGray runs from 0 to 255, so the limit of 96 counts dark strokes but neither a light
  // background nor mid-gray borders.
  QImage picture = widget->grab().toImage();
  int dark = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (qGray(picture.pixel(x, y)) < 96) ++dark;
  return dark;
}

std::string BuildFolder() {
  char path[PATH_MAX] = {};
  // readlink does not terminate what it writes, so the string is built from the returned length.
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string exe = length > 0 ? std::string(path, (size_t)length) : std::string("./x");
  // Cuts off the program's name. If the link could not be read, "./x" becomes ".", the current
  // folder.
  return exe.substr(0, exe.rfind('/'));
}

TEST(TestApplication, ToolWindowWithEveryControlKindAndASemiModalDialog) {
  AssertCounter_t asserts;
  Journal_t journal;
  TestApp_t app(&journal);
  app.CreateFrame(SW_SHOWNORMAL, Rect_t{20, 20, 719, 539});
  PortWindow_t* window = new PortWindow_t(&journal);
  qttest::ProcessEvents();

  // The controls stand where the rules put them, with their kinds and styles.
  struct {
    int index;
    const char* class_name;
    uint32 style;
  } expected[] = {
      {kLabel, "STATIC", WS_CHILD | WS_VISIBLE},
      {kPort, "COMBOBOX", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN},
      {kSpeed, "EDIT", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL},
      {kGroup, "BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_GROUPBOX},
      {kFast, "BUTTON", WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP | BS_AUTORADIOBUTTON},
      {kSlow, "BUTTON", WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON},
      {kLog, "BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX},
      {kOpen, "BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON},
  };
  for (const auto& e : expected) {
    WindowHandle_t control = window->controls[e.index];
    ASSERT_NE(nullptr, control) << e.index;
    EXPECT_STREQ(e.class_name, GetControlClassName(control)) << e.index;
    // Compared as a whole, so an extra bit fails too. Of the radio buttons only kFast, added with
    // true, starts a group and takes the tab stop; kSlow continues that group.
    EXPECT_EQ(e.style, GetControlStyle(control)) << e.index;
    EXPECT_EQ(window->WindowHandle(), control->parentWidget());
    const Rect_t& frame = window->frames[e.index];
    int height = e.index == kPort ? 21 : frame.Height();  // a combo box shows its standard height
    EXPECT_EQ(QRect(frame.left, frame.top, frame.Width(), height), control->geometry()) << e.index;
  }
  // A distance of 6 counts the free pixels between two inclusive edges, so the next control starts
  // at right + 7; likewise 8 becomes 9 below.
  EXPECT_EQ(window->frames[kLabel].right + 7, window->frames[kPort].left);
  EXPECT_EQ(window->frames[kPort].bottom + 9, window->frames[kGroup].top);
  EXPECT_GE(window->frames[kGroup].right, window->frames[kSlow].right + 10);
  EXPECT_EQ(window->frames[kGroup].top, window->frames[kOpen].top);
  EXPECT_EQ(window->combo_drop_height, MDIChildWindow_t::ComboBoxFrame("COM12345").Height());
  // The window's frame is 460 by 360 pixels. A bottom below 250 keeps the lists, which end at
  // bottom + 89, at 338 or higher up.
  EXPECT_TRUE(window->enclosing.right < 460 && window->enclosing.bottom < 250);

  ConfirmDialog_t* dialog = new ConfirmDialog_t(window);
  dialog->Activate();
  qttest::ProcessEvents();
  ASSERT_EQ(1, window->CountSemiModalDialogs());

  // The picture of the frame goes to the build folder; text shows in it.
  QWidget* frame = app.MainFrameWindowHandle();
  QImage picture = frame->grab().toImage();
  ASSERT_FALSE(picture.isNull());
  std::string path = BuildFolder() + "/window-framework.png";
  EXPECT_TRUE(picture.save(QString::fromStdString(path), "PNG")) << path;
  EXPECT_GT(CountDarkPixels(window->controls[kLabel]), 10);
  EXPECT_GT(CountDarkPixels(window->controls[kOpen]), 10);
  EXPECT_GT(CountDarkPixels(dialog->notes), 10);
  // An item view paints its rows on the viewport, so that is the widget to take the picture of.
  EXPECT_GT(CountDarkPixels(window->list.View()->viewport()), 10);
  EXPECT_GT(CountDarkPixels(window->ports), 10);

  // The dialog refers to the tool window as its owner, so it goes before the windows are torn
  // down.
  delete dialog;
  app.DestroyMainWindow();
  qttest::ProcessEvents();
  // Read last so that asserts raised while the windows are being destroyed are counted as well.
  EXPECT_EQ(0, asserts.Count()) << asserts.Last();
}

}  // namespace
