// The pairing controls of a test window: the partner lists of its two panels,
// their check boxes and "Open", kept in line with the open windows of its kind.
#include "btapp/pairedtestwindow.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <QEvent>

#include "btapp/appserverlink.h"
#include "btapp/apptitles.h"
#include "btapp/btapp.h"
#include "btprotocol/btprotocolcontainer.h"
#include "btprotocol/transportidentifier.h"
#include "hcidefdb/ui/commandparametersservices.h"
#include "win32support/messagecodes.h"
#include "win32support/stringformat.h"
#include "win32support/usererrorsupport.h"

namespace {

// The application's calls for the windows of one kind.
struct KindCalls_t {
  // Looks a window up by the transport text that the partner lists show.
  PairedTestWindow_t* (BTApp_t::*find)(const char* transport);
  // Collects the open windows of the kind. The caller's own window can be among them, so users
  // have to skip it.
  void (BTApp_t::*collect)(std::vector<PairedTestWindow_t*>& windows);
  // Opens a window of the same kind. The result may be null or the calling window itself, and
  // OpenSynchronizedWindow handles both.
  PairedTestWindow_t* (BTApp_t::*open)();
  // The first two arguments are the transmitting and the receiving side of a pair, in that order;
  // null marks a side without a window. The third is the transport of the window where the choice
  // was made.
  void (BTApp_t::*synchronize)(const char* tx, const char* rx, const char* chosen_by);
};

// The kinds differ only in the application methods they use, so the pairing code below is written
// once against this table. Every kind other than eTWK_sco gets the throughput calls.
const KindCalls_t& CallsFor(ToolWindowKind_t kind) {
  static const KindCalls_t sco = {&BTApp_t::FindSCOWindow, &BTApp_t::CollectSCOWindows,
                                  &BTApp_t::OpenSCOWindowFromWindow, &BTApp_t::SynchronizeSCOWindows};
  static const KindCalls_t throughput = {&BTApp_t::FindThroughputWindow, &BTApp_t::CollectThroughputWindows,
                                         &BTApp_t::OpenThroughputWindowFromWindow,
                                         &BTApp_t::SynchronizeThroughputWindows};
  return kind == eTWK_sco ? sco : throughput;
}

}  // namespace

std::string PairedTestWindow_t::Text(int position) {
  std::string text;
  GetControlText(Control(position), text);
  return text;
}

bool PairedTestWindow_t::Checked(int position) { return GetButtonCheck(Control(position)); }
void PairedTestWindow_t::SetChecked(int position, bool on) { SetButtonCheck(Control(position), on); }

// An equal text is not written again, so a field that already shows it is left untouched.
void PairedTestWindow_t::SetTextIfDifferent(int position, const std::string& text) {
  if (Text(position) != text) SetControlText(Control(position), text.c_str());
}

void PairedTestWindow_t::FixLayoutSize(int32 content_width, int32 bottom) {
  // Call this after the last control is made: a position that no Make call has filled is still
  // null and asserts here.
  for (WindowHandle_t control : m_controls) ASSERT_TEXT(control != nullptr, "control created");
  FixFrameToContent(content_width, bottom);
}

WindowHandle_t PairedTestWindow_t::MakeControl(int position, const char* kind, const char* text, uint32 style, int32 x,
                                               int32 y, int32 width, int32 height) {
  WindowHandle_t control =
      CreateControlWindow(kind, text, WS_VISIBLE | style, 0, x, y, width, height, WindowHandle(), 1000 + position);
  // The position is both the index here and the base of the control's id, so position 3 has the id
  // 1003.
  m_controls[(size_t)position] = control;
  return control;
}

TranProtocol_t PairedTestWindow_t::HCIProtocol(bool active) {
  return active ? TranProtocol_t(eBTTP_hci, 0, true, false) : TranProtocol_t(eBTTP_idle);
}

