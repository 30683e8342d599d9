// libFuzzer target for the .jhx reader (records, banks and the direct-load
// section) and the image load from .jhx. No crash, no read out of bounds, no
// assertion; a loaded image below 0x800000 writes as .jhx and loads back the same bytes.
#include "download/corvantahexparser.h"
#include "download/hexrecord.h"
#include "imagefuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const bool colon_first = size > 0 && data[0] == ':';
  const std::string path = imagefuzz::WriteInput(data, size);
  {
    HexRecordList_t records;
    HexRecordList_t direct;
    BufferedFile_t file;
    if (!success(file.Open(path.c_str(), eFM_read))) abort();
    if (colon_first) {
      char colon;
      if (file.Read(&colon, 1) != 1) abort();
    }
    std::string error;
    ReadJHXFile(file, records, (size % 2) ? &direct : nullptr, colon_first, 1, &error);
    DeleteAllRecords(records);
    DeleteAllRecords(direct);
  }
  FirmwareImage_t image;
  BufferedFile_t file;
  if (!success(file.Open(path.c_str(), eFM_read))) abort();
  if (!success(image.LoadHexFile(file, false, 255, nullptr))) return 0;
  const status_t written = WriteHexImageFile(imagefuzz::OutputPath().c_str(), image.RecordsList(), eHFF_jhx);
  const bool bankable = image.CountRecords() == 0 || image.Record(image.CountRecords() - 1)->HasJHXForm();
  if (success(written) != bankable) abort();
  if (!bankable) return 0;
  FirmwareImage_t again;
  BufferedFile_t back;
  if (!success(back.Open(imagefuzz::OutputPath().c_str(), eFM_read))) abort();
  if (!success(again.LoadHexFile(back, false, 255, nullptr))) abort();
  if (!imagefuzz::SameBytes(image, again)) abort();
  return 0;
}
