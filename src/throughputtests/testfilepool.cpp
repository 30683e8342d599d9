// Shared test data files: one descriptor per path, 128 KB blocks cached while
// a reader's range or the block after it needs them.
#include "throughputtests/testfilepool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/oserror.h"
#include "win32support/assertsupport.h"
#include "win32support/usererrorsupport.h"

// Serves byte ranges of files to several readers through one descriptor and one block cache per
// path. The pool finds the file by path and passes the call on; the file records the reader's
// range, drops blocks outside the ranges of its readers, loads what is absent and copies out. The
// first registration of a path opens the file and the last unregistration closes it. A reader must
// register before it reads, and calls are not locked, so they belong on one thread.
TestFilePool_t g_test_file_pool;

namespace {
constexpr int32 cPoolBlockSize = 0x20000;

// A failed file call answers with the system error's status, as the other
// file users of the tests do, not with the run-time library's number.
status_t StatusFromErrno(int error_number) {
  // The number comes in as an argument so that a caller can save errno before a cleanup call
  // overwrites it.
  PlatformSetLastErrorFromErrno(error_number);
  return ConvertLastErrorToStatus();
}
}  // namespace

// ---- blocks -------------------------------------------------------------------------

void SharedFileDataBlock_t::SetSize(int32 n) {
  // Growing discards the old contents, so the block must be filled after this call. Shrinking
  // keeps the larger buffer, which lets a spare that held the short last block of a file, or a
  // full one, be used again.
  if (m_capacity < n) {
    delete[] m_buffer;
    m_buffer = new uint8[(size_t)n];
    m_capacity = n;
  }
  m_size = n;
}

int32 SharedFileDataBlock_t::CopyOut(uint8* destination, int32 file_offset, int32 size) const {
  ASSERT_TEXT(m_position >= 0, "m_position >= 0");
  if (m_position < 0 || file_offset < m_position) return 0;
  // The copy stops at the end of the block. With a block of 131072 bytes at 131072, a request for
  // 500 bytes at 262000 yields 262144 - 262000 = 144, and the caller fetches the rest from the
  // next block.
  const int32 count = std::min(size, m_position + m_size - file_offset);
  if (count <= 0) return 0;
  memcpy(destination, m_buffer + (file_offset - m_position), (size_t)count);
  return count;
}

// ---- one file -----------------------------------------------------------------------

SharedFile_t::SharedFile_t(int32 block_size)
    : m_fd(-1),
      m_file_path(nullptr),
      m_file_size(0),
      m_block_size(block_size > 0 ? block_size : cPoolBlockSize),
      m_free_data_block(nullptr),
      m_file_reads(0) {}

// Close is expected to have run before, which leaves all of these empty.
SharedFile_t::~SharedFile_t() {
  ASSERT_TEXT(m_fd < 0, "m_file_handle == INVALID_HANDLE_VALUE");
  ASSERT_TEXT(m_file_path == nullptr, "!m_file_path");
  ASSERT_TEXT(m_registrations.empty(), "!m_registrations.CountItems()");
  ASSERT_TEXT(m_data_blocks.empty(), "!m_data_blocks.CountItems()");
  ASSERT_TEXT(m_free_data_block == nullptr, "!m_free_data_block");
  // Whatever misuse left behind is released all the same.
  for (SharedFileDataBlock_t* block : m_data_blocks) delete block;
  delete m_free_data_block;
  if (m_fd >= 0) ::close(m_fd);
  delete[] m_file_path;
}

