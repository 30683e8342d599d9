// Weak defaults for programs that link the codec without the configuration-data
// and HID code; those libraries define the strong versions. A definition that
// reaches one of these without them is a fault of the program and asserts.
#include "hcidefdb/codec/codechooks.h"

#include "win32support/assertsupport.h"

__attribute__((weak)) bool HIDEncoderCurrentRepDescHasIDs(bool* has_ids, const void* extract_info) {
  ASSERT_FAILED("dynamic_cast<const HIDCommandEncoder_t*>(info->instance) != NULL && ( (HIDCommandEncoder_t*)info->instance )->ReportDescriptor()");
  return false;
}

__attribute__((weak)) uint32 ConfigDataReleaseParameter(const char* parameter_name, const void* extract_info) {
  ASSERT_FAILED("self");
  return 0;
}

__attribute__((weak)) bool ConfigDataSDPDBAttrDataOffset(uint32 constant, uint16 secondary_constant, uint32* value,
                                   const void* extract_info) {
  return false;
}

__attribute__((weak)) status_t ConfigDataAddHexRecords(HCIDefEncoderBase_t* encoder, int32* count, uint8* buffer, int32 capacity) {
  ASSERT_FAILED("Unhandled parameter type in AddParamInfoDataToCommandBuffer");
  return eSTAT_unknown_error;
}

__attribute__((weak)) bool HIDDecoderCurrentRepDescHasIDs(bool* has_ids, const void* extract_info) {
  ASSERT_FAILED("dynamic_cast<HIDDecoder_t*>(self) != NULL");
  return false;
}

__attribute__((weak)) status_t HIDDecodeReport(HCIDefDecoderBase_t* decoder, int32* remaining, const uint8* data) {
  ASSERT_FAILED("dynamic_cast<HIDDecoder_t*>(this) != NULL");
  return eSTAT_unknown_error;
}
