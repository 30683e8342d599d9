/*
 * Packet callbacks work out a length from the packet's own header, or use a fixed one, and pass it
 * to one summing loop; statuses, handles and text lengths are added directly. Everything lands in
 * one running total that no callback resets. The owner also lends out its own write pool and
 * timeout manager, so it must outlive the transport using them.
 */
#pragma once
// The owner the transport fuzz targets give the transport or link layer they
// drive: it takes every report and touches what it is given, so that a bad
// length shows as a read outside the input.
#include <cstring>

#include "btclientserver/bttransport.h"
#include "win32support/byteorder.h"

namespace fuzz {

class TouchingOwner_t : public BTTransportOwner_t {
 public:
  // A zero or negative count reads nothing.
  void Touch(const uint8* bytes, int32 count) {
    for (int32 i = 0; i < count; i++) m_sum += bytes[i];
  }
  // The second byte counts what follows the two-byte header: 0E 04 touches 6 bytes.
  void HCIEventReceived(const char*, const uint8* event, const TimeStamp_t&) override { Touch(event, event[1] + 2); }
  // The length is 16 bits, low byte first, at offset 2: 05 01 gives 261, so 265 bytes are touched.
  void ACLDataReceived(const char*, const uint8* packet) override {
    Touch(packet, 4 + ReadUINT16LittleEndian(packet + 2));
  }
  void SCODataReceived(const char*, const uint8* packet, const TimeStamp_t&) override { Touch(packet, 3 + packet[2]); }
  void DiagEventReceived(const char*, const uint8* packet, const TimeStamp_t&) override { Touch(packet, 3); }
  void TransportReadError(const char*, status_t status) override { m_sum += (uint32)status; }
  void TransportWriteError(const char*, status_t status, const TimeStamp_t&) override { m_sum += (uint32)status; }
  void SendACLComplete(const char*, uint16 handle, uint32, status_t) override { m_sum += handle; }
  void RemoveTransport(BTTransport_t*) override {}
  // Unlinks the write only while the request still holds it; a null on either side is passed over.
  void CommandComplete(BTCommandContainer_t* request, TransportWriteRequest_t* write, status_t) override {
    if (request != nullptr && write != nullptr && request->HasWriteRequest(write))
      request->DissociateWriteRequest(write);
  }
  void LogInfo(const char*, const char* text) override { m_sum += strlen(text); }
  void LogPacket(const char*, const uint8* bytes, int32 count, uint16, ReportDescriptor_t*,
                 const TimeStamp_t&) override {
    Touch(bytes, count);
  }
  void NotifyProtocolChanged(const char*, status_t, const TranProtocol_t&, bool) override {}
  void PostSetProtocol(const char*, const TranProtocol_t&, const char*) override {}
  void ClearParameterConnections(const char*) override {}
  WriteRequestPool_t& WriteRequestPool() override { return m_pool; }
  TimeoutManager_t* TimeoutManager() override { return &m_timeouts; }
  bool RecoverFromUnsupported() const override { return m_recover; }

  // Set from outside between inputs; the H4 target takes it from mode bit 0x04.
  bool m_recover = false;
  uint64 m_sum = 0;
  WriteRequestPool_t m_pool;
  TimeoutManager_t m_timeouts;
};

}  // namespace fuzz
