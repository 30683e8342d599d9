#pragma once
// Who owns the other end of a loopback connection: the kernel's socket table
// (/proc/net/tcp and /proc/net/tcp6) lists every TCP socket with its ports
// and the user id that created it. Both ends of the client protocol use it to
// make sure the process on the other side runs as the same user.
#include <cstdint>

// The user id owning the live loopback TCP socket whose local port is
// local_port and whose remote port is remote_port. Sockets that are closing
// down without an owner (TIME_WAIT, CLOSE) and listeners are not considered.
// False when no such socket is listed.
bool PlatformFindTcpSocketOwner(uint16_t local_port, uint16_t remote_port, uint32_t& uid);
