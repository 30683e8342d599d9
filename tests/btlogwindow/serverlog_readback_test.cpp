// A packet log written by a running server against the controller emulator
// reads back: every packet the pipeline wrote while the file was open comes
// back from the file in order, with its transport, data context, bytes, notes
// and time stamp (which the file keeps to the millisecond), and the file has
// the record layout the reader and other tools rely on.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../packetlog/loggedsession.h"
#include "btvirt.h"
#include "logtestsupport.h"

using namespace servertest;
using logtest::Bytes;

namespace {

// What a subscriber saw of one packet, and whether the log file was open
// then (the pipeline writes a packet to the file right after its listeners,
// on the same call, so this tells exactly which packets went to the file).
struct Seen_t {
  uint32 packed_time;
  uint32 microseconds;
  std::string transport;
  uint16 data_context;
  std::vector<uint8> bytes;
  bool log_open;
};

struct SeenList_t {
  std::mutex lock;
  std::vector<Seen_t> packets;
};

class RecordingSubscriber : public BTPacketSubscriber_t {
 public:
  RecordingSubscriber(BTLocalClient_t* client, std::shared_ptr<SeenList_t> seen)
      : m_client(client), m_seen(std::move(seen)) {}
  void PacketReceived(uint32 packed_time, uint32 microseconds, const char* transport_name, uint16 data_context,
                      const uint8* bytes, int32 count, std::string&) override {
    std::lock_guard<std::mutex> hold(m_seen->lock);
    m_seen->packets.push_back({packed_time, microseconds, transport_name ? transport_name : "", data_context,
                               std::vector<uint8>(bytes, bytes + (count > 0 ? count : 0)),
                               m_client->IsLogFileOpen()});
  }

 private:
  BTLocalClient_t* m_client;
  std::shared_ptr<SeenList_t> m_seen;
};

class ServerLogReadbackTest : public LoggedSessionFixture {
 protected:
  void TearDown() override {
    if (m_server && m_subscriber_id > 0) RunOnServer([&] { m_server->RemovePacketSubscriber(m_subscriber_id); });
    LoggedSessionFixture::TearDown();
    if (m_logged != nullptr) {
      while (m_logged->CountItems() > 0) delete m_logged->RemoveHead();
      delete m_logged;
    }
  }

  // On the server thread, in one go: the live list starts empty and the
  // subscriber sees every packet that enters it from now on.
  void StartCapture() {
    m_seen = std::make_shared<SeenList_t>();
    RunOnServer([&] {
      m_before = m_server->ExchangePacketList(nullptr);
      m_subscriber_id = m_server->AddPacketSubscriber(new RecordingSubscriber(m_server.get(), m_seen));
    });
    ASSERT_GT(m_subscriber_id, 0);
  }
  // Takes the packets logged since StartCapture (the pipeline's own records).
  void StopCapture() {
    RunOnServer([&] {
      m_server->RemovePacketSubscriber(m_subscriber_id);
      m_subscriber_id = 0;
      m_logged = m_server->ExchangePacketList(m_before);
      m_before = nullptr;
    });
    if (m_before != nullptr) delete m_before;
  }

