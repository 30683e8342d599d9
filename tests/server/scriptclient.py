#!/usr/bin/env python3
"""An independent script client: speaks the server's frame format with
nothing but struct and socket, and checks the answers.

Usage: scriptclient.py PORT [TRANSPORT]
       scriptclient.py PORT TRANSPORT --drain COUNT

Without TRANSPORT only the framing checks run. With it (a serial transport
joined to an emulated controller) the client also opens it, sets HCI, sends
Reset by name, collects the Command Complete event and closes it.
With --drain the client opens the transport and sets HCI, then waits for a
line on its standard input (the controller sends its packets meanwhile) and
collects COUNT ACL packets with one 'wevt' at a time, as a script that
handles each event before it asks for the next does.
Prints one line per check and exits 0 when every check passed.
"""
import socket
import struct
import sys

# Element types of an item.
T_UI32 = b"UI32"
T_UI8 = b"_UI8"
T_I32 = b"_I32"
T_BOOL = b"BOOL"
T_STR = b"_STR"
T_BYTES = b"BY[]"
FIXED = {T_UI32: 4, T_UI8: 1, T_I32: 4, T_BOOL: 1, b"UI16": 2}


def fourcc(text):
    """A four-character code as the u32 whose top byte is the first character."""
    return struct.unpack(">I", text.encode() if isinstance(text, str) else text)[0]


def code_text(value):
    return struct.pack(">I", value).decode("latin-1")


class Container:
    """Items in order: (name, type, [elements])."""

    def __init__(self):
        self.items = []

    def add(self, name, kind, value):
        for item in self.items:
            if item[0] == name and item[1] == kind:
                item[2].append(value)
                return self
        self.items.append((name, kind, [value]))
        return self

    def get(self, name, kind):
        for item in self.items:
            if item[0] == name and item[1] == kind:
                return item[2]
        return []

    def first(self, name, kind, default=None):
        values = self.get(name, kind)
        return values[0] if values else default

    def param(self, name, value):
        """A named parameter: a text, an int, or both (text, int)."""
        flags = 0
        text = value_int = None
        if isinstance(value, tuple):
            text, value_int = value
        elif isinstance(value, int):
            value_int = value
        else:
            text = value
        if text is not None:
            flags |= 1
        if value_int is not None:
            flags |= 2
        self.add("pnam", T_STR, name)
        self.add("pvty", T_UI8, flags)
        if text is not None:
            self.add("pvst", T_STR, text)
        if value_int is not None:
            self.add("pvin", T_UI32, value_int & 0xFFFFFFFF)
        return self

    def params(self):
        """The named parameters as a dict of name -> (text or None, int or None)."""
        names = self.get("pnam", T_STR)
        flags = self.get("pvty", T_UI8)
        texts = iter(self.get("pvst", T_STR))
        ints = iter(self.get("pvin", T_UI32))
        out = {}
        order = []
        for name, flag in zip(names, flags):
            text = next(texts) if flag & 1 else None
            value = next(ints) if flag & 2 else None
            if name not in out:
                out[name] = (text, value)
            order.append(name)
        return out, order

    def encode(self):
        out = b""
        for name, kind, values in self.items:
            if kind in FIXED:
                size = FIXED[kind]
                fmt = {4: "<I", 2: "<H", 1: "<B"}[size]
                if kind == T_I32:
                    fmt = "<i"
                data = b"".join(struct.pack(fmt, v) for v in values)
                element_size = size
            else:
                parts = []
                for v in values:
                    raw = (v.encode() + b"\0") if kind == T_STR else bytes(v)
                    parts.append(struct.pack("<I", len(raw)) + raw)
                data = b"".join(parts)
                element_size = 0
            out += struct.pack("<IIIII", fourcc(name), fourcc(kind), len(values), len(data), element_size) + data
        return out

    @staticmethod
    def decode(data):
        c = Container()
        at = 0
        while at + 20 <= len(data):
            name, kind, count, size, element_size = struct.unpack_from("<IIIII", data, at)
            at += 20
            body = data[at : at + size]
            at += size
            kind_b = struct.pack(">I", kind)
            name_t = code_text(name)
            values = []
            if element_size:
                fmt = {4: "<I", 2: "<H", 1: "<B"}[element_size]
                if kind_b == T_I32:
                    fmt = "<i"
                for i in range(count):
                    values.append(struct.unpack_from(fmt, body, i * element_size)[0])
            else:
                p = 0
                for i in range(count):
                    (n,) = struct.unpack_from("<I", body, p)
                    raw = body[p + 4 : p + 4 + n]
                    p += 4 + n
                    values.append(raw[:-1].decode("latin-1") if kind_b == T_STR else raw)
            c.items.append((name_t, kind_b, values))
        return c


def request(code, token, **items):
    c = Container().add("cmd_", T_UI32, fourcc(code)).add("tokn", T_UI32, token)
    for key, (kind, value) in items.items():
        c.add(key, kind, value)
    return c


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)

    def send_bytes(self, data):
        self.sock.sendall(data)

    def frame(self, container):
        body = container.encode()
        return struct.pack("<I", len(body)) + body

    def send(self, container):
        self.send_bytes(self.frame(container))

    def read_exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("connection closed")
            data += chunk
        return data

    def receive(self):
        (size,) = struct.unpack("<I", self.read_exactly(4))
        return Container.decode(self.read_exactly(size))

    def call(self, container):
        self.send(container)
        return self.receive()


