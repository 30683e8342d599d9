// The firmware update over HID feature reports and its packet notes.
#include "hidprofile/hidfwupdate.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "download/hexrecord.h"
#include "win32support/byteorder.h"

namespace {

// Counts the terminating zero, so a note holds at most 511 characters.
constexpr size_t c_note_capacity = 512;

// Appends to the note, cutting what does not fit its buffer.
void Append(std::string& note, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& note, const char* format, ...) {
  if (note.size() + 1 >= c_note_capacity) return;
  char text[c_note_capacity];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Only the room left is copied: with 509 characters in the note, "AB " adds just "AB".
  note.append(text, strnlen(text, c_note_capacity - 1 - note.size()));
}

// The byte after the first marker that is followed by the report ID, among
// every byte but the last; -1 when there is none.
int32 FindReport(const uint8* bytes, int32 count, uint8 marker, uint8 report_id) {
  // The first marker decides: when another ID follows it, the search ends with -1. The bound keeps
  // bytes[i + 1] inside the packet, but the returned index can equal count, so callers check the
  // range before reading there.
  for (int32 i = 0; i + 1 < count; i++)
    if (bytes[i] == marker) return bytes[i + 1] == report_id ? i + 2 : -1;
  return -1;
}

}  // namespace

// ---- the updater ----------------------------------------------------------------------------
HIDReportBasedFWUpdater_t::HIDReportBasedFWUpdater_t(const FirmwareImage_t* image) : m_image(image) {}

bool HIDReportBasedFWUpdater_t::ResetRecords() {
  m_record_cursor = 0;
  return m_image != nullptr;
}

// Without an image the records count as finished, so the writing step passes straight on to the
// launch.
bool HIDReportBasedFWUpdater_t::AtEnd() const {
  return m_image == nullptr || m_record_cursor >= m_image->CountRecords();
}

uint32 HIDReportBasedFWUpdater_t::RecordAddress() const {
  // The end is tested before the image is touched, which also covers a null image. The same guard
  // protects the length and the data.
  return AtEnd() || m_record_cursor < 0 ? 0 : m_image->Record(m_record_cursor)->Addr();
}

int32 HIDReportBasedFWUpdater_t::RecordLength() const {
  return AtEnd() || m_record_cursor < 0 ? 0 : m_image->Record(m_record_cursor)->Length();
}

const uint8* HIDReportBasedFWUpdater_t::RecordData() const {
  return AtEnd() || m_record_cursor < 0 ? nullptr : m_image->Record(m_record_cursor)->Data();
}

void HIDReportBasedFWUpdater_t::ComputeBounds() {
  // The bounds are computed once and kept, so the records must not change after the first request
  // for an address.
  if (m_bounds_computed || m_image == nullptr) return;
  bool first = true;
  for (int32 i = 0; i < m_image->CountRecords(); i++) {
    const HexRecord_t* record = m_image->Record(i);
    // An empty record covers no address, and its last address would come out one below its start,
    // or wrap to 0xFFFFFFFF at address 0.
    if (record->Length() == 0) continue;
    // The last address is inclusive: 0x10 bytes at 0x1000 end at 0x100F.
    const uint32 last = record->Addr() + record->Length() - 1;
    if (first || record->Addr() < m_lowest) m_lowest = record->Addr();
    if (first || last > m_highest) m_highest = last;
    first = false;
  }
  m_bounds_computed = true;
}

uint32 HIDReportBasedFWUpdater_t::LowestAddress() {
  ComputeBounds();
  return m_image == nullptr ? 0 : m_lowest;
}

uint32 HIDReportBasedFWUpdater_t::HighestAddress() {
  ComputeBounds();
  return m_image == nullptr ? 0 : m_highest;
}

