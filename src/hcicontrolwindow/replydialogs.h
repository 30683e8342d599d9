#pragma once
// The dialogs that answer a controller's request for a decision: a
// connection request or one of the pairing requests. Each shows who asks and
// offers the two answers as radio buttons named by their HCI commands; OK
// sends nothing itself: the owning HCI control window opens the chosen
// command's parameters dialog with "BD_ADDR" filled in.
#include <string>

#include "win32support/ui/mdisemimodaldialog.h"

class HCIControlWindow_t;

class AuthRequestReplyTypeDialog_t : public MDISemiModalDialog_t {
 public:
  AuthRequestReplyTypeDialog_t(const char* title_prefix, const uint8* bd_addr, const char* reply_command,
                               const char* negative_reply_command, bool reply_preselected, HCIControlWindow_t* owner,
                               const char* extra_text);
  ~AuthRequestReplyTypeDialog_t() override;
  void OnDismiss(uint8 button_index) override;

  WindowHandle_t ReplyButton() const { return m_reply_button; }
  WindowHandle_t NegativeReplyButton() const { return m_negative_button; }
  const std::string& RequestText() const { return m_request_text; }

 private:
  uint8 m_bd_addr[6];
  std::string m_reply_command;
  std::string m_negative_reply_command;
  HCIControlWindow_t* m_hci_owner;
  std::string m_chosen_command;
  WindowHandle_t m_reply_button = nullptr;
  WindowHandle_t m_negative_button = nullptr;
  std::string m_request_text;
};

class PINCodeRequestReplyTypeDialog_t : public AuthRequestReplyTypeDialog_t {
 public:
  PINCodeRequestReplyTypeDialog_t(const uint8* bd_addr, HCIControlWindow_t* owner);
};
class LinkKeyRequestReplyTypeDialog_t : public AuthRequestReplyTypeDialog_t {
 public:
  LinkKeyRequestReplyTypeDialog_t(const uint8* bd_addr, HCIControlWindow_t* owner);
};
class IOCAPRequestReplyTypeDialog_t : public AuthRequestReplyTypeDialog_t {
 public:
  IOCAPRequestReplyTypeDialog_t(const uint8* bd_addr, HCIControlWindow_t* owner);
};
class UserConfirmRequestReplyTypeDialog_t : public AuthRequestReplyTypeDialog_t {
 public:
  UserConfirmRequestReplyTypeDialog_t(const uint8* bd_addr, uint32 numeric_value, HCIControlWindow_t* owner);
};
class UserPasskeyRequestReplyTypeDialog_t : public AuthRequestReplyTypeDialog_t {
 public:
  UserPasskeyRequestReplyTypeDialog_t(const uint8* bd_addr, HCIControlWindow_t* owner);
};
class RemoteOOBDataRequestReplyTypeDialog_t : public AuthRequestReplyTypeDialog_t {
 public:
  RemoteOOBDataRequestReplyTypeDialog_t(const uint8* bd_addr, HCIControlWindow_t* owner);
};

class ConnectionRequestDialog_t : public MDISemiModalDialog_t {
 public:
  // link_type: 0 SCO, 1 ACL, 2 eSCO.
  ConnectionRequestDialog_t(const uint8* bd_addr, uint32 class_of_device, uint8 link_type, HCIControlWindow_t* owner);
  ~ConnectionRequestDialog_t() override;
  void OnDismiss(uint8 button_index) override;

  WindowHandle_t AcceptButton() const { return m_accept_button; }
  WindowHandle_t RejectButton() const { return m_reject_button; }
  const std::string& RequestText() const { return m_request_text; }

 private:
  uint8 m_bd_addr[6];
  bool m_synchronous;
  bool m_chosen = false;
  bool m_reject = false;
  HCIControlWindow_t* m_hci_owner;
  WindowHandle_t m_accept_button = nullptr;
  WindowHandle_t m_reject_button = nullptr;
  std::string m_request_text;
};
