/*
 * Sends each packet handed to it as one datagram to a multicast group while the feed is enabled.
 * The constructor decides once whether the feed is on and, if so, loads the group and port into
 * globals that all broadcasters share under one mutex. The socket is opened lazily: Broadcast
 * calls SetUpSocket when there is none, then numbers the packet, builds the datagram on the stack
 * and sends it. SetUpSocket copies the globals, so a later settings change does not move a socket
 * that is already open. Redaction works on the datagram's copy, so the caller's bytes stay
 * untouched.
 */
#include "btclientserver/btpacketbroadcaster.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "btprotocol/bttransportpacket.h"
#include "platform/registry.h"
#include "win32support/byteorder.h"

namespace {

// Program-wide settings, shared by every feed.
std::mutex g_settings_lock;
char g_group[16] = "239.254.1.2";
uint16 g_port = BTPacketBroadcaster_t::cDefaultPort;

// Exactly four decimal numbers 0..255 separated by dots.
bool ValidDottedQuad(const std::string& text) {
  int parts = 0;
  size_t at = 0;
  // The loop also runs with at equal to the size, so the empty part after a trailing dot is seen:
  // "1.2.3." is rejected there, as is an empty text.
  while (at <= text.size()) {
    size_t end = text.find('.', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    // Limiting a part to three digits before std::stoi keeps the conversion from throwing on a
    // non-number or an overflow.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(part) > 255) return false;
    parts++;
    at = end + 1;
    if (end == text.size()) break;
  }
  return parts == 4;
}

void ReadSettings() {
  // A missing or invalid value leaves the current setting as it was.
  std::lock_guard<std::mutex> hold(g_settings_lock);
  std::string text;
  if (success(RegGetString(eREG_machine, BTPacketBroadcaster_t::cKey, "IPADDRESS", text)) && ValidDottedQuad(text))
    snprintf(g_group, sizeof(g_group), "%s", text.c_str());
  // A port reads as a decimal number above 0; one above 65535 does not fit
  // the 16-bit setting and is ignored like any other invalid value.
  if (success(RegGetString(eREG_machine, BTPacketBroadcaster_t::cKey, "PORT", text)) && !text.empty() &&
      text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos) {
    const long port = std::stol(text);
    if (port > 0 && port <= 65535) g_port = (uint16)port;
  }
}

// Clips the range to the packet, which may be cut short: with count 12, from 9 and length 16, only
// the last 3 bytes are cleared.
void Zero(uint8* bytes, int32 count, int32 from, int32 length) {
  if (from >= count) return;
  if (from + length > count) length = count - from;
  memset(bytes + from, 0, (size_t)length);
}

}  // namespace

BTPacketBroadcaster_t::BTPacketBroadcaster_t()
    : m_packet_number(0), m_socket(-1), m_destination(nullptr), m_enabled(RegKeyExists(eREG_machine, cKey)) {
  if (m_enabled) ReadSettings();
}

BTPacketBroadcaster_t::~BTPacketBroadcaster_t() {
  if (m_socket >= 0) ::close(m_socket);
  delete m_destination;
}

void BTPacketBroadcaster_t::BroadcastPacketInfo(uint32 packed_time, uint32 microseconds, const char* transport_name,
                                                uint16 data_context, const uint8* bytes, int32 count) {
  Broadcast(packed_time, microseconds, transport_name, data_context, bytes, count);
}

int32 BTPacketBroadcaster_t::Broadcast(uint32 packed_time, uint32 microseconds, const char* transport_name,
                                       uint16 data_context, const uint8* bytes, int32 count) {
  if (!m_enabled) return 0;
  if (m_socket < 0 && !SetUpSocket()) return -1;
  // Counted after the socket exists, so a failed setup uses up no number, while a failed send does
  // and shows up as a gap.
  m_packet_number++;
  uint8 datagram[cHeaderBytes + cMaxBytes];
  const int32 length = BuildDatagram(m_packet_number, packed_time, microseconds, data_context, bytes, count, datagram);
  return (int32)::sendto(m_socket, datagram, (size_t)length, 0, (const sockaddr*)m_destination, sizeof(sockaddr_in));
}

int32 BTPacketBroadcaster_t::BuildDatagram(int32 number, uint32 packed_time, uint32 microseconds, uint16 data_context,
                                           const uint8* bytes, int32 count, uint8* out) {
  int32 n = count < 0 || bytes == nullptr ? 0 : count;
  // A 600-byte packet is cut to 512, giving a datagram of 536 bytes whose count field says 512.
  if (n > cMaxBytes) n = cMaxBytes;
  WriteUINT32LittleEndian(out + 0, 0xFFFFFFFFu);
  WriteUINT32LittleEndian(out + 4, (uint32)number);
  WriteUINT32LittleEndian(out + 8, packed_time);
  WriteUINT32LittleEndian(out + 12, microseconds);
  WriteUINT32LittleEndian(out + 16, data_context);
  WriteUINT32LittleEndian(out + 20, (uint32)n);
  if (n > 0) memcpy(out + cHeaderBytes, bytes, (size_t)n);
  RedactSecrets(data_context, out + cHeaderBytes, n);
  return cHeaderBytes + n;
}

void BTPacketBroadcaster_t::RedactSecrets(uint16 data_context, uint8* bytes, int32 count) {
  // When an empty packet has the header flag, size becomes -1 and the checks below fail before p
  // is read.
  const int32 offset = (data_context & cBDC_includes_uart_tran_header) ? 1 : 0;
  const uint16 kind = (uint16)(data_context & cBDC_kind_mask);
  uint8* p = bytes + offset;
  const int32 size = count - offset;
  if (kind == cBDC_hci_command && size >= 3) {
    // opcode, length, parameters
    switch (ReadUINT16LittleEndian(p)) {
      case 0x040B:  // Link_Key_Request_Reply: BD_ADDR, Link_Key
        Zero(p, size, 3 + 6, 16);
        break;
      // The PIN field is cleared over its full 16 bytes whatever the PIN's length; the length byte
      // before it stays readable.
      case 0x040D:  // PIN_Code_Request_Reply: BD_ADDR, PIN_Code_Length, PIN_Code
        Zero(p, size, 3 + 7, 16);
        break;
      case 0x201A:  // LE Long_Term_Key_Request_Reply: Connection_Handle, Long_Term_Key
        Zero(p, size, 3 + 2, 16);
        break;
      default:
        break;
    }
  } else if (kind == cBDC_hci_event && size >= 2 && p[0] == 0x18) {
    // Link_Key_Notification: BD_ADDR, Link_Key, Key_Type
    Zero(p, size, 2 + 6, 16);
  }
}

bool BTPacketBroadcaster_t::SetUpSocket() {
  char group[16];
  uint16 port;
  {
    // The lock covers only the copy, not the socket calls that follow.
    std::lock_guard<std::mutex> hold(g_settings_lock);
    memcpy(group, g_group, sizeof(group));
    port = g_port;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  ip_mreq membership{};
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  // A TTL of 2 lets the datagrams cross at most one router, and turning the loop off keeps them
  // from being delivered back on the sending host.
  const unsigned char ttl = 2;
  const unsigned char loop = 0;
  auto* destination = new sockaddr_in{};
  destination->sin_family = AF_INET;
  destination->sin_port = htons(port);
  const bool ok = ::bind(fd, (const sockaddr*)&local, sizeof(local)) == 0 &&
                  inet_pton(AF_INET, group, &membership.imr_multiaddr) == 1 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0 &&
                  inet_pton(AF_INET, group, &destination->sin_addr) == 1;
  // The members are assigned only after full success, so m_socket stays -1 on failure and the next
  // Broadcast tries again.
  if (!ok) {
    ::close(fd);
    delete destination;
    return false;
  }
  m_socket = fd;
  m_destination = destination;
  return true;
}

BTPacketBroadcastSlot_t* CreatePacketBroadcaster() { return new BTPacketBroadcaster_t(); }
