// The report descriptor object: its container items and its references.
#include "hidprofile/reportdescriptor.h"

#include "hidprofile/reportparser.h"
#include "win32support/assertsupport.h"

// The creator owns the initial reference. The parser calls AddReport on this object while the
// constructor is still running, so the ranges are stored before the outcome of the parse is known.
ReportDescriptor_t::ReportDescriptor_t(const char* name, const uint8* bytes, int32 length, status_t* status)
    : m_reference_count(1) {
  if (name != nullptr) SetSTRING(eRD_name, name, 0);
  SetBOOL(eRD_read_only, false, 0);
  // Null bytes or a negative length count as an empty descriptor, which parses without error.
  if (bytes == nullptr || length < 0) length = 0;
  SeparatingReportParser_t parser(this);
  const status_t result = parser.Separate(bytes, length, nullptr);
  if (result == eSTAT_ok) {
    AddItem(eRD_data, eDCT_BYTEARRAY, bytes, length, false, -1, false);
  } else {
    // Ranges of a descriptor that did not parse describe nothing.
    for (uint32 item : {eRD_report_ids, eRD_report_begins, eRD_report_ends})
      if (CountINT32(item) > 0) RemoveItem(item, eDCT_INT32, -1);
  }
  if (status != nullptr) *status = result;
}

ReportDescriptor_t::ReportDescriptor_t(const uint8* stored, int32 length) : m_reference_count(1) {
  // The bytes are tried on a separate container first, so this object is not touched by input that
  // fails validation.
  DataContainer_t probe;
  // Stored bytes come from outside: a malformed container stays empty.
  if (probe.Set(stored, length) && probe.Validate()) Set(stored, length);
}

// The count reaches 0 in ReleaseReference just before it deletes the object. A direct delete, or
// an instance on the stack, would trip this assertion.
ReportDescriptor_t::~ReportDescriptor_t() { ASSERT(m_reference_count.load() == 0); }

const char* ReportDescriptor_t::Name() const {
  if (CountSTRING(eRD_name) < 1) return nullptr;
  return GetSTRING(eRD_name, 0);
}

const uint8* ReportDescriptor_t::Data(int32* length) const {
  int32 size = 0;
  const uint8* data = nullptr;
  if (CountItems(eRD_data, eDCT_BYTEARRAY) > 0) data = FindItem(eRD_data, eDCT_BYTEARRAY, 0, &size);
  if (length != nullptr) *length = data != nullptr ? size : 0;
  return data;
}

bool ReportDescriptor_t::IsReadOnly() const { return CountBOOL(eRD_read_only) > 0 && GetBOOL(eRD_read_only, 0); }

void ReportDescriptor_t::SetReadOnly(bool read_only) { SetBOOL(eRD_read_only, read_only, 0); }

bool ReportDescriptor_t::HasReportIDs() const { return CountINT32(eRD_report_ids) > 0; }

// Looks the ID up in the three parallel arrays. Without any IDs, -1 yields the whole descriptor:
// 50 bytes give the range 0 to 49.
const uint8* ReportDescriptor_t::FindReport(int32 report_id, int32* size, int32* begin, int32* end) const {
  int32 length = 0;
  const uint8* data = Data(&length);
  const int32 count = CountINT32(eRD_report_ids);
  // Stored descriptors come from outside: arrays of unequal counts describe nothing.
  const bool consistent = CountINT32(eRD_report_begins) == count && CountINT32(eRD_report_ends) == count;
  int32 first = 0;
  int32 last = length - 1;
  bool found = false;
  if (data != nullptr && consistent) {
    if (count > 0) {
      for (int32 i = 0; i < count && !found; ++i) {
        if (GetINT32(eRD_report_ids, i) != report_id) continue;
        first = GetINT32(eRD_report_begins, i);
        last = GetINT32(eRD_report_ends, i);
        // The range must lie inside the data, since callers use it as offsets. An entry that fails
        // this does not end the search; a later entry with the same ID can still match.
        found = first >= 0 && first <= last && last < length;
      }
    } else {
      found = report_id == -1 && length > 0;
    }
  }
  if (!found) {
    *size = 0;
    return nullptr;
  }
  *size = length;
  if (begin != nullptr) *begin = first;
  if (end != nullptr) *end = last;
  return data;
}

// The three values share one index, so they have to be added together; FindReport refuses arrays
// of unequal counts.
void ReportDescriptor_t::AddReport(int32 report_id, int32 begin, int32 end) {
  AddINT32(eRD_report_ids, report_id, -1);
  AddINT32(eRD_report_begins, begin, -1);
  AddINT32(eRD_report_ends, end, -1);
}

void ReportDescriptor_t::AddReference() {
  const int32 before = m_reference_count.fetch_add(1);
  // A count of 0 means deletion has begun, and a new reference could not bring the object back.
  ASSERT(before != 0);
}

void ReportDescriptor_t::ReleaseReference() {
  // fetch_sub returns the count before the subtraction, so 1 marks the last holder. Exactly one
  // thread sees it and deletes.
  if (m_reference_count.fetch_sub(1) == 1) delete this;
}
