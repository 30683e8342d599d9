// L2CAP data throughput over a channel to the peer host (tests/peers), against
// raw ACL on the same link: our com transport on one emulator controller, the
// peer host on another. A creates the ACL link, the transport's L2CAP state
// opens a HID interrupt channel, then each round sends 32 packets of 1016
// payload bytes through the engine (cut into the controller's 192-byte
// buffers and paced by its credits), or the same packets as raw ACL data on
// the same handle and credit path. Bytes per second of payload that the peer
// received. Target: the L2CAP path at least 90% of the raw path. Needs root,
// btvirt, socat and python3 (the benchmark skips otherwise).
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
#include "btclientserver/bttransportserial.h"
#include "btvirt.h"
#include "l2cap/transportl2capstate.h"
#include "platform/appfolder.h"
#include "platform/waitable.h"
#include "win32support/eventtrigger.h"

namespace {

using benchpeer::AskPeer;
using benchpeer::JsonNumber;
using benchpeer::StartPeerHost;

typedef std::vector<uint8> Bytes;

class L2CAPOwner_t : public BenchTransportOwner_t {
 public:
  void HCIEventReceived(const char*, const uint8* event, const TimeStamp_t&) override {
    events.emplace_back(event, event + 2 + event[1]);
    if (state != nullptr && event[0] == 0x03 && event[1] >= 11 && event[11] == 1)
      state->HandleConnectionComplete((uint16)((event[3] | (event[4] << 8)) & 0x0FFF), event + 5, event[2] == 0);
  }
  void ACLDataReceived(const char*, const uint8* packet) override {
    if (state != nullptr) state->HandleACLDataReceived(packet);
  }
  // In waits of 2 ms: the channel's signalling goes back and forth quickly.
  template <typename Condition>
  bool PumpUntil(Condition condition, int limit_ms) {
    return BenchTransportOwner_t::PumpUntil(condition, limit_ms, 2);
  }

  std::vector<Bytes> events;
  TransportL2CAPState_t* state = nullptr;
};

class Fixture_t {
 public:
  ~Fixture_t() {
    if (m_state != nullptr) {
      m_owner.state = nullptr;
      delete m_state;
    }
    if (m_a != nullptr) {
      m_a->SetProtocol(TranProtocol_t(eBTTP_idle), nullptr, nullptr);
      m_a->RemoveRegisteredClient();
      m_a->CloseDevice();
      delete m_a;
    }
  }

  bool Start(std::string& why) {
    uint8 peer_addr[6];
    if (!StartPeerHost("l2cap", cCom, "l2cappeer.py", m_rig, m_control, peer_addr, why)) return false;
    const std::string identifier = "com" + std::to_string(cCom) + "@115200";
    m_a = new BTTransportSerial_t(&m_owner, identifier.c_str(), cCom, 115200, true, false);
    m_owner.Serve(m_a);
    if (m_a->OpenStatus() != 0 || m_a->SetProtocol(TranProtocol_t(eBTTP_hci), nullptr, nullptr) != 0) {
      why = "the com transport does not open";
      return false;
    }
    m_state = new TransportL2CAPState_t(m_a);
    m_owner.state = m_state;
    Bytes create = {0x05, 0x04, 0x0D};
    create.reserve(create.size() + 6 + 7);
    create.insert(create.end(), peer_addr, peer_addr + 6);
    create.insert(create.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00});
    m_a->WriteHCICommandPacket(create.data(), nullptr, false);
    if (!m_owner.PumpUntil([&] { return L2CAPLinkUp(); }, 10000)) {
      why = "the ACL link does not come up";
      return false;
    }
    bool open = false;
    m_state->ConnectService(peer_addr, false, "HID", &open);
    if (!m_owner.PumpUntil([&] { return (m_channel = OpenInterruptChannel()) >= 0; }, 10000)) {
      why = "the HID channels do not open";
      return false;
    }
    return true;
  }

  bool L2CAPLinkUp() {
    for (const L2CAPACLInfo_t& link : m_state->State().acl_info)
      if (link.basebandState == L2CAP_ACL_LINK_UP) {
        m_handle = link.connectionHandle;
        return true;
      }
    return false;
  }
  int32 OpenInterruptChannel() {
    for (int32 i = 0; i < L2CAP_MAX_CHANNELS; i++) {
      const L2CAPChannel_t& channel = m_state->State().l2cap_channel_info.channels[i];
      if (channel.channelState == L2_CHANNEL_OPEN && channel.psmCode == L2CAP_SERVICE_HID_INTERRUPT) return i;
    }
    return -1;
  }
  uint64 PeerBytes() { return JsonNumber(AskPeer(m_control, "{\"op\": \"info\"}"), "rx_data_bytes"); }
  // Pumps until the peer holds target bytes or 5 s pass without progress.
  bool WaitForPeer(uint64 target) {
    auto last = std::chrono::steady_clock::now();
    uint64 seen = PeerBytes();
    while (seen < target) {
      for (int i = 0; i < 20; i++) m_owner.PumpOnce(1);
      const uint64 now = PeerBytes();
      if (now != seen) {
        seen = now;
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last > std::chrono::seconds(5)) {
        return false;
      }
    }
    return true;
  }
  void SendL2CAP(const Bytes& payload) {
    m_state->EnterEngine();
    L2CAP_SetCurrentLink(L2CAP_FindLinkByHandle(m_handle));
    L2CAP_SendData(payload.data(), (int32)payload.size(), m_channel);
    m_state->LeaveEngine();
  }
  void SendRaw(const Bytes& payload) {
    // The same basic header the engine writes, on the channel's remote CID.
    const uint16 cid = m_state->State().l2cap_channel_info.channels[m_channel].remoteCID;
    Bytes packet = {(uint8)payload.size(), (uint8)(payload.size() >> 8), (uint8)cid, (uint8)(cid >> 8)};
    packet.reserve(packet.size() + payload.size());
    packet.insert(packet.end(), payload.begin(), payload.end());
    m_a->SendInternalACLData(packet.data(), (int32)packet.size(), m_handle, 0x20, 0, 1, "benchmark", false);
  }

 private:
  static constexpr uint8 cCom = 247;
  L2CAPOwner_t m_owner;
  std::unique_ptr<testenv::BtVirt> m_rig;
  std::string m_control;
  BTTransportSerial_t* m_a = nullptr;
  TransportL2CAPState_t* m_state = nullptr;
  uint16 m_handle = 0;
  int32 m_channel = -1;
};

constexpr int32 cPackets = 32;
constexpr int32 cPayload = 1016;

void Throughput(benchmark::State& state, bool l2cap) {
  Fixture_t fixture;
  std::string why;
  if (!fixture.Start(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  Bytes payload((size_t)cPayload);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8)(i * 13 + 1);
  uint64 target = fixture.PeerBytes();
  bool complete = true;
  for (auto _ : state) {
    for (int32 i = 0; i < cPackets; i++) l2cap ? fixture.SendL2CAP(payload) : fixture.SendRaw(payload);
    target += (uint64)cPackets * cPayload;
    complete = fixture.WaitForPeer(target) && complete;
  }
  state.SetBytesProcessed((int64_t)state.iterations() * cPackets * cPayload);
  state.counters["complete"] = complete ? 1 : 0;
}

void BM_L2CAPChannelToPeer(benchmark::State& state) { Throughput(state, true); }
void BM_L2CAPRawACLToPeer(benchmark::State& state) { Throughput(state, false); }
BENCHMARK(BM_L2CAPChannelToPeer)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_L2CAPRawACLToPeer)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
