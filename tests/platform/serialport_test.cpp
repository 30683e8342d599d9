// The serial port layer on real pseudo-terminals (data path, settings, the
// exclusive open, devices without modem lines), the port map and enumeration
// over folders of the test's own, and the in-process fake device.
#include "platform/serialport.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/oserror.h"
#include "platform/registry.h"
#include "testenv.h"

namespace {

// A pseudo-terminal pair: the test holds the master, the port opens the slave.
class PtyPair {
 public:
  // A failing step is not reported here: it leaves m_master at -1 or m_slave empty, and the user
  // must check both, as SerialPty::SetUp does. O_NOCTTY keeps the terminal from becoming the
  // test's controlling one. O_NONBLOCK lets the echo check read an empty master and get -1 at once
  // instead of hanging.
  PtyPair() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0) {
      const char* name = ptsname(m_master);
      // ptsname returns a pointer into storage that a later call may overwrite, so the name is
      // copied right away.
      if (name != nullptr) m_slave = name;
    }
  }
  ~PtyPair() { CloseMaster(); }
  int Master() const { return m_master; }
  const std::string& Slave() const { return m_slave; }
  // Hangs up the line from the far side. Resetting m_master makes a second call harmless: a test
  // may close the master itself, and the destructor must not then close a descriptor number that
  // something else has since been given.
  void CloseMaster() {
    if (m_master >= 0) close(m_master);
    m_master = -1;
  }

 private:
  int m_master = -1;
  std::string m_slave;
};

// Reads from fd until want bytes came or nothing more arrives for a while.
std::string DrainFd(int fd, size_t want) {
  std::string got;
  while (got.size() < want) {
    pollfd p = {fd, POLLIN, 0};
    // The five seconds limit one wait, not the whole loop, and start again after each chunk. A
    // timeout ends the loop with what has come so far, so a lost byte shows up as a string
    // mismatch in the caller.
    if (poll(&p, 1, 5000) <= 0) break;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // A read may take up to 256 bytes whatever want says, so the result can be longer than want.
    // Comparing it for equality therefore also catches surplus bytes that arrive in the same read.
    got.append(buffer, (size_t)n);
  }
  return got;
}

// Same loop as DrainFd, but the bytes go through SerialPort_t::Read, so the port's own error codes
// decide whether to go on. ERROR_IO_PENDING means nothing was there to take and leads back to
// poll; another error, such as a vanished device, ends the loop with the bytes gathered so far.
std::string DrainPort(SerialPort_t& port, size_t want) {
  std::string got;
  while (got.size() < want) {
    pollfd p = {port.Fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char buffer[256];
    uint32_t done = 0;
    if (!port.Read(buffer, sizeof buffer, &done)) {
      if (PlatformGetLastError() == ERROR_IO_PENDING) continue;
      break;
    }
    got.append(buffer, done);
  }
  return got;
}

// Write may take only part of the data, so at advances by the count it reports and the rest is
// offered again. A full line is reported as ERROR_IO_PENDING with nothing taken; the loop then
// waits for room and retries from the same place. Other errors give false, and empty data gives
// true without a call.
bool WriteAll(SerialPort_t& port, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    uint32_t done = 0;
    if (!port.Write(data.data() + at, (uint32_t)(data.size() - at), &done)) {
      if (PlatformGetLastError() != ERROR_IO_PENDING) return false;
      pollfd p = {port.Fd(), POLLOUT, 0};
      poll(&p, 1, 5000);
      continue;
    }
    at += done;
  }
  return true;
}

// Asks the kernel directly instead of the port, so a test can tell what reached the driver from
// what the port merely remembers. termios2 is used because it carries both speeds as plain
// numbers. If the ioctl fails, the test is marked failed but goes on with an all-zero block.
termios2 KernelSettings(int fd) {
  termios2 t = {};
  EXPECT_EQ(0, ioctl(fd, TCGETS2, &t));
  return t;
}

// Bytes that a cooked line would change or swallow: NUL, CR, LF, XON, XOFF,
// interrupt, end-of-file, DEL, and high bytes.
const std::string c_binary("\x00\x0d\x0a\x11\x13\x03\x04\x1a\x7f\x80\xff\x01\x03\x0c\x00", 15);

// Gives each test an open port on a new pseudo-terminal. The order of the members matters: port is
// declared after pty and so is destroyed first, while the master is still open. The fatal
// assertions in SetUp keep the test body from running on a half-built pair.
class SerialPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(pty.Master(), 0);
    ASSERT_FALSE(pty.Slave().empty());
    ASSERT_TRUE(port.OpenPath(pty.Slave())) << PlatformGetLastError();
  }
  PtyPair pty;
  SerialPort_t port;
};

TEST_F(SerialPty, BytesCrossUnchangedBothWaysWithoutEcho) {
  ASSERT_TRUE(WriteAll(port, c_binary));
  EXPECT_EQ(c_binary, DrainFd(pty.Master(), c_binary.size()));

  // The bytes now travel from master to slave. Draining the port first makes sure the line has
  // handled all 15 of them before the echo check looks at the master.
  ASSERT_EQ((ssize_t)c_binary.size(), write(pty.Master(), c_binary.data(), c_binary.size()));
  EXPECT_EQ(c_binary, DrainPort(port, c_binary.size()));
  // Nothing came back to the writer: the line does not echo.
  char echoed;
  // Relies on the master being non-blocking: with nothing echoed, read returns -1 immediately.
  EXPECT_EQ(-1, read(pty.Master(), &echoed, 1));

  // Starts at a value Read would not produce here, so the later check for 0 proves that a failed
  // read writes the count and does not leave the caller's old one.
  uint32_t done = 99;
  char buffer[8];
  EXPECT_FALSE(port.Read(buffer, sizeof buffer, &done));
  EXPECT_EQ(ERROR_IO_PENDING, PlatformGetLastError());
  EXPECT_EQ(0u, done);
}

