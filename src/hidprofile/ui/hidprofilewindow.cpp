// The HID profile window: descriptor menu, import and removal, the
// transactions list, and the firmware update over feature reports.
#include "hidprofile/ui/hidprofilewindow.h"

#include <QKeyEvent>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "btapp/appserverlink.h"
#include "btapp/apptitles.h"
#include "btapp/btapp.h"
#include "btprotocol/transportidentifier.h"
#include "download/hexrecord.h"
#include "hcidefdb/hcidefdb.h"
#include "hidprofile/reportdescriptorslist.h"
#include "hidprofile/ui/importreportdescriptordialog.h"
#include "win32support/bufferedfile.h"
#include "win32support/messagecodes.h"
#include "win32support/ui/filedialogs.h"
#include "win32support/usererrorsupport.h"

namespace {

// Control ids are cFirstId plus an enum index, so OnButtonClicked and OnSelectionChanged subtract
// it to get the index back. A change here has to match the numbering of the base.
constexpr int cFirstId = 1000;  // the base numbers its controls from here too
constexpr int cListId = 1100;
constexpr int32 cRowHeight = 22;
constexpr int32 cMinimumListHeight = 40;
constexpr int32 cMinimumHeight = 280;
constexpr int32 cMaximumHeight = 10000;
// The update advances by at most one step for each tick, so no more than about five steps a
// second.
constexpr int cUpdateTimerMs = 200;
constexpr int32 cUpdateRecordLength = 32;

// LoadState selects entry 1 by position, so a reordering changes the default offset. The chosen or
// typed text is read again by ParseHIDAddressOffset in StartFirmwareUpdate.
const char* const c_offset_entries[] = {"0x00000000   -- no offset", "0xFF000000 (EEPROM)", "0xF8000000 (Serial Flash)",
                                        "0xFC000000 (Parallel Flash)"};

// At most one update runs in the process: its window and the address all its
// reports go to.
HIDProfileWindow_t* g_current_update_window = nullptr;
// Filled by StartFirmwareUpdate before the first report goes out and read again for the report of
// each later step.
std::string g_update_bd_addr;

// An empty path, a path that stat cannot read and a path to a plain file all give false.
bool IsDirectory(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Cuts at the last slash but keeps the root: "/a/b.hex" gives "/a", "/b.hex" gives "/", and
// "b.hex" gives an empty string. "/" gives "/" again, so a caller that climbs upwards has to stop
// there itself.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// The sizes are compared first, because strncasecmp with the length of a alone would also accept a
// longer b that merely starts with a.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

BTToolWindow_t* CreateWindow(const char* transport, const char* features) {
  return new HIDProfileWindow_t(transport, features);
}

// The descriptor list under the local client's lock for as long as this lives.
class DescriptorLock_t {
 public:
  // The list can be null, so users test List() first. The destructor unlocks in that case too,
  // which keeps lock and unlock paired on every way out of a scope.
  DescriptorLock_t() : m_list(AppLink().LockReportDescriptors()) {}
  ~DescriptorLock_t() { AppLink().UnlockReportDescriptors(); }
  DescriptorLock_t(const DescriptorLock_t&) = delete;
  DescriptorLock_t& operator=(const DescriptorLock_t&) = delete;
  ReportDescriptorsList_t* List() const { return m_list; }

 private:
  ReportDescriptorsList_t* m_list;
};

}  // namespace

void RegisterHIDProfileWindows() { BTApp_t::SetToolWindowFactory(eTWK_hid, CreateWindow); }

HIDProfileWindow_t* HIDProfileWindow_t::CurrentUpdateWindow() { return g_current_update_window; }

// The title is static because info.title is taken from its c_str() and is used after this function
// has returned. The next call overwrites the text.
MDIChildWindow_t::CreateInfo_t HIDProfileWindow_t::MakeInfo(const char* transport) {
  static std::string s_title;
  s_title = BuildWindowTitle("HID Profile", transport, false, 0, true, false);
  CreateInfo_t info;
  info.title = s_title.c_str();
  info.window_class_name = "HID Profile Window";
  info.frame = g_app.Prefs().GetHIDProfileWindowRect(transport);
  info.icon_id = kMainIconId;
  return info;
}

// The order matters: the layout starts from the base's device control, LoadState fills menus that
// BuildControls made, and the timer exists before Start lets the window run. The timer is only
// prepared here; StartFirmwareUpdate starts it.
HIDProfileWindow_t::HIDProfileWindow_t(const char* transport, const char* features)
    : L2CAPWindow_t(eTWK_hid, MakeInfo(transport), transport, features, true) {
  const int32 top = AddBaseControls();
  BuildControls(top);
  LoadState();
  m_update_timer = new QTimer(WindowHandle());
  m_update_timer->setInterval(cUpdateTimerMs);
  QObject::connect(m_update_timer, &QTimer::timeout, [this]() { FirmwareUpdateTimerProc(); });
  Start();
}

// Each dialog pointer is cleared before its Close, so a closing dialog that reports back finds
// nothing left to close. SaveState reads the descriptor menu and therefore runs while the controls
// still exist.
HIDProfileWindow_t::~HIDProfileWindow_t() {
  if (g_current_update_window == this) g_current_update_window = nullptr;
  if (m_update_timer != nullptr) m_update_timer->stop();
  if (m_command_parameters_dialog != nullptr) {
    CommandParametersDialog_t* dialog = m_command_parameters_dialog;
    m_command_parameters_dialog = nullptr;
    dialog->Close();
  }
  if (m_import_dialog != nullptr) {
    ImportReportDescriptorDialog_t* dialog = m_import_dialog;
    m_import_dialog = nullptr;
    dialog->Close();
  }
  SaveState();
  if (m_updater != nullptr && m_updater->m_subscriber_id > 0)
    AppLink().RemovePacketSubscriber(m_updater->m_subscriber_id);
  // The updater was built on the raw pointer of m_image, so it goes before the image does.
  m_updater.reset();
  m_image.reset();
}

// ---- layout -------------------------------------------------------------------------------------
void HIDProfileWindow_t::BuildControls(int32 top) {
  WindowHandle_t client = WindowHandle();
  // One slot for each control this class adds to the base's: index eL2WC_count lands in slot 0,
  // the next one in slot 1. Each slot must be filled by make before the adoption loop below.
  std::vector<WindowHandle_t> own((size_t)((int)eHIDC_count - (int)eL2WC_count), nullptr);
  // Creates a control, records it in its slot and returns it, so that the caller can place the
  // next one by the real width instead of the requested one.
  auto make = [&](int index, const char* kind, const char* text, uint32 style, int32 x, int32 y, int32 width,
                  int32 height) {
    WindowHandle_t control =
        CreateControlWindow(kind, text, WS_VISIBLE | style, 0, x, y, width, height, client, cFirstId + index);
    // At least the size its text asks for, so that nothing is cut.
    const QSize hint = control->sizeHint();
    control->resize(std::max(width, (int32)hint.width()), std::max(height, (int32)hint.height()));
    own[(size_t)(index - eL2WC_count)] = control;
    return control;
  };
  const Rect_t device = GetControlFrame(Control(eL2WC_device));
  // Wide enough for both an ordinary name and the boot descriptor's name, whichever needs more.
  const int32 menu_width =
      std::max(ComboBoxFrame("Something").Width() + 120, ComboBoxFrame(cBootReportDescriptorName).Width() + 8);
  // Rectangles include their right edge, hence the 1: with device.right 399 and a menu width of
  // 200 the menu starts at 200 and ends at 399, flush with the device control.
  const int32 menu_left = device.right + 1 - menu_width;
  int32 y = top + 12;
  const Rect_t label = TextFrame("Report descriptors:");
  // The label ends 8 pixels left of the menu, but never starts left of the 4 pixel margin, even if
  // a long label then comes close to the menu.
  make(eHIDC_descriptors_label, "STATIC", "Report descriptors:", 0, std::max<int32>(4, menu_left - 8 - label.Width()),
       y + 3, label.Width(), label.Height());
  make(eHIDC_report_descriptors_menu, "COMBOBOX", "", WS_TABSTOP | CBS_DROPDOWNLIST, menu_left, y, menu_width,
       ComboBoxHeight());
  y += cRowHeight + 6;
  int32 x = menu_left;
  for (int index : {(int)eHIDC_import, (int)eHIDC_query, (int)eHIDC_remove}) {
    const char* text = index == eHIDC_import ? "Import" : index == eHIDC_query ? "Query" : "Remove";
    const Rect_t button = ButtonFrame(text, true, false);
    // x moves on by the width the button really got plus a gap of 8, since make may have widened
    // it.
    x += make(index, "BUTTON", text, WS_TABSTOP | BS_PUSHBUTTON, x, y, button.Width(), button.Height())->width() + 8;
  }
  // The loop left a gap after the last button, which x - 8 takes off again. From here on right
  // collects the widest row, and the window's width follows from it.
  int32 right = std::max<int32>(device.right, x - 8);
  y += cRowHeight + 10;
  const Rect_t update = CheckBoxFrame("Update firmware  ");
  int32 row_x = 4 +
                make(eHIDC_update_firmware, "BUTTON", "Update firmware  ", WS_TABSTOP | BS_AUTOCHECKBOX, 4, y,
                     update.Width(), update.Height())
                    ->width() +
                8;
  const Rect_t erase = CheckBoxFrame("Erase  ");
  row_x += make(eHIDC_erase, "BUTTON", "Erase  ", WS_TABSTOP | BS_AUTOCHECKBOX, row_x, y, erase.Width(), erase.Height())
               ->width() +
           8;
  const Rect_t offset_label = TextFrame(" Address offset (hex):");
  make(eHIDC_offset_label, "STATIC", " Address offset (hex):", 0, row_x, y + 3, offset_label.Width(),
       offset_label.Height());
  row_x += offset_label.Width() + 4;
  // Measured with the longest of the preset offsets; the extra 24 leaves room around the text.
  const int32 offset_width = ComboBoxFrame("0xFC000000 (Parallel Flash)").Width() + 24;
  make(eHIDC_offset_menu, "COMBOBOX", "", WS_TABSTOP | CBS_DROPDOWN, row_x, y, offset_width, ComboBoxHeight());
  right = std::max(right, row_x + offset_width);
  y += cRowHeight + 6;
  const Rect_t path = EditFrame("MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM");
  // The sample text gives a generous field, but 420 is the limit, because this row also counts
  // towards the fixed width of the window.
  const int32 path_width = std::min<int32>(path.Width(), 420);
  make(eHIDC_firmware_path, "EDIT", "", WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 4, y, path_width, path.Height());
  const Rect_t locate = ButtonFrame("Locate", true, false);
  const int32 locate_width = make(eHIDC_locate, "BUTTON", "Locate", WS_TABSTOP | BS_PUSHBUTTON, 4 + path_width + 8, y,
                                  locate.Width(), locate.Height())
                                 ->width();
  right = std::max(right, 4 + path_width + 8 + locate_width);
  y += cRowHeight;
  // Adoption follows the index order of the slots, not the order in which the controls were
  // created.
  for (WindowHandle_t control : own) AdoptControl(control);

  // Set before the final OnResize, which places the list by it and derives the list's smallest
  // height from it.
  m_list_top = y + 8;
  m_controls_width = right + 4;
  m_transactions =
      CreateControlWindow("LISTBOX", "PRIVATE", WS_VISIBLE | WS_TABSTOP | WS_BORDER | WS_VSCROLL | LBS_NOTIFY, 0, 4,
                          m_list_top, m_controls_width, 120, client, cListId);
  // The entries carry only the command names. SendSelectedTransaction finds the command again by
  // that text, so an entry must stay exactly equal to the name in the database.
  for (int32 i = 0; i < g_hiddef_db.CountCommands(); i++)
    ListBoxAddString(m_transactions, g_hiddef_db.CommandAt(i)->Name(), -1);

  // The controls, a margin of 4 on both sides and both window frames. The same width goes into the
  // minimum and the maximum size, so the user can change only the height.
  const int32 width = m_controls_width + 4 + 4 + 2 * FrameWidth();
  // Leaves room for the caption, the controls and a list of cMinimumListHeight, and is never below
  // cMinimumHeight.
  const int32 minimum =
      std::max<int32>(cMinimumHeight, CaptionHeight() + FrameWidth() + m_list_top + cMinimumListHeight + 4);
  SetMinimumSize(width, minimum);
  SetMaximumSize(width, cMaximumHeight);
  // The frame came from the preferences and may not suit this layout: the width is always
  // replaced, while the height is raised only when it is below the minimum.
  Rect_t frame = GetFrame();
  frame.right = frame.left + width - 1;
  if (frame.Height() < minimum) frame.bottom = frame.top + minimum - 1;
  SetFrame(frame);
  OnResize(GetFrame(), GetInteriorRect());
}

// The list may not exist yet when this runs, hence the null test; BuildControls calls it once more
// when everything is in place.
void HIDProfileWindow_t::OnResize(const Rect_t& frame, const Rect_t& interior) {
  L2CAPWindow_t::OnResize(frame, interior);
  if (m_transactions == nullptr) return;
  // Keeps at least 40 pixels of list, counted inclusively: with m_list_top 180 and interior.bottom
  // 200 the bottom is max(196, 219) = 219, which makes rows 180 to 219.
  const int32 bottom = std::max<int32>(interior.bottom - 4, m_list_top + cMinimumListHeight - 1);
  MoveControl(m_transactions, {4, m_list_top, std::max<int32>(interior.right - 4, 4 + 40), bottom});
}

void HIDProfileWindow_t::LoadState() {
  L2CAPWindow_t::LoadState();
  const char* remembered = g_app.Prefs().GetHIDReportDescriptorName(Transport());
  // An empty preference is passed as null, meaning no particular wish; the refresh then picks the
  // first entry if nothing is selected.
  RefreshDescriptorMenu(remembered != nullptr && *remembered ? remembered : nullptr);
  WindowHandle_t offsets = Control(eHIDC_offset_menu);
  while (ComboBoxGetCount(offsets) > 0) ComboBoxDeleteString(offsets, 0);
  for (const char* entry : c_offset_entries) ComboBoxAddString(offsets, entry);
  // Entry 1 is the EEPROM offset, not the "no offset" entry at 0.
  ComboBoxSetCurSel(offsets, 1);
}

// An empty menu text is not stored, so the descriptor name remembered earlier survives a session
// in which the list was empty.
void HIDProfileWindow_t::SaveState() {
  g_app.Prefs().SetHIDProfileWindowRect(Transport(), GetFrame());
  L2CAPWindow_t::SaveState();
  const std::string name = DescriptorMenuText();
  if (!name.empty()) g_app.Prefs().SetHIDReportDescriptorName(Transport(), name.c_str());
}

void HIDProfileWindow_t::TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) {
  L2CAPWindow_t::TransportProtocolChanged(protocol, uart_rx_held_low);
  // Only serial transports show protocol details in the title. A baud rate is given for HCI alone
  // and is 0 otherwise.
  if (IsSerialIdentifier(Transport())) {
    const bool hci = protocol.Protocol() == eBTTP_hci;
    const std::string title = BuildWindowTitle("HID Profile", Transport(), hci, hci ? protocol.BaudRate() : 0,
                                               protocol.FlowControl(), protocol.Slip());
    // The title is set only when it differs, so repeated notices about the same protocol leave the
    // window untouched.
    std::string current;
    GetTitle(current);
    if (current != title) SetTitle(title.c_str());
  }
}

