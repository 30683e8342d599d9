#pragma once
// The Three-Wire UART link layer of a serial transport: SLIP-delimited frames
// with a 4-byte header (sequence and acknowledgement numbers, packet type,
// payload length, header checksum), an optional 16-bit CRC, reliable delivery
// with a sliding window of at most 7 unacknowledged packets, link
// establishment (SYNC / SYNC RESPONSE / CONFIG / CONFIG RESPONSE) and the
// low-power messages (SLEEP, WAKEUP, WOKEN).
//
// The layer runs on the server thread only. Its one timer (on the server's
// timeout manager) paces link establishment every 250 ms and, once the link
// is active, the acknowledgement and retransmission deadlines.
#include <deque>
#include <vector>

#include "btprotocol/btwriterequest.h"
#include "win32support/supportdefs.h"
#include "win32support/timeoutmanager.h"

class BTCommandContainer_t;
class BTTransportOwner_t;

// What the layer needs of the transport it serves. The serial transport
// implements it; tests and the fuzz target may give their own.
class SLIPLinkHost_t {
 public:
  virtual ~SLIPLinkHost_t() = default;
  virtual BTTransportOwner_t* SlipOwner() = 0;
  virtual const char* SlipIdentifier() = 0;
  // A pooled write request tied to the command (may be null).
  virtual TransportWriteRequest_t* SlipAllocateWrite(int32 size, uint16 data_context, BTCommandContainer_t* command) = 0;
  virtual void SlipQueueWrite(TransportWriteRequest_t* request) = 0;
  virtual void SlipReleaseWrite(TransportWriteRequest_t* request) = 0;
  // Write requests queued on the device I/O engine (the one being written included).
  virtual int32 SlipQueuedWrites() = 0;
  // Whether the engine has a write outstanding now.
  virtual bool SlipWriteInProgress() = 0;
  // Bytes straight onto the line, bypassing the queue (the XON before a WAKEUP).
  virtual void SlipWriteDirect(const uint8* bytes, int32 count) = 0;
  // Whether the transport runs the HCI protocol.
  virtual bool SlipHCIProtocol() = 0;
  // A received payload for the transport's parts: 4 event, 2 ACL, 3 SCO,
  // 14 diagnostics. Only called with the HCI protocol.
  virtual status_t SlipDeliver(uint8 type, const uint8* payload, int32 length) = 0;
};

enum : uint8 {
  cSLIP_type_ack = 0,
  cSLIP_type_command = 1,
  cSLIP_type_acl = 2,
  cSLIP_type_sco = 3,
  cSLIP_type_event = 4,
  cSLIP_type_diag = 14,
  cSLIP_type_link = 15,
};

enum : int32 {
  cSLIP_max_payload = 4095,
  // Two delimiters, every header, payload and CRC byte escaped.
  cSLIP_max_frame = 2 + 2 * (4 + cSLIP_max_payload + 2),
};

// One reliable packet not yet acknowledged.
struct SLIPPendingPacket_t {
  SLIPPendingPacket_t() = default;
  ~SLIPPendingPacket_t();
  SLIPPendingPacket_t(const SLIPPendingPacket_t&) = delete;
  SLIPPendingPacket_t& operator=(const SLIPPendingPacket_t&) = delete;

  std::vector<uint8> m_payload;  // capacity kept in multiples of 16 and reused
  uint16 m_length = 0;
  uint8 m_type = 0;
  uint8 m_sequence = 0;
  bool m_written_or_abandoned = false;
  BTCommandContainer_t* m_command = nullptr;
  // ACL data whose socket client hears of it: "send_acl_complete" once the
  // peer acknowledged it, or with the abort status.
  uint32 m_report_client = 0;
  uint16 m_report_handle = 0;
};

// The CRC-CCITT of the link layer: polynomial 0x1021 in a most significant
// bit first register, initial value 0xFFFF, each byte fed least significant
// bit first, no final inversion; its tables are built from the nibble table.
class SLIPCRCGenerator_t {
 public:
  SLIPCRCGenerator_t();
  uint16 CRC(const uint8* bytes, int32 count) const { return Finish(Update(0xFFFF, bytes, count)); }
  // The reflected register, fed on; Finish turns it into the sent value.
  uint16 Update(uint16 reflected, const uint8* bytes, int32 count) const;
  static uint16 Finish(uint16 reflected);

 private:
  uint16 m_table[16][16];
  uint16 m_slices[8][256];  // [0]: one byte per step; [k]: that byte k bytes further on
};

class SLIPHandler_t : public Timeout_t {
 public:
  enum LinkState_t : uint8 { eLS_unsynchronised = 0, eLS_sync_received = 1, eLS_initialised = 2, eLS_active = 3 };

  // Starts link establishment at once (SYNC). With a request, the request
  // stays open until the link is active (completes 0) or 40 link periods
  // have passed (eSTAT_timeout_elapsed).
  SLIPHandler_t(SLIPLinkHost_t* host, uint32 baud_rate, BTCommandContainer_t* request);
  // ResetLink must have run (the list of unacknowledged packets is empty).
  ~SLIPHandler_t() override;