// Only serial transports get this title. The rate is passed as 0 while HCI is inactive, and an
// unchanged title is not set again.
void PairedTestWindow_t::UpdateSerialTitle(const char* tool_name, const TranProtocol_t& protocol, bool hci_active) {
  if (!IsSerialIdentifier(Transport())) return;
  const std::string title = BuildWindowTitle(tool_name, Transport(), hci_active, hci_active ? protocol.BaudRate() : 0,
                                             protocol.FlowControl(), protocol.Slip());
  std::string current;
  GetTitle(current);
  if (current != title) SetTitle(title.c_str());
}

// True means that the message was of a kind this window handles, even when its payload is missing
// or unreadable; false leaves it to the caller. Status data goes to the transmit or receive panel
// by its code, and a completed command is unpacked and passed to HandleCommandComplete.
bool PairedTestWindow_t::HandleTestNotification(const AsynchMessage_t& message, uint32 tx_status_code,
                                                uint32 rx_status_code) {
  const uint32 code = message.MessageCode();
  if (code == tx_status_code || code == rx_status_code) {
    if (message.CountBYTEARRAY('staD') == 0) return true;
    int32 size = 0;
    const uint8* bytes = message.GetBYTEARRAY('staD', size, 0);
    if (code == tx_status_code)
      UpdateTransmitStatus(bytes, size);
    else
      UpdateReceiveStatus(bytes, size);
    return true;
  }
  if (code != eWMSG_command_complete) return false;
  if (message.CountBYTEARRAY('data') == 0) return true;
  int32 size = 0;
  const uint8* bytes = message.GetBYTEARRAY('data', size, 0);
  BTCommandContainer_t request;
  // A payload that does not unpack into a command is still taken, but goes no further.
  if (bytes == nullptr || !request.Set(bytes, size) || request.HasCommand() != 1) return true;
  HandleCommandComplete(request, message.GetINT32('stat', 0));
  return true;
}

// The flag belongs to the caller and stays set while the box is open. Failures that arrive in that
// time are dropped instead of stacking up boxes, and a cancelled request shows nothing.
void PairedTestWindow_t::ReportTestFailure(const char* title, const char* failed, status_t status, bool& box_shown) {
  if (status == eSTAT_cancelled || box_shown) return;
  box_shown = true;
  ShowMessageBox(title, (std::string(failed) + "  Error: " + StatusText(status)).c_str(), eMBI_error, eMBB_ok);
  box_shown = false;
}

bool PairedTestWindow_t::PreTranslateMessage(WindowHandle_t window, QEvent* event) {
  // The base class sees the event first; only key presses it did not take go on to navigation.
  if (BTToolWindow_t::PreTranslateMessage(window, event)) return true;
  if (event->type() != QEvent::KeyPress) return false;
  return HandleNavigationKey(event);
}

std::string PairedTestWindow_t::MenuText(bool transmit) {
  std::string text;
  GetControlText(transmit ? m_pairing.tx_menu : m_pairing.rx_menu, text);
  return text;
}

bool PairedTestWindow_t::GetTransmitSynchronizeSelection(std::string& partner) {
  partner = MenuText(true);
  return !partner.empty();
}

bool PairedTestWindow_t::GetReceiveSynchronizeSelection(std::string& partner) {
  partner = MenuText(false);
  return !partner.empty();
}

// The partner is known only by the text in the list, so the window is looked up afresh on each
// call and no pointer can go stale.
PairedTestWindow_t* PairedTestWindow_t::PartnerWindow(bool transmit) {
  const std::string partner = MenuText(transmit);
  if (partner.empty()) return nullptr;
  return (g_app.*CallsFor(Kind()).find)(partner.c_str());
}

