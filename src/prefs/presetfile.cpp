// Preset files: reading either form, writing the text form.
#include "prefs/presetfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "win32support/bufferedfile.h"
#include "win32support/byteorder.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

namespace {

constexpr uint32 cItemVersion = 'vers';
constexpr uint32 cItemPresets = 'dcps';

// The first item header of a binary preset file: 'vers', '_UI8', 1, 1, 1.
bool IsBinaryHeader(const char* data, int32 size) {
  // The size must be checked before the five reads below, which cover bytes 0 to 19.
  if (size < DataContainer_t::cNameHeaderSize) return false;
  const uint8* p = (const uint8*)data;
  return ReadUINT32LittleEndian(p) == cItemVersion && ReadUINT32LittleEndian(p + 4) == DataContainer_t::eDCT_UINT8 &&
         ReadUINT32LittleEndian(p + 8) == 1 && ReadUINT32LittleEndian(p + 12) == 1 &&
         ReadUINT32LittleEndian(p + 16) == 1;
}

status_t ParseBinary(const char* data, int32 size, PresetFileContents_t& out) {
  DataContainer_t file;
  if (!file.Set(data, size) || !file.Validate()) {
    LogDebugMessage("Preset file: the binary form is not a well-formed container\n");
    return eSTAT_incorrect_file_type;
  }
  // Checked before the version is read, so that GetUINT8 is asked only for an item that exists.
  if (file.CountUINT8(cItemVersion) == 0 || file.CountDTCN(cItemPresets) == 0) return eSTAT_incorrect_file_type;
  const uint8 version = file.GetUINT8(cItemVersion, 0);
  if (version != cPresetFileVersion && (version < 5 || version > 10)) return eSTAT_incorrect_file_version;
  out.binary = true;
  // Of the versions accepted by range, 5 to 8 are marked for PrepareImportedPreset to upgrade,
  // while 9 and 10 are taken as they are.
  out.upgrade = version < 9;
  const int32 count = file.CountDTCN(cItemPresets);
  for (int32 i = 0; i < count; ++i) {
    DevicePreset_t preset;
    if (!preset.Load(file, cItemPresets, i)) return eSTAT_incorrect_file_type;
    out.presets.push_back(preset);
  }
  return 0;
}

}  // namespace

// The binary header is tried first; anything else is parsed as text. The contents of out count
// only when the status is 0.
status_t ParsePresetFileBytes(const char* data, int32 size, PresetFileContents_t& out,
                              const PresetFileMessage_t& message) {
  out = PresetFileContents_t();
  if (data == nullptr || size <= 0) return eSTAT_incorrect_file_type;
  if (IsBinaryHeader(data, size)) return ParseBinary(data, size, out);

  int32 pos = 0;
  std::string text;
  for (;;) {
    DevicePreset_t preset;
    // A positive result is the number of bytes used, 0 means no further preset and a negative
    // value is an error. Results of 120 and 180 move pos to 120 and then 300, where the next
    // preset is looked for.
    int32 result = preset.ParseText(data + pos, size - pos, false, &text);
    // Passed on before the result is examined, so the message about a failing preset still reaches
    // the caller.
    if (!text.empty() && message) message(text);
    if (result < 0) {
      out.presets.clear();
      return result;
    }
    if (result == 0) break;
    out.presets.push_back(preset);
    pos += result;
  }
  // Text in which no preset was found is refused, not reported as an empty success.
  if (out.presets.empty()) return eSTAT_incorrect_file_type;
  return 0;
}

status_t ReadPresetFile(const char* path, PresetFileContents_t& out, const PresetFileMessage_t& message) {
  out = PresetFileContents_t();
  struct stat info;
  if (path == nullptr || ::stat(path, &info) != 0) return ConvertErrnoToStatus();
  if (!S_ISREG(info.st_mode)) return eSTAT_not_regular_file;
  if (info.st_size < cPresetFileMinSize || info.st_size > cPresetFileMaxSize) return eSTAT_incorrect_file_type;

  BufferedFile_t file(4096);
  status_t status = file.Open(path, eFM_read);
  if (status < 0) return status;
  // The file may have changed since stat: read at most the largest size and one byte more.
  std::string bytes((size_t)cPresetFileMaxSize + 1, '\0');
  int32 total = 0;
  for (;;) {
    int32 got = file.Read(bytes.data() + total, (int32)bytes.size() - total);
    if (got < 0) return got;
    if (got == 0) break;
    total += got;
    // A full buffer means the file exceeds the largest size by at least one byte; the check after
    // the loop then refuses it.
    if (total == (int32)bytes.size()) break;
  }
  file.Close();
  if (total < cPresetFileMinSize || total > cPresetFileMaxSize) return eSTAT_incorrect_file_type;
  return ParsePresetFileBytes(bytes.data(), total, out, message);
}

void PrepareImportedPreset(DevicePreset_t& preset, const PresetFileContents_t& contents, const char* folder) {
  if (folder != nullptr && *folder != 0) preset.ExpandPresetFilePaths(folder);
  if (contents.upgrade) preset.UpgradeOldPreset();
  // Only presets from the binary form get a new address here; those from text keep the one they
  // were read with.
  if (contents.binary) preset.RandomizeBD_ADDR();
}

status_t WritePresetFile(const char* path, const DataContainer_t& presets) {
  if (path == nullptr || *path == 0) return eSTAT_invalid_parameter;
  const int32 count = presets.CountDTCN(cItemPresets);
  // Refuse before anything is written: a preset that could not be read back.
  for (int32 i = 0; i < count; ++i) {
    DevicePreset_t preset;
    std::string offending;
    if (preset.Load(presets, cItemPresets, i) && !preset.IsWritableAsText(&offending)) {
      SetStatusDetail(eSTAT_invalid_parameter,
                      "The preset \"%s\" holds a double quote or a line end in its name or a path: %s",
                      preset.Name() != nullptr ? preset.Name() : "", offending.c_str());
      return eSTAT_invalid_parameter;
    }
  }
  // Placed beside the target so that rename stays within one file system and replaces the old file
  // in one step. Until then the old file is untouched, whatever fails.
  const std::string temporary = std::string(path) + ".tmp";
  BufferedFile_t file(4096);
  status_t status = file.Open(temporary.c_str(), eFM_write);
  if (status < 0) return status;
  for (int32 i = 0; i < count && status >= 0; ++i) {
    DevicePreset_t preset;
    if (preset.Load(presets, cItemPresets, i)) status = preset.WriteText(file);
  }
  // The file is closed even after a failed write, but an error from closing counts only if there
  // was none before.
  status_t closed = file.Close();
  if (status >= 0) status = closed;
  if (status >= 0 && ::rename(temporary.c_str(), path) != 0) status = ConvertErrnoToStatus();
  // Comes after the errno of rename has been converted, because unlink may overwrite it.
  if (status < 0) ::unlink(temporary.c_str());
  return status < 0 ? status : 0;
}

std::string PresetFileFolder(const char* path) {
  if (path == nullptr) return "";
  const char* slash = strrchr(path, '/');
  // "/a/b/x" gives "/a/b". A bare file name and a file directly under the root both give an empty
  // text, for which PrepareImportedPreset leaves the paths unexpanded.
  if (slash == nullptr || slash == path) return "";
  return std::string(path, (size_t)(slash - path));
}
