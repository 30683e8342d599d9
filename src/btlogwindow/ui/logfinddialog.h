#pragma once
// The semi-modal "Find in log window" dialog: one edit box with the text to
// find, OK and Cancel. Its end hands the text (none after Cancel or for an
// empty text) to the owning log window, which then searches.
//
// User-interface thread only.
#include <string>

#include "win32support/ui/mdisemimodaldialog.h"

class BTLogWindow_t;

class LogFindDialog_t : public MDISemiModalDialog_t {
 public:
  LogFindDialog_t(BTLogWindow_t* owner, const char* initial_text);
  ~LogFindDialog_t() override;

  void OnDismiss(uint8 button_index) override;
  WindowHandle_t EditBox() const { return m_edit; }
  // The owner goes first: the dialog then tells nobody of its end.
  void ForgetOwner() { m_owner = nullptr; }

 private:
  static CreateInfo_t Info(BTLogWindow_t* owner);

  BTLogWindow_t* m_owner;
  WindowHandle_t m_edit = nullptr;
  std::string m_result;
  bool m_has_result = false;
};
