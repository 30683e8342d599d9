// The throughput test window: its controls, settings, displays, and the start
// and stop of its two tests.
#include "throughputtests/ui/throughputwindow.h"

#include <sys/stat.h>

#include <QEvent>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "btapp/appserverlink.h"
#include "btapp/apptitles.h"
#include "btapp/btapp.h"
#include "btprotocol/transportidentifier.h"
#include "throughputtests/throughputwindowtexts.h"
#include "win32support/assertsupport.h"
#include "win32support/messagecodes.h"
#include "win32support/usererrorsupport.h"

namespace {

// Runs a window that sends and receives test data on one transport: it builds two panels of
// controls, loads and stores their settings, and turns them into command requests. A start goes
// from an Execute method through mirroring and a Collect method to SendTestRequest; status records
// come back through the Update methods into m_tx_status and m_rx_status, which ShowTestStatus
// displays. Paired windows reuse the Collect methods, and the Apply methods write one window's
// receive settings into the other's transmit panel, or the reverse. m_applying and the two
// m_collecting flags keep these paths from running back into themselves.
constexpr const char* cErrorTitle = "Throughput Test Error";
const char* const c_tx_result_labels[9] = {
    "Enqueued:", "Sent:", "Elapsed time:",    "Avg. throughput:", "Cur. throughput:",
    "Min:",      "Max:",  "First byte time:", "Last byte time:"};
const char* const c_rx_result_labels[13] = {"Received:",     "Elapsed time:",  "Avg. throughput:", "Cur. throughput:",
                                            "Min:",          "Max:",           "First byte time:", "Last byte time:",
                                            "Bit errors:",   "Dropped bytes:", "Delayed packets:", "Average delay",
                                            "Maximum delay:"};

// The index must equal the entry's place in the table, because the list's selection number itself
// is stored in the preferences and sent as the transmit mode.
struct TransmitMode_t {
  int index;
  const char* name;
};
const TransmitMode_t c_transmit_test_modes[4] = {
    {0, "Point to point"}, {1, "Active broadcast"}, {2, "Piconet broadcast"}, {3, "Proprietary"}};

// One error box of a test window kind at a time in the whole program.
bool g_test_error_box_shown = false;

// Matches the signature SetToolWindowFactory takes. The new window is returned as a plain pointer
// and nothing here keeps or deletes it.
BTToolWindow_t* CreateWindow(const char* transport, const char* features) {
  return new ThroughputWindow_t(transport, features);
}

// Callers test the result before they use the value, which is how a bad number in an edit leaves a
// stored preference or a parameter as it was.
bool Number(const std::string& text, uint32& value) { return ConvertStringToUINT32(text.c_str(), value); }

// Distance between two rows of settings. Controls are made 4 less in height, so 22, which leaves a
// gap of 4 between rows.
constexpr int32 cRow = 26;
constexpr int32 cLeft = 8;

}  // namespace

void RegisterThroughputWindows() { BTApp_t::SetToolWindowFactory(eTWK_throughput, CreateWindow); }

// The flag belongs to the program and not to one window, so the answer is the same whichever
// throughput window's error box is up.
bool ThroughputWindow_t::ErrorBoxShown() { return g_test_error_box_shown; }

// One number carries both results: a size of 0 or more, or a status code for a path that can't be
// read or isn't a regular file. Callers tell them apart by the sign, and CollectTestParameters
// turns a negative one back into an error text.
int64 ThroughputFileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return ConvertErrnoValueToStatus(errno);
  if (!S_ISREG(info.st_mode)) return eSTAT_not_regular_file;
  return (int64)info.st_size;
}

MDIChildWindow_t::CreateInfo_t ThroughputWindow_t::MakeInfo(const char* transport) {
  // Static because info.title only points into this string and is read after the function has
  // returned. A local string would leave that pointer dangling. The next call overwrites the text,
  // so the pointer is good only for the creation it was made for.
  static std::string s_title;
  s_title = BuildWindowTitle("Throughput Tests", transport, false, 0, true, false);
  CreateInfo_t info;
  info.title = s_title.c_str();
  info.window_class_name = "Throughput Test Window";
  info.frame = g_app.Prefs().GetThroughputWindowRect(transport);
  info.icon_id = kMainIconId;
  return info;
}

// The order matters. Controls must exist before they are passed on for pairing and before
// RestoreState fills them; the enabled states and displays are then worked out from the restored
// checks and texts. The statistics request follows, so a report finds a handle in the combos to be
// compared with. ShareTransport comes last, when the window is completely set up.
ThroughputWindow_t::ThroughputWindow_t(const char* transport, const char* features)
    : PairedTestWindow_t(eTWK_throughput, MakeInfo(transport), transport, features) {
  CreateControls();
  SetPairingControls({Control(eTPTC_tx_synchronize_check), Control(eTPTC_tx_synchronize_menu),
                      Control(eTPTC_rx_synchronize_check), Control(eTPTC_rx_synchronize_menu), "ThroughputWindow_t",
                      "eTPTC_rx_synchronize_menu", Control(eTPTC_tx_open), Control(eTPTC_rx_open),
                      Control(eTPTC_tx_execute), Control(eTPTC_rx_execute)});
  RestoreState();
  UpdateControlStates();
  RefreshDisplays();
  AppLink().RequestThroughputStatistics(Transport());
  ShareTransport();
}

// Sharing ends before the settings are stored. SaveState reads the controls and the window frame,
// so it has to run here, while the base class part of the window still exists.
ThroughputWindow_t::~ThroughputWindow_t() {
  StopSharingTransport();
  SaveState();
}

