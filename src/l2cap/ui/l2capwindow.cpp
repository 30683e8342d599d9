// The L2CAP profile window base: HCI toggle, the window's L2CAP enable, the
// remote device by handle or BD_ADDR, connect/disconnect and channel state.
#include "l2cap/ui/l2capwindow.h"

#include <QComboBox>
#include <QLineEdit>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "btapp/appserverlink.h"
#include "btapp/btapp.h"
#include "hcidefdb/ui/commandparametersservices.h"
#include "win32support/assertsupport.h"
#include "win32support/messagecodes.h"
#include "win32support/usererrorsupport.h"

// Two flows meet here: user input becomes requests to the server, and the server's notifications
// become the state that is shown. A derived window first creates the controls, then loads the
// saved choices and then calls Start, because Start queries with whatever the device field holds.
// A protocol report switches the window's enable on or off, while the connected and pending flags
// change only when a channel state report arrives, not when a request is posted. The device field
// is the single source for the remote identity: queries, connects and disconnects each read it
// anew, as a handle or as an address depending on the type menu. A filling flag separates the
// code's own edits of that field from the user's.
const L2CAPConnectType_t c_l2cap_connect_types[2] = {{0, "Use Existing Connection Handle"},
                                                     {1, "Create Connection to BD_ADDR"}};

namespace {

constexpr const char* cErrorTitle = "L2CAP Error";
// One below the first base id, so in OnButtonClicked this box would give index -1 and cannot be
// taken for a base control.
constexpr int cHCIBoxId = 999;
constexpr int cFirstId = 1000;
constexpr int32 cRowHeight = 22;

// One failure box of any L2CAP window at a time in the whole program.
bool g_enable_error_box_shown = false;
// The same for failed connects.
bool g_connect_error_box_shown = false;

// Questions go to the local client's own queue through the program's link
// (the null link drops them).
void PostToLocalClient(AsynchMessage_t* message) { AppLink().PostServerMessage(message); }
// Shared by the whole program, not kept per window: replacing it redirects the queries of every
// L2CAP window.
L2CAPWindow_t::StateQueryPoster_t g_state_query_poster = PostToLocalClient;

TranProtocol_t HCIProtocol(bool active) {
  return active ? TranProtocol_t(eBTTP_hci, 0, true, false) : TranProtocol_t(eBTTP_idle);
}

// Pads to at least three hex digits, so 42 becomes "0x02A". ParseL2CAPHandleText reads this form
// back to the same number.
std::string HandleText(uint32 handle) {
  char text[16];
  snprintf(text, sizeof text, "0x%03X", handle);
  return text;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The casts matter: toupper has undefined behaviour for a negative char other than EOF.
  for (size_t i = 0; i < a.size(); i++)
    if (toupper((unsigned char)a[i]) != toupper((unsigned char)b[i])) return false;
  return true;
}

// The parameter memory under the local client's lock, released on leaving.
class ParameterLock_t {
 public:
  // The lock lasts as long as the object, so the enclosing braces decide when it ends. The pointer
  // may be null; test the object before using the arrow.
  ParameterLock_t() : m_memory(AppLink().LockParameterPrefs()) {}
  ~ParameterLock_t() { AppLink().UnlockParameterPrefs(); }
  ParameterMemory_t* operator->() const { return m_memory; }
  explicit operator bool() const { return m_memory != nullptr; }

 private:
  ParameterMemory_t* m_memory;
};

}  // namespace

// The prefix alone picks the base, so "0x2A" and "42" both give 42, and "010" is ten, not octal
// eight. Signs, spaces and trailing characters are refused. The result may still exceed a valid
// handle; callers check for at most 0x0FFF themselves.
int32 ParseL2CAPHandleText(const std::string& text) {
  if (text.empty()) return -1;
  const char* start = text.c_str();
  int base = 10;
  // A bare "0x" is too short for this test, stays decimal and is then refused because of its 'x'.
  if (text.size() > 2 && start[0] == '0' && (start[1] == 'x' || start[1] == 'X')) {
    start += 2;
    base = 16;
  }
  if (*start == '\0') return -1;
  for (const char* c = start; *c != '\0'; c++)
    if (base == 16 ? !isxdigit((unsigned char)*c) : !isdigit((unsigned char)*c)) return -1;
  // Eight digits at most keep the value within 32 bits, so strtoul cannot overflow. The length
  // counts digits after the prefix, leading zeros included.
  if (strlen(start) > 8) return -1;
  const unsigned long value = strtoul(start, nullptr, base);
  // "0x80000000" has only eight digits but would turn negative as an int32, so it is reported as
  // no handle.
  return value > 0x7FFFFFFFul ? -1 : (int32)value;
}

