// The manual read/write dialog: its controls, the enabling rules, the checks
// of address, length and data, the requests it sends and the settings it
// keeps per transport.
#include "download/ui/manualdownloadwindow.h"

#include <QLineEdit>
#include <QWidget>
#include <algorithm>
#include <cstdio>

#include "btapp/appserverlink.h"
#include "btapp/apptitles.h"
#include "btapp/btapp.h"
#include "btprotocol/btprotocolcontainer.h"
#include "download/downloadvocabulary.h"
#include "win32support/assertsupport.h"
#include "win32support/usererrorsupport.h"

namespace {

// Turns the state of a form into one posted request per press of Execute, or a reset request for
// Reset. Construction creates the controls, fills them from the stored preferences and then
// enables the fields the chosen operation uses; destruction writes the fields back. The checked
// radio button is the one source for the operation: enabling, saving and sending ask Operation(),
// whose values 0 to 4 follow the order of these labels and of the first five control positions.
// Data text is read by ParseData and written by HexBytes. A request is posted after the checks for
// its operation have passed.
const char* const c_operation_labels[5] = {"Media select", "Read", "Write", "Sector erase", "Chip erase"};
// The list position is the request's bank; the text names the device bank.
const char* const c_bank_types[7] = {
    "0 (Common, bank 0)       0x00000-0x0FFFF",        "2 (Bank 1, config data)  0x10000-0x17FFF",
    "3 (Bank 2)                      0x18000-0x1FFFF", "4 (Bank 3)                      0x20000-0x27FFF",
    "5 (Bank 4)                      0x28000-0x2FFFF", "6 (Bank 5, config data)  0x30000-0x37FFF",
    "7 (Bank 6)                      0x38000-0x3FFFF",
};
// The positions are the button indexes OnDismiss receives, so the order must match its 0 for
// Execute and 1 for Reset.
const char* const c_dismissal_labels[2] = {"Execute", "Reset"};
constexpr const char* cInvalidData =
    "Invalid hex data.  Hex data must be comprised of two hex\ndigits per byte, without a leading 0x, with a single "
    "space\nseparating each byte, for example 00 01 02.";

constexpr int32 cRow = 26;
constexpr int32 cLeft = 10;

// Returns -1 for anything that is not a hexadecimal digit, which lets ParseData test both digits
// of a pair after converting them.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Writes the form ParseData accepts: the first byte has no leading space and the later ones do, so
// 0, 10, 255 becomes "00 0A FF". The four characters of pair hold a space, two digits and the
// terminator.
std::string HexBytes(const uint8* bytes, size_t count) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += pair;
  }
  return text;
}