void ThroughputWindow_t::CreateControls() {
  // Sized for the whole position range and cleared before the first control is made, so a position
  // without a control is null.
  m_controls.assign(eTPTC_count, nullptr);
  auto make = [&](int position, const char* kind, const char* text, uint32 style, int32 x, int32 y, int32 width) {
    return MakeControl(position, kind, text, style, x, y, width, cRow - 4);
  };
  const uint32 check = WS_TABSTOP | BS_AUTOCHECKBOX;
  const uint32 edit = WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
  int32 y = 6;
  MakeHeaderRow(eTPTC_hci_active, eTPTC_refresh_label, eTPTC_refresh_list, y, cRow - 4);
  y += cRow + 6;

  // The two panels: settings in a left column, results in a right one.
  auto panel = [&](bool transmit, int32 top) {
    const int32 x = cLeft + 8;
    // The settings and the results run down separate columns, with row and result_y as their own
    // cursors starting at the same height. Labels are placed 3 lower than the edits beside them so
    // that their texts line up.
    int32 row = top + 22;
    const int32 settings_right = 470;
    int32 result_y = row;
    const int group = transmit ? eTPTC_tx_group : eTPTC_rx_group;
    if (transmit) {
      make(eTPTC_tx_mode_label, "STATIC", "Mode", 0, x, row + 3, 120);
      make(eTPTC_tx_mode_list, "COMBOBOX", "", WS_TABSTOP | CBS_DROPDOWNLIST, x + 150, row, 170);
      for (int i = 0; i < 4; i++) {
        // Guards the rule that a mode's number is its place in the list, since the selection index
        // is used directly as the mode.
        ASSERT_TEXT(c_transmit_test_modes[i].index == i, "c_transmit_test_modes[i].index == i");
        ComboBoxAddString(Control(eTPTC_tx_mode_list), c_transmit_test_modes[i].name);
      }
      row += cRow;
    }
    make(transmit ? eTPTC_tx_handle_label : eTPTC_rx_handle_label, "STATIC", "Connection handle:", 0, x, row + 3, 140);
    make(transmit ? eTPTC_tx_handle_combo : eTPTC_rx_handle_combo, "COMBOBOX", "", WS_TABSTOP | CBS_DROPDOWN, x + 150,
         row, 80);
    row += cRow;
    make(transmit ? eTPTC_tx_synchronize_check : eTPTC_rx_synchronize_check, "BUTTON",
         "Synchronize with local transport:", check, x, row, 230);
    make(transmit ? eTPTC_tx_synchronize_menu : eTPTC_rx_synchronize_menu, "COMBOBOX", "",
         WS_TABSTOP | CBS_DROPDOWNLIST, x + 235, row, 140);
    make(transmit ? eTPTC_tx_open : eTPTC_rx_open, "BUTTON", "Open", WS_TABSTOP | BS_PUSHBUTTON, x + 380, row, 60);
    row += cRow;
    if (transmit) {
      make(eTPTC_tx_first_rx_check, "BUTTON", "Initiate send on first receive", check, x, row, 260);
      row += cRow;
      make(eTPTC_tx_fixed_check, "BUTTON", "Fixed write size:", check, x, row, 140);
      make(eTPTC_tx_size_edit, "EDIT", "", edit, x + 150, row, 60);
      make(eTPTC_tx_size_unit, "STATIC", "Bytes", 0, x + 216, row + 3, 60);
      row += cRow;
      make(eTPTC_tx_iso_check, "BUTTON", "Isochronous:", check, x, row, 140);
      make(eTPTC_tx_interval_edit, "EDIT", "", edit, x + 150, row, 60);
      make(eTPTC_tx_interval_unit, "STATIC", "ms interval", 0, x + 216, row + 3, 90);
      row += cRow;
    } else {
      make(eTPTC_rx_iso_check, "BUTTON", "Isochronous:", check, x, row, 110);
      make(eTPTC_rx_block_edit, "EDIT", "", edit, x + 120, row, 60);
      make(eTPTC_rx_block_unit, "STATIC", "bytes per chunk,", 0, x + 186, row + 3, 110);
      make(eTPTC_rx_interval_edit, "EDIT", "", edit, x + 300, row, 50);
      make(eTPTC_rx_interval_unit, "STATIC", "ms interval", 0, x + 356, row + 3, 90);
      row += cRow;
      make(eTPTC_rx_tolerance_label, "STATIC", "Delay tolerance:", 0, x, row + 3, 140);
      make(eTPTC_rx_tolerance_edit, "EDIT", "", edit, x + 150, row, 60);
      make(eTPTC_rx_tolerance_unit, "STATIC", "ms", 0, x + 216, row + 3, 40);
      row += cRow;
    }
    // WS_GROUP is on the pattern radio and not on the file radio below it, which puts the two in
    // one group where checking one clears the other. The other panel's pattern radio starts a new
    // group, so the panels don't affect each other.
    make(transmit ? eTPTC_tx_pattern_radio : eTPTC_rx_pattern_radio, "BUTTON",
         "Data pattern:", WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, x, row, 140);
    make(transmit ? eTPTC_tx_pattern_edit : eTPTC_rx_pattern_edit, "EDIT", "", edit, x + 150, row, 200);
    make(transmit ? eTPTC_tx_ascii_check : eTPTC_rx_ascii_check, "BUTTON", "ASCII", check, x + 360, row, 70);
    row += cRow;
    make(transmit ? eTPTC_tx_file_radio : eTPTC_rx_file_radio, "BUTTON", "Data file:", WS_TABSTOP | BS_AUTORADIOBUTTON,
         x, row, 140);
    make(transmit ? eTPTC_tx_file_edit : eTPTC_rx_file_edit, "EDIT", "", edit, x + 150, row, 280);
    row += cRow;
    make(transmit ? eTPTC_tx_count_label : eTPTC_rx_count_label, "STATIC", "Count:", 0, x, row + 3, 140);
    make(transmit ? eTPTC_tx_count_edit : eTPTC_rx_count_edit, "EDIT", "", edit, x + 150, row, 90);
    row += cRow;
    make(transmit ? eTPTC_tx_total : eTPTC_rx_total, "STATIC", "", 0, x, row + 3, 360);
    make(transmit ? eTPTC_tx_execute : eTPTC_rx_execute, "BUTTON", "Execute Test", WS_TABSTOP | BS_PUSHBUTTON, x + 370,
         row, 100);
    row += cRow;
    // Results take positions in pairs, the label at first + 2 * i and its value right after it.
    // ShowTestStatus relies on the same arithmetic, so the enum must reserve 18 positions for the
    // transmit results and 26 for the receive results.
    const int first = transmit ? eTPTC_tx_results : eTPTC_rx_results;
    // These counts must match the label tables and the number of texts that TransmitStatusTexts
    // and ReceiveStatusTexts return. A new status text needs a label and two more positions as
    // well.
    const int pairs = transmit ? 9 : 13;
    for (int i = 0; i < pairs; i++) {
      make(first + 2 * i, "STATIC", transmit ? c_tx_result_labels[i] : c_rx_result_labels[i], 0, settings_right + 20,
           result_y + 3, 120);
      make(first + 2 * i + 1, "STATIC", "", 0, settings_right + 145, result_y + 3, 290);
      result_y += cRow - 6;
    }
    // The longer column decides the height. Transmit has 10 setting rows of 26, so 260, against 9
    // results of 20, so 180; receive has 8 rows, so 208, against 13 results, so 260. Both panels
    // therefore end 22 + 260 + 6 = 288 below their top.
    const int32 bottom = std::max(row, result_y) + 6;
    MakeGroupBox(group, transmit ? "Transmit Test" : "Receive Test", top, bottom);
    return bottom;
  };
  // The lambda returns the bottom of its group box, from which the next panel's top and finally
  // the window height follow. A row added to a panel moves everything below it without further
  // changes.
  y = panel(true, y) + 10;
  y = panel(false, y) + 6;
  ComboBoxSetCurSel(Control(eTPTC_tx_mode_list), 0);
  // Fixed in size: what the layout needs.
  FixLayoutSize(940, y);
}

