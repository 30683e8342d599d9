// Throughput of the H4 side of the serial transport:
// - the H4 cutter on a recorded mixed stream (events, ACL, SCO, diagnostics)
//   held in memory, and the same stream through the device I/O engine and the
//   transport core's event handling (target: at least 500 MB/s for the cutter);
// - the serial transport on a pseudo-terminal at 3,000,000 baud receiving ACL
//   data from the far side, once as fast as the terminal goes and once paced
//   at the line rate; counters give MB/s and the bytes lost (target: none).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "benchtransportowner.h"
#include "btclientserver/bttransportserial.h"
#include "btclientserver/h4framing.h"
#include "platform/appfolder.h"
#include "platform/serialport.h"
#include "win32support/debuglog.h"

namespace {

typedef std::vector<uint8> Bytes;

// A stream like the one a controller sends during a throughput test with
// some control traffic: mostly ACL data of several sizes, Number Of
// Completed Packets, Command Complete, an SCO packet, a diagnostics packet.
Bytes RecordedStream() {
  Bytes stream;
  uint32 seed = 12345;
  // The high bits of the generator: its low bits repeat with a short period.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  while (stream.size() < (1u << 20)) {
    const uint32 pick = next() % 16;
    if (pick < 10) {
      const uint16 length = (uint16)(27 + next() % 1000);
      const uint8 header[] = {2, 0x40, 0x20, (uint8)(length & 0xFF), (uint8)(length >> 8)};
      stream.insert(stream.end(), header, header + 5);
      for (uint16 i = 0; i < length; i++) stream.push_back((uint8)next());
    } else if (pick < 13) {
      const uint8 nocp[] = {4, 0x13, 5, 1, 0x40, 0, 1, 0};
      stream.insert(stream.end(), nocp, nocp + sizeof(nocp));
    } else if (pick < 14) {
      const uint8 complete[] = {4, 0x0E, 4, 1, 3, 0x0C, 0};
      stream.insert(stream.end(), complete, complete + sizeof(complete));
    } else if (pick < 15) {
      const uint8 sco[] = {3, 0x01, 0x00, 48};
      stream.insert(stream.end(), sco, sco + sizeof(sco));
      for (int i = 0; i < 48; i++) stream.push_back((uint8)next());
    } else {
      stream.push_back(7);
      stream.push_back(1);
      for (int i = 0; i < 62; i++) stream.push_back((uint8)next());
    }
  }
  return stream;
}

void BM_H4CutRecordedStream(benchmark::State& state) {
  state.SetLabel("target: at least 500 MB/s");
  const Bytes stream = RecordedStream();
  H4Options_t options;
  uint64 packets = 0;
  for (auto _ : state) {
    size_t offset = 0;
    while (offset < stream.size()) {
      H4Cut_t cut;
      const status_t status = H4CutPacket(stream.data() + offset, (int32)(stream.size() - offset), options, cut);
      if (status != 0) break;
      offset += (size_t)cut.length;
      packets++;
    }
    benchmark::DoNotOptimize(offset);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)stream.size());
  state.counters["packets"] = benchmark::Counter((double)packets, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H4CutRecordedStream);

// Takes what a transport reports and counts it.
class CountingOwner_t : public BenchTransportOwner_t {
 public:
  void HCIEventReceived(const char*, const uint8*, const TimeStamp_t&) override { events++; }
  void ACLDataReceived(const char*, const uint8* packet) override {
    const uint16 length = (uint16)(packet[2] | (packet[3] << 8));
    acl_bytes += length;
    if (length >= 4) {
      uint32 sequence;
      memcpy(&sequence, packet + 4, 4);
      if (sequence != next_sequence) lost_packets += sequence > next_sequence ? sequence - next_sequence : 0;
      next_sequence = sequence + 1;
    }
    acl_packets++;
  }
  void TransportReadError(const char*, status_t) override { read_errors++; }

  uint64 events = 0, acl_packets = 0, acl_bytes = 0, lost_packets = 0, read_errors = 0;
  uint32 next_sequence = 0;
};

// The serial transport fed from memory, as the engine reads a line.
class MemorySerial_t : public BTTransportSerial_t {
 public:
  explicit MemorySerial_t(BTTransportOwner_t* owner)
      : BTTransportSerial_t(owner, "com249@3000000", 249, 3000000, true, false) {}
  void Feed(const Bytes* stream) {
    m_stream = stream;
    m_offset = 0;
  }
  status_t SetProtocolForDeviceType(const TranProtocol_t& protocol, const char*, const TranProtocol_t&, bool closing,
                                    BTCommandContainer_t*) override {
    TranProtocol_t stored = protocol;
    stored.SetBaudRate(3000000);
    StoreProtocol(stored);
    Restart(closing);
    return 0;
  }
  bool InitiateRead(uint8* destination, int32 wanted, status_t& status, int32& bytes_read, DeviceIOOverlapped_t&,
                    bool first_byte) override {
    const size_t left = m_stream->size() - m_offset;
    const size_t take = std::min(left, (size_t)(first_byte ? 1 : wanted));
    bytes_read = (int32)take;
    if (take == 0) {
      status = eSTAT_io_pending;
      return false;
    }
    memcpy(destination, m_stream->data() + m_offset, take);
    m_offset += take;
    status = 0;
    return true;
  }
  bool GetReadCompletionStatus(DeviceIOOverlapped_t&, status_t& status, int32& bytes_read) override {
    status = eSTAT_io_pending;
    bytes_read = 0;
    return false;
  }

