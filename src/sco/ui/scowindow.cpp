// The SCO test window: its controls, settings, totals and displays, the start
// and stop of its two tests, and its pairing with SCO windows of other
// transports.
#include "sco/ui/scowindow.h"

#include <QEvent>
#include <QLineEdit>
#include <QWidget>
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "btapp/appserverlink.h"
#include "btapp/apptitles.h"
#include "btapp/btapp.h"
#include "btprotocol/transportidentifier.h"
#include "hcidefdb/ui/commandparametersservices.h"
#include "sco/scosamples.h"
#include "sco/wavfile.h"
#include "win32support/assertsupport.h"
#include "win32support/messagecodes.h"
#include "win32support/ui/filedialogs.h"
#include "win32support/usererrorsupport.h"

namespace {

constexpr const char* cToolName = "SCO Test";
constexpr const char* cErrorTitle = "SCO Test Error";
// Row 0 of each panel shows the total from UpdateTotal; the rows after it take, in order, the
// texts of SCOTransmitStatusTexts and SCOReceiveStatusTexts. A label added here needs a text at
// the same place there and a higher loop bound in CreateControls.
const char* const c_tx_result_labels[4] = {"Total:", "Sent:", "Elapsed time:", "Delayed writes:"};
const char* const c_rx_result_labels[7] = {
    "Total:",           "Received:",         "Elapsed time:",          "Sample errors:",
    "Dropped samples:", "Inserted samples:", "Average error / sample:"};
constexpr int cMaxPathLength = 259;

// One "SCO Test Error" box at a time in the whole program.
bool g_sco_error_box_shown = false;

BTToolWindow_t* CreateWindow(const char* transport, const char* features) {
  return new SCOWindow_t(transport, features);
}

bool Number(const std::string& text, uint32& value) { return ConvertStringToUINT32(text.c_str(), value); }

// Declared apart from the definition because GCC doesn't accept the attribute behind a
// definition's declarator. It lets the compiler check the arguments against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// The hours are not wrapped, the smaller units are: 3723004 ms gives 1:02:03.004.
std::string ElapsedText(uint32 ms) {
  return Format("%d:%02d:%02d.%03d", (int)(ms / 3600000), (int)(ms / 60000 % 60), (int)(ms / 1000 % 60),
                (int)(ms % 1000));
}

constexpr int32 cRow = 26;
constexpr int32 cLeft = 8;

}  // namespace

void RegisterSCOWindows() { BTApp_t::SetToolWindowFactory(eTWK_sco, CreateWindow); }

bool SCOWindow_t::ErrorBoxShown() { return g_sco_error_box_shown; }

// Negative totals are codes set by UpdateTotal: -2 when no comparison is wanted, -3 for a file
// that can't be measured and -4 for a count that is not a number. A real total is 0 or more, so
// the two can't collide; 8000 gives "8000 (0x1F40) samples".
std::string SCOTotalText(int64 total) {
  if (total == -2) return "N/A";
  if (total == -3) return "Error (Bad file)";
  if (total == -4) return "Error (Bad count)";
  return Format("%" PRId64 " (0x%" PRIX64 ") samples", total, (uint64)total);
}

std::vector<std::string> SCOTransmitStatusTexts(const SCOTxTestStatus_t& s) {
  return {Format("%" PRId64 " (0x%" PRIX64 ") samples", (int64)s.SamplesSent(), s.SamplesSent()),
          ElapsedText(s.ElapsedTime_ms()),
          Format("%" PRId64 " blocks, %" PRId64 " samples", (int64)s.DelayedWritesBlocks(),
                 (int64)s.DelayedWritesSamples())};
}

// Gives six texts on each path, one for each row below the total. ShowTestStatus writes only as
// many rows as it gets, so a shorter list would leave old numbers standing.
std::vector<std::string> SCOReceiveStatusTexts(const SCORxTestStatus_t& s) {
  std::vector<std::string> texts = {
      Format("%" PRId64 " (0x%" PRIX64 ") samples", (int64)s.SamplesReceived(), s.SamplesReceived()),
      ElapsedText(s.ElapsedTime_ms())};
  if (!s.ErrorCountsValid()) {
    texts.insert(texts.end(), {"N/A", "N/A", "N/A", "N/A"});
    return texts;
  }
  const char* estimated = s.ErrorsEstimated() ? " (estimated)" : "";
  texts.push_back(Format("%" PRId64 " (0x%" PRIX64 ")%s", (int64)s.SampleErrors(), s.SampleErrors(), estimated));
  texts.push_back(Format("%" PRId64 " blocks, %" PRId64 " samples%s", (int64)s.DroppedBlocks(),
                         (int64)s.DroppedSamples(), estimated));
  texts.push_back(Format("%" PRId64 " blocks, %" PRId64 " samples%s", (int64)s.InsertedBlocks(),
                         (int64)s.InsertedSamples(), estimated));
  // The average goes with estimated counts only; 250 gives 2.50%. The other text fills the row so
  // that it doesn't keep an older value.
  if (s.ErrorsEstimated())
    texts.push_back(Format("%d.%02d%%", s.AverageErrorPercentX100() / 100, s.AverageErrorPercentX100() % 100));
  else
    texts.push_back("N/A without CVSD");
  return texts;
}

MDIChildWindow_t::CreateInfo_t SCOWindow_t::MakeInfo(const char* transport) {
  // Static so that info.title still points at live text after the return. The next call overwrites
  // it, so the title has to be used up before another window is made.
  static std::string s_title;
  s_title = BuildWindowTitle(cToolName, transport, false, 0, true, false);
  CreateInfo_t info;
  info.title = s_title.c_str();
  info.window_class_name = "SCO Test Window";
  info.frame = g_app.Prefs().GetSCOWindowRect(transport);
  info.icon_id = kMainIconId;
  return info;
}

