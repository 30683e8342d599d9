/*
 * Keeps a sequenced, acknowledged packet link over a byte stream of SLIP frames. Outgoing packets
 * pass through SendFrame, which numbers and stores the reliable ones, builds the frame and queues
 * it with the host; incoming bytes pass through ParseReceivedBytes and CutFrame to HandlePayload.
 * SYNC and CONFIG messages must bring the state to active before acknowledgement and
 * retransmission timing runs. One timeout serves both phases, so the state decides what an expiry
 * means. Delivering a payload may reset or destroy the handler, which the SLIPDelivery_t marks on
 * the stack report back.
 */
#include "btclientserver/sliphandler.h"

#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "btprotocol/btprotocolcontainer.h"
#include "btclientserver/bttransport.h"
#include "btprotocol/bttransportpacket.h"
#include "win32support/assertsupport.h"
#include "win32support/byteorder.h"
#include "win32support/systemtime.h"

namespace {

// Microseconds between repeated link messages. With 40 attempts, a held request fails after about
// 10 seconds of expiries without an active link.
constexpr uint64 cLinkPeriodUs = 250000;
constexpr uint64 cAckSoonUs = 250;
constexpr uint8 cLinkAttempts = 40;
constexpr uint8 cOwnConfig = 0x1F;  // window 7, software flow control, CRC, version 0
// Marks writes that hold a finished frame. RefreshAck uses it to tell which queued writes it may
// take apart.
constexpr uint16 cFrameContext = (uint16)(cBDC_slip_frame | cBDC_tx);

const uint8 kSync[] = {0x01, 0x7E};
const uint8 kSyncResponse[] = {0x02, 0x7D};
const uint8 kConfig[] = {0x03, 0xFC, cOwnConfig};
const uint8 kWakeup[] = {0x05, 0xFA};
const uint8 kWoken[] = {0x06, 0xF9};
const uint8 kSleep[] = {0x07, 0x78};

// Mirrors the bit order: 0x01 becomes 0x80.
uint8 ReverseByte(uint8 value) {
  uint8 result = 0;
  for (int i = 0; i < 8; i++)
    if (value & (1u << i)) result |= (uint8)(0x80u >> i);
  return result;
}

// Makes the four header bytes add up to 0xFF modulo 256: 0x80, 0x41 and 0x00 add up to 0xC1, so
// the checksum is 0x3E.
uint8 HeaderChecksum(const uint8* header) { return (uint8)~(header[0] + header[1] + header[2]); }

// Acknowledgements, SCO and link messages carry no sequence number and are not kept for
// retransmission. CutFrame rejects a frame whose reliable bit disagrees with this.
bool IsReliableType(uint8 type) { return !(type == cSLIP_type_ack || type == cSLIP_type_sco || type == cSLIP_type_link); }

bool LinkMessageValid(const uint8* p, int32 length) {
  if (length < 2) return false;
  switch (p[0]) {
    case 0x01: return p[1] == 0x7E && length == 2;
    case 0x02: return p[1] == 0x7D && length == 2;
    // CONFIG and its response may come with or without the configuration byte; the handler looks
    // at the length before it reads p[2].
    case 0x03: return p[1] == 0xFC && (length == 2 || length == 3);
    case 0x04: return p[1] == 0x7B && (length == 2 || length == 3);
    case 0x05: return p[1] == 0xFA && length == 2;
    case 0x06: return p[1] == 0xF9 && length == 2;
    case 0x07: return p[1] == 0x78 && length == 2;
    default: return false;
  }
}

// The frame length must agree with the length field inside the packet. In each case the length is
// tested before the field is read, so a short payload is not read past its end. The event rule
// also caps an event at 257 bytes, which CutFrame relies on for its copy.
bool PayloadFollowsRule(uint8 type, const uint8* p, int32 length) {
  switch (type) {
    case cSLIP_type_ack: return length == 0;
    case cSLIP_type_command: return length >= 3 && length == p[2] + 3;
    case cSLIP_type_acl:
      return length >= 4 && length == ReadUINT16LittleEndian(p + 2) + 4;
    case cSLIP_type_sco: return length >= 3 && length == p[2] + 3;
    case cSLIP_type_event: return length >= 2 && length == p[1] + 2;
    case cSLIP_type_diag: return length == 63;
    case cSLIP_type_link: return LinkMessageValid(p, length);
    default: return false;
  }
}

}  // namespace

// ---- CRC --------------------------------------------------------------------------

SLIPCRCGenerator_t::SLIPCRCGenerator_t() {
  // Row r, column c: the reflected register's low nibble r combined with the
  // data nibble c, shifted out four bit times (polynomial 0x1021 reflected).
  for (int r = 0; r < 16; r++)
    for (int c = 0; c < 16; c++) {
      uint16 crc = (uint16)(r ^ c);
      for (int bit = 0; bit < 4; bit++) crc = (crc & 1) ? (uint16)((crc >> 1) ^ 0x8408) : (uint16)(crc >> 1);
      m_table[r][c] = crc;
    }
  // Two nibble steps folded into one step per byte, and that step carried
  // seven bytes further so that eight bytes go in per step with independent
  // lookups (slicing by eight).
  for (int b = 0; b < 256; b++) {
    uint16 crc = (uint16)b;
    crc = (uint16)((crc >> 4) ^ m_table[crc & 0xF][0]);
    crc = (uint16)((crc >> 4) ^ m_table[crc & 0xF][0]);
    m_slices[0][b] = crc;
  }
  // Table k is table k - 1 followed by one more zero byte, so a byte looked up in it counts as if
  // k bytes came after it.
  for (int k = 1; k < 8; k++)
    for (int b = 0; b < 256; b++)
      m_slices[k][b] = (uint16)((m_slices[k - 1][b] >> 8) ^ m_slices[0][m_slices[k - 1][b] & 0xFF]);
}