// Several buffers in one call arrive as one stream, in order; a full line
// takes none of them and says so as a single write would.
void ExpectGatheredWritesCross(SerialPort_t& port, int peer) {
  // The three parts are 16, 0 and 16 bytes long, 32 in all. The empty one in the middle must
  // neither end the transfer nor disturb the count.
  const std::string parts[] = {"\xC0" + c_binary, std::string(), c_binary + "\xC0"};
  iovec vector[3];
  // iovec has no const form, hence the cast; the buffers are only read from. parts must outlive
  // the call, since the vector holds bare pointers into its strings.
  for (int i = 0; i < 3; i++) vector[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
  uint32_t done = 0;
  ASSERT_TRUE(port.WriteGathered(vector, 3, &done)) << PlatformGetLastError();
  const std::string all = parts[0] + parts[1] + parts[2];
  EXPECT_EQ(all.size(), done);
  EXPECT_EQ(all, DrainFd(peer, all.size()));

  // Nobody reads the peer during this loop, so the line has to fill up. The bound of 4096 rounds
  // of 4096 bytes, 16 MiB, only keeps a line that accepts everything from running forever. A call
  // that succeeds may have taken part of the block; that is not checked here.
  const std::string block(4096, 'x');
  iovec big = {const_cast<char*>(block.data()), block.size()};
  bool full = false;
  for (int i = 0; i < 4096 && !full; i++) {
    done = 0;
    if (!port.WriteGathered(&big, 1, &done)) {
      EXPECT_EQ(ERROR_IO_PENDING, PlatformGetLastError());
      // A refused gathered write must not report part of the data as taken, or a caller that
      // advances by done, as WriteAll does, would skip bytes.
      EXPECT_EQ(0u, done);
      full = true;
    }
  }
  EXPECT_TRUE(full) << "the line never filled";
}

TEST_F(SerialPty, GatheredWritesCrossInOrderAndAFullLineTakesNone) { ExpectGatheredWritesCross(port, pty.Master()); }

TEST_F(SerialPty, ReadAfterTheFarSideHangsUpReportsTheDeviceGone) {
  // With the master closed, the slave has no far side left. The read must say so with its own
  // error: ERROR_IO_PENDING would make a loop such as DrainPort go back to poll for data that can
  // no longer come.
  pty.CloseMaster();
  char buffer[8];
  uint32_t done = 0;
  EXPECT_FALSE(port.Read(buffer, sizeof buffer, &done));
  EXPECT_EQ(ERROR_DEVICE_NOT_CONNECTED, PlatformGetLastError());
}

TEST_F(SerialPty, PurgeDropsReceivedBytes) {
  ASSERT_EQ(5, write(pty.Master(), "abcde", 5));
  // Waits until the bytes are readable at the port. Purging earlier could find an empty queue, and
  // the bytes would then arrive after it and make the read below succeed.
  pollfd p = {port.Fd(), POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  ASSERT_TRUE(port.Purge(PURGE_RXCLEAR | PURGE_RXABORT));
  char buffer[8];
  uint32_t done = 0;
  EXPECT_FALSE(port.Read(buffer, sizeof buffer, &done));
  EXPECT_EQ(ERROR_IO_PENDING, PlatformGetLastError());
  // 0x10 is none of the four purge flags, so the call is refused as a bad argument instead of
  // being ignored.
  EXPECT_FALSE(port.Purge(0x10));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, PlatformGetLastError());
}

TEST_F(SerialPty, AnyNonZeroRateReachesTheDriver) {
  // The list mixes usual rates with ones such as 1234567 that have no Bxxx constant in termios.
  // Those can pass only if the number itself is handed to the driver, which is why the kernel's
  // input and output speeds are compared as well as the port's answer.
  for (uint32_t rate : {75u, 115200u, 921600u, 3000000u, 1234567u, 8000000u}) {
    SCOPED_TRACE(rate);
    SerialDCB_t dcb;
    ASSERT_TRUE(port.GetState(dcb));
    dcb.BaudRate = rate;
    ASSERT_TRUE(port.SetState(dcb)) << PlatformGetLastError();
    SerialDCB_t back;
    ASSERT_TRUE(port.GetState(back));
    EXPECT_EQ(rate, back.BaudRate);
    const termios2 t = KernelSettings(port.Fd());
    EXPECT_EQ(rate, t.c_ospeed);
    EXPECT_EQ(rate, t.c_ispeed);
  }
  // To termios a speed of zero means hang up, not a rate, so it is refused. The refusal must leave
  // both records alone: the settings the port gives back and the speed the kernel holds, here
  // still the last rate of the loop, 8000000.
  SerialDCB_t before;
  ASSERT_TRUE(port.GetState(before));
  SerialDCB_t zero = before;
  zero.BaudRate = 0;
  EXPECT_FALSE(port.SetState(zero));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, PlatformGetLastError());
  SerialDCB_t after;
  ASSERT_TRUE(port.GetState(after));
  EXPECT_TRUE(before == after);
  EXPECT_EQ(before.BaudRate, KernelSettings(port.Fd()).c_ospeed);
}

// One settings change and the termios flags it must lead to. edit runs on a default block whose
// rate is already set. The masks name the bits that matter to the case, so others may take
// whatever value they have. The bits in iflag must lie within iflag_mask, because the test masks
// only the kernel's side of that comparison.
struct DcbCase {
  const char* name;
  void (*edit)(SerialDCB_t&);
  tcflag_t cflag_mask;  // the bits of c_cflag compared
  tcflag_t cflag;
  tcflag_t iflag_mask;
  tcflag_t iflag;
};

