"""The simulated controller's core: the endpoint to the host, the emulator
behind it, the journal, timers, scenario rules, and the dispatch of every
packet to the behaviour modules in handlers/."""
import heapq
import os
import selectors
import signal
import socket
import struct
import time

from . import h4, hci
from .h4 import hexline
from .handlers import Handler, all_handlers

IDLE_FLUSH_S = 0.02      # a shorter diagnostics command ends when the line goes quiet
RATE_TOLERANCE = 0.02
CONTROL_LINE_LIMIT = 65536    # UARTs at rates this close still understand each other


class H4Link:
    """The framing between the line and the H4 packets: plain H4 passes bytes
    through. A link layer with frames of its own (Three-Wire) replaces it:
    decode(bytes from the line) -> H4 bytes for the cutter, encode(an H4
    packet or raw bytes) -> bytes for the line."""
    name = "h4"

    def decode(self, data):
        return data

    def encode(self, packet):
        return packet


def rates_match(a, b):
    return a is not None and b is not None and abs(a - b) <= RATE_TOLERANCE * max(a, b)


# How long before a timer's time the main loop stops waiting and spins.
TIMER_SPIN_S = 0.0003
# A paced line carries its bytes in pieces of this many (one timer each).
LINE_PIECE = 256


class Controller:
    def __init__(self, endpoint, journal, upstream_path=None, rate=115200, rules=(), control_path=None,
                 byte_flow=False, test_mode=False, bdaddr="00:5A:11:00:00:00", options=None):
        self.endpoint = endpoint
        self.journal = journal
        self.options = options or {}
        self.rate = rate if endpoint.has_rate else None
        self.bdaddr = bdaddr
        # select() waits to the microsecond; epoll and poll round a timer's
        # wait up to the next millisecond, which paced answers (a record's
        # line time at 3,000,000 baud is under a millisecond) cannot afford.
        self.sel = selectors.SelectSelector()
        self.timers = []
        self.timer_seq = 0
        self.paced_rx = None
        self.running = True
        self.faults = []          # (name, index) for the next packet to the host
        self.corrupt_crc = False  # read by a framing layer with check bytes
        self.link = H4Link()      # a handler may put a link layer of its own here
        self.host_cutter = h4.Cutter(h4.HOST_TO_CONTROLLER, self._host_framing_error)
        self.up_cutter = h4.Cutter(h4.CONTROLLER_TO_HOST, self._up_framing_error)
        self.set_byte_flow(byte_flow)
        self.host_cutter.test_mode = self.up_cutter.test_mode = test_mode
        self.rules = list(rules)
        self.handlers = [cls(self) for cls in all_handlers()]
        self._answering_cache = {}
        self.raw_owner = {}
        self.events = {}
        for handler in self.handlers:
            for ptype, length in handler.raw_types().items():
                self.host_cutter.extra[ptype] = length
                self.raw_owner[ptype] = handler
            self.events.update(handler.named_events())
        self.upstream = None
        if upstream_path:
            self.upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.upstream.connect(upstream_path)
        self.control = None
        self.control_path = control_path
        self.control_clients = {}
        if control_path:
            if os.path.exists(control_path):
                os.unlink(control_path)
            self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.control.bind(control_path)
            os.chmod(control_path, 0o600)
            self.control.listen(4)
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.wake_w.setblocking(False)
        self.signals = []
        self.flush_armed = False
        self.cached_host_rate = None   # the host's rate, read once per pass of the main loop
        self.in_acl_run = False        # ACL packets of one read are being handed to the handlers

    # --- state -----------------------------------------------------------

    def set_byte_flow(self, on):
        self.byte_flow = bool(on)
        self.host_cutter.byte_flow = self.up_cutter.byte_flow = self.byte_flow

    def set_rate(self, rate, why):
        if self.rate is None:
            return
        self.note("rate", "%d %s" % (rate, why))
        self.rate = rate

    def note(self, kind, text=""):
        self.journal.line("note", self.rate, kind, text)

    def host_rate(self):
        """The host's line rate, asked of the terminal once per pass of the
        main loop (every packet of a pass crosses at the same moment)."""
        if self.cached_host_rate is None:
            self.cached_host_rate = (self.endpoint.host_rate(),)
        return self.cached_host_rate[0]

    def flush_host(self):
        """What this pass wrote to the host goes now, in one write."""
        if not self.endpoint.flush():
            self.note("tx-dropped", "no host reading")

    # --- timers ----------------------------------------------------------

    def after(self, seconds, fn):
        self.timer_seq += 1
        heapq.heappush(self.timers, (time.monotonic() + seconds, self.timer_seq, fn))

    def _run_timers(self):
        now = time.monotonic()
        if self.timers and self.timers[0][0] - now <= TIMER_SPIN_S:
            # The wait ends a little early (waking on a busy machine takes
            # longer than the timer's slack) and the rest is spun, so that a
            # timer fires at its time, not some hundred microseconds after.
            while self.timers[0][0] > now:
                now = time.monotonic()
        while self.timers and self.timers[0][0] <= now:
            _, _, fn = heapq.heappop(self.timers)
            fn()

    def _timeout(self):
        if not self.timers:
            return 0.5
        return max(0.0, min(0.5, self.timers[0][0] - TIMER_SPIN_S - time.monotonic()))

    # --- to the host -----------------------------------------------------

    def send_host(self, ptype, body):
        self.send_host_packet(h4.frame(ptype, body, self.byte_flow))

    def send_host_packet(self, packet, kind=None):
        """An H4 packet (type byte first, padded already) or raw bytes."""
        packet = bytes(packet)
        kind = kind or h4.KIND.get(packet[0], "raw")
        if self.faults:
            name, index = self.faults.pop(0)
            if name == "drop_byte" and packet:
                index = len(packet) - 1 if index is None else max(0, min(index, len(packet) - 1))
                self.note("fault", "drop_byte %d of %s" % (index, hexline(packet)))
                packet = packet[:index] + packet[index + 1:]
        wire = self.link.encode(packet)
        host_rate = self.host_rate()
        if self.rate is not None and not rates_match(host_rate, self.rate):
            # At another rate the host's UART reads garbage.
            self.journal.line("tx", self.rate, "garbled", "host-rate %s %s" % (host_rate, hexline(packet)))
            wire = bytes(~b & 0xFF for b in wire)
        elif self.journal.packets:
            self.journal.line("tx", self.rate, kind, hexline(packet))
        if not self.endpoint.write(wire):
            self.note("tx-dropped", "no host reading: %s" % hexline(packet))

    def send_event(self, body):
        self.send_host(h4.EVT, body)

    def command_complete(self, opcode, return_params=b"\x00"):
        self.send_event(hci.command_complete(opcode, return_params))

    # --- to the emulator -------------------------------------------------

    def forward(self, packet):
        """Hands one whole packet to the emulator (it takes one per write)."""
        if not self.upstream:
            return False
        if self.journal.packets:
            self.journal.line("up", self.rate, h4.KIND.get(packet[0], "raw"), hexline(packet))
        try:
            self.upstream.sendall(packet)
        except OSError as error:
            self.note("upstream-error", str(error))
        return True

    # --- from the host ---------------------------------------------------

    def _host_framing_error(self, text, data):
        self.journal.line("rx", self.rate, "framing-error", "%s: %s" % (text, hexline(data)))

    def _up_framing_error(self, text, data):
        self.journal.line("down", self.rate, "framing-error", "%s: %s" % (text, hexline(data)))

    def host_bytes(self, data):
        host_rate = self.host_rate()
        if self.rate is not None and not rates_match(host_rate, self.rate):
            self.journal.line("rx", self.rate, "garbled", "host-rate %s %s" % (host_rate, hexline(data)))
            return
        for packet in self.host_cutter.feed(self.link.decode(data)):
            self.host_packet(packet)
        self._end_run()
        pending = self.host_cutter.pending()
        if pending[:1] == bytes([h4.DIAG]) and not self.flush_armed:
            self.flush_armed = True
            self.after(IDLE_FLUSH_S, self._flush_partial)

    def _flush_partial(self):
        self.flush_armed = False
        pending = self.host_cutter.pending()
        if pending[:1] == bytes([h4.DIAG]):
            self.host_packet(self.host_cutter.take_partial())

    def _end_run(self):
        if self.in_acl_run:
            self.in_acl_run = False
            for function in self._answering("on_run_end"):
                function()

    def host_packet(self, packet):
        ptype = packet[0]
        if ptype == h4.ACL:
            self.in_acl_run = True
        else:
            self._end_run()
        if ptype in self.raw_owner:
            if self.journal.packets:
                self.journal.line("rx", self.rate, "raw", hexline(packet))
            if not self.raw_owner[ptype].on_raw(packet):
                self.note("unanswered", hexline(packet))
            return
        if self.journal.packets:
            self.journal.line("rx", self.rate, h4.KIND.get(ptype, "raw"), hexline(packet))
        if ptype in (h4.CMD, h4.VENDOR):
            self._command(packet)
        elif ptype == h4.ACL:
            self._dispatch("on_acl", packet) or self.forward(packet)
        elif ptype == h4.SCO:
            self._dispatch("on_sco", packet) or self.forward(packet)
        elif ptype == h4.DIAG:
            if not self._dispatch("on_diag", packet[1:]):
                self.note("unanswered", hexline(packet))

    def _dispatch(self, method, *args):
        for function in self._answering(method):
            if function(*args):
                return True
        return False

    def _answering(self, method):
        """The handlers' own versions of a method, in handler order: the
        base class's answer nothing, so asking them only costs time."""
        found = self._answering_cache.get(method)
        if found is None:
            base = getattr(Handler, method)
            found = tuple(getattr(handler, method) for handler in self.handlers
                          if getattr(type(handler), method) is not base)
            self._answering_cache[method] = found
        return found

    def _command(self, packet, late_done=False):
        opcode, params = hci.parse_command(packet[1:])
        matching = [r for r in self.rules if r.trigger == "after_command" and r.opcode == opcode]
        if not late_done:
            for rule in matching:
                if rule.action == "fault" and rule.fault == "late" and rule.use():
                    self.note("fault", "late %d ms for 0x%04x" % (rule.delay_ms, opcode))
                    self.after(rule.delay_ms / 1000.0, lambda: self._command(packet, True))
                    return
            for rule in matching:
                if rule.action == "refuse" and rule.use():
                    self.note("refused", "0x%04x status 0x%02x" % (opcode, rule.status))
                    self.command_complete(opcode, bytes([rule.status]))
                    return
        later = []
        for rule in matching:
            if rule.action == "refuse" or rule.action == "fault" and rule.fault == "late" or not rule.use():
                continue
            if rule.action == "fault" and rule.delay_ms == 0:
                self.act(rule)   # the answer itself carries the fault
            else:
                later.append(rule)
        if not self._dispatch("on_command", opcode, params, packet[0]):
            if packet[0] == h4.VENDOR or not self.forward(packet):
                self.note("unknown-command", "0x%04x" % opcode)
                self.command_complete(opcode, bytes([hci.STATUS_UNKNOWN_COMMAND]))
        for rule in later:
            self.after(rule.delay_ms / 1000.0, lambda rule=rule: self.act(rule))

    # --- from the emulator -----------------------------------------------

    def upstream_bytes(self, data):
        for packet in self.up_cutter.feed(data):
            if self.journal.packets:
                self.journal.line("down", self.rate, h4.KIND.get(packet[0], "raw"), hexline(packet))
            if not self._dispatch("on_upstream", packet):
                self.send_host(packet[0], packet[1:])

    # --- scenario actions, control lines, signals ------------------------

    def act(self, rule):
        if rule.action == "send":
            self.send_host_packet(rule.data)
        elif rule.action == "event":
            self.named_event(rule.event, rule.args)
        elif rule.action == "fault":
            self.fault(rule.fault, rule.index)

    def fault(self, name, index=None):
        if name == "drop_byte":
            self.faults.append((name, index))
            self.note("fault", "armed drop_byte")
        elif name == "corrupt_crc":
            self.corrupt_crc = True
            self.note("fault", "armed corrupt_crc")
        elif name == "close":
            self.note("fault", "close")
            self.flush_host()
            self.endpoint.close_line()
            self._rewatch()
        else:
            raise ValueError("unknown fault %s" % name)

    def named_event(self, name, args):
        fn = self.events.get(name)
        if not fn:
            raise ValueError("unknown event %s (known: %s)" % (name, " ".join(sorted(self.events))))
        self.note("event", " ".join([name] + list(args)))
        fn(list(args))

    def fire(self, trigger, value):
        for rule in self.rules:
            if rule.trigger == trigger and getattr(rule, {"on_signal": "signal", "on_control": "control"}[trigger]) \
                    == value and rule.use():
                self.after(rule.delay_ms / 1000.0, lambda rule=rule: self.act(rule))

    def control_line(self, line):
        words = line.split()
        if not words:
            return "error empty line"
        verb, args = words[0], words[1:]
        try:
            if verb == "send":
                self.send_host_packet(h4.parse_hex(" ".join(args)))
            elif verb == "event":
                self.named_event(args[0], args[1:])
            elif verb == "trigger":
                self.fire("on_control", args[0])
            elif verb == "fault":
                self.fault(args[0], int(args[1]) if len(args) > 1 else None)
            elif verb == "rate":
                return "ok %s %s" % (self.rate, self.endpoint.host_rate())
            elif verb == "byteflow":
                self.set_byte_flow(args[0] == "on")
            elif verb == "quit":
                self.running = False
            else:
                return "error unknown command %s" % verb
        except (IndexError, ValueError) as error:
            return "error %s" % (error or "missing argument")
        return "ok"

    def _on_signal(self, signum, frame):
        self.signals.append(signum)
        try:
            self.wake_w.send(b"\x00")
        except OSError:
            pass

    # --- main loop -------------------------------------------------------

    def _rewatch(self):
        for key in list(self.sel.get_map().values()):
            self.sel.unregister(key.fileobj)
        for fd, role in self.endpoint.watch():
            self.sel.register(fd, selectors.EVENT_READ, role)
        if self.upstream:
            self.sel.register(self.upstream, selectors.EVENT_READ, "upstream")
        if self.control:
            self.sel.register(self.control, selectors.EVENT_READ, "control")
        for conn in self.control_clients:
            self.sel.register(conn, selectors.EVENT_READ, "control-client")
        self.sel.register(self.wake_r, selectors.EVENT_READ, "wake")
        for handler in self.handlers:
            for sock, fn in handler.watch():
                self.sel.register(sock, selectors.EVENT_READ, ("handler", fn))

    # --- a paced line ----------------------------------------------------

    def _pace_line(self, baud):
        """The bytes of the line go both ways no faster than a line at baud
        would carry them (10 bits a byte): each piece of LINE_PIECE bytes is
        written, or handed to the cutter, once its last byte would have
        crossed; what comes meanwhile queues behind on the same line time."""
        per_byte = 10.0 / baud
        write_now = self.endpoint.write_now
        free = {"tx": 0.0, "rx": 0.0}

        def paced(direction, data, deliver):
            now = time.monotonic()
            at = max(now, free[direction])
            for start in range(0, len(data), LINE_PIECE):
                piece = bytes(data[start:start + LINE_PIECE])
                at += len(piece) * per_byte
                self.after(at - now, lambda piece=piece: deliver(piece))
            free[direction] = at

        def paced_write(data):
            if self.endpoint.master is None:
                return False
            paced("tx", data, lambda piece: write_now(piece) or self.note("tx-dropped", "no host reading"))
            return True
        self.endpoint.write_now = paced_write
        self.paced_rx = lambda data: paced("rx", data, self.host_bytes)

    def start(self):
        pace = self.options.get("line_pace")
        if pace and getattr(self.endpoint, "has_rate", False):
            self._pace_line(pace)
        signal.signal(signal.SIGUSR1, self._on_signal)
        signal.signal(signal.SIGUSR2, self._on_signal)
        signal.signal(signal.SIGTERM, lambda s, f: setattr(self, "running", False) or self._on_signal(s, f))
        for rule in self.rules:
            if rule.trigger == "at_ms" and rule.use():
                self.after((rule.at_ms + rule.delay_ms) / 1000.0, lambda rule=rule: self.act(rule))
        self._rewatch()
        self.note("ready", "%s rate %s%s" % (self.endpoint.describe(), self.rate,
                                             " upstream" if self.upstream else " built-in"))

    def run(self):
        self.start()
        while self.running:
            ready = self.sel.select(self._timeout())
            # Everything this pass sends to the host goes in one write at
            # its end (or earlier where a handler flushes on purpose).
            self.cached_host_rate = None
            self.endpoint.cork()
            for key, _ in ready:
                self._ready(key)
            while self.signals:
                signum = self.signals.pop(0)
                if signum in (signal.SIGUSR1, signal.SIGUSR2):
                    name = "USR1" if signum == signal.SIGUSR1 else "USR2"
                    self.note("signal", name)
                    self.fire("on_signal", name)
            self._run_timers()
            if not self.endpoint.uncork():
                self.note("tx-dropped", "no host reading")
        self.note("end")
        self.endpoint.close()
        if self.control_path and os.path.exists(self.control_path):
            os.unlink(self.control_path)

    def _ready(self, key):
        role = key.data
        if isinstance(role, tuple):
            role[1]()
            return
        if role == "listener":
            if self.endpoint.accept(key.fileobj):
                self.note("host-connected")
                self._rewatch()
            else:
                self.note("host-refused", "one host at a time")
        elif role == "host":
            data = self.endpoint.read()
            if data is None:
                self.note("host-gone")
                self.host_cutter.take_partial()
                self._rewatch()
            elif data:
                if self.paced_rx:
                    self.paced_rx(data)
                else:
                    self.host_bytes(data)
        elif role == "upstream":
            try:
                data = self.upstream.recv(4096)
            except OSError:
                data = b""
            if not data:
                self.note("upstream-closed")
                self.upstream.close()
                self.upstream = None
                self._rewatch()
            else:
                self.upstream_bytes(data)
        elif role == "control":
            conn, _ = self.control.accept()
            self.control_clients[conn] = b""
            self._rewatch()
        elif role == "control-client":
            conn = key.fileobj
            try:
                data = conn.recv(4096)
            except OSError:
                data = b""
            if not data:
                del self.control_clients[conn]
                conn.close()
                self._rewatch()
                return
            buf = self.control_clients[conn] + data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                reply = self.control_line(line.decode("utf-8", "replace"))
                self.flush_host()    # what the line set off is on its way before its answer
                try:
                    conn.sendall(reply.encode() + b"\n")
                except OSError:
                    pass
            if len(buf) > CONTROL_LINE_LIMIT:
                conn.sendall(b"error line too long\n")
                buf = b""
            self.control_clients[conn] = buf
        elif role == "wake":
            try:
                while self.wake_r.recv(64):
                    pass
            except BlockingIOError:
                pass