bool IsL2CAPBDAddrText(const std::string& text) {
  if (text.size() != 12) return false;
  for (char c : text)
    if (!isxdigit((unsigned char)c)) return false;
  return true;
}

bool L2CAPWindow_t::ErrorBoxShown() { return g_enable_error_box_shown; }
void L2CAPWindow_t::SetStateQueryPoster(StateQueryPoster_t poster) {
  // Null restores the default poster, so the pointer can be called without a test.
  g_state_query_poster = poster != nullptr ? poster : PostToLocalClient;
}

L2CAPWindow_t::L2CAPWindow_t(ToolWindowKind_t kind, const CreateInfo_t& info, const char* transport,
                             const char* features, bool show_service_options)
    : BTToolWindow_t(kind, info, transport, features), m_show_service_options(show_service_options) {}

// Gives back what the window holds: an enable still outstanding is matched by a disable before the
// window leaves the registrar. The assertion expects AddBaseControls to have run.
L2CAPWindow_t::~L2CAPWindow_t() {
  ASSERT_TEXT(!m_controls.empty(), "m_controls != NULL");
  if (m_l2cap_enable_requested) PostDisable();
  g_app.TransportSharingRegistrar_t::UnregisterWindow(Transport());
}

// Must run before any AdoptControl call, because it resets the control list to exactly the base
// slots and derived controls are appended after them. With the constants here the rows start at
// 41, 71 and, with service options, 101, so the returned bottom is 123, or 93 without them.
int32 L2CAPWindow_t::AddBaseControls() {
  WindowHandle_t client = WindowHandle();
  // Not an auto check box: a click does not decide the mark, which TransportProtocolChanged sets
  // from the protocol reported.
  m_hci_check_box = CreateControlWindow("BUTTON", "HCI protocol active", WS_VISIBLE | WS_TABSTOP | BS_CHECKBOX, 0, 4, 6,
                                        160, cRowHeight - 4, client, cHCIBoxId);
  m_controls.assign(eL2WC_count, nullptr);
  auto make = [&](int index, const char* kind, const char* text, uint32 style, int32 x, int32 y, int32 width) {
    // The slot and the control id come from the same index, which is what lets OnButtonClicked
    // turn an id back into an index by subtracting cFirstId.
    m_controls[(size_t)index] =
        CreateControlWindow(kind, text, WS_VISIBLE | style, 0, x, y, width, cRowHeight, client, cFirstId + index);
  };
  const int32 row0 = 6 + (cRowHeight - 4) + 17;
  const int32 type_width = 250;
  const int32 device_left = 4 + type_width + 16;
  make(eL2WC_connect_type, "COMBOBOX", "", WS_TABSTOP | CBS_DROPDOWNLIST, 4, row0, type_width);
  make(eL2WC_device, "COMBOBOX", "", WS_TABSTOP | CBS_DROPDOWN, device_left, row0, 130);
  const int32 row1 = row0 + cRowHeight + 8;
  make(eL2WC_connect_button, "BUTTON", "Disconnect now", WS_TABSTOP | BS_PUSHBUTTON, device_left, row1, 130);
  make(eL2WC_allow_switch, "BUTTON", "Allow master/slave switch", WS_TABSTOP | BS_AUTOCHECKBOX, 4, row1,
       device_left - 16 - 4);
  int32 bottom = row1 + cRowHeight;
  if (m_show_service_options) {
    const int32 row2 = row1 + cRowHeight + 8;
    make(eL2WC_switch_to_master, "BUTTON", "Switch to master", WS_TABSTOP | BS_AUTOCHECKBOX, device_left, row2, 160);
    make(eL2WC_accept_incoming, "BUTTON", "Accept incoming connections", WS_TABSTOP | BS_AUTOCHECKBOX, 4, row2,
         device_left - 16 - 4);
    bottom = row2 + cRowHeight;
  } else {
    // Kept (hidden) so that every base index names a control.
    make(eL2WC_switch_to_master, "BUTTON", "Switch to master", WS_TABSTOP | BS_AUTOCHECKBOX, device_left, row1, 160);
    make(eL2WC_accept_incoming, "BUTTON", "Accept incoming connections", WS_TABSTOP | BS_AUTOCHECKBOX, 4, row1, 200);
    Control(eL2WC_switch_to_master)->hide();
    Control(eL2WC_accept_incoming)->hide();
  }
  return bottom;
}

