// Buffered files.
//
// Reading fills the whole buffer at a time and optionally descrambles each fill
// with a key. Writing copies into the buffer and writes whole buffers; with
// background writes on, a write of the buffer starts once it is filled to the
// waterline, and the caller goes on filling the rest meanwhile. A written file
// that approaches 4 GB continues in "name.PARTnnn.TXT".
//
// Files are opened without sharing restrictions: Linux has no mandatory
// exclusive open, and advisory locks would only bind programs that ask for them.
#include "win32support/bufferedfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/oserror.h"
#include "platform/registry.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"
#include "win32support/usererrorsupport.h"

// The background writer of one object: one thread, at most one write in flight.
// The write's bytes are part of the object's buffer, which stays untouched until
// the completion has been taken.
struct BufferedFileAsynch_t {
  std::mutex lock;
  std::condition_variable changed;
  std::thread thread;
  bool stop = false;
  // The request: set by the object, taken by the writer.
  bool requested = false;
  int fd = -1;
  const uint8* data = nullptr;
  size_t size = 0;
  uint64 offset = 0;
  // The completion ("the event"): set by the writer, taken by the object.
  bool completed = false;
  size_t written = 0;
  int error_number = 0;

  void Run();
};

namespace {

constexpr int cRenderedSize = 16384;
constexpr int32 cMaxKeyBytes = cMaxScrambleKeyBytes;

const char* const cScrambleKeySetting = "Software\\Corvanta\\Harpwise\\SCRAMBLEKEY";
// Our own default key: 19 bytes, none of them zero (a zero byte would end it).
const char* const cDefaultScrambleKey =
    "0x5A 0xC3 0x17 0x9E 0x6B 0xD4 0x28 0xF1 0x83 0x4D 0xB6 0x0F 0xE2 0x75 0x39 0xAC 0x91 0x5E 0xC8";

status_t StatusOf(uint32 error) { return ConvertCertainErrorToStatus(error); }

status_t StatusFromErrno(int error_number) {
  PlatformSetLastErrorFromErrno(error_number);
  return ConvertLastErrorToStatus();
}

// Writes all of size bytes at offset; false with errno on failure.
bool WriteAllAt(int fd, const uint8* data, size_t size, uint64 offset, size_t& written) {
  written = 0;
  while (written < size) {
    ssize_t n = ::pwrite(fd, data + written, size - written, (off_t)(offset + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    written += (size_t)n;
  }
  return true;
}

}  // namespace

void BufferedFileAsynch_t::Run() {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    changed.wait(hold, [this] { return stop || requested; });
    if (requested) {
      requested = false;
      const int write_fd = fd;
      const uint8* write_data = data;
      const size_t write_size = size;
      const uint64 write_offset = offset;
      hold.unlock();
      size_t done = 0;
      int result_errno = WriteAllAt(write_fd, write_data, write_size, write_offset, done) ? 0 : errno;
      hold.lock();
      written = done;
      error_number = result_errno;
      completed = true;
      changed.notify_all();
      continue;
    }
    if (stop) return;
  }
}

// ---- Construction ----------------------------------------------------------

BufferedFile_t::BufferedFile_t(int32 buffer_size, bool asynch, int32 asynch_write_start_waterline,
                               uint32 asynch_timeout_ms)
    : m_buffer_size(buffer_size > 0 ? buffer_size : 1),
      m_buffer(new uint8[buffer_size > 0 ? buffer_size : 1]),
      m_asynch_ok(asynch),
      m_asynch_write_start_waterline(asynch_write_start_waterline),
      m_asynch_timeout_ms(asynch_timeout_ms) {
  ASSERT(buffer_size > 0);
  if (asynch) {
    ASSERT(m_asynch_write_start_waterline > 0 && m_asynch_write_start_waterline < buffer_size);
  }
}

BufferedFile_t::~BufferedFile_t() {
  if (m_file_handle >= 0 || m_name != nullptr) {
    // A written file should have been closed by its owner, who then sees the
    // result; it is closed here all the same so that no data is lost.
    if (m_mode == eFM_write && !m_error) {
      ASSERT(!m_name);
      ASSERT_TEXT(m_file_handle < 0, "m_file_handle == INVALID_HANDLE_VALUE");
      ASSERT(!m_asynch_info);
    }
    Close();
  }
  delete[] m_buffer;
}

// ---- Opening and closing ---------------------------------------------------

status_t BufferedFile_t::OpenHandle(const char* path, bool exclusive_create) {
  // Non-blocking for the open itself, so that a pipe or a device cannot make it
  // wait; a regular file ignores the flag, anything else is refused below.
  int flags = O_CLOEXEC | O_NONBLOCK;
  if (m_mode == eFM_write) {
    flags |= O_WRONLY | O_CREAT | (exclusive_create ? O_EXCL : O_TRUNC);
  } else {
    flags |= O_RDONLY;
  }
  const bool owner_only = m_owner_only && m_mode == eFM_write;
  int fd = ::open(path, flags, owner_only ? 0600 : 0666);
  if (fd < 0) {
    int error_number = errno;
    struct stat info;
    if (error_number != EEXIST && ::stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
      return eSTAT_not_regular_file;
    }
    return StatusFromErrno(error_number);
  }
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    int error_number = errno;
    ::close(fd);
    return StatusFromErrno(error_number);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return eSTAT_not_regular_file;
  }
  if (owner_only && (info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    int error_number = errno;
    ::close(fd);
    return StatusFromErrno(error_number);
  }
  int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags >= 0) ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
  m_file_handle = fd;
  return eSTAT_ok;
}

