// libFuzzer target for the L2CAP engine's receive path: the input is cut into
// ACL packets (one control byte with the packet-boundary bits and a link
// choice, one length byte, that many data bytes) that go into two links and
// are processed as the transport does. Channels are opened both ways first so
// that configuration and data reach open channels too. Every packet is copied
// into a buffer of exactly its size; no input may crash, read out of bounds,
// send a malformed packet or raise an assertion.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "l2cap/l2capengine.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"

namespace {

void AbortOnAssertion(const char*, const char*, int) { abort(); }

class Owner_t : public L2CAPEngineOwner_t {
 public:
  L2CAPEngineState_t state{};
  uint32 now_ms = 0;
  L2CAPEngineState_t& EngineState() override { return state; }
  void L2CAP_LowerSendACL(const uint8* packet, int32 length, uint16 handle) override {
    // What goes out is a whole basic-mode packet within the transmit area.
    if (length < 4 || length > 4 + L2CAP_MAX_TX_PAYLOAD || ReadUINT16LittleEndian(packet) + 4 != length ||
        handle > 0x0FFF)
      abort();
  }
  void L2CAP_LowerCreateConnection(const uint8*, uint16, uint8, uint8, uint16) override {}
  void L2CAP_StartTimer(bool extended, int32 channel) override {
    state.l2cap_channel_info.channels[channel].timerRunning = 1;
    state.l2cap_channel_info.channels[channel].timerExpiry = now_ms + L2CAP_TimerDurationMs(extended);
  }
  void L2CAP_StopTimer(int32 channel) override { state.l2cap_channel_info.channels[channel].timerRunning = 0; }
  bool L2CAP_TimerExpired(int32 channel) override {
    const L2CAPChannel_t& c = state.l2cap_channel_info.channels[channel];
    return c.timerRunning && L2CAP_TimerIsDue(now_ms, c.timerExpiry);
  }
  void L2CAP_ChannelStateChanged(int32) override {}
  void L2CAP_TransportDataSource(uint16* handle, uint8* bd_addr) override {
    *handle = next_handle;
    memset(bd_addr, (int)next_handle, 6);
  }
  void L2CAP_LogProblem(const char*) override {}
  uint16 next_handle = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    SetAssertObserver(AbortOnAssertion);
    return true;
  }();
  (void)once;
  Owner_t owner;
  gs_current_l2cap_state = &owner;
  L2CAP_Init();
  for (uint16 handle : {1, 2}) {
    owner.next_handle = handle;
    L2CAP_ACLLinkUp();
  }
  uint8 peer[6];
  memset(peer, 1, 6);
  L2CAP_OpenChannel(L2CAP_SERVICE_HID_CONTROL, peer);
  L2CAP_OpenChannel(L2CAP_SERVICE_OTAFWU, peer);
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8 control = data[at];
    const size_t length = data[at + 1];
    at += 2;
    const size_t take = length <= size - at ? length : size - at;
    std::vector<uint8> acl(4 + take);
    const uint16 handle = (control & 0x04) ? 2 : 1;
    acl[0] = (uint8)handle;
    acl[1] = (uint8)((control & 0x30) | (handle >> 8));
    acl[2] = (uint8)take;
    acl[3] = 0;
    if (take > 0) memcpy(acl.data() + 4, data + at, take);
    at += take;
    L2CAP_SetCurrentLink(L2CAP_FindLinkByHandle(handle));
    if (L2CAP_Reassemble(acl.data(), (int32)acl.size())) L2CAP_Run();
    if (control & 0x80) {
      owner.now_ms += 4000;
      L2CAP_Run();
    }
  }
  gs_current_l2cap_state = nullptr;
  return 0;
}
