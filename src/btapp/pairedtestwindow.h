#pragma once
// What the application asks of a test window that can be paired with a
// window of its own kind on another local transport (the throughput and SCO
// windows): the transmit panel of one window with the receive panel of the
// other, so that starting, aborting and the settings of one panel reach its
// partner. The pairing lives in the windows' "Synchronize with local
// transport:" controls alone; the application keeps the pairings of all
// windows of a kind consistent (BTApp_t::SynchronizeThroughputWindows,
// BTApp_t::SynchronizeSCOWindows). User-interface thread only.
//
// The partner lists, their check boxes and "Open" behave the same in every
// window of the kind, so this class runs them on the controls the window
// names in SetPairingControls; the window keeps its settings and tests. It
// also holds the window's controls by position, as both kinds lay them out,
// and what both kinds do alike with their notifications, failure boxes, keys
// and title.
#include <functional>
#include <string>
#include <vector>

#include "btapp/btoolwindow.h"
#include "win32support/assertsupport.h"

class BTCommandContainer_t;

class PairedTestWindow_t : public BTToolWindow_t {
 public:
  using BTToolWindow_t::BTToolWindow_t;

  // The partner list's current text; true when it is not empty.
  bool GetTransmitSynchronizeSelection(std::string& partner);
  bool GetReceiveSynchronizeSelection(std::string& partner);
  // Sets (partner given) or clears (null) the panel's partner; previous, when
  // given, receives the partner it had before ("" for none or no change).
  void SynchronizeTransmitMenu(const char* partner, std::string* previous);
  void SynchronizeReceiveMenu(const char* partner, std::string* previous);
  // Brings both partner lists in line with the open windows of the kind.
  void RebuildSynchronizeMenus();
  // This window's transmit panel takes the receive settings of the other
  // window (collected for peer, without error boxes; invalid ones are not
  // taken), and the twin: the receive panel takes the other's transmit ones.
  virtual void TakeReceiveSettingsOf(PairedTestWindow_t* other) = 0;
  virtual void TakeTransmitSettingsOf(PairedTestWindow_t* other) = 0;
  // The window's two tests, as its partner starts and aborts them.
  bool TransmitRunning() const { return m_tx_running; }
  bool ReceiveRunning() const { return m_rx_running; }
  virtual bool ExecuteTransmitTest() = 0;
  virtual bool ExecuteReceiveTest() = 0;
  virtual void AbortTransmitTest() = 0;
  virtual void AbortReceiveTest() = 0;
  // A panel's execute button: starts the panel's test, or aborts it while it
  // runs.
  void ExecuteOrAbort(bool transmit);
  // The statistics of the window's tests (the 'staD' bytes of its status
  // notifications) and the completion of one of its requests.
  virtual void UpdateTransmitStatus(const uint8* bytes, int32 size) = 0;
  virtual void UpdateReceiveStatus(const uint8* bytes, int32 size) = 0;
  virtual void HandleCommandComplete(const BTCommandContainer_t& request, status_t status) = 0;

  // The base's keys first, then Tab, Shift+Tab and the arrows among the
  // window's controls.
  bool PreTranslateMessage(WindowHandle_t window, QEvent* event) override;

  // The window's controls by position, in the order they are created.
  WindowHandle_t Control(int position) const { return m_controls[(size_t)position]; }
  // Whether the transport speaks HCI for the window.
  bool HCIActive() const { return m_hci_active; }

 protected:
  std::string Text(int position);
  bool Checked(int position);
  void SetChecked(int position, bool on);
  void SetTextIfDifferent(int position, const std::string& text);
  // Refills the panels' connection handle combos (they all hold the same
  // items) with the transport's handles of the link kind (1 ACL, 2 SCO and
  // eSCO) from the parameter memory, as "0x%03X" in ascending order. A
  // combo's text that names a listed handle selects it; a handle that was
  // listed and has gone is cleared; an empty text becomes the transport's
  // "Connection_Handle" when that is listed, else the lowest handle. A typed
  // handle that was never listed is kept.
  void RefreshConnectionHandleCombos(const std::vector<int>& positions, int link_kind);
  // Once every control exists: the window keeps the size its layout needs
  // (the content's width, the bottom of its last row).
  void FixLayoutSize(int32 content_width, int32 bottom);
  // Creates the visible control at position (id 1000 + position) in the
  // window's client area and keeps it there.
  WindowHandle_t MakeControl(int position, const char* kind, const char* text, uint32 style, int32 x, int32 y,
                             int32 width, int32 height);