// Sets the partner of one panel, or clears it when partner is null, and keeps the check box in
// step. It makes no synchronize call itself, so it can serve as the receiving end of one. When
// previous is given, it gets the partner that was replaced and stays empty when nothing changed.
void PairedTestWindow_t::SynchronizeMenu(bool transmit, const char* partner, std::string* previous) {
  WindowHandle_t list = transmit ? m_pairing.tx_menu : m_pairing.rx_menu;
  WindowHandle_t check = transmit ? m_pairing.tx_check : m_pairing.rx_check;
  if (previous != nullptr) previous->clear();
  const std::string current = MenuText(transmit);
  if (partner != nullptr) {
    // The partner is already selected, and the cleared previous tells the caller that nobody was
    // displaced.
    if (current == partner) return;
    int found = -1;
    for (int i = 0; i < ComboBoxGetCount(list) && found < 0; i++) {
      std::string item;
      ComboBoxGetItemText(list, i, item);
      if (item == partner) found = i;
    }
    // The partner must be in the list before this call, which is the work of
    // RebuildSynchronizeMenus. Without it, selection and check box stay as they are.
    if (found < 0) {
      ASSERT_FAILED(
          Format("Item not found in %s::Synchronize%sMenu", m_pairing.class_name, transmit ? "Transmit" : "Receive")
              .c_str());
      return;
    }
    if (previous != nullptr) *previous = current;
    ComboBoxSetCurSel(list, found);
    SetButtonCheck(check, true);
    UpdateControlStates();
    return;
  }
  if (current.empty()) return;
  // The index -1 means no selection, after which MenuText answers an empty string.
  ComboBoxSetCurSel(list, -1);
  if (previous != nullptr) *previous = current;
  SetButtonCheck(check, false);
  UpdateControlStates();
}

void PairedTestWindow_t::SynchronizeTransmitMenu(const char* partner, std::string* previous) {
  SynchronizeMenu(true, partner, previous);
}

void PairedTestWindow_t::SynchronizeReceiveMenu(const char* partner, std::string* previous) {
  SynchronizeMenu(false, partner, previous);
}

// Brings both partner lists in line with the open windows: closed ones are removed, new ones
// appended, and this window is left out. Both lists hold the same items in the same order, so one
// index serves both.
void PairedTestWindow_t::RebuildSynchronizeMenus() {
  WindowHandle_t tx_list = m_pairing.tx_menu;
  WindowHandle_t rx_list = m_pairing.rx_menu;
  // The choices are read before the lists change, because deleting items can move or drop a
  // selection.
  const std::string tx_partner = MenuText(true);
  const std::string rx_partner = MenuText(false);
  std::vector<PairedTestWindow_t*> windows;
  (g_app.*CallsFor(Kind()).collect)(windows);
  auto open = [&](const std::string& transport) {
    for (PairedTestWindow_t* w : windows)
      if (transport == w->Transport()) return true;
    return false;
  };
  // An empty choice counts as kept, so only a partner whose window has closed leads to the check
  // box being cleared below.
  const bool keep_tx = tx_partner.empty() || open(tx_partner);
  const bool keep_rx = rx_partner.empty() || open(rx_partner);
  const int num_items = ComboBoxGetCount(tx_list);
  ASSERT_TEXT(num_items == ComboBoxGetCount(rx_list),
              Format("num_items == ComboBoxCount(m_controls[%s])", m_pairing.rx_menu_name).c_str());
  std::vector<std::string> listed;
  // Going backwards, a deletion does not shift the items that are still to be visited.
  for (int i = num_items - 1; i >= 0; i--) {
    std::string item;
    ComboBoxGetItemText(tx_list, i, item);
    if (open(item)) {
      listed.push_back(item);
      continue;
    }
    ComboBoxDeleteString(tx_list, i);
    // The index comes from the transmit list, so it is tested against the receive list before use.
    if (i < ComboBoxGetCount(rx_list)) ComboBoxDeleteString(rx_list, i);
  }
  for (PairedTestWindow_t* w : windows) {
    if (w == this) continue;
    ASSERT_TEXT(strcmp(w->Transport(), Transport()) != 0,
                "strcmp( windows[item_index].Transport(), m_transport ) != 0");
    // Windows that kept their entry are skipped, so no transport is listed twice.
    if (std::find(listed.begin(), listed.end(), w->Transport()) != listed.end()) continue;
    ComboBoxAddString(tx_list, w->Transport());
    ComboBoxAddString(rx_list, w->Transport());
  }
  // A partner that is still listed stays selected.
  auto reselect = [&](WindowHandle_t list, const std::string& partner, bool keep) {
    if (!keep || partner.empty()) {
      ComboBoxSetCurSel(list, -1);
      return;
    }
    // The item is searched by text, since its index may have changed: with a, b and c listed,
    // removing a moves c from 2 to 1.
    for (int i = 0; i < ComboBoxGetCount(list); i++) {
      std::string item;
      ComboBoxGetItemText(list, i, item);
      if (item == partner) {
        if (ComboBoxGetCurSel(list) != i) ComboBoxSetCurSel(list, i);
        return;
      }
    }
  };
  reselect(tx_list, tx_partner, keep_tx);
  reselect(rx_list, rx_partner, keep_rx);
  if (!keep_tx) SetButtonCheck(m_pairing.tx_check, false);
  if (!keep_rx) SetButtonCheck(m_pairing.rx_check, false);
  UpdateControlStates();
}

