/*
 * Stores named parameters in a DataContainer_t as four parallel items: names, flags, texts and
 * integers. Name i goes with flag byte i, while texts and integers have elements only for the
 * parameters whose flags ask for them, so a value is found by counting the flags before it. An
 * index of offsets spares that walk; it is stamped with the container's change count, and lookups
 * fall back to checking and walking the items when the stamp is out of date. Code that changes the
 * items must therefore rebuild, extend or drop the index. Commands, events and address and time
 * texts build on this.
 */
#include "btprotocol/btprotocolcontainer.h"

#include "btprotocol/btwriterequest.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"
#include "win32support/debuglog.h"

namespace {


// "%s[%d]" of an array element must fit this buffer.
constexpr int32 cArrayNameBufferSize = 2048;
// Byte arrays up to this many bytes are formatted without a heap allocation.
constexpr int32 cByteArrayScratchCount = 1024;

// The data of one item, inside the container's used bytes.
struct ItemView_t {
  const uint8* data = nullptr;
  int64 size = 0;
  int64 count = 0;
  uint32 element_size = 0;
};

// An absent item gives null data and zero counts, so callers can compare counts without asking
// first whether the item exists. The view points into the container's own bytes and must not be
// used after the container changes.
ItemView_t ViewItem(const DataContainer_t& container, uint32 name, uint32 type) {
  ItemView_t view;
  int32 offset = container.FindNameHeader(name, type);
  if (offset < 0) return view;
  // FindNameHeader finds only headers whose data lies inside the used bytes.
  DataContainer_t::NameHeader_t header = container.NameHeader(offset);
  view.data = container.Data() + offset + DataContainer_t::cNameHeaderSize;
  view.size = header.data_size;
  view.count = header.num_entries;
  view.element_size = header.data_element_size;
  return view;
}

// The variable elements of an item in order, never past the item's data.
class VariableCursor_t {
 public:
  explicit VariableCursor_t(const ItemView_t& view) : m_view(view), m_position(0) {}
  // An element is a 32-bit little-endian length followed by that many bytes. Both tests compare
  // with the bytes that remain, so a huge length cannot carry the position past the end. With 11
  // bytes of data and a first length of 7, 7 is not above 11 - 0 - 4, and the position moves to
  // 11. A refused element leaves the position where it was.
  bool Next(const uint8** element, uint32* length) {
    if (m_view.size - m_position < 4) return false;
    uint32 element_length = ReadUINT32LittleEndian(m_view.data + m_position);
    if ((int64)element_length > m_view.size - m_position - 4) return false;
    *element = m_view.data + m_position + 4;
    *length = element_length;
    m_position += 4 + (int64)element_length;
    return true;
  }
  // Next returns false both at a proper end and at a damaged element; this tells the two apart.
  bool AtEnd() const { return m_position == m_view.size; }

 private:
  // Held by reference, so the view must outlive the cursor; a temporary view must not be passed
  // in.
  const ItemView_t& m_view;
  int64 m_position;
};

// Exactly count fixed-size elements of that size (an absent item holds none).
bool FixedItemHolds(const ItemView_t& view, int64 count, uint32 element_size) {
  if (view.count != count) return false;
  // The test for zero comes first because an absent item has element size 0, not the expected one.
  // Three integers need element size 4 and exactly 12 bytes.
  return count == 0 || (view.element_size == element_size && view.size == count * element_size);
}

// Exactly count texts, each ending with its NUL, filling the item's data.
bool TextItemHolds(const ItemView_t& view, int64 count) {
  if (view.count != count) return false;
  if (count == 0) return true;
  // Element size 0 marks an item of variable elements; any other size means there are no length
  // prefixes to walk.
  if (view.element_size != 0) return false;
  VariableCursor_t cursor(view);
  for (int64 i = 0; i < count; i++) {
    const uint8* element;
    uint32 length;
    // Length 0 must be ruled out before the NUL test, since length - 1 would wrap round to the
    // largest 32-bit value.
    if (!cursor.Next(&element, &length) || length == 0 || element[length - 1] != 0) return false;
  }
  return cursor.AtEnd();
}

// The name of array element [index]: the index is taken as 8 bits.
bool FormatArrayName(const char* name, int32 index, char* buffer) {
  // Index 257 gives "name[1]" and -1 gives "name[255]". Adders and finders share this function, so
  // they agree on the wrapped name. snprintf returns the full length without the NUL, so 2047
  // characters still fit and 2048 are refused instead of being cut.
  int length = std::snprintf(buffer, cArrayNameBufferSize, "%s[%d]", name != nullptr ? name : "", (int)(uint8)index);
  if (length < 0 || length >= cArrayNameBufferSize) {
    LogDebugMessage("BTProtocolContainer_t: array parameter name too long (%d characters)\n", length);
    return false;
  }
  return true;
}

}  // namespace

// ---- BTProtocolContainer_t --------------------------------------------------

struct BTProtocolContainer_t::ParameterRef_t {
  // LocateParameter fills this only on success; after a failed lookup it keeps these defaults.
  int32 index = -1;
  uint8 flags = 0;
  int32 string_index = 0;  // its element of 'pvst' when it has a text
  int32 int_index = 0;     // its element of 'pvin' when it has an integer
  // Points into the container's bytes, so it is good only until the content changes. The setters
  // therefore work with the element numbers after finding a parameter.
  const char* text = nullptr;
  uint32 value = 0;
};

BTProtocolContainer_t::BTProtocolContainer_t() : m_num_pnam(0) { ResetIndex(); }

