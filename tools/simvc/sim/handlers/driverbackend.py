"""The driver side of a simulated USB or SDIO device (the --unix endpoint).

The host's driver layer sends every request as a frame

    0x80 tag(16) code(32) out_size(32) length(16) input...   (little-endian)

and gets one answer per request:

    0x81 tag(16) error(32) length(16) output...

error is a Win32 error number (0 = done). The send requests carry the HCI
packet without its H4 type byte; the packets go on as if they had come from
an H4 line. The controller's packets reach the host H4-framed as usual (the
host queues them per read request); 0x82 length(16) bytes is a piece of the
event stream without packet bounds.

The driver keeps statistics of what crossed: GET_STATS answers a record of
out_size bytes (244 for USB, 56 for SDIO; 32-bit little-endian counters),
CLEAR_STATS zeroes them. Journal notes of kind `driver` name every request.

Control (`event driver ...` on the control socket, or a scenario event):
  start_error N | exclusive_error N   refuse START / SET_EXCLUSIVE with error N
  no_diag_endpoint | no_sco_endpoint  the queries answer 0 (diagnostics then
                                      travel in vendor events 0xFF 'N')
  write_delay MS [COUNT]              the next COUNT writes (default 1) take MS
  stats_size N                        GET_STATS answers N bytes
  event_pieces HEX SPLIT [MS]         the event HEX in two pieces, cut after
                                      SPLIT bytes, MS apart (default 50)
  event_bytes HEX                     HEX as one read of the events channel

A download that sends its HCI download commands (Write_RAM, Read_RAM,
Launch_RAM, chip erase) by SEND_ACL, the bulk pipe, has them taken as
commands all the same (journal: `driver bulk download command 0xFC4C`).
"""
import struct

from . import Handler
from .. import h4

REQUEST, REPLY, EVENT_PIECE = 0x80, 0x81, 0x82
HEADER = 13

SEND_ACL, SEND_CMD, GET, GET_EVENT = 0x222274, 0x222278, 0x22227C, 0x222280
GET_STATS, CLEAR_STATS, SEND_SCO, GET_SCO = 0x222284, 0x222288, 0x2222B8, 0x2222BC
SET_EXCLUSIVE, QUERY_SCO, ADD_SCO, REMOVE_SCO = 0x2222C0, 0x2222CC, 0x2222D0, 0x2222D4
START, QUERY_DIAG, SEND_DIAG, GET_DIAG, GET_PDO_NAME = 0x2222DC, 0x2222E8, 0x2222EC, 0x2222F0, 0x222300

NAMES = {SEND_ACL: "SEND_ACL", SEND_CMD: "SEND_CMD", GET_STATS: "GET_STATS", CLEAR_STATS: "CLEAR_STATS",
         SEND_SCO: "SEND_SCO", SET_EXCLUSIVE: "SET_EXCLUSIVE", QUERY_SCO: "QUERY_SCO", ADD_SCO: "ADD_SCO",
         REMOVE_SCO: "REMOVE_SCO", START: "START", QUERY_DIAG: "QUERY_DIAG", SEND_DIAG: "SEND_DIAG",
         GET_PDO_NAME: "GET_PDO_NAME"}

ERROR_INVALID_FUNCTION = 1
ERROR_INVALID_PARAMETER = 87

# Counter slots of the two records (32-bit words).
USB_SLOTS = {"acl_in": (0, 1, 5), "acl_in_bytes": (4,), "event_in": (6, 7, 11), "event_in_bytes": (10,),
             "acl_out": (12, 13), "cmd_out": (18, 19), "sco_in": (25, 26, 37), "sco_in_bytes": (35,),
             "sco_out": (38, 39), "diag_in": (49, 50, 54), "diag_in_bytes": (53,), "diag_out": (55, 56)}
SDIO_SLOTS = {"acl_in": (0, 1, 5), "event_in": (0, 1, 6), "diag_in": (0, 1, 7), "sco_in": (0, 1),
              "acl_in_bytes": (4,), "event_in_bytes": (4,), "diag_in_bytes": (4,), "sco_in_bytes": (4,),
              "acl_out": (8, 9), "cmd_out": (8, 9), "sco_out": (8, 9), "diag_out": (8, 9)}


# The HCI download commands (opcode bytes low, high) a download may send by
# the bulk pipe. As an ACL header they would be a handle with broadcast flag 3,
# which no ACL packet carries.
DOWNLOAD_OPCODES = {(0x4C, 0xFC), (0x4D, 0xFC), (0x4E, 0xFC), (0xCE, 0xFF)}


def is_download_command(data):
    return len(data) >= 3 and (data[0], data[1]) in DOWNLOAD_OPCODES and len(data) == 3 + data[2]


def request_length(buf):
    if len(buf) < HEADER:
        return None
    return HEADER + (buf[11] | buf[12] << 8)


