"""The diagnostics registers behind the diagnostics channel, with this test
as the host on the pty slave: switched streams, polls, register reads and
writes, running counts that wrap and reset, tunnelled HCI traffic and
trace-point vendor events."""
import struct
import unittest

from simvctest import SimTestCase, hx, wait_until

MESSAGE = 63


def diag(*body):
    """A type-7 packet of a whole diagnostics message."""
    message = bytes(body)
    return b"\x07" + message + bytes(MESSAGE - len(message))


class DiagRegisters(SimTestCase):
    def read_message(self, sim):
        packet = sim.read(1 + MESSAGE)
        self.assertEqual(7, packet[0])
        return packet[1:]

    def test_registers_are_read_and_written(self):
        sim = self.sim()
        sim.host()
        sim.write(diag(0x04, *struct.pack("<II", 0x10, 0xCAFE)))
        sim.write(diag(0x03, *struct.pack("<I", 0x10)))
        message = self.read_message(sim)
        self.assertEqual(bytes([0x03]) + struct.pack("<II", 0x10, 0xCAFE), message[:9])

    def test_running_counts_wrap_at_their_width_and_reset(self):
        sim = self.sim()
        sim.host()
        seen = []
        for poll in range(8):
            sim.write(diag(0xF4))
            acl, base = self.read_message(sim), self.read_message(sim)
            self.assertEqual((0xF4, 0xF5), (acl[0], base[0]))
            seen.append((struct.unpack_from("<H", acl, 1)[0], base[1]))
        self.assertEqual([(9000 * n) & 0xFFFF for n in range(1, 9)], [s for s, _ in seen])
        self.assertEqual([(100 * n) & 0xFF for n in range(1, 9)], [e for _, e in seen])
        sim.write(diag(0xB9))
        self.assertTrue(sim.wait_journal("note", "diag-reset"))
        sim.write(diag(0xF4))
        self.assertEqual(9000, struct.unpack_from("<H", self.read_message(sim), 1)[0])
        self.read_message(sim)

    def test_counter_reports_run_while_switched_on(self):
        sim = self.sim()
        sim.host()
        sim.write(diag(0x13, 1))
        first, second = self.read_message(sim), self.read_message(sim)
        self.assertEqual((0x09, 0x09), (first[0], second[0]))
        self.assertEqual((first[1] + 37) & 0xFF, second[1])
        self.assertEqual((struct.unpack_from("<H", first, 2)[0] + 9000) & 0xFFFF, struct.unpack_from("<H", second, 2)[0])
        sim.write(diag(0x13, 0))
        self.assertTrue(sim.wait_journal("note", "diag-switch", "0x13 off"))
        self.assertTrue(wait_until(lambda: sim.quiet(0.3), 3))

    def test_hci_trace_tunnels_the_host_commands(self):
        sim = self.sim()
        sim.host()
        sim.write(diag(0x11, 1))
        self.assertTrue(sim.wait_journal("note", "diag-switch", "0x11 on"))
        sim.write(hx("01 03 0c 00"))
        packets = sim.read(2 * (1 + MESSAGE) + 7)
        # The trace of the command, the trace of its answer, the answer.
        self.assertEqual(hx("07 08 00 03 0c 00"), packets[:6])
        self.assertEqual(hx("07 08 01 0e 04 01 03 0c 00"), packets[1 + MESSAGE:1 + MESSAGE + 9])
        self.assertEqual(hx("04 0e 04 01 03 0c 00"), packets[2 * (1 + MESSAGE):])

    def test_tunnelled_polls_are_answered_in_vendor_events(self):
        sim = self.sim("--diag-in-events")
        sim.host()
        sim.write(hx("01 4c fc 07 ef be ad de 02 55 00"))
        self.assertEqual(hx("04 0e 04 01 4c fc 00"), sim.read(7))
        head = sim.read(3)
        self.assertEqual(hx("04 ff"), head[:2])
        body = sim.read(head[2])
        self.assertEqual(b"N\x07", body[:2])    # the link statistics of the poll

    def test_trace_points_arrive_as_vendor_events(self):
        sim = self.sim()
        sim.host()
        self.assertEqual("ok", sim.control("event trace_points 1:3:42 2:120:0x01a50203"))
        event = sim.read(3 + 6 + 16)
        self.assertEqual(hx("04 ff 16 f7 00 92 01 02 00"), event[:9])
        self.assertEqual(struct.pack("<II", (1 << 7) | (3 << 18), 42), event[9:17])


if __name__ == "__main__":
    unittest.main()
