// Test data files shared among readers: one open file per path, 128 KB
// blocks kept while a reader's range or its read-ahead needs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/oserror.h"
#include "testenv.h"
#include "throughputtests/testfilepool.h"
#include "win32support/usererrorsupport.h"

namespace {

// The expected cache positions below are multiples of this, so it has to equal the block size the
// pool uses.
constexpr int32 cBlock = 0x20000;

// A byte depends only on its position, so tests can cut the expected range out of the same vector.
// The shifted term changes the pattern every 512 bytes: position 0 gives 0 and position 512 gives
// 1.
std::vector<uint8> Content(size_t size) {
  std::vector<uint8> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = (uint8)((i * 131) ^ (i >> 9));
  return bytes;
}

// The string is built from a range, so zero bytes in the data do not end it early.
std::string WriteData(const std::string& name, const std::vector<uint8>& bytes) {
  const std::string path = testenv::Dir() + "/" + name;
  testenv::WriteFile(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

class TestFilePoolTest : public ::testing::Test {
 protected:
  // This also runs after a failed ASSERT, so files a test left registered are given back before
  // the pool is destroyed.
  void TearDown() override {
    for (auto& [key, path] : m_registered) m_pool.UnregisterForSharedReadFile(key, path.c_str());
  }
  int32 Register(const void* key, const std::string& path) {
    const int32 size = m_pool.RegisterForSharedReadFile(key, path.c_str());
    // Only a positive result is a size and needs undoing. A refusal such as 0xC0000002 is negative
    // as an int32 and leaves no registration behind.
    if (size > 0) m_registered.push_back({key, path});
    return size;
  }
  TestFilePool_t m_pool;
  std::vector<std::pair<const void*, std::string>> m_registered;
  // Only the addresses of these two are used, as the keys that tell one reader from the other.
  int m_a = 0, m_b = 0;
};

TEST_F(TestFilePoolTest, TwoReadersShareOneFileAndItsBlocks) {
  const std::vector<uint8> content = Content(3 * cBlock + 100);
  const std::string path = WriteData("data.bin", content);
  EXPECT_EQ((int32)content.size(), Register(&m_a, path));
  EXPECT_EQ((int32)content.size(), Register(&m_b, path));
  EXPECT_EQ(1, m_pool.CountFiles());
  SharedFile_t* file = m_pool.FindFile(path.c_str());
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(2, file->CountRegistrations());

  uint8 a[64], b[64];
  ASSERT_EQ(0, m_pool.ReadSharedFile(&m_a, path.c_str(), a, 1000, 64));
  // The count is taken after the first read instead of being compared with a fixed number, so the
  // test does not depend on how many reads the read-ahead needs.
  const int32 reads = file->CountFileReads();
  ASSERT_EQ(0, m_pool.ReadSharedFile(&m_b, path.c_str(), b, 1000, 64));
  EXPECT_EQ(reads, file->CountFileReads()) << "the second reader found the blocks in memory";
  EXPECT_EQ(std::vector<uint8>(content.begin() + 1000, content.begin() + 1064), std::vector<uint8>(a, a + 64));
  EXPECT_EQ(std::vector<uint8>(a, a + 64), std::vector<uint8>(b, b + 64));
}

// Paths are matched as text: the doubled slash names the same file to the system, yet the pool
// holds two entries for it.
TEST_F(TestFilePoolTest, AnotherSpellingOfThePathOpensItAgain) {
  const std::string path = WriteData("data.bin", Content(500));
  const std::string other = testenv::Dir() + "//data.bin";
  EXPECT_EQ(500, Register(&m_a, path));
  EXPECT_EQ(500, Register(&m_b, other));
  EXPECT_EQ(2, m_pool.CountFiles());
}

TEST_F(TestFilePoolTest, UnusableFilesAreRefusedAndLeaveNothing) {
  const std::string empty = WriteData("empty.bin", {});
  EXPECT_EQ(ConvertCertainErrorToStatus(1006), Register(&m_a, empty));
  EXPECT_EQ(0, m_pool.CountFiles());
  // A file that cannot be opened answers with the system error's status.
  WriteData("plain.bin", Content(10));
  // The last entry uses plain.bin, an ordinary file, as a folder. That gets a status of its own,
  // while a missing file and a missing folder share one.
  struct {
    const char* name;
    status_t status;
  } missing[] = {{"/missing.bin", (status_t)0xC0000002},
                 {"/nofolder/missing.bin", (status_t)0xC0000002},
                 {"/plain.bin/missing.bin", (status_t)0xC0000003}};
  for (const auto& m : missing) {
    EXPECT_EQ(m.status, Register(&m_a, testenv::Dir() + m.name)) << m.name;
    EXPECT_EQ(0, m_pool.CountFiles());
  }
  // The refusal of an empty or oversized file has a text of its own.
  std::string text;
  GetStatusText(nullptr, ConvertCertainErrorToStatus(1006), text);
  EXPECT_EQ(std::string::npos, text.find("Unknown error")) << text;
  // A folder is refused with the same status as an empty file.
  EXPECT_EQ(ConvertCertainErrorToStatus(1006), Register(&m_a, testenv::Dir()));
  // A file of 2 GB is read in full size and refused, not taken as its low
  // 32 bits.
  for (const off_t size : {(off_t)0x80000000LL, (off_t)0x100000010LL}) {
    // As a signed 32-bit number the first size would be negative, and the second would look like a
    // usable file of 16 bytes. Setting the length with ftruncate avoids writing gigabytes of data.
    const std::string big = testenv::Dir() + "/big.bin";
    const int fd = ::open(big.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::ftruncate(fd, size));
    ::close(fd);
    EXPECT_EQ(ConvertCertainErrorToStatus(1006), Register(&m_a, big)) << size;
    EXPECT_EQ(0, m_pool.CountFiles());
  }
}

TEST_F(TestFilePoolTest, AReadMayEndAtTheEndButNotBeyond) {
  const std::vector<uint8> content = Content(cBlock + 50);
  const std::string path = WriteData("data.bin", content);
  Register(&m_a, path);
  std::vector<uint8> out(100, 0xEE);
  // The read starts at 131022 and crosses the block boundary at 131072, so 50 bytes come from each
  // block.
  ASSERT_EQ(0, m_pool.ReadSharedFile(&m_a, path.c_str(), out.data(), (int32)content.size() - 100, 100));
  EXPECT_EQ(std::vector<uint8>(content.end() - 100, content.end()), out);
  std::vector<uint8> untouched(101, 0xEE);
  // One byte more would pass the end. The whole read is refused instead of being shortened, and
  // the 0xEE fill shows that the buffer is not touched.
  EXPECT_EQ(ConvertCertainErrorToStatus(ERROR_HANDLE_EOF),
            m_pool.ReadSharedFile(&m_a, path.c_str(), untouched.data(), (int32)content.size() - 100, 101));
  EXPECT_EQ(std::vector<uint8>(101, 0xEE), untouched);
}

TEST_F(TestFilePoolTest, BlocksCachedFollowTheReadersRange) {
  const std::vector<uint8> content = Content(3 * cBlock + 10);
  const std::string path = WriteData("data.bin", content);
  Register(&m_a, path);
  SharedFile_t* file = m_pool.FindFile(path.c_str());
  uint8 out[32];
  // The order of the steps matters, since each starts with the blocks the one before left. A block
  // that neither the new range nor its read-ahead needs has to be gone afterwards, as blocks 0 and
  // 1 are after the third step.
  struct Step {
    int32 offset, size;
    std::vector<int32> cached;
  } steps[] = {
      // Inside the first block: it and the one ahead.
      {10, 32, {0, cBlock}},
      // Across a boundary: both blocks, no read-ahead.
      {cBlock - 16, 32, {0, cBlock}},
      // Inside the last (short) block: no block ahead exists.
      {3 * cBlock, 10, {3 * cBlock}},
      {2 * cBlock + 5, 32, {2 * cBlock, 3 * cBlock}},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(0, m_pool.ReadSharedFile(&m_a, path.c_str(), out, step.offset, step.size)) << step.offset;
    EXPECT_EQ(std::vector<uint8>(content.begin() + step.offset, content.begin() + step.offset + step.size),
              std::vector<uint8>(out, out + step.size));
    EXPECT_EQ(step.cached, file->CachedBlockPositions()) << step.offset;
  }
  // The loop repeats the range of the last step, whose block and read-ahead are both in memory
  // already.
  const int32 reads = file->CountFileReads();
  for (int i = 0; i < 100; i++) ASSERT_EQ(0, m_pool.ReadSharedFile(&m_a, path.c_str(), out, 2 * cBlock + 5, 32));
  EXPECT_EQ(reads, file->CountFileReads()) << "the same small range again reads nothing more";
}

TEST_F(TestFilePoolTest, AnotherReadersRangeKeepsItsBlocks) {
  const std::string path = WriteData("data.bin", Content(4 * cBlock));
  Register(&m_a, path);
  Register(&m_b, path);
  SharedFile_t* file = m_pool.FindFile(path.c_str());
  uint8 out[8];
  ASSERT_EQ(0, m_pool.ReadSharedFile(&m_a, path.c_str(), out, 0, 8));
  ASSERT_EQ(0, m_pool.ReadSharedFile(&m_b, path.c_str(), out, 3 * cBlock, 8));
  // The first reader holds block 0 and the one ahead of it. The second holds only block 3, because
  // the file ends there. Block 2 is in neither range, so it is absent.
  EXPECT_EQ((std::vector<int32>{0, cBlock, 3 * cBlock}), file->CachedBlockPositions());
}

TEST_F(TestFilePoolTest, TheLastReaderClosesTheFile) {
  const std::string path = WriteData("data.bin", Content(1000));
  // These two registrations bypass the Register helper because the test ends them itself; TearDown
  // would otherwise unregister them a second time.
  ASSERT_EQ(1000, m_pool.RegisterForSharedReadFile(&m_a, path.c_str()));
  ASSERT_EQ(1000, m_pool.RegisterForSharedReadFile(&m_b, path.c_str()));
  m_pool.UnregisterForSharedReadFile(&m_a, path.c_str());
  EXPECT_EQ(1, m_pool.CountFiles());
  m_pool.UnregisterForSharedReadFile(&m_b, path.c_str());
  EXPECT_EQ(0, m_pool.CountFiles());
  // Registering again opens it afresh (a changed file shows its new size).
  testenv::WriteFile(path, std::string(20, 'x'));
  // The old size of 1000 here would mean the closed file was still being used.
  EXPECT_EQ(20, Register(&m_a, path));
}

}  // namespace
