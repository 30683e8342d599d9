#pragma once
// What the encoder and decoder call in the configuration-data and HID code
// (the diagnostics decoder's kinds are virtual members of the decoder base).
// Until those parts exist the hooks answer "not available", so a definition
// that needs them fails cleanly instead of encoding garbage.
#include "win32support/supportdefs.h"

class HCIDefEncoderBase_t;
class HCIDefDecoderBase_t;

// Members of the encoder's extract functions (the extract info is an
// EncoderExtractInfo_t).
bool HIDEncoderCurrentRepDescHasIDs(bool* has_ids, const void* extract_info);
uint32 ConfigDataReleaseParameter(const char* parameter_name, const void* extract_info);
bool ConfigDataSDPDBAttrDataOffset(uint32 constant, uint16 secondary_constant, uint32* value,
                                   const void* extract_info);
// eHCIPT_aggregate_CODE_SEGMENTS: the configuration-data entry's code records.
status_t ConfigDataAddHexRecords(HCIDefEncoderBase_t* encoder, int32* count, uint8* buffer, int32 capacity);

// Member of the decoder's extract functions (the extract info is the decoder).
bool HIDDecoderCurrentRepDescHasIDs(bool* has_ids, const void* extract_info);
// eHCIPT_aggregate_HID_REPORT while decoding.
status_t HIDDecodeReport(HCIDefDecoderBase_t* decoder, int32* remaining, const uint8* data);
