// libFuzzer target for the Intel HEX reader and the image load: any bytes are
// read as a file. No crash, no read out of bounds, no assertion; a loaded
// image keeps its invariants, and writing it and loading that again gives the
// same records.
#include "download/hexrecord.h"
#include "download/intelhexparser.h"
#include "imagefuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // The first byte picks the record length of the load.
  const int32 max_length = size > 0 ? 1 + data[0] % 255 : 16;
  const std::string path = imagefuzz::WriteInput(data, size);
  {
    HexRecordList_t records;
    BufferedFile_t file;
    if (!success(file.Open(path.c_str(), eFM_read))) abort();
    std::string error;
    const status_t status = ReadIntelHexFile(file, records, &error);
    if (!success(status) && error.empty() && status == eSTAT_invalid_hex_file) abort();  // every failure names its line
    DeleteAllRecords(records);
  }
  FirmwareImage_t image;
  BufferedFile_t file;
  if (!success(file.Open(path.c_str(), eFM_read))) abort();
  std::string error;
  if (!success(image.LoadHexFile(file, true, max_length, &error))) return 0;
  for (int32 i = 0; i < image.CountRecords(); i++) {
    if (image.Record(i)->Length() > max_length) abort();
    if (i > 0 && image.Record(i - 1)->End() > image.Record(i)->Addr()) abort();
  }
  if (!success(WriteHexImageFile(imagefuzz::OutputPath().c_str(), image.RecordsList(), eHFF_intel_hex))) abort();
  FirmwareImage_t again;
  BufferedFile_t written;
  if (!success(written.Open(imagefuzz::OutputPath().c_str(), eFM_read))) abort();
  if (!success(again.LoadHexFile(written, true, max_length, nullptr))) abort();
  if (!imagefuzz::SameBytes(image, again)) abort();
  return 0;
}
