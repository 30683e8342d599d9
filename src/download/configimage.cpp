/*
 * Turns a configuration file into address-tagged records and places them where the device expects
 * them. The two loaders look at the first character to choose between the release reader and the
 * source parser, then check, re-block and finally relocate the records. Direct-load records are
 * kept in a second list until they are turned into items, put in a stream or merged. Whenever
 * configuration records change address, the map in the parse state is shifted with them, so the
 * two must be changed together. Records are owned through the lists and are passed on by moving
 * pointers.
 */
#include "download/configimage.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "download/configdataentry.h"
#include "download/configfileparser.h"
#include "download/configmap.h"
#include "download/configparsestate.h"
#include "download/corvantahexparser.h"
#include "win32support/stringformat.h"

// ConfigCRC32Update works on the running value, so the start value and the final complement are
// applied here.
uint32 ConfigBytesCRC32(const uint8* data, size_t length) {
  return ConfigCRC32Update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}

// The running value is carried from record to record, so the result depends on the bytes and not
// on how they are cut into records. With no records from first on, it is 0.
uint32 ConfigRecordsCRC32(const HexRecordList_t& list, int32 first) {
  uint32 crc = 0xFFFFFFFFu;
  for (int32 i = first; i < list.CountItems(); i++) {
    const HexRecord_t* r = list.ItemAt(i);
    crc = ConfigCRC32Update(crc, r->Data(), r->Length());
  }
  return crc ^ 0xFFFFFFFFu;
}

int32 FindConfigSignature(const uint8* data, int32 length, const char* signature) {
  const void* zero = std::memchr(data, 0, (size_t)length);
  const int32 end = zero != nullptr ? (int32)((const uint8*)zero - data) : length;
  // All 8 characters must lie before end; with fewer than 8 bytes there the loop does not run and
  // the result is -1.
  for (int32 k = 0; k + 8 <= end; k++)
    if (std::memcmp(data + k, signature, 8) == 0) return k;
  return -1;
}

// For example, 300 gives AC 02: the low seven bits, 2C, with bit 7 set because more follows, then
// 2. The loop runs at least once, so 0 still writes one byte.
int32 EncodeConfigVarint(uint32 value, uint8* out) {
  int32 n = 0;
  do {
    uint8 group = (uint8)(value & 0x7F);
    value >>= 7;
    if (value != 0) group |= 0x80;
    out[n++] = group;
  } while (value != 0);
  return n;
}

namespace {

// Writes the low byte first whatever the byte order of the host.
void PutLE32(uint8* p, uint32 v) {
  for (int b = 0; b < 4; b++) p[b] = (uint8)(v >> (8 * b));
}

// The dynamic-section header's total (and, when asked for, its CRC-32).
void PatchDSHeader(const ConfigParseState_t& state, HexRecordList_t& records) {
  for (int32 i = 0; i < records.CountItems(); i++) {
    HexRecord_t* r = records.ItemAt(i);
    const int32 k = FindConfigSignature(r->Data(), r->Length(), cDSSignature);
    if (k < 0) continue;
    // The signature, CRC and total take 16 bytes and must lie in one record. If they do not,
    // nothing is written.
    if (r->Length() < k + 16) return;
    PutLE32(r->Data() + k + 12, state.ds_total_length);
    // Without the option, the CRC bytes already in the record are left as they are.
    if (state.include_ds_crc32) PutLE32(r->Data() + k + 8, state.ds_crc32);
    return;
  }
}

// A release file's sections were computed when it was written: only the total
// is counted again (the bytes after the header); the CRC stays as stored.
void ComputeDSTotal(ConfigParseState_t& state, const HexRecordList_t& records) {
  // Finds where the header ends, then counts the bytes at or above that address in a second pass.
  // Without a header the total stays 0.
  state.ds_total_length = 0;
  uint64 header_end = 0;
  bool found = false;
  for (int32 i = 0; i < records.CountItems() && !found; i++) {
    const HexRecord_t* r = records.ItemAt(i);
    const int32 k = FindConfigSignature(r->Data(), r->Length(), cDSSignature);
    if (k < 0) continue;
    found = true;
    // Held in 64 bits so that a header near the top of the address space does not wrap to a low
    // address.
    header_end = (uint64)r->Addr() + (uint64)k + 16;
  }
  if (!found) return;
  uint32 total = 0;
  for (int32 i = 0; i < records.CountItems(); i++) {
    const HexRecord_t* r = records.ItemAt(i);
    // A record that straddles the header's end counts only in part: with the end at 0x10, a record
    // at 0 of 0x20 bytes adds 0x10.
    if (r->Addr() >= header_end)
      total += r->Length();
    else if (r->End() > header_end)
      total += (uint32)(r->End() - header_end);
  }
  state.ds_total_length = total;
}

// Passes ownership: the pointers are appended in order, then taken off the source without deleting
// the records. Afterwards the source is empty.
void MoveAll(HexRecordList_t& from, HexRecordList_t& to) {
  to.Reserve(to.CountItems() + from.CountItems());
  for (int32 i = 0; i < from.CountItems(); i++) to.AddItem(from.ItemAt(i));
  while (from.CountItems() > 0) from.RemoveLastItem();
}

void ClearText(std::string* text) {
  if (text != nullptr) text->clear();
}

// Reads the first character: 1 with c set, 0 at the end of the file, or a
// negative status.
status_t ReadFirstChar(BufferedFile_t& file, char& c) {
  // The character is consumed, so the loaders must tell the reader or parser that it is gone. An
  // empty file also returns 0 but sets c to 0, which sends it to the source parser.
  const int32 n = file.Read(&c, 1);
  if (n < 0) return n;
  if (n == 0) c = 0;
  return 0;
}

}  // namespace

