// The command parameters dialog: construction, controls and layout,
// scrolling, sending and lifecycle, and the values of its controls (first
// values, dependants of device addresses and connection handles, live
// updates, extraction with its messages).
#include "hcidefdb/ui/commandparametersdialog.h"

#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QSize>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "hcidefdb/hcicondition.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/ui/childwindowscrollbar.h"
#include "hcidefdb/ui/commandparametervalues.h"
#include "win32support/assertsupport.h"
#include "win32support/ui/mdiapplication.h"
#include "win32support/ui/windowmessage.h"

namespace {

// Longest text read back from a box.
constexpr size_t cMaxBoxText = 16383;

// A transport that is given wins, even an empty one. Null stands for the first transport in use,
// and the result is empty when none is in use.
std::string ResolveTransport(const char* transport) {
  if (transport != nullptr) return transport;
  std::vector<std::string> used = GetCommandParametersPrefs().UsedTransports();
  return used.empty() ? std::string() : used.front();
}

// The cut to cMaxBoxText comes before the trimming, so leading blanks count against the limit.
// Text of nothing but blanks gives an empty string, and "  0A 0B " gives "0A 0B".
std::string Trimmed(std::string text) {
  if (text.size() > cMaxBoxText) text.resize(cMaxBoxText);
  const char* blanks = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Pads to three digits, so 5 becomes "0x005" and 4095 becomes "0xFFF". The handle boxes are filled
// and searched with this exact text, so both must go through this function.
std::string HandleText(uint32 handle) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%03X", handle);
  return text;
}

// Works on line edits alone; null or another kind of widget is passed over. A negative limit
// becomes 0, which lets no text in.
void SetTextLimit(QWidget* widget, int32 limit) {
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) edit->setMaxLength(limit > 0 ? limit : 0);
}

// The index of the combo box item whose text is exactly `wanted`, or -1.
int FindComboItem(ControlHelper_t& helper, WindowHandle_t combo, const std::string& wanted) {
  // The comparison is case-sensitive, so callers bring the text into the form of the items first.
  // Of two equal items the first is found.
  for (int i = 0; i < helper.ComboBoxGetCount(combo); ++i) {
    std::string item;
    helper.ComboBoxGetItemText(combo, i, item);
    if (item == wanted) return i;
  }
  return -1;
}

// Selects the item; -1 leaves the box with no selection at all.
void SelectComboItem(ControlHelper_t& helper, WindowHandle_t combo, int index) {
  if (index >= 0) {
    helper.ComboBoxSetCurSel(combo, index);
  } else {
    ControlCalls::ComboSetCurSel(combo, -1);
  }
}

// Empties the combo box, its edit text included.
void ClearComboBox(ControlHelper_t& helper, WindowHandle_t combo) {
  while (helper.ComboBoxGetCount(combo) > 0) helper.ComboBoxDeleteString(combo, 0);
  helper.SetControlText(combo, "");
}

// The parameter memory under the local client's lock, released when the
// object goes; no memory without a local client.
class LockedMemory_t {
 public:
  // Lives in a small block of its own wherever it is used, so that the lock is gone before
  // controls are changed or another method takes it. The sender must outlive it.
  explicit LockedMemory_t(CommandParametersSender_t* sender)
      : m_sender(sender), m_memory(sender ? sender->LockParameterPrefs() : nullptr) {}
  ~LockedMemory_t() {
    // Unlocks whenever there is a sender, even if the lock call gave no memory. Users therefore
    // test the object before they use the arrow.
    if (m_sender != nullptr) m_sender->UnlockParameterPrefs();
  }
  // A copy would unlock a second time.
  LockedMemory_t(const LockedMemory_t&) = delete;
  LockedMemory_t& operator=(const LockedMemory_t&) = delete;
  ParameterMemory_t* operator->() const { return m_memory; }
  explicit operator bool() const { return m_memory != nullptr; }

 private:
  CommandParametersSender_t* m_sender;
  ParameterMemory_t* m_memory;
};

}  // namespace

// Handed to conditions and expressions together with the dialog as extract_info. The callbacks for
// values and strings read m_parameters, so a rule sees what the latest ExtractParameters has
// gathered so far, not the text in the boxes.
const ExtractFunctions_t CommandParametersDialog_t::c_extract_functions = {
    &CommandParametersDialog_t::ParamValue, &CommandParametersDialog_t::ParamString,
    &CommandParametersDialog_t::CurrentRepDescHasIDs, nullptr, nullptr};

// ---- Construction -------------------------------------------------------------------

std::string CommandParametersDialog_t::WindowTitle(uint32 kind, const HCICommandInfo_t* command,
                                                   const char* transport) {
  // Builds for example "HCI Command: Reset (COM3)" from the kind, the command's name and the
  // transport. The release kind has a fixed title and returns before the transport is checked.
  const char* kind_text = nullptr;
  switch (kind) {
    case cBTCMD_send_hci_command: kind_text = "HCI Command"; break;
    case cBTCMD_send_hci_command_pti8: kind_text = "HCI Command (PTI-8)"; break;
    case cBTCMD_send_diag_command: kind_text = "Diagnostics Command"; break;
    case cBTCMD_send_hid_command: kind_text = "HID Command"; break;
    case cBTCMD_release_parameters: return "Release Config Data";
    default:
      ASSERT_FAILED("Need to extend CommandParametersDialog_t::WindowTitle message support");
      return std::string();
  }
  ASSERT_TEXT(transport != nullptr && *transport != 0, "transport");
  std::string title = kind_text;
  title += ": ";
  title += command && command->Name() ? command->Name() : "";
  title += " (";
  title += transport ? transport : "";
  title += ")";
  return title;
}

MDIChildWindow_t::CreateInfo_t CommandParametersDialog_t::MakeCreateInfo(const char* transport,
                                                                         const HCICommandInfo_t* command,
                                                                         uint32 kind, MDIChildWindow_t* owner,
                                                                         const char* window_class_name,
                                                                         int icon_id) {
  // The window copies its title at creation; the text lives until then.
  static std::string title;
  // Runs while the base class is being constructed, so it works from its arguments and no members.
  // The string is static because info carries just a pointer to its text; the next dialog
  // overwrites it.
  title = WindowTitle(kind, command, ResolveTransport(transport).c_str());
  CreateInfo_t info;
  info.title = title.c_str();
  info.window_class_name = window_class_name;
  // Starts from the owner's frame, or from the application's interior when there is no owner. With
  // neither, the default frame stays. SizeWindow works out the final size once the controls exist.
  if (owner != nullptr) {
    info.frame = owner->GetFrame();
  } else if (MDIApplication_t* app = MDIApplication_t::Singleton()) {
    info.frame = app->GetInteriorRect();
  }
  info.icon_id = icon_id;
  info.background_color_index = COLOR_BTNFACE;
  info.vertical_scroll_bar = true;
  info.horizontal_scroll_bar = false;
  return info;
}

// Creates the controls, gives them first values and sizes the window, in that order.
// m_initialising stays true until the values are set, so change events fired by filling the boxes
// do not start an extraction or load dependants while the entries are still incomplete.
CommandParametersDialog_t::CommandParametersDialog_t(const char* transport, const HCICommandInfo_t* command,
                                                     uint32 kind, MDIChildWindow_t* owner,
                                                     const char* window_class_name, int icon_id,
                                                     CommandParametersSender_t* sender)
    : MDISemiModalDialog_t(MakeCreateInfo(transport, command, kind, owner, window_class_name, icon_id), owner),
      m_owner(owner),
      m_command_send_message(kind),
      m_transport_name(DuplicateString(ResolveTransport(transport).c_str())),
      m_command(command),
      m_controls(8),
      m_initialising(true),
      m_parameters(cBCID_local),
      m_scroll_position(0),
      m_scroll_range(0),
      m_sender(sender) {
  ASSERT_TEXT(command != nullptr, "command");
  // Made before SizeWindow, which sets its range and decides whether it is shown.
  m_scroll_bar = new ChildWindowScrollBar_t(WindowHandle());

  // Controls, one row after the other.
  if (command != nullptr) {
    // The order of the parameters becomes the order of the entries, which EndOfDependants and the
    // extraction both rely on. Parameters for binary messages alone get no entry and so never
    // reach m_parameters.
    for (int32 i = 0; i < command->CountParams(); ++i) {
      const HCIParamInfo_t* param_info = command->ParamAt(i);
      if (!param_info->BinaryMessageOnly()) CreateControl(param_info);
    }
  }

  // First values. An address or handle box sets its dependants itself; the
  // pass goes on after them.
  int32 entry = 0;
  while (entry < m_controls.CountItems()) {
    SelectDefaultValue(entry, cNoHandle, nullptr, false);
    ParamControlKind_t kind_of_entry = ParamControlKind(*m_controls.ItemAt(entry)->ParamInfo());
    if (kind_of_entry == ePCK_bdaddr_combo || kind_of_entry == ePCK_connhandle_combo) {
      // If the address box is entry 2 and its group ends at 5, entries 3 and 4 already hold values
      // of that device. Visiting them again with no address would put the transport's values over
      // them.
      entry = EndOfDependants(entry);
    } else {
      entry++;
    }
  }

  // Must be cleared before the two updates, since both return at once while it is set.
  m_initialising = false;
  UpdateEnabledStates();
  UpdateRangeLabels();

  if (m_controls.CountItems() > 0) FocusControl(m_controls.ItemAt(0)->Control(), true);
  // Comes last because it takes the extent of the content from the frames of the placed controls.
  SizeWindow();
}

