// The edge-rule solver of the layout helper.
#include "win32support/ui/layoutsolver.h"

#include "win32support/assertsupport.h"

namespace {

// Only upper bounds are tested against this value. The assertion text in ApplyLayoutSpacingRule
// spells the number out, so the two must change together.
constexpr int32 cCoordinateGuard = 80000;
// The limit is compared before a pass is counted, so 10001 passes run freely and the 10002nd is
// reported and is the last.
constexpr int32 cPassLimit = 10000;

// This relies on the enum order: the values 0 to 2 are the vertical axis and 3 to 5 the horizontal
// one. An edge of -1 is on neither side of that range and gives false.
bool IsVerticalEdge(int edge) { return edge >= eLE_top && edge <= eLE_bottom; }
bool IsNearEdge(int edge) { return edge == eLE_top || edge == eLE_left; }
bool IsMiddleEdge(int edge) { return edge == eLE_middle_y || edge == eLE_middle_x; }

// Saturates instead of wrapping, so a runaway coordinate stays huge and still trips the guard.
int32 Clamp32(int64 value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return (int32)value;
}

// A distance between two different edges counts the empty pixels between
// inclusive edges; -1 ("none") and -2 keep their meaning.
int32 GapToOffset(int32 value) {
  // A gap of 4 after an inclusive right edge at 99 leaves pixels 100 to 103 empty and puts the
  // next left edge at 104, an offset of 5. Adding 1 to -1 would turn "no maximum" into a maximum
  // of 0.
  if (value == -1 || value == -2) return value;
  return Clamp32((int64)value + 1);
}

}  // namespace

int32 LayoutEdgePosition(const Rect_t& frame, LayoutEdge_t edge) {
  switch (edge) {
    case eLE_top: return frame.top;
    // The sum is taken in 64 bits so that two large coordinates cannot overflow. Top 0 and bottom
    // 23 give 11.
    case eLE_middle_y: return (int32)(((int64)frame.top + frame.bottom) / 2);
    case eLE_bottom: return frame.bottom;
    case eLE_left: return frame.left;
    case eLE_middle_x: return (int32)(((int64)frame.left + frame.right) / 2);
    case eLE_right: return frame.right;
  }
  return 0;
}

// With left 10, right 30 and the middle wanted at 25, stretching keeps left and sets right to 2 *
// 25 - 10 = 40, while moving shifts the frame to 15 and 35.
void LayoutAdjustEdge(Rect_t& frame, LayoutEdge_t edge, int32 target, bool stretch) {
  bool vertical = IsVerticalEdge(edge);
  int32& near_edge = vertical ? frame.top : frame.left;
  int32& far_edge = vertical ? frame.bottom : frame.right;
  if (stretch && !IsNearEdge(edge)) {
    if (IsMiddleEdge(edge))
      far_edge = Clamp32(2 * (int64)target - near_edge);
    else
      far_edge = target;
    return;
  }
  int64 delta = (int64)target - LayoutEdgePosition(frame, edge);
  // Both edges take the same delta, so the size is kept as long as neither is clamped.
  near_edge = Clamp32(near_edge + delta);
  far_edge = Clamp32(far_edge + delta);
}

// ---- Controls and rules ------------------------------------------------------------

LayoutControl_t::LayoutControl_t(LayoutControlKind_t kind, const Rect_t& frame, const char* text, bool option)
    : m_kind(kind), m_frame(frame), m_text(text ? DuplicateString(text) : nullptr), m_option(option) {}

LayoutControl_t::~LayoutControl_t() { delete[] m_text; }

LayoutRule_t* LayoutRule_t::Position(int control, LayoutEdge_t edge, int32 minimum, int32 maximum,
                                     bool can_stretch) {
  // The rule is allocated here and belongs to the caller until AddRule hands it to the solver's
  // owning list.
  LayoutRule_t* rule = new LayoutRule_t;
  rule->m_absolute = true;
  rule->m_control_1 = control;
  rule->m_edge_1 = edge;
  rule->m_control_2 = -1;
  rule->m_edge_2 = -1;
  rule->m_minimum = minimum;
  rule->m_maximum = maximum;
  rule->m_can_stretch_1 = can_stretch;
  rule->m_can_stretch_2 = false;
  return rule;
}