// Continues from a given register, so a checksum can be built in pieces: BuildFrame feeds the
// header first and then the payload. A count of zero or less returns the register unchanged.
uint16 SLIPCRCGenerator_t::Update(uint16 crc, const uint8* bytes, int32 count) const {
  const uint8* p = bytes;
  const uint8* const end = bytes + (count > 0 ? count : 0);
  uint32 r = crc;
  while (end - p >= 8) {
    // The 16-bit register touches only the first two of the eight bytes. The first byte has seven
    // more behind it and so uses table 7; the last uses table 0.
    const uint32 lo = ReadUINT32LittleEndian(p) ^ r;
    r = (uint32)m_slices[7][lo & 0xFF] ^ m_slices[6][(lo >> 8) & 0xFF] ^ m_slices[5][(lo >> 16) & 0xFF] ^
        m_slices[4][lo >> 24] ^ m_slices[3][p[4]] ^ m_slices[2][p[5]] ^ m_slices[1][p[6]] ^ m_slices[0][p[7]];
    p += 8;
  }
  while (p < end) r = (r >> 8) ^ m_slices[0][(r ^ *p++) & 0xFF];
  return (uint16)r;
}

// Reverses all 16 bits of the register, so 0x0001 becomes 0x8000. The result goes out high byte
// first.
uint16 SLIPCRCGenerator_t::Finish(uint16 reflected) {
  return (uint16)(ReverseByte((uint8)(reflected & 0xFF)) << 8 | ReverseByte((uint8)(reflected >> 8)));
}

const SLIPCRCGenerator_t SLIPHandler_t::ms_slip_crc_generator;

// ---- codec ------------------------------------------------------------------------

namespace {
// The four bytes that never cross the line as themselves, and the second
// byte of each one's escape (0 for the others).
struct SpecialBytes_t {
  // Zero can stand for "not special" because no escape code and no special byte has that value.
  // Both directions test for it.
  uint8 escape[256] = {};
  uint8 unescape[256] = {};
  SpecialBytes_t() {
    escape[0xC0] = 0xDC;
    escape[0xDB] = 0xDD;
    escape[0x11] = 0xDE;
    escape[0x13] = 0xDF;
    unescape[0xDC] = 0xC0;
    unescape[0xDD] = 0xDB;
    unescape[0xDE] = 0x11;
    unescape[0xDF] = 0x13;
  }
};
const SpecialBytes_t g_special;

#if defined(__SSE2__)
// A bit per byte of the 16 at p that is one of the four: ordinary data has
// one every 64 bytes, so whole blocks are tested at once.
inline uint32 SpecialMask(const uint8* p) {
  const __m128i v = _mm_loadu_si128((const __m128i*)p);
  const __m128i c0 = _mm_cmpeq_epi8(v, _mm_set1_epi8((char)0xC0));
  const __m128i db = _mm_cmpeq_epi8(v, _mm_set1_epi8((char)0xDB));
  // 0x11 and 0x13 differ only in bit 1.
  const __m128i xon = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x13));
  return (uint32)_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(c0, db), xon));
}
inline void Copy16(uint8* to, const uint8* from) {
  _mm_storeu_si128((__m128i*)to, _mm_loadu_si128((const __m128i*)from));
}
#endif
}  // namespace

// Writes at most two bytes for each input byte, and out must have that room: C0 01 becomes DB DC
// 01. The delimiters are added by the caller.
int32 SLIPHandler_t::EncodeSLIP(const uint8* bytes, int32 count, uint8* out) {
  const uint8* p = bytes;
  const uint8* const end = bytes + (count > 0 ? count : 0);
  uint8* o = out;
#if defined(__SSE2__)
  // Each block is copied whole before it is looked at; the output has room
  // for twice the input, so 16 bytes always fit while 16 are left to read.
  while (end - p >= 16) {
    const uint32 mask = SpecialMask(p);
    Copy16(o, p);
    if (mask == 0) {
      p += 16;
      o += 16;
      continue;
    }
    // The lowest set bit is the first special byte, and the k bytes before it are already in
    // place. What was copied from there on is overwritten by the escape pair and the following
    // output.
    const int k = __builtin_ctz(mask);
    p += k;
    o += k;
    *o++ = 0xDB;
    *o++ = g_special.escape[*p++];
  }
#endif
  while (p < end) {
    const uint8 b = *p++;
    const uint8 e = g_special.escape[b];
    if (e == 0) {
      *o++ = b;
    } else {
      *o++ = 0xDB;
      *o++ = e;
    }
  }
  return (int32)(o - out);
}

// Returns the number of bytes written, with consumed telling how much input they took. It returns
// -1 at a byte that cannot stand inside a frame, with consumed pointing at it. Decoding stops
// early when out is full or the input ends in the middle of an escape; the lone 0xDB is then not
// consumed, so a later call can go on from it.
int32 SLIPHandler_t::DecodeSLIP(const uint8* bytes, int32 count, int32& consumed, uint8* out, int32 out_size) {
  int32 in = 0;
  int32 decoded = 0;
  if (count < 0) count = 0;
#if defined(__SSE2__)
  // Blocks are copied whole while 16 bytes fit on both sides; the bytes
  // from the first special one on are written again below.
  while (count - in >= 16 && out_size - decoded >= 16) {
    const uint32 mask = SpecialMask(bytes + in);
    Copy16(out + decoded, bytes + in);
    if (mask == 0) {
      in += 16;
      decoded += 16;
      continue;
    }
    const int k = __builtin_ctz(mask);
    in += k;
    decoded += k;
    if (bytes[in] != 0xDB || in + 1 >= count) break;  // the byte-wise loop reports or waits
    const uint8 value = g_special.unescape[bytes[in + 1]];
    if (value == 0) break;
    // This fits: k is at most 15 and 16 bytes were free before the block.
    out[decoded++] = value;
    in += 2;
  }
#endif
  while (decoded < out_size && in < count) {
    const uint8 b = bytes[in];
    if (g_special.escape[b] == 0) {
      out[decoded++] = b;
      in++;
      continue;
    }
    // A bare 0xC0, 0x11 or 0x13 is an error inside a frame.
    if (b != 0xDB) {
      consumed = in;
      return -1;
    }
    if (in + 1 >= count) break;  // the escaped byte is still to come
    const uint8 value = g_special.unescape[bytes[in + 1]];
    if (value == 0) {
      consumed = in;
      return -1;
    }
    out[decoded++] = value;
    in += 2;
  }
  consumed = in;
  return decoded;
}

