// The over-the-air firmware update window: its controls and layout, the
// presets it shows, collects, compares, saves and removes, the preparation
// of the update material, its hand-over once the channel is up, and the
// status reports.
#include "otafwuprofile/ui/otafwuwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "btapp/appserverlink.h"
#include "btapp/apptitles.h"
#include "btapp/btapp.h"
#include "btprotocol/transportidentifier.h"
#include "download/downloadoperation.h"
#include "otafwuprofile/otafwustartmessage.h"
#include "prefs/devicepreset.h"
#include "prefs/ui/presetdialogs.h"
#include "win32support/assertsupport.h"
#include "win32support/messagecodes.h"
#include "win32support/ui/controlkind.h"
#include "win32support/ui/filedialogs.h"
#include "win32support/usererrorsupport.h"

namespace {

constexpr const char* cTool = "Over-the-air Firmware Update Profile";
// A control's id is this plus its index; OnButtonClicked and OnSelectionChanged subtract it again.
constexpr int cFirstId = 1000;
constexpr int32 cRow = 22;
constexpr int32 cButtonWidth = 75;
constexpr int32 cLabelGap = 10;
constexpr int cIconId = 118;
// Never shown; its measured width sizes the preset menu.
constexpr const char* cPresetSample = "2087B1,B2 w/ EEPROM (64 byte pages)";
// Only measured, for the width of the status and rate texts; the trailing letters add some room.
constexpr const char* cRateSample = "760.00 KBit/sec (760.00 KByte/sec)XXX";
// Label and pattern alternate, separated by bars; ParseFileDialogFilter takes the string apart.
constexpr const char* cFirmwareFilter = "Hex Files (*.hex)|*.hex||";
constexpr const char* cConfigFilter =
    "Config Data Files (*.cgs;*.cgr)|*.cgs;*.cgr|Config Data Source (*.cgs)|*.cgs|Config Data Release "
    "(*.cgr)|*.cgr|Hex Files (*.hex)|*.hex||";
// The bounds repeat the check in CollectDeviceConfig, so the two must change together.
constexpr const char* cOffsetText = "File system offset must be an integer\nbetween 0x1E and 0x7FFD.";

// One update failure box at a time in the whole program.
bool g_failure_box_shown = false;

BTToolWindow_t* CreateWindow(const char* transport, const char* features) {
  return new OTAFWUProfileWindow_t(transport, features);
}

// Rectangles include their right edge: left 10 and right 19 are 10 wide. That is why the layout
// code adds 1 to get past an edge and subtracts 1 to end before one.
int32 Width(const Rect_t& r) { return r.right - r.left + 1; }

// The casts matter because toupper is undefined for negative char values.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (toupper((unsigned char)a[i]) != toupper((unsigned char)b[i])) return false;
  return true;
}

// Null and the empty string count as equal, so a preset without a name matches one with an empty
// name.
bool SameText(const char* a, const char* b) { return std::string(a != nullptr ? a : "") == (b != nullptr ? b : ""); }

}  // namespace

void RegisterOTAFWUWindows() {
  BTApp_t::SetToolWindowFactory(eTWK_otafwu, CreateWindow);
  // Every change of the preset list refreshes the update windows' menus:
  // the window that changed it selects the name, the others keep theirs.
  g_app.Prefs().SetPresetMenuRefresh([](void* window, const char* name) {
    List_t<BTToolWindow_t>& list = g_app.ToolWindows(eTWK_otafwu);
    for (int32 i = 0; i < list.CountItems(); i++) {
      // The cast relies on the eTWK_otafwu factory making nothing but this window class.
      auto* update = static_cast<OTAFWUProfileWindow_t*>(list.ItemAt(i));
      update->FillDevicePresetMenu(update == window ? name : nullptr);
    }
  });
}

bool OTAFWUProfileWindow_t::FailureBoxShown() { return g_failure_box_shown; }

MDIChildWindow_t::CreateInfo_t OTAFWUProfileWindow_t::MakeInfo(const char* transport) {
  // Static, so that the characters info.title is set from outlive this call; the next window's
  // title replaces them.
  static std::string s_title;
  s_title = BuildWindowTitle(cTool, transport, false, 0, true, false);
  CreateInfo_t info;
  info.title = s_title.c_str();
  info.window_class_name = "Over-the-air Firmware Update Profile Window";
  info.frame = g_app.Prefs().GetOTAFWUProfileWindowRect(transport);
  info.icon_id = cIconId;
  return info;
}

OTAFWUProfileWindow_t::OTAFWUProfileWindow_t(const char* transport, const char* features)
    : L2CAPWindow_t(eTWK_otafwu, MakeInfo(transport), transport, features, false) {
  // The base controls must exist first, since CreateControls places its own relative to their
  // frames.
  const int32 bottom = AddBaseControls();
  CreateControls(bottom);
  ResetStatusDisplay();
  m_showing_preset = false;
  LoadOwnState();
  // Until this flag is set, OnResize and UpdateConnectControls stop after the base class part, as
  // the controls they touch may not exist yet.
  m_constructed = true;
  const Rect_t frame = GetFrame();
  // Resizes during construction were not laid out, so a window restored wider than the minimum is
  // laid out once by hand.
  if (Width(frame) > m_min_width) OnResize(frame, GetInteriorRect());
  Start();
}

OTAFWUProfileWindow_t::~OTAFWUProfileWindow_t() {
  // Reads the settings from the controls, so it has to run before the base class is destroyed.
  SaveState();
  // Material loaded for a connection that never came up is still owned here.
  delete m_pending_update;
  m_pending_update = nullptr;
}

