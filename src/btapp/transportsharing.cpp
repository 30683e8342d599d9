// Sharing open transports among tool windows.
#include "btapp/transportsharing.h"

#include <cstring>
#include <vector>

#include "btapp/appserverlink.h"
#include "btclientserver/transportopenfailure.h"
#include "btprotocol/transportidentifier.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/messagecodes.h"
#include "win32support/usererrorsupport.h"

namespace {

// True only while CommandComplete is inside its ShowMessageBox call, so a second failure that
// arrives before the call returns adds no further box.
bool g_command_failure_box_shown = false;

bool IsIdle(const TranProtocol_t& protocol) { return protocol.Protocol() == eBTTP_idle; }
bool IsHCI(const TranProtocol_t& protocol) { return protocol.Protocol() == eBTTP_hci; }

// The windows of one kind on one transport (all transports for null), taken
// before any of them is called: a window may close while it is told.
std::vector<BTToolWindow_t*> WindowsOf(List_t<BTToolWindow_t>* list, const char* transport) {
  std::vector<BTToolWindow_t*> windows;
  // WindowList gives null for a kind out of range. The empty result also means the callers' loops
  // never reach StillListed, which dereferences the list.
  if (list == nullptr) return windows;
  for (int32 i = 0; i < list->CountItems(); ++i) {
    BTToolWindow_t* window = list->ItemAt(i);
    if (transport == nullptr || strcmp(window->Transport(), transport) == 0) windows.push_back(window);
  }
  return windows;
}

// Looks a pointer from the snapshot up in the live list without touching the window itself, so one
// that an earlier callback took off the list is skipped.
bool StillListed(List_t<BTToolWindow_t>* list, BTToolWindow_t* window) { return list->IndexOfItem(window) >= 0; }

}  // namespace

// ---- Record ----------------------------------------------------------------------

TransportSharingInfo_t::TransportSharingInfo_t(const char* transport, const TranProtocol_t& protocol,
                                               const char* features, TransportSharingRegistrar_t* registrar)
    : m_registrar(registrar),
      m_transport(transport ? transport : ""),
      m_window_register_count(1),
      m_registration_pending(true),
      m_registered(false),
      m_active_protocol(protocol),
      m_features(features ? features : "") {
  // The record starts with one window counted and the open pending. Until the result arrives,
  // m_active_protocol holds the protocol wanted, not the one in force; ProtocolChanged sends it
  // once the open has succeeded.
  AppLink().OpenTransport(m_transport.c_str());
}

TransportSharingInfo_t::~TransportSharingInfo_t() {
  // UnregisterWindow deletes a record only after RemoveWindow returned true, and by then all of
  // these conditions hold. No close request is sent from here.
  ASSERT_TEXT(m_window_register_count == 0 && IsIdle(m_active_protocol) && !(m_registration_pending || m_registered),
              "m_window_register_count == 0 && m_active_protocol == TranProtocol_t(eBTTP_idle) && "
              "!(m_registration_pending || m_registered)");
}

void TransportSharingInfo_t::AddWindow(const TranProtocol_t& protocol) {
  ASSERT_TEXT(!IsIdle(protocol), "protocol != TranProtocol_t(eBTTP_idle)");
  // Counted before SetProtocol, which may notify windows: if one of them unregisters in its
  // handler, the new window's count still keeps the record alive.
  m_window_register_count++;
  SetProtocol(protocol);
}

void TransportSharingInfo_t::SetProtocol(const TranProtocol_t& protocol) {
  // While the open is pending nothing can be asked of the transport yet, so only the wish is kept.
  // If two windows ask for different protocols in this time, the later one wins.
  if (m_registration_pending) {
    m_active_protocol = protocol;
    return;
  }
  // Reached when windows are still counted but the registration was given back, as after an idle
  // request or a failure. The transport is opened again and the protocol waits for the result, as
  // in the constructor.
  if (!m_registered) {
    AppLink().OpenTransport(m_transport.c_str());
    m_registration_pending = true;
    m_active_protocol = protocol;
    return;
  }
  if (!IsHCI(protocol)) {
    // Diagnostics registrations and pending L2CAP enables of the transport's
    // windows end with HCI; those windows hear it through their notification.
    AsynchMessage_t leaving(eWMSG_transport_left_hci);
    leaving.AddSTRING('tran', m_transport.c_str(), 0, -1);
    static const ToolWindowKind_t kinds[] = {eTWK_diagnostics, eTWK_hid, eTWK_otafwu};
    m_registrar->NotifyWindows(leaving, m_transport.c_str(), kinds, 3);
  }
  // Idle is not sent as a protocol: it gives the registration back and keeps the windows counted,
  // so a later SetProtocol with another protocol opens the transport again.
  if (IsIdle(protocol)) {
    if (m_registered || m_registration_pending) AppLink().CloseTransport(m_transport.c_str());
    // The state is settled before the windows are told, because one of them may call SetProtocol
    // from its callback and must then find a closed record that it can reopen.
    m_registered = false;
    m_registration_pending = false;
    m_active_protocol = TranProtocol_t(eBTTP_idle);
    // Tells every window at once; the record may go away in there only when no
    // window is left, which cannot be while the caller's window is registered.
    ProtocolChanged(TranProtocol_t(eBTTP_idle), 0, false, false);
    return;
  }
  // m_active_protocol stays as it is here; ProtocolChanged updates it when the server reports the
  // outcome.
  AppLink().SetProtocol(m_transport.c_str(), protocol, FeaturesOrNull());
}

