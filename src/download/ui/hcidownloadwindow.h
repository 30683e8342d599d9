#pragma once
// The "HCI Download" window of one transport: the minidriver, firmware and
// failsafe configuration to write through HCI vendor commands, verification,
// chip erase and reboot; Execute takes the HCI protocol, hands the prepared
// download to the server and shows the status the server reports.
#include <functional>
#include <string>
#include <vector>

#include "btapp/btoolwindow.h"
#include "download/downloadvocabulary.h"
#include "prefs/hcidownloadparams.h"

class HCIDownloadOperation_t;

// Control positions, in the order the controls are created.
enum HCIDownloadControl_t : int {
  eHDLC_hci_active = 0,
  eHDLC_status_label,
  eHDLC_status,
  eHDLC_write_verify_list,
  eHDLC_chip_erase,
  eHDLC_reboot,
  eHDLC_execute,
  eHDLC_minidriver_check,
  eHDLC_minidriver_edit,
  eHDLC_minidriver_locate,
  eHDLC_firmware_check,
  eHDLC_firmware_edit,
  eHDLC_firmware_locate,
  eHDLC_config_check,
  eHDLC_config_edit,
  eHDLC_config_locate,
  eHDLC_static_group,
  eHDLC_bd_addr_label,
  eHDLC_bd_addr_edit,
  eHDLC_count,
};

class HCIDownloadWindow_t : public BTToolWindow_t {
 public:
  HCIDownloadWindow_t(const char* transport, const char* features);
  ~HCIDownloadWindow_t() override;

  void TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) override;
  // 'dlst' of the window's transport.
  void HandleNotification(const AsynchMessage_t& message) override;
  void HandleDownloadStatus(uint32 state, status_t status, int32 attempts, uint8 percent);
  // The window stores neither its frame nor its parameters.
  void SavePreferences() {}

  bool OnButtonClicked(WindowHandle_t control, int id) override;
  bool OnEditChanged(WindowHandle_t control, int id) override;

  // False at the first failure (or, with collect_all, at the end); with
  // show_messages each failure is told in its box and focuses its field.
  bool CollectParameters(HCIDownloadParams_t& params, bool show_messages, bool collect_all);
  void UpdateControls();
  void ShowStatus(const DownloadStatus_t& status);
  void Execute(const HCIDownloadParams_t& params);

  // The text the status shows for a state (one %d for the percent), or null
  // for a state the HCI download never reports.
  static const char* StatusFormat(uint32 state);
  // Who takes a prepared download to the server ('rhdl'); the program sets
  // it. Without one the download is dropped and the window stays idle.
  static void SetDownloadSender(std::function<void(const char* transport, HCIDownloadOperation_t*)> sender);

  WindowHandle_t Control(int position) const { return m_controls[(size_t)position]; }
  bool DownloadPending() const { return m_pending_download != nullptr; }
  uint32 ShownState() const { return m_shown_state; }

 private:
  static CreateInfo_t MakeInfo(const char* transport);
  void CreateControls();
  void ShowParameters(const HCIDownloadParams_t& params);
  bool PrepareDownload(const HCIDownloadParams_t& params);
  void SendPendingDownload();
  TranProtocol_t NeededProtocol() const;
  void Locate(int edit, int purpose);
  std::string Text(int position);
  bool MissingPath(int edit, const char* text, const char* title, bool show_messages);

  bool m_registered = false;
  TranProtocol_t m_protocol{eBTTP_idle};
  HCIDownloadOperation_t* m_pending_download = nullptr;
  uint32 m_shown_state = 0;
  uint32 m_previous_state = 0;
  std::vector<WindowHandle_t> m_controls;
  bool m_building = true;
};

// Registers the HCI download window with the application (kind 6).
void RegisterHCIDownloadWindows();