BTProtocolContainer_t::BTProtocolContainer_t(const BTProtocolContainer_t& other)
    : DataContainer_t(other), m_num_pnam(other.m_num_pnam) {
  CopyIndex(other);
}

BTProtocolContainer_t& BTProtocolContainer_t::operator=(const BTProtocolContainer_t& other) {
  if (this != &other) {
    DataContainer_t::operator=(other);
    m_num_pnam = other.m_num_pnam;
    // Has to follow the base assignment, because the index is stamped with the change count that
    // holds once the bytes are in place.
    CopyIndex(other);
  }
  return *this;
}

BTProtocolContainer_t::~BTProtocolContainer_t() {}

bool BTProtocolContainer_t::Set(const void* data, int32 size) {
  // Checked in a copy of its own so that refused bytes leave the content as it was.
  // An item of no elements is read as absent, so a request holding one is
  // still a request and its handler answers for the item it lacks.
  DataContainer_t received;
  if (!received.Set(data, size) || !received.Validate(true)) return false;
  DataContainer_t::operator=(received);
  // The count must be known before RebuildIndex, which checks every parameter item against it. If
  // the items disagree with each other, the bytes are still accepted, but the index stays stale
  // and lookups by name find nothing.
  m_num_pnam = CountSTRING(cItem_param_names);
  RebuildIndex();
  return true;
}

void BTProtocolContainer_t::Clear(bool free_memory) {
  // The bytes go first: ResetIndex stamps the index as current only when it finds the container
  // empty.
  DataContainer_t::Clear(free_memory);
  m_num_pnam = 0;
  ResetIndex();
}

void BTProtocolContainer_t::ResetIndex() {
  m_index.clear();
  // -1 stands for an item that is not there. No entry leads to such an item, since entries use a
  // text or integer start only when their flags say so.
  m_index_names = -1;
  m_index_strings = -1;
  m_index_ints = -1;
  m_index_string_count = 0;
  m_index_int_count = 0;
  // Only an empty content is indexed by nothing.
  m_index_change_count = DataSize() == 0 ? ChangeCount() : cIndexStale;
}

void BTProtocolContainer_t::CopyIndex(const BTProtocolContainer_t& other) {
  // The copy's bytes are the other's, so are the offsets into them.
  m_index = other.m_index;
  m_index_names = other.m_index_names;
  m_index_strings = other.m_index_strings;
  m_index_ints = other.m_index_ints;
  m_index_string_count = other.m_index_string_count;
  m_index_int_count = other.m_index_int_count;
  // The stamp comes from this object's change count, not the other's. A stale index stays stale in
  // the copy, even though its offsets were copied.
  m_index_change_count = other.IndexCurrent() ? ChangeCount() : cIndexStale;
}

namespace {
// Gives an offset from the start of the container's data, not a pointer, so that it can be kept
// while the buffer itself is replaced.
int32 ItemDataOffset(const DataContainer_t& container, uint32 name, uint32 type) {
  int32 offset = container.FindNameHeader(name, type);
  return offset < 0 ? -1 : offset + DataContainer_t::cNameHeaderSize;
}
}  // namespace

void BTProtocolContainer_t::RebuildIndex() {
  m_index.clear();
  // Marked stale before anything else, for two reasons: VerifyContent returns true at once for a
  // current index and would skip its checks, and each early return below then leaves a half-filled
  // index that no lookup uses.
  m_index_change_count = cIndexStale;
  if (!VerifyContent()) return;
  // VerifyContent has checked every element walked below.
  ItemView_t names = ViewItem(*this, cItem_param_names, eDCT_STRING);
  ItemView_t flags = ViewItem(*this, cItem_param_flags, eDCT_UINT8);
  ItemView_t strings = ViewItem(*this, cItem_param_strings, eDCT_STRING);
  VariableCursor_t name_cursor(names);
  VariableCursor_t string_cursor(strings);
  m_index.reserve((size_t)m_num_pnam);
  int32 string_index = 0;
  int32 int_index = 0;
  for (int32 i = 0; i < m_num_pnam; i++) {
    const uint8* element;
    uint32 length;
    if (!name_cursor.Next(&element, &length)) return;
    // The name offset counts from the item's data and already lies past the length prefix. The two
    // numbers tell how many texts and integers came before: for a text, an integer and a parameter
    // with both, the pairs are 0/0, 1/0 and 1/1. The casts to 16 bits rely on VerifyContent having
    // held the count to cMaxParams.
    IndexEntry_t entry{(uint32)(element - names.data), 0, (uint16)string_index, (uint16)int_index, flags.data[i]};
    if (entry.flags & cParam_has_string) {
      // Reuses element and length, which is fine because the name's offset is already in the
      // entry.
      if (!string_cursor.Next(&element, &length)) return;
      entry.text = (uint32)(element - strings.data);
      string_index++;
    }
    if (entry.flags & cParam_has_int) int_index++;
    m_index.push_back(entry);
  }
  m_index_names = ItemDataOffset(*this, cItem_param_names, eDCT_STRING);
  m_index_strings = ItemDataOffset(*this, cItem_param_strings, eDCT_STRING);
  m_index_ints = ItemDataOffset(*this, cItem_param_ints, eDCT_UINT32);
  m_index_string_count = string_index;
  m_index_int_count = int_index;
  // Stamped last, so that only a completely built index counts as current.
  m_index_change_count = ChangeCount();
}