class DriverBackend(Handler):
    name = "driverbackend"

    def __init__(self, ctrl):
        super().__init__(ctrl)
        self.refuse = {}
        self.no_diag = False
        self.no_sco = False
        self.write_delays = []
        self.stats_size = None
        self.counts = {}
        self.wrapped = False

    def raw_types(self):
        return {REQUEST: request_length}

    # --- statistics ------------------------------------------------------

    def count(self, what, bytes_=0):
        self.counts[what] = self.counts.get(what, 0) + 1
        if bytes_:
            self.counts[what + "_bytes"] = self.counts.get(what + "_bytes", 0) + bytes_

    def _wrap_host_output(self):
        """Counts what goes to the host once a driver speaks to us."""
        if self.wrapped:
            return
        self.wrapped = True
        send = self.ctrl.send_host_packet
        kinds = {h4.ACL: "acl_in", h4.EVT: "event_in", h4.SCO: "sco_in", h4.DIAG: "diag_in"}

        def counting(packet, kind=None):
            packet = bytes(packet)
            if packet and packet[0] in kinds:
                self.count(kinds[packet[0]], len(packet) - 1)
            send(packet, kind)
        self.ctrl.send_host_packet = counting

    def record(self, size):
        words = [0] * (max(size, 0) // 4 + 1)
        slots = SDIO_SLOTS if size == 56 else USB_SLOTS
        for what, value in self.counts.items():
            for slot in slots.get(what, ()):
                if slot < len(words):
                    words[slot] += value
        data = b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)
        return data[:size]

    # --- requests --------------------------------------------------------

    def on_raw(self, packet):
        tag, code, out_size, length = struct.unpack_from("<HIIH", packet, 1)
        data = bytes(packet[HEADER:HEADER + length])
        self._wrap_host_output()
        name = NAMES.get(code, "0x%06x" % code)
        self.ctrl.note("driver", "%s %s" % (name, h4.hexline(data)) if data else name)
        if code in (SEND_CMD, SEND_ACL, SEND_SCO, SEND_DIAG):
            delay = 0
            if self.write_delays:
                delay = self.write_delays.pop(0)
                self.ctrl.note("driver", "write delayed %d ms" % delay)
            if delay:
                self.ctrl.after(delay / 1000.0, lambda: self._send(tag, code, data))
            else:
                self._send(tag, code, data)
            return True
        error, output = self._control(code, out_size, data)
        self.reply(tag, error, output)
        return True

    def _send(self, tag, code, data):
        if code == SEND_CMD:
            self.count("cmd_out")
            self.ctrl.host_packet(bytes([h4.CMD]) + data)
        elif code == SEND_ACL:
            self.count("acl_out")
            if is_download_command(data):
                # A download that goes by the bulk pipe: the device's boot
                # code takes its HCI download commands there as well.
                self.ctrl.note("driver", "bulk download command 0x%02X%02X" % (data[1], data[0]))
                self.ctrl.host_packet(bytes([h4.CMD]) + data)
            else:
                self.ctrl.host_packet(bytes([h4.ACL]) + data)
        elif code == SEND_SCO:
            # One or more whole SCO packets.
            offset = 0
            while offset + 3 <= len(data):
                end = offset + 3 + data[offset + 2]
                self.count("sco_out")
                self.ctrl.host_packet(bytes([h4.SCO]) + data[offset:end])
                offset = end
        else:
            self.count("diag_out")
            self.ctrl.host_packet(bytes([h4.DIAG]) + data)
        self.reply(tag, 0, b"")

    def _control(self, code, out_size, data):
        if code in self.refuse:
            return self.refuse[code], b""
        if code == GET_STATS:
            size = self.stats_size if self.stats_size is not None else out_size
            return 0, self.record(min(size, out_size) if self.stats_size is None else size)
        if code == CLEAR_STATS:
            self.counts = {}
            return 0, b""
        if code == QUERY_DIAG:
            return 0, struct.pack("<I", 0 if self.no_diag else 1)
        if code == QUERY_SCO:
            return 0, struct.pack("<I", 0 if self.no_sco else 1)
        if code in (START, SET_EXCLUSIVE, ADD_SCO, REMOVE_SCO):
            return 0, b""
        if code == GET_PDO_NAME:
            # A simulated device sits on no USB bus.
            return ERROR_INVALID_PARAMETER, b""
        return ERROR_INVALID_FUNCTION, b""

    def reply(self, tag, error, output):
        frame = struct.pack("<BHIH", REPLY, tag, error, len(output)) + output
        if not self.ctrl.endpoint.write(frame):
            self.ctrl.note("tx-dropped", "driver reply %d" % tag)

    # --- control -----------------------------------------------------------

    def _event_pieces(self, args):
        words = args
        # HEX may be several words; SPLIT and MS are the trailing numbers.
        numbers = []
        while words and words[-1].isdigit() and len(numbers) < 2 and len(words) > 1:
            numbers.insert(0, int(words[-1]))
            words = words[:-1]
        event = h4.parse_hex(" ".join(words))
        split = numbers[0] if numbers else len(event) // 2
        gap = numbers[1] / 1000.0 if len(numbers) > 1 else 0.05
        pieces = [event[:split], event[split:]]
        self.ctrl.endpoint.write(struct.pack("<BH", EVENT_PIECE, len(pieces[0])) + pieces[0])
        self.ctrl.after(gap, lambda: self.ctrl.endpoint.write(
            struct.pack("<BH", EVENT_PIECE, len(pieces[1])) + pieces[1]))

    def _driver(self, args):
        if not args:
            raise ValueError("driver what?")
        what, rest = args[0], args[1:]
        if what == "start_error":
            self.refuse[START] = int(rest[0], 0)
        elif what == "exclusive_error":
            self.refuse[SET_EXCLUSIVE] = int(rest[0], 0)
        elif what == "no_diag_endpoint":
            self.no_diag = True
            for handler in self.ctrl.handlers:
                if handler.name == "diagnostics":
                    handler.in_events = True
        elif what == "no_sco_endpoint":
            self.no_sco = True
        elif what == "write_delay":
            count = int(rest[1]) if len(rest) > 1 else 1
            self.write_delays.extend([int(rest[0])] * count)
        elif what == "stats_size":
            self.stats_size = int(rest[0])
        elif what == "event_pieces":
            self._event_pieces(rest)
        elif what == "event_bytes":
            data = h4.parse_hex(" ".join(rest))
            self.ctrl.endpoint.write(struct.pack("<BH", EVENT_PIECE, len(data)) + data)
        else:
            raise ValueError("unknown driver setting %s" % what)

    def named_events(self):
        return {"driver": self._driver}
