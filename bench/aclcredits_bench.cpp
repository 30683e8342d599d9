// ACL data between two controllers of the controller emulator, each behind a
// pseudo-terminal bridge on a com transport, A connected to B:
// - through the write-credit path: one send of the data, cut to the
//   controller's buffers and paced by the credits that its Number Of
//   Completed Packets events return;
// - the same fragments written as raw ACL packets straight to the transport,
//   without waiting for credits.
// Packets and payload bytes per second arriving on B (target: the credit path
// at least 90% of the raw path's packets/s). The emulator gives 192-byte
// buffers and a single credit, so with its own count (credits:0) the credit
// path waits a whole round trip through both bridges for each fragment; with
// credits:N the transport is told of N buffers (a later Read_Buffer_Size
// answer, as a controller with more buffers gives; the emulator does not hold
// a host to its count and completes every packet), so that fragments are in
// flight together and the figure shows what the credit path itself costs.
// "lost" counts fragments that never arrived. Needs root, btvirt and socat
// (the benchmark skips otherwise).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "benchtransportowner.h"
#include "btclientserver/bttransportserial.h"
#include "btvirt.h"
#include "platform/appfolder.h"
#include "platform/waitable.h"
#include "win32support/eventtrigger.h"

namespace testenv {
void SetDir(const std::string& dir);
}

namespace {

typedef std::vector<uint8> Bytes;

class PairOwner_t : public BenchTransportOwner_t {
 public:
  void HCIEventReceived(const char* identifier, const uint8* event, const TimeStamp_t&) override {
    events.push_back({identifier, Bytes(event, event + 2 + event[1])});
  }
  void ACLDataReceived(const char* identifier, const uint8* packet) override {
    if (receiver != identifier) return;
    acl_packets++;
    acl_bytes += (uint64)(packet[2] | (packet[3] << 8));
  }
  void TransportReadError(const char*, status_t) override { read_errors++; }
  void TransportWriteError(const char*, status_t, const TimeStamp_t&) override { write_errors++; }

  // The first event of that code on that transport from index from on.
  const Bytes* FindEvent(const std::string& identifier, uint8 code, size_t from) const {
    for (size_t i = from; i < events.size(); i++)
      if (events[i].first == identifier && events[i].second[0] == code) return &events[i].second;
    return nullptr;
  }