// Renews the index after the items have moved but kept their elements. Entry offsets count from
// their own item's data, so only the three item starts are worked out again. Just the counts are
// compared: the caller must know that no name, flag or text was altered, since a text of another
// length would pass this test and leave later offsets wrong.
void BTProtocolContainer_t::RelocateIndex() {
  ItemView_t names = ViewItem(*this, cItem_param_names, eDCT_STRING);
  ItemView_t flags = ViewItem(*this, cItem_param_flags, eDCT_UINT8);
  ItemView_t strings = ViewItem(*this, cItem_param_strings, eDCT_STRING);
  ItemView_t ints = ViewItem(*this, cItem_param_ints, eDCT_UINT32);
  // The counts tell that the parameter items are the ones that were indexed.
  if (names.count != m_num_pnam || flags.count != m_num_pnam || strings.count != m_index_string_count ||
      ints.count != m_index_int_count) {
    m_index_change_count = cIndexStale;
    return;
  }
  m_index_names = names.data ? (int32)(names.data - Data()) : -1;
  m_index_strings = strings.data ? (int32)(strings.data - Data()) : -1;
  m_index_ints = ints.data ? (int32)(ints.data - Data()) : -1;
  m_index_change_count = ChangeCount();
}

// Proves that the four items fit together, so that the walks after it need no further checks. It
// reads every name, flag and text, which is why a current index skips it.
bool BTProtocolContainer_t::VerifyContent() const {
  if (IndexCurrent()) return true;
  if (m_num_pnam < 0 || m_num_pnam > cMaxParams) return false;
  if (!TextItemHolds(ViewItem(*this, cItem_param_names, eDCT_STRING), m_num_pnam)) return false;
  ItemView_t flags = ViewItem(*this, cItem_param_flags, eDCT_UINT8);
  // Must pass before the loop reads flags.data[i]: it ensures one flag byte for each name.
  if (!FixedItemHolds(flags, m_num_pnam, 1)) return false;
  int64 strings = 0;
  int64 ints = 0;
  for (int32 i = 0; i < m_num_pnam; i++) {
    uint8 flag = flags.data[i];
    // A parameter with neither a text nor an integer makes the whole content invalid, not just
    // that parameter.
    if ((flag & (cParam_has_string | cParam_has_int)) == 0) return false;
    if (flag & cParam_has_string) strings++;
    if (flag & cParam_has_int) ints++;
  }
  // The flags decide how many values there must be. A text, an integer and a parameter with both
  // need two texts and two integers, so the integer item must hold exactly 8 bytes.
  if (!TextItemHolds(ViewItem(*this, cItem_param_strings, eDCT_STRING), strings)) return false;
  return FixedItemHolds(ViewItem(*this, cItem_param_ints, eDCT_UINT32), ints, 4);
}

// Every lookup by name ends here. The first match wins when a name occurs twice, on both paths,
// and ref is written only on a match.
bool BTProtocolContainer_t::LocateParameter(const char* name, ParameterRef_t& ref) const {
  if (name == nullptr) return false;
  if (IndexCurrent()) {
    // With no parameters there may be no items (and no buffer) at all.
    if (m_index.empty()) return false;
    const uint8* data = Data();
    const char* names = (const char*)data + m_index_names;
    for (size_t i = 0; i < m_index.size(); i++) {
      const IndexEntry_t& entry = m_index[i];
      const char* element = names + entry.name;
      // Comparing the first character avoids most calls of strcmp. An empty name works too: both
      // first characters are then the NUL.
      if (element[0] != name[0] || std::strcmp(element, name) != 0) continue;
      ref.index = (int32)i;
      ref.flags = entry.flags;
      ref.string_index = entry.string_index;
      ref.int_index = entry.int_index;
      ref.text = (entry.flags & cParam_has_string) ? (const char*)data + m_index_strings + entry.text : nullptr;
      // Integers need no stored offset because each takes 4 bytes: number 3 starts at byte 12 of
      // its item.
      ref.value =
          (entry.flags & cParam_has_int) ? ReadUINT32LittleEndian(data + m_index_ints + 4 * (int64)entry.int_index) : 0;
      return true;
    }
    return false;
  }
  if (!VerifyContent()) return false;
  // VerifyContent has checked every element walked below.
  ItemView_t names = ViewItem(*this, cItem_param_names, eDCT_STRING);
  ItemView_t flags = ViewItem(*this, cItem_param_flags, eDCT_UINT8);
  ItemView_t strings = ViewItem(*this, cItem_param_strings, eDCT_STRING);
  ItemView_t ints = ViewItem(*this, cItem_param_ints, eDCT_UINT32);
  VariableCursor_t name_cursor(names);
  VariableCursor_t string_cursor(strings);
  int32 string_index = 0;
  int32 int_index = 0;
  for (int32 i = 0; i < m_num_pnam; i++) {
    const uint8* element;
    uint32 length;
    if (!name_cursor.Next(&element, &length)) return false;
    uint8 flag = flags.data[i];
    const uint8* text = nullptr;
    // The text cursor has to advance for every parameter that has a text, matching or not;
    // otherwise later names would be paired with the wrong texts.
    if (flag & cParam_has_string) {
      uint32 text_length;
      if (!string_cursor.Next(&text, &text_length)) return false;
    }
    if (std::strcmp((const char*)element, name) == 0) {
      ref.index = i;
      ref.flags = flag;
      ref.string_index = string_index;
      ref.int_index = int_index;
      ref.text = (const char*)text;
      ref.value = (flag & cParam_has_int) ? ReadUINT32LittleEndian(ints.data + (int64)int_index * 4) : 0;
      return true;
    }
    // Counted only after the comparison, so a match reports its own element number and not the
    // next one.
    if (flag & cParam_has_string) string_index++;
    if (flag & cParam_has_int) int_index++;
  }
  return false;
}

