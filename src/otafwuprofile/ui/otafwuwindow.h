#pragma once
// The tool window "Over-the-air Firmware Update Profile" of one transport: on
// the L2CAP profile window base it names the remote device, holds the update
// settings (firmware file, configuration data file, file system offset,
// acknowledge every record, legacy PSM) with the device configuration
// presets, and starts an update: "Connect now" loads the files, connects the
// update channel and, once it is up, hands the material to the server
// ('rota'); the progress the server reports ('otas') is shown below.
#include <string>
#include <vector>

#include "l2cap/ui/l2capwindow.h"

class DevicePreset_t;
class DownloadOperation_t;

// Controls after the base controls.
enum OTAFWUWindowControl_t : int {
  eOTWC_legacy_psm = eL2WC_count,  // 6 in the window's own numbering of 4
  eOTWC_ack_all,
  eOTWC_preset_label,
  eOTWC_preset_menu,
  eOTWC_save,
  eOTWC_remove,
  eOTWC_import,
  eOTWC_export,
  eOTWC_update_firmware,
  eOTWC_firmware_path,
  eOTWC_firmware_locate,
  eOTWC_update_config,
  eOTWC_config_path,
  eOTWC_config_locate,
  eOTWC_offset_label,
  eOTWC_offset,
  eOTWC_status_label,
  eOTWC_status,
  eOTWC_elapsed_label,
  eOTWC_elapsed,
  eOTWC_rate_label,
  eOTWC_rate,
  eOTWC_end,
};

class OTAFWUProfileWindow_t : public L2CAPWindow_t {
 public:
  OTAFWUProfileWindow_t(const char* transport, const char* features);
  ~OTAFWUProfileWindow_t() override;

  bool PreTranslateMessage(WindowHandle_t window, QEvent* event) override;
  void OnResize(const Rect_t& frame, const Rect_t& interior) override;
  bool OnButtonClicked(WindowHandle_t control, int id) override;
  bool OnSelectionChanged(WindowHandle_t control, int id, int index) override;
  bool OnEditChanged(WindowHandle_t control, int id) override;
  void TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) override;
  void HandleNotification(const AsynchMessage_t& message) override;
  const char* ServiceName() override { return "OTAFWU"; }
  bool Connect(const char* service) override;
  void UpdateConnectControls() override;
  void ChannelStateChanged(bool connecting, bool connected) override;
  void ConnectionIdentityChanged() override;
  void SaveState() override;

  // Rebuilds the preset menu; null keeps the menu's current text.
  void FillDevicePresetMenu(const char* name);
  // An update status report of the transport.
  void UpdateStatus(uint16 handle, const uint8* bd_addr, bool completed, status_t status, uint8 percent,
                    uint32 elapsed_ms, uint32 rate_100);
  // What CollectDeviceConfig asks of the settings: by default an empty name
  // or file path passes (and is left out of the preset) and nothing is shown.
  struct CollectOptions_t {
    bool name_required = false;
    bool paths_required = false;  // of the updates that are ticked
    bool report = false;          // a box for the setting that does not pass
  };
  // Copies the window's update settings into the preset; false (with a box
  // when reporting) at the first setting that does not pass.
  bool CollectDeviceConfig(DevicePreset_t& preset, const CollectOptions_t& options);
  static bool DeviceConfigsEqual(const DevicePreset_t& a, const DevicePreset_t& b);

  // The base's controls and the window's own, by index.
  WindowHandle_t Control(int index) const {
    return index < eL2WC_count ? L2CAPWindow_t::Control(index) : m_own_controls.at((size_t)(index - eL2WC_count));
  }
  // For tests and the program.
  bool UpdatePending() const { return m_pending_update != nullptr; }
  bool UpdateOnConnect() const { return m_update_on_connect; }
  static bool FailureBoxShown();

  // The elapsed time and data rate texts of a status report.
  static std::string ElapsedText(uint32 elapsed_ms);
  static std::string RateText(uint32 rate_100);

 private:
  static CreateInfo_t MakeInfo(const char* transport);
  void CreateControls(int32 base_bottom);
  void LoadOwnState();
  void ResetStatusDisplay();
  void ShowDeviceConfig(const DevicePreset_t& preset);
  void LoadSelectedPreset();
  void SaveDevicePreset();
  void RemoveDevicePreset();
  void Locate(bool firmware);
  std::string InitialFilePath(bool firmware);
  std::string PathKey();
  bool PrepareUpdate();
  void StartUpdate();
  void RequestUpdateState();
  bool DeviceBytes(uint8* bd_addr, int32* handle);
  std::string Text(int index);
  bool Checked(int index);
  bool ParseOffset(uint32* value);
  void MoveX(int index, int32 left);

  std::vector<WindowHandle_t> m_own_controls;
  bool m_update_on_connect = false;
  DownloadOperation_t* m_pending_update = nullptr;
  bool m_showing_preset = false;
  bool m_constructed = false;
  int32 m_min_width = 0;
};

// Registers the window's factory with the application and the refresh of its
// preset menus with the preferences.
void RegisterOTAFWUWindows();