int32 SLIPHandler_t::BuildFrame(uint8* frame, const uint8* payload, int32 length, uint8 type, bool reliable,
                                uint8 sequence, uint8 ack, bool crc) {
  uint8 header[4];
  // Bits 0 to 2 hold the sequence, 3 to 5 the acknowledgement, 6 the CRC flag and 7 the reliable
  // flag: sequence 3, acknowledgement 5 and a CRC give 0xEB.
  header[0] = (uint8)((reliable ? 0x80 | (sequence & 7) : 0) | (ack & 7) << 3 | (crc ? 0x40 : 0));
  // The 12-bit length is split: 300 is 0x12C, so 0xC goes into the high nibble here and 0x12 into
  // the next byte.
  header[1] = (uint8)(type | (length & 0xF) << 4);
  header[2] = (uint8)(length >> 4);
  header[3] = HeaderChecksum(header);
  int32 n = 0;
  frame[n++] = 0xC0;
  n += EncodeSLIP(header, 4, frame + n);
  if (length > 0) n += EncodeSLIP(payload, length, frame + n);
  if (crc) {
    // The CRC covers the header with its checksum and the payload as they are before escaping. The
    // receiver checks it after decoding, so both sides see the same bytes.
    uint16 r = ms_slip_crc_generator.Update(0xFFFF, header, 4);
    r = ms_slip_crc_generator.Update(r, payload, length);
    const uint16 value = SLIPCRCGenerator_t::Finish(r);
    const uint8 tail[2] = {(uint8)(value >> 8), (uint8)(value & 0xFF)};
    n += EncodeSLIP(tail, 2, frame + n);
  }
  frame[n++] = 0xC0;
  return n;
}

// ---- packet records ---------------------------------------------------------------

SLIPPendingPacket_t::~SLIPPendingPacket_t() {
  // A record may go only when it no longer holds a request; otherwise the sender would never hear
  // of its completion.
  ASSERT_TEXT(m_written_or_abandoned && m_command == nullptr, "m_written_or_abandoned && !m_command");
}

// ---- life ---------------------------------------------------------------------------

SLIPHandler_t::SLIPHandler_t(SLIPLinkHost_t* host, uint32 baud_rate, BTCommandContainer_t* request)
    : m_host(host),
      m_held_write(nullptr),
      m_held_request(nullptr),
      m_attempts(0),
      m_ack_delay_us(0),
      m_retransmit_timeout_us(0),
      m_ack_deadline(0),
      m_retransmit_deadline(0),
      m_state(eLS_unsynchronised),
      m_tx_seq(0),
      m_rx_seq(0),
      m_last_ack_sent(0),
      m_peer_window(1),
      m_decoded(0),
      m_consumed(0),
      m_delivery(nullptr),
      m_peer_asleep(false),
      m_cutting(0),
      m_timer_stale(false),
      m_pending_report_client(0),
      m_pending_report_handle(0) {
  SetBaudRate(baud_rate);
  if (request != nullptr) {
    // The write has size zero and is not queued. It holds the request until the link is active,
    // the attempts run out or the handler is destroyed.
    m_held_write = m_host->SlipAllocateWrite(0, cFrameContext, request);
    m_held_request = request;
    m_attempts = 0;
  }
  // Queues a frame from within the constructor, so the host must be able to take writes before it
  // has the finished handler.
  SendSync();
}

SLIPHandler_t::~SLIPHandler_t() {
  ASSERT_TEXT(m_retransmit.empty(), "!m_retransmit.CountItems()");
  // Tells a delivery still running further up the stack that the object is gone, so that it
  // returns without touching members.
  if (m_delivery != nullptr) m_delivery->removed = true;
  if (TimeoutActive()) Cancel();
  for (SLIPPendingPacket_t* packet : m_retransmit) FreePacket(packet);
  m_retransmit.clear();
  for (SLIPPendingPacket_t* packet : m_reuse) delete packet;
  m_reuse.clear();
  CompleteHeldRequest(eSTAT_aborted_transport_shutdown);
}

void SLIPHandler_t::SetBaudRate(uint32 baud_rate) {
  if (baud_rate == 0) baud_rate = 115200;
  // At 115200 baud the acknowledgement may wait 710937 us and retransmission starts after 1066406
  // us. The second is one and a half times the first, which leaves a peer with the same timing
  // room to answer before a frame is repeated.
  m_ack_delay_us = 81900000000ull / baud_rate;
  m_retransmit_timeout_us = 122850000000ull / baud_rate;
}

uint64 SLIPHandler_t::Now() const { return GetSystemTimeUs(); }

void SLIPHandler_t::ReportACL(SLIPPendingPacket_t* packet, status_t status) {
  if (packet->m_report_client == 0) return;
  const uint32 client = packet->m_report_client;
  // Cleared before the call, so the report goes out once even if the record is freed later.
  packet->m_report_client = 0;
  m_host->SlipOwner()->SendACLComplete(m_host->SlipIdentifier(), packet->m_report_handle, client, status);
}

void SLIPHandler_t::FreePacket(SLIPPendingPacket_t* packet) {
  ReportACL(packet, eSTAT_aborted_transport_shutdown);
  // Only a packet that still holds its request completes it here; one that was written passed it
  // on with the write.
  if (packet->m_command != nullptr) {
    m_host->SlipOwner()->CommandComplete(packet->m_command, nullptr, eSTAT_aborted_transport_shutdown);
    packet->m_command = nullptr;
  }
  packet->m_written_or_abandoned = true;
  delete packet;
}

void SLIPHandler_t::ResetLink() {
  m_tx_seq = 0;
  m_rx_seq = 0;
  m_last_ack_sent = 0;
  m_ack_deadline = 0;
  m_retransmit_deadline = 0;
  // A delivery in progress must not go on to arm timers from the old sequence numbers.
  if (m_delivery != nullptr) m_delivery->reset = true;
  while (!m_retransmit.empty()) {
    SLIPPendingPacket_t* packet = m_retransmit.front();
    // Taken off the queue before it is freed, so a completion that comes back into this object
    // does not find it there.
    m_retransmit.pop_front();
    FreePacket(packet);
  }
  for (SLIPPendingPacket_t* packet : m_reuse) delete packet;
  m_reuse.clear();
}

