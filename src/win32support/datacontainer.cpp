/*
 * Keeps named, typed arrays of values in one flat byte buffer and searches, edits and checks that
 * buffer in place. Every lookup starts with FindNameHeader, a linear walk from entry to entry;
 * LocateElement then finds one element inside the entry, and FindItem, GetDTCN and the typed
 * getters build on it. All stores meet in AddItem, which opens or closes a gap in the buffer,
 * writes the element and adjusts the entry's header, while RemoveItem closes the gap of what it
 * takes out. Set takes bytes unchecked, so Validate must be called separately, and both stores and
 * removals make earlier pointers into the buffer stale.
 */
#include "win32support/datacontainer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"
#include "win32support/debuglog.h"

// All sizes and offsets are worked out in 64 bits: the header fields come from
// outside bytes and may hold any value, and their sums must not wrap.

namespace {

// Held as int64 so that every sum it takes part in is worked out in 64 bits.
constexpr int64 cHeaderSize = DataContainer_t::cNameHeaderSize;
// The used size is kept in an int32, so no store may take the container beyond this.
constexpr int64 cMaxDataSize = INT32_MAX;
// Nested containers deeper than this are refused by Validate (the recursion
// must stay bounded; the system nests a few levels at most).
constexpr int cMaxNestingDepth = 32;

// The caller must have made sure that 20 bytes are readable at p. The fields are read one by one
// because an entry can begin at any byte offset, so the bytes cannot be viewed as a struct in
// place.
DataContainer_t::NameHeader_t DecodeHeader(const uint8* p) {
  DataContainer_t::NameHeader_t header;
  header.name = ReadUINT32LittleEndian(p);
  header.type = ReadUINT32LittleEndian(p + 4);
  header.num_entries = ReadUINT32LittleEndian(p + 8);
  header.data_size = ReadUINT32LittleEndian(p + 12);
  header.data_element_size = ReadUINT32LittleEndian(p + 16);
  return header;
}

// Steps over index variable elements of an entry's data; false when an element
// (or its length word) would run past the data.
bool StepToVariableElement(const uint8* data, int64 data_size, int64 index, int64* position, uint32* length) {
  // The position handed back is that of the element's length word, not of its payload, which
  // begins 4 bytes later. With elements of 3 and 5 bytes, index 1 gives position 7 (4 + 3) and
  // length 5. The loop has no end condition of its own: an index past the last element ends it
  // when the cursor runs out of data.
  LittleEndianCursor_t elements(data, data_size > 0 ? (size_t)data_size : 0);
  for (int64 i = 0;; i++) {
    const int64 pos = (int64)elements.Offset();
    uint32 len = 0;
    const uint8* element = nullptr;
    if (!elements.ReadUINT32(len) || !elements.ReadBytes(len, element)) return false;
    if (i == index) {
      *position = pos;
      *length = len;
      return true;
    }
  }
}

// The element size every known type has (0 for variable elements).
bool KnownElementSize(uint32 type, uint32* size) {
  // A type not listed here yields false, which makes ValidateBytes skip the element size
  // comparison; entries of unknown types can therefore pass as long as their sizes add up.
  switch (type) {
    case DataContainer_t::eDCT_UINT32:
    case DataContainer_t::eDCT_INT32:
      *size = 4;
      return true;
    case DataContainer_t::eDCT_UINT16:
      *size = 2;
      return true;
    case DataContainer_t::eDCT_UINT8:
    case DataContainer_t::eDCT_INT8:
    case DataContainer_t::eDCT_BOOL:
      *size = 1;
      return true;
    case DataContainer_t::eDCT_RECT:
      *size = 16;
      return true;
    case DataContainer_t::eDCT_STRING:
    case DataContainer_t::eDCT_BYTEARRAY:
    case DataContainer_t::eDCT_DTCN:
      *size = 0;
      return true;
    default:
      return false;
  }
}

// Walks the entries from the start and must land exactly on size. Each round moves on by at least
// one header, so the loop ends for any input, and a buffer of no bytes counts as well-formed.
bool ValidateBytes(const uint8* data, int64 size, int depth, bool empty_items_allowed) {
  int64 offset = 0;
  while (offset < size) {
    if (size - offset < cHeaderSize) return false;  // truncated header
    DataContainer_t::NameHeader_t header = DecodeHeader(data + offset);
    int64 start = offset + cHeaderSize;
    int64 data_size = header.data_size;
    if (data_size > size - start) return false;  // data runs past the end
    if (header.num_entries == 0 && !empty_items_allowed) return false;
    uint32 expected_element_size;
    if (KnownElementSize(header.type, &expected_element_size) && header.data_element_size != expected_element_size)
      return false;
    if (header.data_element_size > 0) {
      // Multiplied in 64 bits because a 32-bit product could wrap to a matching value: 0x40000001
      // elements of 4 bytes would come out as 4.
      if ((uint64)header.num_entries * header.data_element_size != (uint64)data_size) return false;
    } else {
      LittleEndianCursor_t elements(data + start, (size_t)data_size);
      // A huge num_entries cannot make this loop run long, since each element uses up at least the
      // 4 bytes of its length word and the first failed read ends the check.
      for (uint32 i = 0; i < header.num_entries; i++) {
        uint32 len = 0;
        const uint8* element = nullptr;
        if (!elements.ReadUINT32(len) || !elements.ReadBytes(len, element)) return false;
        if (header.type == DataContainer_t::eDCT_STRING && (len == 0 || element[len - 1] != 0)) return false;
        // The outermost buffer has depth 0, so buffers down to depth 32 are examined, and one at
        // depth 32 may hold no further container, not even an empty one. An empty nested container
        // above that limit passes, as it has no entries to check.
        if (header.type == DataContainer_t::eDCT_DTCN &&
            (depth >= cMaxNestingDepth || !ValidateBytes(element, len, depth + 1, empty_items_allowed)))
          return false;
      }
      if (elements.Remaining() != 0) return false;  // lengths do not add up
    }
    offset = start + data_size;
  }
  return true;
}

}  // namespace

