#pragma once
// The transport select dialog (dialog 1000): the one modal dialog through
// which every tool window is opened on a transport. It proposes a transport,
// lets the user pick a USB or SDIO device index, a network relay address or a
// serial port with its rate, flow control and framing, plus a features text,
// checks the entry, records it in the preferences' used transports and gives
// the identifier and features back.
#include <string>

#include "btapp/transportselectrules.h"
#include "win32support/ui/modaldialog.h"

inline constexpr uint16 cTransportSelectDialogId = 1000;
enum : int {
  kTSD_usb_radio = 1001,
  kTSD_net_radio = 1002,
  kTSD_sdio_radio = 1003,
  kTSD_uart_radio = 1004,
  kTSD_usb_combo = 1005,
  kTSD_net_combo = 1006,
  kTSD_sdio_combo = 1007,
  kTSD_uart_port_combo = 1008,
  kTSD_uart_baud_combo = 1009,
  kTSD_flow_control_check = 1010,
  kTSD_slip_check = 1011,
  kTSD_features_edit = 1012,
};

class TransportSelectDialog_t : public ModalDialog_t {
 public:
  TransportSelectDialog_t();
  ~TransportSelectDialog_t() override;

  // Runs the dialog for the context (a tool window kind). OK: the identifier
  // (owned by the dialog: copy it before the dialog goes) and the features
  // text in features_out (empty for none). Cancel: null.
  const char* Run(int context, std::string& features_out);

  void InitDialog() override;
  bool OnOK() override;
  bool OnRadioButtonClicked(WindowHandle_t control, uint16 id) override;
  bool OnSelectionChanged(WindowHandle_t control, uint16 id, int index) override;
  bool OnEditChanged(WindowHandle_t control, uint16 id) override;

  // A test may act on the open dialog through this hook (it runs once the
  // dialog's own loop has started); null for none.
  static void SetRunHook(void (*hook)(TransportSelectDialog_t& dialog));
  WindowHandle_t Control(int id) const;
  int Context() const { return m_context; }

 private:
  void EnableFor(int radio_id, bool at_start);
  void ApplySerialSettings(const std::string& port, bool allow_defaults);
  void SelectBaudRate(uint32 rate);
  std::string RememberedNetFeatures();
  void SetFeatures(const std::string& text);

  int m_context = 0;
  std::string m_identifier;
  std::string m_features;
  WindowHandle_t m_usb_radio_button = nullptr;
  WindowHandle_t m_usb_combo_device_index = nullptr;
  WindowHandle_t m_net_radio_button = nullptr;
  WindowHandle_t m_net_combo_address = nullptr;
  WindowHandle_t m_sdio_radio_button = nullptr;
  WindowHandle_t m_sdio_combo_device_index = nullptr;
  WindowHandle_t m_uart_radio_button = nullptr;
  WindowHandle_t m_uart_combo_comport = nullptr;
  WindowHandle_t m_uart_combo_baudrate = nullptr;
  WindowHandle_t m_uart_check_flowcontrol = nullptr;
  WindowHandle_t m_uart_check_slip = nullptr;
  WindowHandle_t m_features_textbox = nullptr;
};

// Registers dialog 1000 (done by Run; exposed for tests).
void RegisterTransportSelectDialogTemplate();