// The list stays enabled without a channel, because choosing a transaction then opens the
// connection first. It is disabled while a connection is pending. The null test covers calls made
// before BuildControls has created the list.
void HIDProfileWindow_t::UpdateConnectControls() {
  L2CAPWindow_t::UpdateConnectControls();
  if (m_transactions != nullptr) m_transactions->setEnabled(HCIActive() && !ConnectPending());
}

// Called on each Connect with the result of LoadFirmwareImage, so the choice depends on an image
// that really loaded and not on the check box alone. It only hides controls and shows none again.
void HIDProfileWindow_t::HideUnusedControls(bool updating) {
  const int hidden_for_update[] = {eHIDC_descriptors_label,
                                   eHIDC_report_descriptors_menu,
                                   eHIDC_import,
                                   eHIDC_query,
                                   eHIDC_remove,
                                   eL2WC_allow_switch,
                                   eL2WC_connect_button,
                                   eL2WC_accept_incoming,
                                   eL2WC_switch_to_master};
  if (updating) {
    m_transactions->hide();
    for (int index : hidden_for_update) Control(index)->hide();
  } else {
    for (int index : {(int)eHIDC_update_firmware, (int)eHIDC_firmware_path, (int)eHIDC_locate}) Control(index)->hide();
  }
}

// ---- descriptors ----------------------------------------------------------------------------------
std::string HIDProfileWindow_t::DescriptorMenuText() {
  std::string text;
  GetControlText(Control(eHIDC_report_descriptors_menu), text);
  return text;
}