// ---- ConfigImage_t ------------------------------------------------------------

ConfigImage_t::ConfigImage_t() : m_direct_load(cHexRecordListBlock) {}

// The direct-load records belong to this class, so they are deleted here.
ConfigImage_t::~ConfigImage_t() { DeleteAllRecords(m_direct_load); }

void ConfigImage_t::SortAndReBlockDirectLoad(int32 max_record) {
  if (!HasDirectLoadRecords()) return;
  // Sorting comes first, so that records that follow each other in memory are also neighbours in
  // the list when they are re-blocked.
  SortByAddress(m_direct_load);
  ReBlockRecords(m_direct_load, max_record);
}

// Reads the records, requires them all to lie in one bank, 2 or 6, moves them to the wanted bank
// and then to the file-system offset within it.
status_t ConfigImage_t::Load8051Config(ConfigParseState_t& state, BufferedFile_t& file, uint16 fs_offset,
                                       int32 max_record, bool alternate_bank, std::string* error_text) {
  ClearText(error_text);
  char first = 0;
  status_t status = ReadFirstChar(file, first);
  if (!success(status)) return status;
  if (first == ':') {
    status = ReadJHXFile(file, m_records, nullptr, true, 1, error_text);
    // The release file starts with the region of the 30-byte header (banked
    // 0x8000..0x801D); the header is built afresh from the preset.
    int32 dropped = 0;
    // RemoveFirstItem hands over the record, so its length is added up before it is deleted here.
    while (m_records.CountItems() > 0 && m_records.FirstItem()->JHXAddr() < 0x801E) {
      HexRecord_t* r = m_records.RemoveFirstItem();
      dropped += r->Length();
      delete r;
    }
    // More than 30 bytes below 0x801E cannot be just the header. This test precedes the reader's
    // status, so such a file is reported as invalid even if reading also failed.
    if (m_records.CountItems() == 0 || dropped > 30) return eSTAT_invalid_config_data_file;
    if (!success(status)) return status;
  } else {
    // The parser gets the first character as an argument, because the file already stands behind
    // it.
    ConfigFileParser_t parser(state);
    status = parser.ParseConfigFile(&file, &m_records, nullptr, false, nullptr, (uint8)max_record, first, error_text,
                                    nullptr);
    if (!success(status)) return status;
  }
  ReBlockRecords(m_records, max_record);
  if (m_records.CountItems() == 0 || !m_records.FirstItem()->HasJHXForm()) return eSTAT_invalid_config_data_file;

  const uint8 bank = m_records.FirstItem()->JHXBank();
  // The bank is the address divided by 32 KB, so bank 2 starts at 0x10000 and bank 6 at 0x30000.
  if (bank != 2 && bank != 6) return eSTAT_invalid_config_data_file;
  for (int32 i = 0; i < m_records.CountItems(); i++) {
    const HexRecord_t* r = m_records.ItemAt(i);
    if (!r->HasJHXForm() || r->JHXBank() != bank) return eSTAT_invalid_config_data_file;
    // A record must not run into the next bank either.
    if (((r->End() - 1) >> 15) != bank) return eSTAT_invalid_config_data_file;
  }
  const uint32 wanted = alternate_bank ? 6 : 2;
  if (bank != wanted) {
    // The banks are 0x20000 apart. The negative value wraps in 32 bits, so the addition below
    // moves the records down.
    const uint32 move = alternate_bank ? 0x20000u : (uint32)-0x20000;
    // The span is taken before the records move, since the map still holds the old addresses.
    const uint32 low = m_records.FirstItem()->Addr();
    const uint32 high = (uint32)(m_records.LastItem()->End() - 1);
    for (int32 i = 0; i < m_records.CountItems(); i++) {
      HexRecord_t* r = m_records.ItemAt(i);
      r->SetAddr(r->Addr() + move);
    }
    state.map.ShiftAddresses(low, high, move);
  }
  const HexRecord_t* first_record = m_records.FirstItem();
  // The parser and the release reader give nothing below the header region;
  // a file that still does is refused rather than trusted.
  if (first_record->JHXAddr() < 0x801E) return eSTAT_invalid_config_data_file;
  // Takes the in-bank address off and adds the 0x8000 where the bank window begins: 0x1001E with
  // the in-bank address 0x801E gives 0x10000.
  const uint32 bank_start = first_record->Addr() - first_record->JHXAddr() + 0x8000;
  return RelocateRecords(state.map, m_records, bank_start + fs_offset, true, error_text);
}