status_t BufferedFile_t::StartAsynch() {
  BufferedFileAsynch_t* asynch = new BufferedFileAsynch_t;
  try {
    asynch->thread = std::thread([asynch] { asynch->Run(); });
  } catch (const std::system_error& error) {
    delete asynch;
    return StatusFromErrno(error.code().value() != 0 ? error.code().value() : EAGAIN);
  }
  m_asynch_info = asynch;
  return eSTAT_ok;
}

// Ends the background writer. A write still in flight is let finish first: the
// descriptor and the buffer must outlive it.
void BufferedFile_t::StopAsynch() {
  BufferedFileAsynch_t* asynch = m_asynch_info;
  if (asynch == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(asynch->lock);
    asynch->stop = true;
  }
  asynch->changed.notify_all();
  if (asynch->thread.joinable()) asynch->thread.join();
  delete asynch;
  m_asynch_info = nullptr;
  m_bytes_in_async_write = 0;
}

void BufferedFile_t::CloseHandle() {
  StopAsynch();
  if (m_file_handle >= 0) ::close(m_file_handle);
  m_file_handle = -1;
}

status_t BufferedFile_t::Open(const char* path, FileMode_t mode, const char* key_text) {
  ASSERT(!m_name);
  ASSERT_TEXT(m_file_handle < 0, "m_file_handle == INVALID_HANDLE_VALUE");
  ASSERT(!m_asynch_info);
  if (m_name != nullptr || m_file_handle >= 0 || m_asynch_info != nullptr) {
    // Opening over an open file would lose it: refused.
    return eSTAT_unknown_error;
  }
  ASSERT(mode == eFM_write || !m_asynch_ok);
  if (path == nullptr) return StatusOf(ERROR_INVALID_PARAMETER);

  m_error = false;
  m_mode = mode;

  // The key is parsed first, so that a key that does not parse leaves neither
  // an open file nor a truncated one behind.
  uint8 key[cMaxKeyBytes + 1] = {};
  int32 key_count = 0;
  if (key_text != nullptr && !ParseScrambleKey(key_text, key, cMaxKeyBytes, &key_count)) {
    m_error = true;
    return eSTAT_unknown_error;
  }

  status_t status = OpenHandle(path, false);
  if (!success(status)) {
    m_error = true;
    return status;
  }
  if (m_asynch_ok && mode == eFM_write) {
    status = StartAsynch();
    if (!success(status)) {
      CloseHandle();
      m_error = true;
      return status;
    }
  }

  m_key_offset = 0;
  m_key_length = 0;
  memset(m_key, 0, sizeof m_key);
  if (key_text != nullptr) {
    memcpy(m_key, key, (size_t)key_count);
    // The key ends at its first zero byte.
    while (m_key_length < key_count && m_key[m_key_length] != 0) ++m_key_length;
  }

  m_bytes_buffered = 0;
  m_read_position = 0;
  m_bytes_in_async_write = 0;
  m_file_position = 0;
  m_name = DuplicateString(path);
  return eSTAT_ok;
}

