#pragma once
// Hex records and firmware images.
//
// Every firmware, minidriver and configuration image is held as a list of
// HexRecord_t: a run of at most 255 bytes at a 32-bit absolute address. A
// FirmwareImage_t owns such a list. Three list operations keep lists in the
// shape every reader, writer and download relies on:
//
// - ReBlockRecords(list, L): records longer than L are cut into pieces of L
//   (the last piece may be shorter); contiguous records that start in one
//   32 KB bank are packed into records of exactly L bytes, except for the last
//   piece of each run. A merge never starts across a 32 KB boundary.
// - SortByAddress(list): stable, ascending by address; records with equal
//   addresses keep their order.
// - RemoveOverlaps(list, error_text): on a sorted list, drops data that an
//   earlier record already holds; the overlapping bytes must match.
//
// Banked addresses (.jhx files, configuration banks): the address space is cut
// into 32 KB banks. Addresses 0x0000..0xFFFF are written in bank 0 with their
// own 16-bit address; an address from 0x10000 upward is written as bank
// address >> 15 with a 16-bit address in 0x8000..0xFFFF. The banked form can
// express addresses below 0x800000 only.
//
// Ownership: an image deletes the records still in its list. A record taken
// out with TakeFirstRecord belongs to the caller. The list operations delete
// the records they merge away or drop. An image is used by one thread at a time.
#include <cstring>
#include <string>

#include "win32support/bufferedfile.h"
#include "win32support/list.h"
#include "win32support/supportdefs.h"

class HexRecord_t {
 public:
  static constexpr int32 cMaxLength = 255;
  // The size of a 32 KB bank and the first address that needs a bank byte.
  static constexpr uint32 cBankSize = 0x8000;
  static constexpr uint32 cFirstBankedAddress = 0x10000;
  // The first address the banked form cannot express (bank 256).
  static constexpr uint32 cBankedAddressLimit = 0x800000;

  // A record at an absolute address. length is at most 255; data may be null
  // for a record of zero bytes.
  HexRecord_t(uint32 addr, uint8 length, const uint8* data);
  // A record in banked form: bank 0 keeps the 16-bit address, bank b > 0 gives
  // addr16 + (b - 1) * 0x8000.
  HexRecord_t(uint8 bank, uint16 addr16, uint8 length, const uint8* data);

  // The absolute address a banked address stands for.
  static constexpr uint32 BankedAddress(uint8 bank, uint16 addr16) {
    return bank == 0 ? (uint32)addr16 : (uint32)addr16 + ((uint32)bank - 1) * cBankSize;
  }

  uint32 Addr() const { return m_addr; }
  uint8 Length() const { return m_length; }
  uint8* Data() { return m_data; }
  const uint8* Data() const { return m_data; }
  // The address just past the last byte (may be 0x100000000).
  uint64 End() const { return (uint64)m_addr + m_length; }
  void SetAddr(uint32 addr) { m_addr = addr; }

  // Drops the first n bytes: the address moves up by n, the rest of the data
  // moves to the front. n must be smaller than the length.
  void TrimFront(int32 n);
  // Keeps the first n bytes; n must not exceed the length.
  void Truncate(int32 n);
  // Appends bytes; the record must have room for them.
  void Append(const uint8* data, int32 n);

  // The bank byte of the banked form: 0 below 0x10000, else address >> 15. An
  // address of 0x800000 or more has no bank (a programming error; callers that
  // write outside input check with HasJHXForm first).
  uint8 JHXBank() const;
  // The 16-bit address of the banked form.
  uint16 JHXAddr() const;
  bool HasJHXForm() const { return m_addr < cBankedAddressLimit; }

  // A record is less than another when its address is smaller.
  bool operator<(const HexRecord_t& other) const { return m_addr < other.m_addr; }

 private:
  uint32 m_addr;
  uint8 m_length;
  uint8 m_data[cMaxLength];
};

// Every list of records is made with this many items per block.
constexpr int32 cHexRecordListBlock = 8;

// The list of an image. Appending doubles the array when it is full instead of
// growing it by one block: an image of a megabyte may hold a million records,
// and growth by a fixed block would copy the array once per block.
class HexRecordList_t : public List_t<HexRecord_t> {
 public:
  explicit HexRecordList_t(int32 items_per_block = cHexRecordListBlock) : List_t<HexRecord_t>(items_per_block) {}
  void AddItem(HexRecord_t* item) {
    if (m_num_items == m_num_allocated) Reserve(m_num_allocated < 8 ? 8 : 2 * m_num_allocated);
    List_t<HexRecord_t>::AddItem(item);
  }
  // Makes room for count items without copying on each append.
  void Reserve(int32 count) {
    if (count <= m_num_allocated) return;
    HexRecord_t** items = new HexRecord_t*[count];
    if (m_num_items > 0) std::memcpy(items, m_items, sizeof(HexRecord_t*) * (size_t)m_num_items);
    delete[] m_items;
    m_items = items;
    m_num_allocated = count;
  }
};

class FirmwareImage_t {
 public:
  FirmwareImage_t();
  virtual ~FirmwareImage_t();
  FirmwareImage_t(const FirmwareImage_t&) = delete;
  FirmwareImage_t& operator=(const FirmwareImage_t&) = delete;

  HexRecordList_t& RecordsList() { return m_records; }
  const HexRecordList_t& RecordsList() const { return m_records; }
  int32 CountRecords() const { return m_records.CountItems(); }
  // Record i, 0 <= i < CountRecords().
  HexRecord_t* Record(int32 index) const;
  // Appends; the image takes ownership.
  void AddRecord(HexRecord_t* record);
  // Removes the first record and hands it to the caller (null when empty).
  HexRecord_t* TakeFirstRecord();
  // Deletes every record.
  void DeleteRecords();

  // Reads an open file (positioned at its start) as Intel HEX (intel_hex) or
  // .jhx, then packs contiguous records to 255 bytes, sorts them by address,
  // removes overlaps and re-blocks to max_record_length (1..255). Afterwards
  // the records are sorted, do not overlap and are at most max_record_length
  // long. A failure returns the reader's or the overlap check's status with
  // its message in error_text (may be null); the image then holds what was
  // read so far and is to be discarded.
  status_t LoadHexFile(BufferedFile_t& file, bool intel_hex, int32 max_record_length, std::string* error_text);

 protected:
  HexRecordList_t m_records;
};

// The list operations. max_length is 1..255.
void ReBlockRecords(HexRecordList_t& list, int32 max_length);
void SortByAddress(HexRecordList_t& list);
// 0, or eSTAT_hex_overlap_mismatch with the message naming the later record
// first; error_text may be null and is emptied first. The list must be sorted.
status_t RemoveOverlaps(HexRecordList_t& list, std::string* error_text);

// Deletes every record of the list and empties it.
void DeleteAllRecords(HexRecordList_t& list);

// Packs records into the shape ReBlockRecords gives, one record at a time and
// in list order, so that a reader can pack while it reads and never holds its
// small records all at once. Records go to the back of the output list.
class HexRecordPacker_t {
 public:
  HexRecordPacker_t(HexRecordList_t& output, int32 max_length);
  // Takes over a record: merged into the last output record, or appended
  // (cut into pieces when it is too long).
  void AddRecord(HexRecord_t* record);
  // The same for bytes not yet in a record.
  void AddBytes(uint32 addr, int32 length, const uint8* data);

 private:
  // The output's last record, when the record at addr may join it.
  HexRecord_t* OpenRecordFor(uint32 addr) const;

  HexRecordList_t& m_output;
  int32 m_max_length;
};