void SLIPHandler_t::CompleteHeldRequest(status_t status) {
  if (m_held_write == nullptr) return;
  TransportWriteRequest_t* write = m_held_write;
  BTCommandContainer_t* request = m_held_request;
  // Emptied first, so a nested call finds nothing held and the request completes once.
  m_held_write = nullptr;
  m_held_request = nullptr;
  m_host->SlipOwner()->CommandComplete(request, write, status);
  m_host->SlipReleaseWrite(write);
}

// ---- link establishment -------------------------------------------------------------

void SLIPHandler_t::ArmLinkTimer() {
  // In the active state the timeout belongs to acknowledgement and retransmission.
  if (m_state == eLS_active) return;
  if (TimeoutActive()) Cancel();
  TimeoutManager_t* manager = m_host->SlipOwner()->TimeoutManager();
  if (manager != nullptr) Schedule(manager, Now() + cLinkPeriodUs);
}

void SLIPHandler_t::SendLink(const uint8* payload, int32 length) {
  // Link messages go without sequence number or CRC, since they must work before the two sides
  // agree on either.
  SendFrame(payload, length, cSLIP_type_link, false, 0, false, nullptr);
}

void SLIPHandler_t::SendSync() {
  // Sequence numbers start again at zero on a new SYNC, so packets numbered for the old link are
  // aborted first.
  ResetLink();
  SendLink(kSync, sizeof(kSync));
  ArmLinkTimer();
}

void SLIPHandler_t::SendSyncResponse() {
  ResetLink();
  SendLink(kSyncResponse, sizeof(kSyncResponse));
  ArmLinkTimer();
}

void SLIPHandler_t::SendConfig() {
  SendLink(kConfig, sizeof(kConfig));
  ArmLinkTimer();
}

void SLIPHandler_t::SendConfigResponse(bool with_config, uint8 peer_config) {
  // The same two feature bits as in cOwnConfig, with the peer's window in the low three bits: a
  // window of 4 gives 0x1C.
  const uint8 message[3] = {0x04, 0x7B, (uint8)(0x18 | (peer_config & 7))};
  SendLink(message, with_config ? 3 : 2);
  ArmLinkTimer();
}

void SLIPHandler_t::CountAttempt() {
  // Attempts count only while a request waits. After it has failed, SYNC or CONFIG goes on being
  // repeated without a limit.
  if (m_held_write == nullptr) return;
  m_attempts++;
  if (m_attempts >= cLinkAttempts) CompleteHeldRequest(eSTAT_timeout_elapsed);
}

// Expects a message that LinkMessageValid has passed: p[1] is not checked again, and p[2] is read
// only when length reaches 3.
void SLIPHandler_t::HandleLinkMessage(const uint8* p, int32 length) {
  switch (p[0]) {
    case 0x01:  // SYNC
      // A SYNC on an active link means the peer has started over. The state must leave active
      // before anything is sent, because ArmLinkTimer does nothing while it is active. The peer
      // then gets a SYNC as well as the response.
      if (m_state == eLS_active) m_state = eLS_unsynchronised;
      if (m_state == eLS_unsynchronised) SendSync();
      SendSyncResponse();
      m_state = eLS_sync_received;
      break;
    case 0x02:  // SYNC RESPONSE
      if (m_state == eLS_sync_received) {
        m_state = eLS_initialised;
        SendConfig();
      }
      break;
    case 0x03:  // CONFIG
      if (m_state == eLS_initialised) {
        if (length >= 3) m_peer_window = (uint8)(p[2] & 7);
        SendConfigResponse(length >= 3, m_peer_window);
      } else {
        SendSync();
      }
      break;
    case 0x04:  // CONFIG RESPONSE
      // A new window is taken over in every state, also when the link is already active.
      if (length >= 3) m_peer_window = (uint8)(p[2] & 7);
      if (m_state == eLS_initialised) {
        // Active is set before the held request completes, so a sender that reacts to the
        // completion finds the link up. The link timer is cancelled because an expiry would now be
        // taken for an acknowledgement or retransmission deadline.
        m_state = eLS_active;
        ASSERT(TimeoutActive());
        if (TimeoutActive()) Cancel();
        CompleteHeldRequest(eSTAT_ok);
      }
      break;
    case 0x05:  // WAKEUP
      SendLink(kWoken, sizeof(kWoken));
      break;
    case 0x06:  // WOKEN
      m_peer_asleep = false;
      // Frames held back while the peer slept are still in the queue, and this is what sends them.
      RetransmitWindow();
      break;
    case 0x07:  // SLEEP
      m_peer_asleep = true;
      break;
  }
}

// ---- sending ------------------------------------------------------------------------

bool SLIPHandler_t::QueueReliablePacket(const uint8* payload, int32 length, uint8 type, BTCommandContainer_t* request,
                                        uint8& sequence) {
  // True while the peer has room: with a window of 4, the fifth unacknowledged packet is stored
  // and waits for ProcessAck.
  const bool send_now = (int32)m_retransmit.size() < (int32)m_peer_window;
  SLIPPendingPacket_t* packet;
  if (!m_reuse.empty()) {
    packet = m_reuse.back();
    m_reuse.pop_back();
  } else {
    packet = new SLIPPendingPacket_t();
  }
  // Rounded up to a multiple of 16, so 17 bytes take 32. A reused record keeps its larger buffer
  // and seldom has to grow.
  if ((int32)packet->m_payload.size() < length) packet->m_payload.resize((size_t)((length + 15) & ~15));
  // The copy stays until the peer acknowledges the packet, since it may have to be sent again
  // after the caller's buffer is gone.
  if (length > 0) memcpy(packet->m_payload.data(), payload, (size_t)length);
  packet->m_length = (uint16)length;
  packet->m_type = type;
  packet->m_sequence = m_tx_seq;
  packet->m_written_or_abandoned = send_now;
  // A packet sent at once passes its request on with the write; a waiting one keeps it until it is
  // written.
  packet->m_command = send_now ? nullptr : request;
  packet->m_report_client = m_pending_report_client;
  packet->m_report_handle = m_pending_report_handle;
  // Claimed by this packet, so a following one does not report to the same client.
  m_pending_report_client = 0;
  m_retransmit.push_back(packet);
  sequence = m_tx_seq;
  // Numbers run from 0 to 7 and wrap around.
  m_tx_seq = (uint8)((m_tx_seq + 1) & 7);
  return send_now;
}

