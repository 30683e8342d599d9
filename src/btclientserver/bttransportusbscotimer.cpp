// The SCO write timer of a USB transport.
#include "btclientserver/bttransportusbscotimer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "btclientserver/bttransportusb.h"
#include "win32support/assertsupport.h"
#include "win32support/systemtime.h"

// Paces outgoing SCO audio for a USB transport. Adding the first transmitter or calling Reschedule
// sets m_deadline and arms the timeout; each tick then walks the slots, and the packets handed to
// AppendSCOPacket gather in m_burst until one WriteSCOPackets call sends them. m_buffer is
// non-null only while a tick runs, which is how the other methods know whether a burst is being
// built. The timer re-arms itself as long as transmitters remain.
USBSCOWriteTimer_t::~USBSCOWriteTimer_t() {
  if (TimeoutActive()) Cancel();
}

void USBSCOWriteTimer_t::Arm(uint64 at_us) {
  if (TimeoutActive()) Cancel();
  TimeoutManager_t* manager = m_owner->Owner()->TimeoutManager();
  if (manager != nullptr) Schedule(manager, at_us);
}

int32 USBSCOWriteTimer_t::FindTransmitter(uint16 handle) const {
  for (size_t i = 0; i < m_sco_transmitters.size(); i++)
    if (m_sco_transmitters[i].handle == handle) return (int32)i;
  return -1;
}

void USBSCOWriteTimer_t::AddTransmitter(const USBSCOTransmitter_t& transmitter) {
  m_sco_transmitters.push_back(transmitter);
  // Only the first transmitter starts the timer; later ones join the bursts already running.
  if (m_sco_transmitters.size() != 1) return;
  ASSERT_TEXT(!TimeoutActive(), "!TimeoutActive()");
  // With other links running, the first burst waits for the lead-in that
  // lets a script start its tests on every link together.
  const uint64 delay = m_owner->SCOChannelCount() > 1 && m_owner->CountRegisteredClients() > 0 ? (uint64)cLeadInUs : 0;
  m_deadline = GetSystemTimeUs() + delay;
  m_first_burst = true;
  Arm(m_deadline);
}

void USBSCOWriteTimer_t::RemoveTransmitter(const void* test) {
  m_sco_transmitters.erase(std::remove_if(m_sco_transmitters.begin(), m_sco_transmitters.end(),
                                          [&](const USBSCOTransmitter_t& t) { return t.test == test; }),
                           m_sco_transmitters.end());
  // Inside a tick the timeout is left alone, because TimeoutExpired decides at its end whether to
  // arm again.
  if (m_sco_transmitters.empty() && TimeoutActive() && !InTick()) Cancel();
}

void USBSCOWriteTimer_t::Reschedule() {
  if (m_sco_transmitters.empty()) return;
  const uint64 now = GetSystemTimeUs();
  if (TimeoutActive()) {
    Cancel();
    // A deadline already past or at most 45 ms ahead is pulled to now, so the new long burst
    // starts at once.
    if (m_deadline <= now + cLeadInUs) m_deadline = now;
  } else {
    m_deadline = now;
  }
  m_first_burst = true;
  Arm(m_deadline);
}

bool USBSCOWriteTimer_t::AppendSCOPacket(const uint8* packet, int32 size) {
  if (m_buffer == nullptr) return false;
  if (size < 3) return true;
  // The header's length byte caps the copy: with packet[2] at 48, a size of 60 becomes 51.
  if (size > packet[2] + 3) size = packet[2] + 3;
  if (m_burst_length + size > (int32)sizeof(m_burst)) {
    ASSERT_FAILED("SCO burst buffer full");
    return true;
  }
  memcpy(m_buffer + m_burst_length, packet, (size_t)size);
  m_burst_length += size;
  return true;
}

void USBSCOWriteTimer_t::TimeoutExpired(uint64 now_us) {
  const uint32 slots = m_first_burst ? cFirstSlots : cSlots;
  m_first_burst = false;
  const uint64 due = m_deadline + cLateAfterUs;
  // Lateness counts from 33.75 ms past the deadline, so a tick 40 ms late reports 6250 us.
  const uint64 lateness = now_us > due ? now_us - due : 0;
  ASSERT_TEXT(m_buffer == nullptr, "!m_buffer");
  m_buffer = m_burst;
  m_burst_length = 0;
  for (uint32 slot = 0; slot < slots; slot++) {
    const int32 first = m_owner->FirstSCOChannel();
    if (first < 0) {
      ASSERT_FAILED("A USB SCO slot without an SCO channel");
      break;
    }
    const uint16 handle = (uint16)first;
    const int32 index = FindTransmitter(handle);
    if (index >= 0) {
      // A test that has ended leaves the timer inside its call.
      std::function<bool(uint64)> next = m_sco_transmitters[(size_t)index].next_packet;
      if (next) next(lateness);
    } else if (!m_sco_transmitters.empty()) {
      const USBSCOTransmitter_t& pace = m_sco_transmitters.front();
      // A link's turn comes once per round of all links, so its silence must cover 3 ms times the
      // channel count: 8000 bytes per second on two links gives 48 bytes, or 96 when sixteen_bit
      // is set.
      uint8 length = (uint8)((uint64)pace.tx_bandwidth * 3 * m_owner->SCOChannelCount() / 1000);
      if (pace.sixteen_bit) length = (uint8)(length * 2);
      uint8 silence[cMaxPacket] = {(uint8)handle, (uint8)(handle >> 8), length};
      AppendSCOPacket(silence, length + 3);
    }
    m_owner->RotateSCOChannels();
  }
  if (m_burst_length > 0) {
    // Stepping from the old deadline, not from now, keeps tick jitter from accumulating.
    m_deadline += cTickUs;
    if (lateness > cTimebaseResetUs) {
      // Lateness beyond 30 ms is dropped from the schedule: at 40000 us the deadline moves 25000
      // us instead of 15000.
      m_deadline += lateness - cTimebaseResetUs;
      char line[96];
      snprintf(line, sizeof(line), "USB SCO Connection Timebase was reset (%d.%03d ms late)", (int)(lateness / 1000),
               (int)(lateness % 1000));
      m_owner->LogInfo(line);
    }
    m_owner->WriteSCOPackets(m_buffer, m_burst_length);
    if (TimeoutActive()) Cancel();
    if (!m_sco_transmitters.empty()) Arm(m_deadline);
  } else {
    ASSERT_TEXT(m_sco_transmitters.empty(), "m_sco_transmitters.CountItems() == 0");
    if (TimeoutActive()) Cancel();
  }
  m_buffer = nullptr;
}