status_t ConfigImage_t::LoadARMConfig(ConfigParseState_t& state, BufferedFile_t& file, uint32 ds_location,
                                      int32 max_record, std::string* error_text, bool keep_direct_load_separate,
                                      int64* launch_vector) {
  // Set before the first return, so the caller has a defined value on failure too.
  if (launch_vector != nullptr) *launch_vector = -1;
  ClearText(error_text);
  char first = 0;
  status_t status = ReadFirstChar(file, first);
  if (!success(status)) return status;
  const bool release_file = first == ':';
  if (release_file) {
    status = ReadJHXFile(file, m_records, &m_direct_load, true, 1, error_text);
    if (m_records.CountItems() > 0 && m_records.FirstItem()->JHXAddr() < 0x801E) return eSTAT_invalid_config_data_file;
    if (!success(status)) return status;
  } else {
    ConfigFileParser_t parser(state);
    status = parser.ParseConfigFile(&file, &m_records, &m_direct_load, true, nullptr, (uint8)max_record, first,
                                    error_text, nullptr);
    // Handed out before the status is tested, so it is also set when parsing fails.
    if (launch_vector != nullptr) *launch_vector = state.launch_vector;
    if (!success(status)) return status;
    // For a source, the encoder has kept the CRC and byte count while parsing; they are copied
    // here for PatchDSHeader.
    state.ds_crc32 = state.encoding.DSCRC32();
    state.ds_total_length = state.encoding.ds_byte_count;
  }
  if (m_records.CountItems() == 0) return eSTAT_invalid_config_data_file;
  if (state.format_version == 2) {
    // Direct-load data has to be integrated before the header is patched, because the new items
    // change both the total and the CRC.
    if (HasDirectLoadRecords() && !keep_direct_load_separate) {
      status = IntegrateDirectLoadFW2(state);
      if (!success(status)) return status;
    }
    if (release_file) ComputeDSTotal(state, m_records);
    PatchDSHeader(state, m_records);
  }
  // Re-blocking comes after the patch, which needs the whole header in one record.
  ReBlockRecords(m_records, max_record);
  // Still true for records kept separate or for a format other than 2; IntegrateDirectLoadFW2
  // leaves the list empty.
  if (HasDirectLoadRecords()) {
    if (keep_direct_load_separate)
      ReBlockRecords(m_direct_load, max_record);
    else
      AddDirectLoadStream(state.map, max_record);
  }
  return RelocateRecords(state.map, m_records, ds_location, false, error_text);
}

