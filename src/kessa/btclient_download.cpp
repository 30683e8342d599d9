// The download requests of a script: 'dnld' with the parameter hash (the
// defaults older scripts rely on added, the file members made absolute),
// 'abtd', and the six manual operations of a device in manual standby.
#include <cstring>
#include <string>

#include "kessa/btclient.h"
#include "win32support/stringformat.h"

namespace {

// The file members of a download request, made absolute in this order.
constexpr const char* c_download_file_members[] = {"Minidriver",   "Firmware_Image", "Config_Image",
                                                   "Source_Image", "Release_Image",  "Burn_Image"};
// A minidriver named in the minidriver folder goes as the script gives it.
constexpr const char c_minidriver_folder_prefix[] = "[MINIDRIVERS]\\";

}  // namespace

// Older scripts give a configuration with a fixed header and no read/write
// mode: they mean the 8051 raw-byte boot code, and the vacant space of their
// remote devices.
void AddOlderScriptDownloadDefaults(BTProtocolContainer_t& parameters, std::string& notice) {
  notice.clear();
  uint32 value = 0;
  bool has_int = false, is_signed = false;
  if (parameters.FindParameterIndex("Config_Image") < 0) return;
  parameters.FindParameterValue("Include_Fixed_Header", value, has_int, is_signed);
  if (!has_int || value == 0) return;
  if (parameters.FindParameterIndex("Read_Write_Mode") >= 0) return;
  parameters.AddStringParameter("Read_Write_Mode", "8051 raw bytes");
  if (parameters.FindParameterIndex("VS_Length") >= 0) return;
  has_int = false;
  parameters.FindParameterValue("Remote_Device_Count", value, has_int, is_signed);
  if (!has_int || is_signed || value > 8) return;
  const uint32 vs_length = 26 * value + 16;
  parameters.AddIntParameter("VS_Length", vs_length, false);
  notice = Format(
      "Explicit inclusion of the 'Read_Write_Mode' parameter and use of the\n'VS_Length' parameter for 8051 "
      "downloads is now\nencouraged.  For backward compatibility, assuming '8051 raw bytes' and\n'VS_Length' = %d\n\n",
      (int)vs_length);
}

status_t InitiateDownloadRequest(BTClient_t& client, const char* transport, const BTProtocolContainer_t& parameters) {
  BTCommandContainer_t request(parameters);
  for (const char* member : c_download_file_members) {
    const char* path = request.FindStringParameterValue(member);
    if (path == nullptr) continue;
    if (std::strcmp(member, "Minidriver") == 0 &&
        std::strncmp(path, c_minidriver_folder_prefix, sizeof(c_minidriver_folder_prefix) - 1) == 0)
      continue;
    std::string absolute;
    const status_t status = MakeAbsolutePath(path, absolute);
    if (!success(status)) return status;
    request.SetStringParameterValue(member, absolute.c_str());
  }
  return client.Request(transport, 'dnld', request);
}

status_t ManualDownloadRequest(BTClient_t& client, const char* transport, uint32 code, const int64* numbers,
                               int32 count, const char* text_name, const char* text) {
  static const char* const names[] = {"Bank", "Address", "Length"};
  static const int64 limits[] = {256, 65536, 256};
  BTCommandContainer_t request;
  for (int32 i = 0; i < count; ++i) {
    if (numbers[i] < 0 || numbers[i] >= limits[i]) return eSTAT_value_out_of_bounds;
    request.AddIntParameter(names[i], (uint32)numbers[i], false);
  }
  if (text_name != nullptr) request.AddStringParameter(text_name, text != nullptr ? text : "");
  return client.Request(transport, code, request);
}
