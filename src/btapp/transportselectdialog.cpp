// The transport select dialog.
#include "btapp/transportselectdialog.h"

#include <QComboBox>
#include <QTimer>
#include <QWidget>

#include <cstring>
#include <set>

#include "btapp/btapp.h"
#include "btprotocol/transportidentifier.h"
#include "platform/serialport.h"
#include "win32support/assertsupport.h"

namespace {

// Builds a modal dialog from an item table, fills it from the remembered transports and turns the
// user's choice into an identifier string. Run clears the result members and starts the modal
// loop; InitDialog looks up the control handles, fills the lists and shows a proposal; the click,
// selection and edit handlers then keep the other controls in step with the chosen radio button
// and port. OnOK gathers the control texts, has CheckTransportEntry judge them and stores
// identifier and features in the members that Run hands back. EnableFor and the serial helpers use
// the handles directly, so they need InitDialog to have run.
void (*g_run_hook)(TransportSelectDialog_t&) = nullptr;

// The four radio buttons must keep consecutive ids from kTSD_usb_radio to kTSD_uart_radio:
// CheckRadioButton, GetCheckedRadioButton and the range test in OnRadioButtonClicked all treat
// them as one range.
const DialogItemTemplate_t cItems[] = {
    {"BUTTON", "USB", WS_GROUP | WS_TABSTOP | BS_AUTORADIOBUTTON, 0, 7, 8, 38, 10, kTSD_usb_radio},
    {"BUTTON", "NET", BS_AUTORADIOBUTTON, 0, 7, 25, 38, 10, kTSD_net_radio},
    {"BUTTON", "SDIO", BS_AUTORADIOBUTTON, 0, 7, 42, 38, 10, kTSD_sdio_radio},
    {"BUTTON", "UART", BS_AUTORADIOBUTTON, 0, 7, 59, 38, 10, kTSD_uart_radio},
    {"COMBOBOX", nullptr, WS_GROUP | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN, 0, 50, 6, 105, 90, kTSD_usb_combo},
    {"COMBOBOX", nullptr, WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN, 0, 50, 23, 105, 90, kTSD_net_combo},
    {"COMBOBOX", nullptr, WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN, 0, 50, 40, 105, 90, kTSD_sdio_combo},
    {"COMBOBOX", nullptr, WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN, 0, 50, 57, 105, 90, kTSD_uart_port_combo},
    {"COMBOBOX", nullptr, WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN, 0, 50, 74, 105, 90, kTSD_uart_baud_combo},
    {"BUTTON", "CTS flow control", WS_TABSTOP | BS_AUTOCHECKBOX, 0, 50, 92, 90, 10, kTSD_flow_control_check},
    {"BUTTON", "SLIP/Three-wire", WS_TABSTOP | BS_AUTOCHECKBOX, 0, 50, 105, 90, 10, kTSD_slip_check},
    {"STATIC", "Features:", 0, 0, 7, 124, 40, 9, -1},
    {"EDIT", nullptr, WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 50, 122, 165, 12, kTSD_features_edit},
    {"BUTTON", "OK", WS_GROUP | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 165, 6, 50, 14, IDOK},
    {"BUTTON", "Cancel", WS_TABSTOP | BS_PUSHBUTTON, 0, 165, 23, 50, 14, IDCANCEL},
};
const DialogTemplate_t cTemplate = {"", 222, 142, "MS Sans Serif", 8, cItems, (int)(sizeof cItems / sizeof cItems[0])};

// The device index of "<prefix><digits>", or -1.
int IndexAfterPrefix(const std::string& id, const char* prefix) {
  // The match is case-sensitive and the number must fill the rest of the text: with prefix "usb",
  // "usb12" gives 12, while "usb" and "usb12x" give -1.
  size_t length = strlen(prefix);
  if (id.compare(0, length, prefix) != 0 || id.size() == length) return -1;
  uint64 value = 0;
  if (ReadIdentifierDecimal(id.c_str() + length, 99999, value) != id.c_str() + id.size()) return -1;
  return (int)value;
}

// The port number of "com<n>@...", or -1.
int SerialPortOf(const std::string& id) {
  // The character before the rate text is the "@", so the cut ends in front of it: for
  // "com7@115200" the rate starts at index 5, the first 4 characters are kept and the result is 7.
  const char* rate = SerialRateText(id.c_str());
  if (rate == nullptr) return -1;
  return IndexAfterPrefix(id.substr(0, (size_t)(rate - 1 - id.c_str())), "com");
}

}  // namespace

