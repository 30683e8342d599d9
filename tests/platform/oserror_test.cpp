/*
 * Checks how errno values turn into Win32 style error numbers, how the last error is stored, and
 * how an error number becomes a message. The tests follow one path: an errno is translated, the
 * result is kept per thread, and the text lookup accepts both named codes and codes that carry an
 * errno above ePLATFORM_ERRNO_BASE. A last test covers reading the serial error state from
 * descriptors that are not serial ports. The tests share no fixture, so a test that needs errno or
 * the last error in a known state sets it itself.
 */
#include "platform/oserror.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/serialport_errors.h"

namespace {

// The length test comes first because a text shorter than three characters would put the compare
// pointer before its start. A bare ".\r\n" is refused too, since its length is exactly 3 and a
// message needs some wording.
bool EndsWithSystemLineEnd(const char* text) {
  const size_t length = strlen(text);
  return length > 3 && strcmp(text + length - 3, ".\r\n") == 0;
}

TEST(OsError, ErrnoBecomesTheWin32ErrorOfTheSameSituation) {
  struct Case_t {
    int error_number;
    uint32_t win32_error;
  };
  // EAGAIN and EWOULDBLOCK are the same number on Linux, so their two rows must expect the same
  // result. The last rows show the fallback: an errno without a counterpart is added to the base
  // instead of collapsing into one general error.
  const Case_t cases[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EEXIST, ERROR_FILE_EXISTS},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {EPIPE, ERROR_BROKEN_PIPE},
      {ENOSPC, ERROR_DISK_FULL},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {EIO, ERROR_IO_DEVICE},
      {ECANCELED, ERROR_OPERATION_ABORTED},
      {ENOTTY, ERROR_INVALID_FUNCTION},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ECONNRESET, WSAECONNRESET},
      {ECONNREFUSED, WSAECONNREFUSED},
      {ECONNABORTED, WSAECONNABORTED},
      {EADDRINUSE, WSAEADDRINUSE},
      {EAGAIN, WSAEWOULDBLOCK},
      {EWOULDBLOCK, WSAEWOULDBLOCK},
      {EINTR, WSAEINTR},
      {EINPROGRESS, WSAEINPROGRESS},
      {ENOTCONN, WSAENOTCONN},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
      // No counterpart: carried with the errno value.
      {EROFS, ePLATFORM_ERRNO_BASE + EROFS},
      {EDEADLK, ePLATFORM_ERRNO_BASE + EDEADLK},
      {EISDIR, ePLATFORM_ERRNO_BASE + EISDIR},
  };
  for (const Case_t& c : cases) {
    EXPECT_EQ(Win32ErrorFromErrno(c.error_number), c.win32_error) << "errno " << c.error_number;
  }
}

TEST(OsError, LastErrorBelongsToTheCallingThread) {
  EXPECT_EQ(PlatformSetLastErrorFromErrno(ECONNRESET), (uint32_t)WSAECONNRESET);
  EXPECT_EQ(PlatformGetLastError(), (uint32_t)WSAECONNRESET);
  // The start value is neither of the two codes in play, so a thread that stored nothing could not
  // pass for one that read ERROR_SUCCESS.
  uint32_t seen_by_other = 1234;
  std::thread([&seen_by_other] {
    seen_by_other = PlatformGetLastError();
    // Written after the read and never restored: with one slot shared by the process, the check
    // after the join would find ERROR_BUSY instead of WSAECONNRESET.
    PlatformSetLastError(ERROR_BUSY);
  }).join();
  EXPECT_EQ(seen_by_other, (uint32_t)ERROR_SUCCESS);
  EXPECT_EQ(PlatformGetLastError(), (uint32_t)WSAECONNRESET);
  PlatformSetLastError(ERROR_SUCCESS);
  EXPECT_EQ(PlatformGetLastError(), (uint32_t)ERROR_SUCCESS);
}

