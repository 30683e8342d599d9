// Updates on a transport's L2CAP state against the peer host's update target
// (tests/peers/otafwutarget.py) on a second emulated controller, without the
// server: the state is enabled through the transport, which hands it the
// controller's events, the received data and the freed ACL buffers. An
// update completes with the device's memory equal to the image; a retry the
// device asks for drops the link, makes it again and completes; a second
// start on the channel is refused while one runs; an HCI reset ends a
// running update. Core (no Qt): the sanitizer build runs it too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "../transport/transporttest.h"
#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/bttransportserial.h"
#include "btvirt.h"
#include "download/hexrecord.h"
#include "l2cap/transportl2capstate.h"
#include "prefs/devicepreset.h"
#include "updatetarget.h"

namespace {

// The transport tests' owner: it serves the transport's triggers on the test
// thread the way the server's event thread does.
using transporttest::LoadShippedHCIDefinitions;
using transporttest::RecordingOwner;

using updatetarget::AskPeer;
using updatetarget::JsonNumber;
using updatetarget::PeerMemory;

// An image of 40-byte records at 0x0000 (common bank), 0x8000 (bank 0) and
// 0x10000 (bank 1 code on the wire); the memory the device must end with.
FirmwareImage_t* MakeImage(std::map<std::string, int>* memory) {
  auto* image = new FirmwareImage_t();
  const struct {
    uint32 address;
    const char* wire;  // type and offset of the first byte
    int type;
    int offset;
  } blocks[] = {{0x0000, "00/0000", 0, 0x0000}, {0x8000, "00/8000", 0, 0x8000}, {0x10000, "82/8000", 0x82, 0x8000}};
  for (const auto& block : blocks)
    for (int record = 0; record < 3; record++) {
      uint8 data[40];
      for (int i = 0; i < 40; i++) data[i] = (uint8)(block.address / 0x100 + record * 40 + i);
      image->AddRecord(new HexRecord_t(block.address + (uint32)record * 40, 40, data));
      for (int i = 0; i < 40; i++)
        (*memory)[std::to_string(block.type) + ":" + std::to_string(block.offset + record * 40 + i)] = data[i];
    }
  return image;
}

DevicePreset_t* Preset() {
  auto* preset = new DevicePreset_t();
  preset->ApplyOTATemplate();
  preset->SetOTAFWUAckAllRecords(false);
  return preset;
}

class TransportUpdateTest : public ::testing::Test {
 protected:
  // The state names its HCI commands (Create_Connection, Disconnect): the
  // shipped definitions, loaded once in the process.
  static void SetUpTestSuite() { ASSERT_TRUE(LoadShippedHCIDefinitions()); }
  void SetUp() override {
    std::string why;
    if (!m_rig.Start(&why)) GTEST_SKIP() << why;
    // A port of its own per test: the connection registry is process-wide.
    static uint8 s_next = 245;
    m_com = s_next--;
    ASSERT_FALSE(m_rig.BridgeToPty(m_com).empty()) << m_rig.Log();
    RegisterL2CAPLayer();
    m_control = m_rig.Folder() + "/peer.sock";
    ASSERT_GT(m_rig.StartHelper({"/usr/bin/python3", std::string(HARPWISE_PEERS_DIR) + "/otafwutarget.py", "--btvirt",
                                 m_rig.ServerSocketPath(), "--control", m_control}),
              0);
    std::string info;
    for (int i = 0; i < 200 && JsonNumber(info, "acl_size") == 0; i++) {
      usleep(50000);
      info = AskPeer(m_control, "{\"op\": \"info\"}");
    }
    const size_t at = info.find("\"bd_addr\": \"");
    ASSERT_NE(at, std::string::npos) << m_rig.Log();
    ASSERT_TRUE(BD_ADDRStringToBytes(info.substr(at + 12, 12).c_str(), m_peer));
    const std::string identifier = "com" + std::to_string(m_com) + "@115200";
    m_a.reset(new BTTransportSerial_t(&m_owner, identifier.c_str(), m_com, 115200, true, false));
    m_owner.Serve(m_a.get());
    ASSERT_EQ(0, m_a->OpenStatus());
    ASSERT_EQ(0, m_a->SetProtocol(TranProtocol_t(eBTTP_hci), nullptr, nullptr));
    BTCommandContainer_t enable;
    enable.SetEnableFlag(true);
    enable.AddIntParameter("Accept_Connections", 1, false);
    enable.AddIntParameter("Switch_to_Master_Incoming", 0, false);
    m_a->EnableL2CAP(&enable);
    ASSERT_NE(m_a->L2CAPState(), nullptr);
    bool open = false;
    // The state makes the link itself for a service to a device it has none to.
    ASSERT_EQ(eSTAT_ok, State()->ConnectService(m_peer, true, "OTAFWU", &open));
    ASSERT_TRUE(m_owner.PumpUntil([&] { return Channel() >= 0; })) << m_rig.Log();
  }
  void TearDown() override {
    if (m_a != nullptr) {
      m_a->SetProtocol(TranProtocol_t(eBTTP_idle), nullptr, nullptr);
      m_a->RemoveRegisteredClient();
      m_a->CloseDevice();
      m_a.reset();
    }
  }

