// libFuzzer target for the H4 parser: arbitrary byte streams cut by the
// serial transport's H4 framing through the device I/O engine, the way the
// bytes of a serial line arrive (each read asks for what the packet still
// needs). The first input byte picks the line's features and protocol. Every
// packet cut goes through the transport core's event handling. No input may
// crash, leak, read outside its bytes or raise an assertion.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "btclientserver/bttransportserial.h"
#include "btclientserver/h4framing.h"
#include "fuzzowner.h"
#include "fuzzsupport.h"

namespace {

// The serial transport with its line replaced by the fuzz input.
class FuzzSerial_t : public BTTransportSerial_t {
 public:
  explicit FuzzSerial_t(fuzz::TouchingOwner_t* owner)
      : BTTransportSerial_t(owner, "com249@115200", 249, 115200, true, false) {}

  void Feed(const uint8* bytes, size_t size) {
    m_input = bytes;
    m_left = size;
  }
  size_t Left() const { return m_left; }

  status_t SetProtocolForDeviceType(const TranProtocol_t& protocol, const char* features,
                                    const TranProtocol_t& previous, bool closing,
                                    BTCommandContainer_t* request) override {
    TranProtocol_t stored = protocol;
    if (stored.BaudRate() == 0) stored.SetBaudRate(115200);
    StoreProtocol(stored);
    Restart(closing);
    return features != nullptr ? ParseFeatures(features) : 0;
  }
  bool InitiateRead(uint8* destination, int32 wanted, status_t& status, int32& bytes_read,
                    DeviceIOOverlapped_t& overlapped, bool first_byte) override {
    bytes_read = 0;
    const size_t n = first_byte ? 1 : (size_t)wanted;
    if (m_left == 0) {
      status = eSTAT_io_pending;
      return false;
    }
    const size_t take = n < m_left ? n : m_left;
    memcpy(destination, m_input, take);
    m_input += take;
    m_left -= take;
    bytes_read = (int32)take;
    status = 0;
    return true;
  }
  bool GetReadCompletionStatus(DeviceIOOverlapped_t& overlapped, status_t& status, int32& bytes_read) override {
    status = eSTAT_io_pending;
    bytes_read = 0;
    return false;
  }
  bool InitiateWrite(const uint8* bytes, int32 count, status_t& status, int32& written, DeviceIOOverlapped_t&,
                     uint16) override {
    written = count;
    status = 0;
    return true;
  }

 private:
  const uint8* m_input = nullptr;
  size_t m_left = 0;
};

fuzz::TouchingOwner_t* g_owner = nullptr;
FuzzSerial_t* g_plain = nullptr;
FuzzSerial_t* g_featured = nullptr;

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::QuietRun();
  const std::string scratch = fuzz::MakeScratchFolder("h4parser");
  if (scratch.empty()) abort();
  // The registry folder never exists (nothing is stored), and the debug log
  // file stays open after its name is gone: the run leaves nothing behind,
  // however it ends.
  setenv("HARPWISE_REGISTRY_DIR", (scratch + "/registry").c_str(), 1);
  PlatformSetProgramFolderOverride(scratch.c_str());
  SetDebugLogFile((scratch + "/debug.txt").c_str(), true);
  LogDebugMessage("h4parser fuzzing\n");
  unlink((scratch + "/debug.txt").c_str());
  rmdir(scratch.c_str());
  g_owner = new fuzz::TouchingOwner_t();
  g_plain = new FuzzSerial_t(g_owner);
  g_featured = new FuzzSerial_t(g_owner);
  if (!success(g_featured->ParseFeatures("NokByteFlow, NokTestMode"))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size == 0 || size > 8192) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> stream(data + 1, data + size);
  stream.shrink_to_fit();

  // The framing on its own, over every prefix length of the stream.
  H4Options_t options;
  options.byte_flow = (mode & 1) != 0;
  options.test_mode = (mode & 2) != 0;
  H4Cut_t cut;
  for (size_t n = 0; n <= stream.size() && n < 80; n++) {
    const status_t status = H4CutPacket(stream.data(), (int32)n, options, cut);
    if (status > 0 && status <= (status_t)n) abort();
    if (status == 0 && (cut.length <= 0 || cut.length > (int32)n || cut.packet_length + 1 > cut.length)) abort();
  }

  // The whole road: engine, framing, event handling.
  FuzzSerial_t* transport = (mode & 1) ? g_featured : g_plain;
  g_owner->m_recover = (mode & 4) != 0;
  transport->EnableRawByteMode((mode & 8) != 0);
  const TranProtocol_t protocol((mode & 16) ? eBTTP_download : eBTTP_hci);
  transport->SetProtocol(TranProtocol_t(eBTTP_idle), nullptr, nullptr);
  transport->SetProtocol(protocol, nullptr, nullptr);
  transport->Feed(stream.data(), stream.size());
  // Reading stops on a framing error or when an event ends the protocol;
  // start it again until the input is used up.
  for (int rounds = 0; transport->Left() > 0 && rounds < 10000; rounds++) {
    const size_t before = transport->Left();
    if (transport->Protocol().Protocol() != protocol.Protocol() || !transport->WaitingForRead())
      transport->SetProtocol(protocol, nullptr, nullptr);
    transport->AttemptRead();
    if (transport->Left() == before) break;
  }
  // Writes queued by the input's consequences go out.
  transport->AttemptWrite();
  return 0;
}