// ---- controls -------------------------------------------------------------------------------
std::string OTAFWUProfileWindow_t::Text(int index) {
  std::string text;
  GetControlText(Control(index), text);
  return text;
}

bool OTAFWUProfileWindow_t::Checked(int index) { return GetButtonCheck(Control(index)); }

void OTAFWUProfileWindow_t::CreateControls(int32 base_bottom) {
  WindowHandle_t client = WindowHandle();
  const uint32 check = WS_TABSTOP | BS_AUTOCHECKBOX;
  const uint32 button = WS_TABSTOP | BS_PUSHBUTTON;
  const uint32 edit = WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
  // Indexed by control index. The entries of the base window's controls stay null, because only
  // the window's own are made here.
  std::vector<WindowHandle_t> made((size_t)eOTWC_end, nullptr);
  auto make = [&](int index, const char* kind, const char* text, uint32 style, int32 x, int32 y, int32 width) {
    made[(size_t)index] =
        CreateControlWindow(kind, text, WS_VISIBLE | style, 0, x, y, width, cRow, client, cFirstId + index);
  };
  const Rect_t type = GetControlFrame(Control(eL2WC_connect_type));
  const Rect_t device = GetControlFrame(Control(eL2WC_device));
  const Rect_t connect = GetControlFrame(Control(eL2WC_connect_button));
  const int32 left = type.left;

  // The two options on the connect button's row.
  const int32 legacy_left = std::max(device.right, connect.right) + 1 + 16;
  const int32 legacy_width = Width(CheckBoxFrame("Use legacy PSM")) + 8;
  make(eOTWC_legacy_psm, "BUTTON", "Use legacy PSM", check, legacy_left, connect.top, legacy_width);
  make(eOTWC_ack_all, "BUTTON", "Ack all records", check, legacy_left + legacy_width + 16, connect.top,
       Width(CheckBoxFrame("Ack all records")) + 8);

  // The preset row and the import/export row.
  // A check box label as wide as its text asks in the window's font.
  auto check_width = [&](const char* text) {
    // Never shown; it only asks Qt for the size in the window's font. The larger of the two
    // measures is used, so that the label is not cut off.
    QCheckBox probe(QString::fromUtf8(text));
    probe.setFont(client->font());
    return std::max(Width(CheckBoxFrame(text)) + 4, (int32)probe.sizeHint().width());
  };
  // One width for all three labels, so that the menu and both path fields begin in the same
  // column.
  const int32 label_width = std::max({Width(TextFrame("Device configuration:")), check_width("Update configuration:"),
                                      check_width("Update firmware:")});
  int32 y = connect.bottom + 1 + 16;
  const int32 menu_left = left + label_width + cLabelGap;
  const int32 menu_width = Width(ComboBoxFrame(cPresetSample)) + 8;
  make(eOTWC_preset_label, "STATIC", "Device configuration:", 0, left, y + 3, label_width);
  make(eOTWC_preset_menu, "COMBOBOX", "", WS_TABSTOP | CBS_DROPDOWN, menu_left, y, menu_width);
  // Save and Import share one column, Remove, Export and both Locate buttons the next. OnResize
  // moves the buttons by these same columns.
  const int32 save_left = menu_left + menu_width + 10;
  const int32 remove_left = save_left + cButtonWidth + 8;
  make(eOTWC_save, "BUTTON", "Save", button, save_left, y, cButtonWidth);
  make(eOTWC_remove, "BUTTON", "Remove", button, remove_left, y, cButtonWidth);
  y += cRow + 8;
  make(eOTWC_import, "BUTTON", "Import", button, save_left, y, cButtonWidth);
  make(eOTWC_export, "BUTTON", "Export", button, remove_left, y, cButtonWidth);

  // The two files and the offset.
  const int32 locate_left = remove_left;
  const int32 path_left = menu_left;
  // The path fields end 6 pixels before the Locate column.
  const int32 path_width = locate_left - 6 - path_left;
  y += cRow + 16;
  make(eOTWC_update_firmware, "BUTTON", "Update firmware:", check, left, y, label_width);
  make(eOTWC_firmware_path, "EDIT", "", edit, path_left, y, path_width);
  make(eOTWC_firmware_locate, "BUTTON", "Locate", button, locate_left, y, cButtonWidth);
  y += cRow + 16;
  make(eOTWC_update_config, "BUTTON", "Update configuration:", check, left, y, label_width);
  make(eOTWC_config_path, "EDIT", "", edit, path_left, y, path_width);
  make(eOTWC_config_locate, "BUTTON", "Locate", button, locate_left, y, cButtonWidth);
  y += cRow + 8;
  // Indented by 20 and narrowed by the same amount, so the field still starts in the common
  // column. The 3 pixels lower the label towards the field's text line.
  make(eOTWC_offset_label, "STATIC", "File system offset:", 0, left + 20, y + 3, label_width - 20);
  make(eOTWC_offset, "EDIT", "", edit, path_left, y, Width(EditFrame("0xDDDD.")) + 8);

  // Status, elapsed time and data rate.
  y += cRow + 16;
  const int32 status_label_width = std::max(Width(TextFrame("Status:")), Width(TextFrame("Data rate:")));
  const int32 text_left = left + status_label_width + cLabelGap;
  const int32 text_width = Width(TextFrame(cRateSample));
  const int32 time_width = Width(TextFrame("0000:00.000")) + 4;
  // Puts the right edge of the time on that of the Locate buttons.
  const int32 time_left = locate_left + cButtonWidth - time_width;
  const int32 elapsed_width = Width(TextFrame("Elapsed time:"));
  // If right alignment would run into the rate text, the label is pushed right instead, and the
  // time follows it below.
  const int32 elapsed_left = std::max(time_left - 10 - elapsed_width, text_left + text_width + 10);
  make(eOTWC_status_label, "STATIC", "Status:", 0, left, y, status_label_width);
  make(eOTWC_status, "STATIC", "Disconnected", 0, text_left, y, text_width);
  make(eOTWC_elapsed_label, "STATIC", "Elapsed time:", 0, elapsed_left, y, elapsed_width);
  make(eOTWC_elapsed, "STATIC", "", 0, std::max(time_left, elapsed_left + elapsed_width + 10), y, time_width);
  y += cRow + 1;
  make(eOTWC_rate_label, "STATIC", "Data rate:", 0, left, y, status_label_width);
  make(eOTWC_rate, "STATIC", "", 0, text_left, y, text_width);
  y += cRow;

  // The base keeps the controls; ours follow its indices.
  for (int i = eL2WC_count; i < eOTWC_end; i++) {
    // Catches an index for which no control was made above.
    ASSERT_TEXT(made[(size_t)i] != nullptr, "control created");
    m_own_controls.push_back(made[(size_t)i]);
  }
  // Six characters are just enough for 0x7FFD, the largest offset accepted.
  if (auto* line = qobject_cast<QLineEdit*>(Control(eOTWC_offset))) line->setMaxLength(6);

  int32 right = 0;
  for (int i = 0; i < eOTWC_end; i++) {
    // These two base controls do not count towards the width the window needs.
    if (i == eL2WC_accept_incoming || i == eL2WC_switch_to_master) continue;
    right = std::max(right, GetControlFrame(Control(i)).right);
  }
  const int32 content_width = right + 1 + 4;
  const int32 content_height = y + 4;
  m_min_width = content_width + 2 * FrameWidth();
  const int32 height = CaptionHeight() + content_height + FrameWidth();
  Rect_t frame = GetFrame();
  // Widens a frame that is too narrow but keeps a wider one, so a remembered width survives.
  if (Width(frame) < m_min_width) frame.right = frame.left + m_min_width - 1;
  frame.bottom = frame.top + height - 1;
  SetFrame(frame);
  // Minimum and maximum height are the same, so only the width can be changed by the user.
  SetMinimumSize(m_min_width, height);
  SetMaximumSize(10000, height);
}