// Tells the owner that the dialog is going, whether or not anything was sent. A new kind needs a
// case here as well as in WindowTitle, ExtractParameters and SendOKResponse.
CommandParametersDialog_t::~CommandParametersDialog_t() {
  // Owner() is null once the owner has gone before the dialog.
  CommandParametersDialogOwner_t* owner = OwnerInterface();
  switch (m_command_send_message) {
    case cBTCMD_send_hci_command:
    case cBTCMD_send_hci_command_pti8:
    case cBTCMD_send_diag_command:
    case cBTCMD_send_hid_command:
      // Called before the members are released, so the owner can still compare or read the dialog
      // here, but must not keep the pointer.
      if (owner != nullptr) owner->CommandParametersDialogClosed(this);
      break;
    case cBTCMD_release_parameters:
      if (owner != nullptr) owner->ReleaseParametersDialogClosed();
      break;
    default:
      ASSERT_FAILED("Need to extend CommandParametersDialog_t::~CommandParametersDialog_t owner window notification "
                    "support");
      break;
  }
  delete[] m_transport_name;
  m_transport_name = nullptr;
  // Goes while the dialog's own part still exists, so that the helper can take its event filter
  // off a window that is still there.
  delete m_scroll_bar;
  m_scroll_bar = nullptr;
}

CommandParametersDialogOwner_t* CommandParametersDialog_t::OwnerInterface() const {
  // Gives null both for a missing owner and for one that does not implement the interface, so
  // callers test the result.
  return dynamic_cast<CommandParametersDialogOwner_t*>(Owner());
}

// ---- Controls and layout ---------------------------------------------------------------

void CommandParametersDialog_t::PlaceRow(WindowHandle_t label, Rect_t label_frame, WindowHandle_t control,
                                         Rect_t control_frame, int32 control_height, WindowHandle_t companion) {
  // The frames arrive sized but not positioned. m_value_x is the left edge of the value column and
  // only grows here: with the column at 100, a label ending at 120 moves it to 131.
  label_frame += Point_t{10, m_row_y};
  if (label_frame.right + 11 > m_value_x) {
    // A wider label: every earlier labelled control (not the boxes of a
    // bitmap) moves to the new column, its companion with it.
    m_value_x = label_frame.right + 11;
    for (int32 i = 0; i < m_controls.CountItems(); ++i) {
      const ParameterControl_t* entry = m_controls.ItemAt(i);
      // Check boxes have no label and bitmap boxes have a layout of their own, so neither belongs
      // to the column. The row being placed may already be in the list; it gets its final position
      // below.
      if (entry->Label() == nullptr || entry->ParamInfo()->Bitmap() != nullptr) continue;
      Rect_t frame = GetControlFrame(entry->Control());
      frame.MoveTo(Point_t{m_value_x, frame.top});
      MoveControl(entry->Control(), frame);
      if (entry->Companion() != nullptr) {
        Rect_t companion_frame = GetControlFrame(entry->Companion());
        companion_frame.MoveTo(Point_t{frame.right + 11, companion_frame.top});
        MoveControl(entry->Companion(), companion_frame);
      }
    }
  }
  control_frame += Point_t{m_value_x, m_row_y};
  const int32 label_height = label_frame.Height();
  // Centres the lower of the two on the higher: a label 14 high beside a control 22 high moves
  // down by 4.
  if (label_height < control_height) {
    label_frame += Point_t{0, (control_height - label_height) / 2};
  } else {
    control_frame += Point_t{0, (label_height - control_height) / 2};
  }
  MoveControl(label, label_frame);
  MoveControl(control, control_frame);
  // The row reaches down to the lower edge of label and control together, and the next one starts
  // 9 below it.
  Rect_t row = label_frame | control_frame;
  if (companion != nullptr) {
    Rect_t companion_frame = control_frame;
    companion_frame.MoveTo(Point_t{control_frame.right + 11, control_frame.top});
    MoveControl(companion, companion_frame);
  }
  m_row_y = row.bottom + 9;
}

// The width comes from the sample and not from the parameter's length; longer text scrolls inside
// the box. The box is created at the origin, and the caller places it with the frame returned
// here.
WindowHandle_t CommandParametersDialog_t::CreateEditBox(const HCIParamInfo_t* param_info, Rect_t& frame) {
  frame = EditFrame("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD.");
  WindowHandle_t edit = CreateControlWindow("EDIT", "PRIVATE", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL,
                                            WS_EX_CLIENTEDGE, 0, 0, frame.Width(), frame.Height(), WindowHandle(), 0);
  SetDefaultFont(edit);
  SetTextLimit(edit, TextBoxLimit(*param_info));
  return edit;
}

void CommandParametersDialog_t::CreateControl(const HCIParamInfo_t* param_info) {
  // ParamControlKind also steers SelectDefaultValue and ExtractParamValue, so a new kind needs a
  // case in all three. A parameter of no kind ends in the assertion and gets no entry.
  const ParamControlKind_t kind = ParamControlKind(*param_info);
  switch (kind) {
    case ePCK_check_box:
      CreateCheckBox(param_info);
      return;
    case ePCK_numeric_edit:
      CreateNumericEdit(param_info);
      return;
    case ePCK_enum_combo:
      CreateEnumComboBox(param_info, param_info->Enum());
      return;
    case ePCK_errorcode_combo:
      // EnumValuesOf has to name this same list for error codes, because the selected index is
      // later looked up in it.
      CreateEnumComboBox(param_info, g_hcidef_db.ErrorCodeEnum());
      return;
    case ePCK_bitmap:
      CreateBitmapBoxes(param_info);
      return;
    case ePCK_bdaddr_combo:
    case ePCK_connhandle_combo:
    case ePCK_baudrate_combo:
      CreateValueComboBox(param_info, kind);
      return;
    case ePCK_text_edit:
      CreateTextEdit(param_info);
      return;
    case ePCK_none:
      break;
  }
  ASSERT_FAILED("Unhandled control type in CommandParametersDialog_t::CreateControl");
}

namespace {

// Stands in an empty string for a missing name, so labels and comparisons need no null test.
const char* NameOf(const HCIParamInfo_t* param_info) { return param_info->Name() ? param_info->Name() : ""; }
std::string ColonLabel(const HCIParamInfo_t* param_info) { return std::string(NameOf(param_info)) + ":"; }

// Of the parameters shown in a combo box only "Protocol or Idle Rate" has a note.
void CheckComboBoxNote(const HCIParamInfo_t* param_info) {
  ASSERT_TEXT(!(param_info->Note() && std::strcmp(NameOf(param_info), "Protocol or Idle Rate") != 0),
              "!(param_info->Note() && strcmp( param_info->Name(), \"Protocol or Idle Rate\" ) != 0)");
}

}  // namespace

// Created at the origin with the size of its text; the frame goes back to the caller, which
// positions the label.
WindowHandle_t CommandParametersDialog_t::CreateLabel(const std::string& text, Rect_t& frame) {
  frame = TextFrame(text.c_str());
  WindowHandle_t label = CreateControlWindow("STATIC", text.c_str(), WS_CHILD | WS_VISIBLE, 0, 0, 0, frame.Width(),
                                             frame.Height(), WindowHandle(), 0);
  SetDefaultFont(label);
  return label;
}