// Turns a click on a check box or a choice in a list into one synchronize call. On "usb0", with
// the transmit box checked and "com1@115200" chosen, the call is ("usb0", "com1@115200", "usb0").
// With the box unchecked, this window's side is null, and so is the third argument.
void PairedTestWindow_t::SynchronizeChanged(bool transmit) {
  const bool checked = GetButtonCheck(transmit ? m_pairing.tx_check : m_pairing.rx_check);
  const std::string partner = MenuText(transmit);
  const bool has = !partner.empty();
  // The partner was read above, so the call can still name it after the selection is gone.
  if (!checked && has) ComboBoxSetCurSel(transmit ? m_pairing.tx_menu : m_pairing.rx_menu, -1);
  // This window's side of the pair, and the window where the user chose.
  const char* own = checked ? Transport() : nullptr;
  const char* other = has ? partner.c_str() : nullptr;
  const KindCalls_t& calls = CallsFor(Kind());
  // The application expects the transmitting side first, so the receive panel swaps the two.
  if (transmit)
    (g_app.*calls.synchronize)(own, other, own);
  else
    (g_app.*calls.synchronize)(other, own, own);
  UpdateControlStates();
}

// Matches the control's handle against those in m_pairing, so the code does not depend on the
// layout positions. False leaves the click to the caller.
bool PairedTestWindow_t::HandlePairingClick(int position) {
  if (position < 0 || position >= (int)m_controls.size()) return false;
  WindowHandle_t control = m_controls[(size_t)position];
  // Without this test, a position not yet filled would match a null handle in m_pairing.
  if (control == nullptr) return false;
  if (control == m_pairing.tx_check || control == m_pairing.rx_check)
    SynchronizeChanged(control == m_pairing.tx_check);
  else if (control == m_pairing.tx_open || control == m_pairing.rx_open)
    OpenSynchronizedWindow(control == m_pairing.tx_open);
  else if (control == m_pairing.tx_execute || control == m_pairing.rx_execute)
    ExecuteOrAbort(control == m_pairing.tx_execute);
  else
    return false;
  return true;
}

// A choice in a partner list takes the same path as a click on its check box; any other control
// answers false.
bool PairedTestWindow_t::HandlePairingSelection(int position) {
  if (position < 0 || position >= (int)m_controls.size()) return false;
  WindowHandle_t control = m_controls[(size_t)position];
  if (control == nullptr || (control != m_pairing.tx_menu && control != m_pairing.rx_menu)) return false;
  SynchronizeChanged(control == m_pairing.tx_menu);
  return true;
}

void PairedTestWindow_t::ToggleHCIProtocol(int hci_check, bool hci_active) {
  // The box first goes back to the state it had; ShowProtocol changes it when the new protocol is
  // reported, so it follows the transport and not the click.
  SetChecked(hci_check, hci_active);
  g_app.SetWindowProtocol(Transport(), HCIProtocol(!hci_active));
}

