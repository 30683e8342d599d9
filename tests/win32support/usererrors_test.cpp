#include "win32support/usererrorsupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "assertcollector.h"
#include "debugoutput.h"
#include "platform/oserror.h"
#include "platform/serialport_errors.h"

namespace {

class UserErrors : public ::testing::Test {
 protected:
  void SetUp() override { g_status_detail[0] = 0; }
  static std::string Text(uint32 status, const char* prefix = nullptr) { return StatusText((status_t)status, prefix); }

  testenv::AssertCollector m_asserts;
  testenv::DebugOutputCapture m_debugger;
};

// ---- The registered table ------------------------------------------------------------

// Static constructors of other files may need status texts: the table is
// complete before they run.
const std::string g_text_at_static_init = StatusText(eSTAT_device_not_present);

TEST_F(UserErrors, TableIsCompleteForOtherStaticConstructors) {
  EXPECT_EQ(g_text_at_static_init, "Device not present (E0010051)");
}

TEST_F(UserErrors, TableRegistersEveryRowOnceInAscendingOrder) {
  int rows = 0;
  int serial = 0, runtime = 0, program = 0;
  const UserError_t* previous = nullptr;
  for (const UserError_t* error = UserError_t::ms_first_installed; error != nullptr; error = error->m_next) {
    rows++;
    const uint32 code = (uint32)error->m_status;
    if (previous != nullptr) {
      EXPECT_LT((uint32)previous->m_status, code) << std::hex << code << " out of order";
    }
    EXPECT_NE(error->m_status, eSTAT_unknown_error);
    ASSERT_NE(error->m_message, nullptr);
    if (code >= 0xE0000001 && code <= 0xE0000009) serial++;
    else if (code >= 0xE0000010 && code <= 0xE0000062) runtime++;
    else if (code >= 0xE0010001 && code <= 0xE0010112) program++;
    else ADD_FAILURE() << std::hex << code << " outside the program ranges";
    // Each row's code finds that row's own message.
    EXPECT_EQ(FindRegisteredErrorString(error->m_status), error->m_message);
    previous = error;
  }
  EXPECT_EQ(rows, 211);
  EXPECT_EQ(CountErrorTableRows(), 211);
  EXPECT_EQ(serial, 9);
  EXPECT_EQ(runtime, 79);
  EXPECT_EQ(program, 123);
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(UserErrors, StatusTextsOfRegisteredAndUnknownCodes) {
  struct Case_t {
    uint32 status;
    const char* prefix;
    const char* text;
  };
  const Case_t cases[] = {
      {0xE0010051, "Open transport failed: ", "Open transport failed: Device not present (E0010051)"},
      {0xE0010051, nullptr, "Device not present (E0010051)"},
      {0xE0000011, nullptr, "Permission denied (E0000011)"},  // the row ends in a full stop
      {0xE0000000, nullptr, "Unknown error (E0000000)"},
      {0xE0000000, "x: ", "x: Unknown error (E0000000)"},
      {0xE0000001, nullptr,
       "CE_MODE: The requested mode is not supported, or the hFile parameter is invalid (E0000001)"},
      {0xE0000010, nullptr,
       "Argument list too long. -OR- Lack of space in an output buffer. -OR- Argument is greater than the "
       "system-imposed maximum (E0000010)"},
      // A trailing blank stops the trimming: only full stops and line ends go.
      {0xE000003C, nullptr,
       "No message available. No message is available on the STREAM head read queue.  (E000003C)"},
      {0xE000004E, nullptr, "Not supported (E000004E)"},
      {0xE0010031, nullptr, "\"opcode\" is undefined (E0010031)"},
      {0xE0010043, nullptr,
       "An unexpected event or parameter collision occurred while awaiting completion of autentication "
       "(E0010043)"},
      {0xE00100A0, nullptr, "L2CAP stack owns ACL data transmit/receive priviledge (E00100A0)"},
      {0xE001008F, nullptr, "NOT AN ERROR: SHOULD NEVER SEE THIS (E001008F)"},
      {0xE0010112, nullptr, "A corrupted SCO packet was received (E0010112)"},
  };
  for (const Case_t& c : cases) {
    EXPECT_EQ(Text(c.status, c.prefix), c.text);
  }
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(UserErrors, UnregisteredProgramCodeAssertsAndSaysSo) {
  EXPECT_EQ(Text(0xE0000021), "Unknown application-specific error (E0000021)");
  ASSERT_EQ(m_asserts.count(), 1u);
  EXPECT_EQ(m_asserts.texts()[0], "Application error string not installed");

  m_asserts.clear();
  EXPECT_STREQ(GetUserErrorString((status_t)0xE00100FF), "Unknown application-specific error");
  EXPECT_EQ(m_asserts.count(), 1u);
}

TEST_F(UserErrors, SystemCodesUseThePlatformTexts) {
  // Our text for error 5 without its full stop and line end.
  std::string five = PlatformSystemErrorMessage(ERROR_ACCESS_DENIED);
  ASSERT_GE(five.size(), 3u);
  ASSERT_EQ(five.substr(five.size() - 3), ".\r\n");
  EXPECT_EQ(Text(0xC0000005), five.substr(0, five.size() - 3) + " (C0000005)");

  // An errno carried in the last error: the C library's text.
  const status_t from_errno = ConvertCertainErrorToStatus(ePLATFORM_ERRNO_BASE + EROFS);
  EXPECT_EQ(StatusText(from_errno), "Read-only file system (CE00001E)");

  // A code the platform has no text for.
  EXPECT_EQ(Text(0xC0000007), "Unknown error (C0000007)");
  EXPECT_EQ(Text(0x80001234, "p "), "p Unknown error (80001234)");
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(UserErrors, DetailIsShownOnceAfterTheCode) {
  SetStatusDetail(" UNKNOWN VALUE %0u (%08X)", 7u, 7u);
  EXPECT_EQ(Text(0xE0010078), "Parameter value out of bounds (E0010078)  UNKNOWN VALUE 7 (00000007)");
  EXPECT_EQ(Text(0xE0010078), "Parameter value out of bounds (E0010078)");

  // Cut to the buffer, never past it.
  SetStatusDetail("%s", std::string(400, 'd').c_str());
  EXPECT_EQ(Text(0xE0010001), "Not a regular file (E0010001) " + std::string(255, 'd'));

  // Each thread has its own detail.
  SetStatusDetail("mine");
  std::string other;
  std::thread([&other] { other = StatusText((status_t)0xE0010001); }).join();
  EXPECT_EQ(other, "Not a regular file (E0010001)");
  EXPECT_EQ(Text(0xE0010001), "Not a regular file (E0010001) mine");
}

TEST_F(UserErrors, DuplicateRegistrationAssertsAndTheFirstStays) {
  // Registered at the end of the list; unlinked again so that the process's
  // table is as it was.
  UserError_t* last = UserError_t::ms_first_installed;
  while (last->m_next != nullptr) last = last->m_next;
  {
    UserError_t duplicate((status_t)0xE0010051, "Second row");
    ASSERT_EQ(m_asserts.count(), 1u);
    EXPECT_EQ(m_asserts.texts()[0], "installed->m_status != error->m_status");
    EXPECT_EQ(last->m_next, &duplicate);
    EXPECT_STREQ(FindRegisteredErrorString((status_t)0xE0010051), "Device not present");
    last->m_next = nullptr;
  }

  m_asserts.clear();
  {
    UserError_t unknown(eSTAT_unknown_error, "Never");
    EXPECT_EQ(m_asserts.count(), 1u);
    EXPECT_EQ(m_asserts.texts()[0], "status != eSTAT_unknown_error");
    last->m_next = nullptr;
  }
}

TEST_F(UserErrors, BrokenStaticInitialisationIsReported) {
  UserError_t::ms_static_init_magic = 0;
  EXPECT_STREQ(FindRegisteredErrorString((status_t)0xE0010051), "Device not present");
  UserError_t::ms_static_init_magic = 0xA11C001;
  ASSERT_EQ(m_asserts.count(), 2u);
  EXPECT_EQ(m_asserts.texts()[0], "ms_static_init_magic == 0xA11c001");
  EXPECT_EQ(m_asserts.texts()[1], "The application was not linked in the correct order!!!  (FindRegisteredErrorString)");
}

// ---- Conversions ---------------------------------------------------------------------

TEST_F(UserErrors, CertainAndLastErrorConversions) {
  EXPECT_EQ((uint32)ConvertCertainErrorToStatus(0), 0xE0000000u);
  EXPECT_EQ((uint32)ConvertCertainErrorToStatus(0x10000000), 0xE0000000u);
  EXPECT_EQ((uint32)ConvertCertainErrorToStatus(5), 0xC0000005u);
  EXPECT_EQ((uint32)ConvertCertainErrorToStatus(0xF0000457), 0xC0000457u);
  EXPECT_EQ((uint32)ConvertCertainErrorToStatus(WSAECONNRESET), 0xC0002746u);

  PlatformSetLastErrorFromErrno(ENOENT);
  EXPECT_EQ((uint32)ConvertLastErrorToStatus(), 0xC0000002u);
  PlatformSetLastError(ERROR_SUCCESS);
  EXPECT_EQ(ConvertLastErrorToStatus(), eSTAT_unknown_error);
}

// errno values map by name: Linux numbers several of these differently from
// the run-time library the codes were assigned for (EDEADLK is 35 here).
TEST_F(UserErrors, ErrnoMapsByName) {
  struct Case_t {
    int error_number;
    uint32 status;
  };
  const Case_t cases[] = {
      {EPERM, 0xE0000054},        {ENOENT, 0xE000003E},  {ESRCH, 0xE000005C},     {EINTR, 0xE000002B},
      {EIO, 0xE000002D},          {ENXIO, 0xE0000050},   {E2BIG, 0xE0000010},     {ENOEXEC, 0xE000003F},
      {EBADF, 0xE0000017},        {ECHILD, 0xE000001B},  {EAGAIN, 0xE0000015},    {ENOMEM, 0xE0000043},
      {EACCES, 0xE0000011},       {EFAULT, 0xE0000025},  {EBUSY, 0xE0000019},     {EEXIST, 0xE0000024},
      {EXDEV, 0xE0000062},        {ENODEV, 0xE000003D},  {ENOTDIR, 0xE000004B},   {EISDIR, 0xE000002F},
      {EINVAL, 0xE000002C},       {ENFILE, 0xE000003A},  {EMFILE, 0xE0000032},    {ENOTTY, 0xE000004F},
      {EFBIG, 0xE0000026},        {ENOSPC, 0xE0000046},  {ESPIPE, 0xE000005B},    {EROFS, 0xE000005A},
      {EMLINK, 0xE0000033},       {EPIPE, 0xE0000055},   {EDOM, 0xE0000022},      {ERANGE, 0xE0000059},
      {EDEADLK, 0xE000001F},      {ENAMETOOLONG, 0xE0000036}, {ENOLCK, 0xE0000040}, {ENOSYS, 0xE0000049},
      {ENOTEMPTY, 0xE000004C},    {EILSEQ, 0xE0000029},
      // POSIX names with a row that the classic table did not number.
      {EADDRINUSE, 0xE0000012},   {EADDRNOTAVAIL, 0xE0000013}, {EAFNOSUPPORT, 0xE0000014},
      {EALREADY, 0xE0000016},     {EBADMSG, 0xE0000018}, {ECANCELED, 0xE000001A}, {ECONNABORTED, 0xE000001C},
      {ECONNREFUSED, 0xE000001D}, {ECONNRESET, 0xE000001E}, {EDESTADDRREQ, 0xE0000020}, {EDQUOT, 0xE0000023},
      {EHOSTUNREACH, 0xE0000027}, {EIDRM, 0xE0000028},   {EINPROGRESS, 0xE000002A}, {EISCONN, 0xE000002E},
      {ELOOP, 0xE0000030},        {EMSGSIZE, 0xE0000034}, {EMULTIHOP, 0xE0000035}, {ENETDOWN, 0xE0000037},
      {ENETRESET, 0xE0000038},    {ENETUNREACH, 0xE0000039}, {ENOBUFS, 0xE000003B}, {ENODATA, 0xE000003C},
      {ENOLINK, 0xE0000042},      {ENOMSG, 0xE0000044},  {ENOPROTOOPT, 0xE0000045}, {ENOSR, 0xE0000047},
      {ENOSTR, 0xE0000048},       {ENOTCONN, 0xE000004A}, {ENOTSOCK, 0xE000004D}, {ENOTSUP, 0xE000004E},
      {EOVERFLOW, 0xE0000053},    {EPROTO, 0xE0000056},  {EPROTONOSUPPORT, 0xE0000057},
      {EPROTOTYPE, 0xE0000058},   {ESTALE, 0xE000005D},  {ETIME, 0xE000005E},     {ETIMEDOUT, 0xE000005F},
      {ETXTBSY, 0xE0000060},
      // Names that share a number with another here: the first name's code.
      {EWOULDBLOCK, 0xE0000015},  {EOPNOTSUPP, 0xE000004E}, {EDEADLOCK, 0xE000001F},
      // No row for these names.
      {0, 0xE0000000},            {15 /* ENOTBLK */, 0xE0000000}, {ECOMM, 0xE0000000},
      {EHWPOISON, 0xE0000000},    {-1, 0xE0000000},      {100000, 0xE0000000},
  };
  for (const Case_t& c : cases) {
    EXPECT_EQ((uint32)ConvertErrnoValueToStatus(c.error_number), c.status) << "errno " << c.error_number;
  }

  errno = EDEADLK;
  EXPECT_EQ((uint32)ConvertErrnoToStatus(), 0xE000001Fu);
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(UserErrors, EveryMappedErrnoHasARegisteredTextOfItsName) {
  for (int e = 1; e < 200; e++) {
    const status_t status = ConvertErrnoValueToStatus(e);
    if (status == eSTAT_unknown_error) continue;
    EXPECT_EQ((uint32)status & 0xFFFFFF00, 0xE0000000u);
    FindRegisteredErrorString(status);
  }
  EXPECT_TRUE(m_asserts.texts().empty());
  // Spot checks that the row is the one of the name.
  EXPECT_EQ(StatusText(ConvertErrnoValueToStatus(ECONNRESET)),
            "Connection reset. The connection was forcibly closed by the peer (E000001E)");
  EXPECT_EQ(StatusText(ConvertErrnoValueToStatus(ETIMEDOUT)), "Connection timed out (E000005F)");
  EXPECT_EQ(StatusText(ConvertErrnoValueToStatus(EOVERFLOW)), "Value too large to be stored in data type (E0000053)");
}

TEST_F(UserErrors, ErrnoZeroAsserts) {
  errno = 0;
  EXPECT_EQ(ConvertErrnoToStatus(), eSTAT_unknown_error);
  ASSERT_EQ(m_asserts.count(), 1u);
  EXPECT_EQ(m_asserts.texts()[0], "error != 0");
}

// ---- Serial-port errors -----------------------------------------------------------------

const status_t cIODevice = (status_t)0xC000045D;  // ERROR_IO_DEVICE converted
const status_t cAborted = (status_t)0xC00003E3;   // ERROR_OPERATION_ABORTED converted

TEST_F(UserErrors, CommErrorWordRefinesAbortedAndDeviceErrors) {
  struct Case_t {
    status_t status;
    uint32 word;
    uint32 expected;
  };
  const Case_t cases[] = {
      {cIODevice, 0x000C, 0xE0000007},  // framing and parity: parity is tested later
      {cIODevice, 0x800C, 0xE0000001},  // the mode bit overrides everything
      {cIODevice, 0xFFFF, 0xE0000001},
      {cAborted, 0x0010, 0xE0000002},
      {cAborted, 0x0008, 0xE0000003},
      {cAborted, 0x0400, 0xE0000004},
      {cAborted, 0x0002, 0xE0000005},
      {cAborted, 0x0001, 0xE0000006},
      {cAborted, 0x0100, 0xE0000008},
      {cAborted, 0x0800, 0xE0000009},
      {cAborted, 0x1000, 0xE0000009},
      {cAborted, 0x0200, 0xE0000009},
      {cAborted, 0x1008, 0xE0000009},  // out of paper is tested after framing
      {cAborted, 0x0108, 0xE0000008},
      {cIODevice, 0x0000, 0xC000045D},  // no bit: the call's own status
      {cIODevice, 0x6000, 0xC000045D},  // bits without a meaning
      // Other failures are not refined at all.
      {(status_t)0xC0000005, 0x000C, 0xC0000005},
      {(status_t)0xE0000000, 0x000C, 0xE0000000},
  };
  const CommStatus_t comm_status = {0, 0, 0};
  for (const Case_t& c : cases) {
    EXPECT_EQ((uint32)ConvertCommErrorWordToStatus(c.status, 1, c.word, comm_status), c.expected)
        << std::hex << c.status << " word " << c.word;
  }
}

TEST_F(UserErrors, CommErrorDebugLines) {
  const CommStatus_t comm_status = {0x41, 5, 7};  // fCtsHold and fTxim
  EXPECT_EQ((uint32)ConvertCommErrorWordToStatus(cIODevice, 1, 0x000C, comm_status), 0xE0000007u);
  EXPECT_EQ(m_debugger.text(),
            "Com port error: ClearCommError returned 1\r\n"
            "    Error word: c\r\n"
            "    Error bits:\r\n"
            "        CE_FRAME:   The hardware detected a framing error\r\n"
            "        CE_RXPARITY: The hardware detected a parity error\r\n"
            "    Port status:\r\n"
            "        fCtsHold:    1\r\n"
            "        fDsrHold:    0\r\n"
            "        fRlsdHold:   0\r\n"
            "        fXoffHold:   0\r\n"
            "        fXoffSent:   0\r\n"
            "        fEof:        0\r\n"
            "        fTxim:       1\r\n"
            "        cbInQue:     5\r\n"
            "        cbOutQue:    7\r\n");

  m_debugger.clear();
  EXPECT_EQ((uint32)ConvertCommErrorWordToStatus(cAborted, 0, 0x800C, CommStatus_t{0, 0, 0}), 0xE0000001u);
  const std::string text = m_debugger.text();
  EXPECT_EQ(text.substr(0, text.find("    Port status:")),
            "Com port error: ClearCommError returned 0\r\n"
            "    Error word: 800c\r\n"
            "    Error bits:\r\n"
            "        CE_MODE:    The requested mode is not supported, or the hFile parameter is invalid\r\n");

  m_debugger.clear();
  ConvertCommErrorWordToStatus((status_t)0xC0000005, 1, 0x000C, comm_status);
  EXPECT_EQ(m_debugger.text(), "");
}

TEST_F(UserErrors, CommErrorOfAPort) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);

  // Not an aborted call or a device error: returned as it is, the port untouched.
  PlatformSetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ((uint32)ConvertCommErrorToStatus(slave), 0xC0000005u);
  EXPECT_EQ(m_debugger.text(), "");

  // A pseudo-terminal keeps no error counters: ClearCommError fails, the word is 0.
  PlatformSetLastErrorFromErrno(EIO);
  EXPECT_EQ((uint32)ConvertCommErrorToStatus(slave), 0xC000045Du);
  EXPECT_EQ(m_debugger.text().substr(0, 70),
            "Com port error: ClearCommError returned 0\r\n    Error word: 0\r\n    Erro");
  EXPECT_TRUE(m_asserts.texts().empty());
  close(master);
  close(slave);
}

}  // namespace
