#pragma once
// The base of every tool window that works on one transport: it keeps the
// transport identifier and the feature text it was created with, knows its
// kind (the number of the application's list it is in), and receives what the
// transport sharing registrar fans out to the windows of its transport.
//
// The application creates tool windows through factories that the tool window
// libraries register (BTApp_t::SetToolWindowFactory), so the shell does not
// depend on every window class; each window leaves its list when destroyed.
#include <string>

#include "btapp/transportselectrules.h"
#include "btclientserver/tranprotocol.h"
#include "win32support/asynchmessagetrigger.h"
#include "win32support/ui/mdichildwindow.h"

class BTToolWindow_t : public MDIChildWindow_t {
 public:
  BTToolWindow_t(ToolWindowKind_t kind, const CreateInfo_t& info, const char* transport, const char* features);
  // Leaves the application's list of its kind.
  ~BTToolWindow_t() override;

  ToolWindowKind_t Kind() const { return m_kind; }
  const char* Transport() const { return m_transport.c_str(); }
  // Null when the window has no feature text.
  const char* Features() const { return m_features.empty() ? nullptr : m_features.c_str(); }

  // Every protocol change of the window's transport.
  virtual void TransportProtocolChanged(const TranProtocol_t& protocol, bool uart_rx_held_low) {}
  // Stores the window's settings in the preferences.
  virtual void SaveState() {}
  // A notification of the server for the window's transport (or for every
  // window of the kind) that the window's kind handles; the default ignores it.
  virtual void HandleNotification(const AsynchMessage_t& message) {}
  // A menu command aimed at the focused window (the release and burn image
  // commands of a download window); true when the window took it.
  virtual bool OnToolCommand(uint16 command) { return false; }

 private:
  ToolWindowKind_t m_kind;
  std::string m_transport;
  std::string m_features;
};

// What the application asks of an HCI control window (kind 0) beyond the
// common base.
class HCIControlWindowBase_t : public BTToolWindow_t {
 public:
  using BTToolWindow_t::BTToolWindow_t;
  // An event that needs the user's answer: the reply dialog of the kind.
  virtual void ShowAutoDialog(uint32 kind, const uint8* event, int32 length) = 0;
  // "Transport Sleep".
  virtual void SendSleepRequest() = 0;
  // Sets "HCI protocol active" and acts as if the user had clicked it.
  virtual void ClickOnTransportCheckBox() = 0;
};

// Creates a tool window of a kind on a transport; the window registers itself
// with the transport sharing registrar.
typedef BTToolWindow_t* (*ToolWindowFactory_t)(const char* transport, const char* features);
