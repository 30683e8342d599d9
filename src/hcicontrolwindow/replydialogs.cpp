// The event reply dialogs.
#include "hcicontrolwindow/replydialogs.h"

#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "hcicontrolwindow/hcicontrolrules.h"
#include "hcicontrolwindow/hcicontrolwindow.h"

namespace {

// The static string keeps the title's c_str() pointer valid after the return, until the next call
// replaces the text. The 400 by 140 frame is provisional: LayOut sets the final size once the
// contents are measured.
MDIChildWindow_t::CreateInfo_t DialogInfo(const std::string& title, const char* window_class) {
  static std::string s_title;
  s_title = title;
  MDIChildWindow_t::CreateInfo_t info;
  info.title = s_title.c_str();
  info.window_class_name = window_class;
  info.frame = {0, 0, 399, 139};
  info.icon_id = kMainIconId;
  return info;
}

// Lays out a text line (two for a connection request), the two radio buttons
// 17 units apart, the dismissal buttons, and sizes the dialog to its contents.
void LayOut(MDISemiModalDialog_t* dialog, const std::vector<std::string>& lines, const char* first,
            const char* second, WindowHandle_t* first_button, WindowHandle_t* second_button, int line_gap) {
  WindowHandle_t client = dialog->WindowHandle();
  int32 y = 10;
  // Starts as the single point at the margin and grows by each control placed. Edges are
  // inclusive, so a text 200 wide at x 10 ends at 209.
  Rect_t content = {10, 10, 10, 10};
  for (size_t i = 0; i < lines.size(); ++i) {
    Rect_t text = MDIChildWindow_t::TextFrame(lines[i].c_str());
    CreateControlWindow("STATIC", lines[i].c_str(), WS_VISIBLE, 0, 10, y, text.Width(), text.Height(), client, -1);
    content |= Rect_t{10, y, 10 + text.Width() - 1, y + text.Height() - 1};
    // The gap goes between lines only. Two lines of height 16 with a gap of 2 take y from 10 to 28
    // and then to 44; the step after the loop makes it 49.
    y += text.Height() + (i + 1 < lines.size() ? line_gap : 0);
  }
  y += 17 - 12;
  // Each radio button at least as large as its text asks for, and the second
  // 17 units below the first, or further when the first is taller.
  auto fit = [](WindowHandle_t button, Rect_t frame) {
    // The rectangle returned has the button's real size but starts at 0, 0; callers use only its
    // width and height.
    const QSize hint = button->sizeHint();
    button->resize(std::max(frame.Width(), (int32)hint.width()), std::max(frame.Height(), (int32)hint.height()));
    return Rect_t{0, 0, button->width() - 1, button->height() - 1};
  };
  // Only the first button has WS_GROUP, so both belong to one group and checking one clears the
  // other.
  Rect_t radio1 = MDIChildWindow_t::RadioButtonFrame(first);
  *first_button = CreateControlWindow("BUTTON", first, WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 0, 10,
                                      y, radio1.Width(), radio1.Height(), client, 1);
  radio1 = fit(*first_button, radio1);
  content |= Rect_t{10, y, 10 + radio1.Width() - 1, y + radio1.Height() - 1};
  // A first button 14 high puts the second 17 below it, one 21 high puts it 21 below.
  y += std::max<int32>(17, radio1.Height());
  Rect_t radio2 = MDIChildWindow_t::RadioButtonFrame(second);
  *second_button = CreateControlWindow("BUTTON", second, WS_VISIBLE | BS_AUTORADIOBUTTON, 0, 10, y, radio2.Width(),
                                       radio2.Height(), client, 2);
  radio2 = fit(*second_button, radio2);
  content |= Rect_t{10, y, 10 + radio2.Width() - 1, y + radio2.Height() - 1};
  // The order matters: both OnDismiss methods take index 0 as OK.
  static const char* const labels[] = {"OK", "Cancel"};
  Rect_t buttons = dialog->CreateDismissalButtons(labels, 2, 0, 1, content);
  Rect_t all = content | buttons;
  // The right and bottom edges are inclusive, hence the + 1 before the margin of 10. With
  // all.right at 289 the width is 300 plus the frame on both sides; the height adds the caption
  // and one frame.
  int32 width = all.right + 1 + 10 + 2 * MDIChildWindow_t::FrameWidth();
  int32 height = all.bottom + 1 + 10 + MDIChildWindow_t::CaptionHeight() + MDIChildWindow_t::FrameWidth();
  // Equal minimum and maximum keep the dialog at the size of its contents.
  dialog->SetMinimumSize(width, height);
  dialog->SetMaximumSize(width, height);
  dialog->PositionOverOwner(Rect_t{0, 0, width - 1, height - 1});
}

}  // namespace