WindowHandle_t CommandParametersDialog_t::CreateComboBox(const char* sample, bool editable, Rect_t& frame) {
  frame = ComboBoxFrame(sample);
  // The created height is the extent of the dropped-down list; only the
  // layout uses the collapsed height. Cut before creation, the list would
  // open one row high.
  uint32 style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | (editable ? CBS_DROPDOWN : CBS_DROPDOWNLIST);
  WindowHandle_t combo =
      CreateControlWindow("COMBOBOX", "PRIVATE", style, 0, 0, 0, frame.Width(), frame.Height(), WindowHandle(), 0);
  SetDefaultFont(combo);
  // The bottom edge is inclusive: with top 0 and a collapsed height of 21 it is 20. PlaceRow and
  // the next row work with this frame, not with the taller one used for creation.
  frame.bottom = frame.top + ComboBoxHeight() - 1;
  return combo;
}

// The box carries the name as its own text, so the entry has no label. That also keeps PlaceRow
// from moving it when the value column shifts.
void CommandParametersDialog_t::CreateCheckBox(const HCIParamInfo_t* param_info) {
  ASSERT_TEXT(!param_info->Note(), "!param_info->Note()");
  const char* name = NameOf(param_info);
  Rect_t frame = RadioButtonFrame(name) + Point_t{10, m_row_y};
  WindowHandle_t box = CreateControlWindow("BUTTON", name, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0,
                                           frame.left, frame.top, frame.Width(), frame.Height(), WindowHandle(), 0);
  SetDefaultFont(box);
  m_controls.AddItem(new ParameterControl_t(param_info, box, nullptr, nullptr, 0));
  m_row_y = frame.bottom + 9;
}

void CommandParametersDialog_t::CreateNumericEdit(const HCIParamInfo_t* param_info) {
  WindowHandle_t client = WindowHandle();
  Rect_t label_frame;
  // Starts with the constant bounds, because bounds that depend on other fields cannot be worked
  // out before those fields have values. UpdateRangeLabels replaces the text later.
  WindowHandle_t label =
      CreateLabel(FormatRangeLabel(*param_info, param_info->MinAbsolute(), param_info->MaxAbsolute()), label_frame);
  Rect_t edit_frame = EditFrame("0x00000000");
  WindowHandle_t edit = CreateControlWindow("EDIT", "PRIVATE", WS_CHILD | WS_VISIBLE | WS_TABSTOP, WS_EX_CLIENTEDGE, 0,
                                            0, edit_frame.Width(), edit_frame.Height(), client, 0);
  SetDefaultFont(edit);
  SetTextLimit(edit, NumericTextLimit(*param_info));
  // The read-only companion shows the same number in the other base. It is not the entry's
  // Control, so it is never read during extraction.
  WindowHandle_t companion =
      CreateControlWindow("EDIT", "PRIVATE", WS_CHILD | WS_VISIBLE | ES_READONLY, WS_EX_CLIENTEDGE, 0, 0,
                          edit_frame.Width(), edit_frame.Height(), client, 0);
  SetDefaultFont(companion);
  m_controls.AddItem(new ParameterControl_t(param_info, edit, label, companion, 0));
  PlaceRow(label, label_frame, edit, edit_frame, edit_frame.Height(), companion);
}

void CommandParametersDialog_t::CreateEnumComboBox(const HCIParamInfo_t* param_info,
                                                   const List_t<HCIEnumValue_t>* values) {
  CheckComboBoxNote(param_info);
  // The box is as wide as the widest name needs.
  const char* widest = nullptr;
  // Starts below zero so that even a name of width 0 is taken, and widest stays null for a missing
  // or empty list alone.
  int32 widest_width = -1;
  for (int32 i = 0; values != nullptr && i < values->CountItems(); ++i) {
    int32 width = ComboBoxFrame(values->ItemAt(i)->Name()).Width();
    if (width > widest_width) {
      widest_width = width;
      widest = values->ItemAt(i)->Name();
    }
  }
  ASSERT_TEXT(widest != nullptr, "max_length_string");
  Rect_t label_frame, combo_frame;
  WindowHandle_t label = CreateLabel(ColonLabel(param_info), label_frame);
  WindowHandle_t combo = CreateComboBox(widest ? widest : "", false, combo_frame);
  // Items go in by list order and the box is not created sorted, so index n in the box is value n
  // of the list. SelectDefaultValue and ExtractParamValue both depend on this.
  for (int32 i = 0; values != nullptr && i < values->CountItems(); ++i)
    ComboBoxAddString(combo, values->ItemAt(i)->Name());
  m_controls.AddItem(new ParameterControl_t(param_info, combo, label, nullptr, 0));
  PlaceRow(label, label_frame, combo, combo_frame, ComboBoxHeight(), nullptr);
}

// Makes one entry for each named bit, all with the same param_info and next to each other in
// m_controls. IsFirstEntryOfParam and the loops over a group rely on that adjacency, so nothing
// may be added between them.
void CommandParametersDialog_t::CreateBitmapBoxes(const HCIParamInfo_t* param_info) {
  ASSERT_TEXT(!param_info->Note(), "!param_info->Note()");
  const List_t<HCIEnumValue_t>* values = param_info->Bitmap();
  Rect_t label_frame;
  WindowHandle_t label = CreateLabel(ColonLabel(param_info), label_frame);
  label_frame += Point_t{10, m_row_y};
  MoveControl(label, label_frame);
  // Each box is measured in its font first: a box smaller than its size
  // hint cuts its label, and rows closer than a box's height overlap.
  std::vector<WindowHandle_t> boxes;
  std::vector<Rect_t> frames;
  int32 row_height = 0;
  for (int32 i = 0; i < values->CountItems(); ++i) {
    Rect_t frame = RadioButtonFrame(values->ItemAt(i)->Name());
    // One tab stop for the whole group, on its first box.
    uint32 style = WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX | (i == 0 ? WS_TABSTOP : 0);
    WindowHandle_t box = CreateControlWindow("BUTTON", values->ItemAt(i)->Name(), style, 0, 0, 0, frame.Width(),
                                             frame.Height(), WindowHandle(), 0);
    SetDefaultFont(box);
    QSize hint = box->sizeHint();
    // The right edge is inclusive: a hint 80 wide at left 10 gives 89.
    if (frame.Width() < hint.width()) frame.right = frame.left + hint.width() - 1;
    if (frame.Height() < hint.height()) frame.bottom = frame.top + hint.height() - 1;
    if (frame.Height() > row_height) row_height = frame.Height();
    boxes.push_back(box);
    frames.push_back(frame);
  }
  // The tallest box sets the height of all of them, so that the rows line up.
  for (Rect_t& frame : frames) frame.bottom = frame.top + row_height - 1;
  std::vector<Rect_t> placed = LayoutBitmapBoxes(frames, label_frame.bottom + 5);
  int32 bottom = label_frame.bottom;
  for (int32 i = 0; i < values->CountItems(); ++i) {
    const Rect_t& frame = placed[(size_t)i];
    MoveControl(boxes[(size_t)i], frame);
    // Just the first box carries the label, so it is measured and handled once for the group. The
    // last argument is the mask this box stands for.
    m_controls.AddItem(new ParameterControl_t(param_info, boxes[(size_t)i], i == 0 ? label : nullptr, nullptr,
                                              values->ItemAt(i)->Value()));
    // Without values bottom stays at the label's edge, and the next row still starts 9 below it.
    bottom = frame.bottom;
  }
  m_row_y = bottom + 9;
}

// These boxes are editable, so a value that is not listed can be typed. Addresses and handles are
// listed later by SelectDefaultValue, while baud rates are listed here and SelectDefaultBaudRate
// merely picks one.
void CommandParametersDialog_t::CreateValueComboBox(const HCIParamInfo_t* param_info, ParamControlKind_t kind) {
  CheckComboBoxNote(param_info);
  const char* sample = kind == ePCK_bdaddr_combo       ? "DDDDDDDDDDDD."
                       : kind == ePCK_connhandle_combo ? "0x000"
                                                       : "8000000";
  Rect_t label_frame, combo_frame;
  WindowHandle_t label = CreateLabel(ColonLabel(param_info), label_frame);
  WindowHandle_t combo = CreateComboBox(sample, true, combo_frame);
  // Twelve characters are the six bytes of an address in hexadecimal. The limit belongs to the
  // edit field inside the combo box, since SetTextLimit passes over the combo box itself.
  if (kind == ePCK_bdaddr_combo) SetTextLimit(FindChildEdit(combo), 12);
  if (kind == ePCK_baudrate_combo) {
    CommandParametersPrefs_t& prefs = GetCommandParametersPrefs();
    for (int32 i = 0; i < prefs.CountBaudRates(); ++i)
      ComboBoxAddString(combo, std::to_string(prefs.GetBaudRate(i)).c_str());
  }
  m_controls.AddItem(new ParameterControl_t(param_info, combo, label, nullptr, 0));
  PlaceRow(label, label_frame, combo, combo_frame, ComboBoxHeight(), nullptr);
}