// HCI is still inactive here, so the first update shows the controls disabled. Registering asks
// for HCI; the enable follows only once TransportProtocolChanged hears that HCI is active.
void L2CAPWindow_t::Start() {
  ASSERT_TEXT(!m_controls.empty() && m_hci_check_box != nullptr, "controls created");
  UpdateConnectControls();
  QueryConnectedState();
  g_app.TransportSharingRegistrar_t::RegisterWindow(Transport(), HCIProtocol(true), Features());
  FocusControl(m_hci_check_box, false);
}

std::string L2CAPWindow_t::Text(int index) {
  std::string text;
  GetControlText(Control(index), text);
  return text;
}
bool L2CAPWindow_t::Checked(int index) { return GetButtonCheck(Control(index)); }
// Anything but row 1 counts as handle mode, including a menu with no selection.
bool L2CAPWindow_t::HandleMode() { return ComboBoxGetCurSel(Control(eL2WC_connect_type)) != 1; }

void L2CAPWindow_t::LoadState() {
  BTPrefs_t& prefs = g_app.Prefs();
  const char* t = Transport();
  WindowHandle_t types = Control(eL2WC_connect_type);
  while (ComboBoxGetCount(types) > 0) ComboBoxDeleteString(types, 0);
  for (int i = 0; i < 2; i++) {
    // The row number is used directly as the mode, so the table order must match its index values.
    ASSERT_TEXT(c_l2cap_connect_types[i].index == i, "c_l2cap_connect_types[i].index == i");
    ComboBoxAddString(types, c_l2cap_connect_types[i].text);
  }
  // A stored mode outside the two rows is pulled to the nearest one: 5 becomes 1 and -3 becomes 0.
  int mode = prefs.GetL2CAPConnectMode(t);
  if (mode >= 2) mode = 1;
  if (mode < 0) mode = 0;
  ComboBoxSetCurSel(types, mode);
  // The menus are filled directly rather than through the Switch methods, since there is no device
  // text from another mode to convert.
  if (mode == 0)
    FillConnectionHandleMenu();
  else
    FillBDAddrMenu();
  SetButtonCheck(Control(eL2WC_allow_switch), prefs.GetL2CAPAllowRoleSwitch(t));
  if (m_show_service_options) {
    SetButtonCheck(Control(eL2WC_accept_incoming), prefs.GetL2CAPAcceptIncoming(t));
    SetButtonCheck(Control(eL2WC_switch_to_master), prefs.GetL2CAPSwitchToMaster(t));
  }
}

// The device text is not stored; LoadState gets it again from the parameter memory's fallback.
void L2CAPWindow_t::SaveState() {
  BTPrefs_t& prefs = g_app.Prefs();
  const char* t = Transport();
  prefs.SetL2CAPConnectMode(t, HandleMode() ? 0 : 1);
  prefs.SetL2CAPAllowRoleSwitch(t, Checked(eL2WC_allow_switch));
  if (m_show_service_options) {
    prefs.SetL2CAPAcceptIncoming(t, Checked(eL2WC_accept_incoming));
    prefs.SetL2CAPSwitchToMaster(t, Checked(eL2WC_switch_to_master));
  }
}

// Without service options the two boxes are hidden and LoadState does not set them, so their marks
// mean nothing and the preferences are read instead.
void L2CAPWindow_t::ReadOptions(bool& accept, bool& master) {
  if (m_show_service_options) {
    accept = Checked(eL2WC_accept_incoming);
    master = Checked(eL2WC_switch_to_master);
  } else {
    accept = g_app.Prefs().GetL2CAPAcceptIncoming(Transport());
    master = g_app.Prefs().GetL2CAPSwitchToMaster(Transport());
  }
}

// The flag records that an enable was posted, not that it succeeded. A failure comes back later
// through HandleCommandComplete.
void L2CAPWindow_t::PostEnable() {
  bool accept = false, master = false;
  ReadOptions(accept, master);
  BTCommandContainer_t request;
  request.SetCommand('l2en');
  request.SetTransport(Transport());
  request.SetEnableFlag(true);
  request.AddIntParameter("Accept_Connections", accept ? 1 : 0, false);
  request.AddIntParameter("Switch_to_Master_Incoming", master ? 1 : 0, false);
  AppLink().PostRequest(request);
  m_l2cap_enable_requested = true;
}

