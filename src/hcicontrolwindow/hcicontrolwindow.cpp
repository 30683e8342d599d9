// The HCI control window.
#include "hcicontrolwindow/hcicontrolwindow.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QWidget>

#include <algorithm>
#include <cstring>
#include <vector>

#include "btprotocol/transportidentifier.h"
#include "btapp/appserverlink.h"
#include "btapp/apptitles.h"
#include "btapp/btapp.h"
#include "hcicontrolwindow/inquiryresultswindow.h"
#include "hcicontrolwindow/replydialogs.h"
#include "hcidefdb/hcidefdb.h"
#include "hcidefdb/ui/commandparametersdialog.h"
#include "platform/registry.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/messagecodes.h"
#include "win32support/systemtime.h"

namespace {

// Builds the command window of one transport and turns clicks, keys and controller events into
// requests to the server. Requests go out through g_app and AppLink(); the protocol state comes
// back through TransportProtocolChanged, which enables or disables the controls to match. List,
// keyboard and reply dialogs all end in OpenCommand, which either opens a parameters dialog or
// sends the command at once. Child windows are held by plain pointers that the "Closed" callbacks
// clear, so the order of clearing, closing and replacing those pointers matters throughout.
constexpr uint64 cSearchPauseUs = 2000000;
constexpr size_t cMaxSearchLength = 50;
bool g_last_command_enhanced_setup = false;

// DISPLAYOPCODES is read once per process, on the first section selection.
bool DisplayOpcodes() {
  // -1 means not read yet. A failed read, a text of 32 characters or more, or one the parser
  // refuses is remembered as 0, so a registry change takes effect only in a new process.
  static int s_state = -1;
  if (s_state < 0) {
    std::string text;
    s_state = success(RegGetString(eREG_machine, "Software\\Corvanta\\Harpwise\\DISPLAYOPCODES", "", text)) &&
                      text.size() < 32 && ParseDisplayOpcodes(text.c_str())
                  ? 1
                  : 0;
  }
  return s_state == 1;
}

TranProtocol_t HCIProtocol(bool active) {
  return active ? TranProtocol_t(eBTTP_hci, 0, true, false) : TranProtocol_t(eBTTP_idle);
}

BTToolWindow_t* CreateWindow(const char* transport, const char* features) {
  return new HCIControlWindow_t(transport, features);
}

}  // namespace

// The flag is shared by all HCI control windows of the process. It is set when a command is
// opened, even if its dialog is later closed without sending.
bool LastCommandWasEnhancedSetupSynchronous() { return g_last_command_enhanced_setup; }

void RegisterHCIControlWindows() {
  BTApp_t::SetToolWindowFactory(eTWK_hci_control, CreateWindow);
  // The first function casts without a check, so it may only be called for a window that the
  // second one has accepted.
  g_app.SetIgnoreInquiryHandler(
      [](MDIChildWindow_t* window) { return static_cast<InquiryResultsWindow_t*>(window)->ToggleIgnore(); },
      [](MDIChildWindow_t* window) { return dynamic_cast<InquiryResultsWindow_t*>(window) != nullptr; });
}

// Static because it runs while the base class is still being constructed, before any member of
// this class exists.
MDIChildWindow_t::CreateInfo_t HCIControlWindow_t::MakeInfo(const char* transport) {
  // Static storage keeps the c_str() pointer valid after the return. The next call overwrites it,
  // so the result must be used before another window is made.
  static std::string s_title;
  s_title = BuildWindowTitle("HCI Control", transport, false, 0, true, false);
  CreateInfo_t info;
  info.title = s_title.c_str();
  info.window_class_name = "HCI Control Window";
  info.frame = g_app.Prefs().GetHCIControlWindowRect(transport);
  info.icon_id = kMainIconId;
  return info;
}