void SLIPHandler_t::SendFrame(const uint8* payload, int32 length, uint8 type, bool reliable, uint8 sequence, bool crc,
                              BTCommandContainer_t* request) {
  if (length < 0) length = 0;
  if (length > cSLIP_max_payload) length = cSLIP_max_payload;
  // 0xFF asks for a new number and a place in the queue. A resend passes its own number, 0 to 7,
  // and is not queued twice.
  if (reliable && sequence == 0xFF) {
    if (!QueueReliablePacket(payload, length, type, request, sequence)) return;
  }
  if (m_peer_asleep && type != cSLIP_type_link) {
    // The frame is not written; a reliable packet keeps its request until
    // the peer is awake and the window is sent again.
    if (reliable && request != nullptr) {
      // The record is found by its number, and an empty m_command shows that it is free to take
      // the request back.
      for (SLIPPendingPacket_t* packet : m_retransmit)
        if (packet->m_sequence == sequence && packet->m_command == nullptr) {
          packet->m_command = request;
          break;
        }
    }
    // The peer answers with WOKEN, which starts RetransmitWindow. Unreliable frames have no record
    // and are dropped.
    SendWakeup();
    return;
  }
  uint8 frame[cSLIP_max_frame + 1];
  // One byte beyond the largest frame, checked after the build to show an overrun.
  frame[sizeof(frame) - 1] = 0xC0;
  // Each frame carries the current acknowledgement, so a pending one needs no frame of its own.
  m_last_ack_sent = m_rx_seq;
  const int32 size = BuildFrame(frame, payload, length, type, reliable, sequence, m_rx_seq, crc);
  ASSERT_TEXT(frame[sizeof(frame) - 1] == 0xC0, "frame[sizeof(frame)-1] == 0xC0");
  TransportWriteRequest_t* write = m_host->SlipAllocateWrite(size, cFrameContext, request);
  memcpy(write->Data(), frame, (size_t)size);
  m_host->SlipQueueWrite(write);
  if (reliable) {
    // A running deadline is not moved, so it counts from the earlier frame. Zero means no
    // deadline, which is why a computed zero becomes 1.
    if (m_retransmit_deadline == 0) {
      m_retransmit_deadline = Now() + m_retransmit_timeout_us;
      if (m_retransmit_deadline == 0) m_retransmit_deadline = 1;
    }
    UpdateTimers();
  }
}

void SLIPHandler_t::LogInner(const uint8* bytes, int32 count, uint16 data_context) {
  TimeStamp_t now;
  GetSystemTimeUs(&now);
  m_host->SlipOwner()->LogPacket(m_host->SlipIdentifier(), bytes, count, data_context, nullptr, now);
}

void SLIPHandler_t::LogFrame(const uint8* bytes, int32 count, uint16 data_context) { LogInner(bytes, count, data_context); }

void SLIPHandler_t::SendHCICommand(const uint8* command, int32 length, BTCommandContainer_t* request) {
  LogInner(command, length, (uint16)(cBDC_hci_command | cBDC_tx));
  SendFrame(command, length, cSLIP_type_command, true, 0xFF, true, request);
}

void SLIPHandler_t::SendACL(TransportWriteRequest_t* request) {
  BTCommandContainer_t* command = request->AssociatedCommand();
  // The request moves to the SLIP frame or the stored packet, so releasing the H4 write must not
  // carry it along.
  if (command != nullptr) request->DetachFromCommand();
  // The first byte of the H4 write is the packet type, which SLIP carries in its own header.
  const int32 length = request->Size() - 1;
  // The sender's report follows the packet's acknowledgement, not the
  // frame's write: the H4 request that carried it goes back to the pool here.
  if (request->ReportCompletion() && request->ClientID() >= cBCID_min_dynamic && length >= 2) {
    m_pending_report_client = request->ClientID();
    // The low 12 bits are the connection handle; the flags above them are removed, so 0x2040 gives
    // 0x0040.
    m_pending_report_handle = (uint16)(ReadUINT16LittleEndian(request->Data() + 1) & 0x0FFF);
  }
  if (length > 0) {
    LogInner(request->Data() + 1, length, (uint16)(cBDC_acl_data | cBDC_tx));
    SendFrame(request->Data() + 1, length, cSLIP_type_acl, true, 0xFF, true, command);
    m_pending_report_client = 0;
  } else if (command != nullptr) {
    // With nothing to send, no acknowledgement will come, so the request completes at once.
    m_host->SlipOwner()->CommandComplete(command, nullptr, eSTAT_ok);
  }
  m_host->SlipReleaseWrite(request);
}

void SLIPHandler_t::SendSCO(const uint8* packet, int32 length) {
  LogInner(packet, length, (uint16)(cBDC_sco_data | cBDC_tx));
  SendFrame(packet, length, cSLIP_type_sco, false, 0, true, nullptr);
}

void SLIPHandler_t::SendDiag(const uint8* bytes, int32 count, BTCommandContainer_t* request) {
  LogInner(bytes, count, (uint16)(cBDC_diag_command | cBDC_tx));
  SendFrame(bytes, count, cSLIP_type_diag, true, 0xFF, true, request);
}

void SLIPHandler_t::SendAck() { SendFrame(nullptr, 0, cSLIP_type_ack, false, 0, true, nullptr); }

bool SLIPHandler_t::SendSleep() {
  SendLink(kSleep, sizeof(kSleep));
  return true;
}

void SLIPHandler_t::SendWakeup() {
  // The XON byte is sent bare, outside a frame, to restart a peer that was stopped by software
  // flow control. While a write is under way it would land in the middle of that frame, so it is
  // left out.
  if (!m_host->SlipWriteInProgress()) {
    const uint8 xon = 0x11;
    m_host->SlipWriteDirect(&xon, 1);
  }
  SendLink(kWakeup, sizeof(kWakeup));
}

