#pragma once
// What the encoder and decoder call in the configuration-data, HID and
// diagnostics code. Until those parts exist the hooks answer "not available",
// so a definition that needs them fails cleanly instead of encoding garbage.
#include "win32support/list.h"
#include "win32support/supportdefs.h"

class HCIDefEncoderBase_t;
class HCIDefDecoderBase_t;
class HCIParamInfo_t;
class HCIEnumValue_t;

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
// eHCIPT_aggregate_DIAG_HCI_COMMAND_OR_EVENT and eHCIPT_aggregate_LMP_MESSAGE.
status_t DiagDecodeAggregate(HCIDefDecoderBase_t* decoder, const HCIParamInfo_t* param, int32* remaining,
                             const uint8* data);
// The LMP opcode names of the diagnostics decoder (eHCIPT_lmpopcode8/16), or null.
const List_t<HCIEnumValue_t>* DiagLMPOpcodeNames(HCIDefDecoderBase_t* decoder, int32 type);
