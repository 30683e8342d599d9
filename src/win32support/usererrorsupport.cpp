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
// The status the detail was set for; eSTAT_ok for a detail of any status.
static thread_local status_t g_status_detail_status = eSTAT_ok;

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

namespace {

const UserError_t* FindRegisteredError(status_t status) {
  for (const UserError_t* error = UserError_t::ms_first_installed; error != nullptr; error = error->m_next) {
    if (error->m_status == status) return error;
  }
  return nullptr;
}

}  // namespace

const char* FindRegisteredErrorString(status_t status) {
  if (UserError_t::ms_static_init_magic != cStaticInitMagic) {
    ASSERT_FAILED("ms_static_init_magic == 0xA11c001");
    ASSERT_FAILED("The application was not linked in the correct order!!!  (FindRegisteredErrorString)");
  }
  if (const UserError_t* error = FindRegisteredError(status)) return error->m_message;
  ASSERT_FAILED("Application error string not installed");
  return c_unknown_application_error;
}

bool IsRegisteredStatus(status_t status) { return FindRegisteredError(status) != nullptr; }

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
  status_t status;
};

#define ERRNO_STATUS(name) {name, eSTAT_errno_##name}
// name and status                            Windows run-time number
const ErrnoStatus_t c_errno_status[] = {
    ERRNO_STATUS(E2BIG),                      // 7
    ERRNO_STATUS(EACCES),                     // 13
    ERRNO_STATUS(EADDRINUSE),
    ERRNO_STATUS(EADDRNOTAVAIL),
    ERRNO_STATUS(EAFNOSUPPORT),
    ERRNO_STATUS(EAGAIN),                     // 11
    ERRNO_STATUS(EALREADY),
    ERRNO_STATUS(EBADF),                      // 9
    ERRNO_STATUS(EBADMSG),
    ERRNO_STATUS(EBUSY),                      // 16
    ERRNO_STATUS(ECANCELED),
    ERRNO_STATUS(ECHILD),                     // 10
    ERRNO_STATUS(ECONNABORTED),
    ERRNO_STATUS(ECONNREFUSED),
    ERRNO_STATUS(ECONNRESET),
    ERRNO_STATUS(EDEADLK),                    // 36
    ERRNO_STATUS(EDESTADDRREQ),
    ERRNO_STATUS(EDOM),                       // 33
    ERRNO_STATUS(EDQUOT),
    ERRNO_STATUS(EEXIST),                     // 17
    ERRNO_STATUS(EFAULT),                     // 14
    ERRNO_STATUS(EFBIG),                      // 27
    ERRNO_STATUS(EHOSTUNREACH),
    ERRNO_STATUS(EIDRM),
    ERRNO_STATUS(EILSEQ),                     // 42
    ERRNO_STATUS(EINPROGRESS),
    ERRNO_STATUS(EINTR),                      // 4
    ERRNO_STATUS(EINVAL),                     // 22
    ERRNO_STATUS(EIO),                        // 5
    ERRNO_STATUS(EISCONN),
    ERRNO_STATUS(EISDIR),                     // 21
    ERRNO_STATUS(ELOOP),
    ERRNO_STATUS(EMFILE),                     // 24
    ERRNO_STATUS(EMLINK),                     // 31
    ERRNO_STATUS(EMSGSIZE),
    ERRNO_STATUS(EMULTIHOP),
    ERRNO_STATUS(ENAMETOOLONG),               // 38
    ERRNO_STATUS(ENETDOWN),
    ERRNO_STATUS(ENETRESET),
    ERRNO_STATUS(ENETUNREACH),
    ERRNO_STATUS(ENFILE),                     // 23
    ERRNO_STATUS(ENOBUFS),
    ERRNO_STATUS(ENODATA),
    ERRNO_STATUS(ENODEV),                     // 19
    ERRNO_STATUS(ENOENT),                     // 2
    ERRNO_STATUS(ENOEXEC),                    // 8
    ERRNO_STATUS(ENOLCK),                     // 39
    ERRNO_STATUS(ENOLINK),
    ERRNO_STATUS(ENOMEM),                     // 12
    ERRNO_STATUS(ENOMSG),
    ERRNO_STATUS(ENOPROTOOPT),
    ERRNO_STATUS(ENOSPC),                     // 28
    ERRNO_STATUS(ENOSR),
    ERRNO_STATUS(ENOSTR),
    ERRNO_STATUS(ENOSYS),                     // 40
    ERRNO_STATUS(ENOTCONN),
    ERRNO_STATUS(ENOTDIR),                    // 20
    ERRNO_STATUS(ENOTEMPTY),                  // 41
    ERRNO_STATUS(ENOTSOCK),
    ERRNO_STATUS(ENOTSUP),
    ERRNO_STATUS(ENOTTY),                     // 25
    ERRNO_STATUS(ENXIO),                      // 6
    ERRNO_STATUS(EOPNOTSUPP),
    ERRNO_STATUS(EOVERFLOW),
    ERRNO_STATUS(EPERM),                      // 1
    ERRNO_STATUS(EPIPE),                      // 32
    ERRNO_STATUS(EPROTO),
    ERRNO_STATUS(EPROTONOSUPPORT),
    ERRNO_STATUS(EPROTOTYPE),
    ERRNO_STATUS(ERANGE),                     // 34
    ERRNO_STATUS(EROFS),                      // 30
    ERRNO_STATUS(ESPIPE),                     // 29
    ERRNO_STATUS(ESRCH),                      // 3
    ERRNO_STATUS(ESTALE),
    ERRNO_STATUS(ETIME),
    ERRNO_STATUS(ETIMEDOUT),
    ERRNO_STATUS(ETXTBSY),
    ERRNO_STATUS(EWOULDBLOCK),
    ERRNO_STATUS(EXDEV),                      // 18
};
#undef ERRNO_STATUS

}  // namespace