const char* BTProtocolContainer_t::ParamName(int32 index) const {
  // The stored count is checked against the item as well, since the base class's own functions can
  // change the item without touching m_num_pnam.
  if (index < 0 || index >= m_num_pnam || index >= CountSTRING(cItem_param_names)) return nullptr;
  return GetSTRING(cItem_param_names, index);
}

int32 BTProtocolContainer_t::FindParameterIndex(const char* name) const {
  ParameterRef_t ref;
  return LocateParameter(name, ref) ? ref.index : -1;
}

int32 BTProtocolContainer_t::FindParameterIndex(const char* name, int32 array_index) const {
  char element_name[cArrayNameBufferSize];
  if (!FormatArrayName(name, array_index, element_name)) return -1;
  return FindParameterIndex(element_name);
}

// Null means either that there is no such parameter or that it has only an integer; FindParameter
// can tell these apart. The text belongs to the container and lasts until its next change.
const char* BTProtocolContainer_t::FindStringParameterValue(const char* name) const {
  ParameterRef_t ref;
  return LocateParameter(name, ref) ? ref.text : nullptr;
}

const char* BTProtocolContainer_t::FindStringParameterValue(const char* name, int32 array_index) const {
  char element_name[cArrayNameBufferSize];
  if (!FormatArrayName(name, array_index, element_name)) return nullptr;
  return FindStringParameterValue(element_name);
}

status_t BTProtocolContainer_t::FindIntParameterValue(const char* name, uint32& value, bool& is_signed) const {
  ParameterRef_t ref;
  if (!LocateParameter(name, ref)) return eSTAT_missing_parameter;
  // A stored integer is preferred to the text when the parameter has both, so the text is not even
  // looked at.
  if (ref.flags & cParam_has_int) {
    value = ref.value;
    is_signed = (ref.flags & cParam_signed) != 0;
    return eSTAT_ok;
  }
  // Scripts may pass numbers as text; a leading '-' makes it a signed value.
  if (ref.text == nullptr) return eSTAT_invalid_parameter;
  if (ref.text[0] == '-') {
    int32 signed_value;
    if (!ConvertStringToINT32(ref.text, signed_value)) return eSTAT_invalid_parameter;
    // The sign travels in the bits: "-5" gives 0xFFFFFFFB with is_signed true, and the caller
    // casts it back.
    value = (uint32)signed_value;
    is_signed = true;
  } else {
    uint32 unsigned_value;
    if (!ConvertStringToUINT32(ref.text, unsigned_value)) return eSTAT_invalid_parameter;
    value = unsigned_value;
    is_signed = false;
  }
  return eSTAT_ok;
}

status_t BTProtocolContainer_t::FindIntParameterValue(const char* name, int32 array_index, uint32& value,
                                                      bool& is_signed) const {
  char element_name[cArrayNameBufferSize];
  // Reported as missing, not invalid: the array adders refuse the same overlong name, so they
  // cannot have stored it.
  if (!FormatArrayName(name, array_index, element_name)) return eSTAT_missing_parameter;
  return FindIntParameterValue(element_name, value, is_signed);
}

int32 BTProtocolContainer_t::FindByteArrayParameterValue(const char* name, uint8* bytes, int32 capacity,
                                                         int32& total) const {
  total = 0;
  ParameterRef_t ref;
  if (!LocateParameter(name, ref) || ref.text == nullptr) return eSTAT_missing_parameter;
  const char* text = ref.text;
  size_t length = std::strlen(text);
  // Each byte takes two digits and all but the last a blank, so the length is 3n - 1. "0A 1B FF"
  // has 8 characters, 8 % 3 is 2, and (8 + 1) / 3 gives 3 bytes. An empty text fails here.
  if (length % 3 != 2) return eSTAT_invalid_parameter;
  int64 count = ((int64)length + 1) / 3;
  // Set before the digits are checked and before the capacity test, so a caller whose buffer is
  // too small learns the size it needs.
  total = (int32)count;
  // The whole text is checked before anything is copied.
  for (int64 i = 0; i < count; i++) {
    const char* pair = text + 3 * i;
    // With a null target only the digits are tested. The second loop can then ignore the result,
    // because each pair has passed here.
    if (!GetHexByte(pair, nullptr)) return eSTAT_invalid_parameter;
    if (pair[2] != (i + 1 < count ? ' ' : 0)) return eSTAT_invalid_parameter;
  }
  // A null buffer becomes capacity 0. As a valid text gives at least one byte, such a call ends in
  // eSTAT_value_out_of_bounds with total filled in, which serves as a size query.
  if (bytes == nullptr || capacity < 0) capacity = 0;
  // Cutting the array short would hand on a different value than was given.
  if (count > capacity) return eSTAT_value_out_of_bounds;
  for (int64 i = 0; i < count; i++) GetHexByte(text + 3 * i, &bytes[i]);
  return (int32)count;
}

int32 BTProtocolContainer_t::FindByteArrayParameterValue(const char* name, int32 array_index, uint8* bytes,
                                                         int32 capacity, int32& total) const {
  total = 0;
  char element_name[cArrayNameBufferSize];
  if (!FormatArrayName(name, array_index, element_name)) return eSTAT_missing_parameter;
  return FindByteArrayParameterValue(element_name, bytes, capacity, total);
}

// A null result does not mean that the parameter is missing: one with only an integer returns null
// with has_int true. value and is_signed are written only when has_int is set.
const char* BTProtocolContainer_t::FindParameterValue(const char* name, uint32& value, bool& has_int,
                                                      bool& is_signed) const {
  has_int = false;
  ParameterRef_t ref;
  if (!LocateParameter(name, ref)) return nullptr;
  if (ref.flags & cParam_has_int) {
    has_int = true;
    value = ref.value;
    is_signed = (ref.flags & cParam_signed) != 0;
  }
  return ref.text;
}