HCIControlWindow_t::HCIControlWindow_t(const char* transport, const char* features)
    : HCIControlWindowBase_t(eTWK_hci_control, MakeInfo(transport), transport, features) {
  WindowHandle_t client = WindowHandle();
  m_sections = BuildCommandSections(g_hcidef_db);
  SetMinimumSize(100, CaptionHeight() + FrameWidth() + 140);

  // Controls take at least the size their style asks for, so no label or
  // arrow is cut off; a row that would pass the window's right edge goes on
  // in the next row.
  Rect_t interior = GetInteriorRect();
  // The 8 pixels are the same margin that the left edge and OnResize use; place() wraps a row
  // against this value.
  int32 right_edge = interior.right - 8;
  // The given size is a lower bound: a control asked for at 80 by 23 whose hint is 95 by 20
  // becomes 95 by 23.
  auto fit = [](WindowHandle_t handle, int32 width, int32 height) {
    QSize hint = handle->sizeHint();
    handle->resize(std::max(width, hint.width()), std::max(height, hint.height()));
  };

  // Top row: the check box the program sets, then the sections.
  const char* active_label = "HCI protocol active";
  Rect_t check = CheckBoxFrame(active_label);
  int32 x = 8, y = 8;
  m_active_button_handle = CreateControlWindow("BUTTON", active_label, WS_VISIBLE | WS_TABSTOP | BS_CHECKBOX, 0, x,
                                               y, check.Width(), check.Height(), client, kHCW_active_check);
  fit(m_active_button_handle, check.Width(), check.Height());
  // The longest title is picked by its number of characters, not by its width in pixels. The size
  // hint taken below can still make the box wider.
  std::string widest;
  for (const CommandSection_t& section : m_sections) {
    std::string title = SectionTitle(section);
    if (title.size() > widest.size()) widest = title;
  }
  Rect_t combo = ComboBoxFrame(widest.c_str());
  m_sections_combo =
      CreateControlWindow("COMBOBOX", "", WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0,
                          x + m_active_button_handle->width() + 21, y, combo.Width(), 300, client, kHCW_sections_combo);
  for (const CommandSection_t& section : m_sections) AddComboBoxItem(m_sections_combo, SectionTitle(section).c_str());
  if (auto* sections = qobject_cast<QComboBox*>(m_sections_combo)) {
    // The drop-down list shows whole section names even where the box is cut
    // to the window's width.
    int32 natural = std::max(combo.Width(), sections->sizeHint().width());
    // The natural width is kept in a member because OnResize needs it to widen the box again after
    // the window has been narrow.
    m_sections_natural_width = natural;
    if (sections->view() != nullptr) sections->view()->setMinimumWidth(natural);
    sections->resize(natural, std::max(sections->height(), sections->sizeHint().height()));
  }
  // The window opens wide enough for the section box to show the longest
  // title whole.
  const int32 needed = m_sections_combo->x() + m_sections_natural_width + 8;
  // Only ever widens the window. With interior.right at 300 and 360 needed, the frame's right side
  // moves out by 60. The interior and right_edge are read again afterwards because the rows below
  // are laid out against them.
  if (interior.right < needed) {
    Rect_t frame = GetFrame();
    frame.right += needed - interior.right;
    SetFrame(frame);
    interior = GetInteriorRect();
    right_edge = interior.right - 8;
  }
  // Both controls have their final heights only now, so the centring waits until here. With a row
  // height of 30, a check box 20 high is moved down by 5.
  int32 row_height = std::max(m_sections_combo->height(), m_active_button_handle->height());
  m_active_button_handle->move(x, y + (row_height - m_active_button_handle->height()) / 2);
  m_sections_combo->move(m_sections_combo->x(), y + (row_height - m_sections_combo->height()) / 2);
  y += row_height + 8;

  // Second row: line controls of serial and network transports.
  bool serial = IsSerialIdentifier(Transport());
  bool net = IsNetIdentifier(Transport());
  bool nok = Features() != nullptr && strstr(Features(), "Nok") != nullptr;
  // Without any of the three, the reset, arm, hold and packet type handles stay null, which is why
  // other methods test them before use.
  if (serial || net || nok) {
    int32 row_x = x;
    std::vector<WindowHandle_t> row;
    // Controls of a row are centred on each other vertically.
    auto end_row = [&]() {
      if (row.empty()) return;
      int32 height = 0;
      for (WindowHandle_t handle : row) height = std::max(height, (int32)handle->height());
      for (WindowHandle_t handle : row) handle->move(handle->x(), y + (height - handle->height()) / 2);
      row.clear();
      row_x = x;
      y += std::max(height, (int32)23) + 7;
    };
    // Wraps before a control that would cross the right edge, but only when the row already holds
    // something. A control wider than the window therefore still gets a row of its own. The
    // control must have its final size before it comes here.
    auto place = [&](WindowHandle_t handle) {
      if (!row.empty() && row_x + handle->width() > right_edge) end_row();
      handle->move(row_x, y);
      row_x += handle->width() + 12;
      row.push_back(handle);
      return handle;
    };
    // The position given at creation is provisional, as place() may move the box to the next row
    // once fit() has settled its width.
    auto add_check = [&](const char* label, int id) {
      Rect_t frame = CheckBoxFrame(label);
      WindowHandle_t handle = CreateControlWindow("BUTTON", label, WS_VISIBLE | WS_TABSTOP | BS_CHECKBOX, 0, row_x,
                                                  y, frame.Width(), frame.Height(), client, id);
      fit(handle, frame.Width(), frame.Height());
      return place(handle);
    };
    if (serial) m_hold_check = add_check("Hold UPRX && CTS low", kHCW_hold_check);
    if (nok) {
      m_packet_type_8_check = add_check("Packet type 8", kHCW_packet_type_8_check);
      if (serial) end_row();
    }
    Rect_t button = ButtonFrame("Reset", true, false);
    // The reset button and the arm box are created together, so the arm handler may use
    // m_reset_button without a null test.
    m_reset_button = CreateControlWindow("BUTTON", "Reset", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, row_x, y,
                                         button.Width(), 23, client, kHCW_reset_button);
    fit(m_reset_button, button.Width(), 23);
    place(m_reset_button);
    m_arm_check = add_check(serial ? "ARM reset device with DTR strobe" : "ARM reset device", kHCW_arm_check);
    end_row();
  }

  // The 100 by 100 size is a placeholder; only the top edge y lasts. The OnResize call below
  // stretches the list to the window's sides and bottom.
  m_command_list = CreateControlWindow("LISTBOX", "", WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_BORDER | LBS_NOTIFY,
                                       WS_EX_CLIENTEDGE, 0, y, 100, 100, client, kHCW_command_list);
  OnResize(GetFrame(), interior);

  g_app.TransportSharingRegistrar_t::RegisterWindow(Transport(), HCIProtocol(true), Features());

  int section = g_app.Prefs().GetHCIControlSection();
  // A remembered section that no longer exists falls back to the third one. With fewer than three
  // sections nothing is selected and m_current_section stays at -1.
  if (section >= NumSections()) section = 2;
  if (section < NumSections()) SelectSection(section);
  int32 index = g_app.Prefs().GetHCIControlCommandIndex();
  // The index counts within one section's list, so it can be checked and applied only after
  // SelectSection has filled that list.
  if (index >= 0 && index < ListBoxGetCount(m_command_list)) ListBoxSelectItem(m_command_list, index);
  // Puts the controls into their idle state: the list is disabled and the focus goes to the active
  // box. They become usable when a later call reports HCI.
  TransportProtocolChanged(TranProtocol_t(eBTTP_idle), false);
}

