// Status codes: conversions from platform and run-time error numbers, the
// registered program errors and the text of any status.
#include "win32support/usererrorsupport.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/oserror.h"
#include "platform/serialport_errors.h"
#include "win32support/assertsupport.h"
#include "win32support/debuglog.h"

// Both are constant-initialised, so they hold these values before the first
// static constructor (a table row) runs.
UserError_t* UserError_t::ms_first_installed = nullptr;
uint32 UserError_t::ms_static_init_magic = 0xA11C001;

thread_local char g_status_detail[256];

extern const int g_user_error_table_rows;  // usererrortable.cpp

namespace {

constexpr uint32 cStaticInitMagic = 0xA11C001;
const char c_unknown_error[] = "Unknown error";
const char c_unknown_application_error[] = "Unknown application-specific error";

}  // namespace

int CountErrorTableRows() { return g_user_error_table_rows; }

// ---- Registered program errors ---------------------------------------------

UserError_t::UserError_t(status_t status, const char* message) {
  ASSERT(status != eSTAT_unknown_error);
  m_status = status;
  m_message = message;
  m_next = nullptr;
  Register(this);
}

void UserError_t::Register(UserError_t* error) {
  if (ms_static_init_magic != cStaticInitMagic) {
    ASSERT_FAILED("ms_static_init_magic == 0xA11c001");
    ASSERT_FAILED("The application was not linked in the correct order!!!  (Register)");
  }
  if (ms_first_installed == nullptr) {
    ms_first_installed = error;
    return;
  }
  UserError_t* installed = ms_first_installed;
  for (;;) {
    ASSERT(installed->m_status != error->m_status);
    if (installed->m_next == nullptr) break;
    installed = installed->m_next;
  }
  installed->m_next = error;
}

const char* FindRegisteredErrorString(status_t status) {
  if (UserError_t::ms_static_init_magic != cStaticInitMagic) {
    ASSERT_FAILED("ms_static_init_magic == 0xA11c001");
    ASSERT_FAILED("The application was not linked in the correct order!!!  (FindRegisteredErrorString)");
  }
  for (const UserError_t* error = UserError_t::ms_first_installed; error != nullptr; error = error->m_next) {
    if (error->m_status == status) return error->m_message;
  }
  ASSERT_FAILED("Application error string not installed");
  return c_unknown_application_error;
}

const char* GetUserErrorString(status_t status) { return FindRegisteredErrorString(status); }

// ---- Conversions -------------------------------------------------------------

status_t ConvertCertainErrorToStatus(uint32 error) {
  const uint32 low = error & 0x0FFFFFFF;
  if (low == 0) return eSTAT_unknown_error;
  return (status_t)(low | 0xC0000000);
}

status_t ConvertLastErrorToStatus() { return ConvertCertainErrorToStatus(PlatformGetLastError()); }