void CommandParametersDialog_t::CreateTextEdit(const HCIParamInfo_t* param_info) {
  ASSERT_TEXT(!param_info->Note(), "!param_info->Note()");
  Rect_t label_frame, edit_frame;
  WindowHandle_t label = CreateLabel(ColonLabel(param_info), label_frame);
  WindowHandle_t edit = CreateEditBox(param_info, edit_frame);
  m_controls.AddItem(new ParameterControl_t(param_info, edit, label, nullptr, 0));
  PlaceRow(label, label_frame, edit, edit_frame, edit_frame.Height(), nullptr);
}

void CommandParametersDialog_t::SizeWindow() {
  // The content: every control, label and companion, and the dismissal
  // buttons beside them.
  Rect_t content = {10, 10, 10, 10};
  bool first = true;
  for (int32 i = 0; i < m_controls.CountItems(); ++i) {
    const ParameterControl_t* entry = m_controls.ItemAt(i);
    for (WindowHandle_t window : {entry->Control(), entry->Label(), entry->Companion()}) {
      if (window == nullptr) continue;
      Rect_t frame = GetControlFrame(window);
      // The first frame replaces the initial rectangle and does not join it, so that rectangle
      // counts only for a dialog without controls.
      content = first ? frame : (content | frame);
      first = false;
    }
  }
  static const char* const labels[] = {"OK", "Cancel"};
  // The buttons are placed against the content and then counted into it. OnDismiss expects OK as
  // button 0 and Cancel as button 1, so the order of the labels matters.
  content |= CreateDismissalButtons(labels, 2, 0, 1, content);
  m_scroll_range = content.bottom;

  // The window takes at most nine tenths of the desktop, 972 of 1080, or 640 when the desktop's
  // height is not known.
  int32 max_height = 640;
  if (DesktopHeight() > 0) max_height = DesktopHeight() * 9 / 10;
  Rect_t frame = GetFrame();
  frame.bottom = frame.top + CaptionHeight() + content.bottom + FrameWidth() + 10;
  // Decides for the life of the dialog whether it scrolls; Scroll returns at once when this is
  // false.
  m_scrolls = frame.bottom - frame.top > max_height;
  if (m_scrolls) frame.bottom = frame.top + max_height;
  // Leaves 20 more at the right when the bar is shown, so that it does not cover the controls.
  frame.right = frame.left + FrameWidth() + content.right + FrameWidth() + 10 + (m_scrolls ? 20 : 0);
  // Wide enough for the title ("HCI Command: " and the command's name).
  if (frame.Width() < FrameWidthForTitle()) frame.right = frame.left + FrameWidthForTitle() - 1;
  if (m_scrolls) {
    m_scroll_bar->SetRange(0, content.bottom);
    m_scroll_bar->SetPosition(0);
    m_scroll_bar->Show(true);
  } else {
    m_scroll_bar->Show(false);
  }
  PositionOverOwner(frame);
  // Minimum and maximum width are equal, so the user can change the height alone, from a quarter
  // of the first height up to the whole of it.
  SetMinimumSize(frame.Width(), frame.Height() / 4);
  SetMaximumSize(frame.Width(), frame.Height());
}

// ---- Scrolling, input, dismissal ---------------------------------------------------------

void CommandParametersDialog_t::Scroll(uint16 code, int32 thumb_position) {
  // A dialog whose content fits shows no bar and does not scroll.
  if (!m_scrolls) return;
  int32 amount = 0;
  // No movement is needed when this returns false, and position and bar stay as they are.
  if (!ScrollAmount(code, m_scroll_position, thumb_position, m_scroll_range, amount)) return;
  // The amount is how far the controls move, so the position changes the opposite way: at position
  // 40 an amount of -20 shifts the controls up by 20 and gives position 60.
  m_scroll_position -= amount;
  m_scroll_bar->ScrollWindow(amount);
  m_scroll_bar->SetPosition(m_scroll_position);
}

bool CommandParametersDialog_t::PreTranslateMessage(WindowHandle_t window, QEvent* event) {
  // The base class looks at the event first, and what it takes is not seen here. Of the rest this
  // method consumes WM_VSCROLL alone, which the scroll bar helper sends to the window.
  if (MDISemiModalDialog_t::PreTranslateMessage(window, event)) return true;
  if (WindowMessage_t* message = AsWindowMessage(event)) {
    if (message->Message() == WM_VSCROLL) {
      Scroll(LowWord(message->WParam()), (int32)HighWord(message->WParam()));
      return true;
    }
  }
  return false;
}

bool CommandParametersDialog_t::OnButtonClicked(WindowHandle_t control, int id) {
  // A click may have changed a check box that conditions or bounds of other fields read, so both
  // are brought up to date before the base class handles the click. During construction the two
  // calls do nothing.
  UpdateEnabledStates();
  UpdateRangeLabels();
  return MDISemiModalDialog_t::OnButtonClicked(control, id);
}

bool CommandParametersDialog_t::OnSelectionChanged(WindowHandle_t control, int id, int index) {
  // The first values are set by SelectDefaultValue, which takes care of the dependants itself, so
  // selections made during construction are ignored.
  if (m_initialising) return false;
  int32 entry = FindEntry(control);
  if (entry >= 0) {
    ParamControlKind_t kind = ParamControlKind(*m_controls.ItemAt(entry)->ParamInfo());
    // Not forced: a dependant for which nothing is remembered keeps what the user has entered.
    if (kind == ePCK_bdaddr_combo) SelectBDAddrDependentDefaults(entry, false);
    if (kind == ePCK_connhandle_combo) SelectConnectionDependentDefaults(entry, false);
  }
  // Follows the dependants, because their new values can change conditions and bounds.
  UpdateEnabledStates();
  UpdateRangeLabels();
  return false;
}

bool CommandParametersDialog_t::OnEditChanged(WindowHandle_t control, int id) {
  if (m_initialising) return false;
  int32 entry = FindEntry(control);
  // A companion belongs to no entry as its Control, so FindEntry gives -1 for it, and writing the
  // companion does not start another companion update. Typing into an address or handle box does
  // not reload the dependants; that needs a selection.
  if (entry >= 0 && m_controls.ItemAt(entry)->Companion() != nullptr) UpdateCompanion(entry);
  UpdateEnabledStates();
  UpdateRangeLabels();
  return false;
}

void CommandParametersDialog_t::OnDismiss(uint8 button_index) {
  if (button_index == 0) {
    // This run reports the first bad field and fills m_parameters, which SendOKResponse then
    // sends. When a value is refused the dialog stays open for a correction.
    if (!ExtractParameters(true)) return;
    SendOKResponse();
    Close();
    return;
  }
  if (button_index == 1) Close();
}

// Commands for a transport go out through the sender, while HID commands and released parameters
// go back to the owner. It sends m_parameters as it stands, so a successful
// ExtractParameters(true) must come directly before it.
void CommandParametersDialog_t::SendOKResponse() {
  CommandParametersDialogOwner_t* owner = OwnerInterface();
  switch (m_command_send_message) {
    case cBTCMD_send_hci_command:
    case cBTCMD_send_hci_command_pti8:
    case cBTCMD_send_diag_command:
      ASSERT_TEXT(m_sender != nullptr, "local_client");
      if (m_sender == nullptr) return;
      if (m_command_send_message == cBTCMD_send_hci_command) m_sender->SendHCICommand(m_transport_name, m_parameters);
      if (m_command_send_message == cBTCMD_send_hci_command_pti8)
        m_sender->SendHCICommandPTI8(m_transport_name, m_parameters);
      if (m_command_send_message == cBTCMD_send_diag_command) m_sender->SendDiagCommand(m_transport_name, m_parameters);
      return;
    case cBTCMD_send_hid_command:
      ASSERT_TEXT(owner != nullptr, "m_owner");
      if (owner != nullptr) owner->SendHIDCommand(m_parameters);
      return;
    case cBTCMD_release_parameters:
      ASSERT_TEXT(owner != nullptr, "m_owner");
      if (owner != nullptr) owner->ReleaseParametersAccepted(m_parameters);
      return;
    default:
      ASSERT_FAILED("Need to extend CommandParametersDialog_t::SendOKResponse");
      return;
  }
}

