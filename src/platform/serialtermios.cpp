// Line settings through the kernel's termios2, which carries any baud rate as
// a number (BOTHER) instead of one of the fixed B-constants.
#include "platform/serialtermios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace {

// Both helpers hand errno back as the result, so 0 means success and callers can test and return
// it in one step.
int Get2(int fd, termios2& t) { return ioctl(fd, TCGETS2, &t) == 0 ? 0 : errno; }
int Set2(int fd, const termios2& t) { return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno; }

}  // namespace

// The current settings are read first and only the bits named here change, so speed, stop bits and
// hardware flow control stay as the driver has them.
int SerialTermiosMakeRaw(int fd) {
  termios2 t;
  if (int error = Get2(fd, t)) return error;
  // What cfmakeraw does, plus receiver on and carrier ignored. HUPCL stays as
  // the driver has it: a Windows port drops its lines on close as well.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // A blocking read waits for at least one byte, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return Set2(fd, t);
}

int SerialTermiosGet(int fd, SerialLineSettings_t& s) {
  termios2 t;
  if (int error = Get2(fd, t)) return error;
  s.baud_rate = t.c_ospeed;
  // CSIZE is a field of several bits, so it is compared as a whole instead of bit by bit.
  switch (t.c_cflag & CSIZE) {
    case CS5: s.byte_size = 5; break;
    case CS6: s.byte_size = 6; break;
    case CS7: s.byte_size = 7; break;
    default: s.byte_size = 8; break;
  }
  // PARODD alone does not tell the parity: with CMSPAR the parity bit is constant. PARENB, CMSPAR
  // and PARODD together give 3 (mark); without PARODD they give 4 (space).
  if ((t.c_cflag & PARENB) == 0) {
    s.parity = 0;
  } else if ((t.c_cflag & CMSPAR) != 0) {
    s.parity = (t.c_cflag & PARODD) != 0 ? 3 : 4;
  } else {
    s.parity = (t.c_cflag & PARODD) != 0 ? 1 : 2;
  }
  s.two_stop_bits = (t.c_cflag & CSTOPB) != 0;
  s.parity_check = (t.c_iflag & INPCK) != 0;
  s.hardware_flow = (t.c_cflag & CRTSCTS) != 0;
  s.xon_out = (t.c_iflag & IXON) != 0;
  s.xon_in = (t.c_iflag & IXOFF) != 0;
  s.xon_char = (char)t.c_cc[VSTART];
  s.xoff_char = (char)t.c_cc[VSTOP];
  return 0;
}

int SerialTermiosSet(int fd, const SerialLineSettings_t& s) {
  termios2 t;
  if (int error = Get2(fd, t)) return error;
  // The code below only sets bits, so each field is emptied first; a leftover size or parity bit
  // would otherwise mix with the new choice.
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  // BOTHER is set for output and input alike, which makes the kernel take the rates from c_ospeed
  // and c_ispeed.
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ospeed = s.baud_rate;
  t.c_ispeed = s.baud_rate;
  switch (s.byte_size) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  // Values outside 1 to 4 leave PARENB clear, meaning no parity, and are not reported as errors.
  switch (s.parity) {
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 4: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (s.two_stop_bits) t.c_cflag |= CSTOPB;
  if (s.hardware_flow) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~(INPCK | IXON | IXOFF);
  if (s.parity_check) t.c_iflag |= INPCK;
  if (s.xon_out) t.c_iflag |= IXON;
  if (s.xon_in) t.c_iflag |= IXOFF;
  t.c_cc[VSTART] = (cc_t)s.xon_char;
  t.c_cc[VSTOP] = (cc_t)s.xoff_char;
  return Set2(fd, t);
}

int SerialTermiosFlush(int fd, bool input, bool output) {
  // TCFLSH has no selector for neither queue, so this case succeeds without a call on the
  // descriptor.
  if (!input && !output) return 0;
  const int which = input && output ? TCIOFLUSH : (input ? TCIFLUSH : TCOFLUSH);
  return ioctl(fd, TCFLSH, which) == 0 ? 0 : errno;
}