const char* BTProtocolContainer_t::FindParameter(const char* name, int32& index, uint32& value, bool& has_int,
                                                 bool& is_signed) const {
  // An index still at -1 after the call is the sure sign of a missing parameter, since the
  // returned text may be null for one that exists.
  index = -1;
  has_int = false;
  ParameterRef_t ref;
  if (!LocateParameter(name, ref)) return nullptr;
  index = ref.index;
  if (ref.flags & cParam_has_int) {
    has_int = true;
    value = ref.value;
    is_signed = (ref.flags & cParam_signed) != 0;
  }
  return ref.text;
}

const char* BTProtocolContainer_t::FindParameterValue(const char* name, int32 array_index, uint32& value,
                                                      bool& has_int, bool& is_signed) const {
  has_int = false;
  char element_name[cArrayNameBufferSize];
  if (!FormatArrayName(name, array_index, element_name)) return nullptr;
  return FindParameterValue(element_name, value, has_int, is_signed);
}

bool BTProtocolContainer_t::SetStringParameterValue(const char* name, const char* text) {
  ParameterRef_t ref;
  if (!LocateParameter(name, ref) || !(ref.flags & cParam_has_string)) return false;
  // Replaces a text that is already there; an integer-only parameter is refused, because giving it
  // a text would also need a new flag and shift the numbering of later texts.
  SetSTRING(cItem_param_strings, text, ref.string_index);
  // A new text of another length moves all texts behind it, so the stored offsets must be worked
  // out afresh.
  RebuildIndex();
  return true;
}

bool BTProtocolContainer_t::SetIntParameterValue(const char* name, uint32 value, bool is_signed) {
  ParameterRef_t ref;
  if (!LocateParameter(name, ref) || !(ref.flags & cParam_has_int)) return false;
  SetUINT32(cItem_param_ints, value, ref.int_index);
  // Only the sign bit changes; whether the parameter also has a text must stay as it is, or the
  // texts would no longer match the flags.
  uint8 flags = is_signed ? (uint8)(ref.flags | cParam_signed) : (uint8)(ref.flags & ~cParam_signed);
  SetUINT8(cItem_param_flags, flags, ref.index);
  RebuildIndex();
  return true;
}

void BTProtocolContainer_t::AddParameter(const char* name, uint8 flags, const char* text, uint32 value) {
  // Read before the stores below, since they change the content and put the index stamp out of
  // date.
  const bool current = IndexCurrent();
  // Nothing looks for an existing parameter of this name. A second one is appended all the same,
  // and lookups go on finding the first.
  AddSTRING(cItem_param_names, name, 0, -1);
  AddUINT8(cItem_param_flags, flags, -1);
  if (flags & cParam_has_string) AddSTRING(cItem_param_strings, text, 0, -1);
  if (flags & cParam_has_int) AddUINT32(cItem_param_ints, value, -1);
  m_num_pnam++;
  ASSERT_TEXT(m_num_pnam == CountSTRING(cItem_param_names), "m_num_pnam == CountSTRING('pnam')");
  // Without a new stamp the index stays out of date and lookups take the checking path. Above
  // cMaxParams VerifyContent fails, so from then on no parameter is found by name, the earlier
  // ones included.
  if (!current || m_num_pnam > cMaxParams) return;

  // The new elements went to the ends of their items (texts stored as
  // AddSTRING stores them, a null one as the empty text).
  ItemView_t names = ViewItem(*this, cItem_param_names, eDCT_STRING);
  ItemView_t strings = ViewItem(*this, cItem_param_strings, eDCT_STRING);
  ItemView_t ints = ViewItem(*this, cItem_param_ints, eDCT_UINT32);
  ItemView_t flag_view = ViewItem(*this, cItem_param_flags, eDCT_UINT8);
  const int32 string_count = m_index_string_count + ((flags & cParam_has_string) ? 1 : 0);
  const int32 int_count = m_index_int_count + ((flags & cParam_has_int) ? 1 : 0);
  // A store that was refused (a container at its size limit) leaves the
  // counts short: the content is then checked on every lookup instead.
  if (names.count != m_num_pnam || !FixedItemHolds(flag_view, m_num_pnam, 1) || strings.count != string_count ||
      !FixedItemHolds(ints, int_count, 4)) {
    m_index_change_count = cIndexStale;
    return;
  }
  const int64 name_bytes = name != nullptr ? (int64)std::strlen(name) + 1 : 1;
  // The new name is the last element, so it starts at the item's size less its own bytes. With 21
  // bytes in the item and "abc" taking 4 with its NUL, it starts at 17.
  IndexEntry_t entry{(uint32)(names.size - name_bytes), 0, (uint16)m_index_string_count, (uint16)m_index_int_count,
                     flags};
  if (flags & cParam_has_string) {
    const int64 text_bytes = text != nullptr ? (int64)std::strlen(text) + 1 : 1;
    entry.text = (uint32)(strings.size - text_bytes);
  }
  m_index.push_back(entry);
  // Growing one item pushes the items behind it along, so all starts are taken anew. Older entries
  // stay right because their offsets count from their own item.
  m_index_names = (int32)(names.data - Data());
  m_index_strings = strings.data ? (int32)(strings.data - Data()) : -1;
  m_index_ints = ints.data ? (int32)(ints.data - Data()) : -1;
  m_index_string_count = string_count;
  m_index_int_count = int_count;
  m_index_change_count = ChangeCount();
}

