"""The line rate a pseudo-terminal's slave was set to, read on the master
(both ends share one set of terminal settings). termios2 gives any rate,
also those without a B constant (150000)."""
import array
import fcntl
import struct

TCGETS2 = 0x802C542A
TCSETS2 = 0x402C542B
BOTHER = 0o010000
CBAUD = 0o010017
_LAYOUT = "<4IB19B2I"   # flags, line discipline, control chars, in and out speed


def get_speed(fd):
    """The output rate in bits per second, or None when fd is no terminal."""
    buf = array.array("B", b"\x00" * struct.calcsize(_LAYOUT))
    try:
        fcntl.ioctl(fd, TCGETS2, buf, True)
    except OSError:
        return None
    fields = struct.unpack(_LAYOUT, buf.tobytes())
    return fields[-1]


def set_speed(fd, rate):
    """Sets both rates to any value (the host side of a test uses it)."""
    buf = array.array("B", b"\x00" * struct.calcsize(_LAYOUT))
    fcntl.ioctl(fd, TCGETS2, buf, True)
    fields = list(struct.unpack(_LAYOUT, buf.tobytes()))
    fields[2] = (fields[2] & ~CBAUD) | BOTHER
    fields[-2] = rate
    fields[-1] = rate
    fcntl.ioctl(fd, TCSETS2, struct.pack(_LAYOUT, *fields))