status_t BufferedFile_t::Close() {
  // A failed roll-over leaves the object named but without a file: closing it
  // is the way back to the closed state.
  ASSERT(m_name);
  if (m_file_handle < 0 && m_name == nullptr) return StatusOf(ERROR_INVALID_HANDLE);

  status_t result = eSTAT_ok;
  if (m_mode == eFM_write && !m_error && m_file_handle >= 0) {
    if (m_bytes_in_async_write != 0) {
      // The file cannot be closed under a running write anyway: wait for it
      // without a limit, so that the rest of the buffer is not lost.
      int32 in_flight = m_bytes_in_async_write;
      result = WaitForAsynchWrite(cINFINITE);
      if (success(result)) {
        memmove(m_buffer, m_buffer + in_flight, (size_t)(m_bytes_buffered - in_flight));
        m_bytes_buffered -= in_flight;
        m_bytes_in_async_write = 0;
      }
    }
    if (success(result)) result = Flush();
  }

  StopAsynch();
  if (m_file_handle >= 0) {
    if (::close(m_file_handle) != 0 && success(result) && m_mode == eFM_write) {
      result = StatusFromErrno(errno);
    }
    m_file_handle = -1;
  }
  delete[] m_name;
  m_name = nullptr;
  m_bytes_buffered = 0;
  m_read_position = 0;
  m_bytes_in_async_write = 0;
  return result;
}

// ---- Reading ---------------------------------------------------------------

status_t BufferedFile_t::FillBuffer() {
  ssize_t n;
  do {
    n = ::read(m_file_handle, m_buffer, (size_t)m_buffer_size);
  } while (n < 0 && errno == EINTR);
  m_read_position = 0;
  if (n < 0) {
    m_bytes_buffered = 0;
    return StatusFromErrno(errno);
  }
  m_bytes_buffered = (int32)n;
  if (m_key_length > 0 && n > 0) {
    uint32 offset = (uint32)m_key_offset;
    DescrambleBytes(m_buffer, (uint32)n, m_key, (uint32)m_key_length, offset);
    m_key_offset = (int32)offset;
  }
  return eSTAT_ok;
}

int32 BufferedFile_t::Read(void* destination, int32 length) {
  if (m_file_handle < 0) return StatusOf(ERROR_INVALID_HANDLE);
  // The buffer of a written file holds data not yet written.
  if (m_mode != eFM_read) return StatusOf(ERROR_ACCESS_DENIED);
  if (length <= 0) return 0;
  if (destination == nullptr) return StatusOf(ERROR_INVALID_PARAMETER);

  uint8* out = (uint8*)destination;
  int32 handed_out = 0;
  while (handed_out < length) {
    if (m_read_position >= m_bytes_buffered) {
      status_t status = FillBuffer();
      if (!success(status)) return status;
      if (m_bytes_buffered == 0) break;  // end of file
    }
    int32 n = std::min(length - handed_out, m_bytes_buffered - m_read_position);
    memcpy(out + handed_out, m_buffer + m_read_position, (size_t)n);
    m_read_position += n;
    handed_out += n;
  }
  return handed_out;
}

