#pragma once
// Firmware written to a HID device through vendor feature reports: one
// SET_REPORT Feature transaction per step (enable, erase in 4 KB pieces, one
// write per record of the image, launch), and the packet listener that notes
// this traffic in the packet log. The HID window paces the steps with its
// timer; everything here is free of the window so that it can be tested
// alone.
#include <string>

#include "btclientserver/btlocalclient.h"
#include "btprotocol/btprotocolcontainer.h"
#include "win32support/supportdefs.h"

class FirmwareImage_t;

// Report IDs of the update's feature reports.
enum : uint8 {
  eHFU_enable = 0x70,
  eHFU_read_data = 0x72,
  eHFU_erase = 0x73,
  eHFU_write = 0x74,
  eHFU_launch = 0x75,
};

// Steps of the sequence.
enum : uint16 {
  eHFU_step_created = 0,
  eHFU_step_enable_sent = 1,
  eHFU_step_erasing = 2,
  eHFU_step_writing = 3,
  eHFU_step_launch_due = 6,
  eHFU_step_finishing = 10,
};

constexpr uint16 c_hid_erase_chunk_size = 0x1000;
constexpr int32 c_hid_update_finish_ticks = 5;

// Walks the records of an image it does not own.
class HIDReportBasedFWUpdater_t {
 public:
  explicit HIDReportBasedFWUpdater_t(const FirmwareImage_t* image);
  virtual ~HIDReportBasedFWUpdater_t() = default;

  bool ResetRecords();
  void NextRecord() { m_record_cursor++; }
  bool AtEnd() const;
  uint32 RecordAddress() const;
  int32 RecordLength() const;
  const uint8* RecordData() const;
  uint32 LowestAddress();
  uint32 HighestAddress();

  int32 m_subscriber_id = -1;
  uint32 m_launch_address = 0;
  uint16 m_step = eHFU_step_created;
  int32 m_finishing_countdown = 0;
  int32 m_record_cursor = -1;

 private:
  void ComputeBounds();

  const FirmwareImage_t* m_image;
  uint32 m_lowest = 0;
  uint32 m_highest = 0;
  bool m_bounds_computed = false;
};

// What the sequence keeps between steps beyond the updater.
struct HIDFirmwareUpdatePlan_t {
  uint32 address_offset = 0;
  bool erase = false;
  uint32 erase_address = 0;
  uint32 bytes_to_erase = 0;
  uint16 erase_chunk = c_hid_erase_chunk_size;
};

// The request of one feature report: "Report ID", "Transaction Type"
// SET_REPORT, "Report Type" Feature and "Data" as hexadecimal pairs (address
// and length least significant byte first, the data, the checksum that makes
// every byte from the report ID on add up to 0); the enable report has an
// empty "Data".
BTProtocolContainer_t HIDFeatureReportRequest(uint8 report_id, uint32 address, uint16 length, const uint8* data);
BTProtocolContainer_t HIDEnableReportRequest();

// Step one starts the sequence (the enable report, step 1); every further
// step fills report and sets send when a report leaves, and sets done once
// the sequence has ended (the caller then removes the listener).
void HIDFirmwareUpdateStart(HIDReportBasedFWUpdater_t& updater, BTProtocolContainer_t* report);
void HIDFirmwareUpdateStep(HIDReportBasedFWUpdater_t& updater, HIDFirmwareUpdatePlan_t& plan,
                           BTProtocolContainer_t* report, bool* send, bool* done);

// Reads the offset menu's text: one leading "0", then one "x" or "X", then
// hexadecimal digits. False without a number.
bool ParseHIDAddressOffset(const char* text, uint32* offset);

// Notes the update's reports in the packet log.
class OTAPacketListener_t : public BTPacketSubscriber_t {
 public:
  void PacketReceived(uint32 packed_time, uint32 microseconds, const char* transport_name, uint16 data_context,
                      const uint8* bytes, int32 count, std::string& note) override;
};

// The note the listener gives a packet (empty for none); at most 511
// characters, a long data dump cut to fit.
std::string HIDUpdatePacketNote(uint16 data_context, const uint8* bytes, int32 count);
