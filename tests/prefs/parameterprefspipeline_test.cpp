// The packet pipeline feeds the parameter memory: which packets reach it by
// their data context, that blocked packets still do, and that its change
// notices reach the windows as 'chch' and 'bdch'.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btclientserver/btlocalclient.h"
#include "prefs/parameterprefs.h"
#include "shippeddefinitions.h"
#include "win32support/messagecodes.h"

namespace {

class RecordingWindows_t : public AsynchMessageTrigger_t {
 public:
  RecordingWindows_t() : AsynchMessageTrigger_t("test windows") {}
  // Takes ownership of each message and deletes it, so the code and transport are copied out
  // first. A connections message without a 'tran' string still adds an empty entry, which keeps
  // one transport per such message.
  void PostAsynchMessage(AsynchMessage_t* message) override {
    codes.push_back(message->MessageCode());
    if (message->MessageCode() == eWMSG_connections_changed)
      transports.push_back(message->CountSTRING('tran') > 0 ? message->GetSTRING('tran', 0) : "");
    delete message;
  }
  void AsynchMessageReceived(AsynchMessage_t*) override {}
  int Count(uint32 code) const {
    int n = 0;
    for (uint32 c : codes) n += c == code;
    return n;
  }
  std::vector<uint32> codes;
  std::vector<std::string> transports;
};

class PipelineFeedTest : public ::testing::Test {
 protected:
  // The order matters: the client has to be constructed while the factory is installed. Clearing
  // the factory straight afterwards leaves m_client its memory, while a client built later in a
  // test body gets none.
  void SetUp() override {
    ASSERT_TRUE(testenv::LoadShippedHCIDefinitions());
    InstallParameterPrefs();
    m_client = new BTLocalClient_t();
    SetParameterMemoryFactory(nullptr);
    m_client->SetClient(&m_windows);
    GetSystemTimeUs(&m_now);
  }
  // Runs before the fixture's members are destroyed, so the client goes while the m_windows it
  // points to still exists.
  void TearDown() override { delete m_client; }

  void Log(uint16 context, const std::vector<uint8>& bytes) {
    m_client->LogPacket("usb0", bytes.data(), (int32)bytes.size(), context, nullptr, m_now);
  }
  // Runs the check on the memory with the lock held, as every reader does.
  template <class F>
  void WithMemory(F check) {
    // The cast is unchecked and relies on SetUp having installed the factory that makes this type.
    // A failed ASSERT inside the check returns only from the check, so the unlock below still
    // runs.
    ParameterPrefs_t* memory = static_cast<ParameterPrefs_t*>(m_client->LockParameterPrefs());
    ASSERT_NE(memory, nullptr);
    check(*memory);
    m_client->UnlockParameterPrefs();
  }

  RecordingWindows_t m_windows;
  BTLocalClient_t* m_client = nullptr;
  TimeStamp_t m_now;
};

TEST_F(PipelineFeedTest, OnlyTheLearnedKindsOfPacketReachTheMemory) {
  // In the contexts used here, 0x1000 marks a transmitted packet. The L2CAP rows are little-endian
  // with an 8-byte header: bytes 2-3 hold the PSM and bytes 6-7 the channel, so 0x11, 0x00 is PSM
  // 0x0011 and 0x40, 0x00 is channel 0x0040. Data would start at the ninth byte.
  struct Case_t {
    const char* what;
    uint16 context;
    std::vector<uint8> bytes;
  };
  // None of these may make a transport's memory.
  const Case_t untouched[] = {
      {"Number Of Completed Packets", 0x0002, {0x13, 0x05, 0x01, 0x42, 0x00, 0x01, 0x00}},
      {"a received command", 0x0001, {0x03, 0x0C, 0x00}},
      {"a transmitted event", 0x1002, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}},
      {"an L2CAP record of 8 bytes", 0x0020, {0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x40, 0x00}},
      {"L2CAP on the signalling channel", 0x0020, {0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x01, 0x00, 0xA1}},
      {"L2CAP on another PSM", 0x0020, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x40, 0x00, 0xA1}},
      {"an information line", 0x0200, {'h', 'i', 0}},
  };
  for (const Case_t& c : untouched) Log(c.context, c.bytes);
  WithMemory([](ParameterPrefs_t& memory) { EXPECT_EQ(memory.CountTransports(), 0); });
  EXPECT_EQ(m_windows.Count(eWMSG_connections_changed) + m_windows.Count(eWMSG_bd_addrs_changed), 0);
}

