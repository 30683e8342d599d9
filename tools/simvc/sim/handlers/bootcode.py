"""The device's boot code on the serial line, and the HCI download commands.

Boot mode (from the start with --boot-code 8051|arm, or by the control line
`event boot_enter [8051|arm]`; a pseudo-terminal carries no DTR, so the line
stands in for the reset strobe) replaces the H4 framing: the host's bytes are
boot frames.

- Autobaud "U" (8051) or "A" (ARM): the boot code announces itself once
  ("B123", or two digits with `boot_announce 07`), after `boot_fault late MS`
  later; further autobaud characters before the announcement are ignored.
- Media select "F" "C" "O" (flash standard, common alternate bank, ADDR17=1)
  and "L" "M" "H" with four offset digits (EEPROM): echoed by their letter.
- "E" chip erase: "e" twice, then "E"; the medium is emptied. "A" auto-erase:
  "A". "S" AAAA BB CC sector erase: "S" (the 32 KB bank of the address).
- Records, each answered by ".": ':' LL AAAA BB data CC (8051 ASCII, banked
  address; ARM: Intel HEX with type 00 data and 04 extended linear address),
  '>' LL AAAA BB raw CC (8051 raw bytes), '@' 00 LL AAAA data CC (RAM runtime,
  stored in the medium "ram" at AAAA); ":00000001FF" (end record or minidriver
  launch) is answered "." too. A record with a bad checksum is noted and
  answered "x".
- Read-backs '%' LL AAAA BB CC and '<' LL AAAA BB CC answer with the bytes
  of the selected medium: '%' LL hex-data CC, '<' LL raw-data CC.
- "Z" resets the RAM runtime: the line goes back to H4.
- HCI frames inside boot mode (the ARM HCI read/write modes): 01 4C FC
  Write_RAM, 01 4D FC Read_RAM, 01 4E FC Launch_RAM, 01 CE FF chip erase
  (selector 0xFF000000 EEPROM, else flash; "04 FF 01 CE" progress first).

In H4 mode the HCI download commands answer on the same memory: 0xFFED
status query (configuration hash, safe RAM start and length; --hci-safe-ram),
0xFC4C Write_RAM (not the diagnostics prefix EF BE AD DE), 0xFC4D Read_RAM,
0xFFCE chip erase, 0xFC4E Launch_RAM.

Faults (`event boot_fault NAME [ARG]`, each for the next matching answer):
bad_checksum (a read-back with a wrong checksum), alter_byte (a read-back
with its first data byte changed and a checksum that fits), silence (the next
record or read-back is not answered), silence_read (the next read-back is not
answered), late MS (the announcement comes MS ms
late), hci_status N (the next HCI download command answers status N),
split KIND AT MS (the next answer of KIND goes as its first AT bytes, the
rest MS ms later), delay KIND MS (the next answer of KIND goes whole MS ms
later), twice KIND [N] (the Nth answer of KIND from now, default the next,
goes twice in one write), stray HEX MS (HEX follows the next announcement MS
ms later). Answer kinds: "read" (a read-back or Read_RAM), "write_ram" (a
Write_RAM acknowledgement, in boot mode or of the HCI download), "announce" (the announcement), "media" (a media
select's letter), "record" (a data record's "."), "address" (an extended
linear address record's "."), "end_record" (the end record's ".").

`event boot_minidriver`: the records up to the next
launch (":00000001FF", or Launch_RAM in boot mode) are the minidriver; they go
to the medium "minidriver" (the boot code's RAM), whatever medium is selected.

`event boot_pace BAUD`: the boot code answers a frame no sooner than the line
at BAUD (10 bits a byte) would have carried the frame and its answer; the
bytes of one frame after another queue on that line time. 0 answers at once
(the default). A pseudo-terminal has no line rate of its own.

Journal notes of kind "boot": every frame, erase, medium, launch, reset.
`event boot_dump PATH` writes the memory as JSON {medium: [[address, hex],
...]} with contiguous runs; --boot-dump FILE writes it on every change."""
import json
import struct
import time

from . import Handler
from .. import h4, hci

OP_WRITE_RAM, OP_READ_RAM, OP_LAUNCH_RAM = 0xFC4C, 0xFC4D, 0xFC4E
OP_CHIP_ERASE, OP_STATUS_QUERY = 0xFFCE, 0xFFED
EEPROM_SELECTOR = 0xFF000000
DIAG_PREFIX = b"\xef\xbe\xad\xde"
HEX = b"0123456789ABCDEFabcdef"