// The rules set up here hold between calls: m_data_size never exceeds m_allocated_size, and m_data
// is null exactly when m_allocated_size is 0.
DataContainer_t::DataContainer_t() : m_data(nullptr), m_data_size(0), m_allocated_size(0), m_change_count(0) {}

// The members must be initialised before Set runs, because Set deletes whatever m_data points to.
DataContainer_t::DataContainer_t(const DataContainer_t& other)
    : m_data(nullptr), m_data_size(0), m_allocated_size(0), m_change_count(0) {
  Set(other.m_data, other.m_data_size);
}

DataContainer_t& DataContainer_t::operator=(const DataContainer_t& other) {
  // Assigning a container to itself is skipped, which keeps its spare capacity and its change
  // count as they are.
  if (this != &other) Set(other.m_data, other.m_data_size);
  return *this;
}

DataContainer_t::~DataContainer_t() { delete[] m_data; }

bool DataContainer_t::Set(const void* data, int32 size) {
  // Counted before the arguments are checked, so a refused call raises the count as well. Readers
  // may see a change where there was none, but do not miss one.
  m_change_count++;
  if (size < 0 || (size > 0 && data == nullptr)) return false;
  uint8* copy = nullptr;
  if (size > 0) {
    copy = new uint8[size];
    std::memcpy(copy, data, size);  // before the old buffer goes: data may lie in it
  }
  delete[] m_data;
  m_data = copy;
  m_data_size = size;
  m_allocated_size = size;
  return true;
}

// Without free_memory the buffer stays for later stores to fill. Data() then still returns a
// non-null pointer although DataSize() is 0, so emptiness has to be judged by the size.
void DataContainer_t::Clear(bool free_memory) {
  m_change_count++;
  m_data_size = 0;
  if (free_memory) {
    delete[] m_data;
    m_data = nullptr;
    m_allocated_size = 0;
  }
}

bool DataContainer_t::Validate(bool empty_items_allowed) const {
  return ValidateBytes(m_data, m_data_size, 0, empty_items_allowed);
}

// The first entry with this name and type wins; should outside bytes hold a second one, it stays
// out of reach until the first is removed.
int32 DataContainer_t::FindNameHeader(uint32 name, uint32 type) const {
  int64 offset = 0;
  while (offset + cHeaderSize <= m_data_size) {
    const uint8* header = m_data + offset;
    // The field at byte 12 is data_size. An entry of two UINT32 values has data_size 8, so the
    // next header lies 20 + 8 = 28 bytes further on.
    int64 next = offset + cHeaderSize + (int64)ReadUINT32LittleEndian(header + 12);
    // Tested before the name is compared, so an offset returned from here belongs to an entry
    // whose data lies wholly inside the used bytes. AddItem, RemoveItem and LocateElement rely on
    // that.
    if (next > m_data_size) return -1;  // its data would run past the used bytes
    if (ReadUINT32LittleEndian(header) == name && ReadUINT32LittleEndian(header + 4) == type) return (int32)offset;
    offset = next;
  }
  return -1;
}