  // The protocol the window asks of its transport: HCI while active, else idle.
  static TranProtocol_t HCIProtocol(bool active);
  // On a "com" transport the title names the line settings while HCI is
  // active ("<tool_name>: <transport> (<rate>)").
  void UpdateSerialTitle(const char* tool_name, const TranProtocol_t& protocol, bool hci_active);
  // The kind's status notifications (tx_status_code, rx_status_code) go to
  // UpdateTransmitStatus and UpdateReceiveStatus, a 'cmdC' to
  // HandleCommandComplete; false (nothing done) for any other message.
  bool HandleTestNotification(const AsynchMessage_t& message, uint32 tx_status_code, uint32 rx_status_code);
  // The box of a failed test, "<failed>  Error: <status text>" under title;
  // none for a cancel, and one at a time of the kind whose flag box_shown is.
  void ReportTestFailure(const char* title, const char* failed, status_t status, bool& box_shown);
  // The kind's box for a failed test (through ReportTestFailure).
  virtual void ReportTestError(status_t status) = 0;
  // The box of a setting that does not hold, then the focus on the control
  // that holds it, its text selected unless select is false.
  void ShowSettingError(const char* title, const char* text, int focus, bool select = true);

  // ---- Controls both kinds lay out alike
  // The row above the panels at y: the "HCI protocol active" box and the
  // "Results refresh rate" list with its intervals.
  void MakeHeaderRow(int hci_check, int refresh_label, int refresh_list, int32 y, int32 height);
  // A panel's group box from top to bottom, behind the panel's controls.
  void MakeGroupBox(int position, const char* title, int32 top, int32 bottom);
  // Enables or disables the control at position where that changes it.
  void EnableControl(int position, bool on);
  // A panel's check box follows whether the panel can be set, its partner
  // list and "Open" also whether the box is checked.
  void EnablePairingControls(bool transmit, bool panel_enabled);
  // The execute buttons read "Abort Test" while their test runs, else
  // "Execute Test", and are enabled as given.
  void UpdateExecuteButtons(bool tx_enabled, bool rx_enabled);
  // The transport's protocol: the HCI box and the serial title follow it,
  // the controls are enabled for it, and the focus goes to focus_when_active
  // while HCI is active, else to the box.
  void ShowProtocol(const TranProtocol_t& protocol, const char* tool_name, int hci_check, int focus_when_active);

  // ---- Starting, aborting and following a panel's test
  // The codes of the kind's start and abort requests of either panel.
  struct TestRequestCodes_t {
    uint32 tx_start;
    uint32 tx_abort;
    uint32 rx_start;
    uint32 rx_abort;
  };
  // The start of a panel's test; true at once while it runs. collect takes
  // the panel's settings (with their boxes); when they hold, the receiving
  // side starts first: the partner's receive test before this window's
  // transmit request (send), and with "Initiate send on first receive"
  // (first_rx_check) checked this window's transmit test before its receive
  // request, its receive test after its transmit request. The partner's
  // transmit test starts last. assert_own_start: a start of the window's
  // other test that fails is an assertion.
  bool StartTest(bool transmit, const std::function<bool()>& collect, const std::function<void()>& send,
                 int first_rx_check, bool assert_own_start);
  // The abort of a panel's test: the abort request (code) for the handle
  // the combo names (0xFFFF when it does not read), then the window's other
  // test while it runs and the partner's opposite test; nothing while the
  // panel's abort is under way.
  void AbortTest(bool transmit, uint32 code, int handle_combo);
  // Whether a status record of the handle is for the window: the handle
  // combo names it, or names none and takes the record's ("0x%03x").
  bool TakesStatusFor(int handle_combo, uint16 handle);
  // A panel's new status record: a failure aborts the panel's test, the
  // panel follows whether the test runs and shows the record, and a failure
  // gets its box.
  void TestStatusChanged(bool transmit, status_t status, bool in_progress);
  // Shows the panel's status record in its results.
  virtual void ShowTestStatus(bool transmit) = 0;
  // The completion of one of the kind's requests: a failed start ends its
  // panel's test (aborting it first with abort_failed_start) and gets its
  // box, an abort ends the panel's test, a started one changes nothing.
  void CompleteTestRequest(const BTCommandContainer_t& request, status_t status, const TestRequestCodes_t& codes,
                           bool abort_failed_start);

