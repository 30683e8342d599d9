"""The Three-Wire UART link layer (with --three-wire): it replaces the H4
link between the line and the cutter. Link establishment answers the host:
SYNC gets SYNC RESPONSE (and, until the host has answered ours, a SYNC of
our own), SYNC RESPONSE to ours brings our CONFIG, CONFIG gets CONFIG
RESPONSE. Reliable packets both ways use the sliding window the other side
announced in its CONFIG, acknowledgements go out as soon as the bytes of a
read are cut into frames, before the packets in them are handled (the
host's window opens while this side is still busy with them; a 1 ms timer
stays as the fallback), and unacknowledged frames are sent again after the
retransmission time-out. WAKEUP gets WOKEN.

Faults: --three-wire-drop N drops every Nth reliable frame in each direction
(received: ignored as if lost on the line; sent: not written, so that the
retransmission recovers it); `fault corrupt_crc` spoils the CRC of the next
reliable frame to the host. Control lines: `event three_wire_sleep`
(SLEEP to the host), `event three_wire_wakeup` (WAKEUP to the host)."""
from . import Handler
from .. import h4, threewire as tw
from ..h4 import hexline

ACK_DELAY_S = 0.001
OWN_CONFIG = 0x1F          # window 7, software flow control, CRC, version 0

H4_TO_TW = {h4.EVT: tw.EVT, h4.ACL: tw.ACL, h4.SCO: tw.SCO, h4.DIAG: tw.DIAG, h4.VENDOR: tw.EVT}
TW_TO_H4 = {tw.CMD: h4.CMD, tw.ACL: h4.ACL, tw.SCO: h4.SCO, tw.DIAG: h4.DIAG}