// Posts without testing the flag, so callers check it first to keep enables and disables paired.
void L2CAPWindow_t::PostDisable() {
  BTCommandContainer_t request;
  request.SetCommand('l2en');
  request.SetTransport(Transport());
  request.SetEnableFlag(false);
  AppLink().PostRequest(request);
  m_l2cap_enable_requested = false;
}

// Leaves m_hci_active alone. When the protocol report follows, the flag is already clear and no
// second disable is posted.
void L2CAPWindow_t::CancelL2CAPEnable() {
  if (m_l2cap_enable_requested) PostDisable();
}

void L2CAPWindow_t::TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) {
  if (protocol.Protocol() == eBTTP_hci) {
    // A repeated HCI report finds the flag set and posts nothing, which keeps the window at one
    // enable.
    if (!m_hci_active) {
      ASSERT_TEXT(!m_l2cap_enable_requested, "!m_l2cap_enable_requested");
      PostEnable();
    }
    m_hci_active = true;
  } else if (m_hci_active) {
    if (m_l2cap_enable_requested) PostDisable();
    m_hci_active = false;
    m_l2cap_enable_requested = false;
  }
  SetButtonCheck(m_hci_check_box, m_hci_active);
  UpdateConnectControls();
  if (m_hci_active) {
    QueryConnectedState();
    FocusControl(Control(eL2WC_device), false);
  } else {
    FocusControl(m_hci_check_box, false);
  }
}

void L2CAPWindow_t::HandleCommandComplete(const BTCommandContainer_t& request, status_t status) {
  // Only a failed enable is handled: a negative status is a failure, and completions of disables
  // or other commands are ignored.
  if (request.Command() != 'l2en' || !request.HasEnableFlag() || !request.EnableFlag() || status >= 0) return;
  // Comes before the box test, so a window whose message is suppressed still withdraws its enable.
  // This also clears the flag, which lets the connect button try the enable again.
  if (m_l2cap_enable_requested) PostDisable();
  if (g_enable_error_box_shown) return;
  // Set before the box opens, so that a failure reported while it is up does not open another.
  g_enable_error_box_shown = true;
  ShowMessageBox(cErrorTitle, ("L2CAP enable failed.  Error: " + StatusText(status)).c_str(), eMBI_error, eMBB_ok);
  g_enable_error_box_shown = false;
}

void L2CAPWindow_t::HandleNotification(const AsynchMessage_t& message) {
  switch (message.MessageCode()) {
    case eWMSG_command_complete: {
      if (message.CountBYTEARRAY('data') == 0) return;
      int32 size = 0;
      const uint8* bytes = message.GetBYTEARRAY('data', size, 0);
      BTCommandContainer_t request;
      // The original request travels inside the notification; data that does not unpack, or does
      // not hold exactly one command, is dropped.
      if (bytes == nullptr || !request.Set(bytes, size) || request.HasCommand() != 1) return;
      HandleCommandComplete(request, message.GetINT32('stat', 0));
      return;
    }
    case eWMSG_l2cap_service_state: {
      if (message.CountSTRING('serv') == 0 || message.CountUINT8('svst') == 0) return;
      int32 size = 0;
      const uint8* bd_addr = message.CountBYTEARRAY('bdad') > 0 ? message.GetBYTEARRAY('bdad', size, 0) : nullptr;
      // A missing address is allowed, but one of the wrong length discards the whole report, since
      // the state update reads six bytes.
      if (bd_addr != nullptr && size != 6) return;
      static const uint8 c_no_address[6] = {};
      // 0xFFFF stands for a missing handle. It lies above 0x0FFF, so the state update will not
      // write it into the device field.
      HandleL2CAPChannelStateUpdate(message.CountUINT16('conH') > 0 ? message.GetUINT16('conH', 0) : 0xFFFF,
                                    bd_addr != nullptr ? bd_addr : c_no_address, message.GetSTRING('serv', 0),
                                    message.GetUINT8('svst', 0),
                                    message.CountINT32('stat') > 0 ? message.GetINT32('stat', 0) : 0);
      return;
    }
    case eWMSG_l2cap_accept_state:
      UpdateL2CAPServiceOptions(message.GetBOOL('acpt', 0), message.GetBOOL('mstr', 0));
      return;
    case eWMSG_connections_changed:
      ConnectionHandlesChanged();
      return;
    case eWMSG_bd_addrs_changed:
      BDAddressesChanged();
      return;
    case eWMSG_transport_left_hci:
      CancelL2CAPEnable();
      return;
    default:
      return;
  }
}

