#include "download/hexrecord.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "download/intelhexparser.h"
#include "download/corvantahexparser.h"
#include "win32support/assertsupport.h"

// ---- HexRecord_t -------------------------------------------------------------

HexRecord_t::HexRecord_t(uint32 addr, uint8 length, const uint8* data) : m_addr(addr), m_length(length) {
  if (data != nullptr)
    std::memcpy(m_data, data, length);
  else
    std::memset(m_data, 0, length);
}

HexRecord_t::HexRecord_t(uint8 bank, uint16 addr16, uint8 length, const uint8* data)
    : HexRecord_t(BankedAddress(bank, addr16), length, data) {}

void HexRecord_t::TrimFront(int32 n) {
  ASSERT_TEXT(n >= 0 && n < m_length, "length < m_length");
  if (n <= 0 || n >= m_length) return;
  std::memmove(m_data, m_data + n, (size_t)(m_length - n));
  m_addr += (uint32)n;
  m_length = (uint8)(m_length - n);
}

void HexRecord_t::Truncate(int32 n) {
  ASSERT_TEXT(n >= 0 && n <= m_length, "length <= m_length");
  if (n < 0 || n > m_length) return;
  m_length = (uint8)n;
}

void HexRecord_t::Append(const uint8* data, int32 n) {
  ASSERT(n >= 0 && m_length + n <= cMaxLength);
  if (n <= 0 || m_length + n > cMaxLength) return;
  std::memcpy(m_data + m_length, data, (size_t)n);
  m_length = (uint8)(m_length + n);
}

uint8 HexRecord_t::JHXBank() const {
  if (m_addr < cFirstBankedAddress) return 0;
  ASSERT_TEXT(m_addr / 0x00008000 <= 255, "m_addr / 0x00008000 <= 255");
  return (uint8)(m_addr >> 15);
}

uint16 HexRecord_t::JHXAddr() const {
  if (m_addr < cBankSize) return (uint16)m_addr;
  return (uint16)((m_addr & 0x7FFF) + 0x8000);
}

// ---- FirmwareImage_t ---------------------------------------------------------

FirmwareImage_t::FirmwareImage_t() : m_records(cHexRecordListBlock) {}

FirmwareImage_t::~FirmwareImage_t() { DeleteAllRecords(m_records); }

HexRecord_t* FirmwareImage_t::Record(int32 index) const {
  ASSERT(index >= 0 && index < m_records.CountItems());
  return m_records.ItemAt(index);
}

void FirmwareImage_t::AddRecord(HexRecord_t* record) { m_records.AddItem(record); }

HexRecord_t* FirmwareImage_t::TakeFirstRecord() {
  if (m_records.CountItems() == 0) return nullptr;
  return m_records.RemoveFirstItem();
}

void FirmwareImage_t::DeleteRecords() { DeleteAllRecords(m_records); }

namespace {

// Hands each record the reader finds to the packer, so that the small records of
// a file never exist all at once (packing to 255 while reading gives what
// packing after reading would).
class PackingSink_t : public HexRecordSink_t {
 public:
  explicit PackingSink_t(HexRecordList_t& list) : m_packer(list, HexRecord_t::cMaxLength), m_list(list) {}
  bool Add(uint32 addr, uint8 length, const uint8* data) override {
    if (m_list.CountItems() >= cMaxHexRecords) return false;
    m_packer.AddBytes(addr, length, data);
    return true;
  }

 private:
  HexRecordPacker_t m_packer;
  HexRecordList_t& m_list;
};

}  // namespace

status_t FirmwareImage_t::LoadHexFile(BufferedFile_t& file, bool intel_hex, int32 max_record_length,
                                      std::string* error_text) {
  if (error_text != nullptr) error_text->clear();
  PackingSink_t sink(m_records);
  status_t status = intel_hex ? ReadIntelHexRecords(file, sink, error_text)
                              : ReadJHXRecords(file, sink, nullptr, false, 1, error_text);
  if (!success(status)) return status;
  ReBlockRecords(m_records, HexRecord_t::cMaxLength);
  SortByAddress(m_records);
  status = RemoveOverlaps(m_records, error_text);
  if (!success(status)) return status;
  ReBlockRecords(m_records, max_record_length);
  return eSTAT_ok;
}

