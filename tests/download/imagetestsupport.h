#pragma once
// Small helpers of the image tests: files from texts, readers over them, and
// images as address-to-byte maps.
#include <map>
#include <string>
#include <vector>

#include "download/corvantahexparser.h"
#include "download/hexrecord.h"
#include "download/intelhexparser.h"
#include "testenv.h"
#include "win32support/bufferedfile.h"

namespace imagetest {

inline std::string PathFor(const std::string& name) { return testenv::Dir() + "/" + name; }

inline std::string WriteText(const std::string& name, const std::string& text) {
  const std::string path = PathFor(name);
  testenv::WriteFile(path, text);
  return path;
}

// Owns the records of a list.
struct Records {
  HexRecordList_t list{cHexRecordListBlock};
  Records() = default;
  Records(const Records&) = delete;
  ~Records() { DeleteAllRecords(list); }
  int32 Count() const { return list.CountItems(); }
  const HexRecord_t& operator[](int32 i) const { return *list.ItemAt(i); }
  void Add(uint32 addr, const std::vector<uint8>& data) {
    list.AddItem(new HexRecord_t(addr, (uint8)data.size(), data.data()));
  }
};

inline status_t ReadIntelText(const std::string& text, Records& records, std::string* error) {
  const std::string path = WriteText("in.hex", text);
  BufferedFile_t file;
  status_t status = file.Open(path.c_str(), eFM_read);
  if (!success(status)) return status;
  return ReadIntelHexFile(file, records.list, error);
}

inline status_t ReadJHXText(const std::string& text, Records& records, HexRecordList_t* direct, std::string* error,
                            bool colon_already_read = false) {
  const std::string path = WriteText("in.jhx", text);
  BufferedFile_t file;
  status_t status = file.Open(path.c_str(), eFM_read);
  if (!success(status)) return status;
  if (colon_already_read) {
    char colon = 0;
    if (file.Read(&colon, 1) != 1 || colon != ':') return -1;
  }
  return ReadJHXFile(file, records.list, direct, colon_already_read, 1, error);
}

inline status_t LoadPath(const std::string& path, bool intel_hex, int32 max_length, FirmwareImage_t& image,
                         std::string* error) {
  BufferedFile_t file(65536);
  status_t status = file.Open(path.c_str(), eFM_read);
  if (!success(status)) return status;
  return image.LoadHexFile(file, intel_hex, max_length, error);
}

// Every byte of the records by address; a later record's byte wins.
inline std::map<uint32, uint8> ByteMap(const HexRecordList_t& list) {
  std::map<uint32, uint8> bytes;
  for (int32 i = 0; i < list.CountItems(); i++) {
    const HexRecord_t* r = list.ItemAt(i);
    for (int32 j = 0; j < r->Length(); j++) bytes[r->Addr() + (uint32)j] = r->Data()[j];
  }
  return bytes;
}

inline std::string Describe(const HexRecordList_t& list) {
  std::string out;
  char line[32];
  for (int32 i = 0; i < list.CountItems(); i++) {
    std::snprintf(line, sizeof line, "%X/%u ", list.ItemAt(i)->Addr(), list.ItemAt(i)->Length());
    out += line;
  }
  return out;
}

// One record line with its checksum, upper case, CR LF.
inline std::string HexLine(uint8 type, uint16 addr, const std::vector<uint8>& data, const char* end = "\r\n") {
  std::vector<uint8> raw = {(uint8)data.size(), (uint8)(addr >> 8), (uint8)addr, type};
  raw.insert(raw.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8 b : raw) sum += b;
  raw.push_back((uint8)(0x100 - (sum & 0xFF)));
  std::string line = ":";
  char pair[3];
  for (uint8 b : raw) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    line += pair;
  }
  return line + end;
}

// Runs a shell command; its exit status (-1 when it could not run).
int Run(const std::string& command);
// The Python 3 interpreter to run.
std::string Python3();
// Whether a program is on PATH.
bool HaveTool(const char* name);

}  // namespace imagetest