status_t ConvertErrnoValueToStatus(int error_number) {
  for (const ErrnoStatus_t& entry : c_errno_status) {
    if (entry.error_number == error_number) return entry.status;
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
  status_t status;
  const char* line;
};

// In the order in which the bits are tested: the last set bit decides.
const CommErrorBit_t c_comm_error_bits[] = {
    {CE_BREAK, eSTAT_comm_break, "        CE_BREAK:   The hardware detected a break condition\n"},
    {CE_DNS, eSTAT_comm_other, "        CE_DNS:     A parallel device is not selected\n"},
    {CE_FRAME, eSTAT_comm_frame, "        CE_FRAME:   The hardware detected a framing error\n"},
    {CE_IOE, eSTAT_comm_io_error, "        CE_IOE:     An I/O error occurred during communications with the device\n"},
    {CE_OOP, eSTAT_comm_other, "        CE_OOP:     A parallel device signaled that it is out of paper\n"},
    {CE_OVERRUN, eSTAT_comm_overrun,
     "        CE_OVERRUN: A character-buffer overrun has occurred. The next character is lost\n"},
    {CE_PTO, eSTAT_comm_other, "        CE_PTO:     A time-out occurred on a parallel device\n"},
    {CE_RXOVER, eSTAT_comm_rx_overflow,
     "        CE_RXOVER:  An input buffer overflow has occurred. There is either no room in the input buffer, or "
     "a character was received after the end-of-file (EOF) character\n"},
    {CE_RXPARITY, eSTAT_comm_rx_parity, "        CE_RXPARITY: The hardware detected a parity error\n"},
    {CE_TXFULL, eSTAT_comm_tx_full,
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
    status = eSTAT_comm_mode;
  } else {
    for (const CommErrorBit_t& entry : c_comm_error_bits) {
      if ((error_word & entry.bit) != 0) {
        LogDebugText(entry.line);
        status = entry.status;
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

  const std::string detail = TakeStatusDetail(status);
  if (!detail.empty()) {
    out += ' ';
    out += detail;
  }
}

std::string StatusText(status_t status, const char* prefix) {
  std::string text;
  GetStatusText(prefix, status, text);
  return text;
}

void SetStatusDetail(status_t status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(g_status_detail, sizeof g_status_detail, format, args);
  va_end(args);
  g_status_detail_status = status;
}

void SetStatusDetail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(g_status_detail, sizeof g_status_detail, format, args);
  va_end(args);
  g_status_detail_status = eSTAT_ok;
}

std::string TakeStatusDetail(status_t status) {
  std::string detail;
  if (g_status_detail_status == eSTAT_ok || g_status_detail_status == status) detail = g_status_detail;
  g_status_detail[0] = 0;
  g_status_detail_status = eSTAT_ok;
  return detail;
}
