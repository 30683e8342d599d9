/*
 * Keeps a table of heap-allocated entry rows keyed by address, prints it as a fixed-width listing,
 * and keeps a pooled list of token texts that is searched for the values of named entries. The
 * rows sit in a vector with a hash index from address to position beside it. Steps that move rows
 * or change addresses only mark that index invalid, and the next lookup rebuilds it. The map
 * deletes its rows itself, on replacement, on Clear and on destruction. The token searches run
 * from the newest token backward, so a later definition wins over an earlier one.
 */
#include "download/configmap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

ConfigMap_t::ConfigMap_t() { m_entries.reserve(64); }

ConfigMap_t::~ConfigMap_t() { Clear(); }

// Rows can share an address after a shift or SetAddress. The index then points to the last of them
// in vector order, while the others stay in the listing.
void ConfigMap_t::RebuildIndex() {
  m_by_address.clear();
  m_address_bound = 0;
  for (int32 i = 0; i < (int32)m_entries.size(); i++) {
    const uint32 address = (uint32)m_entries[(size_t)i]->offset;
    m_by_address[address] = i;
    // The bound is one past the highest address and needs 64 bits: for 0xFFFFFFFF it is
    // 0x100000000, which would wrap to 0 in 32 bits.
    m_address_bound = std::max<uint64>(m_address_bound, (uint64)address + 1);
  }
  m_index_valid = true;
}

int32 ConfigMap_t::IndexOf(uint32 address) {
  if (!m_index_valid) RebuildIndex();
  if (address >= m_address_bound) return -1;
  auto found = m_by_address.find(address);
  return found == m_by_address.end() ? -1 : found->second;
}

// Replaces the row at the entry's address, or appends while there is room;
// the map owns the entry either way (a dropped one is deleted).
void ConfigMap_t::Insert(EncodedParam_t* entry) {
  m_sorted = false;
  const uint32 address = (uint32)entry->offset;
  // The lookup also rebuilds a stale index, which the piecemeal index update at the end of this
  // method relies on. The entry must not already be a row here, because the old row is deleted
  // before the pointer is stored.
  const int32 index = IndexOf(address);
  if (index >= 0) {
    delete m_entries[(size_t)index];
    m_entries[(size_t)index] = entry;
    return;
  }
  if ((int32)m_entries.size() >= cMaxEntries) {
    delete entry;
    return;
  }
  if (m_by_address.empty()) m_by_address.reserve((size_t)cMaxEntries);
  m_entries.push_back(entry);
  m_by_address[address] = (int32)m_entries.size() - 1;
  m_address_bound = std::max<uint64>(m_address_bound, (uint64)address + 1);
}

void ConfigMap_t::AddEntry(const char* name, uint32 address, int32 size, bool fixed, const char* value,
                           const uint8* bytes) {
  // Avoids building an entry that Insert would delete at once. A full map still accepts an address
  // it already holds, since that replaces a row and adds none.
  if (IsFull() && IndexOf(address) < 0) {
    m_sorted = false;
    return;
  }
  Insert(new EncodedParam_t(name, (int32)address, size, fixed ? 1 : 0, value, bytes));
}

void ConfigMap_t::AdoptEntry(EncodedParam_t* entry) { Insert(entry); }

void ConfigMap_t::AddEntry(const EncodedParam_t& entry) {
  AddEntry(entry.name, (uint32)entry.offset, entry.length, entry.flag != 0, entry.text, entry.bytes);
}

void ConfigMap_t::Clear() {
  for (EncodedParam_t* entry : m_entries) delete entry;
  m_entries.clear();
  m_by_address.clear();
  m_address_bound = 0;
  m_index_valid = true;
  m_sorted = false;
}

void ConfigMap_t::Sort() {
  if (m_sorted) return;
  // Offsets are stored signed, so the comparison casts them; otherwise 0xFF000000 would sort
  // before 0x1000. The stable sort keeps rows with equal addresses in their earlier order.
  std::stable_sort(m_entries.begin(), m_entries.end(), [](const EncodedParam_t* a, const EncodedParam_t* b) {
    return (uint32)a->offset < (uint32)b->offset;
  });
  m_index_valid = false;
  m_sorted = true;
}

// Both bounds are inclusive and tested against the address before the move. With low 0x100, high
// 0x1FF and delta 0xFFFFFF00, a row at 0x180 moves down to 0x80.
void ConfigMap_t::ShiftAddresses(uint32 low, uint32 high, uint32 delta) {
  for (EncodedParam_t* entry : m_entries) {
    const uint32 address = (uint32)entry->offset;
    if (entry->flag == 0 && address >= low && address <= high) entry->offset = (int32)(address + delta);
  }
  m_index_valid = false;
}

// The map still owns the returned row. The pointer lasts until the row is replaced or the map is
// cleared, and a position lasts only until the next sort.
EncodedParam_t* ConfigMap_t::EntryAt(int32 index) const {
  if (index < 0 || index >= (int32)m_entries.size()) return nullptr;
  return m_entries[(size_t)index];
}