void OTAFWUProfileWindow_t::MoveX(int index, int32 left) {
  Rect_t frame = GetControlFrame(Control(index));
  const int32 width = Width(frame);
  frame.left = left;
  frame.right = left + width - 1;
  MoveControl(Control(index), frame);
}

void OTAFWUProfileWindow_t::OnResize(const Rect_t& frame, const Rect_t& interior) {
  L2CAPWindow_t::OnResize(frame, interior);
  // SetFrame in CreateControls can bring a resize before construction is done; the layout below
  // must wait for the controls.
  if (!m_constructed) return;
  const int32 width = Width(interior);
  // The right column keeps a margin of 4: an interior width of 600 puts Remove at 521 and Save at
  // 438.
  const int32 remove_left = std::max(width - 4 - cButtonWidth, 0);
  const int32 save_left = remove_left - 8 - cButtonWidth;
  // The direction decides which column moves first: the leading one makes room before the other
  // follows.
  const bool moving_right = GetControlFrame(Control(eOTWC_remove)).left < remove_left;
  // Buttons never overlap while they move.
  if (moving_right) {
    MoveX(eOTWC_remove, remove_left);
    MoveX(eOTWC_export, remove_left);
    MoveX(eOTWC_save, save_left);
    MoveX(eOTWC_import, save_left);
  } else {
    MoveX(eOTWC_save, save_left);
    MoveX(eOTWC_import, save_left);
    MoveX(eOTWC_remove, remove_left);
    MoveX(eOTWC_export, remove_left);
  }
  MoveX(eOTWC_firmware_locate, remove_left);
  MoveX(eOTWC_config_locate, remove_left);
  // Moves only the right edge, and keeps it at least 20 beyond the left one so that a narrow
  // window cannot turn the frame inside out.
  auto stretch = [&](int index, int32 right) {
    Rect_t r = GetControlFrame(Control(index));
    r.right = std::max(r.left + 20, right);
    MoveControl(Control(index), r);
  };
  stretch(eOTWC_preset_menu, save_left - 10 - 1);
  stretch(eOTWC_firmware_path, remove_left - 6 - 1);
  stretch(eOTWC_config_path, remove_left - 6 - 1);
  // The elapsed time keeps its right edge on the Locate buttons'.
  const Rect_t time = GetControlFrame(Control(eOTWC_elapsed));
  const Rect_t rate = GetControlFrame(Control(eOTWC_rate));
  const Rect_t label = GetControlFrame(Control(eOTWC_elapsed_label));
  // The same rule as in CreateControls: aligned with the buttons, but never over the rate text and
  // the label with their gaps of 10.
  const int32 time_left = std::max(remove_left + cButtonWidth - Width(time), rate.right + 1 + 10 + Width(label) + 10);
  MoveX(eOTWC_elapsed, time_left);
  MoveX(eOTWC_elapsed_label, time_left - 10 - Width(label));
}

bool OTAFWUProfileWindow_t::PreTranslateMessage(WindowHandle_t window, QEvent* event) {
  // The base window sees the event first; navigation gets only key presses it did not use.
  if (L2CAPWindow_t::PreTranslateMessage(window, event)) return true;
  if (event->type() == QEvent::KeyPress && HandleNavigationKey(event)) return true;
  return false;
}

