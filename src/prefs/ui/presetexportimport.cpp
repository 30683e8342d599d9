// Export and import of device preset files, with their file dialogs and boxes.
// Importing only records what a file names: nothing it names is run or loaded.
#include <string>
#include <vector>

#include "prefs/btprefs.h"
#include "prefs/presetfile.h"
#include "prefs/ui/presetdialogs.h"
#include "win32support/ui/filedialogs.h"
#include "win32support/ui/mdiapplication.h"
#include "win32support/usererrorsupport.h"

namespace {

// Moves device presets between the preferences and a preset file the user picks. Export collects
// the selected presets in a container beside a version item and writes it only if at least one
// preset went in. Import reads the file, prepares each preset with the file's folder and adds it
// to the preferences. Both remember the folder only after the file was written or read
// successfully; a cancelled dialog ends them silently, a negative status with an error box.
constexpr const char* cPresetFilter = "Device Config Preset Files (*.hwp)|*.hwp||";
constexpr uint32 cItemVersion = 'vers';
constexpr uint32 cItemPresets = 'dcps';

void* MainFrame() {
  MDIApplication_t* app = MDIApplication_t::Singleton();
  return app != nullptr ? (void*)app->MainFrameWindowHandle() : nullptr;
}

void ShowFileError(const char* caption, const char* action, const std::string& path, status_t status) {
  std::string text = std::string(action) + "\"" + path + "\" failed.  Error: ";
  std::string status_text;
  GetStatusText("", status, status_text);
  text += status_text;
  ShowMessageBox(nullptr, caption, text.c_str(), eMBI_error, eMBB_ok);
}

}  // namespace

bool BTPrefs_t::SelectPresetsForExport(DataContainer_t& container, const char* folder) {
  std::vector<std::string> names;
  const int32 count = CountDeviceConfigPresets();
  for (int32 i = 0; i < count; ++i) {
    std::string name;
    GetDeviceConfigPresetName(i, name);
    names.push_back(name);
  }
  PresetSelectDialog_t dialog(names);
  // OK with nothing selected is treated like Cancel.
  if (!dialog.Run() || names.empty()) return false;
  DevicePreset_t preset;
  for (int32 i = 0; i < count; ++i) {
    // An entry that does not load is skipped, so a chosen name can still be absent from the
    // container.
    if (!preset.Load(*this, cItemPresets, i)) continue;
    const std::string name = preset.Name() != nullptr ? preset.Name() : "";
    bool chosen = false;
    // The dialog hands back names, not indexes, so presets that share a chosen name are all
    // exported.
    for (const std::string& n : names) chosen = chosen || n == name;
    if (!chosen) continue;
    // Must precede Save, or the container would receive the paths as they were loaded.
    if (folder != nullptr && *folder != 0) preset.MakePathsRelativeToPresetFile(folder);
    preset.Save(container, cItemPresets, -1, false);
  }
  // Counts the presets really stored; the version item alone does not make a file worth writing.
  return container.CountDTCN(cItemPresets) != 0;
}

void BTPrefs_t::ExportDeviceConfigPresets() {
  std::string path;
  if (!ShowFileDialog(false, MainFrame(), "hwp", GetPresetFolder(), nullptr, cPresetFilter, path)) return;
  const std::string folder = PresetFileFolder(path.c_str());
  DataContainer_t container;
  container.SetUINT8(cItemVersion, cPresetFileVersion, 0);
  if (!SelectPresetsForExport(container, folder.c_str())) return;
  status_t status = WritePresetFile(path.c_str(), container);
  if (status < 0) {
    ShowFileError("Export File Error", "Writing the device configuration preset file", path, status);
    return;
  }
  if (!folder.empty()) SetPresetFolder(folder.c_str());
}

void BTPrefs_t::ImportDeviceConfigPresets(void* window) {
  std::string path;
  if (!ShowFileDialog(true, MainFrame(), "hwp", GetPresetFolder(), nullptr, cPresetFilter, path)) return;
  const std::string folder = PresetFileFolder(path.c_str());
  PresetFileContents_t contents;
  // Messages from the reader appear in boxes of their own while it runs; a negative status adds
  // one more afterwards.
  status_t status = ReadPresetFile(path.c_str(), contents, [](const std::string& message) {
    ShowMessageBox(nullptr, "Import File Error", message.c_str(), eMBI_error, eMBB_ok);
  });
  if (status < 0) {
    ShowFileError("Import File Error", "Reading the device configuration preset file", path, status);
    return;
  }
  for (size_t i = 0; i < contents.presets.size(); ++i) {
    DevicePreset_t& preset = contents.presets[i];
    PrepareImportedPreset(preset, contents, folder.c_str());
    // The index follows the file's order: the first preset is passed with 0, the second with 1.
    AddDeviceConfigPreset(preset, (int32)i);
  }
  if (!folder.empty()) SetPresetFolder(folder.c_str());
  std::string first;
  GetDeviceConfigPresetName(0, first);
  RefreshDevicePresetMenus(window, first.c_str());
  // Saving comes last, after the presets and the folder have been set. It also happens when the
  // file held no presets.
  SavePreferences();
}
