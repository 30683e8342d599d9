#!/usr/bin/env python3
"""Converts the HCI records of a text packet log into a pcap file.

Reads only what a record carries as data: the header's date and time, the
record keyword and the bytes between its braces; every '#' comment (the
decoded fields) is ignored. HCI commands, events, ACL and SCO data become
packets of link type 201 (Bluetooth HCI H4 with a 4-byte direction header:
0 sent, 1 received); other records are skipped.

Usage: log2pcap.py LOG PCAP   (prints the number of packets written)
"""
import re
import struct
import sys
import time

# keyword -> (H4 packet type, direction)
KEYWORDS = {
    "HCICommand": (1, 0),
    "HCIEvent": (4, 1),
    "Tx-ACLData": (2, 0),
    "Rx-ACLData": (2, 1),
    "Tx-SCOData": (3, 0),
    "Rx-SCOData": (3, 1),
}

RECORD = re.compile(
    r"(?m)^(\S+): (\d+)/(\d+)/(\d+) (\d+):(\d+):(\d+)\.(\d+)\s+"
    r"(" + "|".join(re.escape(k) for k in KEYWORDS) + r")\s*\{([^}]*)\}")
BYTE = re.compile(r"(?<![0-9A-Fa-f])[0-9A-Fa-f]{2}(?![0-9A-Fa-f])")


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def records(text):
    for match in RECORD.finditer(strip_comments(text)):
        month, day, year, hour, minute, second, ms = (int(v) for v in match.groups()[1:8])
        keyword, body = match.group(9), match.group(10)
        data = bytes(int(pair, 16) for pair in BYTE.findall(body))
        stamp = time.mktime((2000 + year, month, day, hour, minute, second, 0, 0, -1))
        yield keyword, stamp, ms, data


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "rb") as source:
        text = source.read().decode("latin-1")
    count = 0
    with open(argv[2], "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 201))
        for keyword, stamp, ms, data in records(text):
            packet_type, direction = KEYWORDS[keyword]
            frame = struct.pack(">I", direction) + bytes([packet_type]) + data
            out.write(struct.pack("<IIII", int(stamp), ms * 1000, len(frame), len(frame)))
            out.write(frame)
            count += 1
    print(count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
