#pragma once
// The HID profile window: a HID device on one transport over the program's
// own L2CAP layer. Beyond the L2CAP base it chooses the report descriptor of
// the link, imports and removes descriptors, lists the HID transactions of
// "HIDDef.txt" (a double click or Return sends one, through the command
// dialog when it has parameters), and writes firmware through vendor feature
// reports, one every 200 ms, when "Update firmware" names an image.
#include <QTimer>

#include <memory>
#include <string>

#include "btapp/appserverlink.h"
#include "hcidefdb/ui/commandparametersdialog.h"
#include "hidprofile/hidfwupdate.h"
#include "l2cap/ui/l2capwindow.h"

class FirmwareImage_t;
class ImportReportDescriptorDialog_t;

enum HIDWindowControl_t : int {
  eHIDC_descriptors_label = eL2WC_count,
  eHIDC_report_descriptors_menu,
  eHIDC_import,
  eHIDC_query,
  eHIDC_remove,
  eHIDC_update_firmware,
  eHIDC_firmware_path,
  eHIDC_locate,
  eHIDC_offset_label,
  eHIDC_offset_menu,
  eHIDC_erase,
  eHIDC_count,
};

class HIDProfileWindow_t : public L2CAPWindow_t,
                           public CommandParametersDialogOwner_t,
                           public CommandParametersSender_t {
 public:
  HIDProfileWindow_t(const char* transport, const char* features);
  ~HIDProfileWindow_t() override;

  // ---- window operations -------------------------------------------------------------
  bool HandleMessage(WindowHandle_t window, QEvent* event) override;
  bool PreTranslateMessage(WindowHandle_t window, QEvent* event) override;
  void OnResize(const Rect_t& frame, const Rect_t& interior) override;
  bool OnButtonClicked(WindowHandle_t control, int id) override;
  bool OnSelectionChanged(WindowHandle_t control, int id, int index) override;
  bool OnDoubleClicked(WindowHandle_t control, int id, int index) override;
  void TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) override;
  void HandleNotification(const AsynchMessage_t& message) override;
  void HandleCommandComplete(const BTCommandContainer_t& request, status_t status) override;
  void SaveState() override;

  // ---- the L2CAP base ------------------------------------------------------------------
  const char* ServiceName() override { return "HID"; }
  bool Connect(const char* service) override;
  void UpdateConnectControls() override;
  void ChannelStateChanged(bool connecting, bool connected) override;
  void ConnectionIdentityChanged() override;

  // ---- notifications the registrar routes here -----------------------------------------
  void ActiveReportDescriptorChanged(uint16 handle, const uint8* bd_addr, const char* name);
  void ReportDescriptorsChanged(const char* name, bool removed);

  // ---- descriptors and transactions ----------------------------------------------------
  void RefreshDescriptorMenu(const char* name);
  void SendActiveReportDescriptor();
  void RequestActiveReportDescriptor();
  void OpenCommandDialog(const HCICommandInfo_t* command);
  // The selected transaction of the list: sent now when connected, else kept
  // until the HID service is up.
  void SendSelectedTransaction();
  void ImportReportDescriptorDialogClosed();
  void OpenImportDialog();

  // ---- the command dialog's owner and sender -------------------------------------------
  void CommandParametersDialogClosed(CommandParametersDialog_t* dialog) override;
  void SendHIDCommand(const BTProtocolContainer_t& parameters) override;
  bool SelectedDescriptorHasReportIDs() override;
  void SendHCICommand(const char* transport, const BTProtocolContainer_t& parameters) override {}
  void SendHCICommandPTI8(const char* transport, const BTProtocolContainer_t& parameters) override {}
  void SendDiagCommand(const char* transport, const BTProtocolContainer_t& parameters) override {}
  ParameterMemory_t* LockParameterPrefs() override { return AppLink().LockParameterPrefs(); }
  void UnlockParameterPrefs() override { AppLink().UnlockParameterPrefs(); }

  // ---- firmware update over feature reports --------------------------------------------
  bool LoadFirmwareImage();
  void StartFirmwareUpdate();
  bool FirmwareUpdateStep();
  void FinishFirmwareUpdate();
  // One tick of the 200 ms timer.
  void FirmwareUpdateTimerProc();
  bool FirmwareUpdateRunning() const { return m_updater != nullptr; }

  // ---- for the tests --------------------------------------------------------------------
  WindowHandle_t TransactionsList() const { return m_transactions; }
  ImportReportDescriptorDialog_t* ImportDialog() const { return m_import_dialog; }
  CommandParametersDialog_t* ParametersDialog() const { return m_command_parameters_dialog; }
  const HCICommandInfo_t* WaitingTransaction() const { return m_waiting_transaction; }
  std::string DescriptorMenuText();
  static HIDProfileWindow_t* CurrentUpdateWindow();

 private:
  static CreateInfo_t MakeInfo(const char* transport);
  void BuildControls(int32 top);
  void LoadState();
  void HideUnusedControls(bool updating);
  void Locate();
  // The request's address: by BD_ADDR text or by handle; false when the
  // device text names neither.
  bool ReadAddress(std::string* bd_addr, uint16* handle);
  // The update's BD_ADDR: the address text, or the BD_ADDR of the handle.
  bool UpdateAddress(std::string* bd_addr);
  void StopFirmwareUpdate(status_t status);

  WindowHandle_t m_transactions = nullptr;
  const HCICommandInfo_t* m_waiting_transaction = nullptr;
  CommandParametersDialog_t* m_command_parameters_dialog = nullptr;
  bool m_send_descriptor_on_connect = false;
  ImportReportDescriptorDialog_t* m_import_dialog = nullptr;
  std::unique_ptr<HIDReportBasedFWUpdater_t> m_updater;
  std::unique_ptr<FirmwareImage_t> m_image;
  HIDFirmwareUpdatePlan_t m_plan;
  QTimer* m_update_timer = nullptr;
  int32 m_list_top = 0;
  int32 m_controls_width = 0;
};

// The window factory of the HID kind.
void RegisterHIDProfileWindows();