// Fills the controls from the preferences, most of which are kept per transport. The refresh rate
// and the data pattern are read without a transport and so are common to them. Stored numbers that
// serve as list selections are brought into range first, since a selection outside the list would
// select nothing.
void ThroughputWindow_t::RestoreState() {
  BTPrefs_t& prefs = g_app.Prefs();
  const char* t = Transport();
  // The stored rate is an index into the refresh list, so anything above 4 becomes 4.
  const int refresh = std::min<int>(prefs.GetThroughputRefreshRate(), 4);
  ComboBoxSetCurSel(Control(eTPTC_refresh_list), refresh);
  const int mode = prefs.GetThroughputTxMode(t);
  ComboBoxSetCurSel(Control(eTPTC_tx_mode_list), mode >= 0 && mode < 4 ? mode : 0);
  RefreshConnectionHandleCombos({eTPTC_tx_handle_combo, eTPTC_rx_handle_combo}, 1);
  char number[16];
  SetChecked(eTPTC_tx_first_rx_check, prefs.GetThroughputTxSendOnFirstReceive(t));
  SetChecked(eTPTC_tx_fixed_check, prefs.GetThroughputTxFixedWriteSizeEnabled(t));
  snprintf(number, sizeof number, "%u", (unsigned)prefs.GetThroughputTxFixedWriteSize(t));
  SetControlText(Control(eTPTC_tx_size_edit), number);
  SetChecked(eTPTC_tx_iso_check, prefs.GetThroughputTxIsochronous(t));
  snprintf(number, sizeof number, "%u", (unsigned)prefs.GetThroughputTxIsochronousInterval(t));
  SetControlText(Control(eTPTC_tx_interval_edit), number);
  int32 pattern_length = 0;
  const uint8* pattern = prefs.GetThroughputDataPattern(pattern_length);
  // Shows the one stored pattern in a panel, as hex or as text. With no stored pattern the edit
  // stays as it is.
  auto show_pattern = [&](bool ascii, int edit) {
    if (pattern == nullptr || pattern_length <= 0) return;
    if (!ascii) {
      SetControlText(Control(edit), HexPatternText(pattern, (size_t)pattern_length).c_str());
    } else if (pattern[pattern_length - 1] == 0) {
      // Reached only when the last stored byte is zero, because the bytes are used as a C string
      // here and would otherwise be read past their end. SaveState stores text patterns with that
      // zero.
      SetControlText(Control(edit), (const char*)pattern);
    }
  };
  const bool tx_file = prefs.GetThroughputTxDataSource(t) == 1;
  SetChecked(eTPTC_tx_pattern_radio, !tx_file);
  SetChecked(eTPTC_tx_file_radio, tx_file);
  // The member repeats the check's state so that PatternASCIIClicked can later tell a real change
  // from a repeated click. It must be set together with the check.
  m_tx_ascii = prefs.GetThroughputTxPatternIsASCII(t);
  SetChecked(eTPTC_tx_ascii_check, m_tx_ascii);
  show_pattern(m_tx_ascii, eTPTC_tx_pattern_edit);
  SetControlText(Control(eTPTC_tx_file_edit), prefs.GetThroughputTxDataFile(t).c_str());
  snprintf(number, sizeof number, "%u", (unsigned)prefs.GetThroughputTxCount(t));
  SetControlText(Control(eTPTC_tx_count_edit), number);

  SetChecked(eTPTC_rx_iso_check, prefs.GetThroughputRxIsochronous(t));
  snprintf(number, sizeof number, "%u", (unsigned)prefs.GetThroughputRxChunkSize(t));
  SetControlText(Control(eTPTC_rx_block_edit), number);
  snprintf(number, sizeof number, "%u", (unsigned)prefs.GetThroughputRxIsochronousInterval(t));
  SetControlText(Control(eTPTC_rx_interval_edit), number);
  snprintf(number, sizeof number, "%u", (unsigned)prefs.GetThroughputRxDelayTolerance(t));
  SetControlText(Control(eTPTC_rx_tolerance_edit), number);
  const bool rx_file = prefs.GetThroughputRxDataSource(t) == 1;
  SetChecked(eTPTC_rx_pattern_radio, !rx_file);
  SetChecked(eTPTC_rx_file_radio, rx_file);
  m_rx_ascii = prefs.GetThroughputRxPatternIsASCII(t);
  SetChecked(eTPTC_rx_ascii_check, m_rx_ascii);
  show_pattern(m_rx_ascii, eTPTC_rx_pattern_edit);
  SetControlText(Control(eTPTC_rx_file_edit), prefs.GetThroughputRxDataFile(t).c_str());
  snprintf(number, sizeof number, "%u", (unsigned)prefs.GetThroughputRxCount(t));
  SetControlText(Control(eTPTC_rx_count_edit), number);
  RebuildSynchronizeMenus();
}

void ThroughputWindow_t::RefreshConnectionHandleMenus() {
  // The old texts are copied before the combos are rebuilt, as the comparison below needs them.
  // New statistics are requested only if a rebuild really changed a chosen handle.
  const std::string tx = Text(eTPTC_tx_handle_combo), rx = Text(eTPTC_rx_handle_combo);
  RefreshConnectionHandleCombos({eTPTC_tx_handle_combo, eTPTC_rx_handle_combo}, 1);
  // The running tests of the transport report at once, for the new handles.
  if (Text(eTPTC_tx_handle_combo) != tx || Text(eTPTC_rx_handle_combo) != rx)
    AppLink().RequestThroughputStatistics(Transport());
}

