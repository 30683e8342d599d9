/*
 * Turns one parsed configuration entry into the bytes of the configuration image and its rows in
 * the map. Parameters and code records are collected first; Encode then has the definition encoder
 * write the data into a work buffer shared through the parse state, puts a head before it, lays
 * the result into the record list with Place and hands the rows to the map. An entry remembers its
 * first record, so that after Relocate has moved its code a second Encode overwrites the same
 * records. For FW2 the parse state also carries a running checksum, a byte count and an open CRC
 * segment from one entry to the next, so the order of encoding matters. The free functions at the
 * end correct the DS byte length and the checksum once records are in place, and connect the
 * definition encoder to the entry.
 */
#include "download/configdataentry.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>
#include <vector>

#include "download/configfileparser.h"
#include "download/configmap.h"
#include "download/configparsestate.h"
#include "hcidefdb/codec/codechooks.h"
#include "hcidefdb/hcidefdb.h"
#include "win32support/assertsupport.h"
#include "win32support/usererrorsupport.h"

namespace {

// Item codes of the two markers around a CRC segment. A record stores its code low byte first, so
// the start marker begins with 0E 01, which CloseFW2Segment searches for.
constexpr uint16 cFW2CRCStart = 0x010E;
constexpr uint16 cFW2CRCEnd = 0x010F;
// Space kept free before FW2 data. The head takes at most 7 bytes (2 for the code, up to 5 for the
// length) and the dynamic-section header 16 more, so both can be written backwards from the data
// without moving it.
constexpr int32 cFW2Headroom = 64;
constexpr int32 cFW2BufferSize = 65564;
constexpr int32 cSegmentBufferSize = 65536;
constexpr int32 cMaxValueText = 250;
// Place refuses a record that would end beyond this address.
constexpr uint32 cConfigAddressLimit = 0x100000;
// The ordinary work buffer holds an entry of the largest size allowed.
constexpr int32 cWorkBufferSize = (int32)MAX_CONFIG_BYTE_SIZE + 16;

// One work buffer and one segment buffer per parse state, made when its
// first entry is encoded.
uint8* WorkBuffer(ConfigParseState_t& state) {
  // The bytes are not cleared between entries, and the next entry encoded overwrites them, so
  // nothing may keep a pointer into this buffer after its own encoding.
  if (!state.work_buffer) state.work_buffer.reset(new uint8[cWorkBufferSize]);
  return state.work_buffer.get();
}
uint8* SegmentBuffer(ConfigParseState_t& state) {
  if (!state.segment_buffer) state.segment_buffer.reset(new uint8[cSegmentBufferSize]);
  return state.segment_buffer.get();
}

// Lookup table of the reflected CRC-32 with polynomial 0xEDB88320, one entry per byte value. Entry
// 0x80, for example, shifts right seven times to 1, and the eighth step then gives 0xEDB88320.
struct CRCTable_t {
  uint32 entries[256];
  CRCTable_t() {
    for (uint32 i = 0; i < 256; i++) {
      uint32 c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};

// Made once, by whichever thread asks first.
const uint32* CRCTable() {
  static const CRCTable_t table;
  return table.entries;
}

// A bound that depends on other parameters has no fixed value here, so the fallback stands in for
// it, as it does when there is no expression.
uint32 ConstantBound(const HCIExpression_t* expression, uint32 fallback) {
  return expression != nullptr && expression->IsConstant() ? expression->ConstantValue() : fallback;
}

// Relies on the order of the type enumeration: each type from eHCIPT_utf8_array upward counts as
// text. A type inserted there changes how AddStringParameter stores its value.
bool IsTextType(int32 type) { return type == eHCIPT_bdaddr || type >= eHCIPT_utf8_array; }

// Banks are 32 KiB: 0x7FFF is in bank 0 and 0x8000 in bank 1. Place uses this to keep a record
// from crossing a boundary.
uint32 Bank(uint32 addr) { return addr >> 15; }

// Byte access to a run of records as one stream from record index first.
uint8* StreamByte(HexRecordList_t* records, int32 first, int32 offset) {
  // Each record passed takes its length off the offset. With two records of 16 bytes, offset 20 is
  // byte 4 of the second; an offset beyond the last record gives null.
  for (int32 i = first; i < records->CountItems(); i++) {
    HexRecord_t* r = records->ItemAt(i);
    if (offset < r->Length()) return r->Data() + offset;
    offset -= r->Length();
  }
  return nullptr;
}

}  // namespace

// Works on the raw register: the caller starts with 0xFFFFFFFF and inverts the final value itself.
// Because nothing is inverted here, a checksum can be carried on over several pieces, as the
// dynamic section's is from entry to entry.
uint32 ConfigCRC32Update(uint32 crc, const uint8* data, size_t length) {
  const uint32* table = CRCTable();
  for (size_t i = 0; i < length; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// ---- Construction and parameters ---------------------------------------------------

ConfigDataEntry_t::ConfigDataEntry_t(char* instance_name, const HCICommandInfo_t* item_definition,
                                     ConfigFileParser_t* parser)
    : m_instance_name(instance_name),
      m_item_definition(item_definition),
      m_parser(parser),
      m_internal_refs(8),
      m_entry_point_refs(8) {}

// The entry owns its names and code records, so the instance name given to the constructor must
// come from new[] and must not be freed elsewhere.
ConfigDataEntry_t::~ConfigDataEntry_t() {
  delete[] m_instance_name;
  delete[] m_code_relocatable_param_name;
  delete m_code_records;
}

// The text is cut at 1023 characters. Without a parser there is nowhere to report it, and it is
// dropped.
status_t ConfigDataEntry_t::ReportError(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (m_parser != nullptr) m_parser->ReportParseStatus(text, eSTAT_parse_error);
  return eSTAT_ok;
}

// A null name counts as unknown, so the Add methods answer it with eSTAT_extra_parameter instead
// of passing it on.
const HCIParamInfo_t* ConfigDataEntry_t::FindItemParam(const char* name) const {
  return name ? m_item_definition->FindParam(name) : nullptr;
}

// Hides the base class method to refuse names the item definition lacks. Code in this class that
// has already checked the name calls the base method directly.
status_t ConfigDataEntry_t::AddIntParameter(const char* name, uint32 value, bool is_signed) {
  if (FindItemParam(name) == nullptr) return eSTAT_extra_parameter;
  BTCommandContainer_t::AddIntParameter(name, value, is_signed);
  return eSTAT_ok;
}

// Translates a symbolic name into its number, matching case exactly. Enumeration names go before
// bitmap names. bitmap_only works by being non-null: the bool it points to is neither read nor
// written, and its presence restricts the search to the bitmap names of a non-text parameter.
status_t ConfigDataEntry_t::LookUpMember(const HCIParamInfo_t* param, const char* member, uint32* value,
                                         bool* bitmap_only) {
  const List_t<HCIEnumValue_t>* names = param->Enum();
  if (names == nullptr) names = param->Bitmap();
  if (bitmap_only != nullptr) {
    names = param->Bitmap();
    if (names == nullptr || IsTextType(param->Type())) return eSTAT_invalid_parameter;
  }
  if (names == nullptr) return eSTAT_invalid_parameter;
  for (int32 i = 0; i < names->CountItems(); i++) {
    const HCIEnumValue_t* v = names->ItemAt(i);
    if (v->Name() != nullptr && strcmp(v->Name(), member) == 0) {
      *value = v->Value();
      return eSTAT_ok;
    }
  }
  return eSTAT_unrecognized_enum_name;
}

// Text types keep the string as it is. For other types the string must name an enumeration or
// bitmap member and is stored as that member's number, so an unknown name fails here and not
// during encoding.
status_t ConfigDataEntry_t::AddStringParameter(const char* name, const char* text) {
  const HCIParamInfo_t* param = FindItemParam(name);
  if (param == nullptr) return eSTAT_extra_parameter;
  if (IsTextType(param->Type())) {
    BTCommandContainer_t::AddStringParameter(name, text);
    return eSTAT_ok;
  }
  uint32 value = 0;
  const status_t status = LookUpMember(param, text, &value, nullptr);
  if (!success(status)) return status;
  BTCommandContainer_t::AddIntParameter(name, value, false);
  return eSTAT_ok;
}

// Opens a list of bitmap members joined by OR. The calls go in order: this one,
// AddStringParameterOr for each further member, then StringParameterWithOrListComplete, which
// stores the value. One list can be open at a time; a second start before completion fails.
status_t ConfigDataEntry_t::StringParameterWithOrListInit(const char* name, const char* first) {
  const HCIParamInfo_t* param = FindItemParam(name);
  if (param == nullptr) return eSTAT_extra_parameter;
  bool bitmap = true;
  uint32 value = 0;
  const status_t status = LookUpMember(param, first, &value, &bitmap);
  if (!success(status)) return status;
  if (m_pending_string_or_param_info != nullptr) return eSTAT_unknown_error;
  m_pending_string_or_param_info = param;
  m_pending_or_value = value;
  return eSTAT_ok;
}

status_t ConfigDataEntry_t::AddStringParameterOr(const char* member) {
  if (m_pending_string_or_param_info == nullptr) return eSTAT_unknown_error;
  bool bitmap = true;
  uint32 value = 0;
  const status_t status = LookUpMember(m_pending_string_or_param_info, member, &value, &bitmap);
  if (!success(status)) return status;
  // A member sharing a bit with those already collected is refused, which also catches duplicates.
  // After 0x01 and 0x04 the value is 0x05; a further 0x04 or 0x06 fails and leaves the collected
  // value as it was.
  if ((value & m_pending_or_value) != 0) return eSTAT_invalid_parameter;
  m_pending_or_value |= value;
  return eSTAT_ok;
}

status_t ConfigDataEntry_t::StringParameterWithOrListComplete() {
  if (m_pending_string_or_param_info == nullptr) return eSTAT_unknown_error;
  // The name comes from the definition itself, so the base method is called without another
  // lookup.
  BTCommandContainer_t::AddIntParameter(m_pending_string_or_param_info->Name(), m_pending_or_value, false);
  m_pending_string_or_param_info = nullptr;
  m_pending_or_value = 0;
  return eSTAT_ok;
}

// Declares that the entry's code may be moved, with the entry point's address as written in the
// source. An entry can have one such point, and it must be declared before the code: AddHexRecord
// looks at it to decide whether a record's address range is claimed at once or left for Relocate.
status_t ConfigDataEntry_t::AddRelocatableEntryPoint(const char* name, uint32 address) {
  if (m_code_relocatable_param_name != nullptr) return eSTAT_cfg_relocatable_twice;
  if (address > 0xFFFF) return eSTAT_address_out_of_range;
  if (m_code_records != nullptr) return eSTAT_cfg_relocatable_after_code;
  if (strncmp(ItemName(), "Boot ", 5) == 0) return eSTAT_cfg_relocatable_boot_code;
  m_code_relocatable_param_name = DuplicateString(name);
  m_code_relocatable_value = (uint16)address;
  // The name need not be a parameter of the item. If it is one, it starts with the original
  // address, which Relocate replaces when the name is "Patch in address"; other names are given to
  // the parser as entry points.
  if (FindItemParam(name) != nullptr) BTCommandContainer_t::AddIntParameter(name, address, false);
  return eSTAT_ok;
}

status_t ConfigDataEntry_t::AddEntryPointReference(const char* name, const char* entry_point_name) {
  // Remembers which entry point the parameter refers to; the parameter itself gets 0 to hold its
  // place, so that it is present and has its size when the entry is encoded.
  m_entry_point_refs.AddItem(new EntryPointRef_t{DuplicateString(name), DuplicateString(entry_point_name)});
  return AddIntParameter(name, 0, false);
}

// ---- Code blocks -----------------------------------------------------------------------

status_t ConfigDataEntry_t::CodeSectionInit() {
  // The definition must end with a code segment aggregate, since that is where the records go. The
  // empty image made here also marks the section as open: AddHexRecord needs it, and a second
  // section in the same entry is refused.
  const int32 n = m_item_definition->CountParams();
  if (n == 0 || m_item_definition->ParamAt(n - 1)->Type() != eHCIPT_aggregate_CODE_SEGMENTS)
    return eSTAT_extra_parameter;
  if (m_code_records != nullptr) return eSTAT_parse_error;
  m_code_records = new FirmwareImage_t();
  return eSTAT_ok;
}

status_t ConfigDataEntry_t::AddHexRecord(const char* text, ConfigFileParser_t* parser) {
  if (m_code_records == nullptr) return eSTAT_parse_error;
  // The standard end-of-file line carries no data and is accepted without storing anything.
  if (strcasecmp(text, ":00000001FF") == 0) return eSTAT_ok;
  const size_t length = strlen(text);
  uint8 header[4];
  for (int i = 0; i < 4; i++)
    if (length < 9 || !GetHexByte(text + 1 + 2 * i, &header[i])) return eSTAT_parse_error;
  const uint8 ll = header[0];
  // The address stands high byte first in the text: digits 8010 give 0x80 << 8 | 0x10 = 0x8010.
  const uint16 aaaa = (uint16)((header[1] << 8) | header[2]);
  const uint8 tt = header[3];
  // A line is a colon, eight header digits, two digits per data byte and two for the checksum: 16
  // data bytes need 2 * 16 + 11 = 43 characters. Checking this first keeps the loop below inside
  // the string.
  if (length < (size_t)(2 * ll + 11)) return eSTAT_parse_error;
  uint8 data[255];
  for (int i = 0; i < ll; i++)
    if (!GetHexByte(text + 9 + 2 * i, &data[i])) return eSTAT_parse_error;
  // An end record in a form other than the line accepted above is refused. Types above 1 are taken
  // only with an address in the upper half, from 0x8000.
  if (tt == 1 || (tt > 1 && aaaa < 0x8000)) return eSTAT_address_out_of_range;
  // Code that stays where it is claims its range now, so a collision is reported at the line that
  // causes it. Relocatable code claims its range in Relocate, once its final address is known, and
  // boot code claims none. Empty records are left out because the last address, aaaa + ll - 1,
  // would lie before the first.
  if (strncmp(ItemName(), "Boot ", 5) != 0 && m_code_relocatable_param_name == nullptr && ll > 0) {
    if ((uint32)aaaa + ll - 1 > 0xFFFF || !parser->ClaimXDATARange(aaaa, (uint16)(aaaa + ll - 1)))
      return eSTAT_cfg_xdata_collision;
  }
  m_code_records->AddRecord(new HexRecord_t(tt, aaaa, ll, data));
  return eSTAT_ok;
}

namespace {
// The record and offset that hold the byte at a banked address, or null.
uint8* CodeByte(FirmwareImage_t* code, uint32 banked_address) {
  for (int32 i = 0; i < code->CountRecords(); i++) {
    HexRecord_t* r = code->Record(i);
    const uint32 start = r->JHXAddr();
    if (banked_address >= start && banked_address < start + r->Length()) return r->Data() + (banked_address - start);
  }
  return nullptr;
}
}  // namespace

// Records that two code bytes hold an address inside the code, so that Relocate can adjust them.
// The bytes must already hold the stated value, high byte first: for value 0x8123 at 0x8010, 0x81
// at 0x8010 and 0x23 at 0x8011. The code records therefore have to be added first.
status_t ConfigDataEntry_t::AddInternalAddressRef(uint32 address, uint32 value) {
  if (m_code_records == nullptr) return eSTAT_parse_error;
  if (m_code_relocatable_param_name == nullptr) return eSTAT_cfg_internal_ref_not_relocatable;
  // The limit of 0xFFFE leaves room for the second byte at address + 1.
  if (address > 0xFFFE || value > 0xFFFF) return eSTAT_cfg_internal_ref_mismatch;
  const uint8* high = CodeByte(m_code_records, address);
  // Looked up separately because the two bytes may lie in neighbouring records.
  const uint8* low = CodeByte(m_code_records, address + 1);
  if (high == nullptr || low == nullptr || *high != (uint8)(value >> 8) || *low != (uint8)value)
    return eSTAT_cfg_internal_ref_mismatch;
  m_internal_refs.AddItem(new InternalAddressRef_t{(uint16)address, (uint16)value});
  return eSTAT_ok;
}

status_t ConfigDataEntry_t::CodeSectionComplete() {
  if (m_code_records == nullptr) return eSTAT_parse_error;
  // AddHexRecordsToCommandBuffer joins a record only with its direct successor in the list, so the
  // records must be in address order for contiguous code to become one segment. Blocks stop at 255
  // bytes, the most a one-byte record length can hold.
  ReBlockRecords(m_code_records->RecordsList(), 255);
  SortByAddress(m_code_records->RecordsList());
  return RemoveOverlaps(m_code_records->RecordsList(), nullptr);
}

// Appends the code as segments, one per unbroken run of addresses within a bank, each with a
// 5-byte head. Records of 16 bytes at 0x8000 and 0x8010 become one segment of 5 + 32 = 37 bytes.
// An entry without a code section adds nothing and succeeds.
status_t ConfigDataEntry_t::AddHexRecordsToCommandBuffer(int32* count, uint8* buffer, int32 capacity) {
  if (m_code_records == nullptr) return eSTAT_ok;
  const HexRecordList_t& list = m_code_records->RecordsList();
  int32 i = 0;
  while (i < list.CountItems()) {
    const HexRecord_t* first = list.ItemAt(i);
    const uint8 bank = first->JHXBank();
    const uint32 start = first->JHXAddr();
    uint32 run_length = first->Length();
    int32 j = i + 1;
    while (j < list.CountItems()) {
      const HexRecord_t* r = list.ItemAt(j);
      // A change of bank or a gap in the addresses ends the run, since the head can state only one
      // bank and one start.
      if (r->JHXBank() != bank || r->JHXAddr() != start + run_length) break;
      run_length += r->Length();
      j++;
    }
    const int64 needed = 5 + (int64)run_length;
    // Checked before the run is written, with 64-bit sums that cannot wrap. Runs already appended
    // stay counted in the buffer when a later one does not fit.
    if (*count + needed > 0xFFFFF || *count + needed > capacity) return eSTAT_cfg_content_too_long;
    uint8* p = buffer + *count;
    // Banks are written counting from 0, so bank 2 becomes 1, while records without a bank (0)
    // also get 0. Address and length follow high byte first, also in ARM images.
    p[0] = bank == 0 ? 0 : (uint8)(bank - 1);
    p[1] = (uint8)(start >> 8);
    p[2] = (uint8)start;
    p[3] = (uint8)(run_length >> 8);
    p[4] = (uint8)run_length;
    p += 5;
    for (int32 k = i; k < j; k++) {
      const HexRecord_t* r = list.ItemAt(k);
      memcpy(p, r->Data(), r->Length());
      p += r->Length();
    }
    *count += (int32)needed;
    i = j;
  }
  return eSTAT_ok;
}

// ---- Placement -------------------------------------------------------------------------

status_t ConfigDataEntry_t::Place(HexRecordList_t* records, const uint8* bytes, int32 length, uint8 max_record_size,
                                  int32* first_index) {
  // The first placement appends at the end of the list and remembers where. Later ones start at
  // the same index and overwrite, which works only while the entry keeps its length and the record
  // size, and the records before it stay in the list. max_record_size must be at least 1, or pos
  // would not advance.
  if (m_base_record_index == -1) m_base_record_index = records->CountItems();
  *first_index = m_base_record_index;
  int32 index = m_base_record_index;
  int32 pos = 0;
  while (pos < length) {
    int32 chunk = std::min<int32>(length - pos, max_record_size);
    if (index < records->CountItems()) {
      HexRecord_t* r = records->ItemAt(index);
      // Bytes left up to the next 32 KiB boundary. At 0x7FF8 this is 8, so a 16-byte chunk is cut
      // to 8 and the rest goes into the next record, starting at 0x8000.
      const uint32 room = ((Bank(r->Addr()) + 1) << 15) - r->Addr();
      if ((uint32)chunk > room) chunk = (int32)room;
      // A different length means the new encoding would no longer line up with the old one and
      // would run into the next entry's bytes, so it is refused before this record is touched.
      if (r->Length() != chunk) {
        ASSERT_TEXT(false, "existing record length matches the chunk");
        return eSTAT_unknown_error;
      }
      memcpy(r->Data(), bytes + pos, (size_t)chunk);
    } else {
      uint32 address = cFirstConfigRecordAddress;
      // New records follow directly on the last one, which keeps the image free of gaps; an empty
      // list begins at the fixed first address.
      if (records->CountItems() > 0) {
        const HexRecord_t* last = records->LastItem();
        address = last->Addr() + last->Length();
      }
      const uint32 room = ((Bank(address) + 1) << 15) - address;
      if ((uint32)chunk > room) chunk = (int32)room;
      // Added in 64 bits, so an address near the top of the 32-bit range cannot wrap past the
      // check.
      if ((uint64)address + (uint32)chunk > cConfigAddressLimit) return eSTAT_cfg_content_too_long;
      records->AddItem(new HexRecord_t(address, (uint8)chunk, bytes + pos));
    }
    pos += chunk;
    index++;
  }
  return eSTAT_ok;
}

void ConfigDataEntry_t::AddMapRows(uint32 address, const uint8* head, int32 head_length, int32 data_offset,
                                   EncodedParam_t** params, int32 param_count) {
  ConfigParseState_t& state = m_parser->State();
  ConfigTokenTexts_t& texts = state.token_texts;
  // The source texts are searched at the first encoding only and kept in the entry, so that
  // encoding again after a relocation shows the same values without searching for them a second
  // time.
  if (!m_map_texts_found) {
    m_map_texts_found = true;
    char instance[256] = "";
    texts.FindEntryValue(ItemName(), instance, 255);
    m_map_instance = instance;
    int32 first = -1;
    int32 last = -1;
    texts.FindEntryBlock(ItemName(), &first, &last);
    char value[cMaxValueText + 1];
    for (int32 i = 0; i < param_count; i++) {
      const EncodedParam_t* p = params[i];
      // Parameters without an assignment in the source block get no stored value, and their rows
      // end up without a text.
      if (p == nullptr || p->name == nullptr) continue;
      if (texts.FindAssignmentInBlock(p->name, first, last, value, cMaxValueText))
        m_map_values.emplace_back(p->name, value);
    }
  } else {
    // Found nothing new; keeps the searched mark where a first encoding leaves it.
    char unused[2];
    texts.FindEntryValue(ItemName(), unused, 0);
  }
  const std::string name = std::string("CONFIGENTRY ") + ItemName() + " " + m_map_instance;
  // The row for the head comes first, followed by the parameters' rows; PatchDSByteLength relies
  // on a head row being directly followed by the entry's first parameter.
  state.map.AddEntry(name.c_str(), address, head_length, false, nullptr, head);
  for (int32 i = 0; i < param_count; i++) {
    EncodedParam_t* p = params[i];
    if (p == nullptr || p->name == nullptr) continue;
    const char* value = nullptr;
    for (const auto& entry : m_map_values)
      if (entry.first == p->name) value = entry.second.c_str();
    // The encoder's record becomes the map's row: offsets count from the
    // start of the data (the record's head comes before it).
    params[i] = nullptr;
    // Turns a position in the work buffer into an address in the image. With address 0x1000, a
    // 3-byte head and data from offset 64, a parameter at offset 66 comes to 0x1000 + 3 + 2 =
    // 0x1005.
    p->offset = (int32)(address + (uint32)head_length + (uint32)(p->offset - data_offset));
    // The map shows the value as the source wrote it, so the encoder's own text is dropped even
    // when no source text replaces it.
    delete[] p->text;
    p->text = value != nullptr ? DuplicateString(value) : nullptr;
    state.map.AdoptEntry(p);
  }
}

// ---- Encoding ----------------------------------------------------------------------------

// One encoding under way: the entry's data in the work buffer from the data
// offset up to count (the head goes before it), and the parameters' records
// for the map, which the map adopts or the encoding deletes.
struct ConfigDataEntry_t::Encoding_t {
  Encoding_t(ConfigParseState_t& parse_state, HexRecordList_t* into, uint8 max_size, bool arm_layout, bool again,
             uint16 item_code, int32 item_params)
      : state(parse_state),
        records(into),
        max_record_size(max_size),
        arm(arm_layout),
        fw2(parse_state.source.fw2),
        reencoding(again),
        buffer(WorkBuffer(parse_state)),
        data_offset(fw2 ? cFW2Headroom : 3),
        count(data_offset),
        code(item_code),
        params((size_t)item_params + 1, nullptr),
        // A full map takes no rows at new addresses: a first encoding then skips them.
        map_rows(again || !parse_state.map.IsFull()) {}
  // A copy would delete the same parameter records a second time.
  Encoding_t(const Encoding_t&) = delete;
  Encoding_t& operator=(const Encoding_t&) = delete;
  ~Encoding_t() {
    // Rows adopted by the map were set to null in the array, so this frees just those left over,
    // for example after a failed encoding.
    for (EncodedParam_t* p : params) delete p;
  }
  int32 DataLength() const { return count - data_offset; }

  // Members are initialised in the order declared here: data_offset reads fw2, and count reads
  // data_offset. Reordering these fields would make them start from unset values.
  ConfigParseState_t& state;
  HexRecordList_t* records;
  const uint8 max_record_size;
  const bool arm;
  const bool fw2;
  const bool reencoding;  // in place, after a relocation
  uint8* const buffer;
  const int32 data_offset;
  int32 count;
  const uint16 code;
  std::vector<EncodedParam_t*> params;
  int32 param_count = 0;
  const bool map_rows;
};

namespace {

// Writes the FW2 head (the code, then the data length in 7-bit groups) just
// before the data; its length.
int32 WriteFW2Head(uint8* buffer, int32 data_offset, uint16 code, int32 data_length) {
  // Length in groups of 7 bits, lowest first, with the top bit set on each byte but the last. 300
  // becomes AC 02: 300 & 0x7F is 0x2C, plus 0x80, and the remaining 2 follows. The loop runs at
  // least once, so length 0 still takes one byte.
  uint8 length_bytes[5];
  int32 length_count = 0;
  uint32 rest = (uint32)data_length;
  do {
    uint8 b = (uint8)(rest & 0x7F);
    rest >>= 7;
    if (rest != 0) b |= 0x80;
    length_bytes[length_count++] = b;
  } while (rest != 0);
  const int32 head_length = 2 + length_count;
  // The head's size varies with the length, so it is written to end exactly where the data begins:
  // with a 4-byte head and data at 64 it starts at 60.
  const int32 start = data_offset - head_length;
  buffer[start] = (uint8)code;
  buffer[start + 1] = (uint8)(code >> 8);
  memcpy(buffer + start + 2, length_bytes, (size_t)length_count);
  return head_length;
}

// A first encoding's record and the CRC segment: the markers open and close
// it, and a record inside it is kept for the segment's CRC.
status_t TrackFW2Segment(ConfigParseState_t& state, uint16 code, const uint8* record, int32 record_length,
                         bool& segment_end) {
  // segment_length doubles as the state: negative means that no segment is open, 0 or more is the
  // number of bytes collected so far.
  ConfigEncodingState_t& st = state.encoding;
  if (code == cFW2CRCStart) {
    if (st.segment_length >= 0) {
      SetStatusDetail(eSTAT_extra_parameter, "Nested FW2_CRC_START marker encountered");
      return eSTAT_extra_parameter;
    }
    st.segment_length = 0;
  } else if (code == cFW2CRCEnd) {
    if (st.segment_length < 0) {
      SetStatusDetail(eSTAT_extra_parameter, "FW2_CRC_END marker without a corresponding FW2_CRC_START marker");
      return eSTAT_extra_parameter;
    }
    // The segment stays open here, so the end marker's own record is still collected below.
    // PlaceFW2 closes it after placing that record.
    segment_end = true;
  }
  if (st.segment_length >= 0) {
    if (st.segment_length + record_length > cSegmentBufferSize) {
      SetStatusDetail(eSTAT_extra_parameter, "TempSegmentCRCBuffer out of memory");
      return eSTAT_extra_parameter;
    }
    memcpy(SegmentBuffer(state) + st.segment_length, record, (size_t)record_length);
    st.segment_length += record_length;
  }
  return eSTAT_ok;
}

// The segment's CRC into the start marker's data, the segment into the
// dynamic section's checksum; the segment is closed.
void CloseFW2Segment(ConfigParseState_t& state, HexRecordList_t* records) {
  ConfigEncodingState_t& st = state.encoding;
  uint8* segment = SegmentBuffer(state);
  // Skips the start marker's record at the front of the segment, 7 bytes: 2 of code, 1 of length
  // and the 4 that receive this CRC. The end marker's record is included.
  const uint32 crc = ConfigCRC32Update(0xFFFFFFFFu, segment + 7, (size_t)(st.segment_length - 7)) ^ 0xFFFFFFFFu;
  // Filled in low byte first in the collected copy, before that copy goes into the dynamic
  // section's checksum below, so the checksum covers the bytes the image will really hold.
  for (int i = 0; i < 4; i++) segment[3 + i] = (uint8)(crc >> (8 * i));
  // The start marker's data receives the CRC; its record may begin with the
  // dynamic-section header, so the search runs on into the next record.
  if (st.segment_start_record >= 0 && st.segment_start_record < records->CountItems()) {
    const int32 window =
        records->ItemAt(st.segment_start_record)->Length() +
        (st.segment_start_record + 1 < records->CountItems() ? records->ItemAt(st.segment_start_record + 1)->Length()
                                                             : 0);
    // Looks for the marker's code and length, 0E 01 04, with room for the 4 data bytes after it.
    // If the marker is the first entry and records hold 16 bytes, the header fills the first
    // record and the match comes at k = 16, in the second.
    for (int32 k = 0; k + 7 <= window; k++) {
      uint8* a = StreamByte(records, st.segment_start_record, k);
      uint8* b = StreamByte(records, st.segment_start_record, k + 1);
      uint8* c = StreamByte(records, st.segment_start_record, k + 2);
      if (a && b && c && *a == 0x0E && *b == 0x01 && *c == 0x04) {
        for (int i = 0; i < 4; i++) {
          uint8* d = StreamByte(records, st.segment_start_record, k + 3 + i);
          if (d) *d = (uint8)(crc >> (8 * i));
        }
        break;
      }
    }
  }
  // PlaceFW2 held back the entries of an open segment because the CRC in its first record was not
  // known yet. They are added here in one go, which keeps the checksum in image order.
  st.ds_running_checksum = ConfigCRC32Update(st.ds_running_checksum, segment, (size_t)st.segment_length);
  st.ds_byte_count += (uint32)st.segment_length;
  st.segment_length = -1;
  st.segment_start_record = -1;
}

}  // namespace

// Encodes the entry and places it in records. A base index already set means that the entry was
// placed before and is now overwritten. The data is encoded completely before placement, so an
// entry with faulty parameters adds no records.
status_t ConfigDataEntry_t::Encode(HexRecordList_t* records, uint8 max_record_size, bool arm) {
  Encoding_t e(m_parser->State(), records, max_record_size, arm, m_base_record_index != -1, m_item_definition->Opcode(),
               m_item_definition->CountParams());
  // The ordinary head has a single byte for the code.
  if (!e.fw2 && e.code > 0xFF) return eSTAT_invalid_command;
  const status_t status = EncodeData(e);
  if (!success(status)) return status;
  return e.fw2 ? PlaceFW2(e) : PlaceOrdinary(e);
}

status_t ConfigDataEntry_t::EncodeData(Encoding_t& e) {
  const int32 capacity = e.fw2 ? cFW2BufferSize : cWorkBufferSize;
  // One element more than needed, so that data() has storage behind it even when the entry has no
  // parameters.
  std::vector<uint8> used((size_t)CountParams() + 1, 0);
  // count starts at the data offset, so the encoder writes behind the space kept for the head. It
  // marks each parameter it consumes in used, and without map rows it is given no array to fill.
  status_t status = AddParamsToCommandBuffer(m_item_definition, *this, e.buffer, capacity, used.data(), &e.count,
                                             e.map_rows ? e.params.data() : nullptr, &e.param_count);
  if (!success(status)) return status;
  // Goes through all parameters before failing, so that one run reports each parameter the
  // definition did not consume.
  for (int32 i = 0; i < CountParams(); i++) {
    if (used[(size_t)i]) continue;
    if (m_parser) {
      char text[300];
      snprintf(text, sizeof text, "Extra parameter \"%s\"", ParamName(i) ? ParamName(i) : "");
      m_parser->ReportParseStatus(text, eSTAT_extra_parameter);
    }
    status = eSTAT_extra_parameter;
  }
  if (!success(status)) return status;
  // count includes the space before the data, so the data itself may be shorter than the limit by
  // 3 bytes in the ordinary layout and 64 in FW2.
  if (e.count >= (int32)MAX_CONFIG_BYTE_SIZE) {
    SetStatusDetail(eSTAT_cfg_content_too_long,
                    "ConfigDataEntry_t::Encode config structure size (%0d) exceeds MAX_CONFIG_BYTE_SIZE=%0d", e.count,
                    (int)MAX_CONFIG_BYTE_SIZE);
    return eSTAT_cfg_content_too_long;
  }
  return eSTAT_ok;
}

status_t ConfigDataEntry_t::PlaceOrdinary(Encoding_t& e) {
  const int32 data_length = e.DataLength();
  // The 16-bit length field of the ordinary layout cannot say more.
  const uint32 field = e.arm ? (uint32)data_length : (uint32)e.count;
  // The ARM length covers the data alone and is stored low byte first; the other layout counts the
  // 3 head bytes too and stores the high byte first. Ten data bytes give 0A 00 for ARM and 00 0D
  // otherwise.
  if (field > 0xFFFF) {
    SetStatusDetail(eSTAT_cfg_content_too_long,
                    "ConfigDataEntry_t::Encode config structure size (%0d) exceeds the 16-bit length field", e.count);
    return eSTAT_cfg_content_too_long;
  }
  uint8* buffer = e.buffer;
  buffer[0] = (uint8)e.code;
  if (e.arm) {
    buffer[1] = (uint8)field;
    buffer[2] = (uint8)(field >> 8);
  } else {
    buffer[1] = (uint8)(field >> 8);
    buffer[2] = (uint8)field;
  }
  int32 first_index = 0;
  const status_t status = Place(e.records, buffer, e.count, e.max_record_size, &first_index);
  if (!success(status)) return status;
  const uint8 head[3] = {(uint8)e.code, (uint8)data_length, (uint8)(data_length >> 8)};
  // Place begins an entry at the start of a record, so that record's address is the entry's
  // address.
  if (e.map_rows) AddMapRows(e.records->ItemAt(first_index)->Addr(), head, 3, 3, e.params.data(), e.param_count);
  return eSTAT_ok;
}

// Places an FW2 entry and keeps the dynamic section's state up to date. Head, segment tracking and
// checksum come before Place, because they work on the buffer; map rows and the closing of a
// segment come after it, because they need the records.
status_t ConfigDataEntry_t::PlaceFW2(Encoding_t& e) {
  ConfigParseState_t& state = e.state;
  ConfigEncodingState_t& st = state.encoding;
  uint8* buffer = e.buffer;
  const int32 head_length = WriteFW2Head(buffer, e.data_offset, e.code, e.DataLength());
  int32 start = e.data_offset - head_length;
  const int32 record_length = head_length + e.DataLength();
  const uint8* record = buffer + start;

  bool segment_end = false;
  bool header_now = false;
  if (e.reencoding) {
    // The running checksum already contains the entry's old bytes and cannot take them back. This
    // flag makes RecomputeFW2Checksum work it out again from the records.
    state.fw2_reencoded = true;
  } else {
    const status_t status = TrackFW2Segment(state, e.code, record, record_length, segment_end);
    if (!success(status)) return status;
    if (!st.ds_header_written) {
      // The first entry of the parse: the dynamic-section header goes before it.
      start -= 16;
      // Header of 16 bytes: an 8-byte signature, then checksum and total length of 4 bytes each,
      // still zero here. record keeps pointing at the entry's own head, so the header stays out of
      // the checksum and the byte count.
      memcpy(buffer + start, "ZOKTcfgD", 8);
      memset(buffer + start + 8, 0, 8);
      st.ds_header_written = true;
      st.ds_running_checksum = 0xFFFFFFFFu;
      st.ds_byte_count = 0;
      header_now = true;
    }
    // Entries inside an open segment, the end marker included, wait until CloseFW2Segment has
    // filled in the CRC.
    if (st.segment_length < 0) {
      st.ds_running_checksum = ConfigCRC32Update(st.ds_running_checksum, record, (size_t)record_length);
      st.ds_byte_count += (uint32)record_length;
    }
  }
  int32 first_index = 0;
  const status_t status = Place(e.records, buffer + start, e.count - start, e.max_record_size, &first_index);
  if (!success(status)) return status;
  // Tells CloseFW2Segment where to begin its search for the marker.
  if (e.code == cFW2CRCStart && !e.reencoding) st.segment_start_record = first_index;

  uint32 address = e.records->ItemAt(first_index)->Addr();
  if (header_now) {
    ConfigMap_t& map = state.map;
    map.AddEntry("DS SIGNATURE", address, 8, false, "ZOKTcfgD", buffer + start);
    map.AddEntry("DS CHECKSUM", address + 8, 4, false, nullptr, buffer + start + 8);
    map.AddEntry("DS CONFIG TOTAL_LEN", address + 12, 4, false, nullptr, buffer + start + 12);
    // The entry's own rows start behind the header that was placed with it.
    address += 16;
  }
  if (e.map_rows) AddMapRows(address, record, head_length, e.data_offset, e.params.data(), e.param_count);
  if (segment_end) CloseFW2Segment(state, e.records);
  return eSTAT_ok;
}

// Turns a "Data" item into records at the address it names, in a list apart from the
// configuration's own; it writes no head and adds no map rows.
status_t ConfigDataEntry_t::EncodeDirectLoad(HexRecordList_t* direct_load, uint8 max_record_size) {
  ConfigFileParser_t* parser = m_parser;
  const bool fw2 = parser->FW2();
  const HCIParamInfo_t* address_param = m_item_definition->FindParam("Address");
  const HCIParamInfo_t* data_param = m_item_definition->FindParam("Data");
  // The item is recognised by its code and its exact shape, two parameters with the expected names
  // and types, since the code below reads just those two.
  if (m_item_definition->Opcode() != (fw2 ? 259 : 10) || m_item_definition->CountParams() != 2 ||
      address_param == nullptr || address_param->Type() != eHCIPT_uint32 || data_param == nullptr ||
      data_param->Type() != eHCIPT_uint8_array_omit_pad_bytes) {
    if (parser) parser->ReportParseStatus("COMMAND \"Data\" is incompatible with DIRECT_LOAD", eSTAT_invalid_command);
    return eSTAT_invalid_command;
  }
  uint32 address = 0;
  bool is_signed = false;
  status_t status = FindIntParameterValue("Address", address, is_signed);
  if (!success(status)) {
    if (parser) parser->ReportParseStatus("Missing or incorrect parameter \"Address\"", status);
    return status;
  }
  const char* text = FindStringParameterValue("Data");
  std::vector<uint8> bytes;
  bool usable = text != nullptr;
  if (usable) {
    const size_t length = strlen(text);
    // The text is pairs of hex digits with one space between them, so its length plus one is a
    // multiple of 3: "AB CD EF" has 8 characters and gives 9 / 3 = 3 bytes.
    usable = length >= 2 && (length + 1) % 3 == 0;
    for (size_t i = 0; usable && i < (length + 1) / 3; i++) {
      uint8 b = 0;
      // Each pair but the last must be followed by a space.
      usable = GetHexByte(text + 3 * i, &b) && (i + 1 == (length + 1) / 3 || text[3 * i + 2] == ' ');
      bytes.push_back(b);
    }
  }
  if (!usable) {
    status = text == nullptr ? eSTAT_missing_parameter : eSTAT_invalid_parameter;
    if (parser) parser->ReportParseStatus("Missing or incorrect parameter \"Data\"", status);
    return status;
  }
  // A size of 0 selects 16 bytes per record. Forty bytes then become records of 16, 16 and 8 at
  // offsets 0, 16 and 32 from the address.
  const uint8 max = max_record_size == 0 ? 16 : max_record_size;
  for (size_t pos = 0; pos < bytes.size(); pos += max) {
    const size_t chunk = std::min<size_t>(max, bytes.size() - pos);
    direct_load->AddItem(new HexRecord_t(address + (uint32)pos, (uint8)chunk, bytes.data() + pos));
  }
  return eSTAT_ok;
}

// ---- Relocation ---------------------------------------------------------------------------

bool ConfigDataEntry_t::Relocate(ConfigFileParser_t* parser) {
  // Moves the entry's code to its final address and adjusts the addresses inside it. The result is
  // false both when there is nothing to move and when no valid place is found. The record list
  // changes only when the entry is encoded again.
  if (m_code_records == nullptr || m_code_records->CountRecords() == 0 || m_code_relocatable_param_name == nullptr)
    return false;
  HexRecordList_t& code = m_code_records->RecordsList();
  uint32 low = 0xFFFFFFFF;
  uint32 high = 0;
  for (int32 i = 0; i < code.CountItems(); i++) {
    const HexRecord_t* r = code.ItemAt(i);
    low = std::min<uint32>(low, r->JHXAddr());
    // Address of the last byte, so high - low is the code's span less one.
    high = std::max<uint32>(high, (uint32)r->JHXAddr() + r->Length() - 1);
  }
  const bool code_patch = strcmp(ItemName(), "Code Patch") == 0;
  uint32 target = 0;
  // With a base address for the configuration in patch RAM, the code is addressed where it lies
  // inside the image. Otherwise it moves into a free XDATA gap.
  if (parser->FSInPatchRAM() != 0) {
    // The target depends on where the entry lies, so it must have been placed by an earlier
    // Encode.
    HexRecordList_t* records = parser->RecordsList();
    if (m_base_record_index < 0 || m_base_record_index >= records->CountItems() || records->CountItems() == 0)
      return false;
    const uint32 entry_at = records->ItemAt(m_base_record_index)->JHXAddr();
    const uint32 list_at = records->ItemAt(0)->JHXAddr();
    // Base, plus the entry's distance from the start of the list, plus the bytes before the code:
    // 3, or 7 for a code patch, and the 5-byte segment head. With base 0xA000 and an entry 0x40
    // into the list, the target is 0xA048, or 0xA04C for a code patch.
    target = parser->FSInPatchRAM() + (entry_at - list_at) + (code_patch ? 7 : 3) + 5;
    for (int32 i = 1; i < code.CountItems(); i++) {
      const uint32 prev_end = (uint32)code.ItemAt(i - 1)->JHXAddr() + code.ItemAt(i - 1)->Length();
      const uint32 at = code.ItemAt(i)->JHXAddr();
      // In the image a new segment puts a 5-byte head between two pieces of code. Only records
      // that touch, or lie exactly 5 bytes apart, keep their distances there, and one delta for
      // the whole code depends on that.
      if (at != prev_end && at != prev_end + 5) return false;
    }
  } else {
    const XDATAGapList_t& gaps = parser->XDATAGaps();
    bool found = false;
    for (int32 i = 0; i < gaps.CountItems(); i++) {
      const XDATAGap_t* g = gaps.ItemAt(i);
      // First fit. Both sides are spans less one: code of 0x100 bytes has high - low = 0xFF and
      // fits a gap from 0x8000 to 0x80FF exactly.
      if ((uint32)g->last - g->first >= high - low) {
        target = g->first;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  // Sums wrap at 16 bits, so a move downward works too: from 0x9000 to 0x8800 delta is 0xF800, and
  // 0x9010 + 0xF800 gives 0x8810.
  const uint16 delta = (uint16)(target - low);
  const uint16 new_value = (uint16)(m_code_relocatable_value + delta);
  // A patch address belongs to this entry and is changed in its parameters, to be written when it
  // is encoded again. Another name goes to the parser as an entry point with its new address.
  if (strcmp(m_code_relocatable_param_name, "Patch in address") == 0) {
    SetIntParameterValue(m_code_relocatable_param_name, new_value, false);
  } else {
    parser->RecordEntryPoint(m_code_relocatable_param_name, new_value);
  }
  if (parser->WantsRelocationNotes()) {
    char note[700];
    const char* instance = m_instance_name ? m_instance_name : "<<<UNNAMED>>>";
    if (code_patch) {
      snprintf(note, sizeof note, "\r\n# RELOCATED CODE PATCH \"%s\"\r\n#     \"%s\" -> 0x%04X\r\n", instance,
               m_code_relocatable_param_name, new_value);
      parser->AppendRelocationNote(note);
    } else if (strcmp(ItemName(), "Code") == 0) {
      snprintf(note, sizeof note, "\r\n# RELOCATED CODE \"%s\"\r\n#     \"%s\" -> 0x%04X\r\n", instance,
               m_code_relocatable_param_name, new_value);
      parser->AppendRelocationNote(note);
    }
  }
  for (int32 i = 0; i < code.CountItems(); i++) {
    HexRecord_t* r = code.ItemAt(i);
    const uint32 start = r->JHXAddr();
    for (int32 k = 0; k < m_internal_refs.CountItems(); k++) {
      const InternalAddressRef_t* ref = m_internal_refs.ItemAt(k);
      // References are matched by the addresses the code had before the move, so they are compared
      // with start and not new_start. The two bytes are tested separately because a record
      // boundary may lie between them.
      const uint16 moved = (uint16)(ref->value + delta);
      if (ref->address >= start && ref->address < start + r->Length())
        r->Data()[ref->address - start] = (uint8)(moved >> 8);
      if ((uint32)ref->address + 1 >= start && (uint32)ref->address + 1 < start + r->Length())
        r->Data()[ref->address + 1 - start] = (uint8)moved;
    }
    const uint16 new_start = (uint16)(start + delta);
    // The bank stays as it was; only the address within 16 bits moves.
    r->SetAddr(HexRecord_t::BankedAddress(r->JHXBank(), new_start));
    // The new range is claimed record by record, so that code placed later cannot take it. When a
    // claim fails, the records up to this one have already been moved.
    if (r->Length() > 0 &&
        ((uint32)new_start + r->Length() - 1 > 0xFFFF ||
         !parser->ClaimXDATARange(new_start, (uint16)(new_start + r->Length() - 1))))
      return false;
  }
  return true;
}

// Passes the range allowed by the item definition to the parser. An expression that is not
// constant gives way to the type's absolute bound, and a name unknown to the definition gets the
// full 32-bit range.
uint32 ConfigDataEntry_t::ReleaseParameter(const char* name) {
  const HCIParamInfo_t* param = FindItemParam(name);
  const uint32 minimum = param ? ConstantBound(param->Min(), param->MinAbsolute()) : 0;
  const uint32 maximum = param ? ConstantBound(param->Max(), param->MaxAbsolute()) : 0xFFFFFFFFu;
  return m_parser ? m_parser->ReleaseParameter(name, minimum, maximum) : 0;
}

// ---- The DS byte length ---------------------------------------------------------------------

void PatchDSByteLength(const ConfigMap_t& map, HexRecordList_t* records, bool fw2) {
  // Fills in the length of whatever follows a marked entry, so it must run when the records are
  // complete. The mark may be in a row's name or text, and the row after it must be a 4-byte
  // parameter; the last row has none after it and is not tried.
  for (int32 i = 0; i + 1 < map.CountEntries(); i++) {
    const EncodedParam_t* row = map.EntryAt(i);
    const bool marked = (row->name && strstr(row->name, "SpecialItemDSByteLength")) ||
                        (row->text && strstr(row->text, "SpecialItemDSByteLength"));
    if (!marked || map.EntryAt(i + 1)->length != 4) continue;
    const uint32 address = (uint32)row->offset;
    for (int32 k = 0; k < records->CountItems(); k++) {
      HexRecord_t* r = records->ItemAt(k);
      // The entry must begin a record of its own at the address in the map row.
      if (r->Addr() != address) continue;
      const uint8* d = r->Data();
      const bool code_ok = fw2 ? (d[0] == 0x03 && d[1] == 0x01) : d[0] == 0x0A;
      // Eleven bytes are a 3-byte head, a 4-byte address and 4 data bytes, so the value goes to
      // offset 7. The codes are those EncodeDirectLoad accepts: 259, stored as 03 01, for FW2 and
      // 10 otherwise.
      if (r->Length() == 11 && code_ok) {
        const HexRecord_t* last = records->LastItem();
        // Bytes from the end of this record to the end of the last one. A record at 0x100 with the
        // image ending at 0x500 gives 0x400 - 11 = 0x3F5, stored as F5 03 00 00.
        const uint32 value = last->Addr() + last->Length() - r->Addr() - 11;
        for (int b = 0; b < 4; b++) r->Data()[7 + b] = (uint8)(value >> (8 * b));
      }
      break;
    }
  }
}

void RecomputeFW2Checksum(ConfigParseState_t& state, HexRecordList_t* records, bool arm) {
  // Without an encoding in place, the running values are still right and are left alone.
  if (!state.fw2_reencoded || !state.encoding.ds_header_written) return;
  // The dynamic section's content runs from after the 16-byte header to the
  // end, the end record counted only for ARM.
  uint32 crc = 0xFFFFFFFFu;
  uint32 total = 0;
  int32 skip = 16;
  const int32 count = records->CountItems() - (arm ? 0 : 1);
  for (int32 i = 0; i < count; i++) {
    const HexRecord_t* r = records->ItemAt(i);
    // The header may spread over several records: with 10-byte records, 10 bytes are skipped in
    // the first and 6 in the second.
    int32 from = std::min<int32>(skip, r->Length());
    skip -= from;
    crc = ConfigCRC32Update(crc, r->Data() + from, (size_t)(r->Length() - from));
    total += (uint32)(r->Length() - from);
  }
  // Stored as the raw register, without the final inversion, in the same form that PlaceFW2
  // leaves.
  state.encoding.ds_running_checksum = crc;
  state.encoding.ds_byte_count = total;
}

// ---- The hooks of the definition encoder --------------------------------------------------

uint32 ConfigDataReleaseParameter(const char* parameter_name, const void* extract_info) {
  // The definition encoder passes its context untyped. An encoder that is not a configuration
  // entry has no parser to ask and gets 0.
  const EncoderExtractInfo_t* info = (const EncoderExtractInfo_t*)extract_info;
  ConfigDataEntry_t* entry = info ? dynamic_cast<ConfigDataEntry_t*>(info->instance) : nullptr;
  return entry ? entry->ReleaseParameter(parameter_name) : 0;
}

bool ConfigDataSDPDBAttrDataOffset(uint32 constant, uint16 secondary_constant, uint32* value,
                                   const void* extract_info) {
  const EncoderExtractInfo_t* info = (const EncoderExtractInfo_t*)extract_info;
  ConfigDataEntry_t* entry = info ? dynamic_cast<ConfigDataEntry_t*>(info->instance) : nullptr;
  ConfigFileParser_t* parser = entry ? entry->Parser() : nullptr;
  // Without an entry or a parser the answer is false, and value is left untouched.
  return parser ? parser->SDPDBAttrDataOffset(constant, secondary_constant, value) : false;
}

status_t ConfigDataAddHexRecords(HCIDefEncoderBase_t* encoder, int32* count, uint8* buffer, int32 capacity) {
  ConfigDataEntry_t* entry = dynamic_cast<ConfigDataEntry_t*>(encoder);
  // Here a foreign encoder is an error, since the code segments would otherwise be missing from
  // the data without notice.
  if (entry == nullptr) return eSTAT_unknown_error;
  return entry->AddHexRecordsToCommandBuffer(count, buffer, capacity);
}