uint32 PairedTestWindow_t::RefreshInterval_ms(int refresh_list) {
  std::string text = Text(refresh_list);
  // Cuts the three characters of " ms", so "200 ms" becomes "200".
  if (text.size() > 3) text.resize(text.size() - 3);
  uint32 ms = 1000;
  const bool parsed = ConvertStringToUINT32(text.c_str(), ms);
  ASSERT_TEXT(parsed, "ConvertStringToUINT32( string, &ms )");
  // A text that is no number, or a zero, gives 1000 ms, so the interval is always positive.
  return parsed && ms > 0 ? ms : 1000;
}

// Registers with a request for HCI and then shows the idle state. StopSharingTransport undoes the
// registration by the transport alone.
void PairedTestWindow_t::ShareTransport() {
  g_app.TransportSharingRegistrar_t::RegisterWindow(Transport(), HCIProtocol(true), Features());
  TransportProtocolChanged(TranProtocol_t(eBTTP_idle), false);
}

void PairedTestWindow_t::StopSharingTransport() { g_app.TransportSharingRegistrar_t::UnregisterWindow(Transport()); }

// Opens another window of the kind and pairs it with this one on the side of the button. When no
// other window comes back, the panel's check box is cleared, so it does not stand checked without
// a partner.
void PairedTestWindow_t::OpenSynchronizedWindow(bool transmit) {
  const KindCalls_t& calls = CallsFor(Kind());
  PairedTestWindow_t* other = (g_app.*calls.open)();
  if (other != nullptr && other != this) {
    const std::string other_transport = other->Transport();
    if (transmit)
      (g_app.*calls.synchronize)(Transport(), other->Transport(), Transport());
    else
      (g_app.*calls.synchronize)(other->Transport(), Transport(), Transport());
    // The new transport must be in this window's list by the time synchronize runs, or it could
    // not be selected; this checks it.
    ASSERT_TEXT(MenuText(transmit) == other_transport, "Did not find the new window!");
    return;
  }
  SetButtonCheck(transmit ? m_pairing.tx_check : m_pairing.rx_check, false);
  UpdateControlStates();
}

// Starts the opposite test in the partner: transmitting here needs the partner to receive. Having
// no partner counts as success, and so does a partner that already runs, which also ends the chain
// when the partner's start leads back to this window.
bool PairedTestWindow_t::StartPartnerTest(bool transmit) {
  if (!HasPartner(transmit)) return true;
  PairedTestWindow_t* other = PartnerWindow(transmit);
  ASSERT_TEXT(other != nullptr, "slave_window");
  if (other == nullptr) return false;
  if (transmit ? other->ReceiveRunning() : other->TransmitRunning()) return true;
  const bool started = transmit ? other->ExecuteReceiveTest() : other->ExecuteTransmitTest();
  ASSERT_TEXT(started, transmit ? "slave_window->ExecuteReceiveTest()" : "slave_window->ExecuteTransmitTest()");
  return started;
}

// Aborts the opposite test of the partner, and only when it runs, so an idle partner is not sent a
// request.
void PairedTestWindow_t::AbortPartnerTest(bool transmit) {
  if (!HasPartner(transmit)) return;
  PairedTestWindow_t* other = PartnerWindow(transmit);
  ASSERT_TEXT(other != nullptr, "slave_window");
  if (other == nullptr) return;
  if (transmit && other->ReceiveRunning()) other->AbortReceiveTest();
  if (!transmit && other->TransmitRunning()) other->AbortTransmitTest();
}

// One button serves both purposes, so the running state at the moment of the click decides.
void PairedTestWindow_t::ExecuteOrAbort(bool transmit) {
  if (transmit && TransmitRunning())
    AbortTransmitTest();
  else if (transmit)
    ExecuteTransmitTest();
  else if (ReceiveRunning())
    AbortReceiveTest();
  else
    ExecuteReceiveTest();
}