// Counterpart of RestoreState. An edit that holds no number, or a list without a selection, leaves
// the stored preference alone, so a half-typed value does not replace the last good one.
void ThroughputWindow_t::SaveState() {
  BTPrefs_t& prefs = g_app.Prefs();
  const char* t = Transport();
  prefs.SetThroughputWindowRect(t, GetFrame());
  const int refresh = ComboBoxGetCurSel(Control(eTPTC_refresh_list));
  if (refresh >= 0) prefs.SetThroughputRefreshRate((uint8)refresh);
  const int mode = ComboBoxGetCurSel(Control(eTPTC_tx_mode_list));
  if (mode >= 0) prefs.SetThroughputTxMode(t, (int8)mode);
  prefs.SetThroughputTxSendOnFirstReceive(t, Checked(eTPTC_tx_first_rx_check));
  prefs.SetThroughputTxFixedWriteSizeEnabled(t, Checked(eTPTC_tx_fixed_check));
  uint32 value = 0;
  // The range is tested before the cast: 70000 is skipped and the old size stays, where a bare
  // cast would store 4464.
  if (Number(Text(eTPTC_tx_size_edit), value) && value <= 65535) prefs.SetThroughputTxFixedWriteSize(t, (uint16)value);
  prefs.SetThroughputTxIsochronous(t, Checked(eTPTC_tx_iso_check));
  if (Number(Text(eTPTC_tx_interval_edit), value)) prefs.SetThroughputTxIsochronousInterval(t, (uint16)value);
  // One pattern is kept for both panels: the receive panel's when both are
  // in pattern mode.
  auto save_pattern = [&](bool ascii, int edit) {
    const std::string text = Text(edit);
    if (ascii) {
      // The added 1 stores the terminating zero with the text, which RestoreState looks for before
      // it shows the pattern as text. An empty text is thus stored as a single zero byte.
      prefs.SetThroughputDataPattern((const uint8*)text.c_str(), (int32)text.size() + 1);
      return;
    }
    std::vector<uint8> bytes;
    // Empty, malformed or longer than 2048 bytes: the stored pattern stays.
    if (!text.empty() && ParseHexPattern(text, &bytes) && bytes.size() <= 2048)
      prefs.SetThroughputDataPattern(bytes.data(), (int32)bytes.size());
  };
  const bool tx_file = Checked(eTPTC_tx_file_radio);
  prefs.SetThroughputTxDataSource(t, tx_file ? 1 : 0);
  prefs.SetThroughputTxPatternIsASCII(t, m_tx_ascii);
  // Only the source in use is stored. A panel in file mode leaves the shared pattern alone, and
  // one in pattern mode leaves its stored file path, so switching over for one session loses
  // neither.
  if (!tx_file) save_pattern(m_tx_ascii, eTPTC_tx_pattern_edit);
  if (tx_file && !Text(eTPTC_tx_file_edit).empty()) prefs.SetThroughputTxDataFile(t, Text(eTPTC_tx_file_edit).c_str());
  if (Number(Text(eTPTC_tx_count_edit), value)) prefs.SetThroughputTxCount(t, (int32)value);
  prefs.SetThroughputRxIsochronous(t, Checked(eTPTC_rx_iso_check));
  if (Number(Text(eTPTC_rx_block_edit), value)) prefs.SetThroughputRxChunkSize(t, (uint16)value);
  if (Number(Text(eTPTC_rx_interval_edit), value)) prefs.SetThroughputRxIsochronousInterval(t, (uint16)value);
  if (Number(Text(eTPTC_rx_tolerance_edit), value)) prefs.SetThroughputRxDelayTolerance(t, (uint16)value);
  const bool rx_file = Checked(eTPTC_rx_file_radio);
  prefs.SetThroughputRxDataSource(t, rx_file ? 1 : 0);
  prefs.SetThroughputRxPatternIsASCII(t, m_rx_ascii);
  if (!rx_file) save_pattern(m_rx_ascii, eTPTC_rx_pattern_edit);
  if (rx_file && !Text(eTPTC_rx_file_edit).empty()) prefs.SetThroughputRxDataFile(t, Text(eTPTC_rx_file_edit).c_str());
  if (Number(Text(eTPTC_rx_count_edit), value)) prefs.SetThroughputRxCount(t, (int32)value);
}

// Works out the enabled states from the protocol state, the running tests and the checks, without
// regard to the previous states, so it can be called after any change. Settings of a running test
// are locked, while the other panel stays usable.
void ThroughputWindow_t::UpdateControlStates() {
  const bool a = m_hci_active;
  auto enable = [&](int position, bool on) { EnableControl(position, on); };
  const bool tx = a && !m_tx_running;
  // First the whole panel is switched, then the lines below narrow down the controls that depend
  // on a check or radio. The order can't be swapped, as the loop would enable them again. The loop
  // also needs the enum to keep a panel's settings together between these two names.
  for (int p = eTPTC_tx_mode_label; p <= eTPTC_tx_count_edit; p++) enable(p, tx);
  enable(eTPTC_tx_size_edit, tx && Checked(eTPTC_tx_fixed_check));
  enable(eTPTC_tx_size_unit, tx && Checked(eTPTC_tx_fixed_check));
  enable(eTPTC_tx_interval_edit, tx && Checked(eTPTC_tx_iso_check));
  enable(eTPTC_tx_interval_unit, tx && Checked(eTPTC_tx_iso_check));
  const bool tx_pattern = Checked(eTPTC_tx_pattern_radio);
  enable(eTPTC_tx_pattern_edit, tx && tx_pattern);
  enable(eTPTC_tx_ascii_check, tx && tx_pattern);
  enable(eTPTC_tx_file_edit, tx && !tx_pattern);
  const bool rx = a && !m_rx_running;
  for (int p = eTPTC_rx_handle_label; p <= eTPTC_rx_count_edit; p++) enable(p, rx);
  const bool rx_iso = rx && Checked(eTPTC_rx_iso_check);
  // The chunk size, interval and tolerance count only for isochronous reception;
  // CollectReceiveParameters likewise accepts unusable values there when the check is off.
  for (int p : {eTPTC_rx_block_edit, eTPTC_rx_block_unit, eTPTC_rx_interval_edit, eTPTC_rx_interval_unit,
                eTPTC_rx_tolerance_label, eTPTC_rx_tolerance_edit, eTPTC_rx_tolerance_unit})
    enable(p, rx_iso);
  const bool rx_pattern = Checked(eTPTC_rx_pattern_radio);
  enable(eTPTC_rx_pattern_edit, rx && rx_pattern);
  enable(eTPTC_rx_ascii_check, rx && rx_pattern);
  enable(eTPTC_rx_file_edit, rx && !rx_pattern);
  EnablePairingControls(true, tx);
  EnablePairingControls(false, rx);
  UpdateExecuteButtons(a, a);
}