status_t SharedFile_t::Open(const char* path) {
  ASSERT_TEXT(m_fd < 0 && m_data_blocks.empty() && m_registrations.empty(), "m_file_handle == INVALID_HANDLE_VALUE");
  if (m_fd >= 0 || path == nullptr) return ConvertCertainErrorToStatus(ERROR_INVALID_HANDLE);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return StatusFromErrno(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // The close call may change errno, so the fstat error is kept first.
    const int error = errno;
    ::close(fd);
    return StatusFromErrno(error);
  }
  // Sizes are read in full: a file of 2^31 bytes or more is refused rather
  // than read as its low 32 bits.
  if (!S_ISREG(info.st_mode) || info.st_size <= 0 || info.st_size > 0x7FFFFFFF) {
    ::close(fd);
    return ConvertCertainErrorToStatus(ERROR_FILE_INVALID);
  }
  // The members are set after the last check, so a failed Open leaves the object closed. The path
  // is copied and owned here, independent of the caller's string.
  m_fd = fd;
  m_file_size = (int32)info.st_size;
  const size_t length = strlen(path);
  m_file_path = new char[length + 1];
  memcpy(m_file_path, path, length + 1);
  return 0;
}

// Releases the blocks, the spare and the path even when the system reports an error on closing,
// and the descriptor is given up either way. Afterwards the object can be opened again.
status_t SharedFile_t::Close() {
  ASSERT_TEXT(m_fd >= 0, "m_file_handle != INVALID_HANDLE_VALUE");
  ASSERT_TEXT(m_registrations.empty(), "!m_registrations.CountItems()");
  for (SharedFileDataBlock_t* block : m_data_blocks) delete block;
  m_data_blocks.clear();
  delete m_free_data_block;
  m_free_data_block = nullptr;
  status_t status = 0;
  if (m_fd >= 0 && ::close(m_fd) != 0) {
    ASSERT_FAILED("CloseHandle(m_file_handle)");
    status = StatusFromErrno(errno);
  }
  m_fd = -1;
  delete[] m_file_path;
  m_file_path = nullptr;
  m_file_size = 0;
  return status;
}

const char* SharedFile_t::FilePath() const {
  ASSERT_TEXT(m_fd >= 0, "m_file_handle != (HANDLE_t)-1");
  return m_file_path;
}

int32 SharedFile_t::FileSize() const {
  ASSERT_TEXT(m_fd >= 0, "m_file_handle != (HANDLE_t)-1");
  return m_file_size;
}

int32 SharedFile_t::FindRegistration(const void* key) const {
  for (size_t i = 0; i < m_registrations.size(); i++)
    if (m_registrations[i].key == key) return (int32)i;
  return -1;
}

// A key is held once and not counted: registering it twice still takes a single Unregister to
// remove it.
void SharedFile_t::Register(const void* key) {
  if (FindRegistration(key) >= 0) {
    ASSERT_FAILED("m_registrations[i].RegKey() != reg_key");
    return;
  }
  // The range 0 to 0 stands until the first read, so a new reader holds on to the first block and
  // the one after it if they are cached. Nothing is loaded here.
  m_registrations.push_back({key, 0, 0});
}

bool SharedFile_t::Unregister(const void* key) {
  const int32 index = FindRegistration(key);
  if (index < 0) {
    ASSERT_FAILED("Unable to locate registration in SharedFile_t::Unregister");
    return false;
  }
  m_registrations.erase(m_registrations.begin() + index);
  // The blocks that just this reader needed go now; those within another reader's range stay.
  ReleaseUnneededBlocks();
  return m_registrations.empty();
}

SharedFileDataBlock_t* SharedFile_t::FindBlock(int32 position) const {
  for (SharedFileDataBlock_t* block : m_data_blocks)
    if (block->Position() == position) return block;
  return nullptr;
}

std::vector<int32> SharedFile_t::CachedBlockPositions() const {
  std::vector<int32> positions;
  for (const SharedFileDataBlock_t* block : m_data_blocks) positions.push_back(block->Position());
  std::sort(positions.begin(), positions.end());
  return positions;
}

// Takes ownership of the block. One spare is kept, the one with the larger buffer, so that the
// next load is less likely to allocate.
void SharedFile_t::ReleaseBlock(SharedFileDataBlock_t* block) {
  if (m_free_data_block == nullptr) {
    m_free_data_block = block;
  } else if (block->Capacity() > m_free_data_block->Capacity()) {
    delete m_free_data_block;
    m_free_data_block = block;
  } else {
    delete block;
  }
}