// Returns false without an error box when the text is not valid, because it also runs on each edit
// while the user is still typing. The message is deleted on those paths and otherwise handed to
// the poster.
bool L2CAPWindow_t::QueryConnectedState() {
  const std::string text = Text(eL2WC_device);
  AsynchMessage_t* message = new AsynchMessage_t(eWMSG_l2cap_state_request);
  message->SetSTRING('tran', Transport(), 0);
  if (HandleMode()) {
    const int32 handle = ParseL2CAPHandleText(text);
    if (handle < 0 || handle > 0x0FFF) {
      delete message;
      return false;
    }
    message->SetUINT16('conH', (uint16)handle, 0);
  } else {
    if (!IsL2CAPBDAddrText(text)) {
      delete message;
      return false;
    }
    uint8 bytes[6];
    // The text has the most significant byte first, the message the least significant:
    // "0123456789AB" puts 0xAB in bytes[0] and 0x01 in bytes[5]. The state update reverses this
    // when it formats an address.
    for (int i = 0; i < 6; i++) bytes[5 - i] = (uint8)strtoul(text.substr((size_t)i * 2, 2).c_str(), nullptr, 16);
    message->SetBYTEARRAY('bdad', bytes, 6, 0);
  }
  message->SetSTRING('serv', ServiceName(), 0);
  g_state_query_poster(message);
  return true;
}

void L2CAPWindow_t::ShowError(const char* text) {
  ShowMessageBox(cErrorTitle, text, eMBI_error, eMBB_ok);
  FocusAndSelect(Control(eL2WC_device), 0, -1);
}

// Expects text that Connect or Disconnect has already checked; an unparsable handle would be cast
// from -1 to 0xFFFF.
void L2CAPWindow_t::PostChannelRequest(uint32 code, const char* service) {
  const std::string text = Text(eL2WC_device);
  BTCommandContainer_t request;
  request.SetCommand(code);
  request.SetTransport(Transport());
  // For a connect the enable flag carries the role switch choice; a disconnect leaves it unset.
  if (code == 'l2cn') request.SetEnableFlag(Checked(eL2WC_allow_switch));
  request.SetText(service);
  if (HandleMode())
    request.SetConnectionHandle((uint16)ParseL2CAPHandleText(text));
  else
    request.SetBD_ADDR(text.c_str());
  AppLink().PostRequest(request);
}

// True means only that the request was posted. The pending flag is left alone until the server
// reports state 1.
bool L2CAPWindow_t::Connect(const char* service) {
  if (m_connected || m_connect_pending) return false;
  const std::string text = Text(eL2WC_device);
  if (HandleMode()) {
    const int32 handle = ParseL2CAPHandleText(text);
    if (handle < 0 || handle > 0x0FFF) {
      ShowError("Invalid connection handle.");
      return false;
    }
  } else if (!IsL2CAPBDAddrText(text)) {
    ShowError("Invalid BD_ADDR.");
    return false;
  }
  PostChannelRequest('l2cn', service);
  return true;
}

bool L2CAPWindow_t::Disconnect(const char* service) {
  // A connect still in progress can be ended too, which is what the button offers as "Cancel
  // connect".
  if (!m_connected && !m_connect_pending) return false;
  const std::string text = Text(eL2WC_device);
  if (HandleMode()) {
    const int32 handle = ParseL2CAPHandleText(text);
    if (handle < 0 || handle > 0x0FFF) {
      ShowError("Invalid connection handle.");
      return false;
    }
  } else if (!IsL2CAPBDAddrText(text)) {
    ShowError("Invalid BD_ADDR.");
    return false;
  }
  PostChannelRequest('l2ds', service);
  return true;
}

// The guard makes OnEditChanged ignore this change, so callers that need a new query must ask for
// it. It does not nest: the flag is false on return, even if the caller had set it.
void L2CAPWindow_t::SetDeviceText(const std::string& text) {
  m_filling = true;
  SetControlText(Control(eL2WC_device), text.c_str());
  m_filling = false;
}

