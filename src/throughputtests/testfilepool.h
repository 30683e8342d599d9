#pragma once
// Test data files shared by the tests that read them: each path is open once
// however many tests read it, read in blocks of 128 KB, and only the blocks
// some reader still needs (its latest range and the block after it) stay in
// memory, with one spare buffer kept for reuse. The block after a reader's
// range is read ahead while it works through the current one; the page cache
// of the system does the background part, so every read here is a plain
// positioned read.
//
// A reader is known by an opaque key (the address of the reading object),
// never dereferenced. A pool and its files are used by one thread only: the
// thread of the first registration.
#include <string>
#include <thread>
#include <vector>

#include "win32support/supportdefs.h"

class SharedFileDataBlock_t {
 public:
  SharedFileDataBlock_t() = default;
  ~SharedFileDataBlock_t() { delete[] m_buffer; }
  SharedFileDataBlock_t(const SharedFileDataBlock_t&) = delete;
  SharedFileDataBlock_t& operator=(const SharedFileDataBlock_t&) = delete;

  int32 Position() const { return m_position; }
  void SetPosition(int32 position) { m_position = position; }
  int32 Size() const { return m_size; }
  int32 Capacity() const { return m_capacity; }
  uint8* Buffer() { return m_buffer; }
  // Grows the buffer to exactly n bytes when it is smaller; the size becomes n.
  void SetSize(int32 n);
  // Copies what the block holds from the file offset on, at most size bytes;
  // returns the count.
  int32 CopyOut(uint8* destination, int32 file_offset, int32 size) const;

 private:
  int32 m_position = -1;
  int32 m_size = 0;
  int32 m_capacity = 0;
  uint8* m_buffer = nullptr;
};

class SharedFile_t {
 public:
  explicit SharedFile_t(int32 block_size);
  ~SharedFile_t();
  SharedFile_t(const SharedFile_t&) = delete;
  SharedFile_t& operator=(const SharedFile_t&) = delete;

  // Opens the file for reading. An empty file, or one of 2^31 bytes or more,
  // is refused with the status of ERROR_FILE_INVALID.
  status_t Open(const char* path);
  status_t Close();
  bool IsOpen() const { return m_fd >= 0; }

  void Register(const void* key);
  // True when no reader is left.
  bool Unregister(const void* key);
  // Copies size bytes at the offset into destination for the reader.
  status_t Read(const void* key, uint8* destination, int32 offset, int32 size);

  const char* FilePath() const;
  int32 FileSize() const;
  int32 BlockPosition(int32 offset) const { return offset - offset % m_block_size; }

  // For tests: the blocks in memory (their positions), the spare and the
  // number of reads made from the file.
  std::vector<int32> CachedBlockPositions() const;
  bool HasFreeBlock() const { return m_free_data_block != nullptr; }
  int32 CountFileReads() const { return m_file_reads; }
  int32 CountRegistrations() const { return (int32)m_registrations.size(); }

 private:
  struct Registration_t {
    const void* key;
    int32 first;
    int32 last;
  };
  int32 FindRegistration(const void* key) const;
  SharedFileDataBlock_t* FindBlock(int32 position) const;
  status_t LoadBlocks(int32 begin, int32 end);
  void ReleaseUnneededBlocks();
  void ReleaseBlock(SharedFileDataBlock_t* block);

  int m_fd;
  char* m_file_path;
  int32 m_file_size;
  int32 m_block_size;
  std::vector<Registration_t> m_registrations;
  std::vector<SharedFileDataBlock_t*> m_data_blocks;
  SharedFileDataBlock_t* m_free_data_block;
  int32 m_file_reads;
};

class TestFilePool_t {
 public:
  TestFilePool_t() = default;
  ~TestFilePool_t();
  TestFilePool_t(const TestFilePool_t&) = delete;
  TestFilePool_t& operator=(const TestFilePool_t&) = delete;

  // The file size (positive), or a negative status. Paths are compared byte
  // for byte: another spelling of the same file opens it a second time.
  int32 RegisterForSharedReadFile(const void* key, const char* path);
  void UnregisterForSharedReadFile(const void* key, const char* path);
  status_t ReadSharedFile(const void* key, const char* path, uint8* destination, int32 offset, int32 size);

  int32 CountFiles() const { return (int32)m_files.size(); }
  SharedFile_t* FindFile(const char* path) const;

 private:
  void CheckOwnerThread();
  std::vector<SharedFile_t*> m_files;
  bool m_has_owner = false;
  std::thread::id m_owner_thread;
};

// The pool of the throughput and SCO tests (server event thread).
extern TestFilePool_t g_test_file_pool;