// Brings the menu in line with the descriptor list, then selects name if it is given and present.
// A name that is not found leaves an existing selection alone, and null means that no certain
// entry is wanted.
void HIDProfileWindow_t::RefreshDescriptorMenu(const char* name) {
  std::vector<std::string> names;
  {
    // The names are copied inside this block so that the lock is released before the menu changes
    // and before anything is sent to the local client.
    DescriptorLock_t lock;
    if (lock.List() != nullptr)
      for (int32 i = 0; i < lock.List()->CountDescriptors(); i++) {
        const char* item = lock.List()->DescriptorAt(i)->Name();
        // A descriptor without a name still takes a place, so menu positions and list positions
        // stay equal.
        names.push_back(item != nullptr ? item : "");
      }
  }
  WindowHandle_t menu = Control(eHIDC_report_descriptors_menu);
  // Deletes entries that do not match instead of refilling the menu. With A, B, C in the menu and
  // A, C, D in the list, B is deleted at position 1, C then matches there, and D is appended
  // below. i moves only on a match, because a deletion brings the next entry to the same position.
  for (int i = 0; i < ComboBoxGetCount(menu) && i < (int)names.size();) {
    std::string item;
    ComboBoxGetItemText(menu, i, item);
    if (item != names[(size_t)i])
      ComboBoxDeleteString(menu, i);
    else
      i++;
  }
  while (ComboBoxGetCount(menu) > (int)names.size()) ComboBoxDeleteString(menu, ComboBoxGetCount(menu) - 1);
  for (size_t i = (size_t)ComboBoxGetCount(menu); i < names.size(); i++) ComboBoxAddString(menu, names[i].c_str());
  bool found = false;
  if (name != nullptr) {
    for (int i = 0; i < ComboBoxGetCount(menu); i++) {
      std::string item;
      ComboBoxGetItemText(menu, i, item);
      if (item == name) {
        ComboBoxSetCurSel(menu, i);
        found = true;
        break;
      }
    }
  }
  // The first entry is only a fallback for a menu without a selection. As this changes the active
  // descriptor, a connected window reports it at once.
  if (!found && ComboBoxGetCurSel(menu) < 0 && ComboBoxGetCount(menu) > 0) {
    ComboBoxSetCurSel(menu, 0);
    if (Connected()) SendActiveReportDescriptor();
  }
  // The entry at position 0 cannot be removed. Remove also stays off when the requested name was
  // not in the menu, since the selection then shows some other descriptor.
  Control(eHIDC_remove)->setEnabled(ComboBoxGetCurSel(menu) >= 1 && (name == nullptr || found));
}