LayoutRule_t* LayoutRule_t::Spacing(int control_1, LayoutEdge_t edge_1, int control_2, LayoutEdge_t edge_2,
                                    int32 minimum, int32 maximum, bool can_stretch_1, bool can_stretch_2) {
  LayoutRule_t* rule = new LayoutRule_t;
  rule->m_absolute = false;
  rule->m_control_1 = control_1;
  rule->m_edge_1 = edge_1;
  rule->m_control_2 = control_2;
  rule->m_edge_2 = edge_2;
  // Equal edges are compared directly, so a minimum of 0 from top to top aligns them. From right
  // to left the same 0 is stored as 1, which makes the two controls touch without overlapping.
  rule->m_minimum = edge_1 != edge_2 ? GapToOffset(minimum) : minimum;
  rule->m_maximum = edge_1 != edge_2 ? GapToOffset(maximum) : maximum;
  rule->m_can_stretch_1 = can_stretch_1;
  rule->m_can_stretch_2 = can_stretch_2;
  return rule;
}

bool ApplyLayoutPositionRule(const LayoutRule_t& rule, Rect_t& frame) {
  // The work is done on a copy, so the comparison at the end tells whether the rule changed
  // anything. Reporting a change that did not happen would keep Finalize looping.
  Rect_t adjusted = frame;
  LayoutEdge_t edge = rule.Edge1();
  // With a minimum of 7, a frame from left 0 to right 74 moves to 7 and 81. On the next pass the
  // edge is no longer below 7 and the rule is quiet.
  if (LayoutEdgePosition(adjusted, edge) < rule.DeltaMin())
    LayoutAdjustEdge(adjusted, edge, rule.DeltaMin(), rule.CanStretch1());
  if (rule.DeltaMax() != -1) {
    int32 position = LayoutEdgePosition(adjusted, edge);
    bool within = position <= rule.DeltaMax();
    // The condition is the same in each case; only the reported text differs by edge.
    switch (edge) {
      case eLE_top: ASSERT_TEXT(within, "rule->DeltaMax() == -1 || frame.top <= rule->DeltaMax()"); break;
      case eLE_middle_y: ASSERT_TEXT(within, "rule->DeltaMax() == -1 || mid_y <= rule->DeltaMax()"); break;
      case eLE_bottom: ASSERT_TEXT(within, "rule->DeltaMax() == -1 || frame.bottom <= rule->DeltaMax()"); break;
      case eLE_left: ASSERT_TEXT(within, "rule->DeltaMax() == -1 || frame.left <= rule->DeltaMax()"); break;
      case eLE_middle_x: ASSERT_TEXT(within, "rule->DeltaMax() == -1 || mid_x <= rule->DeltaMax()"); break;
      case eLE_right: ASSERT_TEXT(within, "rule->DeltaMax() == -1 || frame.right <= rule->DeltaMax()"); break;
    }
  }
  if (adjusted == frame) return false;
  frame = adjusted;
  return true;
}

bool ApplyLayoutSpacingRule(const LayoutRule_t& rule, Rect_t& frame_1, Rect_t& frame_2, bool& guard_tripped) {
  LayoutEdge_t edge_1 = rule.Edge1();
  int edge_2_value = rule.Edge2();
  if (IsNearEdge(edge_1) && rule.CanStretch1()) ASSERT_TEXT(false, "!rule->CanStretch1()");
  if (IsNearEdge(edge_2_value) && rule.CanStretch2()) ASSERT_TEXT(false, "!rule->CanStretch2()");
  // Edge 2 is stored as a plain int because position rules hold -1 there, so the range is checked
  // before the cast.
  if (edge_2_value < eLE_top || edge_2_value > eLE_right) return false;
  LayoutEdge_t edge_2 = (LayoutEdge_t)edge_2_value;
  // Edges on different axes are not comparable.
  if (IsVerticalEdge(edge_1) != IsVerticalEdge(edge_2)) return false;

  Rect_t new_1 = frame_1;
  Rect_t new_2 = frame_2;
  // Both positions are read before either frame changes, in 64 bits so that adding a distance
  // cannot overflow.
  int64 p1 = LayoutEdgePosition(frame_1, edge_1);
  int64 p2 = LayoutEdgePosition(frame_2, edge_2);
  // Too close: control 2 is pushed on. With edge 1 at 80, edge 2 at 0 and a stored minimum of 5,
  // edge 2 goes to 85.
  if (p2 < p1 + rule.DeltaMin()) {
    LayoutAdjustEdge(new_2, edge_2, Clamp32(p1 + rule.DeltaMin()), rule.CanStretch2());
  } else if (rule.DeltaMax() != -1 && p2 > p1 + rule.DeltaMax()) {
    // Too far apart: control 1 is pulled forward instead of control 2 back. With edge 1 at 10,
    // edge 2 at 200 and a stored maximum of 5, edge 1 goes to 195. Pulling control 2 back could
    // undo an earlier rule's minimum and make the two alternate forever.
    LayoutAdjustEdge(new_1, edge_1, Clamp32(p2 - rule.DeltaMax()), rule.CanStretch1());
  }
  if (new_1 == frame_1 && new_2 == frame_2) return false;
  bool inside = new_1.left < cCoordinateGuard && new_1.top < cCoordinateGuard && new_1.right < cCoordinateGuard &&
                new_1.bottom < cCoordinateGuard && new_2.left < cCoordinateGuard && new_2.top < cCoordinateGuard &&
                new_2.right < cCoordinateGuard && new_2.bottom < cCoordinateGuard;
  ASSERT_TEXT(inside,
              "frame_1.left < 80000 && frame_1.top < 80000 && frame_1.right < 80000 && frame_1.bottom < 80000 && "
              "frame_2.left < 80000 && frame_2.top < 80000 && frame_2.right < 80000 && frame_2.bottom < 80000");
  if (!inside) guard_tripped = true;
  // Stored in this order, so that a rule between two edges of one control
  // keeps the adjustment it made.
  frame_1 = new_1;
  frame_2 = new_2;
  return true;
}