namespace {
// Appends one variable element as the container stores it (its length, then
// its bytes, a null text as the empty one); where its bytes begin.
uint32 AppendText(std::vector<uint8>& item, const char* text) {
  if (text == nullptr) text = "";
  const uint32 length = (uint32)std::strlen(text) + 1;
  const size_t at = item.size();
  item.resize(at + 4 + length);
  WriteUINT32LittleEndian(item.data() + at, length);
  std::memcpy(item.data() + at + 4, text, length);
  // For "ab" added to an empty item, the length is 3, the item grows to 7 bytes and the result is
  // 4, just past the length prefix.
  return (uint32)(at + 4);
}
}  // namespace

void BTProtocolContainer_t::ParameterBatch_t::Clear() {
  m_names.clear();
  m_flags.clear();
  m_strings.clear();
  m_ints.clear();
  m_entries.clear();
  m_string_count = 0;
  m_strings_before_ints = true;
}

// Collects the four items in buffers laid out as the container keeps them, so that AddParameters
// can copy each one whole. The offsets in the entries already suit the finished index.
void BTProtocolContainer_t::ParameterBatch_t::Add(const char* name, uint8 flags, const char* text, uint32 value) {
  // The adders create 'pvst' and 'pvin' when a parameter first needs them,
  // 'pvst' first when one needs both.
  if (m_string_count == 0 && m_ints.empty())
    m_strings_before_ints = (flags & cParam_has_int) == 0 || (flags & cParam_has_string) != 0;
  // The integer's number follows from the buffer size: 8 bytes already stored make the next one
  // number 2. Both numbers are taken before this parameter's own values are added.
  IndexEntry_t entry{AppendText(m_names, name), 0, (uint16)m_string_count, (uint16)(m_ints.size() / 4), flags};
  m_flags.push_back(flags);
  if (flags & cParam_has_string) {
    entry.text = AppendText(m_strings, text);
    m_string_count++;
  }
  if (flags & cParam_has_int) {
    const size_t at = m_ints.size();
    m_ints.resize(at + 4);
    WriteUINT32LittleEndian(m_ints.data() + at, value);
  }
  m_entries.push_back(entry);
}

// Leaves the same parameters as one AddParameter call for each entry, but where it can, it writes
// the bytes once and takes over the batch's entries as the index. The batch itself is not changed
// and may be used again.
void BTProtocolContainer_t::AddParameters(const ParameterBatch_t& batch) {
  const size_t count = batch.m_entries.size();
  if (count == 0) return;
  const size_t int_count = batch.m_ints.size() / 4;
  const size_t string_count = (size_t)batch.m_string_count;
  const size_t header_size = DataContainer_t::cNameHeaderSize;
  // Names and flags are always present; texts and integers get a header only when there are any.
  // Taking a header as its five 32-bit fields, 20 bytes, a single integer named "ab" needs 27 + 21
  // + 24 = 72 bytes.
  const size_t total = header_size + batch.m_names.size() + header_size + count +
                       (string_count ? header_size + batch.m_strings.size() : 0) +
                       (int_count ? header_size + batch.m_ints.size() : 0);
  // Built at once only where the result is plain: an empty container whose
  // (empty) index holds, parameters the index takes, and a size far from the
  // container's limit. Anything else goes the adders' way, one parameter
  // after the other.
  if (DataSize() != 0 || !IndexCurrent() || count > (size_t)cMaxParams || total > (size_t)0x7FFFFFFF / 2) {
    size_t int_at = 0;  // in step, not from the entry's 16-bit index
    for (const IndexEntry_t& entry : batch.m_entries) {
      const char* name = (const char*)batch.m_names.data() + entry.name;
      const char* text = (entry.flags & cParam_has_string) ? (const char*)batch.m_strings.data() + entry.text : nullptr;
      uint32 value = 0;
      if (entry.flags & cParam_has_int) {
        value = ReadUINT32LittleEndian(batch.m_ints.data() + int_at);
        int_at += 4;
      }
      AddParameter(name, entry.flags, text, value);
    }
    return;
  }

  std::vector<uint8> bytes(total);
  size_t at = 0;
  // One whole item, its header and then its elements; where its data begins.
  auto put_item = [&](uint32 name, uint32 type, size_t entries, uint32 element_size, const std::vector<uint8>& data) {
    uint8* header = bytes.data() + at;
    WriteUINT32LittleEndian(header, name);
    WriteUINT32LittleEndian(header + 4, type);
    WriteUINT32LittleEndian(header + 8, (uint32)entries);
    WriteUINT32LittleEndian(header + 12, (uint32)data.size());
    // 0 for texts and the true size for flags and integers, which is what VerifyContent expects of
    // these items.
    WriteUINT32LittleEndian(header + 16, element_size);
    std::memcpy(header + header_size, data.data(), data.size());
    at += header_size + data.size();
    // at has already moved past the data, so its size is taken off again: after a 20-byte header
    // and 7 bytes at the front, at is 27 and the result 20.
    return (int32)(at - data.size());
  };
  const int32 names_at = put_item(cItem_param_names, eDCT_STRING, count, 0, batch.m_names);
  put_item(cItem_param_flags, eDCT_UINT8, count, 1, batch.m_flags);
  int32 strings_at = -1;
  int32 ints_at = -1;
  auto put_strings = [&] {
    if (string_count > 0) strings_at = put_item(cItem_param_strings, eDCT_STRING, string_count, 0, batch.m_strings);
  };
  auto put_ints = [&] {
    if (int_count > 0) ints_at = put_item(cItem_param_ints, eDCT_UINT32, int_count, 4, batch.m_ints);
  };
  // Keeps the item order that the adders would have produced, so the stored bytes do not depend on
  // which way was taken.
  if (batch.m_strings_before_ints) {
    put_strings();
    put_ints();
  } else {
    put_ints();
    put_strings();
  }
  // The base class's Set is named on purpose: this class's own would check the content and build
  // the index again, though both are known here.
  DataContainer_t::Set(bytes.data(), (int32)total);
  m_num_pnam = (int32)count;
  // Usable unchanged, because the offsets count from each item's data and not from the start of
  // the container.
  m_index = batch.m_entries;
  m_index_names = names_at;
  m_index_strings = strings_at;
  m_index_ints = ints_at;
  m_index_string_count = (int32)string_count;
  m_index_int_count = (int32)int_count;
  m_index_change_count = ChangeCount();
}

