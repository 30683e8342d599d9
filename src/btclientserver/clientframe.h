#pragma once
// The frames of a script connection, both ways: a u32 little-endian length,
// then that many bytes of one protocol container. The server's remote client
// and the script extension's client both frame through these.
#include <poll.h>

#include <chrono>

#include "win32support/byteorder.h"
#include "win32support/supportdefs.h"

constexpr uint32 cClientFrameHeaderSize = 4;

inline void EncodeClientFrameHeader(uint32 length, uint8* header) { WriteUINT32LittleEndian(header, length); }
inline uint32 DecodeClientFrameHeader(const uint8* header) { return ReadUINT32LittleEndian(header); }

// How long a script's side looks for the reply to a request before it sleeps
// on the socket. The server answers what it knows itself ('vers', queued
// events) well within this; on a loaded machine the sleep and the wake-up
// cost such a round trip as much as the answer does.
constexpr uint32 cLookForReplyUs = 50;

// Zero-time polls of the socket until it is readable (data, its end or an
// error: the receive that follows tells which) or us have passed. True when
// readable; false when the time is up or the poll itself failed.
inline bool LookForReadable(int socket, uint32 us) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  for (;;) {
    pollfd ready = {socket, POLLIN, 0};
    const int result = ::poll(&ready, 1, 0);
    if (result > 0) return true;
    if (result < 0 || std::chrono::steady_clock::now() >= until) return false;
  }
}
