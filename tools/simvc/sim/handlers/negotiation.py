"""The UART settings negotiation: the controller waits at its negotiation
rate (clock / 320) for a 12-byte request, answers with the 14-byte accept,
moves to the operating rate the request's divisor names, turns byte flow on
and answers alive_ind_req (07 02 55 00) with alive_ind_resp (07 02 CC 00)."""
import struct

from . import Handler
from .. import h4

REQUEST, ACCEPT_LENGTH = 0x06, 14
STANDARD_RATES = (57600, 115200, 230400, 460800, 921600, 1000000, 1500000, 2000000, 3000000, 4000000)


def operating_rate(divisor):
    rate = 384000000 // divisor
    for standard in STANDARD_RATES:
        if abs(standard - rate) * 100 <= standard:
            return standard
    return rate


class Negotiation(Handler):
    name = "negotiation"

    def raw_types(self):
        if self.ctrl.options.get("negotiation_clock_khz") is None:
            return {}
        return {REQUEST: lambda buf: 12}

    def on_raw(self, packet):
        ctrl = self.ctrl
        if packet[0] != REQUEST:
            return False
        divisor, zero, marker, clock_khz, zero2 = struct.unpack("<HHBHH", packet[3:12])
        if packet[1] != 0x0A or packet[2] != 0x00 or marker != 0x4C or zero or zero2 or divisor == 0:
            ctrl.note("negotiation-bad-request", h4.hexline(packet))
            return True
        own = ctrl.options["negotiation_clock_khz"]
        if clock_khz != own:
            ctrl.note("negotiation-clock-mismatch", "%d kHz, own %d kHz" % (clock_khz, own))
            return True
        accept = bytes([0x06, 0x0C, 0x20]) + packet[3:12] + b"\x00\x00"
        ctrl.send_host_packet(accept, "raw")
        rate = operating_rate(divisor)
        ctrl.set_rate(rate, "negotiated divisor %d" % divisor)
        ctrl.set_byte_flow(True)
        return True

    def on_diag(self, message):
        if message[:3] != b"\x02\x55\x00":
            return False
        self.ctrl.note("alive_ind_req")
        self.ctrl.send_host_packet(bytes([h4.DIAG, 0x02, 0xCC, 0x00]))
        return True