void RegisterTransportSelectDialogTemplate() { RegisterDialogTemplate(cTransportSelectDialogId, &cTemplate); }

// The pointer is shared by all instances and read near the end of InitDialog, so it has to be set
// before Run.
void TransportSelectDialog_t::SetRunHook(void (*hook)(TransportSelectDialog_t&)) { g_run_hook = hook; }

TransportSelectDialog_t::TransportSelectDialog_t() = default;
TransportSelectDialog_t::~TransportSelectDialog_t() = default;

WindowHandle_t TransportSelectDialog_t::Control(int id) const {
  return m_dialog_handle != nullptr ? GetDlgItem(m_dialog_handle, id) : nullptr;
}

// The returned pointer refers to m_identifier, so another Run on the same object invalidates it as
// well as the object's destruction.
const char* TransportSelectDialog_t::Run(int context, std::string& features_out) {
  m_context = context;
  features_out.clear();
  // OnOK is the only place that fills these two again, so after a cancelled run they are still
  // empty and no result of an earlier run can leak through.
  m_identifier.clear();
  m_features.clear();
  RegisterTransportSelectDialogTemplate();
  uint16 result = ModalDialog_t::Run(nullptr, g_app.MainFrameWindowHandle(), cTransportSelectDialogId);
  if (result != IDOK || m_identifier.empty()) return nullptr;
  features_out = m_features;
  return m_identifier.c_str();
}

// Returns a copy, with null turned into an empty string, because the callers let TakeSLIPWord edit
// the text in place.
std::string TransportSelectDialog_t::RememberedNetFeatures() {
  const char* text = g_app.Prefs().GetTransportFeatures("net");
  return text ? text : "";
}

// Both download contexts count as download windows for the rewrite; a remembered "NokSUNeg"
// therefore appears as "NokDeferSUNeg" in, say, the HID context and unchanged in these two.
void TransportSelectDialog_t::SetFeatures(const std::string& text) {
  SetControlText(m_features_textbox, AdjustSUNegFeatures(text, m_context == eTWK_hci_download || m_context == eTWK_download).c_str());
}