void SLIPHandler_t::SendPacketRecord(SLIPPendingPacket_t* packet) {
  BTCommandContainer_t* command = packet->m_command;
  // Emptied before SendFrame, which puts the request back if the peer is asleep and looks for an
  // empty m_command to do so.
  packet->m_command = nullptr;
  packet->m_written_or_abandoned = true;
  SendFrame(packet->m_payload.data(), packet->m_length, packet->m_type, true, packet->m_sequence, true, command);
}

void SLIPHandler_t::RetransmitWindow() {
  // With more than a window of writes still queued, another round would only pile up duplicates.
  // The deadline is renewed either way, so the next expiry tries again.
  if (m_host->SlipQueuedWrites() <= (int32)m_peer_window) {
    int32 sent = 0;
    // Sending may reset the link (it never does today), so walk by index.
    for (size_t i = 0; i < m_retransmit.size() && sent < (int32)m_peer_window; i++, sent++) {
      SLIPPendingPacket_t* packet = m_retransmit[i];
      SendPacketRecord(packet);
    }
  }
  m_retransmit_deadline = Now() + m_retransmit_timeout_us;
  if (m_retransmit_deadline == 0) m_retransmit_deadline = 1;
}

// ---- acknowledgement ------------------------------------------------------------------

void SLIPHandler_t::ProcessAck(uint8 ack) {
  // The acknowledgement names the next number the peer expects, so 5 confirms everything up to 4.
  // It counts only if packet 4 is in the queue and was written; an old or repeated number matches
  // nothing and frees nothing.
  bool found = false;
  for (SLIPPendingPacket_t* packet : m_retransmit) {
    // Packets are written in queue order, so none after the first unwritten one can have been
    // acknowledged.
    if (!packet->m_written_or_abandoned) break;
    if (((packet->m_sequence + 1) & 7) == ack) {
      found = true;
      break;
    }
  }
  if (found) {
    // With 2, 3, 4 and 5 queued and an acknowledgement of 5, the first three are released and 5
    // stays.
    while (!m_retransmit.empty() && m_retransmit.front()->m_sequence != ack) {
      SLIPPendingPacket_t* packet = m_retransmit.front();
      m_retransmit.pop_front();
      // The request is still here if a resend was held back by a sleeping peer although an earlier
      // copy had arrived.
      if (packet->m_command != nullptr) {
        BTCommandContainer_t* command = packet->m_command;
        packet->m_command = nullptr;
        m_host->SlipOwner()->CommandComplete(command, nullptr, eSTAT_ok);
      }
      packet->m_written_or_abandoned = true;
      // Reported before the record goes to the reuse list, where the next packet may overwrite it.
      ReportACL(packet, eSTAT_ok);
      m_reuse.push_back(packet);
    }
  }
  // Packets handed to a link that is not active yet wait for the next SYNC,
  // which aborts them.
  if (m_state != eLS_active) return;
  if (m_retransmit.empty()) {
    m_retransmit_deadline = 0;
  } else if (found) {
    // Progress gives the remaining packets a full new interval.
    m_retransmit_deadline = Now() + m_retransmit_timeout_us;
    if (m_retransmit_deadline == 0) m_retransmit_deadline = 1;
  }
  if (found) {
    // Released packets have moved the window on. Those inside it that were never written go out
    // now, while written ones wait for their deadline.
    const size_t window = m_peer_window;
    for (size_t i = 0; i < m_retransmit.size() && i < window; i++) {
      SLIPPendingPacket_t* packet = m_retransmit[i];
      if (!packet->m_written_or_abandoned) SendPacketRecord(packet);
    }
  }
  UpdateTimers();
}

void SLIPHandler_t::UpdateTimers() {
  if (m_state != eLS_active) {
    m_ack_deadline = 0;
    m_retransmit_deadline = 0;
    return;
  }
  const uint64 now = Now();
  if (m_last_ack_sent == m_rx_seq) {
    m_ack_deadline = 0;
  } else {
    // Modulo 8, so a received number of 1 and a last acknowledged one of 6 give 3 frames.
    const uint8 unacked = (uint8)((m_rx_seq - m_last_ack_sent) & 7);
    // The quick acknowledgement starts two frames before the peer's window is full, at 5 for a
    // window of 7, so the peer need not stall. A window of 2 or less has no such margin.
    const uint8 threshold = m_peer_window > 2 ? (uint8)(m_peer_window - 2) : m_peer_window;
    if (unacked >= threshold) {
      // Frames that come after the one that reached the threshold do not
      // put the acknowledgement off again.
      const uint64 soon = now + cAckSoonUs;
      if (m_ack_deadline == 0 || m_ack_deadline > soon) m_ack_deadline = soon;
    } else if (m_ack_deadline == 0) {
      // Counted from the first unacknowledged frame; later ones leave the deadline alone.
      m_ack_deadline = now + m_ack_delay_us;
      if (m_ack_deadline == 0) m_ack_deadline = 1;
    }
  }
  // While received bytes are being cut, more frames may change the deadlines, so
  // ParseReceivedBytes arms the timer once at the end.
  if (m_cutting > 0) {
    m_timer_stale = true;
    return;
  }
  ArmTimer();
}

void SLIPHandler_t::ArmTimer() {
  m_timer_stale = false;
  if (m_state != eLS_active) return;  // the link timer is not ours to touch
  uint64 due = 0;
  // The earlier of the two deadlines counts, and zero means that one is not set.
  if (m_ack_deadline != 0) due = m_ack_deadline;
  if (m_retransmit_deadline != 0 && (due == 0 || m_retransmit_deadline < due)) due = m_retransmit_deadline;
  if (due == 0) {
    if (TimeoutActive()) Cancel();
    return;
  }
  if (TimeoutActive()) {
    // A timer armed earlier stays: when it expires nothing is due yet and
    // it is armed again for the real moment. Every acknowledgement moves the
    // retransmission deadline on, and re-arming the timer for each frame
    // costs more than the frame itself.
    if (ExpirationTime() <= due) return;
    Reschedule(due);
    return;
  }
  TimeoutManager_t* manager = m_host->SlipOwner()->TimeoutManager();
  if (manager != nullptr) Schedule(manager, due);
}