// The format must take exactly one 32-bit value. Results longer than 95 characters are cut to fit
// the buffer.
std::string Format(const char* format, uint32 value) {
  char text[96];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

MDIChildWindow_t::CreateInfo_t ManualDownloadWindow_t::MakeInfo(const char* transport) {
  // The info structure carries a bare pointer to the title, so the string has to outlive this
  // call. Being static, it is overwritten by the next call.
  static std::string s_title;
  s_title = BuildWindowTitle("Manual Read/Write", transport, false, 0, true, false);
  CreateInfo_t info;
  info.title = s_title.c_str();
  info.window_class_name = "Manual Read/Write";
  info.frame = {0, 0, 499, 299};
  info.icon_id = kMainIconId;
  return info;
}

ManualDownloadWindow_t::ManualDownloadWindow_t(MDIChildWindow_t* owner, const char* transport,
                                               std::function<void()> closed, uint32 read_write_mode)
    : MDISemiModalDialog_t(MakeInfo(transport), owner),
      m_transport(transport),
      m_closed(std::move(closed)),
      m_read_write_mode(read_write_mode) {
  // The order matters: loading writes into the controls, and the enabling rules read the radio
  // button that loading has checked.
  CreateControls();
  LoadSettings();
  UpdateControls();
}

// The fields are read out of the controls, so saving has to happen in the destructor body, while
// m_controls and m_transport still exist.
ManualDownloadWindow_t::~ManualDownloadWindow_t() {
  if (m_closed) m_closed();
  SaveSettings();
}

void ManualDownloadWindow_t::CreateControls() {
  WindowHandle_t client = WindowHandle();
  // Sized before any control is made, so that each one can be stored at its enum position and a
  // skipped position stays null for the check below.
  m_controls.assign(eMDWC_count, nullptr);
  auto make = [&](int position, const char* kind, const char* text, uint32 style, int32 x, int32 y, int32 width,
                  int32 height = cRow - 4) {
    m_controls[(size_t)position] =
        CreateControlWindow(kind, text, WS_VISIBLE | style, 0, x, y, width, height, client, 1000 + position);
  };
  int32 y = 10;
  // Each operation takes the width its label asks for, with a gap before the
  // next one.
  int32 x = cLeft;
  for (int i = 0; i < 5; i++) {
    make(eMDWC_media_select + i, "BUTTON", c_operation_labels[i],
         WS_TABSTOP | BS_AUTORADIOBUTTON | (i == 0 ? WS_GROUP : 0u), x, y, 88);
    WindowHandle_t radio = Control(eMDWC_media_select + i);
    // A label wider than the 88 units given at creation widens its button; a shorter one keeps the
    // 88. The next button starts 12 units after the resulting right edge.
    radio->resize(std::max(radio->width(), radio->sizeHint().width()), radio->height());
    x += radio->width() + 12;
  }
  // The loop adds a gap after the last button too; taking it off gives the true right edge of the
  // row.
  const int32 radios_right = x - 12;
  y += cRow + 4;
  const int32 field_x = cLeft + 70;
  make(eMDWC_media_label, "STATIC", "Media:", WS_GROUP, cLeft, y + 3, 60);
  make(eMDWC_media_list, "LISTBOX", "", WS_TABSTOP | WS_BORDER | LBS_NOTIFY, field_x, y, 200, 90);
  for (const DLOptionRow_t& row : c_dl_manual_media) ListBoxAddString(Control(eMDWC_media_list), row.name, -1);
  y += 96;
  make(eMDWC_type_label, "STATIC", "Type:", 0, cLeft, y + 3, 60);
  make(eMDWC_type_list, "LISTBOX", "", WS_TABSTOP | WS_BORDER | LBS_NOTIFY, field_x, y, 370, 90);
  for (const char* text : c_bank_types) ListBoxAddString(Control(eMDWC_type_list), text, -1);
  y += 96;
  const uint32 edit = WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
  make(eMDWC_address_label, "STATIC", "Address:", 0, cLeft, y + 3, 60);
  make(eMDWC_address_edit, "EDIT", "", edit, field_x, y, 80);
  make(eMDWC_length_label, "STATIC", "Length:", 0, field_x + 100, y + 3, 60);
  make(eMDWC_length_edit, "EDIT", "", edit, field_x + 160, y, 60);
  y += cRow;
  make(eMDWC_data_label, "STATIC", "Data:", 0, cLeft, y + 3, 60);
  make(eMDWC_data_edit, "EDIT", "", edit, field_x, y, 370);
  y += cRow;
  // Six characters hold "0xFFFF". The data limit is the longest text ParseData takes: 255 bytes
  // make 510 digits and 254 separating spaces, 764 in all.
  const int limits[3][2] = {{eMDWC_address_edit, 6}, {eMDWC_length_edit, 6}, {eMDWC_data_edit, 764}};
  for (const auto& limit : limits)
    if (auto* line = qobject_cast<QLineEdit*>(Control(limit[0]))) line->setMaxLength(limit[1]);
  for (int i = 0; i < eMDWC_count; i++) ASSERT_TEXT(m_controls[(size_t)i] != nullptr, "control created");

  // The content is as wide as the data field or the row of radio buttons, whichever reaches
  // further, so long labels push the dismissal buttons outwards.
  const Rect_t content = {cLeft, 10, std::max(field_x + 370, radios_right), y};
  const Rect_t buttons = CreateDismissalButtons(c_dismissal_labels, 2, 0, 1, content);
  const int32 width = buttons.right + 12 + FrameWidth() * 2;
  const int32 height = CaptionHeight() + (y > buttons.bottom ? y : buttons.bottom) + 10 + FrameWidth();
  PositionOverOwner({0, 0, width - 1, height - 1});
  // Equal minimum and maximum sizes keep the dialog at the size computed from its content.
  SetMinimumSize(width, height);
  SetMaximumSize(width, height);
}

std::string ManualDownloadWindow_t::Text(int position) {
  std::string text;
  GetControlText(Control(position), text);
  return text;
}

void ManualDownloadWindow_t::Enable(int position, bool on) { Control(position)->setEnabled(on); }

uint8 ManualDownloadWindow_t::Operation() {
  // A click on a radio button checks it before the rules run, so the checked
  // one is the last one clicked; none checked reads as media select.
  for (int i = 0; i < 5; i++)
    if (GetButtonCheck(Control(eMDWC_media_select + i))) return (uint8)i;
  return 0;
}

// Media select uses the media list; read uses type, address and length; write uses type, address
// and data; sector erase uses type and address; chip erase uses no field. The rules run after
// loading and after each button click.
void ManualDownloadWindow_t::UpdateControls() {
  const uint8 operation = Operation();
  const bool addressed = operation >= 1 && operation <= 3;
  // Coming from a read, the length shown is the read's: a write's length is
  // that of its data.
  if (operation == 2 && Control(eMDWC_length_edit)->isEnabled()) UpdateLength();
  Enable(eMDWC_media_label, operation == 0);
  Enable(eMDWC_media_list, operation == 0);
  for (int position : {eMDWC_type_label, eMDWC_type_list, eMDWC_address_label, eMDWC_address_edit})
    Enable(position, addressed);
  Enable(eMDWC_length_label, operation == 1);
  Enable(eMDWC_length_edit, operation == 1);
  Enable(eMDWC_data_label, operation == 2);
  Enable(eMDWC_data_edit, operation == 2);
  m_last_operation = operation;
}

// Text that does not parse leaves the length alone. Typing "00 01" shows 0x02; while a further "
// 0" is being typed the length stays at 0x02, until the second digit makes it 0x03.
void ManualDownloadWindow_t::UpdateLength() {
  std::vector<uint8> bytes;
  if (ParseData(Text(eMDWC_data_edit), bytes))
    SetControlText(Control(eMDWC_length_edit), Format("0x%02X", (uint32)bytes.size()).c_str());
}

// Reads one pair per pass and stops at the first fault, so on false the vector may hold the bytes
// before it. "0A FF" gives 10 and 255; "0AFF", "0A  FF", "0A " and "0A F" are all refused, as is a
// 256th byte.
bool ManualDownloadWindow_t::ParseData(const std::string& text, std::vector<uint8>& bytes) {
  bytes.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (i + 1 >= text.size()) return false;
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0 || bytes.size() >= 255) return false;
    bytes.push_back((uint8)(high * 16 + low));
    i += 2;
    if (i == text.size()) break;
    // A single space, and another pair after it.
    if (text[i] != ' ' || i + 1 == text.size()) return false;
    i++;
  }
  return true;
}