// Yields one of two forms: a handle with bd_addr emptied, or the address text with handle left as
// it was. Callers tell them apart by bd_addr.empty(), and must not use either value after false.
bool HIDProfileWindow_t::ReadAddress(std::string* bd_addr, uint16* handle) {
  const std::string text = DeviceText();
  if (ByHandle()) {
    uint32 value = 0;
    // Connection handles have 12 bits: 4095 passes and 4096 is refused. The check comes before the
    // cast, which would otherwise quietly cut a large number to 16 bits.
    if (!ConvertStringToUINT32(text.c_str(), value) || value >= 4096) return false;
    *handle = (uint16)value;
    bd_addr->clear();
    return true;
  }
  // The bytes serve only to check the text; the caller gets the text itself.
  uint8 bytes[6];
  if (!BD_ADDRStringToBytes(text.c_str(), bytes)) return false;
  *bd_addr = text;
  return true;
}

void HIDProfileWindow_t::SendActiveReportDescriptor() {
  if (!Connected()) return;
  std::string bd_addr;
  uint16 handle = 0;
  if (!ReadAddress(&bd_addr, &handle)) return;
  const std::string name = DescriptorMenuText();
  // A null address tells the client to go by the handle; otherwise the handle is the 0 it started
  // with.
  AppLink().SetActiveHIDReportDescriptor(Transport(), bd_addr.empty() ? nullptr : bd_addr.c_str(), handle,
                                         name.c_str());
}

