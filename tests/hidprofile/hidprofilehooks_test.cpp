// The HID profile installed in the libraries below it: a logged HID packet
// keeps its descriptor by reference, the packet log writes the descriptor
// block and decodes the report into named fields, and the log reader builds
// the descriptor back from the file.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "btclientserver/btpacketwriter.h"
#include "btprotocol/bttransportpacket.h"
#include "btlogwindow/btlogfileparser.h"
#include "btlogwindow/logfileentrycache.h"
#include "hidprofile/hidprofilehooks.h"
#include "hidprofile/reportdescriptor.h"
#include "prefs/btprefs.h"
#include "prefs/parameterprefs.h"
#include "hiddefinitions.h"
#include "testenv.h"

namespace {

typedef std::vector<uint8> Bytes_t;

class StringWriter_t : public BTPacketWriter_t {
 public:
  void Print(const char* format, ...) override {
    std::vector<char> buffer(70000);
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    if (length > 0) m_text.append(buffer.data(), (size_t)std::min<int>(length, (int)buffer.size() - 1));
  }
  std::string m_text;
};

TimeStamp_t Time() {
  TimeStamp_t time{};
  time.year = 2026;
  time.month = 12;
  time.day = 17;
  time.hour = 8;
  time.minute = 30;
  time.second = 5;
  time.microseconds = 123456;
  return time;
}

// A received HID DATA input report on the interrupt channel (PSM 0x0013),
// as the L2CAP state logs it: handle, PSM, length, CID, payload.
Bytes_t Record(const Bytes_t& payload) {
  Bytes_t out = {0x40, 0x00, 0x13, 0x00, (uint8)payload.size(), 0x00, 0x41, 0x00};
  out.reserve(out.size() + payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

class HIDProfileHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    HIDDefinitions();
    RegisterHIDProfile();
  }
  ReportDescriptor_t* Descriptor(const char* name, const Bytes_t& bytes) {
    status_t status = eSTAT_ok;
    ReportDescriptor_t* d = new ReportDescriptor_t(name, bytes.data(), (int32)bytes.size(), &status);
    EXPECT_EQ(status, eSTAT_ok);
    return d;
  }
};

const Bytes_t c_boot(cBootReportDescriptor, cBootReportDescriptor + sizeof cBootReportDescriptor);

TEST_F(HIDProfileHooks, APacketHoldsItsDescriptor) {
  ReportDescriptor_t* descriptor = Descriptor("Keyboard \"K1\" \\ left", c_boot);
  {
    BTTransportPacket_t packet;
    const Bytes_t record = Record({0xA1, 0x01, 0x02, 0x00, 0x04, 0, 0, 0, 0, 0});
    packet.Set("com7", Time(), record.data(), (int32)record.size(), 0x0020, descriptor, nullptr);
    EXPECT_EQ(descriptor->ReferenceCount(), 2);
    // The list (here: the test) lets go; the packet still decodes with it.
    descriptor->ReleaseReference();
    EXPECT_EQ(packet.ReportDescriptor()->ReferenceCount(), 1);
  }
}

TEST_F(HIDProfileHooks, TheLogWritesDecodesAndReadsBackTheDescriptor) {
  const char* name = "Keyboard \"K1\" \\ left";
  ReportDescriptor_t* descriptor = Descriptor(name, c_boot);
  StringWriter_t writer;
  const Bytes_t record = Record({0xA1, 0x01, 0x02, 0x00, 0x04, 0, 0, 0, 0, 0});
  {
    BTTransportPacket_t packet;
    packet.Set("com7", Time(), record.data(), (int32)record.size(), 0x0020, descriptor, nullptr);
    writer.WriteLogEntry(&packet, true);
  }
  descriptor->ReleaseReference();
  const std::string& text = writer.m_text;
  EXPECT_NE(text.find("HIDReportDescriptor \"Keyboard \\\"K1\\\" \\\\ left\""), std::string::npos) << text;
  EXPECT_NE(text.find("Left Shift"), std::string::npos) << text;
  EXPECT_NE(text.find("a and A"), std::string::npos) << text;

  const std::string path = testenv::Dir() + "/hid-log.txt";
  testenv::WriteFile(path, text);
  LogFileEntryCache_t cache(false);
  BTLogFileParser_t parser;
  ASSERT_EQ(parser.Parse(path.c_str(), &cache), eSTAT_ok) << parser.ErrorText() << "\n" << text;
  ASSERT_EQ(cache.PacketCount(), 1);
  BTTransportPacket_t* read = cache.PacketAt(0);
  ASSERT_NE(read, nullptr);
  ASSERT_NE(read->ReportDescriptor(), nullptr);
  EXPECT_STREQ(read->ReportDescriptor()->Name(), name);
  int32 size = 0;
  const uint8* bytes = read->ReportDescriptor()->Data(&size);
  ASSERT_EQ(size, (int32)c_boot.size());
  EXPECT_EQ(Bytes_t(bytes, bytes + size), c_boot);
  // Written again, the record is the same text.
  StringWriter_t again;
  again.WriteLogEntry(read, true);
  EXPECT_EQ(again.m_text, text);
}

TEST_F(HIDProfileHooks, TheParameterMemoryLearnsTheReportsFields) {
  ReportDescriptor_t* descriptor = Descriptor("Boot", c_boot);
  ParameterPrefs_t memory(nullptr);
  // DATA input report 2, the mouse: the transaction's and the report's
  // fields are remembered by name.
  const Bytes_t mouse = {0xA1, 0x02, 0x01, 0x05, 0xFB};
  memory.LearnFromHIDData("com7", mouse.data(), (int32)mouse.size(), descriptor);
  uint32 value = 0;
  EXPECT_TRUE(memory.GetTransportIntParameter("com7", "Report ID", value));
  EXPECT_EQ(value, 2u);
  EXPECT_TRUE(memory.GetTransportIntParameter("com7", "Button 1", value));
  EXPECT_EQ(value, 1u);
  // Without a descriptor the header's fields are still learnt.
  const Bytes_t protocol = {0x71};
  memory.LearnFromHIDData("com8", protocol.data(), (int32)protocol.size(), nullptr);
  EXPECT_TRUE(memory.GetTransportIntParameter("com8", "Protocol or Idle Rate", value));
  EXPECT_EQ(value, 1u);
  descriptor->ReleaseReference();
}

}  // namespace
