"""Three-Wire UART framing as the controller side sees it, written from the
wire rules: SLIP delimiters and escapes, the 4-byte header with its checksum,
and the 16-bit CRC (CCITT polynomial in a most-significant-bit-first
register, initial value 0xFFFF, each byte fed least significant bit first,
sent most significant byte first)."""
import binascii

END, ESC = 0xC0, 0xDB
ESCAPES = {0xC0: b"\xdb\xdc", 0xDB: b"\xdb\xdd", 0x11: b"\xdb\xde", 0x13: b"\xdb\xdf"}
UNESCAPE = {0xDC: 0xC0, 0xDD: 0xDB, 0xDE: 0x11, 0xDF: 0x13}

ACK, CMD, ACL, SCO, EVT, DIAG, LINK = 0, 1, 2, 3, 4, 14, 15
RELIABLE_TYPES = (CMD, ACL, EVT, DIAG)

SYNC, SYNC_RESPONSE = b"\x01\x7e", b"\x02\x7d"
CONFIG, CONFIG_RESPONSE = b"\x03\xfc", b"\x04\x7b"
WAKEUP, WOKEN, SLEEP = b"\x05\xfa", b"\x06\xf9", b"\x07\x78"
LINK_NAMES = {SYNC: "SYNC", SYNC_RESPONSE: "SYNC_RESPONSE", CONFIG: "CONFIG", CONFIG_RESPONSE: "CONFIG_RESPONSE",
              WAKEUP: "WAKEUP", WOKEN: "WOKEN", SLEEP: "SLEEP"}


def crc_ccitt(data):
    """Bit by bit, as the rule reads: no table, no reflection trick."""
    crc = 0xFFFF
    for byte in data:
        for bit in range(8):            # least significant bit first
            feed = (byte >> bit) & 1
            top = (crc >> 15) & 1
            crc = (crc << 1) & 0xFFFF
            if top ^ feed:
                crc ^= 0x1021
    return crc


def _msb_table():
    table = []
    for top in range(256):
        crc = top << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
        table.append(crc)
    return table


_TABLE = _msb_table()
_REVERSED = [int("{:08b}".format(b)[::-1], 2) for b in range(256)]
_MIRROR = bytes(_REVERSED)


def crc_table(data):
    """The same CRC a byte at a time: feeding a byte least significant bit
    first is feeding its mirror image most significant bit first."""
    crc = 0xFFFF
    for byte in data:
        crc = ((crc << 8) & 0xFFFF) ^ _TABLE[(crc >> 8) ^ _REVERSED[byte]]
    return crc


def crc_fast(data):
    """crc_table's register is the CCITT one that binascii keeps (0x1021,
    most significant bit first): fed the mirrored bytes, it runs in C."""
    return binascii.crc_hqx(bytes(data).translate(_MIRROR), 0xFFFF)


def slip_encode(data):
    # 0xDB first: the escapes brought in later start with it.
    return bytes(data).replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") \
        .replace(b"\x11", b"\xdb\xde").replace(b"\x13", b"\xdb\xdf")


class SlipError(ValueError):
    pass


_UNESCAPE_BYTES = {bytes([key]): bytes([value]) for key, value in UNESCAPE.items()}


def slip_decode(data):
    """The bytes between two delimiters; SlipError for a raw 0x11 / 0x13 or a
    bad escape."""
    data = bytes(data)
    for raw in (b"\x11", b"\x13", b"\xc0"):
        if raw in data:
            raise SlipError("raw 0x%02x" % raw[0])
    if b"\xdb" not in data:
        return data
    parts = data.split(b"\xdb")
    out = [parts[0]]
    for part in parts[1:]:
        value = _UNESCAPE_BYTES.get(part[:1])
        if value is None:
            raise SlipError("bad escape")
        out.append(value)
        out.append(part[1:])
    return b"".join(out)


def header(ptype, length, reliable, seq, ack, with_crc):
    b0 = (0x80 | (seq & 7) if reliable else 0) | (ack & 7) << 3 | (0x40 if with_crc else 0)
    b1 = ptype | (length & 0xF) << 4
    b2 = (length >> 4) & 0xFF
    return bytes([b0, b1, b2, (~(b0 + b1 + b2)) & 0xFF])


def frame(ptype, payload, reliable=False, seq=0, ack=0, with_crc=True, corrupt_crc=False):
    body = header(ptype, len(payload), reliable, seq, ack, with_crc) + bytes(payload)
    if with_crc:
        crc = crc_fast(body) ^ (0x0001 if corrupt_crc else 0)
        body += bytes([crc >> 8, crc & 0xFF])
    return bytes([END]) + slip_encode(body) + bytes([END])


class Frame:
    def __init__(self, body):
        if len(body) < 4:
            raise SlipError("short frame")
        b0, b1, b2, check = body[:4]
        if (~(b0 + b1 + b2)) & 0xFF != check:
            raise SlipError("header checksum")
        self.seq = b0 & 7
        self.ack = (b0 >> 3) & 7
        self.with_crc = bool(b0 & 0x40)
        self.reliable = bool(b0 & 0x80)
        self.ptype = b1 & 0xF
        length = b1 >> 4 | b2 << 4
        end = 4 + length
        if len(body) != end + (2 if self.with_crc else 0):
            raise SlipError("length %d, %d bytes" % (length, len(body)))
        if self.with_crc and crc_fast(body[:end]) != (body[end] << 8 | body[end + 1]):
            raise SlipError("crc")
        self.payload = bytes(body[4:end])


def parse(body_encoded):
    return Frame(slip_decode(body_encoded))