// First decides whether the report concerns this window, then applies it. States 1 and 2 can move
// the window to the reported device, while state 0 counts only for the device already shown, so
// another device's closing does not reset this one.
void L2CAPWindow_t::HandleL2CAPChannelStateUpdate(uint16 handle, const uint8* bd_addr, const char* service, uint8 state,
                                                  status_t connect_failure) {
  bool matches = false;
  bool handle_rule = HandleMode();
  if (!handle_rule) {
    char address[16];
    snprintf(address, sizeof address, "%02X%02X%02X%02X%02X%02X", bd_addr[5], bd_addr[4], bd_addr[3], bd_addr[2],
             bd_addr[1], bd_addr[0]);
    if (SameIgnoringCase(address, Text(eL2WC_device))) {
      matches = true;
    } else if (state != 0) {
      bool known = false;
      {
        // The inner braces release the lock before the controls are changed below.
        ParameterLock_t memory;
        if (memory) {
          const std::vector<std::string> addresses = memory->CollectKnownBDAddrs();
          known = std::find(addresses.begin(), addresses.end(), std::string(address)) != addresses.end();
        }
      }
      if (known) {
        SetDeviceText(address);
        matches = true;
      } else {
        // The menu row must change first, because refilling the device menu can send a query, and
        // that query reads the mode from this row.
        ComboBoxSetCurSel(Control(eL2WC_connect_type), 0);
        SwitchToConnectionHandleMode();
        // Lets the handle block below finish the job by putting the reported handle in the field.
        handle_rule = true;
      }
    }
  }
  if (handle_rule && !matches) {
    // Text that is no handle parses to -1, which cannot equal a 16-bit handle.
    if (ParseL2CAPHandleText(Text(eL2WC_device)) == (int32)handle) {
      matches = true;
    } else if (state != 0) {
      if (handle <= 0x0FFF) SetDeviceText(HandleText(handle));
      matches = true;
    }
  }
  if (!matches) return;
  bool changed = false;
  // Taken before the switch clears the flags; afterwards a failed connect could not be told from a
  // closed channel.
  const bool was_connecting = m_connect_pending && !m_connected;
  switch (state) {
    case 0:
      changed = m_connected || m_connect_pending;
      m_connected = m_connect_pending = false;
      break;
    case 1:
      // Already pending and reported pending again is no change, but going from connected back to
      // connecting is.
      changed = !(m_connect_pending && !m_connected);
      m_connect_pending = true;
      m_connected = false;
      break;
    case 2:
      changed = !(m_connected && !m_connect_pending);
      m_connected = true;
      m_connect_pending = false;
      break;
    default:
      return;  // a state the window does not know changes nothing
  }
  // Repeated reports end here, so derived windows hear only real transitions.
  if (!changed) return;
  UpdateConnectControls();
  ChannelStateChanged(m_connect_pending, m_connected);
  // The box needs a connect that was pending, a final state of 0 and a negative failure. A channel
  // that was up and then closed shows none.
  if (state != 0 || !was_connecting || connect_failure >= 0 || g_connect_error_box_shown) return;
  g_connect_error_box_shown = true;
  ShowMessageBox(cErrorTitle, ("L2CAP connect failed.  Error: " + StatusText(connect_failure)).c_str(), eMBI_error,
                 eMBB_ok);
  g_connect_error_box_shown = false;
}

void L2CAPWindow_t::UpdateConnectControls() {
  // Relies on the enum order: the range covers the type menu, device menu, role switch box and
  // connect button. A control inserted between them would be enabled and disabled with them.
  for (int i = eL2WC_connect_type; i <= eL2WC_connect_button; i++)
    if (Control(i)->isEnabled() != m_hci_active) Control(i)->setEnabled(m_hci_active);
  // Connected is tested first, so the pending label appears only while no channel is up.
  const char* label = m_connected ? "Disconnect now" : m_connect_pending ? "Cancel connect" : "Connect now";
  if (Text(eL2WC_connect_button) != label) SetControlText(Control(eL2WC_connect_button), label);
  if (m_show_service_options) {
    Control(eL2WC_accept_incoming)->setEnabled(m_hci_active);
    // The master choice applies to incoming connections, so it is available only while these are
    // accepted.
    Control(eL2WC_switch_to_master)->setEnabled(m_hci_active && Checked(eL2WC_accept_incoming));
  }
}

// Brings the boxes in line with what the server reports, without posting an enable or writing
// preferences.
void L2CAPWindow_t::UpdateL2CAPServiceOptions(bool accept, bool switch_to_master) {
  if (!m_show_service_options) return;
  SetButtonCheck(Control(eL2WC_accept_incoming), accept);
  SetButtonCheck(Control(eL2WC_switch_to_master), switch_to_master);
  Control(eL2WC_switch_to_master)->setEnabled(accept);
}