// Refills the combo boxes with the connection handles remembered for the transport. Text that the
// user typed is kept, but a handle that was offered before and is gone is replaced. The boxes
// share one set of items, so the old set is read from the first box only.
void PairedTestWindow_t::RefreshConnectionHandleCombos(const std::vector<int>& positions, int link_kind) {
  auto handle_text = [](uint32 handle) { return Format("0x%03X", (unsigned)handle); };
  std::vector<std::string> kept;
  std::vector<uint32> old_items;
  for (size_t c = 0; c < positions.size(); c++) {
    WindowHandle_t combo = Control(positions[c]);
    // The text is saved before the items are deleted, since deleting a selected item can clear it.
    kept.push_back(Text(positions[c]));
    for (int i = ComboBoxGetCount(combo) - 1; i >= 0; i--) {
      if (c == 0) {
        std::string item;
        ComboBoxGetItemText(combo, i, item);
        uint32 check_handle = 0;
        const bool number = ConvertStringToUINT32(item.c_str(), check_handle);
        ASSERT_TEXT(number, "ConvertStringToUINT32( item_string, &check_handle )");
        if (number) old_items.push_back(check_handle);
      }
      ComboBoxDeleteString(combo, i);
    }
  }
  std::vector<uint16> handles;
  uint32 default_handle = 0xFFFF;
  bool have_default = false;
  if (ParameterMemory_t* memory = AppLink().LockParameterPrefs()) {
    // The handles are copied out under the lock, and the controls are changed after it is
    // released.
    handles = memory->ListConnectionHandles(Transport(), link_kind);
    have_default = memory->GetTransportIntParameter(Transport(), "Connection_Handle", default_handle);
  }
  AppLink().UnlockParameterPrefs();
  // unique removes only neighbouring duplicates, so the sort must come first. It also makes the
  // front entry the lowest handle.
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  // Connection handles have 12 bits, so 0x0FFF stays and 0x1000 is dropped.
  handles.erase(std::remove_if(handles.begin(), handles.end(), [](uint16 h) { return (h & 0xF000) != 0; }),
                handles.end());
  auto listed = [&](uint32 handle) {
    return std::find(handles.begin(), handles.end(), (uint16)handle) != handles.end();
  };
  // The range is tested first because listed compares only 16 bits: 0x10001 would pass as 0x0001.
  if (have_default && (default_handle > 0x0FFF || !listed(default_handle))) have_default = false;
  for (size_t c = 0; c < positions.size(); c++) {
    WindowHandle_t combo = Control(positions[c]);
    for (uint16 handle : handles) {
      const int index = ComboBoxAddString(combo, handle_text(handle).c_str());
      if (kept[c] == handle_text(handle)) ComboBoxSetCurSel(combo, index);
    }
    std::string text = kept[c];
    uint32 typed = 0;
    // If 0x001 and 0x002 were offered and only 0x002 remains, the text "0x001" is cleared here. A
    // typed "0x005" that was never offered stays.
    if (ConvertStringToUINT32(text.c_str(), typed) &&
        std::find(old_items.begin(), old_items.end(), typed) != old_items.end() && (typed > 0x0FFF || !listed(typed)))
      text.clear();
    // An empty field gets the remembered default when it is still listed, otherwise the lowest
    // handle. With no handles at all it stays empty.
    if (text.empty() && !handles.empty()) text = handle_text(have_default ? default_handle : handles.front());
    SetTextIfDifferent(positions[c], text);
  }
}

// The focus moves after the box, so the user returns to the field at fault. The range from 0 to -1
// selects its whole text.
void PairedTestWindow_t::ShowSettingError(const char* title, const char* text, int focus, bool select) {
  ShowMessageBox(title, text, eMBI_error, eMBB_ok);
  if (select)
    FocusAndSelect(Control(focus), 0, -1);
  else
    FocusControl(Control(focus), false);
}

void PairedTestWindow_t::MakeHeaderRow(int hci_check, int refresh_label, int refresh_list, int32 y, int32 height) {
  // RefreshInterval_ms cuts the last three characters of the chosen item, so each entry must end
  // in " ms".
  static const char* const c_refresh_items[] = {"200 ms", "300 ms", "500 ms", "1000 ms", "2000 ms"};
  MakeControl(hci_check, "BUTTON", "HCI protocol active", WS_TABSTOP | BS_CHECKBOX, 8, y, 160, height);
  MakeControl(refresh_label, "STATIC", "Results refresh rate", 0, 200, y + 3, 130, height);
  MakeControl(refresh_list, "COMBOBOX", "", WS_TABSTOP | CBS_DROPDOWNLIST, 335, y, 90, height);
  for (const char* item : c_refresh_items) ComboBoxAddString(Control(refresh_list), item);
}

