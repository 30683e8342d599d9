#pragma once
// The dialog in which the user fills in the parameters of one command of a
// definition database before it is sent: one control (or one group of check
// boxes) per parameter, chosen by the parameter's type and labelled with its
// name and, for numbers, its range. First values come from the parameter
// memory of the local client (values seen on the same transport, connection
// or device) or the definition's default; while the user edits, enabled
// states and range labels follow the parameters' conditions and expressions;
// on OK every value is checked, with a box naming what is wrong, and the
// values go into a parameter container that is sent as an HCI, diagnostics or
// HID command, or handed back to the window that opened the dialog.
//
// A semi-modal child window: it blocks input to its owner only. Created on
// the heap; it deletes itself when dismissed, and its destructor tells the
// owner to forget it. User-interface thread only.
#include <string>

#include "btprotocol/btprotocolcontainer.h"
#include "hcidefdb/hcicommandinfo.h"
#include "hcidefdb/hciexpression.h"
#include "hcidefdb/ui/commandparametersservices.h"
#include "hcidefdb/ui/commandparametervalues.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"
#include "win32support/ui/mdisemimodaldialog.h"

class ChildWindowScrollBar_t;

// The dialog kinds: what OK does with the container.
enum : uint32 {
  cBTCMD_send_hci_command = 'hcmd',
  cBTCMD_send_hci_command_pti8 = 'hcm8',
  cBTCMD_send_diag_command = 'dcmd',
  cBTCMD_send_hid_command = 'shid',
  cBTCMD_release_parameters = 'rpur',
};

// One entry of the dialog's control list.
class ParameterControl_t {
 public:
  ParameterControl_t(const HCIParamInfo_t* param_info, WindowHandle_t control, WindowHandle_t label,
                     WindowHandle_t companion, uint32 bit_value)
      : m_param_info(param_info), m_control(control), m_label(label), m_companion(companion),
        m_bit_value(bit_value) {}

  const HCIParamInfo_t* ParamInfo() const { return m_param_info; }
  // The check box, combo box or edit box that holds the value.
  WindowHandle_t Control() const { return m_control; }
  // The static text in front of the control; null for a single check box and
  // for every box of a bitmap but its first.
  WindowHandle_t Label() const { return m_label; }
  // The read-only box beside a numeric edit box; null otherwise.
  WindowHandle_t Companion() const { return m_companion; }
  // A bitmap box's bit; 0 otherwise.
  uint32 BitValue() const { return m_bit_value; }

 private:
  const HCIParamInfo_t* m_param_info;
  WindowHandle_t m_control;
  WindowHandle_t m_label;
  WindowHandle_t m_companion;
  uint32 m_bit_value;
};

class CommandParametersDialog_t : public MDISemiModalDialog_t {
 public:
  // transport: the transport identifier (copied); null takes the most
  // recently used one. owner: the window that opened the dialog, or null; it
  // is told what the kind table says when it implements
  // CommandParametersDialogOwner_t. sender: the local client the kinds
  // 'hcmd', 'hcm8' and 'dcmd' send through and whose parameter memory gives
  // the first values (null: no memory, and nothing can be sent).
  CommandParametersDialog_t(const char* transport, const HCICommandInfo_t* command, uint32 kind,
                            MDIChildWindow_t* owner, const char* window_class_name, int icon_id,
                            CommandParametersSender_t* sender);
  ~CommandParametersDialog_t() override;

  // Presets the device-address combo box of every parameter with that name to
  // the address (12 hexadecimal digits) and refills its dependants.
  void SelectDefaultParameter(const char* name, const char* value);

  // The transport's connections changed ('chch'): every connection handle
  // box lists the handles of the parameter memory again.  A typed or chosen
  // text stays unless it was a listed handle that is gone; an empty box
  // then shows the first handle.
  void ConnectionHandlesChanged();

  // ---- Virtual operations --------------------------------------------------------
  bool PreTranslateMessage(WindowHandle_t window, QEvent* event) override;
  bool OnButtonClicked(WindowHandle_t control, int id) override;
  bool OnSelectionChanged(WindowHandle_t control, int id, int index) override;
  bool OnEditChanged(WindowHandle_t control, int id) override;
  void OnDismiss(uint8 button_index) override;

  // ---- Reading the dialog (the owners and tests) -------------------------------------
  uint32 Kind() const { return m_command_send_message; }
  const char* TransportName() const { return m_transport_name; }
  const HCICommandInfo_t* Command() const { return m_command; }
  int32 CountEntries() const { return m_controls.CountItems(); }
  const ParameterControl_t* EntryAt(int32 index) const { return m_controls.ItemAt(index); }
  // The named values of the last extraction.
  const BTCommandContainer_t& Parameters() const { return m_parameters; }
  int32 ScrollPosition() const { return m_scroll_position; }
  int32 ScrollRange() const { return m_scroll_range; }
  bool Scrolls() const { return m_scrolls; }
  ChildWindowScrollBar_t* ScrollBar() const { return m_scroll_bar; }

