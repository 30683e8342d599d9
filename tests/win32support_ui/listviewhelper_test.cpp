// The owner-data list view: the display-information rules, visibility and
// the painted range without a view; then, in a tool window, that painting asks
// only for the items on screen, how counts, deletions and selections go, and
// that texts asked for while redraw is off are asked again afterwards.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qtfixture.h"
#include "testapp.h"
#include "win32support/ui/listviewhelper.h"

using namespace testapp;

namespace {

// ---- Pure rules ------------------------------------------------------------------

TEST(ListViewRules, DisplayInformationIsCutToTheBuffer) {
  // buffer_size counts the terminator: a size of 16 holds 15 characters, so the 16-character text
  // loses its last one, and a size of 1 leaves room for the terminator alone. A null text comes
  // out like an empty one.
  struct {
    const char* text;
    int buffer_size;
    const char* shown;
  } cases[] = {{"short", 16, "short"},       {"exactly-15-char", 16, "exactly-15-char"},
               {"sixteen-chars-xx", 16, "sixteen-chars-x"}, {nullptr, 16, ""},
               {"", 16, ""},                 {"x", 1, ""}};
  for (const auto& c : cases) {
    char buffer[32];
    // The '#' fill makes each byte the call writes visible. The array is larger than the biggest
    // buffer_size, so the byte just past the announced end can be read as well.
    std::memset(buffer, '#', sizeof buffer);
    LVITEMA item = {};
    item.mask = LVIF_TEXT | LVIF_INDENT;
    item.pszText = buffer;
    item.cchTextMax = c.buffer_size;
    FillListViewDispInfo(item, c.text, 3);
    EXPECT_STREQ(c.shown, buffer) << (c.text ? c.text : "(null)");
    // The last announced byte has to be zero even after a short text: "short" ends at index 5, yet
    // index 15 must no longer hold '#'.
    EXPECT_EQ('\0', buffer[c.buffer_size - 1]);
    EXPECT_EQ('#', buffer[c.buffer_size]);  // nothing written past the buffer
    EXPECT_EQ(3, item.iIndent);
  }
  // Only what the mask asks for is filled in.
  char untouched[4] = "abc";
  LVITEMA item = {};
  // Neither the text nor the indent is asked for here, so the preset buffer and the indent of 9
  // must survive the call.
  item.mask = LVIF_IMAGE;
  item.pszText = untouched;
  item.cchTextMax = 4;
  item.iIndent = 9;
  FillListViewDispInfo(item, "zzz", 1);
  EXPECT_STREQ("abc", untouched);
  EXPECT_EQ(9, item.iIndent);
}

// Touching an edge counts as visible: with a client bottom of 200, an item starting at 200 is
// inside and one starting at 201 is not. In the same way an item ending at 0 is inside and one
// ending at -1 is not.
TEST(ListViewRules, VisibilityCountsTheClientsFarEdgesAsInside) {
  const Rect_t client = {0, 0, 300, 200};
  struct {
    Rect_t item;
    bool visible;
  } cases[] = {
      {{0, 0, 300, 16}, true},       {{0, 184, 300, 200}, true},
      {{0, 200, 300, 216}, true},  // starts exactly at the bottom
      {{0, 201, 300, 217}, false},   {{0, -16, 300, -1}, false},
      {{0, -16, 300, 0}, true},      {{301, 0, 400, 16}, false},
      {{-50, 0, -1, 16}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.visible, IsListItemRectVisible(c.item, client)) << c.item.top;
  // An empty client area (minimised, zero size) shows nothing.
  EXPECT_FALSE(IsListItemRectVisible({0, 0, 300, 16}, {0, 0, 0, 200}));
  // The item and this client area touch at 0, so comparing edges alone would call the item
  // visible; the empty area needs a check of its own.
  EXPECT_FALSE(IsListItemRectVisible({0, 0, 300, 16}, {0, 0, 300, 0}));
}

TEST(ListViewRules, ThePaintedRangeIsWhatTheViewportShows) {
  // The expected range runs from offset / row to the row holding the last visible pixel, (offset +
  // viewport - 1) / row, cut to count - 1. For offset 0, row 16 and viewport 208 that is 207 / 16
  // = 12; without the -1 it would be 13. At offset 16000 the first row would be 1000, past the
  // last item 999, so there is no range.
  struct {
    int32 offset, row, viewport, count;
    bool any;
    int32 from, to;
  } cases[] = {
      {0, 16, 200, 1000, true, 0, 12},   {0, 16, 208, 1000, true, 0, 12},   {8, 16, 200, 1000, true, 0, 12},
      {16, 16, 200, 1000, true, 1, 13},  {0, 16, 200, 5, true, 0, 4},       {16000, 16, 160, 1000, false, 0, 0},
      {15990, 16, 160, 1000, true, 999, 999}, {0, 16, 200, 0, false, 0, 0}, {0, 0, 200, 10, false, 0, 0},
      {0, 16, 0, 10, false, 0, 0},
  };
  for (const auto& c : cases) {
    int32 from = -1, to = -1;
    EXPECT_EQ(c.any, VisibleListItemRange(c.offset, c.row, c.viewport, c.count, from, to)) << c.offset;
    if (c.any) {
      EXPECT_EQ(c.from, from) << c.offset;
      EXPECT_EQ(c.to, to) << c.offset;
    }
  }
  // Letters map to their upper-case character code, and function keys count on from VK_F1, so F5
  // is VK_F1 + 4.
  EXPECT_EQ(VK_DELETE, VirtualKeyFromQtKey(Qt::Key_Delete));
  EXPECT_EQ('C', VirtualKeyFromQtKey(Qt::Key_C));
  EXPECT_EQ(VK_F1 + 4, VirtualKeyFromQtKey(Qt::Key_F5));
  EXPECT_EQ(VK_PRIOR, VirtualKeyFromQtKey(Qt::Key_PageUp));
}

// ---- In a tool window --------------------------------------------------------------

class LineView_t : public ListViewHelper_t {
 public:
  explicit LineView_t(MDIChildWindow_t* owner) : ListViewHelper_t(owner) {}
  // The caller gets a pointer into m_text, which the next call overwrites, so a text has to be
  // used before another one is asked for. Recording the index lets the tests see exactly which
  // items were requested.
  void GetItemText(int item, const char*& text, int& indent) override {
    requested.push_back(item);
    m_text = "line " + std::to_string(item);
    text = m_text.c_str();
    indent = 0;
  }
  void CacheHint(int from, int to) override { hints.push_back({from, to}); }
  // Keys are recorded before the answer is given, so one that is declined, such as 'A', still
  // shows up in keys.
  bool OnKeyDown(uint16 key) override {
    keys.push_back(key);
    return key == VK_DELETE;
  }
  std::vector<int> requested;
  std::vector<std::pair<int, int>> hints;
  std::vector<uint16> keys;

 private:
  std::string m_text;
};

class LogWindow_t : public ToolWindow_t {
 public:
  // The view is a member, so it is built after the ToolWindow_t base and can use its window
  // handle. The 390 passed to Create is the width the painting test reads back from column 0.
  explicit LogWindow_t(Journal_t* journal) : ToolWindow_t(journal, "log", Rect_t{0, 0, 419, 319}), view(this) {
    m_navigates = false;
    view.Create(WindowHandle(), Rect_t{0, 0, 399, 239}, 390);
    view.SetFixedFont(7, 14);
  }
  LineView_t view;
};

// m_journal is declared before m_app, which keeps a pointer to it, so it is built first and
// destroyed last. The fixture never deletes m_window; closing down the main window is left to deal
// with it, and the pointer must not be used after TearDown.
class ListViewHelperTest : public ::testing::Test {
 protected:
  ListViewHelperTest() : m_app(&m_journal) {}
  void SetUp() override {
    m_app.CreateFrame();
    m_window = new LogWindow_t(&m_journal);
    qttest::ProcessEvents();
  }
  void TearDown() override {
    m_app.DestroyMainWindow();
    qttest::ProcessEvents();
  }
  LineView_t& View() { return m_window->view; }
  QTreeView* Tree() { return View().View(); }
  // Grabbing renders the viewport before returning, so the requests can be checked at once without
  // running the event loop.
  void Paint() { Tree()->viewport()->grab(); }

  Journal_t m_journal;
  TestApp_t m_app;
  LogWindow_t* m_window = nullptr;
};

TEST_F(ListViewHelperTest, PaintingAsksOnlyForTheItemsOnScreen) {
  AssertCounter_t asserts;
  EXPECT_STREQ("SysListView32", GetControlClassName(Tree()));
  EXPECT_TRUE(HasControlStyle(Tree(), LVS_OWNERDATA | LVS_REPORT | LVS_NOCOLUMNHEADER));
  EXPECT_TRUE(Tree()->isHeaderHidden());
  EXPECT_EQ(390, Tree()->columnWidth(0));

  View().SetItemCount(200000);
  EXPECT_EQ(200000, View().GetItemCount());
  // Clearing after the count is set leaves only the requests made by the painting itself.
  View().requested.clear();
  Paint();
  ASSERT_FALSE(View().requested.empty());
  int per_page = View().GetCountPerPage();
  EXPECT_GT(per_page, 5);
  // The bound allows two requests per row and two rows beyond a full page. It depends on the page
  // size and not on the 200000 items.
  EXPECT_LE((int)View().requested.size(), 2 * (per_page + 2));
  EXPECT_LE(*std::max_element(View().requested.begin(), View().requested.end()), per_page + 1);
  ASSERT_FALSE(View().hints.empty());
  EXPECT_EQ(0, View().hints.back().first);
  EXPECT_GE(View().hints.back().second, per_page - 1);

  // Far down the list: only that page is asked for.
  View().EnsureVisible(100000);
  EXPECT_TRUE(View().IsItemVisible(100000));
  EXPECT_FALSE(View().IsItemVisible(0));
  int top = View().GetTopIndex();
  // Item 100000 has to lie on the page that starts at top. With 17 rows per page, for example, top
  // may be anything from 99983 to 100000.
  EXPECT_GT(top, 100000 - per_page - 1);
  EXPECT_LE(top, 100000);
  View().requested.clear();
  View().hints.clear();
  Paint();
  ASSERT_FALSE(View().requested.empty());
  EXPECT_GE(*std::min_element(View().requested.begin(), View().requested.end()), top);
  EXPECT_LE(*std::max_element(View().requested.begin(), View().requested.end()), top + per_page + 1);
  ASSERT_FALSE(View().hints.empty());
  EXPECT_EQ(top, View().hints.back().first);

  // A zero-size view shows nothing.
  Tree()->resize(0, 0);
  EXPECT_FALSE(View().IsItemVisible(100000));
  EXPECT_EQ(0, asserts.Count()) << asserts.Last();
}

TEST_F(ListViewHelperTest, CountsDeletionsAndSelections) {
  AssertCounter_t asserts;
  // Both spies exist before the first count is set, so the two growths, 0 to 10 and 10 to 15, are
  // both seen as insertions.
  QSignalSpy resets(Tree()->model(), &QAbstractItemModel::modelReset);
  QSignalSpy inserted(Tree()->model(), &QAbstractItemModel::rowsInserted);
  View().SetItemCount(10);
  View().AppendItems(5);  // grows at the end without starting the view again
  EXPECT_EQ(15, View().GetItemCount());
  EXPECT_EQ(0, resets.count());
  EXPECT_EQ(2, inserted.count());
  View().SetItemCount(0);  // empties the whole view
  EXPECT_EQ(1, resets.count());

  View().SetItemCount(10);
  View().SetItemSelected(5, true);
  View().SetItemSelected(7, true);
  EXPECT_EQ(2, View().GetSelectedCount());
  // The first three go: the former items 3 to 9 remain, selections with them.
  View().DeleteItems(3);
  EXPECT_EQ(7, View().GetItemCount());
  // Selections move down by the three deleted rows: 5 becomes 2 and 7 becomes 4. The present item
  // 5 was item 8, which was not selected.
  EXPECT_TRUE(View().IsItemSelected(2));
  EXPECT_TRUE(View().IsItemSelected(4));
  EXPECT_FALSE(View().IsItemSelected(5));
  // Two new items at the front are unselected; the selections move on.
  View().InsertItems(2);
  EXPECT_EQ(9, View().GetItemCount());
  EXPECT_FALSE(View().IsItemSelected(0));
  EXPECT_FALSE(View().IsItemSelected(1));
  // The two rows inserted in front shift the selections from 2 and 4 to 4 and 6.
  EXPECT_TRUE(View().IsItemSelected(4));
  EXPECT_TRUE(View().IsItemSelected(6));
  // Removing nothing is allowed and raises no assertion.
  View().RemoveLastItems(0);
  View().RemoveLastItems(3);  // 8, 7 and the selected 6
  EXPECT_EQ(6, View().GetItemCount());
  EXPECT_EQ(1, View().GetSelectedCount());

  // Deselecting everything clears the focus mark as well.
  Tree()->setCurrentIndex(Tree()->model()->index(3, 0));
  View().DeselectAll();
  EXPECT_EQ(0, View().GetSelectedCount());
  EXPECT_FALSE(Tree()->selectionModel()->currentIndex().isValid());
  EXPECT_EQ(0, asserts.Count()) << asserts.Last();

  // This comes after the check for zero assertions because it raises one on purpose. The request
  // is refused as a whole: asking for 8 of 6 items removes none.
  View().RemoveLastItems(8);  // more than there are
  EXPECT_EQ("current >= count", asserts.Last());
  EXPECT_EQ(6, View().GetItemCount());
}

TEST_F(ListViewHelperTest, TextsAskedForWhileFrozenArePaintedAfterwards) {
  AssertCounter_t asserts;
  View().SetItemCount(20);
  QModelIndex third = Tree()->model()->index(2, 0);
  // The model is read directly, so the result does not depend on when the view paints.
  EXPECT_EQ("line 2", Tree()->model()->data(third).toString().toStdString());

  View().SetRedraw(false);
  View().requested.clear();
  EXPECT_EQ("", Tree()->model()->data(third).toString().toStdString());  // answered empty
  EXPECT_TRUE(View().requested.empty());                                  // the deriving class is not asked
  EXPECT_TRUE(View().WasTextRequestedWhileFrozen());
  EXPECT_FALSE(Tree()->updatesEnabled());
  // Turning redraw on again clears the mark left by the request that was answered empty, and the
  // same index then yields its real text.
  View().SetRedraw(true);
  EXPECT_FALSE(View().WasTextRequestedWhileFrozen());
  EXPECT_TRUE(Tree()->updatesEnabled());
  EXPECT_EQ("line 2", Tree()->model()->data(third).toString().toStdString());

  // Keys reach OnKeyDown as virtual keys; typing does not search.
  QTest::keyClick(Tree(), Qt::Key_Delete);
  QTest::keyClick(Tree(), Qt::Key_A);
  EXPECT_EQ((std::vector<uint16>{VK_DELETE, 'A'}), View().keys);
  NMLVFINDITEMA find = {};
  find.hdr.hwndFrom = Tree();
  find.hdr.code = LVN_ODFINDITEMA;
  // The answer -1 means that no item matches, so the view has nothing to jump to.
  EXPECT_EQ(-1, View().SendNotify(&find.hdr));
  EXPECT_EQ(0, asserts.Count()) << asserts.Last();
}

}  // namespace