void BTProtocolContainer_t::AddStringParameter(const char* name, const char* text) {
  AddParameter(name, cParam_has_string, text, 0);
}

void BTProtocolContainer_t::AddStringParameter(const char* name, int32 array_index, const char* text) {
  char element_name[cArrayNameBufferSize];
  if (FormatArrayName(name, array_index, element_name)) AddStringParameter(element_name, text);
}

void BTProtocolContainer_t::AddIntParameter(const char* name, uint32 value, bool is_signed) {
  // The sign affects only the flags; the 32 bits are stored as given, so a negative number is
  // passed in cast to uint32.
  AddParameter(name, is_signed ? (uint8)(cParam_has_int | cParam_signed) : (uint8)cParam_has_int, nullptr, value);
}

void BTProtocolContainer_t::AddIntParameter(const char* name, int32 array_index, uint32 value, bool is_signed) {
  char element_name[cArrayNameBufferSize];
  if (FormatArrayName(name, array_index, element_name)) AddIntParameter(element_name, value, is_signed);
}

void BTProtocolContainer_t::AddStringAndIntParameter(const char* name, const char* text, uint32 value,
                                                     bool is_signed) {
  uint8 flags = cParam_has_string | cParam_has_int;
  if (is_signed) flags |= cParam_signed;
  AddParameter(name, flags, text, value);
}

void BTProtocolContainer_t::AddStringAndIntParameter(const char* name, int32 array_index, const char* text,
                                                     uint32 value, bool is_signed) {
  char element_name[cArrayNameBufferSize];
  if (FormatArrayName(name, array_index, element_name)) AddStringAndIntParameter(element_name, text, value, is_signed);
}

void BTProtocolContainer_t::AddByteArrayParameter(const char* name, const uint8* bytes, int32 count) {
  ASSERT(count >= 0 && (bytes != nullptr || count == 0));
  if (count < 0 || (bytes == nullptr && count > 0)) return;
  // Three characters per byte: two digits and a blank, the last blank being the NUL.
  if ((int64)count * 3 > (int64)INT32_MAX - 64) {
    LogDebugMessage("BTProtocolContainer_t::AddByteArrayParameter: %d bytes do not fit a container\n", count);
    return;
  }
  // Exactly enough for the largest count that uses it: 1024 bytes need 1023 groups of three
  // characters, then two digits and the NUL, 3072 in all.
  char scratch[3 * cByteArrayScratchCount];
  std::unique_ptr<char[]> allocated;
  char* text = scratch;
  if (count > cByteArrayScratchCount) {
    allocated.reset(new char[3 * (size_t)count]);
    text = allocated.get();
  }
  // For a count of 0 the loop writes nothing, and this supplies the empty text.
  text[0] = 0;
  for (int32 i = 0; i < count; i++) {
    FormatHexByte(text + 3 * (size_t)i, bytes[i]);
    // The bytes 0x0A and 0xFF become "0A FF", the form that FindByteArrayParameterValue demands,
    // with no blank at the end.
    text[3 * (size_t)i + 2] = i + 1 < count ? ' ' : 0;
  }
  AddStringParameter(name, text);
}

void BTProtocolContainer_t::AddByteArrayParameter(const char* name, int32 array_index, const uint8* bytes,
                                                  int32 count) {
  char element_name[cArrayNameBufferSize];
  if (FormatArrayName(name, array_index, element_name)) AddByteArrayParameter(element_name, bytes, count);
}

// The count is asked first so that an absent item gives the fallback; elements after the first are
// ignored.
uint32 BTProtocolContainer_t::FirstUINT32(uint32 name, uint32 fallback) const {
  return CountUINT32(name) > 0 ? GetUINT32(name, 0) : fallback;
}

int32 BTProtocolContainer_t::FirstINT32(uint32 name, int32 fallback) const {
  return CountINT32(name) > 0 ? GetINT32(name, 0) : fallback;
}

const char* BTProtocolContainer_t::FirstSTRING(uint32 name) const {
  return CountSTRING(name) > 0 ? GetSTRING(name, 0) : nullptr;
}

// ---- BTCommandContainer_t ---------------------------------------------------

BTCommandContainer_t::BTCommandContainer_t(uint32 client_id)
    : m_client_id(client_id), m_write_requests(4), m_completed(false) {}

BTCommandContainer_t::BTCommandContainer_t(const BTProtocolContainer_t& parameters, uint32 client_id)
    : BTProtocolContainer_t(parameters),
      LinkedListNode_t<BTCommandContainer_t>(),
      m_client_id(client_id),
      m_write_requests(4),
      m_completed(false) {}

