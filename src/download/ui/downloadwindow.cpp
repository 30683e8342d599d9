// The download window's face: its controls, a preset shown in them and
// collected from them with every check, the enabling rules, the preset
// buttons, the Locate dialogs with the remembered folders and the settings
// it stores.
#include "download/ui/downloadwindow.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "btapp/apptitles.h"
#include "btapp/btapp.h"
#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/bttransportusb.h"
#include "btprotocol/transportidentifier.h"
#include "download/ui/downloadwindowsupport.h"
#include "download/ui/manualdownloadwindow.h"
#include "prefs/ui/presetdialogs.h"
#include "win32support/assertsupport.h"
#include "win32support/ui/filedialogs.h"

namespace {

// Turns the window's controls into a device preset and back, and keeps their enabled state in
// step. ShowPreset fills the controls from a preset; CollectDeviceConfig reads them back through a
// fixed chain of steps that share one Collection_t. UpdateControls runs that collection silently
// after changes to decide whether Save or Export applies, then works out which controls make sense
// for the chosen modes. The flags m_building and m_showing_preset hold back these reactions while
// code, not the user, is filling the controls.
constexpr const char* cTool = "Download";
constexpr const char* cInvalid = "Invalid Parameter";
constexpr int32 cRow = 26;
constexpr const char* cConfigFilter =
    "Config Data Files (*.cgs;*.cgr)|*.cgs;*.cgr|Config Data Source (*.cgs)|*.cgs|Config Data Release "
    "(*.cgr)|*.cgr||";
constexpr const char* c8051ConfigFilter =
    "Config Data Files (*.cgs;*.cgr)|*.cgs;*.cgr|Config Data Source (*.cgs)|*.cgs|Config Data Release "
    "(*.cgr)|*.cgr|Hex Files (*.hex)|*.hex||";
constexpr const char* cHexFilter = "Hex Files (*.hex)|*.hex||";

std::string Format(const char* format, uint32 value) {
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A code without a row in the table gives null, so callers meet null for a code the table lacks.
const char* CrystalLabelOf(int32 code) {
  for (const DLCrystalRow_t& row : c_dl_crystal_presets)
    if (row.code == code) return row.name;
  return nullptr;
}

// "26.0000" shows as "26", "19.2000" as "19.2".
std::string CrystalText(uint32 mhz_x10000) {
  char text[32];
  // Works in whole ten-thousandths to avoid floating point: 192000 gives 19 and 2000, printed as
  // "19.2000". The four-digit padding keeps small fractions right, so 260125 prints as "26.0125"
  // and 260005 as "26.0005".
  std::snprintf(text, sizeof text, "%d.%04d", (int)(mhz_x10000 / 10000), (int)(mhz_x10000 % 10000));
  std::string s = text;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The point stops the removal of zeros, so those of the whole part survive: 100000 becomes
  // "10.0000", then "10." and finally "10", not "1".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Decimal digits with at most one point and at most four digits after it.
bool ParseMHz(const std::string& text, uint32& mhz_x10000) {
  // The result is written only on success, so a caller's value is untouched when the text is
  // refused.
  if (text.empty()) return false;
  uint64 whole = 0;
  uint32 fraction = 0;
  int decimals = 0;
  bool point = false;
  bool digits = false;
  for (char c : text) {
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (point) {
        if (++decimals > 4) return false;
        fraction = fraction * 10 + (uint32)(c - '0');
      } else {
        whole = whole * 10 + (uint64)(c - '0');
        // Checked after each digit, so a long row of digits cannot overflow. The largest accepted
        // text gives 100000 * 10000 + 9999, which still fits in 32 bits.
        if (whole > 100000) return false;
      }
    } else {
      return false;
    }
  }
  // Refuses a lone point. A point with digits on just one side passes, as in "26." or ".5".
  if (!digits) return false;
  // Brings the fraction to four digits. For "19.2" the loop above leaves whole 19, fraction 2 and
  // one decimal; three rounds make the fraction 2000 and the result 192000.
  for (int i = decimals; i < 4; ++i) fraction *= 10;
  mhz_x10000 = (uint32)(whole * 10000 + fraction);
  return true;
}

// The charger configuration's length depends on the device the minidriver is for.
bool MinidriverNames2163(DevicePreset_t& preset) {
  for (const char* transport : {"com1@115200", "com1@115200nfc", "usb"}) {
    const char* path = preset.DLMinidriverPath(transport);
    // The first transport name that has a path decides, and the later ones are not looked at.
    // Without a path under these names the answer is false, which selects the longer charger
    // length in CheckSectionsApart.
    if (path != nullptr) return std::strstr(path, "2163") != nullptr;
  }
  return false;
}

}  // namespace

// ---- Building ----------------------------------------------------------------------------

MDIChildWindow_t::CreateInfo_t DownloadWindow_t::MakeInfo(const char* transport) {
  // Static because info.title is set from its c_str(): a local string would be gone once the
  // function returns. The next call replaces the text, so the result is meant to be used at once.
  static std::string s_title;
  s_title = BuildWindowTitle(cTool, transport, false, 0, true, false);
  CreateInfo_t info;
  info.title = s_title.c_str();
  info.window_class_name = "Download Window";
  info.frame = g_app.Prefs().GetDownloadWindowRect(transport);
  info.icon_id = kMainIconId;
  return info;
}

DownloadWindow_t::DownloadWindow_t(const char* transport, const char* features)
    : BTToolWindow_t(eTWK_download, MakeInfo(transport), transport, features) {
  g_hDLWindowToClose = nullptr;
  SetUserInteractive(true);
  CreateControls();
  for (uint8 i = 0; i < 7; i++) {
    // The row numbers of these lists are stored in the preset as codes and read back as rows,
    // without a lookup. That works only while a table's order matches its codes, which the
    // assertions in these five loops check.
    ASSERT_TEXT(c_dl_read_write_modes[i].code == i, "c_dl_read_write_modes[rwm].index == rwm");
    ComboBoxAddString(Control(eDLC_read_write_list), c_dl_read_write_modes[i].name);
  }
  for (uint8 i = 0; i < 3; i++) {
    ASSERT_TEXT(c_dl_write_verify_modes[i].code == i, "c_dl_write_verify_modes[wvm].index == wvm");
    ComboBoxAddString(Control(eDLC_write_verify_list), c_dl_write_verify_modes[i].name);
  }
  for (uint8 i = 0; i < 4; i++) {
    ASSERT_TEXT(c_dl_sector_erase_modes[i].code == i, "c_dl_sector_erase_modes[sem].index == sem");
    ComboBoxAddString(Control(eDLC_sector_erase_list), c_dl_sector_erase_modes[i].name);
  }
  for (uint8 i = 0; i < 4; i++) {
    ASSERT_TEXT(c_dl_firmware_targeting_modes[i].code == i, "c_dl_firmware_targeting_modes[ftm].index == ftm");
    ComboBoxAddString(Control(eDLC_firmware_targeting), c_dl_firmware_targeting_modes[i].name);
  }
  for (uint8 i = 0; i < 13; i++) {
    ASSERT_TEXT(c_dl_config_targeting_modes[i].code == i, "c_dl_config_targeting_modes[ctm].index == ctm");
    ComboBoxAddString(Control(eDLC_config_targeting), c_dl_config_targeting_modes[i].name);
  }
  for (const DLCrystalRow_t& row : c_dl_crystal_presets) ComboBoxAddString(Control(eDLC_crystal_combo), row.name);
  SetControlText(Control(eDLC_error_edit), "0");
  BTPrefs_t& prefs = g_app.Prefs();
  // Rates are added as plain decimal text because CollectAddressAndSerialControl parses the box's
  // text, whether it was picked here or typed.
  for (int32 i = 0; i < prefs.CountBaudRates(); ++i)
    ComboBoxAddString(Control(eDLC_baud_combo), std::to_string(prefs.GetBaudRate(i)).c_str());
  // The list shows the speed in kHz, but the preset stores the row's code. CollectConfig and
  // ShowPreset therefore go through the table in both directions.
  for (const DLSpeedRow_t& row : c_dl_eeprom_access_speeds)
    ComboBoxAddString(Control(eDLC_eeprom_list), std::to_string(row.khz).c_str());
  for (const DLOptionRow_t& row : c_dl_fixed_bd_addr_flags)
    ComboBoxAddString(Control(eDLC_fixed_bd_addr_list), row.name);

  DevicePreset_t preset;
  // The window's own last preset is shown first. If its name is also in the list of stored
  // presets, UpdatePresetList then shows the stored one over it, so the stored version wins.
  prefs.GetDownloadWindowPreset(Transport(), preset);
  ShowPreset(preset);
  UpdatePresetList(preset.Name());
  // UpdateControls returns at once while this is set, so the half-filled controls are not
  // collected. It must be cleared before the call below, which brings the enabled states into line
  // for the first time.
  m_building = false;
  m_release_config_state_machine = nullptr;
  UpdateControls();
  ShowStatus(DownloadStatus_t{});
  g_app.EnableReleaseConfigMenuItem(true);
  g_app.EnableBurnImageMenuItem(true);
  BTUSBIOHandler_t::SetDownloadUsesBulkPipe(false);
}

void DownloadWindow_t::CreateControls() {
  WindowHandle_t client = WindowHandle();
  // Controls are found by their eDLC position, so the vector gets its full size before the first
  // one is made and can be filled in whatever order the layout needs.
  m_controls.assign(eDLC_count, nullptr);
  auto make = [&](int position, const char* kind, const char* text, uint32 style, int32 x, int32 y, int32 width,
                  int32 height = cRow - 4) {
    // The child id is 1000 plus the position, but the event handlers compare window handles and do
    // not rely on it.
    m_controls[(size_t)position] =
        CreateControlWindow(kind, text, WS_VISIBLE | style, 0, x, y, width, height, client, 1000 + position);
  };
  const uint32 check = WS_TABSTOP | BS_AUTOCHECKBOX;
  const uint32 edit = WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
  const uint32 list = WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
  const uint32 combo = WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN;
  const uint32 push = WS_TABSTOP | BS_PUSHBUTTON;
  int32 y = 8;
  make(eDLC_protocol_active, "BUTTON", "Download protocol active", check, 8, y, 190);
  make(eDLC_status_label, "STATIC", "Status:", 0, 210, y + 3, 50);
  make(eDLC_status, "STATIC", "", 0, 262, y + 3, 600);
  y += cRow + 2;
  make(eDLC_preset_label, "STATIC", "Device configuration:", 0, 8, y + 3, 130);
  make(eDLC_preset_list, "COMBOBOX", "", list, 140, y, 300, 200);
  make(eDLC_save, "BUTTON", "Save", push, 450, y, 60);
  make(eDLC_remove, "BUTTON", "Remove", push, 513, y, 60);
  make(eDLC_import, "BUTTON", "Import", push, 576, y, 60);
  make(eDLC_export, "BUTTON", "Export", push, 639, y, 60);
  y += cRow + 2;
  make(eDLC_read_write_list, "COMBOBOX", "", list, 8, y, 160, 200);
  make(eDLC_write_verify_list, "COMBOBOX", "", list, 176, y, 140, 200);
  make(eDLC_max_write_label, "STATIC", "Max write size:", 0, 326, y + 3, 90);
  make(eDLC_max_write_edit, "EDIT", "", edit, 418, y, 50);
  make(eDLC_sector_erase_list, "COMBOBOX", "", list, 478, y, 221, 200);
  y += cRow + 2;
  make(eDLC_manual_mode, "BUTTON", "Manual mode (minidriver exec) ", check, 8, y, 230);
  make(eDLC_execute, "BUTTON", "Execute", push, 478, y, 95);
  make(eDLC_manual_button, "BUTTON", "Manual read/write", push, 579, y, 120);
  y += cRow - 2;
  // Keeps this row free for the USB check box, which is made near the end of the function at this
  // height.
  const int32 usb_y = y;
  y += cRow + 4;

  // "Setup" on the left, the three file groups on the right.
  const int32 top = y;
  make(eDLC_setup_group, "BUTTON", "Setup", BS_GROUPBOX, 8, top, 340, 256);
  int32 sy = top + 18;
  make(eDLC_dtr_reset, "BUTTON", "Initially reset device with DTR strobe", check, 18, sy, 300);
  sy += cRow;
  make(eDLC_post_reset_label, "STATIC", "Post reset delay:", 0, 36, sy + 3, 110);
  make(eDLC_post_reset_edit, "EDIT", "", edit, 150, sy, 60);
  make(eDLC_post_reset_unit, "STATIC", "ms", 0, 216, sy + 3, 30);
  sy += cRow;
  make(eDLC_autobaud, "BUTTON", "Autobaud ", check, 18, sy, 300);
  sy += cRow;
  make(eDLC_autobaud_repeat, "BUTTON", "Repeat until launch announcement", check, 36, sy, 290);
  sy += cRow;
  make(eDLC_repeat_delay_label, "STATIC", "Delay:", 0, 54, sy + 3, 90);
  make(eDLC_repeat_delay_edit, "EDIT", "", edit, 150, sy, 60);
  make(eDLC_repeat_delay_unit, "STATIC", "ms", 0, 216, sy + 3, 30);
  sy += cRow;
  make(eDLC_wait_launch, "BUTTON", "Wait for launch announcement", check, 18, sy, 300);
  sy += cRow;
  make(eDLC_reprogram_if_pll, "BUTTON", "Reprogram IF_PLL", check, 18, sy, 300);

  const int32 rx = 356;
  const int32 rw = 508;
  int32 ry = top;
  make(eDLC_minidriver_group, "BUTTON", "", BS_GROUPBOX, rx, ry, rw, 58);
  make(eDLC_minidriver_check, "BUTTON", "Download minidriver ", check, rx + 10, ry + 8, 200);
  make(eDLC_minidriver_edit, "EDIT", "", edit, rx + 10, ry + 32, rw - 98);
  make(eDLC_minidriver_locate, "BUTTON", "Locate", push, rx + rw - 82, ry + 31, 72);
  ry += 62;
  make(eDLC_firmware_group, "BUTTON", "", BS_GROUPBOX, rx, ry, rw, 58);
  make(eDLC_firmware_check, "BUTTON", "Download firmware ", check, rx + 10, ry + 8, 160);
  make(eDLC_firmware_targeting, "COMBOBOX", "", list, rx + 175, ry + 6, rw - 185, 200);
  make(eDLC_firmware_edit, "EDIT", "", edit, rx + 10, ry + 32, rw - 98);
  make(eDLC_firmware_locate, "BUTTON", "Locate", push, rx + rw - 82, ry + 31, 72);
  ry += 62;
  make(eDLC_config_group, "BUTTON", "", BS_GROUPBOX, rx, ry, rw, 134);
  make(eDLC_config_check, "BUTTON", "Download configuration record ", check, rx + 10, ry + 8, 230);
  make(eDLC_config_edit, "EDIT", "", edit, rx + 10, ry + 32, rw - 98);
  make(eDLC_config_locate, "BUTTON", "Locate", push, rx + rw - 82, ry + 31, 72);
  make(eDLC_config_targeting, "COMBOBOX", "", list, rx + 10, ry + 58, 180, 200);
  make(eDLC_ss_label, "STATIC", "SS location:", 0, rx + 10, ry + 85, 80);
  make(eDLC_ss_edit, "EDIT", "", edit, rx + 92, ry + 82, 84);
  make(eDLC_ds_label, "STATIC", "DS location:", 0, rx + 180, ry + 85, 76);
  make(eDLC_ds_edit, "EDIT", "", edit, rx + 256, ry + 82, 80);
  make(eDLC_fs_label, "STATIC", "FS offset:", 0, rx + 10, ry + 109, 80);
  make(eDLC_fs_edit, "EDIT", "", edit, rx + 92, ry + 106, 84);
  // The configuration group is 134 high, so 140 leaves a gap of 6 before the next group.
  y = ry + 140;

  make(eDLC_static_group, "BUTTON", "", BS_GROUPBOX, 8, y, 856, 150);
  int32 gy = y + 10;
  make(eDLC_static_check, "BUTTON", "Include static section ", check, 18, gy, 165);
  make(eDLC_from_burn_image, "BUTTON", "From burn image ", check, 196, gy, 150);
  make(eDLC_omit_rf_pll, "BUTTON", "Omit RF_PLL (65 nm radio) ", check, 350, gy, 220);
  make(eDLC_charger, "BUTTON", "Include charger config ", check, 586, gy, 200);
  gy += cRow + 2;
  // Three columns of label and field.
  auto cell = [&](int label, const char* text, int field, const char* kind, uint32 style, int column, int32 row_y,
                  int32 field_width = 110) {
    // Columns are 282 apart and a field starts 160 after its label: column 2 has its label at 18 +
    // 564 = 582 and its field at 742.
    const int32 x = 18 + column * 282;
    make(label, "STATIC", text, 0, x, row_y + 3, 160);
    make(field, kind, "", style, x + 160, row_y, field_width, std::strcmp(kind, "COMBOBOX") == 0 ? 200 : cRow - 4);
  };
  cell(eDLC_dfu_label, "DFUKey:", eDLC_dfu_edit, "EDIT", edit, 0, gy);
  cell(eDLC_crystal_label, "Crystal frequency (MHz):", eDLC_crystal_combo, "COMBOBOX", combo, 2, gy, 112);
  cell(eDLC_error_label, "Error (PPM):", eDLC_error_edit, "EDIT", edit, 1, gy);
  gy += cRow;
  cell(eDLC_power_label, "Output power adjust:", eDLC_power_edit, "EDIT", edit, 0, gy);
  cell(eDLC_impedance_label, "Impedance match tuning:", eDLC_impedance_edit, "EDIT", edit, 1, gy);
  cell(eDLC_vs_label, "VS location:", eDLC_vs_edit, "EDIT", edit, 2, gy);
  gy += cRow;
  cell(eDLC_vs_length_label, "VS length:", eDLC_vs_length_edit, "EDIT", edit, 0, gy);
  cell(eDLC_remote_count_label, "Remote device count:", eDLC_remote_count_edit, "EDIT", edit, 1, gy);
  cell(eDLC_bd_addr_label, "BD_ADDR:", eDLC_bd_addr_edit, "EDIT", edit, 2, gy);
  gy += cRow;
  cell(eDLC_fixed_bd_addr_label, "Fixed BD_ADDR:", eDLC_fixed_bd_addr_list, "COMBOBOX", list, 0, gy);
  cell(eDLC_eeprom_label, "EEPROM access speed:", eDLC_eeprom_list, "COMBOBOX", list, 1, gy);
  cell(eDLC_baud_label, "Serial control baud rate:", eDLC_baud_combo, "COMBOBOX", combo, 2, gy);
  y += 156;
  make(eDLC_usb_bulk, "BUTTON", "USB bulk pipe  ", check, 8, usb_y, 230);
  // A BD_ADDR is six bytes, so twelve hex digits. CollectAddressAndSerialControl accepts exactly
  // this length.
  if (auto* line = qobject_cast<QLineEdit*>(Control(eDLC_bd_addr_edit))) line->setMaxLength(12);
  // Moves the group boxes beneath their sibling widgets, so that a box does not cover the controls
  // placed within its frame or take their clicks.
  for (int group : {eDLC_setup_group, eDLC_minidriver_group, eDLC_firmware_group, eDLC_config_group, eDLC_static_group})
    Control(group)->lower();
  // Catches a position added to the enumeration without a control made for it here; Enable and the
  // rest use these handles without a null check.
  for (int i = 0; i < eDLC_count; i++) ASSERT_TEXT(m_controls[(size_t)i] != nullptr, "control created");
  // The widest groups end at 864, which is 8 + 856 for the static section and 356 + 508 for the
  // file groups; 873 leaves a margin of 9.
  FixFrameToContent(873, y);
}

// ---- Small helpers ---------------------------------------------------------------------------

std::string DownloadWindow_t::Text(int position) {
  std::string text;
  GetControlText(Control(position), text);
  return text;
}

bool DownloadWindow_t::Com() const { return IsSerialIdentifier(Transport()); }

int DownloadWindow_t::SelectedRow(int position) {
  // No selection counts as row 0, so the result can index a table or be stored as a code without a
  // further test.
  const int row = ComboBoxGetCurSel(Control(position));
  return row == CB_ERR ? 0 : row;
}

bool DownloadWindow_t::IsARMMode() const {
  // Uses the same fallback as SelectedRow, so both read an empty selection as mode 0.
  const int row = ControlCalls::ComboGetCurSel(Control(eDLC_read_write_list));
  return IsARMReadWriteMode(row == CB_ERR ? 0 : (uint32)row);
}

void DownloadWindow_t::Enable(int position, bool on) {
  // UpdateControls goes through the controls after each edit, so one that already has the wanted
  // state is left alone.
  if (Control(position)->isEnabled() != on) Control(position)->setEnabled(on);
}

std::string DownloadWindow_t::WindowKey() {
  // The remembered Locate folders are kept under this key, so they follow the chosen preset. With
  // no preset named, the transport gives a key of its own, and two windows on different transports
  // do not share folders.
  const std::string name = Text(eDLC_preset_list);
  if (!name.empty()) return name;
  return std::string("#!#!dl#!#!") + Transport();
}

// ---- The preset list -----------------------------------------------------------------------

void DownloadWindow_t::UpdatePresetList(const char* name) {
  // Copied before the list is emptied, since a null name means keeping the present selection and
  // that text is about to go.
  const std::string wanted = name != nullptr ? name : Text(eDLC_preset_list);
  BTPrefs_t& prefs = g_app.Prefs();
  WindowHandle_t list = Control(eDLC_preset_list);
  while (ComboBoxGetCount(list) > 0) ComboBoxDeleteString(list, 0);
  std::vector<std::string> names;
  for (int32 i = 0; i < prefs.CountDeviceConfigPresets(); ++i) {
    std::string preset_name;
    // A preset whose name cannot be read is left out of the list.
    if (prefs.GetDeviceConfigPresetName(i, preset_name)) names.push_back(preset_name);
  }
  // Sorted before adding, so that the index ComboBoxAddString returns for the wanted name is not
  // shifted by later insertions at the end.
  std::sort(names.begin(), names.end());
  int selected = CB_ERR;
  for (const std::string& preset_name : names) {
    const int index = ComboBoxAddString(list, preset_name.c_str());
    if (preset_name == wanted) selected = index;
  }
  if (selected != CB_ERR) {
    ComboBoxSetCurSel(list, selected);
    DevicePreset_t stored;
    // The name alone is not enough: the stored preset must load too. If it does not, the selection
    // is cleared so that the list does not name a preset whose values are not shown.
    if (prefs.GetDeviceConfigPreset(wanted.c_str(), stored))
      ShowPreset(stored);
    else
      ComboBoxSetCurSel(list, CB_ERR);
  } else {
    ComboBoxSetCurSel(list, CB_ERR);
  }
  // Runs on each path, because Save, Export and Remove depend on whether the named preset is
  // stored. During construction this returns at once.
  UpdateControls();
}

// ---- Showing a preset --------------------------------------------------------------------------

void DownloadWindow_t::ShowPreset(DevicePreset_t& p) {
  // Filling the controls can raise change events that lead back here. The flag stops a second,
  // nested filling, and OnEditChanged and OnSelectionChanged test it too.
  if (m_showing_preset) return;
  m_showing_preset = true;
  auto select = [&](int position, uint32 row, uint32 rows) {
    // A code outside the table falls back to row 0, so a preset with an unknown value still leaves
    // a valid selection for SelectedRow.
    ComboBoxSetCurSel(Control(position), row < rows ? (int)row : 0);
  };
  select(eDLC_read_write_list, p.DLReadWriteMode(), 7);
  select(eDLC_write_verify_list, p.DLWriteVerifyMode(), 3);
  select(eDLC_sector_erase_list, p.DLSectorEraseMode(), 4);
  select(eDLC_firmware_targeting, p.DLFirmwareTargeting(), 4);
  select(eDLC_config_targeting, p.DLConfigTargeting(), 13);
  // Speed codes are looked up rather than used as rows; a code the table lacks shows as row 0.
  int speed_row = 0;
  for (int i = 0; i < 4; ++i)
    if (c_dl_eeprom_access_speeds[i].code == p.DLConfigEEPROMAccessSpeed()) speed_row = i;
  ComboBoxSetCurSel(Control(eDLC_eeprom_list), speed_row);
  select(eDLC_fixed_bd_addr_list, p.DLConfigFixedBD_ADDRFlag(), 3);

  SetButtonCheck(Control(eDLC_usb_bulk), p.DLUsbBulkPipe());
  SetButtonCheck(Control(eDLC_dtr_reset), p.DLDTRReset());
  SetButtonCheck(Control(eDLC_autobaud), p.DLAutobaud());
  SetButtonCheck(Control(eDLC_autobaud_repeat), p.DLAutobaudRepeat());
  SetButtonCheck(Control(eDLC_wait_launch), p.DLWaitForLaunchAnnounce());
  SetButtonCheck(Control(eDLC_reprogram_if_pll), p.DLConfigReprogramIF_PLL());
  SetButtonCheck(Control(eDLC_minidriver_check), p.DLMinidriver());
  SetButtonCheck(Control(eDLC_firmware_check), p.DLFirmware());
  SetButtonCheck(Control(eDLC_config_check), p.DLConfig());
  SetButtonCheck(Control(eDLC_static_check), p.DLConfigFixedHeader());
  SetButtonCheck(Control(eDLC_from_burn_image), p.DLConfigFixedHeaderFromBurnImage());
  SetButtonCheck(Control(eDLC_omit_rf_pll), p.DLConfigOmitRF_PLL());
  SetButtonCheck(Control(eDLC_charger), p.DLConfigIncludeChargerConfig());

  // Numbers are written as text that the collecting steps can parse again, decimal here and with a
  // 0x prefix for the addresses below.
  SetControlText(Control(eDLC_max_write_edit), std::to_string(p.DLMaxWriteSize()).c_str());
  SetControlText(Control(eDLC_post_reset_edit), std::to_string(p.DLPostResetDelay_ms()).c_str());
  SetControlText(Control(eDLC_repeat_delay_edit), std::to_string(p.DLAutobaudRepeatDelay_ms()).c_str());
  SetControlText(Control(eDLC_power_edit), std::to_string(p.DLConfigOutputPowerAdjust()).c_str());
  SetControlText(Control(eDLC_impedance_edit), std::to_string(p.DLConfigImpedanceMatchTuning()).c_str());
  SetControlText(Control(eDLC_remote_count_edit), std::to_string(p.DLConfigRemoteDeviceCount()).c_str());
  SetControlText(Control(eDLC_baud_combo), std::to_string(p.DLConfigSerialControlBaudRate()).c_str());
  SetControlText(Control(eDLC_fs_edit), Format("0x%04X", p.ConfigFSOffset()).c_str());
  SetControlText(Control(eDLC_ss_edit), Format("0x%08X", p.DLConfigSSLocation()).c_str());
  SetControlText(Control(eDLC_ds_edit), Format("0x%08X", p.ConfigDSLocation()).c_str());
  SetControlText(Control(eDLC_dfu_edit), Format("0x%08X", p.DLConfigDFUKey()).c_str());
  // One box serves two settings: a 16-bit offset outside the ARM modes and a 32-bit location
  // within them. The preset's own mode decides here, and CollectVolatileSection makes the same
  // choice from the selected mode.
  if (!IsARMReadWriteMode(p.DLReadWriteMode()))
    SetControlText(Control(eDLC_vs_edit), Format("0x%04X", p.DLConfigVSOffset()).c_str());
  else
    SetControlText(Control(eDLC_vs_edit), Format("0x%08X", p.DLConfigVSLocation()).c_str());
  const uint32 vs_length = p.DLConfigVSLength();
  // A length above 0xFFFF needs a fifth digit; the largest one that collection accepts, 0x40000,
  // shows as "0x40000", while 0x100 shows as "0x0100".
  SetControlText(Control(eDLC_vs_length_edit), Format(vs_length > 0xFFFF ? "0x%05X" : "0x%04X", vs_length).c_str());
  // The address is written only when the preset holds one. Otherwise the box keeps its text, so
  // the previous preset's address can remain visible.
  if (p.CountBYTEARRAY('bdad') > 0) {
    const uint8* a = p.DLConfigBD_ADDRBase();
    char text[16];
    // The bytes are held lowest first and shown highest first: 01 02 03 04 05 06 in the array
    // appears as "060504030201".
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    SetControlText(Control(eDLC_bd_addr_edit), text);
  }
  // The minidriver path is kept per transport, unlike the firmware and configuration paths, so the
  // same preset can show another file in a window on another transport.
  const char* minidriver = p.DLMinidriverPath(Transport());
  SetControlText(Control(eDLC_minidriver_edit), minidriver != nullptr ? minidriver : "");
  SetControlText(Control(eDLC_firmware_edit), p.FirmwarePath() != nullptr ? p.FirmwarePath() : "");
  SetControlText(Control(eDLC_config_edit), p.ConfigPath() != nullptr ? p.ConfigPath() : "");
  const int32 crystal = p.DLConfigCrystalpll_sel();
  if (crystal == cDLCrystalWildcard) {
    // A free frequency belongs to no row, so the selection is dropped and the value goes in as
    // text. CollectCrystal recognises it again by failing to match a row name and then parsing it.
    ComboBoxSetCurSel(Control(eDLC_crystal_combo), CB_ERR);
    SetControlText(Control(eDLC_crystal_combo), CrystalText(p.DLConfigCrystalFreqMHzX10000()).c_str());
  } else {
    // A code without a row shows as the first row, so collecting afterwards stores that row's code
    // instead of the unknown one.
    int row = 0;
    for (int i = 0; i < 15; ++i)
      if (c_dl_crystal_presets[i].code == crystal) row = i;
    ComboBoxSetCurSel(Control(eDLC_crystal_combo), row);
  }
  m_showing_preset = false;
}

// ---- Collecting a preset -------------------------------------------------------------------------

bool DownloadWindow_t::CollectCrystal(DevicePreset_t& preset, bool show_messages, bool& shown) {
  const std::string text = Text(eDLC_crystal_combo);
  if (text.empty()) return false;
  // Row names are tried before numbers, so a listed choice keeps its own code even if its text
  // could also be read as a frequency.
  for (const DLCrystalRow_t& row : c_dl_crystal_presets) {
    if (text == row.name) {
      preset.SetDLConfigCrystalpll_sel((int8)row.code);
      return true;
    }
  }
  uint32 value = 0;
  // The bounds are in ten-thousandths of a MHz, 7.68 to 80. "19.2" gives 192000 and passes; "7.5"
  // gives 75000 and does not. The frequency is stored next to the wildcard code, which tells
  // readers of the preset to use it.
  if (ParseMHz(text, value) && value >= 76800 && value <= 800000) {
    preset.SetDLConfigCrystalpll_sel((int8)cDLCrystalWildcard);
    preset.SetDLConfigCrystalFreqMHzX10000(value);
    return true;
  }
  // Shares the shown flag with Collection_t::Fail, so a collection that goes on after an earlier
  // bad value does not raise a second box.
  if (show_messages && !shown) {
    shown = true;
    ShowMessageBox(cInvalid,
                   "Crystal frequency error must be an integer or fractional number between\nbetween 7.68 and 80, "
                   "with up to four digits after the decimal point.",
                   eMBI_error, eMBB_ok);
    FocusControl(Control(eDLC_crystal_combo), true);
  }
  return false;
}

// One collection under way: what it asks, what it has found so far, and the
// settings that later steps depend on.
struct DownloadWindow_t::Collection_t {
  DownloadWindow_t& window;
  DevicePreset_t& p;
  const CollectOptions_t& options;
  const bool com;
  const bool all;  // options.collect_all
  bool result = true;
  bool shown = false;  // the box of a value that does not pass has been shown
  // Of the read/write mode.
  uint32 mode = 0;
  bool arm = false;
  bool ram = false;
  // Of the configuration.
  bool config = false;
  uint32 target = 0;
  // Set in CollectConfig and read by CollectLocation; it stays 0 until then, which would refuse
  // all locations but 0.
  uint32 limit = 0;  // the highest section address of the target