int32 BufferedFile_t::Peek(const uint8** data) {
  *data = nullptr;
  if (m_file_handle < 0) return StatusOf(ERROR_INVALID_HANDLE);
  if (m_mode != eFM_read) return StatusOf(ERROR_ACCESS_DENIED);
  // The unread rest moves to the front, and the buffer is topped up behind it
  // (each new part descrambled in turn, so the key stays in step).
  if (m_read_position > 0) {
    memmove(m_buffer, m_buffer + m_read_position, (size_t)(m_bytes_buffered - m_read_position));
    m_bytes_buffered -= m_read_position;
    m_read_position = 0;
  }
  while (m_bytes_buffered < m_buffer_size) {
    const ssize_t n = ::read(m_file_handle, m_buffer + m_bytes_buffered, (size_t)(m_buffer_size - m_bytes_buffered));
    if (n < 0) {
      if (errno == EINTR) continue;
      return StatusFromErrno(errno);
    }
    if (n == 0) break;  // end of file
    if (m_key_length > 0) {
      uint32 offset = (uint32)m_key_offset;
      DescrambleBytes(m_buffer + m_bytes_buffered, (uint32)n, m_key, (uint32)m_key_length, offset);
      m_key_offset = (int32)offset;
    }
    m_bytes_buffered += (int32)n;
  }
  *data = m_buffer;
  return m_bytes_buffered;
}

int32 BufferedFile_t::ReadLine(char* destination, int32 capacity) {
  if (m_file_handle < 0) return StatusOf(ERROR_INVALID_HANDLE);
  if (m_mode != eFM_read) return StatusOf(ERROR_ACCESS_DENIED);
  if (destination == nullptr || capacity <= 0) return StatusOf(ERROR_INSUFFICIENT_BUFFER);

  int32 length = 0;
  for (;;) {
    if (m_read_position >= m_bytes_buffered) {
      status_t status = FillBuffer();
      if (!success(status)) return status;
      if (m_bytes_buffered == 0) {
        if (length == 0) return StatusOf(ERROR_HANDLE_EOF);
        destination[length] = 0;
        return length;
      }
    }
    const char c = (char)m_buffer[m_read_position++];
    if (c == '\n' || c == '\r') {
      destination[length] = 0;
      if (c == '\r') {
        // A directly following LF belongs to the same line end, also when it
        // comes with the next fill.
        if (m_read_position >= m_bytes_buffered) {
          if (!success(FillBuffer())) return length;  // the failure shows on the next call
        }
        if (m_read_position < m_bytes_buffered && m_buffer[m_read_position] == '\n') ++m_read_position;
      }
      return length;
    }
    if (length >= capacity - 1) {
      // A line of n characters needs n + 1.
      destination[capacity - 1] = 0;
      return StatusOf(ERROR_INSUFFICIENT_BUFFER);
    }
    destination[length++] = c;
  }
}

// ---- Writing ---------------------------------------------------------------

status_t BufferedFile_t::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  status_t status = VPrintf(format, args);
  va_end(args);
  return status;
}

status_t BufferedFile_t::VPrintf(const char* format, va_list args) {
  char rendered_string[cRenderedSize];
  int length = vsnprintf(rendered_string, sizeof rendered_string, format, args);
  if (length < 0) return StatusOf(ERROR_INVALID_PARAMETER);
  if (length >= (int)sizeof rendered_string) {
    // Too long for the rendering buffer: the text is cut.
    ASSERT_FAILED("rendered_string[sizeof(rendered_string)-1] == 0");
    length = (int)sizeof rendered_string - 1;
  }
  return Write(rendered_string, length);
}

