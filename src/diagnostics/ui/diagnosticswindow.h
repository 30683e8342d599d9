#pragma once
// The diagnostics window of one transport: one check box per diagnostics
// command that switches events on (its events then reach the packet log), and
// one push button per other command, which opens the command parameters
// dialog or sends the command at once. Like the HCI control window it
// switches its transport between HCI and idle.
#include <vector>

#include "btapp/btoolwindow.h"
#include "hcidefdb/ui/commandparametersservices.h"

class CommandParametersDialog_t;
class HCICommandInfo_t;

enum : int {
  kDGW_active_check = 100,
  kDGW_first_command = 200,
};

class DiagnosticsWindow_t : public BTToolWindow_t,
                            public CommandParametersDialogOwner_t,
                            public CommandParametersSender_t {
 public:
  DiagnosticsWindow_t(const char* transport, const char* features);
  ~DiagnosticsWindow_t() override;

  // ---- What the application and the registrar call ---------------------------------
  void TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) override;
  void SaveState() override;
  // A failed 'edev' of the transport, and the transport leaving HCI ('lvhc').
  void HandleNotification(const AsynchMessage_t& message) override;
  void EnableDiagEventComplete(const char* command_name, status_t status);
  // Posts 'edev' with the enable flag off for every checked event box.
  void DisableCheckedEvents();

  // ---- Command parameters dialog -------------------------------------------------------
  void CommandParametersDialogClosed(CommandParametersDialog_t* dialog) override;
  void SendHCICommand(const char* transport, const BTProtocolContainer_t& parameters) override {}
  void SendHCICommandPTI8(const char* transport, const BTProtocolContainer_t& parameters) override {}
  void SendDiagCommand(const char* transport, const BTProtocolContainer_t& parameters) override;
  ParameterMemory_t* LockParameterPrefs() override { return nullptr; }
  void UnlockParameterPrefs() override {}

  // ---- Window operations ------------------------------------------------------------------
  bool PreTranslateMessage(WindowHandle_t window, QEvent* event) override;
  bool OnButtonClicked(WindowHandle_t control, int id) override;

  // ---- For the tests ------------------------------------------------------------------------
  bool HCIActive() const { return m_hci_active; }
  int CountCommands() const { return (int)m_commands.size(); }
  const HCICommandInfo_t* CommandAt(int index) const { return m_commands[(size_t)index]; }
  WindowHandle_t CommandControl(int index) const { return m_controls[(size_t)index]; }
  WindowHandle_t ActiveCheck() const { return m_active_check; }
  CommandParametersDialog_t* ParametersDialog() const { return m_command_parameters_dialog; }
  static bool RegistersEvents(const HCICommandInfo_t* command);

 private:
  static CreateInfo_t MakeInfo(const char* transport);
  void BuildControls();
  int IndexOfCommand(const char* name) const;
  void PostEnable(const HCICommandInfo_t* command, bool on);

  bool m_hci_active = false;
  WindowHandle_t m_active_check = nullptr;
  CommandParametersDialog_t* m_command_parameters_dialog = nullptr;
  std::vector<const HCICommandInfo_t*> m_commands;
  std::vector<WindowHandle_t> m_controls;
};

// Registers the diagnostics window with the application (kind 1).
void RegisterDiagnosticsWindows();
