#!/usr/bin/python3
"""A small Bluetooth host of our own for tests: one emulator controller (H4
over the emulator's socket), ACL links, and L2CAP in basic mode written from
the protocol's rules, independent of the program's engine.

It turns page and inquiry scan on, accepts incoming ACL connections and can
create them, answers and sends signalling (connection, configuration,
disconnection, echo, information), accepts the services registered in
SERVICES (HID control 0x0011 and interrupt 0x0013, the update PSMs 0xF20F and
0xF30D) and journals what it receives.

Later roles (HID device, update target) subclass Service and register it for
their PSM with register_service(); a service sees its channel's opening,
closing and data.

Command line:
    l2cappeer.py --btvirt SOCKET [--control SOCKET] [--journal FILE]
                 [--mtu N] [--refuse PSM]...

It prints "ready <BD_ADDR>" (12 hex digits, most significant first) once its
controller is set up. The control socket takes one JSON object per line and
answers each with one JSON line (see Peer.control for the operations).
"""

import argparse
import json
import os
import selectors
import socket
import struct
import sys
import time

H4_COMMAND, H4_ACL, H4_EVENT = 1, 2, 4
SIGNALLING_CID = 0x0001

# Signalling command codes.
REJECT, CONN_REQ, CONN_RSP, CONF_REQ, CONF_RSP, DISC_REQ, DISC_RSP = 1, 2, 3, 4, 5, 6, 7
ECHO_REQ, ECHO_RSP, INFO_REQ, INFO_RSP = 8, 9, 10, 11


class Service:
    """What a PSM does with its channels; the plain service takes data and
    journals it."""

    def __init__(self, peer, psm):
        self.peer = peer
        self.psm = psm

    def opened(self, channel):
        pass

    def closed(self, channel):
        pass

    def data(self, channel, payload):
        pass


SERVICES = {}


def register_service(psm, factory):
    SERVICES[psm] = factory


for _psm in (0x0011, 0x0013, 0xF20F, 0xF30D):
    register_service(_psm, Service)


class Channel:
    def __init__(self, handle, psm, local_cid, remote_cid=0, outgoing=False):
        self.handle = handle
        self.psm = psm
        self.local_cid = local_cid
        self.remote_cid = remote_cid
        self.outgoing = outgoing
        self.state = "connecting" if outgoing else "config"
        self.our_config_done = False  # our request was accepted
        self.their_config_done = False  # we accepted theirs
        self.remote_mtu = 672
        self.service = None

    def describe(self):
        return {"handle": self.handle, "psm": self.psm, "local_cid": self.local_cid,
                "remote_cid": self.remote_cid, "state": self.state, "remote_mtu": self.remote_mtu}