void ConfigMap_t::SetAddress(EncodedParam_t* entry, uint32 address) {
  entry->offset = (int32)address;
  m_index_valid = false;
  m_sorted = false;
}

std::string ConfigMap_t::MapText() {
  Sort();
  std::string out =
      "  NAME                                                                   ADDRESS                         "
      "VALUE                              BYTESIZE         BYTES STORED\n";
  char line[512];
  for (const EncodedParam_t* entry : m_entries) {
    // Sized for 16 groups of "XX ", the three dots and the terminator: 48 + 3 + 1 = 52 characters.
    char bytes_text[16 * 3 + 4] = "";
    if (entry->bytes != nullptr && entry->length > 0) {
      const int32 shown = std::min<int32>(entry->length, 16);
      for (int32 i = 0; i < shown; i++) snprintf(bytes_text + 3 * i, 4, "%02X ", entry->bytes[i]);
      if (entry->length > 16) strcat(bytes_text, "...");
    }
    snprintf(line, sizeof line, "%-70.70s   0x%08X                  %-30.30s    %6d (0x%04X)    %s\n",
             entry->name ? entry->name : "", (uint32)entry->offset, entry->text ? entry->text : "", entry->length,
             (uint32)entry->length, bytes_text);
    out += line;
  }
  return out;
}

void ConfigMap_t::WriteMapFile(const char* path) {
  FILE* file = fopen(path, "w");
  if (file == nullptr) return;
  const std::string text = MapText();
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
}

// ---- Token text list ----------------------------------------------------------

namespace {
// The destination needs max_length + 1 bytes for the terminator. "12345" with a limit of 3 gives
// "123", and a negative limit counts as 0.
void CopyOut(std::string_view text, char* destination, int32 max_length) {
  const size_t n = std::min<size_t>(text.size(), (size_t)std::max<int32>(max_length, 0));
  memcpy(destination, text.data(), n);
  destination[n] = 0;
}
}  // namespace

// The index must be within 0..Count() - 1. For "ENTRY" and "Foo" the ends are 5 and 8, so text 1
// spans 5 to 8. The view points into the pool and must not be kept across Add or Clear.
std::string_view ConfigTokenTexts_t::TextAt(int32 i) const {
  const uint32 begin = i == 0 ? 0 : m_ends[(size_t)i - 1];
  return std::string_view(m_pool.data() + begin, m_ends[(size_t)i] - begin);
}

void ConfigTokenTexts_t::Clear() {
  m_pool.clear();
  m_ends.clear();
  m_last_searched = -1;
}

void ConfigTokenTexts_t::Add(const char* text, size_t length) {
  if (length == 0 || (int32)m_ends.size() >= cMaxTexts) return;
  m_pool.append(text, length);
  m_ends.push_back((uint32)m_pool.size());
}

bool ConfigTokenTexts_t::FindEntryValue(const char* name, char* destination, int32 max_length) {
  const int32 count = Count();
  bool found = false;
  for (int32 a = count - 4; a > m_last_searched && a >= 0; a--) {
    if (TextAt(a) == "ENTRY" && TextAt(a + 1) == name && TextAt(a + 2) == "=") {
      CopyOut(TextAt(a + 3), destination, max_length);
      found = true;
      break;
    }
  }
  // Set on a miss too, so a second call without new tokens finds nothing. The destination is
  // written only on a match.
  m_last_searched = count - 1;
  return found;
}

void ConfigTokenTexts_t::FindEntryBlock(const char* name, int32* first, int32* last) const {
  *first = -1;
  *last = -1;
  const int32 count = Count();
  for (int32 a = count - 4; a >= 0; a--) {
    if (TextAt(a) != "ENTRY" || TextAt(a + 1) != name) continue;
    int32 depth = 0;
    for (int32 b = a + 2; b < count; b++) {
      const std::string_view t = TextAt(b);
      if (t == "{") {
        depth++;
      } else if (t == "}") {
        // The brace that closes depth 1 ends the block; inner pairs only change the depth. In
        // ENTRY A { x = { 1 } } token 7 lowers the depth from 2 to 1 and token 8 is the last. If
        // no such brace follows, the outer loop tries an earlier entry.
        if (depth == 1) {
          *first = a;
          *last = b;
          return;
        }
        depth--;
      }
    }
  }
}

bool ConfigTokenTexts_t::FindAssignmentInBlock(const char* name, int32 first, int32 last, char* destination,
                                               int32 max_length) const {
  const int32 count = Count();
  if (first < 0) return false;
  for (int32 a = first; a <= last && a + 3 < count; a++) {
    // Excluding "ENTRY" as the token before the name keeps the entry's own "ENTRY name =" from
    // passing for an assignment inside its block.
    if (TextAt(a) != "ENTRY" && TextAt(a + 1) == name && TextAt(a + 2) == "=") {
      CopyOut(TextAt(a + 3), destination, max_length);
      return true;
    }
  }
  return false;
}