  TransportL2CAPState_t* State() { return static_cast<TransportL2CAPState_t*>(m_a->L2CAPState()); }
  int32 Channel() {
    for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) {
      const L2CAPChannel_t& channel = State()->State().l2cap_channel_info.channels[i];
      if (channel.channelState == L2_CHANNEL_OPEN && channel.psmCode == L2CAP_SERVICE_OTAFWU) return i;
    }
    return -1;
  }
  uint16 Handle() {
    const int32 channel = Channel();
    return channel < 0 ? 0xFFFF
                       : State()
                             ->State()
                             .acl_info[State()->State().l2cap_channel_info.channels[channel].aclIndex]
                             .connectionHandle;
  }
  std::string Peer(const std::string& request) { return AskPeer(m_control, request); }

  uint8 m_com = 0;
  testenv::BtVirt m_rig;
  RecordingOwner m_owner;
  std::string m_control;
  std::unique_ptr<BTTransportSerial_t> m_a;
  uint8 m_peer[6] = {0};
};

TEST_F(TransportUpdateTest, AnUpdateCompletesWithTheDeviceMemoryEqualToTheImage) {
  std::map<std::string, int> expected;
  const uint16 handle = Handle();
  ASSERT_EQ(eSTAT_ok, State()->StartOTAFWU(nullptr, handle, Preset(), MakeImage(&expected), nullptr));
  EXPECT_EQ(1, State()->CountOTAFWUStateMachines());
  // One update per channel.
  std::map<std::string, int> unused;
  EXPECT_EQ(eSTAT_otafwu_running, State()->StartOTAFWU(m_peer, 0, Preset(), MakeImage(&unused), nullptr));
  // A device without a link, and a handle out of range.
  const uint8 nobody[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(eSTAT_no_acl_handle_for_address, State()->StartOTAFWU(nobody, 0, Preset(), nullptr, nullptr));
  EXPECT_EQ(eSTAT_invalid_parameter, State()->StartOTAFWU(nullptr, 0x1000, Preset(), nullptr, nullptr));
  ASSERT_TRUE(m_owner.PumpUntil([&] { return State()->CountOTAFWUStateMachines() == 0; })) << m_rig.Log();
  const std::string answer = Peer("{\"op\": \"otafwu_state\"}");
  EXPECT_EQ(1u, JsonNumber(answer, "completed")) << answer;
  EXPECT_NE(std::string::npos, answer.find("\"checksum_ok\": true")) << answer;
  EXPECT_EQ(expected, PeerMemory(answer));
}

TEST_F(TransportUpdateTest, ARetryDropsTheLinkMakesItAgainAndCompletes) {
  Peer("{\"op\": \"otafwu\", \"reset\": true, \"retry_at_initiate\": true}");
  std::map<std::string, int> expected;
  ASSERT_EQ(eSTAT_ok, State()->StartOTAFWU(m_peer, 0, Preset(), MakeImage(&expected), nullptr));
  // The link goes down and comes back with a new channel.
  ASSERT_TRUE(m_owner.PumpUntil([&] { return Channel() < 0; })) << m_rig.Log();
  ASSERT_TRUE(m_owner.PumpUntil([&] { return State()->CountOTAFWUStateMachines() == 0; })) << m_rig.Log();
  const std::string answer = Peer("{\"op\": \"otafwu_state\"}");
  EXPECT_EQ(2u, JsonNumber(answer, "sessions")) << answer;
  EXPECT_EQ(1u, JsonNumber(answer, "completed")) << answer;
  EXPECT_EQ(expected, PeerMemory(answer));
  EXPECT_GE(Channel(), 0) << "the update channel is up again";
}

TEST_F(TransportUpdateTest, AnHCIResetEndsARunningUpdate) {
  // Every record acknowledged keeps the update running until the device
  // answers; the reset comes first.
  Peer("{\"op\": \"otafwu\", \"reset\": true, \"abort_after\": 99}");
  std::map<std::string, int> expected;
  DevicePreset_t* preset = Preset();
  preset->SetOTAFWUAckAllRecords(true);
  ASSERT_EQ(eSTAT_ok, State()->StartOTAFWU(nullptr, Handle(), preset, MakeImage(&expected), nullptr));
  State()->HandleReset();
  EXPECT_EQ(0, State()->CountOTAFWUStateMachines());
  // The state stays and takes updates again once a channel is up.
  for (int i = 0; i < 50; i++) m_owner.PumpOnce(2);
}

}  // namespace