failures = 0


def check(label, condition, detail=""):
    global failures
    print(("ok   " if condition else "FAIL ") + label + ("" if condition else "  " + str(detail)))
    if not condition:
        failures += 1


def status(reply):
    return reply.first("stat", T_I32, 0) & 0xFFFFFFFF


def framing_checks(port):
    c = Client(port)
    # 'vers' one byte at a time.
    for b in c.frame(request("vers", 11)):
        c.send_bytes(bytes([b]))
    r = c.receive()
    check("vers answered when sent byte by byte", status(r) == 0 and r.first("tokn", T_UI32) == 11, r.items)
    version = r.first("text", T_STR)
    check("vers carries the version text", bool(version) and version[0].isdigit(), version)
    # Two requests in one send: answered in order with their own tokens.
    c.send_bytes(c.frame(request("vers", 21)) + c.frame(request("vers", 22)))
    tokens = [c.receive().first("tokn", T_UI32), c.receive().first("tokn", T_UI32)]
    check("two requests in one send answered in order", tokens == [21, 22], tokens)
    # An empty frame: "Invalid command" without 'cmdR'.
    c.send_bytes(struct.pack("<I", 0))
    r = c.receive()
    check("empty frame refused", status(r) == 0xE0010074 and not r.get("cmdR", T_UI32), r.items)
    # A malformed frame: answered as the empty frame is, and the connection stays.
    bad = struct.pack("<IIIII", fourcc("cmd_"), fourcc("UI32"), 1, 255, 4)
    c.send_bytes(struct.pack("<I", len(bad)) + bad)
    r = c.receive()
    check("malformed frame refused", status(r) == 0xE0010074 and not r.get("cmdR", T_UI32), r.items)
    r = c.call(request("vers", 31))
    check("connection kept after it", r.first("tokn", T_UI32) == 31, r.items)
    # 'wevt' for any transport, nothing queued, no wait.
    r = c.call(request("wevt", 41, tran=(T_STR, "any"), tout=(T_I32, 0)))
    params, _ = r.params()
    check("wevt with tout 0 times out", status(r) == 0xE0010041 and params.get("event", (None,))[0] == "timeout",
          r.items)
    return c


def transport_checks(c, transport):
    r = c.call(request("open", 51, tran=(T_STR, transport)))
    check("open " + transport, status(r) == 0, hex(status(r)))
    r = c.call(request("setP", 52, tran=(T_STR, transport), prot=(T_STR, "HCI")))
    check("setP HCI", status(r) == 0, hex(status(r)))
    r = c.call(request("hcmd", 53, tran=(T_STR, transport)).param("opcode", "Reset"))
    check("hcmd Reset answered when written", status(r) == 0 and r.first("cmdR", T_UI32) == fourcc("hcmd"),
          hex(status(r)))
    r = c.call(request("wevt", 54, tran=(T_STR, transport), tout=(T_I32, 5000)))
    params, order = r.params()
    check("wevt gives Command Complete", params.get("event", (None,))[0] == "Command Complete", r.items)
    check("with its opcode", params.get("Command_Opcode", (None, None))[1] == 0x0C03, params)
    check("with its status", params.get("Status", (None, None))[1] == 0, params)
    check("with transport and timestamp last", order[-2:] == ["transport", "timestamp"]
          and params["transport"][0] == transport and bool(params["timestamp"][0]), order)
    r = c.call(request("wevt", 55, tran=(T_STR, "any"), tout=(T_I32, 0)))
    check("then nothing is queued", status(r) == 0xE0010041, hex(status(r)))
    r = c.call(request("clos", 56, tran=(T_STR, transport)))
    check("clos completes after the close", status(r) == 0, hex(status(r)))


def drain_checks(port, transport, count):
    c = Client(port)
    r = c.call(request("open", 61, tran=(T_STR, transport)))
    check("open " + transport, status(r) == 0, hex(status(r)))
    r = c.call(request("setP", 62, tran=(T_STR, transport), prot=(T_STR, "HCI")))
    check("setP HCI", status(r) == 0, hex(status(r)))
    print("ready", flush=True)
    sys.stdin.readline()
    received = 0
    refused = 0
    last = None
    while received < count:
        r = c.call(request("wevt", 63, tran=(T_STR, transport), tout=(T_I32, 5000)))
        params, _ = r.params()
        last = (hex(status(r)), params.get("event", (None,))[0])
        if status(r) == 0xE0010044:
            refused += 1
            if refused >= 100:
                break
            continue
        if status(r) != 0 or params.get("event", (None,))[0] != "acl":
            break
        received += 1
    check("every ACL packet collected one 'wevt' at a time", received == count,
          "%d of %d, %d refusals, last reply %s" % (received, count, refused, last))
    check("no 'wevt' refused", refused == 0, refused)
    r = c.call(request("wevt", 64, tran=(T_STR, transport), tout=(T_I32, 0)))
    check("then nothing is queued", status(r) == 0xE0010041, hex(status(r)))
    r = c.call(request("clos", 65, tran=(T_STR, transport)))
    check("clos", status(r) == 0, hex(status(r)))


def main():
    port = int(sys.argv[1])
    if len(sys.argv) > 4 and sys.argv[3] == "--drain":
        drain_checks(port, sys.argv[2], int(sys.argv[4]))
        return 1 if failures else 0
    c = framing_checks(port)
    if len(sys.argv) > 2:
        transport_checks(c, sys.argv[2])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
