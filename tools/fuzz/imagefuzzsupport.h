#pragma once
// What the image-file fuzz targets share beyond the other targets: a scratch
// file that holds the input, and an abort on any assertion of the download
// code (outside input must never raise one).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "download/hexrecord.h"
#include "fuzzsupport.h"

namespace imagefuzz {

inline void AbortOnDownloadAssertion(const char* expression, const char* file, int line) {
  if (file != nullptr && std::strstr(file, "download") == nullptr) return;
  fprintf(stderr, "unexpected assertion %s at %s:%d\n", expression, file, line);
  abort();
}

inline std::string& Scratch() {
  static std::string scratch;
  return scratch;
}

// The path of a file holding the input.
inline std::string WriteInput(const uint8_t* data, size_t size) {
  if (Scratch().empty()) {
    fuzz::QuietRun(AbortOnDownloadAssertion);
    Scratch() = fuzz::StartScratchFolder("image");
  }
  const std::string path = Scratch() + "/input";
  fuzz::WriteWholeFile(path, data, size);
  return path;
}

// Two loaded images (sorted, without overlaps) hold the same bytes at the same
// addresses, however their records are cut.
inline bool SameBytes(const FirmwareImage_t& a, const FirmwareImage_t& b) {
  int32 ia = 0, ib = 0, oa = 0, ob = 0;
  for (;;) {
    while (ia < a.CountRecords() && oa >= a.Record(ia)->Length()) ia++, oa = 0;
    while (ib < b.CountRecords() && ob >= b.Record(ib)->Length()) ib++, ob = 0;
    if (ia == a.CountRecords() || ib == b.CountRecords()) return ia == a.CountRecords() && ib == b.CountRecords();
    const HexRecord_t* ra = a.Record(ia);
    const HexRecord_t* rb = b.Record(ib);
    if (ra->Addr() + (uint32)oa != rb->Addr() + (uint32)ob || ra->Data()[oa] != rb->Data()[ob]) return false;
    oa++, ob++;
  }
}

inline std::string OutputPath() { return Scratch() + "/output"; }

}  // namespace imagefuzz