void SharedFile_t::ReleaseUnneededBlocks() {
  std::vector<SharedFileDataBlock_t*> keep;
  for (SharedFileDataBlock_t* block : m_data_blocks) {
    bool needed = false;
    for (const Registration_t& reg : m_registrations) {
      const int32 first = BlockPosition(reg.first);
      int32 end = BlockPosition(reg.last);
      // The block ahead is the one after the first block of the range, not after its last. Read
      // uses the same rule for loading, and a difference between the two would throw away blocks
      // read ahead. With bytes 100000 to 140000, blocks 0 and 131072 are kept and no third one.
      const int64 ahead = (int64)first + m_block_size;
      if (ahead < m_file_size && ahead > end) end = (int32)ahead;
      if (first <= block->Position() && block->Position() <= end) {
        needed = true;
        break;
      }
    }
    if (needed)
      keep.push_back(block);
    else
      ReleaseBlock(block);
  }
  // The released pointers leave the list here; until then it still names blocks that may be
  // deleted.
  m_data_blocks.swap(keep);
}

// Both arguments are block positions and the end is included. Blocks already cached are skipped,
// and on failure those loaded earlier in the call remain cached.
status_t SharedFile_t::LoadBlocks(int32 begin, int32 end) {
  for (int64 p = begin; p <= end && p >= 0; p += m_block_size) {
    const int32 position = (int32)p;
    if (FindBlock(position) != nullptr) continue;
    // The spare changes owner here, so the failure paths below delete the block, and a partly
    // filled one never enters the cache.
    SharedFileDataBlock_t* block = m_free_data_block != nullptr ? m_free_data_block : new SharedFileDataBlock_t;
    m_free_data_block = nullptr;
    block->SetPosition(position);
    // The last block is as short as the file requires: in a file of 300000 bytes the block at
    // 262144 has 37856.
    block->SetSize(std::min(m_block_size, m_file_size - position));
    int32 done = 0;
    while (done < block->Size()) {
      // A positioned read may return fewer bytes than asked, so the loop continues from what has
      // arrived. An interrupted call is repeated, and 0 means the end of the file.
      const ssize_t got = ::pread(m_fd, block->Buffer() + done, (size_t)(block->Size() - done), (off_t)position + done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        const int error = errno;
        delete block;
        return StatusFromErrno(error);
      }
      if (got == 0) break;
      done += (int32)got;
    }
    // Counts blocks, not system calls, however many pieces a block arrived in.
    m_file_reads++;
    if (done != block->Size()) {
      // The file shrank under us.
      ASSERT_FAILED("bytes_read == (uint32)size");
      delete block;
      return ConvertCertainErrorToStatus(ERROR_HANDLE_EOF);
    }
    m_data_blocks.push_back(block);
  }
  return 0;
}

// Delivers the whole range or a failure status; a range that runs past the end of the file is not
// shortened.
status_t SharedFile_t::Read(const void* key, uint8* destination, int32 offset, int32 size) {
  if (m_fd < 0) {
    ASSERT_FAILED("m_file_handle != INVALID_HANDLE_VALUE");
    return ConvertCertainErrorToStatus(ERROR_INVALID_HANDLE);
  }
  const int32 index = FindRegistration(key);
  if (index < 0) {
    ASSERT_FAILED("Unable to locate registration in SharedFile_t::Read");
    return ConvertCertainErrorToStatus(ERROR_ACCESS_DENIED);
  }
  if (offset < 0 || size <= 0 || (int64)offset + size > m_file_size) {
    ASSERT_TEXT(size > 0 && offset >= 0, "file_offset + read_size <= m_file_size");
    // An empty read inside the file or at its end succeeds with nothing copied, although the
    // assertion above reports it.
    if (size == 0 && offset >= 0 && offset <= m_file_size) return 0;
    return ConvertCertainErrorToStatus(ERROR_HANDLE_EOF);
  }
  Registration_t& reg = m_registrations[(size_t)index];
  // The new range must be stored before the release, so that blocks this reader has passed are
  // freed and one of their buffers can serve the load that follows.
  reg.first = offset;
  reg.last = offset + size - 1;
  ReleaseUnneededBlocks();
  const int32 begin = BlockPosition(offset);
  const int32 end = BlockPosition(offset + size - 1);
  status_t status = LoadBlocks(begin, end);
  if (!success(status)) return status;
  // A read inside one block reads the next one ahead.
  const int64 next = (int64)begin + m_block_size;
  // A range of 100 bytes at 130000 lies in block 0, so block 131072 is loaded too. With 5000 bytes
  // at 130000 the range already reaches that block and nothing more is read.
  if (next < m_file_size && next > end) {
    status = LoadBlocks((int32)next, (int32)next);
    if (!success(status)) return status;
  }
  while (size > 0) {
    SharedFileDataBlock_t* block = FindBlock(BlockPosition(offset));
    ASSERT_TEXT(block != nullptr, "block");
    if (block == nullptr) return ConvertCertainErrorToStatus(ERROR_HANDLE_EOF);
    const int32 copied = block->CopyOut(destination, offset, size);
    // A count of 0 would leave the loop without progress, so it ends the read.
    if (copied <= 0) return ConvertCertainErrorToStatus(ERROR_HANDLE_EOF);
    destination += copied;
    offset += copied;
    size -= copied;
  }
  return 0;
}