const DcbCase c_dcb_cases[] = {
    {"8N1, CTS flow with RTS handshake: hardware flow on",
     [](SerialDCB_t& d) {
       // Hardware flow in termios is the single flag CRTSCTS covering both directions, so it is
       // expected only when CTS flow and the RTS handshake are both asked for. The two cases after
       // this one take away one half each and expect the flag to be off.
       d.fOutxCtsFlow = true;
       d.fRtsControl = RTS_CONTROL_HANDSHAKE;
     },
     CRTSCTS | CSIZE | PARENB | CSTOPB, CRTSCTS | CS8, IXON | IXOFF, 0},
    {"CTS flow with RTS driven: no hardware flow",
     [](SerialDCB_t& d) {
       d.fOutxCtsFlow = true;
       d.fRtsControl = RTS_CONTROL_ENABLE;
     },
     CRTSCTS, 0, 0, 0},
    {"RTS handshake without CTS flow: no hardware flow",
     [](SerialDCB_t& d) {
       d.fOutxCtsFlow = false;
       d.fRtsControl = RTS_CONTROL_HANDSHAKE;
     },
     CRTSCTS, 0, 0, 0},
    {"7E2 with parity check",
     [](SerialDCB_t& d) {
       // Even parity is PARENB without PARODD. INPCK comes from fParity, not from the parity kind:
       // the 6O1 case below has parity too but leaves fParity alone, and expects INPCK to stay
       // off.
       d.ByteSize = 7;
       d.Parity = EVENPARITY;
       d.StopBits = TWOSTOPBITS;
       d.fParity = true;
     },
     CSIZE | PARENB | PARODD | CMSPAR | CSTOPB, CS7 | PARENB | CSTOPB, INPCK, INPCK},
    {"6O1", [](SerialDCB_t& d) {
       d.ByteSize = 6;
       d.Parity = ODDPARITY;
     },
     CSIZE | PARENB | PARODD | CMSPAR | CSTOPB, CS6 | PARENB | PARODD, INPCK, 0},
    {"mark parity", [](SerialDCB_t& d) { d.Parity = MARKPARITY; }, PARENB | PARODD | CMSPAR,
     PARENB | PARODD | CMSPAR, 0, 0},
    {"space parity", [](SerialDCB_t& d) { d.Parity = SPACEPARITY; }, PARENB | PARODD | CMSPAR, PARENB | CMSPAR, 0, 0},
    {"5 bits with 1.5 stop bits",
     [](SerialDCB_t& d) {
       // termios has one flag for more than one stop bit, CSTOPB, so 1.5 stop bits are expressed
       // through it. The table of refused settings holds the opposite pairing, two stop bits with
       // five data bits.
       d.ByteSize = 5;
       d.StopBits = ONE5STOPBITS;
     },
     CSIZE | CSTOPB, CS5 | CSTOPB, 0, 0},
    {"XON/XOFF both ways",
     [](SerialDCB_t& d) {
       // The software flow flags are separate, fOutX for IXON and fInX for IXOFF. Setting fOutX
       // also makes the test compare the start and stop characters with the kernel's c_cc entries.
       d.fOutX = true;
       d.fInX = true;
     },
     CRTSCTS, 0, IXON | IXOFF, IXON | IXOFF},
    {"fields kept in the shadow only",
     [](SerialDCB_t& d) {
       // These fields have no effect on the flags compared, which must look like plain 8N1 without
       // flow control. What the case proves is that GetState gives the fields back unchanged.
       d.fAbortOnError = true;
       d.fOutxDsrFlow = true;
       d.fDsrSensitivity = true;
       d.fTXContinueOnXoff = true;
       d.XonLim = 7000;
       d.XoffLim = 5000;
       d.fDtrControl = DTR_CONTROL_DISABLE;
       d.EvtChar = 0x7e;
       d.EofChar = 0x1a;
       d.ErrorChar = 0x3f;
     },
     CSIZE | PARENB | CSTOPB | CRTSCTS, CS8, IXON | IXOFF | INPCK, 0},
};

TEST_F(SerialPty, SettingsShadowRoundTripsAndDrivesTheLine) {
  for (const DcbCase& c : c_dcb_cases) {
    SCOPED_TRACE(c.name);
    SerialDCB_t dcb;  // a fresh block every time: nothing carries over
    dcb.BaudRate = 115200;
    c.edit(dcb);
    ASSERT_TRUE(port.SetState(dcb)) << PlatformGetLastError();
    SerialDCB_t back;
    ASSERT_TRUE(port.GetState(back));
    // Compares the whole block, so a field that the line cannot express must still come back as it
    // was set.
    EXPECT_TRUE(dcb == back);
    const termios2 t = KernelSettings(port.Fd());
    // A pseudo-terminal keeps its slave at 8 bits without parity whatever it
    // is told; the other bits show what the port asked for.
    const tcflag_t kept = c.cflag_mask & ~(tcflag_t)(CSIZE | PARENB);
    // Data size and PARENB are left out of the comparison for the reason above. For the 7E2 case
    // this leaves PARODD, CMSPAR and CSTOPB, of which only CSTOPB must be set; for mark parity it
    // leaves PARODD and CMSPAR, both of which must be.
    EXPECT_EQ(c.cflag & kept, t.c_cflag & kept);
    EXPECT_EQ(c.iflag, t.c_iflag & c.iflag_mask);
    if (dcb.fOutX) {
      EXPECT_EQ(dcb.XonChar, (char)t.c_cc[VSTART]);
      EXPECT_EQ(dcb.XoffChar, (char)t.c_cc[VSTOP]);
    }
  }
}

// An edit that makes a valid block unacceptable. There is no expected error per case, because the
// test demands ERROR_INVALID_PARAMETER for them all.
struct BadDcbCase {
  const char* name;
  void (*edit)(SerialDCB_t&);
};

const BadDcbCase c_bad_dcb_cases[] = {
    {"RTS toggle", [](SerialDCB_t& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }},
    {"DTR handshake", [](SerialDCB_t& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }},
    {"4 data bits", [](SerialDCB_t& d) { d.ByteSize = 4; }},
    {"9 data bits", [](SerialDCB_t& d) { d.ByteSize = 9; }},
    {"parity 5", [](SerialDCB_t& d) { d.Parity = 5; }},
    {"stop bits 3", [](SerialDCB_t& d) { d.StopBits = 3; }},
    {"1.5 stop bits with 8 data bits", [](SerialDCB_t& d) { d.StopBits = ONE5STOPBITS; }},
    {"2 stop bits with 5 data bits",
     [](SerialDCB_t& d) {
       d.ByteSize = 5;
       d.StopBits = TWOSTOPBITS;
     }},
    {"XON equal to XOFF",
     [](SerialDCB_t& d) {
       // Equal characters are tried with software flow switched on, since a receiver could then
       // not tell stop from start.
       d.fInX = true;
       d.XoffChar = d.XonChar;
     }},
};

