#pragma once
// A self-describing, growable byte buffer of named, typed arrays of values
// (entries). Its raw bytes are at once its stored and its transmitted form:
// the preference blob, device presets, client protocol frames, cross-thread
// messages. Layout, per entry, back to back with no padding:
//
//   u32 name | u32 type | u32 num_entries | u32 data_size | u32 data_element_size | data
//
// all little-endian. Fixed-size elements (data_element_size > 0) follow the
// header back to back; variable-size elements (data_element_size 0) are each a
// u32 length and that many bytes. Four-character codes have their first
// character in the top byte, so it appears last in the byte stream. An entry
// is identified by (name, type).
//
// Bytes taken from outside (Set) are read without ever leaving the buffer: the
// walk over entries ends at a header whose data would run past the used size,
// and the walk over variable elements ends at an element running past its
// entry. Validate() checks a whole buffer; callers that take outside bytes
// refuse a container for which it answers false.
#include "win32support/supportdefs.h"

class DataContainer_t {
 public:
  // Element types.
  enum : uint32 {
    eDCT_UINT32 = 'UI32',
    eDCT_UINT16 = 'UI16',
    eDCT_UINT8 = '_UI8',
    eDCT_INT32 = '_I32',
    eDCT_INT8 = '__I8',
    eDCT_BOOL = 'BOOL',
    eDCT_STRING = '_STR',
    eDCT_BYTEARRAY = 'BY[]',
    eDCT_DTCN = 'DTCN',
    eDCT_RECT = 'RECT',
  };
  static constexpr int32 cNameHeaderSize = 20;

  // An entry header, decoded from its little-endian bytes.
  struct NameHeader_t {
    uint32 name;
    uint32 type;
    uint32 num_entries;
    uint32 data_size;
    uint32 data_element_size;
  };

  DataContainer_t();
  // Deep copies of the used bytes; the capacity equals the used size.
  DataContainer_t(const DataContainer_t& other);
  DataContainer_t& operator=(const DataContainer_t& other);
  virtual ~DataContainer_t();

  // Replaces the whole content with a copy of the bytes (capacity = size; size
  // 0 leaves no buffer). The bytes are taken as they are: see Validate. False,
  // with the content unchanged, for a negative size or missing bytes.
  bool Set(const void* data, int32 size);
  void Clear(bool free_memory);
  const uint8* Data() const { return m_data; }
  int32 DataSize() const { return m_data_size; }
  int32 AllocatedSize() const { return m_allocated_size; }
  // Grows with every call that may change the content (Set, Clear, every store
  // and removal), so a reader that keeps facts about the bytes can tell that
  // they may have gone stale. A copy starts a count of its own.
  uint64 ChangeCount() const { return m_change_count; }

  // True when the used bytes are a well-formed sequence of entries: complete
  // headers, data inside the buffer, at least one element per entry, fixed
  // sizes that multiply out, variable lengths that add up, the element size
  // that each known type has, texts that end with their NUL, and nested
  // containers that are well-formed themselves. With empty_items_allowed an
  // entry of no elements (and no data) passes too: no writer makes one, but
  // it is readable (it counts 0) and a store into it works as into any other.
  bool Validate(bool empty_items_allowed = false) const;

  // Byte offset of the entry header, or -1.
  int32 FindNameHeader(uint32 name, uint32 type) const;
  // The header at that offset (all zero when no header lies there).
  NameHeader_t NameHeader(int32 offset) const;

  // Stores one element: appends (index -1 or the element count), inserts
  // before element [index] (insert) or replaces it. size is the element's
  // byte count; fixed_size tells fixed from variable elements.
  void AddItem(uint32 name, uint32 type, const void* data, int32 size, bool fixed_size, int32 index, bool insert);
  // AddItem with insert = (index != -1).
  void InsertItem(uint32 name, uint32 type, const void* data, int32 size, bool fixed_size, int32 index);
  // Element [index] inside the buffer, valid until the next change, or null;
  // size (when given) receives its byte count. An absent entry or an index
  // out of range is logged with a dump of the buffer and asserted. A variable
  // element of length 0 gives null with size 0.
  const uint8* FindItem(uint32 name, uint32 type, int32 index, int32* size = nullptr) const;
  // num_entries of the entry, 0 when absent.
  int32 CountItems(uint32 name, uint32 type) const;
  // Removes element [index], or the whole entry for index -1 (also for the
  // last element of an entry).
  void RemoveItem(uint32 name, uint32 type, int32 index);