// Only checks that 20 used bytes follow the offset, not that an entry really begins there; pass
// offsets that came from FindNameHeader.
DataContainer_t::NameHeader_t DataContainer_t::NameHeader(int32 offset) const {
  if (offset < 0 || (int64)offset + cHeaderSize > m_data_size) return NameHeader_t{0, 0, 0, 0, 0};
  return DecodeHeader(m_data + offset);
}

// Works in three stages: find where the bytes go and how many old ones they replace, make room by
// growing the buffer or shifting the tail, then write. Each refusal comes before the first write
// to the buffer, so a rejected call leaves the content as it was, though the change count has
// grown.
void DataContainer_t::AddItem(uint32 name, uint32 type, const void* data, int32 size, bool fixed_size, int32 index,
                              bool insert) {
  m_change_count++;
  ASSERT(index >= -1);
  if (index < -1) return;
  // A fixed element of size 0 is refused because a data_element_size of 0 in the header marks
  // variable elements.
  ASSERT(size >= 0 && (data != nullptr || size == 0) && (!fixed_size || size > 0));
  if (size < 0 || (data == nullptr && size > 0) || (fixed_size && size == 0)) return;

  // A variable element also takes up its 4-byte length word: a 5-byte payload needs 9 bytes.
  int64 element_bytes = fixed_size ? (int64)size : (int64)size + 4;
  int32 header_offset = FindNameHeader(name, type);
  int64 write_pos;        // where the new bytes go
  int64 old_bytes = 0;    // bytes at write_pos that the new ones replace
  int64 new_bytes;        // bytes written at write_pos
  bool new_entry = false;
  NameHeader_t header = {0, 0, 0, 0, 0};
  if (header_offset == -1) {
    ASSERT(index <= 0);
    // An absent entry can only be started with its first element, so 0 and -1 are the indexes
    // accepted here.
    if (index > 0) return;
    new_entry = true;
    write_pos = m_data_size;
    new_bytes = cHeaderSize + element_bytes;
  } else {
    header = NameHeader(header_offset);
    int64 num_entries = header.num_entries;
    uint32 element_size = fixed_size ? (uint32)size : 0;
    ASSERT(index <= num_entries);
    ASSERT(header.data_element_size == element_size);
    ASSERT(header.data_element_size == 0 || header.data_size == num_entries * header.data_element_size);
    // One entry cannot mix element sizes, nor fixed with variable elements. For fixed elements the
    // count must also match data_size; otherwise positions worked out from the index and the end
    // of the data would disagree.
    if (index > num_entries || header.data_element_size != element_size ||
        (header.data_element_size != 0 && header.data_size != num_entries * header.data_element_size))
      return;
    int64 data_start = header_offset + cHeaderSize;
    new_bytes = element_bytes;
    // Both spellings of "append" land here whatever insert says, so replacing at the element count
    // adds an element.
    if (index == -1 || index == num_entries) {
      write_pos = data_start + header.data_size;
    } else if (fixed_size) {
      write_pos = data_start + (int64)index * size;
      if (!insert) old_bytes = size;
    } else {
      int64 position;
      uint32 length;
      if (!StepToVariableElement(m_data + data_start, header.data_size, index, &position, &length)) {
        LogDebugMessage("DataContainer_t::AddItem: malformed entry, element not stored\n");
        return;
      }
      write_pos = data_start + position;
      // At least 4 even for an empty element, so old_bytes is 0 only when an element is added; the
      // header update further down depends on this.
      if (!insert) old_bytes = 4 + (int64)length;
    }
  }

  // Negative when a replacement is shorter than the old element. Replacing a 4-byte text by one of
  // 10 bytes gives 14 - 8 = 6.
  int64 growth = new_bytes - old_bytes;
  int64 new_data_size = (int64)m_data_size + growth;
  if (new_data_size > cMaxDataSize || (!new_entry && (int64)header.data_size + growth > cMaxDataSize)) {
    LogDebugMessage("DataContainer_t::AddItem: container would exceed 2 GB, element not stored\n");
    return;
  }

  // The element may come from this container's own buffer, which is about to
  // move or be freed.
  std::vector<uint8> alias_copy;
  if (m_data != nullptr && size > 0) {
    uintptr_t source = (uintptr_t)data;
    uintptr_t begin = (uintptr_t)m_data;
    // The test covers the whole capacity rather than the used bytes alone, since the shifted tail
    // and the new element may also overwrite the spare part.
    if (source >= begin && source < begin + (uintptr_t)m_allocated_size) {
      alias_copy.assign((const uint8*)data, (const uint8*)data + size);
      data = alias_copy.data();
    }
  }

  // The tail is everything behind the replaced bytes, including all later entries; it has to end
  // up directly behind the new bytes.
  int64 tail_from = write_pos + old_bytes;
  int64 tail_length = m_data_size - tail_from;
  if (new_data_size > m_allocated_size) {
    // Grows by at least a third so that repeated appends do not reallocate each time, then rounds
    // up to a multiple of 64. From 64 bytes with a growth of 24, the largest candidate is 88,
    // which becomes 128. Near the size limit it falls back to the exact size needed, which was
    // checked above.
    int64 capacity = std::max({(int64)m_allocated_size + growth, (int64)64, (int64)m_allocated_size * 4 / 3});
    capacity = (capacity + 63) / 64 * 64;
    if (capacity > cMaxDataSize) capacity = new_data_size;
    uint8* buffer = new uint8[capacity];
    // Head and tail are copied to their final places at once, leaving a gap of new_bytes between
    // them; the replaced bytes are simply not carried over.
    if (write_pos > 0) std::memcpy(buffer, m_data, write_pos);
    if (tail_length > 0) std::memcpy(buffer + write_pos + new_bytes, m_data + tail_from, tail_length);
    delete[] m_data;
    m_data = buffer;
    m_allocated_size = (int32)capacity;
  } else if (growth != 0 && tail_length > 0) {
    // Source and destination can overlap, hence memmove. This runs for shrinking replacements as
    // well and must come before the new bytes are written, or they would overwrite the tail.
    std::memmove(m_data + write_pos + new_bytes, m_data + tail_from, tail_length);
  }

  // Derived from m_data only now, because the buffer may just have been replaced.
  uint8* out = m_data + write_pos;
  if (new_entry) {
    WriteUINT32LittleEndian(out, name);
    WriteUINT32LittleEndian(out + 4, type);
    WriteUINT32LittleEndian(out + 8, 1);
    // data_size counts the length word of a variable element too, so a first 5-byte element gives
    // 9 here and 0 for the element size.
    WriteUINT32LittleEndian(out + 12, (uint32)element_bytes);
    WriteUINT32LittleEndian(out + 16, fixed_size ? (uint32)size : 0);
    out += cHeaderSize;
  } else {
    uint8* header_bytes = m_data + header_offset;
    // The entry's header lies in front of write_pos and has therefore kept its offset. The count
    // rises only when nothing was replaced.
    if (old_bytes == 0) WriteUINT32LittleEndian(header_bytes + 8, header.num_entries + 1);
    WriteUINT32LittleEndian(header_bytes + 12, (uint32)((int64)header.data_size + growth));
  }
  if (!fixed_size) {
    WriteUINT32LittleEndian(out, (uint32)size);
    out += 4;
  }
  if (size > 0) std::memcpy(out, data, size);
  m_data_size = (int32)new_data_size;
}