TEST_F(PipelineFeedTest, DataHandlesCommandsAndEventsAreLearnedAndAnnounced) {
  // ACL data on handle 0x0042 with both flags in the upper bits, then SCO data
  // received on 0x0043.
  Log(0x1003, {0x42, 0xE0, 0x02, 0x00, 0xAA, 0xBB});
  Log(0x0004, {0x43, 0x00, 0x01, 0xCC});
  // Create_Connection transmitted, its Connection Complete received.
  Log(0x1001, {0x05, 0x04, 0x0D, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01});
  // Bytes 3-4 (2A 00) give handle 0x002A. The address travels lowest byte first, so 66 55 44 33 22
  // 11 reads back as "112233445566".
  Log(0x0002, {0x03, 0x0B, 0x00, 0x2A, 0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x01, 0x00});
  WithMemory([](ParameterPrefs_t& memory) {
    uint16 count = 0;
    // The caller owns the returned array and must free it with delete[]. The handles are expected
    // in the order they were learned.
    uint16* handles = memory.ListConnectionHandles("usb0", 0, count);
    std::vector<uint16> listed(handles, handles + count);
    delete[] handles;
    EXPECT_EQ(listed, (std::vector<uint16>{0x0042, 0x0043, 0x002A}));
    uint32 handle = 0;
    EXPECT_TRUE(memory.GetTransportIntParameter("usb0", "Connection_Handle", handle));
    EXPECT_EQ(handle, 0x002Au);
    const char* peer = memory.GetConnectionStringParameter("usb0", 0x002A, "BD_ADDR");
    EXPECT_STREQ(peer, "112233445566");
  });
  // One notice for each new handle; the transmitted command adds none.
  EXPECT_EQ(m_windows.Count(eWMSG_connections_changed), 3);
  EXPECT_EQ(m_windows.transports, (std::vector<std::string>{"usb0", "usb0", "usb0"}));
  EXPECT_GE(m_windows.Count(eWMSG_bd_addrs_changed), 1);
}

TEST_F(PipelineFeedTest, BlockedPacketsStillTeachTheMemory) {
  // The pattern equals the packet's first two bytes. Those read 0xE042, whose low 12 bits are
  // handle 0x0042.
  ASSERT_EQ(m_client->AddLogBlockFilter("42 E0"), eSTAT_ok);
  Log(0x1003, {0x42, 0xE0, 0x02, 0x00, 0xAA, 0xBB});
  LinkedList_t<BTTransportPacket_t>* listed = m_client->ExchangePacketList(nullptr);
  EXPECT_EQ(listed, nullptr) << "the packet was kept out of the log";
  WithMemory([](ParameterPrefs_t& memory) { EXPECT_TRUE(memory.IsConnectionHandleKnown("usb0", 0x0042, 0)); });
}

TEST_F(PipelineFeedTest, AClientMadeWithoutTheFactoryHasNoMemory) {
  BTLocalClient_t plain;
  plain.SetClient(&m_windows);
  // Handle 0x0042 with a flag bit and no payload.
  const std::vector<uint8> acl = {0x42, 0x20, 0x00, 0x00};
  plain.LogPacket("usb0", acl.data(), (int32)acl.size(), 0x0003, nullptr, m_now);
  EXPECT_EQ(plain.LockParameterPrefs(), nullptr);
  plain.UnlockParameterPrefs();
  EXPECT_EQ(m_windows.Count(eWMSG_connections_changed), 0);
}

}  // namespace