 private:
  const Bytes* m_stream = nullptr;
  size_t m_offset = 0;
};

std::string ScratchFolder() {
  static std::string folder;
  if (folder.empty()) {
    char templ[] = "/tmp/transport-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return "/tmp";
    folder = templ;
    setenv("HARPWISE_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
    PlatformSetProgramFolderOverride(folder.c_str());
  }
  return folder;
}

void BM_H4EngineRecordedStream(benchmark::State& state) {
  ScratchFolder();
  const Bytes stream = RecordedStream();
  CountingOwner_t owner;
  MemorySerial_t transport(&owner);
  transport.SetProtocol(TranProtocol_t(eBTTP_hci), nullptr, nullptr);
  uint64 before = owner.acl_packets;
  for (auto _ : state) {
    transport.Restart(false);
    transport.Feed(&stream);
    transport.AttemptRead();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)stream.size());
  state.counters["acl_packets"] = benchmark::Counter((double)(owner.acl_packets - before), benchmark::Counter::kIsRate);
  state.counters["read_errors"] = (double)owner.read_errors;
  transport.SetProtocol(TranProtocol_t(eBTTP_idle), nullptr, nullptr);
  transport.RemoveRegisteredClient();
  transport.CloseDevice();
}
BENCHMARK(BM_H4EngineRecordedStream);

// ACL data from the far side of a pseudo-terminal into the serial transport.
// range(0): 0 = as fast as the terminal takes it, 1 = paced at 3,000,000 baud.
void BM_SerialPtyACLReceive(benchmark::State& state) {
  state.SetLabel("target: no bytes lost");
  ScratchFolder();
  const bool paced = state.range(0) != 0;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  const std::string slave = ptsname(master);
  const int keep_open = open(slave.c_str(), O_RDWR | O_NOCTTY);  // the terminal stays while the port reopens
  const uint32 com = 201;
  SetSerialPortMapping(com, slave);
  CountingOwner_t owner;
  BTTransportSerial_t* transport = new BTTransportSerial_t(&owner, "com201@3000000nfc", com, 3000000, false, false);
  if (!success(transport->OpenStatus()) ||
      !success(transport->SetProtocol(TranProtocol_t(eBTTP_hci), nullptr, nullptr))) {
    state.SkipWithError("the serial transport did not open the terminal");
    transport->CloseDevice();
    delete transport;
    close(master);
    return;
  }

  constexpr uint16 cPayload = 1021;  // a DH5-sized ACL packet
  const uint64 line_bytes_per_second = 3000000 / 10;  // 8N1: ten bits a byte
  uint64 sent_packets = 0;
  double seconds = 0;
  for (auto _ : state) {
    const uint64 packets = 2000;
    const uint64 acl_before = owner.acl_packets;
    std::atomic<bool> done{false};
    std::thread sender([&] {
      Bytes packet(5 + cPayload, 0x5A);
      packet[0] = 2;
      packet[1] = 0x40;
      packet[2] = 0x20;
      packet[3] = (uint8)(cPayload & 0xFF);
      packet[4] = (uint8)(cPayload >> 8);
      const auto start = std::chrono::steady_clock::now();
      for (uint64 i = 0; i < packets; i++) {
        const uint32 sequence = (uint32)(sent_packets + i);
        memcpy(packet.data() + 5, &sequence, 4);
        if (paced) {
          const auto due = start + std::chrono::microseconds((i * packet.size() * 1000000) / line_bytes_per_second);
          std::this_thread::sleep_until(due);
        }
        size_t done_bytes = 0;
        while (done_bytes < packet.size()) {
          const ssize_t n = write(master, packet.data() + done_bytes, packet.size() - done_bytes);
          if (n > 0) {
            done_bytes += (size_t)n;
          } else {
            pollfd p = {master, POLLOUT, 0};
            poll(&p, 1, 10);
          }
        }
      }
      done = true;
    });
    const auto start = std::chrono::steady_clock::now();
    Waitable_t* handle = transport->ReadTrigger()->TriggerEvent();
    const auto give_up = start + std::chrono::seconds(60);
    while (owner.acl_packets - acl_before < packets && std::chrono::steady_clock::now() < give_up &&
           owner.read_errors == 0) {
      if (PlatformWaitForSingleObject(handle, 100) == WAIT_OBJECT_0) transport->ReadTrigger()->Triggered();
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender.join();
    sent_packets += packets;
  }
  const double bytes = (double)owner.acl_bytes;
  state.counters["MB/s"] = seconds > 0 ? bytes / seconds / 1e6 : 0;
  state.counters["lost_bytes"] = (double)((sent_packets - owner.acl_packets) * cPayload);
  state.counters["read_errors"] = (double)owner.read_errors;
  transport->RemoveRegisteredClient();
  transport->CloseDevice();
  delete transport;
  close(keep_open);
  close(master);
}
BENCHMARK(BM_SerialPtyACLReceive)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