// Finds the data length, multiplies it by the count through PanelTotal and rewrites the label only
// if the number changed. The hex pattern "00 01 02" has 3 bytes, so with a count of 10 the total
// is 30.
void ThroughputWindow_t::UpdateTotal(bool transmit) {
  const bool file_mode = Checked(transmit ? eTPTC_tx_file_radio : eTPTC_rx_file_radio);
  int64 length = 0;
  if (!file_mode) {
    const std::string text = Text(transmit ? eTPTC_tx_pattern_edit : eTPTC_rx_pattern_edit);
    std::vector<uint8> bytes;
    // A text pattern counts without its terminating zero, just as SendTestRequest sends it.
    if ((transmit ? m_tx_ascii : m_rx_ascii))
      length = (int64)text.size();
    else
      length = ParseHexPattern(text, &bytes) ? (int64)bytes.size() : -1;
  } else {
    const std::string path = Text(transmit ? eTPTC_tx_file_edit : eTPTC_rx_file_edit);
    // No path yet counts as 0 bytes and not as an error. For a path that fails, the exact status
    // is reduced to -1, because the total only says that the path is bad.
    length = path.empty() ? 0 : ThroughputFileSize(path);
    if (length < 0) length = -1;
  }
  const int64 total = PanelTotal(file_mode, length, Text(transmit ? eTPTC_tx_count_edit : eTPTC_rx_count_edit));
  // A reference to the panel's remembered total, so the assignment below updates the member
  // itself. Error codes are remembered in the same way, and an unchanged error doesn't rewrite the
  // label either.
  int64& shown = transmit ? m_tx_total_shown : m_rx_total_shown;
  if (total == shown) return;
  shown = total;
  SetControlText(Control(transmit ? eTPTC_tx_total : eTPTC_rx_total), TotalText(total).c_str());
}

// Can run on each keystroke, because totals and status texts are written to the controls only
// where they differ from what is shown.
void ThroughputWindow_t::RefreshDisplays() {
  UpdateTotal(true);
  UpdateTotal(false);
  ShowTestStatus(true);
  ShowTestStatus(false);
}

void ThroughputWindow_t::ShowTestStatus(bool transmit) {
  const std::vector<std::string> texts = transmit ? TransmitStatusTexts(m_tx_status) : ReceiveStatusTexts(m_rx_status);
  const int results = transmit ? eTPTC_tx_results : eTPTC_rx_results;
  // Values sit at the odd offsets after the first result, next to their labels: text 0 goes to
  // results + 1 and text 1 to results + 3.
  for (size_t i = 0; i < texts.size(); i++) SetTextIfDifferent(results + 2 * (int)i + 1, texts[i]);
}

void ThroughputWindow_t::TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) {
  ShowProtocol(protocol, "Throughput Tests", eTPTC_hci_active, eTPTC_tx_handle_combo);
}

// Converts the pattern edit between hex and text, "48 69" to "Hi" and back. Hex that doesn't parse
// stays in the edit unchanged when ASCII is switched on, and is then taken as plain text.
void ThroughputWindow_t::PatternASCIIClicked(bool transmit) {
  bool& flag = transmit ? m_tx_ascii : m_rx_ascii;
  const bool now = Checked(transmit ? eTPTC_tx_ascii_check : eTPTC_rx_ascii_check);
  // Without this test a click that leaves the state as it was would convert a second time, turning
  // "48 69" into the hex codes of its own characters.
  if (now == flag) return;
  // Stored before the text changes, so that code reading the panel in response to the new text,
  // such as UpdateTotal, already interprets it in the new mode.
  flag = now;
  const int edit = transmit ? eTPTC_tx_pattern_edit : eTPTC_rx_pattern_edit;
  const std::string text = Text(edit);
  SetControlText(Control(edit), (now ? HexToASCII(text) : ASCIIToHex(text)).c_str());
}

// Control ids are positions plus 1000. Ids outside the table are left unhandled. Dependent checks
// are corrected first, then the settings are mirrored to paired windows, and at last this window's
// states and displays follow from the result.
bool ThroughputWindow_t::OnButtonClicked(WindowHandle_t control, int id) {
  const int position = id - 1000;
  if (position < 0 || position >= eTPTC_count) return false;
  switch (position) {
    case eTPTC_hci_active:
      ToggleHCIProtocol(eTPTC_hci_active, m_hci_active);
      return true;
    case eTPTC_tx_fixed_check:
      // Isochronous sending needs a fixed write size, a rule that CollectTransmitParameters
      // enforces. Clearing the fixed size therefore clears isochronous too, and checking
      // isochronous below checks the fixed size.
      if (!Checked(eTPTC_tx_fixed_check)) SetChecked(eTPTC_tx_iso_check, false);
      MirrorTransmitParameters();
      break;
    case eTPTC_tx_iso_check:
      if (Checked(eTPTC_tx_iso_check)) SetChecked(eTPTC_tx_fixed_check, true);
      MirrorTransmitParameters();
      break;
    case eTPTC_tx_ascii_check:
      PatternASCIIClicked(true);
      MirrorTransmitParameters();
      break;
    case eTPTC_rx_ascii_check:
      PatternASCIIClicked(false);
      MirrorReceiveParameters();
      break;
    case eTPTC_tx_pattern_radio:
    case eTPTC_tx_file_radio:
      MirrorTransmitParameters();
      break;
    case eTPTC_rx_iso_check:
    case eTPTC_rx_pattern_radio:
    case eTPTC_rx_file_radio:
      MirrorReceiveParameters();
      break;
    default:
      HandlePairingClick(position);
      break;
  }
  UpdateControlStates();
  RefreshDisplays();
  return true;
}

// Another handle needs the statistics of that connection. A new refresh rate is passed on only
// while a test runs, since a test started later gets the interval with its own request. What is
// left goes to the pairing code.
bool ThroughputWindow_t::OnSelectionChanged(WindowHandle_t control, int id, int index) {
  UpdateControlStates();
  const int position = id - 1000;
  if (position == eTPTC_tx_handle_combo || position == eTPTC_rx_handle_combo)
    AppLink().RequestThroughputStatistics(Transport());
  else if (position == eTPTC_refresh_list && (m_tx_running || m_rx_running))
    AppLink().SetThroughputReportInterval(Transport(), ReportInterval_ms());
  else
    HandlePairingSelection(position);
  return true;
}