void HIDProfileWindow_t::RequestActiveReportDescriptor() {
  if (!Connected()) return;
  std::string bd_addr;
  uint16 handle = 0;
  if (!ReadAddress(&bd_addr, &handle)) return;
  if (bd_addr.empty()) {
    AppLink().RequestActiveHIDReportDescriptor(Transport(), nullptr, handle);
    return;
  }
  uint8 bytes[6];
  // ReadAddress has already converted this same text with success, so the result is not tested
  // again. The 0xFFFF passed below lies outside the 12-bit handles and stands for no handle.
  BD_ADDRStringToBytes(bd_addr.c_str(), bytes);
  AppLink().RequestActiveHIDReportDescriptor(Transport(), bytes, 0xFFFF);
}

// Answers true when the list or the descriptor cannot be found, so an unknown descriptor counts as
// one with report IDs.
bool HIDProfileWindow_t::SelectedDescriptorHasReportIDs() {
  const std::string name = DescriptorMenuText();
  DescriptorLock_t lock;
  if (lock.List() == nullptr) return true;
  ReportDescriptor_t* descriptor = lock.List()->FindDescriptor(name.c_str());
  if (descriptor == nullptr) return true;
  const bool has_ids = descriptor->HasReportIDs();
  // FindDescriptor hands out a reference, which has to be given back on this path; has_ids is read
  // before that.
  descriptor->ReleaseReference();
  return has_ids;
}

// Applies the name only if the notice concerns the device typed into this window. bd_addr must
// point to six bytes, which HandleNotification checks beforehand.
void HIDProfileWindow_t::ActiveReportDescriptorChanged(uint16 handle, const uint8* bd_addr, const char* name) {
  const std::string text = DeviceText();
  bool applies = false;
  if (ByHandle()) {
    uint32 value = 0;
    applies = ConvertStringToUINT32(text.c_str(), value) && value == handle;
  } else {
    char address[16];
    // The bytes come lowest first, so they are printed backwards: 06 05 04 03 02 01 becomes
    // "010203040506". That takes 12 digits and a terminator, which fits the 16 characters.
    snprintf(address, sizeof address, "%02X%02X%02X%02X%02X%02X", bd_addr[5], bd_addr[4], bd_addr[3], bd_addr[2],
             bd_addr[1], bd_addr[0]);
    applies = SameIgnoringCase(address, text);
  }
  if (applies) RefreshDescriptorMenu(name);
}

void HIDProfileWindow_t::ReportDescriptorsChanged(const char* name, bool removed) {
  std::string kept;
  // After an addition, kept is the entry to select. After a removal it is set only if this window
  // was showing the removed descriptor; otherwise the window's own choice is not affected.
  if (name != nullptr && (!removed || DescriptorMenuText() == name)) kept = name;
  if (removed) {
    // The removed entry leaves the menu; with it gone, the first is chosen.
    WindowHandle_t menu = Control(eHIDC_report_descriptors_menu);
    // RefreshDescriptorMenu falls back to the first entry only when nothing is selected, so the
    // selection is cleared before the entry disappears.
    if (!kept.empty()) ComboBoxSetCurSel(menu, -1);
    RefreshDescriptorMenu(nullptr);
  } else {
    RefreshDescriptorMenu(kept.empty() ? nullptr : kept.c_str());
  }
  if (!kept.empty() && Connected()) SendActiveReportDescriptor();
}

void HIDProfileWindow_t::OpenImportDialog() {
  // Only one import dialog exists at a time: a further click does nothing until
  // ImportReportDescriptorDialogClosed has cleared the pointer.
  if (m_import_dialog == nullptr) m_import_dialog = new ImportReportDescriptorDialog_t(this);
}

void HIDProfileWindow_t::ImportReportDescriptorDialogClosed() { m_import_dialog = nullptr; }

// ---- transactions ----------------------------------------------------------------------------------
void HIDProfileWindow_t::SendHIDCommand(const BTProtocolContainer_t& parameters) {
  if (!Connected()) return;
  std::string bd_addr;
  uint16 handle = 0;
  if (!ReadAddress(&bd_addr, &handle)) return;
  AppLink().SendHIDCommand(Transport(), bd_addr.empty() ? nullptr : bd_addr.c_str(), handle, parameters);
}

// Opens a dialog for a command whose parameters the user can fill in, and sends one without such
// parameters directly.
void HIDProfileWindow_t::OpenCommandDialog(const HCICommandInfo_t* command) {
  if (command == nullptr) return;
  if (m_command_parameters_dialog != nullptr) {
    // The pointer is cleared before Close, so CommandParametersDialogClosed for the old dialog
    // finds no match and changes nothing.
    CommandParametersDialog_t* old = m_command_parameters_dialog;
    m_command_parameters_dialog = nullptr;
    old->Close();
  }
  // Parameters that exist only in the binary message do not count, as they alone give no reason to
  // ask the user.
  bool has_parameters = false;
  for (int32 i = 0; i < command->CountParams(); i++)
    if (!command->ParamAt(i)->BinaryMessageOnly()) has_parameters = true;
  if (has_parameters) {
    m_command_parameters_dialog =
        new CommandParametersDialog_t(Transport(), command, 'shid', this, "HID Command Dialog", kMainIconId, this);
    return;
  }
  BTProtocolContainer_t parameters;
  // The opcode is the only parameter needed here, since it tells the device which transaction is
  // meant.
  parameters.AddIntParameter("Transaction Type", command->Opcode(), false);
  SendHIDCommand(parameters);
}

void HIDProfileWindow_t::CommandParametersDialogClosed(CommandParametersDialog_t* dialog) {
  // The comparison keeps a dialog that closes late from clearing the pointer to its successor.
  if (m_command_parameters_dialog == dialog) m_command_parameters_dialog = nullptr;
}