// A copy takes the parameters and the client id only. It stands in no list, has no write requests,
// since a request refers to a single command, and starts out not completed.
BTCommandContainer_t::BTCommandContainer_t(const BTCommandContainer_t& other)
    : BTProtocolContainer_t(other),
      LinkedListNode_t<BTCommandContainer_t>(),
      m_client_id(other.m_client_id),
      m_write_requests(4),
      m_completed(false) {}

// Replaces the parameters and the client id, while this command's write requests, completed flag
// and place in a list stay as they are.
BTCommandContainer_t& BTCommandContainer_t::operator=(const BTCommandContainer_t& other) {
  if (this != &other) {
    BTProtocolContainer_t::operator=(other);
    m_client_id = other.m_client_id;
  }
  return *this;
}

// Each request still attached is released, so that none keeps a pointer to a command that is gone.
// The requests themselves are not deleted here.
BTCommandContainer_t::~BTCommandContainer_t() {
  while (m_write_requests.CountItems() > 0) DissociateWriteRequest(m_write_requests.LastItem());
}

void BTCommandContainer_t::AssociateWriteRequest(TransportWriteRequest_t* request) {
  ASSERT(request != nullptr);
  if (request == nullptr) return;
  // A request serves one command at a time: it has to be dissociated before another command can
  // take it, and a refused call leaves the existing link alone.
  if (request->AssociatedCommand() != nullptr) {
    ASSERT_FAILED("m_associated_command == NULL");
    return;
  }
  m_write_requests.AddItem(request);
  // The link is kept on both sides, in this list and in the request; DissociateWriteRequest undoes
  // both.
  request->AssociateCommand(this);
}

void BTCommandContainer_t::DissociateWriteRequest(TransportWriteRequest_t* request) {
  if (m_write_requests.IndexOfItem(request) < 0) {
    ASSERT_FAILED("Invalid item pointer passed to List_t<T>::RemoveItem");
    return;
  }
  m_write_requests.RemoveItem(request);
  request->DisassociateCommand(this);
}

// Returns true for the first call only, which lets a caller make sure that a command is completed
// once.
bool BTCommandContainer_t::MarkCompleted() {
  if (m_completed) return false;
  m_completed = true;
  return true;
}

bool BTCommandContainer_t::EnableFlag() const { return CountBOOL(cItem_enable) > 0 && GetBOOL(cItem_enable, 0); }

const uint8* BTCommandContainer_t::DataBytes(int32& size) const {
  // Set first, so that an absent item gives null together with size 0.
  size = 0;
  if (CountBYTEARRAY(cItem_data) == 0) return nullptr;
  return GetBYTEARRAY(cItem_data, size, 0);
}

uint16 BTCommandContainer_t::ConnectionHandle() const {
  // An absent item gives 0, which the caller cannot tell from a stored 0. The two flag getters
  // below work the same way.
  return CountUINT16(cItem_connection_handle) > 0 ? GetUINT16(cItem_connection_handle, 0) : 0;
}

uint8 BTCommandContainer_t::BroadcastFlag() const {
  return CountUINT8(cItem_broadcast_flag) > 0 ? GetUINT8(cItem_broadcast_flag, 0) : 0;
}

uint8 BTCommandContainer_t::PacketBoundaryFlag() const {
  return CountUINT8(cItem_packet_boundary_flag) > 0 ? GetUINT8(cItem_packet_boundary_flag, 0) : 0;
}

// ---- BTEventContainer_t -----------------------------------------------------

BTEventContainer_t::BTEventContainer_t() {}

// The list node is built afresh, so copying an event that stands in a list does not put the copy
// there.
BTEventContainer_t::BTEventContainer_t(const BTEventContainer_t& other)
    : BTProtocolContainer_t(other), LinkedListNode_t<BTEventContainer_t>() {}

BTEventContainer_t& BTEventContainer_t::operator=(const BTEventContainer_t& other) {
  if (this != &other) BTProtocolContainer_t::operator=(other);
  return *this;
}

BTEventContainer_t::~BTEventContainer_t() {}

// ---- Texts --------------------------------------------------------------------

bool BD_ADDRStringToBytes(const char* text, uint8* bytes) {
  if (text == nullptr) return false;
  // Filled before bytes is touched, so a bad text leaves the caller's address as it was. The text
  // runs from the highest byte down: "0123456789AB" gives AB 89 67 45 23 01 in memory.
  uint8 value[6];
  // GetHexByte stops at the first non-digit, so a short text is never read
  // past its NUL.
  for (int i = 0; i < 6; i++)
    if (!GetHexByte(text + 2 * i, &value[5 - i])) return false;
  // Refuses anything after the twelfth digit, separators and blanks included.
  if (text[12] != 0) return false;
  std::memcpy(bytes, value, sizeof(value));
  return true;
}

// The reverse of BD_ADDRStringToBytes, with upper-case digits. text must have room for 13
// characters, the NUL included.
void BD_ADDRBytesToString(const uint8* bytes, char* text) {
  // Every decoded address comes through here: the digits are written in place.
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < 6; i++) {
    // The high half comes first: 0x3C gives '3' and then 'C'.
    text[2 * i] = digits[bytes[5 - i] >> 4];
    text[2 * i + 1] = digits[bytes[5 - i] & 0x0F];
  }
  text[12] = 0;
}

std::string EventTimeStampText(const TimeStamp_t& time) {
  char text[64];
  // Microseconds are cut down to milliseconds, not rounded: 45678 prints as 045, so a time may
  // read 9:05:03.045.
  std::snprintf(text, sizeof(text), "%d/%d/%02d %d:%02d:%02d.%03d", (int)time.month, (int)time.day, (int)time.year,
                (int)time.hour, (int)time.minute, (int)time.second, (int)(time.microseconds / 1000));
  return text;
}
