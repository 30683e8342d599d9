#pragma once
// Who owns the other end of a loopback connection: the kernel's socket table
// (/proc/net/tcp and /proc/net/tcp6) lists every TCP socket with its ports
// and the user id that created it. Both ends of the client protocol use it to
// make sure the process on the other side runs as the same user.
#include <cstdint>

// The user id owning the live loopback TCP socket whose local port is
// local_port and whose remote port is remote_port. Sockets that are closing
// down without an owner (TIME_WAIT, CLOSE) and listeners are not considered.
// False when no such socket is listed, or when sockets of different users
// match (ports alone are free per loopback address, so another user can hold
// the same pair on 127.0.0.2).
bool PlatformFindTcpSocketOwner(uint16_t local_port, uint16_t remote_port, uint32_t& uid);

// The same for the IPv4 socket whose local and remote addresses (network byte
// order) and ports match exactly: what a check of a connected peer should use.
struct TcpEndpoint_t {
  uint32_t address;  // network byte order, as in sockaddr_in::sin_addr
  uint16_t port;     // host byte order
};
bool PlatformFindTcpSocketOwner(const TcpEndpoint_t& local, const TcpEndpoint_t& remote, uint32_t& uid);
