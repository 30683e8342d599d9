"""SCO links between two simulators, SCO data over them, and faults on the
data delivered to the host.

Two simulators started with each other's datagram socket (--sco-socket MINE
--sco-peer THEIRS) are the two ends of the air. Add_SCO_Connection and
Setup_Synchronous_Connection on an ACL link (its peer address learnt from the
emulator's Connection Complete) ask the peer, which raises a Connection
Request (link type 0 SCO or 2 eSCO) at its host; the host's
Accept_Connection_Request or Accept_Synchronous_Connection_Request completes
the link at both ends (Connection Complete of link type 0, or Synchronous
Connection Complete with the air mode). Disconnect of an SCO handle ends both
ends. In local loopback (Write_Loopback_Mode 1) SCO data comes straight back
on its own handle, no link needed.

The data of a link crosses the air in the air coding of the voice setting:
the sender turns its host's input coding (linear 16-bit two's complement at
bit position 0, u-law or A-law) into the air coding (u-law and A-law by
G.711; CVSD and transparent carry the linear samples unchanged) and the
receiver turns the air back into its host's input coding. 0xFC1C sets the
routing (first parameter byte 0 PCM: no SCO data over the transport).

Faults on the next packet to the host (control line or scenario event
`sco_fault KIND [COUNT] [after SAMPLES]`): drop COUNT samples, insert COUNT
samples, alter COUNT samples, `flags F` (packet status flags 0-3; 2 sends
zero data, 3 zeroes the second half), `corrupt_header zero_handle|high_bits|
zero_length`, `odd_length` (the last byte goes). With `after` the fault waits
until that many samples have been delivered to the host on the link."""
import collections
import json
import os
import socket
import struct

from . import Handler
from .. import h4, hci

OP_DISCONNECT = 0x0406
OP_ADD_SCO_CONNECTION = 0x0407
OP_ACCEPT_CONNECTION_REQUEST = 0x0409
OP_SETUP_SYNC = 0x0428
OP_ACCEPT_SYNC = 0x0429
OP_READ_VOICE_SETTING = 0x0C25
OP_WRITE_VOICE_SETTING = 0x0C26
OP_VENDOR_SCO_ROUTING = 0xFC1C

EV_CONNECTION_COMPLETE = 0x03
EV_DISCONNECTION_COMPLETE = 0x05
EV_SYNC_CONNECTION_COMPLETE = 0x2C

DEFAULT_VOICE_SETTING = 0x0060   # linear, 2's complement, 16-bit, CVSD
FIRST_SCO_HANDLE = 0x0300
CLASS_OF_DEVICE = 0x200404       # audio
AIR_MODE_OF_CODING = {0: 2, 1: 0, 2: 1, 3: 3}   # voice setting air coding -> air mode
INSERTED_SAMPLE = 0x2468
OUTBOX_LIMIT = 20000             # messages held for a far end that is not reading
OUTBOX_RETRY_S = 0.001


# --- G.711, on 16-bit samples -------------------------------------------------
SEG_END = (0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF)


def _segment(v):
    for i, end in enumerate(SEG_END):
        if v <= end:
            return i
    return 8


def linear_to_alaw(v):
    if v >= 0:
        mask = 0xD5
    else:
        mask = 0x55
        v = max(0, -v - 8)    # -1 to -7 are the smallest negative level, as -8
    seg = _segment(v)
    if seg >= 8:
        return 0x7F ^ mask
    shift = 4 if seg < 2 else seg + 3
    return ((seg << 4) | ((v >> shift) & 0xF)) ^ mask


def linear_to_ulaw(v):
    if v < 0:
        v = 0x84 - v
        mask = 0x7F
    else:
        v += 0x84
        mask = 0xFF
    seg = _segment(v)
    if seg >= 8:
        return 0x7F ^ mask
    return ((seg << 4) | ((v >> (seg + 3)) & 0xF)) ^ mask


def alaw_to_linear(a):
    a ^= 0x55
    t = (a & 0xF) << 4
    seg = (a >> 4) & 7
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t = (t + 0x108) << (seg - 1)
    return t if a & 0x80 else -t


def ulaw_to_linear(u):
    u = ~u & 0xFF
    t = (((u & 0xF) << 3) + 0x84) << ((u >> 4) & 7)
    return 0x84 - t if u & 0x80 else t - 0x84


