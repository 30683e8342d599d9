/*
 * Builds a table of trace format strings from a text listing and uses it to turn the records of a
 * debug packet into readable notes. Load hands the listing to ParseLine, where FID_ lines declare
 * files with ids and "./path:line:" lines attach a format to a file declared earlier. Files keep
 * their place in m_files, while two index arrays, ordered by name and by id, serve the binary
 * searches. DecodeTracePacket walks the records of a packet, FormatRecord finds the file and line
 * of each, and DBFWFormatTraceValue fills in the value.
 */
#include "diagnostics/dbfwtracedb.h"
#include "win32support/byteorder.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {
constexpr int32 cReadPiece = 500;  // fgets buffer: lines of up to 499 characters
// FormatRecord repeats this width as %-30.30s, so the two have to change together.
constexpr int32 cLabelWidth = 30;

const char* const c_trace_words[] = {"TRACE_MISSED", "TRACE_CRITICAL", "TRACE_INFO", "TRACE_DEBUG",
                                     "TRACE_WARNING"};
struct FormatWord_t {
  const char* word;
  uint8 type;
};
// Searched in this order; the first word found anywhere in the text decides the type.
const FormatWord_t c_format_words[] = {
    {"TVF_BBBB", eTVF_BBBB}, {"TVF_BBW", eTVF_BBW}, {"TVF_WW", eTVF_WW}, {"TVF_D", eTVF_D}};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Appends text to buffer (capacity bytes in all, always terminated).
void Append(char* buffer, int32 capacity, int32* length, const char* text, int32 count) {
  // One byte is held back for the terminator, so a full buffer ignores further text.
  const int32 room = capacity - 1 - *length;
  if (room <= 0) return;
  if (count > room) count = room;
  std::memcpy(buffer + *length, text, (size_t)count);
  *length += count;
  buffer[*length] = 0;
}
}  // namespace

// ---- DBFWTraceFile_t -----------------------------------------------------------

DBFWTraceFile_t::~DBFWTraceFile_t() {
  delete[] m_name;
  if (m_lines != nullptr) {
    // The formats are freed here because DBFWTraceLine_t has no destructor of its own.
    for (int32 i = 0; i < cMaxLines; i++) {
      if (m_lines[i] != nullptr) delete[] m_lines[i]->format;
      delete m_lines[i];
    }
    delete[] m_lines;
  }
}

void DBFWTraceFile_t::Set(const char* name, size_t length, int32 id) {
  delete[] m_name;
  m_name = new char[length + 1];
  for (size_t i = 0; i < length; i++) m_name[i] = name[i] == '/' ? '\\' : name[i];
  m_name[length] = 0;
  m_id = id;
}

// The format is taken over in every case: an out-of-range line number frees it at once, so the
// caller must not use it after the call.
void DBFWTraceFile_t::SetLine(int32 line, char* format, uint8 format_type) {
  if (line < 0 || line >= cMaxLines) {
    delete[] format;
    return;
  }
  if (m_lines == nullptr) {
    // The table is made when the first line is stored, so a file without trace lines costs one
    // null pointer instead of 16384 entries.
    m_lines = new DBFWTraceLine_t*[cMaxLines];
    std::fill(m_lines, m_lines + cMaxLines, nullptr);
  }
  DBFWTraceLine_t* entry = m_lines[line];
  if (entry == nullptr) {
    entry = new DBFWTraceLine_t;
    m_lines[line] = entry;
  }
  delete[] entry->format;
  entry->format = format;
  entry->format_type = format_type;
}

const DBFWTraceLine_t* DBFWTraceFile_t::Line(int32 line) const {
  if (m_lines == nullptr || line < 0 || line >= cMaxLines) return nullptr;
  return m_lines[line];
}

// ---- DBFWTraceDB_t -------------------------------------------------------------