TEST_F(SerialPty, SettingsWithoutLinuxFormAreRefusedAndChangeNothing) {
  SerialDCB_t good;
  good.BaudRate = 230400;
  good.ByteSize = 7;
  ASSERT_TRUE(port.SetState(good));
  const termios2 before = KernelSettings(port.Fd());
  for (const BadDcbCase& c : c_bad_dcb_cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from good, so fields that an edit does not touch keep its values, seven
    // data bits among them, and one case cannot affect the next.
    SerialDCB_t bad = good;
    // The rate alone would be acceptable. It differs from good so that settings applied in part
    // before the refusal would show: the kernel's speed must still be 230400, not 57600.
    bad.BaudRate = 57600;
    c.edit(bad);
    EXPECT_FALSE(port.SetState(bad));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, PlatformGetLastError());
    SerialDCB_t back;
    ASSERT_TRUE(port.GetState(back));
    EXPECT_TRUE(good == back);
    const termios2 now = KernelSettings(port.Fd());
    EXPECT_EQ(before.c_cflag, now.c_cflag);
    EXPECT_EQ(before.c_ospeed, now.c_ospeed);
  }
}

// Each setter is followed by its getter on the same port, and no data is moved. The test shows
// that the values are kept and returned in the right places, for instance that the input size is
// not swapped with the output size, not that they influence a transfer.
TEST_F(SerialPty, QueueSizesMaskAndTimeoutsAreRemembered) {
  ASSERT_TRUE(port.SetupComm(10000, 4096));
  uint32_t in = 0, out = 0;
  port.GetQueueSizes(in, out);
  EXPECT_EQ(10000u, in);
  EXPECT_EQ(4096u, out);
  ASSERT_TRUE(port.SetCommMask(EV_RXCHAR | EV_TXEMPTY));
  uint32_t mask = 0;
  ASSERT_TRUE(port.GetCommMask(mask));
  EXPECT_EQ((uint32_t)(EV_RXCHAR | EV_TXEMPTY), mask);
  SerialTimeouts_t timeouts;
  timeouts.ReadTotalTimeoutConstant = 500;
  timeouts.ReadTotalTimeoutMultiplier = 1;
  timeouts.WriteTotalTimeoutMultiplier = 1;
  timeouts.WriteTotalTimeoutConstant = 4000;
  ASSERT_TRUE(port.SetTimeouts(timeouts));
  SerialTimeouts_t back;
  ASSERT_TRUE(port.GetTimeouts(back));
  EXPECT_TRUE(timeouts == back);
}

