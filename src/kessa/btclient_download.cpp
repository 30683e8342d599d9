// The download requests of a script: 'dnld' with the parameter hash (the
// defaults older scripts rely on added, the file members made absolute),
// 'abtd', and the six manual operations of a device in manual standby; and
// the older scripts' defaults of the burn-image request, which follow the
// download's.
#include <string>

#include "kessa/btclient.h"
#include "win32support/stringformat.h"

namespace {

// The file members of a download request, made absolute in this order.
constexpr const char* c_download_file_members[] = {"Minidriver",   "Firmware_Image", "Config_Image",
                                                   "Source_Image", "Release_Image",  "Burn_Image"};

// What an older script's request leaves out: the boot-code mode it means, and
// the notice up to the "VS_Length" it is given.
struct OlderScriptMode_t {
  const char* member;
  const char* value;
  // Only a text value counts as given (else any value does).
  bool given_as_text;
  const char* notice;
};

// One a request, in the order of OlderScriptRequest_t.
constexpr OlderScriptMode_t c_older_script_modes[] = {
    {"Read_Write_Mode", "8051 raw bytes", false,
     "Explicit inclusion of the 'Read_Write_Mode' parameter and use of the\n'VS_Length' parameter for 8051 "
     "downloads is now\nencouraged.  For backward compatibility, assuming '8051 raw bytes' and\n'VS_Length' = "},
    {"Architecture", "8051", true,
     "Explicit inclusion of the 'Architecture' parameter and use of the\n'VS_Length' parameter for 8051 burn image "
     "generation is now\nencouraged.  For backward compatibility, assuming '8051' and\n'VS_Length' = "},
};
static_assert(sizeof(c_older_script_modes) / sizeof(c_older_script_modes[0]) == eOSR_burn_image + 1);

}  // namespace

// Older scripts give a configuration with a fixed header and no read/write
// mode or architecture: they mean the 8051 raw-byte boot code, and the vacant
// space of their remote devices.
void AddOlderScriptDefaults(BTProtocolContainer_t& parameters, OlderScriptRequest_t request, std::string& notice) {
  const OlderScriptMode_t& mode = c_older_script_modes[request];
  notice.clear();
  uint32 value = 0;
  bool has_int = false, is_signed = false;
  if (parameters.FindParameterIndex("Config_Image") < 0) return;
  parameters.FindParameterValue("Include_Fixed_Header", value, has_int, is_signed);
  if (!has_int || value == 0) return;
  if (mode.given_as_text ? parameters.FindStringParameterValue(mode.member) != nullptr
                         : parameters.FindParameterIndex(mode.member) >= 0)
    return;
  parameters.AddStringParameter(mode.member, mode.value);
  if (parameters.FindParameterIndex("VS_Length") >= 0) return;
  has_int = false;
  parameters.FindParameterValue("Remote_Device_Count", value, has_int, is_signed);
  if (!has_int || is_signed || value > 8) return;
  const uint32 vs_length = 26 * value + 16;
  parameters.AddIntParameter("VS_Length", vs_length, false);
  notice = Format("%s%d\n\n", mode.notice, (int)vs_length);
}

status_t InitiateDownloadRequest(BTClient_t& client, const char* transport, const BTProtocolContainer_t& parameters) {
  BTCommandContainer_t request(parameters);
  const status_t status = MakeFileMembersAbsolute(request, c_download_file_members);
  if (!success(status)) return status;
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
