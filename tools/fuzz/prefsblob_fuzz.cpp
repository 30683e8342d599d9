// libFuzzer target for the stored preference blob: any bytes as the "Prefs"
// value. They go through the same refusal as a stored blob, then through the
// accessors that read nested records (presets, HCI download parameters,
// per-transport lists) with names taken from the blob itself. Any assertion is
// a failure here: a blob the user's store holds must never raise one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzsupport.h"
#include "prefs/btprefs.h"

namespace {

using fuzz::Check;

int g_frame;
bool Interior(void*, Rect_t* out) {
  *out = Rect_t{0, 0, 999, 699};
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = false;
  if (!installed) {
    SetAssertObserver(fuzz::AbortOnAssertion);
    gPRIVATE_prefs_interior_window_handle = &g_frame;
    SetPrefsInteriorRectGetter(Interior);
    installed = true;
  }
  if (size > 1 << 20) return 0;
  BTPrefs_t prefs;
  const bool taken = prefs.LoadFromBytes(data, (int32)size);
  if (!taken) Check(prefs.DataSize() == 0);
  Check(!prefs.UsedTransports().empty());
  for (const std::string& transport : prefs.UsedTransports()) {
    prefs.GetHCIControlWindowRect(transport.c_str());
    prefs.GetThroughputTxDataFile(transport.c_str());
    prefs.GetSCORxSaveFile(transport.c_str());
    HCIDownloadParams_t params;
    prefs.GetHCIDownloadParams(transport.c_str(), params);
    params.GetBD_ADDR();
    params.GetWriteVerifyMode();
    DevicePreset_t preset;
    prefs.GetDownloadWindowPreset(transport.c_str(), preset);
    std::string text;
    preset.FormatText(text);
  }
  prefs.GetLogWindowRect();
  int32 count = 0;
  prefs.GetManualDownloadWriteData(count);
  Check(count >= 0 && count <= 255);
  prefs.IsParameterShownInHex("BD_ADDR");
  prefs.SetParameterShownInHex("BD_ADDR", true);

  // The preset list only when the blob brings one: adding the catalogue is
  // the same for every input and slow.
  if (prefs.CountBOOL('dcpi') != 0 && prefs.GetBOOL('dcpi', 0)) {
    const int32 presets = prefs.CountDeviceConfigPresets();
    for (int32 i = 0; i < presets && i < 16; ++i) {
      std::string name;
      prefs.GetDeviceConfigPresetName(i, name);
      DevicePreset_t preset;
      prefs.GetDeviceConfigPreset(name.c_str(), preset);
      std::string text;
      preset.FormatText(text);
      // The text of a stored preset goes through the reader too (its paths
      // may be ones a file cannot hold, so only the reading is exercised).
      DevicePreset_t again;
      again.ParseText(text.data(), (int32)text.size(), false, nullptr);
    }
  }
  prefs.SaveUsedTransports();
  return 0;
}
