"""Standard HCI through the simulator: forwarded to the emulator behind it
(one emulator controller per simulator), the built-in answers without one,
and the extras the emulator lacks."""
import os
import struct
import unittest

from simvctest import SimTestCase, hx


def read_event(sim):
    header = sim.read(3)
    return header + sim.read(header[2]) if len(header) == 3 else header


class WithEmulator(SimTestCase):
    def test_reset_and_address_come_from_the_emulator(self):
        upstream = self.start_emulator()
        sim = self.sim("--btvirt", upstream)
        sim.host()
        sim.write(hx("01 03 0c 00"))
        self.assertEqual(hx("04 0e 04 01 03 0c 00"), read_event(sim))
        sim.write(hx("01 09 10 00"))
        event = read_event(sim)
        self.assertEqual(hx("04 0e 0a 01 09 10 00"), event[:7])
        self.assertNotEqual(hx("00 00 11 5a 00"), event[8:])   # not the built-in address
        for direction in ("up", "down", "rx", "tx"):
            self.assertTrue(sim.wait_journal(direction, "cmd" if direction in ("up", "rx") else "event"), direction)
        self.assertTrue(sim.wait_journal("up", "cmd", "01 09 10 00"))

    def test_two_simulators_are_two_controllers(self):
        upstream = self.start_emulator()
        addresses = []
        for name in ("a", "b"):
            sim = self.sim("--btvirt", upstream, name=name)
            sim.host()
            sim.write(hx("01 09 10 00"))
            addresses.append(read_event(sim)[7:13])
        self.assertNotEqual(addresses[0], addresses[1])

    def test_inquiry_results_follow_the_emulators_command_status(self):
        upstream = self.start_emulator()
        sim = self.sim("--btvirt", upstream)
        sim.host()
        sim.write(hx("01 01 04 05 33 8b 9e 01 00"))
        self.assertEqual(hx("04 0f 04 00 01 01 04"), read_event(sim))
        eir = read_event(sim)
        self.assertEqual(hx("04 2f ff 01 10 00 00 11 5a 00"), eir[:10])
        self.assertIn(b"simvc EIR device", eir)
        result = read_event(sim)
        self.assertEqual(hx("04 02"), result[:2])
        self.assertEqual(3, result[3])
        self.assertEqual(3 + 1 + 3 * 14, len(result))