// ---- Entries ------------------------------------------------------------------------------

int32 CommandParametersDialog_t::FindEntry(WindowHandle_t control) const {
  // Without this test the parent lookup further down would go through a null pointer.
  if (control == nullptr) return -1;
  for (int32 i = 0; i < m_controls.CountItems(); ++i) {
    if (m_controls.ItemAt(i)->Control() == control) return i;
  }
  // The edit field of an editable combo box stands for the box.
  for (int32 i = 0; i < m_controls.CountItems(); ++i) {
    // A second pass, so that an exact match with any entry is preferred to a match through the
    // parent. Every other widget gives -1.
    if (control->parentWidget() == m_controls.ItemAt(i)->Control()) return i;
  }
  return -1;
}

bool CommandParametersDialog_t::IsFirstEntryOfParam(int32 entry) const {
  // Compares with the neighbour before it, which works because the boxes of a bitmap lie side by
  // side. For a bitmap with three boxes it is true for the first one alone.
  return entry == 0 || m_controls.ItemAt(entry - 1)->ParamInfo() != m_controls.ItemAt(entry)->ParamInfo();
}

const List_t<HCIEnumValue_t>* CommandParametersDialog_t::EnumValuesOf(const HCIParamInfo_t* param_info) const {
  // Must choose the list that CreateControl filled the box from, since an index into the one is
  // used as an index into the other.
  if (param_info->Type() == eHCIPT_errorcode8) return g_hcidef_db.ErrorCodeEnum();
  return param_info->Enum();
}

// A group runs from the entry after the box to the next one whose name has the box's prefix, or to
// the end of the list. For a box at 1 and such a name at 4 the result is 4, with dependants 2 and
// 3. A result of entry + 1 means there are none.
int32 CommandParametersDialog_t::EndOfDependants(int32 entry) const {
  const std::string prefix = ParameterNamePrefix(m_controls.ItemAt(entry)->ParamInfo()->Name());
  int32 end = entry + 1;
  while (end < m_controls.CountItems() && !NameHasPrefix(m_controls.ItemAt(end)->ParamInfo()->Name(), prefix)) end++;
  return end;
}

// ---- First values ----------------------------------------------------------------------------

uint32 CommandParametersDialog_t::ChooseDefaultValue(int32 entry, uint32 handle, const char* address,
                                                     bool discovered) {
  const HCIParamInfo_t* param_info = m_controls.ItemAt(entry)->ParamInfo();
  const char* name = param_info->Name();
  bool found = false;
  uint32 remembered = 0;
  {
    LockedMemory_t memory(m_sender);
    if (memory) {
      // The arguments select whose memory is asked. A handle up to 0x0FFF means a connection and
      // goes before any address; callers without one pass cNoHandle. With neither handle nor
      // address the transport's value is used.
      if (handle <= 0x0FFF) {
        found = memory->GetConnectionIntParameter(m_transport_name, (uint16)handle, name, remembered);
      } else if (address == nullptr) {
        found = memory->GetTransportIntParameter(m_transport_name, name, remembered);
      } else if (discovered) {
        found = memory->GetDiscoveredDeviceIntParameter(m_transport_name, address, name, remembered);
      } else {
        found = memory->GetBDAddrIntParameter(m_transport_name, address, name, remembered);
      }
    }
  }
  // Runs after the lock is released, on a copy of the remembered value. Both found and remembered
  // are passed on, so that a remembered 0 can be told from nothing remembered.
  return ChooseFirstValue(*param_info, found, remembered, EnumValuesOf(param_info));
}

void CommandParametersDialog_t::ChooseDefaultString(int32 entry, uint32 handle, const char* address) {
  const ParameterControl_t* control = m_controls.ItemAt(entry);
  const char* name = control->ParamInfo()->Name();
  std::string text;
  {
    LockedMemory_t memory(m_sender);
    if (memory) {
      const char* found = nullptr;
      // Asks in the same order as ChooseDefaultValue, connection before address before transport,
      // but makes no difference for discovered devices.
      if (handle <= 0x0FFF) {
        found = memory->GetConnectionStringParameter(m_transport_name, (uint16)handle, name);
      } else if (address != nullptr) {
        found = memory->GetBDAddrStringParameter(m_transport_name, address, name);
      } else {
        found = memory->GetTransportStringParameter(m_transport_name, name);
      }
      // Copied before the lock goes.
      if (found != nullptr) text = found;
    }
  }
  // Also runs when nothing was found, and then empties the box, so no text of a device chosen
  // earlier is left behind.
  SetControlText(control->Control(), text.c_str());
}

void CommandParametersDialog_t::ShowNumericValue(int32 entry, uint32 value) {
  const ParameterControl_t* control = m_controls.ItemAt(entry);
  std::string hex_text, decimal_text;
  FormatNumericValue(control->ParamInfo()->Type(), value, hex_text, decimal_text);
  // The base is remembered by parameter name, from how the value was written at the last accepted
  // OK. The box gets that form and the companion gets the other one.
  bool hex = GetCommandParametersPrefs().IsParameterShownInHex(control->ParamInfo()->Name());
  SetControlText(control->Control(), hex ? hex_text.c_str() : decimal_text.c_str());
  if (control->Companion() != nullptr)
    SetControlText(control->Companion(), hex ? decimal_text.c_str() : hex_text.c_str());
}

void CommandParametersDialog_t::SelectDefaultBaudRate(int32 entry) {
  WindowHandle_t combo = m_controls.ItemAt(entry)->Control();
  uint32 rate = DefaultBaudRate(m_transport_name, GetCommandParametersPrefs().UsedTransports());
  // The rate is looked for among those listed when the box was made. One that is not there gives
  // -1 and leaves the box without a selection.
  SelectComboItem(*this, combo, FindComboItem(*this, combo, std::to_string(rate)));
}

// Gives one parameter its first value. The handle, address and discovered flag say whose memory to
// ask; address, handle and baud rate boxes do not use them. The first two of these fill their own
// list and then set the fields that depend on them.
void CommandParametersDialog_t::SelectDefaultValue(int32 entry, uint32 handle, const char* address,
                                                   bool discovered) {
  const ParameterControl_t* control = m_controls.ItemAt(entry);
  const HCIParamInfo_t* param_info = control->ParamInfo();
  switch (ParamControlKind(*param_info)) {
    case ePCK_check_box:
      SetButtonCheck(control->Control(), ChooseDefaultValue(entry, handle, address, discovered) != 0);
      return;
    case ePCK_enum_combo:
    case ePCK_errorcode_combo: {
      uint32 value = ChooseDefaultValue(entry, handle, address, discovered);
      // The position of the value in the list is also its position in the box. A value that is not
      // in the list leaves the selection as it was.
      int32 index = FindEnumValueIndex(EnumValuesOf(param_info), value);
      ASSERT_TEXT(index >= 0, "Couldn't find value in enumeration!!!");
      if (index >= 0) ComboBoxSetCurSel(control->Control(), index);
      return;
    }
    case ePCK_bitmap: {
      // Every box of the group, whichever entry of it was asked for.
      int32 first = entry;
      while (first > 0 && m_controls.ItemAt(first - 1)->ParamInfo() == param_info) first--;
      // One remembered number covers the whole group: for 0x05 the boxes with masks 1 and 4 are
      // ticked and the one with mask 2 is cleared.
      uint32 value = ChooseDefaultValue(first, handle, address, discovered);
      for (int32 i = first; i < m_controls.CountItems() && m_controls.ItemAt(i)->ParamInfo() == param_info; ++i)
        SetButtonCheck(m_controls.ItemAt(i)->Control(), (value & m_controls.ItemAt(i)->BitValue()) != 0);
      return;
    }
    case ePCK_numeric_edit:
      ShowNumericValue(entry, ChooseDefaultValue(entry, handle, address, discovered));
      return;
    case ePCK_bdaddr_combo:
      FillBDAddrComboBox(entry);
      // Has to follow the filling, because it reads the selected address from the box. It is
      // forced, so that dependants without remembered values also get their first ones.
      SelectBDAddrDependentDefaults(entry, true);
      return;
    case ePCK_connhandle_combo:
      FillConnectionComboBox(entry);
      SelectConnectionDependentDefaults(entry, true);
      return;
    case ePCK_baudrate_combo:
      SelectDefaultBaudRate(entry);
      return;
    case ePCK_text_edit:
      ChooseDefaultString(entry, handle, address);
      return;
    case ePCK_none:
      break;
  }
  ASSERT_FAILED("Unhandled parameter type");
}

