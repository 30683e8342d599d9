#pragma once
// The frames of a script connection, both ways: a u32 little-endian length,
// then that many bytes of one protocol container. The server's remote client
// and the script extension's client both frame through these.
#include "win32support/byteorder.h"
#include "win32support/supportdefs.h"

constexpr uint32 cClientFrameHeaderSize = 4;

inline void EncodeClientFrameHeader(uint32 length, uint8* header) { WriteUINT32LittleEndian(header, length); }
inline uint32 DecodeClientFrameHeader(const uint8* header) { return ReadUINT32LittleEndian(header); }
