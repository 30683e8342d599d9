// The Three-Wire UART link layer:
// - the codec alone: one frame of a 1021-byte payload built (SLIP encoding
//   and CRC), decoded again and its CRC checked (target: at least 300 MB/s of
//   payload);
// - reliable ACL data through the serial transport over a pseudo-terminal
//   with the simulated controller in local loopback, once with H4 and once
//   with Three-Wire (window 7) on the same line: packets and payload bytes
//   per second there and back with a batch's worth always in flight (target:
//   Three-Wire at least 80% of H4's bytes/s), and the same with each batch
//   drained before the next is sent. The simulator is a Python process, so
//   the figures say how fast the pair goes, not the line (a pseudo-terminal
//   has no line rate). The paced pair has the simulator carry the line's
//   bytes both ways no faster than 921,600 baud would (10 bits a byte), so
//   there the framing's own bytes and the window show (target: Three-Wire
//   at least 80% of H4's bytes/s as well). Each also gives this side's own
//   processor time per packet there and back. The simulator runs on the system Python
//   (/usr/bin/python3), without its per-packet journal lines (they cost it
//   more than the packets).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchtransportowner.h"
#include "btclientserver/bttransportserial.h"
#include "btclientserver/sliphandler.h"
#include "platform/appfolder.h"
#include "platform/serialport.h"
#include "platform/waitable.h"
#include "win32support/eventtrigger.h"

namespace {

typedef std::vector<uint8> Bytes;

void BM_ThreeWireCodec(benchmark::State& state) {
  std::mt19937 rng(7);
  Bytes payload(1021);
  for (uint8& b : payload) b = (uint8)rng();
  std::vector<uint8> frame(cSLIP_max_frame + 1);
  std::vector<uint8> decoded(4 + cSLIP_max_payload + 2);
  uint64 bad = 0;
  for (auto _ : state) {
    const int32 n = SLIPHandler_t::BuildFrame(frame.data(), payload.data(), (int32)payload.size(), cSLIP_type_acl, true,
                                              3, 5, true);
    int32 used = 0;
    const int32 d = SLIPHandler_t::DecodeSLIP(frame.data() + 1, n - 2, used, decoded.data(), (int32)decoded.size());
    const uint16 crc = SLIPHandler_t::ms_slip_crc_generator.CRC(decoded.data(), d - 2);
    bad += crc != (uint16)(decoded[(size_t)d - 2] << 8 | decoded[(size_t)d - 1]);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)payload.size());
  state.counters["bad_crc"] = (double)bad;
  state.SetLabel("target: at least 300 MB/s of payload");
}
BENCHMARK(BM_ThreeWireCodec);

class LoopOwner_t : public BenchTransportOwner_t {
 public:
  void HCIEventReceived(const char*, const uint8* event, const TimeStamp_t&) override {
    events++;
    if (event[0] == 0x0E) command_completes++;
  }
  void ACLDataReceived(const char*, const uint8* packet) override {
    acl_packets++;
    acl_bytes += (uint64)(packet[2] | (packet[3] << 8));
  }
  void TransportReadError(const char*, status_t) override { read_errors++; }

  uint64 events = 0, command_completes = 0, acl_packets = 0, acl_bytes = 0, read_errors = 0;
};