class Coding:
    """The host side of a voice setting: how samples stand in the packets."""

    def __init__(self, voice_setting):
        self.voice_setting = voice_setting
        self.input_coding = (voice_setting >> 8) & 3
        self.sixteen = bool(voice_setting & 0x20)
        self.air = voice_setting & 3

    @property
    def bytes_per_sample(self):
        return 2 if self.input_coding == 0 and self.sixteen else 1

    def to_linear(self, data):
        if self.input_coding == 1:
            return [ulaw_to_linear(b) for b in data]
        if self.input_coding == 2:
            return [alaw_to_linear(b) for b in data]
        if self.sixteen:
            return list(struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2]))
        return [((b ^ 0x80) - 0x80) << 8 for b in data]

    def from_linear(self, samples):
        if self.input_coding == 1:
            return bytes(linear_to_ulaw(v) for v in samples)
        if self.input_coding == 2:
            return bytes(linear_to_alaw(v) for v in samples)
        if self.sixteen:
            return struct.pack("<%dh" % len(samples), *(max(-32768, min(32767, v)) for v in samples))
        return bytes(((v >> 8) & 0xFF) for v in samples)

    def over_the_air(self, samples):
        """The linear samples as the air coding leaves them."""
        if self.air == 1:
            return [ulaw_to_linear(linear_to_ulaw(v)) for v in samples]
        if self.air == 2:
            return [alaw_to_linear(linear_to_alaw(v)) for v in samples]
        return samples


class Link:
    def __init__(self, handle, peer, link_type, voice_setting):
        self.handle = handle
        self.peer = peer              # the far end's address, wire order
        self.link_type = link_type
        self.coding = Coding(voice_setting)
        self.delivered = 0            # samples delivered to the host