bool TransportSharingInfo_t::RemoveWindow() {
  m_window_register_count--;
  if (m_window_register_count > 0) return false;
  // The flags show whether a registration is still held. After an idle request, a failure or
  // ReleaseRegistration both are false, and the last window leaves without a second close.
  if (m_registered || m_registration_pending) AppLink().CloseTransport(m_transport.c_str());
  m_registered = false;
  m_registration_pending = false;
  m_active_protocol = TranProtocol_t(eBTTP_idle);
  return true;
}

void TransportSharingInfo_t::ReleaseRegistration() {
  if (m_registered || m_registration_pending) AppLink().CloseTransport(m_transport.c_str());
  // Cleared so that a window that unregisters later only lowers the count and does not close the
  // transport again.
  m_registered = false;
  m_registration_pending = false;
  m_active_protocol = TranProtocol_t(eBTTP_idle);
}

void TransportSharingInfo_t::ProtocolChanged(const TranProtocol_t& reported, status_t status, bool uart_rx_held_low,
                                             bool is_open_result) {
  // Kept because the flag is cleared just below, while the choice of windows to tell further down
  // still depends on it.
  bool was_pending = m_registration_pending;
  if (is_open_result && was_pending) {
    ASSERT_TEXT(!m_registered, "!m_registered");
    m_registered = status >= 0;
    m_registration_pending = false;
    // Sends the protocol saved while the open was pending. This must come before m_active_protocol
    // is overwritten below: a window that asked for HCI usually sees the open report idle, and its
    // wish would be lost.
    if (m_registered && !IsIdle(m_active_protocol))
      AppLink().SetProtocol(m_transport.c_str(), m_active_protocol, FeaturesOrNull());
  }
  // The transport is in use although this record holds no registration. If it is at HCI and there
  // are windows, the record takes a registration of its own again.
  if (!IsIdle(reported) && !m_registered && !m_registration_pending) {
    bool any_window = false;
    for (int kind = eTWK_hci_control; kind <= eTWK_otafwu; ++kind) {
      List_t<BTToolWindow_t>* list = m_registrar->WindowList(kind);
      if (list != nullptr && list->CountItems() > 0) any_window = true;
    }
    if (IsHCI(reported) && any_window) {
      // Set to registered at once, not to pending, so the result of this open skips the block
      // above that settles a pending open and sends a saved protocol.
      m_registered = true;
      AppLink().OpenTransport(m_transport.c_str());
    }
  }
  TranProtocol_t protocol = reported;
  if (status < 0) {
    ASSERT_TEXT(IsIdle(reported), "protocol == TranProtocol_t(eBTTP_idle)");
    protocol = TranProtocol_t(eBTTP_idle);
  }
  m_active_protocol = protocol;
  // A count for this call itself, undone by UnregisterWindow at both exits. With one window the
  // count goes from 1 to 2; if that window unregisters in its callback it drops to 1, and the
  // final UnregisterWindow takes it to 0 and deletes the record.
  m_window_register_count++;

  // The record cannot go while the windows are told (the extra count above).
  std::string transport = m_transport;
  // The name and the registrar are held in locals because UnregisterWindow below may delete this
  // record, and m_transport with it.
  TransportSharingRegistrar_t* registrar = m_registrar;
  for (int kind = eTWK_hci_control; kind <= eTWK_otafwu; ++kind) {
    List_t<BTToolWindow_t>* list = registrar->WindowList(kind);
    for (BTToolWindow_t* window : WindowsOf(list, transport.c_str()))
      if (StillListed(list, window))
        window->TransportProtocolChanged(protocol, kind == eTWK_hci_control ? uart_rx_held_low : false);
  }
  // A successful open that still reports idle is kept from the kinds in the next loop: the saved
  // protocol request may be under way, and its own report will reach them.
  bool open_still_idle = is_open_result && was_pending && status >= 0 && IsIdle(reported);
  if (!open_still_idle) {
    for (int kind = eTWK_hci_download; kind <= eTWK_download; ++kind) {
      List_t<BTToolWindow_t>* list = registrar->WindowList(kind);
      for (BTToolWindow_t* window : WindowsOf(list, transport.c_str()))
        if (StillListed(list, window)) window->TransportProtocolChanged(protocol, false);
    }
  }

  if (status < 0) {
    // After a failed pending open m_registered is false and there is nothing to close. After a
    // failed protocol change it is true, so the registration is given back; windows still counted
    // can open the transport again through SetProtocol.
    if (m_registered) {
      AppLink().CloseTransport(transport.c_str());
      m_registered = false;
    }
    char prefix[128];
    // snprintf cuts a long transport name so that the text fits the 128 bytes with its terminator.
    snprintf(prefix, sizeof prefix, is_open_result ? "Opening transport %s failed: " : "Setting protocol for transport %s failed: ",
             transport.c_str());
    std::string text = StatusText(status, prefix);
    if (is_open_result) {
      const std::string missing = DescribeOpenFailure(transport.c_str(), status);
      if (!missing.empty()) text += "\r\n\r\n" + missing;
    }
    // Comes before the box, so that while the box is up the count covers real windows only. No
    // member may be used after this call.
    registrar->UnregisterWindow(transport.c_str());  // may delete this record
    ShowMessageBox(nullptr, "Transport Error", text.c_str(), eMBI_error, eMBB_ok);
    return;
  }
  registrar->UnregisterWindow(transport.c_str());  // may delete this record
}