  int32 m_subscriber_id = 0;
  std::shared_ptr<SeenList_t> m_seen;
  LinkedList_t<BTTransportPacket_t>* m_before = nullptr;
  LinkedList_t<BTTransportPacket_t>* m_logged = nullptr;
};

const std::string cSeparator = "#" + std::string(76, '-') + "\r\n\r\n";

// The header a record of this packet must start with: the transport and the
// time to the millisecond, padded with spaces to exactly 48 characters.
std::string ExpectedHeader(const BTTransportPacket_t* packet) {
  const TimeStamp_t& t = packet->TimeStamp();
  char text[128];
  std::snprintf(text, sizeof text, "%s: %d/%d/%02d %d:%02d:%02d.%03d", packet->TransportName(), t.month, t.day,
                t.year % 100, t.hour, t.minute, t.second, (int)(t.microseconds / 1000));
  std::string header = text;
  if (header.size() < 48) header.append(48 - header.size(), ' ');
  return header;
}

std::string Describe(const BTTransportPacket_t* packet) {
  const TimeStamp_t& t = packet->TimeStamp();
  char text[96];
  std::snprintf(text, sizeof text, " ctx 0x%04X %u/%u/%u %u:%02u:%02u.%06u ", packet->DataContext(), t.month, t.day,
                t.year, t.hour, t.minute, t.second, t.microseconds);
  return std::string(packet->TransportName()) + text + Bytes(packet);
}

TEST_F(ServerLogReadbackTest, WhatThePipelineWroteReadsBackRecordForRecord) {
  testenv::BtVirt rig;
  std::string why;
  if (!rig.Start(&why)) GTEST_SKIP() << why;
  const uint16 bridge = rig.BridgeToTcp();
  ASSERT_NE(0, bridge) << rig.Log();

  auto client = Connect();
  const std::string log = testenv::Dir() + "/readback.txt";
  uint32 token = 0;

  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_NO_FATAL_FAILURE(RunLoggedResetAndReadBDAddr(*client, rig, bridge, log, token));
  if (IsSkipped()) return;
  StopCapture();
  ASSERT_NE(nullptr, m_logged) << "the pipeline logged nothing";

  // The pipeline's records and what its listener saw are the same sequence;
  // keep those that went to the file.
  std::vector<const BTTransportPacket_t*> written;
  {
    std::lock_guard<std::mutex> hold(m_seen->lock);
    ASSERT_EQ(m_seen->packets.size(), (size_t)m_logged->CountItems());
    size_t i = 0;
    for (const BTTransportPacket_t* packet = m_logged->Head(); packet != nullptr; packet = packet->Next(), i++) {
      const Seen_t& seen = m_seen->packets[i];
      EXPECT_EQ(seen.packed_time, PackedPacketTime(packet->TimeStamp())) << i;
      EXPECT_EQ(seen.microseconds, packet->TimeStamp().microseconds) << i;
      EXPECT_EQ(seen.transport, packet->TransportName()) << i;
      EXPECT_EQ(seen.data_context, packet->DataContext()) << i;
      EXPECT_EQ(seen.bytes, std::vector<uint8>(packet->Data(), packet->Data() + packet->Size())) << i;
      if (seen.log_open) written.push_back(packet);
    }
  }
  // Both commands and their Command Complete events went to the file.
  int commands = 0, events = 0;
  for (const BTTransportPacket_t* packet : written) {
    if ((packet->DataContext() & cBDC_kind_mask) == cBDC_hci_command) commands++;
    if (packet->DataContext() == cBDC_hci_event && packet->Size() >= 1 && packet->Data()[0] == 0x0E) events++;
  }
  ASSERT_GE(commands, 2);
  ASSERT_GE(events, 2);

  const std::string text = testenv::ReadFile(log);
  // CR LF throughout: no line feed without its carriage return, no lone
  // carriage return.
  for (size_t at = 0; at < text.size(); at++) {
    if (text[at] == '\n') {
      ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "bare LF at offset " << at;
    }
    if (text[at] == '\r') {
      ASSERT_TRUE(at + 1 < text.size() && text[at + 1] == '\n') << "bare CR at offset " << at;
    }
  }
  // One record per written packet, each closed by the separator and its
  // empty line, nothing after the last.
  std::vector<std::string> records;
  size_t start = 0;
  for (size_t end; (end = text.find(cSeparator, start)) != std::string::npos; start = end + cSeparator.size())
    records.push_back(text.substr(start, end - start));
  EXPECT_EQ(text.size(), start) << "text after the last separator: " << text.substr(start);
  ASSERT_EQ(written.size(), records.size()) << text;
  for (size_t i = 0; i < records.size(); i++) {
    const std::string header = ExpectedHeader(written[i]);
    ASSERT_GE(records[i].size(), 50u) << records[i];
    EXPECT_EQ(header, records[i].substr(0, 48)) << i << ": " << records[i];
    // After the padding: the title comment, or an information or error
    // record's keyword; never more padding.
    EXPECT_NE(' ', records[i][48]) << records[i];
    const uint16 kind = written[i]->DataContext() & cBDC_kind_mask;
    if (kind == cBDC_info_log || kind == cBDC_read_error || kind == cBDC_write_error)
      EXPECT_NE('#', records[i][48]) << records[i];
    else
      EXPECT_EQ("# ", records[i].substr(48, 2)) << records[i];
    // The record's last line ends with CR LF before the separator.
    EXPECT_EQ("\r\n", records[i].substr(records[i].size() - 2)) << records[i];
  }

  // The reader gives back the same packets in the same order.
  logtest::LoadShippedHCIDefinitions();
  LogFileEntryCache_t cache(false);
  cache.SetFirstPacketIndex(0);
  BTLogFileParser_t parser;
  ASSERT_EQ(0, parser.Parse(log.c_str(), &cache)) << parser.ErrorText() << "\n"
                                                  << logtest::LinesAround(text, parser.ErrorText());
  ASSERT_EQ((int32)written.size(), cache.PacketCount());
  ASSERT_EQ((int32)written.size(), cache.CachedPacketCount());
  for (int32 i = 0; i < cache.PacketCount(); i++) {
    const BTTransportPacket_t* read = cache.PacketAt(i);
    const BTTransportPacket_t* logged = written[i];
    ASSERT_NE(nullptr, read) << i;
    SCOPED_TRACE("packet " + std::to_string(i) + ": " + Describe(logged));
    EXPECT_STREQ(logged->TransportName(), read->TransportName());
    EXPECT_EQ(logged->DataContext(), read->DataContext());
    EXPECT_EQ(Bytes(logged), Bytes(read));
    const TimeStamp_t& a = logged->TimeStamp();
    const TimeStamp_t& b = read->TimeStamp();
    EXPECT_EQ(a.year % 100, b.year);
    EXPECT_EQ(a.month, b.month);
    EXPECT_EQ(a.day, b.day);
    EXPECT_EQ(a.hour, b.hour);
    EXPECT_EQ(a.minute, b.minute);
    EXPECT_EQ(a.second, b.second);
    // The file keeps milliseconds: the reader gives exactly those back.
    EXPECT_EQ(a.microseconds / 1000 * 1000, b.microseconds);
    ASSERT_EQ(logged->CountNotes(), read->CountNotes());
    for (int32 n = 0; n < logged->CountNotes(); n++) EXPECT_STREQ(logged->NoteAt(n), read->NoteAt(n)) << n;
  }
}

}  // namespace
