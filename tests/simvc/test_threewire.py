"""The simulator's Three-Wire UART link layer (--three-wire), with this test
as the host on the pty slave: the CRC against an independent formulation,
link establishment, reliable packets with acknowledgements, retransmission
of dropped frames, a spoiled CRC, and WAKEUP. The host side here frames by
hand from the wire rules; only the CRC oracle is shared with nothing."""
import random
import unittest

from simvctest import SimTestCase, hx, wait_until
from sim import threewire as tw


def reflected_crc(data):
    """CRC-16 with the reflected polynomial 0x8408 and initial value 0xFFFF,
    bit-reversed at the end: the same value as the link's CRC."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return int("{:016b}".format(crc)[::-1], 2)


def host_frame(ptype, payload, reliable=False, seq=0, ack=0, crc=False):
    b0 = (0x80 | seq if reliable else 0) | ack << 3 | (0x40 if crc else 0)
    b1 = ptype | (len(payload) & 0xF) << 4
    b2 = len(payload) >> 4
    body = bytes([b0, b1, b2, ~(b0 + b1 + b2) & 0xFF]) + payload
    if crc:
        value = reflected_crc(body)
        body += bytes([value >> 8, value & 0xFF])
    out = bytearray([0xC0])
    for byte in body:
        out += {0xC0: b"\xdb\xdc", 0xDB: b"\xdb\xdd", 0x11: b"\xdb\xde", 0x13: b"\xdb\xdf"}.get(byte, bytes([byte]))
    return bytes(out) + b"\xc0"


class HostSide:
    """Reads frames from the simulator and splits them into header fields."""

    def __init__(self, sim):
        self.sim = sim
        self.pending = b""

    def frame(self, limit=5.0):
        def one():
            self.pending += self.sim.read(1, 0.02)
            start = self.pending.find(b"\xc0")
            if start < 0:
                return None
            end = self.pending.find(b"\xc0", start + 1)
            if end < 0:
                return None
            body, self.pending = self.pending[start + 1:end], self.pending[end:]
            if not body:
                return None
            decoded = bytearray()
            i = 0
            while i < len(body):
                if body[i] == 0xDB:
                    decoded.append({0xDC: 0xC0, 0xDD: 0xDB, 0xDE: 0x11, 0xDF: 0x13}[body[i + 1]])
                    i += 2
                else:
                    decoded.append(body[i])
                    i += 1
            return bytes(decoded)
        body = wait_until(one, limit)
        if body is None:
            return None
        b0, b1, b2 = body[0], body[1], body[2]
        length = b1 >> 4 | b2 << 4
        fields = {"seq": b0 & 7, "ack": b0 >> 3 & 7, "crc": bool(b0 & 0x40), "reliable": bool(b0 & 0x80),
                  "type": b1 & 0xF, "payload": body[4:4 + length], "checksum_ok": ~(b0 + b1 + b2) & 0xFF == body[3]}
        if fields["crc"]:
            fields["crc_ok"] = reflected_crc(body[:4 + length]) == (body[4 + length] << 8 | body[5 + length])
        return fields

    def link_frame(self, payload_start, limit=5.0):
        """The next link control frame whose payload starts so; others skipped."""
        give_up = 0
        while give_up < 50:
            give_up += 1
            f = self.frame(limit)
            if f is None:
                return None
            if f["type"] == 15 and f["payload"].startswith(payload_start):
                return f
        return None


class Crc(unittest.TestCase):
    def test_abc_and_random_buffers_agree(self):
        self.assertEqual(0x5B86, tw.crc_ccitt(b"abc"))
        rng = random.Random(22)
        for _ in range(2000):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
            self.assertEqual(reflected_crc(data), tw.crc_ccitt(data))
            self.assertEqual(tw.crc_ccitt(data), tw.crc_fast(data))
            self.assertEqual(tw.crc_ccitt(data), tw.crc_table(data))

    def test_slip_round_trip_and_errors(self):
        data = bytes(range(256))
        self.assertEqual(data, tw.slip_decode(tw.slip_encode(data)))
        for bad in (b"\x11", b"\x13", b"\xc0", b"\xdb\x00", b"\xdb", b"\xdb\xdb\xdd", b"ab\xdb\xdcz\xdb"):
            with self.assertRaises(tw.SlipError):
                tw.slip_decode(bad)
        # Escapes next to each other and at both ends, against the rule a byte at a time.
        rng = random.Random(109)
        for _ in range(500):
            data = bytes(rng.choice((0xC0, 0xDB, 0x11, 0x13, 0xDC, 0xDD, rng.randrange(256)))
                         for _ in range(rng.randrange(0, 30)))
            encoded = b"".join(tw.ESCAPES.get(b, bytes([b])) for b in data)
            self.assertEqual(encoded, tw.slip_encode(data))
            self.assertEqual(data, tw.slip_decode(encoded))


class Link(SimTestCase):
    def establish(self, *args, own_config=0x1F):
        sim = self.sim("--three-wire", *args)
        sim.host(115200)
        host = HostSide(sim)
        sim.write(host_frame(15, b"\x01\x7e"))                    # SYNC
        self.assertIsNotNone(host.link_frame(b"\x02\x7d"))          # SYNC RESPONSE
        sim.write(host_frame(15, b"\x02\x7d"))                    # the sim's SYNC is answered
        config = host.link_frame(b"\x03\xfc")
        self.assertEqual(b"\x03\xfc\x1f", config["payload"])
        sim.write(host_frame(15, b"\x03\xfc" + bytes([own_config])))  # our CONFIG
        response = host.link_frame(b"\x04\x7b")
        self.assertEqual(b"\x04\x7b\x1f", response["payload"])
        self.assertTrue(sim.wait_journal("note", "three-wire", "active window %d" % (own_config & 7)))
        return sim, host

    def test_frames_a_read_lets_go_carry_the_acknowledgement_of_all_of_it(self):
        sim, host = self.establish(own_config=0x19)                     # window 1
        reset = hx("03 0c 00")
        sim.write(host_frame(1, reset, reliable=True, seq=0, crc=True) +
                  host_frame(1, reset, reliable=True, seq=1, crc=True))
        first = host.frame()
        while first["type"] != 4:
            first = host.frame()
        self.assertEqual((0, 2), (first["seq"], first["ack"]))
        # One read acknowledges the first event and brings a third command:
        # the second event, let go by that acknowledgement, answers both.
        sim.write(host_frame(0, b"", ack=1, crc=True) + host_frame(1, reset, reliable=True, seq=2, ack=1, crc=True))
        second = host.frame()
        self.assertEqual((4, 1, 3), (second["type"], second["seq"], second["ack"]))
        self.assertIsNone(host.frame(0.3), "no acknowledgement of its own follows")

    def test_establishment_and_a_reliable_command(self):
        sim, host = self.establish()
        sim.write(host_frame(1, hx("03 0c 00"), reliable=True, seq=0, ack=0, crc=True))   # Reset
        f = host.frame()
        while f["type"] != 4:
            f = host.frame()
        self.assertTrue(f["reliable"] and f["crc_ok"] and f["checksum_ok"])
        self.assertEqual((0, 1), (f["seq"], f["ack"]))
        self.assertEqual(hx("0e 04 01 03 0c 00"), f["payload"])
        sim.write(host_frame(0, b"", ack=1, crc=True))
        self.assertTrue(sim.wait_journal("rx", "cmd", "01 03 0c 00"))

    def test_an_unacknowledged_event_is_sent_again(self):
        sim, host = self.establish()
        sim.write(host_frame(1, hx("03 0c 00"), reliable=True, seq=0, ack=0, crc=True))
        first = host.frame()
        while first["type"] != 4:
            first = host.frame()
        again = host.frame(3.0)
        while again is not None and again["type"] != 4:
            again = host.frame(3.0)
        self.assertIsNotNone(again, "retransmitted after the time-out")
        self.assertEqual(first["payload"], again["payload"])
        self.assertEqual(first["seq"], again["seq"])
        self.assertTrue(sim.wait_journal("note", "three-wire", "retransmit from seq 0"))

    def test_dropped_frames_both_ways_are_recovered(self):
        sim, host = self.establish("--three-wire-drop", "2")
        # The second reliable frame from the host is dropped as if lost.
        sim.write(host_frame(1, hx("03 0c 00"), reliable=True, seq=0, crc=True))
        sim.write(host_frame(1, hx("09 10 00"), reliable=True, seq=1, crc=True))
        self.assertTrue(sim.wait_journal("note", "three-wire", "rx drop seq 1"))
        self.assertTrue(sim.wait_journal("rx", "cmd", "01 03 0c 00"))
        # Sent again (the drop counter has moved on): now it arrives.
        sim.write(host_frame(1, hx("09 10 00"), reliable=True, seq=1, crc=True))
        self.assertTrue(sim.wait_journal("rx", "cmd", "01 09 10 00"))

    def test_a_spoiled_crc_and_wakeup(self):
        sim, host = self.establish()
        self.assertEqual("ok", sim.control("fault corrupt_crc"))
        sim.write(host_frame(1, hx("03 0c 00"), reliable=True, seq=0, crc=True))
        f = host.frame()
        while f["type"] != 4:
            f = host.frame()
        self.assertFalse(f["crc_ok"])
        sim.write(host_frame(15, b"\x05\xfa"))                    # WAKEUP
        self.assertIsNotNone(host.link_frame(b"\x06\xf9"))         # WOKEN

    def test_sleep_on_request(self):
        sim, host = self.establish()
        self.assertEqual("ok", sim.control("event three_wire_sleep"))
        self.assertIsNotNone(host.link_frame(b"\x07\x78"))


if __name__ == "__main__":
    unittest.main()
