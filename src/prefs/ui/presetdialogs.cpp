// The preset dialogs.
#include "prefs/ui/presetdialogs.h"

#include <cstdio>
#include <cstring>

#include "prefs/btprefs.h"
#include "win32support/ui/mdiapplication.h"

namespace {

// Describes two modal dialogs as static templates and turns what the user selects or types into a
// result for the caller. Each Run registers the templates, shows its dialog and compares the
// returned id with cOkId. InitDialog fills the controls from data stored beforehand, and OnOK
// reads them back while they still exist, leaving the answer in the caller's vector or in a
// member. An OnOK that returns false keeps the dialog open, which is why the name checks are made
// there.
inline constexpr int cOkId = 1;
inline constexpr int cCancelId = 2;

// The list has no LBS_SORT, so the names stay in the order in which they are added.
const DialogItemTemplate_t cSelectItems[] = {
    {"LISTBOX", nullptr, LBS_MULTIPLESEL | WS_BORDER | WS_TABSTOP, 0, 7, 7, 186, 120, cPresetSelectListId},
    {"BUTTON", "Select all", BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 132, 60, 14, cPresetSelectAllId},
    {"BUTTON", "Deselect all", BS_PUSHBUTTON | WS_TABSTOP, 0, 72, 132, 60, 14, cPresetDeselectAllId},
    {"BUTTON", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 200, 7, 50, 14, cOkId},
    {"BUTTON", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 200, 25, 50, 14, cCancelId},
};
const DialogTemplate_t cSelectTemplate = {
    "Select Device Configuration Presets for Export", 257, 153, "MS Sans Serif", 8, cSelectItems,
    (int)(sizeof cSelectItems / sizeof cSelectItems[0]),
};

const DialogItemTemplate_t cSaveItems[] = {
    {"STATIC", "Preset name:", 0, 0, 7, 9, 44, 8, -1},
    {"EDIT", nullptr, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 54, 7, 150, 14, cSaveDevicePresetNameId},
    {"BUTTON", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 212, 7, 50, 14, cOkId},
    {"BUTTON", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 212, 25, 50, 14, cCancelId},
};
const DialogTemplate_t cSaveTemplate = {
    "Save Device Preset", 269, 46, "MS Sans Serif", 8, cSaveItems, (int)(sizeof cSaveItems / sizeof cSaveItems[0]),
};

// Returns the id that ended the dialog. Without an application object both handles are passed as
// null.
uint16 RunOverMainFrame(ModalDialog_t& dialog, uint16 id) {
  MDIApplication_t* app = MDIApplication_t::Singleton();
  return dialog.Run(app ? (void*)app->InstanceHandle() : nullptr, app ? app->MainFrameWindowHandle() : nullptr, id);
}

}  // namespace

void RegisterPresetDialogTemplates() {
  // Compares template addresses, so a repeated Run registers nothing again, while another template
  // found under the same id still leads to a registration.
  if (FindDialogTemplate(cPresetSelectDialogId) != &cSelectTemplate)
    RegisterDialogTemplate(cPresetSelectDialogId, &cSelectTemplate);
  if (FindDialogTemplate(cSaveDevicePresetDialogId) != &cSaveTemplate)
    RegisterDialogTemplate(cSaveDevicePresetDialogId, &cSaveTemplate);
}

// ---- Dialog 1040 -----------------------------------------------------------------

PresetSelectDialog_t::PresetSelectDialog_t(std::vector<std::string>& names) : m_names(names) {}
PresetSelectDialog_t::~PresetSelectDialog_t() = default;

// True means OnOK has already cut the caller's vector down, possibly to nothing, as OK is accepted
// without a selection. After Cancel the vector is unchanged.
bool PresetSelectDialog_t::Run() {
  RegisterPresetDialogTemplates();
  return RunOverMainFrame(*this, cPresetSelectDialogId) == cOkId;
}

void PresetSelectDialog_t::InitDialog() {
  WindowHandle_t list = GetDlgItem(m_dialog_handle, cPresetSelectListId);
  for (const std::string& name : m_names) ListBoxAddString(list, name.c_str(), -1);
}

