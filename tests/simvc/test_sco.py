"""SCO through the simulator: local loopback on one controller, a link
between two simulators (the ACL link from the emulator behind them), the air
codings, routing and the faults on the data delivered to the host."""
import os
import struct
import unittest

from simvctest import SimTestCase, hx
from sim.handlers import sco


def read_packet(sim):
    """One H4 packet from the host's side (type byte first)."""
    kind = sim.read(1)
    if kind == b"\x04":
        header = sim.read(2)
        return kind + header + sim.read(header[1])
    if kind == b"\x03":
        header = sim.read(3)
        return kind + header + sim.read(header[2])
    if kind == b"\x02":
        header = sim.read(4)
        return kind + header + sim.read(struct.unpack_from("<H", header, 2)[0])
    return kind


def wait_for(sim, predicate, limit=200):
    for _ in range(limit):
        packet = read_packet(sim)
        if not packet:
            return None
        if predicate(packet):
            return packet
    return None


def event_of(code):
    return lambda p: p[:1] == b"\x04" and p[1] == code


def command(sim, opcode, params=b""):
    sim.write(b"\x01" + struct.pack("<HB", opcode, len(params)) + params)


def sco_packet(handle, data):
    return b"\x03" + struct.pack("<HB", handle, len(data)) + data


class G711(unittest.TestCase):
    def test_the_law_codes_of_known_values(self):
        self.assertEqual(0xD5, sco.linear_to_alaw(0))
        self.assertEqual(0x55, sco.linear_to_alaw(-8))
        self.assertEqual(0xAA, sco.linear_to_alaw(32767))
        self.assertEqual(0xFF, sco.linear_to_ulaw(0))
        self.assertEqual(0x7F, sco.linear_to_ulaw(-1))
        self.assertEqual(8, sco.alaw_to_linear(0xD5))
        self.assertEqual(0, sco.ulaw_to_linear(0xFF))

    def test_a_code_decoded_and_encoded_again_is_the_same_code(self):
        for code in range(256):
            self.assertEqual(code, sco.linear_to_alaw(sco.alaw_to_linear(code)), code)
            if code not in (0x7F,):   # u-law has two codes for zero
                self.assertEqual(code, sco.linear_to_ulaw(sco.ulaw_to_linear(code)), code)


class Loopback(SimTestCase):
    def setUp(self):
        super().setUp()
        self.s = self.sim()
        self.s.host()
        command(self.s, 0x1802, b"\x01")
        self.assertTrue(wait_for(self.s, event_of(0x0E)))

    def test_sco_comes_back_on_its_own_handle(self):
        data = struct.pack("<4h", 100, -200, 300, -400)
        self.s.write(sco_packet(0x0123, data))
        self.assertEqual(sco_packet(0x0123, data), wait_for(self.s, lambda p: p[:1] == b"\x03"))

    def test_faults_change_the_next_packet_once(self):
        data = struct.pack("<6h", 1, 2, 3, 4, 5, 6)
        cases = [
            ("drop 2", lambda p: p == sco_packet(0x0123, data[4:])),
            ("insert 1", lambda p: p[3] == len(data) + 2 and p[4:6] == data[:2] and p[8:] == data[2:]),
            ("alter 1", lambda p: struct.unpack_from("<h", p, 4)[0] == 1 - 0x3000 and p[6:] == data[2:]),
            ("flags 2", lambda p: struct.unpack_from("<H", p, 1)[0] == 0x2123 and p[4:] == bytes(len(data))),
            ("flags 3", lambda p: struct.unpack_from("<H", p, 1)[0] == 0x3123 and p[10:] == bytes(6)),
            ("corrupt_header zero_handle", lambda p: struct.unpack_from("<H", p, 1)[0] == 0),
            ("corrupt_header high_bits", lambda p: struct.unpack_from("<H", p, 1)[0] == 0x4123),
            ("corrupt_header zero_length", lambda p: p == b"\x03\x23\x01\x00"),
            ("odd_length", lambda p: p == sco_packet(0x0123, data[:-1])),
        ]
        for fault, check in cases:
            with self.subTest(fault=fault):
                self.assertEqual("ok", self.s.control("event sco_fault " + fault))
                self.s.write(sco_packet(0x0123, data))
                packet = wait_for(self.s, lambda p: p[:1] == b"\x03")
                self.assertTrue(check(packet), packet.hex())
                self.s.write(sco_packet(0x0123, data))
                self.assertEqual(sco_packet(0x0123, data), wait_for(self.s, lambda p: p[:1] == b"\x03"))

    def test_a_fault_waits_for_its_sample_count(self):
        data = struct.pack("<4h", 1, 2, 3, 4)
        self.assertEqual("ok", self.s.control("event sco_fault drop 1 after 8"))
        for expected in (data, data, data[2:]):
            self.s.write(sco_packet(0x0123, data))
            self.assertEqual(sco_packet(0x0123, expected), wait_for(self.s, lambda p: p[:1] == b"\x03"))

    def test_bad_fault_lines_are_refused(self):
        for line in ("sco_fault", "sco_fault flags 4", "sco_fault melt", "sco_fault corrupt_header sideways"):
            self.assertTrue(self.s.control("event " + line).startswith("error"), line)


