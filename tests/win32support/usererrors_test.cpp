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
    // The codes all have the top bit set: signed order is their order.
    const status_t status = error->m_status;
    if (status >= eSTAT_comm_mode && status <= eSTAT_comm_other) serial++;
    else if (status >= eSTAT_errno_E2BIG && status <= eSTAT_errno_EXDEV) runtime++;
    else if (status >= eSTAT_not_regular_file && status <= eSTAT_sco_corrupted_packet) program++;
    else ADD_FAILURE() << std::hex << code << " outside the program ranges";
    // Each row's code finds that row's own message.
    EXPECT_EQ(FindRegisteredErrorString(error->m_status), error->m_message);
    EXPECT_TRUE(IsRegisteredStatus(error->m_status)) << std::hex << code;
    previous = error;
  }
  // Codes between, above and below the rows are not registered, and asking
  // does not assert (the codes may come from a script).
  const uint32 unlisted[] = {0xE00FFFFFu, 0xE0010000u, 0xEFFFFFFFu};  // not a listed code
  for (uint32 code : unlisted) EXPECT_FALSE(IsRegisteredStatus((status_t)code)) << std::hex << code;
  EXPECT_FALSE(IsRegisteredStatus(eSTAT_unknown_error));
  EXPECT_FALSE(IsRegisteredStatus(eSTAT_ok));
  EXPECT_EQ(rows, 211);
  EXPECT_EQ(CountErrorTableRows(), 211);
  EXPECT_EQ(serial, 9);
  EXPECT_EQ(runtime, 79);
  EXPECT_EQ(program, 123);
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(UserErrors, StatusTextsOfRegisteredAndUnknownCodes) {
  struct Case_t {
    status_t status;
    const char* prefix;
    const char* text;
  };
  const Case_t cases[] = {
      {eSTAT_device_not_present, "Open transport failed: ", "Open transport failed: Device not present (E0010051)"},
      {eSTAT_device_not_present, nullptr, "Device not present (E0010051)"},
      {eSTAT_errno_EACCES, nullptr, "Permission denied (E0000011)"},  // the row ends in a full stop
      {eSTAT_unknown_error, nullptr, "Unknown error (E0000000)"},
      {eSTAT_unknown_error, "x: ", "x: Unknown error (E0000000)"},
      {eSTAT_comm_mode, nullptr,
       "CE_MODE: The requested mode is not supported, or the hFile parameter is invalid (E0000001)"},
      {eSTAT_errno_E2BIG, nullptr,
       "Argument list too long. -OR- Lack of space in an output buffer. -OR- Argument is greater than the "
       "system-imposed maximum (E0000010)"},
      // A trailing blank stops the trimming: only full stops and line ends go.
      {eSTAT_errno_ENODATA, nullptr,
       "No message available. No message is available on the STREAM head read queue.  (E000003C)"},
      {eSTAT_errno_ENOTSUP, nullptr, "Not supported (E000004E)"},
      {eSTAT_opcode_undefined, nullptr, "\"opcode\" is undefined (E0010031)"},
      {eSTAT_authentication_collision, nullptr,
       "An unexpected event or parameter collision occurred while awaiting completion of autentication "
       "(E0010043)"},
      {eSTAT_l2cap_owns_acl, nullptr, "L2CAP stack owns ACL data transmit/receive priviledge (E00100A0)"},
      {eSTAT_command_complete_failed, nullptr, "NOT AN ERROR: SHOULD NEVER SEE THIS (E001008F)"},
      {eSTAT_sco_corrupted_packet, nullptr, "A corrupted SCO packet was received (E0010112)"},
  };
  for (const Case_t& c : cases) {
    EXPECT_EQ(Text(c.status, c.prefix), c.text);
  }
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(UserErrors, UnregisteredProgramCodeAssertsAndSaysSo) {
  EXPECT_EQ(Text(0xE0000021), "Unknown application-specific error (E0000021)");  // not a listed code
  ASSERT_EQ(m_asserts.count(), 1u);
  EXPECT_EQ(m_asserts.texts()[0], "Application error string not installed");

  m_asserts.clear();
  EXPECT_STREQ(GetUserErrorString((status_t)0xE00100FF), "Unknown application-specific error");  // not a listed code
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
  EXPECT_EQ(Text(eSTAT_value_out_of_bounds), "Parameter value out of bounds (E0010078)  UNKNOWN VALUE 7 (00000007)");
  EXPECT_EQ(Text(eSTAT_value_out_of_bounds), "Parameter value out of bounds (E0010078)");

  // Cut to the buffer, never past it.
  SetStatusDetail("%s", std::string(400, 'd').c_str());
  EXPECT_EQ(Text(eSTAT_not_regular_file), "Not a regular file (E0010001) " + std::string(255, 'd'));

  // Each thread has its own detail.
  SetStatusDetail("mine");
  std::string other;
  std::thread([&other] { other = StatusText(eSTAT_not_regular_file); }).join();
  EXPECT_EQ(other, "Not a regular file (E0010001)");
  EXPECT_EQ(Text(eSTAT_not_regular_file), "Not a regular file (E0010001) mine");
}

// A detail set for one status is shown only with that status's text, and the
// next status text empties it whichever status it is: a decode that failed
// with a detail nobody showed leaves nothing for a later, unrelated failure.
TEST_F(UserErrors, ADetailSetForAStatusGoesOnlyWithThatStatusAndNeverOutlivesTheNextText) {
  const struct {
    const char* what;
    status_t bound;  // eSTAT_ok: the detail is for any status
    status_t shown;
    bool appended;
  } cases[] = {
      {"its own status", eSTAT_unrecognized_enum_name, eSTAT_unrecognized_enum_name, true},
      {"another status", eSTAT_unrecognized_enum_name, eSTAT_unrecognized_hcd_meta, false},
      {"a system error", eSTAT_unrecognized_enum_name, ConvertCertainErrorToStatus(2), false},
      {"any status", eSTAT_ok, eSTAT_unrecognized_hcd_meta, true},
  };
  for (const auto& c : cases) {
    if (c.bound == eSTAT_ok)
      SetStatusDetail(" UNKNOWN VALUE %0u (%08X)", 65517u, 65517u);
    else
      SetStatusDetail(c.bound, " UNKNOWN VALUE %0u (%08X)", 65517u, 65517u);
    const std::string text = StatusText(c.shown);
    EXPECT_EQ(c.appended, text.find("UNKNOWN VALUE 65517") != std::string::npos) << c.what << ": " << text;
    // Shown or not, it is gone: the same status's next text has none.
    EXPECT_EQ(std::string::npos, StatusText(c.bound == eSTAT_ok ? c.shown : c.bound).find("UNKNOWN")) << c.what;
    EXPECT_STREQ("", g_status_detail) << c.what;
  }
  // Taken out for later: only by its own status, and emptied either way.
  SetStatusDetail(eSTAT_unrecognized_enum_name, "later");
  EXPECT_EQ("", TakeStatusDetail(eSTAT_unrecognized_hcd_meta));
  EXPECT_EQ(Text(eSTAT_unrecognized_enum_name), "Unrecognized enumerated value name (E0010080)");
  SetStatusDetail(eSTAT_unrecognized_enum_name, "later");
  EXPECT_EQ("later", TakeStatusDetail(eSTAT_unrecognized_enum_name));
  EXPECT_STREQ("", g_status_detail);
}

TEST_F(UserErrors, DuplicateRegistrationAssertsAndTheFirstStays) {
  // Registered at the end of the list; unlinked again so that the process's
  // table is as it was.
  UserError_t* last = UserError_t::ms_first_installed;
  while (last->m_next != nullptr) last = last->m_next;
  {
    UserError_t duplicate(eSTAT_device_not_present, "Second row");
    ASSERT_EQ(m_asserts.count(), 1u);
    EXPECT_EQ(m_asserts.texts()[0], "installed->m_status != error->m_status");
    EXPECT_EQ(last->m_next, &duplicate);
    EXPECT_STREQ(FindRegisteredErrorString(eSTAT_device_not_present), "Device not present");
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
  EXPECT_STREQ(FindRegisteredErrorString(eSTAT_device_not_present), "Device not present");
  UserError_t::ms_static_init_magic = 0xA11C001;
  ASSERT_EQ(m_asserts.count(), 2u);
  EXPECT_EQ(m_asserts.texts()[0], "ms_static_init_magic == 0xA11c001");
  EXPECT_EQ(m_asserts.texts()[1], "The application was not linked in the correct order!!!  (FindRegisteredErrorString)");
}

// ---- Conversions ---------------------------------------------------------------------

TEST_F(UserErrors, CertainAndLastErrorConversions) {
  EXPECT_EQ(ConvertCertainErrorToStatus(0), eSTAT_unknown_error);
  EXPECT_EQ(ConvertCertainErrorToStatus(0x10000000), eSTAT_unknown_error);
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
    status_t status;
  };
  const Case_t cases[] = {
      {EPERM, eSTAT_errno_EPERM},        {ENOENT, eSTAT_errno_ENOENT},  {ESRCH, eSTAT_errno_ESRCH},     {EINTR, eSTAT_errno_EINTR},
      {EIO, eSTAT_errno_EIO},          {ENXIO, eSTAT_errno_ENXIO},   {E2BIG, eSTAT_errno_E2BIG},     {ENOEXEC, eSTAT_errno_ENOEXEC},
      {EBADF, eSTAT_errno_EBADF},        {ECHILD, eSTAT_errno_ECHILD},  {EAGAIN, eSTAT_errno_EAGAIN},    {ENOMEM, eSTAT_errno_ENOMEM},
      {EACCES, eSTAT_errno_EACCES},       {EFAULT, eSTAT_errno_EFAULT},  {EBUSY, eSTAT_errno_EBUSY},     {EEXIST, eSTAT_errno_EEXIST},
      {EXDEV, eSTAT_errno_EXDEV},        {ENODEV, eSTAT_errno_ENODEV},  {ENOTDIR, eSTAT_errno_ENOTDIR},   {EISDIR, eSTAT_errno_EISDIR},
      {EINVAL, eSTAT_errno_EINVAL},       {ENFILE, eSTAT_errno_ENFILE},  {EMFILE, eSTAT_errno_EMFILE},    {ENOTTY, eSTAT_errno_ENOTTY},
      {EFBIG, eSTAT_errno_EFBIG},        {ENOSPC, eSTAT_errno_ENOSPC},  {ESPIPE, eSTAT_errno_ESPIPE},    {EROFS, eSTAT_errno_EROFS},
      {EMLINK, eSTAT_errno_EMLINK},       {EPIPE, eSTAT_errno_EPIPE},   {EDOM, eSTAT_errno_EDOM},      {ERANGE, eSTAT_errno_ERANGE},
      {EDEADLK, eSTAT_errno_EDEADLK},      {ENAMETOOLONG, eSTAT_errno_ENAMETOOLONG}, {ENOLCK, eSTAT_errno_ENOLCK}, {ENOSYS, eSTAT_errno_ENOSYS},
      {ENOTEMPTY, eSTAT_errno_ENOTEMPTY},    {EILSEQ, eSTAT_errno_EILSEQ},
      // POSIX names with a row that the classic table did not number.
      {EADDRINUSE, eSTAT_errno_EADDRINUSE},   {EADDRNOTAVAIL, eSTAT_errno_EADDRNOTAVAIL}, {EAFNOSUPPORT, eSTAT_errno_EAFNOSUPPORT},
      {EALREADY, eSTAT_errno_EALREADY},     {EBADMSG, eSTAT_errno_EBADMSG}, {ECANCELED, eSTAT_errno_ECANCELED}, {ECONNABORTED, eSTAT_errno_ECONNABORTED},
      {ECONNREFUSED, eSTAT_errno_ECONNREFUSED}, {ECONNRESET, eSTAT_errno_ECONNRESET}, {EDESTADDRREQ, eSTAT_errno_EDESTADDRREQ}, {EDQUOT, eSTAT_errno_EDQUOT},
      {EHOSTUNREACH, eSTAT_errno_EHOSTUNREACH}, {EIDRM, eSTAT_errno_EIDRM},   {EINPROGRESS, eSTAT_errno_EINPROGRESS}, {EISCONN, eSTAT_errno_EISCONN},
      {ELOOP, eSTAT_errno_ELOOP},        {EMSGSIZE, eSTAT_errno_EMSGSIZE}, {EMULTIHOP, eSTAT_errno_EMULTIHOP}, {ENETDOWN, eSTAT_errno_ENETDOWN},
      {ENETRESET, eSTAT_errno_ENETRESET},    {ENETUNREACH, eSTAT_errno_ENETUNREACH}, {ENOBUFS, eSTAT_errno_ENOBUFS}, {ENODATA, eSTAT_errno_ENODATA},
      {ENOLINK, eSTAT_errno_ENOLINK},      {ENOMSG, eSTAT_errno_ENOMSG},  {ENOPROTOOPT, eSTAT_errno_ENOPROTOOPT}, {ENOSR, eSTAT_errno_ENOSR},
      {ENOSTR, eSTAT_errno_ENOSTR},       {ENOTCONN, eSTAT_errno_ENOTCONN}, {ENOTSOCK, eSTAT_errno_ENOTSOCK}, {ENOTSUP, eSTAT_errno_ENOTSUP},
      {EOVERFLOW, eSTAT_errno_EOVERFLOW},    {EPROTO, eSTAT_errno_EPROTO},  {EPROTONOSUPPORT, eSTAT_errno_EPROTONOSUPPORT},
      {EPROTOTYPE, eSTAT_errno_EPROTOTYPE},   {ESTALE, eSTAT_errno_ESTALE},  {ETIME, eSTAT_errno_ETIME},     {ETIMEDOUT, eSTAT_errno_ETIMEDOUT},
      {ETXTBSY, eSTAT_errno_ETXTBSY},
      // Names that share a number with another here: the first name's code.
      {EWOULDBLOCK, eSTAT_errno_EAGAIN},  {EOPNOTSUPP, eSTAT_errno_ENOTSUP}, {EDEADLOCK, eSTAT_errno_EDEADLK},
      // No row for these names.
      {0, eSTAT_unknown_error},            {15 /* ENOTBLK */, eSTAT_unknown_error}, {ECOMM, eSTAT_unknown_error},
      {EHWPOISON, eSTAT_unknown_error},    {-1, eSTAT_unknown_error},      {100000, eSTAT_unknown_error},
  };
  for (const Case_t& c : cases) {
    EXPECT_EQ(ConvertErrnoValueToStatus(c.error_number), c.status) << "errno " << c.error_number;
  }

  errno = EDEADLK;
  EXPECT_EQ(ConvertErrnoToStatus(), eSTAT_errno_EDEADLK);
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(UserErrors, EveryMappedErrnoHasARegisteredTextOfItsName) {
  for (int e = 1; e < 200; e++) {
    const status_t status = ConvertErrnoValueToStatus(e);
    if (status == eSTAT_unknown_error) continue;
    EXPECT_EQ((uint32)status & 0xFFFFFF00, eSTAT_unknown_error);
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
    status_t expected;
  };
  const Case_t cases[] = {
      {cIODevice, 0x000C, eSTAT_comm_rx_parity},  // framing and parity: parity is tested later
      {cIODevice, 0x800C, eSTAT_comm_mode},  // the mode bit overrides everything
      {cIODevice, 0xFFFF, eSTAT_comm_mode},
      {cAborted, 0x0010, eSTAT_comm_break},
      {cAborted, 0x0008, eSTAT_comm_frame},
      {cAborted, 0x0400, eSTAT_comm_io_error},
      {cAborted, 0x0002, eSTAT_comm_overrun},
      {cAborted, 0x0001, eSTAT_comm_rx_overflow},
      {cAborted, 0x0100, eSTAT_comm_tx_full},
      {cAborted, 0x0800, eSTAT_comm_other},
      {cAborted, 0x1000, eSTAT_comm_other},
      {cAborted, 0x0200, eSTAT_comm_other},
      {cAborted, 0x1008, eSTAT_comm_other},  // out of paper is tested after framing
      {cAborted, 0x0108, eSTAT_comm_tx_full},
      {cIODevice, 0x0000, cIODevice},  // no bit: the call's own status
      {cIODevice, 0x6000, cIODevice},  // bits without a meaning
      // Other failures are not refined at all.
      {(status_t)0xC0000005, 0x000C, (status_t)0xC0000005},
      {eSTAT_unknown_error, 0x000C, eSTAT_unknown_error},
  };
  const CommStatus_t comm_status = {0, 0, 0};
  for (const Case_t& c : cases) {
    EXPECT_EQ(ConvertCommErrorWordToStatus(c.status, 1, c.word, comm_status), c.expected)
        << std::hex << c.status << " word " << c.word;
  }
}

TEST_F(UserErrors, CommErrorDebugLines) {
  const CommStatus_t comm_status = {0x41, 5, 7};  // fCtsHold and fTxim
  EXPECT_EQ(ConvertCommErrorWordToStatus(cIODevice, 1, 0x000C, comm_status), eSTAT_comm_rx_parity);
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
  EXPECT_EQ(ConvertCommErrorWordToStatus(cAborted, 0, 0x800C, CommStatus_t{0, 0, 0}), eSTAT_comm_mode);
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
