// BTClient_t::GenerateBurnImage: the 'burn' request of a script. Like a
// configuration release, it holds the machine-wide lock
// "CriticalFunctionMUTEX" from before connecting until the reply, so that of
// all script processes only one generates a burn image at a time.
#include "kessa/btclient.h"

namespace {

// The file members of a burn request, made absolute before sending.
constexpr const char* c_burn_file_members[] = {"Firmware_Image", "Config_Image", "Burn_Image"};

}  // namespace

status_t BTClient_t::GenerateBurnImage(const BTProtocolContainer_t& parameters) {
  return CriticalFunctionRequest(eKRQ_burn_image, parameters, c_burn_file_members, "GenerateBurnImage");
}