// ---- state and presets ------------------------------------------------------------------------
void OTAFWUProfileWindow_t::ResetStatusDisplay() {
  SetControlText(Control(eOTWC_status), "No test performed yet");
  SetControlText(Control(eOTWC_elapsed), "0:00.000");
  SetControlText(Control(eOTWC_rate), "Not yet measured");
}

void OTAFWUProfileWindow_t::LoadOwnState() {
  L2CAPWindow_t::LoadState();
  // Both options start switched off in each new window.
  SetButtonCheck(Control(eOTWC_legacy_psm), false);
  SetButtonCheck(Control(eOTWC_ack_all), false);
  DevicePreset_t preset;
  g_app.Prefs().GetOTAFWUPreset(Transport(), preset);
  ShowDeviceConfig(preset);
  // Set before the menu is filled, so that the button update inside FillDevicePresetMenu runs in
  // full.
  m_constructed = true;
  // An empty string stands for no name, as null would mean keeping the menu's text. If a preset of
  // that name is found, its stored settings replace those just shown.
  FillDevicePresetMenu(preset.Name() != nullptr ? preset.Name() : "");
}

void OTAFWUProfileWindow_t::ShowDeviceConfig(const DevicePreset_t& preset) {
  // Setting the controls can raise change events that lead back here; the flag stops the nested
  // call and keeps OnSelectionChanged from loading a preset.
  if (m_showing_preset) return;
  m_showing_preset = true;
  SetButtonCheck(Control(eOTWC_update_firmware), preset.OTAFWUUpdateFirmware());
  // A preset without a path leaves the text in the field as it is.
  if (preset.FirmwarePath() != nullptr) SetControlText(Control(eOTWC_firmware_path), preset.FirmwarePath());
  SetButtonCheck(Control(eOTWC_update_config), preset.OTAFWUUpdateConfig());
  if (preset.ConfigPath() != nullptr) SetControlText(Control(eOTWC_config_path), preset.ConfigPath());
  char offset[16];
  snprintf(offset, sizeof offset, "0x%X", (unsigned)preset.ConfigFSOffset());
  SetControlText(Control(eOTWC_offset), offset);
  UpdateConnectControls();
  m_showing_preset = false;
}

void OTAFWUProfileWindow_t::FillDevicePresetMenu(const char* name) {
  WindowHandle_t menu = Control(eOTWC_preset_menu);
  // Null keeps the name now in the menu, which must be read before the entries are deleted.
  std::string wanted = name != nullptr ? name : Text(eOTWC_preset_menu);
  // The old value is put back afterwards, so a call made while a preset is being shown does not
  // clear the flag too early.
  const bool showing = m_showing_preset;
  m_showing_preset = true;
  while (ComboBoxGetCount(menu) > 0) ComboBoxDeleteString(menu, 0);
  BTPrefs_t& prefs = g_app.Prefs();
  int selected = -1;
  for (int32 i = 0, n = prefs.CountDeviceConfigPresets(); i < n; i++) {
    std::string preset;
    if (!prefs.GetDeviceConfigPresetName(i, preset)) continue;
    // Names that cannot be read are skipped, so the menu position can differ from i and is taken
    // from the call.
    const int at = ComboBoxAddString(menu, preset.c_str());
    if (preset == wanted) selected = at;
  }
  if (selected >= 0) ComboBoxSetCurSel(menu, selected);
  // A wanted name that is no longer in the list is cleared from the menu.
  SetControlText(menu, selected >= 0 ? wanted.c_str() : "");
  m_showing_preset = showing;
  // Comes after the flag is restored; with it still set, ShowDeviceConfig would return at once.
  if (selected >= 0) LoadSelectedPreset();
  UpdateConnectControls();
}

void OTAFWUProfileWindow_t::LoadSelectedPreset() {
  const std::string name = Text(eOTWC_preset_menu);
  if (name.empty()) return;
  DevicePreset_t preset;
  // The name has no stored preset, so it is cleared and the other fields keep their values.
  if (!g_app.Prefs().GetDeviceConfigPreset(name.c_str(), preset)) {
    SetControlText(Control(eOTWC_preset_menu), "");
    UpdateConnectControls();
    return;
  }
  ShowDeviceConfig(preset);
}

bool OTAFWUProfileWindow_t::ParseOffset(uint32* value) {
  const std::string text = Text(eOTWC_offset);
  if (text.empty()) return false;
  const char* start = text.c_str();
  int base = 10;
  // With nothing after the prefix the text is taken as decimal and fails at the x. A leading zero
  // alone does not mean octal: 010 is ten.
  if (text.size() > 2 && start[0] == '0' && (start[1] == 'x' || start[1] == 'X')) {
    start += 2;
    base = 16;
  }
  // Eight digits fit into 32 bits in either base, so strtoul cannot overflow.
  if (*start == '\0' || strlen(start) > 8) return false;
  for (const char* c = start; *c != '\0'; c++)
    if (base == 16 ? !isxdigit((unsigned char)*c) : !isdigit((unsigned char)*c)) return false;
  *value = (uint32)strtoul(start, nullptr, base);
  return true;
}

