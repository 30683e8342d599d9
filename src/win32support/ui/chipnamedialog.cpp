// The chip-name dialog of the HCI documentation.
#include "win32support/ui/chipnamedialog.h"

#include <cstring>
#include <string>

#include "win32support/ui/mdiapplication.h"

namespace {

// Asks for a chip name and keeps the dialog open until the caller's check accepts it or the user
// cancels. Run registers the template and runs the modal loop; OnOK reads the edit field, applies
// the check and stores an owned copy, which Run returns.
inline constexpr int cOkId = 1;  // IDOK

const DialogItemTemplate_t cHCIDocItems[] = {
    {"BUTTON", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 133, 6, 50, 14, cOkId},
    {"BUTTON", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 133, 24, 50, 14, 2},
    {"STATIC", "Chip:", 0, 0, 7, 9, 17, 8, -1},
    {"EDIT", nullptr, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 30, 6, 89, 14, cHCIDocChipEditId},
};

const DialogTemplate_t cHCIDocTemplate = {
    "Generate HCI Documentation", 190, 45, "MS Sans Serif", 8, cHCIDocItems,
    (int)(sizeof cHCIDocItems / sizeof cHCIDocItems[0]),
};

}  // namespace

void RegisterHCIDocDialogTemplate() {
  if (FindDialogTemplate(cHCIDocDialogId) != &cHCIDocTemplate) RegisterDialogTemplate(cHCIDocDialogId, &cHCIDocTemplate);
}

HCIDocDialog_t::HCIDocDialog_t(ChipNameCheck_t check) : m_check(check) {}

HCIDocDialog_t::~HCIDocDialog_t() {
  delete[] m_chip_name;
  m_chip_name = nullptr;
}

const char* HCIDocDialog_t::Run() {
  RegisterHCIDocDialogTemplate();
  MDIApplication_t* app = MDIApplication_t::Singleton();
  const uint16 result = ModalDialog_t::Run(app ? (void*)app->InstanceHandle() : nullptr,
                                           app ? app->MainFrameWindowHandle() : nullptr, cHCIDocDialogId);
  // A name accepted in an earlier run stays in m_chip_name, so the result decides whether it is
  // returned; Cancel gives null even then.
  return result == cOkId ? m_chip_name : nullptr;
}

void HCIDocDialog_t::InitDialog() { FocusAndSelect(GetDlgItem(m_dialog_handle, cHCIDocChipEditId), 0, -1); }

bool HCIDocDialog_t::OnOK() {
  std::string text;
  GetControlText(GetDlgItem(m_dialog_handle, cHCIDocChipEditId), text);
  // Without a check function every name is accepted, the empty one included.
  const char* refusal = m_check != nullptr ? m_check(text.c_str()) : nullptr;
  if (refusal != nullptr) {
    ShowMessageBox(m_dialog_handle, "Invalid Chip Name", refusal, eMBI_error, eMBB_ok);
    return false;
  }
  // The copy includes the terminator and is complete before the old name is freed, so a failed
  // allocation leaves the old name intact.
  char* name = new char[text.size() + 1];
  std::memcpy(name, text.c_str(), text.size() + 1);
  delete[] m_chip_name;
  m_chip_name = name;
  return true;
}