  std::vector<std::pair<std::string, Bytes>> events;
  std::string receiver;
  uint64 acl_packets = 0, acl_bytes = 0, read_errors = 0, write_errors = 0;
};

void PrepareFolders() {
  static bool done = false;
  if (done) return;
  done = true;
  char templ[] = "/tmp/aclcredits-bench-XXXXXX";
  const std::string folder = mkdtemp(templ) != nullptr ? std::string(templ) : std::string("/tmp");
  testenv::SetDir(folder);
  // The three-wire benchmark of this program may have set the store up first.
  if (getenv("HARPWISE_REGISTRY_DIR") == nullptr) {
    setenv("HARPWISE_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
    PlatformSetProgramFolderOverride(folder.c_str());
  }
}

// Two emulated controllers on com transports, connected to each other.
class LinkedPair_t {
 public:
  ~LinkedPair_t() {
    for (BTTransportSerial_t* transport : {m_a, m_b}) {
      if (transport == nullptr) continue;
      transport->SetProtocol(TranProtocol_t(eBTTP_idle), nullptr, nullptr);
      transport->RemoveRegisteredClient();
      transport->CloseDevice();
      delete transport;
    }
  }

  bool Start(std::string& why) {
    PrepareFolders();
    m_rig.reset(new testenv::BtVirt());
    if (!m_rig->Start(&why)) return false;
    if (m_rig->BridgeToPty(cComA).empty() || m_rig->BridgeToPty(cComB).empty()) {
      why = "no pseudo-terminal bridge: " + m_rig->Log();
      return false;
    }
    m_a = Open(cComA);
    m_b = Open(cComB);
    if (m_a == nullptr || m_b == nullptr) {
      why = "a com transport does not open";
      return false;
    }
    owner.receiver = m_b->Identifier();
    if (Command(m_a, {0x03, 0x0C, 0x00}) == nullptr || Command(m_b, {0x03, 0x0C, 0x00}) == nullptr) {
      why = "Reset is not answered";
      return false;
    }
    const Bytes* scan = Command(m_b, {0x1A, 0x0C, 0x01, 0x03});
    const Bytes* address = Command(m_b, {0x09, 0x10, 0x00});
    if (scan == nullptr || address == nullptr || address->size() != 12) {
      why = "B does not scan or has no address";
      return false;
    }
    Bytes create = {0x05, 0x04, 0x0D};
    create.insert(create.end(), address->begin() + 6, address->end());
    create.insert(create.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00});
    const size_t mark = owner.events.size();
    m_a->WriteHCICommandPacket(create.data(), nullptr, false);
    const Bytes* request = nullptr;
    owner.PumpUntil([&] { return (request = owner.FindEvent(m_b->Identifier(), 0x04, mark)) != nullptr; }, 10000);
    if (request == nullptr || request->size() < 8) {
      why = "no Connection Request on B";
      return false;
    }
    Bytes accept = {0x09, 0x04, 0x07};
    accept.insert(accept.end(), request->begin() + 2, request->begin() + 8);
    accept.push_back(0x01);
    m_b->WriteHCICommandPacket(accept.data(), nullptr, false);
    const Bytes* complete_a = nullptr;
    const Bytes* complete_b = nullptr;
    owner.PumpUntil(
        [&] {
          complete_a = owner.FindEvent(m_a->Identifier(), 0x03, mark);
          complete_b = owner.FindEvent(m_b->Identifier(), 0x03, mark);
          return complete_a != nullptr && complete_b != nullptr;
        },
        10000);
    if (complete_a == nullptr || complete_b == nullptr || (*complete_a)[2] != 0 || (*complete_b)[2] != 0) {
      why = "the link does not come up";
      return false;
    }
    m_handle = (uint16)(((*complete_a)[3] | ((*complete_a)[4] << 8)) & 0x0FFF);
    // The first send asks the buffer size; from then on the size is known.
    const Bytes data = Data(1);
    const uint64 before = owner.acl_packets;
    if (m_a->SendInternalACLData(data.data(), (int32)data.size(), m_handle, 0x20, 0, 1, "benchmark", false) != 0 ||
        !owner.PumpUntil([&] { return owner.acl_packets > before; }, 10000) || m_a->ACLBufferSize() == 0) {
      why = "ACL data does not reach B";
      return false;
    }
    return true;
  }

  // Bytes that fill count of A's buffers.
  Bytes Data(int32 count) const {
    const int32 size = m_a != nullptr && m_a->ACLBufferSize() != 0 ? m_a->ACLBufferSize() : 192;
    Bytes data((size_t)(size * count));
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8)(i * 7 + 3);
    return data;
  }
  // Pumps until B holds target packets; stops once nothing arrived for
  // quiet_ms. The packets still missing.
  uint64 WaitForB(uint64 target, int quiet_ms) {
    uint64 seen = owner.acl_packets;
    auto last = std::chrono::steady_clock::now();
    while (owner.acl_packets < target) {
      owner.PumpOnce(5);
      if (owner.acl_packets != seen) {
        seen = owner.acl_packets;
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(quiet_ms)) {
        break;
      }
    }
    return owner.acl_packets < target ? target - owner.acl_packets : 0;
  }

  BTTransportSerial_t* A() const { return m_a; }
  uint16 Handle() const { return m_handle; }
  PairOwner_t owner;

 private:
  static constexpr uint8 cComA = 245;
  static constexpr uint8 cComB = 246;