// The handle combos can be typed into, so they are treated here as well as in OnSelectionChanged.
// The delay tolerance is missing among the mirrored edits because the Apply methods don't carry it
// to a partner.
bool ThroughputWindow_t::OnEditChanged(WindowHandle_t control, int id) {
  RefreshDisplays();
  const int position = id - 1000;
  if (position == eTPTC_tx_handle_combo || position == eTPTC_rx_handle_combo)
    AppLink().RequestThroughputStatistics(Transport());
  switch (position) {
    case eTPTC_tx_size_edit:
    case eTPTC_tx_interval_edit:
    case eTPTC_tx_pattern_edit:
    case eTPTC_tx_file_edit:
    case eTPTC_tx_count_edit:
      MirrorTransmitParameters();
      break;
    case eTPTC_rx_block_edit:
    case eTPTC_rx_interval_edit:
    case eTPTC_rx_pattern_edit:
    case eTPTC_rx_file_edit:
    case eTPTC_rx_count_edit:
      MirrorReceiveParameters();
      break;
    default:
      break;
  }
  return true;
}

uint32 ThroughputWindow_t::ReportInterval_ms() { return RefreshInterval_ms(eTPTC_refresh_list); }

void ThroughputWindow_t::ShowCollectError(const char* text, int focus, bool select) {
  ShowSettingError(cErrorTitle, text, focus, select);
}

// Reads the settings both kinds of test have in common, with the control positions passed in so
// that one body serves both panels. It stops at the first unusable value, so p may be partly
// filled when the result is false. With show_errors the user is told about that value; mirroring
// passes false and gets only the result.
bool ThroughputWindow_t::CollectTestParameters(ThroughputTestParameters_t& p, bool show_errors, int handle_combo,
                                               bool size_required, int size_edit, int iso_check, int interval_edit,
                                               int file_radio, int ascii_check, int pattern_edit, int file_edit,
                                               int count_edit) {
  uint32 value = 0;
  // A negative position means the settings are meant for a partner window, which keeps its own
  // handle. Otherwise the handle must be below 4096, as connection handles have 12 bits.
  if (handle_combo >= 0) {
    if (!Number(Text(handle_combo), value) || value >= 4096) {
      if (show_errors) ShowCollectError("Invalid connection handle.", handle_combo);
      return false;
    }
    p.connection_handle = (uint16)value;
  }
  p.report_interval = (int32)ReportInterval_ms();
  p.isochronous = Checked(iso_check);
  // A usable size is taken whether or not it is needed, so it can be mirrored. An unusable one is
  // an error only if the test depends on it, and otherwise leaves the size p came with. The
  // interval below is treated in the same way.
  if (Number(Text(size_edit), value) && value >= 1 && value <= 65535) {
    p.block_size = (uint16)value;
  } else if (p.isochronous || size_required) {
    if (show_errors) ShowCollectError("Invalid block size (valid range 1 - 65535).", size_edit);
    return false;
  }
  if (Number(Text(interval_edit), value) && value >= 1 && value <= 1000) {
    p.isochronous_interval = (uint16)value;
  } else if (p.isochronous) {
    if (show_errors) ShowCollectError("Invalid isochronous throughput interval (valid range 1-1000).", interval_edit);
    return false;
  }
  p.file_mode = Checked(file_radio);
  if (p.file_mode) {
    const std::string path = Text(file_edit);
    // An empty path gets the same status as a path that isn't a regular file, so it leads to the
    // same error box. In UpdateTotal, by contrast, it simply counts as 0 bytes.
    const int64 size = path.empty() ? (int64)eSTAT_not_regular_file : ThroughputFileSize(path);
    if (size < 0) {
      if (show_errors)
        ShowCollectError(("Invalid file selected.  Error: " + StatusText((status_t)size)).c_str(), file_edit);
      return false;
    }
    // In file mode the data is the path itself, with its terminating zero, and not the content of
    // the file.
    p.SetData((const uint8*)path.c_str(), (int32)path.size() + 1);
  } else {
    const std::string text = Text(pattern_edit);
    p.SetPatternIsText(Checked(ascii_check));
    // An empty pattern is refused only when a test is about to start. In a silent collect it
    // passes on, so clearing the edit clears the partner's edit too.
    if (text.empty() && show_errors) {
      ShowCollectError("No data has been provided for the test.", pattern_edit, false);
      return false;
    }
    if (p.pattern_is_text) {
      p.SetData((const uint8*)text.c_str(), (int32)text.size() + 1);
    } else {
      std::vector<uint8> bytes;
      if (text.size() == 1 || !ParseHexPattern(text, &bytes)) {
        if (show_errors)
          ShowCollectError(
              "Invalid hex data.  Hex data must be comprised of two hex\n"
              "digits per byte, without a leading 0x, with a single space\n"
              "separating each byte, for example 00 01 02.",
              pattern_edit);
        return false;
      }
      p.SetData(bytes.data(), (int32)bytes.size());
    }
  }
  if (!Number(Text(count_edit), value) || value == 0) {
    if (show_errors) ShowCollectError("Invalid count.  The count must be a nonzero number.", count_edit);
    return false;
  }
  // The edit accepts 32 unsigned bits but the parameter is signed. 4294967295 becomes 2147483647
  // and not -1.
  p.count = (int32)std::min<uint32>(value, 0x7FFFFFFF);
  return true;
}

// Adds the transmit-only settings and cross-checks to the common ones. The flag turns away a
// nested call, which can come back through the checks of the partner's panel; each path after it
// is set must reach the line that clears it, so don't return early in between. For a partner, mode
// and first-receive are left out.
bool ThroughputWindow_t::CollectTransmitParameters(ThroughputTxTestParameters_t& p, bool show_errors, bool for_peer) {
  if (m_collecting_tx) return false;
  m_collecting_tx = true;
  if (!for_peer) {
    const int mode = ComboBoxGetCurSel(Control(eTPTC_tx_mode_list));
    p.transmit_mode = (uint8)(mode >= 0 && mode < 4 ? mode : 0);
    p.send_on_first_rx = Checked(eTPTC_tx_first_rx_check);
  }
  p.fixed_write_size = Checked(eTPTC_tx_fixed_check);
  bool valid =
      CollectTestParameters(p, show_errors, for_peer ? -1 : eTPTC_tx_handle_combo, p.fixed_write_size,
                            eTPTC_tx_size_edit, eTPTC_tx_iso_check, eTPTC_tx_interval_edit, eTPTC_tx_file_radio,
                            eTPTC_tx_ascii_check, eTPTC_tx_pattern_edit, eTPTC_tx_file_edit, eTPTC_tx_count_edit);
  // The click handling normally keeps the two checks together, but the state can also come from
  // the preferences or a partner, so it is tested again before use.
  if (valid && p.isochronous && !p.fixed_write_size) {
    if (show_errors)
      ShowMessageBox(cErrorTitle, "Isochronous mode requires use of a fixed write size.", eMBI_error, eMBB_ok);
    valid = false;
  }
  // The partner's receive panel is checked with its own boxes.
  if (valid && show_errors) valid = PartnerSettingsValid(true, &ThroughputWindow_t::CollectReceiveParameters);
  // A send that waits for the first receive depends on this window's receive panel, so that one
  // must be valid too unless its test already runs. Only the verdict counts; the collected values
  // are dropped.
  if (valid && show_errors && p.send_on_first_rx && !m_rx_running) {
    ThroughputRxTestParameters_t own;
    // Lowered during the receive check, so that a nested collect of this panel isn't refused just
    // because of the flag, and raised again afterwards until the method ends.
    m_collecting_tx = false;
    valid = CollectReceiveParameters(own, true);
    m_collecting_tx = true;
  }
  m_collecting_tx = false;
  return valid;
}