// The parameters and reply dialog pointers are cleared before Close(), so a callback made during
// closing finds nothing left to clear. SaveState runs last, when m_inquiry_results is already
// null, so here it stores only this window's own frame.
HCIControlWindow_t::~HCIControlWindow_t() {
  if (m_command_parameters_dialog != nullptr) {
    CommandParametersDialog_t* dialog = m_command_parameters_dialog;
    m_command_parameters_dialog = nullptr;
    dialog->Close();
  }
  for (int slot = 0; slot < eRS_count; ++slot) {
    MDIChildWindow_t* dialog = m_reply_dialogs[slot];
    m_reply_dialogs[slot] = nullptr;
    if (dialog != nullptr) dialog->Close();
  }
  if (m_inquiry_results != nullptr) {
    InquiryResultsWindow_t* results = m_inquiry_results;
    results->Close();
    m_inquiry_results = nullptr;
  }
  g_app.TransportSharingRegistrar_t::UnregisterWindow(Transport());
  SaveState();
}

// Returns null for an unknown id and also for a line control this transport does not have.
WindowHandle_t HCIControlWindow_t::Control(int id) const {
  switch (id) {
    case kHCW_active_check: return m_active_button_handle;
    case kHCW_sections_combo: return m_sections_combo;
    case kHCW_hold_check: return m_hold_check;
    case kHCW_reset_button: return m_reset_button;
    case kHCW_arm_check: return m_arm_check;
    case kHCW_packet_type_8_check: return m_packet_type_8_check;
    case kHCW_command_list: return m_command_list;
    default: return nullptr;
  }
}

void HCIControlWindow_t::SaveState() {
  g_app.Prefs().SetHCIControlWindowRect(Transport(), GetFrame());
  if (m_inquiry_results != nullptr) m_inquiry_results->SaveState();
}