// ---- List operations -----------------------------------------------------------

void DeleteAllRecords(HexRecordList_t& list) {
  while (list.CountItems() > 0) delete list.RemoveLastItem();
}

namespace {

// Moves the list's items into a vector and empties the list, in O(n).
std::vector<HexRecord_t*> TakeItems(HexRecordList_t& list) {
  std::vector<HexRecord_t*> items((size_t)list.CountItems());
  for (int32 i = 0; i < list.CountItems(); i++) items[(size_t)i] = list.ItemAt(i);
  while (list.CountItems() > 0) list.RemoveLastItem();
  return items;
}

void PutItems(HexRecordList_t& list, const std::vector<HexRecord_t*>& items) {
  // Replace in place, then grow or shrink at the end: every step is O(1).
  const int32 count = (int32)items.size();
  const int32 common = std::min(count, list.CountItems());
  for (int32 i = 0; i < common; i++) list.ReplaceItem(i, items[(size_t)i]);
  for (int32 i = common; i < count; i++) list.AddItem(items[(size_t)i]);
  while (list.CountItems() > count) list.RemoveLastItem();
}

}  // namespace

HexRecordPacker_t::HexRecordPacker_t(HexRecordList_t& output, int32 max_length)
    : m_output(output), m_max_length(max_length) {
  ASSERT(max_length >= 1 && max_length <= HexRecord_t::cMaxLength);
  if (m_max_length < 1) m_max_length = 1;
  if (m_max_length > HexRecord_t::cMaxLength) m_max_length = HexRecord_t::cMaxLength;
}

HexRecord_t* HexRecordPacker_t::OpenRecordFor(uint32 addr) const {
  HexRecord_t* open = m_output.LastItem();
  if (open == nullptr || open->Length() >= m_max_length) return nullptr;
  // Only a record that starts where the open one ends, in the bank the open
  // one starts in, joins it.
  if ((uint64)addr != open->End() || (addr >> 15) != (open->Addr() >> 15)) return nullptr;
  return open;
}

void HexRecordPacker_t::AddRecord(HexRecord_t* record) {
  if (record == nullptr) return;
  if (HexRecord_t* open = OpenRecordFor(record->Addr())) {
    const int32 n = std::min<int32>(record->Length(), m_max_length - open->Length());
    open->Append(record->Data(), n);
    if (n == record->Length()) {
      delete record;
      return;
    }
    record->TrimFront(n);  // the open record is full now
  }
  m_output.AddItem(record);
  if (record->Length() <= m_max_length) return;
  // Too long: the record keeps its first piece, the rest follow in order.
  for (int32 offset = m_max_length; offset < record->Length(); offset += m_max_length) {
    const int32 c = std::min<int32>(record->Length() - offset, m_max_length);
    m_output.AddItem(new HexRecord_t(record->Addr() + (uint32)offset, (uint8)c, record->Data() + offset));
  }
  record->Truncate(m_max_length);
}

void HexRecordPacker_t::AddBytes(uint32 addr, int32 length, const uint8* data) {
  if (HexRecord_t* open = OpenRecordFor(addr)) {
    const int32 n = std::min<int32>(length, m_max_length - open->Length());
    open->Append(data, n);
    if (n == length) return;
    addr += (uint32)n;
    data += n;
    length -= n;
  }
  do {
    const int32 c = std::min<int32>(length, m_max_length);
    m_output.AddItem(new HexRecord_t(addr, (uint8)c, data));
    addr += (uint32)c;
    if (data != nullptr) data += c;
    length -= c;
  } while (length > 0);
}

void ReBlockRecords(HexRecordList_t& list, int32 max_length) {
  std::vector<HexRecord_t*> items = TakeItems(list);
  HexRecordPacker_t packer(list, max_length);
  for (HexRecord_t* record : items) packer.AddRecord(record);
}

