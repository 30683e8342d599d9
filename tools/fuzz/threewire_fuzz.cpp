// libFuzzer target for the Three-Wire UART frame parser: arbitrary line bytes
// cut the way the device I/O engine does (each read asks for what the parser
// says it still needs), on a link that the first input byte either leaves
// unsynchronised or brings to active first. Link messages found in the input
// drive establishment, acknowledgements free the window. No input may
// crash, leak, read outside its bytes or raise an assertion.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "btclientserver/bttransport.h"
#include "btclientserver/sliphandler.h"
#include "fuzzowner.h"
#include "fuzzsupport.h"

namespace {

// Frames the layer writes are checked for their delimiters and dropped.
class FuzzHost_t : public SLIPLinkHost_t {
 public:
  BTTransportOwner_t* SlipOwner() override { return &m_owner; }
  const char* SlipIdentifier() override { return "com249@115200slip"; }
  TransportWriteRequest_t* SlipAllocateWrite(int32 size, uint16 context, BTCommandContainer_t* command) override {
    TransportWriteRequest_t* request = m_owner.m_pool.Allocate(size);
    request->Init(size, context, command);
    return request;
  }
  void SlipQueueWrite(TransportWriteRequest_t* request) override {
    if (request->Size() < 2 || request->Data()[0] != 0xC0 || request->Data()[request->Size() - 1] != 0xC0) abort();
    if (m_layer != nullptr) m_layer->RefreshAck(request);
    m_owner.m_pool.Release(request);
  }
  void SlipReleaseWrite(TransportWriteRequest_t* request) override { m_owner.m_pool.Release(request); }
  int32 SlipQueuedWrites() override { return 0; }
  bool SlipWriteInProgress() override { return false; }
  void SlipWriteDirect(const uint8*, int32) override {}
  bool SlipHCIProtocol() override { return m_hci; }
  status_t SlipDeliver(uint8 type, const uint8* payload, int32 length) override {
    m_owner.Touch(payload, length);
    if (type == cSLIP_type_event && length != payload[1] + 2) abort();
    return 0;
  }

  fuzz::TouchingOwner_t m_owner;
  SLIPHandler_t* m_layer = nullptr;
  bool m_hci = true;
};

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::QuietRun();
}

void Feed(SLIPHandler_t& layer, const uint8* bytes, size_t size) {
  std::vector<uint8> buffer;
  size_t at = 0;
  int32 wanted = 1;
  for (int rounds = 0; rounds < 100000; rounds++) {
    // Bring in what the parser asked for, as far as the input goes.
    while ((int32)buffer.size() < wanted && at < size) buffer.push_back(bytes[at++]);
    int32 used = 0;
    const status_t status = layer.ParseReceivedBytes(buffer.data(), (int32)buffer.size(), used);
    if (used < 0 || used > (int32)buffer.size()) abort();
    if (status > 0) {
      if (status <= (status_t)buffer.size()) abort();
      if (at >= size) return;
      wanted = status;
      continue;
    }
    if (used == 0) return;
    buffer.erase(buffer.begin(), buffer.begin() + used);
    wanted = buffer.empty() ? 1 : (int32)buffer.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size == 0 || size > 16384) return 0;
  FuzzHost_t host;
  host.m_hci = (data[0] & 2) == 0;
  SLIPHandler_t* layer = new SLIPHandler_t(&host, 115200, nullptr);
  host.m_layer = layer;
  if (data[0] & 1) {
    uint8 frame[cSLIP_max_frame + 1];
    const uint8 sync[] = {0x01, 0x7E}, response[] = {0x02, 0x7D}, config[] = {0x04, 0x7B, 0x1F};
    int32 n = SLIPHandler_t::BuildFrame(frame, sync, 2, cSLIP_type_link, false, 0, 0, false);
    Feed(*layer, frame, (size_t)n);
    n = SLIPHandler_t::BuildFrame(frame, response, 2, cSLIP_type_link, false, 0, 0, false);
    Feed(*layer, frame, (size_t)n);
    n = SLIPHandler_t::BuildFrame(frame, config, 3, cSLIP_type_link, false, 0, 0, false);
    Feed(*layer, frame, (size_t)n);
    const uint8 reset[] = {0x03, 0x0C, 0x00};
    for (int i = 0; i < 9; i++) layer->SendHCICommand(reset, 3, nullptr);
  }
  Feed(*layer, data + 1, size - 1);
  // The codec on its own: what encodes decodes back.
  std::vector<uint8> encoded((size - 1) * 2 + 1);
  const int32 e = SLIPHandler_t::EncodeSLIP(data + 1, (int32)(size - 1), encoded.data());
  std::vector<uint8> decoded(size);
  int32 consumed = 0;
  if (SLIPHandler_t::DecodeSLIP(encoded.data(), e, consumed, decoded.data(), (int32)size) != (int32)(size - 1) ||
      consumed != e || memcmp(decoded.data(), data + 1, size - 1) != 0)
    abort();
  layer->ResetLink();
  host.m_layer = nullptr;
  delete layer;
  return 0;
}
