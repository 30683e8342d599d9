#pragma once
// Checked operations on controls, the common base of every window and dialog.
//
// Every operation takes the control's window handle first, so a derived class
// can use it on any control. The result of each underlying control call is
// checked with an assertion; after an ignored assertion the operation goes on
// with the value it received.
#include <string>

#include "win32support/supportdefs.h"
#include "win32support/ui/controlkind.h"

// The "no item" answer of combo box and list box calls.
inline constexpr int CB_ERR = -1;
inline constexpr int LB_ERR = -1;

// Button check states (BM_GETCHECK).
inline constexpr int BST_UNCHECKED = 0;
inline constexpr int BST_CHECKED = 1;
inline constexpr int BST_INDETERMINATE = 2;

class ControlHelper_t {
 public:
  ControlHelper_t() = default;
  virtual ~ControlHelper_t();

  // The control's window text.
  void GetControlText(WindowHandle_t window, std::string& out);
  // A null text sets the empty text.
  void SetControlText(WindowHandle_t window, const char* text);

  void SetButtonCheck(WindowHandle_t button, bool flag);
  // True only for a checked button; an indeterminate one reads as false.
  bool GetButtonCheck(WindowHandle_t button);

  // Appends the text (at its sorted place in a CBS_SORT box); the new index.
  int ComboBoxAddString(WindowHandle_t combo_box, const char* text);
  int ComboBoxGetCount(WindowHandle_t combo_box);
  // Selects the item (-1 clears the selection) and checks that the box's
  // window text now shows the item's text.
  void ComboBoxSetCurSel(WindowHandle_t combo_box, int index);
  void ComboBoxDeleteString(WindowHandle_t combo_box, int index);
  // The selected item's index, or CB_ERR.
  int ComboBoxGetCurSel(WindowHandle_t combo_box);
  // The item's text; the empty text for an empty item.
  void ComboBoxGetItemText(WindowHandle_t combo_box, int index, std::string& out);

  // The last "EDIT" descendant of the window in enumeration order (the edit
  // field of an editable combo box); also left in ms_child_edit.
  WindowHandle_t FindChildEdit(WindowHandle_t window);
  // Focuses the control (through the window's FocusControl when this object is
  // a child window, so it remembers it) and selects characters first .. last.
  void FocusAndSelect(WindowHandle_t control, int first, int last);

  // index -1 appends (sorted in an LBS_SORT list box); any other inserts there.
  void ListBoxAddString(WindowHandle_t list_box, const char* text, int index);
  // Single-selection list boxes only; keeps the item selected when it was.
  void ListBoxReplaceString(WindowHandle_t list_box, const char* text, int index);
  void ListBoxSelectItem(WindowHandle_t list_box, int index);
  void ListBoxDeselectItem(WindowHandle_t list_box, int index);
  // Single-selection list boxes only; the selected index or LB_ERR.
  int ListBoxGetCurSel(WindowHandle_t list_box);
  bool ListBoxIsItemSelected(WindowHandle_t list_box, int index);
  int ListBoxGetCount(WindowHandle_t list_box);
  void ListBoxDeleteString(WindowHandle_t list_box, int index);
  // The item must exist and not be empty.
  void ListBoxGetItemText(WindowHandle_t list_box, int index, std::string& out);

  static WindowHandle_t ms_child_edit;
};

// ---- The control calls the helper makes (SendMessage of the Win32 control) ----
// Each answers as its Win32 message does; a handle of another kind answers the
// kind's error value. Exposed for the window classes and tests.
namespace ControlCalls {
int ComboAddString(WindowHandle_t combo_box, const char* text);                 // CB_ADDSTRING
int ComboGetCount(WindowHandle_t combo_box);                                    // CB_GETCOUNT
int ComboSetCurSel(WindowHandle_t combo_box, int index);                        // CB_SETCURSEL
int ComboGetCurSel(WindowHandle_t combo_box);                                   // CB_GETCURSEL
int ComboDeleteString(WindowHandle_t combo_box, int index);                     // CB_DELETESTRING
int ComboGetItemTextLength(WindowHandle_t combo_box, int index);                // CB_GETLBTEXTLEN
int ComboGetItemText(WindowHandle_t combo_box, int index, std::string& out);    // CB_GETLBTEXT
bool ComboIsDroppedDown(WindowHandle_t combo_box);                              // CB_GETDROPPEDSTATE
int ButtonGetCheck(WindowHandle_t button);                                      // BM_GETCHECK
void ButtonSetCheck(WindowHandle_t button, int state);                          // BM_SETCHECK
int ListAddString(WindowHandle_t list_box, const char* text);                   // LB_ADDSTRING
int ListInsertString(WindowHandle_t list_box, const char* text, int index);     // LB_INSERTSTRING
int ListDeleteString(WindowHandle_t list_box, int index);                       // LB_DELETESTRING
int ListGetCount(WindowHandle_t list_box);                                      // LB_GETCOUNT
int ListSetCurSel(WindowHandle_t list_box, int index);                          // LB_SETCURSEL
int ListGetCurSel(WindowHandle_t list_box);                                     // LB_GETCURSEL
int ListSetSel(WindowHandle_t list_box, bool select, int index);                // LB_SETSEL
int ListGetSel(WindowHandle_t list_box, int index);                             // LB_GETSEL
int ListGetTextLength(WindowHandle_t list_box, int index);                      // LB_GETTEXTLEN
int ListGetText(WindowHandle_t list_box, int index, std::string& out);          // LB_GETTEXT
void SetRedraw(WindowHandle_t window, bool redraw);                             // WM_SETREDRAW
}  // namespace ControlCalls