DBFWTraceDB_t::DBFWTraceDB_t() : m_files(new DBFWTraceFile_t[cMaxFiles]), m_file_count(0) {
  std::memset(m_files_by_name, 0, sizeof m_files_by_name);
  std::memset(m_files_by_id, 0, sizeof m_files_by_id);
}

DBFWTraceDB_t::~DBFWTraceDB_t() { delete[] m_files; }

// Each piece that fgets returns is parsed as a line of its own; the tail of a long line is not
// joined to its start.
bool DBFWTraceDB_t::Load(FILE* file) {
  char line[cReadPiece];
  // ParseLine counts up before it adds a file, so -1 gives the first file id 0 unless a FID_ line
  // has set a number.
  int32 id_counter = -1;
  bool sorted = false;
  while (std::fgets(line, sizeof line, file) != nullptr) ParseLine(line, &id_counter, &sorted);
  // A listing without usable trace lines has not been sorted yet, and both lookups need the order.
  if (!sorted) SortIndexes();
  return m_file_count > 0;
}

// Both indexes start in declaration order, and the stable sort keeps files with equal names or
// equal ids in that order.
void DBFWTraceDB_t::SortIndexes() {
  for (int32 i = 0; i < m_file_count; i++) m_files_by_name[i] = m_files_by_id[i] = i;
  std::stable_sort(m_files_by_name, m_files_by_name + m_file_count,
                   [this](int32 a, int32 b) { return strcasecmp(m_files[a].Name(), m_files[b].Name()) < 0; });
  std::stable_sort(m_files_by_id, m_files_by_id + m_file_count,
                   [this](int32 a, int32 b) { return m_files[a].Id() < m_files[b].Id(); });
}

void DBFWTraceDB_t::AddFile(const char* name, size_t length, int32 id, bool sorted) {
  // Both index arrays have exactly cMaxFiles entries, so further files are dropped.
  if (m_file_count >= cMaxFiles) return;
  const int32 index = m_file_count++;
  // Name and id must be in place before the searches below, because their comparisons read the new
  // file through its index.
  m_files[index].Set(name, length, id);
  if (!sorted) {
    m_files_by_name[index] = m_files_by_id[index] = index;
    return;
  }
  // Files declared after the first trace line still go to their sorted place,
  // so that the binary searches find them.
  const int32* by_name =
      std::upper_bound(m_files_by_name, m_files_by_name + index, index, [this](int32 a, int32 b) {
        return strcasecmp(m_files[a].Name(), m_files[b].Name()) < 0;
      });
  // upper_bound puts the new file behind equal ones, as the stable sort would. With the order {2,
  // 0, 1} and name_at 1, moving two entries up and storing file 3 gives {2, 3, 0, 1}.
  const int32 name_at = (int32)(by_name - m_files_by_name);
  std::memmove(m_files_by_name + name_at + 1, m_files_by_name + name_at, sizeof(int32) * (size_t)(index - name_at));
  m_files_by_name[name_at] = index;
  const int32* by_id = std::upper_bound(m_files_by_id, m_files_by_id + index, index,
                                        [this](int32 a, int32 b) { return m_files[a].Id() < m_files[b].Id(); });
  const int32 id_at = (int32)(by_id - m_files_by_id);
  std::memmove(m_files_by_id + id_at + 1, m_files_by_id + id_at, sizeof(int32) * (size_t)(index - id_at));
  m_files_by_id[id_at] = index;
}