SCOWindow_t::SCOWindow_t(const char* transport, const char* features)
    : PairedTestWindow_t(eTWK_sco, MakeInfo(transport), transport, features) {
  // Replaces the record's default of 0xFFFFFFFF, which ShowTestStatus ignores, with a rate it can
  // take over before the first record arrives.
  m_tx_status.SetBandwidth(8000);
  m_rx_status.SetBandwidth(8000);
  // The order counts: the pairing is given controls that CreateControls has made, and the enabled
  // states and totals are worked out from what RestoreState put into them.
  CreateControls();
  SetPairingControls({Control(eSWC_tx_synchronize_check), Control(eSWC_tx_synchronize_menu),
                      Control(eSWC_rx_synchronize_check), Control(eSWC_rx_synchronize_menu), "SCOWindow_t",
                      "eSWC_rx_synchronize_menu", Control(eSWC_tx_open), Control(eSWC_rx_open),
                      Control(eSWC_tx_execute), Control(eSWC_rx_execute)});
  RestoreState();
  UpdateControlStates();
  RefreshDisplays();
  AppLink().RequestSCOStatistics(Transport());
  ShareTransport();
}

SCOWindow_t::~SCOWindow_t() {
  StopSharingTransport();
  // Has to run here because it reads the controls through the base class, whose part is destroyed
  // after this body.
  SaveState();
}

void SCOWindow_t::CreateControls() {
  // Each position is null until its control is made. The positions index this list, and
  // OnButtonClicked gets them back as id - 1000.
  m_controls.assign(eSWC_count, nullptr);
  auto make = [&](int position, const char* kind, const char* text, uint32 style, int32 x, int32 y, int32 width) {
    return MakeControl(position, kind, text, style, x, y, width, cRow - 4);
  };
  auto limit = [&](int position, int characters) {
    if (auto* edit = qobject_cast<QLineEdit*>(Control(position))) edit->setMaxLength(characters);
  };
  const uint32 check = WS_TABSTOP | BS_AUTOCHECKBOX;
  const uint32 edit = WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
  const uint32 list = WS_TABSTOP | CBS_DROPDOWNLIST;
  int32 y = 6;
  MakeHeaderRow(eSWC_hci_active, eSWC_refresh_label, eSWC_refresh_list, y, cRow - 4);
  y += cRow;
  make(eSWC_handle_label, "STATIC", "Synchronous connection handle:", 0, cLeft, y + 3, 200);
  make(eSWC_handle_combo, "COMBOBOX", "", WS_TABSTOP | CBS_DROPDOWN, 215, y, 80);
  y += cRow + 6;

  const int32 x = cLeft + 8;
  const int32 settings_right = 470;
  // Transmit panel.
  int32 top = y;
  int32 row = top + 22;
  make(eSWC_tx_synchronize_check, "BUTTON", "Synchronize with local transport:", check, x, row, 230);
  make(eSWC_tx_synchronize_menu, "COMBOBOX", "", list, x + 235, row, 140);
  make(eSWC_tx_open, "BUTTON", "Open", WS_TABSTOP | BS_PUSHBUTTON, x + 380, row, 60);
  row += cRow;
  make(eSWC_tx_execute, "BUTTON", "Execute Test", WS_TABSTOP | BS_PUSHBUTTON, x, row, 110);
  row += cRow;
  make(eSWC_tx_file_label, "STATIC", "Send file:", 0, x, row + 3, 80);
  make(eSWC_tx_file_edit, "EDIT", "", edit, x + 85, row, 290);
  limit(eSWC_tx_file_edit, cMaxPathLength);
  make(eSWC_tx_file_locate, "BUTTON", "Locate", WS_TABSTOP | BS_PUSHBUTTON, x + 380, row, 60);
  row += cRow;
  make(eSWC_tx_count_label, "STATIC", "Count:", 0, x, row + 3, 80);
  make(eSWC_tx_count_edit, "EDIT", "", edit, x + 85, row, 90);
  limit(eSWC_tx_count_edit, 9);
  make(eSWC_tx_first_rx_check, "BUTTON", "Initiate send on first receive", check, x + 190, row, 250);
  row += cRow;
  make(eSWC_tx_write_size_label, "STATIC", "Write size:", 0, x, row + 3, 80);
  make(eSWC_tx_write_size_edit, "EDIT", "", edit, x + 85, row, 50);
  limit(eSWC_tx_write_size_edit, 4);
  make(eSWC_tx_write_size_unit, "STATIC", "samples", 0, x + 140, row + 3, 60);
  make(eSWC_tx_init_count_label, "STATIC", "Initiation untimed write count:", 0, x + 205, row + 3, 190);
  make(eSWC_tx_init_count_edit, "EDIT", "", edit, x + 400, row, 40);
  limit(eSWC_tx_init_count_edit, 9);
  row += cRow;
  // The results stand in a column of their own that starts level with the settings. The longer
  // column sets the bottom of the group: here the settings end at top + 152 and the results at top
  // + 110, so bottom is top + 158.
  int32 result_y = top + 22;
  // A label and its value take two neighbouring positions, 2 * i and 2 * i + 1. ShowTestStatus and
  // UpdateTotal rely on this to find the value.
  for (int i = 0; i < 4; i++) {
    make(eSWC_tx_results + 2 * i, "STATIC", c_tx_result_labels[i], 0, settings_right + 10, result_y + 3, 110);
    make(eSWC_tx_results + 2 * i + 1, "STATIC", "", 0, settings_right + 125, result_y + 3, 320);
    result_y += cRow - 4;
  }
  int32 bottom = std::max(row, result_y) + 6;
  MakeGroupBox(eSWC_tx_group, "Transmit Test", top, bottom);
  y = bottom + 10;

  // Receive panel.
  top = y;
  row = top + 22;
  make(eSWC_rx_synchronize_check, "BUTTON", "Synchronize with local transport:", check, x, row, 230);
  make(eSWC_rx_synchronize_menu, "COMBOBOX", "", list, x + 235, row, 140);
  make(eSWC_rx_open, "BUTTON", "Open", WS_TABSTOP | BS_PUSHBUTTON, x + 380, row, 60);
  row += cRow;
  make(eSWC_rx_execute, "BUTTON", "Execute Test", WS_TABSTOP | BS_PUSHBUTTON, x, row, 110);
  row += cRow;
  make(eSWC_rx_save_check, "BUTTON", "Save to:", check, x, row, 80);
  make(eSWC_rx_save_edit, "EDIT", "", edit, x + 85, row, 290);
  limit(eSWC_rx_save_edit, cMaxPathLength);
  make(eSWC_rx_save_locate, "BUTTON", "Locate", WS_TABSTOP | BS_PUSHBUTTON, x + 380, row, 60);
  row += cRow;
  make(eSWC_rx_compare_check, "BUTTON", "Compare:", check, x, row, 80);
  make(eSWC_rx_compare_edit, "EDIT", "", edit, x + 85, row, 290);
  limit(eSWC_rx_compare_edit, cMaxPathLength);
  make(eSWC_rx_compare_locate, "BUTTON", "Locate", WS_TABSTOP | BS_PUSHBUTTON, x + 380, row, 60);
  row += cRow;
  make(eSWC_rx_count_label, "STATIC", "Count:", 0, x, row + 3, 80);
  make(eSWC_rx_count_edit, "EDIT", "", edit, x + 85, row, 90);
  limit(eSWC_rx_count_edit, 9);
  row += cRow;
  make(eSWC_rx_coding_label, "STATIC", "Transmitter input coding:", 0, x, row + 3, 180);
  make(eSWC_rx_coding_list, "COMBOBOX", "", list, x + 185, row, 140);
  for (int i = 0; i < 4; i++) {
    // The list position is later used as the row of this table, in UpdateControlStates and for the
    // name put into the request, so the table's order and its index must agree.
    ASSERT_TEXT(c_sample_codings[i].index == i, "c_sample_codings[coding].index == coding");
    ComboBoxAddString(Control(eSWC_rx_coding_list), c_sample_codings[i].name);
  }
  row += cRow;
  make(eSWC_rx_format_label, "STATIC", "Transmitter input format:", 0, x, row + 3, 180);
  make(eSWC_rx_format_list, "COMBOBOX", "", list, x + 185, row, 140);
  for (int i = 0; i < 4; i++) {
    ASSERT_TEXT(c_sign_system[i].index == i, "c_sign_system[format].index == format");
    ComboBoxAddString(Control(eSWC_rx_format_list), c_sign_system[i].name);
  }
  row += cRow;
  make(eSWC_rx_bitpos_label, "STATIC", "Linear PCM bit position:", 0, x, row + 3, 180);
  make(eSWC_rx_bitpos_list, "COMBOBOX", "", list, x + 185, row, 50);
  for (int i = 0; i < 8; i++) {
    char text[2] = {(char)('0' + i), 0};
    ASSERT_TEXT(text[sizeof(text) - 1] == 0, "string[sizeof(string)-1] == 0");
    ComboBoxAddString(Control(eSWC_rx_bitpos_list), text);
  }
  row += cRow;
  result_y = top + 22;
  for (int i = 0; i < 7; i++) {
    make(eSWC_rx_results + 2 * i, "STATIC", c_rx_result_labels[i], 0, settings_right + 10, result_y + 3, 150);
    make(eSWC_rx_results + 2 * i + 1, "STATIC", "", 0, settings_right + 165, result_y + 3, 300);
    result_y += cRow - 4;
  }
  bottom = std::max(row, result_y) + 6;
  MakeGroupBox(eSWC_rx_group, "Receive Test", top, bottom);
  y = bottom + 6;
  // Fixed in size: what the layout needs.
  FixLayoutSize(940, y);
}