void DataContainer_t::InsertItem(uint32 name, uint32 type, const void* data, int32 size, bool fixed_size,
                                 int32 index) {
  // For index -1 the insert flag has no effect, as AddItem appends before it looks at the flag.
  AddItem(name, type, data, size, fixed_size, index, index != -1);
}

DataContainer_t::ElementLookup_t DataContainer_t::LocateElement(uint32 name, uint32 type, int32 index,
                                                                const uint8** element, int32* size) const {
  *element = nullptr;
  *size = 0;
  int32 header_offset = FindNameHeader(name, type);
  // Absent and malformed are kept apart because callers report the first and return quietly on the
  // second. A found element of length 0 leaves element null, so the return value, not the pointer,
  // tells whether it exists.
  if (header_offset == -1) return eEL_absent;
  NameHeader_t header = NameHeader(header_offset);
  // Compared in 64 bits, since num_entries is unsigned and may exceed the range of index.
  if (index < 0 || (int64)index >= (int64)header.num_entries) return eEL_absent;
  const uint8* data = m_data + header_offset + cHeaderSize;
  int64 data_size = header.data_size;  // inside the used bytes: FindNameHeader checked it
  if (header.data_element_size > 0) {
    int64 position = (int64)index * header.data_element_size;
    // The header may claim more elements than its data holds: with num_entries 3, element size 4
    // and data_size 8, index 2 would end at byte 12 and is refused.
    if (position + header.data_element_size > data_size) return eEL_malformed;
    *element = data + position;
    *size = (int32)header.data_element_size;
    return eEL_found;
  }
  int64 position;
  uint32 length;
  if (!StepToVariableElement(data, data_size, index, &position, &length)) return eEL_malformed;
  if (length > 0) {
    *element = data + position + 4;
    *size = (int32)length;
  }
  return eEL_found;
}

