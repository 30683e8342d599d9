#pragma once
// What the image-file fuzz targets share: a scratch file that holds the input,
// quiet boxes, and an abort on any assertion of the download code (outside
// input must never raise one).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "download/hexrecord.h"
#include "platform/appfolder.h"
#include "platform/boxpresenter.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"

namespace imagefuzz {

class QuietBoxPresenter_t : public BoxPresenter_t {
 public:
  uint32_t Present(const MessageBoxRequest_t& request) override { return NoUserDefaultAnswer(request.buttons); }
};

inline void AbortOnDownloadAssertion(const char* expression, const char* file, int line) {
  if (file != nullptr && std::strstr(file, "download") == nullptr) return;
  fprintf(stderr, "unexpected assertion %s at %s:%d\n", expression, file, line);
  abort();
}

inline std::string& Scratch() {
  static std::string scratch;
  return scratch;
}

inline void RemoveScratch() {
  if (Scratch().empty()) return;
  unlink((Scratch() + "/input").c_str());
  unlink((Scratch() + "/output").c_str());
  unlink((Scratch() + "/debug.txt").c_str());
  rmdir(Scratch().c_str());
}

// The path of a file holding the input.
inline std::string WriteInput(const uint8_t* data, size_t size) {
  if (Scratch().empty()) {
    static QuietBoxPresenter_t boxes;
    SetBoxPresenter(&boxes);
    SetAssertObserver(AbortOnDownloadAssertion);
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/image-fuzz-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) abort();
    Scratch() = templ;
    atexit(RemoveScratch);
    PlatformSetProgramFolderOverride(Scratch().c_str());
    SetDebugLogFile((Scratch() + "/debug.txt").c_str(), true);
  }
  const std::string path = Scratch() + "/input";
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size != 0) fwrite(data, 1, size, file);
  fclose(file);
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