void HCIControlWindow_t::OnResize(const Rect_t& frame, const Rect_t& interior) {
  // A resize that comes before the list exists is ignored; the constructor calls this method
  // itself once all controls are made.
  if (m_command_list == nullptr) return;
  // The section box keeps its arrow inside the window: it is as wide as its
  // names ask, but ends 8 pixels before the right edge when that is nearer.
  if (m_sections_combo != nullptr) {
    int32 room = interior.right - 8 - m_sections_combo->x();
    // With the box at x 150 and a natural width of 220, an interior ending at 500 leaves 342 and
    // the box gets 220. One ending at 300 leaves 142, so it gets 142. Below 60 it stops shrinking.
    m_sections_combo->resize(std::max((int32)60, std::min(m_sections_natural_width, room)), m_sections_combo->height());
  }
  Rect_t list = GetControlFrame(m_command_list);
  list.left = interior.left;
  list.right = interior.right;
  list.bottom = interior.bottom;
  // Keeps the height from going negative when the window is lower than the rows above the list.
  if (list.bottom < list.top) list.bottom = list.top;
  MoveControl(m_command_list, list);
}

void HCIControlWindow_t::OnActivate(bool activate) {
  if (!activate) return;
  // Coming back to the window starts a new search, so letters typed before leaving are not joined
  // to new ones.
  ClearSearch();
  FocusControl(m_command_list, false);
}

// Ignores an index out of range, leaving section and list as they are. The combo box is set here
// as well, because the keyboard and the constructor change the section without going through it.
void HCIControlWindow_t::SelectSection(int index) {
  if (index < 0 || index >= NumSections()) return;
  m_current_section = index;
  ComboBoxSetCurSel(m_sections_combo, index);
  // Redrawing is off while the list is emptied and refilled, so the steps in between are not
  // painted. It must be turned on again at the end, or the list would stay stale on the screen.
  ControlCalls::SetRedraw(m_command_list, false);
  while (ListBoxGetCount(m_command_list) > 0) ListBoxDeleteString(m_command_list, 0);
  bool opcodes = DisplayOpcodes();
  for (int32 command_index : m_sections[(size_t)index].commands) {
    const HCICommandInfo_t* command = g_hcidef_db.CommandAt(command_index);
    ListBoxAddString(m_command_list, CommandListText(command->Name(), command->Opcode(), opcodes).c_str(), -1);
  }
  ControlCalls::SetRedraw(m_command_list, true);
}

// This is where the reported protocol takes effect; the click handler only asks for a change.
// Leaving HCI also clears the arm and packet type 8 boxes, so neither choice carries over into the
// next HCI session.
void HCIControlWindow_t::TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) {
  m_hci_active = protocol.Protocol() == eBTTP_hci;
  SetButtonCheck(m_active_button_handle, m_hci_active);
  if (IsSerialIdentifier(Transport())) {
    // Only serial transports have their title rebuilt. While HCI is not active the baud rate is
    // passed as 0.
    std::string title = BuildWindowTitle("HCI Control", Transport(), m_hci_active, m_hci_active ? protocol.BaudRate() : 0,
                                         protocol.FlowControl(), protocol.Slip());
    std::string current;
    GetTitle(current);
    if (current != title) SetTitle(title.c_str());
  }
  m_command_list->setEnabled(m_hci_active);
  if (m_hold_check != nullptr) {
    m_hold_check->setEnabled(m_hci_active);
    // The box shows the line state the caller reports, which replaces what a click has put there.
    SetButtonCheck(m_hold_check, m_hci_active && uart_rx_held_low);
  }
  if (m_arm_check != nullptr) {
    m_arm_check->setEnabled(m_hci_active);
    if (!m_hci_active) SetButtonCheck(m_arm_check, false);
  }
  // Evaluated after the arm box has been updated. While HCI stays active, an armed reset survives
  // this call.
  if (m_reset_button != nullptr) m_reset_button->setEnabled(m_hci_active && m_arm_check && GetButtonCheck(m_arm_check));
  if (m_packet_type_8_check != nullptr) {
    m_packet_type_8_check->setEnabled(m_hci_active);
    if (!m_hci_active) SetButtonCheck(m_packet_type_8_check, false);
  }
  // The command list has just been disabled if HCI is off, so the focus goes to the box that can
  // turn it on.
  FocusControl(m_hci_active ? m_command_list : m_active_button_handle, false);
}

void HCIControlWindow_t::ClickOnTransportCheckBox() {
  LogDebugMessage("in ClickOnTransportCheckBox   m_active_button_handle=%08X\n",
                  (unsigned)(uintptr_t)m_active_button_handle);
  SetButtonCheck(m_active_button_handle, true);
  // OnButtonClicked asks for the opposite of m_hci_active. Setting it to false first makes the
  // result a request for HCI, whatever the state was before.
  m_hci_active = false;  // the click below asks for HCI
  OnButtonClicked(m_active_button_handle, kHCW_active_check);
}