bool TransportSharingInfo_t::IsNetTransportToUSB() const {
  ASSERT_TEXT(IsNetIdentifier(m_transport.c_str()), "strncmp( m_transport, \"net\", 3 ) == 0");
  // A case-sensitive search anywhere in the text; a record created without features answers false.
  return !m_features.empty() && m_features.find("USB") != std::string::npos;
}

// ---- Registrar --------------------------------------------------------------------

TransportSharingRegistrar_t::TransportSharingRegistrar_t(List_t<BTToolWindow_t>* window_lists)
    : m_transports(8) {
  // The kind is the index into the caller's array, so its order must follow ToolWindowKind_t, and
  // the array must outlive the registrar.
  for (int i = 0; i < eTWK_count; ++i) m_window_lists[i] = window_lists + i;
}

TransportSharingRegistrar_t::~TransportSharingRegistrar_t() {
  // Each window should have unregistered by now. Records left over are deleted without a close
  // request to the server.
  ASSERT_TEXT(m_transports.CountItems() == 0, "m_transports.CountItems() == 0");
  while (m_transports.CountItems() != 0) delete m_transports.RemoveLastItem();
}

List_t<BTToolWindow_t>* TransportSharingRegistrar_t::WindowList(int kind) const {
  if (kind < 0 || kind >= eTWK_count) return nullptr;
  return m_window_lists[kind];
}

TransportSharingInfo_t* TransportSharingRegistrar_t::FindRecord(const char* transport) const {
  if (transport == nullptr) return nullptr;
  for (int32 i = 0; i < m_transports.CountItems(); ++i)
    if (strcmp(m_transports.ItemAt(i)->Transport(), transport) == 0) return m_transports.ItemAt(i);
  return nullptr;
}

void TransportSharingRegistrar_t::RegisterWindow(const char* transport, const TranProtocol_t& protocol,
                                                 const char* features) {
  TransportSharingInfo_t* record = FindRecord(transport);
  // The joining window's protocol is asked for, but its features are dropped: the record keeps
  // those of the window that created it.
  if (record != nullptr) {
    record->AddWindow(protocol);
    return;
  }
  m_transports.AddItem(new TransportSharingInfo_t(transport, protocol, features, this));
}

void TransportSharingRegistrar_t::SetWindowProtocol(const char* transport, const TranProtocol_t& protocol) {
  TransportSharingInfo_t* record = FindRecord(transport);
  if (record == nullptr) {
    ASSERT_FAILED("Unable to locate transport");
    return;
  }
  record->SetProtocol(protocol);
}

void TransportSharingRegistrar_t::UnregisterWindow(const char* transport) {
  TransportSharingInfo_t* record = FindRecord(transport);
  if (record == nullptr) {
    ASSERT_FAILED("Unable to locate transport");
    return;
  }
  // True only for the last count. The record leaves the list before it is deleted, so FindRecord
  // cannot return a freed one.
  if (record->RemoveWindow()) {
    m_transports.RemoveItem(record);
    delete record;
  }
}

