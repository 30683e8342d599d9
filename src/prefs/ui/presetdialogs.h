#pragma once
// The two preset dialogs: the choice of presets to export (dialog 1040,
// "Select Device Configuration Presets for Export") and the name of a preset
// to save (dialog 1030, "Save Device Preset"). Both run modally over the main
// window.
#include <string>
#include <vector>

#include "win32support/ui/modaldialog.h"

class BTPrefs_t;

inline constexpr uint16 cPresetSelectDialogId = 1040;
inline constexpr int cPresetSelectListId = 1041;
inline constexpr int cPresetSelectAllId = 1042;
inline constexpr int cPresetDeselectAllId = 1043;
inline constexpr uint16 cSaveDevicePresetDialogId = 1030;
inline constexpr int cSaveDevicePresetNameId = 1031;

class PresetSelectDialog_t : public ModalDialog_t {
 public:
  // The names to offer, in order; on OK only the selected ones are kept.
  explicit PresetSelectDialog_t(std::vector<std::string>& names);
  ~PresetSelectDialog_t() override;

  bool Run();
  void InitDialog() override;
  bool OnOK() override;
  bool OnButtonClicked(WindowHandle_t control, uint16 id) override;

 private:
  std::vector<std::string>& m_names;
};

class SaveDevicePresetDialog_t : public ModalDialog_t {
 public:
  // The list the entered name is checked against.
  explicit SaveDevicePresetDialog_t(BTPrefs_t& prefs);
  ~SaveDevicePresetDialog_t() override;

  // The entered name on OK (owned by the dialog), null on Cancel.
  const char* Run(const char* proposed_name);
  void InitDialog() override;
  // An empty name, or one holding a double quote (a preset file could not
  // hold it), keeps the dialog open with an error box; an existing name asks
  // before it is overwritten.
  bool OnOK() override;

 private:
  BTPrefs_t& m_prefs;
  std::string m_proposed;
  char* m_name = nullptr;
};

// Registers dialogs 1030 and 1040 (done by Run; exposed for tests).
void RegisterPresetDialogTemplates();
