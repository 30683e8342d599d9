// The little-endian readers and the bounded cursor: values come out unsigned
// at full width, and the cursor never reads a byte outside its run. The run
// ends at the end of a readable page with an unreadable page behind it, so
// that a read past the end would fault instead of passing unseen.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "win32support/byteorder.h"

namespace {

// size bytes that end where an inaccessible page begins.
class GuardedBytes_t {
 public:
  explicit GuardedBytes_t(const std::vector<uint8>& bytes) {
    m_page = (size_t)sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    m_map = (uint8*)map;
    mprotect(m_map + m_page, m_page, PROT_NONE);
    m_data = m_map + m_page - bytes.size();
    if (!bytes.empty()) memcpy(m_data, bytes.data(), bytes.size());
  }
  ~GuardedBytes_t() {
    if (m_map != nullptr) munmap(m_map, 2 * m_page);
  }
  const uint8* Data() const { return m_data; }

 private:
  size_t m_page = 0;
  uint8* m_map = nullptr;
  uint8* m_data = nullptr;
};

TEST(ByteOrderTest, ReadersGiveUnsignedValuesAtFullWidth) {
  const uint8 high[4] = {0xFF, 0xFE, 0x80, 0x81};
  EXPECT_EQ(ReadUINT16LittleEndian(high), 0xFEFFu);
  EXPECT_EQ(ReadUINT16BigEndian(high), 0xFFFEu);
  EXPECT_EQ(ReadUINT32LittleEndian(high), 0x8180FEFFu);
  EXPECT_EQ(ReadUINT32BigEndian(high), 0xFFFE8081u);
  const uint8 low[2] = {0x34, 0x12};
  EXPECT_EQ(ReadUINT16LittleEndian(low), 0x1234u);
}

TEST(ByteOrderTest, CursorReadsInOrderUpToItsEnd) {
  const GuardedBytes_t bytes({0x01, 0xFF, 0x80, 0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB});
  LittleEndianCursor_t cursor(bytes.Data(), 9);
  uint8 u8 = 0;
  uint16 u16 = 0;
  uint32 u32 = 0;
  const uint8* run = nullptr;
  ASSERT_TRUE(cursor.ReadUINT8(u8));
  EXPECT_EQ(u8, 0x01);
  ASSERT_TRUE(cursor.ReadUINT16(u16));
  EXPECT_EQ(u16, 0x80FFu);
  ASSERT_TRUE(cursor.ReadUINT32(u32));
  EXPECT_EQ(u32, 0x12345678u);
  EXPECT_EQ(cursor.Offset(), 7u);
  EXPECT_EQ(cursor.Remaining(), 2u);
  EXPECT_EQ(cursor.Here(), bytes.Data() + 7);
  ASSERT_TRUE(cursor.ReadBytes(2, run));
  EXPECT_EQ(run, bytes.Data() + 7);
  EXPECT_EQ(cursor.Remaining(), 0u);
  EXPECT_FALSE(cursor.Failed());
  // An empty run at the very end still reads.
  EXPECT_TRUE(cursor.ReadBytes(0, run));
  EXPECT_TRUE(cursor.Skip(0));
  EXPECT_FALSE(cursor.Failed());
}

// Every read with fewer bytes left than it needs: it fails, gives zero (or
// null), keeps the cursor where it was and marks it failed for good, and it
// touches no byte behind the run.
TEST(ByteOrderTest, CursorReadPastTheEndFailsAndStays) {
  enum Read_t {
    e8,
    e16,
    e32,
    eBytes3,
    eSkip5
  };
  struct Case {
    Read_t read;
    size_t needs;
  } const cases[] = {{e8, 1}, {e16, 2}, {e32, 4}, {eBytes3, 3}, {eSkip5, 5}};
  for (const Case& c : cases) {
    for (size_t left = 0; left < c.needs; left++) {
      SCOPED_TRACE(testing::Message() << "read " << c.read << " with " << left << " bytes left");
      const std::vector<uint8> all = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
      const GuardedBytes_t bytes(std::vector<uint8>(all.end() - (long)(left + 1), all.end()));
      LittleEndianCursor_t cursor(bytes.Data(), left + 1);
      uint8 first = 0;
      ASSERT_TRUE(cursor.ReadUINT8(first));
      uint8 u8 = 0x55;
      uint16 u16 = 0x5555;
      uint32 u32 = 0x55555555;
      const uint8* run = bytes.Data();
      bool read = true;
      switch (c.read) {
        case e8:
          read = cursor.ReadUINT8(u8);
          break;
        case e16:
          read = cursor.ReadUINT16(u16);
          break;
        case e32:
          read = cursor.ReadUINT32(u32);
          break;
        case eBytes3:
          read = cursor.ReadBytes(3, run);
          break;
        case eSkip5:
          read = cursor.Skip(5);
          break;
      }
      EXPECT_FALSE(read);
      EXPECT_TRUE(cursor.Failed());
      EXPECT_EQ(cursor.Offset(), 1u);
      EXPECT_EQ(cursor.Remaining(), left);
      switch (c.read) {
        case e8:
          EXPECT_EQ(u8, 0);
          break;
        case e16:
          EXPECT_EQ(u16, 0);
          break;
        case e32:
          EXPECT_EQ(u32, 0u);
          break;
        case eBytes3:
          EXPECT_EQ(run, nullptr);
          break;
        case eSkip5:
          break;
      }
      // What is left still reads; the failure stays marked.
      if (left > 0) {
        EXPECT_TRUE(cursor.ReadUINT8(u8));
        EXPECT_EQ(u8, all[all.size() - left]);
      }
      EXPECT_TRUE(cursor.Failed());
    }
  }
}

TEST(ByteOrderTest, CursorOverNothingReadsNothing) {
  uint16 value = 7;
  LittleEndianCursor_t null_data(nullptr, 100);
  EXPECT_EQ(null_data.Remaining(), 0u);
  EXPECT_FALSE(null_data.ReadUINT16(value));
  EXPECT_EQ(value, 0);
  const GuardedBytes_t none({});
  LittleEndianCursor_t empty(none.Data(), 0);
  EXPECT_FALSE(empty.Skip(1));
  EXPECT_TRUE(empty.Failed());
  // A count near the top of size_t does not wrap past the end.
  const GuardedBytes_t two({1, 2});
  LittleEndianCursor_t huge(two.Data(), 2);
  const uint8* run = nullptr;
  EXPECT_TRUE(huge.Skip(1));
  EXPECT_FALSE(huge.ReadBytes(SIZE_MAX, run));
  EXPECT_EQ(huge.Offset(), 1u);
}

}  // namespace