class Peer:
    def __init__(self, btvirt_path, journal_path=None, mtu=1020, refused=()):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(btvirt_path)
        self.inbuf = b""
        self.journal = []
        self.journal_file = open(journal_path, "a") if journal_path else None
        self.mtu = mtu
        self.refused = set(refused)
        self.bd_addr = None  # 6 bytes, least significant first
        self.acl_size, self.credits = 0, 0
        self.acl_queue = []
        self.commands = []  # (opcode, params) waiting for the controller
        self.command_credit = 1
        self.links = {}  # handle -> {"bd_addr": bytes, "rx": bytearray}
        self.channels = {}  # local cid -> Channel
        self.next_cid = 0x0040
        self.next_identifier = 1
        self.pending = {}  # identifier -> local cid (our requests)
        self.rx_data_bytes = 0  # payload bytes received on channels and raw
        self.rx_data_packets = 0
        self.quiet = False  # no journal entries for ACL packets and data

    # ---- journal ---------------------------------------------------------
    def note(self, kind, **fields):
        entry = {"n": len(self.journal), "t": round(time.time(), 3), "kind": kind}
        entry.update(fields)
        self.journal.append(entry)
        if self.journal_file:
            self.journal_file.write(json.dumps(entry) + "\n")
            self.journal_file.flush()

    # ---- HCI ----------------------------------------------------------------
    def write(self, data):
        # The emulator takes one packet per write.
        self.sock.sendall(data)

    def command(self, ogf, ocf, params=b""):
        self.commands.append((ogf << 10 | ocf, params))
        self.pump_commands()

    def pump_commands(self):
        while self.commands and self.command_credit > 0:
            opcode, params = self.commands.pop(0)
            self.command_credit -= 1
            self.write(struct.pack("<BHB", H4_COMMAND, opcode, len(params)) + params)

    def send_acl(self, handle, l2cap_packet):
        """One L2CAP packet, cut to the controller's buffer size."""
        size = self.acl_size or 192
        first = True
        for at in range(0, max(len(l2cap_packet), 1), size):
            part = l2cap_packet[at:at + size]
            self.queue_fragment(handle, 0x2 if first else 0x1, part)
            first = False

    def queue_fragment(self, handle, boundary, data):
        header = struct.pack("<BHH", H4_ACL, (handle & 0x0FFF) | (boundary << 12), len(data))
        self.acl_queue.append(header + data)
        self.pump_acl()

    def pump_acl(self):
        while self.acl_queue and self.credits > 0:
            self.credits -= 1
            self.write(self.acl_queue.pop(0))

    def setup(self):
        self.command(0x03, 0x0003)  # Reset
        self.command(0x04, 0x0005)  # Read_Buffer_Size
        self.command(0x04, 0x0009)  # Read_BD_ADDR
        self.command(0x03, 0x001A, b"\x03")  # Write_Scan_Enable: inquiry and page
        deadline = time.time() + 5
        while (self.bd_addr is None or self.acl_size == 0 or self.commands) and time.time() < deadline:
            self.read_controller(0.2)
        if self.bd_addr is None:
            raise RuntimeError("the controller did not give its address")

    def read_controller(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return
        finally:
            self.sock.settimeout(None)
        if not data:
            raise EOFError("the emulator closed the connection")
        self.feed(data)

    def feed(self, data):
        self.inbuf += data
        while self.inbuf:
            kind = self.inbuf[0]
            if kind == H4_EVENT:
                if len(self.inbuf) < 3 or len(self.inbuf) < 3 + self.inbuf[2]:
                    return
                length = 3 + self.inbuf[2]
                packet, self.inbuf = self.inbuf[1:length], self.inbuf[length:]
                self.event(packet[0], packet[2:])
            elif kind == H4_ACL:
                if len(self.inbuf) < 5:
                    return
                size = struct.unpack_from("<H", self.inbuf, 3)[0]
                if len(self.inbuf) < 5 + size:
                    return
                packet, self.inbuf = self.inbuf[1:5 + size], self.inbuf[5 + size:]
                self.acl(packet)
            else:
                # Nothing else is expected from the controller; the rest of
                # this read cannot be framed.
                self.note("unframed", hex=self.inbuf.hex())
                self.inbuf = b""

    def event(self, code, params):
        if code == 0x0E:  # Command Complete
            self.command_credit = max(params[0], 1)
            opcode = struct.unpack_from("<H", params, 1)[0]
            ret = params[3:]
            if opcode == 0x1009 and ret and ret[0] == 0:
                self.bd_addr = bytes(ret[1:7])
            elif opcode == 0x1005 and ret and ret[0] == 0:
                self.acl_size, _, self.credits, _ = struct.unpack_from("<HBHH", ret, 1)
            self.pump_commands()
        elif code == 0x0F:  # Command Status
            self.command_credit = max(params[1], 1)
            if params[0] != 0:
                self.note("command_status", status=params[0], opcode=struct.unpack_from("<H", params, 2)[0])
            self.pump_commands()
        elif code == 0x04:  # Connection Request
            bd_addr, link_type = params[0:6], params[9]
            self.note("connection_request", bd_addr=addr_text(bd_addr), link_type=link_type)
            if link_type == 1:
                self.command(0x01, 0x0009, bd_addr + b"\x01")  # Accept, stay slave
        elif code == 0x03:  # Connection Complete
            status, handle = params[0], struct.unpack_from("<H", params, 1)[0]
            bd_addr = params[3:9]
            self.note("connection_complete", status=status, handle=handle, bd_addr=addr_text(bd_addr))
            if status == 0:
                self.links[handle] = {"bd_addr": bytes(bd_addr), "rx": bytearray()}
                for channel in list(self.channels.values()):
                    if channel.state == "wait_link" and channel.handle == -1:
                        channel.handle = handle
                        self.send_connect(channel)
        elif code == 0x05:  # Disconnection Complete
            handle = struct.unpack_from("<H", params, 1)[0]
            self.note("disconnection_complete", handle=handle, reason=params[3])
            self.links.pop(handle, None)
            for cid in [c for c, ch in self.channels.items() if ch.handle == handle]:
                self.close(self.channels[cid])
        elif code == 0x13:  # Number Of Completed Packets
            count = params[0]
            for i in range(count):
                self.credits += struct.unpack_from("<H", params, 1 + 4 * i + 2)[0]
            self.pump_acl()

    # ---- L2CAP ------------------------------------------------------------------
    def acl(self, packet):
        handle_word, size = struct.unpack_from("<HH", packet)
        handle, boundary = handle_word & 0x0FFF, (handle_word >> 12) & 3
        data = packet[4:4 + size]
        link = self.links.setdefault(handle, {"bd_addr": b"\0" * 6, "rx": bytearray()})
        if not self.quiet:
            self.note("acl", handle=handle, pb=boundary, size=len(data))
        if boundary == 2 or boundary == 0:
            if link["rx"]:
                self.note("incomplete", handle=handle, size=len(link["rx"]))
            link["rx"] = bytearray(data)
        elif boundary == 1:
            if not link["rx"]:
                self.note("orphan_continuation", handle=handle, size=len(data))
                return
            link["rx"] += data
        rx = link["rx"]
        if len(rx) < 4:
            return
        length, cid = struct.unpack_from("<HH", rx)
        if len(rx) < length + 4:
            return
        if len(rx) > length + 4:
            self.note("overlong", handle=handle, declared=length, size=len(rx) - 4)
        payload = bytes(rx[4:4 + length])
        link["rx"] = bytearray()
        if cid == SIGNALLING_CID:
            self.signalling(handle, payload)
        else:
            self.data(handle, cid, payload)

    def l2cap_send(self, handle, cid, payload):
        self.send_acl(handle, struct.pack("<HH", len(payload), cid) + payload)

    def signal(self, handle, code, identifier, data):
        self.l2cap_send(handle, SIGNALLING_CID, struct.pack("<BBH", code, identifier, len(data)) + data)

    def new_identifier(self):
        identifier = self.next_identifier
        self.next_identifier = self.next_identifier % 255 + 1
        return identifier

    def new_cid(self):
        cid = self.next_cid
        self.next_cid += 1
        return cid

    def signalling(self, handle, payload):
        at = 0
        while len(payload) - at >= 4:
            code, identifier, length = struct.unpack_from("<BBH", payload, at)
            data = payload[at + 4:at + 4 + length]
            self.note("signal", handle=handle, code=code, identifier=identifier, hex=data.hex())
            if len(data) < length:
                self.note("signal_truncated", handle=handle, code=code)
                return
            self.command_received(handle, code, identifier, data)
            at += 4 + length

    def command_received(self, handle, code, identifier, data):
        if code == CONN_REQ and len(data) >= 4:
            psm, source = struct.unpack_from("<HH", data)
            if psm in SERVICES and psm not in self.refused:
                channel = Channel(handle, psm, self.new_cid(), source)
                self.channels[channel.local_cid] = channel
                self.signal(handle, CONN_RSP, identifier, struct.pack("<HHHH", channel.local_cid, source, 0, 0))
                self.send_config(channel)
            else:
                self.signal(handle, CONN_RSP, identifier, struct.pack("<HHHH", 0, source, 2, 0))
        elif code == CONN_RSP and len(data) >= 8:
            destination, source, result, _ = struct.unpack_from("<HHHH", data)
            channel = self.channels.get(source)
            if channel is None or channel.state != "connecting":
                return
            if result == 0:
                channel.remote_cid = destination
                channel.state = "config"
                self.send_config(channel)
            elif result != 1:
                self.note("refused", psm=channel.psm, result=result)
                self.close(channel)
        elif code == CONF_REQ and len(data) >= 4:
            destination, flags = struct.unpack_from("<HH", data)
            channel = self.channels.get(destination)
            if channel is None:
                self.signal(handle, REJECT, identifier, struct.pack("<HHH", 2, destination, 0))
                return
            result, reply = 0, b""
            options = data[4:]
            at = 0
            while at + 2 <= len(options):
                kind, size = options[at], options[at + 1]
                value = options[at + 2:at + 2 + size]
                if kind & 0x7F == 1 and size == 2:
                    channel.remote_mtu = struct.unpack("<H", value)[0]
                    if channel.remote_mtu < 48:
                        result = 1
                        reply += struct.pack("<BBH", 1, 2, 48)
                elif kind & 0x80 == 0 and kind not in (2, 3):
                    result = 3
                    reply += options[at:at + 2 + size]
                at += 2 + size
            self.signal(handle, CONF_RSP, identifier, struct.pack("<HHH", channel.remote_cid, flags, result) + reply)
            if result == 0 and flags == 0:
                channel.their_config_done = True
                self.check_open(channel)
        elif code == CONF_RSP and len(data) >= 6:
            source, _, result = struct.unpack_from("<HHH", data)
            channel = self.channels.get(source)
            if channel is None:
                return
            if result == 0:
                channel.our_config_done = True
                self.check_open(channel)
            else:
                self.note("config_refused", psm=channel.psm, result=result, hex=data[6:].hex())
        elif code == DISC_REQ and len(data) >= 4:
            destination, source = struct.unpack_from("<HH", data)
            channel = self.channels.get(destination)
            if channel is None:
                return
            self.signal(handle, DISC_RSP, identifier, struct.pack("<HH", destination, source))
            self.close(channel)
        elif code == DISC_RSP and len(data) >= 4:
            destination, source = struct.unpack_from("<HH", data)
            channel = self.channels.get(source)
            if channel is not None:
                self.close(channel)
        elif code == ECHO_REQ:
            self.signal(handle, ECHO_RSP, identifier, b"")
        elif code == INFO_REQ and len(data) >= 2:
            self.signal(handle, INFO_RSP, identifier, data[0:2] + struct.pack("<H", 1))
        elif code in (REJECT, ECHO_RSP, INFO_RSP):
            pass
        elif code > INFO_RSP or code == 0:
            self.signal(handle, REJECT, identifier, struct.pack("<H", 0))

    def send_config(self, channel):
        identifier = self.new_identifier()
        self.pending[identifier] = channel.local_cid
        self.signal(channel.handle, CONF_REQ, identifier,
                    struct.pack("<HHBBH", channel.remote_cid, 0, 1, 2, self.mtu))

    def send_connect(self, channel):
        channel.state = "connecting"
        self.signal(channel.handle, CONN_REQ, self.new_identifier(), struct.pack("<HH", channel.psm, channel.local_cid))

    def check_open(self, channel):
        if channel.state != "open" and channel.our_config_done and channel.their_config_done:
            channel.state = "open"
            channel.service = SERVICES[channel.psm](self, channel.psm)
            self.note("channel_open", **channel.describe())
            channel.service.opened(channel)

    def close(self, channel):
        self.channels.pop(channel.local_cid, None)
        if channel.state == "open" and channel.service:
            channel.service.closed(channel)
        channel.state = "closed"
        self.note("channel_closed", **channel.describe())

    def data(self, handle, cid, payload):
        channel = self.channels.get(cid)
        self.rx_data_bytes += len(payload)
        self.rx_data_packets += 1
        if self.quiet:
            if channel and channel.state == "open":
                channel.service.data(channel, payload)
            return
        self.note("data", handle=handle, cid=cid, psm=channel.psm if channel else 0, size=len(payload),
                  hex=payload.hex() if len(payload) <= 64 else payload[:64].hex(),
                  sum=sum(payload) & 0xFFFFFFFF)
        if channel and channel.state == "open":
            channel.service.data(channel, payload)

    def find_channel(self, psm, state="open"):
        for channel in self.channels.values():
            if channel.psm == psm and (state is None or channel.state == state):
                return channel
        return None

    # ---- control -----------------------------------------------------------------
    def control(self, request):
        """One control request: info, create_acl, open, send, send_raw_acl,
        send_signal, disconnect, journal."""
        op = request.get("op")
        if op == "info":
            return {"bd_addr": addr_text(self.bd_addr), "links": sorted(self.links),
                    "channels": [c.describe() for c in self.channels.values()],
                    "acl_size": self.acl_size, "credits": self.credits,
                    "rx_data_bytes": self.rx_data_bytes, "rx_data_packets": self.rx_data_packets}
        if op == "quiet":
            self.quiet = bool(request.get("on", True))
            return {"ok": True}
        if op == "create_acl":
            bd_addr = bytes.fromhex(request["bd_addr"])[::-1]
            self.command(0x01, 0x0005, bd_addr + struct.pack("<HBBHB", 0xCC18, 1, 0, 0, 1))
            return {"ok": True}
        if op == "open":
            psm = int(request["psm"])
            handle = int(request.get("handle", next(iter(self.links), -1)))
            channel = Channel(handle, psm, self.new_cid(), outgoing=True)
            self.channels[channel.local_cid] = channel
            if handle in self.links:
                self.send_connect(channel)
            else:
                channel.state = "wait_link"
                channel.handle = -1
                if "bd_addr" in request:
                    self.control({"op": "create_acl", "bd_addr": request["bd_addr"]})
            return {"ok": True, "local_cid": channel.local_cid}
        if op == "send":
            channel = self.find_channel(int(request["psm"]))
            if channel is None:
                return {"ok": False, "error": "no open channel"}
            if "hex" in request:
                payload = bytes.fromhex(request["hex"])
            else:
                size = int(request["size"])
                payload = bytes((i * 7 + int(request.get("seed", 0))) & 0xFF for i in range(size))
            self.l2cap_send(channel.handle, channel.remote_cid, payload)
            return {"ok": True, "size": len(payload), "sum": sum(payload) & 0xFFFFFFFF}
        if op == "send_raw_acl":
            handle = int(request.get("handle", next(iter(self.links), 0)))
            self.queue_fragment(handle, int(request["pb"]), bytes.fromhex(request["hex"]))
            return {"ok": True}
        if op == "send_signal":
            handle = int(request.get("handle", next(iter(self.links), 0)))
            cid = int(request.get("cid", SIGNALLING_CID))
            payload = bytes.fromhex(request["hex"])
            if "local_cid_of_psm" in request:
                channel = self.find_channel(int(request["local_cid_of_psm"]), None)
                payload = payload.replace(b"\xee\xee", struct.pack("<H", channel.remote_cid if channel else 0))
            self.l2cap_send(handle, cid, payload)
            return {"ok": True}
        if op == "disconnect":
            channel = self.find_channel(int(request["psm"]), None)
            if channel is None:
                return {"ok": False, "error": "no channel"}
            self.signal(channel.handle, DISC_REQ, self.new_identifier(),
                        struct.pack("<HH", channel.remote_cid, channel.local_cid))
            return {"ok": True}
        if op == "journal":
            since = int(request.get("since", 0))
            return {"entries": self.journal[since:]}
        return {"ok": False, "error": "unknown op"}


def addr_text(bd_addr):
    return bytes(bd_addr)[::-1].hex().upper() if bd_addr else ""


def serve(peer, control_path):
    selector = selectors.DefaultSelector()
    selector.register(peer.sock, selectors.EVENT_READ, "controller")
    listener = None
    if control_path:
        if os.path.exists(control_path):
            os.unlink(control_path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(control_path)
        listener.listen(4)
        selector.register(listener, selectors.EVENT_READ, "listener")
    buffers = {}
    while True:
        for key, _ in selector.select():
            if key.data == "controller":
                data = peer.sock.recv(65536)
                if not data:
                    return
                peer.feed(data)
            elif key.data == "listener":
                client, _ = listener.accept()
                buffers[client] = b""
                selector.register(client, selectors.EVENT_READ, "client")
            else:
                client = key.fileobj
                data = client.recv(65536)
                if not data:
                    selector.unregister(client)
                    buffers.pop(client, None)
                    client.close()
                    continue
                buffers[client] += data
                while b"\n" in buffers[client]:
                    line, buffers[client] = buffers[client].split(b"\n", 1)
                    try:
                        answer = peer.control(json.loads(line))
                    except Exception as error:  # a bad request answers, the peer goes on
                        answer = {"ok": False, "error": repr(error)}
                    client.sendall(json.dumps(answer).encode() + b"\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--btvirt", required=True)
    parser.add_argument("--control")
    parser.add_argument("--journal")
    parser.add_argument("--mtu", type=int, default=1020)
    parser.add_argument("--refuse", type=lambda v: int(v, 0), action="append", default=[])
    args = parser.parse_args()
    peer = Peer(args.btvirt, args.journal, args.mtu, args.refuse)
    peer.setup()
    print("ready " + addr_text(peer.bd_addr), flush=True)
    try:
        serve(peer, args.control)
    except (EOFError, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
