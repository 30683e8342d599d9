// The HID report descriptor item walk (short items of the HID class
// definition), its two modes and the usage name lookups.
#include "hidprofile/reportparser.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hcidefdb/hcieventinfo.h"
#include "hcidefdb/hciparaminfo.h"
#include "hidprofile/reportdescriptor.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"

namespace {

// The values are those of bits 2 and 3 of an item's prefix byte.
enum : int32 {
  eITEM_main = 0,
  eITEM_global = 1,
  eITEM_local = 2,
};

// Main tags.
enum : int32 {
  eMAIN_input = 0x8,
  eMAIN_output = 0x9,
  eMAIN_collection = 0xA,
  eMAIN_feature = 0xB,
  eMAIN_end_collection = 0xC,
};

// Global tags.
enum : int32 {
  eGLOBAL_usage_page = 0x0,
  eGLOBAL_logical_minimum = 0x1,
  eGLOBAL_logical_maximum = 0x2,
  eGLOBAL_physical_minimum = 0x3,
  eGLOBAL_physical_maximum = 0x4,
  eGLOBAL_unit_exponent = 0x5,
  eGLOBAL_unit = 0x6,
  eGLOBAL_report_size = 0x7,
  eGLOBAL_report_id = 0x8,
  eGLOBAL_report_count = 0x9,
  eGLOBAL_push = 0xA,
  eGLOBAL_pop = 0xB,
};

// Local tags.
enum : int32 {
  eLOCAL_usage = 0x0,
  eLOCAL_usage_minimum = 0x1,
  eLOCAL_usage_maximum = 0x2,
  eLOCAL_designator_index = 0x3,
  eLOCAL_designator_minimum = 0x4,
  eLOCAL_designator_maximum = 0x5,
  eLOCAL_string_index = 0x7,
  eLOCAL_string_minimum = 0x8,
  eLOCAL_string_maximum = 0x9,
  eLOCAL_delimiter = 0xA,
};

// Splits the prefix into type (bits 2 and 3) and tag (bits 4 to 7) and ignores the size bits. 0x05
// gives type 1, tag 0, a usage page. 0xFE, the prefix of long items, gives type 3 and is refused.
bool IsKnownPrefix(uint8 prefix) {
  const int32 type = (prefix >> 2) & 3;
  const int32 tag = prefix >> 4;
  switch (type) {
    case eITEM_main:
      return tag >= eMAIN_input && tag <= eMAIN_end_collection;
    case eITEM_global:
      return tag <= eGLOBAL_pop;
    case eITEM_local:
      return tag <= eLOCAL_delimiter && tag != 0x6;
    default:
      return false;
  }
}

// Items whose data is a number without sign.
bool IsUnsignedItem(int32 type, int32 tag) {
  if (type == eITEM_main) return true;
  if (type == eITEM_global) return tag == eGLOBAL_usage_page || tag == eGLOBAL_report_id || tag == eGLOBAL_unit;
  return tag == eLOCAL_usage || tag == eLOCAL_usage_minimum || tag == eLOCAL_usage_maximum;
}

bool IsVendorPage(int32 page) { return page >= 0xFF00 && page <= 0xFFFF; }

// A unit or exponent nibble: 0-7 mean 0..7, 8-15 mean -8..-1.
int32 SignedNibble(uint32 nibble) { return nibble < 8 ? (int32)nibble : (int32)nibble - 16; }

// Indexed by the report type.
const char* const c_report_type_vendor_names[] = {"Vendor", "Vendor Input", "Vendor Output", "Vendor Feature"};

// Appends to a fixed buffer, cutting what does not fit.
void Append(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The buffer must already hold a terminated string, since its length is where the new text starts.
void Append(char* buffer, size_t size, const char* format, ...) {
  const size_t used = strlen(buffer);
  if (used + 1 >= size) return;
  va_list args;
  va_start(args, format);
  vsnprintf(buffer + used, size - used, format, args);
  va_end(args);
}

}  // namespace

// The database is not owned and may be null. EnumName then finds nothing, so UsagePageName accepts
// vendor pages and no others.
ReportParser_t::ReportParser_t(const HCIDefDB_t* database) : m_database(database) {
  memset(m_stack, 0, sizeof(m_stack));
  m_text[0] = 0;
  m_field_name[0] = 0;
}

// The base callbacks just assert, so a subclass must override the ones its mode reaches. Walking a
// descriptor alone calls the item, collection and report ID callbacks; decoding a report calls
// ReportItemDecoded.
void ReportParser_t::ReportDescriptorItemDecoded(const char*) {
  ASSERT_FAILED("Need to implement subclass ReportDescriptorItemDecoded");
}
void ReportParser_t::ReportDescriptorCollectionBegin(int32) {
  ASSERT_FAILED("Need to implement subclass ReportDescriptorCollectionBegin");
}
void ReportParser_t::ReportDescriptorCollectionEnd(int32) {
  ASSERT_FAILED("Need to implement subclass ReportDescriptorCollectionEnd");
}
void ReportParser_t::ReportDescriptorReportID(int32, int32) {
  ASSERT_FAILED("Need to implement subclass ReportDescriptorReportID");
}
void ReportParser_t::ReportItemDecoded(const char*, int32, bool, const char*) {
  ASSERT_FAILED("Need to implement subclass ReportItemDecoded");
}

// Builds the line for one item in m_text, indented by four spaces per level, and overwrites the
// previous line. While a report is decoded it does nothing, which spares the callers a test.
void ReportParser_t::Text(int32 depth, const char* format, ...) {
  if (!m_descriptor_only) return;
  m_text[0] = 0;
  for (int32 i = 0; i < depth; ++i) Append(m_text, sizeof(m_text), "    ");
  const size_t used = strlen(m_text);
  if (used + 1 < sizeof(m_text)) {
    va_list args;
    va_start(args, format);
    vsnprintf(m_text + used, sizeof(m_text) - used, format, args);
    va_end(args);
  }
}

// Starts a nested level as a full copy of the current one, so it inherits page, sizes and usages.
// Collections, PUSH and an opening DELIMITER share this one stack.
status_t ReportParser_t::OpenLevel() {
  // The copy writes one slot above the current level, so the limit must be tested first.
  if (m_state_stack_depth >= c_report_parser_max_stack_depth) return eSTAT_unknown_error;
  m_stack[m_state_stack_depth + 1] = m_stack[m_state_stack_depth];
  ++m_state_stack_depth;
  // The mark belongs to the level a PUSH saved and must not be inherited by the copy.
  Current().pushed = false;
  return eSTAT_ok;
}

// Drops the top level, so the values last held by the level below apply again. An end without a
// beginning is an error.
status_t ReportParser_t::CloseLevel() {
  if (m_state_stack_depth == 0) return eSTAT_unbalanced_report_descriptor;
  --m_state_stack_depth;
  return eSTAT_ok;
}

// Walks the items from offset 0 even when a report's range starts later, because global items in
// front of the range set the page and sizes used inside it. A failing item stops the walk and puts
// its offset in error_offset. The value stays -1 on success and when the report turns out too long
// at the end.
status_t ReportParser_t::Parse(const uint8* descriptor, int32 descriptor_length, int32* error_offset,
                               const uint8* report, int32 report_length, int32 report_type, int32 begin_offset,
                               int32 end_offset, int32 report_id, bool boot_mode) {
  if (error_offset != nullptr) *error_offset = -1;
  m_state_stack_depth = 0;
  // Resetting the bottom level is enough, as OpenLevel overwrites the higher ones before they are
  // used.
  memset(&m_stack[0], 0, sizeof(m_stack[0]));
  m_stack[0].collection_type = -1;
  // No page yet: UsageName refuses values up to 0, so a USAGE before the first USAGE_PAGE fails.
  m_stack[0].usage_page = -1;
  m_stack[0].usage_minimum = c_usage_invalid;
  m_stack[0].usage_maximum = c_usage_invalid;
  // A null report selects the mode that describes the descriptor; a non-null pointer selects
  // decoding, even with length 0.
  m_descriptor_only = report == nullptr;
  m_report = report;
  m_report_bit = 0;
  m_report_type = report_type;
  m_begin_offset = begin_offset;
  m_end_offset = end_offset;
  m_report_id = report_id;
  if (descriptor == nullptr || descriptor_length < 0) descriptor_length = 0;
  if (!m_descriptor_only && report_length < 0) report_length = 0;
  // The huge count keeps the loop condition true until the descriptor ends.
  m_bits_left = m_descriptor_only ? INT64_MAX : (int64)report_length * 8;

  int32 offset = 0;
  // In a decode the walk goes on to the end of the range even when the report's bits are used up,
  // so that a field the report is too short for is still noticed.
  while (offset < descriptor_length && (m_bits_left > 0 || (!m_descriptor_only && offset <= m_end_offset))) {
    const uint8 prefix = descriptor[offset];
    // Size code 3 means four data bytes. Prefix 0x27 has size code 3, type 1 and tag 2: a logical
    // maximum with four bytes.
    const int32 size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    const int32 type = (prefix >> 2) & 3;
    const int32 tag = prefix >> 4;
    status_t status = eSTAT_ok;
    if (!IsKnownPrefix(prefix)) {
      status = eSTAT_invalid_report_item_type;
    } else if (size > descriptor_length - offset - 1) {
      // The item's data would run past the end of the descriptor.
      status = eSTAT_data_length_mismatch;
    }
    if (status == eSTAT_ok) {
      const uint8* p = descriptor + offset + 1;
      // An item without data bytes counts as 0.
      int32 data = 0;
      const bool is_unsigned = IsUnsignedItem(type, tag);
      if (size == 1) {
        // The byte 0x81 becomes 129 for a usage and -127 for a logical minimum.
        data = is_unsigned ? (int32)p[0] : (int32)(int8)p[0];
      } else if (size == 2) {
        const uint16 value = ReadUINT16LittleEndian(p);
        data = is_unsigned ? (int32)value : (int32)(int16)value;
      } else if (size == 4) {
        // From 0x80000000 upwards the value turns negative in data, so range checks on unsigned
        // items convert it back to uint32.
        data = (int32)ReadUINT32LittleEndian(p);
      }
      switch (type) {
        case eITEM_main:
          status = MainItem(tag, data, offset);
          break;
        case eITEM_global:
          status = GlobalItem(tag, data, offset);
          break;
        default:
          status = LocalItem(tag, data);
          break;
      }
    }
    if (status != eSTAT_ok) {
      if (error_offset != nullptr) *error_offset = offset;
      return status;
    }
    offset += 1 + size;
  }
  // Leftover bits mean the report is longer than the descriptor says. Boot mode accepts that.
  if (!m_descriptor_only && m_bits_left > 0 && !boot_mode) return eSTAT_data_length_mismatch;
  return eSTAT_ok;
}

// Handles collections in both modes, as they move the level stack. INPUT, OUTPUT and FEATURE
// become text in descriptor mode and fields in a decode.
status_t ReportParser_t::MainItem(int32 tag, int32 data, int32 item_offset) {
  const int32 depth = m_state_stack_depth;
  switch (tag) {
    case eMAIN_collection: {
      // The depth was read before this call, so the COLLECTION line gets the outer indentation.
      // Its END_COLLECTION line uses the depth after closing and lines up with it.
      const status_t status = OpenLevel();
      if (status != eSTAT_ok) return status;
      Current().collection_type = data;
      const char* name = CollectionTypeName(data);
      // An unnamed collection type ends the parse, so the level just opened need not be closed
      // again.
      if (name == nullptr) return eSTAT_invalid_report_item_data;
      if (m_descriptor_only) {
        Text(depth, "COLLECTION (%s)", name);
        ReportDescriptorItemDecoded(m_text);
        ReportDescriptorCollectionBegin(item_offset);
      }
      return eSTAT_ok;
    }
    case eMAIN_end_collection: {
      const status_t status = CloseLevel();
      if (status != eSTAT_ok) return status;
      if (m_descriptor_only) {
        Text(m_state_stack_depth, "END_COLLECTION");
        ReportDescriptorItemDecoded(m_text);
        ReportDescriptorCollectionEnd(item_offset);
      }
      return eSTAT_ok;
    }
    default:
      break;
  }
  // INPUT, OUTPUT, FEATURE.
  if ((uint32)data > 0x1FF) return eSTAT_invalid_report_item_data;
  const int32 report_type = tag == eMAIN_input    ? eHID_REPORT_TYPE_input
                            : tag == eMAIN_output ? eHID_REPORT_TYPE_output
                                                  : eHID_REPORT_TYPE_feature;
  if (m_descriptor_only) {
    Text(depth, "%s (%s%s%s",
         tag == eMAIN_input    ? "INPUT"
         : tag == eMAIN_output ? "OUTPUT"
                               : "FEATURE",
         (data & 0x01) ? "Cnst," : "Data,", (data & 0x02) ? "Var," : "Ary,", (data & 0x04) ? "Rel" : "Abs");
    static const char* const c_flag_names[] = {",Wrap", ",NLin", ",NPrf", ",Null", ",Vol", ",Buf"};
    // Bits from 3 on are named only when set: 0x42 on an input gives INPUT (Data,Var,Abs,Null).
    for (int32 bit = 3; bit <= 8; ++bit)
      if (data & (1 << bit)) Append(m_text, sizeof(m_text), "%s", c_flag_names[bit - 3]);
    Append(m_text, sizeof(m_text), ")");
    ReportDescriptorItemDecoded(m_text);
    return eSTAT_ok;
  }
  // Fields outside the inclusive range belong to other report IDs and must not consume bits of
  // this report.
  if (item_offset < m_begin_offset || item_offset > m_end_offset) return eSTAT_ok;
  return ApplyReportItem(report_type, data);
}

// Collects a field in pieces that end at byte borders. For 12 bits from bit 4 of the bytes 0x50
// 0x12, the first piece is 5, the second 0x12 shifted by 4, together 0x125. The caller guarantees
// that count is at most 32 and that the report holds the bits.
uint32 ReportParser_t::ReadReportBits(int32 count) {
  // Least significant bit first; the first bits read form the low end.
  uint32 value = 0;
  int32 got = 0;
  while (got < count) {
    const int32 byte_index = (int32)(m_report_bit >> 3);
    const int32 bit_in_byte = (int32)(m_report_bit & 7);
    int32 take = 8 - bit_in_byte;
    if (take > count - got) take = count - got;
    const uint32 bits = ((uint32)m_report[byte_index] >> bit_in_byte) & ((1u << take) - 1);
    value |= bits << got;
    got += take;
    m_report_bit += take;
  }
  return value;
}

// Takes one main item's share of the report and hands each field to ReportItemDecoded. Sizes are
// checked against the remaining bits before anything is read.
status_t ReportParser_t::ApplyReportItem(int32 type, int32 flags) {
  // An item of another report type is skipped without using bits, since it describes a different
  // report.
  if (type != m_report_type) return eSTAT_ok;
  const ReportParserLevel_t& level = Current();
  // A negative size or count describes no report at all.
  if (level.report_size < 0 || level.report_count < 0) return eSTAT_data_length_mismatch;
  // Computed in 64 bits: a count and a size of 0x10000 each would wrap to 0 in 32 bits and pass
  // the next check.
  const int64 total = (int64)level.report_count * level.report_size;
  if (total > m_bits_left) return eSTAT_data_length_mismatch;
  const int64 first_bit = m_report_bit;
  m_bits_left -= total;
  // Constant items are padding, so their bits are passed over unread. This comes before the width
  // check, which lets padding be wider than 32 bits.
  if (flags & 0x01) {
    m_report_bit = first_bit + total;
    return eSTAT_ok;
  }
  // ReadReportBits returns a 32-bit value.
  if (level.report_size > 32) return eSTAT_unknown_error;
  // Fields of no bits carry nothing (and a huge count of them must not spin).
  if (level.report_size == 0) return eSTAT_ok;

  const bool relative = (flags & 0x04) != 0;
  const bool variable = (flags & 0x02) != 0;
  const int32 page = level.usage_page;
  const bool vendor = IsVendorPage(page);
  const char* vendor_text = c_report_type_vendor_names[m_report_type & 3];
  const bool has_range = level.usage_minimum != c_usage_invalid;
  for (int32 i = 0; i < level.report_count; ++i) {
    uint32 raw = ReadReportBits(level.report_size);
    // Relative values are signed, so the top bit is extended: a 4-bit 0xE becomes -2. A size of 32
    // is left out, as its value is complete and a shift by 32 is undefined. Absolute values stay
    // as read.
    if (relative && level.report_size < 32 && (raw & (1u << (level.report_size - 1))))
      raw |= ~((1u << level.report_size) - 1);
    const int32 value = (int32)raw;

    int64 usage = -1;
    if (level.num_usages > 0) {
      // Listed usages repeat when there are more fields than usages: with two usages, fields 0, 1
      // and 2 take usages 0, 1 and 0.
      usage = level.usages[i % level.num_usages];
    } else if (has_range) {
      const int64 minimum = level.usage_minimum;
      const int64 maximum = level.usage_maximum;
      usage = minimum + i;
      // Past the maximum the range starts again: for 1 to 3, field 3 computes usage 4 and gets 1.
      // Testing that maximum is not below minimum keeps the divisor positive.
      if (maximum >= minimum && usage > maximum) usage = minimum + (usage - minimum) % (maximum - minimum + 1);
    }

    m_field_name[0] = 0;
    const char* value_name = nullptr;
    // In a variable item the usage names the field and the value is its reading. In an array item
    // the value itself is the usage of an active control, so the field is named by its index and
    // the value is looked up as a name.
    if (variable) {
      if (vendor) {
        Append(m_field_name, sizeof(m_field_name), "%s 0x%04X:0x%04X", vendor_text, (uint32)page, (uint32)usage);
      } else {
        const char* name = usage < 0 ? nullptr : UsageName((int32)usage, page);
        Append(m_field_name, sizeof(m_field_name), "%s%s", relative ? "d" : "", name ? name : "Unknown usage name");
      }
    } else {
      if (vendor) {
        if (usage >= 0)
          Append(m_field_name, sizeof(m_field_name), "%s 0x%04X:0x%04X[%d]", vendor_text, (uint32)page, (uint32)usage,
                 i);
        else
          Append(m_field_name, sizeof(m_field_name), "%s 0x%04X[%d]", vendor_text, (uint32)page, i);
      } else {
        const char* array_name = UsagePageArrayElementName(page);
        Append(m_field_name, sizeof(m_field_name), "%s[%d]", array_name ? array_name : "Unknown usage page array name",
               i);
      }
      value_name = UsageName(value, page);
      if (value_name == nullptr) {
        // An unnamed value outside the usage range means that this array slot reports no control:
        // 0 in an array declared for usages 4 to 101, for example.
        const bool outside = has_range && level.usage_maximum != c_usage_invalid &&
                             ((int64)value < level.usage_minimum || (int64)value > level.usage_maximum);
        value_name = outside ? "No controls asserted" : "Unknown usage name";
      }
    }
    ReportItemDecoded(m_field_name, value, relative, value_name);
  }
  m_report_bit = first_bit + total;
  return eSTAT_ok;
}

// Keeps the page, report size and report count for later main items; the logical, physical and
// unit items produce text alone.
status_t ReportParser_t::GlobalItem(int32 tag, int32 data, int32 item_offset) {
  const int32 depth = m_state_stack_depth;
  switch (tag) {
    case eGLOBAL_push: {
      const status_t status = OpenLevel();
      if (status != eSTAT_ok) return status;
      // Marks the level below as saved. Later global items change the new copy and stop at this
      // mark, so POP brings the old values back.
      m_stack[m_state_stack_depth - 1].pushed = true;
      Text(depth, "PUSH");
      if (m_descriptor_only) ReportDescriptorItemDecoded(m_text);
      return eSTAT_ok;
    }
    case eGLOBAL_pop: {
      const status_t status = CloseLevel();
      if (status != eSTAT_ok) return status;
      // Without clearing the mark, later global items would no longer reach this level.
      Current().pushed = false;
      Text(m_state_stack_depth, "POP");
      if (m_descriptor_only) ReportDescriptorItemDecoded(m_text);
      return eSTAT_ok;
    }
    case eGLOBAL_usage_page: {
      const char* name = UsagePageName(data);
      if (name == nullptr) return eSTAT_unknown_usage_page;
      Text(depth, "USAGE_PAGE (%s)", name);
      break;
    }
    case eGLOBAL_logical_minimum:
      Text(depth, "LOGICAL_MINIMUM (%d)", data);
      break;
    case eGLOBAL_logical_maximum:
      Text(depth, "LOGICAL_MAXIMUM (%d)", data);
      break;
    case eGLOBAL_physical_minimum:
      Text(depth, "PHYSICAL_MINIMUM (%d)", data);
      break;
    case eGLOBAL_physical_maximum:
      Text(depth, "PHYSICAL_MAXIMUM (%d)", data);
      break;
    case eGLOBAL_unit_exponent:
      // The exponent is one nibble, 8 to 15 standing for -8 to -1. A byte such as 0xFF was read as
      // -1 and fails here.
      if (data < 0 || data > 15) return eSTAT_invalid_report_item_data;
      Text(depth, "UNIT_EXPONENT (%d)", SignedNibble((uint32)data));
      break;
    case eGLOBAL_unit: {
      const uint32 unit = (uint32)data;
      const uint32 system = unit & 0xF;
      // The lowest nibble chooses the system and must be 1 to 4, which also keeps the index into
      // c_systems in range. The highest nibble has to be 0.
      if ((unit & 0xF0000000u) != 0 || system == 0 || system > 4) return eSTAT_invalid_report_item_data;
      if (m_descriptor_only) {
        static const char* const c_systems[] = {"SI Linear", "SI Rotation", "English Linear", "English Rotation"};
        static const char* const c_dimensions[] = {"Len", "Mass", "Time", "Temp", "Curr", "Lum"};
        Text(depth, "UNIT (%s", c_systems[system - 1]);
        // Each nibble from the second on is the exponent of one dimension: 0xF011 prints SI Linear
        // with Len=1 and Time=-1, the others 0.
        for (int32 nibble = 1; nibble <= 6; ++nibble)
          Append(m_text, sizeof(m_text), ",%s=%d", c_dimensions[nibble - 1],
                 SignedNibble((unit >> (4 * nibble)) & 0xF));
        Append(m_text, sizeof(m_text), ")");
      }
      break;
    }
    case eGLOBAL_report_size:
      Text(depth, "REPORT_SIZE (%d)", data);
      break;
    case eGLOBAL_report_count:
      Text(depth, "REPORT_COUNT (%d)", data);
      break;
    case eGLOBAL_report_id:
      // The ID is passed to the subclass instead of being stored in a level; the separating parser
      // builds its ranges from it.
      if (m_descriptor_only) {
        Text(depth, "REPORT_ID (%d)", data);
        ReportDescriptorItemDecoded(m_text);
        ReportDescriptorReportID(data, item_offset);
        return eSTAT_ok;
      }
      // -1 says the report came without an ID, which contradicts a descriptor that declares one.
      if (m_report_id == -1) return eSTAT_invalid_report_id;
      // Outside the report's range another part of the descriptor speaks; a
      // different ID inside it means the ranges do not fit this descriptor.
      if (item_offset >= m_begin_offset && item_offset <= m_end_offset && data != m_report_id)
        return eSTAT_invalid_report_id;
      return eSTAT_ok;
    default:
      break;
  }
  // Global values hold for every level down to the one a PUSH saved.
  for (int32 i = m_state_stack_depth; i >= 0; --i) {
    ReportParserLevel_t& level = m_stack[i];
    if (level.pushed) break;
    if (tag == eGLOBAL_usage_page) {
      level.usage_page = data;
      // Usages were given for the old page and would be looked up under the wrong one.
      level.num_usages = 0;
      level.usage_minimum = c_usage_invalid;
      level.usage_maximum = c_usage_invalid;
    } else if (tag == eGLOBAL_report_size) {
      level.report_size = data;
    } else if (tag == eGLOBAL_report_count) {
      level.report_count = data;
    }
  }
  if (m_descriptor_only) ReportDescriptorItemDecoded(m_text);
  return eSTAT_ok;
}

// Changes the current level alone, so usages given inside a collection end with it, while a nested
// level starts with a copy of its parent's.
status_t ReportParser_t::LocalItem(int32 tag, int32 data) {
  const int32 depth = m_state_stack_depth;
  ReportParserLevel_t& level = Current();
  switch (tag) {
    case eLOCAL_usage: {
      const char* name = UsageName(data, level.usage_page);
      if (name == nullptr) return eSTAT_unknown_usage;
      // Guards the fixed array of usages against overflow.
      if (level.num_usages >= c_max_usages) return eSTAT_unknown_error;
      level.usages[level.num_usages++] = (uint32)data;
      // A list of usages and a usage range exclude each other; whichever item comes last wins.
      level.usage_minimum = c_usage_invalid;
      level.usage_maximum = c_usage_invalid;
      Text(depth, "USAGE (%s)", name);
      break;
    }
    case eLOCAL_usage_minimum:
    case eLOCAL_usage_maximum: {
      if (tag == eLOCAL_usage_minimum)
        level.usage_minimum = data;
      else
        level.usage_maximum = data;
      level.num_usages = 0;
      if (m_descriptor_only) {
        const char* item = tag == eLOCAL_usage_minimum ? "USAGE_MINIMUM" : "USAGE_MAXIMUM";
        const char* name = UsageName(data, level.usage_page);
        // Unlike USAGE, a range limit without a name is no error and is shown as a number.
        if (name != nullptr)
          Text(depth, "%s (%s)", item, name);
        else
          Text(depth, "%s (0x%02X)", item, (uint32)data);
      }
      break;
    }
    // Designator and string items yield text and have no effect on how a report is decoded.
    case eLOCAL_designator_index:
      Text(depth, "DESIGNATOR_INDEX (%d)", data);
      break;
    case eLOCAL_designator_minimum:
      Text(depth, "DESIGNATOR_MINIMUM (%d)", data);
      break;
    case eLOCAL_designator_maximum:
      Text(depth, "DESIGNATOR_MAXIMUM (%d)", data);
      break;
    case eLOCAL_string_index:
      Text(depth, "STRING_INDEX (%d)", data);
      break;
    case eLOCAL_string_minimum:
      Text(depth, "STRING_MINIMUM (%d)", data);
      break;
    case eLOCAL_string_maximum:
      Text(depth, "STRING_MAXIMUM (%d)", data);
      break;
    case eLOCAL_delimiter: {
      status_t status = eSTAT_ok;
      if (data == 1)
        status = OpenLevel();
      else if (data == 0)
        status = CloseLevel();
      else
        return eSTAT_invalid_report_item_data;
      if (status != eSTAT_ok) return status;
      // Both delimiters get the outer depth: the opening one uses the depth before its level was
      // added, the closing one the depth after its removal.
      Text(data == 0 ? m_state_stack_depth : depth, "DELIMITER (%d)", data);
      break;
    }
    default:
      return eSTAT_invalid_report_item_type;
  }
  if (m_descriptor_only) ReportDescriptorItemDecoded(m_text);
  return eSTAT_ok;
}

// Searches the enumeration of the first parameter with the given name and returns null when
// database, event, parameter or value is absent. The binary search needs the values in ascending
// unsigned order; the linear one takes them in any order.
const char* ReportParser_t::EnumName(uint16 event_code, const char* param_name, int32 value, bool binary) const {
  if (m_database == nullptr) return nullptr;
  const HCIEventInfo_t* event = m_database->FindEvent(event_code);
  if (event == nullptr) return nullptr;
  for (int32 p = 0; p < event->CountParams(); ++p) {
    const HCIParamInfo_t* param = event->ParamAt(p);
    if (param->Name() == nullptr || strcmp(param->Name(), param_name) != 0) continue;
    const List_t<HCIEnumValue_t>* values = param->Enum();
    if (values == nullptr) return nullptr;
    if (binary) {
      int32 low = 0;
      int32 high = values->CountItems() - 1;
      while (low <= high) {
        const int32 middle = low + (high - low) / 2;
        const HCIEnumValue_t* entry = values->ItemAt(middle);
        if (entry->Value() == (uint32)value) return entry->Name();
        if (entry->Value() < (uint32)value)
          low = middle + 1;
        else
          high = middle - 1;
      }
      return nullptr;
    }
    for (int32 i = 0; i < values->CountItems(); ++i)
      if (values->ItemAt(i)->Value() == (uint32)value) return values->ItemAt(i)->Name();
    return nullptr;
  }
  return nullptr;
}

const char* ReportParser_t::UsagePageName(int32 page) const {
  const char* name = EnumName(0, "USAGE_PAGE names", page, false);
  // A name from the database takes precedence over the general vendor name.
  if (name == nullptr && IsVendorPage(page)) return "Vendor Defined";
  return name;
}

const char* ReportParser_t::UsagePageArrayElementName(int32 page) const {
  const char* name = EnumName(0, "USAGE_PAGE array element names", page, false);
  if (name == nullptr && IsVendorPage(page)) return "Vendor";
  return name;
}

const char* ReportParser_t::UsageName(int32 usage, int32 page) const {
  // Covers both page 0 and the -1 that stands for no page yet.
  if (page <= 0) return nullptr;
  if (IsVendorPage(page)) return "Vendor";
  // Usage names are stored under an event code equal to the page's low byte, so page 7 is looked
  // up as event 7.
  return EnumName((uint16)(page & 0xFF), "USAGE names", usage, true);
}

const char* ReportParser_t::CollectionTypeName(int32 type) {
  switch (type) {
    case 0:
      return "Physical";
    case 1:
      return "Application";
    case 2:
      return "Logical";
    default:
      return nullptr;
  }
}

// ---- Separating parser ------------------------------------------------------

SeparatingReportParser_t::SeparatingReportParser_t(ReportDescriptor_t* receiver, const HCIDefDB_t* database)
    : ReportParser_t(database), m_receiver(receiver) {}

// Runs the walk without a report; the callbacks record each report ID's range in the receiver.
// Ranges already recorded stay there on failure, so the receiver's owner must discard them.
status_t SeparatingReportParser_t::Separate(const uint8* descriptor, int32 length, int32* error_offset) {
  m_structural_error = eSTAT_ok;
  m_error_item_offset = -1;
  m_collection_depth = 0;
  m_open_report_id = -1;
  m_last_no_report_id_collection_begin = 0;
  const status_t status = Parse(descriptor, length, error_offset);
  if (status != eSTAT_ok) return status;
  // The callbacks return nothing, so a misplaced report ID is noted during the walk and turned
  // into a status here.
  if (m_structural_error != eSTAT_ok) {
    if (error_offset != nullptr) *error_offset = m_error_item_offset;
    return m_structural_error;
  }
  // Catches a collection left open at the end, and a report ID whose range was not closed by the
  // end of a collection.
  if (m_collection_depth != 0 || m_open_report_id != -1) {
    if (error_offset != nullptr) *error_offset = m_last_no_report_id_collection_begin;
    return eSTAT_unbalanced_report_descriptor;
  }
  return eSTAT_ok;
}

// The text is not needed here, but the base version would assert.
void SeparatingReportParser_t::ReportDescriptorItemDecoded(const char*) {}

void SeparatingReportParser_t::ReportDescriptorCollectionBegin(int32 item_offset) {
  ++m_collection_depth;
  // Frozen while an ID is open, so a nested collection inside a report does not move the start
  // kept for a later one.
  if (m_open_report_id == -1) m_last_no_report_id_collection_begin = item_offset;
}

void SeparatingReportParser_t::ReportDescriptorCollectionEnd(int32 item_offset) {
  --m_collection_depth;
  // The report ends when the collection in which its ID appeared closes; collections nested deeper
  // leave it open. The offset of END_COLLECTION is the inclusive end.
  if (m_open_report_id != -1 && m_collection_depth < m_report_id_collection_depth) {
    Record(m_open_report_id, m_open_report_begin, item_offset);
    m_open_report_id = -1;
  }
}

// The first ID's range reaches back to the COLLECTION before it, a following ID at the same depth
// starts at its own item. With COLLECTION at 4, IDs 1 and 2 at 6 and 30 and END_COLLECTION at 50,
// the ranges are 4 to 29 and 30 to 50.
void SeparatingReportParser_t::ReportDescriptorReportID(int32 report_id, int32 item_offset) {
  if (m_open_report_id == -1) {
    m_open_report_id = report_id;
    m_open_report_begin = m_last_no_report_id_collection_begin;
    m_report_id_collection_depth = m_collection_depth;
  } else if (m_collection_depth == m_report_id_collection_depth) {
    Record(m_open_report_id, m_open_report_begin, item_offset - 1);
    m_open_report_id = report_id;
    m_open_report_begin = item_offset;
  } else {
    // The new ID sits in a deeper collection than the open one, so the two ranges could not be
    // split cleanly.
    m_structural_error = eSTAT_unbalanced_report_descriptor;
    m_error_item_offset = item_offset;
  }
}

void SeparatingReportParser_t::Record(int32 report_id, int32 begin, int32 end) {
  // Without a receiver the parser just checks the descriptor.
  if (m_receiver != nullptr) m_receiver->AddReport(report_id, begin, end);
}
