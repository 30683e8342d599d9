// The window framework's rules that need no window system: frame clamps,
// menu item state bits, the about box's version text, the child-window list
// order, keyboard navigation order and targets, and the metric helpers with
// the reference metrics.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "win32support/list.h"
#include "win32support/ui/controlkind.h"
#include "win32support/ui/mdichildwindow.h"
#include "win32support/ui/uiresources.h"
#include "win32support/ui/windowrules.h"

static std::ostream& operator<<(std::ostream& os, const Rect_t& r) {
  return os << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
}

namespace {

// ---- Frames -----------------------------------------------------------------------

TEST(FrameClampTest, MainFrameIsKeptOnTheWorkArea) {
  const Rect_t work = {0, 0, 1919, 1039};
  struct Case {
    const char* what;
    Rect_t frame;
    Rect_t expected;
  } cases[] = {
      // Left edge 20 px left of the work area's right edge: moved left until
      // right == work.right.
      {"near right edge", {1899, 100, 2298, 399}, {1520, 100, 1919, 399}},
      // ... and wider than the work area: then left is raised to work.left.
      {"near right and too wide", {1899, 100, 4098, 399}, {0, 100, 1919, 399}},
      // Right edge left of work.left + 100: moved right until left == work.left.
      {"near left edge", {-500, 100, 50, 399}, {0, 100, 550, 399}},
      {"near left and too wide", {-3000, 100, 50, 399}, {0, 100, 1919, 399}},
      {"below the bottom", {100, 1000, 499, 1299}, {100, 740, 499, 1039}},
      {"above the top", {100, -700, 499, 50}, {100, 0, 499, 750}},
      // Inside the 100-pixel margins on both axes: unchanged, however large.
      {"large but reachable", {1819, 939, 9000, 9000}, {1819, 939, 9000, 9000}},
      {"large on the left", {-5000, -5000, 100, 100}, {-5000, -5000, 100, 100}},
  };
  for (const Case& c : cases) EXPECT_EQ(ClampFrameToWorkArea(c.frame, work), c.expected) << c.what;
}

TEST(FrameClampTest, ChildFrameStaysReachableInTheClient) {
  const Rect_t interior = {0, 0, 799, 599};
  struct Case {
    const char* what;
    Rect_t frame;
    Rect_t expected;
  } cases[] = {
      // Entirely right of the client: left edge 50 px inside the right edge.
      {"right of the client", {900, 100, 1199, 299}, {749, 100, 1048, 299}},
      // Entirely above: bottom edge 50 px below the client's top.
      {"above the client", {100, -400, 399, -100}, {100, -250, 399, 50}},
      {"left of the client", {-400, 100, -100, 299}, {-250, 100, 50, 299}},
      {"inside", {10, 10, 309, 209}, {10, 10, 309, 209}},
  };
  for (const Case& c : cases) EXPECT_EQ(KeepChildFrameReachable(c.frame, interior), c.expected) << c.what;
}

TEST(FrameClampTest, SetFrameRuleUsesTheExclusiveClientEdge) {
  // The exclusive right edge allows one pixel more than the constructor's rule.
  const Rect_t client = {0, 0, 800, 600};
  EXPECT_EQ(KeepChildFrameReachableInClient(Rect_t{900, 100, 1199, 299}, client), (Rect_t{750, 100, 1049, 299}));
  EXPECT_EQ(KeepChildFrameReachableInClient(Rect_t{750, 100, 1049, 299}, client), (Rect_t{750, 100, 1049, 299}));
  EXPECT_EQ(KeepChildFrameReachableInClient(Rect_t{-400, -400, -100, -100}, client), (Rect_t{-250, -250, 50, 50}));
}

// ---- Menu states --------------------------------------------------------------------

TEST(MenuStateTest, EnableKeepsTheCheckAndCheckKeepsTheGrey) {
  const uint32 grayed = 0x3, checked = 0x8;
  EXPECT_EQ(MenuStateChecked(grayed, true), grayed | checked);   // greyed stays greyed
  EXPECT_EQ(MenuStateChecked(0x1, false), grayed);               // any of the low two bits: greyed
  EXPECT_EQ(MenuStateEnabled(checked, false), grayed | checked);  // the check mark stays
  EXPECT_EQ(MenuStateEnabled(grayed | checked, true), checked);
  EXPECT_TRUE(MenuStateIsEnabled(0x2));  // only bit 0 decides enabled
  EXPECT_FALSE(MenuStateIsEnabled(0x1));
  EXPECT_TRUE(MenuStateIsChecked(checked | grayed));
}

TEST(MenuTreeTest, FindsFirstLevelItemsButNotNestedOnes) {
  static const MenuResourceItem_t items[] = {
      {0, "&File", 0, 0, true},
      {1, "&Open", 200, 0, false},
      {1, nullptr, 0, 0, false},  // separator
      {1, "E&xit", 208, 0, false},
      {0, "&Tools", 0, 0, true},
      {1, "&More", 0, 0, true},
      {2, "&Nested", 231, 0, false},
      {1, "&Log", 230, 0, false},
      {0, "&Window", 0, 0, true},
      {1, "Close &All", 240, 0, false},
  };
  MenuNode_t bar = BuildMenuTree(items, (int)(sizeof items / sizeof items[0]));
  ASSERT_EQ(bar.children.size(), 3u);
  int32 popup = -1;
  EXPECT_EQ(FindMenuItemPosition(bar, 208, &popup), 2);  // the separator counts as a position
  EXPECT_EQ(popup, 0);
  EXPECT_EQ(FindMenuItemPosition(bar, 230, &popup), 1);
  EXPECT_EQ(popup, 1);
  EXPECT_EQ(FindMenuItemPosition(bar, 240 | 0x10000, &popup), 0);  // the low 16 bits count
  EXPECT_EQ(popup, 2);
  EXPECT_EQ(FindMenuItemPosition(bar, 231, &popup), -1);  // inside a nested popup
  EXPECT_EQ(popup, -1);
}

// ---- About box -----------------------------------------------------------------------

TEST(VersionTextTest, TrailingZeroPartsAreLeftOut) {
  EXPECT_EQ(FormatVersionText(1, 9, 5, 3), "Version 1.9.5.3");
  EXPECT_EQ(FormatVersionText(2, 1, 0, 0), "Version 2.1");
  EXPECT_EQ(FormatVersionText(2, 1, 4, 0), "Version 2.1.4");
  EXPECT_EQ(FormatVersionText(2, 1, 0, 7), "Version 2.1.0.7");
}

// ---- The child-window list -------------------------------------------------------------

struct FakeWindow_t {
  explicit FakeWindow_t(std::vector<std::string>* log, const char* name) : log(log), name(name) {}
  void OnActivate(bool activate) { log->push_back(name + (activate ? "+" : "-")); }
  std::vector<std::string>* log;
  std::string name;
};

TEST(ZOrderTest, RegisterFrontAndUnregisterKeepFocusOrder) {
  std::vector<std::string> log;
  FakeWindow_t a(&log, "a"), b(&log, "b"), c(&log, "c");
  List_t<FakeWindow_t> windows(8);
  auto activated = [&log](FakeWindow_t* w) { log.push_back("activated " + w->name); };

  ZOrderRegister(windows, &a, activated);
  ZOrderRegister(windows, &b, activated);
  ZOrderRegister(windows, &c, activated);
  // The new window goes in front; the former front one is told it lost.
  EXPECT_EQ(log, (std::vector<std::string>{"activated a", "a-", "activated b", "b-", "activated c"}));
  ASSERT_EQ(windows.CountItems(), 3);
  EXPECT_EQ(windows.ItemAt(0), &c);
  EXPECT_EQ(windows.ItemAt(2), &a);

  log.clear();
  ZOrderBringToFront(windows, &a);
  EXPECT_EQ(log, (std::vector<std::string>{"c-", "a+"}));
  EXPECT_EQ(windows.ItemAt(0), &a);
  EXPECT_EQ(windows.ItemAt(1), &c);

  // Bringing the front window to the front again only re-activates it.
  log.clear();
  ZOrderBringToFront(windows, &a);
  EXPECT_EQ(log, (std::vector<std::string>{"a+"}));

  EXPECT_EQ(ZOrderUnregister(windows, &a), &c);  // the next front window
  EXPECT_EQ(ZOrderUnregister(windows, &b), &c);
  EXPECT_EQ(ZOrderUnregister(windows, &c), nullptr);
}

// ---- Keyboard navigation -----------------------------------------------------------------

ChildWindowInfo_t Control(intptr_t id, int32 left, int32 top, int32 width, int32 height, bool tab_stop = true,
                          bool dismissal = false) {
  return ChildWindowInfo_t{(void*)id, Rect_t{left, top, left + width - 1, top + height - 1}, tab_stop, dismissal};
}

std::vector<intptr_t> Order(std::vector<ChildWindowInfo_t> items, bool semi_modal) {
  SortNavigationOrder(items.data(), (int32)items.size(), semi_modal);
  std::vector<intptr_t> ids;
  for (const ChildWindowInfo_t& item : items) ids.push_back((intptr_t)item.handle);
  return ids;
}

// Two rows of three edit fields, collected in a scrambled order.
std::vector<ChildWindowInfo_t> TwoRowsOfThree() {
  std::vector<ChildWindowInfo_t> items = {
      Control(6, 210, 40, 80, 20), Control(1, 10, 10, 80, 20), Control(5, 110, 42, 80, 20),
      Control(3, 210, 10, 80, 20), Control(2, 110, 8, 80, 20), Control(4, 10, 40, 80, 20),
  };
  SortNavigationOrder(items.data(), (int32)items.size(), false);
  return items;
}

int32 IndexOf(const std::vector<ChildWindowInfo_t>& items, intptr_t id) {
  for (size_t i = 0; i < items.size(); ++i)
    if ((intptr_t)items[i].handle == id) return (int32)i;
  return -1;
}

TEST(NavigationOrderTest, ReadingOrderRowsThenColumns) {
  std::vector<ChildWindowInfo_t> items = TwoRowsOfThree();
  std::vector<intptr_t> ids;
  for (const ChildWindowInfo_t& item : items) ids.push_back((intptr_t)item.handle);
  // Slightly shifted tops do not break a row apart: the vertical extents overlap.
  EXPECT_EQ(ids, (std::vector<intptr_t>{1, 2, 3, 4, 5, 6}));
}

TEST(NavigationOrderTest, DismissalButtonsComeLastOnlyInSemiModalDialogs) {
  std::vector<ChildWindowInfo_t> items = {
      Control(10, 300, 10, 75, 18, true, true),  // OK, top right
      Control(11, 300, 34, 75, 18, true, true),  // Cancel
      Control(1, 10, 10, 80, 20), Control(2, 10, 100, 80, 20),
  };
  EXPECT_EQ(Order(items, true), (std::vector<intptr_t>{1, 2, 10, 11}));
  EXPECT_EQ(Order(items, false), (std::vector<intptr_t>{1, 10, 11, 2}));
}

TEST(NavigationOrderTest, IdenticalFramesKeepTheirCollectionOrder) {
  std::vector<ChildWindowInfo_t> items = {Control(3, 10, 10, 50, 20), Control(1, 10, 10, 50, 20),
                                          Control(2, 10, 10, 50, 20)};
  EXPECT_EQ(Order(items, false), (std::vector<intptr_t>{3, 1, 2}));
}

TEST(NavigationTargetTest, TabAndArrowsInTwoRowsOfThree) {
  std::vector<ChildWindowInfo_t> items = TwoRowsOfThree();
  const int32 n = (int32)items.size();
  auto target = [&](intptr_t from, int direction) -> intptr_t {
    int32 index = NavigationTarget(items.data(), n, IndexOf(items, from), direction);
    return index < 0 ? -1 : (intptr_t)items[index].handle;
  };
  struct Case {
    intptr_t from;
    int direction;
    intptr_t to;
  } cases[] = {
      {2, eFOCUS_next_tab, 3},      // middle of row 1 to its right neighbour
      {3, eFOCUS_next_tab, 4},      // last of row 1 to the first of row 2
      {6, eFOCUS_next_tab, 1},      // wraps
      {1, eFOCUS_previous_tab, 6},  // Shift+Tab from the first to the last
      {2, eFOCUS_down, 5},          // middle of row 1 to the middle of row 2
      {5, eFOCUS_down, 2},          // wraps to the top row
      {4, eFOCUS_up, 1},
      {1, eFOCUS_up, 4},            // wraps to the bottom row
      {1, eFOCUS_right, 2},
      {6, eFOCUS_right, 1},         // Right on the last goes to the first
      {1, eFOCUS_left, 6},
  };
  for (const Case& c : cases) EXPECT_EQ(target(c.from, c.direction), c.to) << c.from << " dir " << c.direction;

  // Without a focused control: Tab the first, Shift+Tab the last, Left the
  // last, Right the first; Up and Down do nothing.
  EXPECT_EQ(NavigationTarget(items.data(), n, -1, eFOCUS_next_tab), 0);
  EXPECT_EQ(NavigationTarget(items.data(), n, -1, eFOCUS_previous_tab), n - 1);
  EXPECT_EQ(NavigationTarget(items.data(), n, -1, eFOCUS_left), n - 1);
  EXPECT_EQ(NavigationTarget(items.data(), n, -1, eFOCUS_right), 0);
  EXPECT_EQ(NavigationTarget(items.data(), n, -1, eFOCUS_down), -1);
  EXPECT_EQ(NavigationTarget(items.data(), 0, -1, eFOCUS_next_tab), -1);
}

TEST(NavigationTargetTest, TabSkipsControlsWithoutTabStopButArrowsReachThem) {
  std::vector<ChildWindowInfo_t> items = {Control(1, 10, 10, 50, 20), Control(2, 70, 10, 50, 20, false),
                                          Control(3, 130, 10, 50, 20)};
  EXPECT_EQ(NavigationTarget(items.data(), 3, 0, eFOCUS_next_tab), 2);
  EXPECT_EQ(NavigationTarget(items.data(), 3, 0, eFOCUS_right), 1);
  // No tab stop at all: Tab stays on (and re-selects) the current control.
  std::vector<ChildWindowInfo_t> none = {Control(1, 10, 10, 50, 20, false), Control(2, 70, 10, 50, 20, false)};
  EXPECT_EQ(NavigationTarget(none.data(), 2, 1, eFOCUS_next_tab), 1);
  EXPECT_EQ(NavigationTarget(none.data(), 2, -1, eFOCUS_next_tab), -1);
  // One row only: Down finds no other row and stays.
  EXPECT_EQ(NavigationTarget(items.data(), 3, 1, eFOCUS_down), 1);
}

TEST(NavigationTargetTest, DownPicksTheHorizontallyNearestOfTheNextRow) {
  // Row 1: a wide control; row 2: three controls, the middle one nearest.
  std::vector<ChildWindowInfo_t> items = {Control(1, 100, 10, 100, 20), Control(2, 0, 50, 40, 20),
                                          Control(3, 130, 50, 40, 20), Control(4, 260, 50, 40, 20),
                                          Control(5, 120, 90, 60, 20)};
  EXPECT_EQ(NavigationTarget(items.data(), 5, 0, eFOCUS_down), 2);
  // Up from the last row ends in the row above, not the one above that.
  EXPECT_EQ(NavigationTarget(items.data(), 5, 4, eFOCUS_up), 2);
}

TEST(NavigationCandidateTest, OnlyUsableControlsAreCollected) {
  const uint32 shown = WS_VISIBLE | WS_TABSTOP;
  struct Case {
    const char* class_name;
    uint32 style;
    bool expected;
  } cases[] = {
      {"EDIT", shown, true},
      {"edit", shown | ES_READONLY, false},           // read-only edit
      {"BUTTON", shown | BS_PUSHBUTTON, true},
      {"BUTTON", shown | BS_DEFPUSHBUTTON | WS_DISABLED, false},  // disabled
      {"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, false},   // hidden
      {"BUTTON", shown | BS_GROUPBOX, false},          // group box
      {"BUTTON", shown | BS_AUTO3STATE, false},        // three-state box
      {"BUTTON", shown | BS_OWNERDRAW, false},
      {"BUTTON", shown | BS_AUTORADIOBUTTON, true},
      {"BUTTON", shown | BS_AUTOCHECKBOX, true},
      {"ComboBox", shown | CBS_DROPDOWNLIST, true},
      {"STATIC", shown, false},
      {"LISTBOX", shown, false},
      {"SysListView32", shown, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsNavigationCandidate(c.class_name, c.style), c.expected) << c.class_name << " " << c.style;
}

TEST(NavigationCandidateTest, ArrowKeysBelongToEditsAndComboBoxesWhereTheyAct) {
  // Left/Right inside an edit move the caret; Up/Down inside a multi-line
  // edit too; Up/Down on a combo box change its selection.
  EXPECT_FALSE(ArrowKeyLeavesToNavigation("EDIT", 0, true));
  EXPECT_TRUE(ArrowKeyLeavesToNavigation("EDIT", 0, false));
  EXPECT_FALSE(ArrowKeyLeavesToNavigation("Edit", ES_MULTILINE, false));
  EXPECT_TRUE(ArrowKeyLeavesToNavigation("COMBOBOX", CBS_DROPDOWNLIST, true));
  EXPECT_FALSE(ArrowKeyLeavesToNavigation("COMBOBOX", CBS_DROPDOWNLIST, false));
  EXPECT_TRUE(ArrowKeyLeavesToNavigation("BUTTON", 0, false));
  EXPECT_TRUE(ArrowKeyLeavesToNavigation("", 0, true));
}

// ---- Metric helpers with the reference metrics ------------------------------------------

class ReferenceMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTextMetrics(&m_text);
    SetWindowMetrics(&m_window);
  }
  void TearDown() override {
    SetTextMetrics(nullptr);
    SetWindowMetrics(nullptr);
  }
  ReferenceTextMetrics_t m_text;
  ReferenceWindowMetrics_t m_window;
};

TEST_F(ReferenceMetricsTest, StandardControlFrames) {
  EXPECT_EQ(MDIChildWindow_t::ButtonFrame("OK", true, false), (Rect_t{0, 0, 74, 17}));
  EXPECT_EQ(MDIChildWindow_t::ButtonFrame("OK", false, true), (Rect_t{0, 0, 27, 22}));  // 12 + 16 - 1
  EXPECT_EQ(MDIChildWindow_t::ComboBoxFrame("abc").bottom, 972);  // a 1080-pixel desktop
  EXPECT_EQ(MDIChildWindow_t::ComboBoxFrame("abc").right, 18 + 30);
  EXPECT_EQ(MDIChildWindow_t::CheckBoxFrame("Hex"), (Rect_t{0, 0, 36, 12}));
  EXPECT_EQ(MDIChildWindow_t::EditFrame("0000"), (Rect_t{0, 0, 34, 19}));
  EXPECT_EQ(MDIChildWindow_t::TextFrame("Name"), (Rect_t{0, 0, 24, 13}));
  EXPECT_EQ(MDIChildWindow_t::CaptionHeight(), 22);
}

class NoDesktopMetrics_t : public ReferenceWindowMetrics_t {
 public:
  int32 MeasureDesktopHeight() const override { return -1; }
};

TEST_F(ReferenceMetricsTest, ComboBoxWithoutADesktopHeight) {
  NoDesktopMetrics_t none;
  SetWindowMetrics(&none);
  EXPECT_EQ(MDIChildWindow_t::ComboBoxFrame("abc").bottom, 599);
  SetWindowMetrics(&m_window);
}

}  // namespace