// A network transport is judged by what it leads to at the far end. The answer decides whether the
// write size and the initiation count apply at all: in the controls, the saved settings and the
// request.
bool SCOWindow_t::USBSCOWriteTiming() {
  const char* t = Transport();
  if (IsUSBIdentifier(t)) return true;
  if (IsNetIdentifier(t)) return g_app.IsNetTransportToUSB(t);
  return false;
}

void SCOWindow_t::RestoreState() {
  BTPrefs_t& prefs = g_app.Prefs();
  const char* t = Transport();
  ComboBoxSetCurSel(Control(eSWC_refresh_list), std::min<int>(prefs.GetSCORefreshRate(), 4));
  RefreshConnectionHandleMenu();
  RebuildSynchronizeMenus();
  SetControlText(Control(eSWC_tx_file_edit), prefs.GetSCOTxSendFile(t).c_str());
  SetControlText(Control(eSWC_tx_count_edit), Format("%d", (int)prefs.GetSCOTxCount(t)).c_str());
  SetChecked(eSWC_tx_first_rx_check, prefs.GetSCOTxSendOnFirstReceive(t));
  // SaveState skips these two fields under the same condition, so "N/A" doesn't replace the stored
  // numbers.
  if (USBSCOWriteTiming()) {
    SetControlText(Control(eSWC_tx_write_size_edit), "N/A");
    SetControlText(Control(eSWC_tx_init_count_edit), "N/A");
  } else {
    SetControlText(Control(eSWC_tx_write_size_edit), Format("%d", prefs.GetSCOWriteSize()).c_str());
    SetControlText(Control(eSWC_tx_init_count_edit), Format("%d", prefs.GetSCOInitiationWriteCount()).c_str());
  }
  SetChecked(eSWC_rx_save_check, prefs.GetSCORxSave(t));
  const char* save_file = prefs.GetSCORxSaveFile(t);
  SetControlText(Control(eSWC_rx_save_edit), save_file != nullptr ? save_file : "");
  SetChecked(eSWC_rx_compare_check, prefs.GetSCORxCompare(t));
  SetControlText(Control(eSWC_rx_compare_edit), prefs.GetSCORxCompareFile(t).c_str());
  SetControlText(Control(eSWC_rx_count_edit), Format("%d", (int)prefs.GetSCORxCount(t)).c_str());
  const uint8 coding = prefs.GetSCORxInputCoding(t);
  // A stored number beyond the four rows falls back to row 0 for the coding and to row 1 for the
  // format, the defaults of SCORxTestParameters_t.
  ComboBoxSetCurSel(Control(eSWC_rx_coding_list), coding > 3 ? 0 : coding);
  const uint8 format = prefs.GetSCORxInputFormat(t);
  ComboBoxSetCurSel(Control(eSWC_rx_format_list), format > 3 ? 1 : format);
  // The bit position is not among the saved settings and starts at 0 in each new window.
  ComboBoxSetCurSel(Control(eSWC_rx_bitpos_list), 0);
}