// The answer comes only when the transport has no sleep request ('slpN').
void HCIControlWindow_t::SendSleepRequest() { AppLink().SendSleepRequest(Transport()); }

// The handlers flip the boxes themselves from the current check state. Line controls do nothing
// while HCI is off but still report the click as handled; an unknown id returns false.
bool HCIControlWindow_t::OnButtonClicked(WindowHandle_t control, int id) {
  switch (id) {
    case kHCW_active_check: {
      bool wanted = !m_hci_active;
      // The box shows the protocol the server reports, not the click.
      SetButtonCheck(m_active_button_handle, m_hci_active);
      // This is only a request. m_hci_active is left alone here and follows when
      // TransportProtocolChanged is called.
      g_app.SetWindowProtocol(Transport(), HCIProtocol(wanted));
      return true;
    }
    case kHCW_hold_check: {
      if (!m_hci_active) return true;
      bool on = !GetButtonCheck(m_hold_check);
      SetButtonCheck(m_hold_check, on);
      AppLink().SetUPRXLow(Transport(), on);
      break;
    }
    case kHCW_arm_check: {
      if (!m_hci_active) return true;
      bool on = !GetButtonCheck(m_arm_check);
      SetButtonCheck(m_arm_check, on);
      m_reset_button->setEnabled(on);
      break;
    }
    case kHCW_reset_button:
      // A reset takes two steps: arm, then press. The arming is used up by one reset, so the next
      // one needs the arm box checked again.
      if (!m_hci_active || !GetButtonCheck(m_arm_check)) return true;
      AppLink().ResetDeviceWithDTRStrobe(Transport());
      SetButtonCheck(m_arm_check, false);
      m_reset_button->setEnabled(false);
      break;
    case kHCW_packet_type_8_check:
      if (!m_hci_active) return true;
      SetButtonCheck(m_packet_type_8_check, !GetButtonCheck(m_packet_type_8_check));
      break;
    default:
      return false;
  }
  // Gives the keyboard back to the list, so that typing a command name goes on working after a
  // click on a line control.
  if (m_hci_active) FocusControl(m_command_list, false);
  return true;
}

bool HCIControlWindow_t::OnSelectionChanged(WindowHandle_t control, int id, int index) {
  if (id != kHCW_sections_combo) return false;
  SelectSection(index);
  FocusControl(m_command_list, false);
  return true;
}

bool HCIControlWindow_t::OnDoubleClicked(WindowHandle_t control, int id, int index) {
  if (id != kHCW_command_list) return false;
  OpenSelectedCommand();
  return true;
}

std::vector<std::string> HCIControlWindow_t::ListItems() {
  std::vector<std::string> items;
  int count = ListBoxGetCount(m_command_list);
  for (int i = 0; i < count; ++i) {
    std::string text;
    ListBoxGetItemText(m_command_list, i, text);
    items.push_back(text);
  }
  return items;
}

bool HCIControlWindow_t::PreTranslateMessage(WindowHandle_t window, QEvent* event) {
  if (HCIControlWindowBase_t::PreTranslateMessage(window, event)) return true;
  if (event->type() != QEvent::KeyPress) return false;
  QKeyEvent* key = static_cast<QKeyEvent*>(event);
  // Dropping the keypad flag lets digits on the numeric keypad work like those in the main row.
  Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
  QWidget* focus = window;
  bool in_list = focus == m_command_list || (focus != nullptr && m_command_list->isAncestorOf(focus));
  // Tab runs in a fixed ring: command list, active box, section box and back to the list. From any
  // other control it goes to the list. The line controls are not part of the ring.
  if (key->key() == Qt::Key_Tab && modifiers == Qt::NoModifier) {
    ClearSearch();
    if (in_list)
      FocusControlByKeyboard(m_active_button_handle, false);
    else if (focus == m_active_button_handle)
      FocusControlByKeyboard(m_sections_combo, false);
    else
      FocusControlByKeyboard(m_command_list, false);
    return true;
  }
  if (key->key() == Qt::Key_QuoteLeft && modifiers == Qt::NoModifier) {
    // Steps to the next section and wraps after the last. With no section chosen yet the index is
    // -1, so the first press selects section 0.
    if (NumSections() > 0) SelectSection((m_current_section + 1) % NumSections());
    return true;
  }
  uint64 now = GetSystemTimeUs();
  // A digit is ambiguous: it can pick a section or continue a search. Typing R and then 2 within
  // two seconds makes the search text "R2"; after a longer pause the 2 selects the section whose
  // shortcut is '2'.
  bool searching = !m_search.empty() && now - m_last_search_key_us <= cSearchPauseUs;
  if (key->key() >= Qt::Key_0 && key->key() <= Qt::Key_9 && modifiers == Qt::NoModifier && !searching) {
    char digit = (char)('0' + (key->key() - Qt::Key_0));
    for (int i = 0; i < NumSections(); ++i) {
      if (m_sections[(size_t)i].shortcut == digit) {
        SelectSection(i);
        FocusControl(m_command_list, false);
        return true;
      }
    }
    // A digit that no section uses is still consumed, so it does not start a search in the list.
    return true;
  }
  if (in_list) return HandleListKey(event);
  return false;
}

