// The chip-name dialog of the HCI documentation.
#include "win32support/ui/chipnamedialog.h"

#include <cstring>
#include <string>

#include "win32support/ui/mdiapplication.h"

namespace {

inline constexpr int kOkId = 1;  // IDOK

const DialogItemTemplate_t kHCIDocItems[] = {
    {"BUTTON", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 133, 6, 50, 14, kOkId},
    {"BUTTON", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 133, 24, 50, 14, 2},
    {"STATIC", "Chip:", 0, 0, 7, 9, 17, 8, -1},
    {"EDIT", nullptr, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 30, 6, 89, 14, kHCIDocChipEditId},
};

const DialogTemplate_t kHCIDocTemplate = {
    "Generate HCI Documentation", 190, 45, "MS Sans Serif", 8, kHCIDocItems,
    (int)(sizeof kHCIDocItems / sizeof kHCIDocItems[0]),
};

}  // namespace

void RegisterHCIDocDialogTemplate() {
  if (FindDialogTemplate(kHCIDocDialogId) != &kHCIDocTemplate) RegisterDialogTemplate(kHCIDocDialogId, &kHCIDocTemplate);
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
                                           app ? app->MainFrameWindowHandle() : nullptr, kHCIDocDialogId);
  return result == kOkId ? m_chip_name : nullptr;
}

void HCIDocDialog_t::InitDialog() { FocusAndSelect(GetDlgItem(m_dialog_handle, kHCIDocChipEditId), 0, -1); }

bool HCIDocDialog_t::OnOK() {
  std::string text;
  GetControlText(GetDlgItem(m_dialog_handle, kHCIDocChipEditId), text);
  const char* refusal = m_check != nullptr ? m_check(text.c_str()) : nullptr;
  if (refusal != nullptr) {
    ShowMessageBox(m_dialog_handle, "Invalid Chip Name", refusal, eMBI_error, eMBB_ok);
    return false;
  }
  char* name = new char[text.size() + 1];
  std::memcpy(name, text.c_str(), text.size() + 1);
  delete[] m_chip_name;
  m_chip_name = name;
  return true;
}