// Copies the controls into the preset and returns false at the first value that is missing or
// invalid. The preset may be partly changed by then, so callers should not keep it after a
// failure. Message boxes appear only with options.report. A path that is empty but not required
// leaves the preset's earlier path in place.
bool OTAFWUProfileWindow_t::CollectDeviceConfig(DevicePreset_t& preset, const CollectOptions_t& options) {
  const bool report = options.report;
  preset.SetOTAFWUAckAllRecords(Checked(eOTWC_ack_all));
  const std::string name = Text(eOTWC_preset_menu);
  if (name.empty() && options.name_required) {
    if (report) {
      ShowMessageBox("Device Preset Name", "No device preset name has been entered.", eMBI_error, eMBB_ok);
      FocusControl(Control(eOTWC_preset_menu), true);
    }
    return false;
  }
  if (!name.empty()) preset.SetName(name.c_str());
  // The path is looked at only when its box is checked; otherwise the preset keeps the one it came
  // with.
  const bool firmware = Checked(eOTWC_update_firmware);
  preset.SetOTAFWUUpdateFirmware(firmware);
  if (firmware) {
    const std::string path = Text(eOTWC_firmware_path);
    if (!path.empty()) {
      preset.SetFirmwarePath(path.c_str());
    } else if (options.paths_required) {
      if (report) {
        ShowMessageBox("Invalid Parameter", "No firmware file has been selected.", eMBI_error, eMBB_ok);
        FocusControl(Control(eOTWC_firmware_path), true);
      }
      return false;
    }
  }
  const bool config = Checked(eOTWC_update_config);
  preset.SetOTAFWUUpdateConfig(config);
  if (config) {
    const std::string path = Text(eOTWC_config_path);
    if (!path.empty()) {
      preset.SetConfigPath(path.c_str());
    } else if (options.paths_required) {
      if (report) {
        ShowMessageBox("Invalid Parameter", "No configuration data set has been selected.", eMBI_error, eMBB_ok);
        FocusControl(Control(eOTWC_config_path), true);
      }
      return false;
    }
    uint32 offset = 0;
    // Checked whatever the options say, so a bad offset fails even a silent collection. Both 30
    // and 0x1E pass as the smallest value.
    if (!ParseOffset(&offset) || offset < 0x1E || offset > 0x7FFD) {
      if (report) {
        ShowMessageBox("Invalid Parameter", cOffsetText, eMBI_error, eMBB_ok);
        // Selects the whole text, so that typing replaces it.
        FocusAndSelect(Control(eOTWC_offset), 0, -1);
        FocusControl(Control(eOTWC_offset), true);
      }
      return false;
    }
    preset.SetConfigFSOffset((uint16)offset);
  }
  return true;
}

// Decides whether the window shows a stored preset unchanged. Paths and offset count only when
// their update is switched on, so a leftover path of a disabled part makes no difference.
bool OTAFWUProfileWindow_t::DeviceConfigsEqual(const DevicePreset_t& a, const DevicePreset_t& b) {
  if (!SameText(a.Name(), b.Name())) return false;
  if (a.OTAFWUAckAllRecords() != b.OTAFWUAckAllRecords()) return false;
  if (a.OTAFWUUpdateFirmware() != b.OTAFWUUpdateFirmware()) return false;
  if (a.OTAFWUUpdateFirmware()) {
    // Once both are known to be null or both set, testing one pointer is enough before strcmp.
    if ((a.FirmwarePath() == nullptr) != (b.FirmwarePath() == nullptr)) return false;
    if (a.FirmwarePath() != nullptr && strcmp(a.FirmwarePath(), b.FirmwarePath()) != 0) return false;
  }
  if (a.OTAFWUUpdateConfig() != b.OTAFWUUpdateConfig()) return false;
  if (a.OTAFWUUpdateConfig()) {
    if ((a.ConfigPath() == nullptr) != (b.ConfigPath() == nullptr)) return false;
    if (a.ConfigPath() != nullptr && strcmp(a.ConfigPath(), b.ConfigPath()) != 0) return false;
    if (a.ConfigFSOffset() != b.ConfigFSOffset()) return false;
  }
  return true;
}

void OTAFWUProfileWindow_t::SaveState() {
  BTPrefs_t& prefs = g_app.Prefs();
  prefs.SetOTAFWUProfileWindowRect(Transport(), GetFrame());
  L2CAPWindow_t::SaveState();
  DevicePreset_t preset;
  // Starting from the stored preset keeps settings that have no control in this window.
  prefs.GetOTAFWUPreset(Transport(), preset);
  // Empty options: no name or path is required and no message box is shown.
  if (CollectDeviceConfig(preset, {})) {
    prefs.SetOTAFWUPreset(Transport(), preset);
    return;
  }
  // Only an invalid offset fails here: the paths are kept all the same.
  prefs.GetOTAFWUPreset(Transport(), preset);
  bool added = false;
  const std::string firmware = Text(eOTWC_firmware_path);
  // Fills a path in only where the stored preset has none; an existing one is not replaced. The
  // preferences are written only if something was added.
  if (preset.FirmwarePath() == nullptr && Checked(eOTWC_update_firmware) && !firmware.empty()) {
    preset.SetFirmwarePath(firmware.c_str());
    added = true;
  }
  const std::string config = Text(eOTWC_config_path);
  if (preset.ConfigPath() == nullptr && Checked(eOTWC_update_config) && !config.empty()) {
    preset.SetConfigPath(config.c_str());
    added = true;
  }
  if (added) prefs.SetOTAFWUPreset(Transport(), preset);
}