void ManualDownloadWindow_t::LoadSettings() {
  BTPrefs_t& prefs = g_app.Prefs();
  const char* t = Transport();
  uint8 operation = prefs.GetManualDownloadOperation(t);
  // A stored value beyond the last operation falls back to media select, since it is used below as
  // an offset to a radio button and would otherwise reach another control.
  if (operation > 4) operation = 0;
  SetButtonCheck(Control(eMDWC_media_select + operation), true);
  ListBoxSelectItem(Control(eMDWC_media_list), prefs.GetManualDownloadMedia(t));
  uint8 type = prefs.GetManualDownloadType(t);
  // Larger stored values select the last bank, keeping the selection within the seven rows of the
  // list.
  if (type > 6) type = 6;
  ListBoxSelectItem(Control(eMDWC_type_list), type);
  SetControlText(Control(eMDWC_address_edit), Format("0x%04X", prefs.GetManualDownloadAddress(t)).c_str());
  // The data before the length: showing the data sets the length from it, and
  // the stored length is the one to show.
  int32 count = 0;
  // Unlike the other settings, the data is fetched and stored without a transport, so the windows
  // of different transports share it.
  const uint8* data = prefs.GetManualDownloadWriteData(count);
  if (data != nullptr && count > 0) SetControlText(Control(eMDWC_data_edit), HexBytes(data, (size_t)count).c_str());
  SetControlText(Control(eMDWC_length_edit), Format("0x%02X", prefs.GetManualDownloadLength(t)).c_str());
}

