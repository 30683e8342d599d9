#pragma once
// The configuration map: a table that notes, for every item that ends up in a
// configuration image, its name, where its bytes lie, the source text of its
// value and a copy of its bytes. It follows the bytes when they move and is
// listed in .MAP files beside burn images. Each parse state holds its own
// (configparsestate.h).
//
// Also here: the token text list of a configuration-data parse, through which
// the encoder finds the source text of values.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hcidefdb/codec/hcidefencoderbase.h"
#include "win32support/supportdefs.h"

class ConfigMap_t {
 public:
  static constexpr int32 cMaxEntries = 20000;

  ConfigMap_t();
  ~ConfigMap_t();
  ConfigMap_t(const ConfigMap_t&) = delete;
  ConfigMap_t& operator=(const ConfigMap_t&) = delete;

  // The map keeps its own copy. An entry at the address of an existing one
  // replaces it; a new address past the limit is dropped without notice.
  void AddEntry(const EncodedParam_t& entry);
  void AddEntry(const char* name, uint32 address, int32 size, bool fixed, const char* value, const uint8* bytes);
  // Takes over an entry made by the encoder (its offset is the address); the
  // map deletes it.
  void AdoptEntry(EncodedParam_t* entry);
  void Clear();
  void Sort();
  // Adds delta (mod 2^32) to every entry that is not fixed and lies in low..high.
  void ShiftAddresses(uint32 low, uint32 high, uint32 delta);
  int32 CountEntries() const { return (int32)m_entries.size(); }
  EncodedParam_t* EntryAt(int32 index) const;
  static uint32 Address(const EncodedParam_t& entry) { return (uint32)entry.offset; }
  void SetAddress(EncodedParam_t* entry, uint32 address);
  bool IsSorted() const { return m_sorted; }
  // A full map takes no new addresses (the encoder then skips its rows).
  bool IsFull() const { return (int32)m_entries.size() >= cMaxEntries; }

  // The listing; a file that cannot be created is skipped silently.
  void WriteMapFile(const char* path);
  // The same text, for tests and tools.
  std::string MapText();

 private:
  void RebuildIndex();
  // The index of the row at the address, or -1.
  int32 IndexOf(uint32 address);
  void Insert(EncodedParam_t* entry);

  std::vector<EncodedParam_t*> m_entries;
  // Address to entry index, so that replacing by address needs no walk.
  std::unordered_map<uint32, int32> m_by_address;
  bool m_index_valid = true;
  // Above every address in the index: rows are mostly added in address
  // order, and a new highest address needs no lookup.
  uint64 m_address_bound = 0;
  bool m_sorted = false;
};

// ---- Token texts of a configuration-data parse ---------------------------------
// The texts of the tokens read so far, through which the encoder finds the
// source text of values for the map.
class ConfigTokenTexts_t {
 public:
  static constexpr int32 cMaxTexts = 0x40000;

  // Empties the list and forgets what FindEntryValue searched.
  void Clear();
  // Empty texts and texts beyond the limit are not kept.
  void Add(const char* text, size_t length);
  int32 Count() const { return (int32)m_ends.size(); }
  std::string At(int32 index) const { return std::string(TextAt(index)); }

  // "ENTRY", name, "=", value, searched backward from the fourth-last token down
  // to the last one already searched; the latest match is copied (at most
  // max_length characters, destination holds max_length + 1). Afterwards every
  // token so far counts as searched.
  bool FindEntryValue(const char* name, char* destination, int32 max_length);
  // The latest "ENTRY" name ... matching "}" block: first and last token index,
  // or (-1, -1).
  void FindEntryBlock(const char* name, int32* first, int32* last) const;
  // Token a + 3 of the first a in first..last with token a not "ENTRY", a + 1 the
  // name and a + 2 "=".
  bool FindAssignmentInBlock(const char* name, int32 first, int32 last, char* destination, int32 max_length) const;

 private:
  std::string_view TextAt(int32 index) const;

  // The texts one after the other in one pool, so that a large source costs
  // no allocation per token; m_ends[i] is where text i ends.
  std::string m_pool;
  std::vector<uint32> m_ends;
  int32 m_last_searched = -1;
};