class BuiltIn(SimTestCase):
    def test_the_small_built_in_set(self):
        sim = self.sim("--bdaddr", "00:11:22:33:44:55")
        sim.host()
        cases = [("01 03 0c 00", "04 0e 04 01 03 0c 00"),
                 ("01 09 10 00", "04 0e 0a 01 09 10 00 55 44 33 22 11 00"),
                 ("01 05 10 00", "04 0e 0b 01 05 10 00 fd 03 40 08 00 08 00"),
                 ("01 01 10 00", "04 0e 0c 01 01 10 00 09 01 00 09 ff ff 01 00"),
                 ("01 07 fc 00", "04 0e 04 01 07 fc 01"),          # unknown: status 0x01
                 ("01 02 10 00", "04 0e 04 01 02 10 01")]
        for command, answer in cases:
            with self.subTest(command=command):
                sim.write(hx(command))
                self.assertEqual(hx(answer), read_event(sim))

    def test_pairing_and_connection_request_events_on_request(self):
        sim = self.sim()
        sim.host()
        cases = [("io_capability_request 00:11:22:33:44:55", "04 31 06 55 44 33 22 11 00"),
                 ("user_confirmation_request 00:11:22:33:44:55 654321", "04 33 0a 55 44 33 22 11 00 f1 fb 09 00"),
                 ("user_passkey_request 00:11:22:33:44:55", "04 34 06 55 44 33 22 11 00"),
                 ("remote_oob_data_request 00:11:22:33:44:55", "04 35 06 55 44 33 22 11 00"),
                 ("connection_request 00:11:22:33:44:55 0", "04 04 0a 55 44 33 22 11 00 0c 02 5a 00"),
                 ("connection_request 00:11:22:33:44:55 2 0x240404", "04 04 0a 55 44 33 22 11 00 04 04 24 02"),
                 ("reset_indication", "04 ff 04 18 00 00 13")]
        for line, packet in cases:
            with self.subTest(line=line):
                self.assertEqual("ok", sim.control("event " + line))
                self.assertEqual(hx(packet), sim.read(len(hx(packet))))
        self.assertTrue(sim.control("event io_capability_request").startswith("error"))
        self.assertTrue(sim.control("event no_such_event").startswith("error"))
        self.assertTrue(sim.quiet())

    def test_local_loopback_echoes_acl(self):
        sim = self.sim()
        sim.host()
        sim.write(hx("01 02 18 01 01"))
        self.assertEqual(hx("04 0e 04 01 02 18 00"), read_event(sim))
        acl = hx("02 2a 20 03 00 aa bb cc")
        sim.write(acl)
        self.assertEqual(hx("04 13 05 01 2a 00 01 00"), read_event(sim))
        self.assertEqual(acl, sim.read(len(acl)))

    def test_local_loopback_completes_the_acl_of_one_read_together(self):
        sim = self.sim()
        sim.host()
        sim.write(hx("01 02 18 01 01"))
        self.assertEqual(hx("04 0e 04 01 02 18 00"), read_event(sim))
        packets = [hx("02 2a 20 01 00 01"), hx("02 2b 20 01 00 02"), hx("02 2a 20 02 00 03 04")]
        sim.write(b"".join(packets))
        # One completion per handle, in the order the handles came, then the data in its own order.
        self.assertEqual(hx("04 13 05 01 2a 00 02 00"), read_event(sim))
        self.assertEqual(hx("04 13 05 01 2b 00 01 00"), read_event(sim))
        echoed = b"".join(packets)
        self.assertEqual(echoed, sim.read(len(echoed)))

    def test_a_host_that_never_reads_does_not_stall_the_simulator(self):
        import socket
        import time
        sim = self.sim()
        sim.host()
        control = socket.socket(socket.AF_UNIX)
        control.connect(sim.control_path)
        control.settimeout(30)
        lines = 4000   # 256 KB of diagnostics packets, more than the terminal holds
        started = time.monotonic()
        control.sendall(b"event diag 01 02 03\n" * lines)
        replies = b""
        while replies.count(b"\n") < lines:
            part = control.recv(65536)
            self.assertTrue(part, "the control connection ended")
            replies += part
        control.close()
        self.assertLess(time.monotonic() - started, 20)
        self.assertTrue(sim.wait_journal("note", "tx-dropped"))
        # Once the host reads again, packets reach it.
        while not sim.quiet(0.05):
            os.read(sim.fd, 65536)
        self.assertEqual("ok", sim.control("event reset_indication"))
        self.assertEqual(hx("04 ff 04 18 00 00 13"), sim.read(7))

    def test_socket_endpoints_serve_one_host_at_a_time(self):
        import socket
        for form in ("tcp", "unix"):
            with self.subTest(form=form):
                sim = self.sim(endpoint=form, name="s" + form)
                if form == "tcp":
                    host, port = sim.where.rsplit(":", 1)
                    first = socket.create_connection((host, int(port)))
                    second = socket.create_connection((host, int(port)))
                else:
                    first = socket.socket(socket.AF_UNIX)
                    first.connect(sim.where)
                    second = socket.socket(socket.AF_UNIX)
                    second.connect(sim.where)
                first.settimeout(5)
                second.settimeout(5)
                first.sendall(hx("01 03 0c 00"))
                self.assertEqual(hx("04 0e 04 01 03 0c 00"), first.recv(16))
                self.assertEqual(b"", second.recv(16))   # turned away
                first.close()
                second.close()
                journal = [f[3] for f in sim.journal()]
                self.assertIn("host-refused", journal)


if __name__ == "__main__":
    unittest.main()
