#pragma once
// The "Throughput Tests" window of one transport: a transmit panel and a
// receive panel, each collecting the parameters of one test, starting and
// aborting it through the server, and showing the status records the test
// reports. The panels' settings are checked before a start; a refused
// setting or a failed test is told in a "Throughput Test Error" box.
#include <string>
#include <vector>

#include "btapp/pairedtestwindow.h"
#include "btprotocol/btprotocolcontainer.h"
#include "throughputtests/throughputtestmanagers.h"
#include "throughputtests/throughputteststatus.h"

// Control positions, in the order the controls are created.
enum ThroughputControl_t : int {
  eTPTC_hci_active = 0,
  eTPTC_refresh_label,
  eTPTC_refresh_list,
  eTPTC_tx_group,
  eTPTC_tx_mode_label,
  eTPTC_tx_mode_list,
  eTPTC_tx_handle_label,
  eTPTC_tx_handle_combo,
  eTPTC_tx_first_rx_check,
  eTPTC_tx_fixed_check,
  eTPTC_tx_size_edit,
  eTPTC_tx_size_unit,
  eTPTC_tx_iso_check,
  eTPTC_tx_interval_edit,
  eTPTC_tx_interval_unit,
  eTPTC_tx_pattern_radio,
  eTPTC_tx_pattern_edit,
  eTPTC_tx_ascii_check,
  eTPTC_tx_file_radio,
  eTPTC_tx_file_edit,
  eTPTC_tx_count_label,
  eTPTC_tx_count_edit,
  eTPTC_tx_total,
  eTPTC_tx_execute,
  eTPTC_tx_results,  // 9 label/value pairs
  eTPTC_rx_group = eTPTC_tx_results + 18,
  eTPTC_rx_handle_label,
  eTPTC_rx_handle_combo,
  eTPTC_rx_iso_check,
  eTPTC_rx_block_edit,
  eTPTC_rx_block_unit,
  eTPTC_rx_interval_edit,
  eTPTC_rx_interval_unit,
  eTPTC_rx_tolerance_label,
  eTPTC_rx_tolerance_edit,
  eTPTC_rx_tolerance_unit,
  eTPTC_rx_pattern_radio,
  eTPTC_rx_pattern_edit,
  eTPTC_rx_ascii_check,
  eTPTC_rx_file_radio,
  eTPTC_rx_file_edit,
  eTPTC_rx_count_label,
  eTPTC_rx_count_edit,
  eTPTC_rx_total,
  eTPTC_rx_execute,
  eTPTC_rx_results,  // 13 label/value pairs
  // The pairing controls of the two panels (Synchronize with local
  // transport:, the partner list, Open).
  eTPTC_tx_synchronize_check = eTPTC_rx_results + 26,
  eTPTC_tx_synchronize_menu,
  eTPTC_tx_open,
  eTPTC_rx_synchronize_check,
  eTPTC_rx_synchronize_menu,
  eTPTC_rx_open,
  eTPTC_count,
};

class ThroughputWindow_t : public PairedTestWindow_t {
 public:
  ThroughputWindow_t(const char* transport, const char* features);
  ~ThroughputWindow_t() override;

  void TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) override;
  void SaveState() override;
  // 'ttts', 'trts', 'cmdC' of the window's requests, 'chch'.
  void HandleNotification(const AsynchMessage_t& message) override;

  bool OnButtonClicked(WindowHandle_t control, int id) override;
  bool OnSelectionChanged(WindowHandle_t control, int id, int index) override;
  bool OnEditChanged(WindowHandle_t control, int id) override;

  bool ExecuteTransmitTest() override;
  bool ExecuteReceiveTest() override;
  void AbortTransmitTest() override;
  void AbortReceiveTest() override;
  void UpdateTransmitStatus(const uint8* bytes, int32 size) override;
  void UpdateReceiveStatus(const uint8* bytes, int32 size) override;
  void HandleCommandComplete(const BTCommandContainer_t& request, status_t status) override;
  // For peer: without what belongs to this window alone (the handle, the
  // transmit mode, "Initiate send on first receive", the delay tolerance).
  bool CollectTransmitParameters(ThroughputTxTestParameters_t& parameters, bool show_errors, bool for_peer = false);
  bool CollectReceiveParameters(ThroughputRxTestParameters_t& parameters, bool show_errors, bool for_peer = false);
  // Receive settings into the transmit panel, transmit settings into the
  // receive panel.
  void ApplyReceiveParameters(const ThroughputRxTestParameters_t& parameters);
  void ApplyTransmitParameters(const ThroughputTxTestParameters_t& parameters);

  // The transport's links came or went: both handle combos are refilled.
  void ConnectionHandlesChanged() { RefreshConnectionHandleMenus(); }

  // ---- Pairing
  void ThroughputWindowsChanged() { RebuildSynchronizeMenus(); }
  void TakeReceiveSettingsOf(PairedTestWindow_t* other) override;
  void TakeTransmitSettingsOf(PairedTestWindow_t* other) override;

  // ---- For the tests
  static bool ErrorBoxShown();

 private:
  static CreateInfo_t MakeInfo(const char* transport);
  void CreateControls();
  void RestoreState();
  void RefreshConnectionHandleMenus();
  void UpdateControlStates() override;
  void RefreshDisplays();
  void UpdateTotal(bool transmit);
  void ShowTestStatus(bool transmit) override;
  void PatternASCIIClicked(bool transmit);
  uint32 ReportInterval_ms();
  // Shows the "Throughput Test Error" box, then focuses the control (its text
  // selected unless select is false).
  void ShowCollectError(const char* text, int focus, bool select = true);
  bool CollectTestParameters(ThroughputTestParameters_t& parameters, bool show_errors, int handle_combo,
                             bool size_required, int size_edit, int iso_check, int interval_edit, int file_radio,
                             int ascii_check, int pattern_edit, int file_edit, int count_edit);
  void ReportTestError(status_t status) override;
  void SendTestRequest(uint32 code, const ThroughputTestParameters_t& parameters,
                       const ThroughputTxTestParameters_t* tx, const ThroughputRxTestParameters_t* rx);
  void ApplyTestParameters(const ThroughputTestParameters_t& parameters, int size_edit, int iso_check,
                           int interval_edit, int pattern_radio, int file_radio, int ascii_check, int pattern_edit,
                           int file_edit, int count_edit);
  void MirrorTransmitParameters();
  void MirrorReceiveParameters();

  bool m_tx_ascii = true;
  bool m_rx_ascii = true;
  int64 m_tx_total_shown = -4;
  int64 m_rx_total_shown = -4;
  ThroughputTxTestStatus_t m_tx_status;
  ThroughputRxTestStatus_t m_rx_status;
};

// Registers the throughput window with the application (kind 2).
void RegisterThroughputWindows();
// The size of a regular file; eSTAT_not_regular_file for anything else, the
// file system's status on failure.
int64 ThroughputFileSize(const std::string& path);