def checksum(values):
    return (-sum(values)) & 0xFF


def unhex(data):
    try:
        return bytes.fromhex(data.decode("ascii"))
    except (UnicodeDecodeError, ValueError):
        return None


def banked(bank, addr16):
    return addr16 if bank == 0 else addr16 + (bank - 1) * 0x8000


class BootLink:
    """In boot mode the line carries boot frames: every byte goes to the boot
    code, nothing to the H4 cutter."""
    name = "boot"

    def __init__(self, boot):
        self.boot = boot

    def decode(self, data):
        self.boot.feed(data)
        return b""

    def encode(self, packet):
        return packet


class BootCode(Handler):
    name = "bootcode"

    def __init__(self, ctrl):
        super().__init__(ctrl)
        self.memory = {}       # medium -> {address: byte}
        self.medium = "flash"
        self.arch = None
        self.buffer = b""
        self.announced = False
        self.announcement = b"B123"
        self.upper = 0
        self.faults = []
        self.saved_link = None
        self.safe_start = 0x00200000
        self.safe_length = 0x00010000
        self.config_hash = 0
        self.loading_minidriver = False
        self.pace_baud = 0
        self.line_free = 0.0
        self.held = None       # answers of the frame being handled, when paced
        safe = self.ctrl.options.get("hci_safe_ram")
        if safe:
            self.safe_start, self.safe_length = safe
        arch = self.ctrl.options.get("boot_code")
        if arch:
            self.enter(arch)

    # --- boot mode -------------------------------------------------------

    def enter(self, arch):
        self.arch = arch
        self.announced = False
        self.buffer = b""
        self.upper = 0
        if self.saved_link is None:
            self.saved_link = self.ctrl.link
            self.ctrl.link = BootLink(self)
        self.note("enter %s" % arch)

    def leave(self, why):
        if self.saved_link is not None:
            self.ctrl.link = self.saved_link
            self.saved_link = None
        self.note("leave %s" % why)

    def note(self, text):
        self.ctrl.note("boot", text)

    def take_fault(self, name):
        for fault in self.faults:
            if fault[0] == name:
                self.faults.remove(fault)
                self.ctrl.note("fault", "boot %s" % name)
                return fault
        return None

    def answer_fault(self, kind):
        """Takes the split, delay or twice fault armed for this answer of a
        kind; None when the answer goes as it is (a twice fault for a later
        answer counts this one)."""
        for i, fault in enumerate(self.faults):
            if fault[0] not in ("split", "delay", "twice") or len(fault) < 2 or fault[1] != kind:
                continue
            if fault[0] == "twice" and len(fault) > 2 and int(fault[2]) > 1:
                self.faults[i] = (fault[0], fault[1], str(int(fault[2]) - 1))
                return None
            del self.faults[i]
            return fault
        return None

    def send_answer(self, kind, data, journal_kind="boot"):
        """Sends an answer of a kind as an armed answer fault says: split in
        two, late, or twice in one write. journal_kind: how the journal
        names what goes (an HCI download's answers are events)."""
        def out(part):
            if journal_kind == "boot":
                self.send(part)
            else:
                self.ctrl.send_host_packet(part, journal_kind)
        fault = self.answer_fault(kind)
        if fault is None:
            out(data)
            return
        if fault[0] == "twice":
            self.ctrl.note("fault", "boot twice %s" % kind)
            out(bytes(data) + bytes(data))
            return
        if fault[0] == "delay":
            self.ctrl.note("fault", "boot delay %s %s" % (kind, fault[2]))
            self.ctrl.after(int(fault[2]) / 1000.0, lambda: self.ctrl.send_host_packet(bytes(data), journal_kind))
            return
        split = fault
        at, delay = int(split[2]), int(split[3]) / 1000.0
        self.ctrl.note("fault", "boot split %s %d" % (kind, at))
        self.ctrl.send_host_packet(bytes(data[:at]), journal_kind)
        self.ctrl.after(delay, lambda: self.ctrl.send_host_packet(bytes(data[at:]), journal_kind))

    def send(self, data, why=""):
        if self.held is not None:
            self.held.append(bytes(data))
            return
        self.ctrl.send_host_packet(bytes(data), "boot")

    def paced(self, used, answers, arrived):
        """Sends the answers of a frame of used bytes once the line would
        have carried both. The frame's bytes were on the line from the moment
        they arrived (arrived), however long this process takes to handle
        them: the time the simulator spends is not line time."""
        now = time.monotonic()
        start = max(arrived, self.line_free)
        self.line_free = start + (used + sum(len(a) for a in answers)) * 10.0 / self.pace_baud
        if not answers:
            return

        def go():
            for answer in answers:
                self.ctrl.send_host_packet(answer, "boot")
        self.ctrl.after(max(0.0, self.line_free - now), go)

    def minidriver_launched(self):
        if self.loading_minidriver:
            self.loading_minidriver = False
            self.note("minidriver launch")

    def store(self, medium, address, data):
        if self.loading_minidriver:
            medium = "minidriver"
        cells = self.memory.setdefault(medium, {})
        for i, byte in enumerate(data):
            cells[address + i] = byte
        self.autodump()

    def load(self, medium, address, length):
        cells = self.memory.get(medium, {})
        return bytes(cells.get(address + i, 0xFF) for i in range(length))

    def erase(self, medium, start=None, end=None):
        cells = self.memory.setdefault(medium, {})
        if start is None:
            cells.clear()
        else:
            for address in [a for a in cells if start <= a < end]:
                del cells[address]
        self.autodump()

    # --- frames ----------------------------------------------------------

    def feed(self, data):
        arrived = time.monotonic()
        self.buffer += data
        while self.buffer:
            if self.pace_baud:
                self.held = []
            used = self.frame(self.buffer)
            if self.held is not None:
                answers, self.held = self.held, None
                if used:
                    self.paced(used, answers, arrived)
                else:
                    for answer in answers:
                        self.ctrl.send_host_packet(answer, "boot")
            if used == 0:
                return
            self.buffer = self.buffer[used:]

    def frame(self, buf):
        """Handles the frame at the front; the bytes it took, 0 to wait."""
        first = buf[0:1]
        if first in (b"U", b"A") and not self.announced and (first == b"U") == (self.arch == "8051"):
            return self.autobaud(first)
        if first == b"A":
            self.note("auto-erase")
            self.send(b"A")
            return 1
        if first in (b"F", b"C", b"O"):
            self.medium = {b"F": "flash", b"C": "flash-common", b"O": "flash-addr17"}[first]
            self.note("medium %s" % self.medium)
            self.send_answer("media", first)
            return 1
        if first in (b"L", b"M", b"H"):
            if len(buf) < 5:
                return 0
            self.medium = "eeprom"
            self.note("medium eeprom offset %s speed %s" % (buf[1:5].decode("ascii", "replace"), first.decode()))
            self.send_answer("media", first)
            return 5
        if first == b"E":
            self.note("chip erase %s" % self.medium)
            self.erase(self.medium)
            self.send(b"e")
            self.send(b"e")
            self.send(b"E")
            return 1
        if first == b"S":
            if len(buf) < 9:
                return 0
            body = unhex(buf[1:9])
            if body is None or checksum(body[:3]) != body[3]:
                self.note("bad sector erase %s" % buf[:9])
                self.send(b"x")
                return 9
            start = banked(body[2], (body[0] << 8) | body[1]) & ~0x7FFF
            self.note("sector erase %s 0x%X" % (self.medium, start))
            self.erase(self.medium, start, start + 0x8000)
            self.send(b"S")
            return 9
        if first == b"Z":
            self.note("reset")
            self.leave("reset")
            return 1
        if first == b":":
            return self.ascii_record(buf)
        if first == b">":
            return self.raw_record(buf)
        if first == b"@":
            return self.ram_record(buf)
        if first in (b"%", b"<"):
            return self.read_back(buf)
        if buf[0] == h4.CMD:
            if len(buf) < 4 or len(buf) < 4 + buf[3]:
                return 0
            opcode, params = hci.parse_command(buf[1:])
            self.note("hci 0x%04x %s" % (opcode, h4.hexline(params[:8])))
            self.hci_command(opcode, params, boot=True)
            return 4 + buf[3]
        self.note("unknown byte 0x%02x" % buf[0])
        return 1

    def autobaud(self, char):
        if self.announced or getattr(self, "announcing", False):
            self.note("autobaud %s again" % char.decode())
            return 1
        self.note("autobaud %s" % char.decode())
        late = self.take_fault("late")
        delay = int(late[1]) / 1000.0 if late and late[1] else 0.0
        self.announcing = True

        def announce():
            self.announcing = False
            self.announced = True
            self.note("announce %s" % self.announcement.decode())
            self.send_answer("announce", self.announcement)
            stray = self.take_fault("stray")
            if stray:
                extra = bytes.fromhex(stray[1])
                self.ctrl.after(int(stray[2]) / 1000.0, lambda: self.ctrl.send_host_packet(extra, "boot"))
        if delay:
            self.ctrl.after(delay, announce)
        else:
            announce()
        return 1

    def answer_record(self, ok, text):
        if self.take_fault("silence"):
            self.note("silent after %s" % text)
            return
        self.send_answer(text.replace(" ", "_"), b"." if ok else b"x")

    def ascii_record(self, buf):
        if len(buf) < 11:
            return 0
        body = unhex(buf[1:9])
        if body is None:
            self.note("bad record %s" % buf[:9])
            self.send(b"x")
            return len(buf)
        length = body[0]
        total = 11 + 2 * length
        if len(buf) < total:
            return 0
        record = unhex(buf[1:total])
        if record is None or checksum(record[:-1]) != record[-1]:
            self.note("bad checksum %s" % buf[:total].decode("ascii", "replace"))
            self.send(b"x")
            return total
        address = (record[1] << 8) | record[2]
        kind = record[3]
        data = record[4:-1]
        if length == 0 and kind == 1:
            self.note("end record")
            self.minidriver_launched()
            self.answer_record(True, "end record")
            return total
        if self.arch == "arm":
            if kind == 4 and length == 2:
                self.upper = (data[0] << 8) | data[1]
                self.note("extended linear address 0x%04X" % self.upper)
                self.answer_record(True, "address")
                return total
            absolute = (self.upper << 16) | address
        else:
            absolute = banked(kind, address)
        self.note("record %s 0x%X %d" % (self.medium, absolute, length))
        self.store(self.medium, absolute, data)
        self.answer_record(True, "record")
        return total

    def raw_record(self, buf):
        if len(buf) < 9:
            return 0
        head = unhex(buf[1:9])
        if head is None:
            self.note("bad raw record %s" % buf[:9])
            self.send(b"x")
            return len(buf)
        length = head[0]
        total = 11 + length
        if len(buf) < total:
            return 0
        data = buf[9:9 + length]
        cc = unhex(buf[9 + length:total])
        if cc is None or checksum(head + data) != cc[0]:
            self.note("bad checksum raw record")
            self.send(b"x")
            return total
        absolute = banked(head[3], (head[1] << 8) | head[2])
        self.note("record %s 0x%X %d" % (self.medium, absolute, length))
        self.store(self.medium, absolute, data)
        self.answer_record(True, "record")
        return total

    def ram_record(self, buf):
        if len(buf) < 9:
            return 0
        head = unhex(buf[1:9])
        if head is None or head[0] != 0:
            self.note("bad ram record %s" % buf[:9])
            self.send(b"x")
            return len(buf)
        length = head[1]
        total = 11 + 2 * length
        if len(buf) < total:
            return 0
        record = unhex(buf[3:total])
        if record is None or checksum(record[:-1]) != record[-1]:
            self.note("bad checksum ram record")
            self.send(b"x")
            return total
        address = (record[1] << 8) | record[2]
        self.note("record ram 0x%X %d" % (address, length))
        self.store("ram", address, record[3:-1])
        self.answer_record(True, "record")
        return total

    def read_back(self, buf):
        if len(buf) < 11:
            return 0
        body = unhex(buf[1:11])
        if body is None or checksum(body[:4]) != body[4]:
            self.note("bad read request %s" % buf[:11])
            self.send(b"x")
            return 11
        length = body[0]
        address = banked(body[3], (body[1] << 8) | body[2])
        data = bytearray(self.load(self.medium, address, length))
        self.note("read %s 0x%X %d" % (self.medium, address, length))
        if self.take_fault("silence_read") or self.take_fault("silence"):
            self.note("silent after read")
            return 11
        if length and self.take_fault("alter_byte"):
            data[0] ^= 0x01
        cc = checksum([length] + list(data))
        if self.take_fault("bad_checksum"):
            cc ^= 0x5A
        if buf[0:1] == b"%":
            self.send_answer("read",
                             b"%" + ("%02X" % length).encode() + data.hex().upper().encode() + ("%02X" % cc).encode())
        else:
            self.send_answer("read", b"<" + ("%02X" % length).encode() + bytes(data) + ("%02X" % cc).encode())
        return 11

    # --- HCI download commands ---------------------------------------------

    def hci_status(self):
        fault = self.take_fault("hci_status")
        return int(fault[1], 0) if fault else 0

    def complete(self, opcode, params, boot):
        kind = {OP_WRITE_RAM: "write_ram", OP_READ_RAM: "read"}.get(opcode, "")
        if boot:
            self.send_answer(kind, bytes([h4.EVT]) + hci.command_complete(opcode, params))
        elif kind:
            event = h4.frame(h4.EVT, hci.command_complete(opcode, params), self.ctrl.byte_flow)
            self.send_answer(kind, event, "event")
        else:
            self.ctrl.command_complete(opcode, params)

    def hci_command(self, opcode, params, boot=False):
        if opcode == OP_STATUS_QUERY:
            ret = bytes([self.hci_status(), 0]) + bytes(9) + struct.pack("<III", self.config_hash, self.safe_start,
                                                                         self.safe_length)
            self.complete(opcode, ret, boot)
        elif opcode == OP_WRITE_RAM and len(params) >= 4:
            address = struct.unpack_from("<I", params)[0]
            self.note("write ram %s 0x%X %d" % (self.medium, address, len(params) - 4))
            status = self.hci_status()
            if status == 0:
                self.store(self.medium, address, params[4:])
            if self.take_fault("silence"):
                self.note("silent after write ram")
                return
            self.complete(opcode, bytes([status]), boot)
        elif opcode == OP_READ_RAM and len(params) == 5:
            address, length = struct.unpack("<IB", params)
            data = bytearray(self.load(self.medium, address, length))
            if length and self.take_fault("alter_byte"):
                data[0] ^= 0x01
            self.note("read ram %s 0x%X %d" % (self.medium, address, length))
            if self.take_fault("silence"):
                return
            self.complete(opcode, bytes([self.hci_status()]) + bytes(data), boot)
        elif opcode == OP_LAUNCH_RAM and len(params) == 4:
            self.note("launch 0x%X" % struct.unpack("<I", params)[0])
            if boot:
                self.minidriver_launched()
            self.complete(opcode, bytes([self.hci_status()]), boot)
        elif opcode == OP_CHIP_ERASE and len(params) == 4:
            value = struct.unpack("<I", params)[0]
            if boot:
                self.medium = "eeprom" if value == EEPROM_SELECTOR else "flash"
                self.send(bytes([h4.EVT, 0xFF, 0x01, 0xCE]))
            self.note("chip erase %s 0x%X" % (self.medium, value))
            self.erase(self.medium)
            self.complete(opcode, bytes([self.hci_status()]), boot)
        else:
            return False
        return True

    def on_command(self, opcode, params, ptype):
        if ptype != h4.CMD or opcode not in (OP_STATUS_QUERY, OP_WRITE_RAM, OP_READ_RAM, OP_LAUNCH_RAM,
                                             OP_CHIP_ERASE):
            return False
        if opcode == OP_WRITE_RAM and params[:4] == DIAG_PREFIX:
            return False
        return self.hci_command(opcode, params)

    # --- control ---------------------------------------------------------

    def dump(self, path):
        out = {}
        for medium, cells in self.memory.items():
            runs = []
            for address in sorted(cells):
                if runs and runs[-1][0] + len(runs[-1][1]) == address:
                    runs[-1][1].append(cells[address])
                else:
                    runs.append([address, bytearray([cells[address]])])
            out[medium] = [[address, data.hex().upper()] for address, data in runs]
        with open(path, "w") as f:
            json.dump(out, f, sort_keys=True)

    def autodump(self):
        path = self.ctrl.options.get("boot_dump")
        if path:
            self.dump(path)

    def named_events(self):
        return {
            "boot_enter": lambda args: self.enter(args[0] if args else "8051"),
            "boot_leave": lambda args: self.leave("control"),
            "boot_fault": lambda args: self.faults.append(tuple(args) if len(args) > 1 else (args[0], None)),
            "boot_dump": lambda args: self.dump(args[0]),
            "boot_announce": lambda args: setattr(self, "announcement", args[0].encode()),
            "boot_config_hash": lambda args: setattr(self, "config_hash", int(args[0], 0)),
            "boot_minidriver": lambda args: setattr(self, "loading_minidriver", True),
            "boot_pace": lambda args: setattr(self, "pace_baud", int(args[0]) if args else 0),
        }