void CommandParametersDialog_t::FillBDAddrComboBox(int32 entry) {
  WindowHandle_t combo = m_controls.ItemAt(entry)->Control();
  std::vector<std::string> addresses;
  std::string remembered;
  bool have_remembered = false;
  {
    // Everything needed is copied out under the lock, and the box is rebuilt after it is released.
    LockedMemory_t memory(m_sender);
    if (memory) {
      addresses = memory->CollectKnownBDAddrs();
      if (const char* text = memory->GetTransportStringParameter(m_transport_name, "BD_ADDR")) {
        remembered = text;
        have_remembered = true;
      }
    }
  }
  ClearComboBox(*this, combo);
  for (const std::string& address : addresses) ComboBoxAddString(combo, address.c_str());
  // With no known addresses the box stays empty, even if one is remembered.
  if (ComboBoxGetCount(combo) == 0) return;
  int index = 0;
  if (have_remembered) {
    for (size_t i = 0; i < remembered.size() && i < 12; ++i) {
      // The search compares exactly, so a remembered "0a1b2c3d4e5f" becomes "0A1B2C3D4E5F" first.
      if (remembered[i] >= 'a' && remembered[i] <= 'f') remembered[i] = (char)(remembered[i] - 'a' + 'A');
    }
    // A remembered address that is not listed gives -1, and the box shows no selection instead of
    // some other device.
    index = FindComboItem(*this, combo, remembered);
  }
  SelectComboItem(*this, combo, index);
}

void CommandParametersDialog_t::FillConnectionComboBox(int32 entry) {
  WindowHandle_t combo = m_controls.ItemAt(entry)->Control();
  std::vector<uint16> handles;
  bool have_remembered = false;
  uint32 remembered = 0;
  {
    LockedMemory_t memory(m_sender);
    if (memory) {
      handles = memory->ListConnectionHandles(m_transport_name, 0);
      have_remembered = memory->GetTransportIntParameter(m_transport_name, "Connection_Handle", remembered);
    }
  }
  ClearComboBox(*this, combo);
  for (uint16 handle : handles) ComboBoxAddString(combo, HandleText(handle).c_str());
  int index = ComboBoxGetCount(combo) > 0 ? 0 : -1;
  // A remembered handle that is no longer listed gives -1 and clears the selection, so the command
  // is not aimed at another connection by chance. A remembered number above 0x0FFF is ignored, and
  // the first handle stays chosen.
  if (have_remembered && remembered <= 0x0FFF) index = FindComboItem(*this, combo, HandleText(remembered));
  SelectComboItem(*this, combo, index);
}

// Rebuilds the list of each handle box when connections come or go, and keeps the user's entry
// where it can. The dependants are not reloaded by this method itself.
void CommandParametersDialog_t::ConnectionHandlesChanged() {
  for (int32 entry = 0; entry < m_controls.CountItems(); ++entry) {
    if (ParamControlKind(*m_controls.ItemAt(entry)->ParamInfo()) != ePCK_connhandle_combo) continue;
    WindowHandle_t combo = m_controls.ItemAt(entry)->Control();
    std::string text;
    GetControlText(combo, text);
    // Must be asked before the list is cleared. It tells a handle picked from the list from one
    // that was typed in.
    const bool was_listed = FindComboItem(*this, combo, text) >= 0;
    std::vector<uint16> handles;
    {
      LockedMemory_t memory(m_sender);
      if (memory) handles = memory->ListConnectionHandles(m_transport_name, 0);
    }
    ClearComboBox(*this, combo);
    for (uint16 handle : handles) ComboBoxAddString(combo, HandleText(handle).c_str());
    // Three outcomes: a handle still listed stays chosen, typed text that was never listed is put
    // back, and a listed handle that has gone gives way to the first one left. If "0x005" was
    // picked and only "0x006" remains, the box shows "0x006".
    const int index = FindComboItem(*this, combo, text);
    if (index >= 0) {
      SelectComboItem(*this, combo, index);
    } else if (!text.empty() && !was_listed) {
      SetControlText(combo, text.c_str());
    } else if (ComboBoxGetCount(combo) > 0) {
      SelectComboItem(*this, combo, 0);
    }
  }
}

// Loads what is remembered for the chosen address into the fields of its group. When forced,
// fields with nothing remembered take the transport's values; otherwise they are left alone, and
// an empty address changes nothing.
void CommandParametersDialog_t::SelectBDAddrDependentDefaults(int32 entry, bool forced) {
  std::string address;
  GetControlText(m_controls.ItemAt(entry)->Control(), address);
  if (!forced && address.empty()) return;
  // For this command the values come from what is known of discovered devices and not from earlier
  // commands to the address.
  const bool discovered = m_command != nullptr && m_command->Name() != nullptr &&
                          std::strcmp(m_command->Name(), "Create_Connection") == 0;
  const int32 end = EndOfDependants(entry);
  for (int32 dependant = entry + 1; dependant < end; ++dependant) {
    // One call of SelectDefaultValue sets all boxes of a bitmap, so its further entries are
    // skipped.
    if (!IsFirstEntryOfParam(dependant)) continue;
    bool qualifies = false;
    if (!address.empty()) {
      // The lock ends with this block, before SelectDefaultValue, which takes it again itself.
      LockedMemory_t memory(m_sender);
      if (memory) {
        // A discovered device qualifies as a whole, with the same answer for each dependant.
        // Otherwise the question is put for every parameter by its name.
        qualifies = discovered ? memory->IsDiscoveredDevice(m_transport_name, address.c_str())
                               : memory->HasBDAddrParameter(m_transport_name, address.c_str(),
                                                            m_controls.ItemAt(dependant)->ParamInfo()->Name());
      }
    }
    if (qualifies) {
      SelectDefaultValue(dependant, cNoHandle, address.c_str(), discovered);
    } else if (forced) {
      SelectDefaultValue(dependant, cNoHandle, nullptr, false);
    }
  }
}

// The counterpart for connection handles: values remembered for the connection go into the group,
// and when forced the transport's values fill the rest.
void CommandParametersDialog_t::SelectConnectionDependentDefaults(int32 entry, bool forced) {
  std::string text;
  GetControlText(m_controls.ItemAt(entry)->Control(), text);
  uint32 handle = 0;
  // Connection handles have 12 bits, so "0x005" is valid while "0x1000" and text that is not a
  // number are not. Nothing is looked up for an invalid handle, which changes the group only when
  // forced.
  const bool valid = !text.empty() && ConvertStringToUINT32(text.c_str(), handle) && handle <= 4095;
  if (!forced && !valid) return;
  const int32 end = EndOfDependants(entry);
  for (int32 dependant = entry + 1; dependant < end; ++dependant) {
    if (!IsFirstEntryOfParam(dependant)) continue;
    bool qualifies = false;
    if (valid) {
      LockedMemory_t memory(m_sender);
      if (memory)
        qualifies = memory->HasConnectionParameter(m_transport_name, (uint16)handle,
                                                   m_controls.ItemAt(dependant)->ParamInfo()->Name());
    }
    if (qualifies) {
      SelectDefaultValue(dependant, handle, nullptr, false);
    } else if (forced) {
      SelectDefaultValue(dependant, cNoHandle, nullptr, false);
    }
  }
}