void OTAFWUProfileWindow_t::SaveDevicePreset() {
  DevicePreset_t collected;
  // This first pass only checks the input, tells the user about a bad offset and supplies the name
  // for the dialog. The preset to save is filled further down.
  if (!CollectDeviceConfig(collected, {.report = true})) return;
  BTPrefs_t& prefs = g_app.Prefs();
  SaveDevicePresetDialog_t dialog(prefs);
  const char* entered = dialog.Run(collected.Name() != nullptr ? collected.Name() : "");
  if (entered == nullptr) return;
  const std::string name = entered;
  // A saved preset keeps its other (download) settings.
  DevicePreset_t preset;
  // The base is the preset stored under the entered name, else the one under the menu's name, else
  // the template. Saving under a new name thus copies the old preset's other settings.
  if (!prefs.GetDeviceConfigPreset(name.c_str(), preset) &&
      !(collected.Name() != nullptr && prefs.GetDeviceConfigPreset(collected.Name(), preset)))
    preset.ApplyOTATemplate();
  // The same controls passed the check above, so nothing needs to be reported here.
  CollectDeviceConfig(preset, {});
  // Must follow the collection, which puts the menu's name into the preset.
  preset.SetName(name.c_str());
  prefs.AddDeviceConfigPreset(preset, 0);
  // Selects the saved name and loads it back, which also updates the Save and Export buttons.
  FillDevicePresetMenu(name.c_str());
  prefs.SavePreferences();
}

void OTAFWUProfileWindow_t::RemoveDevicePreset() {
  const std::string name = Text(eOTWC_preset_menu);
  BTPrefs_t& prefs = g_app.Prefs();
  // Text typed into the menu may name no stored preset; then there is nothing to remove.
  if (name.empty() || !prefs.DeviceConfigPresetExists(name.c_str())) return;
  char text[512];
  snprintf(text, sizeof text, "The device configuration preset named \"%s\" will be permanently removed.",
           name.c_str());
  if (ShowMessageBox("Remove Device Configuration Preset", text, eMBI_warning, eMBB_ok_cancel) != eMBA_ok) return;
  // The menus are not refilled here; that is left to the callback set in RegisterOTAFWUWindows.
  prefs.RemoveDeviceConfigPreset(name.c_str());
}

std::string OTAFWUProfileWindow_t::PathKey() {
  const std::string name = Text(eOTWC_preset_menu);
  // Folders are remembered per preset name. Without a name the transport is used, behind a prefix
  // that keeps it apart from ordinary preset names.
  return !name.empty() ? name : std::string("#!#!ot#!#!") + Transport();
}

std::string OTAFWUProfileWindow_t::InitialFilePath(bool firmware) {
  const std::string text = Text(firmware ? eOTWC_firmware_path : eOTWC_config_path);
  std::string folder;
  // The folder of the path in the field comes first if it exists, then the remembered one, then an
  // empty string.
  if (!text.empty() && success(FindExistingFolder(text.c_str(), folder))) return folder;
  const std::string key = PathKey();
  const char* remembered =
      firmware ? g_app.Prefs().GetLastFirmwarePath(key.c_str()) : g_app.Prefs().GetLastConfigPath(key.c_str());
  return remembered != nullptr ? remembered : "";
}

void OTAFWUProfileWindow_t::Locate(bool firmware) {
  FileDialogRequest_t request;
  request.owner = WindowHandle();
  // Only firmware has a single file type; the configuration filter offers several, so no extension
  // is set for it.
  if (firmware) request.default_extension = "hex";
  request.filters = ParseFileDialogFilter(firmware ? cFirmwareFilter : cConfigFilter);
  request.initial_folder = InitialFilePath(firmware);
  std::string chosen;
  // A cancelled dialog leaves the field and the remembered folder unchanged.
  if (!SafeFileDialog_t(request).Run(chosen)) return;
  SetControlText(Control(firmware ? eOTWC_firmware_path : eOTWC_config_path), chosen.c_str());
  std::string folder;
  if (!success(FindExistingFolder(chosen.c_str(), folder))) return;
  const std::string key = PathKey();
  if (firmware)
    g_app.Prefs().SetLastFirmwarePath(key.c_str(), folder.c_str());
  else
    g_app.Prefs().SetLastConfigPath(key.c_str(), folder.c_str());
}

// ---- controls' events --------------------------------------------------------------------------
void OTAFWUProfileWindow_t::UpdateConnectControls() {
  L2CAPWindow_t::UpdateConnectControls();
  if (!m_constructed) return;
  DevicePreset_t collected;
  // Save stays enabled when collecting fails. Pressing it then either reports the bad offset or
  // asks for the missing name in the dialog.
  bool save = !CollectDeviceConfig(collected, {.name_required = true});
  BTPrefs_t& prefs = g_app.Prefs();
  if (!save) {
    DevicePreset_t stored;
    // Otherwise Save is enabled only if the preset is not stored yet or differs from what is
    // stored.
    save = !prefs.GetDeviceConfigPreset(collected.Name(), stored) || !DeviceConfigsEqual(stored, collected);
  }
  Control(eOTWC_save)->setEnabled(save);
  // The opposite of Save: export is offered only while the window matches a stored preset.
  Control(eOTWC_export)->setEnabled(!save);
  const std::string name = Text(eOTWC_preset_menu);
  Control(eOTWC_remove)->setEnabled(!name.empty() && prefs.DeviceConfigPresetExists(name.c_str()));
  Control(eOTWC_firmware_path)->setEnabled(Checked(eOTWC_update_firmware));
  Control(eOTWC_config_path)->setEnabled(Checked(eOTWC_update_config));
  Control(eOTWC_offset)->setEnabled(Checked(eOTWC_update_config));
}

bool OTAFWUProfileWindow_t::OnButtonClicked(WindowHandle_t control, int id) {
  switch (id - cFirstId) {
    case eOTWC_save:
      SaveDevicePreset();
      break;
    case eOTWC_remove:
      RemoveDevicePreset();
      break;
    case eOTWC_import:
      g_app.Prefs().ImportDeviceConfigPresets(this);
      break;
    case eOTWC_export:
      g_app.Prefs().ExportDeviceConfigPresets();
      break;
    case eOTWC_firmware_locate:
      Locate(true);
      break;
    case eOTWC_config_locate:
      Locate(false);
      break;
    default:
      break;
  }
  // Runs for check boxes too, since they decide which fields are enabled and whether the preset
  // has changed.
  UpdateConnectControls();
  return L2CAPWindow_t::OnButtonClicked(control, id);
}

