// The update state machine driven with the device's answers as bytes: the
// packets it sends, its states, statuses and progress reports.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "download/hexrecord.h"
#include "hextext.h"
#include "otafwuprofile/otafwustatemachine.h"
#include "prefs/devicepreset.h"

namespace {

using testenv::HexBytes;
using testenv::HexText;

// Start hands these six bytes to the state machine, and Owner_t compares them with the address in
// each connect request and status report, so a changed or reordered address fails there.
const uint8 c_bd_addr[6] = {0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB};

// The owner the state machine talks to: records what it is asked to do.
class Owner_t : public OTAFWUOwner_t {
 public:
  // One entry per packet, copied out of the caller's buffer. sent_channels grows in step with it,
  // so the same index gives the channel a packet went to.
  std::vector<std::vector<uint8>> sent;
  std::vector<int32> sent_channels;
  std::vector<OTAFWUStatus_t> reports;
  std::vector<uint16> report_handles;
  std::vector<std::string> connects;
  std::vector<int32> disconnects;
  // A clock that moves only when a test adds to it, so elapsed times can be checked exactly:
  // adding 500000 must show up as 500 ms.
  uint64 now_us = 1000000;
  // The answer to a connect request. A test sets an error here to play an owner that cannot start
  // the connection.
  status_t connect_status = eSTAT_ok;

  status_t OTAFWUSendData(int32 channel_index, const uint8* data, int32 length) override {
    sent.emplace_back(data, data + length);
    sent_channels.push_back(channel_index);
    return eSTAT_ok;
  }
  // Only notes the request; no connection follows by itself. The test has to deliver "connected
  // INDEX HANDLE" as a later step.
  status_t OTAFWUConnectService(const uint8* bd_addr, bool allow_role_switch, const char* service) override {
    EXPECT_EQ(HexText(bd_addr, 6), HexText(c_bd_addr, 6));
    EXPECT_TRUE(allow_role_switch);
    connects.push_back(service);
    return connect_status;
  }
  // Nothing is really dropped here. The test plays the consequences itself, "closed down" and then
  // "acl down".
  void OTAFWUDisconnectACLLinkOfChannel(int32 channel_index) override { disconnects.push_back(channel_index); }
  void OTAFWUReportStatus(uint16 handle, const uint8* bd_addr, const OTAFWUStatus_t& status) override {
    EXPECT_EQ(HexText(bd_addr, 6), HexText(c_bd_addr, 6));
    report_handles.push_back(handle);
    reports.push_back(status);
  }
  uint64 OTAFWUNowUs() override { return now_us; }