// Puts the direct-load data, as items, between the dynamic-section header and the configuration
// that follows it, then moves that configuration up to make room.
status_t ConfigImage_t::IntegrateDirectLoadFW2(ConfigParseState_t& state) {
  HexRecord_t* first = m_records.CountItems() > 0 ? m_records.FirstItem() : nullptr;
  const int32 k = first != nullptr ? FindConfigSignature(first->Data(), first->Length(), cDSSignature) : -1;
  // The first record must contain the complete header, since the items go directly after it.
  if (k < 0 || first->Length() < k + 16) return eSTAT_invalid_parameter;

  HexRecordList_t result(cHexRecordListBlock);
  HexRecord_t* head = m_records.RemoveFirstItem();
  if (head->Length() > k + 16) {
    // The rest is built before the head is cut, because it takes its bytes from the head.
    HexRecord_t* rest =
        new HexRecord_t(head->Addr() + (uint32)k + 16, (uint8)(head->Length() - k - 16), head->Data() + k + 16);
    m_records.PrependItem(rest);
    head->Truncate(k + 16);
  }
  result.AddItem(head);

  struct Inserted {
    uint32 address;
    uint8 length;
    uint32 chunk;
    uint32 target;
  };
  // The items' map entries are held back until the old entries have been shifted. Added earlier,
  // they could lie in the shifted span and be moved too.
  std::vector<Inserted> inserted;
  uint32 next = head->Addr() + head->Length();
  // Contiguous direct-load records are one block of data: the block is cut
  // into items of 240 bytes, whatever the records' own lengths.
  std::vector<uint8> run;
  uint32 run_address = 0;
  auto flush = [&]() {
    for (size_t offset = 0; offset < run.size(); offset += 240) {
      const int32 chunk = run.size() - offset < 240 ? (int32)(run.size() - offset) : 240;
      uint8 item[255];
      int32 n = 0;
      item[n++] = 0x03;
      item[n++] = 0x01;
      // The encoded length counts the 4 address bytes and the data. For 240 bytes it is 244,
      // written as F4 01, so the item has 2 + 2 + 4 + 240 = 248 bytes and fits in one record.
      n += EncodeConfigVarint((uint32)chunk + 4, item + n);
      const uint32 target = run_address + (uint32)offset;
      PutLE32(item + n, target);
      n += 4;
      std::memcpy(item + n, run.data() + offset, (size_t)chunk);
      n += chunk;
      result.AddItem(new HexRecord_t(next, (uint8)n, item));
      inserted.push_back({next, (uint8)n, (uint32)chunk, target});
      next += (uint32)n;
    }
    run.clear();
  };
  for (int32 i = 0; i < m_direct_load.CountItems(); i++) {
    const HexRecord_t* d = m_direct_load.ItemAt(i);
    // A gap or a step back ends the run. Records of 255 bytes at 0x200000 and 0x2000FF join into
    // 510 bytes, cut into items of 240, 240 and 30.
    if (!run.empty() && (uint64)run_address + run.size() != d->Addr()) flush();
    if (run.empty()) run_address = d->Addr();
    run.insert(run.end(), d->Data(), d->Data() + d->Length());
  }
  // The last run has no successor to trigger its flush. With no direct-load records this does
  // nothing.
  flush();
  DeleteAllRecords(m_direct_load);

  if (m_records.CountItems() > 0) {
    const uint32 low = m_records.FirstItem()->Addr();
    // The distance from the old start of the configuration to the end of the items, so it follows
    // them without a gap and keeps its own spacing.
    const uint32 shift = next - low;
    const uint32 high = (uint32)(m_records.LastItem()->End() - 1);
    if (shift != 0) state.map.ShiftAddresses(low, high, shift);
    for (int32 i = 0; i < m_records.CountItems(); i++) {
      HexRecord_t* r = m_records.ItemAt(i);
      r->SetAddr(r->Addr() + shift);
    }
    MoveAll(m_records, result);
  }
  MoveAll(result, m_records);
  for (const Inserted& item : inserted) {
    const std::string name = Format("DIRECT_LOAD %d bytes to %X", (int)item.chunk, item.target);
    state.map.AddEntry(name.c_str(), item.address, item.length, false, nullptr, nullptr);
  }
  // Record 0 now ends exactly with the header, so starting at record 1 covers the items and the
  // configuration but not the header.
  state.ds_crc32 = ConfigRecordsCRC32(m_records, 1);
  uint32 total = 0;
  for (int32 i = 1; i < m_records.CountItems(); i++) total += m_records.ItemAt(i)->Length();
  state.ds_total_length = total;
  return eSTAT_ok;
}