status_t BufferedFile_t::Write(const void* data, int32 size) {
  ASSERT_TEXT(m_file_handle >= 0, "m_file_handle != INVALID_HANDLE_VALUE");
  if (m_error) {
    ASSERT(!m_error);
    return StatusOf(ERROR_IO_DEVICE);
  }
  if (m_file_handle < 0) return StatusOf(ERROR_INVALID_HANDLE);
  if (m_mode != eFM_write) return StatusOf(ERROR_ACCESS_DENIED);
  if (size < 0 || (size > 0 && data == nullptr)) return StatusOf(ERROR_INVALID_PARAMETER);

  if (m_file_position + (uint64)size > m_max_file_size) {
    status_t status = RollOver();
    if (!success(status)) return status;
  }

  const uint8* rest = (const uint8*)data;
  int32 remaining = size;
  while (remaining > 0) {
    const int32 room = m_buffer_size - m_bytes_buffered;
    if (room > 0 && (m_bytes_buffered > 0 || remaining <= m_buffer_size)) {
      // Behind the bytes in flight, so a running write is not disturbed.
      const int32 n = std::min(room, remaining);
      memcpy(m_buffer + m_bytes_buffered, rest, (size_t)n);
      m_bytes_buffered += n;
      rest += n;
      remaining -= n;
    } else if (m_bytes_in_async_write != 0) {
      const int32 in_flight = m_bytes_in_async_write;
      status_t status = WaitForAsynchWrite(m_asynch_timeout_ms);
      if (!success(status)) return status;
      memmove(m_buffer, m_buffer + in_flight, (size_t)(m_bytes_buffered - in_flight));
      m_bytes_buffered -= in_flight;
      m_bytes_in_async_write = 0;
    } else if (m_bytes_buffered == m_buffer_size) {
      status_t status = Flush();
      if (!success(status)) return status;
    } else {
      // Empty buffer and more than a whole buffer to write: straight from the caller.
      status_t status = WriteData(rest, remaining, false);
      if (!success(status)) return status;
      remaining = 0;
    }
  }

  if (m_asynch_info != nullptr && m_bytes_in_async_write == 0 &&
      m_bytes_buffered >= m_asynch_write_start_waterline) {
    status_t status = WriteData(m_buffer, m_bytes_buffered, true);
    if (!success(status)) return status;
  }
  return eSTAT_ok;
}

status_t BufferedFile_t::Flush() {
  if (m_error) {
    ASSERT(!m_error);
    return StatusOf(ERROR_IO_DEVICE);
  }
  if (m_file_handle < 0) return StatusOf(ERROR_INVALID_HANDLE);
  if (m_mode != eFM_write) return eSTAT_ok;  // nothing of a read file is ever written

  if (m_bytes_in_async_write != 0) {
    const int32 in_flight = m_bytes_in_async_write;
    status_t status = WaitForAsynchWrite(m_asynch_timeout_ms);
    if (!success(status)) return status;
    memmove(m_buffer, m_buffer + in_flight, (size_t)(m_bytes_buffered - in_flight));
    m_bytes_buffered -= in_flight;
    m_bytes_in_async_write = 0;
  }
  if (m_bytes_buffered > 0) {
    status_t status = WriteData(m_buffer, m_bytes_buffered, false);
    if (!success(status)) return status;
    m_bytes_buffered = 0;
  }
  return eSTAT_ok;
}

// Writes a block at the file position. With start_only (the buffer, from the
// waterline) the write is handed to the background writer and the call returns
// at once; otherwise it is written before the call returns, by this thread, so
// that nothing refers to the caller's bytes afterwards.
status_t BufferedFile_t::WriteData(const void* block, int32 size, bool start_only) {
  if (m_error) {
    ASSERT(!m_error);
    return StatusOf(ERROR_IO_DEVICE);
  }
  const uint8* bytes = (const uint8*)block;
  if (m_bytes_in_async_write != 0) {
    const int32 in_flight = m_bytes_in_async_write;
    status_t status = WaitForAsynchWrite(m_asynch_timeout_ms);
    if (!success(status)) {
      m_error = true;
      return status;
    }
    if (bytes == m_buffer) {
      bytes += in_flight;
      size -= in_flight;
    }
    m_bytes_in_async_write = 0;
  }
  ASSERT((m_file_position >> 32) == 0);

  if (start_only && m_asynch_info != nullptr && size > 0) {
    BufferedFileAsynch_t* asynch = m_asynch_info;
    {
      std::lock_guard<std::mutex> hold(asynch->lock);
      asynch->fd = m_file_handle;
      asynch->data = bytes;
      asynch->size = (size_t)size;
      asynch->offset = m_file_position;
      asynch->completed = false;
      asynch->requested = true;
    }
    asynch->changed.notify_all();
    m_bytes_in_async_write = size;
    return eSTAT_ok;
  }

  size_t written = 0;
  if (!WriteAllAt(m_file_handle, bytes, (size_t)size, m_file_position, written)) {
    const int error_number = errno;
    // The part that was written is in the file: FileSize tells how much.
    m_file_position += written;
    m_error = true;
    return StatusFromErrno(error_number);
  }
  m_file_position += written;
  if (start_only) m_bytes_buffered = 0;
  return eSTAT_ok;
}