void SCOWindow_t::SaveState() {
  BTPrefs_t& prefs = g_app.Prefs();
  const char* t = Transport();
  prefs.SetSCOWindowRect(t, GetFrame());
  const int refresh = ComboBoxGetCurSel(Control(eSWC_refresh_list));
  if (refresh >= 0) prefs.SetSCORefreshRate((uint8)refresh);
  prefs.SetSCOTxSendFile(t, Text(eSWC_tx_file_edit).c_str());
  uint32 value = 0;
  if (Number(Text(eSWC_tx_count_edit), value)) prefs.SetSCOTxCount(t, value);
  prefs.SetSCOTxSendOnFirstReceive(t, Checked(eSWC_tx_first_rx_check));
  if (!USBSCOWriteTiming()) {
    // The bound comes before the cast to uint8, which would turn 300 into 44. The minimum of 6 is
    // asked for only when a test's parameters are collected.
    if (Number(Text(eSWC_tx_write_size_edit), value) && value <= 255) prefs.SetSCOWriteSize((uint8)value);
    if (Number(Text(eSWC_tx_init_count_edit), value) && value <= 255) prefs.SetSCOInitiationWriteCount((uint8)value);
  }
  prefs.SetSCORxSave(t, Checked(eSWC_rx_save_check));
  prefs.SetSCORxSaveFile(t, Text(eSWC_rx_save_edit).c_str());
  prefs.SetSCORxCompare(t, Checked(eSWC_rx_compare_check));
  prefs.SetSCORxCompareFile(t, Text(eSWC_rx_compare_edit).c_str());
  if (Number(Text(eSWC_rx_count_edit), value)) prefs.SetSCORxCount(t, value);
  const int coding = ComboBoxGetCurSel(Control(eSWC_rx_coding_list));
  if (coding >= 0) prefs.SetSCORxInputCoding(t, (uint8)coding);
  const int format = ComboBoxGetCurSel(Control(eSWC_rx_format_list));
  if (format >= 0) prefs.SetSCORxInputFormat(t, (uint8)format);
}

void SCOWindow_t::RefreshConnectionHandleMenu() { RefreshConnectionHandleCombos({eSWC_handle_combo}, 2); }

void SCOWindow_t::UpdateControlStates() {
  const bool a = m_hci_active;
  const bool u = USBSCOWriteTiming();
  auto enable = [&](int position, bool on) { EnableControl(position, on); };
  // The settings are open only while HCI is active and this direction's test is idle, since a
  // running test has already taken its values.
  const bool tx = a && !m_tx_running;
  EnablePairingControls(true, tx);
  for (int p : {eSWC_tx_file_label, eSWC_tx_file_edit, eSWC_tx_file_locate, eSWC_tx_count_label, eSWC_tx_count_edit,
                eSWC_tx_first_rx_check})
    enable(p, tx);
  for (int p : {eSWC_tx_write_size_label, eSWC_tx_write_size_edit, eSWC_tx_write_size_unit, eSWC_tx_init_count_label,
                eSWC_tx_init_count_edit})
    enable(p, tx && !u);
  const bool rx = a && !m_rx_running;
  EnablePairingControls(false, rx);
  enable(eSWC_rx_save_check, rx);
  enable(eSWC_rx_compare_check, rx);
  const bool save = rx && Checked(eSWC_rx_save_check);
  enable(eSWC_rx_save_edit, save);
  enable(eSWC_rx_save_locate, save);
  const bool compare = rx && Checked(eSWC_rx_compare_check);
  for (int p : {eSWC_rx_compare_edit, eSWC_rx_compare_locate, eSWC_rx_count_label, eSWC_rx_count_edit,
                eSWC_rx_coding_label, eSWC_rx_coding_list, eSWC_rx_format_label, eSWC_rx_format_list})
    enable(p, compare);
  const int coding = ComboBoxGetCurSel(Control(eSWC_rx_coding_list));
  if (coding >= 0) ASSERT_TEXT(coding == c_sample_codings[coding].index, "coding == c_sample_codings[coding].index");
  // The bit position applies to linear coding only, and it stays closed while the comparison is
  // off.
  const bool linear = coding == eSC_linear_16 || coding == eSC_linear_8;
  enable(eSWC_rx_bitpos_label, compare && linear);
  enable(eSWC_rx_bitpos_list, compare && linear);
  // True for a running test even when m_hci_active is false, a state in which the settings above
  // are closed.
  UpdateExecuteButtons(m_tx_running || a, m_rx_running || a);
}

