#pragma once
// The shared part of every tool window that runs a profile over the program's
// own L2CAP layer: it holds HCI on the window's transport, keeps one L2CAP
// enable of the window registered with the server while HCI is active, lets
// the user name the remote device by connection handle or BD_ADDR, connects
// and disconnects the channel of the window's service, and shows the channel
// state the server reports. A derived window names its service, adds its own
// controls below the base controls and hears channel and device changes.
#include <string>
#include <vector>

#include "btapp/btoolwindow.h"
#include "btprotocol/btprotocolcontainer.h"

// Base control indices; a derived window numbers its own from eL2WC_count.
enum L2CAPWindowControl_t : int {
  eL2WC_connect_type = 0,
  eL2WC_device,
  eL2WC_allow_switch,
  eL2WC_connect_button,
  eL2WC_accept_incoming,
  eL2WC_switch_to_master,
  eL2WC_count,
};

struct L2CAPConnectType_t {
  uint8 index;
  const char* text;
};
extern const L2CAPConnectType_t c_l2cap_connect_types[2];

class L2CAPWindow_t : public BTToolWindow_t {
 public:
  L2CAPWindow_t(ToolWindowKind_t kind, const CreateInfo_t& info, const char* transport, const char* features,
                bool show_service_options);
  ~L2CAPWindow_t() override;

  bool OnButtonClicked(WindowHandle_t control, int id) override;
  bool OnSelectionChanged(WindowHandle_t control, int id, int index) override;
  bool OnEditChanged(WindowHandle_t control, int id) override;
  // 'cmdC' of 'l2en', 'l2cs', 'l2ap', 'chch', 'bdch' and 'lvhc' of the transport.
  void HandleNotification(const AsynchMessage_t& message) override;
  void TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) override;

  virtual void HandleCommandComplete(const BTCommandContainer_t& request, status_t status);
  virtual const char* ServiceName() = 0;
  virtual bool Connect(const char* service);
  virtual bool Disconnect(const char* service);
  virtual void UpdateConnectControls();
  virtual void ChannelStateChanged(bool connecting, bool connected) {}
  virtual void ConnectionIdentityChanged() {}

  void LoadState();
  void SaveState() override;
  WindowHandle_t Control(int index) const { return m_controls.at((size_t)index); }
  WindowHandle_t HCICheckBox() const { return m_hci_check_box; }
  bool QueryConnectedState();
  // connect_failure: for state 0, the failure of a connect that ended
  // without the channel coming up (0 for none); the window that was
  // connecting shows it in an "L2CAP Error" box.
  void HandleL2CAPChannelStateUpdate(uint16 handle, const uint8* bd_addr, const char* service, uint8 state,
                                     status_t connect_failure = 0);
  void UpdateL2CAPServiceOptions(bool accept, bool switch_to_master);
  void ConnectionHandlesChanged();
  void BDAddressesChanged();
  void CancelL2CAPEnable();

  bool HCIActive() const { return m_hci_active; }
  bool EnableRequested() const { return m_l2cap_enable_requested; }
  bool Connected() const { return m_connected; }
  bool ConnectPending() const { return m_connect_pending; }
  static bool ErrorBoxShown();

  // Where the window's channel state questions ('rl2s') go; the default is
  // the poster the program installs (none: the question is dropped).
  typedef void (*StateQueryPoster_t)(AsynchMessage_t* message);
  static void SetStateQueryPoster(StateQueryPoster_t poster);

 protected:
  // Creates the base controls; returns the bottom of the lowest one so that
  // the derived window places its own below.
  int32 AddBaseControls();
  // Step three of construction: controls shown, state queried, the window
  // registered for HCI on its transport.
  void Start();
  // The device menu's text, and whether it names a connection handle (else a
  // BD_ADDR).
  std::string DeviceText() { return Text(eL2WC_device); }
  bool ByHandle() { return HandleMode(); }
  // A derived window's own control, numbered from eL2WC_count on in the order
  // they are adopted, so that Control() finds it.
  void AdoptControl(WindowHandle_t control) { m_controls.push_back(control); }

 private:
  bool HandleMode();
  std::string Text(int index);
  bool Checked(int index);
  void PostEnable();
  void PostDisable();
  void ReadOptions(bool& accept, bool& master);
  void ShowError(const char* text);
  void SetDeviceText(const std::string& text);
  void SwitchToConnectionHandleMode();
  void SwitchToBDAddrMode();
  void FillConnectionHandleMenu();
  void FillBDAddrMenu();
  void FillMenu(const std::vector<std::string>& items, const std::string& fallback, int limit);
  std::vector<std::string> RemoveItems();
  void PostChannelRequest(uint32 code, const char* service);

  bool m_show_service_options;
  bool m_hci_active = false;
  bool m_l2cap_enable_requested = false;
  bool m_connected = false;
  bool m_connect_pending = false;
  bool m_filling = false;
  WindowHandle_t m_hci_check_box = nullptr;
  std::vector<WindowHandle_t> m_controls;
};

// Parses a connection handle text ("0x" hex or decimal); -1 when it is not one.
int32 ParseL2CAPHandleText(const std::string& text);
// Twelve hexadecimal digits.
bool IsL2CAPBDAddrText(const std::string& text);
