// The firmware update over HID feature reports without its window: the
// reports of each step (their "Data" texts and checksums), the timing of the
// steps, the erase range, the launch, and the notes the packet listener gives
// the update's packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/hexrecord.h"
#include "hidprofile/hidfwupdate.h"

namespace {

typedef std::vector<uint8> Bytes_t;

std::string Text(const BTProtocolContainer_t& report, const char* name) {
  const char* text = report.FindStringParameterValue(name);
  return text != nullptr ? text : "";
}

uint32 ReportID(const BTProtocolContainer_t& report) {
  uint32 value = 0;
  bool is_signed = false;
  EXPECT_EQ(report.FindIntParameterValue("Report ID", value, is_signed), eSTAT_ok);
  return value;
}

// The bytes of a "Data" text, and whether report ID + bytes add up to 0.
Bytes_t Bytes(const std::string& text) {
  Bytes_t out;
  for (size_t i = 0; i + 1 < text.size() + 1; i += 3)
    out.push_back((uint8)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
  return out;
}
bool ChecksumHolds(const BTProtocolContainer_t& report) {
  uint32 sum = ReportID(report);
  for (uint8 b : Bytes(Text(report, "Data"))) sum += b;
  return (sum & 0xFF) == 0;
}

struct Run_t {
  std::vector<BTProtocolContainer_t> reports;  // by tick; an empty container for none
  int ticks_to_done = -1;
};

Run_t RunUpdate(FirmwareImage_t& image, bool erase, uint32 offset) {
  HIDReportBasedFWUpdater_t updater(&image);
  HIDFirmwareUpdatePlan_t plan;
  plan.erase = erase;
  plan.address_offset = offset;
  Run_t run;
  BTProtocolContainer_t first;
  HIDFirmwareUpdateStart(updater, &first);
  run.reports.push_back(first);
  for (int tick = 1; tick < 10000; tick++) {
    BTProtocolContainer_t report;
    bool send = false, done = false;
    HIDFirmwareUpdateStep(updater, plan, &report, &send, &done);
    run.reports.push_back(send ? report : BTProtocolContainer_t());
    if (done) {
      run.ticks_to_done = tick;
      break;
    }
  }
  return run;
}

void AddRecord(FirmwareImage_t& image, uint32 address, int32 length, uint8 seed) {
  Bytes_t data((size_t)length);
  for (int32 i = 0; i < length; i++) data[(size_t)i] = (uint8)(seed + i);
  image.AddRecord(new HexRecord_t(address, (uint8)length, data.data()));
}

TEST(HIDFirmwareUpdate, ReportsOfAWholeRun) {
  FirmwareImage_t image;
  AddRecord(image, 0x1234, 32, 0x10);
  AddRecord(image, 0x2340, 6, 0x80);  // the last byte is 0x2345
  const Run_t run = RunUpdate(image, true, 0xFF000000);
  // Enable, nothing, erase 0x1000, erase 0x2000, nothing, write, write,
  // nothing, launch, then five ticks to the end.
  ASSERT_EQ(run.reports.size(), 14u);
  EXPECT_EQ(ReportID(run.reports[0]), 0x70u);
  EXPECT_EQ(Text(run.reports[0], "Data"), "");
  EXPECT_EQ(Text(run.reports[0], "Transaction Type"), "SET_REPORT");
  EXPECT_EQ(Text(run.reports[0], "Report Type"), "Feature");
  EXPECT_EQ(run.reports[1].CountParams(), 0);
  EXPECT_EQ(ReportID(run.reports[2]), 0x73u);
  EXPECT_EQ(Text(run.reports[2], "Data"), "00 10 00 FF 00 10 6E");
  EXPECT_EQ(Text(run.reports[3], "Data").substr(0, 17), "00 20 00 FF 00 10");
  EXPECT_EQ(run.reports[4].CountParams(), 0);
  EXPECT_EQ(ReportID(run.reports[5]), 0x74u);
  EXPECT_EQ(Text(run.reports[5], "Data").substr(0, 18), "34 12 00 FF 20 00 ");
  EXPECT_EQ(Bytes(Text(run.reports[5], "Data")).size(), 4u + 2u + 32u + 1u);
  EXPECT_EQ(Text(run.reports[6], "Data").substr(0, 21), "40 23 00 FF 06 00 80 ");
  EXPECT_EQ(run.reports[7].CountParams(), 0);
  // The launch goes to address 0 whatever the offset.
  EXPECT_EQ(ReportID(run.reports[8]), 0x75u);
  EXPECT_EQ(Text(run.reports[8], "Data"), "00 00 00 00 00 00 8B");
  EXPECT_EQ(run.ticks_to_done, 13);
  for (const BTProtocolContainer_t& report : run.reports)
    if (report.CountParams() > 0 && ReportID(report) != 0x70) {
      EXPECT_TRUE(ChecksumHolds(report));
    }
}

TEST(HIDFirmwareUpdate, WithoutEraseTheFirstWriteIsOnTheThirdTick) {
  FirmwareImage_t image;
  AddRecord(image, 0x100, 32, 0);
  const Run_t run = RunUpdate(image, false, 0xFF000000);
  EXPECT_EQ(run.reports[1].CountParams(), 0);
  EXPECT_EQ(run.reports[2].CountParams(), 0);
  ASSERT_GT(run.reports[3].CountParams(), 0);
  EXPECT_EQ(ReportID(run.reports[3]), 0x74u);
  // 00 01 00 FF, 20 00, the 32 data pairs, the checksum pair.
  const std::string data = Text(run.reports[3], "Data");
  EXPECT_EQ(data.substr(0, 18), "00 01 00 FF 20 00 ");
  EXPECT_EQ(data.substr(18, 6), "00 01 ");
  EXPECT_EQ(data.size(), (size_t)(6 + 32 + 1) * 3 - 1);
  EXPECT_TRUE(ChecksumHolds(run.reports[3]));
}

TEST(HIDFirmwareUpdate, AnEmptyImageStillEnablesAndLaunches) {
  FirmwareImage_t image;
  const Run_t run = RunUpdate(image, true, 0);
  int sent = 0;
  for (const BTProtocolContainer_t& report : run.reports) sent += report.CountParams() > 0 ? 1 : 0;
  // Enable, the one 4 KB erase at 0 that the bounds of no records give, launch.
  EXPECT_EQ(sent, 3);
}

TEST(HIDFirmwareUpdate, AddressOffsetTexts) {
  struct Case_t {
    const char* text;
    bool ok;
    uint32 value;
  } cases[] = {{"0xFF000000 (EEPROM)", true, 0xFF000000},
               {"0x00000000   -- no offset", true, 0},
               {"FC000000", true, 0xFC000000},
               {"x10", true, 0x10},
               {"0x", false, 0},
               {"EEPROM", true, 0xEE}};
  for (const Case_t& c : cases) {
    uint32 value = 0x12345678;
    EXPECT_EQ(ParseHIDAddressOffset(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// A logged L2CAP record: the 8-byte header (handle, PSM, length, CID) and the
// payload.
Bytes_t Record(const Bytes_t& payload) {
  Bytes_t out = {0x40, 0x00, 0x11, 0x00, (uint8)payload.size(), 0x00, 0x41, 0x00};
  out.reserve(out.size() + payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(HIDFirmwareUpdate, ListenerNotes) {
  struct Case_t {
    uint16 context;
    Bytes_t payload;
    std::string note;
  } cases[] = {
      {0x1020, {0x53, 0x70}, "************** HIDOTAFWU   OTA ENABLE REQUEST"},
      {0x1020,
       {0x53, 0x73, 0x00, 0x10, 0x00, 0xFF, 0x00, 0x10, 0xE0},
       "************** HIDOTAFWU   Erase Request of   4096 (0x00001000) bytes starting at address 0xFF001000 "},
      {0x1020,
       {0x53, 0x74, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0xAB, 0xCD, 0x00},
       "************** HIDOTAFWU   Write Request      2 (0x0002) bytes starting at 0x00000100: AB CD "},
      {0x1020,
       {0x53, 0x75, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x8B},
       "************** HIDOTAFWU   Launch Code Request at address 0x00000000"},
      {0x0020,
       {0xA3, 0x72, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x5A, 0x00},
       "************** HIDOTAFWU   Read      1 (0x0001) bytes starting at 0x00000010: 5A "},
      // A write whose stated length runs past the packet gets no note.
      {0x1020, {0x53, 0x74, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00, 0xAB, 0xCD}, ""},
      // Read data only when received, writes only when sent.
      {0x0020, {0x53, 0x70}, ""},
      {0x1020, {0xA3, 0x72, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x5A, 0x00}, ""},
      {0x1020, {0x41, 0x01}, ""},
  };
  for (const Case_t& c : cases) {
    const Bytes_t record = Record(c.payload);
    EXPECT_EQ(HIDUpdatePacketNote(c.context, record.data(), (int32)record.size()), c.note);
    OTAPacketListener_t listener;
    std::string note = "left by another";
    listener.PacketReceived(0, 0, "com7", c.context, record.data(), (int32)record.size(), note);
    EXPECT_EQ(note, c.note);
  }
}

TEST(HIDFirmwareUpdate, ALongWriteNoteIsCutToItsBuffer) {
  Bytes_t payload = {0x53, 0x74, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x00};
  for (int i = 0; i < 200; i++) payload.push_back((uint8)i);
  payload.push_back(0);
  const Bytes_t record = Record(payload);
  const std::string note = HIDUpdatePacketNote(0x1020, record.data(), (int32)record.size());
  EXPECT_EQ(note.size(), 511u);
  EXPECT_EQ(note.substr(0, 45), "************** HIDOTAFWU   Write Request    2");
}

}  // namespace
