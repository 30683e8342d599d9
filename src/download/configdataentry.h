#pragma once
// One ENTRY or DIRECT_LOAD of a configuration-data source: the named values
// of one configuration item of the definition, its code records and
// relocation information, and its encoding into configuration records.
//
// Two layouts. Ordinary: byte 0 the item code, bytes 1-2 the length (ARM: the
// data length, 16-bit little-endian; 8051: the total length, big-endian), then
// the data. FW2: the item code as 16-bit little-endian, the data length in
// 7-bit groups (lowest first, bit 7 set on all but the last), the data; the
// first entry of a parse is preceded by the 16-byte dynamic-section header
// "ZOKTcfgD", and the items between the markers 0x010E and 0x010F form a
// segment whose CRC-32 goes into the start marker.
//
// Records are laid from 0x1001E (bank 2, 0x801E) on, each at most the maximum
// record size and never across a 32 KB boundary. Every encoded range is noted
// in the configuration map.
#include "btprotocol/btprotocolcontainer.h"
#include "download/hexrecord.h"
#include "hcidefdb/codec/hcidefencoderbase.h"
#include "hcidefdb/hcicommandinfo.h"
#include "win32support/list.h"

#include <string>
#include <utility>
#include <vector>

class ConfigFileParser_t;
class ConfigMap_t;
struct ConfigParseState_t;

constexpr uint32 MAX_CONFIG_BYTE_SIZE = 1048576;
// Where the first configuration record of a parse lies (bank 2, 0x801E).
constexpr uint32 cFirstConfigRecordAddress = 0x1001E;

// The running checksum over more bytes (reflected 0xEDB88320, no inversion).
uint32 ConfigCRC32Update(uint32 crc, const uint8* data, size_t length);

// After the end record: the direct-load entry whose instance name holds
// "SpecialItemDSByteLength" (found through the map) receives the byte count
// of the rest of the data.
void PatchDSByteLength(const ConfigMap_t& map, HexRecordList_t* records, bool fw2);
// When an FW2 entry was encoded again in place, the state's dynamic-section
// checksum and length are computed afresh from the records.
void RecomputeFW2Checksum(ConfigParseState_t& state, HexRecordList_t* records, bool arm);

struct InternalAddressRef_t {
  uint16 address;
  uint16 value;
};

struct EntryPointRef_t {
  char* parameter_name;
  char* entry_point_name;
  ~EntryPointRef_t() {
    delete[] parameter_name;
    delete[] entry_point_name;
  }
};

class ConfigDataEntry_t : public BTCommandContainer_t, public HCIDefEncoderBase_t {
 public:
  // Adopts the instance name (new[], may be null). The parser whose actions
  // make the entry receives its reports and lends it its parse state.
  ConfigDataEntry_t(char* instance_name, const HCICommandInfo_t* item_definition, ConfigFileParser_t* parser);
  ~ConfigDataEntry_t() override;

  status_t ReportError(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  const char* InstanceName() const { return m_instance_name; }
  const char* ItemName() const { return m_item_definition->Name(); }
  const HCICommandInfo_t* ItemDefinition() const { return m_item_definition; }

  status_t AddIntParameter(const char* name, uint32 value, bool is_signed);
  status_t AddStringParameter(const char* name, const char* text);
  status_t StringParameterWithOrListInit(const char* name, const char* first);
  status_t AddStringParameterOr(const char* member);
  status_t StringParameterWithOrListComplete();
  status_t AddRelocatableEntryPoint(const char* name, uint32 address);
  status_t AddEntryPointReference(const char* name, const char* entry_point_name);
  status_t CodeSectionInit();
  status_t AddHexRecord(const char* text, ConfigFileParser_t* parser);
  status_t AddInternalAddressRef(uint32 address, uint32 value);
  status_t CodeSectionComplete();

  status_t Encode(HexRecordList_t* records, uint8 max_record_size, bool arm);
  status_t EncodeDirectLoad(HexRecordList_t* direct_load, uint8 max_record_size);
  // The code parameter (type 38): the code records as blocks at buffer + *count.
  status_t AddHexRecordsToCommandBuffer(int32* count, uint8* buffer, int32 capacity);
  // True when the code was placed (the entry is then to be encoded again).
  bool Relocate(ConfigFileParser_t* parser);
  // The hook of the release parameters: bounds from the item's parameter.
  uint32 ReleaseParameter(const char* name);

  ConfigFileParser_t* Parser() const { return m_parser; }
  bool HasRelocatableCode() const { return m_code_relocatable_param_name != nullptr; }
  bool HasEntryPointReferences() const { return m_entry_point_refs.CountItems() > 0; }
  const List_t<EntryPointRef_t>& EntryPointReferences() const { return m_entry_point_refs; }
  const FirmwareImage_t* CodeRecords() const { return m_code_records; }
  int32 BaseRecordIndex() const { return m_base_record_index; }

 private:
  const HCIParamInfo_t* FindItemParam(const char* name) const;
  status_t LookUpMember(const HCIParamInfo_t* param, const char* member, uint32* value, bool* bitmap_only);
  status_t Place(HexRecordList_t* records, const uint8* bytes, int32 length, uint8 max_record_size,
                 int32* first_index);
  void AddMapRows(uint32 address, const uint8* head, int32 head_length, int32 data_offset, EncodedParam_t** params,
                  int32 param_count);
  // The steps of Encode: the data into the work buffer, then the head and
  // the records of the ordinary or the FW2 layout.
  struct Encoding_t;
  status_t EncodeData(Encoding_t& e);
  status_t PlaceOrdinary(Encoding_t& e);
  status_t PlaceFW2(Encoding_t& e);

  char* m_instance_name;
  const HCICommandInfo_t* m_item_definition;
  ConfigFileParser_t* m_parser;
  const HCIParamInfo_t* m_pending_string_or_param_info = nullptr;
  uint32 m_pending_or_value = 0;
  char* m_code_relocatable_param_name = nullptr;
  uint16 m_code_relocatable_value = 0;
  FirmwareImage_t* m_code_records = nullptr;
  OwningList_t<InternalAddressRef_t> m_internal_refs;
  OwningList_t<EntryPointRef_t> m_entry_point_refs;
  int32 m_base_record_index = -1;
  // The source texts the first encoding found for the map (instance name,
  // then parameter values by name), kept for an encoding again in place: by
  // then the token texts may hold later entries of the same item.
  bool m_map_texts_found = false;
  std::string m_map_instance;
  std::vector<std::pair<std::string, std::string>> m_map_values;
};
