// The over-the-air firmware update: throughput of an update over the update
// channel to the peer host's update target (tests/peers/otafwutarget.py),
// against the same record frames sent as raw L2CAP data on the same channel
// and link (no protocol, no pacing by the state machine). Our com transport
// sits on one emulator controller, the peer on another; bytes per second are
// the image's data bytes. And the state machine alone with an owner that
// takes every packet at once, over images of growing size, which shows what
// taking the records out of the image costs. Needs root, btvirt, socat and
// python3 for the peer benchmarks (they skip otherwise).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "benchpeerhost.h"
#include "benchtransportowner.h"
#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/bttransportserial.h"
#include "btvirt.h"
#include "download/hexrecord.h"
#include "l2cap/transportl2capstate.h"
#include "otafwuprofile/otafwustatemachine.h"
#include "platform/appfolder.h"
#include "platform/waitable.h"
#include "prefs/devicepreset.h"
#include "win32support/eventtrigger.h"

namespace {

using benchpeer::AskPeer;
using benchpeer::JsonNumber;
using benchpeer::StartPeerHost;

DevicePreset_t* UpdatePreset() {
  auto* preset = new DevicePreset_t();
  preset->ApplyOTATemplate();
  preset->SetOTAFWUAckAllRecords(false);
  return preset;
}

// An image of records of 128 bytes at consecutive addresses from 0.
FirmwareImage_t* MakeImage(int32 records) {
  auto* image = new FirmwareImage_t();
  uint8 data[128];
  for (int32 r = 0; r < records; r++) {
    for (int32 i = 0; i < 128; i++) data[i] = (uint8)(r * 7 + i);
    image->AddRecord(new HexRecord_t((uint32)r * 128, 128, data));
  }
  return image;
}

// ---- the state machine alone ----------------------------------------------------------------
class QuickOwner_t : public OTAFWUOwner_t {
 public:
  status_t OTAFWUSendData(int32, const uint8* data, int32 length) override {
    last = data[0];
    bytes += (uint64)length;
    return eSTAT_ok;
  }
  status_t OTAFWUConnectService(const uint8*, bool, const char*) override { return eSTAT_ok; }
  void OTAFWUDisconnectACLLinkOfChannel(int32) override {}
  void OTAFWUReportStatus(uint16, const uint8*, const OTAFWUStatus_t&) override { reports++; }
  uint64 OTAFWUNowUs() override { return now_us += 10; }
  uint8 last = 0;
  uint64 bytes = 0;
  uint64 reports = 0;
  uint64 now_us = 0;
};

void BM_OTAFWUStateMachineRecords(benchmark::State& state) {
  const int32 records = (int32)state.range(0);
  const uint8 address[6] = {1, 2, 3, 4, 5, 6};
  const uint8 ack_download[2] = {cFWU_Initiate_Driver_Download_Ack, 0};
  const uint8 ack_complete[2] = {cFWU_Driver_Download_Complete_Ack, 0};
  const uint8 ack_update[2] = {cFWU_Initiate_Firmware_Update_Ack, 0};
  const uint8 ack_end[2] = {cFWU_Firmware_Update_Complete_Ack, 0};
  bool complete = true;
  for (auto _ : state) {
    state.PauseTiming();
    QuickOwner_t owner;
    FirmwareImage_t* image = MakeImage(records);
    state.ResumeTiming();
    auto* machine = new OTAFWUStateMachine_t(owner, 0, 1, false, address, UpdatePreset(), image, nullptr);
    machine->PacketReceived(ack_download, 2);
    machine->PacketReceived(ack_complete, 2);
    machine->PacketReceived(ack_update, 2);
    while (machine->State() == eFWUS_Send_Records) machine->SetCredits(64);
    machine->PacketReceived(ack_end, 2);
    complete = complete && machine->Completed() && machine->Status() == eSTAT_ok;
    delete machine;
  }
  state.SetItemsProcessed((int64_t)state.iterations() * records);
  state.SetBytesProcessed((int64_t)state.iterations() * records * 128);
  state.counters["complete"] = complete ? 1 : 0;
}
BENCHMARK(BM_OTAFWUStateMachineRecords)->Arg(1024)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond);

// ---- over the air to the peer host ------------------------------------------------------------
class Fixture_t {
 public:
  ~Fixture_t() {
    if (m_a != nullptr) {
      m_a->SetProtocol(TranProtocol_t(eBTTP_idle), nullptr, nullptr);
      m_a->RemoveRegisteredClient();
      m_a->CloseDevice();
      delete m_a;
    }
  }