TEST_F(SerialPty, SecondOpenerIsRefusedUntilTheFirstCloses) {
  SerialPort_t second;
  EXPECT_FALSE(second.OpenPath(pty.Slave()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, PlatformGetLastError());
  // Through another name of the same device too.
  const std::string link = testenv::Dir() + "/ptylink";
  // Clears away a link left by an earlier run, since symlink fails if the name exists. The result
  // is ignored because usually there is nothing to remove.
  unlink(link.c_str());
  ASSERT_EQ(0, symlink(pty.Slave().c_str(), link.c_str()));
  // The link is a different string for the same device, so a check that compared path names would
  // let this open through.
  EXPECT_FALSE(second.OpenPath(link));
  EXPECT_EQ(ERROR_ACCESS_DENIED, PlatformGetLastError());
  EXPECT_FALSE(second.IsOpen());

  // Closing must release the claim. The roles are then reversed: second holds the device through
  // the link, and port is refused under the direct name.
  port.Close();
  ASSERT_TRUE(second.OpenPath(link)) << PlatformGetLastError();
  EXPECT_FALSE(port.OpenPath(pty.Slave()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, PlatformGetLastError());
  // An open port refuses a second open of its own.
  EXPECT_FALSE(second.OpenPath(link));
  // The error differs from the one for a device held by another port: here the object itself is in
  // the wrong state, so the caller must close it first.
  EXPECT_EQ(ERROR_INVALID_HANDLE, PlatformGetLastError());
}

TEST_F(SerialPty, ModemLinesMissingOnAPseudoTerminalAreAStatus) {
  // Starts with bits set, so the zero checked below must have been written by the failing call. A
  // caller that ignores the result then sees no line as active.
  uint32_t status = 0xFFFF;
  EXPECT_FALSE(port.GetModemStatus(status));
  EXPECT_EQ(ERROR_INVALID_FUNCTION, PlatformGetLastError());
  EXPECT_EQ(0u, status);
  for (uint32_t function : {SETRTS, CLRRTS, SETDTR, CLRDTR}) {
    SCOPED_TRACE(function);
    // All four calls are expected to leave the same error, so it is cleared before each one;
    // otherwise the code from the previous round would hide a call that sets none.
    PlatformSetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(port.EscapeCommFunction(function));
    EXPECT_EQ(ERROR_INVALID_FUNCTION, PlatformGetLastError());
  }
  // An unknown function code is a caller's mistake and gets a different error from a known
  // function that the device cannot perform.
  EXPECT_FALSE(port.EscapeCommFunction(7));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, PlatformGetLastError());
  // The settings still apply: the lines they would drive are simply absent.
  SerialDCB_t dcb;
  dcb.BaudRate = 115200;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  EXPECT_TRUE(port.SetState(dcb)) << PlatformGetLastError();
  // No error counters either: the caller keeps the error it had.
  PlatformSetLastError(ERROR_IO_DEVICE);
  uint32_t errors = 0xFFFF;
  // Filled with nines so that the zero sum below shows all three fields were cleared, even though
  // the call failed.
  CommStatusBlock_t block = {9, 9, 9};
  EXPECT_FALSE(port.ClearCommError(&errors, &block));
  EXPECT_EQ(ERROR_IO_DEVICE, PlatformGetLastError());
  EXPECT_EQ(0u, errors);
  EXPECT_EQ(0u, block.cbInQue + block.cbOutQue + block.flags);
}

TEST(SerialPortClosed, EveryCallFailsWithAnInvalidHandle) {
  SerialPort_t port;
  SerialDCB_t dcb;
  SerialTimeouts_t timeouts;
  uint32_t value = 0;
  char buffer[4];
  // A port that was never opened gives -1, which poll skips and other calls reject, so it cannot
  // be mistaken for a real descriptor.
  EXPECT_EQ(-1, port.Fd());
  EXPECT_FALSE(port.Read(buffer, sizeof buffer, &value));
  EXPECT_EQ(ERROR_INVALID_HANDLE, PlatformGetLastError());
  EXPECT_FALSE(port.Write(buffer, sizeof buffer, &value));
  EXPECT_EQ(ERROR_INVALID_HANDLE, PlatformGetLastError());
  EXPECT_FALSE(port.SetState(dcb));
  EXPECT_FALSE(port.GetState(dcb));
  EXPECT_FALSE(port.SetTimeouts(timeouts));
  EXPECT_FALSE(port.GetModemStatus(value));
  EXPECT_FALSE(port.EscapeCommFunction(SETBREAK));
  // Both outputs may be left out; the closed state is reported all the same.
  EXPECT_FALSE(port.ClearCommError(nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_HANDLE, PlatformGetLastError());
}

TEST(SerialPortOpen, PathsThatAreNotSerialDevicesAreRefused) {
  const std::string plain = testenv::Dir() + "/plainfile";
  testenv::WriteFile(plain, "x");
  // The table separates three kinds of failure. A path that is empty, relative, or a fake prefix
  // with no name is malformed; a well-formed path with nothing behind it is not found; an existing
  // plain file can be reached but does not have the functions of a terminal.
  struct Case {
    std::string path;
    uint32_t error;
  } cases[] = {
      {plain, ERROR_INVALID_FUNCTION},
      {testenv::Dir() + "/missing", ERROR_FILE_NOT_FOUND},
      {"relative/tty", ERROR_INVALID_NAME},
      {"", ERROR_INVALID_NAME},
      {"fake:", ERROR_INVALID_NAME},
      {"fake:nobody", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SerialPort_t port;
    EXPECT_FALSE(port.OpenPath(c.path));
    EXPECT_EQ(c.error, PlatformGetLastError());
    EXPECT_FALSE(port.IsOpen());
  }
}

// Port map ------------------------------------------------------------------

TEST(SerialPortMap, StoreEntryPointsAPortAtAPseudoTerminal) {
  PtyPair pty;
  ASSERT_GE(pty.Master(), 0);
  ASSERT_TRUE(SetSerialPortMapping(7, pty.Slave()));
  std::string value;
  // The key is spelled out here instead of using SERIAL_PORT_MAP_KEY, so that a change to where
  // the entries are stored breaks this test. Entries already saved on a machine would no longer be
  // found after such a change.
  ASSERT_EQ(0, RegGetString(eREG_machine, "Software\\Corvanta\\Harpwise\\COMPORTS", "COM7", value));
  EXPECT_EQ(pty.Slave(), value);

  SerialPort_t port;
  ASSERT_TRUE(port.Open(7)) << PlatformGetLastError();
  EXPECT_EQ(pty.Slave(), port.DevicePath());
  ASSERT_TRUE(WriteAll(port, "\x01\x03\x0c"));
  EXPECT_EQ("\x01\x03\x0c", DrainFd(pty.Master(), 3));
  port.Close();

  // Removing the entry gives the port its fixed device back.
  ASSERT_TRUE(SetSerialPortMapping(7, ""));
  ASSERT_TRUE(SetSerialPortMapping(7, ""));  // already gone: still fine
  std::string path;
  ASSERT_TRUE(ResolveSerialPortPath(7, path));
  EXPECT_EQ("/dev/ttyS6", path);
}

TEST(SerialPortMap, FixedRuleAndItsInverse) {
  // The rows sit on both edges of each range: 1 to 100 map to ttyS of number minus 1, 101 to 175
  // to ttyUSB of number minus 101, and 176 to 249 to ttyACM of number minus 176. So 175 gives
  // ttyUSB74, and 176 starts again at ttyACM0. From 250 on there is no fixed device.
  struct Case {
    uint32_t number;
    const char* path;  // "" = no port
  } cases[] = {
      {1, "/dev/ttyS0"},     {100, "/dev/ttyS99"},   {101, "/dev/ttyUSB0"}, {175, "/dev/ttyUSB74"},
      {176, "/dev/ttyACM0"}, {249, "/dev/ttyACM73"}, {250, ""},             {255, ""},
      {0, ""},               {256, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // A failed lookup must empty the output, or a caller that overlooks the result would open the
    // path from an earlier lookup.
    std::string path = "stale";
    if (*c.path == '\0') {
      EXPECT_FALSE(ResolveSerialPortPath(c.number, path));
      EXPECT_EQ(ERROR_FILE_NOT_FOUND, PlatformGetLastError());
      EXPECT_EQ("", path);
    } else {
      ASSERT_TRUE(ResolveSerialPortPath(c.number, path));
      EXPECT_EQ(c.path, path);
      EXPECT_EQ(c.number, DefaultSerialPortNumber(c.path));
    }
  }
  // Near misses for the inverse, which must answer 0. ttyS01 would otherwise share a number with
  // ttyS1, and ttyUSB75 would come out as 176, the number of ttyACM0. The rest lack digits, have
  // text after them, lie in another folder or have no folder.
  for (const char* other : {"/dev/ttyS01", "/dev/ttyUSB75", "/dev/ttyACM", "/dev/pts/3", "/dev/ttyS1x", "ttyS1"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(0u, DefaultSerialPortNumber(other));
  }
}

TEST(SerialPortMap, UnusableEntriesAreRefused) {
  EXPECT_FALSE(SetSerialPortMapping(0, "/dev/pts/1"));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, PlatformGetLastError());
  EXPECT_FALSE(SetSerialPortMapping(256, "/dev/pts/1"));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, PlatformGetLastError());
  EXPECT_FALSE(SetSerialPortMapping(3, "dev/pts/1"));
  EXPECT_EQ(ERROR_INVALID_NAME, PlatformGetLastError());

  // An entry written by hand that names no absolute path does not open
  // whatever the current folder holds.
  ASSERT_EQ(0, RegSetString(eREG_machine, SERIAL_PORT_MAP_KEY, "COM3", "pts/1"));
  std::string path;
  EXPECT_FALSE(ResolveSerialPortPath(3, path));
  EXPECT_EQ(ERROR_INVALID_NAME, PlatformGetLastError());
  SerialPort_t port;
  EXPECT_FALSE(port.Open(3));
  EXPECT_EQ(ERROR_INVALID_NAME, PlatformGetLastError());

  // A mapped device that is not there is "not found", as a missing COM port.
  ASSERT_TRUE(SetSerialPortMapping(4, testenv::Dir() + "/nothing-here"));
  EXPECT_FALSE(port.Open(4));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, PlatformGetLastError());
}

// Enumeration over a /dev and a /sys/class/tty of the test's own.
class SerialEnumeration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Folders and store of this test alone, also when several run in one
    // process.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string root = testenv::MakeSubdir(test);
    folders.dev_folder = root + "/dev";
    folders.sys_tty_folder = root + "/sys-tty";
    const std::string usb = root + "/sys-devices";
    for (const std::string& folder : {folders.dev_folder, folders.sys_tty_folder, usb}) {
      ASSERT_EQ(0, mkdir(folder.c_str(), 0755)) << folder;
    }
    // Removes entries left by tests that ran earlier in the same process, which would otherwise
    // appear in the listing as extra ports.
    RegDeleteKey(eREG_machine, SERIAL_PORT_MAP_KEY);
    // Empty plain files take the place of devices, so they are recognised by name and not by file
    // type. The last five names must not be listed: a number with a leading zero, a missing
    // number, and names outside the three known families.
    for (const char* name : {"ttyS0", "ttyS1", "ttyS11", "ttyUSB0", "ttyUSB1", "ttyACM2", "ttyS01", "ttyUSB",
                             "tty0", "ttyAMA0", "console"}) {
      testenv::WriteFile(folders.dev_folder + "/" + name, "");
    }
    Sys("ttyS0", "type", "0\n");  // no UART behind it
    Sys("ttyS1", "type", "4\n");
    // ttyUSB0: a converter port below the interface below the USB device.
    mkdir((usb + "/1-1").c_str(), 0755);
    mkdir((usb + "/1-1/1-1:1.0").c_str(), 0755);
    mkdir((usb + "/1-1/1-1:1.0/ttyUSB0").c_str(), 0755);
    testenv::WriteFile(usb + "/1-1/manufacturer", "Acme\n");
    testenv::WriteFile(usb + "/1-1/product", "  USB UART Bridge \n");
    mkdir((folders.sys_tty_folder + "/ttyUSB0").c_str(), 0755);
    // The manufacturer and product files are two folders above the place this link leads to, while
    // for ttyUSB1 below they are one above. Finding both means climbing from the device until the
    // files turn up, not using a fixed depth.
    EXPECT_EQ(0, symlink((usb + "/1-1/1-1:1.0/ttyUSB0").c_str(), (folders.sys_tty_folder + "/ttyUSB0/device").c_str()));
    // ttyUSB1: a product string that already names its maker, with a
    // control character in it.
    mkdir((usb + "/2-1").c_str(), 0755);
    mkdir((usb + "/2-1/2-1:1.0").c_str(), 0755);
    testenv::WriteFile(usb + "/2-1/manufacturer", "Acme");
    testenv::WriteFile(usb + "/2-1/product", "Acme\x1b Modem");
    mkdir((folders.sys_tty_folder + "/ttyUSB1").c_str(), 0755);
    EXPECT_EQ(0, symlink((usb + "/2-1/2-1:1.0").c_str(), (folders.sys_tty_folder + "/ttyUSB1/device").c_str()));
    // ttyACM2 has no sysfs entry at all.
    ASSERT_TRUE(SetSerialPortMapping(7, "/dev/pts/9"));
    ASSERT_TRUE(SetSerialPortMapping(2, "fake:two"));  // wins over ttyS1
  }
  // Writes one sysfs attribute for a tty, creating its folder first. The result of mkdir is
  // ignored, so it can be called again for a folder that exists.
  void Sys(const std::string& tty, const std::string& file, const std::string& text) {
    mkdir((folders.sys_tty_folder + "/" + tty).c_str(), 0755);
    testenv::WriteFile(folders.sys_tty_folder + "/" + tty + "/" + file, text);
  }
  SerialScanFolders_t folders;
};