void DataContainer_t::ReportMissingItem(uint32 name, uint32 type, int32 index, int32 header_offset) const {
  // Codes are printed from the top byte down, which shows them in the order they are written in
  // the source, the reverse of their order in the buffer.
  char text[256];
  int length = std::snprintf(text, sizeof(text), "DataContainer_t::FindItem( name='%c%c%c%c', type='%c%c%c%c', index=%d )\n",
                             (char)(name >> 24), (char)(name >> 16), (char)(name >> 8), (char)name, (char)(type >> 24),
                             (char)(type >> 16), (char)(type >> 8), (char)type, index);
  if (length < 0) length = 0;
  // snprintf returns the length the full text would have had, so it can exceed the buffer; without
  // this test the remaining size below would wrap to a huge value.
  if (length < (int)sizeof(text)) {
    if (header_offset == -1)
      std::snprintf(text + length, sizeof(text) - length, "    Name not present\n");
    else
      std::snprintf(text + length, sizeof(text) - length, "    Name contains %d items\n",
                    (int32)NameHeader(header_offset).num_entries);
  }
  LogDebugText(text);
  LogHexDump("DataContainer buffer:", m_data, m_data_size);
  ASSERT_FAILED(text);
}

const uint8* DataContainer_t::FindItem(uint32 name, uint32 type, int32 index, int32* size) const {
  // Cleared first so that each failing path reports a size of 0.
  if (size != nullptr) *size = 0;
  const uint8* element;
  int32 element_size;
  switch (LocateElement(name, type, index, &element, &element_size)) {
    case eEL_absent:
      // The header is looked up again so that the report can tell a missing entry from an index
      // beyond its elements.
      ReportMissingItem(name, type, index, FindNameHeader(name, type));
      return nullptr;
    case eEL_malformed:
      return nullptr;
    case eEL_found:
      break;
  }
  if (size != nullptr) *size = element_size;
  return element;
}

int32 DataContainer_t::CountItems(uint32 name, uint32 type) const {
  int32 header_offset = FindNameHeader(name, type);
  if (header_offset == -1) return 0;
  uint32 num_entries = NameHeader(header_offset).num_entries;
  // A count above the int32 range is capped instead of turning negative: 0x80000000 is reported as
  // 2147483647.
  return num_entries > (uint32)INT32_MAX ? INT32_MAX : (int32)num_entries;
}