bool OTAFWUProfileWindow_t::OnSelectionChanged(WindowHandle_t control, int id, int index) {
  // Selections raised while the menu is being filled are ignored, as is an index below 0, which
  // means no entry.
  if (id - cFirstId == eOTWC_preset_menu && !m_showing_preset && index >= 0) {
    std::string name;
    ComboBoxGetItemText(Control(eOTWC_preset_menu), index, name);
    DevicePreset_t preset;
    if (g_app.Prefs().GetDeviceConfigPreset(name.c_str(), preset)) ShowDeviceConfig(preset);
  }
  UpdateConnectControls();
  return L2CAPWindow_t::OnSelectionChanged(control, id, index);
}

bool OTAFWUProfileWindow_t::OnEditChanged(WindowHandle_t control, int id) {
  // Any edit can make the settings differ from the stored preset or turn the typed name into an
  // existing one.
  UpdateConnectControls();
  return L2CAPWindow_t::OnEditChanged(control, id);
}

void OTAFWUProfileWindow_t::TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) {
  L2CAPWindow_t::TransportProtocolChanged(protocol, uart_rx_held_low);
  // The title is rebuilt with the protocol's settings for serial transports only.
  if (!IsSerialIdentifier(Transport())) return;
  const bool hci = HCIActive();
  // The baud rate is passed as 0 while HCI is not active.
  const uint32 baud = hci ? protocol.BaudRate() : 0;
  const std::string title = BuildWindowTitle(cTool, Transport(), hci, baud, protocol.FlowControl(), protocol.Slip());
  std::string current;
  GetTitle(current);
  if (title != current) SetTitle(title.c_str());
}

// ---- the update ------------------------------------------------------------------------------
bool OTAFWUProfileWindow_t::PrepareUpdate() {
  // Earlier material is dropped first, so that every failing return leaves the pointer null.
  delete m_pending_update;
  m_pending_update = nullptr;
  DevicePreset_t preset;
  // The template goes in first; the values from the controls are then laid over it.
  preset.ApplyOTATemplate();
  if (!CollectDeviceConfig(preset, {.paths_required = true, .report = true})) return false;
  if (!preset.OTAFWUUpdateFirmware() && !preset.OTAFWUUpdateConfig()) {
    ShowMessageBox("No Update Specified", "Neither update firmware nor update\nconfiguration data is selected.",
                   eMBI_error, eMBB_ok);
    return false;
  }
  auto* operation = new DownloadOperation_t(preset);
  operation->SetUserInteractive(true);
  std::string text;
  const status_t status = operation->Load(preset.DLARMMode(), true, Transport(), &text);
  if (!success(status)) {
    delete operation;
    // Load may fail without a text of its own; the general text for the status is shown then.
    if (text.empty()) text = StatusText(status);
    ShowMessageBox("Update Failed", text.c_str(), eMBI_error, eMBB_ok);
    return false;
  }
  // The window owns the operation until StartUpdate hands it over or the connection fails.
  m_pending_update = operation;
  return true;
}

bool OTAFWUProfileWindow_t::Connect(const char* service) {
  // The files are loaded before the channel is opened, so an unusable file is reported without
  // connecting at all.
  if (!PrepareUpdate()) return false;
  // Set before the base class connects, so it is in place whenever ChannelStateChanged reports the
  // channel.
  m_update_on_connect = true;
  // The service comes from the legacy check box and not from the argument.
  const bool connected = L2CAPWindow_t::Connect(Checked(eOTWC_legacy_psm) ? "OTAFWU-Legacy" : "OTAFWU");
  if (!connected) {
    delete m_pending_update;
    m_pending_update = nullptr;
  }
  return connected;
}

// Reads the device field in one of two forms. On success either *handle is 0 or more and bd_addr
// is untouched, or *handle is -1 and bd_addr holds six bytes. Callers tell the two apart by the
// sign.
bool OTAFWUProfileWindow_t::DeviceBytes(uint8* bd_addr, int32* handle) {
  const std::string text = Text(eL2WC_device);
  *handle = -1;
  // Entry 1 of the connection type menu is the device address; other entries are read as a handle.
  if (ComboBoxGetCurSel(Control(eL2WC_connect_type)) != 1) {
    const int32 value = ParseL2CAPHandleText(text);
    // Handles must fit into 12 bits.
    if (value < 0 || value > 0x0FFF) return false;
    *handle = value;
    return true;
  }
  if (!IsL2CAPBDAddrText(text)) return false;
  // The text has the most significant byte first and the array the least: the first pair of digits
  // goes to bd_addr[5], the last to bd_addr[0].
  for (int i = 0; i < 6; i++) bd_addr[5 - i] = (uint8)strtoul(text.substr((size_t)i * 2, 2).c_str(), nullptr, 16);
  return true;
}

void OTAFWUProfileWindow_t::StartUpdate() {
  if (m_pending_update == nullptr) return;
  DownloadOperation_t* operation = m_pending_update;
  // Cleared before anything else happens, so the window cannot delete an operation that the
  // message now owns.
  m_pending_update = nullptr;
  uint8 bd_addr[6];
  int32 handle = -1;
  if (!DeviceBytes(bd_addr, &handle)) {
    // No message was made to take the operation over, so it is deleted here.
    delete operation;
    return;
  }
  // The material belongs to the message from here on.
  if (handle >= 0)
    AppLink().PostServerMessage(new OTAFWUStartMessage_t(Transport(), (uint16)handle, operation));
  else
    AppLink().PostServerMessage(new OTAFWUStartMessage_t(Transport(), bd_addr, operation));
}