std::string Scratch() {
  static std::string folder;
  if (folder.empty()) {
    char templ[] = "/tmp/threewire-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return "/tmp";
    folder = templ;
    setenv("HARPWISE_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
    PlatformSetProgramFolderOverride(folder.c_str());
  }
  return folder;
}

std::string SimulatorScript() { return std::string(HARPWISE_SOURCE_DIR) + "/tools/simvc/simvc.py"; }

// One simulator process on a pseudo-terminal; stopped by its id.
class Simulator_t {
 public:
  bool Start(const std::string& link, bool three_wire, uint32 line_pace = 0) {
    m_journal = link + ".journal";
    unlink(m_journal.c_str());
    m_pid = fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      std::vector<std::string> args = {"/usr/bin/python3", "-B",        SimulatorScript(),     "--pty",  link,
                                       "--journal",        "/dev/null", "--no-packet-journal", "--baud", "921600"};
      if (three_wire) args.push_back("--three-wire");
      if (line_pace != 0) {
        args.push_back("--line-pace");
        args.push_back(std::to_string(line_pace));
      }
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv("/usr/bin/python3", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 500; i++) {
      struct stat st;
      if (lstat(link.c_str(), &st) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~Simulator_t() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }

 private:
  pid_t m_pid = -1;
  std::string m_journal;
};

void LoopbackACL(benchmark::State& state, bool three_wire, bool steady, uint32 line_pace = 0) {
  const std::string folder = Scratch();
  const std::string link = folder + (three_wire ? "/sim3w" : "/simh4") + (line_pace != 0 ? "paced" : "");
  Simulator_t sim;
  if (access("/usr/bin/python3", X_OK) != 0 || !sim.Start(link, three_wire, line_pace)) {
    state.SkipWithError("the simulated controller does not start");
    return;
  }
  const uint32 port = three_wire ? 241 : 242;
  SetSerialPortMapping(port, link);
  LoopOwner_t owner;
  const std::string identifier = "com" + std::to_string(port) + (three_wire ? "@921600slip" : "@921600nfc");
  BTTransportSerial_t* transport =
      new BTTransportSerial_t(&owner, identifier.c_str(), (uint8)port, 921600, false, three_wire);
  owner.Serve(transport);
  bool ready = transport->OpenStatus() == 0 && transport->SetProtocol(TranProtocol_t(eBTTP_hci), nullptr, nullptr) == 0;
  if (ready && three_wire)
    ready = owner.PumpUntil([&] { return transport->SlipLayer()->State() == SLIPHandler_t::eLS_active; }, 10000);
  if (ready) {
    const uint8 loopback[] = {0x02, 0x18, 0x01, 0x01};
    transport->WriteHCICommandPacket(loopback, nullptr, false);
    ready = owner.PumpUntil([&] { return owner.command_completes > 0; }, 10000);
  }
  if (!ready) {
    state.SkipWithError("the line does not come up");
  } else {
    const int32 kBatch = 200;
    const int32 kData = 200;
    uint64 queued = 0;
    auto queue_one = [&] {
      TransportWriteRequest_t* write = transport->AllocateWriteRequest(
          1 + 4 + kData, (uint16)(cBDC_acl_data | cBDC_tx | cBDC_includes_uart_tran_header), nullptr);
      uint8* p = write->Data();
      p[0] = 2;
      p[1] = 0x01;
      p[2] = 0x20;
      p[3] = (uint8)kData;
      p[4] = 0;
      memset(p + 5, 0x5A, kData);
      transport->WriteACLPacket(write);
      queued++;
    };
    // Steady: a sender that keeps the line busy, a batch's worth of packets
    // in flight at all times, a new one queued for each that came back
    // (from the pump, not from inside the transport's delivery). Drained: a
    // batch is sent and all of it awaited before the next; that times the
    // line draining after every batch as well, and with Three-Wire the last
    // frames' acknowledgements then wait for the timer, as nothing else is
    // left to carry them.
    auto top_up = [&] {
      if (!steady && queued > owner.acl_packets) return;
      while (queued < owner.acl_packets + kBatch) queue_one();
    };
    top_up();
    // This side's own processor time per packet there and back: where the
    // pair's rate is the simulator's round trip, this says what the link
    // layer itself costs beside H4.
    timespec cpu_start{}, cpu_end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
    for (auto _ : state) {
      const uint64 target = owner.acl_packets + kBatch;
      if (!owner.PumpUntil(
              [&] {
                top_up();
                return owner.acl_packets >= target;
              },
              60000)) {
        state.SkipWithError("packets were lost");
        break;
      }
    }
    if (!owner.PumpUntil([&] { return owner.acl_packets >= queued; }, 60000)) state.SkipWithError("packets were lost");
    state.SetItemsProcessed((int64_t)state.iterations() * kBatch);
    state.SetBytesProcessed((int64_t)state.iterations() * kBatch * kData);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
    state.counters["read_errors"] = (double)owner.read_errors;
    const double cpu_us =
        (double)(cpu_end.tv_sec - cpu_start.tv_sec) * 1e6 + (double)(cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e3;
    if (owner.acl_packets > 0) state.counters["host_cpu_us_per_packet"] = cpu_us / (double)owner.acl_packets;
  }
  transport->SetProtocol(TranProtocol_t(eBTTP_idle), nullptr, nullptr);
  transport->RemoveRegisteredClient();
  transport->CloseDevice();
  delete transport;
}

void BM_LoopbackACL_H4(benchmark::State& state) { LoopbackACL(state, false, true); }
void BM_LoopbackACL_ThreeWire(benchmark::State& state) {
  state.SetLabel("target: bytes/s at least 80% of H4's");
  LoopbackACL(state, true, true);
}
void BM_LoopbackACLDrained_H4(benchmark::State& state) { LoopbackACL(state, false, false); }
void BM_LoopbackACLDrained_ThreeWire(benchmark::State& state) { LoopbackACL(state, true, false); }
void BM_LoopbackACLPaced_H4(benchmark::State& state) { LoopbackACL(state, false, true, 921600); }
void BM_LoopbackACLPaced_ThreeWire(benchmark::State& state) { LoopbackACL(state, true, true, 921600); }
BENCHMARK(BM_LoopbackACL_H4)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_LoopbackACL_ThreeWire)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_LoopbackACLDrained_H4)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LoopbackACLDrained_ThreeWire)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LoopbackACLPaced_H4)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_LoopbackACLPaced_ThreeWire)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