// ---- the pool -----------------------------------------------------------------------

TestFilePool_t::~TestFilePool_t() {
  ASSERT_TEXT(m_files.empty(), "!m_files.CountItems()");
  for (SharedFile_t* file : m_files) delete file;
}

// The first pool call that gets here fixes the owner. A later call from another thread fails the
// assertion, but nothing is locked.
void TestFilePool_t::CheckOwnerThread() {
  if (!m_has_owner) {
    m_has_owner = true;
    m_owner_thread = std::this_thread::get_id();
    return;
  }
  ASSERT_TEXT(m_owner_thread == std::this_thread::get_id(), "m_owner_thread == GetCurrentThreadId()");
}

// The files in the list are open, since a file is added after a successful Open, so FilePath has a
// string to compare.
SharedFile_t* TestFilePool_t::FindFile(const char* path) const {
  if (path == nullptr) return nullptr;
  for (SharedFile_t* file : m_files)
    if (strcmp(file->FilePath(), path) == 0) return file;
  return nullptr;
}

int32 TestFilePool_t::RegisterForSharedReadFile(const void* key, const char* path) {
  CheckOwnerThread();
  if (path == nullptr) return ConvertCertainErrorToStatus(ERROR_FILE_NOT_FOUND);
  if (SharedFile_t* file = FindFile(path)) {
    file->Register(key);
    // Open refuses empty files, so a size is above 0 and cannot be confused with a failure status.
    return file->FileSize();
  }
  SharedFile_t* file = new SharedFile_t(cPoolBlockSize);
  const status_t status = file->Open(path);
  if (!success(status)) {
    delete file;
    return status;
  }
  file->Register(key);
  m_files.push_back(file);
  return file->FileSize();
}

void TestFilePool_t::UnregisterForSharedReadFile(const void* key, const char* path) {
  CheckOwnerThread();
  SharedFile_t* file = FindFile(path);
  if (file == nullptr) {
    ASSERT_FAILED("Unable to locate file in list in TestFilePool_t::UnregisterForSharedReadFile");
    return;
  }
  if (!file->Unregister(key)) return;
  // The file is closed before it is deleted because its destructor asserts that no descriptor,
  // path or block is left.
  file->Close();
  m_files.erase(std::find(m_files.begin(), m_files.end(), file));
  delete file;
}

status_t TestFilePool_t::ReadSharedFile(const void* key, const char* path, uint8* destination, int32 offset,
                                        int32 size) {
  CheckOwnerThread();
  SharedFile_t* file = FindFile(path);
  if (file == nullptr) {
    ASSERT_FAILED("Unable to locate file in list in TestFilePool_t::ReadSharedFile");
    return ConvertCertainErrorToStatus(ERROR_FILE_NOT_FOUND);
  }
  return file->Read(key, destination, offset, size);
}
