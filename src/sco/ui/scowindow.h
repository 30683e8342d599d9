#pragma once
// The "SCO Test" window of one transport: a transmit panel that plays a WAV
// file over an SCO link and a receive panel that saves what arrives and
// compares it with a reference WAV file. Both tests work on the one
// synchronous connection handle of the window. Each panel checks its settings
// before a start (a refused setting is named in an "SCO Test Error" box),
// starts and aborts its test through the server and shows the status records
// the test reports. Either panel can be paired with the opposite panel of an
// SCO window on another local transport: starting or aborting one then starts
// or aborts the other, and the file and count settings are mirrored.
#include <string>
#include <vector>

#include "btapp/pairedtestwindow.h"
#include "btprotocol/btprotocolcontainer.h"
#include "sco/scoteststatus.h"
#include "throughputtests/testfilepool.h"

// Control positions, in the order the controls are created.
enum SCOWindowControl_t : int {
  eSWC_hci_active = 0,
  eSWC_refresh_label,
  eSWC_refresh_list,
  eSWC_handle_label,
  eSWC_handle_combo,
  eSWC_tx_group,
  eSWC_tx_synchronize_check,
  eSWC_tx_synchronize_menu,
  eSWC_tx_open,
  eSWC_tx_execute,
  eSWC_tx_file_label,
  eSWC_tx_file_edit,
  eSWC_tx_file_locate,
  eSWC_tx_count_label,
  eSWC_tx_count_edit,
  eSWC_tx_first_rx_check,
  eSWC_tx_write_size_label,
  eSWC_tx_write_size_edit,
  eSWC_tx_write_size_unit,
  eSWC_tx_init_count_label,
  eSWC_tx_init_count_edit,
  eSWC_tx_results,  // 4 label/value pairs: total, sent, elapsed, delayed writes
  eSWC_rx_group = eSWC_tx_results + 8,
  eSWC_rx_synchronize_check,
  eSWC_rx_synchronize_menu,
  eSWC_rx_open,
  eSWC_rx_execute,
  eSWC_rx_save_check,
  eSWC_rx_save_edit,
  eSWC_rx_save_locate,
  eSWC_rx_compare_check,
  eSWC_rx_compare_edit,
  eSWC_rx_compare_locate,
  eSWC_rx_count_label,
  eSWC_rx_count_edit,
  eSWC_rx_coding_label,
  eSWC_rx_coding_list,
  eSWC_rx_format_label,
  eSWC_rx_format_list,
  eSWC_rx_bitpos_label,
  eSWC_rx_bitpos_list,
  eSWC_rx_results,  // 7 label/value pairs
  eSWC_count = eSWC_rx_results + 14,
};

// What one panel collects for its test request (or for its partner panel).
struct SCOWindowParameters_t {
  uint16 connection_handle = 0xFFFF;
  uint32 report_interval = 1000;  // ms
  std::string audio_file;         // empty: none
  int32 file_count = 1;
  // Transmit only.
  bool send_on_first_rx = false;
  uint8 write_size_samples = 32;
  uint8 initiation_write_count = 3;
  // Receive only.
  std::string save_file;  // empty: none
  int32 input_coding = 0;
  int32 input_format = 1;
  int32 pcm_bit_position = 0;
};

class SCOWindow_t : public PairedTestWindow_t {
 public:
  SCOWindow_t(const char* transport, const char* features);
  ~SCOWindow_t() override;

