#pragma once
// A named HID report descriptor, split once into the parts that describe each
// report ID and shared by reference counting: a link's channel record, every
// logged packet and a decoding in progress each hold a reference, so a
// descriptor outlives its place in the list as long as someone still decodes
// with it. Its raw container bytes are also its stored form.
#include <atomic>

#include "win32support/datacontainer.h"

class ReportDescriptor_t : public DataContainer_t {
 public:
  // Items of the container.
  enum : uint32 {
    eRD_name = 'name',
    eRD_read_only = 'rdon',
    eRD_report_ids = 'rpid',
    eRD_report_begins = 'rpbo',
    eRD_report_ends = 'rpeo',
    eRD_data = 'data',
  };

  // Parses the bytes and keeps them only when they parse; the parse status
  // goes to status (when given). name may be null.
  ReportDescriptor_t(const char* name, const uint8* bytes, int32 length, status_t* status);
  // From stored container bytes.
  ReportDescriptor_t(const uint8* stored, int32 length);
  ~ReportDescriptor_t() override;
  ReportDescriptor_t(const ReportDescriptor_t&) = delete;
  ReportDescriptor_t& operator=(const ReportDescriptor_t&) = delete;

  // Null when the descriptor has no name.
  const char* Name() const;
  // The descriptor bytes, null (length 0) when they did not parse. Data()
  // without an argument is the whole container (the stored form).
  const uint8* Data(int32* length) const;
  using DataContainer_t::Data;
  bool IsReadOnly() const;
  void SetReadOnly(bool read_only);
  bool HasReportIDs() const;

  // The whole descriptor bytes and the inclusive range that describes the
  // report, or null with size 0 for an ID the descriptor does not declare
  // (-1 stands for "no ID" and is the only ID of a descriptor without IDs).
  const uint8* FindReport(int32 report_id, int32* size, int32* begin, int32* end) const;
  // Only the separating parser records ranges.
  void AddReport(int32 report_id, int32 begin, int32 end);

  void AddReference();
  // Deletes the descriptor with the last reference.
  void ReleaseReference();
  int32 ReferenceCount() const { return m_reference_count.load(); }

 private:
  std::atomic<int32> m_reference_count;
};