void ManualDownloadWindow_t::SaveSettings() {
  BTPrefs_t& prefs = g_app.Prefs();
  const char* t = Transport();
  prefs.SetManualDownloadOperation(t, Operation());
  const int medium = ListBoxGetCurSel(Control(eMDWC_media_list));
  // With no row selected the stored medium is kept; the same holds for the type below.
  if (medium != LB_ERR) prefs.SetManualDownloadMedia(t, (uint8)medium);
  const int type = ListBoxGetCurSel(Control(eMDWC_type_list));
  if (type != LB_ERR) prefs.SetManualDownloadType(t, (uint8)type);
  uint32 value = 0;
  const std::string address = Text(eMDWC_address_edit);
  // Text that is empty, does not convert or exceeds 16 bits leaves the stored address as it was.
  // The length is likewise stored when it fits in 8 bits.
  if (!address.empty() && ConvertStringToUINT32(address.c_str(), value) && value <= 0xFFFF)
    prefs.SetManualDownloadAddress(t, (uint16)value);
  if (ConvertStringToUINT32(Text(eMDWC_length_edit).c_str(), value) && value <= 255)
    prefs.SetManualDownloadLength(t, (uint8)value);
  std::vector<uint8> bytes;
  // Empty or malformed data is not stored, so clearing the field does not clear the preference:
  // the earlier bytes come back the next time the dialog loads.
  if (ParseData(Text(eMDWC_data_edit), bytes) && !bytes.empty())
    prefs.SetManualDownloadWriteData(bytes.data(), (int32)bytes.size());
}

bool ManualDownloadWindow_t::OnButtonClicked(WindowHandle_t control, int id) {
  UpdateControls();
  return MDISemiModalDialog_t::OnButtonClicked(control, id);
}

bool ManualDownloadWindow_t::OnEditChanged(WindowHandle_t control, int id) {
  // Comparing the control limits the update to edits of the data; typing in the length field must
  // not overwrite what the user enters for a read.
  if (control == Control(eMDWC_data_edit)) UpdateLength();
  return MDISemiModalDialog_t::OnEditChanged(control, id);
}

// The focus moves after the box has been shown, so the user lands in the field that has to be
// corrected.
void ManualDownloadWindow_t::ShowInputError(const char* title, const char* text, int focus) {
  ShowMessageBox(title, text, eMBI_error, eMBB_ok);
  FocusControl(Control(focus), true);
}