TEST_F(SerialEnumeration, ListsStoreEntriesAndPresentDevicesByNumber) {
  const std::string dev = folders.dev_folder;
  // ttyS0 is absent because of its type 0, while ttyS11, which has no type file at all, is still
  // listed. ttyACM2 becomes 176 + 2 = 178. In the names, blanks around the product are trimmed,
  // the maker is not repeated when the product already begins with it, a control character becomes
  // a question mark, and a device without USB strings gets a general name.
  const struct {
    uint32_t number;
    std::string path;
    std::string friendly;
  } expected[] = {
      {2, "fake:two", "fake:two (COM2)"},
      {7, "/dev/pts/9", "/dev/pts/9 (COM7)"},
      {12, dev + "/ttyS11", "Communications Port (COM12)"},
      {101, dev + "/ttyUSB0", "Acme USB UART Bridge (COM101)"},
      {102, dev + "/ttyUSB1", "Acme? Modem (COM102)"},
      {178, dev + "/ttyACM2", "USB Serial Port (COM178)"},
  };
  const std::vector<SerialPortInfo_t> ports = EnumerateSerialPorts(folders);
  // Fatal, because the loop below indexes expected by the number of ports found.
  ASSERT_EQ(std::size(expected), ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].number, ports[i].number);
    EXPECT_EQ(expected[i].path, ports[i].device_path);
    EXPECT_EQ(expected[i].friendly, ports[i].friendly_name);
  }
}