// The order matters: handles first, then the proposal, then the lists that depend on it, then the
// serial settings, and the features last.
void TransportSelectDialog_t::InitDialog() {
  const char* title = TransportSelectTitle(m_context);
  // The fallback keeps a null title from reaching SetWindowText when execution goes on after the
  // failed assertion.
  if (title == nullptr) {
    ASSERT_FAILED("Need to implement TransportSelectDialog_t::InitDialog for new context");
    title = "";
  }
  SetWindowText(m_dialog_handle, title);
  m_usb_radio_button = GetDlgItem(m_dialog_handle, kTSD_usb_radio);
  m_net_radio_button = GetDlgItem(m_dialog_handle, kTSD_net_radio);
  m_sdio_radio_button = GetDlgItem(m_dialog_handle, kTSD_sdio_radio);
  m_uart_radio_button = GetDlgItem(m_dialog_handle, kTSD_uart_radio);
  m_usb_combo_device_index = GetDlgItem(m_dialog_handle, kTSD_usb_combo);
  m_net_combo_address = GetDlgItem(m_dialog_handle, kTSD_net_combo);
  m_sdio_combo_device_index = GetDlgItem(m_dialog_handle, kTSD_sdio_combo);
  m_uart_combo_comport = GetDlgItem(m_dialog_handle, kTSD_uart_port_combo);
  m_uart_combo_baudrate = GetDlgItem(m_dialog_handle, kTSD_uart_baud_combo);
  m_uart_check_flowcontrol = GetDlgItem(m_dialog_handle, kTSD_flow_control_check);
  m_uart_check_slip = GetDlgItem(m_dialog_handle, kTSD_slip_check);
  m_features_textbox = GetDlgItem(m_dialog_handle, kTSD_features_edit);
  ASSERT(m_usb_radio_button && m_net_radio_button && m_sdio_radio_button && m_uart_radio_button &&
         m_usb_combo_device_index && m_net_combo_address && m_sdio_combo_device_index && m_uart_combo_comport &&
         m_uart_combo_baudrate && m_uart_check_flowcontrol && m_uart_check_slip && m_features_textbox);

  BTPrefs_t& prefs = g_app.Prefs();
  std::vector<std::string> used = prefs.UsedTransports();
  int context = m_context;
  auto is_open = [context](const std::string& id) { return g_app.IsWindowOpen(id.c_str(), context); };
  bool successor = false;
  std::string proposed = ProposeTransport(used, is_open, &successor);
  // A successor is added to a local copy only, so the lists offer it while the preferences stay
  // unchanged until OK. With only "usb0" remembered and open, the proposal is "usb1" and the USB
  // list shows both.
  std::vector<std::string> entries = used;
  if (successor) entries.push_back(proposed);

  // USB is the fallback when nothing could be proposed; a non-empty proposal that is neither NET,
  // SDIO nor USB selects UART.
  int radio = kTSD_usb_radio;
  const TransportKind_t proposed_kind = TransportKindOf(proposed.c_str());
  if (proposed_kind == eTK_net)
    radio = kTSD_net_radio;
  else if (proposed_kind == eTK_sdio)
    radio = kTSD_sdio_radio;
  else if (!proposed.empty() && proposed_kind != eTK_usb)
    radio = kTSD_uart_radio;
  CheckRadioButton(kTSD_usb_radio, kTSD_uart_radio, radio);
  // Passing true sets only the enabled states; the features text is filled further down.
  EnableFor(radio, true);

  // Device index lists.
  auto fill_indexes = [&](WindowHandle_t combo, const char* prefix) {
    // The set sorts the indexes and drops duplicates, while the edit text follows the order of the
    // entries: "usb5" and "usb2", both free, are listed as usb2, usb5 with "usb5" shown.
    std::set<int> marked;
    std::string first_free, first_any;
    for (const std::string& id : entries) {
      int index = IndexAfterPrefix(id, prefix);
      // Identifiers of other kinds give -1 and drop out here; 250 is also the highest index
      // CheckTransportEntry accepts.
      if (index < 0 || index > 250) continue;
      marked.insert(index);
      if (first_any.empty()) first_any = id;
      if (first_free.empty() && !is_open(id)) first_free = id;
    }
    char text[32];
    for (int index : marked) {
      snprintf(text, sizeof text, "%s%d", prefix, index);
      ModalDialog_t::AddComboBoxItem(combo, text, false, true);
    }
    // When every entry of this kind is open, the first one is shown anyway; with no entries the
    // edit field is left alone.
    const std::string& edit = first_free.empty() ? first_any : first_free;
    if (!edit.empty()) SetControlText(combo, edit.c_str());
  };
  fill_indexes(m_usb_combo_device_index, TransportKindPrefix(eTK_usb));
  fill_indexes(m_sdio_combo_device_index, TransportKindPrefix(eTK_sdio));

  // Network addresses in list order.
  int net_count = 0, net_select = -1;
  for (const std::string& id : entries) {
    if (!IsNetIdentifier(id.c_str())) continue;
    ModalDialog_t::AddComboBoxItem(m_net_combo_address, id.c_str() + 3, false, true);
    // net_count is still the number of addresses added before this one, which serves as its list
    // position.
    if (net_select < 0 && !is_open(id)) net_select = net_count;
    net_count++;
  }
  if (net_count > 0) ComboBoxSetCurSel(m_net_combo_address, net_select < 0 ? 0 : net_select);

  // Serial ports: those named by used identifiers and those present on the machine.
  std::set<int> ports;
  std::string first_free_port, first_port;
  for (const std::string& id : entries) {
    int port = SerialPortOf(id);
    // Serial ports start at 1, unlike the USB and SDIO indexes, so both "not a serial port" (-1)
    // and port 0 are left out.
    if (port < 1 || port > 250) continue;
    ports.insert(port);
    std::string port_text = "com" + std::to_string(port);
    if (first_port.empty()) first_port = port_text;
    if (first_free_port.empty() && !is_open(id)) first_free_port = port_text;
  }
  std::vector<SerialPortInfo_t> present = EnumerateSerialPorts();
  // The set merges both sources, so a remembered port is listed even when it is absent now, and a
  // present one even when it was never used.
  for (const SerialPortInfo_t& info : present)
    if (info.number >= 1 && info.number <= 250) ports.insert((int)info.number);
  // The cast gives null when the control is not a QComboBox; the ports are then listed without
  // tool tips.
  QComboBox* port_box = qobject_cast<QComboBox*>(m_uart_combo_comport);
  for (int port : ports) {
    std::string text = "com" + std::to_string(port);
    int index = ModalDialog_t::AddComboBoxItem(m_uart_combo_comport, text.c_str(), false, true);
    for (const SerialPortInfo_t& info : present)
      if ((int)info.number == port && port_box != nullptr && index >= 0)
        port_box->setItemData(index, QString::fromStdString(info.friendly_name), Qt::ToolTipRole);
  }
  int32 rates = prefs.CountBaudRates();
  for (int32 i = 0; i < rates; ++i)
    ModalDialog_t::AddComboBoxItem(m_uart_combo_baudrate, std::to_string(prefs.GetBaudRate(i)).c_str(), false, true);
  // A port that is merely present on the machine is not put in the edit field; only remembered or
  // proposed ones are.
  const std::string& port_edit = first_free_port.empty() ? first_port : first_free_port;
  if (!port_edit.empty()) SetControlText(m_uart_combo_comport, port_edit.c_str());
  // Must follow the filling of the baud rate list, which SelectBaudRate searches. An empty port
  // takes the defaults.
  ApplySerialSettings(port_edit, true);

  // Features.
  if (proposed_kind == eTK_net) {
    std::string features = RememberedNetFeatures();
    // For NET the framing is remembered as a word in the features text, so it moves from there to
    // the check box. This has to come after ApplySerialSettings, which sets the same box.
    if (TakeSLIPWord(features)) SetButtonCheck(m_uart_check_slip, true);
    SetFeatures(features);
  } else if (proposed_kind == eTK_com) {
    // A serial identifier carries its own framing suffix, already applied above, so no SLIP word
    // is taken out here.
    const char* features = prefs.GetTransportFeatures("com");
    SetFeatures(features ? features : "");
  }

  WindowHandle_t focus = radio == kTSD_net_radio    ? m_net_combo_address
                         : radio == kTSD_sdio_radio ? m_sdio_combo_device_index
                         : radio == kTSD_uart_radio ? m_uart_combo_comport
                                                    : m_usb_combo_device_index;
  FocusAndSelect(focus, 0, -1);
  if (g_run_hook != nullptr) {
    // The local copy fixes which hook runs even if SetRunHook is called before the timer fires.
    void (*hook)(TransportSelectDialog_t&) = g_run_hook;
    // A zero timer fires only once an event loop runs, and Qt drops the call if the dialog handle,
    // its context object, is destroyed first.
    QTimer::singleShot(0, m_dialog_handle, [this, hook]() { hook(*this); });
  }
}

