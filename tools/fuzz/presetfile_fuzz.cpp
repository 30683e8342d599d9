// libFuzzer target for preset files (.hwp): any bytes as a file's content,
// read as text or, with the binary header, as a container of presets. Every
// preset read that a text file can hold is written as text again and must
// read back as one whole block.
// Any assertion is a failure here; AddressSanitizer reports any read past the
// bytes (the reader gets exactly them, with no terminator after).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzzsupport.h"
#include "prefs/presetfile.h"

namespace {
using fuzz::Check;

// Paths a preset file holds as they are (a binary file may hold others: with
// a drive letter, or '\\' separators that the reader turns into '/').
bool PathsAsAFileHoldsThem(const DevicePreset_t& p) {
  const char* paths[] = {p.StoredMinidriverPath('mUSB'), p.StoredMinidriverPath('mNET'), p.StoredMinidriverPath('mSDI'),
                         p.StoredMinidriverPath('mUPR'), p.StoredMinidriverPath('mUAR'), p.FirmwarePath(),
                         p.ConfigPath()};
  for (const char* path : paths) {
    if (path == nullptr) continue;
    std::string normal = path;
    if (!NormalizePresetFilePath(normal) || normal != path) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = false;
  if (!installed) {
    SetAssertObserver(fuzz::AbortOnAssertion);
    installed = true;
  }
  if (size == 0 || size > 1000000) return 0;
  std::unique_ptr<char[]> bytes(new char[size]);
  memcpy(bytes.get(), data, size);
  PresetFileContents_t contents;
  status_t status = ParsePresetFileBytes(bytes.get(), (int32)size, contents, [](const std::string& message) {
    Check(message.size() <= 511);
  });
  if (status < 0) {
    Check(contents.presets.empty());
    return 0;
  }
  Check(!contents.presets.empty());
  for (DevicePreset_t& preset : contents.presets) {
    PrepareImportedPreset(preset, contents, "/fuzz");
    std::string text;
    preset.FormatText(text);
    if (!preset.IsWritableAsText() || !PathsAsAFileHoldsThem(preset)) continue;
    // Values out of a key's range read back as the template's, so only the
    // structure must survive: the block reads back whole.
    std::unique_ptr<char[]> copy(new char[text.size()]);
    memcpy(copy.get(), text.data(), text.size());
    DevicePreset_t again;
    Check(again.ParseText(copy.get(), (int32)text.size(), false, nullptr) == (int32)text.size() - 4);
  }
  return 0;
}
