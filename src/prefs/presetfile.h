#pragma once
// Whole preset files (.hwp): the text form written and read, and the older
// binary form (a container with 'vers' _UI8 first and the presets as 'dcps'
// DTCN elements) read. The flows with dialogs and boxes are BTPrefs_t's
// ExportDeviceConfigPresets and ImportDeviceConfigPresets (prefs_ui).
#include <functional>
#include <string>
#include <vector>

#include "prefs/devicepreset.h"
#include "win32support/supportdefs.h"

inline constexpr uint8 cPresetFileVersion = 151;
inline constexpr int32 cPresetFileMinSize = 21;
inline constexpr int32 cPresetFileMaxSize = 1000000;

struct PresetFileContents_t {
  std::vector<DevicePreset_t> presets;
  bool binary = false;
  bool upgrade = false;  // a binary file before version 9
};

// A text a reader wants shown to the user (the caller shows a box).
typedef std::function<void(const std::string& message)> PresetFileMessage_t;

// Reads preset-file bytes of either form: 0 and the presets, or
// eSTAT_incorrect_file_type, eSTAT_incorrect_file_version or eSTAT_parse_error.
status_t ParsePresetFileBytes(const char* data, int32 size, PresetFileContents_t& out,
                              const PresetFileMessage_t& message);
// Checks the file (regular, 21 bytes to 1,000,000), reads it and parses it.
status_t ReadPresetFile(const char* path, PresetFileContents_t& out, const PresetFileMessage_t& message);
// What the import does to each preset read, before adding it: the
// "[HWP_FOLDER]" token replaced by the file's folder (when not empty), the
// upgrade of old binary presets, new random low BD_ADDR bytes for binary ones.
void PrepareImportedPreset(DevicePreset_t& preset, const PresetFileContents_t& contents, const char* folder);

// Writes the presets (the 'dcps' elements of the container) as text blocks
// into a temporary file beside the path and renames it over the path; the
// first failure ends the writing, removes the temporary file and is returned.
status_t WritePresetFile(const char* path, const DataContainer_t& presets);

// The folder of a chosen path: the text before its last '/', empty when the
// only '/' is the first character or there is none.
std::string PresetFileFolder(const char* path);