// The two command names serve both as button labels and as the answer handed to the owner, so
// changing a label changes the command asked for. Only extra_text may be null; it is appended to
// the request line as it stands.
AuthRequestReplyTypeDialog_t::AuthRequestReplyTypeDialog_t(const char* title_prefix, const uint8* bd_addr,
                                                           const char* reply_command,
                                                           const char* negative_reply_command,
                                                           bool reply_preselected, HCIControlWindow_t* owner,
                                                           const char* extra_text)
    : MDISemiModalDialog_t(DialogInfo(std::string(title_prefix) + owner->Transport(),
                                      "Authentication Request Reply Type Dialog"),
                           owner),
      m_reply_command(reply_command),
      m_negative_reply_command(negative_reply_command),
      m_hci_owner(owner) {
  // Copied because the destructor still needs the address when the caller's buffer may be gone.
  memcpy(m_bd_addr, bd_addr, 6);
  m_request_text = "Requested by BD_ADDR " + BDAddrText(bd_addr);
  if (extra_text != nullptr) m_request_text += extra_text;
  LayOut(this, {m_request_text}, reply_command, negative_reply_command, &m_reply_button, &m_negative_button, 0);
  // One button is checked from the start, so OK has a definite answer even if the user touches
  // neither.
  WindowHandle_t preselected = reply_preselected ? m_reply_button : m_negative_button;
  SetButtonCheck(preselected, true);
  FocusControl(preselected, false);
}

// The outcome is reported here, so closing without OK is reported too. An empty m_chosen_command
// means that no answer was given, and the owner then gets the reply command's name to tell which
// request it was. Without an Owner() nothing is reported and m_hci_owner, which was set to the
// same window, is left alone.
AuthRequestReplyTypeDialog_t::~AuthRequestReplyTypeDialog_t() {
  if (Owner() == nullptr) return;
  if (!m_chosen_command.empty())
    m_hci_owner->AuthReplyChosen(m_chosen_command.c_str(), m_bd_addr);
  else
    m_hci_owner->AuthDialogClosed(m_reply_command.c_str());
}

// Records the choice before Close, since the destructor reads it. A button other than OK leaves it
// empty.
void AuthRequestReplyTypeDialog_t::OnDismiss(uint8 button_index) {
  if (button_index == 0)
    m_chosen_command = GetButtonCheck(m_reply_button) ? m_reply_command : m_negative_reply_command;
  Close();
}

PINCodeRequestReplyTypeDialog_t::PINCodeRequestReplyTypeDialog_t(const uint8* bd_addr, HCIControlWindow_t* owner)
    : AuthRequestReplyTypeDialog_t("PIN Code Request: ", bd_addr, "PIN_Code_Request_Reply",
                                   "PIN_Code_Request_Negative_Reply", true, owner, nullptr) {}

// Unlike the other pairing dialogs, the preselection depends on the device: the reply if a link
// key is known for this address on this transport, else the negative reply.
LinkKeyRequestReplyTypeDialog_t::LinkKeyRequestReplyTypeDialog_t(const uint8* bd_addr, HCIControlWindow_t* owner)
    : AuthRequestReplyTypeDialog_t("Link Key Request: ", bd_addr, "Link_Key_Request_Reply",
                                   "Link_Key_Request_Negative_Reply",
                                   AppLink().HasLinkKey(owner->Transport(), BDAddrText(bd_addr).c_str()), owner,
                                   nullptr) {}

IOCAPRequestReplyTypeDialog_t::IOCAPRequestReplyTypeDialog_t(const uint8* bd_addr, HCIControlWindow_t* owner)
    : AuthRequestReplyTypeDialog_t("IO Capability Request: ", bd_addr, "IO_Capability_Response",
                                   "IO_Capability_Request_Negative_Reply", true, owner, nullptr) {}