// The capacity is never reduced here. A failed removal still raises the change count.
void DataContainer_t::RemoveItem(uint32 name, uint32 type, int32 index) {
  m_change_count++;
  int32 name_header_offset = FindNameHeader(name, type);
  ASSERT(name_header_offset != -1);
  if (name_header_offset == -1) return;
  NameHeader_t header = NameHeader(name_header_offset);
  int64 num_entries = header.num_entries;
  ASSERT_TEXT(index >= -1 && index < num_entries, "index >= -1 && index < NameHeader(name_header_offset)->num_entries");
  if (index < -1 || index >= num_entries) return;

  int64 data_start = name_header_offset + cHeaderSize;
  int64 remove_offset;
  int64 remove_length;
  // Taking the only element removes the header with it, so no entry of zero elements is left
  // behind, which Validate refuses by default. For a single UINT32 that is 24 bytes in all.
  bool whole_entry = index == -1 || (index == 0 && num_entries == 1);
  if (whole_entry) {
    remove_offset = name_header_offset;
    remove_length = cHeaderSize + (int64)header.data_size;
  } else if (header.data_element_size > 0) {
    int64 position = (int64)index * header.data_element_size;
    if (position + header.data_element_size > (int64)header.data_size) return;  // malformed entry
    remove_offset = data_start + position;
    remove_length = header.data_element_size;
  } else {
    int64 position;
    uint32 length;
    if (!StepToVariableElement(m_data + data_start, header.data_size, index, &position, &length)) return;
    remove_offset = data_start + position;
    // The length word goes together with the payload; leaving it would shift the walk over the
    // remaining elements.
    remove_length = 4 + (int64)length;
  }
  ASSERT((remove_offset >= 0) && (remove_offset < m_data_size));
  ASSERT((remove_length >= 0) && (remove_length <= (m_data_size-remove_offset) ));
  if (!((remove_offset >= 0) && (remove_offset < m_data_size)) ||
      !((remove_length >= 0) && (remove_length <= (m_data_size - remove_offset))))
    return;

  // The header sits in front of the removed range, so it can be rewritten before the tail moves. A
  // whole entry takes its header along and needs no update.
  if (!whole_entry) {
    uint8* header_bytes = m_data + name_header_offset;
    WriteUINT32LittleEndian(header_bytes + 8, header.num_entries - 1);
    WriteUINT32LittleEndian(header_bytes + 12, (uint32)((int64)header.data_size - remove_length));
  }
  int64 tail_length = m_data_size - remove_offset - remove_length;
  if (tail_length > 0) std::memmove(m_data + remove_offset, m_data + remove_offset + remove_length, tail_length);
  m_data_size = (int32)(m_data_size - remove_length);
}

// ---- Typed accessors ---------------------------------------------------------

const uint8* DataContainer_t::FindFixedElement(uint32 name, uint32 type, int32 index, int32 size) const {
  int32 element_size;
  const uint8* element = FindItem(name, type, index, &element_size);
  // The header's element size comes from the bytes and need not fit the type. An entry marked as
  // UINT32 with 2-byte elements would make the getter read past its element, so it yields null and
  // the getter its default.
  return element != nullptr && element_size == size ? element : nullptr;
}

int32 DataContainer_t::CountUINT32(uint32 name) const { return CountItems(name, eDCT_UINT32); }
// A stored 0 and an absent element both return 0; CountUINT32 tells them apart without triggering
// a report.
uint32 DataContainer_t::GetUINT32(uint32 name, int32 index) const {
  const uint8* element = FindFixedElement(name, eDCT_UINT32, index, 4);
  return element != nullptr ? ReadUINT32LittleEndian(element) : 0;
}
void DataContainer_t::SetUINT32(uint32 name, uint32 value, int32 index) {
  uint8 bytes[4];
  // Encoded explicitly so that the stored bytes do not depend on the processor's byte order.
  WriteUINT32LittleEndian(bytes, value);
  AddItem(name, eDCT_UINT32, bytes, 4, true, index, false);
}
void DataContainer_t::AddUINT32(uint32 name, uint32 value, int32 index) {
  uint8 bytes[4];
  WriteUINT32LittleEndian(bytes, value);
  InsertItem(name, eDCT_UINT32, bytes, 4, true, index);
}

int32 DataContainer_t::CountUINT16(uint32 name) const { return CountItems(name, eDCT_UINT16); }
uint16 DataContainer_t::GetUINT16(uint32 name, int32 index) const {
  const uint8* element = FindFixedElement(name, eDCT_UINT16, index, 2);
  return element != nullptr ? ReadUINT16LittleEndian(element) : 0;
}
void DataContainer_t::SetUINT16(uint32 name, uint16 value, int32 index) {
  uint8 bytes[2];
  WriteUINT16LittleEndian(bytes, value);
  AddItem(name, eDCT_UINT16, bytes, 2, true, index, false);
}
void DataContainer_t::AddUINT16(uint32 name, uint16 value, int32 index) {
  uint8 bytes[2];
  WriteUINT16LittleEndian(bytes, value);
  InsertItem(name, eDCT_UINT16, bytes, 2, true, index);
}