void DBFWTraceDB_t::ParseLine(char* line, int32* id_counter, bool* sorted) {
  if (line[0] == '.' && line[1] == '/') {
    // ./<path>:<line>:<rest>
    char* path = line + 2;
    char* colon = std::strchr(path, ':');
    if (colon == nullptr || colon == path) return;
    char* digits = colon + 1;
    int32 count = 0;
    int32 number = 0;
    // Up to seven digits are read so that a seventh shows the number to be too long; stopping
    // there also keeps the sum far inside int32.
    while (std::isdigit((unsigned char)digits[count]) && count < 7) {
      number = number * 10 + (digits[count] - '0');
      count++;
    }
    if (count < 1 || count > 6 || digits[count] != ':' || number < 1) return;
    const char* rest = digits + count + 1;
    bool traced = false;
    for (const char* word : c_trace_words)
      if (std::strstr(rest, word) != nullptr) traced = true;
    if (!traced) return;
    uint8 format_type = eTVF_none;
    // A line with none of these words keeps eTVF_none, which is later formatted as one whole
    // 32-bit value.
    for (const FormatWord_t& entry : c_format_words) {
      if (std::strstr(rest, entry.word) != nullptr) {
        format_type = entry.type;
        break;
      }
    }
    // The format runs from the first quote to the last, so quotes in between belong to it. Escape
    // sequences are not translated: a backslash and an n stay two characters.
    const char* first_quote = std::strchr(rest, '"');
    const char* last_quote = std::strrchr(rest, '"');
    if (first_quote == nullptr || last_quote == first_quote) return;
    if (number >= DBFWTraceFile_t::cMaxLines) return;

    // The first line to get this far sorts the indexes, since FindFileByName below is a binary
    // search. From then on AddFile keeps the order itself.
    if (!*sorted) {
      SortIndexes();
      *sorted = true;
    }
    *colon = 0;
    // Set stored the names with backslashes, so the path needs the same form to match.
    for (char* p = path; *p; p++)
      if (*p == '/') *p = '\\';
    // The lookup returns a const pointer, but the file belongs to this database, which is still
    // being filled.
    DBFWTraceFile_t* file = const_cast<DBFWTraceFile_t*>(FindFileByName(path));
    if (file == nullptr) return;
    const size_t length = (size_t)(last_quote - first_quote - 1);
    char* format = new char[length + 1];
    std::memcpy(format, first_quote + 1, length);
    format[length] = 0;
    file->SetLine(number, format, format_type);
    return;
  }

  const char* fid = std::strstr(line, "FID_");
  if (fid == nullptr) return;
  const char* slashes = std::strstr(fid + 4, "//");
  // Slashes are looked for before "=", so a line that has both counts as a file declaration and
  // its number is not read.
  if (slashes != nullptr) {
    (*id_counter)++;
    const char* start = slashes + 2;
    while (*start && IsBlank(*start)) start++;
    const char* end = start + std::strlen(start);
    while (end > start && IsBlank(end[-1])) end--;
    // The counter has already moved on, so a declaration with an empty name still uses up its id.
    if (end > start) AddFile(start, (size_t)(end - start), *id_counter, *sorted);
    return;
  }
  const char* equals = std::strchr(fid + 4, '=');
  if (equals == nullptr) return;
  const char* p = equals + 1;
  while (*p && IsBlank(*p)) p++;
  // The number becomes the counter itself and the next file gets one more: after "FID_X = 0x10"
  // the next declared file has id 17.
  uint32 value = 0;
  int32 digits = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    uint8 nibble = 0;
    while (GetHexNibble(*p, &nibble)) {
      value = value * 16 + nibble;
      p++;
      digits++;
    }
  } else {
    while (std::isdigit((unsigned char)*p)) {
      value = value * 10 + (uint32)(*p - '0');
      p++;
      digits++;
    }
  }
  // Without digits behind the "=" the count goes on from where it was.
  if (digits > 0) *id_counter = (int32)value;
}

