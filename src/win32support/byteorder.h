#pragma once
// Unaligned reads and writes of 16- and 32-bit values in either byte order,
// bit masks, as the packet codecs and the client frames need them, and a
// cursor that walks little-endian fields without running past their end.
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

// Reads little-endian values from a run of bytes in order and never outside
// it. A read that does not fit in what is left takes nothing: the cursor stays
// where it stands, the value is zero (the bytes null), the read returns false
// and the cursor counts as failed from then on, so that a walk over untrusted
// bytes may make all its reads and look at Failed() once.
class LittleEndianCursor_t {
 public:
  // A null data pointer is an empty run, whatever the size.
  LittleEndianCursor_t(const uint8* data, size_t size) : m_data(data), m_size(data != nullptr ? size : 0) {}

  size_t Offset() const { return m_offset; }
  size_t Remaining() const { return m_size - m_offset; }
  bool Failed() const { return m_failed; }
  // The bytes from the cursor on; Remaining() of them may be read.
  const uint8* Here() const { return m_data + m_offset; }

  bool ReadUINT8(uint8& value) {
    const uint8* p = nullptr;
    const bool read = Take(1, p);
    value = read ? p[0] : 0;
    return read;
  }
  bool ReadUINT16(uint16& value) {
    const uint8* p = nullptr;
    const bool read = Take(2, p);
    value = read ? ReadUINT16LittleEndian(p) : 0;
    return read;
  }
  bool ReadUINT32(uint32& value) {
    const uint8* p = nullptr;
    const bool read = Take(4, p);
    value = read ? ReadUINT32LittleEndian(p) : 0;
    return read;
  }
  // The next count bytes where they stand.
  bool ReadBytes(size_t count, const uint8*& bytes) { return Take(count, bytes); }
  bool Skip(size_t count) {
    const uint8* p = nullptr;
    return Take(count, p);
  }

 private:
  bool Take(size_t count, const uint8*& p) {
    if (count > m_size - m_offset) {
      m_failed = true;
      p = nullptr;
      return false;
    }
    p = m_data + m_offset;
    m_offset += count;
    return true;
  }

  const uint8* m_data;
  size_t m_size;
  size_t m_offset = 0;
  bool m_failed = false;
};