  // ---- codec
  // 0xC0, 0xDB, 0x11 and 0x13 escaped; returns the bytes written to out
  // (room for 2 * count).
  static int32 EncodeSLIP(const uint8* bytes, int32 count, uint8* out);
  // Decodes up to out_size bytes; -1 on a raw 0xC0, 0x11, 0x13 or a bad
  // escape. A 0xDB as the last input byte is left for later. consumed gets
  // the encoded bytes used.
  static int32 DecodeSLIP(const uint8* bytes, int32 count, int32& consumed, uint8* out, int32 out_size);
  static const SLIPCRCGenerator_t ms_slip_crc_generator;
  // The full frame (delimiters included) into frame, which has room for
  // cSLIP_max_frame bytes; returns its length.
  static int32 BuildFrame(uint8* frame, const uint8* payload, int32 length, uint8 type, bool reliable, uint8 sequence,
                          uint8 ack, bool crc);

  // ---- device I/O engine
  // positive: bytes needed in total; 0: bytes_used consumed; negative: a
  // delivery error.
  status_t ParseReceivedBytes(const uint8* bytes, int32 count, int32& bytes_used);
  // Before a frame of the layer is written: carries the newest acknowledgement.
  void RefreshAck(TransportWriteRequest_t* request);

  // ---- sending (payloads without the H4 type byte)
  void SendHCICommand(const uint8* command, int32 length, BTCommandContainer_t* request);
  // Takes the H4-framed ACL write request (type byte first) and returns it to the pool.
  void SendACL(TransportWriteRequest_t* request);
  void SendSCO(const uint8* packet, int32 length);
  void SendDiag(const uint8* bytes, int32 count, BTCommandContainer_t* request);
  bool SendSleep();

  void SetBaudRate(uint32 baud_rate);
  void ResetLink();

  void TimeoutExpired(uint64 now_us) override;

  // ---- state, for the transport and tests
  LinkState_t State() const { return m_state; }
  uint8 PeerWindow() const { return m_peer_window; }
  bool PeerAsleep() const { return m_peer_asleep; }
  int32 CountUnacknowledged() const { return (int32)m_retransmit.size(); }
  uint64 AckDelayUs() const { return m_ack_delay_us; }
  uint64 RetransmitTimeoutUs() const { return m_retransmit_timeout_us; }
  uint64 AckDeadline() const { return m_ack_deadline; }
  uint64 RetransmitDeadline() const { return m_retransmit_deadline; }
  uint8 ExpectedReceiveSequence() const { return m_rx_seq; }
  uint8 NextTransmitSequence() const { return m_tx_seq; }
  bool HoldsRequest() const { return m_held_write != nullptr; }

 private:
  void SendFrame(const uint8* payload, int32 length, uint8 type, bool reliable, uint8 sequence, bool crc,
                 BTCommandContainer_t* request);
  bool QueueReliablePacket(const uint8* payload, int32 length, uint8 type, BTCommandContainer_t* request,
                           uint8& sequence);
  void SendLink(const uint8* payload, int32 length);
  void SendSync();
  void SendSyncResponse();
  void SendConfig();
  void SendConfigResponse(bool with_config, uint8 peer_config);
  void SendAck();
  void SendWakeup();
  void ArmLinkTimer();
  void CountAttempt();
  void CompleteHeldRequest(status_t status);
  void HandleLinkMessage(const uint8* payload, int32 length);
  status_t HandlePayload(uint8 type, const uint8* payload, int32 length);
  void ProcessAck(uint8 ack);
  void RetransmitWindow();
  void UpdateTimers();
  void ArmTimer();
  status_t CutFrame(const uint8* bytes, int32 count, int32& bytes_used);
  void SendPacketRecord(SLIPPendingPacket_t* packet);
  void LogInner(const uint8* bytes, int32 count, uint16 data_context);
  void LogFrame(const uint8* bytes, int32 count, uint16 data_context);
  void ResetReceiveState();
  void FreePacket(SLIPPendingPacket_t* packet);
  void ReportACL(SLIPPendingPacket_t* packet, status_t status);
  uint64 Now() const;

  SLIPLinkHost_t* m_host;
  TransportWriteRequest_t* m_held_write;
  BTCommandContainer_t* m_held_request;
  uint8 m_attempts;
  uint64 m_ack_delay_us;
  uint64 m_retransmit_timeout_us;
  uint64 m_ack_deadline;
  uint64 m_retransmit_deadline;
  LinkState_t m_state;
  uint8 m_tx_seq;
  uint8 m_rx_seq;
  uint8 m_last_ack_sent;
  uint8 m_peer_window;
  std::deque<SLIPPendingPacket_t*> m_retransmit;
  std::vector<SLIPPendingPacket_t*> m_reuse;
  // Receive state: the decoded header, payload and CRC of the frame being
  // parsed, how many bytes are decoded and how many encoded bytes after the
  // opening delimiter they took.
  uint8 m_decode[4 + cSLIP_max_payload + 2];
  int32 m_decoded;
  int32 m_consumed;
  // Marks of a delivery in progress: ResetLink and the destructor note here
  // what happened while a payload was being delivered.
  struct SLIPDelivery_t {
    bool reset = false;
    bool removed = false;
  };
  SLIPDelivery_t* m_delivery;
  bool m_peer_asleep;
  // While received bytes are cut, the timer is armed once no further whole
  // frame waits behind the one just taken, not again for every frame.
  int32 m_cutting;
  bool m_timer_stale;
  // The report of the ACL packet being queued (SendACL), taken by its record.
  uint32 m_pending_report_client;
  uint16 m_pending_report_handle;
};