  bool Start(std::string& why) {
    RegisterL2CAPLayer();
    if (!StartPeerHost("otafwu", cCom, "otafwutarget.py", m_rig, m_control, m_peer, why)) return false;
    const std::string identifier = "com" + std::to_string(cCom) + "@115200";
    m_a = new BTTransportSerial_t(&m_owner, identifier.c_str(), cCom, 115200, true, false);
    m_owner.Serve(m_a);
    if (m_a->OpenStatus() != 0 || m_a->SetProtocol(TranProtocol_t(eBTTP_hci), nullptr, nullptr) != 0) {
      why = "the com transport does not open";
      return false;
    }
    // The state through the transport's own enable, so that the transport
    // hands it its events, data and freed buffers as in the program.
    BTCommandContainer_t enable;
    enable.SetEnableFlag(true);
    enable.AddIntParameter("Accept_Connections", 1, false);
    enable.AddIntParameter("Switch_to_Master_Incoming", 0, false);
    m_a->EnableL2CAP(&enable);
    m_state = static_cast<TransportL2CAPState_t*>(m_a->L2CAPState());
    if (m_state == nullptr) {
      why = "no L2CAP state";
      return false;
    }
    bool open = false;
    // Create_Connection: BD_ADDR, packet types, page scan modes, no clock
    // offset, no role switch.
    uint8 create[16] = {0x05, 0x04, 0x0D, 0, 0, 0, 0, 0, 0, 0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00};
    memcpy(create + 3, m_peer, 6);
    m_a->WriteHCICommandPacket(create, nullptr, false);
    if (!m_owner.PumpUntil([&] { return LinkUp(); }, 10000, 2)) {
      why = "the ACL link does not come up";
      return false;
    }
    m_state->ConnectService(m_peer, false, "OTAFWU", &open);
    if (!m_owner.PumpUntil([&] { return (m_channel = UpdateChannel()) >= 0; }, 10000, 2)) {
      why = "the update channel does not open";
      return false;
    }
    return true;
  }

  bool LinkUp() {
    for (const L2CAPACLInfo_t& link : m_state->State().acl_info)
      if (link.basebandState == L2CAP_ACL_LINK_UP) {
        m_handle = link.connectionHandle;
        return true;
      }
    return false;
  }
  int32 UpdateChannel() {
    for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) {
      const L2CAPChannel_t& channel = m_state->State().l2cap_channel_info.channels[i];
      if (channel.channelState == L2_CHANNEL_OPEN && channel.psmCode == L2CAP_SERVICE_OTAFWU) return i;
    }
    return -1;
  }
  void ResetPeer() { AskPeer(m_control, "{\"op\": \"otafwu\", \"reset\": true}"); }
  uint64 PeerRecordBytes() {
    return JsonNumber(AskPeer(m_control, "{\"op\": \"otafwu_state\", \"memory\": false}"), "record_bytes");
  }
  uint64 PeerCompleted() {
    return JsonNumber(AskPeer(m_control, "{\"op\": \"otafwu_state\", \"memory\": false}"), "completed");
  }

  // One whole update; true when the device completed it.
  bool Update(int32 records) {
    m_state->StartOTAFWU(nullptr, m_handle, UpdatePreset(), MakeImage(records), nullptr);
    if (!m_owner.PumpUntil([&] { return m_state->CountOTAFWUStateMachines() == 0; }, 60000, 2)) return false;
    return PeerCompleted() == 1;
  }
  // The same record frames without the protocol; true when they all arrived.
  bool Raw(int32 records) {
    std::unique_ptr<FirmwareImage_t> image(MakeImage(records));
    uint8 packet[133];
    m_state->EnterEngine();
    L2CAP_SetCurrentLink(L2CAP_FindLinkByHandle(m_handle));
    for (int32 r = 0; r < records; r++) {
      const HexRecord_t* record = image->Record(r);
      uint8 type = 0;
      uint16 offset = 0;
      OTAFWUStateMachine_t::RecordTypeAndOffset(record->Addr(), false, &type, &offset);
      packet[0] = cFWU_Record;
      packet[1] = 131;
      packet[2] = type;
      packet[3] = (uint8)(offset >> 8);
      packet[4] = (uint8)offset;
      memcpy(packet + 5, record->Data(), 128);
      L2CAP_SendData(packet, sizeof packet, m_channel);
    }
    m_state->LeaveEngine();
    const uint64 target = (uint64)records * 128;
    auto last = std::chrono::steady_clock::now();
    uint64 seen = 0;
    while (seen < target) {
      for (int i = 0; i < 20; i++) m_owner.PumpOnce(1);
      const uint64 now = PeerRecordBytes();
      if (now != seen) {
        seen = now;
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last > std::chrono::seconds(5)) {
        return false;
      }
    }
    return true;
  }

 private:
  static constexpr uint8 cCom = 246;
  BenchTransportOwner_t m_owner;
  std::unique_ptr<testenv::BtVirt> m_rig;
  std::string m_control;
  BTTransportSerial_t* m_a = nullptr;
  TransportL2CAPState_t* m_state = nullptr;
  uint8 m_peer[6] = {0};
  uint16 m_handle = 0;
  int32 m_channel = -1;
};

constexpr int32 cRecords = 128;  // 16 KB

void ToPeer(benchmark::State& state, bool update) {
  Fixture_t fixture;
  std::string why;
  if (!fixture.Start(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  bool complete = true;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.ResetPeer();
    state.ResumeTiming();
    complete = (update ? fixture.Update(cRecords) : fixture.Raw(cRecords)) && complete;
  }
  state.SetBytesProcessed((int64_t)state.iterations() * cRecords * 128);
  state.counters["complete"] = complete ? 1 : 0;
}

void BM_OTAFWUUpdateToPeer(benchmark::State& state) { ToPeer(state, true); }
void BM_OTAFWURawL2CAPToPeer(benchmark::State& state) { ToPeer(state, false); }
BENCHMARK(BM_OTAFWUUpdateToPeer)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_OTAFWURawL2CAPToPeer)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