  void TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) override;
  void SaveState() override;
  // 'scts', 'scrs', 'cmdC' of the window's requests, 'chch'.
  void HandleNotification(const AsynchMessage_t& message) override;

  bool OnButtonClicked(WindowHandle_t control, int id) override;
  bool OnSelectionChanged(WindowHandle_t control, int id, int index) override;
  bool OnEditChanged(WindowHandle_t control, int id) override;

  // ---- Pairing ----------------------------------------------------------------------
  void SCOWindowsChanged() { RebuildSynchronizeMenus(); }
  void TakeReceiveSettingsOf(PairedTestWindow_t* other) override;
  void TakeTransmitSettingsOf(PairedTestWindow_t* other) override;

  // ---- Tests ----------------------------------------------------------------------------
  bool ExecuteTransmitTest() override;
  bool ExecuteReceiveTest() override;
  void AbortTransmitTest() override;
  void AbortReceiveTest() override;
  void UpdateTransmitStatus(const uint8* bytes, int32 size) override;
  void UpdateReceiveStatus(const uint8* bytes, int32 size) override;
  void HandleCommandComplete(const BTCommandContainer_t& request, status_t status) override;
  bool CollectTransmitParameters(SCOWindowParameters_t& parameters, bool show_errors, bool for_peer);
  bool CollectReceiveParameters(SCOWindowParameters_t& parameters, bool show_errors, bool for_peer);
  // Receive settings into the transmit panel, transmit settings into the
  // receive panel.
  void ApplyReceiveParameters(const SCOWindowParameters_t& parameters);
  void ApplyTransmitParameters(const SCOWindowParameters_t& parameters);
  void ConnectionHandlesChanged() { RefreshConnectionHandleMenu(); }
  // Whether the write size and initiation count do not apply (USB SCO write
  // timing on "usb" transports and on "net" relays of a USB device).
  bool USBSCOWriteTiming();
  // The file's length in samples at the rate (a negative status for a file
  // that cannot be used).
  int32 FileLengthSamples(const char* path, uint32 bandwidth);

  // ---- For the tests
  static bool ErrorBoxShown();

 private:
  static CreateInfo_t MakeInfo(const char* transport);
  void CreateControls();
  void RestoreState();
  void UpdateControlStates() override;
  void RefreshDisplays();
  // The panel's total: its file's length (the receive panel's while it
  // compares) times its count.
  void UpdateTotal(bool transmit);
  void ShowTestStatus(bool transmit) override;
  bool IsStatusForHandle(uint16 handle);
  template <class Status_t>
  void UpdateStatus(bool transmit, Status_t& status, int32 flat_size, const uint8* bytes, int32 size);
  void RefreshConnectionHandleMenu();
  uint32 ReportInterval_ms();
  void ShowCollectError(const char* text, int focus);
  bool CollectTestParameters(SCOWindowParameters_t& parameters, bool show_errors, bool for_peer, int file_edit,
                             int count_edit);
  void ApplyTestParameters(const SCOWindowParameters_t& parameters, int file_edit, int count_edit);
  // The panel's file and count settings, as they are typed, to its partner.
  void MirrorParameters(bool transmit);
  void LocateAudioFile(int edit);
  void ReportTestError(status_t status) override;
  // Whether the handle combo names a connection handle (below 4096).
  bool HandleValid();

  // What a panel's total is worked out from: the bandwidth its status
  // reports, the file's length in samples at the bandwidth it was measured
  // for (-3: a file that cannot be used), and the total shown.
  struct PanelTotal_t {
    uint32 bandwidth = 8000;
    int32 file_samples = 0;
    std::string file_name;
    uint32 measured_bandwidth = 8000;
    int64 shown = -1;
  };
  PanelTotal_t m_tx_total;
  PanelTotal_t m_rx_total;
  SCOTxTestStatus_t m_tx_status;
  SCORxTestStatus_t m_rx_status;
  // The window's own pool for measuring audio files (the tests' pool belongs
  // to the server thread).
  TestFilePool_t m_file_pool;
};

// Registers the SCO window with the application (kind 3).
void RegisterSCOWindows();

// The texts of the status displays, in the order of the result pairs after
// the total: transmit "Sent:", "Elapsed time:", "Delayed writes:"; receive
// "Received:", "Elapsed time:", "Sample errors:", "Dropped samples:",
// "Inserted samples:", "Average error / sample:". A total: -2 "N/A", -3
// "Error (Bad file)", -4 "Error (Bad count)", else the samples.
std::vector<std::string> SCOTransmitStatusTexts(const SCOTxTestStatus_t& status);
std::vector<std::string> SCOReceiveStatusTexts(const SCORxTestStatus_t& status);
std::string SCOTotalText(int64 total);