  // ---- Typed accessors -----------------------------------------------------
  // Get of an absent element reports it (FindItem) and yields 0, false, an
  // all-zero rectangle or null. Set replaces element [index] (index -1 or the
  // count appends; an absent entry is created). Add inserts before element
  // [index] (-1 appends).
  int32 CountUINT32(uint32 name) const;
  uint32 GetUINT32(uint32 name, int32 index) const;
  void SetUINT32(uint32 name, uint32 value, int32 index);
  void AddUINT32(uint32 name, uint32 value, int32 index);

  int32 CountUINT16(uint32 name) const;
  uint16 GetUINT16(uint32 name, int32 index) const;
  void SetUINT16(uint32 name, uint16 value, int32 index);
  void AddUINT16(uint32 name, uint16 value, int32 index);

  int32 CountUINT8(uint32 name) const;
  uint8 GetUINT8(uint32 name, int32 index) const;
  void SetUINT8(uint32 name, uint8 value, int32 index);
  void AddUINT8(uint32 name, uint8 value, int32 index);

  int32 CountINT32(uint32 name) const;
  int32 GetINT32(uint32 name, int32 index) const;
  void SetINT32(uint32 name, int32 value, int32 index);
  void AddINT32(uint32 name, int32 value, int32 index);

  int32 CountINT8(uint32 name) const;
  int8 GetINT8(uint32 name, int32 index) const;
  void SetINT8(uint32 name, int8 value, int32 index);

  int32 CountBOOL(uint32 name) const;
  bool GetBOOL(uint32 name, int32 index) const;
  void SetBOOL(uint32 name, bool value, int32 index);
  void AddBOOL(uint32 name, bool value, int32 index);

  // Texts are stored with their NUL. length 0 stands for the text's length
  // plus one; a null text is stored as the empty text (length 1). GetSTRING
  // points into the buffer; it gives null for an element that is not a
  // NUL-terminated text.
  int32 CountSTRING(uint32 name) const;
  const char* GetSTRING(uint32 name, int32 index) const;
  void SetSTRING(uint32 name, const char* text, int32 index, int32 length = 0);
  void AddSTRING(uint32 name, const char* text, int32 length, int32 index);
  void RemoveSTRING(uint32 name, int32 index);

  // Byte arrays of exactly length bytes (0 allowed: counted, but Get gives null).
  int32 CountBYTEARRAY(uint32 name) const;
  const uint8* GetBYTEARRAY(uint32 name, int32& size, int32 index) const;
  void SetBYTEARRAY(uint32 name, const void* data, int32 length, int32 index);
  void AddBYTEARRAY(uint32 name, const void* data, int32 length, int32 index);

  // Nested containers, stored as the other container's raw bytes. GetDTCN
  // replaces the given container's content with the element; false (the
  // container unchanged) when the element is absent.
  int32 CountDTCN(uint32 name) const;
  bool GetDTCN(uint32 name, DataContainer_t& container, int32 index) const;
  void SetDTCN(uint32 name, const DataContainer_t& container, int32 index);
  void InsertDTCN(uint32 name, const DataContainer_t& container, int32 index);
  void RemoveDTCN(uint32 name, int32 index);

  // Rectangles of four signed 32-bit values left, top, right, bottom. The
  // element may lie at any byte offset, so it is returned by value.
  int32 CountRECT(uint32 name) const;
  Rect_t GetRECT(uint32 name, int32 index) const;
  void SetRECT(uint32 name, const Rect_t& rect, int32 index);
  void AddRECT(uint32 name, const Rect_t& rect, int32 index);

 private:
  enum ElementLookup_t { eEL_found, eEL_absent, eEL_malformed };
  ElementLookup_t LocateElement(uint32 name, uint32 type, int32 index, const uint8** element, int32* size) const;
  // A fixed-size element of exactly size bytes, or null (after the report of
  // FindItem when absent).
  const uint8* FindFixedElement(uint32 name, uint32 type, int32 index, int32 size) const;
  void ReportMissingItem(uint32 name, uint32 type, int32 index, int32 header_offset) const;

  uint8* m_data;
  int32 m_data_size;
  int32 m_allocated_size;
  uint64 m_change_count;
};
