#pragma once
// Places the controls of a tool window by rules instead of fixed coordinates.
//
// A window adds its controls in index order 0, 1, 2 ... (each gets its natural
// frame from the window's size helpers, at the origin), states the rules that
// tie their edges together, calls Finalize and sizes itself from the enclosing
// rectangle, then creates the controls at the solved positions with
// CreateControls and keeps their handles. The solving is layoutsolver.h.
#include "win32support/supportdefs.h"
#include "win32support/ui/controlkind.h"
#include "win32support/ui/layoutsolver.h"

class MDIChildWindow_t;

class LayoutHelper_t {
 public:
  // The owner gives the natural frames and becomes the controls' parent; not owned.
  explicit LayoutHelper_t(MDIChildWindow_t* owner);
  ~LayoutHelper_t();
  LayoutHelper_t(const LayoutHelper_t&) = delete;
  LayoutHelper_t& operator=(const LayoutHelper_t&) = delete;

  // ---- Controls (index must be the number already added) -------------------
  void AddCheckBox(int index, const char* label);
  // The frame is one standard combo box high; every combo box is created with
  // the drop-down extent of the last one added.
  void AddComboBox(int index, const char* sample_text, bool editable);
  void AddRadioButton(int index, const char* label, bool first_of_group);
  // Sized for the sample text, for "#" when it is null.
  void AddEditBox(int index, const char* sample_text);
  void AddButton(int index, const char* label, bool standard_width, bool tall);
  void AddStatic(int index, const char* text);
  void AddGroupBox(int index, const char* label);

  // ---- Rules -----------------------------------------------------------------
  // maximum -1: none. A position rule's maximum is checked, not enforced.
  void AddPositionRule(int control, LayoutEdge_t vertical_edge, int32 minimum, int32 maximum, bool can_stretch);
  void AddHorizontalPositionRule(int control, LayoutEdge_t horizontal_edge, int32 minimum, int32 maximum,
                                 bool can_stretch);
  // From edge 1 of control 1 to edge 2 of control 2: between different edges
  // the minimum and maximum count empty pixels; between equal edges they are
  // offsets (minimum = maximum = 0 aligns).
  void AddSpacingRule(int control_1, LayoutEdge_t vertical_edge_1, int control_2, LayoutEdge_t vertical_edge_2,
                      int32 minimum, int32 maximum, bool can_stretch_1, bool can_stretch_2);
  void AddHorizontalSpacingRule(int control_1, LayoutEdge_t horizontal_edge_1, int control_2,
                                LayoutEdge_t horizontal_edge_2, int32 minimum, int32 maximum, bool can_stretch_1,
                                bool can_stretch_2);

  // ---- Solving and creating -------------------------------------------------
  // The rectangle enclosing every control once every rule holds.
  Rect_t Finalize();
  // Creates the controls (children of the owner's window) in index order into
  // handles, which has room for ControlCount entries; asserts Finalize ran.
  void CreateControls(WindowHandle_t* handles);
  int ControlCount() const { return m_solver.ControlCount(); }

  // The solved layout (frames, kinds, texts), for the window and for tests.
  const LayoutSolver_t& Solver() const { return m_solver; }
  int32 ComboDropHeight() const { return m_combo_drop_height; }

 private:
  MDIChildWindow_t* m_owner;
  LayoutSolver_t m_solver;
  int32 m_combo_drop_height;
};