// ---- Solver ----------------------------------------------------------------------------

LayoutSolver_t::LayoutSolver_t() : m_controls(8), m_rules(8), m_finalized(false), m_passes(0) {}

LayoutSolver_t::~LayoutSolver_t() = default;

void LayoutSolver_t::AddControl(int index, LayoutControlKind_t kind, const Rect_t& frame, const char* text,
                                bool option) {
  int enforce_index = index;
  // Rules refer to controls by their position in the list. The index itself is not stored, it only
  // confirms that the caller's numbering matches that position.
  ASSERT_TEXT(enforce_index == m_controls.CountItems(), "enforce_index == m_controls.CountItems()");
  m_controls.AddItem(new LayoutControl_t(kind, frame, text, option));
}

void LayoutSolver_t::AddRule(LayoutRule_t* rule) {
  ASSERT(rule != nullptr);
  if (rule != nullptr) m_rules.AddItem(rule);
}

bool LayoutSolver_t::ApplyRule(const LayoutRule_t& rule, bool& guard_tripped) {
  LayoutControl_t* control_1 = m_controls.ItemAt(rule.Control1());
  // A rule without its control counts as no change, so it cannot keep the solve running.
  if (control_1 == nullptr) return false;
  if (rule.IsAbsolute()) {
    Rect_t frame = control_1->Frame();
    if (!ApplyLayoutPositionRule(rule, frame)) return false;
    control_1->SetFrame(frame);
    return true;
  }
  LayoutControl_t* control_2 = m_controls.ItemAt(rule.Control2());
  if (control_2 == nullptr) return false;
  Rect_t frame_1 = control_1->Frame();
  Rect_t frame_2 = control_2->Frame();
  if (!ApplyLayoutSpacingRule(rule, frame_1, frame_2, guard_tripped)) return false;
  control_1->SetFrame(frame_1);
  control_2->SetFrame(frame_2);
  return true;
}

Rect_t LayoutSolver_t::Finalize() {
  int32 iterations = 0;
  bool stop_after_pass = false;
  bool changed = true;
  // After a change the scan restarts at rule 0, so earlier rules are settled again before later
  // ones act. If rule 0 moves control 0 and rule 1 then pushes control 1, pass 1 applies rule 0,
  // pass 2 applies rule 1 and pass 3 finds nothing to do, giving a pass count of 3.
  while (changed && !stop_after_pass) {
    if (iterations > cPassLimit) {
      ASSERT_TEXT(false, "iterations++ <= 10000");
      // A rule set that has not settled by now never will: this pass is the last.
      stop_after_pass = true;
    }
    ++iterations;
    changed = false;
    bool guard_tripped = false;
    for (int32 i = 0; i < m_rules.CountItems(); ++i) {
      if (ApplyRule(*m_rules.ItemAt(i), guard_tripped)) {
        changed = true;
        break;
      }
    }
    // Coordinates this large come only from rules that push each other.
    if (guard_tripped) stop_after_pass = true;
  }
  m_passes = iterations;
  // This records that a solve has run, including one that the guard or the pass limit ended.
  m_finalized = true;

  LayoutControl_t* first = m_controls.ItemAt(0);
  if (first == nullptr) return Rect_t{0, 0, 0, 0};
  // The union starts from the first frame, not from a zero rectangle, which would pull the origin
  // into the result.
  Rect_t enclosing = first->Frame();
  for (int32 i = 1; i < m_controls.CountItems(); ++i) enclosing |= m_controls.ItemAt(i)->Frame();
  return enclosing;
}