// Gives the file's length in samples at the link's rate, or a negative status when the file can't
// be used. Callers tell the two apart by the sign alone, so a length must never come out negative.
int32 SCOWindow_t::FileLengthSamples(const char* path, uint32 bandwidth) {
  status_t status = 0;
  SharedWAVFile_t file(&m_file_pool, path, &status);
  if (status < 0) return status;
  // A global speech bandwidth above 8000 outranks the one the caller passes.
  const uint32 rate = SCO_SPEECH_BANDWIDTH_HZ > 8000 ? SCO_SPEECH_BANDWIDTH_HZ.load() : bandwidth;
  // Avoids the division by zero below and counts such a file as empty.
  if (file.SampleRate() == 0) return 0;
  // Rounds up, and multiplies in 64 bits so that the product fits: 44101 samples at 44100 Hz make
  // 8000.18 at 8000 Hz and count as 8001.
  const int64 samples = ((int64)file.SampleCount() * rate + file.SampleRate() - 1) / file.SampleRate();
  // Without this limit a longer length could turn negative in the cast and be taken for an error.
  return samples > INT32_MAX ? INT32_MAX : (int32)samples;
}

// Shows file length times count for one panel. The length stays in the panel with the name and
// rate it was measured for, so typing a count doesn't open the file again.
void SCOWindow_t::UpdateTotal(bool transmit) {
  PanelTotal_t& panel = transmit ? m_tx_total : m_rx_total;
  int64 total = -2;
  if (transmit || Checked(eSWC_rx_compare_check)) {
    const std::string path = Text(transmit ? eSWC_tx_file_edit : eSWC_rx_compare_edit);
    if (path.size() > (size_t)cMaxPathLength) {
      ASSERT_FAILED(transmit ? "value_string.GetLength() < sizeof(m_tx_file_name)"
                             : "value_string.GetLength() < sizeof(m_rx_compare_file_name)");
      panel.file_samples = -3;
    } else if (path.empty()) {
      panel.file_samples = 0;
      panel.file_name.clear();
    } else if (path != panel.file_name || panel.bandwidth != panel.measured_bandwidth) {
      // The panel's bandwidth follows the status records, so the same file is measured again when
      // the link turns out to run at another rate.
      const int32 samples = FileLengthSamples(path.c_str(), panel.bandwidth);
      panel.file_samples = samples < 0 ? -3 : samples;
      panel.file_name = path;
      panel.measured_bandwidth = panel.bandwidth;
    }
    const int count_edit = transmit ? eSWC_tx_count_edit : eSWC_rx_count_edit;
    uint32 count = 0;
    // A bad file outranks a bad count. The product is made in 64 bits: 1000000 samples times 5000
    // give 5000000000, more than 32 bits hold.
    total = panel.file_samples == -3 ? -3 : Number(Text(count_edit), count) ? (int64)panel.file_samples * count : -4;
  }
  if (total == panel.shown) return;
  panel.shown = total;
  SetControlText(Control((transmit ? eSWC_tx_results : eSWC_rx_results) + 1), SCOTotalText(total).c_str());
}

void SCOWindow_t::RefreshDisplays() {
  UpdateTotal(true);
  UpdateTotal(false);
  ShowTestStatus(true);
  ShowTestStatus(false);
}

bool SCOWindow_t::IsStatusForHandle(uint16 handle) {
  uint32 shown = 0xFFFF;
  // A text that is no number counts as 0xFFFF, the handle of a new status record, so the empty
  // record is shown while no handle is chosen. The value is set again in case the failed
  // conversion changed it.
  if (!Number(Text(eSWC_handle_combo), shown)) shown = 0xFFFF;
  return shown == handle;
}

void SCOWindow_t::ShowTestStatus(bool transmit) {
  const SCOTestStatus_t& status = transmit ? (const SCOTestStatus_t&)m_tx_status : m_rx_status;
  if (!IsStatusForHandle(status.ConnectionHandle())) return;
  PanelTotal_t& panel = transmit ? m_tx_total : m_rx_total;
  // 0xFFFFFFFF is the record's default and not a rate. A new rate changes how many samples the
  // file makes on the link, so the total is worked out anew: one second is 8000 samples at 8000 Hz
  // but 16000 at 16000 Hz.
  if (status.Bandwidth() != panel.bandwidth && status.Bandwidth() != 0xFFFFFFFF) {
    panel.bandwidth = status.Bandwidth();
    UpdateTotal(transmit);
  }
  const std::vector<std::string> texts =
      transmit ? SCOTransmitStatusTexts(m_tx_status) : SCOReceiveStatusTexts(m_rx_status);
  const int results = transmit ? eSWC_tx_results : eSWC_rx_results;
  // The first text goes to row 1, whose value is at results + 3, because row 0 holds the total.
  for (size_t i = 0; i < texts.size(); i++) SetTextIfDifferent(results + 2 * (int)(i + 1) + 1, texts[i]);
}

void SCOWindow_t::TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) {
  ShowProtocol(protocol, cToolName, eSWC_hci_active, eSWC_handle_combo);
}

bool SCOWindow_t::OnButtonClicked(WindowHandle_t control, int id) {
  // The controls' ids start at 1000. An id outside the window's range returns false and changes
  // nothing.
  const int position = id - 1000;
  if (position < 0 || position >= eSWC_count) return false;
  switch (position) {
    case eSWC_hci_active:
      ToggleHCIProtocol(eSWC_hci_active, m_hci_active);
      return true;
    case eSWC_tx_file_locate:
      LocateAudioFile(eSWC_tx_file_edit);
      break;
    case eSWC_rx_save_locate:
      LocateAudioFile(eSWC_rx_save_edit);
      break;
    case eSWC_rx_compare_locate:
      LocateAudioFile(eSWC_rx_compare_edit);
      break;
    // The remaining buttons are offered to the pairing code. A check box such as "Save to:" also
    // lands here and needs the refresh after the switch, which opens or closes its file controls.
    default:
      HandlePairingClick(position);
      break;
  }
  UpdateControlStates();
  RefreshDisplays();
  return true;
}