TEST_F(SerialEnumeration, FriendlyNameMatchNeedsANonDigitAfterTheText) {
  // COM1 also occurs at the start of COM12, COM101, COM102 and COM178, and taking one of those
  // would open the wrong port. The text may stand anywhere in the friendly name, as the USB UART
  // row shows, but an empty text matches nothing.
  const struct {
    const char* text;
    std::string path;  // "" = no match
  } cases[] = {
      {"COM1", ""},  // only COM12 and COM101 hold it, followed by digits
      {"COM12", folders.dev_folder + "/ttyS11"},
      {"COM7", "/dev/pts/9"},
      {"USB UART", folders.dev_folder + "/ttyUSB0"},
      {"Communications Port", folders.dev_folder + "/ttyS11"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = "stale";
    if (c.path.empty()) {
      EXPECT_FALSE(FindSerialPortByFriendlyName(c.text, path, folders));
      EXPECT_EQ(ERROR_FILE_NOT_FOUND, PlatformGetLastError());
      EXPECT_EQ("", path);
    } else {
      ASSERT_TRUE(FindSerialPortByFriendlyName(c.text, path, folders));
      EXPECT_EQ(c.path, path);
    }
  }
}

// Fake device ---------------------------------------------------------------

class SerialFake : public ::testing::Test {
 protected:
  // Opens the fake through a map entry for COM9, so these tests also pass through the lookup by
  // number.
  void SetUp() override {
    ASSERT_TRUE(fake.Valid());
    ASSERT_TRUE(SetSerialPortMapping(9, fake.Path()));
    ASSERT_TRUE(port.Open(9)) << PlatformGetLastError();
    EXPECT_TRUE(port.IsFake());
    EXPECT_TRUE(fake.IsOpen());
  }
  // Declared before port so that the port closes first and the device outlives it; SerialFakeGone
  // tests the opposite order on purpose.
  SerialFakeDevice_t fake{"unit"};
  SerialPort_t port;
};

TEST_F(SerialFake, DataCrossesAndCountsAsQueued) {
  ASSERT_TRUE(WriteAll(port, c_binary));
  EXPECT_EQ(c_binary, DrainFd(fake.PeerFd(), c_binary.size()));
  ASSERT_EQ(4, write(fake.PeerFd(), "\x04\x0e\x04\x01", 4));
  pollfd p = {port.Fd(), POLLIN, 0};
  // The bytes must have arrived before they are counted, so the test waits for the port to become
  // readable. Counting does not consume them: DrainPort still gets all four.
  ASSERT_EQ(1, poll(&p, 1, 5000));
  uint32_t errors = 0xFFFF;
  CommStatusBlock_t block = {};
  ASSERT_TRUE(port.ClearCommError(&errors, &block));
  EXPECT_EQ(0u, errors);
  EXPECT_EQ(4u, block.cbInQue);
  EXPECT_EQ("\x04\x0e\x04\x01", DrainPort(port, 4));
}

TEST_F(SerialFake, GatheredWritesCrossInOrderAndAFullLineTakesNone) { ExpectGatheredWritesCross(port, fake.PeerFd()); }

TEST_F(SerialFake, InputLinesReadAsModemStatus) {
  for (uint32_t lines : {0u, (uint32_t)MS_CTS_ON, (uint32_t)(MS_DSR_ON | MS_RLSD_ON), (uint32_t)MS_RING_ON,
                         (uint32_t)(MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON)}) {
    SCOPED_TRACE(lines);
    fake.SetInputLines(lines);
    uint32_t status = 0xFFFF;
    ASSERT_TRUE(port.GetModemStatus(status));
    EXPECT_EQ(lines, status);
  }
}

TEST_F(SerialFake, OutputLinesFollowSettingsAndEscapes) {
  // The steps build on one another: an escape changes one line and leaves the others as the
  // previous step left them. After the settings steps end with no line up, SETDTR gives dtr,
  // SETRTS adds rts, SETBREAK adds the break, and the three clearing steps take them away until 0
  // remains. Fields that a step does not use are zero.
  const struct {
    const char* step;
    bool escape;  // else settings
    uint32_t function;
    uint8_t rts_control;
    bool cts_flow;
    uint8_t dtr_control;
    uint32_t lines;
  } steps[] = {
      {"RTS and DTR enabled", false, 0, RTS_CONTROL_ENABLE, false, DTR_CONTROL_ENABLE,
       eSERIAL_FAKE_rts | eSERIAL_FAKE_dtr},
      {"both disabled", false, 0, RTS_CONTROL_DISABLE, false, DTR_CONTROL_DISABLE, 0},
      {"handshake without CTS flow raises RTS", false, 0, RTS_CONTROL_HANDSHAKE, false, DTR_CONTROL_DISABLE,
       eSERIAL_FAKE_rts},
      {"CTS flow with RTS disabled keeps RTS low", false, 0, RTS_CONTROL_DISABLE, true, DTR_CONTROL_DISABLE, 0},
      {"SETDTR", true, SETDTR, 0, false, 0, eSERIAL_FAKE_dtr},
      {"SETRTS", true, SETRTS, 0, false, 0, eSERIAL_FAKE_rts | eSERIAL_FAKE_dtr},
      {"SETBREAK", true, SETBREAK, 0, false, 0, eSERIAL_FAKE_rts | eSERIAL_FAKE_dtr | eSERIAL_FAKE_break},
      {"CLRRTS", true, CLRRTS, 0, false, 0, eSERIAL_FAKE_dtr | eSERIAL_FAKE_break},
      {"CLRBREAK", true, CLRBREAK, 0, false, 0, eSERIAL_FAKE_dtr},
      {"CLRDTR", true, CLRDTR, 0, false, 0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    if (s.escape) {
      ASSERT_TRUE(port.EscapeCommFunction(s.function));
    } else {
      SerialDCB_t dcb;
      dcb.BaudRate = 115200;
      dcb.fRtsControl = s.rts_control;
      dcb.fOutxCtsFlow = s.cts_flow;
      dcb.fDtrControl = s.dtr_control;
      ASSERT_TRUE(port.SetState(dcb));
    }
    EXPECT_EQ(s.lines, fake.OutputLines());
  }
}

TEST_F(SerialFake, BreakIsCountedOncePerStart) {
  ASSERT_TRUE(port.EscapeCommFunction(SETBREAK));
  // Of the three SETBREAK calls only the first and the last start a break, hence the count of 2.
  ASSERT_TRUE(port.EscapeCommFunction(SETBREAK));  // still the same break
  ASSERT_TRUE(port.EscapeCommFunction(CLRBREAK));
  ASSERT_TRUE(port.EscapeCommFunction(SETBREAK));
  EXPECT_EQ(2u, fake.BreakCount());
  // Kept from before the close, since a closed port no longer gives its descriptor.
  const int fd = port.Fd();
  port.Close();  // closing ends the break and drops the lines
  EXPECT_EQ(0u, fake.OutputLines());
  EXPECT_FALSE(fake.IsOpen());
  // Nothing answers for the closed descriptor any more.
  fake.InjectErrors(CE_FRAME);
  uint32_t errors = 0xFFFF;
  // The error injected above must not come out under the old descriptor number, which the system
  // may hand to some other file. The call returns 0 and still clears the error word.
  EXPECT_EQ(0, PlatformClearCommError(fd, &errors, nullptr));
  EXPECT_EQ(0u, errors);
}

TEST_F(SerialFake, ErrorWordIsReportedOnceAndCtsHoldFollowsTheLine) {
  fake.InjectErrors(CE_FRAME);
  // Errors add up until someone asks: the first query returns all three flags together and clears
  // them, so the second finds none.
  fake.InjectErrors(CE_BREAK | CE_OVERRUN);
  uint32_t errors = 0;
  CommStatusBlock_t block = {};
  ASSERT_TRUE(port.ClearCommError(&errors, &block));
  EXPECT_EQ((uint32_t)(CE_FRAME | CE_BREAK | CE_OVERRUN), errors);
  ASSERT_TRUE(port.ClearCommError(&errors, nullptr));
  EXPECT_EQ(0u, errors);
  // The descriptor-level call sees the fake's word as well.
  fake.InjectErrors(CE_RXPARITY);
  errors = 0;
  EXPECT_EQ(1, PlatformClearCommError(port.Fd(), &errors, nullptr));
  EXPECT_EQ((uint32_t)CE_RXPARITY, errors);

  SerialDCB_t dcb;
  dcb.BaudRate = 115200;
  dcb.fOutxCtsFlow = true;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  ASSERT_TRUE(port.SetState(dcb));
  EXPECT_EQ((uint32_t)eSERIAL_FAKE_rts, fake.OutputLines() & eSERIAL_FAKE_rts);
  // The hold flag needs both CTS flow in the settings and the CTS line down. Raising the line
  // clears the flag at the next query; unlike the error word, it follows the present state and is
  // not used up by reading.
  fake.SetInputLines(0);
  ASSERT_TRUE(port.ClearCommError(nullptr, &block));
  EXPECT_EQ((uint32_t)eCOMSTAT_cts_hold, block.flags);
  fake.SetInputLines(MS_CTS_ON);
  ASSERT_TRUE(port.ClearCommError(nullptr, &block));
  EXPECT_EQ(0u, block.flags);
}

TEST_F(SerialFake, RefusedRateFailsAndKeepsTheSettings) {
  // Refuses this one rate and no neighbour, as 150010 passes below. It imitates a driver that
  // turns down a rate the port itself finds acceptable.
  fake.RefuseBaudRate(150000);
  SerialDCB_t dcb;
  dcb.BaudRate = 921600;
  ASSERT_TRUE(port.SetState(dcb));
  SerialDCB_t refused = dcb;
  refused.BaudRate = 150000;
  EXPECT_FALSE(port.SetState(refused));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, PlatformGetLastError());
  refused.BaudRate = 150010;
  ASSERT_TRUE(port.SetState(refused));
  const std::vector<SerialDCB_t> applied = fake.AppliedStates();
  // Only the two accepted blocks are recorded. The refused one is absent, and opening the port in
  // SetUp added none.
  ASSERT_EQ(2u, applied.size());
  EXPECT_EQ(921600u, applied[0].BaudRate);
  EXPECT_EQ(150010u, applied[1].BaudRate);
  SerialDCB_t back;
  ASSERT_TRUE(port.GetState(back));
  EXPECT_EQ(150010u, back.BaudRate);
}

TEST_F(SerialFake, OneOpenerAtATimeAndOneDeviceAName) {
  SerialPort_t second;
  EXPECT_FALSE(second.OpenPath(fake.Path()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, PlatformGetLastError());
  // The name is the address by which a port finds the device, so a second live device cannot take
  // it. The object is still created, and Valid tells that it is not usable.
  SerialFakeDevice_t same_name("unit");
  EXPECT_FALSE(same_name.Valid());
  SerialFakeDevice_t no_name("");
  EXPECT_FALSE(no_name.Valid());
  port.Close();
  EXPECT_TRUE(second.OpenPath(fake.Path()));
}

TEST(SerialFakeGone, APortOnAVanishedDeviceSeesItGone) {
  SerialPort_t port;
  {
    SerialFakeDevice_t fake("brief");
    ASSERT_TRUE(port.OpenPath(fake.Path()));
  }
  char buffer[4];
  uint32_t done = 0;
  EXPECT_FALSE(port.Read(buffer, sizeof buffer, &done));
  EXPECT_EQ(ERROR_DEVICE_NOT_CONNECTED, PlatformGetLastError());
  EXPECT_FALSE(port.Write("x", 1, &done));
  EXPECT_EQ(ERROR_DEVICE_NOT_CONNECTED, PlatformGetLastError());
  port.Close();
  SerialPort_t again;
  EXPECT_FALSE(again.OpenPath("fake:brief"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, PlatformGetLastError());
}

}  // namespace