void SLIPHandler_t::TimeoutExpired(uint64 now_us) {
  switch (m_state) {
    case eLS_unsynchronised:
    case eLS_sync_received:
      // Sends and arms the timer first. CountAttempt comes last because it may complete the held
      // request.
      SendSync();
      CountAttempt();
      return;
    case eLS_initialised:
      SendConfig();
      CountAttempt();
      return;
    case eLS_active:
      break;
  }
  const uint64 now = Now();
  // A frame written since the deadline was set may have carried the
  // acknowledgement already (RefreshAck); then a frame of its own adds nothing.
  if (m_ack_deadline != 0 && m_ack_deadline <= now && m_last_ack_sent != m_rx_seq) SendAck();
  if (m_retransmit_deadline != 0 && m_retransmit_deadline <= now) RetransmitWindow();
  // Also covers an expiry before anything was due: the timer is armed again for the real deadline.
  UpdateTimers();
}

// Brings the acknowledgement in an already built frame up to date. If frames have arrived since it
// was built, it is taken apart and built again with m_rx_seq; a write that is not a complete frame
// is left as it is.
void SLIPHandler_t::RefreshAck(TransportWriteRequest_t* request) {
  if (m_state != eLS_active || request->DataContext() != cFrameContext) return;
  const int32 size = request->Size();
  const uint8* data = request->Data();
  if (size < 6 || data[0] != 0xC0 || data[size - 1] != 0xC0) return;
  int32 consumed = 0;
  uint8 header[4];
  // Decoding the four header bytes is enough to see whether the number is still current, which
  // spares the rest of the frame in that case.
  if (DecodeSLIP(data + 1, size - 2, consumed, header, 4) != 4) return;
  const uint8 ack = (uint8)((header[0] >> 3) & 7);
  if (ack != m_rx_seq) {
    static uint8 decoded[4 + cSLIP_max_payload + 2];
    int32 used = 0;
    const int32 count = DecodeSLIP(data + 1, size - 2, used, decoded, (int32)sizeof(decoded));
    // The content must decode to the last byte and match the length in its header, or the write
    // stays unchanged.
    if (count < 4 || used != size - 2) return;
    const bool crc = (header[0] & 0x40) != 0;
    const int32 length = (header[1] >> 4) | (header[2] << 4);
    if (count != 4 + length + (crc ? 2 : 0)) return;
    uint8 frame[cSLIP_max_frame + 1];
    frame[sizeof(frame) - 1] = 0xC0;
    // Changing the acknowledgement changes the checksum, the CRC and possibly the escapes, so the
    // frame is built anew and its size may differ.
    const int32 n = BuildFrame(frame, decoded + 4, length, (uint8)(header[1] & 0xF), (header[0] & 0x80) != 0,
                               (uint8)(header[0] & 7), m_rx_seq, crc);
    ASSERT_TEXT(frame[sizeof(frame) - 1] == 0xC0, "frame[sizeof(frame)-1] == 0xC0");
    request->ReplaceHeadAndTail(size, frame, n, 0, nullptr, 0);
  }
  // Reached with the current number in the frame, rebuilt or not, so no separate acknowledgement
  // is owed.
  m_last_ack_sent = m_rx_seq;
}

// ---- receiving --------------------------------------------------------------------------

void SLIPHandler_t::ResetReceiveState() {
  m_decoded = 0;
  m_consumed = 0;
}

status_t SLIPHandler_t::HandlePayload(uint8 type, const uint8* payload, int32 length) {
  if (type == cSLIP_type_link) {
    HandleLinkMessage(payload, length);
    return eSTAT_ok;
  }
  // Nothing is left to do, since CutFrame has already passed the number to ProcessAck.
  if (type == cSLIP_type_ack) return eSTAT_ok;
  // Link messages are handled above whatever the protocol, but packets are passed on only while
  // the host speaks HCI.
  if (!m_host->SlipHCIProtocol()) return eSTAT_wrong_protocol;
  switch (type) {
    case cSLIP_type_event:
    case cSLIP_type_acl:
    case cSLIP_type_sco:
    case cSLIP_type_diag:
      return m_host->SlipDeliver(type, payload, length);
    default:
      return eSTAT_unsupported_packet_type;
  }
}

status_t SLIPHandler_t::ParseReceivedBytes(const uint8* b, int32 n, int32& bytes_used) {
  // The marks live on the stack because the handler may be destroyed during the call. They are
  // chained through outer, so nested calls up the stack learn of it too.
  SLIPDelivery_t marks;
  SLIPDelivery_t* outer = m_delivery;
  m_delivery = &marks;
  m_cutting++;
  const status_t status = CutFrame(b, n, bytes_used);
  // No member may be touched from here on, not even to restore m_delivery or m_cutting.
  if (marks.removed) {
    if (outer != nullptr) outer->removed = true;
    return status;
  }
  m_delivery = outer;
  if (marks.reset && outer != nullptr) outer->reset = true;
  m_cutting--;
  if (m_cutting == 0 && m_timer_stale) {
    // The engine cuts again at once while whole frames are buffered; the
    // call that finds none (or fails) arms the timer.
    const int32 rest = n - bytes_used;
    const bool more = status == eSTAT_ok && bytes_used > 0 && rest >= 6 && b[bytes_used] == 0xC0 &&
                      memchr(b + bytes_used + 1, 0xC0, (size_t)(rest - 1)) != nullptr;
    if (!more) ArmTimer();
  }
  return status;
}