bool SCOWindow_t::OnSelectionChanged(WindowHandle_t control, int id, int index) {
  // Runs for each list, because the coding chosen decides whether the bit position can be set.
  UpdateControlStates();
  switch (id - 1000) {
    case eSWC_handle_combo:
      AppLink().RequestSCOStatistics(Transport());
      RefreshDisplays();
      break;
    case eSWC_refresh_list:
      // Only a running test has to be told; the next one gets the interval in its request.
      if (m_tx_running || m_rx_running) AppLink().SetSCOReportInterval(Transport(), ReportInterval_ms());
      break;
    case eSWC_rx_coding_list:
      RefreshDisplays();
      break;
    default:
      HandlePairingSelection(id - 1000);
      break;
  }
  return true;
}

bool SCOWindow_t::OnEditChanged(WindowHandle_t control, int id) {
  RefreshDisplays();
  switch (id - 1000) {
    case eSWC_handle_combo:
      AppLink().RequestSCOStatistics(Transport());
      break;
    // File and count are what a paired window repeats, so only these edits are passed on. The
    // write size and the handle remain this window's own.
    case eSWC_tx_file_edit:
    case eSWC_tx_count_edit:
      MirrorParameters(true);
      break;
    case eSWC_rx_compare_edit:
    case eSWC_rx_count_edit:
      MirrorParameters(false);
      break;
    default:
      break;
  }
  return true;
}

uint32 SCOWindow_t::ReportInterval_ms() { return RefreshInterval_ms(eSWC_refresh_list); }

void SCOWindow_t::ShowCollectError(const char* text, int focus) { ShowSettingError(cErrorTitle, text, focus); }

// ---- Collecting and applying -------------------------------------------------------------

bool SCOWindow_t::CollectTestParameters(SCOWindowParameters_t& p, bool show_errors, bool for_peer, int file_edit,
                                        int count_edit) {
  bool valid = true;
  uint32 value = 0;
  // For a peer the handle is neither checked nor filled in, because it names a connection of this
  // window's transport. p.connection_handle then keeps the value it had.
  if (!for_peer) {
    // HCI connection handles have 12 bits, so 4095 is the highest accepted.
    if (!Number(Text(eSWC_handle_combo), value) || value > 4095) {
      if (!show_errors) return false;
      ShowCollectError("Invalid connection handle.", eSWC_handle_combo);
      return false;
    }
    p.connection_handle = (uint16)value;
  }
  p.report_interval = ReportInterval_ms();
  p.audio_file.clear();
  // A negative position means that the caller has no such field, as for a receive test without
  // comparison. The file name then stays empty.
  if (file_edit >= 0) {
    const std::string path = Text(file_edit);
    // Measuring the file serves as the check: the length is dropped and only a negative status
    // matters. An empty field gets an error of its own without an attempt to open it.
    const status_t status =
        path.empty() ? (status_t)eSTAT_not_regular_file : FileLengthSamples(path.c_str(), SCO_SPEECH_BANDWIDTH_HZ);
    if (status < 0) {
      if (!show_errors) return false;
      ShowCollectError(("Invalid file selected.  Error: " + StatusText(status)).c_str(), file_edit);
      return false;
    }
    p.audio_file = path;
  }
  if (count_edit >= 0) {
    if (!Number(Text(count_edit), value)) {
      if (!show_errors) return false;
      ShowCollectError("Invalid count.  The count must be an integral number.", count_edit);
      return false;
    }
    // Keeps the count from turning negative as an int32: 3000000000 becomes 2147483647.
    p.file_count = (int32)std::min<uint32>(value, 0x7FFFFFFF);
  }
  return valid;
}

bool SCOWindow_t::CollectTransmitParameters(SCOWindowParameters_t& p, bool show_errors, bool for_peer) {
  if (m_collecting_tx) return false;
  m_collecting_tx = true;
  // The first-receive option, the write size and the untimed writes concern this window's
  // transport only, so a collection for a peer leaves them out.
  if (!for_peer) {
    p.send_on_first_rx = Control(eSWC_tx_first_rx_check)->isEnabled() && Checked(eSWC_tx_first_rx_check);
    if (!USBSCOWriteTiming()) {
      uint32 value = 0;
      if (!Number(Text(eSWC_tx_write_size_edit), value) || value < 6 || value > 255) {
        if (show_errors)
          ShowCollectError("Invalid write size.  The write size must be an integral number from 6 to 255.",
                           eSWC_tx_write_size_edit);
        // The flag has to be cleared on each way out, or the check at the top would turn down
        // later calls.
        m_collecting_tx = false;
        return false;
      }
      p.write_size_samples = (uint8)value;
      if (!Number(Text(eSWC_tx_init_count_edit), value) || value < 1 || value > 255) {
        if (show_errors)
          ShowCollectError("Invalid initiation write count.  The count must be an integral number from 1 to 255.",
                           eSWC_tx_init_count_edit);
        m_collecting_tx = false;
        return false;
      }
      p.initiation_write_count = (uint8)value;
    }
  }
  bool valid = CollectTestParameters(p, show_errors, for_peer, eSWC_tx_file_edit, eSWC_tx_count_edit);
  // Only a collection that may show errors looks beyond this window. The partner's receive
  // settings are then checked too, as its test is the other end of this one.
  if (valid && show_errors) {
    valid = PartnerSettingsValid(true, &SCOWindow_t::CollectReceiveParameters);
    if (valid && Checked(eSWC_tx_first_rx_check) && !m_rx_running) {
      SCOWindowParameters_t own;
      valid = CollectReceiveParameters(own, true, false);
    }
  }
  m_collecting_tx = false;
  return valid;
}