// With an open channel the command goes straight to OpenCommandDialog. Otherwise it waits in
// m_waiting_transaction until ChannelStateChanged reports the outcome of the connection.
void HIDProfileWindow_t::SendSelectedTransaction() {
  if (!HCIActive()) return;
  const int selected = ListBoxGetCurSel(m_transactions);
  if (selected < 0) return;
  std::string name;
  ListBoxGetItemText(m_transactions, selected, name);
  const HCICommandInfo_t* command = g_hiddef_db.FindCommandByName(name.c_str());
  if (command == nullptr) return;
  if (Connected()) {
    OpenCommandDialog(command);
    return;
  }
  // There is room for one waiting command: another choice made while the connection is pending
  // replaces it and starts no second connection.
  m_waiting_transaction = command;
  if (!ConnectPending()) {
    m_send_descriptor_on_connect = true;
    // If Connect fails at once, the command is dropped here, so that a later connection does not
    // bring it up unexpectedly.
    if (!Connect(ServiceName())) m_waiting_transaction = nullptr;
    UpdateConnectControls();
  }
}

// ---- the base's hooks ----------------------------------------------------------------------------------
bool HIDProfileWindow_t::Connect(const char* service) {
  // Loaded before the base connects, because ChannelStateChanged decides by m_image whether the
  // new channel starts an update.
  const bool updating = LoadFirmwareImage();
  HideUnusedControls(updating);
  if (strcmp(service, "HID") == 0) m_send_descriptor_on_connect = true;
  return L2CAPWindow_t::Connect(service);
}

void HIDProfileWindow_t::ChannelStateChanged(bool connecting, bool connected) {
  // The flag has to survive the connecting phase, so only a channel that is neither connecting nor
  // connected clears it.
  if (!connecting && !connected) m_send_descriptor_on_connect = false;
  if (connected) {
    // When this window opened the HID channel or accepts incoming ones, its own selection becomes
    // the active descriptor. In the other case the window asks which one is active and follows the
    // answer.
    if (m_send_descriptor_on_connect || GetButtonCheck(Control(eL2WC_accept_incoming)))
      SendActiveReportDescriptor();
    else
      RequestActiveReportDescriptor();
    m_send_descriptor_on_connect = false;
  }
  // Runs once the attempt is decided, for success and failure alike. An update goes before a
  // waiting transaction, and the waiting one is forgotten in each case.
  if ((m_image != nullptr || m_waiting_transaction != nullptr) && !connecting) {
    // The test for m_updater keeps a repeated connected notice from starting a second update.
    if (connected && m_image != nullptr && m_updater == nullptr) {
      m_updater = std::make_unique<HIDReportBasedFWUpdater_t>(m_image.get());
      StartFirmwareUpdate();
    } else if (connected && m_waiting_transaction != nullptr) {
      OpenCommandDialog(m_waiting_transaction);
    }
    m_waiting_transaction = nullptr;
  }
}

void HIDProfileWindow_t::ConnectionIdentityChanged() {
  if (Connected()) RequestActiveReportDescriptor();
}

void HIDProfileWindow_t::HandleNotification(const AsynchMessage_t& message) {
  switch (message.MessageCode()) {
    case eWMSG_active_hid_report_descriptor: {
      // A notice without a descriptor name or an address is ignored, as it could not be matched to
      // a device.
      if (message.CountSTRING('repD') == 0 || message.CountBYTEARRAY('bdad') == 0) return;
      int32 size = 0;
      const uint8* bd_addr = message.GetBYTEARRAY('bdad', size, 0);
      if (bd_addr == nullptr || size != 6) return;
      // Without a handle in the message 0xFFFF is passed, which is outside the 12-bit range of
      // real handles.
      ActiveReportDescriptorChanged(message.CountUINT16('conH') > 0 ? message.GetUINT16('conH', 0) : 0xFFFF, bd_addr,
                                    message.GetSTRING('repD', 0));
      return;
    }
    case eWMSG_report_descriptors_changed: {
      const char* name = nullptr;
      bool removed = false;
      if (message.CountSTRING('rdnm') > 0 && message.CountBYTEARRAY('rqby') > 0) {
        removed = message.CountBOOL('remv') > 0 && message.GetBOOL('remv', 0);
        int32 size = 0;
        const uint8* requester = message.GetBYTEARRAY('rqby', size, 0);
        // The requester arrives as the raw bytes of a pointer. They are copied with memcpy, which
        // needs no alignment, and the value is only compared with this, never followed. A
        // different size leaves it 0, which matches no window.
        uintptr_t value = 0;
        if (requester != nullptr && size == (int32)sizeof value) memcpy(&value, requester, sizeof value);
        // The name is for the window that asked, and for every window when a
        // descriptor went.
        if (removed || value == (uintptr_t)this) name = message.GetSTRING('rdnm', 0);
      }
      ReportDescriptorsChanged(name, removed);
      return;
    }
    case eWMSG_connections_changed:
      // An open dialog learns of the new handles before the base handles the same message.
      if (m_command_parameters_dialog != nullptr) m_command_parameters_dialog->ConnectionHandlesChanged();
      L2CAPWindow_t::HandleNotification(message);
      return;
    default:
      L2CAPWindow_t::HandleNotification(message);
      return;
  }
}

