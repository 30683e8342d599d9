#pragma once
// The "Download" window of one transport: a device preset shown in and
// collected from its controls (with the checks and their boxes), the named
// presets (save, remove, import, export), the files with their Locate dialogs
// and remembered folders, and the operations on a collected preset: a serial
// boot download through the server (Execute, Cancel), the manual read/write
// window in manual standby, the configuration release and the burn image.
//
// User-interface thread only. The download itself runs on the server thread;
// the window follows it through the transport's protocol changes and the
// status reports the application routes to it.
#include <string>
#include <vector>

#include "btapp/btoolwindow.h"
#include "download/burnimagegenerator.h"
#include "download/downloadvocabulary.h"
#include "download/releaseconfigstatemachine.h"
#include "download/ui/downloadwindowsupport.h"
#include "hcidefdb/ui/commandparametersservices.h"
#include "prefs/devicepreset.h"

class DownloadOperation_t;
class ManualDownloadWindow_t;

// Control positions, in the order the controls are created.
enum DownloadControl_t : int {
  eDLC_protocol_active = 0,
  eDLC_preset_label,
  eDLC_preset_list,
  eDLC_save,
  eDLC_remove,
  eDLC_import,
  eDLC_export,
  eDLC_status_label,
  eDLC_status,
  eDLC_read_write_list,
  eDLC_write_verify_list,
  eDLC_max_write_label,
  eDLC_max_write_edit,
  eDLC_sector_erase_list,
  eDLC_manual_mode,
  eDLC_execute,
  eDLC_manual_button,
  eDLC_setup_group,
  eDLC_dtr_reset,
  eDLC_post_reset_label,
  eDLC_post_reset_edit,
  eDLC_post_reset_unit,
  eDLC_autobaud,
  eDLC_autobaud_repeat,
  eDLC_repeat_delay_label,
  eDLC_repeat_delay_edit,
  eDLC_repeat_delay_unit,
  eDLC_wait_launch,
  eDLC_reprogram_if_pll,
  eDLC_minidriver_group,
  eDLC_minidriver_check,
  eDLC_minidriver_edit,
  eDLC_minidriver_locate,
  eDLC_firmware_group,
  eDLC_firmware_check,
  eDLC_firmware_targeting,
  eDLC_firmware_edit,
  eDLC_firmware_locate,
  eDLC_config_group,
  eDLC_config_check,
  eDLC_config_edit,
  eDLC_config_locate,
  eDLC_config_targeting,
  eDLC_ss_label,
  eDLC_ss_edit,
  eDLC_ds_label,
  eDLC_ds_edit,
  eDLC_fs_label,
  eDLC_fs_edit,
  eDLC_static_group,
  eDLC_static_check,
  eDLC_from_burn_image,
  eDLC_omit_rf_pll,
  eDLC_charger,
  eDLC_dfu_label,
  eDLC_dfu_edit,
  eDLC_crystal_label,
  eDLC_crystal_combo,
  eDLC_error_label,
  eDLC_error_edit,
  eDLC_power_label,
  eDLC_power_edit,
  eDLC_impedance_label,
  eDLC_impedance_edit,
  eDLC_vs_label,
  eDLC_vs_edit,
  eDLC_vs_length_label,
  eDLC_vs_length_edit,
  eDLC_remote_count_label,
  eDLC_remote_count_edit,
  eDLC_bd_addr_label,
  eDLC_bd_addr_edit,
  eDLC_fixed_bd_addr_label,
  eDLC_fixed_bd_addr_list,
  eDLC_eeprom_label,
  eDLC_eeprom_list,
  eDLC_baud_label,
  eDLC_baud_combo,
  eDLC_usb_bulk,
  eDLC_count,
};