void OTAFWUProfileWindow_t::RequestUpdateState() {
  // Clears the figures of the earlier link, which would otherwise stand until a report for this
  // one arrives.
  ResetStatusDisplay();
  uint8 bd_addr[6];
  int32 handle = -1;
  if (!DeviceBytes(bd_addr, &handle)) return;
  // With an address the handle argument is just a filler 0; NewOTAFWUStateRequest ignores it when
  // bd_addr is not null.
  AppLink().PostServerMessage(
      NewOTAFWUStateRequest(Transport(), (uint16)(handle >= 0 ? handle : 0), handle >= 0 ? nullptr : bd_addr));
}

void OTAFWUProfileWindow_t::ChannelStateChanged(bool connecting, bool connected) {
  // Neither connecting nor connected means the attempt failed or the channel closed, so the loaded
  // material is of no more use.
  if (!connecting && !connected) {
    delete m_pending_update;
    m_pending_update = nullptr;
    m_update_on_connect = false;
    return;
  }
  // Still connecting: the material and the flag are kept for the next call.
  if (!connected) return;
  // Only a channel opened through this window's Connect starts an update; for any other the window
  // just asks how far a running one has come.
  if (m_update_on_connect)
    StartUpdate();
  else
    RequestUpdateState();
  m_update_on_connect = false;
}

void OTAFWUProfileWindow_t::ConnectionIdentityChanged() {
  // The window now stands for another connection, which must not receive the update meant for the
  // earlier one.
  m_update_on_connect = false;
  if (Connected()) RequestUpdateState();
}

std::string OTAFWUProfileWindow_t::ElapsedText(uint32 ms) {
  char text[32];
  // Minutes run on past 59, as there is no hour field: 3723004 ms reads 62:03.004.
  snprintf(text, sizeof text, "%d:%02d.%03d", (int)(ms / 60000), (int)((ms / 1000) % 60), (int)(ms % 1000));
  return text;
}

std::string OTAFWUProfileWindow_t::RateText(uint32 r) {
  char text[64];
  // Still in hundredths, rounded down: 12345 reads 123.45 KBit/sec (15.43 KByte/sec).
  const uint32 bytes = r / 8;
  snprintf(text, sizeof text, "%d.%02d KBit/sec (%d.%02d KByte/sec)", (int)(r / 100), (int)(r % 100),
           (int)(bytes / 100), (int)(bytes % 100));
  return text;
}

// Shows a report only if it concerns the device in the window's field, since reports of other
// links can arrive too. The field is compared by handle or by address, depending on the connection
// type.
void OTAFWUProfileWindow_t::UpdateStatus(uint16 handle, const uint8* bd_addr, bool completed, status_t status,
                                         uint8 percent, uint32 elapsed_ms, uint32 rate_100) {
  const std::string device = Text(eL2WC_device);
  if (ComboBoxGetCurSel(Control(eL2WC_connect_type)) != 1) {
    if (ParseL2CAPHandleText(device) != (int32)handle) return;
  } else {
    char text[16];
    // Puts the least-significant-first bytes into the order of the typed text, so that the two can
    // be compared.
    snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", bd_addr[5], bd_addr[4], bd_addr[3], bd_addr[2], bd_addr[1],
             bd_addr[0]);
    if (!SameIgnoringCase(text, device)) return;
  }
  // A negative status shows the error text whether or not the update is marked completed; success
  // needs both the completed mark and a status of 0 or more.
  char line[64];
  if (completed && status >= 0)
    snprintf(line, sizeof line, "Firmware update successful");
  else if (status < 0)
    snprintf(line, sizeof line, "Error at %d%%", (int)percent);
  else
    snprintf(line, sizeof line, "%d%% complete", (int)percent);
  SetControlText(Control(eOTWC_status), line);
  SetControlText(Control(eOTWC_elapsed), ElapsedText(elapsed_ms).c_str());
  SetControlText(Control(eOTWC_rate), RateText(rate_100).c_str());
  if (status < 0 && !g_failure_box_shown) {
    // Set while the box is open, because further failure reports may arrive before the user closes
    // it and would stack up more boxes. The flag is shared by all update windows.
    g_failure_box_shown = true;
    ShowMessageBox("Firmware Update Error", StatusText(status, "Over-the-air firmware update failed.  Error: ").c_str(),
                   eMBI_error, eMBB_ok);
    g_failure_box_shown = false;
  }
}

void OTAFWUProfileWindow_t::HandleNotification(const AsynchMessage_t& message) {
  // Everything but the status report belongs to the base window.
  if (message.MessageCode() != eWMSG_otafwu_status) {
    L2CAPWindow_t::HandleNotification(message);
    return;
  }
  int32 size = 0;
  const uint8* bd_addr = message.CountBYTEARRAY('bdad') > 0 ? message.GetBYTEARRAY('bdad', size, 0) : nullptr;
  static const uint8 c_no_address[6] = {};
  // UpdateStatus reads six bytes without a check, so a missing address or one of another size is
  // replaced by a six-byte array.
  if (bd_addr == nullptr || size != 6) bd_addr = c_no_address;
  UpdateStatus(message.GetUINT16('conH', 0), bd_addr, message.GetBOOL('comp', 0), message.GetINT32('stat', 0),
               message.GetUINT8('perc', 0), message.GetUINT32('tmms', 0), message.GetUINT32('r100', 0));
}