bool HCIControlWindow_t::HandleListKey(QEvent* event) {
  QKeyEvent* key = static_cast<QKeyEvent*>(event);
  // Shift is ignored as well, so that capitals and the underscore reach the search. Return and
  // Enter are tested before the modifiers and open the command with any of them held.
  Qt::KeyboardModifiers modifiers = key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
  if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
    OpenSelectedCommand();
    return true;
  }
  QString text = key->text();
  // A key that gives no text, or more than one character, becomes 0. It then counts as neither
  // letter nor digit and ends the search.
  char c = text.size() == 1 ? (char)text.at(0).toLatin1() : 0;
  if (modifiers == Qt::NoModifier && c == '_') {
    // An underscore is not added to the search text. It only restarts the pause, so someone typing
    // a name with its underscores does not lose the search.
    m_last_search_key_us = GetSystemTimeUs();
    return true;
  }
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  bool digit = c >= '0' && c <= '9';
  if (modifiers != Qt::NoModifier || !(letter || digit)) {
    ClearSearch();
    // Returning false leaves keys such as the arrows to the list's own handling.
    return false;
  }
  uint64 now = GetSystemTimeUs();
  // After the pause, or once 50 characters are held, the key begins a new text instead of
  // extending the old one.
  if (now - m_last_search_key_us > cSearchPauseUs || m_search.size() >= cMaxSearchLength) m_search.clear();
  m_last_search_key_us = now;
  m_search += (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
  std::vector<std::string> items = ListItems();
  int32 selected = ListBoxGetCurSel(m_command_list);
  int32 match = FindSearchMatch(items, selected, m_search);
  // When the longer text matches nothing, the last key is tried as the start of a new search.
  // After "RES", an X that finds no "RESX" is looked up as "X". If that fails too, the text is
  // emptied and the selection stays.
  if (match < 0 && m_search.size() > 1) {
    m_search = m_search.substr(m_search.size() - 1);
    match = FindSearchMatch(items, selected, m_search);
  }
  if (match < 0)
    m_search.clear();
  else if (match != selected)
    ListBoxSelectItem(m_command_list, match);
  return true;
}

void HCIControlWindow_t::OpenSelectedCommand() {
  if (!m_hci_active) return;
  int32 selected = ListBoxGetCurSel(m_command_list);
  if (selected < 0) return;
  // Only the first command opened in this window's lifetime is stored as the starting section and
  // entry. Later ones leave the preferences unchanged.
  if (!m_section_remembered) {
    m_section_remembered = true;
    g_app.Prefs().SetHCIControlSection((uint8)m_current_section);
    g_app.Prefs().SetHCIControlCommandIndex(selected);
  }
  std::string text;
  ListBoxGetItemText(m_command_list, selected, text);
  // The command is looked up by name, not by list position. The list text may also carry the
  // opcode, so the name has to be taken out of it first.
  OpenCommand(CommandNameFromListText(text).c_str());
}