// Waits for the background write. A time-out leaves it in flight (the caller
// may wait again); any other failure ends it and marks the file failed.
status_t BufferedFile_t::WaitForAsynchWrite(uint32 timeout_ms) {
  BufferedFileAsynch_t* asynch = m_asynch_info;
  if (asynch == nullptr) {
    m_bytes_in_async_write = 0;
    return eSTAT_ok;
  }
  std::unique_lock<std::mutex> hold(asynch->lock);
  auto done = [asynch] { return asynch->completed; };
  if (timeout_ms == cINFINITE) {
    asynch->changed.wait(hold, done);
  } else if (!asynch->changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), done)) {
    return StatusOf(ERROR_TIMEOUT);
  }
  asynch->completed = false;
  const int error_number = asynch->error_number;
  const size_t written = asynch->written;
  hold.unlock();

  if (error_number != 0) {
    m_file_position += written;
    m_error = true;
    m_bytes_in_async_write = 0;
    return StatusFromErrno(error_number);
  }
  if (written != (size_t)m_bytes_in_async_write) {
    m_file_position += written;
    m_error = true;
    m_bytes_in_async_write = 0;
    return StatusOf(ERROR_IO_DEVICE);
  }
  m_file_position += written;
  return eSTAT_ok;
}

// ---- Continuation files ----------------------------------------------------

status_t BufferedFile_t::RollOver() {
  if (m_mode == eFM_write && !m_error) {
    // What the old file cannot take is not silently dropped: the failure ends
    // the roll-over and the file stays failed.
    status_t status = Flush();
    if (!success(status)) {
      m_error = true;
      return status;
    }
  }
  CloseHandle();

  // "x.txt.PART002.TXT" continues as "x.txt.PART003.TXT"; anything else as
  // "<name>.PART002.TXT".
  std::string base = m_name;
  int next = 2;
  if (base.size() >= 12) {
    const std::string tail = base.substr(base.size() - 12);
    if (tail.compare(0, 5, ".PART") == 0 && isdigit((unsigned char)tail[5]) && isdigit((unsigned char)tail[6]) &&
        isdigit((unsigned char)tail[7]) && tail.compare(8, 4, ".TXT") == 0) {
      next = (tail[5] - '0') * 100 + (tail[6] - '0') * 10 + (tail[7] - '0') + 1;
      base.resize(base.size() - 12);
    }
  }

  // An existing continuation file is never overwritten: the next unused number is taken.
  const status_t exists = ConvertCertainErrorToStatus(Win32ErrorFromErrno(EEXIST));
  status_t status = eSTAT_ok;
  for (int attempts = 0; attempts < 100000; ++attempts, ++next) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".PART%03d.TXT", next);
    std::string name = base + suffix;
    delete[] m_name;
    m_name = DuplicateString(name.c_str());
    m_error = false;
    status = OpenHandle(m_name, true);
    if (status != exists) break;
  }
  if (success(status) && m_asynch_ok) {
    status = StartAsynch();
    if (!success(status)) CloseHandle();
  }
  m_bytes_buffered = 0;
  m_read_position = 0;
  m_bytes_in_async_write = 0;
  m_file_position = 0;
  if (!success(status)) m_error = true;
  return status;
}