// Needs m_files_by_id in order, so it gives reliable answers only once Load has sorted. Of several
// files with the same id it returns whichever the halving meets first.
const DBFWTraceFile_t* DBFWTraceDB_t::FindFileById(int32 id) const {
  int32 low = 0;
  int32 high = m_file_count - 1;
  while (low <= high) {
    const int32 middle = low + (high - low) / 2;
    const DBFWTraceFile_t& file = m_files[m_files_by_id[middle]];
    if (file.Id() == id) return &file;
    if (file.Id() < id)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return nullptr;
}

// Upper and lower case are equal here, as in the sort; the name must already use backslashes.
const DBFWTraceFile_t* DBFWTraceDB_t::FindFileByName(const char* name) const {
  int32 low = 0;
  int32 high = m_file_count - 1;
  while (low <= high) {
    const int32 middle = low + (high - low) / 2;
    const DBFWTraceFile_t& file = m_files[m_files_by_name[middle]];
    const int32 diff = strcasecmp(file.Name(), name);
    if (diff == 0) return &file;
    if (diff < 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return nullptr;
}

// Byte 1, and byte 3 in the longer form, are not compared. The minimum of ten bytes keeps these
// reads and the count byte in bounds; it does not mean that a whole record follows.
int32 DBFWTraceDB_t::TraceRecordsStart(const uint8* bytes, int32 size) {
  if (size < 10 || bytes[0] != 0xFF) return -1;
  if (bytes[2] == 0xF7 && bytes[4] == 0x92 && bytes[5] == 0x01) return 6;
  if (bytes[2] == 0x1B && bytes[3] == 0x01) return 4;
  return -1;
}

int32 DBFWTraceDB_t::DecodeTracePacket(const uint8* bytes, int32 size, NoteSink_t note, void* context) const {
  const int32 start = TraceRecordsStart(bytes, size);
  if (start < 0) return 0;
  const int32 records = bytes[start];
  char text[cMaxNoteLength + 1];
  int32 notes = 0;
  for (int32 i = 0; i < records; i++) {
    // The byte after the count is skipped, then records of eight bytes follow. With the count at
    // 4, record 0 starts at 6 and record 1 at 14.
    const int32 offset = start + 2 + 8 * i;
    // The count comes from the packet and may promise more than it holds; the first incomplete
    // record ends the loop.
    if (offset + 8 > size) break;
    const uint32 location = ReadUINT32LittleEndian(bytes + offset);
    const uint32 value = ReadUINT32LittleEndian(bytes + offset + 4);
    FormatRecord(location, value, text);
    // The same buffer serves the next record, so a sink that keeps the text has to copy it.
    note(text, context);
    notes++;
  }
  return notes;
}

void DBFWTraceDB_t::FormatRecord(uint32 location, uint32 value, char* buffer) const {
  const int32 capacity = cMaxNoteLength + 1;
  const int32 file_id = (int32)((location >> 7) & 0x7FF);
  const int32 line = (int32)(location >> 18);
  const DBFWTraceFile_t* file = FindFileById(file_id);
  if (file == nullptr) {
    snprintf(buffer, capacity,
             "       DBFW ERROR: Invalid file id (4-byte location %08X --> fileid=%0d line#=%0d)  Wrong trace DB?",
             location, file_id, line);
    return;
  }
  const DBFWTraceLine_t* trace = nullptr;
  if (line != 0) {
    trace = file->Line(line);
    if (trace == nullptr) {
      snprintf(buffer, capacity,
               "       DBFW ERROR: Invalid line number (4-byte location %08X --> fileid=%0d line#=%0d)  Wrong trace "
               "DB?",
               location, file_id, line);
      return;
    }
  }
  // The label: the file name, with ":<line>" for a trace point; only its last
  // 30 characters are shown.
  char label[cMaxNoteLength + 16];
  if (line == 0)
    snprintf(label, sizeof label, "%s", file->Name());
  else
    snprintf(label, sizeof label, "%s:%0d", file->Name(), line);
  const size_t label_length = std::strlen(label);
  // The end of the label is kept because the line number and the innermost part of the path stand
  // there.
  const char* shown = label_length > (size_t)cLabelWidth ? label + label_length - cLabelWidth : label;
  int32 length = snprintf(buffer, capacity, "       DBFW: %-30.30s ", shown);
  if (length >= capacity) length = capacity - 1;
  if (line == 0) {
    snprintf(buffer + length, (size_t)(capacity - length), "%s  0x%08X=%0d", "1/2 slot btclk", value, (int32)value);
    return;
  }
  if (trace->format != nullptr)
    DBFWFormatTraceValue(trace->format, trace->format_type, value, buffer + length, capacity - length);
}

// Walks the format once: plain text is copied in runs, and each accepted conversion takes the next
// value from args. A directive reaches snprintf only after its form has been checked, as the
// format comes from the listing.
void DBFWFormatTraceValue(const char* format, uint8 format_type, uint32 value, char* buffer, int32 capacity) {
  if (capacity <= 0) return;
  buffer[0] = 0;
  if (format == nullptr) return;
  uint32 args[4];
  int32 num_args = 1;
  // For 0x12345678, BBBB gives 0x12, 0x34, 0x56, 0x78, BBW gives 0x12, 0x34, 0x5678 and WW gives
  // 0x1234, 0x5678.
  switch (format_type) {
    case eTVF_BBBB:
      args[0] = value >> 24;
      args[1] = (value >> 16) & 0xFF;
      args[2] = (value >> 8) & 0xFF;
      args[3] = value & 0xFF;
      num_args = 4;
      break;
    case eTVF_BBW:
      args[0] = value >> 24;
      args[1] = (value >> 16) & 0xFF;
      args[2] = value & 0xFFFF;
      num_args = 3;
      break;
    case eTVF_WW:
      args[0] = value >> 16;
      args[1] = value & 0xFFFF;
      num_args = 2;
      break;
    default:
      args[0] = value;
      break;
  }
  int32 length = 0;
  int32 next_arg = 0;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* run = p;
      while (*p && *p != '%') p++;
      Append(buffer, capacity, &length, run, (int32)(p - run));
      continue;
    }
    if (p[1] == '%') {
      Append(buffer, capacity, &length, "%", 1);
      p += 2;
      continue;
    }
    // %[flags][width]conversion, nothing else.
    const char* q = p + 1;
    int32 flags = 0;
    // strchr also finds the terminator, so the end of the text is tested first. A leading 0 counts
    // as a flag: "%08X" has one flag and the width 8.
    while (*q && std::strchr("-+ #0", *q) != nullptr && flags < 8) {
      q++;
      flags++;
    }
    int32 width_digits = 0;
    while (std::isdigit((unsigned char)*q) && width_digits < 4) {
      q++;
      width_digits++;
    }
    const char conversion = *q;
    const bool integer = conversion != 0 && std::strchr("diuxXoc", conversion) != nullptr;
    // Only the '%' is copied and no value is used up; the rest follows as plain text. With one
    // value of 7, "%s %d" becomes "%s 7".
    if (!integer || flags >= 8 || width_digits > 3 || next_arg >= num_args) {
      // Not a conversion this formatter fills in: the '%' stands as it is.
      Append(buffer, capacity, &length, "%", 1);
      p++;
      continue;
    }
    // At most '%', seven flags, three width digits, the conversion and the terminator: 13 bytes.
    char directive[16];
    const int32 directive_length = (int32)(q - p) + 1;
    std::memcpy(directive, p, (size_t)directive_length);
    directive[directive_length] = 0;
    const uint32 arg = args[next_arg++];
    // A three-digit width pads to at most 999 characters, which fits here.
    char piece[1100];
    if (conversion == 'c') {
      // A zero byte would end the piece early, so it too is shown as a dot.
      const unsigned char c = (unsigned char)arg;
      snprintf(piece, sizeof piece, directive, (c >= 0x20 && c < 0x7F) ? (int)c : (int)'.');
    } else if (conversion == 'd' || conversion == 'i') {
      snprintf(piece, sizeof piece, directive, (int)(int32)arg);
    } else {
      snprintf(piece, sizeof piece, directive, (unsigned int)arg);
    }
    Append(buffer, capacity, &length, piece, (int32)std::strlen(piece));
    p = q + 1;
  }
}
