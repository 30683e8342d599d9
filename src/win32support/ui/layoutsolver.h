#pragma once
// The edge-rule solver of the layout helper: pure integer geometry on
// rectangles, without any window system.
//
// Controls are rectangles (right and bottom inclusive) added in index order.
// Rules tie an edge of a control to a fixed position (position rules) or to an
// edge of another control (spacing rules), with a minimum and an optional
// maximum distance and with permission to stretch a control instead of moving
// it. Every adjustment moves an edge to a larger coordinate, so a rule set that
// can be satisfied settles; a contradictory one grows until the coordinate
// guard or the pass limit reports it, and the solve then ends.
#include "win32support/list.h"
#include "win32support/supportdefs.h"

enum LayoutControlKind_t : int {
  eLCK_check_box,
  eLCK_combo_box,
  eLCK_radio_button,
  eLCK_edit,
  eLCK_button,
  eLCK_static,
  eLCK_group_box,
};

// Three edges per axis; the near edges (top, left) are never stretched.
enum LayoutEdge_t : int {
  eLE_top = 0,
  eLE_middle_y = 1,
  eLE_bottom = 2,
  eLE_left = 3,
  eLE_middle_x = 4,
  eLE_right = 5,
};

// The position of an edge in a frame; middles truncate toward zero.
int32 LayoutEdgePosition(const Rect_t& frame, LayoutEdge_t edge);
// Moves (no stretching) or stretches the frame so that the edge lies at target.
// A near edge always moves.
void LayoutAdjustEdge(Rect_t& frame, LayoutEdge_t edge, int32 target, bool stretch);

class LayoutControl_t {
 public:
  // The text is copied (null stays null).
  LayoutControl_t(LayoutControlKind_t kind, const Rect_t& frame, const char* text, bool option);
  ~LayoutControl_t();
  LayoutControl_t(const LayoutControl_t&) = delete;
  LayoutControl_t& operator=(const LayoutControl_t&) = delete;

  LayoutControlKind_t Kind() const { return m_kind; }
  const Rect_t& Frame() const { return m_frame; }
  void SetFrame(const Rect_t& frame) { m_frame = frame; }
  const char* Text() const { return m_text; }
  // Combo box: editable; radio button: first of its group; else false.
  bool Option() const { return m_option; }

 private:
  LayoutControlKind_t m_kind;
  Rect_t m_frame;
  char* m_text;
  bool m_option;
};

class LayoutRule_t {
 public:
  // A position rule: control 2 and edge 2 are -1, can stretch 2 is false.
  static LayoutRule_t* Position(int control, LayoutEdge_t edge, int32 minimum, int32 maximum, bool can_stretch);
  // A spacing rule. Between two different edges 1 is added to the minimum and
  // the maximum (a gap of that many empty pixels between inclusive edges),
  // except to -1 and -2, which are stored unchanged.
  static LayoutRule_t* Spacing(int control_1, LayoutEdge_t edge_1, int control_2, LayoutEdge_t edge_2,
                               int32 minimum, int32 maximum, bool can_stretch_1, bool can_stretch_2);

  bool IsAbsolute() const { return m_absolute; }
  int Control1() const { return m_control_1; }
  LayoutEdge_t Edge1() const { return m_edge_1; }
  int Control2() const { return m_control_2; }
  int Edge2() const { return m_edge_2; }  // -1 for a position rule
  int32 DeltaMin() const { return m_minimum; }
  int32 DeltaMax() const { return m_maximum; }  // -1: none
  bool CanStretch1() const { return m_can_stretch_1; }
  bool CanStretch2() const { return m_can_stretch_2; }

 private:
  LayoutRule_t() = default;
  bool m_absolute = false;
  int m_control_1 = -1;
  LayoutEdge_t m_edge_1 = eLE_top;
  int m_control_2 = -1;
  int m_edge_2 = -1;
  int32 m_minimum = 0;
  int32 m_maximum = -1;
  bool m_can_stretch_1 = false;
  bool m_can_stretch_2 = false;
};

// One position rule on the frame; true when it changed the frame. A maximum
// is checked (assertion), never enforced.
bool ApplyLayoutPositionRule(const LayoutRule_t& rule, Rect_t& frame);
// One spacing rule on the two frames (taken before any change; control 1 and
// control 2 may be the same control, whose frame is then frame_2 afterwards);
// true when anything changed. guard_tripped is set when a changed coordinate
// reached 80000.
bool ApplyLayoutSpacingRule(const LayoutRule_t& rule, Rect_t& frame_1, Rect_t& frame_2, bool& guard_tripped);

// The controls and rules of one layout, and the relaxation solver.
class LayoutSolver_t {
 public:
  LayoutSolver_t();
  ~LayoutSolver_t();
  LayoutSolver_t(const LayoutSolver_t&) = delete;
  LayoutSolver_t& operator=(const LayoutSolver_t&) = delete;

  // Asserts that index is the number of controls already added.
  void AddControl(int index, LayoutControlKind_t kind, const Rect_t& frame, const char* text, bool option);
  void AddRule(LayoutRule_t* rule);  // owned from now on

  // Applies the rules in order, each pass ending at the first rule that
  // changes a frame, until a pass changes nothing; returns the rectangle
  // enclosing every control. Passes beyond 10001, or a coordinate that reached
  // the guard, are reported and end the solve after that pass.
  Rect_t Finalize();
  bool IsFinalized() const { return m_finalized; }
  // The number of passes the last Finalize ran.
  int32 PassCount() const { return m_passes; }

  int ControlCount() const { return m_controls.CountItems(); }
  LayoutControl_t* Control(int index) const { return m_controls.ItemAt(index); }
  int RuleCount() const { return m_rules.CountItems(); }
  LayoutRule_t* Rule(int index) const { return m_rules.ItemAt(index); }

 private:
  bool ApplyRule(const LayoutRule_t& rule, bool& guard_tripped);

  OwningList_t<LayoutControl_t> m_controls;
  OwningList_t<LayoutRule_t> m_rules;
  bool m_finalized;
  int32 m_passes;
};