// ---- Small accessors ---------------------------------------------------------

uint64 BufferedFile_t::FileSize() const { return m_file_position; }
const char* BufferedFile_t::Name() const { return m_name; }
bool BufferedFile_t::IsOpen() const { return m_file_handle >= 0; }
void BufferedFile_t::SetMaxFileSizeForTest(uint64 size) { m_max_file_size = size; }

// ---- Scrambled files and the scramble key ----------------------------------------

bool ParseScrambleKey(const char* text, uint8* bytes, int32 capacity, int32* count) {
  *count = 0;
  if (text == nullptr) return false;
  const char* p = text;
  for (;;) {
    while (*p != 0 && std::isspace((unsigned char)*p)) ++p;
    if (*p == 0) break;
    uint32 value = 0;
    int32 position = 0;  // characters of the field so far
    for (; *p != 0 && !std::isspace((unsigned char)*p); ++p, ++position) {
      uint8 nibble = 0;
      if (GetHexNibble(*p, &nibble)) {
        value = value * 16 + nibble;
        if (value > 255) return false;
      } else if ((*p == 'x' || *p == 'X') && position < 2 && value == 0) {
        // "0x1F" and "x1F"
      } else {
        return false;
      }
    }
    if (*count >= capacity) return false;
    bytes[(*count)++] = (uint8)value;
  }
  return *count > 0;
}

void DescrambleBytes(uint8* data, uint32 length, const uint8* key, uint32 key_length, uint32& key_offset) {
  if (key_length == 0) return;
  for (uint32 i = 0; i < length; ++i) data[i] ^= key[(i + key_offset) % key_length];
  key_offset = (key_offset + length % key_length) % key_length;
}

bool IsScrambledBytes(const uint8* data, uint32 length) {
  if (data == nullptr || length == 0) return false;
  uint32 unprintable = 0;
  for (uint32 index = 0; index < length; ++index) {
    const uint8 c = data[index];
    if (!((c >= 0x20 && c <= 0x7E) || (c >= 0x09 && c <= 0x0D))) ++unprintable;
  }
  const float ratio = (float)unprintable / (float)length;
  return !(ratio < 0.1f);
}

bool IsScrambledFile(const char* path) {
  if (path == nullptr || path[0] == 0) return false;
  BufferedFile_t file(cScrambleTestBytes);
  if (!success(file.Open(path, eFM_read))) return false;
  const uint8* head = nullptr;
  const int32 got = file.Peek(&head);
  file.Close();
  return got > 0 && IsScrambledBytes(head, (uint32)got);
}


// Scrambling hides the text of shipped files from a casual look; it is
// obfuscation, not protection, and the key is no secret.
std::string GetScrambleKeyText() {
  std::string text;
  if (!success(RegGetString(eREG_machine, cScrambleKeySetting, "", text))) return cDefaultScrambleKey;
  uint8 bytes[cMaxKeyBytes];
  int32 count = 0;
  if (!ParseScrambleKey(text.c_str(), bytes, cMaxKeyBytes, &count) || bytes[0] == 0) {
    LogDebugMessage("SCRAMBLEKEY setting \"%s\" is not a key; the built-in key is used\n", text.c_str());
    return cDefaultScrambleKey;
  }
  return text;
}

std::string GetScrambleKeyBytes() {
  const std::string text = GetScrambleKeyText();
  uint8 bytes[cMaxKeyBytes];
  int32 count = 0;
  if (!ParseScrambleKey(text.c_str(), bytes, cMaxKeyBytes, &count)) return std::string();
  // The key ends at its first zero byte, as when a buffered file uses it.
  int32 length = 0;
  while (length < count && bytes[length] != 0) ++length;
  return std::string((const char*)bytes, (size_t)length);
}