// Every error number that oserror.h names, and every one an errno can turn
// into, has a text worded like a system message.
TEST(OsError, EveryErrorWeUseHasAText) {
  const uint32_t named[] = {
      ERROR_SUCCESS, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
      ERROR_TOO_MANY_OPEN_FILES, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY,
      ERROR_INVALID_DATA, ERROR_OUTOFMEMORY, ERROR_NOT_READY, ERROR_BAD_LENGTH, ERROR_WRITE_FAULT,
      ERROR_READ_FAULT, ERROR_GEN_FAILURE, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_HANDLE_EOF,
      ERROR_NOT_SUPPORTED, ERROR_DEV_NOT_EXIST, ERROR_FILE_EXISTS, ERROR_INVALID_PARAMETER, ERROR_BROKEN_PIPE,
      ERROR_DISK_FULL, ERROR_SEM_TIMEOUT, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_NAME, ERROR_MOD_NOT_FOUND,
      ERROR_DIR_NOT_EMPTY, ERROR_BAD_PATHNAME, ERROR_BUSY, ERROR_ALREADY_EXISTS, ERROR_FILENAME_EXCED_RANGE,
      ERROR_NO_DATA, ERROR_MORE_DATA, WAIT_TIMEOUT_ERROR, ERROR_NO_MORE_ITEMS, ERROR_DIRECTORY,
      ERROR_OPERATION_ABORTED, ERROR_IO_INCOMPLETE, ERROR_IO_PENDING, ERROR_NOACCESS, ERROR_IO_DEVICE,
      ERROR_DEVICE_NOT_CONNECTED, ERROR_NOT_FOUND, ERROR_CANCELLED, ERROR_CONNECTION_REFUSED,
      ERROR_CONNECTION_ABORTED, ERROR_TIMEOUT, WSAEINTR, WSAEBADF, WSAEACCES, WSAEFAULT, WSAEINVAL, WSAEMFILE,
      WSAEWOULDBLOCK, WSAEINPROGRESS, WSAEALREADY, WSAENOTSOCK, WSAEMSGSIZE, WSAEADDRINUSE, WSAEADDRNOTAVAIL,
      WSAENETDOWN, WSAENETUNREACH, WSAENETRESET, WSAECONNABORTED, WSAECONNRESET, WSAENOBUFS, WSAEISCONN,
      WSAENOTCONN, WSAESHUTDOWN, WSAETIMEDOUT, WSAECONNREFUSED, WSAEHOSTUNREACH, WSAEDISCON,
  };
  for (uint32_t error : named) {
    const char* text = PlatformSystemErrorMessage(error);
    // Has to be an ASSERT, because the next line calls strlen on the text.
    ASSERT_NE(text, nullptr) << error;
    EXPECT_TRUE(EndsWithSystemLineEnd(text)) << error << ": " << text;
  }
  // The refusal of an empty or oversized test data file.
  const char* file_invalid = PlatformSystemErrorMessage(ERROR_FILE_INVALID);
  ASSERT_NE(file_invalid, nullptr);
  EXPECT_TRUE(EndsWithSystemLineEnd(file_invalid)) << file_invalid;
  // Goes through both steps, errno to code and code to text. Numbers the C library has no
  // description for, such as the gap at 41 on x86 Linux, are skipped.
  for (int e = 1; e <= 133; e++) {
    if (strerrordesc_np(e) == nullptr) continue;
    const char* text = PlatformSystemErrorMessage(Win32ErrorFromErrno(e));
    ASSERT_NE(text, nullptr) << "errno " << e;
    EXPECT_TRUE(EndsWithSystemLineEnd(text)) << "errno " << e;
  }
}

TEST(OsError, ErrnoRangeUsesTheCLibraryText) {
  EXPECT_STREQ(PlatformSystemErrorMessage(ePLATFORM_ERRNO_BASE + EROFS), "Read-only file system.\r\n");
  EXPECT_STREQ(PlatformSystemErrorMessage(ePLATFORM_ERRNO_BASE + EDEADLK),
               (std::string(strerrordesc_np(EDEADLK)) + ".\r\n").c_str());
  // Nothing for numbers that are neither ours nor an errno.
  EXPECT_EQ(PlatformSystemErrorMessage(ePLATFORM_ERRNO_BASE), nullptr);
  EXPECT_EQ(PlatformSystemErrorMessage(ePLATFORM_ERRNO_BASE + 0xFFF), nullptr);
  // The offset is 0x1005. A lookup that kept just the low twelve bits would see 5, which is EIO,
  // and wrongly return a text.
  EXPECT_EQ(PlatformSystemErrorMessage(ePLATFORM_ERRNO_BASE + 0x1000 + EIO), nullptr);
  // As an errno 7 is E2BIG, but without the base it must not be read as one.
  EXPECT_EQ(PlatformSystemErrorMessage(7), nullptr);
  EXPECT_EQ(PlatformSystemErrorMessage(0x0FFFFFFF), nullptr);
}

// ---- Serial-port error word -------------------------------------------------------------

TEST(SerialPortErrors, NotASerialPortFailsWithAnEmptyWord) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);

  // Three ways to be no serial port: a terminal without a serial line behind it, a pipe, and an
  // invalid descriptor.
  for (int fd : {slave, pipe_ends[0], -1}) {
    // The outputs start nonzero, so the zeros checked below prove that the failing call cleared
    // them.
    uint32_t word = 0xFFFF;
    CommStatusBlock_t block = {0xFF, 9, 9};
    // Set just before the call, so the last check shows that the caller's errno survives whatever
    // fails inside.
    errno = EIO;
    EXPECT_EQ(PlatformClearCommError(fd, &word, &block), 0) << fd;
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(block.flags, 0u);
    EXPECT_EQ(block.cbInQue, 0u);
    EXPECT_EQ(block.cbOutQue, 0u);
    EXPECT_EQ(errno, EIO) << "the failed call's errno is kept";
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  close(master);
  close(slave);
}

}  // namespace