// Wraps each direct-load record in an item with a 7-byte prefix, lays the items where the
// configuration began and moves the configuration behind them.
void ConfigImage_t::AddDirectLoadStream(ConfigMap_t& map, int32 max_record) {
  // 247 data bytes and the 7-byte prefix make 254, which fits the item buffer and the one-byte
  // record length.
  ReBlockRecords(m_direct_load, 247);
  const uint32 a0 = m_records.CountItems() > 0 ? m_records.FirstItem()->Addr() : 0;
  uint32 next = a0;
  HexRecordList_t stream(cHexRecordListBlock);
  for (int32 i = 0; i < m_direct_load.CountItems(); i++) {
    const HexRecord_t* d = m_direct_load.ItemAt(i);
    uint8 item[255];
    item[0] = 0x0A;
    // A 16-bit length, low byte first, that counts the address and the data: 247 bytes give 251,
    // written as FB 00.
    item[1] = (uint8)((d->Length() + 4) & 0xFF);
    item[2] = (uint8)((d->Length() + 4) >> 8);
    PutLE32(item + 3, d->Addr());
    std::memcpy(item + 7, d->Data(), d->Length());
    const int32 n = 7 + d->Length();
    stream.AddItem(new HexRecord_t(next, (uint8)n, item));
    next += (uint32)n;
  }
  DeleteAllRecords(m_direct_load);
  ReBlockRecords(stream, max_record);
  map.ShiftAddresses(a0, a0 + 0x100000, next - a0);
  uint32 from = a0;
  uint32 to = next;
  for (int32 i = 0; i < m_records.CountItems(); i++) {
    HexRecord_t* r = m_records.ItemAt(i);
    // Only the unbroken run from the start is moved; the first gap ends it and later records keep
    // their addresses.
    if (r->Addr() != from) break;
    from += r->Length();
    r->SetAddr(to);
    to += r->Length();
  }
  // Entered after the shift, as these entries already have their final addresses.
  for (int32 i = 0; i < stream.CountItems(); i++) {
    const HexRecord_t* r = stream.ItemAt(i);
    map.AddEntry("DIRECT_LOAD_STREAM", r->Addr(), r->Length(), false, nullptr, nullptr);
  }
  // The stream list collects everything with the items in front, then goes back into m_records in
  // that order.
  MoveAll(m_records, stream);
  MoveAll(stream, m_records);
}