namespace {

// errno values map to the fixed run-time error codes by their names, so a name
// gives the same code whatever number this C library gives it (EDEADLK is 36 in
// the Windows run-time library the codes were first assigned for, 35 here).
// The run-time rows of the error table are the POSIX error texts in
// alphabetical order of their names; the table below pairs each name with its
// row, and gives the Windows run-time number of the classic names (1-42).
//
// Linux gives some names the same number: EWOULDBLOCK is EAGAIN (the code of
// EAGAIN wins) and EOPNOTSUPP is ENOTSUP (the code of ENOTSUP, "Not supported",
// wins: it fits files and sockets alike); EDEADLOCK is EDEADLK. The first entry
// of a number wins. Numbers whose names have no row give eSTAT_unknown_error.
struct ErrnoStatus_t {
  int error_number;
  uint32 status;
};

#define ERRNO_STATUS(name, code) {name, code}
// name and status                            Windows run-time number
const ErrnoStatus_t c_errno_status[] = {
    ERRNO_STATUS(E2BIG, 0xE0000010),          // 7
    ERRNO_STATUS(EACCES, 0xE0000011),         // 13
    ERRNO_STATUS(EADDRINUSE, 0xE0000012),
    ERRNO_STATUS(EADDRNOTAVAIL, 0xE0000013),
    ERRNO_STATUS(EAFNOSUPPORT, 0xE0000014),
    ERRNO_STATUS(EAGAIN, 0xE0000015),         // 11
    ERRNO_STATUS(EALREADY, 0xE0000016),
    ERRNO_STATUS(EBADF, 0xE0000017),          // 9
    ERRNO_STATUS(EBADMSG, 0xE0000018),
    ERRNO_STATUS(EBUSY, 0xE0000019),          // 16
    ERRNO_STATUS(ECANCELED, 0xE000001A),
    ERRNO_STATUS(ECHILD, 0xE000001B),         // 10
    ERRNO_STATUS(ECONNABORTED, 0xE000001C),
    ERRNO_STATUS(ECONNREFUSED, 0xE000001D),
    ERRNO_STATUS(ECONNRESET, 0xE000001E),
    ERRNO_STATUS(EDEADLK, 0xE000001F),        // 36
    ERRNO_STATUS(EDESTADDRREQ, 0xE0000020),
    ERRNO_STATUS(EDOM, 0xE0000022),           // 33
    ERRNO_STATUS(EDQUOT, 0xE0000023),
    ERRNO_STATUS(EEXIST, 0xE0000024),         // 17
    ERRNO_STATUS(EFAULT, 0xE0000025),         // 14
    ERRNO_STATUS(EFBIG, 0xE0000026),          // 27
    ERRNO_STATUS(EHOSTUNREACH, 0xE0000027),
    ERRNO_STATUS(EIDRM, 0xE0000028),
    ERRNO_STATUS(EILSEQ, 0xE0000029),         // 42
    ERRNO_STATUS(EINPROGRESS, 0xE000002A),
    ERRNO_STATUS(EINTR, 0xE000002B),          // 4
    ERRNO_STATUS(EINVAL, 0xE000002C),         // 22
    ERRNO_STATUS(EIO, 0xE000002D),            // 5
    ERRNO_STATUS(EISCONN, 0xE000002E),
    ERRNO_STATUS(EISDIR, 0xE000002F),         // 21
    ERRNO_STATUS(ELOOP, 0xE0000030),
    ERRNO_STATUS(EMFILE, 0xE0000032),         // 24
    ERRNO_STATUS(EMLINK, 0xE0000033),         // 31
    ERRNO_STATUS(EMSGSIZE, 0xE0000034),
    ERRNO_STATUS(EMULTIHOP, 0xE0000035),
    ERRNO_STATUS(ENAMETOOLONG, 0xE0000036),   // 38
    ERRNO_STATUS(ENETDOWN, 0xE0000037),
    ERRNO_STATUS(ENETRESET, 0xE0000038),
    ERRNO_STATUS(ENETUNREACH, 0xE0000039),
    ERRNO_STATUS(ENFILE, 0xE000003A),         // 23
    ERRNO_STATUS(ENOBUFS, 0xE000003B),
    ERRNO_STATUS(ENODATA, 0xE000003C),
    ERRNO_STATUS(ENODEV, 0xE000003D),         // 19
    ERRNO_STATUS(ENOENT, 0xE000003E),         // 2
    ERRNO_STATUS(ENOEXEC, 0xE000003F),        // 8
    ERRNO_STATUS(ENOLCK, 0xE0000040),         // 39
    ERRNO_STATUS(ENOLINK, 0xE0000042),
    ERRNO_STATUS(ENOMEM, 0xE0000043),         // 12
    ERRNO_STATUS(ENOMSG, 0xE0000044),
    ERRNO_STATUS(ENOPROTOOPT, 0xE0000045),
    ERRNO_STATUS(ENOSPC, 0xE0000046),         // 28
    ERRNO_STATUS(ENOSR, 0xE0000047),
    ERRNO_STATUS(ENOSTR, 0xE0000048),
    ERRNO_STATUS(ENOSYS, 0xE0000049),         // 40
    ERRNO_STATUS(ENOTCONN, 0xE000004A),
    ERRNO_STATUS(ENOTDIR, 0xE000004B),        // 20
    ERRNO_STATUS(ENOTEMPTY, 0xE000004C),      // 41
    ERRNO_STATUS(ENOTSOCK, 0xE000004D),
    ERRNO_STATUS(ENOTSUP, 0xE000004E),
    ERRNO_STATUS(ENOTTY, 0xE000004F),         // 25
    ERRNO_STATUS(ENXIO, 0xE0000050),          // 6
    ERRNO_STATUS(EOPNOTSUPP, 0xE0000052),
    ERRNO_STATUS(EOVERFLOW, 0xE0000053),
    ERRNO_STATUS(EPERM, 0xE0000054),          // 1
    ERRNO_STATUS(EPIPE, 0xE0000055),          // 32
    ERRNO_STATUS(EPROTO, 0xE0000056),
    ERRNO_STATUS(EPROTONOSUPPORT, 0xE0000057),
    ERRNO_STATUS(EPROTOTYPE, 0xE0000058),
    ERRNO_STATUS(ERANGE, 0xE0000059),         // 34
    ERRNO_STATUS(EROFS, 0xE000005A),          // 30
    ERRNO_STATUS(ESPIPE, 0xE000005B),         // 29
    ERRNO_STATUS(ESRCH, 0xE000005C),          // 3
    ERRNO_STATUS(ESTALE, 0xE000005D),
    ERRNO_STATUS(ETIME, 0xE000005E),
    ERRNO_STATUS(ETIMEDOUT, 0xE000005F),
    ERRNO_STATUS(ETXTBSY, 0xE0000060),
    ERRNO_STATUS(EWOULDBLOCK, 0xE0000061),
    ERRNO_STATUS(EXDEV, 0xE0000062),          // 18
};
#undef ERRNO_STATUS

}  // namespace

