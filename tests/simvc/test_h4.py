"""The H4 cutter and framer: every length rule, the pad byte of byte flow,
the two diagnostics forms, and resynchronisation after a bad type byte."""
import unittest

import simvctest  # noqa: F401  (puts the simulator on the path)
from sim import h4

H, C = h4.HOST_TO_CONTROLLER, h4.CONTROLLER_TO_HOST


def hx(text):
    return bytes.fromhex(text.replace(" ", ""))


class PacketLength(unittest.TestCase):
    # (direction, byte flow, test mode, bytes, total length or None to wait)
    CASES = [
        (H, False, False, "01 03 0c", None),
        (H, False, False, "01 03 0c 00", 4),
        (H, False, False, "01 18 fc 02", 6),
        (H, True, False, "01 03 0c 00", 4),           # even: no pad
        (H, True, False, "01 18 fc 01", 6),           # 5 + pad
        (C, False, False, "04 0e", None),
        (C, False, False, "04 0e 04", 7),
        (C, True, False, "04 0e 02", 6),              # 2 parameters: 5 + pad
        (C, True, False, "04 0e 04", 8),              # 4 parameters: 7 + pad
        (C, True, False, "04 0e 03", 6),              # even total
        (H, False, False, "02 01 20 03", None),
        (H, False, False, "02 01 20 03 00", 8),
        (H, True, False, "02 01 20 03 00", 8),
        (H, True, False, "02 01 20 02 00", 8),        # 7 + pad
        (H, False, False, "02 01 20 00 01", 261),     # length high byte counts
        (H, False, False, "03 01 00", None),
        (H, False, False, "03 01 00 30", 52),
        (H, True, False, "03 01 00 30", 52),
        (H, True, False, "03 01 00 31", 54),
        (C, False, False, "07", None),
        (C, False, False, "07 02", 64),               # short form only with byte flow
        (C, True, False, "07 02", 4),
        (C, True, False, "07 05", 64),
        (C, True, False, "07 01", 64),                # never padded
        (H, True, False, "08 00 fc 01", 6),           # vendor command, padded
        (H, False, True, "08 00 fc 01", 5),           # test mode: no pad
        (C, True, False, "08 ff 02", 6),
    ]

    def test_table(self):
        for direction, flow, test, data, expected in self.CASES:
            with self.subTest(direction=direction, flow=flow, test=test, data=data):
                self.assertEqual(expected, h4.packet_length(hx(data), direction, flow, test))

    def test_types_a_direction_does_not_carry(self):
        for direction, flow, test, data in [(H, False, False, "04 0e 00"), (C, False, False, "01 03 0c 00"),
                                             (H, False, False, "08 00 fc 00"), (C, False, False, "08 ff 00"),
                                             (H, False, False, "05 00 00 00"), (C, False, False, "06 0a 00")]:
            with self.subTest(data=data, direction=direction):
                with self.assertRaises(h4.FramingError):
                    h4.packet_length(hx(data), direction, flow, test)


class CutterTest(unittest.TestCase):
    def test_cuts_byte_by_byte_as_at_once(self):
        stream = hx("01 03 0c 00  01 18 fc 02 55 ff  02 01 20 02 00 aa bb  03 01 00 01 cc")
        whole = h4.Cutter(H).feed(stream)
        cutter = h4.Cutter(H)
        single = [p for b in stream for p in cutter.feed(bytes([b]))]
        self.assertEqual(whole, single)
        self.assertEqual([hx("01 03 0c 00"), hx("01 18 fc 02 55 ff"), hx("02 01 20 02 00 aa bb"),
                          hx("03 01 00 01 cc")], whole)

    def test_byte_flow_strips_zero_pads_and_reports_others(self):
        errors = []
        cutter = h4.Cutter(C, lambda text, data: errors.append(text))
        cutter.byte_flow = True
        packets = cutter.feed(hx("04 0e 02 01 02 00  04 0e 03 01 02 03  04 0e 02 01 02 7f"))
        self.assertEqual([hx("04 0e 02 01 02"), hx("04 0e 03 01 02 03"), hx("04 0e 02 01 02")], packets)
        self.assertEqual(["nonzero pad byte"], errors)

    def test_resynchronises_after_a_bad_type_byte(self):
        errors = []
        cutter = h4.Cutter(H, lambda text, data: errors.append(data))
        self.assertEqual([hx("01 03 0c 00")], cutter.feed(hx("ee 99 01 03 0c 00")))
        self.assertEqual([hx("ee"), hx("99")], errors)

    def test_diagnostics_forms(self):
        cutter = h4.Cutter(H)
        cutter.byte_flow = True
        self.assertEqual([hx("07 02 55 00")], cutter.feed(hx("07 02 55 00")))
        message = bytes(range(1, 64))
        self.assertEqual([], cutter.feed(b"\x07" + message[:62]))
        self.assertEqual([b"\x07" + message], cutter.feed(message[62:]))

    def test_raw_types_of_handlers(self):
        cutter = h4.Cutter(H)
        cutter.extra[0x06] = lambda buf: 12
        request = hx("06 0a 00 a1 01 00 00 4c 80 bb 00 00")
        self.assertEqual([request, hx("01 03 0c 00")], cutter.feed(request + hx("01 03 0c 00")))


class FramerTest(unittest.TestCase):
    def test_pads_odd_packets_only_with_byte_flow(self):
        self.assertEqual(hx("04 0e 02 01 02"), h4.frame(4, hx("0e 02 01 02")))
        self.assertEqual(hx("04 0e 02 01 02 00"), h4.frame(4, hx("0e 02 01 02"), True))
        self.assertEqual(hx("04 0e 03 01 02 03"), h4.frame(4, hx("0e 03 01 02 03"), True))
        self.assertEqual(hx("07 02 cc"), h4.frame(7, hx("02 cc"), True))

    def test_diagnostics_packets(self):
        self.assertEqual(hx("07 02 cc 00"), h4.diag_packet(hx("02 cc"), True))
        long_form = h4.diag_packet(hx("02 cc"), False)
        self.assertEqual(64, len(long_form))
        self.assertEqual(hx("07 02 cc") + bytes(61), long_form)
        self.assertEqual(64, len(h4.diag_packet(bytes(range(63)), True)))
        with self.assertRaises(ValueError):
            h4.diag_packet(bytes(64))

    def test_round_trip_through_the_cutter(self):
        for flow in (False, True):
            cutter = h4.Cutter(C)
            cutter.byte_flow = flow
            bodies = [(4, hx("0e 04 01 03 0c 00")), (4, hx("0e 01 00")), (2, hx("01 20 03 00 01 02 03")),
                      (3, hx("01 00 02 aa bb"))]
            stream = b"".join(h4.frame(t, b, flow) for t, b in bodies)
            self.assertEqual([bytes([t]) + b for t, b in bodies], cutter.feed(stream), "byte flow %s" % flow)


if __name__ == "__main__":
    unittest.main()