  // The title of a dialog of the kind: "%s: %s (%s)" with the kind's text, the
  // command's name and the transport, or "Release Config Data".
  static std::string WindowTitle(uint32 kind, const HCICommandInfo_t* command, const char* transport);

 private:
  // ---- Construction and layout ---------------------------------------------------------
  static CreateInfo_t MakeCreateInfo(const char* transport, const HCICommandInfo_t* command, uint32 kind,
                                     MDIChildWindow_t* owner, const char* window_class_name, int icon_id);
  // The row (or rows) of the parameter's control kind.
  void CreateControl(const HCIParamInfo_t* param_info);
  void CreateCheckBox(const HCIParamInfo_t* param_info);
  void CreateNumericEdit(const HCIParamInfo_t* param_info);
  void CreateEnumComboBox(const HCIParamInfo_t* param_info, const List_t<HCIEnumValue_t>* values);
  void CreateBitmapBoxes(const HCIParamInfo_t* param_info);
  // The address, connection handle and baud rate boxes.
  void CreateValueComboBox(const HCIParamInfo_t* param_info, ParamControlKind_t kind);
  void CreateTextEdit(const HCIParamInfo_t* param_info);
  WindowHandle_t CreateLabel(const std::string& text, Rect_t& frame);
  // The layout's frame is the collapsed box's.
  WindowHandle_t CreateComboBox(const char* sample, bool editable, Rect_t& frame);
  WindowHandle_t CreateEditBox(const HCIParamInfo_t* param_info, Rect_t& frame);
  // Places a labelled row and moves earlier controls to a wider column.
  void PlaceRow(WindowHandle_t label, Rect_t label_frame, WindowHandle_t control, Rect_t control_frame,
                int32 control_height, WindowHandle_t companion);
  void SizeWindow();
  void Scroll(uint16 code, int32 thumb_position);
  void SendOKResponse();

  // ---- Values ----------------------------------------------------------------------------
  // handle: a connection handle, or cNoHandle; address: 12 digits or null.
  static constexpr uint32 cNoHandle = 0xFFFFFFFF;
  void SelectDefaultValue(int32 entry, uint32 handle, const char* address, bool discovered);
  uint32 ChooseDefaultValue(int32 entry, uint32 handle, const char* address, bool discovered);
  void ChooseDefaultString(int32 entry, uint32 handle, const char* address);
  void ShowNumericValue(int32 entry, uint32 value);
  void SelectDefaultBaudRate(int32 entry);
  void FillBDAddrComboBox(int32 entry);
  void FillConnectionComboBox(int32 entry);
  void SelectBDAddrDependentDefaults(int32 entry, bool forced);
  void SelectConnectionDependentDefaults(int32 entry, bool forced);
  // The entries after this one up to the next one whose name has its prefix.
  int32 EndOfDependants(int32 entry) const;
  void UpdateEnabledStates();
  void UpdateRangeLabels();
  void UpdateCompanion(int32 entry);
  bool ExtractParameters(bool with_messages);
  bool ExtractParamValue(int32 entry, bool with_messages);
  bool ExtractNumericValue(int32 entry, bool with_messages);
  bool ExtractTextBoxValue(int32 entry, bool with_messages);
  void ShowInvalidParameter(const std::string& text);
  // Shows the check's message and selects its part of the box (with messages); false.
  bool RefuseValue(WindowHandle_t box, const ValueCheck_t& check, bool with_messages);
  int32 FindEntry(WindowHandle_t control) const;
  bool IsFirstEntryOfParam(int32 entry) const;
  const List_t<HCIEnumValue_t>* EnumValuesOf(const HCIParamInfo_t* param_info) const;
  CommandParametersDialogOwner_t* OwnerInterface() const;

  // The value callbacks of expressions and conditions; the extract info is the dialog.
  static bool ParamValue(const char* name, uint32* value, const void* extract_info);
  static const char* ParamString(const char* name, const void* extract_info);
  static bool CurrentRepDescHasIDs(bool* has_ids, const void* extract_info);
  static const ExtractFunctions_t c_extract_functions;

  MDIChildWindow_t* m_owner;
  uint32 m_command_send_message;
  char* m_transport_name;
  const HCICommandInfo_t* m_command;
  OwningList_t<ParameterControl_t> m_controls;
  bool m_initialising;
  BTCommandContainer_t m_parameters;
  int32 m_scroll_position;
  int32 m_scroll_range;

  CommandParametersSender_t* m_sender;
  ChildWindowScrollBar_t* m_scroll_bar = nullptr;
  bool m_scrolls = false;
  // Layout cursor while the controls are created: the row and the value column.
  int32 m_row_y = 10;
  int32 m_value_x = 10;
};
