// The calling thread's Win32-style "last error", the translation of errno
// values into it, and the message texts of the error numbers we use.
#include "platform/oserror.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

thread_local uint32_t t_last_error = ERROR_SUCCESS;

// errno values that have a Win32 or Winsock counterpart. The caller compares
// the result with these numbers (a missing file, a reset connection, a call
// that would block), so each errno goes to the error a Windows program would
// have seen in the same situation:
//
//   errno                         Win32 / Winsock error
//   ---------------------------   ------------------------------------------
//   ENOENT                        ERROR_FILE_NOT_FOUND (2)
//   ENOTDIR                       ERROR_PATH_NOT_FOUND (3)
//   EMFILE, ENFILE                ERROR_TOO_MANY_OPEN_FILES (4)
//   EACCES, EPERM                 ERROR_ACCESS_DENIED (5)
//   EBADF                         ERROR_INVALID_HANDLE (6)
//   ENOMEM                        ERROR_NOT_ENOUGH_MEMORY (8)
//   ENOTTY                        ERROR_INVALID_FUNCTION (1): the device does
//                                 not take that control request
//   ETXTBSY                       ERROR_SHARING_VIOLATION (32)
//   ENOTSUP (= EOPNOTSUPP), ENOSYS ERROR_NOT_SUPPORTED (50)
//   ENODEV, ENXIO                 ERROR_DEV_NOT_EXIST (55)
//   EEXIST                        ERROR_FILE_EXISTS (80)
//   EINVAL                        ERROR_INVALID_PARAMETER (87)
//   EPIPE                         ERROR_BROKEN_PIPE (109)
//   ENOSPC, EDQUOT                ERROR_DISK_FULL (112)
//   ENOTEMPTY                     ERROR_DIR_NOT_EMPTY (145)
//   EBUSY                         ERROR_BUSY (170)
//   ENAMETOOLONG                  ERROR_FILENAME_EXCED_RANGE (206)
//   ECANCELED                     ERROR_OPERATION_ABORTED (995)
//   EFAULT                        ERROR_NOACCESS (998)
//   EIO                           ERROR_IO_DEVICE (1117)
//   EINTR                         WSAEINTR (10004)
//   EAGAIN (= EWOULDBLOCK)        WSAEWOULDBLOCK (10035)
//   EINPROGRESS                   WSAEINPROGRESS (10036)
//   EALREADY                      WSAEALREADY (10037)
//   ENOTSOCK                      WSAENOTSOCK (10038)
//   EMSGSIZE                      WSAEMSGSIZE (10040)
//   EADDRINUSE                    WSAEADDRINUSE (10048)
//   EADDRNOTAVAIL                 WSAEADDRNOTAVAIL (10049)
//   ENETDOWN                      WSAENETDOWN (10050)
//   ENETUNREACH                   WSAENETUNREACH (10051)
//   ENETRESET                     WSAENETRESET (10052)
//   ECONNABORTED                  WSAECONNABORTED (10053)
//   ECONNRESET                    WSAECONNRESET (10054)
//   ENOBUFS                       WSAENOBUFS (10055)
//   EISCONN                       WSAEISCONN (10056)
//   ENOTCONN                      WSAENOTCONN (10057)
//   ESHUTDOWN                     WSAESHUTDOWN (10058)
//   ETIMEDOUT                     WSAETIMEDOUT (10060): on Linux only sockets
//                                 report ETIMEDOUT as an error (connect,
//                                 keep-alive); timed waits give their time-out
//                                 as a result, not as an error
//   ECONNREFUSED                  WSAECONNREFUSED (10061)
//   EHOSTUNREACH                  WSAEHOSTUNREACH (10065)
//
// Every other errno is carried as ePLATFORM_ERRNO_BASE + errno, with the C
// library's text.
struct ErrnoToWin32_t {
  int error_number;
  uint32_t win32_error;
};