bool SCOWindow_t::CollectReceiveParameters(SCOWindowParameters_t& p, bool show_errors, bool for_peer) {
  if (m_collecting_rx) return false;
  m_collecting_rx = true;
  const bool save = Checked(eSWC_rx_save_check);
  const bool compare = Checked(eSWC_rx_compare_check);
  p.save_file.clear();
  // The save file and the transmitter's coding, format and bit position are this window's own and
  // are not collected for a peer.
  if (!for_peer) {
    if (save) {
      p.save_file = Text(eSWC_rx_save_edit);
      if (p.save_file.empty()) {
        if (show_errors) ShowCollectError("No save file selected.", eSWC_rx_save_edit);
        m_collecting_rx = false;
        return false;
      }
    }
    p.input_coding = std::max(0, ComboBoxGetCurSel(Control(eSWC_rx_coding_list)));
    p.input_format = std::max(0, ComboBoxGetCurSel(Control(eSWC_rx_format_list)));
    p.pcm_bit_position = std::max(0, ComboBoxGetCurSel(Control(eSWC_rx_bitpos_list)));
  }
  // Without a reference there is nothing to repeat, so p gets one pass and, through the two -1
  // positions below, an empty file name.
  if (!compare) p.file_count = 1;
  bool valid = compare ? CollectTestParameters(p, show_errors, for_peer, eSWC_rx_compare_edit, eSWC_rx_count_edit)
                       : CollectTestParameters(p, show_errors, for_peer, -1, -1);
  if (valid && show_errors) {
    valid = PartnerSettingsValid(false, &SCOWindow_t::CollectTransmitParameters);
    if (valid && Checked(eSWC_tx_first_rx_check) && !m_tx_running) {
      SCOWindowParameters_t own;
      valid = CollectTransmitParameters(own, true, false);
    }
  }
  m_collecting_rx = false;
  return valid;
}

void SCOWindow_t::ApplyTestParameters(const SCOWindowParameters_t& p, int file_edit, int count_edit) {
  // Setting the texts can lead through OnEditChanged to MirrorParameters, which does nothing while
  // this flag is set. Otherwise two paired windows could keep writing to each other.
  m_applying = true;
  // A receiver that doesn't compare hands over an empty name, which must not wipe the file to be
  // sent. In the compare field an empty name is taken over.
  if (!(file_edit == eSWC_tx_file_edit && p.audio_file.empty())) SetTextIfDifferent(file_edit, p.audio_file);
  SetTextIfDifferent(count_edit, Format("%d", (int)p.file_count));
  m_applying = false;
  UpdateControlStates();
  RefreshDisplays();
}

// Crosses the directions: the file the partner compares with becomes the one this window sends.
// ApplyTransmitParameters does the reverse.
void SCOWindow_t::ApplyReceiveParameters(const SCOWindowParameters_t& p) {
  ApplyTestParameters(p, eSWC_tx_file_edit, eSWC_tx_count_edit);
}
void SCOWindow_t::ApplyTransmitParameters(const SCOWindowParameters_t& p) {
  ApplyTestParameters(p, eSWC_rx_compare_edit, eSWC_rx_count_edit);
}

void SCOWindow_t::TakeReceiveSettingsOf(PairedTestWindow_t* other) {
  HandOverSettings(dynamic_cast<SCOWindow_t*>(other), this, &SCOWindow_t::CollectReceiveParameters,
                   &SCOWindow_t::ApplyReceiveParameters);
}

void SCOWindow_t::TakeTransmitSettingsOf(PairedTestWindow_t* other) {
  HandOverSettings(dynamic_cast<SCOWindow_t*>(other), this, &SCOWindow_t::CollectTransmitParameters,
                   &SCOWindow_t::ApplyTransmitParameters);
}

void SCOWindow_t::MirrorParameters(bool transmit) {
  if (m_applying) return;
  if (transmit)
    MirrorSettings(true, &SCOWindow_t::CollectTransmitParameters, &SCOWindow_t::ApplyTransmitParameters);
  else
    MirrorSettings(false, &SCOWindow_t::CollectReceiveParameters, &SCOWindow_t::ApplyReceiveParameters);
}

void SCOWindow_t::LocateAudioFile(int edit) {
  BTPrefs_t& prefs = g_app.Prefs();
  // The save field may name a file that doesn't exist yet, so it gets the save dialog; the other
  // two get the open dialog.
  const bool save = edit == eSWC_rx_save_edit;
  FileDialogRequest_t request;
  request.open = !save;
  request.owner = WindowHandle();
  request.default_extension = "wav";
  request.filters = ParseFileDialogFilter("WAV Files (*.wav)|*.wav||");
  std::string start = Text(edit);
  // An empty field starts from the stored default. /tmp/a.wav is split into the folder /tmp and
  // the file a.wav, while a name without a slash sets the file alone.
  if (start.empty()) start = prefs.GetSCODefaultAudioFile();
  const size_t slash = start.rfind('/');
  if (slash != std::string::npos) {
    request.initial_folder = start.substr(0, slash);
    request.initial_file = start.substr(slash + 1);
  } else {
    request.initial_file = start;
  }
  std::string chosen;
  if (!SafeFileDialog_t(request).Run(chosen)) return;
  if (!save) prefs.SetSCODefaultAudioFile(chosen.c_str());
  SetControlText(Control(edit), chosen.c_str());
  // The partner follows a new send or compare file. The save file is not shared and is left out.
  if (edit == eSWC_tx_file_edit) MirrorParameters(true);
  if (edit == eSWC_rx_compare_edit) MirrorParameters(false);
}

