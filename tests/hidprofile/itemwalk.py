#!/usr/bin/python3
"""An independent walk over the short items of a HID report descriptor.

Reads the descriptor as hexadecimal on the command line and prints one line per
item: the item's name and its data as a little-endian number (signed where the
item is signed). Stops at the first unknown prefix or at data cut short.
"""
import sys

NAMES = {
    (0, 0x8): "INPUT", (0, 0x9): "OUTPUT", (0, 0xA): "COLLECTION", (0, 0xB): "FEATURE", (0, 0xC): "END_COLLECTION",
    (1, 0x0): "USAGE_PAGE", (1, 0x1): "LOGICAL_MINIMUM", (1, 0x2): "LOGICAL_MAXIMUM", (1, 0x3): "PHYSICAL_MINIMUM",
    (1, 0x4): "PHYSICAL_MAXIMUM", (1, 0x5): "UNIT_EXPONENT", (1, 0x6): "UNIT", (1, 0x7): "REPORT_SIZE",
    (1, 0x8): "REPORT_ID", (1, 0x9): "REPORT_COUNT", (1, 0xA): "PUSH", (1, 0xB): "POP",
    (2, 0x0): "USAGE", (2, 0x1): "USAGE_MINIMUM", (2, 0x2): "USAGE_MAXIMUM", (2, 0x3): "DESIGNATOR_INDEX",
    (2, 0x4): "DESIGNATOR_MINIMUM", (2, 0x5): "DESIGNATOR_MAXIMUM", (2, 0x7): "STRING_INDEX",
    (2, 0x8): "STRING_MINIMUM", (2, 0x9): "STRING_MAXIMUM", (2, 0xA): "DELIMITER",
}
SIGNED = {"LOGICAL_MINIMUM", "LOGICAL_MAXIMUM", "PHYSICAL_MINIMUM", "PHYSICAL_MAXIMUM", "REPORT_SIZE", "REPORT_COUNT"}


def main():
    data = bytes.fromhex("".join(sys.argv[1:]))
    at = 0
    while at < len(data):
        prefix = data[at]
        size = [0, 1, 2, 4][prefix & 3]
        name = NAMES.get(((prefix >> 2) & 3, prefix >> 4))
        if name is None or at + 1 + size > len(data):
            print("STOP %d" % at)
            return
        value = int.from_bytes(data[at + 1:at + 1 + size], "little", signed=(name in SIGNED and size > 0))
        if name == "UNIT_EXPONENT" and 8 <= value <= 15:
            value -= 16  # a signed nibble
        print("%s %d" % (name, value))
        at += 1 + size


main()