void HIDProfileWindow_t::HandleCommandComplete(const BTCommandContainer_t& request, status_t status) {
  L2CAPWindow_t::HandleCommandComplete(request, status);
  // The update stops at its first report that failed.
  if (request.Command() == 'shid' && !success(status) && m_updater != nullptr) StopFirmwareUpdate(status);
}

// ---- window events ----------------------------------------------------------------------------------
bool HIDProfileWindow_t::HandleMessage(WindowHandle_t window, QEvent* event) {
  return L2CAPWindow_t::HandleMessage(window, event);
}

// Enter in the transactions list sends the selected transaction and is consumed by returning true.
// isAncestorOf is needed because the key event may go to a child widget of the list instead of the
// list itself.
bool HIDProfileWindow_t::PreTranslateMessage(WindowHandle_t window, QEvent* event) {
  if (event->type() == QEvent::KeyPress && m_transactions != nullptr &&
      (window == m_transactions || m_transactions->isAncestorOf(window))) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      SendSelectedTransaction();
      return true;
    }
    // The arrows move the selection of the list, not the focus.
    if (key == Qt::Key_Up || key == Qt::Key_Down) return false;
  }
  return L2CAPWindow_t::PreTranslateMessage(window, event);
}

// Handles this window's own buttons, then passes every click on to the base, which has buttons of
// its own.
bool HIDProfileWindow_t::OnButtonClicked(WindowHandle_t control, int id) {
  switch (id - cFirstId) {
    case eHIDC_import:
      OpenImportDialog();
      break;
    case eHIDC_remove: {
      const std::string name = DescriptorMenuText();
      // The braces of this case end the lock before the base is called. The menu is not changed
      // here: it follows when the notice eWMSG_report_descriptors_changed arrives.
      DescriptorLock_t lock;
      if (lock.List() != nullptr) lock.List()->RemoveDescriptor(name.c_str(), this);
      break;
    }
    case eHIDC_locate:
      Locate();
      break;
    default:
      break;
  }
  return L2CAPWindow_t::OnButtonClicked(control, id);
}

bool HIDProfileWindow_t::OnSelectionChanged(WindowHandle_t control, int id, int index) {
  if (id - cFirstId == eHIDC_report_descriptors_menu) {
    // The same rule as in RefreshDescriptorMenu: position 0 cannot be removed, and neither can a
    // missing selection, given as a negative index.
    Control(eHIDC_remove)->setEnabled(index > 0);
    if (Connected()) SendActiveReportDescriptor();
  }
  return L2CAPWindow_t::OnSelectionChanged(control, id, index);
}

bool HIDProfileWindow_t::OnDoubleClicked(WindowHandle_t control, int id, int index) {
  if (control == m_transactions) {
    SendSelectedTransaction();
    return true;
  }
  return L2CAPWindow_t::OnDoubleClicked(control, id, index);
}

void HIDProfileWindow_t::Locate() {
  std::string path;
  GetControlText(Control(eHIDC_firmware_path), path);
  const std::string key = std::string("#!#!ot#!#!") + Transport();
  // The loop below climbs to the nearest folder that still exists: for "/a/b/c.hex" with "/a/b"
  // gone it arrives at "/a". It turns "/" into an empty string itself, because FolderOf("/")
  // returns "/" and would never end the climb.
  std::string folder = FolderOf(path);
  while (!folder.empty() && !IsDirectory(folder)) folder = folder == "/" ? std::string() : FolderOf(folder);
  // The remembered folder, kept separately for each transport, serves only when the typed path
  // leads nowhere.
  if (folder.empty()) {
    const char* remembered = g_app.Prefs().GetLastFirmwarePath(key.c_str());
    if (remembered != nullptr) folder = remembered;
  }
  std::string chosen;
  if (!ShowCommonFileDialog(true, nullptr, "hex", folder.empty() ? nullptr : folder.c_str(), nullptr,
                            "Hex Files (*.hex)|*.hex||", chosen))
    return;
  SetControlText(Control(eHIDC_firmware_path), chosen.c_str());
  // Only the folder is remembered; the file itself stays in the path field.
  g_app.Prefs().SetLastFirmwarePath(key.c_str(), FolderOf(chosen).c_str());
}

// ---- the firmware update ---------------------------------------------------------------------------------
bool HIDProfileWindow_t::LoadFirmwareImage() {
  m_image.reset();
  const bool update = GetButtonCheck(Control(eHIDC_update_firmware));
  // Starts from a fresh plan, so nothing carries over from an earlier attempt. Erase counts only
  // together with the update box; the address offset is added later by StartFirmwareUpdate.
  m_plan = HIDFirmwareUpdatePlan_t();
  m_plan.erase = update && GetButtonCheck(Control(eHIDC_erase));
  std::string path;
  if (update) GetControlText(Control(eHIDC_firmware_path), path);
  if (path.empty()) return false;
  BufferedFile_t file(4096);
  if (!success(file.Open(path.c_str(), eFM_read))) return false;
  // Loaded into a local object first, so that a file failing halfway never leaves a partial image
  // in m_image.
  auto image = std::make_unique<FirmwareImage_t>();
  const status_t status = image->LoadHexFile(file, true, cUpdateRecordLength, nullptr);
  file.Close();
  if (!success(status)) return false;
  m_image = std::move(image);
  return true;
}