// Presets the address boxes with exactly this parameter name, for example with a device chosen
// elsewhere. The value is the address as 12 characters.
void CommandParametersDialog_t::SelectDefaultParameter(const char* name, const char* value) {
  ASSERT_TEXT(value != nullptr && std::strlen(value) == 12, "strlen(value) == 12");
  if (name == nullptr || value == nullptr) return;
  for (int32 i = 0; i < m_controls.CountItems(); ++i) {
    const ParameterControl_t* control = m_controls.ItemAt(i);
    if (control->ParamInfo()->Name() == nullptr || std::strcmp(control->ParamInfo()->Name(), name) != 0) continue;
    if (ParamControlKind(*control->ParamInfo()) != ePCK_bdaddr_combo) {
      ASSERT_FAILED("Unrecognized parameter type in SelectDefaultParameter");
      continue;
    }
    WindowHandle_t combo = control->Control();
    if (ComboBoxGetCount(combo) == 0) {
      // Nothing is listed that could be selected, so the address goes in as typed text.
      SetControlText(combo, value);
      continue;
    }
    int index = -1;
    for (int item = 0; item < ComboBoxGetCount(combo); ++item) {
      std::string text;
      ComboBoxGetItemText(combo, item, text);
      // Unlike FindComboItem this ignores case, since the value comes from the caller in either
      // case.
      if (strcasecmp(text.c_str(), value) == 0) {
        index = item;
        break;
      }
    }
    SelectComboItem(*this, combo, index);
    // Not forced, so the fields of the group change only where something is remembered for this
    // address.
    SelectBDAddrDependentDefaults(i, false);
  }
}

// ---- Live updates ---------------------------------------------------------------------------

void CommandParametersDialog_t::UpdateCompanion(int32 entry) {
  // The entry must have a companion; OnEditChanged tests that before the call.
  const ParameterControl_t* control = m_controls.ItemAt(entry);
  std::string text;
  GetControlText(control->Control(), text);
  SetControlText(control->Companion(), CompanionText(control->ParamInfo()->Type(), text.c_str()).c_str());
}

// Refreshes m_parameters from the controls without messages, then enables or greys each field by
// its condition. A field that is half typed is simply missing from the values the conditions read.
void CommandParametersDialog_t::UpdateEnabledStates() {
  if (m_initialising) return;
  ExtractParameters(false);
  for (int32 i = 0; i < m_controls.CountItems(); ++i) {
    const ParameterControl_t* control = m_controls.ItemAt(i);
    const HCICondition_t* condition = control->ParamInfo()->EnabledIf();
    // The enabled_if goes first here and present_if is the substitute, so a field with both is
    // greyed by its enabled_if.
    if (condition == nullptr) condition = control->ParamInfo()->PresentIf();
    if (condition == nullptr) continue;
    bool satisfied = false;
    // A condition that cannot be worked out, for example because a field it reads has no value,
    // leaves the controls in their present state.
    if (!condition->Evaluate(&satisfied, c_extract_functions, this)) continue;
    // Label and companion follow the control, so the row looks the same throughout. The boxes of a
    // bitmap are separate entries and are each reached by the outer loop.
    for (WindowHandle_t window : {control->Control(), control->Label(), control->Companion()}) {
      if (window != nullptr) window->setEnabled(satisfied);
    }
  }
}

void CommandParametersDialog_t::UpdateRangeLabels() {
  if (m_initialising) return;
  // The bounds may be expressions over other fields, so the values are gathered afresh before they
  // are worked out.
  ExtractParameters(false);
  for (int32 i = 0; i < m_controls.CountItems(); ++i) {
    const ParameterControl_t* control = m_controls.ItemAt(i);
    const HCIParamInfo_t* param_info = control->ParamInfo();
    if (ParamControlKind(*param_info) != ePCK_numeric_edit || control->Label() == nullptr) continue;
    uint32 min = 0, max = 0;
    // If a bound cannot be worked out the label keeps its last text.
    if (!param_info->EvaluateMax(&max, c_extract_functions, this)) continue;
    if (!param_info->EvaluateMin(&min, c_extract_functions, this)) continue;
    const std::string label = FormatRangeLabel(*param_info, min, max);
    std::string current;
    GetControlText(control->Label(), current);
    // Writes changed labels alone, as this runs on every keystroke.
    if (current != label) SetControlText(control->Label(), label.c_str());
  }
}

// ---- Extraction ------------------------------------------------------------------------------

bool CommandParametersDialog_t::ExtractParameters(bool with_messages) {
  // With messages, the first field that fails ends the run and returns false. Without them failing
  // fields are left out and the result is true, so true then does not mean that m_parameters is
  // complete.
  if (m_initialising) return false;
  // Starts from nothing, so a rule worked out during this run finds just the fields before its
  // own. After the run, UpdateEnabledStates and UpdateRangeLabels see all that were accepted.
  m_parameters.Clear();
  const uint32 opcode = m_command ? (uint32)(m_command->Opcode() & 0xFFFF) : 0;
  // The command's code goes in first, under a name that depends on the kind and is otherwise the
  // same low 16 bits. Released parameters have no such code.
  switch (m_command_send_message) {
    case cBTCMD_send_hci_command:
    case cBTCMD_send_hci_command_pti8:
      m_parameters.AddIntParameter("opcode", opcode, false);
      break;
    case cBTCMD_send_diag_command:
      m_parameters.AddIntParameter("diag_command", opcode, false);
      break;
    case cBTCMD_send_hid_command:
      m_parameters.AddIntParameter("Transaction Type", opcode, false);
      break;
    case cBTCMD_release_parameters:
      break;
    default:
      ASSERT_FAILED("Need to extend CommandParametersDialog_t::ExtractParameters initialization");
      break;
  }
  for (int32 i = 0; i < m_controls.CountItems(); ++i) {
    const HCIParamInfo_t* param_info = m_controls.ItemAt(i)->ParamInfo();
    if (!IsFirstEntryOfParam(i)) {
      // The further boxes of a bitmap belong to its first entry.
      ASSERT_TEXT(param_info->Bitmap(), "param_info->Bitmap()");
      continue;
    }
    ASSERT_TEXT(!param_info->BinaryMessageOnly(), "!param_info->BinaryMessageOnly()");
    // The present_if goes first here, the reverse of UpdateEnabledStates; the enabled_if counts
    // when there is none.
    const HCICondition_t* condition = param_info->PresentIf();
    if (condition == nullptr) condition = param_info->EnabledIf();
    if (condition != nullptr) {
      bool satisfied = false;
      if (!condition->Evaluate(&satisfied, c_extract_functions, this)) {
        if (with_messages) return false;
        continue;
      }
      // A field that does not apply is neither checked nor added, so bad text in a greyed box
      // cannot block OK.
      if (!satisfied) continue;
    }
    if (!ExtractParamValue(i, with_messages) && with_messages) return false;
  }
  return true;
}

// Reads one parameter from its control and adds it to m_parameters under its name. It returns
// false when nothing was added. For a bitmap the entry must be the first of its group.
bool CommandParametersDialog_t::ExtractParamValue(int32 entry, bool with_messages) {
  const ParameterControl_t* control = m_controls.ItemAt(entry);
  const HCIParamInfo_t* param_info = control->ParamInfo();
  const char* name = param_info->Name();
  switch (ParamControlKind(*param_info)) {
    case ePCK_check_box:
      m_parameters.AddIntParameter(name, GetButtonCheck(control->Control()) ? 1 : 0, false);
      return true;
    case ePCK_enum_combo:
    case ePCK_errorcode_combo: {
      const List_t<HCIEnumValue_t>* enum_list = EnumValuesOf(param_info);
      ASSERT_TEXT(enum_list, "enum_list");
      // The index in the box is used directly as the index in the list, as CreateEnumComboBox
      // filled it.
      int index = ComboBoxGetCurSel(control->Control());
      const bool valid = enum_list != nullptr && index >= 0 && index < enum_list->CountItems();
      ASSERT_TEXT(valid, "index >= 0 && index < enum_list->CountItems()");
      // Without a selection there is no value to send.
      if (!valid) return false;
      std::string control_text;
      GetControlText(control->Control(), control_text);
      // Checks that box and list still agree on what this index means.
      ASSERT_TEXT(control_text == enum_list->ItemAt(index)->Name(),
                  "strcmp( control_text, enum_list->ItemAt(index)->Name() ) == 0");
      m_parameters.AddIntParameter(name, enum_list->ItemAt(index)->Value(), false);
      return true;
    }
    case ePCK_bitmap: {
      ASSERT_TEXT(entry == 0 || m_controls.ItemAt(entry - 1)->ParamInfo() != param_info,
                  "m_controls[control_index-1].ParamInfo() != param_info");
      uint32 value = 0;
      int32 value_index = 0;
      int32 i = entry;
      // Collects the whole group: ticked boxes with masks 0x01 and 0x04 give 0x05. The walk ends
      // at the next parameter, and value_index shows that there was one box for each named bit.
      for (; i < m_controls.CountItems() && m_controls.ItemAt(i)->ParamInfo() == param_info; ++i, ++value_index) {
        ASSERT_TEXT(value_index < param_info->Bitmap()->CountItems(),
                    "value_index < param_info->Bitmap()->CountItems()");
        if (GetButtonCheck(m_controls.ItemAt(i)->Control())) value |= m_controls.ItemAt(i)->BitValue();
      }
      ASSERT_TEXT(value_index == param_info->Bitmap()->CountItems(),
                  "value_index == param_info->Bitmap()->CountItems()");
      // Added even when no box is ticked, as 0, so that rules can still read it.
      m_parameters.AddIntParameter(name, value, false);
      return true;
    }
    case ePCK_numeric_edit:
    case ePCK_baudrate_combo:
      return ExtractNumericValue(entry, with_messages);
    case ePCK_bdaddr_combo:
    case ePCK_text_edit:
      return ExtractTextBoxValue(entry, with_messages);
    case ePCK_connhandle_combo:
      return ExtractNumericValue(entry, with_messages);
    case ePCK_none:
      break;
  }
  ASSERT_FAILED("Unhandled parameter type in CommandParametersDialog_t::ExtractParamValue");
  return false;
}