// A positive result is the total number of bytes needed before it is worth calling again.
// Otherwise bytes_used tells how many bytes at the front are finished with, whether delivered or
// dropped. A dropped frame still returns eSTAT_ok, so cutting goes on behind it.
status_t SLIPHandler_t::CutFrame(const uint8* b, int32 n, int32& bytes_used) {
  bytes_used = 0;
  // The shortest frame has two delimiters and four header bytes.
  if (n < 6) return 6;
  bool ok = b[0] == 0xC0;
  // m_decoded and m_consumed carry the progress between calls, so bytes are not decoded twice as
  // the buffer fills. Progress beyond the present buffer belongs to other data and is discarded.
  if (!ok || m_consumed > n - 1) ResetReceiveState();
  if (ok && m_decoded < 4) {
    int32 consumed = 0;
    const int32 d = DecodeSLIP(b + 1 + m_consumed, n - 1 - m_consumed, consumed, m_decode + m_decoded, 4 - m_decoded);
    if (d < 0) {
      ok = false;
    } else {
      m_decoded += d;
      m_consumed += consumed;
      // Each missing byte takes at least one on the line, and the closing delimiter takes one
      // more; escapes may lead to a further round.
      if (m_decoded < 4) return n + 1 + (4 - m_decoded);
    }
  }
  uint8 type = 0;
  bool reliable = false;
  bool crc = false;
  int32 length = 0;
  int32 total = 0;
  if (ok) {
    const uint8* h = m_decode;
    if (HeaderChecksum(h) != h[3]) ok = false;
    type = (uint8)(h[1] & 0xF);
    reliable = (h[0] & 0x80) != 0;
    // The reliable flag must fit the type, and types 5 to 13 are refused.
    if (reliable != IsReliableType(type) || (type >= 5 && type <= 13)) ok = false;
    crc = (h[0] & 0x40) != 0;
    length = (h[1] >> 4) | (h[2] << 4);
    total = length + 4 + (crc ? 2 : 0);
  }
  if (ok && m_decoded < total) {
    int32 consumed = 0;
    const int32 d =
        DecodeSLIP(b + 1 + m_consumed, n - 1 - m_consumed, consumed, m_decode + m_decoded, total - m_decoded);
    if (d < 0) {
      ok = false;
    } else {
      m_decoded += d;
      m_consumed += consumed;
      if (m_decoded < total) return n + 1 + (total - m_decoded);
    }
  }
  int32 frame_length = 0;
  if (ok) {
    const int32 end = 1 + m_consumed;
    if (n == end) return n + 1;
    // The header has fixed the length, so the delimiter must come right here; other bytes mean
    // that the length or the content is damaged.
    if (b[end] != 0xC0) ok = false;
    frame_length = end + 1;
  }
  if (ok && crc) {
    const uint16 computed = ms_slip_crc_generator.CRC(m_decode, 4 + length);
    const uint16 received = ReadUINT16BigEndian(m_decode + 4 + length);
    if (computed != received) {
      LogFrame(b, frame_length, cBDC_slip_frame_invalid);
      char text[80];
      snprintf(text, sizeof(text), "Slip error: CRC mismatch, expected 0x%04X (%02X, %02X)", (unsigned)computed,
               (unsigned)ReverseByte((uint8)(computed >> 8)), (unsigned)ReverseByte((uint8)(computed & 0xFF)));
      m_host->SlipOwner()->LogInfo(m_host->SlipIdentifier(), text);
      // The frame is dropped before its sequence or acknowledgement is used. m_rx_seq stays, so a
      // reliable frame remains unacknowledged and the peer can send it again.
      bytes_used = frame_length;
      ResetReceiveState();
      return eSTAT_ok;
    }
  }
  if (!ok) {
    int32 used = 0;
    if (b[0] == 0xC0 && b[1] == 0xC0) {
      // Of two delimiters in a row the second may open the next frame, so one byte is dropped; of
      // three, two are dropped and the third is kept.
      used = b[2] == 0xC0 ? 2 : 1;
    } else {
      const void* next = memchr(b + 1, 0xC0, (size_t)(n - 1));
      if (next != nullptr) {
        // Drops up to and including the next delimiter, taken as the end of the damaged frame: 01
        // 02 C0 drops three bytes.
        used = (int32)((const uint8*)next - b) + 1;
      } else if (n >= 512) {
        // Noise without a delimiter is collected up to 512 bytes, then logged and dropped in one
        // piece.
        used = n;
      } else {
        ResetReceiveState();
        return n + 1;
      }
    }
    LogFrame(b, used, cBDC_slip_frame_invalid);
    bytes_used = used;
    ResetReceiveState();
    return eSTAT_ok;
  }
  const uint8* payload = m_decode + 4;
  if (!PayloadFollowsRule(type, payload, length)) {
    LogFrame(b, frame_length, cBDC_slip_frame_invalid);
    bytes_used = frame_length;
    ResetReceiveState();
    return eSTAT_ok;
  }
  bytes_used = frame_length;
  const uint8 sequence = (uint8)(m_decode[0] & 7);
  // A repeated frame or one after a gap is not delivered, and its acknowledgement is not used
  // either.
  if (reliable && sequence != m_rx_seq) {
    LogFrame(b, frame_length, cBDC_slip_frame_out_of_sequence);
    ResetReceiveState();
    return eSTAT_ok;
  }
  LogFrame(b, frame_length, cBDC_slip_frame);
  // Advanced before the acknowledgement is processed and the payload delivered, so frames sent
  // from either step already confirm this one.
  if (reliable) m_rx_seq = (uint8)((m_rx_seq + 1) & 7);
  ProcessAck((uint8)((m_decode[0] >> 3) & 7));

  // The payload is delivered from a copy: what it sets off may reset the
  // layer or remove it altogether.
  uint8 event_copy[2 + 255];
  const uint8* delivered = payload;
  if (type == cSLIP_type_event || type == cSLIP_type_link) {
    // PayloadFollowsRule has limited an event to 257 bytes and a link message to 3, so the copy
    // fits.
    memcpy(event_copy, payload, (size_t)length);
    delivered = event_copy;
  }
  // The progress is cleared before delivery, so a nested call starts on a fresh frame.
  ResetReceiveState();
  SLIPDelivery_t delivery;
  SLIPDelivery_t* outer = m_delivery;
  m_delivery = &delivery;
  const status_t status = HandlePayload(type, delivered, length);
  if (delivery.removed) {
    // The layer is gone: touch nothing of it.
    if (outer != nullptr) outer->removed = true;
    return status;
  }
  m_delivery = outer;
  // ResetLink has cleared the sequence numbers and deadlines, so there is nothing left to
  // acknowledge for this frame.
  if (delivery.reset) {
    if (outer != nullptr) outer->reset = true;
    return status;
  }
  // Sets the acknowledgement deadline, unless a frame sent during delivery has already carried the
  // number.
  if (reliable) UpdateTimers();
  return status;
}
