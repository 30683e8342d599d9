"""H4 framing as a controller sees it.

Host to controller: 1 command, 2 ACL, 3 SCO, 7 diagnostics, 8 vendor command
(laid out as a command; only with byte flow or test mode). Controller to host:
4 event, 2 ACL, 3 SCO, 7 diagnostics, 8 vendor event. With byte flow every
packet whose total length (type byte included) is odd carries one zero pad
byte; diagnostics packets are never padded.
"""

CMD, ACL, SCO, EVT, DIAG, VENDOR = 1, 2, 3, 4, 7, 8

DIAG_MESSAGE_SIZE = 63   # a diagnostics message, zero-filled
DIAG_SHORT_SIZE = 3      # the short form (first byte 2) under byte flow

KIND = {CMD: "cmd", ACL: "acl", SCO: "sco", EVT: "event", DIAG: "diag", VENDOR: "vendor"}

HOST_TO_CONTROLLER = "host"
CONTROLLER_TO_HOST = "controller"


class FramingError(Exception):
    pass


def _diag_length(buf, byte_flow):
    """Bytes of a diagnostics packet, type byte included, or None to wait."""
    if len(buf) < 2:
        return None
    if byte_flow and buf[1] == 2:
        return 1 + DIAG_SHORT_SIZE
    return 1 + DIAG_MESSAGE_SIZE


def packet_length(buf, direction, byte_flow=False, test_mode=False, extra=None):
    """Total length (type byte and pad included) of the packet at the start of
    buf, None when more bytes are needed to tell; FramingError for a type
    byte this direction does not carry. extra maps further type bytes to a
    function(buf) -> length or None (raw messages of handlers)."""
    if not buf:
        return None
    ptype = buf[0]
    if extra and ptype in extra:
        return extra[ptype](buf)
    pad = False
    if ptype in (CMD,) and direction == HOST_TO_CONTROLLER or \
            ptype == VENDOR and direction == HOST_TO_CONTROLLER and (byte_flow or test_mode):
        if len(buf) < 4:
            return None
        length = 4 + buf[3]
        pad = byte_flow
    elif ptype in (EVT,) and direction == CONTROLLER_TO_HOST or \
            ptype == VENDOR and direction == CONTROLLER_TO_HOST and (byte_flow or test_mode):
        if len(buf) < 3:
            return None
        length = 3 + buf[2]
        pad = byte_flow
    elif ptype == ACL:
        if len(buf) < 5:
            return None
        length = 5 + (buf[3] | buf[4] << 8)
        pad = byte_flow
    elif ptype == SCO:
        if len(buf) < 4:
            return None
        length = 4 + buf[3]
        pad = byte_flow
    elif ptype == DIAG:
        return _diag_length(buf, byte_flow)
    else:
        raise FramingError("unsupported packet type 0x%02x" % ptype)
    if pad and length % 2 == 1:
        length += 1
    return length


class Cutter:
    """Cuts a byte stream into whole packets. feed() returns the packets cut
    (bytes, pad byte removed); framing errors drop one byte and are reported
    through on_error(text, dropped bytes) so that the stream resynchronises."""

    def __init__(self, direction, on_error=None):
        self.direction = direction
        self.byte_flow = False
        self.test_mode = False
        self.extra = {}
        self.buf = bytearray()
        self.on_error = on_error or (lambda text, data: None)

    def feed(self, data):
        self.buf += data
        packets = []
        while self.buf:
            try:
                length = packet_length(self.buf, self.direction, self.byte_flow, self.test_mode, self.extra)
            except FramingError as error:
                self.on_error(str(error), bytes(self.buf[:1]))
                del self.buf[:1]
                continue
            if length is None or len(self.buf) < length:
                break
            packet = bytes(self.buf[:length])
            del self.buf[:length]
            packets.append(self._strip_pad(packet))
        return packets

    def pending(self):
        return bytes(self.buf)

    def take_partial(self):
        """The partial packet held now (a shorter diagnostics command ends at
        an idle line), or None."""
        if not self.buf:
            return None
        packet = bytes(self.buf)
        self.buf.clear()
        return packet

    def _strip_pad(self, packet):
        ptype = packet[0]
        if not self.byte_flow or ptype == DIAG or ptype in self.extra:
            return packet
        natural = self._natural_length(packet)
        if natural is not None and natural < len(packet):
            if packet[natural:] != b"\x00" * (len(packet) - natural):
                self.on_error("nonzero pad byte", packet)
            return packet[:natural]
        return packet

    def _natural_length(self, packet):
        ptype = packet[0]
        if ptype in (CMD, SCO) or ptype == VENDOR and self.direction == HOST_TO_CONTROLLER:
            return 4 + packet[3]
        if ptype in (EVT, VENDOR):
            return 3 + packet[2]
        if ptype == ACL:
            return 5 + (packet[3] | packet[4] << 8)
        return None


def frame(ptype, body, byte_flow=False):
    """An H4 packet of that type; body is what follows the type byte."""
    packet = bytes([ptype]) + bytes(body)
    if ptype == DIAG:
        return packet
    if byte_flow and len(packet) % 2 == 1:
        packet += b"\x00"
    return packet


def diag_packet(message, byte_flow=False):
    """A diagnostics message as an H4 packet to the host: 63 bytes, or the
    3-byte short form when byte flow is on and the first byte is 2."""
    message = bytes(message)
    size = DIAG_SHORT_SIZE if byte_flow and message[:1] == b"\x02" else DIAG_MESSAGE_SIZE
    if len(message) > size:
        raise ValueError("diagnostics message longer than %d bytes" % size)
    return bytes([DIAG]) + message + b"\x00" * (size - len(message))


def hexline(data):
    return " ".join("%02x" % b for b in data)


def parse_hex(text):
    text = text.replace(",", " ").replace("0x", "").replace("0X", "")
    return bytes.fromhex("".join(text.split()))