void TransportSharingRegistrar_t::ReleaseAllRegistrations() {
  // Records stay in the list here, so the index remains valid; they go later, when their windows
  // unregister.
  for (int32 i = 0; i < m_transports.CountItems(); ++i) m_transports.ItemAt(i)->ReleaseRegistration();
}

bool TransportSharingRegistrar_t::IsNetTransportToUSB(const char* transport) {
  TransportSharingInfo_t* record = FindRecord(transport);
  if (record == nullptr) {
    ASSERT_FAILED("Unable to locate transport");
    return false;
  }
  return record->IsNetTransportToUSB();
}

void TransportSharingRegistrar_t::ProtocolChanged(const char* transport, const TranProtocol_t& protocol,
                                                  status_t status, bool uart_rx_held_low, bool is_open_result) {
  TransportSharingInfo_t* record = FindRecord(transport);
  // No assertion, unlike the window side: results arrive as later messages, and the last window
  // may have left in the meantime.
  if (record == nullptr) return;
  record->ProtocolChanged(protocol, status, uart_rx_held_low, is_open_result);
}

void TransportSharingRegistrar_t::NotifyWindows(const AsynchMessage_t& message, const char* transport,
                                                const ToolWindowKind_t* kinds, int count) {
  for (int k = 0; k < count; ++k) {
    List_t<BTToolWindow_t>* list = WindowList(kinds[k]);
    for (BTToolWindow_t* window : WindowsOf(list, transport))
      if (StillListed(list, window)) window->HandleNotification(message);
  }
}

void TransportSharingRegistrar_t::DownloadStatus(const AsynchMessage_t& message, const char* transport) {
  TransportSharingInfo_t* record = FindRecord(transport);
  // While an open is pending ActiveProtocol is the protocol asked for, so a record still waiting
  // for HCI counts as HCI here. Without a record the download windows are told.
  ToolWindowKind_t kind = (record != nullptr && IsHCI(record->ActiveProtocol())) ? eTWK_hci_download : eTWK_download;
  NotifyWindows(message, transport, &kind, 1);
}

bool TransportSharingRegistrar_t::CommandFailureBoxShown() { return g_command_failure_box_shown; }

void TransportSharingRegistrar_t::CommandComplete(const AsynchMessage_t& message, const uint8* bytes, int32 length,
                                                  status_t status) {
  BTCommandContainer_t request;
  if (bytes == nullptr || length <= 0 || !request.Set(bytes, length)) return;
  // A request without a transport ends here even when it failed: no window is told and no box
  // appears.
  if (!request.HasTransport()) return;
  const char* transport = request.Transport();
  uint32 code = request.Command();
  // Codes that return inside the switch hand their windows success and failure alike and never
  // lead to the box below.
  switch (code) {
    case 'ettt':
    case 'attt':
    case 'etrt':
    case 'atrt': {
      ToolWindowKind_t kind = eTWK_throughput;
      NotifyWindows(message, transport, &kind, 1);
      return;
    }
    case 'estt':
    case 'astt':
    case 'esrt':
    case 'asrt': {
      ToolWindowKind_t kind = eTWK_sco;
      NotifyWindows(message, transport, &kind, 1);
      return;
    }
    case 'l2en': {
      static const ToolWindowKind_t kinds[] = {eTWK_hid, eTWK_otafwu};
      NotifyWindows(message, transport, kinds, 2);
      return;
    }
    // Failures of these two are shown by TransportSharingInfo_t::ProtocolChanged in its own box.
    case 'open':
    case 'setP':
      return;
    default:
      break;
  }
  // From here on only failures count; the success of any other request is passed to no window.
  if (status >= 0) return;
  if (code == 'edev') {
    ToolWindowKind_t kind = eTWK_diagnostics;
    NotifyWindows(message, transport, &kind, 1);
  }
  // A running firmware update over HID stops at its first failed report.
  if (code == 'shid') {
    ToolWindowKind_t kind = eTWK_hid;
    NotifyWindows(message, transport, &kind, 1);
  }
  // Only the box is left out; the windows concerned have already been told above.
  if (g_command_failure_box_shown) return;
  g_command_failure_box_shown = true;
  std::string text = StatusText(status, "Command failed: ");
  ShowMessageBox(nullptr, "Command Failed", text.c_str(), eMBI_error, eMBB_ok);
  g_command_failure_box_shown = false;
}