class DownloadWindow_t : public BTToolWindow_t,
                         public ReleaseConfigController_t,
                         public BurnImageGenerator_t,
                         public CommandParametersDialogOwner_t {
 public:
  DownloadWindow_t(const char* transport, const char* features);
  ~DownloadWindow_t() override;

  // ---- Face -------------------------------------------------------------------------
  // Refills the preset list and selects the name (null: the list's text).
  void UpdatePresetList(const char* name);
  void SavePreferences();
  void SaveState() override { SavePreferences(); }
  void ShowPreset(DevicePreset_t& preset);
  // What CollectDeviceConfig asks of the settings: by default an empty name
  // or file path passes, nothing is shown, and the collection takes the
  // values the settings use, up to the first that does not pass.
  struct CollectOptions_t {
    bool report = false;  // a box and the focus for the first value that does not pass
    bool name_required = false;
    bool files_required = false;  // of the ticked parts
    bool for_burn_image = false;  // of the download's own settings only the minidriver's path
    bool collect_all = false;     // also the values the settings leave unused, and on past a failure
  };
  // True when every collected value is valid; see the window's rules.
  bool CollectDeviceConfig(DevicePreset_t& preset, const CollectOptions_t& options);
  void UpdateControls();
  bool PresetsEqual(DevicePreset_t& collected, DevicePreset_t& stored);
  void GetInitialPath(int purpose, std::string& out);
  void SetPath(const char* text, int purpose);
  // The key the window's folders are remembered under.
  std::string WindowKey();

  // ---- Operations --------------------------------------------------------------------
  void OnExecute();
  void OnManualReadWrite();
  void OnDownloadProtocolActive();
  void Execute(const DevicePreset_t& preset);
  bool GetNeededProtocol(TranProtocol_t& protocol);
  void TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) override;
  void HandleNotification(const AsynchMessage_t& message) override;
  void HandleDownloadStatus(uint32 state, status_t status, int32 attempts, uint8 percent);
  void ShowStatus(const DownloadStatus_t& status);
  void OpenManualWindow();
  void ManualWindowClosed();
  void OnReleaseConfigData();
  void OnGenerateBurnImage();
  bool OnToolCommand(uint16 command) override;
  void SaveConfigRelease();

  // ReleaseConfigController_t
  bool UserInteractive() override { return true; }
  void ReleaseFailed(status_t status, const char* message) override;
  void ReleaseCancelled() override;
  void ReleaseComplete() override;
  const char* ReleaseTransport() override { return Transport(); }
  void* ReleaseWindow() override { return static_cast<MDIChildWindow_t*>(this); }
  void SelectReleaseSavePath() override;
  // CommandParametersDialogOwner_t (the release parameters dialog)
  void ReleaseParametersAccepted(const BTProtocolContainer_t& parameters) override;
  void ReleaseParametersDialogClosed() override;
  // BurnImageGenerator_t
  bool GetSavePath(int32 kind, std::string& path) override;

  // ---- Window events ---------------------------------------------------------------------
  bool PreTranslateMessage(WindowHandle_t window, QEvent* event) override;
  void OnActivate(bool activate) override;
  bool OnButtonClicked(WindowHandle_t control, int id) override;
  bool OnSelectionChanged(WindowHandle_t control, int id, int index) override;
  bool OnEditChanged(WindowHandle_t control, int id) override;

  // The status text of a state (one %d for the percent or the attempts), or
  // null for a state the serial download never reports.
  static const char* StatusFormat(uint32 state);

  // For tests.
  WindowHandle_t Control(int position) const { return m_controls[(size_t)position]; }
  bool DownloadPending() const { return m_pending_download != nullptr; }
  bool ManualWindowPending() const { return m_manual_window_pending; }
  ManualDownloadWindow_t* ManualWindow() const { return m_manual_window; }
  bool ReleaseRunning() const { return m_release_config_state_machine != nullptr; }
  bool Registered() const { return m_registered; }
  uint32 ShownState() const { return m_state; }
  std::string Text(int position);

 private:
  static CreateInfo_t MakeInfo(const char* transport);
  void CreateControls();
  bool Com() const;
  bool IsARMMode() const;
  int SelectedRow(int position);
  void Enable(int position, bool on);
  void Locate(int purpose);
  void SendPendingDownload();
  void CloseManualWindow();
  void OnSave();
  void OnRemove();
  bool CollectCrystal(DevicePreset_t& preset, bool show_messages, bool& shown);
  // The steps of CollectDeviceConfig, in its order: each collects its part
  // of the settings and says whether the collection goes on.
  struct Collection_t;
  bool CollectName(Collection_t& c);
  bool CollectMode(Collection_t& c);  // the read/write mode and the USB bulk pipe
  // The write, verify and erase modes, the serial line's reset and autobaud,
  // the minidriver (for a burn image only the minidriver's path).
  bool CollectDownloadWay(Collection_t& c);
  bool CollectWriteModes(Collection_t& c);
  bool CollectSerialLine(Collection_t& c);
  bool CollectMinidriver(Collection_t& c);
  bool CollectMaxWrite(Collection_t& c);
  bool CollectFirmware(Collection_t& c);
  // The configuration's file, target and dynamic section or file system.
  bool CollectConfig(Collection_t& c);
  // The fixed header's values and the check that the sections lie apart.
  bool CollectFixedHeader(Collection_t& c);
  bool CollectRadio(Collection_t& c);  // the RF and PLL, the charger, the DFU key, the crystal, power and impedance
  bool CollectVolatileSection(Collection_t& c);
  bool CollectAddressAndSerialControl(Collection_t& c);  // remote devices, BD_ADDR base, serial control baud rate
  bool CheckFileSystemApart(Collection_t& c);
  bool CheckSectionsApart(Collection_t& c);
  void EndRelease();

  bool m_registered = false;
  TranProtocol_t m_protocol{eBTTP_idle};
  DownloadOperation_t* m_pending_download = nullptr;
  bool m_manual_window_pending = false;
  uint32 m_state = 0;
  uint32 m_previous_state = 0;
  std::vector<WindowHandle_t> m_controls;
  bool m_building = true;
  ManualDownloadWindow_t* m_manual_window = nullptr;
  ReleaseConfigStateMachine_t* m_release_config_state_machine = nullptr;
  bool m_showing_preset = false;
  bool m_destroying = false;
};

// Records the window to close when its serial download completes (only while
// the application's auto-close option is on).
void PrepareForDLWindowAutoClose(WindowHandle_t window, const char* transport);

// Server thread: a serial download completed (the download machine's hook);
// posts the auto-close to the user-interface thread.
void DownloadCompletedOnServerThread(const char* transport);

// Registers the download window (kind 7) and the HCI download window (kind 6)
// with the application, and joins them to the server: the window downloads
// reach the transports, a completed serial download closes its window when
// asked, and the release dialogs of the configuration release are the
// windows'.
void RegisterDownloadWindows();
