// The frame header of the script connection: the length, least significant
// byte first, read back the same.
#include "btclientserver/clientframe.h"

#include <gtest/gtest.h>

namespace {

struct FrameCase_t {
  uint32 length;
  uint8 bytes[4];
};

const FrameCase_t cCases[] = {
    {0, {0x00, 0x00, 0x00, 0x00}},
    {1, {0x01, 0x00, 0x00, 0x00}},
    {0x1234, {0x34, 0x12, 0x00, 0x00}},
    {16u * 1024u * 1024u, {0x00, 0x00, 0x00, 0x01}},
    {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
    {0x80000001u, {0x01, 0x00, 0x00, 0x80}},
};

TEST(ClientFrame, HeaderIsLittleEndianLengthBothWays) {
  for (const FrameCase_t& c : cCases) {
    uint8 header[cClientFrameHeaderSize] = {0xAA, 0xAA, 0xAA, 0xAA};
    EncodeClientFrameHeader(c.length, header);
    for (uint32 i = 0; i < cClientFrameHeaderSize; i++) EXPECT_EQ(header[i], c.bytes[i]) << c.length << " byte " << i;
    EXPECT_EQ(DecodeClientFrameHeader(c.bytes), c.length);
  }
}

}  // namespace