void PairedTestWindow_t::MakeGroupBox(int position, const char* title, int32 top, int32 bottom) {
  WindowHandle_t box = CreateControlWindow("BUTTON", title, WS_VISIBLE | BS_GROUPBOX, 0, 8, top, 920, bottom - top,
                                           WindowHandle(), 1000 + position);
  // Lowering the frame puts it beneath the controls of its panel, so it does not cover them.
  box->lower();
  m_controls[(size_t)position] = box;
}

void PairedTestWindow_t::EnableControl(int position, bool on) {
  if (Control(position)->isEnabled() != on) Control(position)->setEnabled(on);
}

// The check box follows the panel alone, while the partner list and the open button also need it
// checked. An enabled panel with a cleared box therefore offers only the box.
void PairedTestWindow_t::EnablePairingControls(bool transmit, bool panel_enabled) {
  WindowHandle_t check = transmit ? m_pairing.tx_check : m_pairing.rx_check;
  const bool synchronized = panel_enabled && GetButtonCheck(check);
  for (WindowHandle_t control :
       {check, transmit ? m_pairing.tx_menu : m_pairing.rx_menu, transmit ? m_pairing.tx_open : m_pairing.rx_open}) {
    const bool on = control == check ? panel_enabled : synchronized;
    if (control->isEnabled() != on) control->setEnabled(on);
  }
}

// The captions follow the running flags, so call this after each change of a flag. Texts and
// states that already fit are not set again.
void PairedTestWindow_t::UpdateExecuteButtons(bool tx_enabled, bool rx_enabled) {
  auto show = [this](WindowHandle_t button, bool running) {
    const char* text = running ? "Abort Test" : "Execute Test";
    std::string current;
    GetControlText(button, current);
    if (current != text) SetControlText(button, text);
  };
  show(m_pairing.tx_execute, m_tx_running);
  show(m_pairing.rx_execute, m_rx_running);
  if (m_pairing.tx_execute->isEnabled() != tx_enabled) m_pairing.tx_execute->setEnabled(tx_enabled);
  if (m_pairing.rx_execute->isEnabled() != rx_enabled) m_pairing.rx_execute->setEnabled(rx_enabled);
}

void PairedTestWindow_t::ShowProtocol(const TranProtocol_t& protocol, const char* tool_name, int hci_check,
                                      int focus_when_active) {
  // The flag is stored before UpdateControlStates, so that the update can already work with the
  // new state.
  m_hci_active = protocol.Protocol() == eBTTP_hci;
  SetChecked(hci_check, m_hci_active);
  UpdateSerialTitle(tool_name, protocol, m_hci_active);
  UpdateControlStates();
  // The focus comes last, since a control that was disabled until the update could not have taken
  // it.
  FocusControl(Control(m_hci_active ? focus_when_active : hci_check), false);
}

// The common course of both tests: collect gathers the settings and can refuse, send issues the
// request. A transmit test starts the partner's receiver before it sends, so the receiving side is
// asked first. A receive test sends first and starts the partner's transmitter afterwards.
bool PairedTestWindow_t::StartTest(bool transmit, const std::function<bool()>& collect,
                                   const std::function<void()>& send, int first_rx_check, bool assert_own_start) {
  bool& running = transmit ? m_tx_running : m_rx_running;
  if (running) return true;
  // Set before any other test is started: those starts can lead back here, and the early return
  // above then ends the chain. Failures before send must clear it again.
  running = true;
  if (!collect()) {
    running = false;
    return false;
  }
  if (transmit && !StartPartnerTest(true)) {
    running = false;
    return false;
  }
  // The box at first_rx_check ties the two panels of this window together. When it is checked, a
  // receive test first starts the window's own transmit test and gives up when that fails.
  if (!transmit && Checked(first_rx_check)) {
    const bool started = ExecuteTransmitTest();
    if (assert_own_start) ASSERT_TEXT(started, "ExecuteTransmitTest()");
    if (!started) {
      running = false;
      return false;
    }
  }
  send();
  UpdateControlStates();
  // The request is out by now, so a false result from here on leaves the running flag set.
  if (!transmit) return StartPartnerTest(false);
  if (Checked(first_rx_check)) {
    const bool started = ExecuteReceiveTest();
    if (assert_own_start) ASSERT_TEXT(started, "ExecuteReceiveTest()");
    if (!started) return false;
  }
  return true;
}

