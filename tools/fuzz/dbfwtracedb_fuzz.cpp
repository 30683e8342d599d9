// libFuzzer target for the trace database of debug firmware: arbitrary text
// read as a database, then the input's bytes decoded as a trace packet against
// it and used as a format string of every format type. No input may crash,
// leak, read past its buffer or write past a note.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diagnostics/dbfwtracedb.h"
#include "win32support/byteorder.h"

namespace {
void CountNote(const char* text, void* context) { *static_cast<size_t*>(context) += strlen(text); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::vector<char> text(data, data + size);
  text.shrink_to_fit();
  DBFWTraceDB_t db;
  if (size > 0) {
    FILE* file = fmemopen(text.data(), text.size(), "r");
    if (file == nullptr) abort();
    db.Load(file);
    fclose(file);
  }

  // The same bytes as a packet: once as they are and once behind each of the
  // two trace headers, so that records reach the lookups.
  size_t total = 0;
  db.DecodeTracePacket(data, (int32)size, &CountNote, &total);
  for (int header = 0; header < 2; header++) {
    std::vector<uint8_t> packet = header == 0 ? std::vector<uint8_t>{0xFF, 0x00, 0xF7, 0x00, 0x92, 0x01}
                                              : std::vector<uint8_t>{0xFF, 0x00, 0x1B, 0x01};
    packet.insert(packet.end(), data, data + (size < 600 ? size : 600));
    packet.shrink_to_fit();
    db.DecodeTracePacket(packet.data(), (int32)packet.size(), &CountNote, &total);
  }

  // The bytes as a format string, into a note-sized and a tiny buffer.
  std::vector<char> format(data, data + (size < 2048 ? size : 2048));
  format.push_back(0);
  const uint32 value = size >= 4 ? ReadUINT32LittleEndian(data) : 0x12345678;
  char note[DBFWTraceDB_t::cMaxNoteLength + 1];
  char tiny[5];
  for (uint8 type = eTVF_none; type <= eTVF_D; type++) {
    DBFWFormatTraceValue(format.data(), type, value, note, sizeof note);
    DBFWFormatTraceValue(format.data(), type, value, tiny, sizeof tiny);
    total += strlen(note) + strlen(tiny);
  }
  [[maybe_unused]] static volatile size_t s_sink;
  s_sink = total;
  return 0;
}