status_t ConvertErrnoValueToStatus(int error_number) {
  for (const ErrnoStatus_t& entry : c_errno_status) {
    if (entry.error_number == error_number) return (status_t)entry.status;
  }
  return eSTAT_unknown_error;
}

status_t ConvertErrnoToStatus() {
  const int error = errno;
  ASSERT(error != 0);
  return ConvertErrnoValueToStatus(error);
}

// ---- Serial-port errors ------------------------------------------------------

namespace {

// Only these two failures of a port call say that the port itself saw an
// error worth reading from its error word.
bool IsCommErrorWordStatus(status_t status) {
  return status == ConvertCertainErrorToStatus(ERROR_OPERATION_ABORTED) ||
         status == ConvertCertainErrorToStatus(ERROR_IO_DEVICE);
}

struct CommErrorBit_t {
  uint32 bit;
  uint32 status;
  const char* line;
};

// In the order in which the bits are tested: the last set bit decides.
const CommErrorBit_t c_comm_error_bits[] = {
    {CE_BREAK, 0xE0000002, "        CE_BREAK:   The hardware detected a break condition\n"},
    {CE_DNS, 0xE0000009, "        CE_DNS:     A parallel device is not selected\n"},
    {CE_FRAME, 0xE0000003, "        CE_FRAME:   The hardware detected a framing error\n"},
    {CE_IOE, 0xE0000004, "        CE_IOE:     An I/O error occurred during communications with the device\n"},
    {CE_OOP, 0xE0000009, "        CE_OOP:     A parallel device signaled that it is out of paper\n"},
    {CE_OVERRUN, 0xE0000005,
     "        CE_OVERRUN: A character-buffer overrun has occurred. The next character is lost\n"},
    {CE_PTO, 0xE0000009, "        CE_PTO:     A time-out occurred on a parallel device\n"},
    {CE_RXOVER, 0xE0000006,
     "        CE_RXOVER:  An input buffer overflow has occurred. There is either no room in the input buffer, or "
     "a character was received after the end-of-file (EOF) character\n"},
    {CE_RXPARITY, 0xE0000007, "        CE_RXPARITY: The hardware detected a parity error\n"},
    {CE_TXFULL, 0xE0000008,
     "        CE_TXFULL: The application tried to transmit a character, but the output buffer was full\n"},
};

const char* const c_comm_flag_formats[7] = {
    "        fCtsHold:    %d\n", "        fDsrHold:    %d\n", "        fRlsdHold:   %d\n",
    "        fXoffHold:   %d\n", "        fXoffSent:   %d\n", "        fEof:        %d\n",
    "        fTxim:       %d\n",
};

}  // namespace