int32 DataContainer_t::CountUINT8(uint32 name) const { return CountItems(name, eDCT_UINT8); }
uint8 DataContainer_t::GetUINT8(uint32 name, int32 index) const {
  const uint8* element = FindFixedElement(name, eDCT_UINT8, index, 1);
  return element != nullptr ? *element : 0;
}
void DataContainer_t::SetUINT8(uint32 name, uint8 value, int32 index) {
  // A single byte has no byte order, so the value's own address can be passed.
  AddItem(name, eDCT_UINT8, &value, 1, true, index, false);
}
void DataContainer_t::AddUINT8(uint32 name, uint8 value, int32 index) {
  InsertItem(name, eDCT_UINT8, &value, 1, true, index);
}

int32 DataContainer_t::CountINT32(uint32 name) const { return CountItems(name, eDCT_INT32); }
int32 DataContainer_t::GetINT32(uint32 name, int32 index) const {
  const uint8* element = FindFixedElement(name, eDCT_INT32, index, 4);
  return element != nullptr ? (int32)ReadUINT32LittleEndian(element) : 0;
}
void DataContainer_t::SetINT32(uint32 name, int32 value, int32 index) {
  uint8 bytes[4];
  // The bit pattern is kept through the cast: -2 is stored as FE FF FF FF and GetINT32 casts it
  // back.
  WriteUINT32LittleEndian(bytes, (uint32)value);
  AddItem(name, eDCT_INT32, bytes, 4, true, index, false);
}
void DataContainer_t::AddINT32(uint32 name, int32 value, int32 index) {
  uint8 bytes[4];
  WriteUINT32LittleEndian(bytes, (uint32)value);
  InsertItem(name, eDCT_INT32, bytes, 4, true, index);
}

int32 DataContainer_t::CountINT8(uint32 name) const { return CountItems(name, eDCT_INT8); }
int8 DataContainer_t::GetINT8(uint32 name, int32 index) const {
  const uint8* element = FindFixedElement(name, eDCT_INT8, index, 1);
  return element != nullptr ? (int8)*element : 0;
}
void DataContainer_t::SetINT8(uint32 name, int8 value, int32 index) {
  uint8 byte = (uint8)value;
  AddItem(name, eDCT_INT8, &byte, 1, true, index, false);
}

int32 DataContainer_t::CountBOOL(uint32 name) const { return CountItems(name, eDCT_BOOL); }
bool DataContainer_t::GetBOOL(uint32 name, int32 index) const {
  const uint8* element = FindFixedElement(name, eDCT_BOOL, index, 1);
  // Any non-zero byte reads as true, although the writers here store only 1 or 0.
  return element != nullptr && *element != 0;
}
void DataContainer_t::SetBOOL(uint32 name, bool value, int32 index) {
  uint8 byte = value ? 1 : 0;
  AddItem(name, eDCT_BOOL, &byte, 1, true, index, false);
}
void DataContainer_t::AddBOOL(uint32 name, bool value, int32 index) {
  uint8 byte = value ? 1 : 0;
  InsertItem(name, eDCT_BOOL, &byte, 1, true, index);
}

int32 DataContainer_t::CountSTRING(uint32 name) const { return CountItems(name, eDCT_STRING); }
const char* DataContainer_t::GetSTRING(uint32 name, int32 index) const {
  int32 size;
  // FindItem gives null for a length of 0, so after the null test size is at least 1 and size - 1
  // is a valid index. Only the last byte is tested; a text with an earlier NUL is returned and
  // simply ends there.
  const uint8* element = FindItem(name, eDCT_STRING, index, &size);
  // A text from outside bytes that lacks its NUL would be read past its end.
  if (element == nullptr || element[size - 1] != 0) return nullptr;
  return (const char*)element;
}
// A non-zero length is stored as given and must include the NUL: "abc" with length 3 is stored but
// GetSTRING answers null for it, while length 0 works out 4.
void DataContainer_t::SetSTRING(uint32 name, const char* text, int32 index, int32 length) {
  if (text == nullptr) {
    text = "";
    length = 1;
  } else if (length == 0) {
    length = (int32)std::strlen(text) + 1;
  }
  AddItem(name, eDCT_STRING, text, length, false, index, false);
}
// Length and index stand in the opposite order to SetSTRING. Both are int32, so swapped arguments
// compile without complaint.
void DataContainer_t::AddSTRING(uint32 name, const char* text, int32 length, int32 index) {
  if (text == nullptr) {
    text = "";
    length = 1;
  } else if (length == 0) {
    length = (int32)std::strlen(text) + 1;
  }
  InsertItem(name, eDCT_STRING, text, length, false, index);
}
void DataContainer_t::RemoveSTRING(uint32 name, int32 index) { RemoveItem(name, eDCT_STRING, index); }