// Callers must not assume that a dialog is open afterwards: an unknown name does nothing beyond
// the assertion, and a command without parameters is sent directly.
void HCIControlWindow_t::OpenCommand(const char* command_name) {
  const HCICommandInfo_t* command = g_hcidef_db.FindCommandByName(command_name);
  ASSERT_TEXT(command != nullptr, "command_info");
  if (command == nullptr) return;
  // Every known command opened overwrites the flag, the accept and reject commands of the reply
  // dialogs included.
  g_last_command_enhanced_setup = strcmp(command_name, "Enhanced_Setup_Synchronous_Connection") == 0;
  bool packet_type_8 = m_packet_type_8_check != nullptr && GetButtonCheck(m_packet_type_8_check);
  if (command->CountParams() > 0) {
    if (m_command_parameters_dialog != nullptr) {
      CommandParametersDialog_t* old = m_command_parameters_dialog;
      // Cleared before Close() so that CommandParametersDialogClosed, if called for the old
      // dialog, finds no match.
      m_command_parameters_dialog = nullptr;
      old->Close();
    }
    // The packet type is fixed when the dialog is made. Changing the check box later affects only
    // commands opened after that.
    m_command_parameters_dialog = new CommandParametersDialog_t(Transport(), command, packet_type_8 ? 'hcm8' : 'hcmd',
                                                                this, "HCI Command Dialog", kMainIconId, this);
    return;
  }
  // The command travels by name under "opcode", with no further parameters.
  BTProtocolContainer_t parameters;
  parameters.AddStringParameter("opcode", command->Name());
  AppLink().SendHCICommand(Transport(), parameters, packet_type_8);
}

void HCIControlWindow_t::HandleNotification(const AsynchMessage_t& message) {
  if (message.MessageCode() == eWMSG_connections_changed && m_command_parameters_dialog != nullptr)
    m_command_parameters_dialog->ConnectionHandlesChanged();
  if (message.MessageCode() == eWMSG_no_sleep_request) {
    std::string text = std::string(Transport()) + ": no sleep request is known for this transport.";
    ShowMessageBox("Transport Sleep", text.c_str(), eMBI_error, eMBB_ok);
  }
}

void HCIControlWindow_t::CommandParametersDialogClosed(CommandParametersDialog_t* dialog) {
  // The comparison protects a newer dialog: a late report from a replaced one must not clear the
  // pointer to its successor.
  if (m_command_parameters_dialog == dialog) m_command_parameters_dialog = nullptr;
}

void HCIControlWindow_t::SendHCICommand(const char* transport, const BTProtocolContainer_t& parameters) {
  AppLink().SendHCICommand(transport, parameters, false);
}

void HCIControlWindow_t::SendHCICommandPTI8(const char* transport, const BTProtocolContainer_t& parameters) {
  AppLink().SendHCICommand(transport, parameters, true);
}

// ---- Events that want an answer ------------------------------------------------------

void HCIControlWindow_t::ShowAutoDialog(uint32 kind, const uint8* event, int32 length) {
  // The code below reads up to event[11] without testing the length again, so it depends on this
  // check for events that are too short.
  if (!AcceptAutoDialogEvent(kind, event, length)) return;
  if (kind == kAutoInquiryResult) {
    // If another result arrives while the window is still being constructed, m_inquiry_results is
    // still null and a second window would be created. Such results are copied into a queue, since
    // the event buffer belongs to the caller, and are handed over once the pointer is set.
    if (m_creating_inquiry_results) {
      m_pending_inquiry_events.emplace_back(event, event + length);
      return;
    }
    if (m_inquiry_results == nullptr) {
      m_creating_inquiry_results = true;
      m_inquiry_results = new InquiryResultsWindow_t(this);
      m_creating_inquiry_results = false;
      std::vector<std::vector<uint8>> pending;
      // The swap empties the member before delivery starts, so no queued result can be delivered
      // twice.
      pending.swap(m_pending_inquiry_events);
      for (const std::vector<uint8>& earlier : pending) m_inquiry_results->AddInquiryResult(earlier.data(), (int32)earlier.size());
    }
    m_inquiry_results->AddInquiryResult(event, length);
    return;
  }
  // The first two bytes are the event header; the six address bytes follow at offsets 2 to 7, so
  // further fields start at 8.
  const uint8* bd_addr = event + 2;
  ReplySlot_t slot;
  switch (kind) {
    case kAutoPINCode: slot = eRS_pin_code; break;
    case kAutoLinkKey: slot = eRS_link_key; break;
    case kAutoIOCapability: slot = eRS_io_capability; break;
    case kAutoUserConfirmation: slot = eRS_user_confirmation; break;
    case kAutoUserPasskey: slot = eRS_user_passkey; break;
    case kAutoRemoteOOB: slot = eRS_remote_oob; break;
    default: slot = eRS_connection; break;
  }
  // Each slot holds one dialog, so a new request of the same kind replaces the old one. Closing
  // has to come before the assignment at the end, or the old dialog's callback would clear the new
  // pointer.
  if (m_reply_dialogs[slot] != nullptr) m_reply_dialogs[slot]->Close();  // its destructor empties the slot
  MDIChildWindow_t* dialog = nullptr;
  switch (kind) {
    case kAutoPINCode: dialog = new PINCodeRequestReplyTypeDialog_t(bd_addr, this); break;
    case kAutoLinkKey: dialog = new LinkKeyRequestReplyTypeDialog_t(bd_addr, this); break;
    case kAutoIOCapability: dialog = new IOCAPRequestReplyTypeDialog_t(bd_addr, this); break;
    case kAutoUserConfirmation: {
      // The number is sent with its lowest byte first: 40 E2 01 00 gives 0x0001E240, which is
      // 123456.
      uint32 value = (uint32)event[8] | ((uint32)event[9] << 8) | ((uint32)event[10] << 16) | ((uint32)event[11] << 24);
      dialog = new UserConfirmRequestReplyTypeDialog_t(bd_addr, value, this);
      break;
    }
    case kAutoUserPasskey: dialog = new UserPasskeyRequestReplyTypeDialog_t(bd_addr, this); break;
    case kAutoRemoteOOB: dialog = new RemoteOOBDataRequestReplyTypeDialog_t(bd_addr, this); break;
    default: {
      // Three bytes, lowest first: 0C 02 5A gives 0x5A020C. The byte after them, event[11], is
      // passed on separately.
      uint32 cod = (uint32)event[8] | ((uint32)event[9] << 8) | ((uint32)event[10] << 16);
      dialog = new ConnectionRequestDialog_t(bd_addr, cod, event[11], this);
      break;
    }
  }
  m_reply_dialogs[slot] = dialog;
}