// Enables the controls of one transport kind and disables the rest; unless at_start is set, it
// also loads the features remembered for that kind.
void TransportSelectDialog_t::EnableFor(int radio_id, bool at_start) {
  bool uart = radio_id == kTSD_uart_radio;
  bool net = radio_id == kTSD_net_radio;
  m_usb_combo_device_index->setEnabled(radio_id == kTSD_usb_radio);
  m_net_combo_address->setEnabled(net);
  m_sdio_combo_device_index->setEnabled(radio_id == kTSD_sdio_radio);
  m_uart_combo_comport->setEnabled(uart);
  m_uart_combo_baudrate->setEnabled(uart);
  m_uart_check_flowcontrol->setEnabled(uart);
  // UART and NET share the SLIP box and the features text; rate and flow control belong to UART
  // alone.
  m_uart_check_slip->setEnabled(uart || net);
  m_features_textbox->setEnabled(uart || net);
  if (at_start) return;
  if (uart) {
    const char* features = g_app.Prefs().GetTransportFeatures("com");
    SetFeatures(features ? features : "");
  } else if (net) {
    std::string features = RememberedNetFeatures();
    if (TakeSLIPWord(features)) SetButtonCheck(m_uart_check_slip, true);
    SetFeatures(features);
  } else {
    // CheckTransportEntry ignores features for USB and SDIO, so no text is shown for them.
    SetControlText(m_features_textbox, nullptr);
  }
}

// Compares the decimal texts of the list items, so 9600 selects only an item reading exactly
// "9600".
void TransportSelectDialog_t::SelectBaudRate(uint32 rate) {
  std::string text = std::to_string(rate);
  int count = ComboBoxGetCount(m_uart_combo_baudrate);
  for (int i = 0; i < count; ++i) {
    std::string item;
    ComboBoxGetItemText(m_uart_combo_baudrate, i, item);
    if (item == text) {
      ComboBoxSetCurSel(m_uart_combo_baudrate, i);
      return;
    }
  }
  // A rate remembered from an identifier but no longer in the list is shown as typed.
  SetControlText(m_uart_combo_baudrate, text.c_str());
}