int32 DataContainer_t::CountBYTEARRAY(uint32 name) const { return CountItems(name, eDCT_BYTEARRAY); }
// An empty array and an absent one both give null and size 0, but only the absent one is reported.
const uint8* DataContainer_t::GetBYTEARRAY(uint32 name, int32& size, int32 index) const {
  return FindItem(name, eDCT_BYTEARRAY, index, &size);
}
void DataContainer_t::SetBYTEARRAY(uint32 name, const void* data, int32 length, int32 index) {
  AddItem(name, eDCT_BYTEARRAY, data, length, false, index, false);
}
void DataContainer_t::AddBYTEARRAY(uint32 name, const void* data, int32 length, int32 index) {
  InsertItem(name, eDCT_BYTEARRAY, data, length, false, index);
}

int32 DataContainer_t::CountDTCN(uint32 name) const { return CountItems(name, eDCT_DTCN); }
bool DataContainer_t::GetDTCN(uint32 name, DataContainer_t& container, int32 index) const {
  const uint8* element;
  int32 size;
  // Uses LocateElement directly because FindItem returns null for an empty element too, and an
  // empty nested container is a valid result here.
  switch (LocateElement(name, eDCT_DTCN, index, &element, &size)) {
    case eEL_absent:
      ReportMissingItem(name, eDCT_DTCN, index, FindNameHeader(name, eDCT_DTCN));
      return false;
    case eEL_malformed:
      return false;
    case eEL_found:
      break;
  }
  // The nested bytes are copied without a check of their structure. Passing this same container
  // works, since Set copies the bytes before it frees the old buffer.
  return container.Set(element, size);  // an element of length 0 is an empty container
}
void DataContainer_t::SetDTCN(uint32 name, const DataContainer_t& container, int32 index) {
  // An empty container is stored as a length word of 0 and still counts as an element. Storing a
  // container in itself works because AddItem first copies data that lies in its own buffer.
  AddItem(name, eDCT_DTCN, container.Data(), container.DataSize(), false, index, false);
}
void DataContainer_t::InsertDTCN(uint32 name, const DataContainer_t& container, int32 index) {
  InsertItem(name, eDCT_DTCN, container.Data(), container.DataSize(), false, index);
}
void DataContainer_t::RemoveDTCN(uint32 name, int32 index) { RemoveItem(name, eDCT_DTCN, index); }

namespace {
// Writes the 16 bytes that GetRECT reads back, field by field, so the stored order does not depend
// on the layout of Rect_t. Both functions must keep the same offsets.
void EncodeRect(uint8* bytes, const Rect_t& rect) {
  WriteUINT32LittleEndian(bytes, (uint32)rect.left);
  WriteUINT32LittleEndian(bytes + 4, (uint32)rect.top);
  WriteUINT32LittleEndian(bytes + 8, (uint32)rect.right);
  WriteUINT32LittleEndian(bytes + 12, (uint32)rect.bottom);
}
}  // namespace

int32 DataContainer_t::CountRECT(uint32 name) const { return CountItems(name, eDCT_RECT); }
Rect_t DataContainer_t::GetRECT(uint32 name, int32 index) const {
  // Stays all zero when the element is absent or not exactly 16 bytes long.
  Rect_t rect = {0, 0, 0, 0};
  const uint8* element = FindFixedElement(name, eDCT_RECT, index, 16);
  if (element != nullptr) {
    rect.left = (int32)ReadUINT32LittleEndian(element);
    rect.top = (int32)ReadUINT32LittleEndian(element + 4);
    rect.right = (int32)ReadUINT32LittleEndian(element + 8);
    rect.bottom = (int32)ReadUINT32LittleEndian(element + 12);
  }
  return rect;
}
void DataContainer_t::SetRECT(uint32 name, const Rect_t& rect, int32 index) {
  uint8 bytes[16];
  EncodeRect(bytes, rect);
  AddItem(name, eDCT_RECT, bytes, 16, true, index, false);
}
void DataContainer_t::AddRECT(uint32 name, const Rect_t& rect, int32 index) {
  uint8 bytes[16];
  EncodeRect(bytes, rect);
  InsertItem(name, eDCT_RECT, bytes, 16, true, index);
}
