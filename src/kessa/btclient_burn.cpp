// BTClient_t::GenerateBurnImage: the 'burn' request of a script. Like a
// configuration release, it holds the machine-wide lock
// "CriticalFunctionMUTEX" from before connecting until the reply, so that of
// all script processes only one generates a burn image at a time.
#include "kessa/btclient.h"

#include "platform/namedlock.h"
#include "win32support/stringformat.h"

namespace {

constexpr const char* c_critical_function_lock = "CriticalFunctionMUTEX";
// The file members of a burn request, made absolute before sending.
constexpr const char* c_burn_file_members[] = {"Firmware_Image", "Config_Image", "Burn_Image"};

// A lock the script side cannot use is logged and the request goes on
// unserialised (the server still serialises generation under "GENBURN").
class BurnFunctionHolder_t {
 public:
  BurnFunctionHolder_t() {
    bool existed = false;
    if (!success(m_lock.Create(c_critical_function_lock, false, &existed))) {
      ClientDebugLog("WaitUntilFunctionAvailableOnClientSide", "the lock cannot be opened");
      return;
    }
    m_owned = m_lock.Wait(NamedLock_t::cINFINITE) <= eNLW_abandoned;
  }
  ~BurnFunctionHolder_t() {
    if (m_owned) m_lock.Release();
  }
  BurnFunctionHolder_t(const BurnFunctionHolder_t&) = delete;
  BurnFunctionHolder_t& operator=(const BurnFunctionHolder_t&) = delete;

 private:
  NamedLock_t m_lock;
  bool m_owned = false;
};

}  // namespace

void AddOlderScriptBurnDefaults(BTProtocolContainer_t& parameters, std::string& notice) {
  notice.clear();
  uint32 value = 0;
  bool has_int = false, is_signed = false;
  if (parameters.FindParameterIndex("Config_Image") < 0) return;
  parameters.FindParameterValue("Include_Fixed_Header", value, has_int, is_signed);
  if (!has_int || value == 0) return;
  if (parameters.FindStringParameterValue("Architecture") != nullptr) return;
  parameters.AddStringParameter("Architecture", "8051");
  if (parameters.FindParameterIndex("VS_Length") >= 0) return;
  has_int = false;
  parameters.FindParameterValue("Remote_Device_Count", value, has_int, is_signed);
  if (!has_int || is_signed || value > 8) return;
  const uint32 vs_length = 26 * value + 16;
  parameters.AddIntParameter("VS_Length", vs_length, false);
  notice = Format(
      "Explicit inclusion of the 'Architecture' parameter and use of the\n'VS_Length' parameter for 8051 burn image "
      "generation is now\nencouraged.  For backward compatibility, assuming '8051' and\n'VS_Length' = %d\n\n",
      (int)vs_length);
}

status_t BTClient_t::GenerateBurnImage(const BTProtocolContainer_t& parameters) {
  BurnFunctionHolder_t holder;
  if (m_socket < 0) {
    const status_t status = ConnectToServer();
    if (!success(status)) return status;
  }
  BTCommandContainer_t request(parameters);
  for (const char* member : c_burn_file_members) {
    const char* path = request.FindStringParameterValue(member);
    if (path == nullptr) continue;
    std::string absolute;
    const status_t status = MakeAbsolutePath(path, absolute);
    if (!success(status)) return status;
    request.SetStringParameterValue(member, absolute.c_str());
  }
  BTEventContainer_t reply;
  return SendServerRequest(eKRQ_burn_image, request, reply, "GenerateBurnImage");
}
