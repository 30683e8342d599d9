#pragma once
// The script protocol's frames on a raw socket, for the tests that drive the
// program as a process: a u32 little-endian length and the container.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "btprotocol/btprotocolcontainer.h"

inline bool SendAll(int fd, const std::vector<uint8>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += (size_t)n;
  }
  return true;
}

inline void AppendFrame(std::vector<uint8>& out, const BTCommandContainer_t& request) {
  const uint32 size = (uint32)request.DataSize();
  const uint8 header[4] = {(uint8)size, (uint8)(size >> 8), (uint8)(size >> 16), (uint8)(size >> 24)};
  out.insert(out.end(), header, header + 4);
  out.insert(out.end(), request.Data(), request.Data() + size);
}

inline bool ReadExactly(int fd, uint8* bytes, size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      const ssize_t got = ::recv(fd, bytes, count, 0);
      if (got <= 0) return false;
      bytes += got;
      count -= (size_t)got;
    } else if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
  }
  return true;
}

// The status of the next reply, or a value no reply has when none came.
inline status_t ReceiveStatus(int fd) {
  uint8 header[4];
  if (!ReadExactly(fd, header, 4)) return (status_t)0xDEAD0001;
  const uint32 size =
      (uint32)header[0] | ((uint32)header[1] << 8) | ((uint32)header[2] << 16) | ((uint32)header[3] << 24);
  std::vector<uint8> body(size);
  if (size > 0 && !ReadExactly(fd, body.data(), size)) return (status_t)0xDEAD0002;
  BTEventContainer_t reply;
  if (size > 0 && !reply.Set(body.data(), (int32)size)) return (status_t)0xDEAD0003;
  return reply.Status();
}

inline BTCommandContainer_t Request(uint32 code, uint32 token) {
  BTCommandContainer_t request(0);
  request.SetCommand(code);
  request.SetToken(token);
  return request;
}

// Sends 'oplf' for the path and answers the status of its reply.
inline status_t OpenPacketLog(int fd, uint32 token, const std::string& path) {
  BTCommandContainer_t open = Request('oplf', token);
  open.SetText(path.c_str());
  std::vector<uint8> frames;
  AppendFrame(frames, open);
  if (!SendAll(fd, frames)) return (status_t)0xDEAD0004;
  return ReceiveStatus(fd);
}