void HCIControlWindow_t::AuthReplyChosen(const char* command_name, const uint8* bd_addr) {
  AuthDialogClosed(command_name);
  // The old parameters dialog is closed before OpenCommand runs. A pointer that is set afterwards
  // must then be the new dialog, and the address cannot end up in an unrelated one.
  if (m_command_parameters_dialog != nullptr) {
    CommandParametersDialog_t* old = m_command_parameters_dialog;
    m_command_parameters_dialog = nullptr;
    old->Close();
  }
  OpenCommand(command_name);
  if (m_command_parameters_dialog != nullptr)
    m_command_parameters_dialog->SelectDefaultParameter("BD_ADDR", BDAddrText(bd_addr).c_str());
}

void HCIControlWindow_t::AuthDialogClosed(const char* command_name) {
  ReplySlot_t slot = eRS_link_key;
  // Eight characters are enough to tell the commands apart, "User_Con" from "User_Pas" for
  // example, and they match positive and negative replies alike. Any other name falls to the link
  // key slot. Only the pointer is cleared; the dialog is not closed here.
  if (strncmp(command_name, "PIN_Code", 8) == 0) slot = eRS_pin_code;
  else if (strncmp(command_name, "IO_Capab", 8) == 0) slot = eRS_io_capability;
  else if (strncmp(command_name, "User_Con", 8) == 0) slot = eRS_user_confirmation;
  else if (strncmp(command_name, "User_Pas", 8) == 0) slot = eRS_user_passkey;
  else if (strncmp(command_name, "Remote_O", 8) == 0) slot = eRS_remote_oob;
  m_reply_dialogs[slot] = nullptr;
}

void HCIControlWindow_t::ConnectionReplyChosen(bool reject, bool synchronous, const uint8* bd_addr) {
  ConnectionDialogClosed();
  const char* command = nullptr;
  // The name must be chosen before OpenCommand, which overwrites the enhanced setup flag.
  // Accepting a synchronous connection uses the enhanced command only if the last command opened
  // was the enhanced setup; rejecting does not depend on it.
  if (synchronous)
    command = reject ? "Reject_Synchronous_Connection_Request"
              : LastCommandWasEnhancedSetupSynchronous() ? "Enhanced_Accept_Synchronous_Connection_Request"
                                                         : "Accept_Synchronous_Connection_Request";
  else
    command = reject ? "Reject_Connection_Request" : "Accept_Connection_Request";
  if (m_command_parameters_dialog != nullptr) {
    CommandParametersDialog_t* old = m_command_parameters_dialog;
    m_command_parameters_dialog = nullptr;
    old->Close();
  }
  OpenCommand(command);
  if (m_command_parameters_dialog != nullptr)
    m_command_parameters_dialog->SelectDefaultParameter("BD_ADDR", BDAddrText(bd_addr).c_str());
}

void HCIControlWindow_t::ConnectionDialogClosed() { m_reply_dialogs[eRS_connection] = nullptr; }

// With the pointer cleared, the next accepted inquiry result creates a new window.
void HCIControlWindow_t::InquiryResultsWindowClosed() { m_inquiry_results = nullptr; }