  // A value that does not pass: the collection's answer is false and the
  // first such value is reported. True when the collection ends there (it
  // goes on when collecting all).
  bool Fail(int focus, const std::string& message, const char* title = cInvalid) {
    // Nothing sets this back to true, so one bad value makes the whole collection answer false
    // even when the remaining steps succeed.
    result = false;
    if (options.report && !shown) {
      shown = true;
      window.ShowMessageBox(title, message.c_str(), eMBI_error, eMBB_ok);
      window.FocusControl(window.Control(focus), true);
    }
    // Steps use it as "condition && Fail(...)" followed by a return, so with collect_all they
    // carry on past the bad value and still fill the rest of the preset.
    return !all;
  }
  bool Number(int position, uint32& value) { return ConvertStringToUINT32(window.Text(position).c_str(), value); }
  // A number box: a value from low to high is set; another fails and, when
  // the collection goes on, the fallback is set. False when it ends.
  bool CollectNumber(int edit, uint32 low, uint32 high, uint32 fallback, const std::string& message,
                     const std::function<void(uint32)>& set) {
    uint32 value = 0;
    // The text must parse before the range is tested, and both ends of the range are accepted.
    if (Number(edit, value) && value >= low && value <= high) {
      set(value);
      return true;
    }
    // When the collection ends here the preset keeps what it had. When it goes on, the fallback
    // replaces it, so no stale number is mixed with the freshly collected ones.
    if (Fail(edit, message)) return false;
    set(fallback);
    return true;
  }
  // An ARM section's location up to the target's limit: not collected for a
  // section the settings leave unused (unless collecting all); 0 when the
  // box holds no valid one, which fails only for a section in use.
  bool CollectLocation(int edit, bool unused, const char* section, const std::function<void(uint32)>& set) {
    // Without collect_all an unused location is not touched, and the preset keeps its earlier
    // value.
    if (unused && !all) return true;
    uint32 value = 0;
    if (Number(edit, value) && value <= limit) {
      set(value);
      return true;
    }
    set(0);
    // The zero set just before stands either way. For an unused section the short circuit skips
    // Fail, so a bad text there neither shows a box nor spoils the result.
    return unused ||
           !Fail(edit, section + Format(" location must be an integer\nbetween 0x00000000 and 0x%08X.", limit));
  }
  // The file of a part: a path given is set; an empty one fails for a ticked
  // part when files are required, and is set empty when collecting all.
  bool CollectPath(int edit, bool ticked, const char* missing, const std::function<void(const char*)>& set) {
    // Only the presence of text is tested; whether the file exists is not checked here.
    const std::string path = window.Text(edit);
    if (!path.empty()) {
      set(path.c_str());
      return true;
    }
    // An empty path is accepted when the part is not ticked or files are not required. With
    // collect_all it is then stored as empty, otherwise the preset's path is left as it was.
    if (ticked && options.files_required && Fail(edit, missing)) return false;
    if (all) set("");
    return true;
  }
};

bool DownloadWindow_t::CollectDeviceConfig(DevicePreset_t& preset, const CollectOptions_t& options) {
  // The preset is changed in place while the steps run, so after a false answer it may hold a mix
  // of old and new values. SavePreferences reads a fresh copy for that reason.
  Collection_t c{*this, preset, options, Com(), options.collect_all};
  // The steps in their order; where one ends the collection, what was found
  // so far is the answer.
  using Step_t = bool (DownloadWindow_t::*)(Collection_t&);
  static constexpr Step_t cSteps[] = {
      &DownloadWindow_t::CollectName,        &DownloadWindow_t::CollectMode,     &DownloadWindow_t::CollectDownloadWay,
      &DownloadWindow_t::CollectMaxWrite,    &DownloadWindow_t::CollectFirmware, &DownloadWindow_t::CollectConfig,
      &DownloadWindow_t::CollectFixedHeader,
  };
  // The order matters: CollectMode sets the mode flags that the later steps test, and
  // CollectConfig sets the target and limit that CollectFixedHeader needs. A step that returns
  // false ends the chain without itself making the answer false; only c.result does that.
  for (Step_t step : cSteps)
    if (!(this->*step)(c)) break;
  return c.result;
}

bool DownloadWindow_t::CollectName(Collection_t& c) {
  // An empty name that is not required leaves the preset's own name in place.
  const std::string name = Text(eDLC_preset_list);
  if (!name.empty()) {
    c.p.SetName(name.c_str());
  } else if (c.options.name_required) {
    if (c.Fail(eDLC_preset_list, "No device preset name has been entered.", "Device Preset Name")) return false;
    c.p.SetName("");
  }
  return true;
}

bool DownloadWindow_t::CollectMode(Collection_t& c) {
  c.mode = (uint32)SelectedRow(eDLC_read_write_list);
  // Both flags are derived from the one selected mode and kept in the collection, so the later
  // steps judge by the same mode even if a message box is shown in between.
  c.arm = IsARMReadWriteMode(c.mode);
  c.ram = IsRAMRuntimeReadWriteMode(c.mode);
  c.p.SetDLReadWriteMode((uint8)c.mode);
  c.p.SetDLUsbBulkPipe(GetButtonCheck(Control(eDLC_usb_bulk)));
  return true;
}

bool DownloadWindow_t::CollectDownloadWay(Collection_t& c) {
  if (c.options.for_burn_image) {
    // Of the download's own settings a burn image takes the minidriver's
    // path only.
    const std::string path = Text(eDLC_minidriver_edit);
    if (!path.empty()) c.p.SetDLMinidriverPath(Transport(), path.c_str());
    // Switched off although a path may have been stored, so the preset carries the path without
    // asking for a minidriver download.
    c.p.SetDLMinidriver(false);
    return true;
  }
  // The three run in this order and stop at the first that ends the collection.
  return CollectWriteModes(c) && CollectSerialLine(c) && CollectMinidriver(c);
}

bool DownloadWindow_t::CollectWriteModes(Collection_t& c) {
  DevicePreset_t& p = c.p;
  const uint32 write_verify = (uint32)SelectedRow(eDLC_write_verify_list);
  p.SetDLWriteVerifyMode((uint8)write_verify);
  // The mode is stored before it is judged, so with collect_all the preset keeps what is selected
  // although the result is false. Plain writing passes in each mode; verifying in an ARM mode
  // needs one of the HCI modes.
  if (c.arm && !IsHCIReadWriteMode(c.mode) && write_verify != eDLWV_write &&
      c.Fail(eDLC_write_verify_list, "Verification on ARM architecture is only supported for the HCI read/write mode."))
    return false;
  // Stored first as well, then refused for the XOR A17 choice in an ARM mode.
  const uint32 erase = (uint32)SelectedRow(eDLC_sector_erase_list);
  p.SetDLSectorEraseMode((uint8)erase);
  if (c.arm && erase == eDLSE_auto_xor_a17 &&
      c.Fail(eDLC_sector_erase_list, "Auto erase XOR A17 is specific to the JQN2091."))
    return false;
  p.SetDLManualStandby(GetButtonCheck(Control(eDLC_manual_mode)));
  return true;
}

bool DownloadWindow_t::CollectSerialLine(Collection_t& c) {
  DevicePreset_t& p = c.p;
  // On a transport that is not serial these settings are skipped and the preset keeps its earlier
  // ones, unless the caller collects all.
  if (c.com || c.all) {
    p.SetDLDTRReset(GetButtonCheck(Control(eDLC_dtr_reset)));
    // The delay matters only with the reset ticked, so a bad text in the box is ignored while it
    // is off. With collect_all it is checked regardless of the tick.
    if ((p.DLDTRReset() || c.all) &&
        !c.CollectNumber(eDLC_post_reset_edit, 0, UINT32_MAX, 100, "Invalid Post-reset delay.",
                         [&](uint32 value) { p.SetDLPostResetDelay_ms(value); }))
      return false;
    p.SetDLAutobaud(GetButtonCheck(Control(eDLC_autobaud)));
    if (p.DLAutobaud() || c.all) {
      p.SetDLAutobaudRepeat(GetButtonCheck(Control(eDLC_autobaud_repeat)));
      // The repeat delay is checked when both boxes are ticked: autobaud without repeat leaves it
      // unread. The values tested were set in the preset just above, so they reflect the controls.
      if (((p.DLAutobaud() && p.DLAutobaudRepeat()) || c.all) &&
          !c.CollectNumber(eDLC_repeat_delay_edit, 0, UINT32_MAX, 100, "Invalid autobaud repeat delay.",
                           [&](uint32 value) { p.SetDLAutobaudRepeatDelay_ms(value); }))
        return false;
    }
  }
  // Repeated autobaud already runs until the launch announcement, so the separate wait is not read
  // then. UpdateControls disables its box under the same condition.
  if ((c.com && !(p.DLAutobaud() && p.DLAutobaudRepeat())) || c.all)
    p.SetDLWaitForLaunchAnnounce(GetButtonCheck(Control(eDLC_wait_launch)));
  return true;
}

bool DownloadWindow_t::CollectMinidriver(Collection_t& c) {
  // The tick is stored in either case; the path is read only for a ticked part or with
  // collect_all.
  const bool minidriver = GetButtonCheck(Control(eDLC_minidriver_check));
  c.p.SetDLMinidriver(minidriver);
  if (!minidriver && !c.all) return true;
  return c.CollectPath(eDLC_minidriver_edit, minidriver, "No minidriver file has been selected.",
                       [&](const char* path) { c.p.SetDLMinidriverPath(Transport(), path); });
}

bool DownloadWindow_t::CollectMaxWrite(Collection_t& c) {
  // Both limits fit in one byte, so the narrowing to uint8 below loses nothing.
  const uint32 limit = IsHCIReadWriteMode(c.mode) ? 251 : 255;
  return c.CollectNumber(eDLC_max_write_edit, 0, limit, 255, "Invalid Max write size.",
                         [&](uint32 value) { c.p.SetDLMaxWriteSize((uint8)value); });
}

bool DownloadWindow_t::CollectFirmware(Collection_t& c) {
  DevicePreset_t& p = c.p;
  // Taken whether or not firmware is ticked, as it does not depend on the firmware file.
  p.SetDLConfigReprogramIF_PLL(GetButtonCheck(Control(eDLC_reprogram_if_pll)));
  const bool firmware = GetButtonCheck(Control(eDLC_firmware_check));
  p.SetDLFirmware(firmware);
  // The RAM runtime modes accept no firmware. UpdateControls unticks and disables the box in those
  // modes, and this check holds if the collection runs before that has happened.
  if (firmware && c.ram && c.Fail(eDLC_firmware_check, "Firmware may not be downloaded in runtime RAM mode."))
    return false;
  if (!firmware && !c.all) return true;
  // Reached for ticked firmware or when collecting all, so otherwise the stored targeting and path
  // survive.
  p.SetDLFirmwareTargeting((uint8)SelectedRow(eDLC_firmware_targeting));
  return c.CollectPath(eDLC_firmware_edit, firmware, "No firmware file has been selected.",
                       [&](const char* path) { p.SetFirmwarePath(path); });
}

bool DownloadWindow_t::CollectConfig(Collection_t& c) {
  DevicePreset_t& p = c.p;
  c.config = GetButtonCheck(Control(eDLC_config_check));
  p.SetDLConfig(c.config);
  // Stored as the table's code, not as the row. In the ARM modes the setting is left alone, and
  // its list is disabled there.
  if (!c.arm || c.all)
    p.SetDLConfigEEPROMAccessSpeed((uint8)c_dl_eeprom_access_speeds[SelectedRow(eDLC_eeprom_list)].code);
  c.target = (uint32)SelectedRow(eDLC_config_targeting);
  // The targets below 8 allow section addresses up to 0x7FFFFF, the others the full 32 bits. It is
  // worked out before the early return below, because CollectFixedHeader uses the target and limit
  // too when collecting all.
  c.limit = c.target < 8 ? 0x7FFFFF : 0xFFFFFFFF;
  if (!c.config && !c.all) return true;
  // Targets 8 to 10 are refused in the ARM modes and target 11 outside them; targets 0 to 7 pass
  // this test in both.
  if (((c.target >= 8 && c.target <= 10 && c.arm) || (c.target == 11 && !c.arm)) &&
      c.Fail(eDLC_config_targeting, "Config targeting is incompatible with selected architecture."))
    return false;
  // This RAM mode goes with one target only, the one UpdateControls selects for it.
  if (c.mode == eDLRW_arm_ram_runtime && c.target != eDLCT_ram_runtime &&
      c.Fail(eDLC_config_targeting, "Config targeting is incompatible with RAM runtime read/write mode."))
    return false;
  p.SetDLConfigTargeting((uint8)c.target);
  if (!c.CollectPath(eDLC_config_edit, c.config, "No configuration data set has been selected.",
                     [&](const char* path) { p.SetConfigPath(path); }))
    return false;
  // ARM modes place the dynamic section by location, the others the file system by offset. With
  // collect_all the setting of the other kind is zeroed, so what is left from another mode does
  // not linger in the preset.
  if (c.arm) {
    if (!c.CollectLocation(eDLC_ds_edit, c.mode == eDLRW_arm_ram_runtime, "Dynamic section",
                           [&](uint32 value) { p.SetConfigDSLocation(value); }))
      return false;
    if (c.all) p.SetConfigFSOffset(0);
  } else {
    // An offset of 0x100 is also the fallback. The range ends at 0x7FFD, so the three bytes from
    // there, up to 0x7FFF, still lie within the bound that CheckFileSystemApart sets.
    if (!c.CollectNumber(eDLC_fs_edit, 0x1E, 0x7FFD, 0x100,
                         "File system offset must be an integer\nbetween 0x1E and 0x7FFD.",
                         [&](uint32 value) { p.SetConfigFSOffset((uint16)value); }))
      return false;
    if (c.all) p.SetConfigDSLocation(0);
  }
  p.SetDLConfigFixedHeader(GetButtonCheck(Control(eDLC_static_check)));
  // The box must be ticked in the RAM runtime modes. Being the last test here, its answer is the
  // step's answer.
  return p.DLConfigFixedHeader() || !c.ram ||
         !c.Fail(eDLC_static_check, "Runtime RAM mode requires inclusion of a fixed header.");
}

bool DownloadWindow_t::CollectFixedHeader(Collection_t& c) {
  DevicePreset_t& p = c.p;
  const bool fixed_header = GetButtonCheck(Control(eDLC_static_check));
  // The box is read again rather than taken from the preset, since CollectConfig may have returned
  // before storing it.
  if (!(c.config && fixed_header) && !c.all) return true;
  // With targets 1 to 7 the static section's place follows from the target itself, as
  // CheckSectionsApart computes it, so the box is read only above 7 or when collecting all.
  if (c.arm && (c.target > 7 || c.all)) {
    if (!c.CollectNumber(eDLC_ss_edit, 0, c.limit, 0,
                         Format("Static section location must be an integer\nbetween 0x00000000 and 0x%08X.", c.limit),
                         [&](uint32 value) { p.SetDLConfigSSLocation(value); }))
      return false;
  } else if (!c.arm && c.all) {
    p.SetDLConfigSSLocation(0);
  }
  // The tick counts only where the choice applies: an ARM mode, the RAM target and an included
  // static section. A tick left over from other settings is stored as false.
  const bool from_burn_image = c.config && fixed_header && c.arm && c.target == eDLCT_ram_runtime &&
                               GetButtonCheck(Control(eDLC_from_burn_image));
  // The early return that follows stops the chain without calling Fail, so c.result is unchanged
  // and a collection that was valid so far still answers true.
  p.SetDLConfigFixedHeaderFromBurnImage(from_burn_image);
  // The rest of such a header comes from the burn image.
  if (from_burn_image && !c.all) return false;
  // The layout checks below read the lengths and locations that these steps put into the preset,
  // so they have to come last.
  if (!CollectRadio(c) || !CollectVolatileSection(c) || !CollectAddressAndSerialControl(c)) return false;
  if (!c.arm) return CheckFileSystemApart(c);
  // RAM targets have no dynamic or volatile section to keep apart from the static one, so they
  // skip this check.
  if (c.mode != eDLRW_arm_ram_runtime && c.target != eDLCT_ram_runtime) return CheckSectionsApart(c);
  return true;
}

bool DownloadWindow_t::CollectRadio(Collection_t& c) {
  DevicePreset_t& p = c.p;
  p.SetDLConfigOmitRF_PLL(GetButtonCheck(Control(eDLC_omit_rf_pll)));
  p.SetDLConfigIncludeChargerConfig(GetButtonCheck(Control(eDLC_charger)));
  uint32 key = 0;
  // A text that is no number does not fail the collection; the preset simply keeps the key it had.
  if (c.Number(eDLC_dfu_edit, key)) p.SetDLConfigDFUKey(key);
  // CollectCrystal shows its own message, so the result is cleared by hand here instead of through
  // Fail.
  if (!CollectCrystal(p, c.options.report, c.shown)) {
    c.result = false;
    if (!c.all) return false;
  }
  int32 error = 0;
  // The error is signed, so it is parsed apart from CollectNumber, which handles unsigned values.
  // Both -50 and 50 pass, and the range fits in int8.
  if (ConvertStringToINT32(Text(eDLC_error_edit).c_str(), error) && error >= -50 && error <= 50) {
    p.SetCrystalErrorPPM((int8)error);
  } else {
    if (c.Fail(eDLC_error_edit, "Crystal frequency error must be an integer\nbetween -50 and 50.")) return false;
    p.SetCrystalErrorPPM(0);
  }
  // Power and impedance apply in the ARM modes and only while the RF_PLL part is included.
  // UpdateControls enables their boxes by the same rule.
  if ((!c.arm || p.DLConfigOmitRF_PLL()) && !c.all) return true;
  return c.CollectNumber(eDLC_power_edit, 0, 64, 10, "Output power adjust must be an integer\nbetween 0 and 64.",
                         [&](uint32 value) { p.SetDLConfigOutputPowerAdjust((uint8)value); }) &&
         c.CollectNumber(eDLC_impedance_edit, 0, UINT32_MAX, 0, "Impedance match tuning must be an integer",
                         [&](uint32 value) { p.SetDLConfigImpedanceMatchTuning((uint8)value); });
}

bool DownloadWindow_t::CollectVolatileSection(Collection_t& c) {
  DevicePreset_t& p = c.p;
  // True when the section is not used at all, which happens in ARM modes with the RAM mode or the
  // RAM target. It then excuses both the location and the length.
  const bool no_volatile = c.arm && (c.mode == eDLRW_arm_ram_runtime || c.target == eDLCT_ram_runtime);
  if (c.arm) {
    if (!c.CollectLocation(eDLC_vs_edit, no_volatile, "Volatile section",
                           [&](uint32 value) { p.SetDLConfigVSLocation(value); }))
      return false;
    // Here and in the other branch the form not in use is zeroed when collecting all, since both
    // are read from the same box.
    if (c.all) p.SetDLConfigVSOffset(0);
  } else {
    if (!c.CollectNumber(eDLC_vs_edit, 0x1E, 0x7FF0, 0x40,
                         "Volatile section offset must be an integer\nbetween 0x1E and 0x7FF0.",
                         [&](uint32 value) { p.SetDLConfigVSOffset((uint16)value); }))
      return false;
    if (c.all) p.SetDLConfigVSLocation(0);
  }
  // A length of 0 marks the section as absent.
  if (no_volatile && !c.all) {
    p.SetDLConfigVSLength(0);
    return true;
  }
  uint32 value = 0;
  if (c.Number(eDLC_vs_length_edit, value) && value <= 0x40000) {
    p.SetDLConfigVSLength(value);
    return true;
  }
  // A text that does not pass leaves the length at 0, so the layout checks treat the section as
  // absent instead of using an old length.
  p.SetDLConfigVSLength(0);
  return no_volatile ||
         !c.Fail(eDLC_vs_length_edit, "Volatile section length must be an integer\nbetween 0 and 0x40000.");
}

bool DownloadWindow_t::CollectAddressAndSerialControl(Collection_t& c) {
  DevicePreset_t& p = c.p;
  // The device count exists only outside the ARM modes; when collecting all in an ARM mode it is
  // set to 0.
  if (!c.arm) {
    if (!c.CollectNumber(eDLC_remote_count_edit, 0, 8, 4, "Remote device count must be an integer\nbetween 0 and 8.",
                         [&](uint32 value) { p.SetDLConfigRemoteDeviceCount((uint8)value); }))
      return false;
  } else if (c.all) {
    p.SetDLConfigRemoteDeviceCount(0);
  }
  uint8 bytes[6] = {0, 0, 0, 0, 0, 0};
  const std::string text = Text(eDLC_bd_addr_edit);
  // The length is tested first, so a shorter or longer text is refused before it is converted.
  if (text.size() == 12 && BD_ADDRStringToBytes(text.c_str(), bytes)) {
    p.SetDLConfigBD_ADDRBase(bytes);
  } else {
    // The zero address is stored only when the collection goes on after the failure; otherwise the
    // preset's address stays.
    const uint8 zeros[6] = {0, 0, 0, 0, 0, 0};
    if (c.Fail(eDLC_bd_addr_edit, "Invalid BD_ADDR.")) return false;
    p.SetDLConfigBD_ADDRBase(zeros);
  }
  if (!c.arm)
    p.SetDLConfigFixedBD_ADDRFlag((uint8)SelectedRow(eDLC_fixed_bd_addr_list));
  else if (c.all)
    p.SetDLConfigFixedBD_ADDRFlag(0);
  // The serial control rate is read only outside the ARM modes and when the crystal's code is not
  // 16, the same case in which UpdateControls disables the box. The code was stored by
  // CollectRadio, so that step must have run before.
  if (!c.arm && p.DLConfigCrystalpll_sel() != 16)
    return c.CollectNumber(eDLC_baud_combo, 75, 3000000, 115200, "Invalid serial control baud rate.",
                           [&](uint32 value) { p.SetDLConfigSerialControlBaudRate(value); });
  if (c.all) p.SetDLConfigSerialControlBaudRate(115200);
  return true;
}

bool DownloadWindow_t::CheckFileSystemApart(Collection_t& c) {
  const uint32 o = c.p.DLConfigVSOffset();
  const uint32 v = c.p.DLConfigVSLength();
  const uint32 f = c.p.ConfigFSOffset();
  // An empty section cannot overlap. Leaving here also keeps the end below from being one less
  // than the start.
  if (v == 0) return true;
  // The end is inclusive: offset 0x40 with length 0xC0 ends at 0xFF, just below a file system at
  // 0x100, while length 0xC1 ends at 0x100 and is refused.
  const uint32 e = o + v - 1;
  char text[300];
  if (e > 0x7FFF) {
    std::snprintf(text, sizeof text,
                  "The volatile section spans from 0x%04X to 0x%04X.\nConfiguration data may not go beyond "
                  "0x7FFF.",
                  o, e);
    return !c.Fail(eDLC_vs_edit, text);
  }
  // The section starts before the file system and reaches into it. The focus goes to the file
  // system's box here, and to the section's own box in the other cases.
  if (o < f && e >= f) {
    std::snprintf(text, sizeof text,
                  "The volatile section spans from 0x%04X to 0x%04X.\nIt encroaches into the file system, "
                  "which\nbegins at 0x%04X.",
                  o, e, f);
    return !c.Fail(eDLC_fs_edit, text);
  }
  // The file system's real size is not known here, so at least three bytes are assumed. With f at
  // 0x100 a section starting at 0x102 is refused and one at 0x103 passes.
  if (o >= f && o <= f + 2) {
    std::snprintf(text, sizeof text,
                  "The volatile section spans from 0x%04X to 0x%04X.\nIt encroaches into the file system, "
                  "which as a\nminimum, spans from 0x%04X to 0x%04X.",
                  o, e, f, f + 2);
    return !c.Fail(eDLC_vs_edit, text);
  }
  return true;
}

bool DownloadWindow_t::CheckSectionsApart(Collection_t& c) {
  DevicePreset_t& p = c.p;
  const uint32 target = c.target;
  uint32 s = 0;
  // Targets 1 to 7 stand for start addresses that double each time: target 1 gives 256, target 2
  // gives 512 and target 7 gives 256 << 6 = 16384. Target 0 leaves the start at 0.
  if (target >= 1 && target <= 7) {
    s = 256u << (target - 1);
  } else if (target == eDLCT_flash_absolute) {
    s = p.DLConfigSSLocation();
  } else if (target != 0) {
    // Other targets were refused by CollectConfig, so they can come this far only in a collection
    // that goes on after a failure; the start then stays 0.
    ASSERT_TEXT(c.all && !c.result, "collect_all && !result");
  }
  // The last address of the static section, whose size depends on what it includes. For target 1
  // with the RF_PLL part it is 256 + 29 + 97 = 382; without that part it is 256 + 29 + 11 = 296.
  uint32 x = s + 29 + (p.DLConfigOmitRF_PLL() ? 11 : 97);
  // The charger part moves the end further: from 382 to 396 for a minidriver whose path holds
  // "2163", and to 409 otherwise.
  if (p.DLConfigIncludeChargerConfig()) x += MinidriverNames2163(p) ? 14 : 27;
  const uint32 d = p.ConfigDSLocation();
  // Only the dynamic section's start is configured, so three bytes, d to d + 2, are taken as its
  // least extent.
  const uint32 d2 = d + 2;
  char text[300];
  bool overlap = false;
  // First case: the dynamic section starts before the static one but its three bytes reach it.
  // With s at 0x100, d at 0xFE gives d2 = 0x100 and is refused, while d at 0xFD passes.
  if (d < s && s <= d2) {
    std::snprintf(text, sizeof text,
                  "The static section spans from 0x%08X to 0x%08X.\nIt encroaches into the dynamic section, which "
                  "as a\nminumum, spans from 0x%08X to 0x%08X.",
                  s, x, d, d2);
    overlap = true;
  } else if (d >= s && d <= x) {
    std::snprintf(text, sizeof text,
                  "The static section spans from 0x%08X to 0x%08X.\nIt encroaches into the dynamic section, which "
                  "begins\nat 0x%08X.",
                  s, x, d);
    overlap = true;
  }
  // When collecting all the check goes on, so the volatile section is tested too, though at most
  // one message box appears.
  if (overlap && c.Fail(eDLC_ds_edit, text)) return false;
  const uint32 v = p.DLConfigVSLength();
  // An absent volatile section has nothing to overlap, and its inclusive end could not be formed.
  if (v == 0) return true;
  const uint32 a = p.DLConfigVSLocation();
  const uint32 y = a + v - 1;
  // Two ranges overlap when one starts within the other, so both orders are tested. With s at
  // 0x100, a volatile section at 0x80 of length 0x80 ends at 0xFF and passes; length 0x81 ends at
  // 0x100 and is refused.
  if ((a >= s && a <= x) || (a < s && s <= y)) {
    std::snprintf(text, sizeof text,
                  "The static section spans from 0x%08X to 0x%08X.\nIt encroaches into the volatile section, "
                  "which spans\nfrom 0x%08X to 0x%08X.",
                  s, x, a, y);
    return !c.Fail(eDLC_vs_edit, text);
  }
  // The same test against the dynamic section's least extent. With d at 0x200, a section at 0x1F0
  // of length 0x10 ends at 0x1FF and passes, and length 0x11 does not.
  if ((a >= d && a <= d2) || (a < d && d <= y)) {
    std::snprintf(text, sizeof text,
                  "The volatile section spans from 0x%08X to 0x%08X.\nIt encroaches into the dynamic section, "
                  "which as a\nminimum, spans from 0x%08X to 0x%08X.",
                  a, y, d, d2);
    return !c.Fail(eDLC_vs_edit, text);
  }
  return true;
}

// ---- Enabling rules --------------------------------------------------------------------------

void DownloadWindow_t::UpdateControls() {
  // The states are worked out afresh from the controls on each call. The numbered rules build on
  // each other: some change a tick or a selection that a later rule reads, so their order has to
  // be kept.
  if (m_building) return;
  const bool com = Com();
  // 1.
  const bool download = m_protocol.Protocol() == eBTTP_download;
  // The box shows the transport's real protocol, so a click that did not change the protocol is
  // undone here.
  SetButtonCheck(Control(eDLC_protocol_active), download);
  Enable(eDLC_protocol_active, download);
  // 2.
  {
    DevicePreset_t collected;
    // Collected without report, so no box appears while the user types, and with collect_all, so
    // that the preset is complete enough to compare.
    const bool valid = CollectDeviceConfig(collected, {.name_required = true, .collect_all = true});
    // Save stays enabled for invalid settings, so that pressing it lets OnSave report the first
    // bad value.
    bool save = !valid || collected.Name() == nullptr || collected.Name()[0] == 0;
    if (!save) {
      DevicePreset_t stored;
      save = !g_app.Prefs().GetDeviceConfigPreset(collected.Name(), stored) || !PresetsEqual(collected, stored);
    }
    Enable(eDLC_save, save);
    // Export is the opposite of Save: it is offered only once the settings shown match the stored
    // preset of that name.
    Enable(eDLC_export, !save);
  }
  // 3, 4.
  Enable(eDLC_usb_bulk, IsUSBIdentifier(Transport()));
  const std::string name = Text(eDLC_preset_list);
  Enable(eDLC_remove, !name.empty() && g_app.Prefs().DeviceConfigPresetExists(name.c_str()));
  // 5.
  auto label = [&](int position, const char* text) {
    // Text is set only when it differs, which spares the control needless updates on frequent
    // calls.
    if (Text(position) != text) SetControlText(Control(position), text);
  };
  // A manual window, open or about to open, takes precedence over a running download: its button
  // becomes Cancel and Execute is off.
  if (m_manual_window_pending || m_manual_window != nullptr) {
    label(eDLC_execute, "Execute");
    Enable(eDLC_execute, false);
    label(eDLC_manual_button, "Cancel");
    Enable(eDLC_manual_button, true);
  } else if (m_pending_download != nullptr || (m_state >= 1 && m_state <= 25)) {
    label(eDLC_execute, "Cancel");
    Enable(eDLC_execute, true);
    label(eDLC_manual_button, "Manual read/write");
    // During a download the manual window can be opened only while the device waits in manual
    // standby.
    Enable(eDLC_manual_button, m_state == eDLSTAT_manual_standby);
  } else {
    label(eDLC_execute, "Execute");
    Enable(eDLC_execute, true);
    label(eDLC_manual_button, "Manual read/write");
    Enable(eDLC_manual_button, true);
  }
  // 6.
  const uint32 mode = (uint32)SelectedRow(eDLC_read_write_list);
  const bool ram = IsRAMRuntimeReadWriteMode(mode);
  // These modes can only write, so the list is set before it is read below; the erase rule then
  // sees the forced choice and not the user's earlier one.
  if (ram || mode == eDLRW_arm_ascii) ComboBoxSetCurSel(Control(eDLC_write_verify_list), eDLWV_write);
  const uint32 write_verify = (uint32)SelectedRow(eDLC_write_verify_list);
  Enable(eDLC_write_verify_list, !(mode == eDLRW_arm_ascii || ram));
  Enable(eDLC_sector_erase_list, !(write_verify == eDLWV_verify || ram));
  // 7.
  const bool dtr = GetButtonCheck(Control(eDLC_dtr_reset));
  const bool autobaud = GetButtonCheck(Control(eDLC_autobaud));
  const bool repeat = GetButtonCheck(Control(eDLC_autobaud_repeat));
  Enable(eDLC_dtr_reset, com);
  Enable(eDLC_autobaud, com);
  for (int position : {eDLC_post_reset_label, eDLC_post_reset_edit, eDLC_post_reset_unit}) Enable(position, com && dtr);
  Enable(eDLC_autobaud_repeat, com && autobaud);
  for (int position : {eDLC_repeat_delay_label, eDLC_repeat_delay_edit, eDLC_repeat_delay_unit})
    Enable(position, com && autobaud && repeat);
  // Repeated autobaud replaces the wait, so this is the condition under which CollectSerialLine
  // reads the box.
  Enable(eDLC_wait_launch, com && !(autobaud && repeat));
  // 8.
  const bool minidriver = GetButtonCheck(Control(eDLC_minidriver_check));
  Enable(eDLC_minidriver_edit, minidriver);
  Enable(eDLC_minidriver_locate, minidriver);
  // 9.
  if (ram) {
    // RAM runtime takes a configuration and no firmware. The ticks are forced before they are read
    // back below, so the dependent fields follow the new state. Leaving the mode does not bring
    // the earlier ticks back.
    SetButtonCheck(Control(eDLC_firmware_check), false);
    Enable(eDLC_firmware_check, false);
    SetButtonCheck(Control(eDLC_config_check), true);
    ComboBoxSetCurSel(Control(eDLC_config_targeting), eDLCT_ram_runtime);
  } else {
    Enable(eDLC_firmware_check, true);
  }
  const bool firmware = GetButtonCheck(Control(eDLC_firmware_check));
  for (int position : {eDLC_firmware_targeting, eDLC_firmware_edit, eDLC_firmware_locate}) Enable(position, firmware);
  const bool c = GetButtonCheck(Control(eDLC_config_check));
  for (int position : {eDLC_config_edit, eDLC_config_locate, eDLC_config_targeting}) Enable(position, c);
  // 10.
  const bool h = GetButtonCheck(Control(eDLC_static_check));
  const bool a8 = !IsARMReadWriteMode(mode);
  const uint32 target = (uint32)SelectedRow(eDLC_config_targeting);
  // The target is read after the rule above may have changed it, so in a RAM mode both halves
  // agree.
  const bool r = ram || target == eDLCT_ram_runtime;
  // The static section's location is a user's choice only for targets of 8 and above; below that
  // the target fixes it.
  Enable(eDLC_ss_label, c && h && !a8 && !ram && target >= 8);
  Enable(eDLC_ss_edit, c && h && !a8 && !ram && target >= 8);
  // Must come before f is worked out, since f asks whether this box is enabled. A tick in a
  // disabled box does not count.
  Enable(eDLC_from_burn_image, c && h && r && !a8);
  Enable(eDLC_ds_label, c && !a8 && !r);
  Enable(eDLC_ds_edit, c && !a8 && !r);
  Enable(eDLC_fs_label, c && a8);
  Enable(eDLC_fs_edit, c && a8);
  Enable(eDLC_static_check, c);
  // 11.
  const bool f =
      c && h && !(Control(eDLC_from_burn_image)->isEnabled() && GetButtonCheck(Control(eDLC_from_burn_image)));
  const bool omit = GetButtonCheck(Control(eDLC_omit_rf_pll));
  Enable(eDLC_omit_rf_pll, f && !a8);
  Enable(eDLC_charger, f && !a8);
  // Also needs an HCI mode and the RAM target, which is when PresetsEqual compares this setting.
  Enable(eDLC_reprogram_if_pll, IsHCIReadWriteMode(mode) && r && f);
  for (int position : {eDLC_crystal_label, eDLC_crystal_combo, eDLC_error_label, eDLC_error_edit, eDLC_bd_addr_label,
                       eDLC_bd_addr_edit})
    Enable(position, f);
  for (int position : {eDLC_power_label, eDLC_power_edit, eDLC_impedance_label, eDLC_impedance_edit})
    Enable(position, f && !a8 && !omit);
  // The label follows the meaning of the shared box: an offset outside the ARM modes, a location
  // within them.
  label(eDLC_vs_label, a8 ? "VS offset:" : "VS location:");
  for (int position : {eDLC_vs_label, eDLC_vs_edit, eDLC_vs_length_label, eDLC_vs_length_edit})
    Enable(position, f && !(r && !a8));
  for (int position : {eDLC_remote_count_label, eDLC_remote_count_edit, eDLC_fixed_bd_addr_label,
                       eDLC_fixed_bd_addr_list, eDLC_eeprom_label, eDLC_eeprom_list})
    Enable(position, f && a8);
  const bool charger = GetButtonCheck(Control(eDLC_charger));
  Enable(eDLC_dfu_label, f && charger);
  Enable(eDLC_dfu_edit, f && charger);
  // The row of code 16 switches the baud rate box off, as CollectAddressAndSerialControl does not
  // read the rate for that crystal.
  const bool fixed_crystal = Text(eDLC_crystal_combo) == CrystalLabelOf(16);
  Enable(eDLC_baud_label, f && a8 && !fixed_crystal);
  Enable(eDLC_baud_combo, f && a8 && !fixed_crystal);
}

// ---- Comparing presets ---------------------------------------------------------------------------

bool DownloadWindow_t::PresetsEqual(DevicePreset_t& a, DevicePreset_t& b) {
  // Null and empty count as equal, because collecting everything stores an empty path where a
  // stored preset may have none.
  auto same_text = [](const char* x, const char* y) {
    return std::strcmp(x != nullptr ? x : "", y != nullptr ? y : "") == 0;
  };
  if (!same_text(a.Name(), b.Name())) return false;
  if (a.DLReadWriteMode() != b.DLReadWriteMode() || a.DLWriteVerifyMode() != b.DLWriteVerifyMode() ||
      a.DLMaxWriteSize() != b.DLMaxWriteSize() || a.DLSectorEraseMode() != b.DLSectorEraseMode())
    return false;
  if (Com()) {
    if (a.DLDTRReset() != b.DLDTRReset()) return false;
    // A dependent value is compared only when its switch is on, so a changed delay behind an
    // unticked box does not make the presets differ. The switches were found equal just before, so
    // testing those of a is enough.
    if (a.DLDTRReset() && a.DLPostResetDelay_ms() != b.DLPostResetDelay_ms()) return false;
    if (a.DLAutobaud() != b.DLAutobaud()) return false;
    if (a.DLAutobaud() && a.DLAutobaudRepeat() != b.DLAutobaudRepeat()) return false;
    if (a.DLAutobaud() && a.DLAutobaudRepeat() && a.DLAutobaudRepeatDelay_ms() != b.DLAutobaudRepeatDelay_ms())
      return false;
    if (a.DLWaitForLaunchAnnounce() != b.DLWaitForLaunchAnnounce()) return false;
  }
  if (IsHCIReadWriteMode(a.DLReadWriteMode()) && a.DLConfigTargeting() == eDLCT_ram_runtime &&
      a.DLConfigReprogramIF_PLL() != b.DLConfigReprogramIF_PLL())
    return false;
  if (a.DLMinidriver() != b.DLMinidriver()) return false;
  // Only the path for this window's transport counts; a difference in another transport's path is
  // ignored.
  if (a.DLMinidriver() && !same_text(a.DLMinidriverPath(Transport()), b.DLMinidriverPath(Transport()))) return false;
  if (a.DLFirmware() != b.DLFirmware()) return false;
  if (a.DLFirmware() &&
      (a.DLFirmwareTargeting() != b.DLFirmwareTargeting() || !same_text(a.FirmwarePath(), b.FirmwarePath())))
    return false;
  if (a.DLConfig() != b.DLConfig()) return false;
  // Without a configuration the settings below have no effect, so the presets already count as
  // equal. The same holds further down for a missing static section.
  if (!a.DLConfig()) return true;
  if (!same_text(a.ConfigPath(), b.ConfigPath()) || a.DLConfigTargeting() != b.DLConfigTargeting() ||
      a.ConfigFSOffset() != b.ConfigFSOffset() || a.DLConfigFixedHeader() != b.DLConfigFixedHeader())
    return false;
  if (!a.DLConfigFixedHeader()) return true;
  if (a.ConfigDSLocation() != b.ConfigDSLocation() || a.DLConfigSSLocation() != b.DLConfigSSLocation() ||
      a.DLConfigFixedHeaderFromBurnImage() != b.DLConfigFixedHeaderFromBurnImage())
    return false;
  if (!a.DLConfigFixedHeaderFromBurnImage() && a.DLConfigOmitRF_PLL() != b.DLConfigOmitRF_PLL()) return false;
  if (a.DLConfigCrystalpll_sel() != b.DLConfigCrystalpll_sel()) return false;
  // The frequency matters only with the wildcard code; a listed crystal makes a leftover frequency
  // irrelevant.
  if (a.DLConfigCrystalpll_sel() == cDLCrystalWildcard &&
      a.DLConfigCrystalFreqMHzX10000() != b.DLConfigCrystalFreqMHzX10000())
    return false;
  return a.CrystalErrorPPM() == b.CrystalErrorPPM() && a.DLConfigOutputPowerAdjust() == b.DLConfigOutputPowerAdjust() &&
         a.DLConfigImpedanceMatchTuning() == b.DLConfigImpedanceMatchTuning() &&
         a.DLConfigVSLocation() == b.DLConfigVSLocation() && a.DLConfigVSOffset() == b.DLConfigVSOffset() &&
         a.DLConfigVSLength() == b.DLConfigVSLength() &&
         a.DLConfigRemoteDeviceCount() == b.DLConfigRemoteDeviceCount() &&
         std::memcmp(a.DLConfigBD_ADDRBase(), b.DLConfigBD_ADDRBase(), 6) == 0 &&
         a.DLConfigFixedBD_ADDRFlag() == b.DLConfigFixedBD_ADDRFlag() &&
         a.DLConfigEEPROMAccessSpeed() == b.DLConfigEEPROMAccessSpeed() &&
         a.DLConfigSerialControlBaudRate() == b.DLConfigSerialControlBaudRate();
}

// ---- Preset buttons -----------------------------------------------------------------------------

void DownloadWindow_t::OnSave() {
  DevicePreset_t collected;
  // Checked and reported before the name is asked for, so the user does not choose a name for
  // settings that cannot be saved.
  if (!CollectDeviceConfig(collected, {.report = true, .collect_all = true})) return;
  BTPrefs_t& prefs = g_app.Prefs();
  SaveDevicePresetDialog_t dialog(prefs);
  const char* chosen = dialog.Run(collected.Name() != nullptr ? collected.Name() : "");
  // Null means that no name was chosen, and nothing is changed.
  if (chosen == nullptr) return;
  const std::string name = chosen;
  DevicePreset_t preset;
  // The settings are laid over an existing preset, so that what this window does not collect is
  // kept. The one stored under the chosen name comes first, then the one under the old name, and
  // an empty preset if neither exists.
  if (!prefs.GetDeviceConfigPreset(name.c_str(), preset)) {
    if (collected.Name() == nullptr || !prefs.GetDeviceConfigPreset(collected.Name(), preset)) preset.Reset();
  }
  // The same controls passed the check above, so this is expected to succeed again.
  const bool collected_again = CollectDeviceConfig(preset, {.collect_all = true});
  ASSERT_TEXT(collected_again, "CollectDeviceConfig(preset, {.collect_all = true})");
  // Must follow the collection, which writes the name from the list into the preset and would undo
  // the chosen one.
  preset.SetName(name.c_str());
  prefs.AddDeviceConfigPreset(preset, 0);
  // Selects the saved name and shows what was stored, before the preferences are written out.
  UpdatePresetList(name.c_str());
  g_app.SavePreferences();
}

void DownloadWindow_t::OnRemove() {
  const std::string name = Text(eDLC_preset_list);
  BTPrefs_t& prefs = g_app.Prefs();
  // Tested before asking, so that no confirmation appears for a name that is not stored.
  if (name.empty() || !prefs.DeviceConfigPresetExists(name.c_str())) return;
  char text[400];
  std::snprintf(text, sizeof text, "The device configuration preset named \"%s\" will be permanently removed.",
                name.c_str());
  if (ShowMessageBox("Remove Device Configuration Preset", text, eMBI_warning, eMBB_ok_cancel) != eMBA_ok) return;
  prefs.RemoveDeviceConfigPreset(name.c_str());
}

// ---- Paths ------------------------------------------------------------------------------------------

void DownloadWindow_t::GetInitialPath(int purpose, std::string& out) {
  static const int fields[3] = {eDLC_minidriver_edit, eDLC_firmware_edit, eDLC_config_edit};
  // The table is indexed by purpose, so its order must follow the minidriver, firmware and
  // configuration values. The burn image has no box of its own and starts from an empty text.
  const std::string text = purpose < eDLWPT_burn_image ? Text(fields[purpose]) : std::string();
  out = LocateStartFolder(text, WindowKey(), purpose);
}

void DownloadWindow_t::SetPath(const char* text, int purpose) {
  static const int fields[3] = {eDLC_minidriver_edit, eDLC_firmware_edit, eDLC_config_edit};
  if (purpose < eDLWPT_burn_image) SetControlText(Control(fields[purpose]), text);
  // The folder is remembered for the burn image as well, although no box is filled for it.
  RememberLocateFolder(text, WindowKey(), purpose);
}

void DownloadWindow_t::Locate(int purpose) {
  const char* filter = cHexFilter;
  const char* extension = "hex";
  if (purpose == eDLWPT_config) {
    // Configuration files come in several types, so no single default extension fits.
    extension = nullptr;
    const uint32 mode = (uint32)SelectedRow(eDLC_read_write_list);
    // The box must be enabled as well as ticked, the same test UpdateControls uses, because a tick
    // can remain in a box that no longer applies.
    const bool from_burn_image = GetButtonCheck(Control(eDLC_static_check)) &&
                                 Control(eDLC_from_burn_image)->isEnabled() &&
                                 GetButtonCheck(Control(eDLC_from_burn_image));
    switch (mode) {
      case eDLRW_arm_ascii:
        filter = cConfigFilter;
        break;
      case eDLRW_arm_hci:
      case eDLRW_cortex_m3_hci:
        filter = from_burn_image ? "HCI Download File (*.hcd)|*.hcd||" : cConfigFilter;
        break;
      case eDLRW_arm_ram_runtime:
        filter = from_burn_image ? cHexFilter : cConfigFilter;
        break;
      case eDLRW_8051_ascii:
      case eDLRW_8051_raw:
      case eDLRW_8051_ram_runtime:
        filter = c8051ConfigFilter;
        break;
      default:
        ASSERT_FAILED("Unhandled read write mode for file dialog filter selection");
        return;
    }
  }
  std::string initial;
  GetInitialPath(purpose, initial);
  std::string chosen;
  // A cancelled dialog leaves both the box and the remembered folder unchanged.
  if (!ShowFileDialog(true, WindowHandle(), extension, initial.c_str(), nullptr, filter, chosen)) return;
  SetPath(chosen.c_str(), purpose);
}

// ---- Settings ------------------------------------------------------------------------------------

void DownloadWindow_t::SavePreferences() {
  BTPrefs_t& prefs = g_app.Prefs();
  prefs.SetDownloadWindowRect(Transport(), GetFrame());
  DevicePreset_t preset;
  // The collection is laid over the window's stored preset, so settings it skips keep their
  // values.
  prefs.GetDownloadWindowPreset(Transport(), preset);
  if (CollectDeviceConfig(preset, {.collect_all = true})) {
    prefs.SetDownloadWindowPreset(Transport(), preset);
    return;
  }
  // Keep at least the files the user chose.
  DevicePreset_t stored;
  // Read again because the failed collection has already changed the first copy.
  prefs.GetDownloadWindowPreset(Transport(), stored);
  bool copied = false;
  const std::string minidriver = Text(eDLC_minidriver_edit);
  // A file is taken over only for a ticked part and only where the stored preset has none, so bad
  // settings elsewhere cannot replace a path saved earlier.
  if (GetButtonCheck(Control(eDLC_minidriver_check)) && !minidriver.empty() &&
      stored.DLMinidriverPath(Transport()) == nullptr) {
    stored.SetDLMinidriverPath(Transport(), minidriver.c_str());
    copied = true;
  }
  const std::string firmware = Text(eDLC_firmware_edit);
  if (GetButtonCheck(Control(eDLC_firmware_check)) && !firmware.empty() &&
      (stored.FirmwarePath() == nullptr || stored.FirmwarePath()[0] == 0)) {
    stored.SetFirmwarePath(firmware.c_str());
    copied = true;
  }
  const std::string config = Text(eDLC_config_edit);
  if (GetButtonCheck(Control(eDLC_config_check)) && !config.empty() &&
      (stored.ConfigPath() == nullptr || stored.ConfigPath()[0] == 0)) {
    stored.SetConfigPath(config.c_str());
    copied = true;
  }
  // Without a copied path the stored preset is left untouched.
  if (copied) prefs.SetDownloadWindowPreset(Transport(), stored);
}

// ---- Window events ----------------------------------------------------------------------------------

bool DownloadWindow_t::PreTranslateMessage(WindowHandle_t window, QEvent* event) {
  // The base class gets the event first; the dialog-style navigation keys are tried only for key
  // presses it did not use.
  if (MDIChildWindow_t::PreTranslateMessage(window, event)) return true;
  if (event->type() == QEvent::KeyPress && HandleNavigationKey(event)) return true;
  return false;
}

bool DownloadWindow_t::OnButtonClicked(WindowHandle_t control, int id) {
  if (control == Control(eDLC_save)) {
    OnSave();
  } else if (control == Control(eDLC_remove)) {
    OnRemove();
  } else if (control == Control(eDLC_import)) {
    g_app.Prefs().ImportDeviceConfigPresets(static_cast<MDIChildWindow_t*>(this));
  } else if (control == Control(eDLC_export)) {
    g_app.Prefs().ExportDeviceConfigPresets();
  } else if (control == Control(eDLC_minidriver_locate)) {
    Locate(eDLWPT_minidriver);
  } else if (control == Control(eDLC_firmware_locate)) {
    Locate(eDLWPT_firmware);
  } else if (control == Control(eDLC_config_locate)) {
    Locate(eDLWPT_config);
  } else if (control == Control(eDLC_execute)) {
    OnExecute();
    // Execute, the manual button and the protocol box return here without the common update at the
    // end, leaving what follows to their own handlers.
    return true;
  } else if (control == Control(eDLC_manual_button)) {
    OnManualReadWrite();
    return true;
  } else if (control == Control(eDLC_protocol_active)) {
    OnDownloadProtocolActive();
    return true;
  }
  // Also reached by the check boxes, which have no branch of their own: their new tick is simply
  // read by UpdateControls.
  UpdateControls();
  return true;
}

bool DownloadWindow_t::OnSelectionChanged(WindowHandle_t control, int id, int index) {
  // Only a choice made by the user loads a preset; selections set while building or while showing
  // a preset must not start another load.
  if (control == Control(eDLC_preset_list) && !m_building && !m_showing_preset) {
    const std::string name = Text(eDLC_preset_list);
    ASSERT_TEXT(!name.empty(), "!name.IsEmpty()");
    DevicePreset_t stored;
    const bool found = !name.empty() && g_app.Prefs().GetDeviceConfigPreset(name.c_str(), stored);
    ASSERT_TEXT(found, "g_app.Prefs().GetDeviceConfigPreset( name, preset )");
    if (found) ShowPreset(stored);
  }
  UpdateControls();
  return true;
}

bool DownloadWindow_t::OnEditChanged(WindowHandle_t control, int id) {
  // While a preset is being shown, each box that is filled raises this event. Updating then would
  // collect and compare a mixture of old and new values, and could force ticks that the preset has
  // not set.
  if (!m_showing_preset) UpdateControls();
  return true;
}