void ManualDownloadWindow_t::OnDismiss(uint8 button_index) {
  if (button_index > 1) return;
  if (IsHCIReadWriteMode(m_read_write_mode)) {
    // The frames would reach an HCI line, where the controller takes them for
    // broken packets and nothing ever answers.
    const std::string text = std::string("Manual read/write operations use the serial boot protocol, which the \"") +
                             c_dl_read_write_modes[m_read_write_mode].name +
                             "\" read/write mode\ndoes not speak.  Nothing has been sent.  To end the manual "
                             "standby, close this window\n(the download window takes no clicks while it is open), "
                             "then click Cancel in the download window.";
    ShowMessageBox("Manual Read/Write", text.c_str(), eMBI_error, eMBB_ok);
    return;
  }
  BTCommandContainer_t request;
  request.SetTransport(Transport());
  // Reset is posted before any field is read, so invalid input cannot hold it back.
  if (button_index == 1) {
    request.SetCommand('mdrs');
    AppLink().PostRequest(request);
    return;
  }
  if (button_index != 0) return;
  const uint8 operation = Operation();
  int type = ListBoxGetCurSel(Control(eMDWC_type_list));
  // No selection counts as bank 0, which also gives the lowest address limit below.
  if (type == LB_ERR) type = 0;
  // The first bank spans the full 16-bit range. The others cover 0x8000 bytes each in the list,
  // such as 0x10000-0x17FFF, and are addressed here as 0x8000 to 0xFFFF, with the bank number sent
  // separately.
  const uint32 lowest = type > 0 ? 0x8000 : 0;
  uint32 address = 0;
  if (operation >= 1 && operation <= 3) {
    if (!ConvertStringToUINT32(Text(eMDWC_address_edit).c_str(), address) || address < lowest || address > 0xFFFF) {
      ShowInputError("Invalid Address", Format("Address must be an integer between 0x%04X and 0xFFFF.", lowest).c_str(),
                     eMDWC_address_edit);
      return;
    }
  }
  uint32 length = 0;
  if (operation == 1) {
    // A read may not run past 0xFFFF. At address 0xFF80 that leaves 0x80, so 128 is the largest
    // length; at 0x8000 the remaining 0x8000 is cut to 255.
    uint32 largest = 0x10000 - address;
    if (largest > 255) largest = 255;
    if (!ConvertStringToUINT32(Text(eMDWC_length_edit).c_str(), length) || length < 1 || length > largest) {
      ShowInputError("Invalid Length", Format("Length must be an integer between 1 and %d.", largest).c_str(),
                     eMDWC_length_edit);
      return;
    }
  }
  // Filled for a write and left empty for the other operations, whose data text is not checked.
  std::vector<uint8> bytes;
  if (operation == 2 && !ParseData(Text(eMDWC_data_edit), bytes)) {
    ShowInputError("Invalid Data", cInvalidData, eMDWC_data_edit);
    return;
  }
  switch (operation) {
    case 0: {
      int medium = ListBoxGetCurSel(Control(eMDWC_media_list));
      if (medium == LB_ERR) medium = 0;
      request.SetCommand('mdms');
      request.AddStringParameter("Media", c_dl_manual_media[medium].name);
      break;
    }
    case 1:
      request.SetCommand('mdrd');
      request.AddIntParameter("Bank", (uint32)type, false);
      request.AddIntParameter("Address", address, false);
      request.AddIntParameter("Length", length, false);
      break;
    case 2:
      request.SetCommand('mdwr');
      request.AddIntParameter("Bank", (uint32)type, false);
      request.AddIntParameter("Address", address, false);
      // The text is rebuilt from the parsed bytes, so the request carries upper case digits
      // whatever was typed: "0a ff" is sent as "0A FF".
      request.AddStringParameter("Data", HexBytes(bytes.data(), bytes.size()).c_str());
      break;
    case 3:
      request.SetCommand('mdse');
      request.AddIntParameter("Bank", (uint32)type, false);
      request.AddIntParameter("Address", address, false);
      break;
    // The remaining operation is 4, chip erase, which carries no parameters besides the transport.
    default:
      request.SetCommand('mdce');
      break;
  }
  AppLink().PostRequest(request);
}
