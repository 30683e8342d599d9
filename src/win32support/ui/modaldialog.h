#pragma once
// Classic modal dialogs: a dialog built from a template, run in its own
// (nested) event loop until EndDialog. The dialog's controls report through
// WM_COMMAND to the dialog's HandleMessage, which turns clicks and combo box
// notifications into virtual handlers chosen by the control's style.
#include "win32support/list.h"
#include "win32support/supportdefs.h"
#include "win32support/ui/controlhelper.h"
#include "win32support/ui/controlkind.h"
#include "win32support/ui/windowmessage.h"

// The first message a dialog procedure receives, once the dialog's controls
// exist and before it is shown. (WM_COMMAND: windowmessage.h; its wParam is
// MakeWParam(identifier, notification code), its lParam the control.)
inline constexpr uint32 WM_INITDIALOG = 0x0110;

// ---- Dialog templates (the dialog resources, built in code) ------------------
// Coordinates and sizes are dialog units, converted with the text metrics in
// use (controlkind.h). WS_CHILD and WS_VISIBLE are implied for every item.
struct DialogItemTemplate_t {
  const char* class_name;  // "BUTTON", "EDIT", "STATIC", "COMBOBOX", "LISTBOX"
  const char* text;        // window text or null
  uint32 style;
  uint32 ex_style;
  int16 x;
  int16 y;
  int16 cx;
  int16 cy;
  int id;  // control identifier; -1 for none
};

struct DialogTemplate_t {
  const char* caption;
  int16 cx;  // client size in dialog units
  int16 cy;
  const char* font_name;  // kept from the resource; the default GUI font is used
  int16 point_size;
  const DialogItemTemplate_t* items;
  int item_count;
};

// Registers a template under its resource identifier; the data is not copied
// and must live as long as the process (static tables). A second registration
// of an identifier replaces the first.
void RegisterDialogTemplate(uint16 id, const DialogTemplate_t* dialog_template);
const DialogTemplate_t* FindDialogTemplate(uint16 id);

// Ends the modal loop of the dialog window with the result.
void EndDialog(WindowHandle_t dialog, intptr_t result);
// The dialog's control with the identifier (GetDlgItem), or null.
WindowHandle_t GetDlgItem(WindowHandle_t dialog, int id);

class ModalDialog_t : public ControlHelper_t {
 public:
  ModalDialog_t();
  ~ModalDialog_t() override;

  // Fills the dialog's controls and places the focus.
  virtual void InitDialog() = 0;
  // The dialog's message handler; true when the message was handled.
  virtual bool HandleMessage(uint32 message, uintptr_t wparam, intptr_t lparam);
  // Reads and checks the controls; true closes the dialog with IDOK.
  virtual bool OnOK() = 0;
  virtual bool OnRadioButtonClicked(WindowHandle_t control, uint16 id);
  virtual bool OnCheckBoxClicked(WindowHandle_t control, uint16 id);
  virtual bool OnButtonClicked(WindowHandle_t control, uint16 id);
  virtual bool OnSelectionChanged(WindowHandle_t control, uint16 id, int index);
  virtual bool OnEditChanged(WindowHandle_t control, uint16 id);

  // Shows the template's dialog over the parent (null: the desktop) and runs
  // it until EndDialog; returns the value given to EndDialog. The instance is
  // accepted for the callers' sake and not used.
  uint16 Run(void* instance, WindowHandle_t parent, uint16 template_id);
  WindowHandle_t WindowHandle() const { return m_dialog_handle; }

  // The dialog procedure of every modal dialog: TRUE (1) or FALSE (0).
  static intptr_t DialogProc(WindowHandle_t window, uint32 message, uintptr_t wparam, intptr_t lparam);

  // Warns about an invalid entry, then selects the control's whole text and
  // focuses it.
  void ReportInvalidEntry(WindowHandle_t control, const char* title, const char* message, bool is_combo_box);
  // Checks the combo box's style against the expectations, then adds the text.
  int AddComboBoxItem(WindowHandle_t combo_box, const char* text, bool expected_sorted, bool expected_user_editable);
  // Checks one radio button of the range and clears the others.
  void CheckRadioButton(int first_id, int last_id, int check_id);
  // The checked radio button of the range, 0 when none.
  int GetCheckedRadioButton(int first_id, int last_id);

 protected:
  WindowHandle_t m_dialog_handle;
  WindowHandle_t m_parent_handle;

 public:
  // The dialog whose Run has started and whose window has not yet had
  // WM_INITDIALOG; the dialogs whose windows exist, in opening order.
  static ModalDialog_t* ms_current_init;
  static List_t<ModalDialog_t> ms_open_dialogs;
};