bool HIDProfileWindow_t::UpdateAddress(std::string* bd_addr) {
  const std::string text = DeviceText();
  if (!ByHandle()) {
    *bd_addr = text;
    return true;
  }
  // By handle the reports still go by address: the link's BD_ADDR.
  uint32 handle = 0;
  // The same 12-bit limit as in ReadAddress, checked before the cast to uint16 below.
  if (!ConvertStringToUINT32(text.c_str(), handle) || handle >= 4096) return false;
  ParameterMemory_t* memory = AppLink().LockParameterPrefs();
  const char* address =
      memory != nullptr ? memory->GetConnectionStringParameter(Transport(), (uint16)handle, "BD_ADDR") : nullptr;
  // The text is copied before the unlock, since address points into the locked parameter memory.
  // After the unlock only the pointer's null state is used.
  if (address != nullptr) *bd_addr = address;
  AppLink().UnlockParameterPrefs();
  return address != nullptr;
}

// The address comes first, because without it no report can be sent. The starting report goes out
// next, and the timer is started last, when the plan and the subscriber are in place for
// FirmwareUpdateStep.
void HIDProfileWindow_t::StartFirmwareUpdate() {
  if (!UpdateAddress(&g_update_bd_addr)) {
    ShowMessageBox("Firmware Update Error",
                   "The connection's BD_ADDR is not known; the firmware update is not started.", eMBI_error, eMBB_ok);
    // Dropping the updater lets a later connected notice try again, as ChannelStateChanged starts
    // an update only without one.
    m_updater.reset();
    return;
  }
  g_current_update_window = this;
  BTProtocolContainer_t report;
  HIDFirmwareUpdateStart(*m_updater, &report);
  AppLink().SendHIDCommand(Transport(), g_update_bd_addr.c_str(), 0, report);
  std::string offset_text;
  GetControlText(Control(eHIDC_offset_menu), offset_text);
  // The offset is read after the starting report, which does not use the plan. It must be set
  // before the timer starts, since every step receives m_plan.
  if (!ParseHIDAddressOffset(offset_text.c_str(), &m_plan.address_offset)) {
    ShowMessageBox("Bad hex offset", "Invalid offset value -- 0 is assumed", eMBI_error, eMBB_ok);
    m_plan.address_offset = 0;
  }
  OTAPacketListener_t* listener = new OTAPacketListener_t();
  // An accepted listener is not deleted here; it is given up through RemovePacketSubscriber with
  // this id.
  const int32 id = AppLink().AddPacketSubscriber(listener);
  // A listener the local client refused belongs to nobody: it goes now.
  if (id < 0) delete listener;
  // A refused listener leaves a negative id here. The update continues, and the tests for an id
  // above 0 keep such an id from being removed.
  m_updater->m_subscriber_id = id;
  m_update_timer->start();
}

// send and done are independent: the last step may both deliver a report and end the update, so
// the report is sent before done is handled.
bool HIDProfileWindow_t::FirmwareUpdateStep() {
  BTProtocolContainer_t report;
  bool send = false;
  bool done = false;
  HIDFirmwareUpdateStep(*m_updater, m_plan, &report, &send, &done);
  if (send) AppLink().SendHIDCommand(Transport(), g_update_bd_addr.c_str(), 0, report);
  if (done) {
    if (m_updater->m_subscriber_id > 0) AppLink().RemovePacketSubscriber(m_updater->m_subscriber_id);
    // Marks the subscriber as gone, so the destructor does not remove it a second time.
    m_updater->m_subscriber_id = -1;
  }
  return done;
}

// Works on the window registered for the update and not simply on this one. Without a running
// update the timer stops itself.
void HIDProfileWindow_t::FirmwareUpdateTimerProc() {
  HIDProfileWindow_t* window = g_current_update_window;
  if (window == nullptr || window->m_updater == nullptr) {
    m_update_timer->stop();
    return;
  }
  if (window->FirmwareUpdateStep()) {
    // Stopped before finishing, so that no further tick arrives while the window disconnects and
    // closes.
    window->m_update_timer->stop();
    window->FinishFirmwareUpdate();
  }
}

// The updater and the global pointer are cleared before the disconnect, so whatever the disconnect
// sets off finds no update running.
void HIDProfileWindow_t::FinishFirmwareUpdate() {
  m_updater.reset();
  if (g_current_update_window == this) g_current_update_window = nullptr;
  // The connect button disconnects the channel; then the window closes.
  OnButtonClicked(Control(eL2WC_connect_button), cFirstId + eL2WC_connect_button);
  QWidget* handle = WindowHandle();
  // The close is queued, so it runs after the timer callback and the button handling have returned
  // and not underneath them. With the widget as context, Qt drops the call if the widget is
  // destroyed first.
  QMetaObject::invokeMethod(
      handle, [this]() { Close(); }, Qt::QueuedConnection);
}

// Needs an existing m_updater, which HandleCommandComplete tests. All update state is cleared
// before the message box, so events handled while it is open find nothing to continue. Unlike
// FinishFirmwareUpdate, this leaves the window open and the channel connected.
void HIDProfileWindow_t::StopFirmwareUpdate(status_t status) {
  m_update_timer->stop();
  if (m_updater->m_subscriber_id > 0) AppLink().RemovePacketSubscriber(m_updater->m_subscriber_id);
  m_updater.reset();
  if (g_current_update_window == this) g_current_update_window = nullptr;
  ShowMessageBox("Firmware Update Error",
                 ("The firmware update over HID stopped.  Error: " + StatusText(status)).c_str(), eMBI_error, eMBB_ok);
}