status_t ConfigImage_t::MergeStaticSection(HexRecordList_t& static_records) {
  const bool has_direct = HasDirectLoadRecords();
  const bool has_config = m_records.CountItems() > 0;
  const bool has_static = static_records.CountItems() > 0;
  // Without configuration records there is nothing to compare with, and direct-load records must
  // go between the two parts, so both cases put the section in front.
  const bool in_front =
      !has_config || has_direct || (has_static && static_records.FirstItem()->Addr() < m_records.FirstItem()->Addr());
  if (in_front) {
    if (!has_direct && has_static && has_config &&
        static_records.LastItem()->End() > (uint64)m_records.FirstItem()->Addr())
      return eSTAT_address_out_of_range;
    // The order of these moves is the order of the result: static section, direct-load records,
    // configuration.
    HexRecordList_t result(cHexRecordListBlock);
    MoveAll(static_records, result);
    MoveAll(m_direct_load, result);
    MoveAll(m_records, result);
    MoveAll(result, m_records);
    return eSTAT_ok;
  }
  // The section lies above the configuration: every configuration record must
  // end at or before it (not only the first), or the two would overwrite each
  // other in the device.
  if (has_static) {
    const uint64 start = static_records.FirstItem()->Addr();
    const uint64 end = static_records.LastItem()->End();
    for (int32 i = 0; i < m_records.CountItems(); i++) {
      const HexRecord_t* r = m_records.ItemAt(i);
      // Both ranges exclude their end, so a record that ends exactly where the section starts is
      // accepted.
      if (r->Addr() < end && r->End() > start) return eSTAT_address_out_of_range;
    }
  }
  MoveAll(static_records, m_records);
  return eSTAT_ok;
}

void ConfigImage_t::AddFillRecords(uint32 address, uint32 length, uint8 fill, int32 max_record) {
  // A maximum of 0 would give records of no bytes and the loop below would not end. The upper
  // bound keeps each record within the fill buffer.
  if (max_record < 1) max_record = 1;
  if (max_record > HexRecord_t::cMaxLength) max_record = HexRecord_t::cMaxLength;
  uint8 bytes[HexRecord_t::cMaxLength];
  std::memset(bytes, fill, sizeof bytes);
  uint32 remaining = length;
  while (remaining > 0) {
    // For example, 600 bytes with a maximum of 250 become records of 250, 250 and 100; a length of
    // 0 adds none.
    const uint32 n = remaining < (uint32)max_record ? remaining : (uint32)max_record;
    m_records.AddItem(new HexRecord_t(address, (uint8)n, bytes));
    address += n;
    remaining -= n;
  }
}

// ---- Relocation -------------------------------------------------------------------

status_t RelocateRecords(ConfigMap_t& map, HexRecordList_t& list, uint32 new_first_address, bool check_bank,
                         std::string* error_text) {
  if (list.CountItems() == 0) return eSTAT_unknown_error;
  const uint32 original_first = list.FirstItem()->Addr();
  // Unsigned arithmetic wraps, so the same addition also moves records to lower addresses.
  const uint32 delta = new_first_address - original_first;
  if (delta == 0) return eSTAT_ok;
  // Find the first record that would leave the bank; the ones before it move.
  int32 movable = list.CountItems();
  status_t status = eSTAT_ok;
  if (check_bank) {
    for (int32 i = 0; i < list.CountItems(); i++) {
      const HexRecord_t* r = list.ItemAt(i);
      // The new address wraps in 32 bits as the move will, but the last byte is computed in 64
      // bits so that a record running past the top is noticed.
      const uint64 last = (uint64)(uint32)(r->Addr() + delta) + r->Length() - 1;
      if ((last >> 15) == (uint64)(new_first_address >> 15)) continue;
      if (error_text != nullptr) {
        // Expressed in the 0x8000 window and not wrapped: a new start of 0x10100 and a record
        // 0x7F80 further on give 0x10080, visibly beyond 0xFFFF.
        const uint32 position = 0x8000 + (new_first_address % 0x8000) + (r->Addr() - original_first);
        *error_text = Format(
            "The hex record at address 0x%04X and length 0x%X exceeds the upper limit of file system size in a "
            "single bank, as it would need to be positioned at 0x%04X.",
            (unsigned)r->JHXAddr(), (unsigned)r->Length(), position);
      }
      // The records before this one are still moved below, together with their map entries,
      // although the call fails.
      movable = i;
      status = eSTAT_address_out_of_range;
      break;
    }
  }
  if (movable > 0) {
    // One shift over the span of the moved records, so that no entry is moved
    // twice when the new place overlaps the old one.
    const uint32 high = (uint32)(list.ItemAt(movable - 1)->End() - 1);
    map.ShiftAddresses(original_first, high, delta);
    for (int32 i = 0; i < movable; i++) {
      HexRecord_t* r = list.ItemAt(i);
      r->SetAddr(r->Addr() + delta);
    }
  }
  return status;
}
