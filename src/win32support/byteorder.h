#pragma once
// Unaligned reads and writes of 16- and 32-bit values in either byte order, and
// bit masks, as the packet codecs and the client frames need them.
#include "win32support/supportdefs.h"

inline uint16 ReadUINT16LittleEndian(const uint8* p) { return (uint16)(p[0] | (p[1] << 8)); }
inline uint16 ReadUINT16BigEndian(const uint8* p) { return (uint16)((p[0] << 8) | p[1]); }
inline uint32 ReadUINT32LittleEndian(const uint8* p) {
  return (uint32)p[0] | ((uint32)p[1] << 8) | ((uint32)p[2] << 16) | ((uint32)p[3] << 24);
}
inline uint32 ReadUINT32BigEndian(const uint8* p) {
  return ((uint32)p[0] << 24) | ((uint32)p[1] << 16) | ((uint32)p[2] << 8) | (uint32)p[3];
}
inline void WriteUINT16LittleEndian(uint8* p, uint16 v) {
  p[0] = (uint8)v;
  p[1] = (uint8)(v >> 8);
}
inline void WriteUINT16BigEndian(uint8* p, uint16 v) {
  p[0] = (uint8)(v >> 8);
  p[1] = (uint8)v;
}
inline void WriteUINT32LittleEndian(uint8* p, uint32 v) {
  p[0] = (uint8)v;
  p[1] = (uint8)(v >> 8);
  p[2] = (uint8)(v >> 16);
  p[3] = (uint8)(v >> 24);
}
inline void WriteUINT32BigEndian(uint8* p, uint32 v) {
  p[0] = (uint8)(v >> 24);
  p[1] = (uint8)(v >> 16);
  p[2] = (uint8)(v >> 8);
  p[3] = (uint8)v;
}
// The n least (most) significant bits set; 0 for n = 0.
inline uint32 MaskUINT32LSbitOn(int32 n) { return n <= 0 ? 0 : n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1); }
inline uint32 MaskUINT32MSbitOn(int32 n) { return n <= 0 ? 0 : n >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - n)) - 1); }
