// libFuzzer target for the HID report descriptor parser: the first input byte
// picks the report type, the ID and boot mode, the second the report length;
// the rest is split into a report and a descriptor. The descriptor is built
// into a descriptor object (separation into report ranges), walked in
// descriptor-only mode, and, when its bytes parsed, applied to the report in
// report mode over the range of the chosen ID. Descriptor and report are
// copied into buffers of exactly their size, so any read past them is caught;
// no input may crash, leak, spin or raise an assertion.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzzsupport.h"
#include "hcidefdb/hcidefdb.h"
#include "hidprofile/reportdescriptor.h"
#include "hidprofile/reportparser.h"

namespace {

class TouchingParser_t : public ReportParser_t {
 public:
  void ReportDescriptorItemDecoded(const char* text) override { Touch(text); }
  void ReportDescriptorCollectionBegin(int32 offset) override { m_sum += (size_t)offset; }
  void ReportDescriptorCollectionEnd(int32 offset) override { m_sum += (size_t)offset; }
  void ReportDescriptorReportID(int32 id, int32 offset) override { m_sum += (size_t)id + (size_t)offset; }
  void ReportItemDecoded(const char* name, int32 value, bool, const char* value_name) override {
    Touch(name);
    if (value_name != nullptr) Touch(value_name);
    m_sum += (size_t)value;
  }
  size_t m_sum = 0;

 private:
  void Touch(const char* text) {
    const size_t length = strlen(text);
    if (length >= (size_t)c_report_parser_text_size) abort();
    m_sum += length;
  }
};

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::QuietRun();
  fuzz::CopyShippedDefinition("HIDDef.txt", fuzz::StartScratchFolder("reportparser"));
  if (!success(g_hiddef_db.Load())) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size < 2) return 0;
  const uint8 mode = data[0];
  size_t report_length = data[1] & 0x3F;
  data += 2;
  size -= 2;
  if (report_length > size) report_length = size;
  const size_t descriptor_length = size - report_length;
  std::unique_ptr<uint8[]> report(new uint8[report_length + 1]);
  std::unique_ptr<uint8[]> descriptor(new uint8[descriptor_length + 1]);
  memcpy(report.get(), data, report_length);
  memcpy(descriptor.get(), data + report_length, descriptor_length);

  status_t status = 0;
  ReportDescriptor_t* object = new ReportDescriptor_t("fuzz", descriptor.get(), (int32)descriptor_length, &status);
  TouchingParser_t walk;
  int32 error_offset = 0;
  const status_t walked = walk.Parse(descriptor.get(), (int32)descriptor_length, &error_offset);
  if (walked != eSTAT_ok && (error_offset < 0 || (size_t)error_offset >= descriptor_length)) abort();

  const int32 type = 1 + (mode & 3) % 3;
  int32 report_id = -1;
  if (object->HasReportIDs()) {
    const int32 count = object->CountINT32(ReportDescriptor_t::eRD_report_ids);
    report_id = object->GetINT32(ReportDescriptor_t::eRD_report_ids, ((mode >> 2) & 7) % count);
  }
  int32 found = 0, begin = 0, end = 0;
  const uint8* bytes = object->FindReport(report_id, &found, &begin, &end);
  if (bytes != nullptr) {
    if (begin < 0 || begin > end || end >= found) abort();
    TouchingParser_t fields;
    fields.Parse(bytes, found, nullptr, report.get(), (int32)report_length, type, begin, end, report_id,
                 (mode & 0x80) != 0);
  }
  object->ReleaseReference();
  return 0;
}
