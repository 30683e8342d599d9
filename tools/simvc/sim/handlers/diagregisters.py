"""The controller's diagnostics registers behind the diagnostics channel:
commands that switch event streams on and off, polled statistics, hardware
counters of 8, 16 and 32 bits that wrap, running counts with their reset,
tunnelled HCI and LMP traffic, and trace-point vendor events of debug
firmware.

The layout of each message is this controller's own (the program reads it
from its definition file; nothing is shared):

  commands (first byte)                  answers / streams (first byte)
  02 55 00  poll link statistics         07 handle16 rssi8 quality8 sent32 recv32 retx32 crc32
  03 addr32 read register                03 addr32 value32
  04 addr32 value32 write register       -
  10 on8    LMP trace                    00 handle16 PDU (sent), 01 handle16 PDU (received)
  11 on8    HCI trace                    08 dir8 packet (0 command, 1 event)
  12 on8    baseband trace               0a clock32 channel8 header16 payload
  13 on8    counter reports              09 slots8 packets16 clock32, every REPORT_PERIOD_S
  b9        reset running counts         -
  f4        read running counts          f4 acl_sent16 acl_recv16 bytes_sent32 bytes_recv32 reserved32
                                         f5 header_err8 crc_err8 sync_loss16 reserved32

The running counts advance by fixed steps per poll (COUNT_STEPS), so that a
test knows the totals: the 16-bit ACL counters wrap within a few polls, the
8-bit error counters faster. Control lines: `event trace_points FID:LINE:VALUE
...` (a vendor event with trace records, header F7 00 92 01), `event
counter_steps NAME=STEP ...`, `event lmp_trace` (one sent and one received PDU
now).
"""
import struct

from . import Handler
from .. import h4, hci

REPORT_PERIOD_S = 0.1
LMP_PERIOD_S = 0.5
# Steps of the running counters per poll.
COUNT_STEPS = {
    "acl_sent": 9000,        # 16 bits: wraps at the 8th poll
    "acl_recv": 1,           # 16 bits
    "bytes_sent": 0x12345,   # 32 bits
    "bytes_recv": 0x100,     # 32 bits
    "header_err": 100,       # 8 bits: wraps at the 3rd poll
    "crc_err": 1,            # 8 bits
    "sync_loss": 0x2000,     # 16 bits: wraps at the 8th poll
}
WIDTHS = {"acl_sent": 16, "acl_recv": 16, "bytes_sent": 32, "bytes_recv": 32,
          "header_err": 8, "crc_err": 8, "sync_loss": 16}
# Counter reports: 8, 16 and 32-bit counters that wrap.
REPORT_STEPS = (37, 9000, 0x30000000)
# The length of each command this controller knows: the host sends short
# commands without the zero fill, so two of them close together reach the
# channel as one; the controller tells them apart by these lengths.
COMMAND_LENGTHS = {0x02: 3, 0x03: 5, 0x04: 9, 0x10: 2, 0x11: 2, 0x12: 2, 0x13: 2, 0xB9: 1, 0xF4: 1}


def split_commands(message):
    """The commands in what the channel cut as one message, and the bytes of
    further host packets behind them. The host writes short commands without
    the zero fill, and a command shorter than three bytes with a filler
    packet 07 00 behind it; so a known command, then its type byte 7 (with or
    without a filler) and the next known command are two commands, and an
    HCI command behind them is no part of them."""
    parts = []
    while True:
        length = COMMAND_LENGTHS.get(message[0]) if message else None
        if length is None or len(message) < length + 2 or message[length] != 0x07:
            parts.append(message)
            return parts, b""
        rest = message[length:]
        if rest[:2] == b"\x07\x00":
            rest = rest[2:]
        parts.append(message[:length])
        if rest[:1] == b"\x07" and rest[1:2] and rest[1] in COMMAND_LENGTHS:
            message = rest[1:]
            continue
        if rest[:1] in (b"\x01", b"\x02", b"\x03"):
            return parts, rest
        if rest.strip(b"\x00"):
            parts[-1] = message
        return parts, b""


