// The edge-rule solver, without any window: single rules on two frames, how
// rules store their distances, the relaxation to a fixed point, and the
// guards that end a contradictory rule set.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "assertcollector.h"
#include "win32support/ui/layoutsolver.h"

namespace {

using testenv::AssertCollector;

std::string Show(const Rect_t& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

// ---- One spacing rule --------------------------------------------------------------

struct SpacingCase {
  const char* name;
  Rect_t frame_1;
  Rect_t frame_2;
  LayoutEdge_t edge_1;
  LayoutEdge_t edge_2;
  int32 minimum;
  int32 maximum;
  bool stretch_1;
  bool stretch_2;
  bool changes;
  Rect_t expected_1;
  Rect_t expected_2;
};

void PrintTo(const SpacingCase& c, std::ostream* os) { *os << c.name; }

class SpacingRuleTest : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(SpacingRuleTest, AdjustsOneSideOnly) {
  const SpacingCase& c = GetParam();
  AssertCollector asserts;
  LayoutRule_t* rule =
      LayoutRule_t::Spacing(0, c.edge_1, 1, c.edge_2, c.minimum, c.maximum, c.stretch_1, c.stretch_2);
  Rect_t frame_1 = c.frame_1;
  Rect_t frame_2 = c.frame_2;
  bool guard = false;
  EXPECT_EQ(c.changes, ApplyLayoutSpacingRule(*rule, frame_1, frame_2, guard));
  EXPECT_EQ(Show(c.expected_1), Show(frame_1));
  EXPECT_EQ(Show(c.expected_2), Show(frame_2));
  EXPECT_FALSE(guard);
  EXPECT_EQ(0u, asserts.count());
  delete rule;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpacingRuleTest,
    ::testing::Values(
        // Bottom to top, 8 empty rows: the second top lands 9 below the first bottom.
        SpacingCase{"gap_closer", {0, 0, 50, 20}, {0, 25, 50, 44}, eLE_bottom, eLE_top, 8, -1, false, false, true,
                    {0, 0, 50, 20}, {0, 29, 50, 48}},
        SpacingCase{"gap_farther", {0, 0, 50, 20}, {0, 40, 50, 59}, eLE_bottom, eLE_top, 8, -1, false, false,
                    false, {0, 0, 50, 20}, {0, 40, 50, 59}},
        // Top to top, 0..0: the higher control moves down, from either side.
        SpacingCase{"align_second_higher", {0, 30, 50, 50}, {60, 10, 90, 25}, eLE_top, eLE_top, 0, 0, false, false,
                    true, {0, 30, 50, 50}, {60, 30, 90, 45}},
        SpacingCase{"align_first_higher", {0, 10, 50, 30}, {60, 30, 90, 45}, eLE_top, eLE_top, 0, 0, false, false,
                    true, {0, 30, 50, 50}, {60, 30, 90, 45}},
        // Middles truncate: 0..20 and 0..21 both have their middle at 10.
        SpacingCase{"middles_truncate", {0, 0, 10, 20}, {20, 0, 30, 21}, eLE_middle_y, eLE_middle_y, 0, 0, false,
                    false, false, {0, 0, 10, 20}, {20, 0, 30, 21}},
        // Right to right, 0..0, control 1 may stretch: short of control 2 it widens.
        SpacingCase{"right_widens_first", {5, 0, 40, 10}, {0, 20, 80, 30}, eLE_right, eLE_right, 0, 0, true, false,
                    true, {5, 0, 80, 10}, {0, 20, 80, 30}},
        // ... reaching farther, control 2 moves right keeping its width.
        SpacingCase{"right_moves_second", {5, 0, 90, 10}, {0, 20, 80, 30}, eLE_right, eLE_right, 0, 0, true, false,
                    true, {5, 0, 90, 10}, {10, 20, 90, 30}},
        // Top to bottom without stretching: the second moves down by the shortfall.
        SpacingCase{"top_to_bottom_moves", {0, 50, 10, 60}, {20, 0, 30, 40}, eLE_top, eLE_bottom, 4, -1, false,
                    false, true, {0, 50, 10, 60}, {20, 15, 30, 55}},
        // The same with stretching allowed: the bottom edge alone moves.
        SpacingCase{"top_to_bottom_stretches", {0, 50, 10, 60}, {20, 0, 30, 40}, eLE_top, eLE_bottom, 4, -1, false,
                    true, true, {0, 50, 10, 60}, {20, 0, 30, 55}},
        // A middle that may stretch: the far edge moves so the middle is exact.
        SpacingCase{"middle_stretch", {0, 0, 100, 10}, {0, 20, 20, 30}, eLE_middle_x, eLE_middle_x, 0, -1, false,
                    true, true, {0, 0, 100, 10}, {0, 20, 100, 30}},
        // Edges of different axes are not compared.
        SpacingCase{"different_axes", {0, 0, 10, 10}, {0, 0, 10, 10}, eLE_bottom, eLE_left, 50, -1, false, false,
                    false, {0, 0, 10, 10}, {0, 0, 10, 10}}),
    [](const ::testing::TestParamInfo<SpacingCase>& info) { return std::string(info.param.name); });

TEST(LayoutRule, DistancesBetweenDifferentEdgesCountEmptyPixels) {
  struct Stored {
    int32 given;
    int32 between_different;
    int32 between_equal;
  } cases[] = {{0, 1, 0}, {8, 9, 8}, {-1, -1, -1}, {-2, -2, -2}, {-3, -2, -3}};
  for (const Stored& c : cases) {
    LayoutRule_t* different = LayoutRule_t::Spacing(0, eLE_bottom, 1, eLE_top, c.given, c.given, false, false);
    LayoutRule_t* equal = LayoutRule_t::Spacing(0, eLE_top, 1, eLE_top, c.given, c.given, false, false);
    EXPECT_EQ(c.between_different, different->DeltaMin()) << c.given;
    EXPECT_EQ(c.between_different, different->DeltaMax()) << c.given;
    EXPECT_EQ(c.between_equal, equal->DeltaMin()) << c.given;
    EXPECT_EQ(c.between_equal, equal->DeltaMax()) << c.given;
    delete different;
    delete equal;
  }
  LayoutRule_t* position = LayoutRule_t::Position(3, eLE_left, 7, 9, true);
  EXPECT_TRUE(position->IsAbsolute());
  EXPECT_EQ(-1, position->Control2());
  EXPECT_EQ(-1, position->Edge2());
  EXPECT_EQ(7, position->DeltaMin());  // a position is never adjusted by 1
  EXPECT_FALSE(position->CanStretch2());
  delete position;
}

TEST(LayoutRule, PositionRuleRaisesToTheMinimumAndOnlyChecksTheMaximum) {
  AssertCollector asserts;
  // A stretchable middle: the far edge moves so the middle is exactly 30.
  LayoutRule_t* middle = LayoutRule_t::Position(0, eLE_middle_y, 30, -1, true);
  Rect_t frame = {0, 10, 40, 20};
  EXPECT_TRUE(ApplyLayoutPositionRule(*middle, frame));
  EXPECT_EQ(Show({0, 10, 40, 50}), Show(frame));
  EXPECT_EQ(30, LayoutEdgePosition(frame, eLE_middle_y));
  EXPECT_FALSE(ApplyLayoutPositionRule(*middle, frame));
  // A near edge moves even when stretching is allowed.
  LayoutRule_t* left = LayoutRule_t::Position(0, eLE_left, 25, -1, true);
  Rect_t box = {5, 0, 15, 9};
  EXPECT_TRUE(ApplyLayoutPositionRule(*left, box));
  EXPECT_EQ(Show({25, 0, 35, 9}), Show(box));
  EXPECT_EQ(0u, asserts.count());
  // Beyond the maximum: reported, not enforced.
  LayoutRule_t* right = LayoutRule_t::Position(0, eLE_right, 0, 20, false);
  Rect_t wide = {0, 0, 30, 9};
  EXPECT_FALSE(ApplyLayoutPositionRule(*right, wide));
  EXPECT_EQ(Show({0, 0, 30, 9}), Show(wide));
  EXPECT_TRUE(asserts.contains("rule->DeltaMax() == -1 || frame.right <= rule->DeltaMax()"));
  delete middle;
  delete left;
  delete right;
}

TEST(LayoutRule, StretchingANearEdgeIsReportedAndMoves) {
  AssertCollector asserts;
  LayoutRule_t* rule = LayoutRule_t::Spacing(0, eLE_top, 1, eLE_left, 0, -1, true, true);
  Rect_t a = {0, 0, 10, 10}, b = {0, 0, 10, 10};
  bool guard = false;
  ApplyLayoutSpacingRule(*rule, a, b, guard);
  EXPECT_TRUE(asserts.contains("!rule->CanStretch1()"));
  EXPECT_TRUE(asserts.contains("!rule->CanStretch2()"));
  delete rule;

  asserts.clear();
  LayoutRule_t* near_2 = LayoutRule_t::Spacing(0, eLE_right, 1, eLE_left, 5, -1, false, true);
  Rect_t c = {0, 0, 10, 10}, d = {0, 20, 10, 30};
  EXPECT_TRUE(ApplyLayoutSpacingRule(*near_2, c, d, guard));
  EXPECT_EQ(Show({16, 20, 26, 30}), Show(d));  // moved, keeping its width
  EXPECT_EQ(1u, asserts.count("!rule->CanStretch2()"));
  delete near_2;
}

// ---- The solver ----------------------------------------------------------------------

TEST(LayoutSolver, SatisfiedRulesFinishInOnePassWithTheNaturalFrames) {
  LayoutSolver_t solver;
  solver.AddControl(0, eLCK_static, {0, 0, 40, 12}, "Name", false);
  solver.AddControl(1, eLCK_edit, {0, 0, 90, 19}, nullptr, false);
  solver.AddRule(LayoutRule_t::Spacing(0, eLE_top, 1, eLE_top, 0, -1, false, false));
  EXPECT_FALSE(solver.IsFinalized());
  Rect_t enclosing = solver.Finalize();
  EXPECT_TRUE(solver.IsFinalized());
  EXPECT_EQ(1, solver.PassCount());
  EXPECT_EQ(Show({0, 0, 90, 19}), Show(enclosing));
  EXPECT_STREQ("Name", solver.Control(0)->Text());
  EXPECT_EQ(nullptr, solver.Control(1)->Text());
}

TEST(LayoutSolver, RulesSettleIntoARowAndAColumn) {
  // A label, an edit right of it with a 5-pixel gap, their middles aligned, a
  // button 8 rows below the edit and right-aligned with it (the edit may
  // stretch), the label 10 pixels from the left, the button at least at 50.
  LayoutSolver_t solver;
  solver.AddControl(0, eLCK_static, {0, 0, 29, 12}, "Port", false);
  solver.AddControl(1, eLCK_edit, {0, 0, 59, 18}, nullptr, false);
  solver.AddControl(2, eLCK_button, {0, 0, 74, 22}, "Open", false);
  solver.AddRule(LayoutRule_t::Position(0, eLE_left, 10, -1, false));
  solver.AddRule(LayoutRule_t::Position(1, eLE_top, 10, -1, false));
  solver.AddRule(LayoutRule_t::Spacing(0, eLE_right, 1, eLE_left, 5, -1, false, false));
  solver.AddRule(LayoutRule_t::Spacing(1, eLE_middle_y, 0, eLE_middle_y, 0, 0, false, false));
  solver.AddRule(LayoutRule_t::Spacing(1, eLE_bottom, 2, eLE_top, 8, -1, false, false));
  solver.AddRule(LayoutRule_t::Spacing(1, eLE_right, 2, eLE_right, 0, 0, true, false));
  solver.AddRule(LayoutRule_t::Position(2, eLE_left, 50, -1, false));
  Rect_t enclosing = solver.Finalize();
  EXPECT_GT(solver.PassCount(), 1);

  const Rect_t& label = solver.Control(0)->Frame();
  const Rect_t& edit = solver.Control(1)->Frame();
  const Rect_t& button = solver.Control(2)->Frame();
  EXPECT_EQ(10, label.left);
  EXPECT_EQ(label.right + 6, edit.left);
  EXPECT_EQ(10, edit.top);
  EXPECT_EQ(LayoutEdgePosition(edit, eLE_middle_y), LayoutEdgePosition(label, eLE_middle_y));
  EXPECT_EQ(edit.bottom + 9, button.top);
  EXPECT_EQ(edit.right, button.right);
  EXPECT_EQ(50, button.left);
  EXPECT_EQ(75, button.Width());   // moved, never stretched
  EXPECT_EQ(80, edit.Width());     // stretched from 60 to reach the button's right edge
  EXPECT_EQ(45, edit.left);        // keeping its left edge
  EXPECT_EQ(Show(label | edit | button), Show(enclosing));
}

TEST(LayoutSolver, RulesThatPushEachOtherEndAtTheCoordinateGuard) {
  AssertCollector asserts;
  LayoutSolver_t solver;
  solver.AddControl(0, eLCK_button, {0, 0, 9, 9}, "A", false);
  solver.AddControl(1, eLCK_button, {0, 0, 9, 9}, "B", false);
  // Each must stay 1000 pixels right of the other.
  solver.AddRule(LayoutRule_t::Spacing(0, eLE_left, 1, eLE_left, 1000, -1, false, false));
  solver.AddRule(LayoutRule_t::Spacing(1, eLE_left, 0, eLE_left, 1000, -1, false, false));
  solver.Finalize();
  EXPECT_TRUE(solver.IsFinalized());
  EXPECT_EQ(1u, asserts.count(
                    "frame_1.left < 80000 && frame_1.top < 80000 && frame_1.right < 80000 && frame_1.bottom < 80000 "
                    "&& frame_2.left < 80000 && frame_2.top < 80000 && frame_2.right < 80000 && frame_2.bottom < "
                    "80000"));
  EXPECT_EQ(0u, asserts.count("iterations++ <= 10000"));
  EXPECT_LT(solver.PassCount(), 200);
}

TEST(LayoutSolver, RulesThatCreepEndAtThePassLimit) {
  AssertCollector asserts;
  LayoutSolver_t solver;
  solver.AddControl(0, eLCK_button, {0, 0, 9, 9}, "A", false);
  solver.AddControl(1, eLCK_button, {0, 0, 9, 9}, "B", false);
  // One pixel per pass: the guard is far away when the passes run out.
  solver.AddRule(LayoutRule_t::Spacing(0, eLE_top, 1, eLE_top, 1, -1, false, false));
  solver.AddRule(LayoutRule_t::Spacing(1, eLE_top, 0, eLE_top, 1, -1, false, false));
  solver.Finalize();
  EXPECT_EQ(1u, asserts.count("iterations++ <= 10000"));
  EXPECT_EQ(1u, asserts.count());
  // Passes 1 to 10001 run silently; the one after them is reported and is the last.
  EXPECT_EQ(10002, solver.PassCount());
}

TEST(LayoutSolver, MisuseIsReported) {
  AssertCollector asserts;
  LayoutSolver_t solver;
  solver.Finalize();  // no controls: reading control 0 fails
  EXPECT_GE(asserts.count(), 1u);
  asserts.clear();
  solver.AddControl(1, eLCK_button, {0, 0, 9, 9}, "out of order", false);
  EXPECT_TRUE(asserts.contains("enforce_index == m_controls.CountItems()"));
}

}  // namespace