class SCO(Handler):
    name = "sco"

    def __init__(self, ctrl):
        super().__init__(ctrl)
        self.voice_setting = DEFAULT_VOICE_SETTING
        self.own_address = hci.bdaddr_bytes(ctrl.bdaddr)
        self.acl = {}          # ACL handle -> peer address
        self.links = {}        # SCO handle -> Link
        self.pending = {}      # peer address -> (link type, voice setting) asked by the peer
        self.asked = {}        # peer address -> (link type, voice setting) we asked for
        self.next_handle = FIRST_SCO_HANDLE
        self.routing = 1
        self.faults = []       # [kind, count, after, extra]
        self.sock = None
        self.outbox = collections.deque()   # messages waiting for room at the far end
        self.peer_path = ctrl.options.get("sco_peer")
        path = ctrl.options.get("sco_socket")
        if path:
            if os.path.exists(path):
                os.unlink(path)
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.sock.bind(path)
            self.sock.setblocking(False)

    # --- the far end ------------------------------------------------------

    def watch(self):
        return [(self.sock, self._peer_readable)] if self.sock else []

    def _to_peer(self, header, payload=b""):
        if not (self.sock and self.peer_path):
            self.ctrl.note("sco-no-peer", header.get("t", ""))
            return False
        message = json.dumps(header).encode() + b"\n" + payload
        if self.outbox:
            return self._queue(message)
        try:
            self.sock.sendto(message, self.peer_path)
        except BlockingIOError:
            # The far end's queue is full (it holds only a few datagrams) while
            # that simulator is not scheduled: the air link loses nothing
            # unless a fault asks for it, so wait for room.
            return self._queue(message)
        except OSError as error:
            self.ctrl.note("sco-peer-error", str(error))
            return False
        return True

    def _queue(self, message):
        if len(self.outbox) >= OUTBOX_LIMIT:
            self.ctrl.note("sco-peer-error", "far end not reading; message dropped")
            return False
        self.outbox.append(message)
        if len(self.outbox) == 1:
            self.ctrl.after(OUTBOX_RETRY_S, self._flush)
        return True

    def _flush(self):
        while self.outbox:
            try:
                self.sock.sendto(self.outbox[0], self.peer_path)
            except BlockingIOError:
                self.ctrl.after(OUTBOX_RETRY_S, self._flush)
                return
            except OSError as error:
                self.ctrl.note("sco-peer-error", str(error))
            self.outbox.popleft()

    def _peer_readable(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            head, _, payload = data.partition(b"\n")
            try:
                message = json.loads(head.decode())
            except ValueError:
                self.ctrl.note("sco-peer-garbage", head[:40].hex())
                continue
            self._peer_message(message, payload)

    def _peer_message(self, m, payload):
        kind = m.get("t")
        sender = bytes.fromhex(m.get("from", "00" * 6))
        if kind == "you_are":
            self.own_address = bytes.fromhex(m["address"])
        elif kind == "request":
            self.pending[sender] = (m["link_type"], m["voice_setting"])
            self.ctrl.note("sco", "request from %s link type %d" % (hci.bdaddr_text(sender), m["link_type"]))
            self.ctrl.send_event(hci.event(hci.EV_CONNECTION_REQUEST, sender + struct.pack(
                "<I", CLASS_OF_DEVICE)[:3] + bytes([m["link_type"]])))
        elif kind == "accepted":
            asked = self.asked.pop(sender, None)
            if asked is None:
                return
            self._connected(sender, asked[0], asked[1])
        elif kind == "disconnected":
            for link in list(self.links.values()):
                if link.peer == sender:
                    self._drop(link, m.get("reason", 0x13))
                    break
        elif kind == "sco":
            for link in self.links.values():
                if link.peer == sender:
                    if self.routing != 0:
                        samples = list(struct.unpack("<%dh" % (len(payload) // 2), payload))
                        self._deliver(link, link.coding.from_linear(samples))
                    return
            self.ctrl.note("sco-unknown-link", hci.bdaddr_text(sender))

    # --- links ------------------------------------------------------------

    def _complete_event(self, status, handle, peer, link_type, voice_setting):
        if link_type == 0:
            body = struct.pack("<BH", status, handle) + peer + bytes([0, 0])
            self.ctrl.send_event(hci.event(EV_CONNECTION_COMPLETE, body))
        else:
            air_mode = AIR_MODE_OF_CODING[voice_setting & 3]
            body = struct.pack("<BH", status, handle) + peer + struct.pack("<BBBHHB", link_type, 6, 4, 60, 60,
                                                                           air_mode)
            self.ctrl.send_event(hci.event(EV_SYNC_CONNECTION_COMPLETE, body))

    def _connected(self, peer, link_type, voice_setting):
        handle = self.next_handle
        self.next_handle += 1
        self.links[handle] = Link(handle, peer, link_type, voice_setting)
        self.ctrl.note("sco", "connected 0x%03x to %s link type %d voice 0x%04x" % (
            handle, hci.bdaddr_text(peer), link_type, voice_setting))
        self._complete_event(0, handle, peer, link_type, voice_setting)

    def _drop(self, link, reason):
        del self.links[link.handle]
        self.ctrl.note("sco", "disconnected 0x%03x" % link.handle)
        self.ctrl.send_event(hci.event(EV_DISCONNECTION_COMPLETE, struct.pack("<BHB", 0, link.handle, reason)))

    def _ask(self, opcode, acl_handle, link_type, voice_setting):
        peer = self.acl.get(acl_handle)
        self.ctrl.send_event(hci.command_status(opcode, 0 if peer else 0x02))
        if not peer:
            return
        self.asked[peer] = (link_type, voice_setting)
        if not self._to_peer({"t": "request", "from": self.own_address.hex(), "link_type": link_type,
                              "voice_setting": voice_setting}):
            self.asked.pop(peer, None)
            self._complete_event(0x04, 0, peer, link_type, voice_setting)   # page timeout

    def _accept(self, opcode, peer, voice_setting):
        asked = self.pending.pop(peer, None)
        if asked is None:
            return False
        link_type = asked[0]
        self.ctrl.send_event(hci.command_status(opcode, 0))
        self._to_peer({"t": "accepted", "from": self.own_address.hex()})
        self._connected(peer, link_type, voice_setting if voice_setting is not None else asked[1])
        return True

    # --- the host ---------------------------------------------------------

    def on_command(self, opcode, params, ptype):
        ctrl = self.ctrl
        if opcode == OP_WRITE_VOICE_SETTING and len(params) == 2:
            self.voice_setting = struct.unpack("<H", params)[0] & 0x3FF
            ctrl.command_complete(opcode, b"\x00")
            return True
        if opcode == OP_READ_VOICE_SETTING:
            ctrl.command_complete(opcode, struct.pack("<BH", 0, self.voice_setting))
            return True
        if opcode == OP_VENDOR_SCO_ROUTING and len(params) == 5:
            self.routing = params[0]
            ctrl.note("sco", "routing %d" % self.routing)
            ctrl.command_complete(opcode, b"\x00")
            return True
        if opcode == OP_ADD_SCO_CONNECTION and len(params) == 4:
            self._ask(opcode, struct.unpack_from("<H", params)[0] & 0x0FFF, 0, self.voice_setting)
            return True
        if opcode == OP_SETUP_SYNC and len(params) == 17:
            handle, voice = struct.unpack_from("<H", params)[0] & 0x0FFF, struct.unpack_from("<H", params, 12)[0]
            self._ask(opcode, handle, 2, voice & 0x3FF)
            return True
        if opcode == OP_ACCEPT_CONNECTION_REQUEST and len(params) == 7:
            return self._accept(opcode, params[:6], self.voice_setting)
        if opcode == OP_ACCEPT_SYNC and len(params) == 21:
            return self._accept(opcode, params[:6], struct.unpack_from("<H", params, 16)[0] & 0x3FF)
        if opcode == OP_DISCONNECT and len(params) == 3:
            link = self.links.get(struct.unpack_from("<H", params)[0] & 0x0FFF)
            if link is None:
                return False
            ctrl.send_event(hci.command_status(opcode, 0))
            self._to_peer({"t": "disconnected", "from": self.own_address.hex(), "reason": params[2]})
            self._drop(link, 0x16)
            return True
        if opcode == hci.OP_RESET:
            self.links.clear()
            self.pending.clear()
            self.asked.clear()
            self.voice_setting = DEFAULT_VOICE_SETTING
            self.routing = 1
        return False

    def _loopback(self):
        for handler in self.ctrl.handlers:
            if handler.name == "standard":
                return getattr(handler, "loopback", 0) == 1
        return False

    def on_sco(self, packet):
        word, length = struct.unpack_from("<HB", packet, 1)
        handle = word & 0x0FFF
        data = bytes(packet[4:4 + length])
        if self._loopback():
            link = self.links.get(handle) or Link(handle, b"\x00" * 6, 0, self.voice_setting)
            self.links.setdefault(handle, link)
            self._deliver(link, data)
            return True
        link = self.links.get(handle)
        if link is None:
            self.ctrl.note("sco-unknown-handle", "0x%03x" % handle)
            return True
        if self.routing == 0:
            return True       # PCM: the transport carries no SCO data
        samples = link.coding.over_the_air(link.coding.to_linear(data))
        self._to_peer({"t": "sco", "from": self.own_address.hex()},
                      struct.pack("<%dh" % len(samples), *samples))
        return True

    def _deliver(self, link, data):
        width = link.coding.bytes_per_sample
        handle_word = link.handle
        samples = len(data) // width
        for fault in list(self.faults):
            kind, count, after, extra = fault
            if link.delivered < after:
                continue
            self.faults.remove(fault)
            self.ctrl.note("fault", "sco %s %d at %d" % (kind, count, link.delivered))
            if kind == "drop":
                data = data[count * width:]
            elif kind == "insert":
                filler = link.coding.from_linear([INSERTED_SAMPLE + 97 * i for i in range(count)])
                data = data[:width] + filler + data[width:]
            elif kind == "alter":
                values = link.coding.to_linear(data)
                for i in range(min(count, len(values))):
                    values[i] = values[i] + 0x3000 if values[i] < 0 else values[i] - 0x3000
                data = link.coding.from_linear(values)
            elif kind == "flags":
                handle_word |= (count & 3) << 12
                if count == 2:
                    data = bytes(len(data))
                elif count == 3:
                    half = len(data) // 2 // 2 * 2
                    data = data[:half] + bytes(len(data) - half)
            elif kind == "corrupt_header":
                if extra == "zero_handle":
                    handle_word = 0
                elif extra == "high_bits":
                    handle_word |= 0x4000
                else:
                    data = b""
            elif kind == "odd_length":
                data = data[:-1]
        link.delivered += samples
        if len(data) > 255:
            data = data[:255]
        self.ctrl.send_host(h4.SCO, struct.pack("<HB", handle_word, len(data)) + data)

    # --- upstream (the emulator's ACL links and address) ------------------

    def on_upstream(self, packet):
        if len(packet) >= 14 and packet[0] == h4.EVT and packet[1] == EV_CONNECTION_COMPLETE and packet[3] == 0 \
                and packet[12] == 1:
            peer = bytes(packet[6:12])
            self.acl[struct.unpack_from("<H", packet, 4)[0] & 0x0FFF] = peer
            # The emulator gives each controller its own address; the far
            # end learns its own from us, as our link names it.
            if self.sock and self.peer_path:
                self._to_peer({"t": "you_are", "address": peer.hex()})
        elif len(packet) >= 13 and packet[0] == h4.EVT and packet[1] == hci.EV_COMMAND_COMPLETE and \
                struct.unpack_from("<H", packet, 4)[0] == hci.OP_READ_BD_ADDR and packet[6] == 0:
            self.own_address = bytes(packet[7:13])
        return False

    def named_events(self):
        def fault(args):
            if not args:
                raise ValueError("sco_fault drop|insert|alter COUNT | flags F | corrupt_header HOW | odd_length"
                                 " [after SAMPLES]")
            kind, rest = args[0], list(args[1:])
            after = 0
            if "after" in rest:
                i = rest.index("after")
                after = int(rest[i + 1], 0)
                del rest[i:i + 2]
            count, extra = 1, None
            if kind in ("drop", "insert", "alter", "flags"):
                count = int(rest[0], 0) if rest else 1
                if kind == "flags" and not 0 <= count <= 3:
                    raise ValueError("packet status flags are 0 to 3")
            elif kind == "corrupt_header":
                extra = rest[0] if rest else "zero_handle"
                if extra not in ("zero_handle", "high_bits", "zero_length"):
                    raise ValueError("corrupt_header zero_handle|high_bits|zero_length")
            elif kind != "odd_length":
                raise ValueError("unknown SCO fault %s" % kind)
            self.faults.append([kind, count, after, extra])

        return {"sco_fault": fault}