class DiagRegisters(Handler):
    name = "diagregisters"

    def __init__(self, ctrl):
        super().__init__(ctrl)
        self.registers = {}
        self.counts = dict.fromkeys(COUNT_STEPS, 0)
        self.steps = dict(COUNT_STEPS)
        self.report = [0, 0, 0]
        self.link_sent = 0
        self.streams = {0x10: False, 0x11: False, 0x12: False, 0x13: False}
        self.generation = {0x10: 0, 0x13: 0}
        self._diag = None

    # --- the diagnostics channel this rides on -----------------------------

    def diag(self):
        if self._diag is None:
            self._diag = next(h for h in self.ctrl.handlers if h.name == "diagnostics")
            answers = {0x02: self._poll_link, 0x03: self._read_register, 0x04: self._write_register,
                       0xB9: self._reset_counts, 0xF4: self._read_counts}
            for opcode in self.streams:
                answers[opcode] = self._switch
            self._diag.answers.update(answers)
            # Events this controller answers itself are traced too (those of
            # the emulator pass on_upstream).
            send_event = self.ctrl.send_event

            def traced_send_event(body):
                body = bytes(body)
                if self.streams[0x11] and body[:1] != bytes([hci.EV_VENDOR]):
                    self.send(bytes([0x08, 0x01]) + body[:61])
                send_event(body)
            self.ctrl.send_event = traced_send_event
        return self._diag

    def send(self, message):
        self.diag().send(message)

    def on_diag(self, message):
        diag = self.diag()   # the answers are in place before the channel reads the message
        parts, rest = split_commands(message)
        if len(parts) == 1 and not rest:
            return False
        for part in parts:
            diag._command(part, "h4")
        if rest:
            if self.ctrl.host_cutter.pending():
                # Later bytes wait already: the packets cannot be put back in order.
                self.ctrl.note("diag-overrun", h4.hexline(rest))
            else:
                for packet in self.ctrl.host_cutter.feed(rest):
                    self.ctrl.host_packet(packet)
        return True

    def on_command(self, opcode, params, ptype):
        self.diag()
        if self.streams[0x11] and opcode != 0xFC4C:
            # HCI trace: the command as the controller's HCI layer saw it.
            self.send(bytes([0x08, 0x00]) + struct.pack("<HB", opcode, len(params)) + params[:58])
        return False

    def on_upstream(self, packet):
        if self.streams[0x11] and packet[:1] == b"\x04" and packet[1:2] != bytes([hci.EV_VENDOR]):
            self.send(bytes([0x08, 0x01]) + bytes(packet[1:62]))
        return False

    # --- commands ------------------------------------------------------------

    def _poll_link(self, message):
        self.link_sent += 17
        return [bytes([0x07]) + struct.pack("<HbBIIII", 0x0001, -60, 0xF0, self.link_sent & 0xFFFFFFFF,
                                            self.link_sent // 2, 3, 1)]

    def _read_register(self, message):
        if len(message) < 5:
            return []
        address = struct.unpack_from("<I", message, 1)[0]
        value = self.registers.get(address, (address * 2654435761) & 0xFFFFFFFF)
        return [bytes([0x03]) + struct.pack("<II", address, value)]

    def _write_register(self, message):
        if len(message) >= 9:
            address, value = struct.unpack_from("<II", message, 1)
            self.registers[address] = value
        return []

    def _switch(self, message):
        opcode = message[0]
        on = len(message) > 1 and message[1] != 0
        self.streams[opcode] = on
        self.ctrl.note("diag-switch", "0x%02x %s" % (opcode, "on" if on else "off"))
        if opcode in self.generation:
            self.generation[opcode] += 1
            if on:
                generation = self.generation[opcode]
                tick = self._counter_report if opcode == 0x13 else self._lmp_trace
                period = REPORT_PERIOD_S if opcode == 0x13 else LMP_PERIOD_S
                self.ctrl.after(0.01, lambda: self._stream(opcode, generation, tick, period))
        return []

    def _stream(self, opcode, generation, tick, period):
        if not self.streams[opcode] or self.generation[opcode] != generation:
            return
        tick()
        self.ctrl.after(period, lambda: self._stream(opcode, generation, tick, period))

    def _counter_report(self):
        for i, (step, bits) in enumerate(zip(REPORT_STEPS, (8, 16, 32))):
            self.report[i] = (self.report[i] + step) & ((1 << bits) - 1)
        self.send(bytes([0x09]) + struct.pack("<BHI", *self.report))

    def _lmp_trace(self, args=None):
        # Sent: LMP_features_req_ext (escape 127, extended opcode 3), page 1 of
        # 2; received: LMP_accepted of LMP_au_rand with transaction id 1.
        self.send(bytes([0x00]) + struct.pack("<H", 0x0001) + bytes([0xFE, 0x03, 0x01, 0x02]) + bytes(8))
        self.send(bytes([0x01]) + struct.pack("<H", 0x0001) + bytes([(3 << 1) | 1, 0x0B]))

    def _reset_counts(self, message):
        self.counts = dict.fromkeys(COUNT_STEPS, 0)
        self.ctrl.note("diag-reset", "running counts")
        return []

    def _read_counts(self, message):
        for name, step in self.steps.items():
            self.counts[name] = (self.counts[name] + step) & ((1 << WIDTHS[name]) - 1)
        c = self.counts
        return [bytes([0xF4]) + struct.pack("<HHIII", c["acl_sent"], c["acl_recv"], c["bytes_sent"],
                                            c["bytes_recv"], 0xDEADBEEF),
                bytes([0xF5]) + struct.pack("<BBHI", c["header_err"], c["crc_err"], c["sync_loss"], 0xFFFFFFFF)]

    # --- control lines ---------------------------------------------------------

    def named_events(self):
        return {"trace_points": self._trace_points, "counter_steps": self._counter_steps,
                "lmp_trace": self._lmp_trace}

    def _trace_points(self, args):
        """A vendor event of debug firmware with one trace record per
        FID:LINE:VALUE (location word: file id in bits 7-17, line in 18-31)."""
        records = b""
        for arg in args:
            file_id, line, value = (int(part, 0) for part in arg.split(":"))
            location = ((file_id & 0x7FF) << 7) | ((line & 0x3FFF) << 18)
            records += struct.pack("<II", location, value & 0xFFFFFFFF)
        params = bytes([0xF7, 0x00, 0x92, 0x01, len(args), 0x00]) + records
        self.ctrl.send_event(hci.event(hci.EV_VENDOR, params))

    def _counter_steps(self, args):
        for arg in args:
            name, step = arg.split("=")
            if name not in self.steps:
                raise ValueError("unknown counter %s" % name)
            self.steps[name] = int(step, 0)