namespace {
// The leading spaces set the text off from the address it follows. A value of 1234 gives "
// Numeric parameter = 0x000004D2 = 1234"; the longest result has 46 characters and fits the
// buffer.
std::string NumericText(uint32 value) {
  char text[64];
  snprintf(text, sizeof text, "   Numeric parameter = 0x%08X = %0u", value, value);
  return text;
}
}  // namespace

// The temporary string from NumericText lives until the base constructor returns, which has by
// then copied the text into m_request_text.
UserConfirmRequestReplyTypeDialog_t::UserConfirmRequestReplyTypeDialog_t(const uint8* bd_addr, uint32 numeric_value,
                                                                         HCIControlWindow_t* owner)
    : AuthRequestReplyTypeDialog_t("User Confirmation Request: ", bd_addr, "User_Confirmation_Request_Reply",
                                   "User_Confirmation_Request_Negative_Reply", true, owner,
                                   NumericText(numeric_value).c_str()) {}

UserPasskeyRequestReplyTypeDialog_t::UserPasskeyRequestReplyTypeDialog_t(const uint8* bd_addr,
                                                                         HCIControlWindow_t* owner)
    : AuthRequestReplyTypeDialog_t("User Passkey Request: ", bd_addr, "User_Passkey_Request_Reply",
                                   "User_Passkey_Request_Negative_Reply", true, owner, nullptr) {}

RemoteOOBDataRequestReplyTypeDialog_t::RemoteOOBDataRequestReplyTypeDialog_t(const uint8* bd_addr,
                                                                             HCIControlWindow_t* owner)
    : AuthRequestReplyTypeDialog_t("Remote OOB Request: ", bd_addr, "Remote_OOB_Data_Request_Reply",
                                   "Remote_OOB_Data_Request_Negative_Reply", true, owner, nullptr) {}

// Only link type 2 sets m_synchronous; SCO, type 0, leaves it false like ACL. The flag is not
// shown but goes to the owner with the answer.
ConnectionRequestDialog_t::ConnectionRequestDialog_t(const uint8* bd_addr, uint32 class_of_device, uint8 link_type,
                                                     HCIControlWindow_t* owner)
    : MDISemiModalDialog_t(DialogInfo(std::string("Connection Request: ") + owner->Transport(),
                                      "Connection Request Dialog"),
                           owner),
      m_synchronous(link_type == 2),
      m_hci_owner(owner) {
  memcpy(m_bd_addr, bd_addr, 6);
  char text[96];
  // The class of device is printed as three bytes, highest first: 0x5A020C gives 5A, 02 and 0C.
  // Bits above the low 24 are dropped.
  snprintf(text, sizeof text, "Requested by BD_ADDR %s (COD 0x%02X%02X%02X)", BDAddrText(bd_addr).c_str(),
           (class_of_device >> 16) & 0xFF, (class_of_device >> 8) & 0xFF, class_of_device & 0xFF);
  m_request_text = text;
  static const char* const cLinkTypes[] = {"Requested link type SCO", "Requested link type ACL",
                                           "Requested link type eSCO"};
  // A link type above 2 is shown as ACL, which also keeps the index inside the table. The button
  // texts are labels only here: the owner receives flags, not a command name.
  LayOut(this, {m_request_text, cLinkTypes[link_type <= 2 ? link_type : 1]}, "Accept_Connection_Request",
         "Reject_Connection_Request", &m_accept_button, &m_reject_button, 2);
  SetButtonCheck(m_accept_button, true);
  FocusControl(m_accept_button, false);
}

// m_chosen is kept apart from m_reject because a false m_reject alone could mean either accepted
// or closed without an answer.
ConnectionRequestDialog_t::~ConnectionRequestDialog_t() {
  if (Owner() == nullptr) return;
  if (m_chosen)
    m_hci_owner->ConnectionReplyChosen(m_reject, m_synchronous, m_bd_addr);
  else
    m_hci_owner->ConnectionDialogClosed();
}

void ConnectionRequestDialog_t::OnDismiss(uint8 button_index) {
  if (button_index == 0) {
    m_chosen = true;
    // Read before Close, while the button is sure to exist.
    m_reject = GetButtonCheck(m_reject_button);
  }
  Close();
}