// ---- the reports ------------------------------------------------------------------------------
BTProtocolContainer_t HIDFeatureReportRequest(uint8 report_id, uint32 address, uint16 length, const uint8* data) {
  char address_text[16];
  // Lowest byte first, as the hexadecimal pairs the Data parameter takes: 0x00501234 becomes "34
  // 12 50 00".
  snprintf(address_text, sizeof address_text, "%02X %02X %02X %02X", address & 0xFF, (address >> 8) & 0xFF,
           (address >> 16) & 0xFF, address >> 24);
  char length_text[8];
  snprintf(length_text, sizeof length_text, "%02X %02X", length & 0xFF, length >> 8);
  // The checksum covers the report ID, the address, the length and the data, although the ID
  // travels as a parameter of its own.
  uint32 sum = report_id;
  for (int shift = 0; shift < 32; shift += 8) sum += (address >> shift) & 0xFF;
  sum += (length & 0xFF) + (length >> 8);
  std::string bytes;
  // Data may be null with a length above 0, as in an erase request: the length is then sent and
  // summed, but no bytes follow it.
  for (uint16 i = 0; data != nullptr && i < length; i++) {
    char pair[4];
    snprintf(pair, sizeof pair, "%02X ", data[i]);
    bytes += pair;
    sum += data[i];
  }
  char text_end[4];
  // Makes the low byte of the whole sum zero. ID 1, address 0x1000 and length 0 add up to 0x11,
  // giving EF; a sum already ending in 00 gives 0x100, which the cast cuts to 00.
  snprintf(text_end, sizeof text_end, "%02X", (uint8)(0x100 - (sum & 0xFF)));
  const std::string text = std::string(address_text) + " " + length_text + " " + bytes + text_end;
  BTProtocolContainer_t request;
  request.AddIntParameter("Report ID", report_id, false);
  request.AddStringParameter("Transaction Type", "SET_REPORT");
  request.AddStringParameter("Report Type", "Feature");
  request.AddStringParameter("Data", text.c_str());
  return request;
}

BTProtocolContainer_t HIDEnableReportRequest() {
  BTProtocolContainer_t request;
  request.AddIntParameter("Report ID", eHFU_enable, false);
  request.AddStringParameter("Transaction Type", "SET_REPORT");
  request.AddStringParameter("Report Type", "Feature");
  request.AddStringParameter("Data", "");
  return request;
}

void HIDFirmwareUpdateStart(HIDReportBasedFWUpdater_t& updater, BTProtocolContainer_t* report) {
  *report = HIDEnableReportRequest();
  // The first HIDFirmwareUpdateStep call continues from here, so the caller sends this report
  // before stepping.
  updater.m_step = eHFU_step_enable_sent;
}

void HIDFirmwareUpdateStep(HIDReportBasedFWUpdater_t& updater, HIDFirmwareUpdatePlan_t& plan,
                           BTProtocolContainer_t* report, bool* send, bool* done) {
  *send = false;
  *done = false;
  // Each call makes at most one report, and a call that only changes the step sends nothing. The
  // caller keeps calling until done is set.
  switch (updater.m_step) {
    case eHFU_step_enable_sent:
      updater.m_step = eHFU_step_erasing;
      plan.erase_chunk = c_hid_erase_chunk_size;
      if (plan.erase) {
        // Widens the range to whole 4096-byte blocks: an image from 0x1234 to 0x5678 is erased
        // from 0x1000 up to 0x6000, which is 0x5000 bytes.
        plan.erase_address = updater.LowestAddress() & ~(uint32)0xFFF;
        plan.bytes_to_erase = (updater.HighestAddress() | 0xFFF) + 1 - plan.erase_address;
      } else {
        // With nothing to erase, the next call moves directly to writing.
        plan.bytes_to_erase = 0;
      }
      return;
    case eHFU_step_erasing: {
      if (plan.bytes_to_erase == 0) {
        updater.m_step = eHFU_step_writing;
        // Writing must begin at the first record wherever the cursor stood before.
        updater.ResetRecords();
        return;
      }
      // The last chunk takes what is left. The chunk size must fit in 16 bits, as the length field
      // of the report does.
      const uint16 n = (uint16)(plan.bytes_to_erase < plan.erase_chunk ? plan.bytes_to_erase : plan.erase_chunk);
      *report = HIDFeatureReportRequest(eHFU_erase, plan.erase_address + plan.address_offset, n, nullptr);
      *send = true;
      // The plan advances in image addresses; the offset is added only in the request, so it is
      // not accumulated from chunk to chunk.
      plan.erase_address += n;
      plan.bytes_to_erase -= n;
      return;
    }
    case eHFU_step_writing:
      if (updater.AtEnd()) {
        updater.m_step = eHFU_step_launch_due;
        return;
      }
      *report = HIDFeatureReportRequest(eHFU_write, updater.RecordAddress() + plan.address_offset,
                                        (uint16)updater.RecordLength(), updater.RecordData());
      *send = true;
      // Advances only after the report has copied the record's address, length and data.
      updater.NextRecord();
      return;
    case eHFU_step_launch_due:
      *report = HIDFeatureReportRequest(eHFU_launch, updater.m_launch_address, 0, nullptr);
      *send = true;
      // The launch goes out once, with its address used as it is, without the plan's offset. The
      // countdown then leaves time before the update is declared done.
      updater.m_step = eHFU_step_finishing;
      updater.m_finishing_countdown = c_hid_update_finish_ticks;
      return;
    case eHFU_step_finishing:
      // The step does not change any more, so done is set again on each later call.
      if (--updater.m_finishing_countdown <= 0) *done = true;
      return;
    default:
      return;
  }
}