// Same pattern as CollectTransmitParameters, with its own guard flag. The block size isn't
// required here, so it is checked only for isochronous reception.
bool ThroughputWindow_t::CollectReceiveParameters(ThroughputRxTestParameters_t& p, bool show_errors, bool for_peer) {
  if (m_collecting_rx) return false;
  m_collecting_rx = true;
  bool valid =
      CollectTestParameters(p, show_errors, for_peer ? -1 : eTPTC_rx_handle_combo, false, eTPTC_rx_block_edit,
                            eTPTC_rx_iso_check, eTPTC_rx_interval_edit, eTPTC_rx_file_radio, eTPTC_rx_ascii_check,
                            eTPTC_rx_pattern_edit, eTPTC_rx_file_edit, eTPTC_rx_count_edit);
  // The tolerance is read only for this window's own isochronous test. A partner's transmit panel
  // has no such setting, so a bad value must not keep the others from being mirrored.
  if (valid && p.isochronous && !for_peer) {
    uint32 value = 0;
    const bool number = Number(Text(eTPTC_rx_tolerance_edit), value);
    p.delay_tolerance = (uint16)value;
    if (!number || value < 1 || value > 1000) {
      if (show_errors) ShowCollectError("Invalid isochronous delay tolerance.", eTPTC_rx_tolerance_edit);
      valid = false;
    }
  }
  if (valid && show_errors) valid = PartnerSettingsValid(false, &ThroughputWindow_t::CollectTransmitParameters);
  m_collecting_rx = false;
  return valid;
}

// Builds one request for either direction. The callers pass exactly one of tx and rx, and it
// refers to the same object as p; which one is set decides about the direction's own parameters.
void ThroughputWindow_t::SendTestRequest(uint32 code, const ThroughputTestParameters_t& p,
                                         const ThroughputTxTestParameters_t* tx,
                                         const ThroughputRxTestParameters_t* rx) {
  BTCommandContainer_t request;
  request.SetCommand(code);
  request.SetTransport(Transport());
  request.AddIntParameter("Connection_Handle", p.connection_handle, false);
  request.AddIntParameter("Report_Interval", (uint32)p.report_interval, false);
  if (tx != nullptr) {
    request.AddIntParameter("Transmit_Mode", tx->transmit_mode, false);
    request.AddIntParameter("Send_On_First_Rx", tx->send_on_first_rx ? 1 : 0, false);
    // Without this parameter the request carries no write size at all. An isochronous transmit
    // test needs no Block_Size below, as its size is already sent here.
    if (tx->fixed_write_size) request.AddIntParameter("Write_Size", p.block_size, false);
  }
  if (p.isochronous) {
    request.AddIntParameter("Isochronous_Interval_ms", p.isochronous_interval, false);
    if (rx != nullptr) {
      request.AddIntParameter("Block_Size", p.block_size, false);
      request.AddIntParameter("Isochronous_Delay_Tolerance_ms", rx->delay_tolerance, false);
    }
  }
  request.AddStringParameter("Data_Mode", p.file_mode ? "File" : "Pattern");
  // A text pattern goes without its terminating zero.
  int32 length = p.DataLength();
  // "Hi" is held as 3 bytes and sent as 2. A file path keeps its zero, and a hex pattern has none
  // to remove, so a final 00 in it is real data.
  if (!p.file_mode && p.pattern_is_text && length > 0) length--;
  request.SetData(p.Data(), length);
  request.AddIntParameter("Count", (uint32)p.count, false);
  AppLink().PostRequest(request);
}

bool ThroughputWindow_t::ExecuteTransmitTest() {
  ThroughputTxTestParameters_t p;
  // Mirroring goes first, so that the partner's panel already has the current settings when
  // CollectTransmitParameters checks it.
  auto collect = [&] {
    MirrorTransmitParameters();
    return CollectTransmitParameters(p, true);
  };
  // Uses the p that collect has filled, so it may run only after a successful collect. Both
  // lambdas hold references to this local object and must not be kept beyond the StartTest call.
  auto send = [&] { SendTestRequest('ettt', p, &p, nullptr); };
  return StartTest(true, collect, send, eTPTC_tx_first_rx_check, false);
}

bool ThroughputWindow_t::ExecuteReceiveTest() {
  ThroughputRxTestParameters_t p;
  auto collect = [&] {
    MirrorReceiveParameters();
    return CollectReceiveParameters(p, true);
  };
  // Here p goes in as the common and as the receive parameters, which adds the block size and the
  // tolerance when the test is isochronous.
  auto send = [&] { SendTestRequest('etrt', p, nullptr, &p); };
  return StartTest(false, collect, send, eTPTC_tx_first_rx_check, false);
}

void ThroughputWindow_t::AbortTransmitTest() { AbortTest(true, 'attt', eTPTC_tx_handle_combo); }

void ThroughputWindow_t::AbortReceiveTest() { AbortTest(false, 'atrt', eTPTC_rx_handle_combo); }

// Takes a flattened record only if its size fits exactly, since Unflatten is given no length to
// check against.
void ThroughputWindow_t::UpdateTransmitStatus(const uint8* bytes, int32 size) {
  if (bytes == nullptr || size != c_tpt_tx_status_flatten_buffer_size) return;
  // Unpacked into a scratch record first to learn its connection handle. A record for another
  // connection is dropped before it can overwrite the shown status. 0xFFFF is outside the handle
  // range and is accepted whatever handle is selected.
  ThroughputTxTestStatus_t record;
  record.Unflatten(bytes);
  if (record.ConnectionHandle() != 0xFFFF && !TakesStatusFor(eTPTC_tx_handle_combo, record.ConnectionHandle())) return;
  m_tx_status.Unflatten(bytes);
  TestStatusChanged(true, m_tx_status.Status(), m_tx_status.TestInProgress());
}

