#pragma once
// The HCI control window: the tool window through which a user drives one
// transport interactively. It lists the commands of the HCI definitions
// section by section, switches the transport between HCI and idle, offers the
// serial and network line controls, opens the command parameters dialog of
// the chosen command (or sends a command without parameters at once), and
// answers the controller's requests through the reply dialogs and the inquiry
// results window.
#include <string>

#include "btapp/appserverlink.h"
#include "btapp/btoolwindow.h"
#include "hcicontrolwindow/hcicontrolrules.h"
#include "hcidefdb/ui/commandparametersservices.h"

class CommandParametersDialog_t;
class HCICommandInfo_t;
class InquiryResultsWindow_t;

enum : int {
  kHCW_active_check = 100,
  kHCW_sections_combo = 101,
  kHCW_hold_check = 102,
  kHCW_reset_button = 103,
  kHCW_arm_check = 104,
  kHCW_packet_type_8_check = 105,
  kHCW_command_list = 106,
};

// The reply dialog slots.
enum ReplySlot_t : int {
  eRS_connection = 0,
  eRS_pin_code,
  eRS_link_key,
  eRS_io_capability,
  eRS_user_confirmation,
  eRS_user_passkey,
  eRS_remote_oob,
  eRS_count,
};

class HCIControlWindow_t : public HCIControlWindowBase_t,
                           public CommandParametersDialogOwner_t,
                           public CommandParametersSender_t {
 public:
  HCIControlWindow_t(const char* transport, const char* features);
  ~HCIControlWindow_t() override;

  // ---- What the application and the registrar call -------------------------------
  void TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) override;
  void SaveState() override;
  void ShowAutoDialog(uint32 kind, const uint8* event, int32 length) override;
  void SendSleepRequest() override;
  void ClickOnTransportCheckBox() override;

  // Opens the named command: its parameters dialog, or sends it at once.
  void OpenCommand(const char* command_name);
  void SelectSection(int index);

  // ---- Callbacks of the reply dialogs and the inquiry results window ------------------
  void AuthReplyChosen(const char* command_name, const uint8* bd_addr);
  void AuthDialogClosed(const char* command_name);
  void ConnectionReplyChosen(bool reject, bool synchronous, const uint8* bd_addr);
  void ConnectionDialogClosed();
  void InquiryResultsWindowClosed();

  // ---- Command parameters dialog -----------------------------------------------------
  // 'chch' of the transport: the open dialog refills its connection handle
  // boxes.
  void HandleNotification(const AsynchMessage_t& message) override;
  void CommandParametersDialogClosed(CommandParametersDialog_t* dialog) override;
  void SendHCICommand(const char* transport, const BTProtocolContainer_t& parameters) override;
  void SendHCICommandPTI8(const char* transport, const BTProtocolContainer_t& parameters) override;
  void SendDiagCommand(const char* transport, const BTProtocolContainer_t& parameters) override {}
  ParameterMemory_t* LockParameterPrefs() override { return AppLink().LockParameterPrefs(); }
  void UnlockParameterPrefs() override { AppLink().UnlockParameterPrefs(); }

  // ---- Window operations -----------------------------------------------------------------
  bool PreTranslateMessage(WindowHandle_t window, QEvent* event) override;
  void OnResize(const Rect_t& frame, const Rect_t& interior) override;
  void OnActivate(bool activate) override;
  bool OnButtonClicked(WindowHandle_t control, int id) override;
  bool OnSelectionChanged(WindowHandle_t control, int id, int index) override;
  bool OnDoubleClicked(WindowHandle_t control, int id, int index) override;

  // ---- For the tests -----------------------------------------------------------------------
  bool HCIActive() const { return m_hci_active; }
  int NumSections() const { return (int)m_sections.size(); }
  const CommandSection_t& Section(int index) const { return m_sections[(size_t)index]; }
  int CurrentSection() const { return m_current_section; }
  WindowHandle_t Control(int id) const;
  CommandParametersDialog_t* ParametersDialog() const { return m_command_parameters_dialog; }
  MDIChildWindow_t* ReplyDialog(ReplySlot_t slot) const { return m_reply_dialogs[slot]; }
  InquiryResultsWindow_t* InquiryResults() const { return m_inquiry_results; }
  const std::string& SearchText() const { return m_search; }

 private:
  static CreateInfo_t MakeInfo(const char* transport);
  void OpenSelectedCommand();
  bool HandleListKey(QEvent* event);
  void ClearSearch() { m_search.clear(); }
  std::vector<std::string> ListItems();

  bool m_hci_active = false;
  WindowHandle_t m_active_button_handle = nullptr;
  WindowHandle_t m_sections_combo = nullptr;
  int32 m_sections_natural_width = 0;
  WindowHandle_t m_hold_check = nullptr;
  WindowHandle_t m_reset_button = nullptr;
  WindowHandle_t m_arm_check = nullptr;
  WindowHandle_t m_packet_type_8_check = nullptr;
  WindowHandle_t m_command_list = nullptr;
  std::vector<CommandSection_t> m_sections;
  int m_current_section = -1;
  std::string m_search;
  uint64 m_last_search_key_us = 0;
  bool m_section_remembered = false;
  CommandParametersDialog_t* m_command_parameters_dialog = nullptr;
  MDIChildWindow_t* m_reply_dialogs[eRS_count] = {};
  InquiryResultsWindow_t* m_inquiry_results = nullptr;
  bool m_creating_inquiry_results = false;
  std::vector<std::vector<uint8>> m_pending_inquiry_events;
};

// Registers the HCI control window with the application (kind 0) and the
// inquiry results window's menu command.
void RegisterHCIControlWindows();
// Whether the last command opened in any HCI control window was
// "Enhanced_Setup_Synchronous_Connection".
bool LastCommandWasEnhancedSetupSynchronous();