// Takes rate, flow control and framing from the remembered identifier of this port. Without one,
// defaults apply only if allowed: InitDialog allows them, the edit and selection handlers do not,
// so typing an unknown port keeps what the user has set.
void TransportSelectDialog_t::ApplySerialSettings(const std::string& port, bool allow_defaults) {
  SerialSettings_t settings;
  if (!port.empty() && FindSerialSettings(g_app.Prefs().UsedTransports(), port, m_context, settings)) {
    SetButtonCheck(m_uart_check_flowcontrol, settings.flow_control);
    SetButtonCheck(m_uart_check_slip, settings.slip);
    SelectBaudRate(settings.baud_rate);
    return;
  }
  if (!allow_defaults) return;
  SetButtonCheck(m_uart_check_flowcontrol, true);
  SetButtonCheck(m_uart_check_slip, false);
  // The default rate is the first one in the preferences, which is also the first added to the
  // list.
  SelectBaudRate(g_app.Prefs().GetBaudRate(0));
}

bool TransportSelectDialog_t::OnRadioButtonClicked(WindowHandle_t control, uint16 id) {
  if (id < kTSD_usb_radio || id > kTSD_uart_radio) return false;
  // False makes the click reload the features text for the new kind, replacing what was typed.
  EnableFor(id, false);
  return true;
}

// A negative index means no list item is selected, so there is no text to read.
bool TransportSelectDialog_t::OnSelectionChanged(WindowHandle_t control, uint16 id, int index) {
  if (id != kTSD_uart_port_combo || index < 0) return false;
  std::string text;
  ComboBoxGetItemText(m_uart_combo_comport, index, text);
  ApplySerialSettings(text, false);
  return true;
}

// Runs on each change while a port is typed: on the way to "com12", "com" matches no remembered
// port, "com1" brings up the settings of com1 if remembered, and "com12" then its own.
bool TransportSelectDialog_t::OnEditChanged(WindowHandle_t control, uint16 id) {
  if (id != kTSD_uart_port_combo) return false;
  std::string text;
  GetControlText(m_uart_combo_comport, text);
  if (IsSerialPortEditText(text)) ApplySerialSettings(text, false);
  return true;
}

// Nothing is stored before the check has passed, so a false return leaves m_identifier empty and
// the preferences untouched.
bool TransportSelectDialog_t::OnOK() {
  int radio = GetCheckedRadioButton(kTSD_usb_radio, kTSD_uart_radio);
  TransportEntry_t entry;
  WindowHandle_t combo = m_usb_combo_device_index;
  switch (radio) {
    case kTSD_net_radio:
      entry.choice = eTC_net;
      combo = m_net_combo_address;
      break;
    case kTSD_sdio_radio:
      entry.choice = eTC_sdio;
      combo = m_sdio_combo_device_index;
      break;
    case kTSD_uart_radio:
      entry.choice = eTC_uart;
      combo = m_uart_combo_comport;
      break;
    default:
      entry.choice = eTC_usb;
      break;
  }
  GetControlText(combo, entry.text);
  // Rate and features are read for every kind; CheckTransportEntry uses them only where they
  // apply.
  GetControlText(m_uart_combo_baudrate, entry.baud_text);
  GetControlText(m_features_textbox, entry.features);
  entry.flow_control = GetButtonCheck(m_uart_check_flowcontrol);
  // The box can stay checked after a switch to USB or SDIO, which disables it, so a disabled box
  // counts as unchecked.
  entry.slip = GetButtonCheck(m_uart_check_slip) && m_uart_check_slip->isEnabled();
  TransportEntryResult_t result;
  TransportEntryError_t error = CheckTransportEntry(entry, result);
  if (error != eTEE_none) {
    const char* title = "";
    const char* text = "";
    TransportEntryErrorText(error, &title, &text);
    // This conflict lies between two check boxes, so there is no single field to point at; the
    // other errors name the control with the bad text.
    if (error == eTEE_slip_with_flow_control) {
      ShowMessageBox(g_app.MainFrameWindowHandle(), title, text, eMBI_error, eMBB_ok);
    } else {
      ReportInvalidEntry(error == eTEE_baud_rate ? m_uart_combo_baudrate : combo, title, text, true);
    }
    return false;
  }
  if (entry.choice == eTC_uart) g_app.Prefs().AddBaudRate(result.baud_rate);
  m_identifier = result.identifier;
  m_features = result.features;
  // The null stands for "no features" in place of an empty text.
  g_app.Prefs().AddUsedTransport(m_identifier.c_str(), m_features.empty() ? nullptr : m_features.c_str());
  return true;
}
