// Rule-based placement of a tool window's controls: natural frames from the
// window's size helpers, the solver, and the creation of the controls.
#include "win32support/ui/layouthelper.h"

#include "win32support/assertsupport.h"
#include "win32support/ui/mdichildwindow.h"

// Without an owner the helper still measures, since the size helpers are static, and
// CreateControls then passes a null parent. The drop-down height stays 0 until AddComboBox sets
// it.
LayoutHelper_t::LayoutHelper_t(MDIChildWindow_t* owner) : m_owner(owner), m_combo_drop_height(0) {}

LayoutHelper_t::~LayoutHelper_t() = default;

void LayoutHelper_t::AddCheckBox(int index, const char* label) {
  m_solver.AddControl(index, eLCK_check_box, MDIChildWindow_t::CheckBoxFrame(label), label, false);
}

void LayoutHelper_t::AddComboBox(int index, const char* sample_text, bool editable) {
  Rect_t frame = MDIChildWindow_t::ComboBoxFrame(sample_text);
  // The sample's full height is the drop-down extent, so it is saved before the frame is cut to
  // the closed box. The solver then places neighbours against the visible part only. Bottom is
  // inclusive, hence the -1: a box height of 24 at top 0 gives bottom 23.
  m_combo_drop_height = frame.Height();
  frame.bottom = frame.top + MDIChildWindow_t::ComboBoxHeight() - 1;
  m_solver.AddControl(index, eLCK_combo_box, frame, sample_text, editable);
}

void LayoutHelper_t::AddRadioButton(int index, const char* label, bool first_of_group) {
  m_solver.AddControl(index, eLCK_radio_button, MDIChildWindow_t::RadioButtonFrame(label), label, first_of_group);
}

void LayoutHelper_t::AddEditBox(int index, const char* sample_text) {
  // The sample only sizes the frame. The stored text is null, so the control is created empty.
  m_solver.AddControl(index, eLCK_edit, MDIChildWindow_t::EditFrame(sample_text ? sample_text : "#"), nullptr,
                      false);
}

void LayoutHelper_t::AddButton(int index, const char* label, bool standard_width, bool tall) {
  m_solver.AddControl(index, eLCK_button, MDIChildWindow_t::ButtonFrame(label, standard_width, tall), label, false);
}

void LayoutHelper_t::AddStatic(int index, const char* text) {
  m_solver.AddControl(index, eLCK_static, MDIChildWindow_t::TextFrame(text), text, false);
}

void LayoutHelper_t::AddGroupBox(int index, const char* label) {
  Rect_t frame = MDIChildWindow_t::TextFrame(label);
  // The label's text frame is only a starting size with some room added. Rules that may stretch
  // the right and bottom edges grow the box around its contents.
  frame.right += 18;
  frame.bottom += 6;
  m_solver.AddControl(index, eLCK_group_box, frame, label, false);
}

void LayoutHelper_t::AddPositionRule(int control, LayoutEdge_t vertical_edge, int32 minimum, int32 maximum,
                                     bool can_stretch) {
  // The axis travels in the edge value alone, so this and the horizontal variant build the same
  // kind of rule. The solver owns the rule from here on.
  m_solver.AddRule(LayoutRule_t::Position(control, vertical_edge, minimum, maximum, can_stretch));
}

void LayoutHelper_t::AddHorizontalPositionRule(int control, LayoutEdge_t horizontal_edge, int32 minimum,
                                               int32 maximum, bool can_stretch) {
  m_solver.AddRule(LayoutRule_t::Position(control, horizontal_edge, minimum, maximum, can_stretch));
}

void LayoutHelper_t::AddSpacingRule(int control_1, LayoutEdge_t vertical_edge_1, int control_2,
                                    LayoutEdge_t vertical_edge_2, int32 minimum, int32 maximum, bool can_stretch_1,
                                    bool can_stretch_2) {
  // LayoutRule_t::Spacing turns pixel gaps into edge offsets, so callers pass the plain gap and
  // must not add 1 themselves.
  m_solver.AddRule(LayoutRule_t::Spacing(control_1, vertical_edge_1, control_2, vertical_edge_2, minimum, maximum,
                                         can_stretch_1, can_stretch_2));
}

void LayoutHelper_t::AddHorizontalSpacingRule(int control_1, LayoutEdge_t horizontal_edge_1, int control_2,
                                              LayoutEdge_t horizontal_edge_2, int32 minimum, int32 maximum,
                                              bool can_stretch_1, bool can_stretch_2) {
  m_solver.AddRule(LayoutRule_t::Spacing(control_1, horizontal_edge_1, control_2, horizontal_edge_2, minimum,
                                         maximum, can_stretch_1, can_stretch_2));
}

Rect_t LayoutHelper_t::Finalize() { return m_solver.Finalize(); }

void LayoutHelper_t::CreateControls(WindowHandle_t* handles) {
  // The frames are at the origin until the solver has run, so creating the controls earlier would
  // pile them on top of each other.
  ASSERT(m_solver.IsFinalized());
  ASSERT(handles != nullptr);
  if (handles == nullptr) return;
  WindowHandle_t parent = m_owner ? m_owner->WindowHandle() : nullptr;
  for (int i = 0; i < m_solver.ControlCount(); ++i) {
    // The slot is cleared first, so an index without a control leaves a null handle rather than an
    // old value.
    handles[i] = nullptr;
    const LayoutControl_t* control = m_solver.Control(i);
    if (control == nullptr) continue;
    // Check boxes, radio buttons, push buttons and group boxes share this window class and differ
    // only in their style bits. The other kinds replace it below.
    const char* class_name = "BUTTON";
    const char* text = control->Text();
    uint32 style = WS_CHILD | WS_VISIBLE;
    uint32 ex_style = 0;
    switch (control->Kind()) {
      case eLCK_check_box:
        style |= WS_TABSTOP | BS_AUTOCHECKBOX;
        break;
      case eLCK_combo_box:
        class_name = "COMBOBOX";
        // The sample text was for measuring only and must not show up in the box.
        text = nullptr;
        style |= WS_TABSTOP | WS_VSCROLL | (control->Option() ? CBS_DROPDOWN : CBS_DROPDOWNLIST);
        break;
      case eLCK_radio_button:
        style |= BS_AUTORADIOBUTTON;
        // WS_GROUP starts a new group at this button. Only the first button has the tab stop, so
        // Tab enters the group once and the arrow keys move inside it.
        if (control->Option()) style |= WS_GROUP | WS_TABSTOP;
        break;
      case eLCK_edit:
        class_name = "EDIT";
        text = nullptr;
        style |= WS_TABSTOP | ES_AUTOHSCROLL;
        ex_style = WS_EX_CLIENTEDGE;
        break;
      case eLCK_button:
        style |= WS_TABSTOP | BS_PUSHBUTTON;
        break;
      case eLCK_static:
        class_name = "STATIC";
        break;
      case eLCK_group_box:
        style |= WS_TABSTOP | BS_GROUPBOX;
        break;
    }
    const Rect_t& frame = control->Frame();
    // A combo box window takes its height with the list dropped down, while the solved frame
    // covers only the closed box. Here the saved extent replaces the frame's height.
    int height = control->Kind() == eLCK_combo_box ? m_combo_drop_height : frame.Height();
    handles[i] = CreateControlWindow(class_name, text, style, ex_style, frame.left, frame.top, frame.Width(), height,
                                     parent, 0);
    MDIChildWindow_t::SetDefaultFont(handles[i]);
  }
}