const ErrnoToWin32_t c_errno_to_win32[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOTTY, ERROR_INVALID_FUNCTION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},  // the same number as ENOTSUP on Linux
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {ENODEV, ERROR_DEV_NOT_EXIST},
    {ENXIO, ERROR_DEV_NOT_EXIST},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EBUSY, ERROR_BUSY},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {EFAULT, ERROR_NOACCESS},
    {EIO, ERROR_IO_DEVICE},
    {EINTR, WSAEINTR},
    {EAGAIN, WSAEWOULDBLOCK},
    {EWOULDBLOCK, WSAEWOULDBLOCK},  // the same number as EAGAIN on Linux
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EMSGSIZE, WSAEMSGSIZE},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// Our texts for the error numbers of oserror.h, worded like system messages:
// a sentence ending in a full stop and a line end.
struct ErrorText_t {
  uint32_t error;
  const char* text;
};

const ErrorText_t c_error_texts[] = {
    {ERROR_SUCCESS, "The operation completed without an error.\r\n"},
    {ERROR_INVALID_FUNCTION, "The device or object does not support this function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The file could not be found.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The path could not be found.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open at the same time.\r\n"},
    {ERROR_ACCESS_DENIED, "Permission to access the object was refused.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle does not refer to an open object.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory to complete the operation.\r\n"},
    {ERROR_INVALID_DATA, "The data is malformed.\r\n"},
    {ERROR_OUTOFMEMORY, "The system ran out of memory for the operation.\r\n"},
    {ERROR_NOT_READY, "The device is not ready.\r\n"},
    {ERROR_BAD_LENGTH, "The length given does not suit the operation.\r\n"},
    {ERROR_WRITE_FAULT, "The device could not be written to.\r\n"},
    {ERROR_READ_FAULT, "The device could not be read from.\r\n"},
    {ERROR_GEN_FAILURE, "The device reported a failure.\r\n"},
    {ERROR_SHARING_VIOLATION, "The file is in use by another process.\r\n"},
    {ERROR_LOCK_VIOLATION, "Part of the file is locked by another process.\r\n"},
    {ERROR_HANDLE_EOF, "The end of the file was reached.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_DEV_NOT_EXIST, "The device does not exist or is no longer available.\r\n"},
    {ERROR_FILE_EXISTS, "The file already exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "One of the parameters is not valid.\r\n"},
    {ERROR_BROKEN_PIPE, "The other end of the pipe has been closed.\r\n"},
    {ERROR_DISK_FULL, "There is no space left on the disk.\r\n"},
    {ERROR_SEM_TIMEOUT, "The wait for the device timed out.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer is too small for the data.\r\n"},
    {ERROR_INVALID_NAME, "The file, folder or volume name is not valid.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The module could not be found.\r\n"},
    {ERROR_DIR_NOT_EMPTY, "The folder is not empty.\r\n"},
    {ERROR_BAD_PATHNAME, "The path is not valid.\r\n"},
    {ERROR_BUSY, "The resource is busy.\r\n"},
    {ERROR_ALREADY_EXISTS, "The object already exists.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The file name or path is too long.\r\n"},
    {ERROR_NO_DATA, "The pipe is being closed.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
    {WAIT_TIMEOUT_ERROR, "The wait timed out.\r\n"},
    {ERROR_NO_MORE_ITEMS, "There are no more items.\r\n"},
    {ERROR_DIRECTORY, "The folder name is not valid.\r\n"},
    {ERROR_OPERATION_ABORTED, "The I/O operation was aborted.\r\n"},
    {ERROR_IO_INCOMPLETE, "The I/O operation has not completed yet.\r\n"},
    {ERROR_IO_PENDING, "The I/O operation is still in progress.\r\n"},
    {ERROR_NOACCESS, "The memory location could not be accessed.\r\n"},
    {ERROR_FILE_INVALID, "The file is empty, too large or not a regular file.\r\n"},
    {ERROR_IO_DEVICE, "The device reported an I/O error.\r\n"},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected.\r\n"},
    {ERROR_NOT_FOUND, "The item was not found.\r\n"},
    {ERROR_CANCELLED, "The operation was cancelled by the user.\r\n"},
    {ERROR_CONNECTION_REFUSED, "The remote system refused the connection.\r\n"},
    {ERROR_CONNECTION_ABORTED, "The connection was closed by this computer.\r\n"},
    {ERROR_TIMEOUT, "The operation did not complete in time.\r\n"},
    {WSAEINTR, "A blocking socket call was interrupted.\r\n"},
    {WSAEBADF, "The socket handle is not valid.\r\n"},
    {WSAEACCES, "Permission to use the socket in this way was refused.\r\n"},
    {WSAEFAULT, "A socket call was given an address that cannot be accessed.\r\n"},
    {WSAEINVAL, "A socket call was given an argument that is not valid.\r\n"},
    {WSAEMFILE, "Too many sockets are open.\r\n"},
    {WSAEWOULDBLOCK, "The socket operation cannot complete at once without blocking.\r\n"},
    {WSAEINPROGRESS, "A blocking socket operation is already in progress.\r\n"},
    {WSAEALREADY, "An operation is already in progress on the non-blocking socket.\r\n"},
    {WSAENOTSOCK, "The handle is not a socket.\r\n"},
    {WSAEMSGSIZE, "The message is larger than the socket allows.\r\n"},
    {WSAEADDRINUSE, "The socket address is already in use.\r\n"},
    {WSAEADDRNOTAVAIL, "The requested address is not valid on this computer.\r\n"},
    {WSAENETDOWN, "The network is down.\r\n"},
    {WSAENETUNREACH, "The network cannot be reached.\r\n"},
    {WSAENETRESET, "The connection was dropped because the network was reset.\r\n"},
    {WSAECONNABORTED, "The connection was aborted by this computer.\r\n"},
    {WSAECONNRESET, "The connection was reset by the remote host.\r\n"},
    {WSAENOBUFS, "No buffer space is available for the socket operation.\r\n"},
    {WSAEISCONN, "The socket is already connected.\r\n"},
    {WSAENOTCONN, "The socket is not connected.\r\n"},
    {WSAESHUTDOWN, "The socket has already been shut down.\r\n"},
    {WSAETIMEDOUT, "The connection timed out because the remote host did not respond.\r\n"},
    {WSAECONNREFUSED, "The remote host refused the connection.\r\n"},
    {WSAEHOSTUNREACH, "The remote host cannot be reached.\r\n"},
    {WSAEDISCON, "The remote host closed the connection.\r\n"},
};

// errno numbers above this have no text (Linux's highest is far below it).
constexpr int cMaxErrnoWithText = 255;

// The C library's description of each errno, with the full stop and line end
// of a system message; built once, on first use, and never changed.
const char* ErrnoText(int error_number) {
  struct Table_t {
    std::string texts[cMaxErrnoWithText + 1];
    Table_t() {
      for (int e = 1; e <= cMaxErrnoWithText; e++) {
        // strerrordesc_np: untranslated, thread-safe, null for unknown numbers.
        const char* description = strerrordesc_np(e);
        if (description != nullptr) texts[e] = std::string(description) + ".\r\n";
      }
    }
  };
  static const Table_t table;
  if (error_number < 1 || error_number > cMaxErrnoWithText) return nullptr;
  const std::string& text = table.texts[error_number];
  return text.empty() ? nullptr : text.c_str();
}

}  // namespace

uint32_t PlatformGetLastError() { return t_last_error; }

void PlatformSetLastError(uint32_t error) { t_last_error = error; }

uint32_t Win32ErrorFromErrno(int error_number) {
  if (error_number == 0) return ERROR_SUCCESS;
  for (const ErrnoToWin32_t& entry : c_errno_to_win32) {
    if (entry.error_number == error_number) return entry.win32_error;
  }
  return ePLATFORM_ERRNO_BASE + (uint32_t)error_number;
}

uint32_t PlatformSetLastErrorFromErrno(int error_number) {
  t_last_error = Win32ErrorFromErrno(error_number);
  return t_last_error;
}

const char* PlatformSystemErrorMessage(uint32_t error) {
  for (const ErrorText_t& entry : c_error_texts) {
    if (entry.error == error) return entry.text;
  }
  // The errno range: ePLATFORM_ERRNO_BASE + errno (a status keeps the low 28 bits).
  if (error > ePLATFORM_ERRNO_BASE && error <= ePLATFORM_ERRNO_BASE + 0xFFF) {
    return ErrnoText((int)(error - ePLATFORM_ERRNO_BASE));
  }
  return nullptr;
}