// ---- Start and stop -------------------------------------------------------------------------

bool SCOWindow_t::ExecuteTransmitTest() {
  // collect fills p and send reads it, both by reference, so they may run only in that order and
  // only before this method returns.
  SCOWindowParameters_t p;
  auto collect = [&] {
    MirrorParameters(true);
    return CollectTransmitParameters(p, true, false);
  };
  auto send = [&] {
    BTCommandContainer_t request;
    request.SetCommand('estt');
    request.SetTransport(Transport());
    request.AddIntParameter("Connection_Handle", p.connection_handle, false);
    request.AddStringParameter("Audio_File", p.audio_file.c_str());
    request.AddIntParameter("Send_File_Count", (uint32)p.file_count, false);
    request.AddIntParameter("Report_Interval", p.report_interval, false);
    // ReadSCOTxTestParameters requires these two parameters without USB timing and refuses them as
    // extra with it, so the window and the transport have to judge the timing alike.
    if (!USBSCOWriteTiming()) {
      request.AddIntParameter("Write_Size_Samples", p.write_size_samples, false);
      request.AddIntParameter("Initiation_Write_Count", p.initiation_write_count, false);
    }
    request.AddIntParameter("Send_On_First_Rx", p.send_on_first_rx ? 1 : 0, false);
    AppLink().PostRequest(request);
  };
  return StartTest(true, collect, send, eSWC_tx_first_rx_check, true);
}

bool SCOWindow_t::ExecuteReceiveTest() {
  SCOWindowParameters_t p;
  auto collect = [&] {
    MirrorParameters(false);
    return CollectReceiveParameters(p, true, false);
  };
  auto send = [&] {
    BTCommandContainer_t request;
    request.SetCommand('esrt');
    request.SetTransport(Transport());
    request.AddIntParameter("Connection_Handle", p.connection_handle, false);
    // The reading side accepts the count and the transmitter's settings only together with a
    // compare file, so without one they are left out as well.
    if (!p.audio_file.empty()) {
      request.AddStringParameter("Compare_Audio_File", p.audio_file.c_str());
      request.AddIntParameter("Compare_File_Count", (uint32)p.file_count, false);
      // The mask keeps the index within the table's four rows. The name travels and not the
      // number, and ReadName compares it exactly.
      request.AddStringParameter("Transmitter_Input_Coding", c_sample_codings[p.input_coding & 3].name);
      request.AddStringParameter("Transmitter_Input_Format", c_sign_system[p.input_format & 3].name);
      // 0 is the default on the reading side, so it can be left out.
      if (p.pcm_bit_position != 0)
        request.AddIntParameter("Transmitter_Input_PCM_Bit_Pos", (uint32)p.pcm_bit_position, false);
    }
    request.AddIntParameter("Report_Interval", p.report_interval, false);
    if (!p.save_file.empty()) request.AddStringParameter("Save_Audio_File", p.save_file.c_str());
    AppLink().PostRequest(request);
  };
  return StartTest(false, collect, send, eSWC_tx_first_rx_check, true);
}

// Accepts the same range as CollectTestParameters. Without a usable handle the two abort methods
// send nothing, as there would be no link to name.
bool SCOWindow_t::HandleValid() {
  uint32 handle = 0;
  return Number(Text(eSWC_handle_combo), handle) && handle < 4096;
}

void SCOWindow_t::AbortTransmitTest() {
  if (HandleValid()) AbortTest(true, 'astt', eSWC_handle_combo);
}

void SCOWindow_t::AbortReceiveTest() {
  if (HandleValid()) AbortTest(false, 'asrt', eSWC_handle_combo);
}

// Serves both directions. flat_size must be the exact record size of Status_t, because its
// Unflatten reads that much without a check; null or wrongly sized data is dropped silently.
template <class Status_t>
void SCOWindow_t::UpdateStatus(bool transmit, Status_t& status, int32 flat_size, const uint8* bytes, int32 size) {
  if (bytes == nullptr || size != flat_size) return;
  Status_t record;
  record.Unflatten(bytes);
  // The record is decoded into a local first, so one for another handle doesn't touch the status
  // on display.
  if (!TakesStatusFor(eSWC_handle_combo, record.ConnectionHandle())) return;
  status = record;
  // Comes after the assignment, so that a display refreshed from here on reads the new record.
  TestStatusChanged(transmit, status.Status(), status.TestInProgress());
}

void SCOWindow_t::UpdateTransmitStatus(const uint8* bytes, int32 size) {
  UpdateStatus(true, m_tx_status, c_scot_tx_status_flatten_buffer_size, bytes, size);
}

void SCOWindow_t::UpdateReceiveStatus(const uint8* bytes, int32 size) {
  UpdateStatus(false, m_rx_status, c_scot_rx_status_flatten_buffer_size, bytes, size);
}

void SCOWindow_t::HandleCommandComplete(const BTCommandContainer_t& request, status_t status) {
  CompleteTestRequest(request, status, {'estt', 'astt', 'esrt', 'asrt'}, false);
}

void SCOWindow_t::ReportTestError(status_t status) {
  ReportTestFailure(cErrorTitle, "An SCO test failed.", status, g_sco_error_box_shown);
}

void SCOWindow_t::HandleNotification(const AsynchMessage_t& message) {
  if (HandleTestNotification(message, eWMSG_sco_tx_status, eWMSG_sco_rx_status)) return;
  if (message.MessageCode() == eWMSG_connections_changed) ConnectionHandlesChanged();
}