bool L2CAPWindow_t::OnButtonClicked(WindowHandle_t control, int id) {
  if (control == m_hci_check_box) {
    // The check mark, the flag and the L2CAP enable follow the registrar's
    // protocol report, so that a transport that cannot go to HCI shows so.
    const bool wanted = !m_hci_active;
    SetButtonCheck(m_hci_check_box, m_hci_active);
    g_app.SetWindowProtocol(Transport(), HCIProtocol(wanted));
    return false;
  }
  const int index = id - cFirstId;
  if (index == eL2WC_connect_button) {
    // An enable that failed or was cancelled is requested again, ahead of the connect that
    // follows.
    if (!m_l2cap_enable_requested) PostEnable();
    if (m_hci_active && !m_connected && !m_connect_pending) {
      Connect(ServiceName());
      UpdateConnectControls();
    } else if (m_hci_active) {
      Disconnect(ServiceName());
      UpdateConnectControls();
    }
    return false;
  }
  if (m_show_service_options && (index == eL2WC_accept_incoming || index == eL2WC_switch_to_master)) {
    if (m_hci_active) {
      // Read before PostEnable, which sets the flag and would hide whether an older enable exists.
      const bool had_enable = m_l2cap_enable_requested;
      // The new enable goes first so that the transport's count never drops
      // to zero between the two.
      PostEnable();
      if (had_enable) {
        // PostDisable is not used because it would clear the flag, although the enable just posted
        // is still outstanding.
        BTCommandContainer_t request;
        request.SetCommand('l2en');
        request.SetTransport(Transport());
        request.SetEnableFlag(false);
        AppLink().PostRequest(request);
      }
      // The master box is enabled or greyed according to the new accept mark.
      if (index == eL2WC_accept_incoming) UpdateConnectControls();
    }
    g_app.Prefs().SetL2CAPAcceptIncoming(Transport(), Checked(eL2WC_accept_incoming));
    g_app.Prefs().SetL2CAPSwitchToMaster(Transport(), Checked(eL2WC_switch_to_master));
  }
  return false;
}

bool L2CAPWindow_t::OnSelectionChanged(WindowHandle_t control, int id, int index) {
  // The code's own list changes must not count as the user's choice; without this, refilling a
  // menu would send queries and notify the derived window.
  if (m_filling) return false;
  if (id - cFirstId == eL2WC_connect_type) {
    if (index == 0)
      SwitchToConnectionHandleMode();
    else
      SwitchToBDAddrMode();
  } else if (id - cFirstId != eL2WC_device) {
    return false;
  }
  // Runs after the mode switch, so the query uses the converted text. Picking a device comes here
  // directly.
  QueryConnectedState();
  ConnectionIdentityChanged();
  return false;
}

bool L2CAPWindow_t::OnEditChanged(WindowHandle_t control, int id) {
  if (m_filling || id - cFirstId != eL2WC_device) return false;
  QueryConnectedState();
  ConnectionIdentityChanged();
  return false;
}

// Returns the removed entries so that FillMenu can tell a listed device from a typed one. Callers
// read the field's text first, since emptying the menu may change it.
std::vector<std::string> L2CAPWindow_t::RemoveItems() {
  std::vector<std::string> old;
  WindowHandle_t combo = Control(eL2WC_device);
  m_filling = true;
  for (int i = 0, n = ComboBoxGetCount(combo); i < n; i++) {
    std::string item;
    ComboBoxGetItemText(combo, i, item);
    old.push_back(item);
  }
  while (ComboBoxGetCount(combo) > 0) ComboBoxDeleteString(combo, 0);
  m_filling = false;
  return old;
}

// Looks up the connection handle recorded for the address in the field. If none is found the field
// becomes empty and FillMenu may use its fallback. Removing the items first also leaves FillMenu
// no old list, so the converted text is kept even when it is not among the new items.
void L2CAPWindow_t::SwitchToConnectionHandleMode() {
  std::string text = Text(eL2WC_device);
  RemoveItems();
  if (!text.empty()) {
    std::string replacement;
    if (IsL2CAPBDAddrText(text)) {
      ParameterLock_t memory;
      uint32 handle = 0;
      // Addresses are formatted in upper case elsewhere in this code, so typed lower case is
      // raised before the lookup.
      for (char& c : text) c = (char)toupper((unsigned char)c);
      if (memory && memory->GetBDAddrIntParameter(Transport(), text.c_str(), "Connection_Handle", handle) &&
          handle <= 0x0FFF)
        replacement = HandleText(handle);
    }
    SetDeviceText(replacement);
  }
  FillConnectionHandleMenu();
}