status_t ConvertCommErrorToStatus(int port_fd) {
  status_t status = ConvertLastErrorToStatus();
  ASSERT(!success(status));
  if (!IsCommErrorWordStatus(status)) return status;

  uint32_t error_word = 0;
  CommStatusBlock_t block = {0, 0, 0};
  const int clear_result = PlatformClearCommError(port_fd, &error_word, &block);
  const CommStatus_t comm_status = {block.flags, block.cbInQue, block.cbOutQue};
  return ConvertCommErrorWordToStatus(status, clear_result, error_word, comm_status);
}

status_t ConvertCommErrorWordToStatus(status_t status, int clear_result, uint32 error_word,
                                      const CommStatus_t& comm_status) {
  if (!IsCommErrorWordStatus(status)) return status;

  LogDebugMessage("Com port error: ClearCommError returned %d\n", clear_result);
  LogDebugMessage("    Error word: %x\n", error_word);
  LogDebugMessage("    Error bits:\n");
  if ((error_word & CE_MODE) != 0) {
    // The port or its handle is unusable: the other bits mean nothing then.
    LogDebugText("        CE_MODE:    The requested mode is not supported, or the hFile parameter is invalid\n");
    status = (status_t)0xE0000001;
  } else {
    for (const CommErrorBit_t& entry : c_comm_error_bits) {
      if ((error_word & entry.bit) != 0) {
        LogDebugText(entry.line);
        status = (status_t)entry.status;
      }
    }
  }

  LogDebugMessage("    Port status:\n");
  for (int bit = 0; bit < 7; bit++) {
    LogDebugMessage(c_comm_flag_formats[bit], (int)((comm_status.flags >> bit) & 1));
  }
  LogDebugMessage("        cbInQue:     %d\n", (int)comm_status.cbInQue);
  LogDebugMessage("        cbOutQue:    %d\n", (int)comm_status.cbOutQue);
  return status;
}

// ---- Status texts -------------------------------------------------------------

void GetStatusText(const char* prefix, status_t status, std::string& out) {
  out = prefix != nullptr ? prefix : "";

  const char* text = nullptr;
  if (((uint32)status >> 28) == 0xE) {
    if (status != eSTAT_unknown_error) text = GetUserErrorString(status);
  } else {
    text = PlatformSystemErrorMessage((uint32)status & 0x0FFFFFFF);
  }
  if (text == nullptr) text = c_unknown_error;

  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.')) length--;
  out.append(text, length);

  char code[16];
  snprintf(code, sizeof code, " (%08X)", (uint32)status);
  out += code;

  if (g_status_detail[0] != 0) {
    out += ' ';
    out += g_status_detail;
    g_status_detail[0] = 0;
  }
}

std::string StatusText(status_t status, const char* prefix) {
  std::string text;
  GetStatusText(prefix, status, text);
  return text;
}

void SetStatusDetail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(g_status_detail, sizeof g_status_detail, format, args);
  va_end(args);
}