  BTTransportSerial_t* Open(uint8 com) {
    const std::string identifier = "com" + std::to_string(com) + "@115200";
    BTTransportSerial_t* transport = new BTTransportSerial_t(&owner, identifier.c_str(), com, 115200, true, false);
    owner.Serve(transport);
    if (transport->OpenStatus() != 0 || transport->SetProtocol(TranProtocol_t(eBTTP_hci), nullptr, nullptr) != 0) {
      delete transport;
      return nullptr;
    }
    return transport;
  }
  // Writes the command (opcode and parameters) and waits for its Command
  // Complete on that transport.
  const Bytes* Command(BTTransportSerial_t* transport, const Bytes& command) {
    const size_t mark = owner.events.size();
    transport->WriteHCICommandPacket(command.data(), nullptr, false);
    const Bytes* found = nullptr;
    owner.PumpUntil(
        [&] {
          for (size_t i = mark; i < owner.events.size(); i++) {
            const Bytes& e = owner.events[i].second;
            if (owner.events[i].first == transport->Identifier() && e[0] == 0x0E && e.size() >= 5 &&
                e[3] == command[0] && e[4] == command[1]) {
              found = &e;
              return true;
            }
          }
          return false;
        },
        10000);
    return found;
  }

  std::unique_ptr<testenv::BtVirt> m_rig;
  BTTransportSerial_t* m_a = nullptr;
  BTTransportSerial_t* m_b = nullptr;
  uint16 m_handle = 0;
};

constexpr int32 cFragments = 64;

void ACLPath(benchmark::State& state, bool credits) {
  LinkedPair_t pair;
  std::string why;
  if (!pair.Start(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  BTTransportSerial_t* a = pair.A();
  const uint16 handle = pair.Handle();
  if (credits && state.range(0) > 0) a->ReadBufferSizeCompleted(a->ACLBufferSize(), (uint16)state.range(0));
  const Bytes data = pair.Data(cFragments);
  const int32 size = a->ACLBufferSize();
  uint64 lost = 0;
  for (auto _ : state) {
    const uint64 target = pair.owner.acl_packets + cFragments;
    if (credits) {
      a->SendInternalACLData(data.data(), (int32)data.size(), handle, 0x20, 0, 1, "benchmark", false);
    } else {
      for (int32 i = 0; i < cFragments; i++) {
        TransportWriteRequest_t* write = a->AllocateWriteRequest(
            1 + 4 + size, (uint16)(cBDC_acl_data | cBDC_tx | cBDC_includes_uart_tran_header), nullptr);
        uint8* p = write->Data();
        p[0] = 2;
        p[1] = (uint8)(handle & 0xFF);
        p[2] = (uint8)((handle >> 8) | (i == 0 ? 0x20 : 0x10));
        p[3] = (uint8)(size & 0xFF);
        p[4] = (uint8)(size >> 8);
        memcpy(p + 5, data.data() + (size_t)(i * size), (size_t)size);
        a->WriteACLPacket(write);
      }
    }
    lost += pair.WaitForB(target, 2000);
    // What B lost never comes: the next round counts from what is there.
    pair.owner.acl_packets = target;
  }
  state.SetItemsProcessed((int64_t)state.iterations() * cFragments);
  state.SetBytesProcessed((int64_t)state.iterations() * cFragments * size);
  state.counters["lost"] = (double)lost;
  state.counters["read_errors"] = (double)pair.owner.read_errors;
  state.counters["credits"] = (double)a->BRCredits().MaxCredits();
}

void BM_ACLCreditPath(benchmark::State& state) {
  state.SetLabel("target: packets/s at least 90% of the raw path's");
  ACLPath(state, true);
}
void BM_ACLRawPath(benchmark::State& state) { ACLPath(state, false); }
BENCHMARK(BM_ACLCreditPath)
    ->ArgName("credits")
    ->Arg(0)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40)
    ->UseRealTime();
BENCHMARK(BM_ACLRawPath)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

}  // namespace