class ThreeWireLink:
    name = "three-wire"

    def __init__(self, ctrl, drop_every=0):
        self.ctrl = ctrl
        self.drop_every = drop_every
        self.buffer = bytearray()
        self.state = "uninitialised"
        self.our_sync_answered = False
        self.reset()

    def reset(self):
        self.tx_seq = 0
        self.rx_seq = 0
        self.last_ack_sent = 0
        self.window = 1                # the host's, from its CONFIG
        self.with_crc = True
        self.unacked = []              # [seq, type, payload, sent]
        self.sent = 0                  # how many at its head went out: they go in order
        self.ack_armed = False
        self.retransmit_armed = False
        self.progress = 0
        self.rx_reliable_count = 0
        self.tx_reliable_count = 0
        self.host_asleep = False
        self.window_moved = False

    # --- line ------------------------------------------------------------

    def note(self, text):
        self.ctrl.note("three-wire", text)

    def write(self, data):
        if not self.ctrl.endpoint.write(data):
            self.note("tx-dropped %s" % hexline(data))

    def send_link(self, message):
        self.note("tx %s" % tw.LINK_NAMES.get(message[:2], hexline(message)))
        self.write(tw.frame(tw.LINK, message, with_crc=False))

    def rto(self):
        rate = self.ctrl.rate or 115200
        return max(0.02, 122850.0 / rate)

    # --- from the host ---------------------------------------------------

    def decode(self, data):
        """Line bytes -> H4 packets of the data frames delivered."""
        buffer = self.buffer
        buffer += data
        out = []
        start = buffer.find(b"\xc0")
        while start >= 0:
            end = buffer.find(b"\xc0", start + 1)
            if end < 0:
                break
            if end > start + 1:
                body = bytes(buffer[start + 1:end])
                try:
                    frame = tw.parse(body)
                except tw.SlipError as error:
                    self.note("rx bad-frame %s: %s" % (error, hexline(body)))
                else:
                    packet = self.frame_in(frame)
                    if packet:
                        out.append(packet)
            start = end                  # the closing delimiter may open the next frame
        if start < 0:
            buffer.clear()
        else:
            del buffer[:start]
        # What came is acknowledged before its packets are handled: the
        # host's window opens while this side is still busy with them. The
        # frames the acknowledgements let go carry the newest acknowledgement
        # themselves; a frame of its own goes only when none of them did.
        if self.window_moved:
            self.window_moved = False
            self.send_window()
        self.flush_ack()
        self.ctrl.flush_host()
        return b"".join(out)

    def frame_in(self, frame):
        if frame.reliable and frame.ptype in tw.RELIABLE_TYPES:
            self.rx_reliable_count += 1
            if self.drop_every and self.rx_reliable_count % self.drop_every == 0:
                self.note("rx drop seq %d" % frame.seq)
                return b""
        if frame.ptype == tw.LINK:
            self.link_in(frame.payload)
            return b""
        if self.state != "active":
            self.note("rx before active type %d" % frame.ptype)
            return b""
        self.ack_in(frame.ack)
        if frame.ptype == tw.ACK:
            return b""
        if frame.reliable:
            if frame.seq != self.rx_seq:
                self.note("rx out-of-sequence seq %d expected %d" % (frame.seq, self.rx_seq))
                self.arm_ack(force=True)
                return b""
            self.rx_seq = (self.rx_seq + 1) & 7
            self.arm_ack()
        ptype = TW_TO_H4.get(frame.ptype)
        if ptype is None:
            self.note("rx unexpected type %d" % frame.ptype)
            return b""
        return bytes([ptype]) + frame.payload

    def link_in(self, message):
        name = tw.LINK_NAMES.get(message[:2], "unknown")
        self.note("rx %s%s" % (name, " %02x" % message[2] if len(message) > 2 else ""))
        if message[:2] == tw.SYNC:
            if self.state == "active":
                self.state = "uninitialised"
                self.our_sync_answered = False
                self.abort()
            self.send_link(tw.SYNC_RESPONSE)
            if not self.our_sync_answered:
                self.send_link(tw.SYNC)
        elif message[:2] == tw.SYNC_RESPONSE:
            if self.state == "uninitialised":
                self.our_sync_answered = True
                self.state = "initialised"
                self.send_link(tw.CONFIG + bytes([OWN_CONFIG]))
        elif message[:2] == tw.CONFIG:
            if len(message) > 2:
                self.window = message[2] & 7 or 1
                self.with_crc = bool(message[2] & 0x10)
                self.send_link(tw.CONFIG_RESPONSE + bytes([message[2] & 0x18 | OWN_CONFIG & 7]))
            else:
                self.send_link(tw.CONFIG_RESPONSE)
            if self.state == "initialised":
                self.become_active()
        elif message[:2] == tw.CONFIG_RESPONSE:
            if self.state == "initialised":
                self.become_active()
        elif message[:2] == tw.WAKEUP:
            self.send_link(tw.WOKEN)
        elif message[:2] == tw.WOKEN:
            self.host_asleep = False
            self.send_window()
        elif message[:2] == tw.SLEEP:
            self.host_asleep = True

    def become_active(self):
        if self.state != "active":
            self.state = "active"
            self.note("active window %d crc %d" % (self.window, self.with_crc))

    def abort(self):
        for entry in self.unacked:
            self.note("aborted seq %d" % entry[0])
        window, crc = self.window, self.with_crc
        self.reset()
        self.window, self.with_crc = window, crc

    # --- acknowledgements ------------------------------------------------

    def ack_in(self, ack):
        for i, entry in enumerate(self.unacked):
            if not entry[3]:
                break
            if ((entry[0] + 1) & 7) == ack:
                del self.unacked[:i + 1]
                self.sent -= i + 1
                self.progress += 1
                # Sent once the whole read is cut (decode): then the frames
                # carry the acknowledgement of all of it.
                self.window_moved = True
                return

    def arm_ack(self, force=False):
        if force:
            self.last_ack_sent = None
        if not self.ack_armed:
            self.ack_armed = True
            self.ctrl.after(ACK_DELAY_S, self.flush_ack)

    def flush_ack(self):
        self.ack_armed = False
        if self.state == "active" and self.last_ack_sent != self.rx_seq:
            self.last_ack_sent = self.rx_seq
            self.write(tw.frame(tw.ACK, b"", ack=self.rx_seq, with_crc=self.with_crc))

    # --- to the host -----------------------------------------------------

    def encode(self, packet):
        """An H4 packet from the controller -> line bytes (now or later)."""
        packet = bytes(packet)
        ptype = H4_TO_TW.get(packet[0])
        if ptype is None:
            self.note("tx not carried %s" % hexline(packet))
            return b""
        payload = packet[1:]
        if packet[0] == h4.DIAG:
            payload = payload[:h4.DIAG_MESSAGE_SIZE].ljust(h4.DIAG_MESSAGE_SIZE, b"\x00")
        if self.state != "active":
            self.note("tx before active %s" % hexline(packet))
            return b""
        if ptype == tw.SCO:
            return tw.frame(ptype, payload, ack=self.rx_seq, with_crc=self.with_crc)
        self.unacked.append([self.tx_seq, ptype, payload, False])
        self.tx_seq = (self.tx_seq + 1) & 7
        return self.window_bytes()

    def window_bytes(self, again=False):
        out = bytearray()
        if self.host_asleep:
            if self.unacked:
                out += tw.frame(tw.LINK, tw.WAKEUP, with_crc=False)
            return bytes(out)
        if not again and self.sent >= min(len(self.unacked), self.window):
            # The window holds nothing new (the usual case while the host's
            # acknowledgements are on their way).
            if self.unacked:
                self.arm_retransmit()
            return b""
        # Those at the head that went out already are passed over unless
        # the whole window goes again.
        for entry in self.unacked[0 if again else self.sent:self.window]:
            if entry[3] and not again:
                continue
            first = not entry[3]
            entry[3] = True
            if first:
                self.tx_reliable_count += 1
                if self.drop_every and self.tx_reliable_count % self.drop_every == 0:
                    self.note("tx drop seq %d" % entry[0])
                    continue
            corrupt = self.ctrl.corrupt_crc and self.with_crc
            if corrupt:
                self.ctrl.corrupt_crc = False
                self.note("tx corrupt_crc seq %d" % entry[0])
            self.last_ack_sent = self.rx_seq
            out += tw.frame(entry[1], entry[2], reliable=True, seq=entry[0], ack=self.rx_seq,
                            with_crc=self.with_crc, corrupt_crc=corrupt)
        self.sent = max(self.sent, min(len(self.unacked), self.window))
        if self.unacked:
            self.arm_retransmit()
        return bytes(out)

    def send_window(self, again=False):
        data = self.window_bytes(again)
        if data:
            self.write(data)

    def arm_retransmit(self):
        if not self.retransmit_armed:
            self.retransmit_armed = True
            seen = self.progress
            self.ctrl.after(self.rto(), lambda: self.retransmit(seen))

    def retransmit(self, seen):
        self.retransmit_armed = False
        if self.state != "active" or not self.unacked:
            return
        if self.progress != seen:
            self.arm_retransmit()     # acknowledgements came since: wait a full time-out again
            return
        self.note("retransmit from seq %d" % self.unacked[0][0])
        self.send_window(again=True)


class ThreeWire(Handler):
    name = "three-wire"

    def __init__(self, ctrl):
        super().__init__(ctrl)
        self.link = None
        if ctrl.options.get("three_wire"):
            self.link = ThreeWireLink(ctrl, ctrl.options.get("three_wire_drop") or 0)
            ctrl.link = self.link

    def named_events(self):
        if self.link is None:
            return {}
        return {"three_wire_sleep": lambda args: self.link.send_link(tw.SLEEP),
                "three_wire_wakeup": lambda args: self.link.send_link(tw.WAKEUP)}
