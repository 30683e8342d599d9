"""The simulated boot code: autobaud and announcement, media select, erase
with progress, records in every form into the memory of the medium, read-backs
from it, faults on request, the memory dump, and the HCI download commands on
the same memory."""
import json
import os
import struct
import unittest

from simvctest import SimTestCase, hx


def cs(values):
    return (-sum(values)) & 0xFF


def ascii_record(bank, addr, data):
    body = bytes([len(data), addr >> 8, addr & 0xFF, bank]) + bytes(data)
    return b":" + (body + bytes([cs(body)])).hex().upper().encode()


def raw_record(bank, addr, data):
    head = bytes([len(data), addr >> 8, addr & 0xFF, bank])
    return b">" + head.hex().upper().encode() + bytes(data) + ("%02X" % cs(head + bytes(data))).encode()


def read_request(kind, bank, addr, length):
    body = bytes([length, addr >> 8, addr & 0xFF, bank])
    return kind + (body + bytes([cs(body)])).hex().upper().encode()


class BootCodeTest(SimTestCase):
    def boot(self, arch="8051", *extra):
        self.dump_path = os.path.join(self.folder, "memory.json")
        sim = self.sim("--boot-code", arch, "--boot-dump", self.dump_path, *extra)
        sim.host()
        return sim

    def memory(self):
        with open(self.dump_path) as f:
            return json.load(f)

    def test_8051_session(self):
        sim = self.boot()
        sim.write(b"U")
        self.assertEqual(b"B123", sim.read(4))
        sim.write(b"U")  # once announced, a further autobaud is no announcement
        self.assertTrue(sim.quiet())
        sim.write(b"F")
        self.assertEqual(b"F", sim.read(1))
        sim.write(b"E")
        self.assertEqual(b"eeE", sim.read(3))
        sim.write(ascii_record(0, 0x0100, [1, 2, 3]))
        self.assertEqual(b".", sim.read(1))
        sim.write(raw_record(3, 0x8000, [0xAA, 0x0D, 0x3A]))  # bank 3 is 0x18000
        self.assertEqual(b".", sim.read(1))
        self.assertEqual({"flash": [[0x100, "010203"], [0x18000, "AA0D3A"]]}, self.memory())
        sim.write(read_request(b"%", 0, 0x0100, 3))
        self.assertEqual(b"%03010203" + ("%02X" % cs([3, 1, 2, 3])).encode(), sim.read(11))
        sim.write(read_request(b"<", 3, 0x8000, 3))
        self.assertEqual(b"<03\xaa\x0d\x3a" + ("%02X" % cs([3, 0xAA, 0x0D, 0x3A])).encode(), sim.read(8))
        # The EEPROM is a medium of its own.
        sim.write(b"L0100")
        self.assertEqual(b"L", sim.read(1))
        sim.write(ascii_record(0, 0x0000, [9]))
        self.assertEqual(b".", sim.read(1))
        sim.write(b":00000001FF")
        self.assertEqual(b".", sim.read(1))
        self.assertEqual([[0, "09"]], self.memory()["eeprom"])
        # A bad checksum is refused.
        sim.write(b":0100000009F0")
        self.assertEqual(b"x", sim.read(1))

    def test_read_back_faults(self):
        sim = self.boot()
        sim.write(b"F" + ascii_record(0, 0x0200, [0x10, 0x20]))
        self.assertEqual(b"F.", sim.read(2))
        good = b"%021020" + ("%02X" % cs([2, 0x10, 0x20])).encode()
        sim.control("event boot_fault bad_checksum")
        sim.write(read_request(b"%", 0, 0x0200, 2))
        answer = sim.read(9)
        self.assertEqual(good[:7], answer[:7])
        self.assertNotEqual(good[7:], answer[7:])
        sim.control("event boot_fault alter_byte")
        sim.write(read_request(b"%", 0, 0x0200, 2))
        answer = sim.read(9)
        self.assertEqual(b"%021120", answer[:7])
        self.assertEqual(0, (2 + 0x11 + 0x20 + int(answer[7:9], 16)) & 0xFF, "the checksum fits the altered data")
        sim.control("event boot_fault silence")
        sim.write(ascii_record(0, 0x0300, [1]))
        self.assertTrue(sim.quiet(0.3))
        sim.write(read_request(b"%", 0, 0x0200, 2))
        self.assertEqual(good, sim.read(9), "faults act once")

    def test_split_answers_and_a_stray_byte(self):
        sim = self.boot()
        sim.control("event boot_fault stray 34 50")
        sim.write(b"U")
        self.assertEqual(b"B1234", sim.read(5), "the stray digit follows the announcement")
        sim.write(b"F" + ascii_record(0, 0x0200, [0x10, 0x20]))
        self.assertEqual(b"F.", sim.read(2))
        sim.control("event boot_fault split read 5 300")
        sim.write(read_request(b"%", 0, 0x0200, 2))
        self.assertEqual(b"%0210", sim.read(5))
        self.assertTrue(sim.quiet(0.1), "the rest waits")
        self.assertEqual(b"20" + ("%02X" % cs([2, 0x10, 0x20])).encode(), sim.read(4, 2.0))
        self.assertTrue(sim.wait_journal("note", "fault", "boot split read 5"))

    def test_late_and_doubled_answers(self):
        sim = self.boot()
        sim.write(b"U")
        self.assertEqual(b"B123", sim.read(4))
        sim.control("event boot_fault delay media 300")
        sim.write(b"F")
        self.assertTrue(sim.quiet(0.1), "the letter waits")
        self.assertEqual(b"F", sim.read(1, 2.0))
        # The second record's answer goes twice, in one write.
        sim.control("event boot_fault twice record 2")
        sim.write(ascii_record(0, 0x0100, [1]))
        self.assertEqual(b".", sim.read(1))
        self.assertTrue(sim.quiet(0.1))
        sim.write(ascii_record(0, 0x0101, [2]))
        self.assertEqual(b"..", sim.read(2))
        sim.write(ascii_record(0, 0x0102, [3]))
        self.assertEqual(b".", sim.read(1))
        self.assertTrue(sim.quiet(0.1), "faults act once")
        self.assertTrue(sim.wait_journal("note", "fault", "boot twice record"))
        self.assertTrue(sim.wait_journal("note", "fault", "boot delay media 300"))

    def test_a_write_ram_acknowledged_twice(self):
        sim = self.boot("arm")
        sim.write(b"A")
        self.assertEqual(b"B123", sim.read(4))
        sim.control("event boot_fault twice write_ram")
        sim.write(hx("01 4C FC 06 00 00 20 00 33 44"))
        self.assertEqual(hx("04 0E 04 01 4C FC 00") * 2, sim.read(14))
        self.assertTrue(sim.quiet(0.1))

    def test_late_announcement_and_manual_frames(self):
        sim = self.boot()
        sim.control("event boot_fault late 300")
        sim.write(b"U")
        self.assertTrue(sim.quiet(0.15))
        sim.write(b"U")  # a repeat while it wakes up
        self.assertEqual(b"B123", sim.read(4, 2.0))
        sim.write(b"C")
        self.assertEqual(b"C", sim.read(1))
        sim.write(raw_record(0, 0x0000, [5, 6]))
        self.assertEqual(b".", sim.read(1))
        sim.write(b"S00000" + b"0" + ("%02X" % cs([0, 0, 0])).encode())
        self.assertEqual(b"S", sim.read(1))
        self.assertEqual([], self.memory()["flash-common"])
        sim.write(b"Z")
        self.assertTrue(sim.wait_journal("note", "boot", "leave reset"))

    def test_arm_records_and_hci_frames(self):
        sim = self.boot("arm")
        sim.write(b"A")
        self.assertEqual(b"B123", sim.read(4))
        sim.write(hx("01 CE FF 04 00 00 00 FE"))
        self.assertEqual(hx("04 FF 01 CE 04 0E 04 01 CE FF 00"), sim.read(11))
        sim.write(b":020000040001F9")
        self.assertEqual(b".", sim.read(1))
        body = bytes([2, 0xFF, 0xFE, 0, 0x11, 0x22])
        sim.write(b":" + (body + bytes([cs(body)])).hex().upper().encode())
        self.assertEqual(b".", sim.read(1))
        sim.write(hx("01 4C FC 06 00 00 20 00 33 44"))
        self.assertEqual(hx("04 0E 04 01 4C FC 00"), sim.read(7))
        sim.write(hx("01 4D FC 05 FE FF 01 00 02"))
        self.assertEqual(hx("04 0E 06 01 4D FC 00 11 22"), sim.read(9))
        sim.write(hx("01 4E FC 04 00 00 20 00"))
        self.assertEqual(hx("04 0E 04 01 4E FC 00"), sim.read(7))
        self.assertEqual({"flash": [[0x1FFFE, "1122"], [0x200000, "3344"]]}, self.memory())

    def test_hci_download_commands(self):
        self.dump_path = os.path.join(self.folder, "memory.json")
        sim = self.sim("--boot-dump", self.dump_path, "--hci-safe-ram", "0x210000:0x8000")
        sim.host()
        sim.write(hx("01 ED FF 14") + b"\xff" * 16 + hx("ED FF 01 00"))
        answer = sim.read(29)
        self.assertEqual(hx("04 0E 1A 01 ED FF 00 00"), answer[:8])
        self.assertEqual((0, 0x210000, 0x8000), struct.unpack_from("<III", answer, 17))
        sim.write(hx("01 CE FF 04 00 00 20 00"))
        self.assertEqual(hx("04 0E 04 01 CE FF 00"), sim.read(7))
        sim.write(hx("01 4C FC 07 00 00 20 00 01 02 03"))
        self.assertEqual(hx("04 0E 04 01 4C FC 00"), sim.read(7))
        sim.write(hx("01 4D FC 05 00 00 20 00 03"))
        self.assertEqual(hx("04 0E 07 01 4D FC 00 01 02 03"), sim.read(10))
        sim.control("event boot_fault twice write_ram")
        sim.write(hx("01 4C FC 05 03 00 20 00 07"))
        self.assertEqual(hx("04 0E 04 01 4C FC 00") * 2, sim.read(14))
        self.assertTrue(sim.quiet(0.1))
        sim.control("event boot_fault hci_status 0x12")
        sim.write(hx("01 4C FC 05 03 00 20 00 04"))
        self.assertEqual(hx("04 0E 04 01 4C FC 12"), sim.read(7))
        self.assertEqual({"flash": [[0x200000, "01020307"]]}, self.memory())

    def test_minidriver_apart_and_paced_answers(self):
        sim = self.boot()
        sim.control("event boot_minidriver")
        sim.write(b"U")
        self.assertEqual(b"B123", sim.read(4))
        sim.write(ascii_record(0, 0x2000, [7, 8]))
        self.assertEqual(b".", sim.read(1))
        sim.write(b":00000001FF")  # the minidriver's launch
        self.assertEqual(b".", sim.read(1))
        sim.write(b"F" + raw_record(0, 0x2000, [9]))
        self.assertEqual(b"F.", sim.read(2))
        self.assertEqual({"minidriver": [[0x2000, "0708"]], "flash": [[0x2000, "09"]]}, self.memory())
        # Paced at 1000 baud, a 12-byte record and its answer take 130 ms of line.
        sim.control("event boot_pace 1000")
        sim.write(raw_record(0, 0x2001, [10]))
        self.assertTrue(sim.quiet(0.08), "no answer before the line carried the frame")
        self.assertEqual(b".", sim.read(1, 2.0))
        sim.control("event boot_pace 0")
        sim.write(raw_record(0, 0x2002, [11]))
        self.assertEqual(b".", sim.read(1, 0.5))

    def test_line_pace_carries_the_bytes_at_the_line_rate(self):
        # At 1000 baud a 12-byte record takes 120 ms to reach the boot code,
        # its answer 10 ms more; what the host writes meanwhile queues behind.
        sim = self.boot("8051", "--line-pace", "1000")
        sim.write(b"U")
        self.assertEqual(b"B123", sim.read(4, 2.0))
        sim.write(raw_record(0, 0x2000, [1]) + raw_record(0, 0x2001, [2]))
        self.assertTrue(sim.quiet(0.1), "no answer before the line carried the record")
        self.assertEqual(b"..", sim.read(2, 3.0))
        self.assertEqual({"flash": [[0x2000, "0102"]]}, self.memory())


if __name__ == "__main__":
    unittest.main()