  // The pairing controls of the window's two panels, and the names its
  // assertion texts give them.
  struct PairingControls_t {
    WindowHandle_t tx_check = nullptr;
    WindowHandle_t tx_menu = nullptr;
    WindowHandle_t rx_check = nullptr;
    WindowHandle_t rx_menu = nullptr;
    const char* class_name = "";    // "SCOWindow_t"
    const char* rx_menu_name = "";  // "eSWC_rx_synchronize_menu"
    WindowHandle_t tx_open = nullptr;
    WindowHandle_t rx_open = nullptr;
    WindowHandle_t tx_execute = nullptr;
    WindowHandle_t rx_execute = nullptr;
  };
  // Once the controls exist, before the first rebuild of the lists.
  void SetPairingControls(const PairingControls_t& controls) { m_pairing = controls; }
  // Enables and disables the window's controls after a pairing change.
  virtual void UpdateControlStates() = 0;

  // The panel's check box or partner list changed: the application pairs the
  // panel with the listed partner, or unpairs it.
  void SynchronizeChanged(bool transmit);
  // A click on the control at position: a panel's check box, "Open" or
  // execute button is handled here (true); false for any other control.
  bool HandlePairingClick(int position);
  // A change of the selection at position: a panel's partner list is handled
  // here (true); false for any other control.
  bool HandlePairingSelection(int position);
  // The "HCI protocol active" box was clicked: it keeps showing the current
  // state until the transport has switched to the other protocol.
  void ToggleHCIProtocol(int hci_check, bool hci_active);
  // The refresh list's interval ("<n> ms"); 1000 when it does not read.
  uint32 RefreshInterval_ms(int refresh_list);
  // The window's share of its transport (HCI asked for), from its start
  // (idle until the transport tells otherwise) to its end.
  void ShareTransport();
  void StopSharingTransport();
  // "Open": the window the user picks in the transport select dialog becomes
  // the panel's partner; a cancel clears the panel's check box.
  void OpenSynchronizedWindow(bool transmit);
  // The open window of the kind that the panel's partner list names; null for
  // an empty list or a partner without a window.
  PairedTestWindow_t* PartnerWindow(bool transmit);
  // Whether the panel's partner list names a partner.
  bool HasPartner(bool transmit) { return !MenuText(transmit).empty(); }

  // The partner of the panel starts its opposite test unless that runs;
  // false when the listed partner has no window or its test does not start
  // (true without a partner).
  bool StartPartnerTest(bool transmit);
  // The partner's opposite test is aborted when it runs.
  void AbortPartnerTest(bool transmit);
  // Before a start: the partner's opposite panel, unless its test runs,
  // checks its settings with its own boxes; false when they do not hold or
  // the listed partner has no window (true without a partner).
  template <class Window_t, class Parameters_t>
  bool PartnerSettingsValid(bool transmit, bool (Window_t::*collect)(Parameters_t&, bool, bool)) {
    if (!HasPartner(transmit)) return true;
    Window_t* other = dynamic_cast<Window_t*>(PartnerWindow(transmit));
    ASSERT_TEXT(other != nullptr, "slave_window");
    if (other == nullptr) return false;
    if (transmit ? other->ReceiveRunning() : other->TransmitRunning()) return true;
    Parameters_t peer;
    return (other->*collect)(peer, true, false);
  }

  // One panel's settings, collected for the peer in from (without boxes),
  // applied in to; settings that do not collect are not handed over.
  template <class Window_t, class Parameters_t>
  static void HandOverSettings(Window_t* from, Window_t* to, bool (Window_t::*collect)(Parameters_t&, bool, bool),
                               void (Window_t::*apply)(const Parameters_t&)) {
    Parameters_t p;
    if (from != nullptr && to != nullptr && (from->*collect)(p, false, true)) (to->*apply)(p);
  }
  // The panel's settings, as they are typed, to its partner's opposite panel.
  template <class Window_t, class Parameters_t>
  void MirrorSettings(bool transmit, bool (Window_t::*collect)(Parameters_t&, bool, bool),
                      void (Window_t::*apply)(const Parameters_t&)) {
    if (!HasPartner(transmit)) return;
    Window_t* other = dynamic_cast<Window_t*>(PartnerWindow(transmit));
    ASSERT_TEXT(other != nullptr, "slave_window");
    HandOverSettings(static_cast<Window_t*>(this), other, collect, apply);
  }

 private:
  void SynchronizeMenu(bool transmit, const char* partner, std::string* previous);
  std::string MenuText(bool transmit);

  PairingControls_t m_pairing;

 protected:
  std::vector<WindowHandle_t> m_controls;
  // The state both kinds keep alike: the protocol, each panel's collecting
  // (a start in progress), running and aborting test, and a partner's
  // settings being applied.
  bool m_hci_active = false;
  bool m_collecting_tx = false;
  bool m_collecting_rx = false;
  bool m_tx_running = false;
  bool m_rx_running = false;
  bool m_aborting_tx = false;
  bool m_aborting_rx = false;
  bool m_applying = false;
};