void SortByAddress(HexRecordList_t& list) {
  const int32 count = list.CountItems();
  bool sorted = true;
  for (int32 i = 1; i < count && sorted; i++) sorted = list.ItemAt(i - 1)->Addr() <= list.ItemAt(i)->Addr();
  if (sorted) return;
  // A stable sort gives what the stable insertion sort gives, without its
  // quadratic time on large images.
  std::vector<HexRecord_t*> items = TakeItems(list);
  std::stable_sort(items.begin(), items.end(),
                   [](const HexRecord_t* a, const HexRecord_t* b) { return a->Addr() < b->Addr(); });
  PutItems(list, items);
}

namespace {

// The kept records are sorted and do not overlap. Compares the bytes of record
// from its start up to limit with what the kept records hold there; false
// with the kept record that differs, or with null when some byte there is in
// no kept record (the list was not sorted).
bool MatchesKept(const std::vector<HexRecord_t*>& kept, const HexRecord_t& record, uint64 limit,
                 HexRecord_t*& differing) {
  differing = nullptr;
  uint64 pos = record.Addr();
  // The last kept record that starts at or before the record.
  auto it = std::upper_bound(kept.begin(), kept.end(), record.Addr(),
                             [](uint32 addr, const HexRecord_t* r) { return addr < r->Addr(); });
  if (it == kept.begin()) return false;
  for (--it; pos < limit; ++it) {
    if (it == kept.end() || pos < (*it)->Addr() || pos >= (*it)->End()) return false;
    const uint64 stop = std::min<uint64>(limit, (*it)->End());
    if (std::memcmp(record.Data() + (pos - record.Addr()), (*it)->Data() + (pos - (*it)->Addr()),
                    (size_t)(stop - pos)) != 0) {
      differing = *it;
      return false;
    }
    pos = stop;
  }
  return true;
}

}  // namespace

status_t RemoveOverlaps(HexRecordList_t& list, std::string* error_text) {
  if (error_text != nullptr) error_text->clear();
  std::vector<HexRecord_t*> items = TakeItems(list);
  std::vector<HexRecord_t*> kept;
  kept.reserve(items.size());
  status_t status = eSTAT_ok;
  size_t i = 0;
  for (; i < items.size(); i++) {
    HexRecord_t* curr = items[i];
    if (kept.empty() || (uint64)curr->Addr() >= kept.back()->End()) {
      kept.push_back(curr);
      continue;
    }
    // curr starts inside what the records before it hold. That may be below
    // the last kept record's start when that one was trimmed: a record at
    // 0x108 trimmed to 0x110 is followed by one at 0x10C. Its bytes up to the
    // last kept record's end must match the kept bytes there.
    HexRecord_t* prev = kept.back();
    const uint64 limit = std::min(curr->End(), prev->End());
    HexRecord_t* differing = nullptr;
    if (!MatchesKept(kept, *curr, limit, differing)) {
      if (differing == nullptr) {
        ASSERT_TEXT(curr->Addr() >= prev->Addr(), "curr->Addr() >= prev->Addr()");
        kept.push_back(curr);  // an unsorted list is left as it is
        continue;
      }
      if (error_text != nullptr) {
        char message[320];
        std::snprintf(message, sizeof message,
                      "The hex record at 0x%04X with length 0x%X overlaps one at 0x%04X with length 0x%X.  "
                      "Although this is expected, the overlapping data must and usually does match, but a "
                      "mismatching overlap was detected.",
                      curr->Addr(), curr->Length(), differing->Addr(), differing->Length());
        *error_text = message;
      }
      status = eSTAT_hex_overlap_mismatch;
      break;
    }
    if (curr->End() <= prev->End()) {
      delete curr;
      continue;
    }
    curr->TrimFront((int32)(prev->End() - curr->Addr()));
    kept.push_back(curr);
  }
  for (; i < items.size(); i++) kept.push_back(items[i]);
  PutItems(list, kept);
  return status;
}
