"""The vendor side of the serial line, with this test as the host on the
pty slave: the baud-rate command, the UART settings negotiation with its
alive_ind exchange, and the diagnostics channel."""
import struct
import time
import unittest

from simvctest import SimTestCase, hx, wait_until


class BaudRate(SimTestCase):
    def shift(self, command, rate):
        sim = self.sim()
        sim.host(115200)
        sim.write(command)
        self.assertEqual(hx("04 0e 04 01 18 fc 00"), sim.read(7))
        sim.set_rate(rate)
        self.assertTrue(sim.wait_journal("note", "host-rate", str(rate)))
        sim.write(hx("01 03 0c 00"))
        self.assertEqual(hx("04 0e 04 01 03 0c 00"), sim.read(7))
        return sim

    def test_short_and_long_forms(self):
        for command, rate in [(hx("01 18 fc 02 55 ff"), 921600), (hx("01 18 fc 02 44 fa"), 230400),
                              (hx("01 18 fc 06 00 00") + struct.pack("<I", 1000000), 1000000)]:
            with self.subTest(rate=rate):
                sim = self.shift(command, rate)
                lines = sim.journal()
                answer = [f for f in lines if f[1] == "tx" and f[4].startswith("04 0e 04 01 18 fc")][0]
                reset = [f for f in lines if f[1] == "tx" and f[4].startswith("04 0e 04 01 03 0c")][0]
                self.assertEqual("115200", answer[2])   # answered at the old rate
                self.assertEqual(str(rate), reset[2])   # the next answer at the new one

    def test_a_host_that_stays_behind_reads_garbage(self):
        sim = self.sim()
        sim.host(115200)
        sim.write(hx("01 18 fc 02 55 ff"))
        self.assertEqual(hx("04 0e 04 01 18 fc 00"), sim.read(7))
        sim.write(hx("01 03 0c 00"))
        self.assertTrue(sim.wait_journal("rx", "garbled"))
        self.assertTrue(sim.quiet(0.3))
        self.assertTrue(sim.wait_journal("note", "host-rate-unchanged", "115200", limit=30))

    def test_bad_parameters_are_refused_and_the_rate_stays(self):
        for params in ("02 00 00", "06 55 ff 00 10 0e 00", "06 00 00 20 00 00 00", "03 55 ff 00"):
            with self.subTest(params=params):
                sim = self.sim()
                sim.host(115200)
                sim.write(hx("01 18 fc " + params))
                self.assertEqual(hx("04 0e 04 01 18 fc 12"), sim.read(7))
                sim.write(hx("01 03 0c 00"))
                self.assertEqual(hx("04 0e 04 01 03 0c 00"), sim.read(7))


class Negotiation(SimTestCase):
    # 921600 operating rate: divisor (460800 + 384000000) / 921600 = 417; clock 48 MHz.
    REQUEST = hx("06 0a 00 a1 01 00 00 4c 80 bb 00 00")

    def test_accept_then_operating_rate_then_alive_ind(self):
        sim = self.sim("--negotiation-clock", "48")
        sim.host(150000)
        sim.write(self.REQUEST)
        accept = sim.read(14)
        self.assertEqual(hx("06 0c 20") + self.REQUEST[3:12], accept[:12])
        sim.set_rate(921600)
        sim.write(hx("07 02 55 00"))
        self.assertEqual(hx("07 02 cc 00"), sim.read(4))
        # Byte flow is on now: an odd event carries its pad byte.
        sim.write(hx("01 03 0c 00"))
        self.assertEqual(hx("04 0e 04 01 03 0c 00 00"), sim.read(8))
        self.assertTrue(sim.wait_journal("note", "rate", "921600"))

    def test_bad_requests_get_no_accept(self):
        cases = [self.REQUEST[:2] + b"\x20" + self.REQUEST[3:],            # byte 2
                 self.REQUEST[:7] + b"\x4d" + self.REQUEST[8:],            # marker
                 self.REQUEST[:8] + hx("c0 5d") + self.REQUEST[10:]]       # 24 MHz clock
        for request in cases:
            with self.subTest(request=request.hex()):
                sim = self.sim("--negotiation-clock", "48")
                sim.host(150000)
                sim.write(request)
                self.assertTrue(sim.quiet(0.3))

    def test_a_request_at_the_wrong_rate_is_garbage(self):
        sim = self.sim("--negotiation-clock", "48")
        sim.host(115200)
        sim.write(self.REQUEST)
        self.assertTrue(sim.quiet(0.3))
        self.assertTrue(sim.wait_journal("rx", "garbled"))


class Diagnostics(SimTestCase):
    def test_messages_to_the_host_in_each_form(self):
        sim = self.sim()
        sim.host()
        self.assertEqual("ok", sim.control("event diag 05 01 02"))
        self.assertEqual(hx("07 05 01 02") + bytes(60), sim.read(64))
        self.assertEqual("ok", sim.control("event diag_event 05 01 02"))
        self.assertEqual(hx("04 ff 04 4e 05 01 02"), sim.read(7))
        self.assertEqual("ok", sim.control("byteflow on"))
        self.assertEqual("ok", sim.control("event diag 02 cc"))
        self.assertEqual(hx("07 02 cc 00"), sim.read(4))

    def test_commands_from_the_host(self):
        sim = self.sim()
        sim.host()
        sim.write(hx("07 05 01 02"))            # a short command ends at the quiet line
        self.assertTrue(sim.wait_journal("note", "diag-command", "h4 05 01 02"))
        sim.write(hx("01 4c fc 07 ef be ad de 06 01 02"))
        self.assertEqual(hx("04 0e 04 01 4c fc 00"), sim.read(7))
        self.assertTrue(sim.wait_journal("note", "diag-command", "tunnelled 06 01 02"))
        sim.write(b"\x07" + bytes(range(1, 64)))
        self.assertTrue(sim.wait_journal("note", "diag-command", "h4 01 02"))
        self.assertTrue(any(f[3] == "diag-command" and f[4].endswith(" 3f") for f in sim.journal()))

    def test_write_ram_without_the_prefix_is_no_diagnostics(self):
        sim = self.sim()
        sim.host()
        sim.write(hx("01 4c fc 05 00 00 08 00 aa"))
        self.assertEqual(hx("04 0e 04 01 4c fc 00"), sim.read(7))   # an HCI download write
        self.assertFalse(any(f[3] == "diag-command" for f in sim.journal()))


if __name__ == "__main__":
    unittest.main()