class Pair(SimTestCase):
    """Two simulators on one emulator: A pages B over ACL, then asks for an
    eSCO link that B's host accepts."""

    def setUp(self):
        super().setUp()
        upstream = self.start_emulator()
        path_a, path_b = os.path.join(self.folder, "a.sco"), os.path.join(self.folder, "b.sco")
        self.a = self.sim("--btvirt", upstream, "--sco-socket", path_a, "--sco-peer", path_b, name="a")
        self.b = self.sim("--btvirt", upstream, "--sco-socket", path_b, "--sco-peer", path_a, name="b")
        self.a.host()
        self.b.host()
        command(self.b, 0x0C1A, b"\x03")     # page and inquiry scan
        self.assertTrue(wait_for(self.b, event_of(0x0E)))
        command(self.b, 0x1009)
        self.address_b = wait_for(self.b, event_of(0x0E))[7:13]
        command(self.a, 0x0405, self.address_b + struct.pack("<HBBHB", 0xCC18, 1, 0, 0, 0))
        request = wait_for(self.b, event_of(0x04))
        self.address_a = request[3:9]
        command(self.b, 0x0409, self.address_a + b"\x01")
        self.acl_a = struct.unpack_from("<H", wait_for(self.a, event_of(0x03)), 4)[0]
        self.assertTrue(wait_for(self.b, event_of(0x03)))

    def connect(self, voice_setting):
        for sim in (self.a, self.b):
            command(sim, 0x0C26, struct.pack("<H", voice_setting))
            self.assertTrue(wait_for(sim, event_of(0x0E)))
        command(self.a, 0x0428, struct.pack("<HIIHHBH", self.acl_a, 8000, 8000, 0xFFFF, voice_setting, 0xFF, 0x3F))
        request = wait_for(self.b, event_of(0x04))
        self.assertEqual(self.address_a, request[3:9])
        self.assertEqual(2, request[12])     # eSCO
        command(self.b, 0x0429, self.address_a + struct.pack("<IIHHBH", 8000, 8000, 0xFFFF, voice_setting, 0xFF, 0x3F))
        done_a = wait_for(self.a, event_of(0x2C))
        done_b = wait_for(self.b, event_of(0x2C))
        self.assertEqual(0, done_a[3])
        self.assertEqual(self.address_b, done_a[6:12])
        self.assertEqual(self.address_a, done_b[6:12])
        return struct.unpack_from("<H", done_a, 4)[0], struct.unpack_from("<H", done_b, 4)[0], done_a[-1]

    def test_linear_samples_cross_unchanged_over_cvsd(self):
        handle_a, handle_b, air_mode = self.connect(0x0060)
        self.assertEqual(2, air_mode)
        data = struct.pack("<5h", 0, 1000, -1000, 32767, -32768)
        self.a.write(sco_packet(handle_a, data))
        self.assertEqual(sco_packet(handle_b, data), wait_for(self.b, lambda p: p[:1] == b"\x03"))

    def test_a_law_air_coding_quantises_the_samples(self):
        handle_a, handle_b, air_mode = self.connect(0x0062)
        self.assertEqual(1, air_mode)
        values = [0, 1000, -1000, 12345]
        self.a.write(sco_packet(handle_a, struct.pack("<4h", *values)))
        expected = [sco.alaw_to_linear(sco.linear_to_alaw(v)) for v in values]
        self.assertNotEqual(values, expected)
        packet = wait_for(self.b, lambda p: p[:1] == b"\x03")
        self.assertEqual(expected, list(struct.unpack_from("<4h", packet, 4)))

    def test_pcm_routing_stops_the_data_and_disconnect_ends_both_ends(self):
        handle_a, handle_b, _ = self.connect(0x0060)
        command(self.b, 0xFC1C, b"\x00\x00\x00\x00\x00")
        self.assertTrue(wait_for(self.b, event_of(0x0E)))
        self.a.write(sco_packet(handle_a, b"\x01\x00"))
        self.assertTrue(self.b.quiet(0.3))
        command(self.a, 0x0406, struct.pack("<HB", handle_a, 0x13))
        self.assertEqual(handle_a, struct.unpack_from("<H", wait_for(self.a, event_of(0x05)), 4)[0])
        self.assertEqual(handle_b, struct.unpack_from("<H", wait_for(self.b, event_of(0x05)), 4)[0])


if __name__ == "__main__":
    unittest.main()
