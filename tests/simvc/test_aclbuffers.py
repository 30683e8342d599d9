"""ACL buffers given on the command line, with this test as the host: the
Read_Buffer_Size answer, one Number Of Completed Packets per handle for a
burst, and an overrun when the host sends with every buffer in use."""
import struct
import unittest

from simvctest import SimTestCase, hx


def acl(handle, data):
    return b"\x02" + struct.pack("<HH", handle | 0x2000, len(data)) + data


class ACLBuffersTest(SimTestCase):
    def test_read_buffer_size_reports_the_given_buffers(self):
        sim = self.sim("--acl-buffers", "339:10")
        sim.host()
        sim.write(hx("01 05 10 00"))
        # Status, ACL length, SCO length, ACL count, SCO count.
        self.assertEqual(hx("04 0e 0b 01 05 10 00") + struct.pack("<HBHH", 339, 64, 10, 8), sim.read(14))

    def test_a_burst_completes_in_one_event_per_handle(self):
        sim = self.sim("--acl-buffers", "339:10")
        sim.host()
        for handle, size in [(1, 339), (1, 339), (2, 10), (1, 322)]:
            sim.write(acl(handle, bytes(size)))
        self.assertEqual(hx("04 13 05 01 01 00 03 00"), sim.read(8))
        self.assertEqual(hx("04 13 05 01 02 00 01 00"), sim.read(8))

    def test_more_than_the_buffers_is_an_overrun(self):
        sim = self.sim("--acl-buffers", "20:2")
        sim.host()
        for _ in range(3):
            sim.write(acl(1, bytes(20)))
        sim.write(acl(1, bytes(21)))
        self.assertEqual(hx("04 13 05 01 01 00 02 00"), sim.read(8))
        overruns = [f for f in sim.journal() if f[1] == "note" and f[3] == "overrun"]
        self.assertEqual(2, len(overruns), sim.journal())

    def test_bad_sizes_are_refused(self):
        for text in ["0:10", "339", "339:0", "x:1"]:
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    from sim.handlers import aclbuffers
                    aclbuffers.parse(text)


if __name__ == "__main__":
    unittest.main()
