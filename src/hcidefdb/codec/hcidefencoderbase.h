#pragma once
// Encodes a list of parameter descriptions from the named values of a request.
// The command encoder, the diagnostics and HID encoders and the configuration
// data entries derive from it and put their own headers around its output.
#include "btprotocol/btprotocolcontainer.h"
#include "hcidefdb/hcicommandinfo.h"
#include "hcidefdb/hciexpression.h"
#include "win32support/supportdefs.h"

class HCIDefEncoderBase_t;

// What the rules of a definition see while a command is encoded.
struct EncoderExtractInfo_t {
  HCIDefEncoderBase_t* instance;
  const HCICommandInfo_t* command;
  const BTProtocolContainer_t* container;
  uint8* used;  // one flag per named parameter of the container
};

// One entry of the map of what was encoded where.
class EncodedParam_t {
 public:
  EncodedParam_t(const char* name, int32 offset, int32 length, uint8 flag, const char* text, const uint8* bytes);
  ~EncodedParam_t();
  EncodedParam_t(const EncodedParam_t&) = delete;
  EncodedParam_t& operator=(const EncodedParam_t&) = delete;

  int32 offset;
  int32 length;
  char* name;
  char* text;
  uint8* bytes;
  uint8 flag;
};

class HCIDefEncoderBase_t {
 public:
  virtual ~HCIDefEncoderBase_t() = default;

  // Every failure that a user should read; the result is ignored.
  virtual status_t ReportError(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;

  // Encodes the description's parameters (not its CC parameters) at
  // output + *count and advances *count. capacity is the size of output; a
  // parameter that would not fit fails with eSTAT_max_parameter_length before anything of it
  // is written. map (room for one entry per parameter) and map_count are
  // optional; the caller owns the entries.
  status_t AddParamsToCommandBuffer(const HCICommandInfo_t* command, const BTProtocolContainer_t& container,
                                    uint8* output, int32 capacity, uint8* used, int32* count, EncodedParam_t** map,
                                    int32* map_count);

  static bool EncoderParamValue(const char* name, uint32* value, const void* extract_info);
  static const char* EncoderParamString(const char* name, const void* extract_info);
  static const ExtractFunctions_t c_extract_functions;

 protected:
  struct Context_t;
  status_t AddParamInfoDataToCommandBuffer(Context_t& ctx, const HCIParamInfo_t& param);
  status_t AddDisabledBytesToCommandBuffer(Context_t& ctx, const HCIParamInfo_t& param);
  status_t GetNumericParamValue(Context_t& ctx, const HCIParamInfo_t& param, uint32* value);
  status_t ConvertStringToValue(const char* text, const HCIParamInfo_t& param, uint32* value);
  status_t WriteNumeric(Context_t& ctx, const HCIParamInfo_t& param);
  status_t ExtractBitfield(Context_t& ctx, const HCIParamInfo_t& param);
  status_t AddBD_ADDRToCommandBuffer(Context_t& ctx, const HCIParamInfo_t& param);
  status_t FindTextParameter(Context_t& ctx, const HCIParamInfo_t& param, const char** text, int32* index);
  status_t AddStringToCommandBuffer(Context_t& ctx, const HCIParamInfo_t& param);
  status_t AddByteArrayToCommandBuffer(Context_t& ctx, const HCIParamInfo_t& param);
  status_t Reserve(Context_t& ctx, const HCIParamInfo_t& param, int32 bytes);
};