// Aborting one test also aborts the other direction in this window and the opposite test in the
// partner, and each of those can call back. The flag per direction makes the second entry return
// at once.
void PairedTestWindow_t::AbortTest(bool transmit, uint32 code, int handle_combo) {
  bool& aborting = transmit ? m_aborting_tx : m_aborting_rx;
  if (aborting) return;
  aborting = true;
  uint32 handle = 0xFFFF;
  // A field without a number sends 0xFFFF, which lies above the 12-bit range of connection
  // handles.
  if (!ConvertStringToUINT32(Text(handle_combo).c_str(), handle)) handle = 0xFFFF;
  BTCommandContainer_t request;
  request.SetCommand(code);
  request.SetTransport(Transport());
  request.AddIntParameter("Connection_Handle", handle, false);
  // The running flag is not cleared here; that happens in CompleteTestRequest or
  // TestStatusChanged.
  AppLink().PostRequest(request);
  if (transmit && m_rx_running) AbortReceiveTest();
  if (!transmit && m_tx_running) AbortTransmitTest();
  AbortPartnerTest(transmit);
  aborting = false;
}

// Decides whether a status is meant for the handle shown in the panel. A field without a number
// adopts the handle of the status: 0x2A is shown as "0x02a", and later statuses are compared with
// it.
bool PairedTestWindow_t::TakesStatusFor(int handle_combo, uint16 handle) {
  uint32 shown = 0;
  if (ConvertStringToUINT32(Text(handle_combo).c_str(), shown)) return shown == handle;
  SetControlText(Control(handle_combo), Format("0x%03x", handle).c_str());
  return true;
}

// A negative status aborts the test first, then the flag and the display are updated, and the
// error is reported last, when the window already shows the final state.
void PairedTestWindow_t::TestStatusChanged(bool transmit, status_t status, bool in_progress) {
  if (status < 0) transmit ? AbortTransmitTest() : AbortReceiveTest();
  bool& running = transmit ? m_tx_running : m_rx_running;
  // The controls are refreshed only when the running state changes, not on each status.
  if (running != in_progress) {
    running = in_progress;
    UpdateControlStates();
  }
  ShowTestStatus(transmit);
  if (status < 0) ReportTestError(status);
}

// Ends a test on a failed start or on the completion of an abort, whatever the status of the
// abort. Only a failed start is reported.
void PairedTestWindow_t::CompleteTestRequest(const BTCommandContainer_t& request, status_t status,
                                             const TestRequestCodes_t& codes, bool abort_failed_start) {
  const uint32 code = request.Command();
  if (code != codes.tx_start && code != codes.tx_abort && code != codes.rx_start && code != codes.rx_abort) {
    ASSERT_FAILED(Format("Unhandled command complete in %s::HandleCommandComplete", m_pairing.class_name).c_str());
    return;
  }
  const bool transmit = code == codes.tx_start || code == codes.tx_abort;
  const bool start = code == codes.tx_start || code == codes.rx_start;
  // A start that was accepted leaves the flag set; TestStatusChanged follows the test from there.
  if (start && status >= 0) return;
  // The abort also stops the tests started along with this one, such as the partner's.
  if (start && abort_failed_start) transmit ? AbortTransmitTest() : AbortReceiveTest();
  (transmit ? m_tx_running : m_rx_running) = false;
  UpdateControlStates();
  if (start) ReportTestError(status);
}