void ThroughputWindow_t::UpdateReceiveStatus(const uint8* bytes, int32 size) {
  if (bytes == nullptr || size != c_tpt_rx_status_flatten_buffer_size) return;
  ThroughputRxTestStatus_t record;
  record.Unflatten(bytes);
  if (record.ConnectionHandle() != 0xFFFF && !TakesStatusFor(eTPTC_rx_handle_combo, record.ConnectionHandle())) return;
  m_rx_status.Unflatten(bytes);
  TestStatusChanged(false, m_rx_status.Status(), m_rx_status.TestInProgress());
}

// The list holds the start and stop codes of both directions, transmit first. It must agree with
// the codes used by the Execute and Abort methods.
void ThroughputWindow_t::HandleCommandComplete(const BTCommandContainer_t& request, status_t status) {
  CompleteTestRequest(request, status, {'ettt', 'attt', 'etrt', 'atrt'}, true);
}

// Passes the program-wide flag along, so failures in several throughput windows share one error
// box state.
void ThroughputWindow_t::ReportTestError(status_t status) {
  ReportTestFailure(cErrorTitle, "A throughput test failed.", status, g_test_error_box_shown);
}

// Status messages are tried first, and the connection change is looked at only if the message
// wasn't one of those.
void ThroughputWindow_t::HandleNotification(const AsynchMessage_t& message) {
  if (HandleTestNotification(message, eWMSG_throughput_tx_status, eWMSG_throughput_rx_status)) return;
  if (message.MessageCode() == eWMSG_connections_changed) ConnectionHandlesChanged();
}

// ---- Pairing --------------------------------------------------------------------------------

void ThroughputWindow_t::ApplyTestParameters(const ThroughputTestParameters_t& p, int size_edit, int iso_check,
                                             int interval_edit, int pattern_radio, int file_radio, int ascii_check,
                                             int pattern_edit, int file_edit, int count_edit) {
  // Writing to the controls can set off their change handlers, which would mirror the half-applied
  // settings back to the sender. While this is set, the Mirror methods do nothing.
  m_applying = true;
  char number[16];
  snprintf(number, sizeof number, "%u", (unsigned)p.block_size);
  SetTextIfDifferent(size_edit, number);
  SetChecked(iso_check, p.isochronous);
  snprintf(number, sizeof number, "%u", (unsigned)p.isochronous_interval);
  SetTextIfDifferent(interval_edit, number);
  SetChecked(pattern_radio, !p.file_mode);
  SetChecked(file_radio, p.file_mode);
  if (p.file_mode) {
    // The data may or may not end with a zero. strnlen stops at the first zero or at the length,
    // whichever comes first, so it never reads beyond the data.
    const int32 length = p.DataLength();
    SetTextIfDifferent(file_edit,
                       length > 0 ? std::string((const char*)p.Data(), strnlen((const char*)p.Data(), (size_t)length))
                                  : std::string());
  } else {
    // Only the pattern controls are touched here and only the path above, so the source not in use
    // keeps what the user typed.
    SetChecked(ascii_check, p.pattern_is_text);
    const int32 length = p.DataLength();
    std::string text;
    if (p.pattern_is_text)
      text = length > 0 ? std::string((const char*)p.Data(), strnlen((const char*)p.Data(), (size_t)length)) : "";
    else
      text = HexPatternText(p.Data(), (size_t)length);
    SetTextIfDifferent(pattern_edit, text);
  }
  snprintf(number, sizeof number, "%d", (int)p.count);
  SetTextIfDifferent(count_edit, number);
  // Lowered before the refresh, which then works from the complete new settings.
  m_applying = false;
  UpdateControlStates();
  RefreshDisplays();
}

// The partner's receive settings go into this window's transmit panel, because what one side
// expects is what the other has to send.
void ThroughputWindow_t::ApplyReceiveParameters(const ThroughputRxTestParameters_t& p) {
  // Set before the pattern text changes, so the text is read in the right mode from the start. In
  // file mode the ASCII check isn't applied, so the member must stay as well to match it.
  if (!p.file_mode) m_tx_ascii = p.pattern_is_text;
  ApplyTestParameters(p, eTPTC_tx_size_edit, eTPTC_tx_iso_check, eTPTC_tx_interval_edit, eTPTC_tx_pattern_radio,
                      eTPTC_tx_file_radio, eTPTC_tx_ascii_check, eTPTC_tx_pattern_edit, eTPTC_tx_file_edit,
                      eTPTC_tx_count_edit);
}

// The reverse direction: the partner's transmit settings fill the receive panel. Write size
// becomes chunk size; transmit mode and first-receive have no counterpart here and are dropped.
void ThroughputWindow_t::ApplyTransmitParameters(const ThroughputTxTestParameters_t& p) {
  if (!p.file_mode) m_rx_ascii = p.pattern_is_text;
  ApplyTestParameters(p, eTPTC_rx_block_edit, eTPTC_rx_iso_check, eTPTC_rx_interval_edit, eTPTC_rx_pattern_radio,
                      eTPTC_rx_file_radio, eTPTC_rx_ascii_check, eTPTC_rx_pattern_edit, eTPTC_rx_file_edit,
                      eTPTC_rx_count_edit);
}

// Collects from the other window's receive panel and applies to this one's transmit panel. The
// cast gives null if the other window is of another kind.
void ThroughputWindow_t::TakeReceiveSettingsOf(PairedTestWindow_t* other) {
  HandOverSettings(dynamic_cast<ThroughputWindow_t*>(other), this, &ThroughputWindow_t::CollectReceiveParameters,
                   &ThroughputWindow_t::ApplyReceiveParameters);
}

void ThroughputWindow_t::TakeTransmitSettingsOf(PairedTestWindow_t* other) {
  HandOverSettings(dynamic_cast<ThroughputWindow_t*>(other), this, &ThroughputWindow_t::CollectTransmitParameters,
                   &ThroughputWindow_t::ApplyTransmitParameters);
}

// Called after a user change and before a start. The test of m_applying ends the loop in which two
// paired windows would otherwise keep answering each other's changes.
void ThroughputWindow_t::MirrorTransmitParameters() {
  if (!m_applying)
    MirrorSettings(true, &ThroughputWindow_t::CollectTransmitParameters, &ThroughputWindow_t::ApplyTransmitParameters);
}

void ThroughputWindow_t::MirrorReceiveParameters() {
  if (!m_applying)
    MirrorSettings(false, &ThroughputWindow_t::CollectReceiveParameters, &ThroughputWindow_t::ApplyReceiveParameters);
}