  // The command codes of the packets sent, "D1 D4 ...".
  std::string Codes() const {
    std::string codes;
    for (const auto& packet : sent) {
      if (!codes.empty()) codes += ' ';
      // Only the first byte of a packet is taken, so three records read "D8 D8 D8" whatever their
      // addresses and data; tests that care about the rest look into sent.
      codes += HexText(packet.data(), 1);
    }
    return codes;
  }
};

// The length must stay within 0 to 255: MakeImage fills a 255-byte buffer with it and narrows it
// to one byte.
struct Rec_t {
  uint32 addr;
  int32 length;
};

// Data bytes follow from the address, so a test can tell records apart.
FirmwareImage_t* MakeImage(const std::vector<Rec_t>& records, bool config) {
  FirmwareImage_t* image = config ? new FirmwareImage_t : new FirmwareImage_t;
  for (const Rec_t& r : records) {
    uint8 data[255];
    // The byte value wraps at 256. A record at 0x0100 holds 00 07 0E and so on, and its byte 37 is
    // 0x100 + 259 = 0x203, stored as 03. LongRecordsAreSplit repeats this formula, so the two must
    // change together.
    for (int32 i = 0; i < r.length; i++) data[i] = (uint8)(r.addr + (uint32)i * 7);
    image->AddRecord(new HexRecord_t(r.addr, (uint8)r.length, data));
  }
  return image;
}

// The member order matters, because tests fill it by position: {false, true, {...}} sets ack_all,
// has_firmware and firmware. A default Setup_t has a firmware image without records, which is not
// the same as having no firmware image.
struct Setup_t {
  bool ack_all = false;
  bool has_firmware = true;
  std::vector<Rec_t> firmware;
  bool has_config = false;
  std::vector<Rec_t> config = {};
  bool legacy = false;
};

// Channel 3 and handle 0x0042 are the starting link the tests compare against. Construction
// already sends the D1 packet and makes the first report, before any step is driven. The owner is
// taken by reference and must outlive the returned machine, so tests declare it first.
std::unique_ptr<OTAFWUStateMachine_t> Start(Owner_t& owner, const Setup_t& setup) {
  auto* preset = new DevicePreset_t;
  preset->SetOTAFWUAckAllRecords(setup.ack_all);
  return std::make_unique<OTAFWUStateMachine_t>(owner, 3, 0x0042, setup.legacy, c_bd_addr, preset,
                                                setup.has_firmware ? MakeImage(setup.firmware, false) : nullptr,
                                                setup.has_config ? MakeImage(setup.config, true) : nullptr);
}

// One event for the state machine: packet bytes ("D2 00"), or "credits N",
// "closed", "closed down", "acl down", "connected INDEX HANDLE", "fail".
void Drive(OTAFWUStateMachine_t& sm, const std::string& step) {
  // The first word picks the event. Anything that is not a known word is parsed as hex from the
  // whole step, not from the word: "D2 00" gives two bytes.
  std::istringstream in(step);
  std::string word;
  in >> word;
  if (word == "credits") {
    unsigned n = 0;
    in >> n;
    sm.SetCredits((uint16)n);
  } else if (word == "closed") {
    in >> word;
    // For a plain "closed" the second read finds nothing more and leaves word as it was, so the
    // comparison gives false. Only "closed down" gives true.
    sm.ChannelClosed(word == "down");
  } else if (word == "acl") {
    sm.ACLDisconnected();
  } else if (word == "connected") {
    int index = 0;
    unsigned handle = 0;
    in >> index >> std::hex >> handle;
    // The index is read as decimal and the handle as hex, since std::hex is applied between the
    // two: "connected 5 0043" gives 5 and 0x43.
    sm.ChannelConnected(index, (uint16)handle);
  } else if (word == "fail") {
    sm.Fail(eSTAT_connection_failed);
  } else if (word == "empty") {
    // A null pointer with length 0, so a read of the command byte ahead of the length check would
    // show up as a crash.
    sm.PacketReceived(nullptr, 0);
  } else {
    std::vector<uint8> bytes = HexBytes(step);
    sm.PacketReceived(bytes.data(), (int32)bytes.size());
  }
}

// The usual opening up to records being sent.
const std::vector<std::string> c_open = {"D2 00", "D5 00", "D7 00"};

// head is taken by value, so the shared c_open stays unchanged when a case appends its own steps
// to it.
std::vector<std::string> Steps(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// state and status are those after the last step. codes covers the whole run and so begins with
// the D1 sent at construction.
struct Case_t {
  const char* what;
  Setup_t setup;
  std::vector<std::string> steps;
  std::string codes;  // command codes sent, in order
  eFWUS_t state;
  status_t status;
};

// Each row is a full conversation. D2 is answered with D4, D5 with D6, and D7 starts the D8
// records; DA follows the last record and DB ends the update. An abort from the device (D3 00)
// gets no packet back, while a protocol violation makes the updater send D3 itself.
TEST(OTAFWUStateMachine, ProtocolPaths) {
  // Three records fit in the ten opening credits, so they and the closing DA go out as soon as D7
  // 00 arrives.
  const Setup_t three = {false, true, {{0x0000, 16}, {0x0010, 16}, {0x0020, 16}}};
  // Two records more than the opening credits allow, so the machine stays in eFWUS_Send_Records
  // after ten. "credits 5" then sends just the two that are left, followed by DA.
  const Setup_t twelve = {
      false,
      true,
      {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}, {32, 4}, {36, 4}, {40, 4}, {44, 4}}};
  // With acknowledged records the pace is set by D9 and not by credits alone: one record goes out
  // after D7, then one for each D9 00, which makes three after two acks.
  Setup_t ack_all = twelve;
  ack_all.ack_all = true;
  // The config record follows the three firmware records as a fourth D8, and a single DA closes
  // both images.
  Setup_t both = three;
  both.has_config = true;
  both.config = {{0x0000, 8}};
  Setup_t config_only;
  config_only.has_firmware = false;
  config_only.has_config = true;
  config_only.config = {{0x0000, 8}};
  Setup_t legacy = three;
  legacy.legacy = true;
  // A retry request (DC 00) is accepted while waiting for the answer to D1 or to D6 and restarts
  // from D1 on the new channel. After D4, or while records are being sent, the same packet is a
  // violation and ends the update.
  const Case_t cases[] = {
      {"success", three, Steps(c_open, {"DB 00"}), "D1 D4 D6 D8 D8 D8 DA", eFWUS_Completed, eSTAT_ok},
      {"waits for the complete ack", three, c_open, "D1 D4 D6 D8 D8 D8 DA", eFWUS_W4_Firmware_Update_Complete_Ack,
       eSTAT_ok},
      {"firmware then config", both, Steps(c_open, {"DB 00"}), "D1 D4 D6 D8 D8 D8 D8 DA", eFWUS_Completed, eSTAT_ok},
      {"ten credits at the start", twelve, c_open, "D1 D4 D6 D8 D8 D8 D8 D8 D8 D8 D8 D8 D8", eFWUS_Send_Records,
       eSTAT_ok},
      {"credits send the rest", twelve, Steps(c_open, {"credits 5", "DB 00"}),
       "D1 D4 D6 D8 D8 D8 D8 D8 D8 D8 D8 D8 D8 D8 D8 DA", eFWUS_Completed, eSTAT_ok},
      {"credits of 0 stop sending", twelve, Steps(c_open, {"credits 0"}), "D1 D4 D6 D8 D8 D8 D8 D8 D8 D8 D8 D8 D8",
       eFWUS_Send_Records, eSTAT_ok},
      {"credits replace, not add", twelve, Steps(c_open, {"credits 1"}), "D1 D4 D6 D8 D8 D8 D8 D8 D8 D8 D8 D8 D8 D8",
       eFWUS_Send_Records, eSTAT_ok},
      {"ack all: one record per ack", ack_all, Steps(c_open, {"D9 00", "D9 00"}), "D1 D4 D6 D8 D8 D8",
       eFWUS_W4_Record_Ack, eSTAT_ok},
      {"ack all: credits in state 6 only stored", ack_all, Steps(c_open, {"credits 0", "D9 00", "credits 4"}),
       "D1 D4 D6 D8 D8", eFWUS_W4_Record_Ack, eSTAT_ok},
      {"abort before the first ack", three, {"D3 00"}, "D1", eFWUS_Completed, eSTAT_otafwu_remote_abort},
      {"abort while sending", twelve, Steps(c_open, {"D3 00"}), "D1 D4 D6 D8 D8 D8 D8 D8 D8 D8 D8 D8 D8",
       eFWUS_Completed, eSTAT_otafwu_remote_abort},
      {"abort waiting for the complete ack", three, Steps(c_open, {"D3 00"}), "D1 D4 D6 D8 D8 D8 DA", eFWUS_Completed,
       eSTAT_otafwu_remote_abort},
      {"abort with a length of 1", three, {"D3 01 00"}, "D1 D3", eFWUS_Completed, eSTAT_otafwu_protocol_violation},
      {"record ack while sending", twelve, Steps(c_open, {"D9 00"}), "D1 D4 D6 D8 D8 D8 D8 D8 D8 D8 D8 D8 D8 D3",
       eFWUS_Completed, eSTAT_otafwu_protocol_violation},
      {"second driver download ack",
       three,
       {"D2 00", "D2 00"},
       "D1 D4 D3",
       eFWUS_Completed,
       eSTAT_otafwu_protocol_violation},
      {"complete ack too early",
       three,
       {"D2 00", "D5 00", "DB 00"},
       "D1 D4 D6 D3",
       eFWUS_Completed,
       eSTAT_otafwu_protocol_violation},
      {"updater's own command", three, {"D1 00"}, "D1 D3", eFWUS_Completed, eSTAT_otafwu_protocol_violation},
      {"unknown code", three, {"E0 00"}, "D1 D3", eFWUS_Completed, eSTAT_otafwu_protocol_violation},
      {"one byte", three, {"D2"}, "D1 D3", eFWUS_Completed, eSTAT_otafwu_protocol_violation},
      {"no bytes", three, {"empty"}, "D1 D3", eFWUS_Completed, eSTAT_otafwu_protocol_violation},
      {"trailing byte", three, {"D2 00 00"}, "D1 D3", eFWUS_Completed, eSTAT_otafwu_protocol_violation},
      {"length without parameters", three, {"D2 05"}, "D1 D3", eFWUS_Completed, eSTAT_otafwu_protocol_violation},
      {"retry ready in state 1",
       three,
       {"D2 00", "DC 00"},
       "D1 D4 D3",
       eFWUS_Completed,
       eSTAT_otafwu_protocol_violation},
      {"retry ready while sending", twelve, Steps(c_open, {"DC 00"}), "D1 D4 D6 D8 D8 D8 D8 D8 D8 D8 D8 D8 D8 D3",
       eFWUS_Completed, eSTAT_otafwu_protocol_violation},
      {"retry in state 0",
       three,
       {"DC 00", "closed down", "acl down", "connected 5 0043", "D2 00", "D5 00", "D7 00", "DB 00"},
       "D1 D1 D4 D6 D8 D8 D8 DA",
       eFWUS_Completed,
       eSTAT_ok},
      {"retry in state 4",
       three,
       {"D2 00", "D5 00", "DC 00", "closed down", "acl down", "connected 5 0043", "D2 00", "D5 00", "D7 00", "DB 00"},
       "D1 D4 D6 D1 D4 D6 D8 D8 D8 DA",
       eFWUS_Completed,
       eSTAT_ok},
      {"legacy retry",
       legacy,
       {"DC 00", "closed down", "acl down", "connected 5 0043"},
       "D1 D1",
       eFWUS_W4_Initiate_Driver_Download_Ack,
       eSTAT_ok},
      {"channel connected while waiting to reconnect",
       three,
       {"DC 00", "closed down", "connected 5 0043"},
       "D1 D1",
       eFWUS_W4_Initiate_Driver_Download_Ack,
       eSTAT_ok},
      {"channel connected in another state",
       three,
       {"D2 00", "connected 5 0043"},
       "D1 D4",
       eFWUS_W4_Driver_Download_Complete_Ack,
       eSTAT_ok},
      {"link down before the channel closed", three, {"DC 00", "acl down"}, "D1", eFWUS_W4_Disconnect, eSTAT_ok},
      {"channel closed without the link going down",
       three,
       {"DC 00", "closed"},
       "D1",
       eFWUS_Completed,
       eSTAT_l2cap_channel_closed},
      {"channel closed while sending", twelve, Steps(c_open, {"closed"}), "D1 D4 D6 D8 D8 D8 D8 D8 D8 D8 D8 D8 D8",
       eFWUS_Completed, eSTAT_l2cap_channel_closed},
      {"connection failed",
       three,
       {"DC 00", "closed down", "acl down", "fail"},
       "D1",
       eFWUS_Completed,
       eSTAT_connection_failed},
      {"config only", config_only, Steps(c_open, {"DB 00"}), "D1 D4 D6 D8 DA", eFWUS_Completed, eSTAT_ok},
      {"events after the end change nothing",
       three,
       {"D3 00", "D2 00", "credits 5", "closed", "fail"},
       "D1",
       eFWUS_Completed,
       eSTAT_otafwu_remote_abort},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so the count at the end belongs to this case alone.
    testenv::AssertCollector asserts;
    Owner_t owner;
    auto sm = Start(owner, c.setup);
    for (const std::string& step : c.steps) Drive(*sm, step);
    EXPECT_EQ(owner.Codes(), c.codes);
    EXPECT_EQ((int)sm->State(), (int)c.state);
    EXPECT_EQ(sm->Status(), c.status);
    EXPECT_EQ(sm->Completed(), c.state == eFWUS_Completed);
    // The machine is destroyed before the last report is read, so a report made on destruction is
    // covered too. The owner is still alive at this point.
    sm.reset();
    // back() on an empty vector is undefined, so this has to stop the test rather than only note a
    // failure.
    ASSERT_FALSE(owner.reports.empty());
    EXPECT_EQ(owner.reports.back().status, c.status);
    EXPECT_EQ(owner.reports.back().completed, c.state == eFWUS_Completed);
    EXPECT_EQ(asserts.count(), 0u);
  }
}

TEST(OTAFWUStateMachine, OpeningPackets) {
  // The last byte of D1 is 1 when records are to be acknowledged. The last byte of D6 adds 1 for a
  // firmware image and 2 for a config image, so both together give 3.
  struct Opening_t {
    bool ack_all;
    bool firmware;
    bool config;
    const char* first;
    const char* third;
  } cases[] = {
      {false, true, false, "D1 01 00", "D6 01 01"},
      {true, true, false, "D1 01 01", "D6 01 01"},
      {false, false, true, "D1 01 00", "D6 01 02"},
      {false, true, true, "D1 01 00", "D6 01 03"},
  };
  for (const Opening_t& c : cases) {
    Owner_t owner;
    // The images get no records here; being present is enough to set their bit in D6.
    Setup_t setup;
    setup.ack_all = c.ack_all;
    setup.has_firmware = c.firmware;
    setup.has_config = c.config;
    auto sm = Start(owner, setup);
    Drive(*sm, "D2 00");
    Drive(*sm, "D5 00");
    // D1 from construction, D4 after D2 00 and D6 after D5 00.
    ASSERT_EQ(owner.sent.size(), 3u);
    EXPECT_EQ(HexText(owner.sent[0]), c.first);
    EXPECT_EQ(HexText(owner.sent[1]), "D4 00");
    EXPECT_EQ(HexText(owner.sent[2]), c.third);
    for (int32 channel : owner.sent_channels) EXPECT_EQ(channel, 3);
  }
}

// Type and Offset of records by image and address.
TEST(OTAFWUStateMachine, RecordAddressing) {
  // Below 0x10000 the Type is 0 and the Offset is the address itself. Above, the Type is the
  // address divided by 0x8000 and the Offset is 0x8000 plus the remainder, high byte first:
  // 0x18010 gives Type 3 and Offset 80 10. Firmware at 0x10000 has Type 82 where config has 02.
  // The length 0x13 is 19: one Type byte, two Offset bytes and 16 data bytes.
  struct Addr_t {
    bool config;
    uint32 addr;
    const char* head;  // D8, length, Type, Offset
  } cases[] = {
      {false, 0x0000, "D8 13 00 00 00"},  {false, 0x8000, "D8 13 00 80 00"},   {false, 0x10000, "D8 13 82 80 00"},
      {false, 0x18010, "D8 13 03 80 10"}, {false, 0x7FF0, "D8 13 00 7F F0"},   {false, 0x20000, "D8 13 04 80 00"},
      {true, 0x0000, "D8 13 00 00 00"},   {true, 0x8000, "D8 13 00 80 00"},    {true, 0x10000, "D8 13 02 80 00"},
      {true, 0x18010, "D8 13 03 80 10"},  {false, 0x7FFFF0, "D8 13 FF FF F0"},
  };
  for (const Addr_t& c : cases) {
    SCOPED_TRACE(c.addr);
    Owner_t owner;
    Setup_t setup;
    // Both record lists are filled below, but Start builds only the image whose flag is set, so
    // one record is sent.
    setup.has_firmware = !c.config;
    setup.firmware = {{c.addr, 16}};
    setup.has_config = c.config;
    setup.config = {{c.addr, 16}};
    auto sm = Start(owner, setup);
    for (const std::string& step : c_open) Drive(*sm, step);
    // D1, D4, D6, the record and DA, which puts the record at index 3.
    ASSERT_EQ(owner.sent.size(), 5u);
    EXPECT_EQ(HexText(owner.sent[3].data(), 5), c.head);
    EXPECT_EQ(owner.sent[3].size(), 21u);
  }
}

// An address no bank byte can name ends the update instead of wrapping.
TEST(OTAFWUStateMachine, AddressBeyondTheLastBank) {
  testenv::AssertCollector asserts;
  Owner_t owner;
  Setup_t setup;
  // 0x800000 / 0x8000 is 0x100, one more than a byte holds. The highest address in
  // RecordAddressing, 0x7FFFF0, still gives 0xFF.
  setup.firmware = {{0x800000, 16}};
  auto sm = Start(owner, setup);
  for (const std::string& step : c_open) Drive(*sm, step);
  // The update ends before a record is sent: there is no D8, only the abort.
  EXPECT_EQ(owner.Codes(), "D1 D4 D6 D3");
  EXPECT_TRUE(sm->Completed());
  EXPECT_EQ(sm->Status(), eSTAT_value_out_of_bounds);
  EXPECT_EQ(asserts.count(), 0u);
}

// The complete packet's checksum makes the sum of every record's Type, Offset
// and Data bytes 0.
TEST(OTAFWUStateMachine, Checksum) {
  {
    Owner_t owner;
    FirmwareImage_t* image = new FirmwareImage_t;
    const uint8 data = 0xAA;
    image->AddRecord(new HexRecord_t(0x0010, 1, &data));
    auto* preset = new DevicePreset_t;
    preset->SetOTAFWUAckAllRecords(false);
    OTAFWUStateMachine_t sm(owner, 3, 0x42, false, c_bd_addr, preset, image, nullptr);
    for (const std::string& step : c_open) Drive(sm, step);
    ASSERT_EQ(owner.sent.size(), 5u);
    EXPECT_EQ(HexText(owner.sent[3]), "D8 04 00 00 10 AA");
    // 00 + 00 + 10 + AA is BA, and 0x100 - 0xBA = 0x46. The command and length bytes of the record
    // are not part of the sum.
    EXPECT_EQ(HexText(owner.sent[4]), "DA 01 46");
    EXPECT_EQ(sm.Checksum(), 0x46);
    Drive(sm, "DB 00");
  }
  {
    Owner_t owner;
    Setup_t setup;
    // Six records over both images, none above 128 bytes, so none is split: three opening packets,
    // six records and DA make the ten expected below. The firmware and config records at 0x10000
    // carry different Type bytes, which the sum has to include.
    setup.firmware = {{0x0000, 128}, {0x8000, 77}, {0x10000, 3}, {0x18000, 128}};
    setup.has_config = true;
    setup.config = {{0x10000, 100}, {0x10064, 55}};
    auto sm = Start(owner, setup);
    for (const std::string& step : c_open) Drive(*sm, step);
    ASSERT_EQ(owner.sent.size(), 10u);
    // The sum is taken from the packets as sent, starting at byte 2 to leave out command and
    // length. Adding the checksum byte of the DA packet must bring it to a multiple of 256.
    uint32 sum = 0;
    for (size_t i = 3; i < 9; i++)
      for (size_t j = 2; j < owner.sent[i].size(); j++) sum += owner.sent[i][j];
    ASSERT_EQ(owner.sent[9].size(), 3u);
    EXPECT_EQ((sum + owner.sent[9][2]) % 256, 0u);
  }
}

// A record longer than a packet carries goes out as records of at most 128
// bytes at consecutive addresses, each counted in the checksum.
TEST(OTAFWUStateMachine, LongRecordsAreSplit) {
  Owner_t owner;
  Setup_t setup;
  // 255 splits into 128 + 127 and 129 into 128 + 1, the smallest possible remainder.
  setup.firmware = {{0x0100, 255}, {0x8000, 129}};
  auto sm = Start(owner, setup);
  // Counted in data bytes, 255 + 129, and known before the first record is sent.
  EXPECT_EQ(sm->TotalBytes(), 384u);
  for (const std::string& step : c_open) Drive(*sm, step);
  ASSERT_EQ(owner.Codes(), "D1 D4 D6 D8 D8 D8 D8 DA");
  // The length byte is the data plus 3: 0x83 for 128 bytes, 0x82 for 127 and 04 for one. The
  // second piece starts 0x80 further on, at 0x0180 and 0x8080. The packet sizes below add the two
  // bytes of command and length.
  const char* heads[] = {"D8 83 00 01 00", "D8 82 00 01 80", "D8 83 00 80 00", "D8 04 00 80 80"};
  const size_t sizes[] = {133, 132, 133, 6};
  std::vector<uint8> data;
  for (int i = 0; i < 4; i++) {
    const auto& packet = owner.sent[3 + i];
    EXPECT_EQ(HexText(packet.data(), 5), heads[i]);
    EXPECT_EQ(packet.size(), sizes[i]);
    // Only the first two packets belong to the first record; their data starts after the five
    // bytes of command, length, Type and Offset.
    if (i < 2) data.insert(data.end(), packet.begin() + 5, packet.end());
  }
  // The pieces of the first record hold its bytes in order.
  ASSERT_EQ(data.size(), 255u);
  for (uint32 i = 0; i < 255; i++) EXPECT_EQ(data[i], (uint8)(0x0100 + i * 7)) << i;
  uint32 sum = 0;
  for (int i = 3; i < 7; i++)
    for (size_t j = 2; j < owner.sent[i].size(); j++) sum += owner.sent[i][j];
  EXPECT_EQ((sum + owner.sent[7][2]) % 256, 0u);
}

// Reports: 0 at the start, each whole percent while sending, 99 until the
// complete ack, 100 at the end; elapsed time and rate from the clock.
TEST(OTAFWUStateMachine, ProgressReports) {
  Owner_t owner;
  Setup_t setup;
  for (uint32 i = 0; i < 200; i++) setup.firmware.push_back({i * 8, 8});  // 1600 bytes, 8 bytes = 0.5 %
  auto sm = Start(owner, setup);
  ASSERT_EQ(owner.reports.size(), 1u);
  EXPECT_EQ(owner.reports[0].percent, 0);
  EXPECT_FALSE(owner.reports[0].completed);
  for (const std::string& step : c_open) Drive(*sm, step);
  // The clock moves once, before the remaining records, so the whole update has lasted 0.5 s
  // whatever the number of steps that follow.
  owner.now_us += 500000;
  while (sm->State() == eFWUS_Send_Records) Drive(*sm, "credits 1");
  ASSERT_EQ((int)sm->State(), (int)eFWUS_W4_Firmware_Update_Complete_Ack);
  // The ten opening records give 5 %, then one report per whole percent up
  // to 99 (the last record's 100 % is held back until the end).
  std::vector<int> percents;
  // Starts at 1 to leave out the 0 % report made at construction.
  for (size_t i = 1; i < owner.reports.size(); i++) percents.push_back(owner.reports[i].percent);
  std::vector<int> expected;
  // A record is half a percent, so every second one reaches a new whole percent and the one
  // between gives no report. Record 198 gives 99 %, and record 200 would give 100 %.
  for (int p = 5; p <= 99; p++) expected.push_back(p);
  EXPECT_EQ(percents, expected);
  const size_t before = owner.reports.size();
  // The true argument forces a report although the percentage has not changed since the last one.
  sm->ReportStatus(true);
  ASSERT_EQ(owner.reports.size(), before + 1);
  EXPECT_EQ(owner.reports.back().percent, 99);
  EXPECT_EQ(owner.reports.back().elapsed_ms, 500u);
  // 1600 bytes in 0.5 s: 1600 / 1024 / 0.5 x 800 = 2500.
  EXPECT_EQ(owner.reports.back().rate_100, 2500u);
  Drive(*sm, "DB 00");
  ASSERT_TRUE(sm->Completed());
  sm.reset();
  EXPECT_TRUE(owner.reports.back().completed);
  EXPECT_EQ(owner.reports.back().percent, 100);
  EXPECT_EQ(owner.reports.back().status, eSTAT_ok);
}

// Images without data bytes: 0 % while running, 100 % once completed.
TEST(OTAFWUStateMachine, EmptyImages) {
  // The three rows are no image at all, two images without records, and an empty image whose
  // update the device aborts.
  struct Empty_t {
    bool firmware;
    bool config;
    std::vector<std::string> steps;
    status_t status;
  } cases[] = {
      {false, false, Steps(c_open, {"DB 00"}), eSTAT_ok},
      {true, true, Steps(c_open, {"DB 00"}), eSTAT_ok},
      {true, false, {"D3 00"}, eSTAT_otafwu_remote_abort},
  };
  for (const Empty_t& c : cases) {
    Owner_t owner;
    Setup_t setup;
    setup.has_firmware = c.firmware;
    setup.has_config = c.config;
    auto sm = Start(owner, setup);
    for (const std::string& step : c.steps) {
      Drive(*sm, step);
      // Forced, because with no bytes to count the percentage does not move and there might be no
      // new report to look at.
      sm->ReportStatus(true);
      if (!sm->Completed()) {
        EXPECT_EQ(owner.reports.back().percent, 0);
      }
    }
    EXPECT_TRUE(sm->Completed());
    sm.reset();
    // Holds for the aborted row as well: with no data bytes in total, a completed update counts as
    // 100 % whatever its status.
    EXPECT_EQ(owner.reports.back().percent, 100);
    EXPECT_EQ(owner.reports.back().status, c.status);
  }
}

// A failed update reports the percentage it reached.
TEST(OTAFWUStateMachine, FailureKeepsItsPercentage) {
  Owner_t owner;
  Setup_t setup;
  // 160 bytes in all. The ten opening credits send 80 of them, which is the 50 % expected after
  // the channel closes.
  for (uint32 i = 0; i < 20; i++) setup.firmware.push_back({i * 8, 8});
  auto sm = Start(owner, setup);
  for (const std::string& step : c_open) Drive(*sm, step);
  Drive(*sm, "closed");
  // A closed channel leaves no index behind, so the machine cannot send on a number that may since
  // belong to another channel.
  EXPECT_EQ(sm->ChannelIndex(), -1);
  sm.reset();
  EXPECT_TRUE(owner.reports.back().completed);
  EXPECT_EQ(owner.reports.back().percent, 50);
  EXPECT_EQ(owner.reports.back().status, eSTAT_l2cap_channel_closed);
}

// The device's retry: the link of the channel is dropped, the service
// reconnected by name, the new channel and handle adopted, the clock kept.
TEST(OTAFWUStateMachine, RetryAfterReconnect) {
  // Both runs differ only in the service name asked for on reconnecting.
  for (bool legacy : {false, true}) {
    Owner_t owner;
    Setup_t setup;
    setup.legacy = legacy;
    setup.firmware = {{0, 16}};
    auto sm = Start(owner, setup);
    Drive(*sm, "D2 00");
    Drive(*sm, "D5 00");
    Drive(*sm, "DC 00");
    ASSERT_EQ(owner.disconnects, std::vector<int32>{3});
    Drive(*sm, "closed down");
    EXPECT_EQ(sm->ChannelIndex(), -1);
    // The closed channel alone does not start the reconnect; the request comes only once the link
    // itself is down.
    EXPECT_TRUE(owner.connects.empty());
    // Two seconds pass while there is no link. They must still be in the elapsed time of the last
    // report, which shows that a retry does not restart the clock.
    owner.now_us += 2000000;
    Drive(*sm, "acl down");
    ASSERT_EQ(owner.connects, std::vector<std::string>{legacy ? "OTAFWU-Legacy" : "OTAFWU"});
    Drive(*sm, "connected 7 0051");
    EXPECT_EQ(sm->ChannelIndex(), 7);
    EXPECT_EQ(sm->ConnectionHandle(), 0x51);
    EXPECT_EQ(HexText(owner.sent.back()), "D1 01 00");
    EXPECT_EQ(owner.sent_channels.back(), 7);
    // A second connected notice is ignored.
    Drive(*sm, "connected 8 0052");
    EXPECT_EQ(sm->ChannelIndex(), 7);
    // And a second retry on the new link drops that link.
    Drive(*sm, "DC 00");
    // The second disconnect names channel 7, the adopted one, and neither the original 3 nor the
    // ignored 8.
    EXPECT_EQ(owner.disconnects, (std::vector<int32>{3, 7}));
    Drive(*sm, "closed down");
    Drive(*sm, "acl down");
    Drive(*sm, "connected 9 0053");
    for (const std::string& step : c_open) Drive(*sm, step);
    Drive(*sm, "DB 00");
    ASSERT_TRUE(sm->Completed());
    EXPECT_EQ(sm->Status(), eSTAT_ok);
    sm.reset();
    // The last report carries the handle of the third link, not the one the update started with.
    EXPECT_EQ(owner.report_handles.back(), 0x53);
    EXPECT_EQ(owner.reports.back().elapsed_ms, 2000u);
  }
}

// A reconnect the owner cannot even start ends the update with its status.
TEST(OTAFWUStateMachine, ReconnectRefused) {
  Owner_t owner;
  // Only the reconnect uses this status, so the update starts normally and fails at "acl down",
  // when the service is asked for.
  owner.connect_status = eSTAT_connection_failed;
  auto sm = Start(owner, Setup_t{});
  Drive(*sm, "DC 00");
  Drive(*sm, "closed down");
  Drive(*sm, "acl down");
  EXPECT_TRUE(sm->Completed());
  EXPECT_EQ(sm->Status(), eSTAT_connection_failed);
}

// Random answers from the device end the update with a status or leave it
// waiting, never with an assertion or a bad read (the sanitizer build).
TEST(OTAFWUStateMachine, RandomAnswers) {
  testenv::AssertCollector asserts;
  // The fixed seed makes a failure repeatable, and the run number printed with it finds the case
  // again. Taking remainders of the raw generator values keeps the sequence the same with any
  // standard library.
  std::mt19937 rng(36);
  for (int run = 0; run < 2000; run++) {
    Owner_t owner;
    Setup_t setup;
    // The two low bits of run go through the four combinations of acknowledged records and a
    // config image.
    setup.ack_all = (run & 1) != 0;
    // The 200-byte record has to be split into 128 + 72, so splitting is exercised as well.
    setup.firmware = {{0, 16}, {16, 200}};
    setup.has_config = (run & 2) != 0;
    setup.config = {{0x10000, 5}};
    auto sm = Start(owner, setup);
    for (int step = 0; step < 12 && !sm->Completed(); step++) {
      // Of eight draws one sets credits, one sends a well-formed acknowledgement that may come at
      // the wrong time, and six send random bytes.
      const int kind = (int)(rng() % 8);
      if (kind == 0) {
        sm->SetCredits((uint16)(rng() % 4));
        continue;
      }
      if (kind == 1) {
        const uint8 ok[] = {0xD2, 0xD5, 0xD7, 0xD9, 0xDB};
        const uint8 packet[2] = {ok[rng() % 5], 0};
        sm->PacketReceived(packet, 2);
        continue;
      }
      uint8 packet[6];
      const int32 length = (int32)(rng() % 7);
      // Values run from 0xD0 to 0xFF: the first byte often hits a known command, while the length
      // byte cannot be 0, so these packets do not pass for a plain acknowledgement.
      for (int32 i = 0; i < length; i++) packet[i] = (uint8)(0xD0 + rng() % 0x30);
      sm->PacketReceived(packet, length);
    }
    if (sm->Completed()) {
      // Success would need D2, D5, D7 and DB from the acknowledgement branch in that order, with
      // no wrong packet between them. The check relies on no run drawing that, so it depends on
      // the seed and the number of steps.
      EXPECT_NE(sm->Status(), eSTAT_ok) << run;
    }
  }
  EXPECT_EQ(asserts.count(), 0u);
}

}  // namespace
