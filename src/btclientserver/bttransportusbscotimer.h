#pragma once
// The SCO write timer of a USB transport: the transmit tests of the
// transport hand their packets to it, and every 15 ms it writes one burst of
// SCO packets, one 3 ms slot per packet, the slots going round the
// transport's SCO links in turn. The first burst after a (re)start carries
// 15 slots (45 ms of audio), every later one 5. A slot whose link has no
// transmitter carries silence, so that the other links keep their pace.
#include <functional>
#include <vector>

#include "win32support/supportdefs.h"
#include "win32support/timeoutmanager.h"

class BTTransportUSB_t;

// One transmitter as the timer sees it: its link's handle, the figures of
// the silence it stands for, and its packet for a slot (false when the test
// has ended; it leaves the timer then).
struct USBSCOTransmitter_t {
  const void* test = nullptr;
  uint16 handle = 0;
  uint32 tx_bandwidth = 0;  // bytes per second over the air
  bool sixteen_bit = false;
  std::function<bool(uint64 lateness_us)> next_packet;
};

class USBSCOWriteTimer_t : public Timeout_t {
 public:
  enum : uint32 {
    cTickUs = 15000,
    cFirstSlots = 15,
    cSlots = 5,
    cLateAfterUs = 33750,
    cTimebaseResetUs = 30000,
    cLeadInUs = 45000,
    cMaxPacket = 3 + 255
  };

  explicit USBSCOWriteTimer_t(BTTransportUSB_t* owner) : m_owner(owner) {}
  ~USBSCOWriteTimer_t() override;

  void AddTransmitter(const USBSCOTransmitter_t& transmitter);
  void RemoveTransmitter(const void* test);
  // The transport's SCO channels changed: the bursts start again.
  void Reschedule();
  void TimeoutExpired(uint64 now_us) override;
  // True while a tick builds its burst: the packet joined it.
  bool AppendSCOPacket(const uint8* packet, int32 size);

  int32 CountTransmitters() const { return (int32)m_sco_transmitters.size(); }
  bool InTick() const { return m_buffer != nullptr; }
  uint64 Deadline() const { return m_deadline; }

 private:
  void Arm(uint64 at_us);
  int32 FindTransmitter(uint16 handle) const;

  BTTransportUSB_t* m_owner;
  std::vector<USBSCOTransmitter_t> m_sco_transmitters;
  bool m_first_burst = false;
  uint64 m_deadline = 0;
  uint8* m_buffer = nullptr;
  int32 m_burst_length = 0;
  uint8 m_burst[cFirstSlots * cMaxPacket] = {};
};