// The reverse conversion: a handle is replaced by the address of its connection. Text that is
// already an address stays as it is.
void L2CAPWindow_t::SwitchToBDAddrMode() {
  const std::string text = Text(eL2WC_device);
  RemoveItems();
  if (!text.empty() && !IsL2CAPBDAddrText(text)) {
    std::string replacement;
    const int32 handle = ParseL2CAPHandleText(text);
    if (handle >= 0 && handle <= 0x0FFF) {
      ParameterLock_t memory;
      const char* address =
          memory ? memory->GetConnectionStringParameter(Transport(), (uint16)handle, "BD_ADDR") : nullptr;
      // Copied into the string while the lock is still held, so the pointer is not used after its
      // release.
      if (address != nullptr) replacement = address;
    }
    SetDeviceText(replacement);
  }
  FillBDAddrMenu();
}

// Replaces the list while keeping the user's text where possible. Text that was in the old list
// but not in the new one names a device that is gone and gives way to the fallback; typed text
// found in neither list stays.
void L2CAPWindow_t::FillMenu(const std::vector<std::string>& items, const std::string& fallback, int limit) {
  WindowHandle_t combo = Control(eL2WC_device);
  // The limit is for typing only: a Qt line edit would also cut texts the
  // window or a test sets, which then must still be refused whole.
  (void)limit;
  const std::string kept = Text(eL2WC_device);
  const std::vector<std::string> old = RemoveItems();
  // Set again because RemoveItems cleared the guard on its way out.
  m_filling = true;
  int selected = -1;
  for (const std::string& item : items) {
    const int at = ComboBoxAddString(combo, item.c_str());
    if (SameIgnoringCase(item, kept)) selected = at;
  }
  if (selected >= 0) ComboBoxSetCurSel(combo, selected);
  // Adding or selecting items can alter the edit text, so the kept text is put back exactly as it
  // was.
  SetControlText(combo, kept.c_str());
  m_filling = false;
  std::string text = kept;
  auto in = [](const std::vector<std::string>& list, const std::string& t) {
    for (const std::string& s : list)
      if (SameIgnoringCase(s, t)) return true;
    return false;
  };
  // With an old list of 0x001 and 0x02A and a new one of 0x001, the text 0x02A is cleared, while a
  // typed 0x005 remains.
  if (!text.empty() && in(old, text) && !in(items, text)) text.clear();
  if (text.empty()) text = fallback;
  if (text != kept) {
    SetDeviceText(text);
    // SetDeviceText suppresses the edit handler, so the state of the newly shown device is asked
    // for here.
    QueryConnectedState();
  }
}

void L2CAPWindow_t::FillConnectionHandleMenu() {
  std::vector<uint16> handles;
  std::string fallback;
  {
    ParameterLock_t memory;
    if (memory) {
      handles = memory->ListConnectionHandles(Transport(), 1);
      uint32 handle = 0;
      if (memory->GetTransportIntParameter(Transport(), "Connection_Handle", handle) && handle <= 0x0FFF) {
        // The transport's own handle may already be in the list; the sort and unique below remove
        // the repeat.
        handles.push_back((uint16)handle);
        fallback = HandleText(handle);
      }
    }
  }
  // std::unique drops only neighbouring repeats, so sorting must come first: 0x02A, 0x001, 0x02A
  // ends as 0x001, 0x02A.
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  std::vector<std::string> items;
  for (uint16 handle : handles)
    if (handle <= 0x0FFF) items.push_back(HandleText(handle));
  FillMenu(items, fallback, 5);
}

void L2CAPWindow_t::FillBDAddrMenu() {
  std::vector<std::string> items;
  std::string fallback;
  {
    ParameterLock_t memory;
    if (memory) {
      items = memory->CollectKnownBDAddrs();
      const char* address = memory->GetTransportStringParameter(Transport(), "BD_ADDR");
      if (address != nullptr) fallback = address;
    }
  }
  // With no address stored for the transport, the first known one is offered; with none known the
  // fallback stays empty.
  if (fallback.empty() && !items.empty()) fallback = items.front();
  FillMenu(items, fallback, 12);
}

// In the other mode the list is not on display, and switching modes rebuilds it anyway, so nothing
// is lost by ignoring the change.
void L2CAPWindow_t::ConnectionHandlesChanged() {
  if (HandleMode()) FillConnectionHandleMenu();
}
void L2CAPWindow_t::BDAddressesChanged() {
  if (!HandleMode()) FillBDAddrMenu();
}