bool ParseHIDAddressOffset(const char* text, uint32* offset) {
  if (text == nullptr) return false;
  const char* p = text;
  if (*p == '0') p++;
  if (*p == 'x' || *p == 'X') p++;
  unsigned int value = 0;
  // The digits are read as hexadecimal even without a prefix: "1000" gives 0x1000. On failure
  // *offset keeps its old value.
  if (sscanf(p, "%X", &value) != 1) return false;
  *offset = value;
  return true;
}

// ---- the listener --------------------------------------------------------------------------------
std::string HIDUpdatePacketNote(uint16 data_context, const uint8* bytes, int32 count) {
  std::string note;
  if (bytes == nullptr || count < 2) return note;
  const int32 end = count - 1;
  auto with_data = [&](uint8 marker, uint8 id, const char* format) {
    const int32 p = FindReport(bytes, count, marker, id);
    // Address and length take six bytes from p, and at least one more byte must follow them. With
    // the marker at index 0, p is 2 and the packet needs 9 bytes or more.
    if (p < 0 || p + 6 > end) return false;
    const uint32 address = ReadUINT32LittleEndian(bytes + p);
    const uint16 length = ReadUINT16LittleEndian(bytes + p + 4);
    // The data must lie inside the packet.
    if ((int64)p + 6 + length > (int64)count) return false;
    // Each format passed in must take the length twice and then the address, since the compiler
    // cannot check a format that is not a literal.
    Append(note, format, length, length, address);
    for (uint16 i = 0; i < length; i++) Append(note, "%02X ", bytes[p + 6 + i]);
    return true;
  };
  // When this test fails, the data context alone makes the next line return the empty note.
  if (data_context == 0x0020 &&
      with_data(0xA3, eHFU_read_data, "************** HIDOTAFWU   Read %6d (0x%04X) bytes starting at 0x%08X: "))
    return note;
  if (data_context != 0x1020) return note;
  if (with_data(0x53, eHFU_write, "************** HIDOTAFWU   Write Request %6d (0x%04X) bytes starting at 0x%08X: "))
    return note;
  // FindReport stops at the first marker, so at most one of the request IDs can match and the
  // order of these tests does not affect the result.
  int32 p = FindReport(bytes, count, 0x53, eHFU_launch);
  if (p >= 0 && p + 6 <= end) {
    Append(note, "************** HIDOTAFWU   Launch Code Request at address 0x%08X", ReadUINT32LittleEndian(bytes + p));
    return note;
  }
  p = FindReport(bytes, count, 0x53, eHFU_erase);
  // An erase request carries a length but no data, so only the six fixed bytes are checked and the
  // length is not held against the packet's size.
  if (p >= 0 && p + 6 <= end) {
    const uint16 length = ReadUINT16LittleEndian(bytes + p + 4);
    Append(note, "************** HIDOTAFWU   Erase Request of %6d (0x%08X) bytes starting at address 0x%08X ", length,
           length, ReadUINT32LittleEndian(bytes + p));
    return note;
  }
  // The enable report has no address or length, so finding its ID is enough and nothing is read
  // after it.
  if (FindReport(bytes, count, 0x53, eHFU_enable) >= 0) Append(note, "************** HIDOTAFWU   OTA ENABLE REQUEST");
  return note;
}

void OTAPacketListener_t::PacketReceived(uint32 packed_time, uint32 microseconds, const char* transport_name,
                                         uint16 data_context, const uint8* bytes, int32 count, std::string& note) {
  // Replaces whatever the note held; a packet that is no update report leaves it empty.
  note = HIDUpdatePacketNote(data_context, bytes, count);
}
