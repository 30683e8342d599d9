"""Vendor commands and events of the serial line: the UART baud-rate command
0xFC18 and the reset indication event."""
import struct
import time

from . import Handler
from .. import hci

UART_CLOCK = 24000000
# Register values of the common rates name those rates exactly.
NAMED_RATES = {0xF300: 115200, 0xFA44: 230400, 0xFD22: 460800, 0xFF55: 921600}
HOST_FOLLOW_LIMIT_S = 2.0
STATUS_INVALID_PARAMETERS = 0x12


def decode_register(value):
    """The rate a UART clock register value programs, or None when invalid:
    high byte 256 - d / 16, low nibbles adding up to d mod 16."""
    if value in NAMED_RATES:
        return NAMED_RATES[value]
    high, low = value >> 8, value & 0xFF
    if high == 0:
        return None
    d = 16 * (256 - high) + (low >> 4) + (low & 0x0F)
    return UART_CLOCK // d if d else None


class VendorUart(Handler):
    name = "vendor"

    def on_command(self, opcode, params, ptype):
        if opcode != hci.OP_VENDOR_BAUD_RATE or ptype != 1:
            return False
        ctrl = self.ctrl
        rate = None
        if len(params) == 2:
            word = struct.unpack("<H", params)[0]
            rate = decode_register(word) if word else None
        elif len(params) == 6:
            word, explicit = struct.unpack("<HI", params)
            rate = explicit if word == 0 else None
        if rate is None or not 75 <= rate <= 8000000:
            ctrl.note("baud-rate-refused", "parameters %s" % params.hex())
            ctrl.command_complete(opcode, bytes([STATUS_INVALID_PARAMETERS]))
            return True
        # The answer still goes at the old rate; then this UART moves.
        ctrl.command_complete(opcode, b"\x00")
        ctrl.set_rate(rate, "after 0xfc18")
        if ctrl.endpoint.has_rate:
            self._watch_host(rate, time.monotonic() + HOST_FOLLOW_LIMIT_S)
        return True

    # The watch ends by the clock, not by counting its looks: on a busy
    # machine a look comes later than asked, and counted looks would make
    # the watch last many times its limit.
    def _watch_host(self, rate, give_up_at):
        from ..controller import rates_match
        ctrl = self.ctrl
        host = ctrl.endpoint.host_rate()
        if rates_match(host, rate):
            ctrl.note("host-rate", "%d" % host)
        elif time.monotonic() >= give_up_at:
            ctrl.note("host-rate-unchanged", "%s" % host)
        elif ctrl.rate == rate:
            ctrl.after(0.002, lambda: self._watch_host(rate, give_up_at))

    def named_events(self):
        return {"reset_indication": self._reset_indication}

    def _reset_indication(self, args):
        reason = int(args[0], 0) if args else 0
        self.ctrl.send_event(hci.event(hci.EV_VENDOR, bytes([0x18, reason & 0xFF, 0x00, 0x13])))