bool PresetSelectDialog_t::OnButtonClicked(WindowHandle_t control, uint16 id) {
  // Both buttons share the loop below; any other id is reported as not handled here.
  if (id != cPresetSelectAllId && id != cPresetDeselectAllId) return false;
  WindowHandle_t list = GetDlgItem(m_dialog_handle, cPresetSelectListId);
  const int count = ListBoxGetCount(list);
  for (int i = 0; i < count; ++i) {
    if (id == cPresetSelectAllId)
      ListBoxSelectItem(list, i);
    else
      ListBoxDeselectItem(list, i);
  }
  return true;
}

bool PresetSelectDialog_t::OnOK() {
  WindowHandle_t list = GetDlgItem(m_dialog_handle, cPresetSelectListId);
  std::vector<std::string> selected;
  const int count = ListBoxGetCount(list);
  for (int i = 0; i < count; ++i) {
    if (!ListBoxIsItemSelected(list, i)) continue;
    std::string text;
    ListBoxGetItemText(list, i, text);
    selected.push_back(text);
  }
  // Walking the original names instead of the selected texts keeps the caller's order. Matching is
  // by text alone: with A, B, A offered and only the first A selected, both A entries are kept.
  std::vector<std::string> kept;
  for (const std::string& name : m_names) {
    for (const std::string& s : selected) {
      if (s == name) {
        kept.push_back(name);
        break;
      }
    }
  }
  m_names = std::move(kept);
  return true;
}

// ---- Dialog 1030 -----------------------------------------------------------------

SaveDevicePresetDialog_t::SaveDevicePresetDialog_t(BTPrefs_t& prefs) : m_prefs(prefs) {}
SaveDevicePresetDialog_t::~SaveDevicePresetDialog_t() { delete[] m_name; }

// The returned pointer is good until the next OnOK or the dialog's destruction, so a caller that
// needs the name longer must copy it. A null proposal counts as empty.
const char* SaveDevicePresetDialog_t::Run(const char* proposed_name) {
  RegisterPresetDialogTemplates();
  m_proposed = proposed_name != nullptr ? proposed_name : "";
  return RunOverMainFrame(*this, cSaveDevicePresetDialogId) == cOkId ? m_name : nullptr;
}

void SaveDevicePresetDialog_t::InitDialog() {
  WindowHandle_t edit = GetDlgItem(m_dialog_handle, cSaveDevicePresetNameId);
  if (!m_proposed.empty()) SetControlText(edit, m_proposed.c_str());
  // The range 0 to -1 selects the whole text, so typing replaces the proposed name.
  FocusAndSelect(edit, 0, -1);
}

bool SaveDevicePresetDialog_t::OnOK() {
  // Drops the answer of an earlier run first. Setting null matters because the checks below can
  // return early, and the destructor would otherwise delete the same array again.
  delete[] m_name;
  m_name = nullptr;
  std::string text;
  GetControlText(GetDlgItem(m_dialog_handle, cSaveDevicePresetNameId), text);
  if (text.empty()) {
    ShowMessageBox(nullptr, "Invalid Preset Name", "No device configuration preset name has been entered.",
                   eMBI_error, eMBB_ok);
    return false;
  }
  if (text.find('"') != std::string::npos) {
    // A preset file holds names between double quotes: such a name could be
    // saved but never read back.
    ShowMessageBox(nullptr, "Invalid Preset Name", "A device configuration preset name cannot hold a double quote.",
                   eMBI_error, eMBB_ok);
    return false;
  }
  DevicePreset_t existing;
  // Only the return value is used: it tells whether the name is taken.
  if (m_prefs.GetDeviceConfigPreset(text.c_str(), existing)) {
    char question[600];
    // A very long name is cut to fit the question; text itself stays whole for the copy below.
    snprintf(question, sizeof question, "A preset named \"%s\" already exists.  Overwrite it?", text.c_str());
    if (ShowMessageBox(nullptr, "Preset Already Exists", question, eMBI_warning, eMBB_yes_no) != eMBA_yes)
      return false;
  }
  // The extra byte holds the terminator: "abc" takes four.
  m_name = new char[text.size() + 1];
  memcpy(m_name, text.c_str(), text.size() + 1);
  return true;
}
