#pragma once
// The multicast feed: every packet the log pipeline stores goes out as one
// UDP datagram to an IPv4 multicast group, for tools that follow the traffic
// live. Off unless the machine-wide key Software\Corvanta\Harpwise\LOGMULTICAST
// exists; its "IPADDRESS" and "PORT" text values move the group and port.
//
// Datagram (little-endian): int32 -1, int32 packet number (from 1), packed
// local time (day<<24 | hour<<16 | minute<<8 | second), microseconds, data
// context, byte count n (at most 512), then the first n bytes of the packet.
// Key material of pairing commands and events is zeroed in the datagram (the
// log file keeps it).
#include <netinet/in.h>

#include "btclientserver/btlocalclient.h"
#include "win32support/supportdefs.h"

class BTPacketBroadcaster_t : public BTPacketBroadcastSlot_t {
 public:
  enum : int32 { cMaxBytes = 512, cHeaderBytes = 24 };
  enum : uint16 { cDefaultPort = 9876 };
  static constexpr const char* cDefaultGroup = "239.254.1.2";
  static constexpr const char* cKey = "Software\\Corvanta\\Harpwise\\LOGMULTICAST";

  BTPacketBroadcaster_t();
  ~BTPacketBroadcaster_t() override;
  BTPacketBroadcaster_t(const BTPacketBroadcaster_t&) = delete;
  BTPacketBroadcaster_t& operator=(const BTPacketBroadcaster_t&) = delete;

  // The pipeline's slot: one datagram.
  void BroadcastPacketInfo(uint32 packed_time, uint32 microseconds, const char* transport_name, uint16 data_context,
                           const uint8* bytes, int32 count) override;
  // The result of the send; 0 when the feed is off, -1 when no socket could
  // be set up (the next packet tries again).
  int32 Broadcast(uint32 packed_time, uint32 microseconds, const char* transport_name, uint16 data_context,
                  const uint8* bytes, int32 count);

  bool Enabled() const { return m_enabled; }
  int32 PacketNumber() const { return m_packet_number; }

  // Builds the datagram into out (at least cHeaderBytes + cMaxBytes bytes);
  // its length. Secrets are zeroed.
  static int32 BuildDatagram(int32 number, uint32 packed_time, uint32 microseconds, uint16 data_context,
                             const uint8* bytes, int32 count, uint8* out);
  // Zeroes link keys, PIN codes and long-term keys in a packet of the given
  // context (bytes as logged: after the H4 type byte when the context says so).
  static void RedactSecrets(uint16 data_context, uint8* bytes, int32 count);

 private:
  bool SetUpSocket();

  int32 m_packet_number;
  int m_socket;
  sockaddr_in* m_destination;
  bool m_enabled;
};

// What the local client creates for its multicast slot.
BTPacketBroadcastSlot_t* CreatePacketBroadcaster();