void CommandParametersDialog_t::ShowInvalidParameter(const std::string& text) {
  ShowMessageBox("Invalid Parameter", text.c_str(), eMBI_error, eMBB_ok);
}

// Always returns false, so callers can return its result directly. It stays silent without
// messages, because live updates check half-typed text too. With them the focus moves to the box
// and the part named by the check is selected.
bool CommandParametersDialog_t::RefuseValue(WindowHandle_t box, const ValueCheck_t& check, bool with_messages) {
  if (with_messages) {
    ShowInvalidParameter(check.message);
    FocusAndSelect(box, check.select_first, check.select_last);
  }
  return false;
}

bool CommandParametersDialog_t::ExtractNumericValue(int32 entry, bool with_messages) {
  const ParameterControl_t* control = m_controls.ItemAt(entry);
  const HCIParamInfo_t* param_info = control->ParamInfo();
  const int32 type = param_info->Type();
  std::string text;
  GetControlText(control->Control(), text);

  uint32 value = 0;
  // Two steps: first the text has to be a number of this type, then the number has to lie within
  // the bounds. Each has its own message.
  ValueCheck_t check = CheckNumericText(type, text, value);
  if (!check.Accepted()) return RefuseValue(control->Control(), check, with_messages);

  uint32 min = 0, max = 0;
  // A bound that reads a field without a value cannot be worked out, and the value is refused
  // without a message.
  if (!param_info->EvaluateMin(&min, c_extract_functions, this)) return false;
  if (!param_info->EvaluateMax(&max, c_extract_functions, this)) return false;
  // A command that says it does not use the encoded form sends any rate.
  uint32 use_encoded = 0;
  bool has_int = false, is_signed = false;
  // Found only if that field comes earlier in the command, since m_parameters is filled in order.
  // When it is absent has_int is false and the normal check applies.
  m_parameters.FindParameterValue("Use_Encoded_Form", use_encoded, has_int, is_signed);
  check = CheckNumericValue(type, value, min, max, has_int && use_encoded == 0);
  if (!check.Accepted()) return RefuseValue(control->Control(), check, with_messages);

  m_parameters.AddIntParameter(param_info->Name(), value, IsSignedType(type));
  // Remembered on OK alone, so numbers tried while typing do not end up in the preferences. An
  // accepted rate is offered by later baud rate boxes, and the base decides how ShowNumericValue
  // writes this parameter next time.
  if (with_messages) {
    CommandParametersPrefs_t& prefs = GetCommandParametersPrefs();
    if (type == eHCIPT_baudrate32) prefs.AddBaudRate(value);
    prefs.SetParameterShownInHex(param_info->Name(), WrittenInHex(text));
  }
  return true;
}

bool CommandParametersDialog_t::ExtractTextBoxValue(int32 entry, bool with_messages) {
  const ParameterControl_t* control = m_controls.ItemAt(entry);
  const HCIParamInfo_t* param_info = control->ParamInfo();
  const int32 type = param_info->Type();
  const bool address = type == eHCIPT_bdaddr;
  WindowHandle_t box = control->Control();

  // An address is always six bytes, so its bounds are fixed and no expression is asked.
  uint32 min = 6, max = 6;
  if (!address) {
    if (!IsTextType(type) && !IsByteArrayType(type)) {
      ASSERT_FAILED("Unhandled parameter type in ExtractTextBoxValue");
      return false;
    }
    if (!param_info->EvaluateMin(&min, c_extract_functions, this) ||
        !param_info->EvaluateMax(&max, c_extract_functions, this)) {
      if (with_messages) {
        ASSERT_TEXT(!with_messages, "!warn_on_error");
        return false;
      }
      // During live updates the constant bounds stand in for ones that cannot be worked out yet,
      // so the text can still be read by other rules.
      min = param_info->MinAbsolute();
      max = param_info->MaxAbsolute();
    }
  }

  std::string entered;
  GetControlText(box, entered);
  std::string text = Trimmed(entered);

  if (IsTextType(type)) {
    std::string replaced;
    // The text to store comes back in replaced and not in the trimmed input.
    const ValueCheck_t check = CheckTextValue(text, min, max, replaced);
    if (!check.Accepted()) return RefuseValue(box, check, with_messages);
    m_parameters.AddStringParameter(param_info->Name(), replaced.c_str());
    return true;
  }

  int32 pairs = 0;
  // Also counts the byte pairs, which the two steps below compare with the bounds.
  ValueCheck_t check = CheckBytePairs(param_info->Name(), text, address, min, max, pairs);
  if (!check.Accepted()) return RefuseValue(box, check, with_messages);
  // Asked on OK alone. With 10 bytes entered and 16 needed, a yes pads the text and sets the count
  // to 16, so the next check sees the full length. A no leaves both as they are for that check to
  // judge.
  if (with_messages && OffersZeroFill(pairs, min)) {
    uint32 answer = ShowMessageBox("Not enough bytes", NotEnoughBytesQuestion(pairs, (int32)min).c_str(),
                                   eMBI_warning, eMBB_yes_no);
    if (answer == eMBA_yes) {
      text = ZeroFilled(text, pairs, min, address);
      pairs = (int32)min;
    }
  }
  check = CheckByteCount(param_info->Name(), pairs, min, max, address);
  if (!check.Accepted()) return RefuseValue(box, check, with_messages);
  // Stores the trimmed and perhaps padded text; the box itself keeps what the user typed.
  m_parameters.AddStringParameter(param_info->Name(), text.c_str());
  return true;
}

// ---- Value callbacks -----------------------------------------------------------------------------

bool CommandParametersDialog_t::ParamValue(const char* name, uint32* value, const void* extract_info) {
  // The extract_info has to be the dialog that the caller passed as this along with
  // c_extract_functions.
  const auto* self = static_cast<const CommandParametersDialog_t*>(extract_info);
  bool is_signed = false;
  uint32 found = 0;
  status_t status = self->m_parameters.FindIntParameterValue(name, found, is_signed);
  // A field that was left out gives false and leaves *value untouched, which makes the rule that
  // asked for it fail.
  if (status < 0) return false;
  *value = found;
  return true;
}

const char* CommandParametersDialog_t::ParamString(const char* name, const void* extract_info) {
  const auto* self = static_cast<const CommandParametersDialog_t*>(extract_info);
  return self->m_parameters.FindStringParameterValue(name);
}

bool CommandParametersDialog_t::CurrentRepDescHasIDs(bool* has_ids, const void* extract_info) {
  const auto* self = static_cast<const CommandParametersDialog_t*>(extract_info);
  CommandParametersDialogOwner_t* owner = self->OwnerInterface();
  // The question has an answer only for HID commands with an owner. False means that it cannot be
  // answered, which is different from true with *has_ids set to false.
  if (self->m_command_send_message != cBTCMD_send_hid_command || owner == nullptr) {
    ASSERT_FAILED(
        "self->m_command_send_message == cBTCMD_send_hid_command && dynamic_cast<HIDProfileWindow_t*>(self->m_owner) "
        "!= NULL");
    return false;
  }
  *has_ids = owner->SelectedDescriptorHasReportIDs();
  return true;
}
